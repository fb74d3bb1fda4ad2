/*
 * Exercises a queue that keeps orders in a SQLite table until the exchange next opens. Storing an
 * order fixes its release time from the clock, so tests set the manual clock first, store, then
 * move the clock on and call dequeue_orders, which turns due rows from queued to processing while
 * the market is open. Results are checked through the returned records and through a second
 * connection that reads or edits the table directly. The later tests put several instances on one
 * file and count how often an order is handed out.
 */
#include "norvik/data/deferred_orders.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::data::deferred_orders {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::ManualClock;
using Json = core::json::Json;
using utils::enums::OrderSide;
using utils::enums::OrderStatus;
using utils::enums::OrderType;
using utils::enums::TimeInForce;
using Keys = std::vector<std::string>;

// Takes wall-clock time at the exchange, five hours ahead of UTC. For example pkt(2025, 1, 6, 9,
// 30).to_utc() is 04:30 UTC the same day, the form in which the queue stores its times.
DateTime pkt(int y, int mo, int d, int h, int mi, int s = 0, int us = 0) {
    return DateTime::naive(y, mo, d, h, mi, s, us).with_offset(std::chrono::hours(5));
}

// The real exchange calendar, with a market-status service the test controls.
class TestExchange : public PsxExchangeClock {
public:
    // A failing service is kept apart from a closed one because the queue treats them differently:
    // closed ends the release attempt, while a failure passes the decision to trading_hours_open.
    enum class Service { open, closed, fails };
    Service service = Service::open;
    bool hours_fail = false;
    // Atomic because the threaded tests share one exchange object between several queue instances.
    std::atomic<int> service_calls{0};
    std::atomic<int> hours_calls{0};

    bool service_market_open() override {
        // Counted before the throw, so a failed call still shows up in service_calls.
        ++service_calls;
        if (service == Service::fails) throw std::runtime_error("service down");
        return service == Service::open;
    }
    // Unless told to fail, this answers with the real calendar rule, so the fallback tests depend
    // on the clock being set to a true session time.
    bool trading_hours_open(const DateTime& now) override {
        ++hours_calls;
        if (hours_fail) throw ValueError("calendar unavailable");
        return PsxExchangeClock::trading_hours_open(now);
    }
};

// Passing std::nullopt as the price stores a JSON null; leaving the argument out gives 99.5.
DeferredOrder order(std::string id, std::optional<double> price = 99.5) {
    return DeferredOrder{.id = std::move(id),
                         .symbol = "ABC",
                         .qty = 10,
                         .side = OrderSide::SELL,
                         .order_type = OrderType::LIMIT,
                         .price = price,
                         .time_in_force = TimeInForce::DAY};
}

// Returns keys in iteration order, and the tests compare them as a vector, so a reordered record
// fails just as a missing key does.
Keys keys_of(const Json& record) {
    Keys keys;
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

Keys ids_of(const std::vector<QueuedOrder>& orders) {
    Keys ids;
    for (const auto& o : orders) ids.push_back(o["id"].get<std::string>());
    return ids;
}

// Member order matters here: queue is built from db, exchange and clock, and db from tmp, so each
// must be declared before its user. Destruction runs in reverse, which ends the queue before the
// temporary directory it lives in.
class DeferredOrdersTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    fs::path db = tmp / "norvik.db";
    // Saturday 2025-01-04 10:00 at the exchange: the next open is Monday 09:30.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(DateTime::utc(2025, 1, 4, 5, 0, 0, 250));
    std::shared_ptr<TestExchange> exchange = std::make_shared<TestExchange>();
    DeferredOrders queue{db.string(), exchange, clock};

    // Monday 2025-01-06 10:00 at the exchange, market open.
    void go_to_monday_session() { clock->set(DateTime::utc(2025, 1, 6, 5, 0)); }

    // Reads the first column of the first row over its own connection, so it sees what was
    // committed to the file and not some state held by the queue. SQL NULL comes back as the text
    // <NULL>, which keeps it apart from an empty string. A query that yields no row throws.
    std::string raw_text(const std::string& sql) {
        SQLite::Database conn(db.string());
        auto column = conn.execAndGet(sql);
        return column.isNull() ? "<NULL>" : column.getString();
    }
    void raw_exec(const std::string& sql) {
        // SQLiteCpp opens a database read-only by default, so the write mode has to be asked for.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec(sql);
    }
    // The id is pasted into the SQL text, so it must not contain a single quote.
    std::string status_of(const std::string& id) {
        return raw_text("SELECT status FROM deferred_orders WHERE order_id = '" + id + "'");
    }
};

