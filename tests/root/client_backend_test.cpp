// Ardent, TelemetryClient and the portfolio sync session against a loopback
// server: the exact requests they send and how they fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace norvik::client {
namespace {

using norvik::testing::Fields;
using norvik::testing::HttpServer;
using norvik::testing::RecordedRequest;
using norvik::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive value, so that a search of error texts and log lines for it shows whether it
// leaked.
constexpr const char* kToken = "tok-SECRET-123";

// Gives each test its own server, log capture and a manual clock standing at 05:15 UTC. The
// clients share that clock, so timestamps in request bodies can be compared as exact strings.
class BackendClientTest : public ::testing::Test {
protected:
    HttpServer server;
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    utils::logger::LogCapture log;

    // The URL ends in a slash, so each exact target checked below also shows that the client drops
    // it: "/orders", not "//orders".
    ArdentOptions options(std::string bot_id = "bot-1") {
        return ArdentOptions{.bot_id = std::move(bot_id),
                             .api_token = kToken,
                             .account_id = "ACC-1",
                             .user_id = "user-9",
                             .backend_url = server.url() + "/",
                             .timeout = std::chrono::seconds(5),
                             .clock = clock};
    }

    // EXPECT_EQ does not stop the function, so an empty list has to return a blank request;
    // calling front() on it would be undefined behaviour.
    RecordedRequest only_request() {
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }

    void TearDown() override { EXPECT_FALSE(log.contains(kToken)); }
};

// Headers of the default mode. The token travels in its own header and Authorization must be
// absent, so that the two ways of authenticating do not mix.
void expect_token_headers(const RecordedRequest& request) {
    EXPECT_EQ(request.header("X-Ardent-Token"), kToken);
    EXPECT_EQ(request.header("x-trading-mode"), "live");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(BackendClientTest, CreateOrderPostsTheOrderAndReturnsTheBackendRecord) {
    // The record arrives wrapped in "order"; create_order returns the inner object.
    server.on("POST", "/orders", Reply::json({{"order", {{"id", "o-1"}, {"status", "QUEUED"}}}}, 201));
    Ardent client(options());
    const Json order = client.create_order("OGDC", "BUY", 10.0);
    EXPECT_EQ(order.dump(), R"({"id":"o-1","status":"QUEUED"})");
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/orders");
    expect_token_headers(request);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Compared as text, so the order of the keys counts, and the whole quantity 10.0 has to be
    // written as 10.
    EXPECT_EQ(request.body,
              R"({"symbol":"OGDC","side":"BUY","quantity":10,"order_type":"MARKET","bot_id":"bot-1","account_id":"ACC-1"})");
}

TEST_F(BackendClientTest, AccountScopedRunsSendABearerTokenAndTheAccount) {
    server.on("GET", "/bots/.*/state", Reply::json({{"cash", 5.0}}));
    ArdentOptions opts = options();
    // Swaps the token header for a bearer token and adds the account header; the trading mode is
    // sent either way.
    opts.use_jwt_auth = true;
    Ardent client(opts);
    EXPECT_EQ(client.get_bot_state().dump(), R"({"cash":5.0})");
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("X-Account-Id"), "ACC-1");
    EXPECT_EQ(request.header("x-trading-mode"), "live");
    EXPECT_EQ(request.header("X-Ardent-Token"), std::nullopt);
}

TEST_F(BackendClientTest, ExecutionsArePagedAfterTheLastEntryOfEachPage) {
    const auto execution = [](const std::string& id, const std::string& at) {
        return Json{{"execution_id", id}, {"symbol", "OGDC"}, {"side", "BUY"},
                    {"quantity", 1},      {"price", 100.5},  {"executed_at", at}};
    };
    // The handler looks only at after_id: a request without it gets the two-entry page, one with
    // it gets the single remaining entry.
    server.on("GET", "/executions", [&](const RecordedRequest& request) {
        if (!request.param("after_id")) {
            return Reply::json({{"executions", {execution("e1", "2025-10-20T05:00:00+00:00"),
                                                execution("e2", "2025-10-20T05:01:00+00:00")}}});
        }
        return Reply::json({{"executions", {execution("e3", "2025-10-20T05:02:00+00:00")}}});
    });
    Ardent client(options("bot 1/x"));
    // With a limit of 2 the first page is full, so another request has to follow. That one brings
    // 1 entry, fewer than 2, which ends the paging with 3 entries after 2 requests.
    const Json all = client.get_order_executions("2025-10-20T04:00:00+00:00", 2);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["execution_id"], "e3");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The plus sign of the offset has to be sent as %2B, since a bare + in a query is commonly
    // read as a space and would spoil the time.
    EXPECT_EQ(requests[0].raw_query, "since=2025-10-20T04%3A00%3A00%2B00%3A00&limit=2&bot_id=bot%201%2Fx");
    // The second page continues from e2, the last entry of the first: its time replaces since and
    // its id becomes after_id. The time alone could not tell apart entries made at the same
    // instant.
    EXPECT_EQ(requests[1].query, (Fields{{"since", "2025-10-20T05:01:00+00:00"},
                                         {"after_id", "e2"},
                                         {"limit", "2"},
                                         {"bot_id", "bot 1/x"}}));
    expect_token_headers(requests[1]);

