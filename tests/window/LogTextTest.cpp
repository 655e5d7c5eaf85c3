// The log's rule for typed text without a toolkit: how a text ends, and what appending a line
// adds to it, with the line breaks of Qt ("\n") and of Windows' edit control ("\r\n").
#include "window/LogText.h"
#include "NamedRow.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct TAppendRow {
    const char* Name;
    const char* Text;
    const char* LineBreak;
    TLogEnd End;
    const char* Added; // by appending "Port closed"
};

using kivo_test::PrintTo;

class LogTextTest : public testing::TestWithParam<TAppendRow> {};

TEST_P(LogTextTest, EndAndTheTextAnAppendedLineAdds) {
    const TAppendRow& row = GetParam();
    const std::string_view lineBreak = row.LineBreak;
    const TLogEnd end = LogEnd<char>(row.Text, lineBreak);
    EXPECT_EQ(end, row.End);
    EXPECT_EQ(AppendedText<char>(end, "Port closed", lineBreak), row.Added);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogTextTest,
    testing::Values(
        TAppendRow{"Empty", "", "\n", TLogEnd::Empty, "Port closed\n"},
        TAppendRow{"AfterALine", "Port opened\n", "\n", TLogEnd::LineBreak, "Port closed\n"},
        TAppendRow{"AfterAnEmptyLine", "\n", "\n", TLogEnd::LineBreak, "Port closed\n"},
        TAppendRow{"AfterTypedText", "Port opened\ntyped", "\n", TLogEnd::TypedText,
                   "\nPort closed\n"},
        TAppendRow{"OnlyTypedText", "typed", "\n", TLogEnd::TypedText, "\nPort closed\n"},
        TAppendRow{"WindowsAfterALine", "Port opened\r\n", "\r\n", TLogEnd::LineBreak,
                   "Port closed\r\n"},
        TAppendRow{"WindowsAfterTypedText", "Port opened\r\ntyped", "\r\n", TLogEnd::TypedText,
                   "\r\nPort closed\r\n"},
        // Half a Windows break is no break: the typed line gets a whole one.
        TAppendRow{"WindowsAfterALoneLineFeed", "typed\n", "\r\n", TLogEnd::TypedText,
                   "\r\nPort closed\r\n"}),
    kivo_test::RowName());

TEST(LogTextTest, WideTextsAsTheToolkitsHoldThem) {
    EXPECT_EQ(AppendedText<char16_t>(LogEnd<char16_t>(u"typed", u"\n"), u"SUCCESS!", u"\n"),
              u"\nSUCCESS!\n");
    EXPECT_EQ(AppendedText<wchar_t>(LogEnd<wchar_t>(L"a\r\n", L"\r\n"), L"SUCCESS!", L"\r\n"),
              L"SUCCESS!\r\n");
}

} // namespace
