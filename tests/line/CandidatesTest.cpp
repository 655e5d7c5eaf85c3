// Which ports kivo-flash takes for a filter: the --port forms, and the candidates each finds
// among the machine's ports and the paths a pattern matches.
#include "FakeLineParts.h"
#include "NamedRow.h"

#include "line/Candidates.h"
#include "link/NetPortName.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Runs port choices through three steps that build on each other: text parsed to a TPortChoice,
// choices matched against a port list and the file system, and the whole search with a list that
// may fail to be read. Each step has a row struct, a fixture and an INSTANTIATE_TEST_SUITE_P
// table, with plain TESTs where a case needs its own paths. The matching and search tests make
// their choices with the real parser, so a fault in parsing shows there too. They share one
// constant list of ports, while the fake file system is made anew in each test.
struct TChoiceCase {
    const char* Name;
    const char* Text;
    TPortChoice::TKind Kind;
    // A row that leaves this out still has it checked: a form without a vendor must give 0.
    std::uint16_t Vendor = 0;
    // Empty is not the same as 0: "usb:0403" must give no product at all, so that it takes every
    // product of that vendor.
    std::optional<std::uint16_t> Product = std::nullopt;
    const char* Pattern = "";
};

using kivo_test::PrintTo;

class PortChoiceTest : public testing::TestWithParam<TChoiceCase> {};

// Checks every field on every row, so a plain name also proves that no vendor, product or pattern
// was set along the way.
TEST_P(PortChoiceTest, FormIsReadAsItsKind) {
    const TChoiceCase& c = GetParam();
    const auto parsed = ParsePortChoice(c.Text);
    const auto* choice = std::get_if<TPortChoice>(&parsed);
    // get_if gives null when the text was refused; the ASSERT ends the test before the lines below
    // go through the pointer.
    ASSERT_TRUE(choice) << "refused";
    EXPECT_EQ(choice->Kind, c.Kind);
    // The text is kept whole, prefix included, while Pattern holds only what follows it:
    // "by-id:usb-FTDI_*" gives the pattern "usb-FTDI_*".
    EXPECT_EQ(choice->Text, c.Text);
    EXPECT_EQ(choice->VendorId, c.Vendor);
    EXPECT_EQ(choice->ProductId, c.Product);
    EXPECT_EQ(choice->Pattern, c.Pattern);
    // Name is the one kind that is not a filter; Auto, Usb, ById and Glob all are.
    EXPECT_EQ(choice->IsFilter(), c.Kind != TPortChoice::Name);
}

// The identifiers are hexadecimal in either case: "usb:0403" is 0x0403, which is 1027 and not 403.
// The {} in the ById and Glob rows is an empty Product, there only to reach Pattern. The network
// URLs stay names although they begin with a scheme, since they name one port and search for
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Forms, PortChoiceTest,
    testing::Values(TChoiceCase{"BareName", "ttyUSB0", TPortChoice::Name},
                    TChoiceCase{"Path", "/dev/serial/by-id/usb-FTDI-if00", TPortChoice::Name},
                    TChoiceCase{"WindowsName", "COM3", TPortChoice::Name},
                    TChoiceCase{"Auto", "auto", TPortChoice::Auto},
                    TChoiceCase{"Vendor", "usb:0403", TPortChoice::Usb, 0x0403},
                    TChoiceCase{"VendorAndProduct", "usb:0403:6001", TPortChoice::Usb, 0x0403,
                                0x6001},
                    TChoiceCase{"UpperCaseHex", "usb:10C4:EA60", TPortChoice::Usb, 0x10C4, 0xEA60},
                    TChoiceCase{"ById", "by-id:usb-FTDI_*", TPortChoice::ById, 0, {}, "usb-FTDI_*"},
                    TChoiceCase{"Glob", "glob:lines/dev*", TPortChoice::Glob, 0, {}, "lines/dev*"},
                    // A colon after a "/", or after a drive letter, is part of a path.
                    TChoiceCase{"PathWithColons", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1",
                                TPortChoice::Name},
                    TChoiceCase{"RelativePathWithColon", "./lines:1", TPortChoice::Name},
                    TChoiceCase{"WindowsDrive", "C:\\ports\\com1", TPortChoice::Name},
                    TChoiceCase{"NetworkPort", "rfc2217://10.0.0.5:4001", TPortChoice::Name},
                    TChoiceCase{"RawNetworkPort", "socket://[::1]:4001", TPortChoice::Name}),
    kivo_test::RowName());

