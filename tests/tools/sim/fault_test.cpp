// Fault rules of the simulator: their text form, how HTTP, WebSocket and
// listen rules apply, and the control API that adds them at run time.
#include "norvik_sim/fault_rules.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/blocking_websocket.hpp"
#include "support/spawn.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::json::Json;
using norvik::testing::BlockingWebSocket;
using norvik::testing::wait_until;
using ::testing::HasSubstr;

// Checks the parser field by field, then the exact text of its errors, since rule writers see
// those messages.
TEST(FaultRuleText, ReadsTargetsActionsParametersAndTiming) {
    const FaultRule a = parse_fault("ws.market silence after=10s for=150s conn=2");
    EXPECT_EQ(a.target, FaultTarget::ws_market);
    EXPECT_EQ(a.action, "silence");
    EXPECT_EQ(a.after_seconds, 10.0);
    EXPECT_EQ(a.for_seconds, 150.0);
    EXPECT_EQ(a.conn, 2);
    // Silence lasts over a window, so it is a state and not an event; drop, further down, happens
    // at a moment and is one.
    EXPECT_FALSE(a.is_event());

    const FaultRule b = parse_fault("http /psx/klines/* status=429 count=3 retry_after=2");
    EXPECT_EQ(b.target, FaultTarget::http);
    EXPECT_EQ(b.path, "/psx/klines/*");
    EXPECT_EQ(b.action, "status");
    // The short form status=429 gives both the action and its parameter, which is stored under
    // "code".
    EXPECT_EQ(b.number("code", 0), 429);
    EXPECT_EQ(b.number("retry_after", 0), 2);
    EXPECT_EQ(b.count, 3);

    const FaultRule c = parse_fault("ws.account drop after=msg=5 every=2m");
    EXPECT_TRUE(c.is_event());
    // After msg= the value counts frames and lands in after_events, while a plain duration goes to
    // after_seconds. Here every is a time: 2m reads as 120 seconds.
    EXPECT_EQ(c.after_events, 5);
    EXPECT_EQ(c.every, 120.0);

    // The sim: prefix puts the wait on the simulated clock, in a field of its own, so 1h gives
    // 3600 there.
    EXPECT_EQ(parse_fault("listen refuse after=sim:1h for=500ms").after_sim_seconds, 3600.0);
    // The refuse short form keeps its number under "status", unlike the http status action, which
    // uses "code".
    EXPECT_EQ(parse_fault("ws.market refuse=503").number("status", 0), 503);
    // The JSON form says the same.
    const FaultRule d = fault_from_json(Json{{"target", "http"}, {"path", "/market/status"}, {"action", "delay"}, {"sec", 8}});
    EXPECT_EQ(d.action, "delay");
    EXPECT_EQ(d.number("sec", 0), 8.0);
    // The JSON form also takes a whole text rule under "rule".
    EXPECT_EQ(fault_from_json(Json{{"rule", "ws.market drop"}}).action, "drop");

    struct Bad {
        const char* text;
        const char* message;
    };
    const Bad bad[] = {
        {"", "fault rule: empty"},
        {"udp drop", "fault rule: unknown target 'udp' (ws.market, ws.account, http, listen)"},
        {"http status=500", "fault rule: http needs a path such as /psx/*"},
        {"ws.market explode", "fault rule: unknown WebSocket action 'explode'"},
        {"http /x drop", "fault rule: unknown http action 'drop'"},
        {"http /x status", "fault rule: status needs code=300..599"},
        {"ws.market drop after=soon", "fault rule: after must be a duration such as 30s, not 'soon'"},
        {"ws.market drop count=-1", "fault rule: count must be a whole number, not '-1'"},
        {"ws.market drop prob=2", "fault rule: prob must be between 0 and 1"},
        {"ws.market garbage kind=bad", "fault rule: unknown garbage kind 'bad'"},
        {"ws.market drop oops", "fault rule: expected key=value, not 'oops'"},
    };
    // Each text must throw ValueError with its exact message; another exception type would escape
    // the loop and fail the test.
    for (const Bad& b : bad) {
        try {
            parse_fault(b.text);
            // Without this line a text the parser wrongly accepts would pass unnoticed.
            ADD_FAILURE() << "accepted: " << b.text;
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), b.message) << b.text;
        }
    }
}

