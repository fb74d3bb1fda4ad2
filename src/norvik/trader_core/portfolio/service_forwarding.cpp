/*
 * Passes portfolio calls through to another service held in wrapped_, so a derived class can
 * override the few methods it wants to change and inherit the rest. Arguments, results and
 * exceptions cross unchanged, and no figures, lock or cache are kept here, so locking and
 * accounting are the wrapped service's own. Calls which that service makes on itself stay inside
 * it and don't come back through an override on this object.
 */
#include "norvik/trader_core/portfolio/service.hpp"

#include <utility>

#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::portfolio::service {

ForwardingPortfolioService::ForwardingPortfolioService(std::shared_ptr<PortfolioService> wrapped)
    : wrapped_(std::move(wrapped)) {
    // Tests the member, since the parameter is already null after the move. The methods below
    // dereference wrapped_ without a check and rely on this one.
    if (!wrapped_) throw ValueError("ForwardingPortfolioService needs a service to wrap");
}

ForwardingPortfolioService::~ForwardingPortfolioService() = default;

PortfolioSummary ForwardingPortfolioService::get_summary() { return wrapped_->get_summary(); }
core::json::Json ForwardingPortfolioService::get_trades(std::int64_t limit) { return wrapped_->get_trades(limit); }
// Must reach the overload with prices: SqliteStore values holdings at these where usable, while
// the overload without them uses the stored marks.
PortfolioSummary ForwardingPortfolioService::get_summary(const PriceMap& prices) {
    return wrapped_->get_summary(prices);
}
Trade ForwardingPortfolioService::record_trade(const TradeRequest& request) { return wrapped_->record_trade(request); }
std::int64_t ForwardingPortfolioService::calculate_affordable_quantity(const AffordabilityQuery& query) {
    return wrapped_->calculate_affordable_quantity(query);
}
void ForwardingPortfolioService::revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices) {
    wrapped_->revalue_and_snapshot(ts, prices);
}
bool ForwardingPortfolioService::buy(const std::string& symbol, double quantity, double price,
                                     const BackendExecution& execution) {
    return wrapped_->buy(symbol, quantity, price, execution);
}
// With SqliteStore, false means the execution id was already applied and nothing was booked, so a
// caller must be able to see the result.
bool ForwardingPortfolioService::sell(const std::string& symbol, double quantity, double price,
                                      const BackendExecution& execution) {
    return wrapped_->sell(symbol, quantity, price, execution);
}
std::optional<core::DateTime> ForwardingPortfolioService::last_execution_time() {
    return wrapped_->last_execution_time();
}
void ForwardingPortfolioService::overwrite_cash(double new_cash) { wrapped_->overwrite_cash(new_cash); }
void ForwardingPortfolioService::apply_cash_adjustment(double delta) { wrapped_->apply_cash_adjustment(delta); }
void ForwardingPortfolioService::settle_cash(double new_cash, const core::DateTime& as_of) {
    wrapped_->settle_cash(new_cash, as_of);
}
std::optional<core::DateTime> ForwardingPortfolioService::cash_as_of() { return wrapped_->cash_as_of(); }
double ForwardingPortfolioService::initial_cash() { return wrapped_->initial_cash(); }
// In SqliteStore this also resets the initial cash. With cash 900 and initial cash 1000, a reset
// to 500 records an event of (500 - 900) - (500 - 1000) = 100.
void ForwardingPortfolioService::reset_cash(double cash) { wrapped_->reset_cash(cash); }
// Both arguments are doubles, so swapping them would still compile: cash comes first, then initial
// cash.
void ForwardingPortfolioService::restate_capital(double cash, double initial_cash) {
    wrapped_->restate_capital(cash, initial_cash);
}
std::optional<std::string> ForwardingPortfolioService::log_taken_in_at_open() {
    return wrapped_->log_taken_in_at_open();
}
std::int64_t ForwardingPortfolioService::trade_count() { return wrapped_->trade_count(); }
std::optional<Position> ForwardingPortfolioService::get_position(const std::string& symbol) {
    return wrapped_->get_position(symbol);
}
void ForwardingPortfolioService::upsert_positions(const std::vector<Position>& rows) {
    wrapped_->upsert_positions(rows);
}
// Stays one call because SqliteStore fills the whole snapshot under one hold of its mutex.
// Assembled here from separate calls, it could mix figures from before and after a fill.
MetricsSnapshot ForwardingPortfolioService::metrics_snapshot(const PriceMap& prices, std::size_t max_points) {
    return wrapped_->metrics_snapshot(prices, max_points);
}
std::vector<StoredEquityPoint> ForwardingPortfolioService::stored_equity_points(std::int64_t after_id,
                                                                                std::size_t limit) {
    return wrapped_->stored_equity_points(after_id, limit);
}
std::int64_t ForwardingPortfolioService::last_stored_equity_point_id() {
    return wrapped_->last_stored_equity_point_id();
}
// An empty save_mark must be passed on too: SqliteStore then deletes the mark it had stored.
void ForwardingPortfolioService::mark_account_saved(std::int64_t trade_id, const std::string& save_mark) {
    wrapped_->mark_account_saved(trade_id, save_mark);
}
bool ForwardingPortfolioService::has_trades_after_account_save() { return wrapped_->has_trades_after_account_save(); }
std::optional<std::string> ForwardingPortfolioService::account_save_mark() { return wrapped_->account_save_mark(); }
std::int64_t ForwardingPortfolioService::last_trade_id() { return wrapped_->last_trade_id(); }
void ForwardingPortfolioService::mark_trade_reported(std::int64_t trade_id) {
    wrapped_->mark_trade_reported(trade_id);
}
std::vector<Trade> ForwardingPortfolioService::unreported_trades(std::size_t limit) {
    return wrapped_->unreported_trades(limit);
}
std::string ForwardingPortfolioService::store_id() { return wrapped_->store_id(); }
std::shared_ptr<client::PortfolioSyncSession> ForwardingPortfolioService::api_client() {
    return wrapped_->api_client();
}
std::optional<std::string> ForwardingPortfolioService::bot_id() { return wrapped_->bot_id(); }
// The id belongs to the wrapped service and must go back to end_write_occasion() on that same
// service. In SqliteStore, an occasion that met a busy refusal makes later writes wait 0 ms until
// it is ended.
std::uint64_t ForwardingPortfolioService::begin_write_occasion(std::optional<core::Duration> max_wait) {
    return wrapped_->begin_write_occasion(max_wait);
}
void ForwardingPortfolioService::end_write_occasion(std::uint64_t id) noexcept { wrapped_->end_write_occasion(id); }

}  // namespace norvik::trader_core::portfolio::service
