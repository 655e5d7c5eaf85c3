// Listening for a bootloader's announcement on a port found by filter, or watched by a station:
// nothing is sent before the device has announced itself (TAnnouncementRule), and the port stays
// open for the upload.
#pragma once

#include "Announcement.h"

#include "link/ComPort.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

// A port being listened on, as a station takes it (tests give their own).
class TPortListener {
public:
    virtual ~TPortListener() = default;
    // Waits until a bootloader announces itself, after the line has said nothing for quietFirst
    // (0: at once), or until stop. True on an announcement. Throws EComPort: the line went
    // down, or cannot be read.
    virtual bool Listen(std::chrono::milliseconds quietFirst, std::stop_token stop) = 0;
    // The open port, for the upload; the listener has none afterwards (a test's may give none).
    virtual std::unique_ptr<TComPort> TakePort() noexcept = 0;
};

class TAnnounceListener final : public TPortListener {
public:
    using TClock = std::chrono::steady_clock;

    // The port named, at bitsPerSecond; nothing is opened yet.
    TAnnounceListener(std::string port, long bitsPerSecond);

    const std::string& Port() const noexcept { return FName; }
    // Opens the port with the upload's control lines (DTR off, RTS on); stop aborts the open
    // under way. Throws EComPort.
    void Open(std::stop_token stop = {});
    // Listen, until at most until. False also when until has passed.
    bool Listen(std::chrono::milliseconds quietFirst, TClock::time_point until,
                std::stop_token stop);
    bool Listen(std::chrono::milliseconds quietFirst, std::stop_token stop) override {
        return Listen(quietFirst, TClock::time_point::max(), std::move(stop));
    }
    std::unique_ptr<TComPort> TakePort() noexcept override { return std::move(FPort); }

private:
    // Reads until the line has said nothing for quiet; false when stopped or until passed.
    bool AwaitQuiet(std::chrono::milliseconds quiet, TClock::time_point until,
                    const std::stop_token& stop);

    const std::string FName;
    const long FBitsPerSecond;
    std::unique_ptr<TComPort> FPort;
};
