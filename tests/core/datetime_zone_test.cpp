// TimeZone lookups and conversions: the tz database, the application's own
// zones, the host's local zone and the rules for repeated and skipped times.
#include <time.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Pins TZ for the scope; tzset() runs after setting and after restoring.
class ScopedTz {
public:
    // The initializer list has already put value into TZ when the body runs, so this tzset() makes
    // the C library read the new zone.
    explicit ScopedTz(const char* value) : env_("TZ", value) { tzset(); }

private:
    // Members are destroyed in reverse order of declaration, so this one has to stay above env_.
    // Below it, the last tzset() would run while TZ still holds the test's value, and the C
    // library would keep that zone for the tests that follow.
    struct TzsetOnExit {
        ~TzsetOnExit() { tzset(); }
    } tzset_on_exit_;  // destroyed after env_ has restored TZ
    testing::ScopedEnv env_;
};

TimeZone karachi() { return TimeZone::get("Asia/Karachi"); }
TimeZone new_york() { return TimeZone::get("America/New_York"); }

TEST(TimeZone, KarachiComesFromTheDatabase) {
    const TimeZone z = karachi();
    EXPECT_EQ(z.kind(), TimeZone::Kind::database);
    EXPECT_EQ(z.name(), "Asia/Karachi");
    EXPECT_FALSE(z.is_fixed());
    EXPECT_EQ(TimeZone::find("Asia/Karachi"), z);  // cached: the same handle

    const DateTime t = DateTime::utc(2024, 3, 15, 9, 30).to_zone(z);
    EXPECT_EQ(t.isoformat(), "2024-03-15T14:30:00+05:00");
    EXPECT_EQ(t.strftime("%H:%M %Z"), "14:30 PKT");
    EXPECT_EQ(t.strftime("%Y-%m-%d %H:%M:%S %Z"), "2024-03-15 14:30:00 PKT");
    EXPECT_EQ(t.zone(), z);
    // The database knows the daylight-saving summer of 2008.
    const DateTime summer = DateTime::utc(2008, 7, 1, 12).to_zone(z);
    // The same zone gives five hours in 2024 and six here, so 12:00 UTC reads 18:00, and the
    // abbreviation changes with the offset.
    EXPECT_EQ(summer.isoformat(), "2008-07-01T18:00:00+06:00");
    EXPECT_EQ(summer.tzname(), "PKST");
}

TEST(TimeZone, ConversionsAtTheEdgesOfADay) {
    const TimeZone z = karachi();
    struct Case {
        DateTime utc;
        const char* local;
    };
    // Each row pairs an instant with its text five hours later. 18:59:59.999999 UTC is the last
    // microsecond of the Karachi day, and 19:00 UTC starts the next one.
    const std::vector<Case> cases = {
        {DateTime::utc(2024, 1, 1, 18, 59, 59, 999999), "2024-01-01T23:59:59.999999+05:00"},
        {DateTime::utc(2024, 1, 1, 19), "2024-01-02T00:00:00+05:00"},
        {DateTime::utc(2023, 12, 31, 19), "2024-01-01T00:00:00+05:00"},  // new year
        {DateTime::utc(2024, 2, 28, 19), "2024-02-29T00:00:00+05:00"},   // leap day
        {DateTime::utc(2024, 1, 1, 0), "2024-01-01T05:00:00+05:00"},
    };
    for (const Case& c : cases) {
        const DateTime local = c.utc.to_zone(z);
        EXPECT_EQ(local.isoformat(), c.local);
        // The two values carry different zones and wall clocks, yet must be equal: comparison goes
        // by the instant.
        EXPECT_EQ(local, c.utc);
        // Equality would hold in either zone, so the round trip is compared as text, which also
        // shows the wall clock and the offset.
        EXPECT_EQ(local.to_utc().isoformat(), c.utc.isoformat());
    }
    // Exchange midnight is the previous UTC day.
    const DateTime midnight = DateTime::in_zone(z, 2024, 1, 2);
    EXPECT_EQ(midnight.to_utc().isoformat(), "2024-01-01T19:00:00+00:00");
    EXPECT_EQ(midnight.to_utc().date(), Date::from_ymd(2024, 1, 1));
    EXPECT_EQ(midnight.start_of_day(), midnight);
    // Duration counts microseconds, so one unit before midnight is 23:59:59.999999 of the day
    // before.
    EXPECT_EQ((midnight - Duration{1}).isoformat(), "2024-01-01T23:59:59.999999+05:00");
}

