// The MACD and RSI templates' answers over a moving window, from one pass
// over the whole range, with the bound that proves them.
//
// ---- The recurrences ----------------------------------------------------------------
// Both templates run exponential means as core::series states them (and the
// RSI template's own loop repeats): seeded at the first present value, then
// m' = (1 - a) * m + a * x with a the double alpha, m kept when x equals it.
// In real arithmetic let b = 1 - a (exactly; the code's beta is b rounded).
// Two runs of this recurrence over the same inputs from row s on, one seeded
// at m_s and one at m'_s, differ at row t by b^(t-s) * (m'_s - m_s): the map
// is linear. The window's run is seeded at x_s; the whole range's run passes
// row s with some value m_s. So over the window starting at s,
//     EMA_w(t) = EMA(t) + b^(t-s) * (x_s - EMA(s)),
// whatever the whole range did before s (a missing value there included).
// A missing value inside the window makes its rows take the gap-weighted
// step, another map: those rows are asked.
//
// ---- The arithmetic the build must keep ---------------------------------------------
// Everything below, and the exactness of the settled rows, assumes IEEE
// double arithmetic rounded to nearest, each operation of the source rounded
// as written: no value-changing optimisation (-ffast-math, -Ofast,
// -funsafe-math-optimizations, -freciprocal-math), no contraction into fused
// multiply-adds that differs between two roads (the build is ISO C++, whose
// default in GCC is -ffp-contract=off), no x87 extended precision (x86-64
// uses SSE2). The templates' steps (momentum_detail.hpp, core::series::
// EwmStep) are shared by every road so that each computes the same doubles.
//
// ---- Rounding of one road -----------------------------------------------------------
// u = 2^-53 (round to nearest). Each rounding of a value v errs by at most
// u * |v|, plus 2^-1075 where the result underflows; the bounds below replace
// the magnitude M by M + 2^-960, which covers every underflow they could meet
// by a wide margin. Let every input have |x| <= M and every mean of both
// roads |m| <= M1. One step rounds beta (|beta - b| <= u * b), the two
// products and the sum: its result differs from the real step from the same
// m by at most u * M1 * (b + (1 + u) * b + a + (1 + u)^2) <= 3.001 * u * M1
// (a fused multiply-add only drops roundings; a kept mean is the real step
// exactly). The real step is a contraction by b, so a run seeded exactly
// stays within E = 3.001 * u * M1 / a of the real run from the same seed,
// at every row. With a >= 2^-30 this also shows (by induction) that every
// mean stays within M1 = M * (1 + 2^-20) of 0: the real runs are weighted
// means of the inputs.
//
// ---- The powers ---------------------------------------------------------------------
// The few constants a road needs (b^j and sums of such products, each in
// [0, 1]) are computed once in long double (unit e = its epsilon) by
// recurrences of at most `window` steps, then rounded to double: each is
// within kappa = u + 8 * window * e of its real value (the powers err by at
// most j * e, the sums by 3 * j * e, as their recurrences contract).
#include "norvik/trader_core/strategies/momentum_window_road.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/momentum_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::momentum::detail {

