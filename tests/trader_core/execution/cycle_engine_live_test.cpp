// run_forever on the bar-close road against the loopback WebSocket server, on
// a manual clock: the keep-alive line tells whether the stream is up, a stop
// from another thread ends the run, and the account timer writes the fills'
// account, also past a store that refuses it busy for a while.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine_test_access.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/logger.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace ce = norvik::trader_core::execution::cycle_engine;
namespace feed_ns = norvik::data::bar_stream_feed;
using namespace std::chrono_literals;
using norvik::core::DateTime;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using norvik::testing::WsTestServer;
using norvik::utils::logger::LogCapture;

constexpr const char* kActive = "💓 WebSocket active | Waiting for ticks... (market may be closed)";
constexpr const char* kReconnecting = "💓 WebSocket reconnecting | Waiting for market stream...";

class EngineLiveRoad : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<norvik::core::ManualClock> clock =
        std::make_shared<norvik::core::ManualClock>(DateTime::utc(2025, 3, 3, 5, 0, 0));
    WsTestServer server;
    LogCapture capture;
    LoopThread loop;

    std::shared_ptr<feed_ns::BarStreamFeed> make_feed() {
        feed_ns::BarStreamFeedOptions o;
        o.symbols = std::vector<std::string>{"ABC"};
        o.websocket_url = server.url("/ws/market");
        o.clock = clock;
        o.getenv = [](const std::string&) -> std::optional<std::string> { return "0"; };
        return std::make_shared<feed_ns::BarStreamFeed>(o);
    }
    std::shared_ptr<ce::TradingEngine> make_engine(
        std::shared_ptr<feed_ns::BarStreamFeed> feed,
        std::shared_ptr<norvik::trader_core::portfolio::service::PortfolioService> portfolio = nullptr) {
        auto config = std::make_shared<ce::EngineConfig>();
        config->revaluation_interval = 0;
        ce::EngineOptions o;
        o.data_service = std::move(feed);
        o.config = config;
        o.bot_id = "live1";
        o.clock = clock;
        o.base_dir = dir.path();
        o.status_cache_ttl = norvik::core::Duration::zero();
        o.durable_account = false;
        o.portfolio = std::move(portfolio);
        return ce::TradingEngine::create({"ABC"}, nullptr, o);
    }

    std::function<bool()> run_ended;

    // Moves the clock a second at a time (letting the loop thread and the
    // server answer in between) until `done` holds; false after `steps`.
    // After each second it waits (in real time, briefly) for the sleepers
    // that second woke to sleep again, so that no woken step is still to run
    // when `done` is asked or the test goes on, however loaded the machine.
    template <typename Done>
    bool drive_until(Done done, int steps = 120) {
        for (int i = 0; i < steps; ++i) {
            if (done()) return true;
            if (run_ended && run_ended()) break;
            wait_until([&] { return clock->sleeper_count() > 0; }, 1s);
            std::this_thread::sleep_for(3ms);
            const std::size_t sleeping = clock->sleeper_count();
            clock->advance(1s);
            wait_until([&] { return clock->sleeper_count() >= sleeping || (run_ended && run_ended()); }, 1s);
        }
        return done();
    }
};

TEST_F(EngineLiveRoad, KeepAliveLineTellsWhetherTheStreamIsUpAndAStopEndsTheRun) {
    auto feed = make_feed();
    auto engine = make_engine(feed);
    Spawned<void> run(loop.executor(), [engine]() -> asio::awaitable<void> { co_await engine->run_forever(); });
    // The opening handshake is timed on the clock: no time passes until the
    // stream is up and the feed pauses after connecting.
    run_ended = [&run] { return run.done(); };
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(wait_until([&] { return clock->sleeper_count() > 0; }));

    ASSERT_TRUE(drive_until([&] { return capture.contains(kActive); })) << ::testing::PrintToString(capture.texts());
    EXPECT_TRUE(capture.contains("✅ WebSocket connected. Streaming market data..."));
    EXPECT_FALSE(capture.contains(kReconnecting));

    // The stream drops and every new attempt is refused: the line says so.
    server.refuse_upgrade(503);
    server.drop();
    ASSERT_TRUE(wait_until([&] { return !feed->is_connected(); }));
    capture.clear();
    ASSERT_TRUE(drive_until([&] { return capture.contains(kReconnecting); }))
        << ::testing::PrintToString(capture.texts());
    EXPECT_FALSE(capture.contains(kActive));

    // A stop from this thread ends the run normally.
    engine->stop();
    ASSERT_TRUE(drive_until([&] { return run.done(); }));
    EXPECT_NO_THROW(run.get());
    EXPECT_FALSE(engine->is_running());
}

