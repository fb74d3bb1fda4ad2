#pragma once
// norvik.trader_core.execution.polling_road: the polling road of the trading
// engine (internal to the engine and its tests; not installed).
//
// Every TradingEngine owns one PollingRoad (one over a BarStreamFeed runs
// the bar-close road, and only its cycle_once and queued signals use this
// one): the state of its polling cycles lives here (the session
// window and cycle grid, the history cache, the per-symbol maps, the active
// and queued signals, the revaluation between cycles and its price stream);
// the state and services the roads share (portfolio, account, clock, market
// status, reporters, last-seen prices) are the engine's records, handed to
// the road with the order desk and the backend link. The
// engine's operations of this road are one-line forwarders to the members of
// the same names here, which keep their contracts (see cycle_engine.hpp).
// Loop thread only, like the engine's steps.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_road.hpp"

namespace norvik::trader_core::execution::signal_store {
class SignalStore;
}
namespace norvik::trader_core::execution::polling::cycle_grid {
struct Grid;
struct Window;
}
namespace norvik::trader_core::execution::polling::batch {
struct BatchSummary;
}

namespace norvik::trader_core::execution::cycle_engine {

class BackendLink;
class OrderDesk;
class PriceStream;
struct EngineServices;
struct EngineState;

class PollingRoad : public EngineRoad {
public:
    // The records, the desk and the backend link outlive the road.
    // `price_stream`: the handed revaluation stream (null: a new default
    // stream for each revaluation task).
    PollingRoad(EngineState& state, EngineServices& services, OrderDesk& desk, BackendLink& backend,
                std::shared_ptr<PriceStream> price_stream);
    PollingRoad(const PollingRoad&) = delete;
    PollingRoad& operator=(const PollingRoad&) = delete;
    ~PollingRoad();

    // ---- The road's run (polling_road.cpp) -----------------------------------
    // Today's session window and a fresh first-trade record (the engine's
    // start(), before the road's own start).
    void begin_day(const core::DateTime& now);
    // start() of this road: the first cycle's grid point from today's
    // history, the start banner, the warm start and the trading client;
    // without a trade today yet it waits for the first one.
    void start(const core::DateTime& now) override;
    // The polling body of the engine's warm start (_initialize_history).
    void initialize_history(const core::DateTime& now) override;
    // run_forever() of this road: the revaluation task, then cycles until
    // the engine stops or `max_cycles` ran; stops the engine at the end.
    boost::asio::awaitable<void> run(std::optional<std::int64_t> max_cycles) override;
    // Stops the revaluation task when it runs (one console line then).
    void stop_revaluation() override;

    // ---- Steps (the engine's operations of the same names) -------------------
    boost::asio::awaitable<void> cycle_once();
    core::DateTime _floor_to_cycle(const core::DateTime& when);
    std::optional<core::DateTime> _determine_cycle_end(const core::DateTime& now);
    core::DateTime _next_cycle_ts(const core::DateTime& now);
    void _record_symbol_first_trade(const std::string& symbol, const core::DateTime& ts_utc, double price);
    std::optional<core::DateTime> _get_symbol_session_start(const std::string& symbol) const;
    void _log_daily_first_trades();
    Json _summarize_batch(const std::string& symbol, const core::Table& batch, const core::DateTime& cycle_start,
                          const core::DateTime& cycle_end);
    std::pair<std::optional<SignalSnapshot>, Json> _build_signal_snapshot(const std::string& symbol,
                                                                          const core::Table& table,
                                                                          const core::DateTime& cycle_end);
    core::Table _load_symbol_history(const std::string& symbol, const core::DateTime& up_to, bool use_cache,
                                     bool publish, bool fallback_to_recent = false);
    // RuntimeError on a LIVE bar-close engine.
    void _process_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, bool log_warm,
                        bool fallback_to_recent = false);
    void _run_off_hours_scan();
    boost::asio::awaitable<void> _sleep_until_next_cycle();
    void _process_queued_signals(const core::DateTime& now);
    void _save_signal_to_queue(SignalSnapshot& snapshot);
    void _load_queued_signals_from_storage();
    // The revaluation between cycles (the polling branch of the engine's
    // _continuous_revaluation_loop).
    boost::asio::awaitable<void> revaluation_loop() override;

    // ---- State that tests and the engine set up or inspect -------------------
    std::optional<core::DateTime> session_start() const noexcept { return session_start_; }
    std::optional<core::DateTime> session_end() const noexcept { return session_end_; }
    std::optional<core::DateTime> last_cycle_close() const noexcept { return last_cycle_close_; }
    void set_last_cycle_close(std::optional<core::DateTime> when) { last_cycle_close_ = when; }
    void set_session_window(std::optional<core::DateTime> start, std::optional<core::DateTime> end) {
        session_start_ = start;
        session_end_ = end;
    }
    bool off_hours_scan_done() const noexcept { return off_hours_scan_done_; }
    const std::map<std::string, double>& last_vwap() const noexcept { return last_vwap_; }
    const std::map<std::string, core::DateTime>& last_seen_ts() const noexcept { return last_seen_ts_; }
    std::map<std::string, SignalSnapshot>& active_signals() noexcept { return active_signals_; }
    std::vector<SignalSnapshot>& queued_signals() noexcept { return queued_signals_; }
    const std::vector<SignalSnapshot>& queued_signals() const noexcept { return queued_signals_; }
    std::map<std::string, core::Table>& intraday_cache() noexcept { return intraday_cache_; }
    const std::map<std::string, core::Table>& intraday_cache() const noexcept { return intraday_cache_; }
    std::optional<core::DateTime> get_today_first_trade_time(const std::string& symbol) const;
    std::optional<double> get_today_first_price(const std::string& symbol) const;
    void set_signal_store(std::shared_ptr<signal_store::SignalStore> store) { signal_store_ = std::move(store); }
    // Warm-start cycles counted for the session summary.
    int warm_start_cycles() const noexcept { return warm_start_cycles_; }
    void set_warm_start_cycles(int cycles) noexcept { warm_start_cycles_ = cycles; }
    // The revaluation task's stop event (null until run() made one).
    const std::shared_ptr<core::Event>& revaluation_stop_event() const noexcept { return revaluation_stop_event_; }
    void set_revaluation_stop_event(std::shared_ptr<core::Event> event) { revaluation_stop_event_ = std::move(event); }

private:
    // The working state of one cycle (polling_road_cycle.cpp).
    struct CycleState;
    // One REST pass's marks and the throttled revaluation of a stream tick
    // (polling_road_revaluation.cpp).
    struct TickState;

