// For the tests that run the real kivo-flash as a child process against simulated devices: the
// program, its output read as text and as JSON lines, and the devices' sessions.
#pragma once

#include "SimDevice.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include <sstream>
#include <string>
#include <vector>

namespace kivo_test {

inline const std::string FlashProgram = KIVO_FLASH_PATH;

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each line of text as a JSON object; a line that is not one fails here.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

// The lines of lines that are event.
inline std::vector<nlohmann::json> Events(const std::vector<nlohmann::json>& lines,
                                          const std::string& event) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& line : lines)
        if (line.at("event") == event)
            found.push_back(line);
    return found;
}

// The sessions of device that it finished: it took the whole image.
inline int FinishedSessions(const TSimDevice& device) {
    int finished = 0;
    for (const TSimSession& session : device.Sessions())
        finished += session.Finished;
    return finished;
}

// Every outcome event's exit status is the one its outcome gives, as the README's table says.
inline void ExpectStatusesOfOutcomes(const std::vector<nlohmann::json>& events) {
    const std::map<std::string, int> statuses = {
        {"confirmed", 0},  {"record-only", 0},   {"declined", 0},        {"no-announcement", 1},
        {"no-ready", 1},   {"writing-error", 1}, {"no-confirmation", 1}, {"image-unreadable", 2},
        {"port-error", 3}, {"interrupted", 130}, {"set-aside", 1}};
    for (const nlohmann::json& outcome : Events(events, "outcome")) {
        const auto status = statuses.find(outcome["outcome"].get<std::string>());
        ASSERT_NE(status, statuses.end()) << outcome.dump();
        EXPECT_EQ(outcome["exit_status"], status->second) << outcome.dump();
    }
}

} // namespace kivo_test
