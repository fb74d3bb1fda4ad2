// The trading journal's cost per trade line: one log_trade() (JSON line, the
// append under the file's lock) with no backend hook, on a real file.
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/utils/sim_trading_logger.hpp"

namespace {

namespace stl = norvik::trader_core::utils::sim_trading_logger;

void BM_TradingLoggerTrade(benchmark::State& state) {
    // The process id keeps runs going on at the same time out of each other's directories.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("norvik-logger-bench-" + std::to_string(::getpid()));
    {
        stl::SimTradingLogger logger({.bot_id = "bench", .log_root = root});
        // The figures agree with each other: 100 * 101.25 = 10,125 plus 15.19 commission leaves
        // 989,859.81 of the 1,000,000 in cash, and the shares bring equity back to 999,984.81. The
        // entry is built once, outside the timed loop.
        const stl::TradeLogEntry entry{.timestamp = norvik::core::DateTime::utc(2025, 3, 3, 5, 0, 0),
                                       .symbol = "OGDC",
                                       .side = "BUY",
                                       .quantity = 100,
                                       .price = 101.25,
                                       .cost = 10125,
                                       .commission = 15.19,
                                       .cash_before = 1'000'000,
                                       .cash_after = 989'859.81,
                                       .position_after = 100,
                                       .equity_after = 999'984.81};
        for (auto _ : state) logger.log_trade(entry);
        state.SetItemsProcessed(state.iterations());
    }
    // The inner block has already destroyed the logger here, so the directory goes after its
    // writer, and the next repetition starts a new journal.
    std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_TradingLoggerTrade)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
