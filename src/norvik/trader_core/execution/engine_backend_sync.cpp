// Backend synchronisation of the polling road: backend executions folded into
// the paper portfolio, the report of orders staged at the backend, the
// account-update listener and the reconciliation with the bot's backend state.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include "norvik/client.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/peer_text.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using norvik::utils::logger::log_line;

namespace {

// The aware ISO 8601 time of `object[key]` in UTC; none when it is missing,
// not text, unreadable or naive.
std::optional<core::DateTime> backend_time(const Json& object, const char* key) {
    const auto field = object.find(key);
    if (field == object.end() || !field->is_string()) return std::nullopt;
    const std::optional<core::DateTime> at = core::DateTime::parse_iso(field->get<std::string>());
    if (!at || !at->is_aware()) return std::nullopt;
    return at->to_utc();
}

// `marker` becomes `at` unless it is later already.
void move_forward(std::optional<core::DateTime>& marker, const core::DateTime& at) {
    if (!marker || at > *marker) marker = at;
}

// A backend value read as a real number: a JSON number, or text that spells
// one (as Python's float() reads it, "nan" and "inf" included). Booleans
// count as 1 and 0. TypeError for null, lists and objects; ValueError for
// other text.
double backend_real(const Json& value, std::string_view field) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (const auto read = core::parse_decimal(text, core::kLenientDecimal)) return *read;
        throw ValueError("could not convert string to float: " + core::peer_text_for_log(text) + " (" +
                         std::string(field) + ")");
    }
    throw TypeError(std::string(field) + " must be a number, not '" + core::json::type_name(value) + "'");
}

// The text form of a backend value in a console line: text as it is
// (control characters removed), null "None", numbers in their shortest form.
std::string backend_text(const Json& value) {
    std::string text;
    if (value.is_string())
        text = value.get<std::string>();
    else if (value.is_null())
        text = "None";
    else if (value.is_boolean())
        text = value.get<bool>() ? "True" : "False";
    else if (value.is_number_float())
        text = core::repr_double(value.get<double>());
    else
        text = core::json::dump_line(value);
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (!(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) out += c;
    return out;
}

// What a backend execution applies, or why it cannot be applied.
struct UsableExecution {
    std::string reason;  // empty when usable
    std::string symbol;
    std::string side;  // "BUY" or "SELL"
    double quantity = 0.0;
    double price = 0.0;
};

// Reads the four fields of a backend execution (an object). A missing field,
// a symbol that is empty or neither text nor a number (a number stands for its
// text), an unknown side and a quantity or price that is not a finite number
// above 0 (null, a list or an object included) each make it unusable, with
// the first such reason.
UsableExecution read_execution(const Json& execution) {
    UsableExecution out;
    for (const char* key : {"symbol", "quantity", "price", "side"}) {
        if (!execution.contains(key)) {
            out.reason = std::string("missing ") + key;
            return out;
        }
    }
    const Json& symbol = execution.at("symbol");
    if (!symbol.is_string() && !symbol.is_number()) {
        out.reason = "symbol " + backend_text(symbol) + " is not a text";
        return out;
    }
    out.symbol = symbol.is_string() ? symbol.get<std::string>() : backend_text(symbol);
    if (out.symbol.empty()) {
        out.reason = "empty symbol";
        return out;
    }
    const Json& side = execution.at("side");
    out.side = side.is_string() ? core::ascii_upper(side.get<std::string>()) : "";
    if (out.side != "BUY" && out.side != "SELL") {
        out.reason = "unknown side " + backend_text(side);
        return out;
    }
    for (auto [field, target] : {std::pair{"quantity", &out.quantity}, std::pair{"price", &out.price}}) {
        const Json& value = execution.at(field);
        double read = NAN;
        try {
            read = backend_real(value, field);
        } catch (const ValueError&) {
        } catch (const TypeError&) {
        }
        if (!(std::isfinite(read) && read > 0)) {
            out.reason = std::string(field) + " " + backend_text(value) + " is not a finite number above 0";
            return out;
        }
        *target = read;
    }
    return out;
}

// A cancellation, also when it reached both waits of a race at once.
bool is_cancelled(const std::exception& e) {
    if (core::is_cancellation(e)) return true;
    const auto* both = dynamic_cast<const boost::asio::multiple_exceptions*>(&e);
    return both && core::is_cancellation(both->first_exception());
}

}  // namespace

