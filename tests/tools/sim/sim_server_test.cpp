// The simulator's server: what it records, how it answers, its two
// WebSocket endpoints and the scripted faults.
#include "norvik_sim/sim_server.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/blocking_websocket.hpp"
#include "support/spawn.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvik::testing::BlockingWebSocket;
using ::testing::HasSubstr;
using Kind = core::WebSocketEvent::Kind;

// Runs a simulator server inside the test process and talks to it over real HTTP and WebSocket
// connections. The fixture holds a manual clock, a server reading that clock and an HTTP client,
// all built anew for each test, so recorded requests and connection counts begin at zero. A test
// sets something off on the server object (a cash change, a fault, a socket script) and checks
// what arrives at the client. The server counts connections on its own side, so tests wait for
// that count before they push frames. The connection cap and the load mode need other options, so
// those tests build their own servers.
constexpr const char* kToken = "sim-token-1";

class SimServerTest : public ::testing::Test {
protected:
    // 05:15 UTC is 10:15 at +05:00, the timestamp the market status test expects. The clock moves
    // only when told, so that text can be compared exactly.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    // The initializer reads `clock`, and members are built in the order they are declared, so this
    // has to stay below it.
    SimServer server{{.backend = {.token = kToken, .clock = clock}}};
    core::http::Client http{};
    core::http::Headers auth() const { return {{"X-Ardent-Token", kToken}}; }

    // `target` is a path on the server, or a whole ws:// URL.
    // With a ping interval, keep-alive pings go out that often and one
    // unanswered for 300 ms ends the connection.
    std::unique_ptr<BlockingWebSocket> connect(const std::string& target, core::Duration ping_interval = 0s) {
        core::WebSocketOptions options;
        options.ping_interval = ping_interval;
        // Short enough that a server which stops answering pings shows within the 700 ms the
        // silence test listens for.
        options.ping_timeout = 300ms;
        // A refused handshake comes out of this constructor as a ConnectionError, which the tests
        // of wrong credentials and scripted refusals rely on.
        return std::make_unique<BlockingWebSocket>(target.starts_with("ws://") ? target : server.ws_url() + target, options);
    }

    core::WebSocketEvent receive(BlockingWebSocket& ws, core::Duration timeout = 2s) { return ws.receive(timeout); }

    void send_text(BlockingWebSocket& ws, std::string text) { ws.send_text(std::move(text)); }

    // Closes first, with 1 s for it, and then destroys the client. The pointer is taken by
    // reference, so the caller's own is null afterwards.
    void close_client(std::unique_ptr<BlockingWebSocket>& ws) {
        ws->close(1s);
        ws.reset();
    }
};

TEST_F(SimServerTest, RecordsEachRequestAsSent) {
    core::http::Request request;
    request.method = core::http::Method::Post;
    // The escaped slash keeps "a/b" within one path segment. The record must hold the path still
    // escaped, while the backend files the report under the decoded id.
    request.url = server.url() + "/bots/a%2Fb/portfolio";
    // "z" before "a" shows that the order sent is kept and not sorted. The space checks both
    // views: %20 in the raw query, a plain space in the parsed one.
    request.query = {{"z", "1"}, {"a", "x y"}};
    request.headers = {{"X-Ardent-Token", kToken}, {"Content-Type", "application/json"}, {"X-Extra", "v"}};
    request.body = R"({"equity":1,"cash":1,"positions_value":0,"initial_cash":1})";
    const core::http::Response response = http.request(request);
    EXPECT_EQ(response.status, 204);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/bots/a%2Fb/portfolio");
    EXPECT_EQ(requests[0].raw_query, "z=1&a=x%20y");
    EXPECT_EQ(requests[0].query, (Fields{{"z", "1"}, {"a", "x y"}}));
    // Sent as "X-Extra" and looked up in lower case: the lookup must not depend on the case of the
    // name.
    EXPECT_EQ(requests[0].header("x-extra"), "v");
    EXPECT_EQ(requests[0].body, *request.body);
    // The bot id is one opaque segment.
    EXPECT_EQ(server.backend().last_reported("a/b")["equity"], 1);
}

