#pragma once
// Internals of norvik.data.pulse_client shared by its translation units: the
// value conversions of the stream, the frame reader and the client's state,
// split by concern (settings, connection, subscriptions, tick cache,
// callbacks, REST fallback), each part with its own lock and thread contract.
// Not part of the module's interface; not for other modules.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <spdlog/logger.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/data/bad_entry_lines.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/data/pulse_client.hpp"

namespace norvik::data::pulse_client {

namespace detail {

// ---- Conversions (Python's float(), int() and str() on JSON values) -------
//
// to_real: numbers (true/false as 1/0) and text spelling a decimal number
// (ASCII blanks around it, a sign). Only finite values are read from text:
// "inf", "nan" (any case, signed) and values beyond the double range read as
// NaN, a number no price check accepts. to_integer: whole numbers, reals
// truncated toward zero, text spelling a whole number. Both: TypeError for
// null, lists and objects; ValueError for other text; ValueError or
// OverflowError for a non-finite real or one beyond 64 bits under
// to_integer. `field` names the value in the message. to_text: text as is, null "None", booleans "True"/"False",
// numbers in their shortest form, containers as one-line JSON.
double to_real(const Json& value, std::string_view field);
std::int64_t to_integer(const Json& value, std::string_view field);
std::string to_text(const Json& value);

// Text to a real by the rules above; none when it does not spell one. (Text
// to a whole number is core::read_integer: blanks around and a sign allowed,
// text with a stray byte invalid even when its digits would overflow.)
std::optional<double> parse_real_text(std::string_view text);

// A value is "given" unless absent, null, false, a numeric zero, empty text,
// an empty list or an empty object.
bool is_given(const Json* value);

// The member `key` of `object`, or null when it has none.
inline const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Local wall-clock time (no zone) of `unix_seconds`, rounded to the
// microsecond, ties to even.
core::DateTime local_from_unix_seconds(double unix_seconds);

// The local wall-clock time of the clock's now. The host's offset is looked
// up once per whole second (zone transitions fall on whole seconds, so the
// result is exact); one instance per thread of use.
class LocalNow {
public:
    core::DateTime operator()(const core::Clock& clock);

private:
    std::int64_t second_ = INT64_MIN;
    std::int64_t offset_us_ = 0;
};

// The simdjson parser and whatever else the frame handler keeps between
// frames; defined in the handler's translation unit.
struct FrameParser;
struct FrameParserDeleter {
    void operator()(FrameParser* parser) const noexcept;
};
std::unique_ptr<FrameParser, FrameParserDeleter> make_frame_parser();

// ---- The client's state, by concern ----------------------------------------

// What the options fixed; never changes after construction, so any thread
// reads it without a lock.
struct Settings {
    std::string ws_url;
    std::optional<std::string> token;
    std::optional<std::string> api_key;
    std::optional<std::string> secret_key;
    std::string market_type;
    bool auto_reconnect = true;
    core::Duration heartbeat_interval{};
    std::shared_ptr<core::Clock> clock;  // never null
    StreamConnector connector;           // never null
    std::shared_ptr<spdlog::logger> log;
    // The credentials as given and as sent (percent-encoded), kept out of
    // the log lines that quote the server's text.
    std::vector<std::string> secrets;
};

// The latest tick per symbol, remembering the order in which symbols entered.
// Safe from any thread: one mutex, held only inside these members (never
// across a callback, a log line or a network call).
class TickCache {
public:
    // What a store did: `full` when a tick of a new symbol met the bound
    // (kMaxSymbols symbols held) and nothing was stored; `refused` and
    // `first_refusal` come from refuse().
    enum class Stored { yes, full, refused, first_refusal };
    // Whether a new symbol is held to the bound (`bounded`) or stored past
    // it (`always`: a symbol the client subscribed to).
    enum class Admission { bounded, always };