struct TBadChoiceCase {
    const char* Name;
    const char* Text;
    TPortChoiceProblem::TWhat What;
    const char* Scheme = "";
};

class BadPortChoiceTest : public testing::TestWithParam<TBadChoiceCase> {};

TEST_P(BadPortChoiceTest, IsRefusedSayingWhatIsWrong) {
    const TBadChoiceCase& c = GetParam();
    const auto parsed = ParsePortChoice(c.Text);
    const auto* problem = std::get_if<TPortChoiceProblem>(&parsed);
    // Null here means the text was accepted, and the lines below would go through a null pointer.
    ASSERT_TRUE(problem) << "taken";
    EXPECT_EQ(problem->What, c.What);
    EXPECT_EQ(problem->Scheme, c.Scheme);
    // A network port's name has the network layer's words for what is wrong with it.
    EXPECT_EQ(problem->NetworkProblem, c.What == TPortChoiceProblem::MalformedNetworkName
                                           ? ParseNetworkPortName(c.Text).Problem
                                           : "");
}

using TProblem = TPortChoiceProblem;

INSTANTIATE_TEST_SUITE_P(
    Forms, BadPortChoiceTest,
    testing::Values(
        TBadChoiceCase{"NoVendor", "usb:", TProblem::BadUsbIds},
        TBadChoiceCase{"NotHex", "usb:FTDI", TProblem::BadUsbIds},
        TBadChoiceCase{"TooLong", "usb:040300", TProblem::BadUsbIds},
        TBadChoiceCase{"EmptyProduct", "usb:0403:", TProblem::BadUsbIds},
        TBadChoiceCase{"ThreeParts", "usb:0403:6001:1", TProblem::BadUsbIds},
        TBadChoiceCase{"EmptyById", "by-id:", TProblem::EmptyPattern},
        TBadChoiceCase{"EmptyGlob", "glob:", TProblem::EmptyPattern},
        TBadChoiceCase{"Empty", "", TProblem::Empty},
        TBadChoiceCase{"UnknownScheme", "bogus:foo", TProblem::UnknownScheme, "bogus"},
        TBadChoiceCase{"SchemeAsGiven", "Serial:1", TProblem::UnknownScheme, "Serial"},
        TBadChoiceCase{"UnknownUrl", "telnet://host:23", TProblem::MalformedNetworkName},
        TBadChoiceCase{"NetworkPortWithoutPort", "rfc2217://host", TProblem::MalformedNetworkName}),
    kivo_test::RowName());

using kivo_test::TFakePaths;

// Makes a USB port as the machine's list would show it. Without byId the port has no by-id link,
// which is how ttyUSB2 comes to be left out of "by-id:*".
TPortInfo Usb(const std::string& name, std::uint16_t vendor, std::uint16_t product,
              const std::string& byId = "") {
    TPortInfo port{name, "", "/dev/" + name};
    port.Kind = TPortKind::Usb;
    port.VendorId = vendor;
    port.ProductId = product;
    if (!byId.empty())
        port.ById = "/dev/serial/by-id/" + byId;
    return port;
}

// Makes a port that is on the list but is not USB, for checking that filters leave it alone.
TPortInfo BuiltIn(const std::string& name) {
    TPortInfo port{name, "16550A UART", "/dev/" + name};
    port.Kind = TPortKind::BuiltIn;
    return port;
}

// Chosen so that each filter has something to leave out: one port is built in, two share vendor
// 0x0403 but differ in product, and ttyUSB2 has no by-id link. The expected lists follow this
// order, so moving or adding a port changes several rows.
const std::vector<TPortInfo> Machine = {
    BuiltIn("ttyS0"),
    Usb("ttyACM0", 0x2341, 0x0043, "usb-Arduino_Uno_7563-if00"),
    Usb("ttyUSB0", 0x0403, 0x6001, "usb-FTDI_FT232R_A50285BI-if00-port0"),
    Usb("ttyUSB1", 0x10C4, 0xEA60, "usb-Silicon_Labs_CP2102_0001-if00-port0"),
    Usb("ttyUSB2", 0x0403, 0x6015),
};

// Parses each text by the real parser. A refused text makes std::get throw
// std::bad_variant_access, so a typing error in a test fails it instead of dropping a choice
// unseen.
std::vector<TPortChoice> Choices(std::initializer_list<const char*> texts) {
    std::vector<TPortChoice> choices;
    for (const char* text : texts)
        choices.push_back(std::get<TPortChoice>(ParsePortChoice(text)));
    return choices;
}

