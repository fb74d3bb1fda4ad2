// Engine construction, account restore (and the start's waits for the store
// it must write), console colour and stop. The account save is
// account_save.cpp.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <exception>
#include <future>

#include <boost/asio/post.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/client.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/trader_core/execution/account_book.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/bar_close/bar_close_road.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/trader_core/execution/engine/start_writes.hpp"
#include "norvik/trader_core/execution/reporters/console_report.hpp"
#include "norvik/trader_core/execution/execution_sync.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/price_stream.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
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

// How the start waits out a store that another process's write lock keeps
// from a write it must make: the run's stop request ends the wait, and each
// attempt waits for the lock at most kStartAttemptWait (the open by its own
// cap, a write on the open store in a write occasion of its own), so the
// stop is seen within about that long.
using core::run_bounds::kStartAttemptWait;

StartWriteWait start_write_wait(const EngineState& state) {
    StartWriteWait wait;
    wait.stop = state.stop_request->token();
    return wait;
}

// A write the start must make on the open `store`, described by `what`,
// waited out as above.
void start_write(const std::string& what, const EngineState& state, const std::shared_ptr<PortfolioService>& store,
                 const std::function<void()>& write) {
    wait_out_busy_store(
        what, *state.clock,
        [&] {
            const trader_core::portfolio::service::WriteOccasion attempt(store, kStartAttemptWait);
            write();
        },
        start_write_wait(state));
}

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

