// The session baseline: the equity a trading day's figures are measured from.
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// The starting equity is replaced on every call; the config setting decides only whether the
// metrics baseline and its log event follow.
void refresh_session_baseline(EngineState& state, EngineServices& services) {
    const portfolio::service::PortfolioSummary summary = services.portfolio->get_summary();
    state.baselines.session_start_equity = summary.equity;
    if (!state.config->reset_session_metrics_on_warm_start) return;
    // The same summary serves both baselines, so session_start_equity and the "equity" entry agree
    // even if a fill lands in between.
    reset_metrics_snapshot(state, summary);
    services.log_system_event("session_metrics_reset", "Session metrics reset at warm start", "info");
}

void TradingEngine::_refresh_session_baseline() { refresh_session_baseline(impl_->state, impl_->services); }

// Builds a new object and moves it over the old one, so no entry of an earlier baseline survives.
// The four figures come from one summary and belong together.
void reset_metrics_snapshot(EngineState& state, const portfolio::service::PortfolioSummary& summary) {
    Json baseline = Json::object();
    baseline["equity"] = summary.equity;
    baseline["cash"] = summary.cash;
    baseline["unrealized_pnl"] = summary.unrealized_pnl;
    baseline["realized_pnl"] = summary.realized_pnl;
    state.baselines.metrics = std::move(baseline);
}

void TradingEngine::_reset_metrics_snapshot(const portfolio::service::PortfolioSummary& summary) {
    reset_metrics_snapshot(impl_->state, summary);
}

}  // namespace norvik::trader_core::execution::cycle_engine
