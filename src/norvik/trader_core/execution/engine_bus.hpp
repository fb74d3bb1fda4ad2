#pragma once
// The engine's synchronous event bus: reporters subscribe once, while the
// engine is built, and every published event reaches each of them in the
// order they subscribed, on the publishing thread, before publish()
// returns. No queue, no thread. The subscription order is the order of the
// effects: the trading logger, the CSV ledger, the console, telemetry.
//
// An exception from a reporter leaves publish() at once (later reporters do
// not see that event): a reporter that must never fail the engine's step
// guards itself.
//
// Threads: publish() runs on the engine's loop thread, except the
// revaluation of the bar-close road, published by the engine's revaluation
// worker. Subscribing while another thread publishes is not allowed.

#include <memory>
#include <utility>
#include <vector>

#include "norvik/trader_core/execution/engine_events.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// A subscriber: each event it does not handle is ignored.
class EngineReporter {
public:
    virtual ~EngineReporter() = default;
    virtual void on(const OrderFilled&) {}
    virtual void on(const OrderRejected&) {}
    virtual void on(const OrderStaged&) {}
    virtual void on(const MarketDataMissing&) {}
    virtual void on(const StrategyFailed&) {}
    virtual void on(const CycleWithoutPrices&) {}
    virtual void on(const CycleClosed&) {}
    virtual void on(const RevaluationDone&) {}
    virtual void on(const SystemEvent&) {}
};

class EngineBus {
public:
    void subscribe(std::shared_ptr<EngineReporter> reporter) { reporters_.push_back(std::move(reporter)); }

    template <typename Event>
    void publish(const Event& event) const {
        for (const auto& reporter : reporters_) reporter->on(event);
    }

private:
    std::vector<std::shared_ptr<EngineReporter>> reporters_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
