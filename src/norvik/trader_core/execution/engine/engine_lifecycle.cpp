// Engine construction, console colour and stop. The start's record rule
// (which record of the bot's book the start takes) is start_records.cpp, the
// account save account_save.cpp.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>

#include <boost/asio/post.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
#include "norvik/trader_core/execution/engine/start_records.hpp"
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
    // A refusal of a housekeeping write after the signal, while the run
    // still runs, comes before the stop, which records the account save
    // itself; one before the run (its start) is written again by the run.
    services.housekeeping.follow_stop(
        [&state] { return state.is_running.load() && state.stop_request->requested(); });
    services.after_fill_commit = options.after_fill_commit;
    services.spawn = [this](boost::asio::awaitable<void> body) { return spawn_task(std::move(body)); };
    services.spawn_self_held = [this](boost::asio::awaitable<void> body) {
        return spawn_task(std::move(body), false);
    };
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

void TradingEngine::restore_account(const std::shared_ptr<PortfolioService>& handed) {
    restore_start_records(impl_->state, impl_->services, handed);
}

void TradingEngine::_restore_positions_from_account(const Json& positions) {
    restore_positions(impl_->state, impl_->services, positions);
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
    impl_->services.housekeeping.stop_began();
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
    const core::Duration stop_begun = impl_->state.clock->monotonic();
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
    // A revaluation publish under way (a push over a network) is given until
    // the stop's save bound to hand its pass back, so that a loop ended
    // right after the stop (a program's own, awaiting its run) is not reached
    // by it; a blocking run's end waits further (Trader::run_sim_trading).
    // The sinks then close without waiting for it.
    const core::Duration publish_deadline =
        impl_->state.stop_request->signalled_at().value_or(stop_begun) + core::run_bounds::kStopSaveBound;
    impl_->services.publishes->wait_none(*impl_->state.clock, publish_deadline);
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

bool TradingEngine::revaluation_ended() const noexcept {
    // Only the bar-close road's publishes leave the loop.
    return !impl_->bar_close_road || impl_->bar_close_road->revaluation_ended();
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
