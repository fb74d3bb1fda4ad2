/*
 * Polls a quote source at a paced rate and spreads each answer to a cache and to callbacks. The
 * polling coroutine copies the ticker set, sorts it by priority and sends one symbol at a time
 * through the same fetch path that outside callers use: cache check if wanted, token wait, source
 * call, cache write, callbacks. Pacing has two layers: the interval computed from the ticker count
 * spaces the loop's fetches, and the token bucket limits loop and direct callers together.
 * Everything the coroutines touch sits in one shared state object, which they keep alive by
 * holding it themselves. start() sets the running flag and installs a cancellation signal and an
 * end event, which stop() then uses to end that task.
 */
#include "norvik/data/quote_pacer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/task_stop.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::quote_pacer {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> module_logger() { return utils::logger::get_logger(std::string(kLoggerName)); }

// Lets the constructors accept a null clock, so later code can use the clock without testing it.
std::shared_ptr<core::Clock> or_default(std::shared_ptr<core::Clock> clock) {
    return clock ? std::move(clock) : core::default_clock();
}

// Upper bound of one sleep in wait_for_token(), so a long wait looks at the bucket again at least
// about once a second.
constexpr core::Duration kMaxTokenSleep = std::chrono::seconds(1);
constexpr core::Duration kTokenTimeout = std::chrono::seconds(10);
constexpr core::Duration kIdlePause = std::chrono::seconds(1);
constexpr double kDefaultIntervalMs = 600.0;
// A stop sends the fetch loop's cancellation again every 100 ms and gives up
// on the loop after 2 s.
constexpr core::TaskStopBound kLoopStop{.resend_every = std::chrono::milliseconds(100),
                                        .limit = std::chrono::seconds(2)};

// A quote field: the default when absent, none when null, else a number.
std::optional<double> real_field(const Json& quote, const char* key, double fallback) {
    auto it = quote.find(key);
    if (it == quote.end()) return fallback;
    if (it->is_null()) return std::nullopt;
    if (!it->is_number()) {
        throw TypeError(std::string("quote field '") + key + "' must be a number, not " + core::json::type_name(*it));
    }
    return it->get<double>();
}

// Like real_field, but with 0 for an absent key and whole numbers only. A float is accepted when
// it has no fraction: 1200.0 gives 1200, while 1200.5 throws.
std::optional<std::int64_t> integer_field(const Json& quote, const char* key) {
    auto it = quote.find(key);
    if (it == quote.end()) return 0;
    if (it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // The magnitude limit stays just below the largest 64-bit integer, about 9.22e18, because
        // casting a double outside that range is undefined behaviour. The finite test keeps NaN
        // and infinity out of the cast as well.
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
    }
    throw TypeError(std::string("quote field '") + key + "' must be a whole number, not " +
                    (it->is_number() ? core::repr_double(it->get<double>()) : core::json::type_name(*it)));
}


}  // namespace

// ---- TokenBucket -------------------------------------------------------------------------

TokenBucket::TokenBucket(std::int64_t capacity, double refill_rate, std::shared_ptr<core::Clock> clock)
    : capacity_(capacity), refill_rate_(refill_rate), clock_(or_default(std::move(clock))) {
    if (capacity < 1) throw ValueError("capacity must be at least 1, not " + std::to_string(capacity));
    // Written as a negated comparison so that NaN is rejected too. The rate is a divisor in
    // wait_for_token(), so it must not be zero.
    if (!(refill_rate > 0.0)) throw ValueError("refill_rate must be above 0, not " + core::repr_double(refill_rate));
    tokens_ = static_cast<double>(capacity_);
    last_refill_ = clock_->monotonic();
    module_logger()->info("TokenBucket initialized: {} capacity, {} tokens/min", capacity_,
                          core::repr_double(refill_rate_));
}

// Credits the time since the last call instead of running a timer: at 100 tokens a minute, 3 s
// give 3 / 60 * 100 = 5 tokens. The sum is cut off at the capacity, so a long idle time cannot
// save up a larger burst.
void TokenBucket::_refill() {
    const core::Duration now = clock_->monotonic();
    const double elapsed = core::total_seconds(now - last_refill_);
    tokens_ = std::min(static_cast<double>(capacity_), tokens_ + elapsed / 60.0 * refill_rate_);
    // Moves forward on each call together with the credit; otherwise the same elapsed time would
    // be paid out again.
    last_refill_ = now;
}

