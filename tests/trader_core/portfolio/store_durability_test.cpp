// The store's file against other processes and kill -9: every transaction of
// 1..200 pages at three page sizes, written by one process, read by a second
// while the writer lives and again after the writer was killed; and a reader
// process looping beside a store that revalues hundreds of held positions.
// The writer writes through the VFS the store opens its file with; the
// readers use SQLite's default one, as the dashboard or the sqlite3 shell do.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "norvik/trader_core/portfolio/service.hpp"
#include "store_peer_process.hpp"
#include "store_peer_rows.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;
namespace rows = testing::store_peer;
using core::DateTime;

constexpr std::uintmax_t kLogHeaderBytes = 32;
constexpr std::uintmax_t kFrameHeaderBytes = 24;

void create_pages_file(const fs::path& file, int page_size) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA page_size=" + std::to_string(page_size));
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE pages(id INTEGER PRIMARY KEY, generation INTEGER NOT NULL, payload BLOB NOT NULL)");
    db.exec("BEGIN");
    SQLite::Statement insert(db, "INSERT INTO pages VALUES (?1, 0, ?2)");
    for (int id = 1; id <= rows::kRows; ++id) {
        const std::vector<unsigned char> payload = rows::payload(id, 0, page_size);
        insert.bind(1, id);
        insert.bind(2, payload.data(), static_cast<int>(payload.size()));
        insert.exec();
        insert.reset();
    }
    db.exec("COMMIT");
}

// What differs from the rows a commit of generation n left (rows 1..n at n,
// the others at 0 as created); "" when nothing does.
std::string generation_faults(SQLite::Database& db, int page_size, int n) {
    SQLite::Statement query(db, "SELECT id, generation, payload FROM pages ORDER BY id");
    std::string first;
    int seen = 0, wrong = 0;
    while (query.executeStep()) {
        ++seen;
        const int id = query.getColumn(0).getInt();
        const int generation = query.getColumn(1).getInt();
        const int expected = id <= n ? n : 0;
        const std::vector<unsigned char> want = rows::payload(id, expected, page_size);
        const SQLite::Column payload = query.getColumn(2);
        const bool whole = static_cast<std::size_t>(payload.getBytes()) == want.size() &&
                           std::memcmp(payload.getBlob(), want.data(), want.size()) == 0;
        if (generation == expected && whole) continue;
        if (wrong++ == 0) first = "row " + std::to_string(id) + " at generation " + std::to_string(generation);
    }
    std::string faults;
    if (wrong > 0) faults += " " + std::to_string(wrong) + " rows differ, first " + first;
    if (seen != rows::kRows) faults += " " + std::to_string(seen) + " rows";
    return faults;
}

template <class Check>
std::string guarded(const char* when, Check check) {
    try {
        const std::string faults = check();
        return faults.empty() ? "" : std::string(" ") + when + ":" + faults;
    } catch (const SQLite::Exception& failure) {
        return std::string(" ") + when + ": " + failure.what();
    }
}

// One transaction of n pages by a peer process: the log holds all n frames
// once COMMIT returned; this process then reads the rows beside the living
// writer, kills it with SIGKILL and opens the file again (SQLite recovers
// the log from the file alone). What went wrong; "" when nothing did.
std::string commit_read_and_kill(const fs::path& file, int page_size, int n, const std::string& mode) {
    Peer writer({"write", file.string(), "store", std::to_string(page_size), std::to_string(n), mode});
    const std::string said = writer.line();
    if (said != "committed") return " the writer said \"" + said + "\"";
    std::string faults;
    const std::uintmax_t logged = fs::file_size(fs::path(file.string() + "-wal"));
    const std::uintmax_t frames = kLogHeaderBytes + std::uintmax_t(n) * (kFrameHeaderBytes + std::uintmax_t(page_size));
    if (logged != frames) faults += " the log holds " + std::to_string(logged) + " bytes of " + std::to_string(frames);
    faults += guarded("read beside the writer", [&] {
        SQLite::Database reader(file.string(), SQLite::OPEN_READONLY);
        return generation_faults(reader, page_size, n);
    });
    writer.kill9();
    faults += guarded("read after the kill", [&] {
        SQLite::Database after(file.string(), SQLite::OPEN_READWRITE);
        std::string found = generation_faults(after, page_size, n);
        const std::string integrity = after.execAndGet("PRAGMA integrity_check").getString();
        if (integrity != "ok") found += " integrity_check: " + integrity;
        // Closing checkpoints and removes the log, so the next round starts
        // one afresh; no fsync, the case here is a killed process.
        after.exec("PRAGMA synchronous=OFF");
        return found;
    });
    return faults;
}

struct LogCase {
    int page_size;
    const char* mode;
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.mode << " writes, pages of " << c.page_size << " bytes"; }

class StoreLogTransactionTest : public ::testing::TestWithParam<LogCase> {};

