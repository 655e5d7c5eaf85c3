// Image files that cannot be sent as they are: each gets a clear line in the log, and the upload
// ends at once with the port and the file released. Sizes of 0 and of no multiple of 64 are in
// UploadTest.cpp.
#include "MemoryComPort.h"
#include "NamedRow.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/Link.h"
#include "link/Protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace {

using TLines = std::vector<std::string>;

TLines operator+(TLines a, const TLines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TRun {
    TLines Log;
    std::string Error; // an EComPort that ended the upload
    bool PortLeftOpen = false;
    int ImageDescriptors = 0; // left open on the image
    int EmptyReads = 0;       // reads that waited out their limit
};

TRun UploadImage(const std::string& path, const TSimOptions& options = {}) {
    TSimDevice device(options);
    device.Start();
    auto timed = std::make_unique<TReadTimedPort>();
    const TReadTimedPort& reads = *timed;
    TComPort port(std::move(timed));
    port.SetPort(device.PortPath());
    TStringsLog log;
    TLink link{&port, &log, {}, nullptr};
    TRun run;
    try {
        SendFile(link, path);
    } catch (const EComPort& e) {
        run.Error = e.what();
    }
    run.EmptyReads = reads.EmptyReads();
    run.PortLeftOpen = port.Connected();
    run.ImageDescriptors = OpenDescriptorsTo(path);
    run.Log = log.Lines;
    return run;
}

// The image made by makeImage in a directory of its own, and its upload, in a child process that
// first gives up root's privileges, for which file permissions do not hold. The directory is
// left for the caller to remove.
std::pair<std::string, TRun>
UploadImageUnprivileged(const std::function<std::string(const TTestFolder&)>& makeImage) {
    int out[2];
    if (pipe(out) < 0)
        throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork");
    if (child == 0) {
        close(out[0]);
        std::ostringstream report;
        try {
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0))
                throw std::runtime_error("cannot drop privileges");
            TTestFolder dir; // _exit() below leaves it in place
            const std::string path = makeImage(dir);
            const TRun run = UploadImage(path);
            report << path << '\n'
                   << run.Error << '\n'
                   << run.PortLeftOpen << '\n'
                   << run.ImageDescriptors << '\n'
                   << run.EmptyReads << '\n';
            for (const auto& line : run.Log)
                report << line << '\n';
        } catch (const std::exception& e) {
            report << "\nchild: " << e.what() << "\n0\n0\n0\n";
        }
        const std::string text = report.str();
        [[maybe_unused]] const auto n = write(out[1], text.data(), text.size());
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);

    std::istringstream in(text);
    std::string path, line;
    TRun run;
    std::getline(in, path);
    std::getline(in, run.Error);
    std::getline(in, line);
    run.PortLeftOpen = line == "1";
    std::getline(in, line);
    run.ImageDescriptors = std::stoi(line);
    std::getline(in, line);
    run.EmptyReads = std::stoi(line);
    while (std::getline(in, line))
        run.Log.push_back(line);
    return {path, run};
}

struct TBadImage {
    const char* Name;
    std::function<std::string(const TTestFolder&)> Make; // creates the image, returns its path
    std::string Reason;                                  // the log's reason for refusing it
    bool Unprivileged = false;                           // run where permissions hold
};

using kivo_test::PrintTo;

class BadImageTest : public testing::TestWithParam<TBadImage> {};

TEST_P(BadImageTest, IsNamedWithItsReasonAndNothingIsHeld) {
    const TBadImage& c = GetParam();
    TTestFolder dir;
    std::string path;
    TRun run;
    if (c.Unprivileged) {
        std::tie(path, run) = UploadImageUnprivileged(c.Make);
        if (!path.empty())
            std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    } else {
        path = c.Make(dir);
        run = UploadImage(path);
    }
    const TLines expected = DefaultRecordLines +
                            TLines{"Cannot open file \"" + path + "\": " + c.Reason, "Port closed"};
    EXPECT_EQ(run.Log, expected);
    EXPECT_EQ(run.Error, "");
    EXPECT_FALSE(run.PortLeftOpen);
    EXPECT_EQ(run.ImageDescriptors, 0);
    EXPECT_EQ(run.EmptyReads, 0) << "nothing to wait for once the image is refused";
}

INSTANTIATE_TEST_SUITE_P(
    Images, BadImageTest,
    testing::Values(
        TBadImage{"Missing", [](const TTestFolder& d) { return (d / "missing.kbf").string(); },
                  "No such file or directory"},
        TBadImage{"Directory", [](const TTestFolder& d) { return d.Path().string(); },
                  "it is a directory"},
        TBadImage{"Unreadable",
                  [](const TTestFolder& d) {
                      const auto path = d / "locked.kbf";
                      WriteFile(path, ImageBytes(128));
                      chmod(path.c_str(), 0);
                      return path.string();
                  },
                  "Permission denied", true},
        // Opening a FIFO for reading would wait for a writer, and reading it never ends.
        TBadImage{"Fifo",
                  [](const TTestFolder& d) {
                      const auto path = d / "pipe.kbf";
                      if (mkfifo(path.c_str(), 0600) < 0)
                          throw std::runtime_error("mkfifo");
                      return path.string();
                  },
                  "it is not a regular file"},
        TBadImage{"Device", [](const TTestFolder&) { return std::string("/dev/zero"); },
                  "it is not a regular file"},
        // Regular, but it has no end to seek to: its size would read as 2^64 - 1.
        TBadImage{
            "NoSize",
            [](const TTestFolder&) { return "/proc/" + std::to_string(getpid()) + "/status"; },
            "its size cannot be taken"}),
    kivo_test::RowName());

