/*
 * Tells Asio cancellations apart from ordinary failures and lets a signal end a running coroutine.
 * Both is_cancellation() overloads come down to one test of the error code, and
 * run_interruptible() races the task against a signal wait.
 */
#include "norvik/core/cancellation.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/async_waiter.hpp"

namespace norvik::core {

namespace asio = boost::asio;

const char* Interrupt::what() const noexcept { return "interrupted by the user"; }

bool is_cancellation(const std::exception& e) noexcept {
    const auto* error = dynamic_cast<const boost::system::system_error*>(&e);
    if (error == nullptr) return false;
    const auto& code = error->code();
    return code == asio::error::operation_aborted ||
           code == asio::experimental::error::channel_cancelled;
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        // A captured exception cannot be inspected in place, so it is rethrown and caught here;
        // one not derived from std::exception is no cancellation.
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return is_cancellation(error);
    } catch (...) {
        return false;
    }
}

namespace {

asio::awaitable<void> wait_for_signal(asio::signal_set& signals) {
    co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_interruptible(asio::awaitable<void> task, asio::signal_set& signals) {
    // Not inside the if-condition: g++ 12 generated a crashing coroutine for
    // that form here.
    const std::size_t winner = co_await detail::first_of(std::move(task), wait_for_signal(signals));
    // Index 1 is the signal wait. first_of() has already awaited the cancelled task, so its
    // clean-up is done.
    if (winner == 1) throw Interrupt();
}

}  // namespace norvik::core
