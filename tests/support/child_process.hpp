#pragma once
// A program started by a test (posix_spawn): its arguments, environment,
// working folder and output files; SIGINT, SIGTERM, SIGHUP and SIGPIPE at
// their default actions and no signal blocked, as a shell starts it;
// SIGKILLed and reaped if the test leaves it running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvik::testing {

struct ChildOptions {
    // Full environment of the child ("NAME=value"); see inherited_environment().
    std::vector<std::string> environment{};
    // Working folder; empty keeps the test's.
    std::filesystem::path cwd{};
    // Files the child's standard output and error are written to; empty keeps the test's.
    std::filesystem::path stdout_file{};
    std::filesystem::path stderr_file{};
};

// The test's own environment without the variables whose names start with
// one of `dropped_prefixes`, followed by `extra`.
std::vector<std::string> inherited_environment(const std::vector<std::string>& dropped_prefixes,
                                               const std::vector<std::string>& extra);

class ChildProcess {
public:
    // argv[0] is the program's path. A failed start leaves pid() at -1.
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The running child's id; -1 if it did not start or was reaped.
    pid_t pid() const { return pid_; }

    // The raw wait status once the child ended (reaped here), without waiting.
    std::optional<int> poll();
    // Waits up to `limit` for the child to end; its raw wait status, or none.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Sends `signal_number` if it still runs.
    void signal(int signal_number);
    // SIGINT, then waits up to `limit`: the exit code, or -1 when it did not
    // exit by itself in time (or ended on a signal).
    int interrupt(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace norvik::testing
