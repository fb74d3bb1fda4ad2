#pragma once
// norvik.trader_core.execution.engine_impl: the trading engine's private
// implementation (internal to the engine and its tests; not installed).
// TradingEngine's operations run over it: the shared records, the order
// desk, the backend link and the roads, each part built from the records it
// uses.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_road.hpp"
#include "norvik/trader_core/execution/engine/engine_state.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"

namespace norvik::trader_core::execution::cycle_engine {

struct TradingEngine::Impl {
    EngineState state;
    EngineServices services;
    OrderDesk desk{state, services};
    std::unique_ptr<BackendLink> backend;
    // Every engine keeps the polling road's state and steps (cycle_once and
    // the queued signals run on both roads); one over a feed also has the
    // bar-close road, which its run follows.
    std::unique_ptr<PollingRoad> polling_road;
    std::unique_ptr<BarCloseRoad> bar_close_road;
    // The road the engine runs: the bar-close road when it has one, else
    // the polling road.
    EngineRoad* road = nullptr;

    // The event loop run_forever runs on (each road keeps its own tasks).
    struct LoopBinding {
        std::optional<boost::asio::any_io_executor> executor;
        std::atomic<std::thread::id> thread{};
    };
    LoopBinding loop;
};

}  // namespace norvik::trader_core::execution::cycle_engine
