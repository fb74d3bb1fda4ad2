#pragma once
// norvik.tick_stream: TickStream, the shared base of the public tick streams
// TickFeed (norvik.tick_feed) and Streamer (norvik.streamer).
//
// A stream owns one PSXPulseClient for its whole life and adds no parsing,
// caching, filtering or reconnection of its own: every value that reaches a
// tick callback is the client's TickData. The base fixes what both streams
// share: the stream URL, the client's construction, the callback
// registration and the run around one stream.
//
// Stream URL: `ws_url` trimmed of surrounding ASCII blanks; when empty, the
// settings object's resolve_backend_ws_base(paper). A URL that contains
// "/ws/" is used unchanged; any other loses its trailing "/" characters and
// gets "/ws/market" appended. The credentials go to the client unchanged; it
// chooses among them when it connects (key pair, else the trimmed token,
// else none), percent-encodes them into the query, never logs them and warns
// once when they would travel over plain ws:// to a host that is not
// loopback. Nothing here logs the URL.
//
// A stream lasts until the client stops: a dropped connection is the
// client's to recover (it reconnects for as long as it runs), so a drop
// never ends a stream. It ends with a stop (stop_stream(), request_stop(),
// or the client stopped by other means) or with the cancellation of the
// coroutine that runs it; it then stops the client and returns normally.
//
// Threads: the client's connection, its receive task and every tick callback
// run on the loop that runs the stream ("the streaming loop"). The members
// are safe from any thread; request_stop() posts the stop to the streaming
// loop. Destroy a stream only after its run has returned, and while the loop
// that ran it (for a coroutine run, the caller's) still exists.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/data/pulse_client.hpp"

namespace boost::asio {
class io_context;
}

namespace norvik::tick_stream {

using TickData = data::pulse_client::TickData;
using TickCallback = data::pulse_client::PSXPulseClient::TickCallback;

// The constructor options both streams share.
struct StreamOptions {
    // Account API key pair: the preferred credentials.
    std::optional<std::string> api_key{};
    std::optional<std::string> secret_key{};
    // An already exchanged stream token (the older form).
    std::optional<std::string> token{};
    // Paper (true) or live backend, for the base taken from the settings.
    bool paper = true;
    // Overrides the WebSocket base URL (or gives the full stream URL).
    std::optional<std::string> ws_url{};
    // The client's time source (receive time-out, reconnection waits); null:
    // core::default_clock().
    std::shared_ptr<core::Clock> clock{};
};

// The stream URL for `ws_url` (see the file comment). A settings failure
// (no settings object, base not set) propagates.
std::string stream_url(const std::optional<std::string>& ws_url, bool paper);

class TickStream {
public:
    TickStream(const TickStream&) = delete;
    TickStream& operator=(const TickStream&) = delete;

    // The owned client (its URL, subscriptions, state).
    data::pulse_client::PSXPulseClient& client() noexcept { return *client_; }
    const data::pulse_client::PSXPulseClient& client() const noexcept { return *client_; }

    // Any thread: asks the streaming loop to stop the client and returns at
    // once. Without a stream running it does nothing. Never throws.
    void request_stop() noexcept;

protected:
    explicit TickStream(const StreamOptions& options);
    ~TickStream();

    // Starts the client with `symbols` (empty: its subscription set stays),
    // logs `connected_line` at info level on the stream's logger, waits for
    // the client to stop and stops it (a stop requested while connecting is
    // honoured once connected). A failed connect raises ConnectionError
    // `connect_failure` (the client is not stopped: it already is, or it
    // belongs to a stream already running). A cancellation of the awaiting
    // coroutine is absorbed; any other failure of the wait propagates after
    // the client's stop.
    boost::asio::awaitable<void> run_stream(std::vector<std::string> symbols, std::string_view logger_name,
                                            std::string_view connect_failure, std::string connected_line);

    // Stops the client: awaited on the streaming loop it stops it directly
    // (its failures propagate); awaited elsewhere it posts the stop there and
    // waits, on the caller's executor, until the client has left the running
    // state. Without a stream running it awaits the client's stop on the
    // caller's executor, which does nothing for a client that is not running.
    boost::asio::awaitable<void> stop_stream();

    void register_callback(TickCallback callback);

    // The event loop of a blocking run, made on first use. It lives as long
    // as the stream: the client's connection objects belong to the loop they
    // were opened on and must not outlive it. One blocking run at a time.
    boost::asio::io_context& blocking_loop();

private:
    struct Run;  // one run of run_stream(): its loop and whether a stop came
    std::shared_ptr<Run> claim(const boost::asio::any_io_executor& loop);
    void release(const std::shared_ptr<Run>& run);

    // Declared before the client, so that it dies after it.
    std::unique_ptr<boost::asio::io_context> blocking_loop_;
    std::unique_ptr<data::pulse_client::PSXPulseClient> client_;
    mutable std::mutex mutex_;
    std::shared_ptr<Run> run_;  // the stream running now, if any
};

}  // namespace norvik::tick_stream
