/*
 * Pins the fee rates and the arithmetic built on them: commission, the CDC transaction fee with
 * its floor, gains tax and daily custody. The functions keep no state, so a caller filling one
 * order in parts has to pass the floor flag from one call to the next.
 */
#include "norvik/trader_core/portfolio/fees.hpp"

#include <cmath>
#include <utility>

#include <gtest/gtest.h>

namespace norvik::trader_core::portfolio::fees {
namespace {

TEST(Fees, ConstantsHoldTheExchangeRates) {
    EXPECT_EQ(CDC_TRANSACTION_FEE_RATE, 3.6e-05);
    EXPECT_EQ(CDC_TRANSACTION_FEE_FLOOR, 5.0);
    EXPECT_EQ(CDC_CUSTODY_ANNUAL_RATE, 5.625e-05);
    // The yearly rate divided by 365: 5.625e-05 / 365.
    EXPECT_EQ(CDC_CUSTODY_DAILY_RATE, 1.5410958904109588e-07);
    EXPECT_EQ(CGT_FILER_RATE, 0.15);
    EXPECT_EQ(CGT_NON_FILER_RATE, 0.15);
    EXPECT_EQ(COMMISSION_RATE_DEFAULT_PCT, 0.15);
}

TEST(Fees, CommissionIsThePlainProductWithoutPercentConversion) {
    EXPECT_EQ(calc_commission(1000.0, 0.0015), 1.5);
    // The rate is a fraction: 0.15 charges 15 %, so a setting of 0.15 percent must be divided by
    // 100 before the call.
    EXPECT_EQ(calc_commission(1000.0, 0.15), 150.0);
    EXPECT_EQ(calc_commission(-1000.0, 0.0015), -1.5);
    EXPECT_EQ(calc_commission(0.0, 0.0015), 0.0);
}

TEST(Fees, TransactionFeeChargesTheFloorOncePerOrder) {
    struct Case {
        double trade_value;
        bool floor_already_applied;
        double fee;
    };
    const Case cases[] = {
        {100000.0, false, 5.0},      // below the floor
        {100000.0, true, 3.6},       // a later partial fill pays the percentage
        {1000000.0, false, 36.0},    // above the floor the raw fee stands
        {0.0, false, 5.0},           // even a zero value pays the floor
        {-1000.0, false, 5.0},       // values are not validated
        {138888.88, false, 5.0},     // just below the break-even value
        {138888.89, false, 138888.89 * 3.6e-05},
    };
    // The flag comes back true in every case, also when the raw fee was above the floor, so later
    // fills of that order pay the plain percentage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trade_value);
        const std::pair<double, bool> result = calc_cdc_transaction_fee(c.trade_value, c.floor_already_applied);
        EXPECT_EQ(result.first, c.fee);
        EXPECT_TRUE(result.second);
    }
}

TEST(Fees, PartialFillsOfOneOrderCarryTheFloorState) {
    bool floor_applied = false;
    double total = 0.0;
    for (double fill : {10000.0, 10000.0, 10000.0}) {
        auto [fee, state] = calc_cdc_transaction_fee(fill, floor_applied);
        floor_applied = state;
        total += fee;
    }
    // The first fill pays the floor of 5.0 and the other two pay 0.36 each, 5.72 in all. Losing
    // the flag between fills would charge 15.0.
    EXPECT_DOUBLE_EQ(total, 5.0 + 2 * 10000.0 * 3.6e-05);
}

TEST(Fees, GainsTaxOnlyOnPositiveProfit) {
    for (bool filer : {true, false}) {
        SCOPED_TRACE(filer);
        // Zero profit and a loss are both free of tax; a loss gives no negative tax.
        EXPECT_EQ(calc_cgt(0.0, filer), 0.0);
        EXPECT_EQ(calc_cgt(-500.0, filer), 0.0);
        EXPECT_EQ(calc_cgt(1000.0, filer), 150.0);
    }
}

TEST(Fees, DailyCustodyUsesThePrecomputedDailyRate) {
    // Compared exactly, so the result has to come from the stored daily rate; another order of the
    // operations could differ in the last digit.
    EXPECT_EQ(calc_daily_custody_fee(1000000.0), 0.15410958904109587);
    EXPECT_EQ(calc_daily_custody_fee(0.0), 0.0);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::fees