// Refill, test and subtraction happen under one lock, so two callers cannot both spend the same
// token.
bool TokenBucket::consume(double tokens) {
    std::lock_guard lock(mutex_);
    _refill();
    if (tokens_ >= tokens) {
        tokens_ -= tokens;
        return true;
    }
    return false;
}

// Polls consume() and sleeps for as long as the shortfall needs. Waiters hold no place in a queue:
// whoever calls consume() first after a refill gets the tokens, and the others compute a new
// pause. The timeout is tested only before an attempt, so the last sleep can end somewhat after
// it. An amount above the capacity simply waits out the timeout.
asio::awaitable<bool> TokenBucket::wait_for_token(double tokens, core::Duration timeout) {
    const core::Duration start = clock_->monotonic();
    while (clock_->monotonic() - start < timeout) {
        if (consume(tokens)) co_return true;
        core::Duration pause{};
        {
            std::lock_guard lock(mutex_);
            _refill();
            // consume() has released the mutex by now, so time or another thread may have changed
            // the count. If enough is there after all, try again at once; leaving the block frees
            // the lock before the next consume() takes it.
            if (tokens_ >= tokens) continue;
            // Turns the shortfall into seconds: needing 1 token with 0.4 present at 100 a minute
            // gives 0.6 / 100 * 60 = 0.36 s.
            const double seconds = (tokens - tokens_) / refill_rate_ * 60.0;
            pause = std::min(core::duration_from_seconds(seconds), kMaxTokenSleep);
        }
        // Outside the locked block on purpose: a mutex held across the suspension would block
        // other users of the bucket.
        co_await clock_->async_sleep_for(pause);
    }
    co_return false;
}

double TokenBucket::available_tokens() {
    std::lock_guard lock(mutex_);
    _refill();
    return tokens_;
}

// ---- Records ----------------------------------------------------------------------------

const char* priority_name(FetchPriority priority) noexcept {
    switch (priority) {
        case FetchPriority::HIGH: return "HIGH";
        case FetchPriority::MEDIUM: return "MEDIUM";
        case FetchPriority::LOW: return "LOW";
    }
    // Reached for a value that is none of the enumerators, which a cast from int can produce.
    return "UNKNOWN";
}

Json PriceUpdate::to_dict() const {
    // Generic because volume is an integer and the other optionals are doubles; volume therefore
    // stays an integer in the JSON.
    auto value = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["symbol"] = symbol;
    j["price"] = value(price);
    j["timestamp"] = timestamp.isoformat();
    j["change"] = value(change);
    j["change_percent"] = value(change_percent);
    j["volume"] = value(volume);
    j["bid"] = value(bid);
    j["ask"] = value(ask);
    return j;
}

// ---- PriceFetcherQueue ---------------------------------------------------------------------

struct PriceFetcherQueue::State : std::enable_shared_from_this<State> {
    GetPrice data_service;
    std::int64_t max_rpm;
    double safety_buffer;
    std::int64_t batch_size;
    core::Duration cache_ttl;
    bool enable_batching;
    // Must stay declared before token_bucket, as must max_rpm: members are initialized in
    // declaration order and the bucket is built from both.
    std::shared_ptr<core::Clock> clock;
    std::shared_ptr<spdlog::logger> log = module_logger();
    TokenBucket token_bucket;

    mutable std::mutex ticker_lock;
    std::set<std::string> tickers;
    std::map<std::string, FetchPriority> priorities;

    struct Cached {
        PriceUpdate update;
        // Compared with the monotonic clock to find the entry's age, separately from the
        // wall-clock timestamp inside the update.
        core::Duration stored_at;  // monotonic
    };
    std::mutex cache_lock;
    std::map<std::string, Cached> price_cache;

    std::mutex callback_lock;
    std::vector<UpdateCallback> update_callbacks;

