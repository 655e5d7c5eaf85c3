#include "SimCommandLine.h"

#include "link/Version.h"

#include <CLI/CLI.hpp>

#include <sstream>
#include <stdexcept>

namespace {

// The options as given, before they become a TSimRun.
struct TSimArguments {
    std::string LinkPath, OutputPath, RecordHex = "7856341203210103", AppText;
    std::string ErrorAt, HangupAt, SilentAt, RetryAt, StrayAt;
    int RecordLength = -1, RecordCut = -1, Blocks = -1, FinalAt = 0;
    bool Once = false, Silent = false, NoFinal = false, Retry = false, Stray = false;
    bool HangupAfterFinal = false;
    long Pace = 0;
    int AnnounceAfter = 0, Sessions = -1, FaultySessions = -1;
    std::uint32_t IdStep = 0;
};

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

void AddOptions(CLI::App& app, TSimArguments& a) {
    app.get_formatter()->column_width(24);
    app.set_help_flag("-h,--help", "show this help and exit");
    app.set_version_flag("-V,--version", std::string("kivo-sim ") + KivoVersion,
                         "show the version and exit");
    app.add_option("--link", a.LinkPath,
                   "also make the port reachable as a symbolic link PATH\n(see below)")
        ->option_text("PATH");
    app.add_option("--output", a.OutputPath, "write the image taken in each session to FILE")
        ->option_text("FILE");
    app.add_flag("--once", a.Once, "exit when the first session ends");
    app.add_option("--record", a.RecordHex,
                   "the information record, in hexadecimal (" + a.RecordHex + ")")
        ->option_text("HEX");
    app.add_option("--record-length", a.RecordLength,
                   "pad (with 0x80, 0x81, ...) or cut the record to N bytes\n(0 to 255)")
        ->option_text("N")
        ->check(CLI::Range(0, 255));
    app.add_option("--record-cut", a.RecordCut, "send only N record bytes after the length byte")
        ->option_text("N")
        ->check(CLI::Range(0, 255));
    app.add_option("--blocks", a.Blocks,
                   "send \"F\" after N blocks (default: when the host sends no\nblock "
                   "after a \"K\")")
        ->option_text("N")
        ->check(CLI::Range(0, 1 << 26));
    app.add_flag("--silent", a.Silent, "never answer (same as --silent-at announce)");
    app.add_option("--error-at", a.ErrorAt,
                   "send \"E\" instead of the reply at STAGE (at record: in\nplace of its "
                   "length byte, then nothing)")
        ->option_text("STAGE");
    app.add_option("--hangup-at", a.HangupAt, "take the line down at STAGE")->option_text("STAGE");
    app.add_flag("--hangup-after-final", a.HangupAfterFinal,
                 "take the line down as soon as the host has read the \"F\"");
    app.add_option("--silent-at", a.SilentAt, "stop answering at STAGE")->option_text("STAGE");
    app.add_option("--final-at", a.FinalAt, "send \"F\" instead of the \"K\" for block N")
        ->option_text("N")
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-final", a.NoFinal, "no \"F\" after the last block (--silent-at final)");
    app.add_flag("--retry", a.Retry, "send \"R\" before every \"K\"");
    app.add_flag("--stray", a.Stray, "send two stray bytes before every \"K\"");
    app.add_option("--retry-at", a.RetryAt,
                   "send \"R\" before the reply at STAGE (at record: before\nits length byte)")
        ->option_text("STAGE");
    app.add_option("--stray-at", a.StrayAt,
                   "send two stray bytes before the reply at STAGE (at record:\nbefore its "
                   "length byte)")
        ->option_text("STAGE");
    app.add_option("--pace", a.Pace, "imitate a line of RATE bit/s (10 bits a byte)")
        ->option_text("RATE")
        ->check(CLI::Range(50L, 4000000L));
    app.add_option("--announce-after", a.AnnounceAfter,
                   "stay silent MS milliseconds before each session's \"A\"\n(a board plugged in "
                   "later)")
        ->option_text("MS")
        ->check(CLI::Range(0, 3600000));
    app.add_option("--sessions", a.Sessions,
                   "after N sessions, stay on the line without announcing\n(the board runs its "
                   "application)")
        ->option_text("N")
        ->check(CLI::NonNegativeNumber);
    app.add_option(
           "--app-text", a.AppText,
           "after the last session (--sessions), the application prints\nTEXT every 200 ms, "
           "pausing now and then (\\n and \\r as in C)")
        ->option_text("TEXT");
    app.add_option(
           "--faulty-sessions", a.FaultySessions,
           "the faults of --error-at, --hangup-at, --silent-at and\n--final-at hit only the "
           "first N sessions (a flaky board)")
        ->option_text("N")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--id-step", a.IdStep,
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
}