// Over the sizes, a transaction's commit frame and its page fall at every
// place relative to the write layer's gathering limit (the page the first
// past it, the last before it, a page as large as the limit); "rewrite" adds transactions that spill to the log before
// their commit and have it overwrite a frame and rewrite checksums.
TEST_P(StoreLogTransactionTest, EveryPageOfEachCommitIsInTheFileBeforeCommitReturns) {
    const LogCase& c = GetParam();
    testing::TempDir tmp;
    const fs::path file = tmp / "pages.db";
    create_pages_file(file, c.page_size);
    std::vector<std::string> failed;
    for (int n = 1; n <= rows::kRows; ++n) {
        const std::string faults = commit_read_and_kill(file, c.page_size, n, c.mode);
        if (!faults.empty()) failed.push_back(std::to_string(n) + " pages:" + faults);
    }
    std::string shown;
    for (std::size_t i = 0; i < failed.size() && i < 8; ++i) shown += "\n  " + failed[i];
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << rows::kRows << " transactions failed, first:" << shown;
}

INSTANTIATE_TEST_SUITE_P(PageSizes, StoreLogTransactionTest,
                         ::testing::Values(LogCase{1024, "plain"}, LogCase{4096, "plain"}, LogCase{65536, "plain"},
                                           LogCase{1024, "rewrite"}, LogCase{4096, "rewrite"},
                                           LogCase{65536, "rewrite"}),
                         [](const ::testing::TestParamInfo<LogCase>& info) {
                             return std::string(info.param.mode) + std::to_string(info.param.page_size);
                         });

// A store holding 800 positions revalues the first m of them, m from 1 to
// 800 (transactions of a few pages to about twenty), while another process
// reads the file in a loop. After each revaluation returns, the reader must
// see it, whole (every page readable, marks, equity point and time of one
// revaluation), before the next one starts.
TEST(StoreLogReaderTest, AReaderProcessSeesEachRevaluationOfManyPositionsWhole) {
    testing::TempDir tmp;
    const fs::path file = tmp / "store.db";
    auto store = PortfolioService::open({.initial_cash = 1e9, .db_url = "sqlite:///" + file.string()});
    constexpr int kHeld = 800;
    std::vector<Position> held;
    PriceMap marks;
    for (int i = 0; i < kHeld; ++i) {
        char symbol[8];
        std::snprintf(symbol, sizeof symbol, "S%04d", i);
        held.push_back({symbol, double(1 + i % 9), 100.0});
        marks.set(symbol, 100.0);
    }
    store->upsert_positions(held);
    DateTime t = DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
    store->revalue_and_snapshot(t, marks);

    Peer reader({"watch", file.string()});
    for (int m = 1; m <= kHeld; ++m) {
        t += std::chrono::seconds(1);  // apart enough to be stored
        PriceMap priced;
        for (int i = 0; i < m; ++i) priced.set(held[std::size_t(i)].symbol, 100.0 + m / 64.0);
        store->revalue_and_snapshot(t, priced);
        const std::string stored = "ok " + t.isoformat();
        std::string said;
        do {
            said = reader.line();
        } while (said.starts_with("ok ") && said != stored);
        ASSERT_EQ(said, stored) << "after revaluing " << m << " positions";
    }
    reader.kill9();
    SQLite::Database check(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// A store records thousands of fills, each with a revaluation, while another
// process reads them in a loop and checkpoints now and then. Between its
// transactions the store keeps a read slot's shared lock and reads through
// an older mark (see service_store_wal_detail.hpp): after each fill returns
// the reader must see it, with the cash and quantities its trade rows give;
// the store's own checkpoints must still let the log start over (the log
// stays within two checkpoint intervals, where the fills' frames would make
// it about three times that); and the file must read back whole.
TEST(StoreLogReaderTest, AReaderProcessSeesEveryFillWhileTheStoreKeepsItsReadSlot) {
    testing::TempDir tmp;
    const fs::path file = tmp / "fills.db";
    constexpr double kInitialCash = 1e9;
    auto store = PortfolioService::open({.initial_cash = kInitialCash, .db_url = "sqlite:///" + file.string()});
    Peer reader({"watch-fills", file.string(), "1e9"});
    constexpr int kFills = 3'000;
    DateTime t = DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
    double cash = kInitialCash;
    for (int i = 0; i < kFills; ++i) {
        t += std::chrono::milliseconds(400);
        const bool buy = i % 3 != 2;
        const char* symbol = (i / 3) % 2 ? "B" : "A";
        store->record_trade({.ts = t,
                             .symbol = symbol,
                             .side = buy ? "BUY" : "SELL",
                             .quantity = buy ? 2.0 : 1.0,
                             .price = 10.0,
                             .fees = 0.5});
        cash += buy ? -20.5 : 9.5;
        const std::string seen = "ok " + std::to_string(i + 1);
        std::string said;
        do {
            said = reader.line();
        } while (said.starts_with("ok ") && said != seen);
        ASSERT_EQ(said, seen) << "after fill " << i + 1;
        store->revalue_and_snapshot(t, PriceMap{{"A", 10.0}, {"B", 10.0}});
    }
    reader.kill9();
    constexpr std::uintmax_t kCheckpointPages = 4'000;
    const std::uintmax_t log_bytes = fs::file_size(fs::path(file.string() + "-wal"));
    EXPECT_LE(log_bytes, kLogHeaderBytes + 2 * kCheckpointPages * (kFrameHeaderBytes + 4096));
    EXPECT_DOUBLE_EQ(store->get_summary().cash, cash);
    store.reset();
    SQLite::Database check(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(check.execAndGet("SELECT COUNT(*) FROM trades").getInt64(), kFills);
    EXPECT_DOUBLE_EQ(check.execAndGet("SELECT value FROM meta WHERE key = 'cash'").getDouble(), cash);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
