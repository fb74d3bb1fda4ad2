// The intraday trade history of one symbol for the polling road
// (PollingRoad::_load_symbol_history).
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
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
        const core::DecimalRead read = core::read_decimal(value.get_ref<const std::string&>());
        if (!read) return std::nullopt;
        out = read.value;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(out)) return std::nullopt;
    return out;
}

// A count since the epoch as a UTC time; milliseconds or seconds by `millis`.
std::optional<core::DateTime> from_epoch(const Json& value, bool millis) {
    try {
        if (value.is_number_integer()) {
            const std::int64_t n = value.get<std::int64_t>();
            if (millis) return core::DateTime::from_unix_millis(n);
            std::int64_t micros = 0;
            if (__builtin_mul_overflow(n, std::int64_t{1'000'000}, &micros)) return std::nullopt;
            return core::DateTime::from_unix_micros(micros);
        }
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
    if (value.is_number()) return from_epoch(value, value.get<double>() > 1e12);
    if (!value.is_string()) return std::nullopt;
    const std::optional<core::PreciseDateTime> parsed = core::parse_lenient(value.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return parsed->value.is_aware() ? parsed->value.to_utc() : parsed->value.with_zone(core::TimeZone::utc());
}

// One field of every record (null where a record lacks it).
using Cells = std::vector<const Json*>;

// The ts column: the first row decides between epoch counts and text.
// `valid` marks the rows whose time was read.
struct Times {
    std::vector<core::DateTime> values;
    std::vector<std::uint8_t> valid;
};

Times read_times(const Cells& cells) {
    Times out{std::vector<core::DateTime>(cells.size()), std::vector<std::uint8_t>(cells.size(), 0)};
    const Json* first = cells.front();
    const bool epoch = first && first->is_number();
    const bool millis = epoch && first->get<double>() > 1e12;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!cells[i]) continue;
        const std::optional<core::DateTime> at = epoch ? from_epoch(*cells[i], millis) : from_text(*cells[i]);
        if (!at) continue;
        out.values[i] = *at;
        out.valid[i] = 1;
    }
    return out;
}

// Exchange-local dates of instants, one zone conversion per date met.
class LocalDays {
public:
    explicit LocalDays(std::optional<core::TimeZone> zone) : zone_(zone ? *zone : core::TimeZone::utc()) {}
    core::Date of(std::int64_t unix_micros) {
        if (unix_micros >= begin_ && unix_micros < end_) return date_;
        date_ = core::DateTime::from_unix_micros(unix_micros).to_zone(zone_).date();
        begin_ = core::DateTime::combine(date_).with_zone(zone_).unix_micros();
        end_ = core::DateTime::combine(date_.add_days(1)).with_zone(zone_).unix_micros();
        return date_;
    }

private:
    core::TimeZone zone_;
    core::Date date_{};
    std::int64_t begin_ = 0, end_ = 0;
};

// The values of `rows` (positions into `all`), in that order.
template <class T>
std::vector<T> pick(const std::vector<T>& all, std::span<const std::size_t> rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (std::size_t i : rows) out.push_back(all[i]);
    return out;
}

// A further field of the records as a column of `rows`: integers, reals (NaN
// where missing), texts, or the values as they are. The kind is decided over
// every record, kept or not.
core::Column passed_column(const Cells& cells, std::span<const std::size_t> rows) {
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
    const std::size_t n = rows.size();
    if (all_int) {
        std::vector<std::int64_t> values(n);
        for (std::size_t k = 0; k < n; ++k) values[k] = cells[rows[k]]->get<std::int64_t>();
        return core::Column::ints(std::move(values));
    }
    if (all_number) {
        std::vector<double> values(n, NAN);
        for (std::size_t k = 0; k < n; ++k)
            if (const Json* cell = cells[rows[k]]; cell && cell->is_number()) values[k] = cell->get<double>();
        return core::Column::reals(std::move(values));
    }
    if (all_text) {
        std::vector<std::string> values(n);
        std::vector<std::uint8_t> valid(n, 0);
        for (std::size_t k = 0; k < n; ++k)
            if (const Json* cell = cells[rows[k]]; cell && cell->is_string()) {
                values[k] = cell->get_ref<const std::string&>();
                valid[k] = 1;
            }
        return core::Column::texts(std::move(values), std::move(valid));
    }
    std::vector<Json> values(n);
    for (std::size_t k = 0; k < n; ++k)
        if (const Json* cell = cells[rows[k]]) values[k] = *cell;
    return core::Column::json_values(std::move(values));
}

// The records' fields by name, in order of first appearance; one pass over
// the records' own member lists, no searches while records repeat the
// previous one's key order.
struct FieldGrid {
    std::vector<std::string> keys;
    std::vector<Cells> cells;

