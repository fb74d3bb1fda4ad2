// The engine's backend link: the trading client, backend executions folded
// into the paper portfolio, the report of orders staged at the backend, the
// account-update listener and the reconciliation with the bot's backend state.
#include "norvik/trader_core/execution/backend/backend_link.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "norvik/client.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/execution_sync_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using norvik::utils::logger::log_line;

namespace {

using detail::backend_real;
using detail::backend_text;
using detail::backend_time;

// A cancellation, also when it reached both waits of a race at once.
bool is_cancelled(const std::exception& e) {
    if (core::is_cancellation(e)) return true;
    // When both sides of an || race fail, Asio wraps their errors in multiple_exceptions, so the
    // cancellation has to be looked for inside it. For any other exception the cast gives null and
    // the answer is false.
    const auto* both = dynamic_cast<const boost::asio::multiple_exceptions*>(&e);
    return both && core::is_cancellation(both->first_exception());
}

// The bot's state at the backend (GET of the bot-state path), through a
// client of its own for this one request: TLS verified, redirects off, the
// token only in its header. Failures are raised.
Json fetch_bot_state(const EngineConfig& cfg, const std::string& bot_id, const std::shared_ptr<core::Clock>& clock) {
    // The URL and the token are dereferenced below without a test: sync_portfolio has checked both
    // with given() before it calls.
    client::ArdentOptions options;
    options.bot_id = bot_id;
    options.api_token = *cfg.api_token;
    options.backend_url = *cfg.backend_url;
    options.timeout = std::chrono::seconds(30);
    options.clock = clock;
    client::Ardent http(std::move(options));
    Json state;
    try {
        const std::string url = http.base_url() + client::fill_path(client::Endpoints::bot_state, bot_id);
        const core::http::Response response = http.reader().get(
            url, {},
            {{std::string(client::Endpoints::token_header), *cfg.api_token},
             {std::string(client::Endpoints::trading_mode_header), std::string(client::Endpoints::trading_mode)}});
        // The status is checked before the body is parsed, so an error answer is reported as such
        // and never taken for a state.
        response.raise_for_status();
        state = response.json();
    } catch (...) {
        // Catching everything closes the client on the failure path too, and the bare throw passes
        // the same exception on, so the caller can still tell an Interrupt from an ordinary error.
        http.close();
        throw;
    }
    http.close();
    return state;
}

}  // namespace

// A client handed in here is only stored. It comes into use once build_trading_client has copied
// it to client_; until then sync_positions and is_source_of_truth do not see it.
BackendLink::BackendLink(EngineState& state, EngineServices& services,
                         std::shared_ptr<client::BackendClient> trading_client)
    : state_(state), services_(services), trading_client_(std::move(trading_client)) {}

bool BackendLink::is_source_of_truth() const {
    const EngineConfig& cfg = *state_.config;
    if (cfg.local_mode) return false;
    // All three are needed. A client that was handed in while the URL or token is not configured
    // still serves sync_positions, but does not make the backend the source of truth.
    return detail::given(cfg.backend_url) && detail::given(cfg.api_token) && client_ != nullptr;
}

// ---- The trading client --------------------------------------------------------

void BackendLink::build_trading_client(bool raise_on_failure) {
    const EngineConfig& cfg = *state_.config;
    // A client handed to the constructor wins before the settings are looked at, so it works
    // without a backend URL or token.
    if (trading_client_) {
        client_ = trading_client_;
        log_line("Backend client initialized for " + state_.bot_id);
        return;
    }
    // Missing settings are no failure: this returns quietly even with raise_on_failure, and
    // client_ stays as it was.
    if (!(given(cfg.backend_url) && given(cfg.api_token))) return;
    try {
        client::ArdentOptions options;
        options.bot_id = state_.bot_id;
        options.api_token = *cfg.api_token;
        options.account_id = cfg.account_id;
        options.user_id = cfg.user_id;
        options.backend_url = *cfg.backend_url;
        options.timeout = std::chrono::seconds(5);
        options.use_jwt_auth = cfg.use_jwt_auth;
        client_ = std::make_shared<client::Ardent>(options);
        log_line("Backend client initialized for " + state_.bot_id);
    } catch (const std::exception& e) {
        log_line(std::string("Failed to initialize backend client: ") + e.what());
        // A failed start is raised only when the caller asked for it and the engine is set to warm
        // start. Otherwise the log line is all that happens, and without a client sync_positions
        // does nothing.
        if (raise_on_failure && cfg.warm_start)
            throw RuntimeError(std::string("Warm start requires backend connection but initialization failed: ") +
                               e.what());
    }
}

