// Rolling sums and means from exact window sums: a row's value is a function
// of its window's values alone, whatever row the series starts at, and so is
// the road that computes it. Three roads:
//
//   - the paisa grid: a window of values that are each the nearest double to
//     a whole number of hundredths is summed as an integer of hundredths, and
//     its sum and mean are that decimal quotient correctly rounded;
//   - the split sums: any other window of finite values whose nonzero
//     magnitudes span at most about 2^(51 - 2 log2 w) (2^41 for 20 rows) is
//     summed exactly in two doubles (below), and its sum and mean are the
//     binary sum and quotient correctly rounded;
//   - the exact sum (ExactSum) for the windows left: values too far apart in
//     size, or not finite (NaN and infinities are counted apart and decide
//     the result on their own, as IEEE addition would).
//
// Split sums. Let L = max(ceil(log2 w), 3). For a scale 2^g, each value x is
// cut into hi = x rounded to a multiple of 2^g (as (x + 1.5 * 2^(52+g)) -
// 1.5 * 2^(52+g)) and lo = x - hi, both exact. A value belongs to the scale
// when it is 0 or 2^(g+L) <= |x| < 2^(g+52-L). Then:
//   - |hi| < 2^(g+52-L) + 2^(g-1), a multiple of 2^g: any sum of up to
//     max(w, 8) hi parts is a multiple of 2^g below 2^(g+53), a double;
//   - |lo| <= 2^(g-1), a multiple of ulp(x) >= 2^(g+L-52): any sum of up to
//     max(w, 8) lo parts is a multiple of 2^(g+L-52) below 2^51 of those
//     units, a double.
// The sums the road forms are window sums and sums of at most 8 parts (the
// changes as rows enter and leave, added up four at a time), so no addition
// rounds, in any order, and hi_sum + lo_sum is the window's exact sum. The
// scale is chosen from a window when needed (half way between the bounds its
// largest and smallest values allow, so it rarely needs choosing again; it
// is kept while each value entering belongs to it). A window takes this road
// exactly when some scale fits its values: its nonzero magnitudes span at
// most 2^(51-2L) (2^41 for 20 rows) and are neither subnormal nor near the
// top of the range.
//
// The sum is hi_sum + lo_sum rounded once: one addition. The mean, for
// w >= 2: with s + c = hi_sum + lo_sum (TwoSum, so |c| <= ulp(s) / 2), a
// candidate z within a few ulps of (s + c) / w comes from q = s / w and the
// residual of q; then r = s - z * w is computed with one rounding (fused
// multiply-add, or Dekker's product). If z is normal (2^-960 <= |z| <=
// 2^990), not a power of two, and g = RN(r + c) has |g| < w * ulp(z) / 2,
// then z is the correctly rounded mean:
//   - |z| < |s| (w >= 2), so s and z * w are multiples of ulp(z) and so is
//     s - z * w; it is a double unless it reaches 2^53 ulp(z), and then
//     |r| >= 2^53 ulp(z) while |c| <= ulp(s) / 2 < 2^52 ulp(z) (|s| is
//     within a factor w of |z|), which fails the test; so r = s - z * w;
//   - so r + c = (s + c) - z * w exactly, and RN is monotonic with
//     w * ulp(z) / 2 a double: |g| < w * ulp(z) / 2 gives
//     |(s + c) / w - z| < ulp(z) / 2, and z is the nearest double (the
//     spacing is ulp(z) on both sides, z not being a power of two).
// Lanes the test leaves undecided (mostly ties: the exact mean of 20 values
// lands half way between two doubles about one row in twenty) are decided
// from the residual held exactly as a pair of doubles (t + e = r + c, where
// |r| < |z| shows r exact), ties to even, powers of two included; what is
// left (results outside that range) rounds from the exact sum of hi_sum and
// lo_sum. Every road rounds the same exact value the same way, so none shows
// in the results.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "norvik/core/exact_sum.hpp"
#include "norvik/core/series.hpp"
#include "norvik/core/series_window_detail.hpp"

