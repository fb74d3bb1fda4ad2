// Engine construction, account restore, console colour and stop.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>

#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "norvik/client.hpp"
#include "norvik/core/files.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/account_book.hpp"
#include "norvik/trader_core/execution/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close_road.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/trader_core/execution/console_report.hpp"
#include "norvik/trader_core/execution/execution_sync.hpp"
#include "norvik/trader_core/execution/polling_road.hpp"
#include "norvik/trader_core/execution/price_stream.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/utils/metrics_ledger.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;

using norvik::utils::logger::log_line;

namespace {

using detail::kRule70;

double non_negative(double value) { return std::isnan(value) || value < 0.0 ? 0.0 : value; }

// The construction lines of a stream-fed engine; LIVE over another data
// source is refused.
void announce_data_source(bool live, bool using_websocket) {
    if (live) {
        if (!using_websocket)
            throw RuntimeError(
                "ARCHITECTURE VIOLATION: LIVE mode requires BarStreamFeed. LIVE mode must use WebSocket-only data "
                "source (psx-terminal). Ensure mode=TradingMode.LIVE and BarStreamFeed is provided.");
        log_line(kRule70);
        log_line("🔌 LIVE MODE: WebSocket-Only Data Source");
        log_line(kRule70);
        log_line("📡 Live prices: psx-terminal WebSocket (real-time, no delay)");
        log_line("📚 Historical data: norvik_toolkit library (separate install, optional, for indicators only)");
        log_line("🚫 REST endpoints: DISABLED for live prices");
        log_line(kRule70);
    } else if (using_websocket) {
        log_line("🔌 Using WebSocket streaming for real-time data");
    }
}

// The bot's portfolio store in `file`, created with `initial_cash`.
std::shared_ptr<PortfolioService> open_store(const std::shared_ptr<EngineConfig>& shared_config, const std::string& bot_id,
                                             const std::filesystem::path& file, double initial_cash,
                                             const std::shared_ptr<core::Clock>& clock) {
    const EngineConfig& cfg = *shared_config;
    portfolio::service::PortfolioServiceOptions store;
    store.initial_cash = initial_cash;
    store.allow_short = cfg.allow_short;
    store.db_url = "sqlite:///" + file.string();
    store.clock = clock;
    // The sync session is set up when warm start is on and both token and URL are given; otherwise
    // the store options keep their defaults for it.
    if (cfg.warm_start && given(cfg.api_token) && given(cfg.backend_url)) {
        // The warm-start session of the portfolio store: a GET to the
        // backend URL followed by a path, settings read at each call.
        try {
            // The lambda shares ownership of the config, so the settings stay readable for as long
            // as the session lives, and a changed URL or token is picked up at the next call.
            std::shared_ptr<const EngineConfig> config = shared_config;
            store.api_client = std::make_shared<client::PortfolioSyncSession>(
                [config] { return std::pair{config->backend_url.value_or(""), config->api_token.value_or("")}; });
            store.bot_id = bot_id;
        } catch (const std::exception& e) {
            log_line(std::string("Warning: Could not create API client for portfolio sync: ") + e.what());
            // Client and bot id are cleared together, and the store is still opened below, so a
            // failed client costs the sync but not the local store.
            store.api_client = nullptr;
            store.bot_id = std::nullopt;
        }
    }
    return PortfolioService::open(store);
}

// The engine's own market status: a session clock service on the config's
// backend settings and the options' clock and cache life.
std::shared_ptr<MarketStatus> default_market_status(const EngineOptions& options, const EngineConfig& cfg) {
    ::norvik::utils::session_clock_service::SessionClockServiceOptions status_options;
    status_options.backend_url = cfg.backend_url;
    status_options.api_token = cfg.api_token;
    status_options.clock = options.clock;
    // The service's own cache life stays in force unless the options give one.
    if (options.status_cache_ttl) status_options.cache_ttl = *options.status_cache_ttl;
    return std::make_shared<SessionClockMarketStatus>(status_options);
}

}  // namespace

