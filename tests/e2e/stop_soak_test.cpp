// Soak: SIGINT stops of a trading norvik-paper against norvik-sim, both
// started as users start them, at random moments around bar closes and
// fills. Every stop must end within 10 s of its signal with exit status 0
// and the run's session closed (its last line in sessions.jsonl has an
// end_time). Fifty runs, five at a time on one simulator (each run in a
// folder and under a bot id of its own), so the whole soak takes a couple of
// minutes. The moments are drawn from a seed printed with every failure.
//
// Evidence rather than a test that fails first: the hang it guards against
// showed about once in 280 stops.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "support/child_process.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace {

namespace fs = std::filesystem;
using norvik::core::json::Json;
using norvik::testing::ChildOptions;
using norvik::testing::ChildProcess;
using norvik::testing::count_of;
using norvik::testing::exported;
using norvik::testing::inherited_environment;
using norvik::testing::TempDir;
using norvik::testing::wait_until;

constexpr const char* kToken = "stop-soak-SECRET_token";
constexpr int kRuns = 50;
constexpr int kAtOnce = 5;
constexpr auto kStopBound = std::chrono::seconds(10);

struct Moment {
    bool after_fill = false;  // else after a bar close
    int nth = 1;              // which one
    int delay_ms = 0;         // then this long
};

struct Outcome {
    int run = 0;
    Moment moment;
    bool reached = false;  // the moment came before the run was stopped
    std::optional<int> status;
    double stop_seconds = 0.0;
    bool session_closed = false;
    std::string output;
};

// The end_time of the last line of the run's sessions.jsonl ("" when none).
std::string last_end_time(const fs::path& sessions) {
    std::istringstream lines(TempDir::read(sessions));
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    if (last.empty()) return "";
    const Json session = norvik::core::json::parse(last);
    const auto end = session.find("end_time");
    return end != session.end() && end->is_string() ? end->get<std::string>() : "";
}

TEST(StopSoak, FiftyInterruptedTradingRunsEachEndWithinTenSecondsWithTheirSessionClosed) {
    TempDir tmp;
    const fs::path run_dir = tmp / "sim";
    ChildProcess sim({NORVIK_SIM_PROGRAM, "--port", "0", "--run-dir", run_dir.string(), "--symbols", "OGDC,HBL",
                      "--market", "open", "--speed", "600", "--tick-interval", "0.05", "--seed", "11"},
                     {.environment = inherited_environment({"NORVIK_"}, {std::string("NORVIK_SIM_TOKEN=") + kToken}),
                      .stdout_file = tmp / "sim-console.txt",
                      .stderr_file = tmp / "sim-console.txt"});
    ASSERT_GT(sim.pid(), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(run_dir / "ready.json"); }, std::chrono::seconds(20)))
        << TempDir::read(tmp / "sim-console.txt");
    std::vector<std::string> env = exported(TempDir::read(run_dir / "sim.env"));
    env.push_back(std::string("ARDENT_TOKEN=") + kToken);
    env.push_back("NO_COLOR=1");
    env.push_back("PATH=/usr/bin:/bin");

    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::vector<Moment> moments;
    for (int i = 0; i < kRuns; ++i) {
        moments.push_back({.after_fill = i % 2 == 0,
                           .nth = std::uniform_int_distribution<int>(1, 2)(rng),
                           .delay_ms = std::uniform_int_distribution<int>(0, 400)(rng)});
    }

    std::mutex mutex;
    std::vector<Outcome> outcomes;
    int next = 0;
    const auto one_run = [&](int i) {
        Outcome o;
        o.run = i;
        o.moment = moments[i];
        const fs::path folder = tmp / ("run" + std::to_string(i));
        fs::create_directories(folder);
        std::vector<std::string> run_env = env;
        run_env.push_back("HOME=" + folder.string());
        const fs::path out = folder / "out.txt";
        const std::string bot = "soak" + std::to_string(i);
        ChildProcess paper({NORVIK_PAPER_PROGRAM, "--strategy", "sma_momentum", "--config", R"({"ma_period": 3})",
                            "--symbols", "OGDC,HBL", "--bot-id", bot, "--log-dir", "logs"},
                           {.environment = run_env, .cwd = folder, .stdout_file = out,
                            .stderr_file = folder / "err.txt"});
        const std::string mark = o.moment.after_fill ? "✅ [strategy_bar_close] " : "Bar closed: ";
        o.reached = wait_until([&] { return count_of(TempDir::read(out), mark) >= static_cast<std::size_t>(o.moment.nth); },
                               std::chrono::seconds(90));
        std::this_thread::sleep_for(std::chrono::milliseconds(o.moment.delay_ms));
        const auto signalled = std::chrono::steady_clock::now();
        paper.signal(SIGINT);
        o.status = paper.wait(kStopBound);
        o.stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        o.session_closed = !last_end_time(folder / "logs" / bot / "sessions.jsonl").empty();
        o.output = TempDir::read(out) + TempDir::read(folder / "err.txt");
        std::lock_guard lock(mutex);
        outcomes.push_back(std::move(o));
    };
    std::vector<std::thread> slots;
    for (int s = 0; s < kAtOnce; ++s) {
        slots.emplace_back([&] {
            for (;;) {
                int i = 0;
                {
                    std::lock_guard lock(mutex);
                    if (next == kRuns) return;
                    i = next++;
                }
                one_run(i);
            }
        });
    }
    for (std::thread& slot : slots) slot.join();
    EXPECT_EQ(sim.interrupt(std::chrono::seconds(10)), 0) << TempDir::read(tmp / "sim-console.txt");

    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kRuns));
    double longest = 0.0;
    std::size_t gave_up = 0;  // stops that had to drop a task (reported, not refused)
    for (const Outcome& o : outcomes) {
        gave_up += count_of(o.output, "Gave up waiting for ");
        SCOPED_TRACE("run " + std::to_string(o.run) + " (seed " + std::to_string(seed) + "): SIGINT " +
                     std::to_string(o.moment.delay_ms) + " ms after " + (o.moment.after_fill ? "fill " : "bar close ") +
                     std::to_string(o.moment.nth));
        EXPECT_TRUE(o.reached) << o.output;
        ASSERT_TRUE(o.status) << "still running " << kStopBound.count() << " s after SIGINT\n" << o.output;
        EXPECT_TRUE(WIFEXITED(*o.status) && WEXITSTATUS(*o.status) == 0) << o.output;
        EXPECT_TRUE(o.session_closed) << o.output;
        EXPECT_NE(o.output.find("WebSocket connection closed"), std::string::npos) << o.output;
        longest = std::max(longest, o.stop_seconds);
    }
    std::printf("longest stop: %.2f s; stops that gave up on a task: %zu\n", longest, gave_up);
}

}  // namespace
