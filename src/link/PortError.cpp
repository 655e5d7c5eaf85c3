#include "PortError.h"

#include "ComPort.h"

#include <algorithm>
#include <cstdio>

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
    case TPortErrorKind::Other:
        break;
    }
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
        return "there is no such port. kivo-flash --list-ports shows the serial ports of this "
               "machine.";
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
    return {};
}

namespace {

// Owner, group and mode as ls shows them: "root:dialout, mode 0660".
std::string OwnershipText(const TDeviceAccess& device) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", device.Mode & 07777u);
    return device.OwnerName + ":" + device.GroupName + ", mode " + mode;
}

} // namespace

std::string PortErrorHint(TPortErrorKind kind, const std::string& port, const TUserIds& user) {
    if (kind == TPortErrorKind::NotFound)
        if (const std::string note = PortNameNote(port); !note.empty())
            return "there is no such port: " + note +
                   " kivo-flash --list-ports shows the serial "
                   "ports of this machine.";
    if (kind != TPortErrorKind::PermissionDenied)
        return PortErrorHint(kind);
    const std::optional<TDeviceAccess> device = DeviceAccessOf(port);
    if (!device)
        return PortErrorHint(kind);
    constexpr unsigned GroupReadWrite = 0060;
    const bool inGroup =
        std::find(user.Groups.begin(), user.Groups.end(), device->Group) != user.Groups.end();
    // Root's group is no group to join, a group without read and write lets nobody in, and the
    // owner's own bits decide for the owner.
    if (device->Group != 0 && device->GroupNamed && !inGroup && user.User != device->Owner &&
        (device->Mode & GroupReadWrite) == GroupReadWrite)
        return "you may not use " + device->Path + ": it belongs to the \"" + device->GroupName +
               "\" group: sudo adduser $USER " + device->GroupName + ", then log in again.";
    return "you may not use " + device->Path + ", owned by " + OwnershipText(*device) + ".";
}

std::string PortErrorHint(TPortErrorKind kind, const std::string& port) {
    return PortErrorHint(kind, port, CurrentUserIds());
}

TPortErrorText DescribePortError(const EComPort& error, const std::string& port) {
    TPortErrorText text;
    text.Failure = PortFailureText(error.Operation(), error.Code(), port);
    // A holder that the serial layer could name tells more than the general advice.
    if (error.Kind() == TPortErrorKind::Busy && !error.Detail().empty()) {
        text.Holder = error.Detail();
        text.Hint = text.Holder + ": close it and try again.";
    } else {
        text.Hint = PortErrorHint(error.Kind(), port);
    }
    return text;
}
