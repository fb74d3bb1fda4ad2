// End to end: a trading norvik-paper against norvik-sim beside another
// process that uses the run's portfolio store (python3's sqlite3 module).
//
// PaperBesideCheckpointer: the other process runs a FULL checkpoint of the
// store every 0.5 s with a busy timeout of 10 s, as a user shrinking the
// log. The run must trade on for 25 s beside it, stop on SIGINT with exit
// status 0 and "Failed" nowhere in its output, its account saved in the
// store (the saved mark at the last trade); and every checkpoint must have
// completed.
//
// PaperBesideWriteLock: the other process holds the store's write lock
// (BEGIN IMMEDIATE) for 8 s, as a database browser with unsaved changes
// does, taking it when the run's account save has a fill to record. The run
// must go on trading, report each housekeeping write the lock refused and
// write it once the lock is gone, stop on SIGINT with exit status 0, and
// leave its account file equal to the store and the store equal to its
// rows.
//
// PaperStartedBesideWriteLock: the other process holds the write lock of
// the store a first run left (BEGIN IMMEDIATE, and BEGIN EXCLUSIVE) when the
// next run starts, for 8 s. The run must start, trade once the lock is
// gone, stop on SIGINT with exit status 0 and leave file, store and rows
// agreeing.
//
// PaperBesideWriteLock, stopped during the lock: eight symbols trading on
// one-minute bars of 10 s, the other process takes the lock after a fill
// and holds it for 60 s. While it lasts the run waits for the store at most
// once per bar interval: every bar close is handled at most 6 s after the
// bar closed (2 s of margin allowed) and each order is refused in one line;
// SIGINT during the lock ends the run with exit status 0 within 10 s of the
// signal; after a restart the account file, the store and its rows agree.
//
// PaperWhoseStoreMoved: the run's store file renamed by hand while the run
// trades. The run's stop says so in one line naming where the file is now,
// which alone holds every fill, and leaves no log at the old name; with the
// file moved back the next start has every fill, and file, store and rows
// agree.
//
// PaperWhoseStoreWasReplaced: a copy of the run's store renamed over it
// while the run trades, as sync, backup and restore tools do. The run's
// stop says so in one line naming the file it saved its book in, which
// alone holds every fill and agrees with the account file, and leaves no
// log at the old name; the next start by the same bot id opens the copy as
// a sound store (never a malformed one), and stops cleanly. Killed before
// its stop instead, its log beside the copy (the very file the log was
// written on) is taken in by the next start, which says so and names the
// record it took as the files the kill left make true. A store damaged between runs
// (failing SQLite's quick_check) is never traded on: the start exits 1 with
// one line.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "support/child_process.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::testing::ChildProcess;
using norvik::testing::count_of;
using norvik::testing::exported;
using norvik::testing::inherited_environment;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "checkpoint-beside-SECRET_token";
constexpr auto kBeside = std::chrono::seconds(25);

// What a run trades and how fast its market goes.
struct RunShape {
    std::string symbols = "OGDC,HBL";
    // Sim seconds per real second.
    int speed = 600;
    // Added to norvik-paper's command line and environment.
    std::vector<std::string> paper_options = {};
    std::vector<std::string> paper_environment = {};
};

// Runs of norvik-paper (bot "ck", sma_momentum on the shape's symbols)
// against a norvik-sim of their own, in a temporary folder.
class PaperBesideAnotherProcess : public ::testing::Test {
protected:
    TempDir tmp;
    const fs::path run = tmp / "sim";
    const fs::path out = tmp / "paper-out.txt";
    const fs::path err = tmp / "paper-err.txt";
    // The runs' portfolio store.
    const fs::path store = tmp / "user_data/portfolios/ck.db";
    // The output of store_write_lock.py (start_locker).
    const fs::path lock_log = tmp / "write-lock.txt";
    std::unique_ptr<ChildProcess> sim;
    std::unique_ptr<ChildProcess> paper;
    RunShape shape;

    // Starts the simulator and the run; returns once the run's store exists
    // (an assertion fails otherwise).
    void start_run(RunShape run_shape = {}) {
        shape = std::move(run_shape);
        ASSERT_NO_FATAL_FAILURE(start_sim());
        ASSERT_NO_FATAL_FAILURE(start_paper());
        // Another process starts only once the store's file exists (it would
        // create an empty one otherwise).
        ASSERT_TRUE(wait_until([&] { return fs::exists(store); }, std::chrono::seconds(30))) << TempDir::read(out);
    }