// ---- Table and storing ---------------------------------------------------

TEST_F(DeferredOrdersTest, ConstructionCreatesTableAndIndexesAndKeepsRows) {
    // The subquery sorts the names before group_concat joins them, which makes the text
    // comparable. The sqlite_autoindex entry is the index SQLite itself creates to enforce a key
    // constraint on the table.
    EXPECT_EQ(raw_text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE tbl_name = 'deferred_orders' ORDER BY name)"),
              "deferred_orders,idx_queue_execute_at,idx_queue_status,sqlite_autoindex_deferred_orders_1");
    EXPECT_EQ(raw_text("SELECT COUNT(*) FROM sqlite_master WHERE name = 'orders'"), "0");
    queue.enqueue_order(order("not-in-ledger"));  // the foreign key is not enforced
    // A second instance repeats the set-up on a file that already has the table; the row stored
    // before must survive it.
    DeferredOrders again(db.string(), exchange, clock);
    EXPECT_EQ(again.get_queued_orders().size(), 1u);
}

TEST_F(DeferredOrdersTest, SharesTheLedgerFile) {
    ledger_store::LedgerStore ledger(db.string(), clock);
    ledger_store::OrderInput placed;
    placed.id = "o1";
    placed.symbol = "XYZ";
    placed.qty = 3;
    placed.side = OrderSide::BUY;
    placed.order_type = OrderType::MARKET;
    placed.status = OrderStatus::QUEUED;
    placed.time_in_force = TimeInForce::GTC;
    placed.created_at = clock->now();
    ledger.save_order(placed);
    // The ledger's own order type can be queued directly. Its status and created_at do not reach
    // the stored JSON, and the price that was never set is written as null.
    queue.enqueue_order(placed, "bot-1");
    EXPECT_EQ(raw_text("SELECT order_data FROM deferred_orders"),
              R"({"id": "o1", "symbol": "XYZ", "qty": 3, "side": "BUY", "order_type": "MARKET", "price": null, )"
              R"("time_in_force": "GTC"})");
    ledger.clear_all();
    EXPECT_EQ(queue.get_queued_orders().size(), 1u);  // the queue keeps its row
}

TEST_F(DeferredOrdersTest, ReleaseTimeIsTheNextSessionOpenInUtc) {
    struct Case {
        DateTime now;
        std::string execute_at;
    };
    // Expected values are in UTC: a 09:30 open becomes 04:30, and Friday's 09:17 open becomes
    // 04:17. The row at exactly 09:30 shows that the next open is strictly later than now, so an
    // order stored at the opening moment waits a day.
    const Case cases[] = {
        {pkt(2025, 1, 4, 10, 0), "2025-01-06T04:30:00+00:00"},   // Saturday
        {pkt(2025, 1, 5, 23, 59), "2025-01-06T04:30:00+00:00"},  // Sunday
        {pkt(2025, 1, 6, 8, 0), "2025-01-06T04:30:00+00:00"},    // Monday before the open
        {pkt(2025, 1, 6, 9, 30), "2025-01-07T04:30:00+00:00"},   // Monday at the open: a later day
        {pkt(2025, 1, 9, 16, 0), "2025-01-10T04:17:00+00:00"},   // Thursday after the close: Friday
    };
    for (const auto& c : cases) {
        clock->set(c.now.to_utc());
        // Reusing one id replaces the row each time, so the table holds a single row and the
        // unfiltered SELECTs below read the current case.
        queue.enqueue_order(order("o1"));
        EXPECT_EQ(raw_text("SELECT execute_at FROM deferred_orders"), c.execute_at) << c.now;
        EXPECT_EQ(raw_text("SELECT queued_at FROM deferred_orders"), c.now.to_utc().isoformat()) << c.now;
    }
}