namespace {

constexpr double kU = 0x1p-53;                    // unit roundoff of double
constexpr double kUnderflowAllowance = 0x1p-960;  // added to every magnitude
constexpr double kGrowth = 1.0 + 0x1p-20;         // M1 / M
constexpr double kSmallestAlpha = 0x1p-30;        // longer spans: the road is off
constexpr double kLargestMagnitude = 0x1p900;     // larger values: the road is off
constexpr double kBoundRounding = 1.0 + 0x1p-30;  // covers the rounding of a bound's own arithmetic
constexpr double kInf = std::numeric_limits<double>::infinity();

double kappa(std::size_t window) {
    return kU + 8.0 * static_cast<double>(window) * static_cast<double>(std::numeric_limits<long double>::epsilon());
}

void check_shapes(std::span<const double> close, std::size_t window, std::span<std::int8_t> signals,
                  std::span<std::uint8_t> ask) {
    if (window < 1) throw ValueError("window must be at least 1");
    if (signals.size() != close.size() || ask.size() != close.size()) {
        throw ValueError("signals and ask must have one entry per close");
    }
}

void ask_from(std::span<std::uint8_t> ask, std::size_t first) {
    for (std::size_t k = first; k < ask.size(); ++k) ask[k] = 1;
}

// A window of one row: the first row never signals.
void hold_from(std::span<std::int8_t> signals, std::size_t first) {
    for (std::size_t k = first; k < signals.size(); ++k) signals[k] = 0;
}

double max_abs_finite(std::span<const double> x) {
    double m = 0.0;
    for (const double v : x) {
        if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    }
    return m;
}

// ---- MACD ---------------------------------------------------------------------------
// Spans f, s, g; alphas af, as, ag; b* = 1 - a*. Over the window starting at
// row s (the window's own run: both means seeded at x_s, MACD_w(s) = 0, its
// signal line seeded at 0), with j = t - s, Df = x_s - EF(s), Ds = x_s - ES(s):
//     MACD_w(t) = MACD(t) + bf^j Df - bs^j Ds,
// and the signal line, a mean of that input, differs from the whole range's
// by Delta(t) = bg Delta(t-1) + ag (bf^j Df - bs^j Ds), Delta(s) = -SIG(s):
//     SIG_w(t) = SIG(t) - bg^j SIG(s) + Cf(j) Df - Cs(j) Ds,
//     Cf(j) = ag * sum_{i=1..j} bg^(j-i) bf^i   (Cs likewise with bs).
// So the compared difference D = MACD - SIG is, over the window,
//     D_w(t) = D(t) + Kf(j) Df - Ks(j) Ds + Gj SIG(s),
// Kf = bf^j - Cf(j), Ks = bs^j - Cs(j), Gj = bg^j, all in [-1, 1]: three
// constants for each of the two rows compared (j = window - 2, window - 1).
//
// The bound, with M1 the means' bound, M2 = 2 * M1 * (1 + 2^-19) the signal
// lines' (their inputs are differences of two means), E* = 3.001 u M*/a*:
//   - the template's road: its MACD errs by eta = Ef + Es + 2u M1 (the two
//     means and the subtraction); its signal line by eta (a weighted mean of
//     inputs each off by eta) + Eg; so its D by 2 eta + Eg.
//   - the fast road from the whole range's run (its means seeded at row s
//     with their own values, so the same bounds hold): D(t) by 2 eta + Eg,
//     rounded (u * 2 M2); each of the three products by
//     |Df| kappa + 2u |Df| <= 2 M1 kappa + 4u M1 (SIG(s): M2 kappa + u M2);
//     the three additions by 3u * 10 M1.
// Together, below 4 eta + 2 Eg + 45u M1 + 6.01 M1 kappa
//     <= M1 * (u * (12.01/af + 12.01/as + 12.01/ag + 53) + 6.01 kappa),
// taken as M1 * (u * (13/af + 13/as + 13/ag + 64) + 7 kappa). Where the fast
// D lies farther than that from 0, the template's D (the exact difference of
// its two doubles, which is what its comparisons test) has the same sign and
// is not 0.

double alpha_of_span(std::int64_t span) { return MacdStep::alpha_of_span(span); }

struct MacdConstants {
    double kf = 0.0, ks = 0.0, g = 0.0;
};

// The constants at lags j = window - 2 (the row before) and window - 1.
struct MacdLags {
    MacdConstants before, at;
};

MacdLags macd_lags(double af, double as, double ag, std::size_t window) {
    using L = long double;
    const L bf = 1.0L - L{af}, bs = 1.0L - L{as}, bg = 1.0L - L{ag};
    L pf = 1.0L, ps = 1.0L, pg = 1.0L, cf = 0.0L, cs = 0.0L;
    MacdLags out;
    const auto take = [&] {
        return MacdConstants{static_cast<double>(pf - cf), static_cast<double>(ps - cs), static_cast<double>(pg)};
    };
    for (std::size_t j = 0; j + 1 < window; ++j) {
        if (j + 2 == window) out.before = take();
        pf *= bf;
        ps *= bs;
        pg *= bg;
        cf = bg * cf + L{ag} * pf;
        cs = bg * cs + L{ag} * ps;
    }
    out.at = take();
    return out;
}

bool periods_usable(const MACDCrossoverParams& p) {
    return p.fast_period >= 1 && p.slow_period >= 1 && p.signal_period >= 1 &&
           alpha_of_span(p.fast_period) >= kSmallestAlpha && alpha_of_span(p.slow_period) >= kSmallestAlpha &&
           alpha_of_span(p.signal_period) >= kSmallestAlpha;
}

// The whole range's run, a missing or infinite close skipped (its rows'
// values are never read: every window holding it is asked).
struct MacdRun {
    std::vector<double> ema_fast, ema_slow, line, difference;  // line: the signal line; difference: MACD - line
};

MacdRun macd_run(std::span<const double> close, double af, double as, double ag) {
    const std::size_t n = close.size();
    MacdRun r{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    const double bf = 1.0 - af, bs = 1.0 - as, bg = 1.0 - ag;
    bool seeded = false;
    double mf = 0.0, ms = 0.0, mg = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = close[i];
        if (std::isfinite(x)) {
            if (!seeded) {
                mf = ms = x;
                mg = 0.0;
                seeded = true;
            } else {
                mf = bf * mf + af * x;
                ms = bs * ms + as * x;
                mg = bg * mg + ag * (mf - ms);
            }
        }
        r.ema_fast[i] = mf;
        r.ema_slow[i] = ms;
        r.line[i] = mg;
        r.difference[i] = (mf - ms) - mg;
    }
    return r;
}

// ---- RSI ----------------------------------------------------------------------------
// alpha a = 1 / period. The window's averages are seeded at its first change
// (row s + 1), so with j = t - s - 1 and g, l the gain and loss at row s + 1:
//     AG_w(t) = AG(t) + b^j (g - AG(s + 1))   (the loss likewise).
// Gains and losses are the same doubles on both roads (the same subtraction
// of closes), at most C = max |change| in magnitude, so the averages stay
// within M3 = C * (1 + 2^-20). The template's road errs by E = 3.001 u M3 / a;
// the fast road by E (the whole range's run from row s + 1), u M3 (the
// difference at s + 1), M3 kappa + u M3 (the product) and 2u M3 (the sum).
// So the two roads' averages lie within A of each other, for gain and loss:
//     A = M3 * (u * (6.01 / a + 5) + kappa), taken as M3 * (u * (7/a + 5) + 2 kappa).
//
// The RSI the template forms from (G, L), L > 0, is 100 - 100 / (1 + G / L):
// four roundings, which put it within rho = 401u of 100 G / (G + L) (the
// quotient's error is damped by 1 + G / L; the result's by the 100 it is
// subtracted from). That function of (G, L) has partial derivatives of at
// most 100 / (G + L) in sum of magnitudes (for G, L >= 0: a fast gain that
// rounds below 0 is taken as 0, which only brings it closer to the
// template's); where the fast loss exceeds 4A,
// both roads' points and the segment between them have G + L at least half
// the fast road's (G + L). So the two roads' RSI lie within
//     rho (template) + rho (fast) + 400 A / (G + L)   (the fast road's G, L),
// and a threshold farther than that from the fast RSI (times 1.001, which
// covers the rounding of the margin's own arithmetic) is on a known side of
// the template's. A loss within 4A of 0 decides nothing: the template's loss
// may be 0, where it reads 50. Where the window holds no falling close from
// its first change up to a row, the template's loss there is exactly 0 and
// its RSI exactly 50; so is it on the window's first row.

constexpr double kRsiRounding = 401.0 * kU;

// One threshold comparison as far as it is proven.
enum class Known : std::uint8_t { no, yes, unknown };

Known both(Known a, Known b) {
    if (a == Known::no || b == Known::no) return Known::no;
    if (a == Known::yes && b == Known::yes) return Known::yes;
    return Known::unknown;
}

Known known(bool v) { return v ? Known::yes : Known::no; }

// The RSI of one row of the window: exactly `value`, or within `margin` of it,
// or unknown.
struct RsiAt {
    enum class Kind : std::uint8_t { exact, near, unknown } kind = Kind::unknown;
    double value = 0.0, margin = 0.0;

