// The polling operations of an engine over a bar stream: the queued-signal
// replay priced from the feed's latest prices (and run_forever's replay at
// start, before the feed starts), and cycle_once without the first-trade
// loads of the polling road.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine_test_access.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/signal_store.hpp"
#include "norvik/utils/logger.hpp"
#include "support/spawn.hpp"
#include "support/ws_server.hpp"
#include "trader_core/execution/bar_stream_engine_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace ce = norvik::trader_core::execution::cycle_engine;
namespace ss = norvik::trader_core::execution::signal_store;
using norvik::core::DateTime;
using norvik::core::json::Json;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using norvik::testing::WsTestServer;
using norvik::testing::bar_stream::BarStreamEngineTest;
using norvik::testing::bar_stream::FixedStatus;
using norvik::utils::logger::LogCapture;
using namespace std::chrono_literals;

// Queued an hour before the replay (10:00 in Karachi).
const DateTime kQueuedAt = DateTime::parse_iso("2025-03-03T09:00:00+05:00").value();
// The same instant as the fixture clock's start (05:00 UTC), so the time handed to a replay and
// the engine's own clock agree.
const DateTime kNow = DateTime::parse_iso("2025-03-03T10:00:00+05:00").value();

// Drives the replay directly, with no run loop: a test puts signals into the road's queue, calls
// _process_queued_signals, then reads the outcome from the log lines, the portfolio and what is
// left in the queue.
class BarStreamQueue : public BarStreamEngineTest {
protected:
    // Drops the store's own lines and keeps the rest in order, so that a test can compare the
    // whole list: an unexpected extra line fails it as surely as a missing one.
    std::vector<std::string> replay_lines(const LogCapture& capture) const {
        std::vector<std::string> out;
        for (const std::string& text : capture.texts_of(norvik::utils::logger::kLogLineName))
            if (!text.starts_with("[SignalStore]")) out.push_back(text);
        return out;
    }
    // A symbol without a position reads as 0.0, so a signal that never filled gives a plain
    // mismatch instead of a null dereference.
    double held(const std::shared_ptr<ce::TradingEngine>& engine, const std::string& symbol) const {
        const auto position = engine->portfolio()->get_position(symbol);
        return position ? position->quantity : 0.0;
    }
};

TEST_F(BarStreamQueue, EachSignalIsPricedFromTheFeedOnceAndSkippedWithoutAPrice) {
    // Two ways of having no price: HBL is listed at 0.0, which the replay must treat as no price,
    // and MCB is not listed, so the lookup answers nullopt.
    feed->scripted_prices = {{{"ABC", 100.0}, {"HBL", 0.0}, {"XYZ", 50.0}}};  // MCB: none
    auto engine = make();
    // A reference, not a copy: the checks at the end read through it what the replay left in the
    // queue.
    std::vector<ce::SignalSnapshot>& queued = engine->polling_road().queued_signals();
    queued = {signal("ABC", "BUY", 90.0, 10, kQueuedAt), signal("HBL", "BUY", 80.0, 5, kQueuedAt),
              signal("MCB", "BUY", 70.0, 5, kQueuedAt), signal("ABC", "SELL", 95.0, 4, kQueuedAt),
              signal("XYZ", "BUY", 40.0, 4, kQueuedAt)};
    LogCapture capture;
    engine->_process_queued_signals(kNow);

    // Signals are taken in queue order and a skip does not end the pass: XYZ still fills after HBL
    // and MCB. The closing count covers executed signals only, 5 - 2 = 3.
    EXPECT_EQ(replay_lines(capture), (std::vector<std::string>{
                                         "Processing 5 queued signal(s) from previous session...",
                                         "[ABC] Queued BUY signal executed successfully.",
                                         "[HBL] No WebSocket price available for queued signal. Skipping.",
                                         "[MCB] No WebSocket price available for queued signal. Skipping.",
                                         "[ABC] Queued SELL signal executed successfully.",
                                         "[XYZ] Queued BUY signal executed successfully.",
                                         "Processed 3 queued signal(s).",
                                     }));
    // One lookup per symbol: the second ABC signal reuses the first price.
    EXPECT_EQ(feed->lookups, 4);
    // Usable prices from the feed are kept as last seen prices, where a later signal for the same
    // symbol can find them. HBL's zero must not get in, or it would pass for a known price.
    EXPECT_EQ(engine->last_seen_price().get("ABC"), 100.0);
    EXPECT_EQ(engine->last_seen_price().get("XYZ"), 50.0);
    EXPECT_FALSE(engine->last_seen_price().contains("HBL"));
    // Both ABC signals filled at the feed's price; the sale saw the purchase.
    const Json trades = engine->portfolio()->get_trades(10);
    // Fatal, because the lines below index the list. Trades come in the order they filled: the ABC
    // purchase, the ABC sale, then XYZ.
    ASSERT_EQ(trades.size(), 3u);
    EXPECT_EQ(trades[0]["price"], 100.0);
    EXPECT_EQ(trades[1]["price"], 100.0);
    EXPECT_EQ(trades[2]["price"], 50.0);
    // 10 bought less 4 sold leaves 6.
    EXPECT_EQ(held(engine, "ABC"), 6.0);
    EXPECT_EQ(held(engine, "XYZ"), 4.0);
    // The skipped signals stay queued, unchanged.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], signal("HBL", "BUY", 80.0, 5, kQueuedAt));
    EXPECT_EQ(queued[1], signal("MCB", "BUY", 70.0, 5, kQueuedAt));
}

