/*
 * Checks that this header offers the clock helpers and the line logger under its own namespace,
 * first by identity and then by use.
 */
#include "norvik/trader_core/utils.hpp"

#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/clock.hpp"

namespace norvik::trader_core::utils {
namespace {

TEST(TraderCoreUtils, ReExposesTheClockHelpersAndTheLineLogger) {
    // Equal addresses prove that the names denote the same functions, not wrappers that could
    // drift apart.
    EXPECT_EQ(&now_tz, &norvik::utils::clock_tools::now_tz);
    EXPECT_EQ(&is_market_open, &norvik::utils::clock_tools::is_market_open);
    EXPECT_EQ(&log_line, &norvik::utils::logger::log_line);

    // With no settings in force, the clock's 05:00 UTC comes out as 10:00 at +05:00.
    config::ScopedSettings no_settings{std::shared_ptr<const config::Settings>()};
    auto clock = std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 1, 6, 5, 0));
    core::ScopedDefaultClock scope(clock);
    EXPECT_EQ(now_tz().isoformat(), "2025-01-06T10:00:00+05:00");

    std::ostringstream out, err;
    norvik::utils::logger::ScopedConsole console(out, err, false);
    log_line("✅ ready");
    EXPECT_EQ(out.str(), "✅ ready\n");
}

}  // namespace
}  // namespace norvik::trader_core::utils
