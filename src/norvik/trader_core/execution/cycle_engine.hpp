#pragma once
// norvik.trader_core.execution.cycle_engine: the paper-trading engine.
//
// A TradingEngine takes a symbol list, a strategy, a data service and an
// EngineConfig. Construction builds its collaborators (market-status service,
// account book, portfolio store, telemetry sinks, trading logger, CSV writer;
// EngineOptions may hand in the market status, the revaluation price stream,
// the backend trading client, the account book and the portfolio) and
// restores the bot's saved paper account. start() and run_forever() then
// run one of two roads, chosen once by the data service:
//   - the bar-close road (the service is a BarStreamFeed): the strategy runs
//     in the feed's bar-close callbacks, orders fill through execute_order();
//   - the polling road (any other service): cycle_once() on a cycle grid;
//     its state and steps live in the engine's PollingRoad (polling_road()).
// Every engine has that PollingRoad: over a BarStreamFeed, cycle_once() (no
// first-trade loads there) and the queued signals (priced from the feed's
// latest price; replayed by run_forever before the feed starts) run on it.
// stop() ends a run and saves the account; it is safe from any thread, and
// stop_progress() tells, from any thread, how far it got.
//
// Operations named with a leading underscore are internal steps, public so
// that tests and the engine's facades can reach them.
//
// Files, relative paths rooted at EngineOptions::base_dir:
//   user_data/accounts/<user_id>-<bot_id>.json   the paper account
//   user_data/portfolios/<bot_id>.db             the portfolio store
//   <log_dir>/...                                sessions, sinks, CSV files
//
// The portfolio store is the durable record of fills; the account file
// follows it. A fill (a market order, a signal) marks the account dirty; the
// file is written when dirty by the bar-close road's one-second timer on the
// engine clock (never inside a bar-close step), after each polling cycle, at
// stop (or when an engine that was not stopped is destroyed), and after a
// replay of queued signals or a backend sync that applied something. While
// another process holds the store's write lock (a database browser with
// unsaved changes), fills are refused (execute_order answers a refusal whose
// reason says the order was not placed, kStoreBusyRefusal); the account
// save's mark and the revaluations are reported in one line and written
// again at their next occasion (the stop tries its save again within its
// bound, counted from the run's stop signal when one was requested); the
// run waits for the lock at most once per step (housekeeping_writes.hpp): a
// busy store never ends a run. Restore never goes backwards: when the store holds trades newer than the last
// account save (or trades and no account file at all), the store wins and
// the file is rewritten from it. Nor does it mix the two records: a read
// account file's positions and cash become the store's only where the file
// lists every position the store holds; a store holding one the file does
// not (a backup put back, a saved book moved over the store) is kept whole
// and the file rewritten from it, in one line naming both records. Books an
// earlier run saved beside the bot's own store (<bot_id>.saved-<UTC>.db) are
// named in one line at construction; the start goes on in the store.
//
// Threads: the constructor runs on the caller's thread; everything else on
// the event-loop thread that awaits run_forever(), except stop() (any thread)
// and the revaluation publish of the bar-close road (the road's worker).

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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/stop_request.hpp"
#include "norvik/core/table.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/data/run_mode.hpp"
#include "norvik/data/tick_binner.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/execution/engine_bus.hpp"
#include "norvik/trader_core/execution/market_status.hpp"
#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/utils/sim_trading_logger.hpp"

namespace norvik::client {
class BackendClient;
}
namespace norvik::data::bar_stream_feed {
class BarStreamFeed;
}
namespace norvik::trader_core::strategies::base {
class BaseStrategy;
}
namespace norvik::trader_core::execution::account_book {
class AccountBookManager;
}
namespace norvik::trader_core::execution::session_keeper {
class SessionKeeper;
}
namespace norvik::trader_core::execution::signal_store {
class SignalStore;
}
namespace norvik::trader_core::execution::cycle_engine {
class PriceStream;
}  // namespace norvik::trader_core::execution::cycle_engine
namespace norvik::trader_core::utils::metrics_ledger {
class MetricsLedgerWriter;
}

