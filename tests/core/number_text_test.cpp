#include "norvik/core/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "norvik/core/number_text_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Expected texts are what Python's repr() prints for the same doubles.
TEST(ReprDouble, MatchesPythonReprTable) {
    struct Case {
        double x;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-1.5, "-1.5"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {1e22, "1e+22"},
        {1e23, "1e+23"},
        {1e-4, "0.0001"},
        {0.001, "0.001"},
        {1e-5, "1e-05"},
        {2.5e-5, "2.5e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789.123, "123456789.123"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "nan"},
        {-kNaN, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr_double(c.x), c.text) << "x=" << c.x;
}

TEST(ReprDouble, ReadsBackToTheSameBitsForRandomDoubles) {
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t b = random();
        double x = 0;
        std::memcpy(&x, &b, sizeof x);
        if (!std::isfinite(x)) continue;
        std::string text = repr_double(x);
        double back = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(ec, std::errc()) << text;
        ASSERT_EQ(end, text.data() + text.size()) << text;
        ASSERT_EQ(bits(back), bits(x)) << text;
        // Always a fraction or an exponent, so the text never reads as an integer.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

// Expected values are what Python's round(x, n) returns.
TEST(RoundHalfEven, MatchesPythonRoundTable) {
    struct Case {
        double x;
        int n;
        double expected;
    };
    const Case cases[] = {
        {0.125, 2, 0.12},
        {0.375, 2, 0.38},
        {2.675, 2, 2.67},  // stored just below the tie
        {1.005, 2, 1.0},
        {9.995, 2, 9.99},
        {1234.5678, 3, 1234.568},
        {-1234.5678, 1, -1234.6},
        {0.30000000000000004, 15, 0.3},
        {0.5, 0, 0.0},
        {1.5, 0, 2.0},
        {2.5, 0, 2.0},
        {25.0, -1, 20.0},
        {35.0, -1, 40.0},
        {34.6, -1, 30.0},  // not a tie although 34.6 rounds to 35 first
        {15.5, -1, 20.0},
        {-25.0, -1, -20.0},
        {1234567.0, -3, 1235000.0},
        {1500.0, -3, 2000.0},
        {2500.0, -3, 2000.0},
        {2500.0001, -3, 3000.0},
        {950.0, -2, 1000.0},
        {99999.0, -5, 100000.0},
        {123.456, -5, 0.0},
        {1e20, -20, 1e20},
        {5e20, -21, 0.0},
        {6e20, -21, 1e21},
        {1.0000000000000002e16, -1, 1e16},
        {1e300, 2, 1e300},
        {5e-324, 323, 0.0},
        {1.7976931348623157e308, 400, 1.7976931348623157e308},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_even(c.x, c.n), c.expected) << "x=" << c.x << " n=" << c.n;
    }
}

TEST(RoundHalfEven, KeepsTheSignOfValuesThatRoundToZero) {
    EXPECT_EQ(bits(round_half_even(-0.001, 2)), bits(-0.0));
    EXPECT_EQ(bits(round_half_even(-0.5, 0)), bits(-0.0));
    EXPECT_EQ(bits(round_half_even(-4.0, -1)), bits(-0.0));
    EXPECT_EQ(bits(round_half_even(-3.0, -400)), bits(-0.0));
    EXPECT_EQ(bits(round_half_even(-0.0, 2)), bits(-0.0));
}

TEST(RoundHalfEven, NonFiniteAndOverflowingValuesAreKept) {
    EXPECT_EQ(round_half_even(kInf, 2), kInf);
    EXPECT_EQ(round_half_even(-kInf, -3), -kInf);
    EXPECT_TRUE(std::isnan(round_half_even(kNaN, 2)));
    // Rounding DBL_MAX to hundreds of its own order would give 2e308.
    EXPECT_EQ(round_half_even(1.7976931348623157e308, -308), 1.7976931348623157e308);
    EXPECT_EQ(round_half_even(1.7976931348623157e308, -300), 1.79769313e308);
}

// Quarters are exact doubles, so integer arithmetic on 4x gives the exact
// half-even result for rounding to tens, hundreds and thousands.
TEST(RoundHalfEven, NegativePlacesAgreeWithExactIntegerRounding) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> quarters(-40000000, 40000000);
    for (int i = 0; i < 100000; ++i) {
        std::int64_t q = quarters(random);
        for (int places = 1; places <= 3; ++places) {
            std::int64_t unit = 4;
            for (int k = 0; k < places; ++k) unit *= 10;
            std::int64_t whole = q / unit;
            std::int64_t rest = q % unit;
            if (rest < 0) {
                rest += unit;
                whole -= 1;
            }
            if (2 * rest > unit || (2 * rest == unit && whole % 2 != 0)) whole += 1;
            double expected = static_cast<double>(whole * (unit / 4));
            double x = static_cast<double>(q) / 4.0;
            ASSERT_EQ(round_half_even(x, -places), expected) << "x=" << x << " places=" << places;
        }
    }
}

// format_fixed rounds through the exact decimal expansion, so the double it
// reads back as is the exact answer; near-ties are where shortcuts go wrong.
TEST(RoundHalfEven, PositivePlacesAgreeWithTheExactDecimalExpansion) {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int> places(0, 12);
    std::uniform_int_distribution<std::int64_t> digits(-99999999999, 99999999999);
    std::uniform_real_distribution<double> wide(-1e9, 1e9);
    for (int i = 0; i < 200000; ++i) {
        int n = places(random);
        double x = 0;
        switch (i % 3) {
            case 0: x = (static_cast<double>(digits(random)) + 0.5) / std::pow(10.0, n); break;  // near a tie
            case 1: x = static_cast<double>(digits(random)) / std::pow(10.0, n + 1); break;
            default: x = wide(random); break;
        }
        std::string exact = format_fixed(x, n);
        double expected = 0;
        std::from_chars(exact.data(), exact.data() + exact.size(), expected);
        ASSERT_EQ(bits(round_half_even(x, n)), bits(expected)) << "x=" << repr_double(x) << " n=" << n;
    }
}

TEST(FormatThousands, GroupsDigitsAndRoundsHalfEven) {
    struct Case {
        double x;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {1234567.891, 2, "1,234,567.89"},
        {-1234567.891, 2, "-1,234,567.89"},
        {0.0, 0, "0"},
        {100.0, 0, "100"},
        {999.5, 0, "1,000"},
        {1000.5, 0, "1,000"},
        {1050000.0, 0, "1,050,000"},
        {-999999.999, 2, "-1,000,000.00"},
        {0.125, 2, "0.12"},
        {12.345, 1, "12.3"},
        {123456.0, 0, "123,456"},
        {-12345.0, 0, "-12,345"},
        {1e20, 2, "100,000,000,000,000,000,000.00"},
        // A value that rounds to zero prints without its sign.
        {-0.001, 2, "0.00"},
        {-0.4, 0, "0"},
        {-0.0, 1, "0.0"},
        {kInf, 2, "inf"},
        {-kInf, 0, "-inf"},
        {kNaN, 2, "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_thousands(c.x, c.decimals), c.text) << "x=" << c.x << " decimals=" << c.decimals;
    }
}

TEST(FormatFixed, KeepsNegativeZeroAsPrintfDoes) {
    EXPECT_EQ(format_fixed(-0.001, 2), "-0.00");
    EXPECT_EQ(format_fixed(2.675, 2), "2.67");
    EXPECT_EQ(format_fixed(1234567.891, 2), "1234567.89");
    EXPECT_EQ(format_fixed(0.5, 0), "0");
    EXPECT_EQ(format_fixed(-kInf, 2), "-inf");
    EXPECT_EQ(format_fixed(kNaN, 2), "nan");
}

TEST(FormatFixed, RefusesDecimalsOutOfRange) {
    EXPECT_THROW(format_fixed(1.0, -1), ValueError);
    EXPECT_THROW(format_thousands(1.0, -1), ValueError);
    EXPECT_THROW(format_thousands(1.0, 341), ValueError);
    EXPECT_EQ(format_fixed(1e308, 340).size(), 309u + 1u + 340u);
}

// One table over the option sets the modules use: the finite-only rule of
// the stream readers, the lenient float() rule, the same with "_"
// separators, and the exact rule (nothing around the digits).
TEST(ReadDecimal, EachOptionSetAcceptsItsForms) {
    using Status = DecimalStatus;
    constexpr DecimalOptions kFinite = kFiniteDecimal;
    constexpr DecimalOptions kLenient = kLenientDecimal;
    constexpr DecimalOptions kGrouped{.digit_separators = true, .non_finite = true,
                                      .overflow = DecimalOverflow::infinity};
    constexpr DecimalOptions kExact{.trim = false, .plus_sign = false};
    struct Case {
        const char* text;
        const DecimalOptions* options;
        Status status;
        double value;  // compared bit for bit when status is ok (NaN: any NaN of that sign)
    };
    const Case cases[] = {
        // plain forms, every set
        {"101.25", &kFinite, Status::ok, 101.25},
        {"-3e2", &kExact, Status::ok, -300.0},
        {"5.", &kLenient, Status::ok, 5.0},
        {".5", &kFinite, Status::ok, 0.5},
        {"1E-2", &kGrouped, Status::ok, 0.01},
        {"-0", &kFinite, Status::ok, -0.0},
        {"0.30000000000000004", &kExact, Status::ok, 0.30000000000000004},
        // signs
        {"+7", &kFinite, Status::ok, 7.0},
        {"+7", &kExact, Status::invalid, 0},
        {"+-1", &kLenient, Status::invalid, 0},
        {"--1", &kFinite, Status::invalid, 0},
        {"+", &kLenient, Status::invalid, 0},
        {"-", &kFinite, Status::invalid, 0},
        // white space
        {" \t12.5\n", &kFinite, Status::ok, 12.5},
        {"\v-1\f\r", &kLenient, Status::ok, -1.0},
        {" 12.5", &kExact, Status::invalid, 0},
        {"1 2", &kLenient, Status::invalid, 0},
        {"- 1", &kFinite, Status::invalid, 0},
        // non-finite spellings
        {"inf", &kLenient, Status::ok, kInf},
        {"-Infinity", &kLenient, Status::ok, -kInf},
        {" +INF ", &kLenient, Status::ok, kInf},
        {"nan", &kLenient, Status::ok, kNaN},
        {"-NaN", &kGrouped, Status::ok, -kNaN},
        {"inf", &kFinite, Status::non_finite, 0},
        {"-nan", &kFinite, Status::non_finite, 0},
        {"Infinity", &kExact, Status::non_finite, 0},
        {"infin", &kLenient, Status::invalid, 0},
        {"nan(1)", &kLenient, Status::invalid, 0},
        {"inf inity", &kLenient, Status::invalid, 0},
        // overflow and underflow
        {"1e999", &kLenient, Status::ok, kInf},
        {"-1e999", &kGrouped, Status::ok, -kInf},
        {"1e999", &kFinite, Status::overflow, 0},
        {"1.7976931348623159e308", &kExact, Status::overflow, 0},
        {"1.7976931348623157e308", &kFinite, Status::ok, 1.7976931348623157e308},
        {"1000e306", &kFinite, Status::overflow, 0},
        {"0.0001e-320", &kFinite, Status::ok, 0.0},
        {"1e-999", &kLenient, Status::ok, 0.0},
        {"-1e-999", &kFinite, Status::ok, -0.0},
        {"4.9e-324", &kFinite, Status::ok, 4.9e-324},
        {"0e99999", &kFinite, Status::ok, 0.0},
        // digit separators
        {"1_000.5", &kGrouped, Status::ok, 1000.5},
        {"-1_0e1_0", &kGrouped, Status::ok, -10e10},
        {"1_000", &kLenient, Status::invalid, 0},
        {"1__0", &kGrouped, Status::invalid, 0},
        {"_1", &kGrouped, Status::invalid, 0},
        {"1_", &kGrouped, Status::invalid, 0},
        {"1_.5", &kGrouped, Status::invalid, 0},
        // hex and other text
        {"0x10", &kLenient, Status::invalid, 0},
        {"0x1p3", &kGrouped, Status::invalid, 0},
        {"1,000", &kFinite, Status::invalid, 0},
        {"1..2", &kLenient, Status::invalid, 0},
        {"1e", &kFinite, Status::invalid, 0},
        {"1e+", &kLenient, Status::invalid, 0},
        {"e5", &kFinite, Status::invalid, 0},
        {".", &kLenient, Status::invalid, 0},
        {"abc", &kGrouped, Status::invalid, 0},
        {"12abc", &kExact, Status::invalid, 0},
        // empty
        {"", &kLenient, Status::invalid, 0},
        {"   ", &kFinite, Status::invalid, 0},
        {"", &kExact, Status::invalid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const DecimalRead read = read_decimal(c.text, *c.options);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(parse_decimal(c.text, *c.options).has_value(), c.status == Status::ok);
        if (c.status != Status::ok) continue;
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(read.value));
            EXPECT_EQ(std::signbit(read.value), std::signbit(c.value));
        } else {
            EXPECT_EQ(bits(read.value), bits(c.value)) << read.value;
        }
    }
}

TEST(ReadDecimal, AgreesWithTheShortestTextOfRandomDoubles) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        double x = 0.0;
        const std::uint64_t b = rng();
        std::memcpy(&x, &b, sizeof x);
        if (!std::isfinite(x)) continue;
        const std::string text = repr_double(x);
        const DecimalRead read = read_decimal(text, kFiniteDecimal);
        ASSERT_TRUE(read) << text;
        ASSERT_EQ(bits(read.value), bits(x)) << text;
        const std::string padded = " +" + text.substr(text.front() == '-' ? 1 : 0) + " ";
        const auto lenient = parse_decimal(padded, kLenientDecimal);
        ASSERT_TRUE(lenient.has_value()) << padded;
        ASSERT_EQ(*lenient, std::fabs(x)) << padded;
    }
}

