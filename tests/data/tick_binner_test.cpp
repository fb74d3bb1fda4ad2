#include "norvik/data/tick_binner.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"

namespace norvik::data::tick_binner {
namespace {

using core::DateTime;
using core::Table;
using core::TimeZone;
using ::testing::ElementsAre;
using utils::logger::LogCapture;

const std::vector<std::string> kColumns = {"timestamp", "open", "high", "low", "close", "volume"};

DateTime utc(int hour, int minute, int second = 0, int micro = 0) {
    return DateTime::utc(2025, 10, 20, hour, minute, second, micro);
}

RawTick tick(std::string symbol, double price, DateTime ts, std::int64_t volume = 0) {
    return RawTick{std::move(symbol), price, volume, ts};
}

AggregatedBar seeded(std::string symbol, DateTime ts, double close) {
    return AggregatedBar{std::move(symbol), ts, close, close, close, close, 10};
}

std::vector<DateTime> timestamps(const Table& table) {
    const auto span = table.column("timestamp").datetimes();
    return {span.begin(), span.end()};
}

std::vector<double> closes(const Table& table) {
    const auto span = table.column("close").reals();
    return {span.begin(), span.end()};
}

// Closes `n` bars of OGDC at 09:00, 09:15, ... (interval 15), their closes 1, 2, ...
void close_bars(TickBinner& binner, int n) {
    for (int i = 0; i <= n; ++i) binner.add_tick(tick("OGDC", i + 1.0, utc(9 + i / 4, (i % 4) * 15)));
}

TEST(TickRecords, OptionalFieldsDefaultToNoneAndTradesToZero) {
    const RawTick t{"OGDC", 100.5, 10, utc(9, 30)};
    EXPECT_FALSE(t.high || t.low || t.open_price || t.bid || t.ask);
    const AggregatedBar bar{"OGDC", utc(9, 30), 1.0, 2.0, 0.5, 1.5, 100};
    EXPECT_EQ(bar.trades, 0);
    // No field is checked: a high below the low is kept.
    const AggregatedBar odd{"OGDC", utc(9, 30), 1.0, 0.5, 2.0, 1.5, 100, 3};
    EXPECT_EQ(odd.high, 0.5);
    EXPECT_EQ(odd.low, 2.0);
}

TEST(TickBinner, LogsItsConstructionLine) {
    LogCapture capture;
    const TickBinner binner(5, 42);
    EXPECT_EQ(binner.interval_minutes(), 5);
    EXPECT_EQ(binner.max_history(), 42);
    EXPECT_THAT(capture.texts_of("norvik.data.tick_binner"),
                ElementsAre("TickBinner initialized: interval=5m, max_history=42"));
}

TEST(TickBinner, EmptyHistoryStillHasTheSixColumns) {
    TickBinner binner;
    for (const Table& table : {binner.get_history("OGDC"), binner.get_history("OGDC", 3)}) {
        EXPECT_TRUE(table.empty());
        EXPECT_EQ(table.num_rows(), 0u);
        EXPECT_EQ(table.column_names(), kColumns);
        EXPECT_EQ(table.column("volume").kind(), core::ColumnKind::int64);
        EXPECT_EQ(table.column("timestamp").kind(), core::ColumnKind::datetime);
    }
    EXPECT_EQ(binner.get_current_bar("OGDC"), nullptr);
}

TEST(TickBinner, TicksOfOneIntervalMakeOneBarClosedByTheNextInterval) {
    TickBinner binner(15);
    LogCapture capture;
    EXPECT_FALSE(binner.add_tick(tick("OGDC", 100.0, utc(9, 30, 5), 100)));
    // After the first tick: no history yet, an open bar with one trade.
    EXPECT_TRUE(binner.get_history("OGDC").empty());
    const OpenBar* open = binner.get_current_bar("OGDC");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(*open, (OpenBar{utc(9, 30), 100.0, 100.0, 100.0, 100.0, 100, 1}));

    EXPECT_FALSE(binner.add_tick(tick("OGDC", 100.0, utc(9, 40), 0)));  // equal price: high and low stay
    EXPECT_EQ(open->high, 100.0);
    EXPECT_EQ(open->low, 100.0);
    EXPECT_FALSE(binner.add_tick(tick("OGDC", 99.125, utc(9, 44, 59, 999999), 50)));
    EXPECT_FALSE(binner.add_tick(tick("OGDC", 101.0, utc(9, 41), 0)));

    const auto closed = binner.add_tick(tick("OGDC", 102.0, utc(9, 45), 7));
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, (AggregatedBar{"OGDC", utc(9, 30), 100.0, 101.0, 99.125, 101.0, 150, 4}));
    const OpenBar* next = binner.get_current_bar("OGDC");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*next, (OpenBar{utc(9, 45), 102.0, 102.0, 102.0, 102.0, 7, 1}));

