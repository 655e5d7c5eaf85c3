// Helpers for tests on real pseudo-terminals: a bare terminal pair, simulated devices on their
// lines beside their image (TDeviceBench), a port bound into a link.
#pragma once

#include "SimDevice.h"
#include "TestFolder.h"
#include "link/ComPortBackend.h"
#include "link/Link.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A port on path, bound with a log into the link that SendFile is handed. The log is Lines
// unless one is given; the port's serial layer is the platform's unless one is given.
struct TPortLink {
    explicit TPortLink(const std::string& path, TLinkLog* log = nullptr,
                       std::unique_ptr<TComPortBackend> backend = CreatePlatformComPortBackend());
    TPortLink(const TPortLink&) = delete;
    TPortLink& operator=(const TPortLink&) = delete;

    TComPort Port;
    TStringsLog Lines;
    TLink Link;
};

// A serial layer that passes every call on to another one and times its reads by what they
// waited for, not by the machine's clock: a read that comes back empty has waited out its limit,
// which it adds to WaitedMs. Clock() is a link clock (TLink::Clock) that runs by WaitedMs, so
// that an upload over a real line waits for each reply exactly as many reads as its deadline
// allows, however fast or slow the machine is, and a test knows how long every wait lasted.
class TReadTimedPort final : public TComPortBackend {
public:
    explicit TReadTimedPort(
        std::unique_ptr<TComPortBackend> inner = CreatePlatformComPortBackend());

    void Open(const std::string& name, const TLineSettings& line, int readTotalMs) override;
    void Close() override { FInner->Close(); }
    void SetLineSettings(const TLineSettings& line) override { FInner->SetLineSettings(line); }
    void SetReadTimeout(int readTotalMs) override;
    int Read(void* buffer, int count) override;
    int Write(const void* buffer, int count) override { return FInner->Write(buffer, count); }
    void Purge(bool input, bool output) override { FInner->Purge(input, output); }
    void Abort() noexcept override { FInner->Abort(); }
    void SetWaitHook(TWaitHook hook) override { FInner->SetWaitHook(std::move(hook)); }

    int EmptyReads() const noexcept { return FEmptyReads; }
    std::int64_t WaitedMs() const noexcept { return FWaitedMs; }
    TLinkClock& Clock() noexcept { return FClock; }

private:
    class TWaitedClock final : public TLinkClock {
    public:
        explicit TWaitedClock(const TReadTimedPort& port) : FPort(port) {}
        std::int64_t Seconds() override { return FPort.WaitedMs() / 1000; }

    private:
        const TReadTimedPort& FPort;
    };

    std::unique_ptr<TComPortBackend> FInner;
    int FReadTotalMs = 0;
    int FEmptyReads = 0;
    std::int64_t FWaitedMs = 0;
    TWaitedClock FClock{*this};
};

// A pseudo-terminal whose slave side (Path) is opened by the port under test; the test plays
// the device on Master. The slave is held open and raw, as a device's line would be.
class TPseudoTerminal {
public:
    TPseudoTerminal();
    ~TPseudoTerminal();
    TPseudoTerminal(const TPseudoTerminal&) = delete;
    TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

    const std::string& Path() const { return FPath; }
    void Send(const std::vector<std::uint8_t>& bytes);
    // What the port sent, waiting up to timeoutMs for at least one byte.
    std::vector<std::uint8_t> Receive(int timeoutMs = 1000);
    // Waits until the port's side has count bytes queued for reading; false after timeoutMs.
    bool AwaitQueued(int count, int timeoutMs = 5000) const;
    int Master() const { return FMaster; }
    int Slave() const { return FSlave; }

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FPath;
};

// How many of this process's file descriptors are open on path: a leak check for ports and files.
int OpenDescriptorsTo(const std::filesystem::path& path);

// Whether nobody else can open the terminal at path: an unprivileged open is refused, and root,
// whom the line's exclusive flag lets through, finds the flag set. A program killed in the
// middle of an upload leaves that flag on the line.
bool LineHeldExclusively(const std::string& path);

// The log lines of the simulated device's default record.
inline const std::vector<std::string> DefaultRecordLines = {
    "ID: 12345678",        "Boot Version: 21",       "HW Version: 03",
    "MAP Sensor: 115 kPa", "Options: DF DD  (0x03)", ""};

// A simulated device that takes an image of n blocks and then confirms.
TSimOptions Blocks(int n);

// size bytes of a fixed pseudo-random pattern (every byte value occurs).
std::vector<std::uint8_t> ImageBytes(std::size_t size, std::uint32_t seed = 1);
// A simulated board taking an image of blocks blocks, whose record carries id (least
// significant byte first) and hardware version hw.
TSimOptions BoardWithId(std::uint32_t id, int blocks, std::uint8_t hw = 0x03);
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// Simulated devices, each on a line of its own, and the image they are given, in a folder of the
// test's own: "a device on a line with an image". A device is reached by its terminal's path
// (TSimDevice::PortPath), or by a link in the folder named as udev names ports.
class TDeviceBench : public TImageFolder {
public:
    // An image of imageSize bytes (ImageBytes(imageSize, seed)) as name in the folder.
    explicit TDeviceBench(std::size_t imageSize, std::uint32_t seed = 1,
                          const std::string& name = "image.kbf");

    // A device of options, not started yet: the test sets its hooks first.
    TSimDevice& Prepare(const TSimOptions& options);
    // A device of options, started.
    TSimDevice& Add(const TSimOptions& options);
    // A device of options linked as name in the folder, started; the link goes when its line does.
    TSimDevice& Add(const std::string& name, const TSimOptions& options);
    // Links a bare line whose far end the test holds as name: a device that never speaks.
    TPseudoTerminal& AddLine(const std::string& name);
    // Takes a device away, as a board unplugged: its link goes, then its line.
    void Remove(const TSimDevice& device);

    // The --port pattern that takes the devices linked as dev0, dev1, ...
    std::string Pattern() const { return "glob:" + (*this / "dev*").string(); }
    std::string Image() const { return ImagePath.string(); }
    using TTestFolder::Path;
    std::string Path(const std::string& name) const { return (*this / name).string(); }

    std::vector<std::unique_ptr<TSimDevice>> Devices;
    std::vector<std::unique_ptr<TPseudoTerminal>> Lines;
};
