/*
 * Turns the broker settings of a parsed command line into a login, a topic and the publisher's
 * options, puts broker failures into words, and runs the fleet's page. TakeBroker fills in the
 * topic, user and password in TFlashOptions; PublisherOptionsOf and RunFleet only copy those
 * fields, so they see the login only if TakeBroker ran first. TBrokerMessages turns events of the
 * broker's connection into messages through TOutput, and passes the connection's state to the
 * metrics when it has them. RunFleet joins a TFleet to a TWebServer and blocks until a stop
 * signal.
 */
#include "BrokerOptions.h"

#include "Messages.h"
#include "Platform.h"

#include "broker/Fleet.h"
#include "link/Version.h"
#include "web/WebServer.h"

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

// How long the line's page's clients get to have its last events once it stops.
constexpr auto FleetPageGrace = std::chrono::seconds(1);

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// The words read on from "it refused the connection: " in BrokerFailureText. A code that no case
// names keeps its number: 200 gives "it answered code 200".
std::string ConnackText(std::uint8_t code) {
    switch (static_cast<TConnackCode>(code)) {
    case TConnackCode::BadProtocolVersion:
        return "it does not speak MQTT 3.1.1";
    case TConnackCode::IdentifierRejected:
        return "it refused the client identifier";
    case TConnackCode::ServerUnavailable:
        return "it is unavailable";
    case TConnackCode::BadUserNameOrPassword:
        return std::string("it refused the user name or password (--mqtt-credentials, ") +
               MqttPasswordVariable + ")";
    case TConnackCode::NotAuthorized:
        return "it does not let this station in (not authorized)";
    default:
        return "it answered code " + std::to_string(code);
    }
}

} // namespace

std::variant<TBrokerLogin, std::string> ReadBrokerLogin(const std::optional<std::string>& urlUser,
                                                        const std::string& file,
                                                        const TEnvironment& environment) {
    TBrokerLogin login;
    if (!file.empty()) {
        // Binary keeps a CR before the line's end on every platform; the step below removes it, so
        // a CRLF file gives the same password as an LF one.
        std::ifstream in(Utf8Path(file), std::ios::binary);
        std::string line;
        // An empty file fails here too, since getline finds nothing to read; a blank first line
        // gets past this and fails at the colon.
        if (!in || !std::getline(in, line))
            return "cannot read the broker's login from " + Quoted(file);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first colon splits, so a password may hold colons: "line7:a:b" gives user "line7"
        // and password "a:b". "line7:" gives a password that is set but empty, while ":a" and
        // "line7" are refused.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return Quoted(file) + " holds no login: its first line must be USER:PASSWORD";
        login.User = line.substr(0, colon);
        login.Password = line.substr(colon + 1);
        if (urlUser && *urlUser != *login.User)
            return "the URL names the user " + Quoted(*urlUser) + ", but " + Quoted(file) +
                   " another";
        return login;
    }
    login.User = urlUser;
    if (!login.User)
        login.User = environment(MqttUserVariable);
    login.Password = environment(MqttPasswordVariable);
    // MQTT 3.1.1 allows no password without a user name. Neither of the two is a valid result: the
    // login is then anonymous.
    if (login.Password && !login.User)
        return std::string(MqttPasswordVariable) +
               " is set, but no user: name it in the URL "
               "(mqtt://USER@HOST) or in " +
               MqttUserVariable;
    return login;
}

// Dereferences options.Mqtt, so a broker URL must have been read before. After a refusal the topic
// may already be filled in, while user and password are untouched.
std::optional<TRefusal> TakeBroker(TFlashOptions& options, const TEnvironment& environment) {
    if (options.MqttTopic.empty())
        options.MqttTopic = options.Fleet ? std::string(DefaultTopicPrefix)
                                          : std::string(DefaultTopicPrefix) + "/" +
                                                (HostName().empty() ? "station" : HostName());
    auto login = ReadBrokerLogin(options.Mqtt->UserName, options.MqttCredentials, environment);
    if (const auto* problem = std::get_if<std::string>(&login))
        return UsageError("--mqtt-credentials", *problem);
    options.MqttUser = std::get<TBrokerLogin>(login).User;
    options.MqttPassword = std::get<TBrokerLogin>(login).Password;
    return std::nullopt;
}

std::string BrokerFailureText(const EMqtt& failure) {
    const std::string detail = failure.what();
    switch (failure.Failure()) {
    case TMqttFailure::NotFound:
        return "cannot find its host: " + detail;
    case TMqttFailure::Unreachable:
        return "cannot connect: " + detail;
    case TMqttFailure::Lost:
        return "the connection was lost: " + detail;
    // A refusal with words of its own keeps them; the CONNACK code is put into words only when the
    // detail is empty.
    case TMqttFailure::Refused:
        return "it refused the connection: " +
               (detail.empty() ? ConnackText(failure.ConnackCode()) : detail);
    case TMqttFailure::Protocol:
        return "it sent what MQTT 3.1.1 does not allow (" + detail + ")";
    case TMqttFailure::NoAnswer:
        return "no answer from it: " + detail;
    case TMqttFailure::Tls:
        return "TLS: " + detail;
    case TMqttFailure::TlsUnavailable:
        return "this build of kivo-flash has no TLS for mqtts://";
    case TMqttFailure::Aborted:
        return "stopped";
    }
    return detail;
}

