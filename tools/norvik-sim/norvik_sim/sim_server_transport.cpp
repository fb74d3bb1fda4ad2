// The simulator server's Beast operations, compiled once over AnyStream for
// the plain and the TLS stream alike: the HTTP requests of a connection
// (SimServer::Impl::serve) and the WebSocket an upgrade makes of it
// (make_websocket).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "norvik_sim/sim_server_impl.hpp"

namespace norvik::sim {

namespace websocket = boost::beast::websocket;

namespace server_detail {

namespace {

// Owns the upgraded connection for its whole life: refuse() writes beneath the WebSocket layer,
// and everything after accept() goes through it as frames.
class BeastWebSocket final : public SimWebSocket {
public:
    explicit BeastWebSocket(AnyStream&& stream) : ws_(std::move(stream)) {}

    asio::awaitable<Error> refuse(Response& response) override {
        Error ec;
        // Written to the layer under ws_, because before the handshake the peer still expects a
        // plain HTTP answer and not a frame.
        co_await http::async_write(ws_.next_layer(), response, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<Error> accept(const Request& request, std::size_t message_limit) override {
        // Set before async_accept so that the 10 s bound covers the handshake; the last value
        // turns off Beast's own keep-alive pings.
        ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
        ws_.read_message_max(message_limit);
        // One frame per message: Beast would otherwise cut every message into
        // 4 KiB frames, one socket write each.
        ws_.auto_fragment(false);
        Error ec;
        // The upgrade request was already read by serve(), so it is passed in here and not read
        // from the stream again.
        co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<Error> read(std::string& message) override {
        Error ec;
        co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            message = beast::buffers_to_string(buffer_.data());
            // Beast appends to the buffer, so without this the next message would begin with this
            // one. On an error `message` stays as it was.
            buffer_.consume(buffer_.size());
        }
        co_return ec;
    }

    asio::awaitable<Error> write(std::string_view data, bool binary) override {
        // The message type is a setting that stays on the stream, so every write sets it anew.
        ws_.binary(binary);
        Error ec;
        co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<Error> write_partial(std::string_view data) override {
        ws_.binary(false);
        Error ec;
        // The false leaves the message open: the frame goes out without the final flag, and the
        // peer keeps waiting for the rest.
        co_await ws_.async_write_some(false, asio::buffer(data.data(), data.size()),
                                      asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

    asio::awaitable<Error> close(std::uint16_t code, std::string_view reason) override {
        // A control frame carries at most 125 bytes; the code takes 2, which leaves 123 for the
        // reason.
        websocket::close_reason why(code);
        why.reason.assign(reason.data(), reason.size());
        Error ec;
        co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }

private:
    websocket::stream<AnyStream> ws_;
    beast::flat_buffer buffer_;
};

}  // namespace

std::unique_ptr<SimWebSocket> make_websocket(AnyStream&& stream) { return std::make_unique<BeastWebSocket>(std::move(stream)); }

}  // namespace server_detail

asio::awaitable<void> SimServer::Impl::serve(std::shared_ptr<beast::tcp_stream> transport, AnyStream stream) {
    // Outlives each request, since a read may take in the start of the next one, which must not be
    // lost.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(server_detail::kHeaderLimit);
        parser.body_limit(server_detail::kBodyLimit);
        // Leftover bytes mean that the next request has already begun, so the header time-out
        // applies; an empty buffer means waiting for a client that may send nothing. The deadline
        // covers the whole read, body included.
        transport->expires_after(buffer.size() == 0 ? server_detail::kIdleTimeout : server_detail::kHeaderTimeout);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Only an oversized request gets an answer, an empty 413. The connection then ends,
            // because the unread rest would be taken for the next request. Other errors, such as
            // end of stream or a time-out, end it silently.
            if (ec == http::error::body_limit || ec == http::error::header_limit) {
                http::response<http::string_body> refused{http::status::payload_too_large, 11};
                refused.set(http::field::connection, "close");
                refused.prepare_payload();
                co_await http::async_write(stream, refused, asio::redirect_error(asio::use_awaitable, ec));
            }
            co_return;
        }
        // The read's deadline would otherwise still hold for the reply or the WebSocket.
        transport->expires_never();
        http::request<http::string_body> request = parser.release();
        // Taken before the request is moved into serve_websocket().
        RecordedRequest record = record_of(request);

        if (websocket::is_upgrade(request) && !on_terminal_port(*transport)) {
            // The stream is moved away here, so this loop cannot go on and returns after the
            // WebSocket ends.
            std::unique_ptr<SimWebSocket> ws = server_detail::make_websocket(std::move(stream));
            co_await serve_websocket(std::move(transport), std::move(ws), std::move(request), std::move(record));
            co_return;
        }
        std::optional<Reply> reply = co_await respond(record, *transport);
        // No reply means that the connection is reset without any HTTP answer.
        if (!reply) {
            server_detail::reset_socket(transport->socket());
            co_return;
        }
        http::response<http::string_body> response = response_of(std::move(*reply), request);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        // HTTP/1.1 stays open unless the client asks for close. Shutting down only the sending
        // side lets the response arrive whole before the end of stream; an error from it is
        // ignored.
        if (ec || !request.keep_alive()) {
            transport->socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

}  // namespace norvik::sim
