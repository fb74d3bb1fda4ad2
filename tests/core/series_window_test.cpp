// Rolling sums and means against each window's exact value, computed window
// by window by an independent road (Shewchuk's partials, exact products),
// on the data where their quick roads could go wrong: means half way between
// two doubles, sums cancelling near zero, values far apart in size, huge and
// tiny values, windows of one and two values, missing and infinite values
// entering and leaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exact_reference.hpp"
#include "norvik/core/series.hpp"
#include "norvik/core/series_window_detail.hpp"

namespace norvik::core::series {
namespace {

using Values = std::vector<double>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Whole hundredths k of v when v is the nearest double to k / 100 (|k| up to
// 2^40): the values whose windows are summed in decimal.
bool on_paisa_grid(double v, std::int64_t& k) {
    if (!(std::fabs(v) * 100.0 <= 0x1p40)) return false;
    k = std::llround(v * 100.0);
    return static_cast<double>(k) / 100.0 == v;
}

// What row i of rolling_sum (mean = false) or rolling_mean must be.
double expected_row(const Values& x, std::size_t i, std::size_t w, bool mean) {
    const std::span<const double> window(x.data() + i + 1 - w, w);
    bool nan = false, pos = false, neg = false, grid = true;
    std::int64_t units = 0;
    for (double v : window) {
        nan = nan || std::isnan(v);
        pos = pos || v == Inf;
        neg = neg || v == -Inf;
        std::int64_t k = 0;
        grid = grid && on_paisa_grid(v, k);
        units += k;
    }
    if (nan || (pos && neg)) return NaN;
    if (pos || neg) return pos ? Inf : -Inf;
    const double den = mean ? static_cast<double>(w) : 1.0;
    if (grid) return static_cast<double>(units) / (100.0 * den);  // |units| < 2^53 here
    const double total = testing::exact_sum(window);
    if (total == 0.0) return 0.0;
    return mean ? testing::exact_quotient(window, den) : total;
}

void expect_every_row_exact(const char* name, const Values& x, std::size_t w) {
    const Values sums = rolling_sum(x, static_cast<std::int64_t>(w));
    const Values means = rolling_mean(x, static_cast<std::int64_t>(w));
    for (std::size_t i = 0; i + 1 < std::min(w, x.size()); ++i) {
        ASSERT_TRUE(std::isnan(sums[i]) && std::isnan(means[i])) << name << ": row " << i;
    }
    for (std::size_t i = w - 1; i < x.size(); ++i) {
        const double sum = expected_row(x, i, w, false), mean = expected_row(x, i, w, true);
        ASSERT_TRUE(same_bits(sums[i], sum)) << name << ", window " << w << ", row " << i << ": sum " << sums[i]
                                             << " vs " << sum;
        ASSERT_TRUE(same_bits(means[i], mean)) << name << ", window " << w << ", row " << i << ": mean "
                                               << means[i] << " vs " << mean;
    }
}

// ---- Series of many shapes -------------------------------------------------------

Values walk(std::size_t n, std::uint64_t seed, double start, double step_sd) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, step_sd);
    Values v(n);
    double p = start;
    for (double& x : v) x = p += step(rng);
    return v;
}

std::vector<std::pair<std::string, Values>> shapes() {
    std::vector<std::pair<std::string, Values>> out;
    constexpr std::size_t n = 3000;
    // A walk that crosses zero, with exact zeros and values very near it.
    Values crossing = walk(n, 38, 3.0, 0.5);
    crossing[700] = 0.0;
    crossing[701] = 1e-9;
    crossing[1500] = -1e-14;
    out.emplace_back("walk crossing zero", crossing);
    // Positive prices off the grid with one tiny value early, and one so tiny
    // that the windows holding it span more than two doubles can hold.
    Values positive = walk(n, 42, 100.0, 0.5);
    positive[100] = 1e-6;
    positive[2000] = 1e-20;
    out.emplace_back("positive with tiny values", positive);
    // Returns around zero, some exactly zero.
    Values returns = walk(n, 7, 0.0, 0.01);
    for (std::size_t i = 1; i < n; ++i) returns[i] = returns[i] - returns[i - 1];
    for (std::size_t i = 0; i < n; i += 37) returns[i] = 0.0;
    out.emplace_back("returns", returns);
    // Few bits each: window sums and means often exact or half way between
    // two doubles.
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> small(-1000, 1000), tiny_step(-4, 4);
    Values ties(n), ones(n);
    for (std::size_t i = 0; i < n; ++i) {
        ties[i] = std::ldexp(static_cast<double>(small(rng)), -30);
        ones[i] = 1.0 + std::ldexp(static_cast<double>(tiny_step(rng)), -52);
    }
    out.emplace_back("few bits", ties);
    out.emplace_back("one and its neighbours", ones);
    // Huge and tiny magnitudes.
    Values huge = walk(n, 11, 10.0, 1.0), small_values = huge;
    for (double& v : huge) v *= 1e300;
    for (double& v : small_values) v *= 1e-300;
    out.emplace_back("huge", huge);
    out.emplace_back("tiny", small_values);
    // Slow growth across forty orders of magnitude: the scale is chosen again
    // and again.
    Values growth(n);
    for (std::size_t i = 0; i < n; ++i) growth[i] = 1e-20 * std::pow(1.031, static_cast<double>(i)) * (i % 3 == 0 ? -1 : 1);
    out.emplace_back("growth", growth);
    // Spikes far above the rest every 97 rows.
    Values spikes = walk(n, 5, 50.0, 0.3);
    for (std::size_t i = 0; i < n; i += 97) spikes[i] = 3e15;
    out.emplace_back("spikes", spikes);
    // Prices with two decimals, every 30th divided by 3: windows on and off
    // the grid.
    Values mixed = walk(n, 9, 80.0, 0.4);
    for (std::size_t i = 0; i < n; ++i) mixed[i] = std::round(mixed[i] * 100.0) / 100.0 / (i % 30 == 0 ? 3.0 : 1.0);
    out.emplace_back("mixed", mixed);
    return out;
}

TEST(WindowTotals, EveryRowIsItsWindowsExactValueRoundedOnce) {
    for (const auto& [name, x] : shapes()) {
        for (const std::size_t w : {2, 3, 4, 5, 20, 64, 257}) {
            expect_every_row_exact(name.c_str(), x, w);
        }
        // Windows alone (a series of one window takes the single-row road,
        // not the batches).
        for (const std::size_t w : {3, 20}) {
            for (std::size_t i = w - 1; i < 600; ++i) {
                const Values window(x.begin() + static_cast<std::ptrdiff_t>(i + 1 - w),
                                    x.begin() + static_cast<std::ptrdiff_t>(i + 1));
                ASSERT_TRUE(same_bits(rolling_mean(window, static_cast<std::int64_t>(w)).back(),
                                      expected_row(x, i, w, true)))
                    << name << ", window " << w << " alone, row " << i;
                ASSERT_TRUE(same_bits(rolling_sum(window, static_cast<std::int64_t>(w)).back(),
                                      expected_row(x, i, w, false)))
                    << name << ", window " << w << " alone, row " << i;
            }
        }
    }
}

TEST(WindowTotals, MeansHalfWayBetweenTwoDoublesGoToTheEvenOne) {
    const double u = 0x1p-52;  // an ulp of 1
    struct Case {
        Values x;
        std::int64_t window;
        double mean;
    };
    const Case cases[] = {
        {{1.0, 1.0 + u}, 2, 1.0},                          // 1 + u/2: 1 is even
        {{1.0 + u, 1.0 + 2 * u}, 2, 1.0 + 2 * u},          // 1 + 1.5u: 1 + 2u is even
        {{-1.0 - u, -1.0 - 2 * u}, 2, -1.0 - 2 * u},
        {{2.0 - u, 2.0}, 2, 2.0},                          // below a power of two the steps halve
        {{2.0, 2.0 + 2 * u}, 2, 2.0},                      // 2 + u: half way to 2 + 2u
        {{2.0 - u, 2.0 - u, 2.0, 2.0}, 4, 2.0},            // 2 - u/2 again
        {{1.0 + u, 1.0, 1.0, 1.0}, 4, 1.0},                // 1 + u/4: not a tie, nearer 1
        {{1.0 + u, 1.0 + u, 1.0, 1.0}, 4, 1.0},            // 1 + u/2
        {{1.0 + 3 * u, 1.0 + 3 * u, 1.0, 1.0}, 4, 1.0 + 2 * u},  // 1 + 1.5u
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testing::exact_quotient(c.x, static_cast<double>(c.window)), c.mean);  // the reference agrees
        // Alone, and repeated: every later window holds the same values in
        // another order, and goes through the batch loops.
        Values repeated;
        for (int k = 0; k < 40; ++k) repeated.insert(repeated.end(), c.x.begin(), c.x.end());
        for (const Values* x : {&c.x, static_cast<const Values*>(&repeated)}) {
            const Values means = rolling_mean(*x, c.window);
            for (std::size_t i = static_cast<std::size_t>(c.window) - 1; i < x->size(); ++i) {
                ASSERT_EQ(means[i], c.mean) << ::testing::PrintToString(c.x) << ", row " << i;
            }
        }
    }
    // Windows of twenty values 1 + k ulps, k in 0..7: about one mean in
    // twenty lies half way between two doubles.
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<int> k(0, 7);
    Values x(2000);
    for (double& v : x) v = 1.0 + u * static_cast<double>(k(rng));
    std::size_t ties = 0;
    for (std::size_t i = 19; i < x.size(); ++i) {
        double units = 0;
        for (std::size_t j = i - 19; j <= i; ++j) units += (x[j] - 1.0) / u;
        ties += std::fmod(units, 20.0) == 10.0;
    }
    EXPECT_GT(ties, 50U);
    expect_every_row_exact("ties of twenty", x, 20);
    // Each window alone: a series of one window takes the single-row road.
    for (std::size_t i = 19; i < x.size(); ++i) {
        const Values window(x.begin() + static_cast<std::ptrdiff_t>(i - 19), x.begin() + static_cast<std::ptrdiff_t>(i + 1));
        ASSERT_EQ(rolling_mean(window, 20).back(), testing::exact_quotient(window, 20.0)) << "row " << i;
    }
}

