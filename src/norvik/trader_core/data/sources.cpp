/*
 * Loads price bars from PostgreSQL and returns one table per symbol. get_historical_data() parses
 * the dates, picks a route by interval and splits the combined result by symbol. Intraday bars are
 * grouped by the server from one-minute candles. Daily bars come from a stored daily table before
 * the coverage start and from grouped candles after it, and longer bars are resampled here from
 * the daily ones. Values travel as numbered parameters, while the SQL text is put together from
 * fixed templates and code tables.
 */
#include "norvik/trader_core/data/sources.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/series.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::data::sources {

using core::Column;
using core::ColumnKind;
using core::Date;
using core::DateTime;
using core::Table;

// ---- Errors ------------------------------------------------------------------------

DatabaseError::DatabaseError(const std::string& message, std::string sqlstate)
    : norvik::Error(message), sqlstate_(std::move(sqlstate)) {}
DatabaseError::~DatabaseError() = default;
const char* DatabaseError::kind() const noexcept { return "DatabaseError"; }

OperationalError::~OperationalError() = default;
const char* OperationalError::kind() const noexcept { return "OperationalError"; }

PoolError::~PoolError() = default;
const char* PoolError::kind() const noexcept { return "PoolError"; }

// ---- Calendar ----------------------------------------------------------------------

const Date INTRADAY_COVERAGE_START = Date::from_ymd(2025, 10, 20);

namespace {

// First and last day of each gap, both included; gap_sql_clause() adds a day to the second to get
// its exclusive bound.
const std::vector<GapRange>& gap_table() {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const auto* const gaps = new std::vector<GapRange>{
        {Date::from_ymd(2026, 6, 22), Date::from_ymd(2026, 6, 29)},
    };
    return *gaps;
}

std::shared_ptr<spdlog::logger> module_logger() {
    // Never destroyed (see get_logger()).
    static const auto* const logger =
        new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.trader_core.data.sources"));
    return *logger;
}

// Minutes per bar of the minute codes, hours per bar of the hour codes: the
// only way an interval reaches the SQL text.
constexpr std::pair<std::string_view, int> kResampleMinutes[] = {{"5m", 5}, {"15m", 15}, {"30m", 30}};
// Buckets restart at midnight, so a new entry should divide 24 evenly: 5 hours would leave a last
// bucket of 4 hours, from 20:00 to midnight. Likewise the minute steps should divide 60. "1h" is
// not listed because bucket_expr() handles it by truncation alone.
constexpr std::pair<std::string_view, int> kResampleHours[] = {{"4h", 4}};

// Each code here except "1m" needs a case in bucket_expr(), or its fetch ends in a KeyError.
constexpr std::string_view kIntradayIntervals[] = {"1m", "5m", "15m", "30m", "1h", "4h"};

// Codes are case-sensitive: "1M" is a month, while "1m" is a minute.
constexpr std::pair<std::string_view, core::series::CalendarRule> kCalendarRules[] = {
    {"1w", core::series::CalendarRule::week_ending_sunday},
    {"1M", core::series::CalendarRule::month_start},
    {"1Y", core::series::CalendarRule::year_start},
};

template <class Range>
bool contains_code(const Range& range, std::string_view code) {
    return std::find(std::begin(range), std::end(range), code) != std::end(range);
}

// A price cell as the server sends it: nothing around the digits and no
// "+"; "NaN", "Infinity" and overflow read as the non-finite values.
constexpr core::DecimalOptions kServerNumber{.trim = false,
                                             .plus_sign = false,
                                             .non_finite = true,
                                             .overflow = core::DecimalOverflow::infinity};

double parse_real(std::string_view text) {
    if (auto value = core::parse_decimal(text, kServerNumber)) return *value;
    throw ValueError("price is not a number: " + core::repr_text(text));
}

// Whole numbers only: integer text, or numeric text whose fraction is zero
// ("12.000").
std::int64_t parse_whole(std::string_view text) {
    // A whole number may come with a fraction of zeros ("1200.000").
    std::string_view whole = text;
    // "1200.000" is cut to "1200". "12.5" and "12." are left whole, so the integer parse refuses
    // them and the call throws instead of rounding.
    const auto dot = text.find('.');
    if (dot != std::string_view::npos && dot + 1 < text.size() &&
        text.find_first_not_of('0', dot + 1) == std::string_view::npos) {
        whole = text.substr(0, dot);
    }
    if (const auto value = core::parse_integer(whole, {.trim = false, .plus_sign = false})) return *value;
    throw ValueError("volume is not a whole number: " + core::repr_text(text));
}

// Has the same columns as a filled result, so later steps can select from it without a special
// case. The volume kind is a parameter because candle queries give plain integers and the stored
// daily table gives nullable ones.
Table empty_symbol_bar_table(ColumnKind volume_kind) {
    return Table({{"symbol", Column::texts({})},
                  {"datetime", Column::texts({})},
                  {"open", Column::reals({})},
                  {"high", Column::reals({})},
                  {"low", Column::reals({})},
                  {"close", Column::reals({})},
                  {"volume", Column::missing(volume_kind, 0)}});
}

std::size_t require_column(const detail::ResultSet& rows, std::string_view name) {
    auto index = rows.column_index(name);
    if (!index) throw KeyError(core::repr_text(name));
    return *index;
}

struct PriceColumns {
    std::vector<double> open, high, low, close;
};

void read_prices(const detail::ResultSet& rows, PriceColumns& out) {
    const std::size_t n = rows.num_rows();
    // `idx` and `cols` are paired by position, so both must list the four prices in the same
    // order. A NULL price becomes NaN, while text that is not a number throws.
    const std::size_t idx[] = {require_column(rows, "open"), require_column(rows, "high"),
                               require_column(rows, "low"), require_column(rows, "close")};
    std::vector<double>* cols[] = {&out.open, &out.high, &out.low, &out.close};
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    for (int k = 0; k < 4; ++k) {
        cols[k]->resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            (*cols[k])[i] = rows.is_null(i, idx[k]) ? nan : parse_real(rows.text(i, idx[k]));
        }
    }
}

