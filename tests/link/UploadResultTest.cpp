// How SendFile reports an upload: the typed result and the steps its observer hears, for each
// way the simulated device can behave, through the real serial layer.
#include "NamedRow.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "line/Outcome.h"
#include "link/Link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr int ImageBlocks = 4;

// Every step the observer hears, in order.
class TRecordingObserver final : public TUploadObserver {
public:
    void PortOpened() noexcept override { Steps.push_back("opened"); }
    void Announced() noexcept override { Steps.push_back("announced"); }
    void RecordRead(const TDeviceRecord& record) noexcept override {
        Steps.push_back("record");
        Record = record;
    }
    void ImageOpened(std::uint64_t size) noexcept override {
        Steps.push_back("image " + std::to_string(size));
    }
    void Progress(std::uint64_t sent, std::uint64_t size) noexcept override {
        Steps.push_back(std::to_string(sent) + "/" + std::to_string(size));
    }

    std::vector<std::string> Steps;
    std::optional<TDeviceRecord> Record;
};

enum class TImage { Whole, Uneven, Missing, None };

struct TResultCase {
    const char* Name;
    TSimOptions Device;
    TUploadEnd End;
    std::uint64_t BlocksSent;
    bool RecordShown = true; // the handshake got as far as the record
    bool RecordWhole = true;
    std::size_t RecordBytes = 8;
    TImage Image = TImage::Whole;
    bool LengthByte = true; // the record's length byte came
};

using kivo_test::PrintTo;

TSimOptions Device(int blocks = ImageBlocks) {
    static const TSimOptions standard;
    TSimOptions o = standard;
    o.Blocks = blocks;
    return o;
}

TSimOptions With(std::optional<TSimStage> TSimOptions::*fault, TSimStage stage) {
    TSimOptions o = Device();
    o.*fault = stage;
    return o;
}

TSimOptions Cut(int sent) {
    TSimOptions o = Device();
    o.RecordCut = sent;
    return o;
}

TSimOptions RecordOf(std::size_t length) {
    TSimOptions o = Device();
    o.Record.resize(length, 0x5A);
    return o;
}

TSimOptions FinalInsteadOfK(int block) {
    TSimOptions o = Device();
    o.FinalAtBlock = block;
    return o;
}

const TSimStage Announce{TSimStage::Announce, 0};
const TSimStage FirstK{TSimStage::FirstReady, 0};
const TSimStage Record{TSimStage::Record, 0};
const TSimStage Final{TSimStage::Final, 0};
const TSimStage Block3{TSimStage::Block, 3};

class UploadResultTest : public testing::TestWithParam<TResultCase> {};

