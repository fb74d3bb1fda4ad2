#include "norvik/utils/logger.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::utils::logger {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kGreen = "\033[32m";

// A console: the pipe, socket, terminal or file that descriptors write to.
// Standard output and standard error on one (`2>&1`, one terminal) share one
// console, and so one queue of kept lines: their lines reach it in the order
// they were printed.
struct ConsoleId {
    mode_t type = 0;  // S_IFIFO, S_IFCHR, ...; 0 when the descriptor could not be looked at
    dev_t device = 0;  // a character device's number: the terminal /dev/tty names, for it (see real_device())
    ino_t inode = 0;   // the descriptor where `type` is 0
    auto operator<=>(const ConsoleId&) const = default;
};

// How a console is written without waiting for its reader.
enum class Sink {
    pipe,      // a pipe or socket: with calls made not to wait (RWF_NOWAIT)
    terminal,  // a terminal: through a description of its own that does not wait (O_NONBLOCK)
    writer,    // the fallback, for a character device no such description can be had of: by a thread
               // of its own that alone waits for it
    file,      // a regular file, a memory device (/dev/null): a write never waits for a reader
};

// One line (or what C's stdio held, see write_line) and the descriptor it
// was printed to.
struct Entry {
    int fd;
    std::string bytes;
};

// The lines of one console not written yet, oldest first: those it could
// not take when they were printed.
struct Queue {
    ConsoleId id;
    Sink sink = Sink::file;
    // Sink::terminal: the console's own description of the terminal.
    int nowait = -1;
    std::deque<Entry> lines;
    // Lines ever put on the queue and ever taken off it (written or dropped
    // by a failed write): line `n` (numbered from 0) is gone once `popped`
    // is past it. A print that waits for its line waits for that.
    std::uint64_t pushed = 0;
    std::uint64_t popped = 0;
    // Bytes of the first line written: a line begun is finished before any
    // other line of the console.
    std::size_t offset = 0;
    std::size_t bytes = 0;
    // Lines dropped since the console last took every kept line, and the
    // descriptor of the last of them (its notice goes there).
    std::uint64_t dropped = 0;
    int dropped_fd = -1;
    // Sink::writer: the process its thread runs in (0: none yet).
    pid_t writer_in = 0;
    // The console's thread has been told of the lines kept: until it has
    // written them all, a new line is only put after them (one writer for a
    // console that does not keep up, writing many lines a call).
    bool told = false;
};

// A line that would take the lines kept at once beyond this is dropped: a
// console that never reads again must not grow the process without bound.
constexpr std::size_t kMostKeptBytes = std::size_t{1} << 20;

// Where console lines go. Guarded by its mutex, which is held while a line
// is put in its console's queue and while the console is written; no write
// made under it waits for a reader (the one thread that may, a Sink::writer
// console's, holds no lock while it writes, and a print that waits for its
// line lets go of it meanwhile). Never destroyed: the console's threads
// outlive every static object.
struct Console {
    // Timed: the drain at the program's end waits for it no longer than its
    // budget, whatever a writer holding it does.
    std::timed_mutex mutex;
    // Told when kept lines are gone (to waiting prints and the drain) and
    // when the keep rule begins (to waiting prints).
    // Made anew in a forked child, where a thread of the parent may have
    // left its inner lock taken.
    std::unique_ptr<std::condition_variable_any> changed = std::make_unique<std::condition_variable_any>();
    // Prints waiting on `changed` for their line.
    int waiting = 0;
    // The keep rule (see keeping()): paper-run scopes alive, the number the
    // next one gets, and whether the program keeps its lines for its whole
    // life (norvik-paper).
    int keep_scopes = 0;
    std::uint64_t next_scope = 0;
    std::atomic<bool> keep_always{false};
    // Readable while the keep rule holds, for prints waiting in poll(2) (see
    // keep_wake()); -1 until one waits.
    int keep_wake = -1;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    int interactive = -1;  // -1: ask the terminal; 0/1: set by ScopedConsole
    std::map<ConsoleId, Queue> queues;
    // The console's thread, which writes kept lines once their console
    // takes them: the process it runs in (0: none yet), and the eventfd that
    // wakes it when a line is kept.
    pid_t thread_in = 0;
    int wake = -1;
    // Sink::writer consoles' threads, never joined.
    std::deque<std::thread> writers;
    // A stop is under way (begin_console_stop()): from its stop signal until
    // the paper runs alive then have all ended (`stop_runs` of the scopes
    // numbered below `stop_below` are left), or, begun with none alive, for
    // the rest of the process (`stop_for_good`). While it is, no line waits,
    // and the drain is bounded at the program's end and takes what C's stdio
    // holds too.
    std::atomic<bool> stopping{false};
    int stop_runs = 0;
    std::uint64_t stop_below = 0;
    bool stop_for_good = false;
    // A stop signal came, once: a program that keeps its lines all its life
    // (norvik-paper) ends as its stop does from then on.
    std::atomic<bool> stop_came{false};
    // Whether this process put a line on a queue (a fork's child starts
    // without): the end's drain runs only then.
    std::atomic<bool> printed{false};
};