TEST_F(DeferredOrdersTest, StoredTextAndListedRecordHaveTheirExactShape) {
    DeferredOrder unicode = order("o1", std::nullopt);
    unicode.symbol = "\xc3\x84" "BC";
    queue.enqueue_order(unicode);
    EXPECT_EQ(raw_text("SELECT order_data FROM deferred_orders"),
              R"({"id": "o1", "symbol": "\u00c4BC", "qty": 10, "side": "SELL", "order_type": "LIMIT", )"
              R"("price": null, "time_in_force": "DAY"})");
    // The fixture clock starts 250 microseconds past the second, so the fraction is printed with
    // six digits. The release time has no fraction and is written without one.
    EXPECT_EQ(raw_text("SELECT queued_at FROM deferred_orders"), "2025-01-04T05:00:00.000250+00:00");
    EXPECT_EQ(raw_text("SELECT bot_id FROM deferred_orders"), "<NULL>");

    auto listed = queue.get_queued_orders();
    ASSERT_EQ(listed.size(), 1u);
    // Listing appends queued_at, execute_at and bot_id to the seven keys held in order_data; those
    // three come from the row's own columns.
    EXPECT_EQ(keys_of(listed[0]), (Keys{"id", "symbol", "qty", "side", "order_type", "price", "time_in_force",
                                        "queued_at", "execute_at", "bot_id"}));
    EXPECT_EQ(listed[0]["symbol"], "\xc3\x84" "BC");
    EXPECT_EQ(listed[0]["qty"], 10);
    EXPECT_TRUE(listed[0]["price"].is_null());
    EXPECT_EQ(listed[0]["queued_at"], "2025-01-04T05:00:00.000250+00:00");
    EXPECT_EQ(listed[0]["execute_at"], "2025-01-06T04:30:00+00:00");
    EXPECT_TRUE(listed[0]["bot_id"].is_null());
}

TEST_F(DeferredOrdersTest, StoringAnIdAgainReplacesTheRowWhateverItsStatus) {
    for (const std::string before : {"processing", "executed"}) {
        queue.enqueue_order(order("o1"), "bot-a");
        // Simulates an order that was already released or finished. Storing the id again must
        // bring the row back to queued, otherwise the listing below would be empty.
        raw_exec("UPDATE deferred_orders SET status = '" + before + "'");
        // Moving the clock makes the old and new queued_at differ, so the last check proves that
        // the time is renewed along with the order.
        clock->advance(std::chrono::hours(1));
        DeferredOrder second = order("o1", 101.0);
        second.qty = 20;
        queue.enqueue_order(second, "bot-b");
        EXPECT_EQ(raw_text("SELECT COUNT(*) FROM deferred_orders"), "1");
        auto listed = queue.get_queued_orders();
        ASSERT_EQ(listed.size(), 1u) << before;
        EXPECT_EQ(listed[0]["qty"], 20);
        EXPECT_EQ(listed[0]["price"], 101.0);
        EXPECT_EQ(listed[0]["bot_id"], "bot-b");
        EXPECT_EQ(listed[0]["queued_at"], clock->now().isoformat());
    }
}

TEST_F(DeferredOrdersTest, ListingFiltersByBotAndStatusAndSortsByReleaseTime) {
    // This order is stored first but has the later release time, 2025-01-10 against 2025-01-06 for
    // the rest, so plain insertion order would not pass the sorting checks. The clock is then set
    // backwards on purpose.
    clock->set(pkt(2025, 1, 9, 16, 0).to_utc());  // Thursday evening: releases Friday
    queue.enqueue_order(order("late"), "bot-a");
    clock->set(pkt(2025, 1, 4, 10, 0).to_utc());  // Saturday: releases Monday
    queue.enqueue_order(order("early"), "bot-a");
    queue.enqueue_order(order("other-bot"), "bot-b");
    queue.enqueue_order(order("no-bot"));
    queue.enqueue_order(order("done"), "bot-a");
    queue.mark_executed("done");

    EXPECT_EQ(ids_of(queue.get_queued_orders("bot-a")), (Keys{"early", "late"}));
    EXPECT_EQ(ids_of(queue.get_queued_orders("bot-b")), (Keys{"other-bot"}));
    // Without a bot filter the four still queued orders are counted, including the one that has no
    // bot; the executed one is left out by its status.
    EXPECT_EQ(queue.get_queued_orders(std::nullopt).size(), 4u);
    EXPECT_EQ(queue.get_queued_orders("").size(), 4u);
    // Three orders share Monday's release time, so only the last position is checked and nothing
    // is assumed about how ties are ordered.
    EXPECT_EQ(ids_of(queue.get_queued_orders()).back(), "late");
    EXPECT_TRUE(queue.get_queued_orders("bot-c").empty());
}

