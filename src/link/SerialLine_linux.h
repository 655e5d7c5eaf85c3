// Line settings through Linux's termios2, which takes any bit rate (BOTHER), not only the
// rates that have a B-constant (14400, 56000, 128000 and 256000 have none).
#pragma once

// Puts the line into raw 8N1 at the given rate: no parity, no flow control of any kind, the
// receiver on, modem-status lines ignored (CLOCAL). Returns 0 or the errno of the refusal.
int SetRawSerialLine(int fd, long bitsPerSecond);

// The output bit rate in force, or -1 with errno set.
long GetSerialLineSpeed(int fd);

// Asks the driver to hand on every received byte at once (ASYNC_LOW_LATENCY through
// TIOCGSERIAL/TIOCSSERIAL) instead of gathering bytes first: a USB adapter's default (an FTDI
// chip's 16 ms timer) would delay every reply of a stop-and-wait protocol. Returns 0 when the flag
// is set (or was already), else the errno of the refusal: ENOTTY on a tty without the setting,
// such as a pseudo-terminal.
int RequestLowLatency(int fd);
