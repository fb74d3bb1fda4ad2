// The dashboard's Beast translation unit: everything that includes Beast for
// the dashboard lives here.
#include "norvik/dashboard/runtime_server.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::dashboard::runtime::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compared with the count before a new connection is added to it: with 63 open the next one is
// served, with 64 open it is closed.
constexpr std::size_t kMaxConnections = 64;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kReadLimit{30};

bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

// The host of a Host header value: "127.0.0.1:8787" -> "127.0.0.1",
// "[::1]:8787" -> "::1", "localhost" -> "localhost".
std::string_view host_of(std::string_view value) {
    value = core::trim_ascii(value);
    // The bracketed form comes first because an IPv6 literal has colons of its own. In
    // "[::1]:8787" the bracket closes at index 4, so three characters from index 1 are taken. An
    // unclosed bracket gives an empty host, which is_loopback_host() refuses.
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        return close == std::string_view::npos ? std::string_view() : value.substr(1, close - 1);
    }
    const std::size_t colon = value.find(':');
    return colon == std::string_view::npos ? value : value.substr(0, colon);
}

}  // namespace

// Decides from the text alone and looks up no name, so a foreign name is refused even if it
// resolves to 127.0.0.1. Text that is neither localhost (in any case) nor an address literal sets
// `ec` and gives false.
bool is_loopback_host(std::string_view host) {
    host = core::trim_ascii(host);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (core::iequals_ascii(host, "localhost")) return true;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
    return !ec && is_loopback_address(address);
}

struct HttpServer::Impl {
    // Declared before the acceptor, which refers to it, so that it is destroyed after it. The hint
    // of 1 matches the single thread that calls run().
    asio::io_context ctx{1};
    tcp::acceptor acceptor{ctx};
    Router router;
    AccessLog access_log;
    bool loopback = false;
    int port = 0;
    std::string address;
    // Raised in accept_loop() and lowered at the end of serve(); the two must stay paired or the
    // limit drifts.
    std::atomic<std::size_t> connections{0};
    std::thread thread;
    bool stopped = false;

    std::string bind(const std::string& host, int port);

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            // A connection over the limit is accepted and closed at once, so the loop goes on and
            // takes new ones as soon as a slot is free.
            if (connections.load() >= kMaxConnections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            connections.fetch_add(1);
            asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
        }
    }

    // Runs synchronously on the one server thread, so a slow router or access log holds up all
    // other connections. Refused and failed requests are logged too, with their 400 or 500.
    http::response<http::string_body> answer(const http::request<http::string_body>& request) {
        std::string_view target(request.target().data(), request.target().size());
        const std::string path(target.substr(0, target.find('?')));
        const std::string method(request.method_string());

        HttpAnswer result;
        const auto host = request.find(http::field::host);
        // The missing header must be tested first, since the end iterator has no value to read.
        if (loopback && (host == request.end() ||
                         !is_loopback_host(host_of(std::string_view(host->value().data(), host->value().size()))))) {
            result = HttpAnswer{.status = 400, .content_type = "text/plain; charset=utf-8", .body = "Unknown host\n"};
        } else {
            try {
                result = router(method, path);
            } catch (const std::exception&) {
                result = HttpAnswer{.status = 500, .content_type = "text/plain; charset=utf-8",
                                    .body = "Internal error\n"};
            }
        }
        if (access_log) access_log(method + " " + path + " " + std::to_string(result.status));

        http::response<http::string_body> response{static_cast<http::status>(result.status), request.version()};
        response.set(http::field::server, "norvik-dashboard");
        if (!result.content_type.empty()) response.set(http::field::content_type, result.content_type);
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        // Set after the defaults, so the router can replace one, for example Cache-Control. set()
        // replaces a field of the same name, so of two equal names the last one stays.
        for (const auto& [name, value] : result.headers) response.set(name, value);
        response.keep_alive(request.keep_alive());
        response.body() = std::move(result.body);
        response.prepare_payload();  // HEAD: only the head goes out, with the GET's length
        return response;
    }

    // Takes the socket by value: the coroutine's frame owns it while accept_loop() goes on to the
    // next peer. Requests of one connection are answered strictly one after another.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Lives outside the loop because a read may take in bytes of the next request, which the
        // next round must find here.
        beast::flat_buffer buffer;
        try {
            for (;;) {
                // A parser handles a single message, so each request gets a new one and the limits
                // are set again.
                http::request_parser<http::string_body> parser;
                parser.header_limit(kHeaderLimit);
                parser.body_limit(kBodyLimit);
                // The clock also runs while a kept-alive connection waits for its next request, so
                // 30 s of idleness ends it through the catch below.
                stream.expires_after(kReadLimit);
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                stream.expires_never();
                http::response<http::string_body> response = answer(parser.get());
                const bool keep_alive = response.keep_alive();
                // Holds a reference to `response`, which must therefore outlive the write.
                http::serializer<false, http::string_body> serializer(response);
                if (parser.get().method() == http::verb::head) {
                    co_await http::async_write_header(stream, serializer, asio::use_awaitable);
                } else {
                    co_await http::async_write(stream, serializer, asio::use_awaitable);
                }
                if (!keep_alive) break;
            }
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } catch (const std::exception&) {
            // A peer that went away, timed out or sent no HTTP: drop it.
        }
        // Reached after a normal end and after the catch alike, so a failed connection gives its
        // slot back as well.
        connections.fetch_sub(1);
    }
};