TEST_F(SimServerTest, AnswersAuthenticationAndUnknownRoutes) {
    struct Case {
        core::http::Method method;
        std::string path;
        core::http::Headers headers;
        int status;
    };
    // The table separates failures that are easily mixed up: 401 for a missing or wrong token, 404
    // for an unknown path or order, 405 for a known path with the wrong method, and 422 for a body
    // that fails validation. "/health" answers without a token, and a Bearer header works as well
    // as the token header.
    const std::vector<Case> cases = {
        {core::http::Method::Get, "/health", {}, 200},
        {core::http::Method::Get, "/market/status", {}, 401},
        {core::http::Method::Get, "/market/status", {{"X-Ardent-Token", "wrong"}}, 401},
        {core::http::Method::Get, "/market/status", {{"Authorization", std::string("Bearer ") + kToken}}, 200},
        {core::http::Method::Get, "/market/status", auth(), 200},
        {core::http::Method::Get, "/nowhere", auth(), 404},
        {core::http::Method::Delete, "/executions", auth(), 405},
        {core::http::Method::Delete, "/orders/ord-404", auth(), 404},
        {core::http::Method::Post, "/orders", auth(), 422},
    };
    for (const auto& c : cases) {
        core::http::Request request;
        request.method = c.method;
        request.url = server.url() + c.path;
        request.headers = c.headers;
        // Valid JSON with a side that is neither BUY nor SELL and no quantity, so the request
        // passes authentication and routing and fails only on its content.
        if (c.method == core::http::Method::Post) request.body = R"({"symbol": "OGDC", "side": "HOLD"})";
        EXPECT_EQ(http.request(request).status, c.status) << c.path;
    }
    const Json status = http.get(server.url() + "/market/status", {}, auth()).json();
    EXPECT_EQ(status.size(), 12u);
    EXPECT_EQ(status["is_open"], false);
    EXPECT_EQ(status["timestamp"], "2025-10-20T10:15:00+05:00");
    // The override takes effect at once, with the clock still at the same instant.
    server.backend().set_market_open(true);
    EXPECT_EQ(http.get(server.url() + "/market/status", {}, auth()).json()["can_trade"], true);
}

TEST_F(SimServerTest, RouteFaultsApplyInOrderAndRunOut) {
    // The "*" matches the bot id segment. Every fault here has a count of 1, so three requests use
    // them up in the order added and the fourth gets the real answer.
    server.add_fault({.path = "/bots/*/state", .action = RouteFault::Action::status, .status = 503,
                      .body = R"({"detail":"busy"})", .count = 1});
    server.add_fault({.path = "/bots/*/state", .action = RouteFault::Action::empty, .count = 1});
    // For a redirect the body field carries the Location header. The client reports the 302
    // instead of following it, so nothing has to listen at that address.
    server.add_fault({.path = "/bots/*/state", .action = RouteFault::Action::redirect, .body = "http://127.0.0.1:1/",
                      .count = 1});
    const std::string url = server.url() + "/bots/b1/state";
    core::http::Response first = http.get(url, {}, auth());
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, R"({"detail":"busy"})");
    core::http::Response second = http.get(url, {}, auth());
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "");
    core::http::Response third = http.get(url, {}, auth());
    EXPECT_EQ(third.status, 302);
    EXPECT_EQ(third.headers.get("Location"), "http://127.0.0.1:1/");
    EXPECT_EQ(http.get(url, {}, auth()).json()["bot_id"], "b1");
    // Requests answered by a fault are recorded too: three faulted and one served.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(SimServerTest, AccountSocketPushesCashChangesToTheRightCredentials) {
    for (const std::string target : {"/ws/account_updates/me?token=wrong&account_id=SIM-PAPER-1",
                                     "/ws/account_updates/me?token=sim-token-1&account_id=OTHER",
                                     "/ws/account_updates/me"}) {
        // A wrong token, a wrong account and no credentials at all are each refused during the
        // handshake.
        EXPECT_THROW(connect(target), ConnectionError) << target;
    }
    // The base URL ends in a slash on purpose: the client's own URL builder has to cope with it
    // and still reach the endpoint.
    auto ws = connect(client::account_updates_url(server.url() + "/", kToken, "SIM-PAPER-1"));
    // Refused attempts count as well: three refusals and this connection make 4.
    ASSERT_TRUE(server.wait_for_connections(Socket::account, 4));
    EXPECT_EQ(receive(*ws, 100ms).kind, Kind::timeout);  // nothing on connect
    server.backend().set_cash(1'050'000.0);
    const core::WebSocketEvent update = receive(*ws);
    ASSERT_EQ(update.kind, Kind::text);
    const Json frame = Json::parse(update.data);
    EXPECT_EQ(frame["event"], "ACCOUNT_UPDATE");
    EXPECT_EQ(frame["account_id"], "SIM-PAPER-1");
    EXPECT_EQ(frame["new_cash"], 1'050'000.0);

    // A fill announces the new cash too.
    server.backend().set_market_open(true);
    // With the market open and a price set, the order below fills at once, which is what sends the
    // second update.
    server.backend().set_price("OGDC", 100.0);
    http.post_json(server.url() + "/orders", Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 10}}, auth());
    const core::WebSocketEvent fill = receive(*ws);
    ASSERT_EQ(fill.kind, Kind::text);
    EXPECT_EQ(Json::parse(fill.data)["reason"], "order_filled");
    // 10 shares at 100 cost 1,000, and a further 1.5 is charged: 1,050,000 - 1,000 - 1.5 =
    // 1,048,998.5. A double holds that value exactly, so plain equality works.
    EXPECT_EQ(Json::parse(fill.data)["new_cash"], 1'050'000.0 - 1'000.0 - 1.5);
    EXPECT_EQ(server.connection_count(Socket::account), 4u);
}

