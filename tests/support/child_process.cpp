/*
 * Starts a program with posix_spawn and follows it through one process id and one saved wait
 * status. The constructor leaves pid_ at -1 when the start fails; otherwise poll() collects the
 * ended child, saves its status and resets pid_ to -1. wait() and interrupt() rest on poll().
 * Signals go out only while pid_ is positive, because the system may give a reaped id to another
 * process.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/spawn.hpp"

extern char** environ;

namespace norvik::testing {

std::vector<std::string> inherited_environment(const std::vector<std::string>& dropped_prefixes,
                                               const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool dropped = false;
        // The prefix is compared with the whole "NAME=value" entry: "FOO" drops both FOO=1 and
        // FOOBAR=2, "FOO=" drops just the first.
        for (const std::string& prefix : dropped_prefixes) dropped = dropped || entry.starts_with(prefix);
        if (!dropped) out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const ChildOptions& options) {
    // argv and envp point into these copies, so the strings must stay unchanged until posix_spawn
    // returns.
    std::vector<std::string> arg_copy = args, env_copy = options.environment;
    std::vector<char*> argv, envp;
    for (std::string& a : arg_copy) argv.push_back(a.data());
    for (std::string& e : env_copy) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.stdout_file.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // One file for both streams is one open description (as a shell's 2>&1):
    // two opens would each keep an offset of their own and write over each
    // other's lines.
    if (!options.stderr_file.empty() && options.stderr_file == options.stdout_file)
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else if (!options.stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added, so relative output paths resolve in the test's folder,
    // but a relative program path in the new one.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    // As a shell starts a program: the stop signals and SIGPIPE at their
    // default actions, none blocked, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, number);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores both signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // With empty args, argv[0] is the terminating null, which counts as a failed start.
    if (argv[0] == nullptr || posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> ChildProcess::poll() {
    if (pid_ > 0) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, so pid_ stays and the result is empty.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = status;
        }
    }
    return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    wait_until([&] { return poll().has_value(); }, limit);
    return poll();
}

void ChildProcess::signal(int signal_number) {
    if (pid_ > 0) ::kill(pid_, signal_number);
}

int ChildProcess::interrupt(std::chrono::milliseconds limit) {
    signal(SIGINT);
    // A child that exits with 3 gives the raw status 768, from which WEXITSTATUS takes 3. Exit
    // codes are 0 to 255, so -1 stays distinct.
    const std::optional<int> status = wait(limit);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

}  // namespace norvik::testing
