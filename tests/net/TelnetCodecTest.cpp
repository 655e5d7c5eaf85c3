// The Telnet client's codec on its own, bytes in and bytes out: 0xFF doubled and undoubled,
// commands and subnegotiations cut anywhere, the answers to the server's option requests, and
// the server's COM-PORT-OPTION answers.
#include "NamedRow.h"
#include "link/Rfc2217.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;
using namespace Telnet;
using namespace ComPortCommand;

// What one run of the client's decoder gave: Data is the stream with the protocol taken out, Reply
// the bytes that the client wants sent back to the server. They stay apart so that a test can
// check either alone.
struct TDecoded {
    TBytes Data;
    TBytes Reply;
};

// Feeds wire to a client in pieces of piece bytes (0: all at once).
TDecoded Feed(TTelnetClient& client, const TBytes& wire, std::size_t piece = 0) {
    // The same out goes to each Receive call, so Data and Reply gather across the pieces and
    // compare with the whole wire's result.
    TDecoded out;
    // An empty wire makes the step 0, but the loop below then never runs, so it cannot spin.
    const std::size_t step = piece == 0 ? wire.size() : piece;
    for (std::size_t at = 0; at < wire.size(); at += step) {
        // The last piece may be shorter: 7 bytes in pieces of 3 go in as 3, 3 and 1.
        const std::size_t n = std::min(step, wire.size() - at);
        client.Receive(wire.data() + at, n, out.Data, out.Reply);
    }
    return out;
}

// Wire is what Data alone turns into; the test puts its own leading byte before it.
struct TEncodeCase {
    const char* Name;
    TBytes Data;
    TBytes Wire;
};

using kivo_test::PrintTo;

class TelnetEncodeTest : public testing::TestWithParam<TEncodeCase> {};

TEST_P(TelnetEncodeTest, DataGoesOutWithEvery0xFFDoubled) {
    const TEncodeCase& c = GetParam();
    TBytes wire = {0x51}; // appended to, never replaced
    TTelnetClient::EncodeData(c.Data.data(), c.Data.size(), wire);
    // The leading 0x51 must survive, so an encoder that cleared or overwrote its output would fail
    // even on the empty row.
    TBytes expected = {0x51};
    expected.insert(expected.end(), c.Wire.begin(), c.Wire.end());
    EXPECT_EQ(wire, expected);
}

