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
//   - after a stop, the program's end waits for the console no longer than
//     its bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chatty_line.hpp"
#include "support/held_console.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::testing::TempDir;
using norvik::testing::wait_until;

// 2,500 lines of 1 KiB: more than twice the 1 MiB the keep rule keeps.
constexpr std::uint64_t kLines = 2500;

// console_printer with both output streams on the write end of a pipe of
// its own, read only when the test asks.
class Printer {
public:
    Printer(const std::string& mode, std::uint64_t after, const fs::path& mark) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        read_ = ends[0];
        const std::vector<std::string> args = {NORVIK_CONSOLE_PRINTER, mode, std::to_string(kLines),
                                               std::to_string(after), mark.string()};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            const char* const environment[] = {"NO_COLOR=1", "PATH=/usr/bin:/bin", nullptr};
            ::execve(argv[0], argv.data(), const_cast<char* const*>(environment));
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
        return wait_until(
            [&] {
                char buffer[65536];
                for (;;) {
                    pollfd ready{read_, POLLIN, 0};
                    if (::poll(&ready, 1, 10) != 1) return false;
                    const ssize_t n = ::read(read_, buffer, sizeof buffer);
                    if (n == 0) return true;
                    if (n < 0) return false;
                    text_.append(buffer, static_cast<std::size_t>(n));
                }
            },
            limit);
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
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ProgramWithARun : public ::testing::TestWithParam<RunCase> {};

// The lines of a paper run return at once though the console does not
// read (the program goes past them), beyond the room dropped and counted.
// Once the run has ended the program waits for the console to take the
// kept lines (before the lines it prints after the run, or at its end),
// longer than the bound it would have after a stop. Read, the console gets
// the kept lines in order, the count of the dropped ones, then every line
// printed after the run; the program ends with 0.
TEST_P(ProgramWithARun, ItsEndWritesWhatWasKeptWaitingForTheConsole) {
    const std::uint64_t after = GetParam().after;
    TempDir tmp;
    const fs::path mark = tmp / "mark.txt";
    Printer printer("run", after, mark);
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
                         ::testing::Values(RunCase{"ReturnsRightAfterTheRun", 0}, RunCase{"PrintsAfterTheRun", 200}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// After a stop, lines are kept and dropped as in a run, and the program's
// end waits for a console that never reads no longer than its bound: it
// ends by itself with 0. What reached the pipe is whole lines, the first
// ones printed, in order.
TEST(ProgramAfterAStop, ItsEndWaitsForTheConsoleNoLongerThanItsBound) {
    TempDir tmp;
    const fs::path mark = tmp / "mark.txt";
    Printer printer("stop", 0, mark);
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

}  // namespace
