// Error kinds and descriptions of Windows error numbers (GetLastError, WSAGetLastError), of COM
// ports and of network ports. A COM port has no owner or mode that a user could change.
#include "PortError.h"

#include <windows.h>

TPortErrorKind PortErrorKindOf(TComOperation operation, int code) {
    switch (code) {
    case ERROR_ACCESS_DENIED:
        // Opening a COM port that another program holds is refused with this number; once
        // open, it is what a USB adapter's driver answers after the adapter was pulled.
        return operation == TComOperation::Open ? TPortErrorKind::Busy : TPortErrorKind::HungUp;
    case ERROR_SHARING_VIOLATION:
        return TPortErrorKind::Busy;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return TPortErrorKind::NotFound;
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAENOTCONN:
        return TPortErrorKind::HungUp;
    case WSAECONNRESET:
        // A server that closes the connection before the port is open turns this client away:
        // ser2net does so, saying "Port already in use", while another client has the port.
        return operation == TComOperation::Open ? TPortErrorKind::Busy : TPortErrorKind::HungUp;
    case WSAETIMEDOUT:
        // No answer in time: from a server being connected to, or, once connected, keep-alive
        // finding the server gone.
        return operation == TComOperation::Open ? TPortErrorKind::Unreachable
                                                : TPortErrorKind::HungUp;
    case WSAECONNREFUSED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETDOWN:
    case WSATRY_AGAIN:   // the name server cannot answer now
    case WSANO_RECOVERY: // nor at all
        return TPortErrorKind::Unreachable;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return TPortErrorKind::NotFound;
    case WSAEACCES:
        return TPortErrorKind::PermissionDenied;
    case ERROR_OPERATION_ABORTED:
        return TPortErrorKind::Aborted;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
        return TPortErrorKind::Unsupported;
    default:
        return TPortErrorKind::Other;
    }
}

std::string SystemErrorText(int code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == '.' || result.back() == ' '))
        result.pop_back();
    return result;
}

std::string PortFailureText(TComOperation operation, int code, const std::string& /*port*/) {
    std::string text =
        std::string(OperationText(operation)) + " (win error code: " + std::to_string(code) + ")";
    if (code != 0)
        text += ": " + SystemErrorText(code);
    return text;
}

std::string PortNameNote(const std::string& /*port*/) {
    return {};
}

std::optional<TDeviceAccess> DeviceAccessOf(const std::string& /*port*/) {
    return std::nullopt;
}

TUserIds CurrentUserIds() {
    return {};
}
