#pragma once
// norvik.trader_core.backtesting.intrabar: fill rules for resting orders
// inside one bar, the volume cap, data-gap row indices, the bar-interval table,
// and IntrabarReplayEngine, which replays an outer bar's 1-minute candles in
// time order to decide entry fills and which bracket leg fills first.
//
// The fill rules serve one whole outer bar (the backtest engine's single-bar
// rules) as well as each 1-minute sub-bar of the replay. Every touch test is
// inclusive: touching a level counts. A rule answers a fill price, or none.
//
// Time stamps compared here are naive UTC: DateTimes without a zone whose
// wall-clock value is UTC (_to_naive_utc).
//
// Free functions are pure and safe from any thread. IntrabarReplayEngine
// starts no thread and takes no lock: callers that share one engine between
// threads serialise their calls.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/data/sources.hpp"

namespace norvik::trader_core::backtesting::intrabar {

// A known outage of 1-minute data: first and last date, both included.
using GapRange = data::sources::GapRange;

// ---- Fill rules ------------------------------------------------------------------------

// Buy limit: fills when low <= limit, at min(open, limit) (a bar opening below
// the limit fills at the better open).
std::optional<double> _limit_buy_fill(double open_, double low, double limit_price);
// Sell limit: fills when high >= limit, at max(open, limit).
std::optional<double> _limit_sell_fill(double open_, double high, double limit_price);
// Sell stop (market): fills when low <= trigger, at min(open, trigger) (a bar
// opening below the stop fills at the worse open).
std::optional<double> _stop_market_sell_fill(double open_, double low, double trigger_price);
// Sell stop-limit: fills at the limit when low <= trigger and open >= limit;
// a bar that opened below the limit is refused (never a worse price).
std::optional<double> _stop_limit_sell_fill(double open_, double low, double trigger_price, double limit_price);
// Buy stop-limit: fills at the limit when high >= trigger and open <= limit;
// a bar that opened above the limit is refused.
std::optional<double> _stop_limit_buy_fill(double open_, double high, double trigger_price, double limit_price);

// The shares that may fill in one bar. Without caps, or without a usable
// volume (none, NaN, 0 or negative), remaining_qty unchanged (even when it is
// 0 or negative: an order is never held back for lack of volume data).
// Otherwise max(0, min(remaining_qty, trunc(volume * participation_rate))).
// ValueError when that product is NaN (a NaN participation rate); a product
// beyond the integer range counts as no cap.
std::int64_t apply_volume_cap(std::int64_t remaining_qty, std::optional<double> volume, bool use_caps,
                              double participation_rate);

// ---- Naive UTC -------------------------------------------------------------------------

// A zoned value converted to UTC and stripped of its zone; a naive value
// unchanged (its wall clock is taken to be UTC); a date at its midnight; text
// read as ISO-8601 (or the lenient forms of core::parse_lenient), ValueError
// "Invalid isoformat string: '<text>'" when it is neither.
core::DateTime _to_naive_utc(const core::DateTime& ts);
core::DateTime _to_naive_utc(core::Date date);
core::DateTime _to_naive_utc(std::string_view text);

// ---- Gap indices -----------------------------------------------------------------------
//
// `df` holds bars in time order with a datetime column "ts"; rows are 0-based
// positions. Only each range's first date is read. A row's date is the wall
// date of its "ts" in whatever zone the value carries. KeyError without "ts",
// TypeError when it holds no date-times, ValueError for a missing value.

// The last row strictly before each gap: positions i whose date differs from
// row i+1's and for which some gap starts in (date[i], date[i+1]].
std::set<std::size_t> compute_gap_forced_exit_indices(const core::Table& df, std::span<const GapRange> gap_ranges);
// The first row on or after each gap's start: the forced-exit positions plus
// one, ascending. Indicator look-back windows restart there.
std::vector<std::size_t> compute_gap_boundary_indices(const core::Table& df, std::span<const GapRange> gap_ranges);

// ---- Bar intervals -------------------------------------------------------------------------

// Interval code -> the span of one bar, in this order: "1m", "5m", "15m",
// "30m", "1h", "1d", "1w" (7 days), "1M" (31 days), "1Y" (366 days). No other
// code ("4h" included) has an entry.
struct IntervalTable {
    std::array<std::pair<std::string_view, core::Duration>, 9> entries;

