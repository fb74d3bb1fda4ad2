// The engine's read access and its order operations, over its private
// implementation (engine_impl.hpp).
#include <utility>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/reporters/telemetry_report.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// ---- Orders ----------------------------------------------------------------------

ExecutionResult TradingEngine::execute_order(std::string symbol, std::string side, double quantity,
                                             ExecuteOptions options) {
    // The arguments arrive by value and are moved on, so this step adds no copy of the strings or
    // the options.
    return impl_->desk.execute_order(std::move(symbol), std::move(side), quantity, std::move(options));
}

// An order for a whole number of shares, sent down the same path as execute_order with the options
// filled in here. A price left empty is passed on empty.
ExecutionResult TradingEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                                 std::int64_t quantity, std::optional<double> price) {
    ExecuteOptions options;
    // The caller gives no time, so the order carries the engine's own time at the moment of the
    // call.
    options.execution_timestamp = now_tz();
    options.price = price;
    options.source = "strategy_immediate";
    // The desk counts shares as real numbers, so 100 goes on as 100.0.
    return execute_order(symbol, side, static_cast<double>(quantity), options);
}

// The strategy's sizing callback, set in construct, calls this with the price alone and drops the
// symbol, so the size cannot depend on which symbol is asked for.
std::int64_t TradingEngine::_position_size_for(double price) { return impl_->desk.position_size_for(price); }

// The snapshot, the positions and the cash are passed by reference, so what the desk changes in
// them is seen by the caller; the summary is handed over by value.
SignalExecutionResult TradingEngine::_execute_signal(SignalSnapshot& snapshot, Json summary,
                                                     const core::DateTime& cycle_end,
                                                     std::map<std::string, double>& positions_snapshot,
                                                     double& cash_bucket) {
    return impl_->desk.execute_signal(snapshot, std::move(summary), cycle_end, positions_snapshot, cash_bucket);
}

// ---- Read access -----------------------------------------------------------------

bool TradingEngine::is_running() const noexcept { return impl_->state.is_running.load(); }
// The names as the constructor stored them, trimmed and in upper case: " abc " is kept as "ABC".
// Look-ups by symbol must use that form.
const std::vector<std::string>& TradingEngine::symbols() const noexcept { return impl_->state.symbols; }
const std::string& TradingEngine::bot_id() const noexcept { return impl_->state.bot_id; }
// Not null after construction, since a default config is made when the options bring none. The
// object is shared with whoever passed it in, and construct may switch its detailed_logs on.
const std::shared_ptr<EngineConfig>& TradingEngine::config() const noexcept { return impl_->state.config; }
const std::shared_ptr<PortfolioService>& TradingEngine::portfolio() const noexcept { return impl_->services.portfolio; }
const std::shared_ptr<data::data_service::DataService>& TradingEngine::service() const noexcept {
    return impl_->services.data;
}
account_book::AccountBookManager& TradingEngine::account_manager() const noexcept {
    return *impl_->services.account_book;
}
// The writer belongs to the engine, so the reference must not be kept longer than the engine.
utils::metrics_ledger::MetricsLedgerWriter& TradingEngine::csv_writer() const noexcept {
    return *impl_->services.reports.csv_writer;
}
// May be null: the stop and end_session_now both test it before they end a session, and other
// callers must do the same.
const std::shared_ptr<session_keeper::SessionKeeper>& TradingEngine::session_keeper() const noexcept {
    return impl_->services.session_keeper;
}
const std::shared_ptr<telemetry::TelemetrySink>& TradingEngine::telemetry() const noexcept {
    return impl_->services.telemetry;
}
// Null when the options turn the trading logger off; construct then only creates the log folder.
const std::shared_ptr<utils::sim_trading_logger::SimTradingLogger>& TradingEngine::paper_logger() const noexcept {
    return impl_->services.reports.paper_logger;
}
// Set in the constructor when the data service is a BarStreamFeed, before construct runs, because
// the check that refuses LIVE over another source reads it.
bool TradingEngine::using_websocket() const noexcept { return impl_->state.bar_close; }
bool TradingEngine::supports_color() const noexcept { return impl_->state.supports_color; }
const std::string& TradingEngine::strategy_name() const noexcept { return impl_->state.strategy_name; }
std::optional<double> TradingEngine::initial_capital() const noexcept {
    return impl_->state.baselines.initial_capital;
}
std::optional<double> TradingEngine::initial_equity() const noexcept { return impl_->state.baselines.initial_equity; }
std::optional<double> TradingEngine::session_start_equity() const noexcept {
    return impl_->state.baselines.session_start_equity;
}
std::int64_t TradingEngine::trade_count_baseline() const noexcept { return impl_->state.baselines.trade_count; }
const Json& TradingEngine::metrics_baseline() const noexcept { return impl_->state.baselines.metrics; }
// A negative or NaN setting is held as zero, so -0.5 in the config reads as 0.0 here.
double TradingEngine::price_log_threshold_pct() const noexcept {
    return impl_->services.reports.price_log_threshold_pct;
}
double TradingEngine::unrealized_log_threshold() const noexcept {
    return impl_->services.reports.unrealized_log_threshold;
}
const PriceMap& TradingEngine::last_seen_price() const noexcept { return impl_->state.last_seen_price; }
std::optional<core::Date> TradingEngine::today_date() const noexcept { return impl_->state.today_date; }
void TradingEngine::set_today_date(std::optional<core::Date> date) { impl_->state.today_date = date; }
// A save clears the flag before it reads the portfolio, so true after a save means that a fill
// came in meanwhile or that the store did not record the save.
bool TradingEngine::account_dirty() const noexcept { return impl_->services.account_dirty.load(); }

}  // namespace norvik::trader_core::execution::cycle_engine
