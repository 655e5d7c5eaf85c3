/*
 * Checks how the raw information record of a device becomes fields and how those fields become log
 * lines. Each display row pads a few leading bytes to a full record, passes it to ShowDeviceInfo
 * with a log that already holds a line, and compares the whole log afterwards. A separate test
 * calls DecodeDeviceInfo directly, so a wrong offset can be told apart from wrong wording.
 */
#include "NamedRow.h"
#include "link/Link.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using TRecord = std::array<std::uint8_t, 64>;

// Value initialisation zeroes the bytes the list does not give, so a short record reads as zeros.
// The copy has no bounds check: pass at most 64 bytes.
TRecord Record(std::initializer_list<std::uint8_t> bytes) {
    TRecord r{};
    std::copy(bytes.begin(), bytes.end(), r.begin());
    return r;
}

struct TDisplayCase {
    const char* Name;
    TRecord Bytes;
    std::vector<std::string> Lines; // the five lines before the empty one
};

using kivo_test::PrintTo;

class DeviceInfoDisplayTest : public testing::TestWithParam<TDisplayCase> {};

TEST_P(DeviceInfoDisplayTest, FiveLinesAndABlank) {
    const auto& c = GetParam();
    TStringsLog log;
    // This line is absent from the expected log, so the test passes only if ShowDeviceInfo clears
    // what was there before.
    log.Append("an earlier upload's line");
    ShowDeviceInfo(log, c.Bytes.data());
    std::vector<std::string> expected = c.Lines;
    expected.push_back("");
    EXPECT_EQ(log.Lines, expected);
}

// The ID is little-endian: AA BB CC plus a padded 00 prints as 00CCBBAA. Option bit 0x02 prints DF
// and 0x01 prints DD; 0xFC has neither, so only the hex value follows the two spaces. Sensor codes
// 0x03 and 0xFF both give Error.
INSTANTIATE_TEST_SUITE_P(
    Records, DeviceInfoDisplayTest,
    testing::Values(TDisplayCase{"Typical",
                                 Record({0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03}),
                                 {"ID: 12345678", "Boot Version: 21", "HW Version: 03",
                                  "MAP Sensor: 115 kPa", "Options: DF DD  (0x03)"}},
                    TDisplayCase{"Empty",
                                 Record({}),
                                 {"ID: 00000000", "Boot Version: 00", "HW Version: 00",
                                  "MAP Sensor: Not installed", "Options:  (0x00)"}},
                    TDisplayCase{"ThreeBytes",
                                 Record({0xAA, 0xBB, 0xCC}),
                                 {"ID: 00CCBBAA", "Boot Version: 00", "HW Version: 00",
                                  "MAP Sensor: Not installed", "Options:  (0x00)"}},
                    TDisplayCase{"OnlyDF250",
                                 Record({0, 0, 0, 0, 0xA0, 0x0B, 0x02, 0x02}),
                                 {"ID: 00000000", "Boot Version: 0B", "HW Version: A0",
                                  "MAP Sensor: 250 kPa", "Options: DF  (0x02)"}},
                    TDisplayCase{"OnlyDD",
                                 Record({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x01}),
                                 {"ID: FFFFFFFF", "Boot Version: FE", "HW Version: FF",
                                  "MAP Sensor: Not installed", "Options: DD  (0x01)"}},
                    TDisplayCase{"UnnamedBitsAndBadSensor",
                                 Record({1, 0, 0, 0x80, 0x10, 0x01, 0x03, 0xFC}),
                                 {"ID: 80000001", "Boot Version: 01", "HW Version: 10",
                                  "MAP Sensor: Error", "Options:  (0xFC)"}},
                    TDisplayCase{"SensorFF",
                                 Record({0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
                                 {"ID: 00000000", "Boot Version: 00", "HW Version: 00",
                                  "MAP Sensor: Error", "Options: DF DD  (0xFF)"}}),
    kivo_test::RowName());

TEST(DeviceInfoDecodeTest, FieldsComeFromTheirOffsets) {
    // 0x55 and 0x66 lie just past the last decoded byte, at offset 7, and must not show up in any
    // field.
    const TRecord r = Record({0x78, 0x56, 0x34, 0x12, 0x03, 0x21, 0x01, 0x03, 0x55, 0x66});
    const TDeviceInfo info = DecodeDeviceInfo(r.data());
    EXPECT_EQ(info.Id, 0x12345678u);
    EXPECT_EQ(info.HardwareVersion, 0x03);
    EXPECT_EQ(info.BootVersion, 0x21);
    EXPECT_EQ(info.MapSensor, 0x01);
    EXPECT_EQ(info.Options, 0x03);
}

} // namespace
