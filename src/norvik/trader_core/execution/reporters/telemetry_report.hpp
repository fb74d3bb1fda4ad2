#pragma once
// The telemetry sinks and the backend's portfolio post: the cycle report of
// each polling cycle (and the "no_prices" snapshot of a cycle without
// prices), and the revaluation message of each revaluation pass, which goes
// to the in-process callback sinks only. (Internal to the engine and its
// tests; not installed.)

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvik/trader_core/execution/engine_bus.hpp"

namespace norvik::client {
class BackendClient;
}
namespace norvik::trader_core::execution::telemetry {
class TelemetrySink;
}

namespace norvik::trader_core::execution::cycle_engine {

class TelemetryReport : public EngineReporter {
public:
    // The engine's own values, read at each report: they outlive the
    // reporter, and the sink and the backend client are the engine's slots
    // (a sink or client set after the reporter was built is the one used).
    struct Sources {
        std::string bot_id;
        std::shared_ptr<portfolio::service::PortfolioService> portfolio;
        const std::shared_ptr<telemetry::TelemetrySink>* sink = nullptr;  // a null slot: nothing published
        const std::shared_ptr<client::BackendClient>* backend_client = nullptr;
        const std::optional<double>* initial_capital = nullptr;
        std::function<core::json::Json()> todays_trades;
    };
    explicit TelemetryReport(Sources sources) : sources_(std::move(sources)) {}

    // The cycle report to the sinks, then the portfolio post to the backend
    // (a failed post is one line). KeyError when `payload` lacks equity,
    // cash, positions_value, metrics or positions.
    void publish_cycle(const core::DateTime& ts, const portfolio::metrics::PortfolioMetricsPayload& payload,
                       const data::data_service::PriceMap& prices, const core::json::Json& trades,
                       const core::json::Json& batches, double total_fees, double avg_slippage_bps,
                       const core::json::Json& recent_trades) const;
    // A report of the store's figures with `status` and no metrics.
    void publish_snapshot(const core::DateTime& ts, const std::string& status) const;
    // The revaluation message to the callback sinks; failures are one line.
    void publish_revaluation(const core::DateTime& now, const data::data_service::PriceMap& prices) const;

    void on(const CycleWithoutPrices& cycle) override;
    void on(const CycleClosed& cycle) override;
    void on(const RevaluationDone& revaluation) override;

private:
    Sources sources_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