TEST_F(SimServerTest, SocketScriptsRefuseSilenceCloseAndDrop) {
    // The credentials in the URL are right, so the refusal can only come from the script.
    server.script(Socket::account, {.refuse_status = 503});
    EXPECT_THROW(connect("/ws/account_updates/me?token=sim-token-1&account_id=SIM-PAPER-1"), ConnectionError);

    // This script takes the place of the refusing one, so the next handshake succeeds.
    server.script(Socket::account, {.silence = true});
    // Silence: no frames, but keep-alive pings are still answered.
    auto silent = connect("/ws/account_updates/me?token=sim-token-1&account_id=SIM-PAPER-1", 100ms);
    ASSERT_TRUE(server.wait_for_connections(Socket::account, 2));
    server.backend().set_cash(5.0);
    // 700 ms spans several 100 ms ping intervals and more than two 300 ms ping time-outs. Still
    // being open after that shows the pongs came back, and the time-out shows the cash change was
    // held back.
    EXPECT_EQ(receive(*silent, 700ms).kind, Kind::timeout);
    EXPECT_TRUE(silent->is_open());

    server.close(Socket::account, 1001);
    const core::WebSocketEvent closed = receive(*silent);
    EXPECT_EQ(closed.kind, Kind::closed);
    EXPECT_EQ(closed.close_code, 1001);

    auto market = connect("/ws/market");
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
    // A drop ends the connection without a close frame, so the client sees a failure and not a
    // close with a code.
    server.drop(Socket::market);
    EXPECT_EQ(receive(*market).kind, Kind::failed);
}

TEST_F(SimServerTest, MarketSocketPushesFramesAndAnswersPings) {
    // A wrong token is refused even though a client with no token is let in further down.
    EXPECT_THROW(connect("/ws/market?token=wrong"), ConnectionError);
    // These frames go out in this order as soon as a client connects. The `true` marks the second
    // as binary.
    server.script(Socket::market, {.on_connect = {{R"({"type":"market_ticks","ticks":{}})"}, {"\x01\x02", true}}});
    auto ws = connect("/ws/market?token=sim-token-1");
    // The client may finish its handshake before the server has counted it.
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 2));
    EXPECT_EQ(server.last_target(Socket::market), "/ws/market?token=sim-token-1");
    const core::WebSocketEvent first = receive(*ws);
    EXPECT_EQ(first.kind, Kind::text);
    EXPECT_EQ(first.data, R"({"type":"market_ticks","ticks":{}})");
    const core::WebSocketEvent second = receive(*ws);
    EXPECT_EQ(second.kind, Kind::binary);
    EXPECT_EQ(second.data, "\x01\x02");

    send_text(*ws, R"({"type":"ping","timestamp":42})");
    EXPECT_EQ(receive(*ws).data, R"({"type":"pong","timestamp":42})");
    // A ping that has been answered is still kept among the received messages.
    EXPECT_EQ(server.wait_for_message(Socket::market), R"({"type":"ping","timestamp":42})");

    server.send(Socket::market, R"({"type":"hb","prices":{"OGDC":101.5}})");
    EXPECT_EQ(receive(*ws).data, R"({"type":"hb","prices":{"OGDC":101.5}})");
    // Anonymous clients are accepted.
    auto anonymous = connect("/ws/market");
    EXPECT_TRUE(anonymous->is_open());
    close_client(ws);
    close_client(anonymous);
}

