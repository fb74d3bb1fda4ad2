/*
 * Runs a simulated account in memory: each order is validated, checked against the cash and shares
 * on hand, turned into a fill effect and then booked to cash, realized profit, positions and the
 * trade list. The fill arithmetic and the summary come from the shared portfolio helpers, and this
 * code holds the state they work on. Prices arrive separately from fills, through mark or
 * revalue_and_snapshot, and change only what a position is valued at. Methods that touch the
 * changing state hold one mutex for their whole body, so a reader sees a fill either entirely or
 * not at all.
 */
#include "norvik/trader_core/backtesting/engine_book.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

namespace {

namespace service = portfolio::service;
namespace fill_model = portfolio::fill_model;
using core::json::Json;

// Rejects NaN as well as both infinities; zero and negative amounts pass.
void require_finite(double value, const char* message) {
    if (!std::isfinite(value)) throw ValueError(message);
}

bool usable(double price) { return std::isfinite(price) && price > 0.0; }

}  // namespace

BacktestBook::BacktestBook(double initial_cash, std::optional<std::string> bot_id) : bot_id_(std::move(bot_id)) {
    reset(initial_cash);
}

// The check comes before any change, so a rejected amount leaves the old book intact. Clearing the
// trades also restarts trade ids at 1.
void BacktestBook::reset(double initial_cash) {
    require_finite(initial_cash, "Invalid cash");
    std::lock_guard lock(mutex_);
    initial_cash_ = cash_ = initial_cash;
    realized_ = 0.0;
    positions_.clear();
    trades_.clear();
    last_updated_.reset();
}

double BacktestBook::cash() {
    std::lock_guard lock(mutex_);
    return cash_;
}

double BacktestBook::held(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    const auto it = positions_.find(symbol);
    return it == positions_.end() ? 0.0 : it->second.qty;
}

void BacktestBook::mark(const std::string& symbol, double price) {
    if (!usable(price)) return;
    std::lock_guard lock(mutex_);
    const auto it = positions_.find(symbol);
    if (it != positions_.end()) it->second.mark = price;
}

// With 10 shares marked at 55 and 4 unmarked shares at an average of 20, the result is 550 + 80 =
// 630.
double BacktestBook::positions_value() {
    std::lock_guard lock(mutex_);
    double value = 0.0;
    for (const auto& [symbol, held] : positions_) value += held.qty * held.mark.value_or(held.avg);
    return value;
}

BacktestBook::PortfolioSummary BacktestBook::get_summary() {
    std::lock_guard lock(mutex_);
    return summary_at(nullptr);
}

BacktestBook::PortfolioSummary BacktestBook::get_summary(const PriceMap& prices) {
    std::lock_guard lock(mutex_);
    return summary_at(&prices);
}

Json BacktestBook::get_trades(std::int64_t limit) {
    std::lock_guard lock(mutex_);
    Json rows = Json::array();
    // Returning here for zero or negative limits also keeps the unsigned cast below from turning a
    // negative limit into a huge count.
    if (limit <= 0) return rows;
    const std::size_t count = std::min<std::size_t>(trades_.size(), static_cast<std::uint64_t>(limit));
    // With 5 trades and a limit of 2, i runs over 3 and 4, giving the trades with ids 4 and 5.
    for (std::size_t i = trades_.size() - count; i < trades_.size(); ++i) rows.push_back(trades_[i].to_json());
    return rows;
}

