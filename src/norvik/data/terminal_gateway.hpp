#pragma once
// norvik.data.terminal_gateway: the synchronous client of the PSX Terminal
// API, an outside REST service of Pakistan Stock Exchange market data
// (quotes, candles, company data, market statistics).
//
// Every data operation reaches the API through one request routine,
// make_request(), also open to other clients of the same API: requests of
// one gateway are spaced (the first attempts of two calls start at least
// 0.6 s apart), answers 503, 429 and time-outs are retried with growing
// waits, and the API's envelope {"success": ..., "data": ...} is unwrapped.
// Results are kept in a TtlCache (read through) and quotes also in a
// one-second memory cache per gateway. Records are returned as ordered_json
// in the market-data vocabulary the other data services share; each
// operation documents its keys.
//
// Time: spacing, retry waits and every "current time" go through the
// injected core::Clock (spacing on its monotonic reading, time stamps on its
// wall clock), so a test drives them without waiting. The transport time-out
// (`timeout`) bounds connecting and each wait for data, not the whole
// transfer; only libcurl enforces it.
//
// Transport: http and https only (for the base URL and for redirects, which
// are followed up to kMaxRedirects); TLS peers are verified. Symbols and other
// caller text go into the URL path percent-encoded as one path segment each
// (ordinary tickers go out unchanged), while messages name the endpoint as
// built from the raw text ("/fundamentals/ OGDC"). Messages never carry the
// base URL.
//
// Text case: upper-casing, lower-casing and trimming are ASCII.
//
// Errors: every failure on the road to the API is a norvik::DataProviderError
// with a fixed message naming the endpoint (see make_request). An operation
// that reads through the cache logs the failure of its fetch step and raises
// DataProviderError "PSX Terminal API call failed: <message>" in its place,
// the original attached as the nested cause; an operation called with
// use_cache = false lets the original error through. Errors of the cache
// lookup itself (a database error) pass through unchanged.
//
// Thread safety: a TerminalGateway may be used from any number of threads at
// once. One lock spaces the first attempts of its requests (held through the
// spacing wait, never across a request); another guards the quote memory.
// The HTTP session, the TtlCache and the clock are safe for concurrent use.
// The free functions are pure (apart from reading a clock or the
// environment) and safe from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/cache/ttl_cache.hpp"
#include "norvik/data/data_service.hpp"

namespace norvik::data::terminal_gateway {

using Json = core::json::Json;
using Record = data_service::Record;
using PriceQuote = data_service::PriceQuote;
using PriceMap = data_service::PriceMap;
using TtlCache = cache::ttl_cache::TtlCache;
// Query parameters in order (the HTTP layer's own list type).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The name of the module's logger; every message of the gateway goes there.
inline constexpr std::string_view kLoggerName = "norvik.data.terminal_gateway";

// The public address of the PSX Terminal API, used when neither the caller
// nor the environment names one.
inline constexpr std::string_view kDefaultBaseUrl = "https://psxterminal.com/api";

// Redirects followed per request at most.
inline constexpr int kMaxRedirects = 5;

// Least gap between the first attempts of two requests of one gateway.
inline constexpr core::Duration kMinRequestInterval = std::chrono::milliseconds(600);

// ---------------------------------------------------------------------------
// Settings

// Lifetimes, in seconds, of the entries the gateway stores in its TtlCache.
struct TtlSettings {
    std::int64_t price = 30;         // PSX_TERMINAL_PRICE_TTL
    std::int64_t intraday = 60;      // PSX_TERMINAL_INTRADAY_TTL
    std::int64_t historical = 3600;  // PSX_TERMINAL_HISTORICAL_TTL
    std::int64_t metadata = 86400;   // PSX_TERMINAL_METADATA_TTL

