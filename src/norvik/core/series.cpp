// Numeric column operations: rolling windows, exponential means, shifts,
// cumulative sums and row-wise operations.
#include "norvik/core/series.hpp"

#include <algorithm>
#include <unordered_map>

#include "norvik/core/errors.hpp"
#include "norvik/core/table_detail.hpp"

namespace norvik::core::series {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows between two direct (re-anchoring) sums of a window: a multiple of the
// window, so the direct sums cost at most an eighth of the running updates.
std::size_t block_rows(std::size_t w) { return 8 * std::max<std::size_t>(w, 32); }

std::size_t window_size(std::int64_t window) {
    check_window(window);
    return static_cast<std::size_t>(window);
}

void check_same_length(std::size_t a, std::size_t b) {
    if (a != b) {
        throw ValueError("arrays of different lengths: " + std::to_string(a) + " and " + std::to_string(b));
    }
}

// Length of the run of equal values ending at each row is what decides the
// exact cases; this keeps it for the row before `start` on entry.
std::size_t equal_run_before(std::span<const double> x, std::size_t start) {
    if (start == 0) return 0;
    std::size_t run = 1;
    for (std::size_t j = start - 1; j > 0 && x[j - 1] == x[j]; --j) ++run;
    return run;
}

// Counts of the values of a window that a running sum cannot carry.
struct NonFinite {
    std::size_t nan = 0, pos_inf = 0, neg_inf = 0;

    void add(double v, int sign) {
        if (std::isnan(v)) nan += sign;
        else if (v > 0) pos_inf += sign;
        else neg_inf += sign;
    }
    bool any() const { return nan + pos_inf + neg_inf != 0; }
    // The sum of a window holding these values, when they decide it.
    double sum() const {
        if (nan != 0 || (pos_inf != 0 && neg_inf != 0)) return kNaN;
        return pos_inf != 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
};

double direct_sum(std::span<const double> x, std::size_t first, std::size_t last) {
    double s = 0;
    for (std::size_t j = first; j <= last; ++j) s += x[j];
    return s;
}

// Rolling sum or mean over rows [start, end) of one block; false when a
// non-finite value (or an overflow) reached the running sum, so the block must
// be done again by rolling_sum_block_careful.
template <bool Mean>
bool rolling_sum_block_fast(std::span<const double> x, std::size_t w, std::size_t start, std::size_t end,
                            std::size_t& run, double* out) {
    double s = direct_sum(x, start + 1 - w, start);
    const double wd = static_cast<double>(w);
    std::size_t r = (start > 0 && x[start] == x[start - 1]) ? run + 1 : 1;
    out[start] = (Mean && r >= w) ? x[start] : (Mean ? s / wd : s);
    for (std::size_t i = start + 1; i < end; ++i) {
        s += x[i] - x[i - w];
        r = x[i] == x[i - 1] ? r + 1 : 1;
        if constexpr (Mean) {
            const double v = s / wd;
            out[i] = r >= w ? x[i] : v;
        } else {
            out[i] = s;
        }
    }
    if (!std::isfinite(s)) return false;
    run = r;
    return true;
}

void rolling_sum_block_careful(std::span<const double> x, std::size_t w, std::size_t start, std::size_t end,
                               bool mean, std::size_t& run, double* out) {
    const double wd = static_cast<double>(w);
    NonFinite bad;
    double s = 0;
    auto anchor = [&](std::size_t i) {
        s = 0;
        for (std::size_t j = i + 1 - w; j <= i; ++j) {
            if (std::isfinite(x[j])) s += x[j];
        }
    };
    for (std::size_t j = start + 1 - w; j <= start; ++j) {
        if (!std::isfinite(x[j])) bad.add(x[j], 1);
    }
    anchor(start);
    for (std::size_t i = start; i < end; ++i) {
        if (i != start) {
            // While the values are finite, the same steps as the fast path,
            // so a row's sum does not depend on which path the block took.
            const double in = x[i], old = x[i - w];
            if (std::isfinite(in) && std::isfinite(old)) {
                s += in - old;
            } else {
                if (std::isfinite(in)) s += in;
                else bad.add(in, 1);
                if (std::isfinite(old)) s -= old;
                else bad.add(old, -1);
            }
            if (!std::isfinite(s)) anchor(i);  // an overflow of finite values
        }
        run = (i > 0 && x[i] == x[i - 1]) ? run + 1 : 1;
        double v = bad.any() ? bad.sum() : s;
        if (mean) v = run >= w ? x[i] : v / wd;
        out[i] = v;
    }
}

std::vector<double> rolling_sum_or_mean(std::span<const double> x, std::int64_t window, bool mean) {
    const std::size_t w = window_size(window);
    const std::size_t n = x.size();
    if (w == 0 || n < w) return result_reals(n, kNaN);
    std::vector<double> out = result_reals(n, kNaN);
    const std::size_t block = block_rows(w);
    std::size_t run = equal_run_before(x, w - 1);
    for (std::size_t start = w - 1; start < n; start += block) {
        const std::size_t end = std::min(n, start + block);
        const bool done = mean ? rolling_sum_block_fast<true>(x, w, start, end, run, out.data())
                               : rolling_sum_block_fast<false>(x, w, start, end, run, out.data());
        if (!done) rolling_sum_block_careful(x, w, start, end, mean, run, out.data());
    }
    return out;
}

// Sums of deviations from a reference (a window mean at the block's start),
// which keeps the variance's subtraction well conditioned.
struct Deviations {
    double ref = 0, s1 = 0, s2 = 0;

