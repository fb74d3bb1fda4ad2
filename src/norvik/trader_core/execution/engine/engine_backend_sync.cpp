// The backend operations of the engine: each goes to its backend link.
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// Callers must expect null here, since construct sets the link's client to null.
const std::shared_ptr<client::BackendClient>& TradingEngine::backend_client() const noexcept {
    return impl_->backend->client();
}

const std::shared_ptr<core::Event>& TradingEngine::account_update_stop_event() const noexcept {
    return impl_->backend->account_update_stop_event();
}

bool TradingEngine::_backend_is_source_of_truth() const { return impl_->backend->is_source_of_truth(); }

void TradingEngine::build_trading_client(bool raise_on_failure) { impl_->backend->build_trading_client(raise_on_failure); }

// Not a coroutine itself: it hands back the link's awaitable, which the caller has to await or
// spawn. The link belongs to the engine, so the engine must live until that work ends.
boost::asio::awaitable<void> TradingEngine::_sync_positions_with_backend() { return impl_->backend->sync_positions(); }

// The time is left unnamed because the link's listing takes only the orders.
void TradingEngine::_process_backend_queued_orders(const Json& queued_orders, const core::DateTime&) {
    impl_->backend->list_queued_orders(queued_orders);
}

boost::asio::awaitable<void> TradingEngine::_account_update_listener_loop() {
    return impl_->backend->account_update_listener_loop();
}

void TradingEngine::_sync_portfolio_from_backend() { impl_->backend->sync_portfolio(); }

}  // namespace norvik::trader_core::execution::cycle_engine
