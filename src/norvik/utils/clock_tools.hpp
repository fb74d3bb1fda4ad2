#pragma once
// norvik.utils.clock_tools: the exchange's current time, the configured daily
// trading window and cycle alignment.
//
// The configured daily window is one window per weekday, by default
// 09:00-15:30 with both ends included and no Friday break; it is not the
// exchange calendar (PSXSessionClock). today_session_window() and
// next_market_open() always use it; is_market_open() asks the process-wide
// market-status service first and uses the window only when that fails.
//
// Configuration is read at every call, never cached. With a settings object
// (the process's, reached through core::resolved_settings(): the resolver
// norvik.config installs), its fields are used as they are, each
// absent one taking its default: `timezone` ("Asia/Karachi"),
// `alignment_minutes` (15) and `session_clock` open/close hour and minute
// (9, 0, 15, 30). Without one, the environment: ARDENT_TZ for the zone
// ("Asia/Karachi" when unset; an empty value is used as it is, and so is
// unknown) and ARDENT_ALIGN_MIN for the alignment ("15" when unset).
//
// Moments given are never converted: each function works on the moment's own
// wall clock and keeps its zone (or its lack of one) in what it returns. A
// moment left out means now_tz().
//
// Every "now" comes from norvik::core::default_clock() unless a clock is
// given to now_tz(). Stateless; safe from
// any thread. is_market_open() may block for one status request of the
// market-status service when its cached answer has run out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "norvik/core/datetime.hpp"

namespace norvik::core {
class Clock;
}

namespace norvik::utils::clock_tools {

// The current time of `clock` (null: core::default_clock()) in the exchange
// zone, aware. The zone name (see above) is
// looked up in the OS tz database, then in the application's own zone table
// ("Asia/Karachi" as a fixed +05:00 when the database lacks it); a name found
// in neither gives UTC. A name that contains "..", a NUL character or starts
// with "/" is a norvik::ValueError, raised before any lookup.
core::DateTime now_tz(const std::shared_ptr<core::Clock>& clock = nullptr);

// The process-wide market-status service's is_market_open() answer, whatever
// `at` says. When asking the service fails in any way, the failure is dropped
// and the configured window decides: open when `at` (default now_tz()) falls
// on Monday to Friday and its time of day lies between the open and the
// close, both included. An hour or minute of the window out of range is a
// norvik::ValueError.
bool is_market_open(std::optional<core::DateTime> at = std::nullopt);

// Whole minutes from now_tz() to the next multiple of the alignment counted
// from the start of the hour (an exact boundary gives a full period, never 0;
// the boundary may lie in the next hour), rounded down, never negative.
// `alignment_minutes` defaults to the configured alignment. An alignment of 0
// is a norvik::ZeroDivisionError; a negative one follows floor division
// (the result is then 0). A non-numeric ARDENT_ALIGN_MIN is a
// norvik::ValueError.
std::int64_t minutes_until_next_alignment(std::optional<std::int64_t> alignment_minutes = std::nullopt);

// Whether the minute of the hour of `at` (default now_tz()) is a multiple of
// the alignment and its second is below 5 (the fraction ignored). Errors as
// for minutes_until_next_alignment().
bool is_alignment_minute(std::optional<std::int64_t> alignment_minutes = std::nullopt,
                         std::optional<core::DateTime> at = std::nullopt);

// (start, end) of the configured window on the date of `at` (default
// now_tz()), in its zone, seconds and fraction zero. The weekday is not
// tested. An hour or minute out of range is a norvik::ValueError.
std::pair<core::DateTime, core::DateTime> today_session_window(std::optional<core::DateTime> at = std::nullopt);

// The window's start on the date of `after` (default now_tz()) when `after`
// is strictly before it on Monday to Friday; otherwise the window's start on
// the next weekday. Errors as for today_session_window().
core::DateTime next_market_open(std::optional<core::DateTime> after = std::nullopt);

// Replaces the question is_market_open() asks of the market-status service
// for the scope (every thread), restoring the previous one after. For tests;
// scopes nest and must end in reverse order.
class ScopedMarketStatusQuery {
public:
    explicit ScopedMarketStatusQuery(std::function<bool()> query);
    ~ScopedMarketStatusQuery();
    ScopedMarketStatusQuery(const ScopedMarketStatusQuery&) = delete;
    ScopedMarketStatusQuery& operator=(const ScopedMarketStatusQuery&) = delete;

private:
    std::function<bool()> previous_;
};

}  // namespace norvik::utils::clock_tools
