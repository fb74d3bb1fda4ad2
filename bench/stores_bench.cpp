// Throughput of the SQLite stores with one connection per operation: the TTL
// cache's get and set, and the signal store's enqueue. Run by hand:
//   bench_stores --benchmark_counters_tabular=true
// Each figure includes opening and closing the database file.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "norvik/data/ttl_cache.hpp"
#include "norvik/trader_core/execution/signal_store.hpp"
#include "norvik/utils/logger.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::DateTime;

// A private folder under the system temp directory, removed at the end.
class ScratchDir {
public:
    // mkdtemp writes the unique suffix over the six X's in place, so it needs the string's own
    // writable buffer, and path_ can be taken from it only after the call. Without a folder no
    // benchmark can run, hence the abort.
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "norvik-bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    // The error_code overload reports a failed removal through ec instead of throwing from the
    // destructor; a folder that can't be removed is left behind.
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

norvik::core::json::Json sample_quote() {
    norvik::core::json::Json quote = norvik::core::json::Json::object();
    quote["symbol"] = "OGDC";
    quote["price"] = 231.45;
    quote["bid"] = 231.4;
    quote["ask"] = 231.5;
    quote["volume"] = 1250300;
    quote["timestamp"] = "2025-01-06T10:15:00+05:00";
    return quote;
}

// Keys cycle through quote:0 to quote:999, so iteration 1000 writes quote:0 again and the number
// of distinct keys stays bounded however long the run is.
void BM_CacheSet(benchmark::State& state) {
    // Declared before the cache so that it is destroyed after it: the folder goes only once the
    // cache object is gone.
    ScratchDir dir;
    norvik::data::ttl_cache::TtlCache cache((dir.path() / "cache.db").string());
    const auto quote = sample_quote();
    std::int64_t i = 0;
    for (auto _ : state) {
        cache.set("quote:" + std::to_string(i++ % 1000), quote, 60);
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Rates are taken over wall time, so waits on the disk count; CPU time would leave them out.
BENCHMARK(BM_CacheSet)->UseRealTime();

void BM_CacheGetHit(benchmark::State& state) {
    ScratchDir dir;
    norvik::data::ttl_cache::TtlCache cache((dir.path() / "cache.db").string());
    const auto quote = sample_quote();
    // Stores, outside the timed loop, the same 1,000 keys the loop asks for. The TTL of an hour
    // keeps them from expiring during a run of ordinary length, which would turn hits into misses.
    for (int i = 0; i < 1000; ++i) cache.set("quote:" + std::to_string(i), quote, 3600);
    std::int64_t i = 0;
    for (auto _ : state) {
        auto hit = cache.get("quote:" + std::to_string(i++ % 1000));
        benchmark::DoNotOptimize(hit);
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CacheGetHit)->UseRealTime();

void BM_CacheGetMiss(benchmark::State& state) {
    ScratchDir dir;
    norvik::data::ttl_cache::TtlCache cache((dir.path() / "cache.db").string());
    for (auto _ : state) {
        auto miss = cache.get("absent");
        benchmark::DoNotOptimize(miss);
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CacheGetMiss)->UseRealTime();

void BM_SignalEnqueue(benchmark::State& state) {
    ScratchDir dir;
    // The store's console line goes to standard output; keep it off the report.
    std::ostringstream out, err;
    // Holds for the scope in which the store is built and used, so it comes after the streams it
    // is given and before the store.
    norvik::utils::logger::ScopedConsole console(out, err, false);
    norvik::trader_core::execution::signal_store::SignalStore store({.db_path = dir.path() / "signals.db"});
    const DateTime start = DateTime::utc(2025, 1, 6, 4, 0);
    std::int64_t i = 0;
    for (auto _ : state) {
        store.enqueue_signal({.symbol = "OGDC",
                              .side = "BUY",
                              .strategy_signal = "BUY",
                              .bias = "buy",
                              .generated_at = start + std::chrono::seconds(i++),
                              .signal_price = 231.45,
                              .vwap = 230.9,
                              .target_qty = 500});
        // The call above has already advanced i, so the captured text is first dropped after 4,096
        // signals, then every 4,096, which keeps the buffer from growing with the run.
        if (i % 4096 == 0) out.str({});
    }
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignalEnqueue)->UseRealTime();

}  // namespace
