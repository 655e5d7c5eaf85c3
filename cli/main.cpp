// kivo-flash: the command-line loader. The front end is kivo_cli (Run.h), the work the
// production line's (src/line).
#include "CommandLine.h"
#include "Messages.h"
#include "Platform.h"
#include "PortListing.h"
#include "Run.h"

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
                                     TWebEvents& events) {
    TWebOptions web;
    web.Address = *options.Serve;
    web.MaxClients = options.ServeClients;
    web.ClientBuffer = static_cast<std::size_t>(options.ServeBufferKiB) * 1024;
    web.EventBytes = std::max(web.EventBytes, 2 * web.ClientBuffer);
    web.Heartbeat = options.ServeHeartbeat;
    if (!options.RecordFile.empty())
        web.RecordFile = Utf8Path(options.RecordFile);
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

    TPageMessages pageMessages(*output);
    std::unique_ptr<TWebServer> page;
    if (options.Serve) {
        page = BindPage(options, *output, pageMessages);
        if (!page)
            return ExitUsage;
    }
    // The events go to the station's page with --serve, and to standard output with --json:
    // the page first, which takes a line without waiting, so that an event a script has read
    // is in the page's snapshot too.
    TStreamEventLines stdoutLines(std::cout);
    std::vector<TEventLines*> sinks;
    if (page)
        sinks.push_back(&page->EventLines());
    if (options.Json)
        sinks.push_back(&stdoutLines);
    std::unique_ptr<TJsonEvents> events;
    if (!sinks.empty())
        events = std::make_unique<TJsonEvents>(sinks);

    TFlashRun run(options, *output, events ? *events : NoRunEvents(),
                  page && options.RecordFile.empty() ? &page->RecordLines() : nullptr);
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
    const int status = run.Run();
    if (page)
        page->Finish(PageGrace);
    return status;
}
