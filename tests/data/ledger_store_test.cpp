/*
 * Exercises a store of orders, positions and a single account row kept in one SQLite file. A test
 * drives the store through its public calls, then reads the result back through the store or
 * through a raw connection that shows the exact text or NULL in the file. Raw writes go the other
 * way and plant values, such as an unreadable time, to see how reads react. Stamps on positions
 * and the account come from a hand-moved clock, so they can be compared exactly.
 */
#include "norvik/data/ledger_store.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/utils/currency.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::data::ledger_store {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::ManualClock;
using core::TimeZone;
using utils::enums::OrderSide;
using utils::enums::OrderStatus;
using utils::enums::OrderType;
using utils::enums::TimeInForce;

// Labels a wall time with an offset without shifting it: at_offset(5, 2024, 1, 2, 15, 0) is
// 15:00+05:00, which is 10:00 UTC.
DateTime at_offset(int hours, int y, int mo, int d, int h, int mi, int s = 0, int us = 0) {
    return DateTime::naive(y, mo, d, h, mi, s, us).with_offset(std::chrono::hours(hours));
}

// Builds a pending limit buy whose fill, cost and cancel fields stay unset, so a test that needs
// one must set it before saving.
OrderInput make_order(std::string id, std::string symbol, DateTime created_at) {
    OrderInput order;
    order.id = std::move(id);
    order.symbol = std::move(symbol);
    order.qty = 100;
    order.side = OrderSide::BUY;
    order.order_type = OrderType::LIMIT;
    order.status = OrderStatus::PENDING;
    order.time_in_force = TimeInForce::DAY;
    order.price = 101.25;
    order.created_at = created_at;
    return order;
}

// Members are built in the order they are declared and destroyed in reverse. db needs tmp, and
// store needs both db and clock, so moving store up would hand it members that do not exist yet.
class LedgerStoreTest : public ::testing::Test {
protected:
    testing::TempDir tmp;
    fs::path db = tmp / "norvik.db";
    // The store shares this clock, so advancing it in a test moves the stamps of later writes. The
    // odd microseconds show that stored stamps keep their fraction.
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(DateTime::utc(2024, 1, 2, 10, 0, 0, 123456));
    LedgerStore store{db.string(), clock};

    // Gives the first column of the first row as text, over a connection of its own that bypasses
    // the store's reading code. The query must yield a row, or execAndGet throws.
    std::string raw_text(const std::string& sql) {
        SQLite::Database conn(db.string());
        return conn.execAndGet(sql).getString();
    }
    // SQLiteCpp opens read-only by default, so writing needs the flag. Without OPEN_CREATE a
    // missing file is an error, not a new empty database.
    void raw_exec(const std::string& sql) {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec(sql);
    }
};

// ---- Schema, records, time texts ----------------------------------------

TEST_F(LedgerStoreTest, ConstructionCreatesTablesAndKeepsRows) {
    // The inner query sorts before the names are joined, so the text does not depend on creation
    // order. The match is exact: an AUTOINCREMENT column, for one, would add sqlite_sequence to
    // the list.
    EXPECT_EQ(raw_text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE type = 'table' ORDER BY name)"),
              "account,orders,positions");
    EXPECT_FALSE(store.get_account());
    store.save_order(make_order("o1", "ABC", DateTime::utc(2024, 1, 1)));
    store.update_position("ABC", 5, 10.0);
    store.update_account(1000, 1000, 1000);
    LedgerStore again(db.string(), clock);
    EXPECT_EQ(again.get_orders().size(), 1u);
    EXPECT_EQ(again.get_positions().size(), 1u);
    EXPECT_TRUE(again.get_account());
}

TEST_F(LedgerStoreTest, ClearAllEmptiesOrdersAndPositionsButKeepsTheAccount) {
    store.clear_all();  // empty tables are fine
    store.save_order(make_order("o1", "ABC", DateTime::utc(2024, 1, 1)));
    store.update_position("ABC", 5, 10.0);
    store.update_account(500.0, 600.0, 700.0);
    store.clear_all();
    EXPECT_TRUE(store.get_orders().empty());
    EXPECT_TRUE(store.get_positions().empty());
    auto account = store.get_account();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->balance, 500.0);
    EXPECT_EQ(account->equity, 600.0);
    EXPECT_EQ(account->buying_power, 700.0);
}

