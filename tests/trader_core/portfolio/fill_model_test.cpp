// The fill arithmetic alone, as tables of cases: side x slippage, lot sizes,
// cash, and prices or amounts far outside any market.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "support/error_assert.hpp"

namespace {

namespace fm = norvik::trader_core::portfolio::fill_model;
using fm::Side;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FillModel, FillPriceMovesAgainstTheTrader) {
    struct Case {
        Side side;
        double reference, bps, price, signed_bps;
    };
    const Case cases[] = {
        {Side::buy, 100.0, 0.0, 100.0, 0.0},       {Side::sell, 100.0, 0.0, 100.0, -0.0},
        {Side::buy, 100.0, 10.0, 100.1, 10.0},     {Side::sell, 100.0, 10.0, 99.9, -10.0},
        {Side::buy, 12.5, 25.0, 12.53125, 25.0},   {Side::sell, 12.5, 25.0, 12.46875, -25.0},
        {Side::buy, 100.0, -10.0, 99.9, -10.0},    // a negative setting favours the trader
        {Side::buy, 1e300, 5.0, 1.0005e300, 5.0},  {Side::sell, 1e300, 5.0, 0.9995e300, -5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fm::side_text(c.side)) + " " + std::to_string(c.reference) + " " +
                     std::to_string(c.bps));
        EXPECT_DOUBLE_EQ(fm::fill_price(c.side, c.reference, c.bps), c.price);
        EXPECT_EQ(fm::signed_slippage_bps(c.side, c.bps), c.signed_bps);
    }
}

