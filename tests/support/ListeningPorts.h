// Servers that tests start as their children (ser2net, mosquitto, prometheus): free TCP ports
// of 127.0.0.1 for them, starting one, and whether it listens on its port yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// A TCP port of 127.0.0.1 that is free now, held by the returned socket until it is closed.
// Throws std::runtime_error.
int HoldFreePort(std::uint16_t& port);

// Whether the process pid holds a socket that listens on 127.0.0.1:port.
bool ListensOn(pid_t pid, std::uint16_t port);

// Starts program with args (args[0] its name) as a child that dies with this process however it
// ends, its standard output and error into the file log (appended to; /dev/null for none), and
// nothing else of this process open in it. Throws std::runtime_error.
pid_t StartServer(const std::string& program, const std::vector<std::string>& args,
                  const std::filesystem::path& log);
