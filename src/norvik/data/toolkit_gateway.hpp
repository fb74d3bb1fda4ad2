#pragma once
// norvik.data.toolkit_gateway: a data service that reads exchange data
// through a market-data toolkit (norvik/data/toolkit.hpp) and keeps every
// result in a TtlCache.
//
// Toolkit data are delayed by 15 minutes: this service is for backtests with
// historical data, local development and a fallback when the PSX Terminal API
// is unavailable. Live and paper trading use TerminalGateway; every
// construction logs the deprecation warning kDeprecationMessage.
//
// Cached reads. Every read goes through get_cached_or_call(): an unexpired
// entry under the read's key is returned without asking the toolkit;
// otherwise the read's fetch step runs and a result other than nothing is
// stored for the read's lifetime. Keys are build_cache_key(kind, parts...):
// the kind as given, each part lower-cased (none as "none"), joined by "::",
// so "OGDC" and "ogdc" share one entry (whichever was fetched first). Values
// are the toolkit's answers turned into plain JSON (frames into lists of row
// maps); what the cache gives back is what callers see.
//
// Failures. A fetch step or store that fails is logged at error as "Error
// calling <fetch name>: <message>" and raised as DataProviderError "Library
// call failed: <message>" with the failure nested as its cause; a failing
// cache lookup passes through unchanged. Without a toolkit (set_toolkit(
// nullptr) before construction) the constructor logs the error "Norvik
// library not available. Service will fail." and each fetch step fails with
// its "norvik_toolkit library is not available. ..." message; unexpired
// entries still serve. The market watch alone never fails for a toolkit
// error: it falls back to two PSX Terminal requests (get_market_watch).
//
// Symbols are handed to the toolkit exactly as the caller passed them; they
// are lower-cased only inside cache keys (and upper-cased where a read says).
//
// Thread safety: the gateway takes no lock of its own; the cache serialises
// its database access, and the toolkit must be safe for the calling threads.
// Two concurrent misses of one key both fetch and both store; the later
// store stays.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/cache/ttl_cache.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/data/toolkit.hpp"

namespace norvik::core::http {
class Client;
}

namespace norvik::data::toolkit_gateway {

using Json = core::json::Json;
using Record = data_service::Record;
using TtlCache = cache::ttl_cache::TtlCache;

// The module's logger name.
inline constexpr std::string_view kLoggerName = "norvik.data.toolkit_gateway";

inline constexpr std::string_view kDeprecationMessage =
    "ToolkitGateway has 15-minute data delay. For live/paper trading, use TerminalGateway instead: "
    "from norvik.data.terminal_gateway import TerminalGateway";

// How a program provides a toolkit; the end of every "not available" message.
inline constexpr std::string_view kInstallHint = "register one with norvik::data::toolkit::set_toolkit()";

// ---------------------------------------------------------------------------
// Lifetimes

// Lifetimes of the cached reads, in whole seconds.
struct TtlSettings {
    std::int64_t intraday = 600;       // ARDENT_INTRADAY_TTL: get_intraday
    std::int64_t historical = 21600;   // ARDENT_HISTORICAL_TTL: get_historical
    std::int64_t metadata = 86400;     // ARDENT_METADATA_TTL: symbols, description, fundamentals, metadata
    std::int64_t prices = 60;          // ARDENT_PRICES_TTL: all prices, snapshot
    std::int64_t market_watch = 30;    // ARDENT_MARKET_WATCH_TTL: indices, live summary, market watch

