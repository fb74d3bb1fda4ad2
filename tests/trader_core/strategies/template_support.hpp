#pragma once
// Helpers for the strategy template tests: building tables and reading their
// columns back.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/table.hpp"

namespace norvik::testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

inline core::Table closes(std::vector<double> values) {
    return core::Table{{"close", core::Column::reals(std::move(values))}};
}

inline std::vector<double> reals_of(const core::Table& t, std::string_view name) {
    const auto v = t.column(name).reals();
    return {v.begin(), v.end()};
}

inline std::vector<std::int64_t> ints_of(const core::Table& t, std::string_view name) {
    const auto v = t.column(name).ints();
    return {v.begin(), v.end()};
}

// Element by element, NaN matching NaN; exact unless a tolerance is given.
inline void expect_reals(const std::vector<double>& got, const std::vector<double>& want, double tolerance = 0.0) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "row " << i << ": " << got[i];
        } else if (tolerance == 0.0) {
            EXPECT_DOUBLE_EQ(got[i], want[i]) << "row " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], tolerance) << "row " << i;
        }
    }
}

inline void expect_signal(const core::Table& t, const std::vector<std::int64_t>& want) {
    EXPECT_EQ(t.column("signal").kind(), core::ColumnKind::int64);
    EXPECT_EQ(ints_of(t, "signal"), want);
}

// The error message of `f`, which must throw E.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected an exception";
    return {};
}

}  // namespace norvik::testing
