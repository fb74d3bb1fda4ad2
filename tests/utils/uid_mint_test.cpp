/*
 * Checks the two kinds of order id, the plain UUID and the UTC stamp with a random tail, and the
 * random sources that feed them. Manual clocks pin the stamp and a scripted source pins the bits,
 * so whole ids can be compared; the tests on the default source check only form and uniqueness.
 * The seeded source is tested for repeatable draws and for use from several threads at once.
 */
#include "norvik/utils/uid_mint.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"

namespace norvik::utils::uid_mint {
namespace {

using core::DateTime;
using core::ManualClock;
using core::ScopedDefaultClock;

// 2025-03-14T09:30:05Z
constexpr std::int64_t kMarch14 = 1'741'944'605'000'000;

TEST(GenerateOrderId, IsACanonicalVersion4Uuid) {
    // The fixed 4 opens the third group and marks the version. The fourth group opens with 8, 9, a
    // or b, the four digits whose top two bits are 10, which marks the variant.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 200; ++i) {
        std::string id = generate_order_id();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
    }
}

TEST(GenerateOrderId, CallsYieldDifferentIds) {
    std::set<std::string> seen;
    // A set drops repeats, so a single duplicate makes the size fall below 1000.
    for (int i = 0; i < 1000; ++i) seen.insert(generate_order_id());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenerateOrderId, ThreadsYieldDifferentIds) {
    // Sized before any thread starts, so the references to its elements stay valid, and each
    // thread appends to its own list without a lock.
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& out : made)
        threads.emplace_back([&out] {
            for (int i = 0; i < 250; ++i) out.push_back(generate_order_id());
        });
    // The lists may be read only once their writers have ended.
    for (auto& t : threads) t.join();
    std::set<std::string> seen;
    for (auto& out : made) seen.insert(out.begin(), out.end());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenerateOrderIdWithTimestamp, IsTheUtcStampAHyphenAndEightHexDigits) {
    auto clock = std::make_shared<ManualClock>(DateTime::from_unix_micros(kMarch14));
    ScopedDefaultClock scope(clock);
    std::string id = generate_order_id_with_timestamp();
    // 14 digits of date and time, one hyphen and 8 hex digits make 23.
    ASSERT_EQ(id.size(), 23u);
    EXPECT_EQ(id.substr(0, 15), "20250314093005-");
    EXPECT_TRUE(std::regex_match(id.substr(15), std::regex("^[0-9a-f]{8}$"))) << id;
}

