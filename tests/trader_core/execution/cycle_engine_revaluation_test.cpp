// Revaluation between polling cycles: the engine's own price stream (a
// loopback WebSocket server) with its one-per-second throttle, and the REST
// fallback over a quote double, all on the manual clock.
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "engine_test_access.hpp"
#include "norvik/config.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_server.hpp"

namespace {

namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ds = norvik::data::data_service;
namespace pf = norvik::trader_core::portfolio::service;
using ce::TradingEngineTestAccess;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::LoopThread;
using norvik::testing::ScriptedPortfolio;
using norvik::testing::Spawned;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using norvik::testing::WsTestServer;
using norvik::utils::logger::LogCapture;
using namespace std::chrono_literals;

// Quotes by symbol: a scripted quote, or a failure for symbols it has none.
class QuoteDouble : public ds::DataService {
public:
    bool offers(ds::DataOp op) const override { return op == ds::DataOp::GetPrice; }
    ds::PriceQuote get_price(const std::string& symbol) override {
        std::lock_guard lock(mutex_);
        ++requests_;
        const auto it = quotes_.find(symbol);
        if (it == quotes_.end()) throw norvik::DataProviderError("no quote for " + symbol);
        return it->second;
    }
    std::string type_name() const override { return "QuoteDouble"; }

    void set(const std::string& symbol, Json quote) {
        std::lock_guard lock(mutex_);
        quotes_[symbol] = std::move(quote);
    }
    int requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Json> quotes_;
    int requests_ = 0;
};

class RevaluationTest : public ::testing::Test {
protected:
    TempDir dir;
    // Monday 10:15 in Karachi: the market is open.
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 15, 0));
    std::shared_ptr<ce::EngineConfig> config = std::make_shared<ce::EngineConfig>();
    std::shared_ptr<QuoteDouble> quotes = std::make_shared<QuoteDouble>();
    std::shared_ptr<ScriptedPortfolio> portfolio;
    std::shared_ptr<ce::TradingEngine> engine;
    std::shared_ptr<norvik::core::Event> stop_event = std::make_shared<norvik::core::Event>(clock);
    std::mutex pushed_mutex;
    std::vector<Json> pushed;  // the dashboard's messages
    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole quiet{out, err, false};

    void make(std::vector<std::string> symbols, std::shared_ptr<ds::DataService> data = nullptr,
              std::optional<ce::TradingMode> mode = std::nullopt) {
        portfolio = std::make_shared<ScriptedPortfolio>(
            pf::PortfolioService::open({.allow_short = true, .db_url = "sqlite:///:memory:"}));
        ce::EngineOptions o;
        o.data_service = data ? data : quotes;
        o.config = config;
        o.bot_id = "b1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.portfolio = portfolio;
        o.trading_mode = mode;
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        o.in_process_push = [this](const Json& message) {
            std::lock_guard lock(pushed_mutex);
            pushed.push_back(message);
        };
        engine = ce::TradingEngine::create(std::move(symbols), nullptr, o);
        // Each road's revaluation task has its own stop event.
        if (engine->using_websocket())
            engine->bar_close_road().set_revaluation_stop_event(stop_event);
        else
            engine->polling_road().set_revaluation_stop_event(stop_event);
    }

    void hold(const std::string& symbol, double qty, double avg_cost) {
        portfolio->upsert_positions({pf::Position{symbol, qty, avg_cost}});
    }

    std::vector<Json> messages() {
        std::lock_guard lock(pushed_mutex);
        return pushed;
    }

    // Runs the task on its own loop thread.
    std::unique_ptr<Spawned<>> run(LoopThread& loop) {
        auto e = engine;
        return std::make_unique<Spawned<>>(loop.executor(), [e]() -> boost::asio::awaitable<void> {
            co_await e->_continuous_revaluation_loop();
        });
    }

    // Every sleeper of the task is in place and time moves on by `d`.
    void advance_when_asleep(norvik::core::Duration d) {
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(d);
    }

    bool no_report_files() const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name == "equity_history.jsonl" || name == "metrics.jsonl" || name == "positions_snapshot.jsonl")
                return false;
        }
        return true;
    }
};

std::string market_prices(const std::string& symbol, double price) {
    return "{\"type\": \"market_prices\", \"prices\": {\"" + symbol + "\": " + norvik::core::repr_double(price) + "}}";
}

// ---- REST fallback ---------------------------------------------------------------