    void start_sim() {
        sim = std::make_unique<ChildProcess>(
            std::vector<std::string>{NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", run.string(), "--symbols",
                                     shape.symbols, "--market", "open", "--speed", std::to_string(shape.speed),
                                     "--tick-interval", "0.05", "--seed", "11"},
            norvik::testing::ChildOptions{
                .environment = inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                .stdout_file = tmp / "sim-console.txt",
                .stderr_file = tmp / "sim-console.txt"});
        ASSERT_GT(sim->pid(), 0);
        ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); }, std::chrono::seconds(20)))
            << TempDir::read(tmp / "sim-console.txt");
    }

    // Starts a run of norvik-paper on the simulator, its output in `out` and
    // `err`, or in the files given (replacing an earlier run, which must have
    // ended).
    void start_paper() { start_paper(out, err); }
    void start_paper(const fs::path& stdout_file, const fs::path& stderr_file) {
        std::vector<std::string> paper_env = exported(TempDir::read(run / "sim.env"));
        paper_env.push_back(std::string("ARDENT_TOKEN=") + kToken);
        paper_env.push_back("NO_COLOR=1");
        paper_env.push_back("HOME=" + tmp.path().string());
        paper_env.push_back("PATH=/usr/bin:/bin");
        paper_env.insert(paper_env.end(), shape.paper_environment.begin(), shape.paper_environment.end());
        std::vector<std::string> command{NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config",
                                         R"({"ma_period": 3})", "--symbols", shape.symbols, "--bot-id", "ck",
                                         "--log-dir", "logs"};
        command.insert(command.end(), shape.paper_options.begin(), shape.paper_options.end());
        paper = std::make_unique<ChildProcess>(
            command, norvik::testing::ChildOptions{.environment = paper_env,
                                                   .cwd = tmp.path(),
                                                   .stdout_file = stdout_file,
                                                   .stderr_file = stderr_file});
        ASSERT_GT(paper->pid(), 0);
    }

    // Starts store_write_lock.py on the store for a hold of `hold_seconds`,
    // with `options` after it.
    std::unique_ptr<ChildProcess> start_locker(const std::vector<std::string>& options, int hold_seconds = 8) {
        std::vector<std::string> argv{"/usr/bin/python3", NORVIK_WRITE_LOCK_SCRIPT, store.string(),
                                      std::to_string(hold_seconds)};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<ChildProcess>(argv, norvik::testing::ChildOptions{
                                                        .environment = inherited_environment({}, {}),
                                                        .stdout_file = lock_log,
                                                        .stderr_file = tmp / "write-lock-err.txt"});
    }

    // How the run, the other process and the simulator ended: SIGINT to the
    // run, SIGKILL to `other`, SIGINT to the simulator.
    struct Ended {
        int paper_status = -1;
        int sim_status = -1;
        std::string output;
    };
    Ended stop_all(ChildProcess& other) {
        Ended ended;
        ended.paper_status = paper->interrupt(std::chrono::seconds(30));
        other.signal(SIGKILL);
        other.wait(std::chrono::seconds(5));
        ended.sim_status = sim->interrupt(std::chrono::seconds(10));
        ended.output = output();
        return ended;
    }

    // SIGINT to the run while the other process holds the lock: the run's
    // exit status, the seconds from the signal to its end, and whether the
    // lock was still held then.
    struct Interrupted {
        int status = -1;
        double seconds = 0.0;
        bool lock_held = false;
    };
    Interrupted interrupt_paper_during_lock() {
        Interrupted ended;
        const auto signalled = std::chrono::steady_clock::now();
        ended.status = paper->interrupt(std::chrono::seconds(40));
        ended.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ended.lock_held = count_of(TempDir::read(lock_log), "released") == 0;
        return ended;
    }

    // Starts the run again (the last one ended), its output in
    // "<name>-out.txt" and "<name>-err.txt"; stops it (SIGINT) once it says
    // it restored its account, or after 60 s, then stops the simulator.
    struct Restarted {
        bool restored = false;
        int status = -1;
        std::string output;
    };
    Restarted restart_until_restored(const std::string& name) {
        const fs::path out_file = tmp / (name + "-out.txt"), err_file = tmp / (name + "-err.txt");
        Restarted restarted;
        start_paper(out_file, err_file);
        restarted.restored = wait_until(
            [&] { return TempDir::read(out_file).find("Restored account state") != std::string::npos; },
            std::chrono::seconds(60));
        restarted.status = paper->interrupt(std::chrono::seconds(30));
        EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");
        restarted.output = TempDir::read(out_file) + TempDir::read(err_file);
        return restarted;
    }

    // Starts the simulator and the run, waits for the run's first fill,
    // renames a copy of its store over it (as sync, backup and restore tools
    // do) and waits up to 60 s for a fill after that; `traded_after`: whether
    // one came.
    void replace_store_while_trading(bool& traded_after) {
        ASSERT_NO_FATAL_FAILURE(start_run());
        ASSERT_TRUE(wait_until([&] { return fills() >= 1; }, std::chrono::seconds(60))) << output();
        const fs::path part = store.parent_path() / "ck.db.sync-part";
        fs::copy_file(store, part);
        fs::rename(part, store);
        const std::size_t fills_at_copy = fills();
        traded_after = wait_until([&] { return fills() > fills_at_copy; }, std::chrono::seconds(60));
    }

    std::size_t fills() const { return count_of(TempDir::read(out), "✅ [strategy_bar_close] "); }
    std::string output() const { return TempDir::read(out) + TempDir::read(err); }
};

// The run's account file (the one in the folder's user_data/accounts); an
// assertion fails when there is not exactly one.
void account_file_in(const TempDir& tmp, fs::path& file) {
    std::vector<fs::path> accounts;
    for (const auto& entry : fs::directory_iterator(tmp / "user_data/accounts"))
        if (entry.path().extension() == ".json") accounts.push_back(entry.path());
    ASSERT_EQ(accounts.size(), 1u);
    file = accounts.front();
}

using PaperBesideCheckpointer = PaperBesideAnotherProcess;
using PaperBesideWriteLock = PaperBesideAnotherProcess;
using PaperStartingBesideWriteLock = PaperBesideAnotherProcess;

