// kivo-flash with ports on serial device servers: the real program through the real ser2net on
// 127.0.0.1, in front of simulated devices; and the names and failures that need no server.
#include "NamedRow.h"
#include "Process.h"

#include "Ser2net.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using TLines = std::vector<std::string>;

// KIVO_FLASH_PATH has to be defined as a string when this file is compiled; each test here that
// starts kivo-flash takes the program from this constant.
const std::string FlashProgram = KIVO_FLASH_PATH;

// A plain substring search: it says nothing of where the part stands or how often it occurs, so
// checks that use it do not prove an order of lines.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The whole lines of text, each one JSON object; a last line still being written is left out.
std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> objects;
    std::size_t start = 0;
    // The condition looks for the next newline, so the loop ends at the first stretch that has
    // none after it. Two whole lines and half a third give two objects, which lets a test poll the
    // output of a program that still runs. A whole line that is not JSON, a blank one too, makes
    // json::parse throw.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        objects.push_back(json::parse(text.substr(start, end - start)));
    return objects;
}

// Parses all of the text again on each call and keeps the matching lines in their order. Since
// at() throws when the key is missing, every whole line must be an object with an "event", not
// just the ones looked for.
std::vector<json> Events(const std::string& text, const std::string& event) {
    std::vector<json> found;
    for (const json& line : JsonLines(text))
        if (line.at("event") == event)
            found.push_back(line);
    return found;
}

struct TNetUploadCase {
    const char* Name;
    // Set on the server's side only. The program gets no option for it, just the port name that
    // the server gives.
    bool Rfc2217;
    const char* Baud;
};

using kivo_test::PrintTo;

// The rows run as Forms/NetworkFlashTest, apart from the plain tests below that share the name and
// do not use this class. The filter NetworkFlashTest.* therefore picks only the plain ones.
class NetworkFlashTest : public testing::TestWithParam<TNetUploadCase> {};

// The same log, events and record as on a local port, with the port as it was written.
TEST_P(NetworkFlashTest, UploadsAsOnALocalPort) {
    const TNetUploadCase& c = GetParam();
    // The size comes back twice below, as "File size: 32768" in the log and as bytes_sent in the
    // outcome. It also fits the board's 512 (512 * 64 = 32768), as 2 * 64 fits the 2 in the
    // station test; change them together.
    TDeviceBench dir(32768);
    const auto& image = dir.ImageData;
    TSimDevice& device = dir.Add(BoardWithId(0x12345678, 512));
    // The server is given 115200 in every row, while --baud asks for 57600 in two of the three.
    // RFC 2217 lets a client set the speed through the server; a raw TCP connection carries only
    // the data.
    const TSer2net server({{.Device = device.PortPath(),
                            .Rfc2217 = c.Rfc2217,
                            .BitsPerSecond = 115200,
                            .CharDelay = false}});
    const std::string port = server.Name(0);
    const std::string record = (dir / "flash.log").string();
    TProcess flash(FlashProgram, {"--port", port, "--baud", c.Baud, "--json", "--record", record,
                                  (dir / "image.kbf").string()});
    // Waiting for the exit comes before all reading, so the output and the record are complete by
    // then.
    ASSERT_EQ(flash.Wait(60s), 0) << flash.Err();
    // People's output, on standard error with --json: the window's log.
    for (const char* line : {"Port opened\n", "ID: 12345678\n", "File size: 32768\n",
                             "Completed: 100%\n", "SUCCESS!\n", "Port closed\n"})
        EXPECT_TRUE(Contains(flash.Err(), line)) << line << " is missing in\n" << flash.Err();
    const std::vector<json> outcomes = Events(flash.Out(), "outcome");
    ASSERT_EQ(outcomes.size(), 1u) << flash.Out();
    EXPECT_EQ(outcomes[0]["port"], port);
    EXPECT_EQ(outcomes[0]["outcome"], "confirmed");
    EXPECT_EQ(outcomes[0]["bytes_sent"], 32768);
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // JsonLines counts only lines that end in a newline, so the size check also shows that the
    // record's line was ended.
    const std::vector<json> lines = JsonLines(text.str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["port"], port);
    EXPECT_EQ(lines[0]["outcome"], "confirmed");
    // The program's exit does not show that the simulated device has counted its session yet.
    // Waiting for it also guards the index into Sessions() below.
    ASSERT_TRUE(device.WaitForSessions(1, 5s));
    EXPECT_EQ(device.Sessions()[0].Image, image);
}

INSTANTIATE_TEST_SUITE_P(Forms, NetworkFlashTest,
                         testing::Values(TNetUploadCase{"Rfc2217At57600", true, "57600"},
                                         TNetUploadCase{"Rfc2217At115200", true, "115200"},
                                         TNetUploadCase{"RawTcp", false, "57600"}),
                         kivo_test::RowName());

TEST(NetworkFlashTest, InfoAndSeveralServersAtOnce) {
    std::vector<std::unique_ptr<TSimDevice>> devices;
    std::vector<TSer2netPort> ports;
    for (std::uint32_t i = 0; i < 2; ++i) {
        // Held by pointer, so a started device stays at its address when the vector grows.
        devices.push_back(std::make_unique<TSimDevice>(BoardWithId(0xA100 + i, 4)));
        devices.back()->Start();
        ports.push_back({.Device = devices.back()->PortPath(), .CharDelay = false});
    }
    // Declared after the devices, so it is destroyed before them and does not outlive the ports it
    // serves.
    const TSer2net server(ports);
    TProcess flash(FlashProgram, {"--port", server.Name(0), "--port", server.Name(1), "--info"});
    ASSERT_EQ(flash.Wait(30s), 0) << flash.Out() << flash.Err();
    // Named apart: GCC 12 at -O3 takes "[" + a temporary for an overlapping copy.
    const std::string first = server.Name(0), second = server.Name(1);
    // The prefix ties each ID to its own port: finding both IDs somewhere in the output would not
    // show that the ports were kept apart.
    EXPECT_TRUE(Contains(flash.Out(), "[" + first + "] ID: 0000A100")) << flash.Out();
    EXPECT_TRUE(Contains(flash.Out(), "[" + second + "] ID: 0000A101")) << flash.Out();
    EXPECT_TRUE(Contains(flash.Out(), "record shown")) << flash.Out();
}