std::shared_ptr<TradingEngine> TradingEngine::create(std::vector<std::string> symbols,
                                                     std::shared_ptr<strategies::base::BaseStrategy> strategy,
                                                     EngineOptions options) {
    // The engine has to be owned by a shared_ptr: stop() calls shared_from_this(), which throws
    // std::bad_weak_ptr for an object owned in another way.
    return std::make_shared<TradingEngine>(Token{}, std::move(symbols), std::move(strategy), std::move(options));
}

TradingEngine::TradingEngine(Token, std::vector<std::string> symbols,
                             std::shared_ptr<strategies::base::BaseStrategy> strategy, EngineOptions options)
    : strategy_(std::move(strategy)) {
    trading_mode_ = options.trading_mode;
    if (!options.data_service)
        throw ValueError(
            "data_service is required. For LIVE mode, use BarStreamFeed. For BACKTEST, use ToolkitGateway.");
    // Symbols are kept trimmed and in upper case, so " abc " is stored as "ABC".
    for (const std::string& s : symbols) symbols_.push_back(core::ascii_upper(core::trim_ascii(s)));
    strategy_name_ = strategy_ ? _determine_strategy_name(*strategy_) : "None";
    // A config that is handed in is shared, not copied, so the change construct() makes to
    // detailed_logs is visible to its owner too.
    config_ = options.config ? options.config : std::make_shared<EngineConfig>();
    service_ = options.data_service;
    bot_id_ = options.bot_id;
    // Every engine keeps the polling road's state and steps (cycle_once and
    // the queued signals run on both roads); one over a feed also has the
    // bar-close road, which its run follows.
    polling_road_ = std::make_unique<PollingRoad>(*this, options.price_stream);
    // The cast yields null for any service that is not a bar stream feed. bar_close_road_ then
    // stays empty, which the rest of the engine reads as "polling road".
    if (auto* feed = dynamic_cast<data::bar_stream_feed::BarStreamFeed*>(service_.get()))
        bar_close_road_ = std::make_unique<BarCloseRoad>(*this, *feed);
    // Set before construct(), which passes clock_ on to the account book, the portfolio store and
    // the stop event.
    clock_ = options.clock ? options.clock : core::default_clock();
    base_dir_ = options.base_dir;
    after_fill_commit_ = options.after_fill_commit;
    construct(options);
}

TradingEngine::~TradingEngine() {
    // An engine that ends without stop() (one never started, say) still
    // leaves its fills in the account file. A destructor never throws.
    if (!account_dirty_) return;
    // Members are still intact while the destructor's body runs, so the store and the account book
    // can be used here. An exception leaving a destructor would end the program, hence the catch
    // of everything.
    try {
        _save_account();
    } catch (const std::exception& e) {
        log_line(std::string("Failed to save account state: ") + e.what());
    } catch (...) {
    }
}

// Returns the record's index, which replace() takes later to overwrite that record. Records are
// added at the end and not removed singly, so the index holds until assign() swaps the list.
std::size_t TradingEngine::MetricsHistory::append(Json record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    return records_.size() - 1;
}

void TradingEngine::MetricsHistory::replace(std::size_t entry, Json record) {
    std::lock_guard lock(mutex_);
    // An index past the end is ignored, as can happen after assign() has put in a shorter list.
    if (entry < records_.size()) records_[entry] = std::move(record);
}

// Hands out a copy made under the lock, so the caller can walk through it while other threads
// append.
std::vector<Json> TradingEngine::MetricsHistory::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void TradingEngine::MetricsHistory::assign(std::vector<Json> records) {
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
}

PollingRoad& TradingEngine::polling_road() const { return *polling_road_; }

BarCloseRoad& TradingEngine::bar_close_road() const {
    // The bar-close road exists just for engines over a feed; asking for it elsewhere throws
    // instead of dereferencing null.
    if (!bar_close_road_) throw RuntimeError("this engine runs the polling road, not the bar-close road");
    return *bar_close_road_;
}

