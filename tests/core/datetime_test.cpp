// DateTime and Date: fields, arithmetic, comparison, text output.
#include "norvik/core/datetime.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(DateTime, StaysSmallAndTriviallyCopyable) {
    // Tables hold millions of these.
    static_assert(std::is_trivially_copyable_v<DateTime>);
    // Trivial copyability lets containers move these values as plain bytes. A member that owns
    // memory, such as a zone name held in a string, would break the build here.
    static_assert(std::is_trivially_copyable_v<Date>);
    // An upper bound rather than an exact size, so the layout may shrink but not grow past 16
    // bytes.
    EXPECT_LE(sizeof(DateTime), 16u);
    EXPECT_EQ(sizeof(Date), 4u);
}

TEST(DateTime, FieldsReadBackAsBuilt) {
    const DateTime t = DateTime::naive(2024, 2, 29, 23, 59, 58, 123456);
    // fields() breaks the value up in one go, while the accessors below return one field each;
    // both routes must agree. The date is a leap day close to midnight, so a slip in the day or
    // time split would show.
    const DateTimeFields f = t.fields();
    EXPECT_EQ(f.year, 2024);
    EXPECT_EQ(f.month, 2);
    EXPECT_EQ(f.day, 29);
    EXPECT_EQ(f.hour, 23);
    EXPECT_EQ(f.minute, 59);
    EXPECT_EQ(f.second, 58);
    EXPECT_EQ(f.microsecond, 123456);
    EXPECT_EQ(t.year(), 2024);
    EXPECT_EQ(t.month(), 2);
    EXPECT_EQ(t.day(), 29);
    EXPECT_EQ(t.hour(), 23);
    EXPECT_EQ(t.minute(), 59);
    EXPECT_EQ(t.second(), 58);
    EXPECT_EQ(t.microsecond(), 123456);
    EXPECT_EQ(t.date(), Date::from_ymd(2024, 2, 29));
    // Duration counts microseconds, so the fraction can be added directly to the chrono units.
    EXPECT_EQ(t.time_of_day(), hours{23} + minutes{59} + seconds{58} + Duration{123456});
    EXPECT_TRUE(t.is_naive());
    // Naive means that offset, zone and zone name are all empty, not that they default to UTC.
    EXPECT_FALSE(t.utc_offset().has_value());
    EXPECT_FALSE(t.zone().has_value());
    EXPECT_FALSE(t.tzname().has_value());
}

TEST(DateTime, FieldsOfAwareValuesAreItsOwnWallClock) {
    // 2024-01-01T19:30Z is already 2 January at +05:00.
    const DateTime moved = DateTime::utc(2024, 1, 1, 19, 30).to_zone(TimeZone::fixed(hours{5}));
    EXPECT_EQ(moved.date(), Date::from_ymd(2024, 1, 2));
    EXPECT_EQ(moved.hour(), 0);
    EXPECT_EQ(moved.minute(), 30);
    EXPECT_EQ(moved.weekday(), 1);  // Tuesday
}

TEST(DateTime, WeekdayCountsFromMondayZero) {
    struct Case {
        int y, m, d, weekday;
    };
    // The weekday follows from the day count since 1970-01-01, a Thursday, which is 3 here.
    // 1969-12-31 is day -1 and gives 2. Dates before the epoch have negative counts, where a plain
    // C++ remainder can turn negative, so the early dates guard the 0..6 range.
    const std::vector<Case> cases = {
        {2024, 1, 1, 0},    // Monday
        {2024, 1, 5, 4},    // Friday
        {2024, 1, 7, 6},    // Sunday
        {1969, 12, 31, 2},  // Wednesday, before the epoch
        {1, 1, 1, 0},       // Monday
        {9999, 12, 31, 4},  // Friday
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTime::naive(c.y, c.m, c.d).weekday(), c.weekday) << c.y << "-" << c.m << "-" << c.d;
        // Date has its own weekday(), which must use the same Monday-zero numbering as DateTime.
        EXPECT_EQ(Date::from_ymd(c.y, c.m, c.d).weekday(), c.weekday);
    }
}