    Known above(double threshold) const {
        if (kind == Kind::exact) return known(value > threshold);
        const double d = value - threshold;
        if (kind == Kind::near && std::fabs(d) > margin) return known(d > 0.0);
        return Known::unknown;
    }
    Known below(double threshold) const {
        if (kind == Kind::exact) return known(value < threshold);
        const double d = value - threshold;
        if (kind == Kind::near && std::fabs(d) > margin) return known(d < 0.0);
        return Known::unknown;
    }
};

Known negate(Known k) { return k == Known::unknown ? k : known(k == Known::no); }

struct RsiRun {
    std::vector<double> gain, loss;
    double max_abs_change = 0.0;
};

// The whole range's averages; a change that is missing or infinite is skipped
// (its rows are never read: every window holding it is asked).
RsiRun rsi_run(std::span<const double> close, double a) {
    const std::size_t n = close.size();
    RsiRun r{std::vector<double>(n), std::vector<double>(n), 0.0};
    const double b = 1.0 - a;
    bool seeded = false;
    double ag = 0.0, al = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double c = close[i] - close[i - 1];
        if (std::isfinite(c)) {
            const double g = c > 0.0 ? c : 0.0, l = c < 0.0 ? -c : 0.0;
            if (!seeded) {
                ag = g;
                al = l;
                seeded = true;
            } else {
                ag = b * ag + a * g;
                al = b * al + a * l;
            }
            r.max_abs_change = std::max(r.max_abs_change, std::fabs(c));
        }
        r.gain[i] = ag;
        r.loss[i] = al;
    }
    return r;
}

