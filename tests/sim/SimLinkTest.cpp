// kivo-sim's --link, run as a child process, and a device's own link in-process: what it
// refuses, what it replaces, and that it removes its own link at exit and nothing else.
#include "NamedRow.h"
#include "Process.h"
#include "SimDevice.h"
#include "SimFixture.h"

#include "link/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path comes from a macro that the build has to define; the tests run the real program, not
// its functions.
const std::string SimProgram = KIVO_SIM_PATH;

// What is at a path, to compare before and after: "none", "file:TEXT", "link:TARGET", "dir".
std::string Describe(const fs::path& path) {
    std::error_code ec;
    // Asks about the path itself and does not follow a link, so a link whose target is gone still
    // reads as a link and not as "none".
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status))
        return "none";
    // The target is given as it is written in the link, not resolved, so two links to one place by
    // different names count as different.
    if (fs::is_symlink(status))
        return "link:" + fs::read_symlink(path).string();
    if (fs::is_directory(status))
        return "dir";
    std::ifstream in(path);
    return "file:" + std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, to show that no temporary file was left and nothing was taken away.
std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the device answers through path: its announcement "A" arrives on the line.
bool Announces(const fs::path& path) {
    // O_NOCTTY keeps the terminal from becoming the test's controlling one. O_NONBLOCK keeps the
    // read below from hanging when poll timed out with nothing to read.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool announced = false;
    pollfd p{fd, POLLIN, 0};
    // Up to 30 waits of 100 ms, so a silent line is given up after about 3 seconds. A wait that
    // times out goes on to a read that fails, and then to the next try.
    for (int tries = 0; !announced && tries < 30 && poll(&p, 1, 100) >= 0; ++tries) {
        std::uint8_t bytes[64];
        const ssize_t n = read(fd, bytes, sizeof bytes);
        // n is tested first, as a failed read gives -1 and the range would end before it starts.
        // Other bytes around the announcement do no harm.
        announced = n > 0 && std::find(bytes, bytes + n, Protocol::Announce) != bytes + n;
    }
    close(fd);
    return announced;
}

// A simulator started with --link path; its first line, the port, is read in PortPath().
class TSim {
public:
    // The program starts here and runs beside the test; nothing is known of it until Started() has
    // waited for it.
    explicit TSim(const fs::path& link)
        : FProcess(std::make_unique<TProcess>(SimProgram,
                                              std::vector<std::string>{"--link", link.string()})) {}
    // True when the device came up (its port printed), false when the program ended first.
    bool Started() {
        // Waits for the line's end and not just for some output, so that the path read below is
        // never half a line.
        if (!FProcess->WaitForOutput("\n", 10s))
            return false;
        FPort = FProcess->OutLines().front();
        return true;
    }
    TProcess& Process() { return *FProcess; }
    // Empty until Started() has returned true, so call that first.
    const std::string& PortPath() const { return FPort; }

private:
    std::unique_ptr<TProcess> FProcess;
    std::string FPort;
};

// ---- A path that holds something else is refused and left as it was -------------------------

struct TOccupiedCase {
    const char* Name;
    // Puts something at path; terminal is a pseudo-terminal in use.
    std::function<void(const fs::path& path, const TPseudoTerminal& terminal)> Occupy;
    // The refusals differ by what is at the path, so a row also checks that the right reason was
    // found.
    const char* Why; // part of the refusal's text
};

using kivo_test::PrintTo;

class SimLinkOccupiedTest : public testing::TestWithParam<TOccupiedCase> {};

