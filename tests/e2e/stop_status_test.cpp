// End to end: what norvik-paper's exit status and last lines tell of its
// stop, both programs started as users start them (norvik-paper on
// norvik-sim, whose market runs at 600 times real speed).
//
// StopStatus, a table: a run trades, then, at its stop,
//   - nothing in the way: exit status 0;
//   - the disk full for the account file: the file cannot be written, the
//     stop says so (the account book's "Failed to save account state" line),
//     and the program exits 3 with a last line naming the account file,
//     whose last save stays whole;
//   - the store renamed while the run trades, and the disk full for its
//     close: the account file (small) is written, the store's close can
//     neither fold its log into the renamed file nor save its book beside
//     the old name and says so, and the program exits 3 with a last line
//     naming the store's book.
// A full disk is a file-size limit (RLIMIT_FSIZE) set on the running program
// with prlimit(2) just after the stop signal, the program started with
// SIGXFSZ ignored so that a write past the limit fails (EFBIG) as a write to
// a full disk fails (ENOSPC) instead of ending the program. Its output goes
// through a FIFO, which the limit does not cover.
//
// ForcedQuit: another process holds the store's write lock when the run
// gets SIGINT, so the stop waits for it to record its account save; a
// second SIGINT (from the test, as the first: once the window in which one
// sender's second signal is the same stop has passed) then forces the quit.
// With standard output sent to a file, the file holds the stop's lines up to
// the quit and one line saying that
// the stop was forced and what it had not saved (the store's record of the
// account save); the session's end is recorded, and the program ends by
// SIGINT (a shell's status 130).
//
// StopOnAHeldConsole, one SIGINT or one SIGTERM: the program's standard
// output is a pipe of 4 KiB that stops being read while the run trades (its
// diagnostics on standard error go to a file, so that the write held is one
// of its lines): the test fills what is left of it and waits until a thread
// of the run waits to write to it; then the signal, the console still not
// read. The program exits 0 within the bound docs/stop-and-console.md gives (10 s), the account
// file saved after the signal: the stop and its saves do not wait for the
// console.
//
// ForcedQuitOnAHeldConsole: the same held console, and another process
// holding the store's write lock, so that the stop, once it has written the
// account file, waits for the lock to record that save; a second SIGINT then
// forces the quit. Read at once after the second signal, the console gets
// the forced quit's line, whole and once, after the stop's lines; never
// read, the program still ends by SIGINT within the forced quit's bound.
//
// OneSignalSentTwice: SIGINT twice, from GNU timeout, from a peer that
// signals the program and then its process group, or from two senders, at
// one moment (one stop, exit status 0), or half a second apart and more
// (the forced quit); see the table.
//
// OneUserAction, on a pseudo-terminal with an interactive bash, as a user
// runs it: one Ctrl-C on a run under `timeout` (with and without
// --foreground), or the terminal window closed with the run its foreground
// job, is one stop; a second Ctrl-C once the stop is under way forces the
// quit; see the table.
//
// StopNotice: a stop whose run's loop a fill holds, waiting for another
// process's lock on the store, says within half a second that it is under
// way; one that nothing holds says nothing more than its own lines.
//
// PaperRun.TradingGoesOnWhileTheConsoleDoesNotRead and
// PaperRun.AConsoleThatDoesNotReadForLongerThanItsRoomIsToldWhatItMissed:
// both output streams on one pipe that stops being read while the run
// trades, within the lines the console keeps for it and, under a library
// user's program far chattier than norvik-paper (chatty_trader), for longer
// than that room.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/run_bounds.hpp"
#include "chatty_line.hpp"
#include "support/child_process.hpp"
#include "support/held_console.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::testing::ChildProcess;
using norvik::testing::count_of;
using norvik::testing::exported;
using norvik::testing::inherited_environment;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "stop-status-SECRET_token";

// A program's output through a FIFO, copied by a thread of its own.
class FifoOutput {
public:
    explicit FifoOutput(fs::path fifo) : path_(std::move(fifo)) {
        if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) thread_ = std::thread([this] { drain(); });
    }
    ~FifoOutput() { finish(); }
    FifoOutput(const FifoOutput&) = delete;
    FifoOutput& operator=(const FifoOutput&) = delete;

    bool open() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }
    std::string text() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Once the program has ended: reads what is left, then stops.
    void finish() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void drain() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // 0: no writer (yet, or any more); -1: a writer, nothing to read.
            if (stopping_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    fs::path path_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Sets the file-size limit of the process `pid` to `bytes` (its hard limit
// kept).
bool limit_file_size(pid_t pid, rlim_t bytes) {
    struct rlimit current {};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &current) != 0) return false;
    struct rlimit limited = current;
    limited.rlim_cur = bytes;
    return ::prlimit(pid, RLIMIT_FSIZE, &limited, nullptr) == 0;
}

// Whether the store's record of the last account save covers its last
// trade (read without taking any lock).
bool account_save_recorded(const fs::path& store) {
    try {
        SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
        const long long last = db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM trades").getInt64();
        SQLite::Statement mark(db, "SELECT value FROM meta WHERE key = 'account_saved_trade_id'");
        return mark.executeStep() && mark.getColumn(0).getInt64() == last;
    } catch (const std::exception&) {
        return false;
    }
}

// SIGXFSZ ignored for its scope: children started meanwhile inherit that.
class SigxfszIgnored {
public:
    SigxfszIgnored() : previous_(std::signal(SIGXFSZ, SIG_IGN)) {}
    ~SigxfszIgnored() { std::signal(SIGXFSZ, previous_); }
    SigxfszIgnored(const SigxfszIgnored&) = delete;
    SigxfszIgnored& operator=(const SigxfszIgnored&) = delete;

private:
    void (*previous_)(int);
};

// The files of `folder` whose names end with `suffix`.
std::vector<fs::path> files_in(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().ends_with(suffix)) found.push_back(it->path());
    return found;
}

// A run of norvik-paper (bot "st", sma_momentum on OGDC and HBL) against a
// norvik-sim of its own, in a temporary folder.
class PaperRun : public ::testing::Test {
protected:
    TempDir tmp;
    const fs::path sim_dir = tmp / "sim";
    const fs::path store = tmp / "user_data/portfolios/st.db";
    std::unique_ptr<ChildProcess> sim;
    std::unique_ptr<ChildProcess> paper;

    void TearDown() override {
        if (sim) sim->interrupt(std::chrono::seconds(10));
    }

    void start_sim() {
        sim = std::make_unique<ChildProcess>(
            std::vector<std::string>{NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", sim_dir.string(), "--symbols",
                                     "OGDC,HBL", "--market", "open", "--speed", "600", "--tick-interval", "0.05",
                                     "--seed", "11"},
            norvik::testing::ChildOptions{
                .environment = inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                .stdout_file = tmp / "sim-console.txt",
                .stderr_file = tmp / "sim-console.txt"});
        ASSERT_GT(sim->pid(), 0);
        ASSERT_TRUE(wait_until([&] { return fs::exists(sim_dir / "ready.json"); }, std::chrono::seconds(20)))
            << TempDir::read(tmp / "sim-console.txt");
    }

    // norvik-paper's command line, and its environment.
    static std::vector<std::string> paper_command() {
        return {NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config", R"({"ma_period": 3})",
                "--symbols",          "OGDC,HBL",   "--bot-id", "st",       "--log-dir",          "logs"};
    }
    std::vector<std::string> paper_environment() const {
        std::vector<std::string> environment = exported(TempDir::read(sim_dir / "sim.env"));
        environment.push_back(std::string("ARDENT_TOKEN=") + kToken);
        environment.push_back("NO_COLOR=1");
        environment.push_back("HOME=" + tmp.path().string());
        environment.push_back("PATH=/usr/bin:/bin");
        return environment;
    }

    // Starts the run with both output streams into `output` (a file or a
    // FIFO), or standard error into `errors` when given; through `launcher`
    // when given (a program and its arguments, norvik-paper's command line
    // after them): `paper` is then the launcher.
    void start_paper(const fs::path& output, const fs::path& errors = {},
                     const std::vector<std::string>& launcher = {}) {
        const std::vector<std::string> environment = paper_environment();
        std::vector<std::string> command = launcher;
        for (const std::string& word : paper_command()) command.push_back(word);
        paper = std::make_unique<ChildProcess>(
            command,
            norvik::testing::ChildOptions{
                .environment = environment,
                .cwd = tmp.path(),
                .stdout_file = output,
                .stderr_file = errors.empty() ? output : errors});
        ASSERT_GT(paper->pid(), 0);
    }

    // Another process takes the store's write lock with every fill saved
    // (its line, in `lock_log`, gives the last trade and the store's record
    // of the last account save, read inside its transaction): while the lock
    // lasts no fill is placed, so from then on only the stop writes the
    // account file. Taken again when a fill came just before it.
    // `meanwhile` runs at each look (a test reading the run's console).
    void hold_store_lock(std::unique_ptr<ChildProcess>& locker, const fs::path& lock_log,
                         const std::function<void()>& meanwhile = [] {}, const std::string& hold_seconds = "60") {
        for (int attempt = 0; attempt < 5; ++attempt) {
            ASSERT_TRUE(wait_until(
                [&] {
                    meanwhile();
                    return account_save_recorded(store);
                },
                std::chrono::seconds(10)));
            locker = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/python3", NORVIK_WRITE_LOCK_SCRIPT, store.string(), hold_seconds,
                                         "at-once"},
                norvik::testing::ChildOptions{.environment = inherited_environment({}, {}),
                                              .stdout_file = lock_log,
                                              .stderr_file = tmp / "write-lock-err.txt"});
            ASSERT_TRUE(wait_until(
                [&] {
                    meanwhile();
                    return TempDir::read(lock_log).find('\n') != std::string::npos;
                },
                std::chrono::seconds(20)))
                << TempDir::read(tmp / "write-lock-err.txt");
            std::istringstream said(TempDir::read(lock_log));
            std::string word;
            long long last_trade = -1, mark = -2;
            said >> word >> last_trade >> mark;
            if (word == "locked" && last_trade == mark) return;
            locker->signal(SIGKILL);
            locker->wait(std::chrono::seconds(5));
            locker.reset();
        }
        FAIL() << "no moment without an unsaved fill";
    }

    // The run's account file, once written (the account timer saves a
    // fill within a second); an assertion fails when there is not exactly
    // one.
    void account_file(fs::path& file) {
        const fs::path folder = tmp / "user_data/accounts";
        wait_until([&] { return !files_in(folder, "-st.json").empty(); }, std::chrono::seconds(10));
        const std::vector<fs::path> accounts = files_in(folder, "-st.json");
        ASSERT_EQ(accounts.size(), 1u);
        file = accounts.front();
    }
};

constexpr const char* kFill = "✅ [strategy_bar_close] ";
constexpr const char* kNotSaved = "Paper trading stopped, but its stop could not save ";

