/*
 * Runs one WebSocket connection to a market stream and keeps it up until stopped. start() opens
 * the connection and launches a receive coroutine, which passes each text frame through the ping,
 * heartbeat and price handling to the message handler and reconnects with growing delays when the
 * connection ends. The shard object and its coroutines share one reference-counted Core, so a
 * coroutine that resumes late still finds its state. The `stopping` flag is checked after the
 * waits that may outlast a stop. stop() first ends the receive task and only then closes the
 * connection.
 */
#include "norvik/data/bar_stream_feed_shard.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/core/task_stop.hpp"
#include "norvik/data/bar_stream_feed_values.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::bar_stream_feed {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::is_stop_signal;
using detail::what_of;

namespace {

using detail::logger;

constexpr double kFirstRetryDelay = 1.0;
constexpr double kLongestRetryDelay = 60.0;
// A cap per symbol and pulse: however long the gap was, the handler gets at most this many
// invented prices before the real one.
constexpr int kMaxVirtualTicks = 10;
// A stop sends the receive task's cancellation again every 100 ms and gives
// up on the task after 2 s (the close handshake then has its own 5 s).
constexpr core::TaskStopBound kTaskStop{.resend_every = 100ms, .limit = 2s};

// Chooses only the wording and level of the log line, since run_task reconnects after either kind
// of end. An end of kind `closed` counts as clean whatever its code; 1005 is the WebSocket code
// for a close frame that carried no status.
bool is_clean_close(const core::WebSocketEvent& end) {
    return end.kind == core::WebSocketEvent::Kind::closed || end.close_code == 1000 || end.close_code == 1001 ||
           end.close_code == 1005;
}

// `whole` scaled by `fraction` (0..1), rounded to the nearest microsecond,
// ties to even.
core::Duration scale(core::Duration whole, double fraction) {
    // nearbyint follows the current rounding mode, which by default sends ties to even: 5 us at
    // 0.5 is 2.5 and gives 2, while 7 us at 0.5 is 3.5 and gives 4.
    const long double exact = static_cast<long double>(whole.count()) * static_cast<long double>(fraction);
    return core::Duration(static_cast<std::int64_t>(std::nearbyint(exact)));
}

}  // namespace

struct MarketStreamShard::Core {
    // Fills in a null clock, connector and running flag, so the other methods use them without a
    // check. An empty message_handler stays empty, and deliver tests for it.
    explicit Core(MarketStreamShardOptions o) : options(std::move(o)) {
        if (!options.clock) options.clock = core::default_clock();
        if (!options.connector) {
            options.connector = [](std::string url, core::WebSocketOptions opts, std::shared_ptr<core::Clock> clock) {
                return core::WebSocket::connect(std::move(url), std::move(opts), std::move(clock));
            };
        }
        if (!options.running_flag) options.running_flag = std::make_shared<std::atomic<bool>>(false);
        options.running_flag->store(false);
        redacted_url = core::http::redact_url(options.websocket_url);
        // Normalized in the same way as the keys of last_pulses, because remember_pulse compares
        // the two directly.
        for (const std::string& symbol : options.symbols) own_symbols.insert(_normalize_symbol(symbol));
        const std::string token(core::trim_ascii(options.token.value_or("")));
        // Trimmed as in connect_url, so the masked forms are the ones that are sent. A blank token
        // leaves the list empty.
        if (!token.empty()) token_forms = {token, core::http::percent_encode(token)};
    }

    // One launched receive coroutine. The completion handler given to co_spawn holds a reference
    // to it, so the signal outlives the coroutine that listens to it even when Core::task is
    // replaced. `error` is written before `done` is set, so whoever has waited for `done` can read
    // it.
    struct Task {
        asio::cancellation_signal signal;
        std::shared_ptr<core::Event> done;
        std::exception_ptr error;
    };

    // The last price of a symbol and the time this process received it by its own clock. The price
    // is stored without a range check; emit_virtual_ticks tests it before drawing a ramp from it.
    struct Pulse {
        double price;
        core::DateTime ts;
    };

