// End to end: a LIVE run's fills reach the simulator's ledger even when the
// run dies before it could report them. norvik-paper trades against
// norvik-sim while every trade report POST fails (a fault rule of the
// simulator), so each fill is in the engine's store and none in the ledger
// when the run is killed (SIGKILL). The market is paused and the fault
// removed; the restarted run sends the unacknowledged trades again, the
// ledger applies each once, and a deposit of 1,000 (what "norvik-sim ctl
// cash delta 1000" does) leaves engine cash = ledger cash = before + 1,000,
// with the simulator's state agreeing with the engine's store.
#include <sys/wait.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "support/child_process.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::json::Json;
using norvik::testing::ChildOptions;
using norvik::testing::ChildProcess;
using norvik::testing::inherited_environment;
using norvik::testing::exported;
using norvik::testing::count_of;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using norvik::trader_core::portfolio::service::PortfolioService;

constexpr const char* kToken = "trade-reports-SECRET_token";

class TradeReportsE2E : public ::testing::Test {
protected:
    // One "norvik-sim ctl" call, as a user makes it; its printed answer.
    std::string ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{NORVIK_SIM_PROGRAM, "ctl", "--run-dir", run.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path answer = tmp / "ctl-answer.txt";
        ChildProcess call(argv, {.environment = inherited_environment({"NORVIK_"}, {}), .stdout_file = answer,
                                 .stderr_file = tmp / "ctl-errors.txt"});
        const std::optional<int> status = call.wait(std::chrono::seconds(20));
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "ctl " << args.front() << ": " << TempDir::read(tmp / "ctl-errors.txt") << TempDir::read(answer);
        return TempDir::read(answer);
    }
    Json state() { return norvik::core::json::parse(ctl({"state"})); }

    std::unique_ptr<ChildProcess> start_paper(const fs::path& out) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config", R"({"ma_period": 3})",
                                     "--symbols", "OGDC,HBL", "--bot-id", "e2e", "--log-dir", "logs"},
            ChildOptions{.environment = paper_env, .cwd = tmp.path(), .stdout_file = out, .stderr_file = out});
    }

    std::shared_ptr<PortfolioService> open_store() {
        return PortfolioService::open({.db_url = "sqlite:///" + (tmp / "user_data/portfolios/e2e.db").string()});
    }

    TempDir tmp;
    fs::path run = tmp / "sim";
    std::vector<std::string> paper_env;
};

// The ledger's positions as symbol -> quantity.
std::map<std::string, double> ledger_positions(const Json& state) {
    std::map<std::string, double> out;
    for (const Json& row : state["positions"]["SIM-PAPER-1"]) out[row["symbol"].get<std::string>()] = row["qty"].get<double>();
    return out;
}

std::map<std::string, double> store_positions(PortfolioService& store) {
    std::map<std::string, double> out;
    for (const Json& row : store.get_summary().positions) out[row["symbol"].get<std::string>()] = row["qty"].get<double>();
    return out;
}

TEST_F(TradeReportsE2E, FillsKilledBeforeTheirReportReachTheLedgerAfterTheRestartAndADepositKeepsThem) {
    ChildProcess sim({NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market",
                      "open", "--speed", "600", "--tick-interval", "0.05", "--seed", "11", "--fault",
                      "http /telemetry/logs status code=503"},
                     {.environment = inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                      .stdout_file = tmp / "sim-console.txt",
                      .stderr_file = tmp / "sim-console.txt"});
    ASSERT_GT(sim.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); }, std::chrono::seconds(20)))
        << TempDir::read(tmp / "sim-console.txt");
    paper_env = exported(TempDir::read(run / "sim.env"));
    ASSERT_EQ(paper_env.size(), 3u);
    paper_env.push_back(std::string("ARDENT_TOKEN=") + kToken);
    paper_env.push_back("NO_COLOR=1");
    paper_env.push_back("HOME=" + tmp.path().string());
    paper_env.push_back("PATH=/usr/bin:/bin");

    // 1. Fills whose reports all fail, then a kill.
    const fs::path first_out = tmp / "paper-1.txt";
    auto paper = start_paper(first_out);
    ASSERT_GT(paper->pid(), 0);
    const auto fills = [&] { return count_of(TempDir::read(first_out), "✅ [strategy_bar_close] "); };
    wait_until([&] { return fills() >= 2; }, std::chrono::seconds(60));
    ASSERT_GE(fills(), 1u) << TempDir::read(first_out);
    paper->signal(SIGKILL);
    ASSERT_TRUE(paper->wait(std::chrono::seconds(10)));
    ctl({"clock", "pause"});
    ctl({"fault", "clear"});

    std::int64_t trades = 0;
    double store_cash = 0.0;
    std::map<std::string, double> held;
    {
        auto store = open_store();
        trades = store->trade_count();
        store_cash = store->get_summary().cash;
        held = store_positions(*store);
        ASSERT_EQ(static_cast<std::int64_t>(store->unreported_trades(1000).size()), trades);
    }
    ASSERT_GE(trades, 1);
    Json before = state();
    EXPECT_EQ(before["trade_reports"]["applied"], 0) << before["trade_reports"].dump();
    EXPECT_DOUBLE_EQ(before["accounts"][0]["cash"].get<double>(), 1'000'000.0);

    // 2. The restart reports them again; the ledger applies each once.
    const fs::path second_out = tmp / "paper-2.txt";
    paper = start_paper(second_out);
    ASSERT_GT(paper->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return state()["trade_reports"]["applied"].get<std::int64_t>() == trades; },
                           std::chrono::seconds(30)))
        << TempDir::read(second_out) << state()["trade_reports"].dump();
    ASSERT_TRUE(wait_until(
        [&] { return TempDir::read(second_out).find("ACCOUNT_UPDATE listener connected") != std::string::npos; },
        std::chrono::seconds(30)))
        << TempDir::read(second_out);
    before = state();
    const double ledger_before = before["accounts"][0]["cash"].get<double>();
    EXPECT_NEAR(ledger_before, store_cash, 0.005);
    EXPECT_EQ(ledger_positions(before), held);
    EXPECT_EQ(before["trade_reports"]["unheld_sell"], 0);
    EXPECT_EQ(before["trade_reports"]["without_id"], 0);

    // 3. A deposit of 1,000 reaches the engine with the trades in it.
    ctl({"cash", "delta", "1000"});
    ASSERT_TRUE(wait_until(
        [&] { return TempDir::read(second_out).find("ACCOUNT_UPDATE received") != std::string::npos; },
        std::chrono::seconds(30)))
        << TempDir::read(second_out);
    EXPECT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << TempDir::read(second_out);

    const Json after = state();
    EXPECT_NEAR(after["accounts"][0]["cash"].get<double>(), ledger_before + 1'000.0, 1e-6);
    auto store = open_store();
    EXPECT_NEAR(store->get_summary().cash, store_cash + 1'000.0, 0.005);
    EXPECT_NEAR(store->get_summary().cash, after["accounts"][0]["cash"].get<double>(), 0.005);
    EXPECT_EQ(store_positions(*store), ledger_positions(after));
    EXPECT_EQ(store->trade_count(), trades);
    EXPECT_TRUE(store->unreported_trades(1000).empty());  // acknowledged for good
    EXPECT_EQ(after["trade_reports"]["applied"].get<std::int64_t>(), trades);
    EXPECT_EQ(sim.interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");
}

}  // namespace
