// TokenBucket and PriceFetcherQueue on the manual clock: the coroutines run on
// an io_context polled by the test thread, and time moves only when the test
// advances it.

#include "norvik/data/quote_pacer.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "norvik/core/event.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/spawn.hpp"

namespace norvik::data::quote_pacer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::Duration;
using core::ManualClock;
using norvik::testing::run_ready;
using norvik::testing::Spawned;
using utils::logger::CapturedLine;
using utils::logger::Level;
using utils::logger::LogCapture;

// The lines of the module logger at `level`, in order.
std::vector<std::string> lines_at(const LogCapture& capture, Level level) {
    std::vector<std::string> out;
    for (const CapturedLine& line : capture.lines()) {
        // Lines of other loggers are dropped, because the tests compare whole vectors and an
        // unrelated line would break the match. Capture order is kept, so the comparisons also
        // check the sequence of the messages.
        if (line.logger == kLoggerName && line.level == level) out.push_back(line.text);
    }
    return out;
}

// Base of the clock-driven tests. The io_context has no thread of its own: a coroutine started
// here makes progress while run_ready polls it, then stays suspended until the test moves the
// clock and polls again.
class ClockTest : public ::testing::Test {
protected:
    // Shared with each bucket and queue under test. It is declared before ctx and so destroyed
    // after it, which means that handlers still pending in ctx are released while the clock
    // exists.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    asio::io_context ctx;

    // Moves time and runs what became ready.
    void step(Duration d) {
        // Time moves before the polling, so a coroutine woken by the advance already reads the new
        // time when it continues.
        clock->advance(d);
        run_ready(ctx);
    }
    // How long the one sleeper has left.
    std::optional<Duration> sleep_left() const {
        // An empty result means that nothing sleeps, so comparing sleep_left() with a Duration
        // also fails when the coroutine has finished or waits for something else.
        auto deadline = clock->next_deadline();
        if (!deadline) return std::nullopt;
        return *deadline - clock->monotonic();
    }
};

// ---- TokenBucket -------------------------------------------------------------------

using TokenBucketTest = ClockTest;

TEST_F(TokenBucketTest, ConsumeTakesWholeAmountsAndRefillsContinuously) {
    LogCapture capture;
    TokenBucket bucket(100, 100.0, clock);
    EXPECT_EQ(lines_at(capture, Level::info),
              std::vector<std::string>{"TokenBucket initialized: 100 capacity, 100.0 tokens/min"});
    EXPECT_TRUE(bucket.consume(100));
    EXPECT_FALSE(bucket.consume(1));
    EXPECT_TRUE(bucket.consume(0));
    // 100 tokens a minute is one token per 600 ms, so 300 ms bring back half a token.
    clock->advance(300ms);
    EXPECT_DOUBLE_EQ(bucket.available_tokens(), 0.5);
    // A refusal leaves the half token in place. If it were taken, the next 300 ms would bring the
    // level back to 0.5 and the following consume(1) would fail.
    EXPECT_FALSE(bucket.consume(1));
    clock->advance(300ms);
    EXPECT_TRUE(bucket.consume(1));
    // A day would refill 144000 tokens; the level is held at the capacity, so the exact comparison
    // with 100.0 works.
    clock->advance(24h);
    EXPECT_EQ(bucket.available_tokens(), 100.0);
}

TEST_F(TokenBucketTest, AWallClockSetBackDoesNotDrainTheBucket) {
    TokenBucket bucket(100, 100.0, clock);
    EXPECT_TRUE(bucket.consume(50));
    // The refill is measured on the monotonic clock. With wall time, an hour backwards would count
    // as minus 6000 tokens; here no time has passed, so the 50 left stay, and the 600 ms after
    // that add exactly one.
    clock->set(clock->now() - 1h);
    EXPECT_EQ(bucket.available_tokens(), 50.0);
    clock->advance(600ms);
    EXPECT_DOUBLE_EQ(bucket.available_tokens(), 51.0);
}

TEST_F(TokenBucketTest, BadSettingsAreValueErrors) {
    EXPECT_THROW(TokenBucket(0, 100.0, clock), ValueError);
    EXPECT_THROW(TokenBucket(-5, 100.0, clock), ValueError);
    EXPECT_THROW(TokenBucket(100, 0.0, clock), ValueError);
    EXPECT_THROW(TokenBucket(100, -1.0, clock), ValueError);
    // NaN compares false with everything, so a plain "rate <= 0" check would let it through; the
    // constructor has to refuse it as well.
    EXPECT_THROW(TokenBucket(100, std::numeric_limits<double>::quiet_NaN(), clock), ValueError);
}

