// Rolling variances against each window's value computed window by window by
// an independent road: the integer sums of hundredths on the grid, and off it
// the exact sums of the values and of their squares (Shewchuk's partials),
// each taken to two doubles and put through the one variance formula. On the
// data where the split sums and their rounding test could go wrong: sums of
// squares half way between two doubles or next to a power of two, values of
// few bits, values at the edges of the squares' range, tiny and huge values,
// windows of equal values, missing and infinite values, and window sizes on
// either side of the loops' lanes and batches. Off the grid, each row is also
// held against the true variance of its window, in exact integer arithmetic,
// within the error bound that series.hpp states.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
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

bool on_paisa_grid(double v, std::int64_t& k) {
    if (!(std::fabs(v) * 100.0 <= 0x1p40)) return false;
    k = std::llround(v * 100.0);
    return static_cast<double>(k) / 100.0 == v;
}

// The exact sum as two doubles: the sum correctly rounded, then the rest
// correctly rounded.
std::pair<double, double> pair_of(const testing::Partials& sum) {
    const double hi = sum.rounded();
    testing::Partials rest = sum;
    rest.add(-hi);
    return {hi, rest.rounded()};
}

// What row i of rolling_var must be.
double expected_variance(const Values& x, std::size_t i, std::size_t w) {
    const std::span<const double> window(x.data() + i + 1 - w, w);
    bool finite = true, grid = true, equal = true;
    __int128 units = 0, squares = 0;
    for (double v : window) {
        finite = finite && std::isfinite(v);
        equal = equal && v == window[0];
        std::int64_t k = 0;
        grid = grid && on_paisa_grid(v, k);
        units += k;
        squares += static_cast<__int128>(k) * k;
    }
    if (!finite) return NaN;
    if (grid) {
        // The integer numerator as two doubles, then their exact quotient.
        const __int128 num = static_cast<__int128>(w) * squares - units * units;
        const auto hi = static_cast<double>(num);
        const auto lo = static_cast<double>(num - static_cast<__int128>(hi));
        const Values parts = {hi, lo};
        return num == 0 ? 0.0 : testing::exact_quotient(parts, static_cast<double>(w * (w - 1) * 10'000));
    }
    if (equal) return 0.0;
    testing::Partials sum, sum_of_squares;
    for (double v : window) {
        const double sq = v * v;
        sum.add(v);
        sum_of_squares.add(sq);
        sum_of_squares.add(std::fma(v, v, -sq));
    }
    const auto [s_hi, s_lo] = pair_of(sum);
    const auto [q_hi, q_lo] = pair_of(sum_of_squares);
    return window_detail::variance_from_pairs(s_hi, s_lo, q_hi, q_lo, static_cast<double>(w));
}

void expect_every_row_exact(const std::string& name, const Values& x, std::size_t w) {
    const Values var = rolling_var(x, static_cast<std::int64_t>(w));
    const Values sd = rolling_std(x, static_cast<std::int64_t>(w));
    for (std::size_t i = 0; i + 1 < std::min(w, x.size()); ++i) {
        ASSERT_TRUE(std::isnan(var[i]) && std::isnan(sd[i])) << name << ": row " << i;
    }
    for (std::size_t i = w - 1; i < x.size(); ++i) {
        const double expected = expected_variance(x, i, w);
        ASSERT_TRUE(same_bits(var[i], expected)) << name << ", window " << w << ", row " << i << ": " << var[i]
                                                 << " vs " << expected;
        ASSERT_TRUE(same_bits(sd[i], std::sqrt(expected))) << name << ", window " << w << ", row " << i;
    }
}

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
    constexpr std::size_t n = 2500;
    // A walk that crosses zero, with exact zeros and values very near it.
    Values crossing = walk(n, 38, 3.0, 0.5);
    crossing[700] = 0.0;
    crossing[701] = 1e-9;
    crossing[1500] = -1e-14;
    out.emplace_back("walk crossing zero", crossing);
    // Positive prices off the grid with one tiny value early and one so tiny
    // that its square leaves the squares' range.
    Values positive = walk(n, 42, 100.0, 0.5);
    positive[100] = 1e-6;
    positive[2000] = 1e-200;
    out.emplace_back("positive with tiny values", positive);
    // Returns around zero, some exactly zero.
    Values returns = walk(n, 7, 0.0, 0.01);
    for (std::size_t i = n - 1; i > 0; --i) returns[i] = returns[i] - returns[i - 1];
    for (std::size_t i = 0; i < n; i += 37) returns[i] = 0.0;
    out.emplace_back("returns", returns);
    // Values of few bits: 1 + k 2^-26 squares exactly to 1 + k 2^-25 + k^2
    // 2^-52, so sums of squares land half way between two doubles often,
    // and next to 16 and 32 (windows of 16 and 32 such values).
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> small(-8, 8), tiny_step(-4, 4);
    Values ties(n), ones(n);
    for (std::size_t i = 0; i < n; ++i) {
        ties[i] = 1.0 + std::ldexp(static_cast<double>(small(rng)), -26);
        ones[i] = 1.0 + std::ldexp(static_cast<double>(tiny_step(rng)), -52);  // squares' errors of a bit or two
    }
    out.emplace_back("squares on ties", ties);
    out.emplace_back("one and its neighbours", ones);
    // At the edges of the squares' range [2^-800, 2^800) and beyond it.
    for (const double scale : {0x1p399, 0x1p-399, 1e150, 1e-150}) {
        Values v = walk(n, 11, 10.0, 1.0);
        for (double& x : v) x *= scale / 16;
        out.emplace_back("walk times " + std::to_string(scale), v);
    }
    // Spikes far above the rest, and slow growth over many orders of
    // magnitude: the scales are chosen again and again.
    // Far from zero beside its spread: the squares' sum cancels in all but
    // its last few dozen bits.
    out.emplace_back("far from zero", walk(n, 13, 1e6, 1e-3));
    Values spikes = walk(n, 5, 50.0, 0.3);
    for (std::size_t i = 0; i < n; i += 97) spikes[i] = 3e15 / 7;
    out.emplace_back("spikes", spikes);
    Values growth(n);
    for (std::size_t i = 0; i < n; ++i) growth[i] = 1e-20 * std::pow(1.031, static_cast<double>(i)) * (i % 3 == 0 ? -1 : 1);
    out.emplace_back("growth", growth);
    // Prices with two decimals, every 30th divided by 3, runs of one value
    // off the grid, missing and infinite values: every road and the moves
    // between them.
    Values mixed = walk(n, 9, 80.0, 0.4);
    for (std::size_t i = 0; i < n; ++i) mixed[i] = std::round(mixed[i] * 100.0) / 100.0 / (i % 30 == 0 ? 3.0 : 1.0);
    for (std::size_t i = 600; i < 900; ++i) mixed[i] = 1.0 / 3.0;
    for (std::size_t i = 1200; i < 1210; ++i) mixed[i] = 0.7 / 3.0;
    mixed[1500] = NaN;
    mixed[1800] = Inf;
    mixed[1801] = -Inf;
    out.emplace_back("mixed", mixed);
    return out;
}

// Windows on either side of the loops' lanes (2 and 4), of the scales'
// steps (ceil(log2 w) changes after 8, 16, 32) and of the batches (256 rows).
constexpr std::size_t kWindows[] = {2, 3, 4, 5, 7, 8, 9, 16, 17, 20, 31, 32, 33, 255, 256, 257};

TEST(RollingVar, EveryRowIsTheFormulaOfItsWindowsExactSums) {
    for (const auto& [name, x] : shapes()) {
        for (const std::size_t w : kWindows) expect_every_row_exact(name, x, w);
        // Windows alone: a series of one window takes the single-row road.
        for (const std::size_t w : {3, 20}) {
            for (std::size_t i = w - 1; i < 400; ++i) {
                const Values window(x.begin() + static_cast<std::ptrdiff_t>(i + 1 - w),
                                    x.begin() + static_cast<std::ptrdiff_t>(i + 1));
                ASSERT_TRUE(same_bits(rolling_var(window, static_cast<std::int64_t>(w)).back(),
                                      expected_variance(x, i, w)))
                    << name << ", window " << w << " alone, row " << i;
            }
        }
    }
}

TEST(RollingVar, OnTheGridAtEverySizeIsTheExactVarianceRoundedOnce) {
    // Paisa walks whose values cross the largest size the grid's sums take
    // in doubles (k with (w k)^2 <= 2^53), now and then far beyond it (sums of
    // squares beyond 64 bits, numerators beyond 2^53), and back.
    for (const std::size_t w : {2, 3, 20, 257}) {
        std::int64_t limit = 1;
        while ((static_cast<__int128>(w) * (limit + 1)) * (static_cast<__int128>(w) * (limit + 1)) <= (__int128{1} << 53)) {
            ++limit;
        }
        std::mt19937_64 rng(w);
        std::uniform_int_distribution<std::int64_t> step(-2, 2), pick(0, 999);
        // Stretches of 400 rows around these levels, each entered with a jump;
        // in the last, values of 2^40 units and of both signs now and then.
        const std::int64_t levels[] = {limit - 300, limit * 3 / 2, limit, limit - 2, limit * 4, limit / 2, limit};
        Values x(2800);
        std::int64_t k = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            k = i % 400 == 0 ? levels[i / 400] : k + step(rng);
            const std::int64_t r = i >= 2400 ? pick(rng) : 999;
            const std::int64_t units = r < 30 ? (std::int64_t{1} << 40) - r : r < 60 ? -k : k;
            x[i] = static_cast<double>(units) / 100.0;
        }
        expect_every_row_exact("grid near " + std::to_string(limit) + " paisa", x, w);
    }
}

