/*
 * Pins the TradingMode enumeration: the order of its members, their text values, three yes-or-no
 * properties and the parser. The value text is the one external form, shared by to_string, fmt and
 * streams, and parse_trading_mode turns it back into a member. Tests that walk kTradingModes also
 * cover members added to that list later.
 */
#include "norvik/data/run_mode.hpp"

#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace norvik::data::run_mode {
namespace {

TEST(TradingMode, MembersAreInDeclaredOrderWithTheirValues) {
    // Stops the test on a wrong size, before the indexing below could run past the end.
    ASSERT_EQ(kTradingModes.size(), 3u);
    EXPECT_EQ(kTradingModes[0], TradingMode::LIVE);
    EXPECT_EQ(kTradingModes[1], TradingMode::BACKTEST);
    EXPECT_EQ(kTradingModes[2], TradingMode::WARM_START);
    EXPECT_EQ(value(TradingMode::LIVE), "live");
    EXPECT_EQ(value(TradingMode::BACKTEST), "backtest");
    EXPECT_EQ(value(TradingMode::WARM_START), "warm_start");
}

TEST(TradingMode, TextFormIsTheValueNotTheMemberName) {
    EXPECT_EQ(to_string(TradingMode::WARM_START), "warm_start");
    EXPECT_EQ(fmt::format("Unsupported mode: {}", TradingMode::WARM_START), "Unsupported mode: warm_start");
    std::ostringstream out;
    out << TradingMode::BACKTEST;
    EXPECT_EQ(out.str(), "backtest");
}

TEST(TradingMode, PropertiesFollowTheTable) {
    struct Row {
        TradingMode mode;
        bool websocket, historical, rest;
    };
    const Row rows[] = {
        {TradingMode::LIVE, true, false, false},
        {TradingMode::BACKTEST, false, true, true},
        {TradingMode::WARM_START, true, true, true},
    };
    for (const auto& row : rows) {
        // Names the mode in a failure message, as the checks share one loop body.
        SCOPED_TRACE(value(row.mode));
        EXPECT_EQ(requires_websocket(row.mode), row.websocket);
        EXPECT_EQ(allows_historical(row.mode), row.historical);
        EXPECT_EQ(allows_rest_fallback(row.mode), row.rest);
    }
}

TEST(TradingMode, OnlyWarmStartHasAllThreePropertiesAndOnlyLiveLacksRestFallback) {
    // A new mode that has all three properties, or lacks the REST fallback, fails here until this
    // rule is reconsidered.
    for (TradingMode mode : kTradingModes) {
        bool all = requires_websocket(mode) && allows_historical(mode) && allows_rest_fallback(mode);
        EXPECT_EQ(all, mode == TradingMode::WARM_START);
        EXPECT_EQ(!allows_rest_fallback(mode), mode == TradingMode::LIVE);
    }
}

TEST(TradingMode, AMemberNeverEqualsItsValueText) {
    // A scoped enumeration has no conversion to text, so `TradingMode::LIVE == "live"`
    // does not even compile.
    static_assert(!std::is_convertible_v<TradingMode, std::string_view>);
    // An implicit conversion to int would let a mode be mixed up with plain numbers.
    static_assert(!std::is_convertible_v<TradingMode, int>);
    EXPECT_NE(TradingMode::LIVE, TradingMode::WARM_START);
}

TEST(TradingMode, ParseAcceptsValuesOnly) {
    EXPECT_EQ(parse_trading_mode("live"), TradingMode::LIVE);
    EXPECT_EQ(parse_trading_mode("warm_start"), TradingMode::WARM_START);
    // Matching is case-sensitive, so the member name is refused; an unknown text gives an empty
    // optional and does not throw.
    EXPECT_EQ(parse_trading_mode("LIVE"), std::nullopt);
    EXPECT_EQ(parse_trading_mode(""), std::nullopt);
    EXPECT_EQ(parse_trading_mode("paper"), std::nullopt);
}

}  // namespace
}  // namespace norvik::data::run_mode
