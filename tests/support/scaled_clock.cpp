/*
 * Turns real steady time into faster or slower test time. Readings multiply the real time since
 * construction by the scale, and now() adds that to the wall time taken at the start, so both
 * advance together. Sleeps convert the other way, dividing by the scale.
 */
#include "support/scaled_clock.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvik::testing {

ScaledClock::ScaledClock(double scale)
    : scale_(scale), start_(std::chrono::steady_clock::now()), wall_start_(core::SystemClock().now()) {
    // Written as a negation so that NaN is refused along with zero and negative scales.
    if (!(scale > 0)) throw std::invalid_argument("the scale must be positive");
}

std::chrono::steady_clock::duration ScaledClock::real(core::Duration d) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(d) / scale_);
}

core::Duration ScaledClock::monotonic() const {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration_cast<core::Duration>(elapsed * scale_);
}

core::DateTime ScaledClock::now() const { return wall_start_ + monotonic(); }

void ScaledClock::sleep_for(core::Duration d) {
    if (d > core::Duration::zero()) std::this_thread::sleep_for(real(d));
}

boost::asio::awaitable<void> ScaledClock::async_sleep_until(core::Duration deadline) {
    // The deadline counts from construction, as monotonic() does: at scale 10, a deadline of 30 s
    // expires 3 s after start_.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, start_ + real(deadline));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace norvik::testing
