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
//     for signals until one ends it; a thread of the program waits for it;
//   signal_user_trader after-run REPORT_FILE
//     runs the bot once, no handler of its own set; right after the run
//     returns it sets one for SIGINT with signal() and waits for its call
//     (60 s at most), which ends the program (status 0; 4 without a call);
//   signal_user_trader thread-sets REPORT_FILE
//   signal_user_trader thread-sets-stop REPORT_FILE
//     the same, but a thread of the program sets that handler while the run
//     trades (once the strategy had its first bar), then, with -stop, ends
//     the run with Trader::stop() (else a stop signal from outside ends it);
//   signal_user_trader rerun-each REPORT_FILE
//     runs the bot twice, setting a handler that only counts with signal()
//     right before each run;
//   signal_user_trader return-at-once REPORT_FILE
//     runs the bot once and returns from main as soon as the run returned;
//   signal_user_trader jump-to-prompt REPORT_FILE
//     a prompt, as a REPL has: the main thread runs each "command" (the bot's
//     run, on the same Trader) on a thread of its own, which blocks SIGINT,
//     and waits; its SIGINT handler, set with sigaction before the first
//     run, jumps back to the prompt (siglongjmp) when it interrupts that
//     wait. Back at the prompt the command's thread is joined; the second
//     command is given a second later, and after it the program ends;
//   signal_user_trader exit-in-handler REPORT_FILE
//     sets a handler for SIGINT before the run that, once the run has
//     returned, calls exit(37); waits 30 s after the run, then returns 0;
//   signal_user_trader exit-beside-run REPORT_FILE
//   signal_user_trader exit-beside-run-stopping REPORT_FILE
//   signal_user_trader exit-run-on-worker REPORT_FILE
//   signal_user_trader exit-run-on-worker-stopping REPORT_FILE
//     sets a handler for SIGINT before the run that calls exit(7) at its
//     first call (with -stopping: at its second, the first only counted,
//     so that the first SIGINT begins the run's stop). The signals are for
//     a thread that is not the run's, which reports its id (gettid) as
//     "taker": beside-run, a thread of the program's that waits, SIGINT not
//     blocked there, while the main thread runs the bot; run-on-worker, the
//     main thread, which joins the run on a thread of the program's (as the
//     kernel gives a signal sent to the process to the main thread). Once
//     the run has returned after a call of the handler the program waits
//     60 s for the call that ends it, then returns 0; a run that returned
//     without one (a SIGTERM stopped it) ends the program at once, status
//     0;
//   signal_user_trader awaited REPORT_FILE
//     awaits Trader::start_sim_trading on an io_context of its own, its own
//     Asio signal_set for SIGINT cancelling the run through a cancellation
//     slot; the strategy prints 5 lines to standard output (std::cout) at
//     every bar close.
//
// The program's signal actions around runs a Ctrl-C stopped, each looked at
// once the run has returned:
//   signal_user_trader restore-after-run REPORT_FILE
//     runs the bot twice; right after the first run returns it saves and
//     restores SIGINT's action with signal() around a part that must not be
//     interrupted (old = signal(SIGINT, SIG_IGN); ...; signal(SIGINT, old));
//   signal_user_trader restore-in-strategy REPORT_FILE
//     the same, the strategy doing that save and restore at its first bar
//     close of the first run;
//   signal_user_trader chain-after-run REPORT_FILE
//     runs the bot twice; right after the first run returns it sets a
//     handler for SIGINT with sigaction (SA_SIGINFO) that, as a crash
//     reporter's does, calls the action it replaced when that is a handler;
//   signal_user_trader chain-in-strategy REPORT_FILE
//     the same, the strategy setting that handler at its first bar close of
//     the first run;
//   signal_user_trader read-after-run REPORT_FILE
//     sets a handler for SIGINT and SIGTERM with sigaction, without
//     SA_RESTART, that only counts, then runs the bot once; once the run
//     returned it blocks in read() on a pipe of its own that never gets
//     data (as a prompt waits for its answer) and ends when the read does;
//   signal_user_trader action-after-run REPORT_FILE
//   signal_user_trader action-after-run-handler REPORT_FILE
//   signal_user_trader action-after-run-ignore REPORT_FILE
//     runs the bot once, SIGINT's action before it the default, a handler
//     set with sigaction (SA_SIGINFO, SIGTERM in its mask, no SA_RESTART) or
//     SIG_IGN set with signal(); a second after the run returned it reads
//     SIGINT's action with sigaction() and starts itself again (fork, exec)
//     in mode sigint-action, then ends;
//   signal_user_trader sigint-action REPORT_FILE
//     only reports SIGINT's action as it found it at its start;
//   signal_user_trader awaited-sigpipe REPORT_FILE
//     the awaited form (as awaited, without the lines); the strategy
//     ignores SIGPIPE with signal() at its first bar close; once the run's
//     awaiting ended the program reads SIGPIPE's action and writes to a
//     pipe whose reading end it closed;
//   signal_user_trader awaited-quiet REPORT_FILE
//     the awaited form, its strategy printing nothing.
// Their report keys besides those below: restored (1 once the first run's
// save and restore was done), chain_prev ("handler", "default" or
// "ignore": what the chaining handler replaced), chained (its calls,
// written after each run), reading (1 as the read begins), read_end
// ("eintr", "bytes N" or "errno N"), action (SIGINT's as the mode read it:
// "default", "ignore", or "own handler" or "another handler" with its
// flags and mask), child_action (the action the child reported),
// sigpipe_ignored (1 once the strategy ignored it), sigpipe_action
// (SIGPIPE's once the awaiting ended, as action), pipe_write ("epipe",
// "wrote N" or "errno N").
//
// Run in the working folder. REPORT_FILE holds "<key> <value>" lines,
// replaced whole (by rename) at each change: runs (bot runs started),
// finished (runs returned), handled (calls of the program's handler), bars
// (bar closes handled), worker (the worker's process id), worker_end ("exit
// N" or "signal N" once it ended), program_set (signals the program's own
// set got, written at the end), handler_set (1 once the thread set the
// handler), after_handled (calls of the handler set after the run began),
// jumped (jumps back to the prompt), taker (the id of the thread the exit-*
// modes' signals are for). The worker is killed at the program's end if it
// is still there.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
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
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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
    const fs::path& file() const { return file_; }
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
    void set(const std::string& key, long value) { set(key, std::to_string(value)); }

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

