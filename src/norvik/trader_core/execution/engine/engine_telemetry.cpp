// Sink set, backend log hook, system events, report records and the
// forwarders to the telemetry reporter.
#include <algorithm>
#include <string>

#include "norvik/client.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_impl.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/reporters/telemetry_report.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using detail::given;
using detail::joined;

using norvik::utils::logger::log_line;

namespace {

// A URL for the console: no userinfo, no query.
std::string printable_url(const std::string& url) {
    std::string out = url;
    // The query and fragment go first, so that a slash or an @ inside them cannot mislead the
    // searches below.
    const std::size_t q = out.find_first_of("?#");
    if (q != std::string::npos) out.erase(q);
    const std::size_t scheme = out.find("://");
    if (scheme != std::string::npos) {
        const std::size_t host = scheme + 3;
        const std::size_t slash = out.find('/', host);
        // Looks for the last @ before the path begins, so a password that itself holds an @ is cut
        // whole and an @ in the path stays. After the scheme, u:p@host/x?k=1 prints as host/x.
        const std::size_t at = out.rfind('@', slash == std::string::npos ? out.size() : slash);
        // rfind can run back past the scheme, hence the test that the @ lies in the host part.
        if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
    }
    return out;
}

}  // namespace

std::string TradingEngine::_determine_strategy_name(const strategies::base::BaseStrategy& strategy) {
    return strategy.class_name();
}

void TradingEngine::_build_telemetry(const std::shared_ptr<telemetry::TelemetrySink>& handed,
                                     const telemetry::InProcessPush& in_process_push) {
    // A handed sink replaces the whole set: no session is started, no file sink is made and the
    // backend link is given no client here.
    if (handed) {
        impl_->services.telemetry = handed;
        return;
    }
    const EngineConfig& cfg = *impl_->state.config;
    std::vector<std::shared_ptr<telemetry::TelemetrySink>> sinks;
    const std::filesystem::path log_dir = impl_->state.rooted(cfg.log_dir);
    impl_->services.session_keeper = std::make_shared<session_keeper::SessionKeeper>(impl_->state.bot_id, log_dir);
    const std::string mode = cfg.warm_start ? "live-warm" : "paper-live";
    // A missing and a zero initial_cash both open the session with 1000000.0; a value such as
    // 250000 is kept.
    const double initial_cash = cfg.initial_cash && *cfg.initial_cash != 0.0 ? *cfg.initial_cash : 1000000.0;
    Json session_config = Json::object();
    session_config["cycle_minutes"] = cfg.cycle_minutes;
    session_config["position_notional"] = cfg.position_notional;
    session_config["warm_start"] = cfg.warm_start;
    // Must come before the log line below, which reads the id of the current session.
    impl_->services.session_keeper->start_session(mode, initial_cash, impl_->state.symbols, session_config);
    log_line("[" + impl_->state.bot_id + "] Started session: " + impl_->services.session_keeper->current_session()->session_id);
    // The session and file sinks are part of the set whichever transport is chosen below.
    sinks.push_back(std::make_shared<telemetry::SessionTelemetry>(impl_->services.session_keeper, impl_->state.bot_id));
    sinks.push_back(std::make_shared<telemetry::FileTelemetry>(log_dir, impl_->state.bot_id));
    std::shared_ptr<client::BackendClient> client_out;
    // An in-process push wins over a configured backend: with both given, no relay is built and
    // client_out stays null.
    if (in_process_push) {
        log_line("[" + impl_->state.bot_id + "] Using CallbackTelemetry (dashboard mode)");
        sinks.push_back(std::make_shared<telemetry::CallbackTelemetry>(in_process_push));
    } else if (given(cfg.backend_url) && given(cfg.api_token) && !cfg.local_mode) {
        log_line("[" + impl_->state.bot_id + "] ✓ Initializing BackendRelayTelemetry");
        log_line("[" + impl_->state.bot_id + "]   Backend URL: " + printable_url(*cfg.backend_url));
        // The token is a secret: only its length is shown.
        log_line("[" + impl_->state.bot_id + "]   Token: set (" + std::to_string(cfg.api_token->size()) + " chars)");
        client::TelemetryClientOptions options;
        options.bot_id = impl_->state.bot_id;
        options.api_token = *cfg.api_token;
        options.account_id = cfg.account_id;
        options.backend_url = *cfg.backend_url;
        options.user_id = cfg.user_id;
        options.use_jwt_auth = cfg.use_jwt_auth;
        // The client and the relay run on the engine's clock, so their times follow the run's.
        options.clock = impl_->state.clock;
        auto relay_client = std::make_shared<client::TelemetryClient>(options);
        auto relay = std::make_shared<telemetry::BackendRelayTelemetry>(relay_client, impl_->state.clock);
        // A trade the backend accepted is not sent again at the next start.
        relay->on_trade_acknowledged([store = std::weak_ptr<PortfolioService>(impl_->services.portfolio)](std::int64_t trade_id) {
            // The store is held weakly, so the relay does not keep it alive; an acknowledgement
            // that comes after the store is gone is dropped.
            if (auto held = store.lock()) held->mark_trade_reported(trade_id);
        });
        sinks.push_back(relay);
        // The relay and the backend link share this one client.
        client_out = relay_client;
        log_line("[" + impl_->state.bot_id + "] ✓ Backend telemetry ready - will push to " + printable_url(*cfg.backend_url));
    } else if (cfg.local_mode) {
        log_line("[" + impl_->state.bot_id + "] 📁 Local mode: Using local files only (no backend)");
    } else {
        // Reached with local mode off and the URL or the token absent; the line shows which of
        // them is missing, the token only as True or False.
        log_line("[" + impl_->state.bot_id + "] ⚠ WARNING: No backend telemetry (backend_url=" +
                 (cfg.backend_url ? printable_url(*cfg.backend_url) : std::string("None")) +
                 ", token=" + (given(cfg.api_token) ? "True" : "False") + ")");
    }
    // The log hook searches this composite for the relay, so the set has to be built before the
    // hook.
    impl_->services.telemetry = std::make_shared<telemetry::CompositeTelemetry>(std::move(sinks));
    // Called with null too, when the set has no relay.
    impl_->backend->set_client(client_out);
}

