// What a refused port operation means, whatever the system: EComPort carries a kind beside the
// system's error number, set by the serial layer that knows the system. Front ends decide and
// advise by the kind, never by the message text.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The operations of the serial layer that the system can refuse, each with its text.
enum class TComOperation {
    Open,
    SetupComm,          // the queue sizes
    SetCommState,       // the line settings and modem lines
    SetCommTimeouts,    // the read limit
    GetCommModemStatus, // the modem lines, read at the end of opening
    ReadFile,
    WriteFile,
    ClearCommError, // the check of the receive queue after a read
    PurgeComm,      // discarding queued bytes, and closing
    Registry        // reading the system's list of ports
};

// Texts of the refused operations.
namespace ComPortText {
inline constexpr const char* Open = "Unable to open com port";
inline constexpr const char* SetupComm = "SetupComm function failed";
inline constexpr const char* SetCommState = "SetCommState function failed";
inline constexpr const char* SetCommTimeouts = "SetCommTimeouts failed";
inline constexpr const char* GetCommModemStatus = "GetCommModemStatus function failed";
inline constexpr const char* ReadFile = "ReadFile function failed";
inline constexpr const char* WriteFile = "WriteFile function failed";
inline constexpr const char* ClearCommError = "ClearCommError function failed";
inline constexpr const char* PurgeComm = "PurgeComm function failed";
inline constexpr const char* Registry = "Registry error";
} // namespace ComPortText

// The text of a refused operation, e.g. "Unable to open com port".
const char* OperationText(TComOperation operation);

enum class TPortErrorKind {
    Other,
    NotFound,         // there is no such port
    Busy,             // another program holds it
    PermissionDenied, // the user may not use it
    HungUp,           // the line went down: the adapter was pulled, the device reset
    Aborted,          // TComPort::Abort ended the operation
    Unsupported,      // not a serial line, or a setting the driver (or the server) does not take
    Unreachable       // a network port's server does not answer: refused, no route, no answer
};

// Which step of reaching a port on the network failed (NetPortName.h), as the network layer
// knows it: a refused operation's words are chosen by it, never by reading its detail.
enum class TNetStep {
    None,       // not a network port's step, or one that the system's number tells whole
    Name,       // the port's name is malformed: the detail says what is wrong with it
    Resolving,  // the host's name was not found: the detail is the resolver's words
    Connecting, // the connection was refused or not made in time: the number tells it
    Server      // the server closed, did not answer in time, or refused or changed a setting:
                // the detail says which
};

// A short lower-case name of the kind, for machine-readable output: "not-found", "busy", ...
std::string_view PortErrorKindName(TPortErrorKind kind);

// What the user can do about an error of this kind, or "" when there is nothing to advise. It
// names no front end's program or options: a front end adds its own advice.
std::string PortErrorHint(TPortErrorKind kind);

// A refused operation on port as people on this platform read it: what failed, the system's
// description and its number. On POSIX "cannot open /dev/js0: No such file or directory
// (errno 2)", naming the path tried for a bare name; on Windows the serial layer's own text and
// the system's description, "Unable to open com port (win error code: 2): The system cannot find
// the file specified". One implementation per platform.
std::string PortFailureText(TComOperation operation, int code, const std::string& port);

// A port operation refused by the operating system. The message is the operation's text
// followed by " (win error code: N)"; Code is N, the system's error number (errno, GetLastError),
// and Kind what it means on any system, set by the serial layer that knows the numbers.
class EComPort : public std::runtime_error {
public:
    EComPort(TComOperation operation, int code, TPortErrorKind kind, std::string detail = {});
    // A network port's failure at step, with that step's words as the detail.
    EComPort(TComOperation operation, int code, TPortErrorKind kind, TNetStep step,
             std::string detail);

