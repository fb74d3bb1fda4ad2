// The backend clients against the simulator's backend: the wire forms of
// both sides agree, and the failure forms reach the caller as documented.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/auth.hpp"
#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/error_assert.hpp"

namespace norvik::client {
namespace {

using sim::RouteFault;
using sim::SimServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "sim-SECRET-token";

// Gives each test a running simulator and clients that share its token and manual clock. Time
// moves only when a test advances it, so the times of executions are under the test's control.
class ClientAgainstSimTest : public ::testing::Test {
protected:
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    // Has to stay below clock: members are initialised in the order of their declaration, and this
    // initialiser copies the clock pointer.
    SimServer server{{.backend = {.token = kToken, .initial_cash = 10'000.0, .clock = clock}}};
    utils::logger::LogCapture log;

    TelemetryClient client(std::string bot_id = "bot-1", core::Duration timeout = std::chrono::seconds(5)) {
        return TelemetryClient({.bot_id = std::move(bot_id),
                                .api_token = kToken,
                                .account_id = "SIM-PAPER-1",
                                .backend_url = server.url(),
                                .timeout = timeout,
                                .clock = clock});
    }

    void TearDown() override { EXPECT_FALSE(log.contains(kToken)); }
};

TEST_F(ClientAgainstSimTest, StagedOrdersFillAndComeBackAsExecutionsOnce) {
    TelemetryClient c = client("bot/1");
    server.backend().set_price("OGDC", 100.0);
    const Json order = c.create_order("OGDC", "BUY", 10);
    // The market has not been opened yet, so the order waits instead of filling.
    EXPECT_EQ(order["status"], "QUEUED");
    EXPECT_EQ(order["bot_id"], "bot/1");
    const Json queued = c.get_orders("QUEUED", 1000);
    ASSERT_EQ(queued["orders"].size(), 1u);
    EXPECT_EQ(server.requests().back().target, "/orders?status=QUEUED&bot_id=bot%2F1&limit=1000");

    server.backend().set_market_open(true);
    clock->advance(std::chrono::seconds(1));
    // Opening the market does not fill waiting orders by itself; this call does, and returns how
    // many it filled.
    EXPECT_EQ(server.backend().fill_queued_orders(), 1);
    // Moving the clock between the orders gives their executions different times, which the query
    // by time below depends on.
    clock->advance(std::chrono::seconds(1));
    c.create_order("OGDC", "SELL", 4);
    clock->advance(std::chrono::seconds(1));
    c.create_order("OGDC", "SELL", 100);  // more than held: rejected, no execution

    // Page size 1: each page starts after the previous page's last entry.
    const Json executions = c.get_order_executions(std::nullopt, 1);
    ASSERT_EQ(executions.size(), 2u);
    EXPECT_EQ(executions[0]["side"], "BUY");
    EXPECT_EQ(executions[1]["side"], "SELL");
    EXPECT_EQ(executions[1]["quantity"], 4);
    // The start time is exclusive: asking from the time of the BUY returns only the SELL that came
    // after it.
    const Json later = c.get_order_executions(executions[0]["executed_at"].get<std::string>(), 100);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0]["execution_id"], executions[1]["execution_id"]);

    const Json state = c.get_bot_state();
    // The BUY costs 10 x 100 = 1000 plus a fee of 1.5, and the SELL brings 4 x 100 = 400 less a
    // fee of 0.6. Both fees are 0.15% of the traded value, and the cash ends at 9397.9.
    EXPECT_DOUBLE_EQ(state["cash"].get<double>(), 10'000.0 - 1'000.0 - 1.5 + 400.0 - 0.6);
    ASSERT_EQ(state["positions"].size(), 1u);
    // 10 bought less 4 sold; the rejected order changes nothing.
    EXPECT_EQ(state["positions"][0]["qty"], 6.0);
    const Json orders = server.backend().orders();
    // Orders are listed as they were created, so index 2 is the SELL of 100, refused because only
    // 6 were held.
    EXPECT_EQ(orders[2]["status"], "REJECTED");
    EXPECT_EQ(orders[2]["reason"], "Insufficient position");
}

TEST_F(ClientAgainstSimTest, ExecutionsOfTheSameInstantArePagedByTheirIds) {
    TelemetryClient c = client();
    TelemetryClient other = client("bot-2");
    server.backend().set_price("HBL", 50.0);
    server.backend().set_market_open(true);
    for (int i = 0; i < 3; ++i) c.create_order("HBL", "BUY", 1);  // the clock stands still
    other.create_order("HBL", "BUY", 1);
    // All three executions have the same time, so with one entry to a page only after_id can mark
    // the position. Paging by time alone would repeat or skip entries.
    const Json executions = c.get_order_executions(std::nullopt, 1);
    ASSERT_EQ(executions.size(), 3u);
    EXPECT_EQ(executions[0]["executed_at"], executions[2]["executed_at"]);
    EXPECT_NE(executions[0]["execution_id"], executions[1]["execution_id"]);
    EXPECT_NE(executions[1]["execution_id"], executions[2]["execution_id"]);
    // The order of bot-2 was filled at the same instant and must not show up in this bot's list.
    for (const Json& execution : executions) EXPECT_EQ(execution["bot_id"], "bot-1");
    // A full page does not tell whether it was the last, so one more request goes out after the
    // third execution and finds nothing.
    EXPECT_EQ(server.requests().back().param("after_id"), executions[2]["execution_id"].get<std::string>());

    // A queued order can be cancelled once.
    server.backend().set_market_open(false);
    // With the market closed again this order stays queued, which is what makes it possible to
    // cancel.
    const std::string id = c.create_order("HBL", "SELL", 1)["id"];
    core::http::Client http;
    const core::http::Headers auth{{"X-Ardent-Token", kToken}};
    // The same request is sent twice. The first cancels the order; the second finds it no longer
    // queued and gets 409, which this lower-level client returns as a response and does not throw.
    core::http::Request cancel{.method = core::http::Method::Delete, .url = server.url() + "/orders/" + id, .headers = auth};
    EXPECT_EQ(http.request(cancel).json()["status"], "CANCELLED");
    EXPECT_EQ(http.request(cancel).status, 409);
}

TEST_F(ClientAgainstSimTest, ReportsAndLogLinesAreReceivedAsSent) {
    TelemetryClient c = client();
    c.update_portfolio({.equity = 10'050.0,
                        .cash = 9'000.0,
                        .positions = Json::array(),
                        .positions_value = 1'050.0,
                        .timestamp = clock->now(),
                        .initial_cash = 10'000.0});
    c.push_cycle_report(Json{{"equity", 10'050.0}});
    c.push_intraday("OGDC", Json::array({Json{{"price", 105.0}}}));
    c.log_event("BUY 10 OGDC", "INFO", Json::object(), "trades");
    // The time comes from the manual clock and is sent in ISO form with its offset.
    EXPECT_EQ(server.backend().last_reported("bot-1")["timestamp"], "2025-10-20T05:15:00+00:00");
    EXPECT_EQ(server.backend().received("cycle-reports").at(0)["report"]["equity"], 10'050.0);
    EXPECT_EQ(server.backend().received("intraday").at(0)["symbol"], "OGDC");
    EXPECT_EQ(server.backend().trades_reported(), 1);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("X-Ardent-Token"), kToken) << request.path;
        EXPECT_EQ(request.header("x-trading-mode"), "live") << request.path;
    }
}

TEST_F(ClientAgainstSimTest, FailureFormsReachTheCaller) {
    TelemetryClient c = client();
    // A fault with count 1 is used up by one request, so the order of the calls matters. The POST
    // takes the first /orders fault and leaves the delayed one, which names no method, to
    // get_orders().
    server.add_fault({.method = "POST", .path = "/orders", .action = RouteFault::Action::status, .count = 1});
    server.add_fault({.path = "/bots/*/state", .action = RouteFault::Action::not_json, .count = 1});
    server.add_fault({.path = "/executions", .action = RouteFault::Action::array, .count = 1});
    server.add_fault({.path = "/orders", .delay = std::chrono::milliseconds(1000), .count = 1});
    // Every request: a client may retry once on a fresh connection.
    server.add_fault({.path = "/telemetry/logs", .action = RouteFault::Action::reset});

    EXPECT_ERROR(c.create_order("OGDC", "BUY", 1), RuntimeError, "POST /orders failed: 500 Internal Server Error");
    EXPECT_THROW(c.get_bot_state(), ValueError);
    try {
        c.get_order_executions("2025-10-20T00:00:00+00:00", 100);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("expected an object in the answer, got array"));
        EXPECT_THAT(e.what(), Not(HasSubstr("2025-10-20")));
    }
    // The delay of 1000 ms outlasts this client's 300 ms. The shared client allows 5 seconds and
    // would simply wait for the answer.
    EXPECT_THROW(client("bot-1", std::chrono::milliseconds(300)).get_orders(), TimeoutError);
    EXPECT_THROW(c.log_event("x", "INFO", Json::object(), "trades"), ConnectionError);
    // The reset fault has no count and keeps applying, so it must be removed before log_event can
    // succeed.
    server.clear_faults();
    // The faults are gone: the same calls now succeed.
    EXPECT_EQ(c.create_order("OGDC", "BUY", 1)["status"], "QUEUED");
    EXPECT_TRUE(c.get_bot_state().is_object());
    EXPECT_NO_THROW(c.log_event("x", "INFO", Json::object(), "trades"));
}

TEST_F(ClientAgainstSimTest, WrongTokensAreRefused) {
    TelemetryClient wrong({.bot_id = "b", .api_token = "other-token", .backend_url = server.url()});
    // An ordinary call reports the refusal as a RuntimeError with its status, while require_token
    // below turns it into a ValueError.
    EXPECT_ERROR(wrong.get_bot_state(), RuntimeError, "GET /bots/b/state failed: 401 Unauthorized");
    EXPECT_THROW(auth::require_token("other-token", server.url()), ValueError);
    EXPECT_EQ(auth::require_token(std::string(" ") + kToken, server.url()), kToken);
}

TEST_F(ClientAgainstSimTest, HistoryReadsOfTheTradingClient) {
    server.backend().set_intraday("OGDC", Json::parse("[[1760935500000, 1, 2, 0.5, 1.5, 100]]"));
    TradingClient trading(server.url(), kToken);
    const Json intraday = trading.get_historical_intraday("OGDC", "2025-10-20", std::nullopt, "1m");
    // The stored row comes back unchanged; index 4 is its fifth number, 1.5.
    EXPECT_EQ(intraday[0]["candles"][0][4], 1.5);
    // The argument given as std::nullopt adds no parameter to the query, not even an empty one.
    EXPECT_EQ(server.requests().back().target, "/market/historical/OGDC/intraday?start=2025-10-20&interval=1m");
    // No history was set for this symbol, and the answer is an empty array, not an error.
    EXPECT_EQ(trading.get_historical("HBL")["data"], Json::array());
}

}  // namespace
}  // namespace norvik::client
