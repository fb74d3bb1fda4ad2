// How the bar-close road's revaluation loop ends: the lines of a stop during
// the wait between passes, during the pause after an error, and by the stop
// event alone; that nothing of a loop outlives it, so that the same bot
// runs again at once; and that an engine left to a publish goes with it.
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "norvik/core/event.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/utils/logger.hpp"
#include "support/spawn.hpp"
#include "trader_core/execution/bar_stream_engine_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace ce = norvik::trader_core::execution::cycle_engine;
using norvik::core::json::Json;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;
using norvik::testing::bar_stream::BarStreamEngineTest;
using norvik::utils::logger::LogCapture;
using namespace std::chrono_literals;

using BarCloseRevaluationStop = BarStreamEngineTest;

TEST_F(BarCloseRevaluationStop, TheLinesTellWhichWaitTheStopMet) {
    struct Case {
        const char* name;
        bool failing_prices;  // every pass fails: the loop waits in its pause after an error
        bool cancel;          // stop() cancels the task; else only the stop event is set
        std::vector<std::string> lines;
    } cases[] = {
        {"cancelled in the wait between passes", false, true, {"WebSocket revaluation loop ended"}},
        {"cancelled in the pause after an error",
         true,
         true,
         {"Revaluation error: stream gone", "Revaluation loop stopped", "WebSocket revaluation loop ended"}},
        {"stop event set in the wait between passes", false, false, {"WebSocket revaluation loop ended"}},
    };
    for (const Case& c : cases) {
        config->revaluation_interval = 30;
        feed = make_feed({"ABC"});
        if (c.failing_prices) feed->prices_failure = "stream gone";
        else push_tick("ABC", 100.0, 0);  // a price to publish
        auto engine = make(nullptr, {"ABC"});
        auto stop_event = std::make_shared<norvik::core::Event>(clock);
        engine->bar_close_road().set_revaluation_stop_event(stop_event);
        LogCapture capture;
        LoopThread loop;
        Spawned<void> task(loop.executor(),
                           [engine]() -> asio::awaitable<void> { co_await engine->_websocket_revaluation_loop(); });
        ASSERT_TRUE(clock->wait_for_sleepers(1)) << c.name;
        // stop() sets the event, then cancels the task on its loop.
        stop_event->set();
        if (c.cancel)
            asio::post(loop.executor(), [&task] { task.cancel(); });
        else
            clock->advance(30s);
        ASSERT_TRUE(task.wait()) << c.name;
        EXPECT_NO_THROW(task.get()) << c.name;
        EXPECT_EQ(capture.texts_of(norvik::utils::logger::kLogLineName), c.lines) << c.name;
    }
}

// A bot whose revaluation loop stops right after a publish runs again at
// once, run after run, each on a loop of its own: the publish's worker lets
// go of the loop and of the engine before the loop goes on, so the engine is
// gone the moment its loop returns and its last user lets go, the next
// engine opens the bot's store, and no loop is reached after its end.
TEST_F(BarCloseRevaluationStop, TheSameBotRunsAgainAtOnceWhenItsLoopEnds) {
    config->revaluation_interval = 30;
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        feed = make_feed({"ABC"});
        push_tick("ABC", 100.0 + run, 0);  // a price to publish
        LoopThread loop;
        // The push runs within the publish, on the worker: it asks the loop to
        // stop, so the loop ends as soon as the publish hands back.
        const auto stop = std::make_shared<asio::cancellation_signal>();
        const auto published = std::make_shared<std::atomic<int>>(0);
        push = [stop, published, ex = loop.executor()](const Json& message) {
            if (message.value("type", "") != "revaluation") return;
            ++*published;
            asio::post(ex, [stop] { stop->emit(asio::cancellation_type::terminal); });
        };
        std::shared_ptr<ce::TradingEngine> engine;
        try {
            engine = make(nullptr, {"ABC"});
        } catch (const std::exception& e) {
            FAIL() << "the bot's store did not open again: " << e.what();
        }
        const std::weak_ptr<ce::TradingEngine> weak = engine;
        // The loop's task holds the only reference, and drops it when the
        // loop returns: whether the engine is gone then is the outcome.
        auto held = std::make_shared<std::shared_ptr<ce::TradingEngine>>(std::move(engine));
        auto released = std::make_shared<std::promise<bool>>();
        std::future<bool> outcome = released->get_future();
        auto body = [held, weak]() -> asio::awaitable<bool> {
            std::shared_ptr<ce::TradingEngine> running = std::move(*held);
            co_await running->_websocket_revaluation_loop();
            running.reset();
            co_return weak.expired();
        };
        asio::co_spawn(loop.executor(), std::move(body),
                       asio::bind_cancellation_slot(stop->slot(), [released](std::exception_ptr error, bool gone) {
                           if (error)
                               released->set_exception(error);
                           else
                               released->set_value(gone);
                       }));
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(outcome.get()) << "the engine outlived its revaluation loop";
        EXPECT_EQ(published->load(), 1);
    }
}

// An engine left to a revaluation publish under way (its last user let go)
// is held by the publish alone, and goes when the publish ends, even on a
// loop that stopped meanwhile and never runs again (a loop kept for good, as
// a run's end keeps one): the parked pass holds no engine. Run again, that
// loop resumes the pass, which finds its engine gone and ends touching
// nothing of it.
TEST_F(BarCloseRevaluationStop, AnEngineLeftToItsPublishGoesWhenThePublishEnds) {
    config->revaluation_interval = 30;
    feed = make_feed({"ABC"});
    push_tick("ABC", 100.0, 0);  // a price to publish
    const auto started = std::make_shared<std::atomic<bool>>(false);
    const auto release = std::make_shared<std::promise<void>>();
    push = [started, gate = release->get_future().share()](const Json& message) {
        if (message.value("type", "") != "revaluation") return;
        *started = true;
        gate.wait();
    };
    auto engine = make(nullptr, {"ABC"});
    const std::weak_ptr<ce::TradingEngine> weak = engine;
    LogCapture capture;
    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::thread runner([&loop] { loop.run(); });
    // The pass's coroutine holds no reference of the test's.
    Spawned<void> task(loop.get_executor(),
                       [raw = engine.get()]() -> asio::awaitable<void> { co_await raw->_websocket_revaluation_loop(); });
    ASSERT_TRUE(wait_until([&] { return started->load(); }));
    engine.reset();
    EXPECT_FALSE(weak.expired()) << "the engine went under its publish";
    // The loop stops with the pass parked in its publish.
    loop.stop();
    runner.join();
    release->set_value();
    EXPECT_TRUE(wait_until([&] { return weak.expired(); })) << "the parked pass kept the engine";

    loop.restart();
    std::thread again([&loop] { loop.run(); });
    EXPECT_TRUE(task.wait());
    work.reset();
    again.join();
    EXPECT_NO_THROW(task.get());
    EXPECT_EQ(capture.texts_of(norvik::utils::logger::kLogLineName),
              std::vector<std::string>{"WebSocket revaluation loop ended"});
}

}  // namespace
