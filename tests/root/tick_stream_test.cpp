// The public tick streams, TickFeed and Streamer, over the stream client
// against the loopback WebSocket server: the stream URL, the symbol list,
// streams that outlive dropped connections, connect failures, and every way
// to stop a stream.

#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/streamer.hpp"
#include "norvik/tick_feed.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/spawn.hpp"
#include "support/ws_server.hpp"

namespace norvik::tick_stream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvik::testing::Spawned;
using norvik::testing::wait_until;
using streamer::Streamer;
using tick_feed::TickFeed;
using tick_feed::TickFeedOptions;
using streamer::StreamerOptions;
using ::testing::ElementsAre;

// Several tests count this logger's lines to learn what the client did, so they depend on the
// exact wording of its messages.
constexpr std::string_view kClientLogger = data::pulse_client::kLoggerName;

// ---------------------------------------------------------------- construction

TEST(TickStreamUrl, TheBaseComesFromTheSettingsUnlessGivenAndGetsTheMarketPath) {
    // The live base ends in a slash and the paper base does not, yet both must give exactly one
    // slash before ws/market.
    config::Settings settings;
    settings.backend_ws_base_paper = "wss://paper.example";
    settings.backend_ws_base_live = "wss://live.example/";
    config::ScopedSettings scoped(settings);
    struct Case {
        std::optional<std::string> ws_url;
        bool paper;
        const char* expected;
    };
    // An absent, empty or blank URL falls back to the base chosen by the paper flag. A given URL
    // is trimmed, and its trailing slashes go before the market path is added. One that already
    // continues past /ws/ stays whole, even with the final slash of /ws/other/. A bare /ws does
    // not count as such a path, so it becomes /ws/ws/market.
    const Case cases[] = {
        {std::nullopt, true, "wss://paper.example/ws/market"},
        {std::nullopt, false, "wss://live.example/ws/market"},
        {"", true, "wss://paper.example/ws/market"},
        {" \t ", false, "wss://live.example/ws/market"},
        {"  ws://127.0.0.1:9  ", true, "ws://127.0.0.1:9/ws/market"},
        {"ws://127.0.0.1:9///", true, "ws://127.0.0.1:9/ws/market"},
        {"ws://127.0.0.1:9/ws/market", true, "ws://127.0.0.1:9/ws/market"},
        {"ws://127.0.0.1:9/ws/other/", true, "ws://127.0.0.1:9/ws/other/"},
        {"ws://127.0.0.1:9/ws", true, "ws://127.0.0.1:9/ws/ws/market"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ws_url.value_or("<none>"));
        EXPECT_EQ(stream_url(c.ws_url, c.paper), c.expected);
        // Both classes must agree with stream_url() for the same input. Building them opens no
        // connection, so addresses where nobody listens do no harm here.
        TickFeed feed({.token = "tok", .paper = c.paper, .ws_url = c.ws_url});
        EXPECT_EQ(feed.client().ws_url(), c.expected);
        EXPECT_EQ(feed.client().token(), "tok");
        EXPECT_EQ(feed.client().api_key(), std::nullopt);
        Streamer streamer({.api_key = " key ", .secret_key = "secret", .paper = c.paper, .ws_url = c.ws_url});
        EXPECT_EQ(streamer.client().ws_url(), c.expected);
        EXPECT_EQ(streamer.client().api_key(), " key ");  // handed on unchanged
        EXPECT_EQ(streamer.client().secret_key(), "secret");
        EXPECT_FALSE(streamer.client().is_running());
    }
}

TEST(TickStreamUrl, WithoutABaseTheSettingsFailureReachesTheCaller) {
    // A null pointer installs the absence of settings for this scope. With no base to fall back
    // on, construction throws, and a blank URL fares no better than a missing one.
    config::ScopedSettings none(std::shared_ptr<const config::Settings>{});
    EXPECT_THROW(TickFeed(TickFeedOptions{}), ValueError);
    EXPECT_THROW(Streamer({.ws_url = "  "}), ValueError);
}

