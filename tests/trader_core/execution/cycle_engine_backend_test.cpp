// The engine against the fake backend on 127.0.0.1: execution sync, the
// staged-order report, the account-update listener and the reconciliation
// with the bot's backend state.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/execution/polling_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace ce = norvik::trader_core::execution::cycle_engine;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::sim::RouteFault;
using norvik::sim::SimServer;
using norvik::sim::Socket;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;
using ::testing::ElementsAre;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a real TradingEngine over HTTP and WebSocket against an in-process SimServer and checks
// portfolio, account file, recorded requests and exact log lines. A fixture owns the temporary
// directory, two manual clocks, the server, a config shared with the engines and the log capture.
// Tests create an engine, let the backend fill orders or plant a one-shot faulty reply, run one
// coroutine to its end, then compare. Listener tests instead keep a coroutine on a second thread
// and poll for log lines. In both, the log is cleared just before the step whose lines are
// compared in full.
constexpr const char* kToken = "tok-SECRET_value";
// An account id that needs percent-encoding in the query.
constexpr const char* kAccount = "SIM PAPER&1";

// Member order matters here: the server is built from server_clock and config reads server.url(),
// so both must be declared before their users. Engines are locals of the tests and are released
// before these members, as long as no test stores one in the fixture.
class BackendSyncTest : public ::testing::Test {
protected:
    TempDir dir;
    // The engine's clock and the server's start at the same instant but move independently.
    // Advancing one changes local pauses and time-outs, advancing the other changes the times the
    // backend stamps on executions.
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    std::shared_ptr<norvik::core::ManualClock> server_clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    // The backend starts with 500,000 while a new engine holds 1,000,000, so a cash figure taken
    // over from the backend can be told apart from the local one.
    SimServer server{{.backend = {.token = kToken, .account_id = kAccount, .initial_cash = 500'000.0, .clock = server_clock}}};
    std::shared_ptr<ce::EngineConfig> config = [this] {
        auto c = std::make_shared<ce::EngineConfig>();
        // The trailing slash has to be absorbed when paths are appended: the failure test further
        // down expects a URL with a single slash before "bots".
        c->backend_url = server.url() + "/";
        c->api_token = kToken;
        c->account_id = kAccount;
        return c;
    }();
    LogCapture log;

    // Engines made with the same bot_id share one account file under dir, which is how the tests
    // imitate a restart. The config goes in as a shared pointer, so a test can change its fields
    // on an existing engine and see the next call react.
    std::shared_ptr<ce::TradingEngine> make(std::string bot_id = "b1") {
        ce::EngineOptions o;
        o.data_service = std::make_shared<norvik::testing::polling::IntradayService>();
        o.config = config;
        o.bot_id = std::move(bot_id);
        o.clock = clock;
        o.base_dir = dir.path();
        // With a zero lifetime no cached status can outlast the state change a test has just made.
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        return ce::TradingEngine::create({"OGDC", "HBL"}, std::make_shared<norvik::testing::polling::ScriptedStrategy>(), o);
    }
    // An engine whose polling start has built its backend client.
    std::shared_ptr<ce::TradingEngine> started(std::string bot_id = "b1") {
        auto engine = make(std::move(bot_id));
        engine->start();
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns an engine.
        EXPECT_TRUE(engine->backend_client());
        return engine;
    }
    // Runs one execution sync to completion on the calling thread, so its effects are visible on
    // return. The completion handler keeps an exception escaping the coroutine and it is rethrown
    // here, otherwise a failed sync would look like one that did nothing.
    static void sync(ce::TradingEngine& engine) {
        asio::io_context ctx;
        std::exception_ptr failure;
        asio::co_spawn(ctx, engine._sync_positions_with_backend(), [&](std::exception_ptr e) { failure = e; });
        ctx.run();
        if (failure) std::rethrow_exception(failure);
    }
    // Matches the path without its query, still percent-encoded, and keeps the order of
    // server.requests(). Tests take back() as the latest request and compare size() to prove how
    // many were sent.
    std::vector<norvik::sim::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<norvik::sim::RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // Stages an order at the backend and fills it there.
    void backend_fill(const std::string& bot, const std::string& symbol, const std::string& side, double qty,
                      double price) {
        norvik::client::Ardent client({.bot_id = bot, .api_token = kToken, .backend_url = server.url()});
        // Price and open market are set before the order is created, so that it can fill at the
        // given price straight away instead of staying staged.
        server.backend().set_price(symbol, price);
        server.backend().set_market_open(true);
        client.create_order(symbol, side, qty);
        // The clock moves after the fill, so the first fill is stamped 05:00:00 and the next one
        // 05:00:01. Distinct times give successive fills a definite order, and tests that compare
        // an execution with a cash update rely on this exact second.
        server_clock->advance(std::chrono::seconds(1));
    }
    // Reads the file from disk on each call, so a check on it proves that a change was persisted
    // and not just held in memory.
    Json account_file(const std::string& bot = "b1") const {
        return norvik::core::json::parse(TempDir::read(dir / ("user_data/accounts/default-" + bot + ".json")));
    }
    // Picks lines by their first characters and keeps the logged order, which lets a test ignore
    // unrelated lines from start-up or from other parts of the engine.
    std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& t : log.texts())
            if (t.starts_with(prefix)) out.push_back(t);
        return out;
    }
    void TearDown() override {
        // Runs after each test body, when the test's local engines and listeners are gone, so
        // lines logged while they shut down are covered as well. kToken contains the word searched
        // for, so a token written to the log in clear fails the test.
        EXPECT_FALSE(log.contains("SECRET"));

    }
};

// ---- Execution sync ---------------------------------------------------------------

TEST_F(BackendSyncTest, WithoutAClientNothingIsAsked) {
    // Has to happen before make(), because the test needs an engine that is built without a
    // client.
    config->backend_url = std::nullopt;
    auto engine = make();
    ASSERT_FALSE(engine->backend_client());
    log.clear();
    sync(*engine);
    EXPECT_TRUE(requests_to("/executions").empty());
    EXPECT_TRUE(log.texts().empty());
}

// Follows the resume marker, the pair of time and id sent as since and after_id, through a first
// sync, an idle one and a restart. The two fills for b1 leave 100 - 40 = 60.
TEST_F(BackendSyncTest, ExecutionsApplyOnceEverAndTheMarkerResumesAfterTheLast) {
    auto engine = started();
    backend_fill("b1", "OGDC", "BUY", 100, 10.5);
    backend_fill("b1", "OGDC", "SELL", 40, 11.0);
    // A fill of another bot on the same backend. The bot_id filter keeps it out, so the sync
    // reports 2 executions and not 3.
    backend_fill("other-bot", "HBL", "BUY", 5, 50.0);
    log.clear();
    sync(*engine);
    EXPECT_THAT(log.texts(), ElementsAre("Syncing 2 executions from backend...",
                                         "Portfolio synced with backend executions."));
    const auto position = engine->portfolio()->get_position("OGDC");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->quantity, 60.0);
    EXPECT_EQ(account_file()["positions"]["OGDC"]["qty"], 60);  // the account file follows the store