    bool operator==(const TtlSettings&) const = default;
};

// The five lifetimes as the environment sets them now, read in the order
// above: a variable that is set (even empty) is parsed as a decimal whole
// number, optionally signed, ASCII blanks around it allowed; an unset one
// keeps its default. The first bad value is ValueError "Invalid <VARIABLE>:
// '<value>'".
TtlSettings read_ttl_settings();

// The lifetimes read once, at the first gateway construction, and kept for
// the life of the process. When that reading failed, every call (so every
// construction) throws the same ValueError. Thread-safe.
TtlSettings module_ttl_settings();

// Reads the environment again for module_ttl_settings() at its next call.
// For tests; gateways built earlier keep their lifetimes.
void reload_module_ttl_settings();

// ---------------------------------------------------------------------------
// Cache keys

// `kind` (case kept), then each part: "none" for none, else the part
// lower-cased; joined by "::". build_cache_key("historical_v2", {"OGDC",
// none, none, "1d"}) is "historical_v2::ogdc::none::none::1d".
std::string build_cache_key(std::string_view kind, const std::vector<std::optional<std::string>>& parts = {});

// ---------------------------------------------------------------------------

struct GatewayOptions {
    // The cache to read through, shared with whoever else holds it. Null: a
    // new TtlCache on its default database, kept by this gateway (entries
    // outlive the process and serve later runs until they expire).
    std::shared_ptr<TtlCache> cache{};
    // The toolkit to read through. Null: toolkit::current_toolkit() at
    // construction (which is null after set_toolkit(nullptr)).
    std::shared_ptr<toolkit::Toolkit> toolkit{};
    // Bound of each request of the market-watch synthesis.
    core::Duration synthesis_timeout = std::chrono::seconds(10);
    // The clock of the default cache; null: core::default_clock().
    std::shared_ptr<core::Clock> clock{};
};

class ToolkitGateway : public data_service::DataService {
public:
    // Logs the deprecation warning, takes or opens the cache (its error
    // propagates), takes the toolkit. Throws the ValueError of a bad
    // lifetime setting (module_ttl_settings()) before anything else.
    explicit ToolkitGateway(GatewayOptions options = {});
    ~ToolkitGateway() override;
    ToolkitGateway(const ToolkitGateway&) = delete;
    ToolkitGateway& operator=(const ToolkitGateway&) = delete;

    const std::shared_ptr<TtlCache>& cache() const { return cache_; }
    // Null when no toolkit is available.
    const std::shared_ptr<toolkit::Toolkit>& toolkit() const { return toolkit_; }
    const TtlSettings& ttl() const { return ttl_; }

    // A fetch step: a plain JSON value, null for nothing.
    using Fetch = std::function<Json()>;

    // The read-through described in the header comment.
    Json get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds, std::string_view fetch_name,
                            const Fetch& fetch);

    // ---- Reference and snapshot reads ----------------------------------------
    // (key; lifetime; fetch name; shaping of the toolkit's answer)

    // "indices"; market watch; "fetch_indices". A frame: its index becomes a
    // leading column (named after the index, else "index"), a first column
    // named "index" is renamed "symbol", then row maps. Other answers as
    // they are.
    virtual Json get_indices();
    // The row of get_indices() that matches `index_symbol` (upper-cased and
    // trimmed, widened to its alias group: KSE100 / KSE 100 / KSE-100 /
    // KSE100INDEX, KSE30 / KSE 30 / KSE-30 / KMI30, ALLSHR / ALL SHARE /
    // KMIALLSHR / KMI ALLSHR / KMI ALLSHARE, OGTI / OGT / OGTI INDEX): the
    // first row, in list order, whose "symbol" equals a candidate, whose
    // "NAME" (else "Name", else "name") contains one, or whose symbol is
    // contained in one. Containment needs non-empty operands: a blank query
    // matches nothing, and a row without a symbol matches only by name. An
    // empty map when nothing matches or the indices are not a list.
    virtual Record get_index_overview(const std::string& index_symbol);
    // {"summary": the market watch's row maps}; "live_summary"; market watch;
    // "fetch_summary".
    virtual Record get_live_summary();
    // "snapshot", symbol; prices; "fetch_snapshot". A frame: its first row
    // map (an empty map without rows); other answers as they are.
    Record get_company_snapshot(const std::string& symbol) override;
    // {"symbols": the market watch's row maps}; "all_prices"; prices;
    // "fetch_prices".
    virtual Record get_all_prices();
    // "fundamentals", symbol; metadata; "fetch_funds". A frame or series: its
    // default map (column -> {row label -> value}); other answers as they are.
    virtual Json get_company_fundamentals(const std::string& symbol);
    // "bus_desc", symbol; metadata; "fetch_business_desc". As answered.
    virtual Json get_business_description(const std::string& symbol);
    // {"symbol": symbol as given}; "metadata", symbol; metadata;
    // "fetch_metadata". Never asks the toolkit (works without one).
    virtual Record get_metadata(const std::string& symbol);
    // "symbols"; metadata; "fetch_syms". A list whose first element is a text:
    // {"symbol": element} per element; another list as it is; anything else
    // an empty list.
    virtual Json get_symbols();

    // ---- Market watch ----------------------------------------------------------

