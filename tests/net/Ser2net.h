// ser2net (Debian's, version 4) run by a test or a benchmark as its child, in the foreground, on
// 127.0.0.1 with a configuration of its own (given on its standard input), in front of terminals
// (TSimDevice's). It dies with the process that started it, even one that is killed.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// One connection of ser2net: a TCP port in front of a terminal.
struct TSer2netPort {
    std::string Device{};      // the terminal
    bool Rfc2217 = true;       // telnet(rfc2217) on the TCP port; else raw TCP
    long BitsPerSecond = 9600; // the line's rate until a client sets another
    bool CharDelay = true;     // ser2net's default: it waits about two characters (at least
                               // 1 ms) for more before it passes the terminal's bytes on
    bool NoDelay = false;      // tcp(nodelay): Nagle's algorithm off on ser2net's side too
};

class TSer2net {
public:
    // Starts ser2net with a TCP port of its own for each of ports, picked free, and returns once
    // it listens on every one. Throws std::runtime_error, with ser2net's output, when it cannot.
    explicit TSer2net(const std::vector<TSer2netPort>& ports);
    ~TSer2net(); // kills it
    TSer2net(const TSer2net&) = delete;
    TSer2net& operator=(const TSer2net&) = delete;

    std::uint16_t Port(std::size_t i) const { return FTcpPorts.at(i); }
    // "rfc2217://127.0.0.1:PORT" or "socket://127.0.0.1:PORT" of ports[i].
    std::string Name(std::size_t i) const;

private:
    // One try on free ports: true once ser2net listens on all of them; false when one was taken
    // meanwhile. Throws when ser2net fails otherwise.
    bool Start(const std::vector<TSer2netPort>& ports);
    void Stop() noexcept;
    bool ListensOnEveryPort() const;

    std::vector<TSer2netPort> FPorts;
    std::vector<std::uint16_t> FTcpPorts;
    pid_t FPid = -1;
    int FOutput = -1; // ser2net's standard output and error
    std::string FOutputText;
};