    std::atomic<bool> running{false};
    // Atomic because ticker changes on any thread write it while the loop reads it for its next
    // pause.
    std::atomic<double> interval_ms{kDefaultIntervalMs};
    std::atomic<std::int64_t> total_requests{0}, cache_hits{0}, cache_misses{0}, rate_limit_hits{0}, errors{0};

    // The polling task: its cancellation and its end.
    std::shared_ptr<asio::cancellation_signal> task_cancel;
    // Set by the completion handler given in start(), so it also fires when the loop ends with an
    // exception.
    std::shared_ptr<core::Event> task_done;

    State(GetPrice service, const PriceFetcherQueueOptions& o)
        : data_service(std::move(service)),
          max_rpm(o.max_rpm),
          safety_buffer(o.safety_buffer),
          batch_size(o.enable_batching ? o.batch_size : 1),
          cache_ttl(o.cache_ttl),
          enable_batching(o.enable_batching),
          clock(or_default(o.clock)),
          token_bucket(max_rpm > 0 ? max_rpm : 1, static_cast<double>(max_rpm > 0 ? max_rpm : 1), clock) {}

    asio::awaitable<std::optional<PriceUpdate>> fetch_price(std::string symbol, bool use_cache);
    asio::awaitable<void> fetch_loop();
    std::optional<PriceUpdate> get_cached_price(const std::string& upper);
};

PriceFetcherQueue::PriceFetcherQueue(GetPrice data_service, PriceFetcherQueueOptions options) {
    // An empty std::function would otherwise fail only at the first fetch, with bad_function_call.
    if (!data_service) throw ValueError("data_service must be a callable quote source");
    if (options.max_rpm <= 0) throw ValueError("max_rpm must be above 0, not " + std::to_string(options.max_rpm));
    if (options.enable_batching && options.batch_size < 1) {
        throw ValueError("batch_size must be at least 1, not " + std::to_string(options.batch_size));
    }
    // shared_from_this() in the coroutines requires the state to be owned by a shared_ptr, so it
    // must be created this way.
    state_ = std::make_shared<State>(std::move(data_service), options);
    state_->log->info("PriceFetcherQueue initialized: max_rpm={}, batch_size={}", options.max_rpm,
                      state_->batch_size);
}

// Cannot wait for the task, so it only clears the flag and signals. The exchange makes this a
// no-op when stop() has already run or nothing was started. The loop finishes on its own reference
// to the state.
PriceFetcherQueue::~PriceFetcherQueue() {
    if (state_->running.exchange(false) && state_->task_cancel) {
        state_->task_cancel->emit(asio::cancellation_type::terminal);
    }
}

void PriceFetcherQueue::add_ticker(std::string_view symbol, FetchPriority priority) {
    std::size_t count = 0;
    {
        std::lock_guard lock(state_->ticker_lock);
        std::string upper = core::ascii_upper(symbol);
        // Adding a known symbol leaves the set and its count unchanged and just overwrites the
        // priority below.
        state_->tickers.insert(upper);
        state_->priorities[upper] = priority;
        count = state_->tickers.size();
    }
    // Called after the lock is released, since it takes ticker_lock itself and std::mutex is not
    // recursive.
    _update_fetch_interval();
    state_->log->debug("Added ticker {} (priority={}), total={}", symbol, priority_name(priority), count);
}

void PriceFetcherQueue::remove_ticker(std::string_view symbol) {
    const std::string upper = core::ascii_upper(symbol);
    std::size_t count = 0;
    {
        std::lock_guard lock(state_->ticker_lock);
        state_->tickers.erase(upper);
        state_->priorities.erase(upper);
        count = state_->tickers.size();
    }
    {
        std::lock_guard lock(state_->cache_lock);
        state_->price_cache.erase(upper);
    }
    _update_fetch_interval();
    state_->log->debug("Removed ticker {}, total={}", symbol, count);
}

