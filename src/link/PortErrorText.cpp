// How a refused port operation is told to people: the words, the hint and the holder that every
// front end shows alike.
#include "ComPort.h"
#include "NetPortName.h"
#include "PortError.h"

TPortErrorText DescribePortError(const EComPort& error, const std::string& port) {
    TPortErrorText text;
    text.Failure = PortFailureText(error.Operation(), error.Code(), port);
    // A network port's detail says what the server or the resolver did; nobody holds it here.
    if (IsNetworkPortName(port)) {
        // ... unless it only says again what the system's number says.
        const std::string& detail = error.Detail();
        if (!detail.empty() && detail.find(SystemErrorText(error.Code())) == std::string::npos)
            text.Failure += "; " + detail;
        text.Hint = PortErrorHint(error.Kind(), port);
        return text;
    }
    // A holder that the serial layer could name tells more than the general advice.
    if (error.Kind() == TPortErrorKind::Busy && !error.Detail().empty()) {
        text.Holder = error.Detail();
        text.Hint = text.Holder + ": close it and try again.";
    } else {
        text.Hint = PortErrorHint(error.Kind(), port);
    }
    return text;
}
