#pragma once
// norvik.trader: Trader, the public entry point for running one strategy over
// a list of symbols, either as a paper-trading run on the trading engine
// (start_sim_trading / run_sim_trading) or as a backtest on the backtest
// engine (run_backtest); and Trader::connect, the short road for one bot with
// a bot API key (LiveTraderHandle).
//
// Construction resolves the strategy once (a user Strategy, a Strategy class,
// a BaseStrategy such as a template, or text for the strategy finder) and
// wraps a user strategy in a StrategyBridge; every later run of the trader
// uses the same strategy objects. The facade prints and logs nothing itself
// (but the one line of a stop run_sim_trading gave up waiting for):
// its own failures are norvik::ValueError (and the RuntimeErrors of a run
// inside a run's loop and of a run after one was given up on) with fixed
// texts, and the errors of what it calls propagate unchanged.
//
// A paper-trading run (start_sim_trading):
//   credential   first non-empty of api_key, api_token, NORVIK_API_KEY_ID
//   backend URL  first non-empty of base_url, backend_url (trimmed); with a
//                credential and no URL, the settings' backend_url without
//                trailing "/"; none: local mode
//   account      norvik::auth::resolve_account_context(account_id, bot_id)
//   token        norvik::auth::require_token(credential, url) when a URL is
//                in effect (account-scoped runs use the API key as it is)
//   dashboard    optional, loopback unless dashboard_allow_remote
//   engine       EngineConfig from the run's settings map (see
//                build_engine_config; its position_notional and a non-zero
//                initial_cash pass _validate_amount), a BarStreamFeed in
//                LIVE/WARM_START,
//                then TradingEngine::run_forever; afterwards the engine is
//                stopped, the user strategy's on_end called and an owned
//                dashboard closed. A cancellation of the awaiting task (the
//                blocking run_sim_trading turns a stop signal into one) ends the
//                run normally after that clean-up.
// The API token is a secret: it is passed on to the auth check, the engine
// settings and the feed only, never logged or put in an error text.
//
// Threads: a Trader is driven from one thread at a time. engine(), stop()
// and get_metrics() may be called from any thread while a run is awaited on
// another (stop goes through the engine's thread-safe stop; the metrics
// history is read under the engine's lock).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/param_map.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/data/run_mode.hpp"
#include "norvik/strategy.hpp"
#include "norvik/strategy_finder.hpp"

namespace norvik::data::data_service {
class DataService;
}
namespace norvik::strategy_bridge {
class StrategyBridge;
}
namespace norvik::trader_core::strategies::base {
class BaseStrategy;
}
namespace norvik::trader_core::execution::cycle_engine {
class TradingEngine;
struct EngineConfig;
}  // namespace norvik::trader_core::execution::cycle_engine
namespace norvik::trader_core::backtesting::engine {
class BacktestEngine;
}
namespace norvik::dashboard::runtime {
class DashboardHandle;
}

namespace norvik::trader {

using Json = core::json::Json;
using TradingMode = data::run_mode::TradingMode;
using StrategySpec = strategy_finder::StrategySpec;
using TradingEngine = trader_core::execution::cycle_engine::TradingEngine;
using EngineConfig = trader_core::execution::cycle_engine::EngineConfig;
using DashboardHandle = dashboard::runtime::DashboardHandle;
using BacktestEngine = trader_core::backtesting::engine::BacktestEngine;

// The constructor's keyword options.
struct TraderOptions {
    // Whole minutes per engine cycle; see _validate_cycle_minutes.
    std::int64_t cycle_minutes = 15;
    // Starting cash; none (or 0) leaves it to the run's engine.
    std::optional<double> initial_cash = std::nullopt;
    double position_notional = 100000.0;
    std::string bot_id = "default";
    // Further options: stored in config() after the three above, in order;
    // no run reads them. Must be a JSON object (TypeError otherwise).
    Json extra = Json::object();
};

// The options of one paper-trading run. The sixteen named parameters, then
// `data_service`, then `engine_settings` (the further keywords), then the
// ruling's dashboard_allow_remote and test seams.
struct SimRunOptions {
    std::optional<std::string> api_token = std::nullopt;  // secret
    std::optional<std::string> api_key = std::nullopt;    // secret; preferred over api_token
    std::optional<std::string> account_id = std::nullopt;
    std::optional<std::string> user_id = std::nullopt;
    std::optional<std::string> backend_url = std::nullopt;
    std::optional<std::string> base_url = std::nullopt;  // preferred over backend_url
    bool warm_start = false;
    std::optional<std::int64_t> max_cycles = std::nullopt;
    std::optional<std::filesystem::path> log_dir = std::nullopt;
    bool dashboard = false;
    std::string dashboard_host = "127.0.0.1";
    int dashboard_port = 8787;
    bool dashboard_auto_open = true;
    std::string dashboard_log_level = "warning";
    TradingMode mode = TradingMode::LIVE;
    std::int64_t revaluation_interval = 30;

