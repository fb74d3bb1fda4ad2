// norvik.utils.logger: the console's two rules and its queues of kept lines
// (console_detail.hpp says what the console's files hold).
//
// Two rules, one process-wide state (keeping()):
//   - The keep rule: no console line waits for its console. It holds while
//     a paper run runs and stops (a ConsoleKeepScope lives: Trader's run,
//     awaited or blocking, holds one from its start until it ends; scopes on
//     several threads nest), from begin_console_keep() on (norvik-paper, its
//     whole life), and from a stop begun with no run alive on. What a
//     console cannot take at once is kept on its queue, whole and in its
//     console's order (standard output and error on one console share one
//     queue), and written by the console's thread once the console takes a
//     write again (console_threads.cpp). Lines kept at once beyond
//     kMostKeptBytes on one console are dropped; once the console has taken
//     the lines kept before them, one line says how many.
//   - Otherwise a line waits for its console as any program's output does:
//     nothing is dropped, and it is written in order behind whatever that
//     console still keeps. The print waits in poll(2) without the lock; when
//     the keep rule begins it stops waiting, its line kept.
// A stop (begin_console_stop(): the run's stop signal) is under way until
// the runs alive at its beginning have all ended; meanwhile, and in a
// program that keeps its lines all its life once a stop came (norvik-paper),
// the program's end waits for the console at most kConsoleDrain and a drain
// takes what C's stdio holds (end_bounded()). Output another part of the
// program left in C's stdio buffer is taken out of it and written before
// the console's next line on that stream, under the same rules.
#include "norvik/utils/console_detail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>

#include "norvik/utils/logger.hpp"

namespace norvik::utils::logger {
namespace detail {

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

namespace {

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

}  // namespace

// write_queue_now(), then the prints waiting for lines it wrote are told.
Step write_queue(Queue& queue, int looked_at) {
    const std::uint64_t popped = queue.popped;
    const Step step = write_queue_now(queue, looked_at);
    if (queue.popped != popped && console().waiting > 0) console().changed->notify_all();
    return step;
}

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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
    const auto printed = [] {
        console().last_line_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                     std::memory_order_relaxed);
    };
    if (!bytes.empty()) printed();
    if (std::FILE* file = standard_file(out)) {
        const int fd = ::fileno(file);
        const std::string pending = take_pending(file);
        if (!pending.empty()) {
            printed();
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

}  // namespace detail

using detail::Console;
using detail::ConsoleLock;
using detail::console;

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

std::optional<std::chrono::steady_clock::time_point> last_line_printed() {
    const std::int64_t at = console().last_line_at.load(std::memory_order_relaxed);
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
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

}  // namespace norvik::utils::logger
