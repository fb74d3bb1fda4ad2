// The simulator's /ws/market beyond the market's ticks: application pings
// and their pongs, kline frames, who may connect, and price pulses.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/pulse_client.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/ttl_cache.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/pong_tracker.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/blocking_websocket.hpp"
#include "support/error_assert.hpp"
#include "support/scaled_clock.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;
using Kind = core::WebSocketEvent::Kind;

// Checks the frames of the market WebSocket from both ends: a raw blocking client reads exact
// texts, and the library's own pulse client and bar stream feed show how real consumers take them.
// Most tests build a SimServer with only the stream options they need and switch off pings or
// klines that would get in between. Markets that step by hand or read a manual wall clock keep the
// prices predictable. Where frames from the market have to be told apart from later ones, the test
// sends a marker frame of its own and relies on the order of the queue. Server counters change on
// the server's side, so they are polled.
constexpr const char* kToken = "stream-token";

// A raw WebSocket client on its own loop thread.
class Client : public norvik::testing::BlockingWebSocket {
public:
    using BlockingWebSocket::BlockingWebSocket;

    // The next text frame whose type is `type` (others skipped); none on a
    // time-out or a close.
    std::optional<Json> next_of(const std::string& type, core::Duration timeout = 2s) {
        // The time-out applies to each receive and not to the whole search, so a steady flow of
        // other frames can make the call last longer than `timeout`.
        for (;;) {
            const core::WebSocketEvent event = receive(timeout);
            // Anything but text ends the search, a binary frame included.
            if (event.kind != Kind::text) return std::nullopt;
            Json frame = Json::parse(event.data);
            // A frame without a "type" reads as an empty one and is skipped.
            if (frame.value("type", "") == type) return frame;
        }
    }
    void send(std::string text) { send_text(std::move(text)); }
};

// A market with a fixed seed that is open whatever the hour. On the manual clock it moves only
// through step_market, and at 20 sim seconds a step three steps make one minute.
MarketOptions manual_market(ClockMode clock = ClockMode::manual) {
    MarketOptions m;
    m.symbols = {"OGDC", "HBL"};
    m.seed = 3;
    m.clock = clock;
    m.speed = 20;  // 20 sim seconds a manual step
    m.start = DateTime::utc(2025, 10, 20, 5, 0);
    m.mode = MarketMode::open;
    return m;
}

TEST(PongTracker, AnEchoInTimeAnswersItsPingAndAnOverduePingIsMissedOnce) {
    using TimePoint = PongTracker::TimePoint;
    // An arbitrary origin. The tracker is handed its times as arguments, so the test covers a
    // minute without sleeping.
    const TimePoint t0{};
    PongTracker tracker(10s);
    // A timestamp is the clock's value or one more than the last one given, whichever is larger:
    // 1000 gives 1000, 1000 again gives 1001, and a clock gone back to 900 gives 1002. Pongs are
    // matched by this number, so two pings must not share one.
    EXPECT_EQ(tracker.next_timestamp(1000), 1000);
    EXPECT_EQ(tracker.next_timestamp(1000), 1001);  // never the same twice
    EXPECT_EQ(tracker.next_timestamp(900), 1002);
    EXPECT_EQ(PongTracker::ping_frame(1002), R"({"type":"ping","timestamp":1002})");
    // With the 10 s time-out these three are due at 10, 11 and 12 s after t0.
    tracker.sent(1000, t0);
    tracker.sent(1001, t0 + 1s);
    tracker.sent(1002, t0 + 2s);
    // The earliest of the open pings decides the next deadline.
    EXPECT_EQ(tracker.next_deadline(), t0 + 10s);
    struct Case {
        Json pong;
        std::chrono::seconds at;
        bool answers;
    };
    // The cases run in order on one tracker, so each depends on those before it. Ping 1000 is due
    // at exactly 10 s, and a pong at that moment is already too late. Ping 1002, sent at 2 s, is
    // due at 12 s, so its pong at 11 s still counts.
    const Case cases[] = {
        {Json{{"type", "pong"}, {"timestamp", 1001}}, 3s, true},
        {Json{{"type", "pong"}, {"timestamp", 1001}}, 4s, false},     // answered already
        {Json{{"type", "pong"}, {"timestamp", nullptr}}, 4s, false},  // no echo
        {Json{{"type", "pong"}, {"timestamp", "1002"}}, 4s, false},   // text is not the number
        {Json{{"type", "pong"}, {"timestamp", 77}}, 4s, false},       // no such ping
        {Json{{"type", "pong"}, {"timestamp", 1000}}, 10s, false},    // too late: missed
        {Json{{"type", "pong"}, {"timestamp", 1002}}, 11s, true},
    };
    for (const Case& c : cases) {
        // The pong that came too late must return false as well as turn its ping into a missed
        // one.
        EXPECT_EQ(tracker.received(c.pong, t0 + c.at), c.answers) << c.pong.dump() << " at " << c.at.count();
    }
    // Pings 1001 and 1002 were answered and 1000 was missed. The repeated, malformed and unknown
    // pongs changed neither count.
    EXPECT_EQ(tracker.answered(), 2);
    EXPECT_EQ(tracker.missed(), 1);
    // No ping is open any more, and the one already counted as missed is not counted a second
    // time.
    EXPECT_EQ(tracker.expire(t0 + 60s), 0);
    EXPECT_EQ(tracker.next_deadline(), std::nullopt);
    EXPECT_THROW(PongTracker(0s), ValueError);
}

