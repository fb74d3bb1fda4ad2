// End to end: scripts/demo.sh, the README's main job, run as a user runs it
// (its build skipped through NORVIK_DEMO_BIN), and its run summary
// (scripts/demo_summary.py) against a store of known figures.
#include <sys/wait.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace portfolio = norvik::trader_core::portfolio::service;
using norvik::core::json::Json;
using norvik::testing::ChildProcess;
using norvik::testing::inherited_environment;
using norvik::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Both roots are fixed when the test is built, so the tests find the scripts and programs whatever
// directory they are started from.
const fs::path kSource = NORVIK_SOURCE_DIR;
const fs::path kBin = fs::path(NORVIK_PAPER_PROGRAM).parent_path();

// The output is filled in even when status stays -1, so a failed assertion can still print what
// the child wrote.
struct Finished {
    int status = -1;  // exit code; -1 when it ended on a signal or did not end
    std::string output;
};

// Runs argv to its end, or until limit passes, with tmp as its working directory. Standard output
// and standard error share one file there, so checks on the output see error text too.
Finished run(const std::vector<std::string>& argv, const TempDir& tmp, const std::vector<std::string>& env,
             std::chrono::seconds limit) {
    const fs::path out = tmp / "out.txt";
    ChildProcess child(argv, {.environment = inherited_environment({"NORVIK_"}, env), .cwd = tmp.path(),
                              .stdout_file = out, .stderr_file = out});
    const std::optional<int> raw = child.wait(limit);
    Finished done;
    // An exit code exists only after a normal exit: exit(1) gives 1 here, while a signal or an
    // empty wait result keeps -1, which matches neither of the codes the tests expect.
    if (raw && WIFEXITED(*raw)) done.status = WEXITSTATUS(*raw);
    done.output = TempDir::read(out);
    return done;
}

// The last registry line of the run's session: its end time.
Json last_session(const fs::path& run) {
    std::istringstream lines(TempDir::read(run / "logs" / "demo" / "sessions.jsonl"));
    std::string line, last;
    // Later lines replace earlier ones and blank lines are skipped, so the last line with text is
    // what gets parsed.
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    return norvik::core::json::parse(last);
}