// The run the arguments ask for. Throws CLI::ValidationError for a record or stage that cannot be.
TSimRun RunOf(const TSimArguments& a) {
    TSimRun run;
    run.LinkPath = a.LinkPath;
    run.OutputPath = a.OutputPath;
    run.Once = a.Once;
    TSimOptions& options = run.Device;
    options.Record = ParseHex(a.RecordHex);
    if (options.Record.size() > 255)
        throw CLI::ValidationError("--record", "at most 255 bytes");
    if (a.RecordLength >= 0) {
        const std::size_t given = options.Record.size();
        options.Record.resize(static_cast<std::size_t>(a.RecordLength));
        for (std::size_t i = given; i < options.Record.size(); ++i)
            options.Record[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    if (!a.ErrorAt.empty())
        options.ErrorAt = StageOption(a.ErrorAt, "--error-at");
    if (!a.HangupAt.empty())
        options.HangupAt = StageOption(a.HangupAt, "--hangup-at");
    if (!a.SilentAt.empty())
        options.SilentAt = StageOption(a.SilentAt, "--silent-at");
    if (!a.RetryAt.empty())
        options.RetryAt = StageOption(a.RetryAt, "--retry-at");
    if (!a.StrayAt.empty())
        options.StrayAt = StageOption(a.StrayAt, "--stray-at");
    if (a.RecordCut >= 0)
        options.RecordCut = a.RecordCut;
    if (a.Blocks >= 0)
        options.Blocks = a.Blocks;
    if (a.FinalAt > 0)
        options.FinalAtBlock = a.FinalAt;
    if (a.Silent)
        options.SilentAt = TSimStage{TSimStage::Announce, 0};
    if (a.NoFinal)
        options.SilentAt = TSimStage{TSimStage::Final, 0};
    options.RetryBeforeReady = a.Retry;
    options.StrayBeforeReady = a.Stray;
    options.HangupAfterFinal = a.HangupAfterFinal;
    options.PaceBitsPerSecond = a.Pace;
    options.AnnounceAfter = std::chrono::milliseconds(a.AnnounceAfter);
    if (a.Sessions >= 0)
        options.Sessions = a.Sessions;
    options.IdStep = a.IdStep;
    if (a.FaultySessions >= 0)
        options.FaultySessions = a.FaultySessions;
    if (!a.AppText.empty())
        options.AppText = Unescaped(a.AppText);
    return run;
}

} // namespace

std::variant<TSimRun, TSimExit> ParseSimCommandLine(const std::vector<std::string>& args) {
    CLI::App app{"Simulated device with the Kivo bootloader, on a pseudo-terminal.\n"
                 "Prints the port to open (e.g. /dev/pts/3) on its first line, then one line\n"
                 "for each session the device sees end.",
                 "kivo-sim"};
    TSimArguments arguments;
    AddOptions(app, arguments);
    std::vector<const char*> argv{"kivo-sim"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        return RunOf(arguments);
    } catch (const CLI::Error& e) {
        // What --help, --version or a usage error calls for: CLI11's own codes tell its error
        // classes apart, and every usage error has the one status.
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        return TSimExit{code == 0 ? 0 : SimUsageStatus, out.str(), err.str()};
    }
}
