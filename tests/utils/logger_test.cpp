#include "norvik/utils/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "norvik/utils/exceptions.hpp"
#include "support/held_console.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace norvik::utils::logger {
namespace {

using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A console on two string streams, with colour allowed by the environment.
class Logger : public ::testing::Test {
protected:
    std::ostringstream out;
    std::ostringstream err;
    ScopedEnv no_color{"NO_COLOR", nullptr};
    ScopedEnv term{"TERM", "xterm-256color"};
};

TEST_F(Logger, LogLineWritesTheTextExactlyOnStandardOutput) {
    ScopedConsole console(out, err, /*interactive=*/false);
    log_line("📊 Cycle 3 complete");
    log_line("[SignalStore] Queued signal: ABC BUY @ 101.50 (ID: k)");
    EXPECT_EQ(out.str(), "📊 Cycle 3 complete\n[SignalStore] Queued signal: ABC BUY @ 101.50 (ID: k)\n");
    EXPECT_EQ(err.str(), "");
}

TEST_F(Logger, EmojiLinesAreColouredOnAnInteractiveTerminal) {
    ScopedConsole console(out, err, /*interactive=*/true);
    log_line("❌ Failed");
    log_line("⚠️ Careful");
    log_line("✅ Done");
    log_line("📊 Plain");
    EXPECT_EQ(out.str(),
              "\033[31m❌ Failed\033[0m\n"
              "\033[33m⚠️ Careful\033[0m\n"
              "\033[32m✅ Done\033[0m\n"
              "📊 Plain\n");
}

TEST_F(Logger, NoColourWhenNotInteractive) {
    ScopedConsole console(out, err, /*interactive=*/false);
    log_line("❌ Failed");
    EXPECT_EQ(out.str(), "❌ Failed\n");
}

TEST_F(Logger, NoColourWithNoColorSetEvenOnATerminal) {
    ScopedEnv set("NO_COLOR", "1");
    ScopedConsole console(out, err, /*interactive=*/true);
    log_line("❌ Failed");
    get_logger("norvik.test.nocolor")->error("boom");
    EXPECT_EQ(out.str(), "❌ Failed\n");
    EXPECT_THAT(err.str(), Not(HasSubstr("\033[")));
}

TEST_F(Logger, NoColourWithDumbTerminal) {
    ScopedEnv dumb("TERM", "dumb");
    ScopedConsole console(out, err, /*interactive=*/true);
    log_line("✅ Done");
    EXPECT_EQ(out.str(), "✅ Done\n");
}

TEST(ColourAllowed, FollowsTheTerminalAndTheEnvironment) {
    struct Case {
        bool interactive;
        const char* no_color;
        const char* term;
        bool expected;
    };
    const Case cases[] = {
        {true, nullptr, "xterm", true},  {true, nullptr, nullptr, true}, {false, nullptr, "xterm", false},
        {true, "1", "xterm", false},     {true, "", "xterm", false},     {true, nullptr, "dumb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(colour_allowed(c.interactive, c.no_color, c.term), c.expected);
}

TEST_F(Logger, ExcInfoAppendsTheTraceWithItsCauses) {
    ScopedConsole console(out, err, false);
    LogCapture capture;
    try {
        try {
            throw ValueError("bad number");
        } catch (...) {
            raise_with_cause(DataProviderError("fetch failed"));
        }
    } catch (...) {
        log_line("❌ Bar close error", /*exc_info=*/true);
    }
    EXPECT_EQ(out.str(),
              "❌ Bar close error\n"
              "Traceback: DataProviderError: fetch failed\n"
              "  Caused by: ValueError: bad number\n");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "❌ Bar close error");
    EXPECT_EQ(lines[0].trace, "Traceback: DataProviderError: fetch failed\n  Caused by: ValueError: bad number");
}

TEST_F(Logger, ExcInfoOutsideAHandlerAddsNothing) {
    ScopedConsole console(out, err, false);
    log_line("line", true);
    EXPECT_EQ(out.str(), "line\n");
}

TEST_F(Logger, PrintLineGoesToStandardOutputUncoloured) {
    ScopedConsole console(out, err, true);
    LogCapture capture;
    print_line("❌ not coloured");
    EXPECT_EQ(out.str(), "❌ not coloured\n");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, kStdoutName);
    EXPECT_EQ(lines[0].text, "❌ not coloured");
}

TEST_F(Logger, GetLoggerReturnsOneNamedLoggerPerModule) {
    auto a = get_logger("norvik.data.terminal_gateway");
    auto b = get_logger("norvik.data.terminal_gateway");
    auto c = get_logger("norvik.data.tick_binner");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->name(), "norvik.data.terminal_gateway");
    EXPECT_EQ(spdlog::get("norvik.data.terminal_gateway"), a);
}

TEST_F(Logger, ModuleLoggerLinesGoToStandardErrorWithNameAndLevel) {
    ScopedConsole console(out, err, false);
    get_logger("norvik.test.module")->warn("Quote for {} missing", "ABC");
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(err.str(), HasSubstr(" [warning] norvik.test.module: Quote for ABC missing\n"));
}

TEST_F(Logger, ModuleLoggerColoursTheLevelOnATerminal) {
    ScopedConsole console(out, err, true);
    get_logger("norvik.test.colour")->info("hello");
    EXPECT_THAT(err.str(), HasSubstr("[\033[32minfo\033[0m] norvik.test.colour: hello"));
}

TEST_F(Logger, ConsoleLevelHidesDebugButCaptureStillSeesIt) {
    ScopedConsole console(out, err, false);
    set_console_level(Level::info);
    auto logger = get_logger("norvik.test.levels");
    logger->debug("hidden before capture");
    {
        LogCapture capture;
        logger->debug("Heartbeat revalue skipped: {}", "no prices");
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Level::debug);
        EXPECT_EQ(lines[0].logger, "norvik.test.levels");
        EXPECT_EQ(lines[0].text, "Heartbeat revalue skipped: no prices");
    }
    EXPECT_EQ(err.str(), "");
    set_console_level(Level::debug);
    logger->debug("shown");
    EXPECT_THAT(err.str(), HasSubstr("[debug] norvik.test.levels: shown"));
    set_console_level(Level::info);
    EXPECT_EQ(console_level(), Level::info);
}

