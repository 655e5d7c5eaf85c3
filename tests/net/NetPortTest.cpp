// Network ports through the real serial layer against the tests' own server on 127.0.0.1
// (TestServer.h), which bridges to the simulated device on a pseudo-terminal: whole uploads and
// what reaches the server of them, and every fault a server or the network can show.
#include "ErrorOf.h"
#include "NamedRow.h"
#include "NetTesting.h"
#include "PortWaits.h"
#include "SimDevice.h"
#include "SimFixture.h"
#include "TestServer.h"

#include "link/ComPortBackend.h"
#include "link/Link.h"
#include "link/NetComPort.h"
#include "link/NetPortName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace NetTesting;

// What the client sends in an upload of image: "Q", "Q", then each block and its checksum.
TBytes UploadStream(const TBytes& image) {
    TBytes stream = {'Q', 'Q'};
    for (std::size_t at = 0; at + 64 <= image.size(); at += 64) {
        stream.insert(stream.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + 64));
        stream.push_back(BlockChecksum(image.data() + at, 64));
    }
    return stream;
}

struct TNetUpload {
    TLines Log;
    std::optional<TUploadResult> Result;
    std::optional<EComPort> Error;
    int EmptyReads = 0;        // reads that waited out their limit
    std::int64_t WaitedMs = 0; // and how long they waited: the link's clock
    std::vector<TSimSession> Sessions;
    bool PortLeftOpen = false;
};

// Uploads image through a server with serverOptions into a device with deviceOptions, over the
// port name that the server gives. The reply deadlines run on the reads that ran out.
TNetUpload Upload(TTestServerOptions serverOptions, const TSimOptions& deviceOptions,
                  const TBytes& image, TBaudRate rate = br57600) {
    TTestFolder dir;
    WriteFile(dir / "image.kbf", image);
    TSimDevice device(deviceOptions);
    device.Start();
    serverOptions.DevicePath = device.PortPath();
    TTestServer server(serverOptions);
    auto timed = std::make_unique<TReadTimedPort>(CreateComPortBackend());
    TReadTimedPort& reads = *timed;
    TPortLink wired(server.Name(), nullptr, std::move(timed));
    wired.Link.Clock = &reads.Clock();
    wired.Port.SetBaudRate(rate);
    TNetUpload up;
    try {
        up.Result = SendFile(wired.Link, (dir / "image.kbf").string());
    } catch (const EComPort& e) {
        up.Error = e;
    }
    up.EmptyReads = reads.EmptyReads();
    up.WaitedMs = reads.WaitedMs();
    up.PortLeftOpen = wired.Port.Connected();
    up.Log = wired.Lines.Lines;
    device.WaitForSessions(1, 5s);
    device.Stop();
    up.Sessions = device.Sessions();
    return up;
}

