// The session files on the engine's hot paths:
//   - save_account with 50 positions over an existing file (one full read and
//     one atomic write, as the engine does after every fill), without and
//     with the sync to disk;
//   - load_latest_session over a session of 100,000 equity lines and 10,000
//     trade rows (lines_per_s counts the JSON lines; rows_per_s the CSV rows).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "norvik/dashboard/history_hydrator.hpp"
#include "norvik/trader_core/execution/account_book.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The process id in the name keeps two runs at the same time out of each other's files. The caller
// removes the directory when its benchmark ends.
fs::path scratch(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("norvik_bench_" + name + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// Quantities run from 100 to 149 and average costs from 101.25 to 125.75 (101.25 + 49 * 0.5), so
// the entries differ in value as well as in key.
ordered_json fifty_positions() {
    ordered_json positions = ordered_json::object();
    for (int i = 0; i < 50; ++i) {
        positions["SYM" + std::to_string(i)] = {{"qty", 100 + i}, {"avg_cost", 101.25 + i * 0.5}};
    }
    return positions;
}

// Both variants share this body, and `durable` also picks the directory name, so the two never
// write over each other's file.
void save_account(benchmark::State& state, bool durable) {
    using norvik::trader_core::execution::account_book::AccountBookManager;
    const fs::path dir = scratch(durable ? "save_durable" : "save");
    AccountBookManager manager({.user_id = "u", .bot_id = "b", .data_dir = dir, .durable = durable});
    const ordered_json positions = fifty_positions();
    // This untimed save puts the account file in place, so the first timed save already works over
    // an existing one.
    manager.save_account(1000000.0, positions, 1000000.0, std::nullopt, 1000000.0);
    double cash = 1000000.0;
    for (auto _ : state) {
        // Cash falls by 1 at each pass, so successive saves carry different figures: 999999 with
        // equity 1004999, then 999998 with 1004998.
        cash -= 1.0;
        manager.save_account(cash, positions, cash + 5000.0);
    }
    state.counters["saves_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    fs::remove_all(dir);
}

void BM_SaveAccount50Positions(benchmark::State& state) { save_account(state, false); }
void BM_SaveAccount50PositionsSynced(benchmark::State& state) { save_account(state, true); }
// Wall-clock time is what counts here: a thread waiting for the disk uses almost no CPU time, so a
// CPU-based rate would hide the cost of the sync.
BENCHMARK(BM_SaveAccount50Positions)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveAccount50PositionsSynced)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kEquityLines = 100000;
constexpr int kTradeRows = 10000;

void BM_LoadLatestSession(benchmark::State& state) {
    const fs::path logs = scratch("hydrate");
    const fs::path session = logs / "bot" / "20240102_093000_1b4e28ba";
    fs::create_directories(session);
    // The id in this file must match the name of the session directory created above.
    std::ofstream(logs / "bot" / "active_session.json") << R"({"session_id": "20240102_093000_1b4e28ba"})";
    std::ofstream(session / "session_info.json") << R"({"symbols": ["OGDC", "PPL"]})";
    {
        // The inner block closes the three streams, and so flushes them, before the hydrator reads
        // the files.
        std::ofstream equity(session / "equity_history.jsonl");
        for (int i = 0; i < kEquityLines; ++i) {
            equity << R"({"timestamp": "2024-01-02T09:30:00+00:00", "equity": )" << 1000000.0 + i * 0.25
                   << R"(, "cash": 250000.5, "positions_value": )" << 750000 + i << R"(, "cycle": )" << i << "}\n";
        }
        std::ofstream trades(session / "trades.csv");
        trades << "timestamp,symbol,side,quantity,price,realized_pnl,cash_after,equity_after,slippage_value\r\n";
        for (int i = 0; i < kTradeRows; ++i) {
            trades << "2024-01-02T09:30:00+00:00,OGDC,buy," << i << ",101.5,0.0,250000.5,1000000.0,0.25\r\n";
        }
        std::ofstream positions(session / "positions_snapshot.jsonl");
        positions << R"({"positions": [{"symbol": "OGDC", "qty": 10}], "prices": {"OGDC": 101.5}})" << "\n";
    }
    const norvik::dashboard::history_hydrator::SessionHistoryHydrator hydrator("bot", logs);
    for (auto _ : state) {
        const auto result = hydrator.load_latest_session();
        // Checking both sizes on each pass keeps a load that dropped records from passing as a
        // fast one. The loop has to be left after SkipWithError, which doesn't end it by itself.
        if (result["equity_history"].size() != kEquityLines || result["trades"].size() != kTradeRows) {
            state.SkipWithError("wrong counts");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    // An iteration-invariant rate multiplies the value by the number of iterations before dividing
    // by the time: loads of 0.5 s each would give 200,000 lines per second. Both counters divide
    // by the time of the whole load, so neither isolates the parsing of one file.
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(kEquityLines), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(kTradeRows), benchmark::Counter::kIsIterationInvariantRate);
    fs::remove_all(logs);
}
BENCHMARK(BM_LoadLatestSession)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
