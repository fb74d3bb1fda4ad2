// End to end: paper trading on the LIVE road against a backtest of the same
// bars. The simulator runs three symbols at 600 times real speed (a 15-minute
// bar every 1.5 s), one of them (KEL) below 10, where the synthetic book has
// no spread, and writes every print to ticks.csv. Two norvik-paper runs, a
// crossing template (sma_momentum) and a level one that reads the volume
// (vwap_reversion), trade it side by side with capital so large that cash
// never binds, until each has closed about 30 bars per symbol.
//
// The simulator's clock is paused while the two runs connect and resumed
// once both listen for bar closes: the engines then saw every print stamped
// after the pause, and a bar that closed while an engine was still
// connecting (binned, but never handed to its strategy) cannot occur. Each
// engine joins the interval in progress at the pause, so its first bar
// holds only the prints after it: the backtest is run over the prints after
// the pause, binned by the library's binner, which makes that first bar too.
//
// Then, per run (support/parity/live_parity.hpp): the engine's bars equal
// the binned bars; the signal of every bar, asked over the engine's bars as
// the bar-close road asks it, equals the backtest's; the trades are equal on
// symbol, bar, side and shares; each live fill is priced at the synthetic
// bid/ask of the first print after its bar, each backtest fill at the bar's
// close; each final cash is its fills' to the cent.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/core/param_map.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"
#include "support/child_process.hpp"
#include "support/parity/live_parity.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
namespace parity = norvik::testing::parity;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::ChildProcess;
using norvik::testing::count_of;
using norvik::testing::exported;
using norvik::testing::inherited_environment;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using BaseStrategy = norvik::trader_core::strategies::base::BaseStrategy;

constexpr const char* kToken = "parity-SECRET_token";
constexpr const char* kListening = "✅ WebSocket connected. Streaming market data...";
const std::vector<std::string> kSymbols = {"OGDC", "HBL", "KEL"};
constexpr double kCapital = 100'000'000.0;
constexpr double kNotional = 100'000.0;
constexpr std::size_t kBarsPerSymbol = 30;

struct Template {
    std::string name;
    std::string config;  // the --config JSON
    std::function<std::shared_ptr<BaseStrategy>(const norvik::core::ParamMap&)> make;
};

// One norvik-paper run in a folder of its own.
struct PaperRun {
    Template strategy;
    fs::path folder;
    std::unique_ptr<ChildProcess> process;
    int status = -1;

    fs::path out() const { return folder / "paper-out.txt"; }
    fs::path err() const { return folder / "paper-err.txt"; }
    std::string output() const { return TempDir::read(out()); }
    std::string bot() const { return "parity-" + strategy.name; }
};

std::vector<std::string> simulator_environment() {
    return inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken});
}

// `norvik-sim ctl` on the running simulator: its answer.
Json control(const TempDir& tmp, const fs::path& run, const std::vector<std::string>& verb) {
    std::vector<std::string> argv = {NORVIK_SIM_PROGRAM, "ctl", "--run-dir", run.string()};
    argv.insert(argv.end(), verb.begin(), verb.end());
    const fs::path answer = tmp / "ctl-answer.txt";
    ChildProcess ctl(argv, {.environment = simulator_environment(), .stdout_file = answer, .stderr_file = answer});
    const std::optional<int> status = ctl.wait(std::chrono::seconds(10));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << TempDir::read(answer);
    return norvik::core::json::try_parse(TempDir::read(answer)).value_or(Json());
}

bool has_bars(const std::string& output, std::size_t bars) {
    for (const std::string& symbol : kSymbols)
        if (count_of(output, "Bar closed: " + symbol + " @") < bars) return false;
    return true;
}

parity::LiveRun live_run_of(const PaperRun& paper) {
    parity::LiveRun live;
    live.bars = parity::logged_bars(paper.output());
    const fs::path store = paper.folder / "user_data" / "portfolios" / (paper.bot() + ".db");
    EXPECT_TRUE(fs::exists(store)) << store;
    if (!fs::exists(store)) return live;
    auto service =
        norvik::trader_core::portfolio::service::PortfolioService::open({.db_url = "sqlite:///" + store.string()});
    live.fills = parity::fills_of(service->get_trades(1'000'000));
    live.final_cash = service->get_summary().cash;
    return live;
}

template <class T>
std::shared_ptr<BaseStrategy> make_template(const norvik::core::ParamMap& params) {
    return std::make_shared<T>(params);
}

// The two runs: a crossing template and a level one that reads the volume.
std::vector<PaperRun> paper_runs(const TempDir& tmp) {
    std::vector<PaperRun> papers(2);
    papers[0].strategy = {"sma_momentum", R"({"ma_period": 3})",
                          make_template<norvik::trader_core::strategies::momentum::SMAMomentumStrategy>};
    papers[0].folder = tmp / "sma";
    papers[1].strategy = {"vwap_reversion", R"({"lookback": 6, "threshold_pct": 0.25})",
                          make_template<norvik::trader_core::strategies::reversal::VWAPReversionStrategy>};
    papers[1].folder = tmp / "vwap";
    return papers;
}

