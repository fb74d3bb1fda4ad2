// Operations of the polling road, backend sync and reporting that are built
// in later steps. Until then each one says so when called, except the quiet
// reports and background loops, which print nothing and return.
#include <string>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace {

[[noreturn]] void not_implemented(const char* name) { throw NotImplementedError(std::string("Not implemented: ") + name); }

}  // namespace

void TradingEngine::_process_queued_signals(const core::DateTime&) { not_implemented("_process_queued_signals"); }
void TradingEngine::_save_signal_to_queue(SignalSnapshot&) { not_implemented("_save_signal_to_queue"); }
void TradingEngine::_load_queued_signals_from_storage() { not_implemented("_load_queued_signals_from_storage"); }
SignalExecutionResult TradingEngine::_execute_signal(SignalSnapshot&, Json, const core::DateTime&,
                                                     std::map<std::string, double>&, double&) {
    not_implemented("_execute_signal");
}
void TradingEngine::_process_backend_queued_orders(const Json&, const core::DateTime&) {
    not_implemented("_process_backend_queued_orders");
}
void TradingEngine::_sync_portfolio_from_backend() { not_implemented("_sync_portfolio_from_backend"); }
void TradingEngine::set_signal_store(std::shared_ptr<signal_store::SignalStore> store) { signal_store_ = std::move(store); }

// Quiet until the reporting step replaces them.
void TradingEngine::_log_metrics(const Json&, const core::DateTime&, bool, const std::optional<Json>&) {}
void TradingEngine::_print_hourly_summary(const core::DateTime&) {}
void TradingEngine::_print_session_summary() {}
boost::asio::awaitable<void> TradingEngine::_continuous_revaluation_loop() { co_return; }
boost::asio::awaitable<void> TradingEngine::_account_update_listener_loop() { co_return; }
// Every polling step with a backend runs it first: quiet until built.
boost::asio::awaitable<void> TradingEngine::_sync_positions_with_backend() { co_return; }

}  // namespace norvik::trader_core::execution::cycle_engine
