/*
 * Runs a SQLite-backed queue of trading signals through its public calls, then checks the outcome
 * in three places: what the store lists, what a separate raw connection reads from the file, and
 * which log lines came out. A signal enters as queued under a key built from its symbol and the
 * text of its time, is marked executed or failed, and leaves by removal or clean-up. Stores opened
 * on one file share its table but see just the rows of their own bot and user. Stamps can be
 * compared as exact text because a hand-driven clock supplies the current time.
 */
#include "norvik/trader_core/execution/signal_store.hpp"

#include <thread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::execution::signal_store {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::ManualClock;
using utils::logger::LogCapture;

// Attaches the +05:00 offset to the wall time without shifting it: pkt(2025, 1, 6, 9, 45) prints
// as 09:45:00+05:00, which is 04:45 UTC.
DateTime pkt(int y, int mo, int d, int h, int mi, int s = 0, int us = 0) {
    return DateTime::naive(y, mo, d, h, mi, s, us).with_offset(std::chrono::hours(5));
}

// Leaves note, delta_pct and batch_label at their defaults, which list back as "", 0.0 and no
// value. Passing nullopt drops the side alone; strategy_signal and bias keep their buy values.
SignalEntry entry(std::string symbol, DateTime generated_at, std::optional<std::string> side = "BUY") {
    return SignalEntry{.symbol = std::move(symbol),
                       .side = std::move(side),
                       .strategy_signal = "BUY",
                       .bias = "buy",
                       .generated_at = generated_at,
                       .signal_price = 101.5,
                       .vwap = 100.25,
                       .target_qty = 500};
}

class SignalStoreTest : public ::testing::Test {
protected:
    // Order matters here: members are built from top to bottom, so db needs tmp, and store needs
    // db and clock. Destruction runs the other way, so the store is gone before its directory
    // object.
    testing::TempDir tmp;
    fs::path db = tmp / "signals.db";
    // Held by shared_ptr so that the test and each store made on it see the same time; advancing
    // it here changes the next stamp a store writes.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(DateTime::utc(2025, 1, 6, 4, 0));
    SignalStore store{{.db_path = db, .clock = clock}};

    // Opens the fixture's own file under another identity, to show which rows the two stores share
    // and which they keep apart.
    SignalStore other_store(std::string bot, std::string user) {
        return SignalStore({.db_path = db, .bot_id = std::move(bot), .user_id = std::move(user), .clock = clock});
    }
    // Reads through a connection of its own, so it sees what was committed to the file and not
    // state held in a store. The query must yield a row. NULL comes back as "<NULL>" to keep it
    // apart from empty text, a difference several tests depend on.
    std::string raw_text(const std::string& sql) {
        SQLite::Database conn(db.string());
        auto column = conn.execAndGet(sql);
        return column.isNull() ? "<NULL>" : column.getString();
    }
    // The write flag has to be given because SQLiteCpp opens a database read-only by default. Used
    // to put rows into states that the store's own calls do not produce here.
    void raw_exec(const std::string& sql) {
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        conn.exec(sql);
    }
    // Keeps the order of the listing, so a comparison with Ids checks sorting as well as content.
    std::vector<std::string> listed_ids(SignalStore& s, std::string_view status = "queued") {
        std::vector<std::string> ids;
        for (const auto& q : s.get_queued_signals(status)) ids.push_back(q.signal_id);
        return ids;
    }
};

using Ids = std::vector<std::string>;

// ---- Construction --------------------------------------------------------

