#include "norvik/core/async_waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace norvik::core::detail {

namespace asio = boost::asio;

void AsyncWaiter::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    // cancel() from a foreign thread is safe here: the mutex keeps every other
    // call on this timer out, and Asio's timer queue locks internally.
    if (timer_ != nullptr) timer_->cancel();
}

asio::awaitable<void> AsyncWaiter::wait(std::shared_ptr<AsyncWaiter> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    struct Detach {
        AsyncWaiter& waiter;
        ~Detach() {
            std::lock_guard lock(waiter.mutex_);
            waiter.timer_ = nullptr;
        }
    } detach{*self};

    // The wait starts under the mutex, so a racing wake() either finds the
    // armed timer to cancel or is seen here and the wait ends at once.
    auto arm = [&self, &timer](auto handler) {
        std::lock_guard lock(self->mutex_);
        self->timer_ = &timer;
        if (self->woken_) timer.expires_after(asio::steady_timer::duration::zero());
        timer.async_wait(std::move(handler));
    };
    try {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            arm, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        std::lock_guard lock(self->mutex_);
        if (!self->woken_) throw;
    }
}

asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
    const auto ex = co_await asio::this_coro::executor;
    auto [order, error_a, error_b] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                         asio::co_spawn(ex, std::move(b), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    const std::size_t winner = order[0];
    if (const auto& error = winner == 0 ? error_a : error_b) std::rethrow_exception(error);
    co_return winner;
}

}  // namespace norvik::core::detail
