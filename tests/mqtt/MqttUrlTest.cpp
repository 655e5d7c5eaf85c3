// A broker's URL taken apart, as a table: the forms it takes, and each problem with the part that
// is wrong; a password is never taken.
#include "mqtt/MqttUrl.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

namespace {

using kivo_test::PrintTo;
using P = TMqttUrlProblem;

struct TUrlCase {
    const char* Name;
    const char* Text;
    std::variant<TMqttUrl, TMqttUrlProblem> Parsed;
};

TMqttUrl Url(bool tls, const char* host, std::uint16_t port,
             std::optional<std::string> user = std::nullopt) {
    return TMqttUrl{tls, host, port, std::move(user)};
}

class MqttUrlTest : public testing::TestWithParam<TUrlCase> {};

TEST_P(MqttUrlTest, IsTakenApartOrRefusedWithItsFault) {
    const TUrlCase& c = GetParam();
    const auto parsed = ParseMqttUrl(c.Text);
    ASSERT_EQ(parsed.index(), c.Parsed.index()) << c.Text;
    if (const auto* url = std::get_if<TMqttUrl>(&parsed)) {
        const TMqttUrl& expected = std::get<TMqttUrl>(c.Parsed);
        EXPECT_EQ(url->Tls, expected.Tls);
        EXPECT_EQ(url->Host, expected.Host);
        EXPECT_EQ(url->Port, expected.Port);
        EXPECT_EQ(url->UserName, expected.UserName);
        // Written out again, it is the same broker.
        const auto again = ParseMqttUrl(MqttUrlText(*url));
        ASSERT_TRUE(std::holds_alternative<TMqttUrl>(again));
        EXPECT_EQ(std::get<TMqttUrl>(again).Host, url->Host);
        EXPECT_EQ(std::get<TMqttUrl>(again).Port, url->Port);
    } else {
        EXPECT_EQ(std::get<TMqttUrlProblem>(parsed), std::get<TMqttUrlProblem>(c.Parsed));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MqttUrlTest,
    testing::Values(
        TUrlCase{"HostAlone", "mqtt://broker", Url(false, "broker", 1883)},
        TUrlCase{"HostAndPort", "mqtt://10.0.0.2:1884", Url(false, "10.0.0.2", 1884)},
        TUrlCase{"TrailingSlash", "mqtt://broker/", Url(false, "broker", 1883)},
        TUrlCase{"Tls", "mqtts://broker.line-3.example", Url(true, "broker.line-3.example", 8883)},
        TUrlCase{"SchemeInCapitals", "MQTT://broker:1", Url(false, "broker", 1)},
        TUrlCase{"Ipv6", "mqtt://[::1]:1883", Url(false, "::1", 1883)},
        TUrlCase{"Ipv6WithoutPort", "mqtts://[fe80::1%eth0]", Url(true, "fe80::1%eth0", 8883)},
        TUrlCase{"UserName", "mqtt://line-3@broker", Url(false, "broker", 1883, "line-3")},
        TUrlCase{"Password", "mqtt://line-3:secret@broker", P{P::Password, "line-3"}},
        TUrlCase{"EmptyUserAndPassword", "mqtt://:secret@broker", P{P::Password, ""}},
        TUrlCase{"OtherScheme", "tcp://broker:1883", P{P::NotMqtt, "tcp"}},
        TUrlCase{"NoScheme", "broker:1883", P{P::NotMqtt, "broker:1883"}},
        TUrlCase{"NoHost", "mqtt://:1883", P{P::NoHost, ""}},
        TUrlCase{"Nothing", "mqtt://", P{P::NoHost, ""}},
        TUrlCase{"PortZero", "mqtt://broker:0", P{P::BadPort, "0"}},
        TUrlCase{"PortTooLarge", "mqtt://broker:65536", P{P::BadPort, "65536"}},
        TUrlCase{"PortNotANumber", "mqtt://broker:x", P{P::BadPort, "x"}},
        TUrlCase{"PortEmpty", "mqtt://broker:", P{P::BadPort, ""}},
        TUrlCase{"Path", "mqtt://broker/kivo", P{P::SomethingAfter, "/kivo"}},
        TUrlCase{"Query", "mqtt://broker?x=1", P{P::SomethingAfter, "?x=1"}},
        TUrlCase{"Ipv6WithoutBrackets", "mqtt://::1:1883", P{P::Ipv6Brackets, "::1:1883"}},
        TUrlCase{"BracketUnclosed", "mqtt://[::1:1883", P{P::Ipv6Brackets, "[::1:1883"}},
        TUrlCase{"BadHost", "mqtt://bro ker", P{P::BadHost, "bro ker"}},
        TUrlCase{"AfterBracket", "mqtt://[::1]x", P{P::SomethingAfter, "x"}}),
    kivo_test::RowName());

} // namespace
