// The polling road's cycle grid, session window, next cycle time and the
// first-trade bookkeeping of the day; the exchange zone of the settings.
#include <cstdlib>
#include <string>

#include "norvik/config.hpp"
#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/backend/backend_link.hpp"
#include "norvik/trader_core/execution/polling/polling_road.hpp"
#include "norvik/trader_core/execution/polling/cycle_grid.hpp"
#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;
namespace clock_tools = norvik::utils::clock_tools;

namespace cycle_grid = polling::cycle_grid;

// Finds the zone name in order: the timezone of the settings, the ARDENT_TZ variable, the default.
// The variable is read only when there is no settings object at all; settings without a timezone
// keep the default.
std::optional<core::TimeZone> detail::configured_zone() {
    try {
        std::string name = "Asia/Karachi";
        const std::shared_ptr<const config::Settings> settings = config::get_settings();
        if (settings) {
            if (settings->timezone) name = *settings->timezone;
        } else if (const char* env = std::getenv("ARDENT_TZ")) {
            name = env;
        }
        // A name it rejects by throwing ends in the handler below, and the caller gets no zone
        // instead of an exception.
        core::TimeZone::check_name(name);
        // The zone database comes first, the built-in zones serve when it lacks the name.
        if (auto zone = core::TimeZone::find_in_database(name)) return zone;
        return core::TimeZone::find_builtin(name);
    } catch (const std::exception& e) {
        // A cancellation must get through, or a stop request would look like a missing zone.
        if (core::is_cancellation(e)) throw;
        return std::nullopt;
    }
}

// The grid reads the daily hours from the settings on every call; the
// exchange zone is looked up (and kept) only where a moment needs it.
cycle_grid::Grid PollingRoad::polling_grid(const core::DateTime& at) {
    const auto [open, close] = clock_tools::today_session_window(at);
    // The zone is passed as it stands and may still be empty; callers that need one fill it in
    // through exchange_zone.
    return {.cycle_minutes = state_.config->cycle_minutes,
            .step = cycle_delta_,
            .hours = {open.hour(), open.minute(), close.hour(), close.minute()},
            .zone = state_.local_tz};
}

// Offers the stored window to the grid and keeps whatever comes back, so each call may move the
// session on. A start without an end does not count as a stored window.
cycle_grid::Window PollingRoad::renew_session_window(const core::DateTime& now, const cycle_grid::Grid& grid) {
    std::optional<cycle_grid::Window> stored;
    if (session_start_ && session_end_) stored = cycle_grid::Window{*session_start_, *session_end_};
    const cycle_grid::Window window = cycle_grid::renew_window(now, stored, grid);
    session_start_ = window.start;
    session_end_ = window.end;
    return window;
}

core::DateTime PollingRoad::_floor_to_cycle(const core::DateTime& when) {
    const cycle_grid::Grid grid = polling_grid(when);
    // For short cycles the first call also fixes the session start at the day's open, and later
    // calls count from it. Long cycles leave it unset.
    if (!cycle_grid::is_long_cycle(grid) && !session_start_) session_start_ = cycle_grid::session_open(when, grid.hours);
    return cycle_grid::floor_to_cycle(when, session_start_, grid);
}

// Gives the end of the cycle due at `now`, or nothing before the window opens. The session window
// is renewed in both cases.
std::optional<core::DateTime> PollingRoad::_determine_cycle_end(const core::DateTime& now) {
    cycle_grid::Grid grid = polling_grid(now);
    // Renewal gets a looked-up zone only when there is a stored window to judge.
    if (session_start_ && session_end_) grid.zone = detail::exchange_zone(state_.local_tz);
    const cycle_grid::Window window = renew_session_window(now, grid);
    // Returns before the zone lookup below, so waiting for the open does not need it.
    if (now < window.start) return std::nullopt;
    grid.zone = detail::exchange_zone(state_.local_tz);
    return cycle_grid::cycle_end(now, window, last_cycle_close_, sleep_seconds_.has_value(), grid);
}