    constexpr std::optional<core::Duration> find(std::string_view code) const noexcept {
        for (const auto& [name, span] : entries) {
            if (name == code) return span;
        }
        return std::nullopt;
    }
    constexpr std::size_t size() const noexcept { return entries.size(); }
    constexpr auto begin() const noexcept { return entries.begin(); }
    constexpr auto end() const noexcept { return entries.end(); }
};

inline constexpr IntervalTable interval_timedelta{{{
    {"1m", std::chrono::minutes(1)},
    {"5m", std::chrono::minutes(5)},
    {"15m", std::chrono::minutes(15)},
    {"30m", std::chrono::minutes(30)},
    {"1h", std::chrono::hours(1)},
    {"1d", std::chrono::hours(24)},
    {"1w", std::chrono::hours(24 * 7)},
    {"1M", std::chrono::hours(24 * 31)},
    {"1Y", std::chrono::hours(24 * 366)},
}}};

// ---- Replay ------------------------------------------------------------------------------

// One fill inside one sub-bar.
struct FillEvent {
    double price = 0.0;
    // Shares filled in that sub-bar, above 0.
    std::int64_t qty = 0;
    // The sub-bar's naive UTC time stamp; for the outer bar's own row, its
    // fallback_ts exactly as passed.
    core::DateTime ts{};
    // Exit events: "SL" (stop-loss leg) or "TP" (take-profit leg); empty for
    // entry fills.
    std::string leg{};

    friend bool operator==(const FillEvent&, const FillEvent&) = default;
};

// The outer bar a resolver works on: its half-open window [window_start,
// window_end) and its own values, walked as one synthetic sub-bar (without
// volume) when no 1-minute rows serve the window.
struct OuterBar {
    core::DateTime window_start{};
    core::DateTime window_end{};
    double fallback_o = 0.0;
    double fallback_h = 0.0;
    double fallback_l = 0.0;
    double fallback_c = 0.0;
    core::DateTime fallback_ts{};
};

// A resting buy entry.
struct EntryOrder {
    // As keyed by load (upper case).
    std::string_view symbol{};
    // "BUY_STOP_LIMIT", or anything else for a plain buy limit.
    std::string_view order_kind{};
    double limit_price = 0.0;
    // The stop-limit's trigger; none never triggers.
    std::optional<double> stop_trigger_price{};
    // The stop already triggered in an earlier bar.
    bool stop_triggered = false;
    std::int64_t remaining_qty = 0;
    bool use_volume_caps = false;
    double participation_rate = 0.0;
};

// An open protective bracket on a long holding.
struct BracketExit {
    std::string_view symbol{};
    // Stop-loss trigger (a market sell); none without a stop-loss leg.
    std::optional<double> sl_price{};
    // Take-profit limit (a sell limit); none without a take-profit leg.
    std::optional<double> tp_price{};
    std::int64_t remaining_qty = 0;
    bool use_volume_caps = false;
    double participation_rate = 0.0;
    // When both legs could fill in one sub-bar: "OPEN_TO_CLOSE_DIRECTION"
    // takes the take-profit when close >= open (and the close is a number),
    // else the stop-loss; any other value takes the stop-loss.
    std::string_view same_minute_conflict{};
};

struct EntryResolution {
    std::vector<FillEvent> fills{};
    // The stop-trigger flag after the window (never turns back to false).
    bool stop_triggered = false;
};

// The 1-minute candle source: get_historical_data(symbols, start date,
// end date, "1m") of norvik.trader_core.data.sources, or a stand-in with the
// same contract (dates as "YYYY-MM-DD", both included; one table per symbol,
// keyed upper case).
using MinuteSource = std::function<data::sources::BarTables(
    const std::vector<std::string>& symbols, const std::string& start_date, const std::string& end_date,
    const std::string& interval)>;

// The PostgreSQL candle source.
MinuteSource default_minute_source();

// Replays the 1-minute candles of an outer bar in time order.
//
// Lifecycle: unavailable until a load() completes (globally_available());
// until then every window walks the outer bar's own row. A later load()
// replaces the tables of the symbols it returns rows for and keeps the others.
//
// A window has 1-minute data when the engine is available, load() stored
// rows for the symbol, the window's start date (UTC) is on or after the
// coverage start, and no outage [first, last] overlaps the dates of the
// window's bounds (the excluded end counts by its date). A window with data
// but without rows in it writes one console line per symbol and UTC day.
//
// The resolvers keep no order state: pending entries, brackets and the stop
// trigger flag stay with the caller.
class IntrabarReplayEngine {
public:
    // `gap_ranges` and `coverage_start`: the 1-minute coverage calendar
    // (sources::get_gap_ranges() and INTRADAY_COVERAGE_START). `source` is
    // called only by load(); an empty function makes load() fail with
    // DataProviderError.
    IntrabarReplayEngine(std::vector<GapRange> gap_ranges, core::Date coverage_start,
                         MinuteSource source = default_minute_source());