TEST_F(TokenBucketTest, WaitSleepsUntilTheMissingAmountRefillsAtMostOneSecond) {
    TokenBucket bucket(100, 100.0, clock);
    ASSERT_TRUE(bucket.consume(99.6));  // 0.4 left
    Spawned<bool> one(ctx.get_executor(), [&]() { return bucket.wait_for_token(1, 30s); });
    run_ready(ctx);
    // 0.6 of a token is missing at 600 ms per token, which makes 360 ms. The wait sleeps for the
    // computed time instead of polling at a fixed step.
    EXPECT_EQ(sleep_left(), Duration(360ms));
    step(360ms);
    ASSERT_TRUE(one.done());
    EXPECT_TRUE(one.get());
    // Compared with a tolerance because 99.6 has no exact binary form, so a tiny remainder may be
    // left.
    EXPECT_NEAR(bucket.available_tokens(), 0.0, 1e-9);

    // The bucket is about empty, so five tokens need 3 s. After each capped sleep the missing
    // amount is worked out anew: 1.67 tokens after the first second, 3.33 after the second, 5
    // after the third, when the whole amount is taken at once.
    Spawned<bool> five(ctx.get_executor(), [&]() { return bucket.wait_for_token(5, 30s); });
    run_ready(ctx);
    EXPECT_EQ(sleep_left(), Duration(1s));  // 3 s capped
    step(1s);
    EXPECT_EQ(sleep_left(), Duration(1s));
    step(1s);
    step(1s);
    ASSERT_TRUE(five.done());
    EXPECT_TRUE(five.get());
}

TEST_F(TokenBucketTest, ATimeoutOfZeroOrLessAnswersFalseAtOnce) {
    // The bucket is full, so consume(1) would succeed. The answer is still false and no token is
    // taken: a timeout that has already run out counts before the tokens do.
    TokenBucket bucket(100, 100.0, clock);
    for (Duration timeout : {Duration(0), Duration(-1s)}) {
        Spawned<bool> wait(ctx.get_executor(), [&]() { return bucket.wait_for_token(1, timeout); });
        run_ready(ctx);
        ASSERT_TRUE(wait.done());
        EXPECT_FALSE(wait.get());
    }
    EXPECT_EQ(bucket.available_tokens(), 100.0);
}

TEST_F(TokenBucketTest, AnAmountAboveTheCapacityTimesOutAfterSleepsOfTheMissingToken) {
    TokenBucket bucket(100, 100.0, clock);
    // The bucket is full at 100, so one token is missing, worth 600 ms. The cap keeps the level at
    // 100, so each sleep finds the same token missing, and five sleeps of 600 ms use up the 3 s.
    // Nothing is taken on the way, which the final level confirms.
    Spawned<bool> wait(ctx.get_executor(), [&]() { return bucket.wait_for_token(101, 3s); });
    run_ready(ctx);
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(wait.done()) << i;
        EXPECT_EQ(sleep_left(), Duration(600ms)) << i;
        step(600ms);
    }
    ASSERT_TRUE(wait.done());
    EXPECT_FALSE(wait.get());
    EXPECT_EQ(bucket.available_tokens(), 100.0);
}

// ---- PriceFetcherQueue -----------------------------------------------------------------

// A quote source that answers from a map and records each call.
struct FakeService {
    // Keyed by the symbol as the queue passes it on, which is in upper case; a key in lower case
    // would not be found.
    std::map<std::string, Json> quotes;
    std::vector<std::string> calls;
    bool fail = false;

    // The returned function holds a pointer to this object, so the service must outlive the queue
    // and must not be moved meanwhile.
    GetPrice fn() {
        return [this](const std::string& symbol) -> Json {
            // Recorded before the failure is thrown, so calls also contains the requests that
            // failed.
            calls.push_back(symbol);
            if (fail) throw DataProviderError("PSX Terminal API call failed: boom");
            auto it = quotes.find(symbol);
            // An unknown symbol gives a null quote rather than an exception, which the queue
            // treats as "no update" and not as an error.
            return it == quotes.end() ? Json() : it->second;
        };
    }
};

class QueueTest : public ClockTest {
protected:
    // As a fixture member it outlives the queues, which are locals of the test bodies and hold a
    // pointer to it through fn().
    FakeService service;