struct TFindCase {
    const char* Name;
    std::vector<const char*> Choices;
    // Compared as a vector, so the order counts as well as the names.
    std::vector<std::string> Ports;
};

// The plain TESTs further down bear the same suite name but do not use this fixture: TEST derives
// from testing::Test, and the rows here run under the prefix Filters/.
class FindListeningPortsTest : public testing::TestWithParam<TFindCase> {};

TEST_P(FindListeningPortsTest, TakesWhatItNames) {
    const TFindCase& c = GetParam();
    TFakePaths paths;
    // Choices takes an initializer_list, which cannot be made from the row's vector, so the texts
    // go through it one at a time.
    std::vector<TPortChoice> choices;
    for (const char* text : c.Choices)
        choices.push_back(Choices({text}).front());
    EXPECT_EQ(FindListeningPorts(choices, Machine, paths).Ports, c.Ports);
}

// Filters are worked through in the order given, and each adds the ports not yet taken in the
// machine's order. With usb:0403 before auto, the first takes ttyUSB0 and ttyUSB2, and auto then
// adds ttyACM0 and ttyUSB1. The by-id patterns are matched against the links in the port list; the
// test puts no paths in the fake file system.
INSTANTIATE_TEST_SUITE_P(
    Filters, FindListeningPortsTest,
    testing::Values(
        // Never the built-in UART: opening it would disturb whatever it is wired to.
        TFindCase{"AutoTakesUsbPortsOnly", {"auto"}, {"ttyACM0", "ttyUSB0", "ttyUSB1", "ttyUSB2"}},
        TFindCase{"Vendor", {"usb:0403"}, {"ttyUSB0", "ttyUSB2"}},
        TFindCase{"VendorAndProduct", {"usb:0403:6001"}, {"ttyUSB0"}},
        TFindCase{"NoSuchVendor", {"usb:1234"}, {}},
        TFindCase{"ById", {"by-id:usb-FTDI*"}, {"ttyUSB0"}},
        TFindCase{"ByIdNeedsTheLink", {"by-id:*"}, {"ttyACM0", "ttyUSB0", "ttyUSB1"}},
        TFindCase{"SeveralFiltersEachPortOnce",
                  {"usb:0403", "auto"},
                  {"ttyUSB0", "ttyUSB2", "ttyACM0", "ttyUSB1"}},
        // A name is taken as it stands, after what the filters take.
        TFindCase{"NamesAfterTheFilters", {"ttyS0", "usb:0403:6001"}, {"ttyUSB0", "ttyS0"}}),
    kivo_test::RowName());

// Only filters that take ports by what the machine tells of them read its port list: a station
// of names and patterns never does.
struct TListCase {
    const char* Name;
    std::vector<const char*> Texts;
    bool Needs;
};

class NeedsPortListTest : public testing::TestWithParam<TListCase> {};

TEST_P(NeedsPortListTest, OnlyForFiltersOfTheList) {
    std::vector<TPortChoice> choices;
    for (const char* text : GetParam().Texts)
        choices.push_back(Choices({text}).front());
    EXPECT_EQ(NeedsPortList(choices), GetParam().Needs);
}

// One choice that needs the list is enough: in the last row the name and the glob would do without
// it, but usb:0403:6001 makes the answer true.
INSTANTIATE_TEST_SUITE_P(
    Choices, NeedsPortListTest,
    testing::Values(TListCase{"Names", {"ttyUSB0", "rfc2217://10.0.0.5:4001"}, false},
                    TListCase{"Pattern", {"glob:ttyACM*"}, false},
                    TListCase{"Auto", {"auto"}, true}, TListCase{"Usb", {"usb:0403"}, true},
                    TListCase{"ById", {"by-id:usb-FTDI_*"}, true},
                    TListCase{
                        "NameAndPatternAndUsb", {"ttyUSB0", "glob:lab/*", "usb:0403:6001"}, true}),
    kivo_test::RowName());

