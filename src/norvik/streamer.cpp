/*
 * Forwards callbacks, runs and stops to the TickStream base, supplying this stream's own logger
 * name and messages.
 */
#include "norvik/streamer.hpp"

#include <utility>

namespace norvik::streamer {

namespace asio = boost::asio;

Streamer::Streamer(StreamerOptions options) : TickStream(options) {}

void Streamer::on_tick(TickCallback callback) { register_callback(std::move(callback)); }

asio::awaitable<void> Streamer::run(std::optional<std::vector<std::string>> symbols) {
    // A missing list becomes an empty vector, so run_stream() receives one form for both cases.
    std::vector<std::string> wanted = symbols ? std::move(*symbols) : std::vector<std::string>{};
    co_await run_stream(std::move(wanted), kLoggerName, kConnectFailure, std::string(kConnectedLine));
}

asio::awaitable<void> Streamer::stop() { co_await stop_stream(); }

}  // namespace norvik::streamer
