/*
 * Checks that both money formatters round a double to cents in the same way and leave infinities
 * and NaN alone.
 */
#include "norvik/utils/currency.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace norvik::utils::currency {
namespace {

TEST(Currency, RoundsToCentsHalfEvenOnTheStoredValue) {
    struct Case {
        double in;
        double out;
    };
    // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even cent, 0.12 and
    // 0.38.
    const Case cases[] = {
        {100.2, 100.2},     {98.802, 98.8},   {0.125, 0.12},     {0.375, 0.38},
        {2.675, 2.67},      // stored below the half
        {1234.5678, 1234.57}, {-0.125, -0.12}, {1002.0, 1002.0}, {0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(format_price(c.in), c.out);
        EXPECT_EQ(format_pkr(c.in), c.out);
    }
}

TEST(Currency, NonFiniteAmountsPassThrough) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(format_pkr(inf), inf);
    EXPECT_EQ(format_price(-inf), -inf);
    // NaN never equals itself, so an equality check could not pass.
    EXPECT_TRUE(std::isnan(format_pkr(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace norvik::utils::currency