TEST(NetworkFlashTest, StationFlashesBoardsBehindThreeServerPortsOneSwapped) {
    TDeviceBench dir(2 * 64);
    const auto& image = dir.ImageData;
    std::vector<std::unique_ptr<TSimDevice>> devices;
    std::vector<TSer2netPort> ports;
    for (std::uint32_t i = 0; i < 3; ++i) {
        // The IDs are 0x5700, 0x5710 and 0x5720. The gap of 0x10 leaves room for the last device's
        // IdStep, so its second board does not take another's ID.
        TSimOptions board = BoardWithId(0x5700 + 0x10 * i, 2);
        board.Sessions = 1;
        if (i == 2) {
            // Two boards in turn behind the same server port: the first taken out, the next
            // put in a while later.
            board.Sessions = 2;
            board.IdStep = 1;
            board.AnnounceAfter = 1500ms;
        }
        devices.push_back(std::make_unique<TSimDevice>(board));
        devices.back()->Start();
        ports.push_back({.Device = devices.back()->PortPath(), .CharDelay = false});
    }
    const TSer2net server(ports);
    TLines args{"--station", "--json"};
    for (std::size_t i = 0; i < 3; ++i)
        args.insert(args.end(), {"--port", server.Name(i)});
    args.push_back((dir / "image.kbf").string());
    TProcess station(FlashProgram, args);
    ASSERT_TRUE(devices[0]->WaitForSessions(1, 30s)) << station.Err();
    ASSERT_TRUE(devices[1]->WaitForSessions(1, 30s)) << station.Err();
    ASSERT_TRUE(devices[2]->WaitForSessions(2, 30s)) << station.Err();
    // Four outcomes are due, one each from the first two ports and two from the third. The devices
    // can be done before the station has written its events, and a signal sent too early could
    // leave run-finished with fewer than four confirmed.
    ASSERT_TRUE(station.WaitFor([&] { return Events(station.Out(), "outcome").size() >= 4; }, 30s))
        << station.Out();
    station.Signal(SIGINT);
    // Stopping a station by SIGINT is expected to give status 0, not the 130 that the help lists
    // for an interrupted run.
    ASSERT_EQ(station.Wait(30s), 0) << station.Err();
    for (const auto& device : devices)
        for (const TSimSession& session : device->Sessions()) {
            EXPECT_TRUE(session.Finished);
            EXPECT_EQ(session.Image, image);
        }
    const std::vector<json> finished = Events(station.Out(), "run-finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["confirmed"], 4);
    EXPECT_EQ(finished[0]["failed"], 0);
}

struct TNetFailureCase {
    const char* Name;
    std::string Port;
    // In these rows 2 stands for a name refused as it is written, 3 for a well-formed one whose
    // port cannot be opened.
    int Status;
    const char* ErrHas;
};

class NetworkFailureTest : public testing::TestWithParam<TNetFailureCase> {};

TEST_P(NetworkFailureTest, IsAClearUsageOrPortError) {
    const TNetFailureCase& c = GetParam();
    TDeviceBench dir(64);
    TProcess flash(FlashProgram, {"--port", c.Port, (dir / "image.kbf").string()});
    ASSERT_EQ(flash.Wait(30s), c.Status) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), c.ErrHas)) << flash.Err();
    EXPECT_EQ(flash.Out(), "") << "a port error before any log line";
}

// The texts "Connection refused (errno 111)" and "Name or service not known" are the system's own,
// as Linux with glibc words them. The top-level domain .invalid is reserved, so no real host can
// bear the unknown name.
INSTANTIATE_TEST_SUITE_P(
    Names, NetworkFailureTest,
    testing::Values(
        // Port 1 on the loopback address: nothing listens there.
        TNetFailureCase{"ConnectionRefused", "rfc2217://127.0.0.1:1", 3,
                        "cannot open the port: Connection refused (errno 111)\nhint: is ser2net "
                        "running on 127.0.0.1, and is 1 its RFC 2217 port?"},
        TNetFailureCase{"RawConnectionRefused", "socket://127.0.0.1:1", 3,
                        "and is 1 its raw TCP port?"},
        TNetFailureCase{"UnknownHost", "rfc2217://kivo-nowhere.invalid:4001", 3,
                        "kivo-flash: rfc2217://kivo-nowhere.invalid:4001: cannot find host "
                        "kivo-nowhere.invalid: Name or service not known\nhint: there is no host "
                        "kivo-nowhere.invalid: check its name, or give its address.\n"},
        TNetFailureCase{"NoHostAndPort", "rfc2217://", 2, "no host and port after"},
        TNetFailureCase{"NoPort", "rfc2217://host", 2, "no port after the host"},
        TNetFailureCase{"PortZero", "rfc2217://host:0", 2, "the port 0 is out of range"},
        TNetFailureCase{"PortTooLarge", "rfc2217://host:99999", 2,
                        "the port 99999 is out of range"},
        TNetFailureCase{"PortNotANumber", "socket://[::1]:x", 2, "the port \"x\" is not a number"},
        TNetFailureCase{"UnknownScheme", "telnet://host:23", 2, "is not a kind of network port"}),
    kivo_test::RowName());

} // namespace