namespace norvik::core::series {

namespace {

using detail::kNaN;
using window_detail::divide;
using window_detail::grid_units;
using window_detail::GridLanes;
using window_detail::GridMask;
using window_detail::load_pair;
using window_detail::kGridUnitsMax;
using window_detail::kNonFinite;
using window_detail::kRound;
using window_detail::exponent_of;
using window_detail::ExponentRange;
using window_detail::kNoBottom;
using window_detail::kNoTop;
using window_detail::scale_between;
using window_detail::split_scale;
using window_detail::SplitScale;
using window_detail::valid_at;

// The grid road's batches keep their sums in 64 bits with room to spare.
constexpr std::size_t kGridBatchWindowMax = std::size_t{1} << 20;
using window_detail::kNone;
using window_detail::kRows;

// ---- The grid road's batches ------------------------------------------------------

// change[j] = grid units of in[j] less those of old[j] (old values known to be
// on the grid). Returns len when every in[j] is on the grid, else something
// less (the caller finds the first one off it).
std::size_t grid_changes(const double* in, const double* old, std::size_t len, double* change) {
    const GridLanes hundred = {100.0, 100.0}, round = {kRound, kRound}, limit = {kGridUnitsMax, kGridUnitsMax};
    GridMask ok = {0, 0};  // minus the count of lanes found on the grid
    std::size_t j = 0;
    for (; j + 2 <= len; j += 2) {
        const GridLanes v = load_pair(in + j), y = v * hundred;
        const GridLanes r = (y + round) - round;
        const GridLanes d = r - (((load_pair(old + j) * hundred) + round) - round);
        std::memcpy(change + j, &d, sizeof d);
        ok += (y <= limit) & (y >= -limit) & (r / hundred == v);
    }
    const auto pairs = static_cast<std::int64_t>(j / 2);
    bool all = ok[0] == -pairs && ok[1] == -pairs;
    for (; j < len; ++j) {
        const std::int64_t k = grid_units(in[j]);
        all = all && k > kNonFinite;
        change[j] = static_cast<double>(k) - ((old[j] * 100.0 + kRound) - kRound);
    }
    return all ? len : 0;
}


// Where the latest NaN and infinities of each sign stand: a window holding
// one is decided by them alone, as IEEE addition would decide it.
struct NonFiniteRows {
    std::size_t nan = kNone, pos = kNone, neg = kNone;

    void note(std::size_t row, double v) {
        if (std::isnan(v)) {
            nan = row;
        } else if (std::isinf(v)) {
            (v > 0 ? pos : neg) = row;
        }
    }
    // The sum of the window from row `first` on, when it holds one of them.
    std::optional<double> sum_from(std::size_t first) const {
        const auto in = [first](std::size_t row) { return row != kNone && row >= first; };
        if (in(nan) || (in(pos) && in(neg))) return kNaN;
        if (in(pos)) return std::numeric_limits<double>::infinity();
        if (in(neg)) return -std::numeric_limits<double>::infinity();
        return std::nullopt;
    }
};

// ---- Windows -----------------------------------------------------------------------

enum class Total { sum, mean };

// The rows of one series, each by the road its window's values call for.
template <Total T>
class WindowTotals {
public:
    WindowTotals(std::span<const double> x, std::size_t w, double* out)
        : x_(x),
          n_(x.size()),
          w_(w),
          log_w_(std::max(static_cast<int>(std::bit_width(w - 1)), 3)),
          cursor_(x, w),
          out_(out) {}

    void run() {
        std::size_t r = w_ - 1;
        while (r < n_) r = window_has_off(r) ? binary_road(r) : grid_road(r);
    }

private:
    bool window_has_off(std::size_t r) { return cursor_.window_has_off(r); }

    // ---- The grid road: rows from r while their windows hold grid values
    // only. Returns the first row not done.
    std::size_t grid_road(std::size_t r) {
        units_sum_ = 0;
        for (std::size_t j = r + 1 - w_; j <= r; ++j) units_sum_ += grid_units(x_[j]);
        out_[r] = grid_value();
        ++r;
        if (w_ <= kGridBatchWindowMax) return grid_batches(r);
        for (; r < n_; ++r) {
            const std::int64_t k = grid_units(x_[r]);
            if (k <= kNonFinite) return cursor_.off_grid_at(r);
            units_sum_ += k - grid_units(x_[r - w_]);
            out_[r] = grid_value();
            cursor_.on_grid_through(r);
        }
        return r;
    }

    double grid_value() const {
        return rounded_quotient(units_sum_, T == Total::sum ? 100 : 100 * static_cast<std::uint64_t>(w_));
    }