TEST(TimeZone, RepeatedWallTimeTakesTheEarlierInstant) {
    // New York, 2024-11-03: 01:00-01:59 happens at -04:00 and again at -05:00.
    const DateTime t = DateTime::in_zone(new_york(), 2024, 11, 3, 1, 30);
    // The first 01:30 is 05:30 UTC and the second is 06:30 UTC. Taking the earlier instant means
    // reading the wall time with the offset in force before the change.
    EXPECT_EQ(t.isoformat(), "2024-11-03T01:30:00-04:00");
    EXPECT_EQ(t.tzname(), "EDT");
    // One elapsed hour later the wall clock reads 01:30 again, now EST.
    EXPECT_EQ((t + hours{1}).isoformat(), "2024-11-03T01:30:00-05:00");
    // Karachi, 2008-10-31: 23:00-23:59 repeated.
    EXPECT_EQ(DateTime::in_zone(karachi(), 2008, 10, 31, 23, 30).isoformat(),
              "2008-10-31T23:30:00+06:00");
}

TEST(TimeZone, SkippedWallTimeShiftsForwardByTheGap) {
    // New York, 2024-03-10: clocks go from 02:00 to 03:00.
    const DateTime t = DateTime::in_zone(new_york(), 2024, 3, 10, 2, 30);
    // 02:30 does not exist on this day. Read with the offset before the gap, -05:00, it is 07:30
    // UTC, and at that instant the clock shows 03:30 at -04:00.
    EXPECT_EQ(t.isoformat(), "2024-03-10T03:30:00-04:00");
    // The wall times on either side of the gap are left as they are: 01:59 is 06:59 UTC and 03:00
    // is 07:00 UTC, one minute apart.
    EXPECT_EQ(DateTime::in_zone(new_york(), 2024, 3, 10, 1, 59).isoformat(),
              "2024-03-10T01:59:00-05:00");
    EXPECT_EQ(DateTime::in_zone(new_york(), 2024, 3, 10, 3, 0).isoformat(),
              "2024-03-10T03:00:00-04:00");
    // Karachi, 2008-06-01: 00:00 to 01:00.
    EXPECT_EQ(DateTime::in_zone(karachi(), 2008, 6, 1, 0, 30).isoformat(),
              "2008-06-01T01:30:00+06:00");
    // replace() into the gap follows the same rule.
    const DateTime day = DateTime::in_zone(new_york(), 2024, 3, 10, 12);
    // The offset is looked up anew and not carried over from noon. 02:15 at -05:00 is 07:15 UTC,
    // shown as 03:15; with noon's -04:00 it would be 06:15 UTC, shown as 01:15.
    EXPECT_EQ(day.replace({.hour = 2, .minute = 15}).isoformat(), "2024-03-10T03:15:00-04:00");
}

TEST(TimeZone, CalendarArithmeticReResolvesTheOffsetButElapsedTimeDoesNot) {
    const DateTime before = DateTime::in_zone(new_york(), 2024, 3, 9, 9);
    EXPECT_EQ(before.isoformat(), "2024-03-09T09:00:00-05:00");
    // Same wall time on the next day, after the change to daylight time.
    EXPECT_EQ(before.add_days(1).isoformat(), "2024-03-10T09:00:00-04:00");
    // 09:00 at -05:00 is 14:00 UTC, and 09:00 at -04:00 on the next day is 13:00 UTC, so one
    // calendar day spans 23 hours here.
    EXPECT_EQ(before.add_days(1) - before, hours{23});
    // 24 elapsed hours land at 10:00 local.
    EXPECT_EQ((before + hours{24}).isoformat(), "2024-03-10T10:00:00-04:00");
    EXPECT_EQ(before.replace({.day = 11}).isoformat(), "2024-03-11T09:00:00-04:00");
    // Midnight comes before the change at 02:00, so the result is at -05:00 although the value it
    // is taken from is at -04:00.
    EXPECT_EQ(before.add_days(1).start_of_day().isoformat(), "2024-03-10T00:00:00-05:00");
    // The zone is kept through all of it.
    EXPECT_EQ((before + hours{24}).zone(), new_york());
}