// Rules are tried in the order they were added, and the first that fires takes the request. What a
// rule counts is the requests that reach it, so one taken by an earlier rule doesn't advance a
// later rule's nth.
TEST(FaultBookRules, CountNthEveryAndWindowsDecideWhichRequestsAreHit) {
    FaultBook book;
    const auto first = book.add(parse_fault("http /orders status=503 count=2"));
    const auto third = book.add(parse_fault("http /orders* status=500 nth=3"));
    const auto other = book.add(parse_fault("http /psx/* malformed every=2"));
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        const auto rule = book.match_http("/orders");
        // Both rules that can match /orders are status rules, so params has "code"; at() would
        // throw for a rule without it.
        seen.push_back(rule ? rule->action + ":" + rule->params.at("code") : "none");
    }
    // The first rule runs out after two; the second hits its third match.
    EXPECT_THAT(seen, ::testing::ElementsAre("status:503", "status:503", "none", "none", "status:500"));
    EXPECT_EQ(book.hits(first), 2);
    EXPECT_EQ(book.hits(third), 1);
    int hit = 0;
    // For an http rule every=2 counts requests, not seconds: six matching requests give three
    // hits.
    for (int i = 0; i < 6; ++i) hit += book.match_http("/psx/symbols") ? 1 : 0;
    EXPECT_EQ(hit, 3);
    EXPECT_EQ(book.hits(other), 3);
    EXPECT_FALSE(book.match_http("/market/status"));

    // A rule that waits for requests, and one whose window has passed.
    book.clear();
    book.add(parse_fault("http /x reset after=req=2"));
    book.add(parse_fault("http /y reset for=0s"));
    // With after=req=2 the first two matching requests pass untouched and the third is hit.
    EXPECT_FALSE(book.match_http("/x"));
    EXPECT_FALSE(book.match_http("/x"));
    EXPECT_TRUE(book.match_http("/x"));
    // A window of zero seconds is over by the time of the first request.
    EXPECT_FALSE(book.match_http("/y"));
    EXPECT_TRUE(book.remove(book.list()[0]["id"].get<std::int64_t>()));
    // One rule is left after one removal, so the /y rule was still listed although its window had
    // passed. Rules that can no longer fire stay until they are removed or cleared.
    EXPECT_EQ(book.list().size(), 1u);
}

// The second argument of due_events is the frame count that after=msg= is measured against; the
// test raises it by hand through 0, 2, 3 and 10. A rule without every= is handed out once and is
// then spent.
TEST(FaultBookRules, EventsFireOnceUnlessRepeatedAndWaitForTheirFrames) {
    FaultBook book;
    book.add(parse_fault("ws.market drop"));
    book.add(parse_fault("ws.market close code=1011 after=msg=3"));
    auto due = book.due_events(0, 0, 0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].action, "drop");
    // At two frames the drop has already fired and the close still waits for its third.
    EXPECT_TRUE(book.due_events(0, 2, 0).empty());
    due = book.due_events(0, 3, 0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].number("code", 0), 1011);
    // The count is well past three, but the close was handed out at three and doesn't come back.
    EXPECT_TRUE(book.due_events(0, 10, 0).empty());
}

// Runs a whole SimServer and talks to it over real HTTP and WebSocket connections. Tests add rules
// either directly through server.add_rule or through the control API by way of admin(), then look
// at what a client receives. A derived fixture can pass its own market options to the second
// constructor.
class FaultServerTest : public ::testing::Test {
protected:
    static constexpr const char* kToken = "sim-token-f";
    static constexpr const char* kAdmin = "admin-token-f";
    // The default market starts at 05:00 UTC, which is 10:00 in Karachi on a Monday.
    FaultServerTest() : FaultServerTest(MarketOptions{.symbols = {"OGDC"}, .start = core::DateTime::utc(2025, 10, 20, 5, 0)}) {}
    explicit FaultServerTest(MarketOptions market) : server(make_options(std::move(market))) {}

    // Must stay above server: server's initialiser calls make_options, which copies this pointer
    // into the backend's options. Declared later, it would be read before it was constructed.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    SimServer server;
    core::http::Client http{};