    explicit FieldGrid(const std::vector<Json>& records) {
        const std::size_t n = records.size();
        for (std::size_t r = 0; r < n; ++r) {
            const Json::object_t* members = records[r].get_ptr<const Json::object_t*>();
            if (!members)
                throw TypeError(std::string("a record must be a JSON object, not ") + records[r].type_name());
            std::size_t position = 0;
            for (const auto& [key, value] : *members) {
                std::size_t index = position++;
                if (index >= keys.size() || keys[index] != key) {
                    index = std::find(keys.begin(), keys.end(), key) - keys.begin();
                    if (index == keys.size()) {
                        keys.push_back(key);
                        cells.emplace_back(n, nullptr);
                    }
                }
                cells[index][r] = &value;
            }
        }
    }
    const Cells* find(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return &cells[i];
        return nullptr;
    }
};

// The trade records of one symbol as read: each one's time, price and volume
// (ts, price and volume under their alternative spellings), and its further
// fields. A row is a trade when its time and a finite price were read.
struct IntradayRecords {
    FieldGrid grid;
    std::string ts_key, price_key, volume_key;  // volume_key empty: the records have none
    Times times;
    std::vector<double> prices, volumes;
    std::vector<std::int64_t> micros;  // the trades' instants (0 elsewhere)

    explicit IntradayRecords(const std::vector<Json>& records) : grid(records) {
        ts_key = grid.find("ts") ? "ts" : "timestamp";
        const Cells* ts_cells = grid.find(ts_key);
        if (!ts_cells) throw KeyError("'ts'");
        price_key = grid.find("price") ? "price" : "PRICE";
        const Cells* price_cells = grid.find(price_key);
        if (!price_cells) throw KeyError("'price'");
        volume_key = grid.find("volume") ? "volume" : "VOLUME";
        const Cells* volume_cells = grid.find(volume_key);
        if (!volume_cells) volume_key.clear();

        const std::size_t n = records.size();
        times = read_times(*ts_cells);
        prices.assign(n, NAN);
        volumes.assign(n, 0.0);
        micros.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (const Json* cell = (*price_cells)[i])
                if (const auto p = finite_number(*cell)) prices[i] = *p;
            if (volume_cells)
                if (const Json* cell = (*volume_cells)[i])
                    if (const auto v = finite_number(*cell)) volumes[i] = *v;
            if (is_trade(i)) micros[i] = times.values[i].unix_micros();
        }
    }

    bool is_trade(std::size_t i) const { return times.valid[i] && !std::isnan(prices[i]); }

    // The trades in time order (stable: equal times keep their order).
    std::vector<std::size_t> trades_by_time() const {
        std::vector<std::size_t> order;
        order.reserve(micros.size());
        for (std::size_t i = 0; i < micros.size(); ++i)
            if (is_trade(i)) order.push_back(i);
        const auto earlier = [this](std::size_t a, std::size_t b) { return micros[a] < micros[b]; };
        // Services mostly answer oldest first: no sort (nor its buffer) then.
        if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
        return order;
    }

    // The table of `rows` (trades, in their order): the records' columns in
    // order of first appearance, the three read above under their table
    // names, volume last (zeros) when the records have none.
    core::Table table(std::span<const std::size_t> rows) const {
        // No rows: every record's column cut to nothing, so that each keeps
        // the kind (and zone) it has over all the records.
        if (rows.empty()) {
            std::vector<std::size_t> all(micros.size());
            for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
            core::Table empty = columns(all).take(rows);
            empty.reset_labels();
            return empty;
        }
        return columns(rows);
    }

private:
    core::Table columns(std::span<const std::size_t> rows) const {
        std::vector<std::pair<std::string, core::Column>> out;
        out.reserve(grid.keys.size() + 1);
        for (std::size_t k = 0; k < grid.keys.size(); ++k) {
            const std::string& key = grid.keys[k];
            if (key == ts_key)
                out.emplace_back("ts", core::Column::datetimes(pick(times.values, rows), pick(times.valid, rows)));
            else if (key == price_key)
                out.emplace_back("price", core::Column::reals(pick(prices, rows)));
            else if (key == volume_key)
                out.emplace_back("volume", core::Column::reals(pick(volumes, rows)));
            else
                out.emplace_back(key, passed_column(grid.cells[k], rows));
        }
        if (volume_key.empty()) out.emplace_back("volume", core::Column::reals(pick(volumes, rows)));
        return core::Table(std::move(out));
    }
};

// Empties every record before the list is freed: an emptied object is freed
// without the JSON library's own walk over its members, which moves them to a
// fresh heap list first.
void release(std::vector<Json>& records) {
    for (Json& record : records)
        if (Json::object_t* members = record.get_ptr<Json::object_t*>()) members->clear();
    records.clear();
}