    // Without a marker the query starts at the page size; a full page that
    // brings nothing new ends the paging.
    server.clear_requests();
    server.on("GET", "/executions", Reply::json({{"executions", {execution("e1", "2025-10-20T05:00:00+00:00")}}}));
    EXPECT_EQ(client.get_order_executions(std::nullopt, 1).size(), 1u);
    const auto again = server.requests();
    // The handler returns e1 each time. The first page is full at a limit of 1, so a second
    // request goes out; it repeats e1, which is not added again and stops the loop.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].raw_query, "limit=1&bot_id=bot%201%2Fx");
    // An empty page size could make no progress, so it is refused with an exception.
    EXPECT_THROW(client.get_order_executions(std::nullopt, 0), ValueError);
}

TEST_F(BackendClientTest, PortfolioUpdateSendsTheEightValuesUnderTheBotSegment) {
    server.on("POST", "/bots/.*/portfolio", Reply::text("", 204));
    Ardent client(options("a/b c"));
    client.update_portfolio(PortfolioUpdate{.equity = 1'000'500.25,
                                            .cash = 900'000.0,
                                            .positions = Json::parse(R"([{"symbol":"OGDC","qty":10}])"),
                                            .positions_value = 100'500.25,
                                            .timestamp = core::DateTime::utc(2025, 10, 20, 5, 15, 0),
                                            .recent_trades = Json::array(),
                                            .initial_cash = 1'000'000.0});
    const RecordedRequest request = only_request();
    // The id "a/b c" has to stay one path segment. An unescaped slash would split it in two and
    // address another route.
    EXPECT_EQ(request.target, "/bots/a%2Fb%20c/portfolio");
    expect_token_headers(request);
    // Whole amounts keep their decimal here, 900000.0 and not 900000, unlike the quantity of an
    // order. The update above sets seven values; the eighth, "status":"ok", comes from a default.
    EXPECT_EQ(request.body,
              R"({"equity":1000500.25,"cash":900000.0,"positions":[{"symbol":"OGDC","qty":10}],)"
              R"("positions_value":100500.25,"timestamp":"2025-10-20T05:15:00+00:00","status":"ok",)"
              R"("recent_trades":[],"initial_cash":1000000.0})");
}

