#pragma once
// Private to the intraday sources: reading time stamps as exchange clock
// times, grouping rows into sessions, the column reads the templates share,
// and the sessions their statements of partings (mark_window_partings) read.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::strategies::intraday::detail {

inline constexpr std::int64_t kMicrosPerMinute = 60'000'000;
inline constexpr std::int64_t kMicrosPerHour = 3'600'000'000LL;
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
// Session date of a row without a time stamp.
inline constexpr std::int32_t kNoSession = std::numeric_limits<std::int32_t>::min();
// Rows a per-bar path looks at, at most.
inline constexpr std::size_t kBarWindow = 1000;

// `ts`, else `timestamp`; null when the table has neither.
const core::Column* find_time_column(const core::Table& t) noexcept;
// The same, with ValueError `message` when absent.
const core::Column& require_time_column(const core::Table& t, std::string_view message);

// Reads time stamps as exchange wall clock times: an aware value converted to
// the exchange zone (Asia/Karachi; the tz database's rules, else the built-in
// fixed +05:00), a naive one as it stands. The offset is kept with the span
// of instants it holds for: the whole time line for a fixed zone, one UTC hour
// (checked at both ends) for a zone with rules, so a column costs about two
// zone lookups per hour of data.
class ExchangeClock {
public:
    ExchangeClock();
    // Microseconds since 1970-01-01T00:00 of the exchange wall clock.
    std::int64_t wall_micros(const core::DateTime& t) {
        if (t.is_naive()) return (t - core::DateTime()).count();
        const std::int64_t u = t.unix_micros();
        if (u < span_begin_ || u >= span_end_) refresh(u);
        return u + offset_;
    }

private:
    // Sets the offset and its span for the instant `unix_micros`.
    void refresh(std::int64_t unix_micros);

    core::TimeZone zone_;
    std::int64_t offset_ = 0;
    std::int64_t span_begin_ = 0;
    std::int64_t span_end_ = 0;  // empty until the first refresh
};

// Session date and time of day of the rows of a datetime column (TypeError
// for another kind), read through one ExchangeClock. Holds views of the
// column's values: the column must outlive the reader.
class StampReader {
public:
    explicit StampReader(const core::Column& ts);

    std::size_t size() const noexcept { return values_.size(); }
    bool present(std::size_t row) const noexcept { return valid_.empty() || valid_[row] != 0; }
    const core::DateTime& value(std::size_t row) const noexcept { return values_[row]; }
    // Days since 1970-01-01 of the exchange date; kNoSession when missing.
    std::int32_t day(std::size_t row) {
        if (!present(row)) return kNoSession;
        return day_of(clock_.wall_micros(values_[row]));
    }
    // Microseconds since 1970-01-01T00:00 of the exchange wall clock of a
    // present stamp.
    std::int64_t wall(std::size_t row) { return clock_.wall_micros(values_[row]); }
    // Microseconds since the exchange midnight of a present stamp.
    std::int64_t time_of_day(std::size_t row) {
        const std::int64_t wall = clock_.wall_micros(values_[row]);
        const std::int32_t d = day_of(wall);
        return wall - std::int64_t{d} * kMicrosPerDay;
    }
    // Days since 1970-01-01 of a wall clock time (wall()'s scale). Rows come
    // mostly in runs of one date: the last date's bounds are kept to spare a
    // division per row.
    std::int32_t day_of(std::int64_t wall) {
        if (wall < day_start_ || wall >= day_start_ + kMicrosPerDay) {
            std::int64_t d = wall / kMicrosPerDay;
            if (d * kMicrosPerDay > wall) --d;  // floor
            day_ = static_cast<std::int32_t>(d);
            day_start_ = d * kMicrosPerDay;
        }
        return day_;
    }

private:
    std::span<const core::DateTime> values_;
    std::span<const std::uint8_t> valid_;
    ExchangeClock clock_;
    std::int64_t day_start_ = 0;
    std::int32_t day_ = 0;
};

// Session dates of rows [begin, end).
std::vector<std::int32_t> session_days(StampReader& stamps, std::size_t begin, std::size_t end);

// The row positions of one session, in table order.
class SessionRows {
public:
    SessionRows(const std::size_t* rows, std::size_t first, std::size_t n) noexcept
        : rows_(rows), first_(first), n_(n) {}
    std::size_t operator[](std::size_t j) const noexcept { return rows_ != nullptr ? rows_[j] : first_ + j; }
    std::size_t size() const noexcept { return n_; }

