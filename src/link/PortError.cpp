/*
 * Turns a refused port operation into words and carries it as an exception. Two switches give the
 * operation's text and the kind's machine-readable name; the hint functions choose advice by kind.
 * The hint for a named port branches on the name: network names go to NetworkPortErrorHint, local
 * ones are explained by the name's note or the device file's access, and whatever neither can
 * explain falls back to the hint for the kind alone. EComPort builds its message from
 * OperationText and keeps further detail apart from it.
 */
#include "PortError.h"

#include "NetPortName.h"

#include <algorithm>
#include <cstdio>

// Never returns null, which EComPort's constructor relies on when it makes a std::string of the
// result.
const char* OperationText(TComOperation operation) {
    switch (operation) {
    case TComOperation::Open:
        return ComPortText::Open;
    case TComOperation::SetupComm:
        return ComPortText::SetupComm;
    case TComOperation::SetCommState:
        return ComPortText::SetCommState;
    case TComOperation::SetCommTimeouts:
        return ComPortText::SetCommTimeouts;
    case TComOperation::GetCommModemStatus:
        return ComPortText::GetCommModemStatus;
    case TComOperation::ReadFile:
        return ComPortText::ReadFile;
    case TComOperation::WriteFile:
        return ComPortText::WriteFile;
    case TComOperation::ClearCommError:
        return ComPortText::ClearCommError;
    case TComOperation::PurgeComm:
        return ComPortText::PurgeComm;
    case TComOperation::Registry:
        return ComPortText::Registry;
    }
    // Reached only by a value without a case above, such as an enumerator added later: its message
    // would then start at " (win error code: ".
    return "";
}

std::string_view PortErrorKindName(TPortErrorKind kind) {
    switch (kind) {
    case TPortErrorKind::NotFound:
        return "not-found";
    case TPortErrorKind::Busy:
        return "busy";
    case TPortErrorKind::PermissionDenied:
        return "permission-denied";
    case TPortErrorKind::HungUp:
        return "hung-up";
    case TPortErrorKind::Aborted:
        return "aborted";
    case TPortErrorKind::Unsupported:
        return "unsupported";
    case TPortErrorKind::Unreachable:
        return "unreachable";
    case TPortErrorKind::Other:
        break;
    }
    // Other and any value without a case share this name, so the result is never empty.
    return "other";
}

std::string PortErrorHint(TPortErrorKind kind) {
    switch (kind) {
    case TPortErrorKind::PermissionDenied:
        return "you may not use this port. On Debian, serial ports belong to the \"dialout\" "
               "group: sudo adduser $USER dialout, then log in again.";
    case TPortErrorKind::Busy:
        return "another program holds this port: close it and try again. On Linux, "
               "ModemManager often takes the ports of USB modems and adapters "
               "(sudo systemctl stop ModemManager).";
    case TPortErrorKind::NotFound:
        return "there is no such port.";
    case TPortErrorKind::Unreachable:
        return "nothing answers at that network address: is the serial device server running "
               "there, and is the port number right?";
    case TPortErrorKind::HungUp:
        return "the line went down: the adapter was unplugged, or the device reset or lost "
               "power.";
    case TPortErrorKind::Unsupported:
        return "this may not be a serial line, or its driver does not take these line "
               "settings.";
    case TPortErrorKind::Aborted:
    case TPortErrorKind::Other:
        break;
    }
    // An empty hint means there is no advice, so callers have to allow for it.
    return {};
}

namespace {

// Owner, group and mode as ls shows them: "root:dialout, mode 0660".
std::string OwnershipText(const TDeviceAccess& device) {
    // Four octal digits and the terminating null need five bytes, so eight always hold the masked
    // mode.
    char mode[8];
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 020660, a
    // character device, prints as "0660".
    std::snprintf(mode, sizeof mode, "%04o", device.Mode & 07777u);
    return device.OwnerName + ":" + device.GroupName + ", mode " + mode;
}

} // namespace