TEST(SimStreamPings, PingsGoOutPongsAreCheckedAndStrictModeClosesAfterTwoMisses) {
    struct Case {
        const char* name;
        bool strict;
        bool answer;
    };
    // The answered case runs in strict mode, so it also shows that strictness does no harm to a
    // client that replies.
    const Case cases[] = {{"answered", true, true}, {"lax, unanswered", false, false}, {"strict, unanswered", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimServerOptions o;
        o.backend.token = kToken;
        o.stream.app_ping = 100ms;
        // Longer than the ping interval, so a second ping goes out before the first is overdue and
        // several can be open at once.
        o.stream.pong_timeout = 150ms;
        o.stream.strict_pong = c.strict;
        SimServer server(o);  // no market: pings go out all the same
        Client client(server.ws_url() + "/ws/market");
        std::string last_pong;
        // Three pings arrive even in the strict, unanswered case. If the first goes out at t, the
        // third follows at t + 200 ms, while the second miss, which closes the connection, comes
        // at t + 250 ms.
        for (int i = 0; i < 3; ++i) {
            const std::optional<Json> ping = client.next_of("ping");
            ASSERT_TRUE(ping) << "ping " << i;
            ASSERT_TRUE(ping->at("timestamp").is_number_integer());
            // Wall-clock milliseconds.
            EXPECT_NEAR(static_cast<double>(ping->at("timestamp").get<std::int64_t>()),
                        static_cast<double>(core::default_clock()->now().unix_millis()), 5000.0);
            if (c.answer) {
                // The clients' pong text, ", " and ": " separators.
                last_pong = R"({"type": "pong", "timestamp": )" + std::to_string(ping->at("timestamp").get<std::int64_t>()) + "}";
                client.send(last_pong);
            }
        }
        if (c.answer) {
            // The last pong may still be on its way when the loop ends, so the count is polled
            // before the state is read.
            ASSERT_TRUE(wait_until([&] { return server.pong_counts().answered >= 3; }));
            const Json state = server.state();
            ASSERT_EQ(state["connections"].size(), 1u);
            // The pong is kept as the text received, spaces included, and not as JSON written out
            // again.
            EXPECT_EQ(state["connections"][0]["last_pong"], last_pong);
            EXPECT_EQ(state["connections"][0]["pongs_missing"], 0);
            EXPECT_EQ(server.pong_counts().missed, 0);
        } else if (!c.strict) {
            // Three misses are one more than strict mode puts up with, so the ping that follows
            // shows the misses had no effect.
            ASSERT_TRUE(wait_until([&] { return server.pong_counts().missed >= 3; }));
            EXPECT_TRUE(client.next_of("ping")) << "a lax server keeps the connection";
            EXPECT_EQ(server.pong_counts().closed, 0);
        } else {
            core::WebSocketEvent event;
            // Pings queued before the close still come first and have to be read past.
            do {
                event = client.receive();
            } while (event.kind == Kind::text);
            EXPECT_TRUE(event.is_end());
            // 1008 is the WebSocket close code for a policy violation.
            EXPECT_EQ(event.close_code, 1008) << event.data;
            // Exactly two: the server closes at the second miss and does not go on counting for
            // that connection.
            EXPECT_EQ(server.pong_counts().missed, 2);
            EXPECT_EQ(server.pong_counts().closed, 1);
        }
    }
}

// The pulse client's 60 s receive time-out (1.5 s here, on a clock 40 times
// faster) never fires on a closed market while the server pings; without
// pings it does.
TEST(SimStreamPings, ThePulseClientStaysBelowItsReceiveTimeOutOnAClosedMarket) {
    for (const bool pings : {true, false}) {
        SCOPED_TRACE(pings ? "pings" : "no pings");
        testing::TempDir dir;
        SimServerOptions o;
        o.backend.token = kToken;
        MarketOptions m = manual_market();
        m.mode = MarketMode::closed;
        o.market = m;
        o.terminal.history_days = 1;
        // On the client's clock, 40 times faster, 250 ms is 10 s, well inside its 60 s time-out.
        // An interval of 0 sends no pings.
        o.stream.app_ping = pings ? 250ms : 0ms;
        SimServer server(o);
        // Installed before the client exists, so that no message from it is missed.
        utils::logger::LogCapture capture;
        std::shared_ptr<core::Clock> fast = std::make_shared<testing::ScaledClock>(40.0);
        data::pulse_client::PulseClientOptions p;
        p.ws_url = server.ws_url() + "/ws/market";
        p.token = kToken;
        p.clock = fast;
        const std::string cache = (dir.path() / "cache.db").string();
        const std::string base = server.url() + "/psx";
        // Points the client's data gateway at this same server, with a cache in the temporary
        // folder. The strings are captured by value, so the factory does not depend on these
        // locals.
        p.gateway_factory = [cache, base]() -> std::unique_ptr<data::data_service::DataService> {
            return std::make_unique<data::terminal_gateway::TerminalGateway>(data::terminal_gateway::GatewayOptions{
                .base_url = base, .timeout = 2s, .cache = std::make_shared<data::ttl_cache::TtlCache>(cache)});
        };
        LoopThread loop;  // outlives the client, whose socket closes on this loop
        auto pulse = std::make_unique<data::pulse_client::PSXPulseClient>(p);
        // The client's calls are coroutines that have to run on the loop thread, so the test
        // spawns them there and blocks until they finish.
        Spawned<void> starting(loop.executor(), [&pulse]() -> asio::awaitable<void> {
            std::vector<std::string> symbols{"OGDC"};  // named: g++ 12 and temporaries in co_await
            co_await pulse->start(std::move(symbols));
        });
        ASSERT_TRUE(starting.wait());
        // Passes on an exception thrown by start(), which waiting alone would not show.
        starting.get();
        if (pings) {
            // 2.5 s of pings and pongs: 100 s of the client's time.
            ASSERT_TRUE(wait_until([&] { return server.pong_counts().answered >= 10; }));
            EXPECT_FALSE(capture.contains("WebSocket receive timeout (60s)"));
            EXPECT_EQ(server.pong_counts().missed, 0);
            // Still the first connection: the client did not drop it and connect again in between.
            EXPECT_EQ(server.connection_count(Socket::market), 1u);
            EXPECT_TRUE(pulse->is_connected());
            const Json state = server.state();
            const std::string last_pong = state["connections"][0]["last_pong"];
            // Pins the client's own pong text, with a space after each colon and comma, as the
            // server received it.
            EXPECT_THAT(last_pong, ::testing::MatchesRegex(R"(\{"type": "pong", "timestamp": [0-9]+\})"));
        } else {
            // 60 s on the fast clock is 1.5 s of real time, so the message comes up within the
            // wait.
            EXPECT_TRUE(wait_until([&] { return capture.contains("WebSocket receive timeout (60s)"); }));
            EXPECT_EQ(server.pong_counts().pings, 0);
        }
        // The client is stopped on its loop, and waited for, before it and the loop are destroyed.
        // The lambda refers to `pulse`, which therefore has to outlive the wait.
        Spawned<void> stopping(loop.executor(), [&pulse]() -> asio::awaitable<void> { co_await pulse->stop(); });
        EXPECT_TRUE(stopping.wait());
    }
}

TEST(SimStreamKlines, EachCompletedMinuteIsOneKlineSentBeforeTheTicksOfTheNextMinute) {
    for (const bool klines : {true, false}) {
        SCOPED_TRACE(klines ? "klines on" : "klines off");
        SimServerOptions o;
        o.backend.token = kToken;
        o.market = manual_market();
        o.stream.klines = klines;
        SimServer server(o);
        Client client(server.ws_url() + "/ws/market");
        ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
        // 33 steps of 20 s are 660 s, that is 11 minutes.
        const int steps = 33;  // 11 sim minutes
        server.step_market(steps);
        // Queued after all the steps' frames, so reading up to it means everything the market sent
        // has been seen.
        server.send(Socket::market, R"({"type":"end"})");

        // Candles built from the ticks seen so far, per symbol and minute start.
        std::map<std::string, std::map<std::int64_t, data::tick_binner::AggregatedBar>> seen;
        // The start of each minute whose kline has arrived, in order of arrival, for each symbol.
        std::map<std::string, std::vector<std::int64_t>> kline_starts;
        for (;;) {
            const core::WebSocketEvent event = client.receive();
            ASSERT_EQ(event.kind, Kind::text);
            const Json frame = Json::parse(event.data);
            const std::string type = frame["type"];
            if (type == "end") break;
            if (type == "market_ticks") {
                for (const auto& [symbol, tick] : frame["ticks"].items()) {
                    const std::int64_t ms = tick["timestamp_ms"];
                    // Rounds down to the start of the minute: 125,000 ms gives 125,000 - 5,000 =
                    // 120,000.
                    const std::int64_t start = ms - ms % 60'000;
                    // No tick of a minute whose kline went out already.
                    const auto& sent = kline_starts[symbol];
                    // A kline closes its minute. A tick of that minute, or of an earlier one,
                    // arriving afterwards would mean the candle went out incomplete or late.
                    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [&](std::int64_t s) { return s >= start; }))
                        << symbol << " tick after its kline";
                    const double price = tick["price"];
                    const std::int64_t volume = tick["volume"];
                    // Leaves a bar that is already there alone; `fresh` is true only for the first
                    // tick of the minute.
                    auto [it, fresh] = seen[symbol].try_emplace(start);
                    auto& bar = it->second;
                    if (fresh) {
                        // All four prices start from the first tick. The volume starts at 0
                        // because the lines below add this tick's volume too.
                        bar = {symbol, DateTime::from_unix_millis(start), price, price, price, price, 0, 0};
                    }
                    bar.high = std::max(bar.high, price);
                    bar.low = std::min(bar.low, price);
                    bar.close = price;
                    bar.volume += volume;
                }
                continue;
            }
            ASSERT_EQ(type, "kline");
            const std::string symbol = frame["symbol"];
            const Json& candle = frame["kline"];
            EXPECT_EQ(candle["symbol"], symbol);
            EXPECT_EQ(candle["interval"], "1m");
            const std::int64_t start = candle["timestamp"];
            // A kline is stamped with the start of its minute, the key used here. Stopping on a
            // missing key also protects the at() below.
            ASSERT_TRUE(seen[symbol].contains(start)) << symbol << " kline of a minute without ticks";
            const auto& bar = seen[symbol].at(start);
            EXPECT_EQ(candle["open"], bar.open);
            EXPECT_EQ(candle["high"], bar.high);
            EXPECT_EQ(candle["low"], bar.low);
            EXPECT_EQ(candle["close"], bar.close);
            // Compared exactly, like the prices: the server must build its candle from the same
            // ticks it sent out.
            EXPECT_EQ(candle["volume"], bar.volume);
            kline_starts[symbol].push_back(start);
        }
        for (const std::string symbol : {"OGDC", "HBL"}) {
            // Each minute that has passed at the last step: its kline, once, in order.
            std::vector<std::int64_t> passed;
            for (const auto& [start, bar] : seen[symbol]) {
                // A minute counts once its end is at or before the market's time. The minute still
                // running has ticks but no kline yet, so it is left out.
                if (DateTime::from_unix_millis(start) + 1min <= server.market()->now()) passed.push_back(start);
            }
            // Guards against an empty comparison. It asks for fewer than the 11 minutes stepped
            // because a minute without a tick for the symbol has no entry.
            ASSERT_GE(passed.size(), 8u) << symbol;
            if (klines) {
                // Comparing whole vectors catches a missing kline, a repeated one and a wrong
                // order in one go. The map is sorted, so `passed` is in ascending order.
                EXPECT_EQ(kline_starts[symbol], passed) << symbol;
            } else {
                EXPECT_TRUE(kline_starts[symbol].empty()) << symbol;
            }
        }
    }
}