    std::unique_ptr<PriceFetcherQueue> make(PriceFetcherQueueOptions options = {}) {
        // Replaces whatever clock the options carry, so a test names just the settings it cares
        // about. Exceptions of the constructor pass through make, which the ValueError tests rely
        // on.
        options.clock = clock;
        return std::make_unique<PriceFetcherQueue>(service.fn(), options);
    }

    // Runs one fetch to its end (it must not wait).
    std::optional<PriceUpdate> fetch(PriceFetcherQueue& q, std::string symbol, bool use_cache = true) {
        Spawned<std::optional<PriceUpdate>> f(ctx.get_executor(),
                                             [&q, symbol, use_cache]() { return q.fetch_price(symbol, use_cache); });
        run_ready(ctx);
        // EXPECT and not ASSERT, because ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_TRUE(f.done());
        return f.get();
    }
    // Takes start or stop as a member pointer. start finishes although the loop lives on as a task
    // of its own, and the same run_ready carries that loop up to its first sleep. A failed ASSERT
    // in here leaves this helper, not the calling test.
    void run(PriceFetcherQueue& q, asio::awaitable<void> (PriceFetcherQueue::*op)()) {
        Spawned<> s(ctx.get_executor(), [&q, op]() { return (q.*op)(); });
        run_ready(ctx);
        ASSERT_TRUE(s.done());
        s.get();
    }
};

TEST_F(QueueTest, ANewQueueAndItsConstructionLines) {
    LogCapture capture;
    // With batching off the given batch size is ignored and 1 is used, as the second log line
    // shows.
    auto q = make({.batch_size = 10, .enable_batching = false});
    EXPECT_EQ(lines_at(capture, Level::info),
              (std::vector<std::string>{"TokenBucket initialized: 100 capacity, 100.0 tokens/min",
                                        "PriceFetcherQueue initialized: max_rpm=100, batch_size=1"}));
    // Without tickers the interval is 60000 ms / 100 requests = 600 ms.
    EXPECT_EQ(q->get_stats(), Json::parse(R"({"total_requests": 0, "cache_hits": 0, "cache_misses": 0,
        "rate_limit_hits": 0, "errors": 0, "active_tickers": 0, "cached_prices": 0,
        "current_interval_ms": 600.0, "available_tokens": 100.0})"));
    EXPECT_FALSE(q->is_running());
}

TEST_F(QueueTest, BadSettingsAreValueErrors) {
    EXPECT_THROW(make({.max_rpm = 0}), ValueError);
    EXPECT_THROW(make({.max_rpm = -1}), ValueError);
    EXPECT_THROW(make({.batch_size = 0, .enable_batching = true}), ValueError);
    // A batch size of 0 is accepted here because it is not used while batching is off.
    EXPECT_NO_THROW(make({.batch_size = 0, .enable_batching = false}));
    EXPECT_THROW(PriceFetcherQueue(GetPrice{}, {.clock = clock}), ValueError);
}

std::vector<std::string> symbols(std::size_t n) {
    std::vector<std::string> out;
    // The names are distinct and already in upper case, so the queue's case folding merges none of
    // them and the ticker count is exactly n.
    for (std::size_t i = 0; i < n; ++i) out.push_back("S" + std::to_string(i));
    return out;
}

TEST_F(QueueTest, PacingInterval) {
    struct Case {
        std::size_t n;
        std::int64_t batch_size;
        bool batching;
        double expected;
    };
    // The interval is 60000 ms divided by the number of batches, times 1.1. Batches are a fraction
    // but at least 1: 25 symbols in tens are 2.5 batches, so 60000 / 2.5 * 1.1 = 26400, while 5
    // symbols count as 1 and give 66000. The result does not go below 100 ms: 661 symbols would
    // give 99.8. The odd last digits come from double arithmetic and are compared exactly, so
    // reordering the operations can break these rows.
    const Case cases[] = {
        {0, 1, false, 600.0},      {1, 1, false, 66000.0},    {10, 1, false, 6600.000000000001},
        {100, 1, false, 660.0},    {660, 1, false, 100.0},    {661, 1, false, 100.0},
        {5, 10, true, 66000.0},    {25, 10, true, 26400.000000000004},
        {25, 10, false, 2640.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " symbols, batch " << c.batch_size << " " << c.batching);
        auto q = make({.batch_size = c.batch_size, .enable_batching = c.batching});
        q->set_tickers(symbols(c.n));
        EXPECT_EQ(q->current_interval_ms(), c.expected);
        EXPECT_EQ(q->get_stats()["current_interval_ms"], c.expected);
    }
}