// ---- Backend executions --------------------------------------------------------

boost::asio::awaitable<void> BackendLink::sync_positions() {
    if (!client_) co_return;
    // The source below holds a plain reference to the client, so this copy keeps the client alive
    // for the whole pull.
    const std::shared_ptr<client::BackendClient> client = client_;
    BackendExecutionSource source(*client);
    // The pull is called without co_await, so the coroutine does not yield while it runs. The
    // callback lets the sync save the account at the point it chooses.
    execution_sync_.pull(source, *services_.portfolio, [this] { save_account(state_, services_); });
    co_return;
}

// ---- Orders staged at the backend ----------------------------------------------

void BackendLink::list_queued_orders(const Json& queued_orders) const {
    if (!core::json::truthy(queued_orders)) return;
    log_line("ℹ️ Found " + std::to_string(queued_orders.size()) + " queued order(s) from backend:");
    for (const Json& order : queued_orders) {
        // Entries are checked one at a time, so a bad one raises after the heading and the orders
        // before it have been logged.
        if (!order.is_object())
            throw TypeError(std::string("a queued order must be an object, not '") + core::json::type_name(order) + "'");
        // The fallback stands in only for an absent key; a key that is present with null goes to
        // backend_text as null. For {"symbol": "ABC", "quantity": 5} the side is shown as UNKNOWN
        // and the time as unknown.
        auto member = [&order](const char* key, Json fallback) {
            const auto it = order.find(key);
            return backend_text(it == order.end() ? fallback : *it);
        };
        const std::string symbol = member("symbol", "UNKNOWN");
        const std::string side = member("side", "UNKNOWN");
        const std::string quantity = member("quantity", 0);
        const std::string submission_time = member("submission_time", "unknown");
        log_line("  - " + side + " " + quantity + " " + symbol + " (scheduled for " + submission_time + ")");
    }
    log_line("✓ Backend will auto-execute these orders when market opens");
    log_line("✓ SDK will sync executions and create positions afterward");
}

// ---- Account updates -----------------------------------------------------------

namespace {

// How long one wait for a frame lasts before the stop event is looked at
// again (the connection stays open).
constexpr std::chrono::seconds kAccountReceiveTimeout{60};
constexpr std::chrono::seconds kAccountCloseTimeout{10};
constexpr double kAccountMaxBackoff = 30.0;

}  // namespace

void BackendLink::start_account_updates() {
    // Each start needs a new event, since one already set would end the new loop at once. It is
    // made before the spawn because the loop takes its own copy when it begins.
    account_update_stop_event_ = std::make_shared<core::Event>(state_.clock);
    account_update_task_ = services_.spawn(account_update_listener_loop());
}

void BackendLink::stop_account_updates() {
    if (!account_update_task_ || account_update_task_->done()) return;
    // The event is set before the cancel, so whatever error the cancel brings up in the loop, the
    // loop finds the stop set and ends instead of reconnecting.
    if (account_update_stop_event_) account_update_stop_event_->set();
    account_update_task_->cancel();
    log_line("⏹️ Stopped ACCOUNT_UPDATE listener");
}

