#pragma once
// norvik.trader_core.execution.bar_close_road: the bar-close road of the
// trading engine (internal to the engine and its tests; not installed).
//
// A TradingEngine over a BarStreamFeed owns one BarCloseRoad: the feed, its
// callbacks and the state of the bar-close steps live here; the state and
// services the roads share (portfolio, account, clock, reporters) are the
// engine's records, handed to the road with the order desk and the backend
// link.
//
// Threads: everything on the engine's loop thread, except the revaluation
// publish, which runs on a thread of its own while the loop waits; the loop
// joins that thread before it goes on, so no thread holds the loop's
// executor or the engine once a pass (or the loop) has ended. While a
// publish runs, its thread holds the loop (its work and the parked task), so
// that loop must outlive it: whoever owns the loop waits for the
// revaluation task to end (TradingEngine::revaluation_ended; an
// io_context's run() returns only then), or keeps the loop for good. The
// engine is held by the publish's thread for the publish alone, not by the
// parked task, so a loop kept for good keeps no engine.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/table.hpp"
#include "norvik/data/tick_binner.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_road.hpp"
#include "norvik/trader_core/execution/bar_close/run_notices.hpp"

namespace norvik::data::bar_stream_feed {
class BarStreamFeed;
}

namespace norvik::trader_core::execution::cycle_engine {

class BackendLink;
class OrderDesk;
struct EngineServices;
struct EngineState;

class BarCloseRoad : public EngineRoad {
public:
    // The records, the desk, the backend link and the feed outlive the road.
    // `history_cache`: the polling road's history cache, whose last prices
    // value the holdings at start (null: none).
    BarCloseRoad(EngineState& state, EngineServices& services, OrderDesk& desk, BackendLink& backend,
                 data::bar_stream_feed::BarStreamFeed& feed, const std::map<std::string, core::Table>* history_cache);
    ~BarCloseRoad();
    BarCloseRoad(const BarCloseRoad&) = delete;
    BarCloseRoad& operator=(const BarCloseRoad&) = delete;

    data::bar_stream_feed::BarStreamFeed& feed() const noexcept { return feed_; }

    // start() of the road: the banner, the warm start and the initial sync.
    void start(const core::DateTime& now) override;
    // The warm start's history: none over REST (one line); the feed's
    // history comes from its aggregator.
    void initialize_history(const core::DateTime& now) override;
    // run_forever() of the road: starts the feed, routes its callbacks here,
    // evaluates the seeded history, asks the market status once (off the
    // loop: a closed market gets one line with the next open), starts the
    // revaluation task and keeps the one-second account timer and the 30 s
    // status line until the engine stops; the feed is stopped on the way out.
    boost::asio::awaitable<void> run(std::optional<std::int64_t> max_cycles) override;
    // Stops the revaluation task when it runs (one line); stop() calls it.
    void stop_revaluation() override;
    // Whether the revaluation task has ended (true when none was started).
    bool revaluation_ended() const noexcept { return !revaluation_task_ || revaluation_task_->done(); }

    // The steps (the engine's `_` operations of the bar-close road).
    // A bar of any streamed symbol: the step, after the watch for run symbols
    // the stream never prints has seen it.
    void on_bar_close(const data::tick_binner::AggregatedBar& bar);
    void evaluate_seeded_history();
    void execute_strategy(const std::string& symbol, const core::Table& df, const core::DateTime& timestamp);
    void on_heartbeat_tick(const data::tick_binner::RawTick& tick);
    boost::asio::awaitable<void> revaluation_loop() override;

    // What the steps remember for a run: one line per symbol whose bars or
    // strategy orders are set aside.
    struct SetAside {
        std::map<std::string, bool> bar_symbols;
        std::set<std::string> order_symbols;
    };
    // The steps that need no feed, over the memory given: the bar-close
    // road runs them with its own, and an engine without the road (a
    // polling engine asked for a bar-close step) with one for that call.
    // `feed` may be null: no bar history then.
    static void bar_close_step(EngineState& state, EngineServices& services, OrderDesk& desk,
                               data::bar_stream_feed::BarStreamFeed* feed, SetAside& set_aside,
                               const data::tick_binner::AggregatedBar& bar);
    // Each order the strategy returns goes to execute_order; a refusal (a
    // failed ExecutionResult) prints one line and publishes the rejection
    // for the system stream, at every step the refusal lasts (a backtest of
    // the same bars lists every refused order too).
    static void strategy_step(EngineState& state, EngineServices& services, OrderDesk& desk, SetAside& set_aside,
                              const std::string& symbol, const core::Table& df, const core::DateTime& timestamp);
    // The revaluation loop over the feed's latest prices (the service's when
    // `feed` is null): until the event `stop` holds is set (none: until
    // cancelled), one publish each revaluation interval, on a thread of its
    // own that is joined before the pass goes on. `stop` outlives the loop.
    // When the loop returns, no thread of it is left: the engine is released
    // as soon as its last user lets go, and its loop may end at once. A
    // publish under way holds the engine itself: a pass that resumes to find
    // the engine gone ends the loop without touching its records.
    static boost::asio::awaitable<void> revaluation_loop(EngineState& state, EngineServices& services,
                                                         data::bar_stream_feed::BarStreamFeed* feed,
                                                         const std::shared_ptr<core::Event>& stop);

    const std::shared_ptr<core::Event>& revaluation_stop_event() const noexcept { return revaluation_stop_event_; }
    // Tests stand in for run(): the event the revaluation loop watches.
    void set_revaluation_stop_event(std::shared_ptr<core::Event> event) { revaluation_stop_event_ = std::move(event); }

private:
    // "❌ [<source>] <SIDE> <quantity> <symbol> refused: <reason>" and the
    // OrderRejected event, when `result` is a refusal of `order`.
    static void report_refusal(EngineServices& services, const std::string& source, const std::string& symbol,
                               const norvik::StrategyOrder& order, const ExecutionResult& result);

    EngineState& state_;
    EngineServices& services_;
    OrderDesk& desk_;
    BackendLink& backend_;
    data::bar_stream_feed::BarStreamFeed& feed_;
    const std::map<std::string, core::Table>* history_cache_;
    SetAside set_aside_;
    std::optional<TaskHandle> revaluation_task_;
    std::shared_ptr<core::Event> revaluation_stop_event_;
    // The marks of the last heartbeat, refilled in place by the next one.
    PriceMap heartbeat_marks_;
    // The bar time of the store's occasion this road began last.
    std::optional<core::DateTime> occasion_bar_;
    SilentSymbolWatch silent_watch_;
    ClosedMarketNotice closed_market_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
