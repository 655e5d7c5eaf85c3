// A TCP relay on 127.0.0.1 in front of a server, which the test can cut or stall as a network
// would: cut, every connection through it is closed, and new ones as they come; stalled, nothing
// is passed on either way, though connections are taken. A browser's connection to the station's
// page goes through it, and on to another station when the test says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class TTcpProxy {
public:
    // Relays a free port of 127.0.0.1 to 127.0.0.1:target, on a thread of its own.
    explicit TTcpProxy(std::uint16_t target);
    ~TTcpProxy();
    TTcpProxy(const TTcpProxy&) = delete;
    TTcpProxy& operator=(const TTcpProxy&) = delete;

    std::uint16_t Port() const;
    // New connections go to 127.0.0.1:target from now on.
    void SetTarget(std::uint16_t target);
    // Closes every connection, and each new one at once, until Restore. Returns once done.
    void Cut();
    // Passes nothing on from now on, until Restore; returns the last bytes it passed from the
    // server to a client before (up to 16 KiB of them).
    std::string Stall();
    // Passes everything on again; what was held back goes on first.
    void Restore();
    // Waits until count connections are open through it; false after timeout, a safety net.
    bool AwaitConnections(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