    // The first request asks from the start; the next one after the last applied.
    const Json executions = server.backend().executions();
    auto asked = requests_to("/executions");
    ASSERT_EQ(asked.size(), 1u);
    // The whole query is compared, which proves that neither since nor after_id is sent while
    // there is no marker.
    EXPECT_EQ(asked[0].raw_query, "limit=100&bot_id=b1");
    log.clear();
    sync(*engine);
    EXPECT_TRUE(log.texts().empty());  // nothing new: no line
    asked = requests_to("/executions");
    ASSERT_EQ(asked.size(), 2u);
    // Index 1 is the SELL of 40, the last execution applied for b1. Time and id travel together,
    // because several executions can share one time.
    EXPECT_EQ(asked[1].param("since"), executions[1]["executed_at"].get<std::string>());
    EXPECT_EQ(asked[1].param("after_id"), executions[1]["execution_id"].get<std::string>());
    EXPECT_THAT(asked[1].raw_query, StartsWith("since="));
    EXPECT_THAT(asked[1].raw_query, HasSubstr("&limit=100&bot_id=b1"));

    // A restart resumes from the store's marker and applies nothing twice,
    // even when the backend sends everything again.
    engine->stop();
    // The first engine is stopped and released before a second one opens the same account file.
    engine.reset();
    auto again = started();
    // The planted reply ignores the since filter and returns old executions, so the position can
    // stay at 60 only if the store itself recognises what it has already applied. With count 1 the
    // fault serves a single request.
    server.add_fault({.method = "GET",
                      .path = "/executions",
                      .action = RouteFault::Action::status,
                      .status = 200,
                      .body = norvik::core::json::dump_line(Json{{"executions", executions}}),
                      .count = 1});
    sync(*again);
    EXPECT_EQ(again->portfolio()->get_position("OGDC")->quantity, 60.0);
    // The new engine never received a marker in memory, so a since value equal to the old one must
    // have come from the stored account.
    EXPECT_EQ(requests_to("/executions").back().param("since"), executions[1]["executed_at"].get<std::string>());
}

TEST_F(BackendSyncTest, SidesIgnoreCaseAndUnusableExecutionsAreSkipped) {
    auto engine = started();
    // Numbers may arrive as text: "100" bought and 2.5 sold at "11" leave 97.5. The texts "nan"
    // and "inf" do read as numbers, which is why being finite is checked apart from being
    // readable.
    const Json batch = Json::parse(R"({"executions": [
        {"execution_id": "e1", "symbol": "OGDC", "side": "buy", "quantity": "100", "price": 10.5, "executed_at": "2025-03-03T05:01:00+00:00"},
        {"execution_id": "e2", "symbol": "OGDC", "side": "Sell", "quantity": 2.5, "price": "11", "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e3", "symbol": "OGDC", "side": "HOLD", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:03:00+00:00"},
        {"execution_id": "e4", "symbol": "OGDC", "side": "BUY", "quantity": "abc", "price": 1, "executed_at": "2025-03-03T05:03:00+00:00"},
        {"execution_id": "e5", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 0, "executed_at": "2025-03-03T05:03:00+00:00"},
        {"execution_id": "e6", "symbol": "OGDC", "side": "BUY", "quantity": "nan", "price": 5, "executed_at": "2025-03-03T05:03:00+00:00"},
        {"execution_id": "e7", "symbol": "OGDC", "side": "SELL", "quantity": 1, "price": "inf", "executed_at": "2025-03-03T05:03:00+00:00"}
    ]})");
    server.add_fault({.method = "GET", .path = "/executions", .action = RouteFault::Action::status, .status = 200,
                      .body = norvik::core::json::dump_line(batch), .count = 1});
    log.clear();
    sync(*engine);
    EXPECT_EQ(engine->portfolio()->get_position("OGDC")->quantity, 97.5);
    EXPECT_THAT(lines_starting("Skipped backend execution "),
                ElementsAre("Skipped backend execution e3: unknown side HOLD",
                            "Skipped backend execution e4: quantity abc is not a finite number above 0",
                            "Skipped backend execution e5: price 0 is not a finite number above 0",
                            "Skipped backend execution e6: quantity nan is not a finite number above 0",
                            "Skipped backend execution e7: price inf is not a finite number above 0"));
    EXPECT_TRUE(log.contains("Portfolio synced with backend executions."));
    // The marker passes the skipped executions too: they are not asked for again.
    sync(*engine);
    EXPECT_EQ(requests_to("/executions").back().param("since"), "2025-03-03T05:03:00+00:00");
    // e3 to e7 share one time, so the id decides and the marker ends on e7 although that execution
    // was skipped. A marker left at e2 would bring the same five back on each sync.
    EXPECT_EQ(requests_to("/executions").back().param("after_id"), "e7");
}