// ---- The bound off the grid, against exact rational arithmetic --------------

using BigInt = boost::multiprecision::cpp_int;

// x = m 2^e with m an integer of at most 53 bits (x finite and nonzero).
std::pair<std::int64_t, int> integer_and_exponent(double x) {
    int e = 0;
    const double f = std::frexp(x, &e);
    return {static_cast<std::int64_t>(std::ldexp(f, 53)), e - 53};
}

// Whether |result - V| <= 3 * 2^-53 * V + 2^-101 * Q / (w - 1), where V is
// the sample variance of the window and Q the sum of its squares, both exact:
// the bound series.hpp states off the grid. With every value m_i 2^L (L the
// lowest exponent of the series), sum s = sum m_i and squares q = sum m_i^2
// as integers, V = (w q - s^2) 2^(2L) / (w (w - 1)); both sides are scaled by
// w (w - 1) 2^-base to integers and compared exactly.
struct BoundCheck {
    bool holds;
    double ratio;  // |result - V| over the bound, roughly
};
BoundCheck check_bound(double result, const BigInt& s, const BigInt& q, int lowest, std::size_t w) {
    const BigInt num = BigInt(w) * q - s * s;
    const BigInt den = BigInt(w) * BigInt(w - 1);
    std::int64_t m = 0;
    int e = 2 * lowest;
    if (result != 0.0) std::tie(m, e) = integer_and_exponent(result);
    const int base = std::min(e, 2 * lowest - 101);
    BigInt error = ((BigInt(m) * den) << (e - base)) - (num << (2 * lowest - base));
    if (error < 0) error = -error;
    const BigInt bound = ((3 * num) << (2 * lowest - 53 - base)) + ((BigInt(w) * q) << (2 * lowest - 101 - base));
    const auto shift = static_cast<unsigned>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(msb(bound)) - 60));
    return {error <= bound, static_cast<double>(error >> shift) / static_cast<double>(bound >> shift)};
}

