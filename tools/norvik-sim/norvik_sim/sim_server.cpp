// The simulator's transport: Beast HTTP and WebSocket on one loopback port.
// The only Beast translation unit of the simulator's library.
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
#include <boost/beast/websocket/rfc6455.hpp>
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
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr std::chrono::seconds kHeaderTimeout{10};
constexpr std::chrono::seconds kIdleTimeout{60};
constexpr std::size_t kMessageLimit = 10'000;
// The load mode: frames a market connection may hold before the next step
// waits, and the most steps run before other work of the loop.
constexpr std::size_t kLoadQueueDepth = 4;
constexpr int kLoadBatch = 64;

using WsStream = websocket::stream<beast::tcp_stream>;

// "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (glob_match(pattern.substr(1), text.substr(skip))) return true;
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && glob_match(pattern.substr(1), text.substr(1));
}

// "GET /orders?status=QUEUED&token=<redacted> 200": values of other query
// keys than these are never written out.
std::string access_line(const RecordedRequest& record, int status) {
    static constexpr std::string_view kShown[] = {"status", "bot_id", "limit", "start", "end", "since", "interval"};
    std::string line = record.method + " " + record.path;
    char sep = '?';
    for (const auto& [key, value] : record.query) {
        line += sep;
        sep = '&';
        const bool shown = std::find(std::begin(kShown), std::end(kShown), key) != std::end(kShown);
        std::string safe;
        for (const char c : shown ? value : std::string("<redacted>")) safe += (c < 0x20 || c == 0x7f) ? '?' : c;
        std::string safe_key;
        for (const char c : key) safe_key += (c < 0x20 || c == 0x7f) ? '?' : c;
        line += safe_key + "=" + safe;
    }
    return line + " " + std::to_string(status);
}

void reset_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// One upgraded connection. Lives on the loop.
// A frame waiting in a connection's queue; the text is shared by every
// connection it goes to.
struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary = false;
    std::chrono::steady_clock::duration delay{};
};

// One upgraded connection. Lives on the loop.
struct WsConnection {
    WsConnection(WsStream stream, Socket kind, bool silent, int number)
        : ws(std::move(stream)), socket(kind), silenced(silent), index(number) {}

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
    std::string auth;  // "token", "api_key" or "none"
    std::vector<std::string> query_keys;
    std::string last_pong;
    PongTracker pongs;  // the application pings of a market connection
    std::string address;                  // the client's IP address
    std::set<std::string> subscriptions;  // symbols of its subscribe messages
    std::int64_t unknown_in = 0;          // client messages of no known type
};

FaultTarget target_of(Socket socket) { return socket == Socket::market ? FaultTarget::ws_market : FaultTarget::ws_account; }

// A frame of a named kind of bad input.
std::string garbage_frame(const std::string& kind, const std::string& symbol) {
    const std::string tick = R"({"symbol":")" + symbol + R"(","last":)";
    if (kind == "not_json") return "this is not JSON {";
    if (kind == "array") return R"([{"type":"market_ticks"}])";
    if (kind == "ticks_list") return R"({"type":"market_ticks","ticks":[{"symbol":")" + symbol + R"(","last":100.0}]})";
    if (kind == "price_zero") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + "0}}}";
    if (kind == "price_negative") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + "-5.0}}}";
    if (kind == "price_text") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + R"("abc"}}})";
    if (kind == "volume_fraction") {
        return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + R"(100.0,"volume":"12.5"}}})";
    }
    if (kind == "bid_empty") return R"({"type":"market_ticks","ticks":{")" + symbol + R"(":)" + tick + R"(100.0,"bid":""}}})";
    if (kind == "kline_no_close") return R"({"type":"kline","symbol":")" + symbol + R"(","kline":{"symbol":")" + symbol + R"(","volume":10}})";
    if (kind == "unknown_type") return R"({"type":"surprise","value":1})";
    if (kind == "upper_type") return R"({"type":"MARKET_TICKS","ticks":{}})";
    if (kind == "ping_no_timestamp") return R"({"type":"ping"})";
    if (kind == "new_cash_text") return R"({"event":"ACCOUNT_UPDATE","account_id":"SIM-PAPER-1","new_cash":"abc"})";
    return "?";
}

// The frame with every "timestamp_ms" moved by `shift_ms`.
std::string skewed(const std::string& frame, std::int64_t shift_ms) {
    static constexpr std::string_view kKey = "\"timestamp_ms\":";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = frame.find(kKey); at != std::string::npos; at = frame.find(kKey, from)) {
        std::size_t end = at + kKey.size();
        while (end < frame.size() && frame[end] >= '0' && frame[end] <= '9') ++end;
        out.append(frame, from, at + kKey.size() - from);
        try {
            out += std::to_string(std::stoll(frame.substr(at + kKey.size(), end - at - kKey.size())) + shift_ms);
        } catch (const std::exception&) {
            out.append(frame, at + kKey.size(), end - at - kKey.size());
        }
        from = end;
    }
    out.append(frame, from, std::string::npos);
    return out;
}

}  // namespace