TEST_F(PaperBesideCheckpointer, TradesOnAndStopsWithItsAccountSavedWhileAnotherProcessCheckpointsFull) {
    ASSERT_NO_FATAL_FAILURE(start_run());
    const fs::path checkpoints = tmp / "checkpoints.txt";
    ChildProcess checkpointer({"/usr/bin/python3", NORVIK_CHECKPOINTER_SCRIPT, store.string(), "FULL", "10", "forever"},
                              {.environment = inherited_environment({}, {}),
                               .stdout_file = checkpoints,
                               .stderr_file = tmp / "checkpointer-err.txt"});
    ASSERT_GT(checkpointer.pid(), 0);
    std::this_thread::sleep_for(kBeside);
    const bool traded = wait_until([&] { return fills() >= 2; }, std::chrono::seconds(30));
    const bool running = !paper->poll().has_value();

    const auto [paper_status, sim_status, output] = stop_all(checkpointer);
    EXPECT_TRUE(running) << output;
    EXPECT_TRUE(traded) << output;
    EXPECT_EQ(paper_status, 0) << output;
    EXPECT_THAT(output, Not(HasSubstr("Failed")));
    EXPECT_THAT(output, Not(HasSubstr("database is locked")));
    EXPECT_EQ(sim_status, 0) << TempDir::read(tmp / "sim-console.txt");

    // Every checkpoint of the 25 s or more completed, none busy, all frames copied.
    std::istringstream lines(TempDir::read(checkpoints));
    int completed = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        int busy = -1;
        long log = -1, copied = -2;
        words >> kind >> busy >> log >> copied;
        EXPECT_EQ(kind, "ckpt") << line;
        EXPECT_EQ(busy, 0) << line;
        EXPECT_EQ(log, copied) << line;
        completed += kind == "ckpt" && busy == 0;
    }
    EXPECT_GE(completed, 40) << TempDir::read(tmp / "checkpointer-err.txt");

    // The stop's account save reached the store: its mark is the last trade.
    SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
    const long long last_trade = db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM trades").getInt64();
    EXPECT_GE(last_trade, 1);
    EXPECT_EQ(db.execAndGet("SELECT value FROM meta WHERE key = 'account_saved_trade_id'").getInt64(), last_trade);
}


// The store's figures, and the same figures recomputed from its rows.
struct StoreFigures {
    double cash = 0.0;
    std::map<std::string, double> quantities;  // positions.quantity by symbol
    std::map<std::string, double> avg_costs;   // positions.avg_cost by symbol
    double cash_from_rows = 0.0;               // initial cash + cash events + trades
    std::map<std::string, double> quantities_from_rows;  // signed trade quantities, flat symbols left out
    long long last_trade = 0;
    long long saved_mark = -1;
};

StoreFigures read_store(const fs::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    StoreFigures f;
    f.cash = db.execAndGet("SELECT value FROM meta WHERE key = 'cash'").getDouble();
    f.cash_from_rows = db.execAndGet("SELECT value FROM meta WHERE key = 'initial_cash'").getDouble() +
                       db.execAndGet("SELECT COALESCE(SUM(amount), 0.0) FROM cash_events").getDouble();
    SQLite::Statement positions(db, "SELECT symbol, quantity, avg_cost FROM positions");
    while (positions.executeStep()) {
        f.quantities[positions.getColumn(0).getString()] = positions.getColumn(1).getDouble();
        f.avg_costs[positions.getColumn(0).getString()] = positions.getColumn(2).getDouble();
    }
    SQLite::Statement trades(db, "SELECT symbol, side, quantity, cost, fees FROM trades ORDER BY id");
    while (trades.executeStep()) {
        const std::string symbol = trades.getColumn(0).getString();
        const bool buy = trades.getColumn(1).getString() == "BUY";
        const double quantity = trades.getColumn(2).getDouble();
        const double cost = trades.getColumn(3).getDouble();
        const double fees = trades.getColumn(4).getDouble();
        f.cash_from_rows += buy ? -(cost + fees) : cost - fees;
        f.quantities_from_rows[symbol] += buy ? quantity : -quantity;
    }
    std::erase_if(f.quantities_from_rows, [](const auto& entry) { return entry.second == 0.0; });
    f.last_trade = db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM trades").getInt64();
    SQLite::Statement mark(db, "SELECT value FROM meta WHERE key = 'account_saved_trade_id'");
    if (mark.executeStep()) f.saved_mark = mark.getColumn(0).getInt64();
    return f;
}

// The run's account file (the one in the folder's user_data/accounts)
// equals its store, and the store its rows; the store holds a trade and its
// saved mark is the last one.
void expect_file_store_and_rows_agree(const TempDir& tmp, const fs::path& store) {
    const StoreFigures store_figures = read_store(store);
    EXPECT_GE(store_figures.last_trade, 1);
    EXPECT_EQ(store_figures.saved_mark, store_figures.last_trade);
    EXPECT_NEAR(store_figures.cash, store_figures.cash_from_rows, 1e-4);
    EXPECT_EQ(store_figures.quantities, store_figures.quantities_from_rows);
    fs::path account_file;
    ASSERT_NO_FATAL_FAILURE(account_file_in(tmp, account_file));
    const norvik::core::json::Json account = norvik::core::json::parse(TempDir::read(account_file));
    EXPECT_EQ(account["cash"].get<double>(), store_figures.cash);
    std::map<std::string, double> file_quantities, file_costs;
    for (auto it = account["positions"].begin(); it != account["positions"].end(); ++it) {
        file_quantities[it.key()] = it.value()["qty"].get<double>();
        file_costs[it.key()] = it.value()["avg_cost"].get<double>();
    }
    EXPECT_EQ(file_quantities, store_figures.quantities);
    EXPECT_EQ(file_costs, store_figures.avg_costs);
}

