#pragma once
// norvik.data.quote_pacer: rate-limited quote polling.
//
// TokenBucket is a request budget: up to `capacity` tokens, refilled
// continuously at `refill_rate` tokens a minute; one token pays for one
// request. PriceFetcherQueue keeps the latest quotes of a set of symbols fresh
// within such a budget: one polling task on the caller's event loop asks a
// quote source for one symbol at a time, in priority order, pausing between
// requests by an interval derived from the number of symbols, caches each
// quote for a while and hands it to registered callbacks.
//
// Time: the bucket's refill, the quote cache's age and every pause go through
// the injected core::Clock, on its monotonic reading (a wall clock stepped
// back neither drains the bucket nor keeps a stale quote fresh). Quote time
// stamps are the clock's wall time in the host's local zone, without zone.
//
// Symbols are upper-cased (ASCII) and never trimmed.
//
// Logging: the module logger "norvik.data.quote_pacer"; messages and levels
// as documented on each operation.
//
// This module depends on no other data module: the quote source is any
// callable (see price_source() for an object with get_price(symbol), such as
// TerminalGateway).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::data::quote_pacer {

using Json = core::json::Json;

inline constexpr std::string_view kLoggerName = "norvik.data.quote_pacer";

// ---- Token bucket ----------------------------------------------------------------------

// Thread-safe: consume() and available_tokens() may be called from any
// thread, and wait_for_token() from any number of coroutines at once; one
// mutex guards the count and is never held across a wait.
class TokenBucket {
public:
    // A full bucket. Logs at info "TokenBucket initialized: <capacity>
    // capacity, <refill_rate> tokens/min" (the rate as the shortest decimal
    // text, "100.0"). ValueError for a capacity below 1 or a refill rate that
    // is not above 0.
    explicit TokenBucket(std::int64_t capacity = 100, double refill_rate = 100.0,
                         std::shared_ptr<core::Clock> clock = nullptr);

    std::int64_t capacity() const noexcept { return capacity_; }
    double refill_rate() const noexcept { return refill_rate_; }

    // Takes `tokens` at once when that many are available (after a refill);
    // otherwise takes nothing and answers false. An amount above the
    // capacity is never available.
    bool consume(double tokens = 1.0);

    // Tries consume(tokens) until it succeeds (true) or `timeout` of the
    // clock has passed since the call began (false; a timeout of 0 or less
    // answers false at once without taking anything). Between attempts it
    // sleeps on the clock until the missing amount has refilled, at most 1 s
    // at a time. Cancellable through the coroutine's slot.
    boost::asio::awaitable<bool> wait_for_token(double tokens = 1.0,
                                                core::Duration timeout = std::chrono::seconds(30));

    // The count after a refill (fractions are normal).
    double available_tokens();

private:
    // Brings the count up to date; the caller holds mutex_.
    void _refill();

    std::int64_t capacity_;
    double refill_rate_;
    std::shared_ptr<core::Clock> clock_;
    std::mutex mutex_;
    double tokens_;
    core::Duration last_refill_;
};

// ---- Records --------------------------------------------------------------------------

// Fetch order within a pass: lower values first.
enum class FetchPriority : int { HIGH = 1, MEDIUM = 2, LOW = 3 };

// "HIGH", "MEDIUM", "LOW".
const char* priority_name(FetchPriority priority) noexcept;

// One received quote. A field the quote held as null is none; a field it did
// not hold at all takes the default (0.0, volume 0).
struct PriceUpdate {
    std::string symbol{};
    std::optional<double> price{};
    // When the quote was received: local wall clock, no zone.
    core::DateTime timestamp{};
    std::optional<double> change = 0.0;
    std::optional<double> change_percent = 0.0;
    std::optional<std::int64_t> volume = 0;
    std::optional<double> bid = 0.0;
    std::optional<double> ask = 0.0;

    // {"symbol", "price", "timestamp" (ISO-8601 text:
    // "2025-03-14T10:30:05.250000", or "2025-03-14T10:30:05" without
    // fractional seconds), "change", "change_percent", "volume", "bid",
    // "ask"}; none is null.
    Json to_dict() const;

    friend bool operator==(const PriceUpdate&, const PriceUpdate&) = default;
};

// ---- Quote fetch queue ---------------------------------------------------------------

// The quote source: the quote of one (upper-cased) symbol as a JSON object,
// read for the keys "price", "change", "change_percent", "volume", "bid" and
// "ask"; null or an empty object means no quote. It reports a failure by
// throwing. Called synchronously on the polling loop's thread.
using GetPrice = std::function<Json(const std::string& symbol)>;

// get_price(symbol) of `service` (TerminalGateway, any DataService...), which
// the source keeps alive.
template <class Service>
GetPrice price_source(std::shared_ptr<Service> service) {
    return [service = std::move(service)](const std::string& symbol) { return Json(service->get_price(symbol)); };
}