TEST(SimStreamAuth, TheModeAndTheQueryDecideWhoConnects) {
    struct Case {
        StreamAuth mode;
        std::string query;
        bool accepted;
        const char* kind;  // the connection's auth kind when accepted
    };
    const std::string good = std::string("token=") + kToken;
    const std::string pair = "api_key=key-1&secret_key=secret-1";
    // In optional mode no credentials at all are fine, but any that are given must be complete and
    // right, and an empty "token=" counts as given. Required mode also refuses a bare connection.
    // Off mode lets everything in and still reports the kind of credentials offered.
    const Case cases[] = {
        {StreamAuth::optional, "", true, "none"},
        {StreamAuth::optional, good, true, "token"},
        {StreamAuth::optional, pair, true, "api_key"},
        {StreamAuth::optional, "token=wrong", false, ""},
        {StreamAuth::optional, "token=", false, ""},
        {StreamAuth::optional, "api_key=key-1&secret_key=wrong", false, ""},
        {StreamAuth::optional, "api_key=key-1", false, ""},
        {StreamAuth::optional, "secret_key=secret-1", false, ""},
        {StreamAuth::optional, "api_key=stream-token", false, ""},  // the token is no key
        {StreamAuth::required, "", false, ""},
        {StreamAuth::required, good, true, "token"},
        {StreamAuth::required, pair, true, "api_key"},
        {StreamAuth::required, "token=wrong", false, ""},
        {StreamAuth::off, "", true, "none"},
        {StreamAuth::off, "token=wrong", true, "token"},
        {StreamAuth::off, "api_key=x&secret_key=y", true, "api_key"},
    };
    // The access log callback can run on a server thread. These outlive the servers and collect
    // the lines of all three modes for the check at the end.
    std::mutex mutex;
    std::vector<std::string> access;
    for (const StreamAuth mode : {StreamAuth::optional, StreamAuth::required, StreamAuth::off}) {
        SimServerOptions o;
        o.backend.token = kToken;
        o.stream.auth = mode;
        o.stream.api_key = "key-1";
        o.stream.secret_key = "secret-1";
        o.access_log = [&](const std::string& line) {
            std::lock_guard lock(mutex);
            access.push_back(line);
        };
        SimServer server(o);
        for (const Case& c : cases) {
            if (c.mode != mode) continue;
            const std::string url = server.ws_url() + "/ws/market" + (c.query.empty() ? "" : "?" + c.query);
            SCOPED_TRACE(to_string(mode) + " " + c.query);
            if (!c.accepted) {
                // The braces matter: `Client(url);` as a statement would declare a new variable
                // called url instead of connecting.
                EXPECT_THROW(Client{url}, ConnectionError);
                std::lock_guard lock(mutex);
                // The newest line belongs to the attempt just refused. It is read without waiting,
                // so the server has to log before the client sees the refusal.
                EXPECT_THAT(access.back(), ::testing::EndsWith(" 401"));
                continue;
            }
            Client client(url);
            // The newest connection is the last in the list. The client can be through its
            // handshake before the server lists it, hence the polling.
            ASSERT_TRUE(wait_until([&] {
                const Json state = server.state();
                return !state["connections"].empty() && state["connections"].back()["auth"] == c.kind;
            }));
        }
    }
    std::lock_guard lock(mutex);
    for (const std::string& line : access) {
        // The lines of accepted and refused attempts alike must not contain a configured
        // credential, though the URLs carried them in the query.
        for (const char* secret : {kToken, "key-1", "secret-1"}) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret)));
    }
}

