#pragma once
// Private to the momentum module (and its tests): the MACD and RSI
// templates' answers over a moving window of rows, for every row of a table
// at once.
//
// Paper trading asks a template at each bar over the bars its feed keeps, the
// last `window`. The exponential means of these two templates are seeded at
// the first row they are handed, so past the first `window` rows the answer
// over the window is not the whole range's signal. The means are linear
// recurrences: over a window starting at row s, a mean is the whole range's
// mean plus the difference at s carried forward by powers of (1 - alpha).
// These functions compute that from one pass over the whole range, and stand
// in for asking the template only where a bound on the rounding of both roads
// proves the template's own answer (the derivation is beside the code).
//
// Contract of both functions, for rows k >= window of `close` (the `close`
// column as the template reads it): either signals[k] is set to the `signal`
// that the template's generate_signals gives on the last row of the rows
// [k - window + 1, k] (1, -1 or 0), or ask[k] is set to 1 and signals[k] is
// left as it was. A row is asked where a compared value lies within the
// error bound's margin, where the window holds a missing or infinite close,
// and on every row when the template's fields would make generate_signals
// fail (a period below 1) or make the bound meaningless (a period above
// about 2^30, closes above 2^900). Rows below `window`, and ask[k] where the
// answer is proven, are not touched. `signals` and `ask` have close.size()
// rows (ValueError otherwise); `window` is at least 1 (ValueError).
//
// margin_scale multiplies the margins the proofs use. It is a test seam: 1 is
// the only value that proves anything; 0 turns the fallback off, which the
// tests use to show that it is needed.

#include <cstddef>
#include <cstdint>
#include <span>

#include "norvik/trader_core/strategies/momentum.hpp"

namespace norvik::trader_core::strategies::momentum::detail {

// MACDCrossoverStrategy with these fields. A row is proven where the window's
// MACD minus signal line, at the row and at the row before, is farther from 0
// than macd_difference_bound(max |close|, ...), or where every close of the
// window is the same, or the signal line's span is 1 (the answer is then 0).
void macd_window_answers(std::span<const double> close, const MACDCrossoverParams& params, std::size_t window,
                         std::span<std::int8_t> signals, std::span<std::uint8_t> ask, double margin_scale = 1.0);

// RSIMomentumStrategy with these fields. A row is proven where the window's
// RSI, at the row and at the row before, lies on a known side of each
// threshold that decides the answer: farther from it than the margin that
// rsi_average_bound gives on the RSI's scale, or exactly 50 where the window
// holds no falling close up to that row. Non-finite thresholds ask every row.
void rsi_window_answers(std::span<const double> close, const RSIMomentumParams& params, std::size_t window,
                        std::span<std::int8_t> signals, std::span<std::uint8_t> ask, double margin_scale = 1.0);

// The templates' statements of their partings (their mark_window_partings):
// the functions above over road.bars' `close` (or `price` where it has no
// `close`, as the templates read it) when that column holds reals, with the
// template's current fields; every row from road.window on otherwise.
void mark_macd_partings(base::WindowRoad& road, const MACDCrossoverParams& params);
void mark_rsi_partings(base::WindowRoad& road, const RSIMomentumParams& params);

// The bound on the distance between the fast road's MACD minus signal line
// over a window and the one the template computes over it, for finite closes
// of at most `max_abs_close` in magnitude; +infinity where the road is off.
double macd_difference_bound(double max_abs_close, const MACDCrossoverParams& params, std::size_t window);

// The bound on the distance between the fast road's average gain (or loss)
// over a window and the template's, for changes of the close of at most
// `max_abs_change` in magnitude; +infinity where the road is off.
double rsi_average_bound(double max_abs_change, std::int64_t period, std::size_t window);

}  // namespace norvik::trader_core::strategies::momentum::detail