// ---- Backend executions --------------------------------------------------------

boost::asio::awaitable<void> TradingEngine::_sync_positions_with_backend() {
    if (!backend_client_) co_return;
    bool applied_any = false;
    try {
        // The marker is the latest execution applied or skipped; a run starts from
        // the store's, so that a restart never asks for what it already holds.
        if (!last_sync_time_) last_sync_time_ = portfolio_->last_execution_time();
        // Likewise the time of the backend cash the store holds (an
        // ACCOUNT_UPDATE or the start-up reconciliation, maybe in an earlier run).
        if (!account_cash_as_of_) account_cash_as_of_ = portfolio_->cash_as_of();
        std::optional<std::string> since;
        if (last_sync_time_) since = last_sync_time_->to_utc().isoformat();
        const Json executions = backend_client_->get_order_executions(since, 100, last_sync_id_);
        if (executions.is_null()) co_return;
        if (!executions.is_array())
            throw TypeError(std::string("executions must be a list, not '") + core::json::type_name(executions) + "'");
        if (executions.empty()) co_return;
        log_line("Syncing " + std::to_string(executions.size()) + " executions from backend...");
        for (const Json& execution : executions) {
            if (!execution.is_object()) {
                log_line("Skipped backend execution without id: not an object but '" +
                         std::string(core::json::type_name(execution)) + "'");
                continue;
            }
            portfolio::service::BackendExecution identity;
            if (const auto id = execution.find("execution_id"); id != execution.end() && !id->is_null())
                identity.execution_id = id->is_string() ? id->get<std::string>() : core::json::dump_line(*id);
            if (const auto at = execution.find("executed_at"); at != execution.end() && at->is_string())
                identity.executed_at = core::DateTime::parse_iso(at->get<std::string>());
            // Applied after an ACCOUNT_UPDATE that counted it: the cash is right already.
            identity.cash_settled = account_cash_as_of_ && identity.executed_at && identity.executed_at->is_aware() &&
                                    identity.executed_at->to_utc() <= *account_cash_as_of_;
            const std::string label = identity.execution_id ? backend_text(Json(*identity.execution_id)) : "without id";

            const UsableExecution usable = read_execution(execution);
            if (!usable.reason.empty()) {
                // A bad execution never becomes good: skipped, and the marker
                // passes it so that it is not asked for again.
                log_line("Skipped backend execution " + label + ": " + usable.reason);
                pass_marker(identity);
                continue;
            }
            const bool applied = usable.side == "BUY"
                                     ? portfolio_->buy(usable.symbol, usable.quantity, usable.price, identity)
                                     : portfolio_->sell(usable.symbol, usable.quantity, usable.price, identity);
            // Applied now or held by the store already: either way done.
            applied_any = applied_any || applied;
            pass_marker(identity);
        }
        if (applied_any) _save_account();
        log_line("Portfolio synced with backend executions.");
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        if (core::is_cancellation(e)) throw;
        log_line(std::string("Failed to sync with backend: ") + e.what());
        // What was applied stays applied, and the account file follows it.
        if (applied_any) {
            try {
                _save_account();
            } catch (const std::exception&) {
            }
        }
    }
    co_return;
}

void TradingEngine::pass_marker(const portfolio::service::BackendExecution& execution) {
    if (!execution.executed_at || !execution.executed_at->is_aware()) return;
    const core::DateTime at = execution.executed_at->to_utc();
    // The backend's order: by time, then by id as text (no id first).
    const bool later = !last_sync_time_ || at > *last_sync_time_ ||
                       (at == *last_sync_time_ && execution.execution_id &&
                        (!last_sync_id_ || *execution.execution_id > *last_sync_id_));
    if (!later) return;
    last_sync_time_ = at;
    last_sync_id_ = execution.execution_id;
}

