// The polling road's cycle grid as pure functions: hours, step and zone
// passed in, no engine and no settings.
#include <gtest/gtest.h>

#include "norvik/trader_core/execution/polling/cycle_grid.hpp"

namespace {

namespace cg = norvik::trader_core::execution::polling::cycle_grid;
using norvik::core::DateTime;
using norvik::core::TimeZone;

TimeZone pkt_zone() { return TimeZone::get("Asia/Karachi"); }
DateTime pkt(int y, int mo, int d, int h, int mi, int s = 0) { return DateTime::in_zone(pkt_zone(), y, mo, d, h, mi, s); }

// The step is always the cycle length itself, so a test varies just the minutes and, where they
// matter, the hours. Leaving the hours out keeps the defaults that SessionHours gives its own
// fields.
cg::Grid grid(std::int64_t minutes, cg::SessionHours hours = {}) {
    return {.cycle_minutes = minutes, .step = std::chrono::minutes(minutes), .hours = hours, .zone = pkt_zone()};
}

// 2025-03-03 is a Monday; the default hours are 09:00-15:30.
const cg::Window kMonday{pkt(2025, 3, 3, 9, 0), pkt(2025, 3, 3, 15, 45)};

// session_open stays on the calendar day it is given, even a Saturday, while next_market_open must
// lie strictly after the moment and skips the weekend. So Saturday 8 March 07:00 has its session
// open at 09:00 that same day, but its next market open is Monday 10 March. Before the open the
// two agree: 08:59:59 gives 09:00 today for both.
TEST(CycleGrid, SessionOpenAndNextMarketOpen) {
    const cg::SessionHours late{.open_hour = 10, .open_minute = 30, .close_hour = 14, .close_minute = 0};
    struct Case {
        DateTime at;
        cg::SessionHours hours;
        DateTime open, next_open;
    } cases[] = {
        {pkt(2025, 3, 3, 8, 59, 59), {}, pkt(2025, 3, 3, 9, 0), pkt(2025, 3, 3, 9, 0)},
        {pkt(2025, 3, 3, 9, 0), {}, pkt(2025, 3, 3, 9, 0), pkt(2025, 3, 4, 9, 0)},  // at the open: the next day's
        {pkt(2025, 3, 7, 16, 0), {}, pkt(2025, 3, 7, 9, 0), pkt(2025, 3, 10, 9, 0)},  // Friday -> Monday
        {pkt(2025, 3, 8, 7, 0), {}, pkt(2025, 3, 8, 9, 0), pkt(2025, 3, 10, 9, 0)},   // Saturday morning
        {pkt(2025, 3, 3, 10, 0), late, pkt(2025, 3, 3, 10, 30), pkt(2025, 3, 3, 10, 30)},
        {DateTime::naive(2025, 3, 3, 12, 0, 7), {}, DateTime::naive(2025, 3, 3, 9, 0), DateTime::naive(2025, 3, 4, 9, 0)},
    };
    for (const Case& c : cases) {
        // The last row passes a moment without a zone and expects answers without one, so both
        // functions keep the kind of time they were given.
        EXPECT_EQ(cg::session_open(c.at, c.hours), c.open) << c.at;
        EXPECT_EQ(cg::next_market_open(c.at, c.hours), c.next_open) << c.at;
    }
}

// A stored window is returned unchanged, even late in the evening, until the date in the grid's
// zone moves past the window's date. A new window opens at the session open and ends one step
// after the close: a 15:00 close with a 15-minute step gives 15:15. That extra step leaves room
// for the cycle that ends after the last bar.
TEST(CycleGrid, WindowIsKeptUntilItsExchangeDatePasses) {
    const cg::SessionHours hours{.open_hour = 9, .open_minute = 30, .close_hour = 15, .close_minute = 0};
    struct Case {
        DateTime now;
        std::optional<cg::Window> stored;
        DateTime start, end;
    } cases[] = {
        {pkt(2025, 3, 3, 11, 0), std::nullopt, pkt(2025, 3, 3, 9, 30), pkt(2025, 3, 3, 15, 15)},
        {pkt(2025, 3, 3, 23, 0), kMonday, kMonday.start, kMonday.end},
        {pkt(2025, 3, 4, 0, 1), kMonday, pkt(2025, 3, 4, 9, 30), pkt(2025, 3, 4, 15, 15)},
        // 2025-03-03 19:30 UTC is already Tuesday in Karachi.
        {DateTime::utc(2025, 3, 3, 19, 30), kMonday, DateTime::utc(2025, 3, 3, 9, 30), DateTime::utc(2025, 3, 3, 15, 15)},
        // A window stored in UTC is compared by its exchange date.
        {pkt(2025, 3, 3, 12, 0), cg::Window{DateTime::utc(2025, 3, 3, 4, 0), DateTime::utc(2025, 3, 3, 10, 45)},
         DateTime::utc(2025, 3, 3, 4, 0), DateTime::utc(2025, 3, 3, 10, 45)},
    };
    for (const Case& c : cases) {
        const cg::Window window = cg::renew_window(c.now, c.stored, grid(15, hours));
        // ISO text is compared so that the UTC offset is checked along with the instant. A stored
        // UTC window has to come back in UTC, not converted to Karachi time.
        EXPECT_EQ(window.start.isoformat(), c.start.isoformat()) << c.now;
        EXPECT_EQ(window.end.isoformat(), c.end.isoformat()) << c.now;
    }
}

// The floor is the last whole step counted from the session start. With 25 minutes, 09:51 is 51
// minutes after 09:00, so two steps fit and the answer is 09:50. A moment before the start is
// raised to the start (08:50 gives 09:00), and nothing caps the result at the window's end (16:10
// gives 16:00). Cycles of a day or more floor to the open of the day, and a weekend moves forward
// to Monday, so there the result can be later than the input.
TEST(CycleGrid, FloorToCycle) {
    struct Case {
        std::int64_t minutes;
        DateTime when;
        // The start need not be on a round time: from 09:07, the moment 09:44 is 37 minutes on, so
        // two steps of 15 give 09:37. Without a start the count begins at the open of the day.
        std::optional<DateTime> session_start;
        DateTime floor;
    } cases[] = {
        {15, pkt(2025, 3, 3, 9, 14, 59), kMonday.start, pkt(2025, 3, 3, 9, 0)},
        {15, pkt(2025, 3, 3, 9, 15), kMonday.start, pkt(2025, 3, 3, 9, 15)},
        {15, pkt(2025, 3, 3, 8, 50), kMonday.start, pkt(2025, 3, 3, 9, 0)},
        {15, pkt(2025, 3, 3, 16, 10), kMonday.start, pkt(2025, 3, 3, 16, 0)},
        {25, pkt(2025, 3, 3, 9, 51), kMonday.start, pkt(2025, 3, 3, 9, 50)},
        {15, pkt(2025, 3, 3, 9, 44), pkt(2025, 3, 3, 9, 7), pkt(2025, 3, 3, 9, 37)},  // counted from a late start
        {15, pkt(2025, 3, 3, 10, 20), std::nullopt, pkt(2025, 3, 3, 10, 15)},        // none: the day's open
        {1440, pkt(2025, 3, 5, 14, 0), kMonday.start, pkt(2025, 3, 5, 9, 0)},
        {1440, pkt(2025, 3, 8, 10, 0), kMonday.start, pkt(2025, 3, 10, 9, 0)},  // Saturday -> Monday
        {2880, pkt(2025, 3, 9, 10, 0), std::nullopt, pkt(2025, 3, 10, 9, 0)},   // Sunday -> Monday
    };
    for (const Case& c : cases)
        EXPECT_EQ(cg::floor_to_cycle(c.when, c.session_start, grid(c.minutes)), c.floor) << c.minutes << " at " << c.when;
}

// In normal mode the due time is the floored grid point, given when it is newer than the last
// close and inside the window. The window limits the grid point, not the current time: at 15:47
// the point 15:45 is still due, since the window ends at 15:45, but at 16:00 the point 16:00 is
// outside it. With 60 minutes, 15:46 floors to 15:00, which is already the last close, so nothing
// is due.
TEST(CycleGrid, CycleEndIsDueOncePerGridPointInsideTheWindow) {
    struct Case {
        std::int64_t minutes;
        DateTime now;
        std::optional<DateTime> last_close;
        // Fast mode takes no grid point from the clock, but the window must have started: at 08:00
        // nothing is due. Without a last close it begins one step after the start, at 09:15,
        // whereas normal mode at 09:00 gives 09:00 itself.
        bool fast;
        std::optional<DateTime> due;
    } cases[] = {
        {15, pkt(2025, 3, 3, 9, 15), pkt(2025, 3, 3, 9, 0), false, pkt(2025, 3, 3, 9, 15)},
        {15, pkt(2025, 3, 3, 9, 15), pkt(2025, 3, 3, 9, 15), false, std::nullopt},
        {15, pkt(2025, 3, 3, 8, 59), std::nullopt, false, std::nullopt},
        {15, pkt(2025, 3, 3, 9, 0), std::nullopt, false, pkt(2025, 3, 3, 9, 0)},
        {15, pkt(2025, 3, 3, 15, 47), pkt(2025, 3, 3, 15, 30), false, pkt(2025, 3, 3, 15, 45)},
        {15, pkt(2025, 3, 3, 16, 0), pkt(2025, 3, 3, 15, 30), false, std::nullopt},
        {25, pkt(2025, 3, 3, 15, 41), pkt(2025, 3, 3, 15, 15), false, pkt(2025, 3, 3, 15, 40)},
        {60, pkt(2025, 3, 3, 15, 46), pkt(2025, 3, 3, 15, 0), false, std::nullopt},
        // Fast mode: one step on from the last close (or the start), past the end too.
        {15, pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 15, 40), true, pkt(2025, 3, 3, 15, 55)},
        {15, pkt(2025, 3, 3, 10, 0), std::nullopt, true, pkt(2025, 3, 3, 9, 15)},
        {15, pkt(2025, 3, 3, 8, 0), pkt(2025, 3, 3, 15, 40), true, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cg::cycle_end(c.now, kMonday, c.last_close, c.fast, grid(c.minutes)), c.due)
            << c.minutes << " at " << c.now;

    // A window stored in UTC gives the cycle end in the exchange zone; without
    // a zone the moment stays as it is.
    const cg::Window utc_window{DateTime::utc(2025, 3, 3, 4, 0), DateTime::utc(2025, 3, 3, 10, 45)};
    // The window starts at 04:00 UTC, which is 09:00 in Karachi. 10:07 is 67 minutes later, so
    // four whole steps of 15 lead to 10:00 there, the same instant as 05:00 UTC.
    const auto due = cg::cycle_end(pkt(2025, 3, 3, 10, 7), utc_window, std::nullopt, false, grid(15));
    ASSERT_TRUE(due);
    EXPECT_EQ(due->isoformat(), "2025-03-03T10:00:00+05:00");
    cg::Grid no_zone = grid(15);
    no_zone.zone.reset();
    const auto kept = cg::cycle_end(pkt(2025, 3, 3, 10, 7), utc_window, std::nullopt, false, no_zone);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->isoformat(), "2025-03-03T05:00:00+00:00");
}

