// norvik-paper from exec to the first strategy step on a closed bar. The
// simulator's backend runs in this process on loopback; each iteration spawns
// the program, times until the line that announces the step, then ends the
// run with SIGINT and checks the exit status 0. The time is wall time; the
// counter cpu_ms is the program's own CPU time (all threads) at the same
// moment, which a loaded machine inflates far less.
// NORVIK_PAPER_BENCH_BIN names another norvik-paper to time (an older build,
// to compare); LD_LIBRARY_PATH is handed on to it.
//   /0  /ws/market sends one tick in each of two consecutive 15-minute bar
//       intervals as soon as the stream connects. Both arrive while the
//       feed's start still pauses, before the engine listens for bar closes,
//       so the closed bar reaches the strategy through the engine's seeded
//       evaluation ("OGDC: 1 bar(s) available").
//   /1  the first tick on connect, the second once the engine says it waits
//       for bar closes: the step is _on_websocket_bar_close ("📊 Bar
//       closed:"); the time includes the wait for that line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik_sim/sim_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using norvik::core::json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";

std::string tick_frame(double price, const norvik::core::DateTime& at) {
    Json ticks = Json::object();
    ticks["OGDC"] = Json{{"last", price}, {"volume", 100}, {"timestamp_ms", at.unix_millis()}};
    return norvik::core::json::dump_line(Json{{"type", "market_ticks"}, {"ticks", ticks}});
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

std::string paper_program() {
    const char* other = std::getenv("NORVIK_PAPER_BENCH_BIN");
    return other != nullptr && *other != '\0' ? other : NORVIK_PAPER_BIN;
}

Child spawn_paper(const fs::path& dir, const fs::path& settings) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> env_text = {"NORVIK_SETTINGS=" + settings.string(), std::string("ARDENT_TOKEN=") + kToken,
                                         "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    if (const char* libraries = std::getenv("LD_LIBRARY_PATH")) env_text.push_back(std::string("LD_LIBRARY_PATH=") + libraries);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = paper_program();
    std::vector<std::string> args = {program, "--strategy", "sma_momentum", "--symbols", "OGDC"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    const int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    child.out = fds[0];
    return child;
}

// The CPU time `pid` has used so far, in milliseconds (negative if unknown).
double cpu_ms_of(pid_t pid) {
    clockid_t clock{};
    timespec used{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1.0;
    return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

// Reads the child's output until one of `markers` shows; false after 10 s.
bool wait_for_line(int fd, const std::vector<std::string>& markers, std::string& seen) {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    char buffer[4096];
    for (;;) {
        for (const std::string& marker : markers)
            if (seen.find(marker) != std::string::npos) return true;
        if (Clock::now() >= give_up) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
}

void BM_NorvikPaperExecToFirstBarClose(benchmark::State& state) {
    norvik::sim::SimServer server{{.backend = {.token = kToken}, .record_requests = false}};
    const auto first = norvik::core::DateTime::utc(2025, 3, 3, 5, 0, 5);
    server.script(norvik::sim::Socket::market,
                  {.on_connect = {{tick_frame(100.0, first)}, {tick_frame(101.0, first + std::chrono::minutes(15))}}});
    const fs::path dir = fs::temp_directory_path() / ("norvik-paper-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path settings = dir / "settings.json";
    std::ofstream(settings) << norvik::core::json::dump_line(
        Json{{"backend_url", server.url()}, {"backend_ws_base_paper", server.ws_url()}});

    const bool live_callback = state.range(0) == 1;
    const std::string second = tick_frame(101.0, first + std::chrono::minutes(15));
    if (live_callback) server.script(norvik::sim::Socket::market, {.on_connect = {{tick_frame(100.0, first)}}});
    double cpu_ms = 0.0;
    for (auto _ : state) {
        const auto started = Clock::now();
        Child child = spawn_paper(dir, settings);
        std::string seen;
        bool closed = false;
        if (live_callback) {
            closed = wait_for_line(child.out, {"Waiting for ticks and bar close events"}, seen);
            server.send(norvik::sim::Socket::market, second);
            closed = closed && wait_for_line(child.out, {"📊 Bar closed:"}, seen);
        } else {
            closed = wait_for_line(child.out, {"bar(s) available", "📊 Bar closed:"}, seen);
        }
        const auto reached = Clock::now();
        const double used = cpu_ms_of(child.pid);
        ::kill(child.pid, SIGINT);
        // Drain until the child closes its output, then reap it.
        char buffer[4096];
        while (::read(child.out, buffer, sizeof buffer) > 0) {
        }
        ::close(child.out);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        if (!closed) {
            state.SkipWithError(("no bar close within 10 s; output: " + seen.substr(0, 3000)).c_str());
            break;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("norvik-paper did not exit with status 0 after SIGINT");
            break;
        }
        if (used < 0) {
            state.SkipWithError("cannot read norvik-paper's CPU clock");
            break;
        }
        cpu_ms += used;
        state.SetIterationTime(std::chrono::duration<double>(reached - started).count());
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
    fs::remove_all(dir);
}
BENCHMARK(BM_NorvikPaperExecToFirstBarClose)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
