#include "norvik/core/stop_signals.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace norvik::core {

namespace {

// Stop signals are the classic ones, all below 64.
constexpr int kMaxSignal = 64;
// How many arrivals of each signal number are kept, for sets that take them
// late: more than a person or a script sends before a set's thread takes
// the first.
constexpr std::uint64_t kArrivalRing = 16;

// The process-wide side of the sets, guarded by registry_mutex(): how many
// sets listen to each signal (the lingering hold counting as one).
struct Registry {
    int users[kMaxSignal] = {};
};

// Read by the handler: each entry is written only while no set listens to
// its signal and no handler runs (see take_signal).
//   g_previous: the action the signal had before the first set took it;
//   g_inner: the action Asio's signal_set left (Asio's handler), which the
//     handler passes each signal on to;
//   g_own: the program's own handler among them (g_has_own): g_previous when
//     it is a handler and not Asio's;
//   g_child: the action of the signal in a forked child, as it would be
//     without any Asio set: g_own, else SIG_IGN for an ignored signal, else
//     SIG_DFL.
struct sigaction g_previous[kMaxSignal] = {};
struct sigaction g_inner[kMaxSignal] = {};
struct sigaction g_own[kMaxSignal] = {};
bool g_has_own[kMaxSignal] = {};
struct sigaction g_child[kMaxSignal] = {};
// Signals to be ignored once no set listens (ignore_after_sets).
std::atomic<bool> g_ignore_after[kMaxSignal] = {};

// The arrivals of one signal number, written by the handler: the count of
// arrivals so far, and the last kArrivalRing of them, each slot with the
// number of the arrival it holds (its index + 1; 0 while its time is
// written), so that a reader tells a slot being written over from its own.
struct Arrivals {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::int64_t> latest_ns{0};
    std::atomic<std::int64_t> at_ns[kArrivalRing] = {};
    std::atomic<std::uint64_t> held[kArrivalRing] = {};
};
Arrivals g_arrivals[kMaxSignal];

// The process whose sets took the signals: a child forked without exec has
// the handler but none of the sets.
std::atomic<pid_t> g_owner{0};
// Handlers running now (on any thread).
std::atomic<int> g_in_handler{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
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

bool is_handler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void call(const struct sigaction& action, int number, siginfo_t* info, void* context) {
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        if (action.sa_sigaction != nullptr) action.sa_sigaction(number, info, context);
    } else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
        action.sa_handler(number);
    }
}

void record_arrival(int number) {
    Arrivals& arrivals = g_arrivals[number];
    const std::int64_t now = monotonic_ns();
    const std::uint64_t index = arrivals.count.fetch_add(1);
    // The slot marked as no arrival's while its time changes.
    arrivals.held[index % kArrivalRing].store(0);
    arrivals.at_ns[index % kArrivalRing].store(now);
    arrivals.held[index % kArrivalRing].store(index + 1);
    arrivals.latest_ns.store(now);
}

void on_signal(int number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    g_in_handler.fetch_add(1);
    if (g_owner.load() != ::getpid()) {
        // A forked child's signal: the action it would have had without any
        // Asio set, from now on (SIG_DFL ends it, as a child's Ctrl-C does,
        // once this handler returns and the signal is unblocked). Never
        // Asio's handler: it writes into the pipe the child shares with its
        // parent, whose sets would take the child's signal as theirs.
        const struct sigaction& action = g_child[number];
        ::sigaction(number, &action, nullptr);
        if (is_handler(action))
            call(action, number, info, context);
        else if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL)
            ::raise(number);
    } else {
        record_arrival(number);
        call(g_inner[number], number, info, context);
        if (g_has_own[number]) call(g_own[number], number, info, context);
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

struct sigaction plain_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    ::sigemptyset(&action.sa_mask);
    return action;
}

void check_number(int signal_number) {
    if (signal_number <= 0 || signal_number >= kMaxSignal) throw std::system_error(EINVAL, std::generic_category());
}

