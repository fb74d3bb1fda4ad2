#pragma once
// Clock: the one source of time for the whole package. Every wall-clock
// reading, every sleep, time-out and keep-alive goes through a Clock, so a
// test can replace real time with a ManualClock and drive a 60-second
// time-out without waiting for it.
//
// Two readings: now() is the wall clock (UTC, may jump when the host's clock
// is set); monotonic() never goes back and is the base of every time-out.
//
// Every class that reads time takes an optional std::shared_ptr<Clock> (null:
// default_clock()); free functions call default_clock() themselves. Tests inject
// a ManualClock, or replace the process clock for a scope with ScopedDefaultClock.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::core {

// All members are safe to call from any thread at the same time.
class Clock {
public:
    virtual ~Clock();

    // The current wall-clock time, as an aware UTC DateTime.
    virtual DateTime now() const = 0;

    // Time since an arbitrary fixed start; never decreases. Compare readings
    // of one clock only.
    virtual Duration monotonic() const = 0;

    // Blocks the calling thread for `d` of this clock's time (returns at once
    // for d <= 0). For synchronous code such as the REST clients; never call
    // it on an event-loop thread.
    virtual void sleep_for(Duration d) = 0;

    // Suspends the calling coroutine until monotonic() >= `deadline`; it is
    // resumed on its own executor. Cancellable through the coroutine's
    // cancellation slot: a cancellation throws
    // boost::system::system_error(operation_aborted).
    virtual boost::asio::awaitable<void> async_sleep_until(Duration deadline) = 0;

    // async_sleep_until(monotonic() + d).
    boost::asio::awaitable<void> async_sleep_for(Duration d);

    // Suspends until the wall clock reads `wall_deadline` (aware; a naive
    // value is a TypeError). The span to wait is measured once, when the call
    // starts: a later jump of the wall clock does not move the wake-up.
    boost::asio::awaitable<void> async_sleep_until(DateTime wall_deadline);
};

// Real time: the host's system clock for now(), std::chrono::steady_clock
// for monotonic() and for the sleeps (Asio steady timers on the awaiting
// coroutine's executor).
class SystemClock final : public Clock {
public:
    DateTime now() const override;
    Duration monotonic() const override;
    void sleep_for(Duration d) override;
    boost::asio::awaitable<void> async_sleep_until(Duration deadline) override;
    using Clock::async_sleep_until;
};

// Time that moves only when a test moves it. advance() and set() wake every
// blocked sleep_for() caller and every awaiting sleeper whose deadline has
// passed; awaiting sleepers resume on their own executors, never on the
// thread that moved the clock.
//
// Time never moves by itself, so a sleeper waits until some thread advances
// the clock: a test typically runs the code under test on another thread or
// io_context, calls wait_for_sleepers(n) until the code is parked, then
// advances.
//
// A coroutine sleeping on a ManualClock keeps the clock's state alive, so the
// clock and the io_context may be destroyed in either order.
class ManualClock final : public Clock {
public:
    // Starts at `start` (aware) on the wall clock and at 0 on the monotonic one.
    explicit ManualClock(DateTime start = DateTime::from_unix_micros(1'704'067'200'000'000));  // 2024-01-01T00:00:00Z
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    DateTime now() const override;
    Duration monotonic() const override;
    void sleep_for(Duration d) override;
    boost::asio::awaitable<void> async_sleep_until(Duration deadline) override;
    using Clock::async_sleep_until;

    // Moves wall and monotonic time forward by `d`. A negative `d` is a
    // ValueError.
    void advance(Duration d);

    // Sets the wall clock to `wall` (aware; naive is a TypeError). Moving it
    // forward moves monotonic time by the same span and wakes sleepers; moving
    // it back only changes the wall reading, as when a host's clock is set
    // back (monotonic time never goes back).
    void set(DateTime wall);

    // Sleepers now waiting: blocked sleep_for() callers plus awaiting
    // coroutines whose deadline has not passed.
    std::size_t sleeper_count() const;

    // Blocks until at least `n` sleepers are waiting, for at most `real_limit`
    // of real time (a guard against a test hanging). Returns whether `n` were
    // reached.
    bool wait_for_sleepers(std::size_t n,
                           std::chrono::milliseconds real_limit = std::chrono::seconds(5)) const;

    // The earliest deadline among the awaiting sleepers and blocked callers,
    // as a monotonic reading; none when nobody sleeps.
    std::optional<Duration> next_deadline() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process clock: a SystemClock unless a ScopedDefaultClock is alive.
// Thread-safe.
std::shared_ptr<Clock> default_clock();

// Replaces the process clock for its lifetime and then restores the previous
// one (a null clock is a ValueError). For tests; scopes nest and must end in
// reverse order of creation. Objects that took the default clock while the
// scope was alive keep it.
class ScopedDefaultClock {
public:
    explicit ScopedDefaultClock(std::shared_ptr<Clock> clock);
    ~ScopedDefaultClock();
    ScopedDefaultClock(const ScopedDefaultClock&) = delete;
    ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

private:
    std::shared_ptr<Clock> previous_;
};

}  // namespace norvik::core
