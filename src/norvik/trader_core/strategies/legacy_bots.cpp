/*
 * Turns a price table into entry and exit signals: generate_signals copies the columns out as
 * reals, derives the indicator arrays, reduces them to 0/1 flags, weighs the flags into a score
 * and walks the rows once to place the signals. The indicator and flag steps depend on their
 * arguments alone, while scoring and the walk also read weights and thresholds kept on the object,
 * which is how the variants differ. Weights and flags meet by name, so a key must be spelled alike
 * in both. Missing values travel as NaN and fail the flag comparisons, so warm-up rows earn
 * nothing from the flags concerned.
 */
#include "norvik/trader_core/strategies/legacy_bots.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

#include "norvik/core/series.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::legacy_bots {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The column as reals, a fresh array (conversion errors propagate).
std::vector<double> real_values(const core::Table& df, std::string_view name) {
    // The named local keeps the column alive while the span over its values is copied; the
    // returned vector owns its data.
    const core::Column col = base::real_column(df, name);
    const std::span<const double> v = col.reals();
    return std::vector<double>(v.begin(), v.end());
}

// Calls test once for each row index from 0 to n - 1; the callers' lambdas index their series
// directly, so those must hold at least n values.
std::vector<std::int64_t> flag(std::size_t n, auto&& test) {
    std::vector<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = test(i) ? 1 : 0;
    return out;
}

// `max_hold_days` as Python's int() reads a number: integers as they are,
// reals truncated toward zero.
std::int64_t hold_days_param(const core::ParamMap& params) {
    const std::optional<core::json::Json> raw = params.raw_or_none("max_hold_days");
    // Only a real number gets past this test.
    if (!raw || raw->is_number_integer() || raw->is_boolean() || !raw->is_number_float()) {
        return params.integer_or("max_hold_days", 5);  // absent, an integer, or the TypeError
    }
    const double v = raw->get<double>();
    // NaN needs its own test because it would pass the range check below, where both comparisons
    // are false for it.
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    const double t = std::trunc(v);
    // The bounds are -2^63 and 2^63, both exact as doubles. The lower one fits in int64 and the
    // upper one does not, hence < on one side and >= on the other. Casting a value outside this
    // range would be undefined behaviour.
    if (t < -9.223372036854775808e18 || t >= 9.223372036854775808e18) {
        throw OverflowError("parameter 'max_hold_days' is out of range for an integer");
    }
    return static_cast<std::int64_t>(t);
}

}  // namespace

// ---- Weights -----------------------------------------------------------------------

void set_weight(Weights& weights, std::string_view key, double value) {
    // A replaced weight keeps its position, so the order in which the score is summed, and with it
    // the rounding, does not shift.
    for (auto& [k, w] : weights) {
        if (k == key) {
            w = value;
            return;
        }
    }
    weights.emplace_back(std::string(key), value);
}

double get_weight(const Weights& weights, std::string_view key) {
    for (const auto& [k, w] : weights) {
        if (k == key) return w;
    }
    throw KeyError("'" + std::string(key) + "'");
}

Weights default_weights() {
    // Against the total of 8.6, the default threshold of 0.45 asks for a raw score of about 3.87.
    // The first five conditions together give 4.2, or 0.488 normalised, which is enough to enter.
    return {
        {"C_SMA3_gt_SMA20", 1.0},
        {"C_SMA20_gt_SMA50", 0.9},
        {"C_Ret5d_positive", 0.7},
        {"C_5d_Positive_Momentum", 0.8},
        {"MACD_Bullish", 0.8},
        {"StochRSI_Bull", 0.6},
        {"C_Volume_gt_250k", 0.5},
        {"C_Positive_Volume_Spike", 0.7},
        {"OBV_Positive", 0.5},
        {"C_ATR_not_too_high", 0.4},
        {"C_Price_in_range", 0.4},
        {"BB_Breakout", 0.1},
        {"Gap_Up", 0.4},
        {"C_RSI_Bullish", 0.8},
    };
}

// ---- LegacyBotsMomentumStrategy ------------------------------------------------------

LegacyBotsMomentumStrategy::LegacyBotsMomentumStrategy(std::optional<std::string> symbol_, double min_score_norm_,
                                                       std::int64_t max_hold_days_)
    : symbol(std::move(symbol_)),
      min_score_norm(min_score_norm_),
      max_hold_days(max_hold_days_),
      weights(default_weights()) {
    // Assigned in the body because the member is inherited and cannot appear in this initialiser
    // list. The longest window used here is 50 rows, so 60 rows cover it.
    min_history_bars = 60;
}

