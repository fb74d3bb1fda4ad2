/*
 * Turns method calls into authenticated HTTP requests to one backend and the answers into JSON
 * values or exceptions. TradingClient passes both history reads through get_json, while the calls
 * of Ardent and TelemetryClient meet in Ardent::send, which sets the headers and maps failures to
 * errors. Both constructors strip trailing slashes from the base URL, so a request URL is plain
 * concatenation with a path that starts with "/". The two differ in how they close: TradingClient
 * gives up its HTTP client under a mutex, whereas Ardent keeps its own and flips an atomic flag
 * that is read at the start of each call. PortfolioSyncSession stands apart, asking its provider
 * for URL and token on each call and handing back the raw response.
 */
#include "norvik/client.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "norvik/config.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/http.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::client {
namespace {

// The logger is looked up on the first call only; the language makes that initialisation run once
// even when several threads arrive together.
std::shared_ptr<spdlog::logger> module_logger() {
    // Never destroyed (see get_logger()).
    static const auto* const logger = new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.client"));
    return *logger;
}

// Folds "set but empty" into "not set", so that from_env can test for a missing value in one way,
// for its options and for the settings alike.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

BackendStatusError::BackendStatusError(const std::string& message, int status) : RuntimeError(message), status_(status) {}
BackendStatusError::~BackendStatusError() = default;

// For example 404 gives true, while 429 and 503 give false, so a caller may try those again.
bool BackendStatusError::permanent() const noexcept {
    return status_ >= 400 && status_ < 500 && status_ != 408 && status_ != 425 && status_ != 429;
}

// The name between the braces is not checked against anything, so the caller has to pair the right
// value with the template. Only the first placeholder is filled.
std::string fill_path(std::string_view path_template, std::string_view value) {
    std::string path(path_template);
    const auto open = path.find('{');
    // The search for "}" starts at the "{", so a stray "}" earlier in the template cannot match.
    // For "/bots/{bot_id}/state", open is 6 and close is 13, so 8 characters are replaced and the
    // value "b1" gives "/bots/b1/state".
    const auto close = open == std::string::npos ? std::string::npos : path.find('}', open);
    if (close != std::string::npos) path.replace(open, close - open + 1, core::http::encode_path_segment(value));
    return path;
}

std::string account_updates_url(std::string_view backend_url, std::string_view api_token,
                                std::string_view account_id) {
    std::string base = without_trailing_slashes(std::string(backend_url));
    const std::string lower = core::ascii_lower(base.substr(0, 8));
    if (lower.starts_with("https://")) {
        base.replace(0, 8, "wss://");
    } else if (lower.starts_with("http://")) {
        base.replace(0, 7, "ws://");
    }
    return core::http::append_query(base + std::string(Endpoints::ws_account_updates),
                                    {{"token", std::string(api_token)}, {"account_id", std::string(account_id)}});
}

TradingClient::TradingClient() = default;

// Of the options only timeout and ca_file are read here. The base_url and api_token inside them
// are ignored in favour of the two separate arguments, which is why from_env can pass its options
// on unchanged.
TradingClient::TradingClient(std::string base_url, std::string api_token, TradingClientOptions options)
    : base_url_(without_trailing_slashes(std::move(base_url))), api_token_(std::move(api_token)) {
    // The test runs on the stripped member, so a URL of nothing but slashes fails here as well.
    if (base_url_.empty()) throw ValueError("base_url is required");
    if (api_token_.empty()) throw ValueError("api_token is required");
    core::http::ClientOptions client_options;
    client_options.timeouts = core::http::Timeouts::both(options.timeout);
    client_options.follow_redirects = false;
    client_options.ca_file = std::move(options.ca_file);
    http_ = std::make_shared<core::http::Client>(std::move(client_options));
    // This is a warning only: construction goes on and the client can be used.
    if (core::http::is_clear_text_to_remote_host(base_url_)) {
        module_logger()->warn("The API token will be sent over plain http to a non-loopback host: {}",
                              core::http::redact_url(base_url_));
    }
}

TradingClient::~TradingClient() = default;

// Values in the options win over the settings, and each of the two is resolved on its own, so the
// URL may come from the caller and the token from the settings.
std::shared_ptr<TradingClient> TradingClient::from_env(const TradingClientOptions& options) {
    std::optional<std::string> base_url = non_empty(options.base_url);
    std::optional<std::string> api_token = non_empty(options.api_token);
    // The settings are consulted only if something is missing. A caller that gives both values
    // therefore never meets an error from loading the settings file.
    if (!base_url || !api_token) {
        const std::shared_ptr<const config::Settings> settings = config::get_settings();
        // A null settings object is not an error in itself; the value stays unset and the checks
        // below report it.
        if (!base_url && settings) base_url = non_empty(settings->backend_url);
        if (!api_token && settings) api_token = non_empty(settings->api_token);
    }
    if (!base_url) {
        throw ValueError(std::string("backend_url is not set (pass base_url or set it in the settings file named by ") +
                         config::kSettingsEnvVar + ")");
    }
    if (!api_token) {
        throw ValueError(std::string("api_token is not set (pass api_token or set it in the settings file named by ") +
                         config::kSettingsEnvVar + ")");
    }
    return std::make_shared<TradingClient>(std::move(*base_url), std::move(*api_token), options);
}

Json TradingClient::get_historical(const std::string& symbol, const std::optional<std::string>& start,
                                   const std::optional<std::string>& end, const std::string& interval) {
    return get_json(Endpoints::historical, symbol, start, end, interval);
}

Json TradingClient::get_historical_intraday(const std::string& symbol, const std::optional<std::string>& start,
                                            const std::optional<std::string>& end, const std::string& interval) {
    return get_json(Endpoints::historical_intraday, symbol, start, end, interval);
}

void TradingClient::close() {
    // Declared outside the locked block so that, if this is the last reference, the HTTP client is
    // destroyed after the mutex is released. Calls on other threads then do not wait for that
    // teardown.
    std::shared_ptr<core::http::Client> released;
    {
        std::lock_guard lock(mutex_);
        // The move leaves http_ null, which is what get_json tests. A second close moves a null
        // pointer and changes nothing.
        released = std::move(http_);
        closed_.store(true);
    }
}

Json TradingClient::get_json(std::string_view path_template, const std::string& symbol,
                             const std::optional<std::string>& start, const std::optional<std::string>& end,
                             const std::string& interval) {
    // A private reference keeps the HTTP client alive for the whole request, even if close() runs
    // meanwhile. The mutex covers only the copy, so requests can overlap and close() need not wait
    // for them.
    std::shared_ptr<core::http::Client> http;
    {
        std::lock_guard lock(mutex_);
        http = http_;
    }
    // The pointer is also null in an object built with the protected default constructor, so a
    // subclass that leaves a history method as it is gets this same error.
    if (!http) throw RuntimeError("TradingClient is closed");
    core::http::Request request;
    request.method = core::http::Method::Get;
    request.url = base_url_ + fill_path(path_template, symbol);
    // Only an absent value is left out; a start or end that is present but empty is still sent as
    // an empty parameter.
    if (start) request.query.emplace_back("start", *start);
    if (end) request.query.emplace_back("end", *end);
    request.query.emplace_back("interval", interval);
    request.headers.set("X-Ardent-Token", api_token_);
    request.headers.set("Accept", "application/json");
    const core::http::Response response = http->request(request);
    // The status is checked before parsing, so an error page that is not JSON is reported as an
    // HTTP error and not as a parse failure.
    response.raise_for_status();
    return response.json();
}

// --- Ardent ------------------------------------------------------------------

namespace {

// Falls back to the standard phrase for the status when the answer brought no reason text, so that
// the error message does not end in a bare number.
std::string plain_reason(const core::http::Response& response) {
    return response.reason.empty() ? std::string(core::http::standard_reason(response.status)) : response.reason;
}

// A JSON number that stays integral when the value is whole, so that a
// quantity of 10 is sent as 10 rather than 10.0.
Json number_json(double value) {
    // The order of the tests matters: infinity equals its own truncation, and casting a value
    // outside the int64 range is undefined. Below 9.0e15 a whole double is under 2^53 and converts
    // exactly. So 10.0 becomes 10, while 2.5 and 1e16 stay floating.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
        return Json(static_cast<std::int64_t>(value));
    }
    return Json(value);
}

std::string bot_path(std::string_view path_template, const std::string& bot_id) {
    return fill_path(path_template, bot_id);
}

}  // namespace

