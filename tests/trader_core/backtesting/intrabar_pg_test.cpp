// The replay engine over the PostgreSQL candle source (scripts/with-postgres.sh).

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/backtesting/intrabar.hpp"
#include "norvik/trader_core/data/sources.hpp"
#include "trader_core/data/pg_fixture.hpp"

namespace norvik::trader_core::backtesting::intrabar {
namespace {

using core::DateTime;

TEST(IntrabarReplayPostgres, ReplaysStoredMinutesInUtc) {
    NORVIK_REQUIRE_POSTGRES();
    // The database works in Karachi time while the engine's windows are naive UTC, so a stamp read
    // in the session's zone would be five hours off and fail below.
    norvik::testing::ScratchDatabase db("Asia/Karachi");
    // 09:30 to 09:33 Karachi time (04:30 to 04:33 UTC); 09:32 has a low
    // that reaches the limit.
    db.session().exec(
        "INSERT INTO public.candles_1m (ts, symbol, open, high, low, close, volume) VALUES "
        "('2025-10-21 09:30:00+05', 'ABC', 100, 100.5, 99.8, 100.2, 1000),"
        "('2025-10-21 09:31:00+05', 'ABC', 100.2, 100.4, 99.9, 100.0, 1000),"
        "('2025-10-21 09:32:00+05', 'ABC', 100.0, 100.1, 99.4, 99.6, 400),"
        "('2025-10-21 09:33:00+05', 'ABC', 99.6, 99.7, 99.0, 99.2, 1000),"
        "('2025-10-21 09:30:00+05', 'XYZ', 10, 10, 10, 10, 10)");

    IntrabarReplayEngine engine(data::sources::get_gap_ranges(), data::sources::INTRADAY_COVERAGE_START);
    // Loading "abc" makes the rows available as "ABC". One date serves as both start and end, so
    // the end day is included.
    engine.load({"abc"}, DateTime::naive(2025, 10, 21), DateTime::naive(2025, 10, 21));
    ASSERT_TRUE(engine.globally_available());

    // The 04:33 minute is stored but lies on the open end of the window.
    const auto window = engine.get_subbars("ABC", DateTime::naive(2025, 10, 21, 4, 31),
                                           DateTime::naive(2025, 10, 21, 4, 33));
    ASSERT_TRUE(window.has_value());
    auto stamps = window->column("ts").datetimes();
    EXPECT_EQ(std::vector<DateTime>(stamps.begin(), stamps.end()),
              (std::vector<DateTime>{DateTime::naive(2025, 10, 21, 4, 31), DateTime::naive(2025, 10, 21, 4, 32)}));
    // XYZ has a stored row in this minute but was not named in the load.
    EXPECT_FALSE(engine._available_for_window("XYZ", DateTime::naive(2025, 10, 21, 4, 30),
                                              DateTime::naive(2025, 10, 21, 4, 31)));

    // The outer bar is the Karachi session, given with its offset.
    const OuterBar session{DateTime::from_iso("2025-10-21T09:30:00+05:00"),
                           DateTime::from_iso("2025-10-21T15:30:00+05:00"), 100.0, 100.5, 99.0, 99.2,
                           DateTime::from_iso("2025-10-21T09:30:00+05:00")};
    // 09:30 at +05:00 is 04:30 UTC, so the session has to be converted before it can match the
    // stored minutes.
    const EntryResolution entry = engine.resolve_entry_order(
        {.symbol = "ABC", .order_kind = "BUY_LIMIT", .limit_price = 99.5, .remaining_qty = 100,
         .use_volume_caps = true, .participation_rate = 0.1},
        session);
    // The lows of 99.8 and 99.9 miss the limit of 99.5. At 04:32 the low of 99.4 reaches it, but
    // the cap is 0.1 * 400 = 40. The remaining 60 fit under the next minute's cap of 100. Both
    // opens are above the limit, so both fills are at 99.5.
    EXPECT_EQ(entry.fills, (std::vector<FillEvent>{{99.5, 40, DateTime::naive(2025, 10, 21, 4, 32), ""},
                                                   {99.5, 60, DateTime::naive(2025, 10, 21, 4, 33), ""}}));
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::intrabar
