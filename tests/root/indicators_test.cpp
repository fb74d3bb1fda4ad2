/*
 * Compares the indicator functions with small hand-computable series, mostly to the last bit.
 * Inputs are plain vectors or table columns, and results go through expect_series, which treats
 * NaN as the mark of a row without a value. Tables of cases hold the calls as functions, so each
 * runs inside the loop under its own name and a failure is reported against that case. The last
 * test covers refused arguments and which kind of error each one raises.
 */
#include "norvik/indicators.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::indicators {
namespace {

using core::Column;
using core::Table;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Equal element by element, NaN matching NaN; exact unless a tolerance is given.
void expect_series(const Series& got, const std::vector<double>& want, double tolerance = 0.0) {
    // Guards the indexing below. A fatal failure returns only from this helper, so the calling
    // test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // NaN never equals itself, so missing rows need a test of their own.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << got[i];
        } else if (tolerance == 0.0) {
            EXPECT_EQ(got[i], want[i]);
        } else {
            EXPECT_NEAR(got[i], want[i], tolerance);
        }
    }
}

TEST(Indicators, SeriesResultsMatchTheKnownValues) {
    struct Case {
        const char* name;
        std::function<Series()> run;
        std::vector<double> want;
    };
    // EMA uses alpha = 2 / (period + 1), so period 3 gives 0.5 and 1, 2, 3 becomes 1, 1.5, 2.25.
    // An explicit alpha replaces the period, which is why -7 passes. In SMA a NaN blanks every
    // window that contains it. The last RSI window holds one gain and one loss of equal size,
    // giving 100 - 100 / (1 + 1) = 50; without any movement the ratio is 0 / 0, hence NaN.
    const std::vector<Case> cases{
        {"SMA period 2", [] { return SMA(std::vector<double>{1, 2, 3, 4}, 2); }, {NaN, 1.5, 2.5, 3.5}},
        {"SMA longer than data", [] { return SMA(std::vector<double>{1, 2}, 3); }, {NaN, NaN}},
        {"SMA missing inside window", [] { return SMA(std::vector<double>{1, NaN, 3, 4, 5}, 2); },
         {NaN, NaN, NaN, 3.5, 4.5}},
        {"EMA period 3", [] { return EMA(std::vector<double>{1, 2, 3}, 3); }, {1.0, 1.5, 2.25}},
        {"EMA alpha 1 ignores period", [] { return EMA(std::vector<double>{4, 7, 5}, -7, 1.0); }, {4, 7, 5}},
        {"EMA leading NaN", [] { return EMA(std::vector<double>{NaN, 2, 4}, 1); }, {NaN, 2, 4}},
        // A gap of one row: w = 0.5^2, (0.25 * 1 + 0.5 * 4) / 0.75 = 3.
        {"EMA gap", [] { return EMA(std::vector<double>{1, NaN, 4}, 3); }, {1, 1, 3}},
        {"RSI period 2", [] { return RSI(std::vector<double>{1, 2, 3, 2}, 2); }, {NaN, 100, 100, 50}},
        {"RSI constant", [] { return RSI(std::vector<double>{5, 5, 5, 5}, 2); }, {NaN, NaN, NaN, NaN}},
        {"RSI only falling", [] { return RSI(std::vector<double>{5, 4, 3}, 2); }, {NaN, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_series(c.run(), c.want);
    }
}

TEST(Indicators, MacdFromSpansOneAndThree) {
    // Span 1 has alpha 1 and returns the data; span 3 gives 1, 1.5, 2.25. The line is their
    // difference, 0, 0.5, 0.75. Smoothing it with alpha 0.5 gives the signal 0, 0.25, 0.5, and the
    // histogram is line minus signal.
    const MACDResult r = MACD(std::vector<double>{1, 2, 3}, 1, 3, 3);
    expect_series(r.macd_line, {0.0, 0.5, 0.75});
    expect_series(r.signal_line, {0.0, 0.25, 0.5});
    expect_series(r.histogram, {0.0, 0.25, 0.25});
    // Unpacking relies on the member order: line, signal, histogram. Both averages start at the
    // first price, so the line starts at 0, and after a rise the faster one is ahead.
    const auto [line, signal, histogram] = MACD(std::vector<double>{10, 11}, 12, 26, 9);
    EXPECT_EQ(line[0], 0.0);
    EXPECT_GT(line[1], 0.0);
    EXPECT_EQ(histogram[1], line[1] - signal[1]);
}

TEST(Indicators, BollingerBandsUseTheSampleDeviation) {
    const BollingerBandsResult r = BollingerBands(std::vector<double>{1, 2, 3}, 2, 2.0);
    // For the window 1, 2 the squared deviations sum to 0.5. Dividing by n - 1 = 1 gives a
    // deviation of 0.7071, so the upper band is 1.5 + 2 * 0.7071 = 2.9142. Dividing by n would
    // give 2.5.
    expect_series(r.upper, {NaN, 2.914213562373095, 3.914213562373095});
    expect_series(r.middle, {NaN, 1.5, 2.5});
    expect_series(r.lower, {NaN, 0.08578643762690485, 1.0857864376269049});

    // One value has no sample deviation because n - 1 is 0. The bands are NaN, but the middle line
    // must still be there.
    const BollingerBandsResult one = BollingerBands(std::vector<double>{1, 2, 3}, 1);
    expect_series(one.middle, {1, 2, 3});
    expect_series(one.upper, {NaN, NaN, NaN});
    expect_series(one.lower, {NaN, NaN, NaN});
}

TEST(Indicators, VwapIsCumulativeFromTheFirstRow) {
    const Table t{{"price", Column::reals({10, 20})}, {"volume", Column::reals({1, 3})}};
    // Second row: (10 * 1 + 20 * 3) / (1 + 3) = 17.5.
    expect_series(VWAP(t), {10.0, 17.5});
    const Table zero_first{{"price", Column::reals({10, 11, 12})}, {"volume", Column::ints({0, 0, 5})}};
    // Until some volume arrives the quotient is 0 / 0, so the first two rows are NaN and not an
    // error or a zero.
    expect_series(VWAP(zero_first), {NaN, NaN, 12.0});
    const Table named{{"close", Column::reals({10, 30})}, {"qty", Column::ints({1, 1})}};
    expect_series(VWAP(named, "close", "qty"), {10.0, 20.0});
    // A row with a missing value is undefined and adds nothing to either sum.
    const Table gaps{{"price", Column::reals({10, NaN, 20, 30})}, {"volume", Column::reals({1, 5, NaN, 1})}};
    // Last row: (10 * 1 + 30 * 1) / (1 + 1) = 20. The volume of 5 beside the missing price must
    // stay out of the divisor too.
    expect_series(VWAP(gaps), {10.0, NaN, NaN, 20.0});
}

TEST(Indicators, VwapNamesBothColumnsWhicheverIsMissing) {
    struct Case {
        Table df;
        std::string price_col, volume_col, message;
    };
    // The message quotes the names the caller asked for, not the defaults, as the "close" case
    // shows.
    const std::vector<Case> cases{
        {Table{{"price", Column::reals({1})}}, "price", "volume",
         "DataFrame must have 'price' and 'volume' columns"},
        {Table{{"volume", Column::reals({1})}}, "price", "volume",
         "DataFrame must have 'price' and 'volume' columns"},
        {Table{{"price", Column::reals({1})}, {"volume", Column::reals({1})}}, "close", "volume",
         "DataFrame must have 'close' and 'volume' columns"},
    };
    for (const Case& c : cases) {
        try {
            VWAP(c.df, c.price_col, c.volume_col);
            ADD_FAILURE() << "expected a ValueError for " << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Indicators, TableColumnsConvertAsReals) {
    const Column ints = Column::ints({1, 2, 3, 4});
    expect_series(SMA(ints, 2), {NaN, 1.5, 2.5, 3.5});
    expect_series(EMA(ints, 1), {1, 2, 3, 4});
    expect_series(RSI(ints, 2), {NaN, 100, 100, 100});
    // With a multiplier of 0 the upper band falls onto the middle line, so these are the plain
    // averages.
    expect_series(BollingerBands(ints, 2, 0.0).upper, {NaN, 1.5, 2.5, 3.5});
    // A signal period of 1 means alpha 1, so the signal equals the line and every difference is 0.
    expect_series(MACD(ints, 1, 2, 1).histogram, {0, 0, 0, 0});
    EXPECT_THROW(SMA(Column::texts({"a", "b"}), 1), ValueError);
}

// EMA periods fail in two ways. For -1 the divisor in 2 / (period + 1) is 0, which raises
// ZeroDivisionError, while 0 is a ValueError for being below 1. SMA, RSI and the Bollinger bands
// report a bad period as a ValueError. MACD names the offending argument, as in slow_period.
TEST(Indicators, BadArgumentsAreRefusedBeforeAnyWork) {
    const std::vector<double> data{1, 2, 3};
    struct Case {
        const char* name;
        std::function<void()> run;
        bool zero_division;
        const char* message;
    };
    const std::vector<Case> cases{
        {"EMA period -1", [&] { EMA(data, -1); }, true, "float division by zero"},
        {"MACD fast -1", [&] { MACD(data, -1, 26, 9); }, true, "float division by zero"},
        {"MACD signal -1", [&] { MACD(data, 12, 26, -1); }, true, "float division by zero"},
        {"EMA period 0", [&] { EMA(data, 0); }, false, "period must be at least 1, got 0"},
        {"MACD slow 0", [&] { MACD(data, 12, 0, 9); }, false, "slow_period must be at least 1, got 0"},
        {"EMA alpha 0", [&] { EMA(data, 3, 0.0); }, false, "alpha must satisfy: 0 < alpha <= 1"},
        {"EMA alpha 1.5", [&] { EMA(data, 3, 1.5); }, false, "alpha must satisfy: 0 < alpha <= 1"},
        {"SMA period 0", [&] { SMA(data, 0); }, false, "period must be at least 1, got 0"},
        {"RSI period -2", [&] { RSI(data, -2); }, false, "period must be at least 1, got -2"},
        {"Bollinger period 0", [&] { BollingerBands(data, 0); }, false, "period must be at least 1, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "expected a failure";
        } catch (const ZeroDivisionError& e) {
            // The flag ties each case to one handler, so the right text with the wrong exception
            // type still fails.
            EXPECT_TRUE(c.zero_division);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const ValueError& e) {
            EXPECT_FALSE(c.zero_division);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace norvik::indicators
