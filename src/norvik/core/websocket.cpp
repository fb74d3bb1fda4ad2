// WebSocket connection logic: the incoming queue, keep-alive, time-outs,
// close and the texts of errors. Beast stays behind WsTransport.

#include "norvik/core/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/core/async_waiter.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/websocket_transport.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace asio = boost::asio;
using detail::AsyncWaiter;

// ---------------------------------------------------------------- URL

namespace detail {

WsTransport::~WsTransport() = default;

namespace {

// Decodes form style: "a%2Bb+c" becomes "a+b c". A '%' without two hex digits after it is kept as
// it stands, so malformed input never fails.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Adds `part` as written and decoded, and each of its pieces split at
// `separator` (user and password of user info) when that is not NUL.
void add_secrets(std::vector<std::string>& secrets, std::string_view part, char separator) {
    // Both spellings are kept because a peer may echo either one. For "bob:x%20y" split at ':' the
    // list gets the whole text, "bob" and "x%20y", plus the decoded forms that differ, "bob:x y"
    // and "x y".
    const auto add = [&](std::string_view text) {
        if (text.empty()) return;
        secrets.emplace_back(text);
        std::string decoded = percent_decoded(text);
        if (decoded != text) secrets.push_back(std::move(decoded));
    };
    add(part);
    if (separator == '\0') return;
    if (const std::size_t split = part.find(separator); split != std::string_view::npos) {
        add(part.substr(0, split));
        add(part.substr(split + 1));
    }
}

}  // namespace

WsUrl parse_ws_url(std::string_view url) {
    WsUrl out;
    // Set before any check, since every error thrown below quotes this form instead of the raw
    // URL.
    out.redacted = http::redact_url(url);
    const auto invalid = [&](const char* why) {
        return ValueError("invalid WebSocket URL " + out.redacted + ": " + why);
    };

    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) throw invalid("no scheme");
    const std::string_view scheme = url.substr(0, scheme_end);
    if (iequals_ascii(scheme, "wss")) {
        out.tls = true;
    } else if (!iequals_ascii(scheme, "ws")) {
        throw invalid("the scheme must be ws or wss");
    }

    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    // The last '@' ends the user info, so an '@' inside a password stays with the secrets and out
    // of the host. Only the authority is searched; an '@' in the path means nothing here.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        add_secrets(out.secrets, authority.substr(0, at), ':');
        authority.remove_prefix(at + 1);
    }
    if (const std::size_t query = target.find('?'); query != std::string_view::npos) {
        for (std::string_view rest = target.substr(query + 1); !rest.empty();) {
            const std::size_t amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
                add_secrets(out.secrets, pair.substr(eq + 1), '\0');
            }
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }

    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) throw invalid("unterminated IPv6 address");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw invalid("unexpected text after the IPv6 address");
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // Without brackets a second colon makes the split ambiguous: "::1" would otherwise give
        // the host ":" and the port "1".
        if (host.find(':') != std::string_view::npos) throw invalid("an IPv6 address needs brackets");
    }
    if (host.empty()) throw invalid("no host");

    const std::string_view default_port = out.tls ? "443" : "80";
    // An empty port, as in "host:", also means the default.
    if (port.empty()) {
        port = default_port;
    } else {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end check refuses trailing text such as "80x", which from_chars alone would read as
        // 80. The range check refuses 0 and 70000.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            throw invalid("bad port");
        }
    }

    out.host = std::string(host);
    out.port = std::string(port);
    const bool bracketed = host.find(':') != std::string_view::npos;
    out.host_header = bracketed ? "[" + out.host + "]" : out.host;
    if (port != default_port) out.host_header += ":" + out.port;
    out.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------- connection state

namespace {

// Messages read ahead of receive(); the reader pauses when this many wait.
constexpr std::size_t kMaxQueued = 16;

}  // namespace

