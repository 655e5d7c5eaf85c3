// kivo-flash: the command-line loader. The front end is kivo_cli (Run.h), the work the
// production line's (src/line).
#include "CommandLine.h"
#include "Platform.h"
#include "PortListing.h"
#include "Run.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const TUtf8Console console;
    const std::vector<std::string> arguments = Utf8CommandLine(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    const auto parsed =
        ParseCommandLine(static_cast<int>(pointers.size()), pointers.data(), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const TFlashOptions& options = std::get<TFlashOptions>(parsed);

    const int devices = static_cast<int>(options.Ports.size());
    // Each stream's text is wrapped to the terminal it is on, and only then.
    const TColumns errorColumns = [] { return TerminalColumns(TStdStream::Error); };
    std::unique_ptr<TOutput> output;
    std::unique_ptr<TJsonEvents> events;
    if (options.Json) {
        // Standard output carries the events alone; people read standard error.
        output = std::make_unique<TPlainOutput>(std::cerr, std::cerr, devices, errorColumns);
        events = std::make_unique<TJsonEvents>(std::cout);
    } else if (StdoutIsTerminal()) {
        output = std::make_unique<TTerminalOutput>(
            std::cout, std::cerr, devices, [] { return TerminalColumns(TStdStream::Output); },
            errorColumns);
    } else {
        output = std::make_unique<TPlainOutput>(std::cout, std::cerr, devices, errorColumns);
    }
    if (options.ListPorts)
        return ListPorts(*output, options.Json, std::cout);

    TFlashRun run(options, *output, events ? *events : NoRunEvents());
    // Before Run starts its threads. A station hears two requests: stop, then abort.
    const TStopSignals signals([&run] { run.RequestStop(); }, options.Station ? 2 : 1);
    return run.Run();
}
