// The fill arithmetic alone, as tables of cases: side x slippage, lot sizes,
// cash, fee schedules, and prices or amounts far outside any market.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/fees.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "support/error_assert.hpp"

namespace {

namespace fm = norvik::trader_core::portfolio::fill_model;
using fm::Side;

// Expected where a count would pass the range of a 64-bit integer and must stop at its end.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FillModel, FillPriceMovesAgainstTheTrader) {
    struct Case {
        Side side;
        double reference, bps, price, signed_bps;
    };
    // Slippage is in hundredths of a percent, so 10 on a price of 100 is 0.10: a buyer pays 100.1
    // and a seller gets 99.9. The rows at 1e300 show that the calculation does not overflow on the
    // way.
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
        // The sign follows the side, negative for a sale. The expected -0.0 also matches 0.0, as
        // the two compare equal.
        EXPECT_EQ(fm::signed_slippage_bps(c.side, c.bps), c.signed_bps);
    }
}

TEST(FillModel, CommissionIsPerShareAndShareOfNotional) {
    // 100 shares at 0.05 make 5.0, and 0.15 % of the 5,000 notional makes 7.5, so 12.5 in all.
    EXPECT_DOUBLE_EQ(fm::commission(100, 50.0, 0.05, 0.0015), 100 * 0.05 + 5000.0 * 0.0015);
    EXPECT_DOUBLE_EQ(fm::commission(100, 50.0, 0.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(fm::commission(3, -2.0, 0.0, 0.5), 3.0);  // the notional counts by its size
}

TEST(FillModel, PositionSizeRoundsDownToWholeLotsAtLeastOne) {
    struct Case {
        double amount, price;
        std::int64_t lot, shares;
    };
    // 100,000 / 251 is 398.4, so 398 shares: lots of 100 give 300, while a lot of 500 is raised to
    // one full lot. The result can therefore cost more than the amount given. The clamp at 9.2e18
    // stays below the 64-bit limit of about 9.223e18, because converting a larger double to an
    // integer is undefined in C++.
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
    // The largest count must come back unchanged, which needs integer arithmetic: a double cannot
    // hold this value exactly.
    EXPECT_EQ(fm::whole_lots(kMax, 1), kMax);
    EXPECT_EQ(fm::whole_lots(1'234, 100), 1'200);
    // Nothing is rounded down to zero here: the smallest answer is one lot.
    EXPECT_EQ(fm::whole_lots(0, 100), 100);
}

TEST(FillModel, AffordableQuantityPaysForSlippedPriceAndFees) {
    struct Case {
        fm::Affordability query;
        std::int64_t shares;
    };
    // The numbers are price, fee per share, share of notional, slippage and cash. With a slip of
    // 100 a share costs 101, so 10,100.5 pays for 100 of them. The extra 0.5 keeps these rows
    // clear of the tolerance that the first row tests.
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
    // Prices or cash that are zero, negative or not finite must give 0 shares, so a caller gets a
    // count it can use without checking its input first.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.query.price) + " cash " + std::to_string(c.query.available_cash));
        EXPECT_EQ(fm::affordable_quantity(c.query), c.shares);
    }
}

// Rates of the detailed schedule used below: 0.15 % commission, the CDC fee on.
fm::FeeSchedule detailed_schedule(double per_share = 0.0) {
    // pct_notional is left at its default, because a detailed schedule takes its percentage from
    // commission_rate instead.
    return {.per_share = per_share, .detailed = true, .commission_rate = 0.0015, .cdc_transaction_fee = true};
}

TEST(FillModel, FeeScheduleChargesCommissionAndTheCdcFeeWithItsFloor) {
    struct Case {
        const char* name;
        fm::FeeSchedule schedule;
        double quantity, value, commission, cdc;
    };
    // The simple form: a charge per share plus a share of the notional, with no floor.
    const fm::FeeSchedule simple{.per_share = 0.01, .pct_notional = 0.0015};
    // Setting the CDC flag alone must change nothing, since the fee belongs to the detailed form.
    fm::FeeSchedule simple_with_cdc_flag = simple;
    simple_with_cdc_flag.cdc_transaction_fee = true;
    fm::FeeSchedule detailed_without_cdc = detailed_schedule();
    detailed_without_cdc.cdc_transaction_fee = false;
    // The raw CDC fee (value * 3.6e-5) is exactly the 5.0 floor at this value.
    const double at_floor = 138'888.88888888888;
    // For 100 shares worth 10,000 the simple schedule takes 1.0 + 15.0. In the detailed one the
    // raw CDC fee would be 0.36 and is raised to 5.0; at 1,000,000 it is 36.0 and the floor no
    // longer matters. Sales come in with a negative value and are charged on its size.
    const Case cases[] = {
        {"simple", simple, 100, 10'000.0, 1.0 + 15.0, 0.0},
        {"simple, a sale's negative value", simple, 100, -10'000.0, 16.0, 0.0},
        {"simple ignores the CDC flag", simple_with_cdc_flag, 100, 10'000.0, 16.0, 0.0},
        {"detailed, floor well above the raw fee", detailed_schedule(), 100, 10'000.0, 15.0, 5.0},
        {"detailed, just below the floor", detailed_schedule(), 1'380, 138'000.0, 207.0, 5.0},
        {"detailed, at the floor", detailed_schedule(), 1, at_floor, at_floor * 0.0015, 5.0},
        {"detailed, just above the floor", detailed_schedule(), 1, 138'888.8888888889, 138'888.8888888889 * 0.0015,
         138'888.8888888889 * norvik::trader_core::portfolio::fees::CDC_TRANSACTION_FEE_RATE},
        {"detailed, far above the floor", detailed_schedule(), 10'000, 1'000'000.0, 1'500.0, 36.0},
        {"detailed, a sale's negative value", detailed_schedule(), 10'000, -1'000'000.0, 1'500.0, 36.0},
        {"detailed with a per-share part", detailed_schedule(0.01), 100, 10'000.0, 1.0 + 15.0, 5.0},
        {"detailed without the CDC fee", detailed_without_cdc, 100, 10'000.0, 15.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fm::OrderFees fees = fm::order_fees(c.schedule, c.quantity, c.value);
        EXPECT_DOUBLE_EQ(fees.commission, c.commission);
        EXPECT_DOUBLE_EQ(fees.cdc, c.cdc);
        // Compared exactly: the total must be the sum of the two parts, with no rounding of its
        // own.
        EXPECT_EQ(fees.total(), fees.commission + fees.cdc);
        // The functions for a single part must agree with the combined one to the last digit, so
        // callers may use either.
        EXPECT_EQ(fm::order_commission(c.schedule, c.quantity, c.value), fees.commission);
        EXPECT_EQ(fm::order_cdc_fee(c.schedule, c.value), fees.cdc);
    }
    // Confirms that the "just above the floor" case really lies above it. The values are so close
    // that rounding could otherwise bring the product back to 5.0 and turn that case into a second
    // floor test.
    EXPECT_GT(138'888.8888888889 * norvik::trader_core::portfolio::fees::CDC_TRANSACTION_FEE_RATE, 5.0);
    // The simple commission is the one commission() charges.
    EXPECT_EQ(fm::commission(100, 100.0, 0.01, 0.0015), fm::order_commission(simple, 100, 10'000.0));
}

TEST(FillModel, DetailedScheduleWithoutARateFailsAtTheCommissionOnly) {
    fm::FeeSchedule schedule = detailed_schedule();
    // Leaves the schedule detailed but without its rate, which is a configuration error and not a
    // rate of zero.
    schedule.commission_rate.reset();
    EXPECT_ERROR(fm::order_commission(schedule, 100, 10'000.0), norvik::ValueError,
                 "commission_rate must be set when enable_detailed_fees is true");
    // The CDC fee does not depend on the commission rate, so it still works: the raw 0.36 is
    // raised to the floor.
    EXPECT_EQ(fm::order_cdc_fee(schedule, 10'000.0), 5.0);
    // The query is price, cash, quantity asked for, lot size and schedule. Working out what the
    // cash covers needs the commission, so the missing rate surfaces here too.
    EXPECT_THROW(fm::largest_affordable_lots({100.0, 1'000.0, 100, 1, schedule}), norvik::ValueError);
    EXPECT_EQ(fm::largest_affordable_lots({100.0, 1'000.0, 0, 1, schedule}), 0);  // nothing asked, nothing charged
    schedule.detailed = false;
    EXPECT_EQ(fm::order_commission(schedule, 100, 10'000.0), 0.0);  // the rate is not read
}

// What the cash pays for, computed here from the fee formulas themselves.
bool pays_for(const fm::LotQuery& q, std::int64_t shares) {
    namespace fees = norvik::trader_core::portfolio::fees;
    // Serves as a second opinion on largest_affordable_lots(). It avoids the fill model's own fee
    // functions, so a mistake in those cannot hide itself. A detailed schedule must have its rate
    // set, as the optional is read without a check.
    const double quantity = static_cast<double>(shares);
    const double value = quantity * q.price;
    double commission = quantity * q.fees.per_share;
    double cdc = 0.0;
    if (q.fees.detailed) {
        commission += fees::calc_commission(std::fabs(value), *q.fees.commission_rate);
        // Passing false treats the shares as one fresh order, so the floor applies.
        if (q.fees.cdc_transaction_fee) cdc = fees::calc_cdc_transaction_fee(std::fabs(value), false).first;
    } else {
        commission += std::fabs(value) * q.fees.pct_notional;
    }
    // No tolerance: cash that matches the total exactly is enough.
    return value + commission + cdc <= q.cash;
}

TEST(FillModel, LargestAffordableLotsKeepsWholeLotsTheCashPaysForWithFees) {
    struct Case {
        const char* name;
        fm::LotQuery query;
        std::int64_t shares;
    };
    const fm::FeeSchedule none{};
    const fm::FeeSchedule simple{.pct_notional = 0.0015};
    // With the commission at zero the CDC fee is the only charge, so these cases show the effect
    // of the floor by itself.
    fm::FeeSchedule floor_only = detailed_schedule();
    floor_only.commission_rate = 0.0;
    // With the 0.15 % commission, 100 shares at 100 cost 10,015, so cash of 10,000 buys 99. In the
    // case of many lots, 1,600 shares at 0.0625 use up the whole 100; the floor takes 5 of it, and
    // the remaining 95 pay for 1,520. A request smaller than one lot is kept whole if the cash
    // covers it, but when the count has to be cut, it falls to whole lots, or to 0.
    const Case cases[] = {
        {"cash exactly enough", {100.0, 10'000.0, 100, 1, none}, 100},
        {"one paisa short", {100.0, 9'999.99, 100, 1, none}, 99},
        {"lot 100, exactly enough for three", {100.0, 30'000.0, 500, 100, none}, 300},
        {"lot 100, one paisa short of three", {100.0, 29'999.99, 500, 100, none}, 200},
        {"lot 500", {10.0, 14'999.99, 2'000, 500, none}, 1'000},
        {"lot 500, not one lot", {10.0, 4'999.99, 2'000, 500, none}, 0},
        {"lot above the quantity asked", {100.0, 5'000.0, 100, 500, none}, 0},
        {"asked for less than a lot and affordable", {100.0, 50'000.0, 100, 500, none}, 100},
        {"a quantity that is no whole lots comes down to whole lots", {100.0, 12'000.0, 150, 100, none}, 100},
        {"lot below 1 counts as 1", {100.0, 9'999.99, 100, 0, none}, 99},
        {"commission pushes over the edge", {100.0, 10'000.0, 100, 1, simple}, 99},
        {"commission paid exactly", {100.0, 10'015.0, 100, 1, simple}, 100},
        {"CDC floor pushes over the edge", {100.0, 10'004.99, 100, 1, floor_only}, 99},
        {"CDC floor paid exactly", {100.0, 10'005.0, 100, 1, floor_only}, 100},
        {"commission and floor", {100.0, 10'000.0, 100, 1, detailed_schedule()}, 99},
        // 80 shares give way to the floor: more than a few steps down.
        {"floor worth many lots", {0.0625, 100.0, 1'600, 1, floor_only}, 1'520},
        {"floor beyond the cash", {100.0, 4.99, 100, 1, floor_only}, 0},
        {"huge price", {1e300, 1e15, 10, 1, detailed_schedule()}, 0},
        {"huge price, one share affordable", {1e300, 1e300, 10, 1, none}, 1},
        {"tiny price, every share affordable", {1e-300, 1e300, kMax, 1, none}, kMax},
        {"nothing asked", {100.0, 10'000.0, 0, 1, none}, 0},
        {"a negative quantity", {100.0, 10'000.0, -5, 1, none}, 0},
        {"no cash", {100.0, 0.0, 100, 1, none}, 0},
        {"negative cash", {100.0, -50.0, 100, 1, none}, 0},
        {"cash not a number", {100.0, kNaN, 100, 1, none}, 0},
        {"price not a number", {kNaN, 10'000.0, 100, 1, none}, 0},
        {"infinite price", {kInf, 10'000.0, 100, 1, none}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t shares = fm::largest_affordable_lots(c.query);
        EXPECT_EQ(shares, c.shares);
        // An answer of 0 is left out, since some of those cases have negative cash or a price that
        // is not a number, for which the comparison cannot hold.
        if (shares > 0) {
            EXPECT_TRUE(pays_for(c.query, shares));
        }
    }
}

TEST(FillModel, LargestAffordableLotsIsTheLastWholeLotThatFitsAtAnyScale) {
    // Large orders of cheap shares under the detailed schedule: the CDC fee's
    // rate takes dozens of shares, the floor a few; the answer fits and the
    // next lot does not.
    struct Case {
        double price, cash;
        std::int64_t wanted, lot;
    };
    // At a price of 5.0 the cash equals the full 2,000,000 shares before fees. Commission and CDC
    // fee raise the cost to 5.00768 a share, so 1,996,932 shares fit, or 1,996,900 in lots of 100.
    const Case cases[] = {
        {5.0, 10'000'000.0, 2'000'000, 1},   {5.0, 10'000'000.0, 2'000'000, 100},
        {0.37, 1'000'000.0, 3'000'000, 1},   {0.37, 1'000'000.0, 3'000'000, 500},
        {123.45, 987'654.32, 9'000, 1},      {123.45, 987'654.32, 9'000, 100},
        {0.01, 50.0, 10'000, 1},             {1'234.5, 1e12, 1'000'000'000, 1},
    };
    for (const Case& c : cases) {
        // The second schedule adds 0.02 per share, which weighs heavily on cheap shares: at a
        // price of 0.01 the charge is twice the price.
        for (const fm::FeeSchedule& schedule : {detailed_schedule(), detailed_schedule(0.02)}) {
            const fm::LotQuery query{c.price, c.cash, c.wanted, c.lot, schedule};
            SCOPED_TRACE(std::to_string(c.price) + " cash " + std::to_string(c.cash) + " lot " + std::to_string(c.lot));
            const std::int64_t shares = fm::largest_affordable_lots(query);
            ASSERT_GT(shares, 0);
            // Each case asks for more than the cash can pay for, so the answer is set by the cash
            // and not by the quantity asked for.
            EXPECT_LT(shares, c.wanted);
            EXPECT_EQ(shares % c.lot, 0);
            EXPECT_TRUE(pays_for(query, shares));
            // One more lot must be too much. Together with the check before it, this proves the
            // answer is the largest one, without a table of expected counts.
            EXPECT_FALSE(pays_for(query, shares + c.lot));
        }
    }
}

TEST(FillModel, HeldQuantityReadsTheFirstRowOfTheSymbolInAnyCase) {
    using Json = norvik::core::json::Json;
    // The rows mix usable positions with damaged ones: a symbol that is a number, a bare string, a
    // null or absent quantity, and a row without a symbol. None of them may throw.
    const Json rows = Json::parse(R"([
        {"symbol": "OGDC", "qty": 100, "avg_cost": 90.0},
        {"symbol": "HUBC", "qty": -25.5},
        {"symbol": "ogdc", "qty": 7},
        {"symbol": 42, "qty": 9},
        "LUCK",
        {"symbol": "PPL", "qty": null},
        {"symbol": "MARI"},
        {"qty": 3}
    ])");
    struct Case {
        const char* symbol;
        double held;
    };
    // The later "ogdc" row is not added to the first, so the answer is 100 and not 107. The number
    // 42 does not match the text "42", and an empty symbol does not match the row that has none.
    // Short positions keep their sign.
    const Case cases[] = {
        {"OGDC", 100.0}, {"ogdc", 100.0}, {"Hubc", -25.5}, {"PPL", 0.0},
        {"MARI", 0.0},   {"LUCK", 0.0},   {"42", 0.0},     {"", 0.0}, {"ENGRO", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(fm::held_quantity(rows, c.symbol), c.held);
    }
    EXPECT_EQ(fm::held_quantity(Json::array(), "OGDC"), 0.0);
    // A single position object is not a list of rows and counts as holding nothing, even though
    // its symbol matches.
    EXPECT_EQ(fm::held_quantity(Json::object({{"symbol", "OGDC"}, {"qty", 5}}), "OGDC"), 0.0);  // not rows
}

TEST(FillModel, TradeValidationNamesTheFirstBadField) {
    using norvik::ValueError;
    struct Case {
        fm::TradeFields trade;
        const char* error;  // none: valid
    };
    // The fields are side, symbol, quantity, price, fees and slippage. Zero fees and negative
    // slippage are valid, while a quantity of zero is not. The side is accepted in any case, but
    // "HOLD" is no trade.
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
    // Validation also turns the side's text into the enum, so a caller needs no second parse.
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
    // Buying 10 at 100 with fees of 5 needs 1,005: that sum passes and one hundredth less fails.
    // The tolerance absorbs rounding such as 1e-10 on cash and on holdings alike. A sale is judged
    // by the shares held alone: it passes with no cash although it carries fees. The last flag
    // lets a sale through with nothing held.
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
