// The intraday trade history of one symbol for the polling road.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;

namespace {

// A JSON value as a finite real: numbers, and text the decimal reader takes.
std::optional<double> finite_number(const Json& value) {
    double out = 0.0;
    if (value.is_number()) {
        out = value.get<double>();
    } else if (value.is_string()) {
        // A text the decimal reader refuses ends as no value, so the caller keeps the default it
        // has already set for that row.
        const core::DecimalRead read = core::read_decimal(value.get_ref<const std::string&>());
        if (!read) return std::nullopt;
        out = read.value;
    } else {
        return std::nullopt;
    }
    // NaN and infinity are refused for both sources, which leaves NaN free to mean "missing" in
    // the price column.
    if (!std::isfinite(out)) return std::nullopt;
    return out;
}

// A count since the epoch as a UTC time; milliseconds or seconds by `millis`.
std::optional<core::DateTime> from_epoch(const Json& value, bool millis) {
    // An Error thrown by a conversion becomes an empty result, so a stamp out of range costs its
    // own row and not the whole load.
    try {
        if (value.is_number_integer()) {
            const std::int64_t n = value.get<std::int64_t>();
            if (millis) return core::DateTime::from_unix_millis(n);
            std::int64_t micros = 0;
            // Seconds are scaled to microseconds with an overflow check: 1700000000 becomes
            // 1700000000000000, while a count above about 9.2e12 no longer fits 64 bits and is
            // given up.
            if (__builtin_mul_overflow(n, std::int64_t{1'000'000}, &micros)) return std::nullopt;
            return core::DateTime::from_unix_micros(micros);
        }
        // Integers have already returned, so reals alone get here. They keep their fraction:
        // 1700000000500.0 with `millis` set becomes 1700000000.5 seconds.
        if (value.is_number()) {
            const double x = value.get<double>();
            if (!std::isfinite(x)) return std::nullopt;
            return core::DateTime::from_unix_seconds(millis ? x / 1000.0 : x);
        }
    } catch (const Error&) {
    }
    return std::nullopt;
}

// A time stamp from text (any offset converted to UTC; none: read as UTC).
std::optional<core::DateTime> from_text(const Json& value) {
    // A bare number picks its own unit here: 1700000000 is read as seconds and 1700000000000,
    // being above 1e12, as milliseconds.
    if (value.is_number()) return from_epoch(value, value.get<double>() > 1e12);
    if (!value.is_string()) return std::nullopt;
    const std::optional<core::PreciseDateTime> parsed = core::parse_lenient(value.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    // An aware time is shifted to UTC, a naive one merely gets the zone attached: 10:00+05:00
    // becomes 05:00 UTC, but a plain 10:00 becomes 10:00 UTC.
    return parsed->value.is_aware() ? parsed->value.to_utc() : parsed->value.with_zone(core::TimeZone::utc());
}

// One field of every record (null where a record lacks it).
using Cells = std::vector<const Json*>;

// The ts column: the first row decides between epoch counts and text.
std::vector<std::optional<core::DateTime>> read_times(const Cells& cells) {
    std::vector<std::optional<core::DateTime>> out(cells.size());
    // Needs at least one cell, since front() of an empty vector is undefined. The caller returns
    // early when there are no records.
    const Json* first = cells.front();
    if (first && first->is_number()) {
        // The unit found in the first row holds for the whole column. Later cells that are no
        // numbers come back empty from from_epoch.
        const bool millis = first->get<double>() > 1e12;
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (cells[i]) out[i] = from_epoch(*cells[i], millis);
        return out;
    }
    // With text or nothing in the first row, each cell is judged by itself, so a number further
    // down is still read and picks its own unit.
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i]) out[i] = from_text(*cells[i]);
    return out;
}

// Exchange-local dates of instants, one zone conversion per date met.
class LocalDays {
public:
    explicit LocalDays(std::optional<core::TimeZone> zone) : zone_(zone ? *zone : core::TimeZone::utc()) {}
    core::Date of(std::int64_t unix_micros) {
        // The remembered day is the half-open span from begin_ to end_. Both start at 0, so the
        // first call finds an empty span and computes one.
        if (unix_micros >= begin_ && unix_micros < end_) return date_;
        date_ = core::DateTime::from_unix_micros(unix_micros).to_zone(zone_).date();
        // Both bounds are local midnights converted through the zone, not begin_ plus 24 hours, so
        // a day with a clock change gets its true length of 23 or 25 hours.
        begin_ = core::DateTime::combine(date_).with_zone(zone_).unix_micros();
        end_ = core::DateTime::combine(date_.add_days(1)).with_zone(zone_).unix_micros();
        return date_;
    }

private:
    core::TimeZone zone_;
    core::Date date_{};
    std::int64_t begin_ = 0, end_ = 0;
};

