/*
 * Checks four intraday signal templates: opening range breakout, gap, session VWAP and time-of-day
 * momentum. Each template answers in two ways, generate_signals for a whole table and
 * generate_signal for the last row of a table, and much of the code below compares the two. Tests
 * collect rows in Bars, turn them into a Table, and read the answers back through signals_of,
 * per_bar or disagreements, where 1 is BUY, -1 is SELL and 0 is HOLD. Row numbers in the expected
 * lists count from 0, so the clock time of a row follows from the start time of its bars. The
 * later groups run all templates over the same inputs to pin column names, time zones, row order,
 * missing stamps and the length of history needed.
 */
#include "norvik/trader_core/strategies/intraday.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::trader_core::strategies::intraday {
namespace {

using core::Column;
using core::DateTime;
using core::ParamMap;
using core::Table;
using core::json::Json;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Plays two parts: as an argument of Bars::add it means "not given", and as a cell of a column it
// means a missing value. To get a missing high, low or open beside a present close, a test must
// write the cell after add.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- Fixtures --------------------------------------------------------------------------

// "2024-03-04" and 09:30 -> the naive stamp 2024-03-04T09:30:00.
DateTime at(const std::string& date, int hour, int minute, int second = 0) {
    // The ISO date supplies midnight and replace sets the clock fields, so hour and minute have to
    // be valid clock values. Runs of bars that cross an hour go through a Duration, as in
    // minutes_from.
    return DateTime::from_iso(date).replace({.hour = hour, .minute = minute, .second = second});
}

// Bars built row by row; open, high and low default to the close.
struct Bars {
    // These vectors run in parallel: row i of the table is entry i of each. Rows come in through
    // add, which keeps the lengths equal; tests then overwrite single cells but never resize one
    // vector alone.
    std::vector<DateTime> ts;
    std::vector<double> open, high, low, close, volume;