TEST_F(BarStreamQueue, AKnownPriceIsUsedWithoutAskingTheFeed) {
    feed->scripted_prices = {{{"ABC", 100.0}}};
    auto engine = make();
    // Three different prices tell the sources apart: 99 is the last seen one, 100 the feed's and
    // 90 the signal's own. The fill at 99 below shows which was used.
    ce::TradingEngineTestAccess::set_last_seen_price(*engine, ce::PriceMap{{"ABC", 99.0}});
    engine->polling_road().queued_signals() = {signal("ABC", "BUY", 90.0, 10, kQueuedAt)};
    LogCapture capture;
    engine->_process_queued_signals(kNow);
    EXPECT_EQ(feed->lookups, 0);
    const Json trades = engine->portfolio()->get_trades(10);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0]["price"], 99.0);
    EXPECT_TRUE(engine->polling_road().queued_signals().empty());
}

TEST_F(BarStreamQueue, AFeedWithoutPriceLookupSkipsEverySignal) {
    // Makes ScriptedFeed::offers deny GetLatestPrice. The engine has to ask that first: the lookup
    // count of 0 below shows that get_latest_price itself was never called.
    feed->price_lookup = false;
    auto engine = make();
    std::vector<ce::SignalSnapshot>& queued = engine->polling_road().queued_signals();
    queued = {signal("ABC", "BUY", 90.0, 10, kQueuedAt), signal("XYZ", "SELL", 40.0, 3, kQueuedAt)};
    LogCapture capture;
    engine->_process_queued_signals(kNow);
    // With nothing executed there is no closing "Processed" line, and the skip text differs from
    // the one for a feed that has lookup but no price.
    EXPECT_EQ(replay_lines(capture), (std::vector<std::string>{
                                         "Processing 2 queued signal(s) from previous session...",
                                         "[ABC] WebSocket service does not provide price lookup. Skipping.",
                                         "[XYZ] WebSocket service does not provide price lookup. Skipping.",
                                     }));
    EXPECT_EQ(feed->lookups, 0);
    EXPECT_EQ(queued.size(), 2u);
    EXPECT_EQ(engine->portfolio()->trade_count(), 0);
}

TEST_F(BarStreamQueue, StoredSignalsLoadReplayAndAreMarkedExecuted) {
    feed->scripted_prices = {{{"ABC", 100.0}}};
    auto engine = make();
    // Same bot id as the engine that make() builds, and the same manual clock; the database lies
    // in the test's temporary folder.
    auto store = std::make_shared<ss::SignalStore>(
        ss::SignalStoreOptions{.db_path = dir / "signals.db", .bot_id = "b1", .user_id = "default", .clock = clock});
    engine->set_signal_store(store);
    ce::SignalSnapshot filled = signal("ABC", "BUY", 90.0, 10, kQueuedAt);
    ce::SignalSnapshot waiting = signal("HBL", "BUY", 80.0, 5, kQueuedAt);
    // The save writes the stored id back into the signal it is given, so these must be named,
    // non-const objects; the ids identify the rows checked at the end.
    engine->_save_signal_to_queue(filled);
    engine->_save_signal_to_queue(waiting);
    ASSERT_TRUE(filled.signal_id && waiting.signal_id);
    engine->_load_queued_signals_from_storage();
    // Two signals after two saves and a load: neither is in the queue twice, which would replay it
    // twice.
    ASSERT_EQ(engine->polling_road().queued_signals().size(), 2u);

    engine->_process_queued_signals(kNow);
    EXPECT_EQ(held(engine, "ABC"), 10.0);
    // HBL has no scripted price, so its row keeps the status "queued" and can be replayed later;
    // only the filled ABC row moves to "executed".
    const std::vector<ss::QueuedSignal> still_queued = store->get_queued_signals("queued");
    ASSERT_EQ(still_queued.size(), 1u);
    EXPECT_EQ(still_queued[0].signal_id, *waiting.signal_id);
    const std::vector<ss::QueuedSignal> executed = store->get_queued_signals("executed");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].signal_id, *filled.signal_id);
    EXPECT_EQ(executed[0].executed_at, kNow);
}