    // The grid test and the division, which bound the speed, in loops without
    // a carried dependency (so the compiler may do them two at a time); the
    // running integer sum alone in between.
    std::size_t grid_batches(std::size_t first) {
        const double den = T == Total::mean ? 100.0 * static_cast<double>(w_) : 100.0;
        constexpr std::int64_t kExact = std::int64_t{1} << 53;
        std::array<double, kRows> change;
        // The running sum in a local: the rare call below would otherwise
        // keep the member in memory through the loop.
        std::int64_t sum = units_sum_;
        for (std::size_t b = first; b < n_; b += kRows) {
            const std::size_t len = std::min(kRows, n_ - b);
            const double* in = x_.data() + b;
            std::size_t end = grid_changes(in, in - w_, len, change.data());
            if (end != len) {
                end = 0;
                while (grid_units(in[end]) > kNonFinite) ++end;
            }
            std::size_t big = 0;  // rows whose sum is beyond 2^53: rounded apart
            std::array<std::size_t, kRows> wide_rows;  // left uninitialised: filled up to `big`
            std::array<double, kRows> wide_values;
            double* out = out_ + b;
            for (std::size_t j = 0; j < end; ++j) {
                sum += static_cast<std::int64_t>(change[j]);
                out[j] = static_cast<double>(sum);
                if (sum > kExact || sum < -kExact) [[unlikely]] {
                    wide_rows[big] = j;
                    wide_values[big++] = rounded_quotient(sum, static_cast<std::uint64_t>(den));
                }
            }
            divide(out, end, den);
            for (std::size_t j = 0; j < big; ++j) out[wide_rows[j]] = wide_values[j];
            if (end > 0) cursor_.on_grid_through(b + end - 1);
            if (end < len) {
                units_sum_ = sum;
                return cursor_.off_grid_at(b + end);
            }
        }
        units_sum_ = sum;
        return n_;
    }

    // ---- Windows holding a value off the grid: rows from r while they do.
    // Returns the first row not done.
    std::size_t binary_road(std::size_t r) {
        while (r < n_ && window_has_off(r)) {
            if (split_at_ != kNone && split_at_ + 1 == r && valid_at(scale_, x_[r])) {
                r = split_run(r);
            } else if (choose_split(r)) {
                out_[r] = split_value(hi_sum_, lo_sum_);
                split_at_ = r++;
            } else {
                split_at_ = kNone;
                r = exact_run(r);
            }
        }
        return r;
    }

    // Picks a scale that fits the window of row r and sums it split; false
    // when none fits.
    bool choose_split(std::size_t r) {
        int top = kNoTop, bottom = kNoBottom;
        for (std::size_t j = r + 1 - w_; j <= r; ++j) {
            const double v = x_[j];
            if (!std::isfinite(v)) return false;
            if (v == 0.0) continue;
            const int e = exponent_of(v);
            top = std::max(top, e);
            bottom = std::min(bottom, e);
        }
        const std::optional<int> g = scale_between(top, bottom, log_w_);
        if (!g) return false;
        scale_ = split_scale(*g, log_w_);
        hi_sum_ = lo_sum_ = 0.0;
        for (std::size_t j = r + 1 - w_; j <= r; ++j) {
            const double v = x_[j], hi = (v + scale_.round) - scale_.round;
            hi_sum_ += hi;
            lo_sum_ += v - hi;
        }
        return true;
    }

    // Rows from r (whose entering value belongs to the scale; the window of
    // r - 1 is summed split) in batches: the parts' changes, the running
    // sums, the results. Stops before a row whose entering value does not
    // belong to the scale or whose window is on the grid alone.
    std::size_t split_run(std::size_t r) {
        std::array<double, kRows> hi, lo;
        std::array<std::uint32_t, kRows> undecided;
        while (r < n_) {
            const std::size_t full = std::min(kRows, n_ - r);
            const std::size_t len = cursor_.rows_off_grid(r, full);
            const std::size_t m =
                window_detail::split_sums(x_.data() + r, w_, len, scale_, hi_sum_, lo_sum_, hi.data(), lo.data());
            if constexpr (T == Total::sum) {
                for (std::size_t j = 0; j < m; ++j) out_[r + j] = (hi[j] + lo[j]) + 0.0;
            } else {
                const std::size_t u = window_detail::split_means(hi.data(), lo.data(), m, w_, out_ + r, undecided.data());
                for (std::size_t k = 0; k < u; ++k) out_[r + undecided[k]] = exact_mean(hi[undecided[k]], lo[undecided[k]]);
            }
            if (m > 0) split_at_ = r + m - 1;
            r += m;
            if (m < full) return r;
        }
        return r;
    }

    double split_value(double hi, double lo) {
        if constexpr (T == Total::sum) {
            return (hi + lo) + 0.0;  // one rounding; a zero sum is +0.0
        } else {
            return split_mean(hi, lo);
        }
    }