struct SimServer::Impl final : SimControl {
    explicit Impl(SimServerOptions opts) : options(std::move(opts)), backend(options.backend) {
        if (options.host != "127.0.0.1" && options.host != "::1") {
            throw ValueError("the simulator listens on 127.0.0.1 or ::1 only, not " + options.host);
        }
        const auto address = asio::ip::make_address(options.host);
        acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(tcp::endpoint(address, options.port));
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        if (options.terminal_port && options.market) {
            terminal_acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4());
            terminal_acceptor.set_option(tcp::acceptor::reuse_address(true));
            terminal_acceptor.bind(tcp::endpoint(address, *options.terminal_port));
            terminal_acceptor.listen();
            terminal_port = terminal_acceptor.local_endpoint().port();
        }
        backend.set_account_listener([this](const std::string& account_id, const std::string& frame) {
            asio::post(ctx, [this, account_id, frame] {
                broadcast(Socket::account, std::make_shared<const std::string>(frame));
                (void)account_id;  // one account per simulator so far
            });
        });
        if (options.stream.style != StreamStyle::ticks && options.market && options.market->clock != ClockMode::real) {
            throw ValueError("the " + to_string(options.stream.style) +
                             " stream style needs the real clock: pulses carry no time, so clients stamp them when they "
                             "arrive and a " + to_string(options.market->clock) + " clock would put them out of step with the ticks");
        }
        if (options.stream.app_ping < core::Duration::zero()) throw ValueError("the app ping interval must not be negative");
        if (options.stream.style != StreamStyle::ticks && options.stream.pulse_interval <= core::Duration::zero()) {
            throw ValueError("the pulse interval must be positive");
        }
        (void)PongTracker(options.stream.pong_timeout);  // checks the time-out
        if (options.market) {
            market = std::make_unique<Market>(*options.market);
            market_symbols = market->symbols();
            terminal = std::make_unique<Terminal>(*market, options.terminal);
            backend.set_status_source([this] { return market->status(); });
            if (market->clock_mode() != ClockMode::manual) {
                asio::co_spawn(ctx, market->options().load ? load_loop(*market->options().load) : market_loop(),
                               asio::detached);
            }
            if (options.stream.style != StreamStyle::ticks) asio::co_spawn(ctx, pulse_loop(), asio::detached);
        }
        asio::co_spawn(ctx, accept_loop(acceptor), asio::detached);
        if (terminal_acceptor.is_open()) asio::co_spawn(ctx, accept_loop(terminal_acceptor), asio::detached);
        asio::co_spawn(ctx, fault_loop(), asio::detached);
        thread = std::thread([this] { ctx.run(); });
    }

    ~Impl() override { stop(); }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
        }
        backend.set_account_listener(nullptr);
        asio::post(ctx, [this] {
            stopping = true;
            boost::system::error_code ignored;
            acceptor.close(ignored);
            terminal_acceptor.close(ignored);
            for (const auto& stream : http_sockets) stream->socket().close(ignored);
            for (const auto& connection : connections) beast::get_lowest_layer(connection->ws).socket().close(ignored);
            ctx.stop();
        });
        if (thread.joinable()) thread.join();
    }

    // Runs `work` on the loop and waits for it (bounded).
    void run(std::function<void()> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(ctx, [work = std::move(work), done] {
            try {
                work();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        if (finished.wait_for(kWaitLimit) != std::future_status::ready) {
            throw std::runtime_error("the simulator did not finish a command in time");
        }
        finished.get();
    }

    bool enqueue(const std::shared_ptr<WsConnection>& connection, SocketScript::Frame frame) {
        return enqueue(connection, Outgoing{std::make_shared<const std::string>(std::move(frame.data)), frame.binary});
    }

    // Queues a frame, after the fault rules that hold for the connection;
    // false when it was held back (closed, silenced or hung).
    bool enqueue(const std::shared_ptr<WsConnection>& connection, Outgoing frame) {
        if (!connection->open || connection->silenced) return false;
        if (connection->hung) return false;
        if (!fault_book.empty()) {
            if (const auto rule = fault_book.match_frame(target_of(connection->socket), connection->index, sim_now())) {
                if (rule->action == "silence" || rule->action == "hang") return false;
                if (rule->action == "slow") frame.delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(rule->number("delay", 1.0)));
                if (rule->action == "time_skew") {
                    frame.data = std::make_shared<const std::string>(
                        skewed(*frame.data, static_cast<std::int64_t>(std::llround(rule->number("sec", -60.0) * 1000.0))));
                }
                if (rule->action == "duplicate") push(connection, frame);
            }
        }
        push(connection, std::move(frame));
        return connection->open;
    }

    void push(const std::shared_ptr<WsConnection>& connection, Outgoing frame) {
        if (!connection->open) return;
        if (connection->queue.size() >= options.max_queued_frames ||
            connection->queued_bytes + frame.data->size() > options.max_queued_bytes) {
            connection->open = false;
            connection->queue.clear();
            {
                std::lock_guard lock(mutex);
                ++slow_consumers;
            }
            asio::co_spawn(
                ctx,
                [connection]() -> asio::awaitable<void> {
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(connection->ws).expires_after(std::chrono::seconds(5));
                    co_await connection->ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "slow consumer"),
                                                        asio::redirect_error(asio::use_awaitable, ignored));
                    reset_socket(beast::get_lowest_layer(connection->ws).socket());
                },
                asio::detached);
            return;
        }
        connection->queued_bytes += frame.data->size();
        connection->queue.push_back(std::move(frame));
        if (connection->writing) return;
        connection->writing = true;
        asio::co_spawn(ctx, write_loop(connection), asio::detached);
    }

    asio::awaitable<void> write_loop(std::shared_ptr<WsConnection> connection) {
        while (connection->open && !connection->queue.empty()) {
            Outgoing frame = std::move(connection->queue.front());
            connection->queue.pop_front();
            connection->queued_bytes -= frame.data->size();
            boost::system::error_code ec;
            if (frame.delay.count() > 0) {
                asio::steady_timer timer(ctx, frame.delay);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!connection->open) break;
            }
            connection->ws.binary(frame.binary);
            co_await connection->ws.async_write(asio::buffer(*frame.data), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            ++connection->frames_out;
            if (load_waiting && connection->queue.size() < kLoadQueueDepth) load_wake.cancel();
        }
        connection->writing = false;
        if (load_waiting) load_wake.cancel();
    }

    void counted(Socket socket, std::string target) {
        {
            std::lock_guard lock(mutex);
            ++upgrades[socket == Socket::market ? 0 : 1];
            last_targets[socket == Socket::market ? 0 : 1] = std::move(target);
        }
        changed.notify_all();
    }

    std::optional<RouteFault> take_fault(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->method != "*" && it->method != request.method) continue;
            if (!glob_match(it->path, request.path)) continue;
            RouteFault fault = *it;
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // One market step (loop only): sends its frame to every market
    // connection and hands the prices and the trading state to the backend.
    // A symbol's price is its latest print, or the model's price while it has
    // none (a market started closed and forced open): the orders staged while
    // closed then fill at the first step of the open, whichever symbols print.
    bool market_step() {
        std::optional<std::string> frame = market->step(&step_report);
        const MarketPhase& phase = step_report.phase;
        // The backend hears of a price when it changed (a print, or a new day's model price).
        fill_prices.resize(step_report.prices.size(), 0.0);
        for (std::size_t i = 0; i < step_report.prices.size(); ++i) {
            if (step_report.prices[i] == fill_prices[i]) continue;
            fill_prices[i] = step_report.prices[i];
            backend.set_price(market_symbols[i], fill_prices[i]);
        }
        backend.set_market_open(phase.can_trade);
        if (phase.can_trade && !was_trading) backend.fill_queued_orders();
        was_trading = phase.can_trade;
        if (options.stream.klines) send_klines();
        if (options.stream.style == StreamStyle::pulses) frame.reset();  // pulses stand in for the ticks
        if (!frame) return false;
        broadcast(Socket::market, std::make_shared<const std::string>(std::move(*frame)));
        return true;
    }

    void broadcast(Socket socket, const std::shared_ptr<const std::string>& frame, std::optional<int> only = std::nullopt) {
        ++frames_sent[socket == Socket::market ? 0 : 1];
        // A copy: a slow consumer's close may change the list.
        const auto targets = connections;
        for (const auto& connection : targets) {
            if (connection->socket == socket && (!only || connection->index == *only)) enqueue(connection, Outgoing{frame});
        }
    }

    // --- stream extras (loop only): klines, pulses, application pings ---

    void send_klines() {
        for (const auto& bar : market->completed_minutes()) {
            broadcast(Socket::market, std::make_shared<const std::string>(kline_frame(bar)));
        }
    }

    // Every pulse interval (real time): an "hb" pulse, and in the mixed
    // style a "market_prices" one.
    asio::awaitable<void> pulse_loop() {
        asio::steady_timer timer(ctx);
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.stream.pulse_interval);
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t n = 0;; ++n) {
            next += interval;
            timer.expires_at(next);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || stopping) co_return;
            for (const char* type : {"hb", "market_prices"}) {
                if (std::string_view(type) == "market_prices" && options.stream.style != StreamStyle::mixed) continue;
                if (auto frame = pulse_frame(*market, type, n)) {
                    broadcast(Socket::market, std::make_shared<const std::string>(std::move(*frame)));
                }
            }
        }
    }

    // Sends application pings to one market connection and counts the
    // pongs that do not come back in time.
    asio::awaitable<void> app_ping_loop(std::shared_ptr<WsConnection> connection) {
        using steady = std::chrono::steady_clock;
        const auto interval = std::chrono::duration_cast<steady::duration>(options.stream.app_ping);
        asio::steady_timer timer(ctx);
        auto next_ping = steady::now() + interval;
        for (;;) {
            auto wake = next_ping;
            if (const auto deadline = connection->pongs.next_deadline()) wake = std::min(wake, *deadline);
            timer.expires_at(wake);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || stopping || !connection->open) co_return;
            const auto now = steady::now();
            if (const int missed = connection->pongs.expire(now); missed > 0) {
                {
                    std::lock_guard lock(mutex);
                    pongs.missed += missed;
                }
                if (options.stream.strict_pong && connection->pongs.missed() >= 2) {
                    {
                        std::lock_guard lock(mutex);
                        ++pongs.closed;
                    }
                    close_connection(connection, websocket::close_code::policy_error, "pong missing");
                    co_return;
                }
            }
            if (now < next_ping) continue;
            next_ping += interval;
            const std::int64_t stamp = connection->pongs.next_timestamp(wall_millis());
            if (enqueue(connection, SocketScript::Frame{PongTracker::ping_frame(stamp), false})) {
                connection->pongs.sent(stamp, now);
                std::lock_guard lock(mutex);
                ++pongs.pings;
            }
        }
    }

    static std::int64_t wall_millis() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // Starts a clean close of one connection with this code.
    void close_connection(const std::shared_ptr<WsConnection>& connection, std::uint16_t code, std::string reason = {}) {
        if (!connection->open) return;
        connection->open = false;
        asio::co_spawn(
            ctx,
            [connection, code, reason]() -> asio::awaitable<void> {
                boost::system::error_code ignored;
                websocket::close_reason why(code);
                why.reason = reason;
                co_await connection->ws.async_close(why, asio::redirect_error(asio::use_awaitable, ignored));
            },
            asio::detached);
    }

    // --- fault rules (loop only) ---

    double sim_now() override { return market ? static_cast<double>(market->now().unix_millis()) / 1000.0 : 0.0; }

    // Every 50 ms: fires due event rules, starts hangs, opens or closes the
    // acceptor for listen rules.
    asio::awaitable<void> fault_loop() {
        asio::steady_timer timer(ctx);
        for (;;) {
            timer.expires_after(std::chrono::milliseconds(50));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || stopping) co_return;
            if (fault_book.empty()) {
                if (!acceptor.is_open()) reopen_acceptor();
                continue;
            }
            const double now = sim_now();
            for (const FaultRule& rule : fault_book.due_events(now, frames_sent[0], frames_sent[1])) fire(rule);
            for (const auto& connection : connections) {
                if (!connection->open || connection->hung || connection->writing) continue;
                if (!fault_book.hanging(target_of(connection->socket), connection->index, now)) continue;
                // Stops reading, so protocol pings go unanswered (see serve_websocket).
                (void)fault_book.match_frame(target_of(connection->socket), connection->index, now);  // counts the hit
                connection->hung = true;
                connection->queue.clear();
                connection->queued_bytes = 0;
                beast::get_lowest_layer(connection->ws).cancel();
            }
            const bool refuse = fault_book.refusing_connections(now);
            if (refuse && acceptor.is_open()) {
                acceptor.close(ec);
            } else if (!refuse && !acceptor.is_open()) {
                reopen_acceptor();
            }
        }
    }

    void reopen_acceptor() {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(options.host);
        acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(tcp::endpoint(address, port), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            acceptor.close(ec);
            return;  // tried again at the next check
        }
        asio::co_spawn(ctx, accept_loop(acceptor), asio::detached);
    }

    // Applies one event rule to the connections it names.
    void fire(const FaultRule& rule) {
        const Socket socket = rule.target == FaultTarget::ws_market ? Socket::market : Socket::account;
        const std::string& action = rule.action;
        if (action == "burst") {
            const int n = static_cast<int>(rule.number("n", 10));
            for (int i = 0; i < n && market; ++i) market_step();
            return;
        }
        const auto targets = connections;
        for (const auto& connection : targets) {
            if (connection->socket != socket || !connection->open) continue;
            if (rule.conn && *rule.conn != connection->index) continue;
            if (action == "drop") {
                connection->open = false;
                reset_socket(beast::get_lowest_layer(connection->ws).socket());
            } else if (action == "close") {
                close_connection(connection, static_cast<std::uint16_t>(rule.number("code", 1000)));
            } else if (action == "drop_mid_message") {
                connection->open = false;
                asio::co_spawn(
                    ctx,
                    [connection]() -> asio::awaitable<void> {
                        static const std::string part = R"({"type":"market_ticks","ticks":{"OGDC":{"symbol":"OG)";
                        boost::system::error_code ignored;
                        if (!connection->writing) {
                            connection->ws.binary(false);
                            co_await connection->ws.async_write_some(false, asio::buffer(part),
                                                                     asio::redirect_error(asio::use_awaitable, ignored));
                        }
                        reset_socket(beast::get_lowest_layer(connection->ws).socket());
                    },
                    asio::detached);
            } else if (action == "garbage") {
                const std::vector<std::string> names = market ? market->symbols() : std::vector<std::string>{"OGDC"};
                push(connection, Outgoing{std::make_shared<const std::string>(
                                     garbage_frame(rule.text("kind", "not_json"), names.empty() ? "OGDC" : names.front()))});
            } else if (action == "error_message") {
                Json frame{{"type", "error"}, {"message", rule.text("message", "injected error")}};
                push(connection, Outgoing{std::make_shared<const std::string>(core::json::dump_compact(frame))});
            }
        }
    }

    // --- SimControl ---

    Json state() override {
        Json out = Json::object();
        if (market) {
            out["clock"] = Json{{"mode", to_string(market->clock_mode())}, {"speed", market->speed()},
                                {"sim_now", market->now().isoformat()}};
            out["market"] = market->status();
        }
        Json list = Json::array();
        for (const auto& c : connections) {
            list.push_back(Json{{"socket", c->socket == Socket::market ? "market" : "account"},
                                {"conn", c->index},
                                {"auth", c->auth},
                                {"query_keys", c->query_keys},
                                {"open", c->open},
                                {"frames_out", c->frames_out},
                                {"frames_in", c->frames_in},
                                {"pongs_ok", c->pongs.answered()},
                                {"pongs_missing", c->pongs.missed()},
                                {"subscriptions", c->subscriptions},
                                {"unknown_in", c->unknown_in},
                                {"last_pong", c->last_pong}});
        }
        out["connections"] = std::move(list);
        out["orders"] = backend.orders();
        out["executions"] = backend.executions();
        out["accounts"] = Json::array({Json{{"account_id", backend.options().account_id}, {"cash", backend.cash()}}});
        out["faults"] = fault_book.list();
        {
            std::lock_guard lock(mutex);
            Json counts = Json::object();
            for (const auto& [key, n] : route_counts) counts[key] = n;
            out["http"] = std::move(counts);
            out["slow_consumers"] = slow_consumers;
            out["pongs"] = Json{{"pings", pongs.pings}, {"answered", pongs.answered}, {"missed", pongs.missed},
                                {"closed", pongs.closed}};
        }
        return out;
    }
    FaultBook& fault_rules() override { return fault_book; }
    Market* sim_market() override { return market.get(); }
    Backend& sim_backend() override { return backend; }
    int step_market(int n) override {
        if (!market) return 0;
        int sent = 0;
        for (int i = 0; i < n; ++i) sent += market_step() ? 1 : 0;
        return sent;
    }
    int send_market(const std::string& frame, std::optional<int> conn) override {
        int count = 0;
        for (const auto& c : connections) count += c->socket == Socket::market && c->open && (!conn || c->index == *conn) ? 1 : 0;
        broadcast(Socket::market, std::make_shared<const std::string>(frame), conn);
        return count;
    }
    void shutdown() override {
        if (options.on_shutdown) options.on_shutdown();
    }

    asio::awaitable<void> market_loop() {
        asio::steady_timer timer(ctx);
        auto next = std::chrono::steady_clock::now();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(market->options().tick_interval);
        for (;;) {
            next += interval;
            timer.expires_at(next);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || market_halted) co_return;
            market_step();
        }
    }

    // A market connection holds kLoadQueueDepth frames or more (loop only).
    bool load_backlogged() const {
        return std::any_of(connections.begin(), connections.end(), [](const std::shared_ptr<WsConnection>& c) {
            return c->socket == Socket::market && c->open && c->queue.size() >= kLoadQueueDepth;
        });
    }

    // The load mode: market steps without the tick interval's pacing, as
    // fast as the slowest market connection takes the frames (no step while
    // one of them holds kLoadQueueDepth frames: back-pressure instead of the
    // slow-consumer close), and with a `rate`, no faster than that many
    // ticks per second of real time.
    asio::awaitable<void> load_loop(double rate) {
        asio::steady_timer timer(ctx);
        auto start = std::chrono::steady_clock::now();
        std::int64_t sent = 0;  // ticks since start
        int unyielded = 0;      // steps since the loop last let other work run
        boost::system::error_code ec;
        const auto wait = [&](std::chrono::steady_clock::duration span) -> asio::awaitable<void> {
            timer.expires_after(span);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        };
        while (!stopping && !market_halted) {
            if (load_backlogged()) {
                load_waiting = true;
                load_wake.expires_at(std::chrono::steady_clock::time_point::max());
                co_await load_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                load_waiting = false;
                continue;
            }
            if (rate > 0) {
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const double behind = rate * elapsed - static_cast<double>(sent);
                if (behind < 1.0) {
                    // Until the next tick is due (at least 0.1 ms).
                    co_await wait(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max((1.0 - behind) / rate, 1e-4))));
                    if (ec) co_return;
                    continue;
                }
            }
            const std::int64_t ticks = load_step();
            if (ticks == 0) {
                // Paused or out of session: the rate counts again from the next tick sent.
                co_await wait(std::chrono::milliseconds(1));
                if (ec) co_return;
                start = std::chrono::steady_clock::now();
                sent = 0;
                continue;
            }
            sent += ticks;
            if (++unyielded >= kLoadBatch) {
                // Lets the accepts, reads and writes run.
                unyielded = 0;
                co_await asio::post(ctx, asio::use_awaitable);
            }
        }
    }

    // One market step of the load mode; the ticks its frame carried.
    std::int64_t load_step() {
        market_step();
        return static_cast<std::int64_t>(step_report.prints.size());
    }

    // The fault rule that hits a request, as a route fault.
    std::optional<RouteFault> rule_fault(const RecordedRequest& record) {
        if (fault_book.empty()) return std::nullopt;
        const std::optional<FaultRule> rule = fault_book.match_http(record.path, sim_now());
        if (!rule) return std::nullopt;
        const bool terminal_path = record.path.starts_with(options.terminal_prefix + "/");
        using Action = RouteFault::Action;
        RouteFault fault;
        const std::string& a = rule->action;
        if (a == "status") {
            const int code = static_cast<int>(rule->number("code", 500));
            fault.action = Action::status;
            fault.status = code;
            fault.body = terminal_path ? R"({"success":false,"error":"injected failure"})" : R"({"detail":"injected failure"})";
            if (rule->params.contains("retry_after")) {
                fault.retry_after = std::to_string(static_cast<long long>(std::llround(rule->number("retry_after", 1))));
            }
        } else if (a == "delay") {
            fault.delay = core::duration_from_seconds(rule->number("sec", 1.0));
        } else if (a == "malformed") {
            fault.action = Action::not_json;
        } else if (a == "empty") {
            fault.action = Action::empty;
        } else if (a == "shape") {
            fault.action = rule->text("kind", "array") == "string" ? Action::status : Action::array;
            fault.status = 200;
            fault.body = R"("not an object")";
        } else if (a == "success_false" || a == "no_data") {
            fault.action = Action::status;
            fault.status = 200;
            fault.body = a == "no_data" ? R"({"success":true})" : R"({"success":false,"error":"injected failure"})";
        } else if (a == "reset") {
            fault.action = Action::reset;
        } else if (a == "redirect") {
            fault.action = Action::redirect;
            fault.body = rule->text("to", url_of() + "/redirected");
        }
        return fault;
    }

    std::string url_of() const {
        return "http://" + (options.host == "::1" ? std::string("[::1]") : options.host) + ":" + std::to_string(port);
    }

    // The control API, the Terminal's answer under its prefix, else the backend's.
    // Whether `stream` came through the Terminal's own port.
    bool on_terminal_port(beast::tcp_stream& stream) const {
        boost::system::error_code ec;
        return terminal_port != 0 && stream.socket().local_endpoint(ec).port() == terminal_port && !ec;
    }

    Reply answer(const RecordedRequest& record, beast::tcp_stream& stream) {
        const bool terminal_only = on_terminal_port(stream);
        if (!terminal_only && (record.path == "/_sim" || record.path.starts_with("/_sim/"))) {
            if (options.admin_token.empty()) return Reply{.status = 404, .body = R"({"detail":"not found"})"};
            return handle_control(*this, options.admin_token, record);
        }
        const std::string& prefix = options.terminal_prefix;
        if (terminal && !prefix.empty() && record.path.starts_with(prefix) &&
            (record.path.size() == prefix.size() || record.path[prefix.size()] == '/')) {
            boost::system::error_code ec;
            const auto peer = stream.socket().remote_endpoint(ec);
            return terminal->handle(record, std::string_view(record.path).substr(prefix.size()),
                                    ec ? std::string() : peer.address().to_string());
        }
        if (terminal_only) return Reply{.status = 404, .body = R"({"success":false,"error":"not found"})"};
        return backend.handle(record);
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& from);
    asio::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream);
    asio::awaitable<void> serve_websocket(beast::tcp_stream stream, http::request<http::string_body> request,
                                          RecordedRequest record);

    SimServerOptions options;
    Backend backend;
    std::unique_ptr<Market> market;
    std::unique_ptr<Terminal> terminal;
    bool was_trading = false;  // loop only
    StepReport step_report;    // loop only: the latest market step's
    std::vector<std::string> market_symbols;  // the market's, in its order
    std::vector<double> fill_prices;          // loop only: the prices last handed to the backend
    bool load_waiting = false;  // loop only: the load loop waits for load_wake
    bool market_halted = false;  // loop only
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

