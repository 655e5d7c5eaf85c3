// The operating system's side of TComPort: one implementation per platform, chosen by the build
// (ComPort_linux.cpp, ComPort_win32.cpp), one for ports on the network (NetComPort.cpp), plus
// in-memory ports for tests. Every call that the system refuses throws EComPort with the
// operation, the error number and the number's kind (PortErrorKindOf).
#pragma once

#include "ComPort.h"

#include <memory>
#include <string>

class TComPortBackend {
public:
    virtual ~TComPortBackend() = default;

    // Opens the named port exclusively, then applies, in this order, the queue sizes, the line
    // settings and the read limit; a failure there leaves it closed. Reads the modem lines last:
    // a failure of that step throws but leaves the port open.
    virtual void Open(const std::string& name, const TLineSettings& line, int readTotalMs) = 0;
    // Discards queued bytes and releases the port; releases it even when the discard throws.
    virtual void Close() = 0;
    virtual void SetLineSettings(const TLineSettings& line) = 0;
    virtual void SetReadTimeout(int readTotalMs) = 0;
    // See TComPort::Read, Write and ClearBuffer.
    virtual int Read(void* buffer, int count) = 0;
    virtual int Write(const void* buffer, int count) = 0;
    virtual void Purge(bool input, bool output) = 0;
    // See TComPort::Abort. Safe to call from any thread.
    virtual void Abort() noexcept = 0;
};

// The serial layer of the platform this program was built for.
std::unique_ptr<TComPortBackend> CreatePlatformComPortBackend();

// The serial layer for any port name, chosen again at every Open by the name: the network's for
// "rfc2217://" and "socket://" names (NetComPort.h), else the platform's. What TComPort uses
// unless it is given another.
std::unique_ptr<TComPortBackend> CreateComPortBackend();
