// The paper-trading run of Trader: its set-up (credential, backend URL, token, store
// claim, log folder, data service, sizing, dashboard) and the run, awaited or blocking.
// Touches the Trader and its engine; its stop and process rules: trader_stop.cpp, trader_run_rules.cpp.
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvik/auth.hpp"
#include "norvik/config.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/event.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/strategy_bridge.hpp"
#include "norvik/trader.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_detail.hpp"
#include "norvik/trader_run_rules_detail.hpp"
#include "norvik/trader_stop_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader {

namespace {

namespace ce = trader_core::execution::cycle_engine;
namespace feed_ns = data::bar_stream_feed;

// Set while run_sim_trading runs its loop on this thread.
thread_local bool t_in_run_loop = false;

// A run given up on keeps its loop, its engine and (through the engine) the
// strategy objects and the bot's books for the process's life: another run
// of the same Trader would share them with that run.
constexpr const char* kRunGivenUp =
    "Cannot run paper trading again: this Trader gave up waiting for its last run to stop, whose engine is kept "
    "as it was.";

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

using detail::env_value;
using detail::run_end_hook;
// The process-wide rules a run holds (trader_run_rules.cpp).
using detail::add_stop_signals;
using detail::PaperRunRules;
// The blocking run's stop (trader_stop.cpp).
using detail::arm_stop_watch;
using detail::await_revaluation_end;
using detail::keep_abandoned_run;
using detail::RunLoopState;
using detail::stop_abandoned_run;
using detail::StopWatchThread;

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

// A run awaited on its program's own loop: awaits the engine's main loop as
// await_main_loop does, with the program's cancellation passed on to it, and
// from the moment the cancellation comes the stop's waits are shown
// (`stop_lines`, which the caller keeps until its own end: the engine's stop
// runs both within the main loop and after it). The main loop awaits on a
// cancellation slot of its own, so that this coroutine's stays this one's.
boost::asio::awaitable<std::exception_ptr> await_main_loop_showing_stop(
    std::shared_ptr<TradingEngine> engine, std::optional<std::int64_t> max_cycles,
    std::optional<detail::AwaitedStopLines>& stop_lines, std::function<std::shared_ptr<TradingEngine>()> engine_of_run) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    // Awaited with no cancellation slot: nothing can cancel it.
    if (!state.slot().is_connected()) co_return co_await await_main_loop(std::move(engine), max_cycles);
    const std::thread::id loop_thread = std::this_thread::get_id();
    const auto show_stop = [&] {
        if (stop_lines) return;
        try {
            stop_lines.emplace(loop_thread, engine_of_run);
        } catch (const std::exception&) {
            // No thread to look from: the stop goes on without its lines.
        }
    };
    if (state.cancelled() != boost::asio::cancellation_type::none) show_stop();
    boost::asio::cancellation_signal main_loop_cancel;
    state.slot().assign([&](boost::asio::cancellation_type type) {
        show_stop();
        main_loop_cancel.emit(type);
    });
    std::exception_ptr held;
    try {
        held = co_await boost::asio::co_spawn(
            executor, await_main_loop(std::move(engine), max_cycles),
            boost::asio::bind_cancellation_slot(main_loop_cancel.slot(), boost::asio::use_awaitable));
    } catch (const std::exception& e) {
        // Cancelled before the main loop began: as a cancellation within it.
        if (!core::is_cancellation(e)) held = std::current_exception();
    }
    state.slot().clear();
    co_return held;
}

}  // namespace

void detail::run_end_hook(const std::shared_ptr<strategy::Strategy>& user) {
    if (!user) return;
    try {
        user->on_end();
    } catch (const core::Interrupt&) {
        throw;
    } catch (...) {
    }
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
    // ends (its frame destroyed included). Inside run_sim_trading, whose
    // rules hold SIGPIPE's for its whole call, this coroutine's do not: a
    // run given up on is kept, never resumed, and would keep it for good.
    const PaperRunRules run_rules(/*sigpipe=*/!t_in_run_loop);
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
    // Cancelled on the program's own loop, the stop shows its waits as a
    // blocking run's does (that one's own watch tells of its stop), until
    // this coroutine's end.
    std::optional<detail::AwaitedStopLines> stop_lines;
    const std::exception_ptr held =
        t_in_run_loop ? co_await await_main_loop(engine, options.max_cycles)
                      : co_await await_main_loop_showing_stop(engine, options.max_cycles, stop_lines,
                                                              [this] { return this->engine(); });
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