// A relative path is placed under base_dir_: "logs" with base "/srv/a" gives "/srv/a/logs".
// Absolute paths, and all paths when no base is set, pass unchanged.
std::filesystem::path TradingEngine::rooted(const std::filesystem::path& path) const {
    if (path.is_absolute() || base_dir_.empty()) return path;
    return base_dir_ / path;
}

core::DateTime TradingEngine::now_tz() const {
    // This call supplies nothing but the zone. The instant comes from clock_, so an engine with
    // its own clock gets its dates from that clock.
    const core::DateTime zoned = norvik::utils::clock_tools::now_tz();
    const std::optional<core::TimeZone> zone = zoned.zone();
    return zone ? clock_->now().to_zone(*zone) : clock_->now();
}

// Builds the engine's parts in order of need: checks, market status, backend link, account,
// telemetry, loggers, strategy callbacks. It runs inside the constructor, so an exception here
// means ~TradingEngine is not run and no account save follows; the members already built are
// destroyed as usual.
void TradingEngine::construct(EngineOptions& options) {
    const EngineConfig& cfg = *config_;
    announce_data_source(trading_mode_ == TradingMode::LIVE, using_websocket());
    // A cycle shorter than a minute would divide by zero on the cycle grid.
    if (cfg.cycle_minutes < 1)
        throw ValueError("cycle_minutes must be at least 1, got " + std::to_string(cfg.cycle_minutes));
    // Ids become folder and file names.
    core::safe_path_component(bot_id_);
    core::safe_path_component(cfg.user_id);

    session_clock_service_ = options.market_status ? options.market_status : default_market_status(options, cfg);
    backend_ = std::make_unique<BackendLink>(*this, options.trading_client);
    account_manager_ = options.account_book;
    if (!account_manager_) {
        account_book::AccountBookOptions book;
        book.user_id = cfg.user_id;
        book.bot_id = bot_id_;
        book.data_dir = rooted("user_data/accounts");
        // An initial cash that is unset or 0 becomes 1000000.0; any other figure, such as 250000,
        // is taken as given.
        book.default_cash = cfg.initial_cash && *cfg.initial_cash != 0.0 ? *cfg.initial_cash : 1000000.0;
        book.durable = options.durable_account;
        book.clock = clock_;
        account_manager_ = std::make_shared<account_book::AccountBookManager>(book);
    }
    // Needs account_manager_, clock_ and base_dir_, and sets portfolio_, which the strategy
    // callback below captures.
    restore_account(options.portfolio);

    is_running_ = false;
    stop_event_ = std::make_shared<core::Event>(clock_);
    supports_color_ = _check_color_support();

    if (cfg.require_token && !given(cfg.api_token))
        throw RuntimeError(
            "Ardent Live Trading requires an API token. Set ARDENT_TOKEN or provide EngineConfig.api_token.");

    backend_->set_client(nullptr);
    _build_telemetry(options.telemetry, options.in_process_push);
    // Built before the trading logger, which gets the same hook through its options.
    reports_.backend_log_hook = _build_backend_log_hook();

    const std::filesystem::path log_root = rooted(cfg.log_dir);
    if (options.trading_logger) {
        utils::sim_trading_logger::SimTradingLoggerOptions logger_options;
        logger_options.bot_id = bot_id_;
        logger_options.log_root = log_root / "streams";
        logger_options.backend_hook = reports_.backend_log_hook;
        logger_options.clock = options.clock;
        reports_.paper_logger = std::make_shared<utils::sim_trading_logger::SimTradingLogger>(logger_options);
    } else {
        // The logger's streams folder would have made the log folder the CSV
        // files go to.
        std::filesystem::create_directories(log_root);
    }

    // Negative or NaN thresholds from the config become 0.0, so later comparisons work with a
    // usable number.
    reports_.price_log_threshold_pct = non_negative(cfg.price_log_threshold_pct);
    reports_.unrealized_log_threshold = non_negative(cfg.unrealized_log_threshold);

    // The user id comes from the account book, since a book handed in may carry another id than
    // the config. User u1 and bot b1 give u1-b1-metrics.csv and u1-b1-trades.csv.
    const std::string stem = account_manager_->user_id() + "-" + bot_id_;
    // A configured path is resolved against base_dir_, not against the log folder; the default
    // name alone goes into the log folder.
    const std::filesystem::path metrics_path = cfg.metrics_path ? rooted(*cfg.metrics_path) : log_root / (stem + "-metrics.csv");
    const std::filesystem::path trades_path = cfg.trades_path ? rooted(*cfg.trades_path) : log_root / (stem + "-trades.csv");
    reports_.csv_writer = std::make_unique<utils::metrics_ledger::MetricsLedgerWriter>(metrics_path, trades_path);

    // Verbose implies detailed logs; the reverse does not hold, and detailed logs that are already
    // on stay on.
    if (config_->verbose && !config_->detailed_logs) config_->detailed_logs = config_->verbose;

    // Template strategies size their buys and read their holding through us.
    if (strategy_) {
        // The holding callback keeps a weak pointer, so a strategy that outlives the engine does
        // not keep the store alive. The sizing callback uses `this` and needs a living engine when
        // it is called.
        std::weak_ptr<PortfolioService> weak_portfolio = portfolio_;
        strategy_->set_execution_context(
            [this](const std::string&, double price) { return _position_size_for(price); },
            [weak_portfolio](const std::string& symbol) -> double {
                auto held = weak_portfolio.lock();
                // A store that is gone and a symbol that is not held give the same answer, 0.0.
                if (!held) return 0.0;
                for (const Json& row : held->get_summary().positions)
                    if (row.value("symbol", std::string()) == symbol) return row.value("qty", 0.0);
                return 0.0;
            });
    }
    wire_reporters();
}