// Whether the keep rule holds now: no line waits for its console (what it
// cannot take at once is kept, beyond the room dropped and counted). Else a
// line waits for its console, as any program's output does. Caller holds
// console().mutex (or reads a moment's answer).
bool keeping(const Console& c) {
    return c.keep_scopes > 0 || c.keep_always.load(std::memory_order_relaxed) ||
           c.stopping.load(std::memory_order_relaxed);
}

// Whether the program's end waits for the console no longer than
// kConsoleDrain, and a drain takes what C's stdio holds: while a stop is
// under way (exit() during a run's stop), and in a program that keeps its
// lines all its life once a stop signal came (norvik-paper's end is its
// stop's). Otherwise the end waits as any program's does.
bool end_bounded(const Console& c) {
    return c.stopping.load() || (c.keep_always.load() && c.stop_came.load());
}

using ConsoleLock = std::unique_lock<std::timed_mutex>;

// How often a pipe whose first kept line waits for it to be empty is
// looked at (poll(2) tells only that it has some room).
constexpr int kEmptyLookMs = 10;

void after_fork_in_child();
void drain_at_end();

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
    [[maybe_unused]] auto* left = c.changed.release();
    c.changed = std::make_unique<std::condition_variable_any>();
    c.thread_in = 0;
    if (c.wake >= 0) ::close(c.wake);
    c.wake = -1;
    c.mutex.unlock();
}

// The character device `fd` (of device number `device`) writes to: the
// terminal itself where `device` only names one (/dev/tty: the controlling
// terminal; /dev/console: the system console's), so that a descriptor on
// /dev/tty and one on the terminal it names are one console.
dev_t real_device(int fd, dev_t device) {
    if (::major(device) != 5 || (::minor(device) != 0 && ::minor(device) != 1)) return device;
    // The kernel's encoding of a device number in 32 bits is the C library's.
    unsigned int named = 0;
    if (::ioctl(fd, TIOCGDEV, &named) != 0) return device;
    return static_cast<dev_t>(named);
}

ConsoleId id_of(int fd, const struct stat& info) {
    const mode_t type = info.st_mode & S_IFMT;
    if (S_ISCHR(info.st_mode)) return ConsoleId{type, real_device(fd, info.st_rdev), 0};
    return ConsoleId{type, info.st_dev, info.st_ino};
}

// The console `fd` writes to, as it is now.
ConsoleId console_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return ConsoleId{0, 0, static_cast<ino_t>(fd)};
    return id_of(fd, info);
}

// Whether opening a terminal by name can give that very terminal: not a
// pseudo-terminal's master (/dev/ptmx, or a BSD-style /dev/pty*: opening it
// makes or takes another terminal).
bool reopens_as_itself(dev_t device) {
    const unsigned type = ::major(device), number = ::minor(device);
    if (type == 5 && number == 2) return false;  // /dev/ptmx
    return type != 2;                            // BSD-style pty masters
}

// `name` opened for writing without waiting, when it is the terminal
// `device`; else -1.
int open_terminal_as(const char* name, dev_t device) {
    const int own = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return -1;
    struct stat info {};
    if (::fstat(own, &info) != 0 || !S_ISCHR(info.st_mode) || real_device(own, info.st_rdev) != device ||
        ::isatty(own) != 1) {
        ::close(own);
        return -1;
    }
    return own;
}

