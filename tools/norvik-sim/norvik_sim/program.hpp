#pragma once
// norvik-sim as functions: run() serves one simulator on one loopback port
// (plain, or TLS only with --tls-cert and --tls-key) until it is told to
// stop; run_ctl() makes one call of a running simulator's control API;
// main() parses a command line (program_options.hpp) and does either.
//
// run(): the run folder is locked first (run_folder_lock.hpp: sim.lock,
// held until run() returns, dropped by the kernel if the process dies): a
// start on a folder another simulator holds prints "run folder DIR is in use
// by norvik-sim (pid N, port P); stop it or pass another --run-dir" (DIR as
// given; "port not yet known" while the holder has not bound its port) on
// `err`, returns 1 and writes nothing there. Then the port is bound before
// any other file is written. Once it listens, the run folder receives the
// generated token files (only for the credentials the environment does not
// give), settings.json, sim.env and ready.json (the latter last); a start
// that fails removes the files it wrote (sim.lock too) and a run folder it
// created. sim.log holds the access and event log
// (query values redacted). At the stop (the StopSource, or --duration) it
// closes the streams, writes summary.json and ledger.json and returns 0.
// Started again on the same run folder, it takes its ledger.json over
// (orders, executions, cash of every account), unless --fresh-ledger.
// --accounts adds paper accounts with tokens of their own. Tokens are never
// printed or logged.
//
// Exit statuses: 0 a clean stop or a help text; 1 a failed start or ctl
// call; 2 an option error or a ctl usage error.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvik_sim/program_options.hpp"

namespace norvik::sim::program {

// What ends a run.
class StopSource {
public:
    virtual ~StopSource();
    // Blocks until a stop is asked for, or until `deadline` when given;
    // returns the reason for sim.log ("signal 2", "request"), or "" at the
    // deadline.
    virtual std::string wait(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    // Asks for the stop (POST /_sim/shutdown); any thread.
    virtual void request() = 0;
};

// SIGINT or SIGTERM, taken with sigtimedwait on the waiting thread. Every
// thread of the process must have them blocked (block_stop_signals() first
// thing in main, before any thread starts). request() sends SIGTERM to the
// process.
class SignalStop final : public StopSource {
public:
    std::string wait(std::optional<std::chrono::steady_clock::time_point> deadline) override;
    void request() override;
};

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it
// starts later).
void block_stop_signals();

// A stop asked for by a call (tests, embedding).
class ManualStop final : public StopSource {
public:
    std::string wait(std::optional<std::chrono::steady_clock::time_point> deadline) override;
    void request() override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
};

// Seams for tests; each unset member takes the process's own.
struct Seams {
    // Null: a SignalStop.
    StopSource* stop = nullptr;
    // The process environment (NORVIK_SIM_TOKEN, NORVIK_SIM_ADMIN_TOKEN,
    // NORVIK_SIM_API_KEY, NORVIK_SIM_SECRET_KEY).
    std::function<std::optional<std::string>(const std::string&)> getenv{};
    // Standard output and error.
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// Serves until the stop; see the header comment.
int run(const Options& options, const Seams& seams = {});

// One control call on the simulator whose run folder is `dir` (its
// ready.json; its admin-token unless NORVIK_SIM_ADMIN_TOKEN is set): prints
// the answer on `out`; 0 on success, 1 on a failed call, 2 with the usage
// for unknown verbs. A TLS simulator's certificate (ready.json's
// "tls_cert") is trusted.
int run_ctl(const std::filesystem::path& dir, const std::vector<std::string>& args, const Seams& seams = {});

// The program: parses `args` (without the program name), then run() or
// run_ctl(); returns the exit status.
int main(const std::vector<std::string>& args, const Seams& seams = {});

}  // namespace norvik::sim::program