// The bot's portfolio store in `file`, created with `initial_cash`; the open
// waits for another connection's lock at most one start's attempt.
std::shared_ptr<PortfolioService> open_store(const std::shared_ptr<EngineConfig>& shared_config, const std::string& bot_id,
                                             const std::filesystem::path& file, double initial_cash,
                                             const std::shared_ptr<core::Clock>& clock) {
    const EngineConfig& cfg = *shared_config;
    portfolio::service::PortfolioServiceOptions store;
    store.initial_cash = initial_cash;
    store.allow_short = cfg.allow_short;
    store.db_url = "sqlite:///" + file.string();
    store.clock = clock;
    store.open_lock_wait = kStartAttemptWait;
    if (cfg.warm_start && given(cfg.api_token) && given(cfg.backend_url)) {
        // The warm-start session of the portfolio store: a GET to the
        // backend URL followed by a path, settings read at each call.
        try {
            std::shared_ptr<const EngineConfig> config = shared_config;
            store.api_client = std::make_shared<client::PortfolioSyncSession>(
                [config] { return std::pair{config->backend_url.value_or(""), config->api_token.value_or("")}; });
            store.bot_id = bot_id;
        } catch (const std::exception& e) {
            log_line(std::string("Warning: Could not create API client for portfolio sync: ") + e.what());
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
    if (options.status_cache_ttl) status_options.cache_ttl = *options.status_cache_ttl;
    return std::make_shared<SessionClockMarketStatus>(status_options);
}

}  // namespace

std::shared_ptr<TradingEngine> TradingEngine::create(std::vector<std::string> symbols,
                                                     std::shared_ptr<strategies::base::BaseStrategy> strategy,
                                                     EngineOptions options) {
    auto engine = std::make_shared<TradingEngine>(Token{}, std::move(symbols), std::move(strategy), std::move(options));
    // Tasks and callbacks of the engine's parts keep or test the engine through it.
    engine->impl_->services.owner = engine;
    return engine;
}

TradingEngine::TradingEngine(Token, std::vector<std::string> symbols,
                             std::shared_ptr<strategies::base::BaseStrategy> strategy, EngineOptions options)
    : impl_(std::make_unique<Impl>()) {
    EngineState& state = impl_->state;
    EngineServices& services = impl_->services;
    state.strategy = std::move(strategy);
    impl_->state.trading_mode = options.trading_mode;
    if (!options.data_service)
        throw ValueError(
            "data_service is required. For LIVE mode, use BarStreamFeed. For BACKTEST, use ToolkitGateway.");
    for (const std::string& s : symbols) impl_->state.symbols.push_back(core::ascii_upper(core::trim_ascii(s)));
    impl_->state.strategy_name = impl_->state.strategy ? _determine_strategy_name(*impl_->state.strategy) : "None";
    impl_->state.config = options.config ? options.config : std::make_shared<EngineConfig>();
    impl_->services.data = options.data_service;
    impl_->state.bot_id = options.bot_id;
    state.clock = options.clock ? options.clock : core::default_clock();
    state.base_dir = options.base_dir;
    state.stop_request = options.stop_request ? options.stop_request : std::make_shared<core::StopRequest>();
    services.after_fill_commit = options.after_fill_commit;
    services.spawn = [this](boost::asio::awaitable<void> body) { return spawn_task(std::move(body)); };
    services.stop = [this] { stop(); };
    impl_->backend = std::make_unique<BackendLink>(state, services, options.trading_client);
    impl_->polling_road =
        std::make_unique<PollingRoad>(state, services, impl_->desk, *impl_->backend, options.price_stream);
    impl_->road = impl_->polling_road.get();
    if (auto* feed = dynamic_cast<data::bar_stream_feed::BarStreamFeed*>(services.data.get())) {
        impl_->bar_close_road = std::make_unique<BarCloseRoad>(state, services, impl_->desk, *impl_->backend, *feed,
                                                                &impl_->polling_road->intraday_cache());
        impl_->road = impl_->bar_close_road.get();
        state.bar_close = true;
    }
    construct(options);
}

TradingEngine::~TradingEngine() {
    // An engine that ends without stop() (one never started, say) still
    // leaves its fills in the account file. A destructor never throws.
    if (!impl_->services.account_dirty) return;
    try {
        _save_account();
    } catch (const std::exception& e) {
        log_line(std::string("Failed to save account state: ") + e.what());
    } catch (...) {
    }
}

PollingRoad& TradingEngine::polling_road() const { return *impl_->polling_road; }

BarCloseRoad& TradingEngine::bar_close_road() const {
    if (!impl_->bar_close_road) throw RuntimeError("this engine runs the polling road, not the bar-close road");
    return *impl_->bar_close_road;
}

core::DateTime TradingEngine::now_tz() const { return impl_->state.now_tz(); }

void TradingEngine::construct(EngineOptions& options) {
    const EngineConfig& cfg = *impl_->state.config;
    announce_data_source(impl_->state.trading_mode == TradingMode::LIVE, using_websocket());
    // A cycle shorter than a minute would divide by zero on the cycle grid.
    if (cfg.cycle_minutes < 1)
        throw ValueError("cycle_minutes must be at least 1, got " + std::to_string(cfg.cycle_minutes));
    // Ids become folder and file names.
    core::safe_path_component(impl_->state.bot_id);
    core::safe_path_component(cfg.user_id);

    impl_->services.market_status = options.market_status ? options.market_status : default_market_status(options, cfg);
    impl_->services.account_book = options.account_book;
    if (!impl_->services.account_book) {
        account_book::AccountBookOptions book;
        book.user_id = cfg.user_id;
        book.bot_id = impl_->state.bot_id;
        book.data_dir = impl_->state.rooted("user_data/accounts");
        book.default_cash = cfg.initial_cash && *cfg.initial_cash != 0.0 ? *cfg.initial_cash : 1000000.0;
        book.durable = options.durable_account;
        book.clock = impl_->state.clock;
        impl_->services.account_book = std::make_shared<account_book::AccountBookManager>(book);
    }
    restore_account(options.portfolio);

    impl_->state.is_running = false;
    impl_->state.stop_event = std::make_shared<core::Event>(impl_->state.clock);
    impl_->state.supports_color = _check_color_support();

    if (cfg.require_token && !given(cfg.api_token))
        throw RuntimeError(
            "Ardent Live Trading requires an API token. Set ARDENT_TOKEN or provide EngineConfig.api_token.");

    impl_->backend->set_client(nullptr);
    _build_telemetry(options.telemetry, options.in_process_push);
    impl_->services.reports.backend_log_hook = _build_backend_log_hook();

    const std::filesystem::path log_root = impl_->state.rooted(cfg.log_dir);
    if (options.trading_logger) {
        utils::sim_trading_logger::SimTradingLoggerOptions logger_options;
        logger_options.bot_id = impl_->state.bot_id;
        logger_options.log_root = log_root / "streams";
        logger_options.backend_hook = impl_->services.reports.backend_log_hook;
        logger_options.clock = options.clock;
        impl_->services.reports.paper_logger = std::make_shared<utils::sim_trading_logger::SimTradingLogger>(logger_options);
    } else {
        // The logger's streams folder would have made the log folder the CSV
        // files go to.
        std::filesystem::create_directories(log_root);
    }

    impl_->services.reports.price_log_threshold_pct = non_negative(cfg.price_log_threshold_pct);
    impl_->services.reports.unrealized_log_threshold = non_negative(cfg.unrealized_log_threshold);

    const std::string stem = impl_->services.account_book->user_id() + "-" + impl_->state.bot_id;
    const std::filesystem::path metrics_path = cfg.metrics_path ? impl_->state.rooted(*cfg.metrics_path) : log_root / (stem + "-metrics.csv");
    const std::filesystem::path trades_path = cfg.trades_path ? impl_->state.rooted(*cfg.trades_path) : log_root / (stem + "-trades.csv");
    impl_->services.reports.csv_writer = std::make_unique<utils::metrics_ledger::MetricsLedgerWriter>(metrics_path, trades_path);

    if (impl_->state.config->verbose && !impl_->state.config->detailed_logs) impl_->state.config->detailed_logs = impl_->state.config->verbose;

    // Template strategies size their buys and read their holding through us.
    if (impl_->state.strategy) {
        std::weak_ptr<PortfolioService> weak_portfolio = impl_->services.portfolio;
        impl_->state.strategy->set_execution_context(
            [this](const std::string&, double price) { return _position_size_for(price); },
            [weak_portfolio](const std::string& symbol) -> double {
                auto held = weak_portfolio.lock();
                return held ? portfolio::fill_model::held_quantity(held->get_summary().positions, symbol) : 0.0;
            });
    }
    wire_reporters();
}

namespace {

// The account file as the start finds it.
struct LoadedAccount {
    std::optional<account_book::AccountBookState> state;  // none: no file, or one not readable as this bot's
    bool found = false;                                    // a file at the account file's name
    double initial_cash = 0.0;                             // the cash a new store starts with
    // No account to restore: the paper account starts again from the
    // default cash. Its line is printed once the store holds that cash, so
    // a start that fails before then never claims a reset.
    bool reset = true;
};

LoadedAccount load_account_file(account_book::AccountBookManager& book) {
    LoadedAccount loaded;
    loaded.initial_cash = book.default_cash();
    if (!std::filesystem::exists(book.account_file())) return loaded;
    loaded.found = true;
    try {
        loaded.state = book.load_account();
        if (loaded.state && loaded.state->cash) {
            loaded.reset = false;
            loaded.initial_cash = *loaded.state->cash;
            log_line("📂 Restored account state from " + book.account_file().string() +
                     "\n   Cash: " + format_figure(*loaded.state->cash, ",.0f") +
                     " | Positions: " + std::to_string(loaded.state->positions.size()));
        }
    } catch (const std::exception& e) {
        log_line(std::string("[WARN] Failed to load account state, starting fresh: ") + e.what());
        loaded.state.reset();
        loaded.reset = false;
        loaded.initial_cash = book.default_cash();
    }
    return loaded;
}

void announce_warm_start(const EngineConfig& cfg, const std::string& bot_id) {
    log_line("Warm start enabled: Portfolio will be synced from backend (user_id=" + cfg.user_id +
             ", bot_id=" + bot_id + ").");
    log_line(
        "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data seeding is "
        "separate and user-controlled.");
}

// The store the run keeps its fills in: `handed`, else the bot's own, opened
// (created with `initial_cash` when new) under the start's wait.
void open_portfolio(EngineState& state, EngineServices& services, const std::shared_ptr<PortfolioService>& handed,
                    double initial_cash) {
    const std::filesystem::path store_file = portfolio_store_file(state.base_dir, state.bot_id);
    std::filesystem::create_directories(store_file.parent_path());
    if (handed) {
        services.portfolio = handed;
        return;
    }
    // Refused busy only when the open must write (a new store, or tables
    // to bring up to date): a current store opens beside any lock.
    wait_out_busy_store(
        "Opening the portfolio store " + store_file.string() + " (creating or updating its tables)", *state.clock,
        [&] { services.portfolio = open_store(state.config, state.bot_id, store_file, initial_cash, state.clock); },
        start_write_wait(state));
}

// One line naming the books that earlier runs saved beside `store_file`
// (their store file was moved, replaced or deleted while they held it):
// this run trades in `store_file` and does not take them in, so a user who
// meant to continue from one learns of it before the run trades. A folder
// that cannot be listed says nothing; the start goes on either way.
void announce_saved_books(const std::filesystem::path& store_file) {
    std::vector<std::string> paths;
    for (const std::filesystem::path& book : portfolio::service::saved_books_beside(store_file))
        paths.push_back(book.string());
    if (paths.empty()) return;
    const std::string store = store_file.string();
    if (paths.size() == 1) {
        log_line("[WARN] Found a book saved by an earlier run beside the portfolio store: " + paths.front() +
                 " (its store file was moved, replaced or deleted while that run held it); this run trades in " +
                 store + ". To continue from the saved book, stop this run and move the saved file to " + store + ".");
    } else {
        log_line("[WARN] Found books saved by earlier runs beside the portfolio store: " + joined(paths) +
                 " (their store files were moved, replaced or deleted while those runs held them); this run trades "
                 "in " + store + ". To continue from one of the saved books, stop this run and move that file to " +
                 store + ".");
    }
}

// Whether the store saw fills after the account file was written (a run
// ended without its final save): the store is then the newer snapshot.
bool store_is_newer(EngineServices& services) { return services.portfolio->has_trades_after_account_save(); }

// A position as the account file states it, read as the restore reads it:
// a bare number is the quantity (its average cost taken as 0.0), an object
// gives "qty" and "avg_cost" (0.0 for one missing or not a number); none for
// a row of any other kind, which the restore passes over.
struct FilePosition {
    double qty = 0.0;
    double avg_cost = 0.0;
    bool bare = false;
};

// The number `key` of `row`; 0.0 when it has none.
double number_of(const Json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::optional<FilePosition> file_position(const Json& value) {
    if (value.is_number()) return FilePosition{value.get<double>(), 0.0, true};
    if (!value.is_object()) return std::nullopt;
    return FilePosition{number_of(value, "qty"), number_of(value, "avg_cost"), false};
}

// A holding: its quantity and average cost.
struct Holding {
    double qty = 0.0;
    double avg_cost = 0.0;
    bool operator==(const Holding&) const = default;
};

// The store's non-flat holdings, by symbol.
std::map<std::string, Holding> holdings_of(const portfolio::service::PortfolioSummary& summary) {
    std::map<std::string, Holding> held;
    for (const Json& row : summary.positions)
        if (const double qty = number_of(row, "qty"); qty != 0.0)
            held[row.value("symbol", std::string())] = Holding{qty, number_of(row, "avg_cost")};
    return held;
}

// One row of the account file's positions as the restore takes it. The
// store keeps whole shares from the file (the quantity cut toward zero) and
// never removes a row; a row is written only where the store does not
// already hold what it says, so a holding below one share, or a fraction
// above it, that both records hold alike stays as it is.
struct PlannedRow {
    std::string symbol;
    FilePosition stated;            // as the file states it
    double qty = 0.0;               // the whole shares the restore writes
    std::optional<Holding> held;    // the store's holding, none when flat
    bool write = false;
};

// The restore of `positions` into a store holding `held`, row by row in the
// file's order; rows of no known kind are passed over.
std::vector<PlannedRow> plan_restore(const Json& positions, const std::map<std::string, Holding>& held) {
    std::vector<PlannedRow> plan;
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        const std::optional<FilePosition> stated = file_position(it.value());
        if (!stated) continue;
        PlannedRow row{it.key(), *stated, std::trunc(stated->qty), std::nullopt, false};
        if (const auto found = held.find(it.key()); found != held.end()) row.held = found->second;
        const bool holds_stated = row.held == Holding{stated->qty, stated->avg_cost};
        const bool holds_whole = row.held == Holding{row.qty, stated->avg_cost};
        row.write = row.qty != 0.0 && !holds_stated && !holds_whole;
        plan.push_back(std::move(row));
    }
    return plan;
}

// Whether the store holds a position that the restore would leave as the
// store has it while the file says otherwise: a held symbol the file does
// not list, or lists as a row the restore does not write (flat, below one
// share) other than the store's. Restored, the file's cash would stand
// beside the store's holding: a book neither record holds.
bool store_holds_what_the_file_does_not(const std::map<std::string, Holding>& held,
                                        const std::vector<PlannedRow>& plan) {
    for (const auto& entry : held) {
        const std::string& symbol = entry.first;
        const Holding& holding = entry.second;
        const auto row = std::find_if(plan.begin(), plan.end(), [&](const PlannedRow& r) { return r.symbol == symbol; });
        if (row == plan.end()) return true;
        if (row->write) continue;
        if (holding != Holding{row->stated.qty, row->stated.avg_cost} && holding != Holding{row->qty, row->stated.avg_cost})
            return true;
    }
    return false;
}

// Whether the account file states the store's book: its cash and every
// non-flat holding, no more and no less.
bool same_book(const portfolio::service::PortfolioSummary& store, const account_book::AccountBookState& file) {
    if (!file.cash || std::fabs(*file.cash - store.cash) > 1e-6) return false;
    std::map<std::string, Holding> listed;
    for (auto it = file.positions.begin(); it != file.positions.end(); ++it) {
        const std::optional<FilePosition> stated = file_position(it.value());
        if (!stated) return false;
        if (stated->qty != 0.0) listed[it.key()] = Holding{stated->qty, stated->avg_cost};
    }
    return listed == holdings_of(store);
}

// Whether the store holds a book: a trade, or a position (one restored from
// an account file has no trade).
bool store_holds_a_book(PortfolioService& store) {
    if (!holdings_of(store.get_summary()).empty()) return true;
    try {
        return store.last_trade_id() > 0;
    } catch (const AttributeError&) {
        return false;
    }
}

// "HBL 569, OGDC 100" for position rows; "none" without any.
std::string positions_text(const std::vector<std::pair<std::string, double>>& rows) {
    std::vector<std::string> parts;
    for (const auto& [symbol, qty] : rows)
        parts.push_back(symbol + " " + detail::plain_text(detail::quantity_json(qty)));
    return parts.empty() ? std::string("none") : joined(parts);
}

std::vector<std::pair<std::string, double>> held_rows(const portfolio::service::PortfolioSummary& store) {
    std::vector<std::pair<std::string, double>> rows;
    for (const auto& [symbol, holding] : holdings_of(store)) rows.emplace_back(symbol, holding.qty);
    return rows;
}

std::vector<std::pair<std::string, double>> listed_rows(const account_book::AccountBookState& file) {
    std::vector<std::pair<std::string, double>> rows;
    for (auto it = file.positions.begin(); it != file.positions.end(); ++it)
        if (const std::optional<FilePosition> stated = file_position(it.value())) rows.emplace_back(it.key(), stated->qty);
    return rows;
}

// "cash 899,979.00 | positions HBL 569": a record's book, to the paisa.
std::string book_text(std::optional<double> cash, const std::vector<std::pair<std::string, double>>& rows) {
    return "cash " + (cash ? format_figure(*cash, ",.2f") : std::string("none")) + " | positions " +
           positions_text(rows);
}

// The line of a start that keeps the store because the account file's
// record, applied, would mix with it: both records' cash and positions.
std::string mixed_books_line(const portfolio::service::PortfolioSummary& store,
                             const account_book::AccountBookState& file) {
    const std::string file_cash = file.cash ? format_figure(*file.cash, ",.0f") : std::string("none");
    return "[WARN] Portfolio store holds positions the account file does not (store: cash " +
           format_figure(store.cash, ",.0f") + " | positions " + positions_text(held_rows(store)) +
           "; account file: cash " + file_cash + " | positions " + positions_text(listed_rows(file)) +
           "); keeping the store and rewriting the account file from it.";
}

// How a user starts a bot over, and goes back to an older book.
constexpr const char* kStartOver =
    "To start the bot over, stop it and move its portfolio store and account file away, or use another bot id.";
constexpr const char* kGoBack =
    "To go back to an older book, stop the bot and put back the portfolio store and the account file of one backup "
    "together.";

// The line of a start whose account file is not the store's last save.
std::string other_save_line(const portfolio::service::PortfolioSummary& store, const std::string& store_mark,
                            const account_book::AccountBookState& file, const std::filesystem::path& file_path) {
    return "[WARN] The account file " + file_path.string() + " is not the portfolio store's last save (store: " +
           book_text(store.cash, held_rows(store)) + ", its last save " + store_mark + "; account file: " +
           book_text(file.cash, listed_rows(file)) + ", saved " + file.last_update +
           "); keeping the store and rewriting the account file from it. " + kGoBack;
}

// The line of a start that finds no account file of this bot beside a
// store holding a book; `aside` names where an unreadable or foreign file
// went.
std::string no_file_line(const portfolio::service::PortfolioSummary& store, const std::filesystem::path& file_path,
                         const std::optional<std::filesystem::path>& aside, const std::string& store_name) {
    const std::string found = aside ? "The account file " + file_path.string() +
                                          " cannot be read as this bot's (kept aside as " + aside->string() + ")"
                                    : "No account file of this bot at " + file_path.string();
    return "[WARN] " + found + "; the portfolio store " + store_name + " holds a book (" +
           book_text(store.cash, held_rows(store)) +
           "): keeping the store and writing the account file from it. The account file follows the user id "
           "(made from the token), the store the bot id. " + kStartOver;
}

// Moves `file` aside to "<file>.kept-<UTC time>[-<n>]", replacing nothing;
// the new name. OSError when it cannot: the start then writes nothing over
// the file.
std::filesystem::path keep_aside(const std::filesystem::path& file, core::Clock& clock) {
    const std::string time = clock.now().to_utc().strftime("%Y%m%dT%H%M%SZ");
    for (int n = 1;; ++n) {
        const std::filesystem::path aside = file.string() + ".kept-" + time + (n > 1 ? "-" + std::to_string(n) : "");
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST || n >= 1000)
            throw OSError("cannot keep the account file " + file.string() + " aside as " + aside.string() + ": " +
                          std::strerror(errno) + "; the start writes nothing over it");
    }
}

// The store's own cash made `cash` (the account file's) when it differs.
void restore_cash(const EngineState& state, EngineServices& services, double cash) {
    const double current = services.portfolio->get_summary().cash;
    if (std::fabs(cash - current) <= 1e-6) return;
    start_write("Restoring the account file's cash into the portfolio store", state, services.portfolio,
                [&] { services.portfolio->overwrite_cash(cash); });
}

// The store's own cash moved to `initial_cash` (the default or the file's)
// when it differs.
void adjust_cash(const EngineState& state, EngineServices& services, double initial_cash, bool reset) {
    const double delta = initial_cash - services.portfolio->get_summary().cash;
    if (std::fabs(delta) <= 1e-6) return;
    start_write(reset ? "Resetting the paper account's cash in the portfolio store"
                      : "Restoring the account file's cash into the portfolio store",
                state, services.portfolio, [&] { services.portfolio->apply_cash_adjustment(delta); });
}

// The baselines the reports measure from, as the restored account gives them.
void set_start_baselines(Baselines& baselines, const std::optional<account_book::AccountBookState>& saved,
                         PortfolioService& portfolio) {
    baselines.initial_capital.reset();
    if (saved && saved->initial_capital && *saved->initial_capital != 0.0)
        baselines.initial_capital = *saved->initial_capital;
    const portfolio::service::PortfolioSummary summary = portfolio.get_summary();
    baselines.initial_equity = summary.equity;
    baselines.session_start_equity = summary.equity;
    baselines.trade_count = 0;
    baselines.joined_mid_session = false;
    baselines.metrics = Json::object();
    baselines.metrics["equity"] = summary.equity;
    baselines.metrics["cash"] = summary.cash;
    baselines.metrics["unrealized_pnl"] = summary.unrealized_pnl;
    baselines.metrics["realized_pnl"] = summary.realized_pnl;
}

}  // namespace

