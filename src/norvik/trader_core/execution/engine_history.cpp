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
            return millis ? core::DateTime::from_unix_millis(n) : core::DateTime::from_unix_micros(n * 1'000'000);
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

// The ts column: the first row decides between epoch counts and text.
std::vector<std::optional<core::DateTime>> read_times(const std::vector<core::json::Json>& records,
                                                      const std::string& key) {
    std::vector<std::optional<core::DateTime>> out(records.size());
    const Json* first = records.front().contains(key) ? &records.front()[key] : nullptr;
    if (first && first->is_number()) {
        const bool millis = first->get<double>() > 1e12;
        for (std::size_t i = 0; i < records.size(); ++i)
            if (auto it = records[i].find(key); it != records[i].end()) out[i] = from_epoch(*it, millis);
        return out;
    }
    for (std::size_t i = 0; i < records.size(); ++i)
        if (auto it = records[i].find(key); it != records[i].end()) out[i] = from_text(*it);
    return out;
}

bool any_has(const std::vector<core::json::Json>& records, const char* key) {
    return std::any_of(records.begin(), records.end(), [key](const Json& r) { return r.is_object() && r.contains(key); });
}

}  // namespace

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
        for (std::size_t i = 0; i < ts.size(); ++i)
            if (!ts.is_missing(i) && detail::exchange_date(ts.datetimes()[i], local_tz_) == today) return cached->second;
        return _empty_IntradayTradeTable();
    }
    if (records.empty()) return _empty_IntradayTradeTable();

    // Column names: ts, price and volume under their alternative spellings.
    const std::string ts_key = any_has(records, "ts") ? "ts" : "timestamp";
    if (!any_has(records, ts_key.c_str())) throw KeyError("'ts'");
    const std::string price_key = any_has(records, "price") ? "price" : "PRICE";
    if (!any_has(records, price_key.c_str())) throw KeyError("'price'");
    std::string volume_key = any_has(records, "volume") ? "volume" : "VOLUME";
    if (!any_has(records, volume_key.c_str())) volume_key.clear();

    core::Table table = core::Table::from_json_records(records);
    if (ts_key != "ts") table.rename_column(ts_key, "ts");
    if (price_key != "price") table.rename_column(price_key, "price");
    if (!volume_key.empty() && volume_key != "volume") table.rename_column(volume_key, "volume");

    const std::size_t n = records.size();
    const std::vector<std::optional<core::DateTime>> times = read_times(records, ts_key);
    std::vector<double> prices(n, NAN), volumes(n, 0.0);
    std::vector<std::uint8_t> keep(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Json& record = records[i];
        if (auto it = record.find(price_key); it != record.end())
            if (const auto p = finite_number(*it)) prices[i] = *p;
        if (!volume_key.empty())
            if (auto it = record.find(volume_key); it != record.end())
                if (const auto v = finite_number(*it)) volumes[i] = *v;
        keep[i] = times[i] && !std::isnan(prices[i]);
    }
    std::vector<core::DateTime> ts_values(n);
    std::vector<std::uint8_t> ts_valid(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (times[i]) {
            ts_values[i] = *times[i];
            ts_valid[i] = 1;
        }
    table.set_column("ts", core::Column::datetimes(std::move(ts_values), std::move(ts_valid)));
    table.set_column("price", core::Column::reals(std::move(prices)));
    table.set_column("volume", core::Column::reals(std::move(volumes)));
    table = table.filter(keep).sorted_by("ts");

    if (!today_date_) today_date_ = now_tz().date();
    const core::Date today = *today_date_;
    std::vector<core::Date> dates;
    dates.reserve(table.num_rows());
    for (const core::DateTime& ts : table.column("ts").datetimes()) dates.push_back(detail::exchange_date(ts, local_tz_));

    // Day selection.
    core::Date target = today;
    if (std::find(dates.begin(), dates.end(), today) == dates.end() && fallback_to_recent && !dates.empty()) {
        target = *std::max_element(dates.begin(), dates.end());
        log_line("[" + symbol + "] No data for today. Falling back to most recent data: " + target.isoformat());
    }
    std::vector<std::uint8_t> mask(dates.size());
    const bool cut = target == today;
    const std::optional<core::DateTime> limit = cut ? std::optional(_to_utc_timestamp(up_to)) : std::nullopt;
    {
        const auto ts = table.column("ts").datetimes();
        for (std::size_t i = 0; i < dates.size(); ++i) mask[i] = dates[i] == target && (!limit || ts[i] <= *limit);
    }
    table = table.filter(mask);

    if (table.num_rows() > 0 && cut)
        _record_symbol_first_trade(symbol, table.column("ts").datetimes()[0], table.column("price").reals()[0]);
    if (const std::optional<core::DateTime> first = _get_symbol_session_start(symbol)) {
        const core::DateTime start = _to_utc_timestamp(*first);
        const auto ts = table.column("ts").datetimes();
        std::vector<std::uint8_t> after(ts.size());
        for (std::size_t i = 0; i < ts.size(); ++i) after[i] = ts[i] >= start;
        table = table.filter(after);
    }
    table.reset_labels();
    if (table.num_rows() == 0) return table;

    const auto ts = table.column("ts").datetimes();
    const auto last = last_seen_ts_.find(symbol);
    if (publish && telemetry_) {
        const auto first_trade = _get_symbol_session_start(symbol);
        const auto price = table.column("price").reals();
        const auto volume = table.column("volume").reals();
        std::vector<telemetry::IntradayPoint> points;
        for (std::size_t i = 0; i < ts.size(); ++i) {
            if (last != last_seen_ts_.end() && !(ts[i] > last->second)) continue;
            if (detail::exchange_date(ts[i], local_tz_) != today) continue;
            if (first_trade && ts[i] < *first_trade) continue;
            points.push_back({ts[i].isoformat(), price[i], volume[i]});
        }
        if (!points.empty()) telemetry_->publish_intraday(symbol, points);
    }
    last_seen_ts_.insert_or_assign(symbol, ts.back());
    return table;
}

}  // namespace norvik::trader_core::execution::cycle_engine
