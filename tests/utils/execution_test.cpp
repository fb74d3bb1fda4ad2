/*
 * Checks the simulated fill of a market order from its parts up to the whole: execution price,
 * delay, commission, then the complete fill. The order takes a base price from the quote, moves it
 * against the trader by slippage plus spread, rounds it to cents, and derives order value and
 * total cost from the rounded price. A random source with a fixed answer makes the delay
 * predictable and records the range requested. Several tests also fix which check comes first when
 * more than one input is bad.
 */
#include "norvik/utils/execution.hpp"

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/currency.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::utils::execution {
namespace {

using core::json::Json;
using currency::format_pkr;
using currency::format_price;

// Returns a fixed draw and records the ranges it was asked for.
class FixedRandom final : public uid_mint::RandomSource {
public:
    explicit FixedRandom(std::int64_t value) : value_(value) {}
    // The latency is drawn as an integer only.
    double uniform_real(double lo, double) override { return lo; }
    // Returns the fixed value whatever the bounds are, so a test has to pick one that lies inside
    // the range it passes.
    std::int64_t uniform_int(std::int64_t lo, std::int64_t hi) override {
        ranges.emplace_back(lo, hi);
        return value_;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;

private:
    std::int64_t value_;
};

// Returns the message of the ValueError, or a marker text when nothing was thrown, so that a
// missing error shows up as a plain mismatch. An exception of another type passes through and
// fails the test.
std::string value_error(auto&& call) {
    try {
        call();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "no ValueError";
}

TEST(Execution, PriceMovesAgainstTheTrader) {
    for (const char* side : {"buy", "BUY", "Buy"}) {
        SCOPED_TRACE(side);
        // Slippage and spread both default to 0.001 and are added together: 100 * 1.002 = 100.2
        // for a buy and 100 * 0.998 = 99.8 for a sell.
        EXPECT_EQ(calculate_execution_price(100.0, side), format_price(100.2));
    }
    EXPECT_EQ(calculate_execution_price(100.0, "sell"), format_price(99.8));
    EXPECT_EQ(calculate_execution_price(100.0, "SELL", 0.0, 0.0), format_price(100.0));
    EXPECT_EQ(calculate_execution_price(100.0, "buy", 0.01, 0.005), format_price(101.5));
    // The fill price is rounded to cents.
    EXPECT_EQ(calculate_execution_price(99.0, "sell"), 98.8);
}

TEST(Execution, UnknownSideNamesTheSideAsGiven) {
    EXPECT_EQ(value_error([] { calculate_execution_price(100.0, "hold"); }),
              "Invalid side: hold. Must be 'buy' or 'sell'");
    // Case is ignored but spaces are not trimmed, and the message repeats the side exactly as it
    // was passed in.
    EXPECT_EQ(value_error([] { calculate_execution_price(100.0, "Buy "); }),
              "Invalid side: Buy . Must be 'buy' or 'sell'");
}

TEST(Execution, DelayIsDrawnInWholeMillisecondsFromTheRange) {
    FixedRandom random(200);
    // The bounds are in milliseconds and the result is in seconds, so 200 becomes 0.2.
    EXPECT_EQ(simulate_execution_delay(200, 200, random), 0.2);
    EXPECT_EQ(random.ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{200, 200}}));
    EXPECT_EQ(simulate_execution_delay(0, 0), 0.0);
    EXPECT_EQ(simulate_execution_delay(300, 300), 0.3);
    // A minimum above the maximum is refused and not swapped.
    EXPECT_THROW(simulate_execution_delay(500, 100), ValueError);
}

TEST(Execution, DefaultDelayStaysInRangeOnMillisecondSteps) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const double delay = simulate_execution_delay();
        ASSERT_GE(delay, 0.1);
        ASSERT_LE(delay, 0.5);
        const auto ms = static_cast<std::int64_t>(std::llround(delay * 1000.0));
        // Dividing the whole milliseconds by 1000 must give back the very same double, which
        // proves that no finer fraction was drawn.
        ASSERT_EQ(delay, static_cast<double>(ms) / 1000.0);
        seen.insert(ms);
    }
    // 2000 draws over 401 values: both halves of the range turn up.
    EXPECT_LT(*seen.begin(), 200);
    EXPECT_GT(*seen.rbegin(), 400);
}

TEST(Execution, CommissionIsFlatPerOrder) {
    EXPECT_EQ(calculate_commission(5000.0, 15.0), format_pkr(15.0));
    EXPECT_EQ(calculate_commission(5000.0), 0.0);
    // The order value plays no part, however large. 2.345 is stored slightly above the half, so it
    // rounds to 2.35.
    EXPECT_EQ(calculate_commission(1e9, 2.345), 2.35);
}

class MarketOrder : public ::testing::Test {
protected:
    Json quote = {{"symbol", "LUCK"}, {"ask", 100.0}, {"bid", 99.0}, {"last_price", 99.5}};
    // A draw of 250 ms, reported by a fill as 0.25 s.
    FixedRandom random{250};
};

