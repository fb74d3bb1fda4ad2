// End to end: a trading norvik-paper against norvik-sim while another
// process (python3's sqlite3 module, as a user shrinking the log) runs a
// FULL checkpoint of the run's portfolio store every 0.5 s with a busy
// timeout of 10 s. The run must trade on for 25 s beside it, stop on SIGINT
// with exit status 0 and "Failed" nowhere in its output, its account saved
// in the store (the saved mark at the last trade); and every checkpoint must
// have completed.
#include <sstream>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(PaperBesideCheckpointer, TradesOnAndStopsWithItsAccountSavedWhileAnotherProcessCheckpointsFull) {
    TempDir tmp;
    const fs::path run = tmp / "sim";
    ChildProcess sim({NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market",
                      "open", "--speed", "600", "--tick-interval", "0.05", "--seed", "11"},
                     {.environment = inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                      .stdout_file = tmp / "sim-console.txt",
                      .stderr_file = tmp / "sim-console.txt"});
    ASSERT_GT(sim.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); }, std::chrono::seconds(20)))
        << TempDir::read(tmp / "sim-console.txt");
    std::vector<std::string> paper_env = exported(TempDir::read(run / "sim.env"));
    paper_env.push_back(std::string("ARDENT_TOKEN=") + kToken);
    paper_env.push_back("NO_COLOR=1");
    paper_env.push_back("HOME=" + tmp.path().string());
    paper_env.push_back("PATH=/usr/bin:/bin");
    const fs::path out = tmp / "paper-out.txt", err = tmp / "paper-err.txt";
    ChildProcess paper({NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config", R"({"ma_period": 3})",
                        "--symbols", "OGDC,HBL", "--bot-id", "ck", "--log-dir", "logs"},
                       {.environment = paper_env, .cwd = tmp.path(), .stdout_file = out, .stderr_file = err});
    ASSERT_GT(paper.pid(), 0);

    // The checkpointer starts once the store's file exists (it would create
    // an empty one otherwise).
    const fs::path store = tmp / "user_data/portfolios/ck.db";
    ASSERT_TRUE(wait_until([&] { return fs::exists(store); }, std::chrono::seconds(30))) << TempDir::read(out);
    const fs::path checkpoints = tmp / "checkpoints.txt";
    ChildProcess checkpointer({"/usr/bin/python3", NORVIK_CHECKPOINTER_SCRIPT, store.string(), "FULL", "10", "forever"},
                              {.environment = inherited_environment({}, {}),
                               .stdout_file = checkpoints,
                               .stderr_file = tmp / "checkpointer-err.txt"});
    ASSERT_GT(checkpointer.pid(), 0);
    const auto fills = [&] { return count_of(TempDir::read(out), "✅ [strategy_bar_close] "); };
    std::this_thread::sleep_for(kBeside);
    const bool traded = wait_until([&] { return fills() >= 2; }, std::chrono::seconds(30));
    const bool running = !paper.poll().has_value();

    const int paper_status = paper.interrupt(std::chrono::seconds(30));
    checkpointer.signal(SIGKILL);
    checkpointer.wait(std::chrono::seconds(5));
    const int sim_status = sim.interrupt(std::chrono::seconds(10));
    const std::string output = TempDir::read(out) + TempDir::read(err);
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

}  // namespace