asio::awaitable<void> SimServer::Impl::accept_loop(tcp::acceptor& from) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await from.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!from.is_open()) co_return;
            continue;
        }
        // Every connection, upgraded or not, is served from http_sockets.
        if (http_sockets.size() >= options.max_connections || fault_book.closing_accepted(sim_now())) {
            reset_socket(socket);
            continue;
        }
        auto shared = std::make_shared<beast::tcp_stream>(std::move(socket));
        http_sockets.push_back(shared);
        asio::co_spawn(ctx, serve(shared), [this, shared](std::exception_ptr) { http_sockets.remove(shared); });
    }
}

asio::awaitable<void> SimServer::Impl::serve(std::shared_ptr<beast::tcp_stream> shared) {
    beast::tcp_stream& stream = *shared;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        stream.expires_after(buffer.size() == 0 ? kIdleTimeout : kHeaderTimeout);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == http::error::body_limit || ec == http::error::header_limit) {
                http::response<http::string_body> refused{http::status::payload_too_large, 11};
                refused.set(http::field::connection, "close");
                refused.prepare_payload();
                co_await http::async_write(stream, refused, asio::redirect_error(asio::use_awaitable, ec));
            }
            co_return;
        }
        stream.expires_never();
        http::request<http::string_body> request = parser.release();

        RecordedRequest record;
        record.method = std::string(request.method_string());
        split_target(request.target(), record);
        for (const auto& field : request) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        record.body = request.body();

        if (websocket::is_upgrade(request) && !on_terminal_port(stream)) {
            co_await serve_websocket(std::move(stream), std::move(request), std::move(record));
            co_return;
        }
        if (options.record_requests) {
            std::lock_guard lock(mutex);
            requests.push_back(record);
        }

        Reply reply;
        std::optional<RouteFault> fault = take_fault(record);
        const bool control_route = record.path == "/_sim" || record.path.starts_with("/_sim/");
        if (!fault && !control_route) fault = rule_fault(record);
        if (fault && fault->delay.count() > 0) {
            asio::steady_timer timer(ctx, fault->delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        using Action = RouteFault::Action;
        const Action action = fault ? fault->action : Action::none;
        if (action == Action::reset) {
            reset_socket(stream.socket());
            co_return;
        }
        switch (action) {
            case Action::status:
                reply = Reply{.status = fault->status, .body = fault->body};
                if (!fault->retry_after.empty()) reply.headers.emplace_back("Retry-After", fault->retry_after);
                break;
            case Action::not_json:
                reply = Reply{.status = 200, .body = "<html>not json</html>", .content_type = "text/html"};
                break;
            case Action::empty: reply = Reply{.status = 200, .body = ""}; break;
            case Action::redirect: reply = Reply{.status = 302, .body = "", .headers = {{"Location", fault->body}}}; break;
            case Action::array: {
                reply = answer(record, stream);
                std::optional<Json> inner = core::json::try_parse(reply.body);
                reply.body = core::json::dump_compact(Json::array({inner ? *inner : Json()}));
                break;
            }
            default: reply = answer(record, stream); break;
        }
        if (!control_route) {
            std::lock_guard lock(mutex);
            ++route_counts[record.method + " " + record.path + " " + std::to_string(reply.status)];
        }

        if (options.access_log) options.access_log(access_line(record, reply.status));
        http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
        if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
        for (const auto& [name, value] : reply.headers) response.set(name, value);
        response.body() = std::move(reply.body);
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !request.keep_alive()) {
            stream.socket().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
    }
}

