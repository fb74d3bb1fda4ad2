// End to end: the stream clients against the simulator's faults. A
// BarStreamFeed and a PSXPulseClient stay on one simulator whose market runs
// by itself (one sim minute a real second) while the stream drops, closes,
// refuses, falls silent and hangs; after each fault both must be connected
// again, the pulse client's ticks must flow, and the feed's bars of the
// minutes after its return must equal the simulator's oracle bars.
//
// The clients run on a clock 20 times faster than real time, so their
// keep-alive (30 s pings) and back-off (1 s, doubling) play out in a few
// real seconds.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/pulse_client.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/ttl_cache.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/scaled_clock.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using data::tick_binner::AggregatedBar;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;

constexpr const char* kToken = "e2e-token";

class StreamRecovery : public ::testing::Test {
protected:
    testing::TempDir dir;
    SimServer server{make_options()};
    std::shared_ptr<core::Clock> fast = std::make_shared<testing::ScaledClock>(20.0);
    LoopThread loop;
    std::unique_ptr<data::bar_stream_feed::BarStreamFeed> feed;
    std::unique_ptr<data::pulse_client::PSXPulseClient> pulse;
    std::mutex mutex;
    std::vector<AggregatedBar> bars;  // guarded by mutex
    std::int64_t pulse_ticks = 0;     // guarded by mutex

    static SimServerOptions make_options() {
        SimServerOptions o;
        o.backend.token = kToken;
        MarketOptions m;
        m.symbols = {"OGDC", "HBL"};
        m.seed = 5;
        m.clock = ClockMode::compressed;
        m.speed = 60;
        m.tick_interval = 50ms;  // 3 sim seconds a step: a sim minute each real second
        m.start = DateTime::utc(2025, 10, 20, 5, 0);
        m.mode = MarketMode::open;
        o.market = m;
        o.terminal.history_days = 1;
        return o;
    }

    void SetUp() override {
        data::bar_stream_feed::BarStreamFeedOptions o;
        o.symbols = std::vector<std::string>{"OGDC", "HBL"};
        o.interval_minutes = 1;
        o.websocket_url = server.ws_url() + "/ws/market";
        o.token = kToken;
        o.getenv = [](const std::string&) { return std::optional<std::string>("0"); };
        o.clock = fast;
        feed = std::make_unique<data::bar_stream_feed::BarStreamFeed>(o);
        feed->on_bar_close([this](const AggregatedBar& bar) {
            std::lock_guard lock(mutex);
            bars.push_back(bar);
        });

        const std::string cache = (dir.path() / "cache.db").string();
        const std::string base = server.url() + "/psx";
        data::pulse_client::PulseClientOptions p;
        p.ws_url = server.ws_url() + "/ws/market";
        p.token = kToken;
        p.clock = fast;
        p.gateway_factory = [cache, base]() -> std::unique_ptr<data::data_service::DataService> {
            return std::make_unique<data::terminal_gateway::TerminalGateway>(data::terminal_gateway::GatewayOptions{
                .base_url = base, .timeout = 2s, .cache = std::make_shared<data::ttl_cache::TtlCache>(cache)});
        };
        pulse = std::make_unique<data::pulse_client::PSXPulseClient>(p);
        pulse->register_tick_callback([this](const data::pulse_client::TickData&) {
            std::lock_guard lock(mutex);
            ++pulse_ticks;
        });

        Spawned<void> starting(loop.executor(), [this]() -> asio::awaitable<void> {
            co_await feed->start();
            std::vector<std::string> symbols{"OGDC", "HBL"};  // named: g++ 12 and temporaries in co_await
            co_await pulse->start(std::move(symbols));
        });
        ASSERT_TRUE(starting.wait());
        starting.get();
        ASSERT_TRUE(server.wait_for_connections(Socket::market, 2));
    }