struct RsiRoad {
    std::span<const double> close;
    const RsiRun& run;
    double bound;          // A, scaled
    double rho;            // kRsiRounding, scaled
    double margin_factor;  // 1.001, scaled
};

// The template's RSI at row t of the window starting at row s (s < t);
// `falls`: whether a close of rows s + 1 to t is below the one before it.
RsiAt rsi_at(const RsiRoad& road, std::size_t s, std::size_t t, double power, bool falls) {
    if (!falls) return RsiAt{RsiAt::Kind::exact, 50.0, 0.0};
    const double c = road.close[s + 1] - road.close[s];
    const double g = c > 0.0 ? c : 0.0, l = c < 0.0 ? -c : 0.0;
    const double gain = road.run.gain[t] + power * (g - road.run.gain[s + 1]);
    const double loss = road.run.loss[t] + power * (l - road.run.loss[s + 1]);
    if (!(loss > 4.0 * road.bound)) return RsiAt{};
    const double g_plus = std::max(gain, 0.0);
    const double value = 100.0 - 100.0 / (1.0 + g_plus / loss);
    const double margin = road.margin_factor * (2.0 * road.rho + 400.0 * road.bound / (g_plus + loss));
    return RsiAt{RsiAt::Kind::near, value, margin};
}

// The template's threshold crossings at a row from its RSI there and at the
// row before; -2 where that is not proven.
int rsi_signal(const RsiAt& before, const RsiAt& at, double lower, double upper) {
    const Known buy = both(negate(before.above(lower)), at.above(lower));
    const Known sell = both(negate(before.below(upper)), at.below(upper));
    if (sell == Known::yes) return -1;
    if (sell == Known::no && buy != Known::unknown) return buy == Known::yes ? 1 : 0;
    return -2;
}

}  // namespace

// ---- MACD ---------------------------------------------------------------------------

double macd_difference_bound(double max_abs_close, const MACDCrossoverParams& params, std::size_t window) {
    if (!periods_usable(params) || !(max_abs_close <= kLargestMagnitude)) return kInf;
    const double af = alpha_of_span(params.fast_period), as = alpha_of_span(params.slow_period),
                 ag = alpha_of_span(params.signal_period);
    const double m1 = max_abs_close * kGrowth + kUnderflowAllowance;
    return m1 * (kU * (13.0 / af + 13.0 / as + 13.0 / ag + 64.0) + 7.0 * kappa(window)) * kBoundRounding;
}

void macd_window_answers(std::span<const double> close, const MACDCrossoverParams& params, std::size_t window,
                         std::span<std::int8_t> signals, std::span<std::uint8_t> ask, double margin_scale) {
    check_shapes(close, window, signals, ask);
    const std::size_t n = close.size();
    if (n <= window) return;
    const double full_bound = macd_difference_bound(max_abs_finite(close), params, window);
    if (std::isinf(full_bound)) return ask_from(ask, window);
    const double bound = full_bound * margin_scale;
    // A window of one row never signals; a signal line of span 1 (alpha 1)
    // is the MACD itself, which never crosses it.
    if (window == 1 || params.signal_period == 1) return hold_from(signals, window);

    const double af = alpha_of_span(params.fast_period), as = alpha_of_span(params.slow_period),
                 ag = alpha_of_span(params.signal_period);
    const MacdRun run = macd_run(close, af, as, ag);
    const MacdLags lags = macd_lags(af, as, ag, window);

    // Rows of the last non-finite close and of the last change of the close,
    // up to the current row (n: none).
    std::size_t last_bad = n, last_move = n;
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(close[k])) last_bad = k;
        if (k > 0 && close[k] != close[k - 1]) last_move = k;
        if (k < window) continue;
        const std::size_t s = k + 1 - window;
        if (last_bad != n && last_bad >= s) {
            ask[k] = 1;
            continue;
        }
        if (last_move == n || last_move <= s) {  // one close over the whole window: no crossing
            signals[k] = 0;
            continue;
        }
        const double x = close[s];
        const double df = x - run.ema_fast[s], ds = x - run.ema_slow[s], line = run.line[s];
        const double before = run.difference[k - 1] + df * lags.before.kf - ds * lags.before.ks + line * lags.before.g;
        const double at = run.difference[k] + df * lags.at.kf - ds * lags.at.ks + line * lags.at.g;
        if (!(std::fabs(before) > bound) || !(std::fabs(at) > bound)) {
            ask[k] = 1;
            continue;
        }
        // The template's buy: previous MACD at or below its line, now above.
        signals[k] = static_cast<std::int8_t>(before < 0.0 && at > 0.0 ? 1 : before > 0.0 && at < 0.0 ? -1 : 0);
    }
}