namespace detail {

// An end of stream, a reset and a TLS stream cut short all mean that the peer went away without a
// close frame, so they share one wording.
std::string describe_error(const boost::system::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
        return "connection dropped without a closing handshake (" + ec.message() + ")";
    }
    return ec.message();
}

}  // namespace detail

// State shared by the WebSocket handle and the coroutines that serve it. Each coroutine holds a
// shared_ptr to it, so the state outlives the handle until the last of them returns. The reader
// alone sets `end`, through finish(); the other parts ask for an end by aborting the transport or
// closing it.
struct WebSocket::Impl {
    Impl(asio::any_io_executor executor, detail::WsUrl parsed, WebSocketOptions opts, std::shared_ptr<Clock> c)
        : ex(std::move(executor)), url(std::move(parsed)), options(std::move(opts)), clock(std::move(c)) {}

    // Immutable after connect().
    const asio::any_io_executor ex;
    const detail::WsUrl url;
    const WebSocketOptions options;
    const std::shared_ptr<Clock> clock;
    std::unique_ptr<detail::WsTransport> transport;

    // Everything below belongs to the loop thread.
    std::deque<WebSocketEvent> inbox;         // messages read, not yet received
    // Never cleared again: once the inbox is empty, each later receive() gets a copy of this same
    // event.
    std::optional<WebSocketEvent> end;        // set once the reader has finished
    bool closing = false;                     // close() has begun
    bool close_in_flight = false;             // the transport's close() runs
    std::optional<detail::WsReadResult> close_outcome;  // what it gave
    std::shared_ptr<AsyncWaiter> close_done;  // woken when it returns
    // Mirrors open() for is_open(), since `end` and `closing` may be read on the loop thread only.
    std::atomic<bool> usable{true};           // open(), readable from any thread
    std::string abort_reason;                 // why this side dropped the connection
    std::shared_ptr<AsyncWaiter> receiver;     // the receive() waiting, if any
    std::shared_ptr<AsyncWaiter> reader_room;  // the reader waiting for room in the inbox
    std::vector<std::shared_ptr<AsyncWaiter>> end_waiters;
    bool writing = false;
    std::deque<std::shared_ptr<AsyncWaiter>> write_waiters;
    asio::cancellation_signal pinger_stop;
    std::shared_ptr<AsyncWaiter> pong_waiter;
    std::string expected_pong;
    // Numbers the pings, so that each one carries a payload of its own.
    unsigned ping_count = 0;

    std::string describe(std::string_view what) const {
        return "WebSocket connection to " + url.redacted + " " + std::string(what);
    }

    bool open() const { return !end && !closing; }
    // Must follow every change of `end` or `closing`, or is_open() reports a stale state.
    void update_usable() { usable = open(); }

    // The next thing receive() should hand out, if any.
    std::optional<WebSocketEvent> take() {
        // Queued messages go out before the end event, so whatever was read before the connection
        // ended is still delivered.
        if (!inbox.empty()) {
            WebSocketEvent event = std::move(inbox.front());
            inbox.pop_front();
            if (reader_room) reader_room->wake();
            return event;
        }
        return end;
    }

    // Drops the connection from this side; the reader then ends with `reason`.
    void abort(std::string reason) {
        if (end) return;
        // The first reason wins. A later failure is often just a result of the first abort and
        // would hide the real cause.
        if (abort_reason.empty()) abort_reason = std::move(reason);
        transport->abort();
        // A reader paused on a full inbox has no read pending that the transport's abort could
        // fail. It must be woken to see abort_reason, leave its wait and read once more.
        if (reader_room) reader_room->wake();
    }

