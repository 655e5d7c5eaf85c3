// Fuzz target: arbitrary bytes from a serial device server, cut into arbitrary pieces, into a
// network port (NetComPort.cpp) that opens, reads, writes a block, changes its rate and closes, as
// an upload does. The connection is the fuzzer's own: each piece arrives when the port waits for
// input, and waits end at once when nothing more comes, so every input runs without a clock.
// Each input must end without a crash, an overrun or a hang (the sanitizers and libFuzzer see to
// those), and:
//   - the data read is the data of the server's stream, whole and in order, however it was cut;
//   - what the port sends is its own data with every 0xFF doubled, its option requests and
//     answers (never an answer to an answer), and COM-PORT-OPTION commands; over raw TCP, the
//     data alone;
//   - an RFC 2217 port opens only when the server agreed to the options and answered every line
//     setting with the value asked for;
//   - every error names the step that failed, and its words hold no byte of the server's that
//     is not printable;
//   - the connection is let go on every path.
//
// Input layout:
//   byte 0   bit 0: socket:// (else rfc2217://); bits 1-2: after the last piece the server
//            closes (0), resets (1), falls silent (2), or the connection is refused (3);
//            bit 3: a block is written; bit 4: the rate changes while open; bits 5-6: DTR, RTS
//   byte 1   the rate: an index into Rates
//   byte 2   the send from which on the connection is reset, counted from 1; 0: none
//   then     pieces: a length byte, then that many bytes of the server's stream; a length of 0 is
//            a pause, in which the server waits for the port: a wait with a deadline ends there
#include "link/ComPort.h"
#include "link/NetComPort.h"
#include "link/PortError.h"
#include "link/Rfc2217.h"
#include "link/TcpSocket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;
using TClock = TNetConnection::TClock;

constexpr std::size_t HeaderSize = 3;
constexpr long Rates[] = {57600, 115200, 9600, 50, 300, 4000000, 0x01020304, 0xFFFFFFFF};
constexpr std::size_t MaxDetail = 256; // longer words from the port would be a server's own text

enum class TEnding { Close, Reset, Silence, Refused };

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "NetReceiveFuzzer: %s\n", what.c_str());
    std::abort();
}

// The server's side of the connection: the input's pieces, each arriving when the port waits, and
// its pauses, each ending the wait that meets it.
class TScriptedConnection final : public TNetConnection {
public:
    TScriptedConnection(std::vector<TBytes> pieces, TEnding ending, int resetAtSend)
        : FPieces(std::move(pieces)), FEnding(ending), FResetAtSend(resetAtSend) {}

    void Connect(const std::string& /*host*/, std::uint16_t /*port*/,
                 TClock::time_point /*deadline*/, const std::string& address) override {
        if (FEnding == TEnding::Refused)
            throw EComPort(TComOperation::Open, NetErrorNumbers().Refused,
                           PortErrorKindOf(TComOperation::Open, NetErrorNumbers().Refused),
                           TNetStep::Connecting, address + ": refused");
        FOpen = true;
        ++Connections;
    }
    void ShutdownSending() noexcept override {}
    void Close() noexcept override { FOpen = false; }
    bool IsOpen() const noexcept override { return FOpen; }

    void Send(const std::uint8_t* data, std::size_t size, TComOperation operation) override {
        if (!FOpen)
            Fail("a send without a connection");
        // A reset connection refuses every send from then on.
        if (++FSends >= FResetAtSend && FResetAtSend > 0)
            throw Reset(operation);
        Sent.insert(Sent.end(), data, data + size);
    }

    bool WaitForInput(TClock::time_point deadline, TComOperation /*operation*/) override {
        if (!FOpen)
            Fail("a wait without a connection");
        if (FArrived < FPieces.size())
            return !FPieces[FArrived++].empty() || deadline == TClock::time_point::max();
        if (FEnding != TEnding::Silence) {
            FEndArrived = true;
            return true;
        }
        // Nothing more comes: a wait with a deadline ends at it; one without any would last
        // until the user stops the program.
        if (deadline == TClock::time_point::max())
            throw EComPort(TComOperation::WriteFile, NetErrorNumbers().Aborted,
                           TPortErrorKind::Aborted);
        return false;
    }

    TReceived Receive(std::uint8_t* buffer, std::size_t size, TComOperation operation) override {
        if (!FOpen)
            Fail("a receive without a connection");
        while (FTaken < FArrived) {
            const TBytes& piece = FPieces[FTaken];
            const std::size_t n = std::min(size, piece.size() - FOffset);
            std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(FOffset), n, buffer);
            FOffset += n;
            if (FOffset == piece.size()) {
                ++FTaken;
                FOffset = 0;
            }
            if (n > 0)
                return {n, false};
        }
        if (FEndArrived && FEnding == TEnding::Reset)
            throw Reset(operation);
        return {0, FEndArrived};
    }

    void Abort() noexcept override {}
    void ClearAbort() noexcept override {}
    void SetWaitHook(TWaitHook /*hook*/) override {}

    // Whether the port has received every piece.
    bool AllReceived() const noexcept { return FTaken == FPieces.size(); }

    TBytes Sent; // everything the port sent
    int Connections = 0;

