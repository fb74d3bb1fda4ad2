#pragma once
// Internals of norvik.data.terminal_gateway shared by its sources and its
// tests; not part of its interface (callers use terminal_gateway.hpp). Values
// follow the JSON reading of the API's payloads: an "empty" value is null,
// false, a zero, an empty text, list or object.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::core::http {
class Client;
}  // namespace norvik::core::http

namespace norvik::data::terminal_gateway::detail {

using Json = core::json::Json;

// ---------------------------------------------------------------------------
// Settings

// One lifetime setting: `text` read as a whole number (decimal digits with an
// optional sign, ASCII blanks around them allowed). Anything else, the empty
// text included, is a norvik::ValueError naming the variable and the value:
//   Invalid value for <name>: '<text>' (expected a whole number of seconds)
std::int64_t parse_ttl_setting(std::string_view name, std::string_view text);

// The four lifetimes as the environment sets them now: each variable that is
// set is parsed by parse_ttl_setting (an empty value is an error), an unset
// one keeps its default. Throws the first ValueError met.
TtlSettings read_ttl_settings();

// ---------------------------------------------------------------------------
// Cache keys

// One part of a cache key: none, a text, a whole number or any Arg.
class KeyPart {
public:
    KeyPart(std::nullopt_t) : text_("none") {}
    KeyPart(const char* text);
    KeyPart(std::string_view text);
    KeyPart(const std::string& text);
    KeyPart(std::int64_t number);
    KeyPart(int number) : KeyPart(static_cast<std::int64_t>(number)) {}
    KeyPart(const Arg& value);

    // "none" for none, else the text form lower-cased.
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The key of a cached result: `kind` (case kept) followed by each part's text
// (none as "none", anything else lower-cased), joined by "::". Nothing is
// escaped. build_cache_key("price", {"OGDC"}) is "price::ogdc".
std::string build_cache_key(std::string_view kind, std::initializer_list<KeyPart> parts = {});

// ---------------------------------------------------------------------------
// Candle request rules

// The six candle interval tokens, shortest first.
const std::vector<std::string>& psx_kline_tokens();

// The interval token for any value: none, false, zero and empty text give
// "1d"; a text is trimmed and lower-cased and kept when it is one of the
// tokens; anything else gives "1d" (no aliases: "60m" and "1w" are "1d").
std::string normalize_psx_kline_interval(const Arg& interval);

// True when requests for this interval carry neither "start" nor "end": the
// tokens "1h", "4h" and "1d" (and so every unrecognised interval).
bool psx_kline_omit_start_use_latest_only(const Arg& interval);

// A caller's range value as the API's query time (Unix milliseconds as
// decimal text), or none:
//   - none: none;
//   - a date-time: naive read as UTC, aware converted to UTC; its Unix
//     milliseconds truncated toward zero (negative before 1970);
//   - a number (a boolean as 0 or 1): its integer part; none when 0 or less;
//     below 1000000000000 it counts seconds and is multiplied by 1000;
//   - other non-text values: none;
//   - a text, trimmed: none when empty or an interval token (any case); only
//     ASCII digits: its value, times 1000 when below 1000000000000 ("0"
//     stays "0"); else, with every "Z" read as "+00:00", an ISO 8601 date
//     (midnight) or date and time (separator "T" or a blank; hours, hours
//     and minutes, or hours, minutes and seconds with a fraction; an
//     optional offset), read as UTC without an offset; none when it does not
//     parse.
// Errors: a non-finite number is a ValueError (NaN) or OverflowError
// (infinity); a date-time whose UTC reading leaves years 1..9999 is an
// OverflowError.
std::optional<std::string> to_psx_kline_query_ts(const Arg& value);

// ---------------------------------------------------------------------------
// Request layer

using ApiPath = TerminalGateway::ApiPath;

// A fetch step's answer: `value` none (null) is not stored; `store` false
// keeps an answer out of the cache (a result after a passing failure).
struct Fetched {
    Fetched(Json v) : value(std::move(v)) {}
    Fetched(Json v, bool keep) : value(std::move(v)), store(keep) {}
    Json value;
    bool store = true;
};
using Fetch = std::function<Fetched()>;
// Whether a cached value may answer for the key (a value of another
// operation's shape under a shared key is a miss).
using Accept = std::function<bool(const Json&)>;

// One gateway's road to the API: the HTTP session, the spacing of requests,
// retries, the envelope and the read-through cache. Safe from any number of
// threads at once: the spacing lock is held through the spacing wait only,
// never across a request; the session, the cache and the clock are safe for
// concurrent use.
class RequestLayer {
public:
    // `timeout` bounds connecting and each wait for data (rounded up to whole
    // milliseconds); zero or less: no bound of ours.
    RequestLayer(std::string base_url, core::Duration timeout, std::shared_ptr<TtlCache> cache,
                 std::shared_ptr<core::Clock> clock);
    ~RequestLayer();
    RequestLayer(const RequestLayer&) = delete;
    RequestLayer& operator=(const RequestLayer&) = delete;