struct StopCase {
    const char* name;
    // The store renamed to st-old.db just before the stop signal (the run
    // has filled orders, which its log holds).
    bool rename_store;
    // The file-size limit set just after the stop signal; none: no limit.
    std::optional<rlim_t> file_size_limit;
    int status;
    // In the program's output, each once (<account file> is the account
    // file's path as the program shows it).
    std::vector<std::string> said;
    // Nowhere in its output.
    std::vector<std::string> not_said;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopStatus : public PaperRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopStatus, TheExitStatusSaysWhetherTheStopSavedTheAccountFileAndTheBook) {
    const StopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const SigxfszIgnored sigxfsz_ignored;
    FifoOutput output(tmp / "paper-output.fifo");
    ASSERT_TRUE(output.open());
    ASSERT_NO_FATAL_FAILURE(start_paper(output.path()));
    ASSERT_TRUE(wait_until([&] { return count_of(output.text(), kFill) >= 1; }, std::chrono::seconds(60)))
        << output.text();
    fs::path account;
    ASSERT_NO_FATAL_FAILURE(account_file(account));
    // The fills saved (the file, then the store's record): an account save
    // of the run's loop is then not under way when the limit comes (its
    // failure would end the run as a failed one, status 1).
    ASSERT_TRUE(wait_until([&] { return account_save_recorded(store); }, std::chrono::seconds(10)));
    if (c.rename_store) fs::rename(store, tmp / "user_data/portfolios/st-old.db");
    const std::string account_before = TempDir::read(account);
    // The limit right after the signal: the stop's writes come after the
    // run's loop has wound down (ms later), and no trading step meets it.
    paper->signal(SIGINT);
    if (c.file_size_limit) {
        EXPECT_TRUE(limit_file_size(paper->pid(), *c.file_size_limit));
    }
    const std::optional<int> ended = paper->wait(std::chrono::seconds(30));
    const int status = ended && WIFEXITED(*ended) ? WEXITSTATUS(*ended) : -1;
    output.finish();
    const std::string text = output.text();
    EXPECT_EQ(status, c.status) << text;
    const std::string shown_account = "user_data/accounts/" + account.filename().string();
    for (std::string line : c.said) {
        if (const auto at = line.find("<account file>"); at != std::string::npos)
            line.replace(at, 14, shown_account);
        EXPECT_EQ(count_of(text, line), 1u) << line << "\n---\n" << text;
    }
    for (const std::string& line : c.not_said) EXPECT_THAT(text, Not(HasSubstr(line)));
    // Whatever the stop could not write, the account file's last save stays whole.
    const norvik::core::json::Json saved = norvik::core::json::parse(TempDir::read(account));
    EXPECT_TRUE(saved.contains("cash")) << TempDir::read(account);
    if (c.file_size_limit && !c.rename_store) {
        EXPECT_EQ(TempDir::read(account), account_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopStatus,
    ::testing::Values(
        StopCase{.name = "Clean",
                 .rename_store = false,
                 .file_size_limit = std::nullopt,
                 .status = 0,
                 .said = {"Trading session stopped\n"},
                 .not_said = {kNotSaved, "Failed to save account state"}},
        StopCase{.name = "AccountFileOnAFullDisk",
                 .rename_store = false,
                 .file_size_limit = 64,
                 .status = 3,
                 .said = {"[WARN] Failed to save account state to <account file>: ",
                          std::string(kNotSaved) + "the account file <account file> (see the lines above); exit "
                                                   "status 3\n"},
                 .not_said = {"the portfolio store's book"}},
        StopCase{.name = "RenamedStoreOnAFullDisk",
                 .rename_store = true,
                 .file_size_limit = 2048,
                 .status = 3,
                 .said = {"portfolio store user_data/portfolios/st.db was moved or deleted while this run held it: "
                          "the file it held, now ",
                          "and its book could not be saved beside user_data/portfolios/st.db (",
                          std::string(kNotSaved) + "the portfolio store's book (see the lines above); exit status "
                                                   "3\n"},
                 .not_said = {"Failed to save account state to", "the account file user_data"}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The last line of the bot's session registry, as JSON.
norvik::core::json::Json last_session_record(const fs::path& registry) {
    std::istringstream lines(TempDir::read(registry));
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) last = line;
    return norvik::core::json::parse(last);
}

// Whether the account file's last save (its "last_update") came after
// `unix_micros`.
bool written_after(const fs::path& account, std::int64_t unix_micros) {
    try {
        const norvik::core::json::Json saved = norvik::core::json::parse(TempDir::read(account));
        const std::optional<norvik::core::DateTime> at =
            norvik::core::DateTime::parse_iso(saved.at("last_update").get<std::string>());
        return at && at->unix_micros() > unix_micros;
    } catch (const std::exception&) {
        return false;  // read while being replaced
    }
}

// A second stop signal from the process that sent the first (the test's)
// counts as one of its own only when it comes kSameStopWindow or more after
// the program took the first. Called once the program showed that it took
// the first (sent at `first_sent`), this waits out the window from the
// sending with a second to spare for the first's delivery; the stop,
// whose saves wait up to 6 s of its signal, still waits then.
void wait_out_same_stop_window(std::chrono::steady_clock::time_point first_sent) {
    std::this_thread::sleep_until(first_sent + norvik::core::run_bounds::kSameStopWindow + std::chrono::seconds(1));
}

using ForcedQuit = PaperRun;

TEST_F(ForcedQuit, KeepsTheLinesBeforeItAndSaysWhatTheStopHadNotSaved) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const fs::path out = tmp / "paper-out.txt", lock_log = tmp / "write-lock.txt";
    ASSERT_NO_FATAL_FAILURE(start_paper(out));
    ASSERT_TRUE(wait_until([&] { return count_of(TempDir::read(out), kFill) >= 1; }, std::chrono::seconds(60)))
        << TempDir::read(out);
    fs::path account;
    ASSERT_NO_FATAL_FAILURE(account_file(account));
    std::unique_ptr<ChildProcess> locker;
    ASSERT_NO_FATAL_FAILURE(hold_store_lock(locker, lock_log));

    // At once the first signal: the stop ends the session, writes the
    // account file, then waits (up to 6 s from the signal) for the lock to
    // record that save.
    const std::int64_t signalled =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto first_sent = std::chrono::steady_clock::now();
    paper->signal(SIGINT);
    ASSERT_TRUE(wait_until([&] { return count_of(TempDir::read(out), "Session ended: ") == 1; },
                           std::chrono::seconds(15)))
        << TempDir::read(out);
    // The stop's write of the account file: the one after that line (the
    // run's loop, which saves fills on a timer, has ended then).
    ASSERT_TRUE(wait_until([&] { return written_after(account, signalled); }, std::chrono::seconds(6)))
        << TempDir::read(out);
    wait_out_same_stop_window(first_sent);
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(std::chrono::seconds(10));
    locker->signal(SIGKILL);
    locker->wait(std::chrono::seconds(5));

    const std::string text = TempDir::read(out);
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status << "\n" << text;
    const std::string forced =
        "⚠️ Stop forced by a second stop signal: quitting before the stop finished; not yet saved: the portfolio "
        "store's record of the account save (the account file user_data/accounts/" +
        account.filename().string() + " was saved); the session's end was recorded\n";
    EXPECT_EQ(count_of(text, forced), 1u) << text;
    // The lines before it are there, in order.
    const auto stopped = text.find("Trading session stopped\n"), ended = text.find("Session ended: ");
    ASSERT_NE(stopped, std::string::npos) << text;
    ASSERT_NE(ended, std::string::npos) << text;
    EXPECT_LT(stopped, ended);
    EXPECT_LT(ended, text.find(forced));
    EXPECT_LT(text.find(kFill), stopped);
    EXPECT_THAT(text, Not(HasSubstr("Paper trading stopped by user.")));

    const std::vector<fs::path> registries = files_in(tmp / "logs/st", "sessions.jsonl");
    ASSERT_EQ(registries.size(), 1u);
    const norvik::core::json::Json session = last_session_record(registries.front());
    EXPECT_TRUE(session["end_time"].is_string()) << session.dump();
}

// A console that stops reading: a FIFO of the pipe's least size, read by
// the test only when it asks.
class HeldConsole {
public:
    explicit HeldConsole(fs::path fifo) : path_(std::move(fifo)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) return;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0 && !norvik::testing::shrink_pipe(fd_)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~HeldConsole() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldConsole(const HeldConsole&) = delete;
    HeldConsole& operator=(const HeldConsole&) = delete;

    bool open() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }
    const std::string& text() const { return text_; }

    // Reads what the pipe holds now; true once no writer is left.
    bool read_now() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                text_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            return n == 0;
        }
    }
    // Reads until no writer is left, for at most `limit`; true if none is.
    bool read_to_end(std::chrono::milliseconds limit) { return wait_until([&] { return read_now(); }, limit); }

    // Stops reading: fills what is left of the pipe with line breaks, so
    // that the program's next write waits for a read (its writes of a line,
    // at most 4 KiB, are whole, never split around these). True if full.
    bool hold() {
        filled_ += norvik::testing::fill_pipe(path_, '\n');
        int held = 0;
        return ::ioctl(fd_, FIONREAD, &held) == 0 && held == static_cast<int>(norvik::testing::kHeldConsoleBytes);
    }
    // The line breaks hold() has put in the pipe so far (text() has them
    // among the program's lines).
    std::size_t filled() const { return filled_; }

private:
    fs::path path_;
    int fd_ = -1;
    std::size_t filled_ = 0;
    std::string text_;
};

// Whether a thread of `pid` waits for its standard output to take a write.
bool waiting_for_stdout(pid_t pid) { return norvik::testing::any_thread_waiting_to_write(pid, STDOUT_FILENO); }

// The time now, in microseconds since the epoch (an account file's
// last_update is compared with it).
std::int64_t unix_micros_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The bound docs/stop-and-console.md gives: a stop signal ends the run within 10 s of it.
constexpr std::chrono::seconds kStopBound{10};

struct HeldStopCase {
    const char* name;
    int signal;
};

void PrintTo(const HeldStopCase& c, std::ostream* os) { *os << c.name; }

class StopOnAHeldConsole : public PaperRun, public ::testing::WithParamInterface<HeldStopCase> {};

TEST_P(StopOnAHeldConsole, EndsWithinTheBoundWithTheAccountFileSaved) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    HeldConsole console(tmp / "console.fifo");
    ASSERT_TRUE(console.open());
    ASSERT_NO_FATAL_FAILURE(start_paper(console.path(), tmp / "paper-err.txt"));
    // A fill, and the account file it was saved in, the console read.
    ASSERT_TRUE(wait_until(
        [&] {
            console.read_now();
            return count_of(console.text(), kFill) >= 1 && !files_in(tmp / "user_data/accounts", "-st.json").empty();
        },
        std::chrono::seconds(60)))
        << console.text();
    fs::path account;
    ASSERT_NO_FATAL_FAILURE(account_file(account));
    // The console stops reading, and the run waits for it.
    ASSERT_TRUE(console.hold());
    ASSERT_TRUE(wait_until([&] { return waiting_for_stdout(paper->pid()); }, std::chrono::seconds(30)))
        << "the run never waited for the console";
    const std::int64_t signalled = unix_micros_now();
    paper->signal(GetParam().signal);
    const std::optional<int> status = paper->wait(kStopBound);
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() << " s after the signal\n"
                                    << TempDir::read(tmp / "paper-err.txt");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_TRUE(written_after(account, signalled)) << TempDir::read(account);
    // What the console took before the stop is whole lines.
    console.read_to_end(std::chrono::seconds(1));
    EXPECT_TRUE(console.text().empty() || console.text().back() == '\n');
}

