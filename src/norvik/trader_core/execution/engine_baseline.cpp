// The session baseline: the equity a trading day's figures are measured from.
#include "norvik/trader_core/execution/cycle_engine.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// One portfolio reading feeds both the start equity and the snapshot, so the two agree. The equity
// is replaced on every call; the snapshot and its event depend on the setting.
void TradingEngine::_refresh_session_baseline() {
    const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();
    baselines_.session_start_equity = summary.equity;
    if (!config_->reset_session_metrics_on_warm_start) return;
    _reset_metrics_snapshot(summary);
    _log_system_event("session_metrics_reset", "Session metrics reset at warm start", "info");
}

void TradingEngine::_reset_metrics_snapshot(const portfolio::service::PortfolioSummary& summary) {
    Json baseline = Json::object();
    baseline["equity"] = summary.equity;
    baseline["cash"] = summary.cash;
    baseline["unrealized_pnl"] = summary.unrealized_pnl;
    baseline["realized_pnl"] = summary.realized_pnl;
    // The object is built in full first, so an exception on the way leaves the previous baseline
    // in place.
    baselines_.metrics = std::move(baseline);
}

}  // namespace norvik::trader_core::execution::cycle_engine
