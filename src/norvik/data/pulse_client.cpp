// norvik.data.pulse_client: the tick record, the client's construction and
// attributes, and the tick cache with its REST fallback.

#include "norvik/data/pulse_client.hpp"

#include <cmath>
#include <ostream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "norvik/core/ascii.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/money.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/settings_resolver.hpp"
#include "norvik/data/pulse_client_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::pulse_client {

namespace asio = boost::asio;

// ---------------------------------------------------------------- TickData

namespace {

using detail::member;

}  // namespace

// Passes the default clock on to the overload below, which consults it only when the tick carries
// no "t".
TickData TickData::from_websocket(const Json& data) { return from_websocket(data, *core::default_clock()); }

// Looks up each short key through the lambdas below, so a missing member takes its default while a
// present one of the wrong kind throws. The function returns a finished record or throws; it
// touches no cache and runs no callback.
TickData TickData::from_websocket(const Json& data, const core::Clock& clock) {
    if (!data.is_object()) throw TypeError("tick update must be a JSON object");
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const Json* const kEmpty = new Json(Json::object());
    // found points into data, so tick is a view that holds only while data lives. An absent "tick"
    // binds to the shared empty object, and the lookups below then yield their defaults.
    const Json* found = member(data, "tick");
    const Json& tick = found ? *found : *kEmpty;
    if (!tick.is_object()) throw TypeError("'tick' of a tick update must be a JSON object");

    // Separates absent from wrong: a missing key gives the fallback, but a number under "s" or
    // "st" throws instead of being turned into text.
    const auto text = [&](const char* key, std::string fallback) {
        const Json* v = member(tick, key);
        if (!v) return fallback;
        if (!v->is_string()) throw TypeError(std::string("'") + key + "' of a tick must be text");
        return v->get<std::string>();
    };
    const auto real = [&](const char* key) {
        const Json* v = member(tick, key);
        return v ? detail::to_real(*v, key) : 0.0;
    };
    const auto integer = [&](const char* key) {
        const Json* v = member(tick, key);
        return v ? detail::to_integer(*v, key) : std::int64_t{0};
    };

    // The initialisers run in the order written, so with several bad members the first one here
    // decides which error the caller sees. "pch" arrives as a fraction: 0.5 becomes a
    // change_percent of 50.0. The timestamp and market_state are placeholders until they are
    // filled in below.
    TickData out{
        .symbol = text("s", ""),
        .price = real("c"),
        .change = real("ch"),
        .change_percent = real("pch") * 100.0,
        .volume = integer("v"),
        .trades = integer("tr"),
        .high = real("h"),
        .low = real("l"),
        .bid = real("bp"),
        .ask = real("ap"),
        .bid_volume = integer("bv"),
        .ask_volume = integer("av"),
        .timestamp = {},
        .market_state = {},
    };
    // Both branches end in seconds, so one conversion serves the server's time and the clock's.
    // Dividing by 1000.0 keeps the milliseconds: 1704103200250 becomes 1704103200.25. Unlike the
    // other numeric members, "t" takes no text or boolean.
    double seconds = 0.0;
    if (const Json* t = member(tick, "t")) {
        if (!t->is_number()) throw TypeError("'t' of a tick must be a number of milliseconds");
        seconds = t->get<double>() / 1000.0;
    } else {
        seconds = static_cast<double>(clock.now().unix_micros()) / 1e6;
    }
    out.timestamp = detail::local_from_unix_seconds(seconds);
    out.market_state = text("st", "UNKNOWN");
    return out;
}