    // The engine's data service; none: a BarStreamFeed in LIVE and WARM_START.
    std::shared_ptr<data::data_service::DataService> data_service = nullptr;
    // Further keywords: each entry overrides or adds an EngineConfig field by
    // its name (an unknown name is a TypeError before the engine exists).
    Json engine_settings = Json::object();
    // A dashboard host other than 127.0.0.1, ::1 or localhost is refused
    // unless this is true (the handle then logs one warning as it binds).
    bool dashboard_allow_remote = false;

    // Seams: the clock of the engine and the feed (null: the process clock),
    // and the folder that roots the engine's relative paths (empty: the
    // working folder).
    std::shared_ptr<core::Clock> clock = nullptr;
    std::filesystem::path base_dir = {};
};

// What _activate_dashboard receives.
struct DashboardActivation {
    bool enable = false;
    std::string host = "127.0.0.1";
    int port = 8787;
    bool auto_open = true;
    std::string log_level = "warning";
    std::filesystem::path log_dir = "logs";
    bool allow_remote = false;
};

// The progress callback of a backtest (the engine's matter what it reports).
using BacktestProgress = std::function<void(int, const std::string&)>;

// The options of run_backtest: its ten named parameters, then the further
// backtest settings.
struct BacktestRunOptions {
    std::optional<std::string> start = std::nullopt;  // "YYYY-MM-DD"
    std::optional<std::string> end = std::nullopt;    // "YYYY-MM-DD"
    std::optional<std::string> api_token = std::nullopt;  // secret
    std::optional<std::string> backend_url = std::nullopt;
    std::optional<std::string> base_url = std::nullopt;
    std::optional<std::filesystem::path> csv_path = std::nullopt;
    std::optional<std::map<std::string, std::string>> csv_column_mapping = std::nullopt;
    std::string csv_delimiter = ",";
    std::string csv_encoding = "utf-8";
    BacktestProgress progress_callback = nullptr;
    // Further backtest settings (BacktestConfig field names).
    core::ParamMap kwargs = core::ParamMap();
};

class LiveTraderHandle;
struct ConnectOptions;

class Trader {
public:
    // Builds a trader; see the construction steps in the header comment of
    // each member. ValueError: a cycle shorter than the bar interval or below
    // 1, an initial cash other than none or 0 or a position notional that is
    // not a finite number above zero (all checked before the strategy),
    // "Invalid strategy type: ..." for an unsupported strategy argument. The
    // strategy finder's errors and a user strategy class's own constructor
    // errors propagate unchanged; on_start's errors are ignored.
    Trader(const StrategySpec& strategy, std::vector<std::string> symbols, TraderOptions options = {});
    virtual ~Trader();
    Trader(const Trader&) = delete;
    Trader& operator=(const Trader&) = delete;

    // ---- Attributes ---------------------------------------------------------
    // The given symbols upper-cased (ASCII), in order; nothing trimmed,
    // removed or de-duplicated.
    const std::vector<std::string>& symbols() const noexcept { return symbols_; }
    // "default" unless given; each paper-trading run replaces it with the
    // resolved account's bot id.
    const std::string& bot_id() const noexcept { return bot_id_; }
    // The user strategy (null for a BaseStrategy), its bridge (null likewise)
    // and what the engines are given (the bridge or the BaseStrategy).
    const std::shared_ptr<strategy::Strategy>& strategy_instance() const noexcept { return strategy_instance_; }
    const std::shared_ptr<strategy_bridge::StrategyBridge>& adapter() const noexcept { return adapter_; }
    const std::shared_ptr<trader_core::strategies::base::BaseStrategy>& engine_strategy() const noexcept {
        return strategy_;
    }
    // The engine of the latest paper-trading run (null before one). Safe from
    // any thread. The engine holds its portfolio store open, and with it the
    // store's writer claim (one writer per store file), for as long as anyone
    // holds the engine: this Trader until its next paper-trading run or its
    // end, and every copy this returns. While a copy is held after a run, no
    // other process can open that bot's store, and in this process a new run
    // of the bot is refused when it opens its store; drop the copy when done.
    std::shared_ptr<TradingEngine> engine() const;
    // The backtest engine of the latest backtest (null before one).
    const std::shared_ptr<BacktestEngine>& backtest_engine() const noexcept { return backtest_engine_; }
    // The dashboard handle made by the first run that enabled it.
    const std::shared_ptr<DashboardHandle>& dashboard_handle() const noexcept { return dashboard_handle_; }
    // "cycle_minutes", "initial_cash" (null when none), "position_notional",
    // then the constructor's extra options in order.
    const Json& config() const noexcept { return config_; }

