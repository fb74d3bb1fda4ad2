/*
 * Supplies the time readings and sleeps behind the Clock interface, from the host's clocks or from
 * time moved by hand. The base class turns relative and wall-clock sleeps into a monotonic
 * deadline and hands it to the virtual async_sleep_until(). In the manual clock, sleepers enter
 * their deadline in a shared State under its mutex; advance() or set() moves time, takes out the
 * coroutines that are due and wakes them. A slot with its own mutex holds the process's default
 * clock, which ScopedDefaultClock swaps out and later puts back.
 */
#include "norvik/core/clock.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/core/async_waiter.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace asio = boost::asio;

Clock::~Clock() = default;

asio::awaitable<void> Clock::async_sleep_for(Duration d) {
    co_await async_sleep_until(monotonic() + d);
}

asio::awaitable<void> Clock::async_sleep_until(DateTime wall_deadline) {
    // With now() at 10 s, a deadline of 70 s gives a span of 60 s, slept from the current
    // monotonic reading. A deadline already past gives a negative span, and so a monotonic
    // deadline that has passed as well.
    const Duration span{wall_deadline.unix_micros() - now().unix_micros()};
    co_await async_sleep_until(monotonic() + span);
}

// ---------------------------------------------------------------- SystemClock

DateTime SystemClock::now() const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return DateTime::from_unix_micros(std::chrono::duration_cast<Duration>(since_epoch).count());
}

Duration SystemClock::monotonic() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::sleep_for(Duration d) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

asio::awaitable<void> SystemClock::async_sleep_until(Duration deadline) {
    // monotonic() is steady_clock's own reading, so the deadline maps onto
    // the timer's time line exactly.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point(deadline));
    co_await timer.async_wait(asio::use_awaitable);
}

// ---------------------------------------------------------------- ManualClock

struct ManualClock::State {
    mutable std::mutex mutex;
    // Signalled when time moves and when a sleeper arrives.
    mutable std::condition_variable changed;
    std::int64_t wall_us = 0;
    Duration mono{0};
    std::multiset<Duration> blocked;  // deadlines of blocked sleep_for() callers
    std::multimap<Duration, std::shared_ptr<detail::AsyncWaiter>> awaiting;

    std::size_t sleepers() const { return blocked.size() + awaiting.size(); }

    // Moves monotonic time forward and wakes whoever is due. Called with the
    // mutex held; releases it before waking the coroutines.
    void move_forward(std::unique_lock<std::mutex>& lock, Duration d) {
        mono += d;
        std::vector<std::shared_ptr<detail::AsyncWaiter>> due;
        // upper_bound counts a deadline equal to the new time as due: at 60 s the sleepers for 30
        // s and 60 s go and the one for 61 s stays.
        const auto end = awaiting.upper_bound(mono);
        for (auto it = awaiting.begin(); it != end; ++it) due.push_back(std::move(it->second));
        awaiting.erase(awaiting.begin(), end);
        lock.unlock();
        // Blocked threads test their own deadline and take themselves out of `blocked` once they
        // run again.
        changed.notify_all();
        for (auto& waiter : due) waiter->wake();
    }
};

ManualClock::ManualClock(DateTime start) : state_(std::make_shared<State>()) {
    state_->wall_us = start.unix_micros();
}

ManualClock::~ManualClock() = default;

DateTime ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return DateTime::from_unix_micros(state_->wall_us);
}

Duration ManualClock::monotonic() const {
    std::lock_guard lock(state_->mutex);
    return state_->mono;
}

void ManualClock::sleep_for(Duration d) {
    if (d <= Duration::zero()) return;
    std::unique_lock lock(state_->mutex);
    const Duration deadline = state_->mono + d;
    const auto entry = state_->blocked.insert(deadline);
    // wait_for_sleepers() waits on the same condition variable; notify_one could reach another
    // sleeper instead of it.
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return state_->mono >= deadline; });
    state_->blocked.erase(entry);
}

asio::awaitable<void> ManualClock::async_sleep_until(Duration deadline) {
    // The coroutine holds the state, not the clock: it may outlive either.
    const std::shared_ptr<State> state = state_;
    auto waiter = std::make_shared<detail::AsyncWaiter>();
    {
        // Test and entry share one lock, so no advance() can slip between them. If time moves
        // after the lock is released but before wait() begins, the wake is remembered and wait()
        // ends on arrival.
        std::lock_guard lock(state->mutex);
        if (state->mono >= deadline) co_return;
        state->awaiting.emplace(deadline, waiter);
    }
    state->changed.notify_all();

    // A cancelled sleeper leaves the list (a woken one has already left it).
    struct Leave {
        State& state;
        Duration deadline;
        const detail::AsyncWaiter* waiter;
        ~Leave() {
            std::lock_guard lock(state.mutex);
            auto [it, end] = state.awaiting.equal_range(deadline);
            for (; it != end; ++it) {
                // Sleepers may share a deadline, so the waiter's address picks out this one's
                // entry.
                if (it->second.get() == waiter) {
                    state.awaiting.erase(it);
                    break;
                }
            }
        }
    } leave{*state, deadline, waiter.get()};

    co_await detail::AsyncWaiter::wait(waiter);
}

void ManualClock::advance(Duration d) {
    if (d < Duration::zero()) throw ValueError("ManualClock cannot move back");
    std::unique_lock lock(state_->mutex);
    // Wall time is moved first, as move_forward() gives up the lock.
    state_->wall_us += d.count();
    state_->move_forward(lock, d);
}

void ManualClock::set(DateTime wall) {
    const std::int64_t target = wall.unix_micros();
    std::unique_lock lock(state_->mutex);
    // From 100 s, setting 160 s moves monotonic time by 60 s; setting 40 s gives -60 s, so only
    // the wall reading changes.
    const Duration forward{target - state_->wall_us};
    state_->wall_us = target;
    if (forward > Duration::zero()) state_->move_forward(lock, forward);
}

std::size_t ManualClock::sleeper_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, real_limit, [&] { return state_->sleepers() >= n; });
}

std::optional<Duration> ManualClock::next_deadline() const {
    std::lock_guard lock(state_->mutex);
    std::optional<Duration> next;
    if (!state_->blocked.empty()) next = *state_->blocked.begin();
    // Both lists are sorted by deadline, so comparing their first entries is enough.
    if (!state_->awaiting.empty() && (!next || state_->awaiting.begin()->first < *next)) {
        next = state_->awaiting.begin()->first;
    }
    return next;
}

// ---------------------------------------------------------------- default clock

namespace {

struct DefaultClockSlot {
    std::mutex mutex;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
DefaultClockSlot& default_slot() {
    static DefaultClockSlot* const slot = new DefaultClockSlot;
    return *slot;
}

// The old clock is returned and not dropped here, so its destructor cannot run while the slot's
// mutex is held.
std::shared_ptr<Clock> exchange_default(std::shared_ptr<Clock> clock) {
    auto& slot = default_slot();
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.clock, std::move(clock));
}

}  // namespace

std::shared_ptr<Clock> default_clock() {
    auto& slot = default_slot();
    std::lock_guard lock(slot.mutex);
    return slot.clock;
}

ScopedDefaultClock::ScopedDefaultClock(std::shared_ptr<Clock> clock) {
    if (!clock) throw ValueError("ScopedDefaultClock needs a clock");
    previous_ = exchange_default(std::move(clock));
}

// With scope B inside scope A, B puts A's clock back and A then the original; ended the other way
// round, B would leave A's clock in place.
ScopedDefaultClock::~ScopedDefaultClock() { exchange_default(std::move(previous_)); }

}  // namespace norvik::core