TEST(SignalStoreConstruction, DefaultPathIsPerUserAndBotUnderTheWorkingDirectory) {
    testing::TempDir tmp;
    // The default path is relative, so without this the stores below would create user_data in
    // whatever directory the tests run from. Declared after tmp so that it is destroyed first.
    testing::ScopedCwd cwd(tmp.path());
    SignalStore defaults;
    EXPECT_EQ(defaults.db_path(), fs::path("user_data/signals/default_default_signals.db"));
    SignalStore named({.bot_id = "b1", .user_id = "u1"});
    EXPECT_EQ(named.db_path(), fs::path("user_data/signals/u1_b1_signals.db"));
    // Constructing the store is enough to create the folders and the file; nothing has been
    // enqueued yet.
    ASSERT_TRUE(fs::is_regular_file(tmp / "user_data/signals/default_default_signals.db"));
    SQLite::Database conn((tmp / "user_data/signals/u1_b1_signals.db").string());
    // The inner ORDER BY gives the concatenated names a fixed order. The name filter leaves out
    // indexes SQLite makes by itself, whose names start with sqlite_autoindex.
    EXPECT_EQ(conn.execAndGet("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                              "WHERE tbl_name = 'signal_store' AND name LIKE 'idx_%' ORDER BY name)")
                  .getString(),
              "idx_signal_bot_user,idx_signal_generated,idx_signal_status");
}

TEST(SignalStoreConstruction, UnsafeIdsAreRefusedForTheDefaultPathOnly) {
    testing::TempDir tmp;
    testing::ScopedCwd cwd(tmp.path());
    // The ids become part of a file name on the default path, so empty names, dot names,
    // separators and an embedded NUL must be refused. The explicit length 3 matters: built from
    // the literal alone, the string would stop at the NUL and be a plain "a".
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "../../etc"}) {
        EXPECT_THROW(SignalStore({.bot_id = bad}), ValueError) << bad;
        EXPECT_THROW(SignalStore({.user_id = bad}), ValueError) << bad;
    }
    EXPECT_FALSE(fs::exists(tmp / "etc"));
    // With a path given, the ids no longer shape the file name, so the same values are accepted
    // and kept as they are.
    SignalStore explicit_path({.db_path = tmp / "given.db", .bot_id = "a/b", .user_id = ".."});
    EXPECT_EQ(explicit_path.bot_id(), "a/b");
}

TEST(SignalStoreConstruction, GivenPathInAMissingFolderFails) {
    testing::TempDir tmp;
    // Folders are created for the default path but not for a given one, so a mistyped path fails
    // instead of starting an empty store elsewhere.
    EXPECT_THROW(SignalStore({.db_path = tmp / "missing" / "s.db"}), std::runtime_error);
    EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST_F(SignalStoreTest, ASecondStoreOnTheFileSeesTheRows) {
    store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 45)));
    SignalStore again({.db_path = db, .clock = clock});
    EXPECT_EQ(again.count_queued(), 1);
}

// ---- Enqueue and listing -------------------------------------------------

TEST_F(SignalStoreTest, EnqueueReturnsTheKeyAndLogsTheSignal) {
    LogCapture capture;
    const std::string key = store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 45)));
    EXPECT_EQ(key, "default_ABC_2025-01-06T09:45:00+05:00");
    // A missing side shows as None in the log line but is stored as SQL NULL, not as that word.
    SignalEntry no_side = entry("XYZ", pkt(2025, 1, 6, 9, 46), std::nullopt);
    no_side.signal_price = 7;
    store.enqueue_signal(no_side);
    SignalEntry rounding = entry("QQQ", pkt(2025, 1, 6, 9, 47));
    rounding.signal_price = 2.675;  // below the tie in binary
    store.enqueue_signal(rounding);
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName),
              (Ids{"[SignalStore] Queued signal: ABC BUY @ 101.50 (ID: default_ABC_2025-01-06T09:45:00+05:00)",
                   "[SignalStore] Queued signal: XYZ None @ 7.00 (ID: default_XYZ_2025-01-06T09:46:00+05:00)",
                   "[SignalStore] Queued signal: QQQ BUY @ 2.67 (ID: default_QQQ_2025-01-06T09:47:00+05:00)"}));
    EXPECT_EQ(raw_text("SELECT side FROM signal_store WHERE symbol = 'XYZ'"), "<NULL>");
    EXPECT_EQ(raw_text("SELECT created_at FROM signal_store WHERE symbol = 'ABC'"), "2025-01-06T04:00:00+00:00");
}

