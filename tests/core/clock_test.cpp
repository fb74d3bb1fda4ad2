/*
 * Tests the host-backed clock, the manually driven clock and the replaceable default clock. A
 * sleeper, whether a blocked thread or a suspended coroutine, registers a deadline on the manual
 * clock's monotonic time, and advance() or set() releases those whose deadline is reached. The
 * order matters: a test makes sure the sleeper is registered, by wait_for_sleepers or by running
 * the loop, before it moves time. Coroutines need their loop to run once more after that to
 * resume.
 */
#include "norvik/core/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/spawn.hpp"

namespace norvik::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvik::testing::LoopThread;
using norvik::testing::run_ready;
using norvik::testing::Spawned;

constexpr std::int64_t kStart = 1'704'067'200'000'000;  // 2024-01-01T00:00:00Z

// False for no error and for errors of other kinds, so a test that expects a cancellation fails on
// both.
bool is_aborted(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

TEST(SystemClock, ReadsTheHostClocks) {
    SystemClock clock;
    const auto host = std::chrono::duration_cast<Duration>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const DateTime now = clock.now();
    ASSERT_TRUE(now.is_aware());
    // Both values are in microseconds, so the two readings may lie up to a minute apart.
    EXPECT_LT(std::abs(now.unix_micros() - host), 60'000'000);
    const Duration a = clock.monotonic();
    const Duration b = clock.monotonic();
    // Equal readings are allowed, since both may fall in the same microsecond.
    EXPECT_LE(a, b);
}

TEST(SystemClock, AsyncSleepEndsAndCanBeCancelled) {
    SystemClock clock;
    asio::io_context ctx;
    Spawned<> short_sleep(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        co_await clock.async_sleep_for(1ms);
    });
    Spawned<> long_sleep(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        co_await clock.async_sleep_for(1h);
    });
    // Starts both sleeps first, so the cancellation meets a wait in progress; without the
    // cancellation, run() below would last an hour.
    run_ready(ctx);
    long_sleep.cancel();
    ctx.run();  // returns once both coroutines are done
    EXPECT_NO_THROW(short_sleep.get());
    EXPECT_TRUE(is_aborted(long_sleep.error()));
}

TEST(ManualClock, AdvanceAndSetMoveWallAndMonotonicTime) {
    ManualClock clock(DateTime::from_unix_micros(kStart));
    EXPECT_EQ(clock.now().unix_micros(), kStart);
    EXPECT_EQ(clock.monotonic(), 0s);

    clock.advance(90s);
    EXPECT_EQ(clock.now().unix_micros(), kStart + 90'000'000);
    EXPECT_EQ(clock.monotonic(), 90s);

    // The wall clock stands 90 s past its start, so this jump adds 3510 s to monotonic time as
    // well: 90 + 3510 is one hour.
    clock.set(DateTime::from_unix_micros(kStart + 3'600'000'000));
    EXPECT_EQ(clock.now().isoformat(), "2024-01-01T01:00:00+00:00");
    EXPECT_EQ(clock.monotonic(), 1h);

    // Setting the wall clock back leaves monotonic time where it was.
    clock.set(DateTime::from_unix_micros(kStart));
    EXPECT_EQ(clock.now().unix_micros(), kStart);
    EXPECT_EQ(clock.monotonic(), 1h);

    EXPECT_THROW(clock.advance(-1us), ValueError);
}

TEST(ManualClock, AdvanceWakesABlockedSleeperOnlyAtItsDeadline) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleep_for(60s);
        woke = true;
    });
    // Had the clock moved before the thread registered, its deadline would be counted from the
    // later time, 59 + 60 = 119 s, and the join below would hang.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.next_deadline(), Duration(60s));

    clock.advance(59s);
    EXPECT_FALSE(woke);
    EXPECT_EQ(clock.sleeper_count(), 1u);

    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.sleeper_count(), 0u);
    EXPECT_EQ(clock.next_deadline(), std::nullopt);
}

