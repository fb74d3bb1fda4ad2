// A peer that stops a program with SIGINT as scripts do, for the stop tests.
//
//   stop_signal_peer MODE STATUS_FILE PROGRAM [ARGUMENT...]
//
// Starts PROGRAM in a process group of its own that it shares with the peer
// (the peer leads it, as GNU timeout does), then, each time the peer gets
// SIGUSR1 (the test's cue), sends the next signals of MODE:
//   pair         at the cue, SIGINT to the program, then 2 ms later to the
//                whole group (kill(0)): one sender, one moment;
//   two-senders  at the cue, SIGINT to the program from the peer and, as
//                soon as the program has taken it (it is no longer pending:
//                /proc/PID/status), from another process: one moment, two
//                senders, and no merging of the two into one pending signal;
//   twice        at the first cue SIGINT to the program, at the second cue
//                to the whole group: one sender, two moments.
// The peer ignores SIGINT itself. When the program has ended, STATUS_FILE
// gets "exit N" or "signal N", and the peer exits 0. The program is killed
// if the peer dies first.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void pause_2ms() {
    struct timespec pause {0, 2'000'000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

// Whether `signal_number` sent to the process `pid` still waits to be taken
// (its bit in the process's pending set, ShdPnd).
bool pending(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) != 0) continue;
        const unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
        return ((bits >> (signal_number - 1)) & 1ULL) != 0;
    }
    return false;
}

// Waits (10 s at most) until the program has taken `signal_number`.
void wait_taken(pid_t pid, int signal_number) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending(pid, signal_number) && std::chrono::steady_clock::now() < until) {
        struct timespec pause {0, 100'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Waits for the test's cue; false when the program ended first.
bool cue(const sigset_t& waited) {
    for (;;) {
        int number = 0;
        if (::sigwait(&waited, &number) != 0) return false;
        if (number == SIGUSR1) return true;
        if (number == SIGCHLD) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: stop_signal_peer pair|two-senders|twice STATUS_FILE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode != "pair" && mode != "two-senders" && mode != "twice") return 2;
    if (::setpgid(0, 0) != 0) return 1;
    sigset_t waited;
    ::sigemptyset(&waited);
    ::sigaddset(&waited, SIGUSR1);
    ::sigaddset(&waited, SIGCHLD);
    sigset_t before;
    if (::sigprocmask(SIG_BLOCK, &waited, &before) != 0) return 1;

    const pid_t program = ::fork();
    if (program < 0) return 1;
    if (program == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        ::execv(argv[3], argv + 3);
        ::_exit(127);
    }
    ::signal(SIGINT, SIG_IGN);

    // The other sender of two-senders, started before the cue: it sends its
    // signal when it hears that the program took the peer's.
    int go[2] = {-1, -1};
    pid_t other = -1;
    if (mode == "two-senders") {
        if (::pipe(go) != 0) return 1;
        other = ::fork();
        if (other < 0) return 1;
        if (other == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(go[1]);
            char byte = 0;
            if (::read(go[0], &byte, 1) == 1) ::kill(program, SIGINT);
            ::_exit(0);
        }
        ::close(go[0]);
    }

    if (cue(waited)) {
        ::kill(program, SIGINT);
        if (mode == "pair") {
            pause_2ms();
            ::kill(0, SIGINT);
        } else if (mode == "two-senders") {
            wait_taken(program, SIGINT);
            const char byte = 1;
            if (::write(go[1], &byte, 1) != 1) return 1;
        } else if (cue(waited)) {
            ::kill(0, SIGINT);
        }
    }

    int status = 0;
    while (::waitpid(program, &status, 0) < 0) {
    }
    if (other > 0) {
        ::close(go[1]);
        ::waitpid(other, nullptr, 0);
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) return 1;
    if (WIFEXITED(status))
        std::fprintf(out, "exit %d\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::fprintf(out, "signal %d\n", WTERMSIG(status));
    return std::fclose(out) == 0 ? 0 : 1;
}