TEST_F(LedgerStoreTest, AccountTableHoldsOnlyRowOne) {
    EXPECT_THROW(raw_exec("INSERT INTO account VALUES (2, 1.0, 1.0, 1.0, '2024-01-01T00:00:00+00:00')"),
                 std::runtime_error);
}

// The store resolves its path again on later calls instead of holding on to the file it first
// opened. Once the working directory moves, the same relative path names a file in the other
// directory, where no constructor has made the tables.
TEST_F(LedgerStoreTest, RelativePathFollowsTheWorkingDirectory) {
    testing::TempDir other;
    testing::ScopedCwd cwd(tmp.path());
    LedgerStore relative("rel.db", clock);
    relative.update_position("ABC", 1, 1.0);
    testing::ScopedCwd moved(other.path());
    EXPECT_THROW(relative.get_positions(), std::runtime_error);  // a new file without tables
    EXPECT_TRUE(fs::exists(other / "rel.db"));
}

TEST(ParseTs, ReadsStoredTextsAsUtc) {
    EXPECT_FALSE(parse_ts(std::nullopt));
    EXPECT_FALSE(parse_ts(""));
    struct Case {
        std::string text;
        DateTime expected;
    };
    // A text without an offset is taken as UTC, a date alone as midnight, and an offset is
    // converted: 22:30 at -03:30 is 02:00 UTC on the next day.
    const Case cases[] = {
        {"2024-01-02T10:00:00", DateTime::utc(2024, 1, 2, 10)},
        {"2024-01-02T15:00:00+05:00", DateTime::utc(2024, 1, 2, 10)},
        {"2024-01-02", DateTime::utc(2024, 1, 2)},
        {"2024-01-02T10:00:00.000005+00:00", DateTime::utc(2024, 1, 2, 10, 0, 0, 5)},
        {"2024-01-01T22:30:00-03:30", DateTime::utc(2024, 1, 2, 2)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ts(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
        // Checked apart from equality, so the result must carry a zero offset and not merely name
        // the right instant.
        EXPECT_EQ(parsed->utc_offset(), std::chrono::seconds(0)) << c.text;
    }
    EXPECT_ERROR(parse_ts("yesterday"), ValueError, "Invalid isoformat string: 'yesterday'");
}

// ---- Orders --------------------------------------------------------------

TEST_F(LedgerStoreTest, SavedOrderReadsBackWithValueTextsAndUtcTimes) {
    OrderInput order = make_order("o1", "ABC", at_offset(5, 2024, 1, 2, 15, 0));
    order.side = OrderSide::SELL;
    order.status = OrderStatus::QUEUED;
    order.order_type = OrderType::MARKET;
    order.time_in_force = TimeInForce::GTC;
    order.filled_avg_price = 101.5;
    order.filled_qty = 40;
    order.commission = 2.5;
    order.slippage_applied = 0.001;
    order.total_cost = 4062.5;
    // A time without an offset is stored as it stands and read back as UTC.
    order.submitted_at = DateTime::naive(2024, 1, 2, 10, 0, 1);
    order.filled_at = DateTime::utc(2024, 1, 2, 10, 0, 2, 500);
    store.save_order(order);

    auto read = store.get_order_by_id("o1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->symbol, "ABC");
    EXPECT_EQ(read->qty, 100);
    EXPECT_EQ(read->side, "SELL");
    EXPECT_EQ(read->order_type, "MARKET");
    EXPECT_EQ(read->status, "QUEUED");
    EXPECT_EQ(read->time_in_force, "GTC");
    EXPECT_EQ(read->price, 101.25);
    EXPECT_EQ(read->filled_avg_price, 101.5);
    EXPECT_EQ(read->filled_qty, 40);
    EXPECT_EQ(read->commission, 2.5);
    EXPECT_EQ(read->slippage_applied, 0.001);
    EXPECT_EQ(read->total_cost, 4062.5);
    EXPECT_EQ(read->created_at, DateTime::utc(2024, 1, 2, 10));
    EXPECT_EQ(read->created_at.utc_offset(), std::chrono::seconds(0));
    EXPECT_EQ(read->submitted_at, DateTime::utc(2024, 1, 2, 10, 0, 1));
    EXPECT_EQ(read->filled_at, DateTime::utc(2024, 1, 2, 10, 0, 2, 500));
    EXPECT_FALSE(read->cancelled_at);
    // Written with the caller's own offset, not converted.
    EXPECT_EQ(raw_text("SELECT created_at FROM orders"), "2024-01-02T15:00:00+05:00");
    EXPECT_EQ(raw_text("SELECT submitted_at FROM orders"), "2024-01-02T10:00:01");
}

TEST_F(LedgerStoreTest, AbsentOptionalsReadAsAbsentOrZero) {
    OrderInput order = make_order("o1", "ABC", DateTime::utc(2024, 1, 1));
    order.price.reset();
    store.save_order(order);
    auto read = store.get_order_by_id("o1");
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->price);
    // Commission and slippage turn a NULL into 0.0 on reading, whereas price, filled quantity and
    // total cost stay absent.
    EXPECT_EQ(read->commission, 0.0);
    EXPECT_EQ(read->slippage_applied, 0.0);
    EXPECT_FALSE(read->filled_qty);
    EXPECT_FALSE(read->total_cost);
    EXPECT_EQ(raw_text("SELECT typeof(commission) FROM orders"), "null");
}

// Saving is a replacement and not a merge. The second order leaves price, commission and filled
// quantity unset, and the first order's values for them must not show through.
TEST_F(LedgerStoreTest, SavingTheSameIdReplacesTheWholeRow) {
    OrderInput first = make_order("o1", "ABC", DateTime::utc(2024, 1, 1));
    first.commission = 3.0;
    first.filled_qty = 10;
    store.save_order(first);
    OrderInput second = make_order("o1", "XYZ", DateTime::utc(2024, 1, 5));
    second.price.reset();
    store.save_order(second);
    auto orders = store.get_orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].symbol, "XYZ");
    EXPECT_FALSE(orders[0].price);
    EXPECT_FALSE(orders[0].filled_qty);
    EXPECT_EQ(orders[0].commission, 0.0);
}

