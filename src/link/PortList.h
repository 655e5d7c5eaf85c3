// The serial ports of this machine, as the operating system lists them.
#pragma once

#include <string>
#include <vector>

struct TPortInfo {
    std::string Name;        // what TComPort::SetPort takes: "COM3", "ttyUSB0"
    std::string Description; // what the system tells of it ("0403:6001 FT232R USB UART"), or ""
};

// Every serial port the system reports, sorted without regard to case, character by character
// ("COM10" before "COM2"). Throws EComPort "Registry error" when the list cannot be read.
std::vector<TPortInfo> EnumComPorts();

// Sorts ports as EnumComPorts returns them.
void SortPortList(std::vector<TPortInfo>& ports);