    // The history already holds the bar as its newest row.
    const Table history = binner.get_history("OGDC");
    ASSERT_EQ(history.num_rows(), 1u);
    EXPECT_EQ(timestamps(history), std::vector<DateTime>{utc(9, 30)});
    EXPECT_EQ(history.at(0, "open"), core::Cell(100.0));
    EXPECT_EQ(history.at(0, "high"), core::Cell(101.0));
    EXPECT_EQ(history.at(0, "low"), core::Cell(99.125));
    EXPECT_EQ(history.at(0, "volume"), core::Cell(std::int64_t{150}));

    EXPECT_THAT(capture.texts_of("norvik.data.tick_binner"),
                ElementsAre("Bar closed: OGDC @ 2025-10-20 09:30:00+00:00 | O:100.00 H:101.00 L:99.12 C:101.00 V:150"));
}

TEST(TickBinner, LateTickJoinsTheOpenBarAndGapsMakeNoEmptyBars) {
    TickBinner binner(15);
    binner.add_tick(tick("OGDC", 100.0, utc(9, 30)));
    ASSERT_TRUE(binner.add_tick(tick("OGDC", 100.0, utc(9, 45), 1)));
    // A tick stamped 09:40 joins the 09:45 bar: close, high, volume, trades move, ts stays.
    EXPECT_FALSE(binner.add_tick(tick("OGDC", 105.0, utc(9, 40), 2)));
    EXPECT_EQ(*binner.get_current_bar("OGDC"), (OpenBar{utc(9, 45), 100.0, 105.0, 100.0, 105.0, 3, 2}));

    // A gap: the 10:20 tick closes the 09:45 bar and opens 10:15 directly.
    const auto closed = binner.add_tick(tick("OGDC", 99.0, utc(10, 20)));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->timestamp, utc(9, 45));
    EXPECT_EQ(binner.get_current_bar("OGDC")->ts, utc(10, 15));
    EXPECT_EQ(timestamps(binner.get_history("OGDC")), (std::vector<DateTime>{utc(9, 30), utc(9, 45)}));
}

TEST(TickBinner, AlignsWithinTheHourOfTheTicksOwnWallClock) {
    const TimeZone karachi = TimeZone::fixed(std::chrono::hours(5));
    struct Case {
        int interval;
        DateTime ts;
        DateTime aligned;
    };
    const Case cases[] = {
        {15, utc(9, 44, 59, 999999), utc(9, 30)},
        {45, utc(9, 50, 1), utc(9, 45)},   // the last bucket of the hour is short
        {45, utc(9, 44), utc(9, 0)},
        {7, utc(9, 58, 30), utc(9, 56)},
        {60, utc(10, 59), utc(10, 0)},
        {120, utc(11, 0, 1), utc(11, 0)},  // 60 and more: one bucket per clock hour
        {1, utc(23, 59, 59, 1), utc(23, 59)},
        // Naive values align on their wall clock, before 1970 too.
        {15, DateTime::naive(1969, 12, 31, 23, 59, 59), DateTime::naive(1969, 12, 31, 23, 45)},
        {5, DateTime::naive(2024, 3, 1, 0, 4, 59, 1), DateTime::naive(2024, 3, 1)},
        // The zone stays; alignment happens in the value's own wall clock.
        {7, DateTime::in_zone(karachi, 2025, 10, 20, 14, 34), DateTime::in_zone(karachi, 2025, 10, 20, 14, 28)},
    };
    for (const Case& c : cases) {
        const TickBinner binner(c.interval);
        const DateTime aligned = binner._align_to_interval(c.ts);
        EXPECT_EQ(aligned, c.aligned) << c.interval << " " << c.ts;
        EXPECT_EQ(aligned.isoformat(), c.aligned.isoformat()) << c.interval << " " << c.ts;
    }
}

