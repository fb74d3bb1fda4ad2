// The trading logger reporter.
#include "norvik/trader_core/execution/reporters/paper_log_report.hpp"

#include <cmath>
#include <limits>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/reporters/report_detail.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/trader_core/utils/sim_trading_logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using core::json::Json;

namespace {

using detail::number_or;

}  // namespace

// Equity is worked out here from the summary's cash plus the marked positions instead of taken
// from the summary, so that the filled symbol counts at its fill price.
void PaperLogReport::on(const OrderFilled& fill) {
    const portfolio::service::PortfolioSummary after = options_.portfolio->get_summary();
    // The fill's price goes into a local map because last_seen_ belongs to the engine and is only
    // read here.
    data::data_service::PriceMap marks = last_seen_;
    marks.set(fill.symbol, fill.price);
    const PositionsSnapshot snap = build_positions_snapshot(after.positions, marks, options_.config->allow_short);
    double position_after = 0.0;
    // What the fill itself reports wins over the portfolio's figure, for the position here and for
    // the cash below; the portfolio fills in only when the fill carries none.
    if (fill.position_after) {
        position_after = *fill.position_after;
    } else {
        position_after = portfolio::fill_model::held_quantity(after.positions, fill.symbol);
    }
    utils::sim_trading_logger::TradeLogEntry entry;
    entry.timestamp = fill.timestamp;
    entry.symbol = fill.symbol;
    entry.side = fill.side;
    entry.quantity = fill.quantity;
    entry.price = fill.price;
    entry.cost = fill.cost;
    entry.commission = fill.commission;
    entry.cash_before = fill.cash_before;
    entry.cash_after = fill.cash_after ? *fill.cash_after : after.cash;
    entry.position_before = fill.position_before;
    entry.position_after = position_after;
    entry.realized_pnl = fill.realized_pnl;
    // With cash of 900 and holdings marked at 110, the entry shows an equity of 1010.
    entry.equity_after = after.cash + snap.positions_value;
    entry.unrealized_after = snap.unrealized;
    entry.slippage_value = fill.slippage_value;
    entry.trade_id = fill.trade_id;
    entry.store_id = fill.store_id;
    options_.logger->log_trade(entry);
}

void PaperLogReport::on(const OrderRejected& rejected) {
    Json context = Json::object();
    context["symbol"] = rejected.symbol;
    context["side"] = rejected.side;
    options_.logger->log_system("order_rejected", rejected.reason, "warning", context);
}

// The last logged values stay untouched, so the next cycle with prices is compared with the last
// line actually written, however many cycles lie between.
void PaperLogReport::on(const CycleWithoutPrices& cycle) {
    options_.logger->log_portfolio_snapshot(
        {cycle.cycle_end, cycle.cash, cycle.positions_value, cycle.equity, cycle.realized_pnl, cycle.unrealized_pnl});
    options_.logger->log_system("price_missing", "No prices available for cycle", "warning",
                                Json{{"cycle_end", cycle.cycle_end.isoformat()}});
}

void PaperLogReport::on(const CycleClosed& cycle) {
    // Indexed by symbol so that the price loop can look up each holding directly. If a symbol had
    // two rows, the later one would count.
    std::map<std::string, double> qty_of, cost_of;
    for (const Json& row : cycle.summary.positions) {
        const std::string symbol = row.value("symbol", std::string());
        qty_of[symbol] = number_or(row, "qty", 0.0);
        cost_of[symbol] = number_or(row, "avg_cost", 0.0);
    }
    // The prices drive the loop, not the holdings: a held symbol without a price in this cycle
    // gets no line, and a priced symbol that is not held is treated as quantity 0.
    for (const auto& [symbol, price] : cycle.prices) {
        const auto old = cycle.previous_prices.find(symbol);
        const double qty = qty_of.count(symbol) ? qty_of[symbol] : 0.0;
        const double avg = cost_of.count(symbol) ? cost_of[symbol] : price;
        // Ten units bought at 100 and priced at 103 give 30; a quantity of -10 gives -30.
        const double unreal = qty != 0.0 ? (price - avg) * qty : 0.0;
        const auto logged = last_logged_price_.find(symbol);
        // Infinity meets any finite threshold, so a last logged price of 0, which cannot be
        // divided by, leads to a line.
        double change = std::numeric_limits<double>::infinity();
        if (logged != last_logged_price_.end() && logged->second != 0.0)
            change = std::fabs((price - logged->second) / logged->second) * 100.0;
        const auto logged_unreal = last_logged_unrealized_.find(symbol);
        const double unreal_change =
            std::fabs(unreal - (logged_unreal != last_logged_unrealized_.end() ? logged_unreal->second : 0.0));
        const auto logged_qty = last_logged_qty_.find(symbol);
        // Both thresholds are inclusive. At their default of 0.0 an unchanged price passes too, so
        // each priced symbol gets a line in each cycle.
        const bool write = logged == last_logged_price_.end() || logged_qty == last_logged_qty_.end() ||
                           logged_qty->second != qty || change >= options_.price_log_threshold_pct ||
                           unreal_change >= options_.unrealized_log_threshold;
        if (!write) continue;
        options_.logger->log_price_update({cycle.cycle_end, symbol,
                                           old != cycle.previous_prices.end() ? old->second : std::nullopt, price,
                                           qty, unreal, cycle.equity});
        // Updated only after a line is written, so small moves add up. With a threshold of 1
        // percent and prices of 100.3, 100.6, 100.9 and 101.2 after a line at 100, the fourth one
        // is written.
        last_logged_price_[symbol] = price;
        last_logged_unrealized_[symbol] = unreal;
        last_logged_qty_[symbol] = qty;
    }
    // Cash, equity and PnL come from the cycle's reporting summary, but the positions value comes
    // from its marks.
    const portfolio::service::PortfolioSummary& r = cycle.reporting;
    options_.logger->log_portfolio_snapshot(
        {cycle.cycle_end, r.cash, cycle.marks.positions_value, r.equity, r.realized_pnl, r.unrealized_pnl});
}

void PaperLogReport::on(const SystemEvent& event) {
    options_.logger->log_system(event.event, event.message, event.level, event.context);
}

}  // namespace norvik::trader_core::execution::cycle_engine
