/*
 * Checks the series functions: rolling windows, exponential means, shifts, running sums, grouping
 * by date, UTC parsing and calendar resampling. Expected values come from hand-worked rows or from
 * slower references in this file, such as direct_rolling() for windows and fsum() for exact sums.
 * Generators with fixed seeds supply the longer inputs, and expect_same() or same_bits() compares
 * row by row. Much of the rolling part pins one property: a row's result depends on its own window
 * alone, bit for bit, wherever the series starts and whichever way the sum is computed. The last
 * test extends this to prefixes, so that appended rows leave earlier outputs unchanged.
 */
#include "norvik/core/series.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "norvik/core/exact_sum.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/huge_pages.hpp"

namespace norvik::core::series {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

using Values = std::vector<double>;

// Equal as printed values are: NaN matches NaN.
void expect_same(const Values& actual, const Values& expected, double tolerance = 0.0) {
    // Stops the helper before the loop can index past the shorter vector. A fatal assertion
    // returns from this function only, so the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << "row " << i << ": " << actual[i];
        } else if (tolerance == 0.0) {
            // Without a tolerance the values must compare equal, which still lets 0.0 match -0.0.
            // Tests that care about the sign of zero use same_bits().
            EXPECT_EQ(actual[i], expected[i]) << "row " << i;
        } else {
            EXPECT_NEAR(actual[i], expected[i], tolerance) << "row " << i;
        }
    }
}

// Stricter than ==, as 0.0 and -0.0 differ here, and looser for NaN, as two NaNs match whatever
// their payload bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Prices with two decimals, some missing values, runs of equal values and
// the odd infinity.
Values awkward_series(std::size_t n, std::uint64_t seed, bool with_infinities) {
    // The seed is fixed, so a failing row can be reproduced by running the test again.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> step(-1.0, 1.0);
    std::uniform_int_distribution<int> event(0, 99);
    Values v(n);
    double p = 50.0;
    for (std::size_t i = 0; i < n; ++i) {
        int e = event(rng);
        // One draw from 0 to 99 decides the row: 0 to 2 make it missing, and numbers below 30 that
        // reach the third branch repeat the previous value if it is finite. The rest move the
        // walk.
        if (e < 3) {
            v[i] = NaN;
        } else if (e < 4 && with_infinities) {
            v[i] = e % 2 == 0 ? Inf : -Inf;
        } else if (e < 30 && i > 0 && !std::isnan(v[i - 1]) && std::isfinite(v[i - 1])) {
            v[i] = v[i - 1];  // runs of equal values
        } else {
            // p keeps the unrounded walk and is untouched by the other branches, so after a gap
            // the series resumes near its old level.
            p += step(rng);
            v[i] = std::round(p * 100.0) / 100.0;
        }
    }
    return v;
}

// Windows computed one by one, the obvious way.
Values direct_rolling(const Values& x, std::size_t w, const std::function<double(const Values&)>& f) {
    Values out(x.size(), NaN);
    // Row i covers x[i + 1 - w] to x[i]: with w = 3, row 4 covers rows 2 to 4. Rows before w - 1
    // keep NaN, and a window longer than the series skips the loop altogether.
    for (std::size_t i = w - 1; i < x.size(); ++i) {
        Values window(x.begin() + static_cast<std::ptrdiff_t>(i + 1 - w), x.begin() + static_cast<std::ptrdiff_t>(i + 1));
        bool complete = true;
        for (double v : window) complete = complete && !std::isnan(v);
        // f only sees windows without NaN, so the reference functions need no missing-value
        // handling of their own.
        if (complete) out[i] = f(window);
    }
    return out;
}

double mean_of(const Values& w) {
    double s = 0;
    for (double v : w) s += v;
    return s / static_cast<double>(w.size());
}

double sample_std_of(const Values& w) {
    // Divides by n - 1, so a window of one would give 0 / 0; the callers start at a width of 2.
    double m = mean_of(w), ss = 0;
    for (double v : w) ss += (v - m) * (v - m);
    return std::sqrt(ss / static_cast<double>(w.size() - 1));
}

// ---- Rolling windows ------------------------------------------------------------

TEST(RollingMean, MatchesTheMeanOfEachWindow) {
    Values x = awkward_series(2000, 1, false);
    for (std::int64_t w : {1, 2, 3, 7, 20, 150}) {
        expect_same(rolling_mean(x, w), direct_rolling(x, static_cast<std::size_t>(w), mean_of), 1e-9);
    }
}

TEST(RollingMean, SmaTemplateCase) {
    Values ma = rolling_mean(Values{1, 2, 3, 2, 1, 2, 3, 3}, 3);
    expect_same(ma, {NaN, NaN, 2, 7.0 / 3, 2, 5.0 / 3, 2, 8.0 / 3}, 1e-15);
    EXPECT_EQ(ma[2], 2.0);
    expect_same(rolling_mean(Values{1, 3, 3, 4}, 2), {NaN, 2, 3, 3.5});
}

TEST(RollingMean, WindowOfEqualValuesIsExactlyTheValue) {
    // 0.1 + 0.1 + 0.1 is not 0.3 in binary, so a plain sum / n would miss.
    Values x = {7.77, 123.45, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};
    Values ma = rolling_mean(x, 3);
    // Row 4 is the first whose window, rows 2 to 4, has left 123.45 behind.
    for (std::size_t i = 4; i < x.size(); ++i) EXPECT_EQ(ma[i], 0.1) << i;
    // Long after large values have passed through the running sum.
    Values y(5000, 1e9);
    for (std::size_t i = 2500; i < y.size(); ++i) y[i] = 10.15;
    Values my = rolling_mean(y, 20);
    // The first window holding nothing but 10.15 ends at 2500 + 19.
    for (std::size_t i = 2519; i < y.size(); ++i) ASSERT_EQ(my[i], 10.15) << i;
}

TEST(RollingMean, MissingValueBlanksEveryWindowHoldingIt) {
    expect_same(rolling_mean(Values{1, 2, NaN, 4, 5, 6, 7}, 2), {NaN, 1.5, NaN, NaN, 4.5, 5.5, 6.5});
}

