#pragma once
// norvik.trader_core.strategies.momentum: nine momentum templates. Each is a
// parameter record deriving from BaseStrategy that turns a table of bars or
// trades into indicator columns and a per-row `signal` (1 buy, -1 sell, 0
// hold); per-bar answers are BaseStrategy::generate_signal's (the two
// moving-average crossings compute them from the last rows' windows alone,
// MACD and RSI from the same steps as their generate_signals, no column
// built).
//
// The template frame, common to every template of this module and of the
// reversal module:
//   - Construction: from the parameter aggregate (designated initialisers:
//     SMAMomentumStrategy({.ma_period = 10})) or from a core::ParamMap (an
//     integer widens to a real, `symbol` may be null, a wrong type or an
//     unknown name is a TypeError naming the parameter). The constructor runs
//     the template's checks (ValueError with the messages below) and sets
//     min_history_bars once. The fields are public and may be changed later;
//     nothing is checked or recomputed then (generate_signals reads the
//     current values, min_history_bars keeps its value).
//   - Text form: repr() gives "SMAMomentumStrategy(ma_period=20,
//     symbol=None)"; two templates of the same class are equal when their
//     fields are.
//   - Input: rows oldest first; columns by exact name. `close` is what the
//     templates compute on; a table without `close` but with `price` (the
//     engine's trade table) is used through a copy with `close` = `price`
//     appended as the last column. `high`/`low` default to `close` where a
//     template reads them; `volume` is required where a template reads it.
//     Cells may be missing (NaN).
//   - Output (generate_signals): a new table with the input's rows, labels
//     and columns (an input column named like an added one is overwritten in
//     place), then `close` when it came from `price`, then the template's
//     columns in the order listed below, `signal` last. The input is never
//     modified.
//   - Missing values: a window value exists only when all its values exist;
//     arithmetic with a missing operand is missing; a zero range or deviation
//     used as a divisor becomes missing; every comparison with a missing
//     value is false, so a missing value never sets a buy or sell.
//   - Causality: every value and signal of a row depends only on that row and
//     the rows before it, so row k of the whole-range result equals the last
//     row of the result over the table cut after row k. Hence
//     _precompute_signals_ok is true on every template (base::StrategyTemplate).
//     Its reader, precompute_signals_ok(), is true for the template itself
//     and for a derived class that overrides whole_range_signals_are_own() to
//     say its whole-range signals are its own; any other derived class reads
//     false, so a backtest asks it bar by bar through its own answer().
//   - The live window: paper trading asks a template over the last bars the
//     live feed keeps, so row k's answer there is the whole range's only
//     where the row's signal reads no more rows than that window holds. Each
//     template states which rows part (mark_window_partings, beside its
//     signal code): none while its signal's rows fit the window (every value
//     is a function of its own window's values alone, bit for bit whatever
//     row the series starts at); every row past the first window when they
//     do not, or when its values carry the whole history (exponential means,
//     running sums). A derived class that says its signals are its own
//     inherits that statement.
//   - Window lengths (periods) below 1 are a ValueError naming the parameter
//     ("ma_period must be at least 1, got -5"), raised when signals are
//     computed; construction accepts them.
//
// Threads: generate_signals writes nothing on the template; calls with
// different tables may run in parallel as long as no field is reassigned.

#include <cstdint>
#include <optional>
#include <string>

#include "norvik/core/param_map.hpp"
#include "norvik/core/table.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::strategies::momentum {

using base::BaseStrategy;

// ---- SMAMomentumStrategy ("sma_momentum") -----------------------------------------
// Buys on the row where the close moves above its `ma_period`-row mean, sells
// on the row where it moves below. Columns: `ma`, `signal`.
//
// Crossing state (this template and DualSMAMomentumStrategy): each row has a
// state, 1 where the faster series is above the slower one, -1 where below, 0
// where equal or either is missing; `signal` is the state on rows whose state
// differs from the previous row's (the first row never signals) and 0 on the
// others. An input column `signal_change` (the name of the scratch column) is
// dropped from the result.
// min_history_bars = max(ma_period + 2, 2). Nothing is validated.
struct SMAMomentumParams {
    std::int64_t ma_period = 20;
    std::optional<std::string> symbol = std::nullopt;  // a label only

    bool operator==(const SMAMomentumParams&) const = default;
};

class SMAMomentumStrategy : public base::StrategyTemplate<SMAMomentumStrategy>, public SMAMomentumParams {
public:
    using Params = SMAMomentumParams;

    explicit SMAMomentumStrategy(const Params& params = {});
    explicit SMAMomentumStrategy(const core::ParamMap& params);

