// Network ports' names: which names are network ports, how they are taken apart, what is wrong
// with a malformed one, and the words and hints for a network port's errors.
#include "link/NetPortName.h"
#include "link/ComPort.h"
#include "link/PortError.h"
#include "link/TcpSocket.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how names of network ports are recognised, split and printed back, and how failures on
// such ports are put into words. Rows of constant tables feed parameterised tests: a name goes
// through IsNetworkPortName and ParseNetworkPortName, which gives either the parts or a problem
// text, and the tests compare one or the other. The later tables start from an error kind or a
// hand-built EComPort and compare the hint and the description made from it. No port is opened, so
// rows can name hosts that do not exist, and the tests share no state and need no order.
struct TNameCase {
    const char* Label;
    const char* Name;
    TNetPortScheme Scheme;
    const char* Host;
    std::uint16_t Port;
    // Host and port joined again. An IPv6 host is stored without its brackets and gets them back
    // here: "::1" and 65535 give "[::1]:65535".
    const char* Address; // NetPortAddressText
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the type. Without it a failing row would be shown as raw bytes instead of its label.
void PrintTo(const TNameCase& c, std::ostream* os) {
    *os << c.Label;
}

class NetPortNameTest : public testing::TestWithParam<TNameCase> {};

TEST_P(NetPortNameTest, WellFormedNameIsTakenApart) {
    const TNameCase& c = GetParam();
    EXPECT_TRUE(IsNetworkPortName(c.Name));
    const TNetPortNameParse parsed = ParseNetworkPortName(c.Name);
    // Has to be an ASSERT: the lines below dereference Name, which is empty when the parse failed.
    // The problem text is printed to say why.
    ASSERT_TRUE(parsed.Name) << parsed.Problem;
    EXPECT_EQ(parsed.Problem, "");
    EXPECT_EQ(parsed.Name->Scheme, c.Scheme);
    EXPECT_EQ(parsed.Name->Host, c.Host);
    EXPECT_EQ(parsed.Name->Port, c.Port);
    EXPECT_EQ(NetPortAddressText(*parsed.Name), c.Address);
}

constexpr auto Rfc2217 = TNetPortScheme::Rfc2217;
constexpr auto RawTcp = TNetPortScheme::RawTcp;

// The rows include both ends of the port range, 1 and 65535, and show that the scheme's case does
// not matter and that an IPv6 zone such as "%eth0" stays part of the host. The label becomes the
// last part of the test's name, so within a table it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, NetPortNameTest,
    testing::Values(
        TNameCase{"Ipv4", "rfc2217://10.0.0.5:4001", Rfc2217, "10.0.0.5", 4001, "10.0.0.5:4001"},
        TNameCase{"HostName", "rfc2217://rack-3.lab_a.example:7000", Rfc2217,
                  "rack-3.lab_a.example", 7000, "rack-3.lab_a.example:7000"},
        TNameCase{"RawTcp", "socket://localhost:1", RawTcp, "localhost", 1, "localhost:1"},
        TNameCase{"Ipv6InBrackets", "socket://[::1]:65535", RawTcp, "::1", 65535, "[::1]:65535"},
        TNameCase{"Ipv6WithZone", "rfc2217://[fe80::1%eth0]:4001", Rfc2217, "fe80::1%eth0", 4001,
                  "[fe80::1%eth0]:4001"},
        TNameCase{"SchemeInCapitals", "RFC2217://10.0.0.5:4001", Rfc2217, "10.0.0.5", 4001,
                  "10.0.0.5:4001"}),
    [](const auto& info) { return std::string(info.param.Label); });

struct TMalformedCase {
    const char* Label;
    const char* Name;
    // Only a fragment of the problem, because the full text also holds the accepted forms, which
    // the test checks separately for each row.
    const char* ProblemHas;
};

void PrintTo(const TMalformedCase& c, std::ostream* os) {
    *os << c.Label;
}

class MalformedNameTest : public testing::TestWithParam<TMalformedCase> {};

