// IntrabarReplayEngine over an injected 1-minute source.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/backtesting/intrabar.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::backtesting::intrabar {
namespace {

using core::Date;
using core::DateTime;
using data::sources::BarTables;
using utils::logger::kLogLineName;
using utils::logger::LogCapture;

// One scripted row. The volume is a whole number because the fill caps are derived from it.
struct Minute {
    std::string datetime;
    double open, high, low, close;
    std::int64_t volume;
};

// Splits rows into the columns a minute source delivers, keeping their order. There is no "ts"
// column here: the engine adds it when loading.
core::Table minutes(const std::vector<Minute>& rows) {
    std::vector<std::string> dt;
    std::vector<double> o, h, l, c;
    std::vector<std::int64_t> v;
    for (const Minute& m : rows) {
        dt.push_back(m.datetime);
        o.push_back(m.open);
        h.push_back(m.high);
        l.push_back(m.low);
        c.push_back(m.close);
        v.push_back(m.volume);
    }
    return core::Table{{"datetime", core::Column::texts(dt)}, {"open", core::Column::reals(o)},
                       {"high", core::Column::reals(h)},     {"low", core::Column::reals(l)},
                       {"close", core::Column::reals(c)},    {"volume", core::Column::ints(v)}};
}

// Flat minutes at 100.0 from hh:mm on 2025-10-21, volume 1000.
std::vector<Minute> flat_minutes(int hour, int minute, int count, const char* day = "2025-10-21") {
    // The minute may run past 59 and is carried into the hour: starting at 09:58, the third row
    // has m = 60 and becomes 10:00. There is no carry into the next day, so a run must end before
    // midnight.
    std::vector<Minute> out;
    for (int i = 0; i < count; ++i) {
        const int m = minute + i;
        char text[32];
        std::snprintf(text, sizeof text, "%sT%02d:%02d:00", day, hour + m / 60, m % 60);
        out.push_back({text, 100.0, 100.0, 100.0, 100.0, 1000});
    }
    return out;
}

// A naive stamp in October 2025, which the engine reads as UTC.
DateTime at(int day, int hour, int minute) { return DateTime::naive(2025, 10, day, hour, minute); }

// First date with minute data. A window starting on it is covered, one starting the day before is
// not.
const Date kCoverage = Date::from_ymd(2025, 10, 20);
// One outage, with both its first and its last day counted as missing.
const std::vector<GapRange> kGaps = {{Date::from_ymd(2025, 11, 10), Date::from_ymd(2025, 11, 12)}};

// The arguments of one request as the source saw them, so a test can check how the engine formats
// its dates and interval.
struct Call {
    std::vector<std::string> symbols;
    std::string start, end, interval;
};

// A source answering from a script of tables, recording its calls.
class FakeSource {
public:
    // A list and not a map, because the order matters: the load failure test needs ABC to be
    // converted before the bad table. The script stays in place for further loads until a test
    // replaces it.
    std::vector<std::pair<std::string, core::Table>> next;
    std::vector<Call> calls;
    bool fail = false;

    // The returned function holds a pointer to this object, so changes to next and fail take
    // effect at the following load, and the object must stay where it is while the function is in
    // use.
    MinuteSource fn() {
        return [this](const std::vector<std::string>& symbols, const std::string& start, const std::string& end,
                      const std::string& interval) {
            // Recorded before the failure check, so a request that fails is in the list as well.
            calls.push_back({symbols, start, end, interval});
            if (fail) throw std::runtime_error("connection refused");
            BarTables out;
            // The scripted tables are returned whatever symbols were asked for, which lets a test
            // deliver a table the engine did not request.
            for (const auto& [symbol, table] : next) out.add(symbol, table);
            return out;
        };
    }
};

// gtest builds a new fixture for each test, so loaded rows and the record of warnings already
// given do not carry over from one test to another.
class Replay : public ::testing::Test {
protected:
    IntrabarReplayEngine engine_{kGaps, kCoverage, source_.fn()};
    FakeSource source_;