TEST(SimStreamPulses, PulsesCarryEverySymbolAndLeaveOneInTenOutOfTheBook) {
    const std::vector<std::string> symbols = {"OGDC", "HBL", "PPL", "MCB", "UBL"};
    for (const StreamStyle style : {StreamStyle::pulses, StreamStyle::mixed}) {
        SCOPED_TRACE(to_string(style));
        // The real clock reads this wall: it moves only when told, so the
        // prices hold still between pulses.
        auto wall = std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 20, 5, 0));
        SimServerOptions o;
        o.backend.token = kToken;
        MarketOptions m = manual_market(ClockMode::real);
        m.symbols = symbols;
        m.tick_interval = 20ms;
        m.wall = wall;
        o.market = m;
        o.stream.style = style;
        o.stream.pulse_interval = 50ms;
        // Pings and klines are off, so the only frames are the market's own and the mark.
        o.stream.app_ping = 0ms;
        o.stream.klines = false;
        SimServer server(o);
        Client client(server.ws_url() + "/ws/market");
        ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
        // The wall moves a second at each look until every symbol has printed.
        ASSERT_TRUE(wait_until([&] {
            // The polling itself moves time on. Once the wait succeeds nothing advances the wall
            // any more, and the prices stand still from there.
            wall->advance(1s);
            // last_price is empty until the symbol has printed for the first time.
            return std::all_of(symbols.begin(), symbols.end(), [&](const std::string& s) { return server.market()->last_price(s); });
        }));
        // Five steps (none with a print now) for the wall's last move, then
        // a mark: the pulses after it see every book.
        std::this_thread::sleep_for(100ms);
        server.send(Socket::market, R"({"type":"mark"})");
        std::map<std::string, int> types;
        std::map<std::string, double> tick_prices;  // latest market_ticks price
        std::map<std::string, int> left_out;         // symbol -> pulses without its book
        int pulses = 0;
        bool marked = false;
        while (pulses < 10) {
            const core::WebSocketEvent event = client.receive();
            ASSERT_EQ(event.kind, Kind::text);
            const Json frame = Json::parse(event.data);
            const std::string type = frame["type"];
            ++types[type];
            if (type == "market_ticks") {
                for (const auto& [symbol, tick] : frame["ticks"].items()) tick_prices[symbol] = tick["price"];
            }
            if (type == "mark") marked = true;
            if (type != "hb") continue;
            // Holds for pulses before the mark as well, since every symbol had a price before the
            // mark was sent, and an earlier pulse would have to carry them all too.
            ASSERT_EQ(frame["prices"].size(), symbols.size());
            // Pulses from before the mark may lack a book for another reason, so they must not
            // enter the count.
            if (!marked) continue;
            ++pulses;
            for (const std::string& symbol : symbols) {
                // Comparing with the market's current price is sound only because the wall has
                // stopped; otherwise it could have moved since the pulse was sent.
                EXPECT_EQ(frame["prices"][symbol].get<double>(), *server.market()->last_price(symbol)) << symbol;
                if (style == StreamStyle::mixed) {
                    EXPECT_EQ(frame["prices"][symbol].get<double>(), tick_prices[symbol]) << symbol;
                }
                // A book is left out as a whole: a bid without an ask, or the reverse, is an
                // error.
                ASSERT_EQ(frame["bid"].contains(symbol), frame["ask"].contains(symbol)) << symbol;
                if (!frame["bid"].contains(symbol)) {
                    ++left_out[symbol];
                } else {
                    EXPECT_LT(frame["bid"][symbol].get<double>(), frame["ask"][symbol].get<double>()) << symbol;
                }
            }
        }
        // Ten pulses in a row: each symbol lacks its book in exactly one.
        for (const std::string& symbol : symbols) EXPECT_EQ(left_out[symbol], 1) << symbol;
        if (style == StreamStyle::pulses) {
            EXPECT_EQ(types["market_ticks"], 0);
            EXPECT_EQ(types["market_prices"], 0);
        } else {
            EXPECT_GT(types["market_ticks"], 0);
            // One fewer than the pulses is accepted, because the loop stops right at the tenth
            // pulse and may leave a market_prices frame unread.
            EXPECT_GE(types["market_prices"], pulses - 1);
        }
    }
    // The other two clocks are turned down when the server is constructed, before a client could
    // connect. The message names the clock, so the full text is checked for both.
    for (const ClockMode clock : {ClockMode::compressed, ClockMode::manual}) {
        SimServerOptions o;
        o.market = manual_market(clock);
        o.stream.style = StreamStyle::mixed;
        EXPECT_ERROR(SimServer{o}, ValueError,
                     "the mixed stream style needs the real clock: pulses carry no time, so clients stamp them when they "
                     "arrive and a " + to_string(clock) + " clock would put them out of step with the ticks");
    }
}

