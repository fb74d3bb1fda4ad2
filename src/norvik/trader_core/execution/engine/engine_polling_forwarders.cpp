// The engine's operations of the polling road, forwarded to polling_road()
// (the road's members of the same names hold the steps), the road choice of
// the revaluation task, and the exchange-time helpers both roads use.
#include <memory>
#include <string>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// ---- Exchange time ---------------------------------------------------------------

std::string TradingEngine::_format_local_time(const core::DateTime& when, std::string_view fmt) {
    return impl_->state.format_local_time(when, fmt);
}

// An empty optional is passed on as it is, so what a missing time turns into is decided in the
// engine state and not here.
core::DateTime TradingEngine::_to_utc_timestamp(const std::optional<core::DateTime>& value) {
    return impl_->state.to_utc_timestamp(value);
}

// ---- The revaluation task -------------------------------------------------------

boost::asio::awaitable<void> TradingEngine::_continuous_revaluation_loop() {
    // Only the pair of WebSocket and LIVE is refused; a WebSocket engine in another mode, or a
    // polling engine in LIVE, goes on. As this is a coroutine, the error surfaces when the result
    // is awaited or spawned, not at the call itself.
    if (using_websocket() && impl_->state.trading_mode == TradingMode::LIVE)
        throw RuntimeError(
            "ARCHITECTURE VIOLATION: _continuous_revaluation_loop() should not be called in WebSocket LIVE mode. Use "
            "_websocket_revaluation_loop() instead.");
    // The copy lives in the coroutine frame and keeps the engine alive for as long as the road's
    // loop is awaited. It is taken only once the body starts to run, so until then the caller has
    // to hold the engine.
    auto self = shared_from_this();
    // This goes through the road chosen for the engine, whereas the forwarders below go to
    // polling_road() whichever road runs.
    co_await impl_->road->revaluation_loop();
}

// ---- Forwarders ------------------------------------------------------------------

boost::asio::awaitable<void> TradingEngine::cycle_once() { co_await polling_road().cycle_once(); }

core::DateTime TradingEngine::_floor_to_cycle(const core::DateTime& when) {
    return polling_road()._floor_to_cycle(when);
}

// The result can be empty, so check it before handing it to _process_cycle, which takes a plain
// time.
std::optional<core::DateTime> TradingEngine::_determine_cycle_end(const core::DateTime& now) {
    return polling_road()._determine_cycle_end(now);
}

core::DateTime TradingEngine::_next_cycle_ts(const core::DateTime& now) { return polling_road()._next_cycle_ts(now); }

void TradingEngine::_record_symbol_first_trade(const std::string& symbol, const core::DateTime& ts_utc, double price) {
    polling_road()._record_symbol_first_trade(symbol, ts_utc, price);
}

std::optional<core::DateTime> TradingEngine::_get_symbol_session_start(const std::string& symbol) const {
    return polling_road()._get_symbol_session_start(symbol);
}

void TradingEngine::_log_daily_first_trades() { polling_road()._log_daily_first_trades(); }

Json TradingEngine::_summarize_batch(const std::string& symbol, const core::Table& batch,
                                     const core::DateTime& cycle_start, const core::DateTime& cycle_end) {
    return polling_road()._summarize_batch(symbol, batch, cycle_start, cycle_end);
}

// The snapshot half of the pair can be empty while the Json half is still returned, so test the
// first before using it.
std::pair<std::optional<SignalSnapshot>, Json> TradingEngine::_build_signal_snapshot(const std::string& symbol,
                                                                                    const core::Table& table,
                                                                                    const core::DateTime& cycle_end) {
    return polling_road()._build_signal_snapshot(symbol, table, cycle_end);
}

core::Table TradingEngine::_load_symbol_history(const std::string& symbol, const core::DateTime& up_to, bool use_cache,
                                                bool publish, bool fallback_to_recent) {
    // The same pair of conditions as in _continuous_revaluation_loop, but in a plain function, so
    // this throws right at the call and before the road is touched. The check covers calls made
    // through the engine.
    if (using_websocket() && impl_->state.trading_mode == TradingMode::LIVE)
        throw RuntimeError("ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for " + symbol +
                           " in WebSocket LIVE mode. This method uses REST endpoints (ToolkitGateway).\n"
                           "For LIVE mode, use WebSocket bar history instead:\n"
                           "  history_df = self.service.get_bar_history(symbol)\n"
                           "Historical data should be seeded separately using seed_historical_bars() from "
                           "norvik_toolkit library (separate installation).");
    return polling_road()._load_symbol_history(symbol, up_to, use_cache, publish, fallback_to_recent);
}

// Four flags of one type follow each other, so the compiler accepts them in a wrong order; keep
// the order the same here and in the road's member.
void TradingEngine::_process_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, bool log_warm,
                                   bool fallback_to_recent) {
    polling_road()._process_cycle(cycle_end, telemetry, warm_start, log_warm, fallback_to_recent);
}

void TradingEngine::_run_off_hours_scan() { polling_road()._run_off_hours_scan(); }

// Unlike the revaluation loop, this frame takes no shared pointer to the engine, so the awaiting
// code must keep the engine alive through the sleep.
boost::asio::awaitable<void> TradingEngine::_sleep_until_next_cycle() {
    co_await polling_road()._sleep_until_next_cycle();
}

// run_forever calls the road's member of this name directly, once and before its road starts, when
// the market can trade and the queue is not empty.
void TradingEngine::_process_queued_signals(const core::DateTime& now) { polling_road()._process_queued_signals(now); }

// The snapshot is a mutable reference, so the road can write to the caller's object; pass the one
// you go on using, not a temporary copy.
void TradingEngine::_save_signal_to_queue(SignalSnapshot& snapshot) { polling_road()._save_signal_to_queue(snapshot); }

void TradingEngine::_load_queued_signals_from_storage() { polling_road()._load_queued_signals_from_storage(); }

// The pointer comes by value and is moved on, so the caller's own pointer stays valid and this
// function keeps no share of the store.
void TradingEngine::set_signal_store(std::shared_ptr<signal_store::SignalStore> store) {
    polling_road().set_signal_store(std::move(store));
}

}  // namespace norvik::trader_core::execution::cycle_engine