TEST_P(MalformedNameTest, ProblemSaysWhatAndHow) {
    const TMalformedCase& c = GetParam();
    EXPECT_TRUE(IsNetworkPortName(c.Name));
    const TNetPortNameParse parsed = ParseNetworkPortName(c.Name);
    EXPECT_FALSE(parsed.Name);
    EXPECT_NE(parsed.Problem.find(c.ProblemHas), std::string::npos) << parsed.Problem;
    EXPECT_NE(parsed.Problem.find("rfc2217://HOST:PORT or socket://HOST:PORT"), std::string::npos)
        << parsed.Problem;
}

// 4294967297 is 2^32 + 1: cut to 32 bits it would become 1 and pass as a valid port, so the range
// has to be checked before any narrowing. "-1" is reported as not being a number, not as out of
// range. In "::1:4001" nothing shows where the address ends and the port begins, hence the demand
// for brackets.
INSTANTIATE_TEST_SUITE_P(
    Names, MalformedNameTest,
    testing::Values(
        TMalformedCase{"NothingAfterTheScheme", "rfc2217://", "no host and port"},
        TMalformedCase{"NoPort", "rfc2217://host", "no port after the host"},
        TMalformedCase{"EmptyPort", "rfc2217://host:", "no port after the host"},
        TMalformedCase{"PortZero", "rfc2217://host:0", "the port 0 is out of range"},
        TMalformedCase{"PortTooLarge", "rfc2217://host:99999", "the port 99999 is out of range"},
        TMalformedCase{"PortFarTooLarge", "rfc2217://host:4294967297", "out of range"},
        TMalformedCase{"PortNotANumber", "socket://[::1]:x", "the port \"x\" is not a number"},
        TMalformedCase{"NegativePort", "socket://host:-1", "is not a number"},
        TMalformedCase{"NoHost", "socket://:4001", "no host before the port"},
        TMalformedCase{"Ipv6WithoutBrackets", "rfc2217://::1:4001", "must be written in brackets"},
        TMalformedCase{"UnclosedBracket", "rfc2217://[::1:4001", "no closing bracket"},
        TMalformedCase{"NotIpv6InBrackets", "rfc2217://[host]:4001", "is not an IPv6 address"},
        TMalformedCase{"Ipv6WithEmptyZone", "rfc2217://[fe80::1%]:4001",
                       "\"fe80::1%\" in brackets is not an IPv6 address"},
        TMalformedCase{"NoPortAfterBrackets", "rfc2217://[::1]", "no port after the host"},
        TMalformedCase{"PathAfterThePort", "rfc2217://host:4001/x", "\"/x\" does"},
        TMalformedCase{"OptionsAfterThePort", "rfc2217://host:4001?logging=debug",
                       "\"?logging=debug\" does"},
        TMalformedCase{"UserInfo", "rfc2217://me@host:4001", "is not a host name or address"},
        TMalformedCase{"UnknownScheme", "telnet://host:23", "\"telnet://\" is not a kind"}),
    [](const auto& info) { return std::string(info.param.Label); });

// A plain TEST, so its full name has no "Names/" prefix: a filter of "NetPortNameTest.*" runs this
// test but not the rows of the table above.
TEST(NetPortNameTest, LocalNamesAreNoNetworkPorts) {
    // The last entries are near misses: one slash instead of two, an empty scheme, an empty name,
    // and a scheme that begins with a digit.
    for (const char* name :
         {"ttyUSB0", "/dev/serial/by-id/usb-FTDI_x-if00-port0", "lines/dev0", "COM3",
          "\\\\.\\COM10", "rfc2217:/host:4001", "://host:1", "", "1tcp://host:1"})
        EXPECT_FALSE(IsNetworkPortName(name)) << name;
}

struct THintCase {
    const char* Label;
    TPortErrorKind Kind;
    const char* Port;
    const char* Hint; // the whole hint; "" for none
};

void PrintTo(const THintCase& c, std::ostream* os) {
    *os << c.Label;
}

class NetworkPortHintTest : public testing::TestWithParam<THintCase> {};

