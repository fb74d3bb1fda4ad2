// The bar-close road's operations on the engine: each goes to the road. An
// engine without the road (a polling engine) gives the answers it always
// gave: the steps that need no feed run with a memory of their own for the
// call, the seeded evaluation and the heartbeat do nothing, the revaluation
// loop runs over the service's prices.
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"

namespace norvik::trader_core::execution::cycle_engine {

void TradingEngine::_on_websocket_bar_close(const data::tick_binner::AggregatedBar& bar) {
    if (impl_->bar_close_road) return impl_->bar_close_road->on_bar_close(bar);
    BarCloseRoad::SetAside set_aside;
    BarCloseRoad::bar_close_step(impl_->state, impl_->services, impl_->desk, nullptr, set_aside, bar);
}

void TradingEngine::_execute_strategy_for_symbol(const std::string& symbol, const core::Table& df,
                                                 const core::DateTime& timestamp) {
    if (impl_->bar_close_road) return impl_->bar_close_road->execute_strategy(symbol, df, timestamp);
    BarCloseRoad::SetAside set_aside;
    BarCloseRoad::strategy_step(impl_->state, impl_->services, impl_->desk, set_aside, symbol, df, timestamp);
}

void TradingEngine::_evaluate_strategy_with_seeded_data() {
    if (impl_->bar_close_road) impl_->bar_close_road->evaluate_seeded_history();
}

void TradingEngine::_on_backend_heartbeat_tick(const data::tick_binner::RawTick& tick) {
    if (impl_->bar_close_road) impl_->bar_close_road->on_heartbeat_tick(tick);
}

boost::asio::awaitable<void> TradingEngine::_websocket_revaluation_loop() {
    if (impl_->bar_close_road) {
        co_await impl_->bar_close_road->revaluation_loop();
        co_return;
    }
    // A polling engine's loop watches its road's revaluation stop event.
    co_await BarCloseRoad::revaluation_loop(impl_->state, impl_->services, nullptr,
                                            impl_->polling_road->revaluation_stop_event());
}

}  // namespace norvik::trader_core::execution::cycle_engine