private:
    static EComPort Reset(TComOperation operation) {
        return EComPort(operation, NetErrorNumbers().Closed,
                        PortErrorKindOf(operation, NetErrorNumbers().Closed));
    }

    std::vector<TBytes> FPieces;
    TEnding FEnding;
    int FResetAtSend;
    bool FOpen = false;
    int FSends = 0;
    std::size_t FArrived = 0; // pieces that have arrived
    std::size_t FTaken = 0;   // pieces received whole
    std::size_t FOffset = 0;  // into the piece being received
    bool FEndArrived = false;
};

// A Telnet stream as RFC 854 reads it, taken whole rather than in pieces: its data, its option
// commands and its subnegotiations. Written apart from the port's codec, so that a fault in one
// is not mirrored in the other; a command that breaks into a subnegotiation drops it and counts
// as itself, and a subnegotiation's first MaxSubnegotiation bytes are kept, as the codec does.
struct TTelnetStream {
    struct TVerb {
        std::uint8_t Verb, Option;
    };
    struct TSub {
        std::uint8_t Option;
        TBytes Bytes;
    };
    TBytes Data;
    std::vector<TVerb> Verbs;
    std::vector<TSub> Subs;

    explicit TTelnetStream(const TBytes& stream) {
        using namespace Telnet;
        std::size_t i = 0;
        const auto next = [&](std::uint8_t& b) {
            if (i == stream.size())
                return false;
            b = stream[i++];
            return true;
        };
        const auto isVerb = [](std::uint8_t b) {
            return b == Will || b == Wont || b == Do || b == Dont;
        };
        std::uint8_t b = 0;
        while (next(b)) {
            if (b != Iac) {
                Data.push_back(b);
                continue;
            }
            std::uint8_t command = 0;
            if (!next(command))
                break;
            for (bool again = true; again;) {
                again = false;
                if (command == Iac) {
                    Data.push_back(Iac);
                } else if (isVerb(command)) {
                    if (std::uint8_t option = 0; next(option))
                        Verbs.push_back({command, option});
                } else if (std::uint8_t option = 0; command == Sb && next(option)) {
                    TBytes sub;
                    const auto keep = [&](std::uint8_t x) {
                        if (sub.size() < TTelnetClient::MaxSubnegotiation)
                            sub.push_back(x);
                    };
                    for (std::uint8_t x = 0; next(x);) {
                        if (x != Iac) {
                            keep(x);
                            continue;
                        }
                        std::uint8_t y = 0;
                        if (!next(y))
                            break;
                        if (y == Iac) {
                            keep(Iac);
                        } else if (y == Se) {
                            Subs.push_back({option, sub});
                            break;
                        } else {
                            command = y;
                            again = true;
                            break;
                        }
                    }
                }
            }
        }
    }

    bool Has(std::uint8_t verb, std::uint8_t option) const {
        return std::any_of(Verbs.begin(), Verbs.end(),
                           [&](const TVerb& v) { return v.Verb == verb && v.Option == option; });
    }
    bool HasAnswer(std::uint8_t command, const TBytes& value) const {
        TBytes answer{static_cast<std::uint8_t>(command + ComPortCommand::ServerOffset)};
        answer.insert(answer.end(), value.begin(), value.end());
        return std::any_of(Subs.begin(), Subs.end(), [&](const TSub& s) {
            return s.Option == Telnet::ComPortOption && s.Bytes == answer;
        });
    }
};

// The promises an error keeps: the step it names, and printable words of a bounded length.
void CheckError(const EComPort& e, const std::string& name, TEnding ending) {
    const TNetStep step = e.NetStep();
    if (step == TNetStep::Name || step == TNetStep::Resolving)
        Fail("a well-formed name failed at the name or its look-up");
    if ((step == TNetStep::Connecting) != (ending == TEnding::Refused))
        Fail("a connection that was not refused failed at connecting, or the reverse");
    if (step == TNetStep::Server && e.Detail().empty())
        Fail("the server's failure without its words");
    const std::string& detail = e.Detail();
    if (detail.size() > MaxDetail)
        Fail("words of " + std::to_string(detail.size()) + " characters: " + detail);
    for (const char c : detail)
        if (c < 0x20 || c > 0x7E)
            Fail("an unprintable byte in the words: " + detail);
    if (DescribePortError(e, name).Failure.empty())
        Fail("an error without words");
}

// The block written: the bytes that Telnet must double, and all the others.
TBytes Block() {
    TBytes block(64);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(0xFF - i * 5);
    return block;
}