    bool operator==(const TtlSettings&) const = default;
};

// The module's lifetimes, read from the environment once, on first use (the
// first gateway built), and kept for the life of the process: changing the
// environment later has no effect. Each variable that is set must hold a
// whole number of seconds (decimal digits with an optional sign, ASCII
// blanks around them allowed); an unset one keeps its default. When that
// reading failed, every call (and so every gateway construction) throws the
// same norvik::ValueError, naming the first bad variable and its value:
//   Invalid value for <name>: '<text>' (expected a whole number of seconds)
// The process is never stopped for it. Thread-safe.
TtlSettings module_ttl_settings();

// Reads the environment again for module_ttl_settings(). For tests, and for
// programs that set the variables after start-up; gateways built earlier
// keep the lifetimes they were built with. Never throws: a bad value is kept
// as the error module_ttl_settings() reports.
void reload_module_ttl_settings();

// ---------------------------------------------------------------------------
// Loosely typed arguments

// A value where the gateway accepts "any value" from its caller (candle
// ranges and intervals): none, a date-time, or anything a JSON value is made
// from (a boolean, a number, a text, a JSON value). Implicit from each, so
// that `.start_date = "2024-01-15"` or `.interval = "5m"` reads naturally.
class Arg {
public:
    Arg() = default;
    Arg(std::nullopt_t) {}
    Arg(core::DateTime when) : value_(when) {}
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Arg> &&
                 !std::is_same_v<std::remove_cvref_t<T>, core::DateTime> &&
                 !std::is_same_v<std::remove_cvref_t<T>, std::nullopt_t> && std::is_constructible_v<Json, T &&>)
    Arg(T&& value) : value_(Json(std::forward<T>(value))) {}

    bool is_none() const;
    // The date-time when the value is one, else null.
    const core::DateTime* date_time() const { return std::get_if<core::DateTime>(&value_); }
    // The JSON value when the value is not a date-time, else null.
    const Json* json() const { return std::get_if<Json>(&value_); }

    // The ordinary text form: "None", "True"/"False", decimal integers,
    // shortest round-trip reals, the text itself, the date-time as
    // "YYYY-MM-DD HH:MM:SS[.ffffff][+HH:MM]", other JSON as one line.
    std::string text() const;

private:
    std::variant<Json, core::DateTime> value_{Json()};
};

// ---------------------------------------------------------------------------
// Market segment and candle start times

// "BNB" (government bills and bonds) when `symbol`, trimmed and upper-cased,
// has at least two characters, the first "P" and the second an ASCII digit;
// otherwise "REG".
std::string psx_ticks_market(std::string_view symbol);

// Unix milliseconds (decimal text) of now minus the interval's lookback:
// 5 days for "1m", 20 for "5m", 60 for "15m", 150 for "1h", 540 for "4h" and
// 100 for "1d" (and for any interval that is not one of those six tokens,
// matched after trimming and lower-casing). Reads `clock`'s wall time
// (default_clock() without one).
std::string default_psx_kline_start_ms(const Arg& interval, const core::Clock& clock);
std::string default_psx_kline_start_ms(const Arg& interval);

// The caller's start as the API's query time (Unix milliseconds as decimal
// text), or the interval's default start when it gives none. A date-time is
// read as UTC when naive; a number counts seconds below 1000000000000 and
// milliseconds from there on (0 or less gives none); a text is digits read
// the same way, an interval token (none), or an ISO 8601 date or date and
// time ("Z" or an offset allowed; UTC without one). Errors: a non-finite
// number is a ValueError (NaN) or OverflowError (infinity); a date-time whose
// UTC reading leaves years 1..9999 is an OverflowError.
std::string resolve_psx_kline_start_ms(const Arg& start, const Arg& interval, const core::Clock& clock);
std::string resolve_psx_kline_start_ms(const Arg& start, const Arg& interval);

// ---------------------------------------------------------------------------
// The gateway

class TerminalGateway;

namespace detail {
// The request layer shared by a gateway's operations (spacing, retries, the
// envelope, the read-through cache); defined in terminal_gateway_detail.hpp.
class RequestLayer;
RequestLayer& request_layer(TerminalGateway& gateway);
}  // namespace detail

struct GatewayOptions {
    // The API root, used exactly as given (no slash added or removed). None
    // or empty: PSX_TERMINAL_BASE_URL when set (even empty), else
    // PSX_TERMINAL_BASE when set (even empty), else kDefaultBaseUrl; the
    // environment is read at each construction.
    std::optional<std::string> base_url{};
    // Allowed for connecting and for each wait for data of a request (not the
    // whole transfer), rounded up to whole milliseconds. Zero or less: no
    // bound of ours.
    core::Duration timeout = std::chrono::seconds(30);
    // The cache to read through; shared with whoever else holds it. Null: a
    // new TtlCache on its default database (ARDENT_CACHE_DB or the cache's
    // own default), opened at construction, owned by this gateway alone.
    std::shared_ptr<TtlCache> cache{};
    // Time source for spacing, retry waits and time stamps. Null: the
    // process clock (core::default_clock()).
    std::shared_ptr<core::Clock> clock{};
};

// Options of get_historical().
struct HistoricalOptions {
    // Range of the request (read as resolve_psx_kline_start_ms reads a
    // start); used only for the intervals below one hour, but always part of
    // the cache key.
    Arg start_date{};
    Arg end_date{};
    Arg interval{"1d"};
    bool use_cache = true;
};

