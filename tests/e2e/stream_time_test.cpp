// End to end: the bar stream feed follows the simulator's own time, whatever
// the wall clock says. The simulator runs compressed (a sim minute in a
// quarter of a real second or less) from starts near and far from the wall
// clock and across a night of its calendar; the feed (one-minute bars, the
// real wall clock as its receipt clock) must keep closing bars for every
// symbol, equal to the simulator's oracle bars. Entries injected into the
// stream, one stamped hours or millennia ahead and ones without a stamp,
// must leave every bar and every price as the oracle has them. Stepped by
// hand through several nights, a weekend and the Friday break of its
// calendar, with one symbol and with two, every bar the feed closes equals
// the oracle's, the first bar of each session with its opening print.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/spawn.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using data::tick_binner::AggregatedBar;
using data::tick_binner::RawTick;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;

constexpr const char* kToken = "e2e-token";
const std::vector<std::string> kSymbols{"OGDC", "HBL"};

// A simulator with `market` and a feed on it (bars of `interval` minutes,
// which the oracle also builds), recording bars and ticks.
class FeedOnSimulator {
public:
    explicit FeedOnSimulator(MarketOptions market, std::vector<std::string> symbols = kSymbols, int interval = 1)
        : symbols_(std::move(symbols)), interval_(interval), server(options(std::move(market), symbols_, interval)) {
        data::bar_stream_feed::BarStreamFeedOptions o;
        o.symbols = symbols_;
        o.interval_minutes = interval_;
        o.websocket_url = server.ws_url() + "/ws/market";
        o.token = kToken;
        o.getenv = [](const std::string&) { return std::optional<std::string>("0"); };
        feed = std::make_unique<data::bar_stream_feed::BarStreamFeed>(o);
        feed->on_bar_close([this](const AggregatedBar& bar) {
            std::lock_guard lock(mutex);
            bars.push_back(bar);
        });
        feed->on_raw_tick([this](const RawTick& tick) {
            std::lock_guard lock(mutex);
            ticks.push_back(tick);
        });
        Spawned<void> starting(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->start(); });
        EXPECT_TRUE(starting.wait());
        starting.get();
    }

    ~FeedOnSimulator() {
        Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->stop(); });
        EXPECT_TRUE(stopping.wait());
        feed.reset();
    }

    // The symbol's closed bars that began after `after`.
    std::vector<AggregatedBar> bars_of(const std::string& symbol, const DateTime& after) {
        std::lock_guard lock(mutex);
        std::vector<AggregatedBar> out;
        for (const AggregatedBar& bar : bars)
            if (bar.symbol == symbol && bar.timestamp > after) out.push_back(bar);
        return out;
    }

    // Waits until every symbol closed `n` bars that began after `after`.
    bool wait_for_bars(const DateTime& after, std::size_t n) {
        return wait_until(
            [&] {
                return std::all_of(symbols_.begin(), symbols_.end(),
                                   [&](const std::string& s) { return bars_of(s, after).size() >= n; });
            },
            20s);
    }

    // Every bar of every symbol that began after `after` equals the
    // simulator's oracle bar of its interval; returns how many were compared.
    int expect_oracle_bars(const DateTime& after) {
        int compared = 0;
        for (const std::string& symbol : symbols_) {
            std::map<std::int64_t, AggregatedBar> oracle;
            for (const auto& bar : server.market()->oracle_bars(symbol, interval_)) oracle.emplace(bar.timestamp.unix_millis(), bar);
            for (const AggregatedBar& bar : bars_of(symbol, after)) {
                const auto found = oracle.find(bar.timestamp.unix_millis());
                if (found == oracle.end()) {
                    ADD_FAILURE() << "no oracle bar for " << symbol << " " << bar.timestamp.isoformat();
                    continue;
                }
                EXPECT_EQ(bar, found->second) << symbol << " " << bar.timestamp.isoformat();
                ++compared;
            }
        }
        return compared;
    }

    const std::vector<std::string> symbols_;
    const int interval_;
    SimServer server;
    LoopThread loop;
    std::unique_ptr<data::bar_stream_feed::BarStreamFeed> feed;
    std::mutex mutex;
    std::vector<AggregatedBar> bars;  // guarded by mutex
    std::vector<RawTick> ticks;       // guarded by mutex