// The base URL and the clock are initialised from options_, not from the moved-from parameter.
// This relies on options_ being declared before them in the class, since members are initialised
// in declaration order.
Ardent::Ardent(ArdentOptions options)
    : options_(std::move(options)),
      base_url_(without_trailing_slashes(options_.backend_url)),
      clock_(options_.clock ? options_.clock : core::default_clock()) {
    if (base_url_.empty()) throw ValueError("backend_url is required");
    if (options_.api_token.empty()) throw ValueError("api_token is required");
    if (options_.bot_id.empty()) throw ValueError("bot_id is required");
    const core::http::UrlOrigin origin = core::http::url_origin(base_url_);
    if (origin.scheme != "http" && origin.scheme != "https") {
        // The URL goes into the message in redacted form because it may hold user info or a query.
        throw ValueError("backend_url must be an http or https URL: " + core::http::redact_url(base_url_));
    }
    core::http::ClientOptions client_options;
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
    client_options.timeouts = core::http::Timeouts::both(bound);
    client_options.follow_redirects = false;
    client_options.ca_file = options_.ca_file;
    http_ = std::make_shared<core::http::Client>(std::move(client_options));
    if (core::http::is_clear_text_to_remote_host(base_url_)) {
        module_logger()->warn("The API token will be sent over plain http to a non-loopback host: {}",
                              core::http::redact_url(base_url_));
    }
}