INSTANTIATE_TEST_SUITE_P(Signals, StopOnAHeldConsole,
                         ::testing::Values(HeldStopCase{"Sigint", SIGINT}, HeldStopCase{"Sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<HeldStopCase>& info) {
                             return std::string(info.param.name);
                         });

struct HeldConsoleCase {
    const char* name;
    // Whether the console is read again right after the second signal.
    bool read_again;
};

void PrintTo(const HeldConsoleCase& c, std::ostream* os) { *os << c.name; }

class ForcedQuitOnAHeldConsole : public PaperRun, public ::testing::WithParamInterface<HeldConsoleCase> {};

TEST_P(ForcedQuitOnAHeldConsole, ItsLineReachesTheConsoleOnceItReadsAndTheQuitKeepsItsBound) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    HeldConsole console(tmp / "console.fifo");
    ASSERT_TRUE(console.open());
    ASSERT_NO_FATAL_FAILURE(start_paper(console.path(), tmp / "paper-err.txt"));
    // A fill, and the account file it was saved in, the console read.
    ASSERT_TRUE(wait_until(
        [&] {
            console.read_now();
            return count_of(console.text(), kFill) >= 1 && !files_in(tmp / "user_data/accounts", "-st.json").empty();
        },
        std::chrono::seconds(60)))
        << console.text();
    fs::path account;
    ASSERT_NO_FATAL_FAILURE(account_file(account));
    std::unique_ptr<ChildProcess> locker;
    const fs::path lock_log = tmp / "write-lock.txt";
    ASSERT_NO_FATAL_FAILURE(hold_store_lock(locker, lock_log, [&] { console.read_now(); }));
    // The console stops reading.
    ASSERT_TRUE(console.hold());
    ASSERT_TRUE(wait_until([&] { return waiting_for_stdout(paper->pid()); }, std::chrono::seconds(30)))
        << "the run never waited for the console";
    const std::int64_t signalled = unix_micros_now();
    const auto first_sent = std::chrono::steady_clock::now();
    paper->signal(SIGINT);
    // The stop writes the account file though the console holds its lines,
    // then waits for the lock to record that save. Within the stop's bound:
    // a loaded machine may take seconds to get there.
    ASSERT_TRUE(wait_until([&] { return written_after(account, signalled); }, kStopBound))
        << "the account file was not written within " << kStopBound.count() << " s of the signal";
    wait_out_same_stop_window(first_sent);
    paper->signal(SIGINT);

    std::optional<int> status;
    if (GetParam().read_again) {
        EXPECT_TRUE(console.read_to_end(std::chrono::seconds(15)));
        status = paper->wait(std::chrono::seconds(5));
    } else {
        status = paper->wait(std::chrono::seconds(10));
        console.read_to_end(std::chrono::seconds(1));
    }
    locker->signal(SIGKILL);
    locker->wait(std::chrono::seconds(5));
    const std::string& text = console.text();
    ASSERT_TRUE(status.has_value()) << "still running 10 s after the second signal\n" << text;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status << "\n" << text;
    if (GetParam().read_again) {
        // Once, whole, on a line of its own, after the stop's lines.
        const std::string forced = "⚠️ Stop forced by a second stop signal: quitting before the stop finished";
        ASSERT_EQ(count_of(text, forced), 1u) << text;
        const std::size_t start = text.find(forced);
        EXPECT_EQ(text[start - 1], '\n');
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_THAT(text.substr(start, end - start), HasSubstr("the session's end")) << text;
        EXPECT_LT(text.find("Trading session stopped\n"), start) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, ForcedQuitOnAHeldConsole,
                         ::testing::Values(HeldConsoleCase{"ReadAgainAfterTheSecondSignal", true},
                                           HeldConsoleCase{"NeverReadAgain", false}),
                         [](const ::testing::TestParamInfo<HeldConsoleCase>& info) {
                             return std::string(info.param.name);
                         });

// OneSignalSentTwice, a table: a run trades, then gets SIGINT twice, sent
// as scripts and users send it, and the second either comes within half a
// second of the first (the same stop, whoever sent it: exit status 0, no
// forced quit's line) or later (the forced quit: the program ends by SIGINT
// with its line):
//   - TimeoutPair: the run under `timeout -s INT --preserve-status 600`,
//     whose time is cut short (SIGALRM, which timeout takes as its time
//     running out): timeout signals the program, then its process group,
//     and exits with the program's status;
//   - PeerPair: a peer (stop_signal_peer) that leads the program's process
//     group signals the program, then 2 ms later its group: the first has
//     been taken by then, so the program gets two signals of one sender;
//   - TwoSenders: the peer signals the program and another process does as
//     soon as the program has taken that signal: one moment, two senders;
//     another process holds the store's write lock for 3 s, so that the
//     stop is still under way when the second comes;
//   - SameSenderAfterTheWindow: the peer signals the program, then its
//     group once the stop has written the account file and the window has
//     passed (a second kill typed in the same shell).
// Either way the session's end is recorded and the account file saved as
// far as the forced quit's line says. The row that forces the quit first
// takes the store's write lock (as ForcedQuit does), so that the stop still
// waits when the second signal comes, however loaded the machine.
enum class Sender { kTimeout, kPeerPair, kTwoSenders, kPeerTwice };

struct TwiceCase {
    const char* name;
    Sender sender;
    // Whether the second signal forces the quit.
    bool forced;
    // How long another process holds the store's write lock from before the
    // first signal; none: no lock.
    const char* lock_seconds = nullptr;
};

void PrintTo(const TwiceCase& c, std::ostream* os) { *os << c.name; }

class OneSignalSentTwice : public PaperRun, public ::testing::WithParamInterface<TwiceCase> {};

TEST_P(OneSignalSentTwice, IsOneStopWhenSentAtOneMoment) {
    const TwiceCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const fs::path out = tmp / "paper-out.txt", ended_file = tmp / "peer-status.txt",
                   lock_log = tmp / "write-lock.txt";
    std::vector<std::string> launcher;
    if (c.sender == Sender::kTimeout) {
        launcher = {"/usr/bin/timeout", "-s", "INT", "--preserve-status", "600"};
    } else {
        const char* mode = c.sender == Sender::kPeerPair ? "pair" : c.sender == Sender::kTwoSenders ? "two-senders"
                                                                                                      : "twice";
        launcher = {NORVIK_STOP_SIGNAL_PEER, mode, ended_file.string()};
    }
    ASSERT_NO_FATAL_FAILURE(start_paper(out, {}, launcher));
    // The launcher leads the program's process group: whatever is left of
    // it goes with the test.
    struct GroupEnd {
        ChildProcess& leader;
        ~GroupEnd() {
            if (leader.pid() > 0 && !leader.poll()) ::kill(-leader.pid(), SIGKILL);
        }
    } group_end{*paper};
    ASSERT_TRUE(wait_until([&] { return count_of(TempDir::read(out), kFill) >= 1; }, std::chrono::seconds(60)))
        << TempDir::read(out);
    fs::path account;
    ASSERT_NO_FATAL_FAILURE(account_file(account));
    std::unique_ptr<ChildProcess> locker;
    if (c.lock_seconds != nullptr) {
        ASSERT_NO_FATAL_FAILURE(hold_store_lock(locker, lock_log, [] {}, c.lock_seconds));
    }

    const std::int64_t signalled = unix_micros_now();
    const auto first_sent = std::chrono::steady_clock::now();
    paper->signal(c.sender == Sender::kTimeout ? SIGALRM : SIGUSR1);
    if (c.sender == Sender::kPeerTwice) {
        ASSERT_TRUE(wait_until([&] { return written_after(account, signalled); }, kStopBound))
            << TempDir::read(out);
        wait_out_same_stop_window(first_sent);
        paper->signal(SIGUSR1);
    }
    const std::optional<int> launcher_status = paper->wait(std::chrono::seconds(30));
    if (locker) {
        locker->signal(SIGKILL);
        locker->wait(std::chrono::seconds(5));
    }
    const std::string text = TempDir::read(out);
    ASSERT_TRUE(launcher_status.has_value()) << text;
    // How the program ended: timeout exits with its status, 128 + the
    // signal's number for one that ended it.
    std::string ended;
    if (c.sender == Sender::kTimeout) {
        ASSERT_TRUE(WIFEXITED(*launcher_status)) << "wait status " << *launcher_status;
        const int code = WEXITSTATUS(*launcher_status);
        ended = code > 128 ? "signal " + std::to_string(code - 128) : "exit " + std::to_string(code);
    } else {
        std::istringstream said(TempDir::read(ended_file));
        std::getline(said, ended);
    }
    EXPECT_EQ(ended, c.forced ? "signal " + std::to_string(SIGINT) : std::string("exit 0")) << text;
    EXPECT_EQ(count_of(text, "forced by a second stop signal"), c.forced ? 1u : 0u) << text;

    const std::vector<fs::path> registries = files_in(tmp / "logs/st", "sessions.jsonl");
    ASSERT_EQ(registries.size(), 1u);
    EXPECT_TRUE(last_session_record(registries.front())["end_time"].is_string()) << text;
    EXPECT_TRUE(written_after(account, signalled)) << TempDir::read(account);
    if (!c.forced) {
        EXPECT_EQ(count_of(text, "Trading session stopped\n"), 1u) << text;
        EXPECT_THAT(text, Not(HasSubstr(kNotSaved)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Senders, OneSignalSentTwice,
    ::testing::Values(TwiceCase{.name = "TimeoutPair", .sender = Sender::kTimeout, .forced = false},
                      TwiceCase{.name = "PeerPair", .sender = Sender::kPeerPair, .forced = false},
                      TwiceCase{.name = "TwoSenders", .sender = Sender::kTwoSenders, .forced = false, .lock_seconds = "3"},
                      TwiceCase{.name = "SameSenderAfterTheWindow", .sender = Sender::kPeerTwice, .forced = true,
                                .lock_seconds = "60"}),
    [](const ::testing::TestParamInfo<TwiceCase>& info) { return std::string(info.param.name); });

// An interactive bash on a pseudo-terminal of its own, as a terminal window
// runs it: the session's leader, the terminal its controlling one, job
// control on. What the terminal shows is read all along by a thread.
class TerminalWindow {
public:
    TerminalWindow(const fs::path& cwd, std::vector<std::string> environment) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0) return;
        environment.push_back("PS1=$ ");
        environment.push_back("TERM=dumb");
        environment.push_back("HISTFILE=/dev/null");
        // Before each prompt, the status of the command before it (a list
        // after a command that Ctrl-C ended is not run on).
        environment.push_back("PROMPT_COMMAND=echo \"STATUS=$?\"");
        // Everything the child uses is made before the fork.
        const std::string slave_name = name;
        const std::string folder = cwd.string();
        std::vector<char*> argv{const_cast<char*>("bash"), const_cast<char*>("--norc"),
                                const_cast<char*>("--noprofile"), const_cast<char*>("-i"), nullptr};
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int slave = ::open(slave_name.c_str(), O_RDWR);  // the session's controlling terminal
            if (slave < 0) ::_exit(127);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            if (slave > 2) ::close(slave);
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
            ::execve("/bin/bash", argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ > 0) reader_ = std::thread([this] { read_all(); });
    }
    ~TerminalWindow() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_window();
    }
    TerminalWindow(const TerminalWindow&) = delete;
    TerminalWindow& operator=(const TerminalWindow&) = delete;

    bool open() const { return pid_ > 0; }
    // Keys typed at the terminal ("\x03" is Ctrl-C).
    void type(const std::string& keys) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (master_ >= 0) (void)::write(master_, keys.data(), keys.size());
    }
    std::string screen() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // The window closed: its terminal hangs up.
    void close_window() {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
        const std::lock_guard<std::mutex> lock(mutex_);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    void read_all() {
        char buffer[4096];
        while (!stopping_) {
            struct pollfd ready {
                master_, POLLIN, 0
            };
            if (::poll(&ready, 1, 50) <= 0) continue;
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the shell has gone (EIO)
            }
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

// While it lives, the process's orphaned descendants become its children
// (a bash that ended leaves its job to it), so that it can learn how they
// ended.
class SubreaperScope {
public:
    SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    SubreaperScope(const SubreaperScope&) = delete;
    SubreaperScope& operator=(const SubreaperScope&) = delete;
};

// The wait status of `pid`, once it has become this process's child and
// ended; none within `limit`.
std::optional<int> reap_descendant(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// OneUserAction, a table: norvik-paper runs on a terminal, started at an
// interactive bash's prompt as a user starts it, and gets one action of the
// user's:
//   - TimeoutCtrlC: `timeout -s INT 600 norvik-paper …` and one Ctrl-C: the
//     program gets the kernel's SIGINT, and timeout's, passed on to it and
//     then to its group;
//   - TimeoutForegroundCtrlC: the same with `timeout --foreground`, which
//     passes it on to the program only;
//   - ClosedWindow: the run is the shell's foreground job and the window
//     closes: the shell passes its SIGHUP on to its job, and the kernel
//     hangs up the job's group;
//   - ClosedWindowSlowShell: the same under a shell that takes a second to
//     exit (`trap 'sleep 1' EXIT`, as a slow ~/.bash_logout does): the
//     kernel's hangup comes a second after the shell's, the stop under way
//     (a hangup never forces the quit);
//   - SecondCtrlC: one Ctrl-C, then a second once the stop's lines show it
//     under way and half a second has passed: the quit the user asks for.
// Another process holds the store's write lock from before the action (3 s;
// 60 s for the forced quit), so that the stop is still under way when the
// signals after the first come. One stop: exit status 0, no forced quit's
// line, the session's end recorded, the account file saved after the
// action. The forced quit: SIGINT ends it (a shell's 130), its line once.
enum class UserAction { kTimeoutCtrlC, kTimeoutForegroundCtrlC, kClosedWindow, kSecondCtrlC };

struct ActionCase {
    const char* name;
    UserAction action;
    // The shell runs `sleep 1` as it exits.
    bool slow_shell = false;
};

void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class OneUserAction : public PaperRun, public ::testing::WithParamInterface<ActionCase> {};

// `word` quoted for bash.
std::string shell_quoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

TEST_P(OneUserAction, IsOneStopAndASecondCtrlCForcesTheQuit) {
    const ActionCase& c = GetParam();
    const bool forced = c.action == UserAction::kSecondCtrlC;
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const SubreaperScope subreaper;
    TerminalWindow window(tmp.path(), paper_environment());
    ASSERT_TRUE(window.open());
    if (c.slow_shell) window.type("trap 'sleep 1' EXIT\n");

    std::string command;
    if (c.action == UserAction::kTimeoutCtrlC) command = "timeout -s INT 600 ";
    if (c.action == UserAction::kTimeoutForegroundCtrlC) command = "timeout --foreground -s INT 600 ";
    // The run's process id, for the closed window's row (bash's exec keeps it).
    command += "bash -c 'echo $$ > paper.pid; exec \"$@\"' paper";
    for (const std::string& word : paper_command()) command += " " + shell_quoted(word);
    command += "\n";
    window.type(command);

    ASSERT_TRUE(wait_until([&] { return count_of(window.screen(), kFill) >= 1; }, std::chrono::seconds(60)))
        << window.screen();
    fs::path account;
    ASSERT_NO_FATAL_FAILURE(account_file(account));
    const pid_t run = static_cast<pid_t>(std::stol("0" + TempDir::read(tmp / "paper.pid")));
    ASSERT_GT(run, 0);
    std::unique_ptr<ChildProcess> locker;
    ASSERT_NO_FATAL_FAILURE(hold_store_lock(locker, tmp / "write-lock.txt", [] {}, forced ? "60" : "3"));

    const std::int64_t acted = unix_micros_now();
    const auto first_sent = std::chrono::steady_clock::now();
    std::optional<int> run_status;
    if (c.action == UserAction::kClosedWindow) {
        window.close_window();
        run_status = reap_descendant(run, std::chrono::seconds(30));
    } else {
        window.type("\x03");
        if (forced) {
            ASSERT_TRUE(wait_until([&] { return count_of(window.screen(), "Session ended: ") == 1; },
                                   std::chrono::seconds(15)))
                << window.screen();
            wait_out_same_stop_window(first_sent);
            window.type("\x03");
        }
        // The shell's status line after the run's first fill.
        const std::regex said_status("STATUS=([0-9]+)");
        std::smatch match;
        std::string screen, after_fill;
        ASSERT_TRUE(wait_until(
            [&] {
                screen = window.screen();
                after_fill = screen.substr(screen.find(kFill));
                return std::regex_search(after_fill, match, said_status);
            },
            std::chrono::seconds(30)))
            << screen;
        // The shell's status: the program's, or 128 + the signal that ended it.
        const int code = std::stoi(match[1].str());
        run_status = code > 128 ? ((code - 128) & 0x7f) : (code << 8);
    }
    if (locker) {
        locker->signal(SIGKILL);
        locker->wait(std::chrono::seconds(5));
    }
    const std::string screen = window.screen();
    ASSERT_TRUE(run_status.has_value()) << "the run did not end\n" << screen;
    if (forced) {
        EXPECT_TRUE(WIFSIGNALED(*run_status) && WTERMSIG(*run_status) == SIGINT) << "wait status " << *run_status;
        EXPECT_EQ(count_of(screen, "⚠️ Stop forced by a second stop signal"), 1u) << screen;
    } else {
        EXPECT_TRUE(WIFEXITED(*run_status) && WEXITSTATUS(*run_status) == 0) << "wait status " << *run_status << "\n"
                                                                              << screen;
        EXPECT_EQ(count_of(screen, "forced by a second stop signal"), 0u) << screen;
    }
    const std::vector<fs::path> registries = files_in(tmp / "logs/st", "sessions.jsonl");
    ASSERT_EQ(registries.size(), 1u);
    EXPECT_TRUE(last_session_record(registries.front())["end_time"].is_string()) << screen;
    EXPECT_TRUE(written_after(account, acted)) << TempDir::read(account);
    if (!forced) {
        EXPECT_TRUE(wait_until([&] { return account_save_recorded(store); }, std::chrono::seconds(5)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, OneUserAction,
    ::testing::Values(ActionCase{.name = "TimeoutCtrlC", .action = UserAction::kTimeoutCtrlC},
                      ActionCase{.name = "TimeoutForegroundCtrlC", .action = UserAction::kTimeoutForegroundCtrlC},
                      ActionCase{.name = "ClosedWindow", .action = UserAction::kClosedWindow},
                      ActionCase{.name = "ClosedWindowSlowShell", .action = UserAction::kClosedWindow,
                                 .slow_shell = true},
                      ActionCase{.name = "SecondCtrlC", .action = UserAction::kSecondCtrlC}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

// The number of trades the store holds (read without taking any lock); -1
// when it cannot be read.
long long trades_in(const fs::path& store) {
    try {
        SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM trades").getInt64();
    } catch (const std::exception&) {
        return -1;
    }
}

// The times of the "📊 Bar closed: <symbol> @ <time> UTC" lines of `symbol`
// in `text`, in the order they come.
std::vector<std::string> bar_times(const std::string& text, const std::string& symbol) {
    std::vector<std::string> times;
    const std::string head = "📊 Bar closed: " + symbol + " @ ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        if (at > 0 && text[at - 1] != '\n') continue;  // a module logger's line says it too, after its stamp
        const std::size_t end = text.find(" UTC", at);
        if (end == std::string::npos) break;
        times.push_back(text.substr(at + head.size(), end - at - head.size()));
    }
    return times;
}

// Both output streams on one pipe that stops being read while the run
// trades (`norvik-paper … 2>&1 | less`, the pager left at its first page):
// the run goes on, bars closing and fills landing in the store, the console
// not read meanwhile. Once it reads again it gets the lines kept: every
// fill's line once, the bar lines of each symbol in time order, each line
// whole; then the stop ends the run as usual.
TEST_F(PaperRun, TradingGoesOnWhileTheConsoleDoesNotRead) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    HeldConsole console(tmp / "console.fifo");
    ASSERT_TRUE(console.open());
    ASSERT_NO_FATAL_FAILURE(start_paper(console.path()));
    ASSERT_TRUE(wait_until(
        [&] {
            console.read_now();
            return count_of(console.text(), kFill) >= 1 && trades_in(store) >= 1;
        },
        std::chrono::seconds(60)))
        << console.text();
    // The console stops reading; the console's thread waits for it (on the
    // descriptor of the first line kept, either stream's).
    ASSERT_TRUE(console.hold());
    ASSERT_TRUE(wait_until(
        [&] {
            return waiting_for_stdout(paper->pid()) ||
                   norvik::testing::any_thread_waiting_to_write(paper->pid(), STDERR_FILENO);
        },
        std::chrono::seconds(30)))
        << "nothing was kept for the console";
    const long long held_at = trades_in(store);
    // Fills land while it does not read: three more.
    EXPECT_TRUE(wait_until([&] { return trades_in(store) >= held_at + 3; }, std::chrono::seconds(90)))
        << "no more fills while the console did not read: " << trades_in(store) - held_at;
    // It reads again, then the stop.
    console.read_now();
    paper->signal(SIGINT);
    EXPECT_TRUE(console.read_to_end(std::chrono::seconds(20)));
    const std::optional<int> status = paper->wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // What the console got, the filling's line breaks left out.
    std::string lines;
    std::istringstream in(console.text());
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines += line + "\n";
    EXPECT_EQ(static_cast<long long>(count_of(lines, kFill)), trades_in(store)) << lines;
    for (const std::string symbol : {"OGDC", "HBL"}) {
        const std::vector<std::string> times = bar_times(lines, symbol);
        EXPECT_GE(times.size(), 2u) << symbol;
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << symbol << "\n" << lines;
    }
    EXPECT_THAT(lines, Not(HasSubstr("console lines dropped")));
    EXPECT_THAT(lines, HasSubstr("Trading session stopped\n"));
}

// What chatty_trader's progress file says: bars its strategy was called for
// and numbered lines printed; {-1, -1} before the first bar.
std::pair<long long, long long> chatty_progress(const fs::path& file) {
    std::ifstream said(file);
    long long bars = -1, lines = -1;
    if (!(said >> bars >> lines)) return {-1, -1};
    return {bars, lines};
}

// The console's room: what it keeps at most for a console that does not read.
constexpr long long kConsoleRoomBytes = 1 << 20;

// The same console, stopped for longer than its room, under a library user's
// program (chatty_trader: a Trader whose strategy prints 200 numbered lines
// of 1 KiB a bar through log_line, both streams on the pipe): while it does
// not read, the program prints twice the room, bars close and fills land in
// the store. Once it reads again it gets the lines kept, whole and in the
// order printed (each symbol's bar lines in time order), then, once, the
// line that counts the lines dropped, which with the lines it got makes up
// every line the program printed; nothing is dropped after it, and the stop
// ends the run with status 0 within its bound.
TEST_F(PaperRun, AConsoleThatDoesNotReadForLongerThanItsRoomIsToldWhatItMissed) {
    using norvik::testing::chatty_number;
    using norvik::testing::kChattyHead;
    using norvik::testing::kLineBytes;
    ASSERT_NO_FATAL_FAILURE(start_sim());
    HeldConsole console(tmp / "console.fifo");
    ASSERT_TRUE(console.open());
    const fs::path progress = tmp / "progress.txt", printed = tmp / "printed.txt";
    std::vector<std::string> environment = exported(TempDir::read(sim_dir / "sim.env"));
    environment.push_back(std::string("ARDENT_TOKEN=") + kToken);
    environment.push_back("NO_COLOR=1");
    environment.push_back("HOME=" + tmp.path().string());
    environment.push_back("PATH=/usr/bin:/bin");
    paper = std::make_unique<ChildProcess>(
        std::vector<std::string>{NORVIK_CHATTY_TRADER, progress.string(), printed.string()},
        norvik::testing::ChildOptions{.environment = environment,
                                      .cwd = tmp.path(),
                                      .stdout_file = console.path(),
                                      .stderr_file = console.path()});
    ASSERT_GT(paper->pid(), 0);
    const auto tail = [&] {
        const std::string& text = console.text();
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    };
    ASSERT_TRUE(wait_until(
        [&] {
            console.read_now();
            return chatty_progress(progress).first >= 1 && trades_in(store) >= 1;
        },
        std::chrono::seconds(60)))
        << tail();

    // The console stops reading while the program prints twice its room
    // and three more bars reach the strategy, their fills the store.
    ASSERT_TRUE(console.hold());
    const auto [bars_at_hold, lines_at_hold] = chatty_progress(progress);
    const long long trades_at_hold = trades_in(store);
    const long long twice_the_room = 2 * kConsoleRoomBytes / static_cast<long long>(kLineBytes + 1);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto [bars, lines] = chatty_progress(progress);
            return lines >= lines_at_hold + twice_the_room && bars >= bars_at_hold + 3 &&
                   trades_in(store) >= trades_at_hold + 6;
        },
        std::chrono::seconds(90)))
        << "while the console did not read: " << chatty_progress(progress).first - bars_at_hold << " bars, "
        << chatty_progress(progress).second - lines_at_hold << " numbered lines, "
        << trades_in(store) - trades_at_hold << " fills";

    // It reads again, until the count of what was dropped; then the stop.
    const std::string dropped = " dropped while the console did not read (at most 1 MiB of lines is kept for it)";
    ASSERT_TRUE(wait_until(
        [&] {
            console.read_now();
            return console.text().find(dropped) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << tail();
    // And the next bar's numbered lines, all of them, before the stop.
    const long long printed_at_count = chatty_progress(progress).second;
    EXPECT_TRUE(wait_until(
        [&] {
            console.read_now();
            const long long now = chatty_progress(progress).second;
            return now > printed_at_count &&
                   console.text().find(std::string(kChattyHead) + std::to_string(now - 1) + " bar ") !=
                       std::string::npos;
        },
        std::chrono::seconds(60)))
        << tail();
    paper->signal(SIGINT);
    std::optional<int> status;
    wait_until(
        [&] {
            console.read_now();
            status = paper->poll();
            return status.has_value();
        },
        kStopBound);
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() << " s after the signal\n" << tail();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << tail();
    EXPECT_TRUE(console.read_to_end(std::chrono::seconds(5)));
    const std::string& text = console.text();
    ASSERT_TRUE(text.ends_with("\n")) << tail();

    // The console's lines but empty ones (the pipe's filling, and the line
    // breaks a few of the run's lines begin with).
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }

    // The count, once, on a line of its own.
    const std::regex notice_line("⚠️ ([0-9]+) console lines? dropped while the console did not read "
                                 "\\(at most 1 MiB of lines is kept for it\\)");
    std::vector<std::size_t> notices;
    long long count = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch said;
        if (std::regex_match(lines[i], said, notice_line)) {
            notices.push_back(i);
            count = std::stoll(said[1].str());
        } else {
            EXPECT_THAT(lines[i], Not(HasSubstr(" dropped while the console did not read"))) << "a cut line";
        }
    }
    ASSERT_EQ(notices.size(), 1u) << tail();
    const std::size_t notice = notices.front();
    EXPECT_GT(count, 0);
    EXPECT_EQ(lines[notice], "⚠️ " + std::to_string(count) + (count == 1 ? " console line" : " console lines") + dropped);

    // With the lines the console got, the count makes up every line printed.
    std::istringstream counted(TempDir::read(printed));
    long long printed_entries = -1, printed_lines = -1;
    ASSERT_TRUE(counted >> printed_entries >> printed_lines) << "chatty_trader did not count its lines";
    // The count is of writes, the lines dropped each one line (numbered
    // lines, bars, fills): the console's line breaks but the filling's and
    // the count's own, plus the count, make up every line break printed.
    EXPECT_GE(printed_lines, printed_entries);
    const long long breaks = static_cast<long long>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(breaks - static_cast<long long>(console.filled()) - 1 + count, printed_lines);

    // The numbered lines: each whole, in the order printed; some dropped
    // before the count, none after it, the last one printed there.
    std::vector<std::pair<std::size_t, std::uint64_t>> numbered;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(kChattyHead) == std::string::npos) continue;
        const std::optional<std::uint64_t> seq = chatty_number(lines[i]);
        ASSERT_TRUE(seq.has_value()) << "not a whole line: " << lines[i];
        numbered.emplace_back(i, *seq);
    }
    ASSERT_FALSE(numbered.empty());
    std::uint64_t missing_before = numbered.front().second, missing_after = 0;
    for (std::size_t k = 1; k < numbered.size(); ++k) {
        ASSERT_LT(numbered[k - 1].second, numbered[k].second) << "out of the order printed";
        const std::uint64_t gap = numbered[k].second - numbered[k - 1].second - 1;
        (numbered[k - 1].first < notice ? missing_before : missing_after) += gap;
    }
    EXPECT_EQ(numbered.front().second, 0u) << "lines dropped before the console stopped reading";
    EXPECT_GT(missing_before, 0u) << "no numbered line was dropped before the count";
    EXPECT_LE(static_cast<long long>(missing_before), count);
    EXPECT_EQ(missing_after, 0u) << "lines dropped after the count";
    EXPECT_LT(numbered.front().first, notice);
    EXPECT_EQ(static_cast<long long>(numbered.back().second) + 1, chatty_progress(progress).second);

    // Each symbol's bars in time order; the fills' lines no more than the
    // fills; the stop's last line.
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    for (const std::string symbol : {"OGDC", "HBL"}) {
        const std::vector<std::string> times = bar_times(joined, symbol);
        EXPECT_GE(times.size(), 2u) << symbol;
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << symbol;
    }
    EXPECT_LE(static_cast<long long>(count_of(joined, kFill)), trades_in(store));
    EXPECT_THAT(joined, HasSubstr("Trading session stopped\n"));
}

// TwoQuickStops, a table: norvik-paper's console (both output streams) a
// pipe nobody reads, so that its end writes kept lines for up to its bound,
// and after a SIGINT, a second SIGINT 150 or 450 ms later (a user's quick
// double Ctrl-C), or a SIGHUP 700 ms later (the terminal window closed
// meanwhile): one stop, also when the second lands once the run has
// returned, in the program's end. Exit status 0, not killed by the second.
struct QuickCase {
    const char* name;
    std::chrono::milliseconds apart;
    int second = SIGINT;
};

void PrintTo(const QuickCase& c, std::ostream* os) { *os << c.name; }

class TwoQuickStops : public PaperRun, public ::testing::WithParamInterface<QuickCase> {};

// Whether `signal_number` sent to the process `pid` still waits to be taken
// (its bit in the process's pending set, ShdPnd in /proc/PID/status).
bool signal_pending(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) != 0) continue;
        const unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
        return ((bits >> (signal_number - 1)) & 1ULL) != 0;
    }
    return false;
}

