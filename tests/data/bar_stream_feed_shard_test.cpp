// MarketStreamShard: message steps called directly, then the connection
// against the loopback WebSocket server (plain and TLS).
#include "norvik/data/bar_stream_feed_shard.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bar_stream_feed_support.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/deaf_websocket.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using core::json::parse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using utils::logger::LogCapture;
using namespace test;
using norvik::testing::DeafWebSocket;

// Logger name used to pick the shard's lines out of everything captured.
constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";

// ---------------------------------------------------------------- direct steps

class ShardSteps : public ::testing::Test {
protected:
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();  // 2024-01-01T00:00:00Z
    std::vector<Json> delivered;
    // A hook that throws keeps its message out of delivered, which lets a test see which
    // deliveries failed.
    std::function<void(const Json&)> extra;  // runs before a delivery is recorded
    LogCapture capture;

    // Builds a shard that is never started: the tests call _handle_text themselves, on their own
    // thread, so delivered needs no lock here. The handler points back to the fixture, which
    // outlives each shard made in a test body.
    MarketStreamShard make(bool virtual_ticks = true) {
        return MarketStreamShard(MarketStreamShardOptions{
            .shard_id = 0,
            .symbols = {"OGDC"},
            .websocket_url = "ws://127.0.0.1:9/ws/market",
            .message_handler =
                [this](const Json& m) {
                    if (extra) extra(m);
                    delivered.push_back(m);
                },
            .enable_virtual_ticks = virtual_ticks,
            .clock = clock,
        });
    }

    // Takes the prices as raw JSON text, so a test can choose the spelling, such as a price in
    // quotes or a bare NaN.
    static std::string pulse(const std::string& prices) {
        return R"({"type": "market_prices", "prices": )" + prices + "}";
    }
};

TEST_F(ShardSteps, TheTokenIsTrimmedAndPercentEncodedIntoTheQuery) {
    struct Case {
        std::string url;
        std::optional<std::string> token;
        std::string expected;
    };
    // A token of blanks counts as none and leaves the URL untouched. The parameter is joined with
    // "?" or, where the URL already has a query, with "&".
    const Case cases[] = {
        {"ws://h/ws/market", std::nullopt, "ws://h/ws/market"},
        {"ws://h/ws/market", "   ", "ws://h/ws/market"},
        {"ws://h/ws/market", " abc123 ", "ws://h/ws/market?token=abc123"},
        {"ws://h/ws/market?x=1", "abc", "ws://h/ws/market?x=1&token=abc"},
        {"wss://h/ws/market", kToken, "wss://h/ws/market?token=" + kEncodedToken},
    };
    for (const Case& c : cases) {
        const MarketStreamShard shard(MarketStreamShardOptions{.websocket_url = c.url, .token = c.token});
        EXPECT_EQ(shard._connect_url(), c.expected) << c.url;
        // The token goes only into the connect URL; websocket_url() still returns the configured
        // one.
        EXPECT_EQ(shard.websocket_url(), c.url);
        EXPECT_FALSE(shard.running());
    }
}

// _handle_text returns the reply to send, or nothing where no reply is due. A ping is answered
// without calling the handler.
TEST_F(ShardSteps, PingsGetAPongAndNeverReachTheHandler) {
    MarketStreamShard shard = make();
    EXPECT_EQ(shard._handle_text(R"({"type": "ping", "timestamp": 1700000000123})"),
              R"({"type": "pong", "timestamp": 1700000000123})");
    EXPECT_EQ(shard._handle_text(R"({"timestamp": {"a": "é"}, "type": "ping"})"),
              R"({"type": "pong", "timestamp": {"a": "\u00e9"}})");
    // A ping without a time stamp gets null rather than no answer.
    EXPECT_EQ(shard._handle_text(R"({"type": "ping"})"), R"({"type": "pong", "timestamp": null})");
    EXPECT_THAT(delivered, IsEmpty());

    // Invalid JSON is dropped silently; JSON that is no object is an error.
    EXPECT_EQ(shard._handle_text("{not json"), std::nullopt);
    // The error goes to the caller and nothing is logged at this level; on a connection the
    // receive loop logs it.
    EXPECT_THROW(shard._handle_text("[1, 2]"), TypeError);
    EXPECT_THAT(delivered, IsEmpty());
    EXPECT_THAT(capture.texts(), IsEmpty());

    // Everything else reaches the handler unchanged.
    for (const char* text : {R"({"type": "error", "message": "x"})", R"({"type": "kline", "k": 1})", R"({})",
                             R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 5}}})"}) {
        EXPECT_EQ(shard._handle_text(text), std::nullopt);
        ASSERT_FALSE(delivered.empty());
        // Compares with a fresh parse of the same text, so an added, dropped or converted field
        // would show.
        EXPECT_TRUE(core::json::identical(delivered.back(), parse(text))) << text;
    }
    EXPECT_EQ(shard._last_pulse("OGDC"), std::nullopt);  // backend ticks feed no pulse
}

