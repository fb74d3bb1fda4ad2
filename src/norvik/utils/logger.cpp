#include "norvik/utils/logger.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

#include <ext/stdio_sync_filebuf.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "norvik/core/ascii.hpp"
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
    dev_t device = 0;  // a character device's own number (a terminal opened twice is one)
    ino_t inode = 0;   // the descriptor where `type` is 0
    auto operator<=>(const ConsoleId&) const = default;
};

// How a console can be written without waiting for its reader.
enum class Sink {
    pipe,      // a pipe or socket: one call may be made not to wait (RWF_NOWAIT)
    terminal,  // a character device: written by a thread of its own, which alone may wait
    file,      // a regular file and the like: a write never waits for a reader
};

// One line (or what C's stdio held, see write_line) and the descriptor it
// was printed to.
struct Entry {
    int fd;
    std::string bytes;
};

// The lines of one console not written yet, oldest first: before a stop the
// line being written, after one also those the console could not take.
struct Queue {
    Sink sink = Sink::file;
    std::deque<Entry> lines;
    // Bytes of the first line written: a line begun is finished before any
    // other line of the console.
    std::size_t offset = 0;
    std::size_t bytes = 0;
    // Lines queued and lines gone (written, or dropped by a failed write),
    // so that a writer can wait for its own.
    std::uint64_t queued = 0;
    std::uint64_t gone = 0;
    // A terminal's writer thread: the process it runs in (0: none yet).
    pid_t writer_in = 0;
};

// A line that would take the lines kept at once beyond this is dropped: a
// console that never reads again must not grow the process without bound.
constexpr std::size_t kMostKeptBytes = std::size_t{1} << 20;

// Where console lines go. Guarded by its mutex, which is held while a line
// is put in its console's queue and while a pipe or file is written; no
// write that can wait for a reader is made under it once a stop began (a
// pipe is written without waiting, a terminal only by its writer thread,
// which does not hold it while it writes). Never destroyed: a terminal's
// writer thread may still wait in a write when the process ends.
struct Console {
    // Timed: the drain at the program's end waits for it no longer than its
    // budget, whatever a writer holding it does.
    std::timed_mutex mutex;
    // Told when a terminal's line is gone and when a stop begins.
    std::condition_variable_any changed;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    int interactive = -1;  // -1: ask the terminal; 0/1: set by ScopedConsole
    std::map<ConsoleId, Queue> queues;
    // Terminals' writer threads, never joined (see above); those of the
    // process this one was forked from are left as they are.
    std::deque<std::thread> writers;
    // Set once a stop began: no write waits for the console any more.
    std::atomic<bool> stopping{false};
};

using ConsoleLock = std::unique_lock<std::timed_mutex>;

// How often a writer waiting for the console looks whether a stop began: a
// held writer returns within this long of begin_console_stop().
constexpr int kStopLookMs = 100;

// How often a pipe that must be empty before a long line is looked at.
constexpr int kEmptyLookMs = 5;

Console& console() {
    static Console* const c = new Console;
    return *c;
}

ConsoleId console_of(int fd, Sink& sink) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        sink = Sink::file;
        return ConsoleId{0, 0, static_cast<ino_t>(fd)};
    }
    const mode_t type = info.st_mode & S_IFMT;
    if (S_ISCHR(info.st_mode)) {
        sink = Sink::terminal;
        return ConsoleId{type, info.st_rdev, 0};
    }
    sink = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ? Sink::pipe : Sink::file;
    return ConsoleId{type, info.st_dev, info.st_ino};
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
    queue.offset = 0;
    ++queue.gone;
}

// What a console's queue waits for.
enum class Step {
    done,   // nothing is left
    room,   // the pipe to take a write (poll(2) POLLOUT)
    empty,  // the pipe to be read empty: its first line is longer than a write a pipe takes whole
    writer, // the terminal's writer thread
};

