// A library user's program with no trading run (console_printer) that
// prints 2.5 MiB of numbered lines, both output streams on one pipe the test
// does not read at first, and returns from main:
//   - with no paper run, every line waits for the console as any program's
//     output does: nothing is dropped, and the program waits in the middle
//     of its lines until the console reads;
//   - its lines printed inside a paper run's scope do not wait: beyond the
//     room they are dropped and counted, and the program's end writes what
//     was kept, waiting for the console however long it takes; lines
//     printed after the run wait behind the kept ones;
//   - the program's end waits for the console no longer than its bound
//     only while a run's stop is under way (exit() during it) and in a
//     program that keeps its lines all its life (norvik-paper) after its
//     stop.
// And a library user's paper-trading program (chatty_trader) on a
// norvik-sim of its own, its output into a pipe nobody reads:
//   - its run trades on, awaited on the program's own loop as in the
//     blocking form;
//   - its report printed once its Ctrl-C'd run has returned waits for the
//     console, and every line of it arrives.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chatty_line.hpp"
#include "support/child_process.hpp"
#include "support/held_console.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::testing::ChildProcess;
using norvik::testing::TempDir;
using norvik::testing::wait_until;

// 2,500 lines of 1 KiB: more than twice the 1 MiB the keep rule keeps.
constexpr std::uint64_t kLines = 2500;

// A program (console_printer unless told) with both output streams on the
// write end of a pipe of its own, read only when the test asks.
class Printer {
public:
    Printer(const std::string& mode, std::uint64_t after, const fs::path& mark)
        : Printer({NORVIK_CONSOLE_PRINTER, mode, std::to_string(kLines), std::to_string(after), mark.string()},
                  {"NO_COLOR=1", "PATH=/usr/bin:/bin"}) {}
    // `args[0]` is the program's path; `environment` its whole environment.
    Printer(const std::vector<std::string>& args, const std::vector<std::string>& environment,
            const fs::path& cwd = {}) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        read_ = ends[0];
        std::vector<char*> argv, envp;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(ends[1]);
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    ~Printer() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (read_ >= 0) ::close(read_);
    }
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    bool started() const { return pid_ > 0 && read_ >= 0; }
    pid_t pid() const { return pid_; }

    // Whether a thread of the program waits for the console to take a write.
    bool waits_for_the_console() const {
        return norvik::testing::any_thread_waiting_to_write(pid_, STDOUT_FILENO) ||
               norvik::testing::any_thread_waiting_to_write(pid_, STDERR_FILENO);
    }

    // The program's wait status once it has ended, waiting at most `limit`.
    std::optional<int> ended(std::chrono::milliseconds limit) {
        wait_until(
            [&] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            limit);
        return status_;
    }

    // Reads the pipe until no writer is left, at most `limit`; true then.
    bool read_to_end(std::chrono::milliseconds limit) {
        return wait_until([&] { return read_now(); }, limit);
    }
    // Reads what the pipe holds, waiting at most 10 ms for more; true once
    // no writer is left.
    bool read_now() {
        char buffer[65536];
        for (;;) {
            pollfd ready{read_, POLLIN, 0};
            if (::poll(&ready, 1, 10) != 1) return false;
            const ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n == 0) return true;
            if (n < 0) return false;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string& text() const { return text_; }

private:
    pid_t pid_ = -1;
    int read_ = -1;
    std::optional<int> status_;
    std::string text_;
};

