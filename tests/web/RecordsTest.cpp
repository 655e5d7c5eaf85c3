// The flash record's lines as /api/records pages them: kept in memory for a run without a file,
// read from the file (whoever appended to it) for a run with one.
#include "web/Records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

std::vector<std::uint64_t> Numbers(const TRecordPage& page) {
    std::vector<std::uint64_t> numbers;
    for (const auto& [seq, line] : page.Lines)
        numbers.push_back(seq);
    return numbers;
}

// A file of the test's own, removed with it.
class TRecordFile {
public:
    TRecordFile() {
        std::random_device random;
        FPath = std::filesystem::temp_directory_path() /
                ("kivo-records-" + std::to_string(random()) + ".log");
    }
    ~TRecordFile() { std::filesystem::remove(FPath); }
    void Append(const std::string& text) {
        std::ofstream(FPath, std::ios::binary | std::ios::app) << text;
    }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

TEST(MemoryRecordsTest, PagesFollowTheCursor) {
    TMemoryRecords records(100);
    for (int i = 1; i <= 5; ++i)
        records.Line("{\"n\":" + std::to_string(i) + "}");
    TRecordPage page = records.After(0, 2, 1 << 20);
    EXPECT_EQ(Numbers(page), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(page.Lines[0].second, "{\"n\":1}");
    EXPECT_EQ(page.Last, 5u);
    EXPECT_EQ(Numbers(records.After(2, 2, 1 << 20)), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(Numbers(records.After(4, 2, 1 << 20)), (std::vector<std::uint64_t>{5}));
    EXPECT_TRUE(records.After(5, 2, 1 << 20).Lines.empty());
}

TEST(MemoryRecordsTest, OldestGoFirstAndAreToldAsMissed) {
    TMemoryRecords records(3);
    for (int i = 1; i <= 5; ++i)
        records.Line("{}");
    const TRecordPage page = records.After(0, 10, 1 << 20);
    EXPECT_EQ(Numbers(page), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(page.Missed, 2u);
    EXPECT_EQ(page.First, 3u);
    EXPECT_EQ(records.After(3, 10, 1 << 20).Missed, 0u);
}

TEST(MemoryRecordsTest, PageStopsAtItsBytesButHoldsOneLine) {
    TMemoryRecords records(10);
    records.Line(std::string(100, 'a'));
    records.Line(std::string(100, 'b'));
    EXPECT_EQ(Numbers(records.After(0, 10, 50)), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(Numbers(records.After(0, 10, 150)), (std::vector<std::uint64_t>{1, 2}));
}

TEST(FileRecordsTest, ServesWholeLinesAsTheFileGrows) {
    TRecordFile file;
    TFileRecords records(file.Path());
    EXPECT_TRUE(records.After(0, 10, 1 << 20).Lines.empty()); // no file yet
    EXPECT_EQ(records.After(0, 10, 1 << 20).First, 0u);
    file.Append("{\"n\":1}\n{\"n\":2}\n{\"n\":3");
    TRecordPage page = records.After(0, 10, 1 << 20);
    EXPECT_EQ(Numbers(page), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(page.Lines[1].second, "{\"n\":2}");
    EXPECT_EQ(page.Last, 2u);
    EXPECT_EQ(page.First, 1u);
    // The third line is whole once its end comes.
    file.Append("}\n{\"n\":4}\n");
    page = records.After(2, 10, 1 << 20);
    EXPECT_EQ(Numbers(page), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(page.Lines[0].second, "{\"n\":3}");
    EXPECT_EQ(Numbers(records.After(1, 2, 1 << 20)), (std::vector<std::uint64_t>{2, 3}));
}

TEST(FileRecordsTest, AnotherReaderOfTheSameFileNumbersAlike) {
    TRecordFile file;
    file.Append("{\"a\":1}\n{\"b\":2}\n");
    TFileRecords first(file.Path());
    first.After(0, 10, 1 << 20);
    file.Append("{\"c\":3}\n");
    // A station started again reads the file from its start, and numbers its lines the same.
    TFileRecords again(file.Path());
    const TRecordPage page = again.After(1, 10, 1 << 20);
    EXPECT_EQ(Numbers(page), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(Numbers(first.After(1, 10, 1 << 20)), Numbers(page));
}

TEST(FileRecordsTest, FileThatShrankIsReadAgainFromItsStart) {
    TRecordFile file;
    file.Append("{\"old\":1}\n{\"old\":2}\n{\"old\":3}\n");
    TFileRecords records(file.Path());
    EXPECT_EQ(records.After(0, 10, 1 << 20).Last, 3u);
    std::filesystem::resize_file(file.Path(), 0);
    file.Append("{\"new\":1}\n");
    const TRecordPage page = records.After(0, 10, 1 << 20);
    EXPECT_EQ(Numbers(page), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(page.Lines[0].second, "{\"new\":1}");
}

TEST(FileRecordsTest, LineOverTheLongestIsServedEmpty) {
    TRecordFile file;
    std::string text(TFileRecords::MaxLineBytes + 1, 'x');
    text += "\n{\"n\":2}\n";
    file.Append(text);
    TFileRecords records(file.Path());
    const TRecordPage page = records.After(0, 10, 1 << 20);
    ASSERT_EQ(Numbers(page), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(page.Lines[0].second, "");
    EXPECT_EQ(page.Lines[1].second, "{\"n\":2}");
}

} // namespace