private:
    static SimServerOptions options(MarketOptions market, const std::vector<std::string>& symbols, int interval) {
        SimServerOptions o;
        o.backend.token = kToken;
        market.symbols = symbols;
        market.seed = 7;
        if (interval != 1) market.oracle_interval = interval;
        o.market = std::move(market);
        o.terminal.history_days = 1;
        return o;
    }
};

MarketOptions compressed(std::optional<DateTime> start, MarketMode mode = MarketMode::open) {
    MarketOptions m;
    m.clock = ClockMode::compressed;
    m.speed = 240;
    m.tick_interval = 50ms;  // 12 sim seconds a step: a sim minute every quarter second
    m.start = start;
    m.mode = mode;
    return m;
}

TEST(StreamTime, BarsKeepClosingForEverySymbolWhereverTheSimulatorsClockIs) {
    const DateTime wall = core::default_clock()->now();
    const DateTime wall_minute = DateTime::from_unix_micros(wall.unix_micros() / 60'000'000 * 60'000'000);
    struct Case {
        const char* name;
        MarketOptions market;
        // Bars are counted and compared from here on (none: the first minute
        // the feed sees).
        std::optional<DateTime> from{};
        // Entries skipped (the stream's own jumps are held until confirmed,
        // then applied: none).
        std::size_t most_skipped = 0;
    };
    const Case cases[] = {
        {"the latest trading day's open, as the demo starts it", compressed(std::nullopt)},
        {"a start just before midnight", compressed(DateTime::utc(2025, 10, 20, 23, 57))},
        {"a start a day ahead of the wall clock", compressed(wall_minute + 26h)},
        {"a start years ahead of the wall clock", compressed(DateTime::utc(2031, 3, 3, 5, 0))},
        // Monday 15:25 PKT: the close at 15:30, then the jump to Tuesday's
        // open at 09:30 PKT. The first minute after the jump holds the entry
        // that began it (compared from there on), and nothing is skipped.
        {"the calendar's night", compressed(DateTime::utc(2025, 10, 20, 10, 25), MarketMode::calendar),
         DateTime::utc(2025, 10, 21, 4, 29, 59)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        utils::logger::LogCapture capture;
        FeedOnSimulator run(c.market);
        DateTime from = c.from.value_or(run.server.market()->now());
        ASSERT_TRUE(run.wait_for_bars(from, 4));
        EXPECT_GE(run.expect_oracle_bars(from), 8);
        std::size_t skipped = 0;
        for (const std::string& text : capture.texts()) skipped += text.starts_with("Skipped bad entry for ");
        EXPECT_LE(skipped, c.most_skipped);
    }
}

TEST(StreamTime, EntriesFarAheadOrWithoutAStampChangeNoBarAndNoPrice) {
    MarketOptions market = compressed(DateTime::utc(2025, 10, 20, 5, 0));
    market.speed = 120;  // 6 sim seconds a step: a sim minute each half second
    utils::logger::LogCapture capture;
    FeedOnSimulator run(market);
    ASSERT_TRUE(run.wait_for_bars(run.server.market()->now(), 2));

    const DateTime now = run.server.market()->now();
    const auto entry = [](const char* symbol, std::optional<DateTime> stamp) {
        Json tick{{"symbol", symbol}, {"last", 1.0}, {"volume", 5}, {"bid", ""}};
        if (stamp) tick["timestamp_ms"] = stamp->unix_millis();
        return core::json::dump_compact(Json{{"type", "market_ticks"}, {"ticks", Json{{symbol, tick}}}});
    };
    run.server.send(Socket::market, entry("HBL", now + 6h));
    run.server.send(Socket::market, entry("HBL", DateTime::utc(5138, 6, 1)));
    run.server.send(Socket::market, entry("HBL", std::nullopt));
    run.server.send(Socket::market, R"({"type":"market_prices","prices":{"OGDC":1.0}})");
    ASSERT_TRUE(wait_until([&] {
        std::size_t skipped = 0;
        for (const std::string& text : capture.texts()) skipped += text.starts_with("Skipped bad entry for ");
        return skipped == 4;
    }, 10s));

    // The symbols go on, their bars as the simulator made them.
    ASSERT_TRUE(run.wait_for_bars(now, 4));
    EXPECT_GE(run.expect_oracle_bars(now), 8);
    std::lock_guard lock(run.mutex);
    for (const RawTick& tick : run.ticks) EXPECT_NE(tick.price, 1.0) << tick.symbol << " " << tick.timestamp.isoformat();
    for (const AggregatedBar& bar : run.bars) EXPECT_LT(bar.timestamp, now + 1h) << bar.symbol;
}

TEST(StreamTime, SteppedThroughNightsAWeekendAndTheFridayBreakEveryBarEqualsTheOracle) {
    // Thursday 23 October 2025, 14:00 in Karachi, to Tuesday 10:30: the
    // Thursday close, Friday's break, the weekend and Monday's close.
    const DateTime start = DateTime::utc(2025, 10, 23, 9, 0);
    const DateTime end = DateTime::utc(2025, 10, 28, 5, 30);
    const std::vector<DateTime> session_opens{DateTime::utc(2025, 10, 24, 4, 17), DateTime::utc(2025, 10, 24, 9, 15),
                                              DateTime::utc(2025, 10, 27, 4, 30), DateTime::utc(2025, 10, 28, 4, 30)};
    const std::vector<std::vector<std::string>> symbol_sets{{"OGDC"}, {"OGDC", "HBL"}};
    for (const std::vector<std::string>& symbols : symbol_sets) {
        SCOPED_TRACE(std::to_string(symbols.size()) + " symbols");
        MarketOptions market;
        market.clock = ClockMode::manual;
        market.tick_interval = 1s;
        market.speed = 30;  // 30 sim seconds a step
        market.start = start;
        market.mode = MarketMode::calendar;
        utils::logger::LogCapture capture;
        FeedOnSimulator run(market, symbols, 5);
        // Steps in batches; a marker frame after each shows the feed handled
        // the batch (frames of one connection arrive in order).
        for (int batch = 0; run.server.market()->now() < end; ++batch) {
            run.server.step_market(60);
            const std::string marker = "[batch " + std::to_string(batch) + "]";
            run.server.send(Socket::market, core::json::dump_compact(Json{{"type", "error"}, {"message", marker}}));
            ASSERT_TRUE(wait_until([&] { return capture.contains("WebSocket error from shard: " + marker); }, 10s));
        }

        std::size_t oracle_count = 0;
        for (const std::string& symbol : symbols) {
            const std::vector<AggregatedBar> oracle = run.server.market()->oracle_bars(symbol, 5);
            oracle_count += oracle.size();
            const std::vector<AggregatedBar> bars = run.bars_of(symbol, start - 1h);
            // The first bar of each session, with its opening print.
            for (const DateTime& open : session_opens) {
                const auto first = std::find_if(oracle.begin(), oracle.end(),
                                                [&](const AggregatedBar& b) { return b.timestamp + 5min > open; });
                ASSERT_NE(first, oracle.end()) << symbol << " " << open.isoformat();
                const auto mine = std::find_if(bars.begin(), bars.end(),
                                               [&](const AggregatedBar& b) { return b.timestamp == first->timestamp; });
                ASSERT_NE(mine, bars.end()) << symbol << " " << open.isoformat();
                EXPECT_EQ(*mine, *first) << symbol << " " << open.isoformat();
            }
        }
        EXPECT_GT(oracle_count, 150u * symbols.size());  // 808 minutes of sessions
        EXPECT_EQ(run.expect_oracle_bars(start - 1h), static_cast<int>(oracle_count));
        for (const std::string& text : capture.texts()) {
            EXPECT_FALSE(text.starts_with("Skipped bad entry for ")) << text;
            EXPECT_FALSE(text.starts_with("Market stream silent")) << text;
        }
    }
}

}  // namespace
}  // namespace norvik::sim
