// SetBitRate: a rate of the list is taken as that rate, any other as the custom rate.
#include "MemoryComPort.h"
#include "NamedRow.h"

#include "link/ComPort.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct TBitRateCase {
    const char* Name;
    long BitsPerSecond;
    TBaudRate Rate;
    long Custom; // the custom rate afterwards
};

using kivo_test::PrintTo;

class BitRateTest : public testing::TestWithParam<TBitRateCase> {};

TEST_P(BitRateTest, RateOfTheListOrCustom) {
    const TBitRateCase& c = GetParam();
    TMemoryLine line;
    TComPort port(std::make_unique<TMemoryComPort>(line));
    SetBitRate(port, c.BitsPerSecond);
    EXPECT_EQ(port.BaudRate(), c.Rate);
    EXPECT_EQ(port.CustomBaudRate(), c.Custom);
    EXPECT_EQ(port.BitsPerSecond(), c.BitsPerSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, BitRateTest,
    testing::Values(TBitRateCase{"Lowest", 110, br110, TComPort::DefaultCustomBaudRate},
                    TBitRateCase{"Default", 57600, br57600, TComPort::DefaultCustomBaudRate},
                    TBitRateCase{"Highest", 256000, br256000, TComPort::DefaultCustomBaudRate},
                    TBitRateCase{"NotOnTheList", 250000, brCustom, 250000},
                    TBitRateCase{"BelowTheList", 50, brCustom, 50}),
    kivo_test::RowName());

} // namespace
