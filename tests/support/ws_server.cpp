/*
 * Runs a WebSocket server on one background thread and lets test threads steer it. An accept loop
 * starts one coroutine per connection, which does the TLS handshake if needed, reads the upgrade
 * request, refuses or upgrades it, and then queues what the client sends. Sockets are touched on
 * the loop thread only, so scripted steps are sent there and waited for. Settings and results are
 * shared under one mutex, and a condition variable wakes the waiting tests when a result changes.
 */
#include "support/ws_server.hpp"

#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/test_cert.hpp"

namespace norvik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A self-signed certificate for "localhost" only, made in memory; the
// context gets it and its key, and the PEM text of the certificate is
// returned.
std::string install_localhost_certificate(ssl::context& context) {
    // `identity` may go at the end of this function, because the context holds its own references
    // to the certificate and key.
    const TestCertificate identity("DNS:localhost", "localhost");
    SSL_CTX_use_certificate(context.native_handle(), identity.x509());
    SSL_CTX_use_PrivateKey(context.native_handle(), identity.key());
    return identity.cert_pem();
}

// One upgraded connection, as the test scripts see it. Runs on the loop.
class Session {
public:
    // Hides whether the stream is plain or TLS, so that one list can hold both kinds and the
    // scripts need no template.
    virtual ~Session() = default;
    virtual asio::awaitable<void> send(std::string data, bool text) = 0;
    virtual asio::awaitable<void> close(int code, std::string reason) = 0;
    virtual asio::awaitable<void> drop_mid_message() = 0;
    virtual void drop() = 0;
};

}  // namespace

struct WsTestServer::Impl {
    // The order matters: the certificate is in place before the first accept, the port is known
    // before the constructor returns, and the accept loop is queued before the thread starts,
    // since run() returns at once when it has no work.
    explicit Impl(Mode m) : mode(m) {
        if (mode == Mode::tls) certificate = install_localhost_certificate(tls_context);
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Port 0 lets the system pick a free port, so servers in parallel tests do not collide;
        // the real number is read back below.
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        asio::co_spawn(ctx, accept_loop(), asio::detached);
        thread = std::thread([this] { ctx.run(); });
    }

    // The sockets are closed on the loop, where they are used, and not from the destroying thread.
    // Stopping the context makes run() return, and the join must come before the members go,
    // because the loop uses them.
    ~Impl() {
        asio::post(ctx, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            for (auto& socket : held) socket->close(ignored);
            for (auto& session : sessions) session->drop();
            ctx.stop();
        });
        thread.join();
    }

    // Runs `work` on the loop and waits for it (bounded).
    void run(std::function<asio::awaitable<void>()> work) {
        // The promise is shared with the completion handler. If the wait below gives up, the step
        // may still finish later, and it must then find a live promise rather than one on a stack
        // that is gone.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::co_spawn(ctx, std::move(work), [done](std::exception_ptr error) {
            if (error) {
                done->set_exception(error);
            } else {
                done->set_value();
            }
        });
        // Call this from a test thread only. On the loop thread the wait would block the very
        // thread that has to do the work, and it would run into the limit.
        if (finished.wait_for(kWaitLimit) != std::future_status::ready) {
            throw std::runtime_error("the test server did not finish a script step in time");
        }
        // Rethrows in the test thread whatever the step threw on the loop, such as a failed write.
        finished.get();
    }

    // Returns a shared pointer, so the session outlives the lock. Ended sessions stay in the list,
    // so after a drop the latest one is still the dropped one until another client is upgraded.
    std::shared_ptr<Session> latest() {
        std::lock_guard lock(mutex);
        if (sessions.empty()) throw std::runtime_error("the test server has no upgraded connection");
        return sessions.back();
    }

    asio::awaitable<void> accept_loop();
    template <class Stream>
    asio::awaitable<void> serve(std::shared_ptr<websocket::stream<Stream>> ws);

    // Declaration order counts here: members are destroyed in reverse, so the sessions, held
    // sockets and acceptor go before the io_context they are bound to, and the TLS context
    // outlasts them.
    const Mode mode;
    ssl::context tls_context{ssl::context::tls_server};
    asio::io_context ctx;
    std::string certificate;
    tcp::acceptor acceptor{ctx};
    std::uint16_t port = 0;
    std::thread thread;

    // Loop only.
    std::vector<std::shared_ptr<tcp::socket>> held;  // stalled connections
    // Shared with test threads.
    mutable std::mutex mutex;
    // Mutable, like the mutex, so that the const wait functions can use it.
    mutable std::condition_variable changed;
    // 0 means upgrade; another value is the HTTP status to refuse with.
    int refuse_status = 0;
    bool stall = false;
    bool read_after_upgrade = true;
    std::size_t connections = 0;
    std::string target;
    std::vector<std::shared_ptr<Session>> sessions;
    std::deque<std::string> messages;
    // Belongs to the latest upgraded connection; serve() clears it on each upgrade.
    std::optional<int> client_close;
};

