#pragma once
// norvik.trader_core.execution.bar_close_road: the bar-close road of the
// trading engine (internal to the engine and its tests; not installed).
//
// A TradingEngine over a BarStreamFeed owns one BarCloseRoad: the feed, its
// callbacks and the state of the bar-close steps live here, the services the
// roads share (portfolio, account, clock, reporters) stay the engine's.

namespace norvik::data::bar_stream_feed {
class BarStreamFeed;
}

namespace norvik::trader_core::execution::cycle_engine {

class TradingEngine;

class BarCloseRoad {
public:
    BarCloseRoad(TradingEngine& engine, data::bar_stream_feed::BarStreamFeed& feed);
    BarCloseRoad(const BarCloseRoad&) = delete;
    BarCloseRoad& operator=(const BarCloseRoad&) = delete;

    data::bar_stream_feed::BarStreamFeed& feed() const noexcept { return feed_; }

private:
    TradingEngine& engine_;
    data::bar_stream_feed::BarStreamFeed& feed_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