TEST(NetPortTest, Rfc2217UploadSetsTheLineAndPurgesInStepWithTheData) {
    TTestFolder dir;
    const TBytes image = EveryByteValue(4);
    WriteFile(dir / "image.kbf", image);
    TSimDevice device(Blocks(4));
    device.Start();
    TTestServer server({.DevicePath = device.PortPath()});
    TPortLink wired(server.Name(), nullptr, CreateComPortBackend());
    wired.Port.SetBaudRate(br115200);
    const TUploadResult result = SendFile(wired.Link, (dir / "image.kbf").string());
    EXPECT_EQ(result.End, TUploadEnd::Confirmed);
    EXPECT_EQ(wired.Lines.Lines, ConfirmedLog(256));
    ASSERT_TRUE(server.WaitForClosed(1, 5s));
    ASSERT_TRUE(device.WaitForSessions(1, 5s));
    EXPECT_EQ(device.Sessions()[0].Image, image);
    // Every byte as the device got it: 0xFF doubled on the wire, undoubled by the server.
    EXPECT_EQ(server.Data(), UploadStream(image));

    // The line as it opens: 115200 bit/s, 8N1, no flow control, DTR off, RTS on; then a purge
    // before every byte the link sends after a purge of its own, in step with the data.
    std::vector<std::tuple<std::uint8_t, TBytes, std::size_t>> expected = {
        {1, {0x00, 0x01, 0xC2, 0x00}, 0},
        {2, {8}, 0},
        {3, {1}, 0},
        {4, {1}, 0},
        {5, {1}, 0},
        {5, {9}, 0},
        {5, {11}, 0}, // no flow control, DTR off, RTS on
        {12, {1}, 0},
        {12, {1}, 1}, // the receive side, before each "Q"
    };
    for (std::size_t block = 0; block < 4; ++block) {
        const std::size_t at = 2 + 65 * block;
        expected.emplace_back(12, TBytes{3}, at);      // both sides, before the block
        expected.emplace_back(12, TBytes{1}, at + 64); // the receive side, before its checksum
    }
    expected.emplace_back(12, TBytes{3}, 2 + 65 * 4); // closing
    std::vector<std::tuple<std::uint8_t, TBytes, std::size_t>> got;
    for (const TServerCommand& c : server.Commands())
        got.emplace_back(c.Command, c.Value, c.DataBefore);
    EXPECT_EQ(got, expected);

    // It asked for BINARY, SUPPRESS-GO-AHEAD and the COM-PORT-OPTION, and turned down what the
    // server offered beyond them (ECHO, TERMINAL-TYPE).
    const auto negotiation = server.Negotiation();
    for (const std::pair<std::uint8_t, std::uint8_t>& asked :
         {std::pair<std::uint8_t, std::uint8_t>{251, 0},
          {253, 0},
          {251, 3},
          {253, 3},
          {251, 44},
          {254, 1},
          {252, 24}})
        EXPECT_NE(std::find(negotiation.begin(), negotiation.end(), asked), negotiation.end())
            << int(asked.first) << " " << int(asked.second);
}

struct TUploadCase {
    const char* Name;
    TTestServerOptions Server;
};

using kivo_test::PrintTo;

class NetUploadTest : public testing::TestWithParam<TUploadCase> {};