TEST_F(RevaluationTest, RestPassesMarkFromQuotesOncePerInterval) {
    norvik::config::ScopedSettings settings(norvik::config::Settings{});  // no stream address
    make({"OGDC"});
    hold("OGDC", 10, 90.0);    // long: the bid
    hold("HBL", -5, 60.0);     // short: the ask
    hold("NOQ", 3, 10.0);      // a quote without "price": left out silently
    hold("FAIL", 4, 95.0);     // quote fails, last seen 100: the synthetic bid
    hold("GONE", 1, 5.0);      // quote fails, never seen: left out
    quotes->set("OGDC", Json{{"price", 101.0}, {"bid", 100.9}, {"ask", 101.1}});
    quotes->set("HBL", Json{{"price", 50.0}, {"bid", 49.9}, {"ask", 50.1}});
    quotes->set("NOQ", Json{{"bid", 3.0}});
    TradingEngineTestAccess::set_last_seen_price(*engine, ce::PriceMap{{"FAIL", 100.0}});
    LogCapture capture;
    LoopThread loop;
    auto task = run(loop);

    ASSERT_TRUE(wait_until([&] { return portfolio->revaluations().size() == 1; }));
    const ce::PriceMap first = portfolio->revaluations()[0].prices;
    EXPECT_EQ(first, (ce::PriceMap{{"OGDC", 100.9}, {"HBL", 50.1}, {"FAIL", 99.95}}));
    std::vector<std::string> order;  // the summary's order
    for (const auto& [symbol, price] : first) order.push_back(symbol);
    EXPECT_EQ(order, (std::vector<std::string>{"FAIL", "HBL", "OGDC"}));
    EXPECT_TRUE(capture.contains("WebSocket failed: backend_ws_base_paper is not set. Using REST fallback (traditional "
                                 "mode only)."));
    EXPECT_TRUE(capture.contains("Could not fetch FAIL: no quote for FAIL"));
    EXPECT_TRUE(capture.contains("Could not fetch GONE: no quote for GONE"));
    EXPECT_FALSE(capture.contains("NOQ"));
    ASSERT_TRUE(wait_until([&] { return messages().size() == 1; }));
    EXPECT_EQ(messages()[0]["type"], "revaluation");

    // The next pass comes after the interval, not before. The synthetic mark
    // is not merged back, so it does not drift on repeated failures.
    advance_when_asleep(29s);
    advance_when_asleep(1s);
    ASSERT_TRUE(wait_until([&] { return portfolio->revaluations().size() == 2; }));
    EXPECT_EQ(portfolio->revaluations()[1].prices.get("FAIL"), 99.95);
    EXPECT_EQ(portfolio->revaluations()[1].ts, engine->now_tz());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(engine->last_seen_price(), (ce::PriceMap{{"FAIL", 100.0}, {"OGDC", 100.9}, {"HBL", 50.1}}));
    EXPECT_EQ(quotes->requests(), 10);

    // Stop during the end-of-pass wait: the loop ends without waiting it out.
    stop_event->set();
    ASSERT_TRUE(task->wait());
    EXPECT_NO_THROW(task->get());
    EXPECT_EQ(portfolio->revaluations().size(), 2u);
    // Revaluations reach the dashboard only, never the session or file sinks.
    EXPECT_EQ(messages().size(), 2u);
    EXPECT_TRUE(no_report_files());
}

TEST_F(RevaluationTest, RestWaitsWithoutPositionsAndWhileClosed) {
    norvik::config::ScopedSettings settings(norvik::config::Settings{});
    struct Case {
        const char* name;
        DateTime now;
        bool positions;
        std::int64_t interval;
        norvik::core::Duration wait;
    } cases[] = {
        {"no positions", DateTime::utc(2025, 3, 3, 5, 15), false, 30, 30s},
        {"closed, 4 x 30", DateTime::utc(2025, 3, 1, 5, 15), true, 30, 120s},  // Saturday
        {"closed, capped", DateTime::utc(2025, 3, 3, 12, 0), true, 100, 300s},  // after the close
    };
    for (const Case& c : cases) {
        clock->set(c.now);
        config->revaluation_interval = c.interval;
        stop_event = std::make_shared<norvik::core::Event>(clock);
        make({"OGDC"});
        if (c.positions) hold("OGDC", 10, 90.0);
        quotes->set("OGDC", Json{{"price", 101.0}});
        const int requests = quotes->requests();
        LoopThread loop;
        auto task = run(loop);
        ASSERT_TRUE(clock->wait_for_sleepers(1)) << c.name;
        EXPECT_EQ(clock->next_deadline(), clock->monotonic() + c.wait) << c.name;
        stop_event->set();
        clock->advance(c.wait);
        ASSERT_TRUE(task->wait()) << c.name;
        EXPECT_EQ(quotes->requests(), requests) << c.name;
        EXPECT_TRUE(portfolio->revaluations().empty()) << c.name;
    }
}

