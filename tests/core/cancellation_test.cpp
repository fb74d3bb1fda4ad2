/*
 * Tests how cancellation is told apart from other errors, how a cancelled coroutine can still
 * await its clean-up, and how SIGINT ends a running task. The coroutines sleep on a manual clock,
 * so a test that cancels or raises the signal first runs the loop until the sleeper is parked,
 * then acts, then moves the clock to let the clean-up finish. Flags set by the coroutines show how
 * far they got, and get() gives the final result or throws the stored error.
 */
#include "norvik/core/cancellation.hpp"

#include <csignal>
#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/spawn.hpp"

namespace norvik::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvik::testing::run_ready;
using norvik::testing::Spawned;

TEST(IsCancellation, RecognisesOnlyAsioCancellations) {
    using boost::system::system_error;
    struct Case {
        std::string name;
        std::exception_ptr error;
        bool cancellation;
    };
    // The true cases have close neighbours that must stay false: channel_closed is another channel
    // error and connection_reset another asio error, so the code itself decides, not the
    // exception's type.
    const Case cases[] = {
        {"operation aborted", std::make_exception_ptr(system_error(asio::error::operation_aborted)), true},
        {"channel cancelled",
         std::make_exception_ptr(system_error(asio::experimental::error::channel_cancelled)), true},
        {"connection reset", std::make_exception_ptr(system_error(asio::error::connection_reset)), false},
        {"channel closed", std::make_exception_ptr(system_error(asio::experimental::error::channel_closed)),
         false},
        {"package error", std::make_exception_ptr(ValueError("bad")), false},
        {"interrupt", std::make_exception_ptr(Interrupt()), false},
        {"plain runtime error", std::make_exception_ptr(std::runtime_error("x")), false},
        {"not a std::exception", std::make_exception_ptr(42), false},
        {"no exception", nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_cancellation(c.error), c.cancellation) << c.name;
        // Rethrowing reaches the overload that takes the exception itself. A null pointer may not
        // be rethrown, and the thrown int lands in the second handler, where there is no
        // std::exception to pass on.
        try {
            if (c.error) std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(is_cancellation(e), c.cancellation) << c.name;
        } catch (...) {
        }
    }
}

TEST(Interrupt, IsNoPackageError) {
    const Interrupt interrupt;
    // A handler for norvik::Error therefore lets an interrupt pass, while one for std::exception
    // catches it.
    EXPECT_EQ(dynamic_cast<const norvik::Error*>(static_cast<const std::exception*>(&interrupt)), nullptr);
    EXPECT_STREQ(interrupt.what(), "interrupted by the user");
}

// A coroutine that is cancelled while sleeping and then sleeps again for its
// clean-up, with or without resetting its cancellation state first.
asio::awaitable<void> cleanup_after_cancel(ManualClock& clock, bool reset, bool& cleaned) {
    // C++ forbids co_await inside a handler, so the catch block just swallows the cancellation and
    // the clean-up waits after it.
    try {
        co_await clock.async_sleep_for(1h);
    } catch (const std::exception& e) {
        if (!is_cancellation(e)) throw;
    }
    if (reset) co_await reset_cancellation();
    co_await clock.async_sleep_for(1s);
    cleaned = true;
}

TEST(ResetCancellation, LetsCleanUpAwaitAfterACancellation) {
    for (const bool reset : {false, true}) {
        ManualClock clock;
        asio::io_context ctx;
        bool cleaned = false;
        Spawned<> task(ctx.get_executor(), [&]() -> asio::awaitable<void> {
            co_await cleanup_after_cancel(clock, reset, cleaned);
        });
        run_ready(ctx);
        task.cancel();
        run_ready(ctx);
        if (!reset) {
            // Without the reset the clean-up's own wait fails at once.
            ASSERT_TRUE(task.done());
            EXPECT_TRUE(is_cancellation(task.error()));
            EXPECT_FALSE(cleaned);
            continue;
        }
        EXPECT_FALSE(task.done());
        EXPECT_EQ(clock.sleeper_count(), 1u);
        clock.advance(1s);
        run_ready(ctx);
        ASSERT_TRUE(task.done());
        EXPECT_NO_THROW(task.get());
        EXPECT_TRUE(cleaned);
    }
}

// A task that sleeps an hour and, when cancelled, records it and sleeps one
// more second of clean-up.
asio::awaitable<void> sleep_with_cleanup(ManualClock& clock, bool& cancelled, bool& cleaned) {
    try {
        co_await clock.async_sleep_for(1h);
    } catch (const std::exception& e) {
        if (!is_cancellation(e)) throw;
        cancelled = true;
    }
    if (!cancelled) co_return;
    co_await reset_cancellation();
    co_await clock.async_sleep_for(1s);
    cleaned = true;
}

class RunInterruptible : public ::testing::Test {
protected:
    ManualClock clock;
    asio::io_context ctx;
    // Declared after ctx, which it is bound to, and so destroyed before it. While it holds SIGINT,
    // raising the signal does not end the test process.
    asio::signal_set signals{ctx, SIGINT};
    bool cancelled = false;
    bool cleaned = false;

    Spawned<> spawn_sleeper() {
        return Spawned<>(ctx.get_executor(), [this]() -> asio::awaitable<void> {
            co_await run_interruptible(sleep_with_cleanup(clock, cancelled, cleaned), signals);
        });
    }
};

TEST_F(RunInterruptible, SigintCancelsTheTaskLetsItCleanUpThenThrowsInterrupt) {
    auto main_task = spawn_sleeper();
    run_ready(ctx);
    ASSERT_EQ(clock.sleeper_count(), 1u);
    std::raise(SIGINT);
    // The signal arrives through the loop; the task is then in its clean-up.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Runs one handler at a time and stops on the flag, or when a second passes with nothing to
    // run, so a lost signal fails the check below and does not hang.
    while (!cancelled && ctx.run_one_for(1s) > 0) {
    }
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(main_task.done());
    clock.advance(1s);
    ctx.run_for(1s);  // returns as soon as everything is done
    ASSERT_TRUE(main_task.done());
    EXPECT_TRUE(cleaned);
    // The task swallowed its cancellation and ended normally, so the Interrupt comes from
    // run_interruptible.
    EXPECT_THROW(main_task.get(), Interrupt);
}

TEST_F(RunInterruptible, TaskThatEndsFirstGivesItsOwnOutcome) {
    auto finishing = spawn_sleeper();
    run_ready(ctx);
    clock.advance(1h);
    ctx.run_for(1s);
    ASSERT_TRUE(finishing.done());
    EXPECT_NO_THROW(finishing.get());
    EXPECT_FALSE(cancelled);

    Spawned<> failing(ctx.get_executor(), [this]() -> asio::awaitable<void> {
        auto fail = []() -> asio::awaitable<void> {
            // The co_return below makes this a coroutine, so the error is thrown when
            // run_interruptible awaits it and not at the call.
            throw ValueError("bad input");
            co_return;
        };
        co_await run_interruptible(fail(), signals);
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this.
    ctx.restart();
    ctx.run_for(1s);
    ASSERT_TRUE(failing.done());
    EXPECT_THROW(failing.get(), ValueError);
}

}  // namespace
}  // namespace norvik::core