// ---- run_forever -------------------------------------------------------------------

class BarStreamStart : public BarStreamQueue {
protected:
    // Members are destroyed in reverse order, and before those of the base fixture: the loop goes
    // first, while the server, the clock and the feed still exist.
    WsTestServer server;
    LoopThread loop;

    // Moves the clock a second at a time until `done` holds (false after
    // `steps`), letting the loop thread and the server answer in between.
    template <typename Done>
    bool drive_until(Done done, int steps = 120) {
        // Each step moves manual time by one second, so the default of 120 steps covers two
        // minutes of the engine's time. The condition is tested before the clock moves, so one
        // that already holds costs no time.
        for (int i = 0; i < steps; ++i) {
            if (done()) return true;
            // Advancing wakes only those already asleep on the clock, so give the loop up to a
            // real second to get there. The result is ignored: with no sleeper the step goes on
            // all the same.
            wait_until([&] { return clock->sleeper_count() > 0; }, 1s);
            // Socket traffic runs in real time, which the manual clock does not drive; this pause
            // lets it through.
            std::this_thread::sleep_for(3ms);
            // Counted before the advance, because waking sleepers lowers the count.
            const std::size_t sleeping = clock->sleeper_count();
            clock->advance(1s);
            // Waits until as many tasks sleep again, a sign that the woken ones have done their
            // work. If one has ended for good the count may stay lower, and the wait gives up
            // after a second.
            wait_until([&] { return clock->sleeper_count() >= sleeping; }, 1s);
        }
        // One more look, so that a condition met by the very last advance still counts.
        return done();
    }
    // Runs the engine until its stream is up, then stops it; the console
    // lines of the whole run.
    std::vector<std::string> run_and_stop(const std::shared_ptr<ce::TradingEngine>& engine) {
        // Opened before the run is spawned, so that the lines of the startup, the replay among
        // them, are captured.
        LogCapture capture;
        Spawned<void> run(loop.executor(), [engine]() -> asio::awaitable<void> { co_await engine->run_forever(); });
        // EXPECT rather than ASSERT throughout: gtest's fatal assertions need a function returning
        // void. The server's side is awaited first with the clock still; only then is time moved.
        EXPECT_TRUE(server.wait_for_connections(1));
        EXPECT_TRUE(drive_until([&] { return capture.contains("✅ WebSocket connection established successfully"); }))
            << ::testing::PrintToString(capture.texts());
        engine->stop();
        // After stop() the run still has to wind down on its loop, and any sleep it is in ends
        // only when the clock moves, so time is driven on until the task is done.
        EXPECT_TRUE(drive_until([&] { return run.done(); }));
        EXPECT_NO_THROW(run.get());
        return replay_lines(capture);
    }
    // A line that is absent gives lines.size(), so a test that needs the line to be there compares
    // the result with the size.
    static std::ptrdiff_t position(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    }
};