// Builds the new set before locking, so readers see either the old set with its priorities or the
// new one, never a mixture. Symbols that differ only in ASCII case collapse into one entry.
void PriceFetcherQueue::set_tickers(const std::vector<std::string>& symbols, FetchPriority priority) {
    std::set<std::string> fresh;
    std::map<std::string, FetchPriority> fresh_priorities;
    for (const std::string& s : symbols) {
        std::string upper = core::ascii_upper(s);
        fresh.insert(upper);
        fresh_priorities[upper] = priority;
    }
    {
        std::lock_guard lock(state_->ticker_lock);
        state_->tickers = std::move(fresh);
        state_->priorities = std::move(fresh_priorities);
    }
    _update_fetch_interval();
    state_->log->info("Set {} tickers for fetching", symbols.size());
}

std::set<std::string> PriceFetcherQueue::tickers() const {
    std::lock_guard lock(state_->ticker_lock);
    return state_->tickers;
}

std::map<std::string, FetchPriority> PriceFetcherQueue::priority_map() const {
    std::lock_guard lock(state_->ticker_lock);
    return state_->priorities;
}

// Worked example with a safety_buffer of 1.1: 10 tickers without batching give 60000 / 10 * 1.1 =
// 6600 ms. With a batch size of 5, the effective count is 10 / 5 = 2 and the interval 33000 ms.
// For 1000 tickers the result of 66 ms is raised to 100 ms.
void PriceFetcherQueue::_update_fetch_interval() {
    std::size_t n = 0;
    {
        std::lock_guard lock(state_->ticker_lock);
        n = state_->tickers.size();
    }
    if (n == 0) {
        state_->interval_ms.store(kDefaultIntervalMs);
        return;
    }
    double effective = state_->batch_size == 1 ? static_cast<double>(n)
                                               : static_cast<double>(n) / static_cast<double>(state_->batch_size);
    // Fewer tickers than the batch size give a fraction, such as 3 / 5 = 0.6; counting it as 1
    // keeps the interval from growing beyond one minute times the buffer.
    if (!(effective > 1.0)) effective = 1.0;
    double interval = 60000.0 / effective * state_->safety_buffer;
    // The negated test also turns a NaN, zero or negative result from an unusual safety_buffer
    // into the 100 ms minimum.
    if (!(interval > 100.0)) interval = 100.0;
    state_->interval_ms.store(interval);
    state_->log->debug("Updated fetch interval: {}ms for {} tickers", core::format_fixed(interval, 0), n);
}

double PriceFetcherQueue::current_interval_ms() const noexcept { return state_->interval_ms.load(); }

// Expects an already upper-cased key. Expiry is lazy: an old entry stays in the map, and in the
// cached_prices count, until a lookup finds it or a new quote replaces it. Hits are counted here,
// misses in fetch_price().
std::optional<PriceUpdate> PriceFetcherQueue::State::get_cached_price(const std::string& upper) {
    std::lock_guard lock(cache_lock);
    auto it = price_cache.find(upper);
    if (it == price_cache.end()) return std::nullopt;
    if (clock->monotonic() - it->second.stored_at > cache_ttl) {
        price_cache.erase(it);
        return std::nullopt;
    }
    cache_hits.fetch_add(1);
    return it->second.update;
}

std::optional<PriceUpdate> PriceFetcherQueue::get_cached_price(std::string_view symbol) {
    return state_->get_cached_price(core::ascii_upper(symbol));
}

void PriceFetcherQueue::register_callback(UpdateCallback callback) {
    std::lock_guard lock(state_->callback_lock);
    state_->update_callbacks.push_back(std::move(callback));
}

// Reads the figures one after another, so they are not a single snapshot while the loop is
// running. Asking for the available tokens also refills the bucket.
Json PriceFetcherQueue::get_stats() {
    Json j = Json::object();
    j["total_requests"] = state_->total_requests.load();
    j["cache_hits"] = state_->cache_hits.load();
    j["cache_misses"] = state_->cache_misses.load();
    j["rate_limit_hits"] = state_->rate_limit_hits.load();
    j["errors"] = state_->errors.load();
    {
        std::lock_guard lock(state_->ticker_lock);
        j["active_tickers"] = state_->tickers.size();
    }
    {
        std::lock_guard lock(state_->cache_lock);
        j["cached_prices"] = state_->price_cache.size();
    }
    j["current_interval_ms"] = state_->interval_ms.load();
    j["available_tokens"] = state_->token_bucket.available_tokens();
    return j;
}

