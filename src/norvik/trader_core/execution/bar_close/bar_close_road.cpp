// The bar-close road: start and run over the feed, strategy steps on closed
// bars and seeded history, the heartbeat revaluation and the live
// revaluation loop.
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/reporters/telemetry_report.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::joined;
using norvik::utils::logger::log_line;

namespace {

using detail::kRule70;

using detail::engine_logger;

bool is_engine_symbol(const EngineState& state, const std::string& symbol) {
    const std::vector<std::string>& symbols = state.symbols;
    return std::find(symbols.begin(), symbols.end(), symbol) != symbols.end();
}

bool keep_symbol(const EngineState& state, BarCloseRoad::SetAside& set_aside, const std::string& symbol) {
    if (is_engine_symbol(state, symbol)) return true;
    // The stream carries every symbol; only ours trade. One debug line each.
    if (set_aside.bar_symbols.emplace(symbol, true).second)
        engine_logger()->debug("Ignoring bar of {}: not one of the engine's symbols", symbol);
    return false;
}

// Prints the one line of a strategy order skipped for its symbol (the first
// time that symbol is skipped in the run).
void note_skipped_order(BarCloseRoad::SetAside& set_aside, const std::string& order_symbol) {
    // Strategies repeat their orders bar after bar: one line per symbol.
    if (!set_aside.order_symbols.insert(order_symbol).second) return;
    if (order_symbol.empty())
        log_line("Skipped strategy order without a symbol");
    else
        log_line("Skipped strategy order for " + order_symbol + ": not one of the engine's symbols");
}

// The lines of a stream that is up, before the first bar closes.
void announce_streaming() {
    log_line("✅ WebSocket connected. Streaming market data...");
    log_line("📊 Strategy will execute on bar close events");
    log_line("🚫 Live prices come from backend WS only (no direct PSX Terminal socket)\n");
    log_line("💡 Waiting for ticks and bar close events...");
    log_line("   - Bars close every 15 minutes (at :00, :15, :30, :45)");
    log_line("   - Strategy needs at least 14 bars of history for RSI calculation");
    log_line("   - If market is closed, no ticks will be received\n");
}

// The run's status line every 30 s: it tells whether the stream is really up.
std::string heartbeat_line(const data::bar_stream_feed::BarStreamFeed& feed) {
    if (!feed.is_connected()) return "💓 WebSocket reconnecting | Waiting for market stream...";
    if (const std::size_t count = feed.latest_price_count(); count > 0)
        return "💓 WebSocket active | " + std::to_string(count) + " symbol(s) with price data | Waiting for bar close...";
    return "💓 WebSocket active | Waiting for ticks... (market may be closed)";
}

std::vector<std::string> upper_symbols(const std::vector<std::string>& symbols) {
    std::vector<std::string> upper;
    for (const std::string& symbol : symbols) upper.push_back(core::ascii_upper(symbol));
    return upper;
}

// The completion of one off-loop job: the awaiting coroutine's handler and
// the work that keeps its loop from running out of work while the job runs.
template <typename Handler>
class OffLoopCompletion {
public:
    explicit OffLoopCompletion(Handler handler)
        : handler_(std::move(handler)), work_(boost::asio::get_associated_executor(handler_)) {}