// One batch mixes three usable executions with sixteen broken ones. The usable ones give 100 - 40
// + 5 = 65, which shows that a bad entry neither stops the loop nor undoes what came before it.
TEST_F(BackendSyncTest, MalformedExecutionsAreSkippedTheRestAppliedAndNoneAskedForAgain) {
    auto engine = started();
    const Json batch = Json::parse(R"({"executions": [
        {"execution_id": "e01", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 10.0, "executed_at": "2025-03-03T05:01:00+00:00"},
        5,
        ["OGDC", "BUY", 1, 1],
        null,
        {"execution_id": "e02", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e03", "symbol": "OGDC", "side": "BUY", "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e04", "symbol": "OGDC", "side": "BUY", "quantity": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e05", "symbol": "OGDC", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e06", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": null, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e07", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": [1], "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e08", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": {"amount": 1}, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e09", "symbol": "OGDC", "side": "BUY", "quantity": null, "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e10", "symbol": "OGDC", "side": "BUY", "quantity": [1, 2], "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e11", "symbol": "OGDC", "side": "BUY", "quantity": {}, "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e12", "symbol": null, "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e13", "symbol": "", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e14", "symbol": "OGDC", "side": "SELL", "quantity": 40, "price": 11.0, "executed_at": "2025-03-03T05:03:00+00:00"},
        {"execution_id": "e16", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": null, "executed_at": "2025-03-03T05:04:00+00:00"},
        {"execution_id": "e15", "symbol": "OGDC", "side": "BUY", "quantity": 5, "price": 12.0, "executed_at": "2025-03-03T05:04:00+00:00"}
    ]})");
    server.add_fault({.method = "GET", .path = "/executions", .action = RouteFault::Action::status, .status = 200,
                      .body = norvik::core::json::dump_line(batch), .count = 1});
    log.clear();
    sync(*engine);
    EXPECT_EQ(engine->portfolio()->get_position("OGDC")->quantity, 65.0);
    EXPECT_FALSE(engine->portfolio()->get_position(""));
    // A null symbol is printed as None in the log. This makes sure that the printed form is not
    // used as a symbol and booked as a holding.
    EXPECT_FALSE(engine->portfolio()->get_position("None"));
    // Lines follow the order of the batch. An absent key is reported as missing, while a key
    // holding null is reported by its value, so e04 and e06 read differently. Entries that are not
    // objects have no id to name and are described by their type.
    EXPECT_THAT(log.texts(),
                ElementsAre("Syncing 19 executions from backend...",
                            "Skipped backend execution without id: not an object but 'int'",
                            "Skipped backend execution without id: not an object but 'list'",
                            "Skipped backend execution without id: not an object but 'NoneType'",
                            "Skipped backend execution e02: missing symbol",
                            "Skipped backend execution e03: missing quantity",
                            "Skipped backend execution e04: missing price",
                            "Skipped backend execution e05: missing side",
                            "Skipped backend execution e06: price None is not a finite number above 0",
                            "Skipped backend execution e07: price [1] is not a finite number above 0",
                            "Skipped backend execution e08: price {\"amount\": 1} is not a finite number above 0",
                            "Skipped backend execution e09: quantity None is not a finite number above 0",
                            "Skipped backend execution e10: quantity [1, 2] is not a finite number above 0",
                            "Skipped backend execution e11: quantity {} is not a finite number above 0",
                            "Skipped backend execution e12: symbol None is not a text",
                            "Skipped backend execution e13: empty symbol",
                            "Skipped backend execution e16: price None is not a finite number above 0",
                            "Portfolio synced with backend executions."));
    EXPECT_EQ(account_file()["positions"]["OGDC"]["qty"], 65);

    // The marker is the greatest (executed_at, id) applied or skipped: here
    // a skipped one, listed before an applied one of the same time.
    log.clear();
    sync(*engine);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(requests_to("/executions").back().param("since"), "2025-03-03T05:04:00+00:00");
    // e16 and e15 carry the same time and e15 comes last in the batch, but e16 is the greater id.
    // A marker taken from the last entry would be e15, and e16 would be returned and skipped
    // again.
    EXPECT_EQ(requests_to("/executions").back().param("after_id"), "e16");
}