class TerminalGateway : public data_service::DataService {
public:
    // Builds the gateway without sending anything. Throws the ValueError of
    // a bad lifetime setting (module_ttl_settings) and the cache's own error
    // when a default TtlCache cannot be opened. Logs
    // "TerminalGateway initialized with base_url: <base url>".
    explicit TerminalGateway(GatewayOptions options = {});
    ~TerminalGateway() override;
    TerminalGateway(const TerminalGateway&) = delete;
    TerminalGateway& operator=(const TerminalGateway&) = delete;

    const std::string& base_url() const;
    core::Duration timeout() const;
    const std::shared_ptr<TtlCache>& cache() const;
    // The lifetimes this gateway caches with (module_ttl_settings() at
    // construction).
    const TtlSettings& ttl() const { return ttl_; }

    // ---- Raw API access ------------------------------------------------------

    // An API path twice: `endpoint` as messages name it (raw caller text)
    // and `wire` as sent (caller text percent-encoded per segment).
    struct ApiPath {
        std::string endpoint;
        std::string wire;

        // A fixed path, sent as written ("/symbols").
        static ApiPath fixed(std::string_view path);
        // Appends fixed text (sent as written).
        ApiPath& add(std::string_view text);
        // Appends caller text as (part of) one path segment.
        ApiPath& add_segment(std::string_view text);
    };

    // One GET of base_url + path.wire with `params` (in order); returns the
    // envelope's "data" member (an empty object when the envelope has none).
    //   1. Spacing: under the spacing lock, waits (on the clock) until
    //      kMinRequestInterval has passed since the previous call's spacing
    //      step ended; the first call of a gateway never waits.
    //   2. Up to `max_retries` attempts. 503 waits 2^attempt s, 429 waits
    //      3 * 2^attempt s and a time-out 1 s before the next attempt, while
    //      attempts remain; retries skip the spacing step.
    // Errors (<endpoint> is path.endpoint; each caught error is the nested
    // cause unless noted):
    //   404: warning "Data not found for <endpoint> (404)";
    //        DataProviderError "Data not found: <endpoint>"
    //   503: warning "Service unavailable (503) for <endpoint>, retrying in
    //        <2^attempt, e.g. 1.0>s (attempt <n>/<max_retries>)" per retry; at
    //        the end error "Max retries exceeded for <endpoint> after
    //        <max_retries> attempts" and DataProviderError "Service
    //        unavailable (503) for <endpoint> after <max_retries> retries"
    //   429: warning "Rate limit exceeded (429) for <endpoint>, waiting <w>s"
    //        per retry; DataProviderError "Rate limit exceeded (429) for
    //        <endpoint>"
    //   time-out: warning "Timeout for <endpoint>, retrying (attempt
    //        <n>/<max_retries>)" per retry; DataProviderError "Request
    //        timeout for <endpoint>"
    //   other status 400-599: "Request failed for <endpoint>: <status> <reason>"
    //   other transport failure (refused, TLS, redirects, bad URL or scheme):
    //        "Request failed for <endpoint>: <error text>"
    //   body not JSON: "Invalid JSON response from <endpoint>"
    //   JSON that is not an object: norvik::TypeError "Invalid response shape
    //        from <endpoint>" (not retried, not logged, no cause)
    //   "success" missing or false in the JSON sense: "API returned
    //        success=false for <endpoint>" (no cause, nothing logged)
    //   max_retries 0 or less (nothing sent): "Failed to fetch <endpoint>
    //        after <max_retries> attempts" (no cause)
    Json make_request(const ApiPath& path, const QueryParams& params = {}, int max_retries = 5);
    Json make_request(std::string_view fixed_path, const QueryParams& params = {}, int max_retries = 5);

    // ---- Quotes --------------------------------------------------------------