TEST(DateTime, FieldOutOfRangeIsValueErrorNamingTheField) {
    struct Case {
        DateTimeFields f;
        const char* message;
    };
    // Each row has a single bad field, so the message can be tied to it. The upper limit of the
    // day depends on year and month: 29 February fails for 2023, and 31 for April. Day 0 gets the
    // same message as a day that is too large.
    const std::vector<Case> cases = {
        {{0, 1, 1, 0, 0, 0, 0}, "year 0 is out of range"},
        {{10000, 1, 1, 0, 0, 0, 0}, "year 10000 is out of range"},
        {{2024, 0, 1, 0, 0, 0, 0}, "month must be in 1..12"},
        {{2024, 13, 1, 0, 0, 0, 0}, "month must be in 1..12"},
        {{2023, 2, 29, 0, 0, 0, 0}, "day is out of range for month"},
        {{2024, 4, 31, 0, 0, 0, 0}, "day is out of range for month"},
        {{2024, 4, 0, 0, 0, 0, 0}, "day is out of range for month"},
        {{2024, 1, 1, 24, 0, 0, 0}, "hour must be in 0..23"},
        {{2024, 1, 1, -1, 0, 0, 0}, "hour must be in 0..23"},
        {{2024, 1, 1, 0, 60, 0, 0}, "minute must be in 0..59"},
        {{2024, 1, 1, 0, 0, 60, 0}, "second must be in 0..59"},
        {{2024, 1, 1, 0, 0, 0, 1000000}, "microsecond must be in 0..999999"},
    };
    for (const Case& c : cases) {
        EXPECT_ERROR((void)DateTime::naive(c.f), ValueError, c.message) << c.message;
    }
    EXPECT_NO_THROW((void)DateTime::naive(2000, 2, 29));  // divisible by 400
    // 1900 is divisible by 100 but not by 400, so it has no 29 February, unlike 2000 above.
    EXPECT_THROW((void)DateTime::naive(1900, 2, 29), ValueError);
    EXPECT_THROW((void)Date::from_ymd(2024, 2, 30), ValueError);
    // replace() has to validate its result just as the builders do; otherwise it would be a way to
    // create an hour 25.
    EXPECT_THROW((void)DateTime::naive(2024, 1, 1).replace({.hour = 25}), ValueError);
}

