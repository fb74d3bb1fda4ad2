// The ws:// stream: a plain TCP socket (its reads, writes and WebSocket
// teardown; the TLS stream's are compiled apart, in websocket_tls.cpp).

#include "norvik/core/websocket_beast.hpp"

namespace norvik::core::detail {

std::unique_ptr<WsTransport> make_plain_transport(const boost::asio::any_io_executor& ex, const WebSocketOptions& options) {
    auto stream = std::make_unique<StreamOf<boost::asio::ip::tcp::socket>>(nullptr, ex);
    boost::asio::ip::tcp::socket& socket = stream->stream();
    return make_beast_transport(ex, options, AnyStream(std::move(stream)), socket, nullptr);
}

}  // namespace norvik::core::detail
