// The Windows port list: the names through the real registry API from a key the test fills, the
// device data from a stand-in for SetupAPI.
#include "FakeSetupApi.h"
#include "NamedRow.h"
#include "PortFields.h"
#include "TestKey.h"

#include "link/ComPort.h"
#include "link/PortList_win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::vector<std::string> Names(const std::vector<TPortInfo>& ports) {
    std::vector<std::string> names;
    for (const auto& p : ports)
        names.push_back(p.Name);
    return names;
}

TEST(Win32PortListTest, ListsTheDataOfEveryStringValueSortedWithoutRegardToCase) {
    TTestKey key;
    TFakeSetupApi noDevices;
    key.Put("\\Device\\Serial0", std::string("COM2\0", 5));
    key.Put("\\Device\\VCP0", std::string("COM10\0", 6));
    key.Put("\\Device\\Silabser0", "com3"); // stored without its null
    key.Put("\\Device\\BthModem0", std::string("COM1\0", 5));
    key.Put("\\Device\\Odd", std::string("\x01\x00\x00\x00", 4), REG_DWORD); // not a name
    key.Put("\\Device\\Empty", std::string("\0", 1));

    const auto ports = EnumComPortsIn(HKEY_CURRENT_USER, key.Path(), noDevices);
    EXPECT_EQ(Names(ports), (std::vector<std::string>{"COM1", "COM10", "COM2", "com3"}));
    EXPECT_EQ(ports[1].Description, "\\Device\\VCP0");
    EXPECT_EQ(ports[3].Description, "\\Device\\Silabser0");
    EXPECT_EQ(ports[3].Path, "\\\\.\\com3");
}

TEST(Win32PortListTest, AnEmptyKeyListsNothing) {
    TTestKey key;
    TFakeSetupApi noDevices;
    EXPECT_TRUE(EnumComPortsIn(HKEY_CURRENT_USER, key.Path(), noDevices).empty());
}

TEST(Win32PortListTest, AMissingKeyMeansAMachineWithoutPorts) {
    TTestKey key;
    TFakeSetupApi noDevices;
    EXPECT_TRUE(EnumComPortsIn(HKEY_CURRENT_USER, key.Path() + "\\SERIALCOMM", noDevices).empty());
}

