// norvik.utils.logger: the console channels (log_line, print_line, the
// module loggers' shared spdlog sink), the captures and the public API; the
// console they write to is in the console_*.cpp files (console_detail.hpp).
#include "norvik/utils/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/console_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::utils::logger {
namespace {

using detail::ConsoleLock;
using detail::console;
using detail::write_line;

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kGreen = "\033[32m";

// Caller holds console().mutex.
bool colour_for(int fd) {
    bool interactive = console().interactive >= 0 ? console().interactive == 1 : ::isatty(fd) == 1;
    return colour_allowed(interactive, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

// Active captures. Never destroyed, as the loggers below.
struct Captures {
    std::mutex mutex;
    std::vector<LogCapture*> active;
};

Captures& captures() {
    static Captures* const c = new Captures;
    return *c;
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

// The module loggers made here and their shared sink, held for the
// process's life (never destroyed; see get_logger() in the header). From the
// moment the program's end begins (close_registry(), which runs before
// spdlog's registry is destroyed) get_logger() no longer looks in that
// registry nor adds to it: a logger made then is only held here.
struct Loggers {
    // Timed: the end's close_registry() waits for it no longer than
    // kRegistryCloseWait.
    std::timed_mutex mutex;
    std::shared_ptr<ChannelSink> sink = std::make_shared<ChannelSink>();
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_name;
    // Whether get_logger() may still use spdlog's registry; changed under
    // `mutex`, or without it when close_registry() could not take it.
    std::atomic<bool> registry_open{true};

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

using LoggersLock = std::unique_lock<std::timed_mutex>;

// How long the program's end waits for a get_logger() under way in spdlog's
// registry before it closes the registry to get_logger() anyway: a thread
// holding the lock is in a few map operations, unless the end interrupted
// it (exit() from a signal handler on the thread that holds it).
constexpr std::chrono::milliseconds kRegistryCloseWait{200};

void close_registry();

Loggers& loggers() {
    static Loggers* const l = [] {
        auto* made = new Loggers;
        // The registry first, then the handler: the handler then runs at the
        // program's end before the registry is destroyed (atexit handlers
        // and static objects go in the reverse order they were registered).
        spdlog::details::registry::instance();
        std::atexit(close_registry);
        return made;
    }();
    return *l;
}

// The program's end has begun: get_logger() leaves spdlog's registry alone
// from now on. Once no get_logger() is in it (or the wait is over).
void close_registry() {
    Loggers& all = loggers();
    LoggersLock lock(all.mutex, std::defer_lock);
    [[maybe_unused]] const bool locked = lock.try_lock_for(kRegistryCloseWait);
    all.registry_open.store(false);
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

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    Loggers& all = loggers();
    const LoggersLock lock(all.mutex);
    if (auto it = all.by_name.find(name); it != all.by_name.end()) return it->second;
    const bool registry = all.registry_open.load();
    if (registry) {
        if (auto existing = spdlog::get(name)) return existing;  // registered by someone else
    }
    auto logger = std::make_shared<spdlog::logger>(name, all.sink);
    logger->set_level(all.effective());
    if (registry) spdlog::register_logger(logger);
    all.by_name.emplace(name, logger);
    return logger;
}

void flush_loggers() {
    Loggers& all = loggers();
    const LoggersLock lock(all.mutex);
    for (const auto& [name, logger] : all.by_name) {
        try {
            logger->flush();
        } catch (...) {
        }
    }
    // The program's other loggers, through spdlog's registry, while the
    // program's end has not closed it (the lock held keeps the end's close
    // waiting, at most its bound, until this is done).
    if (!all.registry_open.load()) return;
    try {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    } catch (...) {
    }
}

void set_console_level(Level level) {
    Loggers& all = loggers();
    const LoggersLock lock(all.mutex);
    all.sink->console_level = static_cast<int>(level);
    all.apply_level();
}

Level console_level() { return static_cast<Level>(loggers().sink->console_level.load()); }

LogCapture::LogCapture() {
    Loggers& all = loggers();
    const LoggersLock loggers_lock(all.mutex);
    {
        std::lock_guard lock(captures().mutex);
        captures().active.push_back(this);
        capturing().store(true, std::memory_order_release);
    }
    all.apply_level();
}

LogCapture::~LogCapture() {
    Loggers& all = loggers();
    const LoggersLock loggers_lock(all.mutex);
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
