#pragma once
// SimWebSocket: the WebSocket stream of one upgraded connection, plain or
// TLS, behind virtual awaitable operations. The server's connection logic
// (sim_server_stream.cpp, sim_server.cpp) compiles against this interface
// only; its one implementation (sim_server_transport.cpp) runs Beast's
// WebSocket operations over core::detail::AnyStream, so that they are
// compiled once for both kinds of stream. Not a public header.
//
// Operations follow Beast's rules: at most one read and one write-type
// operation (write, write_partial, close) outstanding at a time; the caller
// serialises the writes. Each operation returns its error instead of
// throwing. They run on the server's loop thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace norvik::core::detail {
class AnyStream;
}

namespace norvik::sim::server_detail {

// The close codes the server sends.
inline constexpr std::uint16_t kClosePolicy = 1008;  // slow consumer, pongs missing

class SimWebSocket {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;
    using Error = boost::system::error_code;

    virtual ~SimWebSocket() = default;

    // Before accept() only: answers the upgrade request with this HTTP
    // response instead (a refused upgrade).
    virtual boost::asio::awaitable<Error> refuse(Response& response) = 0;

    // Accepts the upgrade `request`: messages up to `message_limit` bytes
    // are read, each outgoing message goes out as one frame, the opening
    // handshake is bounded by 10 s and an open connection has no idle
    // time-out of Beast's (protocol pings are answered).
    virtual boost::asio::awaitable<Error> accept(const Request& request, std::size_t message_limit) = 0;

    // Reads one whole message into `message` (replacing its content).
    virtual boost::asio::awaitable<Error> read(std::string& message) = 0;

    // Writes `data` as one text or binary message.
    virtual boost::asio::awaitable<Error> write(std::string_view data, bool binary) = 0;

    // Writes `data` as the first frame of a text message that is never
    // finished (a peer cut off in the middle of a message).
    virtual boost::asio::awaitable<Error> write_partial(std::string_view data) = 0;

    // The closing handshake with this code and reason (at most 123 bytes).
    virtual boost::asio::awaitable<Error> close(std::uint16_t code, std::string_view reason) = 0;
};

// The WebSocket over the stream an upgrade request came on.
std::unique_ptr<SimWebSocket> make_websocket(core::detail::AnyStream&& stream);

}  // namespace norvik::sim::server_detail