    // Not static, because it reads clock. The account token and the admin token are set to
    // different values so that a test can show one doesn't stand in for the other.
    SimServerOptions make_options(MarketOptions market) {
        SimServerOptions o;
        o.backend = {.token = kToken, .clock = clock};
        o.market = std::move(market);
        o.terminal.history_days = 2;
        o.admin_token = kAdmin;
        return o;
    }

    core::http::Response admin(core::http::Method method, const std::string& path, const Json& body = Json(),
                               const char* token = kAdmin) {
        core::http::Request request;
        request.method = method;
        request.url = server.url() + path;
        // A null token leaves the header out altogether, which is a different case from sending a
        // wrong one.
        if (token) request.headers.set("X-Sim-Admin", token);
        // The default Json() is null and means no body and no Content-Type.
        if (!body.is_null()) {
            request.headers.set("Content-Type", "application/json");
            request.body = core::json::dump_compact(body);
        }
        return http.request(request);
    }

    std::unique_ptr<BlockingWebSocket> connect(const std::string& path) {
        return std::make_unique<BlockingWebSocket>(server.ws_url() + path);
    }

    void close_client(std::unique_ptr<BlockingWebSocket>& ws) {
        // Closes with a limit of one second and then clears the caller's pointer, so the socket
        // can't be used afterwards.
        ws->close(1s);
        ws.reset();
    }

    // When nothing arrives in time the result is an event of kind timeout. Tests use that to show
    // that no frame was sent.
    core::WebSocketEvent receive(BlockingWebSocket& ws, core::Duration timeout = 2s) { return ws.receive(timeout); }
};

// Every rule has count=1, so each route is asked once for the fault and, where it matters, again
// to see the normal answer return.
TEST_F(FaultServerTest, HttpRulesChangeTheAnswersOfMatchingRoutesOnly) {
    server.add_rule("http /psx/klines/* status=429 count=1 retry_after=3");
    server.add_rule("http /psx/symbols no_data count=1");
    // Two rules on one route are used up in the order they were added: the first request gets
    // no_data, the second success_false and the third the real symbol list.
    server.add_rule("http /psx/symbols success_false count=1");
    server.add_rule("http /market/status malformed count=1");
    server.add_rule("http /health shape kind=string count=1");

    const auto limited = http.get(server.url() + "/psx/klines/OGDC/1m");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.headers.get("Retry-After").value_or(""), "3");
    // The injected 429 still has a JSON body in the API's shape, with success false.
    EXPECT_EQ(core::json::parse(limited.body)["success"], false);
    EXPECT_EQ(http.get(server.url() + "/psx/klines/OGDC/1m").status, 200);

    EXPECT_EQ(http.get(server.url() + "/psx/symbols").body, R"({"success":true})");
    EXPECT_EQ(http.get(server.url() + "/psx/symbols").body, R"({"success":false,"error":"injected failure"})");
    EXPECT_THAT(http.get(server.url() + "/psx/symbols").body, HasSubstr("OGDC"));

    const auto not_json = http.get(server.url() + "/market/status", {}, {{"X-Ardent-Token", kToken}});
    // A malformed answer must fail to parse, whereas the shape fault below is valid JSON of the
    // wrong type.
    EXPECT_FALSE(core::json::try_parse(not_json.body).has_value());
    EXPECT_EQ(http.get(server.url() + "/health").body, R"("not an object")");

    server.add_rule("http /health reset count=1");
    EXPECT_THROW(core::http::Client().get(server.url() + "/health"), Error);  // a fresh connection: no retry
    EXPECT_EQ(http.get(server.url() + "/health").status, 200);
}

