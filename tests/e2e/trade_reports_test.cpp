// End to end: a LIVE run's fills reach the simulator's ledger even when the
// run dies before it could report them. norvik-paper trades against
// norvik-sim while every trade report POST fails (a fault rule of the
// simulator), so each fill is in the engine's store and none in the ledger
// when the run is killed (SIGKILL). The market is paused and the fault
// removed; the restarted run sends the unacknowledged trades again, the
// ledger applies each once, and a deposit of 1,000 (what "norvik-sim ctl
// cash delta 1000" does) leaves engine cash = ledger cash = before + 1,000,
// with the simulator's state agreeing with the engine's store.
//
// Trade ids restart at 1 in every store, so the reports carry the store's
// id too: a bot run again after its user_data was removed (a second store)
// reaches the ledger with every trade of both stores, and a store made
// before stores had ids still has its unacknowledged trades applied once.
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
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

    // norvik-sim on `run` (600 times real time), ready, with
    // the settings pointed at it in paper_env.
    std::unique_ptr<ChildProcess> start_sim(const std::vector<std::string>& extra, const char* market = "open") {
        std::vector<std::string> argv{NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", run.string(), "--symbols", "OGDC,HBL",
                                      "--market", market, "--speed", "600", "--tick-interval", "0.05", "--seed", "11"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<ChildProcess>(
            argv, ChildOptions{.environment = inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                               .stdout_file = tmp / "sim-console.txt",
                               .stderr_file = tmp / "sim-console.txt"});
        if (sim->pid() <= 0) return sim;
        if (!wait_until([&] { return fs::exists(run / "ready.json"); }, std::chrono::seconds(20))) return sim;
        paper_env = exported(TempDir::read(run / "sim.env"));
        paper_env.push_back(std::string("ARDENT_TOKEN=") + kToken);
        paper_env.push_back("NO_COLOR=1");
        paper_env.push_back("HOME=" + tmp.path().string());
        paper_env.push_back("PATH=/usr/bin:/bin");
        return sim;
    }

    // The fills a run's console shows.
    static std::size_t fills(const fs::path& out) { return count_of(TempDir::read(out), "✅ [strategy_bar_close] "); }

    // Waits until the ledger applied `earlier` trade reports and one for
    // each fill of the run writing to `out` (a fill that was on its way
    // when the market stopped is waited for too).
    bool ledger_applied(std::int64_t earlier, const fs::path& out) {
        return wait_until(
            [&] {
                return state()["trade_reports"]["applied"].get<std::int64_t>() ==
                       earlier + static_cast<std::int64_t>(fills(out));
            },
            std::chrono::seconds(30));
    }

    // The console lines go to `out`, the module loggers' to `out` + ".err":
    // two files, since two separate opens of one file write over each
    // other's lines.
    std::unique_ptr<ChildProcess> start_paper(const fs::path& out) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config", R"({"ma_period": 3})",
                                     "--symbols", "OGDC,HBL", "--bot-id", "e2e", "--log-dir", "logs"},
            ChildOptions{.environment = paper_env,
                         .cwd = tmp.path(),
                         .stdout_file = out,
                         .stderr_file = fs::path(out.string() + ".err")});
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

