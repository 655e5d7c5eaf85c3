/*
 * Keeps a port's settings in the object and passes them to the backend when they matter. Each
 * setter returns early on an unchanged value, stores a new one, and touches the line only while
 * FConnected is set; otherwise Open hands over everything stored. Reads, writes, purges and aborts
 * go straight to the backend, which does its own checks for a closed port.
 */
#include "ComPort.h"

long BaudRateToInt(TBaudRate rate, long customRate) {
    switch (rate) {
    case brCustom:
        return customRate;
    case br110:
        return 110;
    case br300:
        return 300;
    case br600:
        return 600;
    case br1200:
        return 1200;
    case br2400:
        return 2400;
    case br4800:
        return 4800;
    case br9600:
        return 9600;
    case br14400:
        return 14400;
    case br19200:
        return 19200;
    case br38400:
        return 38400;
    case br56000:
        return 56000;
    case br57600:
        return 57600;
    case br115200:
        return 115200;
    case br128000:
        return 128000;
    case br256000:
        return 256000;
    }
    return customRate;
}

// Starts at br110 because brCustom would yield the 0 passed here and so match a request for 0. For
// example, 115200 selects br115200, while 250000 matches no entry and becomes the custom rate.
void SetBitRate(TComPort& port, long bitsPerSecond) {
    for (int rate = br110; rate <= br256000; ++rate) {
        if (BaudRateToInt(static_cast<TBaudRate>(rate), 0) == bitsPerSecond) {
            port.SetBaudRate(static_cast<TBaudRate>(rate));
            return;
        }
    }
    // The number goes in before the switch to brCustom, so that an open line never runs at the
    // previous custom rate in between.
    port.SetCustomBaudRate(bitsPerSecond);
    port.SetBaudRate(brCustom);
}

void TComFlowControl::SetControlDTR(TDTRFlowControl value) {
    if (value == FDTR)
        return;
    FDTR = value;
    FPort.ApplyLineSettings();
}

void TComFlowControl::SetControlRTS(TRTSFlowControl value) {
    if (value == FRTS)
        return;
    FRTS = value;
    FPort.ApplyLineSettings();
}

void TComTimeouts::SetReadTotalConstant(int milliseconds) {
    if (milliseconds == FReadTotal)
        return;
    FReadTotal = milliseconds;
    // On a closed port the value is only stored; Open passes it on.
    if (FPort.Connected())
        FPort.Backend().SetReadTimeout(milliseconds);
}

TComPort::TComPort() : TComPort(CreateComPortBackend()) {
}

TComPort::TComPort(std::unique_ptr<TComPortBackend> backend) : FBackend(std::move(backend)) {
}

TComPort::~TComPort() {
    CloseQuietly();
}

void TComPort::SetPort(const std::string& name) {
    if (name == FPort)
        return;
    FPort = name;
    // The backend closes whatever it has open without needing a name, so FPort may already hold
    // the new one.
    if (FConnected) {
        Close();
        Open();
    }
}

void TComPort::SetBaudRate(TBaudRate rate) {
    if (rate == FBaudRate)
        return;
    FBaudRate = rate;
    ApplyLineSettings();
}

void TComPort::SetCustomBaudRate(long bitsPerSecond) {
    if (bitsPerSecond == FCustomBaudRate)
        return;
    FCustomBaudRate = bitsPerSecond;
    // Under a named rate the custom number has no effect on the line, so it is just remembered.
    if (FBaudRate == brCustom)
        ApplyLineSettings();
}

TLineSettings TComPort::LineSettings() const {
    TLineSettings line;
    line.BitsPerSecond = BitsPerSecond();
    line.ControlDTR = FFlowControl.ControlDTR();
    line.ControlRTS = FFlowControl.ControlRTS();
    return line;
}

void TComPort::ApplyLineSettings() {
    if (FConnected)
        FBackend->SetLineSettings(LineSettings());
}

void TComPort::Open() {
    if (FConnected)
        return;
    try {
        FBackend->Open(FPort, LineSettings(), FTimeouts.ReadTotalConstant());
    } catch (const EComPort& e) {
        // Only a failed modem-line read leaves the port open.
        if (e.Operation() == TComOperation::GetCommModemStatus)
            FConnected = true;
        throw;
    }
    FConnected = true;
}

void TComPort::Close() {
    if (!FConnected)
        return;
    // Cleared first because the backend may throw after it has released the port; the destructor
    // then does not close it a second time.
    FConnected = false;
    FBackend->Close();
}

// Lets the destructor close the port without an exception escaping, which would end the program.
void TComPort::CloseQuietly() noexcept {
    try {
        Close();
    } catch (const EComPort&) {
        // The port is released either way; there is no one left to tell.
    }
}

int TComPort::Read(void* buffer, int count) {
    return FBackend->Read(buffer, count);
}

int TComPort::Write(const void* buffer, int count) {
    return FBackend->Write(buffer, count);
}

void TComPort::ClearBuffer(bool input, bool output) {
    FBackend->Purge(input, output);
}

void TComPort::Abort() noexcept {
    FBackend->Abort();
}