Ardent::~Ardent() = default;

// http_ is set in the constructor and not changed afterwards, so it can be read without a lock;
// the atomic flag alone decides whether a call may start.
std::shared_ptr<core::http::Client> Ardent::http() const {
    if (closed_.load()) throw RuntimeError("Ardent client is closed");
    return http_;
}

// The temporary shared pointer ends with this statement, but the member keeps the client alive.
// The reference is therefore valid as long as the Ardent object, even after close().
core::http::Client& Ardent::reader() { return *http(); }

// Requests that already passed the check in http() run to their end; those that start later throw.
void Ardent::close() { closed_.store(true); }

// `path` appears in error messages as it is, so query values belong in `query`, where they stay
// out of those messages.
Json Ardent::send(core::http::Method method, const std::string& path, const core::http::QueryParams& query,
                  const std::optional<Json>& body) {
    const std::shared_ptr<core::http::Client> client = http();
    core::http::Request request;
    request.method = method;
    request.url = base_url_ + path;
    request.query = query;
    if (options_.use_jwt_auth) {
        request.headers.set("Authorization", "Bearer " + options_.api_token);
        // The account header goes with the bearer form only, and an empty account id counts as
        // none.
        if (options_.account_id && !options_.account_id->empty()) {
            request.headers.set(std::string(Endpoints::account_header), *options_.account_id);
        }
    } else {
        request.headers.set(std::string(Endpoints::token_header), options_.api_token);
    }
    request.headers.set(std::string(Endpoints::trading_mode_header), std::string(Endpoints::trading_mode));
    request.headers.set("Accept", "application/json");
    if (body) {
        request.headers.set("Content-Type", "application/json");
        request.body = core::json::dump_compact(*body);
    }
    const core::http::Response response = client->request(request);
    if (!response.ok()) {
        throw BackendStatusError(std::string(core::http::method_name(method)) + " " + path + " failed: " +
                                     std::to_string(response.status) + " " + plain_reason(response),
                                 response.status);
    }
    // Must come before the parse, because an empty or blank body is not valid JSON. Answers
    // without content, such as a 204 to a portfolio post, thus give null instead of an error.
    if (core::trim_ascii(response.body).empty()) return Json();
    const std::optional<Json> parsed = response.try_json();
    if (!parsed) {
        throw ValueError(std::string(core::http::method_name(method)) + " " + path +
                         ": the answer is not JSON (status " + std::to_string(response.status) + ")");
    }
    return *parsed;
}