// The holdings of two books added up (a symbol they net to 0 is not held).
std::map<std::string, double> summed(std::map<std::string, double> a, const std::map<std::string, double>& b) {
    for (const auto& [symbol, qty] : b) a[symbol] += qty;
    std::erase_if(a, [](const auto& held) { return held.second == 0.0; });
    return a;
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

TEST_F(TradeReportsE2E, ASecondStoreOfTheSameBotReachesTheLedgerBesideTheFirst) {
    auto sim = start_sim({});
    ASSERT_TRUE(sim->pid() > 0 && fs::exists(run / "ready.json")) << TempDir::read(tmp / "sim-console.txt");

    // 1. A run whose fills all reach the ledger, stopped cleanly.
    const fs::path first_out = tmp / "paper-1.txt";
    auto paper = start_paper(first_out);
    ASSERT_GT(paper->pid(), 0);
    wait_until([&] { return fills(first_out) >= 3; }, std::chrono::seconds(60));
    ctl({"clock", "pause"});
    ASSERT_GE(fills(first_out), 1u) << TempDir::read(first_out);
    ASSERT_TRUE(ledger_applied(0, first_out)) << TempDir::read(first_out) << state()["trade_reports"].dump();
    EXPECT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << TempDir::read(first_out);
    std::int64_t first_trades = 0;
    double first_cash = 0.0;
    std::map<std::string, double> first_held;
    std::string first_store;
    {
        auto store = open_store();
        first_trades = store->trade_count();
        first_cash = store->get_summary().cash;
        first_held = store_positions(*store);
        first_store = store->store_id();
        EXPECT_TRUE(store->unreported_trades(1000).empty());
    }
    ASSERT_EQ(first_trades, static_cast<std::int64_t>(fills(first_out)));

    // 2. The bot's files removed; it runs again under the same id, from 1.
    fs::remove_all(tmp / "user_data");
    ctl({"clock", "resume"});
    const fs::path second_out = tmp / "paper-2.txt";
    paper = start_paper(second_out);
    ASSERT_GT(paper->pid(), 0);
    wait_until([&] { return fills(second_out) >= 4; }, std::chrono::seconds(60));
    ctl({"market", "closed"});
    ASSERT_GE(fills(second_out), 1u) << TempDir::read(second_out);
    ASSERT_TRUE(ledger_applied(first_trades, second_out)) << TempDir::read(second_out) << state()["trade_reports"].dump();
    ASSERT_TRUE(wait_until(
        [&] { return TempDir::read(second_out).find("ACCOUNT_UPDATE listener connected") != std::string::npos; },
        std::chrono::seconds(30)))
        << TempDir::read(second_out);
    const Json before = state();
    const double ledger_before = before["accounts"][0]["cash"].get<double>();
    EXPECT_EQ(before["trade_reports"]["duplicate"], 0) << before["trade_reports"].dump();
    EXPECT_EQ(before["trade_reports"]["unheld_sell"], 0) << before["trade_reports"].dump();
    EXPECT_EQ(before["trade_reports"]["without_id"], 0);
    EXPECT_EQ(before["trade_reports"]["invalid"], 0);

    // 3. A deposit: the engine takes the ledger's cash, which holds both
    // stores' trades.
    ctl({"cash", "delta", "1000"});
    ASSERT_TRUE(wait_until(
        [&] { return TempDir::read(second_out).find("ACCOUNT_UPDATE received") != std::string::npos; },
        std::chrono::seconds(30)))
        << TempDir::read(second_out);
    EXPECT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << TempDir::read(second_out);

    const Json after = state();
    auto store = open_store();
    const std::int64_t second_trades = store->trade_count();
    EXPECT_EQ(second_trades, static_cast<std::int64_t>(fills(second_out)));
    EXPECT_NE(store->store_id(), first_store);
    EXPECT_EQ(after["trade_reports"]["applied"].get<std::int64_t>(), first_trades + second_trades);
    EXPECT_EQ(after["trade_reports"]["duplicate"], 0);
    EXPECT_EQ(after["trade_reports"]["unheld_sell"], 0);
    EXPECT_EQ(ledger_positions(after), summed(first_held, store_positions(*store)));
    // Before the deposit the ledger's cash had moved by both stores' trades:
    // the first store's cash, and what the second store's trades moved.
    double second_moved = 0.0;
    for (const Json& trade : store->get_trades(1000)) {
        const double cost = trade["cost"].get<double>(), fees = trade["fees"].get<double>();
        second_moved += trade["side"] == "BUY" ? -(cost + fees) : cost - fees;
    }
    EXPECT_NEAR(ledger_before, first_cash + second_moved, 0.01);
    EXPECT_NEAR(after["accounts"][0]["cash"].get<double>(), ledger_before + 1'000.0, 1e-6);
    EXPECT_NEAR(store->get_summary().cash, after["accounts"][0]["cash"].get<double>(), 0.005);
    EXPECT_TRUE(store->unreported_trades(1000).empty());
    EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");
}

TEST_F(TradeReportsE2E, AnUnacknowledgedTradeOfAStoreMadeBeforeStoreIdsIsAppliedOnce) {
    auto sim = start_sim({});
    ASSERT_TRUE(sim->pid() > 0 && fs::exists(run / "ready.json")) << TempDir::read(tmp / "sim-console.txt");
    const fs::path db = tmp / "user_data/portfolios/e2e.db";

    // 1. A run whose trades reach the ledger; then both stop.
    const fs::path first_out = tmp / "paper-1.txt";
    auto paper = start_paper(first_out);
    ASSERT_GT(paper->pid(), 0);
    wait_until([&] { return fills(first_out) >= 2; }, std::chrono::seconds(60));
    ctl({"clock", "pause"});
    ASSERT_GE(fills(first_out), 1u) << TempDir::read(first_out);
    ASSERT_TRUE(ledger_applied(0, first_out)) << TempDir::read(first_out) << state()["trade_reports"].dump();
    const auto trades = static_cast<std::int64_t>(fills(first_out));
    EXPECT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << TempDir::read(first_out);
    const double ledger_cash = state()["accounts"][0]["cash"].get<double>();
    EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");

    // 2. The files as a version without store ids left them, the engine
    // killed after its last report reached the ledger and before the
    // acknowledgement reached the store: the store without its id and
    // without that acknowledgement, the ledger's records without store ids
    // (the reports carried none).
    {
        SQLite::Database file(db.string(), SQLite::OPEN_READWRITE);
        ASSERT_EQ(file.execAndGet("SELECT COUNT(*) FROM trades").getInt64(), trades);
        ASSERT_EQ(file.exec("DELETE FROM meta WHERE key IN ('store_id', 'store_id_after_trade')"), 2);
        ASSERT_EQ(file.exec("DELETE FROM reported_trades WHERE trade_id = (SELECT MAX(id) FROM trades)"), 1);
    }
    Json ledger = norvik::core::json::parse(TempDir::read(run / "ledger.json"));
    for (const char* kind : {"applied", "refused"})
        for (Json& record : ledger["trade_reports"][kind]) record.erase("store_id");
    ASSERT_EQ(ledger["trade_reports"]["applied"].size(), static_cast<std::size_t>(trades));
    std::ofstream(run / "ledger.json", std::ios::trunc) << norvik::core::json::dump_compact(ledger);
    fs::remove(run / "ready.json");

    // 3. Both start again, with this version, the market closed: the run
    // reports the unacknowledged trade again, and the ledger knows it.
    sim = start_sim({}, "closed");
    ASSERT_TRUE(sim->pid() > 0 && fs::exists(run / "ready.json")) << TempDir::read(tmp / "sim-console.txt");
    const fs::path second_out = tmp / "paper-2.txt";
    paper = start_paper(second_out);
    ASSERT_GT(paper->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return state()["trade_reports"]["duplicate"].get<std::int64_t>() == 1; },
                           std::chrono::seconds(30)))
        << TempDir::read(second_out) << state()["trade_reports"].dump();
    EXPECT_NE(TempDir::read(second_out).find("Reporting 1 trade(s) the backend has not acknowledged"), std::string::npos)
        << TempDir::read(second_out);
    Json now = state();
    EXPECT_EQ(now["trade_reports"]["applied"].get<std::int64_t>(), trades);
    EXPECT_DOUBLE_EQ(now["accounts"][0]["cash"].get<double>(), ledger_cash);

    // 4. A trade the store records from now on carries its new id.
    ctl({"market", "open"});
    wait_until([&] { return fills(second_out) >= 1; }, std::chrono::seconds(60));
    ctl({"market", "closed"});
    ASSERT_GE(fills(second_out), 1u) << TempDir::read(second_out);
    ASSERT_TRUE(ledger_applied(trades, second_out)) << TempDir::read(second_out) << state()["trade_reports"].dump();
    const auto later = static_cast<std::int64_t>(fills(second_out));
    EXPECT_EQ(paper->interrupt(std::chrono::seconds(30)), 0) << TempDir::read(second_out);
    now = state();
    EXPECT_EQ(now["trade_reports"]["duplicate"], 1);
    EXPECT_EQ(now["trade_reports"]["unheld_sell"], 0);
    EXPECT_EQ(sim->interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");

    auto store = open_store();
    EXPECT_TRUE(store->unreported_trades(1000).empty());
    EXPECT_EQ(store->trade_count(), trades + later);
    EXPECT_EQ(ledger_positions(now), store_positions(*store));
    const Json saved = norvik::core::json::parse(TempDir::read(run / "ledger.json"));
    const Json& applied = saved["trade_reports"]["applied"];
    ASSERT_EQ(applied.size(), static_cast<std::size_t>(trades + later));
    for (std::size_t i = 0; i < applied.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(applied[i]["trade_id"], std::to_string(i + 1));
        if (static_cast<std::int64_t>(i) < trades) EXPECT_FALSE(applied[i].contains("store_id"));
        else EXPECT_EQ(applied[i].value("store_id", Json()), store->store_id());
    }
}

}  // namespace