// Every row whose window holds a value off the grid and none outside the
// stated range (zero, or magnitudes within [2^-400, 2^400]), against the
// window's exact sums, slid row by row.
void expect_rows_within_bound(const std::string& name, const Values& x, std::size_t w) {
    const Values var = rolling_var(x, static_cast<std::int64_t>(w));
    const auto in_range = [](double v) { return v == 0.0 || (std::fabs(v) >= 0x1p-400 && std::fabs(v) <= 0x1p400); };
    int lowest = std::numeric_limits<int>::max();
    for (const double v : x) {
        if (v != 0.0 && in_range(v)) lowest = std::min(lowest, integer_and_exponent(v).second);
    }
    // Each value as an integer of 2^lowest; those outside the range count apart.
    std::vector<BigInt> units(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] != 0.0 && in_range(x[i])) {
            const auto [m, e] = integer_and_exponent(x[i]);
            units[i] = BigInt(m) << (e - lowest);
        }
    }
    std::int64_t k = 0;
    BigInt s = 0, q = 0;
    std::size_t outside = 0, off_grid = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        s += units[i];
        q += units[i] * units[i];
        outside += in_range(x[i]) ? 0 : 1;
        off_grid += on_paisa_grid(x[i], k) ? 0 : 1;
        if (i >= w) {
            const std::size_t j = i - w;
            s -= units[j];
            q -= units[j] * units[j];
            outside -= in_range(x[j]) ? 0 : 1;
            off_grid -= on_paisa_grid(x[j], k) ? 0 : 1;
        }
        if (i + 1 < w || outside != 0 || off_grid == 0) continue;
        const BoundCheck c = check_bound(var[i], s, q, lowest, w);
        ASSERT_TRUE(c.holds) << name << ", window " << w << ", row " << i << ": " << var[i] << " is " << c.ratio
                             << " times the bound from the exact variance";
    }
}

TEST(RollingVar, OffTheGridIsWithinTheStatedBoundOfTheExactVariance) {
    for (const auto& [name, x] : shapes()) {
        for (const std::size_t w : kWindows) expect_rows_within_bound(name, x, w);
    }
}

TEST(RollingVar, ALaterStartChangesNothing) {
    for (const auto& [name, x] : shapes()) {
        for (const std::size_t w : {2, 5, 20, 257}) {
            const Values whole = rolling_var(x, static_cast<std::int64_t>(w));
            for (const std::size_t start : {1, 3, 4, 5, 19, 255, 256, 257, 300, 1001}) {
                const Values later = rolling_var(std::span(x).subspan(start), static_cast<std::int64_t>(w));
                for (std::size_t i = start + w - 1; i < x.size(); ++i) {
                    ASSERT_TRUE(same_bits(later[i - start], whole[i]))
                        << name << ", window " << w << ": row " << i << " from row " << start;
                }
            }
        }
    }
}

