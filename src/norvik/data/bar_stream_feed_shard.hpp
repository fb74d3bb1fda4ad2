#pragma once
// Internal to norvik.data.bar_stream_feed: MarketStreamShard, one connection
// of the feed to the backend market stream "/ws/market".
//
// It connects (the token percent-encoded in the query string), runs one
// receive task on the loop, answers the backend's "ping" messages with a
// "pong" echoing their "timestamp", turns heartbeats ("hb") into price pulses
// ("market_prices"), keeps each symbol's last pulse price and receipt time
// (for at most BarStreamFeed::MAX_SYMBOLS symbols besides `symbols`),
// optionally delivers up to ten interpolated virtual "market_ticks" messages
// between two pulses of a symbol (before the pulse itself), and hands every
// other message to the message handler. It sends nothing but pongs.
//
// Connection settings: keep-alive pings every 30 s, answered within 20 s;
// 10 s to open (TCP, TLS and upgrade together); messages up to 1 MiB; 5 s for
// the close handshake at stop.
//
// When the connection ends while running (a clean close with code 1000, 1001
// or 1005, or any abnormal end) `running` turns false, the end is logged, and
// the task reconnects: "Reconnecting in {delay}s", a sleep, then the
// connecting, connected or connect-failed lines; the delay starts at 1.0 s,
// doubles up to 60 s while attempts fail, and starts again at 1.0 after a
// success. stop() ends the retries at once.
//
// Every now and every sleep goes through the shard's Clock. Log lines start
// with "Shard {id}: " and go to "norvik.data.bar_stream_feed"; URLs in them
// carry no query string, and error texts (which may quote the stream) pass
// through core::peer_text_for_log.
//
// Threads: everything runs on the loop that awaited start(), except
// running(), which any thread may read.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/data/bar_stream_feed.hpp"

namespace norvik::data::bar_stream_feed {

struct MarketStreamShardOptions {
    int shard_id = 0;
    // The feed's symbols: never sent; their last pulses are kept beyond the
    // symbol bound.
    std::vector<std::string> symbols{};
    // The stream URL without credentials.
    std::string websocket_url{};
    // Called with every delivered message, synchronously on the loop.
    std::function<void(const Json&)> message_handler{};
    std::optional<std::string> token{};
    bool enable_virtual_ticks = false;
    std::shared_ptr<core::Clock> clock{};  // default_clock() when null
    WebSocketConnector connector{};        // core::WebSocket::connect when null
    // Where `running` is kept (so an owner can read it from any thread); a
    // flag of its own when null. Set false at construction.
    std::shared_ptr<std::atomic<bool>> running_flag{};
};

class MarketStreamShard {
public:
    // The connection settings described above.
    static core::WebSocketOptions connection_options();

    explicit MarketStreamShard(MarketStreamShardOptions options);
    // A running receive task is cancelled (on the loop) and its connection
    // dropped. Destroy the shard on its loop thread, or after that loop has
    // stopped running but while its io_context still exists.
    ~MarketStreamShard();
    MarketStreamShard(const MarketStreamShard&) = delete;
    MarketStreamShard& operator=(const MarketStreamShard&) = delete;

    int shard_id() const noexcept;
    const std::vector<std::string>& symbols() const noexcept;
    const std::string& websocket_url() const noexcept;
    bool enable_virtual_ticks() const noexcept;

    // True from a successful connect until stop or the end of the
    // connection. Any thread.
    bool running() const noexcept;
    // Whether a connection object is held (also an ended one).
    bool has_connection() const noexcept;

    // Logs the connecting line, opens the connection and launches the
    // receive task; returns without waiting for a message. On failure:
    // `running` false, the connect-failed line, and the error is raised. A
    // cancellation passes through. Warns when a token goes over ws:// to a
    // host that is not loopback. A stop() (or the shard's destruction) while
    // the connection is being opened ends the start as cancelled
    // (operation_aborted): the connection is dropped and no task launched.
    boost::asio::awaitable<void> start();
    // `running` false; cancels the receive task (and any reconnect) and waits
    // for it, emitting the cancellation again every 100 ms of the clock, for
    // at most 2 s; closes the connection (at most 5 s), drops it and logs
    // "Disconnected" when one was held. A task still running after 2 s is
    // given up on: the connection's socket is closed at once (no close
    // handshake), the warning "Gave up waiting for the receive task to end
    // after 2.0s; its connection was dropped" is logged, and the stop goes
    // on as above. On any error (the task's own, or a cancellation of this
    // stop) the connection is dropped before the error is raised.
    boost::asio::awaitable<void> stop();

    // ---- Internal, public for tests ----------------------------------------
    // The URL connected to: websocket_url, then, for a non-blank token,
    // "?" (or "&" when the URL holds a "?"), "token=" and the trimmed token
    // percent-encoded.
    std::string _connect_url() const;
    // One received frame, on the loop: invalid JSON is dropped silently; a
    // "ping" gives the pong text to send (one-line JSON form); anything else
    // is handled (_handle_message) and gives none. A JSON value that is not
    // an object is a TypeError.
    std::optional<std::string> _handle_text(std::string_view text);
    // Steps after parsing for a message that is not a ping: "hb" becomes
    // "market_prices"; a price pulse delivers its virtual ticks and updates
    // the last pulses; then the message goes to the handler (whose errors
    // propagate).
    void _handle_message(Json message);
    // The virtual ticks for one symbol of one pulse (nothing when disabled,
    // for the symbol's first pulse, when the gap is under 2 s, or unless both
    // prices are finite and above 0). Handler errors propagate.
    void _emit_virtual_ticks(std::string_view symbol, double new_price, const core::DateTime& new_ts);
    // The symbol's last pulse (price, receipt time), if any.
    std::optional<std::pair<double, core::DateTime>> _last_pulse(std::string_view symbol) const;

    struct Core;  // state shared with the receive task

private:
    std::shared_ptr<Core> core_;
};

}  // namespace norvik::data::bar_stream_feed