// Walks through the control routes in one session: authentication, rules, state, clock, market
// mode and cash. The order matters, because the state checks count the rules and requests made
// before them.
TEST_F(FaultServerTest, ControlApiNeedsTheAdminTokenAndManagesRulesClockMarketAndCash) {
    EXPECT_EQ(admin(core::http::Method::Get, "/_sim/state", Json(), nullptr).status, 401);
    EXPECT_EQ(admin(core::http::Method::Get, "/_sim/state", Json(), "admin-token-x").status, 401);
    // The account token is valid for the backend's routes but doesn't open the control API.
    EXPECT_EQ(admin(core::http::Method::Get, "/_sim/state", Json(), kToken).status, 401);

    // One request may mix text rules and JSON rules, and the ids come back for both. The listen
    // rule waits an hour so that it can't close the connections this test still needs.
    const auto added = admin(core::http::Method::Post, "/_sim/faults",
                             Json::array({"http /psx/symbols status=503 count=1", Json{{"target", "listen"}, {"action", "accept_close"}, {"count", 0}, {"after", "1h"}}}));
    ASSERT_EQ(added.status, 201) << added.body;
    const Json ids = core::json::parse(added.body)["ids"];
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(http.get(server.url() + "/psx/symbols").status, 503);
    // A bad rule answers 422 and adds nothing: the state below still lists two.
    EXPECT_EQ(admin(core::http::Method::Post, "/_sim/faults", Json{{"rule", "http /x explode"}}).status, 422);

    Json state = core::json::parse(admin(core::http::Method::Get, "/_sim/state").body);
    ASSERT_EQ(state["faults"].size(), 2u);
    // The first rule has used up its count but is still listed, with the 503 above as its one hit.
    EXPECT_EQ(state["faults"][0]["hits"], 1);
    // Requests are counted under method, path and the status that was sent, so injected answers
    // show up here as well.
    EXPECT_EQ(state["http"]["GET /psx/symbols 503"], 1);
    EXPECT_EQ(state["clock"]["mode"], "manual");

    EXPECT_EQ(admin(core::http::Method::Delete, "/_sim/faults/" + std::to_string(ids[0].get<int>())).status, 200);
    EXPECT_EQ(admin(core::http::Method::Delete, "/_sim/faults/999").status, 404);
    // Without an id, DELETE removes all rules, which also takes away the listen rule that was
    // still waiting.
    EXPECT_EQ(admin(core::http::Method::Delete, "/_sim/faults").status, 200);
    EXPECT_TRUE(server.rules().empty());

    // Read just before the request, so the check measures the 90 seconds alone and not an absolute
    // time.
    const core::DateTime before = server.market()->now();
    EXPECT_EQ(admin(core::http::Method::Post, "/_sim/clock", Json{{"action", "advance"}, {"seconds", 90}}).status, 200);
    EXPECT_EQ(server.market()->now(), before + std::chrono::seconds(90));
    EXPECT_EQ(admin(core::http::Method::Post, "/_sim/clock", Json{{"action", "jump"}}).status, 422);

    const auto closed = admin(core::http::Method::Post, "/_sim/market", Json{{"mode", "closed"}});
    // The answer to a mode change already carries the new market status.
    EXPECT_EQ(core::json::parse(closed.body)["is_open"], false);
    EXPECT_EQ(server.market()->mode(), MarketMode::closed);

    auto account = connect("/ws/account_updates/me?token=" + std::string(kToken) + "&account_id=SIM-PAPER-1");
    // Wait until the server has registered the socket. A cash change made earlier could send its
    // frame before anyone is listening.
    ASSERT_TRUE(server.wait_for_connections(Socket::account, 1));
    EXPECT_EQ(admin(core::http::Method::Post, "/_sim/accounts/SIM-PAPER-1/cash", Json{{"delta", -500.0}}).status, 200);
    const auto update = receive(*account);
    ASSERT_EQ(update.kind, core::WebSocketEvent::Kind::text);
    // The account starts with 1,000,000, so a delta of -500 leaves 999,500. A client hears of it
    // by the pushed frame without asking.
    EXPECT_EQ(core::json::parse(update.data)["new_cash"], 999'500.0);
    EXPECT_EQ(admin(core::http::Method::Post, "/_sim/accounts/OTHER/cash", Json{{"set", 1.0}}).status, 404);
    close_client(account);
}

// A market started closed and forced open through the control API. With
// seed 2, OGDC does not print in the first step of the open.
class ForcedOpenTest : public FaultServerTest {
protected:
    // Monday 10:00 in Karachi is inside the calendar's trading hours, so the market is shut here
    // by its forced mode alone.
    ForcedOpenTest()
        : FaultServerTest(MarketOptions{.symbols = {"OGDC"},
                                        .seed = 2,
                                        .start = core::DateTime::utc(2025, 10, 20, 5, 0),
                                        .mode = MarketMode::closed}) {}

    Json orders() { return server.backend().orders(); }
};

// Follows one order from staging to cash: queued while closed, filled at the first step after the
// open, recorded as one execution and announced on the account socket. The fill must not depend on
// the symbol having printed.
TEST_F(ForcedOpenTest, OrdersStagedWhileClosedFillAtTheFirstStepOfTheOpenAndAnnounceTheCash) {
    const auto staged = http.post_json(server.url() + "/orders",
                                       Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 100}, {"bot_id", "b1"}},
                                       {{"X-Ardent-Token", kToken}});
    ASSERT_EQ(staged.status, 201) << staged.body;
    EXPECT_EQ(core::json::parse(staged.body)["order"]["status"], "QUEUED");
    // Three steps with the market closed must produce neither a fill nor a print.
    ASSERT_EQ(admin(core::http::Method::Post, "/_sim/clock", Json{{"action", "step"}, {"n", 3}}).status, 200);
    EXPECT_EQ(orders()[0]["status"], "QUEUED");  // closed: no fill
    EXPECT_FALSE(server.market()->last_price("OGDC"));

    auto account = connect("/ws/account_updates/me?token=" + std::string(kToken) + "&account_id=SIM-PAPER-1");
    // The socket has to be registered before the market opens, or the frame announcing the fill
    // could be missed.
    ASSERT_TRUE(server.wait_for_connections(Socket::account, 1));
    const auto opened = admin(core::http::Method::Post, "/_sim/market", Json{{"mode", "open"}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(core::json::parse(opened.body)["can_trade"], true);
    ASSERT_EQ(admin(core::http::Method::Post, "/_sim/clock", Json{{"action", "step"}}).status, 200);
    // A precondition of the test, not a result. If OGDC printed in this step, the fill could have
    // come from that print and the checks below would no longer show that the model's price is
    // enough. A change to the model's random draws may call for another seed.
    ASSERT_FALSE(server.market()->last_price("OGDC")) << "the seed must leave OGDC without a print in this step";

    // Filled at the model's price all the same, once.
    const double price = server.market()->day("OGDC").last;
    const Json order = orders()[0];
    EXPECT_EQ(order["status"], "FILLED");
    EXPECT_EQ(order["fill_price"], price);
    const Json executions = server.backend().executions();
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0]["order_id"], order["id"]);
    EXPECT_EQ(executions[0]["bot_id"], "b1");
    EXPECT_EQ(executions[0]["side"], "BUY");
    EXPECT_EQ(executions[0]["quantity"], 100);
    EXPECT_EQ(executions[0]["price"], price);
    // The factor 1.0015 is the price plus a commission of 0.15 %. At a price of 200, for example,
    // 100 shares cost 20,000 plus 30, leaving 979,970.
    const double cash = 1'000'000.0 - 100 * price * 1.0015;
    EXPECT_NEAR(server.backend().cash(), cash, 1e-6);
    const auto update = receive(*account);
    ASSERT_EQ(update.kind, core::WebSocketEvent::Kind::text);
    const Json frame = core::json::parse(update.data);
    EXPECT_EQ(frame["reason"], "order_filled");
    EXPECT_EQ(frame["order_id"], order["id"]);
    // The frame's cash must be the balance after the fill, commission included, as the backend
    // itself reports it.
    EXPECT_NEAR(frame["new_cash"].get<double>(), cash, 1e-6);

    // Later steps must not fill the order again: there is still one execution, and no second frame
    // arrives within 100 ms.
    ASSERT_EQ(admin(core::http::Method::Post, "/_sim/clock", Json{{"action", "step"}, {"n", 5}}).status, 200);
    EXPECT_EQ(server.backend().executions().size(), 1u);
    EXPECT_EQ(receive(*account, 100ms).kind, core::WebSocketEvent::Kind::timeout);
    close_client(account);
}