TEST(TickBinner, AlignsNamedZonesByTheirWallClockAcrossOffsetChanges) {
    const auto new_york = TimeZone::find("America/New_York");
    if (!new_york) GTEST_SKIP() << "no tz database";
    const TickBinner binner(15);
    // 01:40 EDT on the day clocks fall back: the bar starts at 01:30 EDT.
    const DateTime ts = DateTime::in_zone(*new_york, 2024, 11, 3, 1, 40);
    const DateTime aligned = binner._align_to_interval(ts);
    EXPECT_EQ(aligned.isoformat(), "2024-11-03T01:30:00-04:00");
    EXPECT_EQ(aligned.zone(), new_york);
}

TEST(TickBinner, TicksAtAnotherOffsetAlignInTheirOwnWallClock) {
    const TimeZone india = TimeZone::fixed(std::chrono::minutes(330));
    TickBinner binner(7);
    binner.add_tick(tick("OGDC", 1.0, utc(9, 0)));  // bar 09:00Z (buckets 09:00-09:06)
    // 14:33+05:30 is 09:03Z; its own bucket starts 14:28+05:30 = 08:58Z: no later, so it joins.
    EXPECT_FALSE(binner.add_tick(tick("OGDC", 2.0, DateTime::in_zone(india, 2025, 10, 20, 14, 33))));
    EXPECT_EQ(binner.get_current_bar("OGDC")->trades, 2);
    // 14:35+05:30 is 09:05Z, still inside the UTC bucket, but its own bucket
    // starts 14:35+05:30 = 09:05Z, later than 09:00Z: it closes the bar.
    const auto closed = binner.add_tick(tick("OGDC", 3.0, DateTime::in_zone(india, 2025, 10, 20, 14, 35)));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->timestamp, utc(9, 0));
    EXPECT_EQ(binner.get_current_bar("OGDC")->ts.isoformat(), "2025-10-20T14:35:00+05:30");
    // Back to UTC: 09:06Z is in the bucket 09:00Z, not later than 09:05Z.
    EXPECT_FALSE(binner.add_tick(tick("OGDC", 4.0, utc(9, 6))));
    EXPECT_TRUE(binner.add_tick(tick("OGDC", 5.0, utc(9, 7))));
}

TEST(TickBinner, IntervalsOf60And120BothCloseAtTheHour) {
    for (const int interval : {60, 120}) {
        TickBinner binner(interval);
        binner.add_tick(tick("HBL", 1.0, utc(10, 0, 1)));
        EXPECT_FALSE(binner.add_tick(tick("HBL", 2.0, utc(10, 59))));
        const auto closed = binner.add_tick(tick("HBL", 3.0, utc(11, 0)));
        ASSERT_TRUE(closed) << interval;
        EXPECT_EQ(closed->timestamp, utc(10, 0));
        EXPECT_EQ(binner.get_current_bar("HBL")->ts, utc(11, 0));
    }
}

TEST(TickBinner, SymbolsAreKeptApartAndUsedExactlyAsGiven) {
    TickBinner binner(15);
    binner.add_tick(tick("OGDC", 1.0, utc(9, 0)));
    binner.add_tick(tick("ogdc", 2.0, utc(9, 0)));
    ASSERT_TRUE(binner.add_tick(tick("OGDC", 3.0, utc(9, 15))));
    EXPECT_EQ(binner.get_history("OGDC").num_rows(), 1u);
    EXPECT_TRUE(binner.get_history("ogdc").empty());
    EXPECT_EQ(binner.get_current_bar("ogdc")->open, 2.0);
    EXPECT_EQ(binner.get_current_bar(" OGDC"), nullptr);
}