TEST_F(LedgerStoreTest, OrdersListNewestFirstAndFilterByStatusAndSymbolIgnoringCase) {
    // Saved as a, b, c but created on 1, 3 and 2 January, so newest first gives b, c, a, which
    // neither insertion order nor id order would. The lower-case symbol of a must be found by ABC
    // as well as by abc.
    OrderInput a = make_order("a", "abc", DateTime::utc(2024, 1, 1));
    OrderInput b = make_order("b", "ABC", DateTime::utc(2024, 1, 3));
    b.status = OrderStatus::FILLED;
    OrderInput c = make_order("c", "XYZ", DateTime::utc(2024, 1, 2));
    for (const auto& o : {a, b, c}) store.save_order(o);

    auto ids = [](const std::vector<Order>& orders) {
        std::vector<std::string> out;
        for (const auto& o : orders) out.push_back(o.id);
        return out;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(ids(store.get_orders()), (Ids{"b", "c", "a"}));
    EXPECT_EQ(ids(store.get_orders(std::nullopt, "")), (Ids{"b", "c", "a"}));
    EXPECT_EQ(ids(store.get_orders(std::nullopt, "abc")), (Ids{"b", "a"}));
    EXPECT_EQ(ids(store.get_orders(std::nullopt, "ABC")), (Ids{"b", "a"}));
    EXPECT_EQ(ids(store.get_orders(std::nullopt, "aBc")), (Ids{"b", "a"}));
    EXPECT_EQ(ids(store.get_orders(OrderStatus::PENDING)), (Ids{"c", "a"}));
    EXPECT_EQ(ids(store.get_orders(OrderStatus::PENDING, "abc")), (Ids{"a"}));
    EXPECT_EQ(ids(store.get_orders(OrderStatus::CANCELLED)), Ids{});
    EXPECT_EQ(ids(store.get_orders(std::nullopt, "ab%")), Ids{});  // equality, not a pattern
}

TEST_F(LedgerStoreTest, OrderLookupById) {
    store.save_order(make_order("o'1", "ABC", DateTime::utc(2024, 1, 1)));
    EXPECT_TRUE(store.get_order_by_id("o'1"));
    EXPECT_FALSE(store.get_order_by_id("o"));
    EXPECT_FALSE(store.get_order_by_id("missing"));
}

TEST_F(LedgerStoreTest, UnreadableTimeTextFailsTheWholeListing) {
    store.save_order(make_order("good", "ABC", DateTime::utc(2024, 1, 1)));
    store.save_order(make_order("bad", "ABC", DateTime::utc(2024, 1, 2)));
    raw_exec("UPDATE orders SET filled_at = 'soon' WHERE id = 'bad'");
    // One bad row costs the caller the good one too: the listing throws instead of skipping it.
    EXPECT_THROW(store.get_orders(), ValueError);
    EXPECT_THROW(store.get_order_by_id("bad"), ValueError);
}

TEST_F(LedgerStoreTest, StatusUpdateChangesOnlyTheGivenColumns) {
    OrderInput order = make_order("o1", "ABC", DateTime::utc(2024, 1, 1));
    order.filled_at = DateTime::utc(2024, 1, 1, 10);
    order.commission = 1.5;
    store.save_order(order);

    store.update_order_status("o1", OrderStatus::SUBMITTED);
    auto read = store.get_order_by_id("o1");
    EXPECT_EQ(read->status, "SUBMITTED");
    EXPECT_EQ(read->price, 101.25);
    EXPECT_EQ(read->commission, 1.5);
    EXPECT_EQ(read->filled_at, DateTime::utc(2024, 1, 1, 10));
    EXPECT_FALSE(read->filled_qty);

    // filled_at is left out here, so the value saved at first must survive. The quantity of 0 is
    // present, not absent, and has to be written; testing it for truth instead of presence would
    // drop it.
    store.update_order_status("o1", OrderStatus::FILLED,
                              {.filled_avg_price = 0.1 + 0.2, .filled_qty = 0,
                               .cancelled_at = at_offset(5, 2024, 1, 1, 16, 0)});
    read = store.get_order_by_id("o1");
    EXPECT_EQ(read->status, "FILLED");
    EXPECT_EQ(read->filled_avg_price, 0.1 + 0.2);  // bound, so no digits are lost
    EXPECT_EQ(read->filled_qty, 0);
    EXPECT_EQ(read->filled_at, DateTime::utc(2024, 1, 1, 10));
    EXPECT_EQ(read->cancelled_at, DateTime::utc(2024, 1, 1, 11));
    EXPECT_EQ(raw_text("SELECT cancelled_at FROM orders"), "2024-01-01T16:00:00+05:00");
}

TEST_F(LedgerStoreTest, StatusUpdateOfAnUnknownIdChangesNothing) {
    store.save_order(make_order("o1", "ABC", DateTime::utc(2024, 1, 1)));
    // Spliced into the SQL, this id would make the condition true for every row and cancel o1. As
    // a plain value it matches no id, and an unknown id is no error.
    store.update_order_status("x' OR '1'='1", OrderStatus::CANCELLED);
    EXPECT_EQ(store.get_order_by_id("o1")->status, "PENDING");
}

TEST_F(LedgerStoreTest, NonFiniteFillPriceIsRefused) {
    store.save_order(make_order("o1", "ABC", DateTime::utc(2024, 1, 1)));
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        try {
            store.update_order_status("o1", OrderStatus::FILLED, {.filled_avg_price = bad, .filled_qty = 5});
            FAIL() << bad;
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("filled_avg_price"), std::string::npos);
        }
    }
    // The status and quantity in the refused calls were valid in themselves, yet neither reached
    // the row.
    auto read = store.get_order_by_id("o1");
    EXPECT_EQ(read->status, "PENDING");
    EXPECT_FALSE(read->filled_qty);
}