LegacyBotsMomentumStrategy::LegacyBotsMomentumStrategy(const core::ParamMap& params)
    : LegacyBotsMomentumStrategy(params.optional_text_or("symbol", std::nullopt),
                                 params.real_or("min_score_norm", 0.45), hold_days_param(params)) {
    // Runs after the delegated constructor has read the known names, so a bad value for one of
    // those is reported before an unknown name.
    params.reject_unknown();
}

std::string LegacyBotsMomentumStrategy::class_name() const { return "LegacyBotsMomentumStrategy"; }

std::int64_t LegacyBotsMomentumStrategy::_dynamic_hold_days(double rsi, double atr_pct, double sma_short,
                                                            double sma_long, std::int64_t max_hold_days) {
    std::int64_t hold = 2;
    // With RSI 50 and an ATR of 3.5 %, this gives 5 rows when the short mean is above the long one
    // and 3 otherwise.
    if (45.0 <= rsi && rsi <= 55.0 && atr_pct < 4.0) hold = sma_short > sma_long ? 5 : 3;
    // Tested after the line above so that it overrides it: RSI 50, ATR 2.5 % and a rising trend
    // first give 5, then 6. RSI has no upper limit here, so 65 qualifies as well.
    if (sma_short > sma_long && rsi >= 48.0 && atr_pct < 3.0) hold = 6;
    // The default cap of 5 cuts a 6 to 5, and a cap of 4 cuts both 5 and 6 to 4; a cap below 2
    // shortens even the basic period.
    return hold < max_hold_days ? hold : max_hold_days;
}

IndicatorSeries LegacyBotsMomentumStrategy::compute_indicators(std::span<const double> close,
                                                               std::span<const double> high,
                                                               std::span<const double> low,
                                                               std::span<const double> volume,
                                                               std::span<const double> open) {
    const std::size_t n = close.size();
    // The loops below index every array by the length of close, so a shorter one would be read
    // past its end.
    if (high.size() != n || low.size() != n || volume.size() != n || open.size() != n) {
        throw ValueError("indicator inputs must have equal lengths");
    }
    IndicatorSeries s;
    s.close.assign(close.begin(), close.end());
    s.high.assign(high.begin(), high.end());
    s.low.assign(low.begin(), low.end());
    s.volume.assign(volume.begin(), volume.end());
    s.open_price.assign(open.begin(), open.end());

    s.sma3 = ta::sma(close, 3);
    s.sma20 = ta::sma(close, 20);
    s.sma50 = ta::sma(close, 50);
    s.rsi = ta::rsi(close, 14);
    s.stoch_rsi = ta::stochastic(high, low, close, 14).k;
    ta::MacdLines m = ta::macd(close);
    s.macd_line = std::move(m.line);
    s.macd_signal = std::move(m.signal);
    s.macd_hist = std::move(m.histogram);
    s.bb_upper = ta::bollinger(close, 20, 2.0).upper;
    s.atr = ta::average_true_range(high, low, close, 14);
    s.atr_pct.resize(n);
    // A close of 0 does not throw here; the floating-point division yields an infinity or NaN for
    // that row.
    for (std::size_t i = 0; i < n; ++i) s.atr_pct[i] = s.atr[i] / close[i] * 100.0;
    s.obv = ta::on_balance_volume(close, volume);
    s.ret5d = core::series::pct_change(close, 5);
    // Scaled to percent because the conditions compare with 1.0 and 2.0: a rise from 100 to 103 is
    // 0.03 before this line and 3.0 after it.
    for (double& v : s.ret5d) v *= 100.0;
    s.vol_avg_5d = core::series::rolling_mean(volume, 5);
    s.vol_avg_20d = core::series::rolling_mean(volume, 20);
    s.price_ma50 = core::series::rolling_mean(close, 50);
    s.price_dev.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.price_dev[i] = (close[i] - s.price_ma50[i]) / s.price_ma50[i] * 100.0;
    // Row 0 has no previous close and stays missing; the loop starts at 1 because i - 1 would wrap
    // around for an unsigned 0. Unlike ret5d this remains a fraction, so the 0.02 used in
    // conditions means 2 %.
    s.gap_up.assign(n, kNaN);
    for (std::size_t i = 1; i < n; ++i) s.gap_up[i] = (open[i] - close[i - 1]) / close[i - 1];
    return s;
}

