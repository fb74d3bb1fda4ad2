// The CSV ledger reporter.
#include "norvik/trader_core/execution/reporters/ledger_report.hpp"

#include "norvik/trader_core/execution/reporters/report_detail.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using core::json::Json;

namespace {

using detail::number_or;

// A value that is no object, a missing key and a value that is no string all read as "", so an
// incomplete trade still gets its row.
std::string text_or(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Json ledger_figures(const portfolio::metrics::TradeMetrics& m, double unrealized, double realized) {
    // Null keeps "no figure yet" apart from a ratio that really is 0. Volatility takes the same
    // route as the ratios, while returns, drawdown, exposure and turnover have no such flag and
    // are written as they stand.
    auto available = [](bool flag, double value) { return flag ? Json(value) : Json(); };
    Json ledger = Json::object();
    ledger["total_return_pct"] = m.total_return_pct;
    ledger["daily_return_pct"] = m.daily_return_pct;
    ledger["session_return_pct"] = m.session_return_pct;
    ledger["cumulative_return_pct"] = m.cumulative_return_pct;
    ledger["unrealized_pnl"] = unrealized;
    ledger["realized_pnl"] = realized;
    ledger["sharpe_ratio"] = available(m.sharpe_ratio_available, m.sharpe_ratio);
    ledger["session_sharpe_ratio"] = available(m.session_sharpe_ratio_available, m.session_sharpe_ratio);
    ledger["sortino_ratio"] = available(m.sortino_ratio_available, m.sortino_ratio);
    ledger["max_drawdown_pct"] = m.max_drawdown_pct;
    ledger["volatility_pct"] = available(m.volatility_available, m.volatility_pct);
    ledger["win_loss_ratio"] = available(m.win_loss_ratio_available, m.win_loss_ratio);
    ledger["exposure_pct"] = m.exposure_pct;
    ledger["turnover_pct"] = m.turnover_pct;
    return ledger;
}

void LedgerReport::on(const CycleClosed& cycle) {
    if (!cycle.telemetry) return;
    // One closing cash figure serves the metrics row and each trade row, and the equity does the
    // same, so trade rows show the cycle's end and not the balance after that trade.
    const double cash = cycle.summary.cash;
    writer_.write_metrics(cycle.cycle_end, cycle.equity, cash, cycle.marks.positions_value,
                          ledger_figures(cycle.trade_metrics, cycle.marks.unrealized, cycle.summary.realized_pnl),
                          cycle.total_fees, cycle.avg_slippage_bps, cycle.marks.positions);
    for (const Json& trade : cycle.trades) {
        // Zero stands for "no executed price": with price_executed missing or 0 and price at
        // 101.5, the row gets 101.5.
        const double executed = number_or(trade, "price_executed", 0.0);
        // Kept as Json until the write so that an absent, null or non-numeric slippage becomes
        // nullopt, while a slippage of 0.0 is still passed on as a number.
        const Json slippage = trade.is_object() && trade.contains("slippage_value") ? trade["slippage_value"] : Json();
        writer_.write_trade(cycle.cycle_end, text_or(trade, "symbol"), text_or(trade, "side"),
                            static_cast<std::int64_t>(number_or(trade, "quantity", 0.0)),
                            executed != 0.0 ? executed : number_or(trade, "price", 0.0),
                            number_or(trade, "pnl_realized", 0.0), cash, cycle.equity,
                            slippage.is_number() ? std::optional(slippage.get<double>()) : std::nullopt);
    }
    writer_.write_positions(cycle.cycle_end, cycle.marks.positions, cycle.prices_object);
}

}  // namespace norvik::trader_core::execution::cycle_engine