// Takes connections through the WebSocket actions in turn. Rules are cleared between stages,
// because a rule left in the book would act on the frames of the next stage too.
TEST_F(FaultServerTest, WebSocketRulesRefuseSilenceAndDropConnections) {
    server.add_rule("ws.market refuse status=503 count=1");
    EXPECT_THROW(connect("/ws/market"), Error);
    auto ws = connect("/ws/market");
    // One socket is open, yet the count waited for is two: the refused attempt counts as a
    // connection as well.
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 2));

    // Garbage and error frames go out as named; silence holds every frame back.
    server.add_rule("ws.market garbage kind=ticks_list");
    EXPECT_THAT(receive(*ws).data, HasSubstr(R"("ticks":[)"));
    server.add_rule("ws.market error_message message=boom");
    EXPECT_EQ(receive(*ws).data, R"({"type":"error","message":"boom"})");
    server.rules().clear();
    const auto silence = server.add_rule("ws.market silence");
    server.send(Socket::market, R"({"type":"hb"})");
    EXPECT_EQ(receive(*ws, 300ms).kind, core::WebSocketEvent::Kind::timeout);
    // A frame held back by the silence counts as a hit of the rule.
    EXPECT_EQ(server.rules().hits(silence), 1);
    server.rules().clear();
    // The frame sent during the silence is lost, not postponed. Had it been released after the
    // clear, a second heartbeat would be waiting here and the time_skew check below would read it
    // instead of its ticks.
    server.send(Socket::market, R"({"type":"hb"})");
    EXPECT_EQ(receive(*ws).data, R"({"type":"hb"})");

    // time_skew moves timestamp_ms; duplicate sends twice.
    server.add_rule("ws.market time_skew sec=-30");
    server.send(Socket::market, R"({"ticks":{"A":{"timestamp_ms":100000}}})");
    // The skew is given in seconds and applied in milliseconds: 100000 - 30 × 1000 is 70000.
    EXPECT_EQ(receive(*ws).data, R"({"ticks":{"A":{"timestamp_ms":70000}}})");
    server.rules().clear();
    server.add_rule("ws.market duplicate count=1");
    server.send(Socket::market, "twice");
    EXPECT_EQ(receive(*ws).data, "twice");
    EXPECT_EQ(receive(*ws).data, "twice");

    server.add_rule("ws.market close code=1011");
    const auto closed = receive(*ws);
    // The close reaches the client as an event that isn't text and carries the code named in the
    // rule.
    EXPECT_NE(closed.kind, core::WebSocketEvent::Kind::text);
    EXPECT_EQ(closed.close_code, 1011);

    // The first socket was closed by the rule above, so the drop needs a new one.
    auto second = connect("/ws/market");
    server.add_rule("ws.market drop");
    const auto dropped = receive(*second);
    EXPECT_NE(dropped.kind, core::WebSocketEvent::Kind::text);
    // Polled, because the server may notice the end of a connection a little after the client
    // does.
    EXPECT_TRUE(wait_until([&] { return server.open_connections(Socket::market) == 0; }));
    close_client(ws);
    close_client(second);
}