TEST(WindowTotals, SumsCancellingToZeroOrNearlySo) {
    // Thirds and sevenths (off the grid) that cancel exactly, or leave the
    // smallest differences.
    const double third = 1.0 / 3.0, seventh = 1.0 / 7.0;
    const Values x = {third, -third, seventh, -seventh, 1e-3 / 3, -1e-3 / 3, third, -third * (1 + 0x1p-52),
                      seventh,  -seventh + 0x1p-60};
    for (std::size_t w : {2, 4, 6}) {
        const Values sums = rolling_sum(x, static_cast<std::int64_t>(w));
        const Values means = rolling_mean(x, static_cast<std::int64_t>(w));
        for (std::size_t i = w - 1; i < x.size(); ++i) {
            EXPECT_TRUE(same_bits(sums[i], expected_row(x, i, w, false))) << w << " " << i << ": " << sums[i];
            EXPECT_TRUE(same_bits(means[i], expected_row(x, i, w, true))) << w << " " << i << ": " << means[i];
        }
    }
    // An exact zero is +0.0, whatever the signs on the way.
    const Values zero = rolling_sum(Values{third, -third}, 2);
    EXPECT_TRUE(same_bits(zero[1], 0.0));
    EXPECT_TRUE(same_bits(rolling_mean(Values{-third, third}, 2)[1], 0.0));
}

