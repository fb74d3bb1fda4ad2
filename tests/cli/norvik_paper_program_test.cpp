// The norvik-paper program as users start it: against the simulator's
// backend on loopback, with the token from the environment; the first closed
// bar reaches the strategy and SIGINT ends the run cleanly with status 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik_sim/sim_server.hpp"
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, tmp.path().c_str());
    std::vector<std::string> env = {"NORVIK_SETTINGS=" + settings.string(), std::string("ARDENT_TOKEN=") + kToken,
                                    "NO_COLOR=1"};
    std::vector<std::string> args = {NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--symbols", "ogdc"};
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    for (std::string& a : args) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    const bool stepped = wait_until([&] {
        const std::string text = TempDir::read(out);
        return text.find("bar(s) available") != std::string::npos || text.find("Bar closed:") != std::string::npos;
    });
    ::kill(pid, SIGINT);
    int status = -1;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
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

}  // namespace