TEST(RollingVar, EqualValuesOffTheGridGiveExactlyZero) {
    // Long and short runs, of values whose windows' formula would leave a
    // trace above zero, between other values.
    Values x;
    for (const double v : {1.0 / 3.0, 0.1 / 3.0, 1e10 / 7.0, 1e-7 / 3.0, 0x1p399 / 3.0}) {
        for (const std::size_t run : {1, 19, 20, 21, 300}) {
            x.insert(x.end(), run, v);
            x.push_back(v * 1.5);
        }
    }
    for (const std::size_t w : {2, 20, 257}) {
        const Values var = rolling_var(x, static_cast<std::int64_t>(w));
        std::size_t zeros = 0;
        for (std::size_t i = w - 1; i < x.size(); ++i) {
            const bool equal = std::all_of(x.begin() + static_cast<std::ptrdiff_t>(i + 1 - w),
                                           x.begin() + static_cast<std::ptrdiff_t>(i + 1), [&](double v) { return v == x[i]; });
            if (equal) {
                ASSERT_TRUE(same_bits(var[i], 0.0)) << "window " << w << ", row " << i << ": " << var[i];
                ++zeros;
            } else {
                ASSERT_GT(var[i], 0.0) << "window " << w << ", row " << i;
            }
        }
        EXPECT_GT(zeros, 0U) << "window " << w;
    }
}

// ---- The batch loops at both widths ----------------------------------------------

TEST(MomentLoops, BothWidthsGiveTheFormulaAndStopAtTheFirstValueOutsideTheScales) {
    std::vector<int> widths = {2};
    if (window_detail::wide_lanes_available()) widths.push_back(4);
    const std::size_t w = 20, log_w = 5;
    // Prices near 100 off the grid, values of few bits among them (squares
    // on ties), then one value outside the squares' scale.
    std::mt19937_64 rng(19);
    std::uniform_int_distribution<int> small(-8, 8);
    std::normal_distribution<double> price(100.0, 10.0);
    const std::size_t n = 1000;
    Values x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = i % 2 == 0 ? 96.0 + std::ldexp(small(rng), -20) : price(rng) / 3.0;
    x[777] = 1e-3;  // its square lies 2^40 below the others'
    // Values in [2^4, 2^8): squares in [2^8, 2^16), errors below 2^-37.
    const window_detail::MomentScales scales{window_detail::split_scale(-30, log_w), window_detail::split_scale(-22, log_w),
                                             window_detail::split_scale(-80, log_w)};
    for (std::size_t i = 0; i < 777; ++i) ASSERT_TRUE(window_detail::valid_at(scales, x[i])) << i;
    ASSERT_FALSE(window_detail::valid_at(scales, x[777]));
    for (const int lanes : widths) {
        SCOPED_TRACE(std::to_string(lanes) + " lanes");
        window_detail::MomentSums sums;
        for (std::size_t i = 0; i < w; ++i) {
            const double v = x[i], sq = v * v, err = std::fma(v, v, -sq);
            for (auto [part, scale, hi, lo] : {std::tuple{v, &scales.value, &sums.v_hi, &sums.v_lo},
                                               std::tuple{sq, &scales.square, &sums.q_hi, &sums.q_lo},
                                               std::tuple{err, &scales.error, &sums.e_hi, &sums.e_lo}}) {
                const double h = (part + scale->round) - scale->round;
                *hi += h;
                *lo += part - h;
            }
        }
        std::vector<Values> parts(6, Values(n));
        const window_detail::MomentRows rows{parts[0].data(), parts[1].data(), parts[2].data(),
                                             parts[3].data(), parts[4].data(), parts[5].data()};
        const std::size_t done = window_detail::moment_sums_on(lanes, x.data() + w, w, n - w, scales, sums, rows);
        ASSERT_EQ(done, 777 - w);
        EXPECT_EQ(sums.q_hi, parts[2][done - 1]);
        EXPECT_EQ(sums.e_lo, parts[5][done - 1]);
        Values out(n);
        std::vector<std::uint32_t> undecided(n);
        const std::size_t left = window_detail::moment_variances_on(lanes, rows, done, w, out.data(), undecided.data());
        std::size_t next = 0;
        for (std::size_t j = 0; j < done; ++j) {
            const std::size_t row = w + j;
            if (next < left && undecided[next] == j) {
                ++next;
                continue;
            }
            ASSERT_TRUE(same_bits(out[j], expected_variance(x, row, w))) << "row " << row;
        }
        EXPECT_LT(left, done / 10);
    }
}

}  // namespace
}  // namespace norvik::core::series
