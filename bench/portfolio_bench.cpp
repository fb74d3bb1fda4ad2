// The portfolio store and its metrics as the engine drives them. Run by hand:
//   bench_portfolio --benchmark_counters_tabular=true
// Stores are files in a temp folder (WAL, synchronous=NORMAL, as shipped).
// Also what keeps a killed run's log to its file costs: a fill in a store of
// 5,000 fills (a log generation's record written at each restart of the
// log), the record of a 100 MB store's log generation by a pass over the
// whole file, the fills after an open at 1 MB to 1 GB (BM_FillsAfterOpen,
// below) and after a read held beside 20,000 fills (BM_FillsAfterHeldRead),
// the fill that restarts the log of a store smaller than a log generation
// (BM_RestartFill),
// an open (its quick_check) at 5,000 and 100,000 fills, and an open beside
// a log whose lock file holds no record (BM_OpenWithoutRecord).

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::DateTime;
using norvik::trader_core::portfolio::service::PortfolioService;
using norvik::trader_core::portfolio::service::PriceMap;
namespace metrics = norvik::trader_core::portfolio::metrics;
namespace detail = norvik::trader_core::portfolio::service::detail;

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
// one updated from the ending generation's frames: BM_FillsAfterOpen.)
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

// What a log generation's record costs as the store grows (it writes stores
// of up to 1 GB into the temp folder; filter it out for a quick run).
// BM_FillsAfterOpen/<MB>: a store of that size (a run's fills and a long
// equity curve, one point a second, prices off any grid) is opened, takes
// its first write (the first log generation after the open: its record is
// one pass of the file), then 3,000 fills, in which the log restarts about
// twice (every 4,000 log pages). Counters, each the mean over iterations:
//   open_ms             the open (claim, quick_check, book read)
//   first_write_ms      the first fill after the open
//   restart_fill_ms     the costliest fill whose commit started a new log
//                       generation (its record written), after the first
//   costliest_fill_ms   the costliest of the 3,000 fills, wall
//   costliest_cpu_ms    the same, the thread's CPU time
// Restarts are told by the record hook (service_detail.hpp).

std::shared_ptr<PortfolioService> open_file_store(const fs::path& file) {
    return PortfolioService::open({.initial_cash = 1e12, .db_url = "sqlite:///" + file.string()});
}

// A price off any grid, near `around`.
double off_grid(std::mt19937_64& random, double around) {
    return around * (1.0 + std::uniform_real_distribution<double>(-0.02, 0.02)(random));
}

void fill_off_grid(PortfolioService& store, std::mt19937_64& random, DateTime& t, std::int64_t i) {
    t += std::chrono::milliseconds(50);
    const bool buy = (i % 3) != 2;
    store.record_trade({.ts = t,
                        .symbol = i % 2 ? "OGDC" : "PPL",
                        .side = buy ? "BUY" : "SELL",
                        .quantity = buy ? 20.0 : 10.0,
                        .price = off_grid(random, i % 2 ? 231.45 : 118.7),
                        .fees = 0.5});
}

// A store of about `megabytes` MB in `dir`: 2,000 fills and revaluations
// through the store, then an equity curve of one point a second (as a run
// stores while it values its positions between bars) written through
// SQLite, 10,000 points a transaction, until the file has that size. Closed, its log
// folded in.
fs::path make_store(const ScratchDir& dir, int megabytes) {
    const fs::path file = dir.file(("store-" + std::to_string(megabytes) + "mb.db").c_str());
    std::mt19937_64 random(static_cast<std::uint64_t>(megabytes));
    DateTime t = start();
    {
        auto store = open_file_store(file);
        for (std::int64_t i = 0; i < 2'000; ++i) {
            fill_off_grid(*store, random, t, i);
            store->revalue_and_snapshot(
                t, PriceMap{{"OGDC", off_grid(random, 231.45)}, {"PPL", off_grid(random, 118.7)}});
        }
    }
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode=DELETE");
    db.exec("PRAGMA synchronous=OFF");
    const auto target = static_cast<std::uintmax_t>(megabytes) * 1'000'000;
    SQLite::Statement add(db, "INSERT INTO equity_points (ts, day, equity, cash, positions_value) "
                              "VALUES (?, ?, ?, ?, ?)");
    DateTime at = t;
    while (fs::file_size(file) < target) {
        db.exec("BEGIN");
        for (int i = 0; i < 10'000; ++i) {
            at += std::chrono::seconds(1);
            const double cash = off_grid(random, 9.0e11), positions = off_grid(random, 1.0e11);
            add.bind(1, at.isoformat());
            add.bind(2, at.isoformat().substr(0, 10));
            add.bind(3, cash + positions);
            add.bind(4, cash);
            add.bind(5, positions);
            add.exec();
            add.reset();
        }
        db.exec("COMMIT");
    }
    db.exec("PRAGMA journal_mode=WAL");
    return file;
}

