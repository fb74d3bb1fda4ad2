// Tick aggregation throughput. The workload: 500 symbols trading in turn,
// about 100 ticks per symbol and minute, over 4 minutes (200,000 ticks), into
// 1-minute bars. The per_tick counter is the time per tick.
//
//   BM_AddTick              TickBinner::add_tick over pre-built ticks
//   BM_AddTickInterned      the same through symbol handles (symbol_id taken
//                           once per symbol, as a feed keeps them), over
//                           compact records of handle, price, volume, time
//   BM_AddTickOneSymbol     TickBinner::add_tick over 200,000 pre-built ticks
//                           of one symbol, one every 60 ms (the ticks of
//                           BM_BinTicks and of the pandas comparison)
//   BM_TableResample        the table library's batch OHLCV resampling of the
//                           500 symbols' ticks, one table per symbol (its
//                           coarsest calendar rule: it has no minute rule),
//                           for scale
//   BM_PushTick             the feed's per-tick pipeline with two callbacks
//                           that do nothing
//   BM_MarketTicksMessages  from message text: "market_ticks" messages of 50
//                           ticks through the stream shard's frame handling
//                           and the feed's message handling
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/series.hpp"
#include "norvik/core/table.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/bar_stream_feed_shard.hpp"
#include "norvik/data/tick_binner.hpp"