TEST_P(NetUploadTest, EveryByteArrivesWithExactLog) {
    const TBytes image = EveryByteValue(16);
    const TNetUpload up = Upload(GetParam().Server, Blocks(16), image);
    ASSERT_FALSE(up.Error) << up.Error->what() << ": " << up.Error->Detail();
    EXPECT_EQ(up.Log, ConfirmedLog(1024));
    ASSERT_EQ(up.Sessions.size(), 1u);
    EXPECT_EQ(up.Sessions[0].Image, image);
    EXPECT_EQ(up.Sessions[0].ChecksumErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NetUploadTest,
    testing::Values(TUploadCase{"Rfc2217", {}},
                    // Subnegotiations, commands and doubled 0xFF cut into one-byte segments.
                    TUploadCase{"Rfc2217OneByteSegments", {.OneByteSegments = true}},
                    TUploadCase{"RawTcp", {.Raw = true}},
                    TUploadCase{"RawTcpOneByteSegments", {.Raw = true, .OneByteSegments = true}}),
    kivo_test::RowName());

// A connection that ends under a transfer: a hang-up at the next read, at once.
struct TDropCase {
    const char* Name;
    TTestServerOptions Server;
};

class NetDropTest : public testing::TestWithParam<TDropCase> {};

TEST_P(NetDropTest, ConnectionDroppedAfterBlock3IsAHangUp) {
    TTestServerOptions options = GetParam().Server;
    options.DropAfterBlock = 3;
    const TNetUpload up = Upload(options, Blocks(8), ImageBytes(8 * 64));
    ASSERT_TRUE(up.Error);
    EXPECT_EQ(up.Error->Operation(), TComOperation::ReadFile);
    EXPECT_EQ(up.Error->Code(), ECONNRESET);
    EXPECT_EQ(up.Error->Kind(), TPortErrorKind::HungUp);
    EXPECT_NE(up.Error->Detail().find("closed the connection"), std::string::npos);
    EXPECT_FALSE(up.PortLeftOpen);
    EXPECT_EQ(up.EmptyReads, 0) << "the hang-up waited for a time-out";
    ASSERT_EQ(up.Sessions.size(), 1u);
    EXPECT_EQ(up.Sessions[0].Blocks, 3);
    // The log stops where the upload did.
    EXPECT_EQ(up.Log.back(), "Completed: 37%");
}

INSTANTIATE_TEST_SUITE_P(Servers, NetDropTest,
                         testing::Values(TDropCase{"Rfc2217Close", {}},
                                         TDropCase{"Rfc2217Reset", {.DropWithReset = true}},
                                         TDropCase{"RawTcpClose", {.Raw = true}},
                                         TDropCase{"RawTcpReset",
                                                   {.Raw = true, .DropWithReset = true}}),
                         kivo_test::RowName());

// A server that stops passing anything on, as one behind a dead network would: the reply
// waits run out and the upload ends as with a silent device.
class NetSilenceTest : public testing::TestWithParam<TDropCase> {};

TEST_P(NetSilenceTest, SilentAfterBlock3EndsByTheWaits) {
    TTestServerOptions options = GetParam().Server;
    options.SilentAfterBlock = 3;
    const TNetUpload up = Upload(options, Blocks(8), ImageBytes(8 * 64));
    ASSERT_FALSE(up.Error) << up.Error->what();
    ASSERT_TRUE(up.Result);
    EXPECT_EQ(up.Result->End, TUploadEnd::NoReady);
    EXPECT_EQ(up.Result->BlocksSent, 3u);
    EXPECT_EQ(up.Log, (DefaultRecordLines + TLines{"File size: 512", "Completed: 37%",
                                                   "Connection timeout", "Port closed"}));
    EXPECT_FALSE(up.PortLeftOpen);
    EXPECT_EQ(up.WaitedMs, 1000); // one reply wait of a second
}

INSTANTIATE_TEST_SUITE_P(Servers, NetSilenceTest,
                         testing::Values(TDropCase{"Rfc2217", {}},
                                         TDropCase{"RawTcp", {.Raw = true}}),
                         kivo_test::RowName());

// A port opened on server's name with the default backend.
struct TOpenPort {
    explicit TOpenPort(const std::string& name, TBaudRate rate = br57600) {
        Port.SetPort(name);
        Port.SetBaudRate(rate);
    }
    TComPort Port;
};

TEST(NetPortTest, ServerThatSetsAnotherRateFailsTheOpenSayingSo) {
    TTestServer server({.AnswerRate = 38400});
    TOpenPort open(server.Name(), br115200);
    const EComPort e = ErrorOf([&] { open.Port.Open(); });
    EXPECT_STREQ(e.what(), "SetCommState function failed (win error code: 22)");
    EXPECT_EQ(e.Kind(), TPortErrorKind::Unsupported);
    EXPECT_EQ(e.Detail(),
              "127.0.0.1:" + std::to_string(server.Port()) + " set 38400 bit/s instead of 115200");
    EXPECT_FALSE(open.Port.Connected());
    EXPECT_TRUE(server.WaitForClosed(1, 5s)) << "the connection was kept";
}

TEST(NetPortTest, RateChangedOnAnOpenPortReachesTheServerAndIsChecked) {
    TTestServer server({});
    TOpenPort open(server.Name());
    open.Port.Open();
    open.Port.SetBaudRate(br19200);
    const std::vector<TServerCommand> commands = server.Commands();
    ASSERT_FALSE(commands.empty());
    const auto rates = std::count_if(commands.begin(), commands.end(),
                                     [](const TServerCommand& c) { return c.Command == 1; });
    EXPECT_EQ(rates, 2);
    const auto last = std::find_if(commands.rbegin(), commands.rend(),
                                   [](const TServerCommand& c) { return c.Command == 1; });
    EXPECT_EQ(last->Value, (TBytes{0x00, 0x00, 0x4B, 0x00}));

    // A server that answers DTR and RTS after the rest: their answers to the opening come in
    // among those to the change, and are not taken for them.
    TTestServer late({.AnswerModemLinesLate = true});
    TOpenPort slow(late.Name());
    slow.Port.Open();
    slow.Port.SetBaudRate(br115200);
    slow.Port.FlowControl->SetControlDTR(dtrEnable);

    TTestServer changing({.AnswerRate = 57600});
    TOpenPort other(changing.Name());
    other.Port.Open();
    const EComPort e = ErrorOf([&] { other.Port.SetBaudRate(br115200); });
    EXPECT_EQ(e.Operation(), TComOperation::SetCommState);
    EXPECT_EQ(e.Kind(), TPortErrorKind::Unsupported);
}

struct TOpenFaultCase {
    const char* Name;
    TTestServerOptions Server;
    int Code;
    TPortErrorKind Kind;
    const char* DetailHas;
    std::chrono::milliseconds AtLeast; // how long the open tries first
};

// The longest an open waits for a server: to connect, or for the negotiation.
constexpr int OpenWaitMs = std::max(NetConnectWaitMs, NetNegotiationWaitMs);

class NetOpenFaultTest : public testing::TestWithParam<TOpenFaultCase> {};

TEST_P(NetOpenFaultTest, OpenFailsWithTheServersFault) {
    const TOpenFaultCase& c = GetParam();
    TTestServer server(c.Server);
    TOpenPort open(server.Name());
    const TWaitLimits waits(open.Port, TComOperation::Open);
    const auto start = Clock::now();
    const EComPort e = ErrorOf([&] { open.Port.Open(); });
    EXPECT_GE(Clock::now() - start, c.AtLeast);
    // However slow the machine, no wait of the open runs past its limit.
    for (const int limit : waits.Limits())
        EXPECT_LE(limit, OpenWaitMs);
    EXPECT_EQ(e.Operation(), TComOperation::Open);
    EXPECT_EQ(e.Code(), c.Code);
    EXPECT_EQ(e.Kind(), c.Kind);
    EXPECT_EQ(e.NetStep(), TNetStep::Server);
    EXPECT_NE(e.Detail().find(c.DetailHas), std::string::npos) << e.Detail();
    EXPECT_FALSE(open.Port.Connected());
    EXPECT_TRUE(server.WaitForClosed(1, 5s)) << "the connection was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NetOpenFaultTest,
    testing::Values(TOpenFaultCase{"NeverAnswers",
                                   {.NeverAnswer = true},
                                   ETIMEDOUT,
                                   TPortErrorKind::Unreachable,
                                   "did not answer the RFC 2217 negotiation within 5 s",
                                   std::chrono::milliseconds(NetNegotiationWaitMs)},
                    TOpenFaultCase{"RefusesTheComPortOption",
                                   {.RefuseComPortOption = true},
                                   EOPNOTSUPP,
                                   TPortErrorKind::Unsupported,
                                   "refused the COM-PORT-OPTION",
                                   0ms},
                    TOpenFaultCase{"TurnsTheClientAway",
                                   {.TurnAwayWith = "Port already in use\r\n"},
                                   ECONNRESET,
                                   TPortErrorKind::Busy,
                                   "closed the connection: \"Port already in use\"",
                                   0ms}),
    kivo_test::RowName());

// A port on this machine that refuses connections: bound, not listening, and held so that
// nothing else takes it meanwhile.
class TRefusingPort {
public:
    TRefusingPort() {
        FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
            getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size) < 0)
            throw std::runtime_error("bind");
        Port = ntohs(address.sin_port);
    }
    ~TRefusingPort() { close(FSocket); }
    TRefusingPort(const TRefusingPort&) = delete;
    TRefusingPort& operator=(const TRefusingPort&) = delete;
    std::uint16_t Port = 0;