TEST_F(QueueTest, TickerOperationsAndTheirLines) {
    auto q = make();
    // Started after make, so the construction lines stay out of the comparisons at the end.
    LogCapture capture;
    q->add_ticker("ogdc");
    // The same symbol in other letters is the same ticker: the count stays 1 and the later
    // priority replaces the earlier one.
    q->add_ticker("OGDC", FetchPriority::HIGH);
    EXPECT_EQ(q->tickers(), std::set<std::string>{"OGDC"});
    EXPECT_EQ(q->priority_map(), (std::map<std::string, FetchPriority>{{"OGDC", FetchPriority::HIGH}}));
    EXPECT_EQ(q->current_interval_ms(), 66000.0);
    q->add_ticker(" HBL", FetchPriority::LOW);  // blanks are kept
    q->remove_ticker("hbl");                     // absent
    // The leading blank is part of the stored name, so it is needed to remove the ticker; the case
    // is folded here too.
    q->remove_ticker(" hbl");
    q->remove_ticker("OGDC");
    // With the last ticker gone the interval falls back to the 600 ms of an empty queue.
    EXPECT_EQ(q->current_interval_ms(), 600.0);
    // Three names fold to two tickers, so the interval is 60000 / 2 * 1.1 = 33000 ms, while the
    // info line counts the three names given.
    q->set_tickers({"a", "A", "b"});
    EXPECT_EQ(q->tickers(), (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(q->current_interval_ms(), 33000.0);
    q->set_tickers({});
    EXPECT_TRUE(q->tickers().empty());
    EXPECT_EQ(q->current_interval_ms(), 600.0);
    // The interval line comes before the line of the operation that caused it, and there is none
    // when the set becomes empty. Symbols are logged as the caller wrote them, not as stored.
    // Removing an absent ticker still logs both lines.
    EXPECT_EQ(lines_at(capture, Level::debug),
              (std::vector<std::string>{
                  "Updated fetch interval: 66000ms for 1 tickers", "Added ticker ogdc (priority=MEDIUM), total=1",
                  "Updated fetch interval: 66000ms for 1 tickers", "Added ticker OGDC (priority=HIGH), total=1",
                  "Updated fetch interval: 33000ms for 2 tickers", "Added ticker  HBL (priority=LOW), total=2",
                  "Updated fetch interval: 33000ms for 2 tickers", "Removed ticker hbl, total=2",
                  "Updated fetch interval: 66000ms for 1 tickers", "Removed ticker  hbl, total=1",
                  "Removed ticker OGDC, total=0", "Updated fetch interval: 33000ms for 2 tickers"}));
    EXPECT_EQ(lines_at(capture, Level::info),
              (std::vector<std::string>{"Set 3 tickers for fetching", "Set 0 tickers for fetching"}));
}

TEST_F(QueueTest, FetchBuildsTheUpdateCachesItAndCallsEveryCallback) {
    service.quotes["OGDC"] = Json::parse(R"({"price": 123.5, "change": -0.3, "change_percent": -0.25,
        "volume": 1500, "bid": 123.4, "ask": 123.6, "market_state": "OPN"})");
    service.quotes["HBL"] = Json::parse(R"({"price": 99.0, "bid": null})");
    auto q = make();
    std::vector<std::string> received;
    LogCapture capture;
    // The throwing callback is registered first, so the second one receiving the update shows that
    // a failure is logged and does not cut off the callbacks after it.
    q->register_callback([](const PriceUpdate&) { throw RuntimeError("boom"); });
    q->register_callback([&](const PriceUpdate& u) { received.push_back(u.symbol); });

    auto update = fetch(*q, "ogdc");
    // Updates carry local time without a zone. The manual clock has not moved since the fetch, so
    // reading it again gives the same stamp.
    const core::DateTime stamp = clock->now().to_local().without_zone();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(*update, (PriceUpdate{"OGDC", 123.5, stamp, -0.3, -0.25, 1500, 123.4, 123.6}));
    EXPECT_EQ(service.calls, std::vector<std::string>{"OGDC"});
    EXPECT_EQ(received, std::vector<std::string>{"OGDC"});
    EXPECT_EQ(lines_at(capture, Level::err), std::vector<std::string>{"Callback error: boom"});

    auto partial = fetch(*q, "HBL");
    ASSERT_TRUE(partial.has_value());
    // A key that is absent and one that is null differ: the missing ask becomes 0.0, the null bid
    // stays empty.
    EXPECT_EQ(*partial, (PriceUpdate{"HBL", 99.0, stamp, 0.0, 0.0, 0, std::nullopt, 0.0}));
    EXPECT_EQ(partial->to_dict(), Json::parse(R"({"symbol": "HBL", "price": 99.0, "timestamp": ")" +
                                              stamp.isoformat() +
                                              R"(", "change": 0.0, "change_percent": 0.0, "volume": 0,
                                              "bid": null, "ask": 0.0})"));

    // From the cache: no request, no callback.
    auto cached = fetch(*q, "Ogdc");
    EXPECT_EQ(cached, update);
    EXPECT_EQ(service.calls.size(), 2u);
    EXPECT_EQ(received.size(), 2u);
    const Json stats = q->get_stats();
    // Requests count calls to the service, so the cached answer adds a hit but neither a request
    // nor a miss.
    EXPECT_EQ(stats["total_requests"], 2);
    EXPECT_EQ(stats["cache_hits"], 1);
    EXPECT_EQ(stats["cache_misses"], 2);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(stats["cached_prices"], 2);
    // Two requests took two tokens; the cache hit took none, and no time has passed to refill any.
    EXPECT_EQ(stats["available_tokens"], 98.0);
}