// {gap} is filled in before binding, and the %(name)s marks are left for bind_named(). The end
// bound is exclusive.
constexpr std::string_view kRawCandlesSql = R"(
        SELECT ts AS bucket_ts, symbol, open, high, low, close, volume
        FROM public.candles_1m
        WHERE symbol = ANY(%(symbols)s)
          AND ts >= %(start)s AND ts < %(end)s
          {gap}
        ORDER BY symbol, ts
)";

// GROUP BY and ORDER BY refer to select positions, so the bucket and the symbol must stay the
// first two columns. The open comes from the earliest minute and the close from the latest: closes
// 10, 12, 11 in time order give 11. Gaps are removed before grouping, so minutes inside them don't
// count towards a bucket.
constexpr std::string_view kGroupedCandlesSql = R"(
        SELECT {bucket} AS bucket_ts,
               symbol,
               (array_agg(open ORDER BY ts ASC))[1]  AS open,
               MAX(high)                              AS high,
               MIN(low)                               AS low,
               (array_agg(close ORDER BY ts DESC))[1] AS close,
               SUM(volume)                             AS volume
        FROM public.candles_1m
        WHERE symbol = ANY(%(symbols)s)
          AND ts >= %(start)s AND ts < %(end)s
          {gap}
        GROUP BY 1, 2
        ORDER BY 2, 1
)";

// Compares whole days, so the end date is included; the candle queries need the midnight after it
// instead.
constexpr std::string_view kHistoricalSql = R"(
        SELECT symbol, date::text AS date, open, high, low, close, volume
        FROM public.historical_ohlcv
        WHERE symbol = ANY(%(symbols)s)
          AND date >= %(start)s AND date <= %(end)s
        ORDER BY symbol, date
)";

