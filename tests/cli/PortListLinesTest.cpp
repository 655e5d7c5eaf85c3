// kivo-flash --list-ports: the lines it writes for a list of ports.
#include "NamedRow.h"
#include "PortListing.h"

#include <gtest/gtest.h>

namespace {

using TLines = std::vector<std::string>;

const TPortInfo Ftdi{.Name = "ttyUSB0",
                     .Description = "FTDI FT232R USB UART",
                     .Path = "/dev/ttyUSB0",
                     .Kind = TPortKind::Usb,
                     .VendorId = 0x0403,
                     .ProductId = 0x6001,
                     .Manufacturer = "FTDI",
                     .Product = "FT232R USB UART",
                     .SerialNumber = "A50285BI",
                     .ById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                     .Driver = "ftdi_sio"};

// A port of a CDC-ACM device with several interfaces.
TPortInfo Acm(const std::string& name, int interface) {
    return {.Name = name,
            .Description = "Kivo Bench Adapter",
            .Path = "/dev/" + name,
            .Kind = TPortKind::Usb,
            .VendorId = 0x1209,
            .ProductId = 0xA7E1,
            .Manufacturer = "Kivo",
            .Product = "Kivo Bench Adapter",
            .SerialNumber = "KB0042",
            .InterfaceNumber = interface,
            .Driver = "cdc_acm"};
}

TPortInfo Uart(const std::string& name, const std::string& driver) {
    return {.Name = name,
            .Description = "16550A UART",
            .Path = "/dev/" + name,
            .Kind = TPortKind::BuiltIn,
            .Driver = driver};
}

struct TLinesCase {
    const char* Name;
    std::vector<TPortInfo> Ports;
    TLines Expected;
};

using kivo_test::PrintTo;

class PortListLinesTest : public testing::TestWithParam<TLinesCase> {};

TEST_P(PortListLinesTest, AlignColumns) {
    EXPECT_EQ(PortListLines(GetParam().Ports), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PortListLinesTest,
    testing::Values(
        TLinesCase{"BuiltInUartsWithTheirDrivers",
                   {Uart("ttyS0", "serial"), Uart("ttyS1", "serial8250")},
                   {"ttyS0  16550A UART (serial)", "ttyS1  16550A UART (serial8250)"}},
        // As Windows lists a port without device data: the driver's device name.
        TLinesCase{"RegistryNamesOnly",
                   {{"COM1", "\\Device\\Serial0"}, {"COM20", "\\Device\\KivoSim20"}, {"COM3", ""}},
                   {"COM1   \\Device\\Serial0", "COM20  \\Device\\KivoSim20", "COM3"}},
        TLinesCase{"UsbAdaptersBesideAUartAndALink",
                   {Acm("ttyACM0", 0),
                    Acm("ttyACM1", 10),
                    {.Name = "ttyKIVO",
                     .Description = "link to /dev/pts/3",
                     .Path = "/dev/ttyKIVO",
                     .Kind = TPortKind::Link,
                     .LinkTarget = "/dev/pts/3"},
                    Uart("ttyS0", "serial"),
                    Ftdi,
                    {.Name = "ttyUSB1",
                     .Path = "/dev/ttyUSB1",
                     .Kind = TPortKind::Usb,
                     .VendorId = 0x1A86,
                     .ProductId = 0x7523,
                     .Driver = "ch341"}},
                   {"ttyACM0  1209:a7e1  Kivo Bench Adapter    serial KB0042    if00",
                    "ttyACM1  1209:a7e1  Kivo Bench Adapter    serial KB0042    if0a",
                    "ttyKIVO             link to /dev/pts/3",
                    "ttyS0               16550A UART (serial)",
                    "ttyUSB0  0403:6001  FTDI FT232R USB UART  serial A50285BI        "
                    "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                    "ttyUSB1  1a86:7523"}},
        // One long name moves only the rest of its own line.
        TLinesCase{"LongDescription",
                   {{.Name = "ttyUSB0",
                     .Description = "Silicon Labs CP2102 USB to UART Bridge Controller",
                     .VendorId = 0x10C4,
                     .ProductId = 0xEA60,
                     .SerialNumber = "0001"},
                    Ftdi},
                   {"ttyUSB0  10c4:ea60  Silicon Labs CP2102 USB to UART Bridge Controller  "
                    "serial 0001",
                    "ttyUSB0  0403:6001  FTDI FT232R USB UART              serial A50285BI  "
                    "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"}},
        TLinesCase{"NoPorts", {}, {}}),
    kivo_test::RowName());

} // namespace