TEST_F(DeferredOrdersTest, RemoveAndMarkExecutedAreSilentForUnknownIds) {
    queue.enqueue_order(order("a"));
    queue.enqueue_order(order("b"));
    queue.remove_queued_order("missing");
    queue.mark_executed("missing");
    queue.mark_executed("a");
    // Marking keeps the row and changes its status, which hides it from the listing. Removing
    // deletes the row, and does so for the executed order as well as for the queued one.
    EXPECT_EQ(status_of("a"), "executed");
    EXPECT_EQ(ids_of(queue.get_queued_orders()), (Keys{"b"}));
    queue.remove_queued_order("a");
    queue.remove_queued_order("b");
    EXPECT_EQ(raw_text("SELECT COUNT(*) FROM deferred_orders"), "0");
}

TEST_F(DeferredOrdersTest, UnreadableRowIsLeftOutOfTheListing) {
    queue.enqueue_order(order("good"));
    queue.enqueue_order(order("bad"));
    // Cuts the JSON off in the middle of an object, so parsing this row must fail while its
    // neighbour stays readable.
    raw_exec("UPDATE deferred_orders SET order_data = '{\"id\": ' WHERE order_id = 'bad'");
    // Capturing starts after the set-up, so the single line counted below comes from the listing
    // and must name the bad row.
    utils::logger::LogCapture capture;
    EXPECT_EQ(ids_of(queue.get_queued_orders()), (Keys{"good"}));
    auto lines = capture.texts_of("norvik.data.deferred_orders");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("'bad'"), std::string::npos) << lines[0];
}

// ---- Release ------------------------------------------------------------

TEST_F(DeferredOrdersTest, ClosedMarketReleasesNothing) {
    // The order is due on Monday at 04:30 UTC and the session helper goes to 05:00, so the market
    // state alone can hold it back.
    queue.enqueue_order(order("o1"));
    go_to_monday_session();
    exchange->service = TestExchange::Service::closed;
    EXPECT_TRUE(queue.dequeue_orders().empty());
    EXPECT_EQ(status_of("o1"), "queued");
    // A clear answer from the service is final: the trading hours rule is not consulted when it
    // says closed.
    EXPECT_EQ(exchange->hours_calls, 0);
}

TEST_F(DeferredOrdersTest, FailingServiceLeavesTheDecisionToTradingHours) {
    queue.enqueue_order(order("o1"));
    exchange->service = TestExchange::Service::fails;
    // The order is already past its release time here, so the empty result comes from the trading
    // hours rule and not from the due check.
    clock->set(pkt(2025, 1, 6, 16, 0).to_utc());  // Monday after the close
    EXPECT_TRUE(queue.dequeue_orders().empty());
    EXPECT_EQ(status_of("o1"), "queued");
    go_to_monday_session();
    EXPECT_EQ(ids_of(queue.dequeue_orders()), (Keys{"o1"}));
    // One fallback for each of the two release attempts.
    EXPECT_EQ(exchange->hours_calls, 2);
}

TEST_F(DeferredOrdersTest, FailingTradingHoursRuleReachesTheCaller) {
    queue.enqueue_order(order("o1"));
    go_to_monday_session();
    exchange->service = TestExchange::Service::fails;
    exchange->hours_fail = true;
    // With both sources failing there is no answer to act on, so the error leaves dequeue_orders
    // and the order stays queued for a later attempt.
    EXPECT_THROW(queue.dequeue_orders(), ValueError);
    EXPECT_EQ(status_of("o1"), "queued");
}

