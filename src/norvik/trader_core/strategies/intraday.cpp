// The intraday frame: clock-time parsing, exchange clock reads, sessions,
// truncation, the default per-bar path, construction and the export table.
// The templates' signal paths are in intraday_signals.cpp.
#include "norvik/trader_core/strategies/intraday.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>

#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/strategies/intraday_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::strategies::intraday {

namespace detail {

namespace {

// C++ division truncates toward zero, which would put an instant before 1970 in the hour after it.
// Rounding down fixes that: -1 divided by the microseconds in an hour gives -1 here, where plain
// division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A failed lookup of the named zone is not an error: a fixed offset of five hours stands in for
// it.
core::TimeZone exchange_zone() {
    const std::optional<core::TimeZone> zone = core::TimeZone::find("Asia/Karachi");
    return zone ? *zone : core::TimeZone::fixed(std::chrono::hours(5));
}

}  // namespace

// `ts` wins when both columns exist. The pointer borrows from the table, so it must not outlive
// it; null means neither column is there.
const core::Column* find_time_column(const core::Table& t) noexcept {
    if (const auto pos = t.find_column("ts")) return &t.column_at(*pos);
    if (const auto pos = t.find_column("timestamp")) return &t.column_at(*pos);
    return nullptr;
}

const core::Column& require_time_column(const core::Table& t, std::string_view message) {
    const core::Column* c = find_time_column(t);
    if (c == nullptr) throw ValueError(std::string(message));
    return *c;
}

// A fixed zone has one offset for all time, so the span is opened to the full 64-bit range and the
// offset is worked out once. Seconds become microseconds: five hours is 18,000 seconds, stored as
// 18,000,000,000.
ExchangeClock::ExchangeClock() : zone_(exchange_zone()) {
    if (zone_.is_fixed()) {
        offset_ = zone_.offset_at(0).count() * 1'000'000;
        span_begin_ = std::numeric_limits<std::int64_t>::min();
        span_end_ = std::numeric_limits<std::int64_t>::max();
    }
}

// Stores the offset in force at the instant together with the half-open span it may be reused for,
// normally the whole UTC hour around it. An instant of 5,400,000,000 (01:30) gives a span from
// 3,600,000,000 up to, but not including, 7,200,000,000.
void ExchangeClock::refresh(std::int64_t unix_micros) {
    const std::int64_t start = floor_div(unix_micros, kMicrosPerHour) * kMicrosPerHour;
    const auto first = zone_.offset_at(start);
    const auto last = zone_.offset_at(start + kMicrosPerHour - 1);
    // Equal offsets at the first and last microsecond are taken to hold for the whole hour, which
    // spares a zone lookup for each row inside it.
    if (first == last) {
        offset_ = first.count() * 1'000'000;
        span_begin_ = start;
        span_end_ = start + kMicrosPerHour;
        return;
    }
    // An hour holding a transition: this instant alone.
    offset_ = zone_.offset_at(unix_micros).count() * 1'000'000;
    // The span is one microsecond wide so that this offset is not reused for a neighbour on the
    // other side of the transition.
    span_begin_ = unix_micros;
    span_end_ = unix_micros + 1;
}

StampReader::StampReader(const core::Column& ts) : values_(ts.datetimes()), valid_(ts.validity()) {}

// `begin` and `end` are absolute row numbers, while the result counts from 0 at `begin`. `end`
// must not be below `begin`, or the unsigned size wraps.
std::vector<std::int32_t> session_days(StampReader& stamps, std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> out(end - begin);
    for (std::size_t i = begin; i < end; ++i) out[i - begin] = stamps.day(i);
    return out;
}

namespace {

// Adds row `i` of date `d` to sessions grouped in one pass over rows in date
// order (`previous`: the date of the row before); false, changing nothing,
// when the row breaks that order.
bool extend_in_order(Sessions& sessions, std::size_t i, std::int32_t d, std::int32_t& previous) {
    // Row 0 skips both tests because `previous` holds no real date yet. For dates 10, 10, 11 only
    // row 2 pushes a bound, the start of the second session; the caller adds the closing bound
    // after its loop.
    if (i > 0 && d < previous) return false;
    if (i > 0 && d != previous) sessions.bounds.push_back(i);
    previous = d;
    return true;
}

}  // namespace

// Tries a single pass first, where the bounds are table row numbers and no row list is needed. If
// that fails, the bounds are positions in `rows` instead: dates 11, 10, 11 give rows 1, 0, 2 and
// bounds 0, 1, 3. Readers must check `in_order` to know which applies.
Sessions sessions_of(StampReader& stamps) {
    const std::size_t n = stamps.size();
    Sessions out;
    std::int32_t prev = 0;
    for (std::size_t i = 0; i < n && out.in_order; ++i) {
        const std::int32_t d = stamps.day(i);
        // The missing-stamp test comes first, so kNoSession is never compared as if it were a
        // date.
        out.in_order = d != kNoSession && extend_in_order(out, i, d, prev);
    }
    if (out.in_order) {
        // An empty table gets no closing bound, since that would describe a session without rows.
        if (n > 0) out.bounds.push_back(n);
        return out;
    }
    // Out of date order, or stamps missing: group through a row list.
    const std::vector<std::int32_t> day = session_days(stamps, 0, n);
    // Throws away the bounds the first pass may have pushed before it met the row that broke the
    // order.
    out.bounds.assign(1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (day[i] != kNoSession) out.rows.push_back(i);
    }
    // The sort has to be stable: rows of one date must keep their table order, because the session
    // rules depend on which bar comes first.
    std::stable_sort(out.rows.begin(), out.rows.end(), [&](std::size_t a, std::size_t b) { return day[a] < day[b]; });
    for (std::size_t k = 1; k < out.rows.size(); ++k) {
        if (day[out.rows[k]] != day[out.rows[k - 1]]) out.bounds.push_back(k);
    }
    if (!out.rows.empty()) out.bounds.push_back(out.rows.size());
    return out;
}

// `usable` is set only after every row has passed. An early return can leave times and bounds
// partly filled, so callers must test `usable` before reading anything else.
RoadSessions road_sessions(const base::WindowRoad& road) {
    RoadSessions view;
    const core::Column* ts = find_time_column(road.bars);
    if (ts == nullptr) return view;
    StampReader stamps(*ts);
    const std::size_t n = stamps.size();
    // Rows are paired with `road.micros` by index below, so the two lengths must match.
    if (road.micros.size() != n) return view;
    // One pass: each row's clock time, and the sessions grouped as
    // sessions_of groups rows in date order.
    view.time_of_day.resize(n);
    std::int64_t offset = 0;
    std::int32_t previous = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!stamps.present(k)) return view;
        const std::int64_t wall = stamps.wall(k);
        // The first row fixes the distance between wall clock and `road.micros`. A later row at
        // another distance, say six hours after five, ends the pass, because clock minutes would
        // no longer measure elapsed time across the bars.
        if (k == 0) offset = wall - road.micros[k];
        if (wall - road.micros[k] != offset) return view;
        const std::int32_t day = stamps.day_of(wall);
        if (!extend_in_order(view.sessions, k, day, previous)) return view;
        // Keeps one flag per session: a new date has just added a bound, so a fresh 0 is added to
        // match. This relies on the closing bound being pushed only after the loop, and it must
        // run before `seconds.back()` is written.
        if (view.seconds.size() < view.sessions.bounds.size()) view.seconds.push_back(0);
        // Subtracts the day's midnight: on day 1 a wall time of 138,600,000,000 less
        // 86,400,000,000 leaves 52,200,000,000, which is 14:30. The day is widened first because
        // the product does not fit in 32 bits.
        view.time_of_day[k] = wall - std::int64_t{day} * kMicrosPerDay;
        // One stamp off the whole minute marks the whole session: 09:30:15 leaves a remainder of
        // 15,000,000.
        if (view.time_of_day[k] % kMicrosPerMinute != 0) view.seconds.back() = 1;
    }
    if (n > 0) view.sessions.bounds.push_back(n);
    view.usable = true;
    return view;
}

