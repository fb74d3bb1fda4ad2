// The stop of a blocking paper run: the stop watch's thread, the second signal's
// forced quit and its line, the revaluation's end and a run given up on. Touches the
// run's loop state, its engine's stop and the console (the silence lines live apart).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "norvik/core/number_text.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/core/task_stop.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_detail.hpp"
#include "norvik/trader_stop_detail.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader {

namespace {

namespace ce = trader_core::execution::cycle_engine;

// After a stop signal the run's cancellation is emitted again every
// kRunStopResend until the run has ended; kRunStopLimit after the signal the
// blocking run stops waiting for it (the whole stop then still ends within
// kStopBound of the signal). The engine's own stop keeps its store waits
// within kStopSaveBound of the signal (core/run_bounds.hpp checks the sums).
constexpr core::TaskStopBound kRunStop{.resend_every = core::run_bounds::kRunStopResend,
                                       .limit = core::run_bounds::kRunStopLimit};

// How long a forced quit waits for its line and the session's end to be
// written before it ends the process anyway, and how much of that its line
// may wait for the console.
constexpr core::Duration kForcedQuitWrite = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kForcedQuitLineWait = std::chrono::milliseconds(1750);

// How the forced quit's line begins while the stop still runs.
constexpr std::string_view kStopForced = "⚠️ Stop forced by a second stop signal: quitting before the stop finished";

// What a forced quit did not save, in one line: the account file and the
// store's record of it, as far as the stop got, and the session's end.
std::string forced_quit_line(const std::shared_ptr<TradingEngine>& engine) {
    if (!engine)
        return std::string(kStopForced) + "; the run had not started trading, so it had nothing to save at a stop";
    // The session's end first: it is the one record the quit can still make.
    std::string session_failure;
    try {
        engine->end_session_now();
    } catch (const std::exception& e) {
        session_failure = e.what();
    }
    // An account write under way (its file may be in place already, its
    // folder being synced) is given a moment to end, so the line is true.
    ce::StopProgress progress = engine->stop_progress();
    for (int wait = 0; progress.account_file_writing && wait < 100; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        progress = engine->stop_progress();
    }
    return detail::forced_quit_text(progress, session_failure);
}

// Writes out what the process printed: the console channels, every spdlog
// logger's sinks and C's stdio buffers.
void flush_outputs() {
    std::cout.flush();
    std::cerr.flush();
    utils::logger::flush_loggers();
    std::fflush(nullptr);
}

// A second stop signal while the run stops (a store write waiting for
// another process's lock, a strategy that does not return): the quit the
// user asks for, handled on the watch's thread rather than in a signal
// handler, so that it may write. The stop signals get their default action
// back at once (a third one ends the process whatever this does), then the
// session's end, the line and the outputs' flush are written on a thread of
// their own, waited for at most kForcedQuitWrite. The line waits for a
// console that stopped reading at most kForcedQuitLineWait (no console write
// of the run waits for its console, utils/logger.hpp), and a flush of an output
// the process wrote past the console (a user's strategy printing through C's
// stdio) may hold that thread: a writer still busy then is left behind, and
// nothing here touches the console. The process ends by the
// signal itself with its default action, as it ended before this handling:
// a shell reports 128 + the signal's number (130 for SIGINT).
[[noreturn]] void force_quit(int signal_number, core::StopSignalSet& signals,
                             const std::function<std::shared_ptr<TradingEngine>()>& engine_of_run) {
    signals.clear_to_default();
    auto written = std::make_shared<std::promise<void>>();
    std::future<void> done = written->get_future();
    std::thread writer([written, engine_of_run] {
        try {
            utils::logger::log_line(forced_quit_line(engine_of_run ? engine_of_run() : nullptr));
        } catch (...) {
        }
        utils::logger::drain_console(kForcedQuitLineWait);
        flush_outputs();
        written->set_value();
    });
    if (done.wait_for(kForcedQuitWrite) == std::future_status::ready)
        writer.join();
    else
        writer.detach();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    // Not reached while the signal ends the process.
    ::_exit(128 + signal_number);
}

// After the run's stop signal `first`, waits on the watch's thread for a
// second one, which forces the quit (force_quit): the quit the user asks
// for. A signal that arrives less than kSameStopWindow after `first`
// belongs to the stop `first` began, whoever sent it (core::same_stop): one
// action of the user's can reach the program as several signals at once (a
// Ctrl-C reaches the whole foreground group, where GNU timeout passes it on
// to the program and its group; a closed terminal window's shell passes its
// SIGHUP on while the kernel hangs up the job's group), so the wait goes on.
// A SIGHUP belongs to the stop however late it comes: a terminal going away
// asks nobody to force anything, and the kernel's hangup of the job's group
// waits for the user's shell to exit (a slow EXIT trap or ~/.bash_logout
// puts seconds between it and the shell's own). A SIGINT or SIGTERM after
// the window forces the quit.
void await_second_stop_signal(core::StopSignalSet& signals, const core::StopSignal& first,
                              const std::function<std::shared_ptr<TradingEngine>()>& engine_of_run) {
    signals.async_wait([&signals, first, engine_of_run](const boost::system::error_code& error,
                                                        const core::StopSignal& next) {
        if (error) return;
        if (next.number == SIGHUP || core::same_stop(first, next, core::run_bounds::kSameStopWindow)) {
            await_second_stop_signal(signals, first, engine_of_run);
            return;
        }
        force_quit(next.number, signals, engine_of_run);
    });
}

}  // namespace

