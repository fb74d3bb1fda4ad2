// The paper-trading run of Trader: start_sim_trading, run_sim_trading, the
// engine settings map and the dashboard activation.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "norvik/auth.hpp"
#include "norvik/config.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/core/stop_signals.hpp"
#include "norvik/core/task_stop.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_detail.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader {

namespace {

namespace ce = trader_core::execution::cycle_engine;
namespace feed_ns = data::bar_stream_feed;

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

void keep_abandoned_run(std::unique_ptr<RunLoopState> state) {
    static std::mutex mutex;
    // Reachable for the process's life on purpose (see RunLoopState).
    static auto* const kept = new std::vector<std::unique_ptr<RunLoopState>>();
    const std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(std::move(state));
}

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

// Set while run_sim_trading runs its loop on this thread.
thread_local bool t_in_run_loop = false;

// A run given up on keeps its loop, its engine and (through the engine) the
// strategy objects and the bot's books for the process's life: another run
// of the same Trader would share them with that run.
// How the forced quit's line begins while the stop still runs.
constexpr std::string_view kStopForced = "⚠️ Stop forced by a second stop signal: quitting before the stop finished";

constexpr const char* kRunGivenUp =
    "Cannot run paper trading again: this Trader gave up waiting for its last run to stop, whose engine is kept "
    "as it was.";

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

using detail::env_value;

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Whether `host` is one of the three loopback names the activation check
// accepts as written: "127.0.0.1", "::1" and "localhost" (any ASCII case).
// Other loopback addresses (127.0.0.2, "[::1]") are not among them, unlike
// the dashboard's address test (dashboard::detail::is_loopback_host).
bool is_listed_loopback_name(std::string_view host) {
    return host == "127.0.0.1" || host == "::1" || core::iequals_ascii(host, "localhost");
}

// The run's settings may override the trader's sizing: the trader's rules
// hold for the values in effect (the engine refuses a cycle below 1 itself).
void check_sizing(const EngineConfig& config) {
    Trader::_validate_amount("position_notional", config.position_notional);
    if (config.initial_cash && *config.initial_cash != 0.0) {
        Trader::_validate_amount("initial_cash", *config.initial_cash);
    }
}

void run_end_hook(const std::shared_ptr<strategy::Strategy>& user) {
    if (!user) return;
    try {
        user->on_end();
    } catch (const core::Interrupt&) {
        throw;
    } catch (...) {
    }
}

// True when the process ignores `signal_number` (as nohup leaves SIGHUP).
bool ignored_signal(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

// While one lives, a write to a pipe or socket without a reader (a terminal,
// pager or `| head` gone) fails with EPIPE instead of killing the process,
// so the run trades on and its clean stop still runs; console writes then
// fail quietly. Process-wide and nested: the first holder ignores SIGPIPE
// where it had the default action, the last one gives the default back,
// unless the program has set another action meanwhile (which stays).
// Holders on several threads end in any order.
class SigpipeIgnored {
public:
    SigpipeIgnored() {
        const std::lock_guard<std::mutex> lock(mutex());
        State& state = shared();
        if (state.holders++ > 0) return;
        struct sigaction current {};
        state.changed = ::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
                        current.sa_handler == SIG_DFL && ::sigaction(SIGPIPE, &plain(SIG_IGN), nullptr) == 0;
    }
    ~SigpipeIgnored() {
        const std::lock_guard<std::mutex> lock(mutex());
        State& state = shared();
        if (--state.holders > 0 || !state.changed) return;
        state.changed = false;
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_IGN)
            ::sigaction(SIGPIPE, &plain(SIG_DFL), nullptr);
    }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct State {
        int holders = 0;
        bool changed = false;  // the first holder ignored it
    };
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static State& shared() {
        static State state;
        return state;
    }
    static const struct sigaction& plain(void (*handler)(int)) {
        static struct sigaction actions[2] = {};
        struct sigaction& action = actions[handler == SIG_IGN ? 1 : 0];
        action.sa_handler = handler;
        ::sigemptyset(&action.sa_mask);
        return action;
    }
};

// What a paper run sets for the whole process while it lasts, awaited or
// blocking, held as one: no console holds it (utils/logger.hpp's keep
// rule), and a console gone away does not end it (SigpipeIgnored). Both
// nest across runs on several threads.
class PaperRunRules {
public:
    PaperRunRules() = default;
    PaperRunRules(const PaperRunRules&) = delete;
    PaperRunRules& operator=(const PaperRunRules&) = delete;

private:
    SigpipeIgnored sigpipe_;
    utils::logger::ConsoleKeepScope console_;
};

// While it lives, the dashboard's page reads the run's books (account,
// positions, stored equity curve) at each refresh; it takes them off the
// handle when the run ends, so a handle that outlives the run keeps no store
// of it open.
class RunBooksShown {
public:
    RunBooksShown() = default;
    ~RunBooksShown() {
        if (handle_) detail::show_run_books(*handle_, nullptr);
    }
    RunBooksShown(const RunBooksShown&) = delete;
    RunBooksShown& operator=(const RunBooksShown&) = delete;