    // Start (polling_road.cpp).
    void wait_for_first_trade(const core::DateTime& now);
    // The stream of one revaluation task: the handed one, else a new default.
    std::shared_ptr<PriceStream> revaluation_stream();

    // The grid (polling_road_grid.cpp).
    polling::cycle_grid::Grid polling_grid(const core::DateTime& at);
    polling::cycle_grid::Window renew_session_window(const core::DateTime& now, const polling::cycle_grid::Grid& grid);

    // The step (polling_road_step.cpp).
    // A new day: the first-trade record and the off-hours scan start over.
    void roll_day(const core::DateTime& now);
    // The orders the backend holds staged for this bot, listed.
    void load_backend_queued_orders(const core::DateTime& now);
    // False when the cycle waits for today's first trade (after a pause).
    boost::asio::awaitable<bool> first_trades_known(const core::DateTime& now);
    // The lines of a time outside the grid.
    void print_no_cycle(const core::DateTime& now);
    void revalue_between_cycles(const std::vector<std::string>& active_symbols,
                                const portfolio::service::PortfolioSummary& start_summary);

    // The cycle (polling_road_cycle.cpp).
    polling::batch::BatchSummary summarize_trades(const std::string& symbol, const core::Table& batch,
                                                  const core::DateTime& cycle_start, const core::DateTime& cycle_end);
    void process_symbol(const std::string& symbol, const core::DateTime& cycle_start, const core::DateTime& cycle_end,
                        bool telemetry, bool warm_start, bool fallback_to_recent, CycleState& state);
    // The pending signal of `symbol` after the status table, its status
    // recorded in the cycle's batches (its slot returned).
    SignalSnapshot* update_signal_book(const std::string& symbol, std::optional<SignalSnapshot>& snapshot,
                                       Json summary, std::optional<SignalSnapshot>& replaced, CycleState& state,
                                       std::size_t& slot);
    void fill_pending(SignalSnapshot& pending, const core::DateTime& cycle_end, bool telemetry, CycleState& state,
                      std::size_t slot);
    void stage_pending(SignalSnapshot& pending, CycleState& state, std::size_t slot);
    void close_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, CycleState& state);
    void measure_cycle(CycleClosed& cycle, const PriceMap& prices);
    void complete_cycle_report(CycleClosed& cycle, CycleState& state);

    // Queued signals (polling_road_queue.cpp).
    // What one replay carries from signal to signal.
    struct QueueReplay;
    // Replays the queued signal at `index`; true when it left the list.
    bool replay_queued(std::size_t index, const core::DateTime& now, QueueReplay& replay);
    // The last-seen price of a queued signal's symbol, loaded when missing;
    // false to skip the signal.
    bool price_for_queued(const std::string& symbol, const core::DateTime& now);

    // Revaluation (polling_road_revaluation.cpp).
    // The stream set up for a task (null: REST quotes only).
    boost::asio::awaitable<std::shared_ptr<PriceStream>> start_stream(const std::shared_ptr<TickState>& tick_state);
    // The passes until the stop event is set; the stream may be dropped.
    boost::asio::awaitable<void> revaluation_passes(std::shared_ptr<PriceStream> stream);
    void revalue_from_quotes(const portfolio::service::PortfolioSummary& summary);
    void revalue_on_tick(TickState& state);

    EngineState& state_;
    EngineServices& services_;
    OrderDesk& desk_;
    BackendLink& backend_;

    // The grid and the session window.
    core::Duration cycle_delta_{};
    std::optional<double> sleep_seconds_;
    std::optional<core::DateTime> session_start_, session_end_, last_cycle_close_;
    // The report lines of the orders the last cycle staged.
    std::vector<std::string> staged_in_cycle_;
    int warm_start_cycles_ = 0;
    bool off_hours_scan_done_ = false;

    // Per-symbol bookkeeping.
    std::map<std::string, core::Table> intraday_cache_, session_data_;
    std::map<std::string, core::DateTime> last_seen_ts_;
    std::map<std::string, double> last_vwap_;
    std::map<std::string, core::DateTime> symbol_first_trade_time_;
    std::map<std::string, double> symbol_open_price_today_;

    // Signals.
    std::map<std::string, SignalSnapshot> active_signals_;
    std::vector<SignalSnapshot> queued_signals_;
    std::shared_ptr<signal_store::SignalStore> signal_store_;

    // Revaluation between cycles.
    std::shared_ptr<PriceStream> price_stream_;
    std::optional<TaskHandle> revaluation_task_;
    std::shared_ptr<core::Event> revaluation_stop_event_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