TEST(PriceUpdateRecord, DictionaryTimestampShowsMicrosecondsOnlyWhenNotZero) {
    PriceUpdate u{"OGDC", 1.5, core::DateTime::naive(2025, 3, 14, 10, 30, 5, 250000)};
    EXPECT_EQ(u.to_dict()["timestamp"], "2025-03-14T10:30:05.250000");
    u.timestamp = core::DateTime::naive(2025, 3, 14, 10, 30, 5);
    // Kept in a variable because items() refers to the object it is called on; calling it on a
    // temporary in the range-for would leave that reference dangling.
    const Json d = u.to_dict();
    EXPECT_EQ(d["timestamp"], "2025-03-14T10:30:05");
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.items()) keys.push_back(key);
    // The order is part of the check, so Json has to keep insertion order; an object sorted by key
    // would begin with "ask".
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "price", "timestamp", "change", "change_percent", "volume",
                                              "bid", "ask"}));
    EXPECT_EQ(priority_name(FetchPriority::HIGH), std::string("HIGH"));
    EXPECT_EQ(priority_name(FetchPriority::LOW), std::string("LOW"));
}

TEST_F(QueueTest, EmptyQuotesAndFailuresGiveNoUpdate) {
    service.quotes["OGDC"] = Json::parse(R"({"price": 1.0})");
    service.quotes["EMPTY"] = Json::object();
    service.quotes["ODD"] = Json::parse(R"({"price": "12.5"})");
    auto q = make();
    int callbacks = 0;
    q->register_callback([&](const PriceUpdate&) { ++callbacks; });
    ASSERT_TRUE(fetch(*q, "OGDC").has_value());
    LogCapture capture;
    // The symbol exists but its quote has no fields. Like the null quote, it gives no update, no
    // log line and no error count.
    EXPECT_EQ(fetch(*q, "empty"), std::nullopt);
    EXPECT_EQ(fetch(*q, "none"), std::nullopt);  // null quote
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(fetch(*q, "odd"), std::nullopt);
    service.fail = true;
    // The cache is bypassed on purpose: the quote of the first fetch is still fresh and would
    // answer before the failing service was asked.
    EXPECT_EQ(fetch(*q, "ogdc", false), std::nullopt);
    EXPECT_EQ(lines_at(capture, Level::err),
              (std::vector<std::string>{"Error fetching price for ODD: quote field 'price' must be a number, not str",
                                        "Error fetching price for OGDC: PSX Terminal API call failed: boom"}));
    EXPECT_EQ(callbacks, 1);
    const Json stats = q->get_stats();
    // All five fetches reached the service, the two empty answers and the two failures included;
    // only the latter two are errors.
    EXPECT_EQ(stats["total_requests"], 5);
    EXPECT_EQ(stats["errors"], 2);
    EXPECT_EQ(stats["cached_prices"], 1);  // the first quote stays
}

