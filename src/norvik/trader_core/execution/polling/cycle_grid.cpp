/*
 * Computes when a polling cycle closes and when the next one is due, on a grid of grid.step
 * counted from the session's start. renew_window() gives the window that cycle_end() and
 * next_cycle_time() take along with the last close; nothing is kept between calls, so the caller
 * holds both. Cycles of kLongCycleMinutes or more are anchored to a weekday's opening instead of
 * to elapsed steps. Weekends are skipped, but no holiday calendar is consulted.
 */
#include "norvik/trader_core/execution/polling/cycle_grid.hpp"

namespace norvik::trader_core::execution::polling::cycle_grid {

namespace {

std::int64_t micros_of(core::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

core::DateTime at_time(const core::DateTime& t, int hour, int minute) {
    return t.replace({.hour = hour, .minute = minute, .second = 0, .microsecond = 0});
}

core::Date exchange_date(const core::DateTime& t, const Grid& grid) {
    if (t.is_naive() || !grid.zone) return t.date();
    return t.to_zone(*grid.zone).date();
}

core::DateTime in_exchange_zone(const core::DateTime& t, const Grid& grid) {
    return grid.zone && t.is_aware() ? t.to_zone(*grid.zone) : t;
}

core::DateTime skip_weekend(core::DateTime t) {
    while (t.weekday() >= 5) t = t.add_days(1);
    return t;
}

// The open `cycle_minutes / 1440` weekdays' dates on from `now`, in `now`'s zone.
core::DateTime first_long_cycle(const core::DateTime& now, const Grid& grid) {
    // Whole calendar days are added and only the landing date is moved off a weekend: three days
    // on from a Thursday is Sunday, hence Monday.
    core::Date target_date = now.date().add_days(grid.cycle_minutes / kLongCycleMinutes);
    while (target_date.weekday() >= 5) target_date = target_date.add_days(1);
    core::DateTime target = core::DateTime::combine(
        target_date, std::chrono::hours(grid.hours.open_hour) + std::chrono::minutes(grid.hours.open_minute));
    // The zone is preferred to the fixed offset, which may no longer hold on the target date after
    // a clock change.
    if (const auto zone = now.zone()) target = target.with_zone(*zone);
    else if (const auto offset = now.utc_offset()) target = target.with_offset(*offset);
    return session_open(target, grid.hours);
}

// The next long cycle after `last_close`: a weekday, inside its trading day.
core::DateTime next_long_cycle(const core::DateTime& last_close, const Grid& grid) {
    const core::DateTime target = skip_weekend(last_close + grid.step);
    const core::DateTime open = session_open(target, grid.hours);
    if (target < open) return open;
    if (target > open.replace({.hour = 15, .minute = 30})) return next_market_open(target, grid.hours);
    return target;
}

}  // namespace

bool is_long_cycle(const Grid& grid) { return grid.cycle_minutes >= kLongCycleMinutes; }

core::DateTime session_open(const core::DateTime& t, const SessionHours& hours) {
    return at_time(t, hours.open_hour, hours.open_minute);
}

core::DateTime next_market_open(const core::DateTime& after, const SessionHours& hours) {
    const core::DateTime start = session_open(after, hours);
    // The opening instant itself counts as past, so it leads to the next weekday's open; a Friday
    // at or after the open leads to Monday.
    if (after < start && after.weekday() < 5) return start;
    return skip_weekend(start.add_days(1));
}

Window renew_window(const core::DateTime& now, const std::optional<Window>& stored, const Grid& grid) {
    // Dates are compared in the exchange's zone, so midnight elsewhere does not renew the window
    // mid-session.
    if (stored && !(exchange_date(stored->start, grid) < exchange_date(now, grid))) return *stored;
    return {session_open(now, grid.hours),
            at_time(now, grid.hours.close_hour, grid.hours.close_minute) + kCloseGrace};
}

core::DateTime floor_to_cycle(const core::DateTime& when, const std::optional<core::DateTime>& session_start,
                              const Grid& grid) {
    if (is_long_cycle(grid)) {
        // The result can lie after `when`: a Saturday gives Monday's open.
        core::DateTime open = session_open(when, grid.hours);
        while (open.weekday() >= 5) open = session_open(open.add_days(1), grid.hours);
        return open;
    }
    const core::DateTime start = session_start ? *session_start : session_open(when, grid.hours);
    if (when <= start) return start;
    const std::int64_t elapsed = micros_of(when - start);
    const std::int64_t step = micros_of(grid.step);
    // Integer division drops the unfinished step: with a 09:30 start and 5-minute steps, 09:47:20
    // is 17:20 in, three whole steps, so 09:45. The step must not be zero.
    return start + core::Duration((elapsed / step) * step);
}

std::optional<core::DateTime> cycle_end(const core::DateTime& now, const Window& window,
                                        const std::optional<core::DateTime>& last_close, bool fast,
                                        const Grid& grid) {
    if (now < window.start) return std::nullopt;
    // A fast cycle moves one step on from the last close and is not held to `now`, so its end may
    // lie ahead of it.
    if (fast) return in_exchange_zone((last_close ? *last_close : window.start) + grid.step, grid);
    core::DateTime end = floor_to_cycle(now, window.start, grid);
    // This boundary was already closed, so no new cycle has ended yet.
    if (last_close && end <= *last_close) return std::nullopt;
    if (end < window.start) end = window.start;
    if (end > window.end) return std::nullopt;
    return in_exchange_zone(end, grid);
}

core::DateTime next_cycle_time(const core::DateTime& now, const Window& window,
                               const std::optional<core::DateTime>& last_close, const Grid& grid) {
    if (!last_close) {
        if (!is_long_cycle(grid)) return floor_to_cycle(now, window.start, grid) + grid.step;
        return first_long_cycle(now, grid);
    }
    if (is_long_cycle(grid)) return next_long_cycle(*last_close, grid);
    const core::DateTime target = *last_close + grid.step;
    if (target >= window.end) return next_market_open(now, grid.hours);
    if (target > now) return target;
    // The target has passed, so missed cycles are dropped and the grid resumes at the next
    // boundary after `now`.
    const core::DateTime next_boundary = floor_to_cycle(now, window.start, grid) + grid.step;
    if (next_boundary >= window.end) return next_market_open(now, grid.hours);
    // Leaves at least five seconds before the next cycle: at 10:04:58 a 10:05:00 boundary becomes
    // 10:05:03.
    const core::DateTime lead = now + std::chrono::seconds(5);
    return lead > next_boundary ? lead : next_boundary;
}

}  // namespace norvik::trader_core::execution::polling::cycle_grid