// Keeps output by reference and metrics by pointer, so both must outlive this object; the texts
// are its own.
TBrokerMessages::TBrokerMessages(TOutput& output, std::string url, std::string who,
                                 std::string waiting, TStationMetrics* metrics)
    : FOutput(output), FUrl(std::move(url)), FWho(std::move(who)), FWaiting(std::move(waiting)),
      FMetrics(metrics) {
}

// An exception leaving a noexcept function ends the program, so a message that cannot be built or
// written here is dropped instead.
void TBrokerMessages::Say(const std::string& text) noexcept {
    try {
        FOutput.Message(std::string(Program) + ": " + FWho + "the broker " + FUrl + ": " + text);
    } catch (const std::exception&) {
    }
}

void TBrokerMessages::Connected(std::optional<std::chrono::seconds> outage) noexcept {
    if (outage)
        Say("connected again after " + std::to_string(outage->count()) + " s" +
            (FWho.empty() ? "; the record lines that waited go now" : ""));
    else
        Say("connected");
}

// The 30 s is plain text: a change to the longest pause between tries has to be made in these
// words too.
void TBrokerMessages::Lost(const EMqtt& failure) noexcept {
    const std::string waiting =
        FWho.empty() ? "; the record lines wait " +
                           (FWaiting.empty() ? std::string("in memory") : "in " + FWaiting)
                     : "";
    Say(BrokerFailureText(failure) + "; trying again, less often up to every 30 s" + waiting);
}

// Sets only the gauge; the words for people come from Connected and Lost. The fleet's run passes
// no metrics, so there is nothing to set.
void TBrokerMessages::ConnectionChanged(bool connected) noexcept {
    if (FMetrics != nullptr)
        FMetrics->SetBroker(connected ? TBrokerGauge::Up : TBrokerGauge::Down);
}

void TBrokerMessages::CursorFailed(const std::system_error& error) noexcept {
    Say("cannot keep how far it has the record (" + std::string(error.what()) +
        "): after a restart, lines it has may go again");
}

void TBrokerMessages::RecordsMissed(std::uint64_t lines) noexcept {
    Say(std::to_string(lines) + " record lines were held no longer before it had them");
}

TPublisherOptions PublisherOptionsOf(const TFlashOptions& options) {
    TPublisherOptions p;
    p.Url = *options.Mqtt;
    p.Tls.CaFile = options.MqttCa;
    p.Topic = options.MqttTopic;
    p.UserName = options.MqttUser;
    p.Password = options.MqttPassword;
    p.Events = options.MqttEvents;
    if (!options.RecordFile.empty())
        p.RecordFile = Utf8Path(options.RecordFile);
    p.Loader = std::string(Program) + " " + KivoVersion;
    return p;
}

int RunFleet(const TFlashOptions& options, TOutput& output) {
    TBrokerMessages messages(output, MqttUrlText(*options.Mqtt), "the fleet: ", "");
    TFleet::TOptions fleetOptions;
    fleetOptions.Url = *options.Mqtt;
    fleetOptions.Tls.CaFile = options.MqttCa;
    fleetOptions.Prefix = options.MqttTopic;
    fleetOptions.UserName = options.MqttUser;
    fleetOptions.Password = options.MqttPassword;
    TFleet fleet(fleetOptions, messages);

    TWebEvents pageEvents;
    TWebOptions web = PageOptionsOf(options);
    web.MoreRoutes = {&fleet};
    // Declared after fleet and pageEvents, which the server is given, so it is destroyed before
    // them.
    std::unique_ptr<TWebServer> page;
    try {
        page = std::make_unique<TWebServer>(web, pageEvents);
    } catch (const std::system_error& e) {
        output.Message(std::string(Program) + ": cannot serve the line's page on " +
                       ServeAddressText(web.Address) + ": " + e.code().message());
        return ExitUsage;
    }
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
    // Declared after the mutex, the condition and the flag, which its handler uses by reference,
    // so it goes before them.
    const TStopSignals signals([&] {
        {
            // Setting the flag under the mutex keeps a signal from falling between the waiter's
            // test and its sleep, where the wake-up would be lost.
            std::lock_guard lock(mutex);
            stop = true;
        }
        stopped.notify_one();
    });
    page->Start();
    fleet.Start(page->EventLines());
    TServeAddress shown = page->Address();
    // These two addresses mean "all interfaces" and are no use as a link, so the message shows the
    // host's name. Only this copy changes, not where the server listens.
    if ((shown.Host == "0.0.0.0" || shown.Host == "::") && !HostName().empty())
        shown.Host = HostName();
    output.Message(std::string(Program) + ": the line's page: http://" + ServeAddressText(shown) +
                   "/ (stations under " + options.MqttTopic + "/ on " + MqttUrlText(*options.Mqtt) +
                   "; Ctrl-C stops)");
    std::unique_lock lock(mutex);
    stopped.wait(lock, [&] { return stop; });
    // The handler takes the same mutex: were it still held during Finish, a second Ctrl-C would
    // block until the page's grace is over.
    lock.unlock();
    page->Finish(FleetPageGrace);
    return ExitConfirmed; // Ctrl-C is how the line's page ends
}