TEST_F(SignalStoreTest, ListedSignalCarriesEveryFieldAndTheStoredOffset) {
    // Five microseconds bring the fraction into the key as .000005; with zero microseconds the
    // text has no fraction at all, as in the keys of the other tests.
    SignalEntry full = entry("ABC", pkt(2025, 1, 6, 9, 45, 0, 5));
    full.note = "gap up";
    full.delta_pct = -1.25;
    full.batch_label = "open-batch";
    const std::string key = store.enqueue_signal(full);
    EXPECT_EQ(key, "default_ABC_2025-01-06T09:45:00.000005+05:00");
    // A time without an offset stays without one: its key ends at the seconds, and reading it back
    // gives a naive time again.
    store.enqueue_signal(entry("NAV", DateTime::naive(2025, 1, 6, 9, 50), std::nullopt));

    auto listed = store.get_queued_signals();
    ASSERT_EQ(listed.size(), 2u);
    const QueuedSignal& q = listed[0];
    EXPECT_EQ(q.signal_id, key);
    EXPECT_EQ(q.symbol, "ABC");
    EXPECT_EQ(q.side, "BUY");
    EXPECT_EQ(q.strategy_signal, "BUY");
    EXPECT_EQ(q.bias, "buy");
    EXPECT_EQ(q.generated_at, full.generated_at);
    // The offset must survive storage, not merely the instant: a reading turned into UTC would
    // show 04:45 and no longer match the text the key was made from.
    EXPECT_EQ(q.generated_at.utc_offset(), std::chrono::hours(5));
    EXPECT_EQ(q.generated_at.isoformat(), "2025-01-06T09:45:00.000005+05:00");
    EXPECT_EQ(q.signal_price, 101.5);
    EXPECT_EQ(q.vwap, 100.25);
    EXPECT_EQ(q.target_qty, 500);
    EXPECT_EQ(q.note, "gap up");
    EXPECT_EQ(q.delta_pct, -1.25);
    EXPECT_EQ(q.batch_label, "open-batch");
    EXPECT_EQ(q.status, "queued");
    EXPECT_FALSE(q.executed_at);

    EXPECT_TRUE(listed[1].generated_at.is_naive());
    EXPECT_EQ(listed[1].signal_id, "default_NAV_2025-01-06T09:50:00");
    EXPECT_FALSE(listed[1].side);
    EXPECT_EQ(listed[1].note, "");
    EXPECT_EQ(listed[1].delta_pct, 0.0);
    EXPECT_FALSE(listed[1].batch_label);
}

// Enqueuing an existing key of the same bot and user replaces the row instead of adding one. Round
// 0 starts from an executed row and round 1 from a failed one; both end queued, with the finish
// stamp and the failure note gone.
TEST_F(SignalStoreTest, SameKeyAgainRequeuesTheRowWhateverItsStatus) {
    const std::string key = store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 45)));
    for (int round = 0; round < 2; ++round) {
        if (round == 0) store.mark_executed(key);
        else store.mark_failed(key, "boom");
        // Moves time on so that the new created_at differs from the old one: 04:01 in round 0 and
        // 04:02 in round 1. Without it, the check on created_at could not tell a fresh stamp from
        // a kept one.
        clock->advance(std::chrono::minutes(1));
        SignalEntry again = entry("ABC", pkt(2025, 1, 6, 9, 45));
        again.target_qty = 700 + round;
        EXPECT_EQ(store.enqueue_signal(again), key);
        auto listed = store.get_queued_signals();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].target_qty, 700 + round);
        EXPECT_FALSE(listed[0].executed_at);
        EXPECT_EQ(listed[0].note, "");
        EXPECT_EQ(raw_text("SELECT COUNT(*) FROM signal_store"), "1");
        EXPECT_EQ(raw_text("SELECT created_at FROM signal_store"), clock->now().isoformat());
    }
}