TEST(TickFeedSymbols, KeptUpperCasedInOrderAndMirroredInTheClient) {
    // Constructor symbols are upper-cased but neither trimmed nor deduplicated, so " hbl" keeps
    // its space and OGDC appears twice.
    TickFeed feed({.symbols = {"ogdc", "OGDC", " hbl", "Ubl"}, .ws_url = "ws://127.0.0.1:9"});
    EXPECT_THAT(feed.symbols(), ElementsAre("OGDC", "OGDC", " HBL", "UBL"));
    EXPECT_TRUE(feed.client().subscribed_symbols().empty());  // they reach the client at start

    // Unlike the constructor, subscribe() trims as well as upper-cases: "  mcb " becomes MCB, and
    // the second call finds it already listed. The symbol also reaches the client at once.
    feed.subscribe("  mcb ");
    feed.subscribe("MCB");
    EXPECT_THAT(feed.symbols(), ElementsAre("OGDC", "OGDC", " HBL", "UBL", "MCB"));
    EXPECT_EQ(feed.client().subscribed_symbols(), (std::set<std::string>{"MCB"}));
    // OGDC is already in the feed's list, which stays as it was, but the client has not seen it
    // yet and must still be told.
    feed.subscribe("ogdc");
    EXPECT_THAT(feed.symbols(), ElementsAre("OGDC", "OGDC", " HBL", "UBL", "MCB"));
    EXPECT_EQ(feed.client().subscribed_symbols(), (std::set<std::string>{"MCB", "OGDC"}));

    // Removes both copies of OGDC from the list and the single one from the client's set. An
    // unknown symbol is ignored.
    feed.unsubscribe(" ogdc");
    feed.unsubscribe("absent");
    EXPECT_THAT(feed.symbols(), ElementsAre(" HBL", "UBL", "MCB"));
    EXPECT_EQ(feed.client().subscribed_symbols(), (std::set<std::string>{"MCB"}));
}

// ---------------------------------------------------------------- streaming