// Settles which source of the account wins. A store with trades newer than the file is kept and
// the file rewritten; otherwise positions and cash from the file go into the store; with no
// positions to restore, a store opened here just has its cash brought in line. The baselines are
// read last, from the settled store.
void TradingEngine::restore_account(const std::shared_ptr<PortfolioService>& handed) {
    const EngineConfig& cfg = *config_;
    const double default_cash = account_manager_->default_cash();
    std::optional<account_book::AccountBookState> state;
    double initial_cash = default_cash;
    const std::string reset_line = "[INFO] Reset paper account for " + cfg.user_id + "/" + bot_id_ +
                                   ": cash=" + format_figure(default_cash, ",.0f");
    if (std::filesystem::exists(account_manager_->account_file())) {
        try {
            state = account_manager_->load_account();
            // A file that loads but has no cash logs the reset line and leaves the default cash,
            // yet `state` is kept, so its positions can still be restored below.
            if (state && state->cash) {
                initial_cash = *state->cash;
                log_line("📂 Restored account state from " + account_manager_->account_file().string() +
                         "\n   Cash: " + format_figure(*state->cash, ",.0f") +
                         " | Positions: " + std::to_string(state->positions.size()));
            } else {
                log_line(reset_line);
            }
        } catch (const std::exception& e) {
            log_line(std::string("[WARN] Failed to load account state, starting fresh: ") + e.what());
            // After a failed load the rest of the method sees no state and the default cash.
            state.reset();
            initial_cash = default_cash;
        }
    } else {
        log_line(reset_line);
    }
    if (cfg.warm_start) {
        log_line("Warm start enabled: Portfolio will be synced from backend (user_id=" + cfg.user_id +
                 ", bot_id=" + bot_id_ + ").");
        log_line(
            "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data seeding is "
            "separate and user-controlled.");
    }
    const std::filesystem::path store_dir = rooted("user_data/portfolios");
    // Created before the store is opened, because SQLite does not create the folders of its
    // database file.
    std::filesystem::create_directories(store_dir);
    // A store that is handed in is used as it is; `initial_cash` counts just for the one opened
    // here, whose file is named after the bot id.
    portfolio_ = handed ? handed : open_store(config_, bot_id_, store_dir / (bot_id_ + ".db"), initial_cash, clock_);

    // The object test comes first, since positions of another JSON shape could not be walked by
    // symbol.
    const bool has_positions = state && state->positions.is_object() && !state->positions.empty();
    // No file at all while the store holds trades: the run that made them
    // ended before the account's first save. (A store that keeps no account
    // marks cannot tell; it is left as it is.)
    auto unsaved_trades_without_file = [&] {
        // With a loaded state, or a file that exists but could not be read, the answer is no; the
        // question concerns a file that is absent.
        if (state || std::filesystem::exists(account_manager_->account_file())) return false;
        try {
            return portfolio_->has_trades_after_account_save();
        } catch (const AttributeError&) {
            return false;
        }
    };
    if ((state && portfolio_->has_trades_after_account_save()) || unsaved_trades_without_file()) {
        // The store saw fills after the file was written (a run ended without
        // its final save): the store is the newer snapshot.
        log_line("[WARN] Portfolio store holds trades newer than the account file; keeping the store and "
                 "rewriting the account file from it.");
        _save_account();
    } else if (has_positions) {
        _restore_positions_from_account(state->positions);
        if (state->cash) {
            const double current = portfolio_->get_summary().cash;
            // The tolerance leaves the store untouched for rounding noise: 1000000.0 against
            // 1000000.0000001 differs by 1e-7 and causes no write.
            if (std::fabs(*state->cash - current) > 1e-6) portfolio_->overwrite_cash(*state->cash);
        }
    } else if (!handed) {
        // The store takes a difference here, not a new balance: 950000 wanted with 1000000 in the
        // store gives an adjustment of -50000. A handed store keeps its own cash.
        const double delta = initial_cash - portfolio_->get_summary().cash;
        if (std::fabs(delta) > 1e-6) portfolio_->apply_cash_adjustment(delta);
    }

    baselines_.initial_capital.reset();
    // A stored capital of 0 is treated like a missing one, and the baseline stays unset.
    if (state && state->initial_capital && *state->initial_capital != 0.0) baselines_.initial_capital = *state->initial_capital;
    // Read after the branches above, so the starting equity already includes restored positions
    // and corrected cash.
    const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();
    baselines_.initial_equity = summary.equity;
    baselines_.session_start_equity = summary.equity;
    baselines_.trade_count = 0;
    baselines_.joined_mid_session = false;
    baselines_.metrics = Json::object();
    baselines_.metrics["equity"] = summary.equity;
    baselines_.metrics["cash"] = summary.cash;
    baselines_.metrics["unrealized_pnl"] = summary.unrealized_pnl;
    baselines_.metrics["realized_pnl"] = summary.realized_pnl;
}

