// Numeric column operations: rolling windows, exponential means, shifts,
// cumulative sums and row-wise operations.
#include "norvik/core/series.hpp"

#include <algorithm>
#include <unordered_map>

#include "norvik/core/errors.hpp"
#include "norvik/core/exact_sum.hpp"
#include "norvik/core/series_detail.hpp"
#include "norvik/core/series_window_detail.hpp"
#include "norvik/core/table_detail.hpp"

namespace norvik::core::series {

namespace {

using detail::kNaN;

std::size_t window_size(std::int64_t window) {
    check_window(window);
    return static_cast<std::size_t>(window);
}

void check_same_length(std::size_t a, std::size_t b) {
    if (a != b) {
        throw ValueError("arrays of different lengths: " + std::to_string(a) + " and " + std::to_string(b));
    }
}

// Rolling maximum (or minimum) by the van Herk / Gil-Werman scheme: the series
// is cut into blocks of w rows; the window ending at row i spans the end of one
// block and the start of the next, so its extreme is the larger of the suffix
// extreme of the first part and the prefix extreme of the second. Three
// comparisons per row and no data-dependent branch (a monotonic deque costs a
// mispredicted branch on most rows of a price series). NaN never wins a
// comparison, so it is skipped here; windows holding one are set to NaN after.
template <bool IsMax>
std::vector<double> rolling_extreme(std::span<const double> x, std::int64_t window) {
    const std::size_t w = window_size(window);
    const std::size_t n = x.size();
    if (w == 0 || n < w) return result_reals(n, kNaN);
    std::vector<double> out = result_reals(n, kNaN);
    constexpr double none = IsMax ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    auto pick = [](double best, double v) {
        if constexpr (IsMax) return best < v ? v : best;
        else return v < best ? v : best;
    };
    std::vector<double> suffix(w);
    bool has_nan = false;
    for (std::size_t s0 = 0; s0 < n; s0 += w) {
        const std::size_t e0 = std::min(n, s0 + w);
        double m = none;
        for (std::size_t j = e0; j-- > s0;) {
            has_nan = has_nan || std::isnan(x[j]);
            m = pick(m, x[j]);
            suffix[j - s0] = m;
        }
        if (e0 - s0 == w) out[e0 - 1] = suffix[0];  // the window that is exactly this block
        // Rows of the next block whose window reaches back into this one.
        const std::size_t e1 = std::min(n, e0 + w - 1);
        double p = none;
        for (std::size_t i = e0; i < e1; ++i) {
            p = pick(p, x[i]);
            out[i] = pick(suffix[i + 1 - w - s0], p);
        }
    }
    if (has_nan) {
        std::size_t present_run = 0;
        for (std::size_t i = 0; i < n; ++i) {
            present_run = std::isnan(x[i]) ? 0 : present_run + 1;
            if (present_run < w) out[i] = kNaN;
        }
    }
    return out;
}

std::vector<double> ewm_with_alpha(std::span<const double> x, double alpha) {
    std::vector<double> out = result_reals(x.size(), kNaN);
    EwmStep step(alpha);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = step.push(x[i]);
    return out;
}

}  // namespace

std::vector<double> result_reals(std::size_t n, double value) {
    std::vector<double> out;
    detail::reserve_for_fill(out, n);
    out.assign(n, value);
    return out;
}

std::vector<std::int64_t> result_ints(std::size_t n, std::int64_t value) {
    std::vector<std::int64_t> out;
    detail::reserve_for_fill(out, n);
    out.assign(n, value);
    return out;
}

void check_window(std::int64_t window) {
    if (window < 0) throw ValueError("window must be an integer 0 or greater");
}

// ---- Rolling windows -----------------------------------------------------------

std::vector<double> rolling_min(std::span<const double> x, std::int64_t window) {
    return rolling_extreme<false>(x, window);
}

std::vector<double> rolling_max(std::span<const double> x, std::int64_t window) {
    return rolling_extreme<true>(x, window);
}

// The window rule of rolling_mean (series_window.cpp) for one window: a
// window of grid values within the grid road's size is the decimal quotient
// of its hundredths; any other the exact sum of its doubles divided once, the
// value every road of the rolling mean rounds to; values that are not finite
// decide it as IEEE addition would.
double window_mean(std::span<const double> window) {
    const std::size_t w = window.size();
    if (w == 0) return kNaN;
    if (w == 1) return window[0] + 0.0;  // a zero is +0.0, as every window sum
    if (w <= window_detail::kGridWindowMax) {
        std::int64_t units = 0;
        bool on_grid = true;
        for (const double v : window) {
            const std::int64_t k = window_detail::grid_units(v);
            on_grid = on_grid && k > window_detail::kNonFinite;
            units += on_grid ? k : 0;
        }
        if (on_grid) return rounded_quotient(units, 100 * static_cast<std::uint64_t>(w));
    }
    window_detail::NonFinite unsummed;
    ExactSum sum;
    for (const double v : window) {
        if (std::isfinite(v)) {
            sum.add(v);
        } else {
            unsummed.add(v, 1);
        }
    }
    if (unsummed.any()) return unsummed.sum() / static_cast<double>(w);
    return sum.quotient(w);
}

std::pair<double, double> last_two_window_means(std::span<const double> x, std::size_t window) {
    if (x.size() <= window) throw ValueError("last_two_window_means needs window + 1 values");
    const std::span<const double> both = x.last(window + 1);
    const std::size_t w = window;
    if (w >= 2 && w <= window_detail::kGridWindowMax) {
        // Rows 1..w-1 are in both windows: tested and summed once.
        std::int64_t shared = 0;
        bool on_grid = true;
        for (std::size_t j = 1; j < w; ++j) {
            const std::int64_t k = window_detail::grid_units(both[j]);
            on_grid = on_grid && k > window_detail::kNonFinite;
            shared += on_grid ? k : 0;
        }
        if (on_grid) {
            const auto den = 100 * static_cast<std::uint64_t>(w);
            const std::int64_t first = window_detail::grid_units(both[0]);
            const std::int64_t last = window_detail::grid_units(both[w]);
            // A window whose own end value is off the grid takes the general rule.
            const double previous = first > window_detail::kNonFinite ? rounded_quotient(shared + first, den)
                                                                      : window_mean(both.first(w));
            const double latest = last > window_detail::kNonFinite ? rounded_quotient(shared + last, den)
                                                                   : window_mean(both.last(w));
            return {previous, latest};
        }
    }
    return {window_mean(both.first(w)), window_mean(both.last(w))};
}

// ---- Exponential means ---------------------------------------------------------

std::vector<double> ewm_mean(std::span<const double> x, double alpha) {
    if (!(alpha > 0.0 && alpha <= 1.0)) throw ValueError("alpha must satisfy: 0 < alpha <= 1");
    return ewm_with_alpha(x, alpha);
}

std::vector<double> ewm_mean_span(std::span<const double> x, double span) {
    if (!(span >= 1.0)) throw ValueError("span must satisfy: span >= 1");
    return ewm_with_alpha(x, ewm_alpha_of_span(span));
}

std::vector<double> ewm_mean_smoothing(std::span<const double> x, double period) {
    if (period == 0.0) throw ZeroDivisionError("division by zero");
    return ewm_mean(x, 1.0 / period);
}

// ---- Shifts and changes --------------------------------------------------------

std::vector<double> shift(std::span<const double> x, std::int64_t periods) {
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<double> out = result_reals(x.size(), kNaN);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t j = i - periods;
        if (j >= 0 && j < n) out[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(j)];
    }
    return out;
}