TEST(WindowTotals, ValuesTooFarApartOrAtTheEdgesOfTheRange) {
    struct Case {
        Values x;
        std::int64_t window;
        double sum, mean;
    };
    const double big = 0x1p41, bigger = 0x1p45;
    const Case cases[] = {
        // Within and beyond what one pair of doubles holds for two values.
        {{1.0 / 3, big / 3}, 2, 1.0 / 3 + big / 3, (1.0 / 3 + big / 3) / 2},
        {{1.0 / 3, bigger / 3}, 2, 1.0 / 3 + bigger / 3, (1.0 / 3 + bigger / 3) / 2},
        {{1e-300 / 3, 1e300 / 3}, 2, 1e300 / 3, 1e300 / 6},
        // The largest values: a sum beyond the range, a mean within it.
        {{1.7e308, 1.7e308}, 2, Inf, 1.7e308},
        {{-1.7e308, -1.7e308, 1.7e308}, 3, -1.7e308, -1.7e308 / 3},
        // Subnormal values: sums exact, means rounded once.
        {{0x1p-1074, 0x1p-1074, 0x1p-1074}, 3, 0x1p-1073 + 0x1p-1074, 0x1p-1074},
        {{0x1p-1074, 0x1p-1073}, 2, 0x1p-1073 + 0x1p-1074, 0x1p-1073},  // 1.5 units: to even
        {{5e-324, 1e-310}, 2, 5e-324 + 1e-310, std::ldexp(std::round(std::ldexp(1e-310 + 5e-324, 1073)), -1074)},
    };
    for (const Case& c : cases) {
        const Values sums = rolling_sum(c.x, c.window), means = rolling_mean(c.x, c.window);
        EXPECT_TRUE(same_bits(sums.back(), c.sum)) << ::testing::PrintToString(c.x) << ": " << sums.back();
        EXPECT_TRUE(same_bits(means.back(), c.mean)) << ::testing::PrintToString(c.x) << ": " << means.back();
    }
    // The same pairs inside longer series, reached from every side.
    Values x;
    for (const Case& c : cases) x.insert(x.end(), c.x.begin(), c.x.end());
    const Values sums = rolling_sum(x, 2), means = rolling_mean(x, 2);
    for (std::size_t i = 1; i < x.size(); ++i) {
        const Values pair = {x[i - 1], x[i]};
        EXPECT_TRUE(same_bits(sums[i], rolling_sum(pair, 2)[1])) << i;
        EXPECT_TRUE(same_bits(means[i], rolling_mean(pair, 2)[1])) << i;
    }
}