// The outer loop makes one connection per round and the inner loop reads frames from it. A lost
// connection or an error leads to a log line, a pause and the next round; a stop, an Interrupt or
// a cancellation ends the coroutine.
boost::asio::awaitable<void> BackendLink::account_update_listener_loop() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto self = services_.owner.lock();  // the task may outlive its caller's reference
    const EngineConfig& cfg = *state_.config;
    if (!account_update_stop_event_) account_update_stop_event_ = std::make_shared<core::Event>(state_.clock);
    // A later start_account_updates replaces the member, so the loop holds on to the event it was
    // started with.
    const std::shared_ptr<core::Event> stop = account_update_stop_event_;
    const std::string token = cfg.api_token.value_or("None");
    const std::string account_id = cfg.account_id.value_or("None");
    // The URL carries the token: it never reaches a line, and neither does
    // its redacted form (error texts name it).
    const std::string url = client::account_updates_url(cfg.backend_url.value_or(""), token, account_id);
    const std::string shown_url = core::http::redact_url(url);
    // The token is listed both raw and percent-encoded, since inside a URL it may appear in either
    // form.
    const std::vector<std::string> secrets = {token, core::http::percent_encode(token), url};
    auto redacted = [&](std::string text) {
        // Replaces each occurrence of the redacted URL. The empty test matters: find("") matches
        // at once every time, and the loop would never end.
        for (std::size_t at; !shown_url.empty() && (at = text.find(shown_url)) != std::string::npos;)
            text.replace(at, shown_url.size(), "the account-update stream");
        return core::peer_text_for_log(text, secrets);
    };
    double backoff = 1.0;

    while (!stop->is_set()) {
        // The text is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the pause before the next try needs one.
        std::string failure;
        try {
            core::WebSocketOptions options;
            options.ping_interval = std::chrono::seconds(30);
            std::unique_ptr<core::WebSocket> ws = co_await core::WebSocket::connect(url, options, state_.clock);
            // Resetting on a successful connect means that only failures in a row lengthen the
            // pause; a stream that drops after connecting is retried after one second.
            backoff = 1.0;
            log_line("🔔 ACCOUNT_UPDATE listener connected | account_id=" + account_id);
            while (!stop->is_set()) {
                // One receive stays outstanding inside the connection; the
                // time-out and the stop event only end this wait for it.
                auto frame_wait = ws->receive(kAccountReceiveTimeout);
                // The || operator returns as soon as one wait succeeds and cancels the other. The
                // index of the variant tells which: 0 for a frame event, 1 for the stop.
                auto stop_wait = stop->wait();
                std::variant<core::WebSocketEvent, std::monostate> got =
                    co_await (std::move(frame_wait) || std::move(stop_wait));
                // Leaves for the orderly close below, whereas a time-out goes round again on the
                // same connection.
                if (got.index() == 1) break;
                core::WebSocketEvent event = std::move(std::get<0>(got));
                if (event.kind == core::WebSocketEvent::Kind::timeout) continue;
                // The end of the stream is turned into an exception so that it takes the same path
                // as a failed connect: log, pause, reconnect.
                if (event.is_end()) throw ConnectionError(event.data);
                // Frames that are not JSON, not an object or not an ACCOUNT_UPDATE are dropped
                // without a log line and leave the connection open.
                const std::optional<Json> message = core::json::try_parse(event.data);
                if (!message || !message->is_object()) continue;
                const auto kind = message->find("event");
                if (kind == message->end() || *kind != "ACCOUNT_UPDATE") continue;
                apply_account_update(*message);
            }
            // Reached only through the stop event, as the other ways out of the inner loop are
            // exceptions. The time limit keeps an unresponsive peer from holding up the shutdown.
            co_await ws->close(kAccountCloseTimeout);
            co_return;
        } catch (const core::Interrupt&) {
            co_return;
        } catch (const std::exception& e) {
            if (is_cancelled(e)) co_return;
            failure = e.what();
        }
        // A failure that arrives while stopping, such as one from the close above, is neither
        // logged nor retried.
        if (stop->is_set()) co_return;
        log_line("⚠️ ACCOUNT_UPDATE listener error: " + redacted(failure) + ". Reconnecting in " +
                 format_figure(backoff, ".1f") + "s");
        // This pause does not watch the stop event; it is the cancel() in stop_account_updates
        // that cuts it short.
        co_await state_.clock->async_sleep_for(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(backoff)));
        // Doubled after the pause, so repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds,
        // where it stays.
        backoff = std::min(backoff * 2, kAccountMaxBackoff);
    }
}

void BackendLink::apply_account_update(const Json& message) {
    const auto field = message.find("new_cash");
    std::optional<double> new_cash;
    // An absent new_cash and a null one both leave the value empty and are reported as missing.
    if (field != message.end() && !field->is_null()) new_cash = backend_real(*field, "new_cash");
    // A frame without a usable figure would wipe the cash: it is passed over.
    if (!new_cash || !std::isfinite(*new_cash)) {
        log_line("⚠️ ACCOUNT_UPDATE ignored: new_cash is " +
                 std::string(!new_cash ? "missing" : "not a finite number"));
        return;
    }
    // The frame's backend time (when it gives one) marks the executions its
    // cash already holds, so that the execution sync does not charge them
    // again; the store keeps it with the cash, for a restart.
    if (const std::optional<core::DateTime> at = backend_time(message, "timestamp")) {
        services_.portfolio->settle_cash(*new_cash, *at);
        execution_sync_.cash_settled_through(*at);
    } else {
        // Without a time there is nothing to mark as settled, so only the cash changes and the
        // execution sync keeps its earlier mark.
        services_.portfolio->overwrite_cash(*new_cash);
    }
    try {
        save_account(state_, services_);
    } catch (const std::exception&) {
        // The cash stays overwritten; the next save writes it.
    }
    log_line("💰 ACCOUNT_UPDATE received | new_cash=" + format_figure(*new_cash, ",.0f"));
}

