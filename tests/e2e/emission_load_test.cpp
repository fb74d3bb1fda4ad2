// End to end: the simulator's stream under load. The market runs in the
// paced load mode at 100,000 ticks per second of real time (every one of the
// 20 built-in names prints at every step: 5,000 frames a second), one sim
// minute a real second, while 4 BarStreamFeeds, each on an event loop of its
// own, take the stream for ten sim minutes. Every feed's closed one-minute
// bars must equal the simulator's oracle bars: no frame is lost or
// reordered, and no connection is closed as a slow consumer. The load mode
// waits for the slowest connection rather than closing it, so the rate
// reached is printed ("stream load: ... ticks/s") and recorded as the test
// property ticks_per_second; the bars are compared whatever it was.
//
// A feed's bar that began before all 4 feeds were connected may lack the
// prints sent before that moment (at most the first bar of each symbol);
// only bars that began after it are compared.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/data/bar_stream_feed.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/spawn.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using data::tick_binner::AggregatedBar;
using data::tick_binner::RawTick;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;

constexpr int kFeeds = 4;
constexpr double kTicksPerSecond = 100'000;

struct FeedRun {
    LoopThread loop;
    std::unique_ptr<data::bar_stream_feed::BarStreamFeed> feed;
    std::mutex mutex;
    std::vector<AggregatedBar> bars;  // guarded by mutex
    std::atomic<std::int64_t> ticks{0};

    // A feed still running (a failed assertion returned early) is stopped on
    // its loop before it goes: its stream would call into it otherwise.
    ~FeedRun() { stop(); }
    void stop() {
        if (!feed) return;
        Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await feed->stop(); });
        EXPECT_TRUE(stopping.wait());
        feed.reset();
    }

    std::vector<AggregatedBar> bars_after(const std::string& symbol, const DateTime& from) {
        std::lock_guard lock(mutex);
        std::vector<AggregatedBar> out;
        for (const AggregatedBar& bar : bars) {
            if (bar.symbol == symbol && bar.timestamp > from) out.push_back(bar);
        }
        return out;
    }
};

SimServerOptions load_options() {
    SimServerOptions o;
    o.backend.token = "load-token";
    o.record_requests = false;
    MarketOptions m;  // the 20 built-in names
    m.seed = 3;
    m.clock = ClockMode::compressed;
    m.tick_interval = 12ms;  // sim time a step: 5,000 steps are a sim minute
    m.start = DateTime::utc(2025, 10, 20, 5, 0);
    m.mode = MarketMode::open;
    m.load = kTicksPerSecond;
    o.market = m;
    o.terminal.history_days = 0;
    return o;
}

std::vector<AggregatedBar> oracle_after(const Market& market, const std::string& symbol, const DateTime& from) {
    std::vector<AggregatedBar> out;
    for (const AggregatedBar& bar : market.oracle_bars(symbol, 1)) {
        if (bar.timestamp > from) out.push_back(bar);
    }
    return out;
}

TEST(StreamLoad, FourFeedsAtAHundredThousandTicksASecondBuildExactlyTheOracleBars) {
    SimServer server(load_options());
    Market& market = *server.market();
    const std::vector<std::string> symbols = market.symbols();
    ASSERT_EQ(symbols.size(), 20u);

    std::vector<std::unique_ptr<FeedRun>> runs;
    for (int i = 0; i < kFeeds; ++i) {
        auto run = std::make_unique<FeedRun>();
        data::bar_stream_feed::BarStreamFeedOptions o;
        o.symbols = symbols;
        o.interval_minutes = 1;
        o.websocket_url = server.ws_url() + "/ws/market";
        o.token = "load-token";
        o.getenv = [](const std::string&) { return std::optional<std::string>("0"); };
        run->feed = std::make_unique<data::bar_stream_feed::BarStreamFeed>(o);
        FeedRun* r = run.get();
        run->feed->on_bar_close([r](const AggregatedBar& bar) {
            std::lock_guard lock(r->mutex);
            r->bars.push_back(bar);
        });
        run->feed->on_raw_tick([r](const RawTick&) { r->ticks.fetch_add(1, std::memory_order_relaxed); });
        Spawned<void> starting(run->loop.executor(), [r]() -> asio::awaitable<void> { co_await r->feed->start(); });
        ASSERT_TRUE(starting.wait());
        starting.get();
        runs.push_back(std::move(run));
    }
    ASSERT_TRUE(wait_until([&] { return server.open_connections(Socket::market) == kFeeds; }, 5s));
    // From here every frame goes to all 4 feeds.
    const DateTime connected = market.now();
    const std::int64_t prints_then = market.prints_emitted();
    const auto wall_then = std::chrono::steady_clock::now();

    // Ten sim minutes: ten real seconds at the full rate. The load waits for
    // the slowest feed, so a busy machine (or a sanitizer build) runs slower:
    // a minute, then on until three sim minutes have passed (the bars the
    // check needs), however slow the build, within four minutes more. The
    // rate reached is recorded; its goal lives in the emission benchmark.
    wait_until([&] { return market.now() >= connected + 10min; }, 60s);
    wait_until([&] { return market.now() >= connected + 3min; }, 240s);
    market.pause(true);
    ASSERT_GE(market.now(), connected + 3min) << "the market did not run";
    const std::int64_t prints = market.prints_emitted() - prints_then;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_then).count();
    ::testing::Test::RecordProperty("ticks_per_second", std::to_string(static_cast<std::int64_t>(prints / seconds)));
    std::cout << "stream load: " << prints << " ticks in " << seconds << " s (" << static_cast<std::int64_t>(prints / seconds)
              << " ticks/s) to " << kFeeds << " feeds\n";

    // The feeds close the bars the oracle closed, on the same prints.
    const auto caught_up = [&] {
        for (const auto& run : runs) {
            if (run->ticks.load() < prints) return false;
            for (const std::string& symbol : symbols) {
                if (run->bars_after(symbol, connected).size() != oracle_after(market, symbol, connected).size()) return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(wait_until(caught_up, 15s)) << "a feed did not close every bar the oracle closed";
    EXPECT_EQ(server.slow_consumers(), 0u);
    EXPECT_EQ(server.open_connections(Socket::market), static_cast<std::size_t>(kFeeds));
    int compared = 0;
    for (int i = 0; i < kFeeds; ++i) {
        EXPECT_GE(runs[i]->ticks.load(), prints) << "feed " << i;  // every print since all were connected, and some before
        for (const std::string& symbol : symbols) {
            const std::vector<AggregatedBar> oracle = oracle_after(market, symbol, connected);
            EXPECT_GE(oracle.size(), 2u) << symbol;
            EXPECT_EQ(runs[i]->bars_after(symbol, connected), oracle) << "feed " << i << " " << symbol;
            compared += static_cast<int>(oracle.size());
        }
    }
    EXPECT_GE(compared, kFeeds * 20 * 2);

    for (const auto& run : runs) run->stop();
}

}  // namespace
}  // namespace norvik::sim
