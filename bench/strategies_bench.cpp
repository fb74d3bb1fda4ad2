// Strategy templates: generate_signals over 1M bars for each template with its
// default parameters, and the per-bar generate_signal of SMA momentum over a
// 1,000-bar history (the cost of one engine call). The per_row counter is the
// time per row.
//
// Each 1M-row call fills result columns of 8 MB each. Blocks that size,
// handed back to glibc, go back to the kernel, and touching fresh ones costs
// a page fault per 4 KiB; the table's block cache (norvik/core/block_cache.hpp)
// keeps the blocks of freed columns for the next call instead, so from the
// second iteration on the calls reuse mapped memory and no allocator
// tunables are needed. The first call still pays the faults: run with
// --benchmark_min_time=0.001 to see it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "norvik/core/table.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"

namespace {

using norvik::core::Column;
using norvik::core::Table;
using norvik::trader_core::strategies::base::BaseStrategy;
namespace momentum = norvik::trader_core::strategies::momentum;
namespace reversal = norvik::trader_core::strategies::reversal;

constexpr std::size_t kRows = 1'000'000;

// A random walk of OHLCV bars with two-decimal prices.
Table bars(std::size_t n) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.5);
    std::uniform_real_distribution<double> wick(0.0, 0.4);
    std::uniform_int_distribution<std::int64_t> volume(0, 5000);
    std::vector<double> open(n), high(n), low(n), close(n);
    std::vector<std::int64_t> ts(n), vol(n);
    double p = 100.0;
    for (std::size_t i = 0; i < n; ++i) {
        open[i] = std::round(p * 100.0) / 100.0;
        p = std::max(1.0, p + step(rng));
        close[i] = std::round(p * 100.0) / 100.0;
        high[i] = std::round((std::max(open[i], close[i]) + wick(rng)) * 100.0) / 100.0;
        low[i] = std::round((std::min(open[i], close[i]) - wick(rng)) * 100.0) / 100.0;
        ts[i] = static_cast<std::int64_t>(60 * i);
        vol[i] = volume(rng);
    }
    return Table{{"timestamp", Column::ints(std::move(ts))}, {"open", Column::reals(std::move(open))},
                 {"high", Column::reals(std::move(high))},   {"low", Column::reals(std::move(low))},
                 {"close", Column::reals(std::move(close))}, {"volume", Column::ints(std::move(vol))}};
}

const Table& million_bars() {
    static const Table t = bars(kRows);
    return t;
}

void per_row(benchmark::State& state, std::size_t rows) {
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(rows),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

template <class T>
void BM_GenerateSignals(benchmark::State& state) {
    const Table& input = million_bars();
    T strategy;
    for (auto _ : state) benchmark::DoNotOptimize(strategy.generate_signals(input));
    per_row(state, kRows);
}

BENCHMARK(BM_GenerateSignals<momentum::SMAMomentumStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::DualSMAMomentumStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::RSIMomentumStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::MACDCrossoverStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::StochasticStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::WilliamsRStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::CCIStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::ATRBreakoutStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<momentum::OBVMomentumStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<reversal::BollingerReversalStrategy>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSignals<reversal::VWAPReversionStrategy>)->Unit(benchmark::kMillisecond);

void BM_SmaGenerateSignalPerBar(benchmark::State& state) {
    const Table history = bars(1000);
    momentum::SMAMomentumStrategy strategy;
    for (auto _ : state) benchmark::DoNotOptimize(strategy.generate_signal("HBL", history));
    per_row(state, history.num_rows());
}
BENCHMARK(BM_SmaGenerateSignalPerBar)->Unit(benchmark::kMicrosecond);

}  // namespace
