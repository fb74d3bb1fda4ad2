#pragma once
// BeastTransport: WsTransport over one Beast websocket stream. Included only
// by websocket_plain.cpp and websocket_tls.cpp (each instantiates it once).
//
// Beast's own time-outs stay off (stream_base::timeout with none): every
// bound comes from the project Clock through the caller, which calls abort()
// when time runs out.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "norvik/core/websocket_transport.hpp"

namespace norvik::core::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Called by open() between TCP connect and upgrade; the TLS unit
// specialises it with the TLS handshake.
template <class Next>
asio::awaitable<void> secure_layer(Next& next, const WsUrl& url);

template <class Next>
class BeastTransport final : public WsTransport {
public:
    // `keep` holds what the stream refers to (the TLS context);
    // `next_args` follow the executor into the next layer's constructor.
    template <class... NextArgs>
    BeastTransport(const asio::any_io_executor& ex, const WebSocketOptions& options,
                   std::shared_ptr<void> keep, NextArgs&... next_args)
        : keep_(std::move(keep)),
          resolver_(ex),
          ws_(ex, next_args...),
          max_message_size_(options.max_message_size) {}

    asio::awaitable<void> open(const WsUrl& url) override {
        const auto endpoints = co_await resolver_.async_resolve(url.host, url.port, asio::use_awaitable);
        co_await asio::async_connect(beast::get_lowest_layer(ws_), endpoints, asio::use_awaitable);
        co_await secure_layer(ws_.next_layer(), url);

        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
        // The size limit is checked in read(): Beast's own check fails a TLS
        // stream with a teardown error instead of saying what happened.
        ws_.read_message_max(0);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong && on_pong) on_pong(std::string_view(payload.data(), payload.size()));
        });

        websocket::response_type response;
        boost::system::error_code ec;
        co_await ws_.async_handshake(response, url.host_header, url.target,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::upgrade_declined) {
            throw std::runtime_error("server rejected WebSocket connection: HTTP " +
                                     std::to_string(response.result_int()));
        }
        if (ec) throw boost::system::system_error(ec);
    }

    asio::awaitable<WsReadResult> read(std::string& payload) override {
        buffer_.clear();
        boost::system::error_code ec;
        WsReadResult result;
        do {
            // At most one byte past the limit, which is enough to know.
            const std::size_t room = max_message_size_ - std::min(buffer_.size(), max_message_size_) + 1;
            co_await ws_.async_read_some(buffer_, room, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec && buffer_.size() > max_message_size_) {
                result.detail = "message larger than " + std::to_string(max_message_size_) + " bytes";
                co_return result;
            }
        } while (!ec && !ws_.is_message_done());
        if (!ec) {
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
        resolver_.cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

private:
    WsReadResult peer_close() const {
        WsReadResult result;
        result.kind = WsReadResult::Kind::closed;
        result.close_code = ws_.reason().code;
        result.detail = std::string(ws_.reason().reason.c_str());
        return result;
    }

    std::shared_ptr<void> keep_;
    asio::ip::tcp::resolver resolver_;
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    std::size_t max_message_size_;
};

}  // namespace norvik::core::detail