TEST(SimServerLimits, ConnectionsBeyondTheLimitAreRefusedAndEachRefusalIsLogged) {
    std::mutex mutex;
    std::vector<std::string> refusals;
    // With a cap of one, the single WebSocket below uses up all the room, and a plain HTTP request
    // counts against the same cap.
    SimServerOptions options{.backend = {.token = kToken}, .max_connections = 1};
    // The callback may run on a server thread while the test reads the list, hence the mutex. Both
    // are declared before the server so that they outlive it.
    options.refusal_log = [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        refusals.push_back(line);
    };
    SimServer server(std::move(options));
    auto ws = std::make_unique<BlockingWebSocket>(server.ws_url() + "/ws/market");
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
    core::http::Client http;
    // The connection itself is turned away, so the client gets an exception and no HTTP status.
    // The log is read straight afterwards without waiting, so the line has to be written before
    // the client notices.
    EXPECT_THROW(http.get(server.url() + "/health"), ConnectionError);
    {
        const std::lock_guard lock(mutex);
        ASSERT_FALSE(refusals.empty());
        EXPECT_THAT(refusals.front(), ::testing::MatchesRegex("connection from 127\\.0\\.0\\.1:[0-9]+ turned away: 1 "
                                                              "connections are open, the cap \\(--max-connections\\)"));
    }
    // Frees the one slot, but the server learns of it a little later, so the request is retried.
    ws.reset();
    // Once the socket has gone, requests are served again.
    EXPECT_TRUE(norvik::testing::wait_until([&] {
        // A refusal here only means the slot is not free yet. Letting the exception out would end
        // the wait early.
        try {
            return http.get(server.url() + "/health").status == 200;
        } catch (const ConnectionError&) {
            return false;
        }
    }));
}

// The load mode: steps without the tick interval's pacing.
class SimServerLoad : public ::testing::Test {
protected:
    // A load of 0 means no pacing at all; a positive load is a rate in ticks a second. Three
    // symbols make each step one frame of three ticks, which the tests count on.
    static SimServerOptions options(double load) {
        MarketOptions m;
        m.symbols = {"OGDC", "HBL", "KEL"};
        m.clock = ClockMode::compressed;
        m.tick_interval = 10ms;  // sim time a step
        m.start = core::DateTime::utc(2025, 10, 20, 5, 0);
        m.mode = MarketMode::open;
        m.load = load;
        SimServerOptions o{.backend = {.token = kToken}, .market = m};
        o.stream.klines = false;  // every frame a "market_ticks" one
        o.stream.app_ping = 0s;
        return o;
    }
};

TEST_F(SimServerLoad, UnpacedItWaitsForAClientThatStopsReadingAndSkipsNoStep) {
    SimServer server(options(0.0));
    // The client reads only when asked (it holds at most 16 messages unreceived).
    core::WebSocketOptions quiet;
    quiet.ping_interval = 0s;
    BlockingWebSocket ws(server.ws_url() + "/ws/market", quiet);
    // The market stops stepping once the connection's queue is full, instead of overflowing it.
    ASSERT_TRUE(norvik::testing::wait_until(
        [&] {
            // Unpaced, the count climbs all the time, so the same count 50 ms apart means the
            // market has stopped to wait.
            const std::int64_t frames = server.market()->frames_emitted();
            std::this_thread::sleep_for(50ms);
            return server.market()->frames_emitted() == frames;
        },
        5s))
        << "the load did not wait for the client";
    // Waiting must not be confused with giving up on the client: it was not counted as slow and is
    // still connected.
    EXPECT_EQ(server.slow_consumers(), 0u);
    EXPECT_EQ(server.open_connections(Socket::market), 1u);
    // Then every step reaches the client, in order: one tick per symbol, 10 ms of sim time apart.
    std::int64_t previous = 0;
    // Reading makes room in the queue, so the market resumes while this loop runs.
    for (int i = 0; i < 500; ++i) {
        const core::WebSocketEvent event = ws.receive(2s);
        ASSERT_EQ(event.kind, Kind::text) << "frame " << i;
        const core::json::Json frame = core::json::parse(event.data);
        ASSERT_EQ(frame["ticks"].size(), 3u) << event.data;
        // Steps are 10 ms of sim time apart, so one lost frame would show as a gap of 20.
        const std::int64_t at = frame["ticks"]["OGDC"]["timestamp_ms"].get<std::int64_t>();
        if (i > 0) {
            EXPECT_EQ(at - previous, 10) << "frame " << i;
        }
        previous = at;
    }
    EXPECT_EQ(server.slow_consumers(), 0u);
    ws.close(1s);
}

TEST_F(SimServerLoad, PacedItNeverRunsAheadOfItsRate) {
    // Taken before the server exists, and the print count is read before the end time, so the
    // elapsed time can only come out too long and the bound cannot fail through timing.
    const auto started = std::chrono::steady_clock::now();
    SimServer server(options(3000.0));  // ticks a second: 1,000 frames of 3
    ASSERT_TRUE(norvik::testing::wait_until([&] { return server.market()->prints_emitted() >= 300; }, 5s));
    const std::int64_t prints = server.market()->prints_emitted();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(prints % 3, 0);
    // The extra 3 allows for one whole step at time zero. At 3,000 ticks a second, 300 prints need
    // at least (300 - 3) / 3,000 = 0.099 s.
    EXPECT_LE(static_cast<double>(prints), 3000.0 * elapsed + 3.0);
}

}  // namespace
}  // namespace norvik::sim
