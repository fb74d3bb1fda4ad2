#include "norvik/core/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>

namespace norvik::core {

namespace {

// What the handler writes to a set's pipe for each signal.
struct SignalRecord {
    std::int32_t number;
    std::int32_t code;
    std::int32_t sender;
    std::uint32_t sender_uid;
    std::int64_t at_ns;
};
static_assert(sizeof(SignalRecord) <= PIPE_BUF, "a record is written whole");

// The signals a set listens to, as bits (stop signals are the classic ones,
// all below 64).
using SignalMask = std::uint64_t;
constexpr int kMaxSignal = 64;

struct Listener {
    int fd;
    SignalMask signals;
};

// The listening sets, as the handler reads them: an array that is never
// changed once published. A change publishes a new one and frees the old
// once no handler may still be reading it.
struct Listeners {
    std::vector<Listener> items;
    // The process whose sets these are: a child forked without exec
    // inherits the handler and the array, but not the sets, whose pipes
    // would carry its signal to the parent's watch as a signal of the
    // parent's own.
    pid_t owner;
};

std::atomic<const Listeners*> g_listeners{nullptr};
// Handlers running now (on any thread).
std::atomic<int> g_in_handler{0};
static_assert(std::atomic<const Listeners*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler uses only lock-free atomics");

// The process-wide side of the sets: who listens to what, and the actions
// the signals had before the first set took them. Guarded by mutex().
struct Registry {
    std::vector<Listener> listeners;
    int users[kMaxSignal] = {};
};

// The actions the signals had before the first set took them (registry
// mutex held to change; the handler reads the entry of a signal it handles,
// which is set before the handler is installed).
struct sigaction g_previous[kMaxSignal] = {};

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

Registry& registry() {
    // Reachable for the process's life: a handler may run at exit.
    static auto* const instance = new Registry();
    return *instance;
}

SignalMask bit(int number) { return SignalMask{1} << number; }

void on_signal(int number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    g_in_handler.fetch_add(1);
    const Listeners* listeners = g_listeners.load();
    if (listeners != nullptr && listeners->owner != ::getpid()) {
        // A forked child's signal: the action it would have had without
        // the sets, from now on (SIG_DFL ends it, as a child's Ctrl-C does,
        // once this handler returns and the signal is unblocked).
        ::sigaction(number, &g_previous[number], nullptr);
        if (g_previous[number].sa_handler != SIG_IGN) ::raise(number);
        listeners = nullptr;
    }
    if (listeners != nullptr) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        SignalRecord record{};
        record.number = number;
        if (info != nullptr) {
            record.code = info->si_code;
            record.sender = info->si_pid;
            record.sender_uid = info->si_uid;
        }
        record.at_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        for (const Listener& listener : listeners->items) {
            // A full pipe (a set whose thread fell far behind) drops the
            // record: the handler never waits.
            if ((listener.signals & bit(number)) == 0) continue;
            const ssize_t written = ::write(listener.fd, &record, sizeof record);
            (void)written;
        }
    }
    g_in_handler.fetch_sub(1);
    errno = saved_errno;
}

// Publishes the registry's listeners to the handler (registry mutex held),
// and frees the array it replaces once no handler reads it. A handler counts
// itself in before it loads the array, so one that counted in after the
// wait below saw 0 loads the new array.
void publish_listeners(Registry& reg) {
    const Listeners* fresh = reg.listeners.empty() ? nullptr : new Listeners{reg.listeners, ::getpid()};
    const Listeners* old = g_listeners.exchange(fresh);
    while (g_in_handler.load() != 0) std::this_thread::yield();
    delete old;
}

void check_number(int signal_number) {
    if (signal_number <= 0 || signal_number >= kMaxSignal) throw std::system_error(EINVAL, std::generic_category());
}

}  // namespace

bool StopSignal::user_sent() const noexcept { return code == SI_USER || code == SI_QUEUE || code == SI_TKILL; }

bool repeats(const StopSignal& first, const StopSignal& later, Duration window) noexcept {
    return first.user_sent() && later.user_sent() && first.sender == later.sender &&
           first.sender_uid == later.sender_uid && later.at >= first.at && later.at - first.at < window;
}

StopSignalSet::StopSignalSet(boost::asio::io_context& context) : reader_(context) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category());
    write_fd_ = ends[1];
    boost::system::error_code error;
    reader_.assign(ends[0], error);
    if (error) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::system_error(error.value(), std::generic_category());
    }
}

StopSignalSet::~StopSignalSet() {
    clear();
    if (write_fd_ >= 0) ::close(write_fd_);
}

void StopSignalSet::add(int signal_number) {
    check_number(signal_number);
    for (const int number : numbers_)
        if (number == signal_number) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    Registry& reg = registry();
    if (reg.users[signal_number] == 0) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        // No other signal's handler runs inside this one.
        ::sigfillset(&action.sa_mask);
        if (::sigaction(signal_number, &action, &g_previous[signal_number]) != 0)
            throw std::system_error(errno, std::generic_category());
    }
    ++reg.users[signal_number];
    numbers_.push_back(signal_number);
    SignalMask mask = 0;
    for (const int number : numbers_) mask |= bit(number);
    bool found = false;
    for (Listener& listener : reg.listeners) {
        if (listener.fd == write_fd_) {
            listener.signals = mask;
            found = true;
        }
    }
    if (!found) reg.listeners.push_back(Listener{write_fd_, mask});
    listening_ = true;
    publish_listeners(reg);
}

void StopSignalSet::clear() noexcept {
    if (!listening_) return;
    const std::lock_guard<std::mutex> lock(registry_mutex());
    Registry& reg = registry();
    std::erase_if(reg.listeners, [this](const Listener& listener) { return listener.fd == write_fd_; });
    // No handler writes to this set's pipe once this returns.
    publish_listeners(reg);
    for (const int number : numbers_) {
        if (--reg.users[number] == 0) ::sigaction(number, &g_previous[number], nullptr);
    }
    numbers_.clear();
    listening_ = false;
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
    static_assert(sizeof(SignalRecord) <= sizeof(record_));
    boost::asio::async_read(
        reader_, boost::asio::buffer(record_, sizeof(SignalRecord)),
        [this, handler = std::move(handler)](const boost::system::error_code& error, std::size_t) {
            StopSignal signal;
            if (!error) {
                SignalRecord record;
                std::memcpy(&record, record_, sizeof record);
                signal.number = record.number;
                signal.code = record.code;
                signal.sender = record.sender;
                signal.sender_uid = record.sender_uid;
                signal.at = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(record.at_ns));
            }
            handler(error, signal);
        });
}

}  // namespace norvik::core
