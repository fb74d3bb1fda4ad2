// bin_ticks: the column-wise path from a tick table to bars.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvik/data/tick_binner.hpp"
#include "norvik/data/tick_binner_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::tick_binner {

using detail::floor_mod;
using detail::kMicrosPerHour;
using detail::kMicrosPerMinute;

namespace {


// Folds a tick table into bars kept as parallel vectors, one element per bar, which become the
// result's columns without a pass over rows. bin_ticks rejects a bad interval before it reads a
// column, works out each tick's interval start, and then calls start for the first tick or a later
// interval and join for the rest. A column that is naive or at one fixed offset takes the integer
// path; other zones compare date-times. Either way table() comes last, since it moves the vectors
// out.
struct Bars {
    std::vector<core::DateTime> timestamp;
    std::vector<double> open, high, low, close;
    std::vector<std::int64_t> volume, trades;

    void start(const core::DateTime& ts, double price, std::int64_t vol) {
        timestamp.push_back(ts);
        open.push_back(price);
        high.push_back(price);
        low.push_back(price);
        close.push_back(price);
        volume.push_back(vol);
        trades.push_back(1);
    }
    // Needs an open bar: with no bar, size() - 1 would wrap to a huge index. Both loops ensure
    // this by starting a bar at i == 0.
    void join(double price, std::int64_t vol) {
        const std::size_t last = open.size() - 1;
        // The builtin stores the wrapped sum even when it reports overflow. The throw abandons the
        // whole Bars, so no caller sees that value.
        if (__builtin_add_overflow(volume[last], vol, &volume[last])) {
            throw OverflowError("bar volume exceeds the 64-bit range");
        }
        // Prices 10, 12, 9, 11 give open 10, high 12, low 9, close 11 and 4 trades. A NaN price
        // fails both comparisons, so it leaves high and low alone but still becomes the close.
        if (price > high[last]) high[last] = price;
        if (price < low[last]) low[last] = price;
        close[last] = price;
        trades[last] += 1;
    }
    core::Table table() && {
        return core::Table({
            {"timestamp", core::Column::datetimes(std::move(timestamp))},
            {"open", core::Column::reals(std::move(open))},
            {"high", core::Column::reals(std::move(high))},
            {"low", core::Column::reals(std::move(low))},
            {"close", core::Column::reals(std::move(close))},
            {"volume", core::Column::ints(std::move(volume))},
            {"trades", core::Column::ints(std::move(trades))},
        });
    }
};


}  // namespace

core::Table bin_ticks(const core::Table& ticks, int interval_minutes) {
    if (interval_minutes == 0) throw ZeroDivisionError("integer division or modulo by zero");
    if (interval_minutes < 0) {
        throw ValueError("interval_minutes must be positive, got " + std::to_string(interval_minutes));
    }
    const core::Column& time_column = ticks.column("timestamp");
    const core::Column& price_column = ticks.column("price");
    const core::Column& volume_column = ticks.column("volume");
    if (time_column.has_missing()) throw ValueError("a tick has no time stamp");
    const std::span<const core::DateTime> times = time_column.datetimes();
    // Held in a named column because the span below points into it; a temporary from to_real()
    // would leave the span dangling.
    const core::Column prices_real =
        price_column.kind() == core::ColumnKind::real ? price_column : price_column.to_real();
    const std::span<const double> prices = prices_real.reals();
    const std::span<const std::int64_t> volumes = volume_column.ints();
    const std::size_t n = times.size();

    // Offset of each minute's interval start within its hour, worked out once so the loops need no
    // division by the interval. With interval 45, minute 50 maps to 45 minutes; with 90, every
    // minute maps to 0.
    std::array<std::int64_t, 60> bucket_start{};
    for (int minute = 0; minute < 60; ++minute) {
        bucket_start[static_cast<std::size_t>(minute)] =
            std::int64_t{(minute / interval_minutes) * interval_minutes} * kMicrosPerMinute;
    }
    Bars bars;

    // All times naive, or all at one fixed offset: the wall clock is an
    // integer that orders as the times do, and intervals compare as integers.
    const core::ZoneHint hint = time_column.zone_hint();
    const bool naive = hint.kind == core::ZoneHint::Kind::naive;
    // A zone whose offset changes is kept out of this path, because its wall clock can repeat or
    // skip an hour and would no longer order as the instants do.
    if (naive || (hint.kind == core::ZoneHint::Kind::zone && hint.zone.is_fixed())) {
        const std::int64_t offset =
            naive ? 0 : hint.zone.offset_at(0).count() * std::int64_t{1'000'000};
        const auto wall_of = [&](const core::DateTime& t) {
            return naive ? (t - core::DateTime()).count() : t.unix_micros() + offset;
        };
        std::int64_t open_bucket = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t wall = wall_of(times[i]);
            // floor_mod keeps this within 0 to one hour less a microsecond even for a negative
            // wall clock: -1 gives minute 59, where plain % would give a negative remainder.
            const std::int64_t into_hour = floor_mod(wall, kMicrosPerHour);
            const std::int64_t bucket =
                wall - into_hour + bucket_start[static_cast<std::size_t>(into_hour / kMicrosPerMinute)];
            // The i == 0 test is needed because open_bucket's initial 0 is also a possible
            // interval start. With interval 15, ticks at 10:14, 10:16 and 10:13 give bars 10:00
            // and 10:15, the last tick joining 10:15.
            if (i == 0 || bucket > open_bucket) {
                bars.start(times[i] - core::Duration(wall - bucket), prices[i], volumes[i]);
                open_bucket = bucket;
            } else {
                bars.join(prices[i], volumes[i]);
            }
        }
        return std::move(bars).table();
    }

    // Any other zones: interval starts as date-times, compared as DateTime
    // does (TypeError when naive meets aware).
    for (std::size_t i = 0; i < n; ++i) {
        const core::DateTime& t = times[i];
        core::DateTime bucket;
        // off is dereferenced below only for an aware time, and is_naive() is tested first so that
        // zone() is not asked of a naive one.
        if (const std::optional<std::chrono::seconds> off = t.utc_offset(); t.is_naive() || t.zone()->is_fixed()) {
            // Wall clock moves with the instant: step back within the hour.
            const std::int64_t wall = t.is_naive() ? (t - core::DateTime()).count()
                                                   : t.unix_micros() + off->count() * std::int64_t{1'000'000};
            const std::int64_t into_hour = floor_mod(wall, kMicrosPerHour);
            const std::int64_t start =
                wall - into_hour + bucket_start[static_cast<std::size_t>(into_hour / kMicrosPerMinute)];
            bucket = t - core::Duration(wall - start);
        } else {
            // With a changing offset, the fields are set on the wall clock instead of subtracting
            // elapsed time, which could cross an offset change within the hour.
            bucket = t.replace({.minute = (t.minute() / interval_minutes) * interval_minutes,
                                .second = 0,
                                .microsecond = 0});
        }
        if (i == 0 || bucket > bars.timestamp.back()) {
            bars.start(bucket, prices[i], volumes[i]);
        } else {
            bars.join(prices[i], volumes[i]);
        }
    }
    return std::move(bars).table();
}

}  // namespace norvik::data::tick_binner
