// The operating system's side of TComPort: one implementation per platform, chosen by the build
// (ComPort_linux.cpp, ComPort_win32.cpp), one for ports on the network (NetComPort.cpp), plus
// in-memory ports for tests. Every call that the system refuses throws EComPort with the
// operation, the error number and the number's kind (PortErrorKindOf).
#pragma once

#include "PortError.h"

#include <functional>
#include <memory>
#include <string>

// DTR and RTS are driven by hand only; the loader uses no hardware handshake.
enum TDTRFlowControl { dtrDisable, dtrEnable };
enum TRTSFlowControl { rtsDisable, rtsEnable };

// The line's bit rate when none is chosen, as a TComPort starts (br57600); kivo-flash's default.
constexpr long DefaultBitsPerSecond = 57600;

// What the operating system layer needs to set up the line.
struct TLineSettings {
    long BitsPerSecond = DefaultBitsPerSecond;
    TDTRFlowControl ControlDTR = dtrDisable;
    TRTSFlowControl ControlRTS = rtsDisable;
};

// Told, on the calling thread, that a call of a serial layer is about to wait: the operation it
// serves and the most it will wait, in ms (-1: no limit of its own). From then on an abort can
// end the wait only by waking it, so a test that must abort a wait under way waits for this; a
// test of a read's limit reads it here rather than on a clock.
using TWaitHook = std::function<void(TComOperation operation, int limitMs)>;

class TComPortBackend {
public:
    static constexpr int QueueSize = 100; // driver queue sizes asked for, in bytes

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
    // Sets the hook told before each wait of a read or write (and of opening, where that waits
    // for a server); none at first.
    virtual void SetWaitHook(TWaitHook hook) { FWaitHook = std::move(hook); }

protected:
    // Tells the hook, if any, that a wait of operation for at most limitMs begins.
    void Waiting(TComOperation operation, int limitMs) const {
        if (FWaitHook)
            FWaitHook(operation, limitMs);
    }

private:
    TWaitHook FWaitHook;
};

// The serial layer of the platform this program was built for.
std::unique_ptr<TComPortBackend> CreatePlatformComPortBackend();

// The serial layer for any port name, chosen again at every Open by the name: the network's for
// "rfc2217://" and "socket://" names (NetComPort.h), else the platform's. What TComPort uses
// unless it is given another.
std::unique_ptr<TComPortBackend> CreateComPortBackend();