// Renews the window in the same way as _determine_cycle_end, so asking for the next time can also
// change the session.
core::DateTime PollingRoad::_next_cycle_ts(const core::DateTime& now) {
    cycle_grid::Grid grid = polling_grid(now);
    if (session_start_ && session_end_) grid.zone = detail::exchange_zone(state_.local_tz);
    const cycle_grid::Window window = renew_session_window(now, grid);
    // Applies only before the first close of a long cycle. Missing settings, clock, open hour or
    // open minute throw here instead of letting a default open time set the schedule.
    if (!last_cycle_close_ && cycle_grid::is_long_cycle(grid)) {
        // The open hour and minute are read without defaults here.
        const std::shared_ptr<const config::Settings> settings = config::get_settings();
        if (!settings || !settings->session_clock)
            throw AttributeError("'Settings' object has no attribute 'session_clock'");
        const config::SessionClockSettings& clock = *settings->session_clock;
        if (!clock.open_hour) throw AttributeError("'SessionClockSettings' object has no attribute 'open_hour'");
        if (!clock.open_minute) throw AttributeError("'SessionClockSettings' object has no attribute 'open_minute'");
    }
    return cycle_grid::next_cycle_time(now, window, last_cycle_close_, grid);
}

// ---- First trades of the day -------------------------------------------------

void PollingRoad::_record_symbol_first_trade(const std::string& symbol, const core::DateTime& ts_utc, double price) {
    // The first call for a symbol wins. The history loader calls this in each cycle with rows for
    // today, and the later calls change nothing.
    if (symbol_first_trade_time_.count(symbol)) return;
    const std::optional<core::TimeZone> zone = detail::exchange_zone(state_.local_tz);
    // Without a zone the time is kept as it was given.
    const core::DateTime local = zone ? ts_utc.to_zone(*zone) : ts_utc;
    // Both maps are filled together, so a symbol with a first time also has an opening price.
    symbol_first_trade_time_.emplace(symbol, local);
    symbol_open_price_today_.emplace(symbol, price);
    log_line("[" + symbol + "] First trade today: " + local.strftime("%H:%M:%S %Z") + " @ " +
             format_figure(price, ".2f"));
}

// Empty until a first trade is recorded. The history loader uses this time as a lower bound and
// drops earlier rows.
std::optional<core::DateTime> PollingRoad::_get_symbol_session_start(const std::string& symbol) const {
    const auto it = symbol_first_trade_time_.find(symbol);
    if (it == symbol_first_trade_time_.end()) return std::nullopt;
    return it->second;
}

std::optional<core::DateTime> PollingRoad::get_today_first_trade_time(const std::string& symbol) const {
    return _get_symbol_session_start(symbol);
}

// Empty for a symbol without a recorded trade, so that no price is not confused with a price of
// zero.
std::optional<double> PollingRoad::get_today_first_price(const std::string& symbol) const {
    const auto it = symbol_open_price_today_.find(symbol);
    if (it == symbol_open_price_today_.end()) return std::nullopt;
    return it->second;
}

void PollingRoad::_log_daily_first_trades() {
    if (symbol_first_trade_time_.empty()) {
        log_line("No first trades recorded yet today.");
        return;
    }
    log_line("Today's first trades (PKT):");
    // Follows the configured symbols, not the map, so that those still without a trade are listed
    // too, in a steady order.
    for (const std::string& symbol : state_.symbols) {
        const auto it = symbol_first_trade_time_.find(symbol);
        if (it == symbol_first_trade_time_.end()) {
            log_line("[" + symbol + "] No trades yet today.");
            continue;
        }
        const std::optional<double> price = get_today_first_price(symbol);
        log_line("[" + symbol + "] " + state_.format_local_time(it->second) + " @ " +
                 (price ? format_figure(*price, ".2f") : std::string("n/a")));
    }
}

}  // namespace norvik::trader_core::execution::cycle_engine
