#pragma once
// Waiting for a cancelled task to end, within a bound.
//
// A cancellation emitted through a task's slot reaches only the operation
// the task has pending at that moment. An operation that has completed but
// whose coroutine has not resumed yet, an operation that does not listen to
// its slot, or a task that clears its cancellation state to clean up, lets
// the task go on waiting for something else, and a stop that then waits for
// the task's end with no bound never ends. So a stop asks again: it emits
// the cancellation once more at every step until the task has ended, and
// after a bound it gives up waiting (its caller then drops whatever the task
// may still be waiting on, such as a connection's socket, and says so).
//
// Both the steps and the bound run on the given Clock, so tests drive them
// with a ManualClock.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"

namespace norvik::core {

struct TaskStopBound {
    // How often the cancellation is emitted again while the task runs.
    Duration resend_every = std::chrono::milliseconds(100);
    // How long the stop waits for the task in all.
    Duration limit = std::chrono::seconds(2);
};

// Calls `cancel` (which emits the task's cancellation) at once and again
// every bound.resend_every of `clock` until `done` is set, for at most
// bound.limit. Returns true when `done` was set (also when it already was:
// `cancel` is then not called), false when the limit ran out first. A
// cancellation of the calling coroutine passes through as operation_aborted.
boost::asio::awaitable<bool> cancel_until_done(Event& done, const std::function<void()>& cancel, Clock& clock,
                                               TaskStopBound bound = {});

// For code outside a coroutine (a blocking run's signal handler): spawns on
// `executor` a task that runs cancel_until_done(*done, cancel, *clock, bound)
// and calls `on_give_up` on `executor` when the limit ran out first. The
// task ends with `done` (or the limit); destroying the io_context ends it
// too.
void spawn_stop_watch(const boost::asio::any_io_executor& executor, std::shared_ptr<Event> done,
                      std::function<void()> cancel, std::shared_ptr<Clock> clock, TaskStopBound bound,
                      std::function<void()> on_give_up);

}  // namespace norvik::core
