// Column operations per row over 1M rows, and table copies at two row counts
// (a copy shares the column buffers, so its cost must not grow with rows).
// The per_row counter is the time per row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "norvik/core/series.hpp"
#include "norvik/core/table.hpp"

namespace {

using norvik::core::Column;
using norvik::core::Table;
namespace series = norvik::core::series;

constexpr std::size_t kRows = 1'000'000;

// A random walk of prices with two decimals.
std::vector<double> prices(std::size_t n) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.5);
    std::vector<double> v(n);
    double p = 100.0;
    for (double& x : v) {
        p = std::max(1.0, p + step(rng));
        x = std::round(p * 100.0) / 100.0;
    }
    return v;
}

void per_row(benchmark::State& state, std::size_t rows) {
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(rows),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_RollingMean(benchmark::State& state) {
    auto x = prices(kRows);
    for (auto _ : state) benchmark::DoNotOptimize(series::rolling_mean(x, state.range(0)));
    per_row(state, kRows);
}
BENCHMARK(BM_RollingMean)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// Values off the paisa grid (typical prices (high + low + close) / 3): the
// windows' exact sums of the doubles themselves.
void BM_RollingMeanOffGrid(benchmark::State& state) {
    auto x = prices(kRows);
    for (double& v : x) v /= 3.0;
    for (auto _ : state) benchmark::DoNotOptimize(series::rolling_mean(x, state.range(0)));
    per_row(state, kRows);
}
BENCHMARK(BM_RollingMeanOffGrid)->Arg(20)->Unit(benchmark::kMillisecond);

// 100 + a cumulative sum of normal steps (sd 0.5), not rounded or clamped. The
// seed is one whose walk crosses zero (1,055 times, between -388 and 232, as
// numpy's walk of bench/compare/ does), so windows hold values of every size
// down to the very small.
std::vector<double> walk(std::size_t n) {
    std::mt19937_64 rng(38);
    std::normal_distribution<double> step(0.0, 0.5);
    std::vector<double> v(n);
    double p = 100.0;
    for (double& x : v) x = p += step(rng);
    return v;
}

// The two-decimal prices' walk, kept at 1 and above, not rounded: positive
// prices off the grid.
std::vector<double> positive_walk(std::size_t n) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> step(0.0, 0.5);
    std::vector<double> v(n);
    double p = 100.0;
    for (double& x : v) x = p = std::max(1.0, p + step(rng));
    return v;
}

// Period returns of the two-decimal prices: values around zero, both signs.
std::vector<double> returns(std::size_t n) {
    const std::vector<double> p = prices(n + 1);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = p[i + 1] / p[i] - 1.0;
    return v;
}

// Rolling means of 20 over series of other shapes (the two-decimal prices
// are BM_RollingMean/20).
void rolling_mean_of(benchmark::State& state, const std::vector<double>& x) {
    for (auto _ : state) benchmark::DoNotOptimize(series::rolling_mean(x, 20));
    per_row(state, kRows);
}

void BM_RollingMeanWalkCrossingZero(benchmark::State& state) { rolling_mean_of(state, walk(kRows)); }
BENCHMARK(BM_RollingMeanWalkCrossingZero)->Unit(benchmark::kMillisecond);

void BM_RollingMeanPositiveOffGrid(benchmark::State& state) { rolling_mean_of(state, positive_walk(kRows)); }
BENCHMARK(BM_RollingMeanPositiveOffGrid)->Unit(benchmark::kMillisecond);

// The same with one value of 1e-6 at row 1,000.
void BM_RollingMeanTinyValueEarly(benchmark::State& state) {
    std::vector<double> x = positive_walk(kRows);
    x[1000] = 1e-6;
    rolling_mean_of(state, x);
}
BENCHMARK(BM_RollingMeanTinyValueEarly)->Unit(benchmark::kMillisecond);

void BM_RollingMeanReturns(benchmark::State& state) { rolling_mean_of(state, returns(kRows)); }
BENCHMARK(BM_RollingMeanReturns)->Unit(benchmark::kMillisecond);