namespace {

template <class Stream>
class SessionOf final : public Session {
public:
    explicit SessionOf(std::shared_ptr<websocket::stream<Stream>> ws) : ws_(std::move(ws)) {}

    asio::awaitable<void> send(std::string data, bool text) override {
        // Sets the opcode of the next message: text when true, binary when false. `data` is a
        // by-value parameter and so lives in the coroutine frame until the write is done.
        ws_->text(text);
        co_await ws_->async_write(asio::buffer(data), asio::use_awaitable);
    }

    asio::awaitable<void> close(int code, std::string reason) override {
        boost::system::error_code ignored;
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        // Errors are dropped, because a client that vanishes during the closing handshake is an
        // ordinary end here.
        co_await ws_->async_close(why, asio::redirect_error(asio::use_awaitable, ignored));
    }

    asio::awaitable<void> drop_mid_message() override {
        // FIN + text opcode, an unmasked length of 100, then 10 bytes only.
        const std::string partial = std::string("\x81\x64", 2) + std::string(10, 'x');
        // Writes to the layer below the WebSocket stream, so Beast adds no framing and the client
        // sees exactly these 12 bytes. On a TLS connection they are still encrypted.
        co_await asio::async_write(ws_->next_layer(), asio::buffer(partial), asio::use_awaitable);
        drop();
    }

    void drop() override {
        boost::system::error_code ignored;
        // Closes the TCP socket itself, so the client gets neither a close frame nor a TLS
        // shutdown. Closing twice does no harm, as the error is ignored.
        beast::get_lowest_layer(*ws_).close(ignored);
    }

private:
    std::shared_ptr<websocket::stream<Stream>> ws_;
};

}  // namespace

// Handles one connection from handshake to end. An exception from any awaited step leaves the
// coroutine and is swallowed by the handler that accept_loop() gave it, so a failed handshake is
// not counted as a connection.
template <class Stream>
asio::awaitable<void> WsTestServer::Impl::serve(std::shared_ptr<websocket::stream<Stream>> ws) {
    // For a plain server the next layer is the TCP socket itself, which has no handshake, so this
    // branch must not even be compiled for it.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        co_await ws->next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws->next_layer(), buffer, request, asio::use_awaitable);

    int refuse = 0;
    bool read_on = true;
    {
        // The settings are copied once the request is in, so a change made while a client is still
        // in its handshake applies to that client too. The lock ends before the next co_await;
        // held across one, it could block the loop's only thread.
        std::lock_guard lock(mutex);
        target = std::string(request.target());
        refuse = refuse_status;
        read_on = read_after_upgrade;
    }
    // Called at the end of each outcome. A test that wakes from wait_for_connections() after an
    // upgrade therefore finds the session already in the list.
    const auto counted = [this] {
        {
            std::lock_guard lock(mutex);
            ++connections;
        }
        changed.notify_all();
    };

    if (refuse != 0) {
        http::response<http::string_body> response{static_cast<http::status>(refuse), request.version()};
        response.body() = "refused by the test server";
        // Sets Content-Length from the body, so the client knows where the answer ends.
        response.prepare_payload();
        co_await http::async_write(ws->next_layer(), response, asio::use_awaitable);
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).close(ignored);
        counted();
        co_return;
    }

    // Switches off the handshake and idle timeouts and the keep-alive pings, so the server neither
    // ends a quiet connection nor sends anything by itself.
    ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    co_await ws->async_accept(request, asio::use_awaitable);
    {
        std::lock_guard lock(mutex);
        // The session shares ownership of the stream, which keeps the connection open when this
        // coroutine returns early.
        sessions.push_back(std::make_shared<SessionOf<Stream>>(ws));
        client_close.reset();
    }
    counted();
    if (!read_on) co_return;  // the session keeps the stream open

    beast::flat_buffer frames;
    for (;;) {
        boost::system::error_code ec;
        co_await ws->async_read(frames, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // Only a proper WebSocket close carries a code. After a lost TCP connection
            // `client_close` stays empty and a test waiting for it runs to the limit.
            if (ec == websocket::error::closed) {
                std::lock_guard lock(mutex);
                client_close = ws->reason().code;
            }
            changed.notify_all();
            co_return;
        }
        {
            std::lock_guard lock(mutex);
            // Text and binary messages go into the same queue, and so do those of different
            // connections, in order of arrival.
            messages.push_back(beast::buffers_to_string(frames.data()));
        }
        // The buffer must be emptied, or the next read would append to it and the next entry would
        // repeat this message.
        frames.consume(frames.size());
        changed.notify_all();
    }
}

