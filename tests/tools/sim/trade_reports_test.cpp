// Trade reports move the simulator's ledger: the engine's own fills, reported
// as "trades" log lines, are applied to the reporting account once per (bot,
// store id, trade id), or (bot, trade id) for a report without a store id;
// reports without an id, with unusable figures or selling what
// the account does not hold are recorded and counted, never applied; the
// applied ids survive a restart of the simulator.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/backend.hpp"
#include "norvik_sim/sim_server.hpp"

namespace norvik::sim {
namespace {

constexpr const char* kToken = "report-token";

// The tests mostly hand telemetry requests straight to a Backend, without a network, and then read
// its cash, positions, report counts and ledger. Restarts are played by passing one backend's
// ledger to the restore of a new one.
class TradeReportsTest : public ::testing::Test {
protected:
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));

    // Builds the same starting point for each backend: 100,000 in cash and a commission rate of
    // 0.001. The rate shows up only where an order is placed; a trade report brings its own fees
    // or counts as having none.
    BackendOptions options() const {
        return BackendOptions{.token = kToken, .initial_cash = 100'000.0, .commission_rate = 0.001, .clock = clock};
    }

    // A null id, cost or commission leaves its key out of the report altogether, while the price
    // is written whatever it is. The Json parameters let a case pass a wrong type, such as the
    // text "abc" for the price.
    static Json trade(Json id, const char* side, const char* symbol, double qty, Json price, Json cost, Json commission) {
        Json context{{"symbol", symbol}, {"side", side}, {"quantity", qty}, {"price", std::move(price)}};
        if (!id.is_null()) context["trade_id"] = std::move(id);
        if (!cost.is_null()) context["cost"] = std::move(cost);
        if (!commission.is_null()) context["commission"] = std::move(commission);
        return context;
    }

    // A buy of one OGDC at 100 reported by the store `store` (none: a
    // report without a store id).
    static Json stored_buy(Json id, Json store) {
        // Amount 100 and no fees, so each applied buy takes exactly 100 from the cash and adds one
        // share.
        Json context = trade(std::move(id), "BUY", "OGDC", 1, 100.0, 100.0, 0.0);
        if (!store.is_null()) context["store_id"] = std::move(store);
        return context;
    }

    // Sends the context as one log line of the given bot and returns the HTTP status. That status
    // is 202 for applied, repeated and refused reports alike, so callers must look at the counts
    // and the cash to learn what happened.
    static int post_log(Backend& backend, const std::string& bot, const Json& context, const char* stream = "trades") {
        RecordedRequest request{.method = "POST"};
        split_target("/telemetry/logs", request);
        request.headers = {{"X-Ardent-Token", kToken}};
        // The body is serialised to text because the backend is given a request as it would arrive
        // over HTTP.
        request.body = core::json::dump_compact(
            Json{{"bot_id", bot}, {"stream", stream}, {"level", "info"}, {"message", "trade"}, {"context", context}});
        return backend.handle(request).status;
    }

    // A symbol without a position row counts as zero shares.
    static double held(const Backend& backend, const std::string& symbol) {
        // Kept in a local so that the rows stay alive while the loop walks them.
        const Json positions = backend.positions();
        for (const Json& row : positions["SIM-PAPER-1"])
            if (row["symbol"] == symbol) return row["qty"].get<double>();
        return 0.0;
    }
};

TEST_F(TradeReportsTest, EachTradeIdMovesTheLedgerOnceAndOthersAreRecordedAndCounted) {
    Backend backend(options());
    std::vector<std::string> frames;
    backend.set_account_listener([&](const std::string&, const std::string& frame) { frames.push_back(frame); });
    struct Case {
        const char* what;
        std::string bot;
        Json context;
        const char* stream;
        const char* outcome;  // the count that grows; nullptr: none
        double cash;          // the account's cash after it
        double ogdc;          // the OGDC holding after it
    };
    // The cases share one backend and run in order, so each expected figure builds on the ones
    // before. Cash goes 100,000, then 98,998.5 after the first buy, 99,437.84 after the sale (440
    // less 0.66), 99,337.84 and 99,237.84 after the two buys of bot-2. The holding goes 10, 6, 7,
    // 8. Inserting or moving a case means recomputing those after it.
    const std::vector<Case> cases = {
        {"a buy is applied with its amount and fees", "bot-1", trade(1, "BUY", "OGDC", 10, 100.0, 1000.0, 1.5), "trades",
         "applied", 100'000.0 - 1'001.5, 10},
        {"the same id again changes nothing", "bot-1", trade(1, "BUY", "OGDC", 10, 100.0, 1000.0, 1.5), "trades",
         "duplicate", 98'998.5, 10},
        {"a report without an id", "bot-1", trade(nullptr, "BUY", "OGDC", 5, 100.0, 500.0, 0.5), "trades", "without_id",
         98'998.5, 10},
        {"a sell of a symbol not held", "bot-1", trade(2, "SELL", "HBL", 5, 100.0, 500.0, 0.5), "trades", "unheld_sell",
         98'998.5, 10},
        {"a sell of more than is held", "bot-1", trade(3, "SELL", "OGDC", 20, 100.0, 2000.0, 2.0), "trades",
         "unheld_sell", 98'998.5, 10},
        {"a refused id stays refused", "bot-1", trade(2, "BUY", "OGDC", 1, 100.0, 100.0, 0.1), "trades", "duplicate",
         98'998.5, 10},
        {"a price that is not a number", "bot-1", trade(4, "BUY", "OGDC", 1, "abc", 100.0, 0.1), "trades", "invalid",
         98'998.5, 10},
        {"a sell of shares held adds the amount less fees", "bot-1", trade(5, "SELL", "OGDC", 4, 110.0, 440.0, 0.66),
         "trades", "applied", 98'998.5 + 439.34, 6},
        {"ids are per bot; amount and fees default to quantity x price and 0", "bot-2",
         trade(1, "BUY", "OGDC", 1, 100.0, nullptr, nullptr), "trades", "applied", 98'998.5 + 439.34 - 100.0, 7},
        {"a text id counts too", "bot-2", trade("t-9", "BUY", "OGDC", 1, 100.0, 100.0, 0.0), "trades", "applied",
         98'998.5 + 439.34 - 200.0, 8},
        {"other streams are no trade reports", "bot-1", trade(6, "BUY", "OGDC", 1, 100.0, 100.0, 0.0), "system",
         nullptr, 98'998.5 + 439.34 - 200.0, 8},
    };
    Json before = backend.trade_reports();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(post_log(backend, c.bot, c.context, c.stream), 202);
        const Json after = backend.trade_reports();
        // All five counts are compared with their values before the case, so a report counted
        // twice or under a second heading is caught too.
        for (const char* outcome : {"applied", "duplicate", "without_id", "invalid", "unheld_sell"}) {
            // The null test has to come first, since a std::string cannot be compared with a null
            // pointer; the conversion makes this a comparison of text, not of addresses.
            const bool grows = c.outcome && std::string(outcome) == c.outcome;
            EXPECT_EQ(after[outcome].get<int>(), before[outcome].get<int>() + (grows ? 1 : 0)) << outcome;
        }
        // Sums with fractions such as 439.34 are not exact in binary, hence the small tolerance.
        EXPECT_NEAR(backend.cash(), c.cash, 1e-9);
        EXPECT_DOUBLE_EQ(held(backend, "OGDC"), c.ogdc);
        before = after;
    }
    // The refused reports are recorded with their reason; no report pushed
    // an account update.
    const Json refused = backend.trade_reports()["refused"];
    // The four are the report without an id, the two sells not covered by the holding and the bad
    // price. The two duplicates are counted but leave no record here.
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(refused[0]["reason"], "without_id");
    EXPECT_TRUE(refused[0]["trade_id"].is_null());
    EXPECT_EQ(refused[1]["reason"], "unheld_sell");
    // The id was sent as the number 2 and is kept as text, the same form as an id like "t-9".
    EXPECT_EQ(refused[1]["trade_id"], "2");
    EXPECT_EQ(refused[1]["context"]["symbol"], "HBL");
    EXPECT_EQ(refused[3]["reason"], "invalid");
    EXPECT_TRUE(frames.empty());
    // The average cost is the one a fill of the same trades gives.
    const Json position = backend.positions()["SIM-PAPER-1"][0];
    // Fees are part of the cost: the first buy cost 1,001.5 for 10 shares, or 100.15 each. The
    // sale leaves 6 of them at that average, and two shares bought for 100 each bring the total to
    // 800.9 over 8 shares, which is 100.1125.
    EXPECT_NEAR(position["avg_cost"].get<double>(), (6 * 100.15 + 200.0) / 8.0, 1e-9);
    // The next cash change announces a figure that includes the trades.
    backend.set_cash(backend.cash() + 1'000.0);
    // Exactly one frame, so the listener does work and the empty list above was not for want of
    // one. The figure is 99,237.84 plus the 1,000 added.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NEAR(core::json::parse(frames[0])["new_cash"].get<double>(), 98'998.5 + 439.34 - 200.0 + 1'000.0, 1e-9);
}

TEST_F(TradeReportsTest, AppliedIdsAndPositionsSurviveARestartAndOlderLedgersStillLoad) {
    Json saved;
    {
        Backend backend(options());
        ASSERT_EQ(post_log(backend, "bot-1", trade(1, "BUY", "OGDC", 10, 100.0, 1000.0, 1.0)), 202);
        // This sell is refused, since no HBL is held; it is here so that a refused id goes through
        // the restart as well.
        ASSERT_EQ(post_log(backend, "bot-1", trade(2, "SELL", "HBL", 1, 100.0, 100.0, 0.0)), 202);
        saved = core::json::parse(core::json::dump_compact(backend.ledger()));  // as ledger.json holds it
    }
    Backend restored(options());
    restored.restore(saved);
    // The buy cost 1,000 plus a fee of 1, so the restored account holds 98,999 and not the initial
    // 100,000.
    EXPECT_DOUBLE_EQ(restored.cash(), 100'000.0 - 1'001.0);
    EXPECT_DOUBLE_EQ(held(restored, "OGDC"), 10);
    EXPECT_EQ(restored.trade_reports()["applied"], 1);
    EXPECT_EQ(restored.trade_reports()["unheld_sell"], 1);
    // A report sent again after the restart is not applied again.
    EXPECT_EQ(post_log(restored, "bot-1", trade(1, "BUY", "OGDC", 10, 100.0, 1000.0, 1.0)), 202);
    // Trade 2 now comes as a buy the account could pay for, so only the remembered id keeps it
    // from being applied.
    EXPECT_EQ(post_log(restored, "bot-1", trade(2, "BUY", "HBL", 1, 100.0, 100.0, 0.0)), 202);
    EXPECT_DOUBLE_EQ(restored.cash(), 100'000.0 - 1'001.0);
    // No duplicate was counted before the save, so both come from the two reports just sent again.
    EXPECT_EQ(restored.trade_reports()["duplicate"], 2);

    // A ledger saved before trade reports existed: positions come from the
    // executions of its orders.
    Json older;
    {
        Backend backend(options());
        // The market is opened and given a price before the order is placed, so that the order
        // fills at once and the ledger holds an execution to rebuild the position from.
        backend.set_market_open(true);
        backend.set_price("OGDC", 50.0);
        RecordedRequest order{.method = "POST"};
        split_target("/orders", order);
        order.headers = {{"X-Ardent-Token", kToken}};
        order.body = core::json::dump_compact(Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 4}, {"bot_id", "b"}});
        ASSERT_EQ(backend.handle(order).status, 201);
        older = backend.ledger();
    }
    // Without these two sections the ledger has the older shape, with the holding recorded only
    // through its orders and executions.
    older.erase("positions");
    older.erase("trade_reports");
    Backend taken(options());
    taken.restore(older);
    EXPECT_DOUBLE_EQ(held(taken, "OGDC"), 4);
    // Four shares at 50 make 200, and the commission of 0.001 on that is 0.2, leaving 99,799.8.
    EXPECT_DOUBLE_EQ(taken.cash(), 100'000.0 - 200.0 - 0.2);
    // Fills of the simulator's own orders do not count as applied trade reports.
    EXPECT_EQ(taken.trade_reports()["applied"], 0);

    // A malformed trade report section is refused, and nothing changes.
    Json bad = saved;
    // Only one field of one record is removed; cash and positions in this ledger are still well
    // formed.
    bad["trade_reports"]["applied"][0].erase("trade_id");
    Backend untouched(options());
    EXPECT_THROW(untouched.restore(bad), ValueError);
    // The saved cash is 98,999, so finding the initial 100,000 shows that restore took over
    // nothing before it refused the ledger.
    EXPECT_DOUBLE_EQ(untouched.cash(), 100'000.0);
}

TEST_F(TradeReportsTest, TradeIdsOfTwoStoresOfOneBotAreDifferentTrades) {
    Backend backend(options());
    const char* const first = "7d1b3c1e-0f4a-4c55-9a43-0d3a1f2b6c01";
    const char* const second = "c0a8f2d4-5b6e-4f70-8a91-b2c3d4e5f607";
    struct Case {
        const char* what;
        std::string bot;
        Json context;
        const char* outcome;
    };
    // The order matters here too, as a duplicate is one only after its first report. Four buys and
    // one sale are applied, so the account ends with 3 shares and 100,000 - 400 + 110 = 99,710 in
    // cash.
    const std::vector<Case> cases = {
        {"the first store's trade 1", "bot-1", stored_buy(1, first), "applied"},
        {"the second store's trade 1", "bot-1", stored_buy(1, second), "applied"},
        {"the first store's trade 1 again", "bot-1", stored_buy(1, first), "duplicate"},
        {"trade 1 without a store id is neither of them", "bot-1", stored_buy(1, nullptr), "applied"},
        {"and is itself applied once", "bot-1", stored_buy(1, nullptr), "duplicate"},
        {"a null store id is none", "bot-1",
         [] {
             // stored_buy leaves the key out for a null store, so an explicit null has to be put
             // in afterwards.
             Json context = stored_buy(1, nullptr);
             context["store_id"] = nullptr;
             return context;
         }(),
         "duplicate"},
        {"another bot's store of the same id", "bot-2", stored_buy(1, first), "applied"},
        {"an empty store id", "bot-1", stored_buy(2, ""), "invalid"},
        {"a store id that is a number", "bot-1", stored_buy(2, 5), "invalid"},
        {"a store id that is an object", "bot-1", stored_buy(2, Json::object()), "invalid"},
        {"a sale of a trade the store holds", "bot-1",
         [&] {
             // The three invalid reports before this one also carried trade id 2 for bot-1, yet
             // this sale is applied: under the second store's id, trade 2 is new.
             Json sale = trade(2, "SELL", "OGDC", 1, 110.0, 110.0, 0.0);
             sale["store_id"] = second;
             return sale;
         }(),
         "applied"},
    };
    Json before = backend.trade_reports();
    double cash = 100'000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(post_log(backend, c.bot, c.context), 202);
        const Json after = backend.trade_reports();
        for (const char* outcome : {"applied", "duplicate", "without_id", "invalid", "unheld_sell"}) {
            const bool grows = std::string(outcome) == c.outcome;
            EXPECT_EQ(after[outcome].get<int>(), before[outcome].get<int>() + (grows ? 1 : 0)) << outcome;
        }
        // Applied buys in this table cost 100 and the one sale brings 110, both without fees;
        // other outcomes leave the expected cash as it was.
        if (std::string(c.outcome) == "applied") cash += c.context["side"] == "BUY" ? -100.0 : 110.0;
        EXPECT_NEAR(backend.cash(), cash, 1e-9);
        before = after;
    }
    EXPECT_DOUBLE_EQ(held(backend, "OGDC"), 3);

    // The records keep the store id beside the trade id, and only when the
    // report had one.
    const Json saved = core::json::parse(core::json::dump_compact(backend.ledger()));
    const Json& applied = saved["trade_reports"]["applied"];
    ASSERT_EQ(applied.size(), 5u);
    std::vector<std::string> keys;
    // The keys are collected in stored order, so the comparison below fixes their sequence as well
    // as their names, with store_id right after trade_id.
    for (auto it = applied[0].begin(); it != applied[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "bot_id", "trade_id", "store_id", "symbol", "side", "quantity",
                                              "price", "amount", "fees", "applied_at"}));
    EXPECT_EQ(applied[0]["store_id"], first);
    EXPECT_EQ(applied[1]["store_id"], second);
    // The third applied record is the trade reported without a store id; the key is absent there
    // rather than null or empty.
    EXPECT_FALSE(applied[2].contains("store_id"));
    const Json refused = backend.trade_reports()["refused"];
    // Only the three reports with an unusable store id are recorded; the three duplicates add to a
    // count alone.
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_FALSE(refused[0].contains("store_id"));
    // An unusable store id does not reach the record's own field but can still be read in the
    // context kept with it.
    EXPECT_EQ(refused[0]["context"]["store_id"], "");

    // After a restart each key is still applied once, and only once.
    Backend restored(options());
    restored.restore(saved);
    for (const Json& again : {stored_buy(1, first), stored_buy(1, second), stored_buy(1, nullptr)})
        ASSERT_EQ(post_log(restored, "bot-1", again), 202);
    // The saved ledger nests the figures under "counts", while trade_reports() gives them at the
    // top. The run above left 3 duplicates, so 6 are expected now.
    EXPECT_EQ(restored.trade_reports()["duplicate"].get<int>(), saved["trade_reports"]["counts"]["duplicate"].get<int>() + 3);
    EXPECT_NEAR(restored.cash(), cash, 1e-9);
    // Trade 1 of a store not seen before is a new trade even after the restart, so another 100 is
    // paid.
    ASSERT_EQ(post_log(restored, "bot-1", stored_buy(1, "a-third-store")), 202);
    EXPECT_NEAR(restored.cash(), cash - 100.0, 1e-9);

    // A saved store id must be a non-empty text.
    for (const Json& bad : {Json(""), Json(7)}) {
        // Each bad value goes into a fresh copy, so the two failures do not depend on each other.
        Json broken = saved;
        broken["trade_reports"]["applied"][0]["store_id"] = bad;
        Backend untouched(options());
        EXPECT_THROW(untouched.restore(broken), ValueError) << bad.dump();
        EXPECT_DOUBLE_EQ(untouched.cash(), 100'000.0);
    }
}

TEST_F(TradeReportsTest, ALedgerSavedBeforeStoreIdsLoadsUnchangedAndStillRefusesItsDuplicates) {
    // ledger.json as a simulator without store ids wrote it.
    const Json older = core::json::parse(R"({
  "account_id": "SIM-PAPER-1",
  "cash": 98898.5,
  "positions": {"SIM-PAPER-1": [{"symbol": "OGDC", "qty": 11.0, "avg_cost": 100.13636363636364}]},
  "orders": [],
  "executions": [],
  "trade_reports": {
    "counts": {"applied": 2, "duplicate": 1, "without_id": 0, "invalid": 0, "unheld_sell": 1},
    "applied": [
      {"account_id": "SIM-PAPER-1", "bot_id": "bot-1", "trade_id": "1", "symbol": "OGDC", "side": "BUY",
       "quantity": 10.0, "price": 100.0, "amount": 1000.0, "fees": 1.5, "applied_at": "2025-10-20T05:15:00+00:00"},
      {"account_id": "SIM-PAPER-1", "bot_id": "bot-1", "trade_id": "2", "symbol": "OGDC", "side": "BUY",
       "quantity": 1.0, "price": 100.0, "amount": 100.0, "fees": 0.0, "applied_at": "2025-10-20T05:16:00+00:00"}
    ],
    "refused": [
      {"account_id": "SIM-PAPER-1", "bot_id": "bot-1", "trade_id": "3", "reason": "unheld_sell",
       "context": {"trade_id": 3, "symbol": "HBL", "side": "SELL", "quantity": 5.0, "price": 100.0},
       "received_at": "2025-10-20T05:17:00+00:00"}
    ]
  }
})");
    // The figures in the text agree with each other: 100,000 less 1,001.5 and 100 is 98,898.5, and
    // 1,101.5 spread over 11 shares is the average cost of about 100.136.
    Backend backend(options());
    backend.restore(older);
    // Saved again, it is the same ledger.
    EXPECT_EQ(backend.ledger(), older);

    // Its ids stay applied once, a refused one included.
    const Json counts = backend.trade_reports();
    // Trade 3 was refused as a sell of HBL and comes back as a buy that would be applied if its id
    // were new.
    for (const Json& again : {trade(1, "BUY", "OGDC", 10, 100.0, 1000.0, 1.5), trade(3, "BUY", "OGDC", 1, 100.0, 100.0, 0.0)})
        ASSERT_EQ(post_log(backend, "bot-1", again), 202);
    EXPECT_EQ(backend.trade_reports()["duplicate"].get<int>(), counts["duplicate"].get<int>() + 2);
    EXPECT_DOUBLE_EQ(backend.cash(), 98'898.5);
    EXPECT_DOUBLE_EQ(held(backend, "OGDC"), 11);
    // A trade 1 reported with a store id comes from a store the saved ids
    // do not name.
    ASSERT_EQ(post_log(backend, "bot-1", stored_buy(1, "7d1b3c1e-0f4a-4c55-9a43-0d3a1f2b6c01")), 202);
    EXPECT_DOUBLE_EQ(backend.cash(), 98'898.5 - 100.0);
    // Two applied reports came with the ledger, and the one with the store id makes three.
    EXPECT_EQ(backend.trade_reports()["applied"], 3);
}

TEST_F(TradeReportsTest, TheControlStateCountsReportsAndShowsPositions) {
    // This server is given no TLS files, so its URL can be used by a plain client with no
    // certificate set up.
    SimServer server{{.backend = options(), .admin_token = "admin-1"}};
    // The reports go straight into the server's own backend; only the state below is read over
    // HTTP.
    ASSERT_EQ(post_log(server.backend(), "bot-1", trade(1, "BUY", "OGDC", 3, 100.0, 300.0, 0.3)), 202);
    ASSERT_EQ(post_log(server.backend(), "bot-1", trade(nullptr, "BUY", "OGDC", 3, 100.0, 300.0, 0.3)), 202);
    core::http::Request request;
    request.url = server.url() + "/_sim/state";
    request.headers.set("X-Sim-Admin", "admin-1");
    const core::http::Response answer = core::http::Client().request(request);
    ASSERT_EQ(answer.status, 200);
    const Json state = core::json::parse(answer.body);
    EXPECT_EQ(state["trade_reports"]["applied"], 1);
    EXPECT_EQ(state["trade_reports"]["without_id"], 1);
    EXPECT_EQ(state["trade_reports"]["refused"].size(), 1u);
    // Only the first report counts: 300 plus 0.3 in fees leaves 99,699.7. The second has no id, so
    // the position below is 3 shares and not 6.
    EXPECT_DOUBLE_EQ(state["accounts"][0]["cash"].get<double>(), 100'000.0 - 300.3);
    EXPECT_EQ(state["positions"]["SIM-PAPER-1"][0]["symbol"], "OGDC");
    EXPECT_EQ(state["positions"]["SIM-PAPER-1"][0]["qty"], 3.0);
}

}  // namespace
}  // namespace norvik::sim
