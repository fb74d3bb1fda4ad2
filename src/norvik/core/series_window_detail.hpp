#pragma once
// Private to the window sources (series_window*.cpp): the paisa grid, the
// counts of values no sum can carry and the scales of the split sums, which
// the window sums, means and variances share.
//
// Every product here and in the window sources is rounded on its own: the
// exact-product steps (Dekker's split, a square's error, the variance's error
// terms) are exact only if no product is fused into the addition or
// subtraction that takes it, which would round once instead of twice. So
// every source that includes this header is compiled with -ffp-contract=off
// (core's CMakeLists, and the tests' for their oracles); fused products are
// asked for by name (std::fma, __builtin_fma) where they are meant.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <utility>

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
// Rows a batch of the window loops, and the mark of no row.
inline constexpr std::size_t kRows = 256;
inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Whole hundredths of v when v is the nearest double to them (and within
// the bound above), else kOffGrid (finite) or kNonFinite.
inline std::int64_t grid_units(double v) {
    const double y = v * 100.0;
    if (!(std::fabs(y) <= kGridUnitsMax)) return std::isfinite(v) ? kOffGrid : kNonFinite;
    const double r = (y + kRound) - kRound;
    return r / 100.0 == v ? static_cast<std::int64_t>(r) : kOffGrid;
}

// The grid road's cursor over one series, shared by the sums, means and
// variances. Of its two rows, `checked` is the latest whose value has been
// tested against the grid and `last_off` the latest at or before it known to
// hold a value off the grid (or not finite; -1 for none): every value in
// (last_off, checked] is on the grid. So a window lies on the grid alone
// exactly when last_off is before it and checked within it, and each value
// is tested once.
class GridCursor {
public:
    GridCursor(std::span<const double> x, std::size_t w) : x_(x), w_(w), grid_(w <= kGridWindowMax) {}

    // Whether the window of row r holds a value off the grid (or not
    // finite); always, for windows too long for the grid. Asked only when
    // the latest one known leaves the window.
    bool window_has_off(std::size_t r) {
        const auto row = static_cast<std::ptrdiff_t>(r);
        if (!grid_) {
            last_off_ = std::max(last_off_, row);
            return true;
        }
        const std::ptrdiff_t first = row - static_cast<std::ptrdiff_t>(w_) + 1;
        if (last_off_ >= first) return true;
        if (checked_ >= row) return false;
        for (std::ptrdiff_t j = row; j > checked_ && j >= first; --j) {
            if (grid_units(x_[static_cast<std::size_t>(j)]) <= kNonFinite) {
                last_off_ = j;
                checked_ = row;
                return true;
            }
        }
        last_off_ = std::max(last_off_, first - 1);  // nothing before the window matters again
        checked_ = row;
        return false;
    }

    // The grid road's loops found rows up to r on the grid.
    void on_grid_through(std::size_t r) { checked_ = static_cast<std::ptrdiff_t>(r); }
    // They found row r off it: the road stops there. Returns r.
    std::size_t off_grid_at(std::size_t r) {
        last_off_ = checked_ = static_cast<std::ptrdiff_t>(r);
        return r;
    }

    // Of the `len` rows from r (whose window holds a value off the grid),
    // how many come before the first whose window may be on the grid alone:
    // the roads off the grid do those, then hand back.
    std::size_t rows_off_grid(std::size_t r, std::size_t len) {
        while (static_cast<std::size_t>(last_off_) + w_ < r + len) {
            const std::size_t row = static_cast<std::size_t>(last_off_) + w_;
            if (!window_has_off(row)) return row - r;
        }
        return len;
    }

private:
    std::span<const double> x_;
    std::size_t w_;
    bool grid_;  // whether windows may be summed on the grid
    std::ptrdiff_t last_off_ = -1, checked_ = -1;
};

// Two lanes at a time where the compiler's own vectoriser would not (its
// cheap model at -O2 declines loops with a remainder): the grid test and the
// divisions bound the speed of the grid roads.
using GridLanes = double __attribute__((vector_size(16)));
using GridMask = std::int64_t __attribute__((vector_size(16)));

inline GridLanes load_pair(const double* p) {
    GridLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void divide(double* out, std::size_t len, double den) {
    const GridLanes by = {den, den};
    std::size_t j = 0;
    for (; j + 2 <= len; j += 2) {
        const GridLanes q = load_pair(out + j) / by;
        std::memcpy(out + j, &q, sizeof q);
    }
    for (; j < len; ++j) out[j] /= den;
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

// floor(log2 |v|) of a finite nonzero v.
inline int exponent_of(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased != 0) return biased - 1023;
    return 64 - std::countl_zero(bits & ((std::uint64_t{1} << 52) - 1)) - 1075;
}

// Exponents standing for "no nonzero value yet".
inline constexpr int kNoTop = -100'000, kNoBottom = 100'000;

// The scale for a window whose nonzero magnitudes lie in [2^bottom,
// 2^(top+1)), if any fits: half way between the bounds. Scales keep the
// values they admit within [2^smallest, 2^largest): by default normal
// (g + L >= -1022) with the rounding constant finite.
inline std::optional<int> scale_between(int top, int bottom, int log_w, int smallest = -1022, int largest = 1023) {
    const int lowest = std::max(top + 1 - 52 + log_w, smallest - log_w);
    const int highest = std::min(bottom - log_w, largest - 52);
    if (lowest > highest) return std::nullopt;
    return lowest + (highest - lowest) / 2;
}

inline SplitScale split_scale(int g, int log_w) {
    return {std::ldexp(1.5, 52 + g), std::ldexp(1.0, g + log_w), std::ldexp(1.0, g + 52 - log_w)};
}

// The largest and smallest exponents of the finite nonzero values of a
// sliding window (monotonic queues of (row, exponent)).
class ExponentRange {
public:
    void clear() {
        top_.clear();
        bottom_.clear();
    }
    void push(std::size_t row, int e) {
        while (!top_.empty() && top_.back().second <= e) top_.pop_back();
        top_.emplace_back(row, e);
        while (!bottom_.empty() && bottom_.back().second >= e) bottom_.pop_back();
        bottom_.emplace_back(row, e);
    }
    void drop_before(std::size_t first) {
        while (!top_.empty() && top_.front().first < first) top_.pop_front();
        while (!bottom_.empty() && bottom_.front().first < first) bottom_.pop_front();
    }
    int top() const { return top_.empty() ? kNoTop : top_.front().second; }
    int bottom() const { return bottom_.empty() ? kNoBottom : bottom_.front().second; }

private:
    std::deque<std::pair<std::size_t, int>> top_, bottom_;
};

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

// ---- Split window moments (series_window_var.cpp) --------------------------

// The scales of a window's values, of their squares rounded (sq = RN(v * v))
// and of those roundings' errors (v * v - sq, a double): each value must
// belong to all three. Squares are kept within [2^-800, 2^800) (so values
// within [2^-400, 2^400)), where every product the variance forms is exact
// the same way with fused multiply-add or with Dekker's split.
struct MomentScales {
    SplitScale value, square, error;
};
inline constexpr int kSquareSmallest = -800, kSquareLargest = 800;

// v * v - RN(v * v), exactly.
inline double square_error(double v, double sq) { return std::fma(v, v, -sq); }

inline bool valid_at(const MomentScales& scales, double x) {
    if (!valid_at(scales.value, x)) return false;
    const double sq = x * x;
    return valid_at(scales.square, sq) && valid_at(scales.error, square_error(x, sq));
}

// The split sums of one window: hi + lo parts of the sum of its values, of
// its rounded squares and of those squares' errors.
struct MomentSums {
    double v_hi = 0.0, v_lo = 0.0, q_hi = 0.0, q_lo = 0.0, e_hi = 0.0, e_lo = 0.0;
};

// Per row, the same six sums (arrays of at least the rows asked for).
struct MomentRows {
    double *v_hi, *v_lo, *q_hi, *q_lo, *e_hi, *e_lo;
};

// As split_sums for the three sums: row j's sums go to rows.*[j], carried
// on from `sums`. The leaving values must belong to the scales. Returns the
// first j whose entering value does not (len when all do).
std::size_t moment_sums(const double* in, std::size_t w, std::size_t len, const MomentScales& scales, MomentSums& sums,
                        const MomentRows& rows);

// out[j] = the sample variance of the window whose sums are rows.*[j], as
// variance_from_pairs gives it from the exact sums (w at least 2); rows
// where the quick test cannot prove the rounding of the squares' sum, and
// rows whose variance is so small that the window may hold equal values
// only (below 2^-90 times its sum of squares), go to `undecided` (their
// out[j] unspecified). Returns how many there are.
std::size_t moment_variances(const MomentRows& rows, std::size_t len, std::size_t w, double* out,
                             std::uint32_t* undecided);

std::size_t moment_sums_on(int lanes, const double* in, std::size_t w, std::size_t len, const MomentScales& scales,
                           MomentSums& sums, const MomentRows& rows);
std::size_t moment_variances_on(int lanes, const MomentRows& rows, std::size_t len, std::size_t w, double* out,
                                std::uint32_t* undecided);

// The sample variance from the exact sum of the values (s_hi + s_lo, s_hi
// the sum correctly rounded and s_lo the rest rounded) and of their squares
// (q_hi + q_lo, the same way), in double-double arithmetic: w * q - s^2
// with the products' errors kept, over w * (w - 1), never below 0.
inline double variance_from_pairs(double s_hi, double s_lo, double q_hi, double q_lo, double w) {
    const double wq = w * q_hi, wq_err = std::fma(w, q_hi, -wq) + w * q_lo;
    const double ss = s_hi * s_hi, ss_err = std::fma(s_hi, s_hi, -ss) + (2.0 * s_hi) * s_lo;
    const double spread = (wq - ss) + (wq_err - ss_err);
    return std::max(0.0, spread / (w * (w - 1.0)));
}

}  // namespace norvik::core::series::window_detail
