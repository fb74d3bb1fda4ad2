#pragma once
// Internal to norvik.trader: the stop of a paper run, shared by the run
// (trader_run.cpp), a blocking run's stop watch and forced quit
// (trader_stop.cpp) and the lines of a stop under way that shows nothing,
// blocking or awaited (trader_stop_notice.cpp).

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/core/stop_signals.hpp"
#include "norvik/trader.hpp"

namespace norvik::trader::detail {

// What one blocking run's loop needs for its whole life. A run given up on
// still has tasks in its loop, and the engine, its feed and their
// connections (which outlive the run in the Trader) hold the loop's
// executor: such a run's state is kept, never destroyed, so that nothing
// reaches a destroyed loop (a clean-up posted to it later only waits there).
// So is the state of a run whose revaluation publish outlasted the stop's
// bound: the publish's thread holds the loop, and hands its completion back
// there when it ends. The process is ending when this happens; the state is
// small.
struct RunLoopState {
    bool finished = false;  // the loop's thread
    // The run's stop request, set by the stop watch's thread at a signal.
    const std::shared_ptr<core::StopRequest> stop = std::make_shared<core::StopRequest>();
    // Set when the run has ended (the loop's thread).
    std::shared_ptr<core::Event> done;
    // Set by the stop watch's thread.
    std::atomic<bool> gave_up{false};
    std::exception_ptr outcome;
    // Declared before the loop: a task's cancellation slot points here until
    // the loop destroys the task.
    boost::asio::cancellation_signal cancel;
    boost::asio::io_context loop;
};

// The stop watch of a blocking run: a thread of its own, with a loop of its
// own, that takes the run's stop signals, owned by the run and joined (its
// loop stopped) when the run returns. It runs apart from the run's loop
// because that loop's thread may be held by a step (a store write waiting
// for another process's lock, a user strategy): the signal's time and the
// bound counted from it must not wait for that step. The watch sends the
// run's cancellation to the run's loop (posted: a cancellation is emitted
// on the loop's thread) and, when it gives up, stops the run's loop, which
// returns as soon as the step it is in ends.
class StopWatchThread {
public:
    StopWatchThread() = default;
    StopWatchThread(const StopWatchThread&) = delete;
    StopWatchThread& operator=(const StopWatchThread&) = delete;
    ~StopWatchThread() {
        context_.stop();
        if (thread_.joinable()) thread_.join();
    }

    boost::asio::io_context& context() { return context_; }
    // What the run adds before start() (add_stop_signals).
    core::StopSignalSet& signals() { return signals_; }
    // Runs the watch's loop on its thread; call after the first wait is set
    // up (the loop ends when it has nothing left to wait for).
    void start() {
        thread_ = std::thread([this] { context_.run(); });
    }

private:
    boost::asio::io_context context_;
    core::StopSignalSet signals_{context_};
    std::thread thread_;
};

// Keeps `state` reachable for the process's life (see RunLoopState).
void keep_abandoned_run(std::unique_ptr<RunLoopState> state);

// Waits, on the watch's thread, for the run's stop signal: it requests the
// run's stop at the signal's time (the engine counts its stop's bounds from
// it) and sends the run's cancellation again until the run has ended, for at
// most kRunStop: a run that misses it (or waits on something that does not
// listen) must not keep the process alive. A run given up on has its loop
// stopped. A second stop signal before the blocking run returns forces the
// quit (await_second_stop_signal); `engine_of_run` gives the run's engine
// (null before it is built). A signal within kSameStopWindow of the first
// belongs to its stop also once the run has returned: the watch's signals
// stay held until the window's end (core::StopSignalSet::linger_until),
// and after it take the action the program gave them, at once.
void arm_stop_watch(StopWatchThread& watch, RunLoopState& run, const std::shared_ptr<core::Clock>& clock,
                    std::function<std::shared_ptr<TradingEngine>()> engine_of_run);

// After the run's stop signal `first`, on the watch's thread: where the
// run's loop (on the thread `loop_thread`) has not taken the stop
// kStopNoticeAfter after the signal, its thread held by a step (a bar's
// write waiting for another program's lock on the store, a strategy that
// does not return), the stop's own lines cannot come yet: one line says the
// stop is under way, what it waits for, and that a second Ctrl-C forces the
// quit. The loop has taken the stop once a handler posted to it at the
// signal has run (the run's cancellation is posted after it); a stop whose
// lines come in time shows no such line. From then on until the run has
// returned, a StopSilenceWatch (`engine_of_run` gives the run's engine)
// tells of any later wait that shows nothing.
void arm_stop_notice(boost::asio::io_context& watch_context, RunLoopState& run, const core::StopSignal& first,
                     std::thread::id loop_thread, std::function<std::shared_ptr<TradingEngine>()> engine_of_run);

// The lines of an awaited run's stop, once the run saw its program's
// cancellation, until the object goes (the coroutine's end): where the stop
// shows nothing for kStopNoticeAfter (its record of the account save
// waiting for another program's lock, on the program's loop thread, which
// it holds), a line says what it waits for, as a blocking run's stop does,
// without the forced quit's words (the signals are the program's). A thread
// of its own looks, as the program's loop is held by the wait it tells of.
class AwaitedStopLines {
public:
    // Looks at the waits of `loop_thread` (the loop the run is awaited on)
    // and at `engine_of_run`'s stop. Throws std::system_error when it cannot
    // make its thread.
    AwaitedStopLines(std::thread::id loop_thread, std::function<std::shared_ptr<TradingEngine>()> engine_of_run);
    ~AwaitedStopLines();
    AwaitedStopLines(const AwaitedStopLines&) = delete;
    AwaitedStopLines& operator=(const AwaitedStopLines&) = delete;

private:
    boost::asio::io_context context_;
    std::thread thread_;
};

// A revaluation publish under way (a program's push over a network) holds
// the run's loop from its own thread: the loop is run on until the engine's
// revaluation task has ended, at most until kRunStopLimit + kRunWindDown
// after `stop_began` (the stop signal, else the run's end), within which
// the stop's sums keep any run's end (core/run_bounds.hpp). False (one
// line) when the task outlasts that: the loop must then be kept, never
// destroyed under the publish.
bool await_revaluation_end(RunLoopState& run, const std::shared_ptr<TradingEngine>& engine,
                           const std::shared_ptr<core::Clock>& clock, core::Duration stop_began);

// The rest of the stop of a run given up on runs on the caller's thread:
// the session's end, the account save and the stop event, as the run's own
// clean-up would, then the strategy's end.
void stop_abandoned_run(const std::shared_ptr<TradingEngine>& engine, const std::shared_ptr<strategy::Strategy>& user);

}  // namespace norvik::trader::detail