TEST_P(UploadResultTest, EndAndStepsAsTheyHappened) {
    const TResultCase& c = GetParam();
    TTestFolder dir;
    // The uneven image's last 36 bytes are never sent.
    const std::size_t size =
        c.Image == TImage::Uneven ? (ImageBlocks - 1) * 64 + 36 : ImageBlocks * 64;
    std::string path;
    if (c.Image == TImage::Whole || c.Image == TImage::Uneven) {
        path = (dir / "image.kbf").string();
        WriteFile(path, ImageBytes(size));
    } else if (c.Image == TImage::Missing) {
        path = (dir / "missing.kbf").string();
    }
    TSimDevice device(c.Device);
    device.Start();
    TPortLink wired(device.PortPath());
    TRecordingObserver observer;
    wired.Link.Observer = &observer;
    wired.Link.AnnounceWait = 1; // a device that never announces costs a second, not five

    const TUploadResult result = SendFile(wired.Link, path);

    EXPECT_EQ(OutcomeName(OutcomeOf(result.End)), std::string(OutcomeName(OutcomeOf(c.End))));
    EXPECT_EQ(result.BlocksSent, c.BlocksSent);
    EXPECT_EQ(result.BytesSent, c.BlocksSent * 64);
    EXPECT_EQ(result.RecordShown, c.RecordShown);
    EXPECT_EQ(result.RecordReceived, c.RecordShown && c.LengthByte);
    EXPECT_FALSE(result.PortError);
    EXPECT_EQ(result.Record.Whole, c.RecordWhole);
    EXPECT_EQ(result.Record.Bytes.size(), c.RecordBytes);
    // The image is opened only once the record has come.
    const bool opened = c.RecordShown && (c.Image == TImage::Whole || c.Image == TImage::Uneven);
    EXPECT_EQ(result.ImageOpened, opened);
    EXPECT_EQ(result.ImageSize, opened ? size : 0);
    EXPECT_EQ(result.ImageProblem.empty(), c.Image != TImage::Missing);
    EXPECT_LE(result.Times.Handshake, result.Times.Total);
    if (c.RecordShown) {
        EXPECT_LE(result.Times.Handshake, result.Times.Record);
        EXPECT_LE(result.Times.Record, result.Times.Transfer);
        EXPECT_LE(result.Times.Transfer, result.Times.Total);
    }

    // The observer hears the same story, step by step.
    std::vector<std::string> steps{"opened"};
    if (c.End != TUploadEnd::NoAnnouncement &&
        !(c.End == TUploadEnd::WritingError && !c.RecordShown))
        steps.push_back("announced");
    if (c.RecordShown)
        steps.push_back("record");
    if (opened)
        steps.push_back("image " + std::to_string(size));
    for (std::uint64_t block = 1; block <= c.BlocksSent; ++block)
        steps.push_back(std::to_string(block * 64) + "/" + std::to_string(size));
    EXPECT_EQ(observer.Steps, steps);
    if (c.RecordShown) {
        ASSERT_TRUE(observer.Record);
        EXPECT_EQ(observer.Record->Bytes, result.Record.Bytes);
    }
}

std::vector<TResultCase> Cases() {
    std::vector<TResultCase> cases;
    cases.push_back(TResultCase{"Confirmed", Device(), TUploadEnd::Confirmed, ImageBlocks});
    cases.push_back(TResultCase{"UnevenImage", Device(ImageBlocks - 1), TUploadEnd::Confirmed,
                                ImageBlocks - 1, true, true, 8, TImage::Uneven});
    cases.push_back(TResultCase{"NoAnnouncement", With(&TSimOptions::SilentAt, Announce),
                                TUploadEnd::NoAnnouncement, 0, false, false, 0});
    cases.push_back(TResultCase{"ErrorForTheAnnouncement", With(&TSimOptions::ErrorAt, Announce),
                                TUploadEnd::WritingError, 0, false, false, 0});
    cases.push_back(TResultCase{"NoFirstK", With(&TSimOptions::SilentAt, FirstK),
                                TUploadEnd::NoReady, 0, false, false, 0});
    cases.push_back(TResultCase{"NoLengthByte", With(&TSimOptions::SilentAt, Record),
                                TUploadEnd::NoReady, 0, true, false, 0, TImage::Whole, false});
    cases.push_back(
        TResultCase{"RecordCutShort", Cut(3), TUploadEnd::Confirmed, ImageBlocks, true, false, 3});
    cases.push_back(
        TResultCase{"EmptyRecord", RecordOf(0), TUploadEnd::Confirmed, ImageBlocks, true, true, 0});
    cases.push_back(TResultCase{"RecordPastTheBuffer", RecordOf(255), TUploadEnd::Confirmed,
                                ImageBlocks, true, true, 255});
    cases.push_back(TResultCase{"WritingErrorAtBlock3", With(&TSimOptions::ErrorAt, Block3),
                                TUploadEnd::WritingError, 2});
    cases.push_back(TResultCase{"SilentAtBlock3", With(&TSimOptions::SilentAt, Block3),
                                TUploadEnd::NoReady, 2});
    cases.push_back(TResultCase{"FinalInsteadOfK2", FinalInsteadOfK(2), TUploadEnd::NoReady, 1});
    cases.push_back(TResultCase{"NoFinalConfirmation", With(&TSimOptions::SilentAt, Final),
                                TUploadEnd::NoConfirmation, ImageBlocks});
    cases.push_back(TResultCase{"WritingErrorForTheFinal", With(&TSimOptions::ErrorAt, Final),
                                TUploadEnd::WritingError, ImageBlocks});
    cases.push_back(TResultCase{"NoImageNamed", Device(), TUploadEnd::RecordOnly, 0, true, true, 8,
                                TImage::None});
    cases.push_back(TResultCase{"ImageMissing", Device(), TUploadEnd::ImageUnreadable, 0, true,
                                true, 8, TImage::Missing});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Devices, UploadResultTest, testing::ValuesIn(Cases()),
                         kivo_test::RowName());

