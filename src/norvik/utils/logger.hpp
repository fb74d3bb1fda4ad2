#pragma once
// norvik.utils.logger: the package's console channels and module loggers.
//
// Three channels, one configuration:
//   - log_line(text): the shared console line logger. The text is written
//     exactly as given (emoji prefixes and "[Component] " tags included), one
//     line on standard output, with no time stamp or level prefix. On an
//     interactive terminal a line beginning with "❌" is red, "⚠️" yellow and
//     "✅" green; there is never colour when standard output is not a
//     terminal, when NO_COLOR is set (to any value, even empty) or when TERM is
//     "dumb". With exc_info set and an exception being handled, the error's
//     trace follows the line: "Traceback: <Kind>: <message>", then one line
//     "  Caused by: <Kind>: <message>" per nested cause, outermost first.
//     Without an exception being handled exc_info adds nothing.
//   - print_line(text): plain standard output, one line, never coloured. For
//     the lines the modules print "directly" rather than through log_line.
//   - get_logger(name): the standard diagnostic logger of a module, named
//     after its module path ("norvik.data.terminal_gateway"). Its lines go to
//     standard error as "YYYY-MM-DD HH:MM:SS.mmm [level] name: message", the
//     level coloured under the same terms as above. The console level is
//     "info" unless NORVIK_LOG_LEVEL names another ("trace", "debug", "info",
//     "warning", "error", "critical", "off") when the first logger is made;
//     set_console_level() changes it at run time.
//
// Standard output and standard error are each written a whole line at a
// time, so lines from different threads never interleave, and each line is
// flushed at once. Where both go to one console (one pipe, socket or
// terminal, as after `2>&1`), they share one queue: their lines reach it in
// the order they were printed. Output another part of the program printed
// through C's stdio and left in its buffer (a strategy's printf without a
// flush) is taken out of it and written before the console's next line on
// that stream, under the same rules.
//
// Two rules (utils/console_rules.cpp keeps them):
//   - The keep rule: no console line waits for its console. It holds while
//     a paper run runs and stops (a ConsoleKeepScope lives: Trader's run,
//     awaited or blocking, holds one from its start until it ends; scopes on
//     several threads nest) and from begin_console_keep() on (norvik-paper,
//     its whole life). What a console that stops reading (a pager left
//     waiting, a terminal paused with Ctrl-S, a stalled log pipe) cannot take
//     at once is kept, whole and in its order, and written by a thread of
//     the console's own once it takes a write again, even if nothing more is
//     printed. Beyond 1 MiB kept on one console lines are dropped; once the
//     console has taken the lines kept before them, one line says how many.
//   - Otherwise (a backtest, a tool, a program's lines before its paper run
//     or after it returned, a stopped run's included) a line waits for its
//     console as any program's output does: nothing is dropped, and it comes
//     in order behind what that console still keeps. When the keep rule
//     begins (a run starts on another thread), a waiting print returns, its
//     line kept.
// Neither rule changes a description another process or descriptors 0-2
// share (no O_NONBLOCK is set on them; see below).
//
// A write that fails (a console gone away: EPIPE), or a kept line whose
// descriptor was closed or now names another file, drops that line, never
// the lines after it. A signal never cuts a line in two: the console's
// thread blocks every signal but SIGTTOU, and a cut write is made again.
// The program's end (a return from main, exit(); not _exit(), nor a forked
// child that printed nothing) writes every line still kept, waiting for the
// console as any program's end does: no program needs to call
// drain_console(). Two ends wait for it at most
// core::run_bounds::kConsoleDrain, the rest left behind, so that a stop
// keeps its bound: one while a run's stop is under way (exit() during the
// stop; a run given up on stays stopping), and norvik-paper's after a stop
// signal (its end is its stop's). A fork leaves the kept lines to the
// parent (its child writes only its own).
//
// Each console is written without waiting for its reader, its descriptors'
// shared file status untouched (utils/console_sink.cpp says how); a
// descriptor on /dev/tty (or /dev/console) is one console with the terminal
// it names. Where a line can still be cut: a line longer than a pipe takes
// whole (PIPE_BUF, 4 KiB) is begun under the keep rule only into an empty
// pipe, and a line begun is finished before any other; a console that stops
// reading in its middle until the process ends is left with the start of
// it. A console of which no description that does not wait can be had (a
// pseudo-terminal's master, a terminal opened exclusively or that the
// process may neither open by name nor has as its controlling terminal, any
// other character device but the memory ones) is written by a thread of its
// own with writes that wait, never joined: where it still waits in a write
// when the process ends, the console is left with the start of that line. A
// background job that writes to its terminal with `stty tostop` is stopped
// by SIGTTOU, as any program is, whichever thread makes the write.
//
// The console's own streams are std::cout and std::cerr (and std::clog) on
// the process's standard output and error, whether or not the program turned
// std::ios::sync_with_stdio off. With it off, what the program left in
// std::cout's own buffer stays there for the program's own flush: that
// stream is not synchronised, so another thread may be writing into that
// buffer meanwhile. A program's own writes are its own: a flush or a full
// buffer of its own (std::endl, printf beyond C's buffer, such a
// std::cout's flush) waits for the console as any write does, and output
// the program flushes itself can reach the console ahead of lines the
// console still keeps.
//
// Tests capture what the channels emit with LogCapture (every level, whatever
// the console level) and may send the console to streams of their own with
// ScopedConsole. Every function here is safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace norvik::utils::logger {