TEST(TimeZone, WithZoneAttachesAZoneToTheWallClock) {
    const DateTime naive = DateTime::naive(2024, 7, 1, 9, 30);
    // with_zone() keeps the clock reading and so picks the instant, where to_zone() keeps the
    // instant. 09:30 is 04:30 UTC in Karachi and 13:30 UTC in New York.
    EXPECT_EQ(naive.with_zone(karachi()).isoformat(), "2024-07-01T09:30:00+05:00");
    EXPECT_EQ(naive.with_zone(new_york()).isoformat(), "2024-07-01T09:30:00-04:00");
    // An aware value changes zone but keeps its wall clock.
    EXPECT_EQ(naive.with_zone(karachi()).with_zone(new_york()).isoformat(),
              "2024-07-01T09:30:00-04:00");
    EXPECT_EQ(DateTime::in_zone(karachi(), 2024, 7, 1, 9, 30), naive.with_zone(karachi()));
}

TEST(TimeZone, ApplicationTableServesKarachiWhenTheDatabaseIsMissing) {
    // Looked up before the database is hidden, so that the block below can check that an existing
    // handle still answers from the database's data.
    const TimeZone from_database = karachi();
    const DateTime summer_utc = DateTime::utc(2008, 7, 1, 12);
    {
        ScopedTzDatabaseMissing missing;
        EXPECT_FALSE(TimeZone::find_in_database("Asia/Karachi").has_value());
        EXPECT_FALSE(TimeZone::find("Europe/London").has_value());
        // find() reports a missing zone with an empty optional, while get() turns the same miss
        // into a KeyError.
        EXPECT_THROW((void)TimeZone::get("Europe/London"), KeyError);

        // With no database to ask, find() falls back to the application's own table, which has an
        // entry for Karachi but none for London.
        const std::optional<TimeZone> z = TimeZone::find("Asia/Karachi");
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(z->kind(), TimeZone::Kind::builtin);
        EXPECT_EQ(z->name(), "Asia/Karachi");
        EXPECT_TRUE(z->is_fixed());
        const DateTime t = summer_utc.to_zone(*z);
        EXPECT_EQ(t.isoformat(), "2008-07-01T17:00:00+05:00");  // fixed: no daylight time
        EXPECT_EQ(t.strftime("%H:%M %Z"), "17:00 PKT");
        EXPECT_EQ(DateTime::in_zone(*z, 2024, 1, 2).to_utc().isoformat(), "2024-01-01T19:00:00+00:00");
        // The fallback serves UTC as well, and the zone it returns compares equal to utc().
        EXPECT_EQ(TimeZone::find("UTC"), TimeZone::utc());

        // Zones found before keep working.
        EXPECT_EQ(summer_utc.to_zone(from_database).isoformat(), "2008-07-01T18:00:00+06:00");
    }
    // What was found or missed while the database was hidden must not stick. Karachi has to be the
    // database zone again, not the builtin one, and London has to be found.
    EXPECT_EQ(TimeZone::find("Asia/Karachi"), from_database);
    EXPECT_TRUE(TimeZone::find("Europe/London").has_value());
}

TEST(TimeZone, ApplicationTableHoldsUtcAndKarachiOnly) {
    EXPECT_EQ(TimeZone::find_builtin("UTC"), TimeZone::utc());
    ASSERT_TRUE(TimeZone::find_builtin("Asia/Karachi").has_value());
    // offset_at() takes microseconds since the Unix epoch. Zero is enough here, since the builtin
    // Karachi has one fixed offset.
    EXPECT_EQ(TimeZone::find_builtin("Asia/Karachi")->offset_at(0), hours{5});
    EXPECT_EQ(TimeZone::find_builtin("Asia/Karachi")->abbreviation_at(0), "PKT");
    EXPECT_FALSE(TimeZone::find_builtin("Europe/London").has_value());
    // The database's UTC is a zone of its own.
    const std::optional<TimeZone> db_utc = TimeZone::find("UTC");
    ASSERT_TRUE(db_utc.has_value());
    // find() prefers the database: with it present, UTC has the database kind, while the
    // application's table supplied utc() when it was hidden.
    EXPECT_EQ(db_utc->kind(), TimeZone::Kind::database);
    EXPECT_EQ(DateTime::utc(2024, 1, 1).to_zone(*db_utc).strftime("%Z %z"), "UTC +0000");
}

