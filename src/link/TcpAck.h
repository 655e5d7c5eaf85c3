// Acknowledging what a socket received at once, not after the system's delay: one
// implementation per system that has the setting (TcpAck_linux.cpp).
#pragma once

// Asks that fd acknowledge what it has received at once. An RFC 2217 server answers every purge
// of a transfer; one that leaves Nagle's algorithm on (ser2net by default) then holds the
// device's one-byte "K" back until that answer is acknowledged, which a delayed acknowledgement
// makes some 40 ms a block. Linux turns the setting off again by itself, so it is asked for after
// every receive. Failures are ignored: only speed is at stake.
void AckAtOnce(int fd) noexcept;