    // `df` when it has `close`; a copy with `close` = `price` appended when it
    // has `price`; else ValueError "DataFrame must have 'close' or 'price'
    // column".
    static core::Table _ensure_close(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    // The answer BaseStrategy::generate_signal gives from generate_signals
    // (the same answers and failures), computed from the last ma_period + 1
    // rows when `close` (or `price`) holds reals and answers_from_last_window()
    // allows it: the two last rows' means, each of its own window alone
    // (core::series::window_mean), no column built; otherwise
    // BaseStrategy::generate_signal itself.
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    // generate_signal's answer as a value, computed the same way (so on_data
    // builds no text at a bar); otherwise BaseStrategy::answer, which asks
    // generate_signal.
    Answer answer(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // each row's crossing reads ma_period + 1 rows (its mean and the one
    // before), so past the first window every row when that exceeds it.
    void mark_window_partings(base::WindowRoad& road) const override;

protected:
    // Whether this class's signals are the template's, so that a per-bar
    // answer may come from the last window alone. True for the template
    // itself; a derived class is asked bar by bar through its own
    // generate_signals (and generate_signal) unless it overrides this to say
    // its signals and answers are the template's.
    virtual bool answers_from_last_window() const;

    friend bool operator==(const SMAMomentumStrategy& a, const SMAMomentumStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- DualSMAMomentumStrategy ("dual_sma_momentum") --------------------------------
// Crossing state of the `fast_period`-row mean over the `slow_period`-row
// mean of the close. Columns: `fast_ma`, `slow_ma`, `signal`.
// ValueError "fast_period must be < slow_period" when fast_period >=
// slow_period. min_history_bars = slow_period + 2.
struct DualSMAMomentumParams {
    std::int64_t fast_period = 12;
    std::int64_t slow_period = 26;
    std::optional<std::string> symbol = std::nullopt;  // a label only

    bool operator==(const DualSMAMomentumParams&) const = default;
};

class DualSMAMomentumStrategy : public base::StrategyTemplate<DualSMAMomentumStrategy>, public DualSMAMomentumParams {
public:
    using Params = DualSMAMomentumParams;

    explicit DualSMAMomentumStrategy(const Params& params = {});
    explicit DualSMAMomentumStrategy(const core::ParamMap& params);

    // As SMAMomentumStrategy::_ensure_close.
    static core::Table _ensure_close(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    // As SMAMomentumStrategy::generate_signal, from the last
    // max(fast_period, slow_period) + 1 rows.
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // max(fast_period, slow_period) + 1 rows, as
    // SMAMomentumStrategy's.
    void mark_window_partings(base::WindowRoad& road) const override;

protected:
    // As SMAMomentumStrategy::answers_from_last_window.
    virtual bool answers_from_last_window() const;

    friend bool operator==(const DualSMAMomentumStrategy& a, const DualSMAMomentumStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- RSIMomentumStrategy ("rsi_momentum") -----------------------------------------
// RSI of the close from exponential means (weight 1 / period) of the gains
// and losses; undefined values (no change yet, or an average loss of 0) read
// 50. Buys where the RSI rises above lower_threshold from at or below it,
// sells where it falls below upper_threshold from at or above it (the sell
// rule decides a row that meets both). Columns: `rsi`, `signal`.
// ValueError "lower_threshold must be < upper_threshold" when lower >= upper.
// min_history_bars = period + 2.
struct RSIMomentumParams {
    std::int64_t period = 14;
    double lower_threshold = 30.0;
    double upper_threshold = 70.0;

    bool operator==(const RSIMomentumParams&) const = default;
};

class RSIMomentumStrategy : public base::StrategyTemplate<RSIMomentumStrategy>, public RSIMomentumParams {
public:
    using Params = RSIMomentumParams;

    explicit RSIMomentumStrategy(const Params& params = {});
    explicit RSIMomentumStrategy(const core::ParamMap& params);

    // Message: "DataFrame must include 'close' column for RSI strategy".
    static core::Table _ensure_close(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    // The answer BaseStrategy::generate_signal gives from generate_signals
    // (the same answers and failures), computed by the same steps over the
    // close, no column built, when `close` (or `price`) holds reals and
    // answers_from_last_window() allows it; otherwise
    // BaseStrategy::generate_signal itself.
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    // generate_signal's answer as a value, computed the same way; otherwise
    // BaseStrategy::answer, which asks generate_signal.
    Answer answer(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // its exponential means carry the whole history, so past the first
    // window every row gets its answer over the window from the whole
    // range's means, corrected by the window's seed, where a bound on the
    // rounding of both roads proves it, and from the template's own steps
    // over the window where it does not (road.signals is overwritten; no
    // row is marked). For a derived class that says its whole-range signals
    // are its own, the rows where the template's answer over the window is
    // not its whole-range signal are marked, and road.signals is kept.
    void mark_window_partings(base::WindowRoad& road) const override;

protected:
    // As SMAMomentumStrategy::answers_from_last_window.
    virtual bool answers_from_last_window() const;

public:

    friend bool operator==(const RSIMomentumStrategy& a, const RSIMomentumStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- MACDCrossoverStrategy ("macd_crossover") -------------------------------------
// MACD line (span-`fast_period` minus span-`slow_period` exponential mean of
// the close) against its span-`signal_period` signal line: buys where the
// previous MACD was at or below the previous signal and the MACD is now above
// it; sells the other way round. No warm-up is suppressed. Columns:
// `ema_fast`, `ema_slow`, `macd`, `macd_signal`, `signal`.
// ValueError "fast_period must be < slow_period" when fast_period >=
// slow_period. min_history_bars = slow_period + signal_period.
struct MACDCrossoverParams {
    std::int64_t fast_period = 12;
    std::int64_t slow_period = 26;
    std::int64_t signal_period = 9;

    bool operator==(const MACDCrossoverParams&) const = default;
};

class MACDCrossoverStrategy : public base::StrategyTemplate<MACDCrossoverStrategy>, public MACDCrossoverParams {
public:
    using Params = MACDCrossoverParams;

    explicit MACDCrossoverStrategy(const Params& params = {});
    explicit MACDCrossoverStrategy(const core::ParamMap& params);

    // Message: "DataFrame must include 'close' column for MACD strategy".
    static core::Table _ensure_close(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    // As RSIMomentumStrategy's.
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;
    Answer answer(const std::string& symbol, const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // As RSIMomentumStrategy's: from the whole range where a bound on the
    // rounding of both roads proves the answer (MACD minus signal line, at
    // the row and the row before, farther from 0 than its margin), from the
    // template's own steps over the window elsewhere.
    void mark_window_partings(base::WindowRoad& road) const override;

protected:
    // As SMAMomentumStrategy::answers_from_last_window.
    virtual bool answers_from_last_window() const;

private:
    const core::Column& macd_close(const core::Table& historical_data) const;

public:

    friend bool operator==(const MACDCrossoverStrategy& a, const MACDCrossoverStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- Range oscillators (Stochastic, Williams %R, CCI) -------------------------------
// Each computes its oscillator, then buys where the previous value was at or
// below lower_threshold and the value is above it, and sells where the
// previous value was at or above upper_threshold and the value is below it
// (the sell decides a row that meets both). Nothing is validated.
//
// _ensure_ohlc(df): `close` as _ensure_close makes it (ValueError "DataFrame
// must include 'close' column"), then `high` and `low` copied from `close`
// when absent.

// "Stochastic Oscillator strategy — buy oversold, sell overbought."
// stoch_k = (close - lowest low) / (highest high - lowest low) * 100 over
// `k_period` rows (a range of 0 is missing); stoch_d = its `d_period`-row mean
// (informational). Columns: `stoch_k`, `stoch_d`, `signal`.
// min_history_bars = k_period + d_period + 2.
struct StochasticParams {
    std::int64_t k_period = 14;
    std::int64_t d_period = 3;
    double lower_threshold = 20.0;
    double upper_threshold = 80.0;

    bool operator==(const StochasticParams&) const = default;
};

class StochasticStrategy : public base::StrategyTemplate<StochasticStrategy>, public StochasticParams {
public:
    using Params = StochasticParams;

    explicit StochasticStrategy(const Params& params = {});
    explicit StochasticStrategy(const core::ParamMap& params);

    static core::Table _ensure_ohlc(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // a crossing of %K reads k_period + 1 rows (%D is not
    // read), so past the first window every row when that exceeds it.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const StochasticStrategy& a, const StochasticStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// "Williams %R momentum strategy — buy deep oversold, sell overbought."
// willr = (highest high - close) / (highest high - lowest low) * -100 over
// `period` rows (a range of 0 is missing). Columns: `willr`, `signal`.
// min_history_bars = period + 2.
struct WilliamsRParams {
    std::int64_t period = 14;
    double lower_threshold = -80.0;
    double upper_threshold = -20.0;

    bool operator==(const WilliamsRParams&) const = default;
};

class WilliamsRStrategy : public base::StrategyTemplate<WilliamsRStrategy>, public WilliamsRParams {
public:
    using Params = WilliamsRParams;

    explicit WilliamsRStrategy(const Params& params = {});
    explicit WilliamsRStrategy(const core::ParamMap& params);

    static core::Table _ensure_ohlc(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // period + 1 rows, as StochasticStrategy's.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const WilliamsRStrategy& a, const WilliamsRStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// "Commodity Channel Index strategy — buy oversold, sell overbought."
// Typical price TP = (high + low + close) / 3; over `period` rows, M = the
// mean of TP and D = the mean absolute deviation of the window's TP about M
// (divided by period; a D of 0 is missing); cci = (TP - M) / (0.015 * D).
// Columns: `cci`, `signal`. min_history_bars = period + 2.
struct CCIParams {
    std::int64_t period = 20;
    double lower_threshold = -100.0;
    double upper_threshold = 100.0;

    bool operator==(const CCIParams&) const = default;
};

class CCIStrategy : public base::StrategyTemplate<CCIStrategy>, public CCIParams {
public:
    using Params = CCIParams;

    explicit CCIStrategy(const Params& params = {});
    explicit CCIStrategy(const core::ParamMap& params);

    static core::Table _ensure_ohlc(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // period + 1 rows, as StochasticStrategy's.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const CCIStrategy& a, const CCIStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- ATRBreakoutStrategy ("atr_breakout") -----------------------------------------
// "ATR-based volatility breakout strategy. Sells when price falls back below
// the ATR band."
// True range TR = the largest present of high - low, |high - previous close|
// and |low - previous close|; atr = its `period`-row mean; atr_upper = the
// highest close of the `period` rows before the row (the row itself not
// included) + atr. Buys where the previous close is at or below the row's
// band and the close is above it. Sells where the previous close was above
// the previous row's band and the close is at or below the row's band: the
// bar after a breakout that falls back into the band. Columns: `atr`,
// `atr_upper`, `signal`. min_history_bars = period + 2.
struct ATRBreakoutParams {
    std::int64_t period = 14;

    bool operator==(const ATRBreakoutParams&) const = default;
};

class ATRBreakoutStrategy : public base::StrategyTemplate<ATRBreakoutStrategy>, public ATRBreakoutParams {
public:
    using Params = ATRBreakoutParams;

    explicit ATRBreakoutStrategy(const Params& params = {});
    explicit ATRBreakoutStrategy(const core::ParamMap& params);

    static core::Table _ensure_ohlc(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // the band of the row and of the row before, and a
    // true range reads the close before its row: period + 2 rows, so past the
    // first window every row when that exceeds it.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const ATRBreakoutStrategy& a, const ATRBreakoutStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// ---- OBVMomentumStrategy ("obv_momentum") -----------------------------------------
// On-balance volume: the running sum of direction * volume, direction being
// the sign of the close's change (0 on the first row, on equal closes and
// when either close is missing), negative volumes counting as 0; a missing
// volume makes its row's obv missing and the sum goes on past it. Buys where
// the previous obv was at or below the previous `period`-row mean and obv is
// now above its mean; sells the other way round. Columns: `obv`, `obv_sma`,
// `signal`. min_history_bars = period + 2.
struct OBVMomentumParams {
    std::int64_t period = 20;

    bool operator==(const OBVMomentumParams&) const = default;
};

class OBVMomentumStrategy : public base::StrategyTemplate<OBVMomentumStrategy>, public OBVMomentumParams {
public:
    using Params = OBVMomentumParams;

    explicit OBVMomentumStrategy(const Params& params = {});
    explicit OBVMomentumStrategy(const core::ParamMap& params);

    // `close` as _ensure_close makes it (ValueError "DataFrame must include
    // 'close' column"), then ValueError "OBV strategy requires a 'volume'
    // column" when there is no `volume`.
    static core::Table _ensure_close_volume(const core::Table& df);

    core::Table generate_signals(const core::Table& historical_data) override;
    std::string class_name() const override;
    std::string repr() const override;
    // Where its whole-range signals part from its answers over the window:
    // the running sum carries the whole history, so every
    // row past the first window.
    void mark_window_partings(base::WindowRoad& road) const override;

    friend bool operator==(const OBVMomentumStrategy& a, const OBVMomentumStrategy& b) noexcept {
        return static_cast<const Params&>(a) == static_cast<const Params&>(b);
    }
};

// The module's exports, in this order: SMAMomentumStrategy,
// DualSMAMomentumStrategy, RSIMomentumStrategy, MACDCrossoverStrategy,
// StochasticStrategy, WilliamsRStrategy, CCIStrategy, ATRBreakoutStrategy,
// OBVMomentumStrategy.
const ExportTable& exports();

}  // namespace norvik::trader_core::strategies::momentum