    // Turns the reader's last result into the one end event and releases everything that waits for
    // it. An abort by this side outranks what the transport reported; after that a close frame
    // counts as closed or failed by its code, and any other result as failed.
    void finish(detail::WsReadResult result) {
        // A read that our own close handshake took over says nothing; the
        // handshake's outcome does.
        if (close_outcome && result.kind == detail::WsReadResult::Kind::failed) result = *close_outcome;
        WebSocketEvent event;
        event.close_code = result.kind == detail::WsReadResult::Kind::closed ? result.close_code : 0;
        // A close frame without a status code reads as 1005 (RFC 6455, 7.1.5).
        if (result.kind == detail::WsReadResult::Kind::closed && event.close_code == 0) event.close_code = 1005;
        // Normal closure, going away and no status given are clean ends. A code such as 1011 gives
        // a failed event instead.
        const bool clean_code = event.close_code == 1000 || event.close_code == 1001 || event.close_code == 1005;
        if (!abort_reason.empty()) {
            event.kind = WebSocketEvent::Kind::failed;
            event.data = describe("ended abnormally: " + abort_reason);
        } else if (result.kind == detail::WsReadResult::Kind::closed) {
            std::string what = "code " + std::to_string(event.close_code);
            if (!result.detail.empty()) what += " (" + peer_text_for_log(result.detail, url.secrets) + ")";
            event.kind = clean_code ? WebSocketEvent::Kind::closed : WebSocketEvent::Kind::failed;
            event.data = describe(clean_code ? "closed: " + what : "ended abnormally: close frame with " + what);
        } else {
            event.kind = WebSocketEvent::Kind::failed;
            event.data = describe("ended abnormally: " + result.detail);
        }
        // Set before the wake-ups below, because a woken receive() calls take() again and must
        // find it.
        end = std::move(event);
        update_usable();
        transport->abort();  // whatever Beast left open
        pinger_stop.emit(asio::cancellation_type::terminal);
        if (receiver) receiver->wake();
        // The list is emptied first: a woken wait_for_end() erases its own entry from end_waiters,
        // which must not disturb this loop.
        for (auto& waiter : std::exchange(end_waiters, {})) waiter->wake();
    }

    void pong(std::string_view payload) {
        // Only the payload of the current ping counts. A late answer to an earlier ping, or an
        // unsolicited pong, does not keep the connection alive.
        if (pong_waiter && payload == expected_pong) pong_waiter->wake();
    }

    // Writes (messages, pings, close) one at a time, as Beast requires.
    asio::awaitable<void> lock_writes() {
        // A loop, not a single test: between the wake-up and the moment this coroutine resumes,
        // another one may have found `writing` false and taken the lock.
        while (writing) {
            auto waiter = std::make_shared<AsyncWaiter>();
            write_waiters.push_back(waiter);
            try {
                co_await AsyncWaiter::wait(waiter);
            } catch (...) {
                // A cancelled waiter must leave the queue, or unlock_writes() would spend its
                // single wake-up on it while the writers behind it sleep on.
                std::erase(write_waiters, waiter);
                throw;
            }
        }
        writing = true;
    }

    void unlock_writes() {
        writing = false;
        if (!write_waiters.empty()) {
            auto next = std::move(write_waiters.front());
            write_waiters.pop_front();
            next->wake();
        }
    }

    // Releases a lock that the caller has already taken with lock_writes(). Create it right after
    // that call, so that a throw, a co_return or a cancellation during the write still lets the
    // next writer in.
    struct WriteLock {
        Impl& impl;
        ~WriteLock() { impl.unlock_writes(); }
    };

    // Refers to the waiter while a coroutine waits on it, whichever way the wait ends.
    struct WaiterSlot {
        std::shared_ptr<AsyncWaiter>& slot;
        ~WaiterSlot() { slot.reset(); }
    };
};