// The usual answer is the last close plus one step, moving on over points that have passed: at
// 10:40 with a last close of 10:00 it is 10:45. A point after the market's close goes to the next
// open, although the window itself runs one step longer: 15:31 after a 15:30 close would lead to
// 15:45, so the answer is 09:00 the next day.
TEST(CycleGrid, NextCycleTime) {
    const cg::SessionHours late{.open_hour = 10, .open_minute = 0, .close_hour = 14, .close_minute = 0};
    const cg::Window late_window{pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 14, 15)};
    struct Case {
        std::int64_t minutes;
        cg::SessionHours hours;
        cg::Window window;
        DateTime now;
        // Without a last close, a short cycle first ends one step after the open, so 08:30 gives
        // 09:15.
        std::optional<DateTime> last_close;
        // The result keeps a distance from the current time: at 10:29:58 the point 10:30 is two
        // seconds away, and the answer is 10:30:03, five seconds on. Day-long cycles are also
        // fitted into market hours: a last close on Tuesday at 07:00 leads to Wednesday 07:00,
        // which is raised to the 09:00 open, and Thursday 16:00 leads to Friday 16:00, after the
        // close, hence Monday 09:00.
        DateTime next;
    } cases[] = {
        {15, {}, kMonday, pkt(2025, 3, 3, 10, 7), pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 10, 15)},
        {15, {}, kMonday, pkt(2025, 3, 3, 10, 29, 58), pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 10, 30, 3)},
        {15, {}, kMonday, pkt(2025, 3, 3, 10, 40), pkt(2025, 3, 3, 10, 0), pkt(2025, 3, 3, 10, 45)},
        {15, {}, kMonday, pkt(2025, 3, 3, 15, 31), pkt(2025, 3, 3, 15, 30), pkt(2025, 3, 4, 9, 0)},
        {15, {}, kMonday, pkt(2025, 3, 3, 15, 40), pkt(2025, 3, 3, 15, 15), pkt(2025, 3, 4, 9, 0)},
        {15, {}, kMonday, pkt(2025, 3, 3, 8, 30), std::nullopt, pkt(2025, 3, 3, 9, 15)},
        {15, late, late_window, pkt(2025, 3, 3, 14, 1), pkt(2025, 3, 3, 14, 0), pkt(2025, 3, 4, 10, 0)},
        {1440, {}, kMonday, pkt(2025, 3, 7, 10, 0), pkt(2025, 3, 7, 9, 0), pkt(2025, 3, 10, 9, 0)},
        {1440, {}, kMonday, pkt(2025, 3, 6, 17, 0), pkt(2025, 3, 6, 16, 0), pkt(2025, 3, 10, 9, 0)},
        {1440, {}, kMonday, pkt(2025, 3, 4, 12, 0), pkt(2025, 3, 4, 11, 0), pkt(2025, 3, 5, 11, 0)},
        {1440, {}, kMonday, pkt(2025, 3, 4, 8, 0), pkt(2025, 3, 4, 7, 0), pkt(2025, 3, 5, 9, 0)},
        // A long cycle without a last close: the open that many days on, weekends skipped.
        {1440, {}, kMonday, pkt(2025, 3, 6, 12, 0), std::nullopt, pkt(2025, 3, 7, 9, 0)},
        {1440, late, late_window, pkt(2025, 3, 7, 12, 0), std::nullopt, pkt(2025, 3, 10, 10, 0)},
        {10080, {}, kMonday, pkt(2025, 3, 5, 12, 0), std::nullopt, pkt(2025, 3, 12, 9, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cg::next_cycle_time(c.now, c.window, c.last_close, grid(c.minutes, c.hours)), c.next)
            << c.minutes << " at " << c.now;
}

}  // namespace