// The fields are listed by hand, whereas operator== is defaulted and follows the struct. A new
// field of TickData therefore has to be added here too, at its place in the declaration order.
std::string TickData::repr() const {
    std::string out = "TickData(symbol=" + core::repr_text(symbol);
    out += ", price=" + core::repr_double(price);
    out += ", change=" + core::repr_double(change);
    out += ", change_percent=" + core::repr_double(change_percent);
    out += ", volume=" + std::to_string(volume);
    out += ", trades=" + std::to_string(trades);
    out += ", high=" + core::repr_double(high);
    out += ", low=" + core::repr_double(low);
    out += ", bid=" + core::repr_double(bid);
    out += ", ask=" + core::repr_double(ask);
    out += ", bid_volume=" + std::to_string(bid_volume);
    out += ", ask_volume=" + std::to_string(ask_volume);
    out += ", timestamp=" + timestamp.isoformat();
    out += ", market_state=" + core::repr_text(market_state) + ")";
    return out;
}

std::ostream& operator<<(std::ostream& os, const TickData& tick) { return os << tick.repr(); }

// ---------------------------------------------------------------- ReceiveTask

ReceiveTask::ReceiveTask(std::shared_ptr<core::Clock> clock)
    : done_(clock ? std::move(clock) : core::default_clock()) {}

bool ReceiveTask::done() const { return done_.is_set(); }

bool ReceiveTask::cancelled() const { return cancelled_.load(); }

asio::awaitable<void> ReceiveTask::wait() { co_await done_.wait(); }

// The reason is stored before the event is set, so a coroutine woken by wait() already reads the
// final value from cancelled(). With the order reversed it could see false for a loop that stop()
// ended.
void ReceiveTask::finish(bool cancelled) {
    cancelled_.store(cancelled);
    done_.set();
}

// ---------------------------------------------------------------- state

namespace {

// A non-empty ws_url returns before the resolver is asked, so such a client needs no configured
// base and its paper flag has no effect on the URL.
std::string resolve_url(const PulseClientOptions& options) {
    if (options.ws_url && !options.ws_url->empty()) return *options.ws_url;
    // No separator handling: a base ending in "/" gives two slashes.
    return core::resolve_backend_ws_base(options.paper) + std::string(kStreamPath);
}

// Lists the spellings in which each credential could turn up in text: as given, trimmed when that
// differs, and percent-encoded. For " k1 " these are " k1 ", "k1" and the encoding of "k1". The
// encoded form is added even if it equals an earlier one. A credential made only of blanks has no
// trimmed form, so its encoding is taken from the text as given.
std::vector<std::string> credential_forms(const PulseClientOptions& options) {
    std::vector<std::string> forms;
    for (const std::optional<std::string>* credential : {&options.token, &options.api_key, &options.secret_key}) {
        if (!*credential || (*credential)->empty()) continue;
        forms.push_back(**credential);
        const std::string trimmed(core::trim_ascii(**credential));
        if (!trimmed.empty() && trimmed != **credential) forms.push_back(trimmed);
        forms.push_back(core::http::percent_encode(trimmed.empty() ? **credential : trimmed));
    }
    return forms;
}

// Empties most of options by moving from it, so the order matters: credential_forms must read the
// token and keys before they are moved into the result. The gateway_factory is left alone because
// the ClientState constructor takes it afterwards.
detail::Settings settings_of(PulseClientOptions& options) {
    std::shared_ptr<core::Clock> clock = options.clock ? std::move(options.clock) : core::default_clock();
    std::vector<std::string> secrets = credential_forms(options);
    return detail::Settings{
        .ws_url = resolve_url(options),
        .token = std::move(options.token),
        .api_key = std::move(options.api_key),
        .secret_key = std::move(options.secret_key),
        .market_type = std::move(options.market_type),
        .auto_reconnect = options.auto_reconnect,
        .heartbeat_interval = options.heartbeat_interval,
        .clock = std::move(clock),
        .connector = options.connector ? std::move(options.connector)
                                       : StreamConnector([](std::string url, core::WebSocketOptions opts,
                                                            std::shared_ptr<core::Clock> c) {
                                             return core::WebSocket::connect(std::move(url), std::move(opts), std::move(c));
                                         }),
        .log = utils::logger::get_logger(std::string(kLoggerName)),
        .secrets = std::move(secrets),
    };
}

}  // namespace

