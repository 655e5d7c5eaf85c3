// TComPort: the serial port object the bootloader link talks to. Settings live in the object and
// reach the line when the port opens, or at once while it is open. The operating system's part
// sits behind TComPortBackend (ComPortBackend.h), one implementation per platform and one for
// ports on the network.
#pragma once

#include "ComPortBackend.h"
#include "PortError.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

enum TBaudRate {
    brCustom,
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000
};

// Bits per second of a rate; brCustom gives customRate.
long BaudRateToInt(TBaudRate rate, long customRate);

class TComPort;

class TComFlowControl {
public:
    TDTRFlowControl ControlDTR() const noexcept { return FDTR; }
    TRTSFlowControl ControlRTS() const noexcept { return FRTS; }
    // Reaches the line at once while the port is open. Throws EComPort.
    void SetControlDTR(TDTRFlowControl value);
    void SetControlRTS(TRTSFlowControl value);

private:
    friend class TComPort;
    explicit TComFlowControl(TComPort& port) : FPort(port) {}
    TComPort& FPort;
    TDTRFlowControl FDTR = dtrDisable;
    TRTSFlowControl FRTS = rtsDisable;
};

class TComTimeouts {
public:
    // Total limit of one read, in milliseconds.
    int ReadTotalConstant() const noexcept { return FReadTotal; }
    // Takes effect for the next read. Throws EComPort.
    void SetReadTotalConstant(int milliseconds);

private:
    friend class TComPort;
    explicit TComTimeouts(TComPort& port) : FPort(port) {}
    TComPort& FPort;
    int FReadTotal = 0;
};

class TComPort {
    // Declared first: FlowControl and Timeouts point at them.
    TComFlowControl FFlowControl{*this};
    TComTimeouts FTimeouts{*this};

public:
    static constexpr long DefaultCustomBaudRate = 9600; // what "Custom" stands for

    // A port on this platform's serial layer, or on the network for a network port's name
    // ("rfc2217://HOST:PORT", "socket://HOST:PORT"; NetPortName.h).
    TComPort();
    // A port on the given layer (tests, other transports).
    explicit TComPort(std::unique_ptr<TComPortBackend> backend);
    ~TComPort(); // closes the port; never throws
    TComPort(const TComPort&) = delete;
    TComPort& operator=(const TComPort&) = delete;

    const std::string& Port() const noexcept { return FPort; }
    // On an open port: closes it and opens the newly named one with the same settings.
    void SetPort(const std::string& name);

    TBaudRate BaudRate() const noexcept { return FBaudRate; }
    void SetBaudRate(TBaudRate rate);
    long CustomBaudRate() const noexcept { return FCustomBaudRate; }
    void SetCustomBaudRate(long bitsPerSecond);
    // The bit rate in force: the named rate, or CustomBaudRate for brCustom.
    long BitsPerSecond() const noexcept { return BaudRateToInt(FBaudRate, FCustomBaudRate); }

    TComFlowControl* const FlowControl = &FFlowControl;
    TComTimeouts* const Timeouts = &FTimeouts;

    // Opens the port exclusively and applies the settings (queue sizes, line, time limits),
    // then reads the modem lines. Does nothing if already open. Throws EComPort; the port stays
    // closed unless only the modem-line read failed.
    void Open();
    // Discards queued bytes and releases the port; does nothing if closed. Throws EComPort
    // when the discard is refused, after the port has been released.
    void Close();
    bool Connected() const noexcept { return FConnected; }

    // Blocks until a byte is there or ReadTotalConstant has passed; returns the bytes read
    // (at most count, at least 0). A time-out is no error. Throws EComPort.
    int Read(void* buffer, int count);
    // Blocks until every byte is handed to the port; no time limit. Throws EComPort.
    int Write(const void* buffer, int count);
    // Discards received-but-unread (input) and queued-but-unsent (output) bytes at once.
    void ClearBuffer(bool input, bool output);
    // Ends a Read or Write under way on another thread, and makes every later one until the
    // port next opens fail with the system's "cancelled" number (ECANCELED, or
    // ERROR_OPERATION_ABORTED on Windows). Safe to call from any thread; for stopping on Ctrl-C.
    void Abort() noexcept;

    TComPortBackend& Backend() noexcept { return *FBackend; }

private:
    friend class TComFlowControl;
    friend class TComTimeouts;
    TLineSettings LineSettings() const;
    void ApplyLineSettings();
    void CloseQuietly() noexcept;

    std::unique_ptr<TComPortBackend> FBackend;
    std::string FPort = "COM1";
    TBaudRate FBaudRate = br57600;
    long FCustomBaudRate = DefaultCustomBaudRate;
    bool FConnected = false;
};

// Sets the bit rate on port: a rate of the list, else the custom rate. Throws EComPort, as
// TComPort::SetBaudRate does.
void SetBitRate(TComPort& port, long bitsPerSecond);