namespace {

// Being noreturn, it lets callers use the checked iterator straight after the call. The message
// names only the JSON type that arrived, not its content.
[[noreturn]] void wrong_shape(std::string_view method, const std::string& path, std::string_view expected,
                              const Json& got) {
    throw ValueError(std::string(method) + " " + path + ": expected " + std::string(expected) + " in the answer, got " +
                     std::string(got.type_name()));
}

}  // namespace

// The by-value parameters since and after_id double as the paging cursor and are overwritten after
// each full page. If a later page fails, the exception discards the pages gathered so far.
Json Ardent::get_order_executions(std::optional<std::string> since, int limit, std::optional<std::string> after_id) {
    if (limit < 1) throw ValueError("limit must be at least 1, got " + std::to_string(limit));
    const std::string path(Endpoints::executions);
    Json all = Json::array();
    // Spans all pages, so an execution that comes back at a page border is returned once.
    std::set<std::string> seen;
    for (;;) {
        core::http::QueryParams query;
        if (since) query.emplace_back("since", *since);
        if (after_id) query.emplace_back("after_id", *after_id);
        query.emplace_back("limit", std::to_string(limit));
        query.emplace_back("bot_id", options_.bot_id);
        const Json answer = send(core::http::Method::Get, path, query);
        if (!answer.is_object()) wrong_shape("GET", path, "an object", answer);
        const auto executions = answer.find("executions");
        if (executions == answer.end() || !executions->is_array()) {
            // A missing key is passed on as a null value, so the message then says "got null".
            wrong_shape("GET", path, "an \"executions\" list", executions == answer.end() ? Json() : *executions);
        }
        // Set once this page brings at least one id not seen before; without it, a backend that
        // kept repeating a full page would keep the loop running forever.
        bool fresh = false;
        for (const Json& execution : *executions) {
            // Entries that are not objects or have no id cannot be compared, so they are kept as
            // they are and do not count as fresh.
            if (execution.is_object()) {
                const auto id = execution.find("execution_id");
                if (id != execution.end() && !id->is_null()) {
                    // Ids that are not strings are compared by their JSON text, so the number 17
                    // and the string "17" count as the same id.
                    const std::string key = id->is_string() ? id->get<std::string>() : id->dump();
                    if (!seen.insert(key).second) continue;  // already returned
                    fresh = true;
                }
            }
            all.push_back(execution);
        }
        // With limit 100 and 250 executions the pages hold 100, 100 and 50, and the third one ends
        // the loop. With exactly 200 a third, empty page is fetched. Since limit is at least 1, an
        // empty page always stops here, so back() below is never called on an empty list.
        if (static_cast<int>(executions->size()) < limit || !fresh) break;
        // Next page: after the last entry of this one.
        const Json& last = executions->back();
        const auto at = last.find("executed_at");
        const auto id = last.find("execution_id");
        // The next page needs both a time and an id as its starting point. If the last entry lacks
        // either, paging ends and what was collected is returned without an error.
        if (at == last.end() || !at->is_string() || id == last.end() || id->is_null()) break;
        since = at->get<std::string>();
        after_id = id->is_string() ? id->get<std::string>() : id->dump();
    }
    return all;
}

