#pragma once
// norvik.utils.logger, private: what the console's parts share (not a public
// header; utils/logger.hpp gives the console's contract). The console is in
// four files, by role:
//   console_sink.cpp     a console's identity (ConsoleId) and how it is
//                        written without waiting for its reader (Sink);
//   console_rules.cpp    the two rules (said at its top) and the queue of
//                        kept lines: what a print does under each;
//   console_threads.cpp  the console's threads, the program's end and a
//                        fork; the console made as the library loads;
//   logger.cpp           the spdlog channels, the captures and the public API.

#include <sys/types.h>

#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvik::utils::logger::detail {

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
    // In a forked child, the `changed` of the processes it was forked from,
    // as the fork left them: never used nor destroyed, only kept reachable
    // (a leak check at the child's exit() finds nothing lost).
    std::vector<std::unique_ptr<std::condition_variable_any>> forked_from_changed;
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
    // When write_line() last handed its console a line (last_line_printed()):
    // steady-clock ticks since its epoch; 0 before the first.
    std::atomic<std::int64_t> last_line_at{0};
};

// The process's one console, made at the latest as this library loads
// (console_threads.cpp).
Console& console();

// Whether the keep rule holds now: no line waits for its console (what it
// cannot take at once is kept, beyond the room dropped and counted). Else a
// line waits for its console, as any program's output does. Caller holds
// console().mutex (or reads a moment's answer).
inline bool keeping(const Console& c) {
    return c.keep_scopes > 0 || c.keep_always.load(std::memory_order_relaxed) ||
           c.stopping.load(std::memory_order_relaxed);
}

// Whether the program's end waits for the console no longer than
// kConsoleDrain, and a drain takes what C's stdio holds: while a stop is
// under way (exit() during a run's stop), and in a program that keeps its
// lines all its life once a stop signal came (norvik-paper's end is its
// stop's). Otherwise the end waits as any program's does.
inline bool end_bounded(const Console& c) {
    return c.stopping.load() || (c.keep_always.load() && c.stop_came.load());
}

using ConsoleLock = std::unique_lock<std::timed_mutex>;

// How often a pipe whose first kept line waits for it to be empty is
// looked at (poll(2) tells only that it has some room).
constexpr int kEmptyLookMs = 10;

// What a console's queue waits for.
enum class Step {
    done,    // nothing is left
    room,    // the console to take a write (poll(2) POLLOUT)
    empty,   // the pipe to be read empty: its first line is longer than a write a pipe takes whole
    writer,  // the console's Sink::writer thread
};

// ---- console_sink.cpp ----------------------------------------------------

// The console `fd` writes to, as it is now.
ConsoleId console_of(int fd);

// The queue of the console `fd` writes to, made on first use (how it is
// written decided then). Caller holds console().mutex.
Queue& queue_of(int fd);

// Bytes a pipe holds that its reader has not read (a socket: that the peer
// has not taken); nothing when the system does not say.
std::optional<int> unread_bytes(int fd);

// One write of what is left of `queue`'s first line that does not wait for
// the console: the bytes written, or -1 with errno (EAGAIN: no room now).
ssize_t write_now(Queue& queue, const Entry& line);

// Writes `size` bytes to `fd`, waiting for the console as long as it takes.
void write_waiting(int fd, const char* data, std::size_t size);

// ---- console_rules.cpp ---------------------------------------------------

// Ends the first line of `queue`: written, or dropped by a failed write.
void pop(Queue& queue);

// Puts `entry` last on `queue`; its number (see Queue::pushed).
std::uint64_t push(Queue& queue, Entry entry);

// The notice of lines dropped while the console did not read.
std::string dropped_notice(std::uint64_t count);

// Writes what of `queue` its console takes now, without waiting, then the
// prints waiting for lines it wrote are told. Caller holds console().mutex.
Step write_queue(Queue& queue, int looked_at);

// Puts `bytes`, printed to `fd`, last on `queue` (its console's); its number
// there. With `may_drop` (the keep rule), a line that would keep more than
// kMostKeptBytes is dropped instead, and counted: no number then. Caller
// holds console().mutex.
std::optional<std::uint64_t> queue_line(Queue& queue, int fd, std::string_view bytes, bool may_drop);

// Takes out of C's stdio `file` the bytes it holds for the console.
std::string take_pending(std::FILE* file);

// Writes `bytes` (one console line, its line break included; or nothing, to
// flush) to `out`, under the two rules where `out` is one of the console's
// own streams. Caller holds `lock` on console().mutex.
void write_line(ConsoleLock& lock, std::ostream& out, std::string_view bytes);

// ---- console_threads.cpp -------------------------------------------------

// Starts the Sink::writer thread of `queue` in this process, if it has none.
// Caller holds console().mutex.
bool start_writer(Queue& queue);

// Wakes the console's thread, started in this process first if it has none:
// a line was kept. False when no thread can be started. Caller holds
// console().mutex.
bool wake_console_thread();

}  // namespace norvik::utils::logger::detail
