// A backtest end to end: the SMA-momentum template over 10 symbols x one year
// of 1-minute bars (250 sessions of 360 minutes: 900,000 bars) read from one
// CSV file with a symbol column. Each iteration is a whole BacktestEngine::run
// (the file read, the tables built, the signals, the fills, the daily curve,
// the benchmark and the result JSON). items_per_second is bars per second.
//   BM_BacktestWholeRange         one generate_signals per symbol, then the fills
//   BM_BacktestBarByBar           the same template asked bar by bar
//   BM_BacktestBarByBarFirstRun   one such run, the process's first: run it
//                                 alone (--benchmark_filter=FirstRun), as a
//                                 program that runs one backtest would
//   BM_BacktestBarByBarHold       bar by bar with a strategy that answers HOLD
//                                 at once: the file read, the walk and the
//                                 result without the template's own work
//   BM_BacktestBarByBarWindow     bar by bar with the template's signals
//                                 computed over the whole 500-bar window at
//                                 every bar, as a strategy of a user's own
//                                 without whole-range signals is asked (one run)
//   BM_BacktestOpeningRange       the opening-range template (defaults): its
//                                 whole-range signals, the template asked at
//                                 the bars from each session's end on
//   BM_BacktestSessionVwap        the session VWAP template (defaults): its
//                                 whole-range signals, asked at each session's
//                                 first bar
//   BM_BacktestMacdPastWindow     the MACD template (defaults), whose
//                                 exponential means carry the whole history:
//                                 past the first 500 bars of each symbol its
//                                 answers over the 500-bar window come from
//                                 the whole range's means where a rounding
//                                 bound proves them, the template asked at the
//                                 other bars
//   BM_BacktestRsiPastWindow      the RSI template (defaults), whose average
//                                 gain and loss carry the whole history, the
//                                 same way
//   BM_CsvReadManySymbols         the file read alone (get_historical_many)
//   BM_Thin*                      a thin name's file of the same size: each
//                                 symbol alternates active spells (a trade in
//                                 about a third of the bars, steps of 1-3
//                                 paisa, about 40 bars) and dormant ones (a
//                                 trade in 0.3 % of the bars, about 400
//                                 bars), 8-31 rupees on the paisa grid, a bar
//                                 without a trade keeping the close; the
//                                 SMA-momentum template's whole range
//                                 (BM_ThinWholeRange) beside MACD 12/26/9,
//                                 RSI 14, MACD 3/6/2 and RSI 1 past the
//                                 window (a flat stretch brings MACD minus
//                                 its signal line, and an average loss, near
//                                 0: where the proof cannot decide, the
//                                 answer comes from the template's own steps)
// Each run reports `asked`, the bars at which the strategy was asked.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/data/csv_bars.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::trader_core::backtesting::engine::BacktestConfig;
using norvik::trader_core::backtesting::engine::BacktestEngine;
using norvik::trader_core::strategies::momentum::SMAMomentumStrategy;

constexpr int kSymbols = 10;
constexpr int kSessions = 250;
constexpr int kMinutes = 360;
constexpr std::int64_t kBars = std::int64_t{kSymbols} * kSessions * kMinutes;

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> names = {"OGDC", "PPL", "HBL", "UBL", "MCB",
                                                   "LUCK", "ENGRO", "FFC", "PSO", "MARI"};
    return names;
}