// Accepts two shapes per symbol: a bare quantity, or an object with "qty" and "avg_cost". An entry
// {"qty": 100.7, "avg_cost": 12.5} becomes 100 shares at 12.5; entries of another kind are
// skipped.
void TradingEngine::_restore_positions_from_account(const Json& positions) {
    if (positions.empty()) return;
    std::vector<portfolio::service::Position> rows;
    bool warned = false;
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        double qty = 0.0, avg_cost = 0.0;
        if (it.value().is_number()) {
            qty = it.value().get<double>();
            // One warning per call is enough, so it names the first bare quantity and later ones
            // pass silently.
            if (!warned) {
                log_line("[WARN] Account file holds a bare quantity for " + it.key() + "; its average cost is taken as 0.0");
                warned = true;
            }
        } else if (it.value().is_object()) {
            // A missing field reads as JSON null, and anything that is not a number counts as 0.0.
            // For the quantity this means the entry is dropped below.
            const Json& q = it.value().contains("qty") ? it.value()["qty"] : Json();
            const Json& a = it.value().contains("avg_cost") ? it.value()["avg_cost"] : Json();
            qty = q.is_number() ? q.get<double>() : 0.0;
            avg_cost = a.is_number() ? a.get<double>() : 0.0;
        } else {
            continue;
        }
        qty = std::trunc(qty);  // the store keeps whole shares from the file
        // Tested after truncation toward zero, so 0.6 shares become 0 and are skipped, while -3.7
        // becomes -3 and stays.
        if (qty == 0.0) continue;
        // Each line tells whether the store held the symbol; the lines stand
        // even when the write below fails.
        const bool held = portfolio_->get_position(it.key()).has_value();
        log_line(std::string(held ? "Updated position: " : "Restored position: ") + it.key() + " x " +
                 format_figure(qty, ".0f") + " @ " + format_figure(avg_cost, ".2f"));
        rows.push_back({it.key(), qty, avg_cost});
    }
    // All rows go to the store in one call, after the whole file has been read.
    if (!rows.empty()) portfolio_->upsert_positions(rows);
    // Counts the entries of the file, so those skipped above for a zero or unreadable quantity are
    // included.
    log_line("Restored " + std::to_string(positions.size()) + " positions from account state");
}