std::string mark_of(const fs::path& file) {
    std::error_code missing;
    if (!fs::exists(file, missing)) return "";
    std::string text = TempDir::read(file);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// What the console got: the numbered lines' numbers and phases, in order,
// the counts of dropped lines the notices said, by their place, and any
// other line (a cut one, say).
struct Got {
    std::vector<std::uint64_t> numbers;
    std::vector<std::uint64_t> phases;
    // (numbered lines before it, the count it said)
    std::vector<std::pair<std::size_t, std::uint64_t>> notices;
    std::vector<std::string> others;
};

Got read_lines(const std::string& text) {
    static const std::regex notice("⚠️ ([0-9]+) console lines? dropped while the console did not read "
                                   "\\(at most 1 MiB of lines is kept for it\\)");
    static const std::regex logger_head(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ \\[info\\] norvik\\.test\\.console_printer: ");
    Got got;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch said;
        if (std::regex_match(line, said, notice)) {
            got.notices.emplace_back(got.numbers.size(), std::stoull(said[1].str()));
            continue;
        }
        std::string_view body = line;
        if (std::regex_search(line, said, logger_head)) body.remove_prefix(static_cast<std::size_t>(said.length(0)));
        const std::optional<std::uint64_t> seq = norvik::testing::chatty_number(body);
        // Even lines went to standard output, odd ones through the logger.
        if (!seq || (*seq % 2 == 1) != (body.size() != line.size())) {
            got.others.push_back(line.substr(0, 80));
            continue;
        }
        got.numbers.push_back(*seq);
        got.phases.push_back(body.find(" bar 2 ") != std::string_view::npos ? 2 : 1);
    }
    return got;
}

// Whether numbers[begin, end) are from, from + 1, ... in order.
::testing::AssertionResult consecutive(const std::vector<std::uint64_t>& numbers, std::size_t begin, std::size_t end,
                                       std::uint64_t from) {
    for (std::size_t i = begin; i < end; ++i)
        if (numbers[i] != from + (i - begin))
            return ::testing::AssertionFailure()
                   << "line " << i << " is #" << numbers[i] << ", #" << from + (i - begin) << " expected";
    return ::testing::AssertionSuccess();
}

// No paper run: the program waits in the middle of its lines (the console
// does not read), dropping none; read, the console gets every line, whole,
// in the order printed across both streams, and the program ends with 0.
TEST(ProgramWithoutARun, EveryLineWaitsForTheConsoleAndNoneIsDropped) {
    TempDir tmp;
    const fs::path mark = tmp / "mark.txt";
    Printer printer("plain", 0, mark);
    ASSERT_TRUE(printer.started());
    ASSERT_TRUE(wait_until([&] { return printer.waits_for_the_console(); }, std::chrono::seconds(30)))
        << "the program never waited for its console";
    EXPECT_EQ(mark_of(mark), "") << "the program printed every line though the console did not read";
    ASSERT_TRUE(printer.read_to_end(std::chrono::seconds(60)));
    const std::optional<int> status = printer.ended(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(mark_of(mark), "end");
    const Got got = read_lines(printer.text());
    EXPECT_THAT(got.others, ::testing::IsEmpty());
    EXPECT_THAT(got.notices, ::testing::IsEmpty());
    ASSERT_EQ(got.numbers.size(), kLines);
    EXPECT_TRUE(consecutive(got.numbers, 0, got.numbers.size(), 0));
}

struct RunCase {
    const char* name;
    // Lines printed after the run: they wait behind the kept lines. With
    // none, the program's end writes the kept lines.
    std::uint64_t after;
    // console_printer's mode: a run ("run"), or one whose stop began at its
    // start ("stopped"), the same once it has returned.
    const char* mode = "run";
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ProgramWithARun : public ::testing::TestWithParam<RunCase> {};

// The lines of a paper run return at once though the console does not
// read (the program goes past them), beyond the room dropped and counted.
// Once the run has ended (stopped or not) the program waits for the console to take the
// kept lines (before the lines it prints after the run, or at its end),
// longer than the bound it would have after a stop. Read, the console gets
// the kept lines in order, the count of the dropped ones, then every line
// printed after the run; the program ends with 0.
TEST_P(ProgramWithARun, ItsEndWritesWhatWasKeptWaitingForTheConsole) {
    const std::uint64_t after = GetParam().after;
    TempDir tmp;
    const fs::path mark = tmp / "mark.txt";
    Printer printer(GetParam().mode, after, mark);
    ASSERT_TRUE(printer.started());
    ASSERT_TRUE(wait_until([&] { return !mark_of(mark).empty(); }, std::chrono::seconds(30)))
        << "the run's lines waited for the console";
    ASSERT_TRUE(wait_until([&] { return printer.waits_for_the_console(); }, std::chrono::seconds(10)));
    // Past the bound a stop would have (1 s), the program still waits.
    EXPECT_FALSE(printer.ended(std::chrono::milliseconds(1500)).has_value())
        << "the program ended without writing its kept lines";
    if (after > 0) {
        EXPECT_EQ(mark_of(mark), "printed") << "a line after the run did not wait";
    }
    ASSERT_TRUE(printer.read_to_end(std::chrono::seconds(60)));
    const std::optional<int> status = printer.ended(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(mark_of(mark), "end");

    const Got got = read_lines(printer.text());
    EXPECT_THAT(got.others, ::testing::IsEmpty());
    ASSERT_EQ(got.notices.size(), 1u);
    const auto [kept, dropped] = got.notices.front();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(kept + dropped, kLines) << "the kept lines and the count make up the run's lines";
    // Each line is at most 1,100 bytes with its logger head: the room holds at least this many.
    EXPECT_GE(kept, (std::uint64_t{1} << 20) / 1100) << "fewer lines kept than the room holds";
    ASSERT_EQ(got.numbers.size(), kept + after);
    EXPECT_TRUE(consecutive(got.numbers, 0, kept, 0));
    EXPECT_TRUE(consecutive(got.numbers, kept, got.numbers.size(), kLines));
    for (std::size_t i = 0; i < got.phases.size(); ++i) ASSERT_EQ(got.phases[i], i < kept ? 1u : 2u) << i;
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramWithARun,
                         ::testing::Values(RunCase{"ReturnsRightAfterTheRun", 0}, RunCase{"PrintsAfterTheRun", 200},
                                           RunCase{"ReturnsRightAfterAStoppedRun", 0, "stopped"},
                                           RunCase{"PrintsAfterAStoppedRun", 200, "stopped"}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

struct StopCase {
    const char* name;
    // console_printer's mode: exit() while the run's stop is under way
    // ("stopping"), or a program that keeps its lines all its life, as
    // norvik-paper does, after its run stopped ("paper").
    const char* mode;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ProgramAfterAStop : public ::testing::TestWithParam<StopCase> {};

// The two ends that keep a stop's bound: lines are kept and dropped as in a
// run, and the program's end waits for a console that never reads no
// longer than its bound: it ends by itself with 0. What reached the pipe is
// whole lines, the first ones printed, in order.
TEST_P(ProgramAfterAStop, ItsEndWaitsForTheConsoleNoLongerThanItsBound) {
    TempDir tmp;
    const fs::path mark = tmp / "mark.txt";
    Printer printer(GetParam().mode, 0, mark);
    ASSERT_TRUE(printer.started());
    const std::optional<int> status = printer.ended(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the program waited for its console after a stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(mark_of(mark), "end");
    ASSERT_TRUE(printer.read_to_end(std::chrono::seconds(10)));
    const Got got = read_lines(printer.text());
    EXPECT_THAT(got.others, ::testing::IsEmpty());
    EXPECT_THAT(got.notices, ::testing::IsEmpty());
    EXPECT_FALSE(got.numbers.empty());
    EXPECT_LT(got.numbers.size(), kLines);
    EXPECT_TRUE(consecutive(got.numbers, 0, got.numbers.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramAfterAStop,
                         ::testing::Values(StopCase{"ExitWhileTheRunStillStops", "stopping"},
                                           StopCase{"NorvikPaperAfterItsStop", "paper"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

constexpr const char* kToken = "console-end-SECRET_token";

// What chatty_trader's progress file says: bars its strategy was called
// for, numbered lines printed, and whether its run has returned.
struct Progress {
    long long bars = -1;
    long long lines = -1;
    bool returned = false;
};

// chatty_trader (bot "st" on OGDC and HBL) on a norvik-sim of its own, whose
// market runs at 600 times real speed (a 15-minute bar every 1.5 s), in a
// temporary folder, both its output streams on a pipe of the test's.
class ChattyRun : public ::testing::Test {
protected:
    TempDir tmp;
    const fs::path sim_dir = tmp / "sim";
    const fs::path progress_file = tmp / "progress.txt";
    std::unique_ptr<ChildProcess> sim;

    void TearDown() override {
        if (sim) sim->interrupt(std::chrono::seconds(10));
    }

    void start_sim() {
        sim = std::make_unique<ChildProcess>(
            std::vector<std::string>{NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", sim_dir.string(), "--symbols",
                                     "OGDC,HBL", "--market", "open", "--speed", "600", "--tick-interval", "0.05",
                                     "--seed", "11"},
            norvik::testing::ChildOptions{.environment = norvik::testing::inherited_environment(
                                              {"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                                          .stdout_file = tmp / "sim-console.txt",
                                          .stderr_file = tmp / "sim-console.txt"});
        ASSERT_GT(sim->pid(), 0);
        ASSERT_TRUE(wait_until([&] { return fs::exists(sim_dir / "ready.json"); }, std::chrono::seconds(20)))
            << TempDir::read(tmp / "sim-console.txt");
    }

    // chatty_trader with `options` after its two files.
    std::unique_ptr<Printer> start_chatty(const std::vector<std::string>& options) {
        std::vector<std::string> environment = norvik::testing::exported(TempDir::read(sim_dir / "sim.env"));
        environment.push_back(std::string("ARDENT_TOKEN=") + kToken);
        environment.push_back("NO_COLOR=1");
        environment.push_back("HOME=" + tmp.path().string());
        environment.push_back("PATH=/usr/bin:/bin");
        std::vector<std::string> args = {NORVIK_CHATTY_TRADER, progress_file.string(), (tmp / "printed.txt").string()};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<Printer>(args, environment, tmp.path());
    }

    Progress progress() const {
        std::ifstream said(progress_file);
        Progress p;
        if (!(said >> p.bars >> p.lines)) return Progress{};
        std::string returned;
        p.returned = said >> returned && returned == "returned";
        return p;
    }
};

// chatty_trader's numbered lines in `text`, in order, each whole (a cut or
// mangled one is left out, so that the order and count show it), with the
// bar each was printed at (0: after the run).
std::vector<std::pair<std::uint64_t, std::uint64_t>> chatty_lines(const std::string& text) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> numbered;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::optional<std::uint64_t> seq = norvik::testing::chatty_number(line);
        if (!seq) continue;
        const std::size_t bar_at = line.find(" bar ") + 5;
        numbered.emplace_back(*seq, std::stoull(line.substr(bar_at, line.find(' ', bar_at) - bar_at)));
    }
    return numbered;
}

struct AwaitCase {
    const char* name;
    bool awaited;
};

void PrintTo(const AwaitCase& c, std::ostream* os) { *os << c.name; }

class PaperRunBehindAPipeNobodyReads : public ChattyRun, public ::testing::WithParamInterface<AwaitCase> {};

// A strategy printing 40 lines of 1 KiB a bar, both output streams into a
// pipe nobody reads: the run goes on handling bars far past what the pipe
// holds (a line that waited for its console would hold the run's loop in
// its second bar for good), awaited on the program's own loop as in the
// blocking form. Stopped (awaited: by the program's own signal set) and
// read, the console gets the first six bars' lines whole and in order, none
// missing, and the program ends with 0.
TEST_P(PaperRunBehindAPipeNobodyReads, TradesOnAwaitedOrBlocking) {
    constexpr int kLinesPerBar = 40;
    constexpr long long kBars = 6;
    constexpr std::size_t kFirstBarsLines = kBars * kLinesPerBar;
    ASSERT_NO_FATAL_FAILURE(start_sim());
    std::vector<std::string> options = {"--lines-per-bar", std::to_string(kLinesPerBar)};
    if (GetParam().awaited) options.push_back("--awaited");
    const std::unique_ptr<Printer> chatty = start_chatty(options);
    ASSERT_TRUE(chatty->started());
    EXPECT_TRUE(wait_until([&] { return progress().bars >= kBars; }, std::chrono::seconds(120)))
        << "bars handled: " << progress().bars
        << "; the program waits for its console: " << chatty->waits_for_the_console();
    ::kill(chatty->pid(), SIGINT);
    ASSERT_TRUE(chatty->read_to_end(std::chrono::seconds(60)));
    const std::optional<int> status = chatty->ended(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::vector<std::uint64_t> numbers;
    for (const auto& [seq, bar] : chatty_lines(chatty->text())) numbers.push_back(seq);
    ASSERT_GE(numbers.size(), kFirstBarsLines);
    EXPECT_TRUE(consecutive(numbers, 0, kFirstBarsLines, 0));
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_LT(numbers[i - 1], numbers[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Forms, PaperRunBehindAPipeNobodyReads,
                         ::testing::Values(AwaitCase{"Blocking", false}, AwaitCase{"Awaited", true}),
                         [](const ::testing::TestParamInfo<AwaitCase>& info) { return std::string(info.param.name); });

// A program whose paper run was stopped by Ctrl-C prints its report (5,000
// lines of 1 KiB) once the run has returned, into a pipe read 2 s later:
// the stopped run gave the console back, so the report's lines wait for it
// as any program's do (the program still waits 2 s on, past the bound of a
// stop's end), and once read every line arrives, whole and in order; the
// program ends with 0.
TEST_F(ChattyRun, AReportPrintedAfterAStoppedRunReachesAConsoleReadLate) {
    constexpr std::uint64_t kReport = 5000;
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const std::unique_ptr<Printer> chatty = start_chatty({"--lines-per-bar", "1", "--after", std::to_string(kReport)});
    ASSERT_TRUE(chatty->started());
    ASSERT_TRUE(wait_until(
        [&] {
            chatty->read_now();
            return progress().bars >= 1;
        },
        std::chrono::seconds(60)))
        << chatty->text();
    // From here the pipe is not read until 2 s after the program waits for it.
    ::kill(chatty->pid(), SIGINT);
    ASSERT_TRUE(wait_until([&] { return progress().returned; }, std::chrono::seconds(30)))
        << "the run did not return after its stop";
    ASSERT_TRUE(wait_until([&] { return chatty->waits_for_the_console(); }, std::chrono::seconds(10)))
        << "the report did not wait for the console";
    EXPECT_FALSE(chatty->ended(std::chrono::seconds(2)).has_value()) << "the program ended without writing its report";
    ASSERT_TRUE(chatty->read_to_end(std::chrono::seconds(60)));
    const std::optional<int> status = chatty->ended(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::vector<std::uint64_t> report;
    for (const auto& [seq, bar] : chatty_lines(chatty->text()))
        if (bar == 0) report.push_back(seq);
    ASSERT_EQ(report.size(), kReport) << "of the report's lines";
    // Numbered on from the run's lines.
    EXPECT_TRUE(consecutive(report, 0, report.size(), static_cast<std::uint64_t>(progress().lines)));
}

}  // namespace
