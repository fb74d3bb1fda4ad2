#pragma once
// WebSocket: one client connection (ws:// or wss://) for the package's
// stream clients, driven by Asio coroutines.
//
// What it promises:
// - One read stays outstanding while the connection is open (it pauses only
//   while 16 messages wait unreceived); a receive time-out is a separate
//   timer and never cancels that read (a cancelled read would leave the
//   connection fit only for closing). Pongs are seen only by that read, so a
//   consumer that leaves 16 messages waiting past the ping time-out loses
//   the connection.
// - Every time-out, keep-alive ping and sleep runs on the Clock given to
//   connect() (null: default_clock()), so tests drive them with a
//   ManualClock.
// - Keep-alive: a ping every `ping_interval`; no pong within `ping_timeout`
//   ends the connection abnormally. A peer that stays silent but answers
//   pings only ever produces receive time-outs.
// - The end of a connection is either clean (a close handshake with code
//   1000, 1001, or none given, which reads as 1005) or abnormal (anything else: a dropped connection, a
//   missing pong, a close frame with another code, a message over the size
//   limit); receive() tells the two apart.
// - Every error text and end description names the URL without its query
//   string (nor user info), so credentials in the query never reach a log
//   line or an exception.
// - TLS (wss://) verifies the peer's certificate chain and host name, and
//   sends the host name as SNI.
//
// Threads: a connection belongs to the executor of the coroutine that
// called connect(). Await its members only from coroutines on that
// executor; url(), is_open() and request_stop() are safe from any thread.
// Destroy the object while its io_context still exists.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"

namespace norvik::core {

struct WebSocketOptions {
    // Time between keep-alive pings; zero turns keep-alive off.
    Duration ping_interval = std::chrono::seconds(30);
    // A ping not answered within this ends the connection abnormally.
    Duration ping_timeout = std::chrono::seconds(20);
    // One bound on name resolution, TCP connect, TLS handshake and upgrade.
    Duration open_timeout = std::chrono::seconds(10);
    // The bound request_stop() gives the close handshake.
    Duration close_timeout = std::chrono::seconds(10);
    // Larger incoming messages end the connection abnormally.
    std::size_t max_message_size = std::size_t{1} << 20;
    // PEM certificates trusted in addition to the system's (for test
    // servers with a certificate of their own).
    std::string extra_ca_pem;
};

// What receive() gives: a frame, a time-out, or the end of the connection.
struct WebSocketEvent {
    enum class Kind {
        text,     // a text message; `data` is its payload
        binary,   // a binary message; `data` is its payload
        timeout,  // nothing arrived in time; the connection stays open
        closed,   // clean end: close handshake with code 1000, 1001 or 1005 (none given)
        failed,   // abnormal end
    };
    Kind kind = Kind::timeout;
    // The payload of a message; for an end, its description (with the URL,
    // without query), e.g. "WebSocket connection to wss://h/ws/market ended
    // abnormally: keepalive ping timeout".
    std::string data;
    // The code of the close frame received from the peer (1000, 1001, 1011,
    // ...; 1005 for a close frame without a code), or 0 when no close frame
    // was received.
    int close_code = 0;

    bool is_message() const noexcept { return kind == Kind::text || kind == Kind::binary; }
    bool is_end() const noexcept { return kind == Kind::closed || kind == Kind::failed; }
};

class WebSocket {
public:
    // Opens a connection to `url` (ws:// or wss://; a query string is sent
    // as part of the request target). Fails with ValueError for a URL that is
    // not ws:// or wss:// or has no host, with TimeoutError when the opening
    // takes longer than options.open_timeout, and with ConnectionError for
    // any other failure (refused, unreachable, TLS verification, upgrade
    // refused with an HTTP status). A cancellation of the calling coroutine
    // passes through as operation_aborted.
    // Pass named arguments, not temporaries (`connect(url, {}, ...)`): g++ 12
    // destroys the temporaries of a co_await expression twice.
    static boost::asio::awaitable<std::unique_ptr<WebSocket>> connect(
        std::string url, WebSocketOptions options = {}, std::shared_ptr<Clock> clock = nullptr);

    // Ends the connection at once (no close handshake) if still open.
    virtual ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // The URL without query string or user info: the form every message uses.
    const std::string& url() const noexcept;

    // True until the connection has ended (or a close has begun).
    bool is_open() const noexcept;

    // The next message, in arrival order. Without a timeout it waits for as
    // long as it takes. Once the connection has ended, the messages that
    // arrived before the end come first, then the end event, again on every
    // later call. Only one receive() at a time (RuntimeError otherwise).
    // Cancellable through the coroutine's slot; a cancelled receive loses no
    // message. (Virtual for test doubles of a receive that does not listen
    // to its slot; abort() still ends such a wait.)
    virtual boost::asio::awaitable<WebSocketEvent> receive();
    virtual boost::asio::awaitable<WebSocketEvent> receive(Duration timeout);

    // Sends one text message. ConnectionError when the connection has ended
    // or is closing, or when the write fails.
    boost::asio::awaitable<void> send_text(std::string_view text);

    // Clean close: sends a close frame (code 1000) and waits for the peer's,
    // at most `timeout`, after which the connection is dropped. Returns when
    // the connection has ended; never fails except by cancellation. Closing
    // an ended connection does nothing.
    boost::asio::awaitable<void> close(Duration timeout);

    // Thread-safe: asks the connection's loop to close it (as close() with
    // options.close_timeout). Returns at once; a pending receive() then sees
    // the end.
    void request_stop();

    // Drops the connection at once, without a close handshake: the socket is
    // closed, so the pending read returns, and receive() then gives the
    // abnormal end "ended abnormally: dropped by this side". For a stop that
    // gave up waiting; on the connection's executor. Does nothing once the
    // connection has ended.
    void abort();

    struct Impl;  // the connection's state, shared with its coroutines

protected:
    // Takes over `connection` (which is then empty and may only be
    // destroyed): for test doubles that change how a member behaves.
    explicit WebSocket(std::unique_ptr<WebSocket> connection);

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    boost::asio::awaitable<WebSocketEvent> receive_until(std::optional<Duration> timeout);
    std::shared_ptr<Impl> impl_;
};

}  // namespace norvik::core