// Each channel's line printed counts as the console's last line; what
// prints nothing (a line below the console level, empty text, a flush)
// leaves the time as it was.
TEST_F(Logger, TheLastLinePrintedIsTheLastThatAChannelPrinted) {
    ScopedConsole console(out, err, false);
    set_console_level(Level::info);
    auto logger = get_logger("norvik.test.last_line");
    struct Case {
        const char* name;
        std::function<void()> print;
        bool counts;
    };
    const Case cases[] = {
        {"log_line", [] { log_line("a line"); }, true},
        {"print_line", [] { print_line("a plain line"); }, true},
        {"a module logger's line", [&] { logger->info("a diagnostic"); }, true},
        {"write_console", [this] { write_console(out, "some text\n"); }, true},
        {"a module logger's line below the console level", [&] { logger->debug("hidden"); }, false},
        {"write_console of nothing", [this] { write_console(out, ""); }, false},
        {"a module logger's flush", [&] { logger->flush(); }, false},
    };
    log_line("first");
    for (const Case& c : cases) {
        const std::optional<std::chrono::steady_clock::time_point> before = last_line_printed();
        ASSERT_TRUE(before.has_value());
        const auto began = std::chrono::steady_clock::now();
        c.print();
        const std::optional<std::chrono::steady_clock::time_point> after = last_line_printed();
        ASSERT_TRUE(after.has_value()) << c.name;
        if (c.counts) {
            EXPECT_GE(*after, began) << c.name;
            EXPECT_LE(*after, std::chrono::steady_clock::now()) << c.name;
        } else {
            EXPECT_EQ(*after, *before) << c.name;
        }
    }
}

TEST_F(Logger, CaptureRecordsEveryChannelInOrderWithinItsScope) {
    ScopedConsole console(out, err, false);
    log_line("before");
    LogCapture capture;
    log_line("✅ one");
    print_line("two");
    get_logger("norvik.test.order")->error("three");
    EXPECT_THAT(capture.texts(), ElementsAre("✅ one", "two", "three"));
    EXPECT_THAT(capture.texts_of(kLogLineName), ElementsAre("✅ one"));
    auto lines = capture.lines();
    EXPECT_EQ(lines[2].level, Level::err);
    EXPECT_TRUE(capture.contains("thr"));
    EXPECT_FALSE(capture.contains("before"));
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Logger, NestedCapturesEachSeeTheLines) {
    ScopedConsole console(out, err, false);
    LogCapture outer;
    {
        LogCapture inner;
        log_line("a");
        EXPECT_THAT(inner.texts(), ElementsAre("a"));
    }
    log_line("b");
    EXPECT_THAT(outer.texts(), ElementsAre("a", "b"));
}

TEST_F(Logger, ConcurrentLinesNeverInterleave) {
    ScopedConsole console(out, err, false);
    LogCapture capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string text(50, static_cast<char>('a' + t));
            auto logger = get_logger("norvik.test.thread" + std::to_string(t % 2));
            for (int i = 0; i < kLines; ++i) {
                if (i % 2) log_line(text);
                else logger->info(text);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(capture.lines().size(), static_cast<std::size_t>(kThreads * kLines));
    std::istringstream lines(out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size(), 50u);
        EXPECT_EQ(line, std::string(50, line[0]));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines / 2);
}

// A child process for what the console does after a stop (a stop lasts for
// the rest of a process): it runs a body, which reports its steps to the
// test on a pipe of its own and may wait for the test's word, and ends with
// the body's status. The test's standard output is flushed first.
class StopChild {
public:
    explicit StopChild(const std::function<int(StopChild&)>& body) {
        if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(word_, O_CLOEXEC) != 0) return;
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report_[0]);
            ::close(word_[1]);
            ::_exit(body(*this));
        }
        ::close(report_[1]);
        ::close(word_[0]);
    }
    ~StopChild() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(report_[0]);
        ::close(word_[1]);
    }
    StopChild(const StopChild&) = delete;
    StopChild& operator=(const StopChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // In the child.
    void say(char step) { [[maybe_unused]] const ssize_t n = ::write(report_[1], &step, 1); }
    void wait_for_word() {
        char word = 0;
        while (::read(word_[0], &word, 1) < 0 && errno == EINTR) {
        }
    }

    // In the test: the child's steps, until there are `count` or `limit` passed.
    std::string steps(std::size_t count, std::chrono::seconds limit) {
        norvik::testing::wait_until(
            [&] {
                char step = 0;
                pollfd ready{report_[0], POLLIN, 0};
                if (::poll(&ready, 1, 10) == 1 && ::read(report_[0], &step, 1) == 1) steps_ += step;
                return steps_.size() >= count;
            },
            limit);
        return steps_;
    }
    void say_go() { [[maybe_unused]] const ssize_t n = ::write(word_[1], "g", 1); }
    // The child's wait status (it is killed first when `kill`).
    int wait(bool kill = false) {
        if (kill) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        return status_;
    }

private:
    int report_[2] = {-1, -1};
    int word_[2] = {-1, -1};
    pid_t pid_ = -1;
    int status_ = -1;
    std::string steps_;
};