// ---- Orders staged at the backend ----------------------------------------------

void TradingEngine::_process_backend_queued_orders(const Json& queued_orders, const core::DateTime& now) {
    (void)now;
    if (!core::json::truthy(queued_orders)) return;
    log_line("ℹ️ Found " + std::to_string(queued_orders.size()) + " queued order(s) from backend:");
    for (const Json& order : queued_orders) {
        if (!order.is_object())
            throw TypeError(std::string("a queued order must be an object, not '") + core::json::type_name(order) + "'");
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

boost::asio::awaitable<void> TradingEngine::_account_update_listener_loop() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto self = shared_from_this();  // the task may outlive its caller's reference
    const EngineConfig& cfg = *config_;
    if (!account_update_stop_event_) account_update_stop_event_ = std::make_shared<core::Event>(clock_);
    const std::shared_ptr<core::Event> stop = account_update_stop_event_;
    const std::string token = cfg.api_token.value_or("None");
    const std::string account_id = cfg.account_id.value_or("None");
    // The URL carries the token: it never reaches a line, and neither does
    // its redacted form (error texts name it).
    const std::string url = client::account_updates_url(cfg.backend_url.value_or(""), token, account_id);
    const std::string shown_url = core::http::redact_url(url);
    const std::vector<std::string> secrets = {token, core::http::percent_encode(token), url};
    auto redacted = [&](std::string text) {
        for (std::size_t at; !shown_url.empty() && (at = text.find(shown_url)) != std::string::npos;)
            text.replace(at, shown_url.size(), "the account-update stream");
        return core::peer_text_for_log(text, secrets);
    };
    double backoff = 1.0;

    while (!stop->is_set()) {
        std::string failure;
        try {
            core::WebSocketOptions options;
            options.ping_interval = std::chrono::seconds(30);
            std::unique_ptr<core::WebSocket> ws = co_await core::WebSocket::connect(url, options, clock_);
            backoff = 1.0;
            log_line("🔔 ACCOUNT_UPDATE listener connected | account_id=" + account_id);
            while (!stop->is_set()) {
                // One receive stays outstanding inside the connection; the
                // time-out and the stop event only end this wait for it.
                auto frame_wait = ws->receive(kAccountReceiveTimeout);
                auto stop_wait = stop->wait();
                std::variant<core::WebSocketEvent, std::monostate> got =
                    co_await (std::move(frame_wait) || std::move(stop_wait));
                if (got.index() == 1) break;
                core::WebSocketEvent event = std::move(std::get<0>(got));
                if (event.kind == core::WebSocketEvent::Kind::timeout) continue;
                if (event.is_end()) throw ConnectionError(event.data);
                const std::optional<Json> message = core::json::try_parse(event.data);
                if (!message || !message->is_object()) continue;
                const auto kind = message->find("event");
                if (kind == message->end() || *kind != "ACCOUNT_UPDATE") continue;
                apply_account_update(*message);
            }
            co_await ws->close(kAccountCloseTimeout);
            co_return;
        } catch (const core::Interrupt&) {
            co_return;
        } catch (const std::exception& e) {
            if (is_cancelled(e)) co_return;
            failure = e.what();
        }
        if (stop->is_set()) co_return;
        log_line("⚠️ ACCOUNT_UPDATE listener error: " + redacted(failure) + ". Reconnecting in " +
                 format_figure(backoff, ".1f") + "s");
        co_await clock_->async_sleep_for(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(backoff)));
        backoff = std::min(backoff * 2, kAccountMaxBackoff);
    }
}

void TradingEngine::apply_account_update(const Json& message) {
    const auto field = message.find("new_cash");
    std::optional<double> new_cash;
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
        portfolio_->settle_cash(*new_cash, *at);
        move_forward(account_cash_as_of_, *at);
    } else {
        portfolio_->overwrite_cash(*new_cash);
    }
    try {
        _save_account();
    } catch (const std::exception&) {
        // The cash stays overwritten; the next save writes it.
    }
    log_line("💰 ACCOUNT_UPDATE received | new_cash=" + format_figure(*new_cash, ",.0f"));
}

