// BarStreamFeed: start, stop and the stream end to end, against the loopback
// WebSocket server on a manual clock.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bar_stream_feed_support.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/bar_stream_feed_shard.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using utils::logger::LogCapture;
using namespace test;

// Drives a feed through start, stop, cancellation and reconnect against an in-process WebSocket
// server, and checks what callers, callbacks, the log and the server see. The feed's coroutines
// run on the loop thread and the test body on its own, so values cross over under the mutex,
// through call_on, or by polling with wait_until. Time is a manual clock: a test first waits until
// a deadline is pending and then advances to it, because an advance made too early would leave the
// deadline still ahead. Tear-down stops the feed and searches the captured log for the token.
constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";

class FeedLifecycle : public ::testing::Test {
protected:
    // 2025-10-20 05:14:00 UTC.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 20, 5, 14));
    WsTestServer server;
    std::shared_ptr<ConnectLog> connects = std::make_shared<ConnectLog>();
    LogCapture capture;
    LoopThread loop;
    std::mutex mutex;
    std::vector<AggregatedBar> bars;  // guarded by mutex
    std::vector<RawTick> ticks;       // guarded by mutex
    // Declared last because make_feed reads clock, server and connects, and members are
    // initialised in declaration order. The feed is therefore also destroyed first, while the
    // mutex and vectors its callbacks use still exist.
    std::unique_ptr<BarStreamFeed> feed = make_feed();

    std::unique_ptr<BarStreamFeed> make_feed(std::optional<std::string> virtual_ticks = "0") {
        BarStreamFeedOptions o;
        // Mixed case and not in alphabetical order; the shard is expected to report them as HBL,
        // OGDC.
        o.symbols = std::vector<std::string>{"ogdc", "HBL"};
        o.interval_minutes = 15;
        o.websocket_url = server.url("/ws/market");
        o.token = kToken;
        // The lookup ignores the name it is given, so whichever variable is read yields this one
        // value and the machine's real environment has no influence.
        o.getenv = [virtual_ticks](const std::string&) { return virtual_ticks; };
        o.clock = clock;
        o.connector = recording_connector(server, connects);
        auto made = std::make_unique<BarStreamFeed>(o);
        // Streamed messages are handled on the loop thread while the test body reads the vectors,
        // hence the lock in both callbacks.
        made->on_bar_close([this](const AggregatedBar& bar) {
            std::lock_guard lock(mutex);
            bars.push_back(bar);
        });
        made->on_raw_tick([this](const RawTick& tick) {
            std::lock_guard lock(mutex);
            ticks.push_back(tick);
        });
        return made;
    }

    void SetUp() override { capture.clear(); }  // the construction lines are not under test here

    void TearDown() override {
        Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->stop(); });
        // Stopping may itself wait on the manual clock, for example when the server never answers
        // the close handshake. Each round gives it 200 ms of real time and then moves the clock 5
        // s, so a stuck stop ends in a failed check after about two seconds instead of hanging.
        for (int i = 0; i < 10 && !stopping.wait(std::chrono::milliseconds(200)); ++i) clock->advance(5s);
        EXPECT_TRUE(stopping.done());
        // Destroyed before the log is searched, so lines written during destruction are covered
        // too.
        feed.reset();
        EXPECT_FALSE(capture.contains(kToken));
        EXPECT_FALSE(capture.contains(kEncodedToken));
    }

    // Awaits start(), moving the clock over its 0.1 s pause.
    Spawned<void> begin_start() {
        // Only spawns start() and hands back the handle, so the caller can advance the clock,
        // cancel it or read its error while it is suspended.
        return Spawned<void>(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->start(); });
    }
    // Also waits until the server holds the connection (the client may
    // finish the handshake first).
    void start() {
        // Counted before starting, so a second start in the same test waits for its own new
        // connection and is not satisfied by the earlier one.
        const std::size_t before = server.connection_count();
        Spawned<void> starting = begin_start();
        ASSERT_TRUE(wait_for_deadline(*clock, 100ms)) << "no pause after connecting";
        clock->advance(100ms);
        ASSERT_TRUE(starting.wait());
        starting.get();
        ASSERT_TRUE(server.wait_for_connections(before + 1));
    }
    void stop() {
        run_on(loop, [this]() -> asio::awaitable<void> { co_await feed->stop(); });
    }
    std::size_t shard_count() {
        // Read on the loop thread, where start() and stop() change the shards, so the count cannot
        // race with them.
        return call_on(loop, [this] { return feed->_shard_count(); });
    }
    std::size_t tick_count() {
        std::lock_guard lock(mutex);
        return ticks.size();
    }
    std::vector<std::string> lines() const { return capture.texts_of(kFeedLog); }
    std::string redacted_url() const { return server.url("/ws/market"); }
};