// A console that stopped reading: a pipe of `capacity` bytes, filled, with
// `room` bytes read back out of it. The test reads it when it asks.
class StalledPipe {
public:
    StalledPipe(std::size_t capacity, std::size_t room) {
        if (::pipe2(ends_, O_CLOEXEC) != 0) return;
        if (::fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(capacity)) != static_cast<int>(capacity)) return;
        filled_ = norvik::testing::fill_pipe("/proc/self/fd/" + std::to_string(ends_[1]), 'f');
        ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
        ready_ = filled_ == capacity;
        char buffer[8192];
        while (text_.size() < room) {
            const ssize_t n = ::read(ends_[0], buffer, std::min(sizeof buffer, room - text_.size()));
            if (n <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ~StalledPipe() {
        for (const int end : ends_)
            if (end >= 0) ::close(end);
    }
    StalledPipe(const StalledPipe&) = delete;
    StalledPipe& operator=(const StalledPipe&) = delete;

    bool ready() const { return ready_; }
    int write_end() const { return ends_[1]; }
    // Once the child has it: the test keeps no writer of its own.
    void close_write_end() {
        ::close(ends_[1]);
        ends_[1] = -1;
    }
    // Reads what the pipe holds now; true once no writer is left.
    bool read_now() {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(ends_[0], buffer, sizeof buffer);
            if (n > 0) {
                text_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            return n == 0;
        }
    }
    void read_to_end() { norvik::testing::wait_until([&] { return read_now(); }, std::chrono::seconds(20)); }
    // What the console got after the filling.
    std::string after_filling() const { return text_.substr(std::min(text_.size(), filled_)); }

private:
    int ends_[2] = {-1, -1};
    std::size_t filled_ = 0;
    bool ready_ = false;
    std::string text_;
};

// A console that stopped reading takes no line under the keep rule (a
// paper run): each returns at once, kept, and a thread of the console's own
// waits for the console to take a write. Signals (a handler without
// SA_RESTART) meanwhile lose nothing and repeat nothing; once the console
// reads again it gets both lines, whole, once and in order, though nothing
// more is printed. Printed in a child, so that a print that waits fails
// the test rather than holding it.
TEST(ConsoleThatStoppedReading, NoLineWaitsForItAndEachReachesItWholeAndOnceOnceItReads) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    StopChild child([&](StopChild& me) {
        struct sigaction cut {};
        cut.sa_handler = [](int) {};
        ::sigemptyset(&cut.sa_mask);
        ::sigaction(SIGUSR1, &cut, nullptr);
        ::dup2(console.write_end(), STDOUT_FILENO);
        ConsoleKeepScope run;
        std::thread writer([] {
            log_line("📊 Bar closed: OGDC @ 2025-06-02 10:15:00 UTC");
            print_line("second line");
        });
        writer.join();
        me.say('r');
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            return 1;
        me.say('h');
        me.wait_for_word();
        return 0;
    });
    ASSERT_TRUE(child.started());
    const std::string steps = child.steps(2, std::chrono::seconds(10));
    EXPECT_EQ(steps, "rh") << "r: the lines returned (else one waited for the console), h: a thread waits for "
                              "the console to take the kept lines";
    if (steps != "rh") {
        child.wait(/*kill=*/true);
        return;
    }
    for (int i = 0; i < 3; ++i) ::kill(child.pid(), SIGUSR1);
    const std::string expected = "📊 Bar closed: OGDC @ 2025-06-02 10:15:00 UTC\nsecond line\n";
    norvik::testing::wait_until(
        [&] {
            console.read_now();
            return console.after_filling().size() >= expected.size();
        },
        std::chrono::seconds(10));
    child.say_go();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    console.read_now();
    EXPECT_EQ(console.after_filling(), expected);
}

// A console that stopped reading, in a paper run before a stop and after
// it: a line returns at once, before the stop and after it; a drain with
// little time leaves them kept. Once the console reads again, the drain
// writes both, whole, once and in order. Run in a child process, as a stop
// lasts for the rest of the process; the child reports each step on a pipe
// of its own.
TEST(ConsoleThatStoppedReading, NoLineWaitsForItBeforeAStopOrAfterAndEachReachesItOnceItReads) {
    int console[2], report[2];
    ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_TRUE(norvik::testing::shrink_pipe(console[1]));
    const std::size_t filled = norvik::testing::fill_pipe("/proc/self/fd/" + std::to_string(console[1]), 'f');
    ASSERT_EQ(filled, norvik::testing::kHeldConsoleBytes);
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(console[1], STDOUT_FILENO);
        const auto say = [&](char step) { [[maybe_unused]] const ssize_t n = ::write(report[1], &step, 1); };
        ConsoleKeepScope run;
        log_line("first line");
        say('r');
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            ::_exit(1);
        say('h');
        begin_console_stop();
        log_line("second line");
        say('s');
        if (!drain_console(std::chrono::milliseconds(50))) say('k');
        ::_exit(drain_console(std::chrono::seconds(10)) ? 0 : 2);
    }
    ::close(report[1]);
    ::close(console[1]);
    // The child's steps, each within a few seconds, the console not read.
    std::string steps;
    norvik::testing::wait_until(
        [&] {
            char step = 0;
            pollfd ready{report[0], POLLIN, 0};
            if (::poll(&ready, 1, 10) == 1 && ::read(report[0], &step, 1) == 1) steps += step;
            return steps.size() >= 4;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(steps, "rhsk") << "r: the first line returned, h: a thread waits for the console, s: a line after "
                                "the stop returned, k: lines kept";
    if (steps.size() < 4) ::kill(child, SIGKILL);
    // The console reads again.
    std::string text;
    ::fcntl(console[0], F_SETFL, O_NONBLOCK);
    norvik::testing::wait_until(
        [&] {
            char buffer[8192];
            const ssize_t n = ::read(console[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
            return n == 0;
        },
        std::chrono::seconds(10));
    int status = -1;
    ::waitpid(child, &status, 0);
    ::close(console[0]);
    ::close(report[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text.substr(std::min(text.size(), filled)), "first line\nsecond line\n");
}

struct OnePipeCase {
    const char* name;
    // Whether the console reads again between the first two lines after the
    // stop and the next two (a line's own write then writes the lines kept
    // before it), or only at the end's drain.
    bool read_between;
};

void PrintTo(const OnePipeCase& c, std::ostream* os) { *os << c.name; }

class AfterAStopOnOnePipe : public ::testing::TestWithParam<OnePipeCase> {};

// Standard output and standard error on one pipe that stopped reading
// (`2>&1 | less`): after a stop, lines printed to either come out in the
// order they were printed once it reads again.
TEST_P(AfterAStopOnOnePipe, LinesOfStandardOutputAndErrorComeOutInPrintOrder) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    const bool read_between = GetParam().read_between;
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        ::dup2(console.write_end(), STDERR_FILENO);
        begin_console_stop();
        log_line("out 1");
        write_console(std::cerr, "err 1\n");
        me.say('k');
        if (read_between) me.wait_for_word();
        log_line("out 2");
        write_console(std::cerr, "err 2\n");
        if (!read_between) {
            if (!drain_console(std::chrono::milliseconds(50))) me.say('k');
            me.wait_for_word();
        }
        return drain_console(std::chrono::seconds(10)) ? 0 : 2;
    });
    ASSERT_TRUE(child.started());
    console.close_write_end();
    EXPECT_EQ(child.steps(read_between ? 1 : 2, std::chrono::seconds(10)), read_between ? "k" : "kk");
    console.read_now();
    child.say_go();
    console.read_to_end();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(console.after_filling(), "out 1\nerr 1\nout 2\nerr 2\n");
}

INSTANTIATE_TEST_SUITE_P(Reads, AfterAStopOnOnePipe,
                         ::testing::Values(OnePipeCase{"BetweenLines", true}, OnePipeCase{"OnlyAtTheDrain", false}),
                         [](const ::testing::TestParamInfo<OnePipeCase>& info) {
                             return std::string(info.param.name);
                         });

// `text` with each run of more than 8 equal bytes shown as "<count x byte>".
std::string runs(const std::string& text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at;
        while (end < text.size() && text[end] == text[at]) ++end;
        if (end - at > 8)
            shown += "<" + std::to_string(end - at) + " x " + text[at] + ">";
        else
            shown.append(text, at, end - at);
        at = end;
    }
    return shown;
}

struct LongLineCase {
    const char* name;
    std::size_t capacity;  // of the pipe
    std::size_t room;      // free in it at the stop
    bool read_again;       // after the line, and on to the end
};

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

class AfterAStopALongLine : public ::testing::TestWithParam<LongLineCase> {};

// A line of 9,000 bytes after a stop, on standard output, with standard
// error on the same pipe, which has less room than the line: a line of
// standard error printed after it comes after it, and the console gets the
// line whole or nothing of it, also where it never reads again.
TEST_P(AfterAStopALongLine, ReachesTheConsoleWholeOrNotAtAll) {
    const LongLineCase& c = GetParam();
    StalledPipe console(c.capacity, c.room);
    ASSERT_TRUE(console.ready());
    const std::string line(9000, 'L');
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        ::dup2(console.write_end(), STDERR_FILENO);
        begin_console_stop();
        log_line(line);
        me.say('k');
        me.wait_for_word();
        write_console(std::cerr, "err line\n");
        drain_console(c.read_again ? std::chrono::seconds(10) : std::chrono::milliseconds(300));
        return 0;
    });
    ASSERT_TRUE(child.started());
    console.close_write_end();
    EXPECT_EQ(child.steps(1, std::chrono::seconds(10)), "k");
    if (c.read_again) console.read_now();
    child.say_go();
    if (c.read_again) console.read_to_end();
    const int status = child.wait();
    console.read_now();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string got = runs(console.after_filling());
    if (c.read_again) {
        EXPECT_EQ(got, runs(line + "\nerr line\n"));
    } else {
        EXPECT_EQ(got, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, AfterAStopALongLine,
    ::testing::Values(LongLineCase{"LongerThanTheRoomNeverReadAgain", 16384, 4096, false},
                      LongLineCase{"LongerThanTheRoomReadAgain", 16384, 4096, true},
                      LongLineCase{"LongerThanThePipeNeverReadAgain", 4096, 0, false},
                      LongLineCase{"LongerThanThePipeReadAgain", 4096, 0, true}),
    [](const ::testing::TestParamInfo<LongLineCase>& info) { return std::string(info.param.name); });

// Output another part of the program printed through C's stdio without a
// flush (a strategy's printf) is pending when a line of a paper run meets a
// console that stopped reading; a stop begins. Neither that line nor the stop's waits for
// the pending output, and once the console reads again it gets the output,
// then both lines, in order.
TEST(ConsoleThatStoppedReading, NoLineWaitsForOutputPendingInCsStdio) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        ConsoleKeepScope run;
        std::printf("printed by a strategy, ");
        std::thread held([] { log_line("held line"); });
        held.join();
        me.say('r');
        begin_console_stop();
        std::thread stop([] { log_line("stop line"); });
        stop.join();
        me.say('s');
        me.wait_for_word();
        return drain_console(std::chrono::seconds(10)) ? 0 : 2;
    });
    ASSERT_TRUE(child.started());
    console.close_write_end();
    const std::string steps = child.steps(2, std::chrono::seconds(10));
    EXPECT_EQ(steps, "rs") << "r: the line before the stop returned, s: the stop's line returned";
    if (steps != "rs") {
        child.wait(/*kill=*/true);
        return;
    }
    console.read_now();
    child.say_go();
    console.read_to_end();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(console.after_filling(), "printed by a strategy, held line\nstop line\n");
}

