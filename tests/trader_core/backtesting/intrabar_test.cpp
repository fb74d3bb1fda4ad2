// Fill rules, volume cap, naive UTC conversion, gap indices and the interval
// table.

#include "norvik/trader_core/backtesting/intrabar.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::intrabar {
namespace {

using core::Date;
using core::DateTime;
// Used in two roles with different outcomes: as a bar's volume it switches the cap off, as a cap
// rate it makes apply_volume_cap throw.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A miss is an empty optional, which compares unequal to every price, 0 included.
constexpr std::optional<double> kNoFill = std::nullopt;

TEST(IntrabarFillRules, TouchTestsAndPrices) {
    struct Case {
        const char* rule;
        std::optional<double> got;
        std::optional<double> expected;
    };
    // Arguments run open, then the bar's extreme on the side that triggers (low for a limit buy or
    // a sell stop, high for a limit sell or a buy stop), then the stop before the limit. An open
    // already past a limit fills at the open: 9.7 against a buy limit of 9.8 gives 9.7. A
    // stop-market sell that opens at 9.0 under its stop of 9.5 takes the worse 9.0. A stop-limit
    // sell opening at 99.0 under its limit of 99.5 gets nothing.
    const Case cases[] = {
        {"limit buy below open", _limit_buy_fill(10.0, 9.5, 9.8), 9.8},
        {"limit buy opened below limit", _limit_buy_fill(9.7, 9.5, 9.8), 9.7},
        {"limit buy touched", _limit_buy_fill(10.0, 9.8, 9.8), 9.8},
        {"limit buy missed", _limit_buy_fill(10.0, 9.9, 9.8), kNoFill},
        {"limit sell opened above", _limit_sell_fill(10.4, 10.6, 10.2), 10.4},
        {"limit sell reached", _limit_sell_fill(10.0, 10.3, 10.2), 10.2},
        {"limit sell touched", _limit_sell_fill(10.0, 10.2, 10.2), 10.2},
        {"limit sell missed", _limit_sell_fill(10.0, 10.1, 10.2), kNoFill},
        {"stop sell opened below", _stop_market_sell_fill(9.0, 8.5, 9.5), 9.0},
        {"stop sell reached", _stop_market_sell_fill(10.0, 9.4, 9.5), 9.5},
        {"stop sell missed", _stop_market_sell_fill(10.0, 9.6, 9.5), kNoFill},
        {"stop-limit sell", _stop_limit_sell_fill(101.0, 99.8, 100.0, 99.5), 99.5},
        {"stop-limit sell opened below limit", _stop_limit_sell_fill(99.0, 95.0, 100.0, 99.5), kNoFill},
        {"stop-limit sell not triggered", _stop_limit_sell_fill(101.0, 100.5, 100.0, 99.5), kNoFill},
        {"stop-limit buy", _stop_limit_buy_fill(49.0, 51.0, 50.0, 50.5), 50.5},
        {"stop-limit buy opened above limit", _stop_limit_buy_fill(51.0, 52.0, 50.0, 50.5), kNoFill},
        {"stop-limit buy not triggered", _stop_limit_buy_fill(49.0, 49.9, 50.0, 50.5), kNoFill},
    };
    // Exact comparison of doubles works here because each expected fill is one of the prices
    // passed in, not a computed value.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.rule;
}

TEST(IntrabarFillRules, VolumeCap) {
    struct Case {
        std::int64_t remaining;
        std::optional<double> volume;
        bool use_caps;
        double rate;
        std::int64_t expected;
    };
    // The cap is volume times rate, compared with what remains: 850 * 0.1 = 85 limits 500 but not
    // 50, and 5 * 0.1 = 0.5 leaves 0. A missing, NaN, zero or negative volume means no cap at all,
    // whereas a zero or negative rate means nothing may fill.
    const Case cases[] = {
        {500, 850.0, true, 0.1, 85},
        {50, 850.0, true, 0.1, 50},
        {500, 5.0, true, 0.1, 0},
        {500, 850.0, false, 0.1, 500},
        {500, std::nullopt, true, 0.1, 500},
        {500, kNaN, true, 0.1, 500},
        {500, 0.0, true, 0.1, 500},
        {500, -10.0, true, 0.1, 500},
        {500, 850.0, true, 0.0, 0},
        {500, 850.0, true, -0.1, 0},
        {0, std::nullopt, true, 0.1, 0},     // the early return hands back what it got
        {-5, 850.0, false, 0.1, -5},
        {-5, 850.0, true, 0.1, 0},           // only the capped path floors at 0
        {500, std::numeric_limits<double>::infinity(), true, 0.1, 500},
    };
    for (const Case& c : cases) {
        // The trace prints -1 for a missing volume, since an empty optional must not be
        // dereferenced.
        SCOPED_TRACE(::testing::Message() << c.remaining << " " << (c.volume ? *c.volume : -1.0) << " "
                                          << c.use_caps << " " << c.rate);
        EXPECT_EQ(apply_volume_cap(c.remaining, c.volume, c.use_caps, c.rate), c.expected);
    }
    // The volume is usable and caps are on, so the rate is really needed; a NaN there is an error,
    // not a reason to skip the cap.
    EXPECT_THROW(apply_volume_cap(500, 850.0, true, kNaN), ValueError);
}

TEST(IntrabarNaiveUtc, ZonedValuesMoveToUtcAndNaiveOnesStay) {
    const DateTime naive = DateTime::naive(2025, 10, 20, 14, 30);
    EXPECT_EQ(_to_naive_utc(DateTime::from_iso("2025-10-20T14:30:00+05:00")), DateTime::naive(2025, 10, 20, 9, 30));
    EXPECT_EQ(_to_naive_utc(naive), naive);
    EXPECT_EQ(_to_naive_utc("2025-10-20T14:30:00+05:00"), DateTime::naive(2025, 10, 20, 9, 30));
    EXPECT_EQ(_to_naive_utc("2025-10-20 14:30:00"), naive);
    // The shift can change the date: 02:00 less five hours is 21:00 on the day before.
    EXPECT_EQ(_to_naive_utc("2025-10-20T02:00:00+05:00"), DateTime::naive(2025, 10, 19, 21, 0));
    // A bare date becomes its midnight, with no zone applied.
    EXPECT_EQ(_to_naive_utc(Date::from_ymd(2025, 10, 20)), DateTime::naive(2025, 10, 20));
    // The clock reading needs no shift here, but the value must still lose its zone.
    EXPECT_TRUE(_to_naive_utc(DateTime::utc(2025, 10, 20, 9, 30)).is_naive());
    EXPECT_THROW(_to_naive_utc("yesterday"), ValueError);
}

// Builds one 10:00 bar for each listed day of June 2026, in list order. A repeated day gives
// several bars on one date, and a bar's position in the list is the row index the gap tests
// expect.
core::Table bars_on_days(std::initializer_list<int> days) {
    std::vector<DateTime> ts;
    for (int d : days) ts.push_back(DateTime::naive(2026, 6, d, 10, 0));
    return core::Table{{"ts", core::Column::datetimes(ts)}};
}

std::vector<GapRange> gaps_from(std::initializer_list<std::pair<int, int>> days) {
    std::vector<GapRange> out;
    for (auto [a, b] : days) out.emplace_back(Date::from_ymd(2026, 6, a), Date::from_ymd(2026, 6, b));
    return out;
}

TEST(IntrabarGapIndices, LastRowBeforeAndFirstRowFromEachGap) {
    struct Case {
        std::initializer_list<int> rows;
        std::vector<GapRange> gaps;
        std::set<std::size_t> forced_exit;
        std::vector<std::size_t> boundary;
    };
    // A gap counts only when rows lie on both sides of its start: the boundary is the first row
    // dated on or after the start, the forced exit the row before it. With rows on 3, 3, 10, 10
    // and a gap from the 5th, row 2 is the boundary and row 1 the exit. Gaps sharing the same step
    // between rows yield one index, not two.
    const Case cases[] = {
        {{3, 3, 10, 10}, gaps_from({{5, 7}}), {1}, {2}},
        {{3, 5, 10}, gaps_from({{5, 7}}), {0}, {1}},  // a row on the start day is inside
        {{3, 3, 10, 10}, gaps_from({{5, 6}, {7, 8}}), {1}, {2}},  // two starts, one step
        {{3, 10, 20}, gaps_from({{5, 6}, {15, 16}}), {0, 1}, {1, 2}},
        {{3, 3, 10}, gaps_from({{1, 2}}), {}, {}},     // before the first row
        {{3, 3, 10}, gaps_from({{3, 4}}), {}, {}},     // on the first row's date
        {{3, 3, 10}, gaps_from({{12, 14}}), {}, {}},   // after the last row
        {{3}, gaps_from({{2, 4}}), {}, {}},
        {{}, gaps_from({{5, 7}}), {}, {}},
        {{3, 10}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.rows)));
        const core::Table df = bars_on_days(c.rows);
        EXPECT_EQ(compute_gap_forced_exit_indices(df, c.gaps), c.forced_exit);
        EXPECT_EQ(compute_gap_boundary_indices(df, c.gaps), c.boundary);
    }
}

