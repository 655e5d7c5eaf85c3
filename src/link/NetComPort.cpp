#include "NetComPort.h"

#include "NetPortName.h"
#include "Rfc2217.h"
#include "TcpSocket.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>

namespace {

using TClock = TNetConnection::TClock;

constexpr std::size_t ReceiveChunk = 4096;  // bytes taken from the socket at a time
constexpr std::size_t ServerTextLimit = 80; // characters of a server's parting words kept

// A failure found here rather than refused by the system: the name's, or the server's.
EComPort Error(TComOperation operation, int code, TNetStep step, std::string detail) {
    return EComPort(operation, code, PortErrorKindOf(operation, code), step, std::move(detail));
}

std::string Seconds(int ms) {
    return std::to_string(ms / 1000) + " s";
}

// The printable part of what a server said before it closed ("Port already in use").
std::string ServerText(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (text.size() == ServerTextLimit)
            break;
        if (std::isprint(b) != 0)
            text += static_cast<char>(b);
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::uint32_t BigEndian32(const std::vector<std::uint8_t>& value) {
    std::uint32_t n = 0;
    for (const std::uint8_t b : value)
        n = n << 8 | b;
    return n;
}

// A line setting sent to an RFC 2217 server and the answer it must give.
struct TSetting {
    std::uint8_t Command;
    const char* Name; // as the RFC names it, for the error's detail
    std::vector<std::uint8_t> Value;
    // Which of the command's answers answer this setting: SET-CONTROL carries flow control,
    // DTR and RTS alike, and DTR's and RTS's answers may come late, or not at all.
    bool (*Answers)(const std::vector<std::uint8_t>& answer) =
        [](const std::vector<std::uint8_t>&) { return true; };
};

bool IsFlowControlAnswer(const std::vector<std::uint8_t>& answer) {
    return answer.size() == 1 && ComPortCommand::IsOutboundFlowControl(answer[0]);
}

// TTcpSocket as a network port's connection.
class TTcpConnection final : public TNetConnection {
public:
    void Connect(const std::string& host, std::uint16_t port, TClock::time_point deadline,
                 const std::string& address) override {
        FSocket.Connect(host, port, deadline, address);
    }
    void ShutdownSending() noexcept override { FSocket.ShutdownSending(); }
    void Close() noexcept override { FSocket.Close(); }
    bool IsOpen() const noexcept override { return FSocket.IsOpen(); }
    void Send(const std::uint8_t* data, std::size_t size, TComOperation operation) override {
        FSocket.Send(data, size, operation);
    }
    bool WaitForInput(TClock::time_point deadline, TComOperation operation) override {
        return FSocket.WaitForInput(deadline, operation);
    }
    TReceived Receive(std::uint8_t* buffer, std::size_t size, TComOperation operation) override {
        return FSocket.Receive(buffer, size, operation);
    }
    void Abort() noexcept override { FSocket.Abort(); }
    void ClearAbort() noexcept override { FSocket.ClearAbort(); }
    void SetWaitHook(TWaitHook hook) override { FSocket.SetWaitHook(std::move(hook)); }

private:
    TTcpSocket FSocket;
};

class TNetComPort final : public TComPortBackend {
public:
    explicit TNetComPort(std::unique_ptr<TNetConnection> connection)
        : FSocket(std::move(connection)) {}

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override {
        Release();
        const TNetPortNameParse parsed = ParseNetworkPortName(name);
        if (!parsed.Name)
            throw Error(TComOperation::Open, NetErrorNumbers().Invalid, TNetStep::Name,
                        parsed.Problem);
        FName = *parsed.Name;
        FAddress = NetPortAddressText(FName);
        FSocket->ClearAbort();
        FSocket->Connect(FName.Host, FName.Port,
                         TClock::now() + std::chrono::milliseconds(NetConnectWaitMs), FAddress);
        try {
            if (IsRfc2217())
                Negotiate(line);
        } catch (...) {
            Release();
            throw;
        }
        SetReadTimeout(readTotalMs);
    }

    void Close() override {
        if (!FSocket->IsOpen())
            return;
        std::optional<EComPort> failed;
        try {
            Purge(true, true);
        } catch (const EComPort& e) {
            // A port that Abort() stopped is let go without its purge, as it was asked to.
            if (e.Kind() != TPortErrorKind::Aborted)
                failed = e;
        }
        Release();
        if (failed)
            throw *failed;
    }

    void SetLineSettings(const TLineSettings& line) override {
        if (IsRfc2217() && FSocket->IsOpen())
            ApplySettings(line, TComOperation::SetCommState, Deadline(NetNegotiationWaitMs));
    }

    void SetReadTimeout(int readTotalMs) override { FReadTotalMs = readTotalMs; }

    int Read(void* buffer, int count) override {
        if (count <= 0) {
            ReceiveWaiting(TComOperation::ReadFile); // fails as a read would
            return 0;
        }
        const TClock::time_point deadline = Deadline(FReadTotalMs);
        for (;;) {
            if (const int n = TakeInput(buffer, count); n > 0)
                return n;
            ReceiveWaiting(TComOperation::ReadFile);
            if (Unread() > 0)
                continue;
            ThrowIfEnded(TComOperation::ReadFile);
            if (!FSocket->WaitForInput(deadline, TComOperation::ReadFile))
                return 0;
        }
    }

    int Write(const void* buffer, int count) override {
        ThrowIfEnded(TComOperation::WriteFile);
        // The server has asked for no more data for now: held back, with no limit, as a line
        // held back by flow control would.
        while (FTelnet.Suspended()) {
            FSocket->WaitForInput(TClock::time_point::max(), TComOperation::WriteFile);
            ReceiveWaiting(TComOperation::WriteFile);
            ThrowIfEnded(TComOperation::WriteFile);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        const auto size = static_cast<std::size_t>(std::max(count, 0));
        FOut.clear();
        if (IsRfc2217())
            TTelnetClient::EncodeData(bytes, size, FOut);
        else
            FOut.assign(bytes, bytes + size);
        FSocket->Send(FOut.data(), FOut.size(), TComOperation::WriteFile);
        return count;
    }

    void Purge(bool input, bool output) override {
        if (!input && !output)
            return;
        if (input) {
            // What has come in so far is "received": taken off the socket and dropped. What the
            // server still holds, it drops on PURGE-DATA.
            ReceiveWaiting(TComOperation::PurgeComm);
            FInput.clear();
            FInputAt = 0;
        }
        ThrowIfEnded(TComOperation::PurgeComm);
        if (!IsRfc2217())
            return; // a raw TCP server has no way to be told
        using namespace ComPortCommand;
        const std::uint8_t which = input && output ? PurgeBoth
                                   : input         ? PurgeReceive
                                                   : PurgeTransmit;
        FOut.clear();
        TTelnetClient::EncodeCommand(PurgeData, {&which, 1}, FOut);
        FSocket->Send(FOut.data(), FOut.size(), TComOperation::PurgeComm);
    }

    void Abort() noexcept override { FSocket->Abort(); }
    void SetWaitHook(TWaitHook hook) override { FSocket->SetWaitHook(std::move(hook)); }

private:
    bool IsRfc2217() const noexcept { return FName.Scheme == TNetPortScheme::Rfc2217; }

    static TClock::time_point Deadline(int ms) {
        return TClock::now() + std::chrono::milliseconds(std::max(ms, 0));
    }

    // Lets the connection go: tells the server that this side is done, then waits, at most
    // NetCloseWaitMs, for the server to close its side, dropping what still comes. ser2net takes
    // a new client on its port only once it has closed the last one's, and a client that comes
    // back at once (the next upload, --info and then the image) would be turned away otherwise.
    void Release() noexcept {
        if (FSocket->IsOpen() && !FEnded) {
            FSocket->ShutdownSending();
            try {
                const TClock::time_point deadline = Deadline(NetCloseWaitMs);
                do {
                    ReceiveWaiting(TComOperation::PurgeComm);
                    FInput.clear();
                    FInputAt = 0;
                } while (!FEnded && FSocket->WaitForInput(deadline, TComOperation::PurgeComm));
            } catch (const EComPort&) {
                // Aborted, or the connection failed: it is let go all the same.
            }
        }
        FSocket->Close();
        FTelnet = TTelnetClient();
        FInput.clear();
        FInputAt = 0;
        FEnded = false;
    }

    std::size_t Unread() const noexcept { return FInput.size() - FInputAt; }

    int TakeInput(void* buffer, int count) {
        const std::size_t n = std::min(Unread(), static_cast<std::size_t>(std::max(count, 0)));
        std::copy_n(FInput.begin() + static_cast<std::ptrdiff_t>(FInputAt), n,
                    static_cast<std::uint8_t*>(buffer));
        FInputAt += n;
        if (FInputAt == FInput.size()) {
            FInput.clear();
            FInputAt = 0;
        }
        return static_cast<int>(n);
    }

    // Takes every byte that has arrived off the socket, without waiting: data into FInput, the
    // server's commands into FTelnet, whose answers go out at once.
    void ReceiveWaiting(TComOperation operation) {
        while (!FEnded) {
            TNetConnection::TReceived got;
            try {
                got = FSocket->Receive(FChunk.data(), FChunk.size(), operation);
            } catch (const EComPort& e) {
                // A reset ends the connection as a close does, after what came before it.
                if (e.Code() != NetErrorNumbers().Closed)
                    throw;
                got.Ended = true;
            }
            FEnded = got.Ended;
            if (got.Count == 0)
                return;
            if (!IsRfc2217()) {
                FInput.insert(FInput.end(), FChunk.begin(),
                              FChunk.begin() + static_cast<std::ptrdiff_t>(got.Count));
                continue;
            }
            FReply.clear();
            FTelnet.Receive(FChunk.data(), got.Count, FInput, FReply);
            if (!FReply.empty())
                SendReply(operation);
        }
    }

    // Sends the answers to the server's option requests. A connection that fails here is found
    // ended by the next receive, after what the server sent before it went: its parting words
    // ("Port already in use") tell more than this send's error.
    void SendReply(TComOperation operation) {
        try {
            FSocket->Send(FReply.data(), FReply.size(), operation);
        } catch (const EComPort& e) {
            if (e.Kind() == TPortErrorKind::Aborted)
                throw;
        }
    }

    // The server has closed the connection. While the port opens, what came as data is the
    // server's parting words ("Port already in use"); later it is the device's.
    [[noreturn]] void ThrowClosed(TComOperation operation) const {
        const std::string said = operation == TComOperation::Open ? ServerText(FInput) : "";
        throw Error(operation, NetErrorNumbers().Closed, TNetStep::Server,
                    FAddress + " closed the connection" +
                        (said.empty() ? "" : ": \"" + said + "\""));
    }

    void ThrowIfEnded(TComOperation operation) const {
        if (FEnded)
            ThrowClosed(operation);
    }

    // Sends FOut while the port opens or takes its settings. A server that has closed by then
    // is reported as closed (with its parting words) rather than by the failed send.
    void SendSetting(TComOperation operation) {
        try {
            FSocket->Send(FOut.data(), FOut.size(), operation);
        } catch (const EComPort& e) {
            if (e.Kind() == TPortErrorKind::Aborted)
                throw;
            ReceiveWaiting(operation);
            if (FEnded)
                ThrowClosed(operation);
            throw;
        }
    }

    // Receives until done() or deadline; throws, as operation, when the server closes or the
    // deadline passes (with what it did not do in time).
    void AwaitServer(const std::function<bool()>& done, TClock::time_point deadline,
                     TComOperation operation, const std::string& what) {
        for (;;) {
            ReceiveWaiting(operation);
            if (FEnded)
                ThrowClosed(operation);
            if (done())
                return;
            if (!FSocket->WaitForInput(deadline, operation))
                throw Error(operation, NetErrorNumbers().TimedOut, TNetStep::Server,
                            FAddress + " did not answer " + what + " within " +
                                Seconds(NetNegotiationWaitMs));
        }
    }

    void Negotiate(const TLineSettings& line) {
        const TClock::time_point deadline = Deadline(NetNegotiationWaitMs);
        FOut.clear();
        FTelnet.Start(FOut);
        SendSetting(TComOperation::Open);
        AwaitServer(
            [this] { return FTelnet.Local(Telnet::ComPortOption) != TOptionState::WantYes; },
            deadline, TComOperation::Open, "the RFC 2217 negotiation");
        if (FTelnet.Local(Telnet::ComPortOption) != TOptionState::Yes)
            throw Error(TComOperation::Open, NetErrorNumbers().NotSupported, TNetStep::Server,
                        FAddress + " refused the COM-PORT-OPTION of RFC 2217");
        // Settings answered while opening are part of the negotiation: a server that stops
        // there has not opened the port.
        ApplySettings(line, TComOperation::Open, deadline);
        // The server answers in order, so its answers to BINARY came before the settings'.
        if (FTelnet.Local(Telnet::Binary) != TOptionState::Yes ||
            FTelnet.Remote(Telnet::Binary) != TOptionState::Yes)
            throw Error(TComOperation::Open, NetErrorNumbers().NotSupported, TNetStep::Server,
                        FAddress + " refused binary transmission");
    }

    // Sends the line settings and checks the server's answers. Waiting and a closed connection
    // are reported as waitOperation; a refused or changed setting as SetCommState. DTR and RTS
    // are sent but not awaited: a server answers them only where its line has modem lines
    // (ser2net on a pseudo-terminal does not), and their answers may come after the others.
    void ApplySettings(const TLineSettings& line, TComOperation waitOperation,
                       TClock::time_point deadline) {
        using namespace ComPortCommand;
        const std::array<TSetting, 5> checked = {{
            {SetBaudRate, "SET-BAUDRATE",
             TTelnetClient::BaudRateValue(static_cast<std::uint32_t>(line.BitsPerSecond))},
            {SetDataSize, "SET-DATASIZE", {DataSize8}},
            {SetParity, "SET-PARITY", {ParityNone}},
            {SetStopSize, "SET-STOPSIZE", {StopSize1}},
            {SetControl, "SET-CONTROL", {ControlNoFlowControl}, IsFlowControlAnswer},
        }};
        FOut.clear();
        for (const TSetting& s : checked) {
            FTelnet.ForgetAnswers(s.Command);
            TTelnetClient::EncodeCommand(s.Command, s.Value, FOut);
        }
        const std::uint8_t dtr = line.ControlDTR == dtrEnable ? ControlDtrOn : ControlDtrOff;
        const std::uint8_t rts = line.ControlRTS == rtsEnable ? ControlRtsOn : ControlRtsOff;
        TTelnetClient::EncodeCommand(SetControl, {&dtr, 1}, FOut);
        TTelnetClient::EncodeCommand(SetControl, {&rts, 1}, FOut);
        SendSetting(waitOperation);
        // The first answer of each setting's own, or none yet.
        const auto answerTo = [this](const TSetting& s) -> const std::vector<std::uint8_t>* {
            for (const std::vector<std::uint8_t>& answer : FTelnet.Answers(s.Command))
                if (s.Answers(answer))
                    return &answer;
            return nullptr;
        };
        AwaitServer(
            [&] {
                return std::all_of(checked.begin(), checked.end(),
                                   [&](const TSetting& s) { return answerTo(s) != nullptr; });
            },
            deadline, waitOperation, "the line settings");
        for (const TSetting& s : checked) {
            const std::vector<std::uint8_t>& answer = *answerTo(s);
            if (answer == s.Value)
                continue;
            std::string detail;
            if (s.Command == SetBaudRate && answer.size() == 4)
                detail = FAddress + " set " + std::to_string(BigEndian32(answer)) +
                         " bit/s instead of " + std::to_string(line.BitsPerSecond);
            else
                detail = FAddress + " did not take " + s.Name + " " +
                         std::to_string(BigEndian32(s.Value)) + ": it answered " +
                         (answer.size() <= 4 ? std::to_string(BigEndian32(answer))
                                             : std::to_string(answer.size()) + " bytes");
            throw Error(TComOperation::SetCommState, NetErrorNumbers().Invalid, TNetStep::Server,
                        detail);
        }
    }

    const std::unique_ptr<TNetConnection> FSocket; // its connection, TCP but for tests
    TTelnetClient FTelnet;
    TNetPortName FName;
    std::string FAddress;
    int FReadTotalMs = 0;
    bool FEnded = false; // the server closed its side
    // Data received and not yet read: FInput from FInputAt on. Kept, like FOut and FReply, so
    // that a transfer's blocks allocate nothing.
    std::vector<std::uint8_t> FInput;
    std::size_t FInputAt = 0;
    std::vector<std::uint8_t> FOut, FReply;
    std::array<std::uint8_t, ReceiveChunk> FChunk{};
};

} // namespace

std::unique_ptr<TComPortBackend> CreateNetworkComPortBackend() {
    return CreateNetworkComPortBackend(std::make_unique<TTcpConnection>());
}

std::unique_ptr<TComPortBackend>
CreateNetworkComPortBackend(std::unique_ptr<TNetConnection> connection) {
    return std::make_unique<TNetComPort>(std::move(connection));
}