// Plain decimals of 16 digits and more (files written with 17 significant
// digits) read as strtod reads them, bit for bit: random digit strings with
// the point anywhere, leading zeros and a sign, under every option set.
TEST(ReadDecimal, LongPlainDecimalsAgreeWithStrtod) {
    constexpr DecimalOptions kGrouped{.digit_separators = true, .non_finite = true,
                                      .overflow = DecimalOverflow::infinity};
    constexpr DecimalOptions kExact{.trim = false, .plus_sign = false};
    const DecimalOptions* const option_sets[] = {&kFiniteDecimal, &kLenientDecimal, &kGrouped, &kExact};
    std::mt19937_64 rng(23);
    std::uniform_int_distribution<int> digit(0, 9);
    std::uniform_int_distribution<int> length(16, 24);
    std::uniform_int_distribution<int> zeros(0, 3);
    for (int i = 0; i < 20000; ++i) {
        std::string digits(static_cast<std::size_t>(zeros(rng)), '0');
        const int significant = i % 2 == 0 ? 17 : length(rng);
        digits += static_cast<char>('1' + digit(rng) % 9);
        for (int k = 1; k < significant; ++k) digits += static_cast<char>('0' + digit(rng));
        // The point anywhere, from before the first digit to after the last.
        const std::size_t point = std::uniform_int_distribution<std::size_t>(0, digits.size())(rng);
        std::string text = (rng() % 2 ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point);
        if (point == digits.size() && rng() % 2) text.pop_back();  // no point at all
        const double expected = std::strtod(text.c_str(), nullptr);
        for (const DecimalOptions* options : option_sets) {
            const DecimalRead read = read_decimal(text, *options);
            ASSERT_TRUE(read) << text;
            ASSERT_EQ(bits(read.value), bits(expected)) << text;
        }
    }
}

