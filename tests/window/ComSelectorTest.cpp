// The selectors' rules without a toolkit: the bit-rate items, the port list and which entry is
// selected when the window is created, what a choice writes into the port while it is closed and
// while an upload has it open, and the port list read again.
#include "window/ComSelector.h"
#include "NamedRow.h"

#include "link/ComPortBackend.h"
#include "window/ErrorText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace {

// A serial layer that records what reaches the line.
class TRecordingBackend final : public TComPortBackend {
public:
    explicit TRecordingBackend(std::vector<std::string>& calls) : FCalls(calls) {}
    void Open(const std::string& name, const TLineSettings& line, int) override {
        FCalls.push_back("open " + name + " " + std::to_string(line.BitsPerSecond));
    }
    void Close() override { FCalls.push_back("close"); }
    void SetLineSettings(const TLineSettings& line) override {
        FCalls.push_back("line " + std::to_string(line.BitsPerSecond));
    }
    void SetReadTimeout(int) override {}
    int Read(void*, int) override { return 0; }
    int Write(const void*, int count) override { return count; }
    void Purge(bool, bool) override {}
    void Abort() noexcept override {}

private:
    std::vector<std::string>& FCalls;
};

TPortLister PortsNamed(std::vector<std::string> names) {
    return [names] {
        std::vector<TPortInfo> ports;
        for (const std::string& name : names)
            ports.push_back({name, {}});
        return ports;
    };
}

// A port on the recording layer, and both selectors bound to it as TForm1 binds them.
struct TSelectors {
    explicit TSelectors(std::vector<std::string> ports = {"COM10", "COM2", "ttyUSB0"})
        : Port(std::make_unique<TRecordingBackend>(Calls)) {
        ComComboBox1.SetComPort(&Port);
        ComComboBox1.SetPortLister(PortsNamed(std::move(ports)));
        ComComboBox1.AutoApply = true;
        ComComboBox1.SetComProperty(cpPort);
        ComComboBox2.SetComPort(&Port);
        ComComboBox2.AutoApply = true;
        ComComboBox2.SetComProperty(cpBaudRate);
    }
    std::vector<std::string> Calls;
    TComPort Port;
    TComSelector ComComboBox1, ComComboBox2;
};

int IndexOf(const TComSelector& selector, const std::string& item) {
    const auto& items = selector.Items();
    const auto at = std::find(items.begin(), items.end(), item);
    return at == items.end() ? -1 : static_cast<int>(at - items.begin());
}

TEST(ComSelectorTest, RateItemsInTheOrderOfTheRatesWith57600Selected) {
    TSelectors selectors;
    const std::vector<std::string> rates = {"Custom", "110",    "300",    "600",   "1200",  "2400",
                                            "4800",   "9600",   "14400",  "19200", "38400", "56000",
                                            "57600",  "115200", "128000", "256000"};
    EXPECT_EQ(BaudRateItems(), rates);
    EXPECT_EQ(selectors.ComComboBox2.Items(), rates);
    EXPECT_EQ(selectors.ComComboBox2.ItemIndex(), IndexOf(selectors.ComComboBox2, "57600"));
    EXPECT_EQ(selectors.ComComboBox2.ComProperty(), cpBaudRate);
}

struct TCreationRow {
    const char* Name;
    std::vector<std::string> Ports;
    const char* Shown; // "" for nothing selected
};

using kivo_test::PrintTo;

class PortAtCreationTest : public testing::TestWithParam<TCreationRow> {};

