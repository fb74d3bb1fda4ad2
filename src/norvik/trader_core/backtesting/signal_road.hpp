#pragma once
// Internal to norvik.trader_core.backtesting.engine: where a strategy's
// whole-range signals are the answers paper trading would give.
//
// Paper trading asks a strategy at each bar over the live feed's window (the
// last data::bar_stream_feed::kMaxBarHistory bars). A whole-range signal is
// only a faster way to that answer, and it is one only where the two roads
// agree: a template's per-bar path parts from its whole-range path on inputs
// its contract lists (an intraday template's bars after the session end, an
// opening range past it, seconds in time stamps or clock times, missing
// values, a zero threshold, sessions longer than the window), and a template
// whose values carry the whole history (exponential means, running sums)
// answers over the window otherwise than over every bar. The backtest asks
// the strategy itself at the bars this marks, and reads the whole-range
// signal at the others.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "norvik/trader_core/backtesting/engine_detail.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

// For each of `bars`' rows, 1 where the backtest must ask `strategy` at that
// bar over the last `window` bars (its whole-range signal there may not be
// that answer), 0 where the whole-range signal is that answer. `signals`:
// the strategy's whole-range signal of each row (1, -1 or 0). For a
// strategy whose precompute_signals_ok() is true:
//   - the templates themselves: the rows where their listed partings can
//     arise on these bars and their current fields (read at the call);
//   - any other class (one that says its whole-range signals are its own):
//     every row past the first `window`, unless it also says its per-bar
//     path bounds its own history (bounds_own_history_window()).
// `window` is at least 1.
std::vector<std::uint8_t> bars_to_ask(const strategies::base::BaseStrategy& strategy, const SymbolBars& bars,
                                      std::span<const std::int8_t> signals, std::size_t window);

}  // namespace norvik::trader_core::backtesting::engine::detail