private:
    int FSocket = -1;
};

TEST(NetPortTest, ConnectionRefusedIsUnreachableAndSaysWhere) {
    const TRefusingPort refusing;
    for (const std::string scheme : {"rfc2217", "socket"}) {
        const std::string address = "127.0.0.1:" + std::to_string(refusing.Port);
        TOpenPort open(scheme + "://" + address);
        const EComPort e = ErrorOf([&] { open.Port.Open(); });
        EXPECT_STREQ(e.what(), "Unable to open com port (win error code: 111)");
        EXPECT_EQ(e.Kind(), TPortErrorKind::Unreachable);
        EXPECT_EQ(e.NetStep(), TNetStep::Connecting);
        EXPECT_EQ(e.Detail(), address + ": Connection refused");
        EXPECT_FALSE(open.Port.Connected());
        EXPECT_EQ(PortErrorHint(e.Kind(), open.Port.Port()),
                  "is ser2net running on 127.0.0.1, and is " + std::to_string(refusing.Port) +
                      " its " + (scheme == "rfc2217" ? "RFC 2217" : "raw TCP") + " port?");
    }
}

TEST(NetPortTest, UnknownHostIsNotFound) {
    TOpenPort open("rfc2217://kivo-no-such-host.invalid:4001");
    const EComPort e = ErrorOf([&] { open.Port.Open(); });
    EXPECT_STREQ(e.what(), "Unable to open com port (win error code: 6)"); // ENXIO
    EXPECT_EQ(e.Kind(), TPortErrorKind::NotFound);
    EXPECT_EQ(e.NetStep(), TNetStep::Resolving);
    // The resolver's words, which the number only stands in for, come first.
    EXPECT_FALSE(e.Detail().empty());
    EXPECT_EQ(DescribePortError(e, open.Port.Port()).Failure,
              "cannot find host kivo-no-such-host.invalid: " + e.Detail());
    EXPECT_EQ(PortErrorHint(e.Kind(), open.Port.Port()),
              "there is no host kivo-no-such-host.invalid: check its name, or give its address.");
}

