// TerminalGateway: candle request rules, intraday and historical candles.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "norvik/core/number_text.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/terminal_gateway_detail.hpp"

namespace norvik::data::terminal_gateway {

using detail::ApiPath;
using detail::Fetched;
using detail::build_cache_key;
using detail::normalize_psx_kline_interval;
using detail::psx_kline_omit_start_use_latest_only;
using detail::to_psx_kline_query_ts;
using detail::ascii_lower;
using detail::ascii_trim;
using detail::ascii_upper;
using detail::member;

namespace {

// Counts below this are taken as seconds, from it on as milliseconds. Read as milliseconds it
// falls in September 2001, so a millisecond count for an earlier instant would be taken as
// seconds.
constexpr std::int64_t kMillisBoundary = 1'000'000'000'000;

// latest_only marks the tokens whose historical request carries neither start nor end. Their
// lookback_seconds still counts, because default_psx_kline_start_ms answers for every token.
struct TokenRule {
    const char* token;
    bool latest_only;
    std::int64_t lookback_seconds;
};

// The "1d" row must stay at index 5, where rule_of finds its fallback. Lookbacks are whole days in
// seconds: 432000 is 5 x 86400.
constexpr TokenRule kTokenRules[] = {
    {"1m", false, 432000},   {"5m", false, 1728000},  {"15m", false, 5184000},
    {"1h", true, 12960000},  {"4h", true, 46656000},  {"1d", true, 8640000},
};

// Matches exactly, so callers pass a token already trimmed and lower-cased; anything else gets the
// "1d" rule instead of an error.
const TokenRule& rule_of(std::string_view token) {
    for (const auto& rule : kTokenRules)
        if (token == rule.token) return rule;
    return kTokenRules[5];
}

bool is_token(std::string_view text) {
    return std::any_of(std::begin(kTokenRules), std::end(kTokenRules),
                       [&](const TokenRule& rule) { return text == rule.token; });
}

// Empty text is not a number here, nor is text with a sign, point or blank; "-5" therefore takes
// the callers' path for other text.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Unix milliseconds of a date-time, truncated toward zero: naive read as UTC.
std::int64_t unix_millis_of(const core::DateTime& when) {
    // An aware time is converted, a naive one only labelled as UTC with its clock reading
    // unchanged. Midnight of 2024-01-15 gives 1705276800000 when naive, but 1705258800000 with
    // offset +05:00.
    core::DateTime utc = when.is_aware() ? when.to_utc() : when.with_zone(core::TimeZone::utc());
    return utc.unix_micros() / 1000;
}

// The integer part of a real as decimal text (exact for any magnitude).
std::string whole_text(double whole) {
    // The limit lies below the largest 64-bit integer (about 9.22e18), since casting a real
    // outside that range is undefined behaviour. Larger values are formatted without a cast.
    if (std::fabs(whole) < 9.0e18) return std::to_string(static_cast<std::int64_t>(whole));
    return fmt::format("{:.0f}", whole);
}

// A number of seconds or milliseconds as the query time; none when 0 or less.
std::optional<std::string> count_to_query(std::int64_t count) {
    if (count <= 0) return std::nullopt;
    // The product cannot overflow, as count is below 10^12 here. 1705276800 becomes 1705276800000,
    // while 1705276800000 passes through unchanged.
    if (count < kMillisBoundary) count *= 1000;
    return std::to_string(count);
}

// Candle time of a historical element's time stamp, in Unix milliseconds.
// Unreadable values give 0; a value too large for any date fails.
std::int64_t candle_millis(const Json& v) {
    // Unlike count_to_query, this never guesses the unit: a number is milliseconds whatever its
    // size, so 1705276800 is a moment in January 1970.
    auto from_real = [](double x) -> std::int64_t {
        if (!std::isfinite(x)) return 0;
        double whole = std::trunc(x);
        // Checked before the cast, which is undefined for a real outside the 64-bit range.
        if (std::fabs(whole) >= 9.2e18) throw norvik::ValueError("year is out of range");
        return static_cast<std::int64_t>(whole);
    };
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            std::uint64_t n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(INT64_MAX)) throw norvik::ValueError("year is out of range");
            return static_cast<std::int64_t>(n);
        }
        case Json::value_t::number_float: return from_real(v.get<double>());
        case Json::value_t::string: {
            std::string_view text = ascii_trim(v.get_ref<const std::string&>());
            // Plain digits are parsed as an integer first, because a double would lose the last
            // digits of values above 2^53. Digits that do not fit 64 bits raise an error instead
            // of turning into 0.
            if (all_digits(text)) {
                const auto n = core::parse_integer(text, {.trim = false, .plus_sign = false});
                if (!n) throw norvik::ValueError("year is out of range");
                return *n;
            }
            // Text that is no number lands in the empty handler and goes on to the date reading
            // below.
            try {
                return from_real(detail::to_float(Json(std::string(text))));
            } catch (const norvik::ValueError&) {
            }
            // A text date keeps its instant: an offset in it is applied.
            if (auto when = detail::parse_loose_iso(text)) {
                try {
                    // The conversion to UTC can fail for a date at the edge of the calendar; such
                    // a stamp counts as unreadable and gives 0.
                    return unix_millis_of(*when);
                } catch (const norvik::Error&) {
                    return 0;
                }
            }
            return 0;
        }
        default: return 0;
    }
}

