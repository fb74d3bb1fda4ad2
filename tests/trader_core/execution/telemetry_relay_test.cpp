/*
 * Runs the backend relay against a local HTTP server and a hand-driven clock, so back-off and
 * warning limits are checked without real waiting. Cycle reports and intraday points go out
 * directly and their failures are swallowed. Trade reports go through a queue that keeps their
 * order, tries a failed one again and tells a callback which trade ids were taken. The trade tests
 * share the server handler's record of received ids, and move the clock on once the relay is
 * asleep before its next try. The last test joins the relay to a portfolio store, where an
 * acknowledgement marks a trade as reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/trader_core/execution/trade_resend.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "support/http_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::execution::telemetry {
namespace {

using core::DateTime;
using norvik::testing::HttpServer;
using norvik::testing::Reply;

// Kept in one constant so that the failure test can search the captured log for it: the token must
// not turn up in a warning.
const char* const kToken = "tok-SECRET-123";

// Gives a test its own server and clock. Relays are locals of the test bodies, so they are
// destroyed before the server and the clock they use.
class RelayTest : public ::testing::Test {
protected:
    // Each call builds a new client on the same server and clock. The one-second timeout bounds a
    // request that gets no answer.
    std::shared_ptr<client::TelemetryClient> make_client() {
        return std::make_shared<client::TelemetryClient>(
            client::TelemetryClientOptions{.bot_id = "b1", .api_token = kToken, .backend_url = server.url(),
                                           .timeout = std::chrono::seconds(1), .clock = clock});
    }

    HttpServer server;
    // Time stands still until a test calls advance(), so a wait of a minute costs nothing and its
    // exact length can be compared.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 1, 6, 4, 0));
};

TEST_F(RelayTest, ForwardsReportsAndIntradayPointsAsJson) {
    // Both routes must answer with JSON, since a reply that is not JSON counts as a failure, as
    // the next test shows.
    server.on("POST", "/telemetry/cycle-reports", Reply::json(nlohmann::ordered_json::object()));
    server.on("POST", "/telemetry/intraday", Reply::json(nlohmann::ordered_json::object()));
    BackendRelayTelemetry relay(make_client(), clock);
    CycleReport report{.bot_id = "b1", .timestamp = DateTime::utc(2025, 1, 6, 4, 30), .status = "ok", .equity = 5.0};
    relay.publish(report);
    relay.publish_intraday("OGDC", {{"2025-01-06T09:30:00", 10.0, 100.0}});
    // The requests are read straight after the two calls, with no waiting: publish() and
    // publish_intraday() have sent theirs by the time they return.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json cycle = core::json::parse(requests[0].body);
    EXPECT_EQ(cycle["bot_id"], "b1");
    // The report travels nested under "report" with the bot id beside it, and must equal to_json()
    // of the original, field for field.
    EXPECT_EQ(cycle["report"], report.to_json());
    const Json intraday = core::json::parse(requests[1].body);
    EXPECT_EQ(intraday["symbol"], "OGDC");
    EXPECT_EQ(intraday["points"], Json::array({IntradayPoint{"2025-01-06T09:30:00", 10.0, 100.0}.to_json()}));
    relay.close();
    // A closed relay ignores a cycle report without an error, so the count stays at 2.
    relay.publish(report);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(RelayTest, SwallowsBackendFailuresWithAtMostOneWarningAMinute) {
    // Two kinds of failure are set up: an error status, and a 200 whose body is HTML where JSON is
    // expected. Both have to be swallowed and share one warning limit.
    server.on("POST", "/telemetry/cycle-reports", Reply::text("down", 500));
    server.on("POST", "/telemetry/intraday", Reply::text("<html>", 200, "text/html"));
    utils::logger::LogCapture capture;
    BackendRelayTelemetry relay(make_client(), clock);
    const CycleReport report{.bot_id = "b1", .timestamp = DateTime::utc(2025, 1, 6, 4, 30)};
    EXPECT_NO_THROW(relay.publish(report));
    EXPECT_NO_THROW(relay.publish_intraday("OGDC", {}));
    // The first failure warned at second 0. At second 59 the limit still holds, so three failures,
    // one of them an intraday push, have left one warning.
    clock->advance(std::chrono::seconds(59));
    EXPECT_NO_THROW(relay.publish(report));
    EXPECT_EQ(capture.texts_of("norvik.trader_core.execution.telemetry").size(), 1u);
    // Second 60 is the first moment at which another warning may appear; this failure adds the
    // second one.
    clock->advance(std::chrono::seconds(1));
    EXPECT_NO_THROW(relay.publish(report));
    // A backend that refuses connections.
    BackendRelayTelemetry unreachable(
        std::make_shared<client::TelemetryClient>(client::TelemetryClientOptions{
            .bot_id = "b1", .api_token = kToken, .backend_url = "http://127.0.0.1:1", .clock = clock}),
        clock);
    // The limit belongs to the relay object. This second relay warns at once although the first
    // has just done so, which makes the total 3.
    EXPECT_NO_THROW(unreachable.publish(report));
    const auto warnings = capture.texts_of("norvik.trader_core.execution.telemetry");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("cycle report failed"), std::string::npos);
    // The captured warnings cover a status error, a bad body limit case and a refused connection,
    // and the token may appear in none of them.
    EXPECT_FALSE(capture.contains(kToken));
    // A missing client is refused on construction, so it shows up at start and not as a swallowed
    // failure later.
    EXPECT_THROW(BackendRelayTelemetry(nullptr), ValueError);
}


// A trade report of trade `id`.
Json trade_context(std::int64_t id) { return Json{{"trade_id", id}, {"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 1}}; }

// Adds a record of the trade ids the server received, in order of arrival. A retry appears as a
// repeated id and an overtaking report as ids out of order.
class TradeReportTest : public RelayTest {
protected:
    // Answers the trade reports: `failures` times 503, then 202.
    void answer_after(int failures) {
        // The current request is recorded before the comparison, so it counts itself. With
        // `failures` = 3, requests 1 to 3 see sizes 1, 2 and 3 and get 503; request 4 sees 4 and
        // gets 202.
        server.on("POST", "/telemetry/logs", [this, failures](const norvik::testing::RecordedRequest& request) {
            const Json body = core::json::parse(request.body);
            std::lock_guard lock(mutex);
            // A report without a trade id is recorded as null instead of throwing inside the
            // handler.
            sent.push_back(body["context"].value("trade_id", Json()));
            return static_cast<int>(sent.size()) <= failures ? Reply::text("down", 503) : Reply::text("", 202);
        });
    }
    std::size_t sent_count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }
    // Waits until `n` reports were sent and the relay sleeps before the next
    // try; returns the wait it sleeps.
    core::Duration retry_wait_after(std::size_t n) {
        // The order matters: first the n-th request must arrive, then the relay must be asleep on
        // the clock. Advancing the clock before it sleeps would start its wait from the later time
        // and leave the test hanging on a try that is not due.
        EXPECT_TRUE(norvik::testing::wait_until([&] { return sent_count() >= n; })) << n;
        EXPECT_TRUE(clock->wait_for_sleepers(1));
        // Checked again once the relay sleeps, to show that no extra request slipped in before the
        // wait.
        EXPECT_EQ(sent_count(), n);
        // The deadline is absolute, so the present time is taken off to get the wait. With no
        // deadline the result is zero, which fails the caller's comparison.
        const std::optional<core::Duration> deadline = clock->next_deadline();
        return deadline ? *deadline - clock->monotonic() : core::Duration{};
    }

    std::mutex mutex;
    std::vector<Json> sent;
};

TEST_F(TradeReportTest, AFailedReportIsSentAgainWithBackOffAndNoLaterOneOvertakesIt) {
    // Requests 1 to 3 are tries of trade 1 and fail, request 4 delivers it, and request 5 is trade
    // 2. That gives the 1, 1, 1, 1, 2 expected at the end.
    answer_after(3);
    BackendRelayTelemetry relay(make_client(), clock);
    std::vector<std::int64_t> acknowledged;
    std::mutex ack_mutex;
    relay.on_trade_acknowledged([&](std::int64_t id) {
        std::lock_guard lock(ack_mutex);
        acknowledged.push_back(id);
    });
    relay.report_trade("info", "BUY 1 OGDC @ 10.00", trade_context(1));
    relay.report_trade("info", "BUY 1 OGDC @ 10.00", trade_context(2));
    EXPECT_EQ(retry_wait_after(1), std::chrono::seconds(1));
    // The report being retried still counts as pending, together with the one behind it.
    EXPECT_EQ(relay.pending_trade_reports(), 2u);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(retry_wait_after(2), std::chrono::seconds(2));
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(retry_wait_after(3), std::chrono::seconds(4));
    clock->advance(std::chrono::seconds(4));
    ASSERT_TRUE(norvik::testing::wait_until([&] { return relay.pending_trade_reports() == 0; }));
    // `sent` and `acknowledged` are read below without their locks, so the relay is closed first,
    // with its queue already empty.
    relay.close();
    EXPECT_EQ(sent, (std::vector<Json>{1, 1, 1, 1, 2}));
    EXPECT_EQ(acknowledged, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(TradeReportTest, TheBackOffDoublesUpToAMinuteAndCloseLeavesWhatWaits) {
    // Far more failures than the test makes requests, so the report stays undelivered throughout.
    answer_after(1'000'000);
    BackendRelayTelemetry relay(make_client(), clock);
    std::atomic<bool> acknowledged = false;
    relay.on_trade_acknowledged([&](std::int64_t) { acknowledged = true; });
    relay.report_trade("info", "BUY", trade_context(1));
    // Doubling from 1 reaches 32; the next step would be 64 and is cut to 60, where it stays.
    const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(retry_wait_after(i + 1), std::chrono::seconds(waits[i])) << i;
        clock->advance(std::chrono::seconds(waits[i]));
    }
    // The first try comes before any wait, so nine waits lead to ten requests. The tenth must have
    // arrived before close(), or the count taken below could still change.
    EXPECT_TRUE(norvik::testing::wait_until([&] { return sent_count() == waits.size() + 1; }));
    relay.close();
    const std::size_t before = sent_count();
    // Five minutes is well past the longest wait of 60 seconds, so a retry that had survived
    // close() would come due here.
    clock->advance(std::chrono::minutes(5));
    // Nothing is tried after close(): the report waits for the next start, and
    // so does a later one, which must not overtake it.
    relay.report_trade("info", "BUY", trade_context(2));
    EXPECT_EQ(sent_count(), before);
    // The count is one although two reports were made: the one handed in after close() does not
    // join the queue.
    EXPECT_EQ(relay.pending_trade_reports(), 1u);
    EXPECT_FALSE(acknowledged);
}

TEST_F(TradeReportTest, AReportTheBackendRefusesForGoodIsDroppedAndTheRestGoOn) {
    // Trade 1 is refused with 422 (sending it again cannot help), trade 2 first
    // meets 429 (too many requests: tried again), then every report is taken.
    server.on("POST", "/telemetry/logs", [this](const norvik::testing::RecordedRequest& request) {
        const Json id = core::json::parse(request.body)["context"].value("trade_id", Json());
        std::lock_guard lock(mutex);
        sent.push_back(id);
        if (id == 1) return Reply::text("bad report", 422);
        // `sent` already holds the current request, so this matches trade 2 only as the second
        // request overall. Its retry is the third request and falls through to 202.
        if (id == 2 && sent.size() == 2) return Reply::text("slow down", 429);
        return Reply::text("", 202);
    });
    utils::logger::LogCapture capture;
    BackendRelayTelemetry relay(make_client(), clock);
    std::vector<std::int64_t> acknowledged;
    std::mutex ack_mutex;
    relay.on_trade_acknowledged([&](std::int64_t id) {
        std::lock_guard lock(ack_mutex);
        acknowledged.push_back(id);
    });
    relay.report_trade("info", "BUY", trade_context(1));
    relay.report_trade("info", "BUY", trade_context(2));
    relay.report_trade("info", "BUY", trade_context(3));
    // The wait is still the first step of one second, so the refusal of trade 1 did not move the
    // back-off on.
    EXPECT_EQ(retry_wait_after(2), std::chrono::seconds(1));  // the 429 waits, the 422 did not
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(norvik::testing::wait_until([&] { return relay.pending_trade_reports() == 0; }));
    relay.close();
    EXPECT_EQ(sent, (std::vector<Json>{1, 2, 2, 3}));
    // Trade 1 left the queue without being acknowledged. A callback that marks trades as reported,
    // as in the last test, would therefore leave it unmarked.
    EXPECT_EQ(acknowledged, (std::vector<std::int64_t>{2, 3}));
    const auto texts = capture.texts_of("norvik.trader_core.execution.telemetry");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "Backend telemetry relay: trade report 1 refused (POST /telemetry/logs failed: 422 Unprocessable Entity); "
                        "not sent again in this run");
}

TEST(BackendStatusErrorTest, OnlyARefusalThatCannotChangeIsPermanent) {
    // The expected rule is 400 to 499 except 408, 425 and 429. The values 399, 400, 499 and 500
    // pin both ends of the range.
    const std::vector<std::pair<int, bool>> cases = {{400, true},  {401, true},  {403, true},  {404, true},
                                                     {409, true},  {413, true},  {422, true},  {499, true},
                                                     {408, false}, {425, false}, {429, false}, {500, false},
                                                     {502, false}, {503, false}, {399, false}};
    for (const auto& [status, permanent] : cases)
        EXPECT_EQ(client::BackendStatusError("x", status).permanent(), permanent) << status;
    // Still the RuntimeError the client documents.
    EXPECT_STREQ(client::BackendStatusError("x", 404).kind(), "RuntimeError");
}

TEST_F(TradeReportTest, TheQueueIsBoundedAndAClosedRelayWithNothingQueuedTriesOnce) {
    answer_after(1'000'000);
    utils::logger::LogCapture capture;
    {
        BackendRelayTelemetry relay(make_client(), clock);
        // Five reports more than the queue holds. The server refuses each try with 503, so the
        // front report does not make room and the pending count stops at the limit.
        for (std::size_t i = 0; i < BackendRelayTelemetry::kTradeQueueLimit + 5; ++i)
            relay.report_trade("info", "BUY", trade_context(static_cast<std::int64_t>(i + 1)));
        EXPECT_EQ(relay.pending_trade_reports(), BackendRelayTelemetry::kTradeQueueLimit);
    }
    // Failed tries may log under the same name, so the queue-full warnings are picked out by their
    // text.
    std::size_t full_warnings = 0;
    for (const std::string& text : capture.texts_of("norvik.trader_core.execution.telemetry"))
        if (text.find("trade reports wait already") != std::string::npos) ++full_warnings;
    // Five reports found the queue full, but they produce a single warning.
    EXPECT_EQ(full_warnings, 1u);

    server.clear_requests();
    // `sent` still holds the ids from the first half, but with zero failures any size gives 202,
    // so it needs no clearing.
    answer_after(0);
    BackendRelayTelemetry closed(make_client(), clock);
    std::vector<std::int64_t> acknowledged;
    // No lock and no waiting here: the checks below expect the single try and its acknowledgement
    // to be finished when report_trade() returns.
    closed.on_trade_acknowledged([&](std::int64_t id) { acknowledged.push_back(id); });
    closed.close();
    closed.report_trade("info", "BUY", trade_context(7));
    closed.report_trade("info", "BUY", Json{{"symbol", "OGDC"}});  // no id: sent, nothing to acknowledge
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(acknowledged, (std::vector<std::int64_t>{7}));
}

TEST_F(TradeReportTest, AtStartTheTradesTheBackendDidNotAcknowledgeAreSentAgain) {
    answer_after(0);
    norvik::testing::TempDir tmp;
    auto store = portfolio::service::PortfolioService::open(
        {.initial_cash = 100'000.0, .db_url = "sqlite:///" + (tmp / "b1.db").string(), .clock = clock});
    const DateTime ts = DateTime::utc(2025, 1, 6, 5, 0);
    std::vector<std::int64_t> ids;
    for (double price : {10.0, 11.0, 12.0})
        ids.push_back(store->record_trade({.ts = ts, .symbol = "OGDC", .side = "BUY", .quantity = 2, .price = price, .fees = 0.5}).id);
    // One of the three trades is marked as reported, so the resend must pick the other two.
    store->mark_trade_reported(ids[0]);
    auto relay = std::make_shared<BackendRelayTelemetry>(make_client(), clock);
    // The callback holds the store by shared pointer, so the store lives as long as the callback
    // does. Marking the trade here is what takes it off the unreported list.
    relay->on_trade_acknowledged([store](std::int64_t id) { store->mark_trade_reported(id); });
    // The relay stands behind a sink that sends nothing, so the resend has to find it among the
    // composite's sinks.
    auto sinks = std::make_shared<CompositeTelemetry>(
        std::vector<std::shared_ptr<TelemetrySink>>{std::make_shared<NullTelemetry>(), relay});
    EXPECT_EQ(trade_resend::resend_unreported_trades(store, sinks), 2u);
    // Delivery runs in the background; an empty unreported list shows that both acknowledgements
    // have reached the store.
    ASSERT_TRUE(norvik::testing::wait_until([&] { return store->unreported_trades(10).empty(); }));
    relay->close();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json body = core::json::parse(requests[0].body);
    EXPECT_EQ(body["stream"], "trades");
    // The store id beside the trade id, as the first report carried it.
    EXPECT_EQ(body["context"], (Json{{"trade_id", ids[1]}, {"store_id", store->store_id()}, {"timestamp", ts.isoformat()},
                                     {"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 2.0}, {"price", 11.0},
                                     {"cost", 22.0}, {"commission", 0.5}, {"resent", true}}));
    EXPECT_EQ(core::json::parse(requests[1].body)["context"]["trade_id"], ids[2]);
    // Nothing left: nothing sent; no relay: nothing to do.
    EXPECT_EQ(trade_resend::resend_unreported_trades(store, sinks), 0u);
    EXPECT_EQ(trade_resend::resend_unreported_trades(store, std::make_shared<NullTelemetry>()), 0u);
}

}  // namespace
}  // namespace norvik::trader_core::execution::telemetry
