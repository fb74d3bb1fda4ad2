/*
 * Pins down what the clock helpers return for a known moment: the current time in the exchange
 * zone, whether the market is open, the alignment minutes, the session window and the next open.
 * The fixture installs a manual clock, no settings object and cleared environment variables, so
 * each test starts from Monday 10:07:30 at +05:00 and adds scoped overrides for what it studies. A
 * later scope covers an earlier one until its block ends, so the order and nesting of the scopes
 * decide which source a helper sees. Helpers called without a moment read the manual clock. In
 * January 2025 the 10th is a Friday, the 11th a Saturday and the 13th the next Monday, which the
 * weekend cases rely on.
 */
#include "norvik/utils/clock_tools.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/settings_resolver.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace norvik::utils::clock_tools {
namespace {

using core::DateTime;
using core::ManualClock;
using core::TimeZone;
using norvik::testing::ScopedEnv;

// 2025-01-06 is a Monday.
DateTime naive(int d, int h, int m, int s = 0, int us = 0) { return DateTime::naive(2025, 1, d, h, m, s, us); }
// Attaches +05:00 to the same wall-clock reading; the hour is not shifted.
DateTime pkt(int d, int h, int m, int s = 0, int us = 0) {
    return naive(d, h, m, s, us).with_offset(std::chrono::hours(5));
}

// No settings object, ARDENT_TZ and ARDENT_ALIGN_MIN unset, a manual clock at
// Monday 2025-01-06 10:07:30 exchange time.
class ClockTools : public ::testing::Test {
protected:
    // Takes the time as read at the exchange and stores the matching UTC instant, since the manual
    // clock is set in UTC: 10:45:02 becomes 05:45:02 UTC.
    void set_exchange_time(const DateTime& wall) { clock->set(wall.with_offset(std::chrono::hours(5)).to_utc()); }

