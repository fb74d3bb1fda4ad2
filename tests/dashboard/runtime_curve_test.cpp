// The dashboard's curve thinning and its time texts.

#include "norvik/dashboard/runtime_curve.hpp"
#include "norvik/dashboard/runtime_time.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norvik::dashboard::runtime {
namespace {

using ::testing::ElementsAre;

// What every thinning keeps: at most the bound, the first and the last
// position, ascending, and no gap wider than one run of ceil((n-1)/(bound-1)).
void expect_sound_thinning(const std::vector<std::size_t>& kept, std::size_t count, std::size_t bound) {
    // One test runs this check over many pairs of count and bound, so each failure message names
    // its pair.
    SCOPED_TRACE("count " + std::to_string(count) + ", bound " + std::to_string(bound));
    // A wrong size stops here, because front() and back() below are undefined on an empty vector.
    ASSERT_EQ(kept.size(), std::min(count, bound));
    if (count == 0) return;
    EXPECT_EQ(kept.front(), 0u);
    EXPECT_EQ(kept.back(), count - 1);
    // Integer ceiling of (count - 1) / (bound - 1): 11 points to 10 give (10 + 8) / 9 = 2. Above
    // the bound it divides by bound - 1, so callers must pass a bound of at least 2.
    const std::size_t widest = count <= bound ? 1 : (count - 1 + bound - 2) / (bound - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) {
        // Asserted before the subtraction, which is unsigned and would wrap to a huge gap if the
        // order were wrong.
        ASSERT_LT(kept[i - 1], kept[i]) << "at " << i;
        EXPECT_LE(kept[i] - kept[i - 1], widest) << "at " << i;
    }
}

TEST(CurveThinning, KeepsFirstAndLastInOrderAndNeverMoreThanTheBound) {
    for (const std::size_t bound : {std::size_t{10}, kCurvePointsShown}) {
        // The counts sit on both sides of the bound and where the run length changes: for bound
        // 10, 19 points make runs of exactly 2, and 107 make runs of at most 12.
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, bound - 1, bound, bound + 1,
                                        2 * bound - 1, 10 * bound + 7, std::size_t{86'400}}) {
            expect_sound_thinning(thinned_positions(count, bound), count, bound);
        }
    }
}

// The thinned positions expected here equal floor(i * (n - 1) / (bound - 1)): for 11 to 10, i = 8
// gives 80 / 9 = 8 and i = 9 gives 10, so only the last run holds two points.
TEST(CurveThinning, EachKeptPointIsTheLastOfItsRun) {
    // 11 points to 10: the first, then nine runs of 10/9 points.
    EXPECT_THAT(thinned_positions(11, 10), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 10));
    // 7 points to 4: the first, then runs {1, 2}, {3, 4}, {5, 6}.
    EXPECT_THAT(thinned_positions(7, 4), ElementsAre(0, 2, 4, 6));
    // At or under the bound every point stays.
    EXPECT_THAT(thinned_positions(4, 4), ElementsAre(0, 1, 2, 3));
    // A bound under 2 still keeps both ends.
    EXPECT_THAT(thinned_positions(5, 0), ElementsAre(0, 4));
    // Two positions for a bound of 1, which is why such bounds are tested here and not through
    // expect_sound_thinning.
    EXPECT_THAT(thinned_positions(5, 1), ElementsAre(0, 4));
    // With a single point both ends are the same position, and it is listed once.
    EXPECT_THAT(thinned_positions(1, 1), ElementsAre(0));
}

