/*
 * Keeps the simulator's time and derives the state of the market from it. SimClock either follows
 * a wall clock or holds a time of its own, which moves by ticks, advances and jumps, and only
 * forward. The market functions share no state with the clock: they take a time as an argument,
 * convert it to PKT and apply the session calendar or a forced state. market_status_json() builds
 * on market_phase(), so the flags it reports agree with the phase for the same arguments.
 */
#include "norvik_sim/sim_clock.hpp"

#include <algorithm>
#include <chrono>

#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/session_clock.hpp"

namespace norvik::sim {

namespace {

using core::DateTime;
using core::Duration;
using utils::session_clock::PSXSessionClock;
using utils::session_clock::psx_timezone;
using utils::session_clock::SessionTime;

// Reads the calendar day off `pkt_day` as it stands, so the value must already be in PKT: 20:00
// UTC is 01:00 of the next day there, and a UTC value would pick the wrong date.
DateTime at(const DateTime& pkt_day, SessionTime t) {
    return DateTime::in_zone(psx_timezone(), pkt_day.year(), pkt_day.month(), pkt_day.day(), t.hour, t.minute);
}

DateTime midnight(const DateTime& pkt) { return DateTime::in_zone(psx_timezone(), pkt.year(), pkt.month(), pkt.day()); }

}  // namespace

// Exact, lower case match; "Real" or an empty text gives nullopt. The words must stay the same as
// in to_string() below for a mode to survive the round trip.
std::optional<ClockMode> parse_clock_mode(std::string_view text) {
    if (text == "real") return ClockMode::real;
    if (text == "compressed") return ClockMode::compressed;
    if (text == "manual") return ClockMode::manual;
    return std::nullopt;
}

std::optional<MarketMode> parse_market_mode(std::string_view text) {
    if (text == "calendar") return MarketMode::calendar;
    if (text == "open") return MarketMode::open;
    if (text == "closed") return MarketMode::closed;
    return std::nullopt;
}

std::string to_string(ClockMode mode) {
    switch (mode) {
        case ClockMode::real: return "real";
        case ClockMode::compressed: return "compressed";
        case ClockMode::manual: return "manual";
    }
    return "real";
}

std::string to_string(MarketMode mode) {
    switch (mode) {
        case MarketMode::calendar: return "calendar";
        case MarketMode::open: return "open";
        case MarketMode::closed: return "closed";
    }
    return "calendar";
}

// A null `wall` selects the default clock, and real mode ignores `start`. sim_ reads wall_ while
// it is initialised, and members initialise in the order the class declares them, so wall_ has to
// be declared before sim_.
SimClock::SimClock(ClockMode mode, DateTime start, double speed, Duration tick_interval,
                   std::shared_ptr<core::Clock> wall)
    : mode_(mode),
      wall_(wall ? std::move(wall) : core::default_clock()),
      sim_(mode == ClockMode::real ? wall_->now() : std::move(start)),
      speed_(speed),
      tick_interval_(tick_interval) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(speed >= 1.0 && speed <= 3600.0)) throw ValueError("speed must be between 1 and 3600");
    if (tick_interval <= Duration::zero()) throw ValueError("tick interval must be positive");
}

DateTime SimClock::now() const { return mode_ == ClockMode::real ? wall_->now() : sim_; }

// Sim time covered by one step: an interval of 1 s at speed 60 gives 60 s. The product is formed
// in double so that speeds such as 1.5 count, then cut to whole Duration units.
Duration SimClock::step_span() const {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
        static_cast<double>(tick_interval_.count()) * speed_));
}

Duration SimClock::tick() {
    if (mode_ == ClockMode::real) {
        const DateTime now = wall_->now();
        // The first call has no earlier reading to measure from and reports the nominal interval.
        // If the wall clock was set back, the result is zero rather than negative, and the next
        // call measures from the earlier time.
        const Duration moved = last_real_ ? std::max(Duration::zero(), now - *last_real_) : tick_interval_;
        last_real_ = now;
        return moved;
    }
    // Pausing holds back ticks only; advance() and jump_to() still move a paused clock.
    if (paused_) return Duration::zero();
    const Duration span = step_span();
    sim_ += span;
    return span;
}

// The span is sim time and is not multiplied by the speed. Zero or negative spans, and calls in
// real mode, are ignored without an error, as are backward jumps in jump_to().
void SimClock::advance(Duration span) {
    if (mode_ != ClockMode::real && span > Duration::zero()) sim_ += span;
}

void SimClock::jump_to(const DateTime& when) {
    if (mode_ != ClockMode::real && when > sim_) sim_ = when;
}

void SimClock::set_speed(double speed) {
    // Checked before the assignment, so a refused speed leaves the old one in force. A new speed
    // counts from the next step; time already passed is not rescaled.
    if (!(speed >= 1.0 && speed <= 3600.0)) throw ValueError("speed must be between 1 and 3600");
    speed_ = speed;
}

