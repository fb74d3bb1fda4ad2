// The norvik-paper program as users start it: against the simulator's
// backend on loopback, with the token from the environment; the first closed
// bar reaches the strategy and SIGINT, SIGTERM or SIGHUP ends the run cleanly
// with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/child_process.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::json::Json;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "program-SECRET-token";

std::string frame(double price, const norvik::core::DateTime& at) {
    Json ticks = Json::object();
    ticks["OGDC"] = Json{{"last", price}, {"volume", 100}, {"timestamp_ms", at.unix_millis()}};
    return norvik::core::json::dump_line(Json{{"type", "market_ticks"}, {"ticks", ticks}});
}

TEST(NorvikPaperProgram, TradesOnTheFirstClosedBarAndEndsWithStatusZeroOnSigint) {
    TempDir tmp;
    norvik::sim::SimServer server{{.backend = {.token = kToken}}};
    const auto first = norvik::core::DateTime::utc(2025, 3, 3, 5, 0, 5);
    server.script(norvik::sim::Socket::market,
                  {.on_connect = {{frame(100.0, first)}, {frame(101.0, first + std::chrono::minutes(15))}}});
    const fs::path settings =
        tmp.write("settings.json", norvik::core::json::dump_line(Json{{"backend_url", server.url()},
                                                                      {"backend_ws_base_paper", server.ws_url()}}));
    const fs::path out = tmp / "out.txt", err = tmp / "err.txt";

    norvik::testing::ChildProcess paper({NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--symbols", "ogdc"},
                                        {.environment = {"NORVIK_SETTINGS=" + settings.string(),
                                                         std::string("ARDENT_TOKEN=") + kToken, "NO_COLOR=1"},
                                         .cwd = tmp.path(),
                                         .stdout_file = out,
                                         .stderr_file = err});
    ASSERT_GT(paper.pid(), 0);

    // A program's start: generous, for a sanitizer build on a loaded machine.
    const bool stepped = wait_until(
        [&] {
            const std::string text = TempDir::read(out);
            return text.find("bar(s) available") != std::string::npos || text.find("Bar closed:") != std::string::npos;
        },
        std::chrono::seconds(60));
    paper.signal(SIGINT);
    const std::optional<int> ended = paper.wait(std::chrono::seconds(5));
    const int status = ended.value_or(-1);
    const std::string stdout_text = TempDir::read(out), stderr_text = TempDir::read(err);
    EXPECT_TRUE(stepped) << stdout_text << stderr_text;
    ASSERT_TRUE(ended) << stdout_text << stderr_text;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << stderr_text;
    // The interrupt came during the main loop: the run absorbed it.
    EXPECT_THAT(stdout_text, Not(HasSubstr("Paper trading stopped by user.")));
    EXPECT_THAT(stdout_text, HasSubstr("WebSocket connection closed"));
    EXPECT_THAT(stdout_text + stderr_text, Not(HasSubstr(kToken)));
    EXPECT_TRUE(fs::is_directory(tmp / "logs/paper_cli"));
    EXPECT_TRUE(fs::is_directory(tmp / "logs/paper-sma_momentum"));
}

// One bot started twice against one simulated backend: the first run from
// `first_base` until its first bar, then a second one from `second_base`.
class OneBotTwice {
public:
    OneBotTwice() {
        const auto first = norvik::core::DateTime::utc(2025, 3, 3, 5, 0, 5);
        server_.script(norvik::sim::Socket::market,
                       {.on_connect = {{frame(100.0, first)}, {frame(101.0, first + std::chrono::minutes(15))}}});
        const fs::path settings = tmp_.write(
            "settings.json", norvik::core::json::dump_line(Json{{"backend_url", server_.url()},
                                                                {"backend_ws_base_paper", server_.ws_url()}}));
        environment_ = {"NORVIK_SETTINGS=" + settings.string(), std::string("ARDENT_TOKEN=") + kToken, "NO_COLOR=1"};
    }

    const TempDir& tmp() const { return tmp_; }

    // Starts the first run in `base` and waits for its first bar.
    void start_first(const fs::path& base) {
        first_ = std::make_unique<norvik::testing::ChildProcess>(
            command_, norvik::testing::ChildOptions{
                          .environment = environment_, .cwd = base, .stdout_file = out_, .stderr_file = err_});
        ASSERT_GT(first_->pid(), 0);
        const bool stepped = wait_until(
            [&] {
                const std::string text = TempDir::read(out_);
                return text.find("bar(s) available") != std::string::npos ||
                       text.find("Bar closed:") != std::string::npos;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(stepped) << TempDir::read(out_) << TempDir::read(err_);
    }

    long first_pid() const { return first_->pid(); }

    // Starts the second run in `base`, as bot `bot_id`: it exits 1 with
    // `line` on its error output, before the engine starts and before it
    // talks to the backend.
    void expect_second_refused(const fs::path& base, const std::string& line, const std::string& bot_id = "ck") {
        const auto requests_seen = server_.requests().size();
        const fs::path out2 = tmp_ / "out2.txt", err2 = tmp_ / "err2.txt";
        std::vector<std::string> command = command_;
        command.back() = bot_id;
        norvik::testing::ChildProcess second(
            command, {.environment = environment_, .cwd = base, .stdout_file = out2, .stderr_file = err2});
        ASSERT_GT(second.pid(), 0);
        const std::optional<int> refused = second.wait(std::chrono::seconds(30));
        const std::string second_output = TempDir::read(out2) + TempDir::read(err2);
        ASSERT_TRUE(refused) << second_output;
        ASSERT_TRUE(WIFEXITED(*refused)) << *refused;
        EXPECT_EQ(WEXITSTATUS(*refused), 1) << second_output;
        EXPECT_THAT(TempDir::read(err2), HasSubstr(line));
        EXPECT_THAT(second_output, Not(HasSubstr("Restored account state")));
        EXPECT_THAT(second_output, Not(HasSubstr("Reset paper account")));
        const auto requests = server_.requests();
        for (std::size_t i = requests_seen; i < requests.size(); ++i) {
            EXPECT_NE(requests[i].path, "/auth/validate") << "the second run checked its token";
        }
    }

    // The first run is still running and stops as usual.
    void expect_first_runs_on() {
        EXPECT_FALSE(first_->poll());
        first_->signal(SIGINT);
        const std::optional<int> ended = first_->wait(std::chrono::seconds(10));
        ASSERT_TRUE(ended) << TempDir::read(out_) << TempDir::read(err_);
        ASSERT_TRUE(WIFEXITED(*ended)) << *ended;
        EXPECT_EQ(WEXITSTATUS(*ended), 0) << TempDir::read(err_);
    }

private:
    TempDir tmp_;
    norvik::sim::SimServer server_{{.backend = {.token = kToken}}};
    std::vector<std::string> environment_;
    const std::vector<std::string> command_ = {NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--symbols", "ogdc",
                                               "--bot-id", "ck"};
    const fs::path out_ = tmp_ / "out.txt", err_ = tmp_ / "err.txt";
    std::unique_ptr<norvik::testing::ChildProcess> first_;
};

// A user starting one bot twice by mistake: the second run is refused with
// one line naming the store and the first run's pid, and exits 1 before it
// talks to the backend; the first runs on and stops cleanly.
TEST(NorvikPaperProgram, ASecondRunOfOneBotIdIsRefusedBeforeItConnectsAndTheFirstRunsOn) {
    OneBotTwice runs;
    ASSERT_NO_FATAL_FAILURE(runs.start_first(runs.tmp().path()));
    ASSERT_NO_FATAL_FAILURE(runs.expect_second_refused(
        runs.tmp().path(), "portfolio store user_data/portfolios/ck.db is in use by pid " +
                               std::to_string(runs.first_pid()) + "; stop it or use another bot id\n"));
    runs.expect_first_runs_on();
}

// A second run of one bot from another folder that reaches the first run's
// store through another name: its store folder a symlink to the first's, its
// store file a symlink to the first's, or its store file a hard link to it.
// The second exits 1 with one line (the store in use by the first run's pid,
// or the hard link refused), naming the store as the run spells it, before
// it talks to the backend; the first runs on and stops cleanly.
TEST(NorvikPaperProgram, ASecondRunReachingTheFirstRunsStoreThroughAnotherNameIsRefused) {
    struct Case {
        const char* name;
        // Gives the second run's folder its way to the first run's store.
        void (*link)(const fs::path& first_store_dir, const fs::path& second_base);
        bool hard_link;
    };
    const std::vector<Case> cases = {
        {"store folder symlinked",
         [](const fs::path& store_dir, const fs::path& base) {
             fs::create_directories(base / "user_data");
             fs::create_directory_symlink(store_dir, base / "user_data/portfolios");
         },
         false},
        {"store file symlinked",
         [](const fs::path& store_dir, const fs::path& base) {
             fs::create_directories(base / "user_data/portfolios");
             fs::create_symlink(store_dir / "ck.db", base / "user_data/portfolios/ck.db");
         },
         false},
        {"store file hard linked",
         [](const fs::path& store_dir, const fs::path& base) {
             fs::create_directories(base / "user_data/portfolios");
             fs::create_hard_link(store_dir / "ck.db", base / "user_data/portfolios/ck.db");
         },
         true},
    };
    const auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        OneBotTwice runs;
        const fs::path first_base = runs.tmp() / "first", second_base = runs.tmp() / "second";
        fs::create_directories(first_base);
        ASSERT_NO_FATAL_FAILURE(runs.start_first(first_base));
        ASSERT_TRUE(fs::exists(first_base / "user_data/portfolios/ck.db"));
        c.link(first_base / "user_data/portfolios", second_base);
        const std::string line =
            c.hard_link ? "portfolio store user_data/portfolios/ck.db has 2 hard links, and SQLite treats each name "
                          "as a separate database; remove the other links and open the store by one name"
                        : "portfolio store user_data/portfolios/ck.db is in use by pid " +
                              std::to_string(runs.first_pid()) + "; stop it or use another bot id";
        ASSERT_NO_FATAL_FAILURE(runs.expect_second_refused(second_base, "Paper trading failed: " + line + "\n"));
        runs.expect_first_runs_on();
    };
    for (const Case& c : cases) check(c);
}

// A running bot's store renamed by hand, and a run started with the new
// name as its bot id: the store file is the first run's whatever it is
// called now, so the second exits 1 with one line naming the first run's
// pid; the first runs on and stops cleanly.
TEST(NorvikPaperProgram, ASecondRunOnARunningBotsRenamedStoreIsRefused) {
    OneBotTwice runs;
    ASSERT_NO_FATAL_FAILURE(runs.start_first(runs.tmp().path()));
    const fs::path store_dir = runs.tmp() / "user_data/portfolios";
    ASSERT_TRUE(fs::exists(store_dir / "ck.db"));
    fs::rename(store_dir / "ck.db", store_dir / "ck2.db");
    ASSERT_NO_FATAL_FAILURE(runs.expect_second_refused(
        runs.tmp().path(),
        "Paper trading failed: portfolio store user_data/portfolios/ck2.db is in use by pid " +
            std::to_string(runs.first_pid()) + "; stop it or use another bot id\n",
        "ck2"));
    runs.expect_first_runs_on();
}

// The console the program writes to: a file, or a pipe whose reader goes
// away (a terminal closed, a pager that quit) before the stop signal.
class Console {
public:
    Console(fs::path path, bool pipe) : path_(std::move(path)), pipe_(pipe) {
        if (pipe && ::mkfifo(path_.c_str(), 0600) == 0) {
            reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    ~Console() { close_reader(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool ready() const { return !pipe_ || reader_ >= 0; }
    // What the program wrote so far (the pipe is drained, so it never fills).
    std::string text() {
        if (!pipe_) return fs::exists(path_) ? TempDir::read(path_) : std::string();
        char buffer[4096];
        ssize_t n = 0;
        while (reader_ >= 0 && (n = ::read(reader_, buffer, sizeof buffer)) > 0) {
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        return seen_;
    }
    void close_reader() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }

private:
    fs::path path_;
    bool pipe_;
    int reader_ = -1;
    std::string seen_;
};

// Service managers stop programs with SIGTERM and a closing terminal with
// SIGHUP: each ends the run as SIGINT does, with the session closed, the
// stop reported to the backend and status 0, even when the console is gone
// by then (writes to it fail, they must not end the program).
TEST(NorvikPaperProgram, EachStopSignalEndsWithAClosedSessionReportedToTheBackend) {
    struct Case {
        int signal_number;
        const char* name;
        bool console_gone;
    };
    const auto stop_with = [](const Case& c) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        norvik::sim::SimServer server{{.backend = {.token = kToken}}};
        const auto first = norvik::core::DateTime::utc(2025, 3, 3, 5, 0, 5);
        server.script(norvik::sim::Socket::market,
                      {.on_connect = {{frame(100.0, first)}, {frame(101.0, first + std::chrono::minutes(15))}}});
        const fs::path settings = tmp.write(
            "settings.json", norvik::core::json::dump_line(Json{{"backend_url", server.url()},
                                                                {"backend_ws_base_paper", server.ws_url()}}));
        Console console(tmp / "console", c.console_gone);
        ASSERT_TRUE(console.ready());
        const fs::path err = tmp / "err.txt";
        norvik::testing::ChildProcess paper(
            {NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--symbols", "ogdc"},
            {.environment = {"NORVIK_SETTINGS=" + settings.string(), std::string("ARDENT_TOKEN=") + kToken,
                             "NO_COLOR=1"},
             .cwd = tmp.path(),
             .stdout_file = tmp / "console",
             .stderr_file = err});
        ASSERT_GT(paper.pid(), 0);

        // In the main loop: a bar reached the engine.
        const bool stepped = wait_until(
            [&] {
                const std::string text = console.text();
                return text.find("bar(s) available") != std::string::npos ||
                       text.find("Bar closed:") != std::string::npos;
            },
            std::chrono::seconds(60));
        if (c.console_gone) console.close_reader();
        paper.signal(c.signal_number);
        const std::optional<int> ended = paper.wait(std::chrono::seconds(10));
        const std::string output = console.text() + TempDir::read(err);
        ASSERT_TRUE(stepped) << output;
        ASSERT_TRUE(ended) << output;
        ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << (WIFSIGNALED(*ended) ? WTERMSIG(*ended) : 0) << "\n"
                                       << output;
        EXPECT_EQ(WEXITSTATUS(*ended), 0) << output;

        // The session the run started carries its end.
        const fs::path bot_dir = tmp / "logs/paper-sma_momentum";
        const Json pointer = norvik::core::json::parse(TempDir::read(bot_dir / "active_session.json"));
        const Json session = norvik::core::json::parse(
            TempDir::read(bot_dir / pointer.at("session_id").get<std::string>() / "session_info.json"));
        EXPECT_TRUE(session.at("end_time").is_string()) << session.dump();

        // The backend heard of the stop.
        const auto logs = server.backend().received("logs");
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const Json& body) {
            return body.value("message", std::string()).find("bot_stopped") != std::string::npos;
        })) << output;
        if (!c.console_gone) {
            EXPECT_THAT(output, HasSubstr("Trading session stopped"));
        }
        EXPECT_THAT(output, Not(HasSubstr(kToken)));
    };
    for (const Case& c : {Case{SIGINT, "SIGINT", false}, Case{SIGTERM, "SIGTERM", false},
                          Case{SIGHUP, "SIGHUP, console gone", true}, Case{SIGTERM, "SIGTERM, console gone", true}}) {
        stop_with(c);
    }
}

}  // namespace
