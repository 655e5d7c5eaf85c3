// The Linux port list, on a made-up sysfs tree and /dev, with real pseudo-terminals.
#include "NamedRow.h"
#include "PortFields.h"
#include "SimFixture.h"

#include "link/ComPort.h"
#include "link/PortList_linux.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// dir/name -> target, as sysfs links a device to its driver and its bus.
void Link(const fs::path& dir, const std::string& name, const fs::path& target) {
    fs::create_directories(dir);
    fs::create_directories(target);
    fs::create_directory_symlink(target, dir / name);
}

// class/tty/<name> -> devices/<devicePath>, as sysfs links them.
void AddTty(const fs::path& sys, const std::string& name, const std::string& devicePath) {
    const fs::path ttyDir = sys / "class/tty" / name;
    fs::create_directories(ttyDir);
    if (!devicePath.empty()) {
        fs::create_directories(sys / "devices" / devicePath);
        fs::create_directory_symlink(sys / "devices" / devicePath, ttyDir / "device");
    }
}

// The texts a USB device may give; "" leaves the attribute out, as sysfs does.
struct TUsbTexts {
    std::string Manufacturer, Product, Serial;
};

// A made-up sysfs and /dev: every kind of port the list tells apart.
struct TSysTree {
    TSysTree() {
        // An FTDI adapter: the tty's device is the usb-serial port below the USB interface.
        const std::string ftdi = "pci0000:00/0000:00:14.0/usb1/1-1";
        AddTty(Sys.Path(), "ttyUSB0", ftdi + "/1-1:1.0/ttyUSB0");
        UsbDevice(ftdi, "0403", "6001", " 1", {"FTDI", "FT232R USB UART", "A50285BI"});
        UsbInterface(ftdi + "/1-1:1.0", "00", "ftdi_sio");
        Driver(ftdi + "/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
        ById("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0");

        // A CDC-ACM device with two ports among its twelve interfaces: the ttys' devices are the
        // control interfaces 0 and 10, whose numbers sysfs gives in decimal in the directory's
        // name and in hex in bInterfaceNumber. Its maker's name starts its product's.
        const std::string acm = "pci0000:00/0000:00:14.0/usb1/1-2";
        AddTty(Sys.Path(), "ttyACM0", acm + "/1-2:1.0");
        AddTty(Sys.Path(), "ttyACM1", acm + "/1-2:1.10");
        UsbDevice(acm, "1209", "a7e1", "12", {"Kivo", "Kivo Bench Adapter", "KB0042"});
        for (int number = 0; number < 12; ++number) {
            const char hex[] = {'0', "0123456789ab"[number], '\0'};
            UsbInterface(acm + "/1-2:1." + std::to_string(number), hex, "cdc_acm");
        }
        ById("usb-Kivo_Kivo_Bench_Adapter_KB0042-if00", "ttyACM0");
        ById("usb-Kivo_Kivo_Bench_Adapter_KB0042-if0a", "ttyACM1");

        // A USB adapter that gives no texts at all, and no by-id link (no udev).
        const std::string bare = "pci0000:00/0000:00:14.0/usb1/1-3";
        AddTty(Sys.Path(), "ttyUSB1", bare + "/1-3:1.0/ttyUSB1");
        UsbDevice(bare, "1a86", "7523", " 1", {});
        UsbInterface(bare + "/1-3:1.0", "00", "ch341");

        // A 16550A on the board, as kernels before 6.5 link it: the tty's device is the PNP
        // device with the 8250 driver.
        AddTty(Sys.Path(), "ttyS0", "pnp0/00:04");
        Put(Sys / "class/tty/ttyS0/type", "4");
        Driver("pnp0/00:04", "pnp", "serial");
        // The same on a recent kernel: serial_core's own port and controller devices come
        // between, on the serial-base bus.
        AddTty(Sys.Path(), "ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1");
        Put(Sys / "class/tty/ttyS1/type", "4");
        Driver("platform/serial8250/serial8250:0/serial8250:0.1", "serial-base", "port");
        Driver("platform/serial8250/serial8250:0", "serial-base", "ctrl");
        Driver("platform/serial8250", "platform", "serial8250");
        // A UART of another family: serial_core's number names the driver (PORT_AMBA).
        AddTty(Sys.Path(), "ttyAMA0", "platform/fe201000.serial");
        Put(Sys / "class/tty/ttyAMA0/type", "32");
        Driver("platform/fe201000.serial", "amba", "uart-pl011");
        // A placeholder the 8250 driver registers without a UART behind it.
        AddTty(Sys.Path(), "ttyS2", "platform/serial8250/serial8250:0/serial8250:0.2");
        Put(Sys / "class/tty/ttyS2/type", "0");
        // A USB gadget's serial function: a device, but neither USB host side nor serial_core.
        AddTty(Sys.Path(), "ttyGS0", "virtual/tty/ttyGS0");
        Driver("virtual/tty/ttyGS0", "platform", "g_serial");
        // A virtual terminal: no device.
        AddTty(Sys.Path(), "tty1", "");

        // Stand-ins for the ports' nodes, and for the controlling terminal and the console.
        AddTty(Sys.Path(), "tty", "");
        AddTty(Sys.Path(), "console", "");
        for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyACM1", "ttyS0", "ttyS1",
                                 "ttyS2", "ttyAMA0", "ttyGS0", "tty1", "tty", "console"})
            Put(Dev / node, "");
        // A udev rule's name for the FTDI adapter, and a simulated device's link to a
        // pseudo-terminal in use.
        fs::create_symlink("ttyUSB0", Dev / "ttyFlash");
        fs::create_symlink(Terminal.Path(), Dev / "ttyKivoSim");
        // Beside /dev: a link to the terminal (hop), a link to /proc/self/fd (fd), a text file.
        fs::create_symlink(Terminal.Path(), Sys / "hop");
        fs::create_symlink("/proc/self/fd", Sys / "fd");
        Put(Sys / "notes.txt", "not a port");
    }

    void UsbDevice(const std::string& path, const std::string& vendor, const std::string& product,
                   const std::string& interfaces, const TUsbTexts& texts) {
        const fs::path dir = Sys / "devices" / path;
        Put(dir / "idVendor", vendor);
        Put(dir / "idProduct", product);
        Put(dir / "bNumInterfaces", interfaces); // sysfs writes it as "%2d"
        const std::pair<const char*, std::string> optional[] = {
            {"manufacturer", texts.Manufacturer},
            {"product", texts.Product},
            {"serial", texts.Serial}};
        for (const auto& [name, text] : optional)
            if (!text.empty())
                Put(dir / name, text);
        Link(dir, "subsystem", Sys / "bus/usb");
    }
    void UsbInterface(const std::string& path, const std::string& number,
                      const std::string& driver) {
        Put(Sys / "devices" / path / "bInterfaceNumber", number);
        Driver(path, "usb", driver);
    }
    void Driver(const std::string& path, const std::string& bus, const std::string& driver) {
        const fs::path dir = Sys / "devices" / path;
        Link(dir, "subsystem", Sys / "bus" / bus);
        Link(dir, "driver", Sys / "bus" / bus / "drivers" / driver);
    }
    void ById(const std::string& name, const std::string& node) {
        fs::create_directories(Dev / "serial/by-id");
        fs::create_symlink("../../" + node, Dev / "serial/by-id" / name);
    }

    std::vector<TPortInfo> Ports() const { return EnumComPortsIn(Sys / "class/tty", Dev.Path()); }
    // text with $DEV, $SYS, $PTS and $SLAVE replaced by the tree's paths and the terminal's
    // slave descriptor.
    std::string Expand(std::string text) const {
        const std::pair<std::string, std::string> words[] = {
            {"$DEV", Dev.Path().string()},
            {"$SYS", Sys.Path().string()},
            {"$PTS", Terminal.Path()},
            {"$SLAVE", std::to_string(Terminal.Slave())}};
        for (const auto& [word, value] : words)
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at))
                text.replace(at, word.size(), value);
        return text;
    }
    TPortInfo Expand(TPortInfo port) const {
        for (std::string* text : {&port.Name, &port.Description, &port.Path})
            *text = Expand(*text);
        for (std::optional<std::string>* text : {&port.LinkTarget, &port.ById})
            if (*text)
                **text = Expand(**text);
        return port;
    }

    TTestFolder Sys, Dev;
    TPseudoTerminal Terminal;
};