MarketPhase market_phase(MarketMode mode, const DateTime& sim_now, Duration data_delay) {
    MarketPhase phase;
    if (mode == MarketMode::open) {
        phase.in_session = phase.can_trade = true;
        phase.status = "open";
        phase.market_state = "OPEN";
        const DateTime pkt = PSXSessionClock::to_pkt(sim_now);
        // A forced open market has no session hours, so the fraction is the share of the PKT day
        // gone by: 06:00 gives 21600 / 86400 = 0.25.
        phase.session_fraction = std::chrono::duration<double>(pkt.time_of_day()).count() / 86400.0;
        return phase;
    }
    if (mode == MarketMode::closed) {
        phase.status = "closed";
        phase.market_state = "CLOSED";
        return phase;
    }
    const DateTime pkt = PSXSessionClock::to_pkt(sim_now);
    phase.in_session = PSXSessionClock::is_market_open(pkt);
    // Weekday 4 is Friday, counted from Monday as 0. The data delay runs from the day's opening
    // time, not from the end of Friday's break.
    const DateTime first_open =
        at(pkt, pkt.weekday() == 4 ? PSXSessionClock::MARKET_OPEN_TIME_FRI : PSXSessionClock::MARKET_OPEN_TIME_MON_THU);
    phase.can_trade = phase.in_session && pkt - first_open >= data_delay;
    phase.is_weekend = PSXSessionClock::is_weekend(pkt);
    phase.is_pre_market = PSXSessionClock::is_pre_market(pkt);
    phase.is_post_market = PSXSessionClock::is_post_market(pkt);
    phase.status = PSXSessionClock::get_trading_status(pkt);
    phase.market_state = phase.in_session ? "OPEN" : phase.is_pre_market ? "PRE" : phase.is_post_market ? "POST" : "CLOSED";
    if (phase.in_session) {
        const bool friday = pkt.weekday() == 4;
        const DateTime open = at(pkt, friday ? PSXSessionClock::MARKET_OPEN_TIME_FRI : PSXSessionClock::MARKET_OPEN_TIME_MON_THU);
        const DateTime close = at(pkt, friday ? PSXSessionClock::MARKET_CLOSE_TIME_FRI : PSXSessionClock::MARKET_CLOSE_TIME_MON_THU);
        // Ninety minutes into a six hour session give 5400 / 21600 = 0.25. On Friday the break
        // counts as elapsed time. The floor of one second rules out a division by zero.
        phase.session_fraction = std::chrono::duration<double>(pkt - open).count() /
                                 std::max(1.0, std::chrono::duration<double>(close - open).count());
    }
    return phase;
}

core::json::Json market_status_json(MarketMode mode, const DateTime& sim_now, Duration data_delay) {
    const MarketPhase phase = market_phase(mode, sim_now, data_delay);
    const DateTime pkt = PSXSessionClock::to_pkt(sim_now);
    core::json::Json status = core::json::Json::object();
    status["is_open"] = phase.in_session;
    status["status"] = phase.status;
    status["status_text"] = mode == MarketMode::calendar ? "Simulated market " + phase.status
                                                         : "Simulated market " + phase.status + " (forced)";
    status["timestamp"] = pkt.isoformat();
    status["is_weekend"] = phase.is_weekend;
    status["can_trade"] = phase.can_trade;
    // Follows the session alone, so during the data delay it is true while can_trade is still
    // false.
    status["can_paper_trade"] = phase.in_session;
    status["is_pre_market"] = phase.is_pre_market;
    status["is_post_market"] = phase.is_post_market;
    if (mode == MarketMode::open) {
        // Forced open, each PKT day is one session from midnight to midnight, so the next open and
        // the session end are the same instant.
        const DateTime start = midnight(pkt);
        status["next_market_open"] = (start + std::chrono::hours(24)).isoformat();
        status["session_start"] = start.isoformat();
        status["session_end"] = (start + std::chrono::hours(24)).isoformat();
        return status;
    }
    // A forced closed market still reports the calendar's next open, but its session bounds are
    // null, as on a weekend.
    const DateTime next = PSXSessionClock::get_next_market_open(pkt);
    status["next_market_open"] = next.isoformat();
    if (mode == MarketMode::calendar && !phase.is_weekend) {
        const bool friday = pkt.weekday() == 4;
        status["session_start"] =
            at(pkt, friday ? PSXSessionClock::MARKET_OPEN_TIME_FRI : PSXSessionClock::MARKET_OPEN_TIME_MON_THU).isoformat();
        status["session_end"] =
            at(pkt, friday ? PSXSessionClock::MARKET_CLOSE_TIME_FRI : PSXSessionClock::MARKET_CLOSE_TIME_MON_THU).isoformat();
    } else {
        status["session_start"] = nullptr;
        status["session_end"] = nullptr;
    }
    return status;
}

DateTime next_session_start(const DateTime& now) {
    const DateTime pkt = PSXSessionClock::to_pkt(now);
    if (pkt.weekday() == 4) {
        const DateTime break_start = at(pkt, PSXSessionClock::MARKET_BREAK_START_FRI);
        const DateTime break_end = at(pkt, PSXSessionClock::MARKET_BREAK_END_FRI);
        // Inside the Friday break the next start is the same day's break end. The range is half
        // open: at break_end itself the calendar lookup below answers. Both results are in UTC,
        // unlike latest_session_open(), which returns PKT.
        if (pkt >= break_start && pkt < break_end) return break_end.to_utc();
    }
    return PSXSessionClock::get_next_market_open(pkt).to_utc();
}

DateTime latest_session_open(const DateTime& now) {
    DateTime day = PSXSessionClock::to_pkt(now);
    // Walks back day by day and judges a day by its weekday alone. On a Monday before the open,
    // Monday's open lies ahead, Sunday and Saturday are skipped, and Friday's open is returned at
    // back = 3. An open equal to `now` counts.
    for (int back = 0; back < 8; ++back) {
        const DateTime candidate = day - std::chrono::hours(24 * back);
        if (candidate.weekday() >= 5) continue;
        const DateTime open = at(candidate, candidate.weekday() == 4 ? PSXSessionClock::MARKET_OPEN_TIME_FRI
                                                                      : PSXSessionClock::MARKET_OPEN_TIME_MON_THU);
        if (open <= now) return open;
    }
    return at(day, PSXSessionClock::MARKET_OPEN_TIME_MON_THU);
}

}  // namespace norvik::sim
