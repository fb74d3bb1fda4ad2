// End to end: norvik-paper on the LIVE road with a symbol the simulator
// does not stream (XYZQ) beside one it does (OGDC), both programs started as
// users start them. The feed sends the stream no subscription (the stream
// pushes every symbol it has), so the simulator cannot refuse XYZQ to it; the
// run's initial evaluation names XYZQ as having no bars within 5 s of its
// start, OGDC bars go on closing, no XYZQ bar ever closes, the run says once
// that XYZQ has no prints while other symbols trade, and SIGINT ends the run
// cleanly.
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::testing::ChildProcess;
using norvik::testing::inherited_environment;
using norvik::testing::exported;
using norvik::testing::count_of;
using norvik::testing::TempDir;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "unknown-symbol-token";

TEST(CliLiveUnknownSymbol, TheRunNamesTheSymbolAndTheStreamedOneKeepsClosingBars) {
    TempDir tmp;
    const fs::path run = tmp / "sim";
    ChildProcess sim({NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", run.string(), "--symbols", "OGDC,HBL", "--market",
                      "open", "--speed", "600", "--tick-interval", "0.05", "--seed", "5", "--history-days", "1"},
                     {.environment = inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                      .stdout_file = tmp / "sim-console.txt",
                      .stderr_file = tmp / "sim-console.txt"});
    ASSERT_GT(sim.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run / "ready.json"); }, std::chrono::seconds(20)))
        << TempDir::read(tmp / "sim-console.txt");

    std::vector<std::string> paper_env = exported(TempDir::read(run / "sim.env"));
    paper_env.push_back(std::string("ARDENT_TOKEN=") + kToken);
    paper_env.push_back("NO_COLOR=1");
    paper_env.push_back("HOME=" + tmp.path().string());
    paper_env.push_back("PATH=/usr/bin:/bin");
    const fs::path out = tmp / "paper-out.txt", err = tmp / "paper-err.txt";
    ChildProcess paper({NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config", R"({"ma_period": 3})", "--symbols",
                        "OGDC,XYZQ", "--bot-id", "unknown", "--log-dir", "logs"},
                       {.environment = paper_env, .cwd = tmp.path(), .stdout_file = out, .stderr_file = err});
    ASSERT_GT(paper.pid(), 0);
    const auto said = [&] { return TempDir::read(out) + TempDir::read(err); };

    const bool named = wait_until([&] { return said().find("XYZQ: No historical bars") != std::string::npos; },
                                  std::chrono::seconds(5));
    // The engine's bar lines (standard output; the feed logs its own on
    // standard error). Three OGDC bars at 600 times real speed: about 5 s.
    const bool closing =
        wait_until([&] { return count_of(TempDir::read(out), "Bar closed: OGDC") >= 3; }, std::chrono::seconds(60));
    // Four bar periods with other symbols' bars and none of XYZQ, noticed
    // when the fifth begins: about 8 s at this speed.
    const char* const silent = "No prints for XYZQ in the last 4 bars while other symbols traded";
    const bool noticed =
        wait_until([&] { return TempDir::read(out).find(silent) != std::string::npos; }, std::chrono::seconds(60));
    // Two more periods: the line is not repeated.
    const bool went_on = noticed && wait_until([&] { return count_of(TempDir::read(out), "Bar closed: OGDC") >= 8; },
                                               std::chrono::seconds(60));
    const int paper_status = paper.interrupt(std::chrono::seconds(30));
    const int sim_status = sim.interrupt(std::chrono::seconds(10));
    const std::string output = said();
    EXPECT_TRUE(named) << output;
    EXPECT_TRUE(closing) << output;
    EXPECT_TRUE(noticed) << output;
    EXPECT_TRUE(went_on) << output;
    EXPECT_EQ(count_of(output, silent), 1u) << output;
    EXPECT_THAT(output, Not(HasSubstr("No prints for OGDC")));
    EXPECT_THAT(output, Not(HasSubstr("Bar closed: XYZQ")));
    EXPECT_THAT(TempDir::read(out), Not(HasSubstr("Bar closed: HBL")));  // streamed, but not the run's
    EXPECT_EQ(paper_status, 0) << output;
    EXPECT_EQ(sim_status, 0) << TempDir::read(tmp / "sim-console.txt");
}

}  // namespace