TEST(TickBinner, SymbolsOfEveryLengthAreToldApartByEachCharacter) {
    // Every length from 1 to 24, and beside each symbol the ones that differ
    // from it in a single place: each is a symbol of its own.
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWX";
    std::vector<std::string> symbols;
    std::vector<std::string> near_misses;
    for (std::size_t n = 1; n <= letters.size(); ++n) {
        symbols.push_back(letters.substr(0, n));
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = symbols.back();
            other[i] = 'z';
            near_misses.push_back(other);
        }
    }
    // Texts of up to three characters are read as their first, middle and
    // last bytes: these three read alike and differ in length alone.
    for (const char* repeated : {"Q", "QQ", "QQQ"}) symbols.emplace_back(repeated);
    TickBinner binner(15);
    for (std::size_t k = 0; k < symbols.size(); ++k) binner.add_tick(tick(symbols[k], 1.0 + k, utc(9, 0)));
    for (const std::string& other : near_misses) {
        EXPECT_FALSE(binner.has_symbol(other)) << other;
        EXPECT_EQ(binner.get_current_bar(other), nullptr) << other;
    }
    for (std::size_t k = 0; k < near_misses.size(); ++k) {
        binner.add_tick(binner.symbol_id(near_misses[k]), 1000.0 + k, 1, utc(9, 1));
    }
    EXPECT_EQ(binner.symbol_count(), symbols.size() + near_misses.size());
    for (std::size_t k = 0; k < symbols.size(); ++k) {
        ASSERT_NE(binner.get_current_bar(symbols[k]), nullptr) << symbols[k];
        EXPECT_EQ(binner.get_current_bar(symbols[k])->close, 1.0 + k) << symbols[k];
    }
    for (std::size_t k = 0; k < near_misses.size(); ++k) {
        EXPECT_EQ(binner.get_current_bar(near_misses[k])->close, 1000.0 + k) << near_misses[k];
    }
}

TEST(TickBinner, RunsOfOneSymbolNeverSpillIntoItsNearTwin) {
    // Pairs that differ in one character (first, middle or last, for short
    // texts and for long ones whose first and last eight characters agree)
    // or in length alone; each pair's ticks come in runs, by name.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"A", "B"},
        {"AB", "AC"},
        {"ABC", "AXC"},
        {"OGDC", "OGDD"},
        {"OGDCL", "XGDCL"},
        {"ENGRO", "ENGRX"},
        {"LUCK", "LUCKY"},
        {"SYMBOL-8", "SYMBOL-9"},
        {"AAAAAAAA", "AAAAAAAAAAAA"},
        {"SIXTEEN-CHARS-AB", "SIXTEEN-CHARS-AC"},
        {"SIXTEEN-XHARS-AB", "SIXTEEN-CHARS-AB"},
        {"SYMBOL-WITH-A-LONG-NAME", "SYMBOL-WITH-B-LONG-NAME"},
        {"SYMBOL-WITH-A-LONG-NAME", "SYMBOL-WITH-A-LONG-NAMEZ"},
        {"", " "},
    };
    for (const auto& [a, b] : pairs) {
        TickBinner binner(15);
        const std::vector<std::pair<const std::string*, double>> ticks = {
            {&a, 1.0}, {&a, 2.0}, {&b, 50.0}, {&b, 51.0}, {&b, 52.0}, {&a, 3.0}, {&b, 53.0}, {&a, 4.0}};
        for (const auto& [symbol, price] : ticks) binner.add_tick(tick(*symbol, price, utc(9, 1), 1));
        ASSERT_EQ(binner.symbol_count(), 2u) << a << " / " << b;
        const OpenBar* bar_a = binner.get_current_bar(a);
        const OpenBar* bar_b = binner.get_current_bar(b);
        ASSERT_TRUE(bar_a != nullptr && bar_b != nullptr) << a << " / " << b;
        EXPECT_EQ(*bar_a, (OpenBar{utc(9, 0), 1.0, 4.0, 1.0, 4.0, 4, 4})) << a;
        EXPECT_EQ(*bar_b, (OpenBar{utc(9, 0), 50.0, 53.0, 50.0, 53.0, 4, 4})) << b;
    }
}