// The first set takes `number` (registry mutex held, the set's signal_set
// already listening; `previous` the action before it did): the handler goes
// over the action Asio's signal_set left, and passes each signal on to it.
void take_signal(int number, const struct sigaction& previous) {
    struct sigaction inner {};
    if (::sigaction(number, nullptr, &inner) != 0) throw std::system_error(errno, std::generic_category());
    // Where an Asio signal_set of the program's already listened, add() left
    // the action as it was: the action before is then Asio's handler, no
    // handler of the program's.
    const bool own = is_handler(previous) && !is_ours(previous) && !same_action(previous, inner);
    struct sigaction child = own ? previous : plain_action(SIG_DFL);
    if (!own && (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) child = previous;
    // A handler still running from an earlier time the sets held this signal
    // reads these entries: let it end before they change.
    while (g_in_handler.load() != 0) std::this_thread::yield();
    g_previous[number] = previous;
    g_inner[number] = inner;
    g_has_own[number] = own;
    g_own[number] = own ? previous : plain_action(SIG_DFL);
    g_child[number] = child;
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
    } else if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
        if (g_ignore_after[number].load()) {
            const struct sigaction ignore = plain_action(SIG_IGN);
            ::sigaction(number, &ignore, nullptr);
        } else if (!same_action(g_previous[number], g_inner[number])) {
            // Asio gave it the default as its last listener went away;
            // before the first set it had another action of its own
            // (SIG_IGN, a program's handler).
            ::sigaction(number, &g_previous[number], nullptr);
        }
    }
}

// The lingering hold (StopSignalSet::linger_until): an Asio signal_set of
// the module's own that keeps a registration of each signal held, so that
// Asio leaves the handler in place, and whose io_context a thread runs until
// the hold's end, reading Asio's pipe meanwhile (what it gets is dropped,
// nothing stays in the pipe for a later set). Guarded by registry_mutex(),
// but for the context and timer, which only the thread touches (stop() at
// exit aside, which Asio allows from any thread; the
// signal_set's registrations are guarded by Asio's own lock, which its
// delivery on the thread takes too). Reachable for the process's life. At
// the process's exit the thread is stopped and joined before the statics it
// uses go (stop_linger_at_exit), the hold kept: a signal then still belongs
// to the stop while the process ends.
struct Linger {
    boost::asio::io_context context;
    boost::asio::signal_set set{context};
    boost::asio::steady_timer timer{context};
    bool holds[kMaxSignal] = {};
    std::int64_t until_ns = 0;
    bool running = false;
    bool exiting = false;
    std::thread thread;
    // The process that started the thread: a child forked without exec has
    // none (though its copy of this says so), and leaves it alone.
    pid_t thread_owner = 0;
};

Linger& linger() {
    static auto* const instance = new Linger();
    return *instance;
}

// Ends the hold (registry mutex held): each signal it held goes as a set's.
void end_linger(Linger& hold) noexcept {
    Registry& reg = registry();
    for (int number = 1; number < kMaxSignal; ++number) {
        if (!hold.holds[number]) continue;
        boost::system::error_code ignored;
        hold.set.remove(number, ignored);
        hold.holds[number] = false;
        if (--reg.users[number] == 0) give_back_signal(number);
    }
    hold.until_ns = 0;
}

void run_linger() {
    Linger& hold = linger();
    for (;;) {
        std::int64_t left_ns = 0;
        {
            const std::lock_guard<std::mutex> lock(registry_mutex());
            if (hold.exiting) return;
            left_ns = hold.until_ns - monotonic_ns();
            if (left_ns <= 0) {
                end_linger(hold);
                hold.running = false;
                return;
            }
            // Under the lock: a stop at exit after it ends the run below.
            hold.context.restart();
        }
        hold.timer.expires_after(std::chrono::nanoseconds(left_ns));
        hold.timer.async_wait([](const boost::system::error_code&) {});
        hold.context.run();
    }
}

void stop_linger_at_exit() {
    Linger& hold = linger();
    if (hold.thread_owner != ::getpid()) return;
    {
        const std::lock_guard<std::mutex> lock(registry_mutex());
        hold.exiting = true;
    }
    hold.context.stop();
    if (hold.thread.joinable()) hold.thread.join();
}