TEST(IntrabarGapIndices, RowDatesAreTheWallDatesOfTheirOwnZone) {
    // 23:30 at +05:00 on the 4th is the 4th here, though it is 18:30 UTC.
    const core::Table df{{"ts", core::Column::datetimes({DateTime::from_iso("2026-06-04T23:30:00+05:00"),
                                                         DateTime::from_iso("2026-06-05T09:30:00+05:00")})}};
    // Row 1 is dated the 5th, the gap's first day, so row 0 is the last one before it.
    EXPECT_EQ(compute_gap_forced_exit_indices(df, gaps_from({{5, 6}})), (std::set<std::size_t>{0}));
    // A table without a ts column is an error rather than a table without gaps.
    EXPECT_THROW(compute_gap_boundary_indices(core::Table{{"close", core::Column::reals({1.0, 2.0})}},
                                              gaps_from({{5, 6}})),
                 KeyError);
}

// The table is iterated as well as searched, so both the order of its codes and their spans are
// pinned.
TEST(IntrabarIntervals, NineCodesInOrder) {
    std::vector<std::string_view> codes;
    for (const auto& [code, span] : interval_timedelta) codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<std::string_view>{"1m", "5m", "15m", "30m", "1h", "1d", "1w", "1M", "1Y"}));
    EXPECT_EQ(interval_timedelta.find("1m"), core::Duration(std::chrono::minutes(1)));
    EXPECT_EQ(interval_timedelta.find("1h"), core::Duration(std::chrono::hours(1)));
    EXPECT_EQ(interval_timedelta.find("1w"), core::Duration(std::chrono::hours(24 * 7)));
    // Months and years have no fixed length, so the table holds the longest of each: 31 and 366
    // days.
    EXPECT_EQ(interval_timedelta.find("1M"), core::Duration(std::chrono::hours(24 * 31)));
    EXPECT_EQ(interval_timedelta.find("1Y"), core::Duration(std::chrono::hours(24 * 366)));
    EXPECT_EQ(interval_timedelta.find("4h"), std::nullopt);
    // Lookup is case-sensitive, as it must be to keep 1m (a minute) apart from 1M (a month); an
    // unknown code gives an empty optional instead of throwing.
    EXPECT_EQ(interval_timedelta.find("1D"), std::nullopt);
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::intrabar