using Level = spdlog::level::level_enum;

// The logger names that captured lines of the two console channels carry.
inline constexpr std::string_view kLogLineName = "log_line";
inline constexpr std::string_view kStdoutName = "stdout";

// Writes one console line; see the header comment.
void log_line(std::string_view text, bool exc_info = false);

// Writes `text` and a line break to standard output.
void print_line(std::string_view text);

// Writes `text` as it is (no line break added, nothing captured) to `out` as
// the channels write: std::cout and std::cerr on their descriptors, under the
// rules above; any other stream directly.
void write_console(std::ostream& out, std::string_view text);

// A paper run's stop began (its stop signal, on the run's stop watch): the
// stop is under way until every ConsoleKeepScope alive now has ended (the
// runs it stops have returned), or, called with none alive, for the rest of
// the process. Meanwhile the keep rule holds, drain_console() also takes
// what C's stdio holds (see there) and the program's end is bounded; in a
// program that keeps its lines all its life (begin_console_keep()), its end
// stays bounded after the stop. Safe from any thread, not from a signal
// handler.
void begin_console_stop();

// When the console's channels last printed a line (log_line, print_line,
// a module logger's line at or above the console level, write_console), on
// the steady clock; none before the first. A line counts when it is handed
// to its console, written or kept: a console that does not read shows it
// later. A program's own writes to its streams are not seen (what C's stdio
// holds reaches the console with the channels' next line). For a watch that
// tells a user when nothing has shown for a while (a blocking run's stop
// watch). Safe from any thread, not from a signal handler.
std::optional<std::chrono::steady_clock::time_point> last_line_printed();

// The keep rule holds for the rest of the process (a program that trades in
// real time all its life: norvik-paper calls it first thing). Safe from any
// thread.
void begin_console_keep();

// The keep rule holds while one lives: a paper run, from its start until it
// ends (Trader's awaited run and its blocking form each hold one). Scopes on
// several threads nest; one may end on another thread than it began.
class ConsoleKeepScope {
public:
    ConsoleKeepScope();
    ~ConsoleKeepScope();
    ConsoleKeepScope(const ConsoleKeepScope&) = delete;
    ConsoleKeepScope& operator=(const ConsoleKeepScope&) = delete;

private:
    // In the order made: a stop is the scopes' alive at its beginning.
    std::uint64_t number_;
};

// Writes the lines the consoles keep, each console's in the order printed,
// then (while a stop is under way; in norvik-paper, after one) what C's
// stdio still holds for standard output
// and standard error, which the C library's flush at the process's end would
// otherwise write waiting for the console. Waits for the console at most
// `most` in all (the console lock is not held while waiting); true when none
// is left. The program's end does this by itself; a forced quit, which ends
// by a signal, calls it.
bool drain_console(std::chrono::milliseconds most);

// Flushes every module logger's sinks and, until the program's end has
// begun (exit(), a return from main), every other logger spdlog's registry
// holds (the program's own): safe from any thread at any moment, the
// program's end included.
void flush_loggers();

// The module logger called `name`, made on first use with the shared
// configuration; later calls with the same name return the same logger. It is
// registered with spdlog, so spdlog::get(name) finds it too.
//
// A module logger, its sink, the console and the captures are never
// destroyed: a thread of the library's may print while another thread's
// exit() destroys the static objects (a program's signal handler that calls
// exit() while a run stops). A module that keeps its logger in a static
// object keeps it in one that is never destroyed either. spdlog's registry is
// spdlog's own static object and is destroyed then: from the program's end on
// (its atexit handlers) get_logger() neither looks a name up there nor
// registers a logger it makes.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The level below which module loggers print nothing on the console.
void set_console_level(Level level);
Level console_level();

// Whether console output may be coloured, by the rule in the header comment.
// `no_color` and `term` are the environment values (null when unset).
bool colour_allowed(bool interactive, const char* no_color, const char* term);

// Whether standard output counts as an interactive terminal: the answer a
// ScopedConsole forces, else whether it is a terminal.
bool console_is_interactive();

// One captured line. `text` is the line as given (the module logger's message
// without its stamp and name); `trace` holds log_line's exc_info lines, if any.
struct CapturedLine {
    Level level;
    std::string logger;
    std::string text;
    std::string trace;
};

// Records every line emitted by log_line, print_line and every module logger,
// from any thread, between its construction and destruction. Captures nest: each
// active one records every line. Console output goes on as usual.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    // The `text` of each line, in order.
    std::vector<std::string> texts() const;
    // The texts of the lines whose logger is `name`.
    std::vector<std::string> texts_of(std::string_view name) const;
    // Whether `needle` occurs in any captured text, trace or logger name.
    bool contains(std::string_view needle) const;
    void clear();

    // Called by the channels; not for tests.
    void record(CapturedLine line);

private:
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

// Sends console output to `out` (log_line, print_line) and `err` (module
// loggers) for the scope, treating the console as interactive or not. The
// streams must outlive the scope. Scopes nest; do not end them out of order.
class ScopedConsole {
public:
    ScopedConsole(std::ostream& out, std::ostream& err, bool interactive);
    ~ScopedConsole();
    ScopedConsole(const ScopedConsole&) = delete;
    ScopedConsole& operator=(const ScopedConsole&) = delete;

private:
    std::ostream* old_out_;
    std::ostream* old_err_;
    int old_interactive_;
};

}  // namespace norvik::utils::logger
