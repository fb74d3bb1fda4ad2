// Rolling variances and standard deviations from exact window sums: a row's
// value is a function of its window's values alone, whatever row the series
// starts at, and so is the road that computes it. Three roads, as for the
// sums and means (series_window.cpp):
//
//   - the paisa grid: while a window holds only values on the grid, its sum
//     and sum of squares are integers of hundredths (64 and 128 bits; in
//     doubles, exactly, where the window's values are small enough) and the
//     variance is their exact quotient rounded once;
//   - the split sums: a window of finite values off the grid whose values,
//     rounded squares and squares' errors each fit a scale (values within
//     about 2^20 of each other for 20 rows, squares within [2^-800, 2^800))
//     is summed exactly as three pairs of doubles, the values' sum as the
//     mean's, the squares' sum as four doubles (each square is sq + err, sq
//     = RN(v * v) and err its error, exact: the sq parts at one scale, the
//     err parts at another);
//   - the exact sums (ExactSum) for the windows left.
// Off the grid the variance is one formula of the exact sums, each taken to
// two doubles (hi the sum correctly rounded, lo the rest rounded):
// variance_from_pairs. The split road gets those pairs from its sums by
// TwoSums and a test that proves the squares' pair (moment_variances, in
// the batch loops); a row the test cannot prove takes the pairs from the
// exact sums. A window of equal values has a variance of exactly 0 and one
// holding a NaN or an infinity is NaN, on every road.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "norvik/core/exact_sum.hpp"
#include "norvik/core/series.hpp"
#include "norvik/core/series_window_detail.hpp"

namespace norvik::core::series {

namespace {

using detail::kNaN;
using window_detail::divide;
using window_detail::exponent_of;
using window_detail::grid_units;
using window_detail::GridLanes;
using window_detail::GridMask;
using window_detail::kGridUnitsMax;
using window_detail::kRound;
using window_detail::load_pair;
using window_detail::kNoBottom;
using window_detail::kNonFinite;
using window_detail::kNoTop;
using window_detail::kSquareLargest;
using window_detail::kSquareSmallest;
using window_detail::MomentRows;
using window_detail::MomentScales;
using window_detail::MomentSums;
using window_detail::scale_between;
using window_detail::split_scale;
using window_detail::SplitScale;
using window_detail::square_error;
using window_detail::valid_at;

using window_detail::kNone;
using window_detail::kRows;

// The exact sums of a window's finite values and of their squares (each
// square as sq + err, both doubles).
struct ExactMoments {
    ExactSum sum;
    ExactSum squares;

    void clear() {
        sum.clear();
        squares.clear();
    }
    void add(double v, bool subtract) {
        if (!std::isfinite(v)) return;
        const double sq = v * v, err = square_error(v, sq);
        if (subtract) {
            sum.subtract(v);
            squares.subtract(sq);
            squares.subtract(err);
        } else {
            sum.add(v);
            squares.add(sq);
            squares.add(err);
        }
    }

