/*
 * Turns price columns into indicator series by leaving the rolling and exponential statistics to
 * core::series and combining their output row by row. Overloads taking a core::Column convert it
 * through as_reals and forward to the span overload, where the checks and arithmetic sit. Periods
 * and smoothing factors are checked before anything is computed, so a bad argument throws without
 * partial work. VWAP alone keeps its own running sums.
 */
#include "norvik/indicators.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "norvik/core/series.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::indicators {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_period(std::string_view name, std::int64_t period) {
    if (period < 1) throw ValueError(std::string(name) + " must be at least 1, got " + std::to_string(period));
}

// The smoothing factor of EMA, checked.
double ema_factor(std::string_view name, std::int64_t period, std::optional<double> alpha) {
    // A given alpha returns before the period is looked at, so a period of 0 with alpha 0.5 is
    // accepted.
    if (alpha) {
        // Written as a negated range test so that a NaN alpha, for which both comparisons are
        // false, is rejected too.
        if (!(*alpha > 0.0 && *alpha <= 1.0)) throw ValueError("alpha must satisfy: 0 < alpha <= 1");
        return *alpha;
    }
    // Must come before check_period, which would report -1 as a ValueError instead.
    if (period == -1) throw ZeroDivisionError("float division by zero");
    check_period(name, period);
    // A period of 9 gives 0.2, and a period of 1 gives 1.0, which makes the mean follow the data.
    // Adding 1 after the conversion to double avoids integer overflow for a huge period.
    return 2.0 / (static_cast<double>(period) + 1.0);
}

// The values of a column as reals, without a copy when it already holds reals.
core::Column as_reals(const core::Column& data) {
    return data.kind() == core::ColumnKind::real ? data : data.to_real();
}

Series ema_named(std::span<const double> data, std::string_view name, std::int64_t period,
                 std::optional<double> alpha) {
    return core::series::ewm_mean(data, ema_factor(name, period, alpha));
}

}  // namespace

Series SMA(std::span<const double> data, std::int64_t period) {
    check_period("period", period);
    return core::series::rolling_mean(data, period);
}

Series SMA(const core::Column& data, std::int64_t period) { return SMA(as_reals(data).reals(), period); }

Series EMA(std::span<const double> data, std::int64_t period, std::optional<double> alpha) {
    return ema_named(data, "period", period, alpha);
}

Series EMA(const core::Column& data, std::int64_t period, std::optional<double> alpha) {
    return EMA(as_reals(data).reals(), period, alpha);
}

Series RSI(std::span<const double> data, std::int64_t period) {
    check_period("period", period);
    const std::size_t n = data.size();
    Series gain(n, 0.0), loss(n, 0.0);
    // Row 0 keeps its zero gain and loss, so it fills a place in the first window: period 14
    // yields its first value at row 13, from 13 real changes.
    for (std::size_t i = 1; i < n; ++i) {
        // A NaN delta fails both comparisons below and leaves the two zeros in place.
        const double delta = data[i] - data[i - 1];
        if (delta > 0) gain[i] = delta;
        else if (delta < 0) loss[i] = -delta;
    }
    const Series avg_gain = core::series::rolling_mean(gain, period);
    const Series avg_loss = core::series::rolling_mean(loss, period);
    Series out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // For data 10, 12, 11 and period 3 the last row averages a gain of 2/3 and a loss of 1/3,
        // so rs is 2 and the result about 66.67. With no loss rs is infinite and the subtracted
        // term becomes 0.
        const double rs = avg_gain[i] / avg_loss[i];
        out[i] = 100.0 - 100.0 / (1.0 + rs);
    }
    return out;
}

Series RSI(const core::Column& data, std::int64_t period) { return RSI(as_reals(data).reals(), period); }

MACDResult MACD(std::span<const double> data, std::int64_t fast_period, std::int64_t slow_period,
                std::int64_t signal_period) {
    const double fast_factor = ema_factor("fast_period", fast_period, std::nullopt);
    const double slow_factor = ema_factor("slow_period", slow_period, std::nullopt);
    const double signal_factor = ema_factor("signal_period", signal_period, std::nullopt);
    // Both means are seeded by the same first value, so a finite first row gives 0 in all three
    // results. The periods are not compared: swapping them flips the sign of every line.
    const Series fast = core::series::ewm_mean(data, fast_factor);
    const Series slow = core::series::ewm_mean(data, slow_factor);
    MACDResult r;
    r.macd_line.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) r.macd_line[i] = fast[i] - slow[i];
    // Smooths the finished MACD line, not the input, so the loop above has to fill it first.
    r.signal_line = core::series::ewm_mean(r.macd_line, signal_factor);
    r.histogram.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) r.histogram[i] = r.macd_line[i] - r.signal_line[i];
    return r;
}

MACDResult MACD(const core::Column& data, std::int64_t fast_period, std::int64_t slow_period,
                std::int64_t signal_period) {
    return MACD(as_reals(data).reals(), fast_period, slow_period, signal_period);
}

BollingerBandsResult BollingerBands(std::span<const double> data, std::int64_t period, double std_dev) {
    check_period("period", period);
    BollingerBandsResult r;
    r.middle = core::series::rolling_mean(data, period);
    const Series deviation = core::series::rolling_std(data, period);
    r.upper.resize(data.size());
    r.lower.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A window of 1, 2, 3 has mean 2 and deviation 1, so std_dev 2 gives bands at 4 and 0. A
        // NaN deviation blanks both bands but not the middle.
        r.upper[i] = r.middle[i] + deviation[i] * std_dev;
        r.lower[i] = r.middle[i] - deviation[i] * std_dev;
    }
    return r;
}

BollingerBandsResult BollingerBands(const core::Column& data, std::int64_t period, double std_dev) {
    return BollingerBands(as_reals(data).reals(), period, std_dev);
}

Series VWAP(const core::Table& df, std::string_view price_col, std::string_view volume_col) {
    if (!df.has_column(price_col) || !df.has_column(volume_col)) {
        throw ValueError("DataFrame must have '" + std::string(price_col) + "' and '" + std::string(volume_col) +
                         "' columns");
    }
    // Named locals keep the converted columns alive while the loop reads their values.
    const core::Column price = as_reals(df.column(price_col));
    const core::Column volume = as_reals(df.column(volume_col));
    const auto p = price.reals();
    const auto v = volume.reals();
    Series out(p.size(), kNaN);
    double tpv = 0.0, vol = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Skipping before the sums change matters, since one NaN added to them would spoil all
        // later rows.
        if (std::isnan(p[i]) || std::isnan(v[i])) continue;
        tpv += p[i] * v[i];
        vol += v[i];
        // Prices 10, 20 with volumes 1, 3 give 10, then 70 / 4 = 17.5.
        out[i] = tpv / vol;
    }
    return out;
}

}  // namespace norvik::indicators