Json Ardent::create_order(const std::string& symbol, const std::string& side, double quantity,
                          const std::string& order_type) {
    // JSON has no form for NaN or infinity, and the JSON library would write null in their place,
    // so such a quantity is refused before anything is sent.
    if (!std::isfinite(quantity)) throw ValueError("quantity must be a finite number");
    const std::string path(Endpoints::orders);
    Json body = Json::object();
    body["symbol"] = symbol;
    body["side"] = side;
    body["quantity"] = number_json(quantity);
    body["order_type"] = order_type;
    body["bot_id"] = options_.bot_id;
    // An absent account id is sent as an explicit null, so the key is part of each order body.
    body["account_id"] = options_.account_id ? Json(*options_.account_id) : Json();
    const Json answer = send(core::http::Method::Post, path, {}, body);
    if (!answer.is_object()) wrong_shape("POST", path, "an object", answer);
    const auto order = answer.find("order");
    // By this point the backend has already accepted the request. An error from here on does not
    // show that no order was staged, so sending again without looking could place it twice.
    if (order == answer.end() || !order->is_object()) {
        wrong_shape("POST", path, "an \"order\" object", order == answer.end() ? Json() : *order);
    }
    return *order;
}

void Ardent::update_portfolio(const PortfolioUpdate& update) {
    // All four numbers are checked before the body is built, so a bad value means no request at
    // all.
    for (double value : {update.equity, update.cash, update.positions_value, update.initial_cash}) {
        if (!std::isfinite(value)) throw ValueError("portfolio values must be finite numbers");
    }
    Json body = Json::object();
    // The amounts are stored as doubles without number_json, so whole values keep a floating type
    // here, unlike the quantity of an order.
    body["equity"] = update.equity;
    body["cash"] = update.cash;
    body["positions"] = update.positions;
    body["positions_value"] = update.positions_value;
    body["timestamp"] = update.timestamp.isoformat();
    body["status"] = update.status;
    body["recent_trades"] = update.recent_trades;
    body["initial_cash"] = update.initial_cash;
    // The answer is discarded; failure shows only as an exception from send.
    send(core::http::Method::Post, bot_path(Endpoints::bot_portfolio, options_.bot_id), {}, body);
}

void Ardent::log_event(const std::string& message, const std::string& level, const Json& context,
                       const std::string& stream) {
    Json body = Json::object();
    body["bot_id"] = options_.bot_id;
    body["stream"] = stream;
    body["level"] = level;
    body["message"] = message;
    body["context"] = context;
    body["timestamp"] = clock_->now().isoformat();
    // A virtual call: a plain Ardent sends its bot id here, a TelemetryClient its own label.
    body["bot_label"] = bot_label();
    body["user_id"] = options_.user_id;
    send(core::http::Method::Post, std::string(Endpoints::telemetry_logs), {}, body);
}

// Returns the whole answer object, not just the list inside it. The limit is passed on unchecked,
// and no further pages are fetched.
Json Ardent::get_orders(const std::string& status, int limit) {
    const std::string path(Endpoints::orders);
    const Json answer = send(core::http::Method::Get, path,
                             {{"status", status}, {"bot_id", options_.bot_id}, {"limit", std::to_string(limit)}});
    if (!answer.is_object()) wrong_shape("GET", path, "an object", answer);
    return answer;
}

Json Ardent::get_bot_state() {
    const std::string path = bot_path(Endpoints::bot_state, options_.bot_id);
    const Json answer = send(core::http::Method::Get, path);
    if (!answer.is_object()) wrong_shape("GET", path, "an object", answer);
    return answer;
}

// --- TelemetryClient ---------------------------------------------------------

namespace {

// Moves only the token and the URL out of `options`. The bot id has to be copied, because the
// TelemetryClient constructor reads it, along with bot_label, after this call. The designated
// initialisers must follow the order in which ArdentOptions declares its fields.
ArdentOptions ardent_options(TelemetryClientOptions& options) {
    return ArdentOptions{.bot_id = options.bot_id,
                         .api_token = std::move(options.api_token),
                         .account_id = options.account_id,
                         .user_id = options.user_id,
                         .backend_url = std::move(options.backend_url),
                         .timeout = options.timeout,
                         .use_jwt_auth = options.use_jwt_auth,
                         .ca_file = options.ca_file,
                         .clock = options.clock};
}

}  // namespace

