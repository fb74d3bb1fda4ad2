#pragma once
// The simulator server's inside, shared by its sources: sim_server.cpp
// (construction, HTTP answers, control, faults, the public members),
// sim_server_stream.cpp (WebSocket connections, their queues and the
// market stream), sim_server_transport.cpp (Beast's HTTP and WebSocket
// operations over AnyStream), sim_server_plain.cpp and sim_server_tls.cpp
// (the two kinds of stream, sim_server_streams.hpp). Only the transport
// source builds Beast's HTTP and WebSocket operations; the rest see a
// connection's WebSocket through SimWebSocket. Not a public header.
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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include "norvik/client.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/control.hpp"
#include "norvik_sim/pong_tracker.hpp"
#include "norvik_sim/sim_server_streams.hpp"
#include "norvik_sim/sim_server_websocket.hpp"
#include "norvik_sim/stream_subscriptions.hpp"

namespace norvik::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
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
    WsConnection(std::shared_ptr<beast::tcp_stream> tcp, std::unique_ptr<SimWebSocket> stream, Socket kind, bool silent,
                 int number)
        : transport(std::move(tcp)), ws(std::move(stream)), socket(kind), silenced(silent), index(number) {}

    // The TCP stream under the WebSocket (and under TLS).
    beast::tcp_stream& lowest() { return *transport; }

    std::shared_ptr<beast::tcp_stream> transport;
    std::unique_ptr<SimWebSocket> ws;  // plain or TLS
    Socket socket;
    bool silenced;
    int index;  // 1-based, per socket
    bool open = true;
    bool writing = false;
    bool hung = false;  // its pending read was cancelled by a hang rule
    bool reading = false;  // a read is pending (a hang cancels it until it returns)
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

// What becomes of an upgrade request.
struct UpgradeDecision {
    std::optional<Socket> kind{};  // none: no WebSocket endpoint at that path
    int refuse = 0;              // the HTTP status of a refusal, 0: accepted
    int number = 0;              // the connection's 1-based number on its socket
    SocketScript script{};       // the socket's script when the request came
    StreamAdmission admission{};
};

// A frame of a named kind of bad input.
std::string garbage_frame(const std::string& kind, const std::string& symbol);

// The frame with every "timestamp_ms" moved by `shift_ms`.
std::string skewed(const std::string& frame, std::int64_t shift_ms);

}  // namespace server_detail

using server_detail::AnyStream;
using server_detail::Outgoing;
using server_detail::SimWebSocket;
using server_detail::WsConnection;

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
    // One accepted connection: serve() over the TCP stream itself, or
    // after the TLS handshake (bounded by the header time-out) over TLS.
    asio::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> transport);
    // HTTP requests on one connection: `stream` is *transport itself
    // (plain) or TLS over it. An upgrade request hands the connection to
    // serve_websocket(). Defined in sim_server_transport.cpp.
    asio::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> transport, AnyStream stream);
    static RecordedRequest record_of(const http::request<http::string_body>& request);
    // The answer to one request that is no upgrade: records it, applies the
    // faults (a delay is waited here), counts the route and writes the
    // access line. None: the fault resets the connection.
    asio::awaitable<std::optional<Reply>> respond(const RecordedRequest& record, beast::tcp_stream& transport);
    static http::response<http::string_body> response_of(Reply reply, const http::request<http::string_body>& request);
    // An upgrade request: refused with an HTTP status, or accepted, then the
    // connection's messages are read until it ends.
    asio::awaitable<void> serve_websocket(std::shared_ptr<beast::tcp_stream> transport, std::unique_ptr<SimWebSocket> ws,
                                          http::request<http::string_body> request, RecordedRequest record);
    // Whether and how an upgrade request is taken (loop only): the path,
    // the socket's script, the stream's admission and per-address limit,
    // the account's token, the upgrade fault rules. Numbers the connection.
    server_detail::UpgradeDecision decide_upgrade(const RecordedRequest& record, beast::tcp_stream& tcp_layer);
    // Reads an accepted connection's messages until it ends (or is closed).
    asio::awaitable<void> read_messages(std::shared_ptr<WsConnection> connection);
    // A market connection's message: a ping is answered with its pong, a
    // pong checked against the pings sent, a subscription answered.
    void answer_market_message(const std::shared_ptr<WsConnection>& connection, const std::string& text);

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
