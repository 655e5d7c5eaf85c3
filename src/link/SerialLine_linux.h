// Line settings through Linux's termios2, which takes any bit rate (BOTHER), not only the
// rates that have a B-constant (14400, 56000, 128000 and 256000 have none).
#pragma once

// Puts the line into raw 8N1 at the given rate: no parity, no flow control of any kind, the
// receiver on, modem-status lines ignored (CLOCAL). Returns 0 or the errno of the refusal.
int SetRawSerialLine(int fd, long bitsPerSecond);

// What RequestLowLatency did.
struct TLowLatencyRequest {
    int Error = 0;        // 0, or the errno of the refusal
    bool Changed = false; // the flag was clear and this call set it: closing must clear it again
};

// Asks the driver to hand on every received byte at once (ASYNC_LOW_LATENCY through
// TIOCGSERIAL/TIOCSSERIAL) instead of gathering bytes first: a USB adapter's default (an FTDI
// chip's 16 ms timer) would delay every reply of a stop-and-wait protocol. Error is ENOTTY on a
// tty without the setting, such as a pseudo-terminal; a flag that was already set is left alone.
TLowLatencyRequest RequestLowLatency(int fd);

// Takes back what RequestLowLatency changed: clears ASYNC_LOW_LATENCY and leaves every other
// flag as the driver has it now. Returns 0 or the errno of the refusal.
int ClearLowLatency(int fd);
