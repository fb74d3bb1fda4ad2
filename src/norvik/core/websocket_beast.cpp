// The WebSocket client's Beast operations, compiled once over AnyStream for
// the plain and the TLS stream alike.

#include "norvik/core/websocket_beast.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace norvik::core::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Drives one WebSocket over AnyStream, from name resolution to the close handshake, and turns
// Beast's outcomes into WsReadResult values. open() must finish first: it connects the TCP socket
// at the bottom of the stream, runs the secure step if there is one, then upgrades. After that,
// read() gathers a message piece by piece in buffer_, while write_text(), ping() and close() send
// on the same ws_. Errors leave open(), write_text() and ping() as exceptions, but read() and
// close() report them in their result. abort() closes the socket beneath all of this.
class BeastTransport final : public WsTransport {
public:
    BeastTransport(const asio::any_io_executor& ex, const WebSocketOptions& options, AnyStream stream,
                   asio::ip::tcp::socket& socket, SecureLayer secure)
        : resolver_(ex),
          ws_(std::move(stream)),
          socket_(socket),
          secure_(std::move(secure)),
          max_message_size_(options.max_message_size) {}

    asio::awaitable<void> open(const WsUrl& url) override {
        const auto endpoints = co_await resolver_.async_resolve(url.host, url.port, asio::use_awaitable);
        co_await asio::async_connect(socket_, endpoints, asio::use_awaitable);
        if (secure_) co_await secure_(url);

        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        // The size limit is checked in read(): Beast's own check fails a TLS
        // stream with a teardown error instead of saying what happened.
        ws_.read_message_max(0);
        // Beast calls this while a read is in progress, so pongs go unnoticed when no read is
        // pending. The lambda holds `this`, and on_pong is looked up at each pong, so it may be
        // set or replaced after open().
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong && on_pong) on_pong(std::string_view(payload.data(), payload.size()));
        });

        websocket::response_type response;
        boost::system::error_code ec;
        // The error is captured instead of thrown because a declined upgrade still fills in
        // `response`, whose status goes into the message below.
        co_await ws_.async_handshake(response, url.host_header, url.target,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::upgrade_declined) {
            throw std::runtime_error("server rejected WebSocket connection: HTTP " +
                                     std::to_string(response.result_int()));
        }
        if (ec) throw boost::system::system_error(ec);
    }

    asio::awaitable<WsReadResult> read(std::string& payload) override {
        // Drops the previous message, or the part of one that a failed read left behind.
        buffer_.clear();
        boost::system::error_code ec;
        WsReadResult result;
        do {
            // At most one byte past the limit, which is enough to know.
            const std::size_t room = max_message_size_ - std::min(buffer_.size(), max_message_size_) + 1;
            // With a limit of 4, an empty buffer gives room for 5 bytes. A 4-byte message fits and
            // passes; a fifth byte makes the size 5 and fails the check below. The min() keeps the
            // unsigned subtraction from wrapping.
            co_await ws_.async_read_some(buffer_, room, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && buffer_.size() > max_message_size_) {
                // `kind` is still its default, failed, so only the text needs setting.
                result.detail = "message larger than " + std::to_string(max_message_size_) + " bytes";
                co_return result;
            }
        } while (!ec && !ws_.is_message_done());
        if (!ec) {
            // `payload` is written only once the whole message is in; on any failure it keeps its
            // old content.
            payload = beast::buffers_to_string(buffer_.data());
            result.kind = ws_.got_text() ? WsReadResult::Kind::text : WsReadResult::Kind::binary;
        } else if (ec == websocket::error::closed) {
            result = peer_close();
        } else {
            result.detail = describe_error(ec);
        }
        co_return result;
    }

    asio::awaitable<void> write_text(std::string_view text) override {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::use_awaitable);
    }

    asio::awaitable<void> ping(std::string_view payload) override {
        // ping_data holds at most 125 bytes, the limit for a control frame; a longer payload
        // throws here.
        co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), asio::use_awaitable);
    }

    asio::awaitable<WsReadResult> close() override {
        boost::system::error_code ec;
        co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        // A TLS peer that closes TCP right after its close frame leaves the
        // TLS shutdown unfinished; the WebSocket handshake was complete.
        if (!ec || ec == asio::ssl::error::stream_truncated) co_return peer_close();
        WsReadResult failed;
        failed.detail = describe_error(ec);
        co_return failed;
    }

    void abort() noexcept override {
        // During name resolution the socket has no pending operation, so closing it alone would
        // not end open().
        resolver_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // Meaningful only after the peer's close frame has arrived, since ws_.reason() is filled from
    // it.
    WsReadResult peer_close() const {
        WsReadResult result;
        result.kind = WsReadResult::Kind::closed;
        result.close_code = ws_.reason().code;
        result.detail = std::string(ws_.reason().reason.c_str());
        return result;
    }

    asio::ip::tcp::resolver resolver_;
    websocket::stream<AnyStream> ws_;
    // Stays valid when the AnyStream is moved into ws_, because the move passes on a pointer and
    // leaves the stream object where it is.
    asio::ip::tcp::socket& socket_;  // the bottom of ws_'s stream
    SecureLayer secure_;
    beast::flat_buffer buffer_;
    std::size_t max_message_size_;
};

}  // namespace

std::unique_ptr<WsTransport> make_beast_transport(const boost::asio::any_io_executor& ex, const WebSocketOptions& options,
                                                  AnyStream stream, boost::asio::ip::tcp::socket& socket,
                                                  SecureLayer secure) {
    return std::make_unique<BeastTransport>(ex, options, std::move(stream), socket, std::move(secure));
}

}  // namespace norvik::core::detail