    // Direct sums over the finite values of rows first..last; the count of
    // non-finite ones.
    std::size_t anchor(std::span<const double> x, std::size_t first, std::size_t last, bool new_ref) {
        std::size_t bad = 0;
        if (new_ref) {
            double sum = 0;
            std::size_t finite = 0;
            for (std::size_t j = first; j <= last; ++j) {
                if (std::isfinite(x[j])) {
                    sum += x[j];
                    ++finite;
                }
            }
            ref = finite != 0 ? sum / static_cast<double>(finite) : 0.0;
            if (!std::isfinite(ref)) ref = 0.0;
        }
        s1 = s2 = 0;
        for (std::size_t j = first; j <= last; ++j) {
            if (std::isfinite(x[j])) {
                const double d = x[j] - ref;
                s1 += d;
                s2 += d * d;
            } else {
                ++bad;
            }
        }
        return bad;
    }
};

// Variance from the deviation sums, by 1 / w and 1 / (w - 1): it needs no
// correctly rounded quotient (its exact case, equal values, is handled apart).
struct VarianceScale {
    double inv_w, inv_w1;
    explicit VarianceScale(double wd) : inv_w(1.0 / wd), inv_w1(1.0 / (wd - 1.0)) {}
    double operator()(double s1, double s2) const { return std::max(0.0, (s2 - s1 * s1 * inv_w) * inv_w1); }
};

// Rolling sample variance over rows [start, end) of one block; false when a
// non-finite value (or an overflow) reached the sums.
bool rolling_var_block_fast(std::span<const double> x, std::size_t w, std::size_t start, std::size_t end,
                            std::size_t& run, double* out) {
    const double wd = static_cast<double>(w);
    Deviations dev;
    if (dev.anchor(x, start + 1 - w, start, true) != 0) return false;
    const double ref = dev.ref;
    double s1 = dev.s1, s2 = dev.s2;
    const VarianceScale scale(wd);
    std::size_t r = (start > 0 && x[start] == x[start - 1]) ? run + 1 : 1;
    out[start] = r >= w ? 0.0 : scale(s1, s2);
    for (std::size_t i = start + 1; i < end; ++i) {
        const double din = x[i] - ref, dout = x[i - w] - ref;
        s1 += din - dout;
        s2 += din * din - dout * dout;
        r = x[i] == x[i - 1] ? r + 1 : 1;
        const double v = scale(s1, s2);
        out[i] = r >= w ? 0.0 : v;
    }
    if (!std::isfinite(s1) || !std::isfinite(s2)) return false;
    run = r;
    return true;
}

// The same for a block holding non-finite values: windows with one are NaN.
void rolling_var_block_careful(std::span<const double> x, std::size_t w, std::size_t start, std::size_t end,
                               std::size_t& run, double* out) {
    const VarianceScale scale(static_cast<double>(w));
    Deviations dev;
    std::size_t bad = dev.anchor(x, start + 1 - w, start, true);
    for (std::size_t i = start; i < end; ++i) {
        if (i != start) {
            const double in = x[i], old = x[i - w];
            if (std::isfinite(in) && std::isfinite(old)) {
                const double din = in - dev.ref, dout = old - dev.ref;
                dev.s1 += din - dout;
                dev.s2 += din * din - dout * dout;
            } else {
                if (std::isfinite(in)) {
                    const double d = in - dev.ref;
                    dev.s1 += d;
                    dev.s2 += d * d;
                } else {
                    ++bad;
                }
                if (std::isfinite(old)) {
                    const double d = old - dev.ref;
                    dev.s1 -= d;
                    dev.s2 -= d * d;
                } else {
                    --bad;
                }
            }
            if (!std::isfinite(dev.s2)) dev.anchor(x, i + 1 - w, i, false);
        }
        run = (i > 0 && x[i] == x[i - 1]) ? run + 1 : 1;
        out[i] = bad != 0 ? kNaN : (run >= w ? 0.0 : scale(dev.s1, dev.s2));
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
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, kNaN);
    std::size_t i = 0;
    while (i < n && std::isnan(x[i])) ++i;
    if (i == n) return out;
    const double beta = 1.0 - alpha;
    double m = x[i];
    out[i++] = m;
    double gap = 1.0;  // beta to the number of missing rows since the last present one
    for (; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) [[unlikely]] {
            gap *= beta;
        } else if (gap != 1.0) [[unlikely]] {
            const double wt = gap * beta;
            if (v != m) m = (wt * m + alpha * v) / (wt + alpha);
            gap = 1.0;
        } else {
            const double next = beta * m + alpha * v;
            m = v == m ? m : next;
        }
        out[i] = m;
    }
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

std::vector<double> rolling_sum(std::span<const double> x, std::int64_t window) {
    return rolling_sum_or_mean(x, window, false);
}

std::vector<double> rolling_mean(std::span<const double> x, std::int64_t window) {
    return rolling_sum_or_mean(x, window, true);
}

std::vector<double> rolling_min(std::span<const double> x, std::int64_t window) {
    return rolling_extreme<false>(x, window);
}

std::vector<double> rolling_max(std::span<const double> x, std::int64_t window) {
    return rolling_extreme<true>(x, window);
}

std::vector<double> rolling_var(std::span<const double> x, std::int64_t window) {
    const std::size_t w = window_size(window);
    const std::size_t n = x.size();
    std::vector<double> out = result_reals(n, kNaN);
    if (w < 2 || n < w) return out;
    const std::size_t block = block_rows(w);
    std::size_t run = equal_run_before(x, w - 1);
    for (std::size_t start = w - 1; start < n; start += block) {
        const std::size_t end = std::min(n, start + block);
        if (!rolling_var_block_fast(x, w, start, end, run, out.data())) {
            rolling_var_block_careful(x, w, start, end, run, out.data());
        }
    }
    return out;
}

std::vector<double> rolling_std(std::span<const double> x, std::int64_t window) {
    std::vector<double> v = rolling_var(x, window);
    for (double& d : v) d = std::sqrt(d);
    return v;
}

// ---- Exponential means ---------------------------------------------------------

std::vector<double> ewm_mean(std::span<const double> x, double alpha) {
    if (!(alpha > 0.0 && alpha <= 1.0)) throw ValueError("alpha must satisfy: 0 < alpha <= 1");
    return ewm_with_alpha(x, alpha);
}

std::vector<double> ewm_mean_span(std::span<const double> x, double span) {
    if (!(span >= 1.0)) throw ValueError("span must satisfy: span >= 1");
    return ewm_with_alpha(x, 2.0 / (span + 1.0));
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