// Which record of the bot's book the start takes. The account file is
// taken only where it is this store's own last save; otherwise the store is
// kept whole and the file rewritten from it, so one record's cash never
// stands beside the other's positions:
//   - no account file of this bot (none at its name: a new token makes a new
//     user id, so a new name; or one that cannot be read, or is another
//     bot's, which is first kept aside): a store holding a book is kept;
//     one holding none starts from the default cash (the reset line);
//   - the store's mark of its last save (the file's last_update) is not the
//     file's: the file is another save (an older one put back, a store
//     backup or a saved book put back, a file rewritten from another
//     store), and the store is kept, unless both state the same book (a
//     save whose mark the store could not take at the stop): the mark is
//     then recorded, and nothing said;
//   - the marks agree, or the store keeps none (a new store, one from before
//     the marks, a handed store that keeps none): trades after that save
//     keep the store (the newer-store line); so does a file whose restore
//     would leave a holding of the store beside the file's cash (a row taken
//     away or made flat by hand, or a store from before the marks that is
//     another book); else the file applies, so a cash or quantity edited by
//     hand takes effect.
void TradingEngine::restore_account(const std::shared_ptr<PortfolioService>& handed) {
    EngineState& state = impl_->state;
    EngineServices& services = impl_->services;
    LoadedAccount loaded = load_account_file(*services.account_book);
    const std::optional<account_book::AccountBookState>& saved = loaded.state;
    if (state.config->warm_start) announce_warm_start(*state.config, state.bot_id);
    open_portfolio(state, services, handed, loaded.initial_cash);
    const std::filesystem::path store_file = portfolio_store_file(state.base_dir, state.bot_id);
    if (!handed) announce_saved_books(store_file);
    PortfolioService& store = *services.portfolio;
    const std::filesystem::path& file_path = services.account_book->account_file();

    if (!saved) {
        // A file that cannot be read as this bot's is never written over.
        std::optional<std::filesystem::path> aside;
        if (loaded.found && std::filesystem::exists(file_path)) aside = keep_aside(file_path, *state.clock);
        if (store_holds_a_book(store)) {
            log_line(no_file_line(store.get_summary(), file_path, aside,
                                  handed ? std::string("handed to the engine") : store_file.string()));
            _save_account();
            loaded.reset = false;
        } else {
            if (aside)
                log_line("[WARN] The account file " + file_path.string() + " cannot be read as this bot's; kept it "
                         "aside as " + aside->string() + ".");
            if (!handed) adjust_cash(state, services, loaded.initial_cash, loaded.reset);
        }
    } else if (const std::optional<std::string> store_mark = store.account_save_mark();
               store_mark && *store_mark != saved->last_update) {
        const portfolio::service::PortfolioSummary summary = store.get_summary();
        if (same_book(summary, *saved)) {
            // The file is a save of this book whose mark did not reach the
            // store: recorded now, or at the run's next save.
            housekeeping_write(services.housekeeping, Housekeeping::account_save, services.portfolio,
                               [&] { store.mark_account_saved(store.last_trade_id(), saved->last_update); });
        } else {
            log_line(other_save_line(summary, *store_mark, *saved, file_path));
            _save_account();
        }
        loaded.reset = false;
    } else {
        // A read account file is written into the store below: its
        // positions and cash when it lists positions (a handed store too),
        // its cash alone into the engine's own store when it lists none.
        const bool file_applies = !saved->positions.empty() || !handed;
        const portfolio::service::PortfolioSummary summary = store.get_summary();
        const std::map<std::string, Holding> held = holdings_of(summary);
        if (store_is_newer(services)) {
            log_line("[WARN] Portfolio store holds trades newer than the account file; keeping the store and "
                     "rewriting the account file from it.");
            _save_account();
            loaded.reset = false;
        } else if (file_applies &&
                   store_holds_what_the_file_does_not(held, plan_restore(saved->positions, held))) {
            log_line(mixed_books_line(summary, *saved));
            _save_account();
            loaded.reset = false;
        } else if (!saved->positions.empty()) {
            _restore_positions_from_account(saved->positions);
            if (saved->cash) restore_cash(state, services, *saved->cash);
        } else if (!handed) {
            adjust_cash(state, services, loaded.initial_cash, loaded.reset);
        }
    }
    if (loaded.reset) {
        log_line("[INFO] Reset paper account for " + state.config->user_id + "/" + state.bot_id +
                 ": cash=" + format_figure(services.account_book->default_cash(), ",.0f"));
    }
    set_start_baselines(state.baselines, saved, *services.portfolio);
}