// Hands out the live bucket: tokens taken through it are missing from the budget of the polling
// loop.
TokenBucket& PriceFetcherQueue::token_bucket() { return state_->token_bucket; }

bool PriceFetcherQueue::is_running() const noexcept { return state_->running.load(); }

asio::awaitable<std::optional<PriceUpdate>> PriceFetcherQueue::fetch_price(std::string symbol, bool use_cache) {
    // The coroutine body starts only when awaited, so the queue must still exist then. From here
    // on the copy keeps the state alive, even if the queue is destroyed during a wait.
    const std::shared_ptr<State> self = state_;
    co_return co_await self->fetch_price(std::move(symbol), use_cache);
}

asio::awaitable<std::optional<PriceUpdate>> PriceFetcherQueue::State::fetch_price(std::string symbol,
                                                                                  bool use_cache) {
    const std::shared_ptr<State> self = shared_from_this();
    const std::string upper = core::ascii_upper(symbol);
    if (use_cache) {
        if (auto cached = get_cached_price(upper)) co_return cached;
    }
    // Counts each fetch that goes past the cache, including those that were told not to use it, as
    // the polling loop's are.
    cache_misses.fetch_add(1);
    // Stands outside the try block, so a cancellation during the wait goes straight to the caller
    // and is not counted as an error.
    if (!co_await token_bucket.wait_for_token(1.0, kTokenTimeout)) {
        rate_limit_hits.fetch_add(1);
        log->warn("Rate limit reached, could not fetch {}", upper);
        co_return std::nullopt;
    }
    try {
        // Counted before the call, so requests that throw or bring no quote are included. Their
        // token is not given back either.
        total_requests.fetch_add(1);
        const Json quote = data_service(upper);
        // Null, an empty object or array and an empty string all mean no quote. The cached entry,
        // if there is one, stays as it was.
        if (quote.is_null() || (quote.is_structured() && quote.empty()) ||
            (quote.is_string() && quote.get_ref<const std::string&>().empty())) {
            co_return std::nullopt;
        }
        if (!quote.is_object()) {
            throw TypeError(std::string("quote must be an object, not ") + core::json::type_name(quote));
        }
        // A field of the wrong type throws here, before the cache is touched, so a malformed quote
        // neither replaces the previous one nor reaches a callback.
        PriceUpdate update{.symbol = upper,
                           .price = real_field(quote, "price", 0.0),
                           .timestamp = clock->now().to_local().without_zone(),
                           .change = real_field(quote, "change", 0.0),
                           .change_percent = real_field(quote, "change_percent", 0.0),
                           .volume = integer_field(quote, "volume"),
                           .bid = real_field(quote, "bid", 0.0),
                           .ask = real_field(quote, "ask", 0.0)};
        {
            std::lock_guard lock(cache_lock);
            // Stored before the callbacks run, so a callback that looks up the symbol in the cache
            // already finds this quote.
            price_cache.insert_or_assign(upper, Cached{update, clock->monotonic()});
        }
        std::vector<UpdateCallback> callbacks;
        {
            std::lock_guard lock(callback_lock);
            // Works on a copy so that no lock is held while foreign code runs: a callback may call
            // register_callback() without deadlock, and the new receiver gets its first update
            // from a later fetch.
            callbacks = update_callbacks;
        }
        for (const UpdateCallback& callback : callbacks) {
            // The try block is inside the loop so that one failing callback neither stops the
            // others nor turns the successful fetch into an error.
            try {
                callback(update);
            } catch (const std::exception& e) {
                log->error("Callback error: {}", e.what());
            }
        }
        co_return update;
    } catch (const std::exception& e) {
        // A cancellation has to reach the caller; swallowed here, it would look like a failed
        // quote and the loop would carry on.
        if (core::is_cancellation(e)) throw;
        errors.fetch_add(1);
        log->error("Error fetching price for {}: {}", upper, e.what());
    }
    co_return std::nullopt;
}