TEST(TickBinner, ARunOfOneSymbolGoesOnAcrossAForcedClose) {
    // The bar a forced close ended is gone: the run's next tick opens a new
    // one, which the next forced close closes again.
    TickBinner binner(15);
    binner.add_tick(tick("PSO", 10.0, utc(9, 1)));
    binner.add_tick(tick("PSO", 11.0, utc(9, 2)));
    ASSERT_EQ(binner.force_close_all_bars().size(), 1u);
    binner.add_tick(tick("PSO", 12.0, utc(9, 3)));
    binner.add_tick(tick("PSO", 13.0, utc(9, 4)));
    const std::vector<AggregatedBar> closed = binner.force_close_all_bars();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], (AggregatedBar{"PSO", utc(9, 0), 12.0, 13.0, 12.0, 13.0, 0, 2}));
    EXPECT_EQ(closes(binner.get_history("PSO")), (std::vector<double>{11.0, 13.0}));
}

TEST(TickBinner, AMovedBinnerGoesOnAndItsMovedFromShellTouchesNothingOfIt) {
    TickBinner source(15);
    source.add_tick(tick("PSO", 10.0, utc(9, 1), 1));
    TickBinner moved(std::move(source));
    moved.add_tick(tick("PSO", 11.0, utc(9, 2), 1));
    // The shell left behind is reused: its ticks are its own.
    source = TickBinner(15);
    source.add_tick(tick("PSO", 99.0, utc(9, 3), 5));
    EXPECT_EQ(*moved.get_current_bar("PSO"), (OpenBar{utc(9, 0), 10.0, 11.0, 10.0, 11.0, 2, 2}));
    EXPECT_EQ(*source.get_current_bar("PSO"), (OpenBar{utc(9, 0), 99.0, 99.0, 99.0, 99.0, 5, 1}));
    // And so is a shell used as it was left.
    TickBinner again(std::move(moved));
    moved.add_tick(tick("PSO", 50.0, utc(9, 4), 7));
    EXPECT_EQ(*again.get_current_bar("PSO"), (OpenBar{utc(9, 0), 10.0, 11.0, 10.0, 11.0, 2, 2}));
    EXPECT_EQ(moved.get_current_bar("PSO")->volume, 7);
}

TEST(TickBinner, HistoryIsBoundedAndBarsSelectTheNewest) {
    TickBinner bounded(15, 3);
    close_bars(bounded, 5);
    EXPECT_EQ(closes(bounded.get_history("OGDC")), (std::vector<double>{3.0, 4.0, 5.0}));

    TickBinner binner(15);
    close_bars(binner, 5);
    struct Case {
        std::optional<std::int64_t> bars;
        std::vector<double> closes;
    };
    const std::vector<double> all{1.0, 2.0, 3.0, 4.0, 5.0};
    for (const Case& c : {Case{2, {4.0, 5.0}}, Case{10, all}, Case{0, all}, Case{std::nullopt, all}, Case{5, all},
                          Case{1, {5.0}}}) {
        const Table table = binner.get_history("OGDC", c.bars);
        EXPECT_EQ(closes(table), c.closes) << c.bars.value_or(-1);
        // Rows are addressed by position from 0.
        EXPECT_EQ(table.label(0), 0);
    }
    EXPECT_THROW(binner.get_history("OGDC", -1), ValueError);

    // A history of zero bars keeps nothing.
    TickBinner none(15, 0);
    close_bars(none, 3);
    EXPECT_TRUE(none.get_history("OGDC").empty());
    EXPECT_NE(none.get_current_bar("OGDC"), nullptr);
}