utils::sim_trading_logger::BackendHook TradingEngine::_build_backend_log_hook() {
    // Without a backend client there is no hook at all, and the caller gets an empty function.
    if (!backend_client()) return nullptr;
    std::shared_ptr<client::BackendClient> client = backend_client();
    std::string bot = impl_->state.bot_id;
    // Trade reports go through the relay, which sends them until the
    // backend accepts them.
    std::shared_ptr<telemetry::BackendRelayTelemetry> relay;
    // A handed sink that is no composite leaves the relay null; trade logs then go through
    // log_event like the other streams.
    if (auto composite = std::dynamic_pointer_cast<telemetry::CompositeTelemetry>(impl_->services.telemetry)) {
        for (const auto& sink : composite->sinks())
            if (auto found = std::dynamic_pointer_cast<telemetry::BackendRelayTelemetry>(sink)) relay = found;
    }
    // Captures the client, the name and the relay, but not the engine, so the hook stays usable
    // after the engine is gone.
    return [client, bot, relay](const std::string& level, const std::string& message, const Json& context,
                                const std::string& stream) {
        // Returns here so that a trade taken by the relay is not sent a second time through
        // log_event.
        if (relay && stream == "trades") return relay->report_trade(level, message, context);
        try {
            client->log_event(message, level, context, stream);
        } catch (const std::exception& e) {
            // A failed push is reported on the console and dropped, so it does not break the step
            // that logged the message.
            log_line("[" + bot + "] Failed to push " + stream + " log: " + e.what());
        }
    };
}

void TradingEngine::_log_system_event(const std::string& event, const std::string& message, const std::string& level,
                                      std::optional<Json> context) {
    impl_->services.log_system_event(event, message, level, std::move(context));
}