// Records delivered ticks from the loop thread; read from the test thread.
class Ticks {
public:
    // The returned function keeps a pointer to this object, so the recorder must outlive the
    // stream that calls it. The tag is copied and shows which registration delivered a tick, as in
    // "first:OGDC".
    TickCallback callback(std::string tag) {
        return [this, tag](const TickData& tick) {
            std::lock_guard lock(mutex_);
            seen_.push_back(tag + ":" + tick.symbol);
        };
    }
    // Returns a copy taken under the lock, so a test can inspect it while the loop thread goes on
    // appending.
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t size() const { return seen().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

// Joins a loopback server, a manual clock and a loop on its own thread. A test usually spawns a
// stream on that loop, waits from its own thread for proof of progress in the server, the client
// or the captured log, and then stops it. Members are destroyed in reverse order, so clock,
// server, capture and ticks outlive the streams that use them.
class StreamTest : public ::testing::Test {
protected:
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    norvik::testing::WsTestServer server;
    utils::logger::LogCapture capture;
    Ticks ticks;
    // The streams die before the loop that ran them (their connections
    // belong to it), and TearDown stops them first.
    norvik::testing::LoopThread loop;
    // Left empty until a test fills it, because the options differ per test and usually need the
    // server's URL.
    std::optional<TickFeed> feed;
    std::optional<Streamer> streamer;
    std::thread runner;  // of start_blocking()

    // Runs even when a fatal assertion has ended the test early, so it must cope with streams that
    // are missing, running or already stopped. A stop request may return before the client has
    // finished, hence the wait. The join comes last: destroying a joinable std::thread would
    // terminate the process.
    void TearDown() override {
        if (feed) feed->stop();
        if (streamer) streamer->request_stop();
        // Whatever still runs ends before the streams go away.
        EXPECT_TRUE(wait_until([&] {
            return (!feed || !feed->client().is_running()) && (!streamer || !streamer->client().is_running());
        }));
        if (runner.joinable()) runner.join();
    }

    // Runs the feed's blocking start() on a thread of its own; the future
    // holds its outcome.
    std::future<void> start_blocking() {
        // The thread shares ownership of the promise, which therefore survives this function's
        // return. An exception from start() is stored in it and rethrown by get(); escaping the
        // thread function, it would terminate the process.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> outcome = done->get_future();
        runner = std::thread([this, done] {
            try {
                feed->start();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        return outcome;
    }

    // Counts the lines of one logger that contain the text, adding at most one per line however
    // often the text occurs in it.
    std::size_t lines_with(std::string_view logger, std::string_view needle) const {
        std::size_t n = 0;
        for (const std::string& t : capture.texts_of(std::string(logger))) n += t.find(needle) != std::string::npos;
        return n;
    }

    // Builds a price message for one symbol; "OGDC" gives {"type": "market_prices", "prices":
    // {"OGDC": 101.5}}. The symbol is pasted in unescaped, so it must not contain quotes or
    // backslashes.
    void send_prices(const std::string& symbol) {
        server.send_text(R"({"type": "market_prices", "prices": {")" + symbol + R"(": 101.5}})");
    }

    // Drops the connection and lets the client's reconnection through.
    void drop_and_recover() {
        // Both counts are taken before the drop, so the waits below look for a new event and not
        // for one left by an earlier drop. On a second call, for example, attempts is 1 and the
        // wait is for 2.
        const std::size_t before = server.connection_count();
        const std::size_t attempts = lines_with(kClientLogger, "Attempting reconnection in 1.0s");
        server.drop();
        // The client's wait before its reconnection, on the manual clock.
        ASSERT_TRUE(wait_until([&] {
            // Needs the log line and the armed timer together. If the clock moved after the line
            // but before the timer was set, the deadline would land a second after the new time
            // and nothing would reach it. A fatal assertion here returns only from this helper,
            // not from the calling test.
            return lines_with(kClientLogger, "Attempting reconnection in 1.0s") == attempts + 1 &&
                   clock->next_deadline() == clock->monotonic() + 1s;
        }));
        clock->advance(1s);
        // The server can count a connection before the client has finished its side of the
        // handshake, so the client's own state is awaited too. Otherwise a message sent right
        // afterwards could come too early.
        ASSERT_TRUE(server.wait_for_connections(before + 1));
        ASSERT_TRUE(wait_until([&] {
            return (feed && feed->client().is_connected()) || (streamer && streamer->client().is_connected());
        }));
    }

    // The spawned task ends only when the stream does, so done() being false shows that the stream
    // has survived, and get() rethrows whatever ended it.
    Spawned<void> start_feed() {
        return Spawned<void>(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->start_async(); });
    }
    Spawned<void> run_streamer(std::optional<std::vector<std::string>> symbols = std::nullopt) {
        // The symbols are captured by value because the task goes on running after this function
        // has returned.
        return Spawned<void>(loop.executor(), [this, symbols]() -> asio::awaitable<void> {
            auto running = streamer->run(symbols);
            co_await std::move(running);
        });
    }
};

TEST_F(StreamTest, AFeedOutlivesADroppedConnectionUntilItIsStopped) {
    feed.emplace(TickFeedOptions{.symbols = {"ogdc", "hbl"}, .ws_url = server.url("/"), .clock = clock});
    // on_tick() returns the feed itself, which allows chaining. Callbacks add up and run in the
    // order of registration, so each tick leaves two entries and the counts awaited below go 2, 4,
    // 6.
    EXPECT_EQ(&feed->on_tick(ticks.callback("first")).on_tick(ticks.callback("second")), &*feed);
    Spawned<void> stream = start_feed();
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.last_target(), "/ws/market");
    // Waits for the feed's own log line, since the server sees the connection before the feed
    // reports it.
    ASSERT_TRUE(wait_until([&] { return lines_with(tick_feed::kLoggerName, "TickFeed connected") == 1; }));
    EXPECT_THAT(capture.texts_of(std::string(tick_feed::kLoggerName)),
                ElementsAre("TickFeed connected — streaming ['OGDC', 'HBL']"));
    EXPECT_EQ(feed->client().subscribed_symbols(), (std::set<std::string>{"HBL", "OGDC"}));
    send_prices("OGDC");
    ASSERT_TRUE(wait_until([&] { return ticks.size() == 2; }));

    drop_and_recover();
    EXPECT_FALSE(stream.done());
    send_prices("PPL");  // every symbol the backend pushes reaches the callbacks
    ASSERT_TRUE(wait_until([&] { return ticks.size() == 4; }));
    EXPECT_THAT(ticks.seen(), ElementsAre("first:OGDC", "second:OGDC", "first:PPL", "second:PPL"));
    drop_and_recover();
    EXPECT_FALSE(stream.done());

    feed->stop();  // from this thread, not the loop's
    ASSERT_TRUE(stream.wait());
    EXPECT_NO_THROW(stream.get());
    EXPECT_FALSE(feed->client().is_running());
    EXPECT_FALSE(feed->client().is_connected());
    // One stop line after two dropped connections: losing a connection is not logged as a stop,
    // only the real end is.
    EXPECT_EQ(lines_with(kClientLogger, "WebSocket client stopped"), 1u);

    // A stopped feed starts again with the same client and callbacks.
    Spawned<void> again = start_feed();
    // The server's count covers the whole test: the first connection, two reconnections and this
    // restart make four.
    ASSERT_TRUE(server.wait_for_connections(4));
    ASSERT_TRUE(wait_until([&] { return feed->client().is_connected(); }));
    send_prices("UBL");
    ASSERT_TRUE(wait_until([&] { return ticks.size() == 6; }));
    feed->stop();
    ASSERT_TRUE(again.wait());
    EXPECT_NO_THROW(again.get());
}

TEST_F(StreamTest, AStreamerOutlivesADroppedConnectionUntilItsStopIsAwaited) {
    // The URL already has the market path, so it is used as given. The clock must be passed in, or
    // drop_and_recover() would advance a clock the client does not follow.
    streamer.emplace(StreamerOptions{.ws_url = server.url("/ws/market"), .clock = clock});
    streamer->on_tick(ticks.callback("s"));
    Spawned<void> stream = run_streamer(std::vector<std::string>{"ogdc", "Hbl"});
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(wait_until([&] { return lines_with(streamer::kLoggerName, "Streamer connected") == 1; }));
    EXPECT_THAT(capture.texts_of(std::string(streamer::kLoggerName)),
                ElementsAre("Streamer connected; waiting for backend pulses…"));
    // The symbols given to run() are upper-cased on their way to the client, as "Hbl" shows.
    EXPECT_EQ(streamer->client().subscribed_symbols(), (std::set<std::string>{"HBL", "OGDC"}));
    drop_and_recover();
    send_prices("HBL");
    ASSERT_TRUE(wait_until([&] { return ticks.size() == 1; }));
    EXPECT_FALSE(stream.done());

    // stop() awaited by another task on the streaming loop.
    Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await streamer->stop(); });
    ASSERT_TRUE(stopping.wait());
    EXPECT_NO_THROW(stopping.get());
    ASSERT_TRUE(stream.wait());
    EXPECT_NO_THROW(stream.get());
    EXPECT_FALSE(streamer->client().is_running());

    // run() without symbols keeps the client's set; a stop awaited on another
    // loop is handed to the streaming loop.
    Spawned<void> again = run_streamer();
    // Waits on the client's state because the connected line from the first run is still in the
    // capture and would satisfy a plain log check.
    ASSERT_TRUE(wait_until([&] { return streamer->client().is_connected(); }));
    EXPECT_EQ(streamer->client().subscribed_symbols(), (std::set<std::string>{"HBL", "OGDC"}));
    // A second loop on its own thread. It is declared before the task that runs on it, so it is
    // destroyed after that task.
    norvik::testing::LoopThread other;
    Spawned<void> stop_elsewhere(other.executor(), [this]() -> asio::awaitable<void> { co_await streamer->stop(); });
    ASSERT_TRUE(stop_elsewhere.wait());
    EXPECT_NO_THROW(stop_elsewhere.get());
    ASSERT_TRUE(again.wait());
    EXPECT_NO_THROW(again.get());
    EXPECT_FALSE(streamer->client().is_running());
}

TEST_F(StreamTest, AFailedConnectRaisesTheStreamsErrorAndLeavesItUsable) {
    // The server answers the WebSocket upgrade with this HTTP status, so the TCP connection
    // succeeds while the handshake fails. Setting 0 further down lets upgrades through again.
    server.refuse_upgrade(403);
    feed.emplace(TickFeedOptions{.token = "tok-5521", .ws_url = server.url("/"), .clock = clock});
    streamer.emplace(StreamerOptions{.token = "tok-5521", .ws_url = server.url("/"), .clock = clock});
    Spawned<void> feed_stream = start_feed();
    ASSERT_TRUE(feed_stream.wait());
    EXPECT_ERROR(feed_stream.get(), ConnectionError, "TickFeed: failed to connect to backend WebSocket");
    Spawned<void> streamer_stream = run_streamer();
    ASSERT_TRUE(streamer_stream.wait());
    EXPECT_ERROR(streamer_stream.get(), ConnectionError, "Streamer failed to connect to backend WebSocket");
    // The success line must be absent for both streams; the error text says "connect" and would
    // not match this search.
    EXPECT_EQ(lines_with(tick_feed::kLoggerName, "connected"), 0u);
    EXPECT_EQ(lines_with(streamer::kLoggerName, "connected"), 0u);
    EXPECT_EQ(lines_with(kClientLogger, "WebSocket client stopped"), 0u);  // no stop after a failed connect
    EXPECT_FALSE(feed->client().is_running());

    server.refuse_upgrade(0);
    // Reuses the feed whose first start failed: the failure must leave the client ready to start
    // again without being rebuilt.
    Spawned<void> retry = start_feed();
    ASSERT_TRUE(server.wait_for_connections(3));  // two refused, then this one
    ASSERT_TRUE(wait_until([&] { return feed->client().is_connected(); }));
    EXPECT_EQ(server.last_target(), "/ws/market?token=tok-5521");
    feed->stop();
    ASSERT_TRUE(retry.wait());
    EXPECT_NO_THROW(retry.get());
}

TEST_F(StreamTest, CredentialsTravelEncodedAndOnlyLoopbackStaysQuietOverPlainWs) {
    // The values contain a space, a slash and an ampersand, which must arrive as %20, %2F and %26.
    // A raw ampersand would end the secret early and begin another query parameter.
    feed.emplace(TickFeedOptions{.api_key = "key 7731", .secret_key = "secret/9917&", .ws_url = server.url("/"),
                                 .clock = clock});
    Spawned<void> stream = start_feed();
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.last_target(), "/ws/market?api_key=key%207731&secret_key=secret%2F9917%26");
    feed->stop();
    ASSERT_TRUE(stream.wait());

