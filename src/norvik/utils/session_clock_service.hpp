#pragma once
// norvik.utils.session_clock_service: whether the market is open and whether
// trading may start now, asked of the backend's REST service
// (GET <backend_url>/market/status with the header "X-Ardent-Token"), cached
// for a few minutes, with a local answer of the same shape from the exchange
// calendar (PSXSessionClock) when the backend is not configured or cannot be
// asked. The recommended way for library code to check market hours.
//
// The API token is a secret: it is sent only in its header, never in the URL,
// never logged and never put in an error message. Redirects are never
// followed (the token would travel with them). A token about to be sent over
// plain http to a host other than the loopback one gets one warning on the
// module logger, naming the URL without its query.
//
// Thread safety: every member may be called from any thread. One mutex guards
// the cache and is held for the whole of get_status(), backend request
// included, so concurrent callers of one instance wait for one fetch instead
// of sending several; a caller may therefore block for up to one request
// time-out.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::core {
class Clock;
namespace http {
class Client;
}
}  // namespace norvik::core

namespace norvik::utils::session_clock_service {

using Json = nlohmann::ordered_json;

// How a status flag reads as a condition: null, false, 0, 0.0, "" and empty
// arrays and objects are false; everything else (the text "false" included)
// is true.
using core::json::truthy;

// One market-status answer, as received. The first nine fields are the JSON
// values of the keys of the same name exactly as received, without
// conversion or validation (a key present with null gives null; "false"
// stays text); only a missing key takes the default shown. Read the flags
// with truthy(). Keys other than the twelve below are ignored.
class SessionClockResponse {
public:
    // Builds the record from a JSON object; a value that is not an object is
    // a norvik::TypeError.
    explicit SessionClockResponse(const Json& data);

    Json is_open;          // default false
    Json status;           // default "CLS"
    Json status_text;      // default "Market Closed"
    Json timestamp;        // default "" (never parsed)
    Json is_weekend;       // default false
    Json can_trade;        // default false
    Json can_paper_trade;  // default false
    Json is_pre_market;    // default false
    Json is_post_market;   // default false
    // The three date-times through parse_datetime(); none when the key is
    // missing.
    std::optional<core::DateTime> next_market_open;
    std::optional<core::DateTime> session_start;
    std::optional<core::DateTime> session_end;

    // None when `value` is not truthy or not text; otherwise the text read by
    // the strict ISO-8601 parser (core::DateTime::parse_iso: a date alone is
    // midnight; an offset or "Z" is kept, without one the value is naive),
    // none when it does not parse. Never throws.
    static std::optional<core::DateTime> parse_datetime(const Json& value) noexcept;
};

// The time-out of the status request (connecting, and each wait for data).
inline constexpr core::Duration kDefaultRequestTimeout = std::chrono::seconds(5);
inline constexpr core::Duration kDefaultCacheTtl = std::chrono::seconds(300);

struct SessionClockServiceOptions {
    // None or empty: the settings object's value, read once at construction
    // through core::resolved_settings() (none when there is no settings
    // object or it has no such value).
    std::optional<std::string> backend_url = std::nullopt;
    std::optional<std::string> api_token = std::nullopt;
    // How long an answer is reused, stored without checks (0 or less: never).
    core::Duration cache_ttl = kDefaultCacheTtl;
    core::Duration request_timeout = kDefaultRequestTimeout;
    // The clock of "now" (cache age and the local answer); null:
    // norvik::core::default_clock(), looked up at each call.
    std::shared_ptr<core::Clock> clock = nullptr;
};

class SessionClockService {
public:
    explicit SessionClockService(SessionClockServiceOptions options = {});
    ~SessionClockService();
    SessionClockService(const SessionClockService&) = delete;
    SessionClockService& operator=(const SessionClockService&) = delete;

    const std::optional<std::string>& backend_url() const noexcept { return backend_url_; }
    // Whether a token is configured (the token itself is not handed out).
    bool has_api_token() const noexcept { return api_token_.has_value() && !api_token_->empty(); }
    core::Duration cache_ttl() const noexcept { return cache_ttl_; }

    // The current market status:
    //  1. the cached answer, when not forced and younger than cache_ttl()
    //     by the wall clock (an age equal to the TTL is stale);
    //  2. else, with both a backend URL and a token, the backend's answer to
    //     GET backend_url + "/market/status" (plain concatenation), when its
    //     status is 2xx and its body a JSON object;
    //  3. else (no URL or token, or any failure of step 2, dropped without a
    //     message) a local answer from PSXSessionClock at the current
    //     exchange time: status_text "Local Calculation", never session_start
    //     or session_end.
    // Steps 2 and 3 replace the cache, stamped with the time read at the start
    // of the call. A cache hit returns the same shared record. A failure of
    // the local calendar propagates and leaves the cache as it was.
    std::shared_ptr<const SessionClockResponse> get_status(bool force_refresh = false);

    // truthy() of the field of get_status() (cache shared).
    bool is_market_open();
    bool can_trade_now();
    bool can_paper_trade_now();

    // Whether the last fetch (not a cache hit) was the local answer; false
    // before any fetch. Makes no request.
    bool is_using_fallback() const;

private:
    std::shared_ptr<const SessionClockResponse> fetch_backend();
    std::shared_ptr<const SessionClockResponse> local_answer(const core::DateTime& now);

    std::optional<std::string> backend_url_;
    std::optional<std::string> api_token_;
    core::Duration cache_ttl_;
    core::Duration request_timeout_;
    std::shared_ptr<core::Clock> clock_;
    std::unique_ptr<core::http::Client> client_;

    mutable std::mutex mutex_;
    std::shared_ptr<const SessionClockResponse> cache_;
    double cache_time_ = 0.0;
    bool using_fallback_ = false;
    bool warned_plain_http_ = false;
};

// The process-wide instance, built on the first call with every default (URL
// and token from the settings object at that moment) and never replaced.
// Creation is thread-safe.
SessionClockService& get_session_clock_service();

}  // namespace norvik::utils::session_clock_service
