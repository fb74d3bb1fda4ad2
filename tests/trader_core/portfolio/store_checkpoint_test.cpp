// The store's file beside another process that checkpoints it (python3's
// sqlite3 module: checkpointer.py), every 0.5 s, in each mode and at busy
// timeouts of 0, 5 and 30 s, while the store records a fill and a
// revaluation every 50 ms for 20 s. Beside it, at the same time, the same
// pace of writes through SQLite's own VFS on a file of its own, with a
// checkpointer of its own: what that checkpointer gets is what the store's
// must get. Every fill must be recorded, none may wait for longer than a
// checkpoint's copy takes (the store's longest wait bounded by 3 times the
// longest on SQLite's own VFS in the same run, and never below 1 s: a
// loaded machine slows both alike; both are printed), and the
// checkpoints must complete as they do on SQLite's own VFS: never busy, FULL,
// RESTART and TRUNCATE copying every frame, TRUNCATE leaving an empty log.
// At timeout 0 the checkpointer does not wait for anything, so it runs
// 100 ms after a fill, the writer idle (the store lets its kept slot go
// 1-2 ms after its last transaction; the rest is a margin for a loaded
// machine): then PASSIVE copies every frame too.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "norvik/trader_core/portfolio/service.hpp"
#include "store_peer_process.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using Clock = std::chrono::steady_clock;

constexpr int kFills = 400;
constexpr auto kFillEvery = std::chrono::milliseconds(50);
// The store's longest wait for a fill may be this many times the longest on
// SQLite's own VFS, and is allowed kLongestWaitFloor at least.
constexpr int kLongestWaitRatio = 3;
constexpr auto kLongestWaitFloor = std::chrono::seconds(1);
// A run stops at this many failed fills: each may have waited out the
// busy timeout, and the rest would tell nothing more.
constexpr std::size_t kFailuresEnough = 3;
// 20 s of checkpoints every 0.5 s, less a margin for a loaded machine.
constexpr std::size_t kLeastCheckpoints = 25;

// checkpointer.py, as a second process on pipes.
class Checkpointer : public PipedProcess {
public:
    Checkpointer(const fs::path& db, const std::string& mode, int timeout_seconds, bool after_fill)
        : PipedProcess({"/usr/bin/python3", NORVIK_CHECKPOINTER_SCRIPT, db.string(), mode,
                        std::to_string(timeout_seconds), after_fill ? "after-fill" : "timer"}) {}

    bool started() const { return pid() > 0; }

    // After a fill when pacing by fills: tells it, then waits for its "go",
    // keeping the lines it printed before.
    void filled() {
        try {
            say("fill");
        } catch (const std::runtime_error&) {
            return;  // it ended; finish() tells what it printed
        }
        for (std::string said = line(); !said.empty() && said != "go"; said = line()) lines_.push_back(said);
    }

    // Ends its input, then the rest of what it printed until it exits.
    std::vector<std::string> finish() {
        close_input();
        for (std::string said = line(); !said.empty(); said = line())
            if (said != "go") lines_.push_back(said);
        wait_exit();
        return lines_;
    }

private:
    std::vector<std::string> lines_;
};

struct CheckpointResult {
    int busy = 0;
    long log = 0;
    long copied = 0;
};

struct RunOutcome {
    std::vector<std::string> failures;  // what a fill threw
    int recorded = 0;                   // fills whose calls returned
    Clock::duration longest_wait{};
    std::vector<CheckpointResult> checkpoints;
    std::vector<std::string> checkpointer_errors;
};

// One writer and its checkpointer for kFills fills; `fill(i)` is the
// writer's i-th fill (its calls all timed as one wait).
RunOutcome run_beside_checkpointer(const fs::path& db, const std::string& mode, int timeout_seconds,
                                   const std::function<void(int)>& fill) {
    const bool after_fill = timeout_seconds == 0;
    Checkpointer checkpointer(db, mode, timeout_seconds, after_fill);
    RunOutcome outcome;
    if (!checkpointer.started()) {
        outcome.failures.push_back("python3 did not start");
        return outcome;
    }
    Clock::time_point next = Clock::now();
    for (int i = 0; i < kFills; ++i) {
        std::this_thread::sleep_until(next);
        const Clock::time_point began = Clock::now();
        try {
            fill(i);
            ++outcome.recorded;
        } catch (const std::exception& failure) {
            outcome.failures.push_back("fill " + std::to_string(i) + ": " + failure.what());
        }
        outcome.longest_wait = std::max(outcome.longest_wait, Clock::now() - began);
        if (after_fill) checkpointer.filled();
        if (outcome.failures.size() == kFailuresEnough) break;
        next = std::max(next + kFillEvery, Clock::now());
    }
    for (const std::string& said : checkpointer.finish()) {
        std::istringstream words(said);
        std::string kind;
        words >> kind;
        CheckpointResult result;
        if (kind == "ckpt" && words >> result.busy >> result.log >> result.copied) {
            outcome.checkpoints.push_back(result);
        } else {
            outcome.checkpointer_errors.push_back(said);
        }
    }
    return outcome;
}

struct Combination {
    const char* mode;
    int timeout_seconds;
};

void PrintTo(const Combination& c, std::ostream* os) { *os << c.mode << " at " << c.timeout_seconds << " s"; }

std::string combination_name(const ::testing::TestParamInfo<Combination>& info) {
    return std::string(info.param.mode) + "_Timeout" + std::to_string(info.param.timeout_seconds) + "s";
}

