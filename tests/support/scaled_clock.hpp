#pragma once
// A Clock that runs `scale` times faster than real time: a 30 s keep-alive
// interval of a client under test passes in 30 / scale real seconds. For
// tests against real loopback peers, where a manual clock would have to be
// moved in step with network events. Wall time starts at the real now.
// Thread-safe: every member may be called from any thread.

#include <chrono>

#include "norvik/core/clock.hpp"

namespace norvik::testing {

class ScaledClock final : public core::Clock {
public:
    explicit ScaledClock(double scale);

    core::DateTime now() const override;
    core::Duration monotonic() const override;
    void sleep_for(core::Duration d) override;
    boost::asio::awaitable<void> async_sleep_until(core::Duration deadline) override;
    using core::Clock::async_sleep_until;

private:
    // The real span of `d` of this clock's time.
    std::chrono::steady_clock::duration real(core::Duration d) const;

    double scale_;
    std::chrono::steady_clock::time_point start_;
    core::DateTime wall_start_;
};

}  // namespace norvik::testing