    TComOperation Operation() const noexcept { return FOperation; }
    int Code() const noexcept { return FCode; }
    TPortErrorKind Kind() const noexcept { return FKind; }
    // The operation's text, without the number.
    std::string Text() const { return OperationText(FOperation); }
    // What the serial layer knows beyond the message, for a front end that shows more: who
    // holds a busy port ("held by screen, PID 1234"); the words of a network port's step (the
    // resolver's, what the server did). "" when it knows nothing more.
    const std::string& Detail() const noexcept;
    // The step of reaching a network port that failed; None for any other failure.
    TNetStep NetStep() const noexcept { return FNetStep; }

private:
    TComOperation FOperation;
    int FCode;
    TPortErrorKind FKind;
    TNetStep FNetStep = TNetStep::None;
    std::shared_ptr<const std::string> FDetail; // shared: copying an exception must not throw
};

// How a refused port operation is told to people, the same in every front end.
struct TPortErrorText {
    std::string Failure; // PortFailureText, or the network step's words
    std::string Hint;    // what to do about it, ending in a full stop; "" when nothing helps
    std::string Holder;  // who holds a busy port ("held by screen, PID 1234"); "" when unknown
    TPortErrorKind Kind = TPortErrorKind::Other; // the error's, for a front end's own advice
};

// The words for error on port: the holder when the serial layer could name one, else the hint
// of the error's kind (for a refused permission, the device file's owner, group and mode). For a
// network port, by the step that failed: a host that is not found in the resolver's words
// ("cannot find host HOST: Name or service not known"), what the server did or what is wrong
// with the name after the failure, and the server to check.
TPortErrorText DescribePortError(const EComPort& error, const std::string& port);

// Who owns a port's device file and who may use it.
struct TDeviceAccess {
    std::string Path;                 // the device file, e.g. "/dev/ttyUSB0"
    unsigned Owner = 0;               // its user id
    unsigned Group = 0;               // its group id
    std::string OwnerName, GroupName; // their names; the numbers where the system has none
    bool GroupNamed = false;          // GroupName is a name that adduser takes
    unsigned Mode = 0;                // its permission bits, e.g. 0660
};

// A user, as the system decides access: the user id and every group the user is in.
struct TUserIds {
    unsigned User = 0;
    std::vector<unsigned> Groups;
};

// What the user can do about an error of this kind on the network port named port
// (NetPortName.h), naming its host and port: "is ser2net running on HOST, and is PORT its
// RFC 2217 port?". A name that is not a well-formed network port's gets PortErrorHint(kind).
std::string NetworkPortErrorHint(TPortErrorKind kind, const std::string& port);

// PortErrorHint for the port named port (a bare name under /dev, or a path) and user: a refused
// permission is explained by the device file's owner, group and mode, with the group to join
// where joining it would let user in (a group other than root's, that may read and write, that
// user is not in yet, of a file that user does not own). Other kinds, or a device file that cannot
// be looked at, get PortErrorHint(kind); a port that is not there, where it was looked for when
// that may surprise (PortNameNote). A network port's name gets NetworkPortErrorHint.
std::string PortErrorHint(TPortErrorKind kind, const std::string& port, const TUserIds& user);
// The same for the user this program runs as.
std::string PortErrorHint(TPortErrorKind kind, const std::string& port);

// Where this platform looks for a port named port, when that may surprise ("a name without
// \"/\" is looked up under /dev: ..."), or "": one implementation per platform.
std::string PortNameNote(const std::string& port);

// The owner, group and mode of port's device file, or nullopt where they cannot be told (no
// such file; a system without them): one implementation per platform.
std::optional<TDeviceAccess> DeviceAccessOf(const std::string& port);
// The user this program runs as (effective ids): one implementation per platform.
TUserIds CurrentUserIds();

// The kind of the system's error number code, refused by operation: one implementation per
// platform (PortError_posix.cpp, PortError_win32.cpp).
TPortErrorKind PortErrorKindOf(TComOperation operation, int code);

// The system's own description of its error number code.
std::string SystemErrorText(int code);