// Writes the store's current cash and positions to the account file, then tells the store up to
// which trade the file is complete. restore_account() relies on that mark to see whether the store
// is ahead of the file. An `equity` given by the caller replaces the one from the summary.
void TradingEngine::_save_account(std::optional<double> equity) {
    // Cleared before the store is read, so a mark set while the save is under way survives it.
    account_dirty_ = false;
    const portfolio::service::PortfolioSummary summary = portfolio_->get_summary();
    Json positions = Json::object();
    for (const Json& row : summary.positions) {
        Json entry = Json::object();
        // Whole share counts stay integers in the file ("qty": 100).
        entry["qty"] = detail::quantity_json(row.value("qty", 0.0));
        // A cost that is missing or not a number is written as 0.0, so each entry has both fields
        // when it is read back.
        entry["avg_cost"] = row.contains("avg_cost") && row["avg_cost"].is_number() ? row["avg_cost"].get<double>() : 0.0;
        positions[row.value("symbol", std::string())] = entry;
    }
    // Taken before the file is written, so a trade that arrives during the write has a higher id
    // and still counts as unsaved.
    const std::int64_t last_id = portfolio_->last_trade_id();
    // The smallest time stands for "no file yet", which makes the first write show up as a changed
    // time below.
    const std::filesystem::file_time_type before =
        std::filesystem::exists(account_manager_->account_file())
            ? std::filesystem::last_write_time(account_manager_->account_file())
            : std::filesystem::file_time_type::min();
    account_manager_->save_account(summary.cash, positions, equity ? *equity : summary.equity, config_->account_id,
                                   baselines_.initial_capital);
    // The book logs and swallows a failed save; mark the store only when the
    // file was written.
    if (std::filesystem::exists(account_manager_->account_file()) &&
        std::filesystem::last_write_time(account_manager_->account_file()) != before)
        portfolio_->mark_account_saved(last_id);
}

// The checks go from the user's wish to the terminal: a non-empty NO_COLOR turns colour off, an
// empty one is ignored, TERM=dumb turns it off as well, and otherwise an interactive console
// decides.
bool TradingEngine::_check_color_support() const {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return false;
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return norvik::utils::logger::console_is_interactive();
}

std::string TradingEngine::_colorize(std::string_view text, std::string_view color) const {
    return colorize(text, color, supports_color_);
}