    double variance(std::size_t w) {
        const auto pair = [](ExactSum& s) {
            const double hi = s.value();
            s.subtract(hi);
            const double lo = s.value();
            s.add(hi);
            return std::pair{hi, lo};
        };
        const auto [s_hi, s_lo] = pair(sum);
        const auto [q_hi, q_lo] = pair(squares);
        return window_detail::variance_from_pairs(s_hi, s_lo, q_hi, q_lo, static_cast<double>(w));
    }
};

// Integers up to this are doubles, and their quotient by another such is
// rounded once by one division.
constexpr std::uint64_t kExactInteger = std::uint64_t{1} << 53;

// k_in[j], k_out[j] = the grid units of in[j] and of old[j] (old values known
// to be on the grid). Returns len when every in[j] is on the grid, else
// something less (the caller finds the first one off it).
std::size_t grid_units_of(const double* in, const double* old, std::size_t len, double* k_in, double* k_out) {
    const GridLanes hundred = {100.0, 100.0}, round = {kRound, kRound}, limit = {kGridUnitsMax, kGridUnitsMax};
    GridMask ok = {0, 0};  // minus the count of lanes found on the grid
    std::size_t j = 0;
    for (; j + 2 <= len; j += 2) {
        const GridLanes v = load_pair(in + j), y = v * hundred;
        const GridLanes r = (y + round) - round, o = ((load_pair(old + j) * hundred) + round) - round;
        std::memcpy(k_in + j, &r, sizeof r);
        std::memcpy(k_out + j, &o, sizeof o);
        ok += (y <= limit) & (y >= -limit) & (r / hundred == v);
    }
    const auto pairs = static_cast<std::int64_t>(j / 2);
    bool all = ok[0] == -pairs && ok[1] == -pairs;
    for (; j < len; ++j) {
        const std::int64_t k = grid_units(in[j]);
        all = all && k > kNonFinite;
        k_in[j] = static_cast<double>(k);
        k_out[j] = (old[j] * 100.0 + kRound) - kRound;
    }
    return all ? len : 0;
}

// The largest k with (w * k)^2 <= 2^53.
std::int64_t small_units_for(std::size_t w) {
    auto k = static_cast<std::int64_t>(0x1p26 * std::sqrt(2.0) / static_cast<double>(w));
    const auto fits = [w](std::int64_t units) {
        const auto bound = static_cast<__int128>(w) * units;
        return bound * bound <= static_cast<__int128>(kExactInteger);
    };
    while (!fits(k)) --k;
    while (fits(k + 1)) ++k;
    return k;
}

// The hi and lo parts of x at a scale, added to a pair of sums.
void add_parts(double x, const SplitScale& scale, double& hi_sum, double& lo_sum) {
    const double hi = (x + scale.round) - scale.round;
    hi_sum += hi;
    lo_sum += x - hi;
}

// The rows of one series, each by the road its window's values call for.
class VarianceRows {
public:
    VarianceRows(std::span<const double> x, std::size_t w, double* out, ExactMoments& exact)
        : x_(x),
          n_(x.size()),
          w_(w),
          log_w_(std::max(static_cast<int>(std::bit_width(w - 1)), 3)),
          cursor_(x, w),
          out_(out),
          exact_(exact),
          small_units_(small_units_for(w)) {}

    void run() {
        std::size_t r = w_ - 1;
        while (r < n_) r = window_has_off(r) ? binary_road(r) : grid_road(r);
    }

private:
    bool window_has_off(std::size_t r) { return cursor_.window_has_off(r); }

    // ---- The grid road: rows from r while their windows hold grid values
    // only. Returns the first row not done.
    std::size_t grid_road(std::size_t r) {
        std::int64_t sum = 0;
        __int128 squares = 0;
        // One 64-by-64-bit product each (a signed factor would make it 128 by 128).
        const auto square = [](std::int64_t k) { return static_cast<__int128>(k) * k; };
        for (std::size_t j = r + 1 - w_; j <= r; ++j) {
            const std::int64_t k = grid_units(x_[j]);
            sum += k;
            squares += square(k);
            if (k > small_units_ || k < -small_units_) big_at_ = j;
        }
        // w * sum(k^2) - (sum k)^2 = w * sum((k - mean)^2), exactly.
        const auto w = static_cast<__int128>(w_);
        const auto den = static_cast<std::uint64_t>(w_ * (w_ - 1)) * 10'000;
        out_[r] = rounded_quotient(w * squares - static_cast<__int128>(sum) * sum, den);
        if (den <= kExactInteger) return grid_batches(r + 1, sum, squares, den);
        for (++r; r < n_; ++r) {
            const std::int64_t k = grid_units(x_[r]);
            if (k <= kNonFinite) return cursor_.off_grid_at(r);
            const std::int64_t old = grid_units(x_[r - w_]);
            sum += k - old;
            squares += square(k) - square(old);
            out_[r] = rounded_quotient(w * squares - static_cast<__int128>(sum) * sum, den);
            cursor_.on_grid_through(r);
        }
        return r;
    }