// ---- Reconciliation with the bot's backend state -------------------------------

void BackendLink::sync_portfolio() {
    const EngineConfig& cfg = *state_.config;
    if (cfg.local_mode) {
        log_line("📁 Local mode: Skipping backend sync (using local files only)");
        return;
    }
    if (!given(cfg.backend_url) || !given(cfg.api_token)) {
        log_line("⚠️ Warning: No backend configured, skipping portfolio sync");
        return;
    }
    // From here on an Interrupt is the one failure meant for the caller; errors derived from
    // std::exception become warnings and the engine goes on with its local figures.
    try {
        log_line("🔄 Syncing portfolio from backend state...");
        Json state;
        try {
            // The request has a try of its own so that an unreachable backend gets its own message
            // and returns before any local figure is touched.
            state = fetch_bot_state(cfg, state_.bot_id, state_.clock);
        } catch (const core::Interrupt&) {
            throw;
        } catch (const std::exception& e) {
            log_line(std::string("⚠️ Warning: Could not fetch state from backend: ") + e.what());
            log_line("Continuing with local initial cash");
            return;
        }
        if (!state.is_object())
            throw TypeError(std::string("the backend state must be an object, not '") + core::json::type_name(state) + "'");
        const double initial_cash = services_.portfolio->initial_cash();
        const auto cash_field = state.find("cash");
        // Absent figures fall back in a chain, cash to the initial cash and equity to the cash.
        // With an initial cash of 100000, {"cash": 95000} gives an equity of 95000 and {} gives
        // 100000 for both.
        const double backend_cash = cash_field == state.end() ? initial_cash : backend_real(*cash_field, "cash");
        const auto equity_field = state.find("equity");
        const double backend_equity = equity_field == state.end() ? backend_cash : backend_real(*equity_field, "equity");
        const auto positions_field = state.find("positions");
        const Json positions = positions_field == state.end() ? Json::array() : *positions_field;
        // A figure that is no finite number would turn cash and baselines
        // into NaN: the sync fails instead.
        if (!std::isfinite(backend_cash) || !std::isfinite(backend_equity))
            throw ValueError("the backend's cash and equity must be finite numbers");
        // Signed as the correction the local cash needs: 95000 at the backend against 94000 here
        // gives +1000.
        const double difference = backend_cash - services_.portfolio->get_summary().cash;
        // The state's time (when it gives one) marks the executions its cash
        // holds, as an ACCOUNT_UPDATE's does.
        const std::optional<core::DateTime> as_of =
            cash_field == state.end() ? std::nullopt : backend_time(state, "updated_at");
        // Gaps of up to 0.01 count as equal, which spares a correction and a save for rounding
        // noise.
        if (std::fabs(difference) > 0.01) {
            if (as_of) {
                services_.portfolio->settle_cash(backend_cash, *as_of);
            } else {
                // With no time to settle at, the gap is booked as an adjustment and no executions
                // are marked as already held in the cash.
                services_.portfolio->apply_cash_adjustment(difference);
            }
            log_line("💰 Adjusted cash by " + format_figure(difference, "+,.0f") + " to match backend");
            // The account file follows the store.
            save_account(state_, services_);
        } else if (as_of) {
            // The cash already agrees, so the store's own figure is passed back unchanged; the
            // call is made for the time, which still has to be recorded.
            services_.portfolio->settle_cash(services_.portfolio->get_summary().cash, *as_of);
        }
        // Both branches need this, so it follows them: the execution sync must know the mark even
        // when no cash was moved.
        if (as_of) execution_sync_.cash_settled_through(*as_of);
        // Positions are only counted for the log line, not taken over into the portfolio. The cash
        // has already been applied at this point, so a refusal here holds back just the baselines.
        if (!positions.is_array() && !positions.is_object())
            throw TypeError(std::string("object of type '") + core::json::type_name(positions) + "' has no len()");
        log_line("✅ Synced from backend: Equity=Rs." + format_figure(backend_equity, ",.0f") + ", Cash=Rs." +
                 format_figure(backend_cash, ",.0f") + ", " + std::to_string(positions.size()) + " position(s)");
        // The baselines are set last, so a sync that fails earlier leaves the previous ones in
        // place.
        state_.baselines.initial_equity = backend_equity;
        state_.baselines.session_start_equity = backend_equity;
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        log_line(std::string("⚠️ Warning: Failed to sync from backend: ") + e.what());
        log_line("Continuing with local state");
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
