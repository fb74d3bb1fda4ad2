// bin_ticks against the streaming binner: the same ticks make the same bars.
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/data/tick_binner.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::tick_binner {
namespace {

using core::Column;
using core::DateTime;
using core::Table;
using core::TimeZone;

// Rows keep the order of the ticks, late ones included, since the binning depends on arrival
// order. The symbol is left out: the table has no column for it, so a list must hold ticks of one
// symbol.
Table tick_table(const std::vector<RawTick>& ticks) {
    std::vector<DateTime> ts;
    std::vector<double> price;
    std::vector<std::int64_t> volume;
    for (const RawTick& t : ticks) {
        ts.push_back(t.timestamp);
        price.push_back(t.price);
        volume.push_back(t.volume);
    }
    return Table{{"timestamp", Column::datetimes(std::move(ts))},
                 {"price", Column::reals(std::move(price))},
                 {"volume", Column::ints(std::move(volume))}};
}

// The streaming binner's bars for the ticks: every bar a tick closes, then
// the one left open.
std::vector<AggregatedBar> streamed(const std::vector<RawTick>& ticks, int interval) {
    TickBinner binner(interval, 10);
    std::vector<AggregatedBar> bars;
    for (const RawTick& t : ticks) {
        // A bar is handed back only when a later tick starts a new one, so the last bar never
        // comes out here and is collected by the forced close below.
        if (auto closed = binner.add_tick(t)) bars.push_back(*closed);
    }
    for (AggregatedBar& bar : binner.force_close_all_bars()) bars.push_back(bar);
    return bars;
}

void expect_same_bars(const Table& batch, const std::vector<AggregatedBar>& stream) {
    // The two ASSERT checks come first because the loop indexes both sides by the same row. They
    // leave only this helper, so the calling test goes on to its next case.
    ASSERT_EQ(batch.column_names(),
              (std::vector<std::string>{"timestamp", "open", "high", "low", "close", "volume", "trades"}));
    ASSERT_EQ(batch.num_rows(), stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        SCOPED_TRACE("bar " + std::to_string(i));
        const DateTime ts = batch.column("timestamp").datetimes()[i];
        EXPECT_EQ(ts, stream[i].timestamp);
        // Equal times only mean the same instant, so the offset needs its own check: 10:00+05:00
        // and 05:00 UTC would pass the line above.
        EXPECT_EQ(ts.utc_offset(), stream[i].timestamp.utc_offset());
        // Prices are compared exactly, without tolerance, because open, high, low and close are
        // tick prices carried over and not computed.
        EXPECT_EQ(batch.column("open").reals()[i], stream[i].open);
        EXPECT_EQ(batch.column("high").reals()[i], stream[i].high);
        EXPECT_EQ(batch.column("low").reals()[i], stream[i].low);
        EXPECT_EQ(batch.column("close").reals()[i], stream[i].close);
        EXPECT_EQ(batch.column("volume").ints()[i], stream[i].volume);
        EXPECT_EQ(batch.column("trades").ints()[i], stream[i].trades);
    }
}

// Random tick streams (forward steps, late ticks, gaps of hours, times before
// 1970) in several zones and intervals: the batch bars equal the streamed ones.
TEST(BinTicks, SameBarsAsTheStreamingBinnerForTheSameTicks) {
    struct Zone {
        const char* name;
        std::optional<TimeZone> zone;  // none: naive
    };
    // The half-hour offset shifts bar edges against UTC for intervals such as 60, and New York
    // adds a change of offset.
    const std::vector<Zone> zones = {{"naive", std::nullopt},
                                     {"UTC", TimeZone::utc()},
                                     {"UTC+05:30", TimeZone::fixed(std::chrono::minutes(330))},
                                     {"UTC-03:00", TimeZone::fixed(std::chrono::hours(-3))},
                                     {"America/New_York", TimeZone::get("America/New_York")}};
    // The fixed seed makes a failure repeatable. One generator feeds all the combinations, so a
    // single one cannot be replayed without running those before it.
    std::mt19937_64 rng(20251020);
    for (const Zone& zone : zones) {
        // 7 and 45 do not divide an hour, and 120 spans more than one, so edges derived from the
        // minute of the hour alone would be wrong.
        for (const int interval : {1, 5, 7, 45, 60, 120}) {
            // The first start is 2025-11-02 04:00 UTC, midnight in New York two hours before its
            // clocks go back. The second is one day before 1970, where division that rounds
            // towards zero would pick the wrong bar.
            for (const std::int64_t start : {std::int64_t{1'762'056'000'000'000}, std::int64_t{-86'400'000'000}}) {
                SCOPED_TRACE(std::string(zone.name) + " interval " + std::to_string(interval) + " start " +
                             std::to_string(start));
                std::vector<RawTick> ticks;
                std::int64_t micros = start;
                std::uniform_int_distribution<int> kind(0, 19);
                std::uniform_int_distribution<std::int64_t> step(0, 40'000'000);
                // Of the twenty values of kind, 0 makes a late tick, 1 a gap and the rest a step
                // of up to 40 s. A step may be 0, so equal times occur as well.
                for (int k = 0; k < 3000; ++k) {
                    const int what = kind(rng);
                    std::int64_t at = micros;
                    if (what == 0) {
                        // Up to 400 s back. The running time is left alone, so the next tick
                        // carries on from where the stream was.
                        at = micros - step(rng) * 10;  // late tick
                    } else if (what == 1) {
                        micros += std::int64_t{3'600'000'000} * (1 + k % 3);  // gap of hours
                        at = micros;
                    } else {
                        micros += step(rng);
                        at = micros;
                    }
                    // The instant is the same in every zone; the naive form keeps the UTC clock
                    // reading and drops the zone.
                    const DateTime ts = zone.zone ? DateTime::from_unix_micros(at).to_zone(*zone.zone)
                                                  : DateTime::from_unix_micros(at).without_zone();
                    // Prices run from 100.00 to 109.99 and volumes from 0 to 499, so ticks without
                    // volume are covered too.
                    ticks.push_back(RawTick{"X", 100.0 + static_cast<double>(rng() % 1000) / 100.0,
                                            static_cast<std::int64_t>(rng() % 500), ts});
                }
                expect_same_bars(bin_ticks(tick_table(ticks), interval), streamed(ticks, interval));
            }
        }
    }
}

// Times at different offsets (a mixed column) compare as instants, as the
// streaming binner compares them.
TEST(BinTicks, MixedOffsetsFollowTheStreamingRules) {
    const TimeZone plus5 = TimeZone::fixed(std::chrono::hours(5));
    const DateTime base = DateTime::utc(2025, 10, 20, 5, 0);
    // In UTC the ticks fall at 05:00, 05:01, 05:00:30 and 05:03. The third is earlier than the
    // open 05:01 bar and joins it, without reopening 05:00. Nothing arrives in 05:02 and no empty
    // bar is made for it, which leaves three bars.
    const std::vector<RawTick> ticks = {
        {"X", 1.0, 5, base},
        {"X", 2.0, 5, (base + std::chrono::minutes(1)).to_zone(plus5)},
        {"X", 3.0, 5, base + std::chrono::seconds(30)},  // late: joins the open bar
        {"X", 4.0, 5, (base + std::chrono::minutes(3)).to_zone(plus5)},
    };
    const Table batch = bin_ticks(tick_table(ticks), 1);
    expect_same_bars(batch, streamed(ticks, 1));
    EXPECT_EQ(batch.num_rows(), 3u);
}

TEST(BinTicks, RefusesBadInput) {
    const DateTime t = DateTime::utc(2025, 10, 20, 5, 0);
    const Table good = tick_table({{"X", 1.0, 1, t}});
    // Zero and negative intervals are refused with different error types, so callers have to
    // expect both.
    EXPECT_THROW(bin_ticks(good, 0), ZeroDivisionError);
    EXPECT_THROW(bin_ticks(good, -5), ValueError);
    EXPECT_THROW(bin_ticks(good.select({"timestamp", "price"}), 1), KeyError);
    // A time with a zone and one without cannot be put in order.
    EXPECT_THROW(bin_ticks(tick_table({{"X", 1.0, 1, t}, {"X", 1.0, 1, t.without_zone()}}), 1),
                 TypeError);
    // Both ticks share one time and so one bar, whose volume would pass the 64-bit maximum by one.
    // The sum must raise an error and not wrap to a negative number.
    EXPECT_THROW(bin_ticks(tick_table({{"X", 1.0, std::numeric_limits<std::int64_t>::max(), t},
                                       {"X", 1.0, 1, t}}),
                           1),
                 OverflowError);
    // Working on a copy leaves the good table usable for the checks that follow.
    Table no_time = good;
    no_time.set_column("timestamp", Column::optional_datetimes({std::nullopt}));
    EXPECT_THROW(bin_ticks(no_time, 1), ValueError);
    Table text_volume = good;
    text_volume.set_column("volume", Column::texts({"1"}));
    EXPECT_THROW(bin_ticks(text_volume, 1), TypeError);
    // No rows is valid input and gives no bars, as long as the columns are there.
    EXPECT_EQ(bin_ticks(good.head(0), 1).num_rows(), 0u);
}

}  // namespace
}  // namespace norvik::data::tick_binner