TEST(WindowTotals, WindowsOfOneAreTheValuesThemselves) {
    const Values x = {0.1, -0.0, 1.0 / 3, NaN, -Inf, 5e-324, -1e308};
    for (const auto& op : {rolling_sum, rolling_mean}) {
        const Values out = op(x, 1);
        EXPECT_TRUE(same_bits(out[1], 0.0));  // a zero is +0.0, as every sum
        for (std::size_t i : {0, 2, 3, 4, 5, 6}) EXPECT_TRUE(same_bits(out[i], x[i])) << i;
    }
}

TEST(WindowTotals, MissingAndInfiniteValuesDecideTheirWindowsOnly) {
    Values x = walk(400, 13, 20.0, 0.5);
    x[50] = NaN;
    x[120] = Inf;
    x[200] = Inf;
    x[205] = -Inf;
    x[300] = NaN;
    x[301] = 1e-30;  // then a value too small for the pair of doubles
    for (std::size_t w : {2, 7, 20}) {
        expect_every_row_exact("holes", x, w);
    }
    // Values not finite every few rows: windows decided by them follow each
    // other, with finite windows between them or not.
    Values often = walk(600, 17, -3.0, 0.5);
    for (std::size_t i = 0; i < often.size(); i += 10) often[i] = NaN;
    for (std::size_t i = 5; i < often.size(); i += 23) often[i] = i % 2 == 0 ? Inf : -Inf;
    for (std::size_t w : {2, 3, 9, 10, 11, 20}) {
        expect_every_row_exact("holes often", often, w);
    }
}

// ---- The batch loops at both widths ----------------------------------------------

TEST(SplitLoops, BothWidthsGiveTheExactMeansAndStopAtTheFirstValueOutsideTheScale) {
    std::vector<int> widths = {2};
    if (window_detail::wide_lanes_available()) widths.push_back(4);
    // Values of few bits (many ties) and ordinary ones, at one scale.
    std::mt19937_64 rng(19);
    std::uniform_int_distribution<int> small(-64, 64);
    std::normal_distribution<double> price(100.0, 20.0);
    const std::size_t n = 1000, w = 20;
    Values x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = i % 2 == 0 ? 96.0 + std::ldexp(small(rng), -40) : price(rng);
    x[777] = 1e-20;  // outside the scale
    const int g = -20;  // values up to 2^(g + 52 - 5) = 2^27, from 2^(g + 5)
    const window_detail::SplitScale scale{std::ldexp(1.5, 52 + g), std::ldexp(1.0, g + 5), std::ldexp(1.0, g + 47)};
    for (const int lanes : widths) {
        SCOPED_TRACE(std::to_string(lanes) + " lanes");
        double hi_sum = 0.0, lo_sum = 0.0;
        for (std::size_t i = 0; i < w; ++i) {
            const double hi = (x[i] + scale.round) - scale.round;
            hi_sum += hi;
            lo_sum += x[i] - hi;
        }
        Values hi(n), lo(n), out(n);
        std::vector<std::uint32_t> undecided(n);
        const std::size_t done =
            window_detail::split_sums_on(lanes, x.data() + w, w, n - w, scale, hi_sum, lo_sum, hi.data(), lo.data());
        ASSERT_EQ(done, 777 - w);
        EXPECT_EQ(hi_sum, hi[done - 1]);
        EXPECT_EQ(lo_sum, lo[done - 1]);
        const std::size_t left =
            window_detail::split_means_on(lanes, hi.data(), lo.data(), done, w, out.data(), undecided.data());
        std::size_t next = 0;
        for (std::size_t j = 0; j < done; ++j) {
            const std::size_t row = w + j;
            const std::span<const double> window(x.data() + row + 1 - w, w);
            ASSERT_EQ(hi[j] + lo[j], testing::exact_sum(window)) << "row " << row;
            if (next < left && undecided[next] == j) {
                ++next;
                continue;
            }
            ASSERT_EQ(out[j], testing::exact_quotient(window, static_cast<double>(w))) << "row " << row;
        }
        EXPECT_EQ(left, 0U);  // ties included, every mean of these was decided
    }
}

}  // namespace
}  // namespace norvik::core::series