// Long plain decimals on and next to a tie between two doubles round as
// strtod does (to even on the tie), whatever the position of the point.
TEST(ReadDecimal, LongPlainDecimalsOnTiesRoundToEven) {
    const char* const texts[] = {
        "9007199254740993",      // 2^53 + 1: a tie, to even (down)
        "9007199254740995",      // 2^53 + 3: a tie, to even (up)
        "9007199254740993.0",    "9007199254740992.9999", "9007199254740993.0001",
        "900719925474099.3",     "90071992547409.93",     "0.9007199254740993",
        "18014398509481985",     // 2^54 + 1: below the tie
        "18014398509481986",     // 2^54 + 2: a tie, to even (down)
        "18014398509481990",     // 2^54 + 6: a tie, to even (up)
        "9999999999999999999",   "1000000000000000000.0", "0.1000000000000000055511151231257827",
        "0.30000000000000004",   "0.1000000000000000055",  "123456789012345678.9",
        "1.7976931348623157",    "-4.9406564584124654",   "2.2250738585072014",
    };
    for (const char* text : texts) {
        const DecimalRead read = read_decimal(text, kFiniteDecimal);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(bits(read.value), bits(std::strtod(text, nullptr))) << text;
    }
}

// Runs of every length before and after the point, in texts shorter and
// longer than eight bytes, read as strtod reads them; digits just past the
// end of the view (the rest of a line) are never taken in.
TEST(ReadDecimal, DigitRunsOfEveryLengthStopAtTheEndOfTheText) {
    std::mt19937_64 rng(5);
    for (int whole = 0; whole <= 20; ++whole) {
        for (int fraction = -1; fraction <= 20; ++fraction) {  // -1: no point
            if (whole == 0 && fraction <= 0) continue;
            for (int draw = 0; draw < 20; ++draw) {
                std::string text = rng() % 2 ? "-" : "";
                for (int i = 0; i < whole; ++i) text += static_cast<char>('0' + rng() % 10);
                if (fraction >= 0) text += '.';
                for (int i = 0; i < fraction; ++i) text += static_cast<char>('0' + rng() % 10);
                const double expected = std::strtod(text.c_str(), nullptr);
                const std::string line = text + "98765432,1";
                const DecimalRead read = read_decimal(std::string_view(line).substr(0, text.size()), kFiniteDecimal);
                ASSERT_TRUE(read) << text;
                ASSERT_EQ(bits(read.value), bits(expected)) << text;
                const std::string stopped = text + "x";  // a text whose run ends before its end
                EXPECT_EQ(read_decimal(stopped, kFiniteDecimal).status, DecimalStatus::invalid) << stopped;
            }
        }
    }
}

