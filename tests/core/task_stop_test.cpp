#include "norvik/core/task_stop.hpp"

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"
#include "support/spawn.hpp"

namespace norvik::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvik::testing::run_ready;
using norvik::testing::Spawned;

// A task spawned as the stream clients spawn theirs: a cancellation signal
// bound to it and an Event set when it has ended.
class TaskStopTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    asio::io_context ctx;
    asio::cancellation_signal signal;
    Event done{clock};
    Event gate{clock};   // opened by the test
    Event never{clock};  // never set
    int emitted = 0;
    std::function<void()> cancel = [this] {
        ++emitted;
        signal.emit(asio::cancellation_type::terminal);
    };

    template <class F>
    void spawn_task(F body) {
        asio::co_spawn(ctx, std::move(body),
                       asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr) { done.set(); }));
        run_ready(ctx);
    }
    Spawned<bool> stop(TaskStopBound bound = {}) {
        auto stopping = Spawned<bool>(ctx.get_executor(), [this, bound]() -> asio::awaitable<bool> {
            co_return co_await cancel_until_done(done, cancel, *clock, bound);
        });
        run_ready(ctx);
        return stopping;
    }
    // A wait that does not listen to the task's slot: it ends when the gate opens.
    asio::awaitable<void> deaf_wait() {
        auto wait = [this]() -> asio::awaitable<void> { co_await gate.wait(); };
        co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(wait),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }
};

TEST_F(TaskStopTest, ATaskThatEndsOnTheCancellationNeedsNoTime) {
    spawn_task([this]() -> asio::awaitable<void> { co_await never.wait(); });
    Spawned<bool> stopping = stop();
    ASSERT_TRUE(stopping.done());
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(clock->sleeper_count(), 0u);
}

TEST_F(TaskStopTest, AnEndedTaskIsNotCancelledAgain) {
    spawn_task([]() -> asio::awaitable<void> { co_return; });
    ASSERT_TRUE(done.is_set());
    Spawned<bool> stopping = stop();
    ASSERT_TRUE(stopping.done());
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(emitted, 0);
}

// The class of fault behind a stop that hung: the first cancellation lands
// while the task is in a wait that does not listen; the task then clears its
// cancellation state to clean up (as every clean-up that awaits must) and
// waits again. A single cancellation is lost; the next one ends the task.
TEST_F(TaskStopTest, ACancellationTheTaskMissedIsSentAgainAtTheNextStep) {
    spawn_task([this]() -> asio::awaitable<void> {
        co_await deaf_wait();
        co_await reset_cancellation();
        co_await never.wait();
    });
    Spawned<bool> stopping = stop();
    EXPECT_EQ(emitted, 1);
    gate.set();
    run_ready(ctx);
    EXPECT_FALSE(done.is_set()) << "the first cancellation was lost";
    EXPECT_FALSE(stopping.done());
    clock->advance(100ms);
    run_ready(ctx);
    EXPECT_EQ(emitted, 2);
    ASSERT_TRUE(stopping.done());
    EXPECT_TRUE(stopping.get());
    EXPECT_TRUE(done.is_set());
}

TEST_F(TaskStopTest, ATaskThatNeverEndsIsGivenUpOnAtTheLimitAfterAResendEveryStep) {
    spawn_task([this]() -> asio::awaitable<void> { co_await deaf_wait(); });
    Spawned<bool> stopping = stop({.resend_every = 100ms, .limit = 2s});
    for (int step = 1; step < 20; ++step) {
        clock->advance(100ms);
        run_ready(ctx);
        ASSERT_FALSE(stopping.done()) << "gave up after " << step * 100 << " ms";
    }
    EXPECT_EQ(emitted, 20);
    clock->advance(100ms);
    run_ready(ctx);
    ASSERT_TRUE(stopping.done());
    EXPECT_FALSE(stopping.get());
    EXPECT_EQ(emitted, 21);
    EXPECT_FALSE(done.is_set());
    gate.set();  // lets the task end before the loop goes
    run_ready(ctx);
    EXPECT_TRUE(done.is_set());
}

TEST_F(TaskStopTest, TheWatchOfABlockingRunReportsOnlyARunItGaveUpOn) {
    const auto run_done = std::make_shared<Event>(clock);
    int gave_up = 0;
    spawn_task([this]() -> asio::awaitable<void> { co_await deaf_wait(); });
    spawn_stop_watch(ctx.get_executor(), run_done, cancel, clock, {.resend_every = 1s, .limit = 3s},
                     [&gave_up] { ++gave_up; });
    run_ready(ctx);
    clock->advance(3s);
    run_ready(ctx);
    EXPECT_EQ(gave_up, 1);
    EXPECT_EQ(emitted, 2);

    // Ended in time: no report.
    emitted = 0;
    spawn_stop_watch(ctx.get_executor(), run_done, cancel, clock, {.resend_every = 1s, .limit = 3s},
                     [&gave_up] { ++gave_up; });
    run_ready(ctx);
    clock->advance(1s);
    run_ready(ctx);
    run_done->set();
    run_ready(ctx);
    clock->advance(5s);
    run_ready(ctx);
    EXPECT_EQ(gave_up, 1);
    EXPECT_EQ(emitted, 2);
    gate.set();
    run_ready(ctx);
}

}  // namespace
}  // namespace norvik::core
