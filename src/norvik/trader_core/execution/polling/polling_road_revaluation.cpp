// The polling road's revaluation between cycles: a price stream (PriceStream:
// handed in, else a PSXPulseClient of the road's own) revalues the open positions on its ticks, at most once a
// second; while the stream is not set up or not connected, REST quotes of the
// data service revalue them once every revaluation interval in session.
//
// Everything here runs on the event-loop thread: the task's passes, and the
// tick callback inside the client's receive task. Neither gives the loop
// back in the middle of a revaluation, so the marks, the last-seen prices and
// the throttle need no lock.
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/cancellation.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/price_stream.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;

namespace {

using detail::engine_logger;

// Smallest gap between two tick-driven revaluations, on the monotonic clock.
constexpr core::Duration kTickThrottle = std::chrono::seconds(1);
// The sleep that opens every pass while the stream is connected.
constexpr core::Duration kStreamUpkeep = std::chrono::seconds(5);
// Closed market: the interval times this, at most the cap.
constexpr std::int64_t kClosedMarketFactor = 4;
constexpr std::int64_t kClosedMarketCapSeconds = 300;

// A position's signed quantity: 0.0 when missing or null.
double position_qty(const Json& position) {
    const auto it = position.find("qty");
    if (it == position.end() || it->is_null()) return 0.0;
    return detail::real_of(*it, "qty");
}

// A position's symbol as the summary gives it.
std::string position_symbol(const Json& position) {
    const Json& symbol = detail::required(position, "symbol");
    if (!symbol.is_string()) throw TypeError(std::string("symbol must be text, not ") + core::json::type_name(symbol));
    return symbol.get<std::string>();
}

}  // namespace

// What the task and its tick callback share.
struct PollingRoad::TickState {
    std::weak_ptr<PriceStream> client;
    // Monotonic reading of the last successful tick-driven revaluation.
    core::Duration last_revaluation{};
};

boost::asio::awaitable<void> PollingRoad::revaluation_loop() {
    auto tick_state = std::make_shared<TickState>();
    tick_state->last_revaluation = state_.clock->monotonic();
    std::shared_ptr<PriceStream> stream = co_await start_stream(tick_state);
    co_await revaluation_passes(std::move(stream));
}

boost::asio::awaitable<std::shared_ptr<PriceStream>> PollingRoad::start_stream(
    const std::shared_ptr<TickState>& tick_state) {
    // A client whose set-up failed (or was cancelled) is stopped before it is
    // dropped, so that no connection or reconnection outlives it on the loop.
    std::shared_ptr<PriceStream> ws_client;
    bool use_websocket = true;
    std::exception_ptr setup_cancelled;
    try {
        ws_client = revaluation_stream();
        tick_state->client = ws_client;
        // The callback does nothing once the engine that owns this road is gone.
        ws_client->set_tick_callback([weak = services_.owner, this, tick_state]() {
            if (auto alive = weak.lock()) revalue_on_tick(*tick_state);
        });
        std::vector<std::string> start_list = state_.symbols;
        for (const Json& position : services_.portfolio->get_summary().positions) {
            const std::string symbol = position_symbol(position);
            if (std::find(start_list.begin(), start_list.end(), symbol) == start_list.end())
                start_list.push_back(symbol);
        }
        engine_logger()->info("🔌 Starting WebSocket for {} symbols...", start_list.size());
        // The argument stays out of the co_await expression (g++ 12 destroys
        // such temporaries twice).
        auto starting = ws_client->start(std::move(start_list));
        const bool connected = co_await std::move(starting);
        // The client's start cannot be cancelled from here: a cancellation
        // that came meanwhile ends the task before any pass.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (connected) engine_logger()->info("✅ WebSocket connected - real-time streaming active");
    } catch (const core::Interrupt&) {
        setup_cancelled = std::current_exception();
    } catch (const std::exception& e) {
        if (core::is_cancellation(e)) {
            setup_cancelled = std::current_exception();
        } else {
            engine_logger()->warn("WebSocket failed: {}. Using REST fallback (traditional mode only).", e.what());
            use_websocket = false;
        }
    }
    if (setup_cancelled || !use_websocket) {
        if (ws_client) {
            try {
                co_await core::reset_cancellation();
                co_await ws_client->stop();
            } catch (...) {
            }
            ws_client.reset();
        }
        if (setup_cancelled) std::rethrow_exception(setup_cancelled);
    }
    co_return ws_client;
}

