#pragma once
// norvik.trader_core.strategies.legacy_bots: long-only weighted-score
// strategies carried over from older stand-alone bot scripts, for user code.
// They are not registered as templates; a user (or the strategy finder, by
// dotted path) builds them and hands them to whatever calls
// generate_signals or the inherited generate_signal.
//
// LegacyBotsMomentumStrategy computes seven indicators over the whole table,
// turns them into fourteen weighted 0/1 conditions, sums the weights of the
// conditions that hold into a per-row score (normalised by the total weight
// to 0..1), then walks the rows once, oldest first, holding at most one
// position:
//   - flat: a row whose normalised score reaches min_score_norm enters
//     (signal 1); the minimum holding period is fixed then by
//     _dynamic_hold_days from the entry row's RSI, ATR percentage and moving
//     averages, capped by max_hold_days;
//   - holding, inside the minimum holding period: exit only when the gain
//     since entry reaches +EARLY_EXIT_PCT or -EARLY_EXIT_PCT percent;
//   - holding, after it: exit (signal -1) at the first that holds of take
//     profit (a price distance of 2.5 % of the entry price, at least 0.35),
//     stop loss (-STOP_LOSS percent), score below min_score_norm, RSI below
//     50, MACD histogram below 0, close below its 20-row mean.
//   A row with a close of 0 or less while holding runs no exit test. A
//   position still open on the last row leaves no closing signal.
// The walk state lives in one generate_signals call only; two calls on the
// same table give the same result.
//
// Input: `open`, `high`, `low`, `close` and `volume`, checked in that order
// (ValueError "DataFrame must include '<col>' column" naming the first
// missing one). A table without `close` but with `price` (the engine's trade
// table) is read through a copy with `close` = `price` appended as the last
// column. Values are read as reals (conversion errors propagate). Output: a
// copy of the input (plus `close` when it came from `price`) with `signal`
// (int64: 1 entry, -1 exit, 0 otherwise), `score`, `score_norm` and `gain_pct`
// (row-to-row percentage change of the close) set in that order, replacing
// input columns of those names in place. The indicator and condition series
// are not part of the output. The strategies need complete columns of at
// least 60 rows to mean anything (min_history_bars); shorter tables are not
// refused, their indicators are simply missing.
//
// The indicator library lives in this module (namespace ta below), so it is
// always available: TA_AVAILABLE is constantly true and construction never
// fails for want of it.
//
// Threads: generate_signals changes nothing on the object; concurrent calls on
// one instance are fine as long as nothing changes the fields (weights
// included, adapt_weights among them) meanwhile.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/core/param_map.hpp"
#include "norvik/core/table.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::strategies::legacy_bots {

using base::BaseStrategy;

// The indicator library ships with this module.
inline constexpr bool TA_AVAILABLE = true;

// ---- Indicators ------------------------------------------------------------------
// The seven published indicators the strategies score, over plain arrays of
// reals (NaN is missing). Each returns one value per input row, missing during
// its warm-up. A window below 1 is a ValueError "<name> must be at least 1,
// got <value>". Missing inputs: rolling windows follow the usual rule (a
// value exists only when its whole window is present); the smoothed averages
// (EMA, Wilder's) skip a missing input, which leaves the average unchanged
// and its own row missing. Array lengths must match (ValueError otherwise).
namespace ta {

// Simple moving average over `window` rows.
std::vector<double> sma(std::span<const double> close, std::int64_t window);

// Exponential moving average with weight 2 / (window + 1), seeded with the
// simple mean of its first `window` present values (so it exists from the
// row of the window-th present value on).
std::vector<double> ema(std::span<const double> values, std::int64_t window);

// Wilder's relative strength index, 0..100. Changes of the close are split
// into gains and losses; the first averages are the simple means of the first
// `window` changes, later ones Wilder-smoothed: avg = (avg * (window - 1) +
// x) / window. RSI = 100 - 100 / (1 + avg_gain / avg_loss); 100 when the
// average loss is 0 and the average gain is not; missing when both are 0.
// First value on row `window`.
std::vector<double> rsi(std::span<const double> close, std::int64_t window = 14);

struct StochasticLines {
    std::vector<double> k;  // %K: 100 * (close - lowest low) / (highest high - lowest low)
    std::vector<double> d;  // %D: the smooth_window-row mean of %K
};
// Stochastic oscillator over `window` rows; a zero high-low range gives a
// missing %K.
StochasticLines stochastic(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                           std::int64_t window = 14, std::int64_t smooth_window = 3);

struct MacdLines {
    std::vector<double> line;       // EMA(fast) - EMA(slow) of the close
    std::vector<double> signal;     // EMA(signal_window) of the line
    std::vector<double> histogram;  // line - signal
};
MacdLines macd(std::span<const double> close, std::int64_t fast = 12, std::int64_t slow = 26,
               std::int64_t signal_window = 9);

struct BollingerBands {
    std::vector<double> middle;  // `window`-row mean
    std::vector<double> upper;   // middle + window_dev * population standard deviation
    std::vector<double> lower;   // middle - window_dev * population standard deviation
};
BollingerBands bollinger(std::span<const double> close, std::int64_t window = 20, double window_dev = 2.0);

// Wilder's average true range. True range: high - low on the first row, then
// the largest present of high - low, |high - previous close| and |low -
// previous close| (missing when all are). The first average is the simple
// mean of the first `window` true ranges, later ones Wilder-smoothed. First
// value on row window - 1.
std::vector<double> average_true_range(std::span<const double> high, std::span<const double> low,
                                       std::span<const double> close, std::int64_t window = 14);

// On-balance volume: 0 on the first row, then the running sum of the volume
// added when the close rose, subtracted when it fell, unchanged when it is
// equal. A row whose close, previous close or volume is missing is missing
// and adds nothing; the sum goes on past it.
std::vector<double> on_balance_volume(std::span<const double> close, std::span<const double> volume);

}  // namespace ta