void ask_session(base::WindowRoad& road, const RoadSessions& view, std::size_t k) {
    road.ask_rows(view.begin(k), view.end(k));
}

// Unbounded, every row from the window's length onward is asked. Bounded, only the part of each
// session beyond its own first window is: with a window of 1000 and a session on rows 200 to 1640,
// rows 1200 to 1640 are asked.
void ask_sessions_past_window(base::WindowRoad& road, const RoadSessions& view, bool bounded) {
    if (!bounded) return road.ask_from(road.window);
    for (std::size_t s = 0; s < view.count(); ++s) {
        if (view.end(s) - view.begin(s) > road.window) road.ask_rows(view.begin(s) + road.window, view.end(s));
    }
}

// The presence test repeats the price substitution of real_values, so a column it could serve from
// `price` counts as present. Any other absent column gives nullopt rather than an error.
std::optional<core::Column> optional_reals(const core::Table& t, std::string_view name) {
    const bool present = t.has_column(name) || (name == "close" && t.has_column("price")) ||
                         ((name == "open" || name == "high" || name == "low") && is_trade_table(t));
    if (!present) return std::nullopt;
    return real_values(t, name, 0, t.num_rows());
}

// Infinities count as missing too, not just NaN.
bool any_missing(std::span<const double> values, std::size_t begin, std::size_t end) noexcept {
    for (std::size_t k = begin; k < end; ++k) {
        if (!std::isfinite(values[k])) return true;
    }
    return false;
}

