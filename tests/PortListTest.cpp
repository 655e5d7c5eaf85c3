// The Linux port list, on a made-up sysfs tree.
#include "SimFixture.h"

#include "link/ComPort.h"
#include "link/PortList_linux.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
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

TEST(PortListTest, ListsPortsWithHardwareSortedWithoutRegardToCase) {
    TTempDir sys;
    AddTty(sys.Path(), "tty1", ""); // a virtual terminal: no device
    AddTty(sys.Path(), "ttyS0", "pnp0/00:00");
    Put(sys / "class/tty/ttyS0/type", "4"); // a 16550A
    AddTty(sys.Path(), "ttyS1", "platform/serial8250");
    Put(sys / "class/tty/ttyS1/type", "0"); // a placeholder without a UART
    AddTty(sys.Path(), "ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0");
    Put(sys / "devices/usb1/1-1/idVendor", "0403");
    Put(sys / "devices/usb1/1-1/idProduct", "6001");
    Put(sys / "devices/usb1/1-1/product", "FT232R USB UART");
    AddTty(sys.Path(), "ttyACM0", "usb1/1-2/1-2:1.0");
    Put(sys / "devices/usb1/1-2/idVendor", "2341");
    Put(sys / "devices/usb1/1-2/idProduct", "0043");
    AddTty(sys.Path(), "COM10", "x/10");
    AddTty(sys.Path(), "com2", "x/2");

    const auto ports = EnumComPortsIn(sys / "class/tty");
    std::vector<std::string> names;
    for (const auto& p : ports)
        names.push_back(p.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"COM10", "com2", "ttyACM0", "ttyS0", "ttyUSB0"}));
    EXPECT_EQ(ports[2].Description, "2341:0043");
    EXPECT_EQ(ports[3].Description, "");
    EXPECT_EQ(ports[4].Description, "0403:6001 FT232R USB UART");
}

TEST(PortListTest, UnreadableListRaisesRegistryError) {
    TTempDir dir;
    try {
        EnumComPortsIn(dir / "no-such-class");
        FAIL() << "no error for a list that cannot be read";
    } catch (const EComPort& e) {
        EXPECT_EQ(std::string(e.what()), "Registry error (win error code: 2)");
    }
}

} // namespace
