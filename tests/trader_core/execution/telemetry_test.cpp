/*
 * Checks the telemetry sinks by what comes out of them. The session and file sinks write reports
 * to disk, and the history hydrator reads them back, so writer and reader are held to the same
 * format. Exact text comparisons pin the JSON lines and the CSV layout on top of that. A composite
 * passes each call to its sinks in turn, and a callback sink hands messages to a function one at a
 * time. Closing recurs throughout: a closed sink must ignore later calls, and the session and file
 * sinks need a running session or a usable bot id to be built at all.
 */
#include "norvik/trader_core/execution/telemetry.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/dashboard/history_hydrator.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::execution::telemetry {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using dashboard::history_hydrator::SessionHistoryHydrator;
using session_keeper::SessionKeeper;

// Attaches the +05:00 offset to the given wall time without shifting it: pkt(9, 30) prints as
// 2025-01-06T09:30:00+05:00, which is 04:30 UTC.
DateTime pkt(int h, int mi) { return DateTime::naive(2025, 1, 6, h, mi).with_offset(std::chrono::hours(5)); }

// Returns the keys in the object's own order, so that tests can compare the order of fields as
// well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// A trade record as the engine serialises a recorded trade.
Json trade_record(std::int64_t id, const std::string& timestamp, const std::string& side, Json quantity,
                  double price, double pnl, const std::string& strategy = "momentum") {
    // The keys go in one by one in the order of the session's trade file.
    Json t = Json::object();
    t["id"] = id;
    t["timestamp"] = timestamp;
    t["symbol"] = "OGDC";
    t["side"] = side;
    // Passed as Json so that 10 stays an integer and 2.5 a decimal number; the CSV checks expect
    // "10" and not "10.0".
    t["quantity"] = std::move(quantity);
    t["price"] = price;
    // The factor is fixed and does not follow the quantity; no check in these tests reads the
    // cost.
    t["cost"] = price * 10;
    t["pnl_realized"] = pnl;
    t["commission"] = 1.25;
    t["slippage_bps"] = 0.0;
    t["source"] = "b1";
    t["strategy_name"] = strategy;
    t["execution_type"] = "average_cost";
    return t;
}

// Cash is fixed at 900, so the position value follows from the equity: 1,015 gives 115, the figure
// the snapshot check expects.
CycleReport report_at(DateTime t, double equity, Json trades = Json::array()) {
    CycleReport r{.bot_id = "b1", .timestamp = t, .status = "ok", .equity = equity, .cash = 900.0,
                  .positions_value = equity - 900.0};
    r.metrics.total_return_pct = 1.5;
    r.metrics.cumulative_pnl = 12.0;
    r.positions = Json::array({Json{{"symbol", "OGDC"}, {"qty", 10}, {"avg_cost", 10.0}}});
    r.trades = std::move(trades);
    r.prices = PriceMap{{"OGDC", 11.5}};
    r.total_fees = 1.25;
    return r;
}

// Sets up a keeper with a running session in a temporary directory. The members are declared in
// the order they depend on each other: the keeper is built from the directory and the clock.
class TelemetryFilesTest : public ::testing::Test {
protected:
    // SessionTelemetry refuses a keeper without a session, so one is started before any test body
    // runs.
    TelemetryFilesTest() { keeper->start_session("paper-live", 1'000.0, {"OGDC"}); }

    testing::TempDir tmp;
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 1, 6, 4, 0));
    std::shared_ptr<SessionKeeper> keeper = std::make_shared<SessionKeeper>("b1", tmp.path(), session_keeper::SessionKeeperSeams{.clock = clock});
};

