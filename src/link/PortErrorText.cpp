// How a refused port operation is told to people: the words, the hint and the holder that every
// front end shows alike.
#include "ComPort.h"
#include "NetPortName.h"
#include "PortError.h"

namespace {

// A network port's failure in the words of the step that failed.
std::string NetworkFailureText(const EComPort& error, const std::string& port) {
    const std::string failure = PortFailureText(error.Operation(), error.Code(), port);
    switch (error.NetStep()) {
    case TNetStep::Resolving: {
        // The system's number only stands in for the resolver's own: its words say it.
        const TNetPortNameParse name = ParseNetworkPortName(port);
        return "cannot find host " + (name.Name ? name.Name->Host : port) + ": " + error.Detail();
    }
    case TNetStep::Name:
    case TNetStep::Server:
        return error.Detail().empty() ? failure : failure + "; " + error.Detail();
    case TNetStep::Connecting:
    case TNetStep::None:
        break;
    }
    return failure;
}

} // namespace

TPortErrorText DescribePortError(const EComPort& error, const std::string& port) {
    TPortErrorText text;
    text.Kind = error.Kind();
    // Nobody holds a network port here: the server decides who may use it.
    if (IsNetworkPortName(port)) {
        text.Failure = NetworkFailureText(error, port);
        text.Hint = PortErrorHint(error.Kind(), port);
        return text;
    }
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