    // 0.0.0.0 is no loopback name, and a connection to it fails at once.
    Streamer remote({.token = "tok-5521", .ws_url = "ws://0.0.0.0:1", .clock = clock});
    // Two runs of one streamer must yield a single warning, so the warning is not repeated for
    // each attempt. Each run is awaited before the next begins, which also keeps the reference to
    // remote valid; TearDown does not know about this local streamer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Spawned<void> run(loop.executor(), [&remote]() -> asio::awaitable<void> { co_await remote.run(); });
        ASSERT_TRUE(run.wait());
        EXPECT_ERROR(run.get(), ConnectionError, "Streamer failed to connect to backend WebSocket");
    }
    EXPECT_EQ(lines_with(kClientLogger, "Credentials are sent unencrypted over ws:// to 0.0.0.0"), 1u);
    // Each value whole, as given or encoded: its digits alone may stand in
    // the server's port.
    for (const char* secret : {"key 7731", "key%207731", "secret/9917", "secret%2F9917", "tok-5521"})
        EXPECT_FALSE(capture.contains(secret)) << secret;
}

TEST_F(StreamTest, ASecondStartWhileStreamingFailsAndTheFirstGoesOn) {
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    feed->on_tick(ticks.callback("t"));
    Spawned<void> first = start_feed();
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(wait_until([&] { return lines_with(tick_feed::kLoggerName, "TickFeed connected") == 1; }));
    // With no symbols configured, the log says "all symbols" instead of printing an empty list.
    EXPECT_THAT(capture.texts_of(std::string(tick_feed::kLoggerName)),
                ElementsAre("TickFeed connected — streaming all symbols"));
    // Starts the same feed again on the same loop. The client refuses and logs why, while the
    // caller gets the same ConnectionError as for a failed connect.
    Spawned<void> second = start_feed();
    ASSERT_TRUE(second.wait());
    EXPECT_ERROR(second.get(), ConnectionError, "TickFeed: failed to connect to backend WebSocket");
    EXPECT_EQ(lines_with(kClientLogger, "WebSocket client already running"), 1u);
    // A tick delivered after the refusal proves that the second start did not disturb the first
    // stream's connection or callbacks.
    send_prices("OGDC");
    ASSERT_TRUE(wait_until([&] { return ticks.size() == 1; }));
    EXPECT_FALSE(first.done());
    feed->stop();
    ASSERT_TRUE(first.wait());
    EXPECT_NO_THROW(first.get());
}