namespace {

using Impl = WebSocket::Impl;

// Returns once finish() has run, at once if it already has. It wakes on the end of the reader, not
// on the end of a close handshake.
asio::awaitable<void> wait_for_end(std::shared_ptr<Impl> self) {
    if (self->end) co_return;
    auto waiter = std::make_shared<AsyncWaiter>();
    self->end_waiters.push_back(waiter);
    struct Leave {
        Impl& impl;
        const AsyncWaiter* waiter;
        // Covers a cancelled wait. After a normal end finish() has already taken the list, and
        // nothing is found to erase.
        ~Leave() {
            std::erase_if(impl.end_waiters, [this](const auto& w) { return w.get() == waiter; });
        }
    } leave{*self, waiter.get()};
    co_await AsyncWaiter::wait(waiter);
}

// The deadline side of a first_of race. The abort happens only if the sleep runs its full length;
// a cancellation during the sleep throws past it.
asio::awaitable<void> abort_after(std::shared_ptr<Impl> self, Duration limit, std::string reason) {
    co_await self->clock->async_sleep_for(limit);
    self->abort(std::move(reason));
}

// The one outstanding read, for the connection's whole life.
asio::awaitable<void> read_loop(std::shared_ptr<Impl> self) {
    for (;;) {
        // With 16 messages queued no read is started, so a slow receiver holds back the peer
        // instead of filling memory. take() wakes the reader when one leaves. An abort also ends
        // the pause, because nobody may ever call receive() again.
        while (self->inbox.size() >= kMaxQueued && self->abort_reason.empty()) {
            self->reader_room = std::make_shared<AsyncWaiter>();
            Impl::WaiterSlot slot{self->reader_room};
            co_await AsyncWaiter::wait(self->reader_room);
        }
        std::string payload;
        const detail::WsReadResult result = co_await self->transport->read(payload);
        if (result.kind == detail::WsReadResult::Kind::text || result.kind == detail::WsReadResult::Kind::binary) {
            const auto kind = result.kind == detail::WsReadResult::Kind::text ? WebSocketEvent::Kind::text
                                                                              : WebSocketEvent::Kind::binary;
            self->inbox.push_back(WebSocketEvent{kind, std::move(payload), 0});
            if (self->receiver) self->receiver->wake();
            continue;
        }
        // A close handshake under way can make this read fail before its own result is known.
        // Waiting for it lets finish() use close_outcome.
        if (self->close_in_flight) co_await AsyncWaiter::wait(self->close_done);
        self->finish(result);
        co_return;
    }
}

// Keep-alive. Ends by cancellation (pinger_stop) when the connection ends.
asio::awaitable<void> ping_loop(std::shared_ptr<Impl> self) {
    // One round is a sleep, a ping and a wait for its pong. The next sleep starts after the pong,
    // so pings never overlap. With an interval of 20 s and a ping_timeout of 10 s, a silent peer
    // is dropped about 30 s after the round began.
    for (;;) {
        co_await self->clock->async_sleep_for(self->options.ping_interval);
        if (!self->open()) co_return;
        auto pong = std::make_shared<AsyncWaiter>();
        // The waiter and the payload are in place before the ping is written, so even an immediate
        // pong finds them.
        self->pong_waiter = pong;
        self->expected_pong = std::to_string(++self->ping_count);
        Impl::WaiterSlot slot{self->pong_waiter};
        {
            // This block holds the write lock for the ping alone. Keeping it during the wait for
            // the pong would block every send for up to ping_timeout.
            co_await self->lock_writes();
            Impl::WriteLock lock{*self};
            // The wait for the lock may have been long enough for a close to begin or the
            // connection to end.
            if (!self->open()) co_return;
            try {
                co_await self->transport->ping(self->expected_pong);
            } catch (const boost::system::system_error&) {
                co_return;  // the reader reports the broken connection
            }
        }
        if (!self->open()) co_return;
        const std::size_t winner = co_await detail::first_of(AsyncWaiter::wait(pong),
                                                             self->clock->async_sleep_for(self->options.ping_timeout));
        if (winner == 1) {
            self->abort("keepalive ping timeout");
            co_return;
        }
    }
}

asio::awaitable<void> open_transport(std::shared_ptr<Impl> self) {
    try {
        // The order of the handlers matters: Boost's system_error is itself a runtime_error, so
        // the second handler would otherwise catch the cancellation too and turn it into a
        // ConnectionError.
        co_await self->transport->open(self->url);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // the time-out, or the caller's cancellation
        throw ConnectionError(self->describe("failed: " + detail::describe_error(e.code())));
    } catch (const std::runtime_error& e) {
        throw ConnectionError(self->describe(std::string("failed: ") + e.what()));
    }
}

asio::awaitable<void> close_handshake(std::shared_ptr<Impl> self) {
    {
        co_await self->lock_writes();
        Impl::WriteLock lock{*self};
        // The connection may have ended while this waited behind another writer; then there is
        // nothing left to close.
        if (!self->end) {
            self->close_done = std::make_shared<AsyncWaiter>();
            self->close_in_flight = true;
            struct Done {
                Impl& impl;
                // Runs on failure and cancellation as well, since a reader waiting on close_done
                // would otherwise never reach finish().
                ~Done() {
                    impl.close_in_flight = false;
                    if (impl.close_done) impl.close_done->wake();
                }
            } done{*self};
            // Stored before `done` is destroyed, so the woken reader finds the outcome.
            self->close_outcome = co_await self->transport->close();
        }
    }
    co_await wait_for_end(self);
}

asio::awaitable<void> close_connection(std::shared_ptr<Impl> self, Duration timeout) {
    if (self->end) co_return;
    // Only the first caller runs the handshake. Later callers wait for the same end, each with its
    // own deadline, and the shortest one can abort the connection for all.
    const bool first = !self->closing;
    self->closing = true;
    self->update_usable();
    auto closing = first ? close_handshake(self) : wait_for_end(self);
    auto deadline = abort_after(self, timeout, "no closing handshake within the time-out");
    co_await detail::first_of(std::move(closing), std::move(deadline));
    // When the deadline wins, abort() has only asked for the end. Waiting here means that `end` is
    // set whenever this returns normally.
    co_await wait_for_end(self);  // after an abort the reader ends promptly
}

}  // namespace