// Standard output is a terminal whose reader stalled (an ssh session that
// hangs: a pseudo-terminal whose master is never read) and a line's writer
// is held by it; a stop begins. Another thread's line returns within 1 s,
// and so does the held writer.
TEST(ConsoleThatStoppedReading, AfterAStopNoLineWaitsForAStalledTerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    StopChild child([&](StopChild& me) {
        ::dup2(slave, STDOUT_FILENO);
        ::close(master);
        std::thread held([] { log_line(std::string(256 * 1024, 'T')); });
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            return 1;
        me.say('h');
        begin_console_stop();
        const auto began = std::chrono::steady_clock::now();
        std::thread stop([] { log_line("stop line"); });
        stop.join();
        me.say(std::chrono::steady_clock::now() - began < std::chrono::seconds(1) ? 's' : 'l');
        held.join();
        me.say('r');
        return 0;
    });
    ASSERT_TRUE(child.started());
    ::close(slave);
    const std::string steps = child.steps(3, std::chrono::seconds(10));
    EXPECT_EQ(steps, "hsr") << "h: held, s: the stop's line returned within 1 s (l: later), r: the held writer "
                               "returned";
    const int status = child.wait(/*kill=*/steps.size() < 3);
    if (steps.size() == 3) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::close(master);
}

// Standard output and standard error on one pipe that does not read while
// a paper run prints more than the room (1 MiB): every line returns at once; the
// console, once it reads again, gets the lines kept, whole and in the order
// printed across both streams, then one line saying how many were dropped,
// though the program prints nothing more until then; a line printed after
// that comes after it.
TEST(ConsoleThatStoppedReading, BeyondTheRoomLinesAreDroppedAndCountedInOneLine) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    // 1,500 lines of 1,000 bytes: 1,048 fit in 1 MiB.
    constexpr int kLines = 1500, kKept = 1048;
    const auto line_of = [](int i) {
        std::string line = (i % 2 ? "err " : "out ") + std::to_string(i) + " ";
        line.resize(999, i % 2 ? 'e' : 'o');
        return line;
    };
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        ::dup2(console.write_end(), STDERR_FILENO);
        ConsoleKeepScope run;
        for (int i = 0; i < kLines; ++i) {
            if (i % 2) write_console(std::cerr, line_of(i) + "\n");
            else log_line(line_of(i));
        }
        me.say('p');
        me.wait_for_word();
        log_line("after the console read again");
        return drain_console(std::chrono::seconds(10)) ? 0 : 2;
    });
    ASSERT_TRUE(child.started());
    console.close_write_end();
    ASSERT_EQ(child.steps(1, std::chrono::seconds(20)), "p") << "the lines waited for the console";
    const std::string notice =
        "⚠️ " + std::to_string(kLines - kKept) +
        " console lines dropped while the console did not read (at most 1 MiB of lines is kept for it)\n";
    std::string expected;
    for (int i = 0; i < kKept; ++i) expected += line_of(i) + "\n";
    expected += notice;
    EXPECT_TRUE(norvik::testing::wait_until(
        [&] {
            console.read_now();
            return console.after_filling().size() >= expected.size();
        },
        std::chrono::seconds(10)))
        << "the kept lines were not written once the console read again";
    child.say_go();
    console.read_to_end();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string got = console.after_filling();
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    EXPECT_EQ(got.substr(std::min(got.size(), expected.size())), "after the console read again\n");
}