// Resumes behind each token it finds, so inserted text is not searched again in the same call.
// `token` must not be empty, or the position would never advance.
std::string replace_all(std::string_view text, std::string_view token, std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto hit = text.find(token, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(value);
        pos = hit + token.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

// Returns a copy, so a caller can change its list without affecting the queries.
std::vector<GapRange> get_gap_ranges() { return gap_table(); }

// ---- BarTables ---------------------------------------------------------------------

bool BarTables::contains(std::string_view symbol) const noexcept {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == symbol; });
}

// Matches the exact text. Tables built by get_historical_data() are stored under upper-case
// symbols, so the caller must ask in upper case.
const BarTable& BarTables::at(std::string_view symbol) const {
    for (const auto& e : entries_) {
        if (e.first == symbol) return e.second;
    }
    throw KeyError(core::repr_text(symbol));
}

std::vector<std::string> BarTables::symbols() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}

// The first table of a symbol wins and a later one is dropped. Don't hold a reference from at()
// across this call, as adding an entry may move the stored ones.
void BarTables::add(std::string symbol, BarTable table) {
    if (contains(symbol)) return;
    entries_.emplace_back(std::move(symbol), std::move(table));
}

namespace detail {

// ---- Parameters ------------------------------------------------------------------

void SqlParams::set(std::string name, SqlValue value) {
    // Setting a name again replaces its value, so a name has one entry and find() has one answer.
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

const SqlValue* SqlParams::find(std::string_view name) const noexcept {
    for (const auto& entry : entries_) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

namespace {

// Type codes of the server's catalogue.
constexpr unsigned int kTextArrayOid = 1009;
constexpr unsigned int kDateOid = 1082;
constexpr unsigned int kTimestampOid = 1114;
constexpr unsigned int kTimestampTzOid = 1184;

// PostgreSQL text values can't hold a NUL byte, so it is refused before anything is sent.
void reject_nul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        throw ValueError("A string literal cannot contain NUL (0x00) characters.");
    }
}

// The array's text form: every element double-quoted, so no element text can
// end the element or the array.
std::string text_array_literal(const std::vector<std::string>& items) {
    // An empty list gives {}, and a comparison with ANY of an empty array matches no row. Quoting
    // also keeps a symbol spelled NULL as text, where the bare word would be read as a null
    // element.
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        reject_nul(items[i]);
        if (i != 0) out += ',';
        out += '"';
        for (char c : items[i]) {
            // The symbol A"B becomes "A\"B" inside the array.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

// The type code goes along with the text so that the server reads the value as intended: a
// DateTime with a zone as timestamptz, one without as timestamp. The last std::get throws for a
// kind not handled above, so a new SqlValue alternative needs its own branch.
std::pair<std::string, unsigned int> parameter_text(const SqlValue& value) {
    if (const auto* items = std::get_if<std::vector<std::string>>(&value)) {
        return {text_array_literal(*items), kTextArrayOid};
    }
    if (const auto* date = std::get_if<Date>(&value)) return {date->isoformat(), kDateOid};
    const auto& dt = std::get<DateTime>(value);
    return {dt.isoformat(' '), dt.is_aware() ? kTimestampTzOid : kTimestampOid};
}

}  // namespace

// Rewrites named marks as the numbered ones PostgreSQL expects, giving a repeated name its first
// number again. "a = %(x)s OR b = %(y)s OR c = %(x)s" becomes "a = $1 OR b = $2 OR c = $1" with
// two values. Parameters the text doesn't mention are not sent.
BoundStatement bind_named(std::string_view sql, const SqlParams& params) {
    BoundStatement out;
    out.sql.reserve(sql.size());
    std::unordered_map<std::string, std::size_t> numbers;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c != '%') {
            out.sql += c;
            continue;
        }
        // A doubled percent sign stands for one literal sign; a single one must start a
        // placeholder.
        if (i + 1 < sql.size() && sql[i + 1] == '%') {
            out.sql += '%';
            ++i;
            continue;
        }
        const auto close = sql.find(")s", i);
        if (i + 1 >= sql.size() || sql[i + 1] != '(' || close == std::string_view::npos) {
            throw ValueError("incomplete placeholder: '%' not followed by '(name)s' or '%'");
        }
        // For "%(end)s" starting at i = 0, `close` is 5, so three characters from position 2 give
        // "end". Afterwards i is set to 6, the final "s", and the loop's own step moves past it.
        std::string name(sql.substr(i + 2, close - i - 2));
        // Numbers start at 1, so a new name takes the current count of values plus one. Exactly
        // one value and one type code must then be pushed, or later numbers would point at the
        // wrong value.
        auto [it, added] = numbers.try_emplace(name, out.values.size() + 1);
        if (added) {
            const SqlValue* value = params.find(name);
            if (value == nullptr) throw KeyError(core::repr_text(name));
            auto [text, oid] = parameter_text(*value);
            out.values.push_back(std::move(text));
            out.type_oids.push_back(oid);
        }
        out.sql += '$';
        out.sql += std::to_string(it->second);
        i = close + 1;
    }
    return out;
}

std::string gap_sql_clause(SqlParams& params) { return gap_sql_clause(params, gap_table()); }

// Stores the bounds in `params` and returns text that names them, so both must go into the same
// statement. A gap of 22 to 29 June becomes ts >= 22 June AND ts < 30 June inside the NOT, which
// leaves out all of the 29th. Without gaps the clause is empty and {gap} simply disappears.
std::string gap_sql_clause(SqlParams& params, std::span<const GapRange> gaps) {
    std::string clause;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const std::string start_name = "gap_start_" + std::to_string(i);
        const std::string end_name = "gap_end_" + std::to_string(i);
        params.set(start_name, gaps[i].first);
        params.set(end_name, gaps[i].second.add_days(1));
        clause += clause.empty() ? "AND " : " AND ";
        clause += "NOT (ts >= %(" + start_name + ")s AND ts < %(" + end_name + ")s)";
    }
    return clause;
}