TEST_P(SimLinkOccupiedTest, IsRefused) {
    TTestFolder dir;
    TPseudoTerminal terminal;
    const fs::path link = dir / "port";
    GetParam().Occupy(link, terminal);
    const std::string before = Describe(link);
    const auto entries = Entries(dir.Path());

    TSim sim(link);
    EXPECT_FALSE(sim.Started());
    EXPECT_EQ(sim.Process().Wait(10s), 1);
    EXPECT_EQ(sim.Process().Out(), ""); // no port is offered
    const std::string err = sim.Process().Err();
    EXPECT_EQ(err.rfind("kivo-sim: --link " + link.string() + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(GetParam().Why), std::string::npos) << err;
    EXPECT_NE(err.find("left as it is"), std::string::npos) << err;
    EXPECT_EQ(Describe(link), before);
    EXPECT_EQ(Entries(dir.Path()), entries);
}

// The rows go from plain files to links that come ever closer to a stale one. Only a link to a
// numbered terminal in /dev/pts that is gone may be replaced, so each of these has to fail one
// part of that.
INSTANTIATE_TEST_SUITE_P(
    Occupied, SimLinkOccupiedTest,
    testing::Values(TOccupiedCase{"RegularFile",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      std::ofstream(path) << "precious\n";
                                  },
                                  "something other than a symbolic link"},
                    TOccupiedCase{"Directory",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      fs::create_directory(path);
                                  },
                                  "something other than a symbolic link"},
                    TOccupiedCase{"LinkToARegularFile",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      // The link's target exists and has content that must
                                      // survive; Describe sees only the link, and Entries shows
                                      // that the file is still there.
                                      std::ofstream(path.string() + ".txt") << "precious\n";
                                      fs::create_symlink(path.string() + ".txt", path);
                                  },
                                  "which is not a pseudo-terminal"},
                    TOccupiedCase{"LinkToATerminalInUse",
                                  [](const fs::path& path, const TPseudoTerminal& terminal) {
                                      fs::create_symlink(terminal.Path(), path);
                                  },
                                  "a pseudo-terminal in use"},
                    TOccupiedCase{"LinkToTheTerminalMultiplexer",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      // It lies in /dev/pts but is no numbered terminal, so the
                                      // directory alone is not enough to accept a target.
                                      fs::create_symlink("/dev/pts/ptmx", path);
                                  },
                                  "which is not a pseudo-terminal"},
                    // Gone, but not a terminal: a USB adapter that was pulled, say.
                    TOccupiedCase{"DanglingLinkOutsideDevPts",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      fs::create_symlink("/dev/ttyKIVO-unplugged", path);
                                  },
                                  "which is not a pseudo-terminal"},
                    TOccupiedCase{"RelativeLinkToATerminalNumber",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      // The target has a terminal's number, but it is relative and
                                      // so would be looked up from the link's own directory, not
                                      // from /dev.
                                      fs::create_symlink("pts/999999", path);
                                  },
                                  "which is not a pseudo-terminal"}),
    kivo_test::RowName());

// ---- A live simulator's link --------------------------------------------------------------

TEST(SimLinkTest, LiveLinkIsRefusedToASecondSimulatorAndStillServesItsOwn) {
    TTestFolder dir;
    const fs::path link = dir / "port";
    TSim first(link);
    ASSERT_TRUE(first.Started()) << first.Process().Err();
    ASSERT_EQ(Describe(link), "link:" + first.PortPath());

    TSim second(link);
    EXPECT_FALSE(second.Started());
    EXPECT_EQ(second.Process().Wait(10s), 1);
    EXPECT_NE(second.Process().Err().find("a pseudo-terminal in use"), std::string::npos)
        << second.Process().Err();

    // The second one's exit took nothing away from the first.
    EXPECT_EQ(Describe(link), "link:" + first.PortPath());
    EXPECT_TRUE(Announces(link));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"port"});
    first.Process().Signal(SIGTERM);
    EXPECT_EQ(first.Process().Wait(30s), 0) << first.Process().Err();
    EXPECT_EQ(Describe(link), "none");
}

// A link to a terminal that is gone, as a simulator killed with SIGKILL leaves it. devpts
// numbers its terminals below 2^20: no terminal can ever be given this one, whatever other
// processes open meanwhile, so the link stays stale for the whole test.
const fs::path GoneTerminal = "/dev/pts/1048576";

TEST(SimLinkTest, SimulatorsStartedTogetherOnAStaleLinkLeaveItToOne) {
    TTestFolder dir;
    const fs::path link = dir / "port";
    fs::create_symlink(GoneTerminal, link);
    std::vector<std::unique_ptr<TSim>> sims;
    for (int i = 0; i < 6; ++i)
        sims.push_back(std::make_unique<TSim>(link));
    std::vector<std::string> ports;
    std::string told; // what each simulator said, for a failure
    for (std::size_t i = 0; i < sims.size(); ++i) {
        TSim& sim = *sims[i];
        if (sim.Started()) {
            ports.push_back(sim.PortPath());
            told += "simulator " + std::to_string(i) + " started on " + sim.PortPath() + "\n";
        } else {
            EXPECT_EQ(sim.Process().Wait(10s), 1) << sim.Process().Err();
            told += "simulator " + std::to_string(i) + ": " + sim.Process().Err();
        }
    }
    ASSERT_EQ(ports.size(), 1u) << told;
    EXPECT_EQ(Describe(link), "link:" + ports.front()) << told;
    EXPECT_TRUE(Announces(link));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"port"});
}