// e1 and e2 have the same time but different ids and both count, so the total is 100 + 10 + 1 =
// 111. A check for duplicates by time alone would lose e2.
TEST_F(BackendSyncTest, AnExecutionMissingAFieldIsSkippedAndABackendFailureKeepsTheMarker) {
    auto engine = started();
    const Json batch = Json::parse(R"({"executions": [
        {"execution_id": "e1", "symbol": "OGDC", "side": "BUY", "quantity": 100, "price": 10.5, "executed_at": "2025-03-03T05:01:00+00:00"},
        {"execution_id": "e2", "symbol": "OGDC", "side": "BUY", "quantity": 10, "price": 10.0, "executed_at": "2025-03-03T05:01:00+00:00"},
        {"execution_id": "e3", "symbol": "OGDC", "side": "BUY", "quantity": 1, "executed_at": "2025-03-03T05:02:00+00:00"},
        {"execution_id": "e4", "symbol": "OGDC", "side": "BUY", "quantity": 1, "price": 1, "executed_at": "2025-03-03T05:03:00+00:00"}
    ]})");
    server.add_fault({.method = "GET", .path = "/executions", .action = RouteFault::Action::status, .status = 200,
                      .body = norvik::core::json::dump_line(batch), .count = 1});
    log.clear();
    sync(*engine);
    // The execution without a price no longer stops the batch.
    EXPECT_EQ(engine->portfolio()->get_position("OGDC")->quantity, 111.0);
    EXPECT_THAT(log.texts(), ElementsAre("Syncing 4 executions from backend...",
                                         "Skipped backend execution e3: missing price",
                                         "Portfolio synced with backend executions."));
    EXPECT_EQ(account_file()["positions"]["OGDC"]["qty"], 111);
    sync(*engine);
    EXPECT_EQ(requests_to("/executions").back().param("since"), "2025-03-03T05:03:00+00:00");
    EXPECT_EQ(requests_to("/executions").back().param("after_id"), "e4");

    // A backend failure applies nothing and leaves the marker.
    server.add_fault({.path = "/executions", .action = RouteFault::Action::status, .count = 1});
    log.clear();
    sync(*engine);
    EXPECT_THAT(log.texts(), ElementsAre("Failed to sync with backend: GET /executions failed: 500 Internal Server Error"));
    // Asks once more after the failure. The request still starts after e4, so executions that
    // arrived during the outage would be picked up.
    sync(*engine);
    EXPECT_EQ(requests_to("/executions").back().param("after_id"), "e4");
}

// ---- Staged-order report ------------------------------------------------------------

TEST_F(BackendSyncTest, StagedOrdersAreListedWithTheirDefaultsAndNoControlCharacters) {
    auto engine = make();
    const DateTime now = clock->now();
    log.clear();
    // An empty list and a null value both mean that nothing is staged, and neither prints even the
    // heading.
    engine->_process_backend_queued_orders(Json::array(), now);
    engine->_process_backend_queued_orders(Json(), now);
    EXPECT_TRUE(log.texts().empty());
    // The empty object shows the default of each field, while an explicit null side prints None
    // and not UNKNOWN. Escape, newline and carriage return are removed and the printable rest
    // stays, so "[31m" survives but backend text cannot start a log line of its own.
    const Json orders = Json::parse(R"([
        {"symbol": "OGDC", "side": "BUY", "quantity": 100, "submission_time": "2025-03-04T09:30:00+05:00"},
        {},
        {"symbol": "HBL\u001b[31m\nFAKE", "side": null, "quantity": 12.5, "submission_time": "x\ry"}
    ])");
    engine->_process_backend_queued_orders(orders, now);
    EXPECT_THAT(log.texts(), ElementsAre("ℹ️ Found 3 queued order(s) from backend:",
                                         "  - BUY 100 OGDC (scheduled for 2025-03-04T09:30:00+05:00)",
                                         "  - UNKNOWN 0 UNKNOWN (scheduled for unknown)",
                                         "  - None 12.5 HBL[31mFAKE (scheduled for xy)",
                                         "✓ Backend will auto-execute these orders when market opens",
                                         "✓ SDK will sync executions and create positions afterward"));
    log.clear();
    // Entries are logged one at a time, without checking the list first. The heading and the line
    // for A are therefore out before the 5 raises the TypeError.
    EXPECT_THROW(engine->_process_backend_queued_orders(Json::parse(R"([{"symbol": "A"}, 5])"), now), norvik::TypeError);
    EXPECT_EQ(log.texts().size(), 2u);  // the lines before the bad entry
}

// ---- Reconciliation with the backend state --------------------------------------------

