#include "norvik/utils/logger.hpp"

#include <poll.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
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

// The lines of one console descriptor that it could not take yet (after a
// stop began), oldest first; `offset` bytes of the first are written.
struct Kept {
    std::deque<std::string> lines;
    std::size_t offset = 0;
    std::size_t bytes = 0;
};

// A line that would take the lines kept at once beyond this is dropped: a
// console that never reads again must not grow the process without bound.
constexpr std::size_t kMostKeptBytes = std::size_t{1} << 20;

// Where console lines go. Guarded by its mutex, which is also held while a
// line is written, so lines never interleave.
struct Console {
    // Timed: the drain at the program's end waits for it no longer than its
    // budget, whatever a writer holding it does.
    std::timed_mutex mutex;
    std::ostream* out = &std::cout;
    std::ostream* err = &std::cerr;
    int interactive = -1;  // -1: ask the terminal; 0/1: set by ScopedConsole
    std::map<int, Kept> kept;  // by descriptor
    // Set once a stop began: no write waits for the console any more.
    std::atomic<bool> stopping{false};
};

// How often a writer waiting for the console looks whether a stop began: a
// held writer returns within this long of begin_console_stop().
constexpr int kStopLookMs = 100;

Console& console() {
    static Console c;
    return c;
}

// How a console descriptor can be written without waiting for its reader.
enum class Sink {
    pipe,      // a pipe or socket: one call may be made not to wait (RWF_NOWAIT)
    terminal,  // another character device: written once it reports room
    file,      // a regular file and the like: a write never waits for a reader
};

Sink sink_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Sink::file;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return Sink::pipe;
    if (S_ISCHR(info.st_mode)) return Sink::terminal;
    return Sink::file;
}

// One write of `size` bytes to `fd` that does not wait for the console:
// the bytes written, or -1 with errno (EAGAIN: the console has no room now).
// A pipe takes a line of at most 4 KiB whole or not at all.
ssize_t write_now(int fd, Sink sink, const char* data, std::size_t size) {
    if (sink == Sink::file) return ::write(fd, data, size);
    if (sink == Sink::pipe) {
        iovec part{const_cast<char*>(data), size};
        const ssize_t written = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
        if (written >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return written;
    }
    pollfd room{fd, POLLOUT, 0};
    const int ready = ::poll(&room, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(fd, data, size);
}

// Waits until `fd` reports room (or an error), for at most kStopLookMs.
void wait_for_room(int fd) {
    pollfd room{fd, POLLOUT, 0};
    ::poll(&room, 1, kStopLookMs);
}

// Writes the lines kept for `fd`, in order. Before a stop (`wait`) it waits
// for the console until they are written or a stop begins; else it writes
// what the console takes at once. A write that fails (a console gone away:
// EPIPE) or writes nothing drops the rest of its line, never the lines after
// it. True when none is left. Caller holds console().mutex.
bool write_kept(int fd, Kept& kept, bool wait) {
    const Sink sink = sink_of(fd);
    while (!kept.lines.empty()) {
        const std::string& line = kept.lines.front();
        const ssize_t written = write_now(fd, sink, line.data() + kept.offset, line.size() - kept.offset);
        if (written > 0) {
            kept.offset += static_cast<std::size_t>(written);
            if (kept.offset < line.size()) continue;
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait || console().stopping.load()) return false;
            wait_for_room(fd);
            continue;
        }
        kept.bytes -= line.size();
        kept.lines.pop_front();
        kept.offset = 0;
    }
    return true;
}

// Writes `bytes` to `fd` after the lines kept for it, as write_kept() does.
// Caller holds console().mutex.
void write_whole(int fd, std::string_view bytes) {
    Console& c = console();
    Kept& kept = c.kept[fd];
    if (kept.lines.empty() || kept.bytes + bytes.size() <= kMostKeptBytes) {
        kept.lines.emplace_back(bytes);
        kept.bytes += bytes.size();
    }
    write_kept(fd, kept, !c.stopping.load());
}

// Writes one console line (`bytes`, its line break included) to `out`, at
// once. Caller holds console().mutex.
//
// A stream on a C stdio file (std::cout and std::cerr as the C++ library
// sets them up) is written by the console itself, on the file's descriptor,
// after what others wrote through the file: the C library drops what it
// holds when a signal cuts its write (a console that stopped reading, a
// pager waiting, blocks the write until then) and the stream then stays
// failed, dropping every later line; here the cut write is made again, so
// the line reaches the console, whole and once, when it reads again. The
// file's own lock is never held while the console is waited for: the C
// library's flush at the process's end takes it. Any other stream (a
// ScopedConsole's, std::cout redirected) is written as it is, a failed state
// cleared first, so that one failed write does not drop the lines after it.
void write_line(std::ostream& out, std::string_view bytes) {
    if (auto* standard = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(out.rdbuf())) {
        std::FILE* file = standard->file();
        if (::__fpending(file) > 0 && !console().stopping.load()) {
            ::flockfile(file);
            std::fflush(file);
            ::funlockfile(file);
        }
        write_whole(::fileno(file), bytes);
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
        std::lock_guard lock(console().mutex);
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
        write_line(*console().err, line);
    }
    void flush_() override {
        std::lock_guard lock(console().mutex);
        console().err->flush();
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
    std::lock_guard lock(console().mutex);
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
        std::lock_guard lock(console().mutex);
        const std::string_view colour = colour_for(STDOUT_FILENO) ? emoji_colour(text) : std::string_view();
        std::string line;
        if (!colour.empty()) line.append(colour).append(text).append(kReset);
        else line.append(text);
        line += '\n';
        if (!trace.empty()) line.append(trace).append(1, '\n');
        write_line(*console().out, line);
    }
    dispatch(CapturedLine{Level::info, std::string(kLogLineName), std::string(text), std::move(trace)});
}

void print_line(std::string_view text) {
    {
        std::lock_guard lock(console().mutex);
        std::string line(text);
        line += '\n';
        write_line(*console().out, line);
    }
    dispatch(CapturedLine{Level::info, std::string(kStdoutName), std::string(text), {}});
}

void write_console(std::ostream& out, std::string_view text) {
    std::lock_guard lock(console().mutex);
    write_line(out, text);
}

void begin_console_stop() { console().stopping.store(true); }

bool drain_console(std::chrono::milliseconds most) {
    Console& c = console();
    const auto deadline = std::chrono::steady_clock::now() + most;
    for (;;) {
        std::vector<pollfd> waiting;
        {
            std::unique_lock lock(c.mutex, deadline);
            if (!lock.owns_lock()) return false;
            for (auto& [fd, kept] : c.kept)
                if (!write_kept(fd, kept, false)) waiting.push_back(pollfd{fd, POLLOUT, 0});
        }
        if (waiting.empty()) return true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        ::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(left, 1000)));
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