// m / 10^k as decimal text ("123.45" for 12345 and 2).
std::string quotient_text(std::uint64_t m, long k) {
    std::string digits = std::to_string(m);
    if (static_cast<long>(digits.size()) <= k) digits.insert(0, static_cast<std::size_t>(k) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(k), ".");
    return digits;
}

// The quick quotient of long decimals answers the correctly rounded double
// (strtod's) or declines: on ties and exact values, whose rounding needs the
// remainder, it must decline; elsewhere it answers, and with four places or
// more (where quotients are seldom exact) nearly always.
TEST(ReadDecimal, ReciprocalQuotientAnswersBitForBitOrDeclines) {
    struct Case {
        std::uint64_t m;
        long k;
        bool answers;
    };
    const Case cases[] = {
        {10012345678901234ULL, 14, true},    // 100.12345678901234
        {30000000000000004ULL, 17, true},    // 0.30000000000000004
        {18014398509481985ULL, 0, true},     // 2^54 + 1: a quarter past a double
        {180143985094819851ULL, 1, true},    // 2^54 + 1.1
        {180143985094819860ULL, 1, false},   // 2^54 + 2.0: a tie
        {1801439850948198600ULL, 2, false},  // 2^54 + 2.00: the same tie
        {90071992547409940ULL, 1, false},    // 2^53 + 2: exact
        {45035996273704970ULL, 1, false},    // 2^52 + 1: exact
        {45035996273704965ULL, 1, false},    // 2^52 + 0.5: a tie
        {9999999999999999999ULL, 19, true},  // 0.9999999999999999999, to 1.0
        {18014398509481986ULL, 0, true},     // whole numbers convert, here 2^54 + 2: a tie
        {9007199254740993ULL, 0, true},      // 2^53 + 1: a tie
        {18446744073709551615ULL, 0, true},  // 2^64 - 1
    };
    for (const Case& c : cases) {
        const std::string text = quotient_text(c.m, c.k);
        double out = -1.0;
        ASSERT_EQ(detail::multiply_by_reciprocal(c.m, c.k, out), c.answers) << text;
        if (c.answers) {
            EXPECT_EQ(bits(out), bits(std::strtod(text.c_str(), nullptr))) << text;
        }
    }
    std::mt19937_64 rng(41);
    int declined = 0;
    constexpr int kDraws = 200000;
    for (int i = 0; i < kDraws; ++i) {
        const std::uint64_t m = (rng() >> (rng() % 11)) | (std::uint64_t{1} << 53);  // 54 to 64 bits
        const long k = static_cast<long>(rng() % 20);
        double out = 0.0;
        if (!detail::multiply_by_reciprocal(m, k, out)) {
            if (k >= 4) ++declined;
            continue;
        }
        const std::string text = quotient_text(m, k);
        ASSERT_EQ(bits(out), bits(std::strtod(text.c_str(), nullptr))) << text;
    }
    EXPECT_LT(declined, kDraws / 200);
}

