// How the bar-close road's revaluation loop ends: the lines of a stop during
// the wait between passes, during the pause after an error, and by the stop
// event alone.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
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
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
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

}  // namespace
