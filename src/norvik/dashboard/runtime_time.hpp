#pragma once
// Times as the dashboard shows them (part of norvik.dashboard.runtime): the
// run's files and reports carry ISO 8601 text in whatever zone wrote it (the
// trades stream in UTC with microseconds, the engine's reports at +05:00);
// the page shows each as the exchange's wall clock, to the second, and names
// the zone once.

#include <optional>
#include <string>
#include <string_view>

namespace norvik::dashboard::runtime {

// The exchange's zone, fixed +05:00 (the application's own table: the page
// shows the same clock whatever the host's tz database holds).
inline constexpr std::string_view kMarketZoneName = "Asia/Karachi";
inline constexpr int kMarketZoneOffsetMinutes = 5 * 60;
// How the page names the zone, once.
inline constexpr std::string_view kMarketZoneLabel = "Asia/Karachi (UTC+05:00)";

// "YYYY-MM-DD HH:MM:SS" of `text` in the exchange's zone: a time with an
// offset (or "Z") is converted; a time without one is taken as the
// exchange's wall clock already (as the engine's naive times are). The
// fraction of a second is dropped (never rounded up into the next second).
// None when `text` is not strict ISO 8601 date-time text.
std::optional<std::string> market_time_text(std::string_view text);

}  // namespace norvik::dashboard::runtime
