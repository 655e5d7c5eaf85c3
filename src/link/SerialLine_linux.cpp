#include "SerialLine_linux.h"

#include <asm/termbits.h>
#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>

int SetRawSerialLine(int fd, long bitsPerSecond) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) < 0)
        return errno;
    tio.c_iflag = 0; // no parity check, no break or CR/NL handling, no XON/XOFF
    tio.c_oflag = 0;
    tio.c_lflag = 0; // no echo, no canonical mode, no signals
    tio.c_cflag = (tio.c_cflag & HUPCL) | CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(bitsPerSecond);
    tio.c_ospeed = static_cast<speed_t>(bitsPerSecond);
    // With O_NONBLOCK, VMIN 1 makes a read without data fail with EAGAIN, so that a read of 0
    // bytes can only mean a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) < 0)
        return errno;
    return 0;
}

TLowLatencyRequest RequestLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) < 0)
        return {errno, false};
    if (serial.flags & ASYNC_LOW_LATENCY)
        return {};
    // Everything else goes back as the driver gave it: a user who is not root may change only
    // a few flags.
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) < 0)
        return {errno, false};
    return {0, true};
}

int ClearLowLatency(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) < 0)
        return errno;
    if (!(serial.flags & ASYNC_LOW_LATENCY))
        return 0;
    serial.flags &= ~ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) < 0)
        return errno;
    return 0;
}
