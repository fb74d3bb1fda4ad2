// The polling road end to end against the simulator's backend on
// 127.0.0.1: the engine reads the market status, asks for its staged
// orders, fills a signal, writes its CSV rows and account file, and sends
// each cycle's report and portfolio to the backend.
//
// PollingEndToEndTest is the place for further whole-run cases (an order
// staged while closed that comes back as an execution, a restart): the
// fixture builds and rebuilds engines on the same folders and backend.
#include <algorithm>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/execution/polling_fixture.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace pf = norvik::testing::polling;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::SteppingClock;
using norvik::testing::TempDir;
using norvik::utils::logger::LogCapture;
using pf::pkt;
using ::testing::HasSubstr;

constexpr const char* kToken = "e2e-SECRET-token";

class PollingEndToEndTest : public ::testing::Test {
protected:
    TempDir dir;
    // Monday 10:00; the backend's market is open.
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>(pkt(2025, 3, 3, 10, 0));
    norvik::sim::SimServer server{{.backend = {.token = kToken, .clock = clock}}};
    std::shared_ptr<pf::IntradayService> service = std::make_shared<pf::IntradayService>();
    std::shared_ptr<pf::ScriptedStrategy> strategy = std::make_shared<pf::ScriptedStrategy>();
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();
    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole console{out, err, false};
    LogCapture log;

    void SetUp() override {
        config->backend_url = server.url();
        config->api_token = kToken;
        config->position_notional = 10000.0;
        server.backend().set_market_open(true);
    }
    void TearDown() override { EXPECT_FALSE(log.contains(kToken)); }

    std::shared_ptr<ce::TradingEngine> make(std::vector<std::string> symbols) {
        ce::EngineOptions o;
        o.data_service = service;
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        return ce::TradingEngine::create(std::move(symbols), strategy, o);
    }
    void at(const DateTime& when) { clock->advance(when - clock->now()); }
    // One flat trade a minute (a neutral bias) from 09:35 to `until`.
    void trades_until(const DateTime& until) {
        service->records.clear();
        for (DateTime t = pkt(2025, 3, 3, 9, 35); t <= until; t = t + std::chrono::minutes(1)) {
            service->add("ABC", t, 50.0, 100);
            service->add("XYZ", t + std::chrono::seconds(20), 20.0, 100);
        }
    }
    std::vector<std::string> lines(const std::string& file) const {
        std::vector<std::string> out;
        std::istringstream in(TempDir::read(dir / file));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::size_t requests_to(const std::string& method, const std::string& path) const {
        const auto all = server.requests();
        return std::count_if(all.begin(), all.end(),
                             [&](const auto& r) { return r.method == method && r.path == path; });
    }
};

TEST_F(PollingEndToEndTest, ThreeCyclesTwoSymbolsOneFill) {
    strategy->signals["ABC"] = "BUY";
    trades_until(pkt(2025, 3, 3, 10, 0));
    auto engine = make({"ABC", "XYZ"});
    engine->start();
    ASSERT_TRUE(engine->backend_client());
    for (int minute : {0, 15, 30}) {
        at(pkt(2025, 3, 3, 10, minute));
        trades_until(pkt(2025, 3, 3, 10, minute));
        norvik::testing::polling::run(engine->cycle_once());
    }
    EXPECT_EQ(engine->polling_road().last_cycle_close(), pkt(2025, 3, 3, 10, 30));

    // One fill, in the first cycle: 10,000 / 50 = 200 shares.
    const auto position = engine->portfolio()->get_position("ABC");
    ASSERT_TRUE(position) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(position->quantity, 200.0);
    EXPECT_FALSE(engine->portfolio()->get_position("XYZ"));
    ASSERT_TRUE(engine->polling_road().active_signals().count("ABC"));
    EXPECT_TRUE(engine->polling_road().active_signals().at("ABC").executed_at);

    // CSV rows: three metrics rows, one trade row, positions rows per cycle.
    const auto metrics = lines("logs/default-b1-metrics.csv");
    EXPECT_EQ(metrics.size(), 4u);
    const auto trade_rows = lines("logs/default-b1-trades.csv");
    ASSERT_EQ(trade_rows.size(), 2u);
    EXPECT_THAT(trade_rows[1], HasSubstr("2025-03-03T10:00:00+05:00,ABC,BUY,200,"));
    EXPECT_EQ(lines("logs/default-b1-metrics_positions.csv").size(), 4u);

    // The account file follows the cycle, in object form.
    const Json account = Json::parse(TempDir::read(dir / "user_data/accounts/default-b1.json"));
    EXPECT_EQ(account["positions"]["ABC"]["qty"], 200.0);
    EXPECT_NEAR(account["cash"].get<double>(), engine->portfolio()->get_summary().cash, 1e-9);

    // The backend saw the staged-order request, each report and portfolio.
    const auto all = server.requests();
    const auto orders = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == "/orders"; });
    ASSERT_NE(orders, all.end());
    EXPECT_EQ(orders->target, "/orders?status=QUEUED&bot_id=b1&limit=1000");
    EXPECT_EQ(orders->header("X-Ardent-Token"), kToken);
    EXPECT_EQ(orders->header("x-trading-mode"), "live");
    EXPECT_EQ(requests_to("GET", "/orders"), 3u);
    EXPECT_TRUE(log.contains("✓ No queued orders found in backend for b1"));
    EXPECT_EQ(requests_to("POST", "/bots/b1/portfolio"), 3u);
    const Json reported = server.backend().last_reported("b1");
    ASSERT_TRUE(reported.is_object());
    EXPECT_EQ(reported["status"], "ok");
    EXPECT_EQ(reported["positions"][0]["symbol"], "ABC");
    EXPECT_EQ(reported["positions"][0]["qty"], 200);
    EXPECT_EQ(reported["recent_trades"].size(), 1u);
    const auto reports = server.backend().received("cycle-reports");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["bot_id"], "b1");
    const Json& first = reports[0]["report"];
    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(first["timestamp"], "2025-03-03T10:00:00+05:00");
    EXPECT_EQ(first["trades"].size(), 1u);
    EXPECT_EQ(first["batches"][0]["signal_status"], "refreshed");
    EXPECT_EQ(reports[1]["report"]["batches"][0]["signal_status"], "unchanged");
    EXPECT_TRUE(log.contains("[b1] ✓ Portfolio state sent to backend (equity="));
    engine->stop();
}

