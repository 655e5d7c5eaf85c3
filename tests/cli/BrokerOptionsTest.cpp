// kivo-flash's broker options: --mqtt and --fleet with their URL, topic and login, as a table of
// command lines and what comes of them; the login read from a file or the environment, never a
// URL. Built for every platform.
#include "NamedRow.h"
#include "Options.h"
#include "Platform.h"
#include "TestFolder.h"

#include "mqtt/MqttClient.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using TLines = std::vector<std::string>;
using TEnv = std::map<std::string, std::string>;
using kivo_test::PrintTo;

struct TBrokerCase {
    const char* Name;
    TLines Args; // "IMAGE", "LOGIN" and "BAD": the test's image, login file, and a broken one
    TEnv Environment{};           // the process's variables, as the parser sees them
    const char* ErrHas = nullptr; // a usage error that says this; else the options below
    bool Fleet = false;
    std::string Host{};
    std::uint16_t Port = 0;
    bool Tls = false;
    std::string Topic{};
    std::optional<std::string> User{};
    std::optional<std::string> Password{};
};

class BrokerOptionsTest : public testing::TestWithParam<TBrokerCase> {};

TEST_P(BrokerOptionsTest, AreTakenOrRefused) {
    const TBrokerCase& c = GetParam();
    TTestFolder folder;
    const std::string login = folder.Write("login", "line-3:pa:ss word\r\nsecond line\n").string();
    const std::string bad = folder.Write("bad", "no colon here\n").string();
    const std::string image = folder.Write("fw.kbf", std::string(64, 'x')).string();
    TLines args{"kivo-flash"};
    for (const std::string& arg : c.Args)
        args.push_back(arg == "LOGIN" ? login : arg == "BAD" ? bad : arg == "IMAGE" ? image : arg);
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    std::ostringstream out, err;
    const auto environment = [&](const char* name) -> std::optional<std::string> {
        const auto it = c.Environment.find(name);
        return it == c.Environment.end() ? std::nullopt : std::optional(it->second);
    };
    const auto result =
        OptionsOfCommandLineWith(static_cast<int>(argv.size()), argv.data(), out, err, environment);
    // A build without TLS refuses mqtts:// when it reads it.
    const char* errHas = c.Tls && TlsLibrary().empty() ? "mqtts:// needs TLS" : c.ErrHas;
    if (errHas) {
        ASSERT_TRUE(std::holds_alternative<int>(result)) << err.str();
        EXPECT_EQ(std::get<int>(result), 2);
        EXPECT_NE(err.str().find(errHas), std::string::npos) << err.str();
        // A password is never repeated back.
        EXPECT_EQ(err.str().find("s3cret"), std::string::npos) << err.str();
        return;
    }
    ASSERT_TRUE(std::holds_alternative<TFlashOptions>(result)) << err.str();
    const TFlashOptions& o = std::get<TFlashOptions>(result);
    ASSERT_TRUE(o.Mqtt);
    EXPECT_EQ(o.Fleet, c.Fleet);
    EXPECT_EQ(o.Mqtt->Host, c.Host);
    EXPECT_EQ(o.Mqtt->Port, c.Port);
    EXPECT_EQ(o.Mqtt->Tls, c.Tls);
    // A station's topic is kivo/HOST unless given.
    EXPECT_EQ(o.MqttTopic, c.Topic.empty() ? "kivo/" + HostName() : c.Topic);
    EXPECT_EQ(o.MqttUser, c.User);
    EXPECT_EQ(o.MqttPassword, c.Password);
}

const TLines Station{"--port", "ttyUSB0", "--station", "IMAGE"};