void detail::keep_abandoned_run(std::unique_ptr<RunLoopState> state) {
    static std::mutex mutex;
    // Reachable for the process's life on purpose (see RunLoopState).
    static auto* const kept = new std::vector<std::unique_ptr<RunLoopState>>();
    const std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(std::move(state));
}

void detail::arm_stop_watch(StopWatchThread& watch, RunLoopState& run, const std::shared_ptr<core::Clock>& clock,
                            std::function<std::shared_ptr<TradingEngine>()> engine_of_run) {
    core::StopSignalSet& signals = watch.signals();
    signals.async_wait([&watch, &run, &signals, clock, engine_of_run, loop_thread = std::this_thread::get_id()](
                           const boost::system::error_code& error, const core::StopSignal& first) {
        if (error) return;
        signals.linger_until(first.at + core::run_bounds::kSameStopWindow);
        if (run.done->is_set()) return;
        run.stop->request(clock->monotonic());
        arm_stop_notice(watch.context(), run, first, loop_thread, engine_of_run);
        // Until the run has returned no console line waits for its console
        // and the program's end keeps the stop's bound, its drain taking what
        // C's stdio still holds, which its own flush at exit would wait to write.
        utils::logger::begin_console_stop();
        await_second_stop_signal(signals, first, engine_of_run);
        core::spawn_stop_watch(
            watch.context().get_executor(), run.done,
            [&run] {
                boost::asio::post(run.loop, [&run] { run.cancel.emit(boost::asio::cancellation_type::terminal); });
            },
            clock, kRunStop,
            [&run] {
                run.gave_up = true;
                run.loop.stop();
            });
    });
}

bool detail::await_revaluation_end(RunLoopState& run, const std::shared_ptr<TradingEngine>& engine,
                                   const std::shared_ptr<core::Clock>& clock, core::Duration stop_began) {
    if (!engine || engine->revaluation_ended()) return true;
    constexpr core::Duration kBound = core::run_bounds::kRunStopLimit + core::run_bounds::kRunWindDown;
    // Short slices: the bound is on the run's clock, the loop's own wait on
    // the steady one. The bound holds in real time too: a run's clock that
    // stands still (a test's) must not hold the run's end.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    const auto real_end = std::chrono::steady_clock::now() + (kBound - (clock->monotonic() - stop_began));
    while (!engine->revaluation_ended() && clock->monotonic() - stop_began < kBound &&
           std::chrono::steady_clock::now() < real_end) {
        run.loop.restart();
        run.loop.run_for(kSlice);
    }
    if (engine->revaluation_ended()) return true;
    utils::logger::log_line("⚠️ Gave up waiting for the revaluation publish to end after " +
                            core::repr_double(core::total_seconds(kBound)) +
                            "s; it ends on a thread of its own, the run's loop kept for it");
    return false;
}

void detail::stop_abandoned_run(const std::shared_ptr<TradingEngine>& engine,
                                const std::shared_ptr<strategy::Strategy>& user) {
    utils::logger::log_line("⚠️ Gave up waiting for the trading run to stop after " +
                            core::repr_double(core::total_seconds(kRunStop.limit)) + "s");
    try {
        if (engine) engine->stop();
    } catch (const std::exception& e) {
        utils::logger::log_line(std::string("Failed to stop the engine: ") + e.what());
    }
    run_end_hook(user);
}

std::string detail::forced_quit_text(const ce::StopProgress& progress, const std::string& session_failure) {
    const std::string account_file = progress.account_file.string();
    std::vector<std::string> unsaved;
    if (!progress.account_file_saved) {
        // A bot's first run, stopped before its first save, has no account
        // file yet.
        std::error_code unknown;
        const bool file_exists = !account_file.empty() && std::filesystem::exists(progress.account_file, unknown);
        unsaved.push_back(file_exists ? "the account file (" + account_file +
                                            " holds the last save before the stop) and the portfolio store's record of it"
                                      : "the account file (there is none yet at " + account_file +
                                            ": the next start takes the portfolio store's book)");
    } else if (!progress.account_save_recorded) {
        unsaved.push_back("the portfolio store's record of the account save (the account file " + account_file +
                          " was saved)");
    }
    if (progress.has_session && !progress.session_ended) {
        unsaved.push_back("the session's end" + (session_failure.empty() ? std::string() : " (" + session_failure + ")"));
    }
    std::string line = progress.finished ? std::string("⚠️ Quit forced by a second stop signal once the stop had finished")
                                         : std::string(kStopForced);
    if (unsaved.empty()) line += "; the account file and the store's record of it were saved";
    for (std::size_t i = 0; i < unsaved.size(); ++i) line += (i > 0 ? "; " : "; not yet saved: ") + unsaved[i];
    if (progress.session_ended) line += "; the session's end was recorded";
    return line;
}

}  // namespace norvik::trader
