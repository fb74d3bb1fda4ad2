#pragma once
// norvik.data.pulse_client: Backend WebSocket Client for Real-Time Price
// Streaming.
//
// The maker's backend synthesizes prices from REST data (fundamentals and
// candles) and broadcasts them on its market stream "/ws/market". It admits 5
// connections per IP address and 20 subscriptions per connection, 100 symbols
// per IP address in all; this client opens one connection, subscribes to
// nothing (the server pushes every symbol) and enforces none of those limits.
//
// PSXPulseClient authenticates in the query string of the stream URL, turns
// the server's tick, price-map, heartbeat and candle messages into TickData
// records, keeps the latest tick per symbol, hands each tick to the registered
// callbacks, reconnects after a lost connection (with a doubling delay, for as
// long as it is running), and quotes a symbol it has not seen once over REST
// (TerminalGateway) on a cache miss.
//
// Wire protocol (every frame one JSON object whose "type" names it):
//   server -> client
//     "ping"              {"timestamp": any}; answered with a pong
//     "market_ticks"      {"ticks": {symbol: payload, ...}}; payload members
//                         "symbol", "last"/"price"/"current", "bid", "ask",
//                         "change", "change_percent", "volume", "trades",
//                         "high", "low", "bid_volume", "ask_volume",
//                         "market_state"/"st", "timestamp_ms"
//     "market_prices"     {"prices": {symbol: price}, "bid": {...}, "ask": {...}}
//     "hb"                the same as "market_prices"
//     "kline"             {"symbol", "kline": {"symbol", "close", "volume",
//                         "high", "low", "timestamp" (ms)}}
//     "subscribeResponse" {"requestId", "status", "subscriptionKey"}
//     "error"             {"message"}
//   client -> server
//     "pong"              {"type": "pong", "timestamp": <the ping's>}, written
//                         in the one-line JSON form; the only frame this
//                         client ever sends.
//
// Logging: every line goes to the logger named kLoggerName. No line and no
// error text shows a token, key or secret: URLs are logged without their query
// string, and the credentials added to the query are percent-encoded. Text
// a peer sent (symbols, keys, messages, values quoted in errors) reaches a
// line only through core::peer_text_for_log.
//
// Threads. Connection work, frame handling, the tick cache stores and every
// callback run on the io_context executor that ran start() ("the loop").
// Members that return boost::asio::awaitable run on the loop (before start(),
// connect(), disconnect() and handle_message() run on whichever single
// executor awaits them); wait() and wait_stopped() may be awaited from any
// executor. Everything else is safe from any thread: the client's state is
// split by concern (connection, subscriptions, tick cache, callbacks), each
// part with its own lock, never held together and never across a callback,
// a log line or a network call; the connection flags and delays are atomics.
// A tick callback may therefore call get_tick, get_price, get_cached_prices
// or register another callback. request_stop() asks the loop to stop the
// client from any thread.
//
// Time: the receive time-out, reconnection waits, keep-alive pings and the
// time stamps of ticks come from the Clock given in the options, so tests
// drive them with a ManualClock.
//
// Lifetime: destroy the client while its io_context still exists. Destroying
// a running client forgets every callback and stops it in the background on
// its loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/data/data_service.hpp"