TEST_F(BackendClientTest, TelemetryClientRelaysReportsPointsAndLogLines) {
    server.on("POST", "/telemetry/.*", Reply::text("", 202));
    TelemetryClient client(TelemetryClientOptions{.bot_id = "bot-1",
                                                  .api_token = kToken,
                                                  .backend_url = server.url(),
                                                  .bot_label = "Momentum #1",
                                                  .clock = clock});
    client.push_cycle_report(Json{{"equity", 10.5}});
    client.push_intraday("OGDC", Json::parse(R"([{"ts":"t","price":1.5}])"));
    client.log_event("Bought 10 OGDC", "INFO", Json{{"qty", 10}}, "trades");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/telemetry/cycle-reports");
    EXPECT_EQ(requests[0].body, R"({"bot_id":"bot-1","report":{"equity":10.5}})");
    EXPECT_EQ(requests[1].path, "/telemetry/intraday");
    EXPECT_EQ(requests[1].body, R"({"bot_id":"bot-1","symbol":"OGDC","points":[{"ts":"t","price":1.5}]})");
    EXPECT_EQ(requests[2].path, "/telemetry/logs");
    // The options set no user id, so "default" is sent, and the timestamp is that of the manual
    // clock.
    EXPECT_EQ(requests[2].body,
              R"({"bot_id":"bot-1","stream":"trades","level":"INFO","message":"Bought 10 OGDC","context":{"qty":10},)"
              R"("timestamp":"2025-10-20T05:15:00+00:00","bot_label":"Momentum #1","user_id":"default"})");
    for (const auto& request : requests) expect_token_headers(request);
    // The points have to be an array; an object is refused even when it is empty.
    EXPECT_THROW(client.push_intraday("OGDC", Json::object()), ValueError);
}

TEST_F(BackendClientTest, FailedCallsNameMethodAndPathButNeverTheTokenOrQuery) {
    server.on("POST", "/orders", Reply::text("boom", 500));
    server.on("GET", "/executions", Reply::text("<html>not json</html>", 200, "text/html"));
    server.on("GET", "/bots/.*/state", Reply::json(Json::array({1, 2})));
    server.on("GET", "/orders", Reply{.status = 200, .body = "{}", .stall = std::chrono::milliseconds(1000)});
    Ardent client(options());
    // The timeout belongs to the client, so the stalled route needs a client of its own: 300 ms
    // runs out before the 1000 ms stall ends, while the other client keeps its 5 seconds.
    ArdentOptions impatient = options();
    impatient.timeout = std::chrono::milliseconds(300);
    Ardent slow_reader(impatient);
    // The message gives method, path, status and reason; the response body "boom" is left out.
    EXPECT_ERROR(client.create_order("OGDC", "SELL", 1.5), RuntimeError,
                 "POST /orders failed: 500 Internal Server Error");
    // A 200 status with a body that is not JSON is a ValueError, not a RuntimeError. The date is a
    // query value, so finding it in the message would mean that the query was not cut.
    try {
        client.get_order_executions("2025-01-01", 100);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("GET /executions"));
        EXPECT_THAT(e.what(), Not(HasSubstr("2025-01-01")));
        EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
    }
    // The route answers [1,2], which is valid JSON but not the object that a state has to be.
    EXPECT_THROW(client.get_bot_state(), ValueError);
    try {
        slow_reader.get_orders();
        FAIL() << "no error";
    } catch (const TimeoutError& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("bot_id")));
        EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
    }
}

TEST_F(BackendClientTest, ConstructionChecksAndClose) {
    // Builds a client and nothing more, so the message must come from the constructor. Exceptions
    // other than ValueError are not caught and fail the test.
    const auto error_of = [](ArdentOptions opts) -> std::string {
        try {
            Ardent client(std::move(opts));
        } catch (const ValueError& e) {
            return e.what();
        }
        return "no error";
    };
    ArdentOptions opts = options();
    opts.backend_url = "";
    EXPECT_EQ(error_of(opts), "backend_url is required");
    // Starting again from good options leaves exactly one wrong field in each case, so the message
    // can be tied to it.
    opts = options();
    opts.api_token = "";
    EXPECT_EQ(error_of(opts), "api_token is required");
    opts = options();
    opts.bot_id = "";
    EXPECT_EQ(error_of(opts), "bot_id is required");
    opts = options();
    opts.backend_url = "ftp://u:pw@host/x?token=abc";
    // User, password and query are cut from the URL before it enters the message; only scheme,
    // host and path remain.
    EXPECT_EQ(error_of(opts), "backend_url must be an http or https URL: ftp://host/x");

    server.on("GET", "/bots/.*/state", Reply::json(Json::object()));
    Ardent client(options());
    EXPECT_EQ(client.base_url(), server.url());
    client.get_bot_state();
    client.close();
    // Closing twice is allowed: the second call must neither throw nor change anything that the
    // checks below see.
    client.close();
    EXPECT_THROW(client.get_bot_state(), RuntimeError);
    EXPECT_THROW(client.reader(), RuntimeError);
    // Only the call before close() reached the server; the later ones failed before sending.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(BackendClientTest, WarnsOnceWhenTheTokenWouldCrossPlainHttpToAnotherHost) {
    ArdentOptions opts = options();
    opts.backend_url = "http://backend.example:8080/api?key=q";
    // Construction alone gives the warning. No request is made, so the host does not have to
    // exist.
    Ardent remote(opts);
    const auto warnings = log.texts_of("norvik.client");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("http://backend.example:8080/api"));
    EXPECT_THAT(warnings[0], Not(HasSubstr("key=q")));
    Ardent local(options());
    opts.backend_url = "https://backend.example";
    Ardent tls(opts);
    // Plain HTTP to the local server and HTTPS to a remote host add no warning, so the count stays
    // at 1.
    EXPECT_EQ(log.texts_of("norvik.client").size(), 1u);
}