// A further field of the records as a column: integers, reals (NaN where
// missing), texts, or the values as they are.
core::Column passed_column(const Cells& cells) {
    // A missing or null cell rules out integers but leaves the other two flags alone: 1, null, 2
    // becomes the reals 1.0, NaN, 2.0. A column of nothing but nulls therefore ends as reals full
    // of NaN.
    bool all_int = true, all_number = true, all_text = true;
    for (const Json* cell : cells) {
        if (!cell || cell->is_null()) {
            all_int = false;
            continue;
        }
        // An unsigned count beyond the signed range is a real, as in core::Table::from_json_records.
        all_int = all_int && cell->is_number_integer() &&
                  !(cell->is_number_unsigned() && cell->get<std::uint64_t>() > std::uint64_t(INT64_MAX));
        all_number = all_number && cell->is_number();
        all_text = all_text && cell->is_string();
    }
    const std::size_t n = cells.size();
    // Integers are tested before reals because an integer column passes both tests. The cells need
    // no null check here, since a missing one has cleared `all_int`.
    if (all_int) {
        std::vector<std::int64_t> values(n);
        for (std::size_t i = 0; i < n; ++i) values[i] = cells[i]->get<std::int64_t>();
        return core::Column::ints(std::move(values));
    }
    if (all_number) {
        std::vector<double> values(n, NAN);
        for (std::size_t i = 0; i < n; ++i)
            if (cells[i] && cells[i]->is_number()) values[i] = cells[i]->get<double>();
        return core::Column::reals(std::move(values));
    }
    if (all_text) {
        std::vector<std::string> values(n);
        // The mask tells a missing text from one that is present but empty; both hold an empty
        // string in `values`.
        std::vector<std::uint8_t> valid(n, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (cells[i] && cells[i]->is_string()) {
                values[i] = cells[i]->get<std::string>();
                valid[i] = 1;
            }
        return core::Column::texts(std::move(values), std::move(valid));
    }
    // Mixed kinds, such as 1 beside "a", keep their JSON values; a record without the field leaves
    // a null.
    std::vector<Json> values(n);
    for (std::size_t i = 0; i < n; ++i)
        if (cells[i]) values[i] = *cells[i];
    return core::Column::json_values(std::move(values));
}

// The records' fields by name, in order of first appearance; one pass, no
// searches while records repeat the previous one's key order.
struct FieldGrid {
    std::vector<std::string> keys;
    std::vector<Cells> cells;

    // The grid stores pointers into `records`, so the vector must outlive it and stay unchanged
    // while the grid is in use.
    explicit FieldGrid(const std::vector<core::json::Json>& records) {
        const std::size_t n = records.size();
        for (std::size_t r = 0; r < n; ++r) {
            if (!records[r].is_object())
                throw TypeError(std::string("a record must be a JSON object, not ") + records[r].type_name());
            std::size_t position = 0;
            for (auto it = records[r].begin(); it != records[r].end(); ++it, ++position) {
                // The field's position in its record is the first guess for its column. With keys
                // ts, price and a record ordered price, ts, the guess 0 fails for price and the
                // search finds 1.
                std::size_t index = position;
                if (index >= keys.size() || keys[index] != it.key()) {
                    index = std::find(keys.begin(), keys.end(), it.key()) - keys.begin();
                    if (index == keys.size()) {
                        keys.push_back(it.key());
                        // A new column starts with a null for each record, so the rows before the
                        // field's first appearance already read as missing.
                        cells.emplace_back(n, nullptr);
                    }
                }
                cells[index][r] = &it.value();
            }
        }
    }
    const Cells* find(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &cells[i];
        return nullptr;
    }
};

}  // namespace