// A description of the terminal `device` that `fd` writes to, the
// console's own, that does not wait (O_NONBLOCK on it changes nothing
// another process shares): opened by the descriptor's name, else, where that
// terminal is the controlling one, as /dev/tty (no /proc, a terminal the
// process may not open by its name). -1 when none can be had: a
// pseudo-terminal's master, a terminal opened exclusively, one that is
// neither openable by name nor the controlling terminal.
int open_nowait(int fd, dev_t device) {
    if (!reopens_as_itself(device)) return -1;
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    int own = open_terminal_as(name.c_str(), device);
    if (own < 0) own = open_terminal_as("/dev/tty", device);
    if (own < 0) return -1;
    if (own <= STDERR_FILENO) {
        // Kept off the standard numbers, which the program may mean to reuse.
        const int moved = ::fcntl(own, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(own);
        own = moved;
    }
    return own;
}

// The queue of the console `fd` writes to, made on first use (how it is
// written decided then). Caller holds console().mutex.
Queue& queue_of(int fd) {
    struct stat info {};
    const bool seen = ::fstat(fd, &info) == 0;
    const ConsoleId id = seen ? id_of(fd, info) : ConsoleId{0, 0, static_cast<ino_t>(fd)};
    auto [it, made] = console().queues.try_emplace(id);
    Queue& queue = it->second;
    if (made) {
        queue.id = id;
        if (seen && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) {
            queue.sink = Sink::pipe;
        } else if (seen && S_ISCHR(info.st_mode) && ::major(info.st_rdev) != 1) {
            // Any character device but the memory ones (/dev/null, /dev/zero).
            queue.nowait = ::isatty(fd) == 1 ? open_nowait(fd, id.device) : -1;
            queue.sink = queue.nowait >= 0 ? Sink::terminal : Sink::writer;
        }
    }
    return queue;
}

// Bytes a pipe holds that its reader has not read (a socket: that the peer
// has not taken); nothing when the system does not say.
std::optional<int> unread_bytes(int fd) {
    struct stat info {};
    int unread = 0;
    if (::fstat(fd, &info) != 0) return std::nullopt;
    if (::ioctl(fd, S_ISSOCK(info.st_mode) ? SIOCOUTQ : FIONREAD, &unread) != 0) return std::nullopt;
    return unread;
}

// Ends the first line of `queue`: written, or dropped by a failed write.
void pop(Queue& queue) {
    queue.bytes -= queue.lines.front().bytes.size();
    queue.lines.pop_front();
    ++queue.popped;
    queue.offset = 0;
}

// Puts `entry` last on `queue`; its number (see Queue::pushed).
std::uint64_t push(Queue& queue, Entry entry) {
    queue.bytes += entry.bytes.size();
    queue.lines.push_back(std::move(entry));
    return queue.pushed++;
}

// The notice of lines dropped while the console did not read.
std::string dropped_notice(std::uint64_t count) {
    return "⚠️ " + std::to_string(count) + (count == 1 ? " console line" : " console lines") +
           " dropped while the console did not read (at most 1 MiB of lines is kept for it)\n";
}

// What a console's queue waits for.
enum class Step {
    done,    // nothing is left
    room,    // the console to take a write (poll(2) POLLOUT)
    empty,   // the pipe to be read empty: its first line is longer than a write a pipe takes whole
    writer,  // the console's Sink::writer thread
};

// The console's own description of a terminal, looked at again (the program
// may have closed it, and the number may name another file now); -1 when it
// no longer is that terminal. Caller holds console().mutex.
int terminal_nowait(Queue& queue, int fd) {
    struct stat info {};
    if (queue.nowait >= 0 && (::fstat(queue.nowait, &info) != 0 || !S_ISCHR(info.st_mode) ||
                              real_device(queue.nowait, info.st_rdev) != queue.id.device))
        queue.nowait = -1;  // not closed: the number is no longer the console's
    if (queue.nowait < 0) queue.nowait = open_nowait(fd, queue.id.device);
    return queue.nowait;
}

// One write of what is left of `queue`'s first line that does not wait for
// the console: the bytes written, or -1 with errno (EAGAIN: no room now).
ssize_t write_now(Queue& queue, const Entry& line) {
    const char* const data = line.bytes.data() + queue.offset;
    const std::size_t size = line.bytes.size() - queue.offset;
    switch (queue.sink) {
        case Sink::pipe: {
            iovec part{const_cast<char*>(data), size};
            const ssize_t written = ::pwritev2(line.fd, &part, 1, -1, RWF_NOWAIT);
            if (written >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return written;
            // A system without RWF_NOWAIT on pipes: written once it reports
            // room, a write of at most PIPE_BUF then taking it at once.
            pollfd room{line.fd, POLLOUT, 0};
            const int ready = ::poll(&room, 1, 0);
            if (ready <= 0) {
                errno = ready == 0 ? EAGAIN : errno;
                return -1;
            }
            return ::write(line.fd, data, std::min<std::size_t>(size, PIPE_BUF));
        }
        case Sink::terminal: {
            const int own = terminal_nowait(queue, line.fd);
            if (own < 0) break;
            // The kept lines after it printed to the same descriptor go in the same
            // call: a terminal takes what it has room for, and the rest, cut
            // anywhere, goes first at the next call.
            std::array<iovec, 64> parts;
            std::size_t count = 0;
            parts[count++] = iovec{const_cast<char*>(data), size};
            for (auto it = queue.lines.begin() + 1; it != queue.lines.end() && count < parts.size() && it->fd == line.fd;
                 ++it)
                parts[count++] = iovec{it->bytes.data(), it->bytes.size()};
            return ::writev(own, parts.data(), static_cast<int>(count));
        }
        case Sink::writer:
        case Sink::file:
            return ::write(line.fd, data, size);
    }
    // A terminal with no description of its own any more: its thread writes it.
    queue.sink = Sink::writer;
    errno = EAGAIN;
    return -1;
}

// Writes `size` bytes to `fd`, waiting for the console as long as it takes.
void write_waiting(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Another program made the shared descriptor non-blocking.
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else {
            return;
        }
    }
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

// Writes what of `queue` its console takes now, in order, with writes that
// do not wait: a pipe takes a line of at most PIPE_BUF bytes whole or not at
// all, and under the keep rule a longer one is begun only into an empty pipe
// (a console that stops reading for good is then left with fewer cut
// lines); a partial write is finished before any other line. A line whose
// descriptor no longer names this console (closed, or reused), or whose
// write fails (a console gone away: EPIPE) or writes nothing, is dropped,
// never the lines after it. Once every kept line is written, the notice of
// lines dropped meanwhile follows. `looked_at` is a descriptor the caller
// has just matched to this console (-1: none). Caller holds
// console().mutex.
Step write_queue_now(Queue& queue, int looked_at) {
    for (;;) {
        if (queue.lines.empty()) {
            if (queue.dropped == 0) return Step::done;
            push(queue, Entry{queue.dropped_fd, dropped_notice(queue.dropped)});
            queue.dropped = 0;
            looked_at = -1;
        }
        if (queue.sink == Sink::writer) {
            if (start_writer(queue)) {
                console().changed->notify_all();
                return Step::writer;
            }
            queue.sink = Sink::file;  // no thread to be had: written by the line's own thread
        }
        const Entry& line = queue.lines.front();
        if (line.fd != looked_at && queue.offset == 0 && console_of(line.fd) != queue.id) {
            pop(queue);
            continue;
        }
        if (queue.sink == Sink::pipe && queue.offset == 0 && line.bytes.size() > PIPE_BUF && keeping(console())) {
            const std::optional<int> unread = unread_bytes(line.fd);
            if (unread && *unread > 0) return Step::empty;
        }
        const ssize_t written = write_now(queue, line);
        if (written > 0) {
            // A terminal's call may have taken the lines after the first too.
            std::size_t taken = queue.offset + static_cast<std::size_t>(written);
            while (!queue.lines.empty() && taken >= queue.lines.front().bytes.size()) {
                taken -= queue.lines.front().bytes.size();
                pop(queue);
            }
            queue.offset = taken;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (queue.sink == Sink::writer) continue;  // its description was lost: the thread takes over
            return Step::room;
        } else {
            pop(queue);
        }
    }
}

// write_queue_now(), then the prints waiting for lines it wrote are told.
Step write_queue(Queue& queue, int looked_at) {
    const std::uint64_t popped = queue.popped;
    const Step step = write_queue_now(queue, looked_at);
    if (queue.popped != popped && console().waiting > 0) console().changed->notify_all();
    return step;
}

// Wakes the console's thread, started in this process first if it has none:
// a line was kept. False when no thread can be started. Caller holds
// console().mutex.
bool wake_console_thread();

// Puts `bytes`, printed to `fd`, last on `queue` (its console's); its number
// there. With `may_drop` (the keep rule), a line that would keep more than
// kMostKeptBytes is dropped instead, and counted: no number then. Caller
// holds console().mutex.
std::optional<std::uint64_t> queue_line(Queue& queue, int fd, std::string_view bytes, bool may_drop) {
    if (may_drop && !queue.lines.empty() && queue.bytes + bytes.size() > kMostKeptBytes) {
        ++queue.dropped;
        queue.dropped_fd = fd;
        return std::nullopt;
    }
    if (!may_drop && queue.dropped > 0) {
        // The keep rule has ended: the notice of what it dropped goes after
        // the lines it kept, before the lines that wait.
        push(queue, Entry{queue.dropped_fd, dropped_notice(queue.dropped)});
        queue.dropped = 0;
    }
    return push(queue, Entry{fd, std::string(bytes)});
}

// How often a print waiting for its line looks whether the keep rule
// began, where no eventfd tells it.
constexpr int kOwnWaitLookMs = 50;

// The eventfd that wakes the prints waiting for their line when the keep
// rule begins, made on first need (-1: none to be had). Caller holds
// console().mutex.
int keep_wake(Console& c) {
    if (c.keep_wake < 0) {
        c.keep_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (c.keep_wake >= 0 && c.keep_wake <= STDERR_FILENO) {
            const int moved = ::fcntl(c.keep_wake, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(c.keep_wake);
            c.keep_wake = moved;
        }
    }
    return c.keep_wake;
}

// Writes `bytes` to `fd` after the lines its console keeps, as much as the
// console takes at once; where the console's thread already has kept lines
// of this console to write, the line is only put after them. Under the keep
// rule it returns then, the rest kept for the console's thread (beyond the
// room, dropped and counted). Otherwise it returns once its line is written
// (or dropped by a failed write), waiting meanwhile in poll(2) without the
// lock, the console's lines written in order by whichever thread takes the
// lock first; or once the keep rule begins (keep_wake()), its line then
// kept for the console's thread. Caller holds `lock` on console().mutex.
void write_whole(ConsoleLock& lock, int fd, std::string_view bytes) {
    Console& c = console();
    if (!c.printed.load(std::memory_order_relaxed)) c.printed.store(true, std::memory_order_relaxed);
    const bool keep = keeping(c);
    Queue& queue = queue_of(fd);
    const std::optional<std::uint64_t> number = queue_line(queue, fd, bytes, keep);
    Step step = Step::done;
    if (!queue.told || queue.sink == Sink::writer) step = write_queue(queue, fd);
    if (keep || !number) {
        if (step == Step::room || step == Step::empty) queue.told = wake_console_thread();
        return;
    }
    ++c.waiting;
    while (queue.popped <= *number) {
        if (keeping(c)) {
            if (!queue.told && queue.sink != Sink::writer) queue.told = wake_console_thread();
            break;
        }
        if (queue.sink == Sink::writer) {
            c.changed->wait(lock);
            continue;
        }
        step = write_queue(queue, -1);
        if (queue.popped > *number || step == Step::writer) continue;
        const int woken = keep_wake(c);
        std::array<pollfd, 2> watched{pollfd{queue.lines.front().fd, POLLOUT, 0}, pollfd{woken, POLLIN, 0}};
        lock.unlock();
        ::poll(watched.data(), woken >= 0 ? 2 : 1,
               step == Step::empty ? kEmptyLookMs : woken >= 0 ? -1 : kOwnWaitLookMs);
        lock.lock();
    }
    --c.waiting;
}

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

// Takes out of C's stdio `file` the bytes it holds for the console (output
// another part of the program printed without a flush), so that the console
// writes them, under its own rules, before its next line: a flush of the C
// library's would wait for a console that stopped reading. Nothing is taken
// while another thread holds the file (it may be held in such a write
// itself), nor from a wide stream.
std::string take_pending(std::FILE* file) {
    std::string taken;
    if (::ftrylockfile(file) != 0) return taken;
    const std::size_t pending = ::__fpending(file);
    if (pending > 0 && ::fwide(file, 0) <= 0 && file->_IO_write_base != nullptr &&
        static_cast<std::size_t>(file->_IO_write_ptr - file->_IO_write_base) == pending) {
        taken.assign(file->_IO_write_base, pending);
        ::__fpurge(file);
    }
    ::funlockfile(file);
    return taken;
}

// The C stdio file a stream writes to when it is the console's own: a
// stream on a C stdio file (std::cout and std::cerr as the C++ library sets
// them up), or std::cout, std::cerr or std::clog on their standard file with
// std::ios::sync_with_stdio(false); null for any other stream.
std::FILE* standard_file(std::ostream& out) {
    std::streambuf* const buffer = out.rdbuf();
    if (auto* synced = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(buffer)) return synced->file();
    if (&out != &std::cout && &out != &std::cerr && &out != &std::clog) return nullptr;
    auto* own = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(buffer);
    if (own == nullptr) return nullptr;
    std::FILE* const file = own->file();
    return file == stdout || file == stderr ? file : nullptr;
}

// Writes `bytes` (one console line, its line break included; or nothing, to
// flush) to `out`. Caller holds `lock` on console().mutex.
//
// The console's own streams (standard_file()) are written by the console
// itself, on the file's descriptor, under its two rules (write_whole()),
// after what others wrote through C's stdio file and left in its buffer
// (take_pending()).
// What the program left in std::cout's own buffer with sync_with_stdio(false)
// stays there, for the program's own flush: that stream is not synchronised,
// and a strategy's thread may be writing into that buffer at this moment.
// Any other stream (a ScopedConsole's, std::cout redirected) is written as it
// is, a failed state cleared first, so that one failed write does not drop
// the lines after it.
void write_line(ConsoleLock& lock, std::ostream& out, std::string_view bytes) {
    if (std::FILE* file = standard_file(out)) {
        const int fd = ::fileno(file);
        const std::string pending = take_pending(file);
        if (!pending.empty()) {
            if (bytes.empty()) {
                write_whole(lock, fd, pending);
                return;
            }
            queue_line(queue_of(fd), fd, pending, keeping(console()));
        }
        if (!bytes.empty()) write_whole(lock, fd, bytes);
        return;
    }
    if (bytes.empty()) {
        out.flush();
        return;
    }
    if (!out) out.clear();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
}

// Caller holds console().mutex.
bool colour_for(int fd) {
    bool interactive = console().interactive >= 0 ? console().interactive == 1 : ::isatty(fd) == 1;
    return colour_allowed(interactive, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

// Active captures.
struct Captures {
    std::mutex mutex;
    std::vector<LogCapture*> active;
};

Captures& captures() {
    static Captures c;
    return c;
}

std::atomic<bool>& capturing() {
    static std::atomic<bool> flag{false};
    return flag;
}

void dispatch(const CapturedLine& line) {
    if (!capturing().load(std::memory_order_acquire)) return;
    std::lock_guard lock(captures().mutex);
    for (LogCapture* capture : captures().active) capture->record(line);
}

std::optional<Level> parse_level(std::string_view name) {
    static const std::pair<std::string_view, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug},       {"info", Level::info},
        {"warning", Level::warn}, {"warn", Level::warn},         {"error", Level::err},
        {"critical", Level::critical}, {"off", Level::off},
    };
    const std::string lower = core::ascii_lower(name);
    for (const auto& [text, level] : names)
        if (lower == text) return level;
    return std::nullopt;
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\033[37m";
        case Level::debug: return "\033[36m";
        case Level::info: return kGreen;
        case Level::warn: return "\033[33m\033[1m";
        case Level::err: return "\033[31m\033[1m";
        case Level::critical: return "\033[1m\033[41m";
        default: return {};
    }
}

// The one sink every module logger shares: it hands each message to the
// active captures and, at or above the console level, prints it on standard
// error.
class ChannelSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    ChannelSink()
        : formatter_(std::make_unique<spdlog::pattern_formatter>(
              "%Y-%m-%d %H:%M:%S.%e [%^%l%$] %n: %v")) {}

    std::atomic<int> console_level{static_cast<int>(Level::info)};

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (capturing().load(std::memory_order_acquire)) {
            dispatch(CapturedLine{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                                  std::string(msg.payload.data(), msg.payload.size()), {}});
        }
        if (static_cast<int>(msg.level) < console_level.load(std::memory_order_relaxed)) return;
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const std::string_view text(buf.data(), buf.size());
        ConsoleLock lock(console().mutex);
        std::string line;
        if (colour_for(STDERR_FILENO) && msg.color_range_end > msg.color_range_start) {
            line.append(text.substr(0, msg.color_range_start))
                .append(level_colour(msg.level))
                .append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start))
                .append(kReset)
                .append(text.substr(msg.color_range_end));
        } else {
            line.append(text);
        }
        write_line(lock, *console().err, line);
    }
    void flush_() override {
        ConsoleLock lock(console().mutex);
        write_line(lock, *console().err, {});
    }
    void set_pattern_(const std::string& pattern) override {
        formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
    }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override {
        formatter_ = std::move(formatter);
    }