TEST_F(TelemetryFilesTest, TheHydratorReadsBackWhatTheSinksWrite) {
    auto session = std::make_shared<SessionTelemetry>(keeper, "b1");
    auto files = std::make_shared<FileTelemetry>(tmp.path(), "b1");
    // Both sinks receive the same reports but write to separate places: the first into the
    // session's directory, the second into the bot's own directory.
    CompositeTelemetry sinks({session, files});
    sinks.publish(report_at(pkt(9, 30), 1'000.0));
    // The second trade's strategy name holds quotes, a comma and a line break, which survive a CSV
    // file only if the field is quoted and its quotes are doubled.
    sinks.publish(report_at(pkt(9, 35), 1'015.0,
                            Json::array({trade_record(1, pkt(9, 34).isoformat(), "BUY", 10, 10.0, 0.0),
                                         trade_record(2, pkt(9, 35).isoformat(), "SELL", 2.5, 11.5, 3.75,
                                                      "say \"hi\", then\nsell")})));
    sinks.publish_intraday("OGDC", {{"2025-01-06T09:30:00", 10.0, 100.0}});
    sinks.close();
    // A second close must do no harm.
    sinks.close();

    SessionHistoryHydrator hydrator("b1", tmp.path());
    const Json state = hydrator.load_latest_session();
    EXPECT_EQ(state["session_id"], keeper->current_session()->session_id);
    const Json& history = state["equity_history"];
    ASSERT_EQ(history.size(), 2u);
    // The equity history holds a reduced row: the equity figures, status and costs, without
    // positions, trades or prices.
    EXPECT_EQ(keys_of(history[1]), (std::vector<std::string>{"timestamp", "equity", "cash", "positions_value",
                                                              "status", "total_fees", "avg_slippage_bps"}));
    EXPECT_EQ(history[1]["timestamp"], pkt(9, 35).isoformat());
    const Json& snapshot = state["snapshot"];
    // The snapshot reflects the latest report, 1,015.0, and not the first one.
    EXPECT_EQ(snapshot["equity"], 1'015.0);
    EXPECT_EQ(snapshot["cash"], 900.0);
    EXPECT_EQ(snapshot["positions_value"], 115.0);
    EXPECT_EQ(snapshot["positions"][0]["symbol"], "OGDC");
    EXPECT_EQ(snapshot["prices"], (Json{{"OGDC", 11.5}}));
    const Json& trades = state["trades"];
    ASSERT_EQ(trades.size(), 2u);
    // Trades pass through CSV, which has no types, so numbers come back as text, while the equity
    // figures from JSON stay numbers.
    EXPECT_EQ(trades[0]["id"], "1");
    EXPECT_EQ(trades[0]["quantity"], "10");
    EXPECT_EQ(trades[1]["quantity"], "2.5");
    EXPECT_EQ(trades[1]["pnl_realized"], "3.75");
    EXPECT_EQ(trades[1]["commission"], "1.25");
    // The awkward name comes back unchanged, line break included, and has not split the record in
    // two.
    EXPECT_EQ(trades[1]["strategy_name"], "say \"hi\", then\nsell");
    EXPECT_EQ(trades[1]["execution_type"], "average_cost");

    // The fallback reads what FileTelemetry wrote, and must yield the same points and trades
    // without the session's files.
    const Json fallback = hydrator.load_file_telemetry_data();
    ASSERT_EQ(fallback["equity_history"].size(), 2u);
    EXPECT_EQ(fallback["equity_history"][1]["equity"], 1'015.0);
    EXPECT_EQ(fallback["equity_history"][0]["timestamp"], pkt(9, 30).isoformat());
    ASSERT_EQ(fallback["trades"].size(), 2u);
    EXPECT_EQ(fallback["trades"][1]["pnl_realized"], "3.75");
    EXPECT_EQ(fallback["trades"][1]["quantity"], "2.5");
    EXPECT_EQ(fallback["trades"][0]["timestamp"], pkt(9, 34).isoformat());

    // Exact forms: one-line JSON, CSV header once, CR LF.
    const std::string metrics = testing::TempDir::read(tmp / "b1" / "metrics.jsonl");
    // Takes the first line with its line feed, which is the report of 9:30: equity 1000.0 less
    // cash 900.0 leaves 100.0 in positions. Metrics the report did not set are written as 0.0.
    EXPECT_EQ(metrics.substr(0, metrics.find('\n') + 1),
              "{\"timestamp\": \"2025-01-06T09:30:00+05:00\", \"equity\": 1000.0, \"cash\": 900.0, "
              "\"positions_value\": 100.0, \"status\": \"ok\", \"total_return_pct\": 1.5, "
              "\"session_return_pct\": 0.0, \"max_drawdown_pct\": 0.0, \"cumulative_pnl\": 12.0}\n");
    const std::string bot_trades = testing::TempDir::read(tmp / "b1" / "trades.csv");
    // The header appears once although two reports were published, and the first of them carried
    // no trades. This file has fewer columns than the session's: the strategy name is not among
    // them, so nothing here needs quoting.
    EXPECT_EQ(bot_trades,
              "timestamp,symbol,side,quantity,price,realized_pnl,commission,source\r\n"
              "2025-01-06T09:34:00+05:00,OGDC,BUY,10,10.0,0.0,1.25,b1\r\n"
              "2025-01-06T09:35:00+05:00,OGDC,SELL,2.5,11.5,3.75,1.25,b1\r\n");
}

TEST_F(TelemetryFilesTest, MissingTradeKeysGiveEmptyFieldsAndClosedSinksWriteNothing) {
    SessionTelemetry session(keeper, "b1");
    Json sparse = Json::object();
    sparse["symbol"] = "PPL";
    // This key has no column, so it must be left out of the row without an error.
    sparse["flag"] = true;
    session.publish(report_at(pkt(10, 0), 1'000.0, Json::array({sparse})));
    const std::string csv = testing::TempDir::read(session.session_dir() / "trades.csv");
    // Skips the header and compares the row alone. The symbol is the third column, so two empty
    // fields stand before it and the other missing keys leave empty fields after it.
    EXPECT_EQ(csv.substr(csv.find("\r\n") + 2), ",,PPL,,,,,,,,,,\r\n");
    session.close();
    session.publish(report_at(pkt(10, 5), 1'000.0));
    // The report published after close() must not add a second point.
    EXPECT_EQ(SessionHistoryHydrator("b1", tmp.path()).load_latest_session()["equity_history"].size(), 1u);

    FileTelemetry files(tmp.path(), "b1");
    // Closed before its first report, so the missing file also shows that building the sink does
    // not create it.
    files.close();
    files.publish(report_at(pkt(10, 5), 1'000.0));
    EXPECT_FALSE(fs::exists(tmp / "b1" / "metrics.jsonl"));
}

TEST_F(TelemetryFilesTest, RefusesUnsafeBotIdsAndAKeeperWithoutASession) {
    // The bot id becomes a directory name below the base path: ".." would lead out of it, and
    // "a/b" would reach into a nested directory.
    EXPECT_THROW(FileTelemetry(tmp.path(), ".."), ValueError);
    EXPECT_THROW(SessionTelemetry(keeper, "a/b"), ValueError);
    // This keeper never had start_session() called, so there is no session directory to write to.
    auto idle = std::make_shared<SessionKeeper>("b2", tmp.path());
    EXPECT_THROW(SessionTelemetry(idle, "b2"), RuntimeError);
}

// A sink that counts its calls and can be told to fail. It counts before it throws, so a failing
// call is still seen as made.
class CountingSink : public TelemetrySink {
public:
    explicit CountingSink(bool fail) : fail_(fail) {}
    void publish(const CycleReport&) override {
        ++published;
        if (fail_) throw ValueError("sink " + std::to_string(published) + " down");
    }
    void publish_intraday(const std::string&, const std::vector<IntradayPoint>&) override {
        ++intraday;
        // A different error type from publish(), so the test can tell which call's error came
        // through.
        if (fail_) throw OSError("disk full");
    }
    void close() override { ++closed; }
    int published = 0, intraday = 0, closed = 0;

private:
    bool fail_;
};

TEST(CompositeTelemetry, CallsEverySinkThenRethrowsTheFirstError) {
    auto ok1 = std::make_shared<CountingSink>(false), bad = std::make_shared<CountingSink>(true),
         bad2 = std::make_shared<CountingSink>(true), ok2 = std::make_shared<CountingSink>(false);
    // The failing sinks stand in the middle. The count of 1 on the last one shows that an earlier
    // error does not cut the round short.
    CompositeTelemetry sinks({ok1, bad, bad2, ok2});
    // Both failing sinks throw, yet the caller sees a single error, raised after the round is
    // complete.
    EXPECT_ERROR(sinks.publish({}), ValueError, "sink 1 down");
    EXPECT_THROW(sinks.publish_intraday("A", {}), OSError);
    for (const auto& sink : {ok1, bad, bad2, ok2}) {
        EXPECT_EQ(sink->published, 1);
        EXPECT_EQ(sink->intraday, 1);
    }
    sinks.close();
    sinks.close();
    // Two closes of the composite reach the sink once.
    EXPECT_EQ(ok2->closed, 1);
    EXPECT_EQ(sinks.sinks().size(), 4u);
}

TEST(CallbackTelemetry, PushesReportsAndIntradayPointsOneAtATime) {
    std::vector<Json> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    CallbackTelemetry sink([&](const Json& message) {
        // fetch_add returns the value before the addition, so anything but 0 means that another
        // call is inside the callback at this moment.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // The vector has no lock of its own: it relies on the sink letting one call in at a time.
        seen.push_back(message);
        // Gives other threads a chance to run while this call is still inside, which makes an
        // overlap more likely to be caught.
        std::this_thread::yield();
        inside.fetch_sub(1);
    });
    EXPECT_TRUE(sink.has_callback());
    const CycleReport report = report_at(pkt(9, 30), 1'000.0);
    sink.publish(report);
    sink.publish_intraday("OGDC", {{"2025-01-06T09:30:00", 10.0, 100.0}});
    ASSERT_EQ(seen.size(), 2u);
    // A cycle report is passed on as its plain JSON, while intraday points are wrapped with a
    // "type" and the symbol so that a receiver can tell the two apart.
    EXPECT_EQ(seen[0], report.to_json());
    EXPECT_EQ(seen[1], (Json{{"type", "intraday"},
                             {"symbol", "OGDC"},
                             {"points", Json::array({Json{{"ts", "2025-01-06T09:30:00"}, {"price", 10.0},
                                                          {"volume", 100.0}}})}}));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) sink.invoke(Json::object());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped.load());
    // The 2 messages from before plus 4 threads with 200 each make 802. A lost message would show
    // here.
    EXPECT_EQ(seen.size(), 802u);
    sink.close();
    EXPECT_FALSE(sink.has_callback());
    // Closing drops the callback, and an invoke afterwards does nothing instead of calling an
    // empty function, which would throw.
    sink.invoke(Json::object());
    EXPECT_EQ(seen.size(), 802u);
}

// The engine's stop closes its sinks within the stop's bound: a call under
// way (a push over a network) does not hold the close up; it ends on its own
// thread, and no call starts after the close.
TEST(CallbackTelemetry, CloseWaitsForNoCallUnderWay) {
    std::promise<void> release;
    // A shared future, so that any call of the callback can wait on the same gate; it stays shut
    // until release.set_value().
    const std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> calls{0};
    CallbackTelemetry sink([&](const Json&) {
        ++calls;
        gate.wait();
    });
    std::thread caller([&] { sink.invoke(Json::object()); });
    // Waits until the call is inside the callback, as a close before that would prove nothing. The
    // loop gives up after 10,000 sleeps of 1 ms.
    for (int wait = 0; calls.load() == 0 && wait < 10'000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(calls.load(), 1);
    // close() runs on another thread, so if it did block, the timed wait below would report it
    // instead of hanging the test.
    std::future<void> closing = std::async(std::launch::async, [&] { sink.close(); });
    const bool closed = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The result is already stored in `closed`, so the gate can be opened before it is judged.
    // Otherwise a close that waits would keep the joins below from finishing.
    release.set_value();
    caller.join();
    closing.get();
    EXPECT_TRUE(closed) << "close() waited for the call under way";
    sink.invoke(Json::object());
    // The count stays at 1, so the call made after the close did not get through.
    EXPECT_EQ(calls.load(), 1);
}

TEST(CycleReport, SerialisesItsFieldsInOrder) {
    CycleReport report = report_at(pkt(9, 30), 1'000.0);
    Json json = report.to_json();
    // The order is part of the format, and the optional initial_cash comes last.
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"bot_id", "timestamp", "status", "equity", "cash",
                                                        "positions_value", "metrics", "positions", "trades", "prices",
                                                        "batches", "total_fees", "avg_slippage_bps", "recent_trades",
                                                        "initial_cash"}));
    EXPECT_EQ(json["timestamp"], "2025-01-06T09:30:00+05:00");
    EXPECT_EQ(json["metrics"]["total_return_pct"], 1.5);
    // An unset value is written as null and its key is kept, so the set of keys does not depend on
    // the report.
    EXPECT_TRUE(json["initial_cash"].is_null());
    report.initial_cash = 1e6;
    EXPECT_EQ(report.to_json()["initial_cash"], 1e6);
}

}  // namespace
}  // namespace norvik::trader_core::execution::telemetry
