#include "norvik/utils/uid_mint.hpp"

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
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 200; ++i) {
        std::string id = generate_order_id();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
    }
}

TEST(GenerateOrderId, CallsYieldDifferentIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(generate_order_id());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenerateOrderId, ThreadsYieldDifferentIds) {
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto& out : made)
        threads.emplace_back([&out] {
            for (int i = 0; i < 250; ++i) out.push_back(generate_order_id());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> seen;
    for (auto& out : made) seen.insert(out.begin(), out.end());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenerateOrderIdWithTimestamp, IsTheUtcStampAHyphenAndEightHexDigits) {
    auto clock = std::make_shared<ManualClock>(DateTime::from_unix_micros(kMarch14));
    ScopedDefaultClock scope(clock);
    std::string id = generate_order_id_with_timestamp();
    ASSERT_EQ(id.size(), 23u);
    EXPECT_EQ(id.substr(0, 15), "20250314093005-");
    EXPECT_TRUE(std::regex_match(id.substr(15), std::regex("^[0-9a-f]{8}$"))) << id;
}

TEST(GenerateOrderIdWithTimestamp, DropsFractionsOfASecond) {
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
    EXPECT_LT(first, second);
    EXPECT_EQ(second.substr(0, 14), "20250314093006");
}

}  // namespace
}  // namespace norvik::utils::uid_mint