    MarketStreamShardOptions options;
    std::string redacted_url;
    // The feed's symbols as stream entries name them: their pulses are kept
    // beyond the symbol bound.
    std::set<std::string, std::less<>> own_symbols;
    std::vector<std::string> token_forms;  // the token as given and as sent, kept out of log lines
    // Still holds an ended connection until reconnect replaces it or a stop drops it. Coroutines
    // that wait on the socket take their own reference first, since this one can be reset in the
    // meantime.
    std::shared_ptr<core::WebSocket> ws;
    std::shared_ptr<Task> task;
    // Empty until the first start, which tells the destructor that there is nothing to cancel.
    std::optional<asio::any_io_executor> executor;
    // Set when stop or destruction begins: the receive task hands nothing
    // more to the handler, even a message that arrived with the cancellation.
    bool stopping = false;
    // Keyed by normalized symbol and not cleared on a reconnect, so the first pulse after an
    // outage is joined to the last one before it by virtual ticks.
    std::unordered_map<std::string, Pulse> last_pulses;

    std::string prefix() const { return "Shard " + std::to_string(options.shard_id) + ": "; }
    void set_running(bool value) { options.running_flag->store(value); }

    // The result carries the token, which is why the connecting log lines print redacted_url
    // instead.
    std::string connect_url() const {
        std::string url = options.websocket_url;
        const std::string token = std::string(core::trim_ascii(options.token.value_or("")));
        if (!token.empty()) {
            url += url.find('?') != std::string::npos ? "&" : "?";
            url += "token=" + core::http::percent_encode(token);
        }
        return url;
    }

    // Text that may quote the stream, as a log line may carry it.
    std::string shown(std::string_view text) const { return core::peer_text_for_log(text, token_forms); }