TEST_F(MarketOrder, BuyFillsAtTheAsk) {
    // 100 * (1 + 0.001 + 0.001) = 100.2, and ten shares cost 1002.0 with no fee.
    const SimulatedFill fill = execute_market_order(quote, "buy", 10, 0.001, 0.0, {100, 500}, random);
    EXPECT_EQ(fill.base_price, 100.0);
    EXPECT_EQ(fill.execution_price, format_price(100.2));
    EXPECT_EQ(fill.slippage_applied, 0.001);
    EXPECT_EQ(fill.commission, 0.0);
    EXPECT_EQ(fill.order_value, 1002.0);
    EXPECT_EQ(fill.total_cost, 1002.0);
    EXPECT_EQ(fill.execution_delay, 0.25);
    EXPECT_EQ(random.ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{100, 500}}));
}

TEST_F(MarketOrder, SellFillsAtTheBidNetOfTheFee) {
    // 99 * 0.998 = 98.802 is rounded to 98.8 before it is multiplied, so the value is 988. The fee
    // is taken off a seller's proceeds, leaving 983.
    const SimulatedFill fill = execute_market_order(quote, "SELL", 10, 0.001, 5.0, {100, 500}, random);
    EXPECT_EQ(fill.base_price, 99.0);
    EXPECT_EQ(fill.execution_price, format_price(98.802));
    EXPECT_EQ(fill.commission, format_pkr(5.0));
    EXPECT_EQ(fill.order_value, format_pkr(98.8 * 10));
    EXPECT_EQ(fill.total_cost, format_pkr(98.8 * 10 - 5.0));
}

TEST_F(MarketOrder, BuyCostIncludesTheFeeAndSpreadIsAlwaysTheDefault) {
    const SimulatedFill fill = execute_market_order(quote, "Buy", 3, 0.01, 2.5, {300, 300}, random);
    // 100 * (1 + 0.01 + 0.001) = 101.1
    EXPECT_EQ(fill.execution_price, 101.1);
    EXPECT_EQ(fill.order_value, format_pkr(101.1 * 3));
    EXPECT_EQ(fill.total_cost, format_pkr(101.1 * 3 + 2.5));
    // Reports the slippage argument alone; the spread of 0.001 is in the price but not in this
    // field.
    EXPECT_EQ(fill.slippage_applied, 0.01);
}

TEST_F(MarketOrder, EmptySideOfTheBookFallsBackToTheLastPrice) {
    // Zero, false, empty text and null all count as having no ask, so the last price of 100.0 is
    // used.
    for (Json no_ask : {Json(0), Json(0.0), Json(false), Json(""), Json()}) {
        SCOPED_TRACE(no_ask.dump());
        Json q = {{"ask", no_ask}, {"bid", 99.0}, {"last_price", 100.0}};
        EXPECT_EQ(execute_market_order(q, "buy", 1, 0.001, 0.0, {100, 500}, random).base_price, 100.0);
    }
    // The last price is taken as it stands, 0 included.
    const Json zero = {{"ask", 0}, {"last_price", 0}};
    const SimulatedFill fill = execute_market_order(zero, "buy", 10, 0.001, 0.0, {100, 500}, random);
    EXPECT_EQ(fill.base_price, Json(0));
    // The base price keeps the JSON type it had in the quote: an integer 0 is not turned into 0.0.
    EXPECT_TRUE(fill.base_price.is_number_integer());
    EXPECT_EQ(fill.order_value, 0.0);
}

TEST_F(MarketOrder, NeverFallsBackToTheOtherSide) {
    const std::string quote_message = "Quote must contain 'last_price', 'bid', or 'ask'";
    const Json only_bid = {{"bid", 99.0}};
    // With neither an ask nor a last price a buy fails; filling it at the bid would give a price
    // from the wrong side of the book.
    EXPECT_EQ(value_error([&] { execute_market_order(only_bid, "buy", 1); }), quote_message);
    const Json only_ask = {{"ask", 99.0}};
    EXPECT_EQ(value_error([&] { execute_market_order(only_ask, "sell", 1); }), quote_message);
    // The quote is checked before the side.
    EXPECT_EQ(value_error([&] { execute_market_order(Json::object(), "hold", 1); }), quote_message);
    // The bid satisfies the quote check for this side, so the side itself is now what gets
    // refused.
    EXPECT_EQ(value_error([&] { execute_market_order(only_bid, "hold", 1); }),
              "Invalid side: hold. Must be 'buy' or 'sell'");
}

TEST_F(MarketOrder, BasePriceMustBeANumber) {
    // Non-empty text counts as a present ask, so there is no fallback to the last price, and it is
    // not parsed as a number either.
    const Json text_ask = {{"ask", "100.0"}};
    EXPECT_THROW(execute_market_order(text_ask, "buy", 1), TypeError);
    // The side is checked before the base price is used.
    EXPECT_THROW(execute_market_order(text_ask, "short", 1), ValueError);
    // A quote that is not a JSON object is a type error, unlike an empty object, which fails with
    // the ValueError about missing prices.
    const Json not_a_map = Json::array({100.0});
    EXPECT_THROW(execute_market_order(not_a_map, "buy", 1), TypeError);
}

}  // namespace
}  // namespace norvik::utils::execution