TEST(DateTime, IsoformatWritesFractionOnlyWhenNonZeroAndOffsetOnlyWhenAware) {
    struct Case {
        DateTime t;
        const char* iso;
        const char* text;
    };
    // A non-zero fraction is padded to six digits, so 500 microseconds print as .000500 and not .5
    // or .500. Offset seconds appear only when they are non-zero, as in +05:30:15. Years are
    // padded to four digits, which the strict parser requires when reading the text back.
    const std::vector<Case> cases = {
        {DateTime::naive(2024, 1, 2, 9, 30), "2024-01-02T09:30:00", "2024-01-02 09:30:00"},
        {DateTime::naive(2024, 1, 2, 9, 30, 0, 500), "2024-01-02T09:30:00.000500",
         "2024-01-02 09:30:00.000500"},
        {DateTime::utc(2025, 10, 20, 5, 15), "2025-10-20T05:15:00+00:00",
         "2025-10-20 05:15:00+00:00"},
        {DateTime::naive(2024, 1, 2, 9, 30, 1, 10).with_offset(-(hours{3} + minutes{30})),
         "2024-01-02T09:30:01.000010-03:30", "2024-01-02 09:30:01.000010-03:30"},
        {DateTime::naive(2024, 1, 2).with_offset(hours{5} + minutes{30} + seconds{15}),
         "2024-01-02T00:00:00+05:30:15", "2024-01-02 00:00:00+05:30:15"},
        {DateTime::naive(1, 1, 1), "0001-01-01T00:00:00", "0001-01-01 00:00:00"},
        {DateTime::naive(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999",
         "9999-12-31 23:59:59.999999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.t.isoformat(), c.iso);
        EXPECT_EQ(c.t.to_string(), c.text);
    }
}

TEST(DateTime, UnixMicrosAndMillisAreExact) {
    EXPECT_EQ(DateTime::from_unix_micros(0).isoformat(), "1970-01-01T00:00:00+00:00");
    // One microsecond before the epoch must borrow from the second: the fields are 23:59:59 and
    // 999999, not a negative fraction.
    EXPECT_EQ(DateTime::from_unix_micros(-1).isoformat(), "1969-12-31T23:59:59.999999+00:00");
    EXPECT_EQ(DateTime::from_unix_millis(1'704'067'200'123).isoformat(),
              "2024-01-01T00:00:00.123000+00:00");
    const DateTime t = DateTime::from_unix_micros(1'704'067'200'123'457);
    EXPECT_EQ(t.unix_micros(), 1'704'067'200'123'457);
    // The last three digits, 457 microseconds, are dropped when converting to milliseconds.
    EXPECT_EQ(t.unix_millis(), 1'704'067'200'123);
    // Integer division in C++ truncates toward zero and would give 0 here; rounding down gives -1
    // and keeps values before the epoch apart from the epoch itself.
    EXPECT_EQ(DateTime::from_unix_micros(-1).unix_millis(), -1);  // rounds down
    EXPECT_DOUBLE_EQ(DateTime::from_unix_millis(1500).unix_seconds(), 1.5);
    EXPECT_TRUE(t.is_aware());
    // UTC is an aware value with a zero offset, which differs from the empty optional of a naive
    // one.
    EXPECT_EQ(t.utc_offset(), seconds{0});
    EXPECT_EQ(t.tzname(), "UTC");
}

TEST(DateTime, UnixSecondsRoundToNearestMicrosecondTiesToEven) {
    struct Case {
        double seconds;
        std::int64_t micros;
    };
    // 0.0078125 is 1/128 and exact in binary, so 7812.5 microseconds is a true tie and goes to the
    // even 7812, where rounding half up would give 7813. Near 1.7 billion seconds neighbouring
    // doubles lie about 0.24 microseconds apart, so rounding to the nearest still recovers
    // .123456, while truncation could lose the last digit.
    const std::vector<Case> cases = {
        {1'700'000'000.5, 1'700'000'000'500'000},
        {0.0078125, 7812},     // exact tie 7812.5 -> even
        {0.0234375, 23438},    // exact tie 23437.5 -> even
        {-0.0078125, -7812},   // ties to even below the epoch too
        {0.0000004, 0},
        {0.0000006, 1},
        {-1.25, -1'250'000},
        {1'700'000'000.123456, 1'700'000'000'123'456},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTime::from_unix_seconds(c.seconds).unix_micros(), c.micros) << c.seconds;
    }
    EXPECT_THROW((void)DateTime::from_unix_seconds(std::nan("")), ValueError);
    // Infinity raises OverflowError while NaN raises ValueError, so a caller has to handle both
    // types.
    EXPECT_THROW((void)DateTime::from_unix_seconds(std::numeric_limits<double>::infinity()), OverflowError);
    EXPECT_THROW((void)DateTime::from_unix_seconds(253'402'300'800.0), ValueError);  // year 10000
    // The value is one microsecond before 0001-01-01T00:00:00 UTC, the earliest moment the type
    // accepts.
    EXPECT_THROW((void)DateTime::from_unix_micros(-62'135'596'800'000'001), ValueError);  // year 0
    // This many milliseconds cannot be scaled to microseconds in 64 bits. The call must report an
    // error and not wrap round to some plausible date.
    EXPECT_THROW((void)DateTime::from_unix_millis(INT64_MAX), ValueError);
}

TEST(DateTime, NaiveValueDenotesNoInstant) {
    const DateTime t = DateTime::naive(2024, 1, 2);
    // Without an offset there is no way to place the wall clock on the time line, so these calls
    // raise TypeError instead of assuming UTC or the machine's local zone. A caller attaches a
    // zone first, with with_zone or with_offset.
    EXPECT_THROW((void)t.unix_micros(), TypeError);
    EXPECT_THROW((void)t.unix_seconds(), TypeError);
    EXPECT_THROW((void)t.to_utc(), TypeError);
    EXPECT_THROW((void)t.to_zone(TimeZone::fixed(hours{5})), TypeError);
}

TEST(DateTime, NaiveAndAwareAreNeverEqualAndCannotBeOrderedOrSubtracted) {
    const DateTime naive = DateTime::naive(2024, 1, 2, 9, 30);
    const DateTime aware = DateTime::utc(2024, 1, 2, 9, 30);
    // Equality answers false where ordering raises, even though both values show the same wall
    // clock. Code that merely tests for equality can therefore mix the two kinds without an
    // exception.
    EXPECT_FALSE(naive == aware);
    EXPECT_TRUE(naive != aware);
    EXPECT_THROW((void)(naive < aware), TypeError);
    // The aware value stands on the left here, so the check must work in either operand order.
    EXPECT_THROW((void)(aware >= naive), TypeError);
    // Subtraction and comparison have separate messages, and both texts are fixed by these two
    // lines.
    EXPECT_ERROR((void)(naive - aware), TypeError, "can't subtract offset-naive and offset-aware datetimes");
    EXPECT_ERROR((void)(naive <=> aware), TypeError, "can't compare offset-naive and offset-aware datetimes");
}

TEST(DateTime, AwareValuesCompareAndSubtractByInstant) {
    const DateTime utc = DateTime::utc(2024, 1, 2, 5, 0);
    const DateTime pkt = DateTime::naive(2024, 1, 2, 10, 0).with_offset(hours{5});
    // In UTC this is 05:00:00.000001, one microsecond after the other two, although its wall clock
    // reads four hours earlier than that of pkt.
    const DateTime later = DateTime::naive(2024, 1, 2, 6, 0, 0, 1).with_offset(hours{1});
    EXPECT_EQ(utc, pkt);
    // Equal values must hash alike for unordered containers to work, so the hash has to come from
    // the instant and not from the wall clock or offset.
    EXPECT_EQ(std::hash<DateTime>{}(utc), std::hash<DateTime>{}(pkt));
    // Being equal does not mean being interchangeable: each value keeps and prints its own offset.
    EXPECT_NE(utc.isoformat(), pkt.isoformat());
    EXPECT_LT(pkt, later);
    EXPECT_GT(later, utc);
    EXPECT_EQ(later - pkt, Duration{1});
    EXPECT_EQ(pkt - later, Duration{-1});
    EXPECT_DOUBLE_EQ(total_seconds(DateTime::utc(2024, 1, 2, 6, 0) - pkt), 3600.0);

    std::unordered_set<DateTime> set{utc, pkt, later};
    // utc and pkt are the same instant and collapse into one entry, leaving two.
    EXPECT_EQ(set.size(), 2u);
}

TEST(DateTime, NaiveValuesCompareAndSubtractByWallClock) {
    const DateTime a = DateTime::naive(2024, 1, 2, 9, 30);
    const DateTime b = DateTime::naive(2024, 1, 3, 9, 29, 59, 500000);
    EXPECT_LT(a, b);
    // From 09:30 to 09:29:59.5 on the next day is half a second short of 24 hours, or 86399.5
    // seconds.
    EXPECT_EQ(b - a, hours{24} - Duration{500000});
    EXPECT_DOUBLE_EQ(total_seconds(b - a), 86399.5);
    EXPECT_EQ(a, DateTime::naive(2024, 1, 2, 9, 30));
}

TEST(DateTime, AddingDurationsMovesTheClockAndFailsOutsideTheRange) {
    EXPECT_EQ((DateTime::naive(2024, 2, 28, 23, 59) + minutes{2}).isoformat(), "2024-02-29T00:01:00");
    EXPECT_EQ((DateTime::naive(2024, 3, 1) - Duration{1}).isoformat(), "2024-02-29T23:59:59.999999");
    DateTime t = DateTime::utc(2024, 12, 31, 23, 0);
    t += hours{1};
    EXPECT_EQ(t.isoformat(), "2025-01-01T00:00:00+00:00");
    // 2024 is a leap year, so going back 366 days from 1 January 2025 lands on 1 January 2024.
    t -= std::chrono::days{366};
    EXPECT_EQ(t.isoformat(), "2024-01-01T00:00:00+00:00");
    const DateTime fixed = DateTime::naive(2024, 1, 1, 23, 30).with_offset(hours{5});
    // Arithmetic on a fixed offset moves the wall clock past midnight and keeps the offset as it
    // was.
    EXPECT_EQ((fixed + hours{1}).isoformat(), "2024-01-02T00:30:00+05:00");

    // The limits are exact to the microsecond: a single step past the last or before the first
    // representable value raises.
    EXPECT_THROW((void)(DateTime::naive(9999, 12, 31, 23, 59, 59, 999999) + Duration{1}), OverflowError);
    EXPECT_THROW((void)(DateTime::naive(1, 1, 1) - Duration{1}), OverflowError);
    // Here the sum itself would not fit in the underlying integer, so the error has to come before
    // any wrapped result is used.
    EXPECT_THROW((void)(DateTime::naive(2024, 1, 1) + Duration::max()), OverflowError);
    // Duration::min() has no positive counterpart, so subtraction cannot simply negate its
    // argument and add; that negation would already overflow.
    EXPECT_THROW((void)(DateTime::naive(2024, 1, 1) - Duration::min()), OverflowError);
    // The wall clock leaves the range although the instant does not.
    EXPECT_THROW((void)DateTime::utc(9999, 12, 31, 23, 0).to_zone(TimeZone::fixed(hours{5})),
                 OverflowError);
}

TEST(DateTime, AddDaysAndReplaceKeepFixedOffsets) {
    const DateTime t = DateTime::naive(2024, 1, 31, 9, 15, 7, 9).with_offset(hours{5});
    EXPECT_EQ(t.add_days(1).isoformat(), "2024-02-01T09:15:07.000009+05:00");
    EXPECT_EQ(t.add_days(-31).isoformat(), "2023-12-31T09:15:07.000009+05:00");
    // The span includes 29 February 2024, so 366 days are needed to reach the same date a year
    // later.
    EXPECT_EQ(t.add_days(366).isoformat(), "2025-01-31T09:15:07.000009+05:00");
    EXPECT_EQ(t.replace({.hour = 9, .minute = 30, .second = 0, .microsecond = 0}).isoformat(),
              "2024-01-31T09:30:00+05:00");
    // Month and day must be applied together before the check. Setting the month alone would pass
    // through 31 February, which the next line shows to be an error and not a clamp to the 29th.
    EXPECT_EQ(t.replace({.month = 2, .day = 29}).isoformat(), "2024-02-29T09:15:07.000009+05:00");
    EXPECT_THROW((void)t.replace({.month = 2}), ValueError);  // 31 February
    EXPECT_EQ(t.start_of_day().isoformat(), "2024-01-31T00:00:00+05:00");
    EXPECT_EQ(DateTime::naive(2024, 1, 31, 9).start_of_day().isoformat(), "2024-01-31T00:00:00");
    EXPECT_THROW((void)DateTime::naive(9999, 12, 31).add_days(1), OverflowError);
    // A huge day count must be caught as such, since turning it into microseconds would overflow.
    EXPECT_THROW((void)DateTime::naive(2024, 1, 1).add_days(INT64_MAX), OverflowError);
}

TEST(DateTime, WithZoneKeepsTheWallClockAndWithoutZoneDropsIt) {
    const DateTime naive = DateTime::naive(2024, 1, 2, 9, 30);
    const DateTime aware = naive.with_offset(hours{5});
    EXPECT_EQ(aware.isoformat(), "2024-01-02T09:30:00+05:00");
    // Attaching +05:00 leaves the clock at 09:30 and thereby fixes the instant at 04:30 UTC.
    EXPECT_EQ(aware.unix_micros(), DateTime::utc(2024, 1, 2, 4, 30).unix_micros());
    // On a value that is already aware, with_offset swaps the offset and keeps the clock, so the
    // instant shifts from 04:30 to 10:30 UTC. Use to_zone to keep the instant instead.
    EXPECT_EQ(aware.with_offset(hours{-1}).isoformat(), "2024-01-02T09:30:00-01:00");
    EXPECT_EQ(aware.without_zone(), naive);
    EXPECT_EQ(aware.to_utc().isoformat(), "2024-01-02T04:30:00+00:00");
    EXPECT_EQ(aware.zone(), TimeZone::fixed(hours{5}));
    // A fixed offset has no abbreviation of its own, so its name is built from the offset.
    EXPECT_EQ(aware.tzname(), "UTC+05:00");
}

TEST(DateTime, CombineBuildsNaiveValueFromDateAndTimeOfDay) {
    const Date d = Date::from_ymd(2024, 3, 15);
    EXPECT_EQ(DateTime::combine(d).isoformat(), "2024-03-15T00:00:00");
    EXPECT_EQ(DateTime::combine(d, hours{9} + minutes{30}).isoformat(), "2024-03-15T09:30:00");
    // The time of day must lie from zero up to, but not including, 24 hours; a full day is refused
    // and not carried into the next date.
    EXPECT_THROW((void)DateTime::combine(d, hours{24}), ValueError);
    EXPECT_THROW((void)DateTime::combine(d, -Duration{1}), ValueError);
}

TEST(DateTime, StrftimeDirectives) {
    const DateTime t = DateTime::naive(2024, 3, 5, 14, 7, 9, 42).with_offset(hours{5});
    struct Case {
        const char* format;
        const char* expected;
    };
    // 5 March is day 31 + 29 + 5 = 65 of a leap year, padded to 065. %z writes the offset without
    // a colon, while %Z gives the zone name, which has one here. Text outside directives passes
    // through unchanged.
    const std::vector<Case> cases = {
        {"%Y-%m-%d %H:%M:%S", "2024-03-05 14:07:09"},
        {"%f", "000042"},
        {"%j", "065"},
        {"%y", "24"},
        {"%I %p", "02 PM"},
        {"%a %A", "Tue Tuesday"},
        {"%b %B", "Mar March"},
        {"%z", "+0500"},
        {"%Z", "UTC+05:00"},
        {"%F %T", "2024-03-05 14:07:09"},
        {"100%% at %H:%M", "100% at 14:07"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(t.strftime(c.format), c.expected) << c.format;

    // The 12-hour clock has no hour zero: 00:05 is 12:05 AM and 12:05 is 12:05 PM.
    EXPECT_EQ(DateTime::naive(2024, 1, 1, 0, 5).strftime("%I:%M %p"), "12:05 AM");
    EXPECT_EQ(DateTime::naive(2024, 1, 1, 12, 5).strftime("%I:%M %p"), "12:05 PM");
    EXPECT_EQ(DateTime::naive(5, 1, 1).strftime("%Y %y"), "0005 05");
    EXPECT_EQ(DateTime::naive(2024, 12, 31).strftime("%j"), "366");
    // For a naive value both zone directives expand to nothing and do not raise.
    EXPECT_EQ(DateTime::naive(2024, 1, 1).strftime("[%z][%Z]"), "[][]");
    EXPECT_EQ(DateTime::utc(2024, 1, 1).strftime("%z %Z"), "+0000 UTC");
    // The sign applies to the whole offset, so minus 5 hours and 30 seconds gives 05, 00 and 30.
    // The seconds are written because they are not zero.
    EXPECT_EQ(DateTime::naive(2024, 1, 1).with_offset(-(hours{5} + seconds{30})).strftime("%z"),
              "-050030");
    // An unknown directive or a lone % at the end raises, so a mistyped format does not slip into
    // the output.
    EXPECT_THROW((void)t.strftime("%Q"), ValueError);
    EXPECT_THROW((void)t.strftime("trailing %"), ValueError);
}

TEST(Date, CalendarArithmeticAndText) {
    const Date d = Date::from_ymd(2024, 2, 28);
    EXPECT_EQ(d.add_days(1).isoformat(), "2024-02-29");
    EXPECT_EQ(d.add_days(2).isoformat(), "2024-03-01");
    // 28 February is day 59 of the year, so 59 days back is the last day of the previous year.
    EXPECT_EQ(d.add_days(-59).isoformat(), "2023-12-31");
    // Subtracting dates gives a signed number of days; 29 February lies between these two, hence
    // 2.
    EXPECT_EQ(Date::from_ymd(2024, 3, 1) - d, 2);
    EXPECT_EQ(d - Date::from_ymd(2024, 3, 1), -2);
    EXPECT_LT(d, d.add_days(1));
    EXPECT_EQ(d.day_of_year(), 59);
    // A default-built Date is day 0, a valid date, so it cannot serve as a marker for a missing
    // one.
    EXPECT_EQ(Date().isoformat(), "1970-01-01");
    EXPECT_EQ(Date::from_ymd(1969, 12, 31).days_since_epoch(), -1);
    EXPECT_EQ(d.strftime("%d/%m/%Y %a"), "28/02/2024 Wed");
    EXPECT_THROW((void)Date::from_ymd(9999, 12, 31).add_days(1), OverflowError);
    EXPECT_THROW((void)Date::from_ymd(1, 1, 1).add_days(-1), OverflowError);
}

TEST(Date, ParseIsoAcceptsOnlyTheFixedWidthForm) {
    EXPECT_EQ(Date::parse_iso("2024-02-29"), Date::from_ymd(2024, 2, 29));
    EXPECT_EQ(Date::parse_iso("0001-01-01"), Date::from_ymd(1, 1, 1));
    // Text with a time part is refused here although DateTime::parse_iso takes it; a caller who
    // wants just the date must parse the whole and use date().
    for (const char* bad : {"", "2023-02-29", "2024-1-05", "2024-01-05 ", "2024/01/05", "0000-01-01",
                            "2024-01-05T00:00:00", "24-01-05"}) {
        EXPECT_FALSE(Date::parse_iso(bad).has_value()) << bad;
    }
}

TEST(Durations, SecondsConvertBothWays) {
    EXPECT_EQ(duration_from_seconds(1.5), Duration{1'500'000});
    // The same rounding as from_unix_seconds: exact ties go to the even microsecond, on both sides
    // of zero.
    EXPECT_EQ(duration_from_seconds(0.0078125), Duration{7812});  // tie to even
    EXPECT_EQ(duration_from_seconds(-0.0078125), Duration{-7812});
    EXPECT_EQ(duration_from_seconds(86400.0), std::chrono::days{1});
    EXPECT_DOUBLE_EQ(total_seconds(minutes{15}), 900.0);
    EXPECT_DOUBLE_EQ(total_seconds(Duration{-1}), -1e-6);
    EXPECT_THROW((void)duration_from_seconds(std::nan("")), ValueError);
    // Finite but far too large for a 64-bit count of microseconds, so it must be rejected before
    // the conversion to an integer, which C++ leaves undefined for such values.
    EXPECT_THROW((void)duration_from_seconds(1e300), ValueError);
}

}  // namespace
}  // namespace norvik::core