    // The grid road in batches: the grid test and the divisions, which bound
    // the speed, in loops of two lanes; the running sums alone in between.
    // `sum` and `squares` are those of the window of row first - 1.
    std::size_t grid_batches(std::size_t first, std::int64_t sum, __int128 squares, std::uint64_t den) {
        std::array<double, kRows> k_in, k_out;
        for (std::size_t b = first; b < n_; b += kRows) {
            const std::size_t len = std::min(kRows, n_ - b);
            const double* in = x_.data() + b;
            std::size_t end = grid_units_of(in, in - w_, len, k_in.data(), k_out.data());
            if (end != len) {
                end = 0;
                while (grid_units(in[end]) > kNonFinite) ++end;
            }
            double* out = out_ + b;
            if (big_at_ + w_ <= b && all_small(k_in.data(), end)) {
                small_rows(out, k_in.data(), k_out.data(), end, sum, squares, static_cast<double>(den));
            } else {
                wide_rows(out, k_in.data(), k_out.data(), end, sum, squares, den);
                if (end > 0) big_at_ = b + end - 1;  // (at most) where a large value stands
            }
            if (end > 0) cursor_.on_grid_through(b + end - 1);
            if (end < len) return cursor_.off_grid_at(b + end);
        }
        return n_;
    }

    bool all_small(const double* k, std::size_t len) const {
        const auto limit = static_cast<double>(small_units_);
        bool small = true;
        for (std::size_t j = 0; j < len; ++j) small &= std::fabs(k[j]) <= limit;
        return small;
    }

    // Rows of windows whose values are all within small_units_ (at most
    // 2^26.5 / w): every sum, square and product below is an integer of at
    // most 2^53, so doubles hold each exactly, and the numerator is rounded
    // once, by the division.
    void small_rows(double* out, const double* k_in, const double* k_out, std::size_t end, std::int64_t& sum,
                    __int128& squares, double den) const {
        const auto w = static_cast<double>(w_);
        auto s = static_cast<double>(sum), q = static_cast<double>(squares);
        for (std::size_t j = 0; j < end; ++j) {
            const double k = k_in[j], old = k_out[j];
            s += k - old;
            q += k * k - old * old;
            out[j] = w * q - s * s;
        }
        divide(out, end, den);
        sum = static_cast<std::int64_t>(s);
        squares = static_cast<__int128>(q);
    }

    // The same from 128-bit sums, for values of any size on the grid.
    void wide_rows(double* out, const double* k_in, const double* k_out, std::size_t end, std::int64_t& sum,
                   __int128& squares, std::uint64_t den) const {
        const auto w = static_cast<__int128>(w_);
        const auto square = [](std::int64_t k) { return static_cast<__int128>(k) * k; };
        std::size_t big = 0;  // rows whose numerator is beyond 2^53: rounded apart
        std::array<std::size_t, kRows> big_rows;  // left uninitialised: filled up to `big`
        std::array<double, kRows> big_values;
        for (std::size_t j = 0; j < end; ++j) {
            const auto k = static_cast<std::int64_t>(k_in[j]), old = static_cast<std::int64_t>(k_out[j]);
            sum += k - old;
            squares += square(k) - square(old);
            const __int128 spread = w * squares - static_cast<__int128>(sum) * sum;
            out[j] = static_cast<double>(static_cast<std::int64_t>(spread));
            if (spread > static_cast<__int128>(kExactInteger)) [[unlikely]] {  // never negative
                big_rows[big] = j;
                big_values[big++] = rounded_quotient(spread, den);
            }
        }
        divide(out, end, static_cast<double>(den));
        for (std::size_t j = 0; j < big; ++j) out[big_rows[j]] = big_values[j];
    }

    // ---- Windows holding a value off the grid: rows from r while they do.
    // Returns the first row not done.
    std::size_t binary_road(std::size_t r) {
        while (r < n_ && window_has_off(r)) {
            if (split_at_ != kNone && split_at_ + 1 == r && valid_at(scales_, x_[r])) {
                r = split_run(r);
            } else if (r >= retry_at_ && choose_split(r)) {
                split_row(r);
                split_at_ = r++;
            } else {
                split_at_ = kNone;
                r = exact_run(r);
            }
        }
        return r;
    }