TEST_F(EngineLiveRoad, FillsReachTheAccountFileByTheOneSecondTimerNotWithinTheOrder) {
    auto engine = make_engine(make_feed());
    Spawned<void> run(loop.executor(), [engine]() -> asio::awaitable<void> { co_await engine->run_forever(); });
    run_ended = [&run] { return run.done(); };
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(drive_until([&] { return capture.contains("✅ WebSocket connected. Streaming market data..."); }))
        << ::testing::PrintToString(capture.texts());
    const std::filesystem::path file = dir / "user_data/accounts/default-live1.json";
    auto file_qty = [&]() -> double {
        if (!std::filesystem::exists(file)) return 0.0;
        const auto saved = norvik::core::json::parse(TempDir::read(file));
        return saved["positions"].contains("ABC") ? saved["positions"]["ABC"]["qty"].get<double>() : 0.0;
    };
    // An order on the loop, as a strategy's immediate order runs there.
    auto buy = [&](double quantity) {
        return norvik::testing::run_on<bool>(loop.executor(), [engine, quantity]() -> asio::awaitable<bool> {
            co_return engine->execute_order("ABC", "BUY", quantity, {.price = 10.0})["success"].get<bool>();
        });
    };

    ASSERT_TRUE(buy(100));
    // The order itself leaves the file alone: the account is dirty.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(engine->account_dirty());
    // The engine clock's next second writes it.
    // (The loop writes the file, then marks the store saved.)
    ASSERT_TRUE(drive_until(
        [&] { return file_qty() == 100.0 && !engine->portfolio()->has_trades_after_account_save(); }, 3));
    EXPECT_FALSE(engine->account_dirty());

    ASSERT_TRUE(buy(50));
    EXPECT_EQ(file_qty(), 100.0);
    ASSERT_TRUE(drive_until([&] { return file_qty() == 150.0; }, 3));

    // Stop writes what the timer has not reached yet.
    ASSERT_TRUE(buy(1));
    EXPECT_EQ(file_qty(), 150.0);
    engine->stop();
    EXPECT_EQ(file_qty(), 151.0);
    ASSERT_TRUE(drive_until([&] { return run.done(); }));
    EXPECT_NO_THROW(run.get());
}

TEST_F(EngineLiveRoad, AnAccountSaveTheStoreRefusesBusyIsReportedOnceAndRecordedAtALaterSecond) {
    auto portfolio = std::make_shared<norvik::testing::ScriptedPortfolio>(
        norvik::trader_core::portfolio::service::PortfolioService::open(
            {.db_url = "sqlite:///" + (dir / "live1.db").string()}));
    auto engine = make_engine(make_feed(), portfolio);
    Spawned<void> run(loop.executor(), [engine]() -> asio::awaitable<void> { co_await engine->run_forever(); });
    run_ended = [&run] { return run.done(); };
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(drive_until([&] { return capture.contains("✅ WebSocket connected. Streaming market data..."); }))
        << ::testing::PrintToString(capture.texts());
    auto buy = [&](double quantity) {
        return norvik::testing::run_on<bool>(loop.executor(), [engine, quantity]() -> asio::awaitable<bool> {
            co_return engine->execute_order("ABC", "BUY", quantity, {.price = 10.0})["success"].get<bool>();
        });
    };
    // Another process holds the store's write lock for the timer's next two
    // seconds: the store refuses the save's mark busy.
    std::atomic<int> refusals_left{2};
    portfolio->on_mark_account_saved([&refusals_left] {
        if (refusals_left.load() > 0) {
            --refusals_left;
            throw norvik::DatabaseError("database is locked", 5, 5);
        }
    });
    ASSERT_TRUE(buy(100));
    capture.clear();  // the clock stands still until drive_until moves it
    ASSERT_TRUE(drive_until([&] { return !portfolio->has_trades_after_account_save(); }, 5))
        << ::testing::PrintToString(capture.texts());
    EXPECT_EQ(refusals_left.load(), 0);
    EXPECT_FALSE(run.done());
    EXPECT_FALSE(engine->account_dirty());
    EXPECT_EQ(capture.texts_of(norvik::utils::logger::kLogLineName),
              (std::vector<std::string>{
                  "⚠️ Account save not recorded in the portfolio store: store busy (database is locked); retrying at "
                  "the next save",
                  "✅ Account save recorded in the portfolio store after 2 busy refusals",
              }));

    // Any other failure of the save ends the run, as it did.
    portfolio->on_mark_account_saved([] { throw norvik::DatabaseError("disk I/O error", 10, 10); });
    ASSERT_TRUE(buy(1));
    ASSERT_TRUE(drive_until([&] { return run.done(); }, 5));
    EXPECT_THROW(run.get(), norvik::DatabaseError);
    portfolio->on_mark_account_saved(nullptr);
    engine->stop();
}

}  // namespace