// ---- RSI ----------------------------------------------------------------------------

double rsi_average_bound(double max_abs_change, std::int64_t period, std::size_t window) {
    if (period < 1 || !(max_abs_change <= kLargestMagnitude)) return kInf;
    const double a = 1.0 / static_cast<double>(period);
    if (!(a >= kSmallestAlpha)) return kInf;
    const double m3 = max_abs_change * kGrowth + kUnderflowAllowance;
    return m3 * (kU * (7.0 / a + 5.0) + 2.0 * kappa(window)) * kBoundRounding;
}

void rsi_window_answers(std::span<const double> close, const RSIMomentumParams& params, std::size_t window,
                        std::span<std::int8_t> signals, std::span<std::uint8_t> ask, double margin_scale) {
    check_shapes(close, window, signals, ask);
    const std::size_t n = close.size();
    if (n <= window) return;
    if (params.period < 1 || !std::isfinite(params.lower_threshold) || !std::isfinite(params.upper_threshold)) {
        return ask_from(ask, window);
    }
    if (window == 1) return hold_from(signals, window);
    const double a = 1.0 / static_cast<double>(params.period);
    if (!(max_abs_finite(close) <= kLargestMagnitude)) return ask_from(ask, window);  // changes stay finite
    const RsiRun run = rsi_run(close, a);
    const double bound = rsi_average_bound(run.max_abs_change, params.period, window);
    if (std::isinf(bound)) return ask_from(ask, window);
    const RsiRoad road{close, run, bound * margin_scale, kRsiRounding * margin_scale, 1.001 * margin_scale};

    // b^j at j = window - 3 (the row before; none for a window of two rows,
    // whose row before is the first) and j = window - 2.
    long double p = 1.0L;
    double power_before = 1.0;
    for (std::size_t j = 0; j + 2 < window; ++j) {
        if (j + 3 == window) power_before = static_cast<double>(p);
        p *= 1.0L - static_cast<long double>(a);
    }
    const double power_at = static_cast<double>(p);

    // Rows of the last non-finite close and of the last falling close, up to
    // the row before and up to the current row (n: none).
    std::size_t last_bad = n, last_fall = n, last_fall_before = n;
    for (std::size_t k = 0; k < n; ++k) {
        last_fall_before = last_fall;
        if (!std::isfinite(close[k])) last_bad = k;
        if (k > 0 && close[k] < close[k - 1]) last_fall = k;
        if (k < window) continue;
        const std::size_t s = k + 1 - window;
        if (last_bad != n && last_bad >= s) {
            ask[k] = 1;
            continue;
        }
        // A fall at row s itself is no change of the window.
        const bool falls_before = last_fall_before != n && last_fall_before > s;
        const RsiAt before = k - 1 == s ? RsiAt{RsiAt::Kind::exact, 50.0, 0.0}
                                        : rsi_at(road, s, k - 1, power_before, falls_before);
        const RsiAt at = rsi_at(road, s, k, power_at, last_fall != n && last_fall > s);
        const int signal = rsi_signal(before, at, params.lower_threshold, params.upper_threshold);
        if (signal == -2) {
            ask[k] = 1;
        } else {
            signals[k] = static_cast<std::int8_t>(signal);
        }
    }
}

