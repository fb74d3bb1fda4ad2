#include "norvik/core/stop_signals.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace norvik::core {

namespace {

// Stop signals are the classic ones, all below 64.
constexpr int kMaxSignal = 64;

// The process-wide side of the sets, guarded by registry_mutex(): how many
// sets listen to each signal, the action each signal had before the first
// set took it, and the action the sets' handler passes it on to (Asio's
// handler, as the first set's signal_set left it).
struct Registry {
    int users[kMaxSignal] = {};
};

// Read by the handler: each entry is written only while no set listens to
// its signal and no handler runs (see take_signal).
struct sigaction g_previous[kMaxSignal] = {};
struct sigaction g_inner[kMaxSignal] = {};
// When each signal last arrived (CLOCK_MONOTONIC, ns; 0: never).
std::atomic<std::int64_t> g_arrived_ns[kMaxSignal] = {};
// The process whose sets took the signals: a child forked without exec has
// the handler but none of the sets.
std::atomic<pid_t> g_owner{0};
// Handlers running now (on any thread).
std::atomic<int> g_in_handler{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "a signal handler uses only lock-free atomics");

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

Registry& registry() {
    // Reachable for the process's life: a handler may run at exit.
    static auto* const instance = new Registry();
    return *instance;
}

std::int64_t monotonic_ns() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void on_signal(int number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    g_in_handler.fetch_add(1);
    if (g_owner.load() != ::getpid()) {
        // A forked child's signal: the action it would have had without the
        // sets, from now on (SIG_DFL ends it, as a child's Ctrl-C does, once
        // this handler returns and the signal is unblocked).
        ::sigaction(number, &g_previous[number], nullptr);
        if (g_previous[number].sa_handler != SIG_IGN) ::raise(number);
    } else {
        g_arrived_ns[number].store(monotonic_ns());
        const struct sigaction& inner = g_inner[number];
        if ((inner.sa_flags & SA_SIGINFO) != 0) {
            if (inner.sa_sigaction != nullptr) inner.sa_sigaction(number, info, context);
        } else if (inner.sa_handler != SIG_DFL && inner.sa_handler != SIG_IGN) {
            inner.sa_handler(number);
        }
    }
    g_in_handler.fetch_sub(1);
    errno = saved_errno;
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_signal;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
    if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
    return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

void check_number(int signal_number) {
    if (signal_number <= 0 || signal_number >= kMaxSignal) throw std::system_error(EINVAL, std::generic_category());
}

// The first set takes `number` (registry mutex held, the set's signal_set
// already listening): the handler goes over the action Asio's signal_set
// left, and passes each signal on to it.
void take_signal(int number) {
    struct sigaction inner {};
    if (::sigaction(number, nullptr, &inner) != 0) throw std::system_error(errno, std::generic_category());
    // A handler still running from an earlier time the sets held this signal
    // reads g_inner: let it end before the entry changes.
    while (g_in_handler.load() != 0) std::this_thread::yield();
    g_inner[number] = inner;
    g_owner.store(::getpid());
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    // No other signal's handler runs inside this one.
    ::sigfillset(&action.sa_mask);
    if (::sigaction(number, &action, nullptr) != 0) throw std::system_error(errno, std::generic_category());
}

// The last set let go of `number` (registry mutex held, its signal_set no
// longer listening): the action the signal would have without the sets.
void give_back_signal(int number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) return;
    if (is_ours(current)) {
        // A program's own signal_set still listens: Asio left the handler.
        ::sigaction(number, &g_inner[number], nullptr);
    } else if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL &&
               !same_action(g_previous[number], g_inner[number])) {
        // Asio gave it the default as its last listener went away; before
        // the first set it had another action of its own (SIG_IGN, a
        // program's handler).
        ::sigaction(number, &g_previous[number], nullptr);
    }
}

}  // namespace

bool same_stop(const StopSignal& first, const StopSignal& later, Duration window) noexcept {
    return later.at >= first.at && later.at - first.at < window;
}

StopSignalSet::StopSignalSet(boost::asio::io_context& context) : set_(context) {}

StopSignalSet::~StopSignalSet() { clear(); }

void StopSignalSet::add(int signal_number) {
    check_number(signal_number);
    for (const int number : numbers_)
        if (number == signal_number) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    Registry& reg = registry();
    if (reg.users[signal_number] == 0 && ::sigaction(signal_number, nullptr, &g_previous[signal_number]) != 0)
        throw std::system_error(errno, std::generic_category());
    boost::system::error_code error;
    set_.add(signal_number, error);
    if (error) throw std::system_error(error.value(), std::generic_category());
    if (reg.users[signal_number] == 0) {
        try {
            take_signal(signal_number);
        } catch (...) {
            set_.remove(signal_number, error);
            throw;
        }
    }
    ++reg.users[signal_number];
    numbers_.push_back(signal_number);
}

void StopSignalSet::clear() noexcept {
    if (numbers_.empty()) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    Registry& reg = registry();
    boost::system::error_code ignored;
    set_.clear(ignored);
    for (const int number : numbers_) {
        if (--reg.users[number] == 0) give_back_signal(number);
    }
    numbers_.clear();
}

void StopSignalSet::clear_to_default() noexcept {
    const std::vector<int> numbers = numbers_;
    clear();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (const int number : numbers) ::sigaction(number, &default_action, nullptr);
}

void StopSignalSet::async_wait(Handler handler) {
    set_.async_wait([handler = std::move(handler)](const boost::system::error_code& error, int number) {
        StopSignal signal;
        if (!error && number > 0 && number < kMaxSignal) {
            signal.number = number;
            const std::int64_t arrived = g_arrived_ns[number].load();
            signal.at = std::chrono::duration_cast<Duration>(
                std::chrono::nanoseconds(arrived != 0 ? arrived : monotonic_ns()));
        }
        handler(error, signal);
    });
}

void StopSignalSet::cancel() noexcept {
    boost::system::error_code ignored;
    set_.cancel(ignored);
}

}  // namespace norvik::core
