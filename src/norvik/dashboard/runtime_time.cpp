#include "norvik/dashboard/runtime_time.hpp"

#include <chrono>

#include "norvik/core/datetime.hpp"

namespace norvik::dashboard::runtime {

namespace {

const core::TimeZone& market_zone() {
    static const core::TimeZone zone = core::TimeZone::find_builtin(kMarketZoneName).value_or(
        core::TimeZone::fixed(std::chrono::minutes(kMarketZoneOffsetMinutes)));
    return zone;
}

}  // namespace

std::optional<std::string> market_time_text(std::string_view text) {
    const std::optional<core::DateTime> parsed = core::DateTime::parse_iso(text);
    // A date alone is no time of day: nothing to show as a clock.
    if (!parsed || text.size() <= 10) return std::nullopt;
    const core::DateTime wall = parsed->is_aware() ? parsed->to_zone(market_zone()) : *parsed;
    return wall.strftime("%Y-%m-%d %H:%M:%S");
}

}  // namespace norvik::dashboard::runtime
