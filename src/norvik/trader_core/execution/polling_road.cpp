/*
 * Binds a polling road to its engine, held by reference, so the engine must outlive it.
 */
#include "norvik/trader_core/execution/polling_road.hpp"

#include "norvik/trader_core/execution/cycle_engine.hpp"

namespace norvik::trader_core::execution::cycle_engine {

PollingRoad::PollingRoad(TradingEngine& engine) : engine_(engine) {}

}  // namespace norvik::trader_core::execution::cycle_engine