TEST(UploadResultTest, RecordIsDecodedAsShown) {
    TSimDevice device(Device()); // its record: 78 56 34 12 03 21 01 03
    device.Start();
    TPortLink wired(device.PortPath());
    const TUploadResult result = SendFile(wired.Link, "");
    EXPECT_EQ(result.Record.Length, 8);
    EXPECT_EQ(result.Record.Info.Id, 0x12345678u);
    EXPECT_EQ(DeviceIdText(result.Record.Info.Id), "12345678");
    EXPECT_EQ(result.Record.Info.HardwareVersion, 0x03);
    EXPECT_EQ(result.Record.Info.BootVersion, 0x21);
    EXPECT_EQ(result.Record.Info.MapSensor, 1);
    EXPECT_EQ(result.Record.Info.Options, 0x03);
    EXPECT_EQ(wired.Lines.Lines.front(), "ID: " + DeviceIdText(result.Record.Info.Id));
}

TEST(UploadResultTest, CallerThatHeardTheAnnouncementGoesStraightToTheHandshake) {
    TDeviceBench dir(ImageBlocks * 64);
    TSimDevice& device = dir.Add(Device());
    TPortLink wired(device.PortPath());
    // Listens as kivo-flash does on many ports at once, and keeps the port open for SendFile.
    wired.Port.FlowControl->SetControlRTS(rtsEnable);
    wired.Port.Timeouts->SetReadTotalConstant(1000);
    wired.Port.Open();
    std::uint8_t byte = 0;
    ASSERT_EQ(wired.Port.Read(&byte, 1), 1);
    ASSERT_EQ(byte, 'A');
    wired.Link.Announced = true;
    wired.Link.AnnounceWait = 0; // a wait for a second "A" would fail at once

    const TUploadResult result = SendFile(wired.Link, (dir / "image.kbf").string());
    EXPECT_EQ(result.End, TUploadEnd::Confirmed);
    EXPECT_EQ(result.BlocksSent, static_cast<std::uint64_t>(ImageBlocks));
    EXPECT_EQ(wired.Lines.Lines.back(), "Port closed");
}

TEST(UploadResultTest, DeviceTheCallerDeclinesGetsNoImage) {
    TDeviceBench dir(ImageBlocks * 64);
    TSimDevice& device = dir.Add(Device());
    TPortLink wired(device.PortPath());
    std::optional<std::uint32_t> asked;
    wired.Link.WantsImage = [&](const TDeviceRecord& record) {
        asked = record.Info.Id;
        return false;
    };
    const TUploadResult result = SendFile(wired.Link, (dir / "image.kbf").string());
    EXPECT_EQ(result.End, TUploadEnd::Declined);
    EXPECT_EQ(asked, 0x12345678u);
    EXPECT_FALSE(result.ImageOpened);
    EXPECT_EQ(result.BlocksSent, 0u);
    EXPECT_EQ(wired.Lines.Lines.size(), 7u); // the record's six lines, then "Port closed"
    EXPECT_EQ(wired.Lines.Lines.back(), "Port closed");
    ASSERT_TRUE(device.WaitForSessions(1, 5s));
    EXPECT_EQ(device.Sessions()[0].Blocks, 0);
}

} // namespace
