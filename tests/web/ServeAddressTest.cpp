// --serve's address: "[ADDR:]PORT", as a table of what is taken and what is refused.
#include "NamedRow.h"

#include "web/ServeAddress.h"

#include <gtest/gtest.h>

namespace {

// A row with a Host expects the address to be taken; one without expects a refusal, and then only
// ProblemHas is compared, not Port or Loopback.
struct TAddressCase {
    const char* Name;
    const char* Text;
    const char* Host; // nullptr: refused
    std::uint16_t Port;
    bool Loopback;
    const char* ProblemHas = "";
};

using kivo_test::PrintTo;

class ServeAddressTest : public testing::TestWithParam<TAddressCase> {};

TEST_P(ServeAddressTest, TakesPortAfterAnAddress) {
    const TAddressCase& c = GetParam();
    const TServeAddressParse parsed = ParseServeAddress(c.Text);
    // A refusal must say both what is wrong with this text and which form is expected.
    if (c.Host == nullptr) {
        EXPECT_FALSE(parsed.Address);
        EXPECT_NE(parsed.Problem.find(c.ProblemHas), std::string::npos) << parsed.Problem;
        EXPECT_NE(parsed.Problem.find("ADDR:PORT"), std::string::npos) << parsed.Problem;
        return;
    }
    // Stops the test here on a refusal, since the lines below dereference the optional.
    ASSERT_TRUE(parsed.Address) << parsed.Problem;
    EXPECT_EQ(parsed.Address->Host, c.Host);
    EXPECT_EQ(parsed.Address->Port, c.Port);
    EXPECT_EQ(parsed.Address->IsLoopback(), c.Loopback);
    // Checks the way back to text. "[::1]:8080" gives the host "::1", so the text must put the
    // brackets back: "::1:8080" is refused, as a row below shows.
    EXPECT_EQ(ParseServeAddress(ServeAddressText(*parsed.Address)).Address->Host, c.Host);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServeAddressTest,
    testing::Values(
        TAddressCase{"PortAlone", "8080", "127.0.0.1", 8080, true},
        TAddressCase{"FreePort", "0", "127.0.0.1", 0, true},
        TAddressCase{"EveryAddress", "0.0.0.0:80", "0.0.0.0", 80, false},
        TAddressCase{"OtherLoopback", "127.0.0.2:8080", "127.0.0.2", 8080, true},
        TAddressCase{"Lan", "10.0.0.5:8080", "10.0.0.5", 8080, false},
        TAddressCase{"Ipv6Loopback", "[::1]:8080", "::1", 8080, true},
        TAddressCase{"Ipv6Any", "[::]:8080", "::", 8080, false},
        TAddressCase{"Ipv6WithoutBrackets", "::1:8080", nullptr, 0, false, "in brackets"},
        TAddressCase{"HostName", "localhost:8080", nullptr, 0, false, "not an IP address"},
        TAddressCase{"NoAddress", ":8080", nullptr, 0, false, "not an IP address"},
        TAddressCase{"NoPort", "127.0.0.1:", nullptr, 0, false, "not a port number"},
        TAddressCase{"Word", "web", nullptr, 0, false, "\"web\" is not a port number"},
        TAddressCase{"TooLarge", "65536", nullptr, 0, false, "65536 is out of range"},
        TAddressCase{"Negative", "-1", nullptr, 0, false, "not a port number"}),
    kivo_test::RowName());

} // namespace