// Both rounds share one run root, so the second also shows that the script copes with an earlier
// run's folder lying beside its own.
TEST(Demo, TwoRunsInARowEachEndCleanlyWithASummary) {
    TempDir tmp;
    const fs::path runs = tmp / "runs";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("run " + std::to_string(round + 1));
        const Finished done = run({"/bin/bash", (kSource / "scripts" / "demo.sh").string(), "1"}, tmp,
                                  {"NORVIK_DEMO_BIN=" + kBin.string(), "NORVIK_DEMO_SECONDS=8",
                                   "NORVIK_DEMO_RUN_ROOT=" + runs.string()},
                                  std::chrono::seconds(120));
        // Fatal, since the folder checks below mean nothing after a failed run.
        ASSERT_EQ(done.status, 0) << done.output;
        EXPECT_THAT(done.output, HasSubstr("Session ended"));
        EXPECT_THAT(done.output, HasSubstr("== run summary"));
        EXPECT_THAT(done.output, HasSubstr("Starting capital: 1,000,000.00"));
        EXPECT_THAT(done.output, Not(HasSubstr("orders_by_status")));

        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(runs)) folders.push_back(entry.path());
        // One folder after the first round, two after the second; a reused name would leave one.
        // It also keeps back() below off an empty vector.
        ASSERT_EQ(folders.size(), static_cast<std::size_t>(round + 1));
        // Directory iteration has no set order. Sorting puts this round's folder last as long as
        // folder names sort by time.
        std::sort(folders.begin(), folders.end());
        const fs::path folder = folders.back();
        EXPECT_FALSE(last_session(folder)["end_time"].is_null());
        // SQLite removes its -wal and -shm files when the last connection closes properly, so a
        // leftover points to a store that was not closed.
        for (const char* leftover : {"demo.db-wal", "demo.db-shm"})
            EXPECT_FALSE(fs::exists(folder / "user_data" / "portfolios" / leftover)) << leftover;
        // Two runs must not share a folder name (one per second).
        if (round == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

TEST(DemoSummary, FiguresEqualTheStore) {
    TempDir tmp;
    const fs::path folder = tmp / "run";
    fs::create_directories(folder / "user_data" / "portfolios");
    // Declared outside the block below because the figures must outlive the store handle, which
    // goes before the script reads the database.
    double cash = 0.0, realized = 0.0, fees = 0.0;
    std::int64_t trades = 0;
    {
        auto store = portfolio::PortfolioService::open(
            {.initial_cash = 500'000.0,
             .db_url = "sqlite:///" + (folder / "user_data" / "portfolios" / "demo.db").string()});
        const auto at = norvik::core::DateTime::utc(2026, 1, 5, 5);
        store->record_trade({.ts = at, .symbol = "OGDC", .side = "BUY", .quantity = 300, .price = 101.25, .fees = 45.5});
        store->record_trade({.ts = at, .symbol = "OGDC", .side = "SELL", .quantity = 120, .price = 104.1, .fees = 19.75});
        store->record_trade({.ts = at, .symbol = "HBL", .side = "BUY", .quantity = 50, .price = 170.0, .fees = 12.0});
        const portfolio::PortfolioSummary summary = store->get_summary();
        cash = summary.cash;
        realized = summary.realized_pnl;
        trades = store->trade_count();
        // Sums the fees trade by trade: 45.5 + 19.75 + 12.0 = 77.25. The limit of 1000 is far
        // above the three trades recorded.
        for (const Json& trade : store->get_trades(1000)) fees += trade["fees"].get<double>();
    }
    const Finished done = run({"/usr/bin/env", "python3", (kSource / "scripts" / "demo_summary.py").string(),
                               folder.string(), "demo", "--json"},
                              tmp, {}, std::chrono::seconds(30));
    ASSERT_EQ(done.status, 0) << done.output;
    const Json figures = norvik::core::json::parse(done.output);
    EXPECT_DOUBLE_EQ(figures["cash"].get<double>(), cash);
    EXPECT_DOUBLE_EQ(figures["realized_pnl"].get<double>(), realized);
    EXPECT_DOUBLE_EQ(figures["fees"].get<double>(), fees);
    EXPECT_EQ(figures["trades"].get<std::int64_t>(), trades);
    EXPECT_EQ(figures["buys"].get<int>(), 2);
    EXPECT_EQ(figures["sells"].get<int>(), 1);
    EXPECT_DOUBLE_EQ(figures["initial_cash"].get<double>(), 500'000.0);
    // Fatal, because element 1 is read next.
    ASSERT_EQ(figures["positions"].size(), 2u);  // HBL 50 and OGDC 180, at cost without marks
    EXPECT_EQ(figures["positions"][1]["symbol"], "OGDC");
    // 300 bought less 120 sold leaves 180.
    EXPECT_DOUBLE_EQ(figures["positions"][1]["quantity"].get<double>(), 180.0);
    EXPECT_FALSE(fs::exists(folder / "user_data" / "portfolios" / "demo.db-wal"));
}

// The folder passed in holds no database.
TEST(DemoSummary, NoStoreIsOneLineAndStatusOne) {
    TempDir tmp;
    const Finished done = run({"/usr/bin/env", "python3", (kSource / "scripts" / "demo_summary.py").string(),
                               tmp.path().string(), "demo"},
                              tmp, {}, std::chrono::seconds(30));
    EXPECT_EQ(done.status, 1);
    EXPECT_THAT(done.output, HasSubstr("The run left no portfolio store"));
    // Exactly one newline in the combined output means the message came alone, with no Python
    // traceback around it.
    EXPECT_EQ(std::count(done.output.begin(), done.output.end(), '\n'), 1);
}

}  // namespace