// A program that turned std::ios::sync_with_stdio off (std::cout then has a
// buffer of its own) and a console that does not read: a paper run's lines
// still go on the descriptor without waiting, before a stop and after it,
// and the drain at the end ends within its bound. What the program left in
// std::cout's own buffer stays there for its own flush: written once, after
// the console's lines, never lost.
TEST(ConsoleThatStoppedReading, WithSyncWithStdioOffNoLineWaitsForIt) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    StopChild child([&](StopChild& me) {
        std::ios::sync_with_stdio(false);
        ::dup2(console.write_end(), STDOUT_FILENO);
        ConsoleKeepScope run;
        std::cout << "left in std::cout's buffer ";
        log_line("before the stop");
        me.say('b');
        begin_console_stop();
        log_line("after the stop");
        me.say('a');
        const auto began = std::chrono::steady_clock::now();
        const bool drained = drain_console(std::chrono::milliseconds(300));
        me.say(!drained && std::chrono::steady_clock::now() - began < std::chrono::seconds(2) ? 'd' : 'l');
        me.wait_for_word();
        if (!drain_console(std::chrono::seconds(10))) return 2;
        std::cout.flush();
        return std::cout ? 0 : 3;
    });
    ASSERT_TRUE(child.started());
    console.close_write_end();
    const std::string steps = child.steps(3, std::chrono::seconds(10));
    EXPECT_EQ(steps, "bad") << "b, a: the lines before and after the stop returned; d: the drain ended within its "
                               "bound (l: later)";
    console.read_now();
    child.say_go();
    console.read_to_end();
    const int status = child.wait(/*kill=*/steps.size() < 3);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(console.after_filling(), "before the stop\nafter the stop\nleft in std::cout's buffer ");
}

// A terminal whose output is stopped (Ctrl-S: tcflow(TCOOFF)) takes no
// line of a paper run: it returns at once, kept; once output resumes, the console's thread
// writes it, though nothing more is printed.
TEST(ConsoleThatStoppedReading, AStoppedTerminalKeepsTheLineUntilItsOutputResumes) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    StopChild child([&](StopChild& me) {
        ::dup2(slave, STDOUT_FILENO);
        ::close(master);
        ::tcflow(slave, TCOOFF);
        ConsoleKeepScope run;
        log_line("kept while output is stopped");
        me.say('r');
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            return 1;
        me.say('h');
        me.wait_for_word();
        ::tcflow(slave, TCOON);
        me.wait_for_word();
        return 0;
    });
    ASSERT_TRUE(child.started());
    ::close(slave);
    const std::string steps = child.steps(2, std::chrono::seconds(10));
    EXPECT_EQ(steps, "rh") << "r: the line returned, h: a thread waits for the terminal";
    std::string text;
    const auto read_master = [&] {
        char buffer[4096];
        pollfd ready{master, POLLIN, 0};
        while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    };
    read_master();
    EXPECT_EQ(text, "");
    child.say_go();
    EXPECT_TRUE(norvik::testing::wait_until(
        [&] {
            read_master();
            return text.find('\n') != std::string::npos;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(text, "kept while output is stopped\r\n");
    child.say_go();
    const int status = child.wait(/*kill=*/steps.size() < 2);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(master);
}

// Eight threads of a paper run print 100 lines each to a pipe that does not
// read, all returning at once; once it reads again it gets every line, whole, once,
// each thread's in the order it printed them.
TEST(ConsoleThatStoppedReading, ManyThreadsLinesAllReachItWholeOnceAndInEachThreadsOrder) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    constexpr int kThreads = 8, kLines = 100;
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        ConsoleKeepScope run;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'x'));
            });
        for (auto& thread : threads) thread.join();
        me.say('p');
        me.wait_for_word();
        return drain_console(std::chrono::seconds(10)) ? 0 : 2;
    });
    ASSERT_TRUE(child.started());
    console.close_write_end();
    ASSERT_EQ(child.steps(1, std::chrono::seconds(20)), "p") << "the lines waited for the console";
    child.say_go();
    console.read_to_end();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(console.after_filling());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int t = -1, i = -1;
        char rest[64] = {};
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, rest), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << line;
        next[t] = i + 1;
        EXPECT_EQ(std::string(rest), std::string(40, 'x')) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// A fork while a paper run's lines are kept for a pipe that does not read: the child
// writes only its own lines (the kept ones are the parent's), and the
// console, once it reads again, gets each line once. Standard output is
// then moved to a file: a line kept for the pipe is not written into the
// file, and the next line goes there.
TEST(ConsoleThatStoppedReading, AForkOrADescriptorMovedWritesNoKeptLineTwiceOrElsewhere) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    TempDir tmp;
    const std::filesystem::path file = tmp / "moved.txt";
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        ConsoleKeepScope run;
        log_line("kept before the fork");
        std::fflush(stdout);
        const pid_t forked = ::fork();
        if (forked == 0) {
            log_line("the fork's own line");
            ::_exit(drain_console(std::chrono::seconds(10)) ? 0 : 2);
        }
        me.say('f');
        me.wait_for_word();
        int status = -1;
        ::waitpid(forked, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
        if (!drain_console(std::chrono::seconds(10))) return 2;
        // Kept again, then standard output moved to a file.
        log_line("x");  // written at once: the pipe was read
        me.say('w');
        me.wait_for_word();
        norvik::testing::fill_pipe("/proc/self/fd/1", 'f');
        log_line("kept for the pipe");
        const int moved = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(moved, STDOUT_FILENO);
        ::close(moved);
        log_line("to the file");
        drain_console(std::chrono::milliseconds(200));
        return 0;
    });
    ASSERT_TRUE(child.started());
    console.close_write_end();
    ASSERT_EQ(child.steps(1, std::chrono::seconds(10)), "f");
    child.say_go();
    ASSERT_TRUE(norvik::testing::wait_until(
        [&] {
            console.read_now();
            return console.after_filling().find("x\n") != std::string::npos;
        },
        std::chrono::seconds(20)));
    const std::string first = console.after_filling();
    EXPECT_EQ(norvik::testing::count_of(first, "kept before the fork\n"), 1u) << first;
    EXPECT_EQ(norvik::testing::count_of(first, "the fork's own line\n"), 1u) << first;
    EXPECT_EQ(child.steps(2, std::chrono::seconds(10)), "fw");
    child.say_go();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(TempDir::read(file), "to the file\n");
}

