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
// macd_window_answers and rsi_window_answers compute that from one pass over
// the whole range, and stand in for asking the template only where a bound on
// the rounding of both roads proves the template's own answer (the
// derivation is beside the code). The rows they leave are then settled by
// the template's own steps over each window (settle_*_rows), exactly and,
// where windows start with equal closes or meet the whole range's means, at
// a fraction of asking's cost.
//
// Contract of the two window_answers functions, for rows k >= window of `close` (the `close`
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

#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::strategies::momentum {
struct MACDCrossoverParams;
struct RSIMomentumParams;
}  // namespace norvik::trader_core::strategies::momentum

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

// The template's signal on the last row of `close`, as its generate_signals
// over exactly these rows gives it (1, -1 or 0): the same steps
// (momentum_detail.hpp) in the same order, no column built. The periods are
// at least 1 (the caller checks them, as generate_signals does).
std::int8_t macd_last_signal(std::span<const double> close, const MACDCrossoverParams& params);
std::int8_t rsi_last_signal(std::span<const double> close, const RSIMomentumParams& params);

// Settles the rows k >= window that `ask` marks: signals[k] is set to the
// template's signal on the last row of the rows [k - window + 1, k], computed
// by the template's own steps, and ask[k] is cleared. Bit for bit what
// asking the template gives, for any closes (missing and infinite ones
// included), and cheap where the rows allow:
//   - a window that starts with a run of equal closes (bit for bit) leaves
//     its means, at the run's end, where any window starting in that run
//     leaves them, so one computation serves every such window;
//   - where a window's means (every one the signal reads) reach the whole
//     range's bit for bit, at a row whose close (or change) is present, the
//     two roads compute the same doubles from there: the answers past that
//     row are the whole range's signals.
// Rows are left asked only when the template's fields make generate_signals
// fail (a period below 1). Shapes as above (ValueError).
void settle_macd_rows(std::span<const double> close, const MACDCrossoverParams& params, std::size_t window,
                      std::span<std::int8_t> signals, std::span<std::uint8_t> ask);
void settle_rsi_rows(std::span<const double> close, const RSIMomentumParams& params, std::size_t window,
                     std::span<std::int8_t> signals, std::span<std::uint8_t> ask);

// The templates' statements of their partings (their mark_window_partings),
// over road.bars' `close` (or `price` where it has no `close`, as the
// templates read it) when that column holds reals, with the template's
// current fields; every row from road.window on otherwise.
//   - For the template itself (`own_signals` false: road.signals are the
//     template's whole-range signals): every row from road.window on gets
//     the template's answer over the window, proven by the bound above or
//     settled exactly; nothing is asked unless a period is below 1.
//   - For a class derived from the template that says its whole-range
//     signals are its own (`own_signals` true: road.signals are the class's,
//     not the template's): the class's roads part only where the template's
//     do, so a row is asked where the template's answer over the window is
//     not its own whole-range signal there, and keeps the class's signal
//     everywhere else. road.signals is never written.
void mark_macd_partings(base::WindowRoad& road, const MACDCrossoverParams& params, bool own_signals);
void mark_rsi_partings(base::WindowRoad& road, const RSIMomentumParams& params, bool own_signals);

// The bound on the distance between the fast road's MACD minus signal line
// over a window and the one the template computes over it, for finite closes
// of at most `max_abs_close` in magnitude; +infinity where the road is off.
double macd_difference_bound(double max_abs_close, const MACDCrossoverParams& params, std::size_t window);

// The bound on the distance between the fast road's average gain (or loss)
// over a window and the template's, for changes of the close of at most
// `max_abs_change` in magnitude; +infinity where the road is off.
double rsi_average_bound(double max_abs_change, std::int64_t period, std::size_t window);

}  // namespace norvik::trader_core::strategies::momentum::detail
