// The lenient parser's numeric time stamps (LenientOptions::numeric).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"

namespace norvik::core {
namespace {

// Numeric reading is opt-in, so the tests below pass this explicitly; the last one also calls
// without it to pin the default.
constexpr LenientOptions kNumeric{.numeric = true};

TEST(ParseLenientNumeric, ReadsSecondsMillisecondsAndCompactDates) {
    struct Case {
        const char* text;
        const char* iso;  // PreciseDateTime::isoformat of the result
    };
    // A result with +00:00 came from a count since 1970; one without an offset came from a
    // YYYYMMDD date, which stays naive. 18991231 is below the accepted years, so it counts
    // seconds: 219 days and 69631 seconds after the epoch, hence 8 August 19:20:31.
    const std::vector<Case> cases = {
        {"1700000000", "2023-11-14T22:13:20+00:00"},
        {"1700000000000", "2023-11-14T22:13:20+00:00"},
        // Just above 10^12 is milliseconds (10^12 itself is seconds, below).
        {"1000000000001", "2001-09-09T01:46:40.001000+00:00"},
        {"1700000000.5", "2023-11-14T22:13:20.500000+00:00"},
        {"1700000000.123456789", "2023-11-14T22:13:20.123456789+00:00"},
        {"1700000000000.5", "2023-11-14T22:13:20.000500+00:00"},
        {"1700000000000.000001", "2023-11-14T22:13:20.000000001+00:00"},
        {"0", "1970-01-01T00:00:00+00:00"},
        {"-1.5", "1969-12-31T23:59:58.500000+00:00"},
        {"  86400 ", "1970-01-02T00:00:00+00:00"},
        {"5.", "1970-01-01T00:00:05+00:00"},
        {"20240102", "2024-01-02T00:00:00"},
        {"19000101", "1900-01-01T00:00:00"},
        {"29991231", "2999-12-31T00:00:00"},
        // Eight digits outside the date range, or with a fraction, count seconds.
        {"18991231", "1970-08-08T19:20:31+00:00"},
        {"20240102.0", "1970-08-23T06:15:02+00:00"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_lenient(c.text, kNumeric);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->isoformat(), c.iso) << c.text;
    }
    // 10^12 seconds lies past year 9999: none, rather than a millisecond reading.
    EXPECT_FALSE(parse_lenient("1000000000000", kNumeric).has_value());
}

TEST(ParseLenientNumeric, SecondsAndMillisecondsOfOneInstantAgree) {
    const auto seconds = parse_lenient("1704188400", kNumeric);
    const auto millis = parse_lenient("1704188400000", kNumeric);
    ASSERT_TRUE(seconds && millis);
    // Compares the whole precise value, so the nanosecond remainder must agree as well as the
    // DateTime.
    EXPECT_EQ(*seconds, *millis);
    EXPECT_EQ(seconds->value, DateTime::utc(2024, 1, 2, 9, 40));
}

TEST(ParseLenientNumeric, RejectsWhatIsNoPlainNumberOrNoDate) {
    // 20240231 has the shape of a date within the year range, so it must fail rather than fall
    // back to seconds. The twenty nines exceed 64 bits, and -99999999999 seconds lies before year
    // 1.
    for (const char* text : {"20240231", "20241301", "+5", "1e9", "1,000", "0x10", "1.2.3", "-", ".5", "1_000",
                             "1700000000.1234567891", "99999999999999999999", "-99999999999", ""}) {
        EXPECT_FALSE(parse_lenient(text, kNumeric).has_value()) << text;
    }
}

TEST(ParseLenientNumeric, IsOffByDefaultAndLeavesTheTextFormsAlone) {
    EXPECT_FALSE(parse_lenient("1700000000").has_value());
    EXPECT_FALSE(parse_lenient("20240102").has_value());
    // With the option on, dashed text must still keep its own offset and not be taken for a
    // number.
    const auto text_form = parse_lenient("2024-01-02 09:30:00+05:00", kNumeric);
    ASSERT_TRUE(text_form.has_value());
    EXPECT_EQ(text_form->isoformat(), "2024-01-02T09:30:00+05:00");
}

}  // namespace
}  // namespace norvik::core
