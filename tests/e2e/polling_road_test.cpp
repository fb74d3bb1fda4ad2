// End to end: the engine's polling road run whole (run_forever on the real
// clock) against the simulator on 127.0.0.1. The engine's data come from the
// simulator's PSX Terminal mount through the Terminal gateway, its backend and
// account-update stream are the simulator's. The market starts closed: the
// off-hours scan stages a BUY at the backend; the test forces the market open
// through the control API; the backend fills the order at the open, and the
// fill reaches the engine's portfolio once, through the execution sync and
// ACCOUNT_UPDATE. fast_sleep_seconds and a status cache time-out of 0 keep
// every wait independent of the hour the test runs at.
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/ttl_cache.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik_sim/market_model.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/execution/polling_fixture.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
namespace ce = trader_core::execution::cycle_engine;
using namespace std::chrono_literals;
using core::json::Json;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using ::testing::HasSubstr;

constexpr const char* kToken = "e2e-poll-SECRET-token";
constexpr const char* kAdmin = "e2e-poll-admin";
constexpr const char* kAccount = "SIM-PAPER-1";
constexpr const char* kBot = "b1";
// Seed 1 makes OGDC print in the first step of the open (checked below), so
// the engine's first cycle after the open finds today's first trade.
constexpr std::uint64_t kSeed = 1;
constexpr auto kTick = 250ms;
// The wait between the engine's cycles, seconds.
constexpr double kCycleSleep = 2.0;

class PollingRoadTest : public ::testing::Test {
protected:
    TempDir dir;
    SimServer server{options()};
    core::http::Client http{};
    LoopThread loop;
    utils::logger::LogCapture log;
    std::ostringstream out, err;
    utils::logger::ScopedConsole console{out, err, false};
    std::shared_ptr<testing::polling::ScriptedStrategy> strategy = std::make_shared<testing::polling::ScriptedStrategy>();

    static SimServerOptions options() {
        SimServerOptions o;
        o.backend = {.token = kToken, .account_id = kAccount};
        o.market = MarketOptions{.symbols = {"OGDC"},
                                 .seed = kSeed,
                                 .clock = ClockMode::real,
                                 .tick_interval = kTick,
                                 .mode = MarketMode::closed};
        o.terminal.history_days = 5;
        o.admin_token = kAdmin;
        return o;
    }

    std::shared_ptr<ce::TradingEngine> make_engine() {
        auto config = std::make_shared<ce::EngineConfig>();
        config->backend_url = server.url();
        config->api_token = kToken;
        config->account_id = kAccount;  // the account-update listener runs
        config->fast_sleep_seconds = kCycleSleep;
        // One lot of 100 shares at any price above 50: the order's size does
        // not depend on the simulated price.
        config->position_notional = 10'000.0;
        config->min_lot = 100;
        // Prices stay within 10 % of the previous close: the strategy alone decides.
        config->bias_threshold_pct = 100.0;
        ce::EngineOptions o;
        o.data_service = std::make_shared<data::terminal_gateway::TerminalGateway>(data::terminal_gateway::GatewayOptions{
            .base_url = server.url() + "/psx",
            .timeout = 5s,
            .cache = std::make_shared<data::ttl_cache::TtlCache>((dir / "cache.db").string())});
        o.config = config;
        o.bot_id = kBot;
        o.base_dir = dir.path();
        o.status_cache_ttl = core::Duration::zero();
        return ce::TradingEngine::create({"OGDC"}, strategy, o);
    }

    std::size_t count(const std::string& method, const std::string& path) const {
        const auto all = server.requests();
        return std::count_if(all.begin(), all.end(), [&](const RecordedRequest& r) { return r.method == method && r.path == path; });
    }
    // Whether a `method` `path` request came after the first `after_method` `after_path` one.
    bool seen_after(const std::string& after_method, const std::string& after_path, const std::string& method,
                    const std::string& path) const {
        const auto all = server.requests();
        const auto first = std::find_if(all.begin(), all.end(), [&](const RecordedRequest& r) {
            return r.method == after_method && r.path == after_path;
        });
        return first != all.end() && std::any_of(std::next(first), all.end(), [&](const RecordedRequest& r) {
                   return r.method == method && r.path == path;
               });
    }
    std::size_t lines_with(std::string_view needle) const {
        const auto texts = log.texts();
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(needle) != std::string::npos; });
    }
    double held(ce::TradingEngine& engine) const {
        const auto position = engine.portfolio()->get_position("OGDC");
        return position ? position->quantity : 0.0;
    }

    void TearDown() override {
        EXPECT_FALSE(log.contains(kToken));
        EXPECT_THAT(out.str(), ::testing::Not(HasSubstr(kToken)));
        EXPECT_THAT(err.str(), ::testing::Not(HasSubstr(kToken)));
    }
};

