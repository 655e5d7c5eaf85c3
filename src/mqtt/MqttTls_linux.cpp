// mqtts:// on Linux: TLS from OpenSSL's libssl over the socket layer's TCP, through memory BIOs,
// so that every wait stays the socket layer's (deadlines, Wake() and Abort() as over TCP).
#include "MqttTcp.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

namespace {

using TClock = TMqttTransport::TClock;

constexpr std::size_t ChunkBytes = 16 * 1024; // bytes moved between socket and TLS at a time

// The library's words for the last failure, or what.
std::string TlsErrorText(const char* what) {
    // ERR_get_error gives the oldest entry of this thread's error queue. The rest is dropped,
    // since SSL_get_error looks at the same queue and a leftover would distort its next answer.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return what;
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return std::string(what) + ": " + text.data();
}

bool IsAddress(const std::string& host) {
    return host.find(':') != std::string::npos ||
           host.find_first_not_of("0123456789.") == std::string::npos;
}

// OpenSSL never sees the socket here: Pull moves the broker's bytes from FTcp to FIn, SSL_read
// decrypts them, SSL_write and the handshake leave their output in FOut, and Flush sends that
// through FTcp. So an SSL call that may write is followed by Flush. A null FSsl stands for not
// connected.
class TMqttTls final : public TMqttTransport {
public:
    explicit TMqttTls(TMqttTlsOptions options) : FOptions(std::move(options)) {}
    ~TMqttTls() override { Close(); }

    void Connect(const std::string& host, std::uint16_t port,
                 TClock::time_point deadline) override {
        Close();
        FTcp.Connect(host, port, deadline);
        try {
            Start(host);
            for (;;) {
                const int done = SSL_do_handshake(FSsl);
                // Flushed before the result is looked at: the last handshake message, or the alert
                // that tells the broker of a failure, may still be in FOut.
                Flush();
                if (done == 1)
                    return;
                if (SSL_get_error(FSsl, done) != SSL_ERROR_WANT_READ)
                    throw EMqtt(TMqttFailure::Tls, HandshakeProblem());
                if (FEnded)
                    throw EMqtt(TMqttFailure::Tls, "the broker closed the connection in the TLS "
                                                   "handshake (is the port its TLS port?)");
                // WaitForInput is also false after a Wake(), so only a deadline that has passed
                // ends the handshake here; otherwise Pull finds nothing and the loop waits again.
                if (!FTcp.WaitForInput(deadline) && TClock::now() >= deadline)
                    throw EMqtt(TMqttFailure::NoAnswer, "no answer to the TLS handshake");
                Pull();
            }
        } catch (...) {
            Close();
            throw;
        }
    }

    void Send(std::span<const std::uint8_t> bytes) override {
        if (FSsl == nullptr)
            throw EMqtt(TMqttFailure::Lost, "not connected");
        // SSL_write has no defined result for a length of 0, so an empty span goes straight to
        // Flush.
        if (!bytes.empty() && SSL_write(FSsl, bytes.data(), static_cast<int>(bytes.size())) <= 0)
            throw EMqtt(TMqttFailure::Tls, TlsErrorText("SSL_write"));
        Flush();
    }

    bool WaitForInput(TClock::time_point deadline) override {
        // Decrypted bytes no longer show at the socket: after a 4096-byte read from a 16384-byte
        // record, 12288 are left inside FSsl, and a wait on FTcp could sleep past them.
        if (FSsl != nullptr && (SSL_pending(FSsl) > 0 || FEnded))
            return true;
        return FTcp.WaitForInput(deadline);
    }

    TReceived Receive(std::uint8_t* buffer, std::size_t size) override {
        if (FSsl == nullptr)
            throw EMqtt(TMqttFailure::Lost, "not connected");
        for (;;) {
            const int n =
                SSL_read(FSsl, buffer, static_cast<int>(std::min<std::size_t>(size, ChunkBytes)));
            Flush(); // what the read answers (a key update, say)
            if (n > 0)
                return {static_cast<std::size_t>(n), false};
            switch (SSL_get_error(FSsl, n)) {
            case SSL_ERROR_WANT_READ:
                if (FEnded)
                    return {0, true};
                // A record may arrive in pieces, so bytes from Pull lead to another SSL_read. If
                // Pull sees the end but no bytes, this call still returns {0, false}; FEnded then
                // makes WaitForInput true at once, and the next Receive returns {0, true}.
                if (Pull() == 0)
                    return {0, false};
                continue;
            case SSL_ERROR_ZERO_RETURN:
                return {0, true};
            default:
                throw EMqtt(TMqttFailure::Tls, TlsErrorText("SSL_read"));
            }
        }
    }

