// The lines of a run's stop that shows nothing, blocking or awaited: the stop notice,
// the silence watch after it and the text of what the stop waits for. Reads the run's
// state and prints through the console; it changes nothing of the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "norvik/core/run_bounds.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_detail.hpp"
#include "norvik/trader_stop_detail.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader {

namespace {

namespace ce = trader_core::execution::cycle_engine;

using detail::RunLoopState;

// How long after the run's first stop signal the stop's own lines may take
// before a line says the stop is under way (arm_stop_notice): as long as
// the window in which a second signal is the same stop, so that the line
// comes when a second Ctrl-C would force the quit. A stop under way that
// shows nothing for as long later on gets a line too (StopSilenceWatch).
constexpr core::Duration kStopNoticeAfter = core::run_bounds::kSameStopWindow;

// How often the stop watch looks whether the stop has shown nothing.
constexpr auto kSilenceLook = std::chrono::milliseconds(50);

using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime steady_time(core::Duration since_epoch) {
    return SteadyTime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(since_epoch));
}

std::string seconds_left(SteadyTime until, SteadyTime now) {
    const auto left = std::max(until - now, std::chrono::steady_clock::duration::zero());
    return fmt::format("{:.1f}", std::chrono::duration<double>(left).count());
}

constexpr std::string_view kStopNoticeHead = "⏳ Stop under way: waiting for ";
constexpr std::string_view kStopNoticeTail = "; a second Ctrl-C forces the quit";
constexpr std::string_view kCurrentStep = "the run's current step to end (a strategy or a write still running)";

std::string store_write_text(const std::string& store_file, SteadyTime gives_up, SteadyTime now) {
    return "a write of the run to the portfolio store " + store_file +
           ", held up by another program's write lock on it (at most " + seconds_left(gives_up, now) + " s more)";
}

// The line of a stop that the run's loop has not taken kStopNoticeAfter
// after its signal: what the loop's thread waits for (`wait`: a write to the
// store held up by another program's write lock, else the step it is in).
std::string stop_notice_line(const std::optional<trader_core::portfolio::service::WriteLockWait>& wait) {
    const std::string what = wait ? store_write_text(wait->store_file, wait->gives_up, std::chrono::steady_clock::now())
                                  : std::string(kCurrentStep);
    return std::string(kStopNoticeHead) + what + std::string(kStopNoticeTail);
}

// The wait stop_notice_line() names, as StopWaitLine::wait names it.
std::string stop_notice_wait(const std::optional<trader_core::portfolio::service::WriteLockWait>& wait) {
    return wait ? "store " + wait->store_file : "step";
}

// After the run's stop signal (an awaited run's: once it saw its program's
// cancellation), on a watch's thread until the run has returned (the
// watch's loop stops then): where nothing has shown on the console for
// kStopNoticeAfter (the stop's record of the account save waiting for
// another program's lock, the loop's wind-down, a step that holds the run's
// loop), one line says what the stop waits for, at most how long where that
// has a bound, and, for a blocking run, that a second Ctrl-C forces the
// quit. Once per silence and wait: a silence that goes on after the line
// gets another only when the stop has waited for something else for
// kStopNoticeAfter. The stop's first line (arm_stop_notice) counts as such
// a line. `run_done` is set once the blocking run's task has ended (its loop
// winding down); none for an awaited run.
class StopSilenceWatch : public std::enable_shared_from_this<StopSilenceWatch> {
public:
    StopSilenceWatch(boost::asio::io_context& watch_context, std::shared_ptr<core::Event> run_done,
                     SteadyTime signal_at, std::thread::id loop_thread,
                     std::function<std::shared_ptr<TradingEngine>()> engine_of_run, bool blocking)
        : timer_(watch_context),
          run_done_(std::move(run_done)),
          signal_at_(signal_at),
          loop_thread_(loop_thread),
          engine_of_run_(std::move(engine_of_run)),
          blocking_(blocking) {}

    // A line of the stop's was just printed, naming `wait`.
    void shown(std::string wait) {
        noticed_after_ = utils::logger::last_line_printed();
        noticed_wait_ = std::move(wait);
    }

    // Looks now and every kSilenceLook from now on; at what the stop waits
    // for only in a silence (a look holds the run's engine for a moment).
    void look() {
        const SteadyTime now = std::chrono::steady_clock::now();
        const std::optional<SteadyTime> printed = utils::logger::last_line_printed();
        const SteadyTime quiet_since = std::max(signal_at_, printed.value_or(signal_at_));
        const bool silent = now - quiet_since >= kStopNoticeAfter;
        const bool noticed_this_silence = noticed_after_ && noticed_after_ == printed;
        if (silent || noticed_this_silence) {
            const detail::StopWaitLine seen = see(now);
            if (seen.wait != current_wait_) {
                current_wait_ = seen.wait;
                current_since_ = now;
            }
            if (silent && (!noticed_this_silence ||
                           (seen.wait != noticed_wait_ && now - current_since_ >= kStopNoticeAfter))) {
                utils::logger::log_line(seen.line);
                shown(seen.wait);
            }
        } else {
            current_wait_.clear();
        }
        timer_.expires_after(kSilenceLook);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->look();
        });
    }