// A file of kSymbols x kSessions x kMinutes one-minute bars (09:30 PKT is
// 04:30 UTC), written once per process into its own temp folder and removed
// at exit. `move(s, m, price)` moves symbol s's price (paisa) at minute m of a
// session and returns the bar's volume; each bar opens at the close before,
// its high and low `wick` paisa beyond the two.
template <class Move>
fs::path write_bars_file(const std::string& name, Move move, std::vector<long> price, long wick) {
    const fs::path dir =
        fs::temp_directory_path() / ("norvik_backtest_bench_" + name + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / (name + ".csv");
    std::ofstream out(p, std::ios::binary);
    out << "timestamp,symbol,open,high,low,close,volume\n";
    std::string chunk;
    char line[160];
    norvik::core::Date day = norvik::core::Date::from_ymd(2025, 1, 1);
    for (int session = 0; session < kSessions;) {
        day = day.add_days(1);
        if (day.weekday() >= 5) continue;
        ++session;
        const std::string date = day.isoformat();
        for (int m = 0; m < kMinutes; ++m) {
            const int hour = 4 + (30 + m) / 60, minute = (30 + m) % 60;
            for (int s = 0; s < kSymbols; ++s) {
                const long open = price[s];
                const int volume = move(s, m, price[s]);
                const long close = price[s];
                const long high = std::max(open, close) + wick, low = std::min(open, close) - wick;
                const int n = std::snprintf(line, sizeof line,
                                            "%sT%02d:%02d:00Z,%s,%ld.%02ld,%ld.%02ld,%ld.%02ld,%ld.%02ld,%d\n",
                                            date.c_str(), hour, minute, symbols()[s].c_str(), open / 100, open % 100,
                                            high / 100, high % 100, low / 100, low % 100, close / 100, close % 100,
                                            volume);
                chunk.append(line, static_cast<std::size_t>(n));
            }
        }
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
    return p;
}

void remove_at_exit(const fs::path& file) {
    static std::vector<fs::path> folders;
    static const bool registered = (std::atexit([] {
                                        for (const fs::path& f : folders) {
                                            std::error_code ec;
                                            fs::remove_all(f, ec);
                                        }
                                    }),
                                    true);
    (void)registered;
    folders.push_back(file.parent_path());
}

// A random walk of steps of up to 40 paisa either way.
const fs::path& bench_file() {
    static const fs::path path = [] {
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<int> step(-40, 40);
        std::vector<long> price(kSymbols, 0);
        for (int s = 0; s < kSymbols; ++s) price[s] = 5'000 + 3'000 * s;
        const fs::path p = write_bars_file(
            "walk",
            [&](int s, int m, long& paisa) {
                paisa = std::max(100L, paisa + step(rng));
                return 100 + (m * 37 + s * 11) % 5000;
            },
            price, 5);
        remove_at_exit(p);
        return p;
    }();
    return path;
}

// Thin names: each symbol alternates active spells (a trade in about a
// third of the bars, each moving the close by 1-3 paisa, 20-60 bars) and
// dormant ones (a trade in 0.3 % of the bars, 200-600 bars), 8-31 rupees; a
// bar without a trade keeps the close and has no volume.
const fs::path& thin_file() {
    static const fs::path path = [] {
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::uniform_int_distribution<int> step(1, 3), active_length(20, 60), dormant_length(200, 600);
        std::uniform_int_distribution<long> first(900, 3000);
        std::vector<long> price(kSymbols);
        for (long& p : price) p = first(rng);
        std::vector<bool> active(kSymbols, false);
        std::vector<int> left(kSymbols, 0);
        const fs::path p = write_bars_file(
            "thin",
            [&](int s, int m, long& paisa) {
                if (left[s] == 0) {
                    active[s] = !active[s];
                    left[s] = active[s] ? active_length(rng) : dormant_length(rng);
                }
                --left[s];
                if (!(u(rng) < (active[s] ? 1.0 / 3.0 : 0.003))) return 0;
                paisa = std::clamp(paisa + (u(rng) < 0.5 ? -1L : 1L) * step(rng), 800L, 3100L);
                return 100 + (m * 37 + s * 11) % 5000;
            },
            price, 0);
        remove_at_exit(p);
        return p;
    }();
    return path;
}

class PerBarSMA : public SMAMomentumStrategy {
public:
    using SMAMomentumStrategy::SMAMomentumStrategy;
    bool precompute_signals_ok() const noexcept override { return false; }
    bool answers_from_last_window() const override { return true; }  // the template's signals
};

// The template's signals over the whole history it is handed, at every bar
// (a derived class does not answer from the last window).
class WindowSMA : public SMAMomentumStrategy {
public:
    using SMAMomentumStrategy::SMAMomentumStrategy;
    bool precompute_signals_ok() const noexcept override { return false; }
};

// Asked at every bar, answers at once.
class HoldAtOnce : public norvik::trader_core::strategies::base::BaseStrategy {
public:
    explicit HoldAtOnce(const SMAMomentumStrategy::Params&) {}
    std::string generate_signal(const std::string&, const norvik::core::Table&) override { return "HOLD"; }
};

template <class Strategy, class Params = SMAMomentumStrategy::Params>
void run_backtest(benchmark::State& state, Params params = SMAMomentumStrategy::Params{.ma_period = 20},
                  const fs::path& file = bench_file()) {
    const BacktestConfig config{.initial_cash = 10'000'000.0, .position_notional = 500'000.0,
                                .enable_detailed_fees = true, .slippage_bps = 2.0, .csv_path = file};
    std::int64_t trades = 0;
    std::size_t rejected = 0, asked = 0;
    for (auto _ : state) {
        BacktestEngine engine(symbols(), std::make_shared<Strategy>(params), config, "bench");
        const auto result = engine.run();
        trades = result["trades_count"].get<std::int64_t>();
        rejected = result["rejected_orders"].size();
        asked = result["bars_asked"].get<std::size_t>();
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * kBars);
    state.counters["trades"] = static_cast<double>(trades);
    state.counters["rejected"] = static_cast<double>(rejected);
    state.counters["asked"] = static_cast<double>(asked);  // bars at which the strategy was asked
}

// First, so that its figure does not depend on the allocator's state the
// backtests leave behind (which of its lists come from reused heap memory
// and which from fresh pages changed with what a backtest happened to free).
void BM_CsvReadManySymbols(benchmark::State& state) {
    const norvik::data::csv_bars::CSVDataProvider provider(bench_file());
    for (auto _ : state) benchmark::DoNotOptimize(provider.get_historical_many(symbols()));
    state.SetItemsProcessed(state.iterations() * kBars);
}
BENCHMARK(BM_CsvReadManySymbols)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BacktestWholeRange(benchmark::State& state) { run_backtest<SMAMomentumStrategy>(state); }
BENCHMARK(BM_BacktestWholeRange)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BacktestBarByBar(benchmark::State& state) { run_backtest<PerBarSMA>(state); }
BENCHMARK(BM_BacktestBarByBar)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BacktestBarByBarFirstRun(benchmark::State& state) { run_backtest<PerBarSMA>(state); }
BENCHMARK(BM_BacktestBarByBarFirstRun)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BacktestBarByBarHold(benchmark::State& state) { run_backtest<HoldAtOnce>(state); }
BENCHMARK(BM_BacktestBarByBarHold)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BacktestBarByBarWindow(benchmark::State& state) { run_backtest<WindowSMA>(state); }
BENCHMARK(BM_BacktestBarByBarWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

namespace intraday = norvik::trader_core::strategies::intraday;

void BM_BacktestOpeningRange(benchmark::State& state) {
    run_backtest<intraday::OpeningRangeBreakoutStrategy>(state, intraday::OpeningRangeBreakoutStrategy::Params{});
}
BENCHMARK(BM_BacktestOpeningRange)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BacktestSessionVwap(benchmark::State& state) {
    run_backtest<intraday::VWAPIntradayStrategy>(state, intraday::VWAPIntradayStrategy::Params{});
}
BENCHMARK(BM_BacktestSessionVwap)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BacktestMacdPastWindow(benchmark::State& state) {
    using norvik::trader_core::strategies::momentum::MACDCrossoverStrategy;
    run_backtest<MACDCrossoverStrategy>(state, MACDCrossoverStrategy::Params{});
}
BENCHMARK(BM_BacktestMacdPastWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BacktestRsiPastWindow(benchmark::State& state) {
    using norvik::trader_core::strategies::momentum::RSIMomentumStrategy;
    run_backtest<RSIMomentumStrategy>(state, RSIMomentumStrategy::Params{});
}
BENCHMARK(BM_BacktestRsiPastWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ---- A thin name's file ----------------------------------------------------------------

void BM_ThinWholeRange(benchmark::State& state) {
    run_backtest<SMAMomentumStrategy>(state, SMAMomentumStrategy::Params{.ma_period = 20}, thin_file());
}
BENCHMARK(BM_ThinWholeRange)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ThinMacdPastWindow(benchmark::State& state) {
    using norvik::trader_core::strategies::momentum::MACDCrossoverStrategy;
    run_backtest<MACDCrossoverStrategy>(state, MACDCrossoverStrategy::Params{}, thin_file());
}
BENCHMARK(BM_ThinMacdPastWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ThinRsiPastWindow(benchmark::State& state) {
    using norvik::trader_core::strategies::momentum::RSIMomentumStrategy;
    run_backtest<RSIMomentumStrategy>(state, RSIMomentumStrategy::Params{}, thin_file());
}
BENCHMARK(BM_ThinRsiPastWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ThinMacdShortPastWindow(benchmark::State& state) {
    using norvik::trader_core::strategies::momentum::MACDCrossoverStrategy;
    run_backtest<MACDCrossoverStrategy>(
        state, MACDCrossoverStrategy::Params{.fast_period = 3, .slow_period = 6, .signal_period = 2}, thin_file());
}
BENCHMARK(BM_ThinMacdShortPastWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ThinRsiShortPastWindow(benchmark::State& state) {
    using norvik::trader_core::strategies::momentum::RSIMomentumStrategy;
    run_backtest<RSIMomentumStrategy>(state, RSIMomentumStrategy::Params{.period = 1}, thin_file());
}
BENCHMARK(BM_ThinRsiShortPastWindow)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