// A heartbeat is rewritten as a "market_prices" message with just prices, bid and ask, then
// treated as a pulse.
TEST_F(ShardSteps, HeartbeatsBecomePricePulses) {
    MarketStreamShard shard = make();
    // The key reaches the handler as sent, "ogdc " with its blank, while the pulse is recorded
    // under the trimmed upper-case OGDC. Other fields such as "seq" are dropped.
    shard._handle_text(R"({"type": "hb", "prices": {"ogdc ": 100.5}, "seq": 7})");
    // An absent field or an empty value such as 0 or [] becomes {}, but the non-empty list in the
    // next message passes through as it is.
    shard._handle_text(R"({"type": "hb", "prices": {"HBL": 5}, "bid": {"HBL": 4.9}, "ask": 0})");
    shard._handle_text(R"({"type": "hb", "prices": [], "bid": [1]})");
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(core::json::dump_line(delivered[0]),
              R"({"type": "market_prices", "prices": {"ogdc ": 100.5}, "bid": {}, "ask": {}})");
    EXPECT_EQ(core::json::dump_line(delivered[1]),
              R"({"type": "market_prices", "prices": {"HBL": 5}, "bid": {"HBL": 4.9}, "ask": {}})");
    EXPECT_EQ(core::json::dump_line(delivered[2]), R"({"type": "market_prices", "prices": {}, "bid": [1], "ask": {}})");
    EXPECT_EQ(shard._last_pulse("OGDC"), std::make_pair(100.5, clock->now()));
}

// When a symbol's pulses lie two seconds or more apart, the shard fills the gap with ticks on a
// straight line between the two prices, delivered before the new pulse.
TEST_F(ShardSteps, VirtualTicksFillGapsOfTwoSecondsAndMore) {
    struct Case {
        core::Duration gap;
        std::size_t count;
    };
    // The count is the whole seconds of the gap less one, at most ten: 1.9 s gives 1 - 1 = 0, 3.7
    // s gives 3 - 1 = 2, and 30 s would give 29 but stops at 10.
    for (const Case c : {Case{1400ms, 0}, Case{1900ms, 0}, Case{2s, 1}, Case{3700ms, 2}, Case{30s, 10}}) {
        delivered.clear();
        // A new shard each round has no recorded pulse, so the gap is measured from this round's
        // first pulse alone.
        MarketStreamShard shard = make();
        const DateTime first = clock->now();
        shard._handle_text(pulse(R"({"OGDC": 100.0})"));
        ASSERT_EQ(delivered.size(), 1u);  // the first pulse of a symbol: no virtual tick
        clock->advance(c.gap);
        // The price is sent as a string to show that text which converts to a number ramps too.
        shard._handle_text(pulse(R"({"OGDC": "103.0"})"));
        // The two extra deliveries are the pulses themselves, one at each end of the gap.
        ASSERT_EQ(delivered.size(), c.count + 2) << c.gap.count();
        for (std::size_t i = 1; i <= c.count; ++i) {
            // Dividing by count + 1 spaces the ticks evenly and keeps both ends out: with two
            // ticks the fractions are 1/3 and 2/3, so the prices are 101 and 102.
            const double fraction = static_cast<double>(i) / static_cast<double>(c.count + 1);
            const double price = 100.0 + 3.0 * fraction;
            // The offset is rounded to whole microseconds first and then cut to milliseconds
            // below. Doing it in another order could differ by one in the exact comparison.
            const std::int64_t micros =
                first.unix_micros() + static_cast<std::int64_t>(std::nearbyint(static_cast<double>(c.gap.count()) * fraction));
            Json expected = parse(R"({"type": "market_ticks", "ticks": {"OGDC": {"symbol": "OGDC"}}})");
            expected["ticks"]["OGDC"]["price"] = price;
            expected["ticks"]["OGDC"]["last"] = price;
            expected["ticks"]["OGDC"]["timestamp_ms"] = micros / 1000;
            expected["ticks"]["OGDC"]["source"] = "virtual";
            EXPECT_TRUE(core::json::identical(delivered[i], expected))
                << c.gap.count() << " #" << i << ": " << core::json::dump_line(delivered[i]);
        }
        EXPECT_EQ(delivered.back()["type"], "market_prices");  // the pulse itself comes last
        // The recorded price is the pulse's own, not that of the last virtual tick, so the next
        // ramp starts from a real price.
        EXPECT_EQ(shard._last_pulse("OGDC"), std::make_pair(103.0, clock->now()));
    }
}

// Checks the ramp against numbers written out by hand, where the test above computes its
// expectations with a formula.
TEST_F(ShardSteps, VirtualTickValuesOfTheKnownGaps) {
    const auto ticks_after = [&](core::Duration gap) {
        delivered.clear();
        MarketStreamShard shard = make();
        shard._handle_text(pulse(R"({"OGDC": 100.0})"));
        clock->advance(gap);
        shard._handle_text(pulse(R"({"OGDC": 103.0})"));
        std::vector<std::pair<double, std::int64_t>> out;
        // Leaves out the first and last deliveries, which are the two pulses. Writing i + 1 <
        // size() avoids subtracting from an unsigned size that could be zero.
        for (std::size_t i = 1; i + 1 < delivered.size(); ++i) {
            const Json& t = delivered[i]["ticks"]["OGDC"];
            out.emplace_back(t["price"].get<double>(), t["timestamp_ms"].get<std::int64_t>());
        }
        return out;
    };
    // Read before the call, because the helper moves the shared clock; t1 is read anew for the
    // same reason.
    const std::int64_t t0 = clock->now().unix_micros() / 1000;
    EXPECT_EQ(ticks_after(2s), (std::vector<std::pair<double, std::int64_t>>{{101.5, t0 + 1000}}));
    const std::int64_t t1 = clock->now().unix_micros() / 1000;
    // One third and two thirds of 3.7 s: 1.233333 s and 2.466667 s, in whole milliseconds.
    EXPECT_EQ(ticks_after(3700ms), (std::vector<std::pair<double, std::int64_t>>{{101.0, t1 + 1233}, {102.0, t1 + 2466}}));
}