// ---- Every kind of decimal text against std::from_chars ---------------------

// What a correct reader answers for `text` under `options` (whose trim and
// plus sign the texts below respect): the double std::from_chars reads, bit
// for bit. from_chars reports a value beyond the range of a double, either
// way, as out of range; strtod then gives the value (an infinity of the
// sign, or a zero or subnormal).
DecimalRead from_chars_reading(const std::string& text, const DecimalOptions& options) {
    std::string_view body = text;
    if (options.plus_sign && !body.empty() && body.front() == '+') body.remove_prefix(1);  // from_chars takes none
    double value = 0.0;
    const char* const end = body.data() + body.size();
    const auto [stop, ec] = std::from_chars(body.data(), end, value);
    if (stop != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) return {};
    if (ec == std::errc()) return {value, DecimalStatus::ok};
    const double ranged = std::strtod(text.c_str(), nullptr);
    if (std::isinf(ranged) && options.overflow == DecimalOverflow::refuse) return {0.0, DecimalStatus::overflow};
    return {ranged, DecimalStatus::ok};
}

// Decimal texts of every shape a reader meets, drawn at random: digit runs
// of 1 to 25 significant digits with leading zeros, the point anywhere or
// nowhere, signs, exponents from far below the subnormals to beyond the
// largest double; the texts printf and to_chars make of random doubles
// (subnormals included); the exact midpoint between two neighbouring
// doubles and its cuts just below and above; integers on a tie above 2^53;
// and the 16-to-20-byte form of full-precision prices, mutated by one byte
// now and then.
class DecimalTextMaker {
public:
    explicit DecimalTextMaker(std::uint64_t seed) : rng_(seed) {}