namespace norvik::trader_core::execution::cycle_engine {

class BarCloseRoad;
class PollingRoad;

using Json = core::json::Json;
using PriceMap = data::data_service::PriceMap;
using TradingMode = data::run_mode::TradingMode;
using ExecutionResult = norvik::ExecutionResult;
using TradeMetrics = portfolio::metrics::TradeMetrics;
using PortfolioService = portfolio::service::PortfolioService;

// ---- Records ------------------------------------------------------------------

// The engine's settings. Every field has a default; the engine keeps the very
// record it is given (shared) and writes `detailed_logs` once (see verbose).
struct EngineConfig {
    std::int64_t cycle_minutes = 15;
    std::int64_t lookback_days = 2;
    double position_notional = 100000.0;
    std::optional<double> capital_allocation = std::nullopt;
    std::int64_t min_lot = 1;
    std::optional<double> initial_cash = std::nullopt;  // none or 0: 1,000,000
    std::filesystem::path log_dir = "logs";
    std::optional<std::string> backend_url = std::nullopt;
    std::string backend_endpoint = "/live/metrics";  // carried only
    std::optional<std::string> api_token = std::nullopt;  // secret
    std::optional<std::string> account_id = std::nullopt;
    bool use_jwt_auth = false;
    bool require_token = false;
    double bias_threshold_pct = 0.1;
    bool use_cache = false;
    bool verbose_warm_start = false;
    bool record_warm_start_trades = true;  // carried only
    std::optional<double> fast_sleep_seconds = std::nullopt;
    double slippage_bps = 0.0;
    double commission_per_share = 0.0;
    double commission_pct_notional = 0.0015;
    bool warm_start = false;
    bool reset_account = false;  // carried only
    std::string user_id = "default";
    bool allow_short = false;
    bool detailed_logs = false;
    bool verbose = false;
    std::optional<std::filesystem::path> metrics_path = std::nullopt;
    std::optional<std::filesystem::path> trades_path = std::nullopt;
    double price_log_threshold_pct = 0.25;
    double unrealized_log_threshold = 250.0;
    bool reset_session_metrics_on_warm_start = true;
    bool local_mode = false;
    std::int64_t revaluation_interval = 30;
    bool allow_immediate_execution = true;  // carried only

};

// One symbol's decision in one polling cycle.
struct SignalSnapshot {
    std::string symbol;
    std::optional<std::string> side;  // "BUY"/"SELL", none to hold
    std::string strategy_signal;      // "BUY", "SELL" or "HOLD"
    std::string bias;                 // "BUY", "SELL" or "NEUTRAL"
    core::DateTime generated_at;
    double signal_price = 0.0;
    double vwap = 0.0;
    std::int64_t target_qty = 0;
    std::string note = "";
    double delta_pct = 0.0;
    std::optional<core::DateTime> executed_at = std::nullopt;
    std::optional<std::string> batch_label = std::nullopt;
    // The signal store's id, once the snapshot is stored there.
    std::optional<std::string> signal_id = std::nullopt;
    // Staged at the backend as a market order while trading was closed: the
    // order is the backend's now, and its fill comes back through the
    // execution sync. A staged snapshot is never staged again nor filled
    // here; the cycle's status table counts it as filled.
    bool staged = false;

