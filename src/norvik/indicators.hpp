#pragma once
// norvik.indicators: common technical indicators for user strategies: SMA,
// EMA, VWAP, RSI, MACD and BollingerBands.
//
// A series is a column of reals, oldest row first, NaN marking an undefined
// value: a plain array (std::span<const double>) or a table column
// (core::Column; integer and text columns are converted as
// Column::to_real() converts them). Every result has one value per input row,
// so the rows keep their table's labels; values are NaN where an indicator
// lacks data. Arithmetic between series follows IEEE rules: a division by
// zero gives an infinity, 0 / 0 NaN, and neither raises.
//
// Arguments: a period below 1 is a ValueError ("period must be at least 1,
// got 0", naming the argument), except that EMA (and so MACD) with no alpha
// and a period of -1 is a ZeroDivisionError ("float division by zero", from
// forming 2 / (period + 1)); a smoothing factor outside 0 < alpha <= 1 is a
// ValueError "alpha must satisfy: 0 < alpha <= 1". Nothing else is checked.
//
// Pure functions: callable from any thread at once; inputs are not modified.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "norvik/core/table.hpp"

namespace norvik::indicators {

using Series = std::vector<double>;

struct MACDResult {
    Series macd_line;
    Series signal_line;
    Series histogram;
};

struct BollingerBandsResult {
    Series upper;
    Series middle;
    Series lower;
};

// Rolling arithmetic mean over the `period` rows ending at each row; NaN on
// the first period - 1 rows and wherever the window holds a NaN.
Series SMA(std::span<const double> data, std::int64_t period);
Series SMA(const core::Column& data, std::int64_t period);

// Exponential mean without bias adjustment: the first defined value seeds it,
// then each row gives (1 - f) * previous + f * value, with f = alpha when
// given (`period` is then not used) and 2 / (period + 1) otherwise. No
// warm-up. A NaN after the seed repeats the previous mean, and the next value
// after k NaN rows is weighted as if those rows had been skipped:
// (w * m + f * x) / (w + f) with w = (1 - f)^(k + 1).
Series EMA(std::span<const double> data, std::int64_t period, std::optional<double> alpha = std::nullopt);
Series EMA(const core::Column& data, std::int64_t period, std::optional<double> alpha = std::nullopt);

// Relative strength index from plain rolling means of the gains and losses
// over `period` rows (a row without a previous value, or with a NaN change,
// counts as no change): 100 - 100 / (1 + gain / loss). A loss of 0 gives 100
// when the gain is above 0 and NaN when both are 0.
Series RSI(std::span<const double> data, std::int64_t period = 14);
Series RSI(const core::Column& data, std::int64_t period = 14);

// MACD line EMA(fast) - EMA(slow), its signal line EMA(macd, signal_period)
// and the histogram macd - signal. Defined from the first row on.
MACDResult MACD(std::span<const double> data, std::int64_t fast_period = 12, std::int64_t slow_period = 26,
                std::int64_t signal_period = 9);
MACDResult MACD(const core::Column& data, std::int64_t fast_period = 12, std::int64_t slow_period = 26,
                std::int64_t signal_period = 9);

// middle = SMA(period); upper/lower = middle +/- std_dev * the rolling sample
// standard deviation over `period` rows (NaN everywhere for a period of 1).
BollingerBandsResult BollingerBands(std::span<const double> data, std::int64_t period = 20, double std_dev = 2.0);
BollingerBandsResult BollingerBands(const core::Column& data, std::int64_t period = 20, double std_dev = 2.0);

// Cumulative sum of price * volume over the cumulative volume, from the first
// row of the table (no reset at a new day: pass the rows of the span wanted).
// The price is the price column's value itself. A row whose price or volume
// is NaN is NaN and adds nothing to the sums. ValueError "DataFrame must have
// '{price_col}' and '{volume_col}' columns" when either column is absent.
Series VWAP(const core::Table& df, std::string_view price_col = "price", std::string_view volume_col = "volume");

}  // namespace norvik::indicators