// ---------------------------------------------------------------- WebSocket

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Takes the state over and leaves the source with a null impl_, so its destructor does not abort
// the connection. `connection` must not be null.
WebSocket::WebSocket(std::unique_ptr<WebSocket> connection) : impl_(std::move(connection->impl_)) {}

WebSocket::~WebSocket() {
    if (!impl_) return;  // taken over by another object
    // Runs at once on the executor's own thread and is queued from any other. The captured
    // shared_ptr keeps the state alive until then, and the abort makes the reader finish and let
    // go of it.
    asio::dispatch(impl_->ex, [impl = impl_] { impl->abort("the connection object was destroyed"); });
}

const std::string& WebSocket::url() const noexcept { return impl_->url.redacted; }

bool WebSocket::is_open() const noexcept { return impl_->usable; }

// Checks the arguments, opens the transport against a deadline, and starts the reader and the
// pinger only on an open connection. Errors surface when the result is awaited, as it is a
// coroutine; url is taken by value so that it lives in the frame.
asio::awaitable<std::unique_ptr<WebSocket>> WebSocket::connect(std::string url, WebSocketOptions options,
                                                                 std::shared_ptr<Clock> clock) {
    if (!clock) clock = default_clock();
    detail::WsUrl parsed = detail::parse_ws_url(url);
    if (options.max_message_size == 0) throw ValueError("WebSocket max_message_size must be positive");

    const auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(ex, std::move(parsed), std::move(options), std::move(clock));
    impl->transport = impl->url.tls ? detail::make_tls_transport(ex, impl->options)
                                    : detail::make_plain_transport(ex, impl->options);
    // The transport belongs to the state, so the callback cannot outlive it.
    impl->transport->on_pong = [raw = impl.get()](std::string_view payload) { raw->pong(payload); };

    auto opening = open_transport(impl);
    auto deadline = abort_after(impl, impl->options.open_timeout, "timed out during opening handshake");
    // Not inside the if-condition: g++ 12 generated a crashing coroutine for that form.
    const std::size_t winner = co_await detail::first_of(std::move(opening), std::move(deadline));
    // abort_after() has already dropped the half-open transport by now.
    if (winner == 1) throw TimeoutError(impl->describe("timed out during opening handshake"));

    asio::co_spawn(ex, read_loop(impl), asio::detached);
    // A zero or negative ping_interval turns keep-alive off.
    if (impl->options.ping_interval > Duration::zero()) {
        asio::co_spawn(ex, ping_loop(impl),
                       asio::bind_cancellation_slot(impl->pinger_stop.slot(), asio::detached));
    }
    co_return std::unique_ptr<WebSocket>(new WebSocket(impl));
}