// Goes by the road and not by a setting: bar_close_road_ exists exactly when the service is a bar
// stream feed. A feed in another mode than LIVE gets a warning, LIVE without a feed throws, and
// other modes pass without a word.
void TradingEngine::_validate_data_source() {
    if (bar_close_road_ && trading_mode_ == TradingMode::LIVE) {
        const data::bar_stream_feed::BarStreamFeed& feed = bar_close_road_->feed();
        if (feed.mode() != TradingMode::LIVE)
            norvik::utils::logger::get_logger("norvik.trader_core.execution.cycle_engine")
                ->warn("BarStreamFeed mode is {}, but engine is in LIVE mode. This may cause issues.",
                       std::string(data::run_mode::value(feed.mode())));
        log_line("✅ Data source validation passed: WebSocket-only mode confirmed");
    } else if (trading_mode_ == TradingMode::LIVE) {
        throw RuntimeError(
            "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but BarStreamFeed is not being used. "
            "LIVE mode cannot use REST-based data sources.");
    }
}

std::vector<Json> TradingEngine::metrics_history() const {
    return metrics_history_.snapshot();
}

void TradingEngine::stop() {
    // The exchange lets one caller through and turns away the rest. An engine that was not running
    // returns here as well, with its account still unsaved if fills are pending; the destructor
    // covers that case.
    if (!is_running_.exchange(false)) return;
    // Wakes the wait between polling cycles (safe from any thread).
    if (stop_event_) stop_event_->set();
    // The rest touches loop state: run it on the loop when the caller is on
    // another thread while the loop runs, and wait for it there.
    if (loop_.executor && loop_.thread.load() != std::thread::id() && loop_.thread.load() != std::this_thread::get_id()) {
        // Shared with the posted work, because that work may still run after the wait below has
        // timed out and this call has returned.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        // Keeps the engine alive until the posted work has run or been discarded.
        auto self = shared_from_this();
        boost::asio::post(*loop_.executor, [self, done] {
            try {
                self->stop_steps();
                done->set_value();
            } catch (...) {
                // Carried over to the waiting thread, where get() throws it again; otherwise it
                // would escape into the event loop.
                done->set_exception(std::current_exception());
            }
        });
        // A loop that no longer runs never takes the work: do it here.
        if (finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
            finished.get();
            return;
        }
    }
    stop_steps();
}

void TradingEngine::stop_steps() {
    // The flag is separate from is_running_ because the steps can be reached twice for one stop,
    // from the loop and from the waiting thread.
    if (stopped_once_.exchange(true)) return;
    // Revaluation and account updates are ended before the summary and the final save read the
    // account.
    if (polling_road_) polling_road_->stop_revaluation();
    if (bar_close_road_) bar_close_road_->stop_revaluation();
    backend_->stop_account_updates();
    // Each step under its own guard, so that a failing summary never loses
    // the account state.
    try {
        // With no metrics recorded there is nothing to sum up, and the summary is left out.
        if (!metrics_history().empty()) _print_session_summary();
    } catch (const std::exception& e) {
        log_line(std::string("Failed to print session summary: ") + e.what());
    }
    log_line("Trading session stopped");
    try {
        _log_system_event("bot_stopped", "Paper trading engine stopped");
    } catch (const std::exception& e) {
        log_line(std::string("Failed to log stop event: ") + e.what());
    }
    if (session_keeper_) {
        try {
            session_keeper_->end_session();
            // The session is read again after it has ended; if none is current any more, the line
            // shows a blank id.
            log_line("Session ended: " + (session_keeper_->current_session() ? session_keeper_->current_session()->session_id : std::string()));
        } catch (const std::exception& e) {
            log_line(std::string("Warning: Could not end session: ") + e.what());
        }
    }
    // Runs after the reporting steps, whose standard exceptions were caught above, so a failed
    // summary or session end still leads to a save.
    try {
        _save_account();
    } catch (const std::exception& e) {
        log_line(std::string("Failed to save account state on stop: ") + e.what());
    }
    try {
        // Telemetry is closed last, when the account save has already been tried; a failure to
        // close it is dropped without a log line.
        if (telemetry_) telemetry_->close();
    } catch (const std::exception&) {
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
