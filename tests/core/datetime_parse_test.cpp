// The strict ISO 8601 parser and the lenient parser for users' files.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ParseIso, AcceptedForms) {
    struct Case {
        const char* text;
        const char* iso;  // what the parsed value prints
    };
    // The fraction may have one to nine digits after a dot or a comma, but digits past the sixth
    // are cut off: .9999999 becomes .999999, so parsing never carries into the next second. An
    // offset may be written +05, +0500 or +05:00, and -00:00 prints as +00:00.
    const std::vector<Case> cases = {
        {"2024-01-02", "2024-01-02T00:00:00"},
        {"2024-01-02T09:30", "2024-01-02T09:30:00"},
        {"2024-01-02 09:30:15", "2024-01-02T09:30:15"},
        {"2024-01-02T09:30:15.5", "2024-01-02T09:30:15.500000"},
        {"2024-01-02T09:30:15,25", "2024-01-02T09:30:15.250000"},
        {"2024-01-02T09:30:15.000001", "2024-01-02T09:30:15.000001"},
        {"2024-01-02T09:30:15.123456789", "2024-01-02T09:30:15.123456"},  // truncated
        {"2024-01-02T09:30:15.9999999", "2024-01-02T09:30:15.999999"},     // not rounded up
        {"2024-01-02T09:30:15Z", "2024-01-02T09:30:15+00:00"},
        {"2024-01-02T09:30Z", "2024-01-02T09:30:00+00:00"},
        {"2024-01-02T09:30:15+05:00", "2024-01-02T09:30:15+05:00"},
        {"2024-01-02T09:30:15+0500", "2024-01-02T09:30:15+05:00"},
        {"2024-01-02T09:30:15+05", "2024-01-02T09:30:15+05:00"},
        {"2024-01-02T09:30:15-03:30", "2024-01-02T09:30:15-03:30"},
        {"2024-01-02T09:30:15+05:30:15", "2024-01-02T09:30:15+05:30:15"},
        {"2024-01-02 09:30:15.25-00:00", "2024-01-02T09:30:15.250000+00:00"},
        {"0001-01-01T00:00:00", "0001-01-01T00:00:00"},
        {"9999-12-31T23:59:59.999999+23:59", "9999-12-31T23:59:59.999999+23:59"},
        {"2024-02-29T00:00:00", "2024-02-29T00:00:00"},
    };
    for (const Case& c : cases) {
        const std::optional<DateTime> t = DateTime::parse_iso(c.text);
        // A fatal check, since the optional is dereferenced right after it; the streamed text
        // tells which case failed.
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(t->isoformat(), c.iso) << c.text;
    }
    // Text without an offset must stay naive instead of being assumed to be UTC.
    EXPECT_TRUE(DateTime::parse_iso("2024-01-02T09:30:15")->is_naive());
    // The offset is subtracted to reach the instant: 09:30:15 at +05:00 is 04:30:15 UTC.
    EXPECT_EQ(DateTime::parse_iso("2024-01-02T09:30:15+05:00")->unix_micros(),
              DateTime::utc(2024, 1, 2, 4, 30, 15).unix_micros());
}

TEST(ParseIso, RejectedFormsGiveNone) {
    // Holds std::string rather than const char* because of the last entry. Its 11 characters
    // include a trailing NUL; as a C string it would end after ten and become a valid date. Other
    // entries are one step away from an accepted form, such as a lower-case t or z, a single-digit
    // hour, surrounding blanks, or an offset on a bare date.
    const std::vector<std::string> bad = {
        "",
        "2024-1-02",
        "24-01-02",
        "20240102",
        "20240102T093000",
        "2024/01/02",
        "2024-01-02T",
        "2024-01-02T9:30",
        "2024-01-02T09",
        "2024-01-02T09:30:1",
        "2024-01-02T09:30:15.",
        "2024-01-02T09:30:15.1234567890",  // 10 fraction digits
        "2024-01-02T09:30.5",              // fraction without seconds
        "2024-01-02t09:30:15",
        "2024-01-02  09:30:15",
        "2024-01-02T09:30:15z",
        "2024-01-02T09:30:15 +05:00",
        "2024-01-02T09:30:15+5",
        "2024-01-02T09:30:15+05:0",
        "2024-01-02T09:30:15+05:60",
        "2024-01-02T09:30:15+24:00",
        "2024-01-02T09:30:15+05:00x",
        "2024-01-02T09:30:15+05:00:",
        "2024-01-02+05:00",
        " 2024-01-02",
        "2024-01-02 ",
        "0000-01-01",
        "2024-13-01",
        "2023-02-29",
        "2024-01-02T24:00:00",
        "2024-01-02T23:60:00",
        "2024-01-02T23:59:60",
        std::string("2024-01-02\0", 11),
    };
    for (const std::string& text : bad) {
        EXPECT_FALSE(DateTime::parse_iso(text).has_value()) << text;
    }
}