// 04:45 UTC and 09:45 at +05:00 are the same moment, but the key holds the text, offset included.
// Callers who want duplicates to meet must therefore use one offset throughout.
TEST_F(SignalStoreTest, OneInstantInTwoOffsetsGivesTwoRows) {
    store.enqueue_signal(entry("ABC", DateTime::utc(2025, 1, 6, 4, 45)));
    store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 45)));
    EXPECT_EQ(store.count_queued(), 2);
}

TEST_F(SignalStoreTest, KeyOfAnotherUsersRowIsNotOverwritten) {
    // The key does not contain the user id, so two users of one bot id produce the same key for
    // the same symbol and time. The second enqueue must be refused, or it would take over the
    // first user's row.
    SignalStore other = other_store("default", "someone-else");
    const std::string key = other.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 45)));
    LogCapture capture;
    SignalEntry mine = entry("ABC", pkt(2025, 1, 6, 9, 45));
    mine.target_qty = 1;
    try {
        store.enqueue_signal(mine);
        FAIL() << "overwrote";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
    // The refusal comes with no "Queued" line, and the other user's quantity stays 500 rather than
    // becoming 1.
    EXPECT_TRUE(capture.texts_of(utils::logger::kLogLineName).empty());
    EXPECT_EQ(store.count_queued(), 0);
    auto theirs = other.get_queued_signals();
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].target_qty, 500);
}

TEST_F(SignalStoreTest, ListingIsPerBotAndUserFilteredByExactStatusOldestFirst) {
    SignalStore other_bot = other_store("bot2", "default");
    SignalStore other_user = other_store("default", "u2");
    // Enqueued out of time order on purpose: the listing must follow generated_at (09:30, then
    // 11:00), not the order of insertion.
    const std::string late = store.enqueue_signal(entry("AAA", pkt(2025, 1, 6, 11, 0)));
    const std::string early = store.enqueue_signal(entry("BBB", pkt(2025, 1, 6, 9, 30)));
    const std::string middle = store.enqueue_signal(entry("CCC", pkt(2025, 1, 6, 10, 0)));
    // Both foreign rows are earlier than any of this store's, so a leak across bot or user would
    // show up at the head of the list.
    other_bot.enqueue_signal(entry("DDD", pkt(2025, 1, 6, 9, 0)));
    other_user.enqueue_signal(entry("EEE", pkt(2025, 1, 6, 9, 0)));
    store.mark_failed(middle, "x");

    EXPECT_EQ(listed_ids(store), (Ids{early, late}));
    EXPECT_EQ(listed_ids(store, "failed"), (Ids{middle}));
    // Status is matched with case, so an upper-case spelling finds nothing and raises no error.
    EXPECT_EQ(listed_ids(store, "QUEUED"), Ids{});
    EXPECT_EQ(listed_ids(store, "executed"), Ids{});
    EXPECT_EQ(listed_ids(other_bot).size(), 1u);
    EXPECT_EQ(store.count_queued(), 2);
}

TEST_F(SignalStoreTest, EmptyTableListsNothing) {
    EXPECT_TRUE(store.get_queued_signals().empty());
    EXPECT_EQ(store.count_queued(), 0);
}