namespace norvik::data::pulse_client {

using Json = nlohmann::ordered_json;

// The module's logger name.
inline constexpr std::string_view kLoggerName = "norvik.data.pulse_client";
// Appended to the backend's WebSocket base when no stream URL is given.
inline constexpr std::string_view kStreamPath = "/ws/market";
// Keep-alive of the connection (protocol-level pings).
inline constexpr core::Duration kPingInterval = std::chrono::seconds(30);
inline constexpr core::Duration kPingTimeout = std::chrono::seconds(10);
// A wait for a frame longer than this logs a warning; the connection stays.
inline constexpr core::Duration kReceiveTimeout = std::chrono::seconds(60);
// The most symbols whose latest tick the client keeps (PSX lists about 500)
// besides the subscribed symbols, which are kept however many others came
// first. A tick of a further symbol is neither kept nor delivered; the first
// one logs the warning "Symbol limit ({kMaxSymbols}) reached: ignoring ticks
// of further symbols such as {SYM}".
inline constexpr std::size_t kMaxSymbols = 10'000;

// ---------------------------------------------------------------------------
// Tick record

// Real-time tick data from WebSocket. A plain record: it stores what its
// builder gives it. Builders name every field (designated initialisers).
struct TickData {
    std::string symbol{};
    double price = 0.0;           // last traded price, rupees
    double change = 0.0;          // against the previous close, rupees
    double change_percent = 0.0;  // 1.25 means 1.25 %
    std::int64_t volume = 0;      // shares traded in the day
    std::int64_t trades = 0;      // trades in the day
    double high = 0.0;
    double low = 0.0;
    double bid = 0.0;
    double ask = 0.0;
    std::int64_t bid_volume = 0;
    std::int64_t ask_volume = 0;
    core::DateTime timestamp{};   // local wall-clock time, no zone
    std::string market_state{};   // "UNKNOWN" when the server sends none

    // Create TickData from WebSocket tick update: `data`'s "tick" member (an
    // empty record when absent) holds a compact tick with short keys:
    //   "s" symbol (text, case kept; ""), "c" price, "ch" change, "pch"
    //   change_percent (times 100.0), "v" volume, "tr" trades, "h" high,
    //   "l" low, "bp" bid, "ap" ask, "bv" bid_volume, "av" ask_volume,
    //   "t" time stamp in milliseconds since the Unix epoch (a number; the
    //   clock's current time when absent), "st" market_state ("UNKNOWN").
    // Absent numeric members are 0. Reals accept numbers, booleans and text
    // spelling a number (blanks around it allowed); integers accept whole
    // numbers, truncate reals toward zero and accept text spelling a whole
    // number. "t" / 1000 is read as Unix seconds, rounded to the microsecond
    // (ties to even) and given as local wall-clock time without zone.
    // Errors reach the caller: TypeError when `data` or "tick" is not an
    // object, when "s" or "st" is present but not text, or a numeric member
    // is null, a list or an object; ValueError for text that is no number;
    // ValueError/OverflowError for a "t" outside the date range.
    static TickData from_websocket(const Json& data);
    static TickData from_websocket(const Json& data, const core::Clock& clock);

    // "TickData(symbol='OGDC', price=101.5, ..., timestamp=2024-01-01T10:00:00,
    // market_state='UNKNOWN')": every field by name, in declaration order.
    std::string repr() const;

    bool operator==(const TickData&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TickData& tick);

// ---------------------------------------------------------------------------
// Client

// Makes the REST gateway of the tick-cache fallback. The default builds a
// TerminalGateway with every default (base URL from the environment, its own
// TtlCache).
using GatewayFactory = std::function<std::unique_ptr<data_service::DataService>()>;

// Opens the stream connection (the seam over core::WebSocket::connect).
using StreamConnector = std::function<boost::asio::awaitable<std::unique_ptr<core::WebSocket>>(
    std::string url, core::WebSocketOptions options, std::shared_ptr<core::Clock> clock)>;

struct PulseClientOptions {
    // Full stream URL, used unchanged. None or empty: the settings object's
    // base (core::resolve_backend_ws_base(paper), the resolver norvik.config
    // installs) followed by kStreamPath.
    std::optional<std::string> ws_url{};
    // Stream token; used only when no complete key pair is given.
    std::optional<std::string> token{};
    // Backend key pair; takes precedence over the token when both are set.
    std::optional<std::string> api_key{};
    std::optional<std::string> secret_key{};
    // Picks the paper (true) or live backend when the URL is derived.
    bool paper = true;
    // Stored; read by no operation ("REG", "FUT", "IDX").
    std::string market_type = "REG";
    // Whether the client reconnects after a lost connection.
    bool auto_reconnect = true;
    // Stored, read by no operation.
    core::Duration heartbeat_interval = std::chrono::seconds(30);
    // Time source; null: core::default_clock().
    std::shared_ptr<core::Clock> clock{};
    // The REST fallback's gateway; null: a default TerminalGateway.
    GatewayFactory gateway_factory{};
    // Opens the stream connection; null: core::WebSocket::connect.
    StreamConnector connector{};
};

// The receive loop of one connection. It ends when that connection drops
// (after the client has disconnected it), whether or not the client then
// reconnects, or when stop() ends it (then cancelled() is true).
class ReceiveTask {
public:
    // `clock`: the client's; null: core::default_clock().
    explicit ReceiveTask(std::shared_ptr<core::Clock> clock = nullptr);
    ReceiveTask(const ReceiveTask&) = delete;
    ReceiveTask& operator=(const ReceiveTask&) = delete;

