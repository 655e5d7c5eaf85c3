// The kivo-flash program itself, run as a child process against simulated devices on
// pseudo-terminals: exit statuses, parallel uploads, interruption, retries, usage errors, refused
// permissions and the port list. Its output forms: FlashOutputTest.cpp.
#include "FlashRuns.h"
#include "NamedRow.h"
#include "Process.h"
#include "Screen.h"

#include "SimDevice.h"
#include "SimFixture.h"

#include "Output.h"

#include "link/ComPort.h"
#include "link/PortList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace kivo_test;
using TLines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// How long a program may take to end once it should. Its end is the event waited for: the time
// only turns a program that would never end into a failure.
constexpr auto EndPatience = 60s;

// The path is fixed when the tests are built. Only tests that need the simulator as a process of
// its own start it; the others use TSimDevice inside the test process.
const std::string SimProgram = KIVO_SIM_PATH;

using kivo_test::Contains;
// Matches a whole line: "Completed: 10" is not found in a list that holds "Completed: 100%". The
// using-declaration above is needed, because this overload would otherwise hide the text-searching
// one from every call in this namespace.
bool Contains(const TLines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Lets a table row state only what differs from a plain Blocks(blocks) device, inside one
// expression. As change is a plain function pointer, the lambdas given to it cannot capture
// anything.
TSimOptions With(int blocks, void (*change)(TSimOptions&)) {
    TSimOptions o = Blocks(blocks);
    change(o);
    return o;
}

// ---- One device, every outcome -----------------------------------------------------------------

enum class TImageKind { Bytes, Info, NoArgument, Missing, Directory, Fifo };

// One row is one run of the program. Rows use designated initializers, which must follow the order
// of declaration here, so moving a field breaks the rows that name it after its new neighbours.
struct TOutcomeCase {
    const char* Name = "";
    std::optional<TSimOptions> Device = std::nullopt; // none: the port does not exist
    TImageKind Image = TImageKind::Bytes;
    std::string ImageName = "image.kbf";
    std::size_t ImageSize = 256;
    TLines Extra = {}; // further arguments
    int Status = 0;
    // Left unset, the whole output is not compared; an empty list would instead demand that
    // nothing was printed.
    std::optional<TLines> Out = std::nullopt; // standard output, line by line
    TLines OutHas = {};                       // lines standard output must hold
    TLines OutLacks = {};                     // lines it must not hold
    TLines ErrHas = {};                       // texts standard error must hold
    TLines ErrLacks = {};                     // texts it must not hold
    bool PortTouched = true;                  // false: nothing may be written to standard output
    // Set it only in a row that has a Device, as the test then reads the device's sessions without
    // asking whether there is one.
    bool ImageArrives = false;
    long LineRate = 57600; // the rate the device saw its line at, when the image arrives
    std::string MissingPort = "no-such-port"; // without a Device: the port, in the test's folder
    // How long the run lasts at least: a wait it was asked for. Only a lower bound: a slow
    // machine makes a run longer, never shorter.
    double AtLeastSeconds = 0;
};

using kivo_test::PrintTo;

class FlashOutcomeTest : public testing::TestWithParam<TOutcomeCase> {};

// Prepares the image and the device the row asks for, builds the command line from them, runs the
// program once and then compares status, duration, both outputs, the port's state and the received
// bytes.
TEST_P(FlashOutcomeTest, ExitStatusAndOutput) {
    const auto& c = GetParam();
    TTestFolder dir;
    std::vector<std::uint8_t> image;
    std::string imagePath = (dir / c.ImageName).string();
    // Info, NoArgument and Missing create nothing on disk. Missing still passes its path to the
    // program, which then has to notice that no file is there.
    switch (c.Image) {
    case TImageKind::Bytes:
        image = ImageBytes(c.ImageSize);
        WriteFile(imagePath, image);
        break;
    case TImageKind::Directory:
        std::filesystem::create_directory(imagePath);
        break;
    case TImageKind::Fifo:
        // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
        // program that simply opened it would hang and fail at the wait below instead of naming
        // the reason.
        ASSERT_EQ(mkfifo(imagePath.c_str(), 0600), 0);
        break;
    default:
        break;
    }
    // Declared outside the branch so that the device lives until the end of the test: its port is
    // examined and its sessions are read after the program has ended.
    std::optional<TSimDevice> device;
    if (c.Device) {
        device.emplace(*c.Device);
        device->Start();
    }
    // A port that must not exist is looked for in the test's own folder, so no real port of the
    // machine can be hit by chance.
    TLines args{"--port", device ? device->PortPath() : (dir / c.MissingPort).string()};
    if (c.Image == TImageKind::Info)
        args.push_back("--info");
    else if (c.Image != TImageKind::NoArgument)
        args.push_back(imagePath);
    // The further arguments come after the image, so these rows also need the program to accept
    // options behind IMAGE.
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());

    // Taken before the process starts, so its start-up counts as well. That can only lengthen the
    // measured time, which is harmless for a lower bound.
    const auto start = Clock::now();
    TProcess flash(FlashProgram, args);
    // The limit must stay above the longest wait a row asks for, at present the 7 seconds of
    // SilentDevice.
    const auto status = flash.Wait(20s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Has to stop the test here: without an end there is no status to dereference on the next
    // line.
    ASSERT_TRUE(status) << "kivo-flash did not end";
    EXPECT_EQ(*status, c.Status) << flash.Out() << flash.Err();
    EXPECT_GE(seconds, c.AtLeastSeconds);

    const TLines out = flash.OutLines();
    if (c.Out) {
        EXPECT_EQ(out, *c.Out);
    }
    for (const std::string& line : c.OutHas)
        EXPECT_TRUE(Contains(out, line)) << "missing \"" << line << "\" in\n" << flash.Out();
    for (const std::string& line : c.OutLacks)
        EXPECT_FALSE(Contains(out, line)) << "unexpected \"" << line << "\" in\n" << flash.Out();
    for (const std::string& text : c.ErrHas)
        EXPECT_TRUE(Contains(flash.Err(), text)) << "missing \"" << text << "\" in\n"
                                                 << flash.Err();
    for (const std::string& text : c.ErrLacks)
        EXPECT_FALSE(Contains(flash.Err(), text)) << "unexpected \"" << text << "\" in\n"
                                                  << flash.Err();
    // The program's log begins with "Port opened", so an empty standard output shows that it was
    // refused before it got to the port. Where the port may be used, the check is that the program
    // no longer holds it after its end.
    if (!c.PortTouched) {
        EXPECT_EQ(flash.Out(), "") << "the port was opened";
    } else if (c.Device) {
        EXPECT_FALSE(LineHeldExclusively(device->PortPath())) << "the port was not released";
    }
    if (c.ImageArrives) {
        // The program may end a moment before the simulator has entered the session in its list.
        // The assertion also guards the access to sessions[0] below.
        ASSERT_TRUE(device->WaitForSessions(1, 3s));
        const auto sessions = device->Sessions();
        // With --pad the last block arrives filled up with 0xFF.
        std::vector<std::uint8_t> sent = image;
        // Rounds up to whole 64-byte blocks: 100 bytes give (100 + 63) / 64 = 2 blocks, so 128
        // bytes, 28 of them 0xFF. An image of 256 bytes gives 319 / 64 = 4 blocks and stays as it
        // is.
        if (std::find(c.Extra.begin(), c.Extra.end(), "--pad") != c.Extra.end())
            sent.resize((image.size() + 63) / 64 * 64, 0xFF);
        EXPECT_EQ(sessions[0].Image, sent);
        EXPECT_EQ(sessions[0].ChecksumErrors, 0);
        EXPECT_EQ(sessions[0].LineBitsPerSecond, c.LineRate);
    }
}

// The exit statuses the rows rely on: 0 for a finished upload or query, 1 when the device did not
// answer as it should, 2 when the arguments or the image are refused, 3 when the port itself
// fails. Rows refused with 2 still have a working device, so that an upload begun by mistake would
// show in the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashOutcomeTest,
    testing::Values(
        TOutcomeCase{.Name = "Success",
                     .Device = Blocks(4),
                     .OutHas = {"File size: 256", "Completed: 100%", "SUCCESS!", "Port closed"},
                     .ImageArrives = true},
        TOutcomeCase{.Name = "AtTheRateGiven",
                     .Device = Blocks(4),
                     .Extra = {"--baud", "115200"},
                     .OutHas = {"SUCCESS!"},
                     .ImageArrives = true,
                     .LineRate = 115200},
        TOutcomeCase{.Name = "AtARateOffTheList",
                     .Device = Blocks(4),
                     .Extra = {"--baud", "250000"},
                     .OutHas = {"SUCCESS!"},
                     .ImageArrives = true,
                     .LineRate = 250000},
        // The first wait lasts --wait seconds (whole clock seconds, so up to one less), not the
        // 5 of the default, which a wait of over 6 s shows. Into a file the wait's line comes
        // once, without a countdown.
        TOutcomeCase{.Name = "SilentDevice",
                     .Device = With(4, [](TSimOptions& o) { o.SilentAt = TSimStage{}; }),
                     .Extra = {"--wait", "7"},
                     .Status = 1,
                     .Out = TLines{"Port opened", "Waiting for bootloader...", "Connection timeout",
                                   "Port closed"},
                     .ErrHas = {"kivo-flash: the upload failed (connection timeout)\n"
                                "hint: no bootloader announced itself on ",
                                " within 7 s. Check the device's power and cable, start its "
                                "bootloader (reset the device), or give it longer with --wait.\n"},
                     .AtLeastSeconds = 6},
        TOutcomeCase{.Name = "ErrorInsteadOfSecondBlockReady",
                     .Device = With(4,
                                    [](TSimOptions& o) {
                                        // The fault comes at block 2 of 4, when the transfer is
                                        // already running. The device still speaks, so this is a
                                        // failed upload with status 1 and not a port fault with 3.
                                        // The hint about a bootloader that never announced itself
                                        // would mislead here, so it must not appear.
                                        o.ErrorAt = TSimStage{TSimStage::Block, 2};
                                    }),
                     .Status = 1,
                     .OutHas = {"Writing error", "Connection timeout", "Port closed"},
                     .OutLacks = {"SUCCESS!"},
                     .ErrHas = {"(writing error)"},
                     .ErrLacks = {"hint:"}},
        TOutcomeCase{.Name = "NoFinalConfirmation",
                     .Device = With(4,
                                    [](TSimOptions& o) {
                                        // All four blocks are taken and the device falls silent
                                        // only at the end. The progress therefore reaches 100%,
                                        // yet without the last confirmation the run must not count
                                        // as a success.
                                        o.SilentAt = TSimStage{TSimStage::Final, 0};
                                    }),
                     .Status = 1,
                     .OutHas = {"Completed: 100%", "Port closed"},
                     .OutLacks = {"SUCCESS!"},
                     .ErrHas = {"(no confirmation)"}},
        TOutcomeCase{.Name = "ErrorInsteadOfFinal",
                     .Device = With(4,
                                    [](TSimOptions& o) {
                                        // The same last stage as in the row above, but with an
                                        // error as the answer in place of silence, so the log has
                                        // to show "Writing error".
                                        o.ErrorAt = TSimStage{TSimStage::Final, 0};
                                    }),
                     .Status = 1,
                     .OutHas = {"Writing error", "Port closed"},
                     .OutLacks = {"SUCCESS!"}},
        TOutcomeCase{.Name = "LineHangsUpDuringTheTransfer",
                     .Device = With(4,
                                    [](TSimOptions& o) {
                                        // A line that goes away makes the read itself fail with
                                        // EIO, unlike a device that merely says nothing. That is a
                                        // fault of the port, hence status 3 and the system's own
                                        // error text.
                                        o.HangupAt = TSimStage{TSimStage::Block, 2};
                                    }),
                     .Status = 3,
                     .OutLacks = {"SUCCESS!"},
                     .ErrHas = {": cannot read from the port: Input/output error (errno 5)\n"},
                     .ErrLacks = {"win error code"}},
        // An image that would not arrive whole is refused, unless --pad fills its last block.
        TOutcomeCase{.Name = "UnevenImageIsRefused",
                     .Device = Blocks(1),
                     .ImageSize = 100,
                     .Status = 2,
                     .ErrHas = {"is 100 bytes, not a multiple of 64: its last 36 bytes would not "
                                "be sent\nhint: --pad fills"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "ImageShorterThanABlockIsRefused",
                     .Device = Blocks(1),
                     .ImageSize = 10,
                     .Status = 2,
                     .ErrHas = {"less than one 64-byte block: none of it would be sent"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "EmptyImageIsRefusedEvenPadded",
                     .Device = Blocks(1),
                     .ImageSize = 0,
                     .Extra = {"--pad"},
                     .Status = 2,
                     .ErrHas = {"is empty: there is nothing to flash"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "UnevenImagePadded",
                     .Device = Blocks(2),
                     .ImageSize = 100,
                     .Extra = {"--pad"},
                     .OutHas = {"File size: 128", "Completed: 50%", "Completed: 100%", "SUCCESS!"},
                     .ErrHas = {"is 100 bytes: its last block is filled with 28 bytes of 0xFF "
                                "(--pad), and 128 bytes are sent"},
                     .ImageArrives = true},
        TOutcomeCase{.Name = "WholeImagePaddedIsSentAsItIs",
                     .Device = Blocks(4),
                     .Extra = {"--pad"},
                     .OutHas = {"File size: 256", "SUCCESS!"},
                     .ErrLacks = {"0xFF"},
                     .ImageArrives = true},
        TOutcomeCase{.Name = "Info",
                     .Device = Blocks(4),
                     .Image = TImageKind::Info,
                     .OutHas = {DefaultRecordLines[0], DefaultRecordLines[3], DefaultRecordLines[4],
                                "Port closed"},
                     .OutLacks = {"File size: 0"}},
        TOutcomeCase{.Name = "InfoFromSilentDevice",
                     .Device = With(4, [](TSimOptions& o) { o.SilentAt = TSimStage{}; }),
                     .Image = TImageKind::Info,
                     .Extra = {"--wait", "1"},
                     .Status = 1,
                     .OutHas = {"Connection timeout"},
                     .ErrHas = {"no device information (connection timeout)",
                                "hint: no bootloader announced itself"}},
        TOutcomeCase{.Name = "NonAsciiImageName",
                     .Device = Blocks(4),
                     .ImageName = "Pr\xC3\xBC"
                                  "fstand-\xE5\x9B\xBA\xE4\xBB\xB6.kbf",
                     .OutHas = {"File size: 256", "SUCCESS!"},
                     .ImageArrives = true},
        TOutcomeCase{.Name = "MissingNonAsciiImage",
                     .Device = Blocks(4),
                     .Image = TImageKind::Missing,
                     .ImageName = "Pr\xC3\xBC"
                                  "fstand-\xE5\x9B\xBA\xE4\xBB\xB6.kbf",
                     .Status = 2,
                     .ErrHas = {"/Pr\xC3\xBC"
                                "fstand-\xE5\x9B\xBA\xE4\xBB\xB6.kbf\": No "
                                "such file or directory"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "MissingImage",
                     .Device = Blocks(4),
                     .Image = TImageKind::Missing,
                     .Status = 2,
                     .ErrHas = {"cannot read the image", "No such file or directory"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "ImageIsADirectory",
                     .Device = Blocks(4),
                     .Image = TImageKind::Directory,
                     .Status = 2,
                     .ErrHas = {"it is a directory"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "ImageIsAFifo",
                     .Device = Blocks(4),
                     .Image = TImageKind::Fifo,
                     .Status = 2,
                     .ErrHas = {"it is not a regular file"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "NoImageGiven",
                     .Device = Blocks(4),
                     .Image = TImageKind::NoArgument,
                     .Status = 2,
                     .ErrHas = {"IMAGE (or --info) is required"},
                     .PortTouched = false},
        TOutcomeCase{.Name = "PortDoesNotExist",
                     .Status = 3,
                     .ErrHas = {"/no-such-port: cannot open the port: No such file or directory "
                                "(errno 2)\nhint: there is no such port",
                                "--list-ports"},
                     .ErrLacks = {"win error code"},
                     .PortTouched = false},
        // A path that goes on through a file (ENOTDIR) is as missing as any.
        TOutcomeCase{.Name = "PortPathThroughAFile",
                     .Status = 3,
                     .ErrHas = {"/image.kbf/x: cannot open the port: Not a directory (errno 20)\n"
                                "hint: there is no such port. kivo-flash --list-ports shows the "
                                "serial ports of this machine.\n"},
                     .PortTouched = false,
                     .MissingPort = "image.kbf/x"}),
    kivo_test::RowName());

// ---- Several devices ---------------------------------------------------------------------------

TEST(FlashParallelTest, ThreeDevicesEachReceiveTheWholeImage) {
    // 4096 bytes are 64 blocks of 64 bytes, which is the size the devices below are created for.
    TDeviceBench dir(4096, 7);
    const auto& image = dir.ImageData;
    // Declared before the process, so the devices are destroyed after it and no port vanishes
    // under a running program. The pointers keep each device in its place while the vector grows.
    std::vector<std::unique_ptr<TSimDevice>> devices;
    TLines args;
    for (int i = 0; i < 3; ++i) {
        devices.push_back(std::make_unique<TSimDevice>(Blocks(64)));
        devices.back()->Start();
        args.insert(args.end(), {"--port", devices.back()->PortPath()});
    }
    args.push_back((dir / "image.kbf").string());
    TProcess flash(FlashProgram, args);
    // Wait gives no value when the time runs out, and an empty optional never equals 0, so a
    // program that is still running fails here too.
    ASSERT_EQ(flash.Wait(20s), 0) << flash.Out() << flash.Err();

    for (const auto& device : devices) {
        ASSERT_TRUE(device->WaitForSessions(1, 3s));
        const auto sessions = device->Sessions();
        EXPECT_EQ(sessions[0].Image, image) << device->PortPath();
        EXPECT_TRUE(sessions[0].Finished);
    }
    // Every log line carries its port; the summary follows an empty line.
    const TLines out = flash.OutLines();
    // The first empty line divides the output: the log lines of all ports before it, the summary
    // table after it.
    const auto blank = std::find(out.begin(), out.end(), "");
    // Must stop the test, as the loop below and the summary taken from blank + 1 need a real
    // position.
    ASSERT_NE(blank, out.end()) << flash.Out();
    std::map<std::string, TLines> logs;
    for (auto it = out.begin(); it != blank; ++it) {
        // Splits "[port] text". In "[/dev/pts/4]  SUCCESS!" the bracket closes at position 11, so
        // the port is the 10 characters from position 1 and the text begins at 13, still with one
        // blank of padding.
        const auto close = it->find("] ");
        ASSERT_TRUE(it->rfind("[", 0) == 0 && close != std::string::npos) << *it;
        std::string text = it->substr(close + 2);
        text.erase(0, text.find_first_not_of(' ')); // the prefixes are padded to one width
        // The lines of the three uploads may come interleaved in any order, but those of one port
        // keep their order within its own list.
        logs[it->substr(1, close - 1)].push_back(text);
    }
    // Exactly the three ports: a prefix that was cut short or mixed up would add a further key.
    ASSERT_EQ(logs.size(), 3u);
    for (const auto& device : devices) {
        // A port that never logged would get a new, empty list from this access, which the size
        // check on the next line turns into a failure.
        const TLines& log = logs[device->PortPath()];
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.front(), "Port opened");
        // The place matters as well as the text: success is reported before the port is closed,
        // and nothing else is logged between the two.
        EXPECT_EQ(log[log.size() - 2], "SUCCESS!");
        EXPECT_EQ(log.back(), "Port closed");
    }
    const TLines summary(blank + 1, out.end());
    // One heading and one row for each device. The rows are read by index below, so a wrong count
    // has to end the test.
    ASSERT_EQ(summary.size(), 4u);
    EXPECT_TRUE(Contains(summary[0], "Port") && Contains(summary[0], "Result") &&
                Contains(summary[0], "Bytes") && Contains(summary[0], "Seconds"));
    for (int i = 0; i < 3; ++i) {
        // rfind with position 0 tests only the start of the row. The blank after the path keeps
        // /dev/pts/1 from matching the row of /dev/pts/10. The rows must come in the order in
        // which the ports were given.
        EXPECT_EQ(summary[i + 1].rfind(devices[i]->PortPath() + " ", 0), 0u) << summary[i + 1];
        EXPECT_TRUE(Contains(summary[i + 1], " SUCCESS ")) << summary[i + 1];
        // The blanks on both sides keep 4096 from being found inside a longer number.
        EXPECT_TRUE(Contains(summary[i + 1], " 4096 ")) << summary[i + 1];
    }
}

TEST(FlashParallelTest, DevicesAreFlashedAtTheSameTimeNotInTurn) {
    // A bootloader gives up when no loader speaks to it for a while: a device kept waiting for
    // its turn would be lost. So each must be asked for its first block before any has ended.
    TDeviceBench dir(2048);
    std::vector<std::unique_ptr<TSimDevice>> devices;
    TLines args;
    for (int i = 0; i < 3; ++i) {
        TSimOptions options = Blocks(32);
        // Without a pace an image could be through before the next upload had begun, and the
        // overlap could not be seen. At ten bits a byte, 2048 bytes are 20480 bits, which take
        // about 1.07 s at 19200 bits per second.
        options.PaceBitsPerSecond = 19200; // about a second for each image
        devices.push_back(std::make_unique<TSimDevice>(options));
        devices.back()->Start();
        args.insert(args.end(), {"--port", devices.back()->PortPath()});
    }
    args.push_back((dir / "image.kbf").string());
    TProcess flash(FlashProgram, args);
    ASSERT_EQ(flash.Wait(30s), 0) << flash.Out() << flash.Err();

    // The times are noted by the simulated devices, which all live in this process, so they can be
    // compared directly.
    std::vector<Clock::time_point> firstAsked, finals;
    for (const auto& device : devices) {
        ASSERT_TRUE(device->WaitForSessions(1, 3s));
        const TSimSession session = device->Sessions()[0];
        // This and the next check guard the access to the first block's time and to the optional
        // time of the end.
        ASSERT_FALSE(session.BlockTimes.empty());
        ASSERT_TRUE(session.FinalSent);
        firstAsked.push_back(session.BlockTimes.front().Asked);
        finals.push_back(*session.FinalSent);
    }
    // If the latest start lies before the earliest end, the same holds for every pair of devices.
    // With starts at 0.1, 0.2 and 0.3 s and ends from 1.2 s on, 0.3 < 1.2 passes; taken in turn,
    // the third would start only after about 2 s, long after the first had ended.
    const auto lastStart = *std::max_element(firstAsked.begin(), firstAsked.end());
    const auto firstEnd = *std::min_element(finals.begin(), finals.end());
    EXPECT_LT(lastStart, firstEnd) << "a device asked for its first block "
                                   << std::chrono::duration<double>(lastStart - firstEnd).count()
                                   << " s after another one had taken its whole image";
}

// Devices and Results belong together by index: the result at i is that of the port given as
// number i.
struct TMixCase {
    const char* Name;
    std::vector<std::optional<TSimOptions>> Devices; // none: a port that does not exist
    int Status;
    TLines Results; // the summary's result for each port
};

class FlashMixTest : public testing::TestWithParam<TMixCase> {};

TEST_P(FlashMixTest, WorstOutcomeGivesTheExitStatus) {
    const auto& c = GetParam();
    TDeviceBench dir(256);
    std::vector<std::unique_ptr<TSimDevice>> devices;
    // The short wait keeps the rows with a silent device from lasting the whole default time.
    TLines ports, args{"--wait", "1"};
    for (std::size_t i = 0; i < c.Devices.size(); ++i) {
        // The devices vector holds only the ports that exist, so its indices drift from those of
        // the row after a missing one. The results are therefore matched through ports, which gets
        // one entry either way.
        if (c.Devices[i]) {
            devices.push_back(std::make_unique<TSimDevice>(*c.Devices[i]));
            devices.back()->Start();
            ports.push_back(devices.back()->PortPath());
        } else {
            // The index in the name keeps several missing ports of one row apart.
            ports.push_back((dir / ("missing" + std::to_string(i))).string());
        }
        args.insert(args.end(), {"-p", ports.back()});
    }
    args.push_back((dir / "image.kbf").string());
    TProcess flash(FlashProgram, args);
    ASSERT_EQ(flash.Wait(20s), c.Status) << flash.Out() << flash.Err();
    const TLines out = flash.OutLines();
    // Keeps the unsigned subtraction below from wrapping around when the output is shorter than
    // the table should be.
    ASSERT_GE(out.size(), c.Results.size());
    for (std::size_t i = 0; i < c.Results.size(); ++i) {
        // Counts from the end, as the length of the log before the table varies: with 10 lines and
        // 3 results, the first row is out[7].
        const std::string& row = out[out.size() - c.Results.size() + i];
        EXPECT_EQ(row.rfind(ports[i] + " ", 0), 0u) << row;
        EXPECT_TRUE(Contains(row, " " + c.Results[i] + " ")) << row;
    }
}

// A single failed device is enough to lose the 0 of the others. In the second row both 1 and 3
// would fit one of the ports, and the port error's 3 has to win.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashMixTest,
    testing::Values(TMixCase{"OneSilent",
                             {Blocks(4), With(4, [](TSimOptions& o) { o.SilentAt = TSimStage{}; })},
                             1,
                             {"SUCCESS", "connection timeout"}},
                    TMixCase{"OnePortMissing",
                             {Blocks(4), std::nullopt,
                              With(4,
                                   [](TSimOptions& o) {
                                       // This failure alone would give status 1. It is placed
                                       // after the missing port, so a program that simply kept the
                                       // last outcome would end with 1 instead of 3.
                                       o.SilentAt = TSimStage{TSimStage::Final, 0};
                                   })},
                             3,
                             {"SUCCESS", "port error", "no confirmation"}}),
    kivo_test::RowName());

// ---- Interruption ------------------------------------------------------------------------------

class FlashInterruptTest : public testing::TestWithParam<int> {};

// Runs once for each signal. Both have to end the upload in the same orderly way, with the port
// released.
TEST_P(FlashInterruptTest, StopsReleasesThePortAndExits130) {
    TDeviceBench dir(4096);
    TSimOptions options = Blocks(64);
    // The slow pace leaves seconds between the first progress line and the end of the image, so
    // the signal arrives while blocks are still to be sent.
    options.PaceBitsPerSecond = 9600; // about five seconds for the whole image
    TSimDevice& device = dir.Add(options);
    TProcess flash(FlashProgram, {"-p", device.PortPath(), (dir / "image.kbf").string()});
    // Signalling only after the first progress makes sure that the port is open and the transfer
    // under way. An earlier signal might reach the program before it is ready to handle it.
    ASSERT_TRUE(flash.WaitForOutput("Completed: ", 10s)) << flash.Out() << flash.Err();
    flash.Signal(GetParam());
    // 130 is the shell's convention for an end by SIGINT, 128 + 2. SIGTERM is expected to give the
    // same value, not the 143 that the convention would yield.
    ASSERT_EQ(flash.Wait(EndPatience), 130) << flash.Out() << flash.Err();

    EXPECT_EQ(flash.OutLines().back(), "Upload interrupted");
    // Fewer bytes than the image has show that the upload was really cut short, and not finished
    // before the program reported the interruption.
    EXPECT_LT(device.BytesReceived(), 4096u);
    EXPECT_FALSE(LineHeldExclusively(device.PortPath()));
    // Opening the port once more shows that the next program can use the line, beyond what the
    // check for the lock tells.
    TComPort port;
    port.SetPort(device.PortPath());
    EXPECT_NO_THROW(port.Open());
}

INSTANTIATE_TEST_SUITE_P(Signals, FlashInterruptTest, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             // Without this function GoogleTest would name the two tests by their
                             // index, 0 and 1.
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A plain test may share the name of the parameterised fixture, because GoogleTest registers the
// tests above under "Signals/FlashInterruptTest", a suite of its own.
TEST(FlashInterruptTest, EndsALongWaitForTheBootloaderAtOnce) {
    TSimOptions options;
    // A default stage means silence from the very beginning: the device never announces a
    // bootloader, so the program stays in its first wait.
    options.SilentAt = TSimStage{};
    TSimDevice device(options);
    device.Start();
    // An hour's wait: only the signal can end it before the patience runs out. Whether it comes
    // while a read waits or between two, the program stops at once; a read woken by an abort is
    // SerialPortTest's.
    TProcess flash(FlashProgram, {"-p", device.PortPath(), "--wait", "3600", "--info"});
    // The line shows that the program has come to the wait, so the signal meets the wait and not
    // the start of the program.
    ASSERT_TRUE(flash.WaitForOutput("Waiting for bootloader...", 10s)) << flash.Err();
    flash.Signal(SIGINT);
    ASSERT_EQ(flash.Wait(EndPatience), 130) << flash.Out() << flash.Err();
    EXPECT_EQ(flash.OutLines().back(), "Upload interrupted");
    EXPECT_FALSE(LineHeldExclusively(device.PortPath()));
}

// ---- The two programs together -----------------------------------------------------------------

// ---- --retries: a failed upload is followed by a new session ----------------------------------

// The flash record's lines: each session's outcome and attempt.
std::vector<std::pair<std::string, int>> RecordedTries(const std::string& record) {
    // A record that does not exist cannot be opened and gives an empty list, which then differs
    // from what the tests expect.
    std::ifstream in(record);
    std::vector<std::pair<std::string, int>> tries;
    for (std::string line; std::getline(in, line);) {
        std::smatch outcome, attempt;
        // The two fields are searched for separately, so their order in the line does not matter.
        // A line with "outcome":"writing-error" and "attempt":1 becomes {"writing-error", 1}. A
        // line that lacks either one is kept whole with attempt 0, so it spoils the comparison and
        // shows up in the failure message.
        if (std::regex_search(line, outcome, std::regex(R"re("outcome":"([a-z-]+)")re")) &&
            std::regex_search(line, attempt, std::regex(R"re("attempt":([0-9]+))re")))
            tries.emplace_back(outcome[1], std::stoi(attempt[1]));
        else
            tries.emplace_back(line, 0);
    }
    return tries;
}

TEST(FlashRetryTest, BoardThatFailsOnceIsFlashedAtItsSecondTry) {
    TTestFolder dir;
    const std::string image = (dir / "image.kbf").string(), record = (dir / "flash.log").string();
    WriteFile(image, ImageBytes(256));
    TSimOptions flaky = Blocks(4);
    flaky.ErrorAt = TSimStage{TSimStage::Block, 3};
    // Limits the fault to the first session; the device takes the second one without an error.
    flaky.FaultySessions = 1;
    TSimDevice device(flaky);
    device.Start();
    // --retries counts the tries after the first one, so 2 allows three in all, hence "2 of 3" in
    // the message below.
    TProcess flash(FlashProgram,
                   {"--port", device.PortPath(), "--retries", "2", "--record", record, image});
    ASSERT_EQ(flash.Wait(30s), 0) << flash.Out() << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "the upload failed (writing error); trying again, 2 of 3"))
        << flash.Err();
    EXPECT_TRUE(Contains(flash.OutLines(), "SUCCESS!")) << flash.Out();
    // Two sessions must have been recorded before both are read by index.
    ASSERT_TRUE(device.WaitForSessions(2, 3s));
    EXPECT_FALSE(device.Sessions()[0].Finished);
    // The second session holds the whole image: a retry begins again with the first block and does
    // not go on at block 3, where the first try failed.
    EXPECT_EQ(device.Sessions()[1].Image, ImageBytes(256));
    // The record has one line for each try, the failed one included, and stops at the success
    // although a third try was allowed.
    EXPECT_EQ(RecordedTries(record),
              (std::vector<std::pair<std::string, int>>{{"writing-error", 1}, {"confirmed", 2}}));
}

TEST(FlashRetryTest, BoardThatFailsEveryTimeIsTriedAsOftenAsAskedAndFails) {
    TTestFolder dir;
    const std::string image = (dir / "image.kbf").string(), record = (dir / "flash.log").string();
    WriteFile(image, ImageBytes(256));
    TSimOptions broken = Blocks(4);
    // No number of faulty sessions is set here, unlike in the test above, and each try is expected
    // to meet the error.
    broken.ErrorAt = TSimStage{TSimStage::Block, 3};
    TSimDevice device(broken);
    device.Start();
    TProcess flash(FlashProgram,
                   {"--port", device.PortPath(), "--retries", "1", "--record", record, image});
    // When the tries are used up, the status is that of a single failed upload; retrying has no
    // status of its own.
    ASSERT_EQ(flash.Wait(30s), 1) << flash.Out() << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "trying again, 2 of 2")) << flash.Err();
    // With one retry there are two tries, so neither a third try nor a wrong total may be
    // announced.
    EXPECT_FALSE(Contains(flash.Err(), "3 of")) << flash.Err();
    EXPECT_TRUE(Contains(flash.Err(), "the upload failed (writing error)")) << flash.Err();
    EXPECT_EQ(RecordedTries(record), (std::vector<std::pair<std::string, int>>{
                                         {"writing-error", 1}, {"writing-error", 2}}));
}

TEST(FlashWithSimProgramTest, SimulatorExitingAfterOneSessionLetsUploadEnd) {
    // kivo-sim --once ends when the device has sent "F"; it must not take the line down before
    // the loader has read the "F" and closed the port. Several rounds, as the loss was a race.
    TDeviceBench dir(256);
    for (int round = 0; round < 5; ++round) {
        // Adds the number of the round to each failure message, as the lines alone would not tell
        // the rounds apart.
        SCOPED_TRACE(round);
        TProcess sim(SimProgram,
                     {"--once", "--blocks", "4", "--output", (dir / "received.kbf").string()});
        // The simulator prints its port as the first line. Waiting for the line break, and not
        // just for some output, makes sure that the path is complete when it is cut out below.
        ASSERT_TRUE(sim.WaitForOutput("\n", 5s)) << sim.Err();
        const std::string port = sim.Out().substr(0, sim.Out().find('\n'));
        TProcess flash(FlashProgram, {"-p", port, (dir / "image.kbf").string()});
        EXPECT_EQ(flash.Wait(10s), 0) << flash.Out() << flash.Err();
        // The simulator has to end by itself after its one session; nothing here stops it.
        EXPECT_EQ(sim.Wait(5s), 0) << sim.Err();
        EXPECT_TRUE(Contains(sim.Out(), "session 1: 4 blocks (256 bytes), 0 checksum errors, "
                                        "finished"))
            << sim.Out();
    }
}

// ---- Usage errors and refused permissions -------------------------------------------------------

struct TUsageCase {
    const char* Name;
    std::string Program;
    TLines Args;
    int Status;
    std::string ErrHas;
};

class FlashUsageTest : public testing::TestWithParam<TUsageCase> {};

// Runs the row's program with nothing prepared: no device, no image and no folder, since the
// arguments alone have to decide the outcome.
TEST_P(FlashUsageTest, ExitsWithTheUsageStatus) {
    const auto& c = GetParam();
    TProcess program(c.Program, c.Args);
    ASSERT_EQ(program.Wait(10s), c.Status) << program.Out() << program.Err();
    EXPECT_TRUE(Contains(program.Err(), c.ErrHas)) << program.Err();
    // A refused command line is reported on standard error only, so a script that reads standard
    // output gets nothing it could take for a result. Help, which ends with 0, may print there.
    if (c.Status != 0) {
        EXPECT_EQ(program.Out(), "");
    }
}

// Begins with the line break that ends the message before it, so a row that appends this text also
// checks that nothing stands between the two.
const std::string MoreHelp = "\nRun 'kivo-flash --help' for more.\n";

// The rows that name ttyUSB0 and fw.kbf need neither to exist: status 2 in place of 3 shows that
// the arguments are judged before the port is opened.
INSTANTIATE_TEST_SUITE_P(
    Programs, FlashUsageTest,
    testing::Values(TUsageCase{"FlashWithNothing",
                               FlashProgram,
                               {},
                               2,
                               "Usage: kivo-flash --port PORT [OPTIONS] IMAGE\n"
                               "  or:  kivo-flash --port PORT [OPTIONS] --info\n"
                               "  or:  kivo-flash --port FILTER --station [OPTIONS] IMAGE\n"
                               "  or:  kivo-flash --recipe FILE [--check] [OPTIONS]\n"
                               "  or:  kivo-flash [OPTIONS] --write-recipe FILE IMAGE\n"
                               "  or:  kivo-flash --list-ports [--json]" +
                                   MoreHelp},
                    TUsageCase{"FlashBaudNotANumber",
                               FlashProgram,
                               {"-p", "ttyUSB0", "-b", "fast", "fw.kbf"},
                               2,
                               "kivo-flash: --baud: \"fast\" is not a number" + MoreHelp},
                    TUsageCase{"FlashUnknownOption",
                               FlashProgram,
                               {"-p", "ttyUSB0", "--force", "fw.kbf"},
                               2,
                               "kivo-flash: there is no option --force" + MoreHelp},
                    TUsageCase{"SimPaceNotANumber", SimProgram, {"--pace", "fast"}, 2, "--pace"},
                    TUsageCase{"SimUnknownOption", SimProgram, {"--bogus"}, 2, "--bogus"},
                    TUsageCase{
                        "SimUnknownStage", SimProgram, {"--error-at", "nowhere"}, 2, "nowhere"},
                    TUsageCase{"SimExtraArgument", SimProgram, {"extra"}, 2, "extra"},
                    TUsageCase{"SimHelp", SimProgram, {"--help"}, 0, ""}),
    kivo_test::RowName());

TEST(FlashPermissionTest, RefusedUserIsToldTheGroupToJoinOrWhoOwnsThePort) {
    // Stops at once without root, as otherwise the changes of owner below would fail with a less
    // helpful message.
    ASSERT_EQ(geteuid(), 0u) << "giving the port away and running as another user needs root";
    // A copy of the program where the other user may run it, whoever may read the build.
    TTestFolder dir;
    // The other user must be able to enter the folder in order to reach the copied program.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
    const auto program = dir / "kivo-flash";
    std::filesystem::copy_file(FlashProgram, program);
    TSimDevice device(Blocks(4));
    device.Start();
    const std::string port = device.PortPath();
    // Runs the program with user and group 65534 and returns its standard error. The supplementary
    // groups are dropped too, since one inherited from root's session could open the port after
    // all. The status is checked with EXPECT, because ASSERT cannot be used in a function that
    // returns a value.
    const auto flashAsNobody = [&] {
        TProcess flash("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            program.string(), "-p", port, "--info"});
        EXPECT_EQ(flash.Wait(10s), 3) << flash.Out() << flash.Err();
        return flash.Err();
    };

    // Owner root, group 20 and mode 0660: the group may read and write, so joining it would really
    // help and the hint can name the command.
    ASSERT_EQ(chown(port.c_str(), 0, 20), 0); // Debian's "dialout"
    ASSERT_EQ(chmod(port.c_str(), 0660), 0);
    EXPECT_EQ(flashAsNobody(), "kivo-flash: " + port +
                                   ": cannot open the port: Permission denied (errno 13)\n"
                                   "hint: you may not use " +
                                   port +
                                   ": it belongs to the \"dialout\" group: sudo "
                                   "adduser $USER dialout, then log in again.\n");

    // Now no group has any rights, so advice to join one would be wrong. The hint has to fall back
    // on the owner and the mode.
    ASSERT_EQ(chown(port.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(port.c_str(), 0600), 0);
    EXPECT_EQ(flashAsNobody(), "kivo-flash: " + port +
                                   ": cannot open the port: Permission denied (errno 13)\n"
                                   "hint: you may not use " +
                                   port + ", owned by root:root, mode 0600.\n");
}

// ---- Port list ---------------------------------------------------------------------------------

TEST(FlashListTest, ListsTheSamePortsAsTheWindow) {
    TProcess flash(FlashProgram, {"--list-ports"});
    ASSERT_EQ(flash.Wait(10s), 0) << flash.Err();
    // Both lists come from the real machine, one after the other, so the test relies on no port
    // being plugged in or removed in between. A machine without ports must give an empty output.
    const std::vector<TPortInfo> ports = EnumComPorts();
    const TLines out = flash.OutLines();
    // One line for each port, and nothing besides. The loop below reads out by the index of ports,
    // so the sizes have to agree.
    ASSERT_EQ(out.size(), ports.size()) << flash.Out();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // The name reaches up to the first blank. A port without a description may have no blank
        // at all; find then gives npos and the whole line is compared.
        EXPECT_EQ(out[i].substr(0, out[i].find(' ')), ports[i].Name);
        if (!ports[i].Description.empty()) {
            // At least two blanks must separate the description from what stands before it.
            EXPECT_TRUE(Contains(out[i], "  " + ports[i].Description)) << out[i];
        }
    }
}

} // namespace