// ---- Settling rows exactly -----------------------------------------------------------
// A row's answer over its window is computed by the template's own steps
// (MacdStep, RsiMeans), which are deterministic: the same state and the same
// inputs give the same doubles. Two shortcuts follow, each exact:
//   - Equal closes. A window's MACD steps, over a run of closes equal bit for
//     bit from its first row to row b, are at b in one state whatever the
//     run's length: both means seeded at the close and kept (a value equal
//     to the mean keeps it), the signal line seeded at their difference and
//     kept. So the window starting at s answers at k as the window starting
//     at min(b, k) does (b the end of the run holding s; a window of one row
//     never signals, nor does one of equal closes). The RSI's means see no
//     change at a window's first row and a change of 0 (or a missing one,
//     for non-finite closes) at each row of the run after it: at b they are
//     in one state for every start s < b, the one the start b - 1 reaches.
//   - Meeting the whole range. Where every mean of a window's steps equals
//     the whole range's, bit for bit, after a row whose input is present on
//     both roads (so neither carries a gap), the two roads compute the same
//     doubles from there on: the window's signal at every later row is the
//     whole range's.
// Rows are taken in order; the windows that share a start (after the first
// shortcut) are served by one run of the steps, advanced from row to row.

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// For every row i, the last row of the run of closes equal to close[i] bit
// for bit that starts at i.
std::vector<std::size_t> run_ends(std::span<const double> close) {
    const std::size_t n = close.size();
    std::vector<std::size_t> end(n);
    for (std::size_t i = n; i-- > 0;) end[i] = i + 1 < n && same_bits(close[i], close[i + 1]) ? end[i + 1] : i;
    return end;
}

bool any_asked(std::span<const std::uint8_t> ask, std::size_t first) {
    return std::any_of(ask.begin() + static_cast<std::ptrdiff_t>(std::min(first, ask.size())), ask.end(),
                       [](std::uint8_t a) { return a != 0; });
}

bool periods_valid(const MACDCrossoverParams& p) {
    return p.fast_period >= 1 && p.slow_period >= 1 && p.signal_period >= 1;
}

// The template's whole-range run: its three means after every row, and its
// signal at every row.
struct MacdWholeRange {
    std::vector<double> fast, slow, line;
    std::vector<std::int8_t> signal;
};

MacdWholeRange macd_whole_range(std::span<const double> close, const MACDCrossoverParams& p) {
    const std::size_t n = close.size();
    MacdWholeRange r{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                     std::vector<std::int8_t>(n, 0)};
    MacdStep step(p.fast_period, p.slow_period, p.signal_period);
    double macd = 0.0, signal = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double pm = macd, ps = signal;
        step.push(close[i]);
        macd = step.macd;
        signal = step.signal;
        r.fast[i] = step.fast.mean();
        r.slow[i] = step.slow.mean();
        r.line[i] = step.line.mean();
        if (i > 0) r.signal[i] = static_cast<std::int8_t>(line_crossing(pm, ps, macd, signal));
    }
    return r;
}

struct RsiWholeRange {
    std::vector<double> gain, loss;
    std::vector<std::int8_t> signal;
};

RsiWholeRange rsi_whole_range(std::span<const double> close, const RSIMomentumParams& p) {
    const std::size_t n = close.size();
    RsiWholeRange r{std::vector<double>(n), std::vector<double>(n), std::vector<std::int8_t>(n, 0)};
    RsiMeans means(p.period);
    double rsi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        means.push(i > 0 ? close[i] - close[i - 1] : kNaN);
        const double previous = rsi;
        rsi = rsi_of(means.gain, means.loss);
        r.gain[i] = means.gain;
        r.loss[i] = means.loss;
        if (i > 0) {
            r.signal[i] =
                static_cast<std::int8_t>(threshold_crossing(previous, rsi, p.lower_threshold, p.upper_threshold));
        }
    }
    return r;
}

// One run of the MACD steps from row `start`, advanced on demand.
class MacdWindowRun {
public:
    MacdWindowRun(std::span<const double> close, const MACDCrossoverParams& p, const MacdWholeRange& whole)
        : close_(close), p_(p), whole_(whole), step_(p.fast_period, p.slow_period, p.signal_period) {}

