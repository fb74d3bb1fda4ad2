#pragma once
// The byte streams the simulator's server serves a connection over: the
// TCP stream itself (sim_server_plain.cpp) or TLS over it
// (sim_server_tls.cpp), each as a core::detail::AnyStream, so that the
// HTTP and WebSocket code above them is compiled once. Not a public header.

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "norvik/core/websocket_stream.hpp"

namespace norvik::sim::server_detail {

using core::detail::AnyStream;

// The accepted connection as it is. `transport` stays shared: the server
// closes it on stop.
AnyStream plain_stream(std::shared_ptr<boost::beast::tcp_stream> transport);

// The server's side of the TLS handshake on the accepted connection, then
// TLS over it; none when the handshake fails (a client that speaks no TLS,
// or gives up). Bounded by the time-out set on `transport`.
boost::asio::awaitable<std::optional<AnyStream>> tls_stream(std::shared_ptr<boost::beast::tcp_stream> transport,
                                                            boost::asio::ssl::context& context);

// The server's TLS context from a PEM certificate chain file and the PEM
// file of its private key (unencrypted).
std::unique_ptr<boost::asio::ssl::context> tls_context(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace norvik::sim::server_detail
