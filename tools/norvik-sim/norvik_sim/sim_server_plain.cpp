// The simulator server's plain-text stream: the accepted TCP stream as an
// AnyStream (its reads, writes and WebSocket teardown; the TLS stream's are
// compiled apart, in sim_server_tls.cpp).
#include "norvik_sim/sim_server_streams.hpp"

namespace norvik::sim::server_detail {

AnyStream plain_stream(std::shared_ptr<boost::beast::tcp_stream> transport) {
    boost::beast::tcp_stream& stream = *transport;
    return AnyStream(std::make_unique<core::detail::StreamOf<boost::beast::tcp_stream&>>(std::move(transport), stream));
}

}  // namespace norvik::sim::server_detail
