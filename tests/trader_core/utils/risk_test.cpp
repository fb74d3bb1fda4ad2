/*
 * Checks the risk measures for return and equity series: period returns, Sharpe and Sortino
 * ratios, volatility, maximum drawdown and annual growth. Small tables pin results that can be
 * worked out by hand, and show which inputs give an absent value and which throw. A second layer
 * feeds the generated series of varied_returns to both the library and the reference functions and
 * demands the same bits. Comparisons have no tolerance, so even a change in rounding can fail a
 * test.
 */
#include "norvik/trader_core/utils/risk.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "risk_reference.hpp"

namespace norvik::trader_core::utils::risk {
namespace {

using Values = std::vector<double>;
constexpr std::optional<double> kAbsent = std::nullopt;

// A step is divided by the value it starts from, so it is dropped when that value is 0 or less. In
// the third series 100 to -50 gives -1.5, -50 to 25 is dropped, and 25 to 50 gives 1.0.
TEST(Risk, ReturnsSkipStepsAfterNonPositiveValues) {
    EXPECT_EQ(calculate_returns(Values{100.0, 110.0, 99.0}), (Values{0.1, -0.1}));
    EXPECT_EQ(calculate_returns(Values{0.0, 100.0, 110.0}), (Values{0.1}));
    EXPECT_EQ(calculate_returns(Values{100.0, -50.0, 25.0, 50.0}), (Values{-1.5, 1.0}));
    EXPECT_EQ(calculate_returns(Values{100.0}), Values{});
    EXPECT_EQ(calculate_returns(Values{}), Values{});
}

// The deviation is the sample one, divided by n - 1. For 0.01, 0.02, 0.03 the mean is 0.02 and the
// deviation 0.01, so 252 periods give 5.04 / 0.158745 = 31.749. The rate is annual and comes off
// the annualised mean: 4.99 / 0.158745 = 31.434.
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
            // Made negative so that each value lies below the zero threshold and counts as
            // downside. Positive values would leave no downside returns and be absent for that
            // reason instead.
            const Values downside(n, -std::fabs(value));
            EXPECT_EQ(calculate_sortino_ratio(downside), kAbsent);
        }
    }
}

// Flat data has a volatility of 0.0, whereas a ratio is absent because it would divide by that.
// For 0.01 and 0.03 the sample deviation 0.014142 times sqrt(252) is 0.2245.
TEST(Risk, Volatility) {
    EXPECT_EQ(calculate_volatility(Values{0.01, 0.03}), 0.2245);
    EXPECT_EQ(calculate_volatility(Values{0.02, 0.02}), 0.0);
    EXPECT_EQ(calculate_volatility(Values{0.02}), kAbsent);
    EXPECT_EQ(calculate_volatility(Values{0.01, 0.03}, 0), 0.0);
}

// Only returns below the rate enter the deviation, while the mean covers the whole series. In the
// second check the mean 0.005 gives 1.26 a year, the downside pair -0.01 and -0.03 gives 0.2245,
// and the quotient is 5.6125.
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

// Series of every kind the ratios meet: ordinary returns, short and long,
// equal values, magnitudes from subnormal to near the top of the range (whose
// squares overflow), values that cancel, and the odd NaN or infinity.
std::vector<Values> varied_returns() {
    // The fixed seed lets a failing series be rebuilt by the same binary. Each size adds seven
    // series, so number k below 42 has the size at k / 7 and the kind k % 7; 42 to 44 hold the NaN
    // or infinities. An extra draw changes the random series after it.
    std::mt19937_64 rng(97);
    std::normal_distribution<double> daily(0.0005, 0.012);
    std::uniform_int_distribution<int> exponent(-300, 300), pick(0, 9);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<Values> out;
    for (std::size_t n : {2u, 3u, 5u, 20u, 251u, 1000u}) {
        Values v(n);
        for (double& r : v) r = daily(rng);
        out.push_back(v);
        for (double& r : v) r = std::round(r * 1e4) / 1e4;  // four-place returns: many ties
        out.push_back(v);
        for (double& r : v) r = std::ldexp(unit(rng), exponent(rng));
        out.push_back(v);
        // Doubles near 1e16 are 2 apart, so the 0.5 is rounded away and neighbours cancel down to
        // the index part: the first four terms sum to 2.
        for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 == 0 ? 1e16 + static_cast<double>(i) : -1e16 + 0.5;
        out.push_back(v);
        for (double& r : v) r = pick(rng) < 5 ? 5e-324 * pick(rng) : -1e-310 * pick(rng);
        out.push_back(v);
        for (double& r : v) r = (pick(rng) < 8 ? 1.0 : -1.0) * 1e300 * unit(rng);
        out.push_back(v);
        out.push_back(Values(n, 0.1 * static_cast<double>(n)));
    }
    // The base is the first two-return series. Once both infinities are in, the sum is NaN.
    Values holes = out[0];
    holes.push_back(std::numeric_limits<double>::quiet_NaN());
    out.push_back(holes);
    holes.back() = std::numeric_limits<double>::infinity();
    out.push_back(holes);
    holes.push_back(-std::numeric_limits<double>::infinity());
    out.push_back(holes);
    return out;
}

// Comparing the bits as text makes a NaN equal to an identical NaN and keeps 0.0 apart from -0.0;
// comparing the doubles would do neither.
std::string bits_text(std::optional<double> v) {
    if (!v) return "absent";
    std::uint64_t b;
    std::memcpy(&b, &*v, sizeof b);
    return std::to_string(*v) + " (" + std::to_string(b) + ")";
}

TEST(Risk, RatiosAndVolatilityAreThoseOfTheLimbSumBitForBit) {
    const std::vector<Values> data = varied_returns();
    for (std::size_t k = 0; k < data.size(); ++k) {
        const Values& returns = data[k];
        for (const double rate : {0.0, 0.05, -0.01}) {
            // Zero periods turns an ordinary deviation into 0 and so covers the absent ratios.
            // Negative counts are left out because they throw.
            for (const int periods : {0, 1, 12, 252}) {
                SCOPED_TRACE("series " + std::to_string(k) + ", rate " + std::to_string(rate) + ", periods " +
                             std::to_string(periods));
                EXPECT_EQ(bits_text(calculate_sharpe_ratio(returns, rate, periods)),
                          bits_text(reference::sharpe_ratio(returns, rate, periods)));
                EXPECT_EQ(bits_text(calculate_sortino_ratio(returns, rate, periods)),
                          bits_text(reference::sortino_ratio(returns, rate, periods)));
                EXPECT_EQ(bits_text(calculate_volatility(returns, periods)),
                          bits_text(reference::volatility(returns, periods)));
            }
        }
    }
}

// Expected values stand in the order fall, percentage, peak, trough, peak index, trough index. In
// the first case 120 down to 90 is 30, or 25 % of the peak. A non-empty series without a fall
// reports its first value as both peak and trough.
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

// A year is 365 days and the result a percentage with 2 places. Growth of 1.21 over 730 days is
// 1.21 to the power 1/2, hence 10.0; 0.9 over 182 days is 0.9 to the power 365/182, about 0.8095,
// hence -19.05.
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
    // Tenfold in one day means 10 to the power 365, beyond the largest double of about 1.8e308.
    EXPECT_THROW(calculate_cagr(100.0, 1000.0, 1), OverflowError);
    // A growth that is already infinite is not an overflow of the power.
    EXPECT_EQ(calculate_cagr(100.0, std::numeric_limits<double>::infinity(), 365),
              std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace norvik::trader_core::utils::risk