    double split_mean(double hi, double lo);
    // (hi + lo) / w rounded from their exact sum.
    double exact_mean(double hi, double lo) {
        scratch_.clear();
        scratch_.add(hi);
        scratch_.add(lo);
        return scratch_.quotient(w_);
    }

    // ---- The exact road: rows from r (whose window no scale fits) while no
    // scale fits. Returns the first row not done.
    std::size_t exact_run(std::size_t r) {
        const std::size_t start = r;
        bad_ = {};
        for (std::size_t j = r + 1 - w_; j < r; ++j) bad_.note(j, x_[j]);
        bool ranged = false;  // range_ holds the window of the row before
        for (; r < n_; ++r) {
            const double v = x_[r];
            bad_.note(r, v);
            if (r != start && !window_has_off(r)) return r;
            const std::size_t first = r + 1 - w_;
            if (const std::optional<double> sum = bad_.sum_from(first)) {
                out_[r] = T == Total::mean ? *sum / static_cast<double>(w_) : *sum;
                ranged = false;  // no need of the exponents while a value not finite stays
                continue;
            }
            if (ranged) {
                if (v != 0.0) range_.push(r, exponent_of(v));
                range_.drop_before(first);
                if (scale_between(range_.top(), range_.bottom(), log_w_)) return r;
            } else {
                // The first finite window after a value not finite (most often
                // split again at once), or the first row.
                if (r != start && choose_split(r)) {
                    out_[r] = split_value(hi_sum_, lo_sum_);
                    split_at_ = r;
                    return r + 1;
                }
                range_.clear();
                for (std::size_t j = first; j <= r; ++j) {
                    if (x_[j] != 0.0) range_.push(j, exponent_of(x_[j]));
                }
                ranged = true;
            }
            out_[r] = exact_total(r);
        }
        return r;
    }

    // The sum or mean of the finite window of row r from its exact sum, which
    // follows the rows it is asked for (rebuilt when they jump a window).
    double exact_total(std::size_t r) {
        const auto add = [&](double v, bool subtract) {
            if (!std::isfinite(v)) return;
            if (subtract) {
                exact_.subtract(v);
            } else {
                exact_.add(v);
            }
        };
        if (exact_at_ != kNone && r > exact_at_ && r - exact_at_ < w_) {
            for (std::size_t j = exact_at_ + 1; j <= r; ++j) {
                add(x_[j], false);
                add(x_[j - w_], true);
            }
        } else if (exact_at_ != r) {
            exact_.clear();
            for (std::size_t j = r + 1 - w_; j <= r; ++j) add(x_[j], false);
        }
        exact_at_ = r;
        return T == Total::sum ? exact_.value() : exact_.quotient(w_);
    }

    std::span<const double> x_;
    std::size_t n_, w_;
    int log_w_;  // ceil(log2 w), at least 3
    window_detail::GridCursor cursor_;
    double* out_;
    std::int64_t units_sum_ = 0;        // the grid road's window, in hundredths
    SplitScale scale_{};                // the split road's scale
    double hi_sum_ = 0.0, lo_sum_ = 0.0;  // its sums, of the window of row split_at_
    std::size_t split_at_ = kNone;
    NonFiniteRows bad_;    // the exact road's window: values not finite,
    ExponentRange range_;  // the exponents of the others,
    ExactSum exact_;       // their sum (of the window of row exact_at_)
    std::size_t exact_at_ = kNone;
    ExactSum scratch_;
};

// (hi + lo) / w correctly rounded: the batch loops' test on one row, else the
// exact sum (results outside the test's range).
template <Total T>
double WindowTotals<T>::split_mean(double hi, double lo) {
    double mean;
    std::uint32_t undecided;
    if (window_detail::split_means(&hi, &lo, 1, w_, &mean, &undecided) == 0) return mean;
    return exact_mean(hi, lo);
}

template <Total T>
std::vector<double> rolling_total(std::span<const double> x, std::int64_t window) {
    check_window(window);
    const auto w = static_cast<std::size_t>(window);
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, kNaN);
    if (w == 0 || n < w) return out;
    if (w == 1) {
        // A window of one value is that value (a zero is +0.0, as every sum).
        for (std::size_t i = 0; i < n; ++i) out[i] = x[i] + 0.0;
        return out;
    }
    WindowTotals<T>(x, w, out.data()).run();
    return out;
}

}  // namespace

std::vector<double> rolling_sum(std::span<const double> x, std::int64_t window) {
    return rolling_total<Total::sum>(x, window);
}

std::vector<double> rolling_mean(std::span<const double> x, std::int64_t window) {
    return rolling_total<Total::mean>(x, window);
}

}  // namespace norvik::core::series
