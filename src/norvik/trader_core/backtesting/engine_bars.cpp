// Where a backtest's bars come from: the range of run(), the CSV file and the
// backend's history.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <string_view>
#include <utility>

#include "norvik/client.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/table_detail.hpp"
#include "norvik/data/csv_bars.hpp"
#include "norvik/data/proxied_bar_service.hpp"
#include "norvik/trader_core/backtesting/engine_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::engine::detail {

namespace {

using core::DateTime;
using core::json::Json;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t utc_micros(const DateTime& value) {
    return value.is_aware() ? value.unix_micros() : value.with_zone(core::TimeZone::utc()).unix_micros();
}

struct Bound {
    DateTime instant;
    core::Date date;
    bool date_only = false;
};

std::optional<Bound> parse_bound(const std::optional<std::string>& text, const char* name) {
    if (!text || text->empty()) return std::nullopt;
    if (const std::optional<core::Date> date = core::Date::parse_iso(*text)) {
        return Bound{DateTime::utc(date->year(), date->month(), date->day()), *date, true};
    }
    if (const std::optional<DateTime> value = DateTime::parse_iso(*text)) {
        const DateTime utc = DateTime::from_unix_micros(utc_micros(*value));
        return Bound{utc, utc.date(), false};
    }
    throw ValueError(std::string("Invalid ") + name + " date: " + core::repr_text(*text) +
                     " (expected YYYY-MM-DD)");
}

// Rows of a history answer: a list of rows, or an object holding one under
// "data" (the daily answer's form).
const Json* rows_of(const Json& data) {
    if (data.is_array()) return &data;
    if (data.is_object()) {
        const auto it = data.find("data");
        if (it != data.end() && it->is_array()) return &*it;
    }
    return nullptr;
}

std::optional<double> number_of(const Json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) return core::parse_decimal(value->get_ref<const std::string&>());
    return std::nullopt;
}

const Json* field(const Json& row, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const auto it = row.find(name);
        if (it != row.end() && !it->is_null()) return &*it;
    }
    return nullptr;
}

// A row's time as microseconds since 1970 UTC: numbers count milliseconds
// above 10^12, else seconds; text goes through the lenient parser; a naive
// time is UTC.
std::optional<std::int64_t> time_of(const Json* value) {
    if (value == nullptr) return std::nullopt;
    try {
        if (value->is_number_integer()) {
            const std::int64_t n = value->get<std::int64_t>();
            const DateTime t = n > 1'000'000'000'000 ? DateTime::from_unix_millis(n)
                                                     : DateTime::from_unix_seconds(static_cast<double>(n));
            return t.unix_micros();
        }
        if (value->is_number()) {
            const double n = value->get<double>();
            if (!std::isfinite(n)) return std::nullopt;
            return DateTime::from_unix_seconds(n > 1e12 ? n / 1000.0 : n).unix_micros();
        }
        if (value->is_string()) {
            const auto parsed =
                core::parse_lenient(value->get_ref<const std::string&>(), core::LenientOptions{.numeric = true});
            if (!parsed) return std::nullopt;
            return utc_micros(parsed->value);
        }
    } catch (const norvik::Error&) {
        // A count outside the calendar is no time.
    }
    return std::nullopt;
}

struct RawBar {
    std::int64_t micros = 0;
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0, volume = 0.0;
};

