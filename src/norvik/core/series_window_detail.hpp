#pragma once
// Private to the window sources (series_window*.cpp): the paisa grid and the
// counts of values no sum can carry, which the window sums, means and
// variances share.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "norvik/core/series_detail.hpp"

namespace norvik::core::series::window_detail {

// Grid units (hundredths) of a value, or one of the two marks below.
inline constexpr std::int64_t kOffGrid = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kNonFinite = kOffGrid + 1;
// Bounds that keep every integer sum below exact: |units| <= 2^40 (values up
// to about 1.1e10) and windows of at most 2^22 rows give sums below 2^62 and
// sums of squares below 2^124.
inline constexpr double kGridUnitsMax = 0x1p40;
inline constexpr std::size_t kGridWindowMax = std::size_t{1} << 22;
inline constexpr double kRound = 0x1.8p52;  // (y + kRound) - kRound is y's nearest integer for |y| < 2^51

// Whole hundredths of v when v is the nearest double to them (and within
// the bound above), else kOffGrid (finite) or kNonFinite.
inline std::int64_t grid_units(double v) {
    const double y = v * 100.0;
    if (!(std::fabs(y) <= kGridUnitsMax)) return std::isfinite(v) ? kOffGrid : kNonFinite;
    const double r = (y + kRound) - kRound;
    return r / 100.0 == v ? static_cast<std::int64_t>(r) : kOffGrid;
}

// Counts of the values of a window that no sum can carry.
struct NonFinite {
    std::size_t nan = 0, pos_inf = 0, neg_inf = 0;

    void add(double v, int sign) {
        std::size_t& c = std::isnan(v) ? nan : (v > 0 ? pos_inf : neg_inf);
        c = sign > 0 ? c + 1 : c - 1;
    }
    bool any() const { return nan + pos_inf + neg_inf != 0; }
    // The sum of a window holding these values, as IEEE addition gives it.
    double sum() const {
        if (nan != 0 || (pos_inf != 0 && neg_inf != 0)) return detail::kNaN;
        return pos_inf != 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
};

// ---- Split window sums (series_window.cpp) ----------------------------------

// A scale 2^g for the split of each value x into hi = x rounded to a multiple
// of 2^g and lo = x - hi. A value belongs to the scale when it is 0 or
// 2^(g + L) <= |x| < 2^(g + 52 - L); sums of up to 2^(L-1) such hi parts, and
// of their lo parts, are then exact in doubles.
struct SplitScale {
    double round;  // 1.5 * 2^(52 + g): (x + round) - round is hi
    double lower;  // 2^(g + L)
    double upper;  // 2^(g + 52 - L)
};

inline bool valid_at(const SplitScale& scale, double x) {
    const double size = std::fabs(x);
    return size < scale.upper && (size >= scale.lower || x == 0.0);
}

// Means in this range go through the quick rounding test; others round from
// the exact sum (subnormal steps, and products near the top of the range).
inline constexpr double kMeanSmallest = 0x1p-960;
inline constexpr double kMeanLargest = 0x1p990;

// For rows 0..len-1: in[j] enters the window and in[j - w] leaves it, and
// hi[j], lo[j] become the window's split sums, carried on from hi_sum and
// lo_sum (which end as those of the last row done). The leaving values must
// belong to the scale. Returns the first j whose entering value does not
// (len when all do).
std::size_t split_sums(const double* in, std::size_t w, std::size_t len, const SplitScale& scale, double& hi_sum,
                       double& lo_sum, double* hi, double* lo);

// out[j] = (hi[j] + lo[j]) / w correctly rounded, for w in [2, 2^24) and
// sums that hi and lo hold exactly; the rows where the quick test cannot
// tell go to `undecided` (at least len entries), their out[j] unspecified.
// Returns how many there are.
std::size_t split_means(const double* hi, const double* lo, std::size_t len, std::size_t w, double* out,
                        std::uint32_t* undecided);

// The same loops at a chosen width: 2 lanes run on any processor, 4 only
// where wide_lanes_available() (AVX2 and FMA). split_sums and split_means
// take the widest; tests run both.
bool wide_lanes_available();
std::size_t split_sums_on(int lanes, const double* in, std::size_t w, std::size_t len, const SplitScale& scale,
                          double& hi_sum, double& lo_sum, double* hi, double* lo);
std::size_t split_means_on(int lanes, const double* hi, const double* lo, std::size_t len, std::size_t w, double* out,
                           std::uint32_t* undecided);

}  // namespace norvik::core::series::window_detail