// Writes the lines of a pipe's queue that it takes now, none of them cut: a
// line of at most PIPE_BUF bytes is taken whole or not at all; a longer one
// is begun only into an empty pipe, where it goes whole if it fits the
// pipe's capacity, and else (`begin_any` only: a writer that may wait for
// the console, before a stop or in the drain) is finished as the console
// reads, before any other line. A write that fails (a console gone away:
// EPIPE) or writes nothing drops the rest of its line, never the lines after
// it. Caller holds console().mutex.
Step write_pipe(Queue& queue, bool begin_any) {
    while (!queue.lines.empty()) {
        const Entry& line = queue.lines.front();
        const std::size_t size = line.bytes.size();
        if (queue.offset == 0 && size > PIPE_BUF) {
            const std::optional<int> unread = unread_bytes(line.fd);
            if (unread && *unread > 0) return Step::empty;
            const int capacity = ::fcntl(line.fd, F_GETPIPE_SZ);
            if (!begin_any && capacity > 0 && size > static_cast<std::size_t>(capacity)) return Step::empty;
        }
        iovec part{const_cast<char*>(line.bytes.data()) + queue.offset, size - queue.offset};
        ssize_t written = ::pwritev2(line.fd, &part, 1, -1, RWF_NOWAIT);
        if (written < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
            // A system without RWF_NOWAIT on pipes: written once it reports room.
            pollfd room{line.fd, POLLOUT, 0};
            const int ready = ::poll(&room, 1, 0);
            if (ready == 0) return Step::room;
            written = ready < 0 ? -1 : ::write(line.fd, part.iov_base, part.iov_len);
        }
        if (written > 0) {
            queue.offset += static_cast<std::size_t>(written);
            if (queue.offset < size) continue;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Step::room;
        }
        pop(queue);
    }
    return Step::done;
}

// Writes `size` bytes to `fd`, waiting for the console as long as it takes.
// False when a write failed or wrote nothing.
bool write_waiting(int fd, const char* data, std::size_t size) {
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
            return false;
        }
    }
    return true;
}

// A terminal's writer: writes its queue's lines in order, each whole, with
// writes that wait for the terminal as long as it takes, without holding
// console().mutex meanwhile. Only it takes lines off a terminal's queue, so
// the first line stays in place while it writes. Signals are blocked on it:
// none cuts its writes, and handlers run on the program's own threads.
void run_writer(Queue* queue) {
    Console& c = console();
    ConsoleLock lock(c.mutex);
    for (;;) {
        if (queue->lines.empty()) {
            c.changed.wait(lock);
            continue;
        }
        const Entry& line = queue->lines.front();
        const int fd = line.fd;
        const char* const data = line.bytes.data();
        const std::size_t size = line.bytes.size();
        lock.unlock();
        write_waiting(fd, data, size);
        lock.lock();
        pop(*queue);
        c.changed.notify_all();
    }
}

// Starts the writer of a terminal's queue in this process, if it has none.
// False when no thread can be started. Caller holds console().mutex.
bool start_writer(Queue& queue) {
    if (queue.writer_in == ::getpid()) return true;
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
        console().writers.emplace_back(run_writer, &queue);
    } catch (const std::system_error&) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started) queue.writer_in = ::getpid();
    return started;
}

// Writes what of `queue` its console takes now; see write_pipe() for a
// pipe. A terminal's lines are handed to its writer thread (or, where none
// can start, written here, waiting for the terminal); a file's are written
// at once. Caller holds console().mutex.
Step write_queue(Queue& queue, bool begin_any) {
    switch (queue.sink) {
        case Sink::pipe:
            return write_pipe(queue, begin_any);
        case Sink::terminal:
            if (queue.lines.empty()) return Step::done;
            if (start_writer(queue)) {
                console().changed.notify_all();
                return Step::writer;
            }
            [[fallthrough]];
        case Sink::file:
            while (!queue.lines.empty()) {
                const Entry& line = queue.lines.front();
                write_waiting(line.fd, line.bytes.data() + queue.offset, line.bytes.size() - queue.offset);
                pop(queue);
            }
            return Step::done;
    }
    return Step::done;
}

// Puts `bytes` on the queue of the console of `fd`, unless that would keep
// more than kMostKeptBytes; the queue and the number the line is gone at (0:
// dropped). Caller holds console().mutex.
std::pair<Queue*, std::uint64_t> queue_line(int fd, std::string_view bytes) {
    Sink sink = Sink::file;
    const ConsoleId id = console_of(fd, sink);
    Queue& queue = console().queues[id];
    queue.sink = sink;
    if (!queue.lines.empty() && queue.bytes + bytes.size() > kMostKeptBytes) return {&queue, 0};
    queue.lines.push_back(Entry{fd, std::string(bytes)});
    queue.bytes += bytes.size();
    return {&queue, ++queue.queued};
}