TEST(FillModel, CommissionIsPerShareAndShareOfNotional) {
    EXPECT_DOUBLE_EQ(fm::commission(100, 50.0, 0.05, 0.0015), 100 * 0.05 + 5000.0 * 0.0015);
    EXPECT_DOUBLE_EQ(fm::commission(100, 50.0, 0.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(fm::commission(3, -2.0, 0.0, 0.5), 3.0);  // the notional counts by its size
}

TEST(FillModel, PositionSizeRoundsDownToWholeLotsAtLeastOne) {
    struct Case {
        double amount, price;
        std::int64_t lot, shares;
    };
    const Case cases[] = {
        {100'000.0, 250.0, 1, 400},        {100'000.0, 251.0, 1, 398},
        {100'000.0, 251.0, 100, 300},      {100'000.0, 251.0, 500, 500},  // below one lot: one lot
        {100'000.0, 251.0, 0, 398},        {100'000.0, 251.0, -5, 398},   // lots below 1 count as 1
        {0.0, 100.0, 10, 10},              {-50.0, 100.0, 1, 1},
        {100.0, 0.0, 1, 100'000'000},      // the price floored at 10^-6
        {1e300, 1e-300, 1, 9'200'000'000'000'000'000},  // clamped before the conversion
        {1e300, 1e-300, 1'000, 9'200'000'000'000'000'000},
        {kInf, 100.0, 7, 7},               {kNaN, 100.0, 7, 7},  // no finite count: one lot
        {100'000.0, kInf, 1, 1},           {100'000.0, kNaN, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " / " + std::to_string(c.price) + " lot " + std::to_string(c.lot));
        EXPECT_EQ(fm::position_size(c.amount, c.price, c.lot), c.shares);
    }
    EXPECT_EQ(fm::whole_lots(kMax, 1), kMax);
    EXPECT_EQ(fm::whole_lots(1'234, 100), 1'200);
    EXPECT_EQ(fm::whole_lots(0, 100), 100);
}

TEST(FillModel, AffordableQuantityPaysForSlippedPriceAndFees) {
    struct Case {
        fm::Affordability query;
        std::int64_t shares;
    };
    const Case cases[] = {
        {{100.0, 0.0, 0.0, 0.0, 10'000.0}, 99},  // the tolerance keeps an exact fit one share short
        {{100.0, 0.0, 0.0, 0.0, 10'000.5}, 100},
        {{100.0, 0.0, 0.0, 100.0, 10'100.5}, 100},     // a 1 % slip
        {{100.0, 0.0, 0.0, -100.0, 10'000.5}, 100},    // a negative slip never lowers the price
        {{100.0, 1.0, 0.0, 0.0, 10'100.5}, 100},       // per share
        {{100.0, 0.0, 0.01, 0.0, 10'100.5}, 100},      // share of notional
        {{100.0, 0.0, 0.0, 0.0, 99.0}, 0},
        {{100.0, 0.0, 0.0, 0.0, 0.0}, 0},              {{100.0, 0.0, 0.0, 0.0, -5.0}, 0},
        {{0.0, 0.0, 0.0, 0.0, 1'000.0}, 0},            {{-1.0, 0.0, 0.0, 0.0, 1'000.0}, 0},
        {{kNaN, 0.0, 0.0, 0.0, 1'000.0}, 0},           {{100.0, 0.0, 0.0, 0.0, kInf}, 0},
        {{1e-300, 0.0, 0.0, 0.0, 1e300}, kMax},        // beyond the range: the largest count
        {{1e300, 0.0, 0.0, 0.0, 1e15}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.query.price) + " cash " + std::to_string(c.query.available_cash));
        EXPECT_EQ(fm::affordable_quantity(c.query), c.shares);
    }
}

TEST(FillModel, TradeValidationNamesTheFirstBadField) {
    using norvik::ValueError;
    struct Case {
        fm::TradeFields trade;
        const char* error;  // none: valid
    };
    const Case cases[] = {
        {{"buy", "OGDC", 10, 100.0, 1.0, 5.0}, nullptr},
        {{"Sell", "OGDC", 10, 100.0, 0.0, -5.0}, nullptr},
        {{"HOLD", "OGDC", 10, 100.0, 1.0, 0.0}, "Invalid side"},
        {{"", "OGDC", 10, 100.0, 1.0, 0.0}, "Invalid side"},
        {{"BUY", "", 10, 100.0, 1.0, 0.0}, "Invalid symbol"},
        {{"BUY", "OGDC", 0, 100.0, 1.0, 0.0}, "Invalid quantity"},
        {{"BUY", "OGDC", kNaN, 100.0, 1.0, 0.0}, "Invalid quantity"},
        {{"BUY", "OGDC", 10, -1.0, 1.0, 0.0}, "Invalid price"},
        {{"BUY", "OGDC", 10, kInf, 1.0, 0.0}, "Invalid price"},
        {{"BUY", "OGDC", 10, 100.0, -0.01, 0.0}, "Invalid fees"},
        {{"BUY", "OGDC", 10, 100.0, kNaN, 0.0}, "Invalid fees"},
        {{"BUY", "OGDC", 10, 100.0, 1.0, kInf}, "Invalid slippage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trade.side) + " " + std::string(c.trade.symbol));
        if (c.error == nullptr) {
            EXPECT_NO_THROW(fm::validate_trade(c.trade));
        } else {
            EXPECT_ERROR(fm::validate_trade(c.trade), ValueError, c.error);
        }
    }
    EXPECT_EQ(fm::validate_trade({"sell", "X", 1, 1.0, 0.0, 0.0}), Side::sell);
}

TEST(FillModel, FundsCheckCashForBuysAndHoldingsForSales) {
    using norvik::ValueError;
    struct Case {
        Side side;
        double quantity, price, fees;
        fm::Funds funds;
        const char* error;
    };
    const Case cases[] = {
        {Side::buy, 10, 100.0, 5.0, {1'005.0, 0.0, false}, nullptr},       // exactly enough
        {Side::buy, 10, 100.0, 5.0, {1'004.99, 0.0, false}, "Insufficient cash"},
        {Side::buy, 10, 100.0, 0.0, {1'000.0 - 1e-10, 0.0, false}, nullptr},  // within the tolerance
        {Side::sell, 10, 100.0, 5.0, {0.0, 10.0, false}, nullptr},
        {Side::sell, 10, 100.0, 5.0, {0.0, 10.0 - 1e-10, false}, nullptr},
        {Side::sell, 10, 100.0, 5.0, {0.0, 9.0, false}, "Insufficient position"},
        {Side::sell, 10, 100.0, 5.0, {0.0, -5.0, false}, "Insufficient position"},  // short counts as none
        {Side::sell, 10, 100.0, 5.0, {0.0, 0.0, true}, nullptr},                   // shorts allowed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(fm::side_text(c.side)) + " cash " + std::to_string(c.funds.cash) + " held " +
                     std::to_string(c.funds.held));
        if (c.error == nullptr) {
            EXPECT_NO_THROW(fm::check_funds(c.side, c.quantity, c.price, c.fees, c.funds));
        } else {
            EXPECT_ERROR(fm::check_funds(c.side, c.quantity, c.price, c.fees, c.funds), ValueError, c.error);
        }
    }
}

}  // namespace