    // Fetches the 1-minute candles of `symbols` for the calendar dates of
    // `start` and `end` (both included) and stores each non-empty table,
    // sorted by its naive UTC time stamps (column "ts" added; "datetime" text
    // with an offset is converted to UTC, text without one is taken as UTC).
    // Then the engine is available, also when every table was empty.
    // Errors leave load: the source's own (nothing stored), or a conversion
    // error of one table (tables stored before it stay; availability
    // unchanged).
    void load(const std::vector<std::string>& symbols, const core::DateTime& start, const core::DateTime& end);
    void load(const std::vector<std::string>& symbols, core::Date start, core::Date end);

    bool globally_available() const noexcept { return globally_available_; }

    // Whether the window has 1-minute data (see the class comment). Internal;
    // public for the backtest engine's diagnostics and tests.
    bool _available_for_window(std::string_view symbol, const core::DateTime& window_start,
                               const core::DateTime& window_end) const;

    // The stored rows with window_start <= ts < window_end, as a slice of the
    // stored table (columns "datetime", "open", "high", "low", "close",
    // "volume" as loaded, then "ts"); none when the window has no 1-minute
    // data or no row in it (the latter writes the once-per-day console line).
    std::optional<core::Table> get_subbars(std::string_view symbol, const core::DateTime& window_start,
                                           const core::DateTime& window_end);

    // Walks the window's rows for a buy entry: a stop-limit not yet triggered
    // triggers on the first row whose high reaches the trigger; on that row it
    // fills at max(open, trigger) when that is within the limit (never at a
    // price from before the trigger), and later rows fill as a plain limit
    // (_limit_buy_fill). Each filling row adds one event of up to its volume
    // cap, until the quantity is done or the rows run out. remaining_qty <= 0:
    // no events, no data read.
    EntryResolution resolve_entry_order(const EntryOrder& order, const OuterBar& bar);

    // Walks the window's rows for a bracket: per row the stop-loss
    // (_stop_market_sell_fill) and the take-profit (_limit_sell_fill) are
    // both tested; the conflict rule picks one when both fill. A fill of
    // one leg disarms the other; the filled leg stays armed for the rest of
    // the quantity. remaining_qty <= 0 or no leg: no events, no data read.
    std::vector<FillEvent> resolve_bracket_exit(const BracketExit& bracket, const OuterBar& bar);

private:
    // One symbol's stored candles, also as plain arrays for the walks.
    struct SymbolRows {
        core::Table table;
        std::vector<std::int64_t> ts;  // naive UTC as microseconds since 1970-01-01
        std::vector<double> open, high, low, close, volume;  // volume NaN when missing
    };
    struct Window {
        const SymbolRows* rows = nullptr;
        std::size_t left = 0;
        std::size_t right = 0;
    };

    // Both take naive UTC bounds.
    const SymbolRows* available_rows(std::string_view symbol, const core::DateTime& start,
                                     const core::DateTime& end) const;
    // The stored rows of the window, or none (after the once-per-day line
    // when the window has data but no rows).
    std::optional<Window> find_window(std::string_view symbol, const core::DateTime& window_start,
                                      const core::DateTime& window_end);

    std::map<std::string, SymbolRows, std::less<>> cache_;
    std::vector<GapRange> gap_ranges_;
    core::Date coverage_start_;
    MinuteSource source_;
    bool globally_available_ = false;
    std::set<std::pair<std::string, std::string>> warned_;
};

}  // namespace norvik::trader_core::backtesting::intrabar
