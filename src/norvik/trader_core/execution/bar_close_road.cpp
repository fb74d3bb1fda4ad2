/*
 * Builds the road by binding references to the engine and the feed it is given, so both must
 * outlive it.
 */
#include "norvik/trader_core/execution/bar_close_road.hpp"

#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"

namespace norvik::trader_core::execution::cycle_engine {

BarCloseRoad::BarCloseRoad(TradingEngine& engine, data::bar_stream_feed::BarStreamFeed& feed)
    : engine_(engine), feed_(feed) {}

}  // namespace norvik::trader_core::execution::cycle_engine