struct PriceFetcherQueueOptions {
    // Request budget per minute: the bucket's capacity and refill rate.
    std::int64_t max_rpm = 100;
    // Multiplier of the pacing interval (1.1: intervals 10 % longer).
    double safety_buffer = 1.1;
    // Divisor of the symbol count in the pacing rule; only with enable_batching.
    std::int64_t batch_size = 1;
    // How long a cached quote stays fresh (one exactly this old still is).
    core::Duration cache_ttl = std::chrono::seconds(30);
    bool enable_batching = false;
    // Time source. Null: core::default_clock().
    std::shared_ptr<core::Clock> clock{};
};

using UpdateCallback = std::function<void(const PriceUpdate&)>;

// Threads: the ticker operations, get_cached_price, register_callback and
// get_stats are safe from any thread; fetch_price, start and stop run on the
// event loop whose coroutine awaits them (start binds the polling task to
// it). Destroying a queue that still polls (on its loop's thread) cancels the
// task, which then ends on its own.
class PriceFetcherQueue {
public:
    // Builds the bucket (capacity and refill rate max_rpm) and logs at info
    // "PriceFetcherQueue initialized: max_rpm=<max_rpm>, batch_size=<batch
    // size in effect>" (1 unless batching is enabled). The interval starts at
    // 600.0 ms. ValueError for a null source, max_rpm <= 0, or a batch size
    // below 1 with batching enabled.
    explicit PriceFetcherQueue(GetPrice data_service, PriceFetcherQueueOptions options = {});
    ~PriceFetcherQueue();
    PriceFetcherQueue(const PriceFetcherQueue&) = delete;
    PriceFetcherQueue& operator=(const PriceFetcherQueue&) = delete;

    // ---- Ticker set ----
    // Each recomputes the pacing interval after its change.

    // Adds the upper-cased symbol (or changes its priority). Logs at debug
    // "Added ticker <symbol as given> (priority=<name>), total=<count>".
    void add_ticker(std::string_view symbol, FetchPriority priority = FetchPriority::MEDIUM);
    // Removes the symbol and its cached quote, silently when absent. Logs at
    // debug "Removed ticker <symbol as given>, total=<count>".
    void remove_ticker(std::string_view symbol);
    // Replaces the whole set (cached quotes stay). Logs at info "Set <number
    // of symbols given> tickers for fetching".
    void set_tickers(const std::vector<std::string>& symbols, FetchPriority priority = FetchPriority::MEDIUM);

    // The symbols and their priorities now.
    std::set<std::string> tickers() const;
    std::map<std::string, FetchPriority> priority_map() const;

    // The pacing rule: 600.0 ms without symbols; else with e = n (or n /
    // batch_size with batching), at least 1: 60000.0 / e * safety_buffer, at
    // least 100.0. Logs at debug "Updated fetch interval: <ms, no
    // decimals>ms for <n> tickers" (not when the set is empty).
    void _update_fetch_interval();
    // The pause between two fetches, in milliseconds.
    double current_interval_ms() const noexcept;

    // ---- Cache, callbacks, statistics ----

    // The fresh cached quote of the upper-cased symbol, counted in
    // "cache_hits"; none when absent or older than cache_ttl (an expired
    // entry is removed).
    std::optional<PriceUpdate> get_cached_price(std::string_view symbol);

    // Appends a receiver of every new quote (called in registration order on
    // the fetching thread; no de-duplication, no removal).
    void register_callback(UpdateCallback callback);

    // {"total_requests", "cache_hits", "cache_misses", "rate_limit_hits",
    // "errors", "active_tickers", "cached_prices", "current_interval_ms",
    // "available_tokens"}, a new object.
    Json get_stats();

    TokenBucket& token_bucket();
    bool is_running() const noexcept;

    // ---- Fetching and polling ----

    // One symbol end to end: the fresh cached quote when use_cache (no token,
    // no request, no callback); else one token (waiting up to 10 s; without
    // one: "rate_limit_hits" + 1, warning "Rate limit reached, could not
    // fetch <SYMBOL>", none), the source's quote, the cache, every callback
    // (a failing one logs error "Callback error: <message>" and the rest
    // still run), the update. A failing source or quote: "errors" + 1, error
    // "Error fetching price for <SYMBOL>: <message>", none. An empty quote:
    // none, nothing logged.
    boost::asio::awaitable<std::optional<PriceUpdate>> fetch_price(std::string symbol, bool use_cache = true);

    // Starts the polling task on the awaiting coroutine's executor and logs
    // info "Price fetch queue started" (warning "Fetch queue already running"
    // and nothing else when it runs). The task logs "Starting price fetch
    // loop", then in passes over the symbols by priority (HIGH first) fetches
    // each without the cache and pauses current_interval_ms() after each (1 s
    // when there is no symbol); a failing pass logs error "Error in fetch
    // loop: <message>" and pauses 1 s; at the end it logs "Price fetch loop
    // stopped".
    boost::asio::awaitable<void> start();

    // Ends the polling task and waits for its end, then logs info "Price
    // fetch queue stopped"; nothing when idle. The task's cancellation is
    // emitted again every 100 ms of the clock until it has ended; a task still
    // running after 2 s is given up on with the warning "Gave up waiting for
    // the price fetch loop to end after 2.0s", and the stop goes on. A later
    // start() begins a new task with the same tickers, cache, callbacks and
    // statistics.
    boost::asio::awaitable<void> stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace norvik::data::quote_pacer
