#include "NamedRow.h"
#include "link/Link.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct TChecksumCase {
    const char* Name;
    std::vector<std::uint8_t> Data;
    std::int8_t Length;
    std::uint8_t Expected;
};

using kivo_test::PrintTo;

class ChecksumTest : public testing::TestWithParam<TChecksumCase> {};

TEST_P(ChecksumTest, SumsModulo256) {
    const auto& c = GetParam();
    EXPECT_EQ(BlockChecksum(c.Data.data(), c.Length), c.Expected);
}

std::vector<std::uint8_t> Counting(int n) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ChecksumTest,
    testing::Values(TChecksumCase{"AllFF", std::vector<std::uint8_t>(64, 0xFF), 64, 0xC0},
                    TChecksumCase{"AllZero", std::vector<std::uint8_t>(64, 0x00), 64, 0x00},
                    // 0 + 1 + ... + 63 = 2016 = 7 * 256 + 224
                    TChecksumCase{"Counting", Counting(64), 64, 0xE0},
                    TChecksumCase{"EmptyRange", {0x12, 0x34}, 0, 0x00},
                    // Only the first length bytes count.
                    TChecksumCase{"Prefix", {0x01, 0x02, 0xF0}, 2, 0x03},
                    TChecksumCase{"WrapsOnce", {0x80, 0x80, 0x05}, 3, 0x05}),
    kivo_test::RowName());

} // namespace