asio::awaitable<void> SimServer::Impl::serve_websocket(beast::tcp_stream stream, http::request<http::string_body> request,
                                                       RecordedRequest record) {
    std::optional<Socket> kind;
    if (record.path == client::Endpoints::ws_market) kind = Socket::market;
    if (record.path == client::Endpoints::ws_account_updates) kind = Socket::account;

    int refuse = 0;
    int number = 0;
    SocketScript script;
    StreamAdmission admission{.kind = record.param("token") ? "token" : "none"};
    if (!kind) {
        refuse = 404;
    } else {
        {
            std::lock_guard lock(mutex);
            script = scripts[*kind == Socket::market ? 0 : 1];
        }
        refuse = script.refuse_status;
        if (*kind == Socket::market) {
            admission = admit_market_stream(options.stream.auth, record,
                                            {backend.options().token, options.stream.api_key, options.stream.secret_key});
            if (refuse == 0) refuse = admission.status;
            if (refuse == 0 && options.stream.enforce_limits) {
                boost::system::error_code ignored;
                const std::string address = stream.socket().remote_endpoint(ignored).address().to_string();
                const auto open = std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
                    return c->socket == Socket::market && c->open && c->address == address;
                });
                if (static_cast<std::size_t>(open) >= kConnectionsPerAddress) refuse = 429;
            }
        }
        if (refuse == 0 && *kind == Socket::account) {
            const std::optional<std::string> token = record.param("token");
            const std::optional<std::string> account = record.param("account_id");
            if (!token || !backend.is_token(*token) || account != backend.options().account_id) refuse = 403;
        }
        number = ++connection_numbers[*kind == Socket::market ? 0 : 1];
        if (refuse == 0) {
            if (const auto rule = fault_book.match_upgrade(target_of(*kind), number, sim_now())) {
                refuse = static_cast<int>(rule->number("status", 403));
            }
        }
    }
    boost::system::error_code ec;
    if (options.access_log) options.access_log(access_line(record, refuse != 0 ? refuse : 101));
    if (refuse != 0) {
        http::response<http::string_body> response{static_cast<http::status>(refuse), request.version()};
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"detail":"upgrade refused"})";
        response.keep_alive(false);
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (kind) counted(*kind, record.target);
        co_return;
    }

    auto connection = std::make_shared<WsConnection>(WsStream(std::move(stream)), *kind, script.silence, number);
    connection->auth = admission.kind;
    {
        boost::system::error_code ignored;
        connection->address = beast::get_lowest_layer(connection->ws).socket().remote_endpoint(ignored).address().to_string();
    }
    connection->pongs = PongTracker(options.stream.pong_timeout);
    for (const auto& [key, value] : record.query) connection->query_keys.push_back(key);
    WsStream& ws = connection->ws;
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    ws.read_message_max(kBodyLimit);
    // One frame per message: Beast would otherwise cut every message into
    // 4 KiB frames, one socket write each.
    ws.auto_fragment(false);
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    connections.push_back(connection);
    counted(*kind, record.target);
    for (auto& frame : script.on_connect) enqueue(connection, std::move(frame));
    if (*kind == Socket::market && options.stream.app_ping > core::Duration::zero()) {
        asio::co_spawn(ctx, app_ping_loop(connection), asio::detached);
    }

    beast::flat_buffer frames;
    asio::steady_timer pause(ctx);
    for (;;) {
        // A hang: nothing is read (so protocol pings go unanswered) until it ends.
        while (connection->hung && connection->open) {
            if (!fault_book.hanging(target_of(*kind), connection->index, sim_now())) {
                connection->hung = false;
                break;
            }
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!connection->open) break;
        co_await ws.async_read(frames, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted && connection->hung) continue;
        if (ec) break;
        std::string text = beast::buffers_to_string(frames.data());
        frames.consume(frames.size());
        ++connection->frames_in;
        if (*kind == Socket::market) {
            const std::optional<Json> message = core::json::try_parse(text);
            if (message && message->is_object() && message->value("type", Json()) == "ping") {
                Json pong = Json::object();
                pong["type"] = "pong";
                pong["timestamp"] = message->value("timestamp", Json());
                enqueue(connection, SocketScript::Frame{core::json::dump_compact(pong), false});
            }
            const Json type = message && message->is_object() ? message->value("type", Json()) : Json();
            if (type == "pong") {
                connection->last_pong = text;
                if (connection->pongs.received(*message, std::chrono::steady_clock::now())) {
                    std::lock_guard lock(mutex);
                    ++pongs.answered;
                }
            } else if (type == "subscribe") {
                for (std::string& answer : subscribe_answers(*message, connection->subscriptions, options.stream.enforce_limits)) {
                    enqueue(connection, SocketScript::Frame{std::move(answer), false});
                }
            } else if (type != "ping") {
                ++connection->unknown_in;
            }
        }
        {
            std::lock_guard lock(mutex);
            auto& queue = messages[*kind == Socket::market ? 0 : 1];
            if (queue.size() >= kMessageLimit) queue.pop_front();  // a long run keeps only the latest
            queue.push_back(std::move(text));
        }
        changed.notify_all();
    }
    connection->open = false;
    std::erase(connections, connection);
    changed.notify_all();
}