struct TostopCase {
    const char* name;
    // Whether the line is first kept (the job in the foreground, its
    // terminal's output stopped) and written by the console's thread once
    // the job is in the background and output resumes.
    bool kept_first;
};

void PrintTo(const TostopCase& c, std::ostream* os) { *os << c.name; }

class BackgroundJobWithTostop : public ::testing::TestWithParam<TostopCase> {};

// A job of its own session on a terminal of the test's own with `stty
// tostop`, in the background when its line reaches the terminal: the job is
// stopped by SIGTTOU, as any program writing to its terminal from the
// background is. A session leader (the shell) watches its job and says what
// it saw: 's' stopped by SIGTTOU, else another mark.
TEST_P(BackgroundJobWithTostop, IsStoppedBySigttou) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const bool kept_first = GetParam().kept_first;
    StopChild shell([&](StopChild& me) {
        ::close(master);
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return 1;
        termios modes {};
        ::tcgetattr(slave, &modes);
        modes.c_lflag |= TOSTOP;
        ::tcsetattr(slave, TCSANOW, &modes);
        sigset_t ttou;
        ::sigemptyset(&ttou);
        ::sigaddset(&ttou, SIGTTOU);
        ::pthread_sigmask(SIG_BLOCK, &ttou, nullptr);  // the shell changes the foreground from the background
        int go[2];
        if (::pipe(go) != 0) return 1;
        const pid_t job = ::fork();
        if (job == 0) {
            ::pthread_sigmask(SIG_UNBLOCK, &ttou, nullptr);
            ::setpgid(0, 0);
            ::dup2(slave, STDOUT_FILENO);
            char word = 0;
            [[maybe_unused]] const ssize_t n = ::read(go[0], &word, 1);
            log_line("from the job");
            for (;;) ::pause();  // the shell ends it
        }
        ::setpgid(job, job);
        if (kept_first) {
            ::tcsetpgrp(slave, job);
            ::tcflow(slave, TCOOFF);
        }
        [[maybe_unused]] const ssize_t n = ::write(go[1], "g", 1);
        if (kept_first) {
            if (!norvik::testing::wait_until(
                    [&] { return norvik::testing::any_thread_waiting_to_write(job, STDOUT_FILENO); },
                    std::chrono::seconds(5)))
                me.say('n');
            ::tcsetpgrp(slave, ::getpgrp());
            ::tcflow(slave, TCOON);
        }
        int status = 0;
        pid_t seen = 0;
        norvik::testing::wait_until(
            [&] {
                seen = ::waitpid(job, &status, WUNTRACED | WNOHANG);
                return seen != 0;
            },
            std::chrono::seconds(10));
        const bool stopped = seen == job && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTTOU;
        ::kill(job, SIGKILL);
        ::waitpid(job, nullptr, 0);
        me.say(stopped ? 's' : 'o');
        return 0;
    });
    ASSERT_TRUE(shell.started());
    ::close(slave);
    const std::string steps = shell.steps(1, std::chrono::seconds(30));
    EXPECT_EQ(steps, "s") << "s: stopped by SIGTTOU, o: not stopped (it wrote to the terminal), n: the line was "
                             "not kept";
    shell.wait(/*kill=*/steps.empty());
    ::close(master);
}

INSTANTIATE_TEST_SUITE_P(Writes, BackgroundJobWithTostop,
                         ::testing::Values(TostopCase{"AtOnce", false}, TostopCase{"KeptThenByTheConsolesThread", true}),
                         [](const ::testing::TestParamInfo<TostopCase>& info) {
                             return std::string(info.param.name);
                         });

struct ReleaseCase {
    const char* name;
    // What begins the keep rule: a stop, or a paper run on another thread.
    bool by_stop;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class AWaitingPrint : public ::testing::TestWithParam<ReleaseCase> {};

// Outside a paper run a line waits for a console that does not read, as any
// program's output does. When the keep rule begins (a stop, or a run on
// another thread), the print stops waiting: the printing thread returns,
// its line kept, and the next line returns at once, kept after it; once the
// console reads, it gets both, in order.
TEST_P(AWaitingPrint, IsReleasedIntoTheKeepRuleWhenAStopOrARunBegins) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    const bool by_stop = GetParam().by_stop;
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        std::atomic<bool> returned{false};
        std::thread printer([&returned] {
            log_line("waited for the console");
            returned = true;
        });
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            return 1;
        me.say(returned ? 'n' : 'w');
        std::optional<ConsoleKeepScope> run;
        if (by_stop) {
            begin_console_stop();
        } else {
            std::thread([&run] { run.emplace(); }).join();
        }
        me.say(norvik::testing::wait_until([&] { return returned.load(); }, std::chrono::seconds(5)) ? 'r' : 'h');
        printer.join();
        log_line("kept after it");
        me.say('k');
        me.wait_for_word();
        return drain_console(std::chrono::seconds(10)) ? 0 : 2;
    });
    ASSERT_TRUE(child.started());
    const std::string steps = child.steps(3, std::chrono::seconds(20));
    EXPECT_EQ(steps, "wrk") << "w: the print waited (n: it did not), r: it returned once the keep rule began (h: "
                               "it still waited), k: the next line returned";
    if (steps != "wrk") {
        child.wait(/*kill=*/true);
        return;
    }
    console.read_now();
    child.say_go();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    console.read_now();
    EXPECT_EQ(console.after_filling(), "waited for the console\nkept after it\n");
}