    // Equal when the fields from symbol to batch_label are equal (signal_id
    // and staged take no part).
    bool operator==(const SignalSnapshot& other) const;
};

// A new empty intraday trade table: columns ts, price, volume, no rows.
core::Table _empty_IntradayTradeTable();

// The bot's portfolio store: user_data/portfolios/<bot_id>.db under
// `base_dir` (relative as it stands when `base_dir` is empty). The one
// spelling of that path, for the engine and for a program that claims the
// store before it builds one.
std::filesystem::path portfolio_store_file(const std::filesystem::path& base_dir, const std::string& bot_id);

// ---- Figures in the console's notation ---------------------------------------

// Formats `value` by a format notation of the form [[fill]align][sign][,][.prec][f|d]
// ("," groups thousands, "+" always signs, "<"/">"/"^" pad to the width in
// code points). Rounding is half-even on the exact binary value, and a value
// that rounds to zero keeps its sign ("-0" for -0.4 with ",.0f").
// ValueError for a notation outside that form.
std::string format_figure(double value, std::string_view notation);
// Pads `text` to `width` code points by `notation`'s alignment ("<10", ">8", "^6").
std::string format_text(std::string_view text, std::string_view notation);

// ---- Options ------------------------------------------------------------------

// Handed collaborators follow one rule: each is kept in one slot of the
// engine, and every user of it (the engine's steps and each reporter) reads
// that slot at its point of use, never a copy taken when it was wired. So a
// collaborator takes effect from its next use on, whichever it is and
// whenever it is handed: here, or later through the engine's own setters
// (_build_telemetry sets the telemetry sink). The trading client's slot is
// the engine's backend client, which start() fills (see trading_client).
struct EngineOptions {
    std::shared_ptr<PortfolioService> portfolio = nullptr;
    std::shared_ptr<data::data_service::DataService> data_service = nullptr;  // required
    std::shared_ptr<EngineConfig> config = nullptr;                          // null: defaults
    std::string bot_id = "default";
    std::shared_ptr<telemetry::TelemetrySink> telemetry = nullptr;
    telemetry::InProcessPush in_process_push = nullptr;
    std::optional<TradingMode> trading_mode = std::nullopt;
    // Every time the engine and the collaborators it builds read; null: the
    // process default clock.
    std::shared_ptr<core::Clock> clock = nullptr;
    // Roots every relative engine path; empty: the working folder.
    std::filesystem::path base_dir = {};
    // Cache life of the engine's own market-status service; none: its default.
    std::optional<core::Duration> status_cache_ttl = std::nullopt;
    // Called right after the store's commit of a market fill (crash tests
    // pause there).
    std::function<void()> after_fill_commit = nullptr;
    // Account-file saves sync to the disk before returning.
    bool durable_account = true;
    // The run's stop request, which a stop signal sets (from any thread):
    // once requested, it ends a wait of create() for a store that another
    // process's write lock keeps from a write the start must make (create()
    // then throws a cancellation), and the stop's account save keeps its
    // bound counted from its time. Null: the engine keeps its own, which
    // note_stop_signal() sets.
    std::shared_ptr<core::StopRequest> stop_request = nullptr;
    // Build the trading logger (the JSON-lines streams and their backend
    // push); false runs without one, as benchmarks do.
    bool trading_logger = true;

    // Collaborators the engine otherwise builds itself (null: the engine's
    // own, built by create()). See each class's header for its contract.
    // The market status every step asks; default: a SessionClockMarketStatus
    // from the config's backend URL and token, `clock` and `status_cache_ttl`.
    std::shared_ptr<MarketStatus> market_status = nullptr;
    // The price stream of the polling road's revaluation between cycles,
    // used by every revaluation task of the engine; default: a new
    // PulsePriceStream for each task.
    std::shared_ptr<PriceStream> price_stream = nullptr;
    // The client the polling road stages orders and syncs executions
    // through, from start() on, whatever the config's backend settings;
    // default: an Ardent client, built at start() when the config gives a
    // backend URL and a token.
    std::shared_ptr<client::BackendClient> trading_client = nullptr;
    // The paper account restored at construction and saved after fills and
    // at stop; its ids, folder, default cash and durability are the
    // caller's (`durable_account` and the config's initial cash then do not
    // reach it). Default: <base_dir>/user_data/accounts/<user_id>-<bot_id>.json.
    std::shared_ptr<account_book::AccountBookManager> account_book = nullptr;
};

struct ExecuteOptions {
    std::optional<core::DateTime> execution_timestamp = std::nullopt;
    std::optional<double> price = std::nullopt;
    std::string source = "manual";
};

// What one signal fill gives back (_execute_signal).
struct SignalExecutionResult {
    Json summary = Json::object();         // the batch summary, completed by the fill
    std::optional<Json> trade = std::nullopt;  // the fill's trade record; none without a fill
    double commission = 0.0;
    double slippage_bps = 0.0;
};

// How far the engine's stop got with the bot's books (stop_progress()). A
// stop of an engine that never started runs no steps (begun stays false).
struct StopProgress {
    // The stop's steps began.
    bool begun = false;
    // The engine keeps a trading session (none with a handed telemetry
    // sink), and the session keeper recorded its end (by the stop, or by
    // end_session_now()).
    bool has_session = false;
    bool session_ended = false;
    // The stop is writing the account file (a quit that cannot wait for the
    // stop may wait for this write: the file may already be in place).
    bool account_file_writing = false;
    // The stop wrote the account file.
    bool account_file_saved = false;
    // The store recorded that save (its mark of the last trade the file
    // covers). A record the store refused busy leaves both records holding
    // the same book; the next start takes it from there.
    bool account_save_recorded = false;
    // Every step of the stop ran.
    bool finished = false;
    // The account file the stop saves.
    std::filesystem::path account_file = {};
};

// The stop's progress as the stop writes it: each flag is set once its
// step is done, and read from any thread (a forced quit reads it while the
// stop waits for the store).
struct StopMarks {
    std::atomic<bool> begun{false};
    std::atomic<bool> session_ended{false};
    std::atomic<bool> account_file_writing{false};
    std::atomic<bool> account_file_saved{false};
    std::atomic<bool> account_save_recorded{false};
    std::atomic<bool> finished{false};
};

// A background task of the engine's loop: finished flag and cancellation.
struct TaskHandle {
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::any_io_executor executor = {};

