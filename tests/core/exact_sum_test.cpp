#include "norvik/core/exact_sum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "exact_reference.hpp"

namespace norvik::core {
namespace {

using Values = std::vector<double>;
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Sets of values of every kind: every magnitude and sign, sums that cancel to
// nothing or to a little, multiples of a small unit whose quotients often
// fall half way between two doubles, and subnormal values.
std::vector<Values> varied_sets() {
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-200, 200), small(-40, 40), count(1, 60);
    std::vector<Values> sets;
    for (int k = 0; k < 400; ++k) {
        Values v(static_cast<std::size_t>(count(rng)));
        switch (k % 5) {
            case 0:
                for (double& x : v) x = std::ldexp(unit(rng), exponent(rng));
                break;
            case 1:
                for (double& x : v) x = std::ldexp(unit(rng), small(rng));
                v.push_back(-v.front() * (1 + 0x1p-50));  // cancels to a little
                break;
            case 2:
                for (double& x : v) x = std::ldexp(std::round(unit(rng) * 4096), -12);  // few bits: ties
                break;
            case 3:
                for (double& x : v) x = 1.0 + std::ldexp(std::round(unit(rng) * 8), -52);
                break;
            default:
                for (double& x : v) x = std::ldexp(unit(rng), -1030);  // subnormal and near it
                break;
        }
        sets.push_back(v);
    }
    return sets;
}

TEST(ExactSum, ValueIsTheExactSumRoundedOnce) {
    for (const Values& set : varied_sets()) {
        ExactSum sum;
        for (double v : set) sum.add(v);
        const double expected = testing::exact_sum(set);
        EXPECT_EQ(bits_of(sum.value()), bits_of(expected == 0.0 ? 0.0 : expected))
            << ::testing::PrintToString(set);
    }
}

TEST(ExactSum, QuotientIsTheExactQuotientRoundedOnce) {
    for (const Values& set : varied_sets()) {
        ExactSum sum;
        for (double v : set) sum.add(v);
        const double total = testing::exact_sum(set);
        if (total == 0.0 || std::fabs(total) < 0x1p-900) continue;  // the reference's range
        for (const std::uint64_t den : {1ULL, 2ULL, 3ULL, 7ULL, 20ULL, 1000ULL, 4'294'967'311ULL, 9'007'199'254'740'881ULL}) {
            ASSERT_EQ(sum.quotient(den), testing::exact_quotient(set, static_cast<double>(den)))
                << ::testing::PrintToString(set) << " / " << den;
        }
    }
}

TEST(ExactSum, SubnormalAndOverflowingResultsRoundOnce) {
    struct Case {
        Values values;
        std::uint64_t den;
        double expected;
    };
    const double tiny = 0x1p-1074;
    const Case cases[] = {
        {{tiny, tiny, tiny}, 2, 2 * tiny},        // 1.5 units: the even neighbour
        {{5 * tiny}, 2, 2 * tiny},                // 2.5 units
        {{7 * tiny}, 2, 4 * tiny},                // 3.5 units
        {{tiny}, 2, 0.0},                         // half the smallest: to zero, which is even
        {{3 * tiny}, 4, tiny},                    // three quarters of the smallest
        {{0x1p-1022}, 3, std::ldexp(1501199875790165.0, -1074)},  // 2^52 / 3 units, rounded down
        {{0x1p-1022, 0x1p-1074}, 3, std::ldexp(1501199875790166.0, -1074)},
        {{kMax, kMax}, 1, kInf},
        {{kMax, kMax}, 2, kMax},
        {{kMax, 0x1p970}, 1, kInf},               // half way past the largest: its mantissa is odd
        {{kMax, 0x1p969}, 1, kMax},
        {{-kMax, -kMax, kMax}, 1, -kMax},
        {{0x1p60}, 18'446'744'073'709'551'615ULL, 0x1p-4},  // the largest divisor
        {{3.0}, std::uint64_t{1} << 63, 3 * 0x1p-63},
    };
    for (const Case& c : cases) {
        ExactSum sum;
        for (double v : c.values) sum.add(v);
        EXPECT_EQ(bits_of(sum.quotient(c.den)), bits_of(c.expected))
            << ::testing::PrintToString(c.values) << " / " << c.den << ": " << sum.quotient(c.den);
    }
}

TEST(ExactSum, TermsTakenAwayLeaveNoTrace) {
    ExactSum sum;
    const Values set = varied_sets()[0];
    for (double v : set) sum.add(v);
    sum.add(1e300);
    sum.add(-0x1p-1074);
    for (double v : set) sum.subtract(v);
    sum.subtract(1e300);
    sum.subtract(-0x1p-1074);
    EXPECT_EQ(bits_of(sum.value()), bits_of(0.0));  // +0.0, as an empty sum
    sum.add(0.1);
    EXPECT_EQ(sum.value(), 0.1);
    sum.clear();
    EXPECT_EQ(bits_of(sum.quotient(7)), bits_of(0.0));
    sum.add(-0.0);
    EXPECT_EQ(bits_of(sum.value()), bits_of(0.0));
}

TEST(ExactSum, ManyTermsCarryWithoutOverflow) {
    // More adds than a digit could take without its carries moved up.
    const std::size_t n = (std::size_t{1} << 24) + 5;
    ExactSum sum;
    double running = 0.0;  // rounded at every add
    for (std::size_t i = 0; i < n; ++i) {
        sum.add(0.1);
        running += 0.1;
    }
    // 0.1 is m * 2^-56; n * m fits 78 bits, rounded once to 53.
    const auto m = static_cast<unsigned __int128>(0x1999999999999aULL);
    EXPECT_EQ(sum.value(), rounded_quotient(static_cast<__int128>(m * n), std::uint64_t{1} << 56));
    EXPECT_NE(sum.value(), running);
    for (std::size_t i = 0; i < n; ++i) sum.subtract(0.1);
    EXPECT_EQ(sum.value(), 0.0);
}

TEST(RoundedQuotient, IntegersBeyondTwoToThe53RoundOnce) {
    struct Case {
        __int128 num;
        std::uint64_t den;
        double expected;
    };
    const __int128 two53 = __int128{1} << 53;
    const Case cases[] = {
        {two53 + 1, 1, 0x1p53},                // half way: the even neighbour
        {two53 + 3, 1, 0x1p53 + 4},
        {-(two53 + 3), 1, -(0x1p53 + 4)},
        {(__int128{1} << 60) + 127, 1, 0x1p60},
        {(__int128{1} << 60) + 129, 1, 0x1p60 + 256},
        {(two53 + 1) * 10, 20, 0x1p52},        // 2^52 + 0.5: even
        {(two53 + 3) * 10, 20, 0x1p52 + 2},
        {__int128{3} << 100, 3, 0x1p100},
        {1, 3, 1.0 / 3.0},
        {0, 5, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rounded_quotient(c.num, c.den), c.expected) << static_cast<double>(c.num) << " / " << c.den;
    }
}

}  // namespace
}  // namespace norvik::core
