// The engine's hot paths: one bar-close step (template strategy, one fill,
// account save), the heartbeat revaluation of held positions per tick, and
// one polling cycle over many symbols with a day of trades each.
#include <algorithm>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "norvik/core/clock.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/logger.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace feed_ns = norvik::data::bar_stream_feed;
using norvik::core::DateTime;

// Copies the frame and puts 1 in the signal column of every row, so the evaluation calls for a buy
// whatever the prices are.
class AlwaysBuy : public norvik::trader_core::strategies::base::BaseStrategy {
public:
    std::string class_name() const override { return "AlwaysBuy"; }
    norvik::core::Table generate_signals(const norvik::core::Table& df) override {
        norvik::core::Table out = df;
        out.set_column("signal", norvik::core::Column::filled_int(df.num_rows(), 1));
        return out;
    }
};

// One engine, its feed and its portfolio, all on a single manual clock that stands at 05:00 UTC.
// Members are built in the order declared, so `out` and `err` must stay above `console`, which is
// constructed from them.
struct Fixture {
    std::filesystem::path dir;
    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole console{out, err, false};
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    std::shared_ptr<feed_ns::BarStreamFeed> feed;
    std::shared_ptr<ce::TradingEngine> engine;

    Fixture(bool durable, std::size_t held) {
        // The process id keeps two runs of the program apart, but every Fixture in one process
        // gets this same path and clears it first, so only one may be alive at a time.
        dir = std::filesystem::temp_directory_path() / ("norvik-engine-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        feed_ns::BarStreamFeedOptions fo;
        fo.websocket_url = "ws://127.0.0.1:9/ws/market";
        fo.clock = clock;
        // Whatever variable the feed looks up through this hook reads as "0", so the shell's own
        // settings don't reach it by this way.
        fo.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
        feed = std::make_shared<feed_ns::BarStreamFeed>(fo);
        norvik::trader_core::portfolio::service::PortfolioServiceOptions po;
        po.initial_cash = 1e12;
        // The trade store lives in memory, so no database file adds to the timings; `durable` is
        // what sets the two bar-close benchmarks apart.
        po.db_url = ":memory:";
        po.clock = clock;
        auto config = std::make_shared<ce::EngineConfig>();
        config->position_notional = 1000.0;
        ce::EngineOptions o;
        o.portfolio = norvik::trader_core::portfolio::service::PortfolioService::open(po);
        o.data_service = feed;
        o.config = config;
        o.bot_id = "bench";
        o.clock = clock;
        o.base_dir = dir;
        o.telemetry = std::make_shared<norvik::trader_core::execution::telemetry::NullTelemetry>();
        o.durable_account = durable;
        std::vector<std::string> symbols;
        // With `held` at 0 there is still one symbol, "S0", the one bar_close_step ticks and
        // closes bars for.
        for (std::size_t i = 0; i < std::max<std::size_t>(held, 1); ++i) symbols.push_back("S" + std::to_string(i));
        engine = ce::TradingEngine::create(symbols, std::make_shared<AlwaysBuy>(), o);
        for (std::size_t i = 0; i < held; ++i) {
            // Each held symbol is bought at 100 and then ticked at 100 plus its index, so S0 is
            // marked at 100 and S19 at 119, and all but the first show a gain.
            engine->execute_order(symbols[i], "BUY", 10, {.price = 100.0});
            tick(symbols[i], 100.0 + double(i), 0);
        }
    }
    ~Fixture() {
        // Members outlive the destructor's body, so the engine is let go by hand before the folder
        // it was given is deleted.
        engine.reset();
        std::filesystem::remove_all(dir);
    }
    // Hands a trade straight to the feed without a socket. `minute` counts from 05:00 UTC and must
    // stay within 0 to 59; 16 gives 05:16:05.
    void tick(const std::string& symbol, double price, int minute) {
        norvik::data::tick_binner::RawTick t;
        t.symbol = symbol;
        t.price = price;
        t.volume = 10;
        t.timestamp = DateTime::utc(2025, 3, 3, 5, minute, 5);
        feed->_push_tick(t);
    }
};

void bar_close_step(benchmark::State& state, bool durable) {
    Fixture f(durable, 0);
    f.tick("S0", 100.0, 0);
    f.tick("S0", 100.5, 16);  // one bar in the history
    // Agrees with the first tick above: the interval from 05:00, one trade of 10 at 100. The same
    // bar is passed in each iteration, while the engine and its portfolio carry their state from
    // one to the next.
    norvik::data::tick_binner::AggregatedBar bar{"S0", DateTime::utc(2025, 3, 3, 5, 0, 0), 100, 100, 100, 100, 10, 1};
    for (auto _ : state) f.engine->_on_websocket_bar_close(bar);
    // A total for the run, not a mean per iteration; set it against the iteration count to see
    // whether the steps really filled.
    state.counters["trades"] = double(f.engine->portfolio()->trade_count());
}

void BM_BarCloseStep(benchmark::State& state) { bar_close_step(state, false); }
void BM_BarCloseStepDurableSave(benchmark::State& state) { bar_close_step(state, true); }

void BM_HeartbeatRevaluation20Held(benchmark::State& state) {
    // The fixture has bought the 20 symbols and pushed a price for each before timing starts; the
    // tick passed in the loop is a default one that names no symbol.
    Fixture f(false, 20);
    norvik::data::tick_binner::RawTick tick;
    for (auto _ : state) f.engine->_on_backend_heartbeat_tick(tick);
}

BENCHMARK(BM_BarCloseStep)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BarCloseStepDurableSave)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_HeartbeatRevaluation20Held)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(20)
    ->ComputeStatistics("p99", [](const std::vector<double>& v) {
        // `v` has one value per repetition, not per tick. With 20 repetitions the index is 0.99 *
        // 20 = 19.8, cut to 19, so p99 here is the slowest repetition. The std::min keeps the
        // index inside the vector.
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, static_cast<std::size_t>(0.99 * double(s.size())))];
    })
    ->ReportAggregatesOnly(true);