TEST(NetPortTest, MalformedNameFailsTheOpenWithItsProblem) {
    for (const char* name : {"rfc2217://", "rfc2217://host", "rfc2217://host:0",
                             "rfc2217://host:99999", "socket://[::1]:x"}) {
        TOpenPort open(name);
        const EComPort e = ErrorOf([&] { open.Port.Open(); });
        EXPECT_EQ(e.Operation(), TComOperation::Open) << name;
        EXPECT_EQ(e.Code(), EINVAL) << name;
        EXPECT_EQ(e.NetStep(), TNetStep::Name) << name;
        EXPECT_EQ(e.Detail(), ParseNetworkPortName(name).Problem) << name;
        EXPECT_FALSE(open.Port.Connected()) << name;
    }
}

// Reads one byte with a limit of ms; nullopt when none came.
std::optional<std::uint8_t> ReadOne(TComPort& port, int ms) {
    port.Timeouts->SetReadTotalConstant(ms);
    std::uint8_t b = 0;
    return port.Read(&b, 1) == 1 ? std::optional(b) : std::nullopt;
}

TEST(NetPortTest, DataAndCommandsCutAcrossReadsComeOutWhole) {
    TTestServer server({});
    TOpenPort open(server.Name());
    open.Port.Open();
    constexpr std::uint8_t Iac = 0xFF, Sb = 250, Se = 240;
    // Each piece is received whole by the read that returns its first data byte, so the next
    // piece begins in the middle of what the client is putting together.
    server.SendRaw({'x', Iac});
    EXPECT_EQ(ReadOne(open.Port, 5000), 'x');
    server.SendRaw({Iac, 'y', Iac, Sb, 44, 106});
    EXPECT_EQ(ReadOne(open.Port, 5000), 0xFF);
    EXPECT_EQ(ReadOne(open.Port, 5000), 'y');
    server.SendRaw({0x10, Iac, Se, 'z', Iac, Sb, 44, 105, Iac});
    EXPECT_EQ(ReadOne(open.Port, 5000), 'z');
    server.SendRaw({Iac, Iac, Se, Iac});
    server.SendRaw({Iac});
    EXPECT_EQ(ReadOne(open.Port, 5000), 0xFF);
    EXPECT_EQ(ReadOne(open.Port, 0), std::nullopt) << "command bytes came out as data";
}