// When this process sees that `pid` has taken `signal_number` (10 s at most):
// no earlier than the program's handler ran and recorded its arrival.
std::chrono::steady_clock::time_point seen_taken(pid_t pid, int signal_number) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (signal_pending(pid, signal_number) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return std::chrono::steady_clock::now();
}

TEST_P(TwoQuickStops, AreOneStopWhileTheConsoleDoesNotRead) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    HeldConsole console(tmp / "console.fifo");
    ASSERT_TRUE(console.open());
    ASSERT_NO_FATAL_FAILURE(start_paper(console.path()));
    // Never read: a fill in the store, and a thread held writing to the console.
    ASSERT_TRUE(wait_until([&] { return trades_in(store) >= 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(wait_until(
        [&] {
            return waiting_for_stdout(paper->pid()) ||
                   norvik::testing::any_thread_waiting_to_write(paper->pid(), STDERR_FILENO);
        },
        std::chrono::seconds(30)))
        << "nothing was kept for the console";

    // The program records each signal's arrival when it takes it: the
    // second's arrival is at most when this process sees it taken, the
    // first's no earlier than its sending.
    const auto first_sent = std::chrono::steady_clock::now();
    paper->signal(SIGINT);
    std::this_thread::sleep_until(first_sent + GetParam().apart);
    const bool first_still_pending = signal_pending(paper->pid(), SIGINT);
    paper->signal(GetParam().second);
    const auto second_taken = seen_taken(paper->pid(), GetParam().second);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() + 5 << " s after the signals";
    const auto taken_apart = std::chrono::duration_cast<std::chrono::milliseconds>(second_taken - first_sent);
    if (GetParam().second == SIGINT && first_still_pending)
        GTEST_SKIP() << "this machine had not delivered the first signal when the second came: one signal";
    if (GetParam().second == SIGINT &&
        taken_apart >= norvik::core::run_bounds::kSameStopWindow - std::chrono::milliseconds(10))
        GTEST_SKIP() << "this machine delivered the second signal too late to tell: taken at most "
                     << taken_apart.count() << " ms after the first was sent";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status << "; the second taken at most " << taken_apart.count()
        << " ms after the first was sent";
}

INSTANTIATE_TEST_SUITE_P(Presses, TwoQuickStops,
                         ::testing::Values(QuickCase{"At150ms", std::chrono::milliseconds(150)},
                                           QuickCase{"At450ms", std::chrono::milliseconds(450)},
                                           QuickCase{"HangupAt700ms", std::chrono::milliseconds(700), SIGHUP}),
                         [](const ::testing::TestParamInfo<QuickCase>& info) {
                             return std::string(info.param.name);
                         });

// Whether the account file `account` states the store's book: its cash and
// every holding (quantity and average cost) as the store has them.
void expect_account_file_states_the_store(const fs::path& account, const fs::path& store) {
    const norvik::core::json::Json file = norvik::core::json::parse(TempDir::read(account));
    SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(file["cash"].get<double>(), db.execAndGet("SELECT value FROM meta WHERE key = 'cash'").getDouble())
        << file.dump();
    std::map<std::string, std::pair<double, double>> in_file, in_store;
    for (auto it = file["positions"].begin(); it != file["positions"].end(); ++it)
        if (it.value()["qty"].get<double>() != 0.0)
            in_file[it.key()] = {it.value()["qty"].get<double>(), it.value()["avg_cost"].get<double>()};
    SQLite::Statement positions(db, "SELECT symbol, quantity, avg_cost FROM positions WHERE quantity != 0");
    while (positions.executeStep())
        in_store[positions.getColumn(0).getString()] = {positions.getColumn(1).getDouble(),
                                                       positions.getColumn(2).getDouble()};
    EXPECT_FALSE(in_store.empty());
    EXPECT_EQ(in_file, in_store) << file.dump();
}

// norvik-paper's console (both output streams) a pipe nobody reads, so that
// its end, once the stop has saved, writes the kept lines for up to its
// bound: a second SIGINT 700 ms after the first, past the half second in
// which it would be the same stop, is the forced quit the user asks for. It
// ends the program at once, by SIGINT (a shell's 130), and the account file
// states the store's book.
TEST_F(PaperRun, ASecondCtrlCPastTheHalfSecondEndsItsEndWaitingForTheConsoleAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    HeldConsole console(tmp / "console.fifo");
    ASSERT_TRUE(console.open());
    ASSERT_NO_FATAL_FAILURE(start_paper(console.path()));
    ASSERT_TRUE(wait_until([&] { return trades_in(store) >= 1; }, std::chrono::seconds(60)));
    fs::path account;
    ASSERT_NO_FATAL_FAILURE(account_file(account));
    ASSERT_TRUE(console.hold());
    ASSERT_TRUE(wait_until(
        [&] {
            return waiting_for_stdout(paper->pid()) ||
                   norvik::testing::any_thread_waiting_to_write(paper->pid(), STDERR_FILENO);
        },
        std::chrono::seconds(30)))
        << "nothing was kept for the console";

    const std::int64_t signalled = unix_micros_now();
    paper->signal(SIGINT);
    const auto first_taken = seen_taken(paper->pid(), SIGINT);
    // The stop's saves: the account file, and the store's record of it.
    ASSERT_TRUE(wait_until([&] { return written_after(account, signalled) && account_save_recorded(store); },
                           kStopBound));
    const auto saved = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(first_taken + std::chrono::milliseconds(700));
    ASSERT_FALSE(paper->poll().has_value()) << "ended before the second signal: wait status " << *paper->poll();
    const auto second_sent = std::chrono::steady_clock::now();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the second signal";
    // The end writes the kept lines for up to kConsoleDrain once the stop
    // has saved: a second signal sent later than that may find it over.
    const auto after_saves = std::chrono::duration_cast<std::chrono::milliseconds>(second_sent - saved);
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
        after_saves > norvik::core::run_bounds::kConsoleDrain - std::chrono::milliseconds(150))
        GTEST_SKIP() << "this machine sent the second signal too late to tell: " << after_saves.count()
                     << " ms after the stop's saves were seen";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT)
        << "wait status " << *status << "; the second signal sent "
        << std::chrono::duration_cast<std::chrono::milliseconds>(second_sent - first_taken).count()
        << " ms after the first was taken";
    expect_account_file_states_the_store(account, store);
}