// ---- Positions -----------------------------------------------------------

TEST_F(LedgerStoreTest, EmptyStoreHasNoPositionsOrAccount) {
    EXPECT_TRUE(store.get_positions().empty());
    EXPECT_FALSE(store.get_position("ABC"));
    EXPECT_FALSE(store.get_account());
}

TEST_F(LedgerStoreTest, PositionSymbolsAreUpperCasedAndMatchedInAnyCase) {
    store.update_position("abc", 10, 50.5, {.market_value = 510.0, .unrealized_pnl = 5.0, .unrealized_pnl_pct = 0.99});
    EXPECT_EQ(raw_text("SELECT symbol FROM positions"), "ABC");
    auto position = store.get_position("aBc");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->symbol, "ABC");
    EXPECT_EQ(position->qty, 10);
    EXPECT_EQ(position->avg_price, 50.5);
    EXPECT_EQ(position->market_value, 510.0);
    EXPECT_EQ(position->unrealized_pnl, 5.0);
    EXPECT_EQ(position->unrealized_pnl_pct, 0.99);
    EXPECT_EQ(position->updated_at, clock->now());

    // Moves the stamp from 10:00:00.123456 to 10:00:03.123456, so the second update shows that
    // updated_at is rewritten.
    clock->advance(std::chrono::seconds(3));
    store.update_position("ABC", 0, 51.0);  // absent valuation overwrites with NULL; zero stays
    auto positions = store.get_positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].qty, 0);
    EXPECT_FALSE(positions[0].market_value);
    EXPECT_FALSE(positions[0].unrealized_pnl);
    EXPECT_FALSE(positions[0].unrealized_pnl_pct);
    EXPECT_EQ(positions[0].updated_at, clock->now());
    EXPECT_EQ(raw_text("SELECT updated_at FROM positions"), "2024-01-02T10:00:03.123456+00:00");

    store.delete_position("abc");
    EXPECT_TRUE(store.get_positions().empty());
    store.delete_position("abc");  // nothing to delete is fine
}