// The timestamp is the bare number, so seconds_of can read it back, and the equity equals the sum
// of the two amounts after it.
CurvePoint point_at(std::uint64_t second) {
    return CurvePoint{std::to_string(second), 1'000'000.0 + static_cast<double>(second), 900'000.0,
                      100'000.0 + static_cast<double>(second)};
}

// Undoes point_at. A timestamp that is no number makes stoull throw, which fails the test.
std::vector<std::uint64_t> seconds_of(const std::vector<CurvePoint>& points) {
    std::vector<std::uint64_t> seconds;
    for (const CurvePoint& p : points) seconds.push_back(std::stoull(p.timestamp));
    return seconds;
}

TEST(RunCurve, FewPointsAreShownAllAndManyAreThinnedInBoundedMemory) {
    RunCurve empty(10);
    EXPECT_TRUE(empty.shown().empty());

    // Exactly as many points as the bound: nothing may be thinned yet.
    RunCurve few(10);
    for (std::uint64_t s = 0; s < 10; ++s) few.add(point_at(s));
    EXPECT_THAT(seconds_of(few.shown()), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
    EXPECT_EQ(few.shown().back().equity, 1'000'009.0);

    constexpr std::size_t kBound = 50;
    // One count under the bound of 50, one just past twice the bound, and one far beyond it.
    for (const std::uint64_t count : {std::uint64_t{11}, std::uint64_t{101}, std::uint64_t{100'003}}) {
        SCOPED_TRACE(count);
        RunCurve curve(kBound);
        std::size_t most_held = 0;
        for (std::uint64_t s = 0; s < count; ++s) {
            curve.add(point_at(s));
            // Sampled after each add, since a peak between two thinnings would not show at the
            // end.
            most_held = std::max(most_held, curve.held());
        }
        EXPECT_EQ(curve.added(), count);
        EXPECT_LE(most_held, 2 * kBound + 1);
        const std::vector<std::uint64_t> shown = seconds_of(curve.shown());
        ASSERT_LE(shown.size(), kBound);
        // With 11 points all 11 must be shown; with more, at least 25.
        ASSERT_GE(shown.size(), std::min<std::size_t>(count, kBound / 2)) << "a curve of a few points only";
        EXPECT_EQ(shown.front(), 0u);
        EXPECT_EQ(shown.back(), count - 1);
        // Spread over the whole run: no gap beyond a few runs' worth.
        for (std::size_t i = 1; i < shown.size(); ++i) {
            ASSERT_LT(shown[i - 1], shown[i]);
            // The limit grows with the count: 101 points allow 404 / 50 + 1 = 9, and 11 points
            // allow 0 + 1 = 1, so no second may be missing there.
            EXPECT_LE(shown[i] - shown[i - 1], 4 * count / kBound + 1) << "at " << i;
        }
    }
}

// Texts with an offset are moved to UTC+05:00, which can change the day: 21:30 at -03:00 is 00:30
// UTC and so 05:30 on the next date. A date without a time, an hour of 25 or a leading space gives
// no text.
TEST(MarketTimeText, ShowsTheExchangesWallClockToTheSecond) {
    const struct {
        const char* text;
        std::optional<std::string> shown;
    } cases[] = {
        {"2026-12-15T09:03:07.123456+00:00", "2026-12-15 14:03:07"},  // the trades stream's UTC text
        {"2026-12-15T09:03:07.999999Z", "2026-12-15 14:03:07"},       // dropped, never rounded up
        {"2026-12-15T14:03:07+05:00", "2026-12-15 14:03:07"},
        {"2026-12-15 14:03:07+05:00", "2026-12-15 14:03:07"},
        {"2026-12-15T14:03+05:00", "2026-12-15 14:03:00"},
        {"2026-12-15T14:03:07", "2026-12-15 14:03:07"},  // no offset: the exchange's clock already
        {"2026-12-15T21:30:00-03:00", "2026-12-16 05:30:00"},
        {"2026-12-31T19:00:00+00:00", "2027-01-01 00:00:00"},
        {"2026-12-15", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2026-12-15T25:00:00+05:00", std::nullopt},
        {" 2026-12-15T14:03:07+05:00", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(market_time_text(c.text), c.shown) << c.text;
    }
}

}  // namespace
}  // namespace norvik::dashboard::runtime
