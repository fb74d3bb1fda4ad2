// Market orders and position sizing.
#include <cmath>
#include <string>

#include "norvik/core/number_text.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;
using data::data_service::DataOp;

namespace {

// Writes 100.0 as "100" and 0.5 as "0.5" for messages. The finite and 1e15 checks come first
// because casting a value outside the range of long long is undefined.
std::string plain_number(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return core::repr_double(value);
}

// Carries the same keys as a successful result apart from "trade", so a caller can read price,
// quantity and commission without checking "success" first. Quantity 0 says that nothing was
// filled.
ExecutionResult failure(const std::string& error, double price, double slippage) {
    ExecutionResult out = Json::object();
    out["success"] = false;
    out["error"] = error;
    out["execution_price"] = price;
    out["quantity"] = 0;
    out["commission"] = 0.0;
    out["slippage_bps"] = slippage;
    return out;
}

// Tries "current", then "ldcp", then "current_price". A zero or non-numeric value in the first two
// passes on to the next key; the last is taken even at zero, and `execute_order` refuses a price
// that is not above 0.
std::optional<double> snapshot_price(const Json& snap) {
    if (!snap.is_object()) return std::nullopt;
    auto truthy = [](const Json& v) { return v.is_number() ? v.get<double>() != 0.0 : false; };
    if (snap.contains("current") && truthy(snap["current"])) return snap["current"].get<double>();
    if (snap.contains("ldcp") && truthy(snap["ldcp"])) return snap["ldcp"].get<double>();
    if (snap.contains("current_price") && snap["current_price"].is_number()) return snap["current_price"].get<double>();
    return std::nullopt;
}

}  // namespace

// Divides the budget by the price and rounds down to whole lots, with one lot as the minimum. A
// budget of 100000 at 320 gives 312 shares, and with a lot of 50 that becomes 300. At 5000 the
// budget covers 20 shares, but the result is still one lot of 50.
std::int64_t TradingEngine::_position_size_for(double price) {
    const EngineConfig& cfg = *config_;
    const double amount =
        cfg.capital_allocation ? portfolio_->get_summary().equity * *cfg.capital_allocation : cfg.position_notional;
    const std::int64_t lot = std::max<std::int64_t>(1, cfg.min_lot);
    // The lower bound on the price prevents a division by zero. A quotient that is not finite
    // counts as 0 shares on the next line, which leads to one lot.
    const double q = std::floor(amount / std::max(price, 1e-6));
    const std::int64_t qty = std::isfinite(q) ? static_cast<std::int64_t>(std::max(q, 0.0)) : 0;
    return std::max(lot, (qty / lot) * lot);
}

// An absent price is passed on as absent, so `execute_order` looks one up.
ExecutionResult TradingEngine::execute_immediate(const std::string& symbol, const std::string& side,
                                                 std::int64_t quantity, std::optional<double> price) {
    ExecuteOptions options;
    options.execution_timestamp = now_tz();
    options.price = price;
    options.source = "strategy_immediate";
    return execute_order(symbol, side, static_cast<double>(quantity), options);
}