// Matches on the last row's date over the whole span, so rows of that date are found even when
// they are not adjacent. A last row without a stamp means there is no today, and the result is
// empty.
std::vector<std::size_t> today_rows(std::span<const std::int32_t> day) {
    std::vector<std::size_t> out;
    if (day.empty() || day.back() == kNoSession) return out;
    const std::int32_t today = day.back();
    for (std::size_t i = 0; i < day.size(); ++i) {
        if (day[i] == today) out.push_back(i);
    }
    return out;
}

bool is_trade_table(const core::Table& t) noexcept { return !t.has_column("close") && t.has_column("price"); }

// Slices before converting, so only the requested rows are turned into reals. On a trade table
// "high" reads `price`, but "volume" keeps its own name and, if absent, fails in the table's
// column lookup.
core::Column real_values(const core::Table& t, std::string_view name, std::size_t begin, std::size_t end) {
    std::string_view source = name;
    if (!t.has_column(name)) {
        const bool price_serves = name == "close" || name == "open" || name == "high" || name == "low";
        if (price_serves && is_trade_table(t)) source = "price";
    }
    const core::Column part = t.column(source).slice(begin, end);
    if (part.kind() == core::ColumnKind::real) return part;
    return part.to_real();
}

// The price column is added to the copy, which leaves the caller's table as it was.
core::Table output_copy(const core::Table& input) {
    core::Table out = input;
    if (is_trade_table(input)) out.set_column("close", input.column("price"));
    return out;
}

std::string signal_word(std::int64_t signal) {
    if (signal == 1) return "BUY";
    if (signal == -1) return "SELL";
    return "HOLD";
}

// An overflowing product has no zero factor, so the signs alone decide which limit it is clamped
// to.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                  : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

}  // namespace detail

namespace {

using base::ReprBuilder;
using base::saturating_add;
using core::ParamMap;
using core::Table;

// Drops seconds: 14:30:30 is 52,230,000,000 microseconds and gives minute 870, the same as 14:30.
std::int64_t minute_of(core::Duration time_of_day) { return time_of_day.count() / detail::kMicrosPerMinute; }

// A direction is compared exactly by the signal rules, and any other text
// would silently trade as some fixed rule (or not at all): a typo such as
// "Long" must fail when the template is built, naming what it accepts.
template <std::size_t N>
void require_direction(const std::string& direction, const char* const (&allowed)[N]) {
    for (const char* value : allowed) {
        if (direction == value) return;
    }
    std::string names;
    for (std::size_t i = 0; i < N; ++i) {
        // The last name is joined with "or" and earlier ones with commas: three names read 'long',
        // 'short' or 'both', and two read 'reversion' or 'trend'.
        names += i == 0 ? "" : i + 1 == N ? " or " : ", ";
        names += core::repr_text(allowed[i]);
    }
    throw ValueError("direction must be " + names + ", got " + core::repr_text(direction));
}

constexpr const char* kOrbDirections[] = {"long", "short", "both"};
constexpr const char* kVwapDirections[] = {"reversion", "trend"};
constexpr const char* kTodDirections[] = {"long", "short"};

// Each default comes from the parameter struct itself, so it is stated in one place.
// reject_unknown is handed no list of names, so it runs after the reads that name the accepted
// ones; the other three readers keep the same order.
OpeningRangeBreakoutParams read_orb(const ParamMap& p) {
    OpeningRangeBreakoutParams out;
    out.range_minutes = p.integer_or("range_minutes", out.range_minutes);
    out.direction = p.text_or("direction", out.direction);
    out.session_end_time = p.text_or("session_end_time", out.session_end_time);
    p.reject_unknown();
    return out;
}

GapParams read_gap(const ParamMap& p) {
    GapParams out;
    out.gap_threshold_pct = p.real_or("gap_threshold_pct", out.gap_threshold_pct);
    out.trade_fade = p.boolean_or("trade_fade", out.trade_fade);
    p.reject_unknown();
    return out;
}

VWAPIntradayParams read_vwap(const ParamMap& p) {
    VWAPIntradayParams out;
    out.threshold_pct = p.real_or("threshold_pct", out.threshold_pct);
    out.direction = p.text_or("direction", out.direction);
    p.reject_unknown();
    return out;
}

TimeOfDayMomentumParams read_tod(const ParamMap& p) {
    TimeOfDayMomentumParams out;
    out.entry_time = p.text_or("entry_time", out.entry_time);
    out.exit_time = p.text_or("exit_time", out.exit_time);
    out.direction = p.text_or("direction", out.direction);
    out.lookback_bars = p.integer_or("lookback_bars", out.lookback_bars);
    p.reject_unknown();
    return out;
}

}  // namespace

