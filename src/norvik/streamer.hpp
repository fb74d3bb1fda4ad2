#pragma once
// norvik.streamer: Streamer, the lightweight asynchronous market stream for
// user code: it connects to the backend's "/ws/market" stream and calls the
// user's callbacks for each price pulse the backend sends.
//
// It owns one PSXPulseClient (through TickStream, which documents the URL
// rule, the credentials and the end of a stream) and adds to it only the
// choice of the URL, start and stop around one stream and two log lines.
// Every value a callback receives is the client's TickData; callbacks run
// synchronously on the loop that awaits run(), in registration order; an
// exception from one is logged by the client without ending the stream.
//
// Differences from TickFeed: symbols are an argument of run() (no subscribe
// or unsubscribe), on_tick() does not chain, there is no blocking start, and
// stop() is a coroutine whose failures propagate.
//
// Logs through the logger "norvik.streamer". Threads: every member is safe
// from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/tick_stream.hpp"

namespace norvik::streamer {

using TickData = tick_stream::TickData;
using TickCallback = tick_stream::TickCallback;

inline constexpr std::string_view kLoggerName = "norvik.streamer";
inline constexpr std::string_view kConnectFailure = "Streamer failed to connect to backend WebSocket";
inline constexpr std::string_view kConnectedLine = "Streamer connected; waiting for backend pulses…";

using StreamerOptions = tick_stream::StreamOptions;

class Streamer : public tick_stream::TickStream {
public:
    // Builds the client; connects nothing and validates no credential. A
    // settings failure (when the base must come from the settings)
    // propagates.
    explicit Streamer(StreamerOptions options = {});

    void on_tick(TickCallback callback);

    // Starts the client with `symbols` (none or empty: the client's set
    // stays; otherwise it becomes these, upper-cased); ConnectionError
    // kConnectFailure when that fails (also while a run is streaming: that
    // run goes on). Then logs kConnectedLine, waits until the client stops
    // and stops it.
    boost::asio::awaitable<void> run(std::optional<std::vector<std::string>> symbols = std::nullopt);

    // Stops the client (see TickStream::stop_stream); failures propagate. On
    // a streamer that never ran it does nothing.
    boost::asio::awaitable<void> stop();
};

}  // namespace norvik::streamer
