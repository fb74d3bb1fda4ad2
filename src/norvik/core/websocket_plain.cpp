// The ws:// transport: Beast over a plain TCP socket.

#include "norvik/core/websocket_beast.hpp"

namespace norvik::core::detail {

template <>
asio::awaitable<void> secure_layer(asio::ip::tcp::socket&, const WsUrl&) {
    co_return;
}

std::unique_ptr<WsTransport> make_plain_transport(const asio::any_io_executor& ex, const WebSocketOptions& options) {
    return std::make_unique<BeastTransport<asio::ip::tcp::socket>>(ex, options, nullptr);
}

}  // namespace norvik::core::detail
