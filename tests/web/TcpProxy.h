// A TCP relay on 127.0.0.1 in front of a server, which the test can cut: every connection through
// it is closed, and new ones are closed as they come, until it is restored. A browser's
// connection to the station's page is cut so, as a network would cut it.
#pragma once

#include <cstdint>
#include <memory>

class TTcpProxy {
public:
    // Relays a free port of 127.0.0.1 to 127.0.0.1:target, on a thread of its own.
    explicit TTcpProxy(std::uint16_t target);
    ~TTcpProxy();
    TTcpProxy(const TTcpProxy&) = delete;
    TTcpProxy& operator=(const TTcpProxy&) = delete;

    std::uint16_t Port() const;
    // Closes every connection, and each new one at once, until Restore. Returns once done.
    void Cut();
    void Restore();

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};
