// What the portfolio store's log records cost as the store grows. Run by
// hand (it writes stores of up to 1 GB into the temp folder):
//   bench_store_log --benchmark_counters_tabular=true
//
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

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::DateTime;
using norvik::trader_core::portfolio::service::PortfolioService;
using norvik::trader_core::portfolio::service::PriceMap;
namespace detail = norvik::trader_core::portfolio::service::detail;

constexpr double kInitialCash = 1e12;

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
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

DateTime start() { return DateTime::naive(2025, 1, 6, 9, 30).with_offset(std::chrono::hours(5)); }

std::shared_ptr<PortfolioService> open_store(const fs::path& file) {
    return PortfolioService::open({.initial_cash = kInitialCash, .db_url = "sqlite:///" + file.string()});
}

// A price off any grid, near `around`.
double off_grid(std::mt19937_64& random, double around) {
    return around * (1.0 + std::uniform_real_distribution<double>(-0.02, 0.02)(random));
}

void fill(PortfolioService& store, std::mt19937_64& random, DateTime& t, std::int64_t i) {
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
fs::path make_store(const fs::path& dir, int megabytes) {
    const fs::path file = dir / ("store-" + std::to_string(megabytes) + "mb.db");
    std::mt19937_64 random(static_cast<std::uint64_t>(megabytes));
    DateTime t = start();
    {
        auto store = open_store(file);
        for (std::int64_t i = 0; i < 2'000; ++i) {
            fill(*store, random, t, i);
            store->revalue_and_snapshot(t, PriceMap{{"OGDC", off_grid(random, 231.45)}, {"PPL", off_grid(random, 118.7)}});
        }
    }
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode=DELETE");
    db.exec("PRAGMA synchronous=OFF");
    const auto target = static_cast<std::uintmax_t>(megabytes) * 1'000'000;
    SQLite::Statement add(db, "INSERT INTO equity_points (ts, day, equity, cash, positions_value) VALUES (?, ?, ?, ?, ?)");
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
    if (it == made.end()) it = made.emplace(megabytes, make_store(dir.path(), megabytes)).first;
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
        auto store = open_store(file);
        open_ms += since_ms(opening);
        const auto first = std::chrono::steady_clock::now();
        fill(*store, random, t, i++);
        first_ms += since_ms(first);
        double restart = 0, costliest = 0, costliest_cpu = 0;
        for (int k = 0; k < 3'000; ++k) {
            const std::int64_t before = records.load();
            const double cpu = thread_cpu_ms();
            const auto wall = std::chrono::steady_clock::now();
            fill(*store, random, t, i++);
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

}  // namespace
