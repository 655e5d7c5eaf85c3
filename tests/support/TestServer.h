// A serial device server of the tests' own on 127.0.0.1, for what ser2net will not do on demand:
// it records every COM-PORT-OPTION command, can answer a rate with another, cut everything it
// sends into one-byte segments, drop or fall silent after a block, never answer, or turn the
// client away. It bridges its client to a terminal (a TSimDevice's) as ser2net does, opening the
// terminal while a client is connected. Written from the server's side: it shares only the
// protocol's byte values with the client, not its codec. Runs on a thread of its own, woken by
// its sockets, the terminal and the test; nothing in it waits for time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct TTestServerOptions {
    bool Raw = false;         // raw TCP (socket://): no Telnet at all
    std::string DevicePath{}; // the terminal to bridge to; none: the client's data is only kept
    bool NeverAnswer = false; // takes the connection, reads, and says nothing
    bool RefuseComPortOption = false;          // DONT COM-PORT-OPTION
    std::optional<std::uint32_t> AnswerRate{}; // answers every SET-BAUDRATE with this rate
    // Holds its answers to SET-CONTROL for DTR and RTS back until the client's next command, as a
    // server may whose modem lines take a while.
    bool AnswerModemLinesLate = false;
    bool OneByteSegments = false;          // every byte to the client in a send() of its own
    std::optional<int> DropAfterBlock{};   // closes the connection once the client sent this block
    bool DropWithReset = false;            // ... with a reset instead of a FIN
    std::optional<int> SilentAfterBlock{}; // passes nothing on once the client sent this block
    std::string TurnAwayWith{}; // says this to every client and closes, as a busy ser2net does
};

// A COM-PORT-OPTION command as the server received it.
struct TServerCommand {
    std::uint8_t Command;
    std::vector<std::uint8_t> Value;
    std::size_t DataBefore; // client data bytes received before it
};

class TTestServer {
public:
    // Listens on 127.0.0.1 at a port the system picks; throws std::runtime_error on failure.
    explicit TTestServer(TTestServerOptions options);
    ~TTestServer();
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    std::uint16_t Port() const noexcept { return FPort; }
    // "rfc2217://127.0.0.1:PORT", or "socket://..." for a raw server.
    std::string Name() const;

    // Sends bytes to the connected client as they stand (no doubling), in one send().
    void SendRaw(const std::vector<std::uint8_t>& bytes);
    // Sends FLOWCONTROL-SUSPEND (true) or -RESUME (false); the client's data bytes that come in
    // between are counted in DataWhileSuspended.
    void SendFlowControl(bool suspend);

    // What the server has seen, over every connection so far.
    std::vector<TServerCommand> Commands() const;
    std::vector<std::uint8_t> Data() const; // client data, as the device got it
    std::vector<std::uint8_t> Wire() const; // every byte from the client as it came
    // The client's Telnet negotiation: verb and option, in order.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> Negotiation() const;
    // Client bytes that came while the server had asked for none (FLOWCONTROL-SUSPEND).
    std::size_t DataWhileSuspended() const;

    // Waits up to timeout until count connections have ended; false on time-out.
    bool WaitForClosed(int count, std::chrono::milliseconds timeout) const;
    // Waits up to timeout until the client has sent count data bytes; false on time-out.
    bool WaitForData(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    class TConnection;
    void Run();

    TTestServerOptions FOptions;
    int FListen = -1;
    int FWake = -1; // eventfd: stop, or bytes queued to send
    std::uint16_t FPort = 0;
    bool FStopping = false;
    // What SendRaw and SendFlowControl hand to the server's thread.
    struct TQueued {
        std::vector<std::uint8_t> Bytes;
        std::optional<bool> Suspend;
    };
    std::vector<TQueued> FQueued;
    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    std::vector<TServerCommand> FCommands;
    std::vector<std::uint8_t> FData, FWire;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> FNegotiation;
    std::size_t FDataWhileSuspended = 0;
    int FClosed = 0;
    std::thread FThread;
};