private:
    detail::StopWaitLine see(SteadyTime now) const {
        detail::StopWaitSeen seen{
            .signal_at = signal_at_, .run_ended = run_done_ && run_done_->is_set(), .blocking = blocking_};
        if (const auto wait = trader_core::portfolio::service::write_lock_wait_on(loop_thread_)) {
            seen.store_file = wait->store_file;
            seen.store_gives_up = wait->gives_up;
        }
        std::optional<ce::StopProgress> progress;
        if (const std::shared_ptr<TradingEngine> engine = engine_of_run_ ? engine_of_run_() : nullptr) {
            progress = engine->stop_progress();
            seen.progress = &*progress;
        }
        return detail::stop_wait_line(seen, now);
    }

    boost::asio::steady_timer timer_;
    const std::shared_ptr<core::Event> run_done_;
    const SteadyTime signal_at_;
    const std::thread::id loop_thread_;
    const std::function<std::shared_ptr<TradingEngine>()> engine_of_run_;
    const bool blocking_;
    // The console's last line as the watch printed its own last line (its
    // own, unless another came at that moment; none before it), and the
    // wait that line named: while no line came after it, the silence is
    // the one that line told of.
    std::optional<SteadyTime> noticed_after_;
    std::string noticed_wait_;
    // The wait seen at the last look of this silence, and since when it has
    // been seen.
    std::string current_wait_;
    SteadyTime current_since_;
};

}  // namespace

void detail::arm_stop_notice(boost::asio::io_context& watch_context, RunLoopState& run,
                             const core::StopSignal& first, std::thread::id loop_thread,
                             std::function<std::shared_ptr<TradingEngine>()> engine_of_run) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(run.loop, [taken] { taken->store(true); });
    auto silences = std::make_shared<StopSilenceWatch>(watch_context, run.done, steady_time(first.at), loop_thread,
                                                       std::move(engine_of_run), /*blocking=*/true);
    auto timer = std::make_shared<boost::asio::steady_timer>(watch_context);
    timer->expires_at(steady_time(first.at + kStopNoticeAfter));
    timer->async_wait([timer, taken, &run, loop_thread, silences](const boost::system::error_code& error) {
        if (error) return;
        if (!taken->load() && !run.done->is_set()) {
            const auto wait = trader_core::portfolio::service::write_lock_wait_on(loop_thread);
            utils::logger::log_line(stop_notice_line(wait));
            silences->shown(stop_notice_wait(wait));
        }
        silences->look();
    });
}

detail::StopWaitLine detail::stop_wait_line(const StopWaitSeen& seen, std::chrono::steady_clock::time_point now) {
    namespace bounds = core::run_bounds;
    const ce::StopProgress* const stop = seen.progress;
    // The engine's own stop, begun and not finished (a finished one may be
    // an earlier run's, before this run's engine replaces it).
    const bool stopping = stop != nullptr && stop->begun && !stop->finished;
    // The record gives up at the stop's save bound ("Failed to save account
    // state on stop").
    const bool recording = stopping && stop->account_file_saved && !stop->account_save_recorded &&
                           now < seen.signal_at + bounds::kStopSaveBound;
    StopWaitLine line;
    std::string what;
    if (recording) {
        // Between its attempts the record waits without holding the store.
        line.wait = "record";
        what = seen.store_file.empty()
                   ? "the portfolio store to record the account save (the stop keeps trying, at most " +
                         seconds_left(seen.signal_at + bounds::kStopSaveBound, now) + " s more)"
                   : "the portfolio store " + seen.store_file +
                         " to record the account save, held up by another program's write lock on it (at most " +
                         seconds_left(seen.store_gives_up, now) + " s more)";
    } else if (!seen.store_file.empty()) {
        line.wait = "store " + seen.store_file;
        what = store_write_text(seen.store_file, seen.store_gives_up, now);
    } else if (seen.run_ended) {
        line.wait = "wind-down";
        what = "the run's loop to wind down (its tasks and connections ending; at most " +
               seconds_left(seen.signal_at + bounds::kRunStopLimit + bounds::kRunWindDown, now) + " s more)";
    } else if (stopping && stop->has_session && !stop->session_ended) {
        line.wait = "session";
        what = "the stop to record the session's end";
    } else if (stopping && !stop->account_file_saved) {
        line.wait = "account file";
        what = "the stop to write the account file " + stop->account_file.string();
    } else if (stopping) {
        line.wait = "last steps";
        what = "the stop's last steps (a revaluation publish under way, the telemetry's close)";
    } else {
        line.wait = "step";
        what = std::string(kCurrentStep);
    }
    line.line = std::string(kStopNoticeHead) + what + (seen.blocking ? std::string(kStopNoticeTail) : std::string());
    return line;
}

detail::AwaitedStopLines::AwaitedStopLines(std::thread::id loop_thread,
                                           std::function<std::shared_ptr<TradingEngine>()> engine_of_run) {
    auto silences = std::make_shared<StopSilenceWatch>(context_, nullptr, std::chrono::steady_clock::now(),
                                                       loop_thread, std::move(engine_of_run), /*blocking=*/false);
    boost::asio::post(context_, [silences] { silences->look(); });
    thread_ = std::thread([this] { context_.run(); });
}

detail::AwaitedStopLines::~AwaitedStopLines() {
    context_.stop();
    thread_.join();
}

}  // namespace norvik::trader