asio::awaitable<WebSocketEvent> WebSocket::receive_until(std::optional<Duration> timeout) {
    // A local owner, so the state survives if the WebSocket is destroyed while this waits.
    const std::shared_ptr<Impl> self = impl_;
    // There is one receiver slot, and a second call would overwrite it and leave the first without
    // a wake-up.
    if (self->receiver) throw RuntimeError(self->describe("already has a receive() waiting"));
    if (auto event = self->take()) co_return std::move(*event);
    self->receiver = std::make_shared<AsyncWaiter>();
    Impl::WaiterSlot slot{self->receiver};
    if (timeout) {
        // Which side won is not looked at. take() below decides, so a message that arrives just as
        // the time runs out is still returned.
        co_await detail::first_of(AsyncWaiter::wait(self->receiver), self->clock->async_sleep_for(*timeout));
    } else {
        co_await AsyncWaiter::wait(self->receiver);
    }
    if (auto event = self->take()) co_return std::move(*event);
    co_return WebSocketEvent{};  // the time-out
}

asio::awaitable<WebSocketEvent> WebSocket::receive() {
    return receive_until(std::nullopt);
}

asio::awaitable<WebSocketEvent> WebSocket::receive(Duration timeout) {
    return receive_until(timeout);
}

// The text is not copied here, so the caller must keep it alive until the send has completed.
asio::awaitable<void> WebSocket::send_text(std::string_view text) {
    const std::shared_ptr<Impl> self = impl_;
    const auto refuse = [&self] {
        // After the end the error repeats the text of the end event, so a sender learns the same
        // cause as a receiver.
        return ConnectionError(self->end ? self->end->data : self->describe("is closing"));
    };
    if (!self->open()) throw refuse();
    co_await self->lock_writes();
    Impl::WriteLock lock{*self};
    // Asked again because the connection may have closed while this send waited for its turn.
    if (!self->open()) throw refuse();
    try {
        co_await self->transport->write_text(text);
    } catch (const boost::system::system_error& e) {
        // An abort by this side can fail the write with the same code. An empty abort_reason tells
        // the caller's own cancellation apart; with a reason set, the send fails as a
        // ConnectionError.
        if (e.code() == asio::error::operation_aborted && self->abort_reason.empty()) {
            // The caller's cancellation: a half-written message leaves the
            // stream unusable, so the connection goes too.
            self->abort("a send was cancelled");
            throw;
        }
        self->abort("send failed: " + detail::describe_error(e.code()));
        throw ConnectionError(self->describe("failed to send: " + detail::describe_error(e.code())));
    }
}

asio::awaitable<void> WebSocket::close(Duration timeout) {
    co_await close_connection(impl_, timeout);
}

// Touches the state directly, so it belongs on the loop thread, unlike request_stop().
void WebSocket::abort() { impl_->abort("dropped by this side"); }

void WebSocket::request_stop() {
    // Posting makes this callable from any thread. The weak pointer keeps a queued request from
    // prolonging the connection's life; if the state is gone or already closing, nothing happens.
    asio::post(impl_->ex, [weak = std::weak_ptr<Impl>(impl_)] {
        const auto self = weak.lock();
        if (!self || !self->open()) return;
        asio::co_spawn(self->ex, close_connection(self, self->options.close_timeout), asio::detached);
    });
}

}  // namespace norvik::core
