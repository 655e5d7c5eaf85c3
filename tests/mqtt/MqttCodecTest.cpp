// The MQTT codec on its own, bytes in and bytes out: each packet a client sends, byte for byte as
// MQTT 3.1.1 lays it out; each packet a broker sends, whole and cut at every byte; each way a
// broker's stream can be malformed; the strings, topics and filters.
#include "mqtt/MqttCodec.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;
using kivo_test::PrintTo;

TBytes Bytes(std::string_view text) {
    return TBytes(text.begin(), text.end());
}

TBytes operator+(TBytes a, const TBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first n bytes of a packet: its head.
TBytes Head(const TBytes& packet, std::size_t n) {
    return TBytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
}

struct TEncodeCase {
    const char* Name;
    TBytes Encoded;
    TBytes Wire;
};

TMqttConnect FullConnect() {
    TMqttConnect c;
    c.ClientId = "kivo";
    c.KeepAliveSeconds = 10;
    c.Will = TMqttWill{"k/s", "{}", 1, true};
    c.UserName = "u";
    c.Password = "pw";
    return c;
}

TMqttConnect PlainConnect() {
    TMqttConnect c;
    c.ClientId = "kivo";
    c.KeepAliveSeconds = 10;
    return c;
}

class MqttEncodeTest : public testing::TestWithParam<TEncodeCase> {};

TEST_P(MqttEncodeTest, BytesAreThoseOfTheStandard) {
    EXPECT_EQ(GetParam().Encoded, GetParam().Wire);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, MqttEncodeTest,
    testing::Values(
        TEncodeCase{"ConnectPlain", EncodeConnect(PlainConnect()),
                    TBytes{0x10, 16, 0, 4} + Bytes("MQTT") + TBytes{4, 0x02, 0, 10, 0, 4} +
                        Bytes("kivo")},
        // Flags: user name, password, will retained at QoS 1, will, clean session.
        TEncodeCase{"ConnectWithWillAndLogin", EncodeConnect(FullConnect()),
                    TBytes{0x10, 32, 0, 4} + Bytes("MQTT") + TBytes{4, 0xEE, 0, 10, 0, 4} +
                        Bytes("kivo") + TBytes{0, 3} + Bytes("k/s") + TBytes{0, 2} + Bytes("{}") +
                        TBytes{0, 1} + Bytes("u") + TBytes{0, 2} + Bytes("pw")},
        TEncodeCase{"PublishQos0", EncodePublish({"a/b", "hi", 0, false, false, 0}),
                    TBytes{0x30, 7, 0, 3} + Bytes("a/bhi")},
        TEncodeCase{"PublishQos1Retained", EncodePublish({"a/b", "hi", 1, true, false, 10}),
                    TBytes{0x33, 9, 0, 3} + Bytes("a/b") + TBytes{0, 10} + Bytes("hi")},
        TEncodeCase{"PublishQos1Again", EncodePublish({"a", "", 1, false, true, 258}),
                    TBytes{0x3A, 5, 0, 1} + Bytes("a") + TBytes{1, 2}},
        // 3 bytes of topic and 125 of payload: a remaining length of 128, in two bytes.
        TEncodeCase{"LengthOf127", Head(EncodePublish({"t", std::string(124, 'x')}), 3),
                    TBytes{0x30, 0x7F, 0}},
        TEncodeCase{"LengthOf128", Head(EncodePublish({"t", std::string(125, 'x')}), 5),
                    TBytes{0x30, 0x80, 0x01, 0, 1}},
        TEncodeCase{"LengthOf16383", Head(EncodePublish({"t", std::string(16380, 'x')}), 3),
                    TBytes{0x30, 0xFF, 0x7F}},
        TEncodeCase{"LengthOf16384", Head(EncodePublish({"t", std::string(16381, 'x')}), 4),
                    TBytes{0x30, 0x80, 0x80, 0x01}},
        TEncodeCase{"Puback", EncodePuback(0x1234), TBytes{0x40, 2, 0x12, 0x34}},
        TEncodeCase{"Subscribe", EncodeSubscribe(1, {{"k/+/status", 0}, {"k/#", 1}}),
                    TBytes{0x82, 21, 0, 1, 0, 10} + Bytes("k/+/status") + TBytes{0, 0, 3} +
                        Bytes("k/#") + TBytes{1}},
        TEncodeCase{"Pingreq", EncodePingreq(), TBytes{0xC0, 0}},
        TEncodeCase{"Disconnect", EncodeDisconnect(), TBytes{0xE0, 0}}),
    kivo_test::RowName());

struct TDecodeCase {
    const char* Name;
    TBytes Wire;
    std::vector<TMqttPacket> Packets;
};

class MqttDecodeTest : public testing::TestWithParam<TDecodeCase> {};

// Whole, and cut into pieces of every size: the same packets.
TEST_P(MqttDecodeTest, ComeWholeHoweverCut) {
    const TDecodeCase& c = GetParam();
    for (std::size_t piece = 1; piece <= c.Wire.size(); ++piece) {
        TMqttDecoder decoder;
        std::vector<TMqttPacket> packets;
        for (std::size_t at = 0; at < c.Wire.size(); at += piece) {
            const std::size_t n = std::min(piece, c.Wire.size() - at);
            ASSERT_FALSE(decoder.Receive(std::span(c.Wire.data() + at, n), packets))
                << "pieces of " << piece;
        }
        EXPECT_EQ(packets, c.Packets) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, MqttDecodeTest,
    testing::Values(
        TDecodeCase{"Connack", {0x20, 2, 0, 0}, {TMqttConnack{false, 0}}},
        TDecodeCase{"ConnackSessionPresent", {0x20, 2, 1, 0}, {TMqttConnack{true, 0}}},
        TDecodeCase{"ConnackRefused", {0x20, 2, 0, 5}, {TMqttConnack{false, 5}}},
        TDecodeCase{"PublishQos0Retained",
                    TBytes{0x31, 5, 0, 1} + Bytes("t{}"),
                    {TMqttPublish{"t", "{}", 0, true, false, 0}}},
        TDecodeCase{"PublishQos1",
                    TBytes{0x32, 6, 0, 1} + Bytes("t") + TBytes{0, 7} + Bytes("x"),
                    {TMqttPublish{"t", "x", 1, false, false, 7}}},
        TDecodeCase{"PublishEmptyPayload",
                    TBytes{0x30, 3, 0, 1} + Bytes("t"),
                    {TMqttPublish{"t", "", 0, false, false, 0}}},
        TDecodeCase{"PublishUtf8Topic",
                    TBytes{0x30, 5, 0, 3} + Bytes("\xc3\xa9/"),
                    {TMqttPublish{"\xc3\xa9/", "", 0, false, false, 0}}},
        TDecodeCase{"Acks",
                    {0x40, 2, 0, 1, 0x50, 2, 0, 2, 0x62, 2, 0, 3, 0x70, 2, 0, 4, 0xB0, 2, 0, 5},
                    {TMqttAck{Mqtt::Puback, 1}, TMqttAck{Mqtt::Pubrec, 2},
                     TMqttAck{Mqtt::Pubrel, 3}, TMqttAck{Mqtt::Pubcomp, 4},
                     TMqttAck{Mqtt::Unsuback, 5}}},
        TDecodeCase{"Suback", {0x90, 5, 0, 9, 0, 1, 0x80}, {TMqttSuback{9, {0, 1, 0x80}}}},
        TDecodeCase{"Pingresp", {0xD0, 0}, {TMqttPingresp{}}},
        TDecodeCase{"SeveralInARow",
                    {0x20, 2, 0, 0, 0xD0, 0, 0x40, 2, 1, 0},
                    {TMqttConnack{}, TMqttPingresp{}, TMqttAck{Mqtt::Puback, 256}}}),
    kivo_test::RowName());

TEST(MqttDecodeTest, LongPayloadWithAFourByteLengthComesWhole) {
    const std::string payload(2100000, 'p'); // a remaining length over 2097151: four bytes
    const TBytes wire = EncodePublish({"kivo/a/state", payload});
    ASSERT_EQ(wire[4] & 0x80, 0);
    ASSERT_NE(wire[3] & 0x80, 0);
    TMqttDecoder decoder;
    std::vector<TMqttPacket> packets;
    ASSERT_FALSE(decoder.Receive(wire, packets));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(std::get<TMqttPublish>(packets[0]).Payload, payload);
}

struct TProblemCase {
    const char* Name;
    TBytes Wire;
    TMqttProblem Problem;
};

class MqttProblemTest : public testing::TestWithParam<TProblemCase> {};

// The problem is found, and found again for whatever follows; no packet after it.
TEST_P(MqttProblemTest, IsFoundAndKept) {
    const TProblemCase& c = GetParam();
    TMqttDecoder decoder(1024);
    std::vector<TMqttPacket> packets;
    const auto problem = decoder.Receive(c.Wire, packets);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, c.Problem);
    EXPECT_FALSE(MqttProblemText(*problem).empty());
    const TBytes ping{0xD0, 0};
    packets.clear();
    EXPECT_EQ(decoder.Receive(ping, packets), c.Problem);
    EXPECT_TRUE(packets.empty());
}

using P = TMqttProblem;
INSTANTIATE_TEST_SUITE_P(
    Malformed, MqttProblemTest,
    testing::Values(
        TProblemCase{"Connect", {0x10, 0}, {P::NotFromServer, Mqtt::Connect}},
        TProblemCase{"Subscribe", {0x82, 0}, {P::NotFromServer, Mqtt::Subscribe}},
        TProblemCase{"Pingreq", {0xC0, 0}, {P::NotFromServer, Mqtt::Pingreq}},
        TProblemCase{"TypeZero", {0x00, 0}, {P::NotFromServer, 0}},
        TProblemCase{"TypeFifteen", {0xF0, 0}, {P::NotFromServer, 15}},
        TProblemCase{"PubackWithFlags", {0x41, 2, 0, 1}, {P::BadFlags, Mqtt::Puback}},
        TProblemCase{"PubrelWithoutFlags", {0x60, 2, 0, 1}, {P::BadFlags, Mqtt::Pubrel}},
        TProblemCase{"LengthInFiveBytes",
                     {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 1},
                     {P::LengthTooLong, Mqtt::Publish}},
        TProblemCase{"LargerThanTaken", {0x30, 0xFF, 0x0F}, {P::TooLarge, Mqtt::Publish}},
        TProblemCase{"ConnackShort", {0x20, 1, 0}, {P::BadLength, Mqtt::Connack}},
        TProblemCase{"ConnackFlags", {0x20, 2, 2, 0}, {P::BadReturnCode, Mqtt::Connack}},
        TProblemCase{"PubackLong", {0x40, 3, 0, 1, 0}, {P::BadLength, Mqtt::Puback}},
        TProblemCase{"PubackIdZero", {0x40, 2, 0, 0}, {P::ZeroPacketId, Mqtt::Puback}},
        TProblemCase{"PingrespWithBody", {0xD0, 1, 0}, {P::BadLength, Mqtt::Pingresp}},
        TProblemCase{"SubackWithoutCodes", {0x90, 2, 0, 1}, {P::BadLength, Mqtt::Suback}},
        TProblemCase{"SubackCode3", {0x90, 3, 0, 1, 3}, {P::BadReturnCode, Mqtt::Suback}},
        TProblemCase{"PublishQos3",
                     TBytes{0x36, 5, 0, 1} + Bytes("t") + TBytes{0, 1},
                     {P::BadQos, Mqtt::Publish}},
        TProblemCase{
            "PublishDupQos0", TBytes{0x38, 3, 0, 1} + Bytes("t"), {P::BadQos, Mqtt::Publish}},
        TProblemCase{"PublishTopicCut", {0x30, 2, 0, 5}, {P::BadLength, Mqtt::Publish}},
        TProblemCase{"PublishEmptyTopic", {0x30, 2, 0, 0}, {P::BadTopic, Mqtt::Publish}},
        TProblemCase{
            "PublishWildcard", TBytes{0x30, 5, 0, 3} + Bytes("a/#"), {P::BadTopic, Mqtt::Publish}},
        TProblemCase{"PublishNotUtf8",
                     TBytes{0x30, 4, 0, 2} + TBytes{0xC0, 0xAF},
                     {P::BadString, Mqtt::Publish}},
        TProblemCase{
            "PublishNul", TBytes{0x30, 4, 0, 2} + TBytes{'a', 0}, {P::BadString, Mqtt::Publish}},
        TProblemCase{"PublishIdZero",
                     TBytes{0x32, 5, 0, 1} + Bytes("t") + TBytes{0, 0},
                     {P::ZeroPacketId, Mqtt::Publish}},
        TProblemCase{
            "PublishWithoutId", TBytes{0x32, 3, 0, 1} + Bytes("t"), {P::BadLength, Mqtt::Publish}},
        TProblemCase{
            "AfterAGoodPacket", {0x20, 2, 0, 0, 0x10, 0}, {P::NotFromServer, Mqtt::Connect}}),
    kivo_test::RowName());

TEST(MqttStringTest, Utf8AsTheStandardHasIt) {
    EXPECT_TRUE(IsMqttString(""));
    EXPECT_TRUE(IsMqttString("kivo/bench-3"));
    EXPECT_TRUE(IsMqttString("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")); // é € 😀
    EXPECT_FALSE(IsMqttString(std::string("a\0b", 3)));
    EXPECT_FALSE(IsMqttString("\xc0\xaf"));         // overlong "/"
    EXPECT_FALSE(IsMqttString("\xed\xa0\x80"));     // a surrogate
    EXPECT_FALSE(IsMqttString("\xf4\x90\x80\x80")); // past U+10FFFF
    EXPECT_FALSE(IsMqttString("\xe2\x82"));         // cut short
    EXPECT_FALSE(IsMqttString("\x80"));
}

TEST(MqttTopicTest, PublishTopicsHaveNoWildcard) {
    EXPECT_TRUE(IsPublishTopic("kivo/bench-3/records"));
    EXPECT_FALSE(IsPublishTopic(""));
    EXPECT_FALSE(IsPublishTopic("kivo/+/state"));
    EXPECT_FALSE(IsPublishTopic("kivo/#"));
    EXPECT_FALSE(IsPublishTopic(std::string(65536, 'a')));
}

TEST(MqttTopicTest, FiltersMatchAsTheStandardSays) {
    struct TCase {
        const char* Filter;
        const char* Topic;
        bool Matches;
    };
    for (const TCase& c : {TCase{"kivo/+/status", "kivo/bench-3/status", true},
                           TCase{"kivo/+/status", "kivo/bench-3/state", false},
                           TCase{"kivo/+/status", "kivo/a/b/status", false},
                           TCase{"kivo/#", "kivo", true}, TCase{"kivo/#", "kivo/a/b", true},
                           TCase{"#", "kivo/a", true}, TCase{"#", "$SYS/broker", false},
                           TCase{"+/a", "$SYS/a", false}, TCase{"kivo/+", "kivo/", true},
                           TCase{"kivo", "kivo/a", false}, TCase{"kivo/a", "kivo", false}})
        EXPECT_EQ(TopicMatches(c.Filter, c.Topic), c.Matches) << c.Filter << " " << c.Topic;
}

} // namespace
