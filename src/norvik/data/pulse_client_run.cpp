// norvik.data.pulse_client: the connection (credentials, open, close,
// connection callbacks) and the run loop (start, receive, reconnection, stop).

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/task_stop.hpp"
#include "norvik/data/pulse_client_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::pulse_client {

namespace asio = boost::asio;

namespace {

// The bound a close handshake gets before the connection is dropped.
constexpr core::Duration kCloseTimeout = std::chrono::seconds(10);
// A stop sends the receive loop's cancellation again every 100 ms and gives
// up on the loop after 2 s.
constexpr core::TaskStopBound kLoopStop{.resend_every = std::chrono::milliseconds(100),
                                        .limit = std::chrono::seconds(2)};

// An absent value and an empty string both count as missing, so a blank setting never adds an
// empty query parameter.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The host of a ws:// URL (no user info, port or brackets); none for any
// other scheme.
std::optional<std::string> plain_ws_host(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || !core::iequals_ascii(url.substr(0, scheme_end), "ws")) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Brackets must be handled before the port, because an IPv6 address has colons of its own and
    // the cut at the last colon would shorten it.
    if (!authority.empty() && authority.front() == '[') {
        return std::string(authority.substr(1, authority.find(']') - 1));
    }
    return std::string(authority.substr(0, authority.rfind(':')));
}

}  // namespace

// ---------------------------------------------------------------- connection

std::string ClientState::credentials_url() const {
    // The key pair takes precedence over the token and counts only when both halves are non-empty;
    // with just one of them the token is tried, and with neither the URL comes back unchanged.
    // Values are percent-encoded, so "&" or "=" inside a credential cannot split the query.
    const std::string& ws_url = settings.ws_url;
    const std::optional<std::string>& api_key = settings.api_key;
    const std::optional<std::string>& secret_key = settings.secret_key;
    const std::optional<std::string>& token = settings.token;
    std::string url = ws_url;
    const char* joiner = url.find('?') != std::string::npos ? "&" : "?";
    if (non_empty(api_key) && non_empty(secret_key)) {
        url += joiner;
        url += "api_key=" + core::http::percent_encode(*api_key) + "&secret_key=" + core::http::percent_encode(*secret_key);
        return url;
    }
    const std::string_view tok = token ? core::trim_ascii(*token) : std::string_view();
    if (!tok.empty()) {
        url += joiner;
        url += "token=" + core::http::percent_encode(tok);
    }
    return url;
}

asio::awaitable<bool> ClientState::connect() {
    // The coroutine frame itself holds only a raw this pointer; this copy keeps the state alive
    // while the coroutine is suspended, even if the last outside owner lets go.
    const std::shared_ptr<ClientState> self = shared_from_this();
    log().info("Connecting to {}...", core::http::redact_url(settings.ws_url));
    const std::string url = credentials_url();
    // credentials_url() only ever appends, so a different length means that credentials were
    // added. The exchange comes last in the condition, so the once-only flag is used up only when
    // the warning is really logged.
    if (url.size() != settings.ws_url.size()) {
        if (auto host = plain_ws_host(url);
            host && core::http::is_clear_text_to_remote_host(url) && !connection.warned_plain_credentials.exchange(true)) {
            log().warn("Credentials are sent unencrypted over ws:// to {}; use wss:// to protect them", *host);
        }
    }
    try {
        core::WebSocketOptions options;
        options.ping_interval = kPingInterval;
        options.ping_timeout = kPingTimeout;
        // Arguments with destructors stay out of the co_await expression
        // (g++ 12 destroys such temporaries twice).
        auto opening = settings.connector(url, options, settings.clock);
        std::unique_ptr<core::WebSocket> opened = co_await std::move(opening);
        // The socket is in place before is_connected turns true, and both are set before the
        // callbacks run, so a callback that reads the state finds it consistent. Resetting the
        // delay to 1 s makes the next outage start its backoff from the beginning.
        connection.ws = std::move(opened);
        connection.is_connected.store(true);
        connection.reconnect_delay.store(std::chrono::seconds(1));
        log().info("✅ WebSocket connected");
        callbacks.notify(true, log());
        co_return true;
    } catch (const std::exception& e) {
        // A cancellation must leave as an exception: turned into false, it would look to
        // run_loop() like a failed attempt and lead to another wait.
        if (core::is_cancellation(e)) throw;
        // The layer names the URL without its query, so no credential shows.
        log().error("WebSocket connection failed: {}", for_log(e.what()));
    }
    connection.is_connected.store(false);
    co_return false;
}