// ---- A stale link, left by a simulator that was killed, is replaced -------------------------

TEST(SimLinkStaleTest, ToATerminalThatIsGoneIsReplaced) {
    TTestFolder dir;
    const fs::path link = dir / "port";
    fs::create_symlink(GoneTerminal, link);
    TSim sim(link);
    ASSERT_TRUE(sim.Started()) << sim.Process().Err();
    EXPECT_EQ(Describe(link), "link:" + sim.PortPath());
    EXPECT_TRUE(Announces(link));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"port"}); // no temporary left
    sim.Process().Signal(SIGTERM);
    EXPECT_EQ(sim.Process().Wait(30s), 0) << sim.Process().Err();
    EXPECT_EQ(Describe(link), "none");
}

// The kernel gives a closed terminal's number to the next terminal opened: a killed
// simulator's link may point to the very terminal a new device was given. The device here is
// the test's own, so its number stays its own while the test runs.
TEST(SimLinkStaleTest, ToTheTerminalTheNewDeviceWasGivenIsReplaced) {
    TTestFolder dir;
    const fs::path link = dir / "port";
    {
        TSimDevice device{TSimOptions{}};
        fs::create_symlink(device.PortPath(), link);
        ASSERT_NO_THROW(device.LinkAs(link));
        EXPECT_EQ(Describe(link), "link:" + device.PortPath());
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"port"}); // no temporary left
        device.Start();
        EXPECT_TRUE(Announces(link));
    }
    EXPECT_EQ(Describe(link), "none"); // the device took its link with it
}

// ---- At exit -----------------------------------------------------------------------------

struct TExitCase {
    const char* Name;
    int Signal;
};

class SimLinkExitTest : public testing::TestWithParam<TExitCase> {};

TEST_P(SimLinkExitTest, RemovesTheLink) {
    TTestFolder dir;
    const fs::path link = dir / "port";
    TSim sim(link);
    ASSERT_TRUE(sim.Started()) << sim.Process().Err();
    ASSERT_EQ(Describe(link), "link:" + sim.PortPath());
    sim.Process().Signal(GetParam().Signal);
    EXPECT_EQ(sim.Process().Wait(30s), 0) << sim.Process().Err();
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Exit, SimLinkExitTest,
                         testing::Values(TExitCase{"Interrupt", SIGINT},
                                         TExitCase{"Terminate", SIGTERM},
                                         TExitCase{"HangUp", SIGHUP}),
                         kivo_test::RowName());

// A row for a path that changed hands while the simulator was running.
struct TReplacedCase {
    const char* Name;
    // Puts something of its own in place of the simulator's link at path, atomically.
    std::function<void(const fs::path& path, const TPseudoTerminal& terminal)> Replace;
};

class SimLinkReplacedTest : public testing::TestWithParam<TReplacedCase> {};

TEST_P(SimLinkReplacedTest, IsLeftAloneAtExit) {
    TTestFolder dir;
    TPseudoTerminal terminal;
    const fs::path link = dir / "port";
    TSim sim(link);
    ASSERT_TRUE(sim.Started()) << sim.Process().Err();
    const fs::path other = dir / "other";
    GetParam().Replace(other, terminal);
    fs::rename(other, link);
    const std::string replaced = Describe(link);
    ASSERT_NE(replaced, "link:" + sim.PortPath());

    sim.Process().Signal(SIGTERM);
    EXPECT_EQ(sim.Process().Wait(30s), 0) << sim.Process().Err();
    EXPECT_EQ(Describe(link), replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Replaced, SimLinkReplacedTest,
    testing::Values(TReplacedCase{"ByARegularFile",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      std::ofstream(path) << "precious\n";
                                  }},
                    TReplacedCase{"ByALinkToAnotherTerminal",
                                  [](const fs::path& path, const TPseudoTerminal& terminal) {
                                      // Also a link to a live pseudo-terminal, so its kind is the
                                      // same as that of the simulator's own link and only the
                                      // target differs.
                                      fs::create_symlink(terminal.Path(), path);
                                  }},
                    TReplacedCase{"ByALinkToAPathThatIsGone",
                                  [](const fs::path& path, const TPseudoTerminal&) {
                                      // A target that does not exist must not make the link look
                                      // like the simulator's own leftover.
                                      fs::create_symlink("/dev/pts/999999", path);
                                  }}),
    kivo_test::RowName());

} // namespace