    void Close() noexcept override {
        if (FSsl != nullptr)
            SSL_free(FSsl); // and its BIOs
        if (FContext != nullptr)
            SSL_CTX_free(FContext);
        FSsl = nullptr;
        FContext = nullptr;
        FEnded = false;
        FTcp.Close();
    }
    void Wake() noexcept override { FTcp.Wake(); }
    void Abort() noexcept override { FTcp.Abort(); }

private:
    void Start(const std::string& host) {
        FContext = SSL_CTX_new(TLS_client_method());
        if (FContext == nullptr)
            throw EMqtt(TMqttFailure::Tls, TlsErrorText("SSL_CTX_new"));
        SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
        SSL_CTX_set_verify(FContext, SSL_VERIFY_PEER, nullptr);
        const int loaded =
            FOptions.CaFile.empty()
                ? SSL_CTX_set_default_verify_paths(FContext)
                : SSL_CTX_load_verify_locations(FContext, FOptions.CaFile.c_str(), nullptr);
        if (loaded != 1)
            throw EMqtt(TMqttFailure::Tls,
                        TlsErrorText(FOptions.CaFile.empty() ? "the system's certificates"
                                                             : FOptions.CaFile.c_str()));
        FSsl = SSL_new(FContext);
        // An empty memory BIO answers a read with a retry, not with an end, which is why
        // SSL_get_error says SSL_ERROR_WANT_READ when more of the broker's bytes are needed.
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (FSsl == nullptr || in == nullptr || out == nullptr) {
            // FSsl owns the BIOs only from SSL_set_bio on, so until then they are freed by hand;
            // BIO_free takes null. Connect's Close() frees the rest.
            BIO_free(in);
            BIO_free(out);
            throw EMqtt(TMqttFailure::Tls, TlsErrorText("SSL_new"));
        }
        SSL_set_bio(FSsl, in, out);
        FIn = in;
        FOut = out;
        // The certificate must name the host (or its address) that was asked for.
        if (IsAddress(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), host.c_str());
        } else {
            // The name also goes out in the handshake's first message (SNI), so that a broker with
            // several certificates can pick the matching one. SNI carries names, not addresses.
            SSL_set_tlsext_host_name(FSsl, host.c_str());
            SSL_set1_host(FSsl, host.c_str());
        }
        SSL_set_connect_state(FSsl);
    }

    std::string HandshakeProblem() {
        // The verify result is asked first because it holds the exact reason, such as an expired
        // certificate, where the error queue has only a general failure.
        const long verified = SSL_get_verify_result(FSsl);
        if (verified != X509_V_OK) {
            ERR_clear_error();
            return std::string("the broker's certificate: ") +
                   X509_verify_cert_error_string(verified);
        }
        return TlsErrorText("the TLS handshake");
    }

    // Sends what TLS has written.
    void Flush() {
        std::array<std::uint8_t, ChunkBytes> chunk;
        while (BIO_ctrl_pending(FOut) > 0) {
            const int n = BIO_read(FOut, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0)
                break;
            FTcp.Send(std::span(chunk.data(), static_cast<std::size_t>(n)));
        }
    }

    // Hands TLS what the socket has: the bytes taken.
    std::size_t Pull() {
        std::array<std::uint8_t, ChunkBytes> chunk;
        const TReceived received = FTcp.Receive(chunk.data(), chunk.size());
        if (received.Ended)
            FEnded = true;
        if (received.Count > 0)
            BIO_write(FIn, chunk.data(), static_cast<int>(received.Count));
        return received.Count;
    }

    const TMqttTlsOptions FOptions;
    TMqttTcp FTcp;
    SSL_CTX* FContext = nullptr;
    SSL* FSsl = nullptr;
    BIO* FIn = nullptr;  // the broker's bytes, for TLS to read
    BIO* FOut = nullptr; // TLS's bytes, for the broker
    bool FEnded = false; // the broker closed its side
};

} // namespace

// The options are copied, and the CA file is not read until Connect.
std::unique_ptr<TMqttTransport> CreateTlsTransport(const TMqttTlsOptions& options) {
    return std::make_unique<TMqttTls>(options);
}

// The version of the library that is loaded at run time, not of the headers.
std::string TlsLibrary() {
    return OpenSSL_version(OPENSSL_VERSION);
}