// The checks both VFSs' runs must pass; `who` names the run in messages.
void expect_as_sqlite_gives(const RunOutcome& run, const Combination& c, const std::string& who) {
    SCOPED_TRACE(who);
    const std::string mode = c.mode;
    for (const std::string& failure : run.failures) ADD_FAILURE() << failure;
    EXPECT_EQ(run.recorded, kFills);
    EXPECT_TRUE(run.checkpointer_errors.empty()) << run.checkpointer_errors.front();
    EXPECT_GE(run.checkpoints.size(), kLeastCheckpoints);
    const bool copies_all = mode != "PASSIVE" || c.timeout_seconds == 0;
    int busy = 0, partial = 0, truncated = 0;
    for (const CheckpointResult& r : run.checkpoints) {
        busy += r.busy;
        partial += r.copied != r.log;
        truncated += r.log == 0 && r.copied == 0;
    }
    EXPECT_EQ(busy, 0) << "checkpoints answered busy";
    if (copies_all) {
        EXPECT_EQ(partial, 0) << "checkpoints that left frames in the log";
    }
    if (mode == "TRUNCATE") {
        EXPECT_EQ(truncated, static_cast<int>(run.checkpoints.size())) << "logs left non-empty";
    }
    std::printf("%s %s timeout %d s: %d fills, longest wait %.1f ms; %zu checkpoints, %d busy, %d partial\n",
                who.c_str(), c.mode, c.timeout_seconds, run.recorded,
                std::chrono::duration<double, std::milli>(run.longest_wait).count(), run.checkpoints.size(), busy,
                partial);
}

class StoreCheckpointTest : public ::testing::TestWithParam<Combination> {};

TEST_P(StoreCheckpointTest, EveryFillIsRecordedAndEveryCheckpointRunsAsOnSqlitesOwnVfs) {
    const Combination c = GetParam();
    testing::TempDir tmp;

    const fs::path store_file = tmp / "store.db";
    auto store = PortfolioService::open({.initial_cash = 1e9, .db_url = "sqlite:///" + store_file.string()});
    DateTime t = DateTime::naive(2025, 1, 6, 10, 0).with_offset(std::chrono::hours(5));
    const auto store_fill = [&](int i) {
        t += std::chrono::seconds(1);
        const bool buy = i % 2 == 0;
        store->record_trade(
            {.ts = t, .symbol = "OGDC", .side = buy ? "BUY" : "SELL", .quantity = 1.0, .price = 100.0, .fees = 0.5});
        store->revalue_and_snapshot(t, PriceMap{{"OGDC", 100.0 + i % 7}});
    };

    // The same pace on SQLite's own VFS: a trade row, then a revaluation,
    // each its own BEGIN IMMEDIATE transaction, at the store's busy timeout.
    const fs::path plain_file = tmp / "plain.db";
    SQLite::Database plain(plain_file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5'000);
    plain.exec("PRAGMA journal_mode=WAL");
    plain.exec("PRAGMA synchronous=NORMAL");
    plain.exec("CREATE TABLE trades(id INTEGER PRIMARY KEY, symbol TEXT, quantity REAL, price REAL)");
    plain.exec("CREATE TABLE marks(symbol TEXT PRIMARY KEY, price REAL)");
    plain.exec("INSERT INTO marks VALUES ('OGDC', 100.0)");
    const auto plain_fill = [&](int i) {
        plain.exec("BEGIN IMMEDIATE");
        SQLite::Statement insert(plain, "INSERT INTO trades(symbol, quantity, price) VALUES ('OGDC', 1.0, ?)");
        insert.bind(1, 100.0 + i);
        insert.exec();
        plain.exec("COMMIT");
        plain.exec("BEGIN IMMEDIATE");
        SQLite::Statement mark(plain, "UPDATE marks SET price = ? WHERE symbol = 'OGDC'");
        mark.bind(1, 100.0 + i % 7);
        mark.exec();
        plain.exec("COMMIT");
    };

    RunOutcome own;
    std::thread own_run([&] { own = run_beside_checkpointer(plain_file, c.mode, c.timeout_seconds, plain_fill); });
    const RunOutcome ours = run_beside_checkpointer(store_file, c.mode, c.timeout_seconds, store_fill);
    own_run.join();

    expect_as_sqlite_gives(own, c, "SQLite's own VFS:");
    expect_as_sqlite_gives(ours, c, "the store:");
    EXPECT_LT(ours.longest_wait,
              std::max<Clock::duration>(kLongestWaitFloor, kLongestWaitRatio * own.longest_wait))
        << "the store waited far longer than SQLite's own VFS";
    EXPECT_EQ(static_cast<int>(store->get_trades(kFills + 1).size()), ours.recorded);
    EXPECT_EQ(plain.execAndGet("SELECT COUNT(*) FROM trades").getInt(), own.recorded);
}

INSTANTIATE_TEST_SUITE_P(EveryModeAndTimeout, StoreCheckpointTest,
                         ::testing::Values(Combination{"PASSIVE", 0}, Combination{"PASSIVE", 5},
                                           Combination{"PASSIVE", 30}, Combination{"FULL", 0},
                                           Combination{"FULL", 5}, Combination{"FULL", 30},
                                           Combination{"RESTART", 0}, Combination{"RESTART", 5},
                                           Combination{"RESTART", 30}, Combination{"TRUNCATE", 0},
                                           Combination{"TRUNCATE", 5}, Combination{"TRUNCATE", 30}),
                         combination_name);

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
