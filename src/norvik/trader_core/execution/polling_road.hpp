#pragma once
// norvik.trader_core.execution.polling_road: the polling road of the trading
// engine (internal to the engine and its tests; not installed).
//
// A TradingEngine over any data service other than a BarStreamFeed owns one
// PollingRoad: the state of its polling cycles lives here, the services the
// roads share (portfolio, account, clock, reporters) stay the engine's.
// Loop thread only, like the engine's steps.

namespace norvik::trader_core::execution::cycle_engine {

class TradingEngine;

class PollingRoad {
public:
    explicit PollingRoad(TradingEngine& engine);
    PollingRoad(const PollingRoad&) = delete;
    PollingRoad& operator=(const PollingRoad&) = delete;

private:
    TradingEngine& engine_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