// After a failed fetch, the cached table when it holds a trade of `today`
// (an older one would feed yesterday's trades into today's VWAP and
// strategy); none otherwise.
std::optional<core::Table> todays_cached(const core::Table* cached, const core::Date& today,
                                         std::optional<core::TimeZone>& zone) {
    if (!cached || cached->num_rows() == 0 || !cached->has_column("ts")) return std::nullopt;
    const core::Column& ts = cached->column("ts");
    if (ts.kind() != core::ColumnKind::datetime) return std::nullopt;
    for (std::size_t i = 0; i < ts.size(); ++i)
        if (!ts.is_missing(i) && detail::exchange_date(ts.datetimes()[i], zone) == today) return *cached;
    return std::nullopt;
}

// The rows of `table` (in time order) to publish: today's, after the last
// one published and not before the symbol's first trade of the session.
std::vector<telemetry::IntradayPoint> new_points(const core::Table& table, const core::DateTime* last_published,
                                                 const std::optional<core::DateTime>& first_trade, LocalDays& days,
                                                 const core::Date& today) {
    const auto ts = table.column("ts").datetimes();
    std::vector<telemetry::IntradayPoint> points;
    if (last_published && !(ts.back() > *last_published)) return points;  // nothing newer
    const auto price = table.column("price").reals();
    const auto volume = table.column("volume").reals();
    for (std::size_t i = 0; i < ts.size(); ++i) {
        if (last_published && !(ts[i] > *last_published)) continue;
        if (days.of(ts[i].unix_micros()) != today) continue;
        if (first_trade && ts[i] < *first_trade) continue;
        points.push_back({ts[i].isoformat(), price[i], volume[i]});
    }
    return points;
}

}  // namespace

core::Table PollingRoad::_load_symbol_history(const std::string& symbol, const core::DateTime& up_to, bool use_cache,
                                                bool publish, bool fallback_to_recent) {
    std::vector<data::data_service::Record> records;
    try {
        records = services_.data->get_intraday(symbol, static_cast<int>(state_.config->lookback_days), use_cache);
    } catch (const DataProviderError& e) {
        const std::string message = "Intraday fetch failed for " + symbol + ": " + e.what();
        log_line(message);
        services_.log_system_event("data_provider_error", message, "error", Json{{"symbol", symbol}});
        const auto cached = intraday_cache_.find(symbol);
        const std::optional<core::Table> kept =
            todays_cached(cached == intraday_cache_.end() ? nullptr : &cached->second,
                          state_.today_date ? *state_.today_date : state_.now_tz().date(), state_.local_tz);
        return kept ? *kept : _empty_IntradayTradeTable();
    }
    if (records.empty()) return _empty_IntradayTradeTable();
    const IntradayRecords read(records);
    const std::vector<std::size_t> order = read.trades_by_time();

    if (!state_.today_date) state_.today_date = state_.now_tz().date();
    const core::Date today = *state_.today_date;
    LocalDays days(detail::exchange_zone(state_.local_tz));
    std::vector<core::Date> dates;
    dates.reserve(order.size());
    for (std::size_t i : order) dates.push_back(days.of(read.micros[i]));

    // Day selection.
    core::Date target = today;
    if (std::find(dates.begin(), dates.end(), today) == dates.end() && fallback_to_recent && !dates.empty()) {
        target = *std::max_element(dates.begin(), dates.end());
        log_line("[" + symbol + "] No data for today. Falling back to most recent data: " + target.isoformat());
    }
    const bool cut = target == today;
    const std::optional<std::int64_t> limit =
        cut ? std::optional(state_.to_utc_timestamp(up_to).unix_micros()) : std::nullopt;
    std::vector<std::size_t> rows;
    rows.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        if (dates[k] == target && (!limit || read.micros[order[k]] <= *limit)) rows.push_back(order[k]);

    if (!rows.empty() && cut) _record_symbol_first_trade(symbol, read.times.values[rows.front()], read.prices[rows.front()]);
    if (const std::optional<core::DateTime> first = _get_symbol_session_start(symbol)) {
        const std::int64_t start = state_.to_utc_timestamp(*first).unix_micros();
        std::erase_if(rows, [&read, start](std::size_t i) { return read.micros[i] < start; });
    }
    core::Table table = read.table(rows);
    release(records);
    if (table.num_rows() == 0) return table;

    const auto last = last_seen_ts_.find(symbol);
    if (publish && services_.telemetry) {
        const std::vector<telemetry::IntradayPoint> points =
            new_points(table, last == last_seen_ts_.end() ? nullptr : &last->second, _get_symbol_session_start(symbol),
                       days, today);
        if (!points.empty()) services_.telemetry->publish_intraday(symbol, points);
    }
    last_seen_ts_.insert_or_assign(symbol, table.column("ts").datetimes().back());
    return table;
}

}  // namespace norvik::trader_core::execution::cycle_engine