// Symbols are handled in the order of the message's keys, each with its ticks together, and the
// pulse follows after all of them.
TEST_F(ShardSteps, PulsesOfSeveralSymbolsDeliverEachSymbolsTicksThenThePulse) {
    MarketStreamShard shard = make();
    shard._handle_text(pulse(R"({"A": 10, "B": 20, "C": 30})"));
    // Three seconds make two virtual ticks for each symbol that has an earlier price.
    clock->advance(3s);
    delivered.clear();
    // "a" and " b " are matched to A and B after trimming and upper-casing. "bad" does not convert
    // and is passed over, so B ramps only when " b " is reached, after C. D has no earlier pulse
    // and gets no ticks.
    shard._handle_text(pulse(R"({"a": 12, "B": "bad", "C": 33, "D": 1, " b ": 24})"));
    std::vector<std::string> order;
    for (const Json& m : delivered) {
        // A virtual tick message holds a single symbol, so its first key names it.
        order.push_back(m["type"] == "market_ticks" ? m["ticks"].begin().key() : m["type"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "A", "C", "C", "B", "B", "market_prices"}));
    // Only convertible prices are recorded; the pulse reaches the handler whole.
    EXPECT_EQ(shard._last_pulse("A"), std::make_pair(12.0, clock->now()));
    // 24 comes from " b "; the entry "B": "bad" recorded nothing.
    EXPECT_EQ(shard._last_pulse("B"), std::make_pair(24.0, clock->now()));
    EXPECT_EQ(shard._last_pulse("D"), std::make_pair(1.0, clock->now()));
    // All five entries are still there, the one that does not convert included.
    EXPECT_EQ(delivered.back()["prices"].size(), 5u);
}

// A gap of 30 s would give ten virtual ticks; with them disabled just the two pulses arrive, yet
// the later price is recorded.
TEST_F(ShardSteps, DisabledVirtualTicksStillRecordPulses) {
    MarketStreamShard shard = make(false);
    shard._handle_text(pulse(R"({"OGDC": 100})"));
    clock->advance(30s);
    shard._handle_text(pulse(R"({"OGDC": 103})"));
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(shard._last_pulse("OGDC"), std::make_pair(103.0, clock->now()));
}

// One shard runs through all the steps, so each result depends on the price recorded by the steps
// before it.
TEST_F(ShardSteps, RampsOnlyBetweenTwoPricesAboveZero) {
    MarketStreamShard shard = make();
    struct Step {
        const char* price;
        std::size_t virtual_ticks;
        std::optional<double> recorded;
    };
    const Step steps[] = {
        {"0.0", 0, 0.0},        // first pulse, recorded as it comes
        {"100.0", 0, 100.0},    // no ramp up from 0
        {"-5", 0, -5.0},        // no ramp down below 0
        {"50", 0, 50.0},
        {"NaN", 0, 50.0},       // not a finite price: neither ramped nor recorded
        {"\"inf\"", 0, 50.0},
        {"53", 8, 53.0},        // ramps again, over the 9 s since the last recorded pulse
    };
    for (const Step& s : steps) {
        delivered.clear();
        // Three seconds would allow two ticks, so a count of zero in a step comes from the prices
        // and not from a short gap.
        clock->advance(3s);
        shard._handle_text(pulse(std::string(R"({"OGDC": )") + s.price + "}"));
        // The pulse itself is delivered even where its price is no finite number, hence the one
        // added. In the last step the gap is 3 steps of 3 s, and 9 - 1 = 8 ticks.
        EXPECT_EQ(delivered.size(), s.virtual_ticks + 1) << s.price;
        ASSERT_TRUE(shard._last_pulse("OGDC")) << s.price;
        EXPECT_EQ(shard._last_pulse("OGDC")->first, s.recorded) << s.price;
    }
}

// Failures are contained per symbol while virtual ticks are delivered, but not for the pulse, and
// not for cancellations.
TEST_F(ShardSteps, AHandlerFailingOnAVirtualTickSkipsTheRestOfThatSymbol) {
    MarketStreamShard shard = make();
    shard._handle_text(pulse(R"({"A": 10, "B": 20})"));
    clock->advance(4s);
    delivered.clear();
    extra = [](const Json& m) {
        // Throws before the delivery is recorded, so A's ticks are missing from delivered.
        if (m["type"] == "market_ticks" && m["ticks"].contains("A")) throw ValueError("handler failed");
    };
    shard._handle_text(pulse(R"({"A": 14, "B": 24})"));
    std::vector<std::string> order;
    for (const Json& m : delivered) {
        order.push_back(m["type"] == "market_ticks" ? m["ticks"].begin().key() : m["type"].get<std::string>());
    }
    // B still gets its 4 - 1 = 3 ticks, and the pulse follows.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "B", "B", "market_prices"}));
    // A's price is recorded although its ticks failed, so a later ramp starts from 14.
    EXPECT_EQ(shard._last_pulse("A")->first, 14.0);

    // A failure on the pulse itself goes to the caller.
    extra = [](const Json&) { throw ValueError("handler failed"); };
    // The clock has not moved since the last pulse, so there are no virtual ticks and the
    // exception can only come from the pulse.
    EXPECT_THROW(shard._handle_text(pulse(R"({"A": 15})")), ValueError);
    // A cancellation inside a virtual tick is not swallowed.
    clock->advance(4s);
    // operation_aborted is how asio reports a cancelled operation. If it were contained like other
    // handler errors, a shard told to stop would carry on.
    extra = [](const Json& m) {
        if (m["type"] == "market_ticks") throw boost::system::system_error(asio::error::operation_aborted);
    };
    EXPECT_THROW(shard._handle_text(pulse(R"({"A": 20})")), boost::system::system_error);
}

