#pragma once
// Shared by the stream tests of the bar stream feed: the client side runs on
// a loop thread of its own against the loopback WebSocket server, and time
// moves only through a manual clock.

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "support/spawn.hpp"
#include "support/ws_server.hpp"

namespace norvik::data::bar_stream_feed::test {

using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;
using norvik::testing::WsTestServer;

// A token that would change the query if it were not encoded.
inline const std::string kToken = "tok&en #1%";
inline const std::string kEncodedToken = "tok%26en%20%231%25";

// Whether some sleeper wakes exactly `d` from now (and no one sooner).
inline bool wait_for_deadline(const core::ManualClock& clock, core::Duration d) {
    return wait_until([&] { return clock.next_deadline() == clock.monotonic() + d; });
}

// What the connector saw, for the tests to read from any thread.
struct ConnectLog {
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<core::WebSocketOptions> options;
};

// The real connector, trusting the test server's certificate and recording
// each attempt.
inline WebSocketConnector recording_connector(const WsTestServer& server, std::shared_ptr<ConnectLog> log) {
    const std::string ca = server.certificate_pem();
    return [ca, log](std::string url, core::WebSocketOptions options,
                     std::shared_ptr<core::Clock> clock) -> boost::asio::awaitable<std::unique_ptr<core::WebSocket>> {
        {
            std::lock_guard lock(log->mutex);
            log->urls.push_back(url);
            log->options.push_back(options);
        }
        options.extra_ca_pem = ca;
        co_return co_await core::WebSocket::connect(std::move(url), std::move(options), std::move(clock));
    };
}

// Runs a coroutine on the loop and waits for it; rethrows its error.
template <class F>
void run_on(LoopThread& loop, F make) {
    Spawned<void> task(loop.executor(), std::move(make));
    if (!task.wait()) throw std::runtime_error("the coroutine did not finish in time");
    task.get();
}

// Runs a plain function on the loop thread and returns its result.
template <class F>
auto call_on(LoopThread& loop, F f) {
    using T = decltype(f());
    Spawned<T> task(loop.executor(), [f = std::move(f)]() -> boost::asio::awaitable<T> { co_return f(); });
    if (!task.wait()) throw std::runtime_error("the call did not finish in time");
    return task.get();
}

// Emits a cancellation on a running task's slot, from the loop thread.
template <class T>
void cancel_on(LoopThread& loop, Spawned<T>& task) {
    boost::asio::post(loop.executor(), [&task] { task.cancel(); });
}

}  // namespace norvik::data::bar_stream_feed::test