TEST_F(FeedLifecycle, StartOpensOneShardAndStopForgetsIt) {
    EXPECT_FALSE(feed->is_connected());
    start();
    EXPECT_TRUE(feed->is_connected());
    EXPECT_EQ(server.last_target(), "/ws/market?token=" + kEncodedToken);
    EXPECT_EQ(lines().front(), "Starting backend market WebSocket for 2 symbols");
    // make_tuple copies the values on the loop thread, so no reference into the shard is used from
    // the test thread.
    const auto [id, symbols, url, virtual_ticks] = call_on(loop, [this] {
        const MarketStreamShard& shard = feed->_shard(0);
        return std::make_tuple(shard.shard_id(), shard.symbols(), shard.websocket_url(), shard.enable_virtual_ticks());
    });
    EXPECT_EQ(id, 0);
    EXPECT_EQ(symbols, (std::vector<std::string>{"HBL", "OGDC"}));
    EXPECT_EQ(url, redacted_url());
    EXPECT_FALSE(virtual_ticks);

    // A second start while running does nothing.
    capture.clear();
    // Nobody advances the clock here, so this returns only because the second start never reaches
    // the 0.1 s pause.
    run_on(loop, [this]() -> asio::awaitable<void> { co_await feed->start(); });
    EXPECT_THAT(capture.texts(), IsEmpty());
    EXPECT_EQ(shard_count(), 1u);
    EXPECT_EQ(server.connection_count(), 1u);

    server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100.5}})");
    // Waits until the price has arrived, as a stop issued right after sending could overtake the
    // message.
    ASSERT_TRUE(wait_until([&] { return feed->get_latest_price("OGDC").has_value(); }));

    stop();
    EXPECT_FALSE(feed->is_connected());
    EXPECT_EQ(shard_count(), 0u);
    EXPECT_THAT(lines(), ElementsAre("Shard 0: Disconnected", "All WebSocket shards stopped"));
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(server.wait_for_client_close(), 1000);

    // Start again: a fresh shard 0; prices and callbacks remain.
    start();
    EXPECT_TRUE(feed->is_connected());
    EXPECT_EQ(server.connection_count(), 2u);
    EXPECT_EQ(call_on(loop, [this] { return feed->_shard(0).shard_id(); }), 0);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 100.5);
    server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 101}})");
    // One tick from before the stop plus this one: the callback was registered once and still runs
    // after the restart.
    ASSERT_TRUE(wait_until([&] { return tick_count() == 2; }));
}

TEST_F(FeedLifecycle, StopBeforeStartLogsItsLine) {
    stop();
    EXPECT_THAT(lines(), ElementsAre("All WebSocket shards stopped"));
    EXPECT_FALSE(feed->is_connected());
}

TEST_F(FeedLifecycle, AFailedStartStopsTheFeedAndRaisesAConnectionError) {
    server.refuse_upgrade(401);
    try {
        run_on(loop, [this]() -> asio::awaitable<void> { co_await feed->start(); });  // no pause: it fails first
        ADD_FAILURE() << "started";
    } catch (const ConnectionError& e) {
        const std::string text = e.what();
        EXPECT_THAT(text, StartsWith("Failed to start WebSocket shards: WebSocket connection to " + redacted_url()));
        EXPECT_THAT(text, Not(HasSubstr("token")));
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause attached";
        } catch (const ConnectionError& cause) {
            // The inner handler catches the nested exception, and the outer text must be exactly
            // the prefix followed by the cause's own text.
            EXPECT_EQ(text, "Failed to start WebSocket shards: " + std::string(cause.what()));
        }
    }
    EXPECT_EQ(shard_count(), 0u);
    EXPECT_FALSE(feed->is_connected());
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "Starting backend market WebSocket for 2 symbols");
    EXPECT_EQ(l[1], "Shard 0: Connecting to " + redacted_url());
    EXPECT_THAT(l[2], StartsWith("Shard 0: Connection failed: "));
    EXPECT_EQ(l[3], "All WebSocket shards stopped");

    // A later start may try again.
    server.refuse_upgrade(0);
    start();
    EXPECT_TRUE(feed->is_connected());
}

TEST_F(FeedLifecycle, ACancelledStartLeavesTheFeedStopped) {
    server.stall_handshake();
    Spawned<void> starting = begin_start();
    // A pending 10 s deadline shows that start() is suspended inside the handshake, so the
    // cancellation hits it there.
    ASSERT_TRUE(wait_for_deadline(*clock, 10s));  // waiting for the opening handshake
    cancel_on(loop, starting);
    ASSERT_TRUE(starting.wait());
    // The cancellation comes out as itself and is not wrapped into the ConnectionError that a
    // refused start raises.
    EXPECT_TRUE(core::is_cancellation(starting.error()));
    EXPECT_EQ(shard_count(), 0u);
    EXPECT_FALSE(feed->is_connected());
    EXPECT_THAT(lines(), Contains("All WebSocket shards stopped"));
    EXPECT_THAT(lines(), Not(Contains(StartsWith("Shard 0: Connection failed"))));
}