    bool done() const;
    // Ended by stop() (or by a stop during its closing disconnect).
    bool cancelled() const;
    // Completes when the loop has ended (at once when it has). Any executor.
    boost::asio::awaitable<void> wait();

private:
    friend struct ClientState;
    void finish(bool cancelled);

    core::Event done_;
    std::atomic<bool> cancelled_{false};
};

struct ClientState;

// WebSocket client for backend market data streaming. Listens for
// "market_ticks" (a map of ticks per symbol) and "market_prices" (a map of
// prices per symbol), among others (see the file comment).
class PSXPulseClient {
public:
    using TickCallback = std::function<void(const TickData&)>;
    using ConnectionCallback = std::function<void(bool connected)>;

    // Stores the options and logs "PSXPulseClient initialized: <URL without
    // query>". Nothing is connected. Without a URL the settings object is
    // asked for the base; its ValueError (no settings, base not set) reaches
    // the caller.
    explicit PSXPulseClient(PulseClientOptions options = {});
    ~PSXPulseClient();
    PSXPulseClient(const PSXPulseClient&) = delete;
    PSXPulseClient& operator=(const PSXPulseClient&) = delete;

    // ---- Attributes (any thread) ------------------------------------------

    // The stream URL (may hold credentials only when the caller put them there).
    const std::string& ws_url() const;
    const std::optional<std::string>& token() const;
    const std::optional<std::string>& api_key() const;
    const std::optional<std::string>& secret_key() const;
    const std::string& market_type() const;
    bool auto_reconnect() const;
    core::Duration heartbeat_interval() const;

    // True after a successful connect(), false after disconnect() or a
    // failed connect().
    bool is_connected() const;
    // True from the beginning of start() until stop() or a failed start.
    bool is_running() const;

    // Upper-cased symbols the callers track (local bookkeeping: never sent,
    // filters nothing).
    std::set<std::string> subscribed_symbols() const;
    // Subscription keys the server confirmed, in arrival order.
    std::vector<Json> subscription_keys() const;

    // The wait before the next reconnection attempt: 1 s after every
    // successful connect, doubled by each attempt up to max_reconnect_delay
    // (60 s unless set). A negative delay waits for nothing.
    core::Duration reconnect_delay() const;
    void set_reconnect_delay(core::Duration delay);
    core::Duration max_reconnect_delay() const;
    void set_max_reconnect_delay(core::Duration delay);

    // The receive loop of the current (or latest) connection; null before the
    // first successful start.
    std::shared_ptr<ReceiveTask> receive_task() const;

    // ---- Connection (on the loop) ------------------------------------------

    // Connect to WebSocket server. Logs "Connecting to <URL without
    // query>...", adds the credentials to the query ("api_key=<k>&secret_key=
    // <s>" when both are non-empty, else "token=<trimmed token>" when that is
    // non-empty; each value percent-encoded; joined with "&" when the URL has
    // a "?", else "?"), warns once per client when they would travel over
    // plain ws:// to a host that is not loopback, and opens the connection
    // (ping every 30 s, ping time-out 10 s). Success: is_connected true,
    // reconnect_delay 1 s, "✅ WebSocket connected", connection callbacks
    // with true, result true. Failure: "WebSocket connection failed: <text>",
    // is_connected false, result false. A cancellation passes through.
    boost::asio::awaitable<bool> connect();