TEST(SimStreamSubscriptions, SubscribeMessagesAreAnsweredAndLimitedWhenAsked) {
    for (const bool enforce : {false, true}) {
        SCOPED_TRACE(enforce ? "limits" : "no limits");
        std::mutex mutex;
        std::vector<std::string> access;
        SimServerOptions o;
        o.backend.token = kToken;
        o.stream.app_ping = 0ms;
        o.stream.enforce_limits = enforce;
        o.access_log = [&](const std::string& line) {
            std::lock_guard lock(mutex);
            access.push_back(line);
        };
        SimServer server(o);
        const std::string url = server.ws_url() + "/ws/market";
        std::vector<std::unique_ptr<Client>> clients;
        // Five connections from one address are as many as the limits allow, so the next one is
        // the first to be refused.
        for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(url));
        ASSERT_TRUE(server.wait_for_connections(Socket::market, 5));
        // Stays valid when the vector grows or loses its last element, because the clients
        // themselves live on the heap.
        Client& first = *clients.front();
        struct Case {
            std::string message;
            std::vector<std::string> answers;
        };
        // A valid request gets one answer for each symbol, with the name in upper case. A
        // malformed one gets a single error, and a request without an id is answered with null.
        // The id comes back with its type kept, number or text. This server has no market, so any
        // symbol name is accepted.
        const Case cases[] = {
            {R"({"type":"subscribe","requestId":7,"symbols":["ogdc","HBL"]})",
             {R"({"type":"subscribeResponse","requestId":7,"status":"success","subscriptionKey":"REG:OGDC"})",
              R"({"type":"subscribeResponse","requestId":7,"status":"success","subscriptionKey":"REG:HBL"})"}},
            {R"({"type":"subscribe","requestId":"r2","symbols":"OGDC"})",
             {R"({"type":"subscribeResponse","requestId":"r2","status":"error","message":"symbols must be a non-empty list"})"}},
            {R"({"type":"subscribe","symbols":[5]})",
             {R"({"type":"subscribeResponse","requestId":null,"status":"error","message":"a symbol must be text"})"}},
        };
        for (const Case& c : cases) {
            first.send(c.message);
            for (const std::string& want : c.answers) {
                const core::WebSocketEvent got = first.receive();
                EXPECT_EQ(got.data, want) << c.message;
            }
        }
        // 18 more fill the connection's 20; the 21st is refused under the limits.
        Json many = Json{{"type", "subscribe"}, {"requestId", 9}, {"symbols", Json::array()}};
        // S0 to S18 are 19 new symbols. With OGDC and HBL from the first case that makes 21.
        for (int i = 0; i < 19; ++i) many["symbols"].push_back("S" + std::to_string(i));
        first.send(core::json::dump_compact(many));
        std::vector<std::string> statuses;
        for (int i = 0; i < 19; ++i) statuses.push_back(Json::parse(first.receive().data)["status"]);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "success"), enforce ? 18 : 19);
        if (enforce) {
            // Symbols are taken in the order given, so the refused one is the last, S18.
            EXPECT_EQ(statuses.back(), "error");
        }
        // A message of an unknown type is only counted, and the connection lives on, also after a
        // refused subscription.
        first.send(R"({"type":"hello"})");
        ASSERT_TRUE(wait_until([&] { return server.state()["connections"][0]["unknown_in"] == 1; }));
        EXPECT_EQ(server.state()["connections"][0]["subscriptions"].size(), enforce ? 20u : 21u);

        // A sixth connection of the same address.
        if (enforce) {
            // The limit on connections applies during the handshake, so the client's constructor
            // throws.
            EXPECT_THROW(Client{url}, ConnectionError);
            {
                std::lock_guard lock(mutex);
                EXPECT_THAT(access.back(), ::testing::EndsWith(" 429"));
            }
            clients.pop_back();  // closes one: room again
            // The server notices the closed connection with a delay. Connecting again before that
            // would run into the limit once more.
            ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::market) == 4; }));
        }
        // With the limits on, this takes the freed fifth place. Without them nothing was removed,
        // and it is the sixth.
        clients.push_back(std::make_unique<Client>(url));
        EXPECT_TRUE(wait_until([&] { return server.open_connections(Socket::market) == (enforce ? 5u : 6u); }));
    }
}