TEST_F(RevaluationTest, MissingStopEventIsFatal) {
    norvik::config::ScopedSettings settings(norvik::config::Settings{});
    make({"OGDC"});
    engine->polling_road().set_revaluation_stop_event(nullptr);
    LogCapture capture;
    LoopThread loop;
    auto task = run(loop);
    ASSERT_TRUE(task->wait());
    EXPECT_NO_THROW(task->get());
    EXPECT_EQ(capture.texts_of(norvik::utils::logger::kLogLineName),
              (std::vector<std::string>{"Fatal error in revaluation loop: the revaluation stop event is not set"}));
}

TEST_F(RevaluationTest, BarStreamFeedDelegatesOrRefusesLive) {
    norvik::data::bar_stream_feed::BarStreamFeedOptions feed_options;
    feed_options.symbols = std::vector<std::string>{"OGDC"};
    feed_options.websocket_url = "ws://127.0.0.1:9/ws/market";
    feed_options.clock = clock;
    feed_options.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
    auto feed = std::make_shared<norvik::data::bar_stream_feed::BarStreamFeed>(feed_options);
    {
        make({"OGDC"}, feed, ce::TradingMode::LIVE);
        LoopThread loop;
        auto task = run(loop);
        ASSERT_TRUE(task->wait());
        try {
            task->get();
            FAIL() << "LIVE over a bar stream must be refused";
        } catch (const norvik::RuntimeError& e) {
            EXPECT_STREQ(e.what(),
                         "ARCHITECTURE VIOLATION: _continuous_revaluation_loop() should not be called in WebSocket "
                         "LIVE mode. Use _websocket_revaluation_loop() instead.");
        }
    }
    make({"OGDC"}, feed);
    stop_event->set();  // the bar-close road's loop ends at once
    LogCapture capture;
    LoopThread loop;
    auto task = run(loop);
    ASSERT_TRUE(task->wait());
    EXPECT_NO_THROW(task->get());
    EXPECT_TRUE(capture.contains("WebSocket revaluation loop ended"));
    EXPECT_FALSE(capture.contains("Starting WebSocket"));
}

// ---- Stream --------------------------------------------------------------------

class StreamRevaluationTest : public RevaluationTest {
protected:
    WsTestServer server;
    norvik::config::ScopedSettings settings{
        norvik::config::Settings{.backend_ws_base_paper = "ws://127.0.0.1:" + std::to_string(server.port())}};

    // Every frame sent before has been handled: the client answers a ping
    // only after the frames ahead of it (and their tick callbacks).
    void handled() {
        server.send_text(R"({"type": "ping", "timestamp": 7})");
        const std::optional<std::string> pong = server.wait_for_message();
        ASSERT_TRUE(pong);
        EXPECT_NE(pong->find("pong"), std::string::npos) << *pong;
    }

    // The upkeep pass sleeps its 5 s (the client's own timers are later).
    bool upkeep_asleep() {
        return wait_until([&] { return clock->next_deadline() == clock->monotonic() + 5s; });
    }
};