std::string NetworkPortErrorHint(TPortErrorKind kind, const std::string& port) {
    const TNetPortNameParse parsed = ParseNetworkPortName(port);
    // The hints below quote the host and port, so a name that does not parse gets the general hint
    // for its kind.
    if (!parsed.Name)
        return PortErrorHint(kind);
    const TNetPortName& name = *parsed.Name;
    const std::string address = NetPortAddressText(name);
    const bool rfc2217 = name.Scheme == TNetPortScheme::Rfc2217;
    switch (kind) {
    case TPortErrorKind::Unreachable:
        return "is ser2net running on " + name.Host + ", and is " + std::to_string(name.Port) +
               " its " + (rfc2217 ? "RFC 2217" : "raw TCP") + " port?";
    case TPortErrorKind::NotFound:
        return "there is no host " + name.Host + ": check its name, or give its address.";
    case TPortErrorKind::Busy:
        return address +
               " took the connection and closed it: another client may have the "
               "port (ser2net serves one at a time), or the server does not let this machine in.";
    case TPortErrorKind::Unsupported:
        // A raw TCP port never has its line set from here, so only RFC 2217 has advice to give.
        return rfc2217 ? "the server at " + address + " does not set its line as asked: is " +
                             std::to_string(name.Port) +
                             " its RFC 2217 port, and does its line take the bit rate? On a raw "
                             "TCP port, use socket://" +
                             address + "."
                       : std::string();
    case TPortErrorKind::HungUp:
        return "the connection to " + address +
               " was lost: the server closed it, or the network or the server went down.";
    case TPortErrorKind::PermissionDenied:
    case TPortErrorKind::Aborted:
    case TPortErrorKind::Other:
        break;
    }
    return {};
}

std::string PortErrorHint(TPortErrorKind kind, const std::string& port, const TUserIds& user) {
    // Must come first: the steps below look for a device file, which a network name does not have.
    if (IsNetworkPortName(port))
        return NetworkPortErrorHint(kind, port);
    // An empty note is no dead end: control goes on to the next test, which returns the general
    // not-found hint.
    if (kind == TPortErrorKind::NotFound)
        if (const std::string note = PortNameNote(port); !note.empty())
            return "there is no such port: " + note;
    if (kind != TPortErrorKind::PermissionDenied)
        return PortErrorHint(kind);
    const std::optional<TDeviceAccess> device = DeviceAccessOf(port);
    if (!device)
        return PortErrorHint(kind);
    // Both bits are required: 0660 passes, while 0640 leaves 0040 and fails, since joining that
    // group would not allow writing.
    constexpr unsigned GroupReadWrite = 0060;
    const bool inGroup =
        std::find(user.Groups.begin(), user.Groups.end(), device->Group) != user.Groups.end();
    // Root's group is no group to join, a group without read and write lets nobody in, and the
    // owner's own bits decide for the owner.
    if (device->Group != 0 && device->GroupNamed && !inGroup && user.User != device->Owner &&
        (device->Mode & GroupReadWrite) == GroupReadWrite)
        return "you may not use " + device->Path + ": it belongs to the \"" + device->GroupName +
               "\" group: sudo adduser $USER " + device->GroupName + ", then log in again.";
    // Joining a group would not help here, or cannot be shown to, so the text only states the
    // facts, e.g. "you may not use /dev/ttyUSB0, owned by root:dialout, mode 0660."
    return "you may not use " + device->Path + ", owned by " + OwnershipText(*device) + ".";
}

std::string PortErrorHint(TPortErrorKind kind, const std::string& port) {
    return PortErrorHint(kind, port, CurrentUserIds());
}

// Open with code 2 gives the message "Unable to open com port (win error code: 2)". The detail
// stays out of what(), and an empty one is stored as null, so no allocation is made for it.
EComPort::EComPort(TComOperation operation, int code, TPortErrorKind kind, std::string detail)
    : std::runtime_error(std::string(OperationText(operation)) +
                         " (win error code: " + std::to_string(code) + ")"),
      FOperation(operation), FCode(code), FKind(kind),
      FDetail(detail.empty() ? nullptr : std::make_shared<const std::string>(std::move(detail))) {
}

EComPort::EComPort(TComOperation operation, int code, TPortErrorKind kind, TNetStep step,
                   std::string detail)
    : EComPort(operation, code, kind, std::move(detail)) {
    // Assigned in the body because a delegating constructor cannot initialise members itself;
    // until here the step is None.
    FNetStep = step;
}

// The reference to a stored detail is valid while this exception or a copy of it lives, as copies
// share one string.
const std::string& EComPort::Detail() const noexcept {
    // Static, so that the reference returned for a missing detail outlives the call.
    static const std::string none;
    return FDetail ? *FDetail : none;
}
