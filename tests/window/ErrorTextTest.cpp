// The error box's texts without a toolkit: the full stop, an exception's message, and the
// start-up's "Error reading ..." for a design that cannot be read.
#include "window/ErrorText.h"
#include "NamedRow.h"

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct TBoxTextRow {
    const char* Name;
    const char* Message;
    const char* Text;
};

using kivo_test::PrintTo;

class ErrorBoxTextTest : public testing::TestWithParam<TBoxTextRow> {};

TEST_P(ErrorBoxTextTest, FullStopUnlessEndingAtOrBelowIt) {
    EXPECT_EQ(ErrorBoxText(GetParam().Message), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorBoxTextTest,
    testing::Values(TBoxTextRow{"Empty", "", ""}, TBoxTextRow{"Letter", "Failed", "Failed."},
                    TBoxTextRow{"Digit", "Error 5", "Error 5."},
                    TBoxTextRow{"PortFailure", "Unable to open com port (win error code: 2)",
                                "Unable to open com port (win error code: 2)"},
                    TBoxTextRow{"FullStop", "Done.", "Done."},
                    TBoxTextRow{"Exclamation", "Stop!", "Stop!"},
                    TBoxTextRow{"Blank", "Trailing ", "Trailing "},
                    TBoxTextRow{"Hyphen", "a-", "a-"}, TBoxTextRow{"Comma", "a,", "a,"},
                    TBoxTextRow{"Slash", "a/", "a/."}, TBoxTextRow{"Colon", "Error:", "Error:."},
                    TBoxTextRow{"Question", "Why?", "Why?."},
                    // UTF-8: the last byte of a letter beyond ASCII is above 0x7F, not negative.
                    TBoxTextRow{"NonAscii", "Fehler \xC3\xA4\xC3\xB6", "Fehler \xC3\xA4\xC3\xB6."}),
    kivo_test::RowName());

template <class F> std::exception_ptr Thrown(F raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(ExceptionMessageTest, StandardExceptionsGiveTheirMessageOthersNone) {
    EXPECT_EQ(ExceptionMessage(Thrown([] { throw std::runtime_error("boom"); })), "boom");
    EXPECT_EQ(ExceptionMessage(
                  Thrown([] { throw EComPort(TComOperation::Open, 2, TPortErrorKind::NotFound); })),
              "Unable to open com port (win error code: 2)");
    EXPECT_EQ(ExceptionMessage(Thrown([] { throw 42; })), "");
    EXPECT_EQ(ExceptionMessage(nullptr), "");
}

TEST(ReadPropertyTest, AFailureNamesTheComponentAndTheProperty) {
    try {
        ReadProperty("ComComboBox1", "ComProperty", [] {
            throw EComPort(TComOperation::Registry, 5, TPortErrorKind::PermissionDenied);
        });
        FAIL() << "nothing thrown";
    } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(),
                     "Error reading ComComboBox1.ComProperty: Registry error (win error code: 5)");
        // Its last character is ")": the box shows it without a full stop.
        EXPECT_EQ(ErrorBoxText(e.what()), e.what());
    }
}

TEST(ReadPropertyTest, WhatIsNoStandardExceptionPassesUnchanged) {
    EXPECT_THROW(ReadProperty("ComComboBox1", "ComProperty", [] { throw 7; }), int);
    bool read = false;
    ReadProperty("ComComboBox2", "ComProperty", [&] { read = true; });
    EXPECT_TRUE(read);
}

} // namespace
