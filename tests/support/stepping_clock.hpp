#pragma once
// A Clock for synchronous code under test: every sleep returns at once and
// moves the clock forward by the time slept, and is recorded. Code that
// paces itself with Clock::sleep_for (spacing, retry waits) then runs at full
// speed while seeing exactly the time it asked for, and the test reads the
// waits back.
//
// Wall and monotonic time move together; advance() moves both without
// recording a sleep. Thread-safe: every member may be called from any thread.

#include <cstddef>
#include <mutex>
#include <vector>

#include "norvik/core/clock.hpp"

namespace norvik::testing {

class SteppingClock final : public core::Clock {
public:
    // Starts at `start` (aware) on the wall clock and at 0 on the monotonic one.
    explicit SteppingClock(core::DateTime start = core::DateTime::from_unix_micros(1'704'067'200'000'000));

    core::DateTime now() const override;
    core::Duration monotonic() const override;
    // Records `d` (also when it is 0 or less) and moves time by it when positive.
    void sleep_for(core::Duration d) override;
    boost::asio::awaitable<void> async_sleep_until(core::Duration deadline) override;
    using core::Clock::async_sleep_until;

    // Moves time forward (a negative span is ignored); not recorded as a sleep.
    void advance(core::Duration d);

    // The spans passed to sleep_for, in call order.
    std::vector<core::Duration> sleeps() const;
    // The same, in seconds.
    std::vector<double> sleep_seconds() const;
    void clear_sleeps();

private:
    mutable std::mutex mutex_;
    std::int64_t start_us_;
    core::Duration elapsed_{0};
    std::vector<core::Duration> sleeps_;
};

}  // namespace norvik::testing