TEST_F(StreamRevaluationTest, TicksRevalueAtMostOncePerSecond) {
    make({"OGDC", "HBL"});
    hold("OGDC", 10, 90.0);
    hold("PPL", 5, 20.0);  // held, not configured; never streamed nor seen
    LogCapture capture;
    LoopThread loop;
    auto task = run(loop);
    ASSERT_TRUE(wait_until([&] { return capture.contains("✅ WebSocket connected - real-time streaming active"); }));
    EXPECT_TRUE(capture.contains("🔌 Starting WebSocket for 3 symbols..."));
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(upkeep_asleep());

    auto revaluations = [&] { return portfolio->revaluations().size(); };
    server.send_text(market_prices("OGDC", 100.5));  // within the first second: no revaluation
    handled();
    clock->advance(1s);
    server.send_text(market_prices("OGDC", 101.0));
    ASSERT_TRUE(wait_until([&] { return revaluations() == 1; }));
    clock->advance(400ms);
    server.send_text(market_prices("OGDC", 102.0));  // 0.4 s later: throttled
    handled();
    clock->advance(600ms);
    server.send_text(market_prices("OGDC", 103.0));
    ASSERT_TRUE(wait_until([&] { return revaluations() == 2; }));
    auto recorded = portfolio->revaluations();
    ASSERT_EQ(recorded.size(), 2u);
    // Marks of held symbols only; PPL has no price to be marked with.
    EXPECT_EQ(recorded[0].prices, (ce::PriceMap{{"OGDC", 101.0}}));
    EXPECT_EQ(recorded[1].prices, (ce::PriceMap{{"OGDC", 103.0}}));
    EXPECT_EQ(engine->last_seen_price().get("OGDC"), 103.0);
    EXPECT_FALSE(engine->last_seen_price().contains("PPL"));

    // A failed revaluation leaves the throttle alone: the next tick retries.
    bool fail_once = true;
    portfolio->on_revalue([&fail_once] {
        if (std::exchange(fail_once, false)) throw norvik::RuntimeError("store busy");
    });
    clock->advance(1s);
    server.send_text(market_prices("OGDC", 104.0));
    server.send_text(market_prices("OGDC", 105.0));
    ASSERT_TRUE(wait_until([&] { return revaluations() == 3; }));
    EXPECT_EQ(portfolio->revaluations()[2].prices, (ce::PriceMap{{"OGDC", 105.0}}));
    EXPECT_TRUE(capture.contains("Error in WebSocket callback: store busy"));
    // The dashboard message follows the store's revaluation on the loop thread.
    EXPECT_TRUE(wait_until([&] { return messages().size() >= 3; }));
    EXPECT_EQ(messages().size(), 3u);

    // Upkeep: a position opened meanwhile joins the subscriptions.
    hold("MCB", 2, 30.0);
    clock->advance(2s);  // 5 s since the pass began
    ASSERT_TRUE(wait_until([&] { return capture.contains("Added symbol: MCB"); }));
    EXPECT_FALSE(capture.contains("Added symbol: OGDC"));

    // A cancellation (as stop() sends) ends the task and stops the client.
    ASSERT_TRUE(upkeep_asleep());
    boost::asio::post(loop.executor(), [&task] { task->cancel(); });
    ASSERT_TRUE(task->wait());
    EXPECT_TRUE(capture.contains("WebSocket client stopped"));
    EXPECT_TRUE(server.wait_for_client_close());
    EXPECT_TRUE(no_report_files());
}

TEST_F(StreamRevaluationTest, UnreachableStreamFallsBackToRestPasses) {
    server.refuse_upgrade(503);
    make({"OGDC"});
    hold("OGDC", 10, 90.0);
    quotes->set("OGDC", Json{{"price", 101.0}, {"bid", 100.9}, {"ask", 101.1}});
    LogCapture capture;
    LoopThread loop;
    auto task = run(loop);
    ASSERT_TRUE(wait_until([&] { return portfolio->revaluations().size() == 1; }));
    EXPECT_TRUE(capture.contains("🔌 Starting WebSocket for 1 symbols..."));
    EXPECT_FALSE(capture.contains("✅ WebSocket connected - real-time streaming active"));
    EXPECT_FALSE(capture.contains("WebSocket failed"));
    advance_when_asleep(30s);
    ASSERT_TRUE(wait_until([&] { return portfolio->revaluations().size() == 2; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    stop_event->set();
    ASSERT_TRUE(task->wait());
    EXPECT_EQ(quotes->requests(), 2);
}

TEST_F(StreamRevaluationTest, CancelledWhileTheStreamOpensEndsTheTask) {
    server.stall_handshake();
    make({"OGDC"});
    hold("OGDC", 10, 90.0);
    LogCapture capture;
    LoopThread loop;
    auto task = run(loop);
    ASSERT_TRUE(wait_until([&] { return capture.contains("Connecting to ws://127.0.0.1:"); }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));  // the opening handshake's time-out
    std::promise<void> cancelled;
    boost::asio::post(loop.executor(), [&] {
        task->cancel();
        cancelled.set_value();
    });
    cancelled.get_future().wait();
    // The client's start ends with its open time-out; the task then leaves
    // at its first wait, without a pass.
    clock->advance(10s);
    ASSERT_TRUE(task->wait());
    EXPECT_FALSE(capture.contains("Fatal error"));
    EXPECT_TRUE(portfolio->revaluations().empty());
    EXPECT_EQ(quotes->requests(), 0);
}

}  // namespace