private:
    std::unique_ptr<spdlog::formatter> formatter_;
};

// The module loggers made here and their shared sink.
struct Loggers {
    std::mutex mutex;
    std::shared_ptr<ChannelSink> sink = std::make_shared<ChannelSink>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_name;

    Loggers() {
        if (const char* env = std::getenv("NORVIK_LOG_LEVEL")) {
            if (auto level = parse_level(env)) sink->console_level = static_cast<int>(*level);
        }
    }

    // The level the loggers themselves filter at: everything while a capture
    // is active (captures see every level), else the console level.
    Level effective() const {
        return capturing().load(std::memory_order_acquire)
                   ? Level::trace
                   : static_cast<Level>(sink->console_level.load());
    }

    // Caller holds mutex.
    void apply_level() {
        Level level = effective();
        for (auto& [name, logger] : by_name) logger->set_level(level);
    }
};

Loggers& loggers() {
    static Loggers l;
    return l;
}

std::string_view emoji_colour(std::string_view text) {
    if (text.starts_with("\u274C")) return kRed;     // ❌
    if (text.starts_with("\u26A0")) return kYellow;  // ⚠ (with or without U+FE0F)
    if (text.starts_with("\u2705")) return kGreen;   // ✅
    return {};
}

}  // namespace

bool console_is_interactive() {
    ConsoleLock lock(console().mutex);
    return console().interactive >= 0 ? console().interactive == 1 : ::isatty(1) == 1;
}

