/*
 * Checks the buy-and-hold benchmark by feeding it small hand-made price tables and comparing the
 * outcome with figures that can be worked out on paper. Rows become a table per symbol, the tables
 * and a BacktestConfig go into compute_hold_benchmark, and the tests read the returned curve,
 * fees, symbol lists and metrics, or their JSON form. The fee helpers are tested by themselves
 * first, because the later cash figures build on their amounts. Money is compared for exact
 * equality, so an expected amount is either a literal or is rounded to two places first. Tests
 * share no mutable state and can run in any order.
 */
#include "norvik/trader_core/backtesting/hold_benchmark.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/portfolio/fees.hpp"
#include "norvik/trader_core/utils/risk.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::backtesting::hold_benchmark {
namespace {

using core::Column;
using core::Table;

// Used both as an opening price that cannot be bought at and as a close that must not replace the
// last known one.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One input row. The time stays text so that a test can mix plain dates, times of day and offsets,
// and so exercise the parsing too.
struct Bar {
    std::string datetime;
    double open;
    double close;
};

// Turns rows into the column layout of a table. Row order is kept as given, which lets a test pass
// unsorted rows, and an empty list gives a table that has its three columns but no rows.
Table bars(const std::vector<Bar>& rows) {
    std::vector<std::string> dt;
    std::vector<double> open, close;
    for (const Bar& b : rows) {
        dt.push_back(b.datetime);
        open.push_back(b.open);
        close.push_back(b.close);
    }
    return Table{{"datetime", Column::texts(dt)}, {"open", Column::reals(open)}, {"close", Column::reals(close)}};
}

// Detailed fees: 0.15 % commission, CDC transaction fee with its floor, no
// custody, capital gains tax for a filer.
BacktestConfig detailed() {
    // Fields not named here keep their defaults, and the tests lean on two of them:
    // commission_rate, which gives 15.0 on 10,000, and liquidate_at_end, which sells the holding
    // at the end. A test that wants the position kept must switch the latter off.
    return BacktestConfig{.enable_detailed_fees = true, .enable_cdc_transaction_fee = true,
                          .enable_cdc_custody_fee = false};
}

// Gives a real vector of strings to compare with. The call's parentheses also keep the commas of
// the list from splitting the arguments of a gtest macro.
std::vector<std::string> syms(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// Rounds to two places with halves going to the even digit. Expected amounts computed in doubles
// carry binary noise, and this rounding is what lets EXPECT_EQ be used on them.
double r2(double x) { return core::round_half_even(x, 2); }

TEST(HoldBenchmarkFees, CommissionAndCdcFeeOfOneFill) {
    BacktestConfig c = detailed();
    // 10,000 * 0.0015 = 15.0. The next line repeats it with a negative value, as the charge
    // depends on the size of the trade and not on its sign.
    EXPECT_EQ(_calc_commission(10000.0, 100, c), 15.0);
    EXPECT_EQ(_calc_commission(-10000.0, 100, c), 15.0);
    EXPECT_EQ(_calc_cdc_fee(10000.0, c), 5.0);  // 0.36 is below the floor
    // A hundred times the value gives 36.0, which is above the floor of 5.0, so here the
    // proportional fee itself shows.
    EXPECT_EQ(_calc_cdc_fee(1'000'000.0, c), 36.0);
    EXPECT_EQ(_calc_cdc_fee(-1'000'000.0, c), 36.0);

    BacktestConfig simple{.commission_per_share = 0.01, .commission_pct_notional = 0.0015};
    // 100 shares * 0.01 = 1.0, plus 10,000 * 0.0015 = 15.0. The per-share part uses the share
    // count and the other part the value.
    EXPECT_EQ(_calc_commission(10000.0, 100, simple), 16.0);
    EXPECT_EQ(_calc_commission(-10000.0, 100, simple), 16.0);
    // The transaction fee needs both switches: this flag alone, without enable_detailed_fees,
    // charges nothing.
    simple.enable_cdc_transaction_fee = true;
    EXPECT_EQ(_calc_cdc_fee(10000.0, simple), 0.0);  // detailed fees off

    c.commission_per_share = 0.01;
    EXPECT_EQ(_calc_commission(10000.0, 100, c), 16.0);  // per-share part in both models
    // The reverse combination: detailed fees on but the transaction fee off gives 0.0, so the
    // floor of 5.0 must not be applied when the fee is disabled.
    c.enable_cdc_transaction_fee = false;
    EXPECT_EQ(_calc_cdc_fee(10000.0, c), 0.0);
}

TEST(HoldBenchmarkFees, DetailedFeesWithoutACommissionRateAreAValueError) {
    BacktestConfig c = detailed();
    // An absent rate is not the same as a rate of 0.0. Zero is a valid setting, which the custody
    // test uses, while an absent one is an error once detailed fees need it.
    c.commission_rate.reset();
    EXPECT_THROW(_calc_commission(10000.0, 100, c), ValueError);
    // With detailed fees off the 15.0 comes from commission_pct_notional, so the missing rate does
    // no harm.
    c.enable_detailed_fees = false;
    EXPECT_EQ(_calc_commission(10000.0, 100, c), 15.0);  // the rate is not read
    const DataMap data{{"ABC", bars({{"2025-03-03", 100.0, 100.0}})}};
    c.enable_detailed_fees = true;
    // The error must leave the whole computation. Turning it into an empty or fee-free result
    // would hide a broken configuration.
    EXPECT_THROW(compute_hold_benchmark(data, syms({"ABC"}), "2025-03-01", "2025-03-31", 10000.0, c), ValueError);
    // The later tests for empty results compare with FeeSummary{}, which is the same as what this
    // helper returns.
    EXPECT_EQ(_zero_fee_summary(), FeeSummary{});
}

// 10,000 at 100.0: 100 shares would cost 10,000 + 15.0 + 5.0; 99 cost
// 9,900 + 14.85 + 5.0 = 9,919.85, leaving 80.15.
TEST(HoldBenchmark, BuysTheBoardLotsTheShareAndEntryFeesAllow) {
    // Midnight at +05:00 is 19:00 UTC on 2 March, yet the curve point below is stamped 3 March.
    // The trading day is the date as written, with no conversion to UTC.
    const DataMap data{{"ABC", bars({{"2025-03-03T00:00:00+05:00", 100.0, 100.0}})}};
    BacktestConfig c = detailed();
    c.liquidate_at_end = false;
    const BenchmarkResult held = compute_hold_benchmark(data, syms({"ABC"}), "2025-03-01", "2025-03-31", 10000.0, c);
    ASSERT_EQ(held.equity_curve.size(), 1u);
    // The fields are time, equity, cash, positions value and unrealized profit. Equity is 80.15 +
    // 9,900 = 9,980.15. The unrealized profit is 0.0 because it measures only the price move; the
    // 19.85 of entry fees has already left the cash.
    EXPECT_EQ(held.equity_curve[0], (EquityPoint{"2025-03-03T00:00:00+00:00", 9980.15, 80.15, 9900.0, 0.0}));
    EXPECT_EQ(held.final_equity, 9980.15);
    EXPECT_EQ(held.trades_count, 1);
    // Commission, transaction fees, gains tax, custody and total, in that order: 14.85 + 5.0 =
    // 19.85.
    EXPECT_EQ(held.fee_summary, (FeeSummary{14.85, 5.0, 0.0, 0.0, 19.85}));
    EXPECT_EQ(held.symbols_used, syms({"ABC"}));
    EXPECT_TRUE(held.skipped_symbols.empty());

    c.liquidate_at_end = true;
    const BenchmarkResult sold = compute_hold_benchmark(data, syms({"ABC"}), "2025-03-01", "2025-03-31", 10000.0, c);
    // The sale at 100.0 pays 14.85 + 5.0 (the floor applies to the sale too).
    ASSERT_EQ(sold.equity_curve.size(), 1u);
    // 80.15 + 9,900 - 14.85 - 5.0 = 9,960.30. The sale rewrites the point of the last day and adds
    // no second one, so the curve still has one entry.
    EXPECT_EQ(sold.equity_curve[0], (EquityPoint{"2025-03-03T00:00:00+00:00", 9960.3, 9960.3, 0.0, 0.0}));
    EXPECT_EQ(sold.final_equity, 9960.3);
    // 9,960.3 / 10,000 - 1 is -0.397 %, which is reported as -0.4 after rounding to two places.
    EXPECT_EQ(sold.total_return_pct, -0.4);
    // The purchase and the sale count as one trade each.
    EXPECT_EQ(sold.trades_count, 2);
    EXPECT_EQ(sold.fee_summary, (FeeSummary{29.7, 10.0, 0.0, 0.0, 39.7}));
}

TEST(HoldBenchmark, LiquidationTaxesAGainButNotALoss) {
    // Board lot 10: 50 shares at 200.0 from 10,000 (entry fees 15.0 + 5.0
    // push 50 over the share, so 40), sold at 250.0 or at 150.0.
    BacktestConfig c = detailed();
    // The next lot down from 50 is 40, not 49: 40 shares cost 8,000 + 12.0 + 5.0 = 8,017, which
    // leaves 1,983 in cash.
    c.min_lot = 10;
    // At 250.0 the sale brings 10,000, a gain of 2,000 and a tax of 300, so the cash ends at
    // 11,663. At 150.0 it brings 6,000 with no tax, and the cash ends at 7,969.
    for (double exit : {250.0, 150.0}) {
        SCOPED_TRACE(exit);
        const DataMap data{{"ABC", bars({{"2025-03-03", 200.0, 200.0}, {"2025-03-04", 200.0, exit}})}};
        const BenchmarkResult r = compute_hold_benchmark(data, syms({"ABC"}), "2025-03-01", "2025-03-31", 10000.0, c);
        const double entry = 40 * 200.0, sale = 40 * exit;
        const double cash_after_buy = 10000.0 - entry - entry * 0.0015 - 5.0;
        // The tax base is the plain price gain, sale minus entry; neither commission nor
        // transaction fees reduce it. A loss gives 0.0 and never a credit.
        const double tax = exit > 200.0 ? (sale - entry) * 0.15 : 0.0;
        const double cash = cash_after_buy + sale - sale * 0.0015 - 5.0 - tax;
        EXPECT_EQ(r.fee_summary.total_cgt, r2(tax));
        EXPECT_EQ(r.fee_summary.total_cdc_transaction_fees, 10.0);
        EXPECT_EQ(r.final_equity, r2(cash));
        // The first point must still show the cash before the sale. Only the last day is rewritten
        // by the liquidation.
        EXPECT_EQ(r.equity_curve.front().cash, r2(cash_after_buy));
        EXPECT_EQ(r.equity_curve.back(), (EquityPoint{"2025-03-04T00:00:00+00:00", r2(cash), r2(cash), 0.0, 0.0}));
    }
}

// Bars on Thursday 30 and Friday 31 January and Monday 3 February 2025;
// custody only (no commission, no transaction fee), 100,000 shares at 100.0.
TEST(HoldBenchmark, CustodyOfAMonthIsPaidOnTheFirstDayOfTheNextAndWeekendsCarryFridaysClose) {
    const DataMap data{{"ABC", bars({{"2025-01-30", 100.0, 100.0}, {"2025-01-31", 105.0, 110.0},
                                      {"2025-02-03", 110.0, 120.0}})}};
    // The zero commission lets the whole 10,000,000 go into 100,000 shares, so cash starts at 0
    // and each later change in it is custody alone.
    const BacktestConfig c{.commission_rate = 0.0, .enable_detailed_fees = true, .enable_cdc_transaction_fee = false,
                           .enable_cdc_custody_fee = true, .liquidate_at_end = false};
    const BenchmarkResult r =
        compute_hold_benchmark(data, syms({"ABC"}), "2025-01-01", "2025-02-28", 10'000'000.0, c);

    // Uses the fee function of the portfolio module on purpose: the test fixes which days are
    // charged and on what value, while the rate itself stays that module's concern.
    const auto fee = [](double close) { return portfolio::fees::calc_daily_custody_fee(100'000 * close); };
    const double january = fee(100.0) + fee(110.0);
    // The first two terms are Saturday 1 and Sunday 2 February at Friday's close of 110.0; the
    // third is Monday at 120.0. A fee accrues for each calendar day, not only for trading days.
    const double february = fee(110.0) + fee(110.0) + fee(120.0);
    // Three days with rows plus the two days of the weekend.
    ASSERT_EQ(r.equity_curve.size(), 5u);
    // January's fee is first deducted on 1 February, and as no cash was left after the purchase,
    // cash goes below zero instead of shares being sold. The profit column ignores custody:
    // 11,000,000 - 10,000,000 = 1,000,000.
    const std::vector<EquityPoint> expected = {
        {"2025-01-30T00:00:00+00:00", 10'000'000.0, 0.0, 10'000'000.0, 0.0},
        {"2025-01-31T00:00:00+00:00", 11'000'000.0, 0.0, 11'000'000.0, 1'000'000.0},
        {"2025-02-01T00:00:00+00:00", r2(11'000'000.0 - january), r2(-january), 11'000'000.0, 1'000'000.0},
        {"2025-02-02T00:00:00+00:00", r2(11'000'000.0 - january), r2(-january), 11'000'000.0, 1'000'000.0},
        // Last point: February's custody, paid after the walk, shows.
        {"2025-02-03T00:00:00+00:00", r2(12'000'000.0 - january - february), r2(-january - february),
         12'000'000.0, 2'000'000.0},
    };
    EXPECT_EQ(r.equity_curve, expected);
    // The sum is rounded once at the end. Rounding each day before adding could give a different
    // last digit.
    EXPECT_EQ(r.fee_summary.total_cdc_custody_fees, r2(january + february));
    EXPECT_EQ(r.fee_summary.total_fees, r2(january + february));
    // Cash below 0: every day's exposure is capped at 100.
    EXPECT_EQ(r.avg_exposure_pct, 100.0);
    // Custody payments are not trades; only the purchase counts.
    EXPECT_EQ(r.trades_count, 1);
}

TEST(HoldBenchmark, NoUsableSymbolGivesTheFirstEmptyResult) {
    // Three ways to be unusable: "abc" has no table, EMPTY has a table without rows, and LATE has
    // a row only after the requested range.
    const DataMap data{{"EMPTY", bars({})}, {"LATE", bars({{"2025-05-01", 10.0, 10.0}})}};
    const BenchmarkResult r = compute_hold_benchmark(data, syms({"abc", "Empty", "late"}), "2025-03-01",
                                                     "2025-03-31", 12345.0, detailed());
    EXPECT_EQ(r.final_equity, 12345.0);
    EXPECT_EQ(r.skipped_symbols, syms({"abc", "Empty", "late"}));  // the caller's letter case
    EXPECT_TRUE(r.symbols_used.empty());
    EXPECT_TRUE(r.equity_curve.empty());
    EXPECT_EQ(r.trades_count, 0);
    // The Sharpe ratio and the growth rate have no value without a curve and are absent, while the
    // total return is a plain 0.0.
    EXPECT_EQ(r.sharpe_ratio, std::nullopt);
    EXPECT_EQ(r.cagr_pct, std::nullopt);
    EXPECT_EQ(r.total_return_pct, 0.0);
    EXPECT_EQ(r.fee_summary, FeeSummary{});
}

TEST(HoldBenchmark, NoAffordableLotGivesTheSecondEmptyResult) {
    // Both symbols have a row in the range and so get as far as sizing. There ABC fails because
    // one share at 20,000 is more than its half of the cash, 5,000, and ZERO because nothing can
    // be bought at an open of 0.0, even with a close of 5.0.
    const DataMap data{{"ABC", bars({{"2025-03-03", 20000.0, 20000.0}})},
                       {"ZERO", bars({{"2025-03-03", 0.0, 5.0}})}};
    const BenchmarkResult r =
        compute_hold_benchmark(data, syms({"abc", "zero"}), "2025-03-01", "2025-03-31", 10000.0, detailed());
    EXPECT_EQ(r.final_equity, 10000.0);
    EXPECT_EQ(r.skipped_symbols, syms({"ABC", "ZERO"}));  // upper case at this stage
    EXPECT_TRUE(r.equity_curve.empty());
    EXPECT_EQ(r.fee_summary, FeeSummary{});

    // Starting cash of zero or less takes the same path. It is reported back unchanged, and the
    // return must stay 0.0, although a ratio to 0.0 would have no value.
    for (double cash : {0.0, -5.0}) {
        const BenchmarkResult none =
            compute_hold_benchmark(data, syms({"abc"}), "2025-03-01", "2025-03-31", cash, detailed());
        EXPECT_EQ(none.final_equity, cash);
        EXPECT_EQ(none.skipped_symbols, syms({"ABC"}));
        EXPECT_EQ(none.total_return_pct, 0.0);
    }
}

TEST(HoldBenchmark, AnUnusableFirstOpenLeavesItsShareInCash) {
    // Simple fees (per-share 0, 0.15 % of the value): 49 shares of XYZ at
    // 100.0 from half of 10,000 cost 4,907.35.
    for (double bad_open : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad_open);
        const DataMap data{{"BAD", bars({{"2025-03-03", bad_open, 10.0}})},
                           {"XYZ", bars({{"2025-03-03", 100.0, 100.0}})}};
        // The default configuration uses the simple fee model, so there is no transaction fee and
        // no floor in the amounts below.
        BacktestConfig c;
        c.liquidate_at_end = false;
        const BenchmarkResult r =
            compute_hold_benchmark(data, syms({"bad", "xyz"}), "2025-03-01", "2025-03-31", 10000.0, c);
        EXPECT_EQ(r.symbols_used, syms({"XYZ"}));
        EXPECT_EQ(r.skipped_symbols, syms({"BAD"}));
        ASSERT_EQ(r.equity_curve.size(), 1u);
        // XYZ gets 5,000, half of the cash: 50 shares would cost 5,007.50, so 49 are bought. The
        // half meant for BAD is not passed on to XYZ, which leaves 10,000 - 4,907.35 = 5,092.65.
        EXPECT_EQ(r.equity_curve[0].cash, r2(10000.0 - 4900.0 - 4900.0 * 0.0015));
        EXPECT_EQ(r.equity_curve[0].positions_value, 4900.0);
    }
}

TEST(HoldBenchmark, RowsAreSortedAndTheLatestFiniteCloseOfADayCounts) {
    // Rows out of order; two rows on the 4th, the later one's close counts;
    // a NaN close on the 5th keeps the 4th's close; a lower-case symbol finds
    // its upper-case table; a repeated symbol is bought once.
    const DataMap data{{"ABC", bars({{"2025-03-05T10:00:00", 12.0, kNaN},
                                      {"2025-03-04T15:00:00", 11.0, 12.0},
                                      {"2025-03-04T10:00:00", 11.0, 11.5},
                                      {"2025-03-03T10:00:00", 10.0, 10.5},
                                      {"2025-02-28T10:00:00", 9.0, 9.0}})}};
    BacktestConfig c;
    // With no commission 1,000 buys exactly 100 shares at 10.0. If the February row counted as the
    // first one, the entry would be at 9.0 and the figures below would change.
    c.commission_pct_notional = 0.0;
    c.liquidate_at_end = false;
    const BenchmarkResult r =
        compute_hold_benchmark(data, syms({"abc", "ABC"}), "2025-03-01", "2025-03-31", 1000.0, c);
    // The cash is split over distinct symbols. Counting ABC twice would halve the share to 500 and
    // buy only 50 shares for each mention.
    EXPECT_EQ(r.symbols_used, syms({"ABC"}));
    ASSERT_EQ(r.equity_curve.size(), 3u);
    // 100 shares at the first open in range (10.0), cash 0.
    EXPECT_EQ(r.equity_curve[0].positions_value, 1050.0);
    // The 15:00 row gives 100 * 12.0 = 1,200. Taking the row that happens to come last in the
    // input for that day would give 11.5 and 1,150.
    EXPECT_EQ(r.equity_curve[1].positions_value, 1200.0);
    // The day whose only close is NaN still gets its point, valued at 12.0 from the day before.
    EXPECT_EQ(r.equity_curve[2].positions_value, 1200.0);
    EXPECT_EQ(r.final_equity, 1200.0);
    EXPECT_EQ(r.total_return_pct, 20.0);
}

// No fees; each symbol's share of the cash buys 100 shares at 10.0.
TEST(HoldBenchmark, TheWalkSpansEverySymbolsDaysAndADayWithoutEquityHasNoExposure) {
    BacktestConfig c;
    c.commission_pct_notional = 0.0;
    c.liquidate_at_end = false;
    // XYZ's rows begin a day before ABC's and end a day before: ABC stands
    // at its entry price on the first day, XYZ at its last close on the last.
    const DataMap data{{"ABC", bars({{"2025-03-04", 10.0, 11.0}, {"2025-03-05", 11.0, 12.0}})},
                       {"XYZ", bars({{"2025-03-03", 10.0, 9.0}, {"2025-03-04", 9.0, 8.0}})}};
    const BenchmarkResult r =
        compute_hold_benchmark(data, syms({"ABC", "XYZ"}), "2025-03-01", "2025-03-31", 2000.0, c);
    // On the 3rd 100 * 10.0 + 100 * 9.0 = 1,900, on the 4th 1,100 + 800 = 1,900, on the 5th 1,200
    // + 800 = 2,000. Cash is 0 from the first point on, because both purchases are booked before
    // the walk starts, even though ABC has no row until the 4th.
    const std::vector<EquityPoint> expected = {
        {"2025-03-03T00:00:00+00:00", 1900.0, 0.0, 1900.0, -100.0},
        {"2025-03-04T00:00:00+00:00", 1900.0, 0.0, 1900.0, -100.0},
        {"2025-03-05T00:00:00+00:00", 2000.0, 0.0, 2000.0, 0.0},
    };
    EXPECT_EQ(r.equity_curve, expected);
    EXPECT_EQ(r.symbols_used, syms({"ABC", "XYZ"}));
    EXPECT_EQ(r.trades_count, 2);

    // A close of 0 leaves no equity on the 4th: that day has no exposure
    // figure (0 / 0), the others are 100.
    const DataMap crash{{"ABC", bars({{"2025-03-03", 10.0, 10.0}, {"2025-03-04", 10.0, 0.0},
                                       {"2025-03-05", 5.0, 5.0}})}};
    const BenchmarkResult z = compute_hold_benchmark(crash, syms({"ABC"}), "2025-03-01", "2025-03-31", 1000.0, c);
    ASSERT_EQ(z.equity_curve.size(), 3u);
    EXPECT_EQ(z.equity_curve[1].equity, 0.0);
    // The average runs over the two days that have a figure. Counting the day without equity as 0
    // would give about 66.67.
    EXPECT_EQ(z.avg_exposure_pct, 100.0);
    // The fall from 1,000 to 0 is the whole peak. The later recovery to 500 does not reduce it.
    EXPECT_EQ(z.max_drawdown_pct, 100.0);
}

TEST(HoldBenchmark, DayCountForTheGrowthRate) {
    // 100 shares are bought at 100.0 and sold at the last close of 121.0, which gives 12,100 in
    // each case with rows, so the cases differ only in the number of days.
    const DataMap data{{"ABC", bars({{"2025-03-03", 100.0, 100.0}, {"2025-03-04", 100.0, 110.0},
                                      {"2025-03-06", 100.0, 121.0}})}};
    BacktestConfig c;
    c.commission_pct_notional = 0.0;
    struct Case {
        const char* start;
        const char* end;
        // Whole days expected between the requested start and end. Where either text cannot be
        // read, it is the span from the first to the last trading date, 3 to 6 March.
        std::int64_t days;
    };
    const Case cases[] = {
        {"2025-03-01", "2025-03-31", 30},
        {"2025-03-01T12:00:00", "2025-03-31T06:00:00", 29},   // whole days, floored
        {"2025-03-31", "2025-03-01", 1},                      // end before start
        {"2025-03-01 junk", "2025-03-31", 3},                 // not ISO-8601: the trading dates
        {"2025-03-01", "2025-03-31xx", 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.start) + " .. " + k.end);
        const BenchmarkResult r = compute_hold_benchmark(data, syms({"ABC"}), k.start, k.end, 10000.0, c);
        // Comparing through string_view compares the characters; == on two char pointers would
        // compare addresses.
        if (std::string_view(k.start) == "2025-03-31") {
            EXPECT_TRUE(r.equity_curve.empty());  // no row in the (empty) range
            continue;
        }
        ASSERT_EQ(r.final_equity, 12100.0);
        // Taking the expected rate from the risk module leaves the day count as the only thing
        // under test: a wrong count gives a different rate.
        EXPECT_EQ(r.cagr_pct, utils::risk::calculate_cagr(10000.0, 12100.0, k.days));
    }
    // An offset on one side only cannot be subtracted.
    EXPECT_THROW(compute_hold_benchmark(data, syms({"ABC"}), "2025-03-01", "2025-03-31T00:00:00+05:00", 10000.0, c),
                 TypeError);
}

// A growth raised to 365 / days beyond a double (7^365 is, 6^365 is not)
// has no rate: the result comes back whole with cagr_pct none, null in
// JSON. 10,000 buys 100 shares at the first open of 100, no fees.
TEST(HoldBenchmark, GrowthTooSteepForARateLeavesTheRateAbsent) {
    BacktestConfig c;
    c.commission_pct_notional = 0.0;
    struct Case {
        const char* name;
        std::vector<Bar> rows;
        const char* end;
        // Start and end on the same day are zero days apart but count as 1, since the exponent 365
        // / days needs a divisor above 0.
        std::int64_t days;
        double final_equity;
        bool has_rate;
    };
    // The limit depends on growth and days together. 49x over two days is 49^182.5, which equals
    // 7^365 and overflows, while over three days it is about 49^121.7 and fits.
    const Case cases[] = {
        {"a thousandfold close in one day", {{"2025-03-03", 100.0, 100'000.0}}, "2025-03-03", 1, 10'000'000.0, false},
        {"7x in one day", {{"2025-03-03", 100.0, 700.0}}, "2025-03-03", 1, 70'000.0, false},
        {"6x in one day", {{"2025-03-03", 100.0, 600.0}}, "2025-03-03", 1, 60'000.0, true},
        {"49x in two days", {{"2025-03-03", 100.0, 100.0}, {"2025-03-04", 100.0, 4'900.0}}, "2025-03-05", 2,
         490'000.0, false},
        {"49x in three days", {{"2025-03-03", 100.0, 100.0}, {"2025-03-04", 100.0, 4'900.0}}, "2025-03-06", 3,
         490'000.0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const DataMap data{{"ABC", bars(k.rows)}};
        const BenchmarkResult r = compute_hold_benchmark(data, syms({"ABC"}), "2025-03-03", k.end, 10'000.0, c);
        EXPECT_EQ(r.final_equity, k.final_equity);
        // Only the growth rate is given up. The total return, the symbols and the trade count must
        // still be filled in.
        EXPECT_EQ(r.total_return_pct, r2((k.final_equity / 10'000.0 - 1.0) * 100.0));
        EXPECT_EQ(r.symbols_used, syms({"ABC"}));
        EXPECT_EQ(r.trades_count, 2);
        EXPECT_EQ(r.cagr_pct.has_value(), k.has_rate);
        if (k.has_rate) {
            EXPECT_EQ(r.cagr_pct, utils::risk::calculate_cagr(10'000.0, k.final_equity, k.days));
        } else {
            // The risk module's own answer for the same figures is its overflow error.
            EXPECT_THROW(utils::risk::calculate_cagr(10'000.0, k.final_equity, k.days), OverflowError);
        }
        EXPECT_EQ(to_json(r)["cagr_pct"].is_null(), !k.has_rate);
    }
}

TEST(HoldBenchmark, MetricsComeFromTheDailyCurve) {
    // Each symbol gets 5,000: 50 shares of ABC at 100.0 and 100 of XYZ at 50.0, with no cash left
    // over.
    const DataMap data{{"ABC", bars({{"2025-03-03", 100.0, 100.0}, {"2025-03-04", 100.0, 90.0},
                                      {"2025-03-05", 90.0, 108.0}})},
                       {"XYZ", bars({{"2025-03-03", 50.0, 50.0}, {"2025-03-05", 50.0, 55.0}})}};
    BacktestConfig c;
    c.commission_pct_notional = 0.0;
    c.liquidate_at_end = false;
    const BenchmarkResult r =
        compute_hold_benchmark(data, syms({"ABC", "XYZ"}), "2025-03-03", "2025-03-05", 10000.0, c);
    std::vector<double> equity;
    for (const EquityPoint& p : r.equity_curve) equity.push_back(p.equity);
    // On the 4th XYZ has no row and keeps its close of 50.0: 50 * 90 + 100 * 50 = 9,500. On the
    // 5th 5,400 + 5,500 = 10,900.
    EXPECT_EQ(equity, (std::vector<double>{10000.0, 9500.0, 10900.0}));
    const auto returns = utils::risk::calculate_returns(equity);
    EXPECT_EQ(r.sharpe_ratio, utils::risk::calculate_sharpe_ratio(returns));
    // The risk module returns a fraction and the result holds a rounded percentage, whereas the
    // Sharpe ratio above is compared without rounding.
    EXPECT_EQ(r.volatility_pct, r2(*utils::risk::calculate_volatility(returns) * 100.0));
    // From 10,000 down to 9,500 is 5 %, reported as a positive number.
    EXPECT_EQ(r.max_drawdown_pct, 5.0);
    EXPECT_EQ(r.total_return_pct, 9.0);
    EXPECT_EQ(r.avg_exposure_pct, 100.0);
    EXPECT_EQ(r.trades_count, 2);
}

TEST(HoldBenchmark, JsonKeysFollowTheRecordOrder) {
    const DataMap data{{"ABC", bars({{"2025-03-03", 100.0, 100.0}})}};
    // NONE has no table and is there to give the skipped list an entry.
    const core::json::Json j =
        to_json(compute_hold_benchmark(data, syms({"ABC", "NONE"}), "2025-03-01", "2025-03-31", 10000.0, detailed()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    // The order is not alphabetical, so this also requires a Json type that keeps keys in the
    // order they were inserted.
    EXPECT_EQ(keys, syms({"total_return_pct", "final_equity", "sharpe_ratio", "max_drawdown_pct", "volatility_pct",
                          "cagr_pct", "equity_curve", "symbols_used", "skipped_symbols", "fee_summary",
                          "trades_count", "avg_exposure_pct"}));
    // One point gives no daily return to build a ratio from. The key must still be present, with
    // null as its value.
    EXPECT_TRUE(j["sharpe_ratio"].is_null());
    EXPECT_EQ(j["skipped_symbols"], core::json::Json::array({"NONE"}));
    std::vector<std::string> point_keys, fee_keys;
    for (const auto& [key, value] : j["equity_curve"][0].items()) point_keys.push_back(key);
    for (const auto& [key, value] : j["fee_summary"].items()) fee_keys.push_back(key);
    EXPECT_EQ(point_keys, syms({"ts", "equity", "cash", "positions_value", "unrealized_pnl"}));
    EXPECT_EQ(fee_keys, syms({"total_commission", "total_cdc_transaction_fees", "total_cgt", "total_cdc_custody_fees",
                              "total_fees"}));
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::hold_benchmark
