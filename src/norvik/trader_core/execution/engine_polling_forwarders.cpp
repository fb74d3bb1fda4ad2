// The signal store's setter; the engine's other operations live in the
// engine_*.cpp sources, one concern each.
#include <memory>

#include "norvik/trader_core/execution/cycle_engine.hpp"

namespace norvik::trader_core::execution::cycle_engine {

void TradingEngine::set_signal_store(std::shared_ptr<signal_store::SignalStore> store) { signal_store_ = std::move(store); }

}  // namespace norvik::trader_core::execution::cycle_engine