// These rules act on the listening socket, before any HTTP is read, so a client sees a connection
// error and not a status.
TEST_F(FaultServerTest, ListenRulesRefuseOrCloseConnectionsForTheirWindow) {
    server.add_rule("listen accept_close count=1");
    // A new client has no open connection to reuse, so it has to connect and meets the rule. That
    // uses up count=1, and the next connection is served.
    EXPECT_THROW(core::http::Client().get(server.url() + "/health"), Error);
    EXPECT_EQ(http.get(server.url() + "/health").status, 200);

    server.add_rule("listen refuse for=600ms");
    // Polled, because the acceptor may close a moment after the rule is added. Each try builds a
    // new Client; a connection kept alive from an earlier try would go on working and hide the
    // refusal.
    ASSERT_TRUE(wait_until([&] {
        try {
            core::http::Client().get(server.url() + "/health");
            return false;
        } catch (const Error&) {
            return true;
        }
    }, 2s)) << "the acceptor was never closed";
    // The window is 600 ms, so within three seconds a new connection must succeed on the same URL.
    EXPECT_TRUE(wait_until([&] {
        try {
            return core::http::Client().get(server.url() + "/health").status == 200;
        } catch (const Error&) {
            return false;
        }
    }, 3s)) << "the acceptor did not come back";
}

}  // namespace
}  // namespace norvik::sim
