// What a TCP connection does alike on every platform: connecting to a host's addresses in turn,
// over the platform's look-up and single connection (TcpSocket_posix.cpp, TcpSocket_win32.cpp).
#include "TcpSocket.h"

void TTcpSocket::Connect(const std::string& host, std::uint16_t port, TClock::time_point deadline,
                         const std::string& address) {
    Close();
    int err = NetErrorNumbers().Refused;
    for (const TAddress& a : Resolve(host, port)) {
        if (ConnectTo(a, deadline, err))
            return;
        if (err == NetErrorNumbers().TimedOut)
            break; // the deadline is over for every address
    }
    throw EComPort(TComOperation::Open, err, PortErrorKindOf(TComOperation::Open, err),
                   TNetStep::Connecting, address + ": " + SystemErrorText(err));
}