// ---- Dates and text ----------------------------------------------------------------

Date parse_date(const DateArg& value) {
    // A DateTime gives the calendar date it shows, with no change of zone.
    if (const auto* dt = std::get_if<DateTime>(&value.value())) return dt->date();
    if (const auto* date = std::get_if<Date>(&value.value())) return *date;
    const std::string_view trimmed = core::trim_ascii(std::get<std::string>(value.value()));
    const std::string zulu = replace_all(trimmed, "Z", "+00:00");
    if (auto dt = DateTime::parse_iso(zulu)) return dt->date();
    // Text that fails as a time stamp gets a second try on its first ten characters, the length of
    // YYYY-MM-DD, and whatever follows them is ignored. Shorter text is taken as it is, and the
    // error quotes just this part.
    const std::string_view head = trimmed.substr(0, 10);
    if (auto date = Date::parse_iso(head)) return *date;
    throw ValueError("Invalid isoformat string: " + core::repr_text(head));
}

// Returns SQL text built from constants: `interval` is compared with known codes and never copied
// into the result. "1m" is refused with a KeyError, since that query doesn't group.
std::string bucket_expr(std::string_view interval) {
    if (interval == "1h") return "date_trunc('hour', ts)";
    if (interval == "1d") return "date_trunc('day', ts)";
    for (const auto& [code, hours] : kResampleHours) {
        if (code == interval) {
            // The cast to int makes the division drop the remainder. For "4h" at 14:20, 14 / 4 is
            // 3, and 3 times 4 hours after midnight is 12:00.
            return fmt::format("date_trunc('day', ts) + (date_part('hour', ts)::int / {0}) * interval '{0} hour'",
                               hours);
        }
    }
    for (const auto& [code, minutes] : kResampleMinutes) {
        if (code == interval) {
            // For "15m" at 10:37, 37 / 15 is 2, so the bucket starts at 10:30.
            return fmt::format(
                "date_trunc('hour', ts) + (date_part('minute', ts)::int / {0}) * interval '{0} min'", minutes);
        }
    }
    throw KeyError(core::repr_text(interval));
}