// --- SimServer -------------------------------------------------------------------

SimServer::SimServer(SimServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SimServer::~SimServer() = default;

std::uint16_t SimServer::port() const noexcept { return impl_->port; }

namespace {
std::string authority(const std::string& host, std::uint16_t port) {
    return (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port);
}
}  // namespace

std::string SimServer::url() const { return "http://" + authority(impl_->options.host, impl_->port); }

std::string SimServer::ws_url() const { return "ws://" + authority(impl_->options.host, impl_->port); }

std::string SimServer::terminal_url() const {
    const std::uint16_t port = impl_->terminal_port != 0 ? impl_->terminal_port : impl_->port;
    return "http://" + authority(impl_->options.host, port) + impl_->options.terminal_prefix;
}

std::size_t SimServer::slow_consumers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->slow_consumers;
}

PongCounts SimServer::pong_counts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}

Json SimServer::state() {
    Json out;
    impl_->run([&] { out = impl_->state(); });
    return out;
}

Backend& SimServer::backend() noexcept { return impl_->backend; }

Market* SimServer::market() noexcept { return impl_->market.get(); }

Terminal* SimServer::terminal() noexcept { return impl_->terminal.get(); }

int SimServer::step_market(int n) {
    if (!impl_->market) throw std::logic_error("the simulator has no market");
    int sent = 0;
    impl_->run([&] {
        for (int i = 0; i < n; ++i) sent += impl_->market_step() ? 1 : 0;
    });
    return sent;
}

