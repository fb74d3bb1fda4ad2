#pragma once
// norvik.utils.session_clock: the Pakistan Stock Exchange's trading calendar.
//
// PSXSessionClock answers, for any moment, whether the exchange is in a
// trading session, in pre-market or post-market, on a weekend, whether paper
// trading may run and whether trading may start after the market-data delay,
// which status word describes the moment, and when the next session opens.
// It is pure calendar arithmetic: it reads no settings and no environment,
// keeps no state, makes no request and starts no thread.
//
// Sessions, in exchange time (open inclusive, close and break start
// exclusive; no holidays):
//   Monday-Thursday  09:30-15:30
//   Friday           09:17-12:00 and 14:15-16:30 (12:00-14:15 is the break)
//   Saturday, Sunday closed ("weekend")
//
// Every operation takes an optional moment `dt`; none means the current time
// of norvik::core::default_clock(), read once. The moment is first normalised
// with to_pkt(): a naive moment is read as exchange-local wall time (no
// shift), an aware one is converted to the exchange zone. A composite answer
// (get_trading_status, can_paper_trade, can_start_trading) is judged on that
// one normalised moment.
//
// The exchange zone is "Asia/Karachi" of the OS tz database; when the
// database lacks it, the application's built-in fixed +05:00 zone of the same
// name (never the host's local time, which would be wrong on a UTC server).
//
// Stateless: every function is safe from any thread.

#include <optional>
#include <string>

#include "norvik/core/datetime.hpp"

namespace norvik::utils::session_clock {

// A time of day in whole hours and minutes.
struct SessionTime {
    int hour;
    int minute;

    constexpr core::Duration since_midnight() const {
        return std::chrono::hours(hour) + std::chrono::minutes(minute);
    }
    friend constexpr bool operator==(SessionTime, SessionTime) = default;
};

// The exchange zone, "Asia/Karachi" (UTC+05:00, no daylight saving): the tz
// database's zone, else the built-in fixed zone. Looked up at each call, so a
// test that hides the database sees the fallback.
core::TimeZone psx_timezone();

class PSXSessionClock {
public:
    PSXSessionClock() = delete;

    static constexpr SessionTime MARKET_OPEN_TIME_MON_THU{9, 30};
    static constexpr SessionTime MARKET_CLOSE_TIME_MON_THU{15, 30};
    static constexpr SessionTime MARKET_OPEN_TIME_FRI{9, 17};
    static constexpr SessionTime MARKET_BREAK_START_FRI{12, 0};
    static constexpr SessionTime MARKET_BREAK_END_FRI{14, 15};
    static constexpr SessionTime MARKET_CLOSE_TIME_FRI{16, 30};
    // Trading may start this many whole minutes after the day's open.
    static constexpr int DATA_DELAY_MINUTES = 15;

    // The moment in the exchange zone: none gives the current time there; a
    // naive moment gets the exchange zone with the same wall time; an aware
    // one is converted.
    static core::DateTime to_pkt(std::optional<core::DateTime> dt);

    // Saturday or Sunday.
    static bool is_weekend(std::optional<core::DateTime> dt = std::nullopt);
    // Inside a trading session.
    static bool is_market_open(std::optional<core::DateTime> dt = std::nullopt);
    // Paper trading may run: exactly is_market_open (no window before the
    // open, after the close or in the Friday break).
    static bool can_paper_trade(std::optional<core::DateTime> dt = std::nullopt);
    // A trading day before its first open (Friday 09:17, else 09:30).
    static bool is_pre_market(std::optional<core::DateTime> dt = std::nullopt);
    // A trading day at or after its last close (Friday 16:30, else 15:30).
    static bool is_post_market(std::optional<core::DateTime> dt = std::nullopt);
    // The next session open, in the exchange zone, seconds and microseconds
    // zero: the same day's open when the moment is before it on a trading day,
    // else the open of the next trading day (Friday 09:17, other days 09:30).
    static core::DateTime get_next_market_open(std::optional<core::DateTime> dt = std::nullopt);
    // "weekend", "open", "pre_market", "post_market" or "closed" (the first
    // that holds, in this order; "closed" is only the Friday break).
    static std::string get_trading_status(std::optional<core::DateTime> dt = std::nullopt);
    // In a session and at least DATA_DELAY_MINUTES after the day's open
    // (Friday's reference is the 09:17 morning open, also in the afternoon).
    static bool can_start_trading(std::optional<core::DateTime> dt = std::nullopt);
};

}  // namespace norvik::utils::session_clock