TEST(TickBinner, TheTableIsAFreshCopy) {
    TickBinner binner(15);
    close_bars(binner, 2);
    Table table = binner.get_history("OGDC");
    table.mutable_column("close").mutable_reals()[0] = -1.0;
    table.drop_column("open");
    EXPECT_EQ(closes(binner.get_history("OGDC")), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(binner.get_history("OGDC").column_names(), kColumns);
}

TEST(TickBinner, SeedingFilesUnderTheUpperCaseSymbolAfterWhatIsThere) {
    TickBinner binner(15);
    close_bars(binner, 1);  // one live bar, 09:00 UTC
    LogCapture capture;
    const std::vector<AggregatedBar> bars{seeded("whatever", DateTime::naive(2025, 10, 17, 14, 0), 7.0),
                                          seeded("x", DateTime::naive(2025, 10, 17, 14, 15), 8.0)};
    binner.seed_history("ogdc", bars);
    binner.seed_history("Ogdc", bars);  // seeding twice stores the bars twice
    EXPECT_THAT(capture.texts_of("norvik.data.tick_binner"),
                ElementsAre("Seeded 2 historical bars for OGDC", "Seeded 2 historical bars for OGDC"));
    EXPECT_TRUE(binner.get_history("ogdc").empty());

    const Table table = binner.get_history("OGDC");
    EXPECT_EQ(closes(table), (std::vector<double>{1.0, 7.0, 8.0, 7.0, 8.0}));
    // Naive seeded times stand beside the aware live one, unchanged.
    const std::vector<DateTime> ts = timestamps(table);
    EXPECT_TRUE(ts[0].is_aware());
    EXPECT_EQ(ts[1].isoformat(), "2025-10-17T14:00:00");
    EXPECT_EQ(table.column("timestamp").zone_hint(), core::ZoneHint::mixed());
    // Seeding leaves the open bar alone.
    EXPECT_EQ(binner.get_current_bar("OGDC")->ts, utc(9, 15));
}

TEST(TickBinner, SeedingMoreThanTheBoundKeepsTheLastGivenAndCountsAll) {
    TickBinner binner(15, 500);
    std::vector<AggregatedBar> bars;
    for (int i = 0; i < 800; ++i) bars.push_back(seeded("HBL", DateTime::naive(2025, 1, 1) + std::chrono::minutes(i), i));
    LogCapture capture;
    binner.seed_history("HBL", bars);
    const Table table = binner.get_history("HBL");
    ASSERT_EQ(table.num_rows(), 500u);
    EXPECT_EQ(closes(table).front(), 300.0);
    EXPECT_EQ(closes(table).back(), 799.0);
    EXPECT_THAT(capture.texts_of("norvik.data.tick_binner"), ElementsAre("Seeded 800 historical bars for HBL"));
}

TEST(TickBinner, SeedingNothingMakesAndLogsNothing) {
    TickBinner binner(15, -1);  // a history made now would fail
    LogCapture capture;
    binner.seed_history("HBL", {});
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(binner.get_history("HBL").empty());
}

TEST(TickBinner, ForceCloseClosesInTheOrderSymbolsOpened) {
    TickBinner binner(15);
    EXPECT_TRUE(binner.force_close_all_bars().empty());

    binner.add_tick(tick("PSO", 10.0, utc(9, 1)));
    binner.add_tick(tick("HBL", 20.0, utc(9, 2)));
    binner.add_tick(tick("PSO", 11.0, utc(9, 3)));
    ASSERT_TRUE(binner.add_tick(tick("PSO", 12.0, utc(9, 16))));  // PSO keeps its place
    const std::vector<AggregatedBar> closed = binner.force_close_all_bars();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0], (AggregatedBar{"PSO", utc(9, 15), 12.0, 12.0, 12.0, 12.0, 0, 1}));
    EXPECT_EQ(closed[1], (AggregatedBar{"HBL", utc(9, 0), 20.0, 20.0, 20.0, 20.0, 0, 1}));
    EXPECT_EQ(binner.get_current_bar("PSO"), nullptr);
    EXPECT_EQ(binner.get_current_bar("HBL"), nullptr);
    EXPECT_EQ(closes(binner.get_history("PSO")), (std::vector<double>{11.0, 12.0}));
    EXPECT_EQ(closes(binner.get_history("HBL")), (std::vector<double>{20.0}));
    EXPECT_TRUE(binner.force_close_all_bars().empty());

    // The next tick opens a new bar in the same interval: two rows share a timestamp,
    // and the order starts afresh.
    binner.add_tick(tick("HBL", 21.0, utc(9, 5)));
    binner.add_tick(tick("PSO", 13.0, utc(9, 20)));
    const std::vector<AggregatedBar> again = binner.force_close_all_bars();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].symbol, "HBL");
    EXPECT_EQ(timestamps(binner.get_history("HBL")), (std::vector<DateTime>{utc(9, 0), utc(9, 0)}));
}

