// The polling road's cycle grid, exchange-time helpers, next cycle time and
// the first-trade bookkeeping of the day.
#include <cstdlib>
#include <string>

#include "norvik/config.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine_detail.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;
namespace clock_tools = norvik::utils::clock_tools;

namespace {

// Cycle length in minutes at which the engine stops counting on the intraday grid. From 1440 (24 x
// 60) up, a cycle is tied to a session open and moves by days; below it, cycle ends are whole
// steps counted from the session start.
constexpr std::int64_t kLongCycleMinutes = 1440;

// Whole microseconds let the grid be worked out in integer division, with no floating-point drift
// over a long session.
std::int64_t micros_of(core::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

// Any failure other than a cancellation ends as no zone. `exchange_zone` keeps only a zone that
// was found, so after a failure the next call tries again.
std::optional<core::TimeZone> detail::configured_zone() {
    try {
        std::string name = "Asia/Karachi";
        const std::shared_ptr<const config::Settings> settings = config::get_settings();
        if (settings) {
            // Settings without a timezone keep the default name; ARDENT_TZ is read only when there
            // is no settings object at all.
            if (settings->timezone) name = *settings->timezone;
        } else if (const char* env = std::getenv("ARDENT_TZ")) {
            name = env;
        }
        core::TimeZone::check_name(name);
        // The database has priority, and the built-in zones serve for a name it does not hold.
        if (auto zone = core::TimeZone::find_in_database(name)) return zone;
        return core::TimeZone::find_builtin(name);
    } catch (const std::exception& e) {
        // A cancellation has to leave this guard, or a stop request would pass for a missing zone
        // and the run would carry on.
        if (core::is_cancellation(e)) throw;
        return std::nullopt;
    }
}

namespace {

// Renews the stored session window when it is missing or older than `t`'s
// exchange date.
void renew_window(const core::DateTime& t, std::optional<core::DateTime>& start, std::optional<core::DateTime>& end,
                  std::optional<core::TimeZone>& zone) {
    // Both dates are taken in the exchange zone, so a window lasts for a whole exchange day, even
    // when `t` is in UTC and its own date has not changed yet. A `t` from an earlier date leaves
    // the window alone.
    if (start && end && !(detail::exchange_date(*start, zone) < detail::exchange_date(t, zone))) return;
    const auto [open, close] = clock_tools::today_session_window(t);
    start = open;
    // The extra quarter of an hour lets the cycle that falls on the close still be handled shortly
    // after it: with a 15:30 close the window ends at 15:45.
    end = close + std::chrono::minutes(15);
}

}  // namespace

// Rounds down to the grid for short cycles and never goes below the session start. A long cycle
// gets a session open instead, which can lie after `when`.
core::DateTime TradingEngine::_floor_to_cycle(const core::DateTime& when) {
    if (config_->cycle_minutes >= kLongCycleMinutes) {
        // Days numbered 5 and above are skipped one at a time, so a long cycle asked for on such a
        // day gets the open of the next day below 5.
        core::DateTime open = clock_tools::today_session_window(when).first;
        while (open.weekday() >= 5) open = clock_tools::today_session_window(open.add_days(1)).first;
        return open;
    }
    // Fills a missing start but does not replace an old one. `_determine_cycle_end` and
    // `_next_cycle_ts` renew the window before they call here, which keeps the grid on the current
    // day.
    if (!session_start_) session_start_ = clock_tools::today_session_window(when).first;
    if (when <= *session_start_) return *session_start_;
    const std::int64_t elapsed = micros_of(when - *session_start_);
    // The step is a divisor below, so `cycle_delta_` must be at least one microsecond.
    const std::int64_t step = micros_of(cycle_delta_);
    // The integer division drops the unfinished cycle. With a 09:30 start, a 15-minute step and
    // 10:07, 37 minutes elapsed give 2 steps, hence 10:00.
    return *session_start_ + core::Duration((elapsed / step) * step);
}

// Gives the end of the cycle that is due at `now`, or none when there is nothing to close. The
// window is renewed first because each later check reads it.
std::optional<core::DateTime> TradingEngine::_determine_cycle_end(const core::DateTime& now) {
    renew_window(now, session_start_, session_end_, local_tz_);
    if (now < *session_start_) return std::nullopt;
    // The same instant in exchange time, whatever zone the window was
    // stored in: the cycle end stamps files and reports.
    auto exchange_time = [this](const core::DateTime& t) {
        const std::optional<core::TimeZone> zone = detail::exchange_zone(local_tz_);
        return zone && t.is_aware() ? t.to_zone(*zone) : t;
    };
    // With `sleep_seconds_` set the grid is not used: the end is one step after the last close, or
    // after the session start for the first cycle. The repeat and session-end checks below do not
    // apply, and the result may be later than `now`.
    if (sleep_seconds_) return exchange_time((last_cycle_close_ ? *last_cycle_close_ : *session_start_) + cycle_delta_);
    core::DateTime cycle_end = _floor_to_cycle(now);
    // Keeps a cycle from closing twice: after a 10:00 close on a 15-minute grid, polls at 10:07 or
    // 10:14 still floor to 10:00 and get none.
    if (last_cycle_close_ && cycle_end <= *last_cycle_close_) return std::nullopt;
    if (cycle_end < *session_start_) cycle_end = *session_start_;
    // The end of the window is inclusive, so a cycle landing exactly on it still closes.
    if (cycle_end > *session_end_) return std::nullopt;
    return exchange_time(cycle_end);
}

// Before any close the next time is derived from `now`; afterwards from the last close plus one
// step. Times outside the session are moved to an open.
core::DateTime TradingEngine::_next_cycle_ts(const core::DateTime& now) {
    const std::int64_t cycle_minutes = config_->cycle_minutes;
    const bool is_long_cycle = cycle_minutes >= kLongCycleMinutes;
    renew_window(now, session_start_, session_end_, local_tz_);
    if (!last_cycle_close_) {
        // At 10:07 on a 15-minute grid from 09:30 this gives 10:15; before the session it gives
        // the start plus one step.
        if (!is_long_cycle) return _floor_to_cycle(now) + cycle_delta_;
        // Whole days only: 1440 minutes move one day ahead, 2880 two, and a remainder is dropped.
        core::Date target_date = now.date().add_days(cycle_minutes / kLongCycleMinutes);
        while (target_date.weekday() >= 5) target_date = target_date.add_days(1);
        // The open hour and minute are read without defaults here.
        const std::shared_ptr<const config::Settings> settings = config::get_settings();
        if (!settings || !settings->session_clock)
            throw AttributeError("'Settings' object has no attribute 'session_clock'");
        const config::SessionClockSettings& clock = *settings->session_clock;
        if (!clock.open_hour) throw AttributeError("'SessionClockSettings' object has no attribute 'open_hour'");
        if (!clock.open_minute) throw AttributeError("'SessionClockSettings' object has no attribute 'open_minute'");
        core::DateTime target_dt = core::DateTime::combine(
            target_date, std::chrono::hours(*clock.open_hour) + std::chrono::minutes(*clock.open_minute));
        // The combined time takes over the zone of `now`, or its fixed offset when it has no zone,
        // so that both can be compared. A naive `now` leaves it naive.
        if (const auto zone = now.zone()) target_dt = target_dt.with_zone(*zone);
        else if (const auto offset = now.utc_offset()) target_dt = target_dt.with_offset(*offset);
        return clock_tools::today_session_window(target_dt).first;
    }
    core::DateTime target = *last_cycle_close_ + cycle_delta_;
    if (is_long_cycle) {
        while (target.weekday() >= 5) target = target.add_days(1);
        const core::DateTime open = clock_tools::today_session_window(target).first;
        if (target < open) return open;
        // A long-cycle target between the open and 15:30 on the same date is kept; a later one
        // moves to the next open.
        if (target > open.replace({.hour = 15, .minute = 30})) return clock_tools::next_market_open(target);
        return target;
    }
    if (session_end_ && target >= *session_end_) return clock_tools::next_market_open(now);
    if (target > now) return target;
    // The target has passed, so missed cycles are not replayed: the schedule resumes at the first
    // grid boundary after `now`.
    const core::DateTime next_boundary = _floor_to_cycle(now) + cycle_delta_;
    if (session_end_ && next_boundary >= *session_end_) return clock_tools::next_market_open(now);
    // Leaves at least five seconds before the next cycle. At 10:14:58 the boundary is 10:15:00, so
    // 10:15:03 is returned.
    const core::DateTime lead = now + std::chrono::seconds(5);
    return lead > next_boundary ? lead : next_boundary;
}

// A naive time is read as exchange time already, not as UTC. With no zone the time is printed as
// it stands.
std::string TradingEngine::_format_local_time(const core::DateTime& when, std::string_view fmt) {
    const std::optional<core::TimeZone> zone = detail::exchange_zone(local_tz_);
    if (!zone) return when.strftime(fmt);
    const core::DateTime aware = when.is_naive() ? when.with_zone(*zone) : when;
    return aware.to_zone(*zone).strftime(fmt);
}

// A naive value is read as exchange time, so 10:00 in Asia/Karachi becomes 05:00 UTC. Without a
// zone it comes back unchanged and still naive.
core::DateTime TradingEngine::_to_utc_timestamp(const std::optional<core::DateTime>& value) {
    if (!value) throw ValueError("Cannot convert NaT to UTC timestamp");
    if (value->is_aware()) return value->to_utc();
    const std::optional<core::TimeZone> zone = detail::exchange_zone(local_tz_);
    if (!zone) return *value;
    return value->with_zone(*zone).to_utc();
}

// ---- First trades of the day -------------------------------------------------

void TradingEngine::_record_symbol_first_trade(const std::string& symbol, const core::DateTime& ts_utc, double price) {
    // The first trade wins. Time and price are stored together below, and later trades change
    // neither.
    if (symbol_first_trade_time_.count(symbol)) return;
    const std::optional<core::TimeZone> zone = detail::exchange_zone(local_tz_);
    const core::DateTime local = zone ? ts_utc.to_zone(*zone) : ts_utc;
    symbol_first_trade_time_.emplace(symbol, local);
    symbol_open_price_today_.emplace(symbol, price);
    log_line("[" + symbol + "] First trade today: " + local.strftime("%H:%M:%S %Z") + " @ " +
             format_figure(price, ".2f"));
}

std::optional<core::DateTime> TradingEngine::_get_symbol_session_start(const std::string& symbol) const {
    const auto it = symbol_first_trade_time_.find(symbol);
    if (it == symbol_first_trade_time_.end()) return std::nullopt;
    return it->second;
}

std::optional<core::DateTime> TradingEngine::get_today_first_trade_time(const std::string& symbol) const {
    return _get_symbol_session_start(symbol);
}

std::optional<double> TradingEngine::get_today_first_price(const std::string& symbol) const {
    const auto it = symbol_open_price_today_.find(symbol);
    if (it == symbol_open_price_today_.end()) return std::nullopt;
    return it->second;
}

// Follows the order of `symbols_`, so a recorded symbol that is not in that list is not printed.
void TradingEngine::_log_daily_first_trades() {
    if (symbol_first_trade_time_.empty()) {
        log_line("No first trades recorded yet today.");
        return;
    }
    log_line("Today's first trades (PKT):");
    for (const std::string& symbol : symbols_) {
        const auto it = symbol_first_trade_time_.find(symbol);
        if (it == symbol_first_trade_time_.end()) {
            log_line("[" + symbol + "] No trades yet today.");
            continue;
        }
        const std::optional<double> price = get_today_first_price(symbol);
        log_line("[" + symbol + "] " + _format_local_time(it->second) + " @ " +
                 (price ? format_figure(*price, ".2f") : std::string("n/a")));
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