Json serialize_trade(const EngineState& state, const portfolio::service::Trade& trade) {
    Json out = Json::object();
    out["id"] = trade.id;
    out["timestamp"] = trade.ts.isoformat();
    out["symbol"] = trade.symbol;
    out["side"] = trade.side;
    out["quantity"] = trade.quantity;
    out["price"] = trade.price;
    out["cost"] = trade.cost;
    out["pnl_realized"] = trade.pnl_realized;
    // The store's fees are published under the name "commission".
    out["commission"] = trade.fees;
    out["slippage_bps"] = trade.slippage_bps;
    // The source and the strategy name come from the running engine, not from the trade, so an
    // older trade is published under the current strategy's name.
    out["source"] = state.bot_id;
    out["strategy_name"] = state.strategy_name;
    out["execution_type"] = "average_cost";
    return out;
}

Json TradingEngine::_serialize_trade(const portfolio::service::Trade& trade) const {
    return serialize_trade(impl_->state, trade);
}

PositionsSnapshot positions_snapshot(const EngineState& state, const Json& positions, const PriceMap& prices) {
    // allow_short is read from the shared config at each call, not kept from construction.
    return build_positions_snapshot(positions, prices, state.config->allow_short);
}

PositionsSnapshot TradingEngine::_build_positions_snapshot(const Json& positions, const PriceMap& prices) const {
    return positions_snapshot(impl_->state, positions, prices);
}

std::int64_t current_trade_count(EngineServices& services) {
    try {
        return services.portfolio->trade_count();
    } catch (const std::exception&) {
        // A caller cannot tell this zero from a store that has no trades.
        return 0;
    }
}

std::int64_t TradingEngine::_current_trade_count() { return current_trade_count(impl_->services); }

void TradingEngine::_publish_revaluation_update(const core::DateTime& now, const PriceMap& current_prices) {
    // This is the reporter, not the sink in services.telemetry; the cycle and snapshot forwarders
    // below go the same way.
    impl_->services.reports.telemetry->publish_revaluation(now, current_prices);
}

// ---- Recent trades and cycle reports -----------------------------------------

namespace {

// A trade's number as a real: numbers, and text the decimal reader takes.
double real_of(const Json& value, double fallback) {
    // Null gives the fallback, true gives 1.0 and the text "12.5" gives 12.5. Text that is no
    // number throws; recent_trades catches that and returns an empty array.
    if (value.is_null()) return fallback;
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_string()) {
        const core::DecimalRead read = core::read_decimal(value.get_ref<const std::string&>(), core::kLenientDecimal);
        if (read) return read.value;
        throw ValueError("could not convert string to float: " + core::repr_text(value.get_ref<const std::string&>()));
    }
    throw TypeError(std::string("float() argument must be a string or a number, not '") + value.type_name() + "'");
}

std::optional<core::DateTime> parsed_trade_time(const Json& ts) {
    // A time that is not text gives none; recent_trades then keeps the row without a date test.
    if (!ts.is_string()) return std::nullopt;
    std::string text = ts.get<std::string>();
    // T03:45:00Z becomes T03:45:00+00:00. The search goes on 6 characters later, just past the
    // text put in.
    for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
        text.replace(at, 1, "+00:00");
    return core::DateTime::parse_iso(text);
}

}  // namespace