// Compares whole hints, so a change of wording in NetworkPortErrorHint has to be made in the table
// too.
TEST_P(NetworkPortHintTest, HintNamesTheHostAndThePort) {
    const THintCase& c = GetParam();
    EXPECT_EQ(NetworkPortErrorHint(c.Kind, c.Port), c.Hint);
    // The hint of any port's error gives the same for a network port, without looking for a
    // device file of that name.
    EXPECT_EQ(PortErrorHint(c.Kind, c.Port, TUserIds{}), c.Hint);
}

// The scheme decides how the port is described: "its RFC 2217 port" for rfc2217, "its raw TCP
// port" for socket. A host named alone is written without brackets, as in "running on ::1". The
// last three kinds have no hint particular to networks and must give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NetworkPortHintTest,
    testing::Values(
        THintCase{"Unreachable", TPortErrorKind::Unreachable, "rfc2217://10.0.0.5:4001",
                  "is ser2net running on 10.0.0.5, and is 4001 its RFC 2217 port?"},
        THintCase{"UnreachableRawTcp", TPortErrorKind::Unreachable, "socket://[::1]:4002",
                  "is ser2net running on ::1, and is 4002 its raw TCP port?"},
        THintCase{"NotFound", TPortErrorKind::NotFound, "rfc2217://rack.invalid:4001",
                  "there is no host rack.invalid: check its name, or give its address."},
        THintCase{"Busy", TPortErrorKind::Busy, "rfc2217://10.0.0.5:4001",
                  "10.0.0.5:4001 took the connection and closed it: another client may have the "
                  "port (ser2net serves one at a time), or the server does not let this machine "
                  "in."},
        THintCase{"Unsupported", TPortErrorKind::Unsupported, "rfc2217://10.0.0.5:4001",
                  "the server at 10.0.0.5:4001 does not set its line as asked: is 4001 its RFC "
                  "2217 port, and does its line take the bit rate? On a raw TCP port, use "
                  "socket://10.0.0.5:4001."},
        THintCase{"HungUp", TPortErrorKind::HungUp, "socket://10.0.0.5:4002",
                  "the connection to 10.0.0.5:4002 was lost: the server closed it, or the network "
                  "or the server went down."},
        THintCase{"PermissionDenied", TPortErrorKind::PermissionDenied, "rfc2217://h:1", ""},
        THintCase{"Aborted", TPortErrorKind::Aborted, "rfc2217://h:1", ""},
        THintCase{"Other", TPortErrorKind::Other, "rfc2217://h:1", ""}),
    [](const auto& info) { return std::string(info.param.Label); });

// ---- The words of a network port's failures --------------------------------------------------

struct TNetTextCase {
    const char* Label;
    TComOperation Operation;
    // A pointer to a member, so that a row picks which error number it means while the test reads
    // its value from NetErrorNumbers() at run time. The table thus holds no fixed numbers.
    int TNetErrorNumbers::*Code;
    TPortErrorKind Kind;
    TNetStep Step;
    const char* Detail;
    // The words; "{system}" stands for the system's words for the number (PortFailureText).
    const char* Failure;
};

void PrintTo(const TNetTextCase& c, std::ostream* os) {
    *os << c.Label;
}

class NetworkErrorTextTest : public testing::TestWithParam<TNetTextCase> {};

// Builds the error by hand from the row and checks the description DescribePortError makes of it
// for one fixed port name, whose host appears in the expected words of the resolving rows.
TEST_P(NetworkErrorTextTest, IsWordedByTheStepThatFailed) {
    const TNetTextCase& c = GetParam();
    const std::string port = "rfc2217://nohost.invalid:4000";
    const int code = NetErrorNumbers().*c.Code;
    const EComPort error(c.Operation, code, c.Kind, c.Step, c.Detail);
    std::string expected = c.Failure;
    // The 8 is the length of "{system}", and only its first occurrence is replaced. "{system}; no
    // port after the host" becomes the system's words followed by "; no port after the host"; a
    // row without the placeholder is compared as it stands.
    if (const std::size_t at = expected.find("{system}"); at != std::string::npos)
        expected.replace(at, 8, PortFailureText(c.Operation, code, port));
    const TPortErrorText text = DescribePortError(error, port);
    EXPECT_EQ(text.Failure, expected);
    EXPECT_EQ(text.Kind, c.Kind);
    // Compared with the function's own result, since the table of hints above already pins the
    // texts.
    EXPECT_EQ(text.Hint, NetworkPortErrorHint(c.Kind, port));
    // No holder is named for a network port, not even in the row whose kind is Busy.
    EXPECT_EQ(text.Holder, "");
}

