#pragma once
// Cancellation and user interrupts.
//
// A task is cancelled through its Asio cancellation slot; the cancellation
// arrives at the task's current wait as
// boost::system::system_error(operation_aborted). It is an orderly end, not a
// failure: every guard that catches "any error" rethrows it:
//
//     try { ... }
//     catch (const Interrupt&) { throw; }
//     catch (const std::exception& e) {
//         if (is_cancellation(e)) throw;
//         ... handle the ordinary failure ...
//     }
//
// A user interrupt (SIGINT, Ctrl-C) is its own exception type, Interrupt,
// which is no norvik::Error, so handlers for the package's errors never catch
// it; run_interruptible() turns a signal into one.
//
// Clean-up after a cancellation that needs to await (closing a socket, say)
// first calls reset_cancellation(): otherwise its first wait fails at once,
// because the coroutine still counts as cancelled.

#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

namespace norvik::core {

// The user asked the process to stop (SIGINT).
class Interrupt : public std::exception {
public:
    const char* what() const noexcept override;
};

// True when `e` is an Asio cancellation: a boost::system::system_error whose
// code is operation_aborted, or a cancelled channel operation.
bool is_cancellation(const std::exception& e) noexcept;
// The same for a captured exception; false for a null pointer.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// Forgets that the calling coroutine was cancelled, so that its clean-up can
// await again: `co_await reset_cancellation();`. Later cancellations through
// the same slot still arrive. (Not a coroutine of its own: awaiting any
// awaitable fails at once while the coroutine counts as cancelled.)
inline auto reset_cancellation() noexcept { return boost::asio::this_coro::reset_cancellation_state(); }

// Runs `task` until it ends or one of the set's signals arrives. On a signal
// the task is cancelled through its slot, its clean-up runs to the end, and
// then Interrupt is thrown. Otherwise the task's own result or exception
// comes through, and the signal wait is dropped.
boost::asio::awaitable<void> run_interruptible(boost::asio::awaitable<void> task,
                                               boost::asio::signal_set& signals);

}  // namespace norvik::core
