// Rows of a table that carry a Name print as it: in GoogleTest's messages (PrintTo, found by
// argument-dependent lookup where a test file says `using kivo_test::PrintTo;` beside its rows)
// and in each instantiated test's name (RowName).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kivo_test {

template <typename TRow>
requires requires(const TRow& row, std::ostream& os) {
    os << row.Name;
}
void PrintTo(const TRow& row, std::ostream* os) {
    *os << row.Name;
}

struct RowName {
    template <typename TRow>
    std::string operator()(const testing::TestParamInfo<TRow>& info) const {
        return std::string(info.param.Name);
    }
};

} // namespace kivo_test
