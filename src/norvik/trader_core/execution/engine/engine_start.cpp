// Engine start: the start of either road (each road's own steps are
// PollingRoad::start and BarCloseRoad::start), the warm start's road choice
// and the initial portfolio sync.
#include <cmath>
#include <string>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/number_text.hpp"

#include "norvik/client.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/trade_resend.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;

using norvik::utils::logger::log_line;

// Prepares a run and gives the backend its first view of the portfolio. start() does nothing while
// a run is on; otherwise it checks the data source, resets the stop flags, takes the exchange zone
// and date from one clock reading, resends unreported trades and hands over to the road. The
// initial sync prices the holdings through a chain of fallbacks, revalues the store and publishes
// one report. It works on the shared state and services records alone, so a road can run it
// without the engine. Its failures are logged and go no further, cancellation excepted.
void TradingEngine::start() {
    if (impl_->state.is_running) return;
    // Checked before any flag or date changes, so a throw from here leaves the state as it was.
    _validate_data_source();
    impl_->state.stopped_once = false;
    // An event still set from an earlier stop would end the first wait between polling cycles at
    // once.
    if (impl_->state.stop_event) impl_->state.stop_event->clear();
    // One reading serves the zone, the date and the road, so a start close to midnight cannot mix
    // two dates.
    const core::DateTime now = now_tz();
    impl_->state.local_tz = now.zone();
    // Called on the polling road whichever road was chosen; only the last step goes to the chosen
    // one.
    impl_->polling_road->begin_day(now);
    impl_->state.today_date = now.date();
    trade_resend::resend_unreported_trades(impl_->services.portfolio, impl_->services.telemetry);
    impl_->road->start(now);
}

void TradingEngine::_initialize_history(const core::DateTime& now) { impl_->road->initialize_history(now); }

void sync_initial_portfolio(EngineState& state, EngineServices& services,
                            const std::map<std::string, core::Table>* cache) {
    try {
        if (!services.telemetry) return;
        const portfolio::service::PortfolioSummary summary = services.portfolio->get_summary();
        // Without positions nothing is published, even when there is cash.
        if (summary.positions.empty()) return;
        PriceMap prices;
        for (const Json& row : summary.positions) {
            const std::string symbol = row.value("symbol", std::string());
            if (symbol.empty()) continue;
            std::optional<double> candidate;
            // The polling road's history cache (the bar-close road keeps none).
            const core::Table* cached = nullptr;
            if (cache) {
                if (const auto it = cache->find(symbol); it != cache->end()) cached = &it->second;
            }
            // The row count is tested first because back() on an empty column is undefined.
            if (cached && cached->num_rows() > 0) {
                const core::Table& table = *cached;
                // "close" wins over "price"; a table with neither leaves the candidate unset for
                // the fallbacks below.
                const char* column = table.has_column("close") ? "close" : (table.has_column("price") ? "price" : nullptr);
                if (column) candidate = table.column(column).to_real().reals().back();
            }
            // Written as !(x > 0) so that a NaN falls through like a zero. With a cached close of
            // 0 and a last-seen price of 101.5, the symbol is marked at 101.5.
            if (!candidate || !(*candidate > 0)) candidate = state.last_seen_price.get(symbol);
            if (!candidate || !(*candidate > 0))
                candidate = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
            // A symbol whose average cost is missing or zero too gets no entry in the map.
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
        if (prices.empty()) {
            log_line("⚠️ No prices available for initial portfolio sync, will sync on first cycle");
            return;
        }
        // Refused busy, the marks and the point wait for the next
        // revaluation, as every revaluation's do; the report still goes out.
        housekeeping_write(services.housekeeping, Housekeeping::revaluation, services.portfolio,
                           [&] { services.portfolio->revalue_and_snapshot(state.now_tz(), prices); });
        const PositionsSnapshot snap = positions_snapshot(state, summary.positions, prices);
        // Equity is worked out from the prices used here, not read from the summary: cash of 50000
        // and a positions value of 1015 give 51015.
        const double equity = summary.cash + snap.positions_value;
        telemetry::CycleReport report;
        report.bot_id = state.bot_id;
        report.timestamp = state.now_tz();
        report.status = "running";
        report.equity = equity;
        report.cash = summary.cash;
        report.positions_value = snap.positions_value;
        report.metrics = TradeMetrics{};
        report.positions = snap.positions;
        report.prices = prices;
        services.telemetry->publish(report);
        log_line("✅ Synced initial portfolio to backend: " + std::to_string(snap.positions.size()) +
                 " position(s), equity Rs. " + format_figure(equity, ",.2f"));
        std::string rows;
        for (const Json& row : snap.positions) {
            if (!rows.empty()) rows += ", ";
            const double qty = row["qty"].get<double>();
            // Whole quantities print without a fraction, so 10.0 shows as 10, while 2.5 goes
            // through repr_double.
            rows += row["symbol"].get<std::string>() + " x " +
                    (qty == std::trunc(qty) ? std::to_string(static_cast<long long>(qty)) : core::repr_double(qty));
        }
        log_line("   Positions: " + rows);
    } catch (const std::exception& e) {
        // A cancellation must reach the caller; logged here as a failed sync, it would let the
        // start go on.
        if (core::is_cancellation(e)) throw;
        log_line(std::string("⚠️ Failed to sync initial portfolio: ") + e.what(), true);
    }
}

void TradingEngine::_sync_initial_portfolio() {
    // An empty cache acts like a null one: each lookup misses and the last-seen price is tried
    // next.
    sync_initial_portfolio(impl_->state, impl_->services, &impl_->polling_road->intraday_cache());
}

}  // namespace norvik::trader_core::execution::cycle_engine
