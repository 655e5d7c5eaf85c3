// kivo-flash: the command-line loader. The front end is kivo_cli (Run.h), the work the
// production line's (src/line).
#include "BrokerOptions.h"
#include "CommandLine.h"
#include "Messages.h"
#include "Options.h"
#include "Platform.h"
#include "PortListing.h"
#include "Run.h"

#include "broker/Publisher.h"
#include "web/Metrics.h"
#include "web/WebServer.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

// How long the page's clients get to have the run's last events once it is over.
constexpr auto PageGrace = std::chrono::seconds(2);
// How long the broker gets to take the last record lines and state once the run is over.
constexpr auto BrokerGrace = std::chrono::seconds(5);

// A record without a file hands its lines to the page and to the broker's publisher.
class TRecordFanOut final : public TRecordLines {
public:
    void Add(TRecordLines& lines) { FLines.push_back(&lines); }
    bool Empty() const { return FLines.empty(); }
    void Line(const std::string& line) noexcept override {
        for (TRecordLines* lines : FLines)
            lines->Line(line);
    }

private:
    std::vector<TRecordLines*> FLines;
};

// What the station's page tells people, on standard error.
class TPageMessages final : public TWebEvents {
public:
    explicit TPageMessages(TOutput& output) : FOutput(output) {}
    void ClientDropped(const TClientDrop& drop) noexcept override {
        try {
            if (drop.Why == TClientDrop::TookNothing)
                Say("dropped " + drop.Peer + ", which took nothing for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(drop.Waited).count()) +
                    " s");
            else
                Say("dropped " + drop.Peer + ", which read nothing while " +
                    std::to_string(drop.Behind / 1024) +
                    " KiB of events waited for it (--serve-buffer)");
        } catch (const std::exception&) {
        }
    }
    void Failed(const std::string& what) noexcept override { Say(what); }

private:
    void Say(const std::string& text) noexcept {
        try {
            FOutput.Message(std::string(Program) + ": the station's page: " + text);
        } catch (const std::exception&) {
        }
    }
    TOutput& FOutput;
};

// The station's page at options' address, bound before any port is touched; none on failure,
// which is told.
std::unique_ptr<TWebServer> BindPage(const TFlashOptions& options, TOutput& output,
                                     TWebEvents& events, TStationMetrics& metrics) {
    TWebOptions web = PageOptionsOf(options);
    if (!options.RecordFile.empty())
        web.RecordFile = Utf8Path(options.RecordFile);
    web.MoreRoutes = {&metrics};
    try {
        return std::make_unique<TWebServer>(web, events);
    } catch (const std::system_error& e) {
        output.Message(std::string(Program) + ": cannot serve the station's page on " +
                       ServeAddressText(web.Address) + ": " + e.code().message());
        return nullptr;
    }
}

} // namespace

int main(int argc, char** argv) {
    const TUtf8Console console;
    const std::vector<std::string> arguments = Utf8CommandLine(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    const auto parsed = OptionsOfCommandLine(static_cast<int>(pointers.size()), pointers.data(),
                                             std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const TFlashOptions& options = std::get<TFlashOptions>(parsed);

    const int devices = static_cast<int>(options.Ports.size());
    // Each stream's text is wrapped to the terminal it is on, and only then.
    const TColumns errorColumns = [] { return TerminalColumns(TStdStream::Error); };
    std::unique_ptr<TOutput> output;
    if (options.Json) {
        // Standard output carries the events alone; people read standard error.
        output = std::make_unique<TPlainOutput>(std::cerr, std::cerr, devices, errorColumns);
    } else if (StdoutIsTerminal()) {
        output = std::make_unique<TTerminalOutput>(
            std::cout, std::cerr, devices, [] { return TerminalColumns(TStdStream::Output); },
            errorColumns);
    } else {
        output = std::make_unique<TPlainOutput>(std::cout, std::cerr, devices, errorColumns);
    }
    if (options.ListPorts)
        return ListPorts(*output, options.Json, std::cout);
    if (options.Fleet)
        return RunFleet(options, *output);

    TPageMessages pageMessages(*output);
    TStationMetrics metrics;
    std::unique_ptr<TWebServer> page;
    if (options.Serve) {
        page = BindPage(options, *output, pageMessages, metrics);
        if (!page)
            return ExitUsage;
    }
    TBrokerMessages brokerMessages(*output, options.Mqtt ? MqttUrlText(*options.Mqtt) : "", "",
                                   options.RecordFile, &metrics);
    std::unique_ptr<TBrokerPublisher> publisher;
    if (options.Mqtt) {
        publisher = std::make_unique<TBrokerPublisher>(PublisherOptionsOf(options), brokerMessages);
        metrics.SetBroker(TBrokerGauge::Down);
    }
    // The events go to the station's page with --serve, and to standard output with --json:
    // the page first, which takes a line without waiting, so that an event a script has read
    // is in the page's snapshot too.
    TStreamEventLines stdoutLines(std::cout);
    std::vector<TEventLines*> sinks;
    if (page) {
        sinks.push_back(&page->EventLines());
        sinks.push_back(&metrics);
    }
    if (publisher)
        sinks.push_back(&publisher->EventLines());
    if (options.Json)
        sinks.push_back(&stdoutLines);
    std::unique_ptr<TJsonEvents> events;
    if (!sinks.empty())
        events = std::make_unique<TJsonEvents>(sinks);

    TRecordFanOut recordLines;
    if (options.RecordFile.empty()) {
        if (page)
            recordLines.Add(page->RecordLines());
        if (publisher)
            recordLines.Add(publisher->RecordLines());
    }
    TFlashRun run(options, *output, events ? *events : NoRunEvents(),
                  recordLines.Empty() ? nullptr : &recordLines);
    // Before Run and the page start their threads. A station hears two requests: stop, then
    // abort.
    const TStopSignals signals([&run] { run.RequestStop(); }, options.Station ? 2 : 1);
    if (page) {
        page->Start();
        const TServeAddress address = page->Address();
        // Every address of the machine: its name is the one to give people.
        TServeAddress shown = address;
        if ((address.Host == "0.0.0.0" || address.Host == "::") && !HostName().empty())
            shown.Host = HostName();
        output->Message(std::string(Program) + ": the station's page: http://" +
                        ServeAddressText(shown) + "/");
        if (!address.IsLoopback())
            output->Message(std::string(Program) + ": anyone who can reach " +
                            ServeAddressText(address) +
                            " can read the page and its API (they change nothing)");
    }
    if (publisher) {
        publisher->Start();
        output->Message(std::string(Program) + ": publishing to " + MqttUrlText(*options.Mqtt) +
                        " under " + options.MqttTopic + "/");
        if (options.RecordFile.empty())
            output->Message(std::string(Program) +
                            ": without --record, the record lines wait for the broker in memory "
                            "only: an outage longer than the run loses them");
        else if (publisher->CursorRestarted())
            output->Message(std::string(Program) + ": the broker has had no line of " +
                            options.RecordFile + " yet: every line goes from the first");
    }
    const int status = run.Run();
    if (publisher) {
        if (const std::uint64_t unsent = publisher->Finish(BrokerGrace); unsent > 0)
            output->Message(
                std::string(Program) + ": " + std::to_string(unsent) +
                " record lines did not reach the broker " +
                (options.RecordFile.empty()
                     ? "and are lost: there is no --record"
                     : "yet: they go when the station starts again on " + options.RecordFile));
    }
    if (page)
        page->Finish(PageGrace);
    return status;
}
