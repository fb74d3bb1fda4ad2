#pragma once
// norvik.trader_core.execution.engine_road: what the engine asks of the road
// it runs (internal; not installed). The engine picks its road once, at
// construction (a BarStreamFeed: the bar-close road, any other service: the
// polling road), and asks no more which one it runs. Loop thread.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::trader_core::execution::cycle_engine {

class EngineRoad {
public:
    virtual ~EngineRoad() = default;

    // start() of the road, after the engine's own start steps.
    virtual void start(const core::DateTime& now) = 0;
    // The warm start's history (the engine's _initialize_history).
    virtual void initialize_history(const core::DateTime& now) = 0;
    // run_forever() of the road, until the engine stops (`max_cycles`: the
    // polling road's cycle limit; the bar-close road has none).
    virtual boost::asio::awaitable<void> run(std::optional<std::int64_t> max_cycles) = 0;
    // The revaluation task's body (the engine's _continuous_revaluation_loop).
    virtual boost::asio::awaitable<void> revaluation_loop() = 0;
    // Stops the revaluation task when it runs (one console line then).
    virtual void stop_revaluation() = 0;
};

}  // namespace norvik::trader_core::execution::cycle_engine
