#include "Link.h"

#include "Protocol.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

TLinkClock& ClockOf(TLink& link) {
    static thread_local TSystemClock systemClock;
    return link.Clock != nullptr ? *link.Clock : systemClock;
}

char HexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0x0F];
}

std::string Hex2(std::uint8_t value) {
    return {HexDigit(value >> 4u), HexDigit(value)};
}

std::string MapSensorText(std::uint8_t code) {
    switch (code) {
    case 0:
        return "Not installed";
    case 1:
        return "115 kPa";
    case 2:
        return "250 kPa";
    default:
        return "Error";
    }
}

// Releases the port when an error leaves the upload; a normal end closes it by itself.
class TPortGuard {
public:
    explicit TPortGuard(TComPort& port) : FPort(port) {}
    ~TPortGuard() {
        if (!FArmed)
            return;
        try {
            FPort.Close();
        } catch (const EComPort&) {
            // The port is released anyway, and the error under way is the one to report.
        }
    }
    TPortGuard(const TPortGuard&) = delete;
    TPortGuard& operator=(const TPortGuard&) = delete;
    void Disarm() noexcept { FArmed = false; }

private:
    TComPort& FPort;
    bool FArmed = true;
};

// Why the image cannot be sent, or the empty text when it can be opened. A FIFO or a device
// would block the open or never end, so only regular files are taken.
std::string ImageProblem(const std::string& fileName) {
    std::error_code ec;
    const auto status = std::filesystem::status(fileName, ec);
    if (ec)
        return ec.message();
    if (std::filesystem::is_directory(status))
        return "it is a directory";
    if (!std::filesystem::is_regular_file(status))
        return "it is not a regular file";
    return {};
}

// Reads the record's length byte and the record into buffer; its reads serve no events. A byte
// that does not come within its second is stored as 0, and so is every byte after it without a
// further wait: the device has stopped sending, and a second per missing byte would freeze the
// caller for minutes. Bytes past the buffer are read and dropped, so that the stream stays in
// step.
void ReadDeviceInfo(TLink& link, std::uint8_t (&buffer)[Protocol::BlockSize]) {
    TComPort& port = *link.ComPort;
    const int length = ReadByte(link, ReplyWaitSeconds);
    bool flowing = true;
    for (int i = 0; i < length && flowing; ++i) {
        std::uint8_t value = 0;
        flowing = port.Read(&value, 1) == 1;
        if (i < Protocol::BlockSize)
            buffer[i] = value;
    }
}

void SendImage(TLink& link, std::ifstream& file, std::uint8_t (&buffer)[Protocol::BlockSize]) {
    TLinkLog& log = *link.Log;
    TComPort& port = *link.ComPort;

    file.seekg(0, std::ios::end);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(std::streamoff(file.tellg()));
    log.Append("File size: " + std::to_string(fileSize));
    log.Append("Bytes written: 0");
    file.seekg(0, std::ios::beg);

    SendByte(link, Protocol::Query);

    std::uint64_t bytesSent = 0;
    for (;;) {
        file.read(reinterpret_cast<char*>(buffer), Protocol::BlockSize);
        if (file.gcount() < Protocol::BlockSize)
            break;
        if (!WaitForReply(link, Protocol::Ready, ReplyWaitSeconds)) {
            log.Append("Connection timeout");
            return;
        }
        port.ClearBuffer(true, true);
        port.Write(buffer, Protocol::BlockSize);
        SendByte(link, BlockChecksum(buffer, Protocol::BlockSize));
        bytesSent += Protocol::BlockSize;
        log.ReplaceLast("Completed: " + std::to_string(ProgressPercent(bytesSent, fileSize)) + "%");
    }
    if (WaitForReply(link, Protocol::Finished, ReplyWaitSeconds))
        log.Append("SUCCESS!");
}

} // namespace

void TStringsLog::ReplaceLast(const std::string& line) {
    if (Lines.empty())
        Lines.push_back(line);
    else
        Lines.back() = line;
}

std::uint8_t BlockChecksum(const std::uint8_t* data, std::int8_t length) {
    std::uint8_t sum = 0;
    for (int i = 0; i < length; ++i)
        sum = static_cast<std::uint8_t>(sum + data[i]);
    return sum;
}

