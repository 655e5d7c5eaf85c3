// Line settings through Linux's termios2, which takes any bit rate (BOTHER), not only the
// rates that have a B-constant (14400, 56000, 128000 and 256000 have none).
#pragma once

// Puts the line into raw 8N1 at the given rate: no parity, no flow control of any kind, the
// receiver on, modem-status lines ignored (CLOCAL). Returns 0 or the errno of the refusal.
int SetRawSerialLine(int fd, long bitsPerSecond);

// The output bit rate in force, or -1 with errno set.
long GetSerialLineSpeed(int fd);