TEST(FindListeningPortsTest, PatternTakesSerialLinesAndSaysWhyItSkipsTheRest) {
    TFakePaths paths;
    // Each path is paired with the kind the fake reports for it. other/dev3 is a tty outside the
    // pattern, so it must be neither taken nor noted.
    paths.Paths = {{"lines/dev0", "tty"},
                   {"lines/dev1", "file"},
                   {"lines/dev2", "tty"},
                   {"other/dev3", "tty"}};
    const TCandidates found = FindListeningPorts(Choices({"glob:lines/dev*"}), Machine, paths);
    EXPECT_EQ(found.Ports, (std::vector<std::string>{"lines/dev0", "lines/dev2"}));
    // Exactly one note, and an ASSERT because the next lines index into the vector.
    ASSERT_EQ(found.Skipped.size(), 1u);
    EXPECT_EQ(found.Skipped[0].Port, "lines/dev1");
    EXPECT_EQ(found.Skipped[0].Kind, TPortNoteKind::NotASerialLine);
}

TEST(FindListeningPortsTest, OnePortReachedByTwoNamesIsTakenOnce) {
    TFakePaths paths;
    paths.Paths = {{"lines/a", "tty"}, {"lines/b", "tty"}};
    // Both names lead to the same device, so comparing the names alone would take it twice. The
    // first name met is the one kept.
    paths.Links = {{"lines/a", "/dev/pts/7"}, {"lines/b", "/dev/pts/7"}};
    EXPECT_EQ(FindListeningPorts(Choices({"glob:lines/*"}), Machine, paths).Ports,
              (std::vector<std::string>{"lines/a"}));
}

// The search a run makes each time it looks for its ports: the machine's port list as it is read
// then, the file system, and the names given.
struct TSearchCase {
    const char* Name;
    std::vector<const char*> Choices;
    // False makes the callback that reads the port list throw.
    bool ListReadable;
    std::vector<std::string> Ports;
};

class SearchPortsTest : public testing::TestWithParam<TSearchCase> {};

TEST_P(SearchPortsTest, NotesAListThatCannotBeRead) {
    const TSearchCase& c = GetParam();
    TFakePaths paths;
    paths.Paths = {{"lines/dev0", "tty"}};
    std::vector<TPortChoice> choices;
    for (const char* text : c.Choices)
        choices.push_back(Choices({text}).front());
    const EComPort unreadable(TComOperation::Registry, 5, TPortErrorKind::PermissionDenied);
    // The list is handed over as a function, so the failure happens inside SearchPorts, which has
    // to turn it into a note and go on with the other choices. The throw sends a copy of the
    // exception, and the note must still carry its operation and code.
    const TCandidates found = SearchPorts(
        choices,
        [&]() -> std::vector<TPortInfo> {
            if (!c.ListReadable)
                throw unreadable;
            return Machine;
        },
        paths);
    EXPECT_EQ(found.Ports, c.Ports);
    if (c.ListReadable) {
        EXPECT_TRUE(found.Skipped.empty());
        return;
    }
    ASSERT_EQ(found.Skipped.size(), 1u) << "the list that cannot be read is not told of";
    const TPortNote& note = found.Skipped[0];
    EXPECT_EQ(note.Kind, TPortNoteKind::PortListUnreadable);
    // The failure belongs to the list as a whole, so the note names no port.
    EXPECT_EQ(note.Port, "");
    ASSERT_TRUE(note.Error);
    EXPECT_EQ(note.Error->Operation(), TComOperation::Registry);
    EXPECT_EQ(note.Error->Code(), 5);
}

// In the last row auto finds nothing without the list, the pattern still gives lines/dev0, and
// ttyS9 is taken although neither the list nor the fake file system has it, because a name is not
// looked up. Only the unreadable list is noted.
INSTANTIATE_TEST_SUITE_P(Searches, SearchPortsTest,
                         testing::Values(TSearchCase{"ListRead",
                                                     {"usb:0403:6001", "glob:lines/*"},
                                                     true,
                                                     {"ttyUSB0", "lines/dev0"}},
                                         TSearchCase{"ListUnreadable", {"auto"}, false, {}},
                                         // The patterns and the names do not need the list.
                                         TSearchCase{"UnreadableBesidePatterns",
                                                     {"auto", "glob:lines/*", "ttyS9"},
                                                     false,
                                                     {"lines/dev0", "ttyS9"}}),
                         kivo_test::RowName());

// A pattern without a match is an ordinary result, not a problem: no port and no note.
TEST(FindListeningPortsTest, PatternThatMatchesNothingFindsNothing) {
    TFakePaths paths;
    const TCandidates found = FindListeningPorts(Choices({"glob:nowhere/*"}), Machine, paths);
    EXPECT_TRUE(found.Ports.empty());
    EXPECT_TRUE(found.Skipped.empty());
}

} // namespace