TEST_F(PollingEndToEndTest, ClosedMarketStagesOnceAndTheScanReportsIt) {
    server.backend().set_market_open(false);
    at(pkt(2025, 3, 3, 18, 0));
    strategy->signals["ABC"] = "BUY";
    trades_until(pkt(2025, 3, 3, 15, 29));
    auto engine = make({"ABC", "XYZ"});
    engine->start();
    norvik::testing::polling::run(engine->cycle_once());  // the off-hours scan
    EXPECT_TRUE(log.contains("[b1] ✓ Order queued to backend: ABC BUY x 200"));
    EXPECT_TRUE(log.contains("✅ OFF-HOURS SCAN COMPLETE: 1 signal(s) queued for next market open."));
    EXPECT_TRUE(log.contains("   -> ABC: BUY 200 @ ~50.00 (staged at backend)"));
    ASSERT_EQ(server.backend().orders().size(), 1u);
    EXPECT_EQ(server.backend().orders()[0]["status"], "QUEUED");
    EXPECT_TRUE(engine->polling_road().active_signals().at("ABC").staged);

    // Later closed cycles never stage the same signal again, and never fill it here.
    for (int minute : {0, 15}) {
        at(pkt(2025, 3, 4, 9, minute));
        engine->_process_cycle(clock->now(), true, false, false, true);
    }
    EXPECT_EQ(server.backend().orders().size(), 1u);
    server.backend().set_market_open(true);
    at(pkt(2025, 3, 4, 10, 0));
    engine->_process_cycle(clock->now(), true, false, false, true);
    EXPECT_FALSE(engine->portfolio()->get_position("ABC"));
    EXPECT_EQ(server.backend().orders().size(), 1u);
    engine->stop();
}

TEST_F(PollingEndToEndTest, AStagedOrderComesBackAsOneExecutionAlsoAfterARestart) {
    server.backend().set_market_open(false);
    at(pkt(2025, 3, 3, 18, 0));
    strategy->signals["ABC"] = "BUY";
    trades_until(pkt(2025, 3, 3, 15, 29));
    auto engine = make({"ABC"});
    engine->start();
    pf::run(engine->cycle_once());  // the off-hours scan stages the buy
    ASSERT_EQ(server.backend().orders().size(), 1u);
    ASSERT_TRUE(engine->polling_road().active_signals().at("ABC").staged);

    // The backend fills the staged order at its open; the fill reaches the
    // engine only through the execution sync.
    server.backend().set_price("ABC", 50.0);
    server.backend().set_market_open(true);
    ASSERT_EQ(server.backend().fill_queued_orders(), 1);
    at(pkt(2025, 3, 4, 10, 0));
    pf::run(engine->_sync_positions_with_backend());
    engine->_process_cycle(clock->now(), true, false, false, true);
    pf::run(engine->_sync_positions_with_backend());
    auto held = [](ce::TradingEngine& e) {
        const auto position = e.portfolio()->get_position("ABC");
        return position ? position->quantity : 0.0;
    };
    EXPECT_EQ(held(*engine), 200.0);  // once: not filled here too, not applied twice
    EXPECT_EQ(engine->portfolio()->trade_count(), 1);
    EXPECT_EQ(server.backend().orders().size(), 1u);
    EXPECT_EQ(Json::parse(TempDir::read(dir / "user_data/accounts/default-b1.json"))["positions"]["ABC"]["qty"], 200);
    engine->stop();
    engine.reset();

    // A restart restores the holding and syncs again: still one execution.
    auto again = make({"ABC"});
    again->start();
    pf::run(again->_sync_positions_with_backend());
    EXPECT_EQ(held(*again), 200.0);
    EXPECT_EQ(again->portfolio()->trade_count(), 1);
    again->stop();
}

}  // namespace
