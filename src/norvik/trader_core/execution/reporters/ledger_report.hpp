#pragma once
// The metrics/trades/positions CSV ledger of the polling road: one metrics
// row, one row per trade of the cycle and the positions rows, for each cycle
// closed with prices and telemetry on. Write failures propagate. (Internal
// to the engine and its tests; not installed.)

#include "norvik/trader_core/execution/engine_bus.hpp"

namespace norvik::trader_core::utils::metrics_ledger {
class MetricsLedgerWriter;
}

namespace norvik::trader_core::execution::cycle_engine {

// The metrics row's figures: the trade metrics with the cycle's unrealised
// and realised PnL, a ratio that is not available as null.
core::json::Json ledger_figures(const portfolio::metrics::TradeMetrics& metrics, double unrealized, double realized);

class LedgerReport : public EngineReporter {
public:
    // `writer` must outlive the reporter.
    explicit LedgerReport(utils::metrics_ledger::MetricsLedgerWriter& writer) : writer_(writer) {}
    void on(const CycleClosed& cycle) override;

private:
    utils::metrics_ledger::MetricsLedgerWriter& writer_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
