#include "norvik/trader_core/backtesting/engine_book.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

namespace {

namespace service = portfolio::service;
using core::json::Json;

constexpr double kCashTolerance = 1e-9;

void require_finite(double value, const char* message) {
    if (!std::isfinite(value)) throw ValueError(message);
}

void require_positive(double value, const char* message) {
    if (!std::isfinite(value) || value <= 0.0) throw ValueError(message);
}

bool usable(double price) { return std::isfinite(price) && price > 0.0; }

}  // namespace

BacktestBook::BacktestBook(double initial_cash, std::optional<std::string> bot_id) : bot_id_(std::move(bot_id)) {
    reset(initial_cash);
}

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

double BacktestBook::positions_value() {
    std::lock_guard lock(mutex_);
    double value = 0.0;
    for (const auto& [symbol, held] : positions_) value += held.qty * held.mark.value_or(held.avg);
    return value;
}

std::vector<BacktestBook::Trade> BacktestBook::trades() {
    std::lock_guard lock(mutex_);
    return trades_;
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
    if (limit <= 0) return rows;
    const std::size_t count = std::min<std::size_t>(trades_.size(), static_cast<std::uint64_t>(limit));
    for (std::size_t i = trades_.size() - count; i < trades_.size(); ++i) rows.push_back(trades_[i].to_json());
    return rows;
}

BacktestBook::Trade BacktestBook::record_trade(const TradeRequest& request) {
    const std::string side = core::ascii_upper(request.side);
    if (side != "BUY" && side != "SELL") throw ValueError("Invalid side");
    if (request.symbol.empty()) throw ValueError("Invalid symbol");
    require_positive(request.quantity, "Invalid quantity");
    require_positive(request.price, "Invalid price");
    if (!std::isfinite(request.fees) || request.fees < 0.0) throw ValueError("Invalid fees");
    require_finite(request.slippage_bps, "Invalid slippage");
    const bool is_buy = side == "BUY";

    std::lock_guard lock(mutex_);
    const auto found = positions_.find(request.symbol);
    const service::detail::Holding holding =
        found == positions_.end() ? service::detail::Holding{} : service::detail::Holding{found->second.qty, found->second.avg};
    if (is_buy && request.quantity * request.price + request.fees > cash_ + kCashTolerance) {
        throw ValueError("Insufficient cash");
    }
    if (!is_buy && request.quantity > std::max(holding.qty, 0.0) + service::detail::kQuantityEpsilon) {
        throw ValueError("Insufficient position");
    }
    const service::detail::FillEffect effect =
        service::detail::apply_fill(holding, is_buy, request.quantity, request.price, request.fees);

    Trade trade;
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
    if (effect.after.qty == 0.0) {
        if (found != positions_.end()) positions_.erase(found);
    } else if (found != positions_.end()) {
        found->second.qty = effect.after.qty;
        found->second.avg = effect.after.avg;
    } else {
        positions_.emplace(request.symbol, Held{effect.after.qty, effect.after.avg, std::nullopt});
    }
    trades_.push_back(trade);
    return trade;
}

std::int64_t BacktestBook::calculate_affordable_quantity(const service::AffordabilityQuery& q) {
    const double per_share =
        q.price * (1.0 + std::max(q.slippage_bps, 0.0) / 10'000.0) * (1.0 + q.fees_pct_notional) + q.fees_per_share;
    if (!usable(q.price) || !usable(per_share) || !usable(q.available_cash)) return 0;
    const double shares = std::floor((q.available_cash - kCashTolerance) / per_share);
    if (shares <= 0.0) return 0;
    if (shares >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(shares);
}

void BacktestBook::revalue_and_snapshot(const core::DateTime& ts, const PriceMap& prices) {
    std::lock_guard lock(mutex_);
    for (auto& [symbol, held] : positions_) {
        const std::optional<double> price = prices.get(symbol);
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

std::optional<std::string> BacktestBook::bot_id() { return bot_id_; }

BacktestBook::PortfolioSummary BacktestBook::summary_at(const PriceMap* prices) const {
    return service::detail::summarize(cash_, realized_, last_updated_, positions_, prices);
}

}  // namespace norvik::trader_core::backtesting::engine::detail
