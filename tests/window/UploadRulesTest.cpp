// "Send file"'s rules without a toolkit: the file is asked for before the port is touched, one
// upload at a time, the busy state around it on every path, and a close asked for during an
// upload carried out once it is over. The upload runs on the in-memory line against a silent
// device, on its simulated clock.
#include "window/UploadRules.h"

#include "MemoryComPort.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A link on the in-memory line that records, in Steps, the rules' calls and the port's state.
struct TRulesFixture {
    TRulesFixture() : Port(std::make_unique<TMemoryComPort>(Line)), Clock(Line) {
        Link.ComPort = &Port;
        Link.Log = &Log;
        Link.Clock = &Clock;
        Link.ProcessMessages = [this] {
            if (DuringUpload)
                DuringUpload();
        };
    }

    TUploadRules::TAskForFile Ask(std::optional<std::string> answer) {
        return [this, answer] {
            Steps.push_back(Line.IsOpen ? "ask (port open)" : "ask");
            return answer;
        };
    }
    TUploadRules::TShowBusy Busy() {
        return [this](bool busy) {
            Steps.push_back(std::string(busy ? "busy" : "idle") +
                            (Line.IsOpen ? " (port open)" : ""));
        };
    }

    TMemoryLine Line;
    TComPort Port;
    TMemoryClock Clock;
    TStringsLog Log;
    TLink Link;
    std::function<void()> DuringUpload;
    std::vector<std::string> Steps;
    TUploadRules Rules;
};

const std::vector<std::string> SilentDeviceLog = {"Port opened", "Waiting for bootloader...",
                                                  "Connection timeout", "Port closed"};

TEST(UploadRulesTest, AskedFirstThenTheUploadRunsWhileBusy) {
    TRulesFixture f;
    f.Rules.Button3Click(f.Link, f.Ask("image.kbf"), f.Busy());
    EXPECT_EQ(f.Steps, (std::vector<std::string>{"ask", "busy", "idle"}));
    EXPECT_EQ(f.Log.Lines, SilentDeviceLog);
    EXPECT_FALSE(f.Rules.Uploading());
    EXPECT_FALSE(f.Line.IsOpen);
}

TEST(UploadRulesTest, ACancelLeavesTheLogAndThePortUntouched) {
    TRulesFixture f;
    f.Log.Append("from before");
    f.Rules.Button3Click(f.Link, f.Ask(std::nullopt), f.Busy());
    EXPECT_EQ(f.Steps, std::vector<std::string>{"ask"});
    EXPECT_EQ(f.Log.Lines, std::vector<std::string>{"from before"});
    EXPECT_EQ(f.Line.Reads, 0);
    EXPECT_EQ(f.Port.FlowControl->ControlRTS(), rtsDisable);
}

TEST(UploadRulesTest, ASecondClickDuringTheUploadAsksNothingAndSendsNothing) {
    TRulesFixture f;
    int nested = 0;
    f.DuringUpload = [&] {
        if (nested++ == 0) {
            EXPECT_TRUE(f.Rules.Uploading());
            f.Rules.Button3Click(f.Link, f.Ask("second.kbf"), f.Busy());
        }
    };
    f.Rules.Button3Click(f.Link, f.Ask("image.kbf"), f.Busy());
    EXPECT_EQ(f.Steps, (std::vector<std::string>{"ask", "busy", "idle"}));
    EXPECT_EQ(f.Log.Lines, SilentDeviceLog);
    EXPECT_GT(nested, 1);
}

TEST(UploadRulesTest, ACloseDuringTheUploadWaitsForItsEnd) {
    TRulesFixture f;
    EXPECT_TRUE(f.Rules.CloseQuery()); // no upload: the window closes at once
    EXPECT_FALSE(f.Rules.TakeDeferredClose());

    bool refused = false;
    f.DuringUpload = [&] {
        if (!refused)
            refused = !f.Rules.CloseQuery();
        // Not due while the upload runs.
        EXPECT_FALSE(f.Rules.TakeDeferredClose());
    };
    f.Rules.Button3Click(f.Link, f.Ask("image.kbf"), f.Busy());
    EXPECT_TRUE(refused);
    EXPECT_EQ(f.Log.Lines.back(), "Port closed");
    EXPECT_TRUE(f.Rules.TakeDeferredClose());
    EXPECT_FALSE(f.Rules.TakeDeferredClose()); // once
}

TEST(UploadRulesTest, APortErrorLeavesTheRulesIdleAndACloseStillDue) {
    TRulesFixture f;
    f.Line.HangUpMs = 2500; // the adapter is pulled during the wait for "A"
    f.DuringUpload = [&] { f.Rules.CloseQuery(); };
    EXPECT_THROW(f.Rules.Button3Click(f.Link, f.Ask("image.kbf"), f.Busy()), EComPort);
    EXPECT_EQ(f.Steps.back(), "idle");
    EXPECT_FALSE(f.Rules.Uploading());
    EXPECT_TRUE(f.Rules.TakeDeferredClose());
    // The next click asks again.
    f.Line.HangUpMs.reset();
    f.Rules.Button3Click(f.Link, f.Ask(std::nullopt), f.Busy());
    EXPECT_EQ(f.Steps.back(), "ask");
}

// An error box that tells the fixture's steps what it shows.
class TStepsBox final : public TErrorBox {
public:
    explicit TStepsBox(std::vector<std::string>& steps) : FSteps(steps) {}

private:
    void ShowExceptionMessage(const std::string& message) override {
        FSteps.push_back("box: " + message);
    }
    std::vector<std::string>& FSteps;
};

TEST(UploadRulesTest, ACloseDuringTheClickWaitsForItsErrorBox) {
    TRulesFixture f;
    TStepsBox box(f.Steps);
    f.Line.HangUpMs = 2500; // the adapter is pulled during the wait for "A"
    bool refused = false;
    f.DuringUpload = [&] {
        if (!refused)
            refused = !f.Rules.CloseQuery();
    };
    f.Rules.Button3Clicked(
        box, [&] { f.Rules.Button3Click(f.Link, f.Ask("image.kbf"), f.Busy()); },
        [&] { f.Steps.push_back("close"); });
    EXPECT_TRUE(refused);
    EXPECT_EQ(f.Steps, (std::vector<std::string>{
                           "ask", "busy", "idle",
                           "box: ReadFile function failed (win error code: 5)", "close"}));
    EXPECT_FALSE(f.Rules.TakeDeferredClose()); // carried out
}

TEST(UploadRulesTest, AClickWithoutACloseAskedForClosesNothing) {
    TRulesFixture f;
    TStepsBox box(f.Steps);
    f.Rules.Button3Clicked(
        box, [&] { f.Rules.Button3Click(f.Link, f.Ask("image.kbf"), f.Busy()); },
        [&] { f.Steps.push_back("close"); });
    EXPECT_EQ(f.Steps, (std::vector<std::string>{"ask", "busy", "idle"}));
    EXPECT_EQ(f.Log.Lines, SilentDeviceLog);
}

} // namespace
