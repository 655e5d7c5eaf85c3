// kivo-flash's side of the broker: the options' checks and words (--mqtt, --fleet, the topic,
// the login), what the publisher and the fleet tell people, and the fleet's run.
#pragma once

#include "CommandLine.h"
#include "Output.h"

#include "broker/Publisher.h"
#include "mqtt/MqttClient.h"
#include "mqtt/MqttUrl.h"
#include "web/Metrics.h"

#include <optional>
#include <string>
#include <variant>

struct TBrokerLogin {
    std::optional<std::string> User;
    std::optional<std::string> Password;
};
// The login: from file (its first line "USER:PASSWORD") when given, else the environment's
// variables (the URL's user name with KIVO_MQTT_PASSWORD), else the URL's user name alone; or
// what is wrong, in words. The password is never in the words.
std::variant<TBrokerLogin, std::string> ReadBrokerLogin(const std::optional<std::string>& urlUser,
                                                        const std::string& file,
                                                        const TEnvironment& environment);

// The broker's login into options (ReadBrokerLogin), and the topic where none is given; or the
// refusal that says why the login cannot be had.
std::optional<TRefusal> TakeBroker(TFlashOptions& options, const TEnvironment& environment);

// How reaching the broker failed, in words: "cannot connect: 127.0.0.1:1883: Connection refused".
std::string BrokerFailureText(const EMqtt& failure);

// What the publisher (or the fleet) tells people, on standard error, and the metrics' gauge.
class TBrokerMessages final : public TBrokerEvents {
public:
    // who: "" for the station, "the fleet: " for the line's page. waiting: where the record lines
    // wait during an outage ("flash.log", or "" for memory).
    TBrokerMessages(TOutput& output, std::string url, std::string who, std::string waiting,
                    TStationMetrics* metrics = nullptr);
    void Connected(std::optional<std::chrono::seconds> outage) noexcept override;
    void Lost(const EMqtt& failure) noexcept override;
    void ConnectionChanged(bool connected) noexcept override;
    void CursorFailed(const std::system_error& error) noexcept override;
    void RecordsMissed(std::uint64_t lines) noexcept override;

private:
    void Say(const std::string& text) noexcept;
    TOutput& FOutput;
    const std::string FUrl, FWho, FWaiting;
    TStationMetrics* FMetrics;
};

// The publisher's options from the command line's; topic the station's, host this machine's.
TPublisherOptions PublisherOptionsOf(const TFlashOptions& options);

// kivo-flash --fleet URL --serve ADDR: the line's page until Ctrl-C; the exit status.
int RunFleet(const TFlashOptions& options, TOutput& output);