// A subscription to a symbol the market does not stream is refused by name
// in the two forms the clients read: the pulse client's subscribeResponse
// and the bar stream feed's error message. The request's other symbols are
// accepted and keep streaming.
TEST(SimStreamSubscriptions, ASymbolTheMarketDoesNotStreamIsRefusedByNameWhileTheOthersStream) {
    SimServerOptions o;
    o.backend.token = kToken;
    o.stream.app_ping = 0ms;
    o.stream.klines = false;
    o.market = manual_market();
    SimServer server(o);
    Client client(server.ws_url() + "/ws/market");
    client.send(R"({"type":"subscribe","requestId":7,"symbols":["OGDC","xyzq","TRG"]})");
    // The request says "xyzq", while the refusal gives the name in upper case, like the accepted
    // symbols.
    const std::string refusal = "unknown symbol XYZQ: not streamed here (streamed: OGDC, HBL)";
    const std::string trg = "unknown symbol TRG: not streamed here (streamed: OGDC, HBL)";
    // The answers follow the order of the request: one frame for OGDC, then two for each refused
    // symbol. The positions matter further down, where got[1] and got[2] are the two forms of the
    // XYZQ refusal.
    const std::vector<std::string> answers{
        R"({"type":"subscribeResponse","requestId":7,"status":"success","subscriptionKey":"REG:OGDC"})",
        R"({"type":"subscribeResponse","requestId":7,"status":"error","subscriptionKey":"REG:XYZQ","message":")" + refusal + R"("})",
        R"({"type":"error","message":")" + refusal + R"("})",
        R"({"type":"subscribeResponse","requestId":7,"status":"error","subscriptionKey":"REG:TRG","message":")" + trg + R"("})",
        R"({"type":"error","message":")" + trg + R"("})",
    };
    std::vector<std::string> got;
    for (std::size_t i = 0; i < answers.size(); ++i) got.push_back(client.receive().data);
    EXPECT_EQ(got, answers);
    // Refused symbols leave no trace in the connection's subscriptions.
    EXPECT_EQ(server.state()["connections"][0]["subscriptions"], Json::array({"OGDC"}));

    // OGDC keeps streaming on that connection.
    bool ogdc = false;
    // A step need not bring a tick for OGDC, so up to 50 are tried.
    for (int step = 0; step < 50 && !ogdc; ++step) {
        server.step_market();
        if (const std::optional<Json> ticks = client.next_of("market_ticks")) ogdc = (*ticks)["ticks"].contains("OGDC");
    }
    EXPECT_TRUE(ogdc);

    // What the clients' own message handling makes of the refusal.
    utils::logger::LogCapture capture;
    data::bar_stream_feed::BarStreamFeed feed(
        {.symbols = std::vector<std::string>{"OGDC", "XYZQ"}, .websocket_url = server.ws_url() + "/ws/market"});
    // The handler is called directly with the frame received above; the feed is not started and
    // opens no connection.
    feed._handle_shard_message(Json::parse(got[2]));
    EXPECT_TRUE(capture.contains("WebSocket error from shard: " + refusal));
    testing::TempDir dir;
    data::pulse_client::PulseClientOptions p;
    p.ws_url = server.ws_url() + "/ws/market";
    const std::string cache = (dir.path() / "cache.db").string();
    const std::string base = server.url() + "/psx";
    p.gateway_factory = [cache, base]() -> std::unique_ptr<data::data_service::DataService> {
        return std::make_unique<data::terminal_gateway::TerminalGateway>(data::terminal_gateway::GatewayOptions{
            .base_url = base, .timeout = 2s, .cache = std::make_shared<data::ttl_cache::TtlCache>(cache)});
    };
    LoopThread loop;  // outlives the client
    data::pulse_client::PSXPulseClient pulse(p);
    // got[1] is the subscribeResponse form, the one the pulse client understands. The client is
    // not started either, and the coroutine runs on the loop thread.
    Spawned<void> handling(loop.executor(), [&pulse, &got]() -> asio::awaitable<void> { co_await pulse.handle_message(got[1]); });
    ASSERT_TRUE(handling.wait());
    handling.get();
    // The pulse client's log names the request id, 7, and not the symbol.
    EXPECT_TRUE(capture.contains("❌ Subscription failed: 7"));
}

}  // namespace
}  // namespace norvik::sim