TEST_P(PortAtCreationTest, ShowsCom1AndWritesNothing) {
    const TCreationRow& row = GetParam();
    TSelectors selectors(row.Ports);
    const TComSelector& box = selectors.ComComboBox1;
    EXPECT_EQ(box.Items(), row.Ports);
    EXPECT_EQ(box.ItemIndex(), *row.Shown ? IndexOf(box, row.Shown) : -1);
    EXPECT_EQ(selectors.Port.Port(), "COM1");
    EXPECT_TRUE(selectors.Calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PortAtCreationTest,
    testing::Values(TCreationRow{"Com1Listed", {"COM1", "COM10", "COM2"}, "COM1"},
                    TCreationRow{"OtherCase", {"com1", "com2"}, "com1"},
                    TCreationRow{"NoCom1", {"COM10", "ttyUSB0"}, ""},
                    TCreationRow{"Com1AsPrefixOnly", {"COM1X", "XCOM1"}, ""},
                    TCreationRow{"NoPorts", {}, ""}),
    kivo_test::RowName());

struct TItemRow {
    const char* Name;
    std::vector<std::string> Items;
    const char* Port;
    int Index; // -1: none
};

class FindPortItemTest : public testing::TestWithParam<TItemRow> {};

TEST_P(FindPortItemTest, IsThePortsOwnItem) {
    const TItemRow& row = GetParam();
    EXPECT_EQ(FindPortItem(row.Items, row.Port), row.Index);
}

INSTANTIATE_TEST_SUITE_P(
    Items, FindPortItemTest,
    // Letters are the same in either case; every other character must be the same.
    testing::Values(TItemRow{"OtherCase", {"ttyS0", "CoM1"}, "com1", 1},
                    TItemRow{"TrailingBlank", {"COM1 "}, "COM1", -1},
                    TItemRow{"OtherCharacter", {"COM1"}, "COM!", -1},
                    // A name that begins with a name listed before it is found as itself.
                    TItemRow{"Com10AfterCom1", {"COM1", "COM10"}, "COM10", 1},
                    TItemRow{"TtyUsb10AfterTtyUsb1", {"ttyUSB1", "ttyUSB10"}, "ttyUSB10", 1},
                    TItemRow{"OnlyItsBeginningListed", {"COM1"}, "COM10", -1}),
    kivo_test::RowName());

TEST(ComSelectorTest, AListThatCannotBeReadAtCreationThrowsAndChangesNothing) {
    std::vector<std::string> calls;
    TComPort port(std::make_unique<TRecordingBackend>(calls));
    TComSelector box;
    box.SetComPort(&port);
    box.SetComProperty(cpBaudRate);
    box.SetPortLister([]() -> std::vector<TPortInfo> {
        throw EComPort(TComOperation::Registry, 5, TPortErrorKind::PermissionDenied);
    });
    EXPECT_THROW(box.SetComProperty(cpPort), EComPort);
    EXPECT_EQ(box.ComProperty(), cpBaudRate);
    EXPECT_EQ(box.Items(), BaudRateItems());
}

struct TChoiceRow {
    const char* Name;
    bool PortSelector;
    const char* Item;
    const char* Port;
    long BitsPerSecond;
};

class ChoiceTest : public testing::TestWithParam<TChoiceRow> {};

TEST_P(ChoiceTest, WhileClosedOnlyStoredForTheNextUpload) {
    const TChoiceRow& row = GetParam();
    TSelectors selectors;
    TComSelector& box = row.PortSelector ? selectors.ComComboBox1 : selectors.ComComboBox2;
    box.Choose(IndexOf(box, row.Item));
    EXPECT_EQ(box.ItemIndex(), IndexOf(box, row.Item));
    EXPECT_EQ(selectors.Port.Port(), row.Port);
    EXPECT_EQ(selectors.Port.BitsPerSecond(), row.BitsPerSecond);
    EXPECT_TRUE(selectors.Calls.empty());
    // Filled again, the selector shows the item that matches the port: the item chosen, not
    // another of the same bit rate ("Custom" gives 9600 as "9600" does).
    box.SetComProperty(box.ComProperty());
    EXPECT_EQ(box.ItemIndex(), IndexOf(box, row.Item));
    EXPECT_TRUE(selectors.Calls.empty());
    // The next upload opens the port so.
    selectors.Port.Open();
    EXPECT_EQ(selectors.Calls, std::vector<std::string>{"open " + std::string(row.Port) + " " +
                                                        std::to_string(row.BitsPerSecond)});
}

INSTANTIATE_TEST_SUITE_P(Choices, ChoiceTest,
                         testing::Values(TChoiceRow{"Custom", false, "Custom", "COM1", 9600},
                                         TChoiceRow{"Rate9600", false, "9600", "COM1", 9600},
                                         TChoiceRow{"Rate110", false, "110", "COM1", 110},
                                         TChoiceRow{"Rate256000", false, "256000", "COM1", 256000},
                                         TChoiceRow{"Port", true, "ttyUSB0", "ttyUSB0", 57600},
                                         TChoiceRow{"PortCom10", true, "COM10", "COM10", 57600}),
                         kivo_test::RowName());

TEST(ComSelectorTest, WhileOpenARateReachesTheLineAndANameMovesThePort) {
    TSelectors selectors;
    selectors.Port.SetPort("COM2");
    selectors.Port.Open();
    selectors.Calls.clear();

    selectors.ComComboBox2.Choose(IndexOf(selectors.ComComboBox2, "115200"));
    EXPECT_EQ(selectors.Calls, std::vector<std::string>{"line 115200"});
    selectors.ComComboBox1.Choose(IndexOf(selectors.ComComboBox1, "COM10"));
    EXPECT_EQ(selectors.Calls,
              (std::vector<std::string>{"line 115200", "close", "open COM10 115200"}));
    EXPECT_TRUE(selectors.Port.Connected());
    // The same choice again changes nothing on the line.
    selectors.ComComboBox1.Choose(IndexOf(selectors.ComComboBox1, "COM10"));
    EXPECT_EQ(selectors.Calls.size(), 3u);
}

TEST(ComSelectorTest, WithoutAutoApplyAChoiceIsOnlySelected) {
    TSelectors selectors;
    selectors.ComComboBox2.AutoApply = false;
    selectors.ComComboBox2.Choose(IndexOf(selectors.ComComboBox2, "9600"));
    EXPECT_EQ(selectors.ComComboBox2.ItemIndex(), IndexOf(selectors.ComComboBox2, "9600"));
    EXPECT_EQ(selectors.Port.BaudRate(), br57600);
    selectors.ComComboBox2.ApplySettings();
    EXPECT_EQ(selectors.Port.BaudRate(), br9600);
}

TEST(ComSelectorTest, NoItemChosenWritesNothing) {
    TSelectors selectors;
    selectors.ComComboBox1.Choose(-1);
    selectors.ComComboBox1.Choose(99);
    EXPECT_EQ(selectors.ComComboBox1.ItemIndex(), -1);
    EXPECT_EQ(selectors.Port.Port(), "COM1");
}

TEST(ComSelectorTest, ARefusedChoiceThrowsWithThePortsError) {
    class TRefusing final : public TComPortBackend {
    public:
        void Open(const std::string&, const TLineSettings&, int) override {}
        void Close() override {}
        void SetLineSettings(const TLineSettings&) override {
            throw EComPort(TComOperation::SetCommState, 87, TPortErrorKind::Unsupported);
        }
        void SetReadTimeout(int) override {}
        int Read(void*, int) override { return 0; }
        int Write(const void*, int count) override { return count; }
        void Purge(bool, bool) override {}
        void Abort() noexcept override {}
    };
    TComPort port(std::make_unique<TRefusing>());
    TComSelector box;
    box.SetComPort(&port);
    box.AutoApply = true;
    box.SetComProperty(cpBaudRate);
    port.Open();
    EXPECT_THROW(box.Choose(IndexOf(box, "256000")), EComPort);
}

TEST(ComSelectorTest, BoundAsTheDesignSaysEachSelectorShowsItsSettingOfThePort) {
    std::vector<std::string> calls;
    TComPort port(std::make_unique<TRecordingBackend>(calls));
    TComSelector comComboBox1, comComboBox2;
    BindSelector(comComboBox1, TControlId::ComComboBox1, port, PortsNamed({"COM1", "COM2"}));
    BindSelector(comComboBox2, TControlId::ComComboBox2, port, PortsNamed({"COM1", "COM2"}));

    EXPECT_EQ(comComboBox1.ComProperty(), cpPort);
    EXPECT_EQ(comComboBox1.Items(), (std::vector<std::string>{"COM1", "COM2"}));
    EXPECT_EQ(comComboBox1.ItemIndex(), 0);
    EXPECT_EQ(comComboBox2.ComProperty(), cpBaudRate);
    EXPECT_EQ(comComboBox2.Items(), BaudRateItems());
    EXPECT_EQ(comComboBox2.ItemIndex(), IndexOf(comComboBox2, "57600"));
    for (TComSelector* box : {&comComboBox1, &comComboBox2}) {
        EXPECT_EQ(box->ComPort(), &port);
        EXPECT_TRUE(box->AutoApply);
    }
    EXPECT_TRUE(calls.empty());
    // AutoApply: a choice is in the port at once.
    comComboBox1.Choose(1);
    comComboBox2.Choose(IndexOf(comComboBox2, "115200"));
    EXPECT_EQ(port.Port(), "COM2");
    EXPECT_EQ(port.BaudRate(), br115200);
}

TEST(ComSelectorTest, APortListThatCannotBeReadFailsTheBindingNamingTheSelector) {
    std::vector<std::string> calls;
    TComPort port(std::make_unique<TRecordingBackend>(calls));
    TComSelector box;
    try {
        BindSelector(box, TControlId::ComComboBox1, port, []() -> std::vector<TPortInfo> {
            throw EComPort(TComOperation::Registry, 5, TPortErrorKind::PermissionDenied);
        });
        FAIL() << "nothing thrown";
    } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(),
                     "Error reading ComComboBox1.ComProperty: Registry error (win error code: 5)");
    }
    EXPECT_TRUE(box.Items().empty());
    EXPECT_TRUE(calls.empty());
}