TEST(AccountUpdatesUrl, SwitchesToTheWebSocketSchemeAndEncodesTheCredentials) {
    // The base path is kept and joined with a single slash. In the credentials +, /, = and the
    // space are escaped, as they could otherwise be read as something else by the receiver.
    EXPECT_EQ(account_updates_url("https://backend.example/api/", "a+b/c=", "ACC 1"),
              "wss://backend.example/api/ws/account_updates/me?token=a%2Bb%2Fc%3D&account_id=ACC%201");
    // The scheme is matched without regard to case, and the port is kept.
    EXPECT_EQ(account_updates_url("HTTP://127.0.0.1:8000", "t", "A"),
              "ws://127.0.0.1:8000/ws/account_updates/me?token=t&account_id=A");
    // This URL carries the token in its query, so it has to go through redact_url before it is
    // shown or logged; that removes the whole query.
    EXPECT_EQ(core::http::redact_url(account_updates_url("http://h", kToken, "A")), "ws://h/ws/account_updates/me");
}

TEST(BackendClientTls, PeersAreVerifiedAndRedirectsNotFollowed) {
    HttpServer tls(HttpServer::Scheme::Https);
    tls.on("GET", "/bots/b/state", Reply::json({{"cash", 1.0}}));
    tls.on("GET", "/bots/moved/state", Reply::redirect(tls.url() + "/bots/b/state"));
    ArdentOptions opts{.bot_id = "b", .api_token = kToken, .backend_url = tls.url()};
    // An untrusted certificate: the request fails before any answer is read.
    EXPECT_THROW(Ardent(opts).get_bot_state(), ConnectionError);
    norvik::testing::TempDir dir;
    // Naming the server's own CA makes the same request succeed, which shows that the failure
    // above came from certificate verification and not from the route.
    opts.ca_file = dir.write("ca.pem", tls.ca_pem());
    EXPECT_EQ(Ardent(opts).get_bot_state()["cash"], 1.0);
    opts.bot_id = "moved";
    try {
        Ardent(opts).get_bot_state();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "GET /bots/moved/state failed: 302 Found");
    }
    // The moved path is still the last request seen. Had the redirect been followed, /bots/b/state
    // would come after it.
    EXPECT_EQ(tls.requests().back().path, "/bots/moved/state");
}

TEST_F(BackendClientTest, SyncSessionGetsBaseUrlPlusPathWithItsOwnHeaders) {
    server.on("GET", ".*", Reply::json({{"ok", true}}));
    std::string base = server.url();
    // The session gets its base URL and token from a callback. The lambda holds base by reference,
    // so the new value assigned further down is used by the next get().
    PortfolioSyncSession session([&] { return std::make_pair(base, std::string(kToken)); });
    const core::http::Response response = session.get("/portfolio/bot-1", {{"view", "full"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.json()["ok"], true);
    RecordedRequest request = server.requests().back();
    EXPECT_EQ(request.target, "/portfolio/bot-1?view=full");
    expect_token_headers(request);

    // No separator handling: a base ending in "/" gives a doubled one.
    base = server.url() + "/";
    session.get("/x");
    EXPECT_EQ(server.requests().back().target, "//x");
}

TEST_F(BackendClientTest, SyncSessionRefusesPathsThatLeaveTheBackend) {
    server.on("GET", ".*", Reply::json(Json::object()));
    const std::string base = server.url();
    PortfolioSyncSession session([&] { return std::make_pair(base, std::string(kToken)); });
    for (const std::string path : {"x", "", "@127.0.0.2/x", ".evil.example/x", ":1/x"}) {
        EXPECT_THROW(session.get(path), ValueError) << path;
    }
    // The base is checked too: joined as text, these two would name the local file /etc/passwd.
    PortfolioSyncSession not_http([] { return std::make_pair(std::string("file:///etc"), std::string(kToken)); });
    EXPECT_THROW(not_http.get("/passwd"), ValueError);
    EXPECT_EQ(server.request_count(), 0u);

    // A missing token is refused before anything is sent, as the unchanged request count shows.
    PortfolioSyncSession no_token([&] { return std::make_pair(base, std::string()); });
    EXPECT_THROW(no_token.get("/x"), ValueError);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace norvik::client
