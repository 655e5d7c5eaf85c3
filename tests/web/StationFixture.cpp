/*
 * Starts the station as a child process and follows it through its two outputs: standard error
 * tells the address of its page, standard output carries one JSON event per line. The constructor
 * returns only once the port is known, so a test can connect at once. Waits end on what the
 * process prints or on its exit; their time limits only turn a hang into a failure.
 */
#include "StationFixture.h"

#include <csignal>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

} // namespace

TSimOptions Board(std::uint32_t id) {
    return BoardWithId(id, ImageBlocks);
}

TSimOptions OneBoard(std::uint32_t id, std::optional<int> failAt) {
    TSimOptions o = Board(id);
    o.Sessions = 1;
    if (failAt)
        o.ErrorAt = TSimStage{TSimStage::Block, *failAt};
    return o;
}

// Port 0 lets the system pick a free one, so stations can run side by side; the real number is
// read from the message on standard error.
TServedStation::TServedStation(const TDeviceBench& bench, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--port", bench.Pattern(), "--station",
                                  "--json", "--serve",       "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(bench.Image());
    FProcess = std::make_unique<TProcess>(KIVO_FLASH_PATH, args);
    const std::regex served("the station's page: http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch match;
    if (!FProcess->WaitFor([&] { return std::regex_search(FProcess->Err(), match, served); }, 30s))
        throw std::runtime_error("no page served: " + FProcess->Err());
    // match refers into the string Err() returns, so the number is taken before any more output is
    // read.
    FPort = static_cast<std::uint16_t>(std::stoi(match[1]));
}

std::vector<json> TServedStation::Events() const {
    // Whole lines only: the last may be on its way.
    const std::string& out = FProcess->Out();
    std::vector<json> events;
    // With no newline yet, rfind gives npos, and npos + 1 wraps to 0: an empty text and no events.
    std::istringstream lines(out.substr(0, out.rfind('\n') + 1));
    for (std::string line; std::getline(lines, line);)
        events.push_back(json::parse(line));
    return events;
}

// Counts afresh at each look, over all output since the start, so count is a total and not the
// number still to come.
bool TServedStation::AwaitOutcomes(std::size_t count) {
    return FProcess->WaitFor(
        [&] {
            std::size_t outcomes = 0;
            for (const std::string& line : FProcess->OutLines())
                outcomes += line.find("\"event\":\"outcome\"") != std::string::npos;
            return outcomes >= count;
        },
        60s);
}

int TServedStation::Stop() {
    FProcess->Signal(SIGINT);
    const auto status = FProcess->Wait(30s);
    if (!status)
        throw std::runtime_error("the station did not stop: " + FProcess->Err());
    return *status;
}

void TServedStation::Kill() {
    FProcess->Signal(SIGKILL);
    if (!FProcess->Wait(30s))
        throw std::runtime_error("the station did not end");
}

// Events without an "event" key read as "" and are passed over instead of throwing.
std::vector<json> Outcomes(const std::vector<json>& events) {
    std::vector<json> outcomes;
    for (const json& event : events)
        if (event.value("event", "") == "outcome")
            outcomes.push_back(event);
    return outcomes;
}
