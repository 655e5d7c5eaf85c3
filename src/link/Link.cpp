#include "Link.h"

#include "text/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace {

using TSteadyClock = std::chrono::steady_clock;

TLinkClock& ClockOf(TLink& link) {
    static thread_local TMonotonicClock monotonicClock;
    return link.Clock != nullptr ? *link.Clock : monotonicClock;
}

// Stands in for a caller that listens to nothing.
TUploadObserver& ObserverOf(TLink& link) {
    static TUploadObserver nobody;
    return link.Observer != nullptr ? *link.Observer : nobody;
}

// How a reply wait ended.
enum class TReply { Received, WritingError, TimedOut };

// WaitForReply, telling an "E" from a time-out.
TReply AwaitReply(TLink& link, char expected, int seconds) {
    TLinkClock& clock = ClockOf(link);
    std::int64_t base = clock.Seconds();
    do {
        if (link.ProcessMessages)
            link.ProcessMessages();
        const std::uint8_t value = ReadByte(link, ReplyWaitSeconds);
        if (value == static_cast<std::uint8_t>(expected))
            return TReply::Received;
        if (value == Protocol::Error) {
            link.Log->Append("Writing error");
            return TReply::WritingError;
        }
        if (value == Protocol::Retry) {
            link.Log->Append("Retrying");
            link.Log->Append("");
            base += seconds;
        }
    } while (clock.Seconds() < base + seconds);
    return TReply::TimedOut;
}