TEST(Win32PortListTest, AKeyThatCannotBeReadRaisesRegistryErrorWithTheNumber) {
    TFakeSetupApi noDevices;
    const HKEY closed = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7FFF1234));
    try {
        EnumComPortsIn(closed, "HARDWARE\\DEVICEMAP\\SERIALCOMM", noDevices);
        FAIL() << "no error raised";
    } catch (const EComPort& e) {
        EXPECT_EQ(e.Text(), "Registry error");
        EXPECT_EQ(e.Code(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(std::string(e.what()), "Registry error (win error code: 6)");
    }
}

// ---- The ports' device data, from SetupAPI --------------------------------------------------

// A machine's registry list and Ports class: a PC's own COM1, an adapter on FTDI's own driver,
// a composite CDC-ACM device with ports on interfaces 0 and 10, an adapter without a serial
// number behind a hub that has one, a Bluetooth port, a CDC-ACM device with a serial number on
// Windows' own driver, a virtual port without device data, and a second FTDI adapter as COM10,
// whose name begins with COM1's. The class also holds a printer port, a device without a port
// name, and a port the registry does not list.
struct TMachine {
    TMachine() {
        const std::pair<const char*, const char*> names[] = {
            {"\\Device\\Serial0", "COM1"},   {"\\Device\\VCP0", "COM3"},
            {"\\Device\\USBSER000", "COM4"}, {"\\Device\\USBSER001", "COM5"},
            {"\\Device\\Serial2", "COM6"},   {"\\Device\\BthModem0", "COM7"},
            {"\\Device\\USBSER002", "COM8"}, {"\\Device\\com0com10", "COM9"},
            {"\\Device\\VCP1", "COM10"}};
        for (const auto& [device, port] : names)
            Key.Put(device, port);
        Api.Devices = {
            {L"COM1",
             {L"ACPI\\VEN_PNP&DEV_0501", L"ACPI\\PNP0501", L"*PNP0501"},
             L"ACPI\\PNP0501\\1",
             L"ACPI\\PNP0A03\\0",
             L"(Standard port types)",
             L"Communications Port (COM1)",
             L"",
             L"Serial"},
            {L"LPT1",
             {L"ACPI\\PNP0401"},
             L"ACPI\\PNP0401\\1",
             L"ACPI\\PNP0A03\\0",
             L"(Standard port types)",
             L"Printer Port (LPT1)",
             L"",
             L"Parport"},
            {L"COM3",
             {L"FTDIBUS\\COMPORT&VID_0403&PID_6001"},
             L"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
             L"USB\\VID_0403&PID_6001\\A50285BI",
             L"FTDI",
             L"USB Serial Port (COM3)",
             L"FT232R USB UART",
             L"FTSER2K"},
            {L"com4", // as a driver may write it
             {L"USB\\VID_1209&PID_A7E1&REV_0100&MI_00", L"USB\\VID_1209&PID_A7E1&MI_00"},
             L"USB\\VID_1209&PID_A7E1&MI_00\\6&2C6B3E8&0&0000",
             L"USB\\VID_1209&PID_A7E1\\KB0042",
             L"Microsoft",
             L"USB Serial Device (COM4)",
             L"Kivo Bench Adapter",
             L"usbser"},
            {L"",
             {L"USB\\VID_1209&PID_A7E1&REV_0100&MI_02"},
             L"USB\\VID_1209&PID_A7E1&MI_02\\6&2C6B3E8&0&0002",
             L"USB\\VID_1209&PID_A7E1\\KB0042",
             L"Kivo",
             L"Kivo Bench Adapter Console",
             L"",
             L""},
            {L"COM5",
             {L"USB\\VID_1209&PID_A7E1&REV_0100&MI_0A", L"USB\\VID_1209&PID_A7E1&MI_0A"},
             L"USB\\VID_1209&PID_A7E1&MI_0A\\6&2C6B3E8&0&000A",
             L"USB\\VID_1209&PID_A7E1\\KB0042",
             L"Microsoft",
             L"USB Serial Device (COM5)",
             L"Kivo Bench Adapter",
             L"usbser"},
            {L"COM6",
             {L"USB\\VID_1A86&PID_7523&REV_0264", L"USB\\VID_1A86&PID_7523"},
             L"USB\\VID_1A86&PID_7523\\5&2F0C3B1C&0&2",
             L"USB\\VID_2109&PID_2817\\000000000",
             L"wch.cn",
             L"USB-SERIAL CH340 (COM6)",
             L"USB Serial",
             L"CH341SER_A64"},
            {L"COM7",
             {L"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&00010057_PID&0023"},
             L"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_VID&00010057_PID&0023\\7&1C2D3E4F&"
             L"0&000000000000_00000000",
             L"BTH\\MS_BTHBRB\\6&2A3B4C5D&0&1",
             L"Microsoft",
             L"Standard Serial over Bluetooth link (COM7)",
             L"",
             L"BTHMODEM"},
            {L"COM8",
             {L"USB\\VID_0483&PID_5740&REV_0200", L"USB\\VID_0483&PID_5740"},
             L"USB\\VID_0483&PID_5740\\206A36705430",
             L"USB\\ROOT_HUB30\\4&1A2B3C4D&0&0",
             L"Microsoft",
             L"USB Serial Device (COM8)",
             L"",
             L"usbser"},
            {L"COM10",
             {L"FTDIBUS\\COMPORT&VID_0403&PID_6015"},
             L"FTDIBUS\\VID_0403+PID_6015+FT9ZK2LQA\\0000",
             L"USB\\VID_0403&PID_6015\\FT9ZK2LQ",
             L"FTDI",
             L"USB Serial Port (COM10)",
             L"FT230X Basic UART",
             L"FTSER2K"},
            {L"COM42",
             {L"USB\\VID_0403&PID_6015"},
             L"USB\\VID_0403&PID_6015\\DK0AB1CD",
             L"",
             L"FTDI",
             L"USB Serial Port (COM42)",
             L"FT230X Basic UART",
             L"FTSER2K"}};
    }
    std::vector<TPortInfo> Ports() { return EnumComPortsIn(HKEY_CURRENT_USER, Key.Path(), Api); }

    TTestKey Key;
    TFakeSetupApi Api;
};

const TPortInfo* Find(const std::vector<TPortInfo>& ports, const std::string& name) {
    for (const TPortInfo& port : ports)
        if (port.Name == name)
            return &port;
    return nullptr;
}

// The CDC-ACM device's first port with all its data, for the rows that take some away.
const TPortInfo CdcPort{.Name = "COM4",
                        .Description = "USB Serial Device (COM4)",
                        .Path = "\\\\.\\COM4",
                        .Kind = TPortKind::Usb,
                        .VendorId = 0x1209,
                        .ProductId = 0xA7E1,
                        .Manufacturer = "Microsoft",
                        .Product = "Kivo Bench Adapter",
                        .SerialNumber = "KB0042",
                        .InterfaceNumber = 0,
                        .Driver = "usbser"};

// What the registry alone gives of a port.
TPortInfo RegistryOnly(const std::string& name, const std::string& device) {
    return {.Name = name, .Description = device, .Path = "\\\\.\\" + name};
}

template <typename TChange> TPortInfo Changed(TPortInfo port, TChange change) {
    change(port);
    return port;
}

struct TDeviceCase {
    const char* Name;
    TPortInfo Expected;
    const char* Refused = ""; // a call the stand-in refuses
};

using kivo_test::PrintTo;

class Win32PortDataTest : public testing::TestWithParam<TDeviceCase> {};

TEST_P(Win32PortDataTest, IsSetupApisData) {
    const TDeviceCase& c = GetParam();
    TMachine machine;
    if (*c.Refused != '\0')
        machine.Api.Refuse[c.Refused] = ERROR_ACCESS_DENIED;
    const std::vector<TPortInfo> ports = machine.Ports();
    const TPortInfo* port = Find(ports, c.Expected.Name);
    ASSERT_NE(port, nullptr) << c.Expected.Name << " is not listed";
    EXPECT_EQ(PortFields(*port), PortFields(c.Expected));
    EXPECT_EQ(Names(ports), (std::vector<std::string>{"COM1", "COM10", "COM3", "COM4", "COM5",
                                                      "COM6", "COM7", "COM8", "COM9"}));
    EXPECT_FALSE(machine.Api.WrongArgs);
    EXPECT_FALSE(machine.Api.SetOpen) << "the device set is not destroyed";
    EXPECT_EQ(machine.Api.KeysOpen, 0) << "device keys left open";
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Win32PortDataTest,
    testing::Values(TDeviceCase{"BuiltInUart",
                                {.Name = "COM1",
                                 .Description = "Communications Port (COM1)",
                                 .Path = "\\\\.\\COM1",
                                 .Kind = TPortKind::BuiltIn,
                                 .Driver = "Serial"}},
                    // The serial number comes from the USB device above the driver's own device.
                    TDeviceCase{"AdapterOnFtdisDriver",
                                {.Name = "COM3",
                                 .Description = "USB Serial Port (COM3)",
                                 .Path = "\\\\.\\COM3",
                                 .Kind = TPortKind::Usb,
                                 .VendorId = 0x0403,
                                 .ProductId = 0x6001,
                                 .Manufacturer = "FTDI",
                                 .Product = "FT232R USB UART",
                                 .SerialNumber = "A50285BI",
                                 .Driver = "FTSER2K"}},
                    TDeviceCase{"FirstInterfaceOfComposite", CdcPort},
                    TDeviceCase{"TenthInterfaceOfComposite",
                                Changed(CdcPort,
                                        [](TPortInfo& p) {
                                            p.Name = "COM5";
                                            p.Description = "USB Serial Device (COM5)";
                                            p.Path = "\\\\.\\COM5";
                                            p.InterfaceNumber = 10;
                                        })},
                    TDeviceCase{"NoSerialBehindHubWithOne",
                                {.Name = "COM6",
                                 .Description = "USB-SERIAL CH340 (COM6)",
                                 .Path = "\\\\.\\COM6",
                                 .Kind = TPortKind::Usb,
                                 .VendorId = 0x1A86,
                                 .ProductId = 0x7523,
                                 .Manufacturer = "wch.cn",
                                 .Product = "USB Serial",
                                 .Driver = "CH341SER_A64"}},
                    TDeviceCase{"Bluetooth",
                                {.Name = "COM7",
                                 .Description = "Standard Serial over Bluetooth link (COM7)",
                                 .Path = "\\\\.\\COM7",
                                 .Kind = TPortKind::Other,
                                 .Driver = "BTHMODEM"}},
                    TDeviceCase{"CdcAcmDeviceWithASerialNumber",
                                {.Name = "COM8",
                                 .Description = "USB Serial Device (COM8)",
                                 .Path = "\\\\.\\COM8",
                                 .Kind = TPortKind::Usb,
                                 .VendorId = 0x0483,
                                 .ProductId = 0x5740,
                                 .Manufacturer = "Microsoft",
                                 .SerialNumber = "206A36705430",
                                 .Driver = "usbser"}},
                    TDeviceCase{"WithoutDeviceData", RegistryOnly("COM9", "\\Device\\com0com10")},
                    // Its own device's data, not that of COM1, whose name begins its name.
                    TDeviceCase{"Com10AfterCom1",
                                {.Name = "COM10",
                                 .Description = "USB Serial Port (COM10)",
                                 .Path = "\\\\.\\COM10",
                                 .Kind = TPortKind::Usb,
                                 .VendorId = 0x0403,
                                 .ProductId = 0x6015,
                                 .Manufacturer = "FTDI",
                                 .Product = "FT230X Basic UART",
                                 .SerialNumber = "FT9ZK2LQ",
                                 .Driver = "FTSER2K"}},
                    // Each refused call leaves out what it would have given, and only that.
                    TDeviceCase{"DeviceListRefused", RegistryOnly("COM4", "\\Device\\USBSER000"),
                                "SetupDiGetClassDevsW"},
                    TDeviceCase{"DeviceKeyRefused", RegistryOnly("COM4", "\\Device\\USBSER000"),
                                "SetupDiOpenDevRegKey"},
                    TDeviceCase{"PortNameRefused", RegistryOnly("COM4", "\\Device\\USBSER000"),
                                "RegQueryValueExW"},
                    TDeviceCase{"PropertiesRefused",
                                Changed(CdcPort,
                                        [](TPortInfo& p) {
                                            p.Description = "\\Device\\USBSER000";
                                            p.Manufacturer.reset();
                                            p.Driver.reset();
                                        }),
                                "SetupDiGetDeviceRegistryPropertyW"},
                    TDeviceCase{"BusDescriptionRefused",
                                Changed(CdcPort, [](TPortInfo& p) { p.Product.reset(); }),
                                "SetupDiGetDevicePropertyW"},
                    TDeviceCase{"InstanceIdRefused",
                                {.Name = "COM8",
                                 .Description = "USB Serial Device (COM8)",
                                 .Path = "\\\\.\\COM8",
                                 .Kind = TPortKind::Usb,
                                 .VendorId = 0x0483,
                                 .ProductId = 0x5740,
                                 .Manufacturer = "Microsoft",
                                 .Driver = "usbser"},
                                "SetupDiGetDeviceInstanceIdW"},
                    TDeviceCase{"ParentRefused",
                                Changed(CdcPort, [](TPortInfo& p) { p.SerialNumber.reset(); }),
                                "CM_Get_Parent"},
                    TDeviceCase{"ParentsIdRefused",
                                Changed(CdcPort, [](TPortInfo& p) { p.SerialNumber.reset(); }),
                                "CM_Get_Device_IDW"}),
    kivo_test::RowName());

TEST(Win32PortListTest, AsksForThePresentDevicesOfThePortsClass) {
    TMachine machine;
    machine.Ports();
    const GUID ports = {
        0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    EXPECT_TRUE(IsEqualGUID(machine.Api.ClassAsked, ports));
    EXPECT_EQ(machine.Api.FlagsAsked, static_cast<DWORD>(DIGCF_PRESENT));
}

// Every value here is longer than the 256 bytes the list first offers for it.
TEST(Win32PortListTest, ReadsLongValuesWhole) {
    TMachine machine;
    TFakePortDevice& ftdi = machine.Api.Devices[2];
    ASSERT_EQ(ftdi.PortName, L"COM3");
    ftdi.FriendlyName = std::wstring(300, L'F');
    ftdi.BusDescription = std::wstring(200, L'B');
    // The ids that give the numbers come last.
    ftdi.HardwareIds.insert(ftdi.HardwareIds.begin(), 10,
                            L"FTDIBUS\\COMPORT&" + std::wstring(40, L'H'));
    TFakePortDevice& cdc = machine.Api.Devices[8];
    ASSERT_EQ(cdc.PortName, L"COM8");
    cdc.InstanceId = L"USB\\VID_0483&PID_5740\\" + std::wstring(150, L'S');
    TFakePortDevice& console = machine.Api.Devices[4];
    ASSERT_EQ(console.PortName, L"");
    console.PortName = L"COM" + std::wstring(150, L'7');
    machine.Key.Put("\\Device\\USBSER003", "COM" + std::string(150, '7'));

    const std::vector<TPortInfo> ports = machine.Ports();
    const TPortInfo* port = Find(ports, "COM3");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Description, std::string(300, 'F'));
    EXPECT_EQ(port->Product, std::string(200, 'B'));
    EXPECT_EQ(VidPidText(*port), "0403:6001");
    port = Find(ports, "COM8");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->SerialNumber, std::string(150, 'S'));
    port = Find(ports, "COM" + std::string(150, '7'));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Description, "Kivo Bench Adapter Console");
    EXPECT_FALSE(machine.Api.WrongArgs);
}

} // namespace
