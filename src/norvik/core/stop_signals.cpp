#include "norvik/core/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/version.hpp>

// The sharing reads Asio's signal state and stands on how its signal_set
// adds and removes registrations (see the header), pinned by this module's
// tests on Asio 1.26 (Boost 1.81). Another Asio may differ without a word at
// a user's Ctrl-C: run those tests on it (AsioSignalSet.*, StopSignalSet.*),
// then widen this range.
static_assert(BOOST_ASIO_VERSION / 100 == 1026, "stop signals are pinned on Asio 1.26 (Boost 1.81): see above");

namespace norvik::core {

namespace {

// Stop signals are the classic ones and the real-time ones, all below 64.
constexpr int kMaxSignal = 64;
static_assert(kMaxSignal <= boost::asio::detail::max_signal_number, "Asio counts the registrations of each");
// How many arrivals of each signal number are kept, for sets that take them
// late: more than a person or a script sends before a set's thread takes
// the first.
constexpr std::uint64_t kArrivalRing = 16;

// An action of the program's, as the handler reads it: made once, never
// changed nor freed, so that a handler reading it while a set takes the
// signal again reads a whole one (the pointer to it is swapped instead).
struct ProgramAction {
    struct sigaction action {};
};

// The default action (a zero sigaction is SIG_DFL with no flags).
const ProgramAction kDefaultAction{};

// Per signal number, read by the handler (lock-free atomics only; written
// under registry_mutex(), but for the one-shot swap in the handler):
//   g_program: the action the program gave the signal, which it has again
//     once no set listens: the action in place when a set last took the
//     signal (never the module's handler, whatever flags it came back
//     with), Asio's handler counting as the default (a program's Asio sets
//     are counted apart, below);
//   g_sets: how many sets listen;
//   g_hold_until_ns: until when a signal with no set listening belongs to
//     the stop a set's owner began (linger_until), CLOCK_MONOTONIC;
//   g_held: whether the module's own Asio registration of the signal stands
//     (see HeldRegistrations);
//   g_ignore_after: ignored once no set listens (ignore_after_sets).
std::atomic<const ProgramAction*> g_program[kMaxSignal];
std::atomic<int> g_sets[kMaxSignal];
std::atomic<std::int64_t> g_hold_until_ns[kMaxSignal];
std::atomic<bool> g_held[kMaxSignal];
std::atomic<bool> g_ignore_after[kMaxSignal];

// Where a signal the kernel delivers to the handler returns to (glibc's
// signal trampoline, the sa_restorer it gives every action), read back when
// the handler goes in: a call whose return address is another is a call
// from code, a handler of the program's passing the signal on to the action
// it replaced. Null where the C library sets no restorer.
std::atomic<void*> g_restorer{nullptr};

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
static_assert(std::atomic<std::int64_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free && std::atomic<const ProgramAction*>::is_always_lock_free &&
                  std::atomic<void*>::is_always_lock_free && std::atomic_ref<std::size_t>::is_always_lock_free,
              "a signal handler uses only lock-free atomics");

// While the handler calls a handler of the program's on this thread, the
// mark on the handler's frame (see within_call_out): one per signal number.
// Initial-exec, so that the handler reads it without the dynamic linker (the
// module is in a shared library loaded at the program's start).
__attribute__((tls_model("initial-exec"))) thread_local volatile std::uintptr_t* t_call_out[kMaxSignal];

// Guards the module's registry. Held across a fork (pthread_atfork), so
// that a child forked while a thread of the parent's holds it (a hold's end
// settling) finds it free.
std::mutex& registry_mutex() {
    static std::mutex mutex;
    [[maybe_unused]] static const int at_fork = ::pthread_atfork(
        [] { mutex.lock(); }, [] { mutex.unlock(); }, [] { mutex.unlock(); });
    return mutex;
}

std::int64_t monotonic_ns() noexcept {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// An action's handler, whichever member it was set through (glibc's two
// share their storage; the kernel keeps one address).
void* handler_address(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(action.sa_sigaction)
                                               : reinterpret_cast<void*>(action.sa_handler);
}

bool is_handler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool is_ignore(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

bool is_asio(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &boost::asio::detail::boost_asio_signal_handler;
}

void call(const struct sigaction& action, int number, siginfo_t* info, void* context) {
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        if (action.sa_sigaction != nullptr) action.sa_sigaction(number, info, context);
    } else if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
        action.sa_handler(number);
    }
}

// The value of a call-out mark at `mark`: no value a frame holds by chance.
std::uintptr_t mark_value(const volatile std::uintptr_t* mark) {
    return reinterpret_cast<std::uintptr_t>(mark) ^ static_cast<std::uintptr_t>(0x6e6f7276696b5f63ULL);
}

// Whether a handler's call at the frame `here` is a handler of the
// program's, called by this module's handler further up this thread's
// stack, passing the signal back to the action it replaced (the module's
// handler, when the program put its own over it): that call's mark is live
// above this frame. A mark left by a handler that never returned (a jump
// back to a prompt) lies below the frames made since, or was written over
// by them. It reads the stack above its own frame, which other frames own:
// not instrumented, as a debugger's read.
__attribute__((noinline, no_sanitize("address"))) bool within_call_out(int number, const void* here) {
    const volatile std::uintptr_t* const mark = t_call_out[number];
    if (mark == nullptr || reinterpret_cast<std::uintptr_t>(mark) <= reinterpret_cast<std::uintptr_t>(here))
        return false;
    return *mark == mark_value(mark);
}

// Calls the program's handler as the kernel would have: with the signal
// mask its action asks for (the mask the signal interrupted, the action's
// own, and the signal itself unless SA_NODEFER), so that a handler that
// jumps out (siglongjmp to a prompt) leaves its thread's mask as it would
// without the sets. While it runs, the frame's mark tells a call of the
// handler from within it (a handler that passes the signal on to the action
// it replaced) from a signal of its own. Last of the handler's work:
// nothing of the module's is left to do if it never returns.
void call_program(const struct sigaction& action, int number, siginfo_t* info, void* context) {
    sigset_t mask = action.sa_mask;
    if (context != nullptr) {
        const sigset_t& interrupted = static_cast<ucontext_t*>(context)->uc_sigmask;
        for (int other = 1; other < NSIG; ++other)
            if (::sigismember(&interrupted, other) == 1) ::sigaddset(&mask, other);
    }
    if ((action.sa_flags & SA_NODEFER) == 0) ::sigaddset(&mask, number);
    volatile std::uintptr_t mark = 0;
    mark = mark_value(&mark);
    volatile std::uintptr_t* const outer = t_call_out[number];
    t_call_out[number] = &mark;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    call(action, number, info, context);
    t_call_out[number] = outer;
    mark = 0;
}

// How many registrations Asio holds for `number`, every io_context's, the
// sets' and the module's own included. Asio keeps the count under its own
// lock, which a handler must not take: the handler reads the word as it
// stands (an aligned word, read whole), which is all it needs. A program's
// set made or gone at that very moment may or may not be counted, as a
// signal landing then may or may not reach it.
std::size_t asio_registrations(int number) noexcept {
    return std::atomic_ref<std::size_t>(boost::asio::detail::get_signal_state()->registration_count_[number])
        .load(std::memory_order_relaxed);
}

// Asio registrations of `number` besides the sets' and the module's own: a
// program's signal_sets (or the library's TickFeed, run_interruptible).
bool program_asio_sets(int number) noexcept {
    const std::size_t ours =
        static_cast<std::size_t>(std::max(g_sets[number].load(), 0)) + (g_held[number].load() ? 1 : 0);
    return asio_registrations(number) > ours;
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

// The handler of every signal a set took: the signal's action while a set
// listens, and after the last lets go only while a hold keeps a signal whose
// program's action is the default from ending the process. It keeps no
// state of its own across a call out: a program's handler it calls may
// never return.
void on_signal(int number, siginfo_t* info, void* context) {
    // Called by a handler of the program's that this call's caller is
    // calling, which passes the signal back to the action it replaced: the
    // signal has had its due (the sets got it, the program's handler runs).
    // A signal the kernel delivers is always a new one.
    const void* const restorer = g_restorer.load();
    if ((restorer == nullptr || __builtin_return_address(0) != restorer) && within_call_out(number, &restorer))
        return;
    const int saved_errno = errno;
    const ProgramAction* program = g_program[number].load();
    if (program == nullptr) program = &kDefaultAction;
    const struct sigaction& action = program->action;
    if (g_owner.load() != ::getpid()) {
        // A forked child's signal: the action it would have had without any
        // Asio set, from now on (SIG_DFL ends it, as a child's Ctrl-C does,
        // once this handler returns and the signal is unblocked). Never
        // Asio's handler: it writes into the pipe the child shares with its
        // parent, whose sets would take the child's signal as theirs.
        ::sigaction(number, &action, nullptr);
        errno = saved_errno;
        if (is_handler(action))
            call_program(action, number, info, context);
        else if (!is_ignore(action))
            ::raise(number);
        return;
    }
    record_arrival(number);
    const bool sets = g_sets[number].load() > 0;
    const bool program_sets = program_asio_sets(number);
    // Only while some Asio set listens: what Asio's handler writes into its
    // pipe with none would reach the next set made as a signal of its own.
    if (sets || program_sets) boost::asio::detail::boost_asio_signal_handler(number);
    errno = saved_errno;
    if (sets || monotonic_ns() < g_hold_until_ns[number].load()) {
        // A set's signal, or one within a stop's window: the stop's. A
        // program's own handler gets it too.
        if (is_handler(action)) call_program(action, number, info, context);
        return;
    }
    // No set listens and no hold is on: the action the program gave. The
    // handler is the action here only for a moment (the hold's end puts the
    // program's back), or it is called by a handler the program put over it.
    if (program_sets || g_ignore_after[number].load() || is_ignore(action)) return;
    if (is_handler(action)) {
        // A one-shot handler is the program's action once: the default after
        // (unless the program or a set changed it meanwhile).
        if ((action.sa_flags & SA_RESETHAND) != 0) g_program[number].compare_exchange_strong(program, &kDefaultAction);
        call_program(action, number, info, context);
        return;
    }
    // The default: it ends the process by the signal once this handler
    // returns (the signal stays blocked until then).
    const struct sigaction default_action {};
    ::sigaction(number, &default_action, nullptr);
    ::raise(number);
}

// The module's handler, whatever flags and mask it came back with (a
// program's signal() that saved and put back the action in place).
bool is_ours(const struct sigaction& action) {
    return handler_address(action) == reinterpret_cast<void*>(&on_signal);
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
    constexpr int kKept = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_RESTART | SA_ONSTACK;
    if ((a.sa_flags & kKept) != (b.sa_flags & kKept)) return false;
    if (handler_address(a) != handler_address(b)) return false;
    for (int other = 1; other < NSIG; ++other)
        if (::sigismember(&a.sa_mask, other) != ::sigismember(&b.sa_mask, other)) return false;
    return true;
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

// The record of `action` (registry mutex held): one per distinct action the
// program gave, kept for the process's life, as the handler may read it at
// any time. A program has a handful.
const ProgramAction* program_action(const struct sigaction& action) {
    if (!is_handler(action) && !is_ignore(action)) return &kDefaultAction;
    static auto* const made = new std::vector<const ProgramAction*>();
    for (const ProgramAction* known : *made)
        if (same_action(known->action, action)) return known;
    auto* record = new ProgramAction{action};
    made->push_back(record);
    return record;
}

// The module's own Asio registration of each signal a set took, on an
// io_context of its own that never runs and is never destroyed: while it
// stands, Asio never changes the signal's action (its add() installs its
// handler only for a signal with no registration, and its remove() sets
// SIG_DFL only at the last), so the action is the handler's, then the
// program's, and nothing of Asio's is put over either. It goes only where
// the program's action is the default, which Asio's last remove() gives.
// Guarded by registry_mutex().
struct HeldRegistrations {
    boost::asio::io_context context;
    boost::asio::signal_set set{context};
};

HeldRegistrations& held() {
    // Reachable for the process's life: a handler may run at exit.
    static auto* const instance = new HeldRegistrations();
    return *instance;
}

void settle(int number) noexcept;

// Settles `numbers` once the hold on them ends, on a thread
// of its own that takes no signal and is never joined: the hold ends at its
// time whatever the process does, its end included (the thread touches only
// what lives for the process's life). Registry mutex held. Where no thread
// can be made, the handler stays until a set takes the signal again, and
// gives a signal past the hold the program's default action itself.
void settle_at(std::vector<int> numbers) noexcept {
    std::int64_t until_ns = 0;
    for (const int number : numbers) until_ns = std::max(until_ns, g_hold_until_ns[number].load());
    sigset_t all;
    sigset_t before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread([numbers = std::move(numbers), until_ns] {
            const struct timespec until {
                .tv_sec = static_cast<time_t>(until_ns / 1'000'000'000),
                .tv_nsec = static_cast<long>(until_ns % 1'000'000'000),
            };
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
            const std::lock_guard<std::mutex> lock(registry_mutex());
            for (const int number : numbers) settle(number);
        }).detach();
    } catch (...) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The program's action is the signal's again (registry mutex held) once no
// set listens, at once where it is a handler or SIG_IGN (a hold changes
// nothing of those: the handler is called and the ignored signal dropped
// either way), and where it is the default once the hold has ended (until
// then the handler keeps the signal from ending the process; `later` gets
// the signal to settle then). Where the program has put an action of its own
// over the handler meanwhile, that one stays.
void settle(int number, std::vector<int>* later) noexcept {
    if (g_sets[number].load() > 0) return;
    if (g_owner.load() != ::getpid()) return;
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0 || !is_ours(current)) return;
    const ProgramAction* program = g_program[number].load();
    if (program == nullptr) program = &kDefaultAction;
    if (g_ignore_after[number].load()) {
        const struct sigaction ignore = plain_action(SIG_IGN);
        ::sigaction(number, &ignore, nullptr);
        return;
    }
    if (program != &kDefaultAction) {
        ::sigaction(number, &program->action, nullptr);
        return;
    }
    if (monotonic_ns() < g_hold_until_ns[number].load()) {
        if (later != nullptr) later->push_back(number);
        return;
    }
    if (program_asio_sets(number)) {
        // The program's own Asio sets listen: Asio's handler is the action,
        // as Asio's add() put it; the last of them to go gives the default,
        // the module's registration going first.
        struct sigaction asio {};
        asio.sa_handler = &boost::asio::detail::boost_asio_signal_handler;
        ::sigfillset(&asio.sa_mask);
        ::sigaction(number, &asio, nullptr);
    }
    // Asio's last registration going sets the default, the action as it would
    // be without any set.
    boost::system::error_code ignored;
    held().set.remove(number, ignored);
    g_held[number] = false;
}

void settle(int number) noexcept { settle(number, nullptr); }

}  // namespace

bool same_stop(const StopSignal& first, const StopSignal& later, Duration window) noexcept {
    return later.at >= first.at && later.at - first.at < window;
}

// The index of the next arrival of each number the set takes.
struct StopSignalSet::Taken {
    std::array<std::uint64_t, kMaxSignal> next{};
};

StopSignalSet::StopSignalSet(boost::asio::io_context& context) : taken_(std::make_shared<Taken>()), set_(context) {}

StopSignalSet::~StopSignalSet() { clear(); }

void StopSignalSet::add(int signal_number) {
    check_number(signal_number);
    for (const int number : numbers_)
        if (number == signal_number) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0) throw std::system_error(errno, std::generic_category());
    boost::system::error_code error;
    bool held_now = false;
    if (!g_held[signal_number].load()) {
        // The first registration of the signal may install Asio's handler,
        // the action until the set's is put over it below.
        held().set.add(signal_number, error);
        if (error) throw std::system_error(error.value(), std::generic_category());
        g_held[signal_number] = true;
        held_now = true;
    }
    // Signals arriving from here on are the set's.
    taken_->next[signal_number] = g_arrivals[signal_number].count.load();
    set_.add(signal_number, error);
    if (error) {
        if (held_now) {
            boost::system::error_code ignored;
            held().set.remove(signal_number, ignored);
            g_held[signal_number] = false;
        }
        throw std::system_error(error.value(), std::generic_category());
    }
    // Counted before the handler goes in: a signal from then on is a set's.
    ++g_sets[signal_number];
    numbers_.push_back(signal_number);
    // The action in place is the program's latest (a handler set just before
    // this run, SIG_IGN, the default; Asio's handler stands for the default,
    // its sets being counted apart), unless it is the module's own handler
    // (a hold's, or put back by a program's save and restore), which stands
    // for the action the program gave before.
    if (!is_ours(previous)) {
        const struct sigaction no_action {};
        g_program[signal_number] = program_action(is_asio(previous) ? no_action : previous);
    }
    g_owner = ::getpid();
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    // No other signal's handler runs inside this one (a program's handler is
    // called with the mask its own action asks for).
    ::sigfillset(&action.sa_mask);
    if (::sigaction(signal_number, &action, nullptr) != 0) {
        const int failure = errno;
        --g_sets[signal_number];
        numbers_.pop_back();
        set_.remove(signal_number, error);
        throw std::system_error(failure, std::generic_category());
    }
    struct sigaction installed {};
    if (::sigaction(signal_number, nullptr, &installed) == 0 && is_ours(installed))
        g_restorer = reinterpret_cast<void*>(installed.sa_restorer);
}

void StopSignalSet::clear() noexcept {
    if (numbers_.empty()) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    const std::int64_t until_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(linger_until_).count();
    boost::system::error_code ignored;
    set_.clear(ignored);
    std::vector<int> later;
    for (const int number : numbers_) {
        // The hold begins before the set stops counting: a signal at that
        // moment is the stop's either way.
        if (until_ns > g_hold_until_ns[number].load()) g_hold_until_ns[number] = until_ns;
        --g_sets[number];
        settle(number, &later);
    }
    if (!later.empty()) settle_at(std::move(later));
    numbers_.clear();
}

void StopSignalSet::clear_to_default() noexcept {
    const std::vector<int> numbers = numbers_;
    linger_until_ = Duration{};
    {
        const std::lock_guard<std::mutex> lock(registry_mutex());
        // No hold of an earlier stop keeps these from ending the process.
        for (const int number : numbers) g_hold_until_ns[number] = 0;
    }
    clear();
    const struct sigaction default_action = plain_action(SIG_DFL);
    for (const int number : numbers) ::sigaction(number, &default_action, nullptr);
}

void StopSignalSet::async_wait(Handler handler) {
    set_.async_wait([handler = std::move(handler), taken = taken_](const boost::system::error_code& error, int number) {
        StopSignal signal;
        if (!error && number > 0 && number < kMaxSignal) {
            signal.number = number;
            const Arrivals& arrivals = g_arrivals[number];
            std::uint64_t& next = taken->next[number];
            const std::uint64_t slot = next % kArrivalRing;
            std::int64_t arrived = 0;
            const std::uint64_t held_index = arrivals.held[slot].load();
            const std::int64_t at = arrivals.at_ns[slot].load();
            if (held_index == next + 1 && arrivals.held[slot].load() == held_index) {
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
            signal.at =
                std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(arrived != 0 ? arrived : monotonic_ns()));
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
    g_ignore_after[signal_number] = true;
    if (g_sets[signal_number].load() > 0) return;
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) throw std::system_error(errno, std::generic_category());
    if (is_ours(current)) {
        settle(signal_number);
        return;
    }
    const struct sigaction ignore = plain_action(SIG_IGN);
    if (::sigaction(signal_number, &ignore, nullptr) != 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace norvik::core
