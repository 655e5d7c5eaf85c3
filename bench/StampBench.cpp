// kivo-stamp-bench: what per-unit stamps cost an upload. A block's turnaround (the device's time
// from its "K" to the first byte of the block it asked for) with stamps (a serial from a ledger,
// the identifier, the time and a CRC-32 over the image) against without, with kivo-flash's own
// code against the simulated device, runs of each in turn; the loader's own time per block, seen
// from inside; and what making one board's image costs once, before its first block (the
// ledger's line drawn and synced, the stamps, the SHA-256). Prints "name: value" lines.
#include "Bench.h"
#include "DeviceRecords.h"
#include "SimFixture.h"
#include "TimedBackend.h"

#include "Output.h"
#include "Run.h"

#include "line/UnitImage.h"
#include "link/ComPortBackend.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>

namespace {

using TClock = std::chrono::steady_clock;

struct TSettings {
    int Blocks = 512; // 32 KiB, the worked example's image
    int Runs = 5;     // of each kind, in turn
    int Boards = 200; // images made for the per-board cost
    std::vector<long> Rates{0, 115200};
};

// The stamps at the image's end: serial, identifier, time, and a CRC-32 over all before it.
std::vector<TStamp> Stamps(std::uint64_t size) {
    using enum TStampSource;
    constexpr auto Le = TStampEncoding::LittleEndian;
    return {{Serial, size - 16, 4, Le},
            {DeviceId, size - 12, 4, Le},
            {FlashTime, size - 8, 4, Le},
            {Crc32, size - 4, 4, Le, 0, size - 5}};
}

// The device's account of kivo-flash's upload (its own code, in this process) of image, with
// the stamps when ledger is given.
TSimSession Flash(const std::string& image, int blocks, long pace, const std::string& ledger) {
    TSimOptions options = BoardWithId(0x12345678, blocks);
    options.PaceBitsPerSecond = pace;
    TSimDevice paced(options);
    paced.Start();
    TFlashOptions o = InProcessOptions(paced, image, pace > 0 ? pace : 57600);
    if (!ledger.empty()) {
        o.Stamps = Stamps(static_cast<std::uint64_t>(blocks) * 64);
        o.Serials = TSerialRange{1, 99999999, 1};
        o.LedgerFile = ledger;
    }
    return FlashInProcess(paced, o);
}

// Microseconds from each "K" to the first byte of its block, as the device saw them.
std::vector<double> Turnarounds(const TSimSession& session) {
    std::vector<double> samples;
    AddRoundTrips(session, samples);
    return samples;
}

// The loader's own time per block (TTimedBackend), SendFile into a device that answers at once,
// the image stamped by stamps when given.
std::vector<double> LoaderOverhead(const std::string& image, int blocks, TUnitStamps* stamps) {
    TSimDevice device(BoardWithId(0x12345678, blocks));
    device.Start();
    auto timed = std::make_unique<TTimedBackend>(CreatePlatformComPortBackend());
    TTimedBackend& backend = *timed;
    TStringsLog log;
    TPortLink wired(device.PortPath(), &log, std::move(timed));
    if (stamps != nullptr)
        wired.Link.StampImage = [stamps, &device](const TDeviceRecord& record,
                                                  std::span<std::uint8_t> bytes) {
            return std::holds_alternative<TUnitImage>(
                stamps->Make(record, device.PortPath(), bytes));
        };
    if (SendFile(wired.Link, image).End != TUploadEnd::Confirmed)
        throw std::runtime_error("the upload was not confirmed");
    FinishedSession(device, std::chrono::seconds(5));
    return backend.OverheadMicroseconds();
}

std::unique_ptr<TUnitStamps> UnitStamps(const TTestFolder& dir, const std::string& name,
                                        std::uint64_t imageSize) {
    auto opened = TLedger::Open(dir / name);
    if (!std::holds_alternative<std::unique_ptr<TLedger>>(opened))
        throw std::runtime_error("the ledger cannot be opened");
    return std::make_unique<TUnitStamps>(Stamps(imageSize), TSerialRange{1, 99999999, 1},
                                         std::get<std::unique_ptr<TLedger>>(std::move(opened)),
                                         name, "bench");
}

void Run(const TSettings& s) {
    TTestFolder dir;
    const std::uint64_t size = static_cast<std::uint64_t>(s.Blocks) * 64;
    const std::string image = (dir / "fw.kbf").string();
    WriteFile(image, ImageBytes(size));

    for (const long rate : s.Rates) {
        std::vector<double> plain, stamped;
        for (int run = 0; run < s.Runs; ++run) {
            const auto a = Turnarounds(Flash(image, s.Blocks, rate, ""));
            const auto b = Turnarounds(
                Flash(image, s.Blocks, rate, (dir / ("flash-" + std::to_string(rate))).string()));
            plain.insert(plain.end(), a.begin(), a.end());
            stamped.insert(stamped.end(), b.begin(), b.end());
        }
        const std::string name =
            "turnaround_" + (rate == 0 ? std::string("instant") : std::to_string(rate));
        const TSpread p = Spread(plain), t = Spread(stamped);
        Figure(name + "_median_us", p.Median, 1);
        Figure(name + "_stamped_median_us", t.Median, 1);
        Figure(name + "_p99_us", p.P99, 1);
        Figure(name + "_stamped_p99_us", t.P99, 1);
        Figure(name + "_stamped_vs_plain_percent", 100 * (t.Median - p.Median) / p.Median, 2);
    }

    std::vector<double> plain, stamped;
    const auto stamps = UnitStamps(dir, "overhead.jsonl", size);
    for (int run = 0; run < s.Runs; ++run) {
        const auto a = LoaderOverhead(image, s.Blocks, nullptr);
        const auto b = LoaderOverhead(image, s.Blocks, stamps.get());
        plain.insert(plain.end(), a.begin(), a.end());
        stamped.insert(stamped.end(), b.begin(), b.end());
    }
    Figure("loader_block_median_us", Median(plain), 2);
    Figure("loader_block_stamped_median_us", Median(stamped), 2);

    // One board's image, made as a session makes it, for boards one after another.
    const auto boards = UnitStamps(dir, "boards.jsonl", size);
    std::vector<std::uint8_t> bytes = ImageBytes(size);
    std::vector<double> made;
    for (int board = 0; board < s.Boards; ++board) {
        // A whole record, so that the board's identifier keeps its serial number.
        const std::uint32_t id = 0x10000000u + static_cast<std::uint32_t>(board);
        const TDeviceRecord record =
            kivo_test::RecordOf({static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id >> 16),
                                 static_cast<std::uint8_t>(id >> 24), 0x21, 0x03, 0x00, 0x00});
        const auto start = TClock::now();
        if (!std::holds_alternative<TUnitImage>(boards->Make(record, "bench", bytes)))
            throw std::runtime_error("no image was made");
        made.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
    }
    const TSpread spread = Spread(made);
    Figure("board_image_median_ms", spread.Median, 3);
    Figure("board_image_p99_ms", spread.P99, 3);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"What per-unit stamps cost an upload, against the simulated device.",
                 "kivo-stamp-bench"};
    TSettings s;
    app.add_option("--blocks", s.Blocks, "blocks of the image")
        ->capture_default_str()
        ->check(CLI::Range(1, 65536));
    app.add_option("--runs", s.Runs, "runs of each kind, in turn")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    app.add_option("--boards", s.Boards, "board images made for their cost")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    CLI11_PARSE(app, argc, argv);
    try {
        Run(s);
    } catch (const std::exception& e) {
        std::cerr << "kivo-stamp-bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