TEST(TimeZone, UnknownZoneIsNotFound) {
    EXPECT_FALSE(TimeZone::find("Nowhere/City").has_value());
    EXPECT_FALSE(TimeZone::find("").has_value());
    // The name is well formed, so the failure is a KeyError that quotes it. Names that
    // is_safe_name() refuses give a ValueError instead.
    EXPECT_ERROR((void)TimeZone::get("Nowhere/City"), KeyError, "No time zone found with key Nowhere/City");
}

// A zone is opened by its name without listing the database; the names found
// must stay exactly those the database lists: not its posix and right copies,
// its tables, folders or spellings with empty parts.
TEST(TimeZone, DatabaseFindsExactlyTheZonesItLists) {
    struct Case {
        std::string name;
        bool listed;
    };
    // The false rows are names for which a file or folder may well exist in the zone folder, plus
    // one that is simply unknown. On a file system that ignores case, asia/karachi would even open
    // Karachi's file, so a successful open is not enough to accept a name.
    const std::vector<Case> cases = {
        {"Asia/Karachi", true},        {"America/Argentina/Buenos_Aires", true},
        {"Etc/GMT+5", true},           {"UTC", true},
        {"Factory", false},            {"posixrules", false},
        {"posix/Asia/Karachi", false}, {"right/UTC", false},
        {"Asia//Karachi", false},      {"Asia/Karachi/", false},
        {"Asia", false},               {"zone.tab", false},
        {"tzdata.zi", false},          {"asia/karachi", false},
        {"Nowhere/City", false}};
    for (const Case& c : cases) {
        const std::optional<TimeZone> found = TimeZone::find_in_database(c.name);
        EXPECT_EQ(found.has_value(), c.listed) << c.name;
        // locate_zone() throws for a name it does not know. Turning that into a flag checks the
        // listed column against the library itself, so that the table cannot drift from what it
        // claims.
        bool in_library_listing = true;
        try {
            (void)date::locate_zone(c.name);
        } catch (const std::exception&) {
            in_library_listing = false;
        }
        EXPECT_EQ(in_library_listing, c.listed) << c.name;
        if (c.listed) {
            EXPECT_EQ(found->name(), c.name);
            EXPECT_EQ(found->kind(), TimeZone::Kind::database);
            EXPECT_EQ(TimeZone::get(c.name), *found);
        } else {
            EXPECT_ERROR((void)TimeZone::get(c.name), KeyError, "No time zone found with key " + c.name);
        }
    }
    // Etc names carry the POSIX sign, where plus means west of Greenwich. GMT+5 is therefore five
    // hours behind UTC, and midnight falls back to 19:00 on the last day of 2023.
    EXPECT_EQ(DateTime::utc(2024, 1, 1).to_zone(TimeZone::get("Etc/GMT+5")).isoformat(),
              "2023-12-31T19:00:00-05:00");
}