// The additions give CCC, AAA, BBB, and deleting and re-adding aaa moves it behind BBB. If an
// update were done by removing and adding the row, CCC would move to the end in the same way.
TEST_F(LedgerStoreTest, PositionsKeepInsertionOrder) {
    store.update_position("ccc", 1, 1.0);
    store.update_position("aaa", 2, 1.0);
    store.update_position("bbb", 3, 1.0);
    store.update_position("CCC", -4, 1.0);  // an update keeps its place
    store.delete_position("aaa");
    store.update_position("aaa", 5, 1.0);  // re-added: last
    std::vector<std::string> symbols;
    for (const auto& p : store.get_positions()) symbols.push_back(p.symbol);
    EXPECT_EQ(symbols, (std::vector<std::string>{"CCC", "BBB", "AAA"}));
    EXPECT_EQ(store.get_position("ccc")->qty, -4);
}

TEST_F(LedgerStoreTest, UnreadableStampFailsPositionReads) {
    store.update_position("ABC", 1, 1.0);
    store.update_position("XYZ", 1, 1.0);
    raw_exec("UPDATE positions SET updated_at = 'later' WHERE symbol = 'XYZ'");
    EXPECT_THROW(store.get_positions(), ValueError);
    // ABC's own stamp is fine, but looking up that one symbol fails on XYZ's all the same. A
    // caller cannot use get_position to read around a bad row.
    EXPECT_THROW(store.get_position("ABC"), ValueError);
}

// ---- Account -------------------------------------------------------------

