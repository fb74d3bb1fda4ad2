// The simulator server's TLS stream: the TLS context (its certificate chain
// and private key read from PEM files, TLS 1.2 or later, no client
// certificates), the handshake, and TLS over the accepted TCP stream as an
// AnyStream (its reads, writes and WebSocket teardown compiled here alone).
#include <filesystem>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "norvik/core/csv.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/sim_server_streams.hpp"

namespace norvik::sim::server_detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;

namespace {

std::string read_pem(const std::filesystem::path& path, const char* what) {
    try {
        return core::csv::read_file_bytes(path);
    } catch (const OSError& e) {
        throw OSError("cannot read the TLS " + std::string(what) + " file: " + e.what());
    }
}

// No pass phrase is asked for (an encrypted key is refused).
int no_pass_phrase(char*, int, int, void*) { return 0; }

}  // namespace

std::unique_ptr<ssl::context> tls_context(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    const std::string cert = read_pem(cert_file, "certificate");
    std::string key = read_pem(key_file, "key");
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_verify_mode(ssl::verify_none);

    boost::system::error_code ec;
    context->use_certificate_chain(asio::buffer(cert), ec);
    if (ec) {
        ERR_clear_error();
        throw ValueError("the TLS certificate file " + cert_file.string() + " holds no PEM certificate");
    }
    BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* pkey = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, no_pass_phrase, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(key.data(), key.size());
    if (pkey == nullptr) {
        ERR_clear_error();
        throw ValueError("the TLS key file " + key_file.string() + " holds no unencrypted PEM private key");
    }
    const bool matches = SSL_CTX_use_PrivateKey(context->native_handle(), pkey) == 1 &&
                         SSL_CTX_check_private_key(context->native_handle()) == 1;
    EVP_PKEY_free(pkey);
    if (!matches) {
        ERR_clear_error();
        throw ValueError("the TLS key file " + key_file.string() + " is not the key of the certificate file " +
                         cert_file.string());
    }
    return context;
}

asio::awaitable<std::optional<AnyStream>> tls_stream(std::shared_ptr<beast::tcp_stream> transport, ssl::context& context) {
    // TLS over the shared TCP stream, which the server closes on stop.
    using Tls = core::detail::StreamOf<beast::ssl_stream<beast::tcp_stream&>>;
    beast::tcp_stream& tcp = *transport;
    auto stream = std::make_unique<Tls>(std::move(transport), tcp, context);
    boost::system::error_code ec;
    co_await stream->stream().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return AnyStream(std::move(stream));
}

}  // namespace norvik::sim::server_detail