    // Disconnect from WebSocket server: closes the held connection (if any,
    // waiting for the close; errors swallowed), is_connected false,
    // connection callbacks with false, "WebSocket disconnected". A
    // cancellation during the close passes through and skips the rest.
    boost::asio::awaitable<void> disconnect();

    // Register callback for connection status changes. Called in
    // registration order on the loop inside connect() and disconnect(); an
    // exception is logged as "Connection callback error: <text>" and the next
    // callback runs. Any thread.
    void register_connection_callback(ConnectionCallback callback);

    // ---- Run loop -----------------------------------------------------------

    // Already running: warning "WebSocket client already running", false.
    // Otherwise is_running true; non-empty `symbols` replace
    // subscribed_symbols (upper-cased); connect() (false: is_running false,
    // result false); then the receive loop starts on this coroutine's
    // executor, "WebSocket client started", true.
    //
    // The receive loop waits at most kReceiveTimeout for each frame ("WebSocket
    // receive timeout (60s)" and go on), hands each frame to
    // handle_message(), and ends at "WebSocket connection closed" or an error
    // ("Error in receive loop: <text>"); it then disconnects. With
    // auto_reconnect and while running, the client then keeps trying: each
    // attempt logs "Attempting reconnection in <delay in seconds, e.g.
    // 2.0>s...", sleeps the delay,
    // doubles it (up to max_reconnect_delay) and connects; a success starts a
    // new receive loop. Without auto_reconnect the client stays running and
    // disconnected until stop().
    boost::asio::awaitable<bool> start(std::vector<std::string> symbols = {});

    // Not running: returns at once. Otherwise is_running false, ends the
    // receive loop or the reconnection (a wait or a connect in progress ends at
    // once; the loop's own closing disconnect runs first when it was
    // receiving), disconnect(), the summary of the bad entries left unprinted
    // since the last one (handle_message), "WebSocket client stopped". A start() still
    // connecting is cancelled. The loop's cancellation is emitted again every
    // 100 ms of the clock until the loop has ended; a loop still running
    // after 2 s is given up on: its connection's socket is closed at once,
    // the warning "Gave up waiting for the receive loop to end after 2.0s;
    // its connection was dropped" is logged and the stop goes on. Await on
    // the loop.
    boost::asio::awaitable<void> stop();

    // Any thread: posts stop() to the loop that ran start() and returns a
    // future that is ready when that stop() has finished (at once when the
    // client was never started). Wait on it with a bound of your choice.
    std::future<void> request_stop();

    // Completes when the client leaves the running state (at once when it
    // is not running). Any executor.
    boost::asio::awaitable<void> wait_stopped();

    // Completes at once and sends nothing: the server streams every symbol
    // without a subscription frame.
    boost::asio::awaitable<void> subscribe_market_data();

    // ---- Messages (on the loop) ---------------------------------------------

    // Handles one received frame (text, or a binary frame holding JSON text).
    // Never fails except by cancellation: every problem is logged (the wire
    // format is in the file comment):
    //   - "Invalid JSON message: <first 100 characters>" for text that is not
    //     JSON;
    //   - "Error handling message: <text>" for a message that is not an
    //     object, a "kline" that cannot be read, a pong that cannot be sent,
    //     and once per tick or price-map entry with a member that cannot be
    //     converted (that entry is skipped, the others are applied), then
    //     "Error handling message: <symbol>: <text>";
    //   - those entry lines are bounded by the clock's wall time
    //     (bad_entry_lines.hpp): each subscribed symbol may print 10 a
    //     minute and all other symbols together 10 a minute; past that one
    //     line "… and <N> more bad entries of <M> symbols skipped in the last
    //     minute" a minute accounts for the rest, printed with the first
    //     frame or bad entry after the minute, and once more by stop() for
    //     what is left;
    //   - entries without a symbol, without a usable price, or whose price is
    //     not a finite number above 0 and not above core::kMaxSharePrice are
    //     skipped silently, and so is a kline whose close is absent or not
    //     such a number;
    //   - a bid or ask that is missing, not above 0, not finite or above the
    //     bound makes both the synthetic book of the price (0.05 % either
    //     side, rounded to 2 places);
    //   - "Tick callback error: <text>" per failing tick callback.
    // Each usable entry becomes one TickData, stored in the tick cache under
    // its symbol and then handed to every tick callback, in order.
    boost::asio::awaitable<void> handle_message(std::string message);

