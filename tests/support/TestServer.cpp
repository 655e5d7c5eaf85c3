/*
 * Runs a small Telnet or raw TCP server on one thread that serves one client at a time and bridges
 * it to a terminal. Run polls the wake descriptor, the client (or the listening socket while there
 * is none) and the terminal; client bytes go through TConnection's parser, which splits them into
 * data, negotiation and port commands, and terminal bytes go back escaped. The test's thread only
 * queues bytes and reads records: what both threads touch is guarded by FMutex, and FChanged
 * announces new data and ended connections. Connection state belongs to the server's thread alone
 * and needs no lock.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The protocol's byte values, from the server's side of RFC 854 and RFC 2217.
constexpr std::uint8_t Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;
constexpr std::uint8_t Binary = 0, Echo = 1, SuppressGoAhead = 3, TerminalType = 24, ComPort = 44;
// An answer carries the command's number plus AnswerOffset: SetBaudRate, 1, is answered as 101.
constexpr std::uint8_t SetBaudRate = 1, SetControl = 5, Suspend = 8, Resume = 9, AnswerOffset = 100;
constexpr std::uint8_t DtrOn = 8, RtsOff = 12; // SET-CONTROL's values for DTR and RTS, 8 to 12
// The client sends "Q", "Q", then each block with its checksum.
constexpr std::size_t DataBeforeBlocks = 2;
constexpr std::size_t BlockOnWire = 65;

// Reads errno, so it has to be called before anything else can change it.
std::runtime_error SystemError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Writes everything, however the terminal splits it. The descriptor is non-blocking, so a full
// queue shows as EAGAIN and is waited out in poll, without a limit; an interrupted write is tried
// again.
void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return; // the other side is gone: the test sees it in what was received
        }
    }
}

} // namespace

// One client's connection and the terminal opened for it.
class TTestServer::TConnection {
public:
    TConnection(TTestServer& server, int client) : FServer(server), FOptions(server.FOptions) {
        FClient = client;
        const int on = 1;
        // Without this, the system could merge the small sends of OneByteSegments into larger
        // segments.
        setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (!FOptions.DevicePath.empty())
            FDevice =
                ::open(FOptions.DevicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (!FOptions.TurnAwayWith.empty()) {
            // As a busy server does: it says why, closes its side, and hears no more.
            ToClient({FOptions.TurnAwayWith.begin(), FOptions.TurnAwayWith.end()});
            // Closes the sending side only: the client reads the text and then the end of the
            // stream, while Run goes on receiving until the client closes too.
            shutdown(FClient, SHUT_WR);
            FTurnedAway = true;
        } else if (!FOptions.Raw && !FOptions.NeverAnswer) {
            ToClient({Iac, Will, Echo, Iac, Do, TerminalType}); // to be refused
        }
    }
    // Closing the client's socket is what ends the connection for the other side, with the reset
    // if Reset was called before.
    ~TConnection() {
        if (FDevice >= 0)
            ::close(FDevice);
        if (FClient >= 0)
            ::close(FClient);
    }

    int Client() const { return FClient; }
    int Device() const { return FDevice; }

    // Bytes from the client; false once the connection is to end.
    bool FromClient(const std::uint8_t* bytes, std::size_t size) {
        {
            // The whole chunk is recorded before parsing, so Wire also holds bytes that follow the
            // point where the connection is dropped.
            const std::lock_guard lock(FServer.FMutex);
            FServer.FWire.insert(FServer.FWire.end(), bytes, bytes + size);
        }
        if (FOptions.NeverAnswer || FTurnedAway)
            return true;
        for (std::size_t i = 0; i < size && !FDropped; ++i)
            Parse(bytes[i]);
        return !FDropped;
    }

    // Bytes from the terminal, for the client.
    void FromDevice(const std::uint8_t* bytes, std::size_t size) {
        // The terminal's output has already been read by ReadDevice; throwing it away here keeps
        // the queue drained, so poll does not report it over and over.
        if (FSilent)
            return;
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < size; ++i) {
            // Telnet takes a lone 255 for the start of a command, so 41 FF from the device goes
            // out as 41 FF FF.
            if (bytes[i] == Iac && !FOptions.Raw)
                out.push_back(Iac);
            out.push_back(bytes[i]);
        }
        ToClient(out);
    }

    // MSG_NOSIGNAL keeps a client that has gone from killing the test process with SIGPIPE.
    // Results of send are ignored, as Run learns of the end from recv.
    void ToClient(const std::vector<std::uint8_t>& bytes) {
        if (FOptions.OneByteSegments) {
            for (const std::uint8_t b : bytes)
                ::send(FClient, &b, 1, MSG_NOSIGNAL);
        } else if (!bytes.empty()) {
            ::send(FClient, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }

    void SetSuspended(bool suspended) { FSuspended = suspended; }

    // Reads what the terminal sent, for the client; closes it when it has hung up.
    void ReadDevice() {
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(FDevice, chunk, sizeof chunk);
        if (n > 0) {
            FromDevice(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(FDevice);
            // poll skips a negative descriptor and Data stops writing to it; the client stays
            // connected.
            FDevice = -1;
        }
    }

    // Ends the connection with a reset rather than a FIN.
    void Reset() {
        // A linger time of zero makes close discard unsent data and send a reset. This only sets
        // the option; the destructor's close acts on it.
        const linger now{1, 0};
        setsockopt(FClient, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }

private:
    // Where the parser stands between two bytes. It is kept across calls, so a sequence cut
    // anywhere by TCP is still read correctly.
    enum class TState { Data, Command, Option, SubData, SubCommand };

    void Parse(std::uint8_t b) {
        switch (FState) {
        case TState::Data:
            if (b == Iac && !FOptions.Raw)
                FState = TState::Command;
            else
                Data(b);
            break;
        case TState::Command:
            // Set first, so that a command without an option ends here; the branches below
            // override it for a verb or a subnegotiation.
            FState = TState::Data;
            // A doubled IAC stands for one data byte of 255.
            if (b == Iac) {
                // Will to Dont, 251 to 254, are the four verbs that an option byte follows.
                Data(b);
            } else if (b >= Will && b <= Dont) {
                FVerb = b;
                FState = TState::Option;
            } else if (b == Sb) {
                FSub.clear();
                FState = TState::SubData;
            }
            break;
        case TState::Option:
            Negotiated(FVerb, b);
            FState = TState::Data;
            break;
        case TState::SubData:
            if (b == Iac)
                FState = TState::SubCommand;
            else
                FSub.push_back(b);
            break;
        case TState::SubCommand:
            if (b == Iac) {
                FSub.push_back(b);
                FState = TState::SubData;
            } else {
                // After IAC, anything but SE or another IAC abandons what was collected, without
                // an answer.
                if (b == Se)
                    Subnegotiated();
                FState = TState::Data;
            }
            break;
        }
    }

    // Records each verb, even in silence, but answers only offers and requests. WONT and DONT are
    // taken as replies; answering them could start an endless exchange.
    void Negotiated(std::uint8_t verb, std::uint8_t option) {
        {
            const std::lock_guard lock(FServer.FMutex);
            FServer.FNegotiation.emplace_back(verb, option);
        }
        if (FSilent || (verb != Will && verb != Do))
            return;
        const bool clientWill = verb == Will;
        // BINARY and SUPPRESS-GO-AHEAD are taken in both directions, COM-PORT-OPTION only when the
        // client offers it. So WILL 44 gets DO 44, or DONT 44 under RefuseComPortOption, and DO 24
        // gets WONT 24.
        const bool takes = option == Binary || option == SuppressGoAhead ||
                           (clientWill && option == ComPort && !FOptions.RefuseComPortOption);
        // One answer per option and direction for the whole connection, so a repeated offer cannot
        // set off a loop.
        bool& answered = (clientWill ? FAnsweredWill : FAnsweredDo)[option];
        if (answered)
            return;
        answered = true;
        const std::uint8_t answer = clientWill ? (takes ? Do : Dont) : (takes ? Will : Wont);
        ToClient({Iac, answer, option});
    }

    void Subnegotiated() {
        // Needs the option and a command byte; the value may be empty. Subnegotiations of other
        // options are ignored.
        if (FSub.size() < 2 || FSub[0] != ComPort)
            return;
        const std::uint8_t command = FSub[1];
        std::vector<std::uint8_t> value(FSub.begin() + 2, FSub.end());
        {
            const std::lock_guard lock(FServer.FMutex);
            // The data count is taken under the same lock as the record, which fixes the command's
            // place in the data stream.
            FServer.FCommands.push_back({command, value, FServer.FData.size()});
        }
        if (FSilent)
            return;
        // Only the answer changes: the record above keeps the rate the client asked for. The rate
        // goes most significant byte first, so 115200 is 00 01 C2 00.
        if (command == SetBaudRate && FOptions.AnswerRate) {
            const std::uint32_t rate = *FOptions.AnswerRate;
            value = {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                     static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
        }
        std::vector<std::uint8_t> answer = {Iac, Sb, ComPort,
                                            static_cast<std::uint8_t>(command + AnswerOffset)};
        // A 255 within the value must be doubled, or the client would see the end of the
        // subnegotiation too early.
        for (const std::uint8_t b : value) {
            if (b == Iac)
                answer.push_back(Iac);
            answer.push_back(b);
        }
        answer.insert(answer.end(), {Iac, Se});
        const bool modemLine =
            command == SetControl && value.size() == 1 && value[0] >= DtrOn && value[0] <= RtsOff;
        // Held answers pile up in order. DTR followed by RTS holds both; the next command that is
        // not for a modem line releases them, ahead of its own answer.
        if (FOptions.AnswerModemLinesLate && modemLine) {
            FLateAnswers.insert(FLateAnswers.end(), answer.begin(), answer.end());
            return;
        }
        ToClient(FLateAnswers);
        FLateAnswers.clear();
        ToClient(answer);
    }

    // Takes one byte of client data, freed of Telnet's escapes. It is recorded before it is
    // written to the terminal, so a test woken by WaitForData may be ahead of the device.
    void Data(std::uint8_t b) {
        if (FSilent)
            return;
        {
            const std::lock_guard lock(FServer.FMutex);
            FServer.FData.push_back(b);
            if (FSuspended)
                ++FServer.FDataWhileSuspended;
        }
        FServer.FChanged.notify_all();
        if (FDevice >= 0)
            WriteAll(FDevice, &b, 1);
        ++FDataCount;
        // True exactly on the last byte of the given block: after 2 + 65 = 67 bytes for block 1,
        // and after 2 for block 0.
        const auto sent = [this](int block) {
            return FDataCount == DataBeforeBlocks + BlockOnWire * static_cast<std::size_t>(block);
        };
        // Tested after the byte was passed on, so the device still gets the block whole.
        // FromClient then returns false and Run closes the connection.
        if (FOptions.DropAfterBlock && sent(*FOptions.DropAfterBlock)) {
            if (FOptions.DropWithReset)
                Reset();
            FDropped = true;
        }
        if (FOptions.SilentAfterBlock && sent(*FOptions.SilentAfterBlock))
            FSilent = true;
    }

    TTestServer& FServer;
    const TTestServerOptions& FOptions;
    int FClient = -1;
    int FDevice = -1;
    TState FState = TState::Data;
    std::uint8_t FVerb = 0;
    std::vector<std::uint8_t> FSub;
    std::vector<std::uint8_t> FLateAnswers; // held back by AnswerModemLinesLate
    bool FAnsweredWill[256] = {};
    bool FAnsweredDo[256] = {};
    // Counts this connection only, unlike FServer.FData, which grows over all of them; the block
    // options therefore start afresh with each client.
    std::size_t FDataCount = 0;
    bool FSuspended = false;
    bool FSilent = false;
    bool FDropped = false;
    bool FTurnedAway = false;
};

TTestServer::TTestServer(TTestServerOptions options) : FOptions(std::move(options)) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListen < 0)
        throw SystemError("socket");
    // The port is left at 0 for the system to choose, and getsockname reads back which one it
    // took.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(FListen, 4) < 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &size) < 0)
        throw SystemError("listen");
    FPort = ntohs(address.sin_port);
    FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWake < 0)
        throw SystemError("eventfd");
    // Started last, when the descriptors that Run polls are all in place.
    FThread = std::thread([this] { Run(); });
}

// The order matters: the flag is set before the wake-up, so Run finds it, and the descriptors are
// closed only after the join, when nothing polls them any more.
TTestServer::~TTestServer() {
    {
        const std::lock_guard lock(FMutex);
        FStopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
    FThread.join();
    ::close(FWake);
    ::close(FListen);
}

std::string TTestServer::Name() const {
    return std::string(FOptions.Raw ? "socket" : "rfc2217") +
           "://127.0.0.1:" + std::to_string(FPort);
}

// Only queues the bytes and wakes the server's thread, which sends them later; they are dropped if
// no client is connected by then.
void TTestServer::SendRaw(const std::vector<std::uint8_t>& bytes) {
    {
        const std::lock_guard lock(FMutex);
        FQueued.push_back({bytes, std::nullopt});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
}

void TTestServer::SendFlowControl(bool suspend) {
    {
        const std::lock_guard lock(FMutex);
        // Suspend goes out as 108 and resume as 109. The flag travels with the bytes, so the count
        // of DataWhileSuspended switches when the server's thread sends them, not when the test
        // asks.
        FQueued.push_back(
            {{Iac, Sb, ComPort,
              static_cast<std::uint8_t>((suspend ? Suspend : Resume) + AnswerOffset), Iac, Se},
             suspend});
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
}

// This and the other getters return copies made under the lock, as the server's thread may be
// adding to the originals.
std::vector<TServerCommand> TTestServer::Commands() const {
    const std::lock_guard lock(FMutex);
    return FCommands;
}

std::vector<std::uint8_t> TTestServer::Data() const {
    const std::lock_guard lock(FMutex);
    return FData;
}

std::vector<std::uint8_t> TTestServer::Wire() const {
    const std::lock_guard lock(FMutex);
    return FWire;
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> TTestServer::Negotiation() const {
    const std::lock_guard lock(FMutex);
    return FNegotiation;
}

std::size_t TTestServer::DataWhileSuspended() const {
    const std::lock_guard lock(FMutex);
    return FDataWhileSuspended;
}

// Counts endings since the server started, so one that came before the call satisfies it at once.
bool TTestServer::WaitForClosed(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, timeout, [&] { return FClosed >= count; });
}

bool TTestServer::WaitForData(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, timeout, [&] { return FData.size() >= count; });
}

void TTestServer::Run() {
    std::optional<TConnection> connection;
    const auto end = [&] {
        // The sockets are closed before the count goes up, so a test released by WaitForClosed
        // finds the terminal's descriptor closed already.
        connection.reset();
        {
            const std::lock_guard lock(FMutex);
            ++FClosed;
        }
        FChanged.notify_all();
    };
    std::uint8_t chunk[4096];
    for (;;) {
        pollfd p[3] = {{FWake, POLLIN, 0}, {FListen, POLLIN, 0}, {-1, POLLIN, 0}};
        if (connection) {
            // The client takes the listening socket's slot, so a second client waits in the
            // backlog until this one has ended.
            p[1].fd = connection->Client();
            p[2].fd = connection->Device();
        }
        if (poll(p, 3, -1) < 0 && errno != EINTR)
            return;
        if (p[0].revents != 0) {
            std::uint64_t count;
            // Reading sets the counter back to zero. Several wake-ups may merge into one, which is
            // why the whole queue is taken below.
            [[maybe_unused]] const ssize_t n = ::read(FWake, &count, sizeof count);
            std::vector<TQueued> queued;
            {
                const std::lock_guard lock(FMutex);
                if (FStopping)
                    return;
                queued.swap(FQueued);
            }
            for (const TQueued& q : queued) {
                if (!connection)
                    continue;
                // Switched before the send, so a reply to the request cannot be counted under the
                // old state.
                if (q.Suspend)
                    connection->SetSuspended(*q.Suspend);
                ::send(connection->Client(), q.Bytes.data(), q.Bytes.size(), MSG_NOSIGNAL);
            }
        }
        if (!connection && p[1].revents != 0) {
            const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            connection.emplace(*this, client);
            // The poll results still describe the listening socket; taken for the client's, they
            // would lead to a recv that blocks.
            continue;
        }
        if (connection && p[1].revents != 0) {
            const ssize_t n = ::recv(connection->Client(), chunk, sizeof chunk, 0);
            // Ends on the client's close, on an error, or when DropAfterBlock was reached. The
            // connection is then gone, so the terminal's result must not be used.
            if (n <= 0 || !connection->FromClient(chunk, static_cast<std::size_t>(n))) {
                end();
                continue;
            }
        }
        if (connection && p[2].revents != 0)
            connection->ReadDevice();
    }
}
