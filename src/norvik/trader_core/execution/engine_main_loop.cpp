// run_forever on both roads, the engine's background tasks, and the live
// revaluation of the bar-close road.
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/cancellation.hpp"
#include "norvik/data/bar_stream_feed.hpp"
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

auto engine_logger() { return norvik::utils::logger::get_logger("norvik.trader_core.execution.cycle_engine"); }

}  // namespace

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
            finished->store(true);
            if (!error) return;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                if (!core::is_cancellation(e)) engine_logger()->warn("Background task ended: {}", e.what());
            } catch (...) {
            }
        }));
    return handle;
}

boost::asio::awaitable<void> TradingEngine::run_forever(std::optional<std::int64_t> max_cycles) {
    loop_ = co_await boost::asio::this_coro::executor;
    loop_thread_ = std::this_thread::get_id();
    const EngineConfig& cfg = *config_;
    start();
    _sync_initial_portfolio();
    if (given(cfg.backend_url) && given(cfg.api_token) && given(cfg.account_id) && !cfg.local_mode) {
        account_update_stop_event_ = std::make_shared<core::Event>(clock_);
        account_update_task_ = spawn_task(_account_update_listener_loop());
    }
    const core::DateTime now = now_tz();
    const bool can_trade = session_clock_service_->can_trade_now();
    if (can_trade && !queued_signals_.empty()) {
        log_line("Market is open on startup. Processing queued signals...");
        _process_queued_signals(now);
    }
    if (using_websocket_)
        co_await run_bar_close_road();
    else
        co_await run_polling_road(max_cycles);
}