TEST(ParseIso, IsoTextRoundTrips) {
    const TimeZone karachi = TimeZone::get("Asia/Karachi");
    // Covers both ends of the year range, a fraction with leading zeros, UTC, a named zone, a
    // negative offset with minutes and an offset with seconds, since each of these takes a
    // different path through printing and parsing.
    const std::vector<DateTime> values = {
        DateTime::naive(2024, 1, 2, 9, 30),
        DateTime::naive(1, 1, 1),
        DateTime::naive(9999, 12, 31, 23, 59, 59, 999999),
        DateTime::naive(2024, 1, 2, 9, 30, 0, 10),
        DateTime::from_unix_micros(1'704'067'200'123'456),
        DateTime::utc(2025, 10, 20, 5, 15).to_zone(karachi),
        DateTime::naive(2024, 1, 2).with_offset(-(hours{9} + minutes{30})),
        DateTime::naive(2024, 1, 2).with_offset(hours{5} + minutes{30} + seconds{15}),
    };
    for (const DateTime& t : values) {
        // isoformat puts a T between date and time, to_string a blank; the parser has to take both
        // back.
        for (const std::string& text : {t.isoformat(), t.to_string()}) {
            const std::optional<DateTime> back = DateTime::parse_iso(text);
            ASSERT_TRUE(back.has_value()) << text;
            EXPECT_EQ(*back, t) << text;
            // Equality of aware values looks at the instant alone, so 10:15+05:00 would equal
            // 05:15+00:00. The offset therefore needs its own check. The zone is not compared,
            // because the text carries an offset and no zone name.
            EXPECT_EQ(back->utc_offset(), t.utc_offset()) << text;
            EXPECT_EQ(back->isoformat(), t.isoformat()) << text;
        }
    }
}

TEST(ParseIso, FromIsoRaisesValueErrorQuotingTheText) {
    EXPECT_EQ(DateTime::from_iso("2024-01-02").isoformat(), "2024-01-02T00:00:00");
    // parse_iso reports bad text as an empty optional; from_iso raises instead, and the message
    // must quote the input unchanged.
    EXPECT_ERROR((void)DateTime::from_iso("yesterday"), ValueError, "Invalid isoformat string: 'yesterday'");
}

TEST(ParseLenient, AcceptedForms) {
    struct Case {
        const char* text;
        const char* iso;
    };
    // Unlike the strict parser, this one takes single-digit months, days and hours, slashed dates,
    // outer blanks and a blank before the offset. It also keeps nine fraction digits. Output has
    // six digits when the nanosecond remainder is zero and nine otherwise, so .1234567 prints as
    // .123456700.
    const std::vector<Case> cases = {
        {"2024-01-02", "2024-01-02T00:00:00"},
        {"2024-1-5", "2024-01-05T00:00:00"},
        {"2024-01-02 09:30:00", "2024-01-02T09:30:00"},
        {"2024-01-02T09:30:00", "2024-01-02T09:30:00"},
        {"2024-01-02 9:30", "2024-01-02T09:30:00"},
        {"2024-01-02   09:30:00", "2024-01-02T09:30:00"},
        {"  2024-01-02T09:30:00Z \t", "2024-01-02T09:30:00+00:00"},
        {"2024-01-02 02:00:00+05:00", "2024-01-02T02:00:00+05:00"},
        {"2024-01-02 02:00:00 +05:00", "2024-01-02T02:00:00+05:00"},
        {"2024-01-02 02:00:00-0330", "2024-01-02T02:00:00-03:30"},
        {"2024-01-02 09:30:00.1", "2024-01-02T09:30:00.100000"},
        {"2024-01-02 09:30:00.123456", "2024-01-02T09:30:00.123456"},
        {"2024-01-02 09:30:00.123456789", "2024-01-02T09:30:00.123456789"},
        {"2024-01-02 09:30:00.000000500", "2024-01-02T09:30:00.000000500"},
        {"2024-01-02 09:30:00.1234567", "2024-01-02T09:30:00.123456700"},
        {"2024/01/02", "2024-01-02T00:00:00"},
        {"2024/1/2 09:30:15", "2024-01-02T09:30:15"},
        {"01/02/2024", "2024-01-02T00:00:00"},  // month first
        {"1/2/2024 9:30", "2024-01-02T09:30:00"},
        {"12/31/2024 23:59:59.5Z", "2024-12-31T23:59:59.500000+00:00"},
    };
    for (const Case& c : cases) {
        const std::optional<PreciseDateTime> t = parse_lenient(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(t->isoformat(), c.iso) << c.text;
    }
    const PreciseDateTime p = *parse_lenient("2024-01-02 09:30:00.123456789");
    // The nine digits are split between two fields: 123456 microseconds stay in the DateTime and
    // the remaining 789 nanoseconds sit beside it.
    EXPECT_EQ(p.value.microsecond(), 123456);
    EXPECT_EQ(p.nanosecond, 789);
    EXPECT_TRUE(p.value.is_naive());
}

TEST(ParseLenient, RejectedFormsGiveNone) {
    // Lenient still has limits. A T is refused after a slashed date, separators may not be mixed,
    // a dashed date must start with the year, and a two-digit year is refused because its century
    // would be a guess. An impossible date such as 2024-02-30 is not moved to a nearby valid one.
    const std::vector<std::string> bad = {
        "",
        "   ",
        "abc",
        "1700000000",  // numeric time stamps are not read (yet)
        "1700000000.5",
        "2024-13-01",
        "2024-02-30",
        "13/01/2024",  // month first: no 13th month
        "2024/01/02T09:30",
        "2024-01/02",
        "02-01-2024",
        "2024-01-02 9",
        "2024-01-02 09:30:00.1234567890",
        "2024-01-02 09:30:00 PM",
        "2024-01-02 25:00",
        "2024-01-02 09:30:00+24:00",
        "20240102",
        "0000-01-01",
        "123/01/2024",
        "01/02/24",
    };
    for (const std::string& text : bad) {
        EXPECT_FALSE(parse_lenient(text).has_value()) << text;
    }
}

TEST(ParseLenient, NanosecondsSurviveTheConversionToUtc) {
    // 02:00 at +05:00 is 21:00 UTC on the previous day, so the conversion must change the date
    // while leaving the fraction untouched.
    const PreciseDateTime local = *parse_lenient("2024-01-02 02:00:00.123456789+05:00");
    const PreciseDateTime utc = local.to_utc();
    EXPECT_EQ(utc.isoformat(), "2024-01-01T21:00:00.123456789+00:00");
    EXPECT_EQ(utc.value.date().isoformat(), "2024-01-01");
    EXPECT_EQ(utc, local);  // same instant, same nanoseconds
    // A time without zone taken as UTC keeps its wall clock.
    const PreciseDateTime naive = *parse_lenient("2024-01-02 09:30:00");
    // with_zone attaches UTC without moving the clock; to_utc would not do here, as it raises
    // TypeError for a naive DateTime.
    EXPECT_EQ(naive.value.with_zone(TimeZone::utc()).isoformat(), "2024-01-02T09:30:00+00:00");
}

TEST(ParseLenient, PreciseValuesOrderByNanosecondsWithinAMicrosecond) {
    // The three fractions are 1 microsecond plus 1 nanosecond, 1 plus 2, and 2 plus 0. The last
    // has the smallest nanosecond field yet is the latest, so microseconds must be compared before
    // nanoseconds.
    const PreciseDateTime a = *parse_lenient("2024-01-02 09:30:00.000001001");
    const PreciseDateTime b = *parse_lenient("2024-01-02 09:30:00.000001002");
    const PreciseDateTime c = *parse_lenient("2024-01-02 09:30:00.000002");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(a, b);
    // Precise values follow the DateTime rule: ordering a naive value against an aware one raises
    // instead of picking an answer.
    EXPECT_THROW((void)(a < *parse_lenient("2024-01-02 09:30:00Z")), TypeError);
}

}  // namespace
}  // namespace norvik::core