void BM_RollingStd(benchmark::State& state) {
    auto x = prices(kRows);
    for (auto _ : state) benchmark::DoNotOptimize(series::rolling_std(x, state.range(0)));
    per_row(state, kRows);
}
BENCHMARK(BM_RollingStd)->Arg(20)->Unit(benchmark::kMillisecond);

// Standard deviations of 20 over the shapes of the means above (the
// two-decimal prices are BM_RollingStd/20): windows off the grid.
void rolling_std_of(benchmark::State& state, const std::vector<double>& x) {
    for (auto _ : state) benchmark::DoNotOptimize(series::rolling_std(x, 20));
    per_row(state, kRows);
}

void BM_RollingStdWalkCrossingZero(benchmark::State& state) { rolling_std_of(state, walk(kRows)); }
BENCHMARK(BM_RollingStdWalkCrossingZero)->Unit(benchmark::kMillisecond);

void BM_RollingStdPositiveOffGrid(benchmark::State& state) { rolling_std_of(state, positive_walk(kRows)); }
BENCHMARK(BM_RollingStdPositiveOffGrid)->Unit(benchmark::kMillisecond);

// The same with one value of 1e-6 at row 1,000.
void BM_RollingStdTinyValueEarly(benchmark::State& state) {
    std::vector<double> x = positive_walk(kRows);
    x[1000] = 1e-6;
    rolling_std_of(state, x);
}
BENCHMARK(BM_RollingStdTinyValueEarly)->Unit(benchmark::kMillisecond);

void BM_RollingStdReturns(benchmark::State& state) { rolling_std_of(state, returns(kRows)); }
BENCHMARK(BM_RollingStdReturns)->Unit(benchmark::kMillisecond);

void BM_EwmMean(benchmark::State& state) {
    auto x = prices(kRows);
    for (auto _ : state) benchmark::DoNotOptimize(series::ewm_mean_span(x, 12));
    per_row(state, kRows);
}
BENCHMARK(BM_EwmMean)->Unit(benchmark::kMillisecond);

void BM_RollingMax(benchmark::State& state) {
    auto x = prices(kRows);
    for (auto _ : state) benchmark::DoNotOptimize(series::rolling_max(x, state.range(0)));
    per_row(state, kRows);
}
BENCHMARK(BM_RollingMax)->Arg(14)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_TableCopy(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    auto x = prices(rows);
    Table t{{"ts", Column::ints(std::vector<std::int64_t>(rows, 1))},
            {"open", Column::reals(x)},
            {"high", Column::reals(x)},
            {"low", Column::reals(x)},
            {"close", Column::reals(x)},
            {"volume", Column::ints(std::vector<std::int64_t>(rows, 100))}};
    for (auto _ : state) {
        Table copy = t;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_TableCopy)->Arg(1'000)->Arg(1'000'000);

// A copy whose every column is then made private (each column's values are
// copied): one date-time and five real columns.
void BM_TableDeepCopy(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    auto x = prices(rows);
    std::vector<norvik::core::DateTime> ts(rows);
    for (std::size_t i = 0; i < rows; ++i)
        ts[i] = norvik::core::DateTime::from_unix_micros(static_cast<std::int64_t>(i) * 60'000'000);
    Table t{{"ts", Column::datetimes(std::move(ts))},
            {"open", Column::reals(x)},
            {"high", Column::reals(x)},
            {"low", Column::reals(x)},
            {"close", Column::reals(x)},
            {"volume", Column::reals(x)}};
    for (auto _ : state) {
        Table copy = t;
        copy.mutable_column("ts").set(0, norvik::core::DateTime::from_unix_micros(0));
        for (const char* name : {"open", "high", "low", "close", "volume"})
            benchmark::DoNotOptimize(copy.mutable_column(name).mutable_reals().data());
        benchmark::DoNotOptimize(copy);
    }
    per_row(state, rows);
}
BENCHMARK(BM_TableDeepCopy)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