// The stores, made once for the program's run.
const fs::path& store_of(int megabytes) {
    static ScratchDir dir;
    static std::map<int, fs::path> made;
    auto it = made.find(megabytes);
    if (it == made.end()) it = made.emplace(megabytes, make_store(dir, megabytes)).first;
    return it->second;
}

std::atomic<std::int64_t> records{0};
void count_record() { records.fetch_add(1); }

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double since_ms(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

void BM_FillsAfterOpen(benchmark::State& state) {
    const fs::path& file = store_of(static_cast<int>(state.range(0)));
    detail::set_log_record_hook(count_record);
    std::mt19937_64 random(7);
    DateTime t = start() + std::chrono::hours(24 * 3650);
    double open_ms = 0, first_ms = 0, restart_ms = 0, costliest_ms = 0, costliest_cpu_ms = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
        const auto opening = std::chrono::steady_clock::now();
        auto store = open_file_store(file);
        open_ms += since_ms(opening);
        const auto first = std::chrono::steady_clock::now();
        fill_off_grid(*store, random, t, i++);
        first_ms += since_ms(first);
        double restart = 0, costliest = 0, costliest_cpu = 0;
        for (int k = 0; k < 3'000; ++k) {
            const std::int64_t before = records.load();
            const double cpu = thread_cpu_ms();
            const auto wall = std::chrono::steady_clock::now();
            fill_off_grid(*store, random, t, i++);
            const double took = since_ms(wall);
            costliest = std::max(costliest, took);
            costliest_cpu = std::max(costliest_cpu, thread_cpu_ms() - cpu);
            if (records.load() != before) restart = std::max(restart, took);
        }
        restart_ms += restart;
        costliest_ms += costliest;
        costliest_cpu_ms += costliest_cpu;
    }
    detail::set_log_record_hook(nullptr);
    const auto mean = [&](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
    state.counters["store_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    state.counters["open_ms"] = mean(open_ms);
    state.counters["first_write_ms"] = mean(first_ms);
    state.counters["restart_fill_ms"] = mean(restart_ms);
    state.counters["costliest_fill_ms"] = mean(costliest_ms);
    state.counters["costliest_cpu_ms"] = mean(costliest_cpu_ms);
}
BENCHMARK(BM_FillsAfterOpen)->Arg(1)->Arg(100)->Arg(200)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

// BM_FillsAfterHeldRead/<MB>: a store of that size (as BM_FillsAfterOpen's)
// opened and its first write taken, then a read held open by another
// connection (a database viewer: SQLite's own VFS) beside 20,000 fills, so
// the log grows past the file and keeps that size while the store is open
// (SQLite never shrinks it); the read let go, then 4,000 fills. Counters
// over those 4,000, each the mean over iterations: restart_fill_ms,
// costliest_fill_ms and costliest_cpu_ms as BM_FillsAfterOpen's;
// later_cpu_ms, the costliest CPU time of a fill after the first log
// restart (which takes in the log the read held back, and may read the
// file whole: that generation has more frames than the file has pages);
// full_passes, the records of their log restarts made by a pass over the
// whole file.
void BM_FillsAfterHeldRead(benchmark::State& state) {
    const fs::path& file = store_of(static_cast<int>(state.range(0)));
    detail::set_log_record_hook(count_record);
    std::mt19937_64 random(11);
    DateTime t = start() + std::chrono::hours(24 * 3650 * 2);
    double restart_ms = 0, costliest_ms = 0, costliest_cpu_ms = 0, later_cpu_ms = 0, full_passes = 0, log_mb = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = open_file_store(file);
        fill_off_grid(*store, random, t, i++);
        {
            SQLite::Database viewer(file.string(), SQLite::OPEN_READONLY);
            viewer.exec("BEGIN");
            viewer.execAndGet("SELECT COUNT(*) FROM trades");
            for (int k = 0; k < 20'000; ++k) fill_off_grid(*store, random, t, i++);
            viewer.exec("COMMIT");
        }
        log_mb += static_cast<double>(fs::file_size(file.string() + "-wal")) / 1e6;
        state.ResumeTiming();
        const std::uint64_t full_before = detail::log_records_by_full_pass();
        const std::int64_t records_before = records.load();
        double restart = 0, costliest = 0, costliest_cpu = 0, later_cpu = 0;
        for (int k = 0; k < 4'000; ++k) {
            const std::int64_t before = records.load();
            const double cpu = thread_cpu_ms();
            const auto wall = std::chrono::steady_clock::now();
            fill_off_grid(*store, random, t, i++);
            const double took = since_ms(wall), took_cpu = thread_cpu_ms() - cpu;
            costliest = std::max(costliest, took);
            costliest_cpu = std::max(costliest_cpu, took_cpu);
            if (records.load() != before) restart = std::max(restart, took);
            if (before > records_before) later_cpu = std::max(later_cpu, took_cpu);
        }
        full_passes += static_cast<double>(detail::log_records_by_full_pass() - full_before);
        restart_ms += restart;
        costliest_ms += costliest;
        costliest_cpu_ms += costliest_cpu;
        later_cpu_ms += later_cpu;
    }
    detail::set_log_record_hook(nullptr);
    const auto mean = [&](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
    state.counters["store_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    state.counters["log_MB"] = mean(log_mb);
    state.counters["restart_fill_ms"] = mean(restart_ms);
    state.counters["costliest_fill_ms"] = mean(costliest_ms);
    state.counters["costliest_cpu_ms"] = mean(costliest_cpu_ms);
    state.counters["later_cpu_ms"] = mean(later_cpu_ms);
    state.counters["full_passes"] = mean(full_passes);
}
BENCHMARK(BM_FillsAfterHeldRead)->Arg(1)->Arg(200)->Iterations(2)->Unit(benchmark::kMillisecond);

// BM_RestartFill/<fills>: the fill whose commit restarts the log (its
// generation's record written first) in a store of that many fills, smaller
// than a log generation (under 16 MB: the first ~100,000 fills of every
// bot). Each iteration opens a fresh copy of the store (untimed), takes its
// first write (the first log after an open: its record is a pass over the
// whole file), then fills until the log has restarted twice more. Counters,
// each the mean over those restarts: restart_cpu_ms, the restart fill's
// thread CPU time; restart_fill_ms, its wall time.
void BM_RestartFill(benchmark::State& state) {
    ScratchDir dir;
    const fs::path made = dir.file("made.db"), file = dir.file("restart.db");
    DateTime t = start();
    {
        auto store = open_file_store(made);
        record_fills(*store, state.range(0), t);
    }
    detail::set_log_record_hook(count_record);
    double cpu_ms = 0, wall_ms = 0;
    std::int64_t restarts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const char* side : {"-wal", "-shm", ".lock"}) fs::remove(file.string() + side);
        fs::copy_file(made, file, fs::copy_options::overwrite_existing);
        auto store = open_file_store(file);
        record_fills(*store, 1, t);
        state.ResumeTiming();
        const std::int64_t records_before = records.load();
        while (records.load() < records_before + 2) {
            const std::int64_t before = records.load();
            const double cpu = thread_cpu_ms();
            const auto wall = std::chrono::steady_clock::now();
            record_fills(*store, 1, t);
            const double took = since_ms(wall), took_cpu = thread_cpu_ms() - cpu;
            if (records.load() != before) {
                cpu_ms += took_cpu;
                wall_ms += took;
                ++restarts;
            }
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    detail::set_log_record_hook(nullptr);
    state.counters["store_MB"] = static_cast<double>(fs::file_size(made)) / 1e6;
    state.counters["restart_cpu_ms"] = cpu_ms / static_cast<double>(std::max<std::int64_t>(restarts, 1));
    state.counters["restart_fill_ms"] = wall_ms / static_cast<double>(std::max<std::int64_t>(restarts, 1));
}
BENCHMARK(BM_RestartFill)->Arg(0)->Arg(5'000)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);

// BM_OpenWithoutRecord/<MB>/<claim>: the open of a store of that size (as
// BM_FillsAfterOpen's) beside a log of 300 fills whose lock file holds no
// record (a killed run's folder copied without its lock file): the claim's
// check of the file with its log, then the store's own checks and the book;
// with <claim> 1, a program's claim first, as norvik-paper's start takes it
// before its engine opens the store. Each iteration opens a fresh copy of
// the file and its log; the copy and the close (which folds the log in) are
// not timed.
void BM_OpenWithoutRecord(benchmark::State& state) {
    const fs::path& made = store_of(static_cast<int>(state.range(0)));
    ScratchDir dir;
    const fs::path kept = dir.file("kept.db"), kept_log = dir.file("kept.db-wal");
    {
        fs::copy_file(made, kept);
        auto store = open_file_store(kept);
        std::mt19937_64 random(11);
        DateTime t = start() + std::chrono::hours(24 * 7300);
        for (std::int64_t i = 0; i < 300; ++i) fill_off_grid(*store, random, t, i);
        // The store is idle: its file and log hold every fill, as a killed
        // run's would.
        fs::copy_file(kept, dir.file("run.db"));
        fs::copy_file(kept_log, dir.file("run.db-wal"));
    }
    const fs::path file = dir.file("open.db");
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(dir.file("run.db"), file, fs::copy_options::overwrite_existing);
        fs::copy_file(dir.file("run.db-wal"), file.string() + "-wal", fs::copy_options::overwrite_existing);
        fs::remove(file.string() + ".lock");
        state.ResumeTiming();
        std::optional<norvik::trader_core::portfolio::service::StoreWriterClaim> claim;
        if (state.range(1) != 0) {
            claim.emplace(norvik::trader_core::portfolio::service::StoreWriterClaim::acquire(file));
        }
        auto store = open_file_store(file);
        state.PauseTiming();
        store.reset();
        claim.reset();
        state.ResumeTiming();
    }
    state.counters["store_MB"] = static_cast<double>(fs::file_size(dir.file("run.db"))) / 1e6;
}
BENCHMARK(BM_OpenWithoutRecord)->Args({100, 0})->Args({100, 1})->Iterations(5)->Unit(benchmark::kMillisecond);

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
