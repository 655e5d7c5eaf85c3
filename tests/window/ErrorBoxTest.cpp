// The error box's guard without a toolkit: a handler's exception is shown in the box with its
// message, the empty text for one that is no standard exception, and goes no further, not even
// when the box itself fails.
#include "window/ErrorBox.h"
#include "NamedRow.h"

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// An error box that keeps what it was asked to show, or fails as a box out of memory would.
class TRecordingBox final : public TErrorBox {
public:
    std::vector<std::string> Shown;
    bool Failing = false;

private:
    void ShowExceptionMessage(const std::string& message) override {
        if (Failing)
            throw std::bad_alloc();
        Shown.push_back(message);
    }
};

struct TGuardRow {
    const char* Name;
    std::function<void()> Raise;
    const char* Shown;
};

using kivo_test::PrintTo;

class ErrorBoxGuardTest : public testing::TestWithParam<TGuardRow> {};

TEST_P(ErrorBoxGuardTest, ShownOnceGoesNoFurther) {
    TRecordingBox box;
    bool ran = false;
    box.Guard([&] {
        ran = true;
        GetParam().Raise();
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(box.Shown, std::vector<std::string>{GetParam().Shown});
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, ErrorBoxGuardTest,
    testing::Values(TGuardRow{"PortFailure",
                              [] {
                                  throw EComPort(TComOperation::Open, 2, TPortErrorKind::NotFound);
                              },
                              "Unable to open com port (win error code: 2)"},
                    TGuardRow{"Standard", [] { throw std::runtime_error("boom"); }, "boom"},
                    TGuardRow{"NotStandard", [] { throw 42; }, ""}),
    kivo_test::RowName());

TEST(ErrorBoxTest, AHandlerThatThrowsNothingShowsNoBox) {
    TRecordingBox box;
    int runs = 0;
    box.Guard([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(box.Shown.empty());
}

TEST(ErrorBoxTest, ABoxThatFailsItselfIsSwallowed) {
    TRecordingBox box;
    box.Failing = true;
    EXPECT_NO_THROW(box.Guard([] { throw std::runtime_error("boom"); }));
    EXPECT_NO_THROW(box.ShowException(std::make_exception_ptr(std::runtime_error("boom"))));
}

TEST(ErrorBoxTest, ShowExceptionShowsTheMessageOfAnExceptionHeldEarlier) {
    TRecordingBox box;
    box.ShowException(std::make_exception_ptr(std::runtime_error("held")));
    box.ShowException(nullptr);
    EXPECT_EQ(box.Shown, (std::vector<std::string>{"held", ""}));
}

} // namespace