    // The argument order is close, high, low, open, volume, which is not the column order. For
    // example add(t, 103.0, NaN, NaN, 99.0) gives open 99 with high, low and close at 103. A NaN
    // close spreads to the other three prices unless they are passed. The returned reference
    // allows chained calls.
    Bars& add(DateTime t, double c, double h = NaN, double l = NaN, double o = NaN, double v = 100.0) {
        ts.push_back(t);
        close.push_back(c);
        high.push_back(std::isnan(h) ? c : h);
        low.push_back(std::isnan(l) ? c : l);
        open.push_back(std::isnan(o) ? c : o);
        volume.push_back(v);
        return *this;
    }
    // One bar per minute from hh:mm, one per close.
    Bars& minutes_from(const std::string& date, int hour, int minute, const std::vector<double>& closes) {
        // Adding i minutes as a Duration carries over the hour: 361 closes from 09:30 end at
        // 15:30, a minute count that at() could not take directly.
        for (std::size_t i = 0; i < closes.size(); ++i) {
            add(at(date, hour, minute) + core::Duration(minutes(static_cast<int>(i))), closes[i]);
        }
        return *this;
    }
    Table table() const {
        // Cell edits such as b.high[0] = NaN have to be made before this call, since the tests
        // hand the resulting table, not the Bars, to a strategy.
        return Table{{"ts", Column::datetimes(ts)},     {"open", Column::reals(open)},
                     {"high", Column::reals(high)},     {"low", Column::reals(low)},
                     {"close", Column::reals(close)},   {"volume", Column::reals(volume)}};
    }
};

// Gives the full-range answer as plain integers, one per row. The values are copied into a vector
// because the output table is local and ends with this function.
std::vector<std::int64_t> signals_of(BaseStrategy& s, const Table& t) {
    const Table out = s.generate_signals(t);
    const auto v = out.column("signal").ints();
    return {v.begin(), v.end()};
}

// Per-bar answers after each bar: the table cut after row k, for every k.
std::vector<std::string> per_bar(BaseStrategy& s, const Table& t) {
    // Cutting with head(k + 1) makes row k the last one, so the strategy cannot see later rows.
    // The table is walked again for each k, which makes this quadratic in the row count; keep the
    // tables small.
    std::vector<std::string> out;
    for (std::size_t k = 0; k < t.num_rows(); ++k) out.push_back(s.generate_signal("X", t.head(k + 1)));
    return out;
}

// Translates a full-range value into the per-bar vocabulary so that both paths can be compared as
// text. Values other than 1 and -1 turn into HOLD.
std::string word(std::int64_t v) { return v == 1 ? "BUY" : v == -1 ? "SELL" : "HOLD"; }

// Rows k (from `from`) where the per-bar answer on the table cut after row k
// differs from the full-range signal of that cut's last row.
std::vector<std::size_t> disagreements(BaseStrategy& s, const Table& t, std::size_t from = 0) {
    // The full range is recomputed on each cut instead of once on t, so both paths see exactly the
    // same rows. A cut has k + 1 rows, hence index k is its last one. Long tables pass `from` to
    // skip the early prefixes, as each step runs the strategy twice.
    std::vector<std::size_t> out;
    for (std::size_t k = from; k < t.num_rows(); ++k) {
        const Table cut = t.head(k + 1);
        const Table full = s.generate_signals(cut);
        if (s.generate_signal("X", cut) != word(full.column("signal").ints()[k])) out.push_back(k);
    }
    return out;
}

// Runs the callable once inside the assertion and expects a ValueError with this message. The
// message is also streamed, so that a failure inside a loop tells which input was at fault.
template <class F>
void expect_value_error(F&& f, const std::string& message) {
    EXPECT_ERROR(f(), ValueError, message) << message;
}

// ---- Clock-time parameters ------------------------------------------------------------------

TEST(IntradayClockTimes, ParsesIsoTimesOfDay) {
    // A time of day is represented as the duration since midnight, so "15:25" becomes 15 hours
    // plus 25 minutes.
    struct Case {
        const char* text;
        core::Duration expected;
    };
    // The list covers both ends of the day, optional seconds and a fraction. A fraction is read as
    // decimal digits of a second: ".5" is 500000 microseconds and ".000001" is one.
    const std::vector<Case> good{
        {"15:25", hours(15) + minutes(25)},
        {"00:00", core::Duration::zero()},
        {"23:59:59", hours(23) + minutes(59) + seconds(59)},
        {"14:30:30", hours(14) + minutes(30) + seconds(30)},
        {"09:30:15.5", hours(9) + minutes(30) + seconds(15) + microseconds(500000)},
        {"09:30:15.000001", hours(9) + minutes(30) + seconds(15) + microseconds(1)},
    };
    for (const Case& c : good) EXPECT_EQ(parse_time_of_day(c.text), c.expected) << c.text;
    // Hour and minute need two digits each with a colon between them, 24:00 is out of range, and
    // blanks are not trimmed. A leading T or a date is refused too. The message quotes the text
    // exactly as given, blanks included.
    for (const char* bad : {"", "9:30", "15", "1525", "24:00", "15:60", "15:25:61", "15:25 ", " 15:25", "T15:25",
                            "2024-01-01T15:25", "3pm", "15-25"}) {
        expect_value_error([&] { parse_time_of_day(bad); }, "Invalid isoformat string: '" + std::string(bad) + "'");
    }
    // An offset has no place in an exchange clock time.
    for (const char* offset : {"15:25+05:00", "15:25Z", "15:25:00-01:00"}) {
        // Only the exception type is pinned for offsets, not the wording.
        EXPECT_THROW(parse_time_of_day(offset), ValueError) << offset;
    }
}

TEST(IntradayConstruction, DefaultsDerivedValuesAndTextForm) {
    // Default construction is checked field by field, because the tests further down rely on these
    // defaults without naming them.
    const OpeningRangeBreakoutStrategy orb;
    EXPECT_EQ(orb.range_minutes, 30);
    EXPECT_EQ(orb.direction, "both");
    EXPECT_EQ(orb.session_end_time, "15:25");
    EXPECT_EQ(orb._end_t, hours(15) + minutes(25));
    // The derived minute counts from midnight: 15 * 60 + 25 = 925.
    EXPECT_EQ(orb._end_minute, 925);
    EXPECT_EQ(orb.min_history_bars, 2);
    EXPECT_EQ(orb.repr(), "OpeningRangeBreakoutStrategy(range_minutes=30, direction='both', session_end_time='15:25')");

    const GapStrategy gap;
    EXPECT_EQ(gap.gap_threshold_pct, 1.5);
    EXPECT_FALSE(gap.trade_fade);
    EXPECT_EQ(gap.min_history_bars, 2);
    EXPECT_EQ(gap.repr(), "GapStrategy(gap_threshold_pct=1.5, trade_fade=False)");

    const VWAPIntradayStrategy vwap;
    EXPECT_EQ(vwap.threshold_pct, 0.5);
    EXPECT_EQ(vwap.direction, "reversion");
    EXPECT_EQ(vwap.min_history_bars, 2);
    EXPECT_EQ(vwap.repr(), "VWAPIntradayStrategy(threshold_pct=0.5, direction='reversion')");

    const TimeOfDayMomentumStrategy tod;
    // 14:30 is 14 * 60 + 30 = 870 and 15:15 is 15 * 60 + 15 = 915.
    EXPECT_EQ(tod._entry_minute, 870);
    EXPECT_EQ(tod._exit_minute, 915);
    // The minimum follows the lookback plus two bars: 5 gives 7 and 10 gives 12. A lookback of 0,
    // checked in the next test, gives 2.
    EXPECT_EQ(tod.min_history_bars, 7);
    EXPECT_EQ(TimeOfDayMomentumStrategy({.lookback_bars = 10}).min_history_bars, 12);
    EXPECT_EQ(tod.repr(),
              "TimeOfDayMomentumStrategy(entry_time='14:30', exit_time='15:15', direction='long', lookback_bars=5)");
    // Minutes drop the seconds; the time keeps them.
    const TimeOfDayMomentumStrategy secs({.entry_time = "14:30:30", .exit_time = "15:15:59.25"});
    EXPECT_EQ(secs._entry_minute, 870);
    EXPECT_EQ(secs._entry_t, hours(14) + minutes(30) + seconds(30));
    EXPECT_EQ(secs._exit_t, hours(15) + minutes(15) + seconds(59) + microseconds(250000));

    // Goes through base class pointers, so the answers come from the interface a caller holding a
    // BaseStrategy would use.
    for (const BaseStrategy* s : std::initializer_list<const BaseStrategy*>{&orb, &gap, &vwap, &tod}) {
        EXPECT_TRUE(s->precompute_signals_ok()) << s->class_name();
        EXPECT_TRUE(s->bounds_own_history_window()) << s->class_name();
    }
    // The same two properties are also readable on the class, without an instance.
    EXPECT_TRUE(OpeningRangeBreakoutStrategy::_precompute_signals_ok);
    EXPECT_TRUE(SessionAnchoredMixin::_bounds_own_history_window);

    // Equality compares parameter values, so a strategy built from a record equals one built from
    // named parameters, and a different threshold makes two strategies unequal.
    EXPECT_EQ(GapStrategy({.trade_fade = true}), GapStrategy(ParamMap(Json{{"trade_fade", true}})));
    EXPECT_FALSE(GapStrategy() == GapStrategy({.gap_threshold_pct = 2.0}));
}

TEST(IntradayConstruction, NamedParametersAndTheirErrors) {
    // Named parameters set the same fields as the record and lead to the same derived values:
    // "15:00" becomes minute 900.
    const OpeningRangeBreakoutStrategy orb(
        ParamMap(Json{{"range_minutes", 15}, {"direction", "long"}, {"session_end_time", "15:00"}}));
    EXPECT_EQ(orb._end_minute, 900);
    EXPECT_EQ(orb.range_minutes, 15);
    // An integer is accepted for a real-valued parameter and stored as 1.0. The reverse does not
    // hold: range_minutes refuses 1.5 below.
    const VWAPIntradayStrategy vwap(ParamMap(Json{{"threshold_pct", 1}}));
    EXPECT_EQ(vwap.threshold_pct, 1.0);
    // A lookback of 0 is a legal value, not "unset", and lowers the minimum history to 2.
    const TimeOfDayMomentumStrategy tod(ParamMap(Json{{"lookback_bars", 0}, {"direction", "short"}}));
    EXPECT_EQ(tod.lookback_bars, 0);
    EXPECT_EQ(tod.min_history_bars, 2);

    // Two error kinds are kept apart: a wrong value type or an unknown parameter name is a
    // TypeError, while a value of the right type that cannot be used, such as the time "25:00", is
    // a ValueError.
    EXPECT_THROW(GapStrategy(ParamMap(Json{{"trade_fade", 1}})), TypeError);  // a flag, not a number
    EXPECT_THROW(GapStrategy(ParamMap(Json{{"symbol", "X"}})), TypeError);
    EXPECT_THROW(OpeningRangeBreakoutStrategy(ParamMap(Json{{"range_minutes", 1.5}})), TypeError);
    EXPECT_THROW(TimeOfDayMomentumStrategy(ParamMap(Json{{"entry", "14:30"}})), TypeError);
    EXPECT_THROW(OpeningRangeBreakoutStrategy({.session_end_time = "25:00"}), ValueError);
    EXPECT_THROW(TimeOfDayMomentumStrategy({.exit_time = "15:15+05:00"}), ValueError);
    // A clock time given by name goes through the same strict parsing, so the one-digit hour in
    // "2:30" is refused.
    EXPECT_THROW(TimeOfDayMomentumStrategy(ParamMap(Json{{"entry_time", "2:30"}})), ValueError);
    // A direction outside the template's own is refused (below); nothing else
    // is validated.
    EXPECT_ERROR(OpeningRangeBreakoutStrategy({.range_minutes = -5, .direction = "sideways"}), ValueError,
                 "direction must be 'long', 'short' or 'both', got 'sideways'");
    // Negative numbers pass the constructor. A negative range yields no signals, and a negative
    // lookback is refused when signals are asked for; both are tested further down.
    EXPECT_NO_THROW(OpeningRangeBreakoutStrategy({.range_minutes = -5}));
    EXPECT_NO_THROW(TimeOfDayMomentumStrategy({.lookback_bars = -1}));
}

// A direction is compared exactly, so a typo would trade as another rule (or
// not at all): each template refuses one it does not know when it is built,
// by record or by name, and names what it accepts.
TEST(IntradayConstruction, DirectionsOutsideTheTemplatesOwnAreRefused) {
    // Each template has its own wording, ending where the rejected value is quoted. The cases
    // below append that value, so an empty direction shows up as ''.
    const std::string orb = "direction must be 'long', 'short' or 'both', got ";
    const std::string vwap = "direction must be 'reversion' or 'trend', got ";
    const std::string tod = "direction must be 'long' or 'short', got ";
    // Construction is wrapped in a function so that it runs inside the assertion and not while the
    // list of cases is being built.
    struct Case {
        const char* what;
        std::function<void()> build;
        std::string message;
    };
    // The cases mix records and named parameters because both routes have to reach the same check.
    // "long" is valid for two templates but not for VWAP, and "both" is valid for the opening
    // range but not for time of day.
    const std::vector<Case> cases{
        {"ORB capitals", [] { OpeningRangeBreakoutStrategy({.direction = "LONG"}); }, orb + "'LONG'"},
        {"ORB empty", [] { OpeningRangeBreakoutStrategy({.direction = ""}); }, orb + "''"},
        {"ORB by name", [] { OpeningRangeBreakoutStrategy(ParamMap(Json{{"direction", "up"}})); }, orb + "'up'"},
        {"VWAP capitalised", [] { VWAPIntradayStrategy({.direction = "Reversion"}); }, vwap + "'Reversion'"},
        {"VWAP by name", [] { VWAPIntradayStrategy(ParamMap(Json{{"direction", "long"}})); }, vwap + "'long'"},
        {"time of day flat", [] { TimeOfDayMomentumStrategy({.direction = "flat"}); }, tod + "'flat'"},
        {"time of day both", [] { TimeOfDayMomentumStrategy(ParamMap(Json{{"direction", "both"}})); },
         tod + "'both'"},
    };
    for (const Case& c : cases) {
        EXPECT_ERROR(c.build(), ValueError, c.message) << c.what;
    }
    // Every value a template names is taken.
    for (const char* d : {"long", "short", "both"}) EXPECT_NO_THROW(OpeningRangeBreakoutStrategy({.direction = d}));
    for (const char* d : {"reversion", "trend"}) EXPECT_NO_THROW(VWAPIntradayStrategy({.direction = d}));
    for (const char* d : {"long", "short"}) EXPECT_NO_THROW(TimeOfDayMomentumStrategy({.direction = d}));
}

TEST(IntradayConstruction, ExportTable) {
    // The order of the names is part of the expectation, since the vectors are compared element by
    // element.
    const ExportTable& table = exports();
    EXPECT_EQ(table.module_path(), "norvik.trader_core.strategies.intraday");
    EXPECT_EQ(table.names(), (std::vector<std::string>{"OpeningRangeBreakoutStrategy", "GapStrategy",
                                                        "VWAPIntradayStrategy", "TimeOfDayMomentumStrategy"}));
    // A class is created with no arguments here, so each entry needs workable defaults, and the
    // object has to report the name under which the table lists it.
    for (const StrategyClass& c : table.classes()) {
        EXPECT_TRUE(c.derives_base_strategy) << c.name;
        EXPECT_EQ(c.create()->class_name(), c.name);
    }
    // The factory returns a base pointer, so the cast is needed to reach the threshold. Casting to
    // a reference throws if the entry built some other class, which fails the test.
    const auto gap = table.find("GapStrategy")->create(ParamMap(Json{{"gap_threshold_pct", 2}}));
    EXPECT_EQ(dynamic_cast<GapStrategy&>(*gap).gap_threshold_pct, 2.0);
    // The gap template refuses a creation call whose second argument holds an entry, even though
    // the parameter map itself is empty.
    EXPECT_THROW(table.find("GapStrategy")->create(ParamMap(), std::vector<std::string>{"HBL"}), TypeError);
}

// The clock texts stay assignable fields, yet the strategy works from the values derived at
// construction. Code that changes session_end_time or exit_time afterwards must not expect another
// exit bar.
TEST(IntradayClockTimes, ParsedOnceAtConstruction) {
    // A later change of the text moves neither the derived values nor the
    // signals.
    Bars b;
    // Six flat bars, 09:30 to 09:35, so no price rule can fire and whatever signal appears is an
    // exit.
    b.minutes_from("2024-03-04", 9, 30, {10, 10, 10, 10, 10, 10});
    const Table t = b.table();
    OpeningRangeBreakoutStrategy orb({.range_minutes = 2, .session_end_time = "09:34"});
    orb.session_end_time = "09:31";
    EXPECT_EQ(orb._end_minute, 574);
    // The exit sits at row 4, which is 09:34, the time given at construction; the later text
    // "09:31" has no effect.
    EXPECT_EQ(signals_of(orb, t), (std::vector<std::int64_t>{0, 0, 0, 0, -1, 0}));
    EXPECT_EQ(orb.generate_signal("X", t.head(5)), "SELL");

    // The exit at row 5 is 09:35, again the constructed time. No entry appears: the closes are
    // flat and six bars cannot satisfy a lookback of 50. min_history_bars was derived from the
    // lookback of 0 and stays at 2.
    TimeOfDayMomentumStrategy tod({.entry_time = "09:32", .exit_time = "09:35", .lookback_bars = 0});
    tod.exit_time = "09:33";
    tod.lookback_bars = 50;  // read at each call, unlike the times
    EXPECT_EQ(tod.min_history_bars, 2);
    EXPECT_EQ(signals_of(tod, t), (std::vector<std::int64_t>{0, 0, 0, 0, 0, -1}));
}

// ---- Session truncation and the default per-bar path ---------------------------------------------

// `per_day` one-minute rows on each of `days` consecutive dates from 2024-01-01.
Table rows_over_days(int days, int per_day) {
    // Each day starts at midnight, so per_day has to stay below 1441 for a day's rows to keep one
    // date. The close equals the row number, which lets a test recognise a row after cutting.
    std::vector<DateTime> ts;
    for (int d = 0; d < days; ++d) {
        const DateTime start = DateTime::naive(2024, 1, 1).add_days(d);
        for (int i = 0; i < per_day; ++i) ts.push_back(start + core::Duration(minutes(i)));
    }
    std::vector<double> close(ts.size());
    for (std::size_t i = 0; i < close.size(); ++i) close[i] = static_cast<double>(i);
    Table t{{"ts", Column::datetimes(ts)}, {"close", Column::reals(close)}};
    // Labels are ten times the row number, so a cut that renumbered its rows from 0 would not pass
    // for one that carries the labels along.
    std::vector<std::int64_t> labels(ts.size());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = 10 * static_cast<std::int64_t>(i);
    t.set_labels(labels);
    return t;
}

// The function works in two steps: it first keeps a tail of rows, then drops the dates before the
// last few sessions in that tail. The cases separate the two limits.
TEST(IntradayTruncation, KeepsTheLastSessionsOfTheLastRows) {
    struct Case {
        const char* what;
        int days, per_day;
        std::int64_t sessions;
        std::size_t first_row, rows;  // expected: rows [first_row, first_row + rows)
    };
    // Ten days of 300 rows are 3000 rows. For two sessions the last 1000 start at row 2000, and
    // the last two dates in them start at 2400, leaving 600. Three sessions look at 1200 rows,
    // from 1800, and keep 2100 onwards. Five look at 2000 rows, from 1000, and keep 1500 onwards.
    // With 1200 rows a day, the tail starts at 1400, inside the second date, so that session is
    // kept without its beginning.
    const std::vector<Case> cases{
        {"two of ten dates in the last 1000 rows", 10, 300, 2, 2400, 600},
        {"one date fills the last 1000 rows", 2, 1200, 2, 1400, 1000},
        {"three sessions cut at 1200 rows", 10, 300, 3, 2100, 900},
        {"zero sessions keep every kept row", 10, 300, 0, 2000, 1000},
        {"five sessions cut at 2000 rows", 10, 300, 5, 1500, 1500},
        {"fewer dates than sessions", 2, 100, 3, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Table t = rows_over_days(c.days, c.per_day);
        const Table out = _truncate_to_recent_sessions(t, c.sessions);
        ASSERT_EQ(out.num_rows(), c.rows);
        // Label and close both identify the first row kept. The last row has to remain the table's
        // last row, because the per-bar path answers for it.
        EXPECT_EQ(out.label(0), 10 * static_cast<std::int64_t>(c.first_row));
        EXPECT_EQ(out.column("close").reals()[0], static_cast<double>(c.first_row));
        EXPECT_EQ(out.label(out.num_rows() - 1), 10 * static_cast<std::int64_t>(t.num_rows() - 1));
    }
    // An empty table comes back unchanged, but the time column itself is required, and a negative
    // number of sessions is refused.
    const Table empty{{"ts", Column::datetimes({})}};
    EXPECT_TRUE(_truncate_to_recent_sessions(empty).equals(empty));
    EXPECT_THROW(_truncate_to_recent_sessions(rows_over_days(1, 3), -1), ValueError);
    EXPECT_THROW(_truncate_to_recent_sessions(Table{{"close", Column::reals({1.0})}}), KeyError);
}

// Session dates are exchange dates, so stamps with a zone are converted before they are grouped.
TEST(IntradayTruncation, MissingStampsAndExchangeDates) {
    // Three exchange dates; the UTC stamps of 2024-01-02 19:30Z fall on
    // 2024-01-03 in Karachi. A row without a stamp goes once dates are cut.
    const auto utc = [](int d, int h) { return DateTime::utc(2024, 1, d, h); };
    // 19:00Z on 2 January is midnight on 3 January at +05:00, so rows 3 and 4 share the last date.
    // One session therefore keeps two rows, with their labels 3 and 4.
    const Table t{{"ts", Column::optional_datetimes({utc(1, 5), std::nullopt, utc(2, 5), utc(2, 19), utc(3, 5)})},
                  {"close", Column::reals({1, 2, 3, 4, 5})}};
    const Table out = _truncate_to_recent_sessions(t, 1);
    EXPECT_EQ(out.labels(), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(_truncate_to_recent_sessions(t, 3).num_rows(), 5U);  // no cut: the missing stamp stays
}

// Answers from the last row's `close` sign and remembers what it was handed.
class Probe : public SessionAnchoredMixin {
public:
    // The class supplies only a name and a full-range method; generate_signal is inherited, so
    // calling it exercises the default per-bar path of SessionAnchoredMixin.
    std::string class_name() const override { return "Probe"; }
    Table generate_signals(const Table& historical_data) override {
        // Recorded before anything else, so the test can see how many rows the inherited path
        // passed on after its cut.
        rows_seen = historical_data.num_rows();
        Table out = historical_data;
        std::vector<std::int64_t> sig(out.num_rows(), 0);
        // The guard matters because back() on an empty vector is undefined. Only the last row gets
        // a signal, which is the one the per-bar answer is taken from.
        if (!sig.empty()) sig.back() = out.column("close").reals().back() > 0 ? 1 : -1;
        out.set_column("signal", Column::ints(sig));
        return out;
    }
    // Holds the row count of the latest call; each call overwrites it.
    std::size_t rows_seen = 0;
};

TEST(IntradayMixin, DefaultPerBarPathCutsToTwoSessions) {
    Probe p;
    // Four days of ten rows make 40, and two sessions of them are 20. The last close is 39, above
    // zero, hence BUY.
    EXPECT_EQ(p.generate_signal("X", rows_over_days(4, 10)), "BUY");
    EXPECT_EQ(p.rows_seen, 20U);
    Table live = rows_over_days(4, 10);
    // The cut has to find the time column under its live name as well.
    live.rename_column("ts", "timestamp");
    p.generate_signal("X", live);
    EXPECT_EQ(p.rows_seen, 20U);
    // With no time column there is nothing to cut by, so all three rows arrive and the last close
    // of -3 gives SELL.
    const Table no_time{{"close", Column::reals({1, 2, -3})}};
    EXPECT_EQ(p.generate_signal("X", no_time), "SELL");
    EXPECT_EQ(p.rows_seen, 3U);
}

// ---- Opening range breakout -------------------------------------------------------------------------

// A session on `date` with a 3-minute opening range (high 10.5, low 9.5) and
// the closes after it: 09:33 10.3 (first post-range bar), 09:34 10.5 (at the
// high), 09:35 10.6 (up), 09:36 10.7, 09:37 10.4, 09:38 9.4 (down), 09:39 9.3,
// 09:40 9.6 (session end), 09:41 10.6 (up after the end), 09:42 10.7.
void orb_session(Bars& b, const std::string& date) {
    // The second bar sets both ends of the range, 10.5 and 9.5. Its extremes come from high and
    // low, not from the closes, which span just 10.0 to 10.2.
    b.add(at(date, 9, 30), 10.0, 10.3, 9.8);
    b.add(at(date, 9, 31), 10.2, 10.5, 9.5);
    b.add(at(date, 9, 32), 10.1, 10.2, 9.9);
    const std::vector<double> post{10.3, 10.5, 10.6, 10.7, 10.4, 9.4, 9.3, 9.6, 10.6, 10.7};
    // The minute is computed directly, 33 + i up to 42, which stays within the hour. A session has
    // 13 rows, with the session end at row 10.
    for (std::size_t i = 0; i < post.size(); ++i) b.add(at(date, 9, 33 + static_cast<int>(i)), post[i]);
}

TEST(OpeningRangeBreakout, BreakoutsAndExitByDirection) {
    Bars b;
    orb_session(b, "2024-03-04");
    const Table t = b.table();
    struct Case {
        const char* direction;
        std::vector<std::int64_t> full;
        bool refused;  // at construction; assigned afterwards it is still read
    };
    // The exit at row 10 is 1 for "short" and -1 for the other directions. "long" drops the
    // downward break and "short" the upward ones. A direction the template does not know matches
    // no breakout, so just the exit is left.
    const std::vector<Case> cases{
        {"both", {0, 0, 0, 0, 0, 1, 0, 0, -1, 0, -1, 1, 0}, false},
        {"long", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 1, 0}, false},
        {"short", {0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0}, false},
        {"LONG", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0}, true},
        {"", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direction);
        const OpeningRangeBreakoutStrategy::Params params{
            .range_minutes = 3, .direction = c.direction, .session_end_time = "09:40"};
        if (c.refused) {
            EXPECT_ERROR(OpeningRangeBreakoutStrategy{params}, ValueError,
                         "direction must be 'long', 'short' or 'both', got '" + std::string(c.direction) + "'");
        } else {
            EXPECT_NO_THROW(OpeningRangeBreakoutStrategy{params});
        }
        // Built with the default direction and then assigned, since the constructor would refuse
        // the last two cases while the signal code still reads the field.
        OpeningRangeBreakoutStrategy s({.range_minutes = 3, .session_end_time = "09:40"});
        s.direction = c.direction;
        EXPECT_EQ(signals_of(s, t), c.full);
        // Per bar: the same words, except after the session-end bar.
        std::vector<std::string> want;
        // Row 10 is the exit bar. The full range still reports the break at row 11, after the end,
        // whereas the per-bar path answers HOLD there.
        for (std::size_t k = 0; k < c.full.size(); ++k) want.push_back(k > 10 ? "HOLD" : word(c.full[k]));
        EXPECT_EQ(per_bar(s, t), want);
    }
}

TEST(OpeningRangeBreakout, DefaultsOnFullSessions) {
    // 09:30 to 15:30 on two days: the range is 09:30-09:59, the 10:00 bar is
    // the first post-range bar and cannot signal even above the range, later
    // bars can; 15:25 exits every day, with or without a breakout.
    Bars b;
    for (const char* date : {"2024-03-04", "2024-03-05"}) {
        // 361 one-minute bars run from 09:30 to 15:30, so the position in the session is the
        // number of minutes after 09:30: 30 is 10:00, 32 is 10:02 and 355 is 15:25.
        std::vector<double> closes(361, 10.0);
        if (std::string(date) == "2024-03-04") {
            closes[30] = 11.0;  // 10:00 above the range: the first post-range bar never signals
            closes[31] = 10.0;
            closes[32] = 10.6;  // 10:02 crosses up
        }
        b.minutes_from(date, 9, 30, closes);
    }
    // Highs are raised before the table is built. Lows stay at the close, so the range low is
    // 10.0, and the flat closes at 10.0 do not break it because equality is not a breakout.
    for (std::size_t i = 0; i < b.high.size(); ++i) b.high[i] = b.close[i] + 0.5;  // range high 10.5
    const Table t = b.table();
    OpeningRangeBreakoutStrategy s;
    const std::vector<std::int64_t> sig = signals_of(s, t);
    for (std::size_t i = 0; i < sig.size(); ++i) {
        // Row 32 exists as a breakout on the first day alone, while the remainder is the same for
        // both days, so the exit is expected at rows 355 and 716.
        const std::size_t minute = i % 361;
        const std::int64_t want = (i == 32) ? 1 : (minute == 355) ? -1 : 0;
        EXPECT_EQ(sig[i], want) << "row " << i;
    }
    // The head lengths are one more than the row asked about: 33 rows end at 10:02, 31 rows end at
    // 10:00, and 361 + 356 rows end at 15:25 on the second day.
    EXPECT_EQ(s.generate_signal("X", t.head(33)), "BUY");
    EXPECT_EQ(s.generate_signal("X", t.head(31)), "HOLD");
    EXPECT_EQ(s.generate_signal("X", t.head(361 + 356)), "SELL");
    EXPECT_EQ(s.generate_signal("X", t.head(361 + 357)), "HOLD");  // 15:26 after a 15:25 bar
    EXPECT_EQ(s.generate_signal("X", t.head(361 + 2)), "HOLD");    // second bar, inside the range
}

// The exit depends on the opening range too: with no opening rows, or no row after them, even the
// bar at the session end gives no signal.
TEST(OpeningRangeBreakout, SessionsWithoutSignals) {
    struct Case {
        const char* what;
        OpeningRangeBreakoutStrategy::Params params;
        std::vector<double> closes;
    };
    // The prices 12 and 8 would break a range formed by the first bar, so the 0 and negative cases
    // show that no range is formed at all. In the last case the closes are flat and 16:00 is never
    // reached.
    const std::vector<Case> cases{
        {"a single bar", {.range_minutes = 3, .session_end_time = "09:30"}, {10}},
        {"every bar inside the range", {.range_minutes = 30, .session_end_time = "09:31"}, {10, 12, 8, 10}},
        {"range of 0 minutes", {.range_minutes = 0, .session_end_time = "09:31"}, {10, 12, 8, 10}},
        {"negative range", {.range_minutes = -5, .session_end_time = "09:31"}, {10, 12, 8, 10}},
        {"session ends before the exit time", {.range_minutes = 1, .session_end_time = "16:00"}, {10, 10, 10, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bars b;
        b.minutes_from("2024-03-04", 9, 30, c.closes);
        OpeningRangeBreakoutStrategy s(c.params);
        EXPECT_EQ(signals_of(s, b.table()), std::vector<std::int64_t>(c.closes.size(), 0));
        EXPECT_EQ(s.generate_signal("X", b.table()), "HOLD");
    }
}

TEST(OpeningRangeBreakout, ColumnErrors) {
    // With a range of one minute the second and third bars are past it, so both paths have to read
    // the prices and a dropped column is noticed.
    OpeningRangeBreakoutStrategy s({.range_minutes = 1});
    Bars b;
    b.minutes_from("2024-03-04", 9, 30, {10, 11, 12});
    const Table t = b.table();
    for (const char* col : {"high", "low", "close"}) {
        // Each pass works on a fresh copy, so a single column is missing at a time.
        Table missing = t;
        missing.drop_column(col);
        EXPECT_THROW(s.generate_signals(missing), KeyError) << col;
        EXPECT_THROW(s.generate_signal("X", missing), KeyError) << col;
    }
    Table no_ts = t;
    no_ts.drop_column("ts");
    expect_value_error([&] { s.generate_signals(no_ts); }, "OpeningRangeBreakoutStrategy requires a 'ts' column");
    // The check for the time column comes before the check for rows: an empty table without it is
    // an error, while an empty table that has it is a HOLD.
    expect_value_error([&] { s.generate_signal("X", no_ts.head(0)); },
                       "OpeningRangeBreakoutStrategy requires a 'ts' column");
    EXPECT_EQ(s.generate_signal("X", t.head(0)), "HOLD");
    Table text_ts = t;
    // Text that looks like a stamp is not parsed; the column has to hold date-times.
    text_ts.set_column("ts", Column::texts({"2024-03-04T09:30", "2024-03-04T09:31", "2024-03-04T09:32"}));
    EXPECT_THROW(s.generate_signals(text_ts), TypeError);
    // A session that never leaves its range reads no price at all.
    Table only_ts{{"ts", Column::datetimes({at("2024-03-04", 9, 30)})}};
    EXPECT_NO_THROW(s.generate_signals(only_ts));
}

// ---- Gap ------------------------------------------------------------------------------------------

// Session one ends with `prev_close`; session two opens at `open` (the
// first bar of session two is row 2).
Table gap_table(double prev_close, double open, const char* second_date = "2024-03-05") {
    // Four rows, two a session. The closes 105 and 106 of the second session are decoys: with an
    // open of 98 the expected signal is down, which a rule reading the close would get wrong.
    Bars b;
    b.add(at("2024-03-04", 9, 30), prev_close);
    b.add(at("2024-03-04", 15, 29), prev_close);
    b.add(at(second_date, 9, 30), 105.0);
    b.add(at(second_date, 9, 31), 106.0);
    // Written after add, because add would turn a NaN open into the close. The later open of 200
    // is a second decoy, showing that the first open is used. It becomes missing as well when the
    // first one is, since the full range would otherwise move on to it.
    b.open[2] = open;
    b.open[3] = std::isnan(open) ? NaN : 200.0;  // a missing open is missing all session
    return b.table();
}

// The gap is the second session's open against the first one's last close, in percent of that
// close: 101.5 against 100 is exactly 1.5 and counts.
TEST(Gap, ThresholdAndModes) {
    struct Case {
        const char* what;
        double prev_close, open, threshold;
        std::int64_t continuation;  // fade is the opposite
    };
    // The size is measured against the threshold and the sign then gives the direction, with a gap
    // of 0 falling on the down side. A threshold of 0 thus lets 0 through as -1, and a threshold
    // of -1 lets 0.1 through as 1. A previous close of 0 cannot be divided by and gives no gap.
    const std::vector<Case> cases{
        {"gap of exactly the threshold", 100.0, 101.5, 1.5, 1},
        {"gap down", 100.0, 98.0, 1.5, -1},
        {"below the threshold", 100.0, 101.0, 1.5, 0},
        {"previous close of zero", 0.0, 101.0, 1.5, 0},
        {"no gap with threshold 0 counts as down", 100.0, 100.0, 0.0, -1},
        {"negative threshold", 100.0, 100.1, -1.0, 1},
        {"no open in the session: no gap", 100.0, NaN, 1.5, 0},
        {"no close in the previous session: no gap", NaN, 90.0, 1.5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Table t = gap_table(c.prev_close, c.open);
        for (const bool fade : {false, true}) {
            GapStrategy s({.gap_threshold_pct = c.threshold, .trade_fade = fade});
            // Fading flips the sign and leaves 0 as it is. The signal belongs to row 2, the first
            // bar of the second session, and row 3 stays HOLD on both paths.
            const std::int64_t want = fade ? -c.continuation : c.continuation;
            EXPECT_EQ(signals_of(s, t), (std::vector<std::int64_t>{0, 0, want, 0})) << "fade " << fade;
            EXPECT_EQ(per_bar(s, t), (std::vector<std::string>{"HOLD", "HOLD", word(want), "HOLD"}))
                << "fade " << fade;
        }
    }
}

TEST(Gap, SessionRules) {
    GapStrategy s;
    // Non-consecutive dates: measured against the previous date present.
    EXPECT_EQ(signals_of(s, gap_table(100.0, 103.0, "2024-03-11")), (std::vector<std::int64_t>{0, 0, 1, 0}));
    // A single session never signals.
    Bars one;
    // Closes that leap from 10 to 90 within one session are no gap, because there is no earlier
    // session to measure from.
    one.minutes_from("2024-03-04", 9, 30, {10, 50, 90});
    EXPECT_EQ(signals_of(s, one.table()), (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(s.generate_signal("X", one.table().head(1)), "HOLD");
    // The full range measures from the session's first present open and last
    // present close, and writes on the session's first row.
    Bars b;
    // Row 1 has no close, so the previous close is 100 from row 0. Row 2 has no open, so the
    // session's open is 103 from row 3. The 3 % gap is still written on row 2, although the price
    // came from row 3.
    b.add(at("2024-03-04", 9, 30), 100.0);
    b.add(at("2024-03-04", 9, 31), NaN);
    b.add(at("2024-03-05", 9, 30), 104.0);
    b.add(at("2024-03-05", 9, 31), 104.0, NaN, NaN, 103.0);
    // Needed because add filled this open with the close of 104.
    b.open[2] = NaN;
    EXPECT_EQ(signals_of(s, b.table()), (std::vector<std::int64_t>{0, 0, 1, 0}));
    // The per-bar path sees a missing open on the first bar and holds. One bar later the open is
    // there, but the bar is no longer the first.
    EXPECT_EQ(s.generate_signal("X", b.table().head(3)), "HOLD");
    EXPECT_EQ(s.generate_signal("X", b.table()), "HOLD");  // not the first bar of the session
}

TEST(Gap, ColumnErrors) {
    GapStrategy s;
    const Table t = gap_table(100.0, 103.0);
    for (const char* col : {"open", "close"}) {
        Table missing = t;
        missing.drop_column(col);
        // Three rows end on the first bar of session two, where both prices are needed; two rows
        // end inside session one, where the answer is settled before a price is read.
        EXPECT_THROW(s.generate_signals(missing), KeyError) << col;
        EXPECT_THROW(s.generate_signal("X", missing.head(3)), KeyError) << col;
        EXPECT_EQ(s.generate_signal("X", missing.head(2)), "HOLD") << col;  // not a session's first bar
    }
    Table no_ts = t;
    no_ts.drop_column("ts");
    expect_value_error([&] { s.generate_signals(no_ts); }, "GapStrategy requires a 'ts' column");
    expect_value_error([&] { s.generate_signal("X", no_ts); }, "GapStrategy requires a 'ts' column");
}

// ---- Session VWAP -----------------------------------------------------------------------------------

Table vwap_table(const std::vector<std::pair<double, double>>& close_volume, const char* date = "2024-03-04") {
    // Bars start at 10:00 with the index as the minute, so a list can hold at most 60 entries.
    // High, low and open equal the close, leaving one price per bar to weight by volume.
    Bars b;
    for (std::size_t i = 0; i < close_volume.size(); ++i) {
        b.add(at(date, 10, static_cast<int>(i)), close_volume[i].first, NaN, NaN, NaN, close_volume[i].second);
    }
    return b.table();
}

// A signal marks the step into a zone, not the stay in it. The zone is the close's distance from
// the running session VWAP in percent, with the threshold itself included.
TEST(SessionVwap, ZoneEntriesSignalOnce) {
    struct Case {
        const char* what;
        const char* direction;  // null: the default direction
        std::vector<std::pair<double, double>> bars;
        std::vector<std::int64_t> full;
    };
    // In the first case 9.8 meets a VWAP of 9.93, 1.3 % below, and buys; 9.7 stays in the zone and
    // is silent. For 201 and 199 the VWAP is 200 and the distance exactly -0.5. In the jump case
    // 98 is 1 % below 99, then 103 with volume 2 is 2 % above 101, so the zone changes without
    // passing the middle. With no volume so far there is no VWAP and hence no signal: 50 with
    // volume 0 is skipped, and 99 later buys against 99.5.
    const std::vector<Case> cases{
        {"enters the buy zone and stays", nullptr, {{10, 100}, {10, 100}, {9.8, 100}, {9.7, 100}}, {0, 0, 1, 0}},
        {"deviation of exactly -0.5 buys", nullptr, {{201, 1}, {199, 1}}, {0, 1}},
        {"deviation of exactly +0.5 sells", nullptr, {{199, 1}, {201, 1}}, {0, -1}},
        {"straight from the buy zone to the sell zone",
         nullptr,
         {{100, 1}, {98, 1}, {103, 2}},
         {0, 1, -1}},
        {"trend buys above the band", "trend", {{201, 1}, {199, 1}, {203, 2}}, {0, -1, 1}},
        {"any other direction, assigned after construction, is trend",
         "Reversion",
         {{201, 1}, {199, 1}, {203, 2}},
         {0, -1, 1}},
        {"negative volume counts as 0", nullptr, {{100, 10}, {200, -5}, {100, 10}}, {0, -1, 0}},
        {"no volume yet: no vwap", nullptr, {{50, 0}, {100, 10}, {99, 10}}, {0, 0, 1}},
        {"no volume at all", nullptr, {{50, 0}, {100, 0}, {99, -1}}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VWAPIntradayStrategy s;
        // Assigned after construction: the constructor refuses a direction
        // outside "reversion" and "trend".
        if (c.direction != nullptr) s.direction = c.direction;
        // "Reversion" with a capital differs from the default and yields the same list as "trend",
        // so the signal code tests for the exact word "reversion" and treats the rest as trend.
        const Table t = vwap_table(c.bars);
        EXPECT_EQ(signals_of(s, t), c.full);
        std::vector<std::string> want;
        for (const std::int64_t v : c.full) want.push_back(word(v));
        EXPECT_EQ(per_bar(s, t), want);
    }
}

TEST(SessionVwap, VwapColumnRestartsEachSession) {
    // The previous session ends in the buy zone; the next session's first
    // bar has its own close as VWAP and signal 0.
    Table t = vwap_table({{10, 100}, {9.0, 100}});
    // The second session opens with a bar of no volume, so its VWAP is missing instead of carrying
    // over 9.5. The next bar starts afresh at 20.
    t.append(vwap_table({{50, 0}, {20, 100}, {20, 300}}, "2024-03-05"));
    VWAPIntradayStrategy s;
    const Table out = s.generate_signals(t);
    const auto vwap = out.column("vwap").reals();
    EXPECT_EQ(vwap[0], 10.0);
    EXPECT_EQ(vwap[1], 9.5);
    EXPECT_TRUE(std::isnan(vwap[2]));
    EXPECT_EQ(vwap[3], 20.0);
    EXPECT_EQ(vwap[4], 20.0);
    // Row 1 buys, since 9.0 lies about 5.3 % below 9.5. Rows 3 and 4 sit exactly on their VWAP.
    EXPECT_EQ(signals_of(s, t), (std::vector<std::int64_t>{0, 1, 0, 0, 0}));
    // The new columns follow the input's own, vwap before signal.
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"ts", "open", "high", "low", "close", "volume", "vwap",
                                                            "signal"}));
}

TEST(SessionVwap, ColumnErrors) {
    VWAPIntradayStrategy s;
    const Table t = vwap_table({{10, 1}, {11, 1}});
    Table no_volume = t;
    no_volume.drop_column("volume");
    Table no_ts = t;
    no_ts.drop_column("ts");
    // With both columns gone, the full range reports the time column first.
    Table neither = no_ts;
    neither.drop_column("volume");
    expect_value_error([&] { s.generate_signals(no_volume); }, "VWAPIntradayStrategy requires a 'volume' column");
    expect_value_error([&] { s.generate_signals(neither); }, "VWAPIntradayStrategy requires a 'ts' column");
    for (const Table* bad : {&no_volume, &no_ts, &neither}) {
        // The two paths word the error differently: per bar one message covers both columns, and
        // it is raised even for a table without rows.
        expect_value_error([&] { s.generate_signal("X", bad->head(0)); },
                           "VWAPIntradayStrategy requires 'ts' and 'volume' columns");
    }
    EXPECT_EQ(s.generate_signal("X", t.head(0)), "HOLD");
    Table no_close = t;
    no_close.drop_column("close");
    EXPECT_THROW(s.generate_signals(no_close), KeyError);
    EXPECT_THROW(s.generate_signal("X", no_close), KeyError);
}

// ---- Time-of-day momentum -----------------------------------------------------------------------------

TEST(TimeOfDayMomentum, EntryAndExitRules) {
    using Closes = std::vector<double>;
    // Bars are one minute apart from the start time, and the same expected list is used for both
    // paths, so these cases also pin their agreement.
    struct Case {
        const char* what;
        TimeOfDayMomentumStrategy::Params params;
        int start_hour, start_minute;
        Closes closes;
        std::vector<std::int64_t> full;
    };
    // Defaults: entry 14:30, exit 15:15, long, lookback 5.
    const std::vector<Case> cases{
        {"entry at position 5 against 14:25", {}, 14, 25, {10, 11, 11, 11, 11, 10.5, 12}, {0, 0, 0, 0, 0, 1, 0}},
        {"momentum of 0 does not enter long", {}, 14, 25, {10, 11, 11, 11, 11, 10, 12}, {0, 0, 0, 0, 0, 0, 0}},
        {"short enters on a momentum of 0",
         {.direction = "short"},
         14, 25, {10, 11, 11, 11, 11, 10, 12}, {0, 0, 0, 0, 0, -1, 0}},
        {"short stays out on rising momentum",
         {.direction = "short"},
         14, 25, {10, 11, 11, 11, 11, 10.5, 12}, {0, 0, 0, 0, 0, 0, 0}},
        {"bars from 14:28: position 2 is too early", {}, 14, 28, {1, 2, 3, 4}, {0, 0, 0, 0}},
        {"lookback 0: long never enters", {.lookback_bars = 0}, 14, 29, {1, 2, 3}, {0, 0, 0}},
        {"lookback 0: short always enters",
         {.direction = "short", .lookback_bars = 0},
         14, 29, {1, 2, 3}, {0, -1, 0}},
        {"exit at 15:15 for long", {.lookback_bars = 0}, 15, 14, {1, 2, 3}, {0, -1, 0}},
        {"exit at 15:15 for short", {.direction = "short", .lookback_bars = 9}, 15, 14, {1, 2, 3}, {0, 1, 0}},
        {"other directions (assigned after construction) never enter",
         {.direction = "flat", .lookback_bars = 0},
         14, 29, {1, 2, 3}, {0, 0, 0}},
        {"entry and exit on one bar: the exit wins",
         {.entry_time = "14:30", .exit_time = "14:30", .lookback_bars = 1},
         14, 29, {1, 2, 3}, {0, -1, 0}},
        {"exit before entry",
         {.entry_time = "14:31", .exit_time = "14:30", .lookback_bars = 1},
         14, 29, {1, 2, 3, 4}, {0, -1, 1, 0}},
        {"missing close: no momentum, no entry", {.lookback_bars = 1}, 14, 29, {NaN, 2, 3}, {0, 0, 0}},
        {"missing close: short does not enter either",
         {.direction = "short", .lookback_bars = 1},
         14, 29, {1, NaN, 3}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The short exit case uses a lookback of 9 for a reason: with 0 the bar at 15:14 would
        // itself be a short entry. Where entry and exit meet, 2 against 1 is a valid long entry,
        // and the exit's -1 still replaces it. An exit time before the entry time does not block
        // the entry on the following bar.
        SCOPED_TRACE(c.what);
        Bars b;
        b.minutes_from("2024-03-04", c.start_hour, c.start_minute, c.closes);
        // The constructor refuses a direction outside "long" and "short": such
        // a direction is assigned afterwards.
        TimeOfDayMomentumStrategy::Params accepted = c.params;
        // A stand-by "long" gets the object built; the direction under test is put in place right
        // after construction.
        if (accepted.direction != "long" && accepted.direction != "short") accepted.direction = "long";
        TimeOfDayMomentumStrategy s(accepted);
        s.direction = c.params.direction;
        const Table t = b.table();
        EXPECT_EQ(signals_of(s, t), c.full);
        std::vector<std::string> want;
        for (const std::int64_t v : c.full) want.push_back(word(v));
        EXPECT_EQ(per_bar(s, t), want);
    }
    // Gaps in the bars: the first bar at or after 14:30 is 14:33.
    Bars b;
    // Nine bars, none at 14:30. The bar at 14:33 is position 9 and is compared by position, not by
    // clock: five rows back is row 4 with close 1, so 2 against 1 enters at row 9. The bar at
    // 14:34 rises as well but is not the first.
    b.minutes_from("2024-03-04", 14, 20, {1, 1, 1, 1, 1, 1, 1, 1, 1});  // 14:20 .. 14:28
    b.add(at("2024-03-04", 14, 33), 2.0).add(at("2024-03-04", 14, 34), 3.0);
    TimeOfDayMomentumStrategy s;
    EXPECT_EQ(signals_of(s, b.table()), (std::vector<std::int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
    // No bar at or after 15:15: no exit.
    EXPECT_EQ(signals_of(s, b.table()).back(), 0);
    // The exit value of another direction is 1 ("BUY").
    Bars late;
    // Two bars, 15:14 and 15:15. The first cannot enter with the default lookback of 5, so the
    // exit at row 1 stands alone.
    late.minutes_from("2024-03-04", 15, 14, {1, 2});
    TimeOfDayMomentumStrategy other;
    other.direction = "flat";
    EXPECT_EQ(signals_of(other, late.table()), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(other.generate_signal("X", late.table()), "BUY");
}

TEST(TimeOfDayMomentum, ColumnAndParameterErrors) {
    Bars b;
    b.minutes_from("2024-03-04", 14, 29, {1, 2, 3});
    const Table t = b.table();
    // With a lookback of 1 the 14:30 bar at position 1 is a candidate and its close is needed.
    TimeOfDayMomentumStrategy s({.lookback_bars = 1});
    Table no_close = t;
    no_close.drop_column("close");
    // The full range reads `close` only for an entry bar that needs it; the
    // per-bar path whenever today has rows.
    EXPECT_THROW(s.generate_signals(no_close), KeyError);
    // With a lookback of 5 position 1 is too early, so the missing close is never looked up.
    EXPECT_NO_THROW(TimeOfDayMomentumStrategy({.lookback_bars = 5}).generate_signals(no_close));
    // One row ends at 14:29, before the entry time, and the per-bar path still asks for the close.
    EXPECT_THROW(s.generate_signal("X", no_close.head(1)), KeyError);
    Table no_ts = t;
    no_ts.drop_column("ts");
    expect_value_error([&] { s.generate_signals(no_ts); }, "TimeOfDayMomentumStrategy requires a 'ts' column");
    expect_value_error([&] { s.generate_signal("X", no_ts.head(0)); },
                       "TimeOfDayMomentumStrategy requires a 'ts' column");
    EXPECT_EQ(s.generate_signal("X", t.head(0)), "HOLD");
    // The lookback is checked at the time of use, on both paths, which also covers a value
    // assigned after construction.
    TimeOfDayMomentumStrategy negative({.lookback_bars = -2});
    expect_value_error([&] { negative.generate_signals(t); }, "lookback_bars must be 0 or greater, got -2");
    expect_value_error([&] { negative.generate_signal("X", t); }, "lookback_bars must be 0 or greater, got -2");
}

// ---- Shared input rules -------------------------------------------------------------------------------

std::vector<std::unique_ptr<BaseStrategy>> all_templates() {
    // The order counts: OutputShapeAndInputUntouched matches its column lists to this sequence by
    // index. Clock times are moved to the morning so that the short sessions of two_sessions reach
    // entries and exits. Each call builds new objects.
    std::vector<std::unique_ptr<BaseStrategy>> out;
    out.push_back(std::make_unique<OpeningRangeBreakoutStrategy>(
        OpeningRangeBreakoutStrategy::Params{.range_minutes = 2, .session_end_time = "09:36"}));
    out.push_back(std::make_unique<GapStrategy>());
    out.push_back(std::make_unique<VWAPIntradayStrategy>());
    out.push_back(std::make_unique<TimeOfDayMomentumStrategy>(
        TimeOfDayMomentumStrategy::Params{.entry_time = "09:33", .exit_time = "09:36", .lookback_bars = 2}));
    return out;
}

Table two_sessions() {
    // Eight bars a day from 09:30, rows 0 to 7 and 8 to 15, chosen so that each template signals
    // somewhere. The opening range tops out at 10.2 and 10.5 breaks it at row 3; the second day
    // opens at 10.5 after 10.2, a gap of 2.9 %; the 09:33 close of 10.5 beats the 10.2 of two bars
    // before.
    Bars b;
    b.minutes_from("2024-03-04", 9, 30, {10, 10.2, 10.1, 10.5, 11, 10.9, 10.8, 10.2});
    b.minutes_from("2024-03-05", 9, 30, {10.5, 10.4, 10.6, 10.3, 9.6, 9.5, 9.8, 10.0});
    return b.table();
}

TEST(IntradayInput, OutputShapeAndInputUntouched) {
    Table input = two_sessions();
    // The input already carries a signal column of the wrong type, a _date column and an unrelated
    // one, so the test can see what is replaced, dropped or passed through.
    input.set_column("_date", Column::ints(std::vector<std::int64_t>(input.num_rows(), 1)));
    input.set_column("signal", Column::texts(std::vector<std::string>(input.num_rows(), "x")));
    input.set_column("note", Column::ints(std::vector<std::int64_t>(input.num_rows(), 5)));
    input.set_labels(std::vector<std::int64_t>(input.num_rows(), 7));  // repeated labels are harmless
    const Table before = input;
    // One list per template, in the order of all_templates. An existing signal column keeps its
    // place and gets new contents. The VWAP template keeps _date and puts vwap at the end; the
    // other three leave _date out.
    const std::vector<std::vector<std::string>> columns{
        {"ts", "open", "high", "low", "close", "volume", "signal", "note"},
        {"ts", "open", "high", "low", "close", "volume", "signal", "note"},
        {"ts", "open", "high", "low", "close", "volume", "_date", "signal", "note", "vwap"},
        {"ts", "open", "high", "low", "close", "volume", "signal", "note"},
    };
    std::size_t i = 0;
    for (const auto& s : all_templates()) {
        SCOPED_TRACE(s->class_name());
        const Table out = s->generate_signals(input);
        EXPECT_EQ(out.column_names(), columns[i++]);
        EXPECT_EQ(out.labels(), input.labels());
        EXPECT_EQ(out.column("signal").kind(), core::ColumnKind::int64);
        const auto sig = out.column("signal").ints();
        // Demands at least one signal other than 0, so that an output of zeros cannot pass as a
        // correct shape.
        EXPECT_NE(std::count(sig.begin(), sig.end(), 0), static_cast<std::ptrdiff_t>(sig.size()));
        s->generate_signal("X", input);
        // The comparison with the copy taken earlier runs after both paths, so neither may write
        // into the caller's table.
        EXPECT_TRUE(input.equals(before));
    }
}

TEST(IntradayInput, EngineTablesServeEveryTemplate) {
    // The live bar history (`timestamp`) and the polling trade table (`ts`,
    // `price`, `volume`) give the same signals as the bar table they mirror.
    const Table bars = two_sessions();
    // The same bars under the live column name; nothing else differs.
    Table live = bars;
    live.rename_column("ts", "timestamp");
    const Table trades = bars.select({"ts", "close", "volume"});
    Table trade_table = trades;
    trade_table.rename_column("close", "price");
    for (const auto& s : all_templates()) {
        SCOPED_TRACE(s->class_name());
        // On trades the price is also the open, high and low.
        Table as_bars = trades;
        as_bars.set_column("open", trades.column("close"));
        as_bars.set_column("high", trades.column("close"));
        as_bars.set_column("low", trades.column("close"));
        const Table want = s->generate_signals(as_bars);
        const Table got = s->generate_signals(trade_table);
        EXPECT_EQ(got.column_names().front(), "ts");
        // The output must offer a close equal to the price, so code downstream can read either
        // kind of table alike.
        EXPECT_TRUE(got.column("close").equals(trade_table.column("price")));
        EXPECT_TRUE(got.column("signal").equals(want.column("signal")));
        EXPECT_TRUE(s->generate_signals(live).column("signal").equals(s->generate_signals(bars).column("signal")));
        // Both table forms also go through the per-bar path, cut after each row.
        EXPECT_TRUE(disagreements(*s, trade_table).empty());
        EXPECT_TRUE(disagreements(*s, live).empty());
    }
}

TEST(IntradayInput, AwareStampsAreReadInTheExchangeZone) {
    // 04:30Z is 09:30 in Karachi; the opening-range exit at 15:25 is 10:25Z.
    Bars b;
    // 361 bars from 04:30Z; minute 355 is 10:25Z, which is 15:25 at +05:00. The closes are flat,
    // so the exit is the one signal expected.
    for (int m = 0; m <= 360; ++m) b.add(DateTime::utc(2024, 3, 4, 4, 30) + core::Duration(minutes(m)), 10.0);
    OpeningRangeBreakoutStrategy orb;
    const std::vector<std::int64_t> sig = signals_of(orb, b.table());
    EXPECT_EQ(sig[355], -1);
    EXPECT_EQ(std::count(sig.begin(), sig.end(), -1), 1);
    EXPECT_EQ(orb.generate_signal("X", b.table().head(356)), "SELL");
    // The same wall times without a zone are taken as they stand: naive
    // 04:30-10:30 never reaches 15:25.
    Bars naive;
    // Naive stamps are not shifted. The same 361 bars then end at 10:30, before the session end,
    // and all rows stay 0.
    naive.minutes_from("2024-03-04", 4, 30, std::vector<double>(361, 10.0));
    const std::vector<std::int64_t> none = signals_of(orb, naive.table());
    EXPECT_EQ(std::count(none.begin(), none.end(), 0), 361);

    // Session dates: 18:59Z is still 2024-03-04 in Karachi, 19:00Z is the 5th,
    // so a gap opens there though the UTC date is the same.
    Bars g;
    // The two bars are a minute apart across exchange midnight: 23:59 and 00:00. The open of 103
    // against the close of 100 is a 3 % gap at the first bar of the new session.
    g.add(DateTime::utc(2024, 3, 4, 18, 59), 100.0);
    g.add(DateTime::utc(2024, 3, 4, 19, 0), 103.0, NaN, NaN, 103.0);
    GapStrategy gap;
    EXPECT_EQ(signals_of(gap, g.table()), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(gap.generate_signal("X", g.table()), "BUY");
    // An offset of +05:00 already is exchange time.
    Bars pk;
    // These are the same two instants written with a fixed offset, so the result has to be the
    // same as with UTC stamps.
    pk.add(DateTime::utc(2024, 3, 4, 18, 59).to_zone(core::TimeZone::fixed(hours(5))), 100.0);
    pk.add(DateTime::utc(2024, 3, 4, 19, 0).to_zone(core::TimeZone::fixed(hours(5))), 103.0, NaN, NaN, 103.0);
    EXPECT_EQ(signals_of(gap, pk.table()), (std::vector<std::int64_t>{0, 1}));
    // The zone's rules apply: in July 2008 Karachi kept summer time (+06:00),
    // so 18:00Z opened the next exchange date. Without a tz database the
    // built-in fixed +05:00 puts both rows on 1 July.
    Bars summer;
    // At +06:00 the bars fall at 23:59 on 1 July and 00:00 on 2 July; at +05:00 they are 22:59 and
    // 23:00 on the same day, which leaves no gap to measure.
    summer.add(DateTime::utc(2008, 7, 1, 17, 59), 100.0);
    summer.add(DateTime::utc(2008, 7, 1, 18, 0), 103.0);
    // Depends on the machine having the zone data, so the expectation is skipped where it cannot
    // be found.
    if (core::TimeZone::find_in_database("Asia/Karachi")) {
        EXPECT_EQ(signals_of(gap, summer.table()), (std::vector<std::int64_t>{0, 1}));
    }
    {
        // The object's lifetime marks the stretch without a database, which is why it has a name
        // and its own block. The 2024 bars give the same answer either way, since the fixed +05:00
        // applies to them.
        const core::ScopedTzDatabaseMissing no_database;
        EXPECT_EQ(signals_of(gap, summer.table()), (std::vector<std::int64_t>{0, 0}));
        EXPECT_EQ(signals_of(gap, g.table()), (std::vector<std::int64_t>{0, 1}));
    }
    // Entry at 14:30 Karachi is 09:30Z.
    Bars t;
    // Bars at 14:29, 14:30 and 14:31 in Karachi with closes 1, 2 and 3: the middle one enters on 2
    // against 1.
    for (int m = 0; m < 3; ++m) t.add(DateTime::utc(2024, 3, 4, 9, 29) + core::Duration(minutes(m)), 1.0 + m);
    TimeOfDayMomentumStrategy tod({.lookback_bars = 1});
    EXPECT_EQ(signals_of(tod, t.table()), (std::vector<std::int64_t>{0, 1, 0}));
}

TEST(IntradayInput, SessionsFollowDateOrderNotRowOrder) {
    // Rows out of date order, or sessions interleaved: each session is still
    // its own rows in table order, and each row gets the value it gets in
    // the sorted table.
    const Table sorted = two_sessions();
    // The first order puts the later date on top, the second alternates the two dates row by row.
    // Within a date the rows keep their time order in both.
    const std::vector<std::vector<std::size_t>> orders{
        {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7},
        {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15},
    };
    for (const auto& order : orders) {
        const Table shuffled = sorted.take(order);
        for (const auto& s : all_templates()) {
            SCOPED_TRACE(s->class_name());
            const Table want = s->generate_signals(sorted);
            const Table got = s->generate_signals(shuffled);
            // The expected column is computed on the sorted table and then reordered the same way,
            // so equal positions hold the same bar. For the VWAP template this is asserted for the
            // vwap column and not for its signals.
            const std::string compared = s->class_name() == "VWAPIntradayStrategy" ? "vwap" : "signal";
            EXPECT_TRUE(got.column(compared).equals(want.column(compared).take(order)));
        }
    }
}

TEST(IntradayInput, MissingStampsBelongToNoSession) {
    const Table bars = two_sessions();
    std::vector<std::optional<DateTime>> ts;
    // The stamps are copied into optionals because a plain date-time column has no way to leave
    // one out.
    for (const DateTime& d : bars.column("ts").datetimes()) ts.push_back(d);
    ts[3] = std::nullopt;   // the 09:33 entry bar of the time-of-day template
    ts[15] = std::nullopt;  // the last row
    Table t = bars;
    t.set_column("ts", Column::optional_datetimes(ts));
    for (const auto& s : all_templates()) {
        SCOPED_TRACE(s->class_name());
        const Table out = s->generate_signals(t);
        EXPECT_EQ(out.column("signal").ints()[3], 0);
        // Row 15 is also the row that the per-bar path answers for; having no session, it gives
        // HOLD.
        EXPECT_EQ(out.column("signal").ints()[15], 0);
        EXPECT_EQ(s->generate_signal("X", t), "HOLD");
    }
    // Without the 09:33 bar the time-of-day entry moves to 09:34.
    TimeOfDayMomentumStrategy tod({.entry_time = "09:33", .exit_time = "09:36", .lookback_bars = 2});
    // Row 3 no longer counts as a bar of the session, so 09:34 is the first one at or after the
    // entry time. It stands at position 3, two positions back is row 1, and 11 against 10.2 enters
    // at row 4.
    EXPECT_EQ(tod.generate_signals(t).column("signal").ints()[4], 1);
}

// ---- Agreement of the two paths -------------------------------------------------------------------------

// Rows of a session over `n` minute bars from 00:00 with flat closes.
Bars long_session(std::size_t n) {
    // Row number and minute of the day coincide, which makes the expected rows easy to check. Keep
    // n at 1440 or less, or the rows run into a second date.
    Bars b;
    b.minutes_from("2024-03-04", 0, 0, std::vector<double>(n, 10.0));
    return b;
}

// The two paths are known to part in certain situations, and this table records them. The list is
// compared exactly, so a change that makes them agree on a listed row fails here too and calls for
// an update of the list.
TEST(IntradayAgreement, PerBarMatchesFullRangeExceptWhereListed) {
    struct Case {
        const char* what;
        // Strategy and table are made by functions, so each case builds its own when its turn
        // comes.
        std::function<std::unique_ptr<BaseStrategy>()> make;
        std::function<Table()> table;
        std::vector<std::size_t> differ;  // rows where the two paths part
        std::size_t from = 0;             // first prefix checked
    };
    const auto orb = [](OpeningRangeBreakoutStrategy::Params p) {
        // The parameters are captured by value because the argument is gone by the time the case
        // runs.
        return [p] { return std::make_unique<OpeningRangeBreakoutStrategy>(p); };
    };
    const auto vwap = [](VWAPIntradayStrategy::Params p) {
        return [p] { return std::make_unique<VWAPIntradayStrategy>(p); };
    };
    const auto tod = [](TimeOfDayMomentumStrategy::Params p) {
        return [p] { return std::make_unique<TimeOfDayMomentumStrategy>(p); };
    };
    const auto gap = [](GapStrategy::Params p) { return [p] { return std::make_unique<GapStrategy>(p); }; };
    const OpeningRangeBreakoutStrategy::Params orb3{.range_minutes = 3, .session_end_time = "09:40"};

    // Sessions of 13 rows put the break after the end at 11, 24 and 37. In the case with seconds,
    // 09:34 can signal only if 09:33 already counts as past the range. With a missing high the
    // full range still finds 10.5, and the per-bar path parts from it at row 5. A missing last
    // close makes the full range fall back to 100, a 3 % gap at row 2. The time-of-day case with
    // seconds disagrees at both candidate bars, 09:33 and 09:34.
    const std::vector<Case> cases{
        {"opening range: three sessions, breakouts after the end differ",
         orb(orb3),
         [] {
             Bars b;
             for (const char* d : {"2024-03-04", "2024-03-05", "2024-03-07"}) orb_session(b, d);
             return b.table();
         },
         {11, 24, 37}},
        {"opening range: stamps with seconds",
         orb({.range_minutes = 3, .session_end_time = "10:00"}),
         [] {
             Bars b;
             b.add(at("2024-03-04", 9, 30, 30), 10.0, 10.5, 9.5);
             b.add(at("2024-03-04", 9, 31), 10.0);
             b.add(at("2024-03-04", 9, 32), 10.0);
             b.add(at("2024-03-04", 9, 33), 10.0);  // inside the range to 09:33:30, outside by minutes
             b.add(at("2024-03-04", 9, 34), 11.0);
             return b.table();
         },
         {4}},
        {"opening range: a missing high among the opening rows",
         orb(orb3),
         [] {
             Bars b;
             orb_session(b, "2024-03-04");
             b.high[0] = NaN;
             return b.table();
         },
         {5, 11}},
        {"opening range: reaching past the session end",
         orb({.range_minutes = 30, .session_end_time = "09:40"}),
         [] {
             Bars b;
             b.minutes_from("2024-03-04", 9, 30, std::vector<double>(16, 10.0));
             return b.table();
         },
         {10}},
        {"opening range: a session longer than the window",
         orb({.range_minutes = 30, .session_end_time = "23:59"}),
         [] {
             // The per-bar path reads a limited number of rows, so in a session of 1100 the first
             // 30 bars and their high of 12 are out of its sight. It measures 11 against a high of
             // 10 and reports a breakout that the full range does not.
             Bars b = long_session(1100);
             for (std::size_t i = 0; i < 30; ++i) b.high[i] = 12.0;  // the true range high
             b.close[1099] = 11.0;  // above the window's range (10), not the session's
             return b.table();
         },
         {1099},
         1090},
        {"gap: the previous session's last close is missing",
         gap({}),
         [] {
             Bars b;
             b.add(at("2024-03-04", 15, 28), 100.0);
             b.add(at("2024-03-04", 15, 29), NaN);
             b.add(at("2024-03-05", 9, 30), 103.0, NaN, NaN, 103.0);
             b.add(at("2024-03-06", 9, 30), 103.0, NaN, NaN, 99.0);
             return b.table();
         },
         {2}},
        {"gap: several sessions",
         gap({.gap_threshold_pct = 0.5, .trade_fade = true}),
         [] { return two_sessions(); },
         {}},
        {"vwap: several sessions with defined values",
         vwap({.threshold_pct = 0.3}),
         [] { return two_sessions(); },
         {}},
        {"vwap: a threshold of 0",
         vwap({.threshold_pct = 0.0}),
         [] {
             // Row 0 is in both zones (sell in the full range, buy per bar);
             // session two has one row.
             Table t = vwap_table({{10, 1}, {9, 1}});
             t.append(vwap_table({{12, 1}}, "2024-03-05"));
             return t;
         },
         {1, 2}},
        {"vwap: a missing volume today",
         vwap({}),
         [] { return vwap_table({{10, 1}, {10, NaN}, {10, 1}, {9, 1}}); },
         {3}},
        {"vwap: a session longer than the window",
         vwap({.threshold_pct = 1.0}),
         [] {
             Bars b = long_session(1005);
             // The huge first volume holds the session VWAP near 20, so the full range has been in
             // the buy zone since row 1 and stays silent at 9.85. Without row 0 the VWAP is about
             // 10, and 9.85 lies 1.5 % below it, a fresh entry past the threshold of 1.
             b.volume[0] = 1e9;
             b.close[0] = 20.0;  // the true VWAP sits near 20
             b.close[1004] = 9.85;
             return b.table();
         },
         {1004},
         1000},
        {"time of day: several sessions",
         tod({.entry_time = "09:33", .exit_time = "09:36", .lookback_bars = 2}),
         [] { return two_sessions(); },
         {}},
        {"time of day: entry time with seconds",
         tod({.entry_time = "09:33:30", .exit_time = "09:40", .lookback_bars = 1}),
         [] {
             Bars b;
             b.minutes_from("2024-03-04", 9, 31, {10, 11, 12, 13});
             return b.table();
         },
         {2, 3}},
        {"time of day: today's rows before the window",
         tod({.entry_time = "16:50", .exit_time = "23:00", .lookback_bars = 1}),
         [] {
             Bars b = long_session(1020);  // 16:50 is row 1010; the window starts at row 10 of 1011
             b.close[1010] = 11.0;
             return b.table();
         },
         {},
         1005},
        {"time of day: the session's first row is outside the window",
         tod({.entry_time = "16:40", .exit_time = "23:00", .lookback_bars = 1000}),
         [] {
             // The lookback of 1000 needs row 0 for the bar at row 1000. The full range has it and
             // enters on 11 against 10; the per-bar window has lost it and finds too few bars.
             Bars b = long_session(1001);  // 16:40 is row 1000; the per-bar window starts at row 1
             b.close[1000] = 11.0;
             return b.table();
         },
         {1000},
         995},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<BaseStrategy> s = c.make();
        const Table t = c.table();
        // Passing c.from keeps the long sessions affordable: a start at 1090 of 1100 rows leaves
        // ten prefixes to compute.
        EXPECT_EQ(disagreements(*s, t, c.from), c.differ);
    }
}


// ---- The history window --------------------------------------------------------------------

// Two PSX sessions of one-minute bars, 09:15 to 15:29 in Karachi (375 bars
// each), as the engine hands them: aware UTC stamps under `timestamp`. The
// close walks deterministically; the second session opens 2 % above the
// first one's last close.
Table two_psx_sessions_of_minutes() {
    Bars b;
    // A fixed start value makes the walk the same on each run. The state is unsigned, so the
    // multiplication wraps around by definition and does not overflow.
    std::uint64_t state = 20250127;
    long price = 10'000;  // paisa
    for (int k = 0; k < 750; ++k) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Reduces some bits of the state to 0..40 and shifts them to -20..20, the change of the
        // close in paisa.
        const long step = static_cast<long>((state >> 33) % 41) - 20;
        // Applied before the open is read, so the jump lies between the first session's last close
        // and the second one's open. For example 10,000 becomes 10,200. At 2 % it exceeds the gap
        // template's default threshold of 1.5.
        if (k == 375) price += price / 50;
        const long open = price;
        // Prices are whole paisa until they are stored, and the floor of 500 keeps them positive
        // however the walk goes.
        price = std::max(500L, price + step);
        // The high and low reach 0 to 3 paisa beyond the open and close, so the low never exceeds
        // either price and the high never falls below them.
        const long wick = static_cast<long>((state >> 45) % 4);
        // k / 375 is an integer division that picks the day, and k % 375 is the minute within it.
        // 04:15Z is 09:15 in Karachi, and minute 374 is 15:29.
        b.add(DateTime::utc(2025, 1, 27 + k / 375, 4, 15) + core::Duration(minutes(k % 375)), price / 100.0,
              (std::max(open, price) + wick) / 100.0, (std::min(open, price) - wick) / 100.0, open / 100.0,
              static_cast<double>(100 + (state >> 40) % 900));
    }
    Table t = b.table();
    t.rename_column("ts", "timestamp");
    return t;
}

// The templates say they bound their own history window: where a session is
// shorter than the live feed's window (a PSX session of one-minute bars is),
// each answers the same over every bar so far as over the bars paper trading
// hands it, at every bar. Two sessions run past the window; a session (375
// bars) fits inside it.
TEST(IntradayWindow, EachTemplateAnswersOverTheLiveWindowAsOverEveryBar) {
    constexpr auto kLiveWindow = static_cast<std::size_t>(norvik::data::bar_stream_feed::kMaxBarHistory);
    const Table bars = two_psx_sessions_of_minutes();
    // States at compile time what the test rests on. If the feed's limit moves out of the span
    // between the two counts, the build stops here instead of the test quietly checking less.
    static_assert(375 < kLiveWindow && 750 > kLiveWindow, "a session fits in the window, two do not");
    ASSERT_EQ(bars.num_rows(), 750u);
    struct Case {
        std::shared_ptr<BaseStrategy> strategy;
        bool acts_past_the_window;  // a gap acts only on a session's first bar (375)
    };
    // Defaults and an alternative setting for each template. The gap template's one chance is bar
    // 375, where 376 rows are loaded, and that does not exceed a window larger than 375.
    const Case cases[] = {
        {std::make_shared<OpeningRangeBreakoutStrategy>(), true},
        {std::make_shared<OpeningRangeBreakoutStrategy>(OpeningRangeBreakoutStrategy::Params{.direction = "short"}),
         true},
        {std::make_shared<GapStrategy>(), false},
        {std::make_shared<GapStrategy>(GapStrategy::Params{.trade_fade = true}), false},
        {std::make_shared<VWAPIntradayStrategy>(), true},
        {std::make_shared<VWAPIntradayStrategy>(VWAPIntradayStrategy::Params{.threshold_pct = 0.2,
                                                                             .direction = "trend"}),
         true},
        {std::make_shared<TimeOfDayMomentumStrategy>(), true},
        {std::make_shared<TimeOfDayMomentumStrategy>(TimeOfDayMomentumStrategy::Params{.direction = "short"}), true},
    };
    for (const Case& c : cases) {
        BaseStrategy& s = *c.strategy;
        SCOPED_TRACE(s.repr());
        EXPECT_TRUE(s.bounds_own_history_window());
        // The counters keep the comparison from passing idly: two paths that answered HOLD
        // throughout would agree as well.
        std::size_t acted = 0;
        std::size_t acted_past_window = 0;
        for (std::size_t k = 0; k < bars.num_rows(); ++k) {
            const std::size_t end = k + 1;
            const std::string over_every_bar = s.generate_signal("X", bars.head(end));
            // The slice ends at the same bar and reaches back at most one window. The condition is
            // needed because the numbers are unsigned: subtracting a larger window from `end`
            // would wrap to a huge start.
            const std::string over_live_window =
                s.generate_signal("X", bars.slice(end > kLiveWindow ? end - kLiveWindow : 0, end));
            EXPECT_EQ(over_every_bar, over_live_window) << "bar " << k;
            if (over_every_bar != "HOLD") {
                ++acted;
                if (end > kLiveWindow) ++acted_past_window;
            }
        }
        EXPECT_GT(acted, 0u);
        // Asks for a signal at a bar where the window has already dropped old rows, which is where
        // the two answers could come apart.
        if (c.acts_past_the_window) {
            EXPECT_GT(acted_past_window, 0u);
        }
    }
}

}  // namespace
}  // namespace norvik::trader_core::strategies::intraday