// Covers the connection limits, which later tests step the clock by, and the rule for the warning
// about an unencrypted token.
TEST_F(ShardSteps, ConnectionSettingsAndTokenWarnings) {
    const core::WebSocketOptions o = MarketStreamShard::connection_options();
    EXPECT_EQ(o.ping_interval, 30s);
    EXPECT_EQ(o.ping_timeout, 20s);
    EXPECT_EQ(o.open_timeout, 10s);
    EXPECT_EQ(o.close_timeout, 5s);
    // 2 to the power of 20 bytes, which is 1 MiB.
    EXPECT_EQ(o.max_message_size, std::size_t{1} << 20);

    struct Case {
        std::string url;
        std::optional<std::string> token;
        bool warns;
    };
    // The warning needs three things at once: a token that is not blank, the ws scheme in either
    // letter case, and a host other than loopback. Dropping any one of them silences it.
    const Case cases[] = {
        {"ws://backend.example/ws/market", kToken, true},
        {"WS://user@backend.example:8080/ws/market?x=1", "t", true},
        {"ws://127.0.0.1:1/ws/market", kToken, false},
        {"ws://localhost:1/ws/market", kToken, false},
        {"ws://[::1]:1/ws/market", kToken, false},
        {"ws://127.evil.example/ws/market", kToken, true},  // a name, not a loopback address
        {"wss://backend.example/ws/market", kToken, false},
        {"ws://backend.example/ws/market", "  ", false},
    };
    LoopThread loop;
    for (const Case& c : cases) {
        capture.clear();
        MarketStreamShard shard(MarketStreamShardOptions{
            .websocket_url = c.url,
            .token = c.token,
            .clock = clock,
            .connector = [](std::string, core::WebSocketOptions,
                            std::shared_ptr<core::Clock>) -> asio::awaitable<std::unique_ptr<core::WebSocket>> {
                // The co_return is never reached, but it makes this lambda a coroutine, so the
                // exception is raised when the call is awaited, as with a real connector, and not
                // when it is made.
                throw ConnectionError("refused by the test");
                co_return nullptr;
            },
        });
        EXPECT_THROW(run_on(loop, [&]() -> asio::awaitable<void> { co_await shard.start(); }), ConnectionError);
        const std::vector<std::string> lines = capture.texts_of(kFeedLog);
        // "Connecting" and "Connection failed" are there in each case; the warning, where due,
        // stands between them.
        ASSERT_EQ(lines.size(), c.warns ? 3u : 2u) << c.url;
        EXPECT_THAT(lines.front(), StartsWith("Shard 0: Connecting to "));
        // The query is cut from the logged address, even where the configured URL had one of its
        // own.
        EXPECT_THAT(lines.front(), Not(HasSubstr("?")));
        if (c.warns) {
            EXPECT_THAT(lines[1], StartsWith("Shard 0: The API token is sent unencrypted over ws:// to "));
        }
        EXPECT_EQ(lines.back(), "Shard 0: Connection failed: refused by the test");
        EXPECT_FALSE(capture.contains(kToken));
        // The percent-encoded form is searched for as well, since the token is put into the URL in
        // that form.
        EXPECT_FALSE(capture.contains(kEncodedToken));
        EXPECT_FALSE(shard.running());
    }
}

// ---------------------------------------------------------------- on a connection

class ShardConnection : public ::testing::TestWithParam<WsTestServer::Mode> {
protected:
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    // The parameter picks a plain or a TLS server, so every TEST_P below runs over both.
    WsTestServer server{GetParam()};
    std::shared_ptr<ConnectLog> connects = std::make_shared<ConnectLog>();
    LogCapture capture;
    LoopThread loop;
    // Mutable so that the const readers below can lock it. The handler writes on the loop's thread
    // while the test reads on its own.
    mutable std::mutex mutex;
    std::vector<Json> delivered;              // guarded by mutex
    // Called without the lock on the loop's thread, so changing it while the shard runs would be a
    // data race.
    std::function<void(const Json&)> extra;   // set before start
    std::unique_ptr<MarketStreamShard> shard;

    // Builds the shard without starting it, which leaves each test free to set extra or the
    // server's behaviour first. The blanks around the token are to be trimmed before it is sent.
    void SetUp() override {
        shard = std::make_unique<MarketStreamShard>(MarketStreamShardOptions{
            .shard_id = 0,
            .symbols = {"OGDC", "HBL"},
            .websocket_url = server.url("/ws/market"),
            .message_handler =
                [this](const Json& m) {
                    // Runs before the lock is taken and may throw; the message then goes
                    // unrecorded and the shard's receive loop gets the error.
                    if (extra) extra(m);
                    std::lock_guard lock(mutex);
                    delivered.push_back(m);
                },
            .token = " " + kToken + " ",
            .enable_virtual_ticks = true,
            .clock = clock,
            .connector = recording_connector(server, connects),
        });
    }