    // The symbol's quote, a PriceQuote of 13 keys in this order: "symbol",
    // "price", "change", "change_percent", "volume", "high", "low", "bid",
    // "ask", "market_state", "st", "timestamp", "last_updated".
    //   - Bills and bonds (segment "BNB"): from "/ticks/BNB/<SYMBOL>", values
    //     as received; "change_percent" = changePercent (0 when absent) x 100;
    //     "bid"/"ask" as reals, both replaced by the synthetic pair of the
    //     price when the price is above 0 and either is 0 or less;
    //     "market_state" = "st" = the tick's "st"; "last_updated" is the UTC
    //     ISO text of the tick's "timestamp" (seconds, or milliseconds from
    //     1e12 on; the current time when the tick has none), while
    //     "timestamp" keeps the tick's value.
    //   - Other symbols ("REG"): built from "/fundamentals/<SYMBOL>" and
    //     "/klines/<SYMBOL>/1d?limit=1", fetched at once on two threads (a
    //     failing leg is logged as "Fallback synthesis fetch failed for
    //     <endpoint>: <text>" and counts as empty). Price = fundamentals
    //     price, else candle close, else 0.0; "change_percent" = fundamentals
    //     changePercent rounded to 2 places (half even); "volume" = candle
    //     volume as an integer (0); "high"/"low" from the candle, else the
    //     price; synthetic "bid"/"ask"; "market_state" = "st" = "UNKNOWN";
    //     "timestamp" = candle time stamp / 1000 (the current time without
    //     one) and "last_updated" its UTC ISO text.
    // With use_cache: a quote of the same upper-cased symbol obtained less
    // than 1 s ago (wall clock) is returned from memory; else the TtlCache
    // entry "price::<symbol lower-cased>" (price lifetime) reads through.
    // Without it both caches are skipped. Either way the memory entry is
    // refreshed. Returns a copy, never a record shared with the cache.
    // Errors: SymbolNotFoundError "Symbol <symbol> not found" (empty tick) or
    // "... not found (synthesis failed)" (both legs empty), the request
    // layer's errors, conversion errors of malformed values; wrapped as the
    // header comment says when use_cache is true.
    PriceQuote get_price(const std::string& symbol) override;
    PriceQuote get_price(const std::string& symbol, bool use_cache);

    // Upper-cased symbol -> price as a real, in first-seen order, from
    // get_price of each symbol (upper-cased, not trimmed; `use_cache`
    // forwarded). A symbol whose quote fails, whose price is none, not a
    // number or not finite is left out, silently. None for `symbols` is a
    // TypeError (there is no list of every symbol here).
    PriceMap get_latest_prices(const std::optional<std::vector<std::string>>& symbols = std::nullopt,
                               bool use_cache = true) override;

    // Upper-cased symbol -> {"symbol", "current_price", "current", "change",
    // "change_percent", "volume", "bid", "ask"} from get_price (cached);
    // failing symbols are left out silently.
    Record get_market_watch_bulk(const std::vector<std::string>& symbols);

    // Exactly get_company_snapshot(symbol).
    Record get_market_watch(const std::string& symbol);

    // {"symbols": [{"symbol", "price", "change", "change_pct", "volume"}...]}
    // from the top gainers, losers and volume lists of "/stats/REG", each
    // symbol once (its first occurrence), "change_pct" = changePercent x 100.
    // Cached under "all_prices" (price lifetime).
    Record get_all_prices();

    // ---- Candles -------------------------------------------------------------

    // The latest one-minute candles from "/klines/<SYMBOL>/1m" (limit 100,
    // start 5 days back), each {"timestamp", "price" (the close), "volume",
    // "open", "high", "low"} as received (none when absent); an answer that is
    // not a list gives an empty list. `lookback_days` is accepted and ignored.
    // Cached under "intraday::<symbol>" (intraday lifetime) unless use_cache
    // is false.
    std::vector<Record> get_intraday(const std::string& symbol, int lookback_days = 2,
                                     bool use_cache = true) override;

    // {"symbol" (as given), "interval" (the token), "data": [{"Date", "Open",
    // "High", "Low", "Close", "Volume", "timestamp"}...]} from
    // "/klines/<SYMBOL>/<token>" with limit 100; below one hour also "start"
    // (the caller's or the default) and "end" (when it converts). "Date" is
    // the UTC ISO text of the candle's time stamp read as milliseconds (a
    // text date keeps its instant; unreadable stamps give the epoch);
    // "timestamp" is the element's value (0 when absent). Cached under
    // "historical::<symbol>::<start>::<end>::<token>" (historical lifetime)
    // unless options.use_cache is false.
    Record get_historical(const std::string& symbol, const HistoricalOptions& options = {});

    // ---- Company data ----------------------------------------------------------

    // Eighteen keys: "symbol", "current", "change", "change_pct", "volume",
    // "value", "high", "low", "bid_price", "bid_volume", "ask_price",
    // "ask_volume" from "/ticks/<segment>/<SYMBOL>", then "market_cap",
    // "shares", "free_float", "free_float_pct", "business_description",
    // "key_people" from "/companies/<SYMBOL>" (not asked for bills and bonds;
    // any failure of it leaves those none, "key_people" []). An empty tick is
    // SymbolNotFoundError "Symbol <symbol> not found" (wrapped). Always
    // cached, under "snapshot::<symbol>" (price lifetime).
    Record get_company_snapshot(const std::string& symbol) override;