    // The market-watch rows; with a non-empty `symbol`, only the rows whose
    // "symbol" equals it (upper-cased both sides), in order. Cached, before
    // the filter, under "market_watch::all" or "market_watch::<symbol>"
    // (market-watch lifetime; fetch "fetch_mw"). The fetch step asks the
    // toolkit; a non-empty list (a frame as row maps) is the answer. A toolkit
    // error (warning "Norvik market watch failed: <error>. Attempting
    // synthesis fallback..."), an empty or a non-list answer give, for a
    // symbol, the synthesised row, else an empty list. Synthesis: GET
    // "<base>/fundamentals/<SYMBOL>" then "<base>/klines/<SYMBOL>/1d?limit=1",
    // <base> from PSX_TERMINAL_BASE_URL at each use (else the PSX Terminal
    // API root), <SYMBOL> upper-cased and percent-encoded as one path
    // segment; each bounded by synthesis_timeout. A status other than 200
    // gives an empty part; the row is {"symbol", "current" and "price" (the
    // fundamentals' truthy "price", else the first candle's "close"),
    // "change", "change_percent" (the fundamentals' "change",
    // "changePercent"), "volume" (the candle's)}, or none when both parts
    // are empty. Any failure of the synthesis (transport, time-out, a body
    // that is not JSON or of another shape; the second request is not sent
    // after a failed first) is the warning "Norvik synthesis fallback
    // failed: <error>"; a symbol holding a control character is refused
    // before any request with "Norvik synthesis fallback failed: invalid
    // symbol". Both give an empty list, cached like any answer.
    virtual Json get_market_watch(const std::optional<std::string>& symbol = std::nullopt);
    // Upper-cased symbol -> row, from get_market_watch() (no symbol, so no
    // synthesis); a later row of a symbol replaces an earlier one; symbols
    // without a row are absent.
    virtual Record get_market_watch_bulk(const std::vector<std::string>& symbols);
    // The first row of get_market_watch(symbol), or none.
    virtual std::optional<Record> get_market_watch_quote(const std::string& symbol);

    // ---- Candles ---------------------------------------------------------------

    // "intraday", symbol; intraday; "fetch_intraday". A frame: its index
    // becomes a leading column (our toolkit's is "ts"), then row maps. The
    // cached list's elements are returned; nothing or an answer that is not a
    // list gives an empty list. `lookback_days` and `use_cache` change
    // nothing: the cache is always consulted.
    std::vector<Record> get_intraday(const std::string& symbol, int lookback_days = 2,
                                     bool use_cache = true) override;
    // {"symbol": symbol as given, "data": rows}; "historical_v2", symbol,
    // start_date, end_date, interval (as passed); historical; "fetch_hist".
    // The fetch normalises each date (non-empty text, every "Z" read as
    // "+00:00", parsed as ISO-8601: its calendar date as written
    // "YYYY-MM-DD"; unparsable text as it is; empty or none: none), logs
    // "[<symbol>] Fetching historical data: <start> to <end> (interval:
    // <interval>)" ("None" for none), asks the toolkit's
    // get_historical_data(symbol, start, end, 3, false) and, when that is not
    // offered (AttributeError or ImportError), get_historical(symbol, start,
    // end). A frame: index moved into a column, "[<symbol>] No historical
    // data found for <start> to <end>" and an empty list when it has no rows,
    // else "[<symbol>] Loaded <n> records", the columns TIME, OPEN, HIGH, LOW,
    // CLOSE, VOLUME renamed date, open, high, low, close, volume, every
    // "date" value as text, then row maps. Other answers as they are.
    // `use_cache` changes nothing.
    virtual Record get_historical(const std::string& symbol, const std::optional<std::string>& start_date = std::nullopt,
                                  const std::optional<std::string>& end_date = std::nullopt,
                                  const std::string& interval = "1d", bool use_cache = true);

    // ---- DataService -------------------------------------------------------------

    bool offers(data_service::DataOp op) const override;
    std::string type_name() const override { return "ToolkitGateway"; }

private:
    Json synthesize_market_watch(const std::string& symbol);
    [[noreturn]] void raise_unavailable(const std::string& what) const;

    std::shared_ptr<TtlCache> cache_;
    std::shared_ptr<toolkit::Toolkit> toolkit_;
    TtlSettings ttl_;
    core::Duration synthesis_timeout_;
    std::unique_ptr<core::http::Client> http_;
};

}  // namespace norvik::data::toolkit_gateway
