/*
 * Fixes the text of the order enums in both directions: value() gives the spelling and the parse
 * functions turn it back into an enumerator or an empty result. Changing a spelling breaks the
 * reading of text written earlier.
 */
#include "norvik/utils/enums.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace norvik::utils::enums {
namespace {

TEST(Enums, ValueTextsAreTheStoredSpellings) {
    EXPECT_EQ(value(OrderSide::BUY), "BUY");
    EXPECT_EQ(value(OrderSide::SELL), "SELL");
    EXPECT_EQ(value(OrderType::MARKET), "MARKET");
    EXPECT_EQ(value(OrderType::LIMIT), "LIMIT");
    EXPECT_EQ(value(OrderType::STOP_LIMIT), "STOP_LIMIT");
    EXPECT_EQ(value(TimeInForce::DAY), "DAY");
    EXPECT_EQ(value(TimeInForce::GTC), "GTC");
    EXPECT_EQ(value(OrderStatus::QUEUED), "QUEUED");
    EXPECT_EQ(value(OrderStatus::PARTIALLY_FILLED), "PARTIALLY_FILLED");
    EXPECT_EQ(value(OrderStatus::CANCELLED), "CANCELLED");
}

TEST(Enums, EveryStatusHasADistinctTextWithoutQuotesThatParsesBack) {
    // The list is kept by hand, so a new status is tested only once it is added here.
    const OrderStatus all[] = {OrderStatus::PENDING,   OrderStatus::QUEUED,    OrderStatus::SUBMITTED,
                               OrderStatus::PARTIALLY_FILLED, OrderStatus::FILLED, OrderStatus::CANCELLED,
                               OrderStatus::REJECTED,  OrderStatus::EXPIRED};
    std::set<std::string> seen;
    for (auto s : all) {
        const std::string text(value(s));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('\''), std::string::npos) << text;
        EXPECT_EQ(text.find('"'), std::string::npos) << text;
        // insert() reports false for a text already in the set, which catches two statuses sharing
        // one spelling.
        EXPECT_TRUE(seen.insert(text).second) << text;
        EXPECT_EQ(parse_order_status(text), s) << text;
    }
}

TEST(Enums, ParsingIsExactAndCaseSensitive) {
    EXPECT_EQ(parse_order_side("SELL"), OrderSide::SELL);
    EXPECT_EQ(parse_order_type("MARKET"), OrderType::MARKET);
    EXPECT_EQ(parse_time_in_force("IOC"), TimeInForce::IOC);
    // Text that does not match gives an empty optional and no exception; case is not folded and
    // spaces are not trimmed.
    EXPECT_FALSE(parse_order_side("buy"));
    EXPECT_FALSE(parse_order_type(" MARKET"));
    EXPECT_FALSE(parse_time_in_force(""));
    EXPECT_FALSE(parse_order_status("queued"));
}

}  // namespace
}  // namespace norvik::utils::enums