TEST_F(DeferredOrdersTest, ReleaseIsDueAtExactlyTheReleaseTime) {
    queue.enqueue_order(order("o1"));  // execute_at 2025-01-06T04:30:00+00:00
    clock->set(DateTime::utc(2025, 1, 6, 4, 29, 59));
    EXPECT_TRUE(queue.dequeue_orders().empty());
    // Shows that the market was asked and reported open, so the empty result one second early is
    // due to the release time. At equality the order counts as due.
    EXPECT_EQ(exchange->service_calls, 1);
    clock->set(DateTime::utc(2025, 1, 6, 4, 30));
    EXPECT_EQ(ids_of(queue.dequeue_orders()), (Keys{"o1"}));
}

TEST_F(DeferredOrdersTest, DueOrdersAreReleasedOnceOldestStoredFirst) {
    queue.enqueue_order(order("second-stored-later"), "bot-a");
    clock->advance(std::chrono::seconds(1));
    queue.enqueue_order(order("third"));
    // Backdates the order stored second, so that sorting by queued_at gives a different result
    // from insertion order.
    raw_exec("UPDATE deferred_orders SET queued_at = '2025-01-03T00:00:00+00:00' WHERE order_id = 'third'");
    clock->advance(std::chrono::seconds(1));
    queue.enqueue_order(order("not-due"));
    raw_exec("UPDATE deferred_orders SET execute_at = '2025-01-07T04:30:00+00:00' WHERE order_id = 'not-due'");
    go_to_monday_session();

    auto released = queue.dequeue_orders();
    EXPECT_EQ(ids_of(released), (Keys{"third", "second-stored-later"}));
    for (const auto& record : released) {
        // Released records carry nine keys: execute_at, which the listing includes, is absent
        // here.
        EXPECT_EQ(keys_of(record), (Keys{"id", "symbol", "qty", "side", "order_type", "price", "time_in_force",
                                         "queued_at", "bot_id"}));
    }
    EXPECT_EQ(released[1]["bot_id"], "bot-a");
    EXPECT_EQ(released[1]["queued_at"], "2025-01-04T05:00:00.000250+00:00");
    EXPECT_EQ(status_of("third"), "processing");
    EXPECT_EQ(status_of("second-stored-later"), "processing");
    EXPECT_EQ(status_of("not-due"), "queued");
    // The first call left its rows in processing, and a release picks up queued rows only, so a
    // repeat finds nothing.
    EXPECT_TRUE(queue.dequeue_orders().empty());
    EXPECT_EQ(ids_of(queue.get_queued_orders()), (Keys{"not-due"}));
}

TEST_F(DeferredOrdersTest, ReleaseForOneBotLeavesTheOthersQueued) {
    queue.enqueue_order(order("a"), "bot-a");
    queue.enqueue_order(order("b"), "bot-b");
    queue.enqueue_order(order("none"));
    go_to_monday_session();
    EXPECT_EQ(ids_of(queue.dequeue_orders("bot-a")), (Keys{"a"}));
    EXPECT_EQ(status_of("b"), "queued");
    EXPECT_EQ(status_of("none"), "queued");
    // The first order is in processing by now, so two remain to be released.
    EXPECT_EQ(ids_of(queue.dequeue_orders("")), (Keys{"b", "none"}));
}

TEST_F(DeferredOrdersTest, UnreadableDueOrderIsMarkedFailedAndTheOthersReleased) {
    queue.enqueue_order(order("good-1"));
    queue.enqueue_order(order("bad"));
    queue.enqueue_order(order("not-object"));
    queue.enqueue_order(order("good-2"));
    // Two kinds of bad data: this text is not valid JSON, while the array below parses but is not
    // an object. Both must end as failed without stopping the good orders stored before and after
    // them.
    raw_exec("UPDATE deferred_orders SET order_data = 'NaN NaN' WHERE order_id = 'bad'");
    raw_exec("UPDATE deferred_orders SET order_data = '[1, 2]' WHERE order_id = 'not-object'");
    go_to_monday_session();
    utils::logger::LogCapture capture;
    EXPECT_EQ(ids_of(queue.dequeue_orders()), (Keys{"good-1", "good-2"}));
    EXPECT_EQ(status_of("bad"), "failed");
    EXPECT_EQ(status_of("not-object"), "failed");
    EXPECT_EQ(capture.texts_of("norvik.data.deferred_orders").size(), 2u);
    // Failed rows are not tried again on the next release.
    EXPECT_TRUE(queue.dequeue_orders().empty());
}