// Puts a "T" between date and time. Text that can't be parsed is passed on unchanged instead of
// failing the fetch.
std::string iso_from_server_text(std::string_view text) {
    if (auto dt = DateTime::parse_iso(text)) return dt->isoformat('T');
    return std::string(text);
}

// ---- Queries -----------------------------------------------------------------------

SymbolBarTable run_candles_query(const std::vector<std::string>& symbols, const DateTime& start, const DateTime& end,
                                 std::string_view interval) {
    // `end` is exclusive, so callers pass the midnight after the last day they want.
    SqlParams params;
    params.set("symbols", symbols);
    params.set("start", start);
    params.set("end", end);
    // Must run before the statement is executed, because it adds the bounds that the inserted
    // clause refers to.
    const std::string gap = gap_sql_clause(params);
    const std::string sql =
        interval == "1m"
            ? replace_all(kRawCandlesSql, "{gap}", gap)
            : replace_all(replace_all(kGroupedCandlesSql, "{bucket}", bucket_expr(interval)), "{gap}", gap);

    ResultSet rows;
    with_connection([&](Connection& conn) { rows = conn.execute(sql, params); });
    const std::size_t n = rows.num_rows();
    if (n == 0) return empty_symbol_bar_table(ColumnKind::int64);

    const std::size_t symbol_idx = require_column(rows, "symbol");
    const std::size_t time_idx = require_column(rows, "bucket_ts");
    const std::size_t volume_idx = require_column(rows, "volume");
    std::vector<std::string> symbol_values(n), time_values(n);
    // A flag of 0 marks a NULL cell, whose text stays empty. get_historical_data() later leaves
    // out rows whose symbol is missing.
    std::vector<std::uint8_t> symbol_valid(n, 1), time_valid(n, 1);
    std::vector<std::int64_t> volume(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (rows.is_null(i, symbol_idx)) symbol_valid[i] = 0;
        else symbol_values[i] = rows.text(i, symbol_idx);
        if (rows.is_null(i, time_idx)) time_valid[i] = 0;
        else time_values[i] = iso_from_server_text(rows.text(i, time_idx));
        if (rows.is_null(i, volume_idx)) {
            // One row without volume must not lose the whole fetch.
            module_logger()->warn("Missing volume for {} at {}; counted as 0", symbol_values[i], time_values[i]);
            volume[i] = 0;
        } else {
            volume[i] = parse_whole(rows.text(i, volume_idx));
        }
    }
    PriceColumns prices;
    read_prices(rows, prices);
    return Table({{"symbol", Column::texts(std::move(symbol_values), std::move(symbol_valid))},
                  {"datetime", Column::texts(std::move(time_values), std::move(time_valid))},
                  {"open", Column::reals(std::move(prices.open))},
                  {"high", Column::reals(std::move(prices.high))},
                  {"low", Column::reals(std::move(prices.low))},
                  {"close", Column::reals(std::move(prices.close))},
                  {"volume", Column::ints(std::move(volume))}});
}

SymbolBarTable fetch_intraday(const std::vector<std::string>& symbols, Date start, Date end,
                              std::string_view interval) {
    // Moves an early start up to the first covered day: 1 to 25 October 2025 is fetched as 20 to
    // 25 October. If the end lies before coverage too, the result is an empty table and no query
    // is run.
    const Date effective_start = std::max(start, INTRADAY_COVERAGE_START);
    if (effective_start != start) {
        module_logger()->warn(
            "Intraday data only available from {}. Requested start date {} has been adjusted to {}.",
            INTRADAY_COVERAGE_START.isoformat(), start.isoformat(), effective_start.isoformat());
    }
    if (effective_start > end) return empty_symbol_bar_table(ColumnKind::int64);
    // `end` is a day to include, so 5 June is passed on as 6 June 00:00.
    return run_candles_query(symbols, DateTime::combine(effective_start), DateTime::combine(end.add_days(1)),
                             interval);
}