    bool done() const noexcept { return finished->load(); }
    // Requests cancellation on the task's own executor (safe from any thread).
    void cancel() const;
};

// ---- The engine ---------------------------------------------------------------

class TradingEngine : public std::enable_shared_from_this<TradingEngine>, public norvik::ImmediateExecutor {
public:
    // ValueError: no data service, cycle_minutes < 1, an unsafe bot or user
    // id. RuntimeError: LIVE over a service other than a BarStreamFeed; a
    // required token missing. Collaborators' errors propagate.
    static std::shared_ptr<TradingEngine> create(std::vector<std::string> symbols,
                                                 std::shared_ptr<strategies::base::BaseStrategy> strategy,
                                                 EngineOptions options);
    ~TradingEngine() override;
    TradingEngine(const TradingEngine&) = delete;
    TradingEngine& operator=(const TradingEngine&) = delete;

    // ---- Lifecycle -------------------------------------------------------------
    void start();
    boost::asio::awaitable<void> run_forever(std::optional<std::int64_t> max_cycles = std::nullopt);
    // Ends the run and saves the account (once; a later call does nothing).
    // A revaluation publish under way on the bar-close road (the sinks, an
    // in-process push: EngineOptions::in_process_push) is waited for until
    // kStopSaveBound (6 s) after the stop signal (note_stop_signal), else
    // after the stop began; one that outlasts that wait goes on on its own
    // thread after stop() has returned, the sinks closed under it, holding
    // the run's loop, until it returns by itself. revaluation_ended() tells
    // when it has ended; until then the loop must be kept.
    void stop();
    // A stop signal arrived at `at` (the engine clock's monotonic time): it
    // requests the run's stop (EngineOptions::stop_request) at that time, so
    // the stop that follows keeps its account save within its bound counted
    // from then, not from its own start. Safe from any thread.
    void note_stop_signal(core::Duration at) noexcept;
    // How far the last stop got (see StopProgress). Safe from any thread at
    // any time, while the stop runs too.
    StopProgress stop_progress() const noexcept;
    // Whether the revaluation task of the engine's run has ended (true when
    // none was started). Until it has, a publish of it may hold the run's
    // loop from a thread of its own, and that loop must be neither destroyed
    // nor left: a run's end waits for it (or gives the loop up for good).
    // The loop's thread, or any once the loop no longer runs.
    bool revaluation_ended() const noexcept;
    // For a quit that cannot wait for the stop (a forced quit, on the stop
    // watch's thread while the loop's thread is held): records the
    // session's end now, unless the stop has recorded it (or is recording
    // it, and has not finished within half a second). True when this call
    // recorded it; the session keeper's failure propagates. Safe from any thread once the engine is built
    // (the session starts during construction).
    bool end_session_now();
    boost::asio::awaitable<void> cycle_once();

    // ---- Orders ----------------------------------------------------------------
    ExecutionResult execute_order(std::string symbol, std::string side, double quantity, ExecuteOptions options = {});
    ExecutionResult execute_immediate(const std::string& symbol, const std::string& side, std::int64_t quantity,
                                      std::optional<double> price = std::nullopt) override;
    std::int64_t _position_size_for(double price);

