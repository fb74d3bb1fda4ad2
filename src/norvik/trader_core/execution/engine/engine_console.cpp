// The console reports of the polling road: the per-cycle metrics (compact
// line or detailed block), the hourly summary and the session summary. The
// blocks are rendered by console_report's pure renderers; here the engine
// gathers their inputs and prints them. Nothing here catches errors; the
// callers guard.
#include <algorithm>
#include <filesystem>
#include <string>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/reporters/console_report.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace {

// The returned function holds the state by reference, so a view that carries it must not outlive
// the engine's state.
LocalTime local_time_of(EngineState& state) {
    return [&state](const core::DateTime& when, std::string_view fmt) { return state.format_local_time(when, fmt); };
}

}  // namespace

void TradingEngine::_log_metrics(const Json& payload, const core::DateTime& cycle_end, bool warm_start,
                                 const std::optional<Json>& recent_trades) {
    impl_->services.reports.console->print_cycle_metrics(payload, cycle_end, warm_start, recent_trades);
}

void print_hourly_summary(EngineState& state, EngineServices& services, const core::DateTime& now) {
    // A copy of the history, so entries added by another cycle while this prints do not disturb
    // it.
    const std::vector<Json> history = state.metrics_history.snapshot();
    if (history.empty()) return;
    HourlySummaryView view;
    view.last_entry = history.back();
    view.now = now;
    view.color = state.supports_color;
    view.local_time = local_time_of(state);
    // The store is read only for a history entry that holds a metrics record.
    if (view.last_entry.is_object() && view.last_entry.contains("metrics")) {
        // Equity comes from the portfolio at print time, not from the history entry, so it can be
        // newer than the other figures of that entry.
        view.equity = services.portfolio->get_summary().equity;
        view.trades = services.portfolio->get_trades(10000);
    }
    render_and_print([&](ConsoleLines& out) { render_hourly_summary(view, out); });
}

void TradingEngine::_print_hourly_summary(const core::DateTime& now) {
    print_hourly_summary(impl_->state, impl_->services, now);
}

// Called by stop_steps under a guard of its own: an error thrown here costs the summary, while the
// session's end and the account save still follow.
void TradingEngine::_print_session_summary() {
    const std::vector<Json> history = metrics_history();
    if (history.empty()) return;
    SessionSummaryView view;
    view.last_entry = history.back();
    // Counts the entries the history holds now, which is also why an empty history returns early
    // above.
    view.cycles = static_cast<std::int64_t>(history.size());
    view.warm_start_cycles = impl_->polling_road->warm_start_cycles();
    view.joined_mid_session = impl_->state.baselines.joined_mid_session;
    // Without a metrics record the portfolio is not asked, and the view's money and trade fields
    // keep their defaults.
    if (view.last_entry.is_object() && view.last_entry.contains("metrics")) {
        // Equity and cash are taken from one summary so that they describe the same moment.
        const portfolio::service::PortfolioSummary summary = impl_->services.portfolio->get_summary();
        view.equity = summary.equity;
        view.cash = summary.cash;
        // Trades of this session alone: a count of 42 over a baseline of 40 gives 2. A count below
        // the baseline, such as 38, gives 0 and not -2.
        view.trades = std::max<std::int64_t>(0, _current_trade_count() - impl_->state.baselines.trade_count);
        // A missing or zero baseline falls back to the store's initial cash, so with a baseline of
        // 0.0 and an initial cash of 1000000.0 the session is measured from 1000000.0.
        view.start_equity = impl_->state.baselines.session_start_equity && *impl_->state.baselines.session_start_equity != 0.0 ? *impl_->state.baselines.session_start_equity
                                                                                   : impl_->services.portfolio->initial_cash();
    }
    view.metrics_csv = impl_->services.reports.csv_writer->metrics_path().string();
    view.trades_csv = impl_->services.reports.csv_writer->trades_path().string();
    const std::filesystem::path positions_csv = impl_->services.reports.csv_writer->positions_path();
    // The positions file is named only when it is on disk; the metrics and trades paths above are
    // given without that check.
    if (std::filesystem::exists(positions_csv)) view.positions_csv = positions_csv.string();
    view.color = impl_->state.supports_color;
    render_and_print([&](ConsoleLines& out) { render_session_summary(view, out); });
}

}  // namespace norvik::trader_core::execution::cycle_engine
