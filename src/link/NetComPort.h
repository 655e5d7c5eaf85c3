// The serial layer of a port on the network (NetPortName.h): a serial device server such as
// ser2net, reached over TCP. "rfc2217://" sets the server's line as TComPort says (bit rate,
// 8N1, no flow control, DTR and RTS) and purges its queues; "socket://" passes bytes as they are
// and leaves the line as the server has it. Which client may use the server's port is the
// server's decision: nothing here locks anything.
#pragma once

#include "ComPortBackend.h"

#include <memory>

// Milliseconds that connecting may take, the name's look-up aside.
constexpr int NetConnectWaitMs = 5000;
// Milliseconds an RFC 2217 server has to agree to the options and answer the line settings,
// from the connection on (or from a setting's change on an open port).
constexpr int NetNegotiationWaitMs = 5000;

// Milliseconds closing waits for the server to close its side of the connection.
constexpr int NetCloseWaitMs = 1000;

// A backend for network port names only: opening a local name fails as a malformed name.
std::unique_ptr<TComPortBackend> CreateNetworkComPortBackend();