    // ---- Read access -----------------------------------------------------------
    bool is_running() const noexcept;
    const std::vector<std::string>& symbols() const noexcept;
    const std::string& bot_id() const noexcept;
    const std::shared_ptr<EngineConfig>& config() const noexcept;
    const std::shared_ptr<PortfolioService>& portfolio() const noexcept;
    const std::shared_ptr<data::data_service::DataService>& service() const noexcept;
    account_book::AccountBookManager& account_manager() const noexcept;
    utils::metrics_ledger::MetricsLedgerWriter& csv_writer() const noexcept;
    const std::shared_ptr<session_keeper::SessionKeeper>& session_keeper() const noexcept;
    const std::shared_ptr<telemetry::TelemetrySink>& telemetry() const noexcept;
    const std::shared_ptr<client::BackendClient>& backend_client() const noexcept;
    const std::shared_ptr<utils::sim_trading_logger::SimTradingLogger>& paper_logger() const noexcept;
    // Whether the engine runs the bar-close road (its service is a BarStreamFeed).
    bool using_websocket() const noexcept;
    // The roads: every engine has the polling road (the operations and
    // state of cycle_once and of the queued signals); only an engine over a
    // BarStreamFeed has the bar-close road (RuntimeError for another).
    PollingRoad& polling_road() const;
    BarCloseRoad& bar_close_road() const;
    bool supports_color() const noexcept;
    const std::string& strategy_name() const noexcept;
    std::optional<double> initial_capital() const noexcept;
    std::optional<double> initial_equity() const noexcept;
    std::optional<double> session_start_equity() const noexcept;
    std::int64_t trade_count_baseline() const noexcept;
    const Json& metrics_baseline() const noexcept;
    double price_log_threshold_pct() const noexcept;
    double unrealized_log_threshold() const noexcept;
    const PriceMap& last_seen_price() const noexcept;
    // The exchange date of the run (set at start; a polling cycle moves it
    // on at a new day; the telemetry reads it). The polling road's own state
    // (session window, signals, history cache) is read through polling_road().
    std::optional<core::Date> today_date() const noexcept;
    void set_today_date(std::optional<core::Date> date);
    std::vector<Json> metrics_history() const;
    // Attaches the signal store of the queued signals (either road).
    void set_signal_store(std::shared_ptr<signal_store::SignalStore> store);

    // ---- Internal steps (public for tests and facades) -------------------------
    // Construction and restore.
    void _validate_data_source();
    bool _check_color_support() const;
    std::string _colorize(std::string_view text, std::string_view color) const;
    // A write the store refuses busy is waited out as the start's writes are
    // (a stop request ends the wait: EngineOptions::stop_request).
    void _restore_positions_from_account(const Json& positions);
    // Saves the account file from the portfolio's summary (with `equity` in
    // place of the summary's when given) and marks the store; the account
    // is clean after it. A mark the store refuses busy is reported in one
    // line and leaves the account dirty, for the next save.
    void _save_account(std::optional<double> equity = std::nullopt);
    // Whether a fill happened since the last account save.
    bool account_dirty() const noexcept;

    // Start and warm start.
    void _initialize_history(const core::DateTime& now);
    void _sync_initial_portfolio();

    // Bar-close road: forwarders to bar_close_road(). An engine without
    // that road runs the bar and strategy steps for the one call, does
    // nothing on the seeded evaluation and the heartbeat, and revalues from
    // the service's latest prices in the revaluation loop.
    void _on_websocket_bar_close(const data::tick_binner::AggregatedBar& bar);
    void _evaluate_strategy_with_seeded_data();
    // One strategy step on `symbol`'s bars: each order the strategy returns
    // goes to execute_order under its own symbol when that symbol is one of
    // the engine's; an order for another symbol, or without one, is skipped
    // (one console line per such symbol and run).
    void _execute_strategy_for_symbol(const std::string& symbol, const core::Table& df,
                                      const core::DateTime& timestamp);
    void _on_backend_heartbeat_tick(const data::tick_binner::RawTick& tick);
    boost::asio::awaitable<void> _websocket_revaluation_loop();

    // Exchange time (both roads).
    std::string _format_local_time(const core::DateTime& when, std::string_view fmt = "%H:%M %Z");
    // ValueError "Cannot convert NaT to UTC timestamp" for none.
    core::DateTime _to_utc_timestamp(const std::optional<core::DateTime>& value);