// The names must match the weight keys exactly, since score pairs them by text. Each test is
// written so that a NaN operand makes it false and the flag 0.
ConditionSeries LegacyBotsMomentumStrategy::conditions(const IndicatorSeries& s) {
    const std::size_t n = s.close.size();
    ConditionSeries c;
    c.reserve(14);
    c.emplace_back("C_SMA3_gt_SMA20", flag(n, [&](std::size_t i) { return s.sma3[i] > s.sma20[i]; }));
    c.emplace_back("C_SMA20_gt_SMA50", flag(n, [&](std::size_t i) { return s.sma20[i] > s.sma50[i]; }));
    c.emplace_back("C_Ret5d_positive", flag(n, [&](std::size_t i) { return s.ret5d[i] > 1.0; }));
    // Overlaps the condition before it: a five-row gain of 3 % sets both flags and earns 0.7 + 0.8
    // with the default weights, while 1.5 % earns only 0.7.
    c.emplace_back("C_5d_Positive_Momentum", flag(n, [&](std::size_t i) { return s.ret5d[i] > 2.0; }));
    c.emplace_back("MACD_Bullish", flag(n, [&](std::size_t i) { return s.macd_line[i] > s.macd_signal[i]; }));
    c.emplace_back("StochRSI_Bull", flag(n, [&](std::size_t i) { return s.stoch_rsi[i] > 80.0; }));
    c.emplace_back("C_Volume_gt_250k", flag(n, [&](std::size_t i) { return s.vol_avg_20d[i] > 250000.0; }));
    c.emplace_back("C_Positive_Volume_Spike",
                   flag(n, [&](std::size_t i) { return s.volume[i] > 1.5 * s.vol_avg_5d[i]; }));
    // The test on i comes first and short-circuits, because i - 5 would wrap around on the first
    // five rows.
    c.emplace_back("OBV_Positive", flag(n, [&](std::size_t i) { return i >= 5 && s.obv[i] > s.obv[i - 5]; }));
    // Uses the plain ratio instead of atr_pct, so 0.04 here is the same level as 4.0 there.
    c.emplace_back("C_ATR_not_too_high", flag(n, [&](std::size_t i) { return s.atr[i] / s.close[i] < 0.04; }));
    c.emplace_back("C_Price_in_range",
                   flag(n, [&](std::size_t i) { return -20.0 < s.price_dev[i] && s.price_dev[i] < 30.0; }));
    c.emplace_back("BB_Breakout", flag(n, [&](std::size_t i) { return s.close[i] > s.bb_upper[i]; }));
    c.emplace_back("Gap_Up", flag(n, [&](std::size_t i) { return s.gap_up[i] > 0.02; }));
    c.emplace_back("C_RSI_Bullish", flag(n, [&](std::size_t i) { return 55.0 < s.rsi[i] && s.rsi[i] < 70.0; }));
    return c;
}

ScoreSeries LegacyBotsMomentumStrategy::score(const ConditionSeries& conditions) const {
    std::size_t n = 0;
    // The first series sets the row count; with no conditions the result has no rows, though the
    // total weight is still summed.
    if (!conditions.empty()) n = conditions.front().second.size();
    for (const auto& [key, values] : conditions) {
        if (values.size() != n) throw ValueError("condition series must have equal lengths");
    }
    ScoreSeries out;
    for (const auto& [key, w] : weights) out.total_weight += w;
    out.score.assign(n, 0.0);
    for (const auto& [key, w] : weights) {
        for (const auto& [name, values] : conditions) {
            // Only the first condition with the key's name counts; the break keeps a repeated name
            // from being added twice.
            if (name != key) continue;
            for (std::size_t i = 0; i < n; ++i) out.score[i] += static_cast<double>(values[i]) * w;
            break;
        }
    }
    out.score_norm.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // If only the two moving-average conditions hold, the default weights give (1.0 + 0.9) /
        // 8.6, about 0.22. The limits matter once weights may be negative, when the ratio can
        // leave 0..1. A NaN passes both tests unchanged and then fails the entry test in walk.
        double v = out.score[i] / out.total_weight;
        if (v < 0.0) v = 0.0;
        if (v > 1.0) v = 1.0;
        out.score_norm[i] = v;
    }
    return out;
}