TEST_F(BackendSyncTest, ReconciliationAdjustsCashAndSetsTheBaselines) {
    // The space in the bot id must become %20 in the request path, while the account file keeps it
    // as it is.
    auto engine = make("b 1");
    backend_fill("b 1", "OGDC", "BUY", 100, 10.0);  // backend cash: 500,000 - 1,000 - 1.5
    log.clear();
    engine->_sync_portfolio_from_backend();
    // Amounts are rounded to whole rupees with halves going to the even number. The change is
    // 498,998.5 - 1,000,000 = -501,001.5, shown as -501,002, while 498,998.5 shows as 498,998.
    // Equity is that cash plus 100 shares at 10.
    EXPECT_THAT(log.texts(), ElementsAre("🔄 Syncing portfolio from backend state...",
                                         "💰 Adjusted cash by -501,002 to match backend",
                                         "✅ Synced from backend: Equity=Rs.499,998, Cash=Rs.498,998, 1 position(s)"));
    EXPECT_DOUBLE_EQ(engine->portfolio()->get_summary().cash, 498'998.5);
    // Both baselines take the backend's equity and not the engine's own 1,000,000. Otherwise the
    // move of 501,001.5 would count as a loss.
    EXPECT_DOUBLE_EQ(engine->initial_equity().value(), 499'998.5);
    EXPECT_DOUBLE_EQ(engine->session_start_equity().value(), 499'998.5);
    EXPECT_FALSE(engine->portfolio()->get_position("OGDC"));  // positions are only counted
    EXPECT_DOUBLE_EQ(account_file("b 1")["cash"].get<double>(), 498'998.5);
    const auto asked = requests_to("/bots/b%201/state");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("X-Ardent-Token"), kToken);
    EXPECT_EQ(asked[0].header("x-trading-mode"), "live");
    EXPECT_EQ(asked[0].raw_query, "");

    // Within 0.01: no adjustment, the summary line and baselines still.
    log.clear();
    engine->_sync_portfolio_from_backend();
    EXPECT_EQ(lines_starting("💰").size(), 0u);
    EXPECT_EQ(lines_starting("✅ Synced from backend").size(), 1u);
}

// Each failing reply must leave cash and baselines alone and log three lines, the last saying that
// local figures stay in use. The later parts cover an empty state and the two settings under which
// the backend is not asked.
TEST_F(BackendSyncTest, ReconciliationFailuresChangeNothing) {
    auto engine = make();
    const double cash = engine->portfolio()->get_summary().cash;
    // An empty list of lines means that the wording is not compared for that case and just the
    // common checks below apply.
    struct Case {
        RouteFault fault;
        std::vector<std::string> lines;
    } cases[] = {
        {{.path = "/bots/*/state", .action = RouteFault::Action::status, .status = 404, .count = 1},
         {"🔄 Syncing portfolio from backend state...",
          "⚠️ Warning: Could not fetch state from backend: 404 Client Error: Not Found for url: " + server.url() +
              "/bots/b1/state",
          "Continuing with local initial cash"}},
        {{.path = "/bots/*/state", .action = RouteFault::Action::not_json, .count = 1}, {}},
        {{.path = "/bots/*/state", .action = RouteFault::Action::status, .status = 200, .body = "[1, 2]", .count = 1},
         {"🔄 Syncing portfolio from backend state...",
          "⚠️ Warning: Failed to sync from backend: the backend state must be an object, not 'list'",
          "Continuing with local state"}},
        {{.path = "/bots/*/state", .action = RouteFault::Action::status, .status = 200,
          .body = R"({"cash": null})", .count = 1},
         {}},
        {{.path = "/bots/*/state", .action = RouteFault::Action::status, .status = 200,
          .body = R"({"cash": NaN})", .count = 1},
         {}},
    };
    for (const Case& c : cases) {
        // Removes whatever fault is left from the previous case, so each pass sees its own reply
        // alone.
        server.clear_faults();
        server.add_fault(c.fault);
        log.clear();
        engine->_sync_portfolio_from_backend();
        if (!c.lines.empty()) {
            EXPECT_EQ(log.texts(), c.lines);
        }
        EXPECT_EQ(log.texts().size(), 3u);
        EXPECT_EQ(log.texts().back().rfind("Continuing with local", 0), 0u);
        EXPECT_EQ(engine->portfolio()->get_summary().cash, cash);
        // Accepts a baseline that is unset or equal to the unchanged cash. Any other value would
        // have come from a rejected reply.
        EXPECT_FALSE(engine->initial_equity() && *engine->initial_equity() != cash);
    }

    // An empty state: the store's initial cash stands for both figures.
    server.clear_faults();
    server.add_fault({.path = "/bots/*/state", .action = RouteFault::Action::status, .status = 200, .body = "{}", .count = 1});
    // Takes the cash to 999,750, so that falling back to the initial 1,000,000 shows as an
    // adjustment of +250. Without this step the empty state would produce no cash line at all.
    engine->portfolio()->apply_cash_adjustment(-250.0);
    log.clear();
    engine->_sync_portfolio_from_backend();
    EXPECT_THAT(log.texts(), ElementsAre("🔄 Syncing portfolio from backend state...",
                                         "💰 Adjusted cash by +250 to match backend",
                                         "✅ Synced from backend: Equity=Rs.1,000,000, Cash=Rs.1,000,000, 0 position(s)"));

    config->local_mode = true;
    log.clear();
    // Forgets the earlier requests, so the last check of this test covers both the local-mode call
    // and the call without a token.
    server.clear_requests();
    engine->_sync_portfolio_from_backend();
    EXPECT_THAT(log.texts(), ElementsAre("📁 Local mode: Skipping backend sync (using local files only)"));
    config->local_mode = false;
    config->api_token = std::nullopt;
    log.clear();
    engine->_sync_portfolio_from_backend();
    EXPECT_THAT(log.texts(), ElementsAre("⚠️ Warning: No backend configured, skipping portfolio sync"));
    EXPECT_TRUE(requests_to("/bots/b1/state").empty());
}

// ---- Account-update listener -------------------------------------------------------------

// The listener running on a loop thread of its own.
class Listener {
public:
    // The coroutine is queued before the thread starts, so it first runs on the loop thread. The
    // slot ties it to cancel_, and its completion handler records how it ended.
    explicit Listener(std::shared_ptr<ce::TradingEngine> engine) : engine_(std::move(engine)) {
        asio::co_spawn(ctx_, engine_->_account_update_listener_loop(),
                       asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                           ended_with_ = e;
                           // Set after ended_with_ on purpose: the atomic flag publishes the plain
                           // exception pointer, so a thread that has seen ended_ as true may read
                           // it.
                           ended_ = true;
                       }));
        thread_ = std::thread([this] { ctx_.run(); });
    }
    // Cancels, waits for the coroutine to finish and only then stops the loop. The stop is needed
    // because the work guard keeps run() from returning by itself, and destroying a thread that
    // was not joined terminates the process.
    ~Listener() {
        cancel();
        wait_ended();
        ctx_.stop();
        thread_.join();
    }
    // The signal must be emitted on the thread that runs the coroutine, hence the post. Terminal
    // is the type of cancellation an Asio coroutine reacts to by default. A second call after the
    // coroutine has ended finds nothing to cancel, as happens in the destructor when a test has
    // already cancelled.
    void cancel() {
        asio::post(ctx_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    }
    void set_stop_event() {
        // Posted for the same reason as the cancellation: the event is waited on by the coroutine
        // on the loop thread.
        asio::post(ctx_, [this] { engine_->account_update_stop_event()->set(); });
    }
    bool wait_ended() { return wait_until([this] { return ended_.load(); }); }
    bool ended() const { return ended_.load(); }
    // Meaningful once wait_ended() has returned true. A null pointer then means that the coroutine
    // returned normally, anything else is the exception that ended it.
    std::exception_ptr ended_with() const { return ended_with_; }

private:
    std::shared_ptr<ce::TradingEngine> engine_;
    asio::io_context ctx_;
    // Keeps the loop alive when the coroutine has ended, so that posted handlers still run. It is
    // built from ctx_ and must stay declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
    asio::cancellation_signal cancel_;
    std::atomic<bool> ended_{false};
    std::exception_ptr ended_with_;
    std::thread thread_;
};

class AccountListenerTest : public BackendSyncTest {
protected:
    // Polls the lines captured since the last log.clear(), so a text that is already there
    // succeeds at once. To wait for a repeated line, use count() with the expected number.
    bool saw(std::string_view text) {
        return wait_until([&] { return log.contains(text); });
    }
    std::size_t count(std::string_view prefix) const { return lines_starting(prefix).size(); }
    // Moves the manual clock a second at a time until `done` holds (stale
    // sleepers of a closed connection make a sleeper count unreliable).
    template <class Predicate>
    bool advance_until(Predicate done) {
        // Covers at most 120 simulated seconds, enough for the longest pause of 30. The condition
        // is tested before the clock moves, so a condition that already holds costs no simulated
        // time and the lower bounds checked by the callers stay exact.
        for (int step = 0; step < 120; ++step) {
            if (done()) return true;
            clock->advance(std::chrono::seconds(1));
            // Measured in real time, because the loop thread needs a moment to wake up and act.
            // Each simulated second waits up to 20 ms and ends early once the condition holds.
            const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (!done() && std::chrono::steady_clock::now() < settle)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
};

TEST_F(AccountListenerTest, FramesSetTheCashAndEverythingElseIsPassedOver) {
    // The first three frames are dropped without a line: unreadable text, a list, and an event
    // name in the wrong case. The next three are real updates without a usable amount and earn a
    // warning each. The last one is applied although its account_id differs and its cash is text.
    server.script(Socket::account,
                  {.on_connect = {{"not json"},
                                  {"[1, 2]"},
                                  {R"({"event": "account_update", "new_cash": 5})"},
                                  {R"({"event": "ACCOUNT_UPDATE", "new_cash": null})"},
                                  {R"({"event": "ACCOUNT_UPDATE"})"},
                                  {R"({"event": "ACCOUNT_UPDATE", "new_cash": NaN})"},
                                  {R"({"event": "ACCOUNT_UPDATE", "account_id": "OTHER", "new_cash": "1050000"})", true}}});
    auto engine = make();
    Listener listener(engine);
    ASSERT_TRUE(saw("💰 ACCOUNT_UPDATE received | new_cash=1,050,000"));
    EXPECT_EQ(count("🔔 ACCOUNT_UPDATE listener connected | account_id=SIM PAPER&1"), 1u);
    EXPECT_THAT(lines_starting("⚠️ ACCOUNT_UPDATE ignored"),
                ElementsAre("⚠️ ACCOUNT_UPDATE ignored: new_cash is missing",
                            "⚠️ ACCOUNT_UPDATE ignored: new_cash is missing",
                            "⚠️ ACCOUNT_UPDATE ignored: new_cash is not a finite number"));
    EXPECT_EQ(engine->portfolio()->get_summary().cash, 1'050'000.0);
    EXPECT_EQ(account_file()["cash"], 1'050'000.0);

    // A cash change at the backend arrives as a frame on the same connection.
    server.backend().set_cash(0.0);
    ASSERT_TRUE(saw("💰 ACCOUNT_UPDATE received | new_cash=0"));
    EXPECT_EQ(engine->portfolio()->get_summary().cash, 0.0);
    EXPECT_EQ(account_file()["cash"], 0.0);
    EXPECT_EQ(server.connection_count(Socket::account), 1u);
    // The credentials travel percent-encoded in the query.
    EXPECT_THAT(server.last_target(Socket::account),
                HasSubstr("/ws/account_updates/me?token=tok-SECRET_value&account_id=SIM%20PAPER%261"));
    EXPECT_FALSE(log.contains("/ws/account_updates"));
}

TEST_F(AccountListenerTest, UnreadableCashDropsTheConnectionAndItReconnects) {
    auto engine = make();
    Listener listener(engine);
    ASSERT_TRUE(saw("🔔 ACCOUNT_UPDATE listener connected"));
    // The client can log its connection before the server has counted it, so the test waits for
    // the server's view before it sends a frame.
    ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::account) == 1; }));
    // Text that is not a number goes further than a null or NaN amount: those are ignored on the
    // open connection, while this one ends the connection and leads to a pause of 1.0 s. The cash
    // stays as it was.
    server.send(Socket::account, R"({"event": "ACCOUNT_UPDATE", "new_cash": "lots"})");
    ASSERT_TRUE(saw("⚠️ ACCOUNT_UPDATE listener error: "));
    EXPECT_THAT(lines_starting("⚠️ ACCOUNT_UPDATE listener error: ").at(0), HasSubstr(". Reconnecting in 1.0s"));
    EXPECT_EQ(engine->portfolio()->get_summary().cash, 1'000'000.0);
    const auto dropped_at = clock->monotonic();
    ASSERT_TRUE(advance_until([&] { return count("🔔 ACCOUNT_UPDATE listener connected") == 2; }));
    EXPECT_GE(clock->monotonic() - dropped_at, std::chrono::seconds(1));
    // The server records the connection on its own thread, maybe after the client saw it open.
    EXPECT_TRUE(wait_until([&] { return server.connection_count(Socket::account) == 2u; }))
        << server.connection_count(Socket::account);
}