boost::asio::awaitable<void> PollingRoad::revaluation_passes(std::shared_ptr<PriceStream> ws_client) {
    const core::Duration interval = std::chrono::seconds(state_.config->revaluation_interval);
    std::exception_ptr interrupted;
    try {
        while (true) {
            if (!revaluation_stop_event_) throw RuntimeError("the revaluation stop event is not set");
            if (revaluation_stop_event_->is_set()) break;
            const bool upkeep = ws_client && ws_client->is_connected();
            bool wait_after = false;
            try {
                if (upkeep) {
                    co_await state_.clock->async_sleep_for(kStreamUpkeep);
                    const std::set<std::string> subscribed = ws_client->subscribed_symbols();
                    for (const Json& position : services_.portfolio->get_summary().positions) {
                        const std::string symbol = position_symbol(position);
                        if (!subscribed.contains(symbol)) ws_client->add_symbol(symbol);
                    }
                    continue;
                }
                const portfolio::service::PortfolioSummary summary = services_.portfolio->get_summary();
                if (summary.positions.empty()) {
                    co_await state_.clock->async_sleep_for(interval);
                    continue;
                }
                const auto status = services_.market_status->get_status();
                if (!core::json::truthy(status->is_open)) {
                    const std::int64_t seconds =
                        std::min(state_.config->revaluation_interval * kClosedMarketFactor, kClosedMarketCapSeconds);
                    co_await state_.clock->async_sleep_for(std::chrono::seconds(seconds));
                    continue;
                }
                wait_after = true;
                revalue_from_quotes(summary);
            } catch (const core::Interrupt&) {
                throw;
            } catch (const std::exception& e) {
                if (core::is_cancellation(e)) throw;
                engine_logger()->debug("Error in revaluation loop: {}", e.what());
                if (upkeep) continue;
                wait_after = true;
            }
            if (wait_after && co_await revaluation_stop_event_->wait_for(interval)) break;
        }
    } catch (const core::Interrupt&) {
        interrupted = std::current_exception();
    } catch (const std::exception& e) {
        if (!core::is_cancellation(e)) log_line(std::string("Fatal error in revaluation loop: ") + e.what());
    }
    if (ws_client) {
        try {
            co_await core::reset_cancellation();
            co_await ws_client->stop();
        } catch (...) {
        }
    }
    if (interrupted) std::rethrow_exception(interrupted);
}

void PollingRoad::revalue_from_quotes(const portfolio::service::PortfolioSummary& summary) {
    PriceMap current_prices;
    // Symbols marked from a synthetic book around their last-seen price: such
    // a mark is no observed price, so it is not merged back into the
    // last-seen prices (repeated failures would otherwise drift the price).
    std::set<std::string> synthetic;
    for (const Json& position : summary.positions) {
        std::string symbol;
        try {
            symbol = position_symbol(position);
            data::quote_spread::Quote quote = services_.data->get_price(symbol);
            if (quote.is_object() && !quote.empty() && quote.contains("price"))
                current_prices.set(symbol, data::quote_spread::mark_to_market_price(quote, position_qty(position)));
            continue;
        } catch (const core::Interrupt&) {
            throw;
        } catch (const std::exception& e) {
            if (core::is_cancellation(e)) throw;
            engine_logger()->debug("Could not fetch {}: {}", symbol, e.what());
        }
        // An error in this fallback fails the whole pass.
        if (const std::optional<double> last = state_.last_seen_price.get(symbol)) {
            const auto [bid, ask] = data::quote_spread::synthetic_bid_ask_from_last(*last);
            current_prices.set(symbol, position_qty(position) < 0 ? ask : bid);
            synthetic.insert(symbol);
        }
    }
    if (current_prices.empty()) return;
    const core::DateTime now = state_.now_tz();
    if (!housekeeping_write(services_.housekeeping, Housekeeping::revaluation, services_.portfolio,
                            [&] { services_.portfolio->revalue_and_snapshot(now, current_prices); }))
        return;
    for (const auto& [symbol, price] : current_prices)
        if (!synthetic.contains(symbol)) state_.last_seen_price.set(symbol, price);
    services_.reports.bus.publish(RevaluationDone{now, current_prices});
}

void PollingRoad::revalue_on_tick(TickState& state) {
    const core::Duration now_time = state_.clock->monotonic();
    if (now_time - state.last_revaluation < kTickThrottle) return;
    try {
        const portfolio::service::PortfolioSummary summary = services_.portfolio->get_summary();
        if (summary.positions.empty()) return;
        const std::shared_ptr<PriceStream> client = state.client.lock();
        if (!client) return;
        const PriceMap prices = client->get_cached_prices();
        if (prices.empty()) return;
        // A held symbol with neither a streamed nor a last-seen price is left
        // out: a mark of 0 would collapse the equity and poison the last-seen
        // prices.
        PriceMap marks;
        for (const Json& position : summary.positions) {
            const std::string symbol = position_symbol(position);
            if (const std::optional<double> streamed = prices.get(symbol))
                marks.set(symbol, *streamed);
            else if (const std::optional<double> seen = state_.last_seen_price.get(symbol))
                marks.set(symbol, *seen);
        }
        if (marks.empty()) return;
        const core::DateTime now = state_.now_tz();
        if (!housekeeping_write(services_.housekeeping, Housekeeping::revaluation, services_.portfolio,
                                [&] { services_.portfolio->revalue_and_snapshot(now, marks); }))
            return;
        for (const auto& [symbol, price] : marks) state_.last_seen_price.set(symbol, price);
        services_.reports.bus.publish(RevaluationDone{now, marks});
        state.last_revaluation = now_time;
    } catch (const std::exception& e) {
        engine_logger()->debug("Error in WebSocket callback: {}", e.what());
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