    // ---- Polling road: forwarders to polling_road() ------------------------------
    // Each one calls the road's member of the same name (polling_road.hpp),
    // on either road.
    // The cycle grid (times in the exchange zone).
    core::DateTime _floor_to_cycle(const core::DateTime& when);
    std::optional<core::DateTime> _determine_cycle_end(const core::DateTime& now);
    core::DateTime _next_cycle_ts(const core::DateTime& now);
    // First trades of the day.
    void _record_symbol_first_trade(const std::string& symbol, const core::DateTime& ts_utc, double price);
    std::optional<core::DateTime> _get_symbol_session_start(const std::string& symbol) const;
    void _log_daily_first_trades();
    // The batch summary of `batch`; remembers its VWAP.
    Json _summarize_batch(const std::string& symbol, const core::Table& batch, const core::DateTime& cycle_start,
                          const core::DateTime& cycle_end);
    // (snapshot or none, batch summary).
    std::pair<std::optional<SignalSnapshot>, Json> _build_signal_snapshot(const std::string& symbol,
                                                                          const core::Table& table,
                                                                          const core::DateTime& cycle_end);
    // The day's trades of `symbol` up to `up_to`. RuntimeError (ARCHITECTURE
    // VIOLATION) on a LIVE bar-close engine.
    core::Table _load_symbol_history(const std::string& symbol, const core::DateTime& up_to, bool use_cache,
                                     bool publish, bool fallback_to_recent = false);
    // One polling cycle; `log_warm` is accepted and has no effect.
    // RuntimeError on a LIVE bar-close engine.
    void _process_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, bool log_warm,
                        bool fallback_to_recent = false);
    void _run_off_hours_scan();
    // Returns early when the engine stops.
    boost::asio::awaitable<void> _sleep_until_next_cycle();
    // Replays the deferred signals (run_forever, at start, when trading is
    // allowed). A filled signal leaves the list and is marked executed in the
    // store before anything else can fail; the account file is saved when
    // anything filled.
    void _process_queued_signals(const core::DateTime& now);
    // Stores the snapshot in the attached signal store and sets its id;
    // failures (no store included) are printed, never raised.
    void _save_signal_to_queue(SignalSnapshot& snapshot);
    // Appends the store's queued signals to the road's queued_signals(),
    // skipping ids already listed; failures are printed, never raised.
    void _load_queued_signals_from_storage();
    // ---- End of the polling road's forwarders ----------------------------------

    // The decision table (pure).
    static Json _summarize_empty_batch(const std::string& symbol, const core::DateTime& cycle_start,
                                       const core::DateTime& cycle_end);
    static std::optional<std::string> _decide_execution(Json& summary, const std::string& signal);
    static bool _signals_equal(const SignalSnapshot& a, const SignalSnapshot& b);
    // Signal fills.
    // Fills one signal at its price moved by the slippage, checked against
    // and updating one cycle's (or replay's) holdings and cash, which later
    // symbols then see. The outcome goes into the result's summary; a
    // rejection by the portfolio becomes its note. Other errors propagate.
    SignalExecutionResult _execute_signal(SignalSnapshot& snapshot, Json summary, const core::DateTime& cycle_end,
                                          std::map<std::string, double>& positions_snapshot, double& cash_bucket);
    // Backend: forwarders to the engine's backend link.
    // Applies the backend's executions since the marker: each execution
    // once ever (the store keeps the ids), sides in any case. An unusable
    // execution (not an object; a missing symbol, quantity, price or side; a
    // quantity or price that is not a finite number above 0) is skipped with
    // a line and the rest of the batch applied. The marker is the latest
    // (executed_at, id) applied or skipped, so that no execution is asked
    // for twice in a run. Never raises but for a cancellation; the account
    // file is saved after a batch that applied something. An execution that an ACCOUNT_UPDATE already counted (one
    // executed at or before the time stamp of the latest frame applied)
    // moves the holding only: the cash that frame set holds it.
    boost::asio::awaitable<void> _sync_positions_with_backend();
    // Lists the orders staged at the backend (control characters removed).
    // An entry that is not an object raises TypeError after the lines before
    // it.
    void _process_backend_queued_orders(const Json& queued_orders, const core::DateTime& now);
    // Holds the account-update stream open until the stop event is set or
    // the task is cancelled, reconnecting with back-off. Never logs the URL
    // (it carries the token).
    boost::asio::awaitable<void> _account_update_listener_loop();
    bool _backend_is_source_of_truth() const;
    // Brings cash and the equity baselines into line with the bot's backend
    // state; never raises.
    void _sync_portfolio_from_backend();
    // The listener's stop event (null until the listener or run_forever made
    // one).
    const std::shared_ptr<core::Event>& account_update_stop_event() const noexcept;

