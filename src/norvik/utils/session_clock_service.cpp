/*
 * Serves the market's status from a cache, a backend reached over HTTP or, when that gives no
 * answer, the local session calendar. get_status() makes that choice under one mutex, which also
 * guards the cache, its time and the fallback flag. Both sources build a JSON object and pass it
 * through the same SessionClockResponse constructor, so callers read one shape. The yes-or-no
 * questions at the end are each a get_status() call and may therefore wait for a request.
 */
#include "norvik/utils/session_clock_service.hpp"

#include <string_view>

#include "norvik/core/ascii.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/settings_resolver.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock.hpp"

namespace norvik::utils::session_clock_service {
namespace {

using session_clock::PSXSessionClock;

std::shared_ptr<spdlog::logger> module_logger() {
    // Never destroyed (see get_logger()).
    static const auto* const logger =
        new std::shared_ptr<spdlog::logger>(logger::get_logger("norvik.utils.session_clock_service"));
    return *logger;
}

// The fallback stands in for an absent key only; a key present with null keeps its null.
Json field(const Json& data, const char* key, Json fallback) {
    auto it = data.find(key);
    return it == data.end() ? std::move(fallback) : *it;
}

// Lets the constructor treat an empty option like an unset one and look in the settings instead.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

// "http://host..." to a host other than the loopback one.
bool plain_http_to_remote_host(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    // substr() clamps its length, so a URL shorter than the scheme compares unequal rather than
    // throwing. Past this test the URL is long enough for the next substr().
    if (!core::iequals_ascii(url.substr(0, scheme.size()), scheme)) return false;
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // User info goes before the port is cut off, because it may hold a colon itself:
    // "user:pw@localhost:8000" becomes "localhost:8000", then "localhost".
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host;
    if (rest.starts_with('[')) {
        // A bracketed IPv6 host contains colons, so it ends at the bracket. With no closing
        // bracket, npos + 1 wraps to 0 and the empty host counts as remote.
        host = rest.substr(0, rest.find(']') + 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    const std::string lower = core::ascii_lower(host);
    return !(lower == "localhost" || lower.starts_with("127.") || lower == "[::1]");
}

}  // namespace


// Absent keys take the values of a closed market, so a partial answer never reads as permission to
// trade. Anything but an object throws.
SessionClockResponse::SessionClockResponse(const Json& data) {
    if (!data.is_object()) {
        throw TypeError(std::string("market status must be a JSON object, not ") + data.type_name());
    }
    is_open = field(data, "is_open", false);
    status = field(data, "status", "CLS");
    status_text = field(data, "status_text", "Market Closed");
    timestamp = field(data, "timestamp", "");
    is_weekend = field(data, "is_weekend", false);
    can_trade = field(data, "can_trade", false);
    can_paper_trade = field(data, "can_paper_trade", false);
    is_pre_market = field(data, "is_pre_market", false);
    is_post_market = field(data, "is_post_market", false);
    // The three moments are assigned only when their key is there. local_answer() supplies
    // next_market_open but neither session bound.
    if (auto it = data.find("next_market_open"); it != data.end()) next_market_open = parse_datetime(*it);
    if (auto it = data.find("session_start"); it != data.end()) session_start = parse_datetime(*it);
    if (auto it = data.find("session_end"); it != data.end()) session_end = parse_datetime(*it);
}

std::optional<core::DateTime> SessionClockResponse::parse_datetime(const Json& value) noexcept {
    // The type test must come before get_ref(): an exception leaving this noexcept function would
    // end the program.
    if (!truthy(value) || !value.is_string()) return std::nullopt;
    return core::DateTime::parse_iso(value.get_ref<const std::string&>());
}

SessionClockService::SessionClockService(SessionClockServiceOptions options)
    : backend_url_(non_empty(options.backend_url)),
      api_token_(non_empty(options.api_token)),
      cache_ttl_(options.cache_ttl),
      request_timeout_(options.request_timeout),
      clock_(std::move(options.clock)) {
    // URL and token are filled in separately, so an option given by the caller wins even when the
    // other comes from the settings. The settings are not resolved when both are given.
    if (!backend_url_ || !api_token_) {
        std::shared_ptr<const core::ResolvedSettings> settings = core::resolved_settings();
        if (!backend_url_) backend_url_ = settings ? settings->backend_url : std::nullopt;
        if (!api_token_) api_token_ = settings ? settings->api_token : std::nullopt;
    }
    core::http::ClientOptions client_options;
    client_options.timeouts = core::http::Timeouts::both(request_timeout_);
    // Requests carry the token in a header; not following redirects keeps it from being sent on to
    // another location.
    client_options.follow_redirects = false;
    client_ = std::make_unique<core::http::Client>(std::move(client_options));
}

SessionClockService::~SessionClockService() = default;

std::shared_ptr<const SessionClockResponse> SessionClockService::get_status(bool force_refresh) {
    // Held through the backend request too: other callers wait, then usually find the fresh answer
    // in the cache instead of sending a request of their own.
    std::lock_guard lock(mutex_);
    const std::shared_ptr<core::Clock> clock = clock_ ? clock_ : core::default_clock();
    const core::DateTime now_dt = clock->now();
    const double now = now_dt.unix_seconds();
    // With a lifetime of 60 seconds, an answer stored at 1000 is served at 1059 and renewed at
    // 1060.
    if (!force_refresh && cache_ && now - cache_time_ < core::total_seconds(cache_ttl_)) return cache_;

    // Checked for emptiness again, because values taken from the settings did not pass through
    // non_empty().
    if (backend_url_ && !backend_url_->empty() && api_token_ && !api_token_->empty()) {
        if (auto answer = fetch_backend()) {
            cache_ = std::move(answer);
            cache_time_ = now;
            using_fallback_ = false;
            return cache_;
        }
    }
    auto answer = local_answer(now_dt);
    // The local answer is cached like a backend one, so after a failure the backend is not asked
    // again until the lifetime runs out or a caller forces a refresh.
    cache_ = answer;
    cache_time_ = now;
    using_fallback_ = true;
    return answer;
}

// Call with mutex_ held and both URL and token set: they are dereferenced unchecked, and the
// warning flag has no lock of its own. Null tells get_status() to use the calendar.
std::shared_ptr<const SessionClockResponse> SessionClockService::fetch_backend() {
    const std::string url = *backend_url_ + "/market/status";
    // Warns once per service object; the request is sent all the same.
    if (!warned_plain_http_ && plain_http_to_remote_host(url)) {
        warned_plain_http_ = true;
        module_logger()->warn("Sending the API token over plain http to a non-loopback host: {}",
                              core::http::redact_url(url));
    }
    try {
        core::http::Request request;
        request.method = core::http::Method::Get;
        request.url = url;
        request.headers.set("X-Ardent-Token", *api_token_);
        core::http::Response response = client_->request(request);
        if (!response.ok()) return nullptr;
        return std::make_shared<const SessionClockResponse>(core::json::parse(response.body));
    } catch (const std::exception&) {
        // Any failure of the backend path means "ask the calendar instead".
        return nullptr;
    }
}

std::shared_ptr<const SessionClockResponse> SessionClockService::local_answer(const core::DateTime& now) {
    // Every field is worked out from this one moment, so the flags and the status word cannot
    // disagree across a session boundary.
    const core::DateTime t = PSXSessionClock::to_pkt(now);
    Json payload = Json::object();
    payload["is_open"] = PSXSessionClock::is_market_open(t);
    payload["status"] = PSXSessionClock::get_trading_status(t);
    payload["status_text"] = "Local Calculation";
    payload["timestamp"] = t.isoformat();
    payload["is_weekend"] = PSXSessionClock::is_weekend(t);
    payload["can_trade"] = PSXSessionClock::can_start_trading(t);
    payload["can_paper_trade"] = PSXSessionClock::can_paper_trade(t);
    payload["is_pre_market"] = PSXSessionClock::is_pre_market(t);
    payload["is_post_market"] = PSXSessionClock::is_post_market(t);
    payload["next_market_open"] = PSXSessionClock::get_next_market_open(t).isoformat();
    return std::make_shared<const SessionClockResponse>(payload);
}

// Two of these questions asked in a row may be answered from different refreshes; take one
// get_status() result where the answers must agree.
bool SessionClockService::is_market_open() { return truthy(get_status()->is_open); }

bool SessionClockService::can_trade_now() { return truthy(get_status()->can_trade); }

bool SessionClockService::can_paper_trade_now() { return truthy(get_status()->can_paper_trade); }

// Tells which source the latest refresh used, without starting one. It can still wait while
// another thread's request holds the mutex.
bool SessionClockService::is_using_fallback() const {
    std::lock_guard lock(mutex_);
    return using_fallback_;
}

SessionClockService& get_session_clock_service() {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static SessionClockService* const service = new SessionClockService;
    return *service;
}

}  // namespace norvik::utils::session_clock_service