    std::optional<TickData> find(const std::string& symbol) const;
    // Stores `tick` under its symbol, replacing the one held.
    Stored store(const TickData& tick, Admission admission = Admission::bounded) {
        return store_under(tick.symbol, tick, admission);
    }
    // Stores `tick` under `symbol` (a REST quote may name itself otherwise).
    Stored store_under(const std::string& symbol, const TickData& tick, Admission admission = Admission::bounded);
    // Stores `tick` with the change and change percentage of the tick it
    // replaces (a candle carries neither), in one hold; `tick` becomes what
    // was stored (it is left as it is when nothing was).
    Stored store_keeping_change(TickData& tick, Admission admission = Admission::bounded);
    // Records that a tick the bound kept out is dropped: `first_refusal` the
    // first time in the cache's life, `refused` after.
    Stored refuse();
    void erase(const std::string& symbol);
    // Symbol -> price of every tick, in entry order.
    data_service::PriceMap prices() const;

private:
    struct Entry {
        std::uint64_t order = 0;  // when the symbol entered the cache
        TickData tick;
    };
    mutable std::mutex lock_;
    // The entry for `symbol`, made when there is room or the admission is
    // `always` (null: the bound is full).
    Entry* entry_for(const std::string& symbol, Admission admission, Stored& stored);

    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t next_order_ = 0;
    bool refused_ = false;  // a symbol was refused once
};

// The symbols callers track and the subscription keys the server confirmed.
// Safe from any thread: one mutex, held only inside these members.
class Subscriptions {
public:
    std::set<std::string> symbols() const;
    bool contains(const std::string& symbol) const;
    void add_symbol(std::string symbol);
    void remove_symbol(const std::string& symbol);
    void replace_symbols(std::set<std::string> symbols);

    std::vector<Json> keys() const;
    void add_key(Json key);

private:
    mutable std::mutex lock_;
    std::set<std::string> symbols_;
    std::vector<Json> keys_;
};

// The tick and connection callbacks. Registration and clear() from any
// thread; deliveries run on the loop. The mutex is held only to read a size
// or copy one element, never while a callback runs, so a callback may
// register another (which then runs for the same delivery) or call any query
// of the client. A callback's exception is logged and the next one runs.
class Callbacks {
public:
    void add_tick(PSXPulseClient::TickCallback callback);
    void add_connection(PSXPulseClient::ConnectionCallback callback);
    // Forgets every callback (a dying client's callers must not be called).
    void clear();

    // Every tick callback in registration order ("Tick callback error: ...").
    void deliver(const TickData& tick, spdlog::logger& log) const;
    // Every connection callback in order ("Connection callback error: ...").
    void notify(bool connected, spdlog::logger& log) const;

private:
    using TickCallbackPtr = std::shared_ptr<const PSXPulseClient::TickCallback>;
    using ConnectionCallbackPtr = std::shared_ptr<const PSXPulseClient::ConnectionCallback>;

    mutable std::mutex lock_;
    std::vector<TickCallbackPtr> ticks_;
    std::vector<ConnectionCallbackPtr> connections_;
};

// The connection and the run loop. The flags and delays other threads read
// are atomics; the loop's executor and the current receive task, which
// request_stop(), the destructor and receive_task() read from other threads,
// sit under their own mutex. The remaining members belong to the loop: only
// coroutines running on it touch them.
class Connection {
public:
    explicit Connection(std::shared_ptr<core::Clock> clock) : stopped(std::move(clock)) { stopped.set(); }

    std::atomic<bool> is_connected{false};
    std::atomic<bool> is_running{false};
    std::atomic<bool> warned_plain_credentials{false};
    std::atomic<core::Duration> reconnect_delay{std::chrono::seconds(1)};
    std::atomic<core::Duration> max_reconnect_delay{std::chrono::seconds(60)};

    std::optional<boost::asio::any_io_executor> executor() const;
    void set_executor(boost::asio::any_io_executor executor);
    std::shared_ptr<ReceiveTask> receive_task() const;
    void set_receive_task(std::shared_ptr<ReceiveTask> task);

