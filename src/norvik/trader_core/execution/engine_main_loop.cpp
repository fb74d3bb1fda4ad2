// run_forever on both roads (the bar-close road's run is its own), the
// engine's background tasks.
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/execution/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;

using norvik::utils::logger::log_line;

namespace {

// Runs the trading engine from start to stop and launches its background work. run_forever stores
// the executor and thread, starts the engine, sends the first portfolio state, then hands control
// to one of two roads. The polling road repeats cycle_once with a sleep in between and sorts each
// outcome into carry on, pause or leave. spawn_task dereferences loop_, which run_forever sets
// before anything else. The handle it returns shares a signal and a finished flag with the running
// task, so a task can be cancelled or checked from outside its coroutine.
auto engine_logger() { return norvik::utils::logger::get_logger("norvik.trader_core.execution.cycle_engine"); }

}  // namespace

// The emit is posted to the task's executor because an asio cancellation signal is not thread-safe
// and must not fire while the coroutine is using its slot. The lambda holds its own copy of the
// signal pointer, so the handle may be destroyed before the post runs.
void TaskHandle::cancel() const {
    if (done()) return;
    auto sig = signal;
    boost::asio::post(executor, [sig] { sig->emit(boost::asio::cancellation_type::terminal); });
}

TaskHandle TradingEngine::spawn_task(boost::asio::awaitable<void> body) {
    TaskHandle handle;
    handle.executor = *loop_;
    auto finished = handle.finished;
    auto self = shared_from_this();  // a cancelled task keeps the engine alive
    boost::asio::co_spawn(
        *loop_, std::move(body),
        boost::asio::bind_cancellation_slot(handle.signal->slot(), [finished, self](std::exception_ptr error) {
            // Set before the error is looked at, so a task that failed or was cancelled counts as
            // finished just like one that returned normally.
            finished->store(true);
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                // Cancellation is the expected way for a task to end and stays silent; other
                // standard exceptions are logged and go no further, so a failing task does not
                // bring down the loop.
                if (!core::is_cancellation(e)) engine_logger()->warn("Background task ended: {}", e.what());
            } catch (...) {
            }
        }));
    return handle;
}

boost::asio::awaitable<void> TradingEngine::run_forever(std::optional<std::int64_t> max_cycles) {
    // Must stay ahead of start() and the roads, since spawn_task launches on this executor.
    loop_ = co_await boost::asio::this_coro::executor;
    loop_thread_ = std::this_thread::get_id();
    const EngineConfig& cfg = *config_;
    start();
    _sync_initial_portfolio();
    // Account updates need the URL, token and account id together; local mode turns them off even
    // when all three are set.
    if (given(cfg.backend_url) && given(cfg.api_token) && given(cfg.account_id) && !cfg.local_mode) {
        backend_->start_account_updates();
    }
    const core::DateTime now = now_tz();
    const bool can_trade = session_clock_service_->can_trade_now();
    // Signals queued before startup are handled here, ahead of the first cycle, and only if the
    // market can trade now; otherwise they stay in the queue.
    if (can_trade && !queued_signals_.empty()) {
        log_line("Market is open on startup. Processing queued signals...");
        _process_queued_signals(now);
    }
    // max_cycles limits the polling road alone; the bar-close road is run without it.
    if (bar_close_road_)
        co_await bar_close_road_->run();
    else
        co_await run_polling_road(max_cycles);
}

boost::asio::awaitable<void> TradingEngine::run_polling_road(std::optional<std::int64_t> max_cycles) {
    const EngineConfig& cfg = *config_;
    if (cfg.revaluation_interval > 0 && !_backend_is_source_of_truth()) {
        revaluation_stop_event_ = std::make_shared<core::Event>(clock_);
        revaluation_task_ = spawn_task(_continuous_revaluation_loop());
        log_line("⚡ Started real-time portfolio revaluation (interval: " + std::to_string(cfg.revaluation_interval) + "s)");
    }
    std::int64_t cycles = 0, consecutive_errors = 0;
    std::optional<core::DateTime> last_hourly_summary;
    // Holds an unexpected error until stop() and the closing log line have run, after which it is
    // rethrown to the caller.
    std::exception_ptr escaping;
    try {
        while (is_running_) {
            // C++ forbids co_await inside a catch handler, so the handlers only set these flags
            // and the sleeping is done after the try block.
            bool leave = false, pause = false;
            try {
                co_await cycle_once();
                // One good cycle wipes the error count, so only an unbroken run of failures can
                // reach the limit.
                consecutive_errors = 0;
                ++cycles;
                const core::DateTime now = now_tz();
                // The first good cycle only starts the hour. If it ends at 09:15:00, the summary
                // is due at the first cycle ending at 10:15:00 or later, and the next hour is
                // counted from that moment.
                if (!last_hourly_summary) {
                    last_hourly_summary = now;
                } else if (now - *last_hourly_summary >= std::chrono::seconds(3600)) {
                    _print_hourly_summary(now);
                    last_hourly_summary = now;
                }
                // Counts completed cycles, so a cycle that throws in cycle_once does not use up
                // the allowance.
                if (max_cycles && cycles >= *max_cycles) {
                    log_line("Reached max_cycles (" + std::to_string(*max_cycles) + "). Stopping.");
                    leave = true;
                }
            } catch (const core::Interrupt&) {
                log_line("Manual stop detected.");
                leave = true;
            } catch (const std::exception& e) {
                if (core::is_cancellation(e)) {
                    log_line("Gracefully stopping live engine...");
                    leave = true;
                } else {
                    ++consecutive_errors;
                    // The count has not moved for a cycle that failed in cycle_once, so retries
                    // share a number: after 4 good cycles, two failures in a row are both reported
                    // as cycle 5.
                    const std::int64_t number = cycles + 1;
                    const std::string message = "Cycle " + std::to_string(number) + " failed: " + e.what();
                    log_line(message);
                    Json context = Json::object();
                    context["cycle"] = number;
                    _log_system_event("cycle_error", message, "error", context);
                    // Failures 1 to 9 each lead to a pause; the tenth in a row leaves the loop,
                    // after at least 45 seconds of pauses.
                    if (consecutive_errors >= 10) {
                        const std::string warn = "Too many consecutive errors (" + std::to_string(consecutive_errors) +
                                                 "). Stopping.";
                        log_line(warn);
                        Json limit = Json::object();
                        limit["consecutive_errors"] = consecutive_errors;
                        _log_system_event("cycle_error_limit", warn, "error", limit);
                        leave = true;
                    } else {
                        pause = true;
                    }
                }
            }
            if (leave) break;
            if (pause) {
                // A failed cycle is retried after a fixed 5 seconds instead of waiting for the
                // next scheduled cycle. A cancellation during this sleep or the one below is
                // caught by the outer handlers, as the inner try has already closed.
                co_await clock_->async_sleep_for(std::chrono::milliseconds(5000));
                continue;
            }
            co_await _sleep_until_next_cycle();
        }
    } catch (const core::Interrupt&) {
        log_line("Shutdown signal received. Stopping gracefully...");
    } catch (const std::exception& e) {
        if (core::is_cancellation(e))
            log_line("Shutdown signal received. Stopping gracefully...");
        else
            escaping = std::current_exception();
    }
    stop();
    log_line("Session ended. Total cycles: " + std::to_string(cycles));
    if (escaping) std::rethrow_exception(escaping);
}

}  // namespace norvik::trader_core::execution::cycle_engine
