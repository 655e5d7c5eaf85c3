// The client's side of Telnet with the COM-PORT-OPTION (RFC 854, 855, 1143, 2217), as bytes in
// and bytes out, with no socket: the network port (NetComPort.cpp) feeds it what it receives and
// sends what it produces. Data bytes 0xFF travel doubled; subnegotiations and commands may be cut
// anywhere by the network and are put together again here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Telnet {

constexpr std::uint8_t Iac = 255;  // "interpret as command": starts every command
constexpr std::uint8_t Dont = 254; // asks the other side to stop using an option
constexpr std::uint8_t Do = 253;   // asks the other side to use an option
constexpr std::uint8_t Wont = 252; // this side stops using (or will not use) an option
constexpr std::uint8_t Will = 251; // this side will use an option
constexpr std::uint8_t Sb = 250;   // a subnegotiation begins
constexpr std::uint8_t Se = 240;   // the subnegotiation ends

constexpr std::uint8_t Binary = 0;          // 8-bit data, no CR NUL (RFC 856)
constexpr std::uint8_t SuppressGoAhead = 3; // no GA after every send (RFC 858)
constexpr std::uint8_t ComPortOption = 44;  // the serial line's settings (RFC 2217)

} // namespace Telnet

// COM-PORT-OPTION commands as the client sends them; the server answers each with the same
// command plus ServerOffset and the value now in force.
namespace ComPortCommand {

constexpr std::uint8_t SetBaudRate = 1;        // 4 bytes, most significant first; 0 asks
constexpr std::uint8_t SetDataSize = 2;        // bits a character
constexpr std::uint8_t SetParity = 3;          // 1: none
constexpr std::uint8_t SetStopSize = 4;        // 1: one stop bit
constexpr std::uint8_t SetControl = 5;         // flow control, DTR, RTS: the values below
constexpr std::uint8_t NotifyLineState = 6;    // server: the line's state (errors, break)
constexpr std::uint8_t NotifyModemState = 7;   // server: the modem lines
constexpr std::uint8_t FlowControlSuspend = 8; // the sender asks for no more data for now
constexpr std::uint8_t FlowControlResume = 9;  // ... and takes it again
constexpr std::uint8_t PurgeData = 12;         // discard the server's queued bytes
constexpr std::uint8_t Count = 13;             // commands 0 to 12
constexpr std::uint8_t ServerOffset = 100;     // added to a command in the server's answer

constexpr std::uint8_t DataSize8 = 8;
constexpr std::uint8_t ParityNone = 1;
constexpr std::uint8_t StopSize1 = 1;
constexpr std::uint8_t ControlNoFlowControl = 1; // outbound and both directions
constexpr std::uint8_t ControlXonXoff = 2;
constexpr std::uint8_t ControlHardwareFlow = 3;
constexpr std::uint8_t ControlDcdFlow = 17;
constexpr std::uint8_t ControlDsrFlow = 19;
constexpr std::uint8_t ControlDtrOn = 8;
constexpr std::uint8_t ControlDtrOff = 9;
constexpr std::uint8_t ControlRtsOn = 11;
constexpr std::uint8_t ControlRtsOff = 12;
constexpr std::uint8_t PurgeReceive = 1;  // what the server received from the line
constexpr std::uint8_t PurgeTransmit = 2; // what it has yet to send on the line
constexpr std::uint8_t PurgeBoth = 3;

// Whether a SET-CONTROL value is an outbound flow control: the answer to a flow-control
// command, told apart from the answers to DTR, RTS and the rest, which share the command.
constexpr bool IsOutboundFlowControl(std::uint8_t value) {
    return value == ControlNoFlowControl || value == ControlXonXoff ||
           value == ControlHardwareFlow || value == ControlDcdFlow || value == ControlDsrFlow;
}

} // namespace ComPortCommand

// Where the negotiation of one option stands on one side (RFC 1143, without the queue: this
// client never changes its mind).
enum class TOptionState {
    No,      // not in use
    WantYes, // asked for; no answer yet
    Yes      // in use
};

class TTelnetClient {
public:
    // Appends data to out with every 0xFF doubled.
    static void EncodeData(const std::uint8_t* data, std::size_t size,
                           std::vector<std::uint8_t>& out);
    // Appends the COM-PORT-OPTION command with its value (0xFF doubled) to out.
    static void EncodeCommand(std::uint8_t command, std::span<const std::uint8_t> value,
                              std::vector<std::uint8_t>& out);
    // SET-BAUDRATE's value: the rate in four bytes, most significant first.
    static std::vector<std::uint8_t> BaudRateValue(std::uint32_t bitsPerSecond);

    // Appends this client's requests to out and notes them asked for: BINARY and
    // SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION on its side.
    void Start(std::vector<std::uint8_t>& out);

    // Takes bytes received, in any pieces: appends their data to data and the answers that the
    // server's option requests call for to reply (to be sent at once); notes the server's
    // COM-PORT-OPTION answers and flow-control requests. Never throws on malformed input: a
    // server's nonsense is ignored, and a subnegotiation is kept to its first MaxSubnegotiation
    // bytes.
    void Receive(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& data,
                 std::vector<std::uint8_t>& reply);

    // This side's use of option (WILL) and the server's (DO), as negotiated so far.
    TOptionState Local(std::uint8_t option) const noexcept { return FLocal[option]; }
    TOptionState Remote(std::uint8_t option) const noexcept { return FRemote[option]; }

    // The server's answers to command (their values) since ForgetAnswers, in the order they
    // came: one for each command sent, as the server answers every one in turn. The first
    // MaxAnswers are kept.
    const std::vector<std::vector<std::uint8_t>>& Answers(std::uint8_t command) const;
    void ForgetAnswers(std::uint8_t command);
    // The server has asked for no more data (FLOWCONTROL-SUSPEND) and not taken it back.
    bool Suspended() const noexcept { return FSuspended; }

    static constexpr std::size_t MaxSubnegotiation = 64;
    static constexpr std::size_t MaxAnswers = 8;

private:
    enum class TState { Data, Command, Option, SubOption, SubData, SubCommand };

    // The byte after an IAC.
    void Command(std::uint8_t b, std::vector<std::uint8_t>& data);
    void Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
    void Subnegotiated();
    static bool Wanted(std::uint8_t option, bool local);

    TState FState = TState::Data;
    std::uint8_t FVerb = 0;
    std::uint8_t FSubOption = 0;
    std::vector<std::uint8_t> FSub;
    std::array<TOptionState, 256> FLocal{};
    std::array<TOptionState, 256> FRemote{};
    std::array<std::vector<std::vector<std::uint8_t>>, ComPortCommand::Count> FAnswers;
    bool FSuspended = false;
};
