#pragma once
// Private to the momentum sources: loops the templates share.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "norvik/core/series.hpp"

namespace norvik::trader_core::strategies::momentum::detail {

// A missing value in an indicator column.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The crossing signal of one row of an oscillator from its value at the row
// before and at the row: 1 where the previous value is at or below `lower`
// and the value is above it, then -1 where the previous value is at or above
// `upper` and the value is below it (the sell decides a row that meets both).
inline std::int64_t threshold_crossing(double prev, double cur, double lower, double upper) noexcept {
    // Without branches: crossings come at random on real prices.
    const std::int64_t buy = static_cast<std::int64_t>(prev <= lower) & static_cast<std::int64_t>(cur > lower);
    const std::int64_t sell = static_cast<std::int64_t>(prev >= upper) & static_cast<std::int64_t>(cur < upper);
    return buy - sell * (buy + 1);  // -1 when sell, else buy
}

// Threshold crossings of an oscillator, threshold_crossing at every row; the
// first row has no previous value and gets 0.
inline std::vector<std::int64_t> threshold_crossings(std::span<const double> x, double lower, double upper) {
    const std::size_t n = x.size();
    std::vector<std::int64_t> out = norvik::core::series::result_ints(n, 0);
    for (std::size_t i = 1; i < n; ++i) out[i] = threshold_crossing(x[i - 1], x[i], lower, upper);
    return out;
}

// The crossing of one series over another at one row, from both at the row
// before (pa, pb) and at the row (ca, cb): 1 where the previous a was at or
// below the previous b and a is now above b; then -1 where the previous a was
// at or above the previous b and a is now below b.
inline std::int64_t line_crossing(double pa, double pb, double ca, double cb) noexcept {
    const std::int64_t buy = static_cast<std::int64_t>(pa <= pb) & static_cast<std::int64_t>(ca > cb);
    const std::int64_t sell = static_cast<std::int64_t>(pa >= pb) & static_cast<std::int64_t>(ca < cb);
    return buy - sell * (buy + 1);  // -1 when sell, else buy
}

// line_crossing at every row; the first row gets 0.
inline std::vector<std::int64_t> line_crossings(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = a.size();
    std::vector<std::int64_t> out = norvik::core::series::result_ints(n, 0);
    for (std::size_t i = 1; i < n; ++i) out[i] = line_crossing(a[i - 1], b[i - 1], a[i], b[i]);
    return out;
}

// ---- The MACD and RSI templates' arithmetic, a row at a time ---------------------------
// Their generate_signals and their answers over a window (momentum.cpp,
// momentum_window_road.cpp) all step these, so every road computes the same
// doubles in the same order. The proofs at the head of
// momentum_window_road.cpp rest on this arithmetic: IEEE double, rounding
// to nearest, no value-changing optimisation (no -ffast-math, no contraction
// into fused multiply-adds).

// The MACD template's columns at one row: ema_fast and ema_slow of the close,
// macd their difference, macd_signal the mean of macd.
struct MacdStep {
    norvik::core::series::EwmStep fast, slow, line;
    double macd = kNaN, signal = kNaN;

    MacdStep(std::int64_t fast_period, std::int64_t slow_period, std::int64_t signal_period) noexcept
        : fast(alpha_of_span(fast_period)), slow(alpha_of_span(slow_period)), line(alpha_of_span(signal_period)) {}

    // ewm_mean_span's alpha, as the template hands it its periods.
    static double alpha_of_span(std::int64_t span) noexcept {
        return norvik::core::series::ewm_alpha_of_span(static_cast<double>(span));
    }

    void push(double close) noexcept {
        macd = fast.push(close) - slow.push(close);
        signal = line.push(macd);
    }
};

// The RSI template's average gain and loss: exponential means (weight
// 1 / period, seeded by the first defined change) of the clipped changes. A
// missing change repeats both means; the next defined one is weighted by the
// gap, exactly as core::series::ewm_mean does.
struct RsiMeans {
    double alpha, beta;
    double gain = kNaN, loss = kNaN, gap = 1.0;
    bool seeded = false;

    explicit RsiMeans(std::int64_t period) noexcept
        : alpha(1.0 / static_cast<double>(period)), beta(1.0 - alpha) {}

    void push(double change) noexcept {
        if (std::isnan(change)) [[unlikely]] {
            if (seeded) gap *= beta;
            return;
        }
        const double g = change > 0 ? change : 0.0;
        const double l = change < 0 ? -change : 0.0;
        if (!seeded) [[unlikely]] {
            gain = g;
            loss = l;
            seeded = true;
        } else if (gap != 1.0) [[unlikely]] {
            const double wt = gap * beta;
            if (g != gain) gain = (wt * gain + alpha * g) / (wt + alpha);
            if (l != loss) loss = (wt * loss + alpha * l) / (wt + alpha);
            gap = 1.0;
        } else {
            const double next_gain = beta * gain + alpha * g;
            const double next_loss = beta * loss + alpha * l;
            gain = g == gain ? gain : next_gain;
            loss = l == loss ? loss : next_loss;
        }
    }
};

// The RSI from an average gain and loss; undefined (before the first change,
// or an average loss of 0) reads 50.
inline double rsi_of(double gain, double loss) noexcept {
    const double value = 100.0 - 100.0 / (1.0 + gain / loss);
    return (loss != 0.0 && value == value) ? value : 50.0;
}

}  // namespace norvik::trader_core::strategies::momentum::detail
