/*
 * Decides when and at what price orders fill inside a longer bar by replaying its one-minute rows.
 * load() fetches the minutes, sorts them by time and caches them per symbol as a table plus plain
 * vectors. The resolve methods search that cache for the bar's window and walk the rows found,
 * reducing the remaining quantity as they go. Without a usable window the same walk runs once over
 * the outer bar's own prices. Window bounds and row times are compared as naive UTC.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "norvik/trader_core/backtesting/intrabar.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::backtesting::intrabar {

namespace {

// Stands for an unknown volume: a table without that column, or the outer bar's own row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::int64_t naive_micros(const core::DateTime& naive) {
    return naive.with_zone(core::TimeZone::utc()).unix_micros();
}

// The "datetime" values of a fetched table as naive UTC time stamps.
std::vector<core::DateTime> naive_utc_stamps(const core::Table& table) {
    const core::Column& column = table.column("datetime");
    std::vector<core::DateTime> out;
    out.reserve(column.size());
    // Gaps are refused up front because the loops below read the raw values without asking whether
    // a row is missing.
    for (std::size_t i = 0; i < column.size(); ++i) {
        if (column.is_missing(i)) throw ValueError("datetime has no value at row " + std::to_string(i));
    }
    if (column.kind() == core::ColumnKind::datetime) {
        for (const core::DateTime& value : column.datetimes()) out.push_back(_to_naive_utc(value));
    } else {
        for (const std::string& text : column.texts()) out.push_back(_to_naive_utc(std::string_view(text)));
    }
    return out;
}

std::vector<double> reals_of(const core::Table& table, std::string_view name) {
    const core::Column column = table.column(name).to_real();
    const auto values = column.reals();
    return {values.begin(), values.end()};
}

}  // namespace

// get_historical_data() upper-cases the symbols it is given, so after a load through this source
// the cache keys are upper-case.
MinuteSource default_minute_source() {
    return [](const std::vector<std::string>& symbols, const std::string& start_date, const std::string& end_date,
              const std::string& interval) {
        return data::sources::get_historical_data(symbols, start_date, end_date, interval);
    };
}

IntrabarReplayEngine::IntrabarReplayEngine(std::vector<GapRange> gap_ranges, core::Date coverage_start,
                                           MinuteSource source)
    : gap_ranges_(std::move(gap_ranges)), coverage_start_(coverage_start), source_(std::move(source)) {}

void IntrabarReplayEngine::load(const std::vector<std::string>& symbols, const core::DateTime& start,
                                const core::DateTime& end) {
    load(symbols, start.date(), end.date());
}

// Replaces a symbol's cached rows instead of extending them, so a second load() with another range
// drops the first range. A symbol that comes back without rows keeps what was cached before.
void IntrabarReplayEngine::load(const std::vector<std::string>& symbols, core::Date start, core::Date end) {
    if (!source_) {
        throw DataProviderError(
            "norvik.trader_core.data.sources is unavailable; cannot load 1-minute intrabar reference data. "
            "Install libpq5 (the PostgreSQL client library) or set intrabar_fill_resolution to false.");
    }
    const data::sources::BarTables tables = source_(symbols, start.isoformat(), end.isoformat(), "1m");
    for (const auto& [symbol, fetched] : tables) {
        if (fetched.empty()) continue;
        std::vector<core::DateTime> stamps = naive_utc_stamps(fetched);
        std::vector<std::int64_t> micros(stamps.size());
        std::transform(stamps.begin(), stamps.end(), micros.begin(), naive_micros);
        // Sorts row numbers instead of rows, so that the table, the stamps and the micros can
        // share one order. Micros 30, 10, 20 give the order 1, 2, 0; rows of equal time keep their
        // fetched order.
        std::vector<std::size_t> order(stamps.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return micros[a] < micros[b]; });

        SymbolRows rows;
        rows.table = fetched.take(order);
        rows.table.reset_labels();
        std::vector<core::DateTime> sorted_stamps;
        sorted_stamps.reserve(order.size());
        rows.ts.reserve(order.size());
        for (std::size_t pos : order) {
            sorted_stamps.push_back(stamps[pos]);
            rows.ts.push_back(micros[pos]);
        }
        rows.table.set_column("ts", core::Column::datetimes(std::move(sorted_stamps)));
        // Read from the sorted table, so index i means the same row in these vectors, in `ts` and
        // in the table; walk_rows() depends on that.
        rows.open = reals_of(rows.table, "open");
        rows.high = reals_of(rows.table, "high");
        rows.low = reals_of(rows.table, "low");
        rows.close = reals_of(rows.table, "close");
        rows.volume = rows.table.has_column("volume") ? reals_of(rows.table, "volume")
                                                      : std::vector<double>(order.size(), kNaN);
        cache_.insert_or_assign(symbol, std::move(rows));
    }
    globally_available_ = true;
}

// Both times must already be naive UTC, as their calendar dates are compared with the coverage
// start and the gaps. The pointer leads into cache_, so don't keep it across a load().
const IntrabarReplayEngine::SymbolRows* IntrabarReplayEngine::available_rows(std::string_view symbol,
                                                                             const core::DateTime& start,
                                                                             const core::DateTime& end) const {
    if (!globally_available_) return nullptr;
    auto it = cache_.find(symbol);
    if (it == cache_.end()) return nullptr;
    const core::Date start_date = start.date(), end_date = end.date();
    if (start_date < coverage_start_) return nullptr;
    for (const GapRange& gap : gap_ranges_) {
        // Gaps include both end days. For a gap of 22 to 29 June, a window on 29 June is refused
        // and one on 30 June passes; a window that ends on 22 June at 00:00 is refused too.
        if (start_date <= gap.second && end_date >= gap.first) return nullptr;
    }
    return &it->second;
}

bool IntrabarReplayEngine::_available_for_window(std::string_view symbol, const core::DateTime& window_start,
                                                 const core::DateTime& window_end) const {
    return available_rows(symbol, _to_naive_utc(window_start), _to_naive_utc(window_end)) != nullptr;
}

std::optional<IntrabarReplayEngine::Window> IntrabarReplayEngine::find_window(std::string_view symbol,
                                                                             const core::DateTime& window_start,
                                                                             const core::DateTime& window_end) {
    const core::DateTime start = _to_naive_utc(window_start), end = _to_naive_utc(window_end);
    const SymbolRows* rows = available_rows(symbol, start, end);
    if (rows == nullptr || rows->ts.empty()) return std::nullopt;
    const auto first = rows->ts.begin();
    // The window is half-open. With rows at 09:30, 09:31, 09:32 and 09:33, a window from 09:30 to
    // 09:33 gives left 0 and right 3, so the 09:33 row belongs to the next window.
    const std::size_t left = static_cast<std::size_t>(std::lower_bound(first, rows->ts.end(), naive_micros(start)) - first);
    const std::size_t right = static_cast<std::size_t>(std::lower_bound(first, rows->ts.end(), naive_micros(end)) - first);
    if (right <= left) {
        // The key is symbol and day, so a day with many empty windows logs one line per symbol.
        auto key = std::make_pair(std::string(symbol), start.date().isoformat());
        if (warned_.insert(std::move(key)).second) {
            utils::logger::log_line("[intrabar] No 1-minute rows for " + std::string(symbol) + " in [" +
                                    window_start.to_string() + ", " + window_end.to_string() +
                                    ") despite being inside intraday coverage -- falling back to outer-bar OHLC "
                                    "for this window.");
        }
        return std::nullopt;
    }
    return Window{rows, left, right};
}

std::optional<core::Table> IntrabarReplayEngine::get_subbars(std::string_view symbol,
                                                             const core::DateTime& window_start,
                                                             const core::DateTime& window_end) {
    auto window = find_window(symbol, window_start, window_end);
    if (!window) return std::nullopt;
    return window->rows->table.slice(window->left, window->right);
}

namespace {

// Calls visit(open, high, low, close, volume, ts) for each row of the window
// in time order, or once for the outer bar's own row (no volume) without one;
// stops when visit returns false.
template <class Window, class Visit>
void walk_rows(const std::optional<Window>& window, const OuterBar& bar, Visit&& visit) {
    if (!window) {
        visit(bar.fallback_o, bar.fallback_h, bar.fallback_l, bar.fallback_c, kNaN, bar.fallback_ts);
        return;
    }
    const auto& rows = *window->rows;
    const auto stamps = rows.table.column("ts").datetimes();
    for (std::size_t i = window->left; i < window->right; ++i) {
        if (!visit(rows.open[i], rows.high[i], rows.low[i], rows.close[i], rows.volume[i], stamps[i])) return;
    }
}

}  // namespace

// Adds one fill for each row that offers a price and a positive capped quantity, until nothing
// remains; the fills may total less than the order. The trigger state is returned even without a
// fill, so it can be carried to the next bar. Kinds other than BUY_STOP_LIMIT are treated as plain
// limit buys.
EntryResolution IntrabarReplayEngine::resolve_entry_order(const EntryOrder& order, const OuterBar& bar) {
    EntryResolution out;
    out.stop_triggered = order.stop_triggered;
    if (order.remaining_qty <= 0) return out;
    const auto window = find_window(order.symbol, bar.window_start, bar.window_end);
    const bool stop_limit = order.order_kind == "BUY_STOP_LIMIT";
    std::int64_t remaining = order.remaining_qty;
    bool& triggered = out.stop_triggered;
    walk_rows(window, bar, [&](double open, double high, double low, double, double volume,
                               const core::DateTime& ts) {
        if (remaining <= 0) return false;
        std::optional<double> price;
        if (stop_limit && !triggered) {
            // Written as a negated comparison so that a NaN high counts as not reached.
            if (!order.stop_trigger_price || !(high >= *order.stop_trigger_price)) return true;
            triggered = true;
            // The limit order exists only from the trigger on: the first
            // price it can take is the trigger (or the open, when the row
            // opened beyond it).
            const double first_price = std::max(open, *order.stop_trigger_price);
            // With trigger 100 and limit 101, a row that opens at 99 and reaches 100 fills at 100,
            // and one that opens at 100.5 fills at 100.5. One that opens at 102 triggers without a
            // fill, and later rows are tried as a plain limit.
            if (first_price <= order.limit_price) price = first_price;
        } else {
            price = _limit_buy_fill(open, low, order.limit_price);
        }
        if (!price) return true;
        const std::int64_t qty = apply_volume_cap(remaining, volume, order.use_volume_caps, order.participation_rate);
        if (qty <= 0) return true;
        out.fills.push_back(FillEvent{*price, qty, ts, {}});
        remaining -= qty;
        return true;
    });
    return out;
}

// Tests both legs against each row. The first leg that sells anything, even a part, cancels the
// other for the rest of the walk, so one call never returns a mix of SL and TP events.
std::vector<FillEvent> IntrabarReplayEngine::resolve_bracket_exit(const BracketExit& bracket, const OuterBar& bar) {
    std::vector<FillEvent> events;
    if (bracket.remaining_qty <= 0 || (!bracket.sl_price && !bracket.tp_price)) return events;
    const auto window = find_window(bracket.symbol, bar.window_start, bar.window_end);
    const bool direction_rule = bracket.same_minute_conflict == "OPEN_TO_CLOSE_DIRECTION";
    std::int64_t remaining = bracket.remaining_qty;
    std::optional<double> active_sl = bracket.sl_price, active_tp = bracket.tp_price;
    walk_rows(window, bar, [&](double open, double high, double low, double close, double volume,
                               const core::DateTime& ts) {
        if (remaining <= 0) return false;
        const std::optional<double> sl_fill = active_sl ? _stop_market_sell_fill(open, low, *active_sl) : std::nullopt;
        const std::optional<double> tp_fill = active_tp ? _limit_sell_fill(open, high, *active_tp) : std::nullopt;
        if (!sl_fill && !tp_fill) return true;
        bool take_profit = !sl_fill;
        // One row doesn't tell which leg was reached first, so the stop wins unless the direction
        // rule is on and the row did not fall. Under that rule, open 100 and close 101 give TP,
        // close 99 gives SL, and a NaN close gives SL.
        if (sl_fill && tp_fill) take_profit = direction_rule && !std::isnan(close) && close >= open;
        const std::int64_t qty =
            apply_volume_cap(remaining, volume, bracket.use_volume_caps, bracket.participation_rate);
        // A leg that was reached but got no quantity cancels nothing; both legs stay open for the
        // next row.
        if (qty <= 0) return true;
        events.push_back(FillEvent{take_profit ? *tp_fill : *sl_fill, qty, ts, take_profit ? "TP" : "SL"});
        remaining -= qty;
        if (take_profit) {
            active_sl.reset();
        } else {
            active_tp.reset();
        }
        return true;
    });
    return events;
}

}  // namespace norvik::trader_core::backtesting::intrabar
