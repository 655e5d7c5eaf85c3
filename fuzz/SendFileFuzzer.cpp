// Fuzz target: an arbitrary byte stream from the device, with arrival times, into SendFile
// through the in-memory line and its clock. Each input must end without a crash or an overrun
// (the sanitizers see to those), within the waits' deadlines in simulated time, with the port
// and the image file released, and with a log that ends as an upload may end and matches the
// bytes the loader sent.
//
// Input layout:
//   byte 0   bits 0-5: the image: an empty file name, a missing file, or 0, 10, 64, 100 or 192
//            bytes; bit 6: its last block is filled up (--pad); bit 7: the caller declines the
//            board once its record is read (a gate that does not take it)
//   byte 1   where in a clock second the upload starts, in steps of 4 ms
//   byte 2   when the line hangs up, in steps of 100 ms; 0: never
//   byte 3   when the caller abandons the upload (its event hand-over throws), in steps of
//            100 ms; 0: never
//   then     pairs of (time since the previous byte in steps of 10 ms, the byte the device sends)
#include "MemoryComPort.h"
#include "SimFixture.h"

#include "link/Link.h"
#include "link/Protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int GapStepMs = 10;
constexpr int StartStepMs = 4;
constexpr int HangUpStepMs = 100;
constexpr int AbandonStepMs = 100;
constexpr std::size_t HeaderSize = 4;
constexpr std::uint8_t ImageBits = 0x3F, PadBit = 0x40, DeclineBit = 0x80;

// Thrown by the event hand-over: a window closed, Ctrl-C.
struct TAbandoned {};

struct TImage {
    std::string Path; // empty: the empty file name
    std::vector<std::uint8_t> Bytes;
    bool Exists = true;
};

// The images, written once into a directory that lives as long as the process.
const std::vector<TImage>& Images() {
    static TTestFolder dir;
    static const std::vector<TImage> images = [] {
        std::vector<TImage> list{{"", {}, false}, {(dir / "missing.kbf").string(), {}, false}};
        for (const std::size_t size : {0, 10, 64, 100, 192}) {
            TImage image{(dir / ("image" + std::to_string(size) + ".kbf")).string(),
                         ImageBytes(size, static_cast<std::uint32_t>(size)), true};
            WriteFile(image.Path, image.Bytes);
            list.push_back(image);
        }
        return list;
    }();
    return images;
}

[[noreturn]] void Fail(const std::string& what, const std::vector<std::string>& log) {
    std::fprintf(stderr, "SendFileFuzzer: %s\nLog:\n", what.c_str());
    for (const auto& line : log)
        std::fprintf(stderr, "  |%s|\n", line.c_str());
    std::abort();
}

bool StartsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

// The image as it is sent: its whole blocks, or every byte and 0xFF up to the end of its last
// block when it is filled up.
std::vector<std::uint8_t> SentImage(const TImage& image, bool pad) {
    std::vector<std::uint8_t> bytes = image.Bytes;
    const std::size_t blocks =
        (bytes.size() + (pad ? Protocol::BlockSize - 1 : 0)) / Protocol::BlockSize;
    bytes.resize(blocks * Protocol::BlockSize, 0xFF);
    return bytes;
}

// What the loader must have sent: "Q", "Q", then each block and its checksum.
std::vector<std::uint8_t> FullExchange(const std::vector<std::uint8_t>& sent) {
    std::vector<std::uint8_t> bytes{Protocol::Query, Protocol::Query};
    for (std::size_t at = 0; at < sent.size(); at += Protocol::BlockSize) {
        const auto* block = sent.data() + at;
        bytes.insert(bytes.end(), block, block + Protocol::BlockSize);
        bytes.push_back(BlockChecksum(block, Protocol::BlockSize));
    }
    return bytes;
}

// How the upload was asked for.
struct TAsked {
    const TImage& Image;
    bool Pad = false;
    bool Decline = false;
};