    void TearDown() override {
        if (shard) {
            // An unanswered close handshake needs the clock to give up.
            Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await shard->stop(); });
            // Each round waits 200 ms of real time and then moves the clock by 5 s, the close
            // timeout. A stop that needs no clock ends in the first wait.
            for (int i = 0; i < 10 && !stopping.wait(std::chrono::milliseconds(200)); ++i) clock->advance(5s);
            EXPECT_TRUE(stopping.done());
            // The shard is destroyed while the loop, the server and the recorded messages it
            // refers to still exist.
            shard.reset();
        }
        // The token reaches no log line.
        EXPECT_FALSE(capture.contains(kToken));
        EXPECT_FALSE(capture.contains(kEncodedToken));
    }

    // Starts the shard and waits until the server holds the connection too
    // (the client may finish the handshake first).
    void start() {
        // Read before the start, so the wait is for one more connection than there was and also
        // works for a later start.
        const std::size_t before = server.connection_count();
        // An exception from start() comes out of run_on on this thread, which the test of a
        // refused start relies on.
        run_on(loop, [this]() -> asio::awaitable<void> { co_await shard->start(); });
        ASSERT_TRUE(server.wait_for_connections(before + 1));
    }
    // Blocks the test's thread until the stop is done, so it suits only stops that need no
    // movement of the clock. The others are spawned.
    void stop() {
        run_on(loop, [this]() -> asio::awaitable<void> { co_await shard->stop(); });
    }
    std::size_t delivered_count() const {
        std::lock_guard lock(mutex);
        return delivered.size();
    }
    // Returns a copy, since a reference would be used after the lock is released. An index out of
    // range throws.
    Json delivered_at(std::size_t i) const {
        std::lock_guard lock(mutex);
        return delivered.at(i);
    }
    bool wait_for_delivered(std::size_t n) const {
        return wait_until([&] { return delivered_count() >= n; });
    }
    std::vector<std::string> lines() const { return capture.texts_of(kFeedLog); }
    // Waits for a line equal to the given one, as logging happens on the loop's thread. False
    // means it did not appear in time.
    bool logged(const std::string& line) const {
        return wait_until([&] {
            for (const std::string& l : lines())
                if (l == line) return true;
            return false;
        });
    }
    // The address as log lines should show it, without the token query.
    std::string redacted_url() const { return server.url("/ws/market"); }
};

TEST_P(ShardConnection, ConnectsWithTheTokenAndAnswersPings) {
    start();
    EXPECT_TRUE(shard->running());
    // The server sees the token percent-encoded and without the blanks it was configured with.
    EXPECT_EQ(server.last_target(), "/ws/market?token=" + kEncodedToken);
    EXPECT_THAT(lines(), ElementsAre("Shard 0: Connecting to " + redacted_url(),
                                     "Shard 0: \u2705 Connected (backend market WS)"));

    server.send_text(R"({"type": "ping", "timestamp": 1700000000123})");
    EXPECT_EQ(server.wait_for_message(), R"({"type": "pong", "timestamp": 1700000000123})");
    server.send_text(R"({"type": "ping"})");
    EXPECT_EQ(server.wait_for_message(), R"({"type": "pong", "timestamp": null})");
    // Messages are handled in order, so when this one is the first delivery, the two pings before
    // it did not reach the handler.
    server.send_text(R"({"type": "hb", "prices": {"OGDC": 100}})");
    ASSERT_TRUE(wait_for_delivered(1));
    EXPECT_EQ(delivered_at(0)["type"], "market_prices");  // the pings went to nobody else
    // The connector fills this log on the loop's thread, so reading it takes its lock.
    std::lock_guard lock(connects->mutex);
    ASSERT_EQ(connects->options.size(), 1u);
    EXPECT_EQ(connects->options[0].ping_interval, 30s);
    EXPECT_EQ(connects->options[0].ping_timeout, 20s);
}

// One bad message costs only itself: the receive loop logs the error and reads on over the same
// connection.
TEST_P(ShardConnection, BadMessagesAreLoggedAndTheNextOnesStillArrive) {
    extra = [](const Json& m) {
        if (m.contains("fail")) throw ValueError("handler refused it");
    };
    start();
    // Drops the lines of the connect, so the count below covers only the messages.
    capture.clear();
    server.send_text("{not json");
    server.send_text("[1, 2]");
    server.send_text(R"({"type": "error", "message": "x", "fail": true})");
    // JSON in a binary frame is handled just as in a text frame.
    server.send_binary(R"({"type": "market_ticks", "ticks": {}})");
    server.send_text(R"({"type": "kline"})");
    // Of the five messages, three yield no delivery. As they are handled in order, the arrival of
    // the last one means the errors of the others are already logged.
    ASSERT_TRUE(wait_for_delivered(2));
    EXPECT_EQ(delivered_at(0)["type"], "market_ticks");
    EXPECT_EQ(delivered_at(1)["type"], "kline");
    const std::vector<std::string> l = lines();
    // Two lines each for the list and the refused message; the text that is no JSON is dropped
    // without one.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "Shard 0: Message error: stream message is a 'list', not a JSON object");
    EXPECT_EQ(l[1], "Traceback: TypeError: stream message is a 'list', not a JSON object");
    EXPECT_EQ(l[2], "Shard 0: Message error: handler refused it");
    EXPECT_EQ(l[3], "Traceback: ValueError: handler refused it");
    EXPECT_TRUE(shard->running());
}

