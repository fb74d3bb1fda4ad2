#pragma once
// The simulator server's inside, shared by its sources: sim_server.cpp
// (construction, HTTP, control, faults, the public members),
// sim_server_stream.cpp (WebSocket connections, their queues and the
// market stream) and sim_server_tls.cpp (the TLS context). Not a public
// header.
#include "norvik_sim/sim_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include "norvik/client.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/control.hpp"
#include "norvik_sim/pong_tracker.hpp"
#include "norvik_sim/stream_subscriptions.hpp"

namespace norvik::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace server_detail {

inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::size_t kMessageLimit = 10'000;
// The load mode: frames a market connection may hold before the next step
// waits, and the most steps run before other work of the loop.
inline constexpr std::size_t kLoadQueueDepth = 4;
inline constexpr int kLoadBatch = 64;

// TLS over a TCP stream owned elsewhere (the connection's shared
// tcp_stream, which the server closes on stop).
using TlsStream = beast::ssl_stream<beast::tcp_stream&>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<TlsStream>;
using WsStream = std::variant<PlainWs, TlsWs>;

// The server's TLS context from the certificate chain and key files.
std::unique_ptr<ssl::context> tls_context(const TlsFiles& files);

// "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// "GET /orders?status=QUEUED&token=<redacted> 200": values of other query
// keys than these are never written out.
std::string access_line(const RecordedRequest& record, int status);

void reset_socket(tcp::socket& socket);

// Opens, binds and listens; the port bound. An OSError without library
// source locations: "port N on HOST is in use (try OPTION 0)" when the
// address is taken, else "cannot listen on port N on HOST: <reason>".
std::uint16_t listen_on(tcp::acceptor& acceptor, const asio::ip::address& address, std::uint16_t port, const char* option);

// A frame waiting in a connection's queue; the text is shared by every
// connection it goes to.
struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary = false;
    std::chrono::steady_clock::duration delay{};
};

// One upgraded connection. Lives on the loop.
struct WsConnection {
    WsConnection(std::shared_ptr<beast::tcp_stream> tcp, WsStream stream, Socket kind, bool silent, int number)
        : transport(std::move(tcp)), ws(std::move(stream)), socket(kind), silenced(silent), index(number) {}

    // Calls `f` with the WebSocket stream (plain or TLS).
    template <class F>
    decltype(auto) with_ws(F&& f) {
        return std::visit(std::forward<F>(f), ws);
    }
    // The TCP stream under the WebSocket.
    beast::tcp_stream& lowest() {
        return with_ws([](auto& stream) -> beast::tcp_stream& { return beast::get_lowest_layer(stream); });
    }

    std::shared_ptr<beast::tcp_stream> transport;  // TLS: the TCP stream ws refers to (before ws: outlives it)
    WsStream ws;
    Socket socket;
    bool silenced;
    int index;  // 1-based, per socket
    bool open = true;
    bool writing = false;
    bool hung = false;  // its pending read was cancelled by a hang rule
    std::deque<Outgoing> queue;
    std::size_t queued_bytes = 0;
    std::int64_t frames_out = 0;
    std::int64_t frames_in = 0;
    std::string auth;     // "token", "api_key" or "none"
    std::string account;  // an account-update connection's account
    std::vector<std::string> query_keys;
    std::string last_pong;
    PongTracker pongs;  // the application pings of a market connection
    std::string address;                  // the client's IP address
    std::set<std::string> subscriptions;  // symbols of its subscribe messages
    std::int64_t unknown_in = 0;          // client messages of no known type
};

FaultTarget target_of(Socket socket);

// A frame of a named kind of bad input.
std::string garbage_frame(const std::string& kind, const std::string& symbol);

// The frame with every "timestamp_ms" moved by `shift_ms`.
std::string skewed(const std::string& frame, std::int64_t shift_ms);

}  // namespace server_detail

using server_detail::Outgoing;
using server_detail::WsConnection;
using server_detail::WsStream;

struct SimServer::Impl final : SimControl {
    explicit Impl(SimServerOptions opts);

    ~Impl() override { stop(); }

    void stop();

    // Runs `work` on the loop and waits for it (bounded).
    void run(std::function<void()> work);

    bool enqueue(const std::shared_ptr<WsConnection>& connection, SocketScript::Frame frame);

    // Queues a frame, after the fault rules that hold for the connection;
    // false when it was held back (closed, silenced or hung).
    bool enqueue(const std::shared_ptr<WsConnection>& connection, Outgoing frame);

    void push(const std::shared_ptr<WsConnection>& connection, Outgoing frame);

    asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> connection);

    void counted(Socket socket, std::string target);

    std::optional<RouteFault> take_fault(const RecordedRequest& request);

    // One market step (loop only): sends its frame to every market
    // connection and hands the prices and the trading state to the backend.
    // A symbol's price is its latest print, or the model's price while it has
    // none (a market started closed and forced open): the orders staged while
    // closed then fill at the first step of the open, whichever symbols print.
    bool market_step();

    void broadcast(Socket socket, const std::shared_ptr<const std::string>& frame, std::optional<int> only = std::nullopt);
    // To the account-update connections of one account.
    void broadcast_account(const std::string& account_id, const std::shared_ptr<const std::string>& frame);

    // --- stream extras (loop only): klines, pulses, application pings ---

    void send_klines();

    // Every pulse interval (real time): an "hb" pulse, and in the mixed
    // style a "market_prices" one.
    asio::awaitable<void> pulse_loop();

    // Sends application pings to one market connection and counts the
    // pongs that do not come back in time.
    asio::awaitable<void> app_ping_loop(std::shared_ptr<WsConnection> connection);

    static std::int64_t wall_millis();

    // Starts a clean close of one connection with this code.
    void close_connection(const std::shared_ptr<WsConnection>& connection, std::uint16_t code, std::string reason = {});

    // --- fault rules (loop only) ---

    double sim_now() override { return market ? static_cast<double>(market->now().unix_millis()) / 1000.0 : 0.0; }

    // Every 50 ms: fires due event rules, starts hangs, opens or closes the
    // acceptor for listen rules.
    asio::awaitable<void> fault_loop();

    void reopen_acceptor();

    // Applies one event rule to the connections it names.
    void fire(const FaultRule& rule);

    // --- SimControl ---

    Json state() override;
    FaultBook& fault_rules() override { return fault_book; }
    Market* sim_market() override { return market.get(); }
    Backend& sim_backend() override { return backend; }
    int step_market(int n) override;
    int send_market(const std::string& frame, std::optional<int> conn) override;
    void shutdown() override;

    asio::awaitable<void> market_loop();

    // A market connection holds kLoadQueueDepth frames or more (loop only).
    bool load_backlogged() const;

    // The load mode: market steps without the tick interval's pacing, as
    // fast as the slowest market connection takes the frames (no step while
    // one of them holds kLoadQueueDepth frames: back-pressure instead of the
    // slow-consumer close), and with a `rate`, no faster than that many
    // ticks per second of real time.
    asio::awaitable<void> load_loop(double rate);

    // One market step of the load mode; the ticks its frame carried.
    std::int64_t load_step();

    // The fault rule that hits a request, as a route fault.
    std::optional<RouteFault> rule_fault(const RecordedRequest& record);

    std::string url_of() const;

    // "http" or "https" (with TLS).
    std::string scheme() const { return tls ? "https" : "http"; }

    // Whether `stream` came through the Terminal's own port.
    bool on_terminal_port(beast::tcp_stream& stream) const;

    // The control API, the Terminal's answer under its prefix, else the backend's.
    Reply answer(const RecordedRequest& record, beast::tcp_stream& stream);

    asio::awaitable<void> accept_loop(tcp::acceptor& from);
    // The TLS handshake (bounded by the header time-out), then serve().
    asio::awaitable<void> serve_tls(std::shared_ptr<beast::tcp_stream> transport);
    // HTTP requests on one connection: `stream` is *transport itself
    // (plain) or the TLS stream over it.
    template <class Stream>
    asio::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> transport, Stream& stream);
    // `transport`: TLS only, the TCP stream `ws` refers to.
    asio::awaitable<void> serve_websocket(WsStream ws, std::shared_ptr<beast::tcp_stream> transport,
                                          http::request<http::string_body> request, RecordedRequest record);

    SimServerOptions options;
    Backend backend;
    std::unique_ptr<Market> market;
    std::unique_ptr<Terminal> terminal;
    bool was_trading = false;  // loop only
    StepReport step_report;    // loop only: the latest market step's
    std::vector<std::string> market_symbols;  // the market's, in its order
    // What /ws/market accepts: every account's token and key pair.
    std::vector<StreamCredentials> stream_credentials;
    std::vector<double> fill_prices;          // loop only: the prices last handed to the backend
    std::vector<Backend::PriceSlot> price_slots;  // loop only: each symbol's entry in the backend
    std::vector<Backend::SlotPrice> price_updates;  // loop only: a step's changed prices
    bool load_waiting = false;  // loop only: the load loop waits for load_wake
    bool market_halted = false;  // loop only
    std::unique_ptr<ssl::context> tls;  // null: plain text
    asio::io_context ctx;
    tcp::acceptor acceptor{ctx};
    tcp::acceptor terminal_acceptor{ctx};
    std::uint16_t terminal_port = 0;  // 0: none
    asio::steady_timer load_wake{ctx};
    std::uint16_t port = 0;
    std::thread thread;

    // Loop only.
    std::list<std::shared_ptr<beast::tcp_stream>> http_sockets;
    std::vector<std::shared_ptr<WsConnection>> connections;
    bool stopping = false;
    std::int64_t frames_sent[2] = {0, 0};
    int connection_numbers[2] = {0, 0};
    FaultBook fault_book{options.fault_seed};

    // Shared with test threads.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopped = false;
    std::vector<RecordedRequest> requests;
    std::list<RouteFault> faults;
    SocketScript scripts[2];
    std::size_t upgrades[2] = {0, 0};
    std::size_t slow_consumers = 0;
    PongCounts pongs;
    std::string last_targets[2];
    std::deque<std::string> messages[2];
    // "GET /market/status 200" -> answers (control routes left out).
    std::map<std::string, std::int64_t> route_counts;
};

}  // namespace norvik::sim