TEST_F(BarStreamStart, QueuedSignalsReplayOnceBeforeTheFeedStartsWhenTheMarketCanTrade) {
    config->revaluation_interval = 0;
    // Must come before make(), which hands the current feed to the engine's options; the fixture's
    // default feed points at an address other than this server's.
    feed = make_feed({"ABC", "HBL"}, server.url("/ws/market"));
    auto engine = make(nullptr, {"ABC", "HBL"});
    // ABC's price is known from before; the feed has none for HBL yet.
    ce::TradingEngineTestAccess::set_last_seen_price(*engine, ce::PriceMap{{"ABC", 99.0}});
    engine->polling_road().queued_signals() = {signal("ABC", "BUY", 90.0, 10, kQueuedAt),
                                               signal("HBL", "BUY", 80.0, 5, kQueuedAt)};
    const std::vector<std::string> lines = run_and_stop(engine);

    const std::vector<std::string> replay = {
        "Market is open on startup. Processing queued signals...",
        "Processing 2 queued signal(s) from previous session...",
        "[ABC] Queued BUY signal executed successfully.",
        "[HBL] No WebSocket price available for queued signal. Skipping.",
        "Processed 1 queued signal(s).",
    };
    // The other lines are located relative to this one, so its presence is asserted before
    // anything is compared with it.
    const std::ptrdiff_t first = position(lines, replay[0]);
    ASSERT_LT(first, static_cast<std::ptrdiff_t>(lines.size())) << ::testing::PrintToString(lines);
    // Each line must stand at exactly first + i: the replay is one unbroken block, with no other
    // console line in between.
    for (std::size_t i = 1; i < replay.size(); ++i) EXPECT_EQ(position(lines, replay[i]), first + i) << replay[i];
    // The last of the five replay lines stands at first + 4, so the whole block comes before the
    // connection is started.
    EXPECT_LT(first + 4, position(lines, "🔌 Starting WebSocket connection..."));
    // The session that follows the startup must not announce the replay again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), replay[0]), 1);
    EXPECT_EQ(engine->portfolio()->get_position("ABC")->quantity, 10.0);
    EXPECT_EQ(engine->polling_road().queued_signals().size(), 1u);
}

TEST_F(BarStreamStart, NoReplayWhileTheMarketCannotTrade) {
    config->revaluation_interval = 0;
    // Only can_trade is false, while the market is open and paper trading is allowed: it alone
    // must hold the replay back.
    status = std::make_shared<FixedStatus>(Json{{"is_open", true}, {"can_trade", false}, {"can_paper_trade", true}});
    feed = make_feed({"ABC"}, server.url("/ws/market"));
    auto engine = make(nullptr, {"ABC"});
    // With a known price the signal could fill, so the absence of a trade comes from the market
    // status and not from a missing price.
    ce::TradingEngineTestAccess::set_last_seen_price(*engine, ce::PriceMap{{"ABC", 99.0}});
    engine->polling_road().queued_signals() = {signal("ABC", "BUY", 90.0, 10, kQueuedAt)};
    const std::vector<std::string> lines = run_and_stop(engine);
    // Shows that the run got as far as connecting; otherwise the missing replay lines could merely
    // mean that it ended early.
    EXPECT_LT(position(lines, "🔌 Starting WebSocket connection..."), static_cast<std::ptrdiff_t>(lines.size()));
    // This fragment occurs in the startup announcement and in the replay's opening and closing
    // lines, so one search covers them all.
    for (const std::string& line : lines) EXPECT_EQ(line.find("queued signal"), std::string::npos) << line;
    EXPECT_EQ(engine->portfolio()->trade_count(), 0);
    EXPECT_EQ(engine->polling_road().queued_signals().size(), 1u);
}

// ---- cycle_once --------------------------------------------------------------------

// A LIVE engine over the stream makes no first-trade loads (the stream has
// no history to load): the step goes on to the cycle, which the LIVE mode
// refuses, and the step ends normally.
TEST_F(BarStreamQueue, ACycleStepMakesNoFirstTradeLoads) {
    // Set before make(), which copies the mode into the engine's options.
    mode = ce::TradingMode::LIVE;
    auto engine = make();
    engine->start();
    // Opened after start(), so that the lines start() logs stay out of the exact list below.
    LogCapture capture;
    LoopThread loop;
    Spawned<void> step(loop.executor(), [engine]() -> asio::awaitable<void> { co_await engine->cycle_once(); });
    ASSERT_TRUE(step.wait()) << ::testing::PrintToString(capture.texts());
    // The refusal is caught within the step and logged, as the lines below show, so the task ends
    // without an exception.
    EXPECT_NO_THROW(step.get());
    // ScriptedFeed counts a history request before refusing it, so even a failed attempt at a load
    // would show here.
    EXPECT_EQ(feed->intraday_asks, 0);
    const std::vector<std::string> lines = replay_lines(capture);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Waiting for today's first market trade..."), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "⚠️ No backend client configured - cannot load queued orders",
                         // The refusal's own full stop stays before the step's.
                         "Cycle processing failed: _process_cycle() should not be called in WebSocket LIVE mode. "
                         "Strategy execution happens via _on_websocket_bar_close() callback.. Continuing to next "
                         "cycle...",
                         "Traceback details: _process_cycle() should not be called in WebSocket LIVE mode. Strategy "
                         "execution happens via _on_websocket_bar_close() callback.",
                     }));
}

}  // namespace