    void TearDown() override {
        Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> {
            co_await pulse->stop();
            co_await feed->stop();
        });
        EXPECT_TRUE(stopping.wait());
        pulse.reset();
        feed.reset();
    }

    std::int64_t tick_count() {
        std::lock_guard lock(mutex);
        return pulse_ticks;
    }

    // After a fault: both clients are connected again and data flows; the
    // feed's bars that started after `resumed` equal the oracle's.
    void expect_recovery(const std::string& fault) {
        ASSERT_TRUE(wait_until([&] { return feed->is_connected() && pulse->is_connected() &&
                                            server.open_connections(Socket::market) == 2; },
                               15s))
            << fault << ": the clients did not come back";
        const DateTime resumed = server.market()->now();
        const std::int64_t ticks_then = tick_count();
        const auto bars_after = [&] {
            std::lock_guard lock(mutex);
            return std::count_if(bars.begin(), bars.end(), [&](const AggregatedBar& b) { return b.timestamp > resumed; });
        };
        ASSERT_TRUE(wait_until([&] { return bars_after() >= 6 && tick_count() > ticks_then + 5; }, 15s))
            << fault << ": bars or ticks did not resume";
        int compared = 0;
        for (const std::string symbol : {"OGDC", "HBL"}) {
            std::map<std::int64_t, AggregatedBar> oracle;
            for (const auto& bar : server.market()->oracle_bars(symbol, 1)) oracle.emplace(bar.timestamp.unix_millis(), bar);
            std::lock_guard lock(mutex);
            for (const AggregatedBar& bar : bars) {
                if (bar.symbol != symbol || bar.timestamp <= resumed) continue;
                ASSERT_TRUE(oracle.contains(bar.timestamp.unix_millis())) << fault << " " << bar.timestamp.isoformat();
                EXPECT_EQ(bar, oracle.at(bar.timestamp.unix_millis())) << fault << " " << symbol;
                ++compared;
            }
        }
        EXPECT_GE(compared, 4) << fault;
    }
};

TEST_F(StreamRecovery, FeedAndPulseClientSurviveDropCloseRefuseSilenceAndHang) {
    expect_recovery("start");
    struct Fault {
        std::vector<std::string> rules;
        const char* name;
    };
    const Fault faults[] = {
        {{"ws.market drop"}, "drop"},
        {{"ws.market close code=1011"}, "close"},
        {{"ws.market refuse status=503 count=3", "ws.market drop"}, "refuse"},
        {{"ws.market silence for=2s"}, "silence"},
        {{"ws.market hang for=3s"}, "hang"},
    };
    for (const Fault& fault : faults) {
        const std::size_t before = server.connection_count(Socket::market);
        std::vector<std::int64_t> ids;
        for (const std::string& rule : fault.rules) ids.push_back(server.add_rule(rule));
        ASSERT_TRUE(wait_until([&] { return server.rules().hits(ids.front()) >= 1; }, 5s)) << fault.name << ": never applied";
        if (std::string(fault.name) == "silence") {
            // Nothing reaches the clients while it holds.
            const std::int64_t ticks = tick_count();
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(tick_count(), ticks) << "frames passed a silence";
        }
        if (std::string(fault.name) == "hang") {
            // Unanswered keep-alive pings end both connections: they come back after the hang.
            EXPECT_TRUE(wait_until([&] { return server.connection_count(Socket::market) >= before + 2; }, 8s))
                << "the clients did not notice the hang";
        } else if (std::string(fault.name) != "silence") {
            EXPECT_TRUE(wait_until([&] { return server.connection_count(Socket::market) >= before + 2; }, 8s))
                << fault.name << ": the clients did not reconnect";
        }
        if (std::string(fault.name) == "silence" || std::string(fault.name) == "hang") {
            ASSERT_TRUE(wait_until([&] { return !server.rules().holds(ids.front()); }, 8s)) << fault.name << ": never ended";
        }
        expect_recovery(fault.name);
        server.rules().clear();
    }
}

}  // namespace
}  // namespace norvik::sim