void on_count(int) { ++g_handled; }

// The handler a program sets once its run has begun.
std::atomic<int> g_after{0};
void on_after(int) { ++g_after; }

std::atomic<pid_t> g_worker{0};
// Bar closes the strategy handled, over all runs.
std::atomic<long> g_bars{0};

struct BuyerOptions {
    bool fork_worker = false;
    // Lines printed to standard output at each bar close.
    int lines_per_bar = 0;
};

class Buyer : public norvik::strategy::Strategy {
public:
    Buyer(Report& report, BuyerOptions options = {}) : report_(report), options_(options) {}
    std::string class_name() const override { return "Buyer"; }
    void on_data(const norvik::SymbolTables& data) override {
        for (const std::string& symbol : data.symbols()) place_order(symbol, "BUY", 10);
        if (options_.fork_worker && g_worker.load() == 0) {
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
        const long bars = ++g_bars;
        for (int i = 0; i < options_.lines_per_bar; ++i)
            std::cout << "bar " << bars << ": line " << i + 1 << " of " << options_.lines_per_bar << std::endl;
        report_.set("bars", bars);
    }

private:
    Report& report_;
    BuyerOptions options_;
};

norvik::trader::SimRunOptions run_options() {
    const char* token = std::getenv("ARDENT_TOKEN");
    return {.api_token = token ? std::optional<std::string>(token) : std::nullopt, .log_dir = fs::path("logs")};
}

// Tells `thread` it is over and joins it when the scope ends.
struct JoinAtEnd {
    std::thread& thread;
    std::atomic<bool>& over;
    ~JoinAtEnd() {
        over = true;
        thread.join();
    }
};

std::unique_ptr<norvik::trader::Trader> make_trader(Report& report, BuyerOptions options = {}) {
    return std::make_unique<norvik::trader::Trader>(std::make_shared<Buyer>(report, options),
                                                    std::vector<std::string>{"OGDC", "HBL"},
                                                    norvik::trader::TraderOptions{.bot_id = "su"});
}

int rerun(Report& report) {
    std::signal(SIGINT, on_sigint);
    const auto trader = make_trader(report);
    int runs = 0;
    while (g_stop == 0) {
        report.set("runs", ++runs);
        trader->run_sim_trading(run_options());
        report.set("finished", runs);
        report.set("handled", g_handled.load());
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
        const auto trader = make_trader(report, {.fork_worker = true});
        report.set("runs", "1");
        trader->run_sim_trading(run_options());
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

// Waits (60 s at most) for the call of the handler set after the run began:
// 0 once it came, 4 if it never did.
int await_after_handler(Report& report) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_after.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    report.set("after_handled", g_after.load());
    return g_after.load() > 0 ? 0 : 4;
}

int after_run(Report& report) {
    const auto trader = make_trader(report);
    report.set("runs", "1");
    trader->run_sim_trading(run_options());
    std::signal(SIGINT, on_after);
    report.set("finished", "1");
    return await_after_handler(report);
}

int thread_sets(Report& report, bool stop_run) {
    const auto trader = make_trader(report);
    std::atomic<bool> run_over{false};
    std::thread setter([&] {
        while (g_bars.load() == 0 && !run_over) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (run_over) return;
        std::signal(SIGINT, on_after);
        report.set("handler_set", "1");
        if (stop_run) trader->stop();
    });
    const JoinAtEnd join{setter, run_over};
    report.set("runs", "1");
    trader->run_sim_trading(run_options());
    report.set("finished", "1");
    return await_after_handler(report);
}

int rerun_each(Report& report) {
    const auto trader = make_trader(report);
    for (int run = 1; run <= 2; ++run) {
        std::signal(SIGINT, on_count);
        report.set("runs", run);
        trader->run_sim_trading(run_options());
        report.set("finished", run);
        report.set("handled", g_handled.load());
    }
    return 0;
}

int return_at_once(Report& report) {
    const auto trader = make_trader(report);
    report.set("runs", "1");
    trader->run_sim_trading(run_options());
    report.set("finished", "1");
    return 0;
}

// The prompt's state. What changes between sigsetjmp and siglongjmp is not
// kept in the prompt's own frame (whose locals would then be indeterminate).
sigjmp_buf g_prompt;
pthread_t g_prompt_thread;
volatile std::sig_atomic_t g_at_prompt = 0;
std::atomic<bool> g_command_done{false};
std::thread g_command;
long g_commands = 0;
long g_jumps = 0;

void on_sigint_jump(int) {
    ++g_handled;
    // Only out of the prompt's wait: the jump then leaves no frame with
    // anything to undo but the signal's own (this handler and whatever
    // handler called it).
    if (g_at_prompt != 0 && ::pthread_equal(::pthread_self(), g_prompt_thread) != 0) {
        g_at_prompt = 0;
        ::siglongjmp(g_prompt, 1);
    }
}

int jump_to_prompt(Report& report) {
    g_prompt_thread = ::pthread_self();
    struct sigaction action {};
    action.sa_handler = on_sigint_jump;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    const auto trader = make_trader(report);
    if (sigsetjmp(g_prompt, 1) != 0) report.set("jumped", ++g_jumps);
    if (g_command.joinable()) {
        g_command.join();
        report.set("finished", g_commands);
        report.set("handled", g_handled.load());
    }
    if (g_commands == 2) return 0;
    // The next command, typed a second after the prompt came back.
    if (g_commands == 1) std::this_thread::sleep_for(std::chrono::seconds(1));
    report.set("runs", ++g_commands);
    g_command_done = false;
    g_command = std::thread([&trader, &report] {
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        try {
            trader->run_sim_trading(run_options());
        } catch (const std::exception& e) {
            report.set("error", e.what());
        }
        g_command_done = true;
    });
    // The prompt waits for the command, or a Ctrl-C.
    g_at_prompt = 1;
    while (!g_command_done.load()) {
        const struct timespec tick {0, 10'000'000};
        ::nanosleep(&tick, nullptr);
    }
    g_at_prompt = 0;
    g_command.join();
    report.set("finished", g_commands);
    std::cerr << "signal_user_trader: run " << g_commands << " ended without a Ctrl-C\n";
    return 1;
}

// A status nothing else here gives (LeakSanitizer's own is 23).
constexpr int kExitFromHandler = 37;
volatile std::sig_atomic_t g_run_returned = 0;
void on_sigint_exit(int) {
    ++g_handled;
    if (g_run_returned != 0) std::exit(kExitFromHandler);
}

int exit_in_handler(Report& report) {
    std::signal(SIGINT, on_sigint_exit);
    const auto trader = make_trader(report);
    report.set("runs", "1");
    trader->run_sim_trading(run_options());
    g_run_returned = 1;
    report.set("finished", "1");
    std::this_thread::sleep_for(std::chrono::seconds(30));
    report.set("handled", g_handled.load());
    return 0;
}

// A status nothing else here gives.
constexpr int kExitBesideRun = 7;
// The call of on_sigint_exit_at that calls exit().
volatile std::sig_atomic_t g_exit_at_call = 1;
void on_sigint_exit_at(int) {
    if (++g_handled >= g_exit_at_call) std::exit(kExitBesideRun);
}

// Where the signals that call on_sigint_exit_at are taken: not on the run's
// thread.
enum class Taker { kThreadBesideRun, kMainJoiningRun };

int exit_away_from_run(Report& report, Taker taker, int exit_at_call) {
    g_exit_at_call = exit_at_call;
    std::signal(SIGINT, on_sigint_exit_at);
    const auto trader = make_trader(report);
    const auto run = [&] {
        report.set("runs", "1");
        trader->run_sim_trading(run_options());
        report.set("finished", "1");
    };
    // Waits for the handler's last call once a call began the run's stop;
    // at once after a run that stopped without one.
    const auto await_exit = [] {
        if (g_handled.load() == 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::exception_ptr failure;
    if (taker == Taker::kMainJoiningRun) {
        report.set("taker", static_cast<long>(::gettid()));
        std::thread runner([&] {
            try {
                run();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        runner.join();
        if (failure) std::rethrow_exception(failure);
        await_exit();
        return 0;
    }
    std::atomic<bool> over{false}, ready{false};
    std::thread waiter([&] {
        report.set("taker", static_cast<long>(::gettid()));
        ready = true;
        while (!over.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const JoinAtEnd join{waiter, over};
    // The run begins once the waiter is there to take the signals.
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run();
    await_exit();
    return 0;
}

// (GCC 12 inlines Asio's allocation of the spawned coroutine's frame,
// aligned_alloc, but not always its release, which frees it, and takes the
// pair for a mismatched one: a false positive.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Awaits the run on an io_context of the program's, its own signal_set for
// SIGINT cancelling it (as awaited).
void await_run(norvik::trader::Trader& trader, Report& report) {
    boost::asio::io_context program;
    boost::asio::cancellation_signal cancel;
    boost::asio::signal_set own(program, SIGINT);
    own.async_wait([&cancel](const boost::system::error_code& error, int) {
        if (!error) cancel.emit(boost::asio::cancellation_type::terminal);
    });
    std::exception_ptr outcome;
    report.set("runs", "1");
    boost::asio::co_spawn(program, trader.start_sim_trading(run_options()),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                              outcome = error;
                              own.cancel();
                          }));
    program.run();
    report.set("finished", "1");
    if (outcome) std::rethrow_exception(outcome);
}

int awaited(Report& report) {
    const auto trader = make_trader(report, {.lines_per_bar = 5});
    await_run(*trader, report);
    return 0;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// ---- The program's signal actions around runs a Ctrl-C stopped ----

// Calls `hook` at the strategy's first bar close of the program (before the
// bar's orders and report), then buys as Buyer does.
class FirstBarHook : public Buyer {
public:
    FirstBarHook(Report& report, std::function<void()> hook, BuyerOptions options = {})
        : Buyer(report, options), hook_(std::move(hook)) {}
    void on_data(const norvik::SymbolTables& data) override {
        if (!called_.exchange(true)) hook_();
        Buyer::on_data(data);
    }

private:
    std::function<void()> hook_;
    std::atomic<bool> called_{false};
};

std::unique_ptr<norvik::trader::Trader> make_hooked_trader(Report& report, std::function<void()> hook,
                                                           BuyerOptions options = {}) {
    return std::make_unique<norvik::trader::Trader>(std::make_shared<FirstBarHook>(report, std::move(hook), options),
                                                    std::vector<std::string>{"OGDC", "HBL"},
                                                    norvik::trader::TraderOptions{.bot_id = "su"});
}

void save_and_restore_sigint(Report& report) {
    void (*old)(int) = std::signal(SIGINT, SIG_IGN);
    report.set("restored", "0");
    std::signal(SIGINT, old);
    report.set("restored", "1");
}

// Runs the bot twice, doing `work` either in the strategy at the first bar
// of the first run or between the two runs; `after_each` (if any) after
// each run.
int two_runs_around(Report& report, bool in_strategy, const std::function<void()>& work,
                    const std::function<void()>& after_each = {}) {
    const auto trader = in_strategy ? make_hooked_trader(report, work) : make_trader(report);
    for (int run = 1; run <= 2; ++run) {
        report.set("runs", run);
        trader->run_sim_trading(run_options());
        report.set("finished", run);
        if (after_each) after_each();
        if (run == 1 && !in_strategy) work();
    }
    return 0;
}

int restore_around(Report& report, bool in_strategy) {
    return two_runs_around(report, in_strategy, [&report] { save_and_restore_sigint(report); });
}

// The chaining handler and the action it replaced (set once, before the
// handler is).
struct sigaction g_chained_to {};
std::atomic<int> g_chained{0};

bool is_handler(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

void on_chain(int number, siginfo_t* info, void* context) {
    ++g_chained;
    if ((g_chained_to.sa_flags & SA_SIGINFO) != 0)
        g_chained_to.sa_sigaction(number, info, context);
    else if (is_handler(g_chained_to))
        g_chained_to.sa_handler(number);
}

void set_chaining_handler(Report& report) {
    struct sigaction action {};
    action.sa_sigaction = on_chain;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGINT, nullptr, &previous);
    g_chained_to = previous;
    ::sigaction(SIGINT, &action, nullptr);
    report.set("chain_prev", is_handler(previous) ? "handler"
                             : previous.sa_handler == SIG_IGN ? "ignore"
                                                              : "default");
}

int chain_around(Report& report, bool in_strategy) {
    return two_runs_around(
        report, in_strategy, [&report] { set_chaining_handler(report); },
        [&report] { report.set("chained", g_chained.load()); });
}

int read_after_run(Report& report) {
    struct sigaction action {};
    action.sa_handler = on_count;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    int never_written[2];
    if (::pipe(never_written) != 0) return 1;
    const auto trader = make_trader(report);
    report.set("runs", "1");
    trader->run_sim_trading(run_options());
    report.set("finished", "1");
    report.set("reading", "1");
    char byte = 0;
    const ssize_t n = ::read(never_written[0], &byte, 1);
    const int error = errno;
    report.set("read_end", n >= 0 ? "bytes " + std::to_string(n)
                           : error == EINTR ? std::string("eintr")
                                            : "errno " + std::to_string(error));
    report.set("handled", g_handled.load());
    return 0;
}

// The handler action-after-run-handler sets (it only counts).
void on_own(int, siginfo_t*, void*) { ++g_handled; }

// An action as these modes report it: "default", "ignore", or the handler
// ("own handler" for on_own) with its flags and the signals of its mask.
std::string describe_action(const struct sigaction& action) {
    if (!is_handler(action)) return action.sa_handler == SIG_IGN ? "ignore" : "default";
    std::string text = (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_own ? "own handler"
                                                                                             : "another handler";
    text += ", flags";
    const std::pair<int, const char*> flags[] = {{SA_SIGINFO, "SA_SIGINFO"},   {SA_RESTART, "SA_RESTART"},
                                                 {SA_RESETHAND, "SA_RESETHAND"}, {SA_NODEFER, "SA_NODEFER"},
                                                 {SA_ONSTACK, "SA_ONSTACK"}};
    bool any = false;
    for (const auto& [flag, name] : flags)
        if ((action.sa_flags & flag) != 0) {
            text += std::string(any ? "|" : " ") + name;
            any = true;
        }
    if (!any) text += " none";
    std::vector<int> masked;
    for (int number = 1; number < NSIG; ++number)
        if (::sigismember(&action.sa_mask, number) == 1) masked.push_back(number);
    text += ", mask";
    if (masked.size() > 8) return text + " " + std::to_string(masked.size()) + " signals";
    if (masked.empty()) return text + " empty";
    for (const int number : masked) text += " " + std::to_string(number);
    return text;
}

std::string sigint_action() {
    struct sigaction action {};
    ::sigaction(SIGINT, nullptr, &action);
    return describe_action(action);
}

// This program started again in mode sigint-action (fork, exec) with
// `report_file`: what it reported, or why there is nothing.
std::string child_sigint_action(const std::string& report_file) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "signal_user_trader", "sigint-action", report_file.c_str(), nullptr);
        ::_exit(127);
    }
    if (child < 0) return "no fork";
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed (wait status " + std::to_string(status) + ")";
    std::ifstream said(report_file);
    std::string key, value;
    said >> key;
    std::getline(said >> std::ws, value);
    return key == "action" ? value : "no report";
}

enum class BeforeRun { nothing, handler, ignore };

int action_after_run(Report& report, BeforeRun before) {
    if (before == BeforeRun::handler) {
        struct sigaction action {};
        action.sa_sigaction = on_own;
        action.sa_flags = SA_SIGINFO;
        ::sigemptyset(&action.sa_mask);
        ::sigaddset(&action.sa_mask, SIGTERM);
        ::sigaction(SIGINT, &action, nullptr);
    } else if (before == BeforeRun::ignore) {
        std::signal(SIGINT, SIG_IGN);
    }
    const auto trader = make_trader(report);
    report.set("runs", "1");
    trader->run_sim_trading(run_options());
    report.set("finished", "1");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report.set("action", sigint_action());
    report.set("child_action", child_sigint_action(report.file().string() + ".child"));
    return 0;
}

int report_sigint_action(Report& report) {
    report.set("action", sigint_action());
    return 0;
}


int awaited_sigpipe(Report& report) {
    const auto trader = make_hooked_trader(report, [&report] {
        std::signal(SIGPIPE, SIG_IGN);
        report.set("sigpipe_ignored", "1");
    });
    await_run(*trader, report);
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    report.set("sigpipe_action", describe_action(action));
    int readerless[2];
    if (::pipe(readerless) != 0) return 1;
    ::close(readerless[0]);
    const ssize_t n = ::write(readerless[1], "x", 1);
    const int error = errno;
    report.set("pipe_write", n >= 0 ? "wrote " + std::to_string(n)
                             : error == EPIPE ? std::string("epipe")
                                              : "errno " + std::to_string(error));
    return 0;
}

int awaited_quiet(Report& report) {
    const auto trader = make_trader(report);
    await_run(*trader, report);
    return 0;
}
// ---- end of the program's signal actions around runs ----

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, std::function<int(Report&)>> modes{
        {"rerun", rerun},
        {"fork-worker", fork_worker},
        {"after-run", after_run},
        {"thread-sets", [](Report& report) { return thread_sets(report, false); }},
        {"thread-sets-stop", [](Report& report) { return thread_sets(report, true); }},
        {"rerun-each", rerun_each},
        {"return-at-once", return_at_once},
        {"jump-to-prompt", jump_to_prompt},
        {"exit-in-handler", exit_in_handler},
        {"awaited", awaited},
        {"exit-beside-run", [](Report& report) { return exit_away_from_run(report, Taker::kThreadBesideRun, 1); }},
        {"exit-beside-run-stopping",
         [](Report& report) { return exit_away_from_run(report, Taker::kThreadBesideRun, 2); }},
        {"exit-run-on-worker", [](Report& report) { return exit_away_from_run(report, Taker::kMainJoiningRun, 1); }},
        {"exit-run-on-worker-stopping",
         [](Report& report) { return exit_away_from_run(report, Taker::kMainJoiningRun, 2); }},
        // The program's signal actions around runs a Ctrl-C stopped.
        {"restore-after-run", [](Report& report) { return restore_around(report, false); }},
        {"restore-in-strategy", [](Report& report) { return restore_around(report, true); }},
        {"chain-after-run", [](Report& report) { return chain_around(report, false); }},
        {"chain-in-strategy", [](Report& report) { return chain_around(report, true); }},
        {"read-after-run", read_after_run},
        {"action-after-run", [](Report& report) { return action_after_run(report, BeforeRun::nothing); }},
        {"action-after-run-handler", [](Report& report) { return action_after_run(report, BeforeRun::handler); }},
        {"action-after-run-ignore", [](Report& report) { return action_after_run(report, BeforeRun::ignore); }},
        {"sigint-action", report_sigint_action},
        {"awaited-sigpipe", awaited_sigpipe},
        {"awaited-quiet", awaited_quiet},
    };
    const auto mode = argc == 3 ? modes.find(argv[1]) : modes.end();
    if (mode == modes.end()) {
        std::cerr << "usage: signal_user_trader MODE REPORT_FILE (MODE: ";
        for (const auto& [name, run] : modes) std::cerr << name << (name == modes.rbegin()->first ? ")\n" : ", ");
        return 2;
    }
    Report report(argv[2]);
    try {
        return mode->second(report);
    } catch (const std::exception& e) {
        std::cerr << "signal_user_trader failed: " << e.what() << '\n';
        return 1;
    }
}