// Checks the log against the ways an upload may end, and against the bytes sent.
void CheckLog(const std::vector<std::string>& log, const std::vector<std::uint8_t>& written,
              const TAsked& asked, bool failed) {
    const TImage& image = asked.Image;
    const std::vector<std::uint8_t> sentImage = SentImage(image, asked.Pad);
    const auto full = FullExchange(sentImage);
    if (written.size() > full.size() || !std::equal(written.begin(), written.end(), full.begin()))
        Fail("the loader sent bytes out of turn", log);
    std::size_t i = 0;
    const auto at = [&](std::size_t n) { return n < log.size() ? log[n] : std::string("<end>"); };
    const auto expect = [&](const std::string& line) {
        if (at(i) != line)
            Fail("line " + std::to_string(i) + ": expected \"" + line + "\"", log);
        ++i;
    };
    const auto skipRetries = [&] {
        while (at(i) == "Retrying" && i + 1 < log.size() && log[i + 1].empty())
            i += 2;
    };
    const auto end = [&] {
        if (i != log.size())
            Fail("lines after the end", log);
    };

    if (at(0) == "Port opened") {
        // The handshake failed: no record shown.
        ++i;
        expect("Waiting for bootloader...");
        skipRetries();
        if (written.size() > 1)
            Fail("more than the first \"Q\" sent without the record", log);
        if (failed)
            return end();
        if (at(i) == "Writing error")
            ++i;
        expect("Connection timeout");
        expect("Port closed");
        return end();
    }
    for (const char* head : {"ID: ", "Boot Version: ", "HW Version: ", "MAP Sensor: ", "Options: "})
        if (!StartsWith(at(i++), head))
            Fail("the record's lines are not whole", log);
    expect("");
    // A declined board gets no second "Q"; every other gets it once the image is open.
    const bool gated = asked.Decline && !image.Path.empty();
    if (written.empty() || (written.size() > 1 && (!image.Exists || gated)))
        Fail("the \"Q\" bytes do not match the record, the gate and the image", log);
    if (failed) {
        // A port failure or the caller ends the upload where it is; no lines of an ending follow.
        for (std::size_t n = i; n < log.size(); ++n)
            if (log[n] == "Port closed" || log[n] == "SUCCESS!" || log[n] == "Connection timeout")
                Fail("an ending logged before the port failure", log);
        return;
    }
    if (image.Path.empty() || gated) {
        expect("Port closed");
        return end();
    }
    if (!image.Exists) {
        expect("Cannot open file \"" + image.Path + "\": No such file or directory");
        expect("Port closed");
        return end();
    }
    // The size as sent: the file's, or with its filling.
    const std::uint64_t size =
        asked.Pad ? PaddedSize(image.Bytes.size()) : std::uint64_t{image.Bytes.size()};
    expect("File size: " + std::to_string(size));
    const std::size_t blocks = sentImage.size() / Protocol::BlockSize;
    const std::size_t sent =
        written.size() < 2 ? 0 : (written.size() - 2) / (Protocol::BlockSize + 1);
    if (written.size() != 2 + sent * (Protocol::BlockSize + 1))
        Fail("a block was cut short without a port failure", log);
    // The progress: "Bytes written: 0" or a progress line, "R" lines between, counting up.
    std::string progress = "Bytes written: 0";
    if (sent > 0)
        progress =
            "Completed: " + std::to_string(ProgressPercent(sent * Protocol::BlockSize, size)) + "%";
    std::string last;
    while (i < log.size() && (StartsWith(log[i], "Completed: ") || log[i] == "Bytes written: 0" ||
                              log[i] == "Retrying" || log[i].empty())) {
        if (log[i] != "Retrying" && !log[i].empty())
            last = log[i];
        ++i;
    }
    if (last != progress)
        Fail("the last progress line is not \"" + progress + "\"", log);
    // The ending: a failed wait for a block's "K", or the wait for "F" with its outcome.
    const std::string ending = at(i);
    if (ending == "Writing error" && at(i + 1) == "Connection timeout")
        ++i;
    if (at(i) == "Connection timeout") {
        if (sent >= blocks)
            Fail("a wait for \"K\" after the last block", log);
        ++i;
    } else if (sent != blocks) {
        Fail("the upload ended before its last block without a time-out", log);
    } else if (at(i) == "SUCCESS!" || at(i) == "Writing error") {
        ++i;
    }
    expect("Port closed");
    end();
}

