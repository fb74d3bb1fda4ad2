// Range oscillator templates (Stochastic, Williams %R, CCI) and the ATR
// breakout.
#include <cmath>
#include <limits>

#include "norvik/core/series.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/momentum_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::momentum {

namespace {

namespace series = core::series;
using base::check_window;
using base::ReprBuilder;
using base::saturating_add;
using core::Column;
using core::ParamMap;
using core::Table;

using detail::kNaN;

// Adds indicator columns and an integer signal column to a price table, once for each of four
// strategies. Each generate_signals puts the table through ensure_ohlc, checks its window lengths,
// takes price views through Ohlc and fills the indicator row by row from rolling results. Three
// strategies pass their oscillator to the shared threshold_crossings, while the ATR one tests
// closes against its own band. Map constructors read a parameter struct and delegate to the struct
// constructor, so min_history_bars is set in one place. mark_window_partings states how many rows
// a signal reads and has to stay in step with generate_signals.
Table ensure_ohlc(const Table& df) { return base::ensure_ohlc(df, "DataFrame must include 'close' column"); }

StochasticParams read_stochastic(const ParamMap& p) {
    StochasticParams out;
    // The field's current value is passed as the fallback, so the defaults live in the parameter
    // struct and not here. Ranges are not checked at this point; generate_signals does that for
    // the periods.
    out.k_period = p.integer_or("k_period", out.k_period);
    out.d_period = p.integer_or("d_period", out.d_period);
    out.lower_threshold = p.real_or("lower_threshold", out.lower_threshold);
    out.upper_threshold = p.real_or("upper_threshold", out.upper_threshold);
    p.reject_unknown();
    return out;
}

WilliamsRParams read_williams(const ParamMap& p) {
    WilliamsRParams out;
    out.period = p.integer_or("period", out.period);
    out.lower_threshold = p.real_or("lower_threshold", out.lower_threshold);
    out.upper_threshold = p.real_or("upper_threshold", out.upper_threshold);
    p.reject_unknown();
    return out;
}

CCIParams read_cci(const ParamMap& p) {
    CCIParams out;
    out.period = p.integer_or("period", out.period);
    out.lower_threshold = p.real_or("lower_threshold", out.lower_threshold);
    out.upper_threshold = p.real_or("upper_threshold", out.upper_threshold);
    p.reject_unknown();
    return out;
}

ATRBreakoutParams read_atr(const ParamMap& p) {
    ATRBreakoutParams out;
    out.period = p.integer_or("period", out.period);
    p.reject_unknown();
    return out;
}

// Working columns of a table that went through ensure_ohlc.
struct Ohlc {
    explicit Ohlc(const Table& df)
        : high_col(base::real_column(df, "high")),
          low_col(base::real_column(df, "low")),
          close_col(base::real_column(df, "close")),
          high(high_col.reals()),
          low(low_col.reals()),
          close(close_col.reals()) {}
    // Declared before the spans because members are initialised in declaration order and each span
    // is taken from its column. Holding the columns here also keeps them alive as long as the
    // views.
    Column high_col, low_col, close_col;
    std::span<const double> high, low, close;
};

// Sum of |x - centre| over x, with four partial sums so the additions of one
// window do not wait on each other.
double sum_abs_deviation(std::span<const double> x, double centre) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t j = 0;
    // Written as j + 4 <= size because size - 4 would wrap for fewer than four values. With ten
    // values, two passes take indices 0 to 7 and the tail loop adds 8 and 9 to s0.
    for (; j + 4 <= x.size(); j += 4) {
        s0 += std::fabs(x[j] - centre);
        s1 += std::fabs(x[j + 1] - centre);
        s2 += std::fabs(x[j + 2] - centre);
        s3 += std::fabs(x[j + 3] - centre);
    }
    for (; j < x.size(); ++j) s0 += std::fabs(x[j] - centre);
    // Floating-point addition depends on grouping, so another order here could change the last
    // bits of the CCI.
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

// ---- StochasticStrategy ----------------------------------------------------------------

StochasticStrategy::StochasticStrategy(const Params& params) : StochasticParams(params) {
    // The periods have not been through check_window yet, so very large ones can arrive here; a
    // plain signed + could overflow. Periods 14 and 3 give 19.
    min_history_bars = saturating_add(saturating_add(k_period, d_period), 2);
}

StochasticStrategy::StochasticStrategy(const ParamMap& params) : StochasticStrategy(read_stochastic(params)) {}

Table StochasticStrategy::_ensure_ohlc(const Table& df) { return ensure_ohlc(df); }

Table StochasticStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_ohlc(historical_data);
    check_window("k_period", k_period);
    check_window("d_period", d_period);
    const Ohlc p(df);
    const std::vector<double> lowest = series::rolling_min(p.low, k_period);
    std::vector<double> k = series::rolling_max(p.high, k_period);  // highest high, then %K in place
    for (std::size_t i = 0; i < k.size(); ++i) {
        // k[i] still holds the highest high here and is overwritten on the next line, so the range
        // has to be taken first.
        const double range = k[i] - lowest[i];
        // A flat window has no range to place the close in and yields NaN instead of dividing by
        // zero. With low 90, high 110 and close 105 the result is 15 / 20 * 100 = 75. A NaN range
        // fails the equality test and stays NaN through the division.
        k[i] = range == 0.0 ? kNaN : (p.close[i] - lowest[i]) / range * 100.0;
    }
    // Has to follow the loop, since k holds highest highs until then, and precede the move of k
    // into the table.
    std::vector<double> d = series::rolling_mean(k, d_period);
    std::vector<std::int64_t> signal = detail::threshold_crossings(k, lower_threshold, upper_threshold);
    df.set_column("stoch_k", Column::reals(std::move(k)));
    df.set_column("stoch_d", Column::reals(std::move(d)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// A crossing of %K reads the row's k_period rows and the row before them (%D
// is not read).
void StochasticStrategy::mark_window_partings(base::WindowRoad& road) const {
    // With k_period 14 a signal at row t depends on rows t-14 to t, which is 15 rows. If the
    // signal ever used %D, this reach would have to grow.
    base::ask_when_reading_past_window(road, k_period, 1);
}

std::string StochasticStrategy::class_name() const { return "StochasticStrategy"; }

std::string StochasticStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("k_period", k_period)
        .field("d_period", d_period)
        .field("lower_threshold", lower_threshold)
        .field("upper_threshold", upper_threshold)
        .str();
}

// ---- WilliamsRStrategy -------------------------------------------------------------------

WilliamsRStrategy::WilliamsRStrategy(const Params& params) : WilliamsRParams(params) {
    // Period 14 gives 16, one row more than the 15 a crossing reads.
    min_history_bars = saturating_add(period, 2);
}

WilliamsRStrategy::WilliamsRStrategy(const ParamMap& params) : WilliamsRStrategy(read_williams(params)) {}

Table WilliamsRStrategy::_ensure_ohlc(const Table& df) { return ensure_ohlc(df); }

Table WilliamsRStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_ohlc(historical_data);
    check_window("period", period);
    const Ohlc p(df);
    const std::vector<double> lowest = series::rolling_min(p.low, period);
    std::vector<double> r = series::rolling_max(p.high, period);  // highest high, then %R in place
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double highest = r[i];
        const double range = highest - lowest[i];
        // Measured down from the high and negated: high 110, low 90 and close 105 give 5 / 20 *
        // -100 = -25. A close inside the range lands between -100 and 0, so the thresholds must be
        // on that scale.
        r[i] = range == 0.0 ? kNaN : (highest - p.close[i]) / range * -100.0;
    }
    std::vector<std::int64_t> signal = detail::threshold_crossings(r, lower_threshold, upper_threshold);
    df.set_column("willr", Column::reals(std::move(r)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// A crossing reads the row's `period` rows and the row before them.
void WilliamsRStrategy::mark_window_partings(base::WindowRoad& road) const {
    base::ask_when_reading_past_window(road, period, 1);
}

std::string WilliamsRStrategy::class_name() const { return "WilliamsRStrategy"; }

std::string WilliamsRStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("period", period)
        .field("lower_threshold", lower_threshold)
        .field("upper_threshold", upper_threshold)
        .str();
}

// ---- CCIStrategy --------------------------------------------------------------------------

CCIStrategy::CCIStrategy(const Params& params) : CCIParams(params) { min_history_bars = saturating_add(period, 2); }

CCIStrategy::CCIStrategy(const ParamMap& params) : CCIStrategy(read_cci(params)) {}

Table CCIStrategy::_ensure_ohlc(const Table& df) { return ensure_ohlc(df); }

Table CCIStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_ohlc(historical_data);
    check_window("period", period);
    const Ohlc p(df);
    const std::size_t n = p.close.size();
    std::vector<double> tp = series::result_reals(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) tp[i] = (p.high[i] + p.low[i] + p.close[i]) / 3.0;
    // The window mean M exists only for complete windows; the mean absolute
    // deviation is taken about it (so a window of equal values has exactly 0,
    // the rolling mean being exact there).
    std::vector<double> cci = series::rolling_mean(tp, period);
    // Relies on check_window having run: a negative period would wrap to a huge size, and a zero
    // one would divide by zero below.
    const auto w = static_cast<std::size_t>(period);
    const double wd = static_cast<double>(period);
    for (std::size_t i = 0; i < n; ++i) {
        const double mean = cci[i];
        // Also guards the subspan below. With period 20, rows 0 to 18 have no mean, and i + 1 - w
        // would wrap there; row 19 is the first to pass and starts at offset 0. Skipped rows keep
        // their NaN in the output.
        if (std::isnan(mean)) continue;
        const double deviation = sum_abs_deviation(std::span<const double>(tp).subspan(i + 1 - w, w), mean) / wd;
        // Typical prices 1, 2, 3 with period 3 have mean 2 and deviation 2/3, so the last row
        // gives 1 / (0.015 * 2/3) = 100. Each row reads only its own mean, which is why the means
        // can be overwritten in place.
        cci[i] = deviation == 0.0 ? kNaN : (tp[i] - mean) / (0.015 * deviation);
    }
    std::vector<std::int64_t> signal = detail::threshold_crossings(cci, lower_threshold, upper_threshold);
    df.set_column("cci", Column::reals(std::move(cci)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// A crossing reads the row's `period` rows and the row before them.
void CCIStrategy::mark_window_partings(base::WindowRoad& road) const {
    base::ask_when_reading_past_window(road, period, 1);
}

std::string CCIStrategy::class_name() const { return "CCIStrategy"; }

std::string CCIStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("period", period)
        .field("lower_threshold", lower_threshold)
        .field("upper_threshold", upper_threshold)
        .str();
}

// ---- ATRBreakoutStrategy -----------------------------------------------------------------

ATRBreakoutStrategy::ATRBreakoutStrategy(const Params& params) : ATRBreakoutParams(params) {
    // Period 14 gives 16, exactly the rows the sell test below can reach.
    min_history_bars = saturating_add(period, 2);
}

ATRBreakoutStrategy::ATRBreakoutStrategy(const ParamMap& params) : ATRBreakoutStrategy(read_atr(params)) {}

Table ATRBreakoutStrategy::_ensure_ohlc(const Table& df) { return ensure_ohlc(df); }

Table ATRBreakoutStrategy::generate_signals(const Table& historical_data) {
    Table df = _ensure_ohlc(historical_data);
    check_window("period", period);
    const Ohlc p(df);
    const std::size_t n = p.close.size();

    std::vector<double> tr = series::result_reals(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // Row 0 has no earlier close, so its two gap terms become NaN and drop out, leaving high
        // minus low.
        const double prev_close = i > 0 ? p.close[i - 1] : kNaN;
        const double terms[3] = {p.high[i] - p.low[i], std::fabs(p.high[i] - prev_close),
                                 std::fabs(p.low[i] - prev_close)};
        double largest = kNaN;
        for (const double t : terms) {
            // The negated comparison is needed because largest starts as NaN: t > largest would be
            // false forever, while !(t <= largest) accepts the first present term. High 105, low
            // 101 and previous close 98 give terms 4, 7 and 3, so 7. If all terms are NaN, the
            // result is NaN.
            if (!std::isnan(t) && !(t <= largest)) largest = t;
        }
        tr[i] = largest;
    }
    std::vector<double> atr = series::rolling_mean(tr, period);
    // The highest close of the window ending one row earlier, then the band.
    std::vector<double> upper = series::rolling_max(p.close, period);
    // Runs from the last row down because upper[i - 1] must still be the plain highest close;
    // going up would add earlier ATRs again. A highest close of 110 up to the previous row and an
    // ATR of 3 give 113. Leaving out the row's own close lets that close exceed the band. Row 0
    // becomes NaN.
    for (std::size_t i = n; i-- > 0;) upper[i] = (i > 0 ? upper[i - 1] : kNaN) + atr[i];

    std::vector<std::int64_t> signal(n, 0);
    for (std::size_t i = 1; i < n; ++i) {
        const double prev_close = p.close[i - 1];
        // Both closes are compared with the current row's band: at 113, closes 112 then 114 give
        // 1. A NaN band makes the tests false and leaves the 0.
        if (prev_close <= upper[i] && p.close[i] > upper[i]) signal[i] = 1;
        // Here the earlier close is held against its own row's band. Continuing the example, 114
        // was above 113; if the band is now 117, a close of 115 gives -1 although the price rose.
        // The two tests exclude each other through the current close.
        if (prev_close > upper[i - 1] && p.close[i] <= upper[i]) signal[i] = -1;
    }
    df.set_column("atr", Column::reals(std::move(atr)));
    df.set_column("atr_upper", Column::reals(std::move(upper)));
    df.set_column("signal", Column::ints(std::move(signal)));
    return df;
}

// The band of the row and of the row before; a true range reads the close
// before its row (a window's first row has none).
void ATRBreakoutStrategy::mark_window_partings(base::WindowRoad& road) const {
    // The sell test reads upper[i - 1], whose oldest input is the close at row i - period - 1. For
    // period 14 that is rows t-15 to t, or period + 2.
    base::ask_when_reading_past_window(road, period, 2);
}

std::string ATRBreakoutStrategy::class_name() const { return "ATRBreakoutStrategy"; }

std::string ATRBreakoutStrategy::repr() const { return ReprBuilder(class_name()).field("period", period).str(); }

}  // namespace norvik::trader_core::strategies::momentum