    // Picks scales that fit the window of row r and sums it split; false
    // when none fit. A window refused is not asked again for a quarter of a
    // window's rows (the road never shows in the results; the work stays
    // linear).
    bool choose_split(std::size_t r) {
        int v_top = kNoTop, v_bottom = kNoBottom, q_top = kNoTop, q_bottom = kNoBottom, e_top = kNoTop,
            e_bottom = kNoBottom;
        bool fits = true;
        for (std::size_t j = r + 1 - w_; j <= r && fits; ++j) {
            const double v = x_[j];
            if (v == 0.0) continue;
            const double sq = v * v;
            // Not finite, or a square out of its range.
            if (!(sq >= 0x1p-800 && sq < 0x1p800)) {
                fits = false;
                break;
            }
            const double err = square_error(v, sq);
            const int e = exponent_of(v), eq = exponent_of(sq);
            v_top = std::max(v_top, e);
            v_bottom = std::min(v_bottom, e);
            q_top = std::max(q_top, eq);
            q_bottom = std::min(q_bottom, eq);
            if (err != 0.0) {
                const int ee = exponent_of(err);
                e_top = std::max(e_top, ee);
                e_bottom = std::min(e_bottom, ee);
            }
        }
        const std::optional<int> g_v = fits ? scale_between(v_top, v_bottom, log_w_) : std::nullopt;
        const std::optional<int> g_q =
            g_v ? scale_between(q_top, q_bottom, log_w_, kSquareSmallest, kSquareLargest) : std::nullopt;
        const std::optional<int> g_e = g_q ? scale_between(e_top, e_bottom, log_w_) : std::nullopt;
        if (!g_e) {
            retry_at_ = r + std::max<std::size_t>(w_ / 4, 1);
            return false;
        }
        scales_ = {split_scale(*g_v, log_w_), split_scale(*g_q, log_w_), split_scale(*g_e, log_w_)};
        sums_ = {};
        for (std::size_t j = r + 1 - w_; j <= r; ++j) {
            const double v = x_[j], sq = v * v;
            add_parts(v, scales_.value, sums_.v_hi, sums_.v_lo);
            add_parts(sq, scales_.square, sums_.q_hi, sums_.q_lo);
            add_parts(square_error(v, sq), scales_.error, sums_.e_hi, sums_.e_lo);
        }
        return true;
    }

    // Row r from the split sums of its window (sums_).
    void split_row(std::size_t r) {
        MomentSums s = sums_;
        const MomentRows rows{&s.v_hi, &s.v_lo, &s.q_hi, &s.q_lo, &s.e_hi, &s.e_lo};
        std::uint32_t undecided;
        if (window_detail::moment_variances(rows, 1, w_, out_ + r, &undecided) != 0) out_[r] = undecided_row(r);
    }

    // A row the batch loops leave undecided: a window of equal values, or
    // one whose squares' sum they could not round.
    double undecided_row(std::size_t r) { return constant_window(r) ? 0.0 : exact_row(r); }

    // Rows from r (whose entering value belongs to the scales; the window of
    // r - 1 is summed split) in batches. Stops before a row whose entering
    // value does not belong to the scales or whose window is on the grid alone.
    std::size_t split_run(std::size_t r) {
        std::array<std::array<double, kRows>, 6> parts;
        const MomentRows rows{parts[0].data(), parts[1].data(), parts[2].data(),
                              parts[3].data(), parts[4].data(), parts[5].data()};
        std::array<std::uint32_t, kRows> undecided;
        while (r < n_) {
            const std::size_t full = std::min(kRows, n_ - r);
            const std::size_t len = cursor_.rows_off_grid(r, full);
            const std::size_t m = window_detail::moment_sums(x_.data() + r, w_, len, scales_, sums_, rows);
            const std::size_t u = window_detail::moment_variances(rows, m, w_, out_ + r, undecided.data());
            for (std::size_t k = 0; k < u; ++k) out_[r + undecided[k]] = undecided_row(r + undecided[k]);
            if (m > 0) split_at_ = r + m - 1;
            r += m;
            if (m < full) return r;
        }
        return r;
    }