TEST(RollingMean, RoundingErrorDoesNotGrowWithTheSeries) {
    // A huge value early on would leave its rounding in a plain running sum
    // for good; the exact window sum returns to the direct mean.
    Values x(100000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.01 * static_cast<double>(i % 7);
    // Doubles near 1e17 are 16 apart, so a running sum would lose the hundredths added while this
    // value is inside. Only rows 4 to 7 have it in their window, and the comparison starts well
    // after them.
    x[3] = 1e17;
    Values ma = rolling_mean(x, 5);
    Values direct = direct_rolling(x, 5, mean_of);
    for (std::size_t i = 1000; i < x.size(); ++i) ASSERT_NEAR(ma[i], direct[i], 1e-15) << i;
}

TEST(RollingSum, InfinitiesSumAsIeeeSaysAndLeaveNoTrace) {
    // Row 5 adds -Inf and Inf and is NaN, row 6 is Inf + 4, and row 7 must be a plain 4 + 5 = 9. A
    // running sum that took Inf in could not get it out again, since Inf - Inf is NaN.
    expect_same(rolling_sum(Values{1, Inf, 2, 3, -Inf, Inf, 4, 5, 6}, 2), {NaN, Inf, Inf, 5, -Inf, NaN, Inf, 9, 11});
}

TEST(RollingWindow, ShortSeriesZeroAndNegativeWindows) {
    expect_same(rolling_mean(Values{1, 2}, 3), {NaN, NaN});
    // A zero window is accepted and leaves each row missing; only negative windows throw.
    expect_same(rolling_max(Values{1, 2}, 0), {NaN, NaN});
    expect_same(rolling_sum(Values{}, 2), {});
    EXPECT_THROW(rolling_mean(Values{1, 2}, -1), ValueError);
    EXPECT_THROW(rolling_std(Values{1, 2}, -3), ValueError);
}

TEST(RollingStd, MatchesTheSampleDeviationOfEachWindow) {
    Values x = awkward_series(2000, 2, false);
    for (std::int64_t w : {2, 3, 10, 50}) {
        expect_same(rolling_std(x, w), direct_rolling(x, static_cast<std::size_t>(w), sample_std_of), 1e-9);
    }
}

TEST(RollingStd, WindowOfEqualValuesIsExactlyZero) {
    Values x = {3.3, 9.1, 10.15, 10.15, 10.15, 10.15, 2.0};
    Values sd = rolling_std(x, 3);
    // Rows 4 and 5 cover 10.15 three times each. Exact zero matters to code that divides by the
    // deviation or tests it for zero, where a tiny rounding residue would look like movement.
    EXPECT_EQ(sd[4], 0.0);
    EXPECT_EQ(sd[5], 0.0);
    EXPECT_GT(sd[6], 0.0);
    Values var = rolling_var(Values(300, 1234.5678), 7);
    for (std::size_t i = 6; i < var.size(); ++i) ASSERT_EQ(var[i], 0.0);
}

TEST(RollingStd, BollingerCase) {
    Values x = {10, 10, 10, 10, 10, 16};
    // The sum is 66, so the mean is 11. Five deviations of -1 and one of 5 give squares adding up
    // to 30, and 30 / (6 - 1) = 6 is the variance.
    EXPECT_DOUBLE_EQ(rolling_mean(x, 6)[5], 11.0);
    EXPECT_NEAR(rolling_std(x, 6)[5], std::sqrt(6.0), 1e-12);
}

TEST(RollingStd, WindowOfOneIsUndefinedAndInfinityGivesNaN) {
    expect_same(rolling_std(Values{1, 2, 3}, 1), {NaN, NaN, NaN});
    // The window {1, 2} has two deviations of 0.5, so the variance is 0.5 / 1. Infinity spoils
    // rows 2 and 3, the two windows holding it, and row 4 is finite again.
    expect_same(rolling_std(Values{1, 2, Inf, 4, 5, 6}, 2), {NaN, std::sqrt(0.5), NaN, NaN, std::sqrt(0.5), std::sqrt(0.5)},
                1e-15);
}

TEST(RollingMinMax, MatchTheExtremesOfEachWindow) {
    Values x = awkward_series(1500, 3, true);
    // max_element and min_element need an ordering that NaN breaks. direct_rolling() skips such
    // windows, so infinities are the only special values they meet.
    auto max_of = [](const Values& w) { return *std::max_element(w.begin(), w.end()); };
    auto min_of = [](const Values& w) { return *std::min_element(w.begin(), w.end()); };
    for (std::int64_t w : {1, 2, 3, 4, 14, 33, 200}) {
        expect_same(rolling_max(x, w), direct_rolling(x, static_cast<std::size_t>(w), max_of));
        expect_same(rolling_min(x, w), direct_rolling(x, static_cast<std::size_t>(w), min_of));
    }
}

TEST(RollingMinMax, RangeOfAFlatWindowIsExactlyZero) {
    Values high = {10.1, 10.1, 10.1, 10.2};
    Values hh = rolling_max(high, 3), ll = rolling_min(high, 3);
    EXPECT_EQ(hh[2] - ll[2], 0.0);
    EXPECT_EQ(hh[3], 10.2);
}

TEST(RollingApply, HandsEachCompleteWindowAsAPlainArray) {
    std::vector<Values> seen;
    Values out = rolling_apply(Values{1, 2, NaN, 4, 5, 6}, 2, [&](std::span<const double> w) {
        // Copied because a span owns no data and need not outlive the call.
        seen.emplace_back(w.begin(), w.end());
        return w[1] - w[0];
    });
    expect_same(out, {NaN, 1, NaN, NaN, 1, 1});
    // Three calls for six rows: the callback is skipped for the incomplete first row and for the
    // two windows holding NaN, and the rest arrive in row order.
    EXPECT_EQ(seen, (std::vector<Values>{{1, 2}, {4, 5}, {5, 6}}));
}

TEST(RollingApply, MeanAbsoluteDeviationOfIdenticalValuesIsZero) {
    auto mad = [](std::span<const double> w) {
        double m = 0;
        for (double v : w) m += v;
        m /= static_cast<double>(w.size());
        double d = 0;
        for (double v : w) d += std::abs(v - m);
        return d / static_cast<double>(w.size());
    };
    Values out = rolling_apply(Values{4, 4, 4}, 3, mad);
    EXPECT_EQ(out[2], 0.0);
}

// ---- Exact window sums ----------------------------------------------------------

// Whole numbers of paisa: a walk that keeps returning to its level, with
// steps of a few paisa and runs of equal values, so that a value often equals
// the mean of its window exactly.
std::vector<std::int64_t> paisa_walk(std::size_t n, std::uint64_t seed, std::int64_t level) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> step(-3, 3), event(0, 9);
    std::vector<std::int64_t> k(n);
    std::int64_t p = level;
    for (std::size_t i = 0; i < n; ++i) {
        // Three draws in ten repeat the value. Otherwise the step of -3 to 3 is shifted by one
        // towards the level, which keeps the walk near it and makes ties with the window mean
        // frequent.
        if (event(rng) >= 3) p += step(rng) + (p < level ? 1 : p > level ? -1 : 0);
        k[i] = p;
    }
    return k;
}

// Each as a price read from text: the nearest double to k / 100.
Values as_prices(const std::vector<std::int64_t>& k) {
    Values v(k.size());
    // The integer converts exactly, so the division is the only rounding, and 5001 gives the same
    // double as the text 50.01.
    for (std::size_t i = 0; i < k.size(); ++i) v[i] = static_cast<double>(k[i]) / 100.0;
    return v;
}

// The correctly rounded sum of doubles (Shewchuk's exact partials, rounded
// half to even at the end as Python's math.fsum does).
double fsum(std::span<const double> values) {
    // Holds doubles in growing magnitude whose exact sum equals the sum of the values taken so
    // far. The inputs must be finite and the sums must not overflow, because the error terms below
    // would turn into NaN.
    std::vector<double> partials;
    for (double x : values) {
        std::size_t kept = 0;
        for (std::size_t j = 0; j < partials.size(); ++j) {
            double y = partials[j];
            // The error formula on the next line is exact only when x is the larger in magnitude.
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y, lo = y - (hi - x);
            // Non-zero errors are written back in place. kept cannot pass j, so no partial is
            // overwritten before it has been read.
            if (lo != 0.0) partials[kept++] = lo;
            x = hi;
        }
        partials.resize(kept);
        partials.push_back(x);
    }
    std::size_t n = partials.size();
    if (n == 0) return 0.0;
    // Adds from the largest partial down and stops at the first inexact addition: hi is then the
    // rounded sum and lo what the rounding left out.
    double hi = partials[--n], lo = 0.0;
    while (n > 0) {
        const double x = hi, y = partials[--n];
        hi = x + y;
        lo = y - (hi - x);
        if (lo != 0.0) break;
    }
    // Corrects a tie broken without seeing the smaller partials. For 1e16, 1 and 1e-16, hi is 1e16
    // and lo is 1, exactly half the spacing of 2, and ties-to-even stayed at 1e16. The remaining
    // 1e-16 has the same sign, so the true sum lies above the halfway point.
    if (n > 0 && ((lo < 0 && partials[n - 1] < 0) || (lo > 0 && partials[n - 1] > 0))) {
        const double y = lo * 2, x = hi + y;
        // x - hi equals 2 * lo only if lo was exactly half a step. In the example, 1e16 + 2 is
        // representable, so hi moves up to it.
        if (x - hi == y) hi = x;
    }
    return hi;
}

