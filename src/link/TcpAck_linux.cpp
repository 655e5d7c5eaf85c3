#include "TcpAck.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

void AckAtOnce(int fd) noexcept {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}
