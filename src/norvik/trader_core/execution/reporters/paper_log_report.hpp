#pragma once
// The trading logger's streams: each fill's trade record, the system events
// (rejections, signal states, missing data, ...), and per polling cycle the
// price updates worth a line and the portfolio snapshot (internal to the
// engine and its tests; not installed).
//
// A price update is written for a symbol the first time, when its holding
// changed, when its price moved by price_log_threshold_pct or more since the
// last written line, or its unrealised PnL by unrealized_log_threshold or
// more; the reporter keeps those last written values.

#include <map>
#include <memory>
#include <string>

#include "norvik/trader_core/execution/engine_bus.hpp"

namespace norvik::trader_core::utils::sim_trading_logger {
class SimTradingLogger;
}

namespace norvik::trader_core::execution::cycle_engine {

struct EngineConfig;

class PaperLogReport : public EngineReporter {
public:
    struct Options {
        std::shared_ptr<utils::sim_trading_logger::SimTradingLogger> logger;  // required
        std::shared_ptr<portfolio::service::PortfolioService> portfolio;     // required
        std::shared_ptr<const EngineConfig> config;                          // required: allow_short
        double price_log_threshold_pct = 0.0;
        double unrealized_log_threshold = 0.0;
    };
    // `last_seen` (the engine's last-seen prices) marks the holdings after a
    // fill; it must outlive the reporter.
    PaperLogReport(Options options, const data::data_service::PriceMap& last_seen)
        : options_(std::move(options)), last_seen_(last_seen) {}

    void on(const OrderFilled& fill) override;
    void on(const OrderRejected& rejected) override;
    void on(const CycleWithoutPrices& cycle) override;
    void on(const CycleClosed& cycle) override;
    void on(const SystemEvent& event) override;

private:
    Options options_;
    const data::data_service::PriceMap& last_seen_;
    std::map<std::string, double> last_logged_price_, last_logged_unrealized_, last_logged_qty_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