    // ---- Construction steps -------------------------------------------------
    // ValueError "cycle_minutes=<n> is shorter than the PSX bar interval
    // (<m>m). Set ARDENT_ALLOW_FAST_CYCLE=1 if you really need sub-interval
    // testing." when n < m and ARDENT_ALLOW_FAST_CYCLE (read on every call,
    // lower-cased, not trimmed) is not "1", "true" or "yes". m = the
    // settings' alignment_minutes (15 without settings or without the
    // value), at least 1. Then, even with ARDENT_ALLOW_FAST_CYCLE, ValueError
    // "cycle_minutes must be at least 1, got <n>" when n < 1.
    static void _validate_cycle_minutes(std::int64_t cycle_minutes);
    // ValueError "<keyword> must be a finite number above zero, got <value>"
    // (the value as core::repr_double writes it) for a NaN, an infinity, 0 or
    // a negative value; "<keyword> must be below 2^53 paisa
    // (90,071,992,547,409.92), got <value>" for an amount the portfolio store
    // could not keep in whole paisa (core/money.hpp).
    static void _validate_amount(std::string_view keyword, double value);
    // A Strategy or BaseStrategy object unchanged; a Strategy class built
    // with symbols = symbols(); text through strategy_finder::load_strategy
    // with symbols(); anything else (a BaseStrategy class, a null object, an
    // object of neither base) ValueError "Invalid strategy type: <type>".
    std::shared_ptr<StrategyObject> _load_strategy(const StrategySpec& strategy) const;
    // The per-user partition key: the first 16 lower-case hex digits of
    // SHA-1(bot_id() + ":" + token + ":" + ARDENT_ACCOUNT_SALT).
    std::string _compute_user_id(std::string_view token) const;