constexpr auto Open = TComOperation::Open;
constexpr auto Read = TComOperation::ReadFile;

// The step picks the form. Resolving gives "cannot find host" and the detail; Connecting and None
// give the system's words alone; Server and Name give the system's words, a semicolon and the
// detail. The kind cannot be worked out from the number: NoSuchHost comes with both NotFound and
// Unreachable, and Closed with both HungUp and Busy, so the error has to carry it separately.
INSTANTIATE_TEST_SUITE_P(
    Steps, NetworkErrorTextTest,
    testing::Values(
        // The number that stands in for the resolver's is no part of the words: the resolver's
        // are, first.
        TNetTextCase{"UnknownHost", Open, &TNetErrorNumbers::NoSuchHost, TPortErrorKind::NotFound,
                     TNetStep::Resolving, "Name or service not known",
                     "cannot find host nohost.invalid: Name or service not known"},
        TNetTextCase{"NameServerDown", Open, &TNetErrorNumbers::NoSuchHost,
                     TPortErrorKind::Unreachable, TNetStep::Resolving,
                     "Temporary failure in name resolution",
                     "cannot find host nohost.invalid: Temporary failure in name resolution"},
        // The system's words tell a connection's failure whole: where it was, said again, would
        // only repeat them.
        TNetTextCase{"Refused", Open, &TNetErrorNumbers::Refused, TPortErrorKind::Unreachable,
                     TNetStep::Connecting, "10.0.0.5:4000: Connection refused", "{system}"},
        TNetTextCase{"ConnectionTimedOut", Open, &TNetErrorNumbers::TimedOut,
                     TPortErrorKind::Unreachable, TNetStep::Connecting,
                     "10.0.0.5:4000: Connection timed out", "{system}"},
        TNetTextCase{"ResetWhileReading", Read, &TNetErrorNumbers::Closed, TPortErrorKind::HungUp,
                     TNetStep::None, "", "{system}"},
        // What the server did is told after the system's words.
        TNetTextCase{"NegotiationTimedOut", Open, &TNetErrorNumbers::TimedOut,
                     TPortErrorKind::Unreachable, TNetStep::Server,
                     "10.0.0.5:4000 did not answer the RFC 2217 negotiation within 5 s",
                     "{system}; 10.0.0.5:4000 did not answer the RFC 2217 negotiation within 5 s"},
        TNetTextCase{"ClosedByTheServer", Open, &TNetErrorNumbers::Closed, TPortErrorKind::Busy,
                     TNetStep::Server,
                     "10.0.0.5:4000 closed the connection: \"Port already in use\"",
                     "{system}; 10.0.0.5:4000 closed the connection: \"Port already in use\""},
        TNetTextCase{"ClosedWhileReading", Read, &TNetErrorNumbers::Closed, TPortErrorKind::HungUp,
                     TNetStep::Server, "10.0.0.5:4000 closed the connection",
                     "{system}; 10.0.0.5:4000 closed the connection"},
        TNetTextCase{"MalformedName", Open, &TNetErrorNumbers::Invalid, TPortErrorKind::Unsupported,
                     TNetStep::Name, "no port after the host", "{system}; no port after the host"}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(NetworkPortHintTest, MalformedNameGetsTheGeneralHint) {
    EXPECT_EQ(NetworkPortErrorHint(TPortErrorKind::Unreachable, "rfc2217://host"),
              PortErrorHint(TPortErrorKind::Unreachable));
    EXPECT_EQ(PortErrorKindName(TPortErrorKind::Unreachable), "unreachable");
}

} // namespace