// A two-state machine over the rows: flat or holding. Each row reads only its own values and the
// state left by earlier rows, so a signal never depends on later ones.
std::vector<std::int64_t> LegacyBotsMomentumStrategy::walk(const WalkInputs& in) const {
    const std::size_t n = in.close.size();
    for (const std::size_t size : {in.score_norm.size(), in.rsi.size(), in.atr_pct.size(), in.sma3.size(),
                                   in.sma20.size(), in.macd_hist.size()}) {
        if (size != n) throw ValueError("walk inputs must have equal lengths");
    }
    // Stands in for indicators missing on the entry row. With all four missing, _dynamic_hold_days
    // sees RSI 50, ATR 0 and equal means, and returns 3 before the cap.
    const auto or_default = [](double v, double fallback) { return std::isnan(v) ? fallback : v; };
    std::vector<std::int64_t> signal(n, 0);
    bool in_position = false;
    std::size_t entry_idx = 0;
    double entry_price = kNaN;
    std::int64_t hold_days = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!in_position) {
            if (in.score_norm[i] >= min_score_norm) {
                signal[i] = 1;
                in_position = true;
                entry_idx = i;
                entry_price = in.close[i];
                // Computed once at entry and kept; later changes in the indicators do not alter
                // the period of an open position.
                hold_days = _dynamic_hold_days(or_default(in.rsi[i], 50.0), or_default(in.atr_pct[i], 0.0),
                                               or_default(in.sma3[i], 0.0), or_default(in.sma20[i], 0.0),
                                               max_hold_days);
            }
            // The entry row runs no exit test, so the earliest exit is the row after it. Likewise
            // a row that exits cannot enter again; the next row is the first that may.
            continue;
        }
        // Counted in rows from the index, so rows skipped by the price test below still use up the
        // holding period.
        const auto days_held = static_cast<std::int64_t>(i - entry_idx);
        const double price = in.close[i];
        // Also keeps such a price from showing up as a loss of 100 % or more and setting off the
        // stop.
        if (price <= 0.0) continue;
        const double gain_pct = (price - entry_price) / entry_price * 100.0;
        bool exit = false;
        // With an entry on row 10 and a period of 3, rows 11 and 12 take this branch and row 13 is
        // the first to use the full set of exits. At the default 7.0, an entry at 100 leaves early
        // at 107 or 93.
        if (days_held < hold_days) {
            exit = gain_pct >= EARLY_EXIT_PCT || gain_pct <= -EARLY_EXIT_PCT;
        } else {
            // A price distance; as max(0.025 * entry, 0.35) in the original,
            // a missing entry price stays missing.
            double hybrid_target = 0.025 * entry_price;
            // The floor rules below an entry price of 14: an entry at 10 needs 10.35, since 2.5 %
            // would be only 0.25, while an entry at 100 needs 102.5.
            if (0.35 > hybrid_target) hybrid_target = 0.35;
            exit = price >= entry_price + hybrid_target                     // take profit
                   || gain_pct <= -STOP_LOSS                                 // stop loss
                   || in.score_norm[i] < min_score_norm                      // score fell
                   || (!std::isnan(in.rsi[i]) && in.rsi[i] < 50.0)           // momentum faded
                   || in.macd_hist[i] < 0.0                                  // MACD turned
                   || in.close[i] < in.sma20[i];                             // below the trend
        }
        if (exit) {
            signal[i] = -1;
            in_position = false;
            // entry_idx and hold_days need no reset, as the next entry overwrites both before they
            // are read.
            entry_price = kNaN;
        }
    }
    return signal;
}

core::Table LegacyBotsMomentumStrategy::generate_signals(const core::Table& historical_data) {
    // All changes go to this copy, which later becomes the result.
    core::Table df = historical_data;
    for (const char* col : {"open", "high", "low", "close", "volume"}) {
        // A price column can stand in for close only; the other four must be there under their own
        // names.
        const bool present = df.has_column(col) || (std::string_view(col) == "close" && df.has_column("price"));
        if (!present) throw ValueError(std::string("DataFrame must include '") + col + "' column");
    }
    // Has to come before the reads below, which ask for close by name.
    if (!df.has_column("close")) df.set_column("close", df.column("price"));

    const std::vector<double> close = real_values(df, "close");
    const std::vector<double> high = real_values(df, "high");
    const std::vector<double> low = real_values(df, "low");
    const std::vector<double> volume = real_values(df, "volume");
    const std::vector<double> open = real_values(df, "open");

    const IndicatorSeries s = compute_indicators(close, high, low, volume, open);
    ScoreSeries scores = score(conditions(s));
    // The inputs are spans over s and scores, so the walk must finish before the score vectors are
    // moved into the table further down.
    std::vector<std::int64_t> signal = walk(WalkInputs{.close = s.close,
                                                       .score_norm = scores.score_norm,
                                                       .rsi = s.rsi,
                                                       .atr_pct = s.atr_pct,
                                                       .sma3 = s.sma3,
                                                       .sma20 = s.sma20,
                                                       .macd_hist = s.macd_hist});
    // Measured against the previous row, not the entry price, so it is a different quantity from
    // the local gain_pct in walk.
    std::vector<double> gain_pct = core::series::pct_change(close, 1);
    for (double& v : gain_pct) v *= 100.0;

    df.set_column("signal", core::Column::ints(std::move(signal)));
    df.set_column("score", core::Column::reals(std::move(scores.score)));
    df.set_column("score_norm", core::Column::reals(std::move(scores.score_norm)));
    df.set_column("gain_pct", core::Column::reals(std::move(gain_pct)));
    return df;
}