    // ---- Paper-trading run --------------------------------------------------
    // Runs one paper-trading session on the awaiting coroutine's executor;
    // completes when the engine's main loop has ended and the clean-up is
    // done. A cancellation of the awaiting task while the main loop runs is
    // absorbed (the run completes normally after the clean-up). Errors of the
    // steps before the main loop propagate at once (an owned dashboard that
    // already started is closed first); errors of the main loop propagate
    // after the clean-up. The stop signals are the program's: this form
    // takes none (a program that does not catch them ends by them, as any
    // program does; its own signal_set can cancel the awaiting task). The
    // run's rules for the process hold as for the blocking form, from the
    // call until the coroutine ends: no console holds the run (its lines
    // kept, utils/logger.hpp), and a write to a console gone away (`| head`)
    // fails with EPIPE instead of ending the process (where SIGPIPE had the
    // default action, a handler of the run's that does nothing is its
    // action; runs on several threads nest, and the last to end gives the
    // default back where that handler still stands: an action the program
    // set meanwhile, SIG_IGN included, stays). Once the program cancels the
    // awaiting task, a stop that shows nothing for half a second says what
    // it waits for ("⏳ Stop under way: waiting for ..."), as the blocking
    // form's does.
    boost::asio::awaitable<void> start_sim_trading(SimRunOptions options = {});
    // Blocking form: runs start_sim_trading on a new event loop of the calling
    // thread. SIGINT, SIGTERM or SIGHUP during the run cancels it (SIGTERM
    // and SIGHUP only when the process does not ignore them, as under
    // nohup). A second one before the call returns forces the quit, unless
    // it arrives less than 500 ms after the first
    // (core::run_bounds::kSameStopWindow), whoever sent it: one action of
    // the user's can reach the program as several signals at one moment (a
    // Ctrl-C reaches GNU timeout too, which passes it on to the program and
    // its process group; a closed terminal window's shell passes its SIGHUP
    // on while the kernel hangs up the job); that one is the same stop, also
    // when it lands after the call returned, where the signal's action is
    // the default (until the window's end the run's handler stays that
    // signal's action and drops it; after it the default is the action
    // again, at the program's end too). When the call returns, each signal's
    // action is the program's own again, exactly as sigaction() reads it: a
    // handler of the program's (its flags and mask as it set them) or
    // SIG_IGN at once, the default at the window's end. An action the
    // program sets during the run or after it stays: nothing puts an older
    // one back over it; a run started at once after another, within its
    // window, stops on its own signals all the same.
    // A SIGHUP never forces the quit, however late: a terminal going away
    // asks nobody to. The run shares its signals with the program's own Asio
    // signal_sets, made before the run or during it: each gets every signal;
    // a handler the program set before the run is called for each as well
    // (one that jumps out or calls exit() leaves the next run to start and
    // stop as usual; one that passes each signal on to the action it
    // replaced is called once per signal), and a child the program forks
    // without exec keeps its own signals. The
    // forced quit: on the watch's thread (below), the stop signals get their
    // default action back, the session's end is recorded unless the stop did it (the
    // engine's end_session_now), one line on the console says that the stop
    // was forced and what it had not saved (the account file, the store's
    // record of it, the session's end: the engine's stop_progress()), the
    // console, the loggers and C's stdio are flushed (at most 2 s are given
    // to the line and the session's end), and the process ends by that
    // signal with its default action (a shell shows 128 + its number). The
    // cancellation is emitted again every 100 ms of the run's clock until the
    // run has ended, by a watch on a thread of its own (a step that holds the
    // run's loop, such as a store write waiting for another process's lock,
    // never delays it; the engine's stop keeps its own store waits within
    // 6 s of the signal); a run still going 8 s after the signal is given up on:
    // the line "⚠️ Gave up waiting for the trading run to stop after 8.0s",
    // then the engine's stop and the strategy's on_end run here and the call
    // returns normally. That run's loop and tasks are kept, never run again,
    // for the process's life (its engine, feed and connections hold the
    // loop), so the Trader keeps what it shares with them: engine() still
    // returns that run's stopped engine, get_metrics() reads its history and
    // stop() changes nothing more; run_backtest runs as before, on an engine
    // of its own; but every later paper-trading run of this Trader
    // (run_sim_trading or start_sim_trading) is refused with RuntimeError
    // "Cannot run paper trading again: this Trader gave up waiting for its
    // last run to stop, whose engine is kept as it was.". A stop
    // signal handled before the main loop was entered leaves as
    // core::Interrupt after the run has unwound. While the call lasts a
    // write without a reader fails with EPIPE, as for start_sim_trading (a
    // run given up on too: until the call returns). Called from inside a
    // run_sim_trading loop of the same thread: RuntimeError "Cannot run
    // paper trading inside an existing event loop.\n..." (await
    // start_sim_trading there instead).
    virtual void run_sim_trading(SimRunOptions options = {});
    // (handle or null, owned); see the run's dashboard rules.
    std::pair<std::shared_ptr<DashboardHandle>, bool> _activate_dashboard(const DashboardActivation& activation);
    // The engine's in-process push for the runs that follow where no
    // dashboard gives one (internal; public for tests, as a stand-in for an
    // engine user's push over a network).
    void _set_in_process_push(std::function<void(const Json&)> push) { in_process_push_ = std::move(push); }
    // Stops the latest run's engine; nothing before any run.
    void stop();
    // The latest entry of the engine's metrics history, or none.
    std::optional<Json> get_metrics() const;

    // The engine settings map a run with `options` builds once
    // `validated_token`, `effective_backend_url`, the resolved account id and
    // `use_jwt_auth` are known (internal; public for tests).
    Json _build_config_kwargs(const SimRunOptions& options, const std::optional<std::string>& validated_token,
                              const std::optional<std::string>& effective_backend_url,
                              const std::optional<std::string>& resolved_account_id, bool use_jwt_auth,
                              bool local_mode) const;

    // ---- Backtest -----------------------------------------------------------
    // Runs the strategy over historical data on the backtest engine and
    // returns the engine's result map unchanged (trader_backtest.cpp).
    Json run_backtest(BacktestRunOptions options = {});