// ReadByte, telling whether a byte came at all: to ReadByte's callers a received 0 looks the
// same as none.
std::uint8_t ReadByteCounted(TLink& link, int seconds, bool& received) {
    link.ComPort->Timeouts->SetReadTotalConstant(seconds * 1000);
    std::uint8_t value = 0;
    received = link.ComPort->Read(&value, 1) == 1;
    return value;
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

// One upload under way: what the steps of SendFile share.
class TUpload {
public:
    explicit TUpload(TLink& link)
        : Link(link), Log(*link.Log), Port(*link.ComPort), Observer(ObserverOf(link)),
          FStart(TSteadyClock::now()) {}

    TUploadTimes::TDuration Elapsed() const { return TSteadyClock::now() - FStart; }

    // The upload ended by the refused operation error, with what it did until then.
    TUploadResult Failed(const EComPort& error) {
        Result.End = TUploadEnd::PortFailed;
        Result.PortError = error;
        Result.Times.Total = Elapsed();
        return Result;
    }

    TLink& Link;
    TLinkLog& Log;
    TComPort& Port;
    TUploadObserver& Observer;
    // Holds the record, then each block of the image.
    std::uint8_t Buffer[Protocol::BlockSize] = {};
    TUploadResult Result;

private:
    TSteadyClock::time_point FStart;
};

// Clears the log, sets the control lines and opens the port.
void OpenPort(TUpload& upload) {
    upload.Log.Clear();
    SetUploadControlLines(upload.Port);
    upload.Port.Open();
    upload.Log.Append("Port opened");
    upload.Observer.PortOpened();
    upload.Log.Append("Waiting for bootloader...");
}

// Waits for the announcement, asks for the record and waits for its "K". False, with
// "Connection timeout" logged, when the device does not get that far.
bool Handshake(TUpload& upload) {
    TReply reply = upload.Link.Announced
                       ? TReply::Received
                       : AwaitReply(upload.Link, Protocol::Announce, upload.Link.AnnounceWait);
    if (reply == TReply::TimedOut)
        upload.Result.End = TUploadEnd::NoAnnouncement;
    if (reply == TReply::Received) {
        upload.Observer.Announced();
        SendByte(upload.Link, Protocol::Query);
        reply = AwaitReply(upload.Link, Protocol::Ready, ReplyWaitSeconds);
        if (reply == TReply::TimedOut)
            upload.Result.End = TUploadEnd::NoReady;
    }
    if (reply == TReply::WritingError)
        upload.Result.End = TUploadEnd::WritingError;
    upload.Result.Times.Handshake = upload.Elapsed();
    if (reply != TReply::Received)
        upload.Log.Append("Connection timeout");
    return reply == TReply::Received;
}

// Reads the record's length byte and the record into the buffer, and shows it; its reads serve
// no events. A byte that does not come within its second is stored as 0, and so is every byte
// after it without a further wait: the device has stopped sending, and a second per missing
// byte would freeze the caller for minutes. Bytes past the buffer are read and dropped, so that
// the stream stays in step.
void ReadRecord(TUpload& upload) {
    TDeviceRecord& record = upload.Result.Record;
    bool flowing = false;
    record.Length = ReadByteCounted(upload.Link, ReplyWaitSeconds, flowing);
    upload.Result.RecordReceived = flowing;
    for (int i = 0; i < record.Length && flowing; ++i) {
        std::uint8_t value = 0;
        flowing = upload.Port.Read(&value, 1) == 1;
        if (!flowing)
            break;
        record.Bytes.push_back(value);
        if (i < Protocol::BlockSize)
            upload.Buffer[i] = value;
    }
    record.Whole = flowing;
    record.Info = DecodeDeviceInfo(upload.Buffer);
    ShowDeviceInfo(upload.Log, upload.Buffer);
    upload.Result.RecordShown = true;
    upload.Result.Times.Record = upload.Elapsed();
    upload.Observer.RecordRead(record);
}

// Opens the image; logs why when it cannot be.
bool OpenImageFile(TUpload& upload, const std::string& fileName, TImageFile& image) {
    image = OpenImage(Utf8Path(fileName));
    if (!image.IsOpen()) {
        upload.Result.End = TUploadEnd::ImageUnreadable;
        upload.Result.ImageProblem = image.Problem;
        upload.Log.Append("Cannot open file \"" + fileName + "\": " + image.Problem);
        return false;
    }
    upload.Result.ImageOpened = true;
    upload.Result.ImageSize = image.Size;
    return true;
}

// The image read whole, its last block filled up when the caller asks for that, and handed to
// the link's StampImage to be made this device's own. A file cut short since it was opened ends
// the image at its last whole block, as a file read block by block would. False when the
// device is to get no image.
bool MakeUnitImage(TUpload& upload, TImageFile& image, std::vector<std::uint8_t>& unit) {
    unit.assign(upload.Link.PadLastBlock ? PaddedSize(image.Size) : image.Size, PadByte);
    image.Stream.read(reinterpret_cast<char*>(unit.data()),
                      static_cast<std::streamsize>(image.Size));
    const auto got = static_cast<std::uint64_t>(image.Stream.gcount());
    if (got < image.Size)
        unit.resize(BlocksOf(got) * Protocol::BlockSize);
    if (upload.Link.StampImage(upload.Result.Record, unit))
        return true;
    upload.Result.End = TUploadEnd::Declined;
    return false;
}

// Sends the whole blocks of the image's size taken when it was opened (its last block filled up
// when the caller asks for that), from the file or from the image made for this device (unit,
// when the link stamps images), then waits for the device's confirmation. A file that grows
// meanwhile (an image being rebuilt) must not push the progress past 100 %, or divide by an empty
// file's size.
void SendBlocks(TUpload& upload, TImageFile& image, const std::vector<std::uint8_t>* unit) {
    TUploadResult& result = upload.Result;
    const std::uint64_t size = upload.Link.PadLastBlock ? PaddedSize(image.Size) : image.Size;
    result.ImageSize = size;
    upload.Log.Append("File size: " + std::to_string(size));
    upload.Log.Append("Bytes written: 0");
    upload.Observer.ImageOpened(size);

    SendByte(upload.Link, Protocol::Query);

    auto* const block = reinterpret_cast<char*>(upload.Buffer);
    for (std::uint64_t blocks = BlocksOf(size); blocks > 0; --blocks) {
        if (unit != nullptr) {
            const std::uint64_t at = result.BlocksSent * Protocol::BlockSize;
            if (at + Protocol::BlockSize > unit->size())
                break;
            std::copy_n(unit->begin() + static_cast<std::ptrdiff_t>(at), Protocol::BlockSize,
                        upload.Buffer);
        } else {
            image.Stream.read(block, Protocol::BlockSize);
            const std::streamsize got = image.Stream.gcount();
            if (got < Protocol::BlockSize) {
                // Only the file's own end is filled up; a file cut short meanwhile ends the image.
                if (!upload.Link.PadLastBlock || got == 0 || blocks > 1)
                    break;
                std::fill(upload.Buffer + got, upload.Buffer + Protocol::BlockSize, PadByte);
            }
        }
        const TReply reply = AwaitReply(upload.Link, Protocol::Ready, ReplyWaitSeconds);
        if (reply != TReply::Received) {
            result.End =
                reply == TReply::WritingError ? TUploadEnd::WritingError : TUploadEnd::NoReady;
            upload.Log.Append("Connection timeout");
            return;
        }
        upload.Port.ClearBuffer(true, true);
        upload.Port.Write(upload.Buffer, Protocol::BlockSize);
        SendByte(upload.Link, BlockChecksum(upload.Buffer, Protocol::BlockSize));
        ++result.BlocksSent;
        result.BytesSent += Protocol::BlockSize;
        upload.Observer.Progress(result.BytesSent, size);
        upload.Log.ReplaceLast(
            "Completed: " + std::to_string(ProgressPercent(result.BytesSent, size)) + "%");
    }
    switch (AwaitReply(upload.Link, Protocol::Finished, ReplyWaitSeconds)) {
    case TReply::Received:
        result.End = TUploadEnd::Confirmed;
        upload.Log.Append("SUCCESS!");
        break;
    case TReply::WritingError:
        result.End = TUploadEnd::WritingError;
        break;
    case TReply::TimedOut:
        result.End = TUploadEnd::NoConfirmation;
        break;
    }
}

// Says so in the log and releases the port. A device that starts its firmware as soon as it has
// confirmed may take its line down (a USB device leaves the bus) before the port closes: the
// discard on closing then fails, but the upload is done and the port released all the same.
void ClosePort(TUpload& upload) {
    upload.Log.Append("Port closed");
    try {
        upload.Port.Close();
    } catch (const EComPort& e) {
        if (e.Kind() != TPortErrorKind::HungUp || upload.Result.End != TUploadEnd::Confirmed)
            throw;
    }
    upload.Result.Times.Total = upload.Elapsed();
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
    bool received = false;
    return ReadByteCounted(link, seconds, received);
}

void SendByte(TLink& link, int value) {
    const auto byte = static_cast<std::uint8_t>(value & 0xFF);
    link.ComPort->ClearBuffer(true, false);
    link.ComPort->Write(&byte, 1);
}

bool WaitForReply(TLink& link, char expected, int seconds) {
    return AwaitReply(link, expected, seconds) == TReply::Received;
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
    std::string options;
    if (info.Options & 0x02)
        options += "DF ";
    if (info.Options & 0x01)
        options += "DD ";
    options += " (0x" + HexNumber(info.Options, 2) + ")";
    return {"ID: " + DeviceIdText(info.Id), "Boot Version: " + HexNumber(info.BootVersion, 2),
            "HW Version: " + HexNumber(info.HardwareVersion, 2),
            "MAP Sensor: " + MapSensorText(info.MapSensor), "Options: " + options};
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

std::string DeviceIdText(std::uint32_t id) {
    return HexNumber(id, 8);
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

std::filesystem::path Utf8Path(const std::string& name) {
    try {
        return std::filesystem::path(std::u8string(name.begin(), name.end()));
    } catch (const std::system_error&) {
        // Not UTF-8, which only Windows converts: the system's 8-bit encoding is all that is left.
        return std::filesystem::path(name);
    }
}

TImageFile OpenImage(const std::filesystem::path& path) {
    TImageFile image;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec)
        image.Problem = ec.message();
    else if (std::filesystem::is_directory(status))
        image.Problem = "it is a directory";
    else if (!std::filesystem::is_regular_file(status))
        image.Problem = "it is not a regular file";
    if (!image.Problem.empty())
        return image;
    errno = 0;
    image.Stream.open(path, std::ios::binary);
    if (!image.Stream.is_open()) {
        image.Problem = errno != 0 ? std::strerror(errno) : "it cannot be opened";
        return image;
    }
    // Files of /proc and the like are regular but have no end to seek to.
    image.Stream.seekg(0, std::ios::end);
    const std::streamoff end = image.Stream.tellg();
    image.Stream.seekg(0, std::ios::beg);
    if (end < 0 || !image.Stream) {
        image.Stream.close();
        image.Problem = "its size cannot be taken";
        return image;
    }
    image.Size = static_cast<std::uint64_t>(end);
    return image;
}

TUploadResult TryUpload(TLink& link, const std::string& FileName) {
    TUpload upload(link);
    try {
        OpenPort(upload);
    } catch (const EComPort& e) {
        return upload.Failed(e); // the port stays as Open left it
    }
    TPortGuard guard(upload.Port);
    try {
        if (Handshake(upload)) {
            ReadRecord(upload);
            TImageFile image;
            if (FileName.empty())
                upload.Result.End = TUploadEnd::RecordOnly;
            else if (link.WantsImage && !link.WantsImage(upload.Result.Record))
                upload.Result.End = TUploadEnd::Declined;
            else if (OpenImageFile(upload, FileName, image)) {
                std::vector<std::uint8_t> unit;
                if (!link.StampImage)
                    SendBlocks(upload, image, nullptr);
                else if (MakeUnitImage(upload, image, unit))
                    SendBlocks(upload, image, &unit);
            }
            upload.Result.Times.Transfer = upload.Elapsed();
        }
        guard.Disarm();
        ClosePort(upload);
    } catch (const EComPort& e) {
        // The image went with the steps that opened it; the guard releases the port.
        return upload.Failed(e);
    }
    return upload.Result;
}

TUploadResult SendFile(TLink& link, const std::string& FileName) {
    TUploadResult result = TryUpload(link, FileName);
    if (result.PortError)
        throw *result.PortError;
    return result;
}

void SetUploadControlLines(TComPort& port) {
    port.FlowControl->SetControlDTR(dtrDisable);
    port.FlowControl->SetControlRTS(rtsEnable);
}