// Takes one shard through five ways of losing its connection and checks that each is reported,
// waited out and followed by a new connection.
TEST_P(ShardConnection, EveryEndIsReportedAndFollowedByAReconnect) {
    struct Case {
        const char* name;
        std::function<void(WsTestServer&)> end;
        std::string line;  // the start of the line that reports the end
    };
    // Codes 1000 and 1001 are normal ends and are reported as closed by the backend. Any other end
    // listed here is a loop error that names its cause.
    const Case cases[] = {
        {"close 1000", [](WsTestServer& s) { s.close(1000, "bye"); }, "Shard 0: Connection closed by backend"},
        {"close 1001", [](WsTestServer& s) { s.close(1001); }, "Shard 0: Connection closed by backend"},
        {"close 1011", [](WsTestServer& s) { s.close(1011, "oops"); },
         "Shard 0: Loop error: WebSocket connection to " + redacted_url() + " ended abnormally: close frame with code 1011"},
        {"drop", [](WsTestServer& s) { s.drop(); },
         "Shard 0: Loop error: WebSocket connection to " + redacted_url() + " ended abnormally: connection dropped"},
        {"drop mid-message", [](WsTestServer& s) { s.drop_mid_message(); },
         "Shard 0: Loop error: WebSocket connection to " + redacted_url() + " ended abnormally: connection dropped"},
    };
    start();
    server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 100}})");
    ASSERT_TRUE(wait_for_delivered(1));
    std::size_t connections = server.connection_count();
    for (const Case& c : cases) {
        capture.clear();
        c.end(server);
        // The shard does not count as running while it waits to reconnect.
        ASSERT_TRUE(wait_until([&] { return !shard->running(); })) << c.name;
        ASSERT_TRUE(logged("Shard 0: Reconnecting in 1.0s")) << c.name;
        const std::vector<std::string> l = lines();
        ASSERT_GE(l.size(), 2u);
        EXPECT_THAT(l[0], StartsWith(c.line)) << c.name;
        // The delay is one second in every round, because each successful connection sets the
        // back-off to its start.
        EXPECT_EQ(l[1], "Shard 0: Reconnecting in 1.0s");

        // Moving the clock before the shard sleeps on it would leave the sleep waiting for a later
        // time.
        ASSERT_TRUE(wait_for_deadline(*clock, 1s)) << c.name;
        clock->advance(1s);
        ASSERT_TRUE(server.wait_for_connections(++connections)) << c.name;
        ASSERT_TRUE(logged("Shard 0: \u2705 Connected (backend market WS)")) << c.name;
        EXPECT_TRUE(shard->running());
        EXPECT_EQ(server.last_target(), "/ws/market?token=" + kEncodedToken);
        // Comparing the whole list shows that nothing else was logged from the end of one
        // connection to the start of the next.
        EXPECT_THAT(lines(), ElementsAre(l[0], "Shard 0: Reconnecting in 1.0s", "Shard 0: Connecting to " + redacted_url(),
                                         "Shard 0: \u2705 Connected (backend market WS)"));
    }
    // The pulses survive reconnects: the next pulse ramps from the first.
    const std::size_t before = delivered_count();
    server.send_text(R"({"type": "market_prices", "prices": {"OGDC": 103}})");
    // Each of the five rounds moved the clock by one second, and the rule of whole seconds less
    // one gives 5 - 1 = 4 ticks.
    ASSERT_TRUE(wait_for_delivered(before + 5));  // 5 s later: 4 virtual ticks, then the pulse
    EXPECT_EQ(delivered_at(before)["type"], "market_ticks");
    EXPECT_EQ(delivered_at(before + 4)["type"], "market_prices");
    // Nothing but pongs was ever sent.
    server.send_text(R"({"type": "ping", "timestamp": 5})");
    // The server's first received message is this pong, so nothing was sent in the rounds before.
    EXPECT_EQ(server.wait_for_message(), R"({"type": "pong", "timestamp": 5})");
}

// A peer that stays connected but silent is noticed through keepalive pings: 30 s until the ping
// goes out and 20 s for its answer, 50 s in all.
TEST_P(ShardConnection, UnansweredPingsEndTheConnection) {
    server.ignore_pings();
    start();
    ASSERT_TRUE(wait_for_deadline(*clock, 30s));
    clock->advance(30s);  // a ping goes out and is never answered
    // This deadline exists only once the ping has been sent, so waiting for it shows that the
    // shard reached the second stage.
    ASSERT_TRUE(wait_for_deadline(*clock, 20s));
    clock->advance(20s);
    ASSERT_TRUE(logged("Shard 0: Loop error: WebSocket connection to " + redacted_url() +
                       " ended abnormally: keepalive ping timeout"));
    EXPECT_FALSE(shard->running());
    EXPECT_TRUE(logged("Shard 0: Reconnecting in 1.0s"));
}

// Failed attempts double the delay from 1 s up to a limit of 60 s, and a success starts it over.
TEST_P(ShardConnection, RetriesBackOffUpToAMinuteAndStartAgainAfterASuccess) {
    start();
    // Refusal is switched on before the drop, so the first retry already fails.
    server.refuse_upgrade(503);
    server.drop();
    // Doubling 32 would give 64, which is held at 60.
    const double delays[] = {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0};
    std::size_t attempts = server.connection_count();
    for (const double delay : delays) {
        const auto wait = core::duration_from_seconds(delay);
        ASSERT_TRUE(wait_for_deadline(*clock, wait)) << delay;
        clock->advance(wait);
        // The server counts refused attempts as connections too, so each retry raises the count by
        // one.
        ASSERT_TRUE(server.wait_for_connections(++attempts)) << delay;
    }
    // The eighth failure has started a ninth wait, which is why nine retry lines are expected
    // below but only eight failures.
    ASSERT_TRUE(wait_for_deadline(*clock, 60s));
    std::vector<std::string> retries;
    std::size_t failures = 0;
    for (const std::string& l : lines()) {
        // The prefix is 25 characters long, so what is left is the delay alone.
        if (l.starts_with("Shard 0: Reconnecting in ")) retries.push_back(l.substr(25));
        if (l.starts_with("Shard 0: Connection failed: ")) {
            ++failures;
            EXPECT_THAT(l, HasSubstr(redacted_url()));
        }
    }
    EXPECT_EQ(retries, (std::vector<std::string>{"1.0s", "2.0s", "4.0s", "8.0s", "16.0s", "32.0s", "60.0s", "60.0s",
                                                 "60.0s"}));
    EXPECT_EQ(failures, 8u);
    EXPECT_FALSE(shard->running());

    // Ends the refusals while the shard is still in its ninth wait; the advance of 60 s then
    // triggers an attempt that succeeds.
    server.refuse_upgrade(0);
    clock->advance(60s);
    ASSERT_TRUE(wait_until([&] { return shard->running(); }));
    ASSERT_TRUE(server.wait_for_connections(++attempts));
    capture.clear();
    server.drop();
    // After the success the delay is 1.0 s again and not 60.
    ASSERT_TRUE(logged("Shard 0: Reconnecting in 1.0s"));
}