SymbolBarTable query_historical_ohlcv(const std::vector<std::string>& symbols, Date start, Date end) {
    SqlParams params;
    params.set("symbols", symbols);
    params.set("start", start);
    params.set("end", end);
    ResultSet rows;
    with_connection([&](Connection& conn) { rows = conn.execute(kHistoricalSql, params); });
    const std::size_t n = rows.num_rows();
    if (n == 0) return empty_symbol_bar_table(ColumnKind::nullable_int64);

    const std::size_t symbol_idx = require_column(rows, "symbol");
    const std::size_t date_idx = require_column(rows, "date");
    const std::size_t volume_idx = require_column(rows, "volume");
    std::vector<std::string> symbol_values(n), date_values(n);
    std::vector<std::uint8_t> symbol_valid(n, 1), date_valid(n, 1), volume_valid(n, 1);
    std::vector<std::int64_t> volume(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (rows.is_null(i, symbol_idx)) symbol_valid[i] = 0;
        else symbol_values[i] = rows.text(i, symbol_idx);
        if (rows.is_null(i, date_idx)) date_valid[i] = 0;
        else date_values[i] = rows.text(i, date_idx);
        // A NULL volume stays missing here, where the candle query counts it as 0; that is why
        // this column is nullable.
        if (rows.is_null(i, volume_idx)) volume_valid[i] = 0;
        else volume[i] = parse_whole(rows.text(i, volume_idx));
    }
    PriceColumns prices;
    read_prices(rows, prices);
    return Table({{"symbol", Column::texts(std::move(symbol_values), std::move(symbol_valid))},
                  {"datetime", Column::texts(std::move(date_values), std::move(date_valid))},
                  {"open", Column::reals(std::move(prices.open))},
                  {"high", Column::reals(std::move(prices.high))},
                  {"low", Column::reals(std::move(prices.low))},
                  {"close", Column::reals(std::move(prices.close))},
                  {"volume", Column::nullable_ints(std::move(volume), std::move(volume_valid))}});
}

// Splits the range at the coverage start so that no day is read from both tables. For 15 to 25
// October 2025, the 15th to the 19th come from the stored daily table and the 20th to the 25th
// from candles. Expects start not to be after end, which get_historical_data() checks.
SymbolBarTable fetch_daily(const std::vector<std::string>& symbols, Date start, Date end) {
    if (start >= INTRADAY_COVERAGE_START) {
        return run_candles_query(symbols, DateTime::combine(start), DateTime::combine(end.add_days(1)), "1d");
    }
    if (end < INTRADAY_COVERAGE_START) return query_historical_ohlcv(symbols, start, end);
    Table pre = query_historical_ohlcv(symbols, start, INTRADAY_COVERAGE_START.add_days(-1));
    Table post = run_candles_query(symbols, DateTime::combine(INTRADAY_COVERAGE_START),
                                   DateTime::combine(end.add_days(1)), "1d");
    // If one part is empty the other is returned alone, keeping its own kind of volume column.
    if (pre.empty()) return post;
    if (post.empty()) return pre;
    // The older days of all symbols now stand before the newer ones, so the table as a whole is
    // not sorted by symbol. Within one symbol the dates still rise, and the later split by symbol
    // relies on that.
    pre.append(post);
    pre.reset_labels();
    return pre;
}

