// Full-range signals of the intraday templates over 1M one-minute bars
// (09:30-15:30 sessions, about 2770 of them), with UTC time stamps as the
// engine hands them (each converted to the exchange zone) and with naive
// exchange-local ones. The per_row counter is the time per row; the goal is
// under 30 ns per row on one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/strategies/intraday.hpp"

namespace {

using norvik::core::Column;
using norvik::core::DateTime;
using norvik::core::Table;
namespace intraday = norvik::trader_core::strategies::intraday;

constexpr std::size_t kRows = 1'000'000;
// Both ends of the session count: 09:30 to 15:30 is 360 minutes, so 361 bars. A million rows make
// 2,770 full sessions (999,970 rows) and 30 bars of one more.
constexpr int kBarsPerSession = 361;

// The generator's seed is fixed, so the aware and naive tables hold the same prices and volumes
// and differ only in their time stamps.
Table minute_bars(bool aware) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> step(0.0, 0.05);
    std::vector<DateTime> ts;
    std::vector<double> open, high, low, close, volume;
    ts.reserve(kRows);
    double p = 100.0;
    // 09:30 Karachi is 04:30 UTC.
    const DateTime first = aware ? DateTime::utc(2015, 1, 5, 4, 30) : DateTime::naive(2015, 1, 5, 9, 30);
    for (std::size_t i = 0; i < kRows; ++i) {
        const auto day = static_cast<std::int64_t>(i / kBarsPerSession);
        const auto minute = static_cast<int>(i % kBarsPerSession);
        // Row 361 gives day 1, minute 0: the next calendar day's first bar. Weekends are not
        // skipped.
        ts.push_back(first.add_days(day) + std::chrono::minutes(minute));
        const double o = p;
        // The floor of 1.0 keeps the random walk from reaching zero or below.
        p = std::max(1.0, p + step(rng));
        open.push_back(o);
        close.push_back(p);
        high.push_back(std::max(o, p) + 0.02);
        low.push_back(std::min(o, p) - 0.02);
        // Runs through 1000 to 1499 in a fixed pattern: row 14 gives 518 % 500 = 18, so 1018.
        volume.push_back(1000.0 + static_cast<double>((i * 37) % 500));
    }
    return Table{{"ts", Column::datetimes(std::move(ts))}, {"open", Column::reals(std::move(open))},
                 {"high", Column::reals(std::move(high))}, {"low", Column::reals(std::move(low))},
                 {"close", Column::reals(std::move(close))}, {"volume", Column::reals(std::move(volume))}};
}

// The first call builds both tables, whichever is asked for. run() calls this ahead of its loop,
// so the building is not timed, and the reference stays good until the program ends.
const Table& bars(bool aware) {
    static const Table utc = minute_bars(true);
    static const Table naive = minute_bars(false);
    return aware ? utc : naive;
}

template <class S>
void run(benchmark::State& state, S strategy) {
    const Table& t = bars(state.range(0) != 0);
    for (auto _ : state) {
        // `out` is destroyed at the end of each pass, so freeing the result table counts in the
        // time.
        Table out = strategy.generate_signals(t);
        benchmark::DoNotOptimize(out);
    }
    // The flags multiply the rows by the iterations, divide by the elapsed time and invert that,
    // which leaves seconds per row: a pass of 25 ms over 1,000,000 rows shows as 25 ns.
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(kRows),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    state.SetLabel(state.range(0) != 0 ? "utc stamps" : "naive stamps");
}

void BM_OpeningRangeBreakout(benchmark::State& state) { run(state, intraday::OpeningRangeBreakoutStrategy()); }
void BM_Gap(benchmark::State& state) { run(state, intraday::GapStrategy({.gap_threshold_pct = 0.1})); }
void BM_SessionVwap(benchmark::State& state) { run(state, intraday::VWAPIntradayStrategy()); }
void BM_TimeOfDayMomentum(benchmark::State& state) { run(state, intraday::TimeOfDayMomentumStrategy()); }

BENCHMARK(BM_OpeningRangeBreakout)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionVwap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeOfDayMomentum)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
