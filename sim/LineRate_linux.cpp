#include "LineRate_linux.h"

// termios2 rather than termios.h: a rate outside the standard list is only told here.
#include <asm/termbits.h>
#include <sys/ioctl.h>

long LineBitsPerSecond(int fd) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) < 0)
        return 0;
    return static_cast<long>(tio.c_ospeed);
}