asio::awaitable<void> ClientState::disconnect() {
    const std::shared_ptr<ClientState> self = shared_from_this();
    // Errors of the close are dropped because the connection is being given up anyway, but a
    // cancellation passes through and skips the flag and the callbacks below. The socket object
    // stays in connection.ws, so a later call closes it again; the callbacks are told false even
    // when there was no socket.
    if (connection.ws) {
        try {
            co_await connection.ws->close(kCloseTimeout);
        } catch (const std::exception& e) {
            if (core::is_cancellation(e)) throw;
        }
    }
    connection.is_connected.store(false);
    callbacks.notify(false, log());
    log().info("WebSocket disconnected");
}

// ---------------------------------------------------------------- run loop

asio::awaitable<bool> ClientState::start(std::vector<std::string> symbols) {
    const std::shared_ptr<ClientState> self = shared_from_this();
    detail::Connection& c = connection;
    // The exchange tests and sets in one step, so of two concurrent calls just one goes on; the
    // other returns false without touching the running client.
    if (c.is_running.exchange(true)) {
        log().warn("WebSocket client already running");
        co_return false;
    }
    c.stopped.clear();
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    c.set_executor(ex);
    // An empty list keeps the symbols already subscribed, while any other list replaces the whole
    // set. Upper-casing into a set merges duplicates: "abc" and "ABC" become one entry.
    if (!symbols.empty()) {
        std::set<std::string> fresh;
        for (const std::string& s : symbols) fresh.insert(core::ascii_upper(s));
        subscriptions.replace_symbols(std::move(fresh));
    }

    // A stop() while this connect runs cancels it through this signal.
    c.start_cancel = std::make_unique<asio::cancellation_signal>();
    c.starting = true;
    bool connected = false;
    std::exception_ptr failure;
    try {
        // The attempt is spawned as a coroutine of its own because the cancellation slot is bound
        // to a spawn's completion token. That lets stop() cancel the connect alone, while start()
        // carries on and cleans up.
        auto attempt = [self]() -> asio::awaitable<bool> { co_return co_await self->connect(); };
        auto attempting = asio::co_spawn(ex, std::move(attempt),
                                         asio::bind_cancellation_slot(c.start_cancel->slot(), asio::use_awaitable));
        connected = co_await std::move(attempting);
    } catch (...) {
        // The exception is kept for later, since co_await is not allowed inside a handler and the
        // starting flag has to be cleared on every path first.
        failure = std::current_exception();
    }
    c.starting = false;
    // This test comes before the one for failure, so the exception that stop() causes by
    // cancelling the attempt ends in a plain false and is not thrown at the caller.
    if (!c.is_running.load()) {
        // stop() ran meanwhile and owns the rest; undo a connection it missed.
        if (connected) co_await disconnect();
        co_return false;
    }
    if (failure) {
        // The flag drops before the event is set, so whoever wakes on stopped already sees a
        // client that is not running and can be started again.
        c.is_running.store(false);
        c.stopped.set();
        std::rethrow_exception(failure);
    }
    if (!connected) {
        c.is_running.store(false);
        c.stopped.set();
        co_return false;
    }

    // The task, signal and event must exist before the spawn: run_loop() reads the task first, and
    // the completion handler captures the event. Setting run_active beforehand also means that the
    // handler's false cannot be overwritten.
    c.set_receive_task(std::make_shared<ReceiveTask>(settings.clock));
    c.run_cancel = std::make_unique<asio::cancellation_signal>();
    c.run_done = std::make_shared<core::Event>(settings.clock);
    c.run_active = true;
    asio::co_spawn(ex, run_loop(self),
                   asio::bind_cancellation_slot(c.run_cancel->slot(), [self, done = c.run_done](std::exception_ptr error) {
                       self->connection.run_active = false;
                       // A cancellation is the normal way for stop() to end the loop, so only
                       // other errors are logged. The event is set last, once run_active is false,
                       // because stop() waits on it.
                       if (error && !core::is_cancellation(error)) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               self->log().error("Error in receive loop: {}", self->for_log(e.what()));
                           } catch (...) {
                               self->log().error("Error in receive loop: unknown error");
                           }
                       }
                       done->set();
                   }));
    log().info("WebSocket client started");
    co_return true;
}

asio::awaitable<void> ClientState::receive_main_phase() {
    try {
        // A close by the peer, an error or a cleared is_running all end in a normal return, which
        // run_loop() takes as the cue to disconnect and perhaps reconnect; a cancellation alone
        // leaves as an exception. A receive timeout just logs and keeps the same socket, so a
        // quiet stream does not cause a reconnect.
        while (connection.is_running.load() && connection.ws) {
            core::WebSocketEvent event = co_await connection.ws->receive(kReceiveTimeout);
            if (event.is_message()) {
                // The try block surrounds the whole loop, so an exception that escapes the
                // handling of one message ends this phase and with it the connection.
                auto handling = handle_message(std::move(event.data));
                co_await std::move(handling);
            } else if (event.kind == core::WebSocketEvent::Kind::timeout) {
                log().warn("WebSocket receive timeout (60s)");
            } else {
                log().warn("WebSocket connection closed");
                co_return;
            }
        }
    } catch (const std::exception& e) {
        if (core::is_cancellation(e)) throw;
        log().error("Error in receive loop: {}", for_log(e.what()));
    }
}