    class iterator {
    public:
        iterator(const SessionRows* view, std::size_t j) noexcept : view_(view), j_(j) {}
        std::size_t operator*() const noexcept { return (*view_)[j_]; }
        iterator& operator++() noexcept {
            ++j_;
            return *this;
        }
        bool operator!=(const iterator& other) const noexcept { return j_ != other.j_; }

    private:
        const SessionRows* view_;
        std::size_t j_;
    };
    iterator begin() const noexcept { return {this, 0}; }
    iterator end() const noexcept { return {this, n_}; }

private:
    const std::size_t* rows_;  // null: the rows first_ .. first_ + n_ - 1
    std::size_t first_;
    std::size_t n_;
};

// The rows of each session: sessions in ascending date order, each session's
// rows in table order; rows without a session are left out. A table already
// in date order without missing stamps (the usual case) is grouped in one
// pass that keeps nothing per row.
struct Sessions {
    bool in_order = true;                // then `rows` is empty: entries are row positions
    std::vector<std::size_t> rows;       // the row list otherwise
    std::vector<std::size_t> bounds{0};  // session k: entries bounds[k] .. bounds[k + 1] - 1
    std::size_t count() const noexcept { return bounds.size() - 1; }
    SessionRows session(std::size_t k) const noexcept {
        return SessionRows(in_order ? nullptr : rows.data() + bounds[k], bounds[k], bounds[k + 1] - bounds[k]);
    }
};
Sessions sessions_of(StampReader& stamps);

// The sessions of a road's bars as the per-bar paths read them, for the
// templates' statements of where their two roads part.
struct RoadSessions {
    // False when a stamp is missing, the rows are out of date order, or the
    // exchange offset moves within the bars (a minute of the clock is then
    // not a minute of time): a template is then asked at every bar.
    bool usable = false;
    Sessions sessions;                      // in date order, rows by position
    std::vector<std::int64_t> time_of_day;  // microseconds since the exchange midnight, per row
    std::vector<std::uint8_t> seconds;      // per session: a stamp with seconds or a fraction

    std::size_t count() const noexcept { return sessions.count(); }
    std::size_t begin(std::size_t k) const noexcept { return sessions.bounds[k]; }
    std::size_t end(std::size_t k) const noexcept { return sessions.bounds[k + 1]; }
};
// Reads the time stamps of road.bars (`ts`, else `timestamp`; a table with
// neither is not usable) against road.micros.
RoadSessions road_sessions(const base::WindowRoad& road);

// Marks session k's rows.
void ask_session(base::WindowRoad& road, const RoadSessions& view, std::size_t k);

// Past the window. A template whose per-bar path reads only today's rows
// sees a session only from the window's first row on: when `bounded` (the
// class's window flag), the rows of each session past its first
// road.window rows; otherwise every row past the first road.window.
void ask_sessions_past_window(base::WindowRoad& road, const RoadSessions& view, bool bounded);

// Rows [begin, end) of `name` as real_values reads them; none when the table
// has no such column (the per-bar path then answers by its own rules).
std::optional<core::Column> optional_reals(const core::Table& t, std::string_view name);

// Whether a value of rows [begin, end) is missing.
bool any_missing(std::span<const double> values, std::size_t begin, std::size_t end) noexcept;

// Positions (relative to the window start) of today's rows: those whose
// session date is the last row's. Empty when the last row has none.
std::vector<std::size_t> today_rows(std::span<const std::int32_t> day);

// Whether the table is a trade table: no `close`, but `price`.
bool is_trade_table(const core::Table& t) noexcept;

// Rows [begin, end) of the column a template reads as `name`, as reals:
// `close` falls back to `price`; on a trade table `open`, `high` and `low`
// are the price too. KeyError naming `name` when absent; conversion errors
// propagate. The values live as long as the returned column.
core::Column real_values(const core::Table& t, std::string_view name, std::size_t begin, std::size_t end);

// The full-range output's starting point: a copy of the input, with `close`
// = `price` appended when the input has `price` and no `close`.
core::Table output_copy(const core::Table& input);

// "BUY" for 1, "SELL" for -1, "HOLD" otherwise.
std::string signal_word(std::int64_t signal);

// a * b, held at the int64 limits instead of overflowing.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept;

}  // namespace norvik::trader_core::strategies::intraday::detail