// Every symbol's table from its bars (fields open, high, low, close and
// volume; `micros_of` gives a bar's time), each list freed once read. Each
// column holds every symbol's values in one block, and each symbol's table
// views its own rows (default labels, as a table of its own): a few large
// blocks, on huge pages where the kernel offers them and reused from the
// table block cache by the next run, instead of seven small ones a symbol,
// whose every 4 KiB page is a fault of its own on first write (on a virtual
// machine, most of a first run's time).
template <class Bar, class MicrosOf>
std::vector<SymbolBars> to_symbol_bars(const std::vector<std::string>& symbols, std::vector<std::vector<Bar>>& lists,
                                       MicrosOf micros_of) {
    std::vector<std::size_t> sizes;
    sizes.reserve(lists.size());
    for (const std::vector<Bar>& list : lists) sizes.push_back(list.size());
    const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
    std::vector<std::int64_t> micros;
    std::vector<DateTime> stamps;
    std::vector<double> open, high, low, close, volume;
    core::detail::reserve_for_fill(micros, total);
    core::detail::reserve_for_fill(stamps, total);
    for (auto* column : {&open, &high, &low, &close, &volume}) core::detail::reserve_for_fill(*column, total);
    // Each value is written once (no zero fill first).
    for (std::vector<Bar>& list : lists) {
        for (const Bar& b : list) {
            micros.push_back(micros_of(b));
            stamps.push_back(DateTime::from_unix_micros(micros.back()));
            open.push_back(b.open);
            high.push_back(b.high);
            low.push_back(b.low);
            close.push_back(b.close);
            volume.push_back(b.volume);
        }
        std::vector<Bar>().swap(list);
    }
    const core::Column times = core::Column::ints(std::move(micros));
    const core::Table all({
        {"timestamp", core::Column::datetimes(std::move(stamps), {}, core::ZoneHint::of(core::TimeZone::utc()))},
        {"open", core::Column::reals(std::move(open))},
        {"high", core::Column::reals(std::move(high))},
        {"low", core::Column::reals(std::move(low))},
        {"close", core::Column::reals(std::move(close))},
        {"volume", core::Column::reals(std::move(volume))},
    });
    std::vector<SymbolBars> out(symbols.size());
    std::size_t begin = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const std::size_t end = begin + sizes[i];
        out[i].symbol = symbols[i];
        out[i].times = times.slice(begin, end);
        out[i].micros = out[i].times.ints();
        out[i].table = all.slice(begin, end);
        out[i].table.reset_labels();
        begin = end;
    }
    return out;
}

// The bars of one history answer within [lo, hi], oldest first: rows
// without a readable time or a finite close are skipped.
std::vector<RawBar> history_bars(const Json& answer, const std::string& symbol, std::int64_t lo, std::int64_t hi) {
    std::vector<RawBar> bars;
    const auto data = answer.find("data");
    const Json* rows = data == answer.end() ? nullptr : rows_of(*data);
    if (data != answer.end() && !data->is_null() && rows == nullptr) {
        throw DataProviderError("Unexpected history answer for " + symbol + ": no list of bars");
    }
    if (rows != nullptr) {
        for (const Json& row : *rows) {
            if (!row.is_object()) continue;
            const std::optional<std::int64_t> t = time_of(field(row, {"datetime", "timestamp", "date", "ts"}));
            const std::optional<double> close = number_of(field(row, {"close", "price"}));
            if (!t || !close || !std::isfinite(*close) || *t < lo || *t > hi) continue;
            RawBar bar{*t, *close, *close, *close, *close, 0.0};
            // Other values fall back as the CSV reader's do.
            const auto set_if = [](double& target, std::optional<double> value) {
                if (value && std::isfinite(*value)) target = *value;
            };
            set_if(bar.open, number_of(field(row, {"open"})));
            set_if(bar.high, number_of(field(row, {"high"})));
            set_if(bar.low, number_of(field(row, {"low"})));
            set_if(bar.volume, number_of(field(row, {"volume"})));
            bars.push_back(bar);
        }
    }
    std::stable_sort(bars.begin(), bars.end(), [](const RawBar& a, const RawBar& b) { return a.micros < b.micros; });
    return bars;
}