    // error_trace(error) with each error's text shown as above: a cause
    // that quotes the stream adds no line of its own.
    std::string shown_trace(std::exception_ptr error) const {
        // Walks the chain of nested exceptions from the outermost inwards. An exception_ptr can
        // only be inspected by rethrowing it, so each pass throws one level and picks up the next
        // from rethrow_if_nested. The walk ends when nothing is nested, at something that is not a
        // std::exception, or after 64 levels.
        std::string trace;
        for (int depth = 0; error && depth < 64; ++depth) {
            std::exception_ptr next;
            trace += depth == 0 ? "Traceback: " : "\n  Caused by: ";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                trace += shown(describe_error(e));
                try {
                    std::rethrow_if_nested(e);
                } catch (...) {
                    next = std::current_exception();
                }
            } catch (...) {
                trace += "unknown error";
            }
            error = next;
        }
        return trace;
    }

    void log_message_error(const std::exception_ptr& error) const {
        logger()->error("{}Message error: {}", prefix(), shown(what_of(error)));
        logger()->error("{}", shown_trace(error));
    }

    // Real messages and virtual ticks both reach the handler through here, so this one check also
    // cuts off a ramp that is half delivered when the stop begins.
    void deliver(const Json& message) const {
        // A task given up on may still resume after the stop: its owner may be gone.
        if (stopping) return;
        if (options.message_handler) options.message_handler(message);
    }

    // Within the feed's symbol bound, which the feed's own symbols pass: a
    // further symbol's pulse is not kept (the feed ignores its prices and
    // warns).
    void remember_pulse(std::string symbol, Pulse pulse) {
        // A known symbol is updated before the size is looked at, so a full map still follows the
        // symbols it holds. Own symbols count towards the size too, but are added even when it has
        // reached the bound.
        const auto found = last_pulses.find(symbol);
        if (found != last_pulses.end()) {
            found->second = pulse;
        } else if (last_pulses.size() < BarStreamFeed::MAX_SYMBOLS || own_symbols.contains(symbol)) {
            last_pulses.emplace(std::move(symbol), pulse);
        }
    }

    // Fills the gap since the symbol's last pulse with evenly spaced prices on a straight line. It
    // reads last_pulses without changing it, so the caller must store the new pulse after this
    // call, not before.
    void emit_virtual_ticks(std::string_view symbol, double new_price, const core::DateTime& new_ts) {
        if (!options.enable_virtual_ticks) return;
        const std::string sym = _normalize_symbol(symbol);
        const auto found = last_pulses.find(sym);
        if (found == last_pulses.end()) return;
        const double previous_price = found->second.price;
        const core::DateTime previous_ts = found->second.ts;
        // Only between two real prices: a ramp from 0 or through NaN would
        // invent prices that the engine fills and values at.
        if (!(std::isfinite(previous_price) && previous_price > 0.0 && std::isfinite(new_price) && new_price > 0.0)) {
            return;
        }
        const core::Duration span = new_ts - previous_ts;
        const double gap = core::total_seconds(span);
        // Also ends the call when the clock has gone backwards and the gap is negative. Between
        // 1.5 and 2 s the step count below comes out as 0, so the first gap that yields a tick is
        // 2 s.
        if (gap < 1.5) return;
        // About one tick for each whole second inside the gap: 4.7 s truncates to 4 and gives 3
        // ticks, 30 s gives 29, cut to 10. The 1e6 limit is applied while the value is still a
        // double, because converting one too large for int is undefined behaviour.
        const int steps = std::max(0, std::min(static_cast<int>(std::min(std::trunc(gap), 1e6)) - 1, kMaxVirtualTicks));
        for (int i = 1; i <= steps; ++i) {
            // Dividing by steps + 1 leaves out both end points, which are real pulses. From 100 to
            // 104 over 4 s there are 3 steps at 1/4, 1/2 and 3/4, giving 101, 102 and 103 at 1, 2
            // and 3 s after the previous pulse.
            const double fraction = static_cast<double>(i) / static_cast<double>(steps + 1);
            const double price = previous_price + (new_price - previous_price) * fraction;
            // Each time is scaled from the whole span rather than added to the one before, so
            // rounding does not build up along the ramp.
            const core::DateTime ts = previous_ts + scale(span, fraction);
            Json tick = Json::object();
            tick["symbol"] = sym;
            tick["price"] = price;
            tick["last"] = price;
            tick["timestamp_ms"] = ts.unix_micros() / 1000;  // truncated toward zero
            tick["source"] = "virtual";
            Json message = Json::object();
            message["type"] = "market_ticks";
            message["ticks"] = Json::object();
            message["ticks"][sym] = std::move(tick);
            deliver(message);
        }
    }

    void handle_message(Json message) {
        const auto type = message.find("type");
        const bool has_type = type != message.end() && type->is_string();
        // A heartbeat is rebuilt as a new object with just these three members, so whatever else
        // it carried does not reach the handler. A member that set_member does not find becomes an
        // empty object.
        if (has_type && *type == "hb") {
            Json pulse = Json::object();
            pulse["type"] = "market_prices";
            for (const char* key : {"prices", "bid", "ask"}) {
                const Json* value = detail::set_member(message, key);
                pulse[key] = value ? *value : Json::object();
            }
            message = std::move(pulse);
        }
        // Looked up again because the assignment above replaces the object that `type` points
        // into. Rewritten heartbeats and messages that arrived as "market_prices" both take this
        // branch.
        const auto kind = message.find("type");
        if (kind != message.end() && kind->is_string() && *kind == "market_prices") {
            const Json* prices = detail::set_member(message, "prices");
            if (prices && prices->is_object()) {
                // Read once, so all symbols of the pulse share one receipt time and the ramps end
                // at exactly the time that is stored below.
                const core::DateTime now = options.clock->now();
                // All ramps are drawn before any pulse is stored, because each needs the previous
                // price and time. If two keys normalize to the same symbol, both ramps start from
                // the old pulse and the later key's price is the one kept.
                for (const auto& [key, value] : prices->items()) {
                    try {
                        // A standard exception here, from the price conversion or from the
                        // handler, costs only the rest of this symbol's ticks. An Interrupt or a
                        // cancellation must go on up, or the receive task would miss its order to
                        // end.
                        emit_virtual_ticks(key, detail::to_real(value), now);
                    } catch (const core::Interrupt&) {
                        throw;
                    } catch (const std::exception& e) {
                        if (core::is_cancellation(e)) throw;
                    }
                }
                for (const auto& [key, value] : prices->items()) {
                    // An Error while reading the price leaves the symbol's earlier pulse in place,
                    // so its next ramp starts from there.
                    try {
                        const double price = detail::to_real(value);
                        remember_pulse(_normalize_symbol(key), Pulse{price, now});
                    } catch (const Error&) {
                    }
                }
            }
        }
        // Outside the try blocks above, so a handler error on the message itself reaches the
        // receive loop and is logged. The pulses are already updated by then.
        deliver(message);
    }

    std::optional<std::string> handle_text(std::string_view text) {
        std::optional<Json> parsed = core::json::try_parse(text);
        if (!parsed) return std::nullopt;  // not JSON: dropped silently
        if (!parsed->is_object()) {
            // Caught in receive_until_end, which logs it and goes on reading; the connection stays
            // up.
            throw TypeError(std::string("stream message is a '") + core::json::type_name(*parsed) +
                            "', not a JSON object");
        }
        const auto type = parsed->find("type");
        if (type != parsed->end() && type->is_string() && *type == "ping") {
            Json pong = Json::object();
            pong["type"] = "pong";
            // Echoed as the JSON value it is, whatever its type; a ping without a timestamp is
            // answered with null.
            const auto stamp = parsed->find("timestamp");
            pong["timestamp"] = stamp != parsed->end() ? *stamp : Json(nullptr);
            return core::json::dump_line(pong);
        }
        handle_message(std::move(*parsed));
        return std::nullopt;
    }

    // Hands the connection back without storing it in `ws`, so the callers can check `stopping`
    // before they take it up. The URL is built anew for each attempt.
    asio::awaitable<std::shared_ptr<core::WebSocket>> connect() {
        std::unique_ptr<core::WebSocket> ws =
            co_await options.connector(connect_url(), MarketStreamShard::connection_options(), options.clock);
        co_return std::shared_ptr<core::WebSocket>(std::move(ws));
    }
};

