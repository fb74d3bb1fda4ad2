/*
 * Starts with no bar marked and lets the strategy's mark_window_partings() set the flags, and
 * overwrite `signals` where it can, through the WindowRoad it is handed.
 */
#include "norvik/trader_core/backtesting/signal_road.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

std::vector<std::uint8_t> bars_to_ask(const strategies::base::BaseStrategy& strategy, const SymbolBars& bars,
                                      std::span<std::int8_t> signals, std::size_t window) {
    std::vector<std::uint8_t> ask(bars.micros.size(), 0);
    strategies::base::WindowRoad road{bars.table, bars.micros, window, signals, ask};
    strategy.mark_window_partings(road);
    return ask;
}

}  // namespace norvik::trader_core::backtesting::engine::detail