// 0x0D goes out with no 0x00 after it. In the last row 0xF0 follows a 0xFF that is data: the
// doubling keeps the pair from reading as the end of a subnegotiation.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetEncodeTest,
    testing::Values(
        TEncodeCase{"Empty", {}, {}},
        TEncodeCase{"Plain", {0x00, 0x0D, 0x0A, 0xFE}, {0x00, 0x0D, 0x0A, 0xFE}},
        TEncodeCase{"One0xFF", {0xFF}, {0xFF, 0xFF}},
        TEncodeCase{"Three0xFF", {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        TEncodeCase{"Mixed", {0x41, 0xFF, 0xF0, 0xFF}, {0x41, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF}}),
    kivo_test::RowName());

TEST(TelnetCodecTest, CommandsCarryTheirValuesWith0xFFDoubled) {
    TBytes wire;
    // The rate goes out as four bytes, highest first: 115200 is 0x0001C200, hence 00 01 C2 00.
    TTelnetClient::EncodeCommand(SetBaudRate, TTelnetClient::BaudRateValue(115200), wire);
    EXPECT_EQ(wire, (TBytes{Iac, Sb, 44, 1, 0x00, 0x01, 0xC2, 0x00, Iac, Se}));
    wire.clear();
    // Not a real rate, but three of its four bytes are 0xFF: each is doubled, so the value takes
    // seven bytes on the wire. Left single, one could be read as the start of a command.
    TTelnetClient::EncodeCommand(SetBaudRate, TTelnetClient::BaudRateValue(0xFF00FFFF), wire);
    EXPECT_EQ(wire, (TBytes{Iac, Sb, 44, 1, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, Iac, Se}));
    wire.clear();
    // The value is passed as a pointer and a length, so the single byte needs an object to point
    // at.
    const std::uint8_t both = PurgeBoth;
    TTelnetClient::EncodeCommand(PurgeData, {&both, 1}, wire);
    EXPECT_EQ(wire, (TBytes{Iac, Sb, 44, 12, 3, Iac, Se}));
}

// The whole of every wire decodes the same in pieces of any size, down to single bytes.
struct TDecodeCase {
    const char* Name;
    TBytes Wire;
    TBytes Data;
};

// Each row goes through every piece size, which puts a cut at each place in the wire, between the
// two halves of a doubled 0xFF too.
class TelnetDecodeTest : public testing::TestWithParam<TDecodeCase> {};

TEST_P(TelnetDecodeTest, SameDataInAnyPieces) {
    const TDecodeCase& c = GetParam();
    // Size 0 feeds the wire whole, and so does the last size; those between cut it.
    for (std::size_t piece = 0; piece <= c.Wire.size(); ++piece) {
        // The client remembers a half-read command between calls, so each size starts with a new
        // one.
        TTelnetClient client;
        const TDecoded out = Feed(client, c.Wire, piece);
        EXPECT_EQ(out.Data, c.Data) << "pieces of " << piece;
    }
}

// Only data may come out, whatever stands around it. In CommandInSubnegotiationEndsIt the first
// two Iac are one 0xFF of the value; the third, followed by 241, is neither a doubled 0xFF nor an
// end, so the subnegotiation is dropped and 0x4B is data again.
INSTANTIATE_TEST_SUITE_P(
    Cut, TelnetDecodeTest,
    testing::Values(
        TDecodeCase{"Plain", {0x41, 0x00, 0x0D, 0x4B}, {0x41, 0x00, 0x0D, 0x4B}},
        TDecodeCase{"Doubled0xFF", {0xFF, 0xFF, 0x4B, 0xFF, 0xFF}, {0xFF, 0x4B, 0xFF}},
        TDecodeCase{"ManyDoubled0xFF", TBytes(64, 0xFF), TBytes(32, 0xFF)},
        TDecodeCase{"NopAndGoAheadCarryNothing", {0x41, Iac, 241, 0x42, Iac, 249}, {0x41, 0x42}},
        TDecodeCase{"SubnegotiationBetweenData",
                    {0x41, Iac, Sb, 44, 106, 0x10, Iac, Se, 0x42},
                    {0x41, 0x42}},
        TDecodeCase{"SubnegotiationHolding0xFF",
                    {Iac, Sb, 44, 101, 0xFF, 0xFF, 0x00, 0x00, 0x01, Iac, Se, 0x4B},
                    {0x4B}},
        TDecodeCase{"NegotiationBetweenData", {0x41, Iac, Will, 3, 0x42}, {0x41, 0x42}},
        TDecodeCase{
            "CommandInSubnegotiationEndsIt", {Iac, Sb, 44, 106, Iac, Iac, Iac, 241, 0x4B}, {0x4B}},
        TDecodeCase{"OverlongSubnegotiation",
                    [] {
                        TBytes wire = {Iac, Sb, 44, 106};
                        // None of these 500 bytes may leak into the data, however many of them the
                        // client keeps, and it must still see the end, so that 0x4B comes through.
                        wire.insert(wire.end(), 500, 0x20);
                        wire.insert(wire.end(), {Iac, Se, 0x4B});
                        return wire;
                    }(),
                    {0x4B}}),
    kivo_test::RowName());

TEST(TelnetCodecTest, StartAsksForBinarySuppressGoAheadAndTheComPortOption) {
    TTelnetClient client;
    TBytes out;
    client.Start(out);
    // The order counts here as well as the content, since the whole output is compared.
    EXPECT_EQ(out, (TBytes{Iac, Will, Binary, Iac, Do, Binary, Iac, Will, SuppressGoAhead, Iac, Do,
                           SuppressGoAhead, Iac, Will, ComPortOption}));
    // Sending a request does not switch an option on: it stays at WantYes until the server's
    // answer comes.
    for (const std::uint8_t option : {Binary, SuppressGoAhead, ComPortOption})
        EXPECT_EQ(client.Local(option), TOptionState::WantYes);
    EXPECT_EQ(client.Remote(ComPortOption), TOptionState::No); // the server sets no client's line
}

// What the client answers to each request of a server, after it has started its own.
struct TNegotiationCase {
    // Reply holds only what follows the client's opening requests, which the test collects
    // elsewhere.
    const char* Name;
    TBytes FromServer;
    TBytes Reply;
};

class TelnetNegotiationTest : public testing::TestWithParam<TNegotiationCase> {};

TEST_P(TelnetNegotiationTest, AnsweredOnce) {
    const TNegotiationCase& c = GetParam();
    TTelnetClient client;
    TBytes started;
    // Start comes first so that the options are already asked for: a Do or Will for one of them is
    // then an answer and calls for silence, not a new request.
    client.Start(started);
    // Cut into single bytes: each three-byte request may come apart.
    EXPECT_EQ(Feed(client, c.FromServer, 1).Reply, c.Reply);
}

// In the last row only the server's Will 1 draws a reply. Its Dont 1 refuses what was never on,
// and the rest agrees to what Start asked for.
INSTANTIATE_TEST_SUITE_P(
    Requests, TelnetNegotiationTest,
    testing::Values(
        // Answers to the client's own requests are not answered again.
        TNegotiationCase{"AgreementsToItsRequests",
                         {Iac, Do, Binary, Iac, Will, Binary, Iac, Do, ComPortOption},
                         {}},
        TNegotiationCase{"EchoIsRefused", {Iac, Will, 1}, {Iac, Dont, 1}},
        TNegotiationCase{"TerminalTypeIsRefused", {Iac, Do, 24}, {Iac, Wont, 24}},
        TNegotiationCase{"RepeatedAgreementIsNotAnswered",
                         {Iac, Will, SuppressGoAhead, Iac, Will, SuppressGoAhead},
                         {}},
        // A refusal of what is not in use needs no answer; of what is, an acknowledgement.
        TNegotiationCase{"RefusalOfARequest", {Iac, Dont, ComPortOption}, {}},
        TNegotiationCase{"WithdrawalIsAcknowledged",
                         {Iac, Will, Binary, Iac, Wont, Binary},
                         {Iac, Dont, Binary}},
        // ser2net's opening, as it comes on the wire.
        TNegotiationCase{"Ser2netsOpening",
                         {Iac, Will, 3,  Iac, Do,  3,    Iac, Will, 1,  Iac, Dont,
                          1,   Iac,  Do, 0,   Iac, Will, 0,   Iac,  Do, 44},
                         {Iac, Dont, 1}}),
    kivo_test::RowName());

TEST(TelnetCodecTest, StatesFollowTheServersAnswers) {
    TTelnetClient client;
    TBytes out;
    client.Start(out);
    // One agreement and two refusals, each for one direction: Do and Dont speak of the client's
    // side (Local), Wont of the server's (Remote).
    Feed(client, {Iac, Do, ComPortOption, Iac, Wont, Binary, Iac, Dont, SuppressGoAhead});
    EXPECT_EQ(client.Local(ComPortOption), TOptionState::Yes);
    EXPECT_EQ(client.Remote(Binary), TOptionState::No);
    // The server's Wont said nothing of the client's own Will Binary, so that request is still
    // open.
    EXPECT_EQ(client.Local(Binary), TOptionState::WantYes);
    EXPECT_EQ(client.Local(SuppressGoAhead), TOptionState::No);
}

TEST(TelnetCodecTest, ServersAnswersAreKeptInOrderUntilForgotten) {
    TTelnetClient client;
    const TBytes wire = {Iac, Sb, 44, 101, 0x00, 0x00, 0xE1, 0x00, Iac, Se, // 57600
                         Iac, Sb, 44, 105, 1,    Iac,  Se,                  // no flow control
                         Iac, Sb, 44, 105, 9,    Iac,  Se};                 // DTR off
    // Starts at 1, as 0 would only repeat the whole wire of the last size.
    for (std::size_t piece = 1; piece <= wire.size(); ++piece) {
        // One client serves all sizes, so the answers of the size before must go first or they
        // would pile up.
        client.ForgetAnswers(SetBaudRate);
        client.ForgetAnswers(SetControl);
        const TDecoded out = Feed(client, wire, piece);
        EXPECT_TRUE(out.Data.empty());
        // Answers are looked up by the client's own command, though the server sends that number
        // plus 100: 101 is found under SetBaudRate, 105 under SetControl.
        EXPECT_EQ(client.Answers(SetBaudRate), (std::vector<TBytes>{{0x00, 0x00, 0xE1, 0x00}}))
            << "pieces of " << piece;
        EXPECT_EQ(client.Answers(SetControl), (std::vector<TBytes>{{1}, {9}}))
            << "pieces of " << piece;
    }
    client.ForgetAnswers(SetControl);
    EXPECT_TRUE(client.Answers(SetControl).empty());
    // Forgetting one command's answers leaves those of the others.
    EXPECT_EQ(client.Answers(SetBaudRate).size(), 1u);
}

TEST(TelnetCodecTest, AnswersAreKeptUpToTheirLimit) {
    TTelnetClient client;
    TBytes wire;
    // i stays below 0xFF, so no value needs doubling here.
    for (int i = 0; i < 100; ++i)
        wire.insert(wire.end(), {Iac, Sb, 44, 107, static_cast<std::uint8_t>(i), Iac, Se});
    Feed(client, wire);
    ASSERT_EQ(client.Answers(NotifyModemState).size(), TTelnetClient::MaxAnswers);
    // The first answer is still there, so at the limit it is the later ones that are dropped, not
    // the oldest.
    EXPECT_EQ(client.Answers(NotifyModemState).front(), TBytes{0});
}

TEST(TelnetCodecTest, ClientsOwnCommandsFromTheServerAreNotTakenForAnswers) {
    TTelnetClient client;
    // The first subnegotiation has the client's number 1, not the server's 101; the second belongs
    // to option 24, not 44. Neither may end up as a rate that the server confirmed.
    Feed(client, {Iac, Sb, 44, 1, 0x00, 0x00, 0x25, 0x80, Iac, Se, Iac, Sb, 24, 1, Iac, Se});
    EXPECT_TRUE(client.Answers(SetBaudRate).empty());
}

TEST(TelnetCodecTest, FlowControlAnswersAreToldFromModemLineAnswers) {
    // Both kinds of answer come under SetControl, so the value alone tells them apart: 1 is a flow
    // control setting, 9 a DTR state.
    for (int value = 0; value <= 19; ++value) {
        const bool flow = value == 1 || value == 2 || value == 3 || value == 17 || value == 19;
        EXPECT_EQ(IsOutboundFlowControl(static_cast<std::uint8_t>(value)), flow) << value;
    }
}

TEST(TelnetCodecTest, FlowControlSuspendHoldsUntilResume) {
    TTelnetClient client;
    EXPECT_FALSE(client.Suspended());
    // Suspension concerns what the client sends: the 0x4B that arrives after it is still decoded.
    const TDecoded out = Feed(client, {Iac, Sb, 44, 108, Iac, Se, 0x4B}, 1);
    EXPECT_TRUE(client.Suspended());
    EXPECT_EQ(out.Data, TBytes{0x4B});
    // A later, separate Receive call lifts it, so the state lives in the client and not in one
    // call.
    Feed(client, {Iac, Sb, 44, 109, Iac, Se});
    EXPECT_FALSE(client.Suspended());
}

} // namespace
