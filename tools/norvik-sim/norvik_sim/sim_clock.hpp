#pragma once
// The simulator's clocks and its PSX calendar.
//
// Three clocks: `real` (sim time = wall time, read at each step),
// `compressed` (each step moves sim time by exactly tick_interval x speed,
// whatever the wall jitter), `manual` (sim time moves only when told).
// Market modes: `calendar` (the exchange's sessions in Asia/Karachi, from
// utils::session_clock), `open` (always in session, trading allowed) and
// `closed` (never).
//
// Not synchronised: the simulator's loop owns it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::sim {

enum class ClockMode { real, compressed, manual };
enum class MarketMode { calendar, open, closed };

std::optional<ClockMode> parse_clock_mode(std::string_view text);
std::optional<MarketMode> parse_market_mode(std::string_view text);
std::string to_string(ClockMode mode);
std::string to_string(MarketMode mode);

class SimClock {
public:
    // `wall`: the wall clock of the real mode (null = the process default).
    SimClock(ClockMode mode, core::DateTime start, double speed, core::Duration tick_interval,
             std::shared_ptr<core::Clock> wall = nullptr);

    ClockMode mode() const noexcept { return mode_; }
    double speed() const noexcept { return speed_; }
    core::Duration tick_interval() const noexcept { return tick_interval_; }
    bool paused() const noexcept { return paused_; }

    core::DateTime now() const;
    // The sim span of one emission step: tick_interval x speed (real: the
    // wall time since the previous step).
    core::Duration step_span() const;
    // Moves a compressed or manual clock by one step (nothing while paused)
    // and returns the span moved; the real clock reads the wall.
    core::Duration tick();
    // Moves a compressed or manual clock by `span` (ignored in real mode).
    void advance(core::Duration span);
    // Jumps a compressed or manual clock to `when` when it is later.
    void jump_to(const core::DateTime& when);
    void set_speed(double speed);
    void pause(bool paused) { paused_ = paused; }

private:
    ClockMode mode_;
    std::shared_ptr<core::Clock> wall_;
    core::DateTime sim_;
    std::optional<core::DateTime> last_real_;
    double speed_;
    core::Duration tick_interval_;
    bool paused_ = false;
};

// The market's state at a sim moment.
struct MarketPhase {
    bool in_session = false;
    bool can_trade = false;
    bool is_weekend = false;
    bool is_pre_market = false;
    bool is_post_market = false;
    std::string status;        // "open", "closed", "pre_market", "post_market", "weekend"
    std::string market_state;  // "PRE", "OPEN", "POST", "CLOSED"
    // 0 at the session's open, 1 at its close (shapes the model's volatility).
    double session_fraction = 0.5;
};

// The market data delay of the calendar mode: trading may start this long
// after the day's first open.
inline constexpr core::Duration kDataDelay = std::chrono::minutes(15);

// `data_delay`: how long after the day's first open (calendar mode)
// can_trade turns true.
MarketPhase market_phase(MarketMode mode, const core::DateTime& sim_now, core::Duration data_delay = kDataDelay);

// The twelve keys of GET /market/status at `sim_now`.
core::json::Json market_status_json(MarketMode mode, const core::DateTime& sim_now, core::Duration data_delay = kDataDelay);

// The start of the next session after `now` (outside a session): the
// Friday afternoon session after the Friday break, else the next open.
core::DateTime next_session_start(const core::DateTime& now);

// The latest trading day's 09:30 (Friday 09:17) in the exchange zone at or
// before `now` (the default start of the compressed and manual clocks).
core::DateTime latest_session_open(const core::DateTime& now);

}  // namespace norvik::sim