TEST_F(StreamTest, StopFromATickCallbackEndsTheStreamNormally) {
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    // Shows that stop() came back inside the callback; a stop that waited there for the stream to
    // end would block the very loop it needs. A promise can be set only once, so the test sends a
    // single tick.
    std::promise<void> returned;
    feed->on_tick([&](const TickData&) {
        feed->stop();  // on the streaming loop: returns at once
        returned.set_value();
    });
    Spawned<void> stream = start_feed();
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(wait_until([&] { return feed->client().is_connected(); }));
    send_prices("OGDC");
    ASSERT_EQ(returned.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(stream.wait());
    EXPECT_NO_THROW(stream.get());
    EXPECT_FALSE(feed->client().is_running());
}

TEST_F(StreamTest, CancellingTheAwaitingTaskStopsTheClientAndReturnsNormally) {
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    Spawned<void> stream = start_feed();
    ASSERT_TRUE(wait_until([&] { return feed->client().is_connected(); }));
    // The cancellation is posted so that it runs on the thread of the loop that owns the task.
    // Capturing stream by reference is fine because the wait below keeps it in scope until the
    // task has ended.
    asio::post(loop.executor(), [&stream] { stream.cancel(); });
    ASSERT_TRUE(stream.wait());
    // Cancelling counts as a normal way to end: no cancellation error reaches the awaiting side,
    // and the client is still stopped and logs it once.
    EXPECT_NO_THROW(stream.get());
    EXPECT_FALSE(feed->client().is_running());
    EXPECT_EQ(lines_with(kClientLogger, "WebSocket client stopped"), 1u);
}

TEST_F(StreamTest, StoppingAStreamThatNeverRanDoesNothing) {
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    streamer.emplace(StreamerOptions{.ws_url = server.url("/"), .clock = clock});
    // Tries the plain stop and then both awaitable ones on streams that never started. None may
    // block, throw, open a connection or log a stop.
    feed->stop();
    Spawned<void> stops(loop.executor(), [this]() -> asio::awaitable<void> {
        co_await feed->stop_async();
        co_await streamer->stop();
    });
    ASSERT_TRUE(stops.wait());
    EXPECT_NO_THROW(stops.get());
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(lines_with(kClientLogger, "stopped"), 0u);
}

// ---------------------------------------------------------------- blocking start

TEST_F(StreamTest, TheBlockingStartRunsItsOwnLoopUntilAStopFromAnotherThread) {
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    feed->on_tick(ticks.callback("t"));
    // start() runs its loop on the runner thread, so ticks arrive there and not on the fixture's
    // loop, which stays idle in this test.
    std::future<void> finished = start_blocking();
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(wait_until([&] { return feed->client().is_connected(); }));
    // The manual clock is advanced from the test thread and must still wake the timer that waits
    // on start()'s private loop.
    drop_and_recover();
    send_prices("OGDC");
    ASSERT_TRUE(wait_until([&] { return ticks.size() == 1; }));
    // Called from a thread other than the one blocked in start(). The wait that follows is
    // bounded, so a stop that fails to get through shows up as a failure instead of a hang.
    feed->stop();
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(finished.get());
    EXPECT_FALSE(feed->client().is_running());
}

TEST_F(StreamTest, TheBlockingStartEndsNormallyOnCtrlC) {
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    // The interrupt arrives on the thread that runs start()'s loop, while its
    // signal set listens.
    feed->on_tick([](const TickData&) { std::raise(SIGINT); });
    std::future<void> finished = start_blocking();
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(wait_until([&] { return feed->client().is_connected(); }));
    send_prices("OGDC");
    ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(finished.get());
    EXPECT_FALSE(feed->client().is_running());
    // The interrupt takes the same path as an ordinary stop: the client is shut down, not just
    // abandoned, and logs this once.
    EXPECT_EQ(lines_with(kClientLogger, "WebSocket client stopped"), 1u);
}

TEST_F(StreamTest, TheBlockingStartRefusesToRunInsideARunningLoop) {
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    std::promise<std::string> outcome;
    // Runs start() on a thread that is already inside a loop. Either outcome sets the promise, so
    // the test gets a text to compare; the locals captured by reference stay alive through the
    // wait below.
    asio::post(loop.executor(), [&] {
        try {
            feed->start();
            outcome.set_value("started");
        } catch (const RuntimeError& e) {
            outcome.set_value(e.what());
        }
    });
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "TickFeed.start() cannot run inside a running event loop; await start_async() instead");
    // The refusal has to come before any network work, so the server must have seen no connection.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(StreamTest, TheBlockingStartRaisesTheConnectFailure) {
    server.refuse_upgrade(503);
    feed.emplace(TickFeedOptions{.ws_url = server.url("/"), .clock = clock});
    // Called directly on the test thread: the refused handshake makes start() throw by itself, so
    // no second thread is needed to stop it.
    EXPECT_ERROR(feed->start(), ConnectionError, "TickFeed: failed to connect to backend WebSocket");
}

}  // namespace
}  // namespace norvik::tick_stream