// What signal_user_trader's report file says: "<key> <value>" lines (none
// before its first report).
std::map<std::string, std::string> user_report(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

long report_number(const fs::path& file, const std::string& key) {
    const std::map<std::string, std::string> values = user_report(file);
    const auto it = values.find(key);
    return it == values.end() ? -1 : std::stol(it->second);
}

// A library user's program (signal_user_trader) on the simulator, in the
// run's folder.
class SignalUser : public PaperRun {
protected:
    const fs::path report = tmp / "report.txt";

    // Both output streams into user-out.txt, or standard output into `out`
    // when given.
    void start_user(const std::string& mode, const fs::path& out = {}) {
        paper = std::make_unique<ChildProcess>(
            std::vector<std::string>{NORVIK_SIGNAL_USER_TRADER, mode, report.string()},
            norvik::testing::ChildOptions{.environment = paper_environment(),
                                          .cwd = tmp.path(),
                                          .stdout_file = out.empty() ? tmp / "user-out.txt" : out,
                                          .stderr_file = tmp / "user-out.txt"});
        ASSERT_GT(paper->pid(), 0);
    }
    std::string output() const { return TempDir::read(tmp / "user-out.txt"); }
};

// A plain handler the program set with signal() before a blocking run, whose
// loop runs the bot again until the handler has been called: one Ctrl-C
// (SIGINT) calls it and stops the run, and the loop ends after one run.
TEST_F(SignalUser, APlainHandlerSetBeforeTheRunIsCalledAndTheLoopRunsTheBotOnce) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user("rerun"));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() + 5 << " s after the signal: "
                                    << report_number(report, "runs") << " runs\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
    EXPECT_EQ(report_number(report, "runs"), 1);
    EXPECT_EQ(report_number(report, "finished"), 1);
    EXPECT_EQ(report_number(report, "handled"), 1);
}

// HandlerSetOnceTheRunBegan, a table: the program has no handler of its own
// for SIGINT before its blocking run, and sets a plain one with signal()
//   - AfterACtrlCdRun: right after run_sim_trading returned, which a SIGINT
//     stopped (within that stop's half second);
//   - ByAnotherThreadThenSigterm: on another thread of the program while the
//     run trades; a SIGTERM then stops the run (a SIGINT would now go to the
//     program's handler: replacing the action was the program's choice);
//   - ByAnotherThreadThenTraderStop: the same, that thread then ending the
//     run with Trader::stop(), no stop signal.
// A SIGINT 1.5 s after the stop signal (after the run returned, without
// one) takes the action the program set last: its handler is called, which
// ends the program's wait for it (exit status 0), where the default action
// put back would kill it.
struct LateHandlerCase {
    const char* name;
    const char* mode;
    // The signal that stops the run; 0: the program ends it.
    int stop_signal;
};

void PrintTo(const LateHandlerCase& c, std::ostream* os) { *os << c.name; }

class HandlerSetOnceTheRunBegan : public SignalUser, public ::testing::WithParamInterface<LateHandlerCase> {};

TEST_P(HandlerSetOnceTheRunBegan, IsCalledForASigintPastTheRunsHalfSecond) {
    const LateHandlerCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user(c.mode));
    const std::string ready = c.stop_signal == SIGINT ? "bars" : "handler_set";
    ASSERT_TRUE(wait_until([&] { return report_number(report, ready) >= 1; }, std::chrono::seconds(60)))
        << output();
    std::chrono::steady_clock::time_point stopped{};
    if (c.stop_signal != 0) {
        paper->signal(c.stop_signal);
        stopped = seen_taken(paper->pid(), c.stop_signal);
    }
    ASSERT_TRUE(wait_until([&] { return report_number(report, "finished") == 1; }, kStopBound))
        << "the run did not end\n"
        << output();
    if (c.stop_signal == 0) stopped = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(stopped + std::chrono::milliseconds(1500));
    ASSERT_FALSE(paper->poll().has_value()) << "wait status " << *paper->poll() << "\n" << output();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running 5 s after the SIGINT: the handler was not called\n" << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
    EXPECT_EQ(report_number(report, "after_handled"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlerSetOnceTheRunBegan,
    ::testing::Values(LateHandlerCase{"AfterACtrlCdRun", "after-run", SIGINT},
                      LateHandlerCase{"ByAnotherThreadThenSigterm", "thread-sets", SIGTERM},
                      LateHandlerCase{"ByAnotherThreadThenTraderStop", "thread-sets-stop", 0}),
    [](const ::testing::TestParamInfo<LateHandlerCase>& info) { return std::string(info.param.name); });

// A loop that sets its handler (which only counts) with signal() right
// before each blocking run runs the bot again at once after a Ctrl-C stopped
// the first run (the second then starts within the first stop's half
// second, unless the machine is slow): the second run trades, and one
// Ctrl-C stops it too (exit status 0), the program's handler called for
// each.
TEST_F(SignalUser, ALoopSettingItsHandlerBeforeEachRunStopsItsSecondRunOnOneCtrlC) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user("rerun-each"));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    paper->signal(SIGINT);
    ASSERT_TRUE(wait_until([&] { return report_number(report, "runs") == 2; }, kStopBound)) << output();
    const long bars = report_number(report, "bars");
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") > bars; }, std::chrono::seconds(60)))
        << "the second run handled no bar\n"
        << output();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "the second run still going " << kStopBound.count() + 5
                                    << " s after its Ctrl-C: " << report_number(report, "bars") - bars
                                    << " bars since it began\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
    EXPECT_EQ(report_number(report, "finished"), 2);
    EXPECT_EQ(report_number(report, "handled"), 2);
}

// A program that returns from main as soon as its Ctrl-C'd run returned,
// its console (standard output) a pipe nobody reads that is full, the run's
// lines kept for it: the program's end waits for the console to take them,
// as long as it takes. A SIGINT 1.5 s after the first, the stop's half
// second long past, takes the program's action, the default: it ends the
// program at once, by SIGINT.
TEST_F(SignalUser, AProgramWhoseEndWaitsForItsConsoleEndsAtASigintPastTheStopsHalfSecond) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    HeldConsole console(tmp / "console.fifo");
    ASSERT_TRUE(console.open());
    ASSERT_NO_FATAL_FAILURE(start_user("return-at-once", console.path()));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    ASSERT_TRUE(console.hold());
    ASSERT_TRUE(wait_until([&] { return waiting_for_stdout(paper->pid()); }, std::chrono::seconds(30)))
        << "nothing was kept for the console";
    paper->signal(SIGINT);
    const auto first_taken = seen_taken(paper->pid(), SIGINT);
    ASSERT_TRUE(wait_until([&] { return report_number(report, "finished") == 1; }, kStopBound)) << output();
    std::this_thread::sleep_until(first_taken + std::chrono::milliseconds(1500));
    ASSERT_FALSE(paper->poll().has_value()) << "ended before its console took its lines: wait status "
                                            << *paper->poll() << "\n"
                                            << output();
    EXPECT_TRUE(waiting_for_stdout(paper->pid())) << "its end does not wait for the console";
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running 5 s after a SIGINT 1.5 s after the first\n" << output();
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status << "\n"
                                                                     << output();
}

