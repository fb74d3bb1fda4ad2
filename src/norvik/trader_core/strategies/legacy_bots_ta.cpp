// The indicator library of the legacy strategies (declared in legacy_bots.hpp).

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "norvik/core/series.hpp"
#include "norvik/trader_core/strategies/legacy_bots.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::legacy_bots::ta {

namespace {

// Computes indicator series from price and volume columns, giving one output value per input row
// and NaN where a row has no value. Windows are checked before any computation, and functions
// taking several columns first require equal lengths, because their loops index all of them by one
// row number. Simple means, extremes and variances come from core::series, while the exponential
// and Wilder averages are stepped row by row and carry their state across missing values. The MACD
// is built by running the exponential average over its own output. No state outlives a call.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The test runs on the signed value because a negative window cast to std::size_t would become a
// huge count. Callers that pass the signed window on to core::series use this for the check alone.
std::size_t checked_window(const char* name, std::int64_t window) {
    if (window < 1) {
        throw ValueError(std::string(name) + " must be at least 1, got " + std::to_string(window));
    }
    return static_cast<std::size_t>(window);
}

void check_same_length(std::size_t a, std::size_t b) {
    if (a != b) throw ValueError("indicator inputs must have equal lengths");
}

// Wilder's smoothing over values that may be missing: the first average is
// the mean of the first `w` present values; each later present value x gives
// (avg * (w - 1) + x) / w. Rows whose value is missing, and rows before the
// first average, are missing.
class WilderAverage {
public:
    explicit WilderAverage(std::size_t w) : w_(w) {}
    // The average after `x`, or NaN when there is none yet (or x is missing).
    double add(double x) {
        // A missing value leaves the count, sum and average untouched, so a gap delays the first
        // average or pauses the running one but never resets it.
        if (std::isnan(x)) return kNaN;
        if (seen_ < w_) {
            sum_ += x;
            // With w = 3, the values 2, 4, 6 give NaN, NaN, 4; a following 8 then gives (4 * 2 +
            // 8) / 3 = 5.33.
            if (++seen_ < w_) return kNaN;
            avg_ = sum_ / static_cast<double>(w_);
            return avg_;
        }
        avg_ = (avg_ * static_cast<double>(w_ - 1) + x) / static_cast<double>(w_);
        return avg_;
    }

private:
    std::size_t w_;
    // Stops rising at w_, which marks the average as started; sum_ is not used after that.
    std::size_t seen_ = 0;
    double sum_ = 0.0;
    double avg_ = kNaN;
};

}  // namespace

std::vector<double> sma(std::span<const double> close, std::int64_t window) {
    checked_window("window", window);
    return core::series::rolling_mean(close, window);
}

std::vector<double> ema(std::span<const double> values, std::int64_t window) {
    const std::size_t w = checked_window("window", window);
    // A window of 3 gives alpha = 0.5, so after a first average of 2 the value 5 moves it to 3.5.
    const double alpha = 2.0 / (static_cast<double>(w) + 1.0);
    std::vector<double> out(values.size(), kNaN);
    std::size_t seen = 0;
    double sum = 0.0, avg = kNaN;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = values[i];
        // Missing rows do not count towards the first average, which lets macd pass in a line that
        // begins with NaN.
        if (std::isnan(x)) continue;
        if (seen < w) {
            sum += x;
            if (++seen < w) continue;
            avg = sum / static_cast<double>(w);
        } else {
            avg = avg + alpha * (x - avg);
        }
        out[i] = avg;
    }
    return out;
}

std::vector<double> rsi(std::span<const double> close, std::int64_t window) {
    const std::size_t w = checked_window("window", window);
    const std::size_t n = close.size();
    std::vector<double> out(n, kNaN);
    // Both averages receive a value on the same rows, so they start together: at row w when no
    // close is missing.
    WilderAverage gains(w), losses(w);
    for (std::size_t i = 1; i < n; ++i) {
        const double change = close[i] - close[i - 1];
        // One missing close removes two changes, its own and the next row's; both rows stay NaN.
        if (std::isnan(change)) continue;
        // A move in the other direction enters as 0 rather than being skipped, so each average
        // covers all the changes and not just those of its own sign.
        const double gain = gains.add(change > 0.0 ? change : 0.0);
        const double loss = losses.add(change < 0.0 ? -change : 0.0);
        if (std::isnan(gain) || std::isnan(loss)) continue;
        if (loss == 0.0) {
            if (gain > 0.0) out[i] = 100.0;  // only gains: RS is unbounded
            continue;                        // no movement at all: undefined
        }
        // An average gain of 3 against a loss of 1 gives 100 - 100 / 4 = 75; a gain of 0 gives 0.
        out[i] = 100.0 - 100.0 / (1.0 + gain / loss);
    }
    return out;
}