// Writes `bytes` to `fd` after the lines its console holds. Before a stop it
// waits until the line is written or a stop begins (looking every
// kStopLookMs), holding `lock` while it waits for a pipe; after one it
// writes what the console takes at once and keeps the rest.
void write_whole(ConsoleLock& lock, int fd, std::string_view bytes) {
    Console& c = console();
    const auto [queue, number] = queue_line(fd, bytes);
    for (;;) {
        const bool waiting = !c.stopping.load();
        const Step step = write_queue(*queue, waiting);
        if (step == Step::done || !waiting || number == 0) return;
        if (step == Step::writer) {
            // Told once; the writer tells when a line is gone.
            while (queue->gone < number && !c.stopping.load())
                c.changed.wait_for(lock, std::chrono::milliseconds(kStopLookMs));
            return;
        }
        pollfd room{queue->lines.front().fd, POLLOUT, 0};
        ::poll(&room, step == Step::room ? 1 : 0, step == Step::room ? kStopLookMs : kEmptyLookMs);
    }
}

// Takes out of C's stdio `file` the bytes it holds for the console (output
// another part of the program printed without a flush), so that the console
// writes them, under its own rules, before its next line: a flush of the C
// library's would wait for a console that stopped reading, stop or no stop.
// Nothing is taken while another thread holds the file (it may be held in
// such a write itself), nor from a wide stream.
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

// Writes `bytes` (one console line, its line break included; or nothing, to
// flush) to `out`. Caller holds console().mutex in `lock`.
//
// A stream on a C stdio file (std::cout and std::cerr as the C++ library
// sets them up) is written by the console itself, on the file's descriptor,
// after what others wrote through the file and left in its buffer
// (take_pending()). The C library drops what it holds when a signal cuts its
// write (a console that stopped reading, a pager waiting, blocks the write
// until then) and the stream then stays failed, dropping every later line;
// here the cut write is made again, so the line reaches the console, whole
// and once, when it reads again. Any other stream (a ScopedConsole's,
// std::cout redirected) is written as it is, a failed state cleared first,
// so that one failed write does not drop the lines after it.
void write_line(ConsoleLock& lock, std::ostream& out, std::string_view bytes) {
    if (auto* standard = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(out.rdbuf())) {
        std::FILE* file = standard->file();
        const int fd = ::fileno(file);
        const std::string pending = take_pending(file);
        if (!pending.empty()) {
            if (bytes.empty()) {
                write_whole(lock, fd, pending);
                return;
            }
            queue_line(fd, pending);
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

void begin_console_stop() {
    console().stopping.store(true);
    // A writer waiting for a terminal's writer looks again at once.
    console().changed.notify_all();
}

bool drain_console(std::chrono::milliseconds most) {
    Console& c = console();
    const auto deadline = std::chrono::steady_clock::now() + most;
    ConsoleLock lock(c.mutex, deadline);
    if (!lock.owns_lock()) return false;
    // After a stop, what C's stdio still holds goes after the lines kept: the
    // C library's flush at the process's end would wait for the console.
    // Before one it is left to that flush, which waits as any program's does.
    if (c.stopping.load()) {
        for (std::FILE* file : {stdout, stderr}) {
            const std::string pending = take_pending(file);
            if (!pending.empty()) queue_line(::fileno(file), pending);
        }
    }
    for (;;) {
        std::vector<pollfd> room;
        bool soon = false, writer = false;
        for (auto& [id, queue] : c.queues) {
            switch (write_queue(queue, true)) {
                case Step::done: break;
                case Step::room: room.push_back(pollfd{queue.lines.front().fd, POLLOUT, 0}); break;
                case Step::empty: soon = true; break;
                case Step::writer: writer = true; break;
            }
        }
        if (room.empty() && !soon && !writer) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (room.empty() && !soon) {
            c.changed.wait_until(lock, deadline);
            continue;
        }
        const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const long long look = soon || writer ? kEmptyLookMs : 1000;
        lock.unlock();
        ::poll(room.data(), room.size(), static_cast<int>(std::min(left, look)));
        if (!lock.try_lock_until(deadline)) return false;
    }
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