TEST_F(AccountListenerTest, RefusedConnectionsBackOffAndAConnectionResetsIt) {
    server.script(Socket::account, {.refuse_status = 403});
    auto engine = make();
    Listener listener(engine);
    // The pause doubles from 1 to 16, and the next step, 32, is capped at 30. The second 30 proves
    // that the cap holds. The two arrays list the same pauses, as logged text and as numbers.
    const char* const waits[] = {"1.0", "2.0", "4.0", "8.0", "16.0", "30.0", "30.0"};
    const int seconds[] = {1, 2, 4, 8, 16, 30, 30};
    auto previous = clock->monotonic();
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        ASSERT_TRUE(advance_until([&] { return count("⚠️ ACCOUNT_UPDATE listener error: ") == i + 1; }));
        EXPECT_THAT(lines_starting("⚠️ ACCOUNT_UPDATE listener error: ").back(),
                    HasSubstr(std::string(". Reconnecting in ") + waits[i] + "s"));
        // The attempt came only after the previous pause.
        if (i > 0) {
            EXPECT_GE(clock->monotonic() - previous, std::chrono::seconds(seconds[i - 1]));
        }
        previous = clock->monotonic();
    }
    server.script(Socket::account, {});
    ASSERT_TRUE(advance_until([&] { return count("🔔 ACCOUNT_UPDATE listener connected") == 1; }));
    // Accepting connections again does not shorten the running pause: the last 30 s must pass
    // before the next attempt.
    EXPECT_GE(clock->monotonic() - previous, std::chrono::seconds(30));
    // A clean close by the server, and then a drop: each pauses 1.0 s again.
    ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::account) == 1; }));
    server.close(Socket::account, 1000);
    // Seven refusals came before, so this close is the eighth error line. The clock need not move
    // for it, since the pause starts after the line is logged.
    ASSERT_TRUE(wait_until([&] { return count("⚠️ ACCOUNT_UPDATE listener error: ") == 8; }));
    EXPECT_THAT(lines_starting("⚠️ ACCOUNT_UPDATE listener error: ").back(), HasSubstr("Reconnecting in 1.0s"));
    ASSERT_TRUE(advance_until([&] { return count("🔔 ACCOUNT_UPDATE listener connected") == 2; }));
    ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::account) == 1; }));
    server.drop(Socket::account);
    ASSERT_TRUE(wait_until([&] { return count("⚠️ ACCOUNT_UPDATE listener error: ") == 9; }));
    EXPECT_THAT(lines_starting("⚠️ ACCOUNT_UPDATE listener error: ").back(), HasSubstr("Reconnecting in 1.0s"));
    for (const std::string& line : lines_starting("⚠️ ACCOUNT_UPDATE listener error: "))
        EXPECT_THAT(line, ::testing::Not(HasSubstr("127.0.0.1")));
    // A cancellation during the pause ends the listener as cancelled.
    listener.cancel();
    ASSERT_TRUE(listener.wait_ended());
    EXPECT_TRUE(listener.ended_with());
}