INSTANTIATE_TEST_SUITE_P(KeepRule, AWaitingPrint,
                         ::testing::Values(ReleaseCase{"ByAStop", true}, ReleaseCase{"ByARunOnAnotherThread", false}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                             return std::string(info.param.name);
                         });

struct SharedCase {
    const char* name;
    // The console: a terminal on descriptors 0-2 (else a pipe), its
    // description shared with the test's process.
    bool terminal;
    // Whether the line is kept (a paper run) or waits for the console.
    bool kept;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class ASharedDescription : public ::testing::TestWithParam<SharedCase> {};

// The console's description is shared with another process (the test's,
// which holds the same pipe end or terminal description): while a line is
// kept for a console that does not take it, or a print waits for it, that
// description is not made non-blocking (another writer's writes would fail
// with EAGAIN); then the console takes the line.
TEST_P(ASharedDescription, IsNeverMadeNonBlocking) {
    const SharedCase c = GetParam();
    std::optional<StalledPipe> pipe;
    int master = -1, slave = -1;
    if (c.terminal) {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    } else {
        pipe.emplace(norvik::testing::kHeldConsoleBytes, 0);
        ASSERT_TRUE(pipe->ready());
    }
    const int shared = c.terminal ? slave : pipe->write_end();
    StopChild child([&](StopChild& me) {
        if (c.terminal) {
            ::close(master);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(slave, fd);
            ::tcflow(slave, TCOOFF);
        } else {
            ::dup2(shared, STDOUT_FILENO);
        }
        std::optional<ConsoleKeepScope> run;
        if (c.kept) run.emplace();
        std::thread printer([] { log_line("the shared console's line"); });
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            return 1;
        me.say('h');
        me.wait_for_word();
        if (c.terminal) ::tcflow(slave, TCOON);
        printer.join();
        return drain_console(std::chrono::seconds(10)) ? 0 : 2;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.steps(1, std::chrono::seconds(10)), "h") << "h: the line kept or waiting";
    const int flags = ::fcntl(shared, F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "the shared description was made non-blocking";
    child.say_go();
    std::string text;
    if (c.terminal) {
        norvik::testing::wait_until(
            [&] {
                char buffer[4096];
                pollfd ready{master, POLLIN, 0};
                if (::poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) != 0) {
                    const ssize_t n = ::read(master, buffer, sizeof buffer);
                    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
                }
                return text.find('\n') != std::string::npos;
            },
            std::chrono::seconds(10));
    } else {
        norvik::testing::wait_until(
            [&] {
                pipe->read_now();
                return pipe->after_filling().find('\n') != std::string::npos;
            },
            std::chrono::seconds(10));
        text = pipe->after_filling();
    }
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, c.terminal ? "the shared console's line\r\n" : "the shared console's line\n");
    if (c.terminal) {
        ::close(master);
        ::close(slave);
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, ASharedDescription,
                         ::testing::Values(SharedCase{"PipeWhileALineIsKept", false, true},
                                           SharedCase{"PipeWhileAPrintWaits", false, false},
                                           SharedCase{"TerminalWhileALineIsKept", true, true},
                                           SharedCase{"TerminalWhileAPrintWaits", true, false}),
                         [](const ::testing::TestParamInfo<SharedCase>& info) {
                             return std::string(info.param.name);
                         });

struct TtyCase {
    const char* name;
    bool in_run;
};

void PrintTo(const TtyCase& c, std::ostream* os) { *os << c.name; }

class DevTtyBesideItsTerminal : public ::testing::TestWithParam<TtyCase> {};

// Line `n` of the /dev/tty test, printed by thread `t`.
std::string tty_line(int n, int t) {
    std::string line = "tty line " + std::to_string(n) + " thread " + std::to_string(t) + " ";
    line.resize(300, static_cast<char>('a' + n % 26));
    return line;
}

// Reads what the terminal's master holds now into `text`, waiting at most
// 10 ms for it.
void read_master(int master, std::string& text) {
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 10) == 1 && (ready.revents & POLLIN) != 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A process whose controlling terminal is a pseudo-terminal, standard
// output on /dev/tty and standard error on the terminal itself: one console.
// Four threads print 640 lines of 300 bytes, each line to either stream in
// turn, numbered in the order printed; the terminal is not read at first
// and twice more in the middle (more than it holds is printed meanwhile).
// Every line reaches it whole, once, in the order printed, under either
// rule.
TEST_P(DevTtyBesideItsTerminal, IsOneConsoleItsLinesWholeOnceAndInPrintOrder) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    constexpr int kThreads = 4, kEach = 160, kAll = kThreads * kEach;
    const bool in_run = GetParam().in_run;
    StopChild child([&](StopChild& me) {
        ::close(master);
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return 1;
        const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
        if (tty < 0) return 2;
        ::dup2(tty, STDOUT_FILENO);
        ::close(tty);
        ::dup2(slave, STDERR_FILENO);
        std::optional<ConsoleKeepScope> run;
        if (in_run) run.emplace();
        std::mutex order;
        int next = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    std::lock_guard lock(order);
                    const int n = next++;
                    if (n % 2 == 0)
                        log_line(tty_line(n, t));
                    else
                        write_console(std::cerr, tty_line(n, t) + "\n");
                }
            });
        for (auto& thread : threads) thread.join();
        me.say('p');
        return drain_console(std::chrono::seconds(20)) ? 0 : 3;
    });
    ASSERT_TRUE(child.started());
    ::close(slave);
    std::string text;
    const auto lines_read = [&] { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
    int pauses_held = 0;
    for (const int pause_at : {0, kAll / 3, 2 * kAll / 3}) {
        norvik::testing::wait_until(
            [&] {
                read_master(master, text);
                return lines_read() >= pause_at;
            },
            std::chrono::seconds(20));
        // The terminal is not read until the program waits to write to it.
        if (norvik::testing::wait_until(
                [&] {
                    return norvik::testing::any_thread_waiting_to_write(child.pid(), STDOUT_FILENO) ||
                           norvik::testing::any_thread_waiting_to_write(child.pid(), STDERR_FILENO);
                },
                std::chrono::seconds(5)))
            ++pauses_held;
    }
    norvik::testing::wait_until(
        [&] {
            read_master(master, text);
            return lines_read() >= kAll;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(child.steps(1, std::chrono::seconds(10)), "p");
    const int status = child.wait(/*kill=*/lines_read() < kAll);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(pauses_held, 1) << "the program never waited for the terminal";
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        int number = -1, t = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "tty line %d thread %d ", &number, &t), 2) << "a cut line: " << line;
        ASSERT_EQ(number, n) << "out of the order printed: " << line;
        ASSERT_EQ(line, tty_line(n, t)) << "a cut line";
    }
    EXPECT_EQ(n, kAll);
}

