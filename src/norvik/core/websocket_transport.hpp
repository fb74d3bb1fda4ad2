#pragma once
// The Beast side of WebSocket, behind a Beast-free interface: websocket.cpp
// holds the connection logic (queue, keep-alive, time-outs, error texts) and
// never sees a Beast type; websocket_plain.cpp and websocket_tls.cpp each
// instantiate Beast once, so the two slow translation units build in
// parallel and the logic rebuilds fast. Internal to norvik_core.

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "norvik/core/websocket.hpp"

namespace norvik::core::detail {

// A parsed ws:// or wss:// URL.
struct WsUrl {
    bool tls = false;
    std::string host;         // without brackets for an IPv6 literal
    std::string port;         // "80" / "443" when the URL names none
    std::string target;       // path and query, "/" at least
    std::string host_header;  // host, with ":port" when it is not the default
    std::string redacted;     // the URL without query, fragment or user info
    // The credentials the URL carries (user info and query values, as written
    // and percent-decoded): what a peer's text must not bring into a log.
    std::vector<std::string> secrets;
};

// ValueError (naming the redacted URL) unless `url` is ws:// or wss:// with a host.
WsUrl parse_ws_url(std::string_view url);

struct WsReadResult {
    enum class Kind { text, binary, closed, failed };
    Kind kind = Kind::failed;
    int close_code = 0;  // closed: the peer's close code (0: none given)
    std::string detail;  // closed: the peer's close reason; failed: what went wrong
};

// One Beast stream. Operations follow Beast's rules: at most one read and
// one write-type operation (write, ping, close) outstanding; the caller
// serialises writes. No operation has a time bound of its own: the caller
// bounds them with its Clock and calls abort() when time runs out.
class WsTransport {
public:
    virtual ~WsTransport();

    // Resolves, connects, (for TLS) handshakes with SNI and host-name
    // verification, and upgrades. Failures throw boost::system::system_error
    // or, for an upgrade refused with an HTTP status, std::runtime_error with
    // the reason; neither names the URL.
    virtual boost::asio::awaitable<void> open(const WsUrl& url) = 0;

    // Reads one message into `payload`. Never throws: the end of the
    // connection is a result. A message larger than the options' limit is a
    // failure (the connection is then fit only for abort()). While close()
    // runs, Beast hands the reading over to it and a pending read fails with
    // "operation aborted": close()'s result then tells how the connection
    // ended.
    virtual boost::asio::awaitable<WsReadResult> read(std::string& payload) = 0;

    virtual boost::asio::awaitable<void> write_text(std::string_view text) = 0;
    virtual boost::asio::awaitable<void> ping(std::string_view payload) = 0;
    // Close handshake: sends a close frame (1000) and waits for the peer's.
    // Never throws: `closed` with the peer's code and reason, or `failed`.
    virtual boost::asio::awaitable<WsReadResult> close() = 0;

    // Closes the socket now; every pending operation fails promptly.
    virtual void abort() noexcept = 0;

    // Called from inside read() for every pong frame, with its payload.
    std::function<void(std::string_view)> on_pong;
};

// The text of a transport failure ("connection dropped without a closing
// handshake (End of file)", "certificate verify failed (SSL routines)").
std::string describe_error(const boost::system::error_code& ec);

std::unique_ptr<WsTransport> make_plain_transport(const boost::asio::any_io_executor& ex,
                                                  const WebSocketOptions& options);
// ValueError when options.extra_ca_pem holds no readable certificate.
std::unique_ptr<WsTransport> make_tls_transport(const boost::asio::any_io_executor& ex,
                                                const WebSocketOptions& options);

}  // namespace norvik::core::detail