asio::awaitable<void> WsTestServer::Impl::accept_loop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        bool hold = false;
        {
            std::lock_guard lock(mutex);
            hold = stall;
        }
        if (hold) {
            // Keeping the socket alive is what makes the client hang; letting it go would close
            // the connection and the client would fail at once.
            held.push_back(std::move(socket));
            continue;
        }
        // A connection that fails mid-handshake just ends.
        const auto ignore = [](std::exception_ptr) {};
        if (mode == Mode::tls) {
            auto ws = std::make_shared<websocket::stream<ssl::stream<tcp::socket>>>(std::move(*socket), tls_context);
            // Each connection gets its own coroutine, so a slow or idle client does not hold up
            // the next accept.
            asio::co_spawn(ctx, serve(std::move(ws)), ignore);
        } else {
            auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(*socket));
            asio::co_spawn(ctx, serve(std::move(ws)), ignore);
        }
    }
}

WsTestServer::WsTestServer(Mode mode) : impl_(std::make_unique<Impl>(mode)) {}

WsTestServer::~WsTestServer() = default;

WsTestServer::Mode WsTestServer::mode() const noexcept { return impl_->mode; }

std::uint16_t WsTestServer::port() const noexcept { return impl_->port; }

std::string WsTestServer::url(std::string_view target) const {
    // The TLS certificate names only "localhost", so a client that checks host names must connect
    // by that name. The plain address needs no name lookup.
    const std::string base = impl_->mode == Mode::tls ? "wss://localhost:" : "ws://127.0.0.1:";
    return base + std::to_string(impl_->port) + std::string(target);
}

const std::string& WsTestServer::certificate_pem() const noexcept { return impl_->certificate; }

// Passing 0 turns upgrades back on. The other two switches below stay set for the life of the
// server.
void WsTestServer::refuse_upgrade(int http_status) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_status = http_status;
}

void WsTestServer::stall_handshake() {
    std::lock_guard lock(impl_->mutex);
    impl_->stall = true;
}

void WsTestServer::ignore_pings() {
    std::lock_guard lock(impl_->mutex);
    impl_->read_after_upgrade = false;
}

std::size_t WsTestServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

bool WsTestServer::wait_for_connections(std::size_t n) const {
    std::unique_lock lock(impl_->mutex);
    // Returns the state of the condition when the wait ends, so false means the limit passed with
    // fewer than `n`.
    return impl_->changed.wait_for(lock, kWaitLimit, [&] { return impl_->connections >= n; });
}

std::string WsTestServer::last_target() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->target;
}

void WsTestServer::send_text(std::string text) {
    auto session = impl_->latest();
    impl_->run([session, text = std::move(text)]() -> asio::awaitable<void> { co_await session->send(text, true); });
}

void WsTestServer::send_binary(std::string data) {
    auto session = impl_->latest();
    impl_->run([session, data = std::move(data)]() -> asio::awaitable<void> { co_await session->send(data, false); });
}

void WsTestServer::close(int code, std::string reason) {
    auto session = impl_->latest();
    // The handshake completes only when the client answers; start it and go.
    impl_->run([this, session, code, reason = std::move(reason)]() -> asio::awaitable<void> {
        // Runs apart from the step, so a client that never answers the close does not make this
        // call time out. The session is captured to keep it alive.
        asio::co_spawn(impl_->ctx, session->close(code, reason), asio::detached);
        co_return;
    });
}

void WsTestServer::drop_mid_message() {
    auto session = impl_->latest();
    impl_->run([session]() -> asio::awaitable<void> { co_await session->drop_mid_message(); });
}

void WsTestServer::drop() {
    auto session = impl_->latest();
    impl_->run([session]() -> asio::awaitable<void> {
        session->drop();
        co_return;
    });
}

std::optional<std::string> WsTestServer::wait_for_message() {
    std::unique_lock lock(impl_->mutex);
    // The predicate also covers a message that came before the call, so tests need not start
    // waiting first.
    if (!impl_->changed.wait_for(lock, kWaitLimit, [&] { return !impl_->messages.empty(); })) return std::nullopt;
    std::string message = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return message;
}

std::optional<int> WsTestServer::wait_for_client_close() const {
    std::unique_lock lock(impl_->mutex);
    // The result of the wait is not needed: after a timeout the optional is still empty, and that
    // is the answer.
    impl_->changed.wait_for(lock, kWaitLimit, [&] { return impl_->client_close.has_value(); });
    return impl_->client_close;
}

}  // namespace norvik::testing