// ---- One polling cycle ----------------------------------------------------------

// Serves records built outside the timing: `served` is refilled from
// `records` between iterations and handed out by move.
class PrebuiltIntraday : public norvik::data::data_service::DataService {
public:
    // `records` must stay whole, since it is the source of each refill; only the vectors in
    // `served` are moved from.
    std::map<std::string, std::vector<norvik::data::data_service::Record>> records, served;
    bool offers(norvik::data::data_service::DataOp op) const override {
        return op == norvik::data::data_service::DataOp::GetIntraday;
    }
    // Moving leaves the vector in `served` empty, so a second request for a symbol before the next
    // refill gets a copy from `records` instead of no trades. A symbol in neither map makes at()
    // throw.
    std::vector<norvik::data::data_service::Record> get_intraday(const std::string& symbol, int, bool) override {
        auto it = served.find(symbol);
        if (it == served.end() || it->second.empty()) return records.at(symbol);
        return std::move(it->second);
    }
    std::string type_name() const override { return "PrebuiltIntraday"; }
};

// HOLD for every symbol but the first, which says BUY.
class OneBuy : public norvik::trader_core::strategies::base::BaseStrategy {
public:
    std::string first;
    std::string class_name() const override { return "OneBuy"; }
    norvik::core::Table generate_signals(const norvik::core::Table& df) override { return df; }
    // Answers without looking at the table, so the strategy adds next to nothing to the cycle's
    // time.
    std::string generate_signal(const std::string& symbol, const norvik::core::Table&) override {
        return symbol == first ? "BUY" : "HOLD";
    }
};

// One _process_cycle over `symbols` symbols, each with 400 trades so far
// today (one every 30 s from 09:30, epoch milliseconds): NullTelemetry, no
// trading logger, account saves without fsync, CSV files in a temp folder.
void BM_PollingCycle(benchmark::State& state) {
    const auto symbols_count = static_cast<std::size_t>(state.range(0));
    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole console{out, err, false};
    const norvik::core::TimeZone pkt = norvik::core::TimeZone::get("Asia/Karachi");
    const DateTime open = DateTime::in_zone(pkt, 2025, 3, 3, 9, 30);
    const DateTime cycle_end = DateTime::in_zone(pkt, 2025, 3, 3, 13, 0);
    auto clock = std::make_shared<norvik::core::ManualClock>(cycle_end);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("norvik-polling-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto service = std::make_shared<PrebuiltIntraday>();
    auto strategy = std::make_shared<OneBuy>();
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < symbols_count; ++i) {
        const std::string symbol = "S" + std::to_string(i);
        symbols.push_back(symbol);
        auto& rows = service->records[symbol];
        for (int k = 0; k < 400; ++k) {
            // The last trade, k = 399, comes 11,970 s after the open, at 12:49:30, so all 400 lie
            // before the 13:00 cycle.
            const DateTime at = open + std::chrono::seconds(30 * k);
            const double price = 100.0 + double(i) + 0.01 * double(k % 7);
            rows.push_back({{"timestamp", at.unix_millis()}, {"price", price}, {"volume", 100 + k % 13},
                            {"open", price}, {"high", price}, {"low", price}});
        }
    }
    // Needs at least one symbol, and has to be set before the engine runs its first cycle.
    strategy->first = symbols.front();
    auto config = std::make_shared<ce::EngineConfig>();
    config->position_notional = 10000.0;
    ce::EngineOptions o;
    o.data_service = service;
    o.config = config;
    o.bot_id = "bench";
    o.clock = clock;
    o.base_dir = dir;
    o.telemetry = std::make_shared<norvik::trader_core::execution::telemetry::NullTelemetry>();
    o.durable_account = false;
    o.trading_logger = false;
    o.status_cache_ttl = norvik::core::Duration(std::chrono::hours(1));
    {
        // The inner block destroys the engine before the folder is removed below.
        auto engine = ce::TradingEngine::create(symbols, strategy, o);
        engine->polling_road().set_session_window(open, DateTime::in_zone(pkt, 2025, 3, 3, 15, 45));
        engine->set_today_date(cycle_end.date());
        // `served` is still empty here, so this untimed cycle works on copies from `records`.
        engine->_process_cycle(cycle_end, true, false, false);  // the first cycle's fill and first trades
        for (auto _ : state) {
            state.PauseTiming();
            // The cycle before has moved the vectors out. Without this refill get_intraday would
            // copy 400 records per symbol inside the timing.
            service->served = service->records;
            state.ResumeTiming();
            engine->_process_cycle(cycle_end, true, false, false);
        }
        state.counters["symbols"] = double(symbols_count);
        state.counters["trades_per_symbol"] = 400;
    }
    std::filesystem::remove_all(dir);
}

// The fixed iteration count spares the library's trial runs to find one, each of which would build
// the records anew: 80,000 of them at 200 symbols.
BENCHMARK(BM_PollingCycle)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