asio::awaitable<void> ClientState::run_loop(std::shared_ptr<ClientState> self) {
    detail::Connection& c = self->connection;
    for (;;) {
        // One pass of this loop covers one connection. Its task is held locally so that the same
        // object is marked finished below.
        const std::shared_ptr<ReceiveTask> task = c.receive_task();
        std::exception_ptr cancelled;
        try {
            co_await self->receive_main_phase();
        } catch (...) {
            cancelled = std::current_exception();  // only a cancellation gets here
        }

        // Closing phase. A stop may have been requested while the main phase
        // was ending on its own; the disconnect runs either way, so the
        // cancellation state is reset before it awaits.
        if (!c.is_running.load() && !cancelled) {
            cancelled = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
        }
        co_await core::reset_cancellation();
        // A repeated cancellation from stop() can cut the close short. It is caught so that the
        // task is still marked finished before the exception goes on.
        std::exception_ptr close_cancelled;
        try {
            co_await self->disconnect();
        } catch (...) {
            close_cancelled = std::current_exception();
        }
        finish_task(*task, cancelled || close_cancelled);
        if (close_cancelled) std::rethrow_exception(close_cancelled);
        if (cancelled) std::rethrow_exception(cancelled);
        if (!self->settings.auto_reconnect || !c.is_running.load()) co_return;

        // Keep trying until connected or stopped (a stop cancels the wait or
        // the connect in progress).
        for (;;) {
            if (!c.is_running.load()) co_return;
            const core::Duration delay = c.reconnect_delay.load();
            self->log().info("Attempting reconnection in {}s...", core::repr_double(core::total_seconds(delay)));
            co_await self->clock().async_sleep_for(std::max(delay, core::Duration::zero()));
            // The delay is read again after the sleep, so a change made meanwhile counts. From 1 s
            // with a cap of 5 s the waits are 1, 2, 4, 5, 5. The new value is stored before
            // connect(), so that a success can reset it to 1 s without being overwritten.
            const core::Duration current = c.reconnect_delay.load();
            const core::Duration cap = c.max_reconnect_delay.load();
            // Doubling saturates rather than overflow on a huge delay.
            const core::Duration doubled = current > core::Duration::max() / 2   ? core::Duration::max()
                                           : current < core::Duration::min() / 2 ? core::Duration::min()
                                                                                 : current * 2;
            c.reconnect_delay.store(cap < doubled ? cap : doubled);
            if (!c.is_running.load()) co_return;
            if (co_await self->connect()) break;
        }
        // The previous task was finished when its connection closed, so each new connection needs
        // a fresh one before the outer loop reads it.
        c.set_receive_task(std::make_shared<ReceiveTask>(self->settings.clock));
    }
}

asio::awaitable<void> ClientState::stop() {
    const std::shared_ptr<ClientState> self = shared_from_this();
    detail::Connection& c = connection;
    // Only the call that turns the flag off does the work; a second stop, or one without a start,
    // returns at once and does not wait for the first.
    if (!c.is_running.exchange(false)) co_return;
    // Whatever happens below, the client has left the running state.
    struct MarkStopped {
        detail::Connection& connection;
        ~MarkStopped() { connection.stopped.set(); }
    } mark{c};

    // The attempt is cancelled but not awaited here. When it ends, start() finds is_running false
    // and itself closes a connection that opened in spite of the cancellation.
    if (c.starting && c.start_cancel) c.start_cancel->emit(asio::cancellation_type::terminal);
    if (c.run_active && c.run_cancel) {
        // A copy of the pointer keeps this run's event alive during the wait, even if
        // connection.run_done is replaced.
        const std::shared_ptr<core::Event> done = c.run_done;
        const std::function<void()> cancel = [signal = c.run_cancel.get()] {
            signal->emit(asio::cancellation_type::terminal);
        };
        if (!co_await core::cancel_until_done(*done, cancel, clock(), kLoopStop)) {
            // Whatever the loop waits for, a dropped socket ends the reads.
            if (c.ws) c.ws->abort();
            log().warn("Gave up waiting for the receive loop to end after {}s; its connection was dropped",
                       core::repr_double(core::total_seconds(kLoopStop.limit)));
        }
    }
    // The loop normally has closed the socket already; this call also covers a stop during
    // start(), when no loop exists yet, and a loop that was given up on.
    co_await disconnect();
    print_bad_entry_summary(skip_lines.finish());
    log().info("WebSocket client stopped");
}

}  // namespace norvik::data::pulse_client