// ---- LegacyBotsMomentumStrategy ----------------------------------------------------

// Condition key -> weight, in insertion order (the order the score is summed
// in). Keys that name no condition still count in the total weight.
using Weights = std::vector<std::pair<std::string, double>>;

// Sets the weight of `key` in place, or appends it when absent.
void set_weight(Weights& weights, std::string_view key, double value);
// The weight of `key`; KeyError "'key'" when absent.
double get_weight(const Weights& weights, std::string_view key);

// The fourteen default weights (summing to 8.6), in order: C_SMA3_gt_SMA20
// 1.0, C_SMA20_gt_SMA50 0.9, C_Ret5d_positive 0.7, C_5d_Positive_Momentum 0.8,
// MACD_Bullish 0.8, StochRSI_Bull 0.6, C_Volume_gt_250k 0.5,
// C_Positive_Volume_Spike 0.7, OBV_Positive 0.5, C_ATR_not_too_high 0.4,
// C_Price_in_range 0.4, BB_Breakout 0.1, Gap_Up 0.4, C_RSI_Bullish 0.8.
Weights default_weights();

// The series a call computes, one value per row.
struct IndicatorSeries {
    std::vector<double> close, high, low, volume, open_price;
    std::vector<double> sma3, sma20, sma50;
    std::vector<double> rsi;        // Wilder, 14
    std::vector<double> stoch_rsi;  // stochastic %K over 14 rows (of the price, despite the name)
    std::vector<double> macd_line, macd_signal, macd_hist;  // 12, 26, 9
    std::vector<double> bb_upper;                           // 20 rows, 2 deviations
    std::vector<double> atr;                                // Wilder, 14
    std::vector<double> atr_pct;                            // atr / close * 100
    std::vector<double> obv;
    std::vector<double> ret5d;                     // (close / close 5 rows earlier - 1) * 100
    std::vector<double> vol_avg_5d, vol_avg_20d;   // rolling means of the volume
    std::vector<double> price_ma50;                // 50-row mean of the close
    std::vector<double> price_dev;                 // (close - price_ma50) / price_ma50 * 100
    std::vector<double> gap_up;                    // (open - previous close) / previous close
};

// Named 0/1 series, in order.
using ConditionSeries = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

struct ScoreSeries {
    std::vector<double> score;       // sum of the weights of the conditions that hold
    std::vector<double> score_norm;  // score / total_weight, limited to 0..1
    double total_weight = 0.0;       // sum of all weights
};

// The walk's inputs, one value per row each (equal lengths, else ValueError).
struct WalkInputs {
    std::span<const double> close;
    std::span<const double> score_norm;
    std::span<const double> rsi;
    std::span<const double> atr_pct;
    std::span<const double> sma3;
    std::span<const double> sma20;
    std::span<const double> macd_hist;
};