// Each pass works on a copy of the tickers and priorities, so the lock is not held during fetches,
// and changes to the set count from the next pass on. The running flag is tested per pass and per
// symbol, which ends the loop even when no cancellation interrupts a wait.
asio::awaitable<void> PriceFetcherQueue::State::fetch_loop() {
    const std::shared_ptr<State> self = shared_from_this();
    // Let start() return (and log) first; a stop() before this point ends
    // the task without a word.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!running.load()) co_return;
    log->info("Starting price fetch loop");
    while (running.load()) {
        bool failed = false;
        try {
            std::vector<std::string> symbols;
            std::map<std::string, FetchPriority> priority_copy;
            {
                std::lock_guard lock(ticker_lock);
                symbols.assign(tickers.begin(), tickers.end());
                priority_copy = priorities;
            }
            if (symbols.empty()) {
                co_await clock->async_sleep_for(kIdlePause);
                continue;
            }
            auto rank = [&](const std::string& s) {
                auto it = priority_copy.find(s);
                return static_cast<int>(it == priority_copy.end() ? FetchPriority::LOW : it->second);
            };
            // The symbols come from a std::set in alphabetical order, and the stable sort keeps
            // that order within a priority: A as LOW, B and C as HIGH are fetched as B, C, A.
            std::stable_sort(symbols.begin(), symbols.end(),
                             [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
            for (const std::string& symbol : symbols) {
                if (!running.load()) break;
                // Skips the cache, since the aim is to renew it. The result is ignored: a failed
                // fetch has already been logged, and the loop moves on to the next symbol after
                // the usual pause.
                co_await fetch_price(symbol, false);
                // Reads the interval anew each time, so a ticker change affects the very next
                // pause. It comes on top of the time the fetch and its token wait took.
                co_await clock->async_sleep_for(core::duration_from_seconds(interval_ms.load() / 1000.0));
            }
        } catch (const std::exception& e) {
            if (core::is_cancellation(e)) break;
            log->error("Error in fetch loop: {}", e.what());
            failed = true;
        }
        // The pause is here and not in the handler because C++ does not allow co_await inside a
        // catch block; the flag carries the outcome out.
        if (failed) co_await clock->async_sleep_for(kIdlePause);
    }
    log->info("Price fetch loop stopped");
}

asio::awaitable<void> PriceFetcherQueue::start() {
    const std::shared_ptr<State> self = state_;
    // Tests and sets in one step, so two start() calls cannot both spawn a loop.
    if (self->running.exchange(true)) {
        self->log->warn("Fetch queue already running");
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto done = std::make_shared<core::Event>(self->clock);
    self->task_cancel = cancel;
    self->task_done = done;
    auto loop = [self]() { return self->fetch_loop(); };
    // The loop runs on the caller's executor as a separate task, so start() returns without
    // waiting for it. The completion handler holds the signal because its slot must stay valid
    // until the task has ended, even if a later start() replaces task_cancel.
    asio::co_spawn(executor, std::move(loop),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel, done](std::exception_ptr) { done->set(); }));
    self->log->info("Price fetch queue started");
}

asio::awaitable<void> PriceFetcherQueue::stop() {
    const std::shared_ptr<State> self = state_;
    // Clearing the flag first makes the loop leave at its next check. A second stop() during the
    // wait finds it already false and returns at once.
    if (!self->running.exchange(false)) co_return;
    if (self->task_cancel) {
        // The event and the signal are copied so that this wait stays tied to the task it is
        // ending; a start() in the meantime would replace both fields.
        const std::shared_ptr<core::Event> done = self->task_done;
        const std::function<void()> cancel = [signal = self->task_cancel] {
            signal->emit(asio::cancellation_type::terminal);
        };
        if (!co_await core::cancel_until_done(*done, cancel, *self->clock, kLoopStop)) {
            self->log->warn("Gave up waiting for the price fetch loop to end after {}s",
                            core::repr_double(core::total_seconds(kLoopStop.limit)));
        }
    }
    self->log->info("Price fetch queue stopped");
}

}  // namespace norvik::data::quote_pacer