    // ---- The exact road: rows from r while no scales are chosen. Returns
    // the first row not done.
    std::size_t exact_run(std::size_t r) {
        const std::size_t start = r;
        for (std::size_t j = r + 1 - w_; j < r; ++j) {
            if (!std::isfinite(x_[j])) last_bad_ = j;
        }
        for (; r < n_; ++r) {
            if (r != start && !window_has_off(r)) return r;
            if (!std::isfinite(x_[r])) last_bad_ = r;
            if (last_bad_ != kNone && last_bad_ + w_ > r) {
                out_[r] = kNaN;
            } else if (constant_window(r)) {
                out_[r] = 0.0;
            } else if (r != start && r >= retry_at_ && choose_split(r)) {
                split_row(r);
                split_at_ = r;
                return r + 1;
            } else {
                out_[r] = exact_row(r);
            }
        }
        return r;
    }

    // The variance of the finite window of row r from its exact sums, which
    // follow the rows they are asked for (rebuilt when those jump a window).
    double exact_row(std::size_t r) {
        if (exact_at_ != kNone && r > exact_at_ && r - exact_at_ < w_) {
            for (std::size_t j = exact_at_ + 1; j <= r; ++j) {
                exact_.add(x_[j], false);
                exact_.add(x_[j - w_], true);
            }
        } else if (exact_at_ != r) {
            exact_.clear();
            for (std::size_t j = r + 1 - w_; j <= r; ++j) exact_.add(x_[j], false);
        }
        exact_at_ = r;
        return exact_.variance(w_);
    }

    // Whether the window of row r holds one value only (as ==, so never a
    // NaN). Rows are asked in increasing order; each pair of neighbours is
    // compared once.
    bool constant_window(std::size_t r) {
        const std::size_t first = r + 1 - w_;
        for (std::size_t j = std::max(changes_checked_, first) + 1; j <= r; ++j) {
            if (!(x_[j] == x_[j - 1])) last_change_ = j;
        }
        changes_checked_ = std::max(changes_checked_, r);
        return last_change_ <= first;
    }

    std::span<const double> x_;
    std::size_t n_, w_;
    int log_w_;  // ceil(log2 w), at least 3
    window_detail::GridCursor cursor_;
    double* out_;
    ExactMoments& exact_;
    MomentScales scales_{};  // the split road's scales
    MomentSums sums_;        // its sums, of the window of row split_at_
    std::size_t split_at_ = kNone;
    std::size_t retry_at_ = 0;       // no scales are looked for before this row
    std::size_t last_bad_ = kNone;   // the latest value not finite the exact road saw
    std::size_t exact_at_ = kNone;   // the row whose window exact_ holds
    // The grid road: windows of values within this many units sum, square
    // and take their numerator exactly in doubles; big_at_ is at or after
    // the latest row of a value beyond (0 when none: row 0 is in no window
    // of a batch).
    std::int64_t small_units_;
    std::size_t big_at_ = 0;
    std::size_t last_change_ = 0, changes_checked_ = 0;  // the latest row unequal to the one before
};

}  // namespace

std::vector<double> rolling_var(std::span<const double> x, std::int64_t window) {
    check_window(window);
    const auto w = static_cast<std::size_t>(window);
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, kNaN);
    if (w < 2 || n < w) return out;
    // The exact sums apart from the rows: the rows' own fields then stay in
    // registers through their loops.
    ExactMoments exact;
    VarianceRows(x, w, out.data(), exact).run();
    return out;
}

std::vector<double> rolling_std(std::span<const double> x, std::int64_t window) {
    std::vector<double> v = rolling_var(x, window);
    std::size_t i = 0;
#if defined(__SSE2__)
    // Two at a time: an IEEE square root is correctly rounded, the same bits
    // as std::sqrt, without the library's check for a negative argument (no
    // variance is negative) that keeps the compiler from doing this itself.
    for (; i + 2 <= v.size(); i += 2) _mm_storeu_pd(v.data() + i, _mm_sqrt_pd(_mm_loadu_pd(v.data() + i)));
#endif
    for (; i < v.size(); ++i) v[i] = std::sqrt(v[i]);
    return v;
}

}  // namespace norvik::core::series
