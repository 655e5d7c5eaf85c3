#include "PortListing.h"

#include "Messages.h"

#include "line/Events.h"
#include "line/Outcome.h"
#include "text/Text.h"

#include <algorithm>

namespace {

// A column of --list-ports stops widening here, so that one long text (a USB device's name)
// does not push every other line past 80 columns; a longer text only moves the rest of its line.
constexpr std::size_t WidestPortColumn = 32;

// The columns of a port's line: name, VID:PID, what it is (with its driver where it is not a USB
// device, whose numbers say more), serial number, USB interface, by-id path; "" where the port
// has no value.
std::vector<std::string> PortColumns(const TPortInfo& port) {
    std::string description = port.Description;
    if (!port.VendorId && port.Driver) {
        if (!description.empty())
            description += ' ';
        description.append("(").append(*port.Driver).append(")");
    }
    std::string interface;
    if (port.InterfaceNumber)
        interface =
            "if" + HexNumber(static_cast<std::uint8_t>(*port.InterfaceNumber), 2, THexCase::Lower);
    const std::string serial = port.SerialNumber ? "serial " + *port.SerialNumber : "";
    return {port.Name, VidPidText(port), description, serial, interface, port.ById.value_or("")};
}

} // namespace

std::vector<std::string> PortListLines(const std::vector<TPortInfo>& ports) {
    std::vector<std::vector<std::string>> rows;
    for (const TPortInfo& port : ports)
        rows.push_back(PortColumns(port));
    // A column that is blank on every line is left out, so that a machine with only built-in
    // ports gets short lines.
    std::vector<std::size_t> widths;
    std::vector<std::size_t> shown;
    for (std::size_t column = 0; !rows.empty() && column < rows.front().size(); ++column) {
        std::size_t width = 0;
        for (const auto& row : rows)
            width = std::max(width, row[column].size());
        widths.push_back(std::min(width, WidestPortColumn));
        if (width > 0)
            shown.push_back(column);
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::size_t column = shown[i];
            line +=
                i + 1 < shown.size() ? PadRight(row[column], widths[column]) + "  " : row[column];
        }
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(std::move(line));
    }
    return lines;
}

int ListPorts(TOutput& output, bool json, std::ostream& out) {
    std::vector<TPortInfo> ports;
    try {
        ports = EnumComPorts();
    } catch (const EComPort& e) {
        output.Message(std::string(Program) + ": " +
                       PortFailureText(e.Operation(), e.Code(), std::string()));
        return ExitPortError;
    }
    if (json) {
        for (const TPortInfo& port : ports)
            out << PortInfoJson(port) << '\n';
        out << std::flush;
        return ExitConfirmed;
    }
    if (ports.empty()) {
        output.Message(std::string(Program) + ": this machine reports no serial ports");
        return ExitConfirmed;
    }
    for (const std::string& line : PortListLines(ports))
        output.Print(line);
    return ExitConfirmed;
}