boost::asio::awaitable<void> TradingEngine::run_bar_close_road() {
    const EngineConfig& cfg = *config_;
    std::exception_ptr failure;
    try {
        log_line("🔌 Starting WebSocket connection...");
        log_line("📡 DATA SOURCE: Ardent backend /ws/market (synthesized REST heartbeat)");
        co_await feed_->start();
        log_line("✅ WebSocket connection established successfully");
        log_line("📊 Subscribed to " + std::to_string(symbols_.size()) + " symbol(s): " + joined(symbols_));
        std::weak_ptr<TradingEngine> weak = weak_from_this();
        feed_->on_bar_close([weak](const data::tick_binner::AggregatedBar& bar) {
            if (auto self = weak.lock()) self->_on_websocket_bar_close(bar);
        });
        feed_->on_raw_tick([weak](const data::tick_binner::RawTick& tick) {
            if (auto self = weak.lock()) self->_on_backend_heartbeat_tick(tick);
        });
        _evaluate_strategy_with_seeded_data();
        if (cfg.revaluation_interval > 0 && !_backend_is_source_of_truth()) {
            revaluation_stop_event_ = std::make_shared<core::Event>(clock_);
            revaluation_task_ = spawn_task(_websocket_revaluation_loop());
            log_line("⚡ Started real-time portfolio revaluation (interval: " + std::to_string(cfg.revaluation_interval) +
                     "s)");
        }
        log_line("✅ WebSocket connected. Streaming market data...");
        log_line("📊 Strategy will execute on bar close events");
        log_line("🚫 Live prices come from backend WS only (no direct PSX Terminal socket)\n");
        log_line("💡 Waiting for ticks and bar close events...");
        log_line("   - Bars close every 15 minutes (at :00, :15, :30, :45)");
        log_line("   - Strategy needs at least 14 bars of history for RSI calculation");
        log_line("   - If market is closed, no ticks will be received\n");
        core::DateTime last_status = now_tz();
        while (is_running_) {
            co_await clock_->async_sleep_for(std::chrono::seconds(1));
            // The account timer: the fills of the last second reach the file
            // here, outside any bar-close step.
            if (account_dirty_) _save_account();
            const core::DateTime now = now_tz();
            if (now - last_status >= std::chrono::seconds(30)) {
                // The line tells whether the stream is really up.
                if (!feed_->is_connected())
                    log_line("💓 WebSocket reconnecting | Waiting for market stream...");
                else if (const std::size_t count = feed_->latest_price_count(); count > 0)
                    log_line("💓 WebSocket active | " + std::to_string(count) +
                             " symbol(s) with price data | Waiting for bar close...");
                else
                    log_line("💓 WebSocket active | Waiting for ticks... (market may be closed)");
                last_status = now;
            }
        }
    } catch (const ConnectionError& e) {
        log_line(std::string("❌ WebSocket connection failed: ") + e.what());
        log_line("LIVE mode requires WebSocket connection. Stopping.");
        failure = std::current_exception();
    } catch (const std::exception& e) {
        if (core::is_cancellation(e))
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
        co_await feed_->stop();
    } catch (...) {
        stop_failure = std::current_exception();
    }
    log_line("WebSocket connection closed");
    if (failure) std::rethrow_exception(failure);
    if (stop_failure) std::rethrow_exception(stop_failure);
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
    std::exception_ptr escaping;
    try {
        while (is_running_) {
            bool leave = false, pause = false;
            try {
                co_await cycle_once();
                consecutive_errors = 0;
                ++cycles;
                const core::DateTime now = now_tz();
                if (!last_hourly_summary) {
                    last_hourly_summary = now;
                } else if (now - *last_hourly_summary >= std::chrono::seconds(3600)) {
                    _print_hourly_summary(now);
                    last_hourly_summary = now;
                }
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
                    const std::int64_t number = cycles + 1;
                    const std::string message = "Cycle " + std::to_string(number) + " failed: " + e.what();
                    log_line(message);
                    Json context = Json::object();
                    context["cycle"] = number;
                    _log_system_event("cycle_error", message, "error", context);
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

void TradingEngine::_on_backend_heartbeat_tick(const data::tick_binner::RawTick&) {
    try {
        if (_backend_is_source_of_truth() || !feed_) return;
        const PriceMap marks = feed_->get_mtm_prices();
        if (marks.empty()) return;
        portfolio_->revalue_and_snapshot(now_tz(), marks);
    } catch (const std::exception& e) {
        engine_logger()->debug("Heartbeat revalue skipped: {}", e.what());
    }
}

boost::asio::awaitable<void> TradingEngine::_websocket_revaluation_loop() {
    auto self = shared_from_this();
    std::exception_ptr escaping;
    try {
        while (!(revaluation_stop_event_ && revaluation_stop_event_->is_set())) {
            bool failed = false;
            try {
                const PriceMap prices = feed_ ? feed_->get_latest_prices() : service_->get_latest_prices();
                if (!prices.empty()) {
                    const core::DateTime now = now_tz();
                    if (!revaluation_worker_) revaluation_worker_ = std::make_unique<boost::asio::thread_pool>(1);
                    // The publish runs on the worker; the loop waits for it. The
                    // lambda is named first: g++ 12 frees a lambda temporary of a
                    // co_await expression twice. The wait takes no cancellation
                    // slot: Asio 1.81 forwards a cancellation to the worker after
                    // the spawned publish may have ended (use after free); the
                    // short publish finishes and the loop's next wait sees the
                    // cancellation instead.
                    auto publish = [self, now, prices]() -> boost::asio::awaitable<void> {
                        self->_publish_revaluation_update(now, prices);
                        co_return;
                    };
                    co_await boost::asio::co_spawn(
                        revaluation_worker_->get_executor(), std::move(publish),
                        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
                }
                co_await clock_->async_sleep_for(std::chrono::seconds(config_->revaluation_interval));
            } catch (const std::exception& e) {
                if (core::is_cancellation(e)) throw;
                log_line(std::string("Revaluation error: ") + e.what());
                failed = true;
            }
            if (failed) co_await clock_->async_sleep_for(std::chrono::seconds(config_->revaluation_interval));
        }
    } catch (const std::exception& e) {
        if (core::is_cancellation(e))
            log_line("Revaluation loop stopped");
        else
            escaping = std::current_exception();
    }
    log_line("WebSocket revaluation loop ended");
    if (escaping) std::rethrow_exception(escaping);
}

}  // namespace norvik::trader_core::execution::cycle_engine
