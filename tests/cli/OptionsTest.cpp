// kivo-flash's command line taken whole (OptionsOfCommandLine): the options it gives, or the exit
// status and what the program says when it has nothing more to do. Built for every platform:
// Windows parses differently by default (options written "/port").
#include "Options.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using TLines = std::vector<std::string>;

// The closing line of every usage error in the table. The test looks for it with a newline in
// front, so it must stand on a line of its own at the very end.
const std::string MoreHelp = "Run 'kivo-flash --help' for more.\n";

// One command line and what is to come of it. Status decides which of the other fields are read:
// Expected for -1, ErrHas for a status above 0, and neither for 0.
struct TParseCase {
    const char* Name;
    // What follows the program's name; the test puts "kivo-flash" in front itself.
    TLines Args;
    int Status; // -1: options come back
    // The test compares six of the fields: the ports, the speed, the wait, the image, Info and
    // ListPorts. A row for any other option would pass whatever its value became, unless a check
    // for it is added to the test; the --serve options have a test of their own below.
    TFlashOptions Expected = {};
    const char* ErrHas = ""; // what a usage error must say
};

using kivo_test::PrintTo;

bool StartsWith(const std::string& text, const std::string& start) {
    // With 0 as the last position allowed, rfind tries only the start of the text and does not
    // search the rest.
    return text.rfind(start, 0) == 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The length is checked first because the subtraction is unsigned: for a text of 3 characters
    // and an end of 5 it would wrap round to a huge position, and compare would throw
    // std::out_of_range.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Used by the table only, whose rows run as Cases/OptionsTest. The plain tests further down share
// the name but not this class.
class OptionsTest : public testing::TestWithParam<TParseCase> {};

// Takes a row through the whole of OptionsOfCommandLine and follows one of three ways: options
// come back, the program is done with status 0, or a usage error is reported. Several refusals are
// those that OptionChecksTest expects from CheckSetUp; here they are seen as a user gets them,
// with the exit status and the closing line about --help.
TEST_P(OptionsTest, GivesOptionsOrStatus) {
    const auto& c = GetParam();
    // Holds pointers into the row's own strings, which stay in place for the whole test. Unlike
    // the argv of main, it has no null pointer at its end, so the count passed along is what
    // bounds it.
    std::vector<const char*> argv{"kivo-flash"};
    for (const std::string& arg : c.Args)
        argv.push_back(arg.c_str());
    std::ostringstream out, err;
    // The count includes the program's name: the row Info has three arguments and passes 4.
    const auto result = OptionsOfCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    if (c.Status >= 0) {
        // ASSERT, because std::get on the next line would throw if options had come back instead.
        ASSERT_TRUE(std::holds_alternative<int>(result));
        EXPECT_EQ(std::get<int>(result), c.Status);
        if (c.Status == 0) {
            // Help and version must leave standard error empty. What they print is not looked at
            // here; the help has its own tests at the end.
            EXPECT_EQ(err.str(), "");
            return;
        }
        // A usage error says who speaks and what is wrong, and where to read more.
        EXPECT_EQ(out.str(), "");
        // A command line with no arguments at all gets the usage text itself, so that error alone
        // does not begin with the program's name and a colon.
        EXPECT_TRUE(c.Args.empty() ? StartsWith(err.str(), "Usage: kivo-flash --port PORT ")
                                   : StartsWith(err.str(), "kivo-flash: "))
            << err.str();
        EXPECT_TRUE(EndsWith(err.str(), "\n" + MoreHelp)) << err.str();
        EXPECT_NE(err.str().find(c.ErrHas), std::string::npos) << err.str();
        return;
    }
    // If the row was refused against expectation, the failure shows the program's own error.
    ASSERT_TRUE(std::holds_alternative<TFlashOptions>(result)) << err.str();
    const auto& o = std::get<TFlashOptions>(result);
    EXPECT_EQ(o.Ports, c.Expected.Ports);
    EXPECT_EQ(o.BitsPerSecond, c.Expected.BitsPerSecond);
    EXPECT_EQ(o.WaitSeconds, c.Expected.WaitSeconds);
    EXPECT_EQ(o.Image, c.Expected.Image);
    EXPECT_EQ(o.Info, c.Expected.Info);
    EXPECT_EQ(o.ListPorts, c.Expected.ListPorts);
}

// Builds the expected options of a row. The defaults 57600 and 5 are written out here, not taken
// from a fresh TFlashOptions, so a change of the program's defaults makes the rows that rely on
// them fail. The arguments go by position: to set info or list, a row must write baud and wait as
// well, as in Options({"a"}, "", 57600, 5, true).
TFlashOptions Options(TLines ports, std::string image, long baud = 57600, int wait = 5,
                      bool info = false, bool list = false) {
    TFlashOptions o;
    o.Ports = std::move(ports);
    o.Image = std::move(image);
    o.BitsPerSecond = baud;
    o.WaitSeconds = wait;
    o.Info = info;
    o.ListPorts = list;
    return o;
}

// An error text that begins with "kivo-flash: " and ends in a newline fixes a whole line; the
// shorter ones fix only a part. SeveralPorts shows that options may follow the image and that
// ports keep their order; LeadingZeros that 09600 is read as decimal. The name with C3 BC, the
// UTF-8 form of a u with two dots, is split into two literals because a hex escape takes in every
// hex digit after it: the f of "fstand" would become part of \xBC.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    testing::Values(
        TParseCase{"Upload", {"--port", "ttyUSB0", "fw.kbf"}, -1, Options({"ttyUSB0"}, "fw.kbf")},
        TParseCase{"ShortForms",
                   {"-p", "/dev/ttyACM0", "-b", "115200", "-w", "30", "fw.kbf"},
                   -1,
                   Options({"/dev/ttyACM0"}, "fw.kbf", 115200, 30)},
        TParseCase{"SeveralPorts",
                   {"-p", "a", "fw.kbf", "--port", "b", "--port=c"},
                   -1,
                   Options({"a", "b", "c"}, "fw.kbf")},
        TParseCase{"Info", {"-p", "a", "--info"}, -1, Options({"a"}, "", 57600, 5, true)},
        TParseCase{"ListPorts", {"--list-ports"}, -1, Options({}, "", 57600, 5, false, true)},
        // On Windows too: a path from the drive's root is no "/option".
        TParseCase{"ImageFromTheRoot", {"-p", "COM3", "/fw.kbf"}, -1, Options({"COM3"}, "/fw.kbf")},
        TParseCase{"NonAsciiImage",
                   {"-p", "a",
                    "Pr\xC3\xBC"
                    "fstand.kbf"},
                   -1,
                   Options({"a"}, "Pr\xC3\xBC"
                                  "fstand.kbf")},
        TParseCase{"LeadingZeros",
                   {"-p", "a", "-b", "09600", "fw.kbf"},
                   -1,
                   Options({"a"}, "fw.kbf", 9600)},
        TParseCase{"Help", {"--help"}, 0}, TParseCase{"Version", {"--version"}, 0},
        TParseCase{"Nothing", {}, 2, {}, "  or:  kivo-flash --list-ports [--json]\n"},
        TParseCase{"NoPort", {"fw.kbf"}, 2, {}, "--port is required"},
        TParseCase{"NoImage", {"-p", "a"}, 2, {}, "IMAGE (or --info) is required"},
        TParseCase{"InfoWithImage", {"-p", "a", "--info", "fw.kbf"}, 2, {}, "takes no IMAGE"},
        TParseCase{"ListPortsWithPort", {"--list-ports", "-p", "a"}, 2, {}, "takes no --port"},
        TParseCase{"ListPortsWithImage", {"--list-ports", "fw.kbf"}, 2, {}, "takes no IMAGE"},
        TParseCase{"SamePortTwice", {"-p", "a", "-p", "a", "fw.kbf"}, 2, {}, "a is given twice"},
        TParseCase{"TwoImages",
                   {"-p", "a", "fw.kbf", "other.kbf"},
                   2,
                   {},
                   "kivo-flash: one IMAGE only, so other.kbf is one too many\n"},
        TParseCase{"BaudNotANumber",
                   {"-p", "a", "-b", "fast", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --baud: \"fast\" is not a number\n"},
        TParseCase{"BaudPartlyANumber",
                   {"-p", "a", "-b", "9600x", "fw.kbf"},
                   2,
                   {},
                   "\"9600x\" is not a number"},
        TParseCase{"BaudTooLow",
                   {"-p", "a", "-b", "10", "fw.kbf"},
                   2,
                   {},
                   "--baud: 10 is out of range: from 50 to 4000000"},
        TParseCase{"BaudMissing", {"-p", "a", "-b"}, 2, {}, "kivo-flash: --baud needs a value\n"},
        TParseCase{"PortMissing", {"fw.kbf", "-p"}, 2, {}, "kivo-flash: --port needs a value\n"},
        TParseCase{"EmptyPort",
                   {"-p", "", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --port: a port cannot be empty: give a port (ttyUSB0, "
                   "/dev/ttyACM0, COM3, rfc2217://HOST:PORT, socket://HOST:PORT) or a filter "
                   "(auto, usb:VID[:PID], by-id:PATTERN, glob:PATTERN)\n"},
        TParseCase{"UnknownKindOfPort",
                   {"-p", "bogus:foo", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --port: \"bogus:foo\": \"bogus:\" is no kind of port that "
                   "kivo-flash knows: give a port (ttyUSB0, /dev/ttyACM0, COM3, "
                   "rfc2217://HOST:PORT, socket://HOST:PORT) or a filter (auto, usb:VID[:PID], "
                   "by-id:PATTERN, glob:PATTERN) (a path with a colon in it: ./NAME)\n"},
        TParseCase{"UsbIdsNotHex",
                   {"-p", "usb:FTDI", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --port: \"usb:FTDI\": give the USB vendor, and maybe the "
                   "product, as hexadecimal numbers: usb:0403 or usb:0403:6001\n"},
        TParseCase{"NoPatternAfterGlob",
                   {"-p", "glob:", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --port: \"glob:\": a pattern must follow\n"},
        TParseCase{"MalformedNetworkPort",
                   {"-p", "rfc2217://host", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --port: \"rfc2217://host\": no port after the host; a network "
                   "port is written rfc2217://HOST:PORT or socket://HOST:PORT, with PORT from 1 "
                   "to 65535 and an IPv6 HOST in brackets (rfc2217://[::1]:4001)\n"},
        TParseCase{
            "PadWithInfo", {"-p", "a", "--info", "--pad"}, 2, {}, "--pad: goes with an IMAGE"},
        TParseCase{"StampMalformed",
                   {"-p", "a", "--stamp", "serial:0x10", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --stamp: \"serial:0x10\": \"serial:0x10\": give "
                   "SOURCE@OFFSET:ENCODING, as serial@0x7FF8:le4 or crc32(0-0x7FFB)@0x7FFC:le4\n"},
        TParseCase{"StampWithInfo",
                   {"-p", "a", "--info", "--stamp", "time@0:le4"},
                   2,
                   {},
                   "--stamp: goes with an IMAGE, not --info"},
        TParseCase{"SerialsWithoutLedger",
                   {"-p", "a", "--stamp", "serial@0:le4", "--serials", "1-9", "fw.kbf"},
                   2,
                   {},
                   "--serials: needs --ledger FILE"},
        TParseCase{"LedgerWithoutSerials",
                   {"-p", "a", "--ledger", "l.jsonl", "fw.kbf"},
                   2,
                   {},
                   "--ledger: goes with --serials"},
        TParseCase{"SerialsBackwards",
                   {"-p", "a", "--serials", "9-1", "--ledger", "l", "fw.kbf"},
                   2,
                   {},
                   "--serials: \"9-1\": the range runs backwards"},
        TParseCase{"WaitNotANumber",
                   {"-p", "a", "-w", "long", "fw.kbf"},
                   2,
                   {},
                   "--wait: \"long\" is not a number"},
        TParseCase{"WaitZero",
                   {"-p", "a", "-w", "0", "fw.kbf"},
                   2,
                   {},
                   "--wait: 0 is out of range: from 1 to 3600"},
        TParseCase{"UnknownOption",
                   {"-p", "a", "--force", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: there is no option --force\n"},
        TParseCase{"ServeWithoutStation",
                   {"-p", "a", "--serve", "8080", "fw.kbf"},
                   2,
                   {},
                   "kivo-flash: --serve: goes with --station\n"},
        TParseCase{"ServeOnAName",
                   {"-p", "a", "--station", "--serve", "bench-3:8080", "fw.kbf"},
                   2,
                   {},
                   "--serve: \"bench-3\" is not an IP address; it takes PORT or ADDR:PORT"},
        TParseCase{"ServeClientsWithoutServe",
                   {"-p", "a", "--station", "--serve-clients", "8", "fw.kbf"},
                   2,
                   {},
                   "--serve-clients: goes with --serve"},
        TParseCase{"ServeClientsTooMany",
                   {"-p", "a", "--station", "--serve", "0", "--serve-clients", "2000", "fw.kbf"},
                   2,
                   {},
                   "--serve-clients: 2000 is out of range: from 1 to 1024"},
        TParseCase{"ServeBufferTooSmall",
                   {"-p", "a", "--station", "--serve", "0", "--serve-buffer", "1", "fw.kbf"},
                   2,
                   {},
                   "--serve-buffer: 1 is out of range: from 16 to 65536"},
        TParseCase{"ServeHeartbeatTooOften",
                   {"-p", "a", "--station", "--serve", "0", "--serve-heartbeat", "0.05", "fw.kbf"},
                   2,
                   {},
                   "--serve-heartbeat: 0.05 is out of range: from 0.1 to 60"},
        TParseCase{"ServeHeartbeatNotANumber",
                   {"-p", "a", "--station", "--serve", "0", "--serve-heartbeat", "5s", "fw.kbf"},
                   2,
                   {},
                   "--serve-heartbeat: \"5s\" is not a number of seconds"},
        TParseCase{
            "ListPortsWithServe", {"--list-ports", "--serve", "8080"}, 2, {}, "takes no --serve"}),
    kivo_test::RowName());

// Covers the --serve options, which the table's comparison leaves out: first with each of them
// given, then with none, to see the defaults.
TEST(OptionsTest, ServeTakesItsAddressAndLimits) {
    const char* argv[] = {"kivo-flash",
                          "-p",
                          "a",
                          "--station",
                          "--serve",
                          "[::1]:8080",
                          "--serve-clients",
                          "8",
                          "--serve-buffer",
                          "64",
                          "--serve-heartbeat",
                          "0.5",
                          "fw.kbf"};
    std::ostringstream out, err;
    // The 13 is counted by hand and must change with the array above: too small a number would
    // drop the image at the end, too large a one would read past the array.
    const auto result = OptionsOfCommandLine(13, argv, out, err);
    ASSERT_TRUE(std::holds_alternative<TFlashOptions>(result)) << err.str();
    const TFlashOptions& o = std::get<TFlashOptions>(result);
    // Serve is empty when the option is not given, so this has to hold before the lines below look
    // into it.
    ASSERT_TRUE(o.Serve);
    // The brackets only keep the address's colons apart from the one before the port: "[::1]:8080"
    // gives the host ::1 and the port 8080.
    EXPECT_EQ(o.Serve->Host, "::1");
    EXPECT_EQ(o.Serve->Port, 8080);
    EXPECT_EQ(o.ServeClients, 8);
    EXPECT_EQ(o.ServeBufferKiB, 64);
    // The option is in seconds and takes fractions, while the field is compared as a duration: 0.5
    // becomes 500 ms.
    EXPECT_EQ(o.ServeHeartbeat, std::chrono::milliseconds(500));
    const char* plain[] = {"kivo-flash", "-p", "a", "--station", "fw.kbf"};
    const TFlashOptions defaults =
        std::get<TFlashOptions>(OptionsOfCommandLine(5, plain, out, err));
    EXPECT_FALSE(defaults.Serve);
    // Compared with a fresh TWebOptions rather than a number, so the command line's default and
    // the web server's own cannot drift apart unnoticed.
    EXPECT_EQ(defaults.ServeHeartbeat, TWebOptions().Heartbeat);
}

// Looks for a few landmarks of the help, not its full text, so the wording around them can change
// freely. The spaces in front of the statuses 3 and 130 belong to the search, so their indent
// matters.
TEST(OptionsTest, HelpTellsTheUsageAndTheExitStatuses) {
    const char* argv[] = {"kivo-flash", "--help"};
    std::ostringstream out, err;
    // The help goes to the stream for standard output, and asking for it counts as success. If
    // options came back instead of a status, std::get would throw.
    EXPECT_EQ(std::get<int>(OptionsOfCommandLine(2, argv, out, err)), 0);
    for (const char* text :
         {"Usage: kivo-flash --port PORT [OPTIONS] IMAGE\n", "--port", "--baud", "--wait", "--info",
          "--list-ports", "IMAGE", "Exit status:", "  3    a port error", "  130  interrupted"})
        EXPECT_NE(out.str().find(text), std::string::npos) << text;
}

TEST(OptionsTest, HelpFitsEightyColumns) {
    const char* argv[] = {"kivo-flash", "--help"};
    std::ostringstream out, err;
    // A refusal would leave the help out of this stream, so the test stops here rather than
    // measure the wrong text.
    ASSERT_EQ(std::get<int>(OptionsOfCommandLine(2, argv, out, err)), 0);
    std::istringstream lines(out.str());
    // getline takes the newline off, so a line of exactly 80 characters passes and one of 81
    // fails. size() counts bytes: a character outside ASCII would count for more than the one
    // column it fills.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
}

} // namespace