TEST_F(AccountListenerTest, SilenceKeepsTheConnectionAndTheStopEventEndsItQuietly) {
    server.script(Socket::account, {.silence = true});
    auto engine = make();
    Listener listener(engine);
    ASSERT_TRUE(saw("🔔 ACCOUNT_UPDATE listener connected"));
    // Past the 60 s receive time-out (pings answered on the way).
    clock->advance(std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock->advance(std::chrono::seconds(31));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count("⚠️ ACCOUNT_UPDATE listener error: "), 0u);
    EXPECT_EQ(server.connection_count(Socket::account), 1u);
    EXPECT_EQ(server.open_connections(Socket::account), 1u);
    EXPECT_FALSE(listener.ended());

    // Counted before the stop event, so that a single extra line from the shutdown would be
    // noticed.
    const std::size_t lines = log.texts().size();
    listener.set_stop_event();
    ASSERT_TRUE(listener.wait_ended());
    EXPECT_FALSE(listener.ended_with());
    EXPECT_EQ(log.texts().size(), lines);
    EXPECT_TRUE(wait_until([&] { return server.open_connections(Socket::account) == 0; }));
}

TEST_F(AccountListenerTest, CancellationWhileConnectedEndsItAtOnce) {
    auto engine = make();
    Listener listener(engine);
    ASSERT_TRUE(saw("🔔 ACCOUNT_UPDATE listener connected"));
    // No clock movement follows, so the listener has to end without waiting for a time-out. It
    // returns normally and logs no error line.
    listener.cancel();
    ASSERT_TRUE(listener.wait_ended());
    EXPECT_FALSE(listener.ended_with());
    EXPECT_EQ(count("⚠️ ACCOUNT_UPDATE listener error: "), 0u);
}