// ---- Frame ---------------------------------------------------------------------------

core::Duration parse_time_of_day(std::string_view text) {
    const std::string invalid = "Invalid isoformat string: '" + std::string(text) + "'";
    // A time of day is the time part of an ISO date-time: borrow the strict
    // parser with a fixed date in front.
    const std::optional<core::DateTime> parsed = core::DateTime::parse_iso("2000-01-01T" + std::string(text));
    if (!parsed) throw ValueError(invalid);
    // Text with an offset gets through the parser, and time_of_day would then drop the offset
    // without notice, so it has to be refused here.
    if (parsed->is_aware()) {
        throw ValueError("time of day must not carry a UTC offset: '" + std::string(text) + "'");
    }
    return parsed->time_of_day();
}

Table _truncate_to_recent_sessions(const Table& df, std::int64_t sessions) {
    if (sessions < 0) throw ValueError("sessions must be 0 or greater");
    if (df.num_rows() == 0) return df;
    const core::Column* found = detail::find_time_column(df);
    const core::Column& ts = found != nullptr ? *found : df.column("ts");  // the table's KeyError
    // The default 2 sessions give 800, so the floor of 1000 rows applies; 3 sessions give 1200.
    // Saturating keeps a huge count from wrapping to a negative number and falling back to 1000
    // rows.
    const std::int64_t per_session = detail::saturating_mul(sessions, 400);
    const std::size_t tail_size = per_session > 1000 ? static_cast<std::size_t>(per_session) : 1000;
    const std::size_t n = df.num_rows();
    const std::size_t begin = n > tail_size ? n - tail_size : 0;
    detail::StampReader stamps(ts);
    const std::vector<std::int32_t> days = detail::session_days(stamps, begin, n);

    std::vector<std::int32_t> unique_dates;  // in order of first appearance
    for (const std::int32_t d : days) {
        if (d == detail::kNoSession) continue;
        if (std::find(unique_dates.begin(), unique_dates.end(), d) == unique_dates.end()) unique_dates.push_back(d);
    }
    const Table kept = df.slice(begin, n);
    // This also catches a tail with no stamped rows at all, so `unique_dates` has at least one
    // entry below.
    if (unique_dates.size() <= static_cast<std::size_t>(sessions)) return kept;
    // With dates 10, 11, 12 in that order and 2 sessions, index 1 gives a cutoff of 11. A count of
    // 0 would index one past the end, so the first date seen is used instead.
    const std::int32_t cutoff = sessions == 0 ? unique_dates.front()
                                              : unique_dates[unique_dates.size() - static_cast<std::size_t>(sessions)];
    core::Mask mask(days.size());
    // `days` and `kept` both start at `begin`, so position i means the same row in each.
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = days[i] != detail::kNoSession && days[i] >= cutoff;
    return kept.filter(mask);
}

// Both calls name BaseStrategy explicitly, which bypasses virtual dispatch; an unqualified call
// would come straight back to this override.
std::string SessionAnchoredMixin::generate_signal(const std::string& symbol, const Table& historical_data) {
    if (detail::find_time_column(historical_data) == nullptr) {
        return BaseStrategy::generate_signal(symbol, historical_data);
    }
    return BaseStrategy::generate_signal(symbol, _truncate_to_recent_sessions(historical_data));
}

