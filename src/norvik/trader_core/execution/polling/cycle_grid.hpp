#pragma once
// norvik.trader_core.execution.polling: the polling road's cycle grid.
//
// A cycle closes on a grid of `step` counted from the session's start. The
// session window runs from the daily open to 15 minutes past the daily
// close, on the exchange date of the moment it is built for, and is renewed
// once that date has passed. Cycles of a day (1440 minutes) or longer start
// at the session open of a weekday.
//
// Every function is pure: the daily hours, the step and the exchange zone
// come in a Grid, the moments and the stored window as arguments. Moments
// keep their own zone (or lack of one); only a cycle end is brought into
// the exchange zone, since it stamps files and reports. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>

#include "norvik/core/datetime.hpp"

namespace norvik::trader_core::execution::polling::cycle_grid {

inline constexpr std::int64_t kLongCycleMinutes = 1440;
// How long the session window stays open after the daily close.
inline constexpr std::chrono::minutes kCloseGrace{15};

// The configured daily trading hours, on the exchange's wall clock.
struct SessionHours {
    int open_hour = 9;
    int open_minute = 0;
    int close_hour = 15;
    int close_minute = 30;
};

struct Grid {
    std::int64_t cycle_minutes = 15;  // 1440 or more: a long cycle
    core::Duration step{};            // the grid's spacing
    SessionHours hours;
    std::optional<core::TimeZone> zone;  // the exchange zone; none: moments stay as they are
};

// The session window: from the open to kCloseGrace past the close.
struct Window {
    core::DateTime start;
    core::DateTime end;
};

bool is_long_cycle(const Grid& grid);

// The open on `t`'s own date and wall clock, seconds and fraction zero.
core::DateTime session_open(const core::DateTime& t, const SessionHours& hours);

// The open on `after`'s date when `after` is before it on Monday to Friday,
// otherwise the open of the next weekday.
core::DateTime next_market_open(const core::DateTime& after, const SessionHours& hours);

// `stored` while its start's exchange date is not before `now`'s; otherwise
// (or without one) the window of `now`'s date.
Window renew_window(const core::DateTime& now, const std::optional<Window>& stored, const Grid& grid);

// The grid point at or before `when`: `session_start` (none: the open of
// `when`'s date) for any moment up to it. A long cycle floors to the open
// of `when`'s date, moved on to the next weekday's open from a weekend.
core::DateTime floor_to_cycle(const core::DateTime& when, const std::optional<core::DateTime>& session_start,
                              const Grid& grid);

// The cycle end due at `now` inside `window`, in the exchange zone; none
// before the window's start, when the grid point is not past `last_close`,
// or past the window's end. In fast mode the next end is always `last_close`
// (none: the window's start) plus one step.
std::optional<core::DateTime> cycle_end(const core::DateTime& now, const Window& window,
                                        const std::optional<core::DateTime>& last_close, bool fast,
                                        const Grid& grid);

// When the next cycle falls due after `now`. Without a last close: the next
// grid point, or for a long cycle the open `cycle_minutes / 1440` days on
// (weekends skipped). With one: the last close plus one step, kept inside
// the session (past the window's end: the next open), and at least 5
// seconds from now when the grid point has already passed.
core::DateTime next_cycle_time(const core::DateTime& now, const Window& window,
                               const std::optional<core::DateTime>& last_close, const Grid& grid);

}  // namespace norvik::trader_core::execution::polling::cycle_grid