SymbolBarTable resample_calendar(const SymbolBarTable& table, std::string_view interval) {
    if (table.empty()) return table;
    const auto* rule = std::find_if(std::begin(kCalendarRules), std::end(kCalendarRules),
                                    [&](const auto& entry) { return entry.first == interval; });
    if (rule == std::end(kCalendarRules)) throw KeyError(core::repr_text(interval));

    const Column& symbol_col = table.column("symbol");
    // Grouping first keeps a bar from mixing two symbols. Row numbers are added in table order, so
    // each group stays in time order if the table was; rows without a symbol are dropped.
    std::map<std::string, std::vector<std::size_t>> groups;  // ascending by symbol text
    const auto symbols = symbol_col.texts();
    for (std::size_t i = 0; i < table.num_rows(); ++i) {
        if (symbol_col.is_missing(i)) continue;
        groups[symbols[i]].push_back(i);
    }
    std::vector<Table> parts;
    for (const auto& [symbol, rows] : groups) {
        Table bars = core::series::resample_ohlcv(table.take(rows), rule->second, "datetime");
        if (bars.empty()) continue;
        // The bars are built per symbol and come back without that column, so it is put back in
        // first place to match the other tables.
        bars.insert_column(0, "symbol", Column::texts(std::vector<std::string>(bars.num_rows(), symbol)));
        parts.push_back(std::move(bars));
    }
    // Reached when no row has a symbol or no group yields a bar; the empty result keeps the
    // input's kind of volume.
    if (parts.empty()) return empty_symbol_bar_table(table.column("volume").kind());
    Table out = Table::concat(parts);
    out.reset_labels();
    return out;
}

}  // namespace detail

// ---- Entry points ------------------------------------------------------------------

BarTables get_historical_data(const SymbolsArg& symbols, const DateArg& start_date, const DateArg& end_date,
                              std::string_view interval) {
    // The upper-case form is used in the query, in the comparison with stored symbols and as the
    // key of the result, so the case the caller used doesn't matter.
    std::vector<std::string> list;
    list.reserve(symbols.symbols().size());
    for (const auto& s : symbols.symbols()) list.push_back(core::ascii_upper(s));

    const Date start = detail::parse_date(start_date);
    const Date end = detail::parse_date(end_date);
    // Equal dates are allowed and mean one whole day.
    if (end < start) {
        throw ValueError("end_date (" + end.isoformat() + ") must not be before start_date (" + start.isoformat() +
                         ")");
    }

    Table table;
    if (contains_code(kIntradayIntervals, interval)) {
        table = detail::fetch_intraday(list, start, end, interval);
    } else if (interval == "1d") {
        table = detail::fetch_daily(list, start, end);
    } else if (std::any_of(std::begin(kCalendarRules), std::end(kCalendarRules),
                           [&](const auto& entry) { return entry.first == interval; })) {
        // Only days between start and end are fetched, so the first and last bars may cover part
        // of their period. A weekly request that starts on a Wednesday builds its first bar from
        // Wednesday to Sunday.
        table = detail::resample_calendar(detail::fetch_daily(list, start, end), interval);
    } else {
        throw ValueError("Unsupported interval: " + core::repr_text(interval));
    }

    static const std::vector<std::string> output_columns(std::begin(kOutputColumns), std::end(kOutputColumns));
    BarTables result;
    const Column& symbol_col = table.column("symbol");
    const auto stored = symbol_col.texts();
    for (const auto& symbol : list) {
        // A symbol asked for twice, even in different case, gets one table.
        if (result.contains(symbol)) continue;
        Table own;
        if (table.empty()) {
            own = table.select(output_columns);
        } else {
            // A symbol without rows leaves the mask at 0 and gets an empty table, so each
            // requested symbol has an entry in the result.
            core::Mask mask(table.num_rows(), 0);
            std::size_t kept = 0;
            for (std::size_t i = 0; i < mask.size(); ++i) {
                if (!symbol_col.is_missing(i) && stored[i] == symbol) {
                    mask[i] = 1;
                    ++kept;
                }
            }
            // A table of one symbol is handed on without copying its values.
            own = kept == table.num_rows() ? table.select(output_columns)
                                           : table.filter(mask).select(output_columns);
        }
        own.reset_labels();
        result.add(symbol, std::move(own));
    }
    return result;
}

BarTable get_historical_data_single(std::string_view symbol, const DateArg& start_date, const DateArg& end_date,
                                    std::string_view interval) {
    BarTables all = get_historical_data(SymbolsArg(symbol), start_date, end_date, interval);
    // Uses the same upper-case form as the stored key. A symbol without data therefore gives an
    // empty table, not the KeyError that at() throws for an unknown key.
    return all.at(core::ascii_upper(symbol));
}

}  // namespace norvik::trader_core::data::sources