    // ---- Symbols, cache and price queries (any thread) -------------------

    // Adds the upper-cased symbol to subscribed_symbols; debug "Added symbol:
    // <symbol as given>".
    void add_symbol(const std::string& symbol);
    // Removes the upper-cased symbol from subscribed_symbols and its tick from
    // the cache (absent: no error); debug "Removed symbol: <symbol as given>".
    void remove_symbol(const std::string& symbol);

    // The cached tick of the upper-cased symbol. On a miss, one REST quote of
    // the upper-cased symbol through the gateway (made on the first miss,
    // once, and kept): its "symbol" (else the key), "price", "change",
    // "change_percent", "volume", "high", "low", "bid", "ask" (absent or
    // null: 0), "market_state" (absent or null: "UNKNOWN"); trades and the
    // book volumes 0; the time stamp is "last_updated" read as ISO 8601 with
    // its offset dropped (the wall clock as written), else the current local
    // time. The tick is cached under the upper-cased symbol (callbacks are
    // not run) and returned. Any failure (no gateway, the quote fails, a
    // price that is not a finite number, a price, bid or ask above
    // core::kMaxSharePrice, a field that cannot be converted)
    // logs "Fallback get_tick failed for <symbol as given>: <text>" and gives
    // none; nothing is cached. Blocks for the whole REST call.
    std::optional<TickData> get_tick(const std::string& symbol);
    // get_tick(symbol)'s price, or none.
    std::optional<double> get_price(const std::string& symbol);
    // Symbol -> price of every cached tick (0.0 included), in the order the
    // symbols entered the cache.
    data_service::PriceMap get_cached_prices() const;

    // Appends a tick callback; the same callable may be registered twice and
    // then runs twice. Callbacks run on the loop, in registration order, for
    // every stream tick (not for REST fallback ticks); a callback registered
    // during a delivery also runs for the tick being delivered. An exception
    // is logged as "Tick callback error: <text>" and the next one runs.
    void register_tick_callback(TickCallback callback);

private:
    std::shared_ptr<ClientState> state_;
};

// ---------------------------------------------------------------------------
// Stream demo (the program norvik-pulse-demo)

// "📊 OGDC: Rs. 101.50 (+1.25%) [Bid: 101.45, Ask: 101.55]": two decimals,
// the percentage always signed.
std::string format_tick_line(const TickData& tick);
// "🔌 Connected" / "🔌 Disconnected".
std::string format_connection_line(bool connected);

struct DemoOptions {
    // The client's options (every default in the program).
    PulseClientOptions client{};
    std::vector<std::string> symbols{"OGDC", "HBL", "UBL", "MCB", "PPL"};
    // How long to stream, on the client's clock.
    core::Duration duration = std::chrono::seconds(60);
    // Where each printed line goes; null: standard output.
    std::function<void(std::string_view)> print{};
};

// Builds a client, registers a tick callback printing format_tick_line and a
// connection callback printing format_connection_line, starts it with the
// symbols (the result is not looked at), sleeps `duration`, prints
// "\n📈 Cached Prices:" and one line "  <symbol>: Rs. <price, 2 decimals>"
// per cached price, then stops the client. Nothing is guarded: an error ends
// the demo at once (and the client is then not stopped). Prints no
// credentials.
boost::asio::awaitable<void> run_demo(DemoOptions options = {});

}  // namespace norvik::data::pulse_client