INSTANTIATE_TEST_SUITE_P(Rules, DevTtyBesideItsTerminal,
                         ::testing::Values(TtyCase{"LinesWait", false}, TtyCase{"LinesKeptInARun", true}),
                         [](const ::testing::TestParamInfo<TtyCase>& info) { return std::string(info.param.name); });

// Two paper runs on two threads: the keep rule holds until both have ended.
// With one ended, a line to a console that does not read returns at once;
// with both ended, the next line waits for the console, behind the kept
// one, until it reads.
TEST(ConsoleKeepScopes, TwoRunsOnTwoThreadsNest) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        std::optional<ConsoleKeepScope> first;
        first.emplace();
        std::thread([] {
            ConsoleKeepScope second;
            log_line("printed in the second run");
        }).join();
        log_line("printed once the second run ended");
        me.say('k');
        first.reset();
        std::atomic<bool> returned{false};
        std::thread printer([&returned] {
            log_line("printed once both runs ended");
            returned = true;
        });
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            return 1;
        me.say(returned ? 'n' : 'w');
        printer.join();
        return 0;
    });
    ASSERT_TRUE(child.started());
    const std::string steps = child.steps(2, std::chrono::seconds(10));
    EXPECT_EQ(steps, "kw") << "k: the lines in and after the second run returned, w: the line after both waited "
                              "(n: it did not)";
    if (steps != "kw") {
        child.wait(/*kill=*/true);
        return;
    }
    console.close_write_end();
    console.read_to_end();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(console.after_filling(),
              "printed in the second run\nprinted once the second run ended\nprinted once both runs ended\n");
}

// Two paper runs on two threads, stopped (a stop signal): the keep rule
// holds while either still runs or stops, and the stop ends with the runs
// it stopped. With both returned, a line waits for a console that does not
// read, behind the kept ones, until it reads: the stopped runs gave the
// console back.
TEST(ConsoleKeepScopes, StoppedRunsGiveTheConsoleBackOnceTheyHaveReturned) {
    StalledPipe console(norvik::testing::kHeldConsoleBytes, 0);
    ASSERT_TRUE(console.ready());
    StopChild child([&](StopChild& me) {
        ::dup2(console.write_end(), STDOUT_FILENO);
        std::optional<ConsoleKeepScope> first;
        first.emplace();
        std::optional<ConsoleKeepScope> second;
        std::thread([&second] { second.emplace(); }).join();
        begin_console_stop();
        log_line("printed in the stop");
        std::thread([&second] { second.reset(); }).join();
        log_line("printed once the second run returned");
        me.say('k');
        first.reset();
        std::atomic<bool> returned{false};
        std::thread printer([&returned] {
            log_line("printed once both runs returned");
            returned = true;
        });
        if (!norvik::testing::wait_until(
                [] { return norvik::testing::any_thread_waiting_to_write(::getpid(), STDOUT_FILENO); },
                std::chrono::seconds(5)))
            return 1;
        me.say(returned ? 'n' : 'w');
        printer.join();
        return 0;
    });
    ASSERT_TRUE(child.started());
    const std::string steps = child.steps(2, std::chrono::seconds(10));
    EXPECT_EQ(steps, "kw") << "k: the lines in the stop and after one run returned returned at once, w: the line "
                              "after both waited (n: it did not)";
    if (steps != "kw") {
        child.wait(/*kill=*/true);
        return;
    }
    console.close_write_end();
    console.read_to_end();
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(console.after_filling(),
              "printed in the stop\nprinted once the second run returned\nprinted once both runs returned\n");
}

// A sink that counts its flushes.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    int flushes() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return flushes_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg&) override {}
    void flush_() override { ++flushes_; }

private:
    int flushes_ = 0;
};

// flush_loggers() flushes the program's own loggers as well as the
// library's (a forced quit writes out everything printed).
TEST(FlushLoggers, FlushesTheProgramsOwnLoggersToo) {
    auto sink = std::make_shared<CountingSink>();
    auto own = std::make_shared<spdlog::logger>("norvik.test.own-flush", sink);
    spdlog::register_logger(own);
    get_logger("norvik.test.module-flush")->info("a line");
    flush_loggers();
    EXPECT_EQ(sink->flushes(), 1);
    spdlog::drop("norvik.test.own-flush");
}

// A program's exit() on one thread while threads of its own print through
// every channel (module loggers, a logger made at that moment, log_line, a
// flush of every logger, a capture): the process ends with the status exit() gave, never by a
// signal, wherever in their lines the end meets them. Tried many times in
// child processes, each its own end.
TEST(ProgramEnd, AnExitWhileOtherThreadsPrintEndsTheProcessWithItsStatus) {
    constexpr int kTries = 60;
    constexpr int kStatus = 7;
    std::map<std::string, int> ends;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            std::atomic<long> printed{0};
            for (int thread = 0; thread < 4; ++thread) {
                std::thread([&printed, thread] {
                    for (long line = 0;; ++line) {
                        get_logger("norvik.test.end")->info("line {}", line);
                        get_logger("norvik.test.end." + std::to_string(thread) + "." + std::to_string(line))
                            ->warn("a logger made as the program ends");
                        log_line("a console line");
                        flush_loggers();
                        const LogCapture capture;
                        get_logger("norvik.test.end")->debug("captured");
                        ++printed;
                    }
                }).detach();
            }
            while (printed.load() < 20 * (attempt % 5 + 1)) std::this_thread::yield();
            std::exit(kStatus);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string end = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status));
        ++ends[end];
        EXPECT_EQ(end, "exit " + std::to_string(kStatus)) << "try " << attempt + 1;
    }
    std::string tally;
    for (const auto& [end, count] : ends) tally += " " + end + ": " + std::to_string(count) + ";";
    std::printf("[  NOTE    ] %d tries, ended by%s\n", kTries, tally.c_str());
}

}  // namespace
}  // namespace norvik::utils::logger