void start(PaperRun& paper, const std::vector<std::string>& environment) {
    fs::create_directories(paper.folder);
    paper.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{NORVIK_PAPER_PROGRAM, "--strategy", paper.strategy.name, "--config",
                                 paper.strategy.config, "--symbols", "OGDC,HBL,KEL", "--bot-id", paper.bot(),
                                 "--capital", "100000000", "--position-notional", "100000", "--log-dir", "logs"},
        norvik::testing::ChildOptions{
            .environment = environment, .cwd = paper.folder, .stdout_file = paper.out(), .stderr_file = paper.err()});
}

// Waits for the run's bars, then stops it as a user does (Ctrl-C).
void stop_after_bars(PaperRun& paper) {
    const bool enough =
        wait_until([&] { return has_bars(paper.output(), kBarsPerSymbol); }, std::chrono::seconds(90));
    paper.status = paper.process->interrupt(std::chrono::seconds(30));
    EXPECT_TRUE(enough) << paper.output() << TempDir::read(paper.err());
    EXPECT_EQ(paper.status, 0) << paper.output() << TempDir::read(paper.err());
}

void expect_parity(const PaperRun& paper, const std::vector<parity::Print>& seen) {
    SCOPED_TRACE(paper.strategy.name);
    const parity::LiveRun live = live_run_of(paper);
    for (const std::string& symbol : kSymbols)
        EXPECT_GE(live.bars.count(symbol) ? live.bars.at(symbol).size() : 0, kBarsPerSymbol) << symbol;
    const Json config = norvik::core::json::parse(paper.strategy.config);
    const parity::Figures figures =
        parity::check_parity(seen, live,
                             {.make_template = [&] { return paper.strategy.make(norvik::core::ParamMap(config)); },
                              .initial_cash = kCapital,
                              .position_notional = kNotional,
                              .work_dir = paper.folder});
    // Something traded both ways, so the comparison had trades to compare.
    EXPECT_GE(figures.live_buys, 1u) << paper.output();
    EXPECT_GE(figures.live_sells, 1u) << paper.output();
    std::cout << paper.strategy.name << ": " << parity::describe(figures) << "\n";
}

TEST(LiveBacktestParity, PaperRunsTradeTheStreamAsTheBacktestTradesItsBars) {
    TempDir tmp;
    const fs::path run = tmp / "sim";
    ChildProcess sim({NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", run.string(), "--symbols", "OGDC,HBL,KEL",
                      "--market", "open", "--speed", "600", "--tick-interval", "0.05", "--seed", "29", "--dump-ticks"},
                     {.environment = simulator_environment(),
                      .stdout_file = tmp / "sim-console.txt",
                      .stderr_file = tmp / "sim-console.txt"});
    ASSERT_GT(sim.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); }, std::chrono::seconds(20)))
        << TempDir::read(tmp / "sim-console.txt");
    const Json paused = control(tmp, run, {"clock", "pause"});
    ASSERT_TRUE(paused.contains("sim_now")) << paused.dump();
    const DateTime paused_at = DateTime::from_iso(paused["sim_now"].get<std::string>());

    std::vector<std::string> paper_env = exported(TempDir::read(run / "sim.env"));
    paper_env.push_back(std::string("ARDENT_TOKEN=") + kToken);
    paper_env.push_back("NO_COLOR=1");
    paper_env.push_back("HOME=" + tmp.path().string());
    paper_env.push_back("PATH=/usr/bin:/bin");
    std::vector<PaperRun> papers = paper_runs(tmp);
    for (PaperRun& paper : papers) {
        start(paper, paper_env);
        ASSERT_GT(paper.process->pid(), 0);
    }
    // Both engines listen for bar closes before the market moves on.
    const bool listening = wait_until(
        [&] {
            return std::all_of(papers.begin(), papers.end(),
                               [](const PaperRun& p) { return p.output().find(kListening) != std::string::npos; });
        },
        std::chrono::seconds(30));
    control(tmp, run, {"clock", "resume"});
    EXPECT_TRUE(listening) << papers[0].output() << papers[1].output();

    for (PaperRun& paper : papers) stop_after_bars(paper);
    EXPECT_EQ(sim.interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");

    // The prints the engines received: those stamped after the pause.
    std::vector<parity::Print> seen;
    for (parity::Print& p : parity::read_tick_dump(run / "ticks.csv"))
        if (p.time.unix_micros() > paused_at.unix_micros()) seen.push_back(std::move(p));
    ASSERT_FALSE(seen.empty());
    for (const PaperRun& paper : papers) expect_parity(paper, seen);
}

}  // namespace
