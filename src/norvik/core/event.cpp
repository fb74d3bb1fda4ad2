/*
 * Implements a flag whose state is shared between the Event and its suspended waits. A wait
 * registers a waiter under the mutex and suspends; set() raises the flag, takes the whole list and
 * wakes it. wait_for() races such a wait against a sleep on the clock.
 */
#include "norvik/core/event.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "norvik/core/async_waiter.hpp"

namespace norvik::core {

namespace asio = boost::asio;

struct Event::State {
    std::mutex mutex;
    bool flag = false;
    std::vector<std::shared_ptr<detail::AsyncWaiter>> waiters;
};

Event::Event(std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>()), clock_(clock ? std::move(clock) : default_clock()) {}

Event::~Event() = default;

void Event::set() {
    std::vector<std::shared_ptr<detail::AsyncWaiter>> woken;
    {
        std::lock_guard lock(state_->mutex);
        state_->flag = true;
        // Swapping the list out lets wake() run without the mutex, which a finishing wait() takes
        // again in Leave.
        woken.swap(state_->waiters);
    }
    for (auto& waiter : woken) waiter->wake();
}

void Event::clear() {
    std::lock_guard lock(state_->mutex);
    state_->flag = false;
}

bool Event::is_set() const {
    std::lock_guard lock(state_->mutex);
    return state_->flag;
}

asio::awaitable<void> Event::wait() {
    // The coroutine holds the state, so a waiter outliving the Event is safe.
    const std::shared_ptr<State> state = state_;
    auto waiter = std::make_shared<detail::AsyncWaiter>();
    {
        std::lock_guard lock(state->mutex);
        // Tested under the same lock as the registration, so a set() cannot slip in between and
        // leave this waiter asleep.
        if (state->flag) co_return;
        state->waiters.push_back(waiter);
    }
    // A cancelled waiter leaves the list (set() has emptied it otherwise).
    struct Leave {
        State& state;
        const detail::AsyncWaiter* waiter;
        // Runs before `waiter` and `state` are destroyed, as locals die in reverse order, so both
        // references still hold.
        ~Leave() {
            std::lock_guard lock(state.mutex);
            std::erase_if(state.waiters, [this](const auto& w) { return w.get() == waiter; });
        }
    } leave{*state, waiter.get()};

    co_await detail::AsyncWaiter::wait(waiter);
}

asio::awaitable<bool> Event::wait_for(Duration timeout) {
    if (is_set()) co_return true;
    const std::shared_ptr<Clock> clock = clock_;
    // Index 0 is wait(), so the result is true only if the flag won.
    co_return co_await detail::first_of(wait(), clock->async_sleep_for(timeout)) == 0;
}

}  // namespace norvik::core
