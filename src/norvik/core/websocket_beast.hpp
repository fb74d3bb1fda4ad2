#pragma once
// The WebSocket client's Beast transport: one WsTransport over
// websocket::stream<AnyStream>, so that Beast's WebSocket operations are
// compiled once (websocket_beast.cpp) for ws:// and wss:// alike. The two
// kinds of stream are made by websocket_plain.cpp and websocket_tls.cpp,
// which compile only their stream's reads, writes and teardown (and, for
// TLS, the handshake). Internal to norvik_core_net.
//
// Beast's own time-outs stay off (stream_base::timeout with none): every
// bound comes from the project Clock through the caller, which calls abort()
// when time runs out.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "norvik/core/websocket_stream.hpp"
#include "norvik/core/websocket_transport.hpp"

namespace norvik::core::detail {

// The step between the TCP connect and the upgrade: the TLS handshake
// (empty for ws://).
using SecureLayer = std::function<boost::asio::awaitable<void>(const WsUrl& url)>;

// `stream`: the stream the WebSocket runs over, not yet connected;
// `socket`: the TCP socket at its bottom (owned by `stream`), which open()
// connects and abort() closes.
std::unique_ptr<WsTransport> make_beast_transport(const boost::asio::any_io_executor& ex, const WebSocketOptions& options,
                                                  AnyStream stream, boost::asio::ip::tcp::socket& socket,
                                                  SecureLayer secure);

}  // namespace norvik::core::detail