TEST_F(QueueTest, CachedQuotesExpireAfterTheTtlOnTheMonotonicClock) {
    service.quotes["OGDC"] = Json::parse(R"({"price": 1.0})");
    auto q = make();
    ASSERT_TRUE(fetch(*q, "OGDC").has_value());
    clock->set(clock->now() - 1h);  // the wall clock steps back: no effect on age
    clock->advance(30s);
    EXPECT_TRUE(q->get_cached_price("ogdc").has_value());  // exactly the TTL old
    // A quote is valid up to and including 30 s of age, so one microsecond more is enough to
    // expire it.
    clock->advance(1us);
    EXPECT_FALSE(q->get_cached_price("OGDC").has_value());
    const Json stats = q->get_stats();
    // get_cached_price counts in the statistics as well: the successful lookup is the one hit.
    // After the failed lookup the expired quote is no longer counted as cached.
    EXPECT_EQ(stats["cache_hits"], 1);
    EXPECT_EQ(stats["cached_prices"], 0);

    // set_tickers keeps a dropped symbol's quote; remove_ticker drops it.
    q->set_tickers({"OGDC"});
    // The earlier quote has expired, so this fetch asks the service again and puts a fresh one in
    // the cache.
    ASSERT_TRUE(fetch(*q, "OGDC").has_value());
    q->set_tickers({"HBL"});
    EXPECT_TRUE(q->get_cached_price("OGDC").has_value());
    q->remove_ticker("ogdc");
    EXPECT_FALSE(q->get_cached_price("OGDC").has_value());
}

TEST_F(QueueTest, NoTokenWithinTenSecondsIsARateLimitHit) {
    service.quotes["OGDC"] = Json::parse(R"({"price": 1.0})");
    // One request a minute gives a bucket of one token, which the first fetch empties. Ten seconds
    // later just a sixth of a token is back, so the second fetch runs out of time.
    auto q = make({.max_rpm = 1});
    ASSERT_TRUE(fetch(*q, "OGDC", false).has_value());
    LogCapture capture;
    // use_cache is false because the quote just fetched would otherwise answer without needing a
    // token.
    Spawned<std::optional<PriceUpdate>> f(ctx.get_executor(), [&]() { return q->fetch_price("ogdc", false); });
    run_ready(ctx);
    // The missing part is worth far more than a second, so each sleep is cut to 1 s and the
    // ten-second limit takes ten steps.
    for (int i = 0; i < 10; ++i) {
        ASSERT_FALSE(f.done()) << i;
        EXPECT_EQ(sleep_left(), Duration(1s));
        step(1s);
    }
    ASSERT_TRUE(f.done());
    EXPECT_EQ(f.get(), std::nullopt);
    EXPECT_EQ(lines_at(capture, Level::warn), std::vector<std::string>{"Rate limit reached, could not fetch OGDC"});
    EXPECT_EQ(service.calls.size(), 1u);
    const Json stats = q->get_stats();
    EXPECT_EQ(stats["rate_limit_hits"], 1);
    // The second fetch never reached the service, so it is no request, yet it counts as a cache
    // miss.
    EXPECT_EQ(stats["total_requests"], 1);
    EXPECT_EQ(stats["cache_misses"], 2);
}