    // Sets the script and loads in one step, but requests only ABC. Tests that request other
    // symbols call the engine's own load.
    void load(std::vector<std::pair<std::string, core::Table>> tables, int first_day = 21, int last_day = 21) {
        source_.next = std::move(tables);
        engine_.load({"ABC"}, Date::from_ymd(2025, 10, first_day), Date::from_ymd(2025, 10, last_day));
    }
    // A missing window becomes an empty list, so a failed lookup shows as a difference between
    // lists. The values are copied because the span only refers to the table's data, and the table
    // is often a temporary.
    std::vector<DateTime> stamps(const std::optional<core::Table>& t) {
        if (!t) return {};
        auto span = t->column("ts").datetimes();
        return {span.begin(), span.end()};
    }
};

// The engine is declared before the source it holds a function of; the
// function is called only from load, when both live.

TEST_F(Replay, WindowsAreHalfOpenOverNaiveUtcStamps) {
    // Ten minutes, 09:28 to 09:37, so the windows below have rows outside them on both sides.
    auto rows = flat_minutes(9, 28, 10);
    std::reverse(rows.begin(), rows.end());  // stored sorted whatever the source's order
    load({{"ABC", minutes(rows)}});
    ASSERT_EQ(source_.calls.size(), 1u);
    EXPECT_EQ(source_.calls[0].symbols, std::vector<std::string>{"ABC"});
    // Dates reach the source as plain ISO text without a time of day.
    EXPECT_EQ(source_.calls[0].start, "2025-10-21");
    EXPECT_EQ(source_.calls[0].end, "2025-10-21");
    EXPECT_EQ(source_.calls[0].interval, "1m");
    EXPECT_TRUE(engine_.globally_available());

    // The 09:30 row is included and the 09:35 row is not, so adjoining windows never share a
    // minute.
    const auto window = engine_.get_subbars("ABC", at(21, 9, 30), at(21, 9, 35));
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(stamps(window), (std::vector<DateTime>{at(21, 9, 30), at(21, 9, 31), at(21, 9, 32), at(21, 9, 33),
                                                     at(21, 9, 34)}));
    // The source's columns stay in their order and "ts" is appended after them.
    EXPECT_EQ(window->column_names(),
              (std::vector<std::string>{"datetime", "open", "high", "low", "close", "volume", "ts"}));
    // Zoned bounds are converted first.
    EXPECT_EQ(stamps(engine_.get_subbars("ABC", DateTime::from_iso("2025-10-21T14:36:00+05:00"),
                                         DateTime::from_iso("2025-10-21T14:38:00+05:00"))),
              (std::vector<DateTime>{at(21, 9, 36), at(21, 9, 37)}));
}

TEST_F(Replay, DatetimeTextWithAnOffsetIsReadAsUtc) {
    // 14:30 at +05:00 is 09:30 UTC. The second row is marked with Z, so one table may mix offsets.
    load({{"ABC", minutes({{"2025-10-21T14:30:00+05:00", 10, 11, 9, 10, 5}, {"2025-10-21T09:31:00Z", 10, 11, 9, 10, 5}})}});
    EXPECT_EQ(stamps(engine_.get_subbars("ABC", at(21, 9, 30), at(21, 9, 32))),
              (std::vector<DateTime>{at(21, 9, 30), at(21, 9, 31)}));
}

TEST_F(Replay, AvailabilityFollowsCoverageAndOutages) {
    // No symbol is available until a load has completed, even for a window well inside the
    // coverage.
    EXPECT_FALSE(engine_._available_for_window("ABC", at(21, 9, 30), at(21, 9, 35)));  // before any load
    source_.next = {{"ABC", minutes(flat_minutes(9, 30, 5))}};
    // Only five minutes of 21 October are loaded, yet windows on other days count as available
    // below. Availability looks at the symbol, the coverage start and the outages, not at whether
    // the window has rows.
    engine_.load({"ABC"}, Date::from_ymd(2025, 10, 21), Date::from_ymd(2025, 10, 21));
    struct Case {
        const char* what;
        const char* symbol;
        DateTime start, end;
        bool available;
    };
    // The dates at both ends of a window are tested. 04:00 at +05:00 on the 20th is 23:00 UTC on
    // the 19th and falls before the coverage. A window ending at 00:00 on 10 November is refused
    // although its end is open, because the end's date is already in the outage. The symbol must
    // match in letter case.
    const Case cases[] = {
        {"inside coverage", "ABC", at(21, 9, 30), at(21, 9, 35), true},
        {"starts the day before coverage", "ABC", at(19, 23, 0), at(20, 1, 0), false},
        {"starts on the coverage date", "ABC", at(20, 0, 0), at(20, 1, 0), true},
        {"UTC date of a zoned start is the 19th", "ABC", DateTime::from_iso("2025-10-20T04:00:00+05:00"),
         at(20, 1, 0), false},
        {"ends at 00:00 of the outage's first day", "ABC", DateTime::naive(2025, 11, 9),
         DateTime::naive(2025, 11, 10), false},
        {"inside the outage", "ABC", DateTime::naive(2025, 11, 11, 9), DateTime::naive(2025, 11, 11, 10), false},
        {"on its last day", "ABC", DateTime::naive(2025, 11, 12, 9), DateTime::naive(2025, 11, 12, 10), false},
        {"the day after it", "ABC", DateTime::naive(2025, 11, 13), DateTime::naive(2025, 11, 13, 10), true},
        {"a symbol never loaded", "XYZ", at(21, 9, 30), at(21, 9, 35), false},
        {"lower case", "abc", at(21, 9, 30), at(21, 9, 35), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine_._available_for_window(c.symbol, c.start, c.end), c.available) << c.what;
    }
}

TEST_F(Replay, AnEmptyWindowInsideCoverageWarnsOncePerSymbolAndUtcDay) {
    load({{"ABC", minutes(flat_minutes(9, 30, 5))}});
    // Starts after the load, so the list holds only what the lookups write.
    LogCapture capture;
    EXPECT_FALSE(engine_.get_subbars("ABC", at(21, 11, 0), at(21, 11, 5)).has_value());
    // Same symbol and same UTC day as the lookup before, so it finds nothing but stays silent. The
    // 22nd is a new day and warns again.
    EXPECT_FALSE(engine_.get_subbars("ABC", at(21, 12, 0), at(21, 12, 5)).has_value());
    EXPECT_FALSE(engine_.get_subbars("ABC", at(22, 9, 30), at(22, 9, 35)).has_value());
    EXPECT_FALSE(engine_.get_subbars("abc", at(23, 9, 30), at(23, 9, 35)).has_value());  // no warning
    EXPECT_FALSE(engine_.get_subbars("ABC", at(19, 9, 30), at(19, 9, 35)).has_value());  // before coverage
    // Comparing the whole list also proves that the repeated, the lower-case and the pre-coverage
    // lookups wrote nothing. The square and round brackets in the text show the half-open window.
    EXPECT_EQ(capture.texts_of(kLogLineName),
              (std::vector<std::string>{
                  "[intrabar] No 1-minute rows for ABC in [2025-10-21 11:00:00, 2025-10-21 11:05:00) despite being "
                  "inside intraday coverage -- falling back to outer-bar OHLC for this window.",
                  "[intrabar] No 1-minute rows for ABC in [2025-10-22 09:30:00, 2025-10-22 09:35:00) despite being "
                  "inside intraday coverage -- falling back to outer-bar OHLC for this window."}));
}

TEST_F(Replay, ALoadOfEmptyTablesMakesTheEngineAvailableButNotItsSymbols) {
    // Starts before the load, so a message from the load itself would be caught as well.
    LogCapture capture;
    load({{"ABC", minutes({})}});
    // A completed load is enough for the engine as a whole, while a symbol counts only once it has
    // rows. That is also why the lookup below gives no warning: ABC is not available at all.
    EXPECT_TRUE(engine_.globally_available());
    EXPECT_FALSE(engine_._available_for_window("ABC", at(21, 9, 30), at(21, 9, 35)));
    EXPECT_FALSE(engine_.get_subbars("ABC", at(21, 9, 30), at(21, 9, 35)).has_value());
    EXPECT_TRUE(capture.texts_of(kLogLineName).empty());
}

TEST_F(Replay, ALaterLoadReplacesOnlyTheSymbolsItReturnsRowsFor) {
    source_.next = {{"ABC", minutes(flat_minutes(9, 30, 5))}, {"XYZ", minutes(flat_minutes(9, 30, 5))}};
    engine_.load({"ABC", "XYZ"}, Date::from_ymd(2025, 10, 21), Date::from_ymd(2025, 10, 21));
    // The second answer has new rows for ABC and an empty table for XYZ, which must not wipe what
    // XYZ already has.
    source_.next = {{"ABC", minutes(flat_minutes(9, 30, 5, "2025-10-23"))}, {"XYZ", minutes({})}};
    engine_.load({"ABC", "XYZ"}, Date::from_ymd(2025, 10, 23), Date::from_ymd(2025, 10, 23));

    LogCapture capture;
    // ABC's rows of the 21st are gone, since a load replaces a symbol's table and does not merge
    // into it. The lookup is still inside the coverage, and so it is the one that causes the
    // single warning counted below.
    EXPECT_FALSE(engine_.get_subbars("ABC", at(21, 9, 30), at(21, 9, 35)).has_value());
    EXPECT_EQ(stamps(engine_.get_subbars("ABC", at(23, 9, 30), at(23, 9, 32))),
              (std::vector<DateTime>{at(23, 9, 30), at(23, 9, 31)}));
    EXPECT_EQ(stamps(engine_.get_subbars("XYZ", at(21, 9, 30), at(21, 9, 32))),
              (std::vector<DateTime>{at(21, 9, 30), at(21, 9, 31)}));
    EXPECT_EQ(capture.texts_of(kLogLineName).size(), 1u);
}

TEST_F(Replay, LoadFailures) {
    source_.fail = true;
    EXPECT_THROW(engine_.load({"ABC"}, Date::from_ymd(2025, 10, 21), Date::from_ymd(2025, 10, 21)),
                 std::runtime_error);
    // The engine becomes available only when a load has run to its end.
    EXPECT_FALSE(engine_.globally_available());

    // A table that cannot be converted: the ones before it stay, the engine
    // stays unavailable.
    source_.fail = false;
    EXPECT_THROW(load({{"ABC", minutes(flat_minutes(9, 30, 5))}, {"BAD", minutes({{"not a time", 1, 1, 1, 1, 1}})}}),
                 ValueError);
    EXPECT_FALSE(engine_.globally_available());
    source_.next = {};
    // An empty load succeeds and makes the engine available. ABC is then usable although its rows
    // came from the load that failed, which shows that the failure did not roll them back.
    engine_.load({}, Date::from_ymd(2025, 10, 21), Date::from_ymd(2025, 10, 21));
    EXPECT_TRUE(engine_._available_for_window("ABC", at(21, 9, 30), at(21, 9, 35)));

    // An engine can be built with an empty source function; the error comes only when load needs
    // it.
    IntrabarReplayEngine without_source(kGaps, kCoverage, MinuteSource{});
    // Caught by hand because the message is checked too. ADD_FAILURE covers the case where nothing
    // is thrown.
    try {
        without_source.load({"ABC"}, Date::from_ymd(2025, 10, 21), Date::from_ymd(2025, 10, 21));
        ADD_FAILURE() << "no error";
    } catch (const DataProviderError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot load 1-minute intrabar reference data"), std::string::npos);
    }
}

// ---- Entries -----------------------------------------------------------------------------

OuterBar session(int day, double o, double h, double l, double c) {
    // The last field is the stamp for fills decided on the outer bar. It is midnight here, so such
    // a fill cannot be mistaken for one from the 09:30 minute.
    return OuterBar{at(day, 9, 30), at(day, 15, 30), o, h, l, c, DateTime::naive(2025, 10, day)};
}

// Takes the times from flat_minutes and overwrites the rest, so row i stands at 09:30 plus i
// minutes. Tests rely on this when they name the minute of a fill.
std::vector<Minute> scripted(std::initializer_list<std::tuple<double, double, double, double, std::int64_t>> rows) {
    std::vector<Minute> out = flat_minutes(9, 30, static_cast<int>(rows.size()));
    std::size_t i = 0;
    for (auto [o, h, l, c, v] : rows) {
        out[i] = {out[i].datetime, o, h, l, c, v};
        ++i;
    }
    return out;
}

TEST_F(Replay, WithoutMinuteDataTheOuterBarFillsTheWholeQuantityOnce) {
    const EntryResolution r = engine_.resolve_entry_order(
        {.symbol = "ABC", .order_kind = "BUY_LIMIT", .limit_price = 99.0, .remaining_qty = 500,
         .use_volume_caps = true, .participation_rate = 0.1},
        session(21, 100.0, 101.0, 98.0, 100.5));
    // The low of 98.0 reaches the limit of 99.0 and the open is above it, so the fill is at the
    // limit. The cap has no effect: an outer bar has no volume to take a share of, and all 500
    // fill at once.
    EXPECT_EQ(r.fills, (std::vector<FillEvent>{{99.0, 500, DateTime::naive(2025, 10, 21), ""}}));
    EXPECT_FALSE(r.stop_triggered);
}

TEST_F(Replay, NothingToBuyReadsNoDataAndKeepsTheFlag) {
    load({{"ABC", minutes(flat_minutes(9, 30, 5))}});
    LogCapture capture;
    // Inside the coverage but without rows, so a lookup would log a warning. The empty log at the
    // end proves that none was made.
    const OuterBar empty_window{at(21, 11, 0), at(21, 11, 5), 100, 100, 100, 100, at(21, 11, 0)};
    // The bar's high equals the trigger of 100.0 and would set the flag if the order were
    // examined. With nothing to buy, it must come back as it went in.
    for (bool flag : {false, true}) {
        const EntryResolution r = engine_.resolve_entry_order(
            {.symbol = "ABC", .order_kind = "BUY_STOP_LIMIT", .limit_price = 101.0, .stop_trigger_price = 100.0,
             .stop_triggered = flag, .remaining_qty = 0},
            empty_window);
        EXPECT_TRUE(r.fills.empty());
        EXPECT_EQ(r.stop_triggered, flag);
    }
    EXPECT_TRUE(capture.texts_of(kLogLineName).empty());
}

TEST_F(Replay, StopLimitEntries) {
    load({{"ABC", minutes(scripted({{49.0, 49.5, 48.5, 49.2, 1000},     // 09:30 below the trigger
                                     {49.0, 50.2, 48.5, 50.0, 300},      // 09:31 triggers at 50
                                     {50.1, 50.4, 49.9, 50.3, 1000},     // 09:32 plain limit
                                     {50.2, 50.3, 50.0, 50.1, 1000}}))}});
    const OuterBar bar{at(21, 9, 30), at(21, 9, 34), 49.0, 50.4, 48.5, 50.1, at(21, 9, 30)};
    // The order is changed step by step and resolved again against the same rows. The engine hands
    // the trigger state back in the result, so the order's own flag stays false until a test sets
    // it.
    EntryOrder order{.symbol = "ABC", .order_kind = "BUY_STOP_LIMIT", .limit_price = 50.5,
                     .stop_trigger_price = 50.0, .remaining_qty = 100, .use_volume_caps = true,
                     .participation_rate = 0.1};

    // Never at a price from before the trigger: 50.0, not the 49.0 open.
    EntryResolution r = engine_.resolve_entry_order(order, bar);
    // 09:30 has a high of 49.5 and does not trigger. 09:31 does and fills 0.1 * 300 = 30 at the
    // trigger price. 09:32 opens at 50.1, within the limit of 50.5, and takes the remaining 70 at
    // that open.
    EXPECT_EQ(r.fills, (std::vector<FillEvent>{{50.0, 30, at(21, 9, 31), ""}, {50.1, 70, at(21, 9, 32), ""}}));
    EXPECT_TRUE(r.stop_triggered);

    // A high equal to the trigger triggers it.
    order.stop_trigger_price = 50.2;
    r = engine_.resolve_entry_order(order, bar);
    ASSERT_FALSE(r.fills.empty());
    // 09:31 has a high of exactly 50.2, and the fill price follows the trigger up to 50.2.
    EXPECT_EQ(r.fills[0], (FillEvent{50.2, 30, at(21, 9, 31), ""}));

    // Triggered where the first price after the trigger (49.5) is above the
    // limit: no fill on that row.
    order.stop_trigger_price = 49.5;
    // 09:30 now triggers with its high of 49.5. Its low of 48.5 is under the limit of 49.2, but it
    // may have come before the trigger, so it cannot be used for a fill.
    order.limit_price = 49.2;
    order.use_volume_caps = false;
    r = engine_.resolve_entry_order(order, bar);
    EXPECT_EQ(r.fills, (std::vector<FillEvent>{{49.0, 100, at(21, 9, 31), ""}}));  // next minute, as a limit
    EXPECT_TRUE(r.stop_triggered);
    // Below each low in the window (the lowest is 48.5), so nothing fills. The flag still comes
    // back true, because the caller needs it to treat the order as a plain limit in the next bar.
    order.limit_price = 48.4;
    r = engine_.resolve_entry_order(order, bar);
    EXPECT_TRUE(r.fills.empty());
    EXPECT_TRUE(r.stop_triggered);

    // Already triggered in an earlier bar: a plain limit from the first minute.
    order = {.symbol = "ABC", .order_kind = "BUY_STOP_LIMIT", .limit_price = 50.5, .stop_trigger_price = 60.0,
             .stop_triggered = true, .remaining_qty = 10};
    r = engine_.resolve_entry_order(order, bar);
    // The trigger of 60.0 lies above all prices here and is no longer consulted. The first open of
    // 49.0 is better than the limit and becomes the price.
    EXPECT_EQ(r.fills, (std::vector<FillEvent>{{49.0, 10, at(21, 9, 30), ""}}));

    // No trigger price: never fills, never triggers.
    order = {.symbol = "ABC", .order_kind = "BUY_STOP_LIMIT", .limit_price = 50.5, .remaining_qty = 10};
    r = engine_.resolve_entry_order(order, bar);
    EXPECT_TRUE(r.fills.empty());
    EXPECT_FALSE(r.stop_triggered);
}

TEST_F(Replay, VolumeCapsSpreadAFillOverMinutes) {
    load({{"ABC", minutes(scripted({{100, 100, 99, 99, 400},     // cap 40
                                     {100, 100, 99, 99, 5},       // cap 0: no event, walk goes on
                                     {99, 99, 98, 98, 900},       // cap 90
                                     {98, 98, 97, 97, 2000},      // cap 200, 70 left
                                     {97, 97, 96, 96, 2000}}))}});
    const OuterBar bar{at(21, 9, 30), at(21, 9, 35), 100, 100, 96, 96, at(21, 9, 30)};
    const EntryResolution r = engine_.resolve_entry_order(
        {.symbol = "ABC", .order_kind = "BUY_LIMIT", .limit_price = 99.5, .remaining_qty = 200,
         .use_volume_caps = true, .participation_rate = 0.1},
        bar);
    // 200 - 40 leaves 160, less 90 leaves 70, and the walk ends before the last row. In the first
    // minute the open of 100 is above the limit, so the price is 99.5; later minutes open below it
    // and fill at their open. The second minute's 0.1 * 5 = 0.5 shares rounds down to none.
    EXPECT_EQ(r.fills, (std::vector<FillEvent>{{99.5, 40, at(21, 9, 30), ""},
                                               {99.0, 90, at(21, 9, 32), ""},
                                               {98.0, 70, at(21, 9, 33), ""}}));
}

// ---- Brackets ----------------------------------------------------------------------------

TEST_F(Replay, BracketLegsAndTheSameMinuteConflict) {
    // 09:30 reaches both legs (stop 95, target 105) and closes flat; 09:31
    // reaches both and closes down.
    load({{"ABC", minutes(scripted({{100, 106, 94, 100, 1000}, {100, 106, 94, 99, 1000}}))}});
    // The label in leg tells the two exits apart, and each fills at the price of its own leg.
    struct Case {
        const char* conflict;
        int minute;
        const char* leg;
        double price;
    };
    // Under OPEN_TO_CLOSE_DIRECTION a minute that closes at or above its open takes the profit:
    // 09:30 closes at 100, equal to its open. 09:31 closes at 99 and takes the stop instead.
    const Case cases[] = {
        {"OPEN_TO_CLOSE_DIRECTION", 30, "TP", 105.0},
        {"STOP_LOSS_FIRST", 30, "SL", 95.0},
        {"", 30, "SL", 95.0},
        {"OPEN_TO_CLOSE_DIRECTION", 31, "SL", 95.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.conflict) + " " + std::to_string(c.minute));
        // The outer bar spans a single minute, so each case is decided by just one of the two
        // rows.
        const OuterBar bar{at(21, 9, c.minute), at(21, 9, c.minute + 1), 100, 106, 94, 100, at(21, 9, c.minute)};
        const auto events = engine_.resolve_bracket_exit(
            {.symbol = "ABC", .sl_price = 95.0, .tp_price = 105.0, .remaining_qty = 10,
             .same_minute_conflict = c.conflict},
            bar);
        EXPECT_EQ(events, (std::vector<FillEvent>{{c.price, 10, at(21, 9, c.minute), c.leg}}));
    }
    // Without data the outer bar decides; a NaN close counts as no close.
    const OuterBar no_data{at(22, 9, 30), at(22, 15, 30), 100, 106, 94, std::nan(""), at(22, 0, 0)};
    // XYZ was never loaded, so the outer bar is used, and it reaches both legs. With a NaN close
    // no direction can be told, so the stop wins even under OPEN_TO_CLOSE_DIRECTION. The fill
    // bears the bar's own stamp of 00:00.
    EXPECT_EQ(engine_.resolve_bracket_exit({.symbol = "XYZ", .sl_price = 95.0, .tp_price = 105.0,
                                            .remaining_qty = 10, .same_minute_conflict = "OPEN_TO_CLOSE_DIRECTION"},
                                           no_data),
              (std::vector<FillEvent>{{95.0, 10, at(22, 0, 0), "SL"}}));
    // No leg: nothing, even where data exist.
    EXPECT_TRUE(engine_.resolve_bracket_exit({.symbol = "ABC", .remaining_qty = 10},
                                             OuterBar{at(21, 9, 30), at(21, 9, 32), 100, 106, 94, 100, at(21, 9, 30)})
                    .empty());
}