// A stop during the back-off must end the sleep itself rather than wait for it to run out.
TEST_P(ShardConnection, StopEndsTheRetriesAtOnce) {
    start();
    server.refuse_upgrade(503);
    server.drop();
    ASSERT_TRUE(wait_for_deadline(*clock, 1s));
    clock->advance(1s);  // one failed attempt
    // A wait of 2 s means that the first retry has failed and the shard is sleeping again.
    ASSERT_TRUE(wait_for_deadline(*clock, 2s));
    ASSERT_TRUE(server.wait_for_connections(2));
    const std::size_t attempts = server.connection_count();
    stop();  // no clock movement needed
    capture.clear();
    // Ten minutes is more than any back-off delay, so a retry task left alive would wake and
    // connect.
    clock->advance(10min);
    // No sleeper is left on the clock, so the retry task is gone rather than merely quiet.
    EXPECT_EQ(clock->sleeper_count(), 0u);
    EXPECT_EQ(server.connection_count(), attempts);
    EXPECT_FALSE(shard->running());
    EXPECT_THAT(lines(), IsEmpty());
}

TEST_P(ShardConnection, StopClosesCleanlyAndLogsDisconnected) {
    start();
    capture.clear();
    stop();
    // The client takes part in a proper close handshake, with the normal code 1000.
    EXPECT_EQ(server.wait_for_client_close(), 1000);
    EXPECT_FALSE(shard->running());
    // has_connection() is asked on the loop's thread, where the shard changes its connection.
    EXPECT_FALSE(call_on(loop, [this] { return shard->has_connection(); }));
    EXPECT_THAT(lines(), ElementsAre("Shard 0: Disconnected"));
    // Stopping again (no connection) logs nothing.
    capture.clear();
    stop();
    EXPECT_THAT(lines(), IsEmpty());
}

// A peer that does not answer the close frame can hold up a stop for the close timeout and no
// longer.
TEST_P(ShardConnection, AnUnansweredCloseEndsAfterFiveSeconds) {
    server.ignore_pings();  // the server never reads, so it never answers the close frame
    start();
    // Spawned, because this thread has to move the clock while the stop waits.
    Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await shard->stop(); });
    ASSERT_TRUE(wait_for_deadline(*clock, 5s));
    // 4.9 s is just short of the limit; the further 100 ms make it exactly 5 s.
    clock->advance(4900ms);
    EXPECT_FALSE(stopping.done());
    clock->advance(100ms);
    ASSERT_TRUE(stopping.wait());
    // Rethrows an error the stop may have ended with; having finished alone would not show that.
    stopping.get();
    EXPECT_TRUE(logged("Shard 0: Disconnected"));
}

// Cancelling the stop while it waits for the close answer must not leave a connection behind.
TEST_P(ShardConnection, ACancelledStopStillDropsTheConnection) {
    server.ignore_pings();
    start();
    Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await shard->stop(); });
    // The 5 s deadline shows that the stop has reached the close handshake, so the cancellation
    // strikes there.
    ASSERT_TRUE(wait_for_deadline(*clock, 5s));
    cancel_on(loop, stopping);
    ASSERT_TRUE(stopping.wait());
    // The cancellation is passed on to whoever awaited the stop. The connection is dropped all the
    // same, but "Disconnected" is not logged.
    EXPECT_TRUE(core::is_cancellation(stopping.error()));
    EXPECT_FALSE(call_on(loop, [this] { return shard->has_connection(); }));
    EXPECT_FALSE(shard->running());
    EXPECT_FALSE(capture.contains("Shard 0: Disconnected"));
}

TEST_P(ShardConnection, AStopGivesUpOnAReceiveThatIgnoresItsCancellationAfterTwoSeconds) {
    const WebSocketConnector real = recording_connector(server, connects);
    // Replaces the shard from SetUp, which was never started, so its destruction needs no stop.
    shard = std::make_unique<MarketStreamShard>(MarketStreamShardOptions{
        .shard_id = 0,
        .symbols = {"OGDC"},
        .websocket_url = server.url("/ws/market"),
        .message_handler = [this](const Json& m) {
            std::lock_guard lock(mutex);
            delivered.push_back(m);
        },
        .clock = clock,
        .connector = [real](std::string url, core::WebSocketOptions options,
                            std::shared_ptr<core::Clock> c) -> asio::awaitable<std::unique_ptr<core::WebSocket>> {
            // Opens a real connection and wraps it so that its receive does not react to being
            // cancelled; the server sees an ordinary client.
            std::unique_ptr<core::WebSocket> connection = co_await real(std::move(url), std::move(options), std::move(c));
            co_return std::make_unique<DeafWebSocket>(std::move(connection));
        },
    });
    start();
    capture.clear();
    // Fails rather than hangs where the stop would wait for good: every wait
    // below is bounded.
    Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await shard->stop(); });
    // The stop has a sleep due in 100 ms now and again after 1.9 s; the last step completes the
    // limit of 2.0 s.
    ASSERT_TRUE(wait_for_deadline(*clock, 100ms)) << "the stop does not wait on the clock";
    clock->advance(1900ms);
    ASSERT_TRUE(wait_for_deadline(*clock, 100ms));
    EXPECT_FALSE(stopping.done());
    clock->advance(100ms);
    ASSERT_TRUE(stopping.wait());
    stopping.get();
    // The stop gives up with a warning and still ends normally, reporting the disconnect after it.
    EXPECT_THAT(lines(), ElementsAre("Shard 0: Gave up waiting for the receive task to end after 2.0s; its "
                                     "connection was dropped",
                                     "Shard 0: Disconnected"));
    EXPECT_FALSE(shard->running());
    EXPECT_FALSE(call_on(loop, [this] { return shard->has_connection(); }));
    // No close handshake: the connection was dropped.
    EXPECT_FALSE(capture.contains("Shard 0: Loop error"));
}

