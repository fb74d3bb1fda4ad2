// The portfolio store and its metrics as the engine drives them. Run by hand:
//   bench_portfolio --benchmark_counters_tabular=true
// Stores are files in a temp folder (WAL, synchronous=NORMAL, as shipped).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::DateTime;
using norvik::trader_core::portfolio::service::PortfolioService;
using norvik::trader_core::portfolio::service::PriceMap;
namespace metrics = norvik::trader_core::portfolio::metrics;

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "norvik-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string url(const char* name) const { return "sqlite:///" + (path_ / name).string(); }

private:
    fs::path path_;
};

DateTime start() { return DateTime::naive(2025, 1, 6, 9, 30).with_offset(std::chrono::hours(5)); }

// One fill plus the revaluation the heartbeat makes after it (ticks 50 ms
// apart, so one equity point in twenty is stored).
void BM_RecordTradeAndRevalue(benchmark::State& state) {
    ScratchDir dir;
    auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = dir.url("fills.db")});
    DateTime t = start();
    std::int64_t i = 0;
    for (auto _ : state) {
        t += std::chrono::milliseconds(50);
        const bool buy = (i++ % 3) != 2;
        store->record_trade(
            {.ts = t, .symbol = "OGDC", .side = buy ? "BUY" : "SELL", .quantity = 10, .price = 100.0, .fees = 0.5});
        store->revalue_and_snapshot(t, PriceMap{{"OGDC", 100.0 + double(i % 7)}});
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fills_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordTradeAndRevalue);

void BM_GetSummaryFiftyPositions(benchmark::State& state) {
    ScratchDir dir;
    auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = dir.url("summary.db")});
    PriceMap marks;
    for (int k = 0; k < 50; ++k) {
        const std::string symbol = "SYM" + std::to_string(k);
        store->record_trade({.ts = start(), .symbol = symbol, .side = "BUY", .quantity = 100, .price = 50.0 + k});
        marks.set(symbol, 51.0 + k);
    }
    store->revalue_and_snapshot(start(), marks);
    for (auto _ : state) benchmark::DoNotOptimize(store->get_summary());
}
BENCHMARK(BM_GetSummaryFiftyPositions)->Unit(benchmark::kMicrosecond);

void BM_ComputePortfolioMetrics(benchmark::State& state) {
    ScratchDir dir;
    auto store = PortfolioService::open({.initial_cash = 1e9, .allow_short = true, .db_url = dir.url("metrics.db")});
    DateTime t = start();
    for (int k = 0; k < 200; ++k) {
        store->record_trade({.ts = t,
                             .symbol = "SYM" + std::to_string(k % 10),
                             .side = k % 4 == 3 ? "SELL" : "BUY",
                             .quantity = 10,
                             .price = 100.0 + k % 9});
    }
    PriceMap marks;
    for (int k = 0; k < 10; ++k) marks.set("SYM" + std::to_string(k), 100.0);
    for (int p = 0; p < 5'000; ++p) {
        t += std::chrono::minutes(1);  // spans several days
        marks.set("SYM" + std::to_string(p % 10), 95.0 + p % 11);
        store->revalue_and_snapshot(t, marks);
    }
    const metrics::MetricsRequest request{.timestamp = t, .latest_prices = marks};
    for (auto _ : state) benchmark::DoNotOptimize(metrics::compute_portfolio_metrics(*store, request));
}
BENCHMARK(BM_ComputePortfolioMetrics)->Unit(benchmark::kMicrosecond);

}  // namespace