TEST(TickBinner, BadSettingsFailBeforeAnythingChanges) {
    struct Case {
        int interval;
        int max_history;
        const char* kind;
    };
    for (const Case c : {Case{0, 500, "ZeroDivisionError"}, Case{-5, 500, "ValueError"}, Case{15, -1, "ValueError"}}) {
        TickBinner binner(c.interval, c.max_history);
        try {
            binner.add_tick(tick("OGDC", 1.0, utc(9, 0)));
            ADD_FAILURE() << "no error for " << c.interval << "/" << c.max_history;
        } catch (const Error& e) {
            EXPECT_STREQ(e.kind(), c.kind);
        }
        EXPECT_EQ(binner.get_current_bar("OGDC"), nullptr);
        EXPECT_TRUE(binner.get_history("OGDC").empty());
        EXPECT_TRUE(binner.force_close_all_bars().empty());
    }
    TickBinner negative(15, -1);
    EXPECT_THROW(negative.seed_history("OGDC", {seeded("OGDC", utc(9, 0), 1.0)}), ValueError);
    EXPECT_TRUE(negative.get_history("OGDC").empty());
}

TEST(TickBinner, VolumeOverflowAndMixedNaiveAndAwareLeaveTheBarAsItWas) {
    TickBinner binner(15);
    const std::int64_t big = std::numeric_limits<std::int64_t>::max() - 1;
    binner.add_tick(tick("OGDC", 1.0, utc(9, 0), big));
    const OpenBar before = *binner.get_current_bar("OGDC");
    EXPECT_THROW(binner.add_tick(tick("OGDC", 5.0, utc(9, 1), 2)), OverflowError);
    EXPECT_THROW(binner.add_tick(tick("OGDC", 5.0, DateTime::naive(2025, 10, 20, 9, 1))), TypeError);
    EXPECT_EQ(*binner.get_current_bar("OGDC"), before);
    EXPECT_FALSE(binner.add_tick(tick("OGDC", 5.0, utc(9, 1), 1)));
    EXPECT_EQ(binner.get_current_bar("OGDC")->volume, std::numeric_limits<std::int64_t>::max());
}

// The bars of a model of the binning rules, written plainly: a tick whose
// aligned time is later than the open bar's closes it, any other joins it.
struct ModelBinner {
    const TickBinner& aligner;
    std::map<std::string, OpenBar> open;
    std::vector<std::string> order;

    std::optional<AggregatedBar> add(const RawTick& t) {
        const DateTime start = aligner._align_to_interval(t.timestamp);
        const auto found = open.find(t.symbol);
        if (found == open.end()) {
            open.emplace(t.symbol, OpenBar{start, t.price, t.price, t.price, t.price, t.volume, 1});
            order.push_back(t.symbol);
            return std::nullopt;
        }
        OpenBar& bar = found->second;
        if (start > bar.ts) {
            const AggregatedBar closed{t.symbol, bar.ts, bar.open, bar.high, bar.low, bar.close, bar.volume, bar.trades};
            bar = OpenBar{start, t.price, t.price, t.price, t.price, t.volume, 1};
            return closed;
        }
        bar.high = std::max(bar.high, t.price);
        bar.low = std::min(bar.low, t.price);
        bar.close = t.price;
        bar.volume += t.volume;
        bar.trades += 1;
        return std::nullopt;
    }
};

