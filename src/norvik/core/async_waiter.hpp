#pragma once
// AsyncWaiter: one coroutine's wait that another thread may end. The manual
// clock's sleepers and Event's waiters are built on it. Also first_of(), a
// race of two coroutines. Internal to norvik_core; callers use Clock and
// Event.
//
// The suspended coroutine waits on a timer of its own executor, so it is
// resumed there (never on the waking thread) and the io_context owns the
// pending wait: destroying the context destroys the coroutine cleanly.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace norvik::core::detail {

class AsyncWaiter {
public:
    // Ends the wait: at once when the coroutine is suspended in wait(), and
    // immediately on arrival when it has not got there yet. Safe from any
    // thread; waking twice is harmless.
    void wake();

    // Suspends the calling coroutine until wake(). A cancellation through the
    // coroutine's cancellation slot ends the wait with
    // boost::system::system_error(operation_aborted), unless wake() came first.
    // One coroutine per waiter.
    static boost::asio::awaitable<void> wait(std::shared_ptr<AsyncWaiter> self);

private:
    std::mutex mutex_;
    boost::asio::steady_timer* timer_ = nullptr;  // set while wait() runs
    bool woken_ = false;
};

// Runs `a` and `b` side by side; the first to finish, normally or with an
// exception, wins. The other is then cancelled through its slot and awaited.
// Returns the winner's index (0 or 1), or rethrows the winner's exception.
// (Asio's `a || b` waits for the first success instead: a failing side does
// not cancel the other, and an outer cancellation surfaces as
// multiple_exceptions rather than operation_aborted.)
boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

}  // namespace norvik::core::detail