TEST(RollingWindow, ValueAtARowDoesNotDependOnWhereTheSeriesStarts) {
    // Prices on the paisa grid with many ties; the same with a few values off
    // the grid, missing or infinite; and values of every magnitude.
    Values grid = as_prices(paisa_walk(2500, 11, 5'000));
    Values mixed = grid;
    // A few values divided by three take some windows off the grid while their neighbours stay on
    // it, so the windows have to switch back and forth.
    for (std::size_t i = 40; i < mixed.size(); i += 97) mixed[i] = mixed[i] / 3.0;
    for (std::size_t i = 300; i < mixed.size(); i += 613) mixed[i] = NaN;
    mixed[1700] = Inf;
    Values wide(1500);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-40, 40);
    for (double& v : wide) v = std::ldexp(unit(rng), exponent(rng));
    using Op = std::function<Values(std::span<const double>)>;
    const std::vector<std::pair<const char*, Op>> ops = {
        {"rolling_mean 20", [](auto x) { return rolling_mean(x, 20); }},
        {"rolling_mean 3", [](auto x) { return rolling_mean(x, 3); }},
        {"rolling_mean 45", [](auto x) { return rolling_mean(x, 45); }},
        {"rolling_sum 20", [](auto x) { return rolling_sum(x, 20); }},
        {"rolling_var 20", [](auto x) { return rolling_var(x, 20); }},
        {"rolling_std 7", [](auto x) { return rolling_std(x, 7); }},
    };
    for (const auto& [series_name, x] : {std::pair{"grid", &grid}, {"mixed", &mixed}, {"wide", &wide}}) {
        for (const auto& [name, op] : ops) {
            const Values whole = op(*x);
            // The starts include both sides of 20, the width of several windows, and of 256, so
            // that windows fall differently within any blocks the rows are processed in.
            for (std::size_t start : {1, 2, 5, 19, 20, 37, 128, 255, 256, 257, 301, 777}) {
                const Values later = op(std::span(*x).subspan(start));
                // The widest window here has 45 rows, so its first complete row in the shortened
                // series is index 44, which is row start + 44 of the whole one.
                for (std::size_t i = start + 44; i < x->size(); ++i) {  // every window complete
                    ASSERT_TRUE(same_bits(later[i - start], whole[i]))
                        << series_name << ", " << name << ": row " << i << " from row " << start << ": "
                        << later[i - start] << " vs " << whole[i];
                }
            }
        }
    }
}

TEST(RollingMean, PriceMeetsItsMeanExactlyWhenThePaisaSumsDo) {
    // The sign of price - mean is the sign of w * k - (sum of the window's k),
    // ties included, at every row and for prices of every size.
    std::size_t ties = 0;
    // Counts exact ties, so that the check at the end can prove that equality was really
    // exercised.
    for (const std::int64_t level : {1'000, 5'000, 123'456, 99'999'999}) {
        const std::vector<std::int64_t> k = paisa_walk(4000, static_cast<std::uint64_t>(level), level);
        const Values price = as_prices(k);
        for (const std::int64_t w : {2, 3, 7, 20, 50}) {
            const Values mean = rolling_mean(price, w);
            const Values sum = rolling_sum(price, w);
            std::int64_t window_sum = 0;
            for (std::size_t i = 0; i < k.size(); ++i) {
                // Slides an integer sum over the window, which involves no rounding: add row i
                // and, from row w on, take off row i - w.
                window_sum += k[i] - (i >= static_cast<std::size_t>(w) ? k[i - static_cast<std::size_t>(w)] : 0);
                if (i + 1 < static_cast<std::size_t>(w)) continue;
                // Multiplying by w avoids a division. For w = 2 and paisa 5000 and 5002, 2 * 5002
                // - 10002 = 2, so the price is above its mean; a result of 0 is a tie and needs
                // price == mean in doubles.
                const std::int64_t exact = w * k[i] - window_sum;
                const int expected = (exact > 0) - (exact < 0);
                const int actual = (price[i] > mean[i]) - (price[i] < mean[i]);
                ASSERT_EQ(actual, expected) << "level " << level << ", window " << w << ", row " << i;
                // The sum must be the whole paisa total divided once by 100, not a sum of prices
                // that were rounded before.
                ASSERT_EQ(sum[i], static_cast<double>(window_sum) / 100.0) << "row " << i;
                ties += exact == 0;
            }
        }
    }
    EXPECT_GT(ties, 2000U);
}

// Each row of a long series equals its window computed alone (a series of
// exactly w rows, which no batch of rows takes): off the grid throughout,
// across powers of two (the sum's unit changes), with stretches on the grid
// longer than the window, missing and infinite values, sums cancelling to
// zero, sums beyond 64 bits of the finest unit, and magnitudes too far
// apart for one 128-bit sum.
TEST(RollingWindow, EveryRowEqualsItsWindowComputedAlone) {
    std::mt19937_64 rng(29);
    std::uniform_int_distribution<int> step(-9, 9), pick(0, 99);
    const Values walk = as_prices(paisa_walk(3000, 17, 3'150));  // about 31.5, across 32
    Values thirds(walk.size()), stretches(walk.size()), holes(walk.size()), signs(walk.size()), spread(walk.size()),
        far(walk.size()), sparse(walk.size());
    for (std::size_t i = 0; i < walk.size(); ++i) {
        thirds[i] = (walk[i] + 0.5) * (1.0 + 0x1p-30);            // off the grid, across 32: the unit changes
        // Blocks of 400 rows alternate between thirds and grid prices, and each is longer than the
        // widest window of 300, so windows lie wholly on the grid as well as across a border.
        stretches[i] = (i / 400) % 2 == 0 ? walk[i] / 3.0 : walk[i];  // 400 rows on the grid now and then
        const int r = pick(rng);
        holes[i] = r == 0 ? NaN : r == 1 ? Inf : r == 2 ? -Inf : walk[i] / 7.0;
        // Neighbours have opposite signs, so equal prices cancel to zero in pairs. The extra
        // third, added to about half the rows, leaves small remainders next to large terms.
        signs[i] = (i % 2 == 0 ? 1.0 : -1.0) * (walk[i] / 3.0) + (r < 50 ? 0.0 : 1.0 / 3.0);
        spread[i] = i % 5 == 0 ? walk[i] / 300.0 : walk[i] / 3.0;  // sums beyond 2^63 units of the smallest
        far[i] = r < 5 ? walk[i] * 1e30 / 3.0 : r < 10 ? walk[i] * 1e-30 : walk[i] / 3.0;
        sparse[i] = r < 8 ? walk[i] / 3.0 : walk[i];  // now and then off the grid, gaps of every length
    }
    using Op = Values (*)(std::span<const double>, std::int64_t);
    // Each function is taken at short and long widths, with the mean on both sides of 256.
    const std::vector<std::tuple<const char*, Op, std::int64_t>> ops = {
        {"mean", rolling_mean, 2},   {"mean", rolling_mean, 3},   {"mean", rolling_mean, 20},
        {"mean", rolling_mean, 256}, {"mean", rolling_mean, 257}, {"sum", rolling_sum, 1},
        {"sum", rolling_sum, 20},    {"sum", rolling_sum, 300},
    };
    const std::vector<std::pair<const char*, const Values*>> data = {
        {"thirds", &thirds}, {"stretches", &stretches}, {"holes", &holes}, {"signs", &signs}, {"spread", &spread}, {"far", &far},
        {"sparse", &sparse}};
    for (const auto& [series_name, x] : data) {
        for (const auto& [name, op, w] : ops) {
            const Values whole = op(*x, w);
            const auto width = static_cast<std::size_t>(w);
            for (std::size_t i = width - 1; i < x->size(); ++i) {
                // The slice has exactly w rows, so its last row is the only complete window, and
                // back() is the value to compare.
                const Values alone = op(std::span(*x).subspan(i + 1 - width, width), w);
                ASSERT_TRUE(same_bits(whole[i], alone.back()))
                    << series_name << ", " << name << " " << w << ": row " << i << ": " << whole[i] << " vs "
                    << alone.back();
            }
        }
    }
}

// window_mean (and last_two_window_means) is the rolling mean's value at a
// window's last row, bit for bit, on every road the rolling mean takes: the grid (with sums near the
// grid's bound and values just off it), the doubles' exact sum (thirds,
// signs cancelling, magnitudes far apart, subnormals), values not finite,
// signed zeros, and windows of every size from 1 across the batch edges.
TEST(WindowMean, IsTheRollingMeanOfItsWindowBitForBit) {
    std::mt19937_64 rng(41);
    std::uniform_int_distribution<int> pick(0, 99);
    const Values walk = as_prices(paisa_walk(1500, 23, 5'000));
    Values edge(walk.size()), thirds(walk.size()), sparse(walk.size()), holes(walk.size()), signs(walk.size()),
        far(walk.size()), tiny(walk.size()), zeros(walk.size());
    for (std::size_t i = 0; i < walk.size(); ++i) {
        const int r = pick(rng);
        // 2^40 hundredths is the grid's bound: about 1.0995e10.
        edge[i] = r < 30 ? 10'995'116'277.76 : r < 60 ? -10'995'116'277.75 : r < 62 ? 10'995'116'277.77 : walk[i];
        thirds[i] = r < 90 ? walk[i] / 3.0 : walk[i];
        sparse[i] = r < 4 ? walk[i] / 3.0 : walk[i];  // windows leaving and joining the grid
        holes[i] = r == 0 ? NaN : r == 1 ? Inf : r == 2 ? -Inf : walk[i];
        signs[i] = (i % 2 == 0 ? 1.0 : -1.0) * walk[i] + (r < 50 ? 0.0 : 1.0 / 3.0);
        far[i] = r < 5 ? walk[i] * 1e300 : r < 10 ? walk[i] * 1e-300 : walk[i] / 7.0;
        // Everything here is far below the smallest normal double, about 2.2e-308. Positive values
        // are small multiples of the smallest subnormal.
        tiny[i] = r < 50 ? 5e-324 * (r + 1) : -2.5e-320 * r;
        // Zeros of both signs mix in one window. same_bits() tells them apart, so even the sign of
        // a zero mean has to agree.
        zeros[i] = r < 40 ? 0.0 : r < 80 ? -0.0 : walk[i];
    }
    const std::vector<std::pair<const char*, const Values*>> data = {
        {"walk", &walk}, {"edge", &edge}, {"thirds", &thirds}, {"sparse", &sparse}, {"holes", &holes},
        {"signs", &signs}, {"far", &far}, {"tiny", &tiny}, {"zeros", &zeros}};
    for (const auto& [series_name, x] : data) {
        for (const std::size_t w : {1, 2, 3, 19, 20, 21, 255, 256, 257, 300}) {
            const Values whole = rolling_mean(*x, static_cast<std::int64_t>(w));
            for (std::size_t i = w - 1; i < x->size(); ++i) {
                const double alone = window_mean(std::span(*x).subspan(i + 1 - w, w));
                ASSERT_TRUE(same_bits(alone, whole[i]))
                    << series_name << ", window " << w << ": row " << i << ": " << alone << " vs " << whole[i];
                // last_two_window_means() needs w + 1 rows for two windows, and row w is the first
                // with that many up to it.
                if (i < w) continue;
                // The prefix ends at row i, so the two means belong to the windows ending at rows
                // i - 1 and i.
                const auto [previous, last] = last_two_window_means(std::span(*x).first(i + 1), w);
                ASSERT_TRUE(same_bits(previous, whole[i - 1]) && same_bits(last, whole[i]))
                    << series_name << ", window " << w << ": the two ending at row " << i;
            }
        }
    }
    EXPECT_TRUE(std::isnan(window_mean({})));
    // A window as long as the series fits only once, so there is no previous mean to return and
    // the call throws.
    EXPECT_THROW(last_two_window_means(walk, walk.size()), ValueError);
}

// Beyond 2^22 rows the rolling mean leaves the grid road for the exact sum of
// the doubles, whose quotient differs from the decimal one; window_mean
// follows it on both sides of the limit.
TEST(WindowMean, FollowsTheRollingMeanAcrossTheGridRoadsSizeLimit) {
    // The limit is 2^22 = 4,194,304 rows. The series is two rows longer, which gives three
    // complete windows at the limit and two windows one row above it.
    constexpr std::size_t kLimit = std::size_t{1} << 22;
    Values x(kLimit + 2, 0.1);
    x[0] = 0.2;
    x[kLimit + 1] = 0.3;
    for (const std::size_t w : {kLimit, kLimit + 1}) {
        const Values whole = rolling_mean(x, static_cast<std::int64_t>(w));
        for (std::size_t i = w - 1; i < x.size(); ++i) {
            const double alone = window_mean(std::span(x).subspan(i + 1 - w, w));
            ASSERT_TRUE(same_bits(alone, whole[i])) << "window " << w << ", row " << i;
        }
    }
    // 0.2 and then 0.1s: the decimal quotient and the doubles' exact one
    // round apart for 2^22 + 1 rows, so the test sees which rule is taken.
    const double grid = window_mean(std::span(x).first(kLimit));
    const double exact = window_mean(std::span(x).first(kLimit + 1));
    // In paisa the first 2^22 rows add up to 20 + 10 * (2^22 - 1). Dividing by 100 * 2^22 and
    // rounding once is the decimal rule, which still holds at the limit itself.
    EXPECT_EQ(grid, rounded_quotient(20 + 10 * static_cast<__int128>(kLimit - 1), 100 * kLimit));
    EXPECT_EQ(exact, 0.10000002384185223);
    // Shows that the decimal rule would give another double one row later. If the two agreed, the
    // bit comparison above would pass whichever rule was used.
    EXPECT_NE(exact, rounded_quotient(20 + 10 * static_cast<__int128>(kLimit), 100 * (kLimit + 1)));
}

TEST(RollingWindow, SumsOffTheGridAreTheExactSumRoundedOnce) {
    struct Case {
        Values x;
        std::int64_t window;
        Values sums;
    };
    const Case cases[] = {
        // 0.1 + 0.2 is 30 paisa, not 0.30000000000000004.
        {{0.1, 0.2}, 2, {NaN, 0.3}},
        // The doubles' exact sum just below or above the halfway point.
        {{0.1, 0.2, -1e-20}, 3, {NaN, NaN, 0.3}},
        {{0.1, 0.2, 1e-20}, 3, {NaN, NaN, 0.30000000000000004}},
        // Nothing absorbed, nothing overflowing on the way.
        {{1e16, 1.5, -1e16, 2.5}, 3, {NaN, NaN, 1.5, -9999999999999996.0}},
        {{1e308, 1e308, -1e308, -1e308}, 3, {NaN, NaN, 1e308, -1e308}},
        {{1e308, 1e308}, 2, {NaN, Inf}},
        {{5e-324, 5e-324, -1e-310}, 2, {NaN, 1e-323, -1e-310 + 5e-324}},
    };
    for (const Case& c : cases) {
        // Compared with no tolerance. In the case starting with 1e16, adding 1.5 first would round
        // to 1e16 + 2 and leave 2 instead of 1.5; the next window is 1.5 - 1e16 + 2.5, which is
        // exactly -9999999999999996. With four values of 1e308, the first two overflow if added
        // before the third is taken off.
        expect_same(rolling_sum(c.x, c.window), c.sums);
    }
    // Random values of every magnitude and sign against a reference sum; a
    // power-of-two window makes the mean the sum scaled exactly.
    Values x(3000);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-60, 60);
    for (double& v : x) v = std::ldexp(unit(rng), exponent(rng));
    // Makes each fifth value cancel its neighbour almost completely, so the small difference
    // decides the sum. Row 0 has no neighbour and uses itself, which keeps the index from wrapping
    // below zero.
    for (std::size_t i = 0; i < x.size(); i += 5) x[i] = -x[i - (i > 0 ? 1 : 0)] * (1 + 0x1p-50);
    for (const std::int64_t w : {1, 2, 5, 64, 300}) {
        const Values sum = rolling_sum(x, w), mean = rolling_mean(x, w);
        const auto n = static_cast<std::size_t>(w);
        for (std::size_t i = n - 1; i < x.size(); ++i) {
            const double expected = fsum(std::span(x).subspan(i + 1 - n, n));
            ASSERT_EQ(sum[i], expected) << "window " << w << ", row " << i;
            // True for the widths 1, 2 and 64. Dividing by a power of two is exact at these
            // magnitudes, so sum / w is the correctly rounded mean; for 5 or 300 the quotient
            // would be rounded a second time.
            if ((w & (w - 1)) == 0) {
                ASSERT_EQ(mean[i], expected / static_cast<double>(w)) << "window " << w << ", row " << i;
            }
        }
    }
}

TEST(RollingVar, OnTheGridIsTheExactVarianceRoundedOnce) {
    const std::vector<std::int64_t> k = paisa_walk(3000, 23, 40'000);
    const Values price = as_prices(k);
    for (const std::int64_t w : {2, 5, 20}) {
        const Values var = rolling_var(price, w);
        const auto n = static_cast<std::size_t>(w);
        for (std::size_t i = n - 1; i < k.size(); ++i) {
            std::int64_t s = 0, q = 0;
            for (std::size_t j = i + 1 - n; j <= i; ++j) {
                s += k[j];
                q += k[j] * k[j];
            }
            // Sample variance in whole paisa: (w * q - s * s) / (w * (w - 1)), with 10'000 turning
            // squared paisa into squared units. For 5000 and 5002, s is 10002 and q is 50'020'004,
            // so the result is 4 / 20'000 = 0.0002. Both integers convert exactly to double, which
            // leaves the division as the only rounding.
            const double expected = static_cast<double>(w * q - s * s) / static_cast<double>(w * (w - 1) * 10'000);
            ASSERT_EQ(var[i], expected) << "window " << w << ", row " << i;
        }
    }
}

TEST(RollingWindow, LargeSumsOnTheGridAndWindowsOffIt) {
    // Paisa sums beyond 2^53 still give the exact mean of equal values, and
    // means and deviations close to the direct ones.
    Values big(21000, 9'999'999'999.99);
    // These 200 rows are one paisa lower. Row 20000 has all of them in its window of rows 1 to
    // 20000, while row 20999 starts at row 1000 and sees equal values only.
    for (std::size_t i = 500; i < 700; ++i) big[i] = 9'999'999'999.98;
    const Values mean = rolling_mean(big, 20000), sd = rolling_std(big, 20000);
    EXPECT_EQ(mean[20999], 9'999'999'999.99);
    EXPECT_EQ(sd[20999], 0.0);
    // 200 rows in 20000 are lower by 0.01, which lowers the mean by 0.0001.
    EXPECT_NEAR(mean[20000], 9'999'999'999.99 - 0.01 * 200 / 20000, 1e-5);
    // With 200 of 20000 values one paisa apart from the rest, the squared deviations add up to 200
    // * 19800 / 20000 = 198 square paisa. Dividing by 19999 gives the variance, and 0.01 converts
    // its root back.
    EXPECT_NEAR(sd[20000], std::sqrt(200.0 * 19800 / 20000 / 19999) * 0.01, 1e-9);
    // Thirds of paisa prices are off the grid: windows computed from the
    // doubles' exact sums.
    Values thirds = awkward_series(2000, 4, false);
    for (double& v : thirds) v /= 3.0;
    for (std::int64_t w : {2, 3, 20, 150}) {
        const auto n = static_cast<std::size_t>(w);
        // The references use plain sums that round at each step, so a small tolerance is needed
        // here, unlike in the exact comparisons above.
        expect_same(rolling_mean(thirds, w), direct_rolling(thirds, n, mean_of), 1e-12);
        expect_same(rolling_std(thirds, w), direct_rolling(thirds, n, sample_std_of), 1e-9);
    }
}

// ---- Exponential means ----------------------------------------------------------

TEST(EwmMean, MacdTemplateCase) {
    Values close = {10, 11, 12, 11, 10, 10, 11};
    // A span of s weights the newest value by 2 / (s + 1): 2/3 for the fast mean and 2/5 for the
    // slow one. At row 1 they are 10.6667 and 10.4, which gives the 0.2667 expected below.
    Values fast = ewm_mean_span(close, 2), slow = ewm_mean_span(close, 4);
    Values macd(close.size());
    for (std::size_t i = 0; i < close.size(); ++i) macd[i] = fast[i] - slow[i];
    Values signal = ewm_mean_span(macd, 2);
    expect_same(macd, {0, 0.2667, 0.5156, 0.1612, -0.2193, -0.2370, 0.0894}, 1e-4);
    expect_same(signal, {0, 0.1778, 0.4030, 0.2418, -0.0656, -0.1798, -0.0004}, 1e-4);
}

TEST(EwmMean, RsiTemplateCase) {
    Values close = {10, 9, 8, 9, 10, 11, 10};
    Values change = diff(close);
    // Splits each change into its rise and its fall. The change at row 0 is missing and stays so
    // in both parts, so the means start at row 1.
    Values gain = clip(change, 0.0, std::nullopt), loss = clip(change, std::nullopt, 0.0);
    for (double& v : loss) v = -v;
    // A smoothing of 2 weights the newest value by 1/2, and the mean starts from the first value
    // present. The rises 0, 0, 1, 1, 1, 0 give 0, 0, 0.5, 0.75, 0.875 and 0.4375.
    expect_same(ewm_mean_smoothing(gain, 2), {NaN, 0, 0, 0.5, 0.75, 0.875, 0.4375});
    expect_same(ewm_mean_smoothing(loss, 2), {NaN, 1, 1, 0.5, 0.25, 0.125, 0.5625});
}

// The old mean's weight keeps shrinking across missing rows, so a gap makes the next value count
// for more. Rows before the first value stay missing, since there is no mean to repeat yet.
TEST(EwmMean, MissingRowsRepeatTheMeanAndWeightTheNextValue) {
    // After two missing rows, w = 0.5^3: (0.125 * 1 + 0.5 * 4) / 0.625.
    expect_same(ewm_mean(Values{NaN, 1, NaN, NaN, 4}, 0.5), {NaN, 1, 1, 1, 3.4});
    expect_same(ewm_mean(Values{NaN, NaN}, 0.5), {NaN, NaN});
}

TEST(EwmMean, ConstantSeriesKeepsItsValueExactly) {
    Values x(500, 0.1);
    // Exact equality is required, because averaging 0.1 with itself through rounded weights could
    // drift by a last digit.
    for (double v : ewm_mean_span(x, 26)) ASSERT_EQ(v, 0.1);
    Values z(100, 0.0);
    z[0] = NaN;
    for (std::size_t i = 1; i < z.size(); ++i) ASSERT_EQ(ewm_mean_smoothing(z, 14)[i], 0.0);
}

TEST(EwmMean, RefusesWeightsOutsideTheUnitInterval) {
    EXPECT_THROW(ewm_mean(Values{1}, 0.0), ValueError);
    EXPECT_THROW(ewm_mean(Values{1}, 1.5), ValueError);
    // A span of 0.5 would give a weight of 2 / 1.5, which is above 1.
    EXPECT_THROW(ewm_mean_span(Values{1}, 0.5), ValueError);
    // The weight is one over the smoothing, so zero is a division by zero with its own error,
    // while -2 below gives a negative weight and a ValueError.
    EXPECT_THROW(ewm_mean_smoothing(Values{1}, 0), ZeroDivisionError);
    EXPECT_THROW(ewm_mean_smoothing(Values{1}, -2), ValueError);
    // A span of 1 gives a weight of 1, the upper end still allowed, and the mean is then the
    // series itself.
    expect_same(ewm_mean_span(Values{1, 3}, 1), {1, 3});
}

// ---- Shifts, changes, sums and row-wise operations --------------------------------

TEST(ShiftDiffPctChange, ReadEarlierOrLaterRows) {
    Values x = {1, 2, 4, NaN, 8};
    expect_same(shift(x), {NaN, 1, 2, 4, NaN});
    // A negative shift reads later rows: row 0 takes row 2, and the last two rows have nothing to
    // read.
    expect_same(shift(x, -2), {4, NaN, 8, NaN, NaN});
    expect_same(diff(x), {NaN, 1, 2, NaN, NaN});
    expect_same(diff(x, 2), {NaN, NaN, 3, NaN, 4});
    expect_same(pct_change(x), {NaN, 1, 1, NaN, NaN});
    // A change from zero follows IEEE division: 5 / 0 is Inf and 0 / 0 is NaN, while falling from
    // 5 to 0 is -1.
    expect_same(pct_change(Values{0, 5, 0, 0}), {NaN, Inf, -1, NaN});
}

TEST(Cumsum, SkipsOrPoisonsMissingValues) {
    Values x = {1, 2, NaN, 3};
    // The missing row gives a missing result, but the sum survives it: 3 is added to the earlier 3
    // and makes 6.
    expect_same(cumsum(x), {1, 3, NaN, 6});
    expect_same(cumsum(x, MissingInSum::poison), {1, 3, NaN, NaN});
}

TEST(Cumsum, WithinGroupsThatNeedNotBeContiguous) {
    Values x = {1, 2, 3, NaN, 5, 4, 6};
    std::vector<std::int64_t> g = {0, 0, 1, 1, -1, 0, 1};
    // Group 0 owns rows 0, 1 and 5, so row 5 continues from 3 to 7. The code -1 means no group,
    // and its row comes out missing though x holds 5 there.
    expect_same(cumsum_by_group(x, g), {1, 3, 3, NaN, NaN, 7, 9});
    // Poison stays within its group: the NaN at row 3 blanks row 6 of group 1, while group 0 still
    // reaches 7.
    expect_same(cumsum_by_group(x, g, MissingInSum::poison), {1, 3, 3, NaN, NaN, 7, NaN});
    // The same grouping with codes that are far apart and beyond 32 bits, so codes cannot be
    // assumed to be small indexes.
    std::vector<std::int64_t> sparse = {7'000'000'000, 7'000'000'000, 5, 5, -1, 7'000'000'000, 5};
    expect_same(cumsum_by_group(x, sparse), {1, 3, 3, NaN, NaN, 7, 9});
    EXPECT_THROW(cumsum_by_group(x, std::vector<std::int64_t>{0}), ValueError);
}

TEST(Cumsum, ObvTemplateCase) {
    // direction x volume with a missing volume: the sum goes on past it.
    Values terms = {0, 0, 300, NaN, 100};
    expect_same(cumsum(terms), {0, 0, 300, NaN, 400});
    // The NaN left at row 3 of the running sum blanks the two averages that cover it, rows 3 and
    // 4.
    expect_same(rolling_mean(cumsum(terms), 2), {NaN, 0, 150, NaN, NaN});
}

TEST(RowMax, SkipsMissingValues) {
    Values a = {1, NaN, NaN, 5}, b = {2, 3, NaN, -1}, c = {0, 1, NaN, Inf};
    // Row 2 is missing in all three inputs and is the only one that stays missing.
    expect_same(row_max({a, b, c}), {2, 3, NaN, Inf});
    EXPECT_THROW(row_max({a, Values{1}}), ValueError);
}

TEST(Clip, LimitsEachValueAndKeepsMissing) {
    expect_same(clip(Values{-2, 0, 3, NaN}, 0.0, 2.0), {0, 0, 2, NaN});
    expect_same(clip(Values{-2, 3}, std::nullopt, 1.0), {-2, 1});
}

// ---- Dates ---------------------------------------------------------------------

Column times(std::initializer_list<const char*> texts) {
    // A null pointer in the list stands for a missing time. It has to be tested before from_iso(),
    // which needs a text.
    std::vector<std::optional<DateTime>> v;
    for (const char* t : texts) {
        if (t == nullptr) v.emplace_back();
        else v.emplace_back(DateTime::from_iso(t));
    }
    return Column::optional_datetimes(v);
}

// Results of a million rows and more are offered to the kernel for huge
// pages over their whole 2 MiB pages, and keep their values.
TEST(LargeResults, KeepTheirValuesAndAskForHugePages) {
    if (!testing::kernel_has_huge_pages()) GTEST_SKIP() << "kernel without transparent huge pages";
    // 3'000'000 doubles take 24 MB, enough to contain whole 2 MiB pages wherever the allocation
    // starts.
    constexpr std::size_t n = 3'000'000;  // 24 MB of doubles
    Values x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i % 1000);
    const Values mean = rolling_mean(x, 2);
    const Values top = rolling_max(x, 3);
    const Values var = rolling_var(x, 2);
    // A weight of 1 keeps only the newest value, so the result can be checked against x itself.
    const Values ewm = ewm_mean(x, 1.0);
    const Values later = shift(x, 1);
    const Values sums = cumsum(x);
    const Values clipped = clip(x, 10.0, 20.0);
    const Values top_row = row_max({x, later});
    const Values applied = rolling_apply(x, 1, [](std::span<const double> w) { return w[0] * 2.0; });
    const std::vector<std::int64_t> ints = result_ints(n, 7);
    const Values reals = result_reals(n, 0.5);

    EXPECT_TRUE(std::isnan(mean[0]));
    EXPECT_EQ(mean[1001], 0.5);  // rows 1000 and 1001 hold 0 and 1
    EXPECT_EQ(top[n - 1], 999.0);
    // Rows 4 and 5 hold 4 and 5. Their deviations of 0.5 square and add up to 0.5, divided by 2 -
    // 1.
    EXPECT_EQ(var[5], 0.5);
    EXPECT_EQ(ewm[n - 1], x[n - 1]);
    EXPECT_TRUE(std::isnan(later[0]));
    EXPECT_EQ(later[n - 1], x[n - 2]);
    // The sum of 0 to 999 is 999 * 1000 / 2.
    EXPECT_EQ(sums[999], 499'500.0);
    EXPECT_EQ(clipped[5], 10.0);
    EXPECT_EQ(clipped[500], 20.0);
    EXPECT_EQ(clipped[15], 15.0);
    // Row 1000 of x has wrapped to 0, and the shifted series holds 999 from the row before.
    EXPECT_EQ(top_row[1000], 999.0);
    EXPECT_EQ(applied[n - 1], 2.0 * x[n - 1]);
    EXPECT_EQ(ints[n - 1], 7);
    EXPECT_EQ(reals[n / 2], 0.5);

    for (const Values* v : {&mean, &top, &var, &ewm, &later, &sums, &clipped, &top_row, &applied, &reals}) {
        // The kernel lists a mapping's flags as two-letter codes separated by spaces, and hg marks
        // memory advised for huge pages. It shows that the advice was given, not that huge pages
        // are in use.
        EXPECT_THAT(testing::vm_flags_at(testing::first_huge_page(v->data())), ::testing::HasSubstr(" hg"));
    }
    EXPECT_THAT(testing::vm_flags_at(testing::first_huge_page(ints.data())), ::testing::HasSubstr(" hg"));
}

TEST(GroupByDate, SessionsAscendingRowsInTableOrder) {
    // Dates are read as the values stand: 23:30 at -05:00 is still the 2nd.
    Column ts = times({"2025-01-03T09:30:00", "2025-01-02T10:00:00", nullptr, "2025-01-03T09:31:00",
                       "2025-01-02T23:30:00-05:00"});
    DateGroups g = group_by_date(ts);
    ASSERT_EQ(g.dates.size(), 2u);
    EXPECT_EQ(g.dates[0], Date::from_ymd(2025, 1, 2));
    EXPECT_EQ(g.dates[1], Date::from_ymd(2025, 1, 3));
    // A code is an index into g.dates, so rows of the earlier date get 0 although they come later
    // in the table. The missing time gets -1 and appears in no row list.
    EXPECT_EQ(g.codes, (std::vector<std::int64_t>{1, 0, -1, 1, 0}));
    EXPECT_EQ(g.rows[0], (std::vector<std::size_t>{1, 4}));
    EXPECT_EQ(g.rows[1], (std::vector<std::size_t>{0, 3}));
    EXPECT_THROW(group_by_date(Column::texts({"2025-01-02"})), TypeError);
}

TEST(GroupByDate, VwapRunningSumsRestartEachSession) {
    Column ts = times({"2025-01-02T09:30:00", "2025-01-02T09:31:00", "2025-01-03T09:30:00"});
    DateGroups g = group_by_date(ts);
    // The codes go straight into cumsum_by_group(): the third row has code 1, so its sum starts
    // again at 5 instead of 35.
    expect_same(cumsum_by_group(Values{10, 20, 5}, g.codes), {10, 30, 5});
}

TEST(ParseUtc, TextWithOrWithoutOffsetBecomesAUtcInstant) {
    // The second list tells which rows are present, so the fourth text is missing and is not
    // parsed. A text without an offset is taken as UTC, and a date alone as midnight.
    Column text = Column::texts({"2024-05-06 04:35:00", "2025-10-20T09:30:00+05:00", "2025-10-17", ""}, {1, 1, 1, 0});
    Column utc = parse_utc(text);
    ASSERT_EQ(utc.kind(), ColumnKind::datetime);
    EXPECT_EQ(utc.zone_hint(), ZoneHint::of(TimeZone::utc()));
    EXPECT_EQ(utc.datetimes()[0].isoformat(), "2024-05-06T04:35:00+00:00");
    EXPECT_EQ(utc.datetimes()[1].isoformat(), "2025-10-20T04:30:00+00:00");
    EXPECT_EQ(utc.datetimes()[2].isoformat(), "2025-10-17T00:00:00+00:00");
    EXPECT_TRUE(utc.is_missing(3));
}

TEST(ParseUtc, UnreadableTextRaisesOrBecomesMissing) {
    Column text = Column::texts({"2025-10-20", "yesterday"});
    EXPECT_ERROR((void)parse_utc(text), ValueError, "Invalid isoformat string: 'yesterday'");
    // The same bad text is now kept as a missing row, so one unreadable value does not cost the
    // whole column.
    Column lenient = parse_utc(text, TextForm::iso, OnBadValue::missing);
    EXPECT_TRUE(lenient.is_missing(1));
    // The lenient form reads 01/02/2024 month first, as 2 January, and accepts an hour of one
    // digit.
    EXPECT_EQ(parse_utc(Column::texts({"01/02/2024 9:30"}), TextForm::lenient).datetimes()[0].isoformat(),
              "2024-01-02T09:30:00+00:00");
    EXPECT_EQ(parse_utc(times({"2025-10-20T09:30:00+05:00"})).datetimes()[0].isoformat(), "2025-10-20T04:30:00+00:00");
    EXPECT_THROW(parse_utc(Column::reals({1})), TypeError);
}

// ---- Calendar resampling -----------------------------------------------------------

Table daily(std::vector<std::string> dates, Values open, Values high, Values low, Values close, Column volume) {
    // Dates go in as text here, so the resampling tests built on this helper also cover the
    // parsing of the time column.
    return Table{{"datetime", Column::texts(std::move(dates))},
                 {"open", Column::reals(std::move(open))},
                 {"high", Column::reals(std::move(high))},
                 {"low", Column::reals(std::move(low))},
                 {"close", Column::reals(std::move(close))},
                 {"volume", std::move(volume)}};
}

std::vector<std::string> labels_of(const Table& t) {
    auto v = t.column("datetime").texts();
    return {v.begin(), v.end()};
}

TEST(ResampleOhlcv, WeekEndingSundayTakesFirstOpenLastCloseAndExtremes) {
    Table week = daily({"2025-10-13", "2025-10-14", "2025-10-15", "2025-10-16", "2025-10-17"}, {10, 11, 12, 13, 14},
                       {12, 15, 13, 14, 15}, {9, 10, 8, 12, 13}, {11, 12, 13, 14, 14.5},
                       Column::ints({100, 200, 300, 400, 500}));
    Table w = resample_ohlcv(week, CalendarRule::week_ending_sunday);
    // One row covers Monday to Friday and is labelled with the Sunday after them, though no bar
    // falls on that day.
    EXPECT_EQ(labels_of(w), (std::vector<std::string>{"2025-10-19 00:00:00+00:00"}));
    EXPECT_EQ(w.column("open").reals()[0], 10);
    EXPECT_EQ(w.column("high").reals()[0], 15);
    EXPECT_EQ(w.column("low").reals()[0], 8);
    EXPECT_EQ(w.column("close").reals()[0], 14.5);
    // Whole-number volumes are summed as integers and keep their kind, so large totals are not
    // rounded through double.
    EXPECT_EQ(w.column("volume").kind(), ColumnKind::int64);
    EXPECT_EQ(w.column("volume").ints()[0], 1500);
    EXPECT_TRUE(w.has_default_labels());
}

TEST(ResampleOhlcv, MonthsAndYearsAreLabelledByTheirFirstDay) {
    std::vector<std::string> dates = {"2025-08-15", "2025-08-29", "2025-09-01", "2025-09-10"};
    Table t = daily(dates, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, Column::ints({1, 1, 1, 1}));
    Table m = resample_ohlcv(t, CalendarRule::month_start);
    EXPECT_EQ(labels_of(m), (std::vector<std::string>{"2025-08-01 00:00:00+00:00", "2025-09-01 00:00:00+00:00"}));
    EXPECT_EQ(m.column("open").reals()[1], 3);
    // August closes with the row of the 29th, and September above opens with the row of the 1st:
    // order in time decides, not the label.
    EXPECT_EQ(m.column("close").reals()[0], 2);
    Table y = resample_ohlcv(t, CalendarRule::year_start);
    EXPECT_EQ(labels_of(y), (std::vector<std::string>{"2025-01-01 00:00:00+00:00"}));
    EXPECT_EQ(y.column("volume").ints()[0], 4);
}

TEST(ResampleOhlcv, BinsByTheWallClockDateOfEachValuesOwnOffset) {
    // 2025-12-01 at local midnight +05:00 is 2025-11-30 19:00 UTC, yet it is a
    // December bar.
    Table t = daily({"2025-11-28T00:00:00+05:00", "2025-12-01T00:00:00+05:00"}, {1, 2}, {1, 2}, {1, 2}, {1, 2},
                    Column::ints({5, 6}));
    Table m = resample_ohlcv(t, CalendarRule::month_start);
    EXPECT_EQ(labels_of(m), (std::vector<std::string>{"2025-11-01 00:00:00+00:00", "2025-12-01 00:00:00+00:00"}));
    EXPECT_EQ(m.column("volume").ints()[1], 6);
    Table yr = resample_ohlcv(daily({"2026-01-01T00:00:00+05:00"}, {1}, {1}, {1}, {1}, Column::ints({1})),
                              CalendarRule::year_start);
    EXPECT_EQ(labels_of(yr), (std::vector<std::string>{"2026-01-01 00:00:00+00:00"}));
}

TEST(ResampleOhlcv, SkipsMissingValuesAndDropsPeriodsWithoutAnOpen) {
    // Week 1: the first open is missing, the next one counts; week 2 has no
    // rows; week 3 has no open at all and is dropped.
    Table t = daily({"2025-10-07", "2025-10-06", "2025-10-08", "2025-10-20", "2025-10-29"}, {11, NaN, NaN, 5, NaN},
                    {NaN, 20, 15, 6, 1}, {9, NaN, 8, 4, 1}, {12, 10, NaN, 5, 1},
                    Column::optional_ints({std::nullopt, 7, 8, std::nullopt, 1}));
    Table w = resample_ohlcv(t, CalendarRule::week_ending_sunday);
    EXPECT_EQ(labels_of(w), (std::vector<std::string>{"2025-10-12 00:00:00+00:00", "2025-10-26 00:00:00+00:00"}));
    // Rows are taken in time order: 10-06 (open missing), 10-07, 10-08.
    EXPECT_EQ(w.column("open").reals()[0], 11);
    EXPECT_EQ(w.column("high").reals()[0], 20);
    // Extremes skip missing values, so 8 comes from 10-08 although the low of 10-06 is missing.
    EXPECT_EQ(w.column("low").reals()[0], 8);
    // The close of 10-08 is missing, so the last one present counts, which is 12 from 10-07.
    EXPECT_EQ(w.column("close").reals()[0], 12);
    EXPECT_EQ(w.column("volume").kind(), ColumnKind::nullable_int64);
    // The kind stays nullable, but no sum is missing: 7 + 8 skips the gap, and the week whose only
    // volume is missing adds up to 0.
    EXPECT_FALSE(w.column("volume").has_missing());
    EXPECT_EQ(w.column("volume").ints()[0], 15);
    EXPECT_EQ(w.column("volume").ints()[1], 0);
}

TEST(ResampleOhlcv, EmptyInputGivesTheSixColumns) {
    Table t = daily({}, {}, {}, {}, {}, Column::ints({}));
    Table w = resample_ohlcv(t, CalendarRule::month_start);
    EXPECT_EQ(w.num_rows(), 0u);
    EXPECT_EQ(w.column_names(), (std::vector<std::string>{"datetime", "open", "high", "low", "close", "volume"}));
    // The price columns are required even when there are no rows, so a table with the time column
    // alone is refused.
    EXPECT_THROW(resample_ohlcv(Table{{"datetime", Column::texts({})}}, CalendarRule::month_start), KeyError);
}

TEST(ResampleOhlcv, ReadsDateTimeColumnsToo) {
    // The rows stand in reverse time order. The open must come from the 13th and the close from
    // the 14th, so taking rows as they stand would swap them.
    Table t{{"ts", times({"2025-10-14T09:30:00+05:00", "2025-10-13T09:30:00+05:00"})},
            {"open", Column::reals({2, 1})},
            {"high", Column::reals({2, 1})},
            {"low", Column::reals({2, 1})},
            {"close", Column::reals({2, 1})},
            {"volume", Column::reals({1.5, 2})}};
    Table w = resample_ohlcv(t, CalendarRule::week_ending_sunday, "ts");
    // The output keeps the caller's name for the time column, and its labels are text although the
    // input held datetimes.
    EXPECT_EQ(w.column("ts").texts()[0], "2025-10-19 00:00:00+00:00");
    EXPECT_EQ(w.column("open").reals()[0], 1);
    EXPECT_EQ(w.column("close").reals()[0], 2);
    EXPECT_EQ(w.column("volume").reals()[0], 3.5);
}

TEST(PeriodLabel, SundayOnOrAfterAndFirstDays) {
    // A Sunday closes its own week and labels itself, while the Monday after it already belongs to
    // the week ending on the 26th.
    EXPECT_EQ(period_label(Date::from_ymd(2025, 10, 19), CalendarRule::week_ending_sunday), Date::from_ymd(2025, 10, 19));
    EXPECT_EQ(period_label(Date::from_ymd(2025, 10, 20), CalendarRule::week_ending_sunday), Date::from_ymd(2025, 10, 26));
    EXPECT_EQ(period_label(Date::from_ymd(2024, 2, 29), CalendarRule::month_start), Date::from_ymd(2024, 2, 1));
    EXPECT_EQ(period_label(Date::from_ymd(2024, 12, 31), CalendarRule::year_start), Date::from_ymd(2024, 1, 1));
}

// ---- Causality -----------------------------------------------------------------

TEST(Causality, AppendingRowsNeverChangesEarlierOutputs) {
    const Values full = awkward_series(1200, 7, true);
    const std::vector<std::int64_t> groups = [&] {
        std::vector<std::int64_t> g(full.size());
        // Groups 0 to 3 change every 37 rows and return later, so they are not contiguous. Every
        // 53rd row is lowered by one, which moves it to another group or, from group 0, to -1: row
        // 53 goes from 1 to 0, and row 159 from 0 to -1.
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::int64_t>(i / 37) % 4 - (i % 53 == 0);
        return g;
    }();
    using Op = std::function<Values(std::span<const double>, std::span<const std::int64_t>)>;
    std::vector<std::pair<const char*, Op>> ops = {
        {"rolling_mean 20", [](auto x, auto) { return rolling_mean(x, 20); }},
        {"rolling_mean 3", [](auto x, auto) { return rolling_mean(x, 3); }},
        {"rolling_sum 45", [](auto x, auto) { return rolling_sum(x, 45); }},
        {"rolling_std 20", [](auto x, auto) { return rolling_std(x, 20); }},
        {"rolling_var 2", [](auto x, auto) { return rolling_var(x, 2); }},
        {"rolling_max 14", [](auto x, auto) { return rolling_max(x, 14); }},
        {"rolling_min 9", [](auto x, auto) { return rolling_min(x, 9); }},
        {"ewm span 12", [](auto x, auto) { return ewm_mean_span(x, 12); }},
        {"ewm smoothing 14", [](auto x, auto) { return ewm_mean_smoothing(x, 14); }},
        {"shift", [](auto x, auto) { return shift(x, 3); }},
        {"diff", [](auto x, auto) { return diff(x); }},
        {"pct_change", [](auto x, auto) { return pct_change(x, 2); }},
        {"cumsum", [](auto x, auto) { return cumsum(x); }},
        {"cumsum poison", [](auto x, auto) { return cumsum(x, MissingInSum::poison); }},
        {"cumsum by group", [](auto x, auto g) { return cumsum_by_group(x, g); }},
        {"rolling_apply", [](auto x, auto) {
             return rolling_apply(x, 5, [](std::span<const double> w) { return w.back() - w.front(); });
         }},
    };
    std::size_t compared = 0;
    for (const auto& [name, op] : ops) {
        const Values whole = op(full, groups);
        // Tries each prefix length from 0 to 299, where windows fill and short series take their
        // own paths, and then steps of 41 to keep the run short.
        for (std::size_t k = 0; k <= full.size(); k += (k < 300 ? 1 : 41)) {
            // Values and groups are cut to the same length, as cumsum_by_group() refuses inputs
            // that differ.
            const Values part = op(std::span(full).first(k), std::span(groups).first(k));
            ASSERT_EQ(part.size(), k);
            for (std::size_t i = 0; i < k; ++i) {
                // Bits are compared, not values within a tolerance, so a result that shifts by one
                // rounding when later rows arrive also fails.
                ASSERT_TRUE(same_bits(part[i], whole[i])) << name << ": row " << i << " of " << k << ": " << part[i]
                                                          << " vs " << whole[i];
                ++compared;
            }
        }
    }
    // Guards against loops that compare nothing. The lengths 0 to 299 alone give 44'850 rows for
    // each operation, and the longer prefixes lift the total above the 45'000 asked for.
    EXPECT_GT(compared, ops.size() * 300 * 150);
}

}  // namespace
}  // namespace norvik::core::series
