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
core::DateTime TradingEngine::_floor_to_cycle(const core::DateTime&) { not_implemented("_floor_to_cycle"); }
std::optional<core::DateTime> TradingEngine::_determine_cycle_end(const core::DateTime&) {
    not_implemented("_determine_cycle_end");
}
core::DateTime TradingEngine::_next_cycle_ts(const core::DateTime&) { not_implemented("_next_cycle_ts"); }
std::string TradingEngine::_format_local_time(const core::DateTime&, std::string_view) {
    not_implemented("_format_local_time");
}
core::DateTime TradingEngine::_to_utc_timestamp(const std::optional<core::DateTime>&) {
    not_implemented("_to_utc_timestamp");
}
void TradingEngine::_record_symbol_first_trade(const std::string&, const core::DateTime&, double) {
    not_implemented("_record_symbol_first_trade");
}
std::optional<core::DateTime> TradingEngine::_get_symbol_session_start(const std::string&) const {
    not_implemented("_get_symbol_session_start");
}
Json TradingEngine::_summarize_batch(const std::string&, const core::Table&, const core::DateTime&,
                                     const core::DateTime&) {
    not_implemented("_summarize_batch");
}
Json TradingEngine::_summarize_empty_batch(const std::string&, const core::DateTime&, const core::DateTime&) {
    not_implemented("_summarize_empty_batch");
}
std::optional<std::string> TradingEngine::_decide_execution(Json&, const std::string&) {
    not_implemented("_decide_execution");
}
bool TradingEngine::_signals_equal(const SignalSnapshot&, const SignalSnapshot&) { not_implemented("_signals_equal"); }
boost::asio::awaitable<void> TradingEngine::_sleep_until_next_cycle() {
    not_implemented("_sleep_until_next_cycle");
    co_return;
}
void TradingEngine::_run_off_hours_scan() { not_implemented("_run_off_hours_scan"); }
void TradingEngine::_process_cycle(const core::DateTime&, bool, bool, bool, bool) { not_implemented("_process_cycle"); }
core::Table TradingEngine::_load_symbol_history(const std::string&, const core::DateTime&, bool, bool, bool) {
    not_implemented("_load_symbol_history");
}
void TradingEngine::_process_queued_signals(const core::DateTime&) { not_implemented("_process_queued_signals"); }
void TradingEngine::_save_signal_to_queue(SignalSnapshot&) { not_implemented("_save_signal_to_queue"); }
void TradingEngine::_load_queued_signals_from_storage() { not_implemented("_load_queued_signals_from_storage"); }
SignalExecutionResult TradingEngine::_execute_signal(SignalSnapshot&, Json, const core::DateTime&,
                                                     std::map<std::string, double>&, double&) {
    not_implemented("_execute_signal");
}
boost::asio::awaitable<void> TradingEngine::_sync_positions_with_backend() {
    not_implemented("_sync_positions_with_backend");
    co_return;
}
void TradingEngine::_process_backend_queued_orders(const Json&, const core::DateTime&) {
    not_implemented("_process_backend_queued_orders");
}
void TradingEngine::_sync_portfolio_from_backend() { not_implemented("_sync_portfolio_from_backend"); }
Json TradingEngine::_get_recent_trades(std::optional<std::int64_t>) { not_implemented("_get_recent_trades"); }
void TradingEngine::_publish_cycle(const core::DateTime&, const portfolio::metrics::PortfolioMetricsPayload&,
                                   const PriceMap&, const Json&, const Json&, double, double, const Json&) {
    not_implemented("_publish_cycle");
}
void TradingEngine::_publish_snapshot(const core::DateTime&, const std::string&) { not_implemented("_publish_snapshot"); }
void TradingEngine::_refresh_session_baseline() { not_implemented("_refresh_session_baseline"); }
void TradingEngine::_reset_metrics_snapshot(const portfolio::service::PortfolioSummary&) {
    not_implemented("_reset_metrics_snapshot");
}
std::optional<core::DateTime> TradingEngine::get_today_first_trade_time(const std::string&) const {
    not_implemented("get_today_first_trade_time");
}
std::optional<double> TradingEngine::get_today_first_price(const std::string&) const {
    not_implemented("get_today_first_price");
}
void TradingEngine::set_signal_store(std::shared_ptr<signal_store::SignalStore> store) { signal_store_ = std::move(store); }

// Quiet until the reporting step replaces them.
void TradingEngine::_log_metrics(const Json&, const core::DateTime&, bool, const std::optional<Json>&) {}
void TradingEngine::_print_hourly_summary(const core::DateTime&) {}
void TradingEngine::_print_session_summary() {}
boost::asio::awaitable<void> TradingEngine::_continuous_revaluation_loop() { co_return; }
boost::asio::awaitable<void> TradingEngine::_account_update_listener_loop() { co_return; }

}  // namespace norvik::trader_core::execution::cycle_engine