data::csv_bars::CSVColumnMapping mapping_of(const std::map<std::string, std::string>& roles) {
    using Fields = data::csv_bars::CSVColumnMappingFields;
    static constexpr std::pair<std::string_view, std::optional<std::string> Fields::*> kOptional[] = {
        {"price", &Fields::price}, {"open", &Fields::open},     {"high", &Fields::high},    {"low", &Fields::low},
        {"close", &Fields::close}, {"volume", &Fields::volume}, {"symbol", &Fields::symbol}};
    Fields fields;
    for (const auto& [role, column] : roles) {
        if (role == "timestamp") {
            fields.timestamp = column;
            continue;
        }
        // role by name: clang 14 takes no structured binding as a capture.
        const auto* found = std::find_if(std::begin(kOptional), std::end(kOptional),
                                         [&role = role](const auto& entry) { return entry.first == role; });
        if (found == std::end(kOptional)) {
            throw ValueError("Unknown CSV column role " + core::repr_text(role) +
                             ": expected timestamp, price, open, high, low, close, volume or symbol");
        }
        fields.*(found->second) = column;
    }
    return data::csv_bars::CSVColumnMapping(std::move(fields));
}

}  // namespace

BarRange parse_range(const std::optional<std::string>& start, const std::optional<std::string>& end) {
    const std::optional<Bound> lo = parse_bound(start, "start");
    const std::optional<Bound> hi = parse_bound(end, "end");
    BarRange range;
    if (lo) {
        range.start = lo->instant;
        range.start_date = lo->date;
    }
    if (hi) {
        // A date covers its whole day.
        range.end = hi->date_only ? DateTime::from_unix_micros(hi->instant.unix_micros() + kMicrosPerDay - 1)
                                  : hi->instant;
        range.end_date = hi->date;
    }
    if (range.start && range.end && range.end->unix_micros() < range.start->unix_micros()) {
        throw ValueError("end (" + *end + ") must not be before start (" + *start + ")");
    }
    return range;
}

std::vector<SymbolBars> load_csv_bars(const BacktestConfig& config, const std::vector<std::string>& symbols,
                                      const BarRange& range) {
    data::csv_bars::CSVDataProviderOptions options;
    options.delimiter = config.csv_delimiter;
    options.encoding = config.csv_encoding;
    if (config.csv_column_mapping && !config.csv_column_mapping->empty()) {
        options.column_mapping = mapping_of(*config.csv_column_mapping);
    }
    const data::csv_bars::CSVDataProvider provider(*config.csv_path, std::move(options));
    std::vector<std::vector<data::csv_bars::CsvBar>> lists =
        provider.get_historical_many(symbols, range.start, range.end);

    return to_symbol_bars(symbols, lists, [](const data::csv_bars::CsvBar& b) { return b.time.value.unix_micros(); });
}

std::vector<SymbolBars> load_backend_bars(const BackendAccess& access, const BacktestConfig& config,
                                          const std::vector<std::string>& symbols, const BarRange& range,
                                          const std::shared_ptr<core::Clock>& clock) {
    auto client = std::make_shared<client::TradingClient>(access.base_url, access.api_token,
                                                          client::TradingClientOptions{.timeout = access.timeout});
    data::proxied_bar_service::ProxiedBarService service(client, {}, nullptr, clock);
    const std::optional<std::string> start =
        range.start_date ? std::optional<std::string>(range.start_date->isoformat()) : std::nullopt;
    const std::optional<std::string> end =
        range.end_date ? std::optional<std::string>(range.end_date->isoformat()) : std::nullopt;
    const std::int64_t lo = range.start ? range.start->unix_micros() : std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = range.end ? range.end->unix_micros() : std::numeric_limits<std::int64_t>::max();

    std::vector<std::vector<RawBar>> lists;
    lists.reserve(symbols.size());
    try {
        for (const std::string& symbol : symbols) {
            lists.push_back(history_bars(service.get_historical(symbol, start, end, config.interval), symbol, lo, hi));
        }
    } catch (...) {
        client->close();
        throw;
    }
    client->close();
    return to_symbol_bars(symbols, lists, [](const RawBar& b) { return b.micros; });
}

}  // namespace norvik::trader_core::backtesting::engine::detail
