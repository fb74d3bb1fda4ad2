// Reading a 1,000,000-row OHLCV CSV file: the whole get_historical call (file
// read, UTF-8 check, RFC 4180 tokenising, time stamps parsed, numbers
// converted, records built), the same for a file whose prices carry 17
// significant digits (as a program writing doubles in full precision leaves
// them; bench/compare/compare_pandas.py writes the same shape), the
// tokeniser alone on each file, and the decimal reader alone on each file's
// price cells. rows_per_s is the throughput; peak_rss_MB the process's peak
// resident memory after the run (the file's text and the records are both
// alive at the peak).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "norvik/core/csv.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/csv_bars.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::data::csv_bars::CSVDataProvider;

constexpr std::size_t kRows = 1'000'000;

// A temp OHLCV file of kRows rows, written in chunks (so the generator adds
// little to the peak memory) and removed at exit. `row(i, buffer, size)`
// prints row i and returns its length.
template <class Row>
fs::path write_bench_file(const std::string& stem, Row row) {
    const fs::path p = fs::temp_directory_path() / (stem + std::to_string(::getpid()) + ".csv");
    std::ofstream out(p, std::ios::binary);
    out << "Date,Open,High,Low,Close,Volume\n";
    std::string chunk;
    char line[192];
    for (std::size_t i = 0; i < kRows; ++i) {
        chunk.append(line, static_cast<std::size_t>(row(i, line, sizeof line)));
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk;
    static std::vector<fs::path> written;
    if (written.empty()) {
        std::atexit([] {
            std::error_code ec;
            for (const fs::path& w : written) fs::remove(w, ec);
        });
    }
    written.push_back(p);
    return p;
}

// Two-decimal prices, one trading day of 390 minutes after another from
// 2015-01-01.
const fs::path& bench_file() {
    static const fs::path path = [] {
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<int> step(-50, 50);
        long price = 10000;  // in paisa
        return write_bench_file("norvik_csv_bars_bench_", [&](std::size_t i, char* line, std::size_t size) {
            const long minute = static_cast<long>(i);
            price = std::max(100L, price + step(rng));
            const long day = minute / 390;
            const long in_day = minute % 390;
            const int hour = 9 + static_cast<int>((30 + in_day) / 60);
            const int min = static_cast<int>((30 + in_day) % 60);
            const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::year{2015} / 1 / 1} +
                                                  std::chrono::days{day}};
            const int y = static_cast<int>(ymd.year());
            const unsigned mo = static_cast<unsigned>(ymd.month());
            const unsigned d = static_cast<unsigned>(ymd.day());
            return std::snprintf(line, size, "%04d-%02u-%02u %02d:%02d:00,%ld.%02ld,%ld.%02ld,%ld.%02ld,%ld.%02ld,%ld\n", y,
                                 mo, d, hour, min, price / 100, price % 100, (price + 25) / 100, (price + 25) % 100,
                                 (price - 25) / 100, (price - 25) % 100, price / 100, price % 100,
                                 1000 + (minute * 37) % 90000);
        });
    }();
    return path;
}

double peak_rss_mb() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// get_historical over the whole of `file`, with rows_per_s, per_row (the
// time per row) and the peak memory.
void get_historical(benchmark::State& state, const fs::path& file) {
    const CSVDataProvider provider(file);
    std::size_t rows = 0;
    for (auto _ : state) {
        auto bars = provider.get_historical("ANY");
        rows = bars.size();
        benchmark::DoNotOptimize(bars.data());
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["per_row"] = benchmark::Counter(
        static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_GetHistoricalMillionRows(benchmark::State& state) { get_historical(state, bench_file()); }
BENCHMARK(BM_GetHistoricalMillionRows)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Prices of a slow random walk written with 17 significant digits ("%.17g"),
// minutes from 2015-01-01 09:30:00 with no gaps.
const fs::path& bench_file_17_digits() {
    static const fs::path path = [] {
        std::mt19937_64 rng(7);
        std::normal_distribution<double> step(0.0, 0.05);
        double price = 100.0;
        const auto start = std::chrono::sys_days{std::chrono::year{2015} / 1 / 1} + std::chrono::hours{9} +
                           std::chrono::minutes{30};
        return write_bench_file("norvik_csv_bars_bench17_", [&](std::size_t i, char* line, std::size_t size) {
            price += step(rng);
            const auto when = start + std::chrono::minutes{static_cast<long>(i)};
            const auto day = std::chrono::floor<std::chrono::days>(when);
            const std::chrono::year_month_day ymd{day};
            const std::chrono::hh_mm_ss clock{when - day};
            return std::snprintf(line, size, "%04d-%02u-%02u %02d:%02d:00,%.17g,%.17g,%.17g,%.17g,%ld\n",
                                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), static_cast<int>(clock.hours().count()),
                                 static_cast<int>(clock.minutes().count()), price, price + 0.25, price - 0.25,
                                 price + 0.01, 1000 + static_cast<long>(i * 37) % 90000);
        });
    }();
    return path;
}

void BM_GetHistorical17Digits(benchmark::State& state) { get_historical(state, bench_file_17_digits()); }
BENCHMARK(BM_GetHistorical17Digits)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The records of `file` cut by the tokeniser, every call; per_row is the
// time per record.
void tokenise(benchmark::State& state, const fs::path& file) {
    const std::string text = norvik::core::csv::read_file_bytes(file);
    std::size_t records = 0;
    for (auto _ : state) {
        norvik::core::csv::Reader reader(text);
        std::vector<std::string_view> fields;
        records = 0;
        while (reader.next(fields)) ++records;
        benchmark::DoNotOptimize(records);
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["per_row"] = benchmark::Counter(
        static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TokeniseMillionRows(benchmark::State& state) { tokenise(state, bench_file()); }
BENCHMARK(BM_TokeniseMillionRows)->Unit(benchmark::kMillisecond);

void BM_Tokenise17Digits(benchmark::State& state) { tokenise(state, bench_file_17_digits()); }
BENCHMARK(BM_Tokenise17Digits)->Unit(benchmark::kMillisecond);

// Every price cell (open, high, low, close) of `file` through read_decimal;
// per_number is the time per cell.
void read_prices(benchmark::State& state, const fs::path& file) {
    const std::string text = norvik::core::csv::read_file_bytes(file);
    norvik::core::csv::Reader reader(text);
    std::vector<std::string_view> fields;
    std::vector<std::string_view> cells;
    reader.next(fields);  // the header
    while (reader.next(fields)) cells.insert(cells.end(), fields.begin() + 1, fields.begin() + 5);
    double sum = 0.0;
    for (auto _ : state) {
        for (const std::string_view cell : cells) sum += norvik::core::read_decimal(cell).value;
        benchmark::DoNotOptimize(sum);
    }
    state.counters["per_number"] =
        benchmark::Counter(static_cast<double>(cells.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadDecimalTwoDecimals(benchmark::State& state) { read_prices(state, bench_file()); }
BENCHMARK(BM_ReadDecimalTwoDecimals)->Unit(benchmark::kMillisecond);

void BM_ReadDecimal17Digits(benchmark::State& state) { read_prices(state, bench_file_17_digits()); }
BENCHMARK(BM_ReadDecimal17Digits)->Unit(benchmark::kMillisecond);

}  // namespace