// One damaged row must not hide the others: it is left out with a log line, and the listing goes
// on. An empty executed_at does not count as damage and reads as no time.
TEST_F(SignalStoreTest, UnreadableRowIsSkippedAndTheRestListed) {
    const std::string good = store.enqueue_signal(entry("AAA", pkt(2025, 1, 6, 9, 30)));
    const std::string bad_generated = store.enqueue_signal(entry("BBB", pkt(2025, 1, 6, 9, 40)));
    const std::string bad_executed = store.enqueue_signal(entry("CCC", pkt(2025, 1, 6, 9, 50)));
    const std::string empty_executed = store.enqueue_signal(entry("DDD", pkt(2025, 1, 6, 9, 55)));
    raw_exec("UPDATE signal_store SET generated_at = 'not a time' WHERE symbol = 'BBB'");
    raw_exec("UPDATE signal_store SET executed_at = 'later' WHERE symbol = 'CCC'");
    raw_exec("UPDATE signal_store SET executed_at = '' WHERE symbol = 'DDD'");

    LogCapture capture;
    auto listed = store.get_queued_signals();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].signal_id, good);
    EXPECT_EQ(listed[1].signal_id, empty_executed);
    EXPECT_FALSE(listed[1].executed_at);
    // The skipped rows are logged in listing order, which is the text order of generated_at. "not
    // a time" sorts after text starting with "2025", so BBB, enqueued before CCC, is reported
    // after it.
    auto lines = capture.texts_of(utils::logger::kLogLineName);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 is a starts-with test; the reason that follows the prefix is left
    // open.
    EXPECT_EQ(lines[0].rfind("[SignalStore] Skipped signal " + bad_executed + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[SignalStore] Skipped signal " + bad_generated + ": ", 0), 0u) << lines[1];
}

// ---- Status changes ------------------------------------------------------

TEST_F(SignalStoreTest, MarkExecutedStampsNowInUtcOrTheGivenTimeUnconverted) {
    const std::string a = store.enqueue_signal(entry("AAA", pkt(2025, 1, 6, 9, 30)));
    const std::string b = store.enqueue_signal(entry("BBB", pkt(2025, 1, 6, 9, 31)));
    // One and a half seconds, so the default stamp becomes 04:00:01.500000 and can be told from
    // the enqueue time.
    clock->advance(std::chrono::microseconds(1'500'000));
    LogCapture capture;
    store.mark_executed(a);
    // A time given by the caller is stored with its own offset, while the default stamp is in UTC.
    // The column can thus hold mixed offsets, which matters to clean-up because that compares the
    // texts.
    store.mark_executed(b, pkt(2025, 1, 6, 9, 31, 7));
    EXPECT_EQ(raw_text("SELECT executed_at FROM signal_store WHERE symbol = 'AAA'"),
              "2025-01-06T04:00:01.500000+00:00");
    EXPECT_EQ(raw_text("SELECT executed_at FROM signal_store WHERE symbol = 'BBB'"), "2025-01-06T09:31:07+05:00");
    EXPECT_EQ(store.count_queued(), 0);
    EXPECT_TRUE(store.get_queued_signals().empty());
    auto executed = store.get_queued_signals("executed");
    ASSERT_EQ(executed.size(), 2u);
    // Executed rows are also listed by generated_at, so index 1 is BBB, the one marked with the
    // +05:00 time.
    EXPECT_EQ(executed[1].executed_at->utc_offset(), std::chrono::hours(5));
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName),
              (Ids{"[SignalStore] Marked signal " + a + " as executed",
                   "[SignalStore] Marked signal " + b + " as executed"}));
}

// A key that is absent or belongs to another user matches no row, and the calls return normally.
// The "Marked" line is written all the same, so it shows that a change was asked for, not that a
// row changed.
TEST_F(SignalStoreTest, StatusChangesOfUnknownKeysChangeNothingButStillLog) {
    SignalStore other = other_store("default", "u2");
    const std::string theirs = other.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 30)));
    LogCapture capture;
    store.mark_executed(theirs);
    store.mark_failed(theirs, "nope");
    store.mark_executed("missing");
    store.remove_signal(theirs);
    EXPECT_EQ(other.count_queued(), 1);
    EXPECT_EQ(raw_text("SELECT note FROM signal_store"), "");
    // Four calls give three lines, since remove_signal logs nothing.
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName),
              (Ids{"[SignalStore] Marked signal " + theirs + " as executed",
                   "[SignalStore] Marked signal " + theirs + " as failed: nope",
                   "[SignalStore] Marked signal missing as executed"}));
}