// A prompt, as a REPL has (jump-to-prompt): each run of the bot is a
// command on a thread of the program's (SIGINT blocked there), the main
// thread waiting at the prompt meanwhile, and the program's SIGINT handler,
// set before the first run, jumps back to the prompt (siglongjmp) out of
// that wait: it never returns. A Ctrl-C stops the run and brings the prompt
// back; the next run, on the same Trader a second later, trades and stops on
// one Ctrl-C (exit status 0).
TEST_F(SignalUser, AHandlerThatJumpsBackToAPromptLeavesTheNextRunToTradeAndStop) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user("jump-to-prompt"));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    paper->signal(SIGINT);
    ASSERT_TRUE(wait_until(
        [&] { return report_number(report, "jumped") == 1 && report_number(report, "finished") == 1; }, kStopBound))
        << "the Ctrl-C did not bring the prompt back, its run stopped\n"
        << output();
    ASSERT_TRUE(wait_until([&] { return report_number(report, "runs") == 2; }, std::chrono::seconds(10)))
        << output();
    const long bars = report_number(report, "bars");
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") > bars; }, std::chrono::seconds(60)))
        << "the next run handled no bar\n"
        << output();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() + 5 << " s after the Ctrl-C\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
    EXPECT_EQ(report_number(report, "jumped"), 2);
    EXPECT_EQ(report_number(report, "finished"), 2);
}

// The newest thread of `pid` (the highest id; ids do not wrap within a
// test) but its first that does not block `signal_number` (SigBlk in
// /proc/PID/task/TID/status); none when there is none.
std::optional<pid_t> newest_thread_taking(pid_t pid, int signal_number) {
    std::optional<pid_t> newest;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(it->path().filename().string()));
        if (tid == pid) continue;
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            if (((blocked >> (signal_number - 1)) & 1ULL) == 0 && (!newest || tid > *newest)) newest = tid;
        }
    }
    return newest;
}

// ExitFromAHandler, a table: the program's SIGINT handler, set before its
// blocking run, calls exit(37) once the run has returned. A SIGINT stops the
// run, and a second comes as soon as the run has returned, within the
// stop's half second,
//   - SentToTheProcess: as a user's is (the kernel gives it to a thread that
//     does not block it, mostly the main thread, which ran the run);
//   - SentToAnotherThread: to the newest thread but the main one that does
//     not block SIGINT (as the kernel may give a signal sent to the process
//     to any such thread).
// The process ends with the status the handler gave, not by abort.
struct ExitCase {
    const char* name;
    // Sent to a thread of the process rather than to the process.
    bool to_a_thread;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitFromAHandler : public SignalUser, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitFromAHandler, EndsTheProcessWithTheStatusItGave) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user("exit-in-handler"));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    paper->signal(SIGINT);
    const auto first_taken = seen_taken(paper->pid(), SIGINT);
    ASSERT_TRUE(wait_until([&] { return report_number(report, "finished") == 1; }, kStopBound)) << output();
    const auto second_sent = std::chrono::steady_clock::now();
    if (GetParam().to_a_thread) {
        const std::optional<pid_t> thread = newest_thread_taking(paper->pid(), SIGINT);
        if (!thread) GTEST_SKIP() << "no thread of the program but its main one takes SIGINT after its run";
        ASSERT_EQ(::syscall(SYS_tgkill, paper->pid(), *thread, SIGINT), 0);
    } else {
        paper->signal(SIGINT);
    }
    const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(second_sent - first_taken);
    const std::optional<int> status = paper->wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running 10 s after the second signal, sent " << apart.count()
                                    << " ms after the first was taken\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 37)
        << "wait status " << *status << "; the second signal sent " << apart.count()
        << " ms after the first was taken\n"
        << output();
}

INSTANTIATE_TEST_SUITE_P(Threads, ExitFromAHandler,
                         ::testing::Values(ExitCase{"SentToTheProcess", false}, ExitCase{"SentToAnotherThread", true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// Whether `signal_number` sent to the thread `tid` of `pid` (tgkill) still
// waits to be taken (its bit in the thread's pending set, SigPnd in
// /proc/PID/task/TID/status).
bool thread_signal_pending(pid_t pid, pid_t tid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) != 0) continue;
        const unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
        return ((bits >> (signal_number - 1)) & 1ULL) != 0;
    }
    return false;
}

// Every core of the machine but one kept busy by threads of the test's own
// for its scope, at the lowest priority: the threads of a program under
// test are then preempted and late as on a loaded machine.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i + 1 < cores; ++i)
            spinners_.emplace_back([this] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                std::uint64_t spins = 0;
                while (!over_.load(std::memory_order_relaxed)) ++spins;
                sink_ += spins;
            });
    }
    ~BusyCores() {
        over_ = true;
        for (std::thread& spinner : spinners_) spinner.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> over_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> spinners_;
};

// ExitAwayFromTheRun, a table: the program's SIGINT handler, set before its
// blocking run, calls exit(7), and the SIGINT that calls it is taken by a
// thread that is not the run's while the run's threads go on (the library
// has passed the signal on to the run first, which begins its stop):
//   - BesideTheRun: a thread of the program's that waits, the main thread
//     running the bot (the signal sent to that thread, tgkill);
//   - MainJoiningTheRun: the main thread, which joins the run on a thread of
//     the program's (the signal sent to it, as the kernel gives a signal
//     sent to the process to the main thread);
// at the first SIGINT, while the run trades; or, "WhileItStops", at a second
// one sent 0-250 ms after the first was taken (the first only counted), the
// run's stop under way (within the stop's half second: one stop).
// kExitTries tries on one store, the machine's other cores kept busy: the
// process ends with status 7 every time, never by a signal (SIGSEGV, an
// abort). Each next start of the bot takes the store in as after a kill:
// it trades, the store holds every trade the ended run left, and where that
// run left a log, the start says once that it took it in; a last run,
// stopped by SIGTERM, saves an account file that states the store's book.
struct AwayCase {
    const char* name;
    const char* mode;
    // exit() at a second SIGINT, the stop under way.
    bool while_it_stops;
};

void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }

constexpr int kExitTries = 20;
constexpr int kExitBesideRun = 7;

class ExitAwayFromTheRun : public SignalUser, public ::testing::WithParamInterface<AwayCase> {
protected:
    const fs::path su_store = tmp / "user_data/portfolios/su.db";
    const fs::path su_log = tmp / "user_data/portfolios/su.db-wal";

    // Starts the bot; once it trades, checks that it took in what the run
    // before it left (`left_trades` trades, a log where `log_left`).
    void start_trading(long long left_trades, bool log_left, int attempt) {
        std::error_code ignored;
        fs::remove(report, ignored);
        ASSERT_NO_FATAL_FAILURE(start_user(GetParam().mode));
        ASSERT_TRUE(wait_until(
            [&] { return report_number(report, "taker") > 0 && report_number(report, "bars") >= 1; },
            std::chrono::seconds(120)))
            << "start " << attempt + 1 << " did not trade\n"
            << output();
        EXPECT_GE(trades_in(su_store), left_trades) << "start " << attempt + 1 << "\n" << output();
        const std::string taken_in = "The portfolio store's open took in its log user_data/portfolios/su.db-wal, left "
                                     "beside it by a run that ended without closing the store";
        EXPECT_EQ(count_of(output(), taken_in), log_left ? 1u : 0u)
            << "start " << attempt + 1 << (log_left ? ", a log left" : ", no log left") << "\n"
            << output();
    }
};

TEST_P(ExitAwayFromTheRun, EndsTheProcessWithTheStatusItGaveEveryTime) {
    const AwayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const BusyCores busy;
    long long left_trades = 0;
    bool log_left = false;
    std::map<std::string, int> ends;
    for (int attempt = 0; attempt < kExitTries; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(start_trading(left_trades, log_left, attempt));
        const pid_t taker = static_cast<pid_t>(report_number(report, "taker"));
        ASSERT_EQ(::syscall(SYS_tgkill, paper->pid(), taker, SIGINT), 0);
        std::chrono::milliseconds apart{0};
        if (c.while_it_stops) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (thread_signal_pending(paper->pid(), taker, SIGINT) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            apart = std::chrono::milliseconds(250 * attempt / (kExitTries - 1));
            std::this_thread::sleep_for(apart);
            if (!paper->poll()) ::syscall(SYS_tgkill, paper->pid(), taker, SIGINT);
        }
        const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value()) << "try " << attempt + 1 << ": still running "
                                        << kStopBound.count() + 20 << " s after the signal\n"
                                        << output();
        const std::string end = WIFEXITED(*status) ? "exit " + std::to_string(WEXITSTATUS(*status))
                                                   : "signal " + std::to_string(WTERMSIG(*status));
        ++ends[end];
        EXPECT_EQ(end, "exit " + std::to_string(kExitBesideRun))
            << "try " << attempt + 1 << (c.while_it_stops ? ", the second signal " + std::to_string(apart.count()) +
                                                                " ms after the first was taken"
                                                          : std::string())
            << "\n"
            << output();
        left_trades = trades_in(su_store);
        std::error_code error;
        log_left = fs::file_size(su_log, error) > 0 && !error;
    }
    std::string tally;
    for (const auto& [end, count] : ends) tally += " " + end + ": " + std::to_string(count) + ";";
    std::printf("[  NOTE    ] %d tries, ended by%s\n", kExitTries, tally.c_str());

    ASSERT_NO_FATAL_FAILURE(start_trading(left_trades, log_left, kExitTries));
    paper->signal(SIGTERM);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the last run still going after its SIGTERM\n" << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
    const std::vector<fs::path> accounts = files_in(tmp / "user_data/accounts", "-su.json");
    ASSERT_EQ(accounts.size(), 1u);
    expect_account_file_states_the_store(accounts.front(), su_store);
}

INSTANTIATE_TEST_SUITE_P(
    Takers, ExitAwayFromTheRun,
    ::testing::Values(AwayCase{"BesideTheRun", "exit-beside-run", false},
                      AwayCase{"BesideTheRunWhileItStops", "exit-beside-run-stopping", true},
                      AwayCase{"MainJoiningTheRun", "exit-run-on-worker", false},
                      AwayCase{"MainJoiningTheRunWhileItStops", "exit-run-on-worker-stopping", true}),
    [](const ::testing::TestParamInfo<AwayCase>& info) { return std::string(info.param.name); });

// A program that awaits Trader::start_sim_trading on its own io_context,
// its own Asio signal_set for SIGINT cancelling the run, its standard output
// into `| head -n 20` (its strategy prints 5 lines a bar): once head has
// its lines and ends, the run trades on, the program's writes failing
// rather than SIGPIPE ending it; one Ctrl-C (SIGINT) then stops the run:
// exit status 0, the session's end recorded.
TEST_F(SignalUser, AnAwaitedRunTradesOnOnceHeadHasItsLinesAndStopsOnOneCtrlC) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const fs::path pipe = tmp / "head.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // head first: the program's standard output, opened as it starts, waits
    // for a reader.
    ChildProcess head({"/usr/bin/head", "-n", "20", pipe.string()},
                      norvik::testing::ChildOptions{.environment = inherited_environment({}, {}),
                                                    .stdout_file = tmp / "head-out.txt",
                                                    .stderr_file = tmp / "head-out.txt"});
    ASSERT_GT(head.pid(), 0);
    ASSERT_NO_FATAL_FAILURE(start_user("awaited", pipe));
    const std::optional<int> head_status = head.wait(std::chrono::seconds(60));
    ASSERT_TRUE(head_status.has_value()) << "head did not get its 20 lines\n" << output();
    const long bars = report_number(report, "bars");
    wait_until([&] { return report_number(report, "bars") >= bars + 2 || paper->poll().has_value(); },
               std::chrono::seconds(60));
    ASSERT_FALSE(paper->poll().has_value()) << "the program ended once head had gone: wait status "
                                            << *paper->poll() << "\n"
                                            << output();
    ASSERT_GE(report_number(report, "bars"), bars + 2) << "the run did not trade on\n" << output();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() + 5 << " s after the Ctrl-C\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
    EXPECT_EQ(report_number(report, "finished"), 1);
    const std::vector<fs::path> registries = files_in(tmp / "logs/su", "sessions.jsonl");
    ASSERT_EQ(registries.size(), 1u);
    EXPECT_TRUE(last_session_record(registries.front())["end_time"].is_string()) << output();
}

// A worker forked without exec by the program's strategy, beside an Asio
// signal_set the program made before the run: SIGINT sent to the worker
// ends it, as a child's Ctrl-C does, and reaches neither the run nor the
// program's set; the run trades on. The run's own SIGINT then stops it, and
// the program's set gets that one.
TEST_F(SignalUser, AWorkerForkedByTheStrategyKeepsItsOwnStopAndTheRunTradesOn) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user("fork-worker"));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "worker") > 0; }, std::chrono::seconds(60)))
        << output();
    const pid_t worker = static_cast<pid_t>(report_number(report, "worker"));
    const long bars_before = report_number(report, "bars");
    ASSERT_EQ(::kill(worker, SIGINT), 0);
    ASSERT_TRUE(wait_until([&] { return user_report(report).count("worker_end") == 1; }, std::chrono::seconds(10)))
        << "the worker's SIGINT did not end it";
    EXPECT_EQ(user_report(report)["worker_end"], "signal " + std::to_string(SIGINT));
    EXPECT_TRUE(wait_until([&] { return report_number(report, "bars") >= bars_before + 2; },
                           std::chrono::seconds(60)))
        << "the run did not trade on: " << report_number(report, "bars") - bars_before << " bars\n" << output();
    EXPECT_EQ(report_number(report, "finished"), -1) << "the worker's signal stopped the run";
    EXPECT_FALSE(paper->poll().has_value());

    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << output();
    EXPECT_EQ(report_number(report, "finished"), 1);
    EXPECT_EQ(report_number(report, "program_set"), 1) << "the program's set got the worker's signal too";
}