TEST(LargeImageTest, SparseImageOver4GiBShowsItsWholeSize) {
    TTestFolder dir;
    const auto path = dir / "large.kbf";
    const auto head = ImageBytes(64);
    WriteFile(path, head);
    const std::uint64_t size = (std::uint64_t{1} << 32) + 64; // 32 bits would make it 64
    std::filesystem::resize_file(path, size);                 // sparse: no disk space taken
    TSimOptions options;
    options.ErrorAt = TSimStage{TSimStage::Block, 2}; // one block, not gigabytes
    TSimDevice device(options);
    device.Start();
    TComPort port;
    port.SetPort(device.PortPath());
    TStringsLog log;
    TLink link{&port, &log, {}, nullptr};
    SendFile(link, path.string());
    const TLines expected =
        DefaultRecordLines + TLines{"File size: 4294967360", "Completed: 0%", "Writing error",
                                    "Connection timeout", "Port closed"};
    EXPECT_EQ(log.Lines, expected);
    EXPECT_EQ(OpenDescriptorsTo(path), 0);
    device.Stop();
}

TEST(LargeImageTest, PercentPast32BitsOfBytesTimesHundred) {
    // bytes * 100 passes 2^32 from 42,949,673 bytes on.
    EXPECT_EQ(ProgressPercent(50'000'000, 100'000'000), 50u);
    EXPECT_EQ(ProgressPercent(64, (std::uint64_t{1} << 32) + 64), 0u);
    EXPECT_EQ(ProgressPercent(std::uint64_t{3} << 31, std::uint64_t{1} << 33), 75u);
}

// An image that grows while it is sent (a build writing it): only the whole blocks of the size
// shown are sent, so the progress ends at 100 % and an empty image never divides by zero.
struct TGrowth {
    std::size_t Before; // the size when the upload takes it; 128 bytes are added after that
    std::string Progress;
};

void PrintTo(const TGrowth& c, std::ostream* os) {
    *os << c.Before << " bytes";
}

class GrowingImageTest : public testing::TestWithParam<TGrowth> {};

TEST_P(GrowingImageTest, OnlyTheSizeTakenAtTheStartIsSent) {
    const std::size_t before = GetParam().Before, grown = before + 128;
    TTestFolder dir;
    const auto path = dir / "growing.kbf";
    const auto image = ImageBytes(grown);
    WriteFile(path, {image.begin(), image.begin() + static_cast<std::ptrdiff_t>(before)});

    TMemoryLine line;
    TComPort port{std::make_unique<TMemoryComPort>(line)};
    TStringsLog log;
    TMemoryClock clock{line};
    TLink link{&port, &log, {}, &clock};
    // The device: "K" and an empty record for the first "Q". The file grows at the second "Q".
    // From then on the device asks for a block with "K" after the second "Q" and after every
    // checksum, and takes a quarter of a second without a block as the end: "F".
    int queries = 0;
    std::int64_t endAt = -1;
    const auto askForBlock = [&] {
        line.Deliver(line.NowMs + 1, {Protocol::Ready});
        endAt = line.NowMs + 250;
        line.Deliver(endAt, {Protocol::Finished});
    };
    line.Deliver(0, {Protocol::Announce});
    line.OnWrite = [&](const std::vector<std::uint8_t>& bytes) {
        if (queries == 0) {
            ++queries;
            line.Deliver(line.NowMs + 1, {Protocol::Ready, 0});
        } else if (queries == 1) {
            ++queries;
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(image.data()) + before, 128);
            askForBlock();
        } else if (bytes.size() == 64) {
            line.Incoming.erase(endAt); // a block came: no end yet
        } else {
            askForBlock(); // after the checksum
        }
    };
    SendFile(link, path.string());

    const std::string size = std::to_string(before);
    const std::string progress = GetParam().Progress;
    EXPECT_EQ(log.Lines, TLines({"ID: 00000000", "Boot Version: 00", "HW Version: 00",
                                 "MAP Sensor: Not installed", "Options:  (0x00)", "",
                                 "File size: " + size, progress, "SUCCESS!", "Port closed"}));
    // Two "Q", then each whole block of the first size with its checksum.
    std::vector<std::uint8_t> expected{Protocol::Query, Protocol::Query};
    for (std::size_t at = 0; at + 64 <= before; at += 64) {
        expected.insert(expected.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + 64));
        expected.push_back(BlockChecksum(image.data() + at, 64));
    }
    EXPECT_EQ(line.Written, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, GrowingImageTest,
                         testing::Values(TGrowth{0, "Bytes written: 0"},
                                         TGrowth{100, "Completed: 64%"},
                                         TGrowth{128, "Completed: 100%"}),
                         [](const auto& info) {
                             return "From" + std::to_string(info.param.Before);
                         });

} // namespace
