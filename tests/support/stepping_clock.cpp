/*
 * Holds time as a fixed start plus an elapsed span that changes only through calls, under one
 * mutex.
 */
#include "support/stepping_clock.hpp"

namespace norvik::testing {

SteppingClock::SteppingClock(core::DateTime start) : start_us_(start.unix_micros()) {}

core::DateTime SteppingClock::now() const {
    std::lock_guard lock(mutex_);
    // The raw count is added to microseconds, so this relies on core::Duration ticking in
    // microseconds.
    return core::DateTime::from_unix_micros(start_us_ + elapsed_.count());
}

core::Duration SteppingClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

void SteppingClock::sleep_for(core::Duration d) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    if (d > core::Duration::zero()) elapsed_ += d;
}

boost::asio::awaitable<void> SteppingClock::async_sleep_until(core::Duration deadline) {
    {
        std::lock_guard lock(mutex_);
        // Time never moves back: with 5 s elapsed, a deadline of 3 s changes nothing. No sleep is
        // recorded here.
        if (deadline > elapsed_) elapsed_ = deadline;
    }
    co_return;
}

void SteppingClock::advance(core::Duration d) {
    std::lock_guard lock(mutex_);
    if (d > core::Duration::zero()) elapsed_ += d;
}

std::vector<core::Duration> SteppingClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::vector<double> SteppingClock::sleep_seconds() const {
    std::vector<double> out;
    // sleeps() locks and returns a copy; holding the mutex here as well would deadlock, since it
    // is not recursive.
    for (auto d : sleeps()) out.push_back(core::total_seconds(d));
    return out;
}

void SteppingClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

}  // namespace norvik::testing
