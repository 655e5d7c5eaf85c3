// mqtts:// on Windows: the Windows build has no TLS of its own yet (Schannel is not wired in),
// and Debian has no OpenSSL for mingw-w64, so an mqtts:// URL is refused when it connects.
#include "MqttTransport.h"

namespace {

class TNoTls final : public TMqttTransport {
public:
    void Connect(const std::string&, std::uint16_t, TClock::time_point) override {
        throw EMqtt(TMqttFailure::TlsUnavailable, "this build has no TLS");
    }
    void Send(std::span<const std::uint8_t>) override {
        throw EMqtt(TMqttFailure::Lost, "not connected");
    }
    bool WaitForInput(TClock::time_point) override { return false; }
    TReceived Receive(std::uint8_t*, std::size_t) override { return {0, true}; }
    void Close() noexcept override {}
    void Wake() noexcept override {}
    void Abort() noexcept override {}
};

} // namespace

std::unique_ptr<TMqttTransport> CreateTlsTransport(const TMqttTlsOptions&) {
    return std::make_unique<TNoTls>();
}

std::string TlsLibrary() {
    return "";
}
