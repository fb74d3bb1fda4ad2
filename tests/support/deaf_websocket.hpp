#pragma once
// A WebSocket connection whose receive() does not listen to its coroutine's
// cancellation slot: once pending it returns only with a message or with the
// end of the connection, as a read stuck on a transport that ignores its
// cancellation would. A stop that merely cancels such a task waits for good;
// closing the connection's socket (WebSocket::abort) ends the wait.
// Header-only: a test that includes it links norvik_core_net.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/core/websocket.hpp"

namespace norvik::testing {

class DeafWebSocket final : public core::WebSocket {
public:
    explicit DeafWebSocket(std::unique_ptr<core::WebSocket> connection) : core::WebSocket(std::move(connection)) {}

    boost::asio::awaitable<core::WebSocketEvent> receive() override {
        auto wait = [this]() -> boost::asio::awaitable<core::WebSocketEvent> {
            co_return co_await core::WebSocket::receive();
        };
        co_return co_await deaf(std::move(wait));
    }
    boost::asio::awaitable<core::WebSocketEvent> receive(core::Duration timeout) override {
        auto wait = [this, timeout]() -> boost::asio::awaitable<core::WebSocketEvent> {
            co_return co_await core::WebSocket::receive(timeout);
        };
        co_return co_await deaf(std::move(wait));
    }

private:
    // Runs `wait` as a task of its own whose slot nothing is bound to.
    template <class F>
    static boost::asio::awaitable<core::WebSocketEvent> deaf(F wait) {
        const auto ex = co_await boost::asio::this_coro::executor;
        co_return co_await boost::asio::co_spawn(
            ex, std::move(wait),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }
};

}  // namespace norvik::testing