    // The next text; `plus` allows a leading "+", `mutate` a changed byte.
    std::string next(bool plus, bool mutate) {
        std::string text;
        switch (pick(7)) {
            case 0: text = digit_run(pick(25) + 1, plus); break;
            case 1: text = digit_run(pick(25) + 1, plus) + exponent(); break;
            case 2: text = printed_double(); break;
            case 3: text = midpoint_text(); break;
            case 4: text = integer_tie(); break;
            default: text = full_precision_price(plus); break;
        }
        if (mutate && pick(4) == 0 && !text.empty()) {
            static constexpr char kStrangers[] = {'.', 'x', '_', '-', 'e', ' ', '/', ':'};
            text[pick(text.size())] = kStrangers[pick(sizeof kStrangers)];
        }
        return text;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    char digit() { return static_cast<char>('0' + pick(10)); }
    std::string sign(bool plus) {
        const std::size_t s = pick(plus ? 3 : 2);
        return s == 0 ? "" : s == 1 ? "-" : "+";
    }

    // `significant` digits (the first non-zero), up to three leading zeros,
    // the point anywhere or nowhere.
    std::string digit_run(std::size_t significant, bool plus) {
        std::string digits(pick(4), '0');
        digits += static_cast<char>('1' + pick(9));
        for (std::size_t i = 1; i < significant; ++i) digits += digit();
        const std::size_t point = pick(digits.size() + 2);  // past the end: no point
        if (point <= digits.size()) digits.insert(point, ".");
        return sign(plus) + digits;
    }

    std::string exponent() {
        std::string text(1, pick(2) ? 'e' : 'E');
        const std::size_t s = pick(3);
        const long magnitude = pick(2) ? static_cast<long>(pick(7)) : static_cast<long>(pick(360));
        text += s == 0 ? "" : s == 1 ? "-" : "+";
        return text + std::to_string(magnitude);
    }

    double random_double() {
        std::uint64_t b = rng_();
        if (pick(6) == 0) b &= 0x800FFFFFFFFFFFFFULL;  // a subnormal (or zero)
        double x = 0.0;
        std::memcpy(&x, &b, sizeof x);
        return std::isfinite(x) ? x : 1.5;
    }

    std::string printed_double() {
        const double x = random_double();
        char buffer[1100];
        switch (pick(4)) {
            case 0: {
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
                return std::string(buffer, end);
            }
            case 1: {
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed).ptr;
                return std::string(buffer, end);
            }
            case 2:
                std::snprintf(buffer, sizeof buffer, "%.*g", static_cast<int>(15 + pick(11)), x);
                return buffer;
            default:
                std::snprintf(buffer, sizeof buffer, "%.*e", static_cast<int>(pick(25)), x);
                return buffer;
        }
    }

    // The exact midpoint between a random positive double and the next one
    // (a long double holds it exactly), written in full or cut to 1-25
    // significant digits (just below the tie) or cut and raised by one unit
    // of its last digit (just above it); in exponent form or, when short
    // enough, as a plain decimal.
    std::string midpoint_text() {
        const double x = std::fabs(random_double());
        const double y = std::nextafter(x, kInf);
        if (!std::isfinite(y)) return "1.5";
        const long double mid = static_cast<long double>(x) + (static_cast<long double>(y) - x) / 2;
        char buffer[1100];
        std::snprintf(buffer, sizeof buffer, "%.800Le", mid);
        const std::string printed = buffer;
        const std::size_t e = printed.find('e');
        std::string digits = printed.substr(0, 1) + printed.substr(2, e - 2);
        long exp10 = std::stol(printed.substr(e + 1));
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        const std::size_t cut = pick(3);
        if (cut > 0) {
            digits.resize(std::min(digits.size(), pick(25) + 1));
            if (cut == 2) {  // one unit of the last digit up
                std::size_t i = digits.size();
                while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
                if (i == 0) {
                    digits.insert(0, "1");
                    ++exp10;
                } else {
                    ++digits[i - 1];
                }
            }
        }
        // digits d1 d2 ... dn stand for d1.d2...dn * 10^exp10.
        const long point = exp10 + 1;  // digits before the point
        if (point > 25 || point < -25 || pick(2) == 0) {
            std::string text = digits.substr(0, 1);
            if (digits.size() > 1) text += "." + digits.substr(1);
            return text + "e" + std::to_string(exp10);
        }
        if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        if (static_cast<std::size_t>(point) >= digits.size()) {
            return digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
        }
        return digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }

    // An integer halfway between two doubles above 2^53 (odd multiples of
    // half the spacing), maybe followed by a point and zeros.
    std::string integer_tie() {
        const int shift = static_cast<int>(pick(11));  // spacing 2^(shift + 1) from 2^(53 + shift)
        const std::uint64_t base = (std::uint64_t{1} << (53 + shift)) | ((rng_() >> (11 - shift)) & ~std::uint64_t{0} << (shift + 1));
        const std::uint64_t tie = base + (std::uint64_t{1} << shift);
        std::string text = std::to_string(tie);
        if (pick(2)) text += "." + std::string(pick(4), '0');
        return (pick(2) ? "-" : "") + text;
    }

    // 15 to 19 digits, the point among the first sixteen bytes: what a
    // program writing doubles in full leaves ("100.23720598557762").
    std::string full_precision_price(bool plus) {
        const std::size_t whole = pick(16);
        const std::size_t fraction = 15 + pick(5) - whole;
        std::string text = sign(plus);
        for (std::size_t i = 0; i < whole; ++i) text += digit();
        text += '.';
        for (std::size_t i = 0; i < fraction; ++i) text += digit();
        return text;
    }

    std::mt19937_64 rng_;
};

// How many texts the exhaustive comparisons draw: NORVIK_DECIMAL_DRAWS for a
// longer run by hand, else `fallback`.
std::size_t draws(std::size_t fallback) {
    const char* const value = std::getenv("NORVIK_DECIMAL_DRAWS");
    if (value == nullptr || *value == '\0') return fallback;
    return static_cast<std::size_t>(std::stoull(value));
}

// Every text of the maker reads as std::from_chars reads it, bit for bit,
// through read_decimal and read_finite_decimal, under the finite rule and
// the lenient one (an overflow is an infinity there); and with nothing
// allowed around the digits, a text with a stray byte is refused exactly
// when from_chars does not take it whole.
TEST(ReadDecimal, AgreesWithFromCharsOnEveryKindOfText) {
    constexpr DecimalOptions kExact{.trim = false, .plus_sign = false};
    const std::size_t count = draws(300'000);
    DecimalTextMaker maker(2024);
    std::size_t read_ok = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool exact = i % 3 == 0;
        const std::string text = maker.next(!exact, exact);
        const DecimalOptions* const rules[] = {exact ? &kExact : &kFiniteDecimal, &kLenientDecimal};
        for (const DecimalOptions* options : rules) {
            if (options == &kLenientDecimal && exact) continue;
            const DecimalRead expected = from_chars_reading(text, *options);
            const DecimalRead read = read_decimal(text, *options);
            ASSERT_EQ(read.status, expected.status) << text;
            if (expected) {
                ASSERT_EQ(bits(read.value), bits(expected.value)) << text;
            }
            double finite = -7.0;
            const bool finite_read = read_finite_decimal(text, *options, finite);
            ASSERT_EQ(finite_read, expected && std::isfinite(expected.value)) << text;
            ASSERT_EQ(bits(finite), bits(finite_read ? expected.value : -7.0)) << text;
        }
        read_ok += read_decimal(text, exact ? kExact : kFiniteDecimal).status == DecimalStatus::ok;
    }
    // The maker's mutations spoil a share of the texts, not most of them.
    EXPECT_GT(read_ok, count * 3 / 4);
    std::printf("%zu texts compared with from_chars\n", count);
}