// Works in a fixed order: check the arguments, settle a price, apply slippage, fit the quantity to
// holding and cash, record the trade, then update the engine's own state and the logs. Each
// refusal returns before the store is changed, and the filled quantity can be smaller than the one
// asked for.
ExecutionResult TradingEngine::execute_order(std::string symbol, std::string side, double quantity,
                                             ExecuteOptions options) {
    const EngineConfig& cfg = *config_;
    symbol = core::ascii_upper(std::move(symbol));
    side = core::ascii_upper(std::move(side));
    if (side != "BUY" && side != "SELL") return failure("Invalid side: " + side + ". Must be 'BUY' or 'SELL'", 0.0, 0.0);
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // quantities.
    if (!(quantity > 0)) return failure("Invalid quantity: " + plain_number(quantity) + ". Must be > 0", 0.0, 0.0);

    // Taken before the fill: the holding and cash checks use it, and the trade log reports it as
    // the state before the trade.
    const portfolio::service::PortfolioSummary before = portfolio_->get_summary();
    const core::DateTime ts = options.execution_timestamp ? *options.execution_timestamp : now_tz();
    const std::string no_price = "Unable to determine execution price for " + symbol;

    // An explicit price must be a real price; one that is not is refused
    // instead of reaching the portfolio at 0 or below.
    if (options.price && !(std::isfinite(*options.price) && *options.price > 0)) return failure(no_price, 0.0, 0.0);
    std::optional<double> price = options.price;
    const bool explicit_price = price.has_value();
    if (!price) {
        // Sources go from freshest to oldest: the live price when streaming, then the last one
        // seen, then the company snapshot. Each is asked only if the ones before it gave nothing.
        if (using_websocket_ && service_->offers(DataOp::GetLatestPrice)) price = service_->get_latest_price(symbol);
        if (!price) price = last_seen_price_.get(symbol);
        if (!price) {
            try {
                if (service_->offers(DataOp::GetCompanySnapshot)) price = snapshot_price(service_->get_company_snapshot(symbol));
            } catch (const std::exception&) {
                // A failed snapshot call counts as no price, so the order ends in the ordinary
                // refusal below rather than in an exception.
                price.reset();
            }
        }
        if (!price || !(*price > 0)) return failure(no_price, 0.0, 0.0);
        // Quote edge: the synthetic ask for a buy, the bid for a sell.
        try {
            // A bare quote with just the price found so far is the fallback, so an edge can still
            // be asked for when the service offers no quote, fails or answers with something other
            // than an object.
            Json quote = Json::object();
            quote["price"] = *price;
            if (service_->offers(DataOp::GetPrice)) {
                try {
                    Json answer = service_->get_price(symbol);
                    if (answer.is_object()) quote = answer;
                } catch (const std::exception&) {
                }
            }
            const double edge = data::quote_spread::mark_execution_price(quote, side);
            // An edge that is zero, negative or NaN leaves the price found above in place, as does
            // an exception.
            if (edge > 0) price = edge;
        } catch (const std::exception&) {
        }
    }
    (void)explicit_price;

    const double config_slippage = cfg.slippage_bps;
    const double side_sign = side == "BUY" ? 1.0 : -1.0;
    // The sign makes slippage work against the order on both sides when the configured value is
    // positive: 10 bps on a price of 100 buys at 100.10 and sells at 99.90.
    const double applied_slippage = config_slippage * side_sign;
    const double price_raw = *price;
    const double executed = price_raw * (1 + applied_slippage / 10000.0);
    const double slippage_value = std::fabs(executed - price_raw);
    const double fees_per_share = cfg.commission_per_share;
    const double fees_pct = cfg.commission_pct_notional;
    // A per-share fee plus a share of the notional at the executed price. For 100 shares at 50,
    // with 0.03 a share and a rate of 0.001, that is 3 + 5 = 8.
    auto commission_for = [&](double q) { return q * fees_per_share + std::fabs(executed * q) * fees_pct; };
    double commission = commission_for(quantity);

    // Stays 0 when the store has no row for the symbol, which the sale check below treats as flat.
    double position_before = 0.0;
    for (const Json& row : before.positions)
        if (core::ascii_upper(row.value("symbol", std::string())) == symbol) {
            position_before = row.value("qty", 0.0);
            break;
        }

    // With 30 held and 50 to sell, the order is refused unless `allow_short` is set; with it, 30
    // are sold.
    if (side == "SELL" && position_before < quantity) {
        if (!cfg.allow_short)
            return failure("Insufficient position: have " + plain_number(position_before) + ", need " +
                               plain_number(quantity),
                           executed, applied_slippage);
        // Shorting: a positive holding caps the sale; flat or short sells as asked.
        if (position_before > 0) quantity = std::min(position_before, quantity);
    }
    if (side == "BUY") {
        const double total_cost = executed * quantity + commission;
        // A buy that costs more than the cash, commission included, is reduced to what can be
        // paid. It is refused here only when not even one share is affordable.
        if (total_cost > before.cash) {
            const std::int64_t affordable = portfolio_->calculate_affordable_quantity(
                {executed, fees_per_share, fees_pct, applied_slippage, before.cash});
            if (affordable <= 0)
                return failure("Insufficient cash: need " + core::format_fixed(total_cost, 2) + ", have " +
                                   core::format_fixed(before.cash, 2),
                               executed, applied_slippage);
            const double lot = static_cast<double>(std::max<std::int64_t>(1, cfg.min_lot));
            quantity = std::min(quantity, static_cast<double>(affordable));
            // Rounds down to whole lots: 137 affordable shares with a lot of 50 become 100.
            quantity = std::max(lot, std::floor(quantity / lot) * lot);
        }
    }
    // Computed again because the checks above may have reduced the quantity; the first figure was
    // needed to test the full order against the cash.
    commission = commission_for(quantity);
    const double notional = executed * quantity;

    portfolio::service::Trade trade;
    try {
        // The store decides last. Its `ValueError` becomes a failed result showing the quantity
        // and price that were tried, while other exceptions reach the caller. In both cases the
        // steps below, from the last seen price to the account file, do not run.
        trade = portfolio_->record_trade({ts, symbol, side, quantity, executed, commission, applied_slippage});
    } catch (const ValueError& e) {
        ExecutionResult out = Json::object();
        out["success"] = false;
        out["error"] = e.what();
        out["execution_price"] = executed;
        out["quantity"] = quantity;
        out["commission"] = commission;
        out["slippage_bps"] = applied_slippage;
        return out;
    }
    // Set only after the store has accepted the trade. A later order without a price may start
    // from this value, which includes slippage.
    last_seen_price_.set(symbol, executed);
    if (after_fill_commit_) after_fill_commit_();
    // The account file follows every fill, so that a killed run restarts from
    // the state the store holds.
    _save_account();

    if (paper_logger_) {
        // A second summary is needed because `before` still holds the cash and positions from
        // ahead of the fill.
        const portfolio::service::PortfolioSummary after = portfolio_->get_summary();
        PriceMap hints = last_seen_price_;
        hints.set(symbol, executed);
        // The other holdings are marked at their last seen prices, and this symbol at the price
        // just executed.
        const PositionsSnapshot snap = _build_positions_snapshot(after.positions, hints);
        double position_after = 0.0;
        for (const Json& row : after.positions)
            if (core::ascii_upper(row.value("symbol", std::string())) == symbol) position_after = row.value("qty", 0.0);
        utils::sim_trading_logger::TradeLogEntry entry;
        entry.timestamp = ts;
        entry.symbol = symbol;
        entry.side = side;
        entry.quantity = quantity;
        entry.price = executed;
        entry.cost = notional;
        entry.commission = commission;
        entry.cash_before = before.cash;
        entry.cash_after = after.cash;
        entry.position_before = position_before;
        entry.position_after = position_after;
        entry.realized_pnl = trade.pnl_realized;
        // Cash after the fill plus the positions at these marks, so equity and unrealized profit
        // in the entry rest on the same prices.
        entry.equity_after = after.cash + snap.positions_value;
        entry.unrealized_after = snap.unrealized;
        // This is the slippage per share, not multiplied by the quantity.
        entry.slippage_value = slippage_value;
        paper_logger_->log_trade(entry);
    }
    log_line("✅ [" + options.source + "] " + side + " " + plain_number(quantity) + " " + symbol + " @ " +
             format_figure(executed, ".2f") + " | Commission: " + format_figure(commission, ".2f") +
             " | Slippage: " + format_figure(applied_slippage, ".1f") + " bps");

    // The stored trade is extended with how its price came about: `price_raw` is the price before
    // slippage, `execution_price` the one after it.
    Json payload = _serialize_trade(trade);
    payload["source"] = options.source;
    payload["execution_price"] = executed;
    payload["price_raw"] = price_raw;
    payload["slippage_bps"] = applied_slippage;
    payload["slippage_value"] = slippage_value;
    payload["commission"] = commission;
    ExecutionResult out = Json::object();
    out["success"] = true;
    out["trade"] = payload;
    out["execution_price"] = executed;
    // The quantity actually filled. A caller should read it from here, since a sale may have been
    // capped by the holding or a buy by the cash.
    out["quantity"] = quantity;
    out["commission"] = commission;
    out["slippage_bps"] = applied_slippage;
    return out;
}

}  // namespace norvik::trader_core::execution::cycle_engine