// ---- Variants ----------------------------------------------------------------------------

BuyingOnUpStrategy::BuyingOnUpStrategy(std::optional<std::string> symbol_)
    : LegacyBotsMomentumStrategy(std::move(symbol_), 0.55, 7) {}

BuyingOnUpStrategy::BuyingOnUpStrategy(const core::ParamMap& params)
    : BuyingOnUpStrategy(params.optional_text_or("symbol", std::nullopt)) {
    params.reject_unknown();
}

std::string BuyingOnUpStrategy::class_name() const { return "BuyingOnUpStrategy"; }

BuyingOnDownStrategy::BuyingOnDownStrategy(std::optional<std::string> symbol_)
    : LegacyBotsMomentumStrategy(std::move(symbol_), 0.35, 4) {
    // The base constructor has already filled in the default weights and exit limits, so these
    // assignments replace them for this object only. The total becomes 8.6 - 0.2 - 0.3 + 0.2 =
    // 8.3, and the 0.35 threshold then asks for a raw score of about 2.9.
    set_weight(weights, "Gap_Up", 0.2);
    set_weight(weights, "C_Ret5d_positive", 0.4);
    set_weight(weights, "C_Price_in_range", 0.6);
    EARLY_EXIT_PCT = 5.0;
    STOP_LOSS = 5.5;
}

BuyingOnDownStrategy::BuyingOnDownStrategy(const core::ParamMap& params)
    : BuyingOnDownStrategy(params.optional_text_or("symbol", std::nullopt)) {
    params.reject_unknown();
}

std::string BuyingOnDownStrategy::class_name() const { return "BuyingOnDownStrategy"; }

// The learning rate takes effect only through adapt_weights; until that is called, scoring uses
// the default weights.
MLLayerMomentumStrategy::MLLayerMomentumStrategy(std::optional<std::string> symbol_, double learning_rate_)
    : LegacyBotsMomentumStrategy(std::move(symbol_), 0.5, 6), learning_rate(learning_rate_) {}

MLLayerMomentumStrategy::MLLayerMomentumStrategy(const core::ParamMap& params)
    : MLLayerMomentumStrategy(params.optional_text_or("symbol", std::nullopt), params.real_or("learning_rate", 0.1)) {
    params.reject_unknown();
}

std::string MLLayerMomentumStrategy::class_name() const { return "MLLayerMomentumStrategy"; }

void MLLayerMomentumStrategy::adapt_weights(std::span<const double> returns) {
    if (returns.empty()) return;
    // The window is cut before missing values are dropped, so a NaN among the last five is not
    // made up for by an older return.
    const std::span<const double> last = returns.size() > 5 ? returns.last(5) : returns;
    double sum = 0.0;
    std::size_t count = 0;
    for (const double r : last) {
        if (std::isnan(r)) continue;
        sum += r;
        ++count;
    }
    if (count == 0) return;
    // With a rate of 0.1 and a mean return of 2.0 the factor is 1.2, and a weight of 0.5 becomes
    // 0.6. The unit of the returns matters: the same move given as 0.02 yields only 1.002.
    const double adjustment = 1.0 + learning_rate * (sum / static_cast<double>(count));
    for (auto& [key, w] : weights) {
        const double next = w * adjustment;
        // The floor keeps weights positive even when a strongly negative mean makes the factor
        // zero or less. It can also raise a weight: 0.1 times 0.9 is 0.09 and goes back to 0.1.
        w = next > 0.1 ? next : 0.1;
    }
}

// ---- Exports ---------------------------------------------------------------------------------

const ExportTable& exports() {
    // Never destroyed, as every process-wide object of the library's.
    static const auto* const table = new ExportTable(
        "norvik.trader_core.strategies.legacy_bots",
        {
            make_strategy_class<LegacyBotsMomentumStrategy>("LegacyBotsMomentumStrategy"),
            make_strategy_class<BuyingOnUpStrategy>("BuyingOnUpStrategy"),
            make_strategy_class<BuyingOnDownStrategy>("BuyingOnDownStrategy"),
            make_strategy_class<MLLayerMomentumStrategy>("MLLayerMomentumStrategy"),
        });
    // The table is built on the first call, once even if several threads arrive together, and the
    // reference stays valid until the process ends.
    return *table;
}

}  // namespace norvik::trader_core::strategies::legacy_bots
