/*
 * Drives an event's waits, time-outs and cancellation through coroutines on an io_context. Most
 * tests run on one thread with a manual clock: a coroutine is spawned, run_ready() lets it reach
 * its wait, the test sets, cancels or advances the clock, and a second run_ready() lets the result
 * arrive. Time passes only by advance(), so the time-outs need no real waiting. One test runs the
 * loop on a second thread instead.
 */
#include "norvik/core/event.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "support/spawn.hpp"

namespace norvik::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvik::testing::run_ready;
using norvik::testing::Spawned;

class EventTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    asio::io_context ctx;
    // Built from clock, so it has to be declared after it.
    Event event{clock};

    Spawned<> waiter() {
        return Spawned<>(ctx.get_executor(), [this]() -> asio::awaitable<void> { co_await event.wait(); });
    }
    Spawned<bool> timed_waiter(Duration timeout) {
        // The time-out is captured by value, since the coroutine runs after this function has
        // returned.
        return Spawned<bool>(ctx.get_executor(), [this, timeout]() -> asio::awaitable<bool> {
            co_return co_await event.wait_for(timeout);
        });
    }
};

TEST_F(EventTest, SetWakesEveryWaiter) {
    EXPECT_FALSE(event.is_set());
    auto first = waiter();
    auto second = waiter();
    // Both coroutines must be suspended in wait() before set(); otherwise they would find the
    // event set and no waking would be tested.
    run_ready(ctx);
    EXPECT_FALSE(first.done() || second.done());

    event.set();
    EXPECT_TRUE(event.is_set());
    run_ready(ctx);
    EXPECT_TRUE(first.done() && second.done());
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
}

TEST_F(EventTest, WaitReturnsAtOnceWhileSetAndBlocksAgainAfterClear) {
    event.set();
    auto immediate = waiter();
    run_ready(ctx);
    EXPECT_TRUE(immediate.done());

    event.clear();
    EXPECT_FALSE(event.is_set());
    auto blocked = waiter();
    run_ready(ctx);
    EXPECT_FALSE(blocked.done());
    event.set();
    run_ready(ctx);
    EXPECT_TRUE(blocked.done());
}

TEST_F(EventTest, WaitForTellsSetFromTimeOut) {
    auto set_in_time = timed_waiter(60s);
    run_ready(ctx);
    clock->advance(59s);
    run_ready(ctx);
    EXPECT_FALSE(set_in_time.done());
    event.set();
    run_ready(ctx);
    ASSERT_TRUE(set_in_time.done());
    EXPECT_TRUE(set_in_time.get());
    EXPECT_EQ(clock->sleeper_count(), 0u);  // the time-out's sleep was cancelled

    // The event stays set after a wait, so without clear() the next one would return true at once.
    event.clear();
    auto timed_out = timed_waiter(60s);
    run_ready(ctx);
    clock->advance(60s);
    run_ready(ctx);
    ASSERT_TRUE(timed_out.done());
    EXPECT_FALSE(timed_out.get());
    // Running out of time returns false and leaves the event itself unset.
    EXPECT_FALSE(event.is_set());
}

TEST_F(EventTest, WaitForOnASetEventDoesNotSleep) {
    event.set();
    // Even with no time to wait, an event that is already set wins over the time-out.
    auto timed = timed_waiter(0s);
    run_ready(ctx);
    ASSERT_TRUE(timed.done());
    EXPECT_TRUE(timed.get());
}

TEST_F(EventTest, CancelledWaitThrowsOperationAborted) {
    auto cancelled = waiter();
    run_ready(ctx);
    cancelled.cancel();
    run_ready(ctx);
    ASSERT_TRUE(cancelled.done());
    try {
        cancelled.get();
        ADD_FAILURE() << "the wait ended without an error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // A later set() has no waiter left to touch.
    event.set();
    run_ready(ctx);
}

TEST_F(EventTest, CancelledWaitForThrowsOperationAborted) {
    auto cancelled = timed_waiter(60s);
    run_ready(ctx);
    // Makes sure that the wait has started its sleep, so that the count of zero at the end shows
    // the cancellation removing it.
    ASSERT_EQ(clock->sleeper_count(), 1u);
    cancelled.cancel();
    run_ready(ctx);
    ASSERT_TRUE(cancelled.done());
    try {
        cancelled.get();
        ADD_FAILURE() << "the wait ended without an error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(clock->sleeper_count(), 0u);
}

TEST(Event, SetFromAnotherThreadResumesTheWaiterOnItsLoop) {
    asio::io_context ctx;
    // Keeps run() from returning for lack of work before the waiter has finished.
    auto work = asio::make_work_guard(ctx);
    Event event(std::make_shared<ManualClock>());
    std::atomic<std::thread::id> resumed_on{};
    Spawned<> waiter(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        co_await event.wait();
        resumed_on = std::this_thread::get_id();
    });
    std::thread loop([&] { ctx.run(); });
    // This may happen before or after the waiter reaches wait(). Both orders must finish, because
    // the event stays set.
    event.set();
    while (!waiter.done()) std::this_thread::yield();
    // With the guard gone, run() can return, and join() then ends.
    work.reset();
    loop.join();
    EXPECT_NO_THROW(waiter.get());
    EXPECT_NE(resumed_on.load(), std::this_thread::get_id());
}

TEST(Event, TakesTheDefaultClockAtConstruction) {
    auto clock = std::make_shared<ManualClock>();
    // Has to be in place before the event is constructed, since that is when the event takes its
    // clock.
    ScopedDefaultClock scope(clock);
    Event event;
    asio::io_context ctx;
    Spawned<bool> timed(ctx.get_executor(), [&]() -> asio::awaitable<bool> { co_return co_await event.wait_for(5s); });
    run_ready(ctx);
    EXPECT_EQ(clock->sleeper_count(), 1u);
    clock->advance(5s);
    run_ready(ctx);
    ASSERT_TRUE(timed.done());
    EXPECT_FALSE(timed.get());
}

}  // namespace
}  // namespace norvik::core