namespace {

using Core = MarketStreamShard::Core;

// Reads and handles messages until the connection ends; returns the end.
asio::awaitable<core::WebSocketEvent> receive_until_end(std::shared_ptr<Core> c) {
    // An own reference, since the destructor and stop can reset c->ws while this coroutine is
    // suspended in a read.
    const std::shared_ptr<core::WebSocket> ws = c->ws;
    for (;;) {
        core::WebSocketEvent event = co_await ws->receive();
        // A message can complete at the same moment as the stop. Throwing operation_aborted, the
        // error of a cancelled Asio operation, ends the task in the same way as a cancelled read.
        if (c->stopping) throw boost::system::system_error(asio::error::operation_aborted);
        if (event.is_end()) co_return event;
        if (!event.is_message()) continue;

        std::optional<std::string> pong;
        std::exception_ptr failure;
        try {
            pong = c->handle_text(event.data);
        } catch (...) {
            failure = std::current_exception();
        }
        // A pong that cannot be sent is logged like a bad message and does not end the loop by
        // itself; the next receive shows whether the connection is still there.
        if (!failure && pong) {
            try {
                co_await ws->send_text(*pong);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            // Only a stop signal leaves the loop. Other failures cost the one message that caused
            // them.
            if (is_stop_signal(failure)) std::rethrow_exception(failure);
            c->log_message_error(failure);
        }
    }
}

// Connects again after a drop, waiting 1, 2, 4 ... 60 s between attempts.
asio::awaitable<void> reconnect(std::shared_ptr<Core> c) {
    double delay = kFirstRetryDelay;
    for (;;) {
        logger()->info("{}Reconnecting in {}s", c->prefix(), core::repr_double(delay));
        // The wait comes before the first attempt as well, so a backend that accepts and drops
        // connections at once is not called in a tight loop.
        co_await c->options.clock->async_sleep_for(core::duration_from_seconds(delay));
        logger()->info("{}Connecting to {}", c->prefix(), c->redacted_url);
        std::shared_ptr<core::WebSocket> ws;
        std::exception_ptr failure;
        try {
            ws = co_await c->connect();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && is_stop_signal(failure)) std::rethrow_exception(failure);
        // A connection that completed as the stop began is not taken up.
        if (c->stopping) throw boost::system::system_error(asio::error::operation_aborted);
        if (ws) {
            c->ws = std::move(ws);
            c->set_running(true);
            logger()->info("{}\u2705 Connected (backend market WS)", c->prefix());
            co_return;
        }
        logger()->error("{}Connection failed: {}", c->prefix(), what_of(failure));
        // Successive failures give 2, 4, 8, 16 and 32 s; the sixth would give 64 and is cut to 60,
        // where the delay stays. It is a local variable, so the next drop begins at the first
        // delay again.
        delay = std::min(delay * 2, kLongestRetryDelay);
    }
}

// The receive task: read until the connection ends, report the end, reconnect,
// and again, until cancelled.
asio::awaitable<void> run_task(std::shared_ptr<Core> c) {
    // A cancellation is the ordinary way out and returns normally, leaving Task::error null. An
    // Interrupt or other exception that gets out of the loop is stored by the completion handler
    // in start and raised by stop.
    try {
        for (;;) {
            std::optional<core::WebSocketEvent> end;
            // Kept for after the try block because co_await is not allowed inside a catch handler,
            // and this path goes on to await reconnect.
            std::exception_ptr failure;
            try {
                end = co_await receive_until_end(c);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure && is_stop_signal(failure)) std::rethrow_exception(failure);
            // Cleared before the reconnect, so `running` reads false for the whole outage;
            // reconnect sets it again once a new connection is taken up.
            c->set_running(false);
            if (end && is_clean_close(*end)) {
                logger()->warn("{}Connection closed by backend", c->prefix());
            } else {
                logger()->error("{}Loop error: {}", c->prefix(), c->shown(end ? end->data : what_of(failure)));
            }
            co_await reconnect(c);
        }
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        if (!core::is_cancellation(e)) throw;
    }
}

}  // namespace

// stop takes its close timeout from here too, so a change to that value applies both to the
// connection and to the stop.
core::WebSocketOptions MarketStreamShard::connection_options() {
    core::WebSocketOptions options;
    options.ping_interval = 30s;
    options.ping_timeout = 20s;
    options.open_timeout = 10s;
    options.close_timeout = 5s;
    options.max_message_size = std::size_t{1} << 20;
    return options;
}

MarketStreamShard::MarketStreamShard(MarketStreamShardOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

MarketStreamShard::~MarketStreamShard() {
    if (!core_->executor) return;
    // dispatch runs the cleanup at once when called on the loop's thread and queues it otherwise;
    // the captured reference keeps Core alive until then. A destructor cannot await, so there is
    // no close handshake. A start still connecting is covered as well: it has already stored the
    // executor and finds `stopping` set when its connect returns.
    asio::dispatch(*core_->executor, [c = core_] {
        c->stopping = true;
        c->set_running(false);
        if (c->task && !c->task->done->is_set()) c->task->signal.emit(asio::cancellation_type::terminal);
        c->ws.reset();
    });
}

int MarketStreamShard::shard_id() const noexcept { return core_->options.shard_id; }
const std::vector<std::string>& MarketStreamShard::symbols() const noexcept { return core_->options.symbols; }
const std::string& MarketStreamShard::websocket_url() const noexcept { return core_->options.websocket_url; }
bool MarketStreamShard::enable_virtual_ticks() const noexcept { return core_->options.enable_virtual_ticks; }
bool MarketStreamShard::running() const noexcept { return core_->options.running_flag->load(); }
bool MarketStreamShard::has_connection() const noexcept { return core_->ws != nullptr; }

std::string MarketStreamShard::_connect_url() const { return core_->connect_url(); }

std::optional<std::string> MarketStreamShard::_handle_text(std::string_view text) { return core_->handle_text(text); }

void MarketStreamShard::_handle_message(Json message) { core_->handle_message(std::move(message)); }

void MarketStreamShard::_emit_virtual_ticks(std::string_view symbol, double new_price, const core::DateTime& new_ts) {
    core_->emit_virtual_ticks(symbol, new_price, new_ts);
}

// Looks the symbol up exactly as given, while the keys are normalized, so the caller must pass the
// normalized form.
std::optional<std::pair<double, core::DateTime>> MarketStreamShard::_last_pulse(std::string_view symbol) const {
    const auto found = core_->last_pulses.find(std::string(symbol));
    if (found == core_->last_pulses.end()) return std::nullopt;
    return std::make_pair(found->second.price, found->second.ts);
}

asio::awaitable<void> MarketStreamShard::start() {
    // An own reference: the shard may be destroyed while this coroutine waits, and `this` must not
    // be used after that. stop does the same.
    const std::shared_ptr<Core> c = core_;
    c->executor = co_await asio::this_coro::executor;
    // Cleared here so that a shard can be started again after a stop; otherwise deliver would drop
    // every message.
    c->stopping = false;
    logger()->info("{}Connecting to {}", c->prefix(), c->redacted_url);
    const std::string token = std::string(core::trim_ascii(c->options.token.value_or("")));
    if (!token.empty() && core::http::is_clear_text_to_remote_host(c->options.websocket_url)) {
        logger()->warn("{}The API token is sent unencrypted over ws:// to {}", c->prefix(), c->redacted_url);
    }

    std::shared_ptr<core::WebSocket> ws;
    std::exception_ptr failure;
    try {
        ws = co_await c->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    // The first connect is not retried: its error goes to the caller, and the growing delays apply
    // only once a connection has been up. A stop signal is passed on without the failure line.
    if (failure) {
        if (!is_stop_signal(failure)) {
            c->set_running(false);
            logger()->error("{}Connection failed: {}", c->prefix(), what_of(failure));
        }
        std::rethrow_exception(failure);
    }

    if (c->stopping) {
        // A stop ran while this connect was in progress and found no task
        // to cancel: the task launched here would run on after it for good.
        ws.reset();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    c->ws = std::move(ws);
    c->set_running(true);
    logger()->info("{}\u2705 Connected (backend market WS)", c->prefix());

    auto task = std::make_shared<Core::Task>();
    task->done = std::make_shared<core::Event>(c->options.clock);
    // Overwrites any earlier task, and stop cancels only the one stored here, so call start only
    // when no receive task is running.
    c->task = task;
    // Binding the slot lets an emit on task->signal reach whatever operation the coroutine is
    // waiting in. run_task gets its own reference to Core and does not depend on the shard object.
    asio::co_spawn(*c->executor, run_task(c),
                   asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr error) {
                       task->error = error;
                       task->done->set();
                   }));
}

asio::awaitable<void> MarketStreamShard::stop() {
    const std::shared_ptr<Core> c = core_;
    // Both flags are set before the first wait, so no message is handed over while the task is
    // being ended.
    c->set_running(false);
    c->stopping = true;
    std::exception_ptr error;
    bool gave_up = false;

    if (const std::shared_ptr<Core::Task> task = c->task) {
        try {
            // A coroutine launched with co_spawn reacts by default only to the terminal type of
            // cancellation; a milder type would be ignored.
            const std::function<void()> cancel = [task] { task->signal.emit(asio::cancellation_type::terminal); };
            // False means that the limit passed with the task still running. An exception, such as
            // a cancellation of this stop, is kept so that the connection can be dropped below
            // before it is raised.
            gave_up = !co_await core::cancel_until_done(*task->done, cancel, *c->options.clock, kTaskStop);
        } catch (...) {
            error = std::current_exception();
        }
        if (gave_up) {
            // Whatever the task waits for, a dropped socket ends the reads.
            if (c->ws) c->ws->abort();
            logger()->warn("{}Gave up waiting for the receive task to end after {}s; its connection was dropped",
                           c->prefix(), core::repr_double(core::total_seconds(kTaskStop.limit)));
        } else if (!error && task->error) {
            // Taken out of the task, so a second stop does not raise the same error again.
            error = std::exchange(task->error, nullptr);
        }
    }

    // The closing handshake is attempted only once the task has ended without error, so it does
    // not compete with a pending read. After giving up, the socket is already aborted.
    if (!error && !gave_up && c->ws) {
        const std::shared_ptr<core::WebSocket> ws = c->ws;
        try {
            co_await ws->close(MarketStreamShard::connection_options().close_timeout);
        } catch (...) {
            error = std::current_exception();
        }
    }

    if (error) {
        c->ws.reset();  // dropped before the error goes up
        std::rethrow_exception(error);
    }
    // Also reached after giving up, where the aborted connection is still held, so "Disconnected"
    // then follows the warning. Without a connection the stop ends silently.
    if (c->ws) {
        c->ws.reset();
        logger()->info("{}Disconnected", c->prefix());
    }
}

}  // namespace norvik::data::bar_stream_feed