    // The signal at row k of the window starting at `start` (start <= k).
    std::int8_t signal_at(std::size_t start, std::size_t k) {
        if (start != start_) restart(start);
        if (met_ != kNone && k > met_) return whole_.signal[k];
        while (pos_ < k) {
            ++pos_;
            prev_macd_ = step_.macd;
            prev_signal_ = step_.signal;
            step_.push(close_[pos_]);
            if (meets_whole_range()) {
                met_ = pos_;
                break;
            }
        }
        if (met_ != kNone && k > met_) return whole_.signal[k];
        if (k == start_) return 0;
        return static_cast<std::int8_t>(line_crossing(prev_macd_, prev_signal_, step_.macd, step_.signal));
    }

private:
    void restart(std::size_t start) {
        step_ = MacdStep(p_.fast_period, p_.slow_period, p_.signal_period);
        start_ = start;
        met_ = kNone;
        step_.push(close_[start]);
        pos_ = start;
        if (meets_whole_range()) met_ = start;
    }
    bool meets_whole_range() const {
        return !std::isnan(close_[pos_]) && !std::isnan(step_.macd) &&
               same_bits(step_.fast.mean(), whole_.fast[pos_]) && same_bits(step_.slow.mean(), whole_.slow[pos_]) &&
               same_bits(step_.line.mean(), whole_.line[pos_]);
    }

    std::span<const double> close_;
    const MACDCrossoverParams& p_;
    const MacdWholeRange& whole_;
    MacdStep step_;
    std::size_t start_ = kNone, pos_ = 0, met_ = kNone;
    double prev_macd_ = kNaN, prev_signal_ = kNaN;
};

class RsiWindowRun {
public:
    RsiWindowRun(std::span<const double> close, const RSIMomentumParams& p, const RsiWholeRange& whole)
        : close_(close), p_(p), whole_(whole), means_(p.period) {}

    std::int8_t signal_at(std::size_t start, std::size_t k) {
        if (start != start_) restart(start);
        if (met_ != kNone && k > met_) return whole_.signal[k];
        while (pos_ < k) {
            ++pos_;
            prev_rsi_ = rsi_;
            const double change = close_[pos_] - close_[pos_ - 1];
            means_.push(change);
            rsi_ = rsi_of(means_.gain, means_.loss);
            if (!std::isnan(change) && same_bits(means_.gain, whole_.gain[pos_]) &&
                same_bits(means_.loss, whole_.loss[pos_])) {
                met_ = pos_;
                break;
            }
        }
        if (met_ != kNone && k > met_) return whole_.signal[k];
        if (k == start_) return 0;
        return static_cast<std::int8_t>(threshold_crossing(prev_rsi_, rsi_, p_.lower_threshold, p_.upper_threshold));
    }

private:
    void restart(std::size_t start) {
        means_ = RsiMeans(p_.period);
        start_ = pos_ = start;
        met_ = kNone;
        rsi_ = rsi_of(means_.gain, means_.loss);  // no change yet: 50
    }

    std::span<const double> close_;
    const RSIMomentumParams& p_;
    const RsiWholeRange& whole_;
    RsiMeans means_;
    std::size_t start_ = kNone, pos_ = 0, met_ = kNone;
    double prev_rsi_ = kNaN, rsi_ = kNaN;
};

void settle_macd(std::span<const double> close, const MACDCrossoverParams& p, std::size_t window,
                 const MacdWholeRange& whole, std::span<std::int8_t> signals, std::span<std::uint8_t> ask) {
    const std::vector<std::size_t> end = run_ends(close);
    MacdWindowRun run(close, p, whole);
    for (std::size_t k = window; k < close.size(); ++k) {
        if (ask[k] == 0) continue;
        const std::size_t s = k + 1 - window;
        signals[k] = run.signal_at(std::min(end[s], k), k);
        ask[k] = 0;
    }
}

void settle_rsi(std::span<const double> close, const RSIMomentumParams& p, std::size_t window,
                const RsiWholeRange& whole, std::span<std::int8_t> signals, std::span<std::uint8_t> ask) {
    const std::vector<std::size_t> end = run_ends(close);
    RsiWindowRun run(close, p, whole);
    for (std::size_t k = window; k < close.size(); ++k) {
        if (ask[k] == 0) continue;
        const std::size_t s = k + 1 - window;
        const std::size_t b = std::min(end[s], k);
        signals[k] = run.signal_at(b > s ? b - 1 : s, k);
        ask[k] = 0;
    }
}

}  // namespace

std::int8_t macd_last_signal(std::span<const double> close, const MACDCrossoverParams& params) {
    MacdStep step(params.fast_period, params.slow_period, params.signal_period);
    double prev_macd = kNaN, prev_signal = kNaN;
    for (const double x : close) {
        prev_macd = step.macd;
        prev_signal = step.signal;
        step.push(x);
    }
    if (close.size() < 2) return 0;
    return static_cast<std::int8_t>(line_crossing(prev_macd, prev_signal, step.macd, step.signal));
}