// Resolves `host` and binds, listens on `port`: the reason of a failure as
// the system words it (never the library's source location), else "".
std::string HttpServer::Impl::bind(const std::string& host, int port) {
    std::string name(core::trim_ascii(host));
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    const auto port_number = static_cast<unsigned short>(port);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    const asio::ip::address literal = asio::ip::make_address(name, ec);
    if (!ec) {
        endpoint = tcp::endpoint(literal, port_number);
    } else if (core::iequals_ascii(name, "localhost")) {
        endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), port_number);
    } else {
        tcp::resolver resolver(ctx);
        const auto results = resolver.resolve(name, std::to_string(port), ec);
        if (ec) return ec.message();
        if (results.empty()) return "no address";
        endpoint = results.begin()->endpoint();
    }
    if (acceptor.open(endpoint.protocol(), ec); ec) return ec.message();
    // Has to come before bind() to have an effect on it.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return ec.message();
    if (acceptor.bind(endpoint, ec); ec) return ec.message();
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return ec.message();
    // Asked of the system because a requested port of 0 is replaced by a real one during bind().
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) return ec.message();
    this->port = bound.port();
    address = endpoint.address().to_string();
    loopback = is_loopback_address(endpoint.address());
    return {};
}

// The callbacks are stored before the thread starts, as it reads them without a lock. A failed
// bind throws while no thread exists yet, so nothing has to be joined.
HttpServer::HttpServer(const std::string& host, int port, Router router, AccessLog access_log)
    : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.router = std::move(router);
    s.access_log = std::move(access_log);
    if (const std::string reason = s.bind(host, port); !reason.empty()) {
        const std::string shown(core::trim_ascii(host));
        const bool bare_v6 = shown.find(':') != std::string::npos && !shown.starts_with('[');
        throw OSError("Cannot serve the dashboard on " + (bare_v6 ? "[" + shown + "]" : shown) + ":" +
                      std::to_string(port) + ": " + reason);
    }
    // Queued before run() is called, which would return at once if it found no work.
    asio::co_spawn(s.ctx, s.accept_loop(), asio::detached);
    s.thread = std::thread([&ctx = s.ctx] { ctx.run(); });
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const noexcept { return impl_->port; }
const std::string& HttpServer::address() const noexcept { return impl_->address; }

// The order matters: stopping the context makes run() return, the join waits for that, and the
// acceptor is closed only when no other thread uses it. The server thread cannot call this because
// it would join itself. The destructor calls it again, which `stopped` turns into a no-op.
void HttpServer::stop() {
    Impl& s = *impl_;
    if (s.stopped) return;
    s.stopped = true;
    s.ctx.stop();
    if (s.thread.joinable()) s.thread.join();
    // The connections' coroutines (and their sockets) end with the context.
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
}

}  // namespace norvik::dashboard::runtime::detail