BacktestBook::Trade BacktestBook::record_trade(const TradeRequest& request) {
    const fill_model::Side side_kind = fill_model::validate_trade(
        {request.side, request.symbol, request.quantity, request.price, request.fees, request.slippage_bps});
    const std::string side = fill_model::side_text(side_kind);
    const bool is_buy = side_kind == fill_model::Side::buy;

    // Held from the lookup to the last write, so the funds checked are the funds spent and the
    // iterator stays valid.
    std::lock_guard lock(mutex_);
    const auto found = positions_.find(request.symbol);
    const service::detail::Holding holding =
        found == positions_.end() ? service::detail::Holding{} : service::detail::Holding{found->second.qty, found->second.avg};
    // Must precede the writes below: a rejected order throws while cash, positions and trades are
    // still untouched.
    fill_model::check_funds(side_kind, request.quantity, request.price, request.fees, {cash_, holding.qty, false});
    const service::detail::FillEffect effect =
        service::detail::apply_fill(holding, is_buy, request.quantity, request.price, request.fees);

    Trade trade;
    // Trades are only appended between resets, so ids run 1, 2, 3 without gaps and the list's size
    // is also the latest id, which last_trade_id relies on.
    trade.id = static_cast<std::int64_t>(trades_.size()) + 1;
    trade.ts = request.ts;
    trade.symbol = request.symbol;
    trade.side = side;
    trade.quantity = request.quantity;
    trade.price = request.price;
    trade.cost = request.quantity * request.price;
    trade.pnl_realized = effect.realized;
    trade.fees = request.fees;
    trade.slippage_bps = request.slippage_bps;
    trade.source = "backtest";

    cash_ += effect.cash_delta;
    realized_ += effect.realized;
    // A closed position is removed rather than kept at zero, so get_position reports none for it
    // and a later purchase starts without an old mark.
    if (effect.after.qty == 0.0) {
        if (found != positions_.end()) positions_.erase(found);
    } else if (found != positions_.end()) {
        // The mark is left alone, so adding to or reducing a position keeps its latest valuation
        // price.
        found->second.qty = effect.after.qty;
        found->second.avg = effect.after.avg;
    } else {
        positions_.emplace(request.symbol, Held{effect.after.qty, effect.after.avg, std::nullopt});
    }
    trades_.push_back(trade);
    return trade;
}

// Works from the cash given in the query, not the book's own balance, so it needs no lock.
std::int64_t BacktestBook::calculate_affordable_quantity(const service::AffordabilityQuery& q) {
    return fill_model::affordable_quantity(
        {q.price, q.fees_per_share, q.fees_pct_notional, q.slippage_bps, q.available_cash});
}

void BacktestBook::revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices) {
    std::lock_guard lock(mutex_);
    for (auto& [symbol, held] : positions_) {
        const std::optional<double> price = prices.get(symbol);
        // A missing or unusable price keeps the previous mark; the update time below advances
        // regardless.
        if (price && usable(*price)) held.mark = *price;
    }
    last_updated_ = ts;
}

void BacktestBook::overwrite_cash(double new_cash) {
    require_finite(new_cash, "Invalid cash");
    std::lock_guard lock(mutex_);
    cash_ = new_cash;
}

void BacktestBook::apply_cash_adjustment(double delta) {
    require_finite(delta, "Invalid cash");
    std::lock_guard lock(mutex_);
    // Two finite amounts can still add up to infinity, so the sum is checked too before it is
    // stored.
    require_finite(cash_ + delta, "Invalid cash");
    cash_ += delta;
}

double BacktestBook::initial_cash() {
    std::lock_guard lock(mutex_);
    return initial_cash_;
}

std::int64_t BacktestBook::trade_count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(trades_.size());
}

std::optional<portfolio::service::Position> BacktestBook::get_position(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    const auto it = positions_.find(symbol);
    if (it == positions_.end()) return std::nullopt;
    return portfolio::service::Position{symbol, it->second.qty, it->second.avg};
}

std::int64_t BacktestBook::last_trade_id() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(trades_.size());
}

// Needs no lock because the id is const after construction.
std::optional<std::string> BacktestBook::bot_id() { return bot_id_; }

// The caller must already hold the mutex, which is not recursive. A null `prices` means the caller
// supplied no price map.
BacktestBook::PortfolioSummary BacktestBook::summary_at(const PriceMap* prices) const {
    return service::detail::summarize(cash_, realized_, last_updated_, positions_, prices);
}

}  // namespace norvik::trader_core::backtesting::engine::detail
