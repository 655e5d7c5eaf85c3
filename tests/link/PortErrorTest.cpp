// The portable side of port errors: every kind has its name, and a hint where the user
// can do something about it.
#include "link/PortError.h"
#include "link/ComPort.h"

#include <gtest/gtest.h>

namespace {

// Checks the texts a user sees for a port error: the name and hint of each kind, the description
// built for a named port, and the message the exception itself carries. The table feeds
// PortErrorKindName and PortErrorHint, while the later tests build EComPort objects by hand, so no
// port is opened.
struct THintCase {
    const char* Label;
    TPortErrorKind Kind;
    const char* Name;
    const char* HintHas; // nullptr: no hint
};

// GoogleTest finds this by argument type and prints the label for a failing row, instead of the
// struct's raw bytes.
void PrintTo(const THintCase& c, std::ostream* os) {
    *os << c.Label;
}

class PortErrorHintTest : public testing::TestWithParam<THintCase> {};

TEST_P(PortErrorHintTest, HasANameAndAHintWhereOneHelps) {
    const THintCase& c = GetParam();
    EXPECT_EQ(PortErrorKindName(c.Kind), c.Name);
    const std::string hint = PortErrorHint(c.Kind);
    // A row without a hint demands an exactly empty text; the others look for a fragment only, so
    // the wording around it can change freely.
    if (c.HintHas == nullptr)
        EXPECT_EQ(hint, "");
    else
        EXPECT_NE(hint.find(c.HintHas), std::string::npos) << hint;
    // The serial layer serves every front end: it names none of their programs or options.
    EXPECT_EQ(hint.find("kivo-"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("--"), std::string::npos) << hint;
}

// A new kind needs its own row here. The label also becomes the test's name, so it must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PortErrorHintTest,
    testing::Values(
        THintCase{"NotFound", TPortErrorKind::NotFound, "not-found", "there is no such port."},
        THintCase{"Busy", TPortErrorKind::Busy, "busy", "another program holds this port"},
        THintCase{"PermissionDenied", TPortErrorKind::PermissionDenied, "permission-denied",
                  "dialout"},
        THintCase{"HungUp", TPortErrorKind::HungUp, "hung-up", "unplugged"},
        THintCase{"Aborted", TPortErrorKind::Aborted, "aborted", nullptr},
        THintCase{"Unsupported", TPortErrorKind::Unsupported, "unsupported",
                  "may not be a serial line"},
        THintCase{"Unreachable", TPortErrorKind::Unreachable, "unreachable",
                  "is the serial device server running"},
        THintCase{"Other", TPortErrorKind::Other, "other", nullptr}),
    [](const auto& info) { return std::string(info.param.Label); });

TEST(DescribePortErrorTest, BusyPortNamesItsHolderWhereKnown) {
    // The fourth argument is the holder, which DescribePortError returns unchanged and also puts
    // at the start of the hint.
    const EComPort named(TComOperation::Open, 16, TPortErrorKind::Busy, "held by screen, PID 7");
    const TPortErrorText text = DescribePortError(named, "COM7");
    EXPECT_EQ(text.Holder, "held by screen, PID 7");
    EXPECT_EQ(text.Hint, "held by screen, PID 7: close it and try again.");
    EXPECT_EQ(text.Failure, PortFailureText(TComOperation::Open, 16, "COM7"));

    // Without a holder the field stays empty and the hint falls back to the general one for Busy.
    const EComPort unnamed(TComOperation::Open, 16, TPortErrorKind::Busy);
    EXPECT_EQ(DescribePortError(unnamed, "COM7").Holder, "");
    EXPECT_EQ(DescribePortError(unnamed, "COM7").Hint, PortErrorHint(TPortErrorKind::Busy));
}

TEST(EComPortTest, MessageIsTheOperationsTextAndTheNumber) {
    const EComPort e(TComOperation::SetCommTimeouts, 31, TPortErrorKind::Other);
    // what() is Text() with the number appended in parentheses, here 31.
    EXPECT_STREQ(e.what(), "SetCommTimeouts failed (win error code: 31)");
    EXPECT_EQ(e.Text(), "SetCommTimeouts failed");
    EXPECT_EQ(e.Operation(), TComOperation::SetCommTimeouts);
    EXPECT_EQ(e.Code(), 31);
}

} // namespace