// The backend fills a staged order and announces its new cash before the
// engine's next execution sync: the sync moves the holding and leaves the
// cash as the update set it. Executions after the latest update still move it.
TEST_F(AccountListenerTest, AnExecutionTheCashUpdateCountedIsNotChargedAgain) {
    auto engine = started();
    Listener listener(engine);
    ASSERT_TRUE(saw("🔔 ACCOUNT_UPDATE listener connected"));
    ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::account) == 1; }));
    // The clock moves after the fill, so the execution and the cash update carry the same time.
    // The update already contains the cost of 1,000 plus the fee of 1.5.
    backend_fill("b1", "OGDC", "BUY", 100, 10.0);  // executed and announced at 05:00:00
    const double ledger = server.backend().cash();
    ASSERT_NEAR(ledger, 500'000.0 - 1'000.0 - 1.5, 1e-9);
    ASSERT_TRUE(saw("💰 ACCOUNT_UPDATE received | new_cash="));
    EXPECT_NEAR(engine->portfolio()->get_summary().cash, ledger, 1e-9);

    log.clear();
    sync(*engine);
    EXPECT_THAT(log.texts(), ElementsAre("Syncing 1 executions from backend...",
                                         "Portfolio synced with backend executions."));
    EXPECT_EQ(engine->portfolio()->get_position("OGDC")->quantity, 100.0);
    EXPECT_NEAR(engine->portfolio()->get_summary().cash, ledger, 1e-9);
    EXPECT_NEAR(account_file()["cash"].get<double>(), ledger, 1e-9);
    // The execution is still recorded as a trade although it moved no cash.
    EXPECT_EQ(engine->portfolio()->trade_count(), 1);

    // One more execution at the update's time (counted) and one after it (not).
    const Json batch = Json::parse(R"({"executions": [
        {"execution_id": "x1", "symbol": "OGDC", "side": "BUY", "quantity": 10, "price": 10.0, "executed_at": "2025-03-03T05:00:00+00:00"},
        {"execution_id": "x2", "symbol": "OGDC", "side": "SELL", "quantity": 40, "price": 11.0, "executed_at": "2025-03-03T05:00:30+00:00"}
    ]})");
    server.add_fault({.method = "GET", .path = "/executions", .action = RouteFault::Action::status, .status = 200,
                      .body = norvik::core::json::dump_line(batch), .count = 1});
    sync(*engine);
    EXPECT_EQ(engine->portfolio()->get_position("OGDC")->quantity, 70.0);
    EXPECT_NEAR(engine->portfolio()->get_summary().cash, ledger + 440.0, 1e-9);

    // A later update sets the cash whatever the sync did.
    server.backend().set_cash(123'456.0);
    ASSERT_TRUE(saw("💰 ACCOUNT_UPDATE received | new_cash=123,456"));
    EXPECT_EQ(engine->portfolio()->get_summary().cash, 123'456.0);
}

TEST_F(AccountListenerTest, ACashUpdateCountedBeforeARestartIsNotChargedAfterIt) {
    {
        // The listener is declared after the engine, so at the end of the block it is cancelled
        // and joined first and no update can arrive while the engine goes away.
        auto engine = started();
        Listener listener(engine);
        ASSERT_TRUE(saw("🔔 ACCOUNT_UPDATE listener connected"));
        ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::account) == 1; }));
        backend_fill("b1", "OGDC", "BUY", 100, 10.0);
        ASSERT_TRUE(saw("💰 ACCOUNT_UPDATE received | new_cash="));
    }  // stopped before any execution sync
    const double ledger = server.backend().cash();
    auto again = started();
    // The new engine fetches the execution for the first time and books the 100 shares. The cash
    // stays put, so the time of the last cash update must have been kept with the account across
    // the restart.
    sync(*again);
    EXPECT_EQ(again->portfolio()->get_position("OGDC")->quantity, 100.0);
    EXPECT_NEAR(again->portfolio()->get_summary().cash, ledger, 1e-9);
    EXPECT_NEAR(account_file()["cash"].get<double>(), ledger, 1e-9);
}

TEST_F(BackendSyncTest, ExecutionsTheReconciledCashHoldsAreNotChargedAgain) {
    auto engine = started();
    backend_fill("b1", "OGDC", "BUY", 100, 10.0);  // executed at 05:00:00; the state says 05:00:01
    // Takes the backend's cash before any execution has been applied. This must come before the
    // sync, since the time of the state decides which executions that cash already includes.
    engine->_sync_portfolio_from_backend();
    const double ledger = server.backend().cash();
    ASSERT_NEAR(engine->portfolio()->get_summary().cash, ledger, 1e-9);
    sync(*engine);
    EXPECT_EQ(engine->portfolio()->get_position("OGDC")->quantity, 100.0);
    EXPECT_NEAR(engine->portfolio()->get_summary().cash, ledger, 1e-9);
    // An execution after the state's time moves the cash.
    server_clock->advance(std::chrono::seconds(1));
    backend_fill("b1", "OGDC", "SELL", 40, 11.0);
    sync(*engine);
    EXPECT_EQ(engine->portfolio()->get_position("OGDC")->quantity, 60.0);
    EXPECT_NEAR(engine->portfolio()->get_summary().cash, ledger + 440.0, 1e-9);
}

// Walks one engine through changes of the shared config and asks again after each, which shows
// that the answer is worked out from the current settings and not fixed at creation.
TEST_F(BackendSyncTest, BackendIsTheSourceOfTruthOnlyWithAClientUrlAndToken) {
    config->backend_url = std::nullopt;
    EXPECT_FALSE(make()->_backend_is_source_of_truth());  // no client at all
    config->backend_url = server.url();
    auto engine = make();
    EXPECT_TRUE(engine->_backend_is_source_of_truth());  // the telemetry client counts
    engine->start();
    EXPECT_TRUE(engine->_backend_is_source_of_truth());
    // The account id plays no part in the answer.
    config->account_id = std::nullopt;
    EXPECT_TRUE(engine->_backend_is_source_of_truth());
    // Local mode wins even with a client, an address and a token in place.
    config->local_mode = true;
    EXPECT_FALSE(engine->_backend_is_source_of_truth());
    config->local_mode = false;
    config->api_token = "";
    EXPECT_FALSE(engine->_backend_is_source_of_truth());
    config->api_token = kToken;
    // The engine still holds the client it built earlier, but without a configured address that
    // client no longer counts.
    config->backend_url = std::nullopt;
    EXPECT_FALSE(engine->_backend_is_source_of_truth());
}

}  // namespace
