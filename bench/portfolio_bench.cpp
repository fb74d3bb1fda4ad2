// The portfolio store and its metrics as the engine drives them. Run by hand:
//   bench_portfolio --benchmark_counters_tabular=true
// Stores are files in a temp folder (WAL, synchronous=NORMAL, as shipped).
// Also what keeps a killed run's log to its file costs: a fill in a store of
// 5,000 fills (a log generation's record written at each restart of the
// log), the record of a 100 MB store's log generation by a pass over the
// whole file, and an open (its quick_check) at 5,000 and 100,000 fills.

#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"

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
    fs::path file(const char* name) const { return path_ / name; }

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

// `n` fills of one symbol, as the engine records them.
void record_fills(PortfolioService& store, std::int64_t n, DateTime& t) {
    for (std::int64_t i = 0; i < n; ++i) {
        t += std::chrono::milliseconds(50);
        const bool buy = (i % 3) != 2;
        store.record_trade(
            {.ts = t, .symbol = "OGDC", .side = buy ? "BUY" : "SELL", .quantity = 10, .price = 100.0, .fees = 0.5});
    }
}

// One fill in a store that holds 5,000 (the log restarts every ~1,300
// fills: each restart writes the log generation's record first).
void BM_FillAtFiveThousandFills(benchmark::State& state) {
    ScratchDir dir;
    auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = dir.url("fills.db")});
    DateTime t = start();
    record_fills(*store, 5'000, t);
    for (auto _ : state) record_fills(*store, 1, t);
    state.counters["fills_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FillAtFiveThousandFills)->Unit(benchmark::kMicrosecond);

// The record of a log generation of a store of 100 MB made by a pass over
// the whole file (a digest of each of its 25,600 pages, written and synced
// into the lock file), as the store's VFS makes the first log's after an
// open, read through SQLite's own file. (A restart's record is the previous
// one updated from the ending generation's frames: bench_store_log.)
void BM_LogRecordOf100MbStore(benchmark::State& state) {
    ScratchDir dir;
    const fs::path file = dir.file("big.db");
    {
        auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = dir.url("big.db")});
    }
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE ballast(b BLOB)");
        for (int i = 0; i < 100; ++i) db.exec("INSERT INTO ballast VALUES (randomblob(1000000))");
    }
    // The database file as SQLite opened it; the "log" whose old header is
    // read is that same file (no log header: no old generation to keep).
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    sqlite3_file* database_file = nullptr;
    sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &database_file);
    db.execAndGet("SELECT COUNT(*) FROM sqlite_master");  // opens the file
    const std::string log_name = file.string() + "-wal";
    sqlite3_int64 size = 0;
    database_file->pMethods->xFileSize(database_file, &size);
    unsigned char header[32] = {0x37, 0x7f, 0x06, 0x82, 0x00, 0x2d, 0xe2, 0x18, 0x00, 0x00, 0x10, 0x00};
    std::uint32_t salt = 1;
    for (auto _ : state) {
        ++salt;
        for (int b = 0; b < 4; ++b) header[16 + b] = static_cast<unsigned char>(salt >> (24 - 8 * b));
        if (norvik::trader_core::portfolio::service::detail::record_log_start(log_name.c_str(), database_file,
                                                                             database_file, header) != SQLITE_OK) {
            state.SkipWithError("the record failed");
            break;
        }
    }
    state.counters["store_MB"] = double(size) / 1e6;
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_LogRecordOf100MbStore)->Unit(benchmark::kMillisecond);

// A store's open (the claim, its quick_check, the book read into memory)
// at 5,000 and 100,000 fills; and its quick_check alone.
void BM_OpenStore(benchmark::State& state) {
    ScratchDir dir;
    {
        auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = dir.url("open.db")});
        DateTime t = start();
        record_fills(*store, state.range(0), t);
    }
    for (auto _ : state) {
        auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = dir.url("open.db")});
        benchmark::DoNotOptimize(store.get());
    }
    state.counters["store_MB"] = double(fs::file_size(dir.file("open.db"))) / 1e6;
}
BENCHMARK(BM_OpenStore)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_QuickCheck(benchmark::State& state) {
    ScratchDir dir;
    {
        auto store = PortfolioService::open({.initial_cash = 1e12, .db_url = dir.url("check.db")});
        DateTime t = start();
        record_fills(*store, state.range(0), t);
    }
    SQLite::Database db(dir.file("check.db").string(), SQLite::OPEN_READONLY);
    for (auto _ : state) benchmark::DoNotOptimize(db.execAndGet("PRAGMA quick_check(1)").getString());
}
BENCHMARK(BM_QuickCheck)->Arg(5'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