void SimServer::halt_market() {
    impl_->run([&] { impl_->market_halted = true; });
}

std::vector<RecordedRequest> SimServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void SimServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

void SimServer::add_fault(RouteFault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(fault));
}

std::int64_t SimServer::add_rule(FaultRule rule) {
    const double now = impl_->market ? static_cast<double>(impl_->market->now().unix_millis()) / 1000.0 : 0.0;
    return impl_->fault_book.add(std::move(rule), now);
}

std::int64_t SimServer::add_rule(std::string_view text) { return add_rule(parse_fault(text)); }

FaultBook& SimServer::rules() noexcept { return impl_->fault_book; }

void SimServer::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void SimServer::script(Socket socket, SocketScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[socket == Socket::market ? 0 : 1] = std::move(script);
}

std::size_t SimServer::connection_count(Socket socket) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades[socket == Socket::market ? 0 : 1];
}

bool SimServer::wait_for_connections(Socket socket, std::size_t n) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, kWaitLimit,
                                   [&] { return impl_->upgrades[socket == Socket::market ? 0 : 1] >= n; });
}

std::size_t SimServer::open_connections(Socket socket) const {
    std::size_t count = 0;
    impl_->run([&] {
        for (const auto& connection : impl_->connections) count += connection->socket == socket ? 1 : 0;
    });
    return count;
}

