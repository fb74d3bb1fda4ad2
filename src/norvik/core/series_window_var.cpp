// Rolling variances and standard deviations from exact window sums: a row's
// value is a function of its window's values alone, whatever row the series
// starts at.
//
// While a window holds only values on the paisa grid, its sum and sum of
// squares are integers of hundredths (64 and 128 bits) and the variance is
// their exact quotient rounded once. Once it holds a finite value off the
// grid, the exact sums of the values and of their squares (each square as two
// doubles) are kept in ExactSum, rebuilt from the window when that starts.
#include <algorithm>
#include <utility>

#include "norvik/core/exact_sum.hpp"
#include "norvik/core/series.hpp"
#include "norvik/core/series_window_detail.hpp"

namespace norvik::core::series {

namespace {

using detail::kNaN;
using window_detail::grid_units;
using window_detail::kGridWindowMax;
using window_detail::kNonFinite;
using window_detail::kOffGrid;
using window_detail::NonFinite;

// The exact sums of a window's values and of their squares. An object apart
// from the window: the window's own fields then stay in registers through
// its loop (a pointer to them never reaches the sums' out-of-line code).
struct ExactMoments {
    ExactSum sum;
    ExactSum squares;
};

// One window sliding over the series, one row at a time. A rebuild of the
// exact sums happens at most once per `w` rows, so the work stays linear.
class VarianceWindow {
public:
    VarianceWindow(std::span<const double> x, std::size_t w, ExactMoments& exact)
        : x_(x), w_(w), grid_(w <= kGridWindowMax), sum_(exact.sum), squares_exact_(exact.squares) {}

    // Row i enters the window, row i - w leaves it.
    void step(std::size_t i) {
        const double in = x_[i];
        const std::int64_t k = units_of(in);
        if (k > kNonFinite) [[likely]] {
            add_units(k);
        } else {
            count(in, k, 1);
        }
        if (i >= w_) {
            const std::int64_t old = units_of(x_[i - w_]);
            if (old > kNonFinite) [[likely]] {
                remove_units(old);
            } else {
                count(x_[i - w_], old, -1);
            }
        }
        run_ = (i > 0 && in == x_[i - 1]) ? run_ + 1 : 1;
        if (off_grid_ != 0) [[unlikely]] {
            keep_exact(i);
        } else {
            exact_live_ = false;
        }
    }

    // The variance of the window ending at the last row stepped.
    double value() {
        if (bad_.any()) [[unlikely]] return kNaN;
        if (off_grid_ != 0) [[unlikely]] {
            if (run_ >= w_) return 0.0;  // equal values: no rounding may show
            return exact_variance();
        }
        // w * sum(k^2) - (sum k)^2 = w * sum((k - mean)^2), exactly.
        const auto w = static_cast<__int128>(w_);
        const __int128 spread = w * squares_ - static_cast<__int128>(units_sum_) * units_sum_;
        return rounded_quotient(spread, static_cast<std::uint64_t>(w_ * (w_ - 1)) * 10'000);
    }

private:
    std::int64_t units_of(double v) const {
        return grid_ ? grid_units(v) : (std::isfinite(v) ? kOffGrid : kNonFinite);
    }

    // One 64-by-64-bit product each (a signed factor would make it 128 by 128).
    void add_units(std::int64_t k) {
        units_sum_ += k;
        squares_ += static_cast<__int128>(k) * k;
    }
    void remove_units(std::int64_t k) {
        units_sum_ -= k;
        squares_ -= static_cast<__int128>(k) * k;
    }

    void count(double v, std::int64_t mark, int sign) {
        if (mark == kOffGrid) {
            off_grid_ = sign > 0 ? off_grid_ + 1 : off_grid_ - 1;
        } else {
            bad_.add(v, sign);
        }
    }

    void add_exact(double v, bool subtract) {
        if (!std::isfinite(v)) return;
        const double sq = v * v;
        const double err = std::fma(v, v, -sq);  // sq + err is v^2 exactly
        if (subtract) {
            sum_.subtract(v);
            squares_exact_.subtract(sq);
            squares_exact_.subtract(err);
        } else {
            sum_.add(v);
            squares_exact_.add(sq);
            squares_exact_.add(err);
        }
    }

    void keep_exact(std::size_t i) {
        if (exact_live_) {
            add_exact(x_[i], false);
            if (i >= w_) add_exact(x_[i - w_], true);
            return;
        }
        const std::size_t first = i + 1 >= w_ ? i + 1 - w_ : 0;
        sum_.clear();
        squares_exact_.clear();
        for (std::size_t j = first; j <= i; ++j) add_exact(x_[j], false);
        exact_live_ = true;
    }

    // From the exact sums, each taken to two doubles (hi + lo, together 106
    // bits or more), in double-double arithmetic: a function of the sums, so
    // of the window, whose error is far below the variance of any window
    // whose spread is not lost in the doubles' own rounding.
    double exact_variance() {
        const auto split = [](ExactSum& s) {
            const double hi = s.value();
            s.subtract(hi);
            const double lo = s.value();
            s.add(hi);
            return std::pair{hi, lo};
        };
        const auto [s_hi, s_lo] = split(sum_);
        const auto [q_hi, q_lo] = split(squares_exact_);
        const double w = static_cast<double>(w_);
        // w * q - s^2 with the products' errors kept.
        const double wq = w * q_hi, wq_err = std::fma(w, q_hi, -wq) + w * q_lo;
        const double ss = s_hi * s_hi, ss_err = std::fma(s_hi, s_hi, -ss) + 2.0 * s_hi * s_lo;
        const double spread = (wq - ss) + (wq_err - ss_err);
        return std::max(0.0, spread / (w * (w - 1.0)));
    }

    std::span<const double> x_;
    std::size_t w_;
    bool grid_;
    std::int64_t units_sum_ = 0;
    __int128 squares_ = 0;
    std::size_t off_grid_ = 0;  // finite values off the grid in the window
    NonFinite bad_;
    std::size_t run_ = 0;  // equal values ending at the last row
    bool exact_live_ = false;
    ExactSum& sum_;
    ExactSum& squares_exact_;
};

}  // namespace

std::vector<double> rolling_var(std::span<const double> x, std::int64_t window) {
    check_window(window);
    const auto w = static_cast<std::size_t>(window);
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, kNaN);
    if (w < 2 || n < w) return out;
    ExactMoments exact;
    VarianceWindow win(x, w, exact);
    for (std::size_t i = 0; i + 1 < w; ++i) win.step(i);
    for (std::size_t i = w - 1; i < n; ++i) {
        win.step(i);
        out[i] = win.value();
    }
    return out;
}

std::vector<double> rolling_std(std::span<const double> x, std::int64_t window) {
    std::vector<double> v = rolling_var(x, window);
    for (double& d : v) d = std::sqrt(d);
    return v;
}

}  // namespace norvik::core::series