std::uint8_t ReadByte(TLink& link, int seconds) {
    link.ComPort->Timeouts->SetReadTotalConstant(seconds * 1000);
    std::uint8_t value = 0;
    link.ComPort->Read(&value, 1);
    return value;
}

void SendByte(TLink& link, int value) {
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    link.ComPort->ClearBuffer(true, false);
    link.ComPort->Write(&byte, 1);
}

bool WaitForReply(TLink& link, char expected, int seconds) {
    TLinkClock& clock = ClockOf(link);
    std::int64_t base = clock.Seconds();
    do {
        if (link.ProcessMessages)
            link.ProcessMessages();
        const std::uint8_t value = ReadByte(link, ReplyWaitSeconds);
        if (value == static_cast<std::uint8_t>(expected))
            return true;
        if (value == Protocol::Error) {
            link.Log->Append("Writing error");
            return false;
        }
        if (value == Protocol::Retry) {
            link.Log->Append("Retrying");
            link.Log->Append("");
            base += seconds;
        }
    } while (clock.Seconds() < base + seconds);
    return false;
}

TDeviceInfo DecodeDeviceInfo(const std::uint8_t* record) {
    TDeviceInfo info;
    info.Id = static_cast<std::uint32_t>(record[0]) | static_cast<std::uint32_t>(record[1]) << 8 |
              static_cast<std::uint32_t>(record[2]) << 16 |
              static_cast<std::uint32_t>(record[3]) << 24;
    info.HardwareVersion = record[4];
    info.BootVersion = record[5];
    info.MapSensor = record[6];
    info.Options = record[7];
    return info;
}

std::vector<std::string> DeviceInfoLines(const TDeviceInfo& info) {
    std::string id;
    for (int shift = 24; shift >= 0; shift -= 8)
        id += Hex2(static_cast<std::uint8_t>(info.Id >> shift));
    std::string options;
    if (info.Options & 0x02)
        options += "DF ";
    if (info.Options & 0x01)
        options += "DD ";
    options += " (0x" + Hex2(info.Options) + ")";
    return {"ID: " + id, "Boot Version: " + Hex2(info.BootVersion),
            "HW Version: " + Hex2(info.HardwareVersion),
            "MAP Sensor: " + MapSensorText(info.MapSensor), "Options: " + options};
}

void ShowDeviceInfo(TLinkLog& log, const std::uint8_t* buffer) {
    log.Clear();
    for (const std::string& line : DeviceInfoLines(DecodeDeviceInfo(buffer)))
        log.Append(line);
    log.Append("");
}

std::uint64_t ProgressPercent(std::uint64_t bytesSent, std::uint64_t fileSize) {
    return bytesSent * 100 / fileSize;
}

void SendFile(TLink& link, const std::string& FileName) {
    TLinkLog& log = *link.Log;
    TComPort& port = *link.ComPort;
    std::uint8_t buffer[Protocol::BlockSize] = {};

    log.Clear();
    port.FlowControl->SetControlDTR(dtrDisable);
    port.FlowControl->SetControlRTS(rtsEnable);
    port.Open();
    TPortGuard guard(port);
    log.Append("Port opened");
    log.Append("Waiting for bootloader...");

    const bool connected = [&] {
        if (!WaitForReply(link, Protocol::Announce, link.AnnounceWait))
            return false;
        SendByte(link, Protocol::Query);
        return WaitForReply(link, Protocol::Ready, ReplyWaitSeconds);
    }();
    if (!connected) {
        log.Append("Connection timeout");
    } else {
        ReadDeviceInfo(link, buffer);
        ShowDeviceInfo(log, buffer);

        if (!FileName.empty()) {
            std::ifstream file;
            std::string problem = ImageProblem(FileName);
            if (problem.empty()) {
                file.open(FileName, std::ios::binary);
                if (!file.is_open())
                    problem = std::strerror(errno);
            }
            if (problem.empty())
                SendImage(link, file, buffer);
            else
                log.Append("Cannot open file \"" + FileName + "\": " + problem);
        }
    }

    log.Append("Port closed");
    guard.Disarm();
    port.Close();
}
