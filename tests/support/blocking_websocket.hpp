#pragma once
// A WebSocket client for tests that drive it step by step from the test's
// thread: each call runs on a loop thread of the object's own and waits.
// The loop outlives the connection (it is declared first), so a socket that
// closes while the object dies never runs on a destroyed loop.
// Header-only: a test that includes it links norvik_core_net.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "norvik/core/clock.hpp"
#include "norvik/core/websocket.hpp"
#include "support/spawn.hpp"

namespace norvik::testing {

class BlockingWebSocket {
public:
    // Opens `url` (ws:// or wss://); throws what core::WebSocket::connect
    // throws (a ConnectionError for a refused upgrade).
    explicit BlockingWebSocket(std::string url, core::WebSocketOptions options = {}) {
        ws_ = run_on<std::unique_ptr<core::WebSocket>>(
            loop_.executor(), [url = std::move(url), options]() -> boost::asio::awaitable<std::unique_ptr<core::WebSocket>> {
                std::shared_ptr<core::Clock> clock = core::default_clock();
                co_return co_await core::WebSocket::connect(url, options, clock);
            });
    }
    ~BlockingWebSocket() {
        if (ws_ && ws_->is_open()) {
            try {
                close();
            } catch (const std::exception&) {
                // The connection ends with the object anyway.
            }
        }
    }
    BlockingWebSocket(const BlockingWebSocket&) = delete;
    BlockingWebSocket& operator=(const BlockingWebSocket&) = delete;

    bool is_open() const { return ws_ && ws_->is_open(); }

    core::WebSocketEvent receive(core::Duration timeout = std::chrono::seconds(2)) {
        return run_on<core::WebSocketEvent>(
            loop_.executor(), [this, timeout]() -> boost::asio::awaitable<core::WebSocketEvent> {
                co_return co_await ws_->receive(timeout);
            });
    }

    void send_text(std::string text) {
        run_on<void>(loop_.executor(),
                     [this, text = std::move(text)]() -> boost::asio::awaitable<void> { co_await ws_->send_text(text); });
    }

    void close(core::Duration timeout = std::chrono::seconds(1)) {
        run_on<void>(loop_.executor(), [this, timeout]() -> boost::asio::awaitable<void> { co_await ws_->close(timeout); });
    }

private:
    LoopThread loop_;
    std::unique_ptr<core::WebSocket> ws_;
};

}  // namespace norvik::testing
