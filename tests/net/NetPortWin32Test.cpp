// The network port on Winsock (TcpSocket_win32.cpp), for real: under Wine, against a raw TCP
// server of the test's own on 127.0.0.1. The RFC 2217 side is the same code on every system
// and is tested against servers on Linux.
#include "ErrorOf.h"
#include "PortWaits.h"

#include "link/ComPort.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class TWinsock {
public:
    TWinsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~TWinsock() { WSACleanup(); }
    TWinsock(const TWinsock&) = delete;
    TWinsock& operator=(const TWinsock&) = delete;
};

// A socket bound to 127.0.0.1 at a port that the system picks.
SOCKET BoundSocket(std::uint16_t& port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("bind");
    port = ntohs(address.sin_port);
    return s;
}

// Takes one client and sends back every byte it receives, until the client closes.
class TEchoServer {
public:
    TEchoServer() {
        FListen = BoundSocket(FPort);
        listen(FListen, 1);
        FThread = std::thread([this] {
            const SOCKET client = accept(FListen, nullptr, nullptr);
            char chunk[256];
            int n;
            while ((n = recv(client, chunk, sizeof chunk, 0)) > 0)
                send(client, chunk, n, 0);
            closesocket(client);
        });
    }
    ~TEchoServer() {
        closesocket(FListen);
        FThread.join();
    }
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;
    std::string Name() const { return "socket://127.0.0.1:" + std::to_string(FPort); }

private:
    TWinsock FWinsock;
    SOCKET FListen = INVALID_SOCKET;
    std::uint16_t FPort = 0;
    std::thread FThread;
};

TEST(NetPortWin32Test, BytesGoThereAndBackAsTheyAre) {
    TEchoServer server;
    TComPort port;
    port.SetPort(server.Name());
    port.Timeouts->SetReadTotalConstant(5000);
    port.Open();
    const std::vector<std::uint8_t> bytes = {'Q', 0xFF, 0x00, 0xFF, 0x0D, 0x0A};
    port.Write(bytes.data(), static_cast<int>(bytes.size()));
    std::vector<std::uint8_t> back;
    std::uint8_t chunk[16];
    while (back.size() < bytes.size()) {
        const int n = port.Read(chunk, sizeof chunk);
        ASSERT_GT(n, 0) << "the echo did not come within the read's limit";
        back.insert(back.end(), chunk, chunk + n);
    }
    EXPECT_EQ(back, bytes);
    port.Close();
}

TEST(NetPortWin32Test, ReadKeepsItsLimitAndAbortEndsIt) {
    TEchoServer server;
    TComPort port;
    port.SetPort(server.Name());
    port.Open();
    ExpectSilentReadKeepsItsLimit(port, 300);

    // The abort comes once the read waits; only its wake-up can end the read in time.
    port.Timeouts->SetReadTotalConstant(AnHourMs);
    TWhenWaiting stopper(port, TComOperation::ReadFile, [&] { port.Abort(); });
    std::uint8_t b = 0;
    const EComPort aborted = ErrorOf([&] { port.Read(&b, 1); });
    EXPECT_TRUE(stopper.Acted()) << "the read failed before it waited";
    EXPECT_EQ(aborted.Kind(), TPortErrorKind::Aborted);
    EXPECT_EQ(aborted.Code(), static_cast<int>(ERROR_OPERATION_ABORTED));
}

TEST(NetPortWin32Test, ClosedServerIsAHangUp) {
    TWinsock winsock;
    std::uint16_t number = 0;
    const SOCKET listening = BoundSocket(number);
    listen(listening, 1);
    TComPort port;
    port.SetPort("socket://127.0.0.1:" + std::to_string(number));
    port.Timeouts->SetReadTotalConstant(5000);
    port.Open();
    const SOCKET client = accept(listening, nullptr, nullptr);
    closesocket(client);
    std::uint8_t b = 0;
    const EComPort e = ErrorOf([&] { port.Read(&b, 1); });
    EXPECT_EQ(e.Operation(), TComOperation::ReadFile);
    EXPECT_EQ(e.Code(), WSAECONNRESET);
    EXPECT_EQ(e.Kind(), TPortErrorKind::HungUp);
    closesocket(listening);
}

TEST(NetPortWin32Test, RefusedConnectionAndUnknownHostHaveTheirKinds) {
    TWinsock winsock;
    std::uint16_t number = 0;
    const SOCKET bound = BoundSocket(number); // bound, not listening: connections are refused
    TComPort refused;
    refused.SetPort("rfc2217://127.0.0.1:" + std::to_string(number));
    const EComPort e = ErrorOf([&] { refused.Open(); });
    EXPECT_EQ(e.Code(), WSAECONNREFUSED);
    EXPECT_EQ(e.Kind(), TPortErrorKind::Unreachable);
    EXPECT_EQ(e.NetStep(), TNetStep::Connecting);
    closesocket(bound);

    TComPort unknown;
    unknown.SetPort("rfc2217://kivo-no-such-host.invalid:4001");
    const EComPort notFound = ErrorOf([&] { unknown.Open(); });
    EXPECT_EQ(notFound.Operation(), TComOperation::Open);
    EXPECT_EQ(notFound.Kind(), TPortErrorKind::NotFound) << notFound.what();
    // Said with Winsock's words for the look-up, the host first.
    EXPECT_EQ(notFound.NetStep(), TNetStep::Resolving);
    EXPECT_EQ(DescribePortError(notFound, unknown.Port()).Failure,
              "cannot find host kivo-no-such-host.invalid: " + SystemErrorText(notFound.Code()));
}

} // namespace