// An unreadable stamp shows as the start of 1970, so one odd candle does not fail the whole
// answer.
std::string candle_date(const Json& stamp) {
    return detail::utc_iso(core::DateTime::from_unix_millis(candle_millis(stamp)));
}

}  // namespace

const std::vector<std::string>& detail::psx_kline_tokens() {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const auto* const tokens = [] {
        // Built once, on first call, in table order; the initialisation of a local static is
        // thread-safe.
        auto* out = new std::vector<std::string>;
        for (const auto& rule : kTokenRules) out->emplace_back(rule.token);
        return out;
    }();
    return *tokens;
}

// Lower-casing means " 5M " gives "5m" and "1M" means one minute. A date-time has no JSON value,
// so its text is compared, matches no token and gives "1d".
std::string detail::normalize_psx_kline_interval(const Arg& interval) {
    const Json* value = interval.json();
    if (value && !detail::truthy(*value)) return "1d";
    std::string text = ascii_lower(ascii_trim(interval.text()));
    return is_token(text) ? text : "1d";
}

bool detail::psx_kline_omit_start_use_latest_only(const Arg& interval) {
    return rule_of(normalize_psx_kline_interval(interval)).latest_only;
}

std::string default_psx_kline_start_ms(const Arg& interval, const core::Clock& clock) {
    const TokenRule& rule = rule_of(normalize_psx_kline_interval(interval));
    // Worked in microseconds and cut to milliseconds at the end. With the clock at 1705276800 s,
    // "1m" gives 1704844800000, five days earlier.
    std::int64_t now_micros = clock.now().unix_micros();
    return std::to_string((now_micros - rule.lookback_seconds * 1'000'000) / 1000);
}

std::string default_psx_kline_start_ms(const Arg& interval) {
    return default_psx_kline_start_ms(interval, *core::default_clock());
}

std::string resolve_psx_kline_start_ms(const Arg& start, const Arg& interval, const core::Clock& clock) {
    // Only a missing or empty conversion leads to the default. A text of zeros converts to "0" and
    // is used as the start, whereas the number 0 converts to none.
    std::optional<std::string> converted = to_psx_kline_query_ts(start);
    if (converted && !converted->empty()) return *converted;
    return default_psx_kline_start_ms(interval, clock);
}

std::string resolve_psx_kline_start_ms(const Arg& start, const Arg& interval) {
    return resolve_psx_kline_start_ms(start, interval, *core::default_clock());
}