// Fetches the records, turns them into one table in record order, then works on row numbers: sort
// by time, pick the day, cut at `up_to` and at the session start. The table is cut down to the
// surviving rows once, at the end, before new points are published.
core::Table TradingEngine::_load_symbol_history(const std::string& symbol, const core::DateTime& up_to, bool use_cache,
                                                bool publish, bool fallback_to_recent) {
    if (using_websocket_ && trading_mode_ == TradingMode::LIVE)
        throw RuntimeError("ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for " + symbol +
                           " in WebSocket LIVE mode. This method uses REST endpoints (ToolkitGateway).\n"
                           "For LIVE mode, use WebSocket bar history instead:\n"
                           "  history_df = self.service.get_bar_history(symbol)\n"
                           "Historical data should be seeded separately using seed_historical_bars() from "
                           "norvik_toolkit library (separate installation).");
    const EngineConfig& cfg = *config_;
    std::vector<data::data_service::Record> records;
    try {
        records = service_->get_intraday(symbol, static_cast<int>(cfg.lookback_days), use_cache);
    } catch (const DataProviderError& e) {
        const std::string message = "Intraday fetch failed for " + symbol + ": " + e.what();
        log_line(message);
        _log_system_event("data_provider_error", message, "error", Json{{"symbol", symbol}});
        // Only a cached table of today stands in: an older one would feed
        // yesterday's trades into today's VWAP and strategy.
        const auto cached = intraday_cache_.find(symbol);
        if (cached == intraday_cache_.end() || cached->second.num_rows() == 0 || !cached->second.has_column("ts"))
            return _empty_IntradayTradeTable();
        const core::Date today = today_date_ ? *today_date_ : now_tz().date();
        const core::Column& ts = cached->second.column("ts");
        if (ts.kind() != core::ColumnKind::datetime) return _empty_IntradayTradeTable();
        // One row dated today is enough, and the cached table is returned whole. The day
        // selection, publishing and last_seen_ts_ update further down are not reached on this
        // path.
        for (std::size_t i = 0; i < ts.size(); ++i)
            if (!ts.is_missing(i) && detail::exchange_date(ts.datetimes()[i], local_tz_) == today) return cached->second;
        return _empty_IntradayTradeTable();
    }
    if (records.empty()) return _empty_IntradayTradeTable();
    const FieldGrid grid(records);
    // Column names: ts, price and volume under their alternative spellings.
    const std::string ts_key = grid.find("ts") ? "ts" : "timestamp";
    const Cells* ts_cells = grid.find(ts_key);
    if (!ts_cells) throw KeyError("'ts'");
    const std::string price_key = grid.find("price") ? "price" : "PRICE";
    const Cells* price_cells = grid.find(price_key);
    if (!price_cells) throw KeyError("'price'");
    std::string volume_key = grid.find("volume") ? "volume" : "VOLUME";
    const Cells* volume_cells = grid.find(volume_key);
    // An empty name records that there is no volume field; a column of zeros is then added after
    // the others.
    if (!volume_cells) volume_key.clear();

    const std::size_t n = records.size();
    const std::vector<std::optional<core::DateTime>> times = read_times(*ts_cells);
    // The defaults decide what a bad cell costs: an unreadable price stays NaN and drops the row,
    // an unreadable volume counts as 0.0 and the row stays.
    std::vector<double> prices(n, NAN), volumes(n, 0.0);
    std::vector<std::uint8_t> keep(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (const Json* cell = (*price_cells)[i])
            if (const auto p = finite_number(*cell)) prices[i] = *p;
        if (volume_cells)
            if (const Json* cell = (*volume_cells)[i])
                if (const auto v = finite_number(*cell)) volumes[i] = *v;
        keep[i] = times[i] && !std::isnan(prices[i]);
    }
    std::vector<core::DateTime> ts_values(n);
    std::vector<std::uint8_t> ts_valid(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (times[i]) {
            ts_values[i] = *times[i];
            ts_valid[i] = 1;
        }
    // The records' own columns in order of first appearance, the three read
    // above under their table names.
    std::vector<std::pair<std::string, core::Column>> columns;
    columns.reserve(grid.keys.size() + 1);
    // The ts and price vectors are moved into their columns here, so code further down must read
    // prices from the table and times from `times`.
    for (std::size_t k = 0; k < grid.keys.size(); ++k) {
        const std::string& key = grid.keys[k];
        if (key == ts_key)
            columns.emplace_back("ts", core::Column::datetimes(std::move(ts_values), std::move(ts_valid)));
        else if (key == price_key)
            columns.emplace_back("price", core::Column::reals(std::move(prices)));
        else if (key == volume_key)
            columns.emplace_back("volume", core::Column::reals(std::move(volumes)));
        else
            columns.emplace_back(key, passed_column(grid.cells[k]));
    }
    if (volume_key.empty()) columns.emplace_back("volume", core::Column::reals(std::move(volumes)));
    // The table still has all n records in their first order, dropped ones included, so a record's
    // index is also its row number until take() runs.
    core::Table table(std::move(columns));

    // Kept rows in time order (stable: equal times keep their order).
    std::vector<std::size_t> order;
    order.reserve(n);
    // Indexed by record, unlike `dates` below, which follows the sorted order: dates[k] belongs to
    // micros[order[k]].
    std::vector<std::int64_t> micros(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i]) {
            order.push_back(i);
            micros[i] = times[i]->unix_micros();
        }
    std::stable_sort(order.begin(), order.end(), [&micros](std::size_t a, std::size_t b) { return micros[a] < micros[b]; });

    // A date that is already set wins over the clock, so "today" does not move between calls while
    // today_date_ holds a value.
    if (!today_date_) today_date_ = now_tz().date();
    const core::Date today = *today_date_;
    LocalDays days(detail::exchange_zone(local_tz_));
    std::vector<core::Date> dates;
    dates.reserve(order.size());
    // Times come in ascending order, so rows of one day follow each other and LocalDays converts
    // once per day.
    for (std::size_t i : order) dates.push_back(days.of(micros[i]));

    // Day selection.
    core::Date target = today;
    // With rows from the 3rd and 4th and today the 5th, the target becomes the 4th. Without the
    // fallback the target stays today and the result is empty.
    if (std::find(dates.begin(), dates.end(), today) == dates.end() && fallback_to_recent && !dates.empty()) {
        target = *std::max_element(dates.begin(), dates.end());
        log_line("[" + symbol + "] No data for today. Falling back to most recent data: " + target.isoformat());
    }
    // The `up_to` limit applies to today alone; an earlier day taken as fallback is kept to its
    // end.
    const bool cut = target == today;
    const std::optional<std::int64_t> limit =
        cut ? std::optional(_to_utc_timestamp(up_to).unix_micros()) : std::nullopt;
    std::vector<std::size_t> rows;
    rows.reserve(order.size());
    // The limit is inclusive, so a trade stamped exactly `up_to` stays in.
    for (std::size_t k = 0; k < order.size(); ++k)
        if (dates[k] == target && (!limit || micros[order[k]] <= *limit)) rows.push_back(order[k]);

    // Recorded before the session start is looked up below, and skipped for a fallback day, whose
    // first trade says nothing about today's session.
    if (!rows.empty() && cut) _record_symbol_first_trade(symbol, *times[rows.front()], table.column("price").reals()[rows.front()]);
    if (const std::optional<core::DateTime> first = _get_symbol_session_start(symbol)) {
        const std::int64_t start = _to_utc_timestamp(*first).unix_micros();
        std::erase_if(rows, [&micros, start](std::size_t i) { return micros[i] < start; });
    }
    table = table.take(rows);
    table.reset_labels();
    // Returning here keeps last_seen_ts_ as it was and protects ts.back() below, which needs at
    // least one row.
    if (table.num_rows() == 0) return table;

    const auto ts = table.column("ts").datetimes();
    // Looked up before the mark moves at the end, since the publishing loop compares against the
    // previous call's last time.
    const auto last = last_seen_ts_.find(symbol);
    if (publish && telemetry_) {
        const auto first_trade = _get_symbol_session_start(symbol);
        const auto price = table.column("price").reals();
        const auto volume = table.column("volume").reals();
        std::vector<telemetry::IntradayPoint> points;
        for (std::size_t i = 0; i < ts.size(); ++i) {
            // The comparison is strict: with a mark of 10:00, rows at 09:59 and 10:00 are passed
            // over and 10:01 is published.
            if (last != last_seen_ts_.end() && !(ts[i] > last->second)) continue;
            // Rows of a fallback day go into the returned table but are not published.
            if (days.of(ts[i].unix_micros()) != today) continue;
            if (first_trade && ts[i] < *first_trade) continue;
            points.push_back({ts[i].isoformat(), price[i], volume[i]});
        }
        if (!points.empty()) telemetry_->publish_intraday(symbol, points);
    }
    // The mark moves even when `publish` is off, so rows seen by such a call are not published by
    // a later one.
    last_seen_ts_.insert_or_assign(symbol, ts.back());
    return table;
}

}  // namespace norvik::trader_core::execution::cycle_engine