TEST_F(SignalStoreTest, MarkFailedAppendsEachReasonToTheNote) {
    const std::string key = store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 30)));
    store.mark_executed(key);
    LogCapture capture;
    store.mark_failed(key, "timeout");
    // The separator goes in even when the note was empty, so the text starts with " | ". Each
    // later failure adds another piece, and an empty reason still leaves its "Failed: " label.
    EXPECT_EQ(raw_text("SELECT note FROM signal_store"), " | Failed: timeout");
    EXPECT_EQ(raw_text("SELECT status FROM signal_store"), "failed");
    store.mark_failed(key, "retry");
    EXPECT_EQ(raw_text("SELECT note FROM signal_store"), " | Failed: timeout | Failed: retry");
    store.mark_failed(key);
    EXPECT_EQ(raw_text("SELECT note FROM signal_store"), " | Failed: timeout | Failed: retry | Failed: ");
    EXPECT_EQ(raw_text("SELECT executed_at FROM signal_store"), "2025-01-06T04:00:00+00:00");
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName).back(), "[SignalStore] Marked signal " + key + " as failed: ");
}

TEST_F(SignalStoreTest, MarkFailedKeepsTheReasonWhenTheNoteWasNull) {
    const std::string key = store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 30)));
    // In SQL, NULL joined to text gives NULL, so a plain append would lose the reason. A NULL note
    // has to be treated as empty text first.
    raw_exec("UPDATE signal_store SET note = NULL");
    store.mark_failed(key, "timeout");
    EXPECT_EQ(raw_text("SELECT note FROM signal_store"), " | Failed: timeout");
    EXPECT_EQ(raw_text("SELECT status FROM signal_store"), "failed");
}

// Removal ignores status, is silent, and accepts an unknown key. The key comes from the signal's
// content and not from a counter, so enqueuing BBB again gives the same key b.
TEST_F(SignalStoreTest, RemoveDeletesAnyStatusAndEnqueueStartsAfresh) {
    const std::string a = store.enqueue_signal(entry("AAA", pkt(2025, 1, 6, 9, 30)));
    const std::string b = store.enqueue_signal(entry("BBB", pkt(2025, 1, 6, 9, 31)));
    store.mark_executed(b);
    LogCapture capture;
    store.remove_signal(a);
    store.remove_signal(b);
    store.remove_signal("missing");
    EXPECT_TRUE(capture.texts_of(utils::logger::kLogLineName).empty());
    EXPECT_EQ(raw_text("SELECT COUNT(*) FROM signal_store"), "0");
    store.enqueue_signal(entry("BBB", pkt(2025, 1, 6, 9, 31)));
    EXPECT_EQ(listed_ids(store), (Ids{b}));
}

// ---- Clean-up ------------------------------------------------------------

TEST_F(SignalStoreTest, ClearRemovesOnlyFinishedRowsStampedBeforeTheCutoff) {
    // Finish rows at chosen moments, then clear at 2025-01-06T04:00:00Z.
    const DateTime now = clock->now();
    // Enqueues a signal and finishes it at a chosen moment. mark_executed takes the time as an
    // argument, but mark_failed reads the clock, so the clock is set back for that call and then
    // restored; left in the past, it would move the cutoff of the later clean-up.
    auto finish_at = [&](const std::string& symbol, DateTime when, bool failed) {
        const std::string key = store.enqueue_signal(entry(symbol, pkt(2024, 12, 1, 9, 30)));
        if (failed) {
            clock->set(when);
            store.mark_failed(key, "x");
            clock->set(now);
        } else {
            store.mark_executed(key, when);
        }
        return key;
    };
    // The cutoff is seven days before now, 2024-12-30T04:00Z. OLD8 was stamped on 29 December and
    // goes; OLD6, stamped on 31 December, stays.
    finish_at("OLD8", now - std::chrono::hours(24 * 8), false);
    const std::string six = finish_at("OLD6", now - std::chrono::hours(24 * 6), true);
    const std::string equal = finish_at("EDGE", now - std::chrono::hours(24 * 7), false);
    // Age is counted from the finish stamp, and a row still queued is never cleared however old
    // its signal is.
    store.enqueue_signal(entry("WAIT", pkt(2024, 12, 1, 9, 30)));  // queued a month ago

    LogCapture capture;
    // Called without an argument, which means 7 days, as the log line shows.
    EXPECT_EQ(store.clear_old_signals(), 1);
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName),
              (Ids{"[SignalStore] Cleared 1 old signal(s) older than 7 days"}));
    EXPECT_EQ(listed_ids(store, "executed"), (Ids{equal}));  // equal to the cutoff text: kept
    EXPECT_EQ(listed_ids(store, "failed"), (Ids{six}));
    EXPECT_EQ(store.count_queued(), 1);

    capture.clear();
    // A second pass finds nothing, returns 0 and writes no line.
    EXPECT_EQ(store.clear_old_signals(7), 0);
    EXPECT_TRUE(capture.texts_of(utils::logger::kLogLineName).empty());
    // Minus one day puts the cutoff at 2025-01-07T04:00Z, later than both remaining stamps; the
    // queued row still stays.
    EXPECT_EQ(store.clear_old_signals(-1), 2);  // a cutoff after now takes every finished row
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName),
              (Ids{"[SignalStore] Cleared 2 old signal(s) older than -1 days"}));
    EXPECT_EQ(store.count_queued(), 1);
}