TEST_F(PaperBesideWriteLock, TradesOnWhileAnotherProcessHoldsTheWriteLockAndLeavesFileStoreAndRowsAgreeing) {
    ASSERT_NO_FATAL_FAILURE(start_run());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::unique_ptr<ChildProcess> locker = start_locker({});
    ASSERT_GT(locker->pid(), 0);
    const bool locked = wait_until([&] { return TempDir::read(lock_log).starts_with("locked"); },
                                   std::chrono::seconds(60));
    const bool released = locked && wait_until([&] { return count_of(TempDir::read(lock_log), "released") == 1; },
                                               std::chrono::seconds(15));
    // The run trades on after the lock.
    const std::size_t fills_at_release = fills();
    const bool traded_after = released && wait_until([&] { return fills() > fills_at_release; },
                                                     std::chrono::seconds(30));
    const bool running = !paper->poll().has_value();

    const auto [paper_status, sim_status, output] = stop_all(*locker);
    ASSERT_TRUE(locked) << TempDir::read(tmp / "write-lock-err.txt") << output;
    EXPECT_TRUE(released) << TempDir::read(tmp / "write-lock-err.txt");
    EXPECT_TRUE(running) << output;
    EXPECT_TRUE(traded_after) << output;
    EXPECT_EQ(paper_status, 0) << output;
    EXPECT_THAT(output, Not(HasSubstr("Paper trading failed")));
    EXPECT_EQ(sim_status, 0) << TempDir::read(tmp / "sim-console.txt");

    // The account save met the lock (the lock was taken with a save to make,
    // before the next bar's fills): it is reported once, and once when it
    // was recorded. So is any other housekeeping write the lock refused.
    const std::size_t account_refused = count_of(output, "⚠️ Account save not recorded in the portfolio store: "
                                                         "store busy (database is locked); retrying at the next save");
    const std::size_t revaluation_refused =
        count_of(output, "⚠️ Revaluation not stored in the portfolio store: store busy (database is locked); "
                         "storing again at the next revaluation");
    EXPECT_EQ(account_refused, 1u) << output;
    EXPECT_LE(revaluation_refused, 1u) << output;
    EXPECT_EQ(count_of(output, "✅ Account save recorded in the portfolio store after "), account_refused) << output;
    EXPECT_EQ(count_of(output, "✅ Revaluation stored in the portfolio store after "), revaluation_refused) << output;
    EXPECT_THAT(output, Not(HasSubstr("Failed to save account state")));

    expect_file_store_and_rows_agree(tmp, store);
}

// A run started while another process holds its store's write lock: the
// store is the one a first run left with positions, and the lock, taken with
// each kind of write transaction, is held for 8 s from before the start,
// longer than the store's busy timeout. With the account file agreeing with
// the store the start needs no write; with the file's cash edited it must
// write it, and waits for the lock, saying so. Either way the run must
// start, trade once the lock is gone, stop on SIGINT with exit status 0, and
// leave its account file equal to the store and the store to its rows.
struct StartCase {
    const char* lock;      // the holder's BEGIN kind
    double cash_edit;      // added to the account file's cash before the start
    const char* name;
};

class PaperStartedBesideWriteLock : public PaperBesideAnotherProcess,
                                    public ::testing::WithParamInterface<StartCase> {};

TEST_P(PaperStartedBesideWriteLock, StartsAndTradesOnceTheLockIsGone) {
    const StartCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_run());
    // The first run ends holding a position.
    const bool holding = wait_until([&] { return fills() >= 1 && !read_store(store).quantities.empty(); },
                                    std::chrono::seconds(60));
    ASSERT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << output();
    ASSERT_TRUE(holding) << output();
    ASSERT_FALSE(read_store(store).quantities.empty()) << output();
    if (c.cash_edit != 0.0) {
        fs::path account_file;
        ASSERT_NO_FATAL_FAILURE(account_file_in(tmp, account_file));
        norvik::core::json::Json account = norvik::core::json::parse(TempDir::read(account_file));
        account["cash"] = account["cash"].get<double>() + c.cash_edit;
        std::ofstream(account_file) << norvik::core::json::dump_indented(account);
    }
    const std::string waits = "⏳ Restoring the account file's cash into the portfolio store waits: store busy: "
                              "another process holds its write lock";
    const std::string done = "✅ Restoring the account file's cash into the portfolio store: done once the lock was free";

    const std::unique_ptr<ChildProcess> locker = start_locker({"at-once", c.lock});
    ASSERT_GT(locker->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return TempDir::read(lock_log).starts_with("locked"); }, std::chrono::seconds(10)))
        << TempDir::read(tmp / "write-lock-err.txt");
    ASSERT_NO_FATAL_FAILURE(start_paper());
    const bool released =
        wait_until([&] { return count_of(TempDir::read(lock_log), "released") == 1; }, std::chrono::seconds(15));
    const bool running_at_release = !paper->poll().has_value();
    const std::size_t fills_at_release = fills();
    const bool traded_after = released && running_at_release &&
                              wait_until([&] { return fills() > fills_at_release; }, std::chrono::seconds(40));
    const bool running = !paper->poll().has_value();

    const auto [paper_status, sim_status, output] = stop_all(*locker);
    EXPECT_TRUE(released) << TempDir::read(tmp / "write-lock-err.txt");
    EXPECT_TRUE(running_at_release) << output;
    EXPECT_TRUE(traded_after) << output;
    EXPECT_TRUE(running) << output;
    EXPECT_EQ(paper_status, 0) << output;
    EXPECT_THAT(output, HasSubstr("Restored account state"));
    EXPECT_THAT(output, Not(HasSubstr("Paper trading failed")));
    EXPECT_THAT(output, Not(HasSubstr("Reset paper account")));
    EXPECT_EQ(count_of(output, waits), c.cash_edit != 0.0 ? 1u : 0u) << output;
    EXPECT_EQ(count_of(output, done), c.cash_edit != 0.0 ? 1u : 0u) << output;
    EXPECT_EQ(sim_status, 0) << TempDir::read(tmp / "sim-console.txt");
    expect_file_store_and_rows_agree(tmp, store);
}

INSTANTIATE_TEST_SUITE_P(Cases, PaperStartedBesideWriteLock,
                         ::testing::Values(StartCase{"IMMEDIATE", 0.0, "Immediate"},
                                           StartCase{"EXCLUSIVE", 0.0, "Exclusive"},
                                           StartCase{"IMMEDIATE", 1000.0, "ImmediateWithTheFilesCashEdited"}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });


// SIGINT while a start waits for another process's write lock (the
// account file's cash edited, so the start must write it; the lock held for
// a minute): the run stops within 10 s of the signal with exit status 0,
// and the start wrote nothing: the store is as the first run left it and
// the account file keeps its edit.
TEST_F(PaperStartingBesideWriteLock, StopsWithinItsBoundWhenSignalledWhileTheStartWaits) {
    ASSERT_NO_FATAL_FAILURE(start_run());
    ASSERT_TRUE(wait_until([&] { return fills() >= 1; }, std::chrono::seconds(60))) << output();
    ASSERT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << output();
    fs::path account_file;
    ASSERT_NO_FATAL_FAILURE(account_file_in(tmp, account_file));
    norvik::core::json::Json account = norvik::core::json::parse(TempDir::read(account_file));
    account["cash"] = account["cash"].get<double>() + 1000.0;
    const std::string edited = norvik::core::json::dump_indented(account);
    std::ofstream(account_file) << edited;
    const StoreFigures before = read_store(store);

    const std::unique_ptr<ChildProcess> locker = start_locker({"at-once", "IMMEDIATE"}, 60);
    ASSERT_GT(locker->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return TempDir::read(lock_log).starts_with("locked"); }, std::chrono::seconds(10)))
        << TempDir::read(tmp / "write-lock-err.txt");
    ASSERT_NO_FATAL_FAILURE(start_paper());
    ASSERT_TRUE(wait_until([&] { return count_of(TempDir::read(out), " waits: store busy: ") == 1; },
                           std::chrono::seconds(30)))
        << output();
    const auto [paper_status, stop_seconds, still_locked] = interrupt_paper_during_lock();
    locker->signal(SIGKILL);
    locker->wait(std::chrono::seconds(5));
    EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");

    const std::string output = this->output();
    EXPECT_TRUE(still_locked) << "the lock ended before the stop did";
    EXPECT_EQ(paper_status, 0) << output;
    EXPECT_LT(stop_seconds, 10.0) << output;
    EXPECT_THAT(output, Not(HasSubstr("Paper trading failed")));
    EXPECT_THAT(output, Not(HasSubstr("done once the lock was free")));
    const StoreFigures after = read_store(store);
    EXPECT_EQ(after.cash, before.cash);
    EXPECT_EQ(after.quantities, before.quantities);
    EXPECT_EQ(after.last_trade, before.last_trade);
    EXPECT_EQ(TempDir::read(account_file), edited);
}

using PaperWhoseStoreMoved = PaperBesideAnotherProcess;

TEST_F(PaperWhoseStoreMoved, SaysWhereTheFileIsAtItsStopAndTheFileMovedBackHasEveryFill) {
    const std::string shown = "user_data/portfolios/ck.db";
    const fs::path log = tmp / "user_data/portfolios/ck.db-wal", moved = tmp / "user_data/portfolios/ck-old.db";
    const auto fills_in = [](const fs::path& file) { return count_of(TempDir::read(file), "✅ [strategy_bar_close] "); };

    // 1. The run trades, its store is renamed, it trades on, and stops.
    ASSERT_NO_FATAL_FAILURE(start_run());
    ASSERT_TRUE(wait_until([&] { return fills() >= 1; }, std::chrono::seconds(60))) << output();
    fs::rename(store, moved);
    const std::size_t fills_at_move = fills();
    const bool traded_after = wait_until([&] { return fills() > fills_at_move; }, std::chrono::seconds(60));
    ASSERT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << output();
    EXPECT_TRUE(traded_after) << output();
    const std::size_t first_fills = fills();
    EXPECT_EQ(count_of(output(), "portfolio store " + shown +
                                     " was moved or deleted while this run held it: the file is now " +
                                     fs::canonical(moved).string() +
                                     " and holds its whole book, every fill (its log was folded into it at this "
                                     "close); open it by that name, or move it back to " + shown + "\n"),
              1u)
        << output();
    EXPECT_FALSE(fs::exists(log)) << "a log was left at the old name";
    EXPECT_FALSE(fs::exists(store));
    EXPECT_EQ(read_store(moved).last_trade, static_cast<long long>(first_fills)) << output();

    // 2. The file moved back: the next start has every fill.
    fs::rename(moved, store);
    const auto [restored, back_status, back_output] = restart_until_restored("back");
    EXPECT_TRUE(restored) << back_output;
    EXPECT_EQ(back_status, 0) << back_output;
    EXPECT_THAT(back_output, Not(HasSubstr("Reset paper account")));
    EXPECT_THAT(back_output, Not(HasSubstr("was moved or deleted")));
    EXPECT_EQ(read_store(store).last_trade,
              static_cast<long long>(first_fills + fills_in(tmp / "back-out.txt")))
        << output() << back_output;
    expect_file_store_and_rows_agree(tmp, store);
}

using PaperWhoseStoreWasReplaced = PaperBesideAnotherProcess;