// ---- Reconciliation with the bot's backend state -------------------------------

void TradingEngine::_sync_portfolio_from_backend() {
    const EngineConfig& cfg = *config_;
    if (cfg.local_mode) {
        log_line("📁 Local mode: Skipping backend sync (using local files only)");
        return;
    }
    if (!given(cfg.backend_url) || !given(cfg.api_token)) {
        log_line("⚠️ Warning: No backend configured, skipping portfolio sync");
        return;
    }
    try {
        log_line("🔄 Syncing portfolio from backend state...");
        Json state;
        try {
            // A client of its own for this one request: TLS verified,
            // redirects off, the token only in its header.
            client::ArdentOptions options;
            options.bot_id = bot_id_;
            options.api_token = *cfg.api_token;
            options.backend_url = *cfg.backend_url;
            options.timeout = std::chrono::seconds(30);
            options.clock = clock_;
            client::Ardent http(std::move(options));
            try {
                const std::string url = http.base_url() + client::fill_path(client::Endpoints::bot_state, bot_id_);
                const core::http::Response response = http.reader().get(
                    url, {},
                    {{std::string(client::Endpoints::token_header), *cfg.api_token},
                     {std::string(client::Endpoints::trading_mode_header), std::string(client::Endpoints::trading_mode)}});
                response.raise_for_status();
                state = response.json();
            } catch (...) {
                http.close();
                throw;
            }
            http.close();
        } catch (const core::Interrupt&) {
            throw;
        } catch (const std::exception& e) {
            log_line(std::string("⚠️ Warning: Could not fetch state from backend: ") + e.what());
            log_line("Continuing with local initial cash");
            return;
        }
        if (!state.is_object())
            throw TypeError(std::string("the backend state must be an object, not '") + core::json::type_name(state) + "'");
        const double initial_cash = portfolio_->initial_cash();
        const auto cash_field = state.find("cash");
        const double backend_cash = cash_field == state.end() ? initial_cash : backend_real(*cash_field, "cash");
        const auto equity_field = state.find("equity");
        const double backend_equity = equity_field == state.end() ? backend_cash : backend_real(*equity_field, "equity");
        const auto positions_field = state.find("positions");
        const Json positions = positions_field == state.end() ? Json::array() : *positions_field;
        // A figure that is no finite number would turn cash and baselines
        // into NaN: the sync fails instead.
        if (!std::isfinite(backend_cash) || !std::isfinite(backend_equity))
            throw ValueError("the backend's cash and equity must be finite numbers");
        const double difference = backend_cash - portfolio_->get_summary().cash;
        // The state's time (when it gives one) marks the executions its cash
        // holds, as an ACCOUNT_UPDATE's does.
        const std::optional<core::DateTime> as_of =
            cash_field == state.end() ? std::nullopt : backend_time(state, "updated_at");
        if (std::fabs(difference) > 0.01) {
            if (as_of) {
                portfolio_->settle_cash(backend_cash, *as_of);
            } else {
                portfolio_->apply_cash_adjustment(difference);
            }
            log_line("💰 Adjusted cash by " + format_figure(difference, "+,.0f") + " to match backend");
            // The account file follows the store.
            _save_account();
        } else if (as_of) {
            portfolio_->settle_cash(portfolio_->get_summary().cash, *as_of);
        }
        if (as_of) move_forward(account_cash_as_of_, *as_of);
        if (!positions.is_array() && !positions.is_object())
            throw TypeError(std::string("object of type '") + core::json::type_name(positions) + "' has no len()");
        log_line("✅ Synced from backend: Equity=Rs." + format_figure(backend_equity, ",.0f") + ", Cash=Rs." +
                 format_figure(backend_cash, ",.0f") + ", " + std::to_string(positions.size()) + " position(s)");
        initial_equity_ = backend_equity;
        session_start_equity_ = backend_equity;
    } catch (const core::Interrupt&) {
        throw;
    } catch (const std::exception& e) {
        log_line(std::string("⚠️ Warning: Failed to sync from backend: ") + e.what());
        log_line("Continuing with local state");
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