    // Hands the handler to its own executor (never runs it here), then lets
    // go of the loop's work; the post counts as work first, so the loop
    // never runs dry in between. Called once.
    void complete() {
        boost::asio::post(std::move(handler_));
        work_.reset();
    }

private:
    Handler handler_;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// What an off-loop job's thread and its awaiting coroutine share.
struct OffLoopRun {
    // Held by the start while it stores the thread: the thread hands the
    // completion back only after that, so the resumed coroutine (on any
    // thread of its loop) finds the thread stored.
    std::mutex mutex;
    std::jthread thread;
    std::exception_ptr failure;
};

// Runs `job` on a thread of its own while the awaiting coroutine waits; the
// coroutine resumes on its own executor and joins the thread before it goes
// on, then rethrows the job's error, if any. `keep` (the engine whose records
// the job uses) is held by the thread for the job alone: it lets go of it
// before it hands the completion back. `under_way` counts the job from
// before its thread starts until the completion has been handed back (the
// engine's stop waits for that within its bound).
//
// Why the join: the thread's last steps (the post of the completion to the
// loop, the release of the loop's work, the thread's own end) come after the
// post that resumes the coroutine, so without it they could run after the
// loop and its io_context are gone. The thread's end happens-before join()
// returns, so every touch of the loop's io_context by the thread
// happens-before anything the coroutine does next; the join waits only for
// those last steps, as the completion is posted after the job. Until it
// hands the completion back the thread holds the suspended coroutine and
// work on its loop; after that, nothing but its view of `job` and of the
// shared record, both kept by the coroutine until the join.
//
// So the loop must outlive the job: a run's end waits for its revaluation
// task, and one that stops waiting keeps the loop for good (never runs it
// again, never destroys it); the completion then only waits there, and the
// coroutine, parked with it, holds no engine (see revaluation_loop).
//
// The wait takes no cancellation slot: the job is never cut short, and a
// cancellation that came meanwhile meets the coroutine's next wait. (Nor is
// the job spawned as a coroutine on another executor: Asio 1.81 forwards a
// cancellation to such a spawned coroutine even after it ended.)
boost::asio::awaitable<void> run_off_loop(const std::function<void()>& job, std::shared_ptr<void> keep,
                                          std::shared_ptr<PublishesUnderWay> under_way) {
    const auto run = std::make_shared<OffLoopRun>();
    // Named first: g++ 12 frees a lambda temporary of a co_await expression
    // twice.
    auto start = [run, &job, &keep, &under_way](auto handler) {
        auto completion = std::make_shared<OffLoopCompletion<decltype(handler)>>(std::move(handler));
        std::unique_lock<std::mutex> storing(run->mutex);
        under_way->begin();
        try {
            run->thread = std::jthread([shared = run.get(), completion, &job, held = std::move(keep),
                                        under_way]() mutable {
                try {
                    job();
                } catch (...) {
                    shared->failure = std::current_exception();
                }
                // Where this was the last hold, the engine goes here, before
                // the coroutine (which then finds it gone) resumes.
                held.reset();
                { const std::lock_guard<std::mutex> stored(shared->mutex); }
                completion->complete();
                under_way->end();
            });
        } catch (...) {
            // No thread: the failure to start one goes back as the job's.
            run->failure = std::current_exception();
            storing.unlock();
            completion->complete();
            under_way->end();
        }
    };
    auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
    co_await boost::asio::async_initiate<decltype(token), void()>(std::move(start), token);
    if (run->thread.joinable()) run->thread.join();
    if (run->failure) std::rethrow_exception(run->failure);
}

}  // namespace

BarCloseRoad::BarCloseRoad(EngineState& state, EngineServices& services, OrderDesk& desk, BackendLink& backend,
                           data::bar_stream_feed::BarStreamFeed& feed,
                           const std::map<std::string, core::Table>* history_cache)
    : state_(state),
      services_(services),
      desk_(desk),
      backend_(backend),
      feed_(feed),
      history_cache_(history_cache),
      silent_watch_(upper_symbols(state.symbols)) {}

void BarCloseRoad::initialize_history(const core::DateTime&) {
    log_line("WebSocket mode: Skipping REST-based history initialization. History will come from WebSocket aggregator.");
}

BarCloseRoad::~BarCloseRoad() = default;

// ---- Start and run ------------------------------------------------------------

void BarCloseRoad::start(const core::DateTime& now) {
    EngineState& e = state_;
    const EngineConfig& cfg = *e.config;
    log_line("🚀 LIVE MODE: Initializing WebSocket streaming...");
    log_line("   📡 Symbols: " + joined(e.symbols));
    log_line("   ⏱️  Bar interval: " + std::to_string(cfg.cycle_minutes) + " minutes");
    log_line("   🔔 Strategy executes on bar close events");
    e.is_running = true;
    if (cfg.warm_start) {
        log_line("⏳ Warm start: Restoring account state...");
        initialize_history(now);
        const auto summary = services_.portfolio->get_summary();
        log_line("✅ Warm start complete | Cash: " + format_figure(summary.cash, ",.0f") +
                 " PKR | Equity: " + format_figure(summary.equity, ",.0f") + " PKR");
    } else {
        // "fresh": a cold start (warm start off), whatever the start took
        // from the two records, which its own line named.
        const auto summary = services_.portfolio->get_summary();
        log_line("💰 Starting fresh | Cash: " + format_figure(summary.cash, ",.0f") + " PKR");
    }
    sync_initial_portfolio(state_, services_, history_cache_);
    log_line("✅ WebSocket LIVE mode initialized. Waiting for bar close events...");
}

boost::asio::awaitable<void> BarCloseRoad::run(std::optional<std::int64_t>) {
    EngineState& e = state_;
    const EngineConfig& cfg = *e.config;
    std::exception_ptr failure;
    try {
        log_line("🔌 Starting WebSocket connection...");
        log_line("📡 DATA SOURCE: Ardent backend /ws/market (synthesized REST heartbeat)");
        co_await feed_.start();
        log_line("✅ WebSocket connection established successfully");
        log_line("📊 Subscribed to " + std::to_string(e.symbols.size()) + " symbol(s): " + joined(e.symbols));
        // The callbacks do nothing once the engine that owns this road is gone.
        feed_.on_bar_close([weak = services_.owner, this](const data::tick_binner::AggregatedBar& bar) {
            if (auto alive = weak.lock()) on_bar_close(bar);
        });
        feed_.on_raw_tick([weak = services_.owner, this](const data::tick_binner::RawTick& tick) {
            if (auto alive = weak.lock()) on_heartbeat_tick(tick);
        });
        // Until the first bar closes, the seeded evaluation and the
        // housekeeping are one occasion of the store.
        services_.step_occasion.emplace(services_.portfolio);
        evaluate_seeded_history();
        // Asked after the first evaluation (the start asks no status), on
        // the notice's own thread; the timer below prints its line.
        closed_market_.ask(services_.market_status, e.now_tz());
        if (cfg.revaluation_interval > 0 && !backend_.is_source_of_truth()) {
            revaluation_stop_event_ = std::make_shared<core::Event>(e.clock);
            revaluation_task_ = services_.spawn_self_held(revaluation_loop());
            log_line("⚡ Started real-time portfolio revaluation (interval: " + std::to_string(cfg.revaluation_interval) +
                     "s)");
        }
        announce_streaming();
        core::DateTime last_status = e.now_tz();
        while (e.is_running) {
            co_await e.clock->async_sleep_for(std::chrono::seconds(1));
            // The account timer: the fills of the last second reach the file
            // here, outside any bar-close step.
            if (services_.account_dirty) save_account(state_, services_);
            const core::DateTime now = e.now_tz();
            if (const std::optional<std::string> line = closed_market_.take_line(now)) log_line(*line);
            if (now - last_status >= std::chrono::seconds(30)) {
                log_line(heartbeat_line(feed_));
                last_status = now;
            }
        }
    } catch (const ConnectionError& ex) {
        log_line(std::string("❌ WebSocket connection failed: ") + ex.what());
        log_line("LIVE mode requires WebSocket connection. Stopping.");
        failure = std::current_exception();
    } catch (const std::exception& ex) {
        if (core::is_cancellation(ex))
            log_line("Gracefully stopping WebSocket engine...");
        else
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Clean-up: stop the feed outside the cancelled scope.
    std::exception_ptr stop_failure;
    try {
        co_await core::reset_cancellation();
        co_await feed_.stop();
    } catch (...) {
        stop_failure = std::current_exception();
    }
    log_line("WebSocket connection closed");
    if (failure) std::rethrow_exception(failure);
    if (stop_failure) std::rethrow_exception(stop_failure);
}

void BarCloseRoad::stop_revaluation() {
    if (!revaluation_task_ || revaluation_task_->done()) return;
    if (revaluation_stop_event_) revaluation_stop_event_->set();
    revaluation_task_->cancel();
    log_line("⏹️ Stopped real-time revaluation");
}

// ---- Strategy steps -----------------------------------------------------------

void BarCloseRoad::on_bar_close(const data::tick_binner::AggregatedBar& bar) {
    // The closes of one bar interval (one time stamp, every symbol) are one
    // occasion of the store, until the first bar of another interval.
    if (!occasion_bar_ || !(*occasion_bar_ == bar.timestamp)) {
        services_.step_occasion.emplace(services_.portfolio);
        occasion_bar_ = bar.timestamp;
    }
    try {
        for (const std::string& line : silent_watch_.on_bar(core::ascii_upper(bar.symbol), bar.timestamp))
            log_line(line);
    } catch (const std::exception& e) {
        // Bar times of mixed kinds cannot be ordered: the watch only speaks.
        engine_logger()->debug("Silent-symbol watch skipped a bar of {}: {}", bar.symbol, e.what());
    }
    bar_close_step(state_, services_, desk_, &feed_, set_aside_, bar);
}

void BarCloseRoad::execute_strategy(const std::string& symbol, const core::Table& df,
                                    const core::DateTime& timestamp) {
    strategy_step(state_, services_, desk_, set_aside_, symbol, df, timestamp);
}

void BarCloseRoad::bar_close_step(EngineState& state, EngineServices& services, OrderDesk& desk,
                                  data::bar_stream_feed::BarStreamFeed* feed, SetAside& set_aside,
                                  const data::tick_binner::AggregatedBar& bar) {
    try {
        const std::string symbol = bar.symbol;
        if (!keep_symbol(state, set_aside, core::ascii_upper(symbol))) return;
        const core::Table history = feed ? feed->get_bar_history(symbol) : core::Table();
        const std::string bar_time = bar.timestamp.strftime("%Y-%m-%d %H:%M:%S") + " UTC";
        const std::size_t bar_count = history.num_rows();
        log_line("📊 Bar closed: " + symbol + " @ " + bar_time + " | OHLC: " + format_figure(bar.open, ".2f") + "/" +
                 format_figure(bar.high, ".2f") + "/" + format_figure(bar.low, ".2f") + "/" +
                 format_figure(bar.close, ".2f") + " | V:" + format_figure(static_cast<double>(bar.volume), ",d") +
                 " | Total bars: " + std::to_string(bar_count) + " | Source: WebSocket (aggregated from ticks)");
        if (bar_count == 0) {
            log_line("⚠️  " + symbol + ": No bar history available yet (first bar)");
            return;
        }
        strategy_step(state, services, desk, set_aside, symbol, history, bar.timestamp);
    } catch (const std::exception& e) {
        log_line("❌ Error handling bar close for " + bar.symbol + ": " + e.what(), true);
    }
}

void BarCloseRoad::strategy_step(EngineState& state, EngineServices& services, OrderDesk& desk, SetAside& set_aside,
                                 const std::string& symbol, const core::Table& df, const core::DateTime& timestamp) {
    try {
        const std::shared_ptr<strategies::base::BaseStrategy>& strategy = state.strategy;
        if (!strategy) return;
        norvik::SymbolTables data;
        data.set(symbol, df);
        strategy->on_data(data);
        const std::vector<norvik::StrategyOrder> orders = strategy->get_orders();
        if (orders.empty()) return;
        for (const norvik::StrategyOrder& order : orders) {
            const std::string order_symbol = core::ascii_upper(order.symbol);
            // An order trades under its own symbol, whichever bar produced
            // it, as long as the engine trades that symbol.
            if (!is_engine_symbol(state, order_symbol)) {
                note_skipped_order(set_aside, order_symbol);
                continue;
            }
            try {
                ExecuteOptions options;
                options.execution_timestamp = timestamp;
                options.source = "strategy_bar_close";
                const ExecutionResult result =
                    desk.execute_order(order_symbol, order.side, static_cast<double>(order.quantity), options);
                report_refusal(services, options.source, order_symbol, order, result);
            } catch (const std::exception& order_exc) {
                log_line("Failed to execute strategy order for " + order_symbol + ": " + order_exc.what(), true);
            }
        }
        strategy->clear_orders();
    } catch (const std::exception& e) {
        log_line("Strategy execution error for " + symbol + ": " + e.what(), true);
    }
}

void BarCloseRoad::report_refusal(EngineServices& services, const std::string& source, const std::string& symbol,
                                  const norvik::StrategyOrder& order, const ExecutionResult& result) {
    if (!result.is_object() || result.value("success", true)) return;
    const Json error = result.value("error", Json());
    const std::string reason = error.is_string() ? error.get<std::string>() : core::json::dump_line(error);
    const std::string side = core::ascii_upper(order.side);
    log_line("❌ [" + source + "] " + side + " " + std::to_string(order.quantity) + " " + symbol +
             " refused: " + reason);
    services.reports.bus.publish(OrderRejected{symbol, side, reason});
}

void BarCloseRoad::evaluate_seeded_history() {
    log_line("\n" + kRule70);
    log_line("🔍 Initial Strategy Evaluation with Seeded Historical Data");
    log_line(kRule70);
    int evaluated = 0, skipped = 0;
    for (const std::string& symbol : state_.symbols) {
        try {
            const core::Table history = feed_.get_bar_history(symbol);
            if (history.num_rows() == 0) {
                ++skipped;
                log_line("  ⏭️  " + symbol + ": No historical bars (will wait for WebSocket bars)");
                continue;
            }
            log_line("  📊 " + symbol + ": " + std::to_string(history.num_rows()) + " bar(s) available");
            core::DateTime latest = state_.now_tz();
            if (history.has_column("timestamp")) latest = history.column("timestamp").datetimes().back();
            execute_strategy(symbol, history, latest);
            ++evaluated;
        } catch (const std::exception& e) {
            log_line("  ❌ " + symbol + ": Error during initial evaluation: " + e.what());
            ++skipped;
        }
    }
    log_line(kRule70);
    if (evaluated > 0) {
        log_line("✅ Initial evaluation complete: " + std::to_string(evaluated) + " symbol(s) evaluated");
        log_line("⏭️  Skipped: " + std::to_string(skipped) + " symbol(s) (no historical data)");
        log_line("📊 Strategy will now react to live WebSocket bar close events");
    } else {
        log_line("ℹ️  No symbols evaluated (no seeded historical data)");
        log_line("📊 Strategy will evaluate when first bar closes from WebSocket");
    }
    log_line(kRule70 + "\n");
}

// ---- Revaluation --------------------------------------------------------------

void BarCloseRoad::on_heartbeat_tick(const data::tick_binner::RawTick&) {
    try {
        if (backend_.is_source_of_truth()) return;
        feed_.fill_mtm_prices(heartbeat_marks_);
        if (heartbeat_marks_.empty()) return;
        housekeeping_write(services_.housekeeping, Housekeeping::revaluation, services_.portfolio,
                           [&] { services_.portfolio->revalue_and_snapshot(state_.now_tz(), heartbeat_marks_); });
    } catch (const std::exception& e) {
        engine_logger()->debug("Heartbeat revalue skipped: {}", e.what());
    }
}

boost::asio::awaitable<void> BarCloseRoad::revaluation_loop() {
    return revaluation_loop(state_, services_, &feed_, revaluation_stop_event_);
}

boost::asio::awaitable<void> BarCloseRoad::revaluation_loop(EngineState& state, EngineServices& services,
                                                            data::bar_stream_feed::BarStreamFeed* feed,
                                                            const std::shared_ptr<core::Event>& stop) {
    // The task holds the engine that owns the records wherever it touches
    // them, but not while a publish runs: the publish's thread holds it for
    // the publish alone. A loop given up with the task parked in a publish
    // (a run's end that stopped waiting for it) then keeps no engine, which
    // goes once the publish lets go of it; and a task that resumes to find
    // its engine gone touches nothing of it again. The stop event is the
    // task's own copy, as the caller's goes with the engine.
    const std::weak_ptr<void> weak_owner = services.owner;
    // An engine's records are always owned (TradingEngine::create); records
    // without an owner are kept by their caller throughout.
    const bool owned = weak_owner.owner_before(std::weak_ptr<void>()) || std::weak_ptr<void>().owner_before(weak_owner);
    std::shared_ptr<void> owner = weak_owner.lock();
    const std::shared_ptr<core::Event> stop_event = stop;
    std::exception_ptr escaping;
    try {
        while (!(stop_event && stop_event->is_set())) {
            bool failed = false;
            bool cancelled = false;
            bool engine_gone = false;
            try {
                const PriceMap prices = feed ? feed->get_latest_prices() : services.data->get_latest_prices();
                if (!prices.empty()) {
                    const core::DateTime now = state.now_tz();
                    // The publish (the store's figures, the sinks) runs off
                    // the loop; the loop waits for it.
                    const std::function<void()> publish = [&services, &now, &prices] {
                        services.reports.telemetry->publish_revaluation(now, prices);
                    };
                    std::exception_ptr publish_failure;
                    try {
                        // Named first: g++ 12 destroys the temporaries of a
                        // co_await expression twice.
                        auto publishing = run_off_loop(publish, std::move(owner), services.publishes);
                        co_await std::move(publishing);
                    } catch (...) {
                        publish_failure = std::current_exception();
                    }
                    owner = weak_owner.lock();
                    engine_gone = owned && !owner;
                    if (publish_failure && !engine_gone) std::rethrow_exception(publish_failure);
                }
                if (!engine_gone)
                    co_await state.clock->async_sleep_for(std::chrono::seconds(state.config->revaluation_interval));
            } catch (const std::exception& e) {
                // A stop in a pass (its publish or its wait) is the loop's
                // ordinary end: the end line alone tells it.
                if (core::is_cancellation(e)) {
                    cancelled = true;
                } else {
                    log_line(std::string("Revaluation error: ") + e.what());
                    failed = true;
                }
            }
            if (engine_gone) break;
            if (cancelled) break;
            if (failed) co_await state.clock->async_sleep_for(std::chrono::seconds(state.config->revaluation_interval));
        }
    } catch (const std::exception& e) {
        // Only the pause after an error (or the stop test) gets here.
        if (core::is_cancellation(e))
            log_line("Revaluation loop stopped");
        else
            escaping = std::current_exception();
    }
    log_line("WebSocket revaluation loop ended");
    if (escaping) std::rethrow_exception(escaping);
}

}  // namespace norvik::trader_core::execution::cycle_engine
