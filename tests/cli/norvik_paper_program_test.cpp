// The norvik-paper program as users start it: against the simulator's
// backend on loopback, with the token from the environment; the first closed
// bar reaches the strategy and SIGINT ends the run cleanly with status 0.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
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

    const bool stepped = wait_until([&] {
        const std::string text = TempDir::read(out);
        return text.find("bar(s) available") != std::string::npos || text.find("Bar closed:") != std::string::npos;
    });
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

}  // namespace