    // A null settings pointer means "no settings object", the state in which the helpers turn to
    // the environment variables. A default-constructed Settings is a different case and shuts them
    // out.
    config::ScopedSettings no_settings{std::shared_ptr<const config::Settings>()};
    ScopedEnv tz{"ARDENT_TZ", nullptr};
    ScopedEnv align{"ARDENT_ALIGN_MIN", nullptr};
    // 05:07:30 UTC is 10:07:30 at +05:00. This member must stay above clock_scope, which is
    // initialised from it, as members are built in declaration order.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(DateTime::utc(2025, 1, 6, 5, 7, 30));
    core::ScopedDefaultClock clock_scope{clock};
};

// The market-status service made to fail, so the configured window decides.
class FailingService : public ClockTools {
protected:
    // The base fixture is built first, so the clock and environment are already in place when the
    // query starts to throw. The error must not reach the caller of is_market_open.
    ScopedMarketStatusQuery failing{[]() -> bool { throw std::runtime_error("backend down"); }};
};

// --- now_tz ----------------------------------------------------------------

TEST_F(ClockTools, NowTzIsTheExchangeZoneByDefault) {
    DateTime now = now_tz();
    EXPECT_EQ(now.isoformat(), "2025-01-06T10:07:30+05:00");
    ASSERT_TRUE(now.zone().has_value());
    EXPECT_EQ(now.zone()->name(), "Asia/Karachi");
    // The two sides differ in offset but name the same instant, so equality here compares instants
    // and not wall-clock readings.
    EXPECT_EQ(now, clock->now());
}

TEST_F(ClockTools, NowTzFollowsArdentTzOnlyWithoutASettingsObject) {
    ScopedEnv ny("ARDENT_TZ", "America/New_York");
    // New York is five hours behind UTC in January, so 05:07:30 UTC reads 00:07:30 on the same
    // date.
    EXPECT_EQ(now_tz().isoformat(), "2025-01-06T00:07:30-05:00");
    {
        // A settings object left at its defaults still wins: ARDENT_TZ says New York at this
        // point, yet the zone is the settings' own default.
        config::ScopedSettings settings{config::Settings{}};
        EXPECT_EQ(now_tz().zone()->name(), "Asia/Karachi");
    }
    config::Settings london;
    london.timezone = "Europe/London";
    config::ScopedSettings settings{london};
    // London is at +00:00 in winter, the same offset as the UTC fallback, so the zone name is
    // checked as well to tell the two apart.
    EXPECT_EQ(now_tz().isoformat(), "2025-01-06T05:07:30+00:00");
    EXPECT_EQ(now_tz().zone()->name(), "Europe/London");
}

TEST_F(ClockTools, NowTzGivesUtcForAZoneNoTableHolds) {
    // An unknown name is no error: the time comes back at offset zero. The next test holds the
    // names that do throw.
    for (const char* name : {"Nowhere/City", ""}) {
        SCOPED_TRACE(name);
        ScopedEnv unknown("ARDENT_TZ", name);
        DateTime now = now_tz();
        EXPECT_EQ(now.utc_offset(), std::chrono::seconds(0));
        EXPECT_EQ(now.isoformat(), "2025-01-06T05:07:30+00:00");
    }
}

TEST_F(ClockTools, NowTzRefusesZoneNamesThatCouldReachOutsideTheZoneFolder) {
    // Each of these is a path and not a zone name: parent steps, an absolute path, and a parent
    // step in the middle. They raise ValueError and do not fall back to UTC.
    for (const char* name : {"../../etc/passwd", "/etc/localtime", "Asia/../Karachi"}) {
        SCOPED_TRACE(name);
        ScopedEnv unsafe("ARDENT_TZ", name);
        EXPECT_THROW(now_tz(), ValueError);
    }
    config::Settings settings;
    // The explicit length of 12 (4 + 1 + 7) keeps the NUL and what follows it; built from the bare
    // literal, the string would stop at "Asia". It goes in through the settings because an
    // environment variable cannot hold a NUL.
    settings.timezone = std::string("Asia\0Karachi", 12);
    config::ScopedSettings scope{settings};
    EXPECT_THROW(now_tz(), ValueError);
}

TEST_F(ClockTools, NowTzWithoutTheTzDatabaseUsesTheBuiltInTableThenUtc) {
    core::ScopedTzDatabaseMissing missing;
    DateTime now = now_tz();
    // The kind shows that the zone came from the built-in table, which the offset alone could not
    // prove.
    EXPECT_EQ(now.zone()->kind(), TimeZone::Kind::builtin);
    EXPECT_EQ(now.isoformat(), "2025-01-06T10:07:30+05:00");
    ScopedEnv ny("ARDENT_TZ", "America/New_York");
    // New York is not in the built-in table, so the result is UTC and not the -05:00 seen with the
    // database present.
    EXPECT_EQ(now_tz().utc_offset(), std::chrono::seconds(0));
}

// --- is_market_open ----------------------------------------------------------

TEST_F(ClockTools, IsMarketOpenReturnsTheServicesAnswerWhateverTheMoment) {
    {
        ScopedMarketStatusQuery open([] { return true; });
        EXPECT_TRUE(is_market_open(naive(11, 3, 0)));  // a Saturday night
    }
    // The first query's block has closed, so only this one answers. Monday 10:00 lies inside the
    // default window, yet the service's "closed" stands.
    ScopedMarketStatusQuery closed([] { return false; });
    EXPECT_FALSE(is_market_open(naive(6, 10, 0)));
}

TEST_F(ClockTools, IsMarketOpenAsksTheProcessWideServiceByDefault) {
    // No backend is configured, so the service answers from the exchange
    // calendar at the clock's now (Monday 10:07, in session).
    EXPECT_TRUE(is_market_open(naive(11, 3, 0)));
}

TEST_F(FailingService, ConfiguredWindowDecidesWithBothEndsIncluded) {
    struct Case {
        DateTime at;
        bool open;
    };
    // The default window runs from 09:00 to 15:30 and both ends count as open, exact to the
    // microsecond: 15:30:00.000000 is open and 15:30:00.000001 is closed.
    const Case cases[] = {
        {naive(6, 9, 0), true},
        {naive(6, 8, 59, 59, 999999), false},
        {naive(6, 15, 30), true},
        {naive(6, 15, 30, 0, 1), false},
        {naive(11, 11, 0), false},  // Saturday
        {naive(10, 15, 0), true},   // Friday: no break here
        {DateTime::utc(2025, 1, 6, 10, 0), true},  // its own wall clock, not converted
        {DateTime::utc(2025, 1, 6, 16, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at.isoformat());
        EXPECT_EQ(is_market_open(c.at), c.open);
    }
    EXPECT_TRUE(is_market_open());  // now_tz(): Monday 10:07:30
    set_exchange_time(naive(6, 16, 0));
    EXPECT_FALSE(is_market_open());
}

TEST_F(FailingService, WindowComesFromTheSettingsObject) {
    config::Settings settings;
    // Only the opening hour is given. 09:30 would be open under the default of 9, so the false
    // below shows that the setting is used, while the other fields keep their defaults.
    settings.session_clock = config::SessionClockSettings{.open_hour = 10};
    config::ScopedSettings scope{settings};
    EXPECT_FALSE(is_market_open(naive(6, 9, 30)));
    EXPECT_TRUE(is_market_open(naive(6, 10, 0)));
    // Minute 61 cannot form a time of day, so the call throws even though 10:00 was open under the
    // settings before. The fallback hides the service's failure but not a bad window.
    settings.session_clock->close_minute = 61;
    config::ScopedSettings bad{settings};
    EXPECT_THROW(is_market_open(naive(6, 10, 0)), ValueError);
}

// --- alignment -------------------------------------------------------------------

TEST_F(ClockTools, IsAlignmentMinuteWantsAMultipleAndTheFirstFiveSeconds) {
    // The minute must divide evenly by the alignment and the second must be below 5:
    // 10:30:04.999999 passes, 10:30:05 does not.
    EXPECT_TRUE(is_alignment_minute(15, naive(6, 10, 30, 4, 999999)));
    EXPECT_FALSE(is_alignment_minute(15, naive(6, 10, 30, 5)));
    EXPECT_FALSE(is_alignment_minute(15, naive(6, 10, 31, 0)));
    EXPECT_TRUE(is_alignment_minute(15, naive(6, 10, 0, 0)));
    EXPECT_TRUE(is_alignment_minute(-15, naive(6, 10, 45, 0)));
    set_exchange_time(naive(6, 10, 45, 2));
    // With no arguments the moment is the clock's, 10:45:02, and the alignment is the default 15.
    EXPECT_TRUE(is_alignment_minute());
}

TEST_F(ClockTools, MinutesUntilNextAlignment) {
    struct Case {
        std::int64_t alignment;
        DateTime now;
        std::int64_t expected;
    };
    // Steps count from the top of the hour and part minutes are dropped: from 10:07:30 to 10:15 is
    // 7.5 minutes, giving 7. A step may run past the hour: with 7 at 10:58 the next multiple is
    // 63, so 5 minutes. On a boundary the full step is returned, and the result for -15 is 0, not
    // a negative count.
    const Case cases[] = {
        {15, naive(6, 10, 7, 30), 7},  {15, naive(6, 10, 15, 0), 15}, {15, naive(6, 10, 14, 59, 500000), 0},
        {15, naive(6, 10, 52, 0), 8},  {7, naive(6, 10, 58, 0), 5},   {60, naive(6, 10, 0, 0), 60},
        {-15, naive(6, 10, 7, 0), 0},  {90, naive(6, 10, 20, 0), 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.isoformat() + " / " + std::to_string(c.alignment));
        // The function takes only the alignment, so the case's moment has to reach it through the
        // clock.
        set_exchange_time(c.now);
        EXPECT_EQ(minutes_until_next_alignment(c.alignment), c.expected);
    }
}

TEST_F(ClockTools, AlignmentComesFromSettingsElseArdentAlignMin) {
    set_exchange_time(naive(6, 10, 20, 0));
    EXPECT_EQ(minutes_until_next_alignment(), 10);  // default 15
    {
        // The surrounding spaces are accepted, and the value is read as 10.
        ScopedEnv ten("ARDENT_ALIGN_MIN", " 10 ");
        EXPECT_EQ(minutes_until_next_alignment(), 10);
        // From 10:20 the alignments 10, 15 and 30 all give 10 minutes to wait, so this check tells
        // which one is in force: 20 is a multiple of 10 but not of 15 or 30.
        EXPECT_TRUE(is_alignment_minute(std::nullopt, naive(6, 10, 20, 0)));
        config::Settings settings;
        settings.alignment_minutes = 30;
        config::ScopedSettings scope{settings};
        EXPECT_EQ(minutes_until_next_alignment(), 10);
        EXPECT_FALSE(is_alignment_minute(std::nullopt, naive(6, 10, 20, 0)));
    }
}

TEST_F(ClockTools, BadAlignmentsAreErrors) {
    EXPECT_THROW(minutes_until_next_alignment(0), ZeroDivisionError);
    EXPECT_THROW(is_alignment_minute(0), ZeroDivisionError);
    // A variable that is set but is not a whole number raises an error; it does not fall back to
    // the default of 15.
    for (const char* text : {"abc", "1.5", "", "15m", "--3"}) {
        SCOPED_TRACE(text);
        ScopedEnv letters("ARDENT_ALIGN_MIN", text);
        EXPECT_THROW(minutes_until_next_alignment(), ValueError);
        EXPECT_THROW(is_alignment_minute(), ValueError);
    }
    ScopedEnv zero("ARDENT_ALIGN_MIN", "0");
    EXPECT_THROW(minutes_until_next_alignment(), ZeroDivisionError);
    config::Settings settings;
    settings.alignment_minutes = 0;
    config::ScopedSettings scope{settings};
    EXPECT_THROW(is_alignment_minute(), ZeroDivisionError);
}

// --- window and next open -----------------------------------------------------------

TEST_F(ClockTools, TodaySessionWindowKeepsTheDateAndZoneOfTheMoment) {
    // Only the time of day is replaced. The date and offset stay, and a Saturday gets a window
    // like any other day, so having a window does not mean the market opens.
    auto [start, end] = today_session_window(pkt(11, 8, 12, 13, 14));  // Saturday
    EXPECT_EQ(start.isoformat(), "2025-01-11T09:00:00+05:00");
    EXPECT_EQ(end.isoformat(), "2025-01-11T15:30:00+05:00");
    auto naive_window = today_session_window(naive(6, 20, 0));
    // A moment without an offset gives a window without one.
    EXPECT_EQ(naive_window.first.isoformat(), "2025-01-06T09:00:00");
    auto now_window = today_session_window();
    EXPECT_EQ(now_window.second.isoformat(), "2025-01-06T15:30:00+05:00");
}

TEST_F(ClockTools, TodaySessionWindowReadsEachFieldWithItsOwnDefault) {
    config::Settings settings;
    // These settings leave session_clock unset, so the opening falls back to 09:00.
    config::ScopedSettings none_section{settings};
    EXPECT_EQ(today_session_window(naive(6, 12, 0)).first, naive(6, 9, 0));
    settings.session_clock = config::SessionClockSettings{.open_hour = 10};
    config::ScopedSettings open_only{settings};
    auto [start, end] = today_session_window(naive(6, 12, 0));
    EXPECT_EQ(start, naive(6, 10, 0));
    EXPECT_EQ(end, naive(6, 15, 30));
    // Hour 24 is out of range. Both helpers build their times from the same field, so both must
    // refuse it.
    settings.session_clock->open_hour = 24;
    config::ScopedSettings bad{settings};
    EXPECT_THROW(today_session_window(naive(6, 12, 0)), ValueError);
    EXPECT_THROW(next_market_open(naive(6, 12, 0)), ValueError);
}

TEST_F(ClockTools, NextMarketOpenByCase) {
    struct Case {
        DateTime after;
        DateTime expected;
    };
    // The result is strictly later than the given moment: at exactly 09:00 it is the next day's
    // open. Weekends are skipped, so Friday 16:00, Saturday and Sunday all lead to Monday the
    // 13th.
    const Case cases[] = {
        {naive(6, 8, 0), naive(6, 9, 0)},   {naive(6, 9, 0), naive(7, 9, 0)},
        {naive(6, 12, 0), naive(7, 9, 0)},  {naive(6, 16, 0), naive(7, 9, 0)},
        {naive(10, 16, 0), naive(13, 9, 0)}, {naive(11, 8, 0), naive(13, 9, 0)},
        {naive(12, 10, 0), naive(13, 9, 0)}, {naive(10, 8, 59, 59), naive(10, 9, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.isoformat());
        EXPECT_EQ(next_market_open(c.after), c.expected);
    }
    EXPECT_EQ(next_market_open().isoformat(), "2025-01-07T09:00:00+05:00");
}

// --- settings through the resolver -------------------------------------------------

// What the helpers read comes through the installed resolver, not from the
// settings layer directly: a resolver of a test's own decides, settings
// object or not.
TEST_F(ClockTools, SettingsComeThroughTheInstalledResolver) {
    // Sets only some session fields, so the test can also see defaults filled in beside them.
    core::ScopedSettingsResolver resolver({.settings = [] {
        return std::make_shared<const core::ResolvedSettings>(core::ResolvedSettings{
            .timezone = "Europe/London",
            .alignment_minutes = 7,
            .session_clock = core::SessionWindowSettings{.open_hour = 11, .close_minute = 0}});
    }});
    ScopedEnv ignored_tz("ARDENT_TZ", "Asia/Tokyo");
    EXPECT_EQ(now_tz().isoformat(), "2025-01-06T05:07:30+00:00");
    set_exchange_time(naive(6, 10, 20, 0));
    // The multiple of 7 after minute 20 is 21, hence 1; the default of 15 would have given 10.
    EXPECT_EQ(minutes_until_next_alignment(), 1);
    auto [start, end] = today_session_window(naive(6, 12, 0));
    EXPECT_EQ(start, naive(6, 11, 0));
    // The closing hour keeps its default of 15 while close_minute 0 replaces the default 30, so a
    // zero counts as a given value.
    EXPECT_EQ(end, naive(6, 15, 0));
}

TEST_F(ClockTools, AResolverWithoutSettingsLeavesTheEnvironmentInCharge) {
    // A null result from the resolver has the same effect as no settings object, so ARDENT_TZ
    // applies: 05:07:30 UTC is 14:07:30 in Tokyo.
    core::ScopedSettingsResolver resolver({.settings = [] { return std::shared_ptr<const core::ResolvedSettings>(); }});
    ScopedEnv tokyo("ARDENT_TZ", "Asia/Tokyo");
    EXPECT_EQ(now_tz().isoformat(), "2025-01-06T14:07:30+09:00");
}

}  // namespace
}  // namespace norvik::utils::clock_tools
