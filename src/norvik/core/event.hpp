#pragma once
// Event: a flag that coroutines can wait for; the stop signal of every loop
// and task in the package. Modelled on a one-bit "is it time to stop?"
// latch: set() wakes all current waiters, and waits that start while the
// flag is set return at once, until clear().
//
// Every member is safe from any thread: set() from another thread needs no
// post to the loop, because each waiter is resumed on its own executor,
// never on the thread that called set().

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"

namespace norvik::core {

class Event {
public:
    // `clock` measures wait_for()'s time-outs; null: default_clock(), taken
    // here.
    explicit Event(std::shared_ptr<Clock> clock = nullptr);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Sets the flag and wakes every waiting coroutine.
    void set();
    // Resets the flag; coroutines already woken stay woken.
    void clear();
    bool is_set() const;

    // Returns when the flag is set (at once when it already is). Cancellable
    // through the coroutine's cancellation slot (throws
    // boost::system::system_error(operation_aborted)).
    boost::asio::awaitable<void> wait();

    // Like wait(), for at most `timeout` of the event's clock. Returns true
    // when the flag was set, false when the time ran out first.
    boost::asio::awaitable<bool> wait_for(Duration timeout);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace norvik::core
