// Free TCP ports of 127.0.0.1 for the servers that tests start (ser2net, mosquitto,
// prometheus), and whether such a server listens on its port yet.
#pragma once

#include <cstdint>
#include <sys/types.h>

// A TCP port of 127.0.0.1 that is free now, held by the returned socket until it is closed.
// Throws std::runtime_error.
int HoldFreePort(std::uint16_t& port);

// Whether the process pid holds a socket that listens on 127.0.0.1:port.
bool ListensOn(pid_t pid, std::uint16_t port);