std::string SimServer::last_target(Socket socket) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_targets[socket == Socket::market ? 0 : 1];
}

void SimServer::send(Socket socket, std::string frame, bool binary) {
    impl_->run([&] {
        for (const auto& connection : impl_->connections) {
            if (connection->socket == socket) impl_->enqueue(connection, SocketScript::Frame{frame, binary});
        }
    });
}

void SimServer::close(Socket socket, int code) {
    impl_->run([&] {
        for (const auto& connection : impl_->connections) {
            if (connection->socket == socket) impl_->close_connection(connection, static_cast<std::uint16_t>(code));
        }
    });
}

void SimServer::drop(Socket socket) {
    impl_->run([&] {
        for (const auto& connection : impl_->connections) {
            if (connection->socket != socket) continue;
            connection->open = false;
            reset_socket(beast::get_lowest_layer(connection->ws).socket());
        }
    });
}

std::optional<std::string> SimServer::wait_for_message(Socket socket) {
    std::unique_lock lock(impl_->mutex);
    auto& queue = impl_->messages[socket == Socket::market ? 0 : 1];
    if (!impl_->changed.wait_for(lock, kWaitLimit, [&] { return !queue.empty(); })) return std::nullopt;
    std::string message = std::move(queue.front());
    queue.pop_front();
    return message;
}

void SimServer::stop() { impl_->stop(); }

}  // namespace norvik::sim