class LegacyBotsMomentumStrategy : public BaseStrategy {
public:
    // The arguments in this order, by position. `max_hold_days` is whole
    // rows.
    explicit LegacyBotsMomentumStrategy(std::optional<std::string> symbol = std::nullopt, double min_score_norm = 0.45,
                                        std::int64_t max_hold_days = 5);
    // Names `symbol` (text or null), `min_score_norm` (number),
    // `max_hold_days` (integer, or a real truncated toward zero; ValueError
    // for NaN, OverflowError for an infinity or a value out of range); any
    // other name is a TypeError.
    explicit LegacyBotsMomentumStrategy(const core::ParamMap& params);

    std::optional<std::string> symbol;  // a label; nothing reads it
    double min_score_norm;              // entry threshold, and exit test 3
    std::int64_t max_hold_days;         // cap of the minimum holding period
    Weights weights;
    double EARLY_EXIT_PCT = 7.0;  // percent, both ways, inside the minimum holding period
    double STOP_LOSS = 4.0;       // percent, after it

    std::string class_name() const override;

    // The minimum holding period: 2; 5 (or 3 without sma_short > sma_long)
    // when 45 <= rsi <= 55 and atr_pct < 4.0; then 6 when sma_short >
    // sma_long, rsi >= 48 and atr_pct < 3.0; at most max_hold_days. A NaN
    // argument makes each test that uses it false.
    static std::int64_t _dynamic_hold_days(double rsi, double atr_pct, double sma_short, double sma_long,
                                           std::int64_t max_hold_days);

    // Every indicator series of the strategy from the five input arrays
    // (equal lengths, else ValueError).
    static IndicatorSeries compute_indicators(std::span<const double> close, std::span<const double> high,
                                              std::span<const double> low, std::span<const double> volume,
                                              std::span<const double> open);
    // The fourteen condition series, in the order of default_weights().
    static ConditionSeries conditions(const IndicatorSeries& s);
    // Scores from the conditions and the current weights: each weight whose
    // key names a condition adds weight x condition, in weight order.
    ScoreSeries score(const ConditionSeries& conditions) const;
    // The row walk over injected series (see the header comment): the signal
    // per row. Reads min_score_norm, max_hold_days, EARLY_EXIT_PCT and
    // STOP_LOSS.
    std::vector<std::int64_t> walk(const WalkInputs& in) const;

    core::Table generate_signals(const core::Table& historical_data) override;
};

// Higher entry threshold (0.55) and a cap of 7 on the minimum holding period.
class BuyingOnUpStrategy : public LegacyBotsMomentumStrategy {
public:
    explicit BuyingOnUpStrategy(std::optional<std::string> symbol = std::nullopt);
    // Name `symbol` only.
    explicit BuyingOnUpStrategy(const core::ParamMap& params);
    std::string class_name() const override;
};

// Dip buying: threshold 0.35, cap 4, weights Gap_Up 0.2, C_Ret5d_positive
// 0.4 and C_Price_in_range 0.6 (total 8.3), EARLY_EXIT_PCT 5.0, STOP_LOSS 5.5.
class BuyingOnDownStrategy : public LegacyBotsMomentumStrategy {
public:
    explicit BuyingOnDownStrategy(std::optional<std::string> symbol = std::nullopt);
    // Name `symbol` only.
    explicit BuyingOnDownStrategy(const core::ParamMap& params);
    std::string class_name() const override;
};

// Threshold 0.5, cap 6, and adapt_weights.
class MLLayerMomentumStrategy : public LegacyBotsMomentumStrategy {
public:
    explicit MLLayerMomentumStrategy(std::optional<std::string> symbol = std::nullopt, double learning_rate = 0.1);
    // Names `symbol` and `learning_rate` (number).
    explicit MLLayerMomentumStrategy(const core::ParamMap& params);
    std::string class_name() const override;

    double learning_rate;

    // Nudges every weight after recent returns (oldest first, any unit): the
    // mean of the present values among the last five entries gives adjustment
    // = 1 + learning_rate * mean; each weight becomes weight * adjustment
    // where that exceeds 0.1, else 0.1. Nothing changes for an empty series
    // or when the last five entries are all missing. Calls compound.
    void adapt_weights(std::span<const double> returns);
};

// This module's exports, in order: LegacyBotsMomentumStrategy,
// BuyingOnUpStrategy, BuyingOnDownStrategy, MLLayerMomentumStrategy.
const ExportTable& exports();

}  // namespace norvik::trader_core::strategies::legacy_bots