// The base class is initialised first, so its checks have passed before the label is chosen. An
// empty label falls back to the bot id.
TelemetryClient::TelemetryClient(TelemetryClientOptions options)
    : Ardent(ardent_options(options)),
      bot_label_(options.bot_label && !options.bot_label->empty() ? *options.bot_label : options.bot_id) {}

void TelemetryClient::push_cycle_report(const Json& report) {
    Json body = Json::object();
    body["bot_id"] = bot_id();
    body["report"] = report;
    send(core::http::Method::Post, std::string(Endpoints::telemetry_cycle_reports), {}, body);
}

void TelemetryClient::push_intraday(const std::string& symbol, const Json& points) {
    // Checked locally so that a wrong argument fails before any request is made.
    if (!points.is_array()) throw ValueError("points must be a list, got " + std::string(points.type_name()));
    Json body = Json::object();
    body["bot_id"] = bot_id();
    body["symbol"] = symbol;
    body["points"] = points;
    send(core::http::Method::Post, std::string(Endpoints::telemetry_intraday), {}, body);
}

// --- PortfolioSyncSession ----------------------------------------------------

namespace {

// Exists as a function because http_ is built in the constructor's initialiser list, where the
// options must be ready as a single expression.
core::http::ClientOptions session_options(core::Duration timeout, std::optional<std::filesystem::path> ca_file) {
    core::http::ClientOptions options;
    options.timeouts = core::http::Timeouts::both(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    options.follow_redirects = false;
    options.ca_file = std::move(ca_file);
    return options;
}

}  // namespace

PortfolioSyncSession::PortfolioSyncSession(SettingsProvider provider, core::Duration timeout,
                                           std::optional<std::filesystem::path> ca_file)
    : provider_(std::move(provider)), http_(session_options(timeout, std::move(ca_file))) {
    // Tests the member, as the parameter has been moved from by now. An empty std::function would
    // otherwise fail only at the first get().
    if (!provider_) throw ValueError("PortfolioSyncSession needs a settings provider");
}

PortfolioSyncSession::~PortfolioSyncSession() = default;

core::http::Response PortfolioSyncSession::get(std::string_view path, const core::http::QueryParams& params) {
    // One call supplies both values, so this request uses the URL and token as the provider paired
    // them, and a change in the settings takes effect on the next get().
    auto [backend_url, api_token] = provider_();
    if (backend_url.empty()) throw ValueError("backend_url is required for the portfolio sync session");
    if (api_token.empty()) throw ValueError("api_token is required for the portfolio sync session");
    if (!path.starts_with('/')) throw ValueError("The portfolio sync path must start with \"/\"");
    const std::string url = backend_url + std::string(path);
    const core::http::UrlOrigin base = core::http::url_origin(backend_url);
    if (base.scheme != "http" && base.scheme != "https") {
        throw ValueError("backend_url must be an http or https URL: " + core::http::redact_url(backend_url));
    }
    core::http::UrlOrigin joined;
    try {
        // The base was parsed on its own just before, so a failure here is blamed on the path. The
        // replacement message leaves out the joined URL.
        joined = core::http::url_origin(url);
    } catch (const ValueError&) {
        throw ValueError("The portfolio sync path does not make a valid URL with the backend URL");
    }
    // Compares the parsed result instead of relying on the leading "/" alone, and runs before the
    // token is put into any header.
    if (joined != base) {
        throw ValueError("The portfolio sync path must keep the backend URL's scheme, host and port");
    }
    // exchange returns the old value, so just one thread logs even when several arrive at once.
    // The URL test comes first so that an https call does not use up the warning. It is given once
    // per session, not again when the provider switches to another plain http host.
    if (core::http::is_clear_text_to_remote_host(backend_url) && !warned_.exchange(true)) {
        module_logger()->warn("The API token will be sent over plain http to a non-loopback host: {}",
                              core::http::redact_url(backend_url));
    }
    core::http::Headers headers;
    headers.set(std::string(Endpoints::token_header), api_token);
    headers.set(std::string(Endpoints::trading_mode_header), std::string(Endpoints::trading_mode));
    return http_.get(url, params, std::move(headers));
}

}  // namespace norvik::client
