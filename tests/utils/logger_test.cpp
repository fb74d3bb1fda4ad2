#include "norvik/utils/logger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "norvik/utils/exceptions.hpp"
#include "support/held_console.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace norvik::utils::logger {
namespace {

using norvik::testing::ScopedEnv;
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

// While it lives, standard output is the write end of a pipe of 4 KiB that
// nobody reads (a console that stopped reading), filled up, and SIGUSR1 has
// a handler installed without SA_RESTART, as a program's own handler may be:
// the signal cuts a write it meets (EINTR).
class HeldStandardOutput {
public:
    HeldStandardOutput() {
        struct sigaction cut {};
        cut.sa_handler = [](int) {};
        ::sigemptyset(&cut.sa_mask);
        ::sigaction(SIGUSR1, &cut, &previous_);
        std::fflush(stdout);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        read_ = ends[0];
        saved_ = ::dup(STDOUT_FILENO);
        filled_ = norvik::testing::shrink_pipe(ends[1])
                      ? norvik::testing::fill_pipe("/proc/self/fd/" + std::to_string(ends[1]), 'f')
                      : 0;
        ready_ = saved_ >= 0 && filled_ == norvik::testing::kHeldConsoleBytes &&
                 ::dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO;
        ::close(ends[1]);
    }
    ~HeldStandardOutput() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
        if (read_ >= 0) ::close(read_);
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    HeldStandardOutput(const HeldStandardOutput&) = delete;
    HeldStandardOutput& operator=(const HeldStandardOutput&) = delete;

    bool ready() const { return ready_; }
    // The console reads again: the `bytes` bytes after the filling, read
    // for at most a few seconds.
    std::string read_after_filling(std::size_t bytes) {
        std::string text;
        char buffer[8192];
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
        norvik::testing::wait_until(
            [&] {
                const ssize_t n = ::read(read_, buffer, sizeof buffer);
                if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
                return text.size() >= filled_ + bytes;
            },
            std::chrono::seconds(5));
        return text.substr(std::min(text.size(), filled_));
    }

private:
    struct sigaction previous_ {};
    int read_ = -1;
    int saved_ = -1;
    std::size_t filled_ = 0;
    bool ready_ = false;
};

// A console that stopped reading holds the line's write; signals that cut
// it meanwhile do not lose it, repeat it or keep the next line from the
// console once it reads again.
TEST(ConsoleThatStoppedReading, GetsEachLineWholeAndOnceThroughSignalsThatCutTheHeldWrite) {
    HeldStandardOutput console;
    ASSERT_TRUE(console.ready());
    std::atomic<pid_t> tid{0};
    std::thread writer([&tid] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        log_line("📊 Bar closed: OGDC @ 2025-06-02 10:15:00 UTC");
        print_line("second line");
    });
    // Three cuts, each once the write is held again.
    const auto held = [&tid] {
        return tid != 0 && norvik::testing::held_waiting_to_write(::getpid(), tid, STDOUT_FILENO);
    };
    bool cut = true;
    for (int i = 0; i < 3 && cut; ++i) {
        cut = norvik::testing::wait_until(held, std::chrono::seconds(5));
        if (!cut) break;
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string expected = "📊 Bar closed: OGDC @ 2025-06-02 10:15:00 UTC\nsecond line\n";
    const std::string text = console.read_after_filling(expected.size());
    writer.join();
    EXPECT_TRUE(cut) << "the write was not held";
    EXPECT_EQ(text, expected);
}

// A stop begins while a console that stopped reading holds a line's writer:
// the writer returns at once, its line kept; a later line returns at once
// too; a drain with little time leaves them kept. Once the console reads
// again, the drain writes both, whole, once and in order. Run in a child
// process, as a stop lasts for the rest of the process; the child reports
// each step on a pipe of its own.
TEST(ConsoleThatStoppedReading, AfterAStopNoLineWaitsForItAndEachReachesItOnceItReads) {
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
        std::atomic<pid_t> tid{0};
        std::thread writer([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            log_line("first line");
        });
        if (!norvik::testing::wait_until(
                [&] { return tid != 0 && norvik::testing::held_waiting_to_write(::getpid(), tid, STDOUT_FILENO); },
                std::chrono::seconds(5)))
            ::_exit(1);
        say('h');
        begin_console_stop();
        writer.join();
        say('r');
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
    EXPECT_EQ(steps, "hrsk") << "h: held, r: the held writer returned, s: a later line returned, k: lines kept";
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

}  // namespace
}  // namespace norvik::utils::logger