TEST_F(QueueTest, ThePollingLoopFetchesByPriorityAndStopsDuringItsPause) {
    for (const char* s : {"A", "B", "C", "D"}) service.quotes[s] = Json::parse(R"({"price": 1.0})");
    auto q = make();
    q->add_ticker("A", FetchPriority::LOW);
    q->add_ticker("B", FetchPriority::HIGH);
    q->add_ticker("C", FetchPriority::MEDIUM);
    LogCapture capture;
    // The loop fetches before it pauses, so the first symbol is requested within this call,
    // without any advance of the clock.
    run(*q, &PriceFetcherQueue::start);
    run(*q, &PriceFetcherQueue::start);  // already running
    EXPECT_TRUE(q->is_running());
    EXPECT_EQ(service.calls, std::vector<std::string>{"B"});
    EXPECT_EQ(sleep_left(), Duration(22s));  // 60000 / 3 * 1.1 ms
    step(22s);
    EXPECT_EQ(service.calls, (std::vector<std::string>{"B", "C"}));
    // A pass works on the symbols it had when it began. With four tickers the interval becomes
    // 60000 / 4 * 1.1 = 16500 ms, which applies from the next pause on.
    q->add_ticker("D");  // from the next pass on, and the pause after C's fetch is already running
    step(22s);
    EXPECT_EQ(service.calls, (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(sleep_left(), Duration(16500ms));  // the new interval
    step(16500ms);
    // B again, as a new pass starts with the highest priority; D, of default priority, has its
    // turn later in this pass.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"B", "C", "A", "B"}));
    run(*q, &PriceFetcherQueue::stop);
    EXPECT_FALSE(q->is_running());
    run(*q, &PriceFetcherQueue::stop);  // idle: nothing
    EXPECT_EQ(lines_at(capture, Level::info),
              (std::vector<std::string>{"Price fetch queue started", "Starting price fetch loop",
                                        "Price fetch loop stopped", "Price fetch queue stopped"}));
    EXPECT_EQ(lines_at(capture, Level::warn), std::vector<std::string>{"Fetch queue already running"});
    // The stop cancelled the loop's pause, so no sleeper is left behind on the clock.
    EXPECT_EQ(clock->sleeper_count(), 0u);
    const Json stats = q->get_stats();
    EXPECT_EQ(stats["cache_misses"], 4);
    EXPECT_EQ(stats["total_requests"], 4);
    EXPECT_EQ(stats["cache_hits"], 0);

    // A new start keeps the statistics and begins a new pass.
    run(*q, &PriceFetcherQueue::start);
    EXPECT_EQ(service.calls.back(), "B");
    // B was fetched at this very clock time, so its cached quote is fresh, and yet a fifth request
    // went out: the loop does not read the cache. The count is the real proof, since "B" was the
    // last call before the restart too.
    EXPECT_EQ(q->get_stats()["total_requests"], 5);
    run(*q, &PriceFetcherQueue::stop);
}

TEST_F(QueueTest, AnEmptyTickerSetPausesASecondPerPass) {
    auto q = make();
    run(*q, &PriceFetcherQueue::start);
    // With no tickers the loop pauses for a fixed second, not for the 600 ms that
    // current_interval_ms() reports.
    EXPECT_EQ(sleep_left(), Duration(1s));
    step(1s);
    EXPECT_EQ(sleep_left(), Duration(1s));
    EXPECT_TRUE(service.calls.empty());
    EXPECT_EQ(q->get_stats()["available_tokens"], 100.0);
    run(*q, &PriceFetcherQueue::stop);
}

TEST_F(QueueTest, AStopBeforeTheTaskBeginsEndsItSilently) {
    service.quotes["A"] = Json::parse(R"({"price": 1.0})");
    auto q = make();
    q->add_ticker("A");
    LogCapture capture;
    // Both calls sit in one coroutine, so stop follows start before the loop's task has had a
    // turn. The task is cancelled before its first step, hence neither of the loop's own two log
    // lines appears.
    Spawned<> both(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        co_await q->start();
        co_await q->stop();
    });
    run_ready(ctx);
    ASSERT_TRUE(both.done());
    both.get();
    EXPECT_TRUE(service.calls.empty());
    EXPECT_EQ(lines_at(capture, Level::info),
              (std::vector<std::string>{"Price fetch queue started", "Price fetch queue stopped"}));
}

// A manual clock whose monotonic reading can be made to fail once.
class FailingOnceClock final : public core::Clock {
public:
    // Holds the actual time. Tests advance and read it directly, so that their own readings do not
    // use up the planned failure.
    ManualClock inner;
    // Mutable because monotonic() is const and has to clear it.
    mutable std::atomic<bool> fail_next{false};

    core::DateTime now() const override { return inner.now(); }
    Duration monotonic() const override {
        // exchange reads and clears the flag in one step, so exactly one reading fails and the
        // next works again.
        if (fail_next.exchange(false)) throw RuntimeError("clock failed");
        return inner.monotonic();
    }
    void sleep_for(Duration d) override { inner.sleep_for(d); }
    // Overriding one overload hides the base class's others of the same name; the
    // using-declaration below makes them visible again.
    asio::awaitable<void> async_sleep_until(Duration deadline) override { return inner.async_sleep_until(deadline); }
    using Clock::async_sleep_until;
};

TEST(QueueLoop, AFailureEscapingAPassIsLoggedAndTheNextPassFollowsASecondLater) {
    auto clock = std::make_shared<FailingOnceClock>();
    asio::io_context ctx;
    FakeService service;
    service.quotes["A"] = Json::parse(R"({"price": 1.0})");
    PriceFetcherQueue q(service.fn(), {.clock = clock});
    q.add_ticker("A");
    LogCapture capture;
    Spawned<> start(ctx.get_executor(), [&]() { return q.start(); });
    run_ready(ctx);
    ASSERT_EQ(service.calls.size(), 1u);
    clock->fail_next = true;  // the token wait of the next fetch fails
    // 66 s is the interval for one ticker, so the pause ends and the next pass begins with the
    // failing reading.
    clock->inner.advance(66s);
    run_ready(ctx);
    EXPECT_EQ(service.calls.size(), 1u);
    // The message is the loop's, not the "Error fetching price" of a failed request: the token
    // wait lies outside the handling that fetch_price gives to service errors.
    EXPECT_EQ(lines_at(capture, Level::err), std::vector<std::string>{"Error in fetch loop: clock failed"});
    ASSERT_TRUE(clock->inner.next_deadline().has_value());
    // After an escaped failure the loop retries in one second instead of waiting the 66 s interval
    // again.
    EXPECT_EQ(*clock->inner.next_deadline() - clock->inner.monotonic(), Duration(1s));
    clock->inner.advance(1s);
    run_ready(ctx);
    EXPECT_EQ(service.calls.size(), 2u);
    EXPECT_TRUE(q.is_running());
    Spawned<> stop(ctx.get_executor(), [&]() { return q.stop(); });
    run_ready(ctx);
    ASSERT_TRUE(stop.done());
    EXPECT_EQ(lines_at(capture, Level::info).back(), "Price fetch queue stopped");
}

// A manual clock on which the fetch loop's one-second pause neither ends nor
// listens to a cancellation until the test releases it; every other sleep is
// the manual clock's own.
class StuckPauseClock final : public core::Clock {
public:
    ManualClock inner;
    // Set by the test to let the stuck pause end.
    core::Event released;

    core::DateTime now() const override { return inner.now(); }
    Duration monotonic() const override { return inner.monotonic(); }
    void sleep_for(Duration d) override { inner.sleep_for(d); }
    asio::awaitable<void> async_sleep_until(Duration deadline) override {
        // The pause is recognised by its length alone, so a sleep of exactly one second from any
        // caller would get stuck. The two-second limit of stop has another length and therefore
        // runs on the manual clock.
        if (deadline - inner.monotonic() != Duration(1s)) return inner.async_sleep_until(deadline);
        return stuck();
    }
    using Clock::async_sleep_until;

private:
    asio::awaitable<void> stuck() {
        // co_spawn is given the lambda itself, not its awaitable, because it keeps the function
        // object and its captured pointer alive while the coroutine runs.
        auto wait = [this]() -> asio::awaitable<void> { co_await released.wait(); };
        // Awaiting a spawned coroutine normally passes the awaiting side's cancellation on to it.
        // Binding an empty slot cuts that link, so the cancellation sent by stop does not reach
        // the wait on the event.
        co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(wait),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }
};

TEST(QueueLoop, AStopGivesUpOnALoopStuckInAWaitThatIgnoresItsCancellationAfterTwoSeconds) {
    auto clock = std::make_shared<StuckPauseClock>();
    asio::io_context ctx;
    FakeService service;
    // No ticker is added, so the loop goes straight into its one-second pause, the one that gets
    // stuck.
    PriceFetcherQueue q(service.fn(), {.clock = clock});
    LogCapture capture;
    Spawned<> start(ctx.get_executor(), [&]() { return q.start(); });
    run_ready(ctx);
    ASSERT_TRUE(start.done());
    ASSERT_EQ(lines_at(capture, Level::info).back(), "Starting price fetch loop");  // now in its pause

    Spawned<> stop(ctx.get_executor(), [&]() { return q.stop(); });
    run_ready(ctx);
    // Just short of the two seconds stop must still be waiting; the next 100 ms reach the limit.
    clock->inner.advance(1900ms);
    run_ready(ctx);
    EXPECT_FALSE(stop.done());
    clock->inner.advance(100ms);
    run_ready(ctx);
    EXPECT_TRUE(stop.done());
    EXPECT_EQ(lines_at(capture, Level::warn),
              std::vector<std::string>{"Gave up waiting for the price fetch loop to end after 2.0s"});
    EXPECT_EQ(lines_at(capture, Level::info).back(), "Price fetch queue stopped");
    // The queue counts as stopped although its loop is still suspended in the pause.
    EXPECT_FALSE(q.is_running());

    clock->released.set();  // the loop ends once its wait returns
    run_ready(ctx);
    EXPECT_TRUE(stop.done());
    // The loop's line now comes after the queue's, the reverse of a normal stop, because stop did
    // not wait for the loop to end.
    EXPECT_EQ(lines_at(capture, Level::info).back(), "Price fetch loop stopped");
}

}  // namespace
}  // namespace norvik::data::quote_pacer
