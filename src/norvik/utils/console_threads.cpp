// norvik.utils.logger: the console's threads, the program's end and a fork
// (console_detail.hpp says what the console's files hold).
//
// The console is made as this library loads, before any static object of
// the program's own, and never destroyed: its end's drain, registered with
// atexit() then, runs after those objects are gone, their lines included,
// and its threads outlive every static object. Two kinds of thread write
// kept lines, each with every signal but SIGTTOU blocked (the program's
// handlers run on its own threads; a background job writing to its terminal
// is stopped by SIGTTOU, as any program is): the console's thread, one per
// process, which waits in poll(2), holding no lock, until a console with
// kept lines takes a write; and a Sink::writer console's own thread, which
// alone waits in its writes. Neither is joined. A fork leaves the kept lines
// to the parent: the child writes only its own, with threads of its own.
#include "norvik/utils/console_detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "norvik/core/run_bounds.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::utils::logger {
namespace detail {
namespace {

void after_fork_in_child();
void drain_at_end();

}  // namespace

Console& console() {
    static Console* const c = [] {
        auto* made = new Console;
        // A fork takes the console unlocked into the child, where the lines
        // kept are the parent's to write (they would be written twice) and
        // no console thread runs.
        ::pthread_atfork([] { console().mutex.lock(); }, [] { console().mutex.unlock(); },
                         [] { after_fork_in_child(); });
        // Registered when the console is made, at the latest at this
        // library's load (below): it runs after the static objects made
        // later are gone, their lines included.
        std::atexit(drain_at_end);
        return made;
    }();
    return *c;
}

namespace {

// The console made as this library loads, so that the end's drain comes
// after the destructors of every static object of the program's own.
[[maybe_unused]] const bool g_console_made = (console(), true);

void after_fork_in_child() {
    Console& c = console();
    for (auto& [id, queue] : c.queues) {
        queue.lines.clear();
        queue.popped = queue.pushed;
        queue.offset = 0;
        queue.bytes = 0;
        queue.dropped = 0;
        queue.told = false;
    }
    c.waiting = 0;
    c.printed.store(false);
    if (c.keep_wake >= 0) ::close(c.keep_wake);  // the parent's
    c.keep_wake = -1;
    c.forked_from_changed.push_back(std::move(c.changed));
    c.changed = std::make_unique<std::condition_variable_any>();
    c.thread_in = 0;
    if (c.wake >= 0) ::close(c.wake);
    c.wake = -1;
    c.mutex.unlock();
}

// A Sink::writer console's thread: writes its queue's lines in order, each
// whole, with writes that wait for the console as long as it takes, without
// holding console().mutex meanwhile. Only it takes lines off its queue, so
// the first line stays in place while it writes.
void run_writer(Queue* queue) {
    Console& c = console();
    ConsoleLock lock(c.mutex);
    for (;;) {
        if (queue->lines.empty()) {
            c.changed->wait(lock);
            continue;
        }
        const Entry& line = queue->lines.front();
        const int fd = line.fd;
        const char* const data = line.bytes.data() + queue->offset;
        const std::size_t size = line.bytes.size() - queue->offset;
        lock.unlock();
        write_waiting(fd, data, size);
        lock.lock();
        pop(*queue);
        if (queue->lines.empty() && queue->dropped > 0) {
            push(*queue, Entry{queue->dropped_fd, dropped_notice(queue->dropped)});
            queue->dropped = 0;
        }
        c.changed->notify_all();
    }
}

// Starts `body` on a thread of the console's own, with every signal blocked
// but SIGTTOU: the program's handlers run on its own threads, and a
// background job that writes to its terminal is stopped by SIGTTOU as any
// program is (`stty tostop`). False when no thread can be started.
template <typename Body>
bool start_thread(Body body, std::thread* keep) {
    sigset_t all, previous;
    ::sigfillset(&all);
    ::sigdelset(&all, SIGTTOU);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        std::thread thread(std::move(body));
        if (keep != nullptr) *keep = std::move(thread);
        else thread.detach();
    } catch (const std::system_error&) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace

// Starts the Sink::writer thread of `queue` in this process, if it has none.
// Caller holds console().mutex.
bool start_writer(Queue& queue) {
    if (queue.writer_in == ::getpid()) return true;
    std::thread thread;
    if (!start_thread([q = &queue] { run_writer(q); }, &thread)) return false;
    console().writers.push_back(std::move(thread));
    queue.writer_in = ::getpid();
    return true;
}

namespace {

// The console's thread: waits (poll(2), holding no lock) until a console
// with kept lines takes a write, then writes what it takes, with writes that
// do not wait. Every signal but SIGTTOU is blocked on it (start_thread()).
void run_console_thread(int wake) {
    Console& c = console();
    std::vector<pollfd> watched;
    for (;;) {
        watched.assign(1, pollfd{wake, POLLIN, 0});
        int look = -1;
        {
            ConsoleLock lock(c.mutex);
            if (c.thread_in != ::getpid() || c.wake != wake) return;
            for (auto& [id, queue] : c.queues) {
                if (queue.sink == Sink::writer) continue;
                switch (write_queue(queue, -1)) {
                    case Step::room: watched.push_back(pollfd{queue.lines.front().fd, POLLOUT, 0}); break;
                    case Step::empty: look = kEmptyLookMs; break;
                    case Step::done: queue.told = false; break;
                    case Step::writer: break;
                }
            }
        }
        if (::poll(watched.data(), watched.size(), look) > 0 && (watched[0].revents & POLLIN) != 0) {
            std::uint64_t told = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake, &told, sizeof told);
        }
    }
}

}  // namespace

bool wake_console_thread() {
    Console& c = console();
    if (c.thread_in != ::getpid()) {
        if (c.wake < 0) c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (c.wake >= 0 && c.wake <= STDERR_FILENO) {
            const int moved = ::fcntl(c.wake, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(c.wake);
            c.wake = moved;
        }
        if (c.wake < 0 || !start_thread([wake = c.wake] { run_console_thread(wake); }, nullptr)) return false;
        c.thread_in = ::getpid();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(c.wake, &one, sizeof one);
    return true;
}

namespace {

// Writes the lines the consoles keep, then, where the end is bounded
// (end_bounded()), what C's stdio holds; until `deadline`, or as long as it
// takes without one. True when none is left.
bool drain_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    Console& c = console();
    ConsoleLock lock(c.mutex, std::defer_lock);
    if (deadline) {
        if (!lock.try_lock_until(*deadline)) return false;
    } else {
        lock.lock();
    }
    // While a stop is under way (norvik-paper: after one), what C's stdio
    // still holds goes after the lines kept: the C library's flush at the
    // process's end would wait for the console. Otherwise it is left to that
    // flush, which waits as any program's does.
    if (end_bounded(c)) {
        for (std::FILE* file : {stdout, stderr}) {
            const std::string pending = take_pending(file);
            if (!pending.empty()) queue_line(queue_of(::fileno(file)), ::fileno(file), pending, true);
        }
    }
    for (;;) {
        std::vector<pollfd> room;
        bool soon = false, writer = false;
        for (auto& [id, queue] : c.queues) {
            switch (write_queue(queue, -1)) {
                case Step::done: break;
                case Step::room: room.push_back(pollfd{queue.lines.front().fd, POLLOUT, 0}); break;
                case Step::empty: soon = true; break;
                case Step::writer: writer = true; break;
            }
        }
        if (room.empty() && !soon && !writer) return true;
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) return false;
        if (room.empty() && !soon) {
            if (deadline) c.changed->wait_until(lock, *deadline);
            else c.changed->wait(lock);
            continue;
        }
        long long look = soon || writer ? kEmptyLookMs : 1000;
        if (deadline)
            look = std::min<long long>(look, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
        lock.unlock();
        ::poll(room.data(), room.size(), static_cast<int>(look));
        if (!deadline) lock.lock();
        else if (!lock.try_lock_until(*deadline)) return false;
    }
}

// The program's end (a return from main, exit()): every kept line is
// written, waiting for the console as any program's output does; while a
// run's stop is under way, and in norvik-paper after a stop signal, for at
// most kConsoleDrain, so that the stop keeps its bound (end_bounded()).
// Only in the process that printed.
void drain_at_end() {
    Console& c = console();
    if (!c.printed.load()) return;
    const bool bounded = end_bounded(c);
    drain_until(bounded ? std::optional(std::chrono::steady_clock::now() + core::run_bounds::kConsoleDrain)
                        : std::nullopt);
}

}  // namespace
}  // namespace detail

bool drain_console(std::chrono::milliseconds most) {
    return detail::drain_until(std::chrono::steady_clock::now() + most);
}

}  // namespace norvik::utils::logger