// Every zone the database lists gives the date library's answers: offsets
// and abbreviations on both sides of each transition, and wall times near
// each transition (repeated and skipped ones included) resolved alike.
TEST(TimeZone, DatabaseZonesAnswerLikeTheDateLibraryAroundEveryTransition) {
    // The margin of a day at both ends keeps an instant within the years 1 to 9999 after an offset
    // is added to it.
    const auto first = date::sys_seconds{date::sys_days{date::year{1} / 1 / 2}.time_since_epoch()};
    const auto last = date::sys_seconds{date::sys_days{date::year{9999} / 12 / 30}.time_since_epoch()};
    std::size_t transitions = 0;
    for (const date::time_zone& library : date::get_tzdb().zones) {
        // A zone can be listed and still fail to load. The probe at the epoch finds that out, and
        // find_in_database() must then return nothing for it.
        bool readable = true;
        try {
            (void)library.get_info(date::sys_seconds{});
        } catch (const std::exception&) {
            readable = false;
        }
        const std::optional<TimeZone> zone = TimeZone::find_in_database(library.name());
        ASSERT_EQ(zone.has_value(), readable) << library.name();
        if (!zone) continue;
        const auto same_at = [&](date::sys_seconds t) {
            const date::sys_info expected = library.get_info(t);
            // The library works in seconds and TimeZone in microseconds, hence the factor of a
            // million.
            const std::int64_t micros = t.time_since_epoch().count() * 1'000'000;
            EXPECT_EQ(zone->offset_at(micros), expected.offset) << library.name() << " at " << micros;
            EXPECT_EQ(zone->abbreviation_at(micros), expected.abbrev) << library.name() << " at " << micros;
        };
        // wall_s is a clock reading counted in seconds as if it were UTC. Dropping the zone and
        // attaching the tested one sends it through the rule for repeated and skipped times.
        const auto same_wall = [&](std::int64_t wall_s) {
            // The library's first period fits all cases: the only one for a plain time, the
            // earlier one for a repeated time and the one before the gap for a skipped time.
            const date::local_info expected = library.get_info(date::local_seconds{std::chrono::seconds{wall_s}});
            const DateTime wall = DateTime::from_unix_micros(wall_s * 1'000'000).without_zone().with_zone(*zone);
            // Read with the first offset; the offset shown is the one in
            // force at that instant (past a gap, the later one).
            const std::int64_t instant = wall_s - expected.first.offset.count();
            EXPECT_EQ(wall.unix_micros(), instant * 1'000'000) << library.name() << " wall " << wall_s;
            // Past a gap this differs from expected.first. New York's 02:30 is read with -05:00,
            // but the instant it gives, 07:30 UTC, lies in the period at -04:00.
            EXPECT_EQ(wall.utc_offset(), library.get_info(date::sys_seconds{std::chrono::seconds{instant}}).offset)
                << library.name() << " wall " << wall_s;
        };
        // Each round handles one period and moves to its end, which is exclusive and so the first
        // second of the next period. The bound is needed because a zone with recurring rules keeps
        // producing transitions.
        for (date::sys_seconds t = first;;) {
            const date::sys_info period = library.get_info(t);
            same_at(t);
            if (period.end >= last) break;
            ++transitions;
            const std::int64_t at = period.end.time_since_epoch().count();
            same_at(period.end - std::chrono::seconds{1});
            same_at(period.end);
            const std::int64_t next_offset = library.get_info(period.end).offset.count();
            // The transition has two clock readings, one by the old offset and one by the new. For
            // New York in March 2024 they are 02:00 and 03:00, so 1800 seconds after the first is
            // the skipped 02:30, and one second before the second is 02:59:59.
            for (const std::int64_t offset : {period.offset.count(), next_offset}) {
                // The distances touch both edges of an hour's gap or overlap, its middle, and a
                // time almost a day later.
                for (const std::int64_t d : {-3601, -1, 0, 1, 1800, 3599, 3600, 86'399}) same_wall(at + offset + d);
            }
            t = period.end;
        }
    }
    // Without this, an empty zone list or a loop that ends early would pass, having compared
    // nothing.
    EXPECT_GT(transitions, 10'000u);  // the walk reached the zones' histories
}

TEST(TimeZone, NamesThatCouldLeaveTheZoneFolderAreRejectedBeforeAnyRead) {
    // The length of 5 keeps the zero byte and the x in the fourth name. Built from the bare
    // literal, the string would end at the zero and be the valid name UTC.
    const std::vector<std::string> unsafe = {"../../etc/passwd", "/etc/localtime", "Asia/../UTC",
                                             std::string("UTC\0x", 5), ".."};
    for (const std::string& name : unsafe) {
        EXPECT_FALSE(TimeZone::is_safe_name(name)) << name;
        EXPECT_FALSE(TimeZone::find(name).has_value()) << name;
        EXPECT_FALSE(TimeZone::find_in_database(name).has_value()) << name;
        // The two forms of find() just report nothing, while check_name() and get() throw a
        // ValueError, not the KeyError of an unknown zone.
        EXPECT_THROW(TimeZone::check_name(name), ValueError) << name;
        EXPECT_THROW((void)TimeZone::get(name), ValueError) << name;
    }
    EXPECT_TRUE(TimeZone::is_safe_name("Asia/Karachi"));
    EXPECT_TRUE(TimeZone::is_safe_name("Etc/GMT+5"));
    EXPECT_NO_THROW(TimeZone::check_name("America/Argentina/Buenos_Aires"));
}

TEST(TimeZone, FixedOffsetsAreNamedLikeTheirAbbreviation) {
    // An offset of zero is plain UTC in name and equality, not a zone called UTC+00:00.
    EXPECT_EQ(TimeZone::fixed(hours{0}), TimeZone::utc());
    EXPECT_EQ(TimeZone::utc().name(), "UTC");
    EXPECT_EQ(TimeZone::fixed(hours{5}).name(), "UTC+05:00");
    // The minus covers hours and minutes together, so the name has one sign in front of 03:30.
    EXPECT_EQ(TimeZone::fixed(-(hours{3} + minutes{30})).abbreviation_at(0), "UTC-03:30");
    EXPECT_EQ(TimeZone::fixed(hours{5}).kind(), TimeZone::Kind::fixed_offset);
    EXPECT_TRUE(TimeZone::fixed(hours{5}).is_fixed());
    EXPECT_NE(TimeZone::fixed(hours{5}), TimeZone::fixed(hours{4}));
    EXPECT_THROW((void)TimeZone::fixed(hours{24}), ValueError);
    EXPECT_THROW((void)TimeZone::fixed(-hours{24}), ValueError);
    // The limit is exclusive: 24 hours is refused in both directions, and one second less is
    // accepted.
    EXPECT_NO_THROW((void)TimeZone::fixed(hours{24} - std::chrono::seconds{1}));
}

TEST(TimeZone, HostLocalZoneFollowsTz) {
    const DateTime winter = DateTime::utc(2024, 1, 15, 12);
    const DateTime summer = DateTime::utc(2024, 7, 15, 12);
    {
        ScopedTz tz("Asia/Karachi");
        const DateTime t = winter.to_local();
        EXPECT_EQ(t.isoformat(), "2024-01-15T17:00:00+05:00");
        EXPECT_EQ(t.tzname(), "PKT");
        EXPECT_EQ(t.zone(), TimeZone::local());
        EXPECT_EQ(TimeZone::local().kind(), TimeZone::Kind::host_local);
        // The name is the plain word localtime, not the Asia/Karachi that TZ holds.
        EXPECT_EQ(TimeZone::local().name(), "localtime");
    }
    {
        ScopedTz tz("America/New_York");
        EXPECT_EQ(winter.to_local().isoformat(), "2024-01-15T07:00:00-05:00");
        EXPECT_EQ(winter.to_local().tzname(), "EST");
        // TZ is the same for both values, so the offset must follow the instant: 12:00 UTC reads
        // 07:00 in January and 08:00 in July.
        EXPECT_EQ(summer.to_local().isoformat(), "2024-07-15T08:00:00-04:00");
        EXPECT_EQ(summer.to_local().tzname(), "EDT");
        // A tick time: milliseconds since the epoch as local wall clock without a zone.
        const DateTime tick = DateTime::from_unix_millis(1'705'320'000'500).to_local().without_zone();
        // 1,705,320,000 seconds is 12:00 UTC on this day, which is 07:00 in New York. The
        // remaining 500 milliseconds become the fraction, and without a zone no offset is printed.
        EXPECT_EQ(tick.isoformat(), "2024-01-15T07:00:00.500000");
    }
}

TEST(TimeZone, HostLocalZoneResolvesRepeatedAndSkippedWallTimes) {
    ScopedTz tz("America/New_York");
    // The host's zone goes through the C library's settings, yet must resolve wall times as the
    // database's New York does in the tests above.
    const TimeZone local = TimeZone::local();
    EXPECT_EQ(DateTime::in_zone(local, 2024, 11, 3, 1, 30).isoformat(), "2024-11-03T01:30:00-04:00");
    EXPECT_EQ(DateTime::in_zone(local, 2024, 3, 10, 2, 30).isoformat(), "2024-03-10T03:30:00-04:00");
    EXPECT_EQ(DateTime::in_zone(local, 2024, 3, 9, 9).add_days(1).isoformat(),
              "2024-03-10T09:00:00-04:00");
    EXPECT_EQ(DateTime::in_zone(local, 2024, 6, 1, 12).isoformat(), "2024-06-01T12:00:00-04:00");
}

TEST(TimeZone, LookupsFromManyThreadsAgree) {
    const std::vector<std::string> names = {"Europe/Paris", "Asia/Tokyo", "Australia/Sydney",
                                            "America/Chicago"};
    // Sized before the threads start and not resized afterwards. Each thread appends only to its
    // own inner vector, so the test needs no lock.
    std::vector<std::vector<TimeZone>> found(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The loop variable i is copied because it changes while the threads run; the rest is
        // shared by reference and outlives them.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round) {
                for (const std::string& name : names) found[i].push_back(TimeZone::get(name));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Each list holds 200 handles, 50 rounds of four names in the same order, so comparing whole
    // lists checks every lookup.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(found[i], found[0]);
    EXPECT_EQ(found[0][0].name(), "Europe/Paris");
}

}  // namespace
}  // namespace norvik::core