    // Telemetry and reports.
    void _build_telemetry(const std::shared_ptr<telemetry::TelemetrySink>& handed,
                          const telemetry::InProcessPush& in_process_push);
    utils::sim_trading_logger::BackendHook _build_backend_log_hook();
    void _log_system_event(const std::string& event, const std::string& message, const std::string& level = "info",
                           std::optional<Json> context = std::nullopt);
    static std::string _determine_strategy_name(const strategies::base::BaseStrategy& strategy);
    Json _serialize_trade(const portfolio::service::Trade& trade) const;
    PositionsSnapshot _build_positions_snapshot(const Json& positions, const PriceMap& prices) const;
    std::int64_t _current_trade_count();
    // Today's trades, oldest first; the last `limit` when given (0: all).
    Json _get_recent_trades(std::optional<std::int64_t> limit = std::nullopt);
    // `payload`: the cycle's metrics record.
    void _publish_cycle(const core::DateTime& ts, const portfolio::metrics::PortfolioMetricsPayload& payload,
                        const PriceMap& prices, const Json& trades, const Json& batches, double total_fees,
                        double avg_slippage_bps, const Json& recent_trades = Json::array());
    void _publish_snapshot(const core::DateTime& ts, const std::string& status);
    void _publish_revaluation_update(const core::DateTime& now, const PriceMap& current_prices);
    // The revaluation task of the engine's road: the polling road's
    // revaluation between cycles, or (a bar stream, not LIVE) the
    // _websocket_revaluation_loop. RuntimeError (ARCHITECTURE VIOLATION) for
    // LIVE over a bar stream.
    boost::asio::awaitable<void> _continuous_revaluation_loop();

    // Console reports.
    // `payload`: the cycle's console payload (its "metrics" is the metrics record).
    void _log_metrics(const Json& payload, const core::DateTime& cycle_end, bool warm_start = false,
                      const std::optional<Json>& recent_trades = std::nullopt);
    void _print_hourly_summary(const core::DateTime& now);
    void _print_session_summary();
    void _refresh_session_baseline();
    void _reset_metrics_snapshot(const portfolio::service::PortfolioSummary& summary);

    // The exchange-zone time of the engine's clock.
    core::DateTime now_tz() const;

private:
    struct Token {};

public:
    TradingEngine(Token, std::vector<std::string> symbols, std::shared_ptr<strategies::base::BaseStrategy> strategy,
                  EngineOptions options);

private:
    // Tests set up the private state the reports and the revaluation read.
    friend struct TradingEngineTestAccess;
    // The records, the order desk, the backend link and the roads
    // (engine_impl.hpp).
    struct Impl;

    void construct(EngineOptions& options);
    // Subscribes the reporters to the bus (engine_reporting.cpp), in the
    // order of their effects: trading logger, CSV ledger, console, telemetry.
    void wire_reporters();
    void restore_account(const std::shared_ptr<PortfolioService>& handed);
    void stop_steps();
    // Starts `body` as a task on the loop; the task keeps the engine alive
    // unless `keep_engine` is false (a body that holds it itself).
    TaskHandle spawn_task(boost::asio::awaitable<void> body, bool keep_engine = true);
    // backend_client() becomes the handed trading client, else an Ardent
    // client when the config gives a backend URL and a token.
    void build_trading_client(bool raise_on_failure);

    std::unique_ptr<Impl> impl_;
    // Written by the stop, read from any thread (stop_progress()).
    StopMarks stop_marks_;
    // Held while the session's end is recorded: the stop (loop thread) and
    // end_session_now() (another thread) never use the keeper at once.
    std::timed_mutex session_end_mutex_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
