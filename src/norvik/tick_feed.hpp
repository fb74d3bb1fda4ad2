#pragma once
// norvik.tick_feed: TickFeed, the public tick stream for user code, blocking
// (start) or from a coroutine (start_async).
//
// It owns one PSXPulseClient (through TickStream, which documents the URL
// rule, the credentials and the end of a stream), keeps the list of symbols
// the user asked for, hands the user's tick callbacks to the client and
// starts and stops it. Every value a callback receives is the client's
// TickData; callbacks run synchronously on the streaming loop, in
// registration order, and an exception from one is logged by the client
// ("Tick callback error: ...") without ending the stream. A callback
// registered twice runs twice; there is no way to unregister one.
//
// The symbol list reaches the client when a stream starts (replacing its
// subscription set); subscribe() and unsubscribe() keep the client's set in
// step at any time. That set is the client's local bookkeeping: it is not
// sent to the backend and filters no tick.
//
// A stream lasts until stop() (or stop_async(), or the cancellation of the
// coroutine that awaits start_async()): connection drops are recovered by
// the client and do not end it. A stopped feed can be started again with the
// same client, callbacks and subscriptions.
//
// Logs through the logger "norvik.tick_feed". Threads: every member is safe
// from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/tick_stream.hpp"

namespace norvik::tick_feed {

using TickData = tick_stream::TickData;
using TickCallback = tick_stream::TickCallback;

inline constexpr std::string_view kLoggerName = "norvik.tick_feed";
inline constexpr std::string_view kConnectFailure = "TickFeed: failed to connect to backend WebSocket";

struct TickFeedOptions {
    std::optional<std::string> api_key{};
    std::optional<std::string> secret_key{};
    std::optional<std::string> token{};
    // The initial subscription list; upper-cased (not trimmed), in order,
    // duplicates kept.
    std::vector<std::string> symbols{};
    bool paper = true;
    std::optional<std::string> ws_url{};
    // The client's time source; null: core::default_clock().
    std::shared_ptr<core::Clock> clock{};
};

class TickFeed : public tick_stream::TickStream {
public:
    // Builds the client; connects nothing and validates no credential. A
    // settings failure (when the base must come from the settings)
    // propagates.
    explicit TickFeed(TickFeedOptions options = {});

    // Registers `callback` with the client; returns the feed for chaining.
    TickFeed& on_tick(TickCallback callback);

    // `symbol` trimmed and upper-cased: appended when not in the list yet;
    // then the client's add_symbol (also when it was there).
    void subscribe(const std::string& symbol);
    // `symbol` trimmed and upper-cased: every equal entry removed; then the
    // client's remove_symbol (which also drops its cached tick). An absent
    // symbol is no error.
    void unsubscribe(const std::string& symbol);

    // The symbol list, in order.
    std::vector<std::string> symbols() const;

    // Blocking: runs start_async() on a new event loop of its own until the
    // stream ends. A user interrupt (SIGINT) stops the stream and start()
    // returns normally. ConnectionError kConnectFailure when the connect
    // fails. Called from a thread that is running an Asio event loop:
    // RuntimeError, and nothing is started (use start_async() there).
    void start();

    // Starts the client with the symbol list (an empty list keeps the
    // client's set); ConnectionError kConnectFailure when that fails (also
    // when the feed is already streaming: the first stream goes on). Then
    // logs "TickFeed connected — streaming ['OGDC', 'HBL']" (or "... all
    // symbols"), waits until the client stops and stops it.
    boost::asio::awaitable<void> start_async();

    // Asks the streaming loop to stop the stream and returns at once, from
    // any thread (a tick callback included). Without a stream it does
    // nothing. Never throws.
    void stop() noexcept;

    // Stops the client (see TickStream::stop_stream); failures propagate.
    boost::asio::awaitable<void> stop_async();

private:
    mutable std::mutex symbols_mutex_;
    std::vector<std::string> symbols_;
};

}  // namespace norvik::tick_feed