    void show(const std::shared_ptr<DashboardHandle>& handle, const TradingEngine& engine) {
        if (!handle || !engine.portfolio()) return;
        detail::show_run_books(*handle, engine.portfolio());
        handle_ = handle;
    }

private:
    std::shared_ptr<DashboardHandle> handle_;
};

// The credential of a run: its API key, else its token, else
// NORVIK_API_KEY_ID.
std::optional<std::string> run_credential(const SimRunOptions& options) {
    if (given(options.api_key)) return options.api_key;
    if (given(options.api_token)) return options.api_token;
    if (auto key = env_value("NORVIK_API_KEY_ID"); given(key)) return key;
    return std::nullopt;
}

// The backend URL in effect: the run's base or backend URL (trimmed), else
// the settings' with a credential; none for a local run.
std::optional<std::string> run_backend_url(const SimRunOptions& options, const std::optional<std::string>& credential) {
    const std::string& raw = given(options.base_url)      ? *options.base_url
                             : given(options.backend_url) ? *options.backend_url
                                                          : std::string();
    const std::string trimmed(core::trim_ascii(raw));
    if (!trimmed.empty()) return trimmed;
    if (!given(credential)) return std::nullopt;
    const auto settings = config::get_settings();
    return strip_trailing_slashes(settings && settings->backend_url ? *settings->backend_url : "");
}

// The token the run trades with, checked with the backend; none without a
// backend URL. An account-scoped run takes its key as it is.
std::optional<std::string> run_token(const SimRunOptions& options, const std::optional<std::string>& credential,
                                     const std::optional<std::string>& backend_url, bool use_jwt_auth) {
    if (!given(backend_url)) return std::nullopt;
    if (!use_jwt_auth) return auth::require_token(credential, backend_url);
    if (!given(credential)) throw ValueError("api_key is required for account-scoped paper trading.");
    if (!given(options.user_id)) throw ValueError("user_id is required for account-scoped paper trading.");
    return credential;
}

// One writer per portfolio store: a second run of this bot is refused here,
// before the token is checked with the backend and before anything of the
// run is written. The engine's store (the file the engine names) shares the
// claim. Without its folder there is no store yet, and no run to collide
// with but one starting at this very moment: the store's own claim refuses
// the later of two such runs when it opens. A stop signal ends the claim's
// check of a log beside a lock file with no record (a read of the whole
// store).
trader_core::portfolio::service::StoreWriterClaim claim_run_store(const std::filesystem::path& base_dir,
                                                                   const std::string& bot_id, std::stop_token stop) {
    const std::filesystem::path store_file = ce::portfolio_store_file(base_dir, bot_id);
    if (!std::filesystem::is_directory(store_file.parent_path())) return {};
    return trader_core::portfolio::service::StoreWriterClaim::acquire(store_file, std::move(stop));
}

std::filesystem::path run_log_dir(const SimRunOptions& options) {
    std::filesystem::path dir =
        options.log_dir && !options.log_dir->empty() ? *options.log_dir : std::filesystem::path("logs");
    if (!options.base_dir.empty() && dir.is_relative()) dir = options.base_dir / dir;
    return dir;
}

// The run's data service: the one given (LIVE takes only a BarStreamFeed),
// else a BarStreamFeed of the run's symbols in LIVE and WARM_START.
std::shared_ptr<data::data_service::DataService> run_data_service(SimRunOptions& options, const EngineConfig& config,
                                                                  const std::vector<std::string>& symbols,
                                                                  const std::optional<std::string>& token) {
    std::shared_ptr<data::data_service::DataService> service = std::move(options.data_service);
    if (options.mode == TradingMode::LIVE && service && !std::dynamic_pointer_cast<feed_ns::BarStreamFeed>(service))
        throw ValueError("LIVE mode requires BarStreamFeed, but got " + service->type_name() +
                         ". Ensure data_service is a BarStreamFeed instance.");
    const bool wants_feed = options.mode == TradingMode::LIVE || options.mode == TradingMode::WARM_START;
    if (!wants_feed || service) return service;
    feed_ns::BarStreamFeedOptions feed_options;
    feed_options.symbols = symbols;
    feed_options.interval_minutes = static_cast<int>(config.cycle_minutes);
    feed_options.token = token;
    feed_options.mode = options.mode;
    feed_options.clock = options.clock;
    return std::make_shared<feed_ns::BarStreamFeed>(std::move(feed_options));
}

// Awaits the engine's main loop. A cancellation (a stop signal in
// run_sim_trading) or an interrupt ends it normally; any other failure is
// given back, to be raised after the run's clean-up.
boost::asio::awaitable<std::exception_ptr> await_main_loop(std::shared_ptr<TradingEngine> engine,
                                                           std::optional<std::int64_t> max_cycles) {
    try {
        co_await engine->run_forever(max_cycles);
    } catch (const core::Interrupt&) {
    } catch (const std::exception& e) {
        if (!core::is_cancellation(e)) co_return std::current_exception();
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// SIGINT always; service managers stop programs with SIGTERM, a closing
// terminal with SIGHUP: both stop the run as SIGINT does, unless the process
// was started to ignore them (nohup). The set's handler restarts what it
// interrupts (SA_RESTART, core/stop_signals.hpp): a stop signal must not cut
// what a thread of the process is in the middle of, a write held by a reader
// that stopped (a user's strategy printing through C's stdio to a paused
// console), which the cut would fail (the C library drops what it held, and
// the stream stays failed); sleeps and waits still end at the signal, as
// POSIX has it. The console's own lines do not rely on this: no console
// write waits for its console (utils/logger.hpp).
void add_stop_signals(core::StopSignalSet& signals) {
    signals.add(SIGINT);
    for (const int stop_signal : {SIGTERM, SIGHUP}) {
        if (!ignored_signal(stop_signal)) signals.add(stop_signal);
    }
}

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
    try {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    } catch (...) {
    }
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

// After the run's stop signal, on the watch's thread until the run has
// returned (the watch's loop stops then): where nothing has shown on the
// console for kStopNoticeAfter (the stop's record of the account save
// waiting for another program's lock, the loop's wind-down, a step that
// holds the run's loop), one line says what the stop waits for, at most how
// long where that has a bound, and that a second Ctrl-C forces the quit.
// Once per silence and wait: a silence that goes on after the line gets
// another only when the stop has waited for something else for
// kStopNoticeAfter. The stop's first line (arm_stop_notice) counts as such
// a line.
class StopSilenceWatch : public std::enable_shared_from_this<StopSilenceWatch> {
public:
    StopSilenceWatch(boost::asio::io_context& watch_context, RunLoopState& run, const core::StopSignal& first,
                     std::thread::id loop_thread, std::function<std::shared_ptr<TradingEngine>()> engine_of_run)
        : timer_(watch_context),
          run_(run),
          signal_at_(steady_time(first.at)),
          loop_thread_(loop_thread),
          engine_of_run_(std::move(engine_of_run)) {}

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
        detail::StopWaitSeen seen{.signal_at = signal_at_, .run_ended = run_.done->is_set()};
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
    RunLoopState& run_;
    const SteadyTime signal_at_;
    const std::thread::id loop_thread_;
    const std::function<std::shared_ptr<TradingEngine>()> engine_of_run_;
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
                     std::thread::id loop_thread, std::function<std::shared_ptr<TradingEngine>()> engine_of_run) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(run.loop, [taken] { taken->store(true); });
    auto silences =
        std::make_shared<StopSilenceWatch>(watch_context, run, first, loop_thread, std::move(engine_of_run));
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

// A revaluation publish under way (a program's push over a network) holds
// the run's loop from its own thread: the loop is run on until the engine's
// revaluation task has ended, at most until kRunStopLimit + kRunWindDown
// after `stop_began` (the stop signal, else the run's end), within which
// the stop's sums keep any run's end (core/run_bounds.hpp). False (one
// line) when the task outlasts that: the loop must then be kept, never
// destroyed under the publish.
bool await_revaluation_end(RunLoopState& run, const std::shared_ptr<TradingEngine>& engine,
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

// The rest of the stop of a run given up on runs on the caller's thread:
// the session's end, the account save and the stop event, as the run's own
// clean-up would, then the strategy's end.
void stop_abandoned_run(const std::shared_ptr<TradingEngine>& engine, const std::shared_ptr<strategy::Strategy>& user) {
    utils::logger::log_line("⚠️ Gave up waiting for the trading run to stop after " +
                            core::repr_double(core::total_seconds(kRunStop.limit)) + "s");
    try {
        if (engine) engine->stop();
    } catch (const std::exception& e) {
        utils::logger::log_line(std::string("Failed to stop the engine: ") + e.what());
    }
    run_end_hook(user);
}

}  // namespace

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
    line.line = std::string(kStopNoticeHead) + what + std::string(kStopNoticeTail);
    return line;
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

Json Trader::_build_config_kwargs(const SimRunOptions& options, const std::optional<std::string>& validated_token,
                                  const std::optional<std::string>& effective_backend_url,
                                  const std::optional<std::string>& resolved_account_id, bool use_jwt_auth,
                                  bool local_mode) const {
    const bool url_set = given(effective_backend_url);
    Json kwargs = Json::object();
    kwargs["cycle_minutes"] = config_.contains("cycle_minutes") ? config_["cycle_minutes"] : Json(15);
    kwargs["position_notional"] =
        config_.contains("position_notional") ? config_["position_notional"] : Json(100000.0);
    kwargs["require_token"] = given(validated_token) && url_set;
    kwargs["api_token"] = optional_text(validated_token);
    kwargs["account_id"] = url_set ? optional_text(resolved_account_id) : Json(nullptr);
    kwargs["use_jwt_auth"] = use_jwt_auth && url_set;
    kwargs["backend_url"] = optional_text(effective_backend_url);
    kwargs["warm_start"] = options.warm_start;
    if (given(options.user_id))
        kwargs["user_id"] = *options.user_id;
    else if (given(validated_token))
        kwargs["user_id"] = _compute_user_id(*validated_token);
    else
        kwargs["user_id"] = "local-user";
    kwargs["local_mode"] = local_mode;
    kwargs["revaluation_interval"] = options.revaluation_interval;
    if (!options.engine_settings.is_object()) throw TypeError("engine settings must be an object");
    for (const auto& [key, value] : options.engine_settings.items()) kwargs[key] = value;
    if (options.log_dir) kwargs["log_dir"] = options.log_dir->string();
    if (const auto cash = config_.find("initial_cash");
        cash != config_.end() && cash->is_number() && cash->get<double>() != 0.0)
        kwargs["initial_cash"] = *cash;
    return kwargs;
}

// GCC 12 inlines Asio's allocation of this coroutine's frame (aligned_alloc)
// but not its release (Asio's aligned_delete, which frees it), and takes the
// pair for a mismatched one: a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<void> Trader::start_sim_trading(SimRunOptions options) {
    // A paper run's console never holds it and a console gone away does not
    // end it, on whatever loop it is awaited, from here until the coroutine
    // ends (its frame destroyed included).
    const PaperRunRules run_rules;
    if (run_given_up_) throw RuntimeError(kRunGivenUp);
    const std::optional<std::string> credential = run_credential(options);
    const std::optional<std::string> effective_backend_url = run_backend_url(options, credential);

    // Account context.
    const auth::AccountContext account = auth::resolve_account_context(options.account_id, bot_id_, "PAPER");
    if (given(options.account_id) && account.mode == "LIVE")
        throw ValueError(
            "Trader.start_sim_trading() supports paper accounts only. Use NorvikClient(account_id='live-brokerage', "
            "...) for live brokerage reads and orders.");
    const bool use_jwt_auth = given(options.account_id) && account.is_paper;
    // The bot id names folders (dashboard, engine files): checked before any is made.
    bot_id_ = core::safe_path_component(account.bot_id);
    const trader_core::portfolio::service::StoreWriterClaim store_claim =
        claim_run_store(options.base_dir, bot_id_, run_stop_ ? run_stop_->token() : std::stop_token());
    const std::optional<std::string> validated_token =
        run_token(options, credential, effective_backend_url, use_jwt_auth);

    auto [dashboard_handle, dashboard_owned] = _activate_dashboard(DashboardActivation{
        .enable = options.dashboard,
        .host = options.dashboard_host,
        .port = options.dashboard_port,
        .auto_open = options.dashboard_auto_open,
        .log_level = options.dashboard_log_level,
        .log_dir = run_log_dir(options),
        .allow_remote = options.dashboard_allow_remote,
    });

    std::shared_ptr<TradingEngine> engine;
    RunBooksShown books_shown;
    try {
        const Json kwargs = _build_config_kwargs(options, validated_token, effective_backend_url, account.account_id,
                                                 use_jwt_auth, !effective_backend_url.has_value());
        auto config = std::make_shared<EngineConfig>(build_engine_config(kwargs));
        check_sizing(*config);
        engine = _start_run_engine(options, config, run_data_service(options, *config, symbols_, validated_token),
                                   dashboard_handle);
        books_shown.show(dashboard_handle, *engine);
        if (adapter_ && engine->portfolio()) {
            adapter_->set_portfolio_service(engine->portfolio());
            adapter_->set_engine(engine.get());
        }
    } catch (...) {
        // An owned dashboard does not outlive a run that failed to start.
        if (dashboard_handle && dashboard_owned) detail::close_dashboard(*dashboard_handle);
        throw;
    }

    main_loop_entered_ = true;
    const std::exception_ptr held = co_await await_main_loop(engine, options.max_cycles);
    try {
        if (const auto current = this->engine()) current->stop();
        run_end_hook(strategy_instance_);
    } catch (...) {
        if (dashboard_handle && dashboard_owned) detail::close_dashboard(*dashboard_handle);
        throw;
    }
    if (dashboard_handle && dashboard_owned) detail::close_dashboard(*dashboard_handle);
    if (held) std::rethrow_exception(held);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::shared_ptr<TradingEngine> Trader::_start_run_engine(
    const SimRunOptions& options, std::shared_ptr<EngineConfig> config,
    std::shared_ptr<data::data_service::DataService> data_service,
    const std::shared_ptr<DashboardHandle>& dashboard_handle) {
    // The previous run's engine still has its store open, and a file has
    // one store object at a time: it goes before the new one opens.
    {
        std::lock_guard lock(engine_mutex_);
        engine_.reset();
    }
    if (adapter_) adapter_->set_portfolio_service(nullptr);

    ce::EngineOptions engine_options;
    engine_options.data_service = std::move(data_service);
    engine_options.config = std::move(config);
    engine_options.bot_id = bot_id_;
    if (dashboard_handle)
        engine_options.in_process_push = detail::dashboard_publisher(dashboard_handle);
    else
        engine_options.in_process_push = in_process_push_;
    engine_options.trading_mode = options.mode;
    engine_options.clock = options.clock;
    engine_options.base_dir = options.base_dir;
    engine_options.stop_request = run_stop_;
    std::shared_ptr<TradingEngine> engine = TradingEngine::create(symbols_, strategy_, std::move(engine_options));
    std::lock_guard lock(engine_mutex_);
    engine_ = engine;
    return engine;
}

void Trader::run_sim_trading(SimRunOptions options) {
    if (t_in_run_loop)
        throw RuntimeError(
            "Cannot run paper trading inside an existing event loop.\n"
            "Await Trader::start_sim_trading() on that loop instead of calling run_sim_trading().");
    if (run_given_up_) throw RuntimeError(kRunGivenUp);
    t_in_run_loop = true;
    struct Reset {
        Trader& trader;
        ~Reset() {
            t_in_run_loop = false;
            trader.run_stop_.reset();
        }
    } reset{*this};

    // The run's rules for the process hold for the whole call, its
    // wind-down and a stop given up on included.
    const PaperRunRules run_rules;
    const std::shared_ptr<core::Clock> clock = options.clock ? options.clock : core::default_clock();
    auto state = std::make_unique<RunLoopState>();
    RunLoopState& run = *state;
    run_stop_ = run.stop;
    run.done = std::make_shared<core::Event>(clock);
    main_loop_entered_ = false;

    // Joined before `state` goes (declared after it).
    StopWatchThread watch;
    add_stop_signals(watch.signals());
    boost::asio::co_spawn(run.loop, start_sim_trading(std::move(options)),
                          boost::asio::bind_cancellation_slot(run.cancel.slot(), [&run](std::exception_ptr error) {
                              run.finished = true;
                              run.outcome = error;
                              run.done->set();
                          }));
    arm_stop_watch(watch, run, clock, [this] { return engine(); });
    watch.start();
    while (!run.finished && !run.gave_up && run.loop.run_one() > 0) {
    }
    if (run.gave_up) {
        stop_abandoned_run(engine(), strategy_instance_);
        keep_abandoned_run(std::move(state));
        run_given_up_ = true;
        return;
    }
    const core::Duration finished_at = clock->monotonic();
    // Let the engine's cancelled background tasks and the feed wind down
    // (less after a stop signal, which has kStopBound in all).
    run.loop.restart();
    run.loop.run_for(run.stop->requested() ? core::run_bounds::kRunWindDown : 2 * core::run_bounds::kRunWindDown);
    const bool signalled = run.stop->requested();
    if (!await_revaluation_end(run, engine(), clock, run.stop->signalled_at().value_or(finished_at))) {
        // The loop is given up with the run: the publish still holds it, and
        // the engine goes once the publish lets go of it (and this Trader,
        // which keeps it as after any run, has gone).
        keep_abandoned_run(std::move(state));
        run_given_up_ = true;
    }

    if (run.outcome) {
        if (signalled && core::is_cancellation(run.outcome)) throw core::Interrupt();
        std::rethrow_exception(run.outcome);
    }
    if (signalled && !main_loop_entered_) throw core::Interrupt();
}

std::pair<std::shared_ptr<DashboardHandle>, bool> Trader::_activate_dashboard(const DashboardActivation& activation) {
    std::shared_ptr<DashboardHandle> handle = dashboard_handle_;
    if (!handle && activation.enable) {
        // Allowed, a remote host gets its one warning from the handle when it binds.
        if (!is_listed_loopback_name(activation.host) && !activation.allow_remote)
            throw ValueError("Dashboard host " + activation.host +
                             " is not loopback; pass dashboard_allow_remote=true to expose it");
        dashboard_handle_ = detail::make_dashboard(activation, bot_id_, symbols_);
        handle = dashboard_handle_;
    }
    if (!handle) return {nullptr, false};
    const bool owned = activation.enable;
    detail::mark_dashboard_owned(*handle, owned);
    try {
        detail::start_dashboard(*handle, owned && activation.auto_open);
    } catch (...) {
        if (owned) detail::close_dashboard(*handle);
        throw;
    }
    return {handle, owned};
}

}  // namespace norvik::trader
