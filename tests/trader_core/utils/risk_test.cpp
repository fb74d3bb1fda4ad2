#include "norvik/trader_core/utils/risk.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::utils::risk {
namespace {

using Values = std::vector<double>;
constexpr std::optional<double> kAbsent = std::nullopt;

TEST(Risk, ReturnsSkipStepsAfterNonPositiveValues) {
    EXPECT_EQ(calculate_returns(Values{100.0, 110.0, 99.0}), (Values{0.1, -0.1}));
    EXPECT_EQ(calculate_returns(Values{0.0, 100.0, 110.0}), (Values{0.1}));
    EXPECT_EQ(calculate_returns(Values{100.0, -50.0, 25.0, 50.0}), (Values{-1.5, 1.0}));
    EXPECT_EQ(calculate_returns(Values{100.0}), Values{});
    EXPECT_EQ(calculate_returns(Values{}), Values{});
}

TEST(Risk, SharpeRatio) {
    struct Case {
        Values returns;
        double risk_free_rate;
        int periods_per_year;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {{0.01, 0.02, 0.03}, 0.0, 252, 31.749},
        {{0.01, 0.02, 0.03}, 0.05, 252, 31.434},
        {{0.01, 0.02, 0.03}, 0.0, 0, kAbsent},    // no annualised deviation
        {{0.01, 0.01}, 0.0, 252, kAbsent},        // equal values: deviation exactly 0
        {{0.1, 0.1, 0.1}, 0.0, 252, kAbsent},
        {{0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, 0.0, 252, kAbsent},
        {{0.01}, 0.0, 252, kAbsent},
        {{}, 0.0, 252, kAbsent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.returns) + " rf=" + std::to_string(c.risk_free_rate) +
                     " ppy=" + std::to_string(c.periods_per_year));
        EXPECT_EQ(calculate_sharpe_ratio(c.returns, c.risk_free_rate, c.periods_per_year), c.expected);
    }
}

TEST(Risk, EqualValuesHaveNoDispersionWhateverTheirCount) {
    // A rounding sum would make the mean of these differ from the value
    // itself, and a spurious deviation would give a huge ratio.
    for (double value : {0.1, 0.3, 1.0 / 3.0, -0.7, 1e-300, 123456.789}) {
        for (std::size_t n : {2u, 3u, 7u, 10u, 1000u}) {
            SCOPED_TRACE(::testing::Message() << value << " x " << n);
            const Values returns(n, value);
            EXPECT_EQ(calculate_sharpe_ratio(returns), kAbsent);
            EXPECT_EQ(calculate_volatility(returns), 0.0);
            const Values downside(n, -std::fabs(value));
            EXPECT_EQ(calculate_sortino_ratio(downside), kAbsent);
        }
    }
}

TEST(Risk, Volatility) {
    EXPECT_EQ(calculate_volatility(Values{0.01, 0.03}), 0.2245);
    EXPECT_EQ(calculate_volatility(Values{0.02, 0.02}), 0.0);
    EXPECT_EQ(calculate_volatility(Values{0.02}), kAbsent);
    EXPECT_EQ(calculate_volatility(Values{0.01, 0.03}, 0), 0.0);
}

TEST(Risk, SortinoRatio) {
    EXPECT_EQ(calculate_sortino_ratio(Values{0.02, -0.01, 0.03}), kAbsent);  // one downside return
    EXPECT_EQ(calculate_sortino_ratio(Values{0.02, -0.01, -0.03, 0.04}), 5.6125);
    EXPECT_EQ(calculate_sortino_ratio(Values{0.02, -0.01, -0.01, 0.04}), kAbsent);
    // All three lie below the threshold, which is also the annual rate.
    EXPECT_EQ(calculate_sortino_ratio(Values{0.02, 0.01, 0.015}, 0.05), 46.9936);
    EXPECT_EQ(calculate_sortino_ratio(Values{0.02, -0.01, -0.03, 0.04}, 0.0, 0), kAbsent);
}

TEST(Risk, NegativePeriodsFailOnlyWhenAnnualising) {
    EXPECT_THROW(calculate_sharpe_ratio(Values{0.01, 0.02}, 0.0, -1), TypeError);
    EXPECT_THROW(calculate_volatility(Values{0.01, 0.02}, -252), TypeError);
    EXPECT_THROW(calculate_sortino_ratio(Values{-0.01, -0.02}, 0.0, -1), TypeError);
    // Short or flat data is absent before that step.
    EXPECT_EQ(calculate_sharpe_ratio(Values{0.01}, 0.0, -1), kAbsent);
    EXPECT_EQ(calculate_sharpe_ratio(Values{0.01, 0.01}, 0.0, -1), kAbsent);
    EXPECT_EQ(calculate_volatility(Values{0.01}, -1), kAbsent);
    EXPECT_EQ(calculate_sortino_ratio(Values{-0.01, 0.02}, 0.0, -1), kAbsent);
}

TEST(Risk, MaxDrawdown) {
    struct Case {
        Values values;
        DrawdownSummary expected;
    };
    const Case cases[] = {
        // The later, higher peak and its smaller fall do not count.
        {{100.0, 120.0, 90.0, 130.0, 125.0}, {30.0, 25.0, 120.0, 90.0, 1, 2}},
        // The larger fall in value wins over the earlier fall of 50 %.
        {{100.0, 50.0, 400.0, 300.0}, {100.0, 25.0, 400.0, 300.0, 2, 3}},
        // Equal highs keep the earliest peak; equal falls the earliest trough.
        {{100.0, 100.0, 80.0, 100.0, 80.0}, {20.0, 20.0, 100.0, 80.0, 0, 2}},
        {{}, {0.0, 0.0, 0.0, 0.0, 0, 0}},
        {{50.0}, {0.0, 0.0, 50.0, 50.0, 0, 0}},
        {{1.0, 2.0, 3.0}, {0.0, 0.0, 1.0, 1.0, 0, 0}},
        // A peak that is not above 0 gives no percentage.
        {{-10.0, -20.0}, {10.0, 0.0, -10.0, -20.0, 0, 1}},
        // The percentage is rounded to 2 places: 1/3 of the peak.
        {{300.0, 200.0}, {100.0, 33.33, 300.0, 200.0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        const DrawdownSummary d = calculate_max_drawdown(c.values);
        EXPECT_EQ(d.max_drawdown, c.expected.max_drawdown);
        EXPECT_EQ(d.max_drawdown_pct, c.expected.max_drawdown_pct);
        EXPECT_EQ(d.peak_value, c.expected.peak_value);
        EXPECT_EQ(d.trough_value, c.expected.trough_value);
        EXPECT_EQ(d.peak_index, c.expected.peak_index);
        EXPECT_EQ(d.trough_index, c.expected.trough_index);
    }
}

TEST(Risk, Cagr) {
    EXPECT_EQ(calculate_cagr(100.0, 121.0, 730), 10.0);
    EXPECT_EQ(calculate_cagr(100.0, 110.0, 365), 10.0);
    EXPECT_EQ(calculate_cagr(100.0, 90.0, 182), -19.05);
    EXPECT_EQ(calculate_cagr(100.0, 100.0, 1), 0.0);
    struct Case {
        double initial;
        double final_value;
        std::int64_t days;
    };
    const Case absent[] = {{0.0, 110.0, 365}, {-1.0, 110.0, 365}, {100.0, 0.0, 365},
                           {100.0, -5.0, 365}, {100.0, 110.0, 0},  {100.0, 110.0, -30}};
    for (const Case& c : absent) {
        EXPECT_EQ(calculate_cagr(c.initial, c.final_value, c.days), kAbsent);
    }
}

TEST(Risk, CagrWhosePowerOverflowsIsAnOverflowError) {
    EXPECT_THROW(calculate_cagr(100.0, 1000.0, 1), OverflowError);
    // A growth that is already infinite is not an overflow of the power.
    EXPECT_EQ(calculate_cagr(100.0, std::numeric_limits<double>::infinity(), 365),
              std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace norvik::trader_core::utils::risk