TLines operator+(TLines a, const TLines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Options, BrokerOptionsTest,
    testing::Values(
        TBrokerCase{"Station",
                    Station + TLines{"--mqtt", "mqtt://broker"},
                    {},
                    nullptr,
                    false,
                    "broker",
                    1883},
        TBrokerCase{"StationTopicAndTls",
                    Station + TLines{"--mqtt", "mqtts://broker:9000", "--mqtt-topic", "line/3"},
                    {},
                    nullptr,
                    false,
                    "broker",
                    9000,
                    true,
                    "line/3"},
        TBrokerCase{"LoginFromAFile",
                    Station + TLines{"--mqtt", "mqtt://broker", "--mqtt-credentials", "LOGIN"},
                    {},
                    nullptr,
                    false,
                    "broker",
                    1883,
                    false,
                    "",
                    "line-3",
                    "pa:ss word"},
        TBrokerCase{"FileBeforeEnvironment",
                    Station + TLines{"--mqtt", "mqtt://broker", "--mqtt-credentials", "LOGIN"},
                    {{"KIVO_MQTT_USER", "other"}, {"KIVO_MQTT_PASSWORD", "other"}},
                    nullptr,
                    false,
                    "broker",
                    1883,
                    false,
                    "",
                    "line-3",
                    "pa:ss word"},
        TBrokerCase{"LoginFromTheEnvironment",
                    Station + TLines{"--mqtt", "mqtt://broker"},
                    {{"KIVO_MQTT_USER", "line-4"}, {"KIVO_MQTT_PASSWORD", "pw"}},
                    nullptr,
                    false,
                    "broker",
                    1883,
                    false,
                    "",
                    "line-4",
                    "pw"},
        TBrokerCase{"UserInUrlPasswordInEnvironment",
                    Station + TLines{"--mqtt", "mqtt://line-5@broker"},
                    {{"KIVO_MQTT_USER", "other"}, {"KIVO_MQTT_PASSWORD", "pw"}},
                    nullptr,
                    false,
                    "broker",
                    1883,
                    false,
                    "",
                    "line-5",
                    "pw"},
        TBrokerCase{"Fleet",
                    {"--fleet", "mqtt://broker", "--serve", "8080"},
                    {},
                    nullptr,
                    true,
                    "broker",
                    1883,
                    false,
                    "kivo"},
        TBrokerCase{"FleetPrefix",
                    {"--fleet", "mqtt://[::1]:1884", "--serve", "8080", "--mqtt-topic", "line"},
                    {},
                    nullptr,
                    true,
                    "::1",
                    1884,
                    false,
                    "line"},
        TBrokerCase{"PasswordInTheUrl",
                    Station + TLines{"--mqtt", "mqtt://u:s3cret@broker"},
                    {},
                    "the broker's password is not taken from the command line"},
        TBrokerCase{"PasswordInTheFleetsUrl",
                    {"--fleet", "mqtt://u:s3cret@broker", "--serve", "8080"},
                    {},
                    "the broker's password is not taken from the command line"},
        TBrokerCase{"NotABroker",
                    Station + TLines{"--mqtt", "http://broker"},
                    {},
                    "\"http://broker\": not a broker's URL"},
        TBrokerCase{"BadPort",
                    Station + TLines{"--mqtt", "mqtt://broker:0"},
                    {},
                    "the port \"0\" is not from 1 to 65535"},
        TBrokerCase{"WithoutStation",
                    {"--port", "ttyUSB0", "--mqtt", "mqtt://broker", "IMAGE"},
                    {},
                    "--mqtt: goes with --station"},
        TBrokerCase{"TopicWithoutBroker",
                    Station + TLines{"--mqtt-topic", "a/b"},
                    {},
                    "--mqtt-topic: goes with --mqtt or --fleet"},
        TBrokerCase{"TopicWithAWildcard",
                    Station + TLines{"--mqtt", "mqtt://b", "--mqtt-topic", "kivo/+"},
                    {},
                    "without \"+\" or \"#\""},
        TBrokerCase{"TopicWithAnEmptyLevel",
                    Station + TLines{"--mqtt", "mqtt://b", "--mqtt-topic", "kivo//a"},
                    {},
                    "has an empty level"},
        TBrokerCase{"LoginFileMissing",
                    Station + TLines{"--mqtt", "mqtt://b", "--mqtt-credentials", "/nonexistent/x"},
                    {},
                    "cannot read the broker's login from"},
        TBrokerCase{"LoginFileWithoutColon",
                    Station + TLines{"--mqtt", "mqtt://b", "--mqtt-credentials", "BAD"},
                    {},
                    "its first line must be USER:PASSWORD"},
        TBrokerCase{"LoginFileForAnotherUser",
                    Station + TLines{"--mqtt", "mqtt://x@b", "--mqtt-credentials", "LOGIN"},
                    {},
                    "the URL names the user \"x\""},
        TBrokerCase{"PasswordWithoutUser",
                    Station + TLines{"--mqtt", "mqtt://b"},
                    {{"KIVO_MQTT_PASSWORD", "s3cret"}},
                    "is set, but no user"},
        TBrokerCase{"FleetWithoutServe", {"--fleet", "mqtt://b"}, {}, "--fleet: goes with --serve"},
        TBrokerCase{"FleetWithAPort",
                    {"--fleet", "mqtt://b", "--serve", "1", "--port", "x"},
                    {},
                    "--fleet: takes no --port"},
        TBrokerCase{"FleetWithAnImage",
                    {"--fleet", "mqtt://b", "--serve", "1", "IMAGE"},
                    {},
                    "--fleet: takes no IMAGE"},
        TBrokerCase{"ListPortsWithABroker",
                    {"--list-ports", "--mqtt", "mqtt://b"},
                    {},
                    "--list-ports: takes no --mqtt"},
        TBrokerCase{"ARecipeHoldsNoBroker",
                    Station + TLines{"--mqtt", "mqtt://b", "--write-recipe", "r.json"},
                    {},
                    "--mqtt: a recipe does not hold it"}),
    kivo_test::RowName());

} // namespace