    // ---- Live connection handle ---------------------------------------------
    // Captures a bot's identity, key, symbols and sizing; checks nothing and
    // touches neither network nor disk. `factory` builds the facade that
    // run_live runs (null: a Trader).
    using Factory =
        std::function<std::unique_ptr<Trader>(const StrategySpec&, std::vector<std::string>, TraderOptions)>;
    static LiveTraderHandle connect(ConnectOptions options, Factory factory = nullptr);

private:
    // The engine of a run (the previous run's engine dropped first: a store
    // file has one store object at a time), kept as engine(); built with the
    // run's stop request and its dashboard's push.
    std::shared_ptr<TradingEngine> _start_run_engine(const SimRunOptions& options, std::shared_ptr<EngineConfig> config,
                                                     std::shared_ptr<data::data_service::DataService> data_service,
                                                     const std::shared_ptr<DashboardHandle>& dashboard_handle);

    std::vector<std::string> symbols_;
    std::string bot_id_;
    std::shared_ptr<strategy::Strategy> strategy_instance_;
    std::shared_ptr<strategy_bridge::StrategyBridge> adapter_;
    std::shared_ptr<trader_core::strategies::base::BaseStrategy> strategy_;
    // Guards engine_, which a run sets on its loop thread while stop() and
    // get_metrics() may read it from another.
    mutable std::mutex engine_mutex_;
    std::shared_ptr<TradingEngine> engine_;
    std::shared_ptr<BacktestEngine> backtest_engine_;
    std::shared_ptr<DashboardHandle> dashboard_handle_;
    std::function<void(const Json&)> in_process_push_;
    Json config_ = Json::object();
    // Set once a run awaits the engine's main loop.
    bool main_loop_entered_ = false;
    // The stop request of the run that run_sim_trading runs (null outside
    // one): its stop watch (a thread of its own) sets it when a stop signal
    // comes, and the run's engine is built with it (an engine whose start
    // waits for a busy store ends that wait on it).
    std::shared_ptr<core::StopRequest> run_stop_;
    // Set when run_sim_trading gave up waiting for a run to stop: no run follows.
    bool run_given_up_ = false;
};

// Trader::connect's keyword arguments. The first four are required: connect
// refuses a missing one with TypeError "connect() missing required keyword
// argument '<name>'" (an empty value counts as given).
struct ConnectOptions {
    std::optional<std::string> user_id = std::nullopt;
    std::optional<std::string> bot_id = std::nullopt;
    std::optional<std::string> bot_api_key = std::nullopt;  // secret
    std::optional<std::vector<std::string>> symbols = std::nullopt;
    std::optional<std::string> backend_url = std::nullopt;
    std::int64_t cycle_minutes = 15;
    std::optional<double> initial_cash = std::nullopt;
    double position_notional = 100000.0;
};

// A bot's identity and sizing, run as a LIVE paper-trading session with warm
// start by run_live. Never changes after it is built; holds no facade.
class LiveTraderHandle {
public:
    LiveTraderHandle(ConnectOptions options, Trader::Factory factory);

    const std::string& user_id() const noexcept { return user_id_; }
    const std::string& bot_id() const noexcept { return bot_id_; }
    // symbols upper-cased (ASCII), nothing trimmed or removed
    const std::vector<std::string>& symbols() const noexcept { return symbols_; }
    const std::optional<std::string>& backend_url() const noexcept { return backend_url_; }
    std::int64_t cycle_minutes() const noexcept { return cycle_minutes_; }
    std::optional<double> initial_cash() const noexcept { return initial_cash_; }
    double position_notional() const noexcept { return position_notional_; }

    // Builds a facade (strategy, symbols, cycle_minutes, initial_cash,
    // position_notional, bot_id, then `extra` as its further options; an
    // `extra` key repeating one of those six names is a TypeError before
    // anything is built) and runs run_sim_trading with api_token = the bot
    // key, backend_url = the handle's URL (else the settings' backend_url,
    // read now), warm_start true, mode LIVE and revaluation_interval 30.
    // Blocks until the run ends; catches nothing.
    void run_live(const StrategySpec& strategy, Json extra = Json::object()) const;

private:
    std::string user_id_;
    std::string bot_id_;
    std::string bot_api_key_;
    std::vector<std::string> symbols_;
    std::optional<std::string> backend_url_;
    std::int64_t cycle_minutes_;
    std::optional<double> initial_cash_;
    double position_notional_;
    Trader::Factory factory_;
};

// An EngineConfig from a settings map: defaults, then each entry set on the
// field of its name (an integer widens to a real; null is none for optional
// fields). TypeError "EngineConfig: unexpected keyword argument '<name>'"
// for a name that is no field, "EngineConfig: parameter '<name>' must be
// ..." for a wrong type.
EngineConfig build_engine_config(const Json& settings);

}  // namespace norvik::trader
