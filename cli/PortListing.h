// kivo-flash --list-ports: this machine's serial ports, for people or as JSON.
#pragma once

#include "Output.h"

#include "link/PortList.h"

#include <ostream>
#include <string>
#include <vector>

// Writes the serial ports of this machine, one a line (PortListLines), or as JSON objects on out
// with json. Returns the exit status.
int ListPorts(TOutput& output, bool json, std::ostream& out);

// One line a port, for people: name, VID:PID, description, serial number, USB interface and
// by-id path in aligned columns, a blank where a port has no value, no column that all lack.
std::vector<std::string> PortListLines(const std::vector<TPortInfo>& ports);