std::vector<double> diff(std::span<const double> x, std::int64_t periods) {
    std::vector<double> out = shift(x, periods);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] - out[i];
    return out;
}

std::vector<double> pct_change(std::span<const double> x, std::int64_t periods) {
    std::vector<double> out = shift(x, periods);
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] / out[i] - 1.0;
    return out;
}

// ---- Cumulative sums and row-wise operations -----------------------------------

std::vector<double> cumsum(std::span<const double> x, MissingInSum missing) {
    std::vector<double> out = result_reals(x.size(), kNaN);
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) {
            if (missing == MissingInSum::poison) break;
            continue;
        }
        s += x[i];
        out[i] = s;
    }
    return out;
}

std::vector<double> cumsum_by_group(std::span<const double> x, std::span<const std::int64_t> groups,
                                    MissingInSum missing) {
    check_same_length(x.size(), groups.size());
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, kNaN);
    std::int64_t top = -1;
    for (std::int64_t g : groups) top = std::max(top, g);
    // Per group: the running sum, NaN once poisoned.
    auto step = [&](double& s, std::size_t i) {
        if (std::isnan(x[i])) {
            if (missing == MissingInSum::poison) s = kNaN;
            return;
        }
        s += x[i];
        out[i] = s;
    };
    if (top < static_cast<std::int64_t>(2 * n + 16)) {
        std::vector<double> sums(static_cast<std::size_t>(top + 1), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            if (groups[i] >= 0) step(sums[static_cast<std::size_t>(groups[i])], i);
        }
    } else {
        std::unordered_map<std::int64_t, double> sums;
        for (std::size_t i = 0; i < n; ++i) {
            if (groups[i] >= 0) step(sums[groups[i]], i);
        }
    }
    return out;
}

std::vector<double> row_max(std::span<const std::span<const double>> columns) {
    if (columns.empty()) return {};
    const std::size_t n = columns.front().size();
    std::vector<double> out = result_reals(n, kNaN);
    for (std::span<const double> c : columns) {
        check_same_length(n, c.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isnan(c[i]) && !(c[i] <= out[i])) out[i] = c[i];
        }
    }
    return out;
}

std::vector<double> row_max(std::initializer_list<std::span<const double>> columns) {
    return row_max(std::span<const std::span<const double>>(columns.begin(), columns.size()));
}

std::vector<double> clip(std::span<const double> x, std::optional<double> lower, std::optional<double> upper) {
    std::vector<double> out = result_reals(x.size(), 0.0);
    std::copy(x.begin(), x.end(), out.begin());
    for (double& v : out) {
        if (lower && v < *lower) v = *lower;
        if (upper && v > *upper) v = *upper;
    }
    return out;
}

}  // namespace norvik::core::series
