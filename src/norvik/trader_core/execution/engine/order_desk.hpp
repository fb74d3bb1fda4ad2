#pragma once
// norvik.trader_core.execution.order_desk: the engine's fills (internal;
// not installed). Every order of either road fills here: price discovery,
// then the fill model (price, size, fees), then the store's record, then an
// OrderFilled or OrderRejected event on the bus. The engine's
// execute_order, _execute_signal and _position_size_for forward here and
// keep their contracts (cycle_engine.hpp). Loop thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"

namespace norvik::trader_core::execution::cycle_engine {

struct EngineState;
struct EngineServices;

// The reason of an order whose fill the store refused busy: another
// process holds its write lock (see housekeeping_writes.hpp). The order is
// not placed, and never tried again later.
inline constexpr std::string_view kStoreBusyRefusal =
    "order not placed: the portfolio store is busy (another process holds its write lock)";

class OrderDesk {
public:
    // Both records outlive the desk.
    OrderDesk(EngineState& state, EngineServices& services) : state_(state), services_(services) {}
    OrderDesk(const OrderDesk&) = delete;
    OrderDesk& operator=(const OrderDesk&) = delete;

    // A market order (TradingEngine::execute_order).
    ExecutionResult execute_order(std::string symbol, std::string side, double quantity, ExecuteOptions options);
    // One signal fill within a cycle or replay (TradingEngine::_execute_signal).
    SignalExecutionResult execute_signal(SignalSnapshot& snapshot, Json summary, const core::DateTime& cycle_end,
                                         std::map<std::string, double>& positions_snapshot, double& cash_bucket);
    // The shares of one position at `price` (the config's notional or
    // allocation of equity, in whole lots).
    std::int64_t position_size_for(double price);

private:
    EngineState& state_;
    EngineServices& services_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