TEST(ComSelectorTest, PortListReadAgainFollowsThePortsPluggedInAndPulledOut) {
    std::vector<std::string> names = {"ttyS0"};
    int reads = 0;
    bool failing = false;
    std::vector<std::string> calls;
    TComPort port(std::make_unique<TRecordingBackend>(calls));
    TComSelector box;
    box.SetComPort(&port);
    box.AutoApply = true;
    box.SetPortLister([&] {
        ++reads;
        if (failing)
            throw EComPort(TComOperation::Registry, 2, TPortErrorKind::NotFound);
        return PortsNamed(names)();
    });
    box.SetComProperty(cpPort);
    box.Choose(0);
    EXPECT_EQ(port.Port(), "ttyS0");

    EXPECT_FALSE(box.ReadPortsAgain()); // unchanged
    names = {"ttyACM0", "ttyS0", "ttyUSB0"};
    EXPECT_TRUE(box.ReadPortsAgain());
    EXPECT_EQ(box.Items(), names);
    EXPECT_EQ(box.ItemIndex(), 1); // the chosen port stays chosen

    names = {"ttyACM0"};
    failing = true;
    EXPECT_FALSE(box.ReadPortsAgain()); // unreadable: the old list serves
    EXPECT_EQ(box.Items(), (std::vector<std::string>{"ttyACM0", "ttyS0", "ttyUSB0"}));
    failing = false;
    EXPECT_TRUE(box.ReadPortsAgain()); // pulled out: nothing selected, the port keeps its name
    EXPECT_EQ(box.ItemIndex(), -1);
    EXPECT_EQ(port.Port(), "ttyS0");
    EXPECT_EQ(reads, 5);
    EXPECT_TRUE(calls.empty());
}

TEST(ComSelectorTest, TheRateSelectorHasNoPortListToReadAgain) {
    int reads = 0;
    TComSelector box;
    box.SetPortLister([&] {
        ++reads;
        return std::vector<TPortInfo>{};
    });
    box.SetComProperty(cpBaudRate);
    EXPECT_FALSE(box.ReadPortsAgain());
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(box.ItemIndex(), -1); // bound to no port: nothing to match
}

} // namespace
