// The cursor beside the flash record: the last line the broker acknowledged, for its destination.
#include "TestFolder.h"

#include "broker/RecordCursor.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(RecordCursorTest, KeepsTheLastLineForItsDestinationOnly) {
    TTestFolder folder;
    const auto record = folder / "flash.log";
    {
        TRecordCursor cursor(record, "mqtt://broker:1883 kivo/a");
        EXPECT_EQ(cursor.Acknowledged(), 0u);
        EXPECT_FALSE(cursor.Restarted());
        cursor.Store(41);
        cursor.Store(42);
    }
    EXPECT_TRUE(std::filesystem::exists(TRecordCursor::PathFor(record)));
    EXPECT_FALSE(std::filesystem::exists(TRecordCursor::PathFor(record).string() + ".new"));
    EXPECT_EQ(TRecordCursor(record, "mqtt://broker:1883 kivo/a").Acknowledged(), 42u);
    const TRecordCursor other(record, "mqtt://broker:1883 kivo/b");
    EXPECT_EQ(other.Acknowledged(), 0u);
    EXPECT_TRUE(other.Restarted());
}

TEST(RecordCursorTest, AnUnreadableCursorStartsFromTheFirstLine) {
    TTestFolder folder;
    const auto record = folder / "flash.log";
    for (const char* text : {"", "{", "{\"v\":1,\"destination\":\"d\",\"acknowledged\":-3}",
                             "{\"v\":2,\"destination\":\"d\",\"acknowledged\":3}", "[]"}) {
        std::ofstream(TRecordCursor::PathFor(record), std::ios::binary) << text;
        const TRecordCursor cursor(record, "d");
        EXPECT_EQ(cursor.Acknowledged(), 0u) << text;
        EXPECT_TRUE(cursor.Restarted()) << text;
    }
}

TEST(RecordCursorTest, AStoreThatFailsKeepsTheOldCursor) {
    TTestFolder folder;
    const auto record = folder / "gone" / "flash.log"; // a folder that is not there
    TRecordCursor cursor(record, "d");
    EXPECT_THROW(cursor.Store(3), std::system_error);
    EXPECT_EQ(cursor.Acknowledged(), 0u);
}

} // namespace
