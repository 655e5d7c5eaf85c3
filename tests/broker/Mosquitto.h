// Debian's mosquitto run by a test as its child, on a free port of 127.0.0.1 with a
// configuration and a data folder of its own, stopped and started again on the same port when a
// test asks; and mosquitto_sub as an independent consumer. Both die with the test's process.
#pragma once

#include "Process.h"
#include "SimFixture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct TMosquittoOptions {
    // A user and password that the broker requires; anyone may connect without.
    std::optional<std::pair<std::string, std::string>> Login;
    // A TLS listener too, on TlsPort(), with a certificate for 127.0.0.1 signed by a CA of the
    // test's own (CaFile()).
    bool Tls = false;
};

class TMosquitto {
public:
    using TOptions = TMosquittoOptions;
    // Starts it and returns once it listens. Throws std::runtime_error with its log.
    explicit TMosquitto(TOptions options = {});
    ~TMosquitto();
    TMosquitto(const TMosquitto&) = delete;
    TMosquitto& operator=(const TMosquitto&) = delete;

    std::uint16_t Port() const { return FPort; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(FPort); }
    std::string TlsUrl() const { return "mqtts://127.0.0.1:" + std::to_string(FTlsPort); }
    std::string CaFile() const { return (FDir.Path() / "ca.crt").string(); }
    // Ends it as its service would be stopped (it keeps its sessions and retained messages).
    void Stop();
    // Starts it again on the same port.
    void Start();
    // Waits until its log holds text (a client's SUBSCRIBE, say); false after the safety net
    // of a minute.
    bool AwaitLog(const std::string& text) const;

private:
    bool TryStart(bool pickPort);
    void MakeCertificates() const;

    TOptions FOptions;
    TTestFolder FDir;
    std::uint16_t FPort = 0;
    std::uint16_t FTlsPort = 0;
    pid_t FPid = -1;
};

// mosquitto_sub on topic of the broker, printing each message as "TOPIC PAYLOAD" a line, with a
// session of its own that the broker keeps (-c) at QoS 1, so that nothing published while it
// reconnects is lost to it.
class TSubscriber {
public:
    // Returns once the broker has its subscription. login: the broker's user and password.
    TSubscriber(const TMosquitto& broker, const std::string& topic, const std::string& id,
                const std::vector<std::string>& login = {});
    // Its messages so far: topic and payload.
    std::vector<std::pair<std::string, std::string>> Messages() const;
    // Waits until done(Messages()) holds; false after the safety net of a minute.
    bool WaitFor(
        const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& done);

private:
    std::unique_ptr<TProcess> FProcess;
};
