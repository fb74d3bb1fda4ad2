/*
 * Checks two mean-reverting templates, one using deviation bands and one using a volume-weighted
 * mean, against small tables whose results can be worked out by hand. A table of closes, bars or
 * trades goes into generate_signals, which returns the input columns followed by the indicator
 * columns and an int64 signal: 1 for a price stretched downwards, -1 for one stretched upwards, 0
 * otherwise. Rows whose window is not yet full, or holds a missing value, have to stay at 0. The
 * closing test covers construction, text form, keyword parameters and the export list.
 */
#include "norvik/trader_core/strategies/reversal.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "template_support.hpp"

namespace norvik::trader_core::strategies::reversal {
namespace {

using core::Column;
using core::ParamMap;
using core::Table;
using core::json::Json;
using norvik::testing::closes;
using norvik::testing::expect_reals;
using norvik::testing::expect_signal;
using norvik::testing::message_of;
using norvik::testing::NaN;
using norvik::testing::reals_of;

// A close equal to a band counts as beyond it, and the upper band takes precedence. With closes 5,
// 5, 5 the deviation is 0 and both bands are 5, so both conditions hold and the sell (-1) wins.
TEST(BollingerReversal, MarksClosesBeyondTheBands) {
    struct Case {
        const char* name;
        std::int64_t period;
        double std_dev;
        std::vector<double> close;
        std::vector<std::int64_t> signal;
    };
    // Signals repeat for as long as the close stays outside: 1, 3, 6, 10 with period 2 and width
    // 0.5 gives upper bands of about 2.71, 5.56 and 9.41, each exceeded. A missing close blanks
    // the windows that contain it, so with period 2 a NaN in row 2 silences rows 2 and 3, and row
    // 4 signals again.
    const std::vector<Case> cases{
        {"jump above the upper band", 6, 2.0, {10, 10, 10, 10, 10, 16}, {0, 0, 0, 0, 0, -1}},
        {"drop below the lower band", 6, 2.0, {10, 10, 10, 10, 10, 4}, {0, 0, 0, 0, 0, 1}},
        {"constant: both bands equal the close", 3, 2.0, {5, 5, 5, 5}, {0, 0, -1, -1}},
        {"inside the bands", 3, 2.0, {1, 2, 3, 2}, {0, 0, 0, 0}},
        {"period 1 has no deviation", 1, 2.0, {1, 5, 2}, {0, 0, 0}},
        // Swapped bands (upper 1, lower 3): the close 3 meets both tests.
        {"negative width", 3, -1.0, {1, 2, 3}, {0, 0, -1}},
        {"consecutive rows beyond", 2, 0.5, {1, 3, 6, 10}, {0, -1, -1, -1}},
        {"missing close", 2, 2.0, {5, 5, NaN, 5, 5}, {0, -1, 0, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Table out =
            BollingerReversalStrategy({.period = c.period, .std_dev = c.std_dev}).generate_signals(closes(c.close));
        EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "ma", "std", "upper", "lower", "signal"}));
        expect_signal(out, c.signal);
    }
    // std_dev is left at its default of 2.0. The mean is 66 / 6 = 11 and the squared deviations
    // sum to 5 * 1 + 25 = 30; dividing by n - 1 = 5 gives 6, so this is the sample deviation. The
    // upper band is 11 + 2 * 2.449 = 15.899, just under the close of 16.
    const Table out = BollingerReversalStrategy({.period = 6}).generate_signals(closes({10, 10, 10, 10, 10, 16}));
    EXPECT_DOUBLE_EQ(reals_of(out, "ma")[5], 11.0);
    EXPECT_DOUBLE_EQ(reals_of(out, "std")[5], std::sqrt(6.0));
    EXPECT_NEAR(reals_of(out, "upper")[5], 15.899, 1e-3);
    // Row 4 has seen five closes, one short of the window of 6, so it has no band yet.
    EXPECT_TRUE(std::isnan(reals_of(out, "upper")[4]));
    // With a single value n - 1 is 0, so the deviation is NaN while the mean is the close itself.
    const Table one = BollingerReversalStrategy({.period = 1}).generate_signals(closes({1, 5}));
    expect_reals(reals_of(one, "ma"), {1, 5});
    expect_reals(reals_of(one, "std"), {NaN, NaN});
}

TEST(BollingerReversal, PriceStandsInForCloseAndChecksColumns) {
    const Table trades{{"ts", Column::ints({1, 2, 3})}, {"price", Column::reals({4, 4, 4})}, {"volume", Column::ints({1, 1, 1})}};
    // The close column is added to the result only, behind the columns already there. The flat
    // price of 4 then meets both bands from the second row on.
    const Table out = BollingerReversalStrategy({.period = 2}).generate_signals(trades);
    EXPECT_EQ(out.column_names(),
              (std::vector<std::string>{"ts", "price", "volume", "close", "ma", "std", "upper", "lower", "signal"}));
    expect_signal(out, {0, -1, -1});
    EXPECT_FALSE(trades.has_column("close"));
    EXPECT_EQ(message_of<ValueError>([] { BollingerReversalStrategy().generate_signals(Table{{"x", Column::reals({1})}}); }),
              "DataFrame must have 'close' or 'price' column");
    EXPECT_EQ(message_of<ValueError>([] { BollingerReversalStrategy({.period = 0}).generate_signals(closes({1})); }),
              "period must be at least 1, got 0");
    // Having no rows is not an error, and the indicator columns are still present.
    const Table empty = BollingerReversalStrategy().generate_signals(closes({}));
    EXPECT_EQ(empty.num_rows(), 0U);
    EXPECT_TRUE(empty.has_column("lower"));
}

Table bars(std::vector<double> close, std::vector<double> volume) {
    return Table{{"close", Column::reals(std::move(close))}, {"volume", Column::reals(std::move(volume))}};
}

TEST(VWAPReversion, DistanceFromTheRollingVwap) {
    struct Case {
        const char* name;
        std::int64_t lookback;
        double threshold_pct;
        std::vector<double> close, volume, vwap;
        std::vector<std::int64_t> signal;
    };
    // The vwap is sum(close * volume) / sum(volume) over the window, and the distance from it is
    // taken in percent. For closes 100, 98 with equal volumes it is 99, and 98 lies 1.01 % below,
    // past 0.8; for 100, 99.5 it is 99.75, and 0.25 % is too little. A window whose volumes sum to
    // 0 has no vwap, hence NaN and no signal.
    const std::vector<Case> cases{
        {"below by more than the threshold", 2, 0.8, {100, 98}, {10, 10}, {NaN, 99}, {0, 1}},
        {"above", 2, 0.8, {98, 100}, {10, 10}, {NaN, 99}, {0, -1}},
        {"within the threshold", 2, 0.8, {100, 99.5}, {1, 1}, {NaN, 99.75}, {0, 0}},
        {"all volumes zero", 2, 0.8, {100, 50, 120}, {0, 0, 5}, {NaN, NaN, 120}, {0, 0, 0}},
        {"negative volume counts as zero", 2, 0.8, {100, 90}, {-10, 10}, {NaN, 90}, {0, 0}},
        {"zero threshold marks the vwap itself", 1, 0.0, {7, 7}, {1, 1}, {7, 7}, {-1, -1}},
        {"the window runs on over every row", 3, 0.8, {10, 10, 10, 13}, {1, 1, 1, 1}, {NaN, NaN, 10, 11}, {0, 0, 0, -1}},
        {"missing volume", 2, 0.8, {10, 10, 10}, {1, NaN, 1}, {NaN, NaN, NaN}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Table input = bars(c.close, c.volume);
        const Table out =
            VWAPReversionStrategy({.lookback = c.lookback, .threshold_pct = c.threshold_pct}).generate_signals(input);
        EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "volume", "vwap", "signal"}));
        // The negative volume case tells clamping from plain summing: -10 and 10 would add up to
        // 0, whereas 0 and 10 give 900 / 10 = 90.
        expect_reals(reals_of(out, "vwap"), c.vwap, 1e-12);
        expect_signal(out, c.signal);
        expect_reals(reals_of(out, "volume"), c.volume);  // kept as given
    }
}

