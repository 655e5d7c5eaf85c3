// What Windows' hardware and instance ids tell of a port's device: tables of ids as Windows
// writes them.
#include "link/WindowsDeviceId.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

namespace {

struct TIdCase {
    const char* Name;
    const char* Id;
    std::optional<std::uint16_t> VendorId, ProductId;
    std::optional<int> InterfaceNumber;
};

using kivo_test::PrintTo;

class UsbIdsTest : public testing::TestWithParam<TIdCase> {};

TEST_P(UsbIdsTest, AreReadFromTheIdsParts) {
    const TIdCase& c = GetParam();
    const TUsbIds ids = ParseUsbIds(c.Id);
    EXPECT_EQ(ids.VendorId, c.VendorId) << c.Id;
    EXPECT_EQ(ids.ProductId, c.ProductId) << c.Id;
    EXPECT_EQ(ids.InterfaceNumber, c.InterfaceNumber) << c.Id;
}

constexpr std::nullopt_t None = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    HardwareIds, UsbIdsTest,
    testing::Values(
        TIdCase{"WithRevision", "USB\\VID_0403&PID_6001&REV_0600", 0x0403, 0x6001, None},
        TIdCase{"WithoutRevision", "USB\\VID_0403&PID_6001", 0x0403, 0x6001, None},
        TIdCase{"InterfaceOfACompositeDevice", "USB\\VID_1209&PID_A7E1&REV_0100&MI_02", 0x1209,
                0xA7E1, 2},
        TIdCase{"InterfaceInHex", "USB\\VID_1209&PID_A7E1&MI_0A", 0x1209, 0xA7E1, 10},
        TIdCase{"LowerCase", "usb\\vid_1a86&pid_7523&mi_01", 0x1A86, 0x7523, 1},
        TIdCase{"FtdiDriversPort", "FTDIBUS\\COMPORT&VID_0403&PID_6001", 0x0403, 0x6001, None},
        TIdCase{"FtdiDriversInstanceId", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", 0x0403,
                0x6001, None},
        TIdCase{"InstanceIdWithASerialNumber", "USB\\VID_0403&PID_6001\\A50285BI", 0x0403, 0x6001,
                None},
        TIdCase{"InstanceIdOfAnInterface", "USB\\VID_1209&PID_A7E1&MI_00\\6&2C6B3E8&0&0000", 0x1209,
                0xA7E1, 0},
        // What looks like numbers in the instance part is a serial number or made up.
        TIdCase{"NumbersInTheInstancePart", "USB\\VID_0403&PID_6001\\MI_05", 0x0403, 0x6001, None},
        TIdCase{"ShortVendorNumber", "USB\\VID_403&PID_6001", None, 0x6001, None},
        TIdCase{"LongProductNumber", "USB\\VID_0403&PID_60010", 0x0403, None, None},
        TIdCase{"NotHex", "USB\\VID_04G3&PID_6001&MI_0X", None, 0x6001, None},
        TIdCase{"BuiltInPort", "ACPI\\PNP0501", None, None, None},
        TIdCase{"Bluetooth",
                "BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_VID&00010057_PID&0023", None, None,
                None},
        TIdCase{"Empty", "", None, None, None}),
    kivo_test::RowName());

struct TSerialCase {
    const char* Name;
    const char* InstanceId;
    std::optional<std::string> Serial;
};

class SerialFromInstanceIdTest : public testing::TestWithParam<TSerialCase> {};

TEST_P(SerialFromInstanceIdTest, IsLastPart) {
    EXPECT_EQ(SerialFromInstanceId(GetParam().InstanceId), GetParam().Serial)
        << GetParam().InstanceId;
}

INSTANTIATE_TEST_SUITE_P(
    Ids, SerialFromInstanceIdTest,
    testing::Values(
        TSerialCase{"UsbDeviceWithASerialNumber", "USB\\VID_0403&PID_6001\\A50285BI", "A50285BI"},
        TSerialCase{"LongSerialNumber", "USB\\VID_1209&PID_A7E1\\85734323231351E0F1A1",
                    "85734323231351E0F1A1"},
        TSerialCase{"LowerCaseEnumerator", "usb\\vid_0403&pid_6001\\a50285bi", "a50285bi"},
        // Made up by Windows for a device without a serial number, and for each interface of a
        // composite device.
        TSerialCase{"WithoutASerialNumber", "USB\\VID_1A86&PID_7523\\5&2F0C3B1C&0&2", None},
        TSerialCase{"InterfaceOfACompositeDevice", "USB\\VID_1209&PID_A7E1&MI_00\\6&2C6B3E8&0&0000",
                    None},
        TSerialCase{"FtdiDriversPort", "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", None},
        TSerialCase{"BuiltInPort", "ACPI\\PNP0501\\1", None},
        TSerialCase{"NoInstancePart", "USB\\VID_0403&PID_6001", None},
        TSerialCase{"EmptyInstancePart", "USB\\VID_0403&PID_6001\\", None},
        TSerialCase{"Empty", "", None}),
    kivo_test::RowName());

TEST(WindowsDeviceIdTest, BuiltInUartsAreAcpisPnp0500And0501) {
    for (const char* id :
         {"ACPI\\PNP0501", "*PNP0501", "ACPI\\VEN_PNP&DEV_0501", "ACPI\\PNP0500", "*pnp0500"})
        EXPECT_TRUE(IsBuiltInUartId(id)) << id;
    for (const char* id : {"ACPI\\PNP0502", "ACPI\\PNP05011", "PCI\\PNP0501",
                           "USB\\VID_0403&PID_6001", "ACPI\\VEN_PNP&DEV_0401", ""})
        EXPECT_FALSE(IsBuiltInUartId(id)) << id;
}

} // namespace