// Random ticks of many symbols (short and long names), mostly in time order
// with late ones among them, at several fixed offsets and in a zone with
// daylight saving, some symbols naive: add_tick by record and by handle both
// give the model's bars, tick for tick, and the same open bars and histories.
TEST(TickBinner, RecordsAndHandlesGiveTheBarsOfThePlainRules) {
    std::vector<TimeZone> zones = {TimeZone::utc(), TimeZone::fixed(std::chrono::minutes(330)),
                                   TimeZone::fixed(std::chrono::minutes(-90))};
    if (const auto london = TimeZone::find("Europe/London")) zones.push_back(*london);
    std::mt19937_64 rng(5);
    for (const int interval : {1, 7, 45, 60}) {
        TickBinner by_record(interval, 50);
        TickBinner by_handle(interval, 50);
        ModelBinner model{by_record, {}, {}};
        std::vector<std::string> symbols;
        for (int s = 0; s < 40; ++s) {
            symbols.push_back(s % 3 == 0 ? "SYMBOL-WITH-A-LONG-NAME-" + std::to_string(s) : "S" + std::to_string(s));
        }
        // 2025-03-30 00:00 UTC: the London clocks go forward at 01:00 UTC.
        std::int64_t micros = DateTime::utc(2025, 3, 30).unix_micros();
        for (int k = 0; k < 20000; ++k) {
            micros += static_cast<std::int64_t>(rng() % 4'000'000);
            const std::size_t s = rng() % symbols.size();
            const std::int64_t late = rng() % 20 == 0 ? static_cast<std::int64_t>(rng() % 600'000'000) : 0;
            const DateTime instant = DateTime::from_unix_micros(micros - late);
            // A symbol keeps one kind (naive or aware); aware ones change offset at random.
            const DateTime ts = s % 5 == 4 ? instant.without_zone() : instant.to_zone(zones[rng() % zones.size()]);
            const double price = 100.0 + static_cast<double>(rng() % 1000) / 100.0;
            const RawTick t{symbols[s], price, static_cast<std::int64_t>(rng() % 100), ts};
            const std::optional<AggregatedBar> expected = model.add(t);
            ASSERT_EQ(by_record.add_tick(t), expected) << "tick " << k << " interval " << interval;
            ASSERT_EQ(by_handle.add_tick(by_handle.symbol_id(t.symbol), t.price, t.volume, t.timestamp), expected)
                << "tick " << k << " interval " << interval;
        }
        for (const std::string& symbol : symbols) {
            ASSERT_NE(by_record.get_current_bar(symbol), nullptr);
            EXPECT_EQ(*by_record.get_current_bar(symbol), model.open.at(symbol));
            EXPECT_EQ(*by_handle.get_current_bar(symbol), model.open.at(symbol));
            EXPECT_TRUE(by_record.get_history(symbol).equals(by_handle.get_history(symbol)));
        }
        const std::vector<AggregatedBar> closed = by_record.force_close_all_bars();
        EXPECT_EQ(closed, by_handle.force_close_all_bars());
        ASSERT_EQ(closed.size(), model.order.size());
        for (std::size_t i = 0; i < closed.size(); ++i) EXPECT_EQ(closed[i].symbol, model.order[i]);
    }
}

TEST(TickBinner, HandlesAreStableAndUnknownOnesAreRefused) {
    TickBinner binner(15);
    const TickBinner::SymbolId ogdc = binner.symbol_id("OGDC");
    EXPECT_EQ(binner.symbol_id("HBL"), ogdc + 1);
    EXPECT_EQ(binner.symbol_id("OGDC"), ogdc);
    // Taking a handle shows nowhere.
    EXPECT_EQ(binner.get_current_bar("OGDC"), nullptr);
    EXPECT_TRUE(binner.get_history("OGDC").empty());
    EXPECT_TRUE(binner.force_close_all_bars().empty());
    binner.add_tick(ogdc, 1.0, 5, utc(9, 0));
    EXPECT_EQ(binner.get_current_bar("OGDC")->volume, 5);
    EXPECT_ERROR(binner.add_tick(ogdc + 7, 1.0, 5, utc(9, 0)), KeyError, "unknown symbol id 7");
    // The settings are checked first, as for a record.
    TickBinner zero(0);
    EXPECT_THROW(zero.add_tick(zero.symbol_id("OGDC"), 1.0, 5, utc(9, 0)), ZeroDivisionError);
}

}  // namespace
}  // namespace norvik::data::tick_binner