StochasticLines stochastic(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                           std::int64_t window, std::int64_t smooth_window) {
    checked_window("window", window);
    checked_window("smooth_window", smooth_window);
    check_same_length(high.size(), close.size());
    check_same_length(low.size(), close.size());
    const std::vector<double> hh = core::series::rolling_max(high, window);
    const std::vector<double> ll = core::series::rolling_min(low, window);
    StochasticLines out;
    out.k.assign(close.size(), kNaN);
    for (std::size_t i = 0; i < close.size(); ++i) {
        const double range = hh[i] - ll[i];
        // A flat window would divide by zero, so its row stays NaN, as does one whose high or low
        // extreme is missing.
        if (range == 0.0 || std::isnan(range)) continue;
        // With a highest high of 110, a lowest low of 100 and a close of 107, this is 70.
        out.k[i] = 100.0 * (close[i] - ll[i]) / range;
    }
    out.d = core::series::rolling_mean(out.k, smooth_window);
    return out;
}

// The order of fast and slow is not checked: swapping them flips the sign of all three lines.
MacdLines macd(std::span<const double> close, std::int64_t fast, std::int64_t slow, std::int64_t signal_window) {
    checked_window("fast", fast);
    checked_window("slow", slow);
    checked_window("signal_window", signal_window);
    const std::vector<double> ema_fast = ema(close, fast);
    const std::vector<double> ema_slow = ema(close, slow);
    MacdLines out;
    out.line.resize(close.size());
    // NaN in either average carries into the line, so it starts with the slower one. With windows
    // 12, 26 and 9 and no gaps, the line starts at row 25 and the signal and histogram at row 33.
    for (std::size_t i = 0; i < close.size(); ++i) out.line[i] = ema_fast[i] - ema_slow[i];
    out.signal = ema(out.line, signal_window);
    out.histogram.resize(close.size());
    for (std::size_t i = 0; i < close.size(); ++i) out.histogram[i] = out.line[i] - out.signal[i];
    return out;
}

BollingerBands bollinger(std::span<const double> close, std::int64_t window, double window_dev) {
    const std::size_t w = checked_window("window", window);
    BollingerBands out;
    out.middle = core::series::rolling_mean(close, window);
    // Population deviation (divisor w), from the sample variance (divisor w - 1).
    std::vector<double> dev;
    // A single value has no sample variance, since the divisor w - 1 would be 0. Its deviation is
    // set to 0 directly, and a missing close still gives missing bands.
    if (w == 1) {
        dev.assign(close.size(), 0.0);
        for (std::size_t i = 0; i < close.size(); ++i) {
            if (std::isnan(close[i])) dev[i] = kNaN;
        }
    } else {
        dev = core::series::rolling_var(close, window);
        const double scale = static_cast<double>(w - 1) / static_cast<double>(w);
        // For the window 1, 3 the sample variance is 2 and the scale 0.5, so the deviation is 1;
        // with window_dev = 2 the bands are 4 and 0 around a middle of 2.
        for (double& v : dev) v = std::sqrt(v * scale);
    }
    out.upper.resize(close.size());
    out.lower.resize(close.size());
    for (std::size_t i = 0; i < close.size(); ++i) {
        out.upper[i] = out.middle[i] + window_dev * dev[i];
        out.lower[i] = out.middle[i] - window_dev * dev[i];
    }
    return out;
}

std::vector<double> average_true_range(std::span<const double> high, std::span<const double> low,
                                       std::span<const double> close, std::int64_t window) {
    const std::size_t w = checked_window("window", window);
    check_same_length(high.size(), close.size());
    check_same_length(low.size(), close.size());
    const std::size_t n = close.size();
    std::vector<double> out(n, kNaN);
    WilderAverage avg(w);
    for (std::size_t i = 0; i < n; ++i) {
        // The first row has no previous close, so its true range is just high minus low. It still
        // counts towards the average, which therefore starts at row w - 1 without gaps, one row
        // earlier than in rsi.
        double tr = high[i] - low[i];
        if (i > 0) {
            const double pc = close[i - 1];
            for (const double part : {std::fabs(high[i] - pc), std::fabs(low[i] - pc)}) {
                // Takes the largest part that is present: a missing previous close leaves high
                // minus low, and a missing high leaves the distance from the low to the previous
                // close. A high of 12, a low of 10 and a previous close of 7 give 5.
                if (!std::isnan(part) && (std::isnan(tr) || part > tr)) tr = part;
            }
        }
        out[i] = avg.add(tr);
    }
    return out;
}

std::vector<double> on_balance_volume(std::span<const double> close, std::span<const double> volume) {
    check_same_length(volume.size(), close.size());
    const std::size_t n = close.size();
    std::vector<double> out(n, kNaN);
    if (n == 0) return out;
    double running = 0.0;
    // The total starts from 0 whatever the first row holds, and that row's volume is never added.
    out[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double cur = close[i], prev = close[i - 1], vol = volume[i];
        // A row that cannot be compared stays NaN and its volume is left out, but the total
        // carries on to later rows.
        if (std::isnan(cur) || std::isnan(prev) || std::isnan(vol)) continue;
        // An unchanged close matches neither test and repeats the total: closes 10, 11, 11, 9 with
        // volumes 5, 7, 3, 4 give 0, 7, 7, 3.
        if (cur > prev) running += vol;
        if (cur < prev) running -= vol;
        out[i] = running;
    }
    return out;
}

}  // namespace norvik::trader_core::strategies::legacy_bots::ta