TEST_F(LedgerStoreTest, FirstBalanceCreatesTheAccountWithEqualAmounts) {
    store.update_balance(1000.005);
    auto account = store.get_account();
    ASSERT_TRUE(account);
    // The expected value comes from format_pkr, as 1000.005 has no exact double and a written-out
    // result would have to assume which way it rounds.
    const double stored = utils::currency::format_pkr(1000.005);
    EXPECT_EQ(account->balance, stored);
    EXPECT_EQ(account->equity, stored);
    EXPECT_EQ(account->buying_power, stored);
    EXPECT_EQ(account->updated_at, clock->now());
    EXPECT_EQ(raw_text("SELECT id FROM account"), "1");
}

TEST_F(LedgerStoreTest, BalanceUpdateKeepsEquityAndBuyingPower) {
    // The amounts all differ, so a balance update that copied 90 into the other columns, as the
    // first one does on an empty table, would show.
    store.update_account(100.0, 250.0, 300.0);
    clock->advance(std::chrono::seconds(1));
    store.update_balance(90.0);
    auto account = store.get_account();
    EXPECT_EQ(account->balance, 90.0);
    EXPECT_EQ(account->equity, 250.0);
    EXPECT_EQ(account->buying_power, 300.0);
    EXPECT_EQ(account->updated_at, clock->now());
}

TEST_F(LedgerStoreTest, AccountAmountsAreStoredRoundedAndInOneRow) {
    // 0.125 is exact in binary while -2.675 and 0.005 are not, so amounts both on and just off a
    // half are covered, along with a negative and an endless fraction.
    const double amounts[][3] = {{1234.5678, 0.125, -2.675}, {1.0, 2.0, 3.0}, {1e6 / 3, 0.0, 0.005}};
    for (const auto& a : amounts) {
        store.update_account(a[0], a[1], a[2]);
        auto account = store.get_account();
        ASSERT_TRUE(account);
        EXPECT_EQ(account->balance, utils::currency::format_pkr(a[0]));
        EXPECT_EQ(account->equity, utils::currency::format_pkr(a[1]));
        EXPECT_EQ(account->buying_power, utils::currency::format_pkr(a[2]));
    }
    EXPECT_EQ(raw_text("SELECT COUNT(*) FROM account"), "1");
}

TEST_F(LedgerStoreTest, ConcurrentWritersNeverLoseTheRowOrFail) {
    // Several stores on one file racing to create the same position and the
    // account: each read-then-write runs as one write transaction.
    std::vector<std::thread> threads;
    // Atomic because several threads may add to it. Failed writes are counted, since an exception
    // that leaves a thread ends the whole program.
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        // t is copied because the loop changes it while the thread runs. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            LedgerStore mine(db.string(), clock);
            for (int i = 0; i < 15; ++i) {
                try {
                    // Odd threads write new and even ones NEW, so the race to insert the row is
                    // between two spellings that must end up as one.
                    mine.update_position(t % 2 ? "new" : "NEW", t * 100 + i, 1.0);
                    mine.update_balance(t * 100 + i);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Six threads make 15 position writes each, 90 in all, and one row remains.
    EXPECT_EQ(store.get_positions().size(), 1u);
    EXPECT_EQ(raw_text("SELECT COUNT(*) FROM account"), "1");
}

TEST_F(LedgerStoreTest, DatabaseFailuresAreDatabaseErrors) {
    // A SQLite file begins with a fixed header text, which 4096 equal letters do not have. The
    // constructor already touches the file, so the error comes at construction.
    const fs::path junk = tmp.write("junk.db", std::string(4096, 'x'));
    EXPECT_ERROR(LedgerStore(junk.string(), clock), DatabaseError, "file is not a database");
    // Overwrites the file under a store that was built on a good one, so the next read and the
    // next write both have to turn the library's error into a DatabaseError.
    tmp.write(db.filename().string(), std::string(4096, 'x'));
    EXPECT_ERROR(store.get_orders(), DatabaseError, "file is not a database");
    EXPECT_ERROR(store.update_balance(1.0), DatabaseError, "file is not a database");
}

}  // namespace
}  // namespace norvik::data::ledger_store
