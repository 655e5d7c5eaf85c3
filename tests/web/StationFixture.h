// kivo-flash --station --serve run as a child process against simulated devices reached through
// links in a directory of the test's own, for the tests of the page as a program and in a
// browser.
#pragma once

#include "Process.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr int ImageBlocks = 8;

// A board whose record carries id; it takes an image of ImageBlocks blocks.
TSimOptions Board(std::uint32_t id);
// One session of such a board: confirmed, unless its device reports a writing error at the block
// failAt.
TSimOptions OneBoard(std::uint32_t id, std::optional<int> failAt = std::nullopt);

// A station on the ports of a bench of ImageBlocks-block images with --json and --serve on a free
// port of 127.0.0.1.
class TServedStation {
public:
    // extra: more options before the image. Waits until the page is served.
    explicit TServedStation(const TDeviceBench& bench, const std::vector<std::string>& extra = {});

    std::uint16_t Port() const { return FPort; }
    TProcess& Process() { return *FProcess; }
    // The events so far on standard output.
    std::vector<nlohmann::json> Events() const;
    // Reads the station's output until it has told count outcomes; false after a minute.
    bool AwaitOutcomes(std::size_t count);
    // Stops it as Ctrl-C does and returns its exit status.
    int Stop();
    // Ends it at once, as kill -9 does, and waits for it.
    void Kill();

private:
    std::unique_ptr<TProcess> FProcess;
    std::uint16_t FPort = 0;
};

// The events of outcomes in events.
std::vector<nlohmann::json> Outcomes(const std::vector<nlohmann::json>& events);