TEST(GenerateOrderIdWithTimestamp, DropsFractionsOfASecond) {
    // The clock stands at 09:30:05.999999; rounding would give a stamp ending in 06, cutting keeps
    // 05.
    auto clock = std::make_shared<ManualClock>(DateTime::from_unix_micros(kMarch14 + 999'999));
    ScopedDefaultClock scope(clock);
    EXPECT_EQ(generate_order_id_with_timestamp().substr(0, 14), "20250314093005");
}

TEST(GenerateOrderIdWithTimestamp, UsesTheUtcDateWhenTheExchangeIsAlreadyOnTheNextDay) {
    // 2025-03-14T20:00:00Z is 2025-03-15T01:00:00+05:00 at the exchange.
    auto clock = std::make_shared<ManualClock>(DateTime::from_unix_micros(1'741'982'400'000'000));
    ScopedDefaultClock scope(clock);
    EXPECT_EQ(generate_order_id_with_timestamp().substr(0, 14), "20250314200000");
}

TEST(GenerateOrderIdWithTimestamp, SameSecondDiffersOnlyInTheRandomPart) {
    auto clock = std::make_shared<ManualClock>(DateTime::from_unix_micros(kMarch14));
    ScopedDefaultClock scope(clock);
    std::set<std::string> seen;
    // The clock stands still, so only the 32 random bits tell these ids apart. With 200 ids a
    // chance repeat has odds of about five in a million.
    for (int i = 0; i < 200; ++i) {
        std::string id = generate_order_id_with_timestamp();
        EXPECT_EQ(id.substr(0, 15), "20250314093005-");
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(GenerateOrderIdWithTimestamp, SortsByTheSecondOfMaking) {
    auto clock = std::make_shared<ManualClock>(DateTime::from_unix_micros(kMarch14));
    ScopedDefaultClock scope(clock);
    std::string first = generate_order_id_with_timestamp();
    clock->advance(std::chrono::seconds(1));
    std::string second = generate_order_id_with_timestamp();
    // The stamp has a fixed width, so text order is time order: the ids differ at the fourteenth
    // character, 5 against 6, before the random part is reached.
    EXPECT_LT(first, second);
    EXPECT_EQ(second.substr(0, 14), "20250314093006");
}

// Hands out the 64-bit words a test scripts, in order.
class ScriptedBits final : public RandomSource {
public:
    explicit ScriptedBits(std::vector<std::uint64_t> words) : words_(std::move(words)) {}
    // A real draw takes no scripted word, so it cannot shift the sequence of integers.
    double uniform_real(double lo, double) override { return lo; }
    // Notes the bounds asked for and returns the next word with its bit pattern kept, without
    // fitting it to them. Drawing more words than scripted throws from at() and fails the test.
    std::int64_t uniform_int(std::int64_t lo, std::int64_t hi) override {
        bounds.emplace_back(lo, hi);
        return static_cast<std::int64_t>(words_.at(next_++));
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds;

private:
    std::vector<std::uint64_t> words_;
    std::size_t next_ = 0;
};

TEST(GenerateOrderId, TakesItsRandomBitsFromTheSourceAndSetsVersionAndVariant) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::uint64_t high, low;
        const char* id;
    };
    // Zeros and ones show which bits are forced: the version digit is 4 in both, and the variant
    // digit becomes 8 from 0 and b from f. In the third case 11d2 turns into 41d2 and 083f into
    // 883f, with the other digits untouched.
    for (const Case& c : {
             Case{0, 0, "00000000-0000-4000-8000-000000000000"},
             Case{~0ULL, ~0ULL, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
             Case{0x1b4e28ba2fa111d2ULL, 0x083f0016d3cca427ULL, "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
         }) {
        ScriptedBits bits({c.high, c.low});
        EXPECT_EQ(generate_order_id(bits), c.id);
        // Exactly two draws, each over the full 64-bit range; a narrower range would leave some
        // bits fixed.
        EXPECT_EQ(bits.bounds, (std::vector<std::pair<std::int64_t, std::int64_t>>{{kMin, kMax}, {kMin, kMax}}));
    }
}

TEST(GenerateOrderId, ASeededSourceRepeatsItsIds) {
    SeededRandomSource a(42);
    SeededRandomSource b(42);
    const std::string first = generate_order_id(a);
    EXPECT_EQ(first, generate_order_id(b));
    // A further draw has moved the source on, so equal seeds give equal sequences, not one
    // constant id.
    EXPECT_NE(first, generate_order_id(a));
}

TEST(GenerateOrderIdWithTimestamp, ReadsAnInjectedClockAndSource) {
    auto clock = std::make_shared<ManualClock>(DateTime::from_unix_micros(kMarch14));
    // The tail comes from the upper 32 bits of the first word, deadbeef.
    ScriptedBits bits({0xdeadbeef00000000ULL, 0});
    EXPECT_EQ(generate_order_id_with_timestamp(bits, clock), "20250314093005-deadbeef");
}

TEST(SeededRandomSource, RepeatsItsDrawsForASeedAndAfterReseeding) {
    SeededRandomSource a(11);
    SeededRandomSource b(11);
    std::vector<double> first;
    for (int i = 0; i < 20; ++i) {
        first.push_back(a.uniform_real(-1, 1));
        EXPECT_EQ(first.back(), b.uniform_real(-1, 1));
        // Real and integer draws advance the same stream, so both sources must make them in the
        // same order.
        EXPECT_EQ(a.uniform_int(1, 6), b.uniform_int(1, 6));
    }
    a.reseed(11);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(a.uniform_real(-1, 1), first[i]);
        // The value is dropped, but the draw is needed to keep the stream in step with the first
        // pass.
        a.uniform_int(1, 6);
    }
}

TEST(SeededRandomSource, ConcurrentDrawsEachTakeOneWholeValueOfTheStream) {
    constexpr int kThreads = 4;
    constexpr int kDraws = 2000;
    SeededRandomSource shared(5);
    std::vector<std::vector<std::int64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(shared.uniform_int(0, 1'000'000'000));
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::int64_t> all;
    for (const auto& part : drawn) all.insert(all.end(), part.begin(), part.end());

    SeededRandomSource sequential(5);
    std::vector<std::int64_t> expected;
    for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(sequential.uniform_int(0, 1'000'000'000));
    // Which thread gets which value depends on scheduling, so both lists are sorted and compared
    // as collections. A value lost, doubled or torn between threads would make the 8000 entries
    // differ.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

TEST(DefaultRandomSource, IsOneSharedSource) {
    EXPECT_EQ(default_random_source(), default_random_source());
    const double v = default_random_source()->uniform_real(2.0, 3.0);
    EXPECT_GE(v, 2.0);
    // The lower bound may be drawn, the upper one may not.
    EXPECT_LT(v, 3.0);
}

}  // namespace
}  // namespace norvik::utils::uid_mint
