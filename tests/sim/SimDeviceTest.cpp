// The simulated device as the tests use it: boards one after another behind one line, a board
// plugged in later; its account of when a transfer ran, and its imitation of a slow line (the
// benchmarks time uploads by the device's clock, so the device must never answer faster than
// the line it imitates would let it).
#include "SimDevice.h"
#include "NamedRow.h"
#include "SimFixture.h"

#include "link/Link.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct TPacingCase {
    const char* Name;
    long Pace; // bit/s; 0: a device that answers at once
    int Blocks;
    int ErrorAtBlock; // the device answers "E" instead of the "K" for this block; 0: never
};

using kivo_test::PrintTo;

// An upload of c.Blocks blocks into a device set up by c, and the device's account of it.
TSimSession Upload(const TPacingCase& c) {
    TDeviceBench dir(static_cast<std::size_t>(c.Blocks) * 64);
    TSimOptions options;
    options.Blocks = c.Blocks;
    options.PaceBitsPerSecond = c.Pace;
    if (c.ErrorAtBlock > 0)
        options.ErrorAt = TSimStage{TSimStage::Block, c.ErrorAtBlock};
    TSimDevice& device = dir.Add(options);
    TPortLink wired(device.PortPath());
    SendFile(wired.Link, (dir / "image.kbf").string());
    EXPECT_TRUE(device.WaitForSessions(1, 5s));
    device.Stop();
    const auto sessions = device.Sessions();
    return sessions.empty() ? TSimSession{} : sessions.front();
}

class SimPacingTest : public testing::TestWithParam<TPacingCase> {};

TEST_P(SimPacingTest, TimedOnDeviceClockNeverBeatsTheLine) {
    const TPacingCase& c = GetParam();
    const TSimSession session = Upload(c);
    const bool whole = c.ErrorAtBlock == 0;
    const int blocks = whole ? c.Blocks : c.ErrorAtBlock - 1;
    EXPECT_EQ(session.Blocks, blocks);
    ASSERT_EQ(session.BlockTimes.size(), static_cast<std::size_t>(blocks));
    EXPECT_EQ(session.Finished, whole);
    EXPECT_EQ(session.FinalSent.has_value(), whole);
    // A byte takes 10 bit times; the host's block (65 bytes) and the next "K" or "F" come one
    // after the other, so a "K" follows the one before by at least 66 byte times.
    const auto byteTime =
        std::chrono::duration<double>(c.Pace > 0 ? 10.0 / static_cast<double>(c.Pace) : 0.0);
    for (std::size_t i = 0; i < session.BlockTimes.size(); ++i) {
        const TSimBlockTimes& t = session.BlockTimes[i];
        EXPECT_LE(t.Asked, t.Answered) << "block " << i + 1;
        const std::optional<std::chrono::steady_clock::time_point> next =
            i + 1 < session.BlockTimes.size() ? session.BlockTimes[i + 1].Asked : session.FinalSent;
        if (next) {
            EXPECT_GE(*next - t.Asked, 66 * byteTime) << "block " << i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimPacingTest,
                         testing::Values(TPacingCase{"Instant", 0, 16, 0},
                                         TPacingCase{"Paced115200", 115200, 32, 0},
                                         TPacingCase{"Paced256000", 256000, 64, 0},
                                         TPacingCase{"ErrorBeforeTheEnd", 256000, 4, 3}),
                         kivo_test::RowName());

TEST(SimDeviceTest, BoardsBehindOneLineHaveTheirOwnIdsAndTheLastOneStaysQuiet) {
    TSimOptions options = Blocks(1);
    options.Sessions = 2;
    options.IdStep = 1;
    TDeviceBench dir(64, 1, "a.kbf");
    TSimDevice& device = dir.Add(options);
    TPortLink wired(device.PortPath());
    wired.Link.AnnounceWait = 1;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 2; ++i) {
        const TUploadResult result = SendFile(wired.Link, (dir / "a.kbf").string());
        EXPECT_EQ(result.End, TUploadEnd::Confirmed);
        ids.push_back(result.Record.Info.Id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x12345678, 0x12345679}));
    EXPECT_EQ(SendFile(wired.Link, (dir / "a.kbf").string()).End, TUploadEnd::NoAnnouncement);
    ASSERT_TRUE(device.WaitForSessions(2, 3s));
    EXPECT_EQ(device.Sessions()[1].Record[0], 0x79);
}

TEST(SimDeviceTest, BoardPluggedInLaterAnnouncesOnlyThen) {
    TSimOptions options = Blocks(1);
    options.AnnounceAfter = 2500ms;
    TSimDevice device(options);
    device.Start();
    TPortLink wired(device.PortPath());
    wired.Link.AnnounceWait = 1; // over within two seconds
    EXPECT_EQ(SendFile(wired.Link, "").End, TUploadEnd::NoAnnouncement);
    wired.Link.AnnounceWait = 5;
    EXPECT_EQ(SendFile(wired.Link, "").End, TUploadEnd::RecordOnly);
}

} // namespace