TEST_F(Replay, APartialStopLossDisarmsTheTakeProfit) {
    load({{"ABC", minutes(scripted({{100, 101, 94, 95, 300},      // SL, cap 30
                                     {100, 106, 100, 105, 5000},  // TP reachable but disarmed
                                     {96, 97, 93, 94, 5000}}))}});  // SL again for the rest
    // 100 shares are held and the first minute's cap is 0.1 * 300 = 30, so the stop can sell only
    // part and 70 remain open.
    const auto events = engine_.resolve_bracket_exit(
        {.symbol = "ABC", .sl_price = 95.0, .tp_price = 105.0, .remaining_qty = 100, .use_volume_caps = true,
         .participation_rate = 0.1},
        OuterBar{at(21, 9, 30), at(21, 9, 33), 100, 106, 93, 94, at(21, 9, 30)});
    // At 09:31 the high of 106 passes the target, but once the stop has begun to sell, the rest
    // may leave only through the stop. The low of 100 does not reach 95.0, so nothing happens
    // until 09:32, where the cap of 500 covers the remaining 70.
    EXPECT_EQ(events, (std::vector<FillEvent>{{95.0, 30, at(21, 9, 30), "SL"}, {95.0, 70, at(21, 9, 32), "SL"}}));
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::intrabar