std::optional<std::string> detail::to_psx_kline_query_ts(const Arg& arg) {
    // A date-time is already an exact instant, so it skips the seconds-or-milliseconds test; one
    // before 1970 gives a negative text. Errors of the conversion reach the caller.
    if (const core::DateTime* when = arg.date_time()) return std::to_string(unix_millis_of(*when));
    // The pointer cannot be null: an Arg holds either a date-time, handled above, or a JSON value.
    const Json& value = *arg.json();
    switch (value.type()) {
        case Json::value_t::null: return std::nullopt;
        case Json::value_t::boolean: return count_to_query(value.get<bool>() ? 1 : 0);
        case Json::value_t::number_integer: return count_to_query(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            std::uint64_t n = value.get<std::uint64_t>();
            // Only values below the boundary are narrowed to signed; larger ones are printed as
            // unsigned, which also covers those beyond the signed range.
            if (n < static_cast<std::uint64_t>(kMillisBoundary)) return count_to_query(static_cast<std::int64_t>(n));
            return std::to_string(n);
        }
        case Json::value_t::number_float: {
            double x = value.get<double>();
            if (std::isnan(x)) throw norvik::ValueError("cannot convert float NaN to integer");
            if (std::isinf(x)) throw norvik::OverflowError("cannot convert float infinity to integer");
            double whole = std::trunc(x);
            // Tested after truncation, so 0.9 counts as 0 and gives none.
            if (whole <= 0) return std::nullopt;
            if (whole < static_cast<double>(kMillisBoundary)) return count_to_query(static_cast<std::int64_t>(whole));
            return whole_text(whole);
        }
        case Json::value_t::string: break;
        default: return std::nullopt;
    }

    std::string_view text = ascii_trim(value.get_ref<const std::string&>());
    // An interval token in the place of a date, such as "5m", counts as no date given.
    if (text.empty() || is_token(ascii_lower(text))) return std::nullopt;
    if (all_digits(text)) {
        // Leading zeros go first so that the length tells the magnitude: "0001705276800" has ten
        // significant digits, is read as seconds and gives 1705276800000.
        std::size_t first = text.find_first_not_of('0');
        if (first == std::string_view::npos) return std::string("0");
        std::string_view significant = text.substr(first);
        // Thirteen digits or more is at or above the boundary: milliseconds.
        if (significant.size() >= 13) return std::string(significant);
        // At most twelve digits remain, so both the parse and the multiplication fit 64 bits.
        const std::int64_t n = core::parse_integer(significant, {.trim = false, .plus_sign = false}).value_or(0);
        return std::to_string(n * 1000);
    }
    std::string iso(text);
    // Each "Z" becomes a numeric offset before the parse. The replacement contains no "Z", so
    // searching again from the same position ends.
    for (std::size_t at = iso.find('Z'); at != std::string::npos; at = iso.find('Z', at))
        iso.replace(at, 1, "+00:00");
    auto when = detail::parse_loose_iso(iso);
    if (!when) return std::nullopt;
    try {
        // A text date that cannot be expressed in UTC counts as none, unlike a date-time argument,
        // whose error passes through.
        return std::to_string(unix_millis_of(*when));
    } catch (const norvik::Error&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------

std::vector<Record> TerminalGateway::get_intraday(const std::string& symbol, int /*lookback_days*/,
                                                  bool use_cache) {
    auto fetch_intraday = [this, &symbol]() -> Fetched {
        ApiPath path = ApiPath::fixed("/klines/");
        path.add_segment(ascii_upper(symbol)).add("/1m");
        // The start is computed inside the fetch step, so it follows the clock at the moment of
        // the request.
        QueryParams params{{"limit", "100"}, {"start", default_psx_kline_start_ms("1m", *clock_)}};
        Json result = requests_->make_request(path, params);
        Json bars = Json::array();
        if (!result.is_array()) return bars;
        for (const auto& element : result) {
            // One element that is not an object fails the whole fetch; no partial list is
            // returned.
            if (!element.is_object()) throw norvik::TypeError("Invalid candle element from " + path.endpoint);
            Json bar = Json::object();
            bar["timestamp"] = member(element, "timestamp");
            bar["price"] = member(element, "close");
            bar["volume"] = member(element, "volume");
            bar["open"] = member(element, "open");
            bar["high"] = member(element, "high");
            bar["low"] = member(element, "low");
            bars.push_back(std::move(bar));
        }
        return bars;
    };

    Json bars;
    if (!use_cache) {
        bars = fetch_intraday().value;
    } else {
        // Only a list can answer for a list of bars.
        bars = requests_->get_cached_or_call(build_cache_key("intraday", {symbol}), ttl_.intraday, "fetch_intraday",
                                  fetch_intraday, [](const Json& cached) { return cached.is_array(); });
    }
    std::vector<Record> out;
    // Anything but a list gives an empty result. The bars can be moved out because this value
    // belongs to the call alone.
    if (bars.is_array()) {
        out.reserve(bars.size());
        for (auto& bar : bars) out.push_back(std::move(bar));
    }
    return out;
}

Record TerminalGateway::get_historical(const std::string& symbol, const HistoricalOptions& options) {
    // Normalised once and used for the path, the cache key and the "interval" member, so "1D" and
    // "1d" ask for the same thing.
    const std::string token = normalize_psx_kline_interval(options.interval);
    auto fetch_historical = [this, &symbol, &options, &token]() -> Fetched {
        QueryParams params{{"limit", "100"}};
        if (!psx_kline_omit_start_use_latest_only(token)) {
            // Converted before the start, so when both dates are invalid the error of the end date
            // is the one raised.
            std::optional<std::string> end = to_psx_kline_query_ts(options.end_date);
            params.emplace_back("start", resolve_psx_kline_start_ms(options.start_date, token, *clock_));
            // An end that does not convert is left out of the request, whereas a start is sent in
            // any case, by default if need be.
            if (end && !end->empty()) params.emplace_back("end", *end);
        }
        ApiPath path = ApiPath::fixed("/klines/");
        path.add_segment(ascii_upper(symbol)).add("/").add(token);
        Json result = requests_->make_request(path, params);

        Json rows = Json::array();
        if (result.is_array()) {
            for (const auto& element : result) {
                if (!element.is_object()) throw norvik::TypeError("Invalid candle element from " + path.endpoint);
                auto stamp = element.find("timestamp");
                // Only an absent member becomes 0. An explicit null stays null in "timestamp",
                // though its "Date" is the epoch as well.
                Json timestamp = stamp == element.end() ? Json(0) : *stamp;
                Json row = Json::object();
                // Must come before timestamp is moved into the row below.
                row["Date"] = candle_date(timestamp);
                row["Open"] = member(element, "open");
                row["High"] = member(element, "high");
                row["Low"] = member(element, "low");
                row["Close"] = member(element, "close");
                row["Volume"] = member(element, "volume");
                row["timestamp"] = std::move(timestamp);
                rows.push_back(std::move(row));
            }
        }
        Json out = Json::object();
        out["symbol"] = symbol;
        out["interval"] = token;
        out["data"] = std::move(rows);
        return out;
    };

    if (!options.use_cache) return fetch_historical().value;
    // The dates enter the key as given, not as converted. Without a start, the entry stays valid
    // for its lifetime although the default start moves on with the clock.
    std::string key = build_cache_key("historical", {symbol, options.start_date, options.end_date, token});
    return requests_->get_cached_or_call(key, ttl_.historical, "fetch_historical", fetch_historical);
}

}  // namespace norvik::data::terminal_gateway