    // ---- The loop's own ----
    std::unique_ptr<core::WebSocket> ws;
    bool starting = false;
    std::unique_ptr<boost::asio::cancellation_signal> start_cancel;
    bool run_active = false;
    std::unique_ptr<boost::asio::cancellation_signal> run_cancel;
    std::shared_ptr<core::Event> run_done;
    core::Event stopped;  // set while not running; awaited from any executor

private:
    mutable std::mutex lock_;
    std::optional<boost::asio::any_io_executor> executor_;
    std::shared_ptr<ReceiveTask> receive_task_;
};

// The REST gateway of the tick-cache fallback, made by the factory on first
// use and kept. Any thread; a failed making is tried again on the next use.
class FallbackGateway {
public:
    explicit FallbackGateway(GatewayFactory factory) : factory_(std::move(factory)) {}
    data_service::DataService& get();

private:
    GatewayFactory factory_;
    std::once_flag once_;
    std::unique_ptr<data_service::DataService> gateway_;  // set once under once_
};

// Reads frames: the simdjson parser and the local-time reader, kept between
// frames. The loop's own (one frame at a time).
struct FrameReader {
    std::unique_ptr<FrameParser, FrameParserDeleter> parser = make_frame_parser();
    LocalNow local_now;
};

}  // namespace detail

// The client, owned through a shared pointer so that the coroutines running
// on the loop keep it alive. Each part has the thread contract its type
// documents.
struct ClientState : std::enable_shared_from_this<ClientState> {
    explicit ClientState(PulseClientOptions options);
    ~ClientState();

    const detail::Settings settings;
    detail::Connection connection;
    detail::Subscriptions subscriptions;
    detail::TickCache ticks;
    detail::Callbacks callbacks;
    detail::FallbackGateway fallback;
    detail::FrameReader reader;  // loop only
    // The bound on the lines of bad tick and price-map entries. Loop only.
    bad_entry_lines::BadEntryLines skip_lines;

    spdlog::logger& log() const { return *settings.log; }
    // Text a peer sent (or an error text that may quote it) as a log line
    // may carry it: core::peer_text_for_log with the client's credentials.
    std::string for_log(std::string_view text) const { return core::peer_text_for_log(text, settings.secrets); }
    core::Clock& clock() const { return *settings.clock; }

    // ---- Connection and run loop (pulse_client_run.cpp) --------------------
    std::string credentials_url() const;
    boost::asio::awaitable<bool> connect();
    boost::asio::awaitable<void> disconnect();
    boost::asio::awaitable<bool> start(std::vector<std::string> symbols);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<void> receive_main_phase();
    static boost::asio::awaitable<void> run_loop(std::shared_ptr<ClientState> self);
    static void finish_task(ReceiveTask& task, bool cancelled) { task.finish(cancelled); }

    // ---- Frames (pulse_client_messages.cpp) ---------------------------------
    // Whether the "Error handling message: {SYM}: ..." line of a bad entry
    // of `symbol` (upper-cased) may be printed under the bound on such lines
    // (own symbols: the subscribed ones); logs the summary of a window the
    // entry closed first. Loop only.
    bool may_print_bad_entry(const std::string& symbol);
    // Logs the bound's summary line, if there is one.
    void print_bad_entry_summary(const std::optional<std::string>& summary) const;
    // Handles one frame; returns the pong to send, if any. Never throws.
    std::optional<std::string> process_frame(std::string& frame);
    boost::asio::awaitable<void> handle_message(std::string frame);
    // Stores `tick` in the cache, then hands it to every tick callback; a
    // tick the cache refuses (symbol bound) is dropped.
    void store_and_deliver(const TickData& tick);
    // Stores a tick of `symbol` through `store` (a cache store called with an
    // Admission): within the symbol bound, or past it when the client
    // subscribed to the symbol, so that a flood of other symbols never
    // crowds out the ones it tracks. Whether the tick was kept.
    template <class Store>
    bool keep(const std::string& symbol, Store&& store) {
        using Cache = detail::TickCache;
        Cache::Stored stored = store(Cache::Admission::bounded);
        if (stored == Cache::Stored::full) {
            // Subscriptions and the cache each take their own lock, one after the other.
            stored = subscriptions.contains(symbol) ? store(Cache::Admission::always) : ticks.refuse();
        }
        return kept(stored, symbol);
    }
    // Whether a store kept the tick; logs the bound's warning at the first
    // refusal.
    bool kept(detail::TickCache::Stored stored, const std::string& symbol) const;

    // ---- Cache queries (pulse_client.cpp) -----------------------------------
    std::optional<TickData> get_tick(const std::string& symbol);
    std::optional<TickData> rest_fallback(const std::string& symbol, const std::string& key);
};

}  // namespace norvik::data::pulse_client