TEST(ManualClock, SetForwardWakesBlockedSleepers) {
    ManualClock clock(DateTime::from_unix_micros(kStart));
    std::thread sleeper([&] { clock.sleep_for(10s); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // 10,000,000 microseconds is the whole 10 s sleep, so a jump to exactly the deadline is
    // enough.
    clock.set(DateTime::from_unix_micros(kStart + 10'000'000));
    sleeper.join();
    EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, NonPositiveSleepsReturnAtOnce) {
    ManualClock clock;
    // Nobody advances this clock, so a sleep that really waited would hang the test.
    clock.sleep_for(0s);
    clock.sleep_for(-5s);
    asio::io_context ctx;
    Spawned<> sleeps(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        co_await clock.async_sleep_for(0s);
        // A Duration deadline is read against monotonic time, here -1 s, and a DateTime deadline
        // against the wall clock.
        co_await clock.async_sleep_until(clock.monotonic() - 1s);
        co_await clock.async_sleep_until(clock.now());
    });
    ctx.run();
    EXPECT_NO_THROW(sleeps.get());
    EXPECT_EQ(clock.monotonic(), 0s);
}

TEST(ManualClock, AwaitingSleepersWakeInDeadlineOrder) {
    ManualClock clock;
    asio::io_context ctx;
    std::vector<int> order;
    // Builds a coroutine function that appends its id on waking. d and id are copied because the
    // outer call has returned by the time the coroutine runs.
    auto sleep = [&](Duration d, int id) {
        return [&clock, &order, d, id]() -> asio::awaitable<void> {
            co_await clock.async_sleep_for(d);
            order.push_back(id);
        };
    };
    Spawned<> a(ctx.get_executor(), sleep(30s, 30));
    Spawned<> b(ctx.get_executor(), sleep(10s, 10));
    Spawned<> c(ctx.get_executor(), sleep(20s, 20));
    run_ready(ctx);
    EXPECT_EQ(clock.sleeper_count(), 3u);
    EXPECT_EQ(clock.next_deadline(), Duration(10s));

    clock.advance(15s);
    run_ready(ctx);
    EXPECT_EQ(order, (std::vector<int>{10}));
    EXPECT_EQ(clock.sleeper_count(), 2u);

    // Time goes from 15 s to 30 s and releases two sleepers in one step, so their order must come
    // from the deadlines: they were spawned as 30, 10, 20.
    clock.advance(15s);
    run_ready(ctx);
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
    EXPECT_TRUE(a.done() && b.done() && c.done());
}

TEST(ManualClock, AwaitingSleeperResumesOnItsOwnExecutor) {
    ManualClock clock;
    LoopThread loop;
    std::atomic<std::thread::id> resumed_on{};
    Spawned<> sleeper(loop.context().get_executor(), [&]() -> asio::awaitable<void> {
        co_await clock.async_sleep_for(5min);
        resumed_on = std::this_thread::get_id();
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Called on the test's thread, while the coroutine must resume on the loop's, as the recorded
    // id shows.
    clock.advance(5min);
    while (!sleeper.done()) std::this_thread::yield();
    EXPECT_NO_THROW(sleeper.get());
    EXPECT_EQ(resumed_on.load(), loop.id());
}

TEST(ManualClock, WallDeadlineIsMeasuredFromNow) {
    ManualClock clock(DateTime::from_unix_micros(kStart));
    asio::io_context ctx;
    Spawned<> sleeper(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        co_await clock.async_sleep_until(DateTime::from_unix_micros(kStart + 120'000'000));
    });
    run_ready(ctx);
    EXPECT_EQ(clock.next_deadline(), Duration(120s));
    clock.advance(119s);
    run_ready(ctx);
    EXPECT_FALSE(sleeper.done());
    clock.advance(1s);
    run_ready(ctx);
    EXPECT_TRUE(sleeper.done());
}

TEST(ManualClock, CancelledSleeperLeavesTheClock) {
    ManualClock clock;
    asio::io_context ctx;
    Spawned<> sleeper(ctx.get_executor(), [&]() -> asio::awaitable<void> {
        co_await clock.async_sleep_for(1h);
    });
    run_ready(ctx);
    ASSERT_EQ(clock.sleeper_count(), 1u);
    sleeper.cancel();
    run_ready(ctx);
    ASSERT_TRUE(sleeper.done());
    EXPECT_TRUE(is_aborted(sleeper.error()));
    EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, LosingSleeperOfARaceIsCancelled) {
    using namespace asio::experimental::awaitable_operators;
    ManualClock clock;
    asio::io_context ctx;
    Spawned<std::size_t> race(ctx.get_executor(), [&]() -> asio::awaitable<std::size_t> {
        // The first wait to end wins and the other is cancelled. The result is a variant whose
        // index is the position in the expression, so the 5 s sleep gives 1.
        auto winner = co_await (clock.async_sleep_for(60s) || clock.async_sleep_for(5s));
        co_return winner.index();
    });
    run_ready(ctx);
    EXPECT_EQ(clock.sleeper_count(), 2u);
    clock.advance(5s);
    run_ready(ctx);
    ASSERT_TRUE(race.done());
    EXPECT_EQ(race.get(), 1u);
    EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, WaitForSleepersGivesUpAfterItsRealLimit) {
    ManualClock clock;
    // The 10 ms are real time, as the manual clock stands still; asking for no sleepers holds from
    // the start.
    EXPECT_FALSE(clock.wait_for_sleepers(1, 10ms));
    EXPECT_TRUE(clock.wait_for_sleepers(0, 10ms));
}

TEST(ManualClock, PendingSleeperMayOutliveTheClock) {
    auto clock = std::make_unique<ManualClock>();
    auto ctx = std::make_unique<asio::io_context>();
    // Holds a raw pointer to the clock, used just to start the sleep; the coroutine is destroyed
    // without being resumed, after the clock is gone.
    Spawned<> sleeper(ctx->get_executor(), [c = clock.get()]() -> asio::awaitable<void> {
        co_await c->async_sleep_for(1h);
    });
    run_ready(*ctx);
    ASSERT_EQ(clock->sleeper_count(), 1u);
    clock.reset();  // the suspended coroutine still holds the clock's state
    ctx.reset();    // destroying the loop destroys the coroutine
    EXPECT_FALSE(sleeper.done());
}

TEST(DefaultClock, IsTheSystemClockUnlessAScopeReplacesIt) {
    const std::shared_ptr<Clock> process = default_clock();
    EXPECT_NE(dynamic_cast<SystemClock*>(process.get()), nullptr);
    {
        auto outer = std::make_shared<ManualClock>();
        ScopedDefaultClock outer_scope(outer);
        EXPECT_EQ(default_clock(), outer);
        {
            auto inner = std::make_shared<ManualClock>();
            ScopedDefaultClock inner_scope(inner);
            EXPECT_EQ(default_clock(), inner);
        }
        EXPECT_EQ(default_clock(), outer);
    }
    EXPECT_EQ(default_clock(), process);
    // A refused null must leave the current default in place, which the next line checks.
    EXPECT_THROW(ScopedDefaultClock(nullptr), ValueError);
    EXPECT_EQ(default_clock(), process);
}

}  // namespace
}  // namespace norvik::core
