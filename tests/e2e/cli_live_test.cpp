// End to end: the norvik-paper program on the LIVE road against the
// norvik-sim program, both started as users start them. The simulator runs
// its market at 600 times real speed (a 15-minute bar every 1.5 s); the
// paper run trades an SMA of 3 bars on OGDC and HBL until it has seen a
// dozen bars, then SIGINT ends it and the simulator.
//
// Checked: exit status 0, the account file saved at stop, trades reported to
// the simulator, and every bar the engine closed equal to the simulator's
// oracle bar of the same minute (built from the prints it sent), except each
// symbol's first bar, which began before the engine connected.
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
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
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "cli-live-SECRET_token";

struct EngineBar {
    std::string symbol, start;  // start as ISO 8601 in UTC
    std::string open, high, low, close;
    long long volume = 0;
};

// The "📊 Bar closed: ..." lines of the engine, in order.
std::vector<EngineBar> closed_bars(const std::string& output) {
    static const std::regex line(
        R"(Bar closed: (\S+) @ (\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) UTC \| OHLC: ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) \| V:([\d,]+))");
    std::vector<EngineBar> bars;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
        const std::smatch& m = *it;
        std::string volume = m[8];
        std::erase(volume, ',');
        bars.push_back({m[1], m[2].str() + "T" + m[3].str() + "+00:00", m[4], m[5], m[6], m[7], std::stoll(volume)});
    }
    return bars;
}

std::string two_places(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

TEST(CliLive, TradesTheSimulatorsStreamWithBarsEqualToItsOracleAndEndsCleanly) {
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
    ASSERT_EQ(paper_env.size(), 3u);
    paper_env.push_back(std::string("ARDENT_TOKEN=") + kToken);
    paper_env.push_back("NO_COLOR=1");
    paper_env.push_back("HOME=" + tmp.path().string());
    paper_env.push_back("PATH=/usr/bin:/bin");
    const fs::path out = tmp / "paper-out.txt", err = tmp / "paper-err.txt";
    ChildProcess paper({NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config", R"({"ma_period": 3})",
                        "--symbols", "OGDC,HBL", "--bot-id", "e2e", "--log-dir", "logs"},
                       {.environment = paper_env, .cwd = tmp.path(), .stdout_file = out, .stderr_file = err});
    ASSERT_GT(paper.pid(), 0);

    // A dozen closed bars and at least one fill, then the user's Ctrl-C.
    const bool traded = wait_until(
        [&] {
            const std::string text = TempDir::read(out);
            return count_of(text, "Bar closed: ") >= 12 && text.find("✅ [strategy_bar_close] ") != std::string::npos;
        },
        std::chrono::seconds(60));
    const int paper_status = paper.interrupt(std::chrono::seconds(30));
    const int sim_status = sim.interrupt(std::chrono::seconds(10));
    const std::string output = TempDir::read(out), errors = TempDir::read(err);
    EXPECT_TRUE(traded) << output << errors;
    EXPECT_EQ(paper_status, 0) << output << errors;
    EXPECT_EQ(sim_status, 0) << TempDir::read(tmp / "sim-console.txt");

    // The account file, saved at stop, holds the run's cash.
    std::vector<fs::path> accounts;
    if (fs::is_directory(tmp / "user_data/accounts")) {
        for (const auto& entry : fs::directory_iterator(tmp / "user_data/accounts"))
            if (entry.path().filename().string().ends_with("-e2e.json")) accounts.push_back(entry.path());
    }
    ASSERT_EQ(accounts.size(), 1u) << output;
    const Json account = norvik::core::json::parse(TempDir::read(accounts[0]));
    EXPECT_TRUE(account.contains("cash")) << account.dump();

    // The fills reached the simulator as trade log lines.
    const Json summary = norvik::core::json::parse(TempDir::read(run / "summary.json"));
    EXPECT_GE(summary["telemetry"]["trades_reported"].get<long long>(), 1) << summary["telemetry"].dump();

    // Engine bars against the oracle's 15-minute bars.
    ASSERT_EQ(summary["oracle_interval"], 15);
    std::map<std::string, int> compared;
    std::map<std::string, bool> seen_first;
    for (const EngineBar& bar : closed_bars(output)) {
        if (!seen_first[bar.symbol]) {  // began before the engine connected
            seen_first[bar.symbol] = true;
            continue;
        }
        SCOPED_TRACE(bar.symbol + " " + bar.start);
        const Json& oracle = summary["symbols"][bar.symbol]["bars_15m"];
        const Json* match = nullptr;
        for (const Json& o : oracle)
            if (o["timestamp"] == bar.start) match = &o;
        ASSERT_NE(match, nullptr) << "no oracle bar";
        EXPECT_FALSE(match->contains("open_bar"));
        EXPECT_EQ(bar.open, two_places((*match)["open"].get<double>()));
        EXPECT_EQ(bar.high, two_places((*match)["high"].get<double>()));
        EXPECT_EQ(bar.low, two_places((*match)["low"].get<double>()));
        EXPECT_EQ(bar.close, two_places((*match)["close"].get<double>()));
        EXPECT_EQ(bar.volume, (*match)["volume"].get<long long>());
        ++compared[bar.symbol];
    }
    EXPECT_GE(compared["OGDC"], 4) << output;
    EXPECT_GE(compared["HBL"], 4) << output;

    // The credential stays out of everything the two programs printed or wrote.
    EXPECT_THAT(output + errors, Not(HasSubstr(kToken)));
    EXPECT_THAT(TempDir::read(run / "sim.log"), Not(HasSubstr(kToken)));
    EXPECT_THAT(TempDir::read(accounts[0]), Not(HasSubstr(kToken)));
}

}  // namespace