void TradingEngine::_restore_positions_from_account(const Json& positions) {
    if (positions.empty()) return;
    const std::vector<PlannedRow> plan =
        plan_restore(positions, holdings_of(impl_->services.portfolio->get_summary()));
    std::vector<portfolio::service::Position> rows;
    bool warned = false;
    for (const PlannedRow& row : plan) {
        if (row.stated.bare && !warned) {
            log_line("[WARN] Account file holds a bare quantity for " + row.symbol +
                     "; its average cost is taken as 0.0");
            warned = true;
        }
        if (row.qty == 0.0) continue;
        // Each line tells whether the store held the symbol; the lines stand
        // even when the write below fails.
        log_line(std::string(row.held ? "Updated position: " : "Restored position: ") + row.symbol + " x " +
                 format_figure(row.qty, ".0f") + " @ " + format_figure(row.stated.avg_cost, ".2f"));
        // A position the store already holds as the file does is not
        // written again: a start beside another process's write lock then
        // needs no write at all.
        if (row.write) rows.push_back({row.symbol, row.qty, row.stated.avg_cost});
    }
    if (!rows.empty()) {
        start_write("Restoring the account file's positions into the portfolio store", impl_->state,
                    impl_->services.portfolio, [&] { impl_->services.portfolio->upsert_positions(rows); });
    }
    log_line("Restored " + std::to_string(positions.size()) + " positions from account state");
}