std::vector<std::string> Names(const std::vector<TPortInfo>& ports) {
    std::vector<std::string> names;
    for (const TPortInfo& port : ports)
        names.push_back(port.Name);
    return names;
}

const TPortInfo* Find(const std::vector<TPortInfo>& ports, const std::string& name) {
    for (const TPortInfo& port : ports)
        if (port.Name == name)
            return &port;
    return nullptr;
}

// ---- What each port is -----------------------------------------------------------------------

struct TPortCase {
    const char* Name;
    TPortInfo Expected; // $DEV for the tree's /dev
};

using kivo_test::PrintTo;

class PortFieldsTest : public testing::TestWithParam<TPortCase> {};

TEST_P(PortFieldsTest, AreWhatSysfsAndByIdTell) {
    const TSysTree tree;
    const TPortInfo expected = tree.Expand(GetParam().Expected);
    const std::vector<TPortInfo> ports = tree.Ports();
    const TPortInfo* port = Find(ports, expected.Name);
    ASSERT_NE(port, nullptr) << expected.Name << " is not listed";
    EXPECT_EQ(PortFields(*port), PortFields(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortFieldsTest,
    testing::Values(
        TPortCase{"FtdiAdapter",
                  {.Name = "ttyUSB0",
                   .Description = "FTDI FT232R USB UART",
                   .Path = "$DEV/ttyUSB0",
                   .Kind = TPortKind::Usb,
                   .VendorId = 0x0403,
                   .ProductId = 0x6001,
                   .Manufacturer = "FTDI",
                   .Product = "FT232R USB UART",
                   .SerialNumber = "A50285BI",
                   .ById = "$DEV/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                   .Driver = "ftdi_sio"}},
        TPortCase{"CdcAcmFirstPort",
                  {.Name = "ttyACM0",
                   .Description = "Kivo Bench Adapter",
                   .Path = "$DEV/ttyACM0",
                   .Kind = TPortKind::Usb,
                   .VendorId = 0x1209,
                   .ProductId = 0xA7E1,
                   .Manufacturer = "Kivo",
                   .Product = "Kivo Bench Adapter",
                   .SerialNumber = "KB0042",
                   .InterfaceNumber = 0,
                   .ById = "$DEV/serial/by-id/usb-Kivo_Kivo_Bench_Adapter_KB0042-if00",
                   .Driver = "cdc_acm"}},
        TPortCase{"CdcAcmSecondPort",
                  {.Name = "ttyACM1",
                   .Description = "Kivo Bench Adapter",
                   .Path = "$DEV/ttyACM1",
                   .Kind = TPortKind::Usb,
                   .VendorId = 0x1209,
                   .ProductId = 0xA7E1,
                   .Manufacturer = "Kivo",
                   .Product = "Kivo Bench Adapter",
                   .SerialNumber = "KB0042",
                   .InterfaceNumber = 10,
                   .ById = "$DEV/serial/by-id/usb-Kivo_Kivo_Bench_Adapter_KB0042-if0a",
                   .Driver = "cdc_acm"}},
        TPortCase{"UsbAdapterWithoutTextsOrById",
                  {.Name = "ttyUSB1",
                   .Description = "",
                   .Path = "$DEV/ttyUSB1",
                   .Kind = TPortKind::Usb,
                   .VendorId = 0x1A86,
                   .ProductId = 0x7523,
                   .Driver = "ch341"}},
        TPortCase{"BuiltInUart",
                  {.Name = "ttyS0",
                   .Description = "16550A UART",
                   .Path = "$DEV/ttyS0",
                   .Kind = TPortKind::BuiltIn,
                   .Driver = "serial"}},
        TPortCase{"BuiltInUartOnTheSerialBaseBus",
                  {.Name = "ttyS1",
                   .Description = "16550A UART",
                   .Path = "$DEV/ttyS1",
                   .Kind = TPortKind::BuiltIn,
                   .Driver = "serial8250"}},
        TPortCase{"UartOfAnotherFamily",
                  {.Name = "ttyAMA0",
                   .Description = "UART",
                   .Path = "$DEV/ttyAMA0",
                   .Kind = TPortKind::BuiltIn,
                   .Driver = "uart-pl011"}},
        TPortCase{"NeitherUsbNorUart",
                  {.Name = "ttyGS0",
                   .Description = "",
                   .Path = "$DEV/ttyGS0",
                   .Kind = TPortKind::Other,
                   .Driver = "g_serial"}},
        // A link to a port tells what the port is.
        TPortCase{"LinkToTheFtdiAdapter",
                  {.Name = "ttyFlash",
                   .Description = "link to $DEV/ttyUSB0, FTDI FT232R USB UART",
                   .Path = "$DEV/ttyFlash",
                   .Kind = TPortKind::Link,
                   .LinkTarget = "$DEV/ttyUSB0",
                   .VendorId = 0x0403,
                   .ProductId = 0x6001,
                   .Manufacturer = "FTDI",
                   .Product = "FT232R USB UART",
                   .SerialNumber = "A50285BI",
                   .ById = "$DEV/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                   .Driver = "ftdi_sio"}},
        TPortCase{"LinkToAPseudoTerminal",
                  {.Name = "ttyKivoSim",
                   .Description = "link to $PTS",
                   .Path = "$DEV/ttyKivoSim",
                   .Kind = TPortKind::Link,
                   .LinkTarget = "$PTS"}}),
    kivo_test::RowName());

TEST(PortListTest, ListsPortsWithHardwareAndLinksSortedWithoutRegardToCase) {
    const TSysTree tree;
    AddTty(tree.Sys.Path(), "COM10", "x/10");
    AddTty(tree.Sys.Path(), "com2", "x/2");
    // Neither the placeholder (ttyS2), nor the terminals without a device (tty1, tty, console),
    // nor the pseudo-terminal behind ttyKivoSim.
    EXPECT_EQ(
        Names(tree.Ports()),
        (std::vector<std::string>{"COM10", "com2", "ttyACM0", "ttyACM1", "ttyAMA0", "ttyFlash",
                                  "ttyGS0", "ttyKivoSim", "ttyS0", "ttyS1", "ttyUSB0", "ttyUSB1"}));
}

TEST(PortListTest, UnreadableListRaisesRegistryError) {
    TTestFolder dir;
    fs::create_directories(dir / "class/tty");
    TTestFolder fileAsById;
    Put(fileAsById / "serial/by-id", "not a directory");
    const struct {
        fs::path TtyClass, Dev;
        const char* Error;
    } unreadable[] = {
        {dir / "no-such-class", dir.Path(), "Registry error (win error code: 2)"},
        {dir / "class/tty", dir / "no-such-dev", "Registry error (win error code: 2)"},
        {dir / "class/tty", fileAsById.Path(), "Registry error (win error code: 20)"}};
    for (const auto& [ttyClass, dev, error] : unreadable) {
        SCOPED_TRACE(ttyClass.string() + " " + dev.string());
        try {
            EnumComPortsIn(ttyClass, dev);
            ADD_FAILURE() << "no error for a list that cannot be read";
        } catch (const EComPort& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

// ---- Links in /dev/serial/by-id --------------------------------------------------------------

struct TByIdCase {
    const char* Name;
    const char* Link;   // its name in serial/by-id
    const char* Target; // what it points to (TSysTree::Expand)
    const char* Port;   // the port whose by-id path it becomes, or "" for none
};

class ByIdTest : public testing::TestWithParam<TByIdCase> {};

TEST_P(ByIdTest, GoesToThePortItLeadsTo) {
    const TByIdCase& c = GetParam();
    TSysTree tree;
    std::map<std::string, std::optional<std::string>> expected;
    for (const TPortInfo& port : tree.Ports())
        expected[port.Name] = port.ById;
    fs::create_symlink(tree.Expand(c.Target), tree.Dev / "serial/by-id" / c.Link);
    if (*c.Port != '\0') {
        expected[c.Port] = (tree.Dev / "serial/by-id" / c.Link).string();
        expected["ttyFlash"] = expected["ttyUSB0"]; // the link to ttyUSB0
    }
    std::map<std::string, std::optional<std::string>> listed;
    for (const TPortInfo& port : tree.Ports())
        listed[port.Name] = port.ById;
    EXPECT_EQ(listed, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ByIdTest,
    testing::Values(
        TByIdCase{"RelativeAsUdevMakesThem", "pci-uart-0", "../../ttyS0", "ttyS0"},
        TByIdCase{"Absolute", "pci-uart-0", "$DEV/ttyS0", "ttyS0"},
        TByIdCase{"ThroughAnotherLinkInDev", "pci-uart-0", "../../ttyFlash", "ttyUSB0"},
        // Beside udev's own link to ttyUSB0 (usb-FTDI_FT232R...): the first by name counts.
        TByIdCase{"SecondLinkBeforeUdevsByName", "usb-0", "../../ttyUSB0", "ttyUSB0"},
        TByIdCase{"SecondLinkAfterUdevsByName", "usb-z", "../../ttyUSB0", ""},
        TByIdCase{"ToANodeThatIsGone", "usb-gone", "../../ttyUSB9", ""},
        TByIdCase{"ToAPlaceholderWithoutUart", "pci-old", "../../ttyS2", ""},
        TByIdCase{"ToAPseudoTerminal", "usb-pty", "$PTS", ""}),
    kivo_test::RowName());

TEST(PortListTest, WithoutSerialByIdNoPortHasAByIdPath) {
    TSysTree tree;
    fs::remove_all(tree.Dev / "serial");
    const std::vector<TPortInfo> ports = tree.Ports();
    ASSERT_EQ(ports.size(), 10u);
    for (const TPortInfo& port : ports)
        EXPECT_FALSE(port.ById) << port.Name << ": " << *port.ById;
}

// ---- Links in /dev that name a port ----------------------------------------------------------

struct TLinkCase {
    const char* Name;
    const char* Link;        // its name in /dev
    const char* Target;      // what it points to (TSysTree::Expand)
    const char* Description; // as listed, or "" when it is not listed
    const char* Leads;       // its LinkTarget as listed
};

class PortLinkTest : public testing::TestWithParam<TLinkCase> {};

TEST_P(PortLinkTest, ListedIfItNamesAPort) {
    const TLinkCase& c = GetParam();
    TSysTree tree;
    std::vector<TPortInfo> expected = tree.Ports();
    fs::remove(tree.Dev / c.Link); // a node's stand-in of that name gives way to the link
    fs::create_symlink(tree.Expand(c.Target), tree.Dev / c.Link);
    const std::vector<TPortInfo> ports = tree.Ports();

    if (*c.Description != '\0') {
        expected.push_back({c.Link, ""});
        SortPortList(expected);
    }
    EXPECT_EQ(Names(ports), Names(expected));
    const TPortInfo* link = Find(ports, c.Link);
    if (*c.Description == '\0' || link == nullptr)
        return;
    EXPECT_EQ(link->Description, tree.Expand(c.Description));
    EXPECT_EQ(link->Kind, TPortKind::Link);
    EXPECT_EQ(link->LinkTarget, tree.Expand(c.Leads));
    EXPECT_EQ(link->Path, (tree.Dev / c.Link).string());
}

INSTANTIATE_TEST_SUITE_P(
    Links, PortLinkTest,
    testing::Values(
        // As udev rules make them: relative, beside the port.
        TLinkCase{"UdevNameOfAUsbAdapter", "ttyECU", "ttyUSB0",
                  "link to $DEV/ttyUSB0, FTDI FT232R USB UART", "$DEV/ttyUSB0"},
        TLinkCase{"AbsoluteLinkToAUsbAdapter", "ttyECU", "$DEV/ttyUSB0",
                  "link to $DEV/ttyUSB0, FTDI FT232R USB UART", "$DEV/ttyUSB0"},
        TLinkCase{"UdevNameOfABuiltInUart", "ttyConsoleLine", "ttyS0",
                  "link to $DEV/ttyS0, 16550A UART", "$DEV/ttyS0"},
        TLinkCase{"ToAUsbAdapterWithoutTexts", "ttyBare", "ttyUSB1", "link to $DEV/ttyUSB1",
                  "$DEV/ttyUSB1"},
        TLinkCase{"SimulatedDevice", "ttySim", "$PTS", "link to $PTS", "$PTS"},
        TLinkCase{"ThroughAnotherLink", "ttySim", "$SYS/hop", "link to $PTS", "$PTS"},
        TLinkCase{"PlaceholderWithoutUart", "ttyOld", "ttyS2", "", ""},
        TLinkCase{"ControllingTerminal", "ttyMine", "tty", "", ""},
        TLinkCase{"Console", "ttyConsole", "console", "", ""},
        TLinkCase{"TerminalMultiplexer", "ttyMux", "/dev/ptmx", "", ""},
        TLinkCase{"StandardInputOnATerminal", "stdin", "/proc/self/fd/$SLAVE", "", ""},
        TLinkCase{"DescriptorDirectory", "fd", "/proc/self/fd", "", ""},
        TLinkCase{"ThroughTheDescriptorDirectory", "ttyFd", "$SYS/fd/$SLAVE", "", ""},
        TLinkCase{"PseudoTerminalThatIsGone", "ttyGone", "/dev/pts/999999", "", ""},
        TLinkCase{"OtherCharacterDevice", "ttyNull", "/dev/null", "", ""},
        TLinkCase{"TextFile", "ttyNotes", "$SYS/notes.txt", "", ""},
        TLinkCase{"Directory", "ttyDir", "$SYS", "", ""},
        // Listed once, as the port it is.
        TLinkCase{"NamedAsAPort", "ttyUSB0", "$PTS", "", ""},
        // A name that begins with a port's (ttyUSB1) is no port's name.
        TLinkCase{"NamedAsAPortAndMore", "ttyUSB10", "ttyUSB0",
                  "link to $DEV/ttyUSB0, FTDI FT232R USB UART", "$DEV/ttyUSB0"}),
    kivo_test::RowName());

TEST(PortListTest, LinksInDirectoriesUnderDevAreNotListed) {
    TSysTree tree;
    const std::vector<std::string> names = Names(tree.Ports());
    // As /dev/pts itself holds terminals, and /dev/serial/by-id (TSysTree) names ports.
    fs::create_directories(tree.Dev / "pts");
    fs::create_symlink(tree.Terminal.Path(), tree.Dev / "pts/5");
    EXPECT_EQ(Names(tree.Ports()), names);
    for (const std::string& name : names)
        EXPECT_EQ(name.find("usb-"), std::string::npos) << name;
}

} // namespace
