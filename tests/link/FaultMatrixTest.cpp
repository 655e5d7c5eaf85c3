// The fault matrix: every fault of the simulated device at every stage of an upload, through the
// real serial layer. For each: the whole log, the error that ended the upload if any, the reads
// that ran out (each wait exactly its deadline, on a clock that runs by them), and the port and
// the image file released.
#include "NamedRow.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "line/Outcome.h"
#include "link/Link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <optional>

namespace {

using namespace std::chrono_literals;
using TLines = std::vector<std::string>;

constexpr int ImageBlocks = 5; // stages "a middle block" and "the last block": 3 and 5
constexpr std::size_t ImageSize = ImageBlocks * 64;
const std::string HangUpText = "ReadFile function failed (win error code: 5)"; // EIO

const TLines Head = {"Port opened", "Waiting for bootloader..."};
const TLines RecordDefault = {"ID: 12345678",        "Boot Version: 21",       "HW Version: 03",
                              "MAP Sensor: 115 kPa", "Options: DF DD  (0x03)", ""};
const TLines Record00 = {"ID: 00000000",     "Boot Version: 00",
                         "HW Version: 00",   "MAP Sensor: Not installed",
                         "Options:  (0x00)", ""};

TLines operator+(TLines a, const TLines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The log of an upload that got past the record: the record, the size line, then tail.
TLines Sent(const TLines& tail, const TLines& record = RecordDefault) {
    return record + TLines{"File size: " + std::to_string(ImageSize)} + tail;
}

std::string Completed(int blocks) {
    return "Completed: " + std::to_string(blocks * 100 / ImageBlocks) + "%";
}

const TLines Success = {Completed(ImageBlocks), "SUCCESS!", "Port closed"};

// The progress line standing before the reply of block n is asked for.
std::string Before(int block) {
    return block == 1 ? "Bytes written: 0" : Completed(block - 1);
}

struct TMatrixRow {
    std::string Name;
    TUploadEnd End; // how the upload ends, as the link tells it
    TSimOptions Options;
    TLines Log;
    std::vector<int> TimedOut; // the deadlines (s) of the waits and record reads that run out
    const char* Error = nullptr;
    bool Delivered = false; // the device took the whole image and answered "F"
    std::optional<std::size_t> Image = ImageSize; // none: the empty file name
};

using kivo_test::PrintTo;

TSimStage AtBlock(int n) {
    return {TSimStage::Block, n};
}
const TSimStage AtAnnounce{TSimStage::Announce, 0};
const TSimStage AtFirstK{TSimStage::FirstReady, 0};
const TSimStage AtRecord{TSimStage::Record, 0};
const TSimStage AtFinal{TSimStage::Final, 0};

enum TFault { Error, Silent, HangUp, Retry, Stray };

TSimOptions Device(std::optional<TFault> fault = std::nullopt, TSimStage stage = {}) {
    TSimOptions o;
    o.Blocks = ImageBlocks;
    o.PaceBitsPerSecond = 57600; // bytes trickle in as on a real line, not all at once
    if (fault) {
        std::optional<TSimStage>* slots[] = {&o.ErrorAt, &o.SilentAt, &o.HangupAt, &o.RetryAt,
                                             &o.StrayAt};
        *slots[*fault] = stage;
    }
    return o;
}

TSimOptions Record(std::vector<std::uint8_t> record, std::optional<int> cut = std::nullopt) {
    TSimOptions o = Device();
    o.Record = std::move(record);
    o.RecordCut = cut;
    return o;
}

// The default record stretched to length bytes: "E", "R", "F" inside the buffer and "K" beyond
// it, none of which may pass for a reply.
std::vector<std::uint8_t> LongRecord(std::size_t length) {
    std::vector<std::uint8_t> r{0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03};
    const std::uint8_t inside[] = {'E', 'R', 'F', 'A', 0x00, 0xFF};
    while (r.size() < length)
        r.push_back(r.size() < 64 ? inside[r.size() % sizeof inside] : 'K');
    r.resize(length);
    return r;
}

std::vector<TMatrixRow> Rows() {
    const TLines timeout = {"Connection timeout", "Port closed"};
    const TLines writingError = {"Writing error", "Connection timeout", "Port closed"};
    std::vector<TMatrixRow> rows = {
        // "E" in place of the reply.
        {"ErrorAtAnnounce",
         TUploadEnd::WritingError,
         Device(Error, AtAnnounce),
         Head + writingError,
         {}},
        {"ErrorAtFirstK",
         TUploadEnd::WritingError,
         Device(Error, AtFirstK),
         Head + writingError,
         {}},
        // "E" read as the length (69): the first missing byte ends the record.
        {"ErrorAtRecord",
         TUploadEnd::NoReady,
         Device(Error, AtRecord),
         Sent(TLines{"Bytes written: 0"} + timeout, Record00),
         {1, 1}},
        {"ErrorAtFinal",
         TUploadEnd::WritingError,
         Device(Error, AtFinal),
         Sent({Completed(ImageBlocks), "Writing error", "Port closed"}),
         {}},
        // Silence from the stage on.
        {"SilentAtAnnounce",
         TUploadEnd::NoAnnouncement,
         Device(Silent, AtAnnounce),
         Head + timeout,
         {AnnounceWaitSeconds}},
        {"SilentAtFirstK", TUploadEnd::NoReady, Device(Silent, AtFirstK), Head + timeout, {1}},
        {"SilentAtRecord",
         TUploadEnd::NoReady,
         Device(Silent, AtRecord),
         Sent(TLines{"Bytes written: 0"} + timeout, Record00),
         {1, 1}},
        {"SilentAtFinal",
         TUploadEnd::NoConfirmation,
         Device(Silent, AtFinal),
         Sent({Completed(ImageBlocks), "Port closed"}),
         {1}},
        // The line goes down: the next read fails and ends the upload.
        {"HangUpAtAnnounce",
         TUploadEnd::PortFailed,
         Device(HangUp, AtAnnounce),
         Head,
         {},
         HangUpText.c_str()},
        {"HangUpAtFirstK",
         TUploadEnd::PortFailed,
         Device(HangUp, AtFirstK),
         Head,
         {},
         HangUpText.c_str()},
        {"HangUpAtRecord",
         TUploadEnd::PortFailed,
         Device(HangUp, AtRecord),
         Head,
         {},
         HangUpText.c_str()},
        {"HangUpAtFinal",
         TUploadEnd::PortFailed,
         Device(HangUp, AtFinal),
         Sent({Completed(ImageBlocks)}),
         {},
         HangUpText.c_str()},
        // "R" before the reply prolongs the wait; the record display clears the early ones.
        {"RetryAtAnnounce",
         TUploadEnd::Confirmed,
         Device(Retry, AtAnnounce),
         Sent(Success),
         {},
         nullptr,
         true},
        {"RetryAtFirstK",
         TUploadEnd::Confirmed,
         Device(Retry, AtFirstK),
         Sent(Success),
         {},
         nullptr,
         true},
        // "R" read as the length (82): the real length and record follow, then a missing byte.
        {"RetryAtRecord",
         TUploadEnd::Confirmed,
         Device(Retry, AtRecord),
         Sent(Success, {"ID: 34567808", "Boot Version: 03", "HW Version: 12", "MAP Sensor: Error",
                        "Options: DD  (0x01)", ""}),
         {1},
         nullptr,
         true},
        {"RetryAtFinal",
         TUploadEnd::Confirmed,
         Device(Retry, AtFinal),
         Sent({Completed(ImageBlocks), "Retrying", "", "SUCCESS!", "Port closed"}),
         {},
         nullptr,
         true},
        // Stray bytes before the reply are dropped; before the record they shift it.
        {"StrayAtAnnounce",
         TUploadEnd::Confirmed,
         Device(Stray, AtAnnounce),
         Sent(Success),
         {},
         nullptr,
         true},
        {"StrayAtFirstK",
         TUploadEnd::Confirmed,
         Device(Stray, AtFirstK),
         Sent(Success),
         {},
         nullptr,
         true},
        {"StrayAtRecord",
         TUploadEnd::Confirmed,
         Device(Stray, AtRecord),
         Sent(Success, {"ID: 56780879", "Boot Version: 12", "HW Version: 34", "MAP Sensor: Error",
                        "Options: DD  (0x21)", ""}),
         {1},
         nullptr,
         true},
        {"StrayAtFinal",
         TUploadEnd::Confirmed,
         Device(Stray, AtFinal),
         Sent(Success),
         {},
         nullptr,
         true},
    };
    for (const int block : {1, ImageBlocks / 2 + 1, ImageBlocks}) {
        const std::string n = std::to_string(block);
        const std::string before = Before(block);
        TSimOptions finalAt = Device();
        finalAt.FinalAtBlock = block;
        // After its "F" the device runs its application, silent, rather than announce again:
        // the wait for "K" runs out on reads that find nothing, which its clock counts.
        finalAt.Sessions = 1;
        const TLines afterRetry = {"Retrying", Completed(ImageBlocks), "SUCCESS!", "Port closed"};
        rows.push_back({"ErrorAtBlock" + n,
                        TUploadEnd::WritingError,
                        Device(Error, AtBlock(block)),
                        Sent(TLines{before} + writingError),
                        {}});
        rows.push_back({"SilentAtBlock" + n,
                        TUploadEnd::NoReady,
                        Device(Silent, AtBlock(block)),
                        Sent(TLines{before} + timeout),
                        {1}});
        rows.push_back({"HangUpAtBlock" + n,
                        TUploadEnd::PortFailed,
                        Device(HangUp, AtBlock(block)),
                        Sent({before}),
                        {},
                        HangUpText.c_str()});
        rows.push_back({"RetryAtBlock" + n,
                        TUploadEnd::Confirmed,
                        Device(Retry, AtBlock(block)),
                        Sent(TLines{before} + afterRetry),
                        {},
                        nullptr,
                        true});
        rows.push_back({"StrayAtBlock" + n,
                        TUploadEnd::Confirmed,
                        Device(Stray, AtBlock(block)),
                        Sent(Success),
                        {},
                        nullptr,
                        true});
        // "F" where "K" belongs is a stray byte to the wait for "K".
        rows.push_back({"FinalAtBlock" + n,
                        TUploadEnd::NoReady,
                        finalAt,
                        Sent(TLines{before} + timeout),
                        {1}});
    }

    // The information record: its length from 0 to 255, and one cut short.
    const TLines record1 = {"ID: 000000AB",     "Boot Version: 00",
                            "HW Version: 00",   "MAP Sensor: Not installed",
                            "Options:  (0x00)", ""};
    rows.push_back({"RecordLength0",
                    TUploadEnd::Confirmed,
                    Record({}),
                    Sent(Success, Record00),
                    {},
                    nullptr,
                    true});
    rows.push_back({"RecordLength1",
                    TUploadEnd::Confirmed,
                    Record({0xAB}),
                    Sent(Success, record1),
                    {},
                    nullptr,
                    true});
    for (const std::size_t length : {8, 64, 65, 255})
        rows.push_back({"RecordLength" + std::to_string(length),
                        TUploadEnd::Confirmed,
                        Record(LongRecord(length)),
                        Sent(Success),
                        {},
                        nullptr,
                        true});
    rows.push_back({"RecordCutShort",
                    TUploadEnd::Confirmed,
                    Record(LongRecord(8), 3),
                    Sent(Success, {"ID: 00345678", "Boot Version: 00", "HW Version: 00",
                                   "MAP Sensor: Not installed", "Options:  (0x00)", ""}),
                    {1},
                    nullptr,
                    true});

    // Faults at every "K" of the transfer, and the upload without an image.
    TSimOptions retryEvery = Device(), strayEvery = Device();
    retryEvery.RetryBeforeReady = true;
    strayEvery.StrayBeforeReady = true;
    TLines retries = {"Bytes written: 0"};
    for (int block = 1; block <= ImageBlocks; ++block)
        retries = retries + TLines{"Retrying", Completed(block)};
    rows.push_back({"RetryBeforeEveryK",
                    TUploadEnd::Confirmed,
                    retryEvery,
                    Sent(retries + TLines{"SUCCESS!", "Port closed"}),
                    {},
                    nullptr,
                    true});
    rows.push_back(
        {"StrayBeforeEveryK", TUploadEnd::Confirmed, strayEvery, Sent(Success), {}, nullptr, true});
    rows.push_back({"EmptyFileName",
                    TUploadEnd::RecordOnly,
                    Device(),
                    RecordDefault + TLines{"Port closed"},
                    {},
                    nullptr,
                    false,
                    std::nullopt});
    return rows;
}

class FaultMatrixTest : public testing::TestWithParam<TMatrixRow> {};

TEST_P(FaultMatrixTest, EndsInTimeAndReleasesPortAndFile) {
    const TMatrixRow& row = GetParam();
    TTestFolder dir;
    std::string imagePath;
    std::vector<std::uint8_t> image;
    if (row.Image) {
        image = ImageBytes(*row.Image);
        imagePath = (dir / "image.kbf").string();
        WriteFile(imagePath, image);
    }
    auto device = std::make_unique<TSimDevice>(row.Options);
    const std::string portPath = device->PortPath();
    auto timed = std::make_unique<TReadTimedPort>();
    TReadTimedPort& reads = *timed;
    TComPort port(std::move(timed));
    port.SetPort(portPath);
    TStringsLog log;
    // The reply deadlines run on the reads that ran out, so that each wait lasts exactly its
    // deadline on a machine of any speed, and a stray byte never meets the turn of a second.
    TLink link{&port, &log, {}, &reads.Clock()};
    // The device is switched on once the loader listens, so that a fault at the announcement
    // meets an open port.
    link.ProcessMessages = [&, on = false]() mutable {
        if (!on)
            device->Start();
        on = true;
    };

    const TUploadResult result = TryUpload(link, imagePath);
    std::optional<std::string> error;
    if (result.PortError)
        error = result.PortError->what();

    EXPECT_EQ(log.Lines, row.Log);
    EXPECT_EQ(OutcomeName(OutcomeOf(result.End)), std::string(OutcomeName(OutcomeOf(row.End))));
    EXPECT_EQ(result.End == TUploadEnd::PortFailed, result.PortError.has_value());
    if (row.Error) {
        EXPECT_EQ(error.value_or("no error"), row.Error);
    } else {
        EXPECT_FALSE(error) << *error;
    }

    // Each wait that runs out lasts its deadline, in reads of a second; no other read runs out.
    EXPECT_EQ(reads.WaitedMs(),
              1000 * std::accumulate(row.TimedOut.begin(), row.TimedOut.end(), std::int64_t{0}));

    EXPECT_FALSE(port.Connected());
    if (!imagePath.empty()) {
        EXPECT_EQ(OpenDescriptorsTo(imagePath), 0) << "the image file was left open";
    }
    if (!row.Options.HangupAt) { // a line that hung up is gone for good
        TComPort again;
        again.SetPort(portPath);
        EXPECT_NO_THROW(again.Open()) << "the port was not released";
    }
    if (row.Delivered) {
        ASSERT_TRUE(device->WaitForSessions(1, 3s));
        const TSimSession session = device->Sessions()[0];
        EXPECT_TRUE(session.Finished);
        EXPECT_EQ(session.Image, image);
    }
    device.reset(); // closes the device's own end of the line
    EXPECT_EQ(OpenDescriptorsTo(portPath), 0) << "the port's descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(Matrix, FaultMatrixTest, testing::ValuesIn(Rows()), kivo_test::RowName());

} // namespace