// Long plain decimals at the edges of the range keep the general rules.
TEST(ReadDecimal, LongPlainDecimalsBeyondTheRangeKeepTheirRules) {
    const std::string huge = "1" + std::string(400, '0');  // 1e400
    const std::string tiny = "0." + std::string(400, '0') + "12345678901234567";
    const std::string max = "17976931348623157" + std::string(292, '0') + ".";  // the largest double
    EXPECT_EQ(read_decimal(huge, kFiniteDecimal).status, DecimalStatus::overflow);
    EXPECT_EQ(read_decimal("-" + huge, kLenientDecimal).value, -kInf);
    const DecimalRead zero = read_decimal("-" + tiny, kFiniteDecimal);
    ASSERT_TRUE(zero);
    EXPECT_EQ(bits(zero.value), bits(-0.0));
    EXPECT_EQ(read_decimal(max, kFiniteDecimal).value, 1.7976931348623157e308);
    EXPECT_EQ(bits(read_decimal("-0.0000000000000000000", kFiniteDecimal).value), bits(-0.0));
    // Around long digits, the general forms and refusals stay as they were.
    EXPECT_EQ(read_decimal(" 100.12345678901234567 ", kFiniteDecimal).value, 100.12345678901234567);
    EXPECT_EQ(read_decimal("+100.12345678901234567", kFiniteDecimal).value, 100.12345678901234567);
    EXPECT_EQ(read_decimal("+100.12345678901234567", DecimalOptions{.plus_sign = false}).status,
              DecimalStatus::invalid);
    EXPECT_EQ(read_decimal("1_000.1234567890123456", kFiniteDecimal).status, DecimalStatus::invalid);
    EXPECT_EQ(read_decimal("100.123456789012345678x", kLenientDecimal).status, DecimalStatus::invalid);
    EXPECT_EQ(read_decimal("1.2345678901234567e5", kFiniteDecimal).value, 123456.78901234567);
}

TEST(ReadInteger, EachOptionSetAcceptsItsForms) {
    using Status = IntegerStatus;
    constexpr IntegerOptions kDefault{};
    constexpr IntegerOptions kExact{.trim = false, .plus_sign = false};
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* text;
        const IntegerOptions* options;
        Status status;
        std::int64_t value;  // compared when status is ok
    };
    const Case cases[] = {
        {"0", &kExact, Status::ok, 0},
        {"42", &kDefault, Status::ok, 42},
        {"-17", &kExact, Status::ok, -17},
        {"-0", &kDefault, Status::ok, 0},
        {"007", &kExact, Status::ok, 7},
        // signs
        {"+5", &kDefault, Status::ok, 5},
        {"+5", &kExact, Status::invalid, 0},
        {"+-5", &kDefault, Status::invalid, 0},
        {"++5", &kDefault, Status::invalid, 0},
        {"--5", &kDefault, Status::invalid, 0},
        {"-", &kDefault, Status::invalid, 0},
        {"+", &kDefault, Status::invalid, 0},
        // white space: around only, and only when trimming
        {" \t12\n", &kDefault, Status::ok, 12},
        {"\v-3\f\r", &kDefault, Status::ok, -3},
        {" 12", &kExact, Status::invalid, 0},
        {"12 ", &kExact, Status::invalid, 0},
        {"1 2", &kDefault, Status::invalid, 0},
        {"- 1", &kDefault, Status::invalid, 0},
        // empty and non-digits
        {"", &kDefault, Status::invalid, 0},
        {"   ", &kDefault, Status::invalid, 0},
        {"12.0", &kDefault, Status::invalid, 0},
        {"1e3", &kDefault, Status::invalid, 0},
        {"1_000", &kDefault, Status::invalid, 0},
        {"0x10", &kDefault, Status::invalid, 0},
        {"abc", &kDefault, Status::invalid, 0},
        {"\xd9\xa3", &kDefault, Status::invalid, 0},  // a non-ASCII digit
        // the int64 range
        {"9223372036854775807", &kDefault, Status::ok, kMax},
        {"+9223372036854775807", &kDefault, Status::ok, kMax},
        {"-9223372036854775808", &kExact, Status::ok, kMin},
        {"0000000000000000000000009223372036854775807", &kDefault, Status::ok, kMax},
        {"9223372036854775808", &kDefault, Status::overflow, 0},
        {"-9223372036854775809", &kDefault, Status::overflow, 0},
        {"99999999999999999999999", &kExact, Status::overflow, 0},
        {"18446744073709551616", &kDefault, Status::overflow, 0},  // 2^64 wraps a 64-bit sum to 0
        // a bad character wins over an overflow
        {"99999999999999999999999x", &kDefault, Status::invalid, 0},
    };
    for (const Case& c : cases) {
        const IntegerRead read = read_integer(c.text, *c.options);
        EXPECT_EQ(read.status, c.status) << "'" << c.text << "'";
        if (c.status == Status::ok) {
            EXPECT_EQ(read.value, c.value) << "'" << c.text << "'";
        }
        EXPECT_EQ(parse_integer(c.text, *c.options).has_value(), c.status == Status::ok) << "'" << c.text << "'";
    }
}

}  // namespace
}  // namespace norvik::core
