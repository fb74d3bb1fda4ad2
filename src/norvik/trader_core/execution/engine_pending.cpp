// Operations of the console reporting that are built in a later step: until
// then they print nothing and return.
#include <string>

#include "norvik/trader_core/execution/cycle_engine.hpp"

namespace norvik::trader_core::execution::cycle_engine {

void TradingEngine::set_signal_store(std::shared_ptr<signal_store::SignalStore> store) { signal_store_ = std::move(store); }

// Quiet until the reporting step replaces them.
void TradingEngine::_log_metrics(const Json&, const core::DateTime&, bool, const std::optional<Json>&) {}
void TradingEngine::_print_hourly_summary(const core::DateTime&) {}
void TradingEngine::_print_session_summary() {}
boost::asio::awaitable<void> TradingEngine::_continuous_revaluation_loop() { co_return; }

}  // namespace norvik::trader_core::execution::cycle_engine
