// The bar-close road's operations on the engine: each goes to the road. An
// engine without the road (a polling engine) gives the answers it always
// gave: the steps that need no feed run with a memory of their own for the
// call, the seeded evaluation and the heartbeat do nothing, the revaluation
// loop runs over the service's prices.
#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "norvik/trader_core/execution/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling_road.hpp"

namespace norvik::trader_core::execution::cycle_engine {

void TradingEngine::_on_websocket_bar_close(const data::tick_binner::AggregatedBar& bar) {
    if (bar_close_road_) return bar_close_road_->on_bar_close(bar);
    BarCloseRoad::SetAside set_aside;
    BarCloseRoad::bar_close_step(*this, nullptr, set_aside, bar);
}

void TradingEngine::_execute_strategy_for_symbol(const std::string& symbol, const core::Table& df,
                                                 const core::DateTime& timestamp) {
    if (bar_close_road_) return bar_close_road_->execute_strategy(symbol, df, timestamp);
    BarCloseRoad::SetAside set_aside;
    BarCloseRoad::strategy_step(*this, set_aside, symbol, df, timestamp);
}

void TradingEngine::_evaluate_strategy_with_seeded_data() {
    if (bar_close_road_) bar_close_road_->evaluate_seeded_history();
}

void TradingEngine::_on_backend_heartbeat_tick(const data::tick_binner::RawTick& tick) {
    if (bar_close_road_) bar_close_road_->on_heartbeat_tick(tick);
}

boost::asio::awaitable<void> TradingEngine::_websocket_revaluation_loop() {
    if (bar_close_road_) {
        co_await bar_close_road_->revaluation_loop();
        co_return;
    }
    std::unique_ptr<boost::asio::thread_pool> worker;
    // A polling engine's loop watches its road's revaluation stop event.
    co_await BarCloseRoad::revaluation_loop(*this, nullptr, polling_road().revaluation_stop_event(), worker);
}

}  // namespace norvik::trader_core::execution::cycle_engine