// StopNotice, a table: a library user's program (chatty_trader, whose
// strategy buys at every bar close) gets SIGINT as a bar's fill goes to the
// store (its strategy has just been called for that bar):
//   - UnderAnotherProgramsLock: another process holds the store's write
//     lock, so the fill waits for it (up to the store's busy timeout of
//     5 s) and the run's loop cannot take the stop meanwhile: one line
//     says that the stop is under way, what it waits for (the store's file
//     named) and that a second Ctrl-C forces the quit; it comes before the
//     stop's own lines, while the lock is still held (the test lets the
//     lock go only once it has read the line), and the stop ends as one
//     stop (exit status 0);
//   - NoLock: the fill goes in at once, the stop's lines come as ever, and
//     no such line before them.
// Lines of that kind later in the stop (a step of it that shows nothing for
// half a second on a loaded machine: the account file's sync) are
// StopWaits' matter.
struct NoticeCase {
    const char* name;
    bool lock;
};

void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class StopNotice : public PaperRun, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(StopNotice, SaysTheStopIsUnderWayOnlyWhileALockHoldsTheRunsLoop) {
    const NoticeCase& c = GetParam();
    const std::string notice = "⏳ Stop under way: waiting for ";
    const std::string stop_begins = "Gracefully stopping WebSocket engine...";
    ASSERT_NO_FATAL_FAILURE(start_sim());
    const fs::path out = tmp / "chatty-out.txt", progress = tmp / "progress.txt", printed = tmp / "printed.txt";
    std::vector<std::string> environment = exported(TempDir::read(sim_dir / "sim.env"));
    environment.push_back(std::string("ARDENT_TOKEN=") + kToken);
    environment.push_back("NO_COLOR=1");
    environment.push_back("HOME=" + tmp.path().string());
    environment.push_back("PATH=/usr/bin:/bin");
    paper = std::make_unique<ChildProcess>(
        std::vector<std::string>{NORVIK_CHATTY_TRADER, progress.string(), printed.string()},
        norvik::testing::ChildOptions{
            .environment = environment, .cwd = tmp.path(), .stdout_file = out, .stderr_file = out});
    ASSERT_GT(paper->pid(), 0);
    ASSERT_TRUE(wait_until([&] { return chatty_progress(progress).first >= 1 && trades_in(store) >= 1; },
                           std::chrono::seconds(60)))
        << TempDir::read(out).substr(0, 4000);
    std::unique_ptr<ChildProcess> locker;
    if (c.lock) {
        ASSERT_NO_FATAL_FAILURE(hold_store_lock(locker, tmp / "write-lock.txt", [] {}, "60"));
    }
    // The next bar's strategy call: its order goes to the store right after.
    const long long bars = chatty_progress(progress).first;
    ASSERT_TRUE(wait_until([&] { return chatty_progress(progress).first > bars; }, std::chrono::seconds(60)));
    paper->signal(SIGINT);
    if (c.lock) {
        // The line while the lock is held; then the lock goes.
        EXPECT_TRUE(wait_until([&] { return count_of(TempDir::read(out), notice) >= 1; }, std::chrono::seconds(10)))
            << "no line while the lock held the run's loop";
        locker->signal(SIGKILL);
        locker->wait(std::chrono::seconds(5));
    }
    const std::optional<int> status = paper->wait(std::chrono::seconds(30));
    const std::string text = TempDir::read(out);
    const std::string tail = text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    ASSERT_TRUE(status.has_value()) << tail;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << tail;
    ASSERT_EQ(count_of(text, stop_begins), 1u) << tail;
    const std::string before_the_stop = text.substr(0, text.find(stop_begins));
    if (!c.lock) {
        EXPECT_EQ(count_of(before_the_stop, notice), 0u) << tail;
        return;
    }
    ASSERT_EQ(count_of(before_the_stop, notice), 1u) << tail;
    const std::size_t at = text.find(notice);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr("the portfolio store user_data/portfolios/st.db, held up by another program's "
                                "write lock on it"));
    EXPECT_THAT(line, HasSubstr("a second Ctrl-C forces the quit"));
    EXPECT_EQ(count_of(text, "forced by a second stop signal"), 0u) << tail;
}

INSTANTIATE_TEST_SUITE_P(Locks, StopNotice,
                         ::testing::Values(NoticeCase{"UnderAnotherProgramsLock", true}, NoticeCase{"NoLock", false}),
                         [](const ::testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.name); });

// A program's output lines as they come through a FIFO, each stamped with
// when a thread of the test read it (a read as soon as poll(2) says there is
// something), until the program has gone (the FIFO's end of file).
class StampedOutput {
public:
    struct Line {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    explicit StampedOutput(fs::path fifo) : path_(std::move(fifo)) {
        if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) thread_ = std::thread([this] { read_all(); });
    }
    ~StampedOutput() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    StampedOutput(const StampedOutput&) = delete;
    StampedOutput& operator=(const StampedOutput&) = delete;

    bool open() const { return fd_ >= 0; }
    const fs::path& path() const { return path_; }
    std::vector<Line> lines() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string text() const {
        std::string all;
        for (const Line& line : lines()) all += line.text + "\n";
        return all;
    }
    // When the writer went (every writer closed the FIFO after one opened it).
    std::optional<std::chrono::steady_clock::time_point> ended() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    void read_all() {
        char buffer[4096];
        bool written = false;
        std::string partial;
        while (!stopping_) {
            struct pollfd ready {
                fd_, POLLIN, 0
            };
            ::poll(&ready, 1, 20);
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            const auto now = std::chrono::steady_clock::now();
            if (n > 0) {
                written = true;
                partial.append(buffer, static_cast<std::size_t>(n));
                const std::lock_guard<std::mutex> lock(mutex_);
                for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                    lines_.push_back(Line{now, partial.substr(0, end)});
                    partial.erase(0, end + 1);
                }
            } else if (n == 0 && written) {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!partial.empty()) lines_.push_back(Line{now, partial});
                ended_ = now;
                return;
            } else if (n == 0) {
                // No writer yet: POLLHUP comes at once until one opens it.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    fs::path path_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::optional<std::chrono::steady_clock::time_point> ended_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The seconds a "⏳ Stop under way" line says its wait may take at most ("at
// most 4.5 s more"); none where it gives none.
std::optional<double> said_most_seconds(const std::string& line) {
    static const std::regex most("at most ([0-9]+\\.[0-9]) s more");
    std::smatch match;
    if (!std::regex_search(line, match, most)) return std::nullopt;
    return std::stod(match[1].str());
}

// StopWaits, a table: a stop that waits for another program's lock after
// its own lines (`Session ended`, then nothing for seconds until the store
// took the account save's record, as users met it). norvik-paper trades;
// another process takes the store's write lock for 3 s as the account's
// save is next to be recorded (store_write_lock.py's after-fill), and the
// run gets one SIGINT:
//   - AsTheLockIsTaken: at once; the run's loop takes the stop, and the
//     stop's record of the account save waits for the lock;
//   - WhileTheAccountSaveWaits: once the run's save of that fill waits for
//     the lock (the run's loop, on the program's main thread, sleeping
//     between SQLite's looks at the lock), so that the save's refusal, 1 s
//     into its wait, comes while the stop is under way: its line (one)
//     says that the stop keeps trying; then the stop's record waits for the
//     rest of the lock.
// Its output comes through a pipe the test reads as it comes, each line
// stamped. From the signal until the program has gone, every stretch
// without a line longer than kQuiet begins with a "⏳ Stop under way"
// line, which says that a second Ctrl-C forces the quit and ends within the
// time it gives (a loaded machine's slack added), and is not followed by
// the same line; at least one such line comes and names the store (the
// lock holds the stop for seconds). No line
// promises a next save (a busy refusal while the stop is under way says
// what the stop does instead), the program exits 0 and the store has
// recorded the save.
struct WaitCase {
    const char* name;
    bool while_the_save_waits;
};

// Whether the main thread of the process `pid` sleeps in the kernel's
// nanosleep (a wait of SQLite's for another connection's lock).
bool main_thread_sleeps(pid_t pid) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where == "hrtimer_nanosleep";
}

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class StopWaits : public PaperRun, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StopWaits, EveryWaitOfAStopUnderAnotherProgramsLockShowsWhatItWaitsFor) {
    const WaitCase& c = GetParam();
    // Longer than the half second after which the stop's line comes, by a
    // loaded machine's delays; far shorter than the seconds the lock holds.
    constexpr auto kQuiet = std::chrono::milliseconds(1500);
    constexpr auto kSlack = std::chrono::milliseconds(1500);
    const std::string notice = "⏳ Stop under way: waiting for ";
    ASSERT_NO_FATAL_FAILURE(start_sim());
    StampedOutput output(tmp / "paper-out.fifo");
    ASSERT_TRUE(output.open());
    ASSERT_NO_FATAL_FAILURE(start_paper(output.path()));
    ASSERT_TRUE(wait_until([&] { return count_of(output.text(), kFill) >= 1; }, std::chrono::seconds(60)))
        << output.text();
    const fs::path lock_log = tmp / "write-lock.txt";
    ChildProcess locker({"/usr/bin/python3", NORVIK_WRITE_LOCK_SCRIPT, store.string(), "3", "after-fill"},
                        norvik::testing::ChildOptions{.environment = inherited_environment({}, {}),
                                                      .stdout_file = lock_log,
                                                      .stderr_file = tmp / "write-lock-err.txt"});
    ASSERT_TRUE(wait_until([&] { return count_of(TempDir::read(lock_log), "locked ") == 1; },
                           std::chrono::seconds(60)))
        << TempDir::read(tmp / "write-lock-err.txt") << output.text();
    if (c.while_the_save_waits && !wait_until([&] { return main_thread_sleeps(paper->pid()); }, std::chrono::seconds(5)))
        GTEST_SKIP() << "the run's loop was not seen waiting for the lock (/proc/<pid>/wchan)";
    const auto signalled = std::chrono::steady_clock::now();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(std::chrono::seconds(30));
    ASSERT_TRUE(wait_until([&] { return output.ended().has_value(); }, std::chrono::seconds(10)));
    locker.wait(std::chrono::seconds(10));
    const std::string text = output.text();
    ASSERT_TRUE(status.has_value()) << text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << text;
    EXPECT_EQ(count_of(TempDir::read(lock_log), "released"), 1u) << TempDir::read(tmp / "write-lock-err.txt");

    // The stop's lines, from the signal on, and the program's end.
    std::vector<StampedOutput::Line> after;
    for (const StampedOutput::Line& line : output.lines())
        if (line.at >= signalled) after.push_back(line);
    std::string shown;
    for (const StampedOutput::Line& line : after)
        shown += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(line.at - signalled).count()) +
                 " ms: " + line.text + "\n";
    StampedOutput::Line previous{signalled, "(the signal)"};
    std::vector<StampedOutput::Line> events = after;
    events.push_back(StampedOutput::Line{*output.ended(), "(the program's end)"});
    std::size_t notices = 0, naming_the_store = 0;
    for (const StampedOutput::Line& line : events) {
        const auto quiet = line.at - previous.at;
        const bool noticed = previous.text.starts_with(notice);
        if (quiet > kQuiet) {
            EXPECT_TRUE(noticed) << std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()
                                 << " ms without a line after \"" << previous.text << "\"\n"
                                 << shown;
        }
        if (noticed) {
            ++notices;
            // Once per silence and wait: a line right after it is no repeat.
            static const std::regex figures("[0-9]+\\.[0-9] s more");
            if (line.text.starts_with(notice)) {
                EXPECT_NE(std::regex_replace(line.text, figures, ""), std::regex_replace(previous.text, figures, ""))
                    << shown;
            }
            if (previous.text.find("the portfolio store user_data/portfolios/st.db") != std::string::npos)
                ++naming_the_store;
            EXPECT_TRUE(previous.text.ends_with("; a second Ctrl-C forces the quit")) << shown;
            if (const std::optional<double> most = said_most_seconds(previous.text)) {
                EXPECT_LE(quiet, std::chrono::duration<double>(*most) + kSlack)
                    << "the wait outlasted what its line said\n" << shown;
            }
        }
        previous = line;
    }
    EXPECT_GE(notices, 1u) << shown;
    EXPECT_GE(naming_the_store, 1u) << shown;
    EXPECT_EQ(count_of(text, "next save"), 0u) << text;
    // Signalled as the lock is taken, the run's save may already wait too.
    const std::size_t refused_at_stop =
        count_of(text, "⚠️ Account save not recorded in the portfolio store: store busy (database is locked); "
                       "the stop keeps trying for up to 6 s from its signal");
    if (c.while_the_save_waits)
        EXPECT_EQ(refused_at_stop, 1u) << text;
    else
        EXPECT_LE(refused_at_stop, 1u) << text;
    EXPECT_EQ(count_of(text, "forced by a second stop signal"), 0u) << text;
    EXPECT_TRUE(account_save_recorded(store)) << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWaits,
                         ::testing::Values(WaitCase{"AsTheLockIsTaken", false},
                                           WaitCase{"WhileTheAccountSaveWaits", true}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// ---- The program's signal actions around runs a stop signal ended ----
//
// A library user's program (signal_user_trader) whose own signal work meets
// runs: what it set, saved, restored or chained to stays its own once the
// run has returned, and a later run stops on one Ctrl-C.

// The files of the program's bot ("su"), in the run's folder.
const char* const kUserStore = "user_data/portfolios/su.db";
const char* const kUserAccountSuffix = "-su.json";

// A wait status as a reader wants it.
std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Whether the main thread of `pid` is in the system call `number`
// (/proc/PID/syscall, whose first field is the call's number while it
// blocks in one).
bool main_thread_in_syscall(pid_t pid, long number) {
    std::ifstream in_call("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    in_call >> first;
    return !first.empty() && first.find_first_not_of("0123456789") == std::string::npos && std::stol(first) == number;
}

// TwoRunsAroundTheProgramsSignalWork, a table: the program runs the bot
// twice on one Trader, a Ctrl-C stopping the first, and
//   - SaveRestoreAfterTheRun: right after the first run returned (within
//     its stop's half second, unless the machine is slow) it saves and
//     restores SIGINT's action with signal() around a part that must not be
//     interrupted (old = signal(SIGINT, SIG_IGN); ...; signal(SIGINT, old));
//   - SaveRestoreByTheStrategy: its strategy does that during the first run;
//   - ChainingHandlerAfterTheRun: right after the first run returned it sets
//     an SA_SIGINFO handler with sigaction() that calls the action it
//     replaced, as crash reporters do (the library's handler, within the
//     stop's half second; where it was the default there is nothing to
//     chain to: skipped);
//   - ChainingHandlerByTheStrategy: its strategy sets that handler during
//     the first run, over the library's handler.
// The second run trades and one Ctrl-C stops it: exit status 0 (no crash,
// no forced quit), the account file states the store's book, and the
// chaining handler was called once for each Ctrl-C it was the action for.
struct TwoRunsCase {
    const char* name;
    const char* mode;
    // Calls of the chaining handler at the end; -1: the mode sets none.
    long chained;
};

void PrintTo(const TwoRunsCase& c, std::ostream* os) { *os << c.name; }

class TwoRunsAroundTheProgramsSignalWork : public SignalUser, public ::testing::WithParamInterface<TwoRunsCase> {};

TEST_P(TwoRunsAroundTheProgramsSignalWork, TheSecondRunStopsOnOneCtrlCWithItsBooksSaved) {
    const TwoRunsCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user(c.mode));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    paper->signal(SIGINT);
    ASSERT_TRUE(wait_until([&] { return report_number(report, "runs") == 2 || paper->poll().has_value(); },
                           kStopBound))
        << output();
    ASSERT_FALSE(paper->poll().has_value()) << "ended at the first run's stop: " << wait_status_text(*paper->poll())
                                            << "\n"
                                            << output();
    ASSERT_EQ(report_number(report, "runs"), 2) << output();
    if (c.chained < 0) {
        EXPECT_EQ(report_number(report, "restored"), 1) << "the save and restore was not done";
    } else if (user_report(report)["chain_prev"] != "handler") {
        GTEST_SKIP() << "the chaining handler replaced the " << user_report(report)["chain_prev"]
                     << " action (the first run returned past its stop's half second): nothing to chain to";
    }
    const long bars = report_number(report, "bars");
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") > bars || paper->poll().has_value(); },
                           std::chrono::seconds(60)))
        << "the second run handled no bar\n"
        << output();
    ASSERT_FALSE(paper->poll().has_value()) << "ended in the second run before its Ctrl-C: "
                                            << wait_status_text(*paper->poll()) << "\n"
                                            << output();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "the second run still going " << kStopBound.count() + 5
                                    << " s after its Ctrl-C\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << wait_status_text(*status) << "\n" << output();
    EXPECT_EQ(report_number(report, "finished"), 2);
    if (c.chained >= 0) {
        EXPECT_EQ(report_number(report, "chained"), c.chained) << "calls of the chaining handler";
    }
    const std::vector<fs::path> accounts = files_in(tmp / "user_data/accounts", kUserAccountSuffix);
    ASSERT_EQ(accounts.size(), 1u);
    expect_account_file_states_the_store(accounts.front(), tmp / kUserStore);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TwoRunsAroundTheProgramsSignalWork,
    ::testing::Values(TwoRunsCase{"SaveRestoreAfterTheRun", "restore-after-run", -1},
                      TwoRunsCase{"SaveRestoreByTheStrategy", "restore-in-strategy", -1},
                      TwoRunsCase{"ChainingHandlerAfterTheRun", "chain-after-run", 1},
                      TwoRunsCase{"ChainingHandlerByTheStrategy", "chain-in-strategy", 2}),
    [](const ::testing::TestParamInfo<TwoRunsCase>& info) { return std::string(info.param.name); });