TEST_F(PollingRoadTest, ABuyStagedWhileClosedFillsAtTheForcedOpenAndReachesThePortfolioOnce) {
    {
        MarketModel probe(kSeed, select_instruments({"OGDC"}));
        ASSERT_FALSE(probe.step(core::DateTime::utc(2025, 10, 20, 5, 0), 150ms, 0.5).empty())
            << "the seed must make OGDC print in the first step of the open";
    }
    strategy->signals["OGDC"] = "BUY";
    auto engine = make_engine();
    Spawned<void> run(loop.executor(), [engine]() -> asio::awaitable<void> { co_await engine->run_forever(); });

    // Closed: the off-hours scan stages one BUY of one lot at the backend.
    ASSERT_TRUE(wait_until([&] { return log.contains("✅ OFF-HOURS SCAN COMPLETE: 1 signal(s) queued"); }, 20s))
        << ::testing::PrintToString(log.texts());
    Json orders = server.backend().orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["status"], "QUEUED");
    EXPECT_EQ(orders[0]["symbol"], "OGDC");
    EXPECT_EQ(orders[0]["side"], "BUY");
    EXPECT_EQ(orders[0]["quantity"], 100);
    EXPECT_EQ(orders[0]["bot_id"], kBot);
    EXPECT_TRUE(log.contains("[b1] ✓ Order queued to backend: OGDC BUY x 100"));
    EXPECT_TRUE(server.backend().executions().empty());
    EXPECT_EQ(held(*engine), 0.0);

    // The next cycle asks for the status and still finds the market closed;
    // the open comes right after it, a whole cycle sleep before the next ask.
    ASSERT_TRUE(wait_until([&] { return seen_after("POST", "/orders", "GET", "/market/status"); }, 10s));
    ASSERT_TRUE(wait_until([&] { return log.contains("🔔 ACCOUNT_UPDATE listener connected | account_id=SIM-PAPER-1"); }, 5s));
    const core::http::Response opened =
        http.post_json(server.url() + "/_sim/market", Json{{"mode", "open"}}, {{"X-Sim-Admin", kAdmin}});
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.json()["can_trade"], true);

    // The backend fills the staged order at the open.
    ASSERT_TRUE(wait_until([&] { return server.backend().orders()[0]["status"] == "FILLED"; }, 5s))
        << server.backend().orders().dump();
    const Json executions = server.backend().executions();
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions[0]["order_id"], orders[0]["id"]);
    EXPECT_EQ(executions[0]["quantity"], 100);
    const double ledger_cash = server.backend().cash();
    const double price = executions[0]["price"].get<double>();
    EXPECT_NEAR(ledger_cash, 1'000'000.0 - 100 * price - executions[0]["fees"].get<double>(), 1e-6);

    // The fill reaches the engine: the cash through ACCOUNT_UPDATE, the holding
    // through the execution sync of its next cycle.
    ASSERT_TRUE(wait_until([&] { return held(*engine) > 0.0; }, 10s)) << ::testing::PrintToString(log.texts());
    ASSERT_TRUE(wait_until([&] { return log.contains("💰 ACCOUNT_UPDATE received | new_cash="); }, 5s));
    // Let the cycle that synced run to its end (the next one begins with the next sync).
    const std::size_t syncs = count("GET", "/executions");
    ASSERT_TRUE(wait_until([&] { return count("GET", "/executions") > syncs; }, 15s))
        << ::testing::PrintToString(log.texts());

    engine->stop();
    ASSERT_TRUE(run.wait(10s)) << "run_forever did not end after stop()";
    EXPECT_NO_THROW(run.get());
    EXPECT_TRUE(log.contains("Session ended. Total cycles: "));

    // At the simulator: one order, filled once.
    orders = server.backend().orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["status"], "FILLED");
    EXPECT_EQ(server.backend().executions().size(), 1u);

    // In the engine: that quantity once, one trade (the backend's), no local fill.
    EXPECT_EQ(held(*engine), 100.0);
    EXPECT_EQ(engine->portfolio()->trade_count(), 1);
    const Json trades = engine->portfolio()->get_trades();
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]["source"], "backend");
    EXPECT_EQ(trades[0]["side"], "BUY");
    EXPECT_EQ(trades[0]["price"], price);
    EXPECT_EQ(lines_with("Syncing 1 executions from backend..."), 1u);
    EXPECT_TRUE(log.contains("Portfolio synced with backend executions."));
    EXPECT_TRUE(log.contains("✓ No queued orders found in backend for b1"));  // a cycle of the open market ran
    // The execution marker: later syncs ask after that execution.
    const auto all = server.requests();
    const auto last_sync = std::find_if(all.rbegin(), all.rend(), [](const RecordedRequest& r) { return r.path == "/executions"; });
    ASSERT_NE(last_sync, all.rend());
    EXPECT_EQ(last_sync->param("since"), executions[0]["executed_at"].get<std::string>());
    EXPECT_EQ(last_sync->param("after_id"), executions[0]["execution_id"].get<std::string>());

    // The cash is the ledger's, not charged a second time by the sync.
    EXPECT_EQ(lines_with("💰 ACCOUNT_UPDATE received | new_cash="), 1u);
    EXPECT_NEAR(engine->portfolio()->get_summary().cash, ledger_cash, 1e-6);
    EXPECT_NEAR(server.backend().cash(), ledger_cash, 1e-9);

    // The account file in the engine's folder agrees.
    const Json account = Json::parse(TempDir::read(dir / "user_data/accounts/default-b1.json"));
    EXPECT_EQ(account["positions"]["OGDC"]["qty"], 100);
    EXPECT_NEAR(account["cash"].get<double>(), ledger_cash, 1e-6);
}

}  // namespace
}  // namespace norvik::sim
