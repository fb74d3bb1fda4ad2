// The console's cost per line: 100,000 log_line()s from one thread, wall
// time per line, with standard output on /dev/null, on a pseudo-terminal
// whose master a thread reads, on a pipe a thread reads, and on a file.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "norvik/utils/logger.hpp"

namespace {

constexpr int kLines = 100'000;
constexpr const char* kLine = "📊 Bar closed: OGDC @ 2025-06-02 10:15:00 UTC close=101.25 volume=15000";

// Reads `fd` until told to stop and nothing is left, as a terminal or a
// pager that keeps up does.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Reader() {
        stop_ = true;
        thread_.join();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

private:
    void run() {
        char buffer[65536];
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            const int n = ::poll(&ready, 1, 50);
            if (n > 0 && ::read(fd_, buffer, sizeof buffer) > 0) continue;
            if (stop_) return;
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Standard output is `fd` for the scope (the benchmark's own report is
// written after it).
class StandardOutputOn {
public:
    explicit StandardOutputOn(int fd) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StandardOutputOn() {
        norvik::utils::logger::drain_console(std::chrono::seconds(10));
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StandardOutputOn(const StandardOutputOn&) = delete;
    StandardOutputOn& operator=(const StandardOutputOn&) = delete;

private:
    int saved_ = -1;
};

void lines(benchmark::State& state) {
    ::setenv("NO_COLOR", "1", 1);
    for (auto _ : state) norvik::utils::logger::log_line(kLine);
    state.SetItemsProcessed(state.iterations());
}

void BM_ConsoleDevNull(benchmark::State& state) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        StandardOutputOn on(fd);
        lines(state);
    }
    ::close(fd);
}

void BM_ConsolePty(benchmark::State& state) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    {
        Reader reader(master);
        StandardOutputOn on(slave);
        lines(state);
    }
    ::close(slave);
    ::close(master);
}

void BM_ConsolePipe(benchmark::State& state) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    {
        Reader reader(ends[0]);
        StandardOutputOn on(ends[1]);
        lines(state);
        ::close(ends[1]);
    }
    ::close(ends[0]);
}

void BM_ConsoleFile(benchmark::State& state) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("norvik-console-bench-" + std::to_string(::getpid()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    {
        StandardOutputOn on(fd);
        lines(state);
    }
    ::close(fd);
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_ConsoleDevNull)->Iterations(kLines)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConsolePty)->Iterations(kLines)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConsolePipe)->Iterations(kLines)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConsoleFile)->Iterations(kLines)->UseRealTime()->Unit(benchmark::kMicrosecond);