// Holds `numbers` until `until_ns` (registry mutex held, each still taken by
// the set letting go of it).
void start_linger(const std::vector<int>& numbers, std::int64_t until_ns) noexcept {
    Registry& reg = registry();
    Linger* hold = nullptr;
    try {
        hold = &linger();
    } catch (...) {
        return;
    }
    // In a child forked without exec the hold's loop (its descriptors shared
    // with the parent's) and thread are the parent's: the child holds
    // nothing, its set lets go at once.
    if (hold->thread_owner != 0 && hold->thread_owner != ::getpid()) return;
    for (const int number : numbers) {
        if (hold->holds[number]) continue;
        boost::system::error_code error;
        // The signal has a registration (the set's): Asio leaves the action.
        hold->set.add(number, error);
        if (error) continue;
        hold->holds[number] = true;
        ++reg.users[number];
    }
    hold->until_ns = std::max(hold->until_ns, until_ns);
    // While the process exits the hold stays to its end.
    if (hold->running || hold->exiting) return;
    try {
        // Registered at the thread's first start: at exit the thread is
        // joined before the statics made earlier (Asio's among them) go.
        static const bool stopped_at_exit = std::atexit(stop_linger_at_exit) == 0;
        if (!stopped_at_exit) {
            end_linger(*hold);
            return;
        }
        if (hold->thread.joinable()) hold->thread.join();  // done: it ran out before this hold
        hold->thread = std::thread(run_linger);
        hold->thread_owner = ::getpid();
        hold->running = true;
    } catch (...) {
        end_linger(*hold);
    }
}

}  // namespace

bool same_stop(const StopSignal& first, const StopSignal& later, Duration window) noexcept {
    return later.at >= first.at && later.at - first.at < window;
}

// The index of the next arrival of each number the set takes.
struct StopSignalSet::Taken {
    std::array<std::uint64_t, kMaxSignal> next{};
};

StopSignalSet::StopSignalSet(boost::asio::io_context& context)
    : taken_(std::make_shared<Taken>()), set_(context) {}

StopSignalSet::~StopSignalSet() { clear(); }

void StopSignalSet::add(int signal_number) {
    check_number(signal_number);
    for (const int number : numbers_)
        if (number == signal_number) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    Registry& reg = registry();
    struct sigaction previous {};
    if (reg.users[signal_number] == 0 && ::sigaction(signal_number, nullptr, &previous) != 0)
        throw std::system_error(errno, std::generic_category());
    // Signals arriving from here on are the set's.
    taken_->next[signal_number] = g_arrivals[signal_number].count.load();
    boost::system::error_code error;
    set_.add(signal_number, error);
    if (error) throw std::system_error(error.value(), std::generic_category());
    if (reg.users[signal_number] == 0) {
        try {
            take_signal(signal_number, previous);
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
    const std::int64_t until_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(linger_until_).count();
    // The hold takes the signals before the set lets go: Asio never sees its
    // last registration go, and the handler stays in place throughout.
    if (until_ns > monotonic_ns()) start_linger(numbers_, until_ns);
    boost::system::error_code ignored;
    set_.clear(ignored);
    for (const int number : numbers_) {
        if (--reg.users[number] == 0) give_back_signal(number);
    }
    numbers_.clear();
}

void StopSignalSet::clear_to_default() noexcept {
    const std::vector<int> numbers = numbers_;
    linger_until_ = Duration{};
    clear();
    const struct sigaction default_action = plain_action(SIG_DFL);
    for (const int number : numbers) ::sigaction(number, &default_action, nullptr);
}

void StopSignalSet::async_wait(Handler handler) {
    set_.async_wait([handler = std::move(handler), taken = taken_](const boost::system::error_code& error,
                                                                   int number) {
        StopSignal signal;
        if (!error && number > 0 && number < kMaxSignal) {
            signal.number = number;
            const Arrivals& arrivals = g_arrivals[number];
            std::uint64_t& next = taken->next[number];
            const std::uint64_t slot = next % kArrivalRing;
            std::int64_t arrived = 0;
            const std::uint64_t held = arrivals.held[slot].load();
            const std::int64_t at = arrivals.at_ns[slot].load();
            if (held == next + 1 && arrivals.held[slot].load() == held) {
                arrived = at;
                ++next;
            } else if (next < arrivals.count.load()) {
                // Written over: the set fell more than the ring behind.
                arrived = arrivals.latest_ns.load();
                ++next;
            }
            // Else none recorded for it (it came as the set began listening,
            // before the handler was in place): the position stays for the
            // next one's.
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

void ignore_after_sets(int signal_number) {
    check_number(signal_number);
    const std::lock_guard<std::mutex> lock(registry_mutex());
    g_ignore_after[signal_number].store(true);
    if (registry().users[signal_number] == 0) {
        const struct sigaction ignore = plain_action(SIG_IGN);
        if (::sigaction(signal_number, &ignore, nullptr) != 0) throw std::system_error(errno, std::generic_category());
    }
}

}  // namespace norvik::core