Json recent_trades(EngineState& state, EngineServices& services, std::optional<std::int64_t> limit) {
    try {
        // A limit of 0 means the same as no limit; the store is then asked for at most 10000
        // trades.
        const bool limited = limit && *limit != 0;
        // The limit reaches the store before the date test. If a limit of 5 brings 5 trades and 2
        // of them are from an earlier day, 3 come back.
        const Json trades = services.portfolio->get_trades(limited ? *limit : 10000);
        if (!trades.is_array() || trades.empty()) return Json::array();
        // Before a start has set the run's date, the exchange date of the clock stands in.
        const core::Date today = state.today_date ? *state.today_date : state.now_tz().date();
        struct Row {
            Json row;
            std::optional<std::int64_t> instant;  // unix micros of a parsed time
        };
        std::vector<Row> rows;
        rows.reserve(trades.size());
        for (const Json& trade : trades) {
            const Json ts = trade.is_object() && trade.contains("ts") ? trade["ts"] : Json("");
            std::optional<core::DateTime> parsed = parsed_trade_time(ts);
            std::optional<std::int64_t> instant;
            if (parsed) {
                // A time without offset is the host-local instant, both for
                // the date test and for the order.
                const core::DateTime aware = parsed->is_naive() ? parsed->with_zone(core::TimeZone::local()) : *parsed;
                // The day is the exchange's: with a zone of +05:30, 20:00 UTC is 01:30 of the next
                // day and counts there. Without a zone the date is compared as written.
                const core::DateTime local = state.local_tz ? aware.to_zone(*state.local_tz) : *parsed;
                if (local.date() != today) continue;
                instant = aware.unix_micros();
            }
            Json row = Json::object();
            // The stored text is published, not the parsed time, so its offset stays as the store
            // gave it.
            row["timestamp"] = ts.is_null() ? Json("") : ts;
            // value() gives its default only for a missing key; a stored null comes back as null
            // and needs the second test.
            row["symbol"] = trade.value("symbol", Json("")).is_null() ? Json("") : trade.value("symbol", Json(""));
            row["side"] = trade.value("side", Json("")).is_null() ? Json("") : trade.value("side", Json(""));
            // The quantity keeps its stored type, while the price and the realized result are
            // turned into reals.
            row["quantity"] = trade.contains("quantity") ? trade["quantity"] : Json(0);
            row["price"] = real_of(trade.value("price", Json(0.0)), 0.0);
            row["pnl_realized"] = real_of(trade.value("pnl_realized", Json(0.0)), 0.0);
            rows.push_back({std::move(row), instant});
        }
        // Parsed times first, as instants; the others after them by their text.
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            // Instants compare correctly across offsets: 09:15+05:30 is 03:45 UTC and sorts before
            // 04:00Z.
            if (a.instant && b.instant) return *a.instant < *b.instant;
            // Just one of the two has an instant here, and that one goes first.
            if (a.instant || b.instant) return a.instant.has_value();
            const Json& ta = a.row["timestamp"];
            const Json& tb = b.row["timestamp"];
            return ta.is_string() && tb.is_string() && ta.get_ref<const std::string&>() < tb.get_ref<const std::string&>();
        });
        Json out = Json::array();
        // The rows are oldest first, so the excess is cut from the front: 8 rows with a limit of 5
        // skip 3. A negative limit turns into a huge size in the cast and skips nothing.
        const std::size_t skip =
            limited && rows.size() > static_cast<std::size_t>(*limit) ? rows.size() - static_cast<std::size_t>(*limit) : 0;
        for (std::size_t i = skip; i < rows.size(); ++i) out.push_back(std::move(rows[i].row));
        return out;
    } catch (const std::exception& e) {
        // Comes before the log line so that a stop is passed on instead of being turned into an
        // empty list.
        detail::rethrow_if_stop(e);
        log_line(std::string("Could not retrieve recent trades: ") + e.what());
        // To the caller a failed read looks the same as a day without trades.
        return Json::array();
    }
}

Json TradingEngine::_get_recent_trades(std::optional<std::int64_t> limit) {
    return recent_trades(impl_->state, impl_->services, limit);
}

void TradingEngine::_publish_cycle(const core::DateTime& ts, const portfolio::metrics::PortfolioMetricsPayload& payload,
                                   const PriceMap& prices, const Json& trades, const Json& batches, double total_fees,
                                   double avg_slippage_bps, const Json& recent_trades) {
    // recent_trades is the parameter here and hides the free function of that name, so the caller
    // must have fetched the trades already.
    impl_->services.reports.telemetry->publish_cycle(ts, payload, prices, trades, batches, total_fees, avg_slippage_bps, recent_trades);
}

void TradingEngine::_publish_snapshot(const core::DateTime& ts, const std::string& status) {
    impl_->services.reports.telemetry->publish_snapshot(ts, status);
}

}  // namespace norvik::trader_core::execution::cycle_engine