TEST_F(DeferredOrdersTest, ReleasedOrderStoredAgainIsReleasedAgainAtItsNewTime) {
    queue.enqueue_order(order("o1"));
    go_to_monday_session();
    ASSERT_EQ(queue.dequeue_orders().size(), 1u);
    // Replaces the processing row and computes a new release time of Tuesday 09:30, which is why
    // the next call on Monday returns nothing.
    queue.enqueue_order(order("o1"));  // Monday 10:00: next open is Tuesday
    EXPECT_EQ(status_of("o1"), "queued");
    EXPECT_TRUE(queue.dequeue_orders().empty());
    clock->set(pkt(2025, 1, 7, 9, 30).to_utc());
    EXPECT_EQ(ids_of(queue.dequeue_orders()), (Keys{"o1"}));
}

TEST_F(DeferredOrdersTest, LargeReleaseIsMarkedInBatchesInOneTransaction) {
    {
        // Rows are inserted directly, in one transaction, to avoid a commit per order. The values
        // are positional and follow the table's column order: id, order data, queued_at,
        // execute_at, status, bot. The enclosing block closes this connection before the queue
        // starts its release.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(conn);
        for (int i = 0; i < 1234; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "o%04d", i);
            conn.exec(std::string("INSERT INTO deferred_orders VALUES ('") + id + "', '{\"id\": \"" + id +
                      "\"}', '2025-01-04T00:00:00+00:00', '2025-01-06T04:30:00+00:00', 'queued', NULL)");
        }
        // Without the commit the transaction would roll back when it goes out of scope, and the
        // queue would find no rows.
        transaction.commit();
    }
    go_to_monday_session();
    EXPECT_EQ(queue.dequeue_orders().size(), 1234u);
    EXPECT_EQ(raw_text("SELECT COUNT(*) FROM deferred_orders WHERE status = 'processing'"), "1234");
}

