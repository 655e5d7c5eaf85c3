// SO_REUSEADDR on POSIX: an address in TIME_WAIT can be bound again, one that a socket listens
// on still cannot.
#include "Bind.h"

#include <cerrno>
#include <sys/socket.h>
#include <system_error>

void TakeAddressAlone(std::uintptr_t socket) {
    const int on = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        throw std::system_error(errno, std::generic_category(), "setsockopt(SO_REUSEADDR)");
}
