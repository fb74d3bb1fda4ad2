/*
 * Answers calendar questions about the exchange by comparing a moment's weekday and time of day
 * with fixed session bounds. The public methods pass their optional moment through to_pkt() once,
 * then hand the result to the helpers in the unnamed namespace, which expect exchange-local time
 * and do no conversion themselves. Nothing is stored between calls.
 */
#include "norvik/utils/session_clock.hpp"

#include "norvik/core/clock.hpp"

namespace norvik::utils::session_clock {
namespace {

using core::DateTime;
using core::Duration;
using Clock = PSXSessionClock;

// Weekdays count from Monday as 0, so Friday is 4 and the weekend is 5 and 6.
constexpr int kFriday = 4;

bool weekend(const DateTime& t) { return t.weekday() >= 5; }

// A weekend day would get the Monday-Thursday time here, so callers rule weekends out first.
SessionTime first_open(const DateTime& t) {
    return t.weekday() == kFriday ? Clock::MARKET_OPEN_TIME_FRI : Clock::MARKET_OPEN_TIME_MON_THU;
}

SessionTime last_close(const DateTime& t) {
    return t.weekday() == kFriday ? Clock::MARKET_CLOSE_TIME_FRI : Clock::MARKET_CLOSE_TIME_MON_THU;
}

bool in_session(const DateTime& t) {
    if (weekend(t)) return false;
    const Duration tod = t.time_of_day();
    auto within = [tod](SessionTime open, SessionTime close) {
        // Half-open range: on a Friday 12:00:00 is already outside, while 14:15:00 is inside
        // again.
        return open.since_midnight() <= tod && tod < close.since_midnight();
    };
    if (t.weekday() == kFriday) {
        return within(Clock::MARKET_OPEN_TIME_FRI, Clock::MARKET_BREAK_START_FRI) ||
               within(Clock::MARKET_BREAK_END_FRI, Clock::MARKET_CLOSE_TIME_FRI);
    }
    return within(Clock::MARKET_OPEN_TIME_MON_THU, Clock::MARKET_CLOSE_TIME_MON_THU);
}

bool pre_market(const DateTime& t) {
    return !weekend(t) && t.time_of_day() < first_open(t).since_midnight();
}

bool post_market(const DateTime& t) {
    return !weekend(t) && t.time_of_day() >= last_close(t).since_midnight();
}

DateTime at(const DateTime& t, SessionTime time) {
    return t.replace({.hour = time.hour, .minute = time.minute, .second = 0, .microsecond = 0});
}

}  // namespace

core::TimeZone psx_timezone() {
    if (auto zone = core::TimeZone::find("Asia/Karachi")) return *zone;
    // find() falls back to the built-in table, which always holds the zone;
    // the fixed offset is the same zone in all but name.
    return core::TimeZone::fixed(std::chrono::hours(5));
}

DateTime PSXSessionClock::to_pkt(std::optional<DateTime> dt) {
    const core::TimeZone zone = psx_timezone();
    if (!dt) return core::default_clock()->now().to_zone(zone);
    // Attaches the zone without moving the wall time: a naive 10:00 stays 10:00. The result is
    // aware, so normalising it a second time changes nothing.
    if (dt->is_naive()) return dt->with_zone(zone);
    return dt->to_zone(zone);
}

bool PSXSessionClock::is_weekend(std::optional<DateTime> dt) { return weekend(to_pkt(dt)); }

bool PSXSessionClock::is_market_open(std::optional<DateTime> dt) { return in_session(to_pkt(dt)); }

bool PSXSessionClock::can_paper_trade(std::optional<DateTime> dt) {
    const DateTime t = to_pkt(dt);
    return !weekend(t) && in_session(t);
}

bool PSXSessionClock::is_pre_market(std::optional<DateTime> dt) { return pre_market(to_pkt(dt)); }

bool PSXSessionClock::is_post_market(std::optional<DateTime> dt) { return post_market(to_pkt(dt)); }

DateTime PSXSessionClock::get_next_market_open(std::optional<DateTime> dt) {
    const DateTime t = to_pkt(dt);
    if (!weekend(t) && t.time_of_day() < first_open(t).since_midnight()) return at(t, first_open(t));
    // Also reached at the exact open, since the test above is strict. Friday 17:00 steps to
    // Saturday, past Sunday, and gives Monday 09:30.
    DateTime next = t.add_days(1);
    while (weekend(next)) next = next.add_days(1);
    return at(next, first_open(next));
}

std::string PSXSessionClock::get_trading_status(std::optional<DateTime> dt) {
    const DateTime t = to_pkt(dt);
    if (weekend(t)) return "weekend";
    if (in_session(t)) return "open";
    if (pre_market(t)) return "pre_market";
    if (post_market(t)) return "post_market";
    return "closed";
}

bool PSXSessionClock::can_start_trading(std::optional<DateTime> dt) {
    const DateTime t = to_pkt(dt);
    if (weekend(t) || !in_session(t)) return false;
    const DateTime day_open = at(t, first_open(t));
    // Monday turns true at 09:45:00 and Friday at 09:32:00. At Friday 14:15 already 4 h 58 min
    // have passed since 09:17, so the afternoon has no second delay.
    return t - day_open >= std::chrono::minutes(DATA_DELAY_MINUTES);
}

}  // namespace norvik::utils::session_clock