bool TradingEngine::_check_color_support() const {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return false;
    const char* term = std::getenv("TERM");
    if (term && std::string_view(term) == "dumb") return false;
    return norvik::utils::logger::console_is_interactive();
}

std::string TradingEngine::_colorize(std::string_view text, std::string_view color) const {
    return colorize(text, color, impl_->state.supports_color);
}

void TradingEngine::_validate_data_source() {
    if (impl_->bar_close_road && impl_->state.trading_mode == TradingMode::LIVE) {
        const data::bar_stream_feed::BarStreamFeed& feed = impl_->bar_close_road->feed();
        if (feed.mode() != TradingMode::LIVE)
            norvik::utils::logger::get_logger("norvik.trader_core.execution.cycle_engine")
                ->warn("BarStreamFeed mode is {}, but engine is in LIVE mode. This may cause issues.",
                       std::string(data::run_mode::value(feed.mode())));
        log_line("✅ Data source validation passed: WebSocket-only mode confirmed");
    } else if (impl_->state.trading_mode == TradingMode::LIVE) {
        throw RuntimeError(
            "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but BarStreamFeed is not being used. "
            "LIVE mode cannot use REST-based data sources.");
    }
}

std::vector<Json> TradingEngine::metrics_history() const {
    return impl_->state.metrics_history.snapshot();
}