    const std::string& base_url() const { return base_url_; }
    core::Duration timeout() const { return timeout_; }
    const std::shared_ptr<TtlCache>& cache() const { return cache_; }

    // TerminalGateway::make_request, for the gateway that owns this layer.
    Json make_request(const ApiPath& path, const QueryParams& params = {}, int max_retries = 5);
    Json make_request(std::string_view fixed_path, const QueryParams& params = {}, int max_retries = 5);

    // Read-through: the cached value of `cache_key` when an entry exists, is
    // not expired and `accept` (when given) takes it (debug "Cache HIT:
    // <key>"); otherwise (debug "Cache MISS: <key>, calling function...")
    // runs `fetch` and stores a result that is not none for `ttl_seconds`
    // (whole seconds, as the lifetime settings give them), overwriting the
    // entry. Any failure of the fetch or of the store: error log "Error
    // calling <fetch_name>: <message>" and DataProviderError "PSX Terminal
    // API call failed: <message>" with the failure as its cause. A failure of
    // the lookup passes through unchanged.
    Json get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds, std::string_view fetch_name,
                            const Fetch& fetch, const Accept& accept = {});

private:
    std::string base_url_;
    core::Duration timeout_;
    std::shared_ptr<TtlCache> cache_;
    std::shared_ptr<core::Clock> clock_;
    std::unique_ptr<core::http::Client> session_;

    std::mutex request_lock_;
    // Monotonic reading at the end of the latest spacing step; none before
    // the first request.
    std::optional<core::Duration> last_request_time_;
};

// The request layer of `gateway`, for its sources and tests.
RequestLayer& request_layer(TerminalGateway& gateway);

// ---------------------------------------------------------------------------
// Values

// The API answered 404: a DataProviderError of its own type, so that callers
// that must tell "no such data" from a passing failure can. Not final, so
// that it can carry a nested cause.
class NotFoundError : public norvik::DataProviderError {
public:
    using norvik::DataProviderError::DataProviderError;
};

std::shared_ptr<spdlog::logger> logger();

using core::ascii_lower;
using core::ascii_upper;
inline std::string_view ascii_trim(std::string_view text) noexcept { return core::trim_ascii(text); }

using core::json::truthy;

// The member `key` of an object, or null when it is absent (or `object` is
// not an object).
Json member(const Json& object, std::string_view key);

// `value` when it is an object; an empty object when it is empty; a
// TypeError "Invalid response shape from <endpoint>" otherwise.
Json object_or_empty(const Json& value, std::string_view endpoint);

// A percentage of the API as the gateway reports it: value x 100, keeping an
// integer an integer (a boolean counts as 0 or 1). Null and non-numbers are a
// TypeError.
Json times_100(const Json& value);
// member(object, "changePercent") x 100, or the integer 0 when the member is
// absent (a null member is the TypeError of times_100).
Json percent_member(const Json& object, std::string_view key = "changePercent");

// A value read as a real: a number as is, a boolean as 0 or 1, a text parsed
// as a decimal real (ASCII blanks around it; "inf", "infinity", "nan" with a
// sign allowed) or a ValueError, anything else a TypeError.
double to_float(const Json& value);
// to_float, with every empty value read as 0.0.
double to_float_or_zero(const Json& value);
// An empty value as 0, else the integer part of a number (a non-finite real
// is a ValueError or OverflowError), or a text of an optionally signed whole
// number (ValueError otherwise); anything else a TypeError.
Json to_integer_or_zero(const Json& value);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string utc_iso(const core::DateTime& when);

// ISO 8601 date or date and time, as the candle rules accept it: a date alone
// (midnight), "T" or a blank before the time, hours alone or with minutes
// and seconds (fraction allowed), an optional "Z" or offset. Naive without an
// offset. None when it does not parse.
std::optional<core::DateTime> parse_loose_iso(std::string_view text);

}  // namespace norvik::data::terminal_gateway::detail