ClientState::ClientState(PulseClientOptions options)
    : settings(settings_of(options)),
      connection(settings.clock),
      fallback(std::move(options.gateway_factory)) {
    // Logs the redacted form because a ws_url supplied by the caller may carry credentials in its
    // query.
    log().info("PSXPulseClient initialized: {}", core::http::redact_url(settings.ws_url));
}

ClientState::~ClientState() = default;

// ---------------------------------------------------------------- cache

std::optional<TickData> ClientState::get_tick(const std::string& symbol) {
    // The cache is keyed by upper-case symbols, so "ogdc" and "OGDC" share one entry. The original
    // spelling travels along only for the error line of the fallback.
    const std::string key = core::ascii_upper(symbol);
    if (std::optional<TickData> cached = ticks.find(key)) return cached;
    return rest_fallback(symbol, key);
}

namespace {

// A real field of a REST quote: absent or null gives 0.0; anything else must
// convert to a finite number.
double quote_real(const Json& quote, const char* key) {
    // Absent and null both mean "not quoted" here and count as 0.0, whereas a null in a stream
    // tick is an error.
    const Json* v = member(quote, key);
    if (!v || v->is_null()) return 0.0;
    const double x = detail::to_real(*v, key);
    // NaN has to be stopped here, because the upper-bound test in bounded_price is a plain
    // comparison, which is false for NaN and would let it through.
    if (!std::isfinite(x)) throw ValueError(std::string("quote '") + key + "' is not a finite number: " + core::repr_double(x));
    return x;
}

// A price field of a REST quote (price, bid, ask): unusable above the share
// price bound, like a non-finite one.
double bounded_price(double price, const char* key) {
    // A price exactly at the bound passes. Only the upper side is tested, so the 0.0 of an absent
    // bid or ask goes through as well.
    if (price > core::kMaxSharePrice) throw ValueError("quote " + core::above_share_price_bound(key, price));
    return price;
}

}  // namespace