// ---- Construction --------------------------------------------------------------------

OpeningRangeBreakoutStrategy::OpeningRangeBreakoutStrategy(const Params& params)
    : OpeningRangeBreakoutParams(params) {
    // The direction is checked before the clock text is parsed, so when both are bad the direction
    // is the one reported.
    require_direction(direction, kOrbDirections);
    min_history_bars = 2;
    _end_t = parse_time_of_day(session_end_time);
    // Derived from the parsed time, so the two always start out in step: 15:25 gives minute 925.
    _end_minute = minute_of(_end_t);
}

// Delegates to the constructor above, so values from a map pass the same checks. The map is read
// first, so a wrong type or unknown name is reported before a bad direction.
OpeningRangeBreakoutStrategy::OpeningRangeBreakoutStrategy(const ParamMap& params)
    : OpeningRangeBreakoutStrategy(read_orb(params)) {}

std::string OpeningRangeBreakoutStrategy::class_name() const { return "OpeningRangeBreakoutStrategy"; }

std::string OpeningRangeBreakoutStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("range_minutes", range_minutes)
        .field("direction", direction)
        .field("session_end_time", session_end_time)
        .str();
}

GapStrategy::GapStrategy(const Params& params) : GapParams(params) { min_history_bars = 2; }

GapStrategy::GapStrategy(const ParamMap& params) : GapStrategy(read_gap(params)) {}

std::string GapStrategy::class_name() const { return "GapStrategy"; }

std::string GapStrategy::repr() const {
    return ReprBuilder(class_name()).field("gap_threshold_pct", gap_threshold_pct).field("trade_fade", trade_fade).str();
}

VWAPIntradayStrategy::VWAPIntradayStrategy(const Params& params) : VWAPIntradayParams(params) {
    require_direction(direction, kVwapDirections);
    min_history_bars = 2;
}

VWAPIntradayStrategy::VWAPIntradayStrategy(const ParamMap& params) : VWAPIntradayStrategy(read_vwap(params)) {}

std::string VWAPIntradayStrategy::class_name() const { return "VWAPIntradayStrategy"; }

std::string VWAPIntradayStrategy::repr() const {
    return ReprBuilder(class_name()).field("threshold_pct", threshold_pct).field("direction", direction).str();
}

TimeOfDayMomentumStrategy::TimeOfDayMomentumStrategy(const Params& params) : TimeOfDayMomentumParams(params) {
    require_direction(direction, kTodDirections);
    // The entry rule looks `lookback_bars` rows back, so the minimum grows with it: 5 gives 7.
    // Saturating keeps a lookback near the 64-bit limit from overflowing.
    min_history_bars = saturating_add(lookback_bars, 2);
    _entry_t = parse_time_of_day(entry_time);
    _exit_t = parse_time_of_day(exit_time);
    _entry_minute = minute_of(_entry_t);
    _exit_minute = minute_of(_exit_t);
}

TimeOfDayMomentumStrategy::TimeOfDayMomentumStrategy(const ParamMap& params)
    : TimeOfDayMomentumStrategy(read_tod(params)) {}

std::string TimeOfDayMomentumStrategy::class_name() const { return "TimeOfDayMomentumStrategy"; }

// Shows only the constructor parameters; the parsed times and minutes are left out, as they are
// from equality.
std::string TimeOfDayMomentumStrategy::repr() const {
    return ReprBuilder(class_name())
        .field("entry_time", entry_time)
        .field("exit_time", exit_time)
        .field("direction", direction)
        .field("lookback_bars", lookback_bars)
        .str();
}

// Built on the first call, and only once even if several threads arrive together. Since it is
// never freed, the returned reference stays valid during shutdown.
const ExportTable& exports() {
    // Never destroyed, as every process-wide object of the library's.
    static const auto* const table = new ExportTable(
        "norvik.trader_core.strategies.intraday",
        {
            make_strategy_class<OpeningRangeBreakoutStrategy>("OpeningRangeBreakoutStrategy"),
            make_strategy_class<GapStrategy>("GapStrategy"),
            make_strategy_class<VWAPIntradayStrategy>("VWAPIntradayStrategy"),
            make_strategy_class<TimeOfDayMomentumStrategy>("TimeOfDayMomentumStrategy"),
        });
    return *table;
}

}  // namespace norvik::trader_core::strategies::intraday