    // The API's fundamentals record ("/fundamentals/<SYMBOL>"), an empty one
    // when empty; bills and bonds get an empty record with no request.
    // Cached under "fundamentals::<symbol>" (metadata lifetime).
    Record get_company_fundamentals(const std::string& symbol);

    // The API's company profile ("/companies/<SYMBOL>", symbol trimmed and
    // upper-cased), an empty record when it is not an object. Empty or
    // bill-and-bond symbols: an empty record, no request. A request failure
    // gives an empty record and the warning "get_company_information failed
    // for <SYMBOL>: <text>"; that empty record is cached only after a 404.
    // Cached under "company_info::<symbol>" (metadata lifetime).
    Record get_company_information(const std::string& symbol);

    // The snapshot's "business_description" (none when absent).
    Json get_business_description(const std::string& symbol);

    // The snapshot with the fundamentals laid over it (shared keys take the
    // fundamentals' value in the snapshot's place, new keys follow). Never
    // fails: any failure gives {"symbol": symbol}.
    Record get_metadata(const std::string& symbol);

    // The dividend history ("/dividends/<SYMBOL>"): a list answer as is, the
    // "data" member of an object answer, else []. Cached under
    // "dividends::<symbol>" (price lifetime).
    Json get_dividends(const std::string& symbol);

    // Every symbol of "/symbols" (only its text elements). Cached under
    // "symbols" (metadata lifetime).
    Json get_symbols();

    // ---- Market statistics ----------------------------------------------------

    // The API's statistics of one market ("/stats/<MARKET>"), an empty record
    // when empty. Cached under "stats::<market>" (price lifetime); a cached
    // list under that key (the sector list of "stats::sectors") is a miss.
    Record get_market_stats(const std::string& market_type = "REG");

    // One row {"symbol", "name", "value", "change", "change_pct", "high",
    // "low"} per index of KSE100, KSE30, ALLSHR, KMI30, KMIALLSHR that answers
    // (a failing one is logged "Failed to fetch index <INDEX>: <text>" and
    // left out). Cached under "indices" (price lifetime).
    Json get_indices();

    // The index tick "/ticks/IDX/<SYMBOL>" with "change_pct" added from
    // "changePercent" when missing; when that fails or is empty, the
    // matching row of get_indices(), else an empty record. Cached under
    // "index::<symbol>" (price lifetime).
    Record get_index_overview(const std::string& symbol);

    // One row per sector record of "/stats/sectors": {"name", "totalVolume",
    // "totalValue", "totalTrades", "gainers", "losers", "unchanged",
    // "avgChange", "avgChangePercent", "symbols"}. Failures give [] and a log
    // line ("Sectors endpoint error: ..." or "Error fetching sectors: ...").
    // Cached under "stats::sectors" (price lifetime); a cached value that is
    // not a list under that key is a miss.
    Json get_sectors();

    // Market breadth from "/stats/REG" and the KSE-100 overview: 15 keys
    // "kse100_value", "kse100_change", "kse100_change_pct", "total_volume",
    // "total_value", "total_trades", "gainers", "losers", "unchanged",
    // "advancers", "decliners", "top_gainers", "top_losers", "top_decliners",
    // "top_volume". Cached under "live_summary" (price lifetime).
    Record get_live_summary();

    // ---- DataService -----------------------------------------------------------

    bool offers(data_service::DataOp op) const override;
    std::string type_name() const override { return "TerminalGateway"; }

private:
    friend detail::RequestLayer& detail::request_layer(TerminalGateway& gateway);

    PriceQuote fetch_price(const std::string& symbol, const std::string& sym_upper);
    PriceQuote fetch_tick_quote(const std::string& symbol, const std::string& sym_upper,
                                const std::string& market);
    PriceQuote synthesize_quote(const std::string& symbol, const std::string& sym_upper);

    std::unique_ptr<detail::RequestLayer> requests_;
    std::shared_ptr<core::Clock> clock_;
    TtlSettings ttl_;

    std::mutex mem_tick_lock_;
    // Upper-cased symbol -> (wall-clock Unix seconds when stored, quote).
    std::map<std::string, std::pair<double, PriceQuote>> mem_tick_cache_;
};

// The same class under its second name (nothing in it is asynchronous).
using AsyncTerminalGateway = TerminalGateway;

}  // namespace norvik::data::terminal_gateway
