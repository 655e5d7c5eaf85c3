// The Windows port list, read from the registry (a test passes a key of its own).
#pragma once

#include "PortList.h"

#include <windows.h>

#include <string>

// Ports named by the string values under root\subkey (normally HKEY_LOCAL_MACHINE and
// "HARDWARE\DEVICEMAP\SERIALCOMM"): each value's data is a port name, its name the driver's
// device ("\Device\Serial0"), which becomes the description. A missing key is an empty list.
// Throws EComPort "Registry error" with the system's number when the key cannot be read.
std::vector<TPortInfo> EnumComPortsIn(HKEY root, const std::string& subkey);