namespace {

namespace core = norvik::core;
namespace feed_ns = norvik::data::bar_stream_feed;
using norvik::data::tick_binner::RawTick;
using norvik::data::tick_binner::TickBinner;

constexpr int kSymbols = 500;
constexpr int kTicksPerSymbolMinute = 100;
constexpr int kMinutes = 4;
constexpr int kTicks = kSymbols * kTicksPerSymbolMinute * kMinutes;
// Has to divide kTicks, since make_messages fills each message without a bound check, and must not
// exceed kSymbols, or a symbol would come twice in one message and its later tick would replace
// the earlier. 200,000 / 50 gives 4,000 messages.
constexpr int kTicksPerMessage = 50;
// 2025-10-20 05:00:00 UTC.
constexpr std::int64_t kStartMillis = 1'760'936'400'000;

std::string symbol_name(int i) { return "SYM" + std::to_string(i); }

// Tick k: symbol k % 500, time advancing 60 s / 100 per round of all symbols.
std::int64_t tick_millis(int k) {
    // Integer division gives the 500 ticks of a round the same time. Tick 1,234 is in round 2, so
    // 2 * 60,000 / 100 puts it 1,200 ms after the start; the last round, 399, lies at 239,400 ms,
    // still inside the fourth minute.
    const int round = k / kSymbols;
    return kStartMillis + static_cast<std::int64_t>(round) * 60'000 / kTicksPerSymbolMinute;
}

// Prices run from 100.00 to 103.99; k = 1 gives 7919 % 400 = 319, so 103.19. The product is
// computed in int: the largest k, 199,999, gives 1,583,792,081, which fits, but a k above 271,181
// would overflow, which limits how far kTicks can grow.
double tick_price(int k) { return 100.0 + static_cast<double>((k * 7919) % 400) / 100.0; }

std::vector<RawTick> make_ticks() {
    std::vector<RawTick> ticks;
    ticks.reserve(kTicks);
    for (int k = 0; k < kTicks; ++k) {
        ticks.push_back(RawTick{symbol_name(k % kSymbols), tick_price(k), 10 + k % 7,
                                core::DateTime::from_unix_millis(tick_millis(k))});
    }
    return ticks;
}

// Call it after the timing loop, when state.iterations() holds the final count. `ticks` is the
// number in one iteration: the rate flag scales it by the iterations and divides by the time, and
// the invert flag turns ticks per second into seconds per tick. 200,000 ticks in a 10 ms iteration
// show as 50 ns.
void per_tick(benchmark::State& state, std::int64_t ticks) {
    state.SetItemsProcessed(state.iterations() * ticks);
    state.counters["per_tick"] = benchmark::Counter(static_cast<double>(ticks),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// Each round: a new binner, then every tick by name.
void add_ticks_by_name(benchmark::State& state, const std::vector<RawTick>& ticks) {
    std::size_t closed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The ticks' times start again at kStartMillis in each round, so a binner kept from the
        // round before would already stand at the last minute.
        TickBinner binner(1, 500);
        state.ResumeTiming();
        for (const RawTick& tick : ticks) {
            // The result tests true when the tick closed a bar. The sum runs over all rounds and
            // is divided by their number below.
            if (binner.add_tick(tick)) ++closed;
        }
        benchmark::DoNotOptimize(closed);
    }
    per_tick(state, static_cast<std::int64_t>(ticks.size()));
    state.counters["bars"] = static_cast<double>(closed) / static_cast<double>(state.iterations());
}

void BM_AddTick(benchmark::State& state) { add_ticks_by_name(state, make_ticks()); }
BENCHMARK(BM_AddTick)->Unit(benchmark::kMillisecond);

// The stream is denser per symbol than in BM_AddTick: at 60 ms apart, 1,000 ticks fall in each
// minute instead of 100, and the 200,000 span 200 minutes.
void BM_AddTickOneSymbol(benchmark::State& state) {
    std::vector<RawTick> ticks;
    ticks.reserve(kTicks);
    for (int k = 0; k < kTicks; ++k) {
        ticks.push_back(RawTick{symbol_name(0), tick_price(k), 10 + k % 7,
                                core::DateTime::from_unix_millis(kStartMillis + std::int64_t{k} * 60)});
    }
    add_ticks_by_name(state, ticks);
}
BENCHMARK(BM_AddTickOneSymbol)->Unit(benchmark::kMillisecond);

struct InternedTick {
    TickBinner::SymbolId symbol;
    double price;
    std::int64_t volume;
    core::DateTime timestamp;
};

void BM_AddTickInterned(benchmark::State& state) {
    const std::vector<RawTick> raw = make_ticks();
    std::size_t closed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TickBinner binner(1, 500);
        // The records are rebuilt for each round because their handles come from this round's
        // binner. The name lookups run while the timer is paused, so the timed loop below works
        // with handles alone.
        std::vector<InternedTick> ticks;
        ticks.reserve(raw.size());
        for (const RawTick& tick : raw) {
            ticks.push_back({binner.symbol_id(tick.symbol), tick.price, tick.volume, tick.timestamp});
        }
        state.ResumeTiming();
        for (const InternedTick& tick : ticks) {
            if (binner.add_tick(tick.symbol, tick.price, tick.volume, tick.timestamp)) ++closed;
        }
        benchmark::DoNotOptimize(closed);
    }
    per_tick(state, kTicks);
    state.counters["bars"] = static_cast<double>(closed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AddTickInterned)->Unit(benchmark::kMillisecond);

// bin_ticks over one symbol's 1M ticks (one every 60 ms, UTC) into 1-minute
// bars.
void BM_BinTicks(benchmark::State& state) {
    // At 60 ms apart, a million ticks cover 1,000 minutes of 1,000 ticks each. The index is a
    // 64-bit std::size_t, so k * 7919 stays in range where the int of tick_price would overflow.
    constexpr std::size_t n = 1'000'000;
    std::vector<core::DateTime> ts(n);
    std::vector<double> price(n);
    std::vector<std::int64_t> volume(n);
    for (std::size_t k = 0; k < n; ++k) {
        ts[k] = core::DateTime::from_unix_millis(kStartMillis + static_cast<std::int64_t>(k) * 60);
        price[k] = 100.0 + static_cast<double>((k * 7919) % 400) / 100.0;
        volume[k] = 10 + static_cast<std::int64_t>(k % 7);
    }
    const core::Table ticks{{"timestamp", core::Column::datetimes(std::move(ts))},
                            {"price", core::Column::reals(std::move(price))},
                            {"volume", core::Column::ints(std::move(volume))}};
    for (auto _ : state) benchmark::DoNotOptimize(norvik::data::tick_binner::bin_ticks(ticks, 1));
    per_tick(state, static_cast<std::int64_t>(n));
}
BENCHMARK(BM_BinTicks)->Unit(benchmark::kMillisecond);

void BM_TableResample(benchmark::State& state) {
    // One table per symbol, as a batch resampler groups them.
    std::vector<core::Table> tables;
    for (int s = 0; s < kSymbols; ++s) {
        std::vector<core::DateTime> ts;
        std::vector<double> price;
        std::vector<std::int64_t> volume;
        // Stepping by kSymbols picks the ticks of symbol s out of the common sequence: symbol 3
        // gets ticks 3, 503, 1,003 and so on, 400 rows in time order. The 500 tables together hold
        // the same 200,000 ticks as make_ticks.
        for (int k = s; k < kTicks; k += kSymbols) {
            ts.push_back(core::DateTime::from_unix_millis(tick_millis(k)));
            price.push_back(tick_price(k));
            volume.push_back(10 + k % 7);
        }
        // A tick has one price, so it serves as open, high, low and close of its row. The vectors
        // are passed without a move because four columns need the same prices.
        tables.push_back(core::Table({{"datetime", core::Column::datetimes(ts)},
                                      {"open", core::Column::reals(price)},
                                      {"high", core::Column::reals(price)},
                                      {"low", core::Column::reals(price)},
                                      {"close", core::Column::reals(price)},
                                      {"volume", core::Column::ints(volume)}}));
    }
    for (auto _ : state) {
        for (const core::Table& table : tables) {
            // The ticks lie within four minutes of one day, so the 400 rows of a table fall into a
            // single month.
            benchmark::DoNotOptimize(core::series::resample_ohlcv(table, core::series::CalendarRule::month_start));
        }
    }
    per_tick(state, kTicks);
}
BENCHMARK(BM_TableResample)->Unit(benchmark::kMillisecond);

feed_ns::BarStreamFeedOptions feed_options() {
    feed_ns::BarStreamFeedOptions o;
    o.interval_minutes = 1;
    o.websocket_url = "ws://127.0.0.1:9/ws/market";
    // Reports each variable as unset, so that the machine's environment cannot reach the feed
    // through this hook and change the run.
    o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return o;
}

void BM_PushTick(benchmark::State& state) {
    const std::vector<RawTick> ticks = make_ticks();
    for (auto _ : state) {
        state.PauseTiming();
        feed_ns::BarStreamFeed feed(feed_options());
        feed.on_bar_close([](const norvik::data::tick_binner::AggregatedBar&) {});
        feed.on_raw_tick([](const RawTick&) {});
        state.ResumeTiming();
        for (const RawTick& tick : ticks) feed._push_tick(tick);
        benchmark::DoNotOptimize(feed.latest_price_count());
    }
    per_tick(state, kTicks);
}
BENCHMARK(BM_PushTick)->Unit(benchmark::kMillisecond);

std::vector<std::string> make_messages() {
    std::vector<std::string> messages;
    // A message covers 50 consecutive ticks of one round, so its symbols all differ and its ticks
    // share one time; ten messages make up a round.
    for (int first = 0; first < kTicks; first += kTicksPerMessage) {
        core::json::Json ticks = core::json::Json::object();
        for (int k = first; k < first + kTicksPerMessage; ++k) {
            core::json::Json tick = core::json::Json::object();
            tick["symbol"] = symbol_name(k % kSymbols);
            tick["last"] = tick_price(k);
            tick["volume"] = 10 + k % 7;
            tick["high"] = tick_price(k) + 1.0;
            tick["low"] = tick_price(k) - 1.0;
            tick["bid"] = tick_price(k) - 0.05;
            tick["ask"] = tick_price(k) + 0.05;
            tick["timestamp_ms"] = tick_millis(k);
            tick["market_state"] = "OPEN";
            ticks[symbol_name(k % kSymbols)] = std::move(tick);
        }
        core::json::Json message = core::json::Json::object();
        message["type"] = "market_ticks";
        message["ticks"] = std::move(ticks);
        messages.push_back(core::json::dump_line(message));
    }
    return messages;
}

void BM_MarketTicksMessages(benchmark::State& state) {
    const std::vector<std::string> messages = make_messages();
    for (auto _ : state) {
        state.PauseTiming();
        feed_ns::BarStreamFeed feed(feed_options());
        feed.on_bar_close([](const norvik::data::tick_binner::AggregatedBar&) {});
        feed.on_raw_tick([](const RawTick&) {});
        // The handler keeps a reference to the feed, so the feed is declared first and is
        // destroyed after the shard. A text given to _handle_text reaches the feed through this
        // handler, already parsed.
        feed_ns::MarketStreamShard shard(feed_ns::MarketStreamShardOptions{
            .message_handler = [&feed](const core::json::Json& m) { feed._handle_shard_message(m); },
        });
        state.ResumeTiming();
        for (const std::string& text : messages) benchmark::DoNotOptimize(shard._handle_text(text));
        benchmark::DoNotOptimize(feed.latest_price_count());
    }
    per_tick(state, kTicks);
}
BENCHMARK(BM_MarketTicksMessages)->Unit(benchmark::kMillisecond);

}  // namespace
