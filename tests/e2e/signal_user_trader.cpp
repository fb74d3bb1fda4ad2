// A library user's paper-trading program that handles signals of its own,
// for the stop-signal tests: a Trader (bot "su", OGDC and HBL) on the
// simulator whose settings the environment holds (sim.env, ARDENT_TOKEN),
// with a strategy that buys 10 of each symbol at every bar close.
//
//   signal_user_trader rerun REPORT_FILE
//     sets a plain handler for SIGINT with signal(), which sets a flag, then
//     runs the bot (run_sim_trading) again and again until the flag is set;
//   signal_user_trader fork-worker REPORT_FILE
//     makes an Asio signal_set of its own for SIGINT before the run (its
//     loop on a thread of its own, counting what it gets), and its strategy
//     forks a worker without exec at the first bar close: the worker waits
//     for signals until one ends it; a thread of the program waits for it.
//
// Run in the working folder. REPORT_FILE holds "<key> <value>" lines,
// replaced whole (by rename) at each change: runs (bot runs started),
// finished (runs returned), handled (calls of the program's handler), bars
// (bar closes handled), worker (the worker's process id), worker_end ("exit
// N" or "signal N" once it ended), program_set (signals the program's own
// set got, written at the end). The worker is killed at the program's end if
// it is still there.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "norvik/strategy.hpp"
#include "norvik/trader.hpp"

namespace {

namespace fs = std::filesystem;

class Report {
public:
    explicit Report(fs::path file) : file_(std::move(file)) {}
    void set(const std::string& key, const std::string& value) {
        const std::lock_guard<std::mutex> lock(mutex_);
        values_[key] = value;
        const fs::path part = file_.string() + ".part";
        {
            std::ofstream out(part, std::ios::trunc);
            for (const auto& [k, v] : values_) out << k << ' ' << v << '\n';
        }
        std::error_code ignored;
        fs::rename(part, file_, ignored);
    }

private:
    fs::path file_;
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

volatile std::sig_atomic_t g_stop = 0;
std::atomic<int> g_handled{0};
void on_sigint(int) {
    g_stop = 1;
    ++g_handled;
}

std::atomic<pid_t> g_worker{0};

class Buyer : public norvik::strategy::Strategy {
public:
    Buyer(Report& report, bool fork_worker) : report_(report), fork_worker_(fork_worker) {}
    std::string class_name() const override { return "Buyer"; }
    void on_data(const norvik::SymbolTables& data) override {
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", 10);
        if (fork_worker_ && g_worker.load() == 0) {
            const pid_t worker = ::fork();
            if (worker == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            if (worker > 0) {
                g_worker = worker;
                report_.set("worker", std::to_string(worker));
            }
        }
        report_.set("bars", std::to_string(++bars_));
    }

private:
    Report& report_;
    bool fork_worker_;
    long bars_ = 0;
};

norvik::trader::SimRunOptions run_options() {
    const char* token = std::getenv("ARDENT_TOKEN");
    return {.api_token = token ? std::optional<std::string>(token) : std::nullopt, .log_dir = fs::path("logs")};
}

int rerun(Report& report) {
    std::signal(SIGINT, on_sigint);
    norvik::trader::Trader trader(std::make_shared<Buyer>(report, false), {"OGDC", "HBL"}, {.bot_id = "su"});
    int runs = 0;
    while (g_stop == 0) {
        report.set("runs", std::to_string(++runs));
        trader.run_sim_trading(run_options());
        report.set("finished", std::to_string(runs));
        report.set("handled", std::to_string(g_handled.load()));
    }
    return 0;
}

int fork_worker(Report& report) {
    boost::asio::io_context program;
    boost::asio::signal_set own(program, SIGINT);
    std::atomic<int> got{0};
    std::function<void()> wait = [&] {
        own.async_wait([&](const boost::system::error_code& error, int) {
            if (error) return;
            ++got;
            wait();
        });
    };
    wait();
    std::thread program_thread([&] { program.run(); });
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (g_worker.load() == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (g_worker.load() == 0) return;
        int status = 0;
        if (::waitpid(g_worker.load(), &status, 0) != g_worker.load()) return;
        report.set("worker_end", WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                   : "signal " + std::to_string(WTERMSIG(status)));
    });
    int status = 0;
    try {
        norvik::trader::Trader trader(std::make_shared<Buyer>(report, true), {"OGDC", "HBL"}, {.bot_id = "su"});
        report.set("runs", "1");
        trader.run_sim_trading(run_options());
        report.set("finished", "1");
    } catch (const std::exception& e) {
        std::cerr << "signal_user_trader failed: " << e.what() << '\n';
        status = 1;
    }
    done = true;
    if (g_worker.load() > 0) ::kill(g_worker.load(), SIGKILL);
    watcher.join();
    boost::asio::post(program, [&] { own.cancel(); });
    program_thread.join();
    report.set("program_set", std::to_string(got.load()));
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "rerun" && mode != "fork-worker") {
        std::cerr << "usage: signal_user_trader rerun|fork-worker REPORT_FILE\n";
        return 2;
    }
    Report report(argv[2]);
    try {
        return mode == "rerun" ? rerun(report) : fork_worker(report);
    } catch (const std::exception& e) {
        std::cerr << "signal_user_trader failed: " << e.what() << '\n';
        return 1;
    }
}