void TradingEngine::stop() {
    if (!impl_->state.is_running.exchange(false)) return;
    // Wakes the wait between polling cycles (safe from any thread).
    if (impl_->state.stop_event) impl_->state.stop_event->set();
    // The rest touches loop state: run it on the loop when the caller is on
    // another thread while the loop runs, and wait for it there.
    if (impl_->loop.executor && impl_->loop.thread.load() != std::thread::id() && impl_->loop.thread.load() != std::this_thread::get_id()) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        auto self = shared_from_this();
        boost::asio::post(*impl_->loop.executor, [self, done] {
            try {
                self->stop_steps();
                done->set_value();
            } catch (...) {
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

void TradingEngine::note_stop_signal(core::Duration at) noexcept { impl_->state.stop_request->request(at); }

void TradingEngine::stop_steps() {
    if (impl_->state.stopped_once.exchange(true)) return;
    // The session is the engine's (started at its construction) and ends
    // once; the books are saved at every stop.
    for (std::atomic<bool>* mark :
         {&stop_marks_.account_file_writing, &stop_marks_.account_file_saved, &stop_marks_.account_save_recorded,
          &stop_marks_.finished}) {
        mark->store(false);
    }
    stop_marks_.begun = true;
    // The stop is an occasion of the store of its own (save_account_at_stop).
    impl_->services.step_occasion.reset();
    impl_->road->stop_revaluation();
    impl_->backend->stop_account_updates();
    // Each step under its own guard, so that a failing summary never loses
    // the account state.
    try {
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
    if (impl_->services.session_keeper) {
        const std::lock_guard<std::timed_mutex> lock(session_end_mutex_);
        try {
            if (!stop_marks_.session_ended) {
                impl_->services.session_keeper->end_session();
                stop_marks_.session_ended = true;
            }
            log_line("Session ended: " + (impl_->services.session_keeper->current_session() ? impl_->services.session_keeper->current_session()->session_id : std::string()));
        } catch (const std::exception& e) {
            log_line(std::string("Warning: Could not end session: ") + e.what());
        }
    }
    try {
        save_account_at_stop(impl_->state, impl_->services, stop_marks_);
    } catch (const std::exception& e) {
        log_line(std::string("Failed to save account state on stop: ") + e.what());
    }
    try {
        if (impl_->services.telemetry) impl_->services.telemetry->close();
    } catch (const std::exception&) {
    }
    stop_marks_.finished = true;
}

StopProgress TradingEngine::stop_progress() const noexcept {
    return StopProgress{.begun = stop_marks_.begun,
                        .has_session = impl_->services.session_keeper != nullptr,
                        .session_ended = stop_marks_.session_ended,
                        .account_file_writing = stop_marks_.account_file_writing,
                        .account_file_saved = stop_marks_.account_file_saved,
                        .account_save_recorded = stop_marks_.account_save_recorded,
                        .finished = stop_marks_.finished,
                        .account_file = impl_->services.account_book ? impl_->services.account_book->account_file()
                                                                     : std::filesystem::path()};
}

bool TradingEngine::end_session_now() {
    if (!impl_->services.session_keeper) return false;
    // The stop holds the lock while it records the end; one that takes
    // longer than this is stuck, and the quit goes on without it.
    std::unique_lock<std::timed_mutex> lock(session_end_mutex_, std::chrono::milliseconds(500));
    if (!lock.owns_lock() || stop_marks_.session_ended) return false;
    impl_->services.session_keeper->end_session();
    stop_marks_.session_ended = true;
    return true;
}

}  // namespace norvik::trader_core::execution::cycle_engine