// A stop that finds the shard still connecting has no task to cancel yet;
// the task the start then launched ran on after the stop, delivering
// messages and holding the connection for good.
TEST_P(ShardConnection, AStopWhileTheStartIsConnectingLeavesNoTaskRunning) {
    const WebSocketConnector real = recording_connector(server, connects);
    // Holds the connector back after the handshake, which keeps the start in its connecting stage
    // for as long as the test needs.
    const auto gate = std::make_shared<core::Event>(clock);
    shard = std::make_unique<MarketStreamShard>(MarketStreamShardOptions{
        .shard_id = 0,
        .symbols = {"OGDC"},
        .websocket_url = server.url("/ws/market"),
        .message_handler = [this](const Json& m) {
            std::lock_guard lock(mutex);
            delivered.push_back(m);
        },
        .clock = clock,
        .connector = [real, gate](std::string url, core::WebSocketOptions options,
                                  std::shared_ptr<core::Clock> c) -> asio::awaitable<std::unique_ptr<core::WebSocket>> {
            std::unique_ptr<core::WebSocket> connection = co_await real(std::move(url), std::move(options), std::move(c));
            co_await gate->wait();  // connected; the start has not seen it yet
            co_return connection;
        },
    });
    // The start cannot finish before the gate opens, so running it to its end here would block the
    // test.
    Spawned<void> starting(loop.executor(), [this]() -> asio::awaitable<void> { co_await shard->start(); });
    // Once the server holds the connection, the start is inside the connector, at the gate or
    // about to reach it.
    ASSERT_TRUE(server.wait_for_connections(1));
    // Returns while the start is still held at the gate, so a stop does not wait for a start under
    // way.
    stop();
    gate->set();
    ASSERT_TRUE(starting.wait());
    // The start finds out about the stop when the connector returns. It ends as cancelled and
    // drops the connection it was just given.
    EXPECT_TRUE(core::is_cancellation(starting.error()));
    EXPECT_FALSE(shard->running());
    EXPECT_FALSE(call_on(loop, [this] { return shard->has_connection(); }));
    // Nothing receives on the dropped connection.
    EXPECT_THROW(server.send_text(R"({"type": "hb", "prices": {"OGDC": 100}})"), std::runtime_error);
    EXPECT_EQ(delivered_count(), 0u);
}

// Only a lost connection is retried. A first connection that fails is raised to the caller, and no
// task stays behind.
TEST_P(ShardConnection, AFailedStartRaisesAndLeavesNothingToStop) {
    server.refuse_upgrade(403);
    try {
        start();
        // Reached only if the start did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE() << "started";
    } catch (const ConnectionError& e) {
        EXPECT_THAT(e.what(), HasSubstr(redacted_url()));
        // The error names the address without its query, so the token does not travel in the
        // exception.
        EXPECT_THAT(e.what(), Not(HasSubstr("token")));
    }
    EXPECT_FALSE(shard->running());
    const std::vector<std::string> l = lines();
    // Just "Connecting" and "Connection failed", with no line about reconnecting.
    ASSERT_EQ(l.size(), 2u);
    EXPECT_THAT(l[1], StartsWith("Shard 0: Connection failed: WebSocket connection to " + redacted_url()));
    capture.clear();
    // With no connection to close, the stop is silent.
    stop();
    EXPECT_THAT(lines(), IsEmpty());
}

// The server accepts the connection but leaves the handshake hanging, so only the open timeout can
// end the start.
TEST_P(ShardConnection, OpeningIsBoundedByTenSeconds) {
    server.stall_handshake();
    Spawned<void> starting(loop.executor(), [this]() -> asio::awaitable<void> { co_await shard->start(); });
    // Reads the 10 s limit off the clock before moving it, so the timeout ends by the manual clock
    // and the test does not wait in real time.
    ASSERT_TRUE(wait_for_deadline(*clock, 10s));
    clock->advance(10s);
    ASSERT_TRUE(starting.wait());
    EXPECT_THROW(starting.get(), TimeoutError);
    EXPECT_FALSE(shard->running());
}

// Creates each test once per transport, with "plain" or "tls" at the end of its name.
INSTANTIATE_TEST_SUITE_P(Transports, ShardConnection,
                         ::testing::Values(WsTestServer::Mode::plain, WsTestServer::Mode::tls),
                         [](const auto& info) { return info.param == WsTestServer::Mode::plain ? "plain" : "tls"; });

}  // namespace
}  // namespace norvik::data::bar_stream_feed
