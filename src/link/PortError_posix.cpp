// Error kinds and descriptions of POSIX error numbers (errno), of serial lines and of network
// ports; device files' owners and modes.
#include "PortError.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

TPortErrorKind PortErrorKindOf(TComOperation operation, int code) {
    switch (code) {
    case EACCES:
    case EPERM:
        return TPortErrorKind::PermissionDenied;
    case EBUSY:
        return TPortErrorKind::Busy;
    case ENOENT:
    case ENOTDIR:
        return TPortErrorKind::NotFound;
    case ENODEV:
    case ENXIO:
        // A device that is gone: never there when opening, pulled out afterwards.
        return operation == TComOperation::Open ? TPortErrorKind::NotFound : TPortErrorKind::HungUp;
    case EIO:
    case ECONNABORTED:
    case ENETRESET:
    case EPIPE:
    case ENOTCONN:
        return TPortErrorKind::HungUp;
    case ECONNRESET:
        // A server that closes the connection before the port is open turns this client away:
        // ser2net does so, saying "Port already in use", while another client has the port.
        return operation == TComOperation::Open ? TPortErrorKind::Busy : TPortErrorKind::HungUp;
    case ETIMEDOUT:
        // No answer in time: from a server being connected to, or, once connected, keep-alive
        // finding the server gone.
        return operation == TComOperation::Open ? TPortErrorKind::Unreachable
                                                : TPortErrorKind::HungUp;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return TPortErrorKind::Unreachable;
    case ECANCELED:
        return TPortErrorKind::Aborted;
    case ENOTTY:
    case EINVAL:
    case EOPNOTSUPP:
        return TPortErrorKind::Unsupported;
    default:
        return TPortErrorKind::Other;
    }
}

std::string SystemErrorText(int code) {
    return std::strerror(code);
}

namespace {

// As the serial layer names ports: a bare name is a device under /dev.
std::string DevicePath(const std::string& port) {
    return port.find('/') == std::string::npos ? "/dev/" + port : port;
}

// What failed, in the words of a POSIX tool.
std::string FailedAction(TComOperation operation, const std::string& port) {
    switch (operation) {
    case TComOperation::Open:
        // A bare name was looked for under /dev: the message says where.
        return port.empty() || port.find('/') != std::string::npos
                   ? "cannot open the port"
                   : "cannot open " + DevicePath(port);
    case TComOperation::SetupComm:
        return "cannot set the port's queue sizes";
    case TComOperation::SetCommState:
        return "cannot apply the line settings";
    case TComOperation::SetCommTimeouts:
        return "cannot set the read time limit";
    case TComOperation::GetCommModemStatus:
        return "cannot read the modem lines";
    case TComOperation::ReadFile:
        return "cannot read from the port";
    case TComOperation::WriteFile:
        return "cannot write to the port";
    case TComOperation::ClearCommError:
        return "cannot check the port for line errors";
    case TComOperation::PurgeComm:
        return "cannot discard the port's queued bytes";
    case TComOperation::Registry:
        return "cannot read the list of serial ports";
    }
    return "the port failed";
}

} // namespace

std::string PortNameNote(const std::string& port) {
    if (port.empty() || port.find('/') != std::string::npos)
        return {};
    return "a name without \"/\" is looked up under /dev (./" + port +
           " names the one in the current folder).";
}

std::string PortFailureText(TComOperation operation, int code, const std::string& port) {
    std::string text = FailedAction(operation, port);
    if (code != 0)
        text += ": " + SystemErrorText(code) + " (errno " + std::to_string(code) + ")";
    return text;
}

std::optional<TDeviceAccess> DeviceAccessOf(const std::string& port) {
    TDeviceAccess device;
    device.Path = DevicePath(port);
    struct stat status {};
    if (stat(device.Path.c_str(), &status) != 0)
        return std::nullopt;
    device.Owner = status.st_uid;
    device.Group = status.st_gid;
    device.Mode = status.st_mode & 07777u;
    const passwd* owner = getpwuid(status.st_uid);
    device.OwnerName = owner != nullptr ? owner->pw_name : std::to_string(status.st_uid);
    const group* named = getgrgid(status.st_gid);
    device.GroupNamed = named != nullptr;
    device.GroupName = named != nullptr ? named->gr_name : std::to_string(status.st_gid);
    return device;
}

TUserIds CurrentUserIds() {
    TUserIds user;
    user.User = geteuid();
    user.Groups.push_back(getegid());
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = getgroups(count, groups.data());
        for (int i = 0; i < got; ++i)
            user.Groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    return user;
}