// Turns one REST quote into a cached tick. Every check throws inside the try block, so a failing
// gateway and a bad field end the same way: one error line and no value. The store comes after the
// whole record is built, so a field that fails to convert leaves the cache as it was.
std::optional<TickData> ClientState::rest_fallback(const std::string& symbol, const std::string& key) {
    try {
        const data_service::PriceQuote quote = fallback.get().get_price(key);
        if (!quote.is_object()) throw TypeError("the quote is not a JSON object");

        std::optional<core::DateTime> stamp;
        if (const Json* updated = member(quote, "last_updated"); updated && updated->is_string()) {
            if (auto parsed = core::DateTime::parse_iso(updated->get_ref<const std::string&>())) {
                stamp = parsed->without_zone();  // the wall clock as written, offset dropped
            }
        }
        // Reached when last_updated is absent, is not text or does not parse. An unreadable time
        // stamp therefore costs the quote its own time but does not reject it.
        if (!stamp) stamp = detail::LocalNow{}(clock());

        // A price that is null or no number would put a NaN into the cache.
        double price = 0.0;
        if (const Json* p = member(quote, "price")) {
            // Stricter than quote_real: null and text such as "101.5" are refused. Only an absent
            // price keeps the 0.0 set above.
            if (!p->is_number()) throw ValueError("quote price is not a number: " + detail::to_text(*p));
            price = p->get<double>();
            if (!std::isfinite(price)) throw ValueError("quote price is not a finite number: " + core::repr_double(price));
            bounded_price(price, "price");
        }
        // These pointers look into quote, which must outlive the building of the tick. The symbol
        // is kept as the server spells it, so it may differ from the upper-case key under which
        // the tick is stored.
        const Json* sym = member(quote, "symbol");
        const Json* volume = member(quote, "volume");
        const Json* state = member(quote, "market_state");
        TickData tick{
            .symbol = sym && !sym->is_null() ? detail::to_text(*sym) : key,
            .price = price,
            .change = quote_real(quote, "change"),
            .change_percent = quote_real(quote, "change_percent"),
            .volume = volume && !volume->is_null() ? detail::to_integer(*volume, "volume") : 0,
            .trades = 0,
            .high = quote_real(quote, "high"),
            .low = quote_real(quote, "low"),
            .bid = bounded_price(quote_real(quote, "bid"), "bid"),
            .ask = bounded_price(quote_real(quote, "ask"), "ask"),
            .bid_volume = 0,
            .ask_volume = 0,
            .timestamp = *stamp,
            .market_state = state && !state->is_null() ? detail::to_text(*state) : "UNKNOWN",
        };
        // Returned to the caller even when the symbol bound keeps it out of
        // the cache.
        (void)keep(key, [&](auto admission) { return ticks.store_under(key, tick, admission); });
        return tick;
    } catch (const std::exception& e) {
        // The exception text can quote values from the server's answer, so it passes through
        // for_log just as the caller's symbol does.
        log().error("Fallback get_tick failed for {}: {}", for_log(symbol), for_log(e.what()));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- client

PSXPulseClient::PSXPulseClient(PulseClientOptions options)
    : state_(std::make_shared<ClientState>(std::move(options))) {}

// Does not wait for the stop: it posts the work and returns, since a destructor cannot await. A
// client that is not running needs nothing, and without an executor there is no loop to post to.
PSXPulseClient::~PSXPulseClient() {
    if (!state_->connection.is_running.load()) return;
    // The loop may still run the client; it must not call back into objects
    // that die with the caller.
    state_->callbacks.clear();
    std::optional<asio::any_io_executor> ex = state_->connection.executor();
    if (!ex) return;
    // The handler holds its own reference to the state, which keeps it alive until stop() has
    // finished, after the client itself is gone. The completion handler drops any error because
    // nobody is left to receive it.
    asio::post(*ex, [state = state_, ex = *ex] {
        asio::co_spawn(
            ex, [state]() -> asio::awaitable<void> { co_await state->stop(); }, [](std::exception_ptr) {});
    });
}

// This and the other reference-returning getters refer into the client's state, so copy the value
// if it must outlive the client.
const std::string& PSXPulseClient::ws_url() const { return state_->settings.ws_url; }
const std::optional<std::string>& PSXPulseClient::token() const { return state_->settings.token; }
const std::optional<std::string>& PSXPulseClient::api_key() const { return state_->settings.api_key; }
const std::optional<std::string>& PSXPulseClient::secret_key() const { return state_->settings.secret_key; }
const std::string& PSXPulseClient::market_type() const { return state_->settings.market_type; }
bool PSXPulseClient::auto_reconnect() const { return state_->settings.auto_reconnect; }
core::Duration PSXPulseClient::heartbeat_interval() const { return state_->settings.heartbeat_interval; }
// This flag and is_running are separate atomics. Reading both gives two moments, not one
// consistent snapshot.
bool PSXPulseClient::is_connected() const { return state_->connection.is_connected.load(); }
bool PSXPulseClient::is_running() const { return state_->connection.is_running.load(); }

std::set<std::string> PSXPulseClient::subscribed_symbols() const { return state_->subscriptions.symbols(); }

std::vector<Json> PSXPulseClient::subscription_keys() const { return state_->subscriptions.keys(); }

core::Duration PSXPulseClient::reconnect_delay() const { return state_->connection.reconnect_delay.load(); }
// Stores the value as given, without comparing it with max_reconnect_delay.
void PSXPulseClient::set_reconnect_delay(core::Duration delay) { state_->connection.reconnect_delay.store(delay); }
core::Duration PSXPulseClient::max_reconnect_delay() const { return state_->connection.max_reconnect_delay.load(); }
void PSXPulseClient::set_max_reconnect_delay(core::Duration delay) {
    state_->connection.max_reconnect_delay.store(delay);
}

std::shared_ptr<ReceiveTask> PSXPulseClient::receive_task() const { return state_->connection.receive_task(); }

// An awaitable does not start until it is awaited, and only then is state_ read, so the client
// must still exist at that point.
asio::awaitable<bool> PSXPulseClient::connect() { co_return co_await state_->connect(); }
asio::awaitable<void> PSXPulseClient::disconnect() { co_await state_->disconnect(); }

void PSXPulseClient::register_connection_callback(ConnectionCallback callback) {
    state_->callbacks.add_connection(std::move(callback));
}

// The symbols are taken by value so that the coroutine frame owns them across suspensions. The
// inner awaitable can only be moved, hence the std::move when it is awaited.
asio::awaitable<bool> PSXPulseClient::start(std::vector<std::string> symbols) {
    auto starting = state_->start(std::move(symbols));
    co_return co_await std::move(starting);
}

asio::awaitable<void> PSXPulseClient::stop() { co_await state_->stop(); }

// Carries the outcome of stop() from the loop to a future. The promise is shared because both the
// posted handler and the completion handler need it. Blocking on the future from the loop's own
// thread would hold up the very stop it waits for.
std::future<void> PSXPulseClient::request_stop() {
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> result = promise->get_future();
    std::optional<asio::any_io_executor> ex = state_->connection.executor();
    if (!ex) {
        promise->set_value();
        return result;
    }
    asio::post(*ex, [state = state_, ex = *ex, promise] {
        asio::co_spawn(
            ex, [state]() -> asio::awaitable<void> { co_await state->stop(); },
            [promise](std::exception_ptr error) {
                // A failure of stop() is handed over and rethrown by get() on the future, so the
                // waiting thread learns of it rather than the loop.
                if (error) {
                    promise->set_exception(error);
                } else {
                    promise->set_value();
                }
            });
    });
    return result;
}

// The local copy keeps the state, and with it the event being awaited, alive in the coroutine
// frame even if the client is destroyed during the wait.
asio::awaitable<void> PSXPulseClient::wait_stopped() {
    const std::shared_ptr<ClientState> state = state_;
    co_await state->connection.stopped.wait();
}

asio::awaitable<void> PSXPulseClient::subscribe_market_data() { co_return; }

// The message is taken by value and the state is held locally, so neither depends on the caller or
// the client once handling has suspended.
asio::awaitable<void> PSXPulseClient::handle_message(std::string message) {
    const std::shared_ptr<ClientState> state = state_;
    auto handling = state->handle_message(std::move(message));
    co_await std::move(handling);
}

void PSXPulseClient::add_symbol(const std::string& symbol) {
    state_->subscriptions.add_symbol(core::ascii_upper(symbol));
    state_->log().debug("Added symbol: {}", symbol);
}

// Uses the same upper-case key as get_tick, so any spelling removes the entry. This is not a
// filter: a later stream tick or a get_tick that misses may cache the symbol again.
void PSXPulseClient::remove_symbol(const std::string& symbol) {
    const std::string key = core::ascii_upper(symbol);
    state_->subscriptions.remove_symbol(key);
    state_->ticks.erase(key);
    state_->log().debug("Removed symbol: {}", symbol);
}

std::optional<TickData> PSXPulseClient::get_tick(const std::string& symbol) { return state_->get_tick(symbol); }

// Shares the path of get_tick, so a miss can block for a REST call. A quote without a "price"
// member gives 0.0, whereas no value means that the fallback failed.
std::optional<double> PSXPulseClient::get_price(const std::string& symbol) {
    if (auto tick = state_->get_tick(symbol)) return tick->price;
    return std::nullopt;
}

data_service::PriceMap PSXPulseClient::get_cached_prices() const { return state_->ticks.prices(); }

void PSXPulseClient::register_tick_callback(TickCallback callback) { state_->callbacks.add_tick(std::move(callback)); }

}  // namespace norvik::data::pulse_client
