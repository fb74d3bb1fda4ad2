#pragma once
// A second process for the portfolio tests, started with its standard input
// and output on pipes, SIGKILLed and reaped when the object dies: any
// program (PipedProcess), the tests' peer program, store_peer.cpp (Peer), or
// a child forked from the test without exec (ForkedChild).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace norvik::trader_core::portfolio::service {

class PipedProcess {
public:
    // `words`: the program's path, then its arguments.
    explicit PipedProcess(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        to_ = input[1];
        from_ = ::fdopen(output[0], "r");
    }
    ~PipedProcess() {
        kill9();
        std::fclose(from_);
        close_input();
    }
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line the process printed, without its line end; "" once it ended.
    std::string line() {
        char* text = nullptr;
        std::size_t capacity = 0;
        const ssize_t length = ::getline(&text, &capacity, from_);
        std::string out = length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "";
        std::free(text);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Sends one line to the process's standard input.
    void say(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("write to a second process");
        }
    }

    // Ends the process's input: a process waiting on it ends.
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }

    // The process's exit status once it ended by itself; -1 when it was killed.
    int wait_exit() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void kill9() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

protected:
    // A process already started, with the pipe ends that reach it.
    struct Started {
        pid_t pid = -1;
        int to = -1;
        int from = -1;
    };
    explicit PipedProcess(Started started)
        : pid_(started.pid), to_(started.to), from_(::fdopen(started.from, "r")) {}

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::FILE* from_ = nullptr;
};

// A child forked from the test without exec: a copy of this process's
// memory (its claims and store objects among it, and the state of threads
// it does not have), running `body` and then _exit(0), so that none of the
// copied process's destructors or exit handlers run in it. `body` talks to
// the test through its Side: lines it says are the test's line(); it may
// wait for the test's close_input().
class ForkedChild : public PipedProcess {
public:
    class Side {
    public:
        Side(int from_test, int to_test) : from_test_(from_test), to_test_(to_test) {}
        void say(const std::string& line) const {
            const std::string text = line + "\n";
            if (::write(to_test_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
        }
        void wait_for_input_end() const {
            char byte = 0;
            while (::read(from_test_, &byte, 1) > 0) {
            }
        }

    private:
        int from_test_;
        int to_test_;
    };

    explicit ForkedChild(const std::function<void(const Side&)>& body) : PipedProcess(start(body)) {}

private:
    static Started start(const std::function<void(const Side&)>& body) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(input[1]);
            ::close(output[0]);
            const Side side(input[0], output[1]);
            try {
                body(side);
            } catch (const std::exception& failure) {
                side.say(std::string("threw ") + failure.what());
            }
            ::_exit(0);
        }
        ::close(input[0]);
        ::close(output[1]);
        return Started{pid, input[1], output[0]};
    }
};

#ifdef NORVIK_STORE_PEER_PROGRAM
// store_peer.cpp with `args`.
class Peer : public PipedProcess {
public:
    explicit Peer(const std::vector<std::string>& args) : PipedProcess(with_program(args)) {}

private:
    static std::vector<std::string> with_program(const std::vector<std::string>& args) {
        std::vector<std::string> words{NORVIK_STORE_PEER_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
};
#endif

}  // namespace norvik::trader_core::portfolio::service