// Runs one input; aborts on any broken promise.
void RunOne(const std::uint8_t* data, std::size_t size) {
    if (size < HeaderSize)
        return;
    const TImage& image = Images()[(data[0] & ImageBits) % Images().size()];
    const TAsked asked{image, (data[0] & PadBit) != 0, (data[0] & DeclineBit) != 0};
    TMemoryLine line;
    line.EpochMs += data[1] * StartStepMs;
    if (data[2] != 0)
        line.HangUpMs = data[2] * HangUpStepMs;
    std::int64_t arrival = 0;
    int retries = 0;
    std::vector<std::uint8_t> stream; // every byte the device sends, in order
    for (std::size_t i = HeaderSize; i + 1 < size; i += 2) {
        arrival += data[i] * GapStepMs;
        line.Deliver(arrival, {data[i + 1]});
        stream.push_back(data[i + 1]);
        retries += data[i + 1] == Protocol::Retry;
    }

    TComPort port{std::make_unique<TMemoryComPort>(line)};
    TStringsLog log;
    TMemoryClock clock{line};
    TLink link{&port, &log, {}, &clock};
    link.PadLastBlock = asked.Pad;
    int gateAsked = 0;
    std::vector<std::uint8_t> gateRecord;
    link.WantsImage = [&](const TDeviceRecord& record) {
        ++gateAsked;
        gateRecord = {record.Length};
        gateRecord.insert(gateRecord.end(), record.Bytes.begin(), record.Bytes.end());
        return !asked.Decline;
    };
    const std::int64_t abandonAt = data[3] * AbandonStepMs;
    if (abandonAt > 0)
        link.ProcessMessages = [&] {
            if (line.NowMs >= abandonAt)
                throw TAbandoned{};
        };
    std::optional<std::string> error;
    bool abandoned = false;
    try {
        SendFile(link, image.Path);
    } catch (const EComPort& e) {
        error = e.what();
    } catch (const TAbandoned&) {
        abandoned = true;
    }

    if (error && !line.HangUpMs)
        Fail("a port error without a hang-up: " + *error, log.Lines);
    if (error && error->find("(win error code: 5)") == std::string::npos)
        Fail("not the hang-up's error: " + *error, log.Lines);
    if (line.IsOpen || port.Connected())
        Fail("the port was left open", log.Lines);
    if (!image.Path.empty() && OpenDescriptorsTo(image.Path) != 0)
        Fail("the image file was left open", log.Lines);
    // Every wait ends by its deadline plus a second, each "R" adds at most 5 s, and the record,
    // read byte by byte, ends at most a second after the device's last byte plus the one read
    // that finds nothing.
    const std::size_t blocks = SentImage(image, asked.Pad).size() / Protocol::BlockSize;
    const std::int64_t waits = (AnnounceWaitSeconds + 1) + (ReplyWaitSeconds + 1) +
                               static_cast<std::int64_t>(blocks + 1) * (ReplyWaitSeconds + 1);
    const std::int64_t bound =
        arrival + 2000 + 1000 * (waits + std::int64_t{retries} * AnnounceWaitSeconds);
    if (line.NowMs > bound)
        Fail("took " + std::to_string(line.NowMs) + " ms, more than " + std::to_string(bound),
             log.Lines);
    // The gate is asked once, when the record is read and an image is named, with the record as
    // the device sent it: its length byte, then that many bytes at most, one after another.
    const bool recordShown = !log.Lines.empty() && StartsWith(log.Lines[0], "ID: ");
    if (gateAsked != (recordShown && !image.Path.empty() ? 1 : 0) && !error && !abandoned)
        Fail("the gate was asked " + std::to_string(gateAsked) + " times", log.Lines);
    // (A length byte of 0 and one that never came look the same.)
    if (gateAsked == 1 && gateRecord != std::vector<std::uint8_t>{0} &&
        (gateRecord.size() > 1u + gateRecord[0] ||
         std::search(stream.begin(), stream.end(), gateRecord.begin(), gateRecord.end()) ==
             stream.end()))
        Fail("the gate was given a record the device did not send", log.Lines);
    CheckLog(log.Lines, line.Written, asked, error || abandoned);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