// AReadUnderAHandlerWithoutRestart, a table: the program's handler for
// SIGINT and SIGTERM, set with sigaction() without SA_RESTART before a run
// a Ctrl-C stopped, is how a prompt or a service loop ends a blocking read
// at a signal. Once the run returned the program blocks in read() on a
// pipe that never gets data; 1.5 s after that (the stop's half second long
// past) a SIGINT or a SIGTERM calls the handler and the read ends with
// EINTR, which ends the program (exit status 0).
struct ReadCase {
    const char* name;
    int signal;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class AReadUnderAHandlerWithoutRestart : public SignalUser, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AReadUnderAHandlerWithoutRestart, EndsWithEintrAtASignalPastTheStopsHalfSecond) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user("read-after-run"));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    paper->signal(SIGINT);
    ASSERT_TRUE(wait_until([&] { return report_number(report, "finished") == 1; }, kStopBound))
        << "the run did not end\n"
        << output();
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return main_thread_in_syscall(paper->pid(), SYS_read); }, std::chrono::seconds(10)))
        << "the program was not seen blocking in read()\n"
        << output();
    std::this_thread::sleep_until(returned + std::chrono::milliseconds(1500));
    ASSERT_FALSE(paper->poll().has_value()) << wait_status_text(*paper->poll()) << "\n" << output();
    ASSERT_TRUE(main_thread_in_syscall(paper->pid(), SYS_read));
    paper->signal(GetParam().signal);
    const std::optional<int> status = paper->wait(std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still in read() 5 s after the signal: the read did not end at it\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << wait_status_text(*status) << "\n" << output();
    EXPECT_EQ(user_report(report)["read_end"], "eintr");
    EXPECT_EQ(report_number(report, "handled"), 2) << "calls of the handler: the Ctrl-C's and this signal's";
}

INSTANTIATE_TEST_SUITE_P(Signals, AReadUnderAHandlerWithoutRestart,
                         ::testing::Values(ReadCase{"Sigint", SIGINT}, ReadCase{"Sigterm", SIGTERM}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// TheActionAfterARunASignalStopped, a table: the program sets SIGINT's
// action before its blocking run (nothing, a handler with sigaction(), or
// SIG_IGN with signal()), and a stop signal ends the run. A second after the
// run returned, sigaction() reads the action the program set (a handler
// with its own flags and mask), and a child the program starts then (fork,
// exec) has what exec gives of it: SIGINT ignored where the program ignored
// it, else the default (exec resets a caught signal).
struct ActionAfterRunCase {
    const char* name;
    const char* mode;
    int stop_signal;
    std::string action;
    std::string child_action;
};

void PrintTo(const ActionAfterRunCase& c, std::ostream* os) { *os << c.name; }

class TheActionAfterARunASignalStopped : public SignalUser,
                                         public ::testing::WithParamInterface<ActionAfterRunCase> {};

TEST_P(TheActionAfterARunASignalStopped, IsTheProgramsOwnAndAChildExecdThenInheritsIt) {
    const ActionAfterRunCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user(c.mode));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    paper->signal(c.stop_signal);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() + 10 << " s after the signal\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << wait_status_text(*status) << "\n" << output();
    EXPECT_EQ(user_report(report)["action"], c.action) << "SIGINT's action a second after the run";
    EXPECT_EQ(user_report(report)["child_action"], c.child_action) << "SIGINT's action in the child exec'd then";
}

INSTANTIATE_TEST_SUITE_P(
    Actions, TheActionAfterARunASignalStopped,
    ::testing::Values(
        ActionAfterRunCase{"NoneSetThenCtrlC", "action-after-run", SIGINT, "default", "default"},
        ActionAfterRunCase{"HandlerSetThenCtrlC", "action-after-run-handler", SIGINT,
                           "own handler, flags SA_SIGINFO, mask " + std::to_string(SIGTERM), "default"},
        ActionAfterRunCase{"IgnoredThenSigterm", "action-after-run-ignore", SIGTERM, "ignore", "ignore"}),
    [](const ::testing::TestParamInfo<ActionAfterRunCase>& info) { return std::string(info.param.name); });

// An awaited run (Trader::start_sim_trading on the program's own
// io_context, its own signal_set cancelling it at a Ctrl-C) during which the
// program ignores SIGPIPE with signal(), as its own server starting does:
// once the awaiting ended SIGPIPE stays ignored, and a write to a pipe
// without a reader fails with EPIPE instead of ending the program.
TEST_F(SignalUser, ASigpipeIgnoreTheProgramSetDuringAnAwaitedRunStaysAfterIt) {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_NO_FATAL_FAILURE(start_user("awaited-sigpipe"));
    ASSERT_TRUE(wait_until([&] { return report_number(report, "bars") >= 1; }, std::chrono::seconds(60)))
        << output();
    ASSERT_EQ(report_number(report, "sigpipe_ignored"), 1);
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(kStopBound + std::chrono::seconds(5));
    ASSERT_TRUE(status.has_value()) << "still running " << kStopBound.count() + 5 << " s after the Ctrl-C\n"
                                    << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << wait_status_text(*status) << "\n" << output();
    EXPECT_EQ(report_number(report, "finished"), 1);
    EXPECT_EQ(user_report(report)["sigpipe_action"], "ignore") << "SIGPIPE's action after the run";
    EXPECT_EQ(user_report(report)["pipe_write"], "epipe");
}

// An awaited run's stop (the program's own signal_set cancelling it at a
// Ctrl-C) while another program holds the store's write lock for 3 s as the
// account save is next to be recorded (store_write_lock.py's after-fill):
// as the blocking form's stop (StopWaits), every stretch of more than
// kQuiet without a line from the Ctrl-C until the program has gone begins
// with a "⏳ Stop under way: waiting for" line, at least one of which names
// the store; the program exits 0 and the store has recorded the save.
TEST_F(SignalUser, AnAwaitedRunsStopUnderAnotherProgramsLockShowsWhatItWaitsFor) {
    constexpr auto kQuiet = std::chrono::milliseconds(1500);
    const std::string notice = "⏳ Stop under way: waiting for ";
    const fs::path user_store = tmp / kUserStore;
    ASSERT_NO_FATAL_FAILURE(start_sim());
    StampedOutput out(tmp / "user-out.fifo");
    ASSERT_TRUE(out.open());
    ASSERT_NO_FATAL_FAILURE(start_user("awaited-quiet", out.path()));
    ASSERT_TRUE(wait_until([&] { return trades_in(user_store) >= 1; }, std::chrono::seconds(60)))
        << out.text() << output();
    const fs::path lock_log = tmp / "write-lock.txt";
    ChildProcess locker({"/usr/bin/python3", NORVIK_WRITE_LOCK_SCRIPT, user_store.string(), "3", "after-fill"},
                        norvik::testing::ChildOptions{.environment = inherited_environment({}, {}),
                                                      .stdout_file = lock_log,
                                                      .stderr_file = tmp / "write-lock-err.txt"});
    ASSERT_TRUE(wait_until([&] { return count_of(TempDir::read(lock_log), "locked ") == 1; },
                           std::chrono::seconds(60)))
        << TempDir::read(tmp / "write-lock-err.txt") << out.text();
    const auto signalled = std::chrono::steady_clock::now();
    paper->signal(SIGINT);
    const std::optional<int> status = paper->wait(std::chrono::seconds(30));
    ASSERT_TRUE(wait_until([&] { return out.ended().has_value(); }, std::chrono::seconds(10)));
    locker.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << out.text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << wait_status_text(*status) << "\n"
                                                                 << out.text() << output();
    EXPECT_EQ(count_of(TempDir::read(lock_log), "released"), 1u) << TempDir::read(tmp / "write-lock-err.txt");

    std::vector<StampedOutput::Line> events;
    std::string shown;
    for (const StampedOutput::Line& line : out.lines()) {
        if (line.at < signalled) continue;
        events.push_back(line);
        shown += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(line.at - signalled).count()) +
                 " ms: " + line.text + "\n";
    }
    events.push_back(StampedOutput::Line{*out.ended(), "(the program's end)"});
    StampedOutput::Line previous{signalled, "(the Ctrl-C)"};
    std::size_t naming_the_store = 0;
    for (const StampedOutput::Line& line : events) {
        if (line.at - previous.at > kQuiet) {
            EXPECT_TRUE(previous.text.starts_with(notice))
                << std::chrono::duration_cast<std::chrono::milliseconds>(line.at - previous.at).count()
                << " ms without a line after \"" << previous.text << "\"\n"
                << shown;
        }
        if (line.text.starts_with(notice) &&
            line.text.find(std::string("the portfolio store ") + kUserStore) != std::string::npos)
            ++naming_the_store;
        previous = line;
    }
    EXPECT_GE(naming_the_store, 1u) << shown;
    EXPECT_TRUE(account_save_recorded(user_store)) << shown;
}
// ---- end of the program's signal actions around runs ----

}  // namespace