TEST_F(SignalStoreTest, ClearWithZeroDaysTakesARowFailedASecondAgo) {
    const std::string key = store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 30)));
    store.mark_failed(key, "x");
    // Needed because the comparison is strict: with zero days the cutoff is the current time, and
    // a row stamped at that very second would be kept. Here 04:00:00 is before 04:00:01.
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(store.clear_old_signals(0), 1);
}

TEST_F(SignalStoreTest, ClearComparesStampTextsNotInstants) {
    // 10:00 at +05:00 is 05:00 UTC, before a 06:00 UTC cutoff, yet its text
    // sorts after the cutoff text, so it stays.
    clock->set(DateTime::utc(2025, 1, 13, 6, 0));
    const std::string key = store.enqueue_signal(entry("ABC", pkt(2025, 1, 6, 9, 30)));
    // The stamp keeps its 10:00 text because a given time is not converted. Written in UTC it
    // would read 05:00, sort before the cutoff and be cleared.
    store.mark_executed(key, pkt(2025, 1, 6, 10, 0));
    EXPECT_EQ(store.clear_old_signals(7), 0);
    EXPECT_EQ(listed_ids(store, "executed"), (Ids{key}));
}

// Covers two kinds of sharing at once: two threads call into each store object, and two store
// objects write to one file.
TEST_F(SignalStoreTest, StoresOnOneFileWorkFromManyThreads) {
    SignalStore second = other_store("bot2", "default");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the threads run. An
        // exception leaving the thread function would end the whole test program, so a write
        // refused as busy cannot pass unnoticed.
        threads.emplace_back([&, t] {
            SignalStore& mine = t % 2 ? second : store;
            for (int i = 0; i < 10; ++i) {
                // Symbols S0 to S3 with minutes 0 to 9 give forty distinct keys, so no enqueue
                // replaces another: two threads of ten signals make 20 rows per store.
                mine.enqueue_signal(entry("S" + std::to_string(t), pkt(2025, 1, 6, 9, i)));
            }
        });
    }
    // Joining comes before the counts, since the threads use the stores and the fixture by
    // reference.
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.count_queued(), 20);
    EXPECT_EQ(second.count_queued(), 20);
}

TEST_F(SignalStoreTest, DatabaseFailuresAreDatabaseErrors) {
    // A file of 4096 x characters lacks the header SQLite requires. SQLite checks it at the first
    // access to the content rather than on opening, so the error comes from the constructor's
    // first real use of the file.
    const fs::path junk = tmp.write("junk.db", std::string(4096, 'x'));
    EXPECT_ERROR(SignalStore({.db_path = junk, .clock = clock}), DatabaseError, "file is not a database");
    // Overwrites the file beneath the already open store, to show that later reads and deletes
    // report the failure as DatabaseError too, not just construction.
    tmp.write(db.filename().string(), std::string(4096, 'x'));
    EXPECT_ERROR(store.count_queued(), DatabaseError, "file is not a database");
    EXPECT_ERROR(store.remove_signal("x"), DatabaseError, "file is not a database");
}

}  // namespace
}  // namespace norvik::trader_core::execution::signal_store
