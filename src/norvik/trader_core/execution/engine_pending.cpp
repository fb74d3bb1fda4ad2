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

boost::asio::awaitable<void> TradingEngine::cycle_once() {
    not_implemented("cycle_once");
    co_return;
}
void TradingEngine::_log_daily_first_trades() { not_implemented("_log_daily_first_trades"); }
std::pair<std::optional<SignalSnapshot>, Json> TradingEngine::_build_signal_snapshot(const std::string&,
                                                                                    const core::Table&,
                                                                                    const core::DateTime&) {
    not_implemented("_build_signal_snapshot");
}
core::DateTime TradingEngine::_floor_to_cycle(const core::DateTime&) const { not_implemented("_floor_to_cycle"); }
boost::asio::awaitable<void> TradingEngine::_sleep_until_next_cycle() {
    not_implemented("_sleep_until_next_cycle");
    co_return;
}
void TradingEngine::_run_off_hours_scan(const core::DateTime&) { not_implemented("_run_off_hours_scan"); }
void TradingEngine::_process_cycle(const core::DateTime&, bool) { not_implemented("_process_cycle"); }
core::Table TradingEngine::_load_symbol_history(const std::string&, const core::DateTime&, bool, bool) {
    not_implemented("_load_symbol_history");
}
void TradingEngine::_process_queued_signals(const core::DateTime&) { not_implemented("_process_queued_signals"); }
void TradingEngine::_save_signal_to_queue(SignalSnapshot&) { not_implemented("_save_signal_to_queue"); }
void TradingEngine::_load_queued_signals_from_storage() { not_implemented("_load_queued_signals_from_storage"); }
bool TradingEngine::_execute_signal(SignalSnapshot&, double) { not_implemented("_execute_signal"); }
boost::asio::awaitable<void> TradingEngine::_sync_positions_with_backend() {
    not_implemented("_sync_positions_with_backend");
    co_return;
}
void TradingEngine::_sync_portfolio_from_backend() { not_implemented("_sync_portfolio_from_backend"); }
Json TradingEngine::_get_recent_trades(std::int64_t) { not_implemented("_get_recent_trades"); }
void TradingEngine::_publish_cycle(const core::DateTime&, const TradeMetrics&, const std::string&) {
    not_implemented("_publish_cycle");
}
void TradingEngine::_publish_snapshot(const core::DateTime&, const std::string&) { not_implemented("_publish_snapshot"); }
void TradingEngine::_refresh_session_baseline() { not_implemented("_refresh_session_baseline"); }
void TradingEngine::_reset_metrics_snapshot() { not_implemented("_reset_metrics_snapshot"); }
std::optional<core::DateTime> TradingEngine::get_today_first_trade_time(const std::string&) const {
    not_implemented("get_today_first_trade_time");
}
std::optional<double> TradingEngine::get_today_first_price(const std::string&) const {
    not_implemented("get_today_first_price");
}
void TradingEngine::set_signal_store(std::shared_ptr<signal_store::SignalStore> store) { signal_store_ = std::move(store); }

// Quiet until the reporting step replaces them.
void TradingEngine::_log_metrics(const Json&) {}
void TradingEngine::_print_hourly_summary(const core::DateTime&) {}
void TradingEngine::_print_session_summary() {}
boost::asio::awaitable<void> TradingEngine::_continuous_revaluation_loop() { co_return; }
boost::asio::awaitable<void> TradingEngine::_account_update_listener_loop() { co_return; }

}  // namespace norvik::trader_core::execution::cycle_engine
