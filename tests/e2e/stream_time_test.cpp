// End to end: the bar stream feed follows the simulator's own time, whatever
// the wall clock says. The simulator runs compressed (a sim minute in a
// quarter of a real second or less) from starts near and far from the wall
// clock and across a night of its calendar; the feed (one-minute bars, the
// real wall clock as its receipt clock) must keep closing bars for every
// symbol, equal to the simulator's oracle bars. Entries injected into the
// stream, one stamped hours or millennia ahead and ones without a stamp,
// must leave every bar and every price as the oracle has them.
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

// A simulator with `market` and a feed on it, recording bars and ticks.
class FeedOnSimulator {
public:
    explicit FeedOnSimulator(MarketOptions market) : server(options(std::move(market))) {
        data::bar_stream_feed::BarStreamFeedOptions o;
        o.symbols = kSymbols;
        o.interval_minutes = 1;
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
                return std::all_of(kSymbols.begin(), kSymbols.end(),
                                   [&](const std::string& s) { return bars_of(s, after).size() >= n; });
            },
            20s);
    }

    // Every bar of every symbol that began after `after` equals the
    // simulator's oracle bar of its minute; returns how many were compared.
    int expect_oracle_bars(const DateTime& after) {
        int compared = 0;
        for (const std::string& symbol : kSymbols) {
            std::map<std::int64_t, AggregatedBar> oracle;
            for (const auto& bar : server.market()->oracle_bars(symbol, 1)) oracle.emplace(bar.timestamp.unix_millis(), bar);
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

    SimServer server;
    LoopThread loop;
    std::unique_ptr<data::bar_stream_feed::BarStreamFeed> feed;
    std::mutex mutex;
    std::vector<AggregatedBar> bars;  // guarded by mutex
    std::vector<RawTick> ticks;       // guarded by mutex

private:
    static SimServerOptions options(MarketOptions market) {
        SimServerOptions o;
        o.backend.token = kToken;
        market.symbols = kSymbols;
        market.seed = 7;
        market.clock = ClockMode::compressed;
        o.market = std::move(market);
        o.terminal.history_days = 1;
        return o;
    }
};

MarketOptions compressed(std::optional<DateTime> start, MarketMode mode = MarketMode::open) {
    MarketOptions m;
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
        // Entries skipped: the first of the stream's jump, until the next
        // confirms it.
        std::size_t most_skipped = 0;
    };
    const Case cases[] = {
        {"the latest trading day's open, as the demo starts it", compressed(std::nullopt)},
        {"a start just before midnight", compressed(DateTime::utc(2025, 10, 20, 23, 57))},
        {"a start a day ahead of the wall clock", compressed(wall_minute + 26h)},
        {"a start years ahead of the wall clock", compressed(DateTime::utc(2031, 3, 3, 5, 0))},
        // Monday 15:25 PKT: the close at 15:30, then the jump to Tuesday's
        // open at 09:30 PKT. The first minute after the jump may lack the
        // entry that began it.
        {"the calendar's night", compressed(DateTime::utc(2025, 10, 20, 10, 25), MarketMode::calendar),
         DateTime::utc(2025, 10, 21, 4, 30), 1},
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

}  // namespace
}  // namespace norvik::sim