TEST_F(DeferredOrdersTest, ReleaseNeverHandsAnOrderOutTwice) {
    for (int i = 0; i < 40; ++i) queue.enqueue_order(order("o" + std::to_string(i)));
    go_to_monday_session();
    // Several instances on one file, releasing at the same time.
    std::vector<std::unique_ptr<DeferredOrders>> queues;
    for (int t = 0; t < 4; ++t) queues.push_back(std::make_unique<DeferredOrders>(db.string(), exchange, clock));
    // One result vector per thread, so the threads append without a lock; they are read after the
    // joins.
    std::vector<std::vector<QueuedOrder>> results(8);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                try {
                    // Eight threads use four instances, so threads t and t + 4 share one. This
                    // covers contention inside an instance as well as between instances.
                    auto got = queues[t % 4]->dequeue_orders();
                    results[t].insert(results[t].end(), got.begin(), got.end());
                } catch (const std::exception&) {
                    // An exception escaping a thread would end the whole process, so it is counted
                    // and checked after the joins.
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::map<std::string, int> seen;
    for (const auto& r : results)
        for (const auto& o : r) ++seen[o["id"].get<std::string>()];
    // Forty distinct ids show that none was lost, and the loop below that none was handed out
    // twice.
    EXPECT_EQ(seen.size(), 40u);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// An exchange whose next open is the moment of storing: every stored order is
// due at once, so releasers can hand out orders while others are stored.
class OpenNowExchange : public TestExchange {
public:
    // The clock stands still during the test, so the release time equals the current time, which
    // already counts as due.
    DateTime next_market_open(const DateTime& now) override { return now; }
};

// Several instances (each its own connection and mutex, as separate processes
// would have) storing, releasing and marking orders on one file on disk at
// once: every operation waits its turn and succeeds, and every order is
// handed out exactly once.
TEST_F(DeferredOrdersTest, ContendedStoresAndReleasesAllSucceed) {
    // NORVIK_DEFERRED_STRESS_ORDERS runs it at another size by hand (2000
    // for the full-size run); 200 keeps it to a few seconds.
    const char* size = std::getenv("NORVIK_DEFERRED_STRESS_ORDERS");
    // Text without a leading number gives 0, and the test then runs with no orders at all.
    const int kOrders = size ? std::atoi(size) : 200;
    constexpr int kStorers = 2;
    constexpr int kReleasers = 4;
    go_to_monday_session();
    auto now_open = std::make_shared<OpenNowExchange>();
    std::vector<std::unique_ptr<DeferredOrders>> queues;
    // The first kStorers instances belong to the storing threads and the rest to the releasing
    // ones, hence the kStorers + r index below.
    for (int t = 0; t < kStorers + kReleasers; ++t)
        queues.push_back(std::make_unique<DeferredOrders>(db.string(), now_open, clock));

    std::mutex failures_lock;
    std::vector<std::string> failures;
    auto record_failure = [&](std::string_view operation, const std::exception& e) {
        std::lock_guard guard(failures_lock);
        failures.push_back(std::string(operation) + ": " + e.what());
    };
    std::atomic<int> stored{0};
    std::atomic<int> released{0};
    std::vector<std::vector<std::string>> handed_out(kReleasers);
    std::vector<std::thread> threads;
    for (int s = 0; s < kStorers; ++s) {
        threads.emplace_back([&, s] {
            // The storers split the ids by stride: with two of them, one stores the even numbers
            // and the other the odd ones, so no id is stored twice.
            for (int i = s; i < kOrders; i += kStorers) {
                try {
                    queues[s]->enqueue_order(order("o" + std::to_string(i)));
                } catch (const std::exception& e) {
                    record_failure("store", e);
                }
                // Counts attempts, including failed ones. If failures were skipped, stored would
                // never reach kOrders and the releasers would not learn that storing is over.
                ++stored;
            }
        });
    }
    for (int r = 0; r < kReleasers; ++r) {
        threads.emplace_back([&, r] {
            DeferredOrders& queue = *queues[kStorers + r];
            // Runs until every order is handed out or, when one failed to be
            // stored or went missing, until a whole sweep begun after the
            // last store is done.
            bool last_sweep = false;
            while (released.load() < kOrders) {
                // Must be read before the release call. When it is true, the sweep that follows
                // began after the last store and so can see every order that was stored.
                const bool storers_done = stored.load() == kOrders;
                std::vector<QueuedOrder> got;
                try {
                    got = queue.dequeue_orders();
                } catch (const std::exception& e) {
                    record_failure("release", e);
                }
                for (const auto& o : got) {
                    const auto id = o["id"].get<std::string>();
                    handed_out[r].push_back(id);
                    // Counted before the order is marked, so a failure in mark_executed is
                    // recorded without keeping the loop running.
                    ++released;
                    try {
                        queue.mark_executed(id);
                    } catch (const std::exception& e) {
                        record_failure("mark executed", e);
                    }
                }
                // Ends the thread after its second sweep in a row that began with storing
                // finished; the first such sweep merely sets the flag.
                if (storers_done && last_sweep) break;
                last_sweep = storers_done;
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front() + " ... " + failures.back());
    std::map<std::string, int> seen;
    for (const auto& ids : handed_out)
        for (const auto& id : ids) ++seen[id];
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kOrders));
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
    // Checks the file as well as the returned records: every order must have gone all the way to
    // executed.
    EXPECT_EQ(raw_text("SELECT COUNT(*) FROM deferred_orders WHERE status = 'executed'"), std::to_string(kOrders));
}

TEST_F(DeferredOrdersTest, DatabaseFailuresAreDatabaseErrors) {
    const fs::path junk = tmp.write("junk.db", std::string(4096, 'x'));
    EXPECT_ERROR(DeferredOrders(junk.string(), exchange, clock), DatabaseError, "file is not a database");
    // Overwrites the file beneath a queue that was built while it was still valid, so the error
    // has to come from the later calls and not from the constructor.
    tmp.write(db.filename().string(), std::string(4096, 'x'));
    EXPECT_ERROR(queue.get_queued_orders(), DatabaseError, "file is not a database");
    go_to_monday_session();
    EXPECT_ERROR(queue.dequeue_orders(), DatabaseError, "file is not a database");
}

}  // namespace
}  // namespace norvik::data::deferred_orders
