// The store's process-wide parts outlive every store: a store may close at
// any moment of the process's life, during its exit included, and a store
// may be written while another thread's exit() runs. And the idle
// releaser, started once for the process, lets every idle store's kept read
// slot go while other stores open and close on other threads.

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<PortfolioService> open_store(const fs::path& file) {
    return PortfolioService::open({.initial_cash = 1e6, .db_url = "sqlite:///" + file.string()});
}

void record_fills(PortfolioService& store, int n) {
    const core::DateTime t = core::DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
    for (int i = 0; i < n; ++i) {
        const bool buy = i % 2 == 0;
        store.record_trade({.ts = t, .symbol = "A", .side = buy ? "BUY" : "SELL", .quantity = 1.0, .price = 10.0});
    }
}

std::int64_t trades_on_disk(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM trades").getInt64();
}

// The program holds its store in a global and returns from main: the store
// closes while the process exits. Freed memory is overwritten
// (MALLOC_PERTURB_), so a part of the store destroyed before it is seen.
TEST(StoreLifetimeTest, AStoreHeldInAStaticObjectClosesCleanlyAfterMainReturns) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    for (int run = 1; run <= 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const fs::path err = tmp / ("err" + std::to_string(run) + ".txt");
        testing::ChildProcess program(
            {NORVIK_STORE_STATIC_EXIT_PROGRAM, file.string()},
            {.environment = testing::inherited_environment({"MALLOC_PERTURB_"}, {"MALLOC_PERTURB_=165"}),
             .stderr_file = err});
        ASSERT_GT(program.pid(), 0);
        const std::optional<int> status = program.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status)) << "ended on signal " << WTERMSIG(*status) << "\n" << testing::TempDir::read(err);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << testing::TempDir::read(err);
        EXPECT_EQ(trades_on_disk(file), run);
    }
}

// A child's wait status as words: "exit N" or "signal N".
std::string how_it_ended(int status) {
    return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
}

// The program's main thread calls exit(7) while a thread of its own opens,
// fills and closes its store over and over (each try once a different
// number of fills is in): the process ends with that status, never by a
// signal, the store's process-wide parts outliving the static objects. The
// next open takes the store in, as after a kill: every fill of the ended
// program is there, and the store is sound.
TEST(StoreLifetimeTest, AStoreFilledOnOneThreadWhileAnotherCallsExitEndsWithThatStatusAndOpensWhole) {
    testing::TempDir tmp;
    const fs::path file = tmp / "ck.db";
    constexpr int kTries = 30;
    std::int64_t before = 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        const fs::path err = tmp / "err.txt";
        const int fills = 2 + attempt % 10 * 4;
        testing::ChildProcess program(
            {NORVIK_STORE_STATIC_EXIT_PROGRAM, file.string(), std::to_string(fills)},
            {.environment = testing::inherited_environment({"MALLOC_PERTURB_"}, {"MALLOC_PERTURB_=165"}),
             .stderr_file = err});
        ASSERT_GT(program.pid(), 0);
        const std::optional<int> status = program.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << "still running 60 s after it began";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7)
            << how_it_ended(*status) << "\n"
            << testing::TempDir::read(err);
        auto store = open_store(file);
        const std::int64_t trades = store->trade_count();
        EXPECT_GE(trades, before + fills);
        before = trades;
        store.reset();
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
}

// OpenSSL's state, which the store keeps for the process's life (the
// record of each new log is a digest of the file's pages, OpenSSL's SHA-1),
// is not freed under a thread digesting while another calls exit(): a
// program with a store whose threads digest without pause ends with the
// status exit() gave, each try.
TEST(StoreLifetimeTest, DigestsOnOneThreadWhileAnotherCallsExitEndWithThatStatus) {
    testing::TempDir tmp;
    constexpr int kTries = 30;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        const fs::path err = tmp / "err.txt";
        testing::ChildProcess program({NORVIK_STORE_STATIC_EXIT_PROGRAM, (tmp / "ck.db").string(), "digests"},
                                      {.environment = testing::inherited_environment({}, {}), .stderr_file = err});
        ASSERT_GT(program.pid(), 0);
        const std::optional<int> status = program.wait(std::chrono::seconds(60));
        ASSERT_TRUE(status) << "still running 60 s after it began";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7)
            << how_it_ended(*status) << "\n"
            << testing::TempDir::read(err);
    }
}

// A checkpoint by another connection that does not wait (busy timeout 0)
// in TRUNCATE mode: it completes only when no connection holds a read slot.
// True once it completed, polled for up to 2 s.
bool idle_store_checkpoints(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        SQLite::Statement checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint.executeStep() && checkpoint.getColumn(0).getInt() == 0) {
            return checkpoint.getColumn(1).getInt() == 0;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Threads open a store of their own, fill and close it, over and over; the
// test's own store opens, fills, falls idle and closes beside them, round
// after round. Each time it is idle, its kept read slot is let go, so that
// a checkpoint that does not wait completes and empties the log.
TEST(StoreLifetimeTest, TheIdleReleaserFreesAnIdleStoreWhileStoresOpenAndCloseOnOtherThreads) {
    testing::TempDir tmp;
    std::atomic<bool> done{false};
    std::atomic<int> churned{0};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i) {
        churn.emplace_back([&, i] {
            const fs::path file = tmp / ("churn" + std::to_string(i) + ".db");
            while (!done.load()) {
                auto store = open_store(file);
                record_fills(*store, 4);
                store.reset();
                churned.fetch_add(1);
            }
        });
    }
    const fs::path file = tmp / "ck.db";
    int fills = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto store = open_store(file);
        record_fills(*store, 20);
        fills += 20;
        EXPECT_TRUE(idle_store_checkpoints(file)) << "the idle store still holds a read slot";
        // The store goes on after the checkpoint emptied its log.
        record_fills(*store, 2);
        fills += 2;
        EXPECT_EQ(store->trade_count(), fills);
    }
    done.store(true);
    for (std::thread& thread : churn) thread.join();
    EXPECT_GT(churned.load(), 0);
    EXPECT_EQ(trades_on_disk(file), fills);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