TEST(VWAPReversion, RunsOnTheTradeTableAndNeedsVolume) {
    const Table trades{{"ts", Column::ints({1, 2})}, {"price", Column::reals({100, 98})}, {"volume", Column::ints({10, 10})}};
    const Table out = VWAPReversionStrategy({.lookback = 2}).generate_signals(trades);
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"ts", "price", "volume", "close", "vwap", "signal"}));
    expect_signal(out, {0, 1});
    EXPECT_EQ(VWAPReversionStrategy({.lookback = 2}).generate_signal("HBL", trades), "BUY");

    // Price can replace a missing close, but nothing replaces volume, and volume alone offers no
    // price at all, so the three tables fail with the same message.
    for (const Table& t : {Table{{"close", Column::reals({1})}}, Table{{"price", Column::reals({1})}},
                           Table{{"volume", Column::reals({1})}}}) {
        EXPECT_EQ(message_of<ValueError>([&] { VWAPReversionStrategy().generate_signals(t); }),
                  "DataFrame must include 'close' and 'volume'");
    }
    EXPECT_EQ(message_of<ValueError>([] { VWAPReversionStrategy({.lookback = 0}).generate_signals(bars({1}, {1})); }),
              "lookback must be at least 1, got 0");
}

TEST(ReversalTemplates, ConstructionTextFormAndExports) {
    EXPECT_EQ(BollingerReversalStrategy().min_history_bars, 22);
    // A negative period gets through construction; the range check comes with generate_signals.
    // The history is two bars more than the window (20 gives 22), yet -4 gives 2 and not -2.
    EXPECT_EQ(BollingerReversalStrategy({.period = -4}).min_history_bars, 2);
    EXPECT_EQ(VWAPReversionStrategy().min_history_bars, 32);
    EXPECT_EQ(BollingerReversalStrategy().repr(), "BollingerReversalStrategy(period=20, std_dev=2.0, symbol=None)");
    EXPECT_EQ(VWAPReversionStrategy({.symbol = "HBL"}).repr(),
              "VWAPReversionStrategy(lookback=30, threshold_pct=0.8, symbol='HBL')");
    const VWAPReversionStrategy named(ParamMap(Json{{"lookback", 10}, {"threshold_pct", 1}, {"symbol", "OGDC"}}));
    EXPECT_EQ(named, VWAPReversionStrategy({.lookback = 10, .threshold_pct = 1.0, .symbol = "OGDC"}));
    // An unknown key raises instead of being ignored, so a misspelt parameter cannot silently
    // leave a default in force.
    EXPECT_EQ(message_of<TypeError>([] { BollingerReversalStrategy(ParamMap(Json{{"std", 2.0}})); }),
              "unexpected keyword argument 'std'");
    EXPECT_EQ(message_of<TypeError>([] { BollingerReversalStrategy(ParamMap(Json{{"std_dev", "2"}})); }),
              "parameter 'std_dev' must be a number, not str");

    const ExportTable& t = exports();
    EXPECT_EQ(t.module_path(), "norvik.trader_core.strategies.reversal");
    EXPECT_EQ(t.names(), (std::vector<std::string>{"BollingerReversalStrategy", "VWAPReversionStrategy"}));
    for (const StrategyClass& cls : t.classes()) {
        EXPECT_TRUE(cls.derives_base_strategy);
        EXPECT_EQ(cls.create()->class_name(), cls.name);
    }
}

}  // namespace
}  // namespace norvik::trader_core::strategies::reversal
