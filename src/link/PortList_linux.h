// The Linux port list, read from a sysfs tty class directory (a test passes a tree of its own).
#pragma once

#include "PortList.h"

#include <filesystem>

// Ports under ttyClass (normally /sys/class/tty): those with a device behind them, without the
// ttyS placeholders that the 8250 driver registers for hardware that is not there.
std::vector<TPortInfo> EnumComPortsIn(const std::filesystem::path& ttyClass);
