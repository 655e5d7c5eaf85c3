// kivo-sim: a simulated device with the bootloader, on a pseudo-terminal.
#include "SimDevice.h"

#include "link/Version.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace {

constexpr int UsageStatus = 2;
// Ends the thread that waits for the stop signals once the device has ended on its own.
constexpr int WakeSignal = SIGUSR2;

// Prints what --help, --version or a usage error calls for. Returns the exit status: 0 for help
// and version, 2 for every usage error (CLI11's own codes tell its error classes apart).
int ExitStatusOf(const CLI::App& app, const CLI::Error& e) {
    return app.exit(e) == 0 ? 0 : UsageStatus;
}

std::vector<std::uint8_t> ParseHex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != ',')
            digits += c;
    if (digits.size() % 2 != 0)
        throw CLI::ValidationError("--record", "an even number of hexadecimal digits is needed");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        std::size_t used = 0;
        const auto pair = digits.substr(i, 2);
        unsigned long value = 0;
        try {
            value = std::stoul(pair, &used, 16);
        } catch (const std::exception&) {
        }
        if (used != 2)
            throw CLI::ValidationError("--record", "not hexadecimal: " + pair);
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// text with \n, \r and \\ read as C reads them, so that a line end can be given on a command line.
std::string Unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// CLI11 validator and converter for a session stage.
std::optional<TSimStage> StageOption(const std::string& text, const char* option) {
    const auto stage = TSimStage::Parse(text);
    if (!stage)
        throw CLI::ValidationError(option, "expected announce, first-k, record, final or a "
                                           "block number from 1, not \"" +
                                               text + "\"");
    return stage;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated device with the Kivo bootloader, on a pseudo-terminal.\n"
                 "Prints the port to open (e.g. /dev/pts/3) on its first line, then one line\n"
                 "for each session the device sees end.",
                 "kivo-sim"};
    app.get_formatter()->column_width(24);
    app.set_help_flag("-h,--help", "show this help and exit");
    app.set_version_flag("-V,--version", std::string("kivo-sim ") + KivoVersion,
                         "show the version and exit");

    std::string linkPath, outputPath, recordHex = "7856341203210103", appText;
    std::string errorAt, hangupAt, silentAt, retryAt, strayAt;
    int recordLength = -1, recordCut = -1, blocks = -1, finalAt = 0;
    bool once = false, silent = false, noFinal = false, retry = false, stray = false;
    bool hangupAfterFinal = false;
    long pace = 0;
    int announceAfter = 0, sessions = -1;
    std::uint32_t idStep = 0;

    app.add_option("--link", linkPath,
                   "also make the port reachable as a symbolic link PATH\n(see below)")
        ->option_text("PATH");
    app.add_option("--output", outputPath, "write the image taken in each session to FILE")
        ->option_text("FILE");
    app.add_flag("--once", once, "exit when the first session ends");
    app.add_option("--record", recordHex,
                   "the information record, in hexadecimal (" + recordHex + ")")
        ->option_text("HEX");
    app.add_option("--record-length", recordLength,
                   "pad (with 0x80, 0x81, ...) or cut the record to N bytes\n(0 to 255)")
        ->option_text("N")
        ->check(CLI::Range(0, 255));
    app.add_option("--record-cut", recordCut, "send only N record bytes after the length byte")
        ->option_text("N")
        ->check(CLI::Range(0, 255));
    app.add_option("--blocks", blocks,
                   "send \"F\" after N blocks (default: when the host sends no\nblock "
                   "after a \"K\")")
        ->option_text("N")
        ->check(CLI::Range(0, 1 << 26));
    app.add_flag("--silent", silent, "never answer (same as --silent-at announce)");
    app.add_option("--error-at", errorAt,
                   "send \"E\" instead of the reply at STAGE (at record: in\nplace of its "
                   "length byte, then nothing)")
        ->option_text("STAGE");
    app.add_option("--hangup-at", hangupAt, "take the line down at STAGE")->option_text("STAGE");
    app.add_flag("--hangup-after-final", hangupAfterFinal,
                 "take the line down as soon as the host has read the \"F\"");
    app.add_option("--silent-at", silentAt, "stop answering at STAGE")->option_text("STAGE");
    app.add_option("--final-at", finalAt, "send \"F\" instead of the \"K\" for block N")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-final", noFinal, "no \"F\" after the last block (--silent-at final)");
    app.add_flag("--retry", retry, "send \"R\" before every \"K\"");
    app.add_flag("--stray", stray, "send two stray bytes before every \"K\"");
    app.add_option("--retry-at", retryAt,
                   "send \"R\" before the reply at STAGE (at record: before\nits length byte)")
        ->option_text("STAGE");
    app.add_option("--stray-at", strayAt,
                   "send two stray bytes before the reply at STAGE (at record:\nbefore its "
                   "length byte)")
        ->option_text("STAGE");
    app.add_option("--pace", pace, "imitate a line of RATE bit/s (10 bits a byte)")
        ->option_text("RATE")
        ->check(CLI::Range(50L, 4000000L));
    app.add_option("--announce-after", announceAfter,
                   "stay silent MS milliseconds before each session's \"A\"\n(a board plugged in "
                   "later)")
        ->option_text("MS")
        ->check(CLI::Range(0, 3600000));
    app.add_option("--sessions", sessions,
                   "after N sessions, stay on the line without announcing\n(the board runs its "
                   "application)")
        ->option_text("N")
        ->check(CLI::NonNegativeNumber);
    app.add_option(
           "--app-text", appText,
           "after the last session (--sessions), the application prints\nTEXT every 200 ms, "
           "pausing now and then (\\n and \\r as in C)")
        ->option_text("TEXT");
    app.add_option("--id-step", idStep,
                   "add N to the record's identifier for each session after\nthe first (another "
                   "board each time)")
        ->option_text("N");
    app.footer("STAGE is announce (the wait for \"A\"), first-k (the \"K\" after the first "
               "\"Q\"),\nrecord, a block number from 1 (the \"K\" that asks for it) or final "
               "(the \"F\").\n\n"
               "--link takes a PATH that does not exist, or a symbolic link to a pseudo-terminal\n"
               "that is gone (left by a simulator that was killed), which it replaces; anything\n"
               "else at PATH is refused (exit status 1). The link is removed when the line goes\n"
               "down (--hangup-at) and at exit, if it still points to this device's port. A\n"
               "simulator killed with SIGKILL leaves its link behind.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return ExitStatusOf(app, e);
    }

    TSimOptions options;
    try {
        options.Record = ParseHex(recordHex);
        if (options.Record.size() > 255)
            throw CLI::ValidationError("--record", "at most 255 bytes");
        if (recordLength >= 0) {
            const std::size_t given = options.Record.size();
            options.Record.resize(static_cast<std::size_t>(recordLength));
            for (std::size_t i = given; i < options.Record.size(); ++i)
                options.Record[i] = static_cast<std::uint8_t>(0x80 + i);
        }
        if (!errorAt.empty())
            options.ErrorAt = StageOption(errorAt, "--error-at");
        if (!hangupAt.empty())
            options.HangupAt = StageOption(hangupAt, "--hangup-at");
        if (!silentAt.empty())
            options.SilentAt = StageOption(silentAt, "--silent-at");
        if (!retryAt.empty())
            options.RetryAt = StageOption(retryAt, "--retry-at");
        if (!strayAt.empty())
            options.StrayAt = StageOption(strayAt, "--stray-at");
    } catch (const CLI::Error& e) {
        return ExitStatusOf(app, e);
    }
    if (recordCut >= 0)
        options.RecordCut = recordCut;
    if (blocks >= 0)
        options.Blocks = blocks;
    if (finalAt > 0)
        options.FinalAtBlock = finalAt;
    if (silent)
        options.SilentAt = TSimStage{TSimStage::Announce, 0};
    if (noFinal)
        options.SilentAt = TSimStage{TSimStage::Final, 0};
    options.RetryBeforeReady = retry;
    options.StrayBeforeReady = stray;
    options.HangupAfterFinal = hangupAfterFinal;
    options.PaceBitsPerSecond = pace;
    options.AnnounceAfter = std::chrono::milliseconds(announceAfter);
    if (sessions >= 0)
        options.Sessions = sessions;
    options.IdStep = idStep;
    if (!appText.empty())
        options.AppText = Unescaped(appText);

    // Signals are taken by one thread, which stops the device; the rest never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, WakeSignal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        TSimDevice device(options);
        if (!linkPath.empty()) {
            try {
                device.LinkAs(linkPath);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(std::string("--link ") + e.what());
            }
        }
        int count = 0;
        device.OnSessionEnd = [&](const TSimSession& session) {
            ++count;
            std::cout << "session " << count << ": " << session.Blocks << " blocks ("
                      << session.Image.size() << " bytes), " << session.ChecksumErrors
                      << " checksum errors, " << (session.Finished ? "finished" : "not finished")
                      << std::endl;
            if (!outputPath.empty()) {
                std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(session.Image.data()),
                          static_cast<std::streamsize>(session.Image.size()));
                if (!out)
                    std::cerr << "kivo-sim: cannot write " << outputPath << std::endl;
            }
        };
        std::cout << device.PortPath() << std::endl;

        // Joined before the device goes: a stop that came as the device ended on its own (--once)
        // must not reach a device that is gone.
        std::atomic<bool> ending{false};
        std::thread stopper([&device, &ending, signals] {
            for (;;) {
                int received = 0;
                if (sigwait(&signals, &received) != 0)
                    continue;
                if (received != WakeSignal) {
                    device.Stop();
                    return;
                }
                if (ending)
                    return;
            }
        });
        device.Run(once);
        ending = true;
        pthread_kill(stopper.native_handle(), WakeSignal);
        stopper.join();
    } catch (const std::exception& e) {
        std::cerr << "kivo-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
