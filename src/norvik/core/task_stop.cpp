/*
 * Repeats a cancellation until an event is set or a time limit runs out. Each round cancels, then
 * races the event against a sleep on the given clock. The same loop can run as a detached
 * coroutine that reports a lost race through a callback.
 */
#include "norvik/core/task_stop.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "norvik/core/async_waiter.hpp"

namespace norvik::core {

namespace asio = boost::asio;

asio::awaitable<bool> cancel_until_done(Event& done, const std::function<void()>& cancel, Clock& clock,
                                        TaskStopBound bound) {
    const Duration started = clock.monotonic();
    // A zero or negative step would let the loop spin without sleeping.
    const Duration step = std::max(bound.resend_every, Duration(1));
    for (;;) {
        if (done.is_set()) co_return true;
        cancel();
        // With a step of 100 ms and a limit of 250 ms, cancel runs at about 0, 100, 200 and 250
        // ms.
        const Duration left = bound.limit - (clock.monotonic() - started);
        if (left <= Duration::zero()) co_return done.is_set();
        // Both sides on `clock`: Event::wait_for would time on the event's own.
        const std::size_t first =
            co_await detail::first_of(done.wait(), clock.async_sleep_for(std::min(step, left)));
        if (first == 0) co_return true;
    }
}

void spawn_stop_watch(const asio::any_io_executor& executor, std::shared_ptr<Event> done, std::function<void()> cancel,
                      std::shared_ptr<Clock> clock, TaskStopBound bound, std::function<void()> on_give_up) {
    // Uninvoked, so that co_spawn keeps the lambda and what it holds alive.
    auto watch = [done = std::move(done), cancel = std::move(cancel), clock = std::move(clock), bound,
                  on_give_up = std::move(on_give_up)]() -> asio::awaitable<void> {
        if (!co_await cancel_until_done(*done, cancel, *clock, bound)) on_give_up();
    };
    asio::co_spawn(executor, std::move(watch), asio::detached);
}

}  // namespace norvik::core