TEST_F(PaperWhoseStoreWasReplaced, SavesItsWholeBookAtItsStopAndItsNextStartMeetsNoMalformedStore) {
    const std::string shown = "user_data/portfolios/ck.db";
    const fs::path folder = tmp / "user_data/portfolios", log = folder / "ck.db-wal";

    // 1. The run trades, a copy of its store is renamed over it, it trades
    // on, and stops.
    bool traded_after = false;
    ASSERT_NO_FATAL_FAILURE(replace_store_while_trading(traded_after));
    ASSERT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << output();
    EXPECT_TRUE(traded_after) << output();
    const std::size_t first_fills = fills();

    // 2. Its line names the saved file, which alone holds every fill and
    // agrees with the account file; no log is left at the old name.
    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("ck.saved-")) saved.push_back(entry.path());
    }
    ASSERT_EQ(saved.size(), 1u) << output();
    const std::string saved_shown = "user_data/portfolios/" + saved.front().filename().string();
    EXPECT_THAT(saved_shown, ::testing::MatchesRegex(R"(user_data/portfolios/ck\.saved-[0-9]{8}T[0-9]{6}Z\.db)"));
    EXPECT_EQ(count_of(output(), "portfolio store " + shown +
                                     " was moved or deleted while this run held it: the file it held has no name "
                                     "left (it was replaced, deleted or moved to another file system), so this run "
                                     "saved its whole book, every fill, in " + saved_shown + "; the file now at " +
                                     shown + ", if any, is not this run's book\n"),
              1u)
        << output();
    EXPECT_FALSE(fs::exists(log)) << "a log was left beside the copy";
    TempDir alone;
    fs::copy_file(saved.front(), alone / "ck.db");
    {
        SQLite::Database db((alone / "ck.db").string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    EXPECT_EQ(read_store(alone / "ck.db").last_trade, static_cast<long long>(first_fills)) << output();
    expect_file_store_and_rows_agree(tmp, alone / "ck.db");

    // 3. The next start by the same bot id opens the copy at the name, a
    // sound store, and stops cleanly.
    const auto [started, next_status, next_output] = restart_until_restored("next");
    EXPECT_TRUE(started) << next_output;
    EXPECT_EQ(next_status, 0) << next_output;
    EXPECT_THAT(next_output, Not(HasSubstr("malformed")));
    EXPECT_THAT(next_output, Not(HasSubstr("Paper trading failed")));
    EXPECT_THAT(next_output, Not(HasSubstr("was moved or deleted")));
    SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// What a start will meet in the records a killed run left, read from its
// files before the start: the account file, and the store as it holds the
// book once its log is taken in (read from a copy of the two, so the files
// the start meets stay as they were).
struct LeftRecords {
    std::optional<norvik::core::json::Json> file;  // none: no account file; null: one that cannot be read
    std::optional<std::string> store_mark;          // the last save the store recorded
    long long saved_trade = 0;                      // the last trade that save covered
    StoreFigures store;
};

LeftRecords read_left_records(const TempDir& tmp, const fs::path& store) {
    LeftRecords left;
    const fs::path accounts = tmp / "user_data/accounts";
    if (fs::exists(accounts)) {
        for (const auto& entry : fs::directory_iterator(accounts)) {
            if (entry.path().extension() != ".json") continue;
            EXPECT_FALSE(left.file) << "two account files";
            left.file = norvik::core::json::try_parse(TempDir::read(entry.path()))
                            .value_or(norvik::core::json::Json(nullptr));
        }
    }
    TempDir scratch;
    fs::copy_file(store, scratch / "left.db");
    fs::copy_file(store.string() + "-wal", scratch / "left.db-wal");
    left.store = read_store(scratch / "left.db");
    SQLite::Database db((scratch / "left.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement mark(db, "SELECT value FROM meta WHERE key = 'account_saved_mark'");
    if (mark.executeStep()) left.store_mark = mark.getColumn(0).getString();
    left.saved_trade = std::max(left.store.saved_mark, 0LL);
    return left;
}

// Whether the account file `file` states the store's book: its cash and
// every holding.
bool same_book(const norvik::core::json::Json& file, const StoreFigures& store) {
    if (!file["cash"].is_number() || std::fabs(file["cash"].get<double>() - store.cash) > 1e-6) return false;
    std::map<std::string, double> quantities, costs;
    for (auto it = file["positions"].begin(); it != file["positions"].end(); ++it) {
        if (it.value()["qty"].get<double>() == 0.0) continue;
        quantities[it.key()] = it.value()["qty"].get<double>();
        costs[it.key()] = it.value()["avg_cost"].get<double>();
    }
    std::map<std::string, double> held, held_costs;
    for (const auto& [symbol, quantity] : store.quantities) {
        if (quantity == 0.0) continue;
        held[symbol] = quantity;
        held_costs[symbol] = store.avg_costs.at(symbol);
    }
    return quantities == held && costs == held_costs;
}

// The line a start says of the records `left`, by the start's rule, and
// whether that line itself names the log the open took in (those that tell
// how to go back to an older book).
struct TrueLine {
    std::string words;
    bool names_the_log = false;
};

TrueLine true_record_line(const LeftRecords& left) {
    const bool trades_after = left.store.last_trade > left.saved_trade;
    if (!left.file) return {"[WARN] No account file of this bot at "};
    if (left.file->is_null()) return {" cannot be read as this bot's (kept aside as "};
    const std::string file_mark = (*left.file)["last_update"].get<std::string>();
    if (left.store_mark == file_mark) {
        if (trades_after) return {"[WARN] Portfolio store holds trades newer than the account file; "};
        return {"📂 Restored account state from "};
    }
    if (left.store_mark) {
        if (same_book(*left.file, left.store)) return {"📂 Restored account state from "};
        return {"is not the portfolio store's last save (store: ", true};
    }
    if (trades_after) return {"[WARN] Portfolio store holds trades that no account save it recorded covers, ", true};
    return {"📂 Restored account state from "};
}

// A run whose store is replaced by a copy while it trades, then killed with
// -9 (no stop): its log stays beside the copy. The copy, taken before any
// checkpoint of that log, is the very file the log was written on (the lock
// file's record says so, page by page), so the next start by the same bot id
// takes the log in: every fill of the killed run, a sound store, a clean
// stop. Its record line is the one the files the kill left make true, and
// the start says once that the log was taken in.
TEST_F(PaperWhoseStoreWasReplaced, KilledBeforeItsStopLeavesALogTheNextStartTakesInBesideTheVeryCopy) {
    const fs::path folder = tmp / "user_data/portfolios", log = folder / "ck.db-wal";
    bool traded_after = false;
    ASSERT_NO_FATAL_FAILURE(replace_store_while_trading(traded_after));
    EXPECT_TRUE(traded_after) << output();
    paper->signal(SIGKILL);
    paper->wait(std::chrono::seconds(10));
    const std::size_t killed_fills = fills();
    ASSERT_FALSE(TempDir::read(log).empty());

    // Where the kill fell among the run's account saves decides the line:
    // before the first save, no account file; after a save the store
    // recorded, the file's book, or the store's where it holds fills after
    // that save; between a save's file and the store's record of it, another
    // save than the store's last (the file taken where it states the store's
    // book), or no save the store recorded.
    const LeftRecords left = read_left_records(tmp, store);
    const TrueLine line = true_record_line(left);
    std::printf("[  NOTE    ] the files the kill left make the start say \"%s...\"\n", line.words.c_str());

    // The start's record lines all come before the session's start.
    const fs::path next_out = tmp / "next-out.txt", next_err = tmp / "next-err.txt";
    ASSERT_NO_FATAL_FAILURE(start_paper(next_out, next_err));
    const bool started = wait_until(
        [&] { return TempDir::read(next_out).find("] Started session: ") != std::string::npos; },
        std::chrono::seconds(60));
    const int next_status = paper->interrupt(std::chrono::seconds(30));
    EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0);
    const std::string next_output = TempDir::read(next_out) + TempDir::read(next_err);
    EXPECT_TRUE(started) << next_output;
    const std::vector<std::string> record_lines = {
        "[WARN] No account file of this bot at ",
        " cannot be read as this bot's (kept aside as ",
        "📂 Restored account state from ",
        "[WARN] Portfolio store holds trades newer than the account file; ",
        "is not the portfolio store's last save (store: ",
        "[WARN] Portfolio store holds trades that no account save it recorded covers, ",
    };
    for (const std::string& words : record_lines)
        EXPECT_EQ(count_of(next_output, words), words == line.words ? 1u : 0u) << words << "\n" << next_output;
    // The log taken in, said once: in the record's line where that line
    // tells how to go back to an older book, else in a line of its own.
    const std::string taken_in = "The portfolio store's open took in its log user_data/portfolios/ck.db-wal, left "
                                 "beside it by a run that ended without closing the store, so the store holds that "
                                 "run's fills. To go back to an older book, stop the bot, put back the portfolio "
                                 "store and the account file of one backup together, and move the log "
                                 "user_data/portfolios/ck.db-wal away (where one is left) before the start.";
    EXPECT_EQ(count_of(next_output, taken_in), 1u) << next_output;
    EXPECT_EQ(count_of(next_output, "[WARN] " + taken_in), line.names_the_log ? 0u : 1u) << next_output;
    EXPECT_THAT(next_output, Not(HasSubstr("Reset paper account")));
    EXPECT_EQ(next_status, 0) << next_output;
    EXPECT_THAT(next_output, Not(HasSubstr("malformed")));
    EXPECT_THAT(next_output, Not(HasSubstr("Paper trading failed")));
    SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_GE(read_store(store).last_trade, static_cast<long long>(killed_fills)) << next_output;
    EXPECT_EQ(read_store(store).last_trade, left.store.last_trade) << next_output;
}

// A run's store damaged between runs (a page of its cash events, a table a
// fill never reads, overwritten): the next start exits 1 with one line naming
// the store and what to do, trades nothing, and leaves the store as it was.
TEST_F(PaperWhoseStoreWasReplaced, AStoreFailingQuickCheckIsNotTradedOn) {
    const std::string shown = "user_data/portfolios/ck.db";
    ASSERT_NO_FATAL_FAILURE(start_run());
    ASSERT_TRUE(wait_until([&] { return fills() >= 1; }, std::chrono::seconds(60))) << output();
    ASSERT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << output();
    std::int64_t root = 0;
    {
        SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
        root = db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'cash_events'").getInt64();
    }
    {
        std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((root - 1) * 4096);
        const std::string junk(64, '\x7f');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const std::string damaged = TempDir::read(store);

    ASSERT_NO_FATAL_FAILURE(start_paper(tmp / "next-out.txt", tmp / "next-err.txt"));
    const std::optional<int> next_status = paper->wait(std::chrono::seconds(60));
    const std::string next_output = TempDir::read(tmp / "next-out.txt") + TempDir::read(tmp / "next-err.txt");
    EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0);
    ASSERT_TRUE(next_status) << next_output;
    EXPECT_TRUE(WIFEXITED(*next_status) && WEXITSTATUS(*next_status) == 1) << next_output;
    EXPECT_EQ(count_of(next_output, "Paper trading failed: portfolio store " + shown +
                                        " is damaged (SQLite's quick_check: "),
              1u)
        << next_output;
    EXPECT_EQ(count_of(next_output, "so nothing may trade on it: stop, move it away and put a sound copy of the book "
                                    "at " + shown + " (a backup, or a book saved beside it), or move it away alone to "
                                    "start a new store there\n"),
              1u)
        << next_output;
    EXPECT_EQ(count_of(next_output, "✅ [strategy_bar_close] "), 0u) << next_output;
    EXPECT_TRUE(TempDir::read(store) == damaged) << "the refused start changed the store";
}

using SteadyTime = std::chrono::steady_clock::time_point;

// The lines of a growing file, each with the time this process first saw it
// (the file is read every 10 ms on a thread of the object's own).
class LineTimes {
public:
    explicit LineTimes(fs::path file) : file_(std::move(file)), reader_([this] { read(); }) {}
    ~LineTimes() {
        stop_ = true;
        reader_.join();
    }
    LineTimes(const LineTimes&) = delete;
    LineTimes& operator=(const LineTimes&) = delete;

    std::vector<std::pair<SteadyTime, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void read() {
        std::streamoff offset = 0;
        std::string partial;
        while (!stop_) {
            std::ifstream in(file_, std::ios::binary);
            if (in && in.seekg(offset)) {
                std::ostringstream rest;
                rest << in.rdbuf();
                const std::string text = rest.str();
                offset += static_cast<std::streamoff>(text.size());
                partial += text;
                const SteadyTime seen = std::chrono::steady_clock::now();
                std::size_t end;
                while ((end = partial.find('\n')) != std::string::npos) {
                    std::lock_guard lock(mutex_);
                    lines_.emplace_back(seen, partial.substr(0, end));
                    partial.erase(0, end + 1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const fs::path file_;
    mutable std::mutex mutex_;
    std::vector<std::pair<SteadyTime, std::string>> lines_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The bar time of the run's bar-close line ("📊 Bar closed: OGDC @
// 2025-06-02 10:15:00 UTC | ..."), in seconds since the epoch; none for
// other lines.
std::optional<std::int64_t> bar_time_of(const std::string& line) {
    const std::string marker = "📊 Bar closed: ";
    const std::size_t at = line.find(marker);
    const std::size_t time = line.find(" @ ", at);
    if (at == std::string::npos || time == std::string::npos || line.find(" UTC | OHLC") == std::string::npos)
        return std::nullopt;
    std::tm fields{};
    std::istringstream text(line.substr(time + 3, 19));
    text >> std::get_time(&fields, "%Y-%m-%d %H:%M:%S");
    if (text.fail()) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&fields));
}

TEST_F(PaperBesideWriteLock, StopsWithinItsBoundAndKeepsClosingBarsWhileAnotherProcessHoldsTheLockForAMinute) {
    // One-minute bars of 10 s: eight bar closes (and their orders) at a time.
    ASSERT_NO_FATAL_FAILURE(start_run({.symbols = "OGDC,HBL,ENGRO,PPL,LUCK,MCB,UBL,PSO",
                                       .speed = 6,
                                       .paper_options = {"--cycle-minutes", "1"},
                                       .paper_environment = {"ARDENT_ALLOW_FAST_CYCLE=1"}}));
    const LineTimes seen(out);
    const std::unique_ptr<ChildProcess> locker = start_locker({}, 60);
    ASSERT_GT(locker->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return TempDir::read(lock_log).starts_with("locked"); }, std::chrono::seconds(90)))
        << TempDir::read(tmp / "write-lock-err.txt") << output();
    const SteadyTime locked = std::chrono::steady_clock::now();

    // Two bar intervals into the lock (the lock came just after a bar
    // close), SIGINT right after the next bar close.
    std::this_thread::sleep_for(std::chrono::seconds(26));
    const std::size_t bar_lines = count_of(TempDir::read(out), "📊 Bar closed: ");
    ASSERT_TRUE(wait_until([&] { return count_of(TempDir::read(out), "📊 Bar closed: ") > bar_lines; },
                           std::chrono::seconds(20)))
        << output();
    const SteadyTime signalled = std::chrono::steady_clock::now();
    const auto [paper_status, stop_seconds, still_locked] = interrupt_paper_during_lock();
    const std::string output = this->output();
    EXPECT_TRUE(still_locked) << "the lock ended before the stop did";
    EXPECT_EQ(paper_status, 0) << output;
    EXPECT_LT(stop_seconds, 10.0) << output;

    // Each bar close during the lock was handled within the bound: its line
    // came at most 6 s (and 2 s of margin) after the bar closed, timed
    // against the earliest bar-close lines before the lock.
    const std::vector<std::pair<SteadyTime, std::string>> lines = seen.lines();
    auto since = [](SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); };
    const SteadyTime origin = lines.empty() ? locked : lines.front().first;
    std::optional<double> offset;  // arrival minus bar time in real seconds, at its least
    for (const auto& [arrival, line] : lines) {
        if (arrival >= locked) break;
        if (const std::optional<std::int64_t> bar = bar_time_of(line)) {
            const double lag = since(origin, arrival) - static_cast<double>(*bar) / shape.speed;
            offset = offset ? std::min(*offset, lag) : lag;
        }
    }
    ASSERT_TRUE(offset) << "no bar closed before the lock\n" << output;
    double latest = 0.0;
    std::size_t closes_in_lock = 0;
    for (const auto& [arrival, line] : lines) {
        if (arrival < locked || arrival > signalled) continue;
        if (const std::optional<std::int64_t> bar = bar_time_of(line)) {
            ++closes_in_lock;
            latest = std::max(latest, since(origin, arrival) - static_cast<double>(*bar) / shape.speed - *offset);
        }
    }
    std::printf("stop took %.1f s after the signal; %zu bar closes in the lock, the latest %.1f s late\n", stop_seconds,
                closes_in_lock, latest);
    EXPECT_GE(closes_in_lock, 16u) << output;
    EXPECT_LE(latest, 8.0) << output;
    // The orders of those bars were refused, one line each, no traceback.
    const std::size_t not_placed = count_of(
        output, " refused: order not placed: the portfolio store is busy (another process holds its write lock)");
    EXPECT_GE(not_placed, 1u) << output;
    EXPECT_THAT(output, Not(HasSubstr("Failed to execute strategy order")));
    EXPECT_THAT(output, Not(HasSubstr("Traceback")));

    // A restart once the lock is gone: the account, the store and its rows agree.
    locker->signal(SIGKILL);
    locker->wait(std::chrono::seconds(5));
    const fs::path restart_out = tmp / "paper-restart-out.txt";
    ASSERT_NO_FATAL_FAILURE(start_paper(restart_out, tmp / "paper-restart-err.txt"));
    EXPECT_TRUE(wait_until([&] { return count_of(TempDir::read(restart_out), "📊 Bar closed: ") > 0; },
                           std::chrono::seconds(60)))
        << TempDir::read(restart_out);
    EXPECT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << TempDir::read(restart_out);
    EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");
    expect_file_store_and_rows_agree(tmp, store);
}

}  // namespace