TEST(NetPortTest, WritesGoOutDoubledOverRfc2217AndAsTheyAreOverRawTcp) {
    for (const bool raw : {false, true}) {
        TTestServer server({.Raw = raw});
        TOpenPort open(server.Name());
        open.Port.Open();
        const std::size_t before = server.Wire().size();
        const TBytes bytes = {0xFF, 0x00, 0xFF, 0xF0};
        open.Port.Write(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_TRUE(server.WaitForData(bytes.size(), 5s));
        const TBytes wire = server.Wire();
        EXPECT_EQ(TBytes(wire.begin() + static_cast<std::ptrdiff_t>(before), wire.end()),
                  (raw ? bytes : TBytes{0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xF0}));
        EXPECT_EQ(server.Data(), bytes);
        if (raw) {
            EXPECT_TRUE(server.Commands().empty()) << "line settings sent to a raw TCP port";
        }
    }
}

TEST(NetPortTest, PurgeDropsWhatHasComeAndTellsTheServer) {
    TTestServer server({});
    TOpenPort open(server.Name());
    open.Port.Open();
    server.SendRaw({'a', 'b', 'c'});
    EXPECT_EQ(ReadOne(open.Port, 5000), 'a');
    open.Port.ClearBuffer(true, false);
    EXPECT_EQ(ReadOne(open.Port, 100), std::nullopt);
    open.Port.Close();
    ASSERT_TRUE(server.WaitForClosed(1, 5s));
    std::vector<std::uint8_t> purges;
    for (const TServerCommand& c : server.Commands())
        if (c.Command == 12)
            purges.push_back(c.Value.at(0));
    EXPECT_EQ(purges, (TBytes{1, 3})); // the receive side; both on closing
}

TEST(NetPortTest, ReadKeepsItsTimeLimitOnASilentServer) {
    for (const bool raw : {false, true}) {
        TTestServer server({.Raw = raw});
        TOpenPort open(server.Name());
        open.Port.Open();
        ExpectSilentReadKeepsItsLimit(open.Port, 300);
    }
}

TEST(NetPortTest, WritesWaitWhileTheServerSuspendsTheFlow) {
    TTestServer server({});
    TOpenPort open(server.Name());
    open.Port.Open();
    server.SendFlowControl(true);
    server.SendRaw({'x'});
    EXPECT_EQ(ReadOne(open.Port, 5000), 'x'); // the suspension is in force
    // The write waits; the server's resumption, sent once it does, lets it go.
    std::optional<TWhenWaiting> resume;
    resume.emplace(open.Port, TComOperation::WriteFile, [&] { server.SendFlowControl(false); });
    open.Port.Write("y", 1);
    EXPECT_TRUE(resume->Acted()) << "the write did not wait";
    resume.reset();
    ASSERT_TRUE(server.WaitForData(1, 5s));
    EXPECT_EQ(server.DataWhileSuspended(), 0u);
}

TEST(NetPortTest, AbortEndsAReadAndAnOpenUnderWay) {
    TTestServer quiet({});
    TOpenPort reading(quiet.Name());
    reading.Port.Open();
    reading.Port.Timeouts->SetReadTotalConstant(AnHourMs);
    std::optional<TWhenWaiting> stopper;
    stopper.emplace(reading.Port, TComOperation::ReadFile, [&] { reading.Port.Abort(); });
    std::uint8_t b = 0;
    const EComPort e = ErrorOf([&] { reading.Port.Read(&b, 1); });
    EXPECT_TRUE(stopper->Acted()) << "the read failed before it waited";
    stopper.reset();
    EXPECT_EQ(e.Kind(), TPortErrorKind::Aborted);
    EXPECT_EQ(e.Code(), ECANCELED);
    EXPECT_THROW(reading.Port.Write("Q", 1), EComPort); // until the port next opens
    reading.Port.Close();
    reading.Port.Open();
    reading.Port.Write("Q", 1);

    // An abort while the open waits for the server (the same wait as the read's above) ends the
    // open, which leaves nothing open.
    TTestServer silent({.NeverAnswer = true});
    TOpenPort opening(silent.Name());
    std::optional<TWhenWaiting> opener;
    opener.emplace(opening.Port, TComOperation::Open, [&] { opening.Port.Abort(); });
    EXPECT_EQ(ErrorOf([&] { opening.Port.Open(); }).Kind(), TPortErrorKind::Aborted);
    EXPECT_TRUE(opener->Acted()) << "the open failed before it waited";
    opener.reset();
    EXPECT_FALSE(opening.Port.Connected());
}

} // namespace