TEST_F(FeedLifecycle, IsConnectedFollowsTheShardThroughAReconnect) {
    start();
    server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100}})");
    ASSERT_TRUE(wait_until([&] { return tick_count() == 1; }));
    server.close(1000, "maintenance");
    ASSERT_TRUE(wait_until([&] { return !feed->is_connected(); }));
    // The 1 s deadline is the wait before reconnecting; nobody calls start() again.
    ASSERT_TRUE(wait_for_deadline(*clock, 1s));
    clock->advance(1s);
    ASSERT_TRUE(wait_until([&] { return feed->is_connected(); }));
    // The client may report connected before the server holds the connection, and the next send
    // needs the server's side.
    ASSERT_TRUE(server.wait_for_connections(2));
    EXPECT_EQ(feed->get_latest_price("OGDC"), 100.0);  // kept across the reconnect
    server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 101}})");
    ASSERT_TRUE(wait_until([&] { return feed->get_latest_price("OGDC") == 101.0; }));
}

TEST_F(FeedLifecycle, StreamedTicksBecomeBarsOfEverySymbol) {
    start();
    // 05:14 and 05:15 UTC by their own time stamps; the second closes the 05:00 bar.
    server.send_text(R"({"type": "market_ticks", "ticks": {
        "ogdc": {"last": 100, "volume": 10, "timestamp_ms": 1760937240000},
        "XYZ": {"last": 5, "timestamp_ms": 1760937240000}}})");
    server.send_text(R"({"type": "market_ticks", "ticks": {
        "OGDC": {"last": 101, "volume": 5, "timestamp_ms": 1760937300000},
        "XYZ": {"last": 6, "timestamp_ms": 1760937300000}}})");
    server.send_text(R"({"type": "error", "message": "slow down"})");
    // Bar callbacks run before the tick callbacks of the same tick, so once the fourth tick is
    // recorded both closed bars are in the vector.
    ASSERT_TRUE(wait_until([&] { return tick_count() == 4; }));
    ASSERT_TRUE(wait_until([&] {
        for (const std::string& l : lines())
            if (l == "WebSocket error from shard: slow down") return true;
        return false;
    }));
    // Held to the end of the test; tick_count() must not be called from here on, as it locks the
    // same non-recursive mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(bars.size(), 2u);
    // Only the first tick is in this bar: volume 10 and one trade. The tick at 101 with volume 5
    // belongs to the bar starting at 05:15.
    EXPECT_EQ(bars[0], (AggregatedBar{"OGDC", DateTime::utc(2025, 10, 20, 5, 0), 100, 100, 100, 100, 10, 1}));
    EXPECT_EQ(bars[1].symbol, "XYZ");  // not in the symbol list, handled all the same
    EXPECT_THAT(lines(), Contains("\U0001F4CA Bar closed: OGDC @ 2025-10-20 05:00:00+00:00"));
}

TEST_F(FeedLifecycle, VirtualTicksReachTheFeedBeforeTheirPulse) {
    feed = make_feed("1");  // the fixture's first feed has virtual ticks off
    start();
    server.send_text(R"({"type": "hb", "prices": {"OGDC": 100}})");
    ASSERT_TRUE(wait_until([&] { return tick_count() == 1; }));
    clock->advance(3700ms);
    server.send_text(R"({"type": "hb", "prices": {"OGDC": 103}})");
    // Going from 100 to 103 gives three more ticks: 101 and 102 in between, then the pulse's own
    // 103.
    ASSERT_TRUE(wait_until([&] { return tick_count() == 4; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks[1].price, 101.0);
    EXPECT_EQ(ticks[2].price, 102.0);
    EXPECT_EQ(ticks[3].price, 103.0);
    EXPECT_LT(ticks[1].timestamp, ticks[2].timestamp);
    EXPECT_LT(ticks[2].timestamp, ticks[3].timestamp);
}

TEST_F(FeedLifecycle, AFailingStopStillForgetsItsShard) {
    server.ignore_pings();  // never answers the close handshake
    start();
    capture.clear();
    Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->stop(); });
    // The 5 s deadline is the wait for the server's close reply, so stop() is cancelled halfway
    // through closing.
    ASSERT_TRUE(wait_for_deadline(*clock, 5s));
    cancel_on(loop, stopping);
    ASSERT_TRUE(stopping.wait());
    EXPECT_TRUE(core::is_cancellation(stopping.error()));
    EXPECT_EQ(shard_count(), 0u);
    EXPECT_FALSE(feed->is_connected());
    EXPECT_THAT(lines(), IsEmpty());  // neither "Disconnected" nor "All WebSocket shards stopped"

    start();  // a fresh shard
    EXPECT_EQ(shard_count(), 1u);
    EXPECT_EQ(server.connection_count(), 2u);
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