// What the port sent over RFC 2217: its data, and only requests and answers it may send.
void CheckSentRfc2217(const TTelnetStream& sent, const TTelnetStream& server,
                      const TBytes& written) {
    using namespace Telnet;
    if (sent.Data != written)
        Fail("the data sent is not the data written, 0xFF doubled");
    // Its five requests, then at most one answer to each of the server's.
    if (sent.Verbs.size() > 5 + server.Verbs.size())
        Fail("more option commands than requests and answers");
    for (const TTelnetStream::TVerb& v : sent.Verbs)
        if ((v.Verb == Will || v.Verb == Do) && v.Option != Binary && v.Option != SuppressGoAhead &&
            v.Option != ComPortOption)
            Fail("agreed to option " + std::to_string(v.Option));
    for (const TTelnetStream::TSub& s : sent.Subs) {
        using namespace ComPortCommand;
        const bool known =
            !s.Bytes.empty() &&
            ((s.Bytes[0] >= SetBaudRate && s.Bytes[0] <= SetControl) || s.Bytes[0] == PurgeData);
        if (s.Option != ComPortOption || !known)
            Fail("a subnegotiation that is no COM-PORT-OPTION command of the port's");
    }
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size < HeaderSize)
        return;
    const bool raw = (data[0] & 1) != 0;
    const auto ending = static_cast<TEnding>((data[0] >> 1) & 3);
    const bool write = (data[0] & 8) != 0;
    const bool changeRate = (data[0] & 16) != 0;
    const long rate = Rates[data[1] % std::size(Rates)];
    std::vector<TBytes> pieces;
    TBytes stream;
    for (std::size_t i = HeaderSize; i < size;) {
        const std::size_t n = std::min<std::size_t>(data[i], size - i - 1);
        pieces.emplace_back(data + i + 1, data + i + 1 + n);
        stream.insert(stream.end(), data + i + 1, data + i + 1 + n);
        i += 1 + n;
    }

    auto owned = std::make_unique<TScriptedConnection>(pieces, ending, data[2]);
    TScriptedConnection& connection = *owned;
    const std::string name = std::string(raw ? "socket" : "rfc2217") + "://10.0.0.5:4001";
    TComPort port{CreateNetworkComPortBackend(std::move(owned))};
    port.SetPort(name);
    port.SetBaudRate(brCustom);
    port.SetCustomBaudRate(rate);
    port.FlowControl->SetControlDTR((data[0] & 32) != 0 ? dtrEnable : dtrDisable);
    port.FlowControl->SetControlRTS((data[0] & 64) != 0 ? rtsEnable : rtsDisable);
    port.Timeouts->SetReadTotalConstant(1000);

    TBytes read, written;
    bool opened = false, rateChanged = false, wholeRead = false;
    const long otherRate = rate == 57600 ? 115200 : 57600;
    const auto readAll = [&] {
        std::uint8_t buffer[64];
        for (int n; (n = port.Read(buffer, sizeof buffer)) > 0;)
            read.insert(read.end(), buffer, buffer + n);
    };
    try {
        port.Open();
        opened = true;
        readAll();
        if (write) {
            const TBytes block = Block();
            port.Write(block.data(), static_cast<int>(block.size()));
            written = block;
        }
        if (changeRate) {
            port.SetCustomBaudRate(otherRate);
            rateChanged = true;
        }
        readAll();
        wholeRead = connection.AllReceived();
        port.Close();
    } catch (const EComPort& e) {
        CheckError(e, name, ending);
        // A read fails only at the server's end, after everything that came before it.
        wholeRead = wholeRead || e.Operation() == TComOperation::ReadFile;
        try {
            port.Close();
        } catch (const EComPort& closing) {
            CheckError(closing, name, ending);
        }
    }
    if (connection.IsOpen() || port.Connected())
        Fail("the connection was not let go");
    if (connection.Connections > 1)
        Fail("connected more than once");

    const TTelnetStream server(stream);
    const TBytes& expected = raw ? stream : server.Data;
    if (!std::equal(read.begin(), read.end(), expected.begin(), expected.end()) &&
        !(read.size() < expected.size() && !wholeRead &&
          std::equal(read.begin(), read.end(), expected.begin())))
        Fail("the data read is not the server's data" +
             std::string(wholeRead ? ", whole and in order" : " in order"));
    if (raw) {
        if (connection.Sent != written)
            Fail("sent over raw TCP what was not written");
        return;
    }
    CheckSentRfc2217(TTelnetStream(connection.Sent), server, written);
    if (opened) {
        using namespace ComPortCommand;
        if (!server.Has(Telnet::Do, Telnet::ComPortOption) ||
            !server.Has(Telnet::Do, Telnet::Binary) || !server.Has(Telnet::Will, Telnet::Binary))
            Fail("opened without the server's agreement to the options");
        if (!server.HasAnswer(SetBaudRate,
                              TTelnetClient::BaudRateValue(static_cast<std::uint32_t>(rate))) ||
            !server.HasAnswer(SetDataSize, {DataSize8}) ||
            !server.HasAnswer(SetParity, {ParityNone}) ||
            !server.HasAnswer(SetStopSize, {StopSize1}) ||
            !server.HasAnswer(SetControl, {ControlNoFlowControl}))
            Fail("opened without an answer to every line setting as asked");
    }
    if (rateChanged &&
        !server.HasAnswer(ComPortCommand::SetBaudRate,
                          TTelnetClient::BaudRateValue(static_cast<std::uint32_t>(otherRate))))
        Fail("took another rate without the server's answer to it");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