std::int8_t rsi_last_signal(std::span<const double> close, const RSIMomentumParams& params) {
    RsiMeans means(params.period);
    double previous = kNaN, rsi = rsi_of(means.gain, means.loss);
    for (std::size_t i = 1; i < close.size(); ++i) {
        means.push(close[i] - close[i - 1]);
        previous = rsi;
        rsi = rsi_of(means.gain, means.loss);
    }
    if (close.size() < 2) return 0;
    return static_cast<std::int8_t>(threshold_crossing(previous, rsi, params.lower_threshold, params.upper_threshold));
}

void settle_macd_rows(std::span<const double> close, const MACDCrossoverParams& params, std::size_t window,
                      std::span<std::int8_t> signals, std::span<std::uint8_t> ask) {
    check_shapes(close, window, signals, ask);
    if (!periods_valid(params) || !any_asked(ask, window)) return;
    settle_macd(close, params, window, macd_whole_range(close, params), signals, ask);
}

void settle_rsi_rows(std::span<const double> close, const RSIMomentumParams& params, std::size_t window,
                     std::span<std::int8_t> signals, std::span<std::uint8_t> ask) {
    check_shapes(close, window, signals, ask);
    if (params.period < 1 || !any_asked(ask, window)) return;
    settle_rsi(close, params, window, rsi_whole_range(close, params), signals, ask);
}

// ---- The templates' statements ----------------------------------------------------

namespace {

// The column the templates compute on, where it holds reals.
const core::Column* real_closes(const core::Table& bars) {
    const char* name = bars.has_column("close") ? "close" : bars.has_column("price") ? "price" : nullptr;
    if (name == nullptr) return nullptr;
    const core::Column& c = bars.column(name);
    return c.kind() == core::ColumnKind::real ? &c : nullptr;
}

bool road_fits(const base::WindowRoad& road, const core::Column* close) {
    return close != nullptr && close->size() == road.ask.size() && road.signals.size() == road.ask.size();
}

// The statement of partings of one template: `Template` gives its fields'
// check (valid), its bound road (answers), its whole-range run (whole) and
// the settling of the rows that road leaves (settle).
template <class Template, class Params>
void mark_partings(base::WindowRoad& road, const Params& params, bool own_signals) {
    const core::Column* column = real_closes(road.bars);
    if (!road_fits(road, column) || !Template::valid(params)) return road.ask_from(road.window);
    const std::span<const double> close = column->reals();
    if (!own_signals) {
        Template::answers(close, params, road.window, road.signals, road.ask);
        if (any_asked(road.ask, road.window)) {
            Template::settle(close, params, road.window, Template::whole(close, params), road.signals, road.ask);
        }
        return;
    }
    // A derived class: asked where the template's answer over the window
    // (proven or settled) is not its whole-range signal.
    const auto whole = Template::whole(close, params);
    std::vector<std::int8_t> answers = whole.signal;
    std::vector<std::uint8_t> unproven(close.size(), 0);
    Template::answers(close, params, road.window, answers, unproven);
    Template::settle(close, params, road.window, whole, answers, unproven);
    for (std::size_t k = road.window; k < road.ask.size(); ++k) {
        if (answers[k] != whole.signal[k]) road.ask[k] = 1;
    }
}

struct Macd {
    static bool valid(const MACDCrossoverParams& p) { return periods_valid(p); }
    static constexpr auto answers = [](auto&&... a) { macd_window_answers(a...); };
    static constexpr auto whole = macd_whole_range;
    static constexpr auto settle = settle_macd;
};

struct Rsi {
    static bool valid(const RSIMomentumParams& p) { return p.period >= 1; }
    static constexpr auto answers = [](auto&&... a) { rsi_window_answers(a...); };
    static constexpr auto whole = rsi_whole_range;
    static constexpr auto settle = settle_rsi;
};

}  // namespace

void mark_macd_partings(base::WindowRoad& road, const MACDCrossoverParams& params, bool own_signals) {
    mark_partings<Macd>(road, params, own_signals);
}

void mark_rsi_partings(base::WindowRoad& road, const RSIMomentumParams& params, bool own_signals) {
    mark_partings<Rsi>(road, params, own_signals);
}

}  // namespace norvik::trader_core::strategies::momentum::detail
