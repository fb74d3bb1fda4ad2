// Engine start: the start of either road (each road's own steps are
// PollingRoad::start and BarCloseRoad::start), the warm start's road choice
// and the initial portfolio sync.
#include <cmath>
#include <string>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/number_text.hpp"

#include "norvik/client.hpp"
#include "norvik/trader_core/execution/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/trader_core/execution/polling_road.hpp"
#include "norvik/trader_core/execution/trade_resend.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;

using norvik::utils::logger::log_line;

// Brings the engine to a running state and reports the portfolio it begins with. start() checks
// the data source, clears what an earlier stop left behind, sets the day and zone, resends
// unreported trades and then starts the bar-close road if there is one, else the polling road.
// History loading is passed to the polling road unless data comes over WebSocket. The initial sync
// picks a price for each position, revalues the portfolio and publishes one report, and its
// ordinary failures are logged without stopping startup.
void TradingEngine::start() {
    if (is_running_) return;
    // Comes before any state is changed, so if validation throws, the stop flag and event are left
    // as they were.
    _validate_data_source();
    stopped_once_ = false;
    if (stop_event_) stop_event_->clear();
    // One clock reading serves the zone, the date and the road's start, so they agree even when
    // startup crosses midnight.
    const core::DateTime now = now_tz();
    local_tz_ = now.zone();
    if (polling_road_) polling_road_->begin_day(now);
    today_date_ = now.date();
    trade_resend::resend_unreported_trades(portfolio_, telemetry_);
    if (bar_close_road_)
        bar_close_road_->start(now);
    else
        polling_road_->start(now);
}

void TradingEngine::_initialize_history(const core::DateTime& now) {
    if (using_websocket()) {
        log_line("WebSocket mode: Skipping REST-based history initialization. History will come from WebSocket aggregator.");
        return;
    }
    polling_road().initialize_history(now);
}

// For each position the price is the latest cached one, then the last seen one, then average cost,
// taking the first that is above zero. With a cached close of 0, no last seen price and an average
// cost of 250, the position is priced at 250.
void TradingEngine::_sync_initial_portfolio() {
    try {
        // Without telemetry the whole sync is skipped, including the local revaluation.
        if (!telemetry_) return;
        const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();
        if (summary.positions.empty()) return;
        PriceMap prices;
        for (const Json& row : summary.positions) {
            const std::string symbol = row.value("symbol", std::string());
            if (symbol.empty()) continue;
            std::optional<double> candidate;
            // The polling road's history cache (the bar-close road keeps none).
            const core::Table* cached = nullptr;
            if (polling_road_) {
                const auto& cache = polling_road_->intraday_cache();
                if (const auto it = cache.find(symbol); it != cache.end()) cached = &it->second;
            }
            // The row check is what makes back() valid below; an empty table falls through to the
            // next price source.
            if (cached && cached->num_rows() > 0) {
                const core::Table& table = *cached;
                // Cached tables may hold bars or single trades, so close is preferred and price is
                // the alternative; with neither, the cache gives no candidate.
                const char* column = table.has_column("close") ? "close" : (table.has_column("price") ? "price" : nullptr);
                if (column) candidate = table.column(column).to_real().reals().back();
            }
            // Written as !(x > 0) rather than x <= 0 so that NaN is rejected as well.
            if (!candidate || !(*candidate > 0)) candidate = last_seen_price_.get(symbol);
            if (!candidate || !(*candidate > 0))
                candidate = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
            if (*candidate > 0) prices.set(symbol, *candidate);
        }
        if (prices.empty()) {
            log_line("⚠️ No market prices available for initial sync, using avg_cost");
            for (const Json& row : summary.positions) {
                const std::string symbol = row.value("symbol", std::string());
                const double avg = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
                if (!symbol.empty() && avg > 0) prices.set(symbol, avg);
            }
        }
        // Returning here keeps a portfolio with no usable price from being revalued or published
        // with zero values.
        if (prices.empty()) {
            log_line("⚠️ No prices available for initial portfolio sync, will sync on first cycle");
            return;
        }
        portfolio_->revalue_and_snapshot(now_tz(), prices);
        const PositionsSnapshot snap = _build_positions_snapshot(summary.positions, prices);
        // Cash comes from the summary read before the revaluation, and position value from the
        // prices chosen above: cash 50,000 with positions worth 25,000 reports an equity of
        // 75,000.
        const double equity = summary.cash + snap.positions_value;
        telemetry::CycleReport report;
        report.bot_id = bot_id_;
        report.timestamp = now_tz();
        report.status = "running";
        report.equity = equity;
        report.cash = summary.cash;
        report.positions_value = snap.positions_value;
        // Trade metrics go out at their defaults, as nothing in this sync computes them.
        report.metrics = TradeMetrics{};
        report.positions = snap.positions;
        report.prices = prices;
        telemetry_->publish(report);
        log_line("✅ Synced initial portfolio to backend: " + std::to_string(snap.positions.size()) +
                 " position(s), equity Rs. " + format_figure(equity, ",.2f"));
        std::string rows;
        for (const Json& row : snap.positions) {
            if (!rows.empty()) rows += ", ";
            const double qty = row["qty"].get<double>();
            // Whole quantities print without decimals, so 10.0 shows as "10" while 2.5 stays
            // "2.5".
            rows += row["symbol"].get<std::string>() + " x " +
                    (qty == std::trunc(qty) ? std::to_string(static_cast<long long>(qty)) : core::repr_double(qty));
        }
        log_line("   Positions: " + rows);
    } catch (const std::exception& e) {
        // Cancellation has to pass through so that a shutdown during the sync ends the run;
        // swallowing it would let startup carry on.
        if (core::is_cancellation(e)) throw;
        log_line(std::string("⚠️ Failed to sync initial portfolio: ") + e.what(), true);
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