bool colour_allowed(bool interactive, const char* no_color, const char* term) {
    if (!interactive) return false;
    if (no_color != nullptr) return false;
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return true;
}

void log_line(std::string_view text, bool exc_info) {
    std::string trace = exc_info ? norvik::error_trace(std::current_exception()) : std::string();
    {
        ConsoleLock lock(console().mutex);
        const std::string_view colour = colour_for(STDOUT_FILENO) ? emoji_colour(text) : std::string_view();
        std::string line;
        if (!colour.empty()) line.append(colour).append(text).append(kReset);
        else line.append(text);
        line += '\n';
        if (!trace.empty()) line.append(trace).append(1, '\n');
        write_line(lock, *console().out, line);
    }
    dispatch(CapturedLine{Level::info, std::string(kLogLineName), std::string(text), std::move(trace)});
}

void print_line(std::string_view text) {
    {
        ConsoleLock lock(console().mutex);
        std::string line(text);
        line += '\n';
        write_line(lock, *console().out, line);
    }
    dispatch(CapturedLine{Level::info, std::string(kStdoutName), std::string(text), {}});
}

void write_console(std::ostream& out, std::string_view text) {
    if (text.empty()) return;
    ConsoleLock lock(console().mutex);
    write_line(lock, out, text);
}

namespace {

// The keep rule began (a scope, a stop, the whole program's): prints waiting
// for their line stop waiting, their lines kept.
void keep_began(Console& c, ConsoleLock&) {
    if (c.keep_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(c.keep_wake, &one, sizeof one);
    }
    if (c.waiting > 0) c.changed->notify_all();
}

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

void begin_console_stop() {
    Console& c = console();
    ConsoleLock lock(c.mutex);
    c.stop_came.store(true);
    // The stop is the runs' alive now (their scopes, all numbered below the
    // next); with none alive it lasts for good.
    c.stop_runs = c.keep_scopes;
    c.stop_below = c.next_scope;
    if (c.keep_scopes == 0) c.stop_for_good = true;
    c.stopping.store(true);
    keep_began(c, lock);
}

void begin_console_keep() {
    Console& c = console();
    ConsoleLock lock(c.mutex);
    c.keep_always.store(true);
    keep_began(c, lock);
}

ConsoleKeepScope::ConsoleKeepScope() {
    Console& c = console();
    ConsoleLock lock(c.mutex);
    number_ = c.next_scope++;
    ++c.keep_scopes;
    keep_began(c, lock);
}

ConsoleKeepScope::~ConsoleKeepScope() {
    Console& c = console();
    ConsoleLock lock(c.mutex);
    --c.keep_scopes;
    // A run alive at the stop has ended; the stop with the last of them.
    if (number_ < c.stop_below && c.stop_runs > 0 && --c.stop_runs == 0 && !c.stop_for_good)
        c.stopping.store(false);
    if (!keeping(c) && c.keep_wake >= 0) {
        std::uint64_t told = 0;
        [[maybe_unused]] const ssize_t n = ::read(c.keep_wake, &told, sizeof told);
    }
}

bool drain_console(std::chrono::milliseconds most) {
    return drain_until(std::chrono::steady_clock::now() + most);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    Loggers& all = loggers();
    std::lock_guard lock(all.mutex);
    if (auto it = all.by_name.find(name); it != all.by_name.end()) return it->second;
    if (auto existing = spdlog::get(name)) return existing;  // registered by someone else
    auto logger = std::make_shared<spdlog::logger>(name, all.sink);
    logger->set_level(all.effective());
    spdlog::register_logger(logger);
    all.by_name.emplace(name, logger);
    return logger;
}

void set_console_level(Level level) {
    Loggers& all = loggers();
    std::lock_guard lock(all.mutex);
    all.sink->console_level = static_cast<int>(level);
    all.apply_level();
}

Level console_level() { return static_cast<Level>(loggers().sink->console_level.load()); }

LogCapture::LogCapture() {
    Loggers& all = loggers();
    std::lock_guard loggers_lock(all.mutex);
    {
        std::lock_guard lock(captures().mutex);
        captures().active.push_back(this);
        capturing().store(true, std::memory_order_release);
    }
    all.apply_level();
}

LogCapture::~LogCapture() {
    Loggers& all = loggers();
    std::lock_guard loggers_lock(all.mutex);
    {
        std::lock_guard lock(captures().mutex);
        auto& active = captures().active;
        active.erase(std::remove(active.begin(), active.end(), this), active.end());
        capturing().store(!active.empty(), std::memory_order_release);
    }
    all.apply_level();
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_) out.push_back(line.text);
    return out;
}

std::vector<std::string> LogCapture::texts_of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
        if (line.logger == name) out.push_back(line.text);
    return out;
}

bool LogCapture::contains(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.text.find(needle) != std::string::npos ||
            line.trace.find(needle) != std::string::npos ||
            line.logger.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void LogCapture::record(CapturedLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

ScopedConsole::ScopedConsole(std::ostream& out, std::ostream& err, bool interactive) {
    std::lock_guard lock(console().mutex);
    old_out_ = console().out;
    old_err_ = console().err;
    old_interactive_ = console().interactive;
    console().out = &out;
    console().err = &err;
    console().interactive = interactive ? 1 : 0;
}

ScopedConsole::~ScopedConsole() {
    std::lock_guard lock(console().mutex);
    console().out = old_out_;
    console().err = old_err_;
    console().interactive = old_interactive_;
}

}  // namespace norvik::utils::logger
