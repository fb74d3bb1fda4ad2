// The wss:// stream: OpenSSL over TCP, with the peer's certificate chain and
// host name verified and the host name sent as SNI (its handshake, reads,
// writes and WebSocket teardown compiled here alone).

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "norvik/core/websocket_beast.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using TlsStream = ssl::stream<asio::ip::tcp::socket>;

asio::awaitable<void> tls_handshake(TlsStream& stream, WsUrl url) {
    boost::system::error_code ec;
    asio::ip::make_address(url.host, ec);
    // SNI carries host names only, never an address literal.
    if (ec && SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
        throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

}  // namespace

std::unique_ptr<WsTransport> make_tls_transport(const asio::any_io_executor& ex, const WebSocketOptions& options) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    if (!options.extra_ca_pem.empty()) {
        boost::system::error_code ec;
        context->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
        if (ec) throw ValueError("the extra CA certificate is not usable PEM: " + ec.message());
    }
    // The stream refers to the context: the stream keeps it.
    ssl::context& held = *context;
    auto stream = std::make_unique<StreamOf<TlsStream>>(std::move(context), ex, held);
    TlsStream& tls = stream->stream();
    SecureLayer secure = [&tls](const WsUrl& url) { return tls_handshake(tls, url); };
    return make_beast_transport(ex, options, AnyStream(std::move(stream)), tls.next_layer(), std::move(secure));
}

}  // namespace norvik::core::detail
