#pragma once
// Internal to norvik.trader_core.backtesting.engine: where a strategy's
// whole-range signals are the answers paper trading would give.
//
// Paper trading asks a strategy at each bar over the live feed's window (the
// last data::live_bar_window::kMaxBarHistory bars). A whole-range signal is
// only a faster way to that answer, and it is one only where the two roads
// agree. The strategy itself states where they may part
// (BaseStrategy::mark_window_partings): each template beside its own signal
// code, a class derived from a template by inheriting the template's
// statement, any other class by BaseStrategy's (every bar past the first
// window, unless it bounds its own history). The backtest asks the strategy
// itself at the bars so marked, and reads the whole-range signal at the
// others.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "norvik/trader_core/backtesting/engine_detail.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

// For each of `bars`' rows, 1 where the backtest must ask `strategy` at that
// bar over the last `window` bars (its whole-range signal there may not be
// that answer), 0 where the whole-range signal is that answer, as the
// strategy states it. `signals`: the strategy's whole-range signal of each
// row (1, -1 or 0), which the strategy may overwrite at a row with its
// proven answer there. For a strategy whose precompute_signals_ok() is true;
// `window` is at least 1.
std::vector<std::uint8_t> bars_to_ask(const strategies::base::BaseStrategy& strategy, const SymbolBars& bars,
                                      std::span<std::int8_t> signals, std::size_t window);

}  // namespace norvik::trader_core::backtesting::engine::detail
