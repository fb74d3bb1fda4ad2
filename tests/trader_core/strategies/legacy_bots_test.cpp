/*
 * Pins down the numbers behind a family of scoring strategies, one stage at a time and then end to
 * end. A bar table becomes indicator series, these become 0/1 condition series, the weights turn
 * those into a score between 0 and 1, and a row-by-row walk turns the score into entries (1),
 * exits (-1) and no action (0). Small builders feed each stage hand-made input, so an expected
 * value can be checked on paper without running the stage before it. The table tests then run the
 * whole chain on a computed wave and compare it with its own prefixes. NaN marks a missing value
 * throughout.
 */
#include "norvik/trader_core/strategies/legacy_bots.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::trader_core::strategies::legacy_bots {
namespace {

using core::Column;
using core::ParamMap;
using core::Table;
using core::json::Json;

// A comparison with NaN is false, equality included. The stages use this to let a missing value
// fail a test, and the helpers here need std::isnan to recognise one.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the order of the weight map, so comparing the result with kKeys checks the positions as
// well as the names.
std::vector<std::string> keys_of(const Weights& w) {
    std::vector<std::string> out;
    for (const auto& [k, v] : w) out.push_back(k);
    return out;
}

// Adds in plain floating point. Weights such as 0.1 have no exact binary form, so totals are
// compared with a tolerance of 1e-12 instead of for equality.
double sum_of(const Weights& w) {
    double s = 0.0;
    for (const auto& [k, v] : w) s += v;
    return s;
}

// The order is part of the contract: the weight maps and the condition series are both compared
// with this list position by position. A new condition has to be added here at the same position
// as in the code, and the count of 14 and the totals of 8.6 and 8.3 below change with it.
const std::vector<std::string> kKeys{
    "C_SMA3_gt_SMA20",    "C_SMA20_gt_SMA50",        "C_Ret5d_positive", "C_5d_Positive_Momentum", "MACD_Bullish",
    "StochRSI_Bull",      "C_Volume_gt_250k",        "C_Positive_Volume_Spike", "OBV_Positive",
    "C_ATR_not_too_high", "C_Price_in_range",        "BB_Breakout",      "Gap_Up",                 "C_RSI_Bullish"};

// ---- Construction -------------------------------------------------------------------

TEST(LegacyBotsConstruction, DefaultsAndTheWeightMap) {
    EXPECT_TRUE(TA_AVAILABLE);
    const LegacyBotsMomentumStrategy s;
    EXPECT_EQ(s.class_name(), "LegacyBotsMomentumStrategy");
    EXPECT_EQ(s.symbol, std::nullopt);
    EXPECT_DOUBLE_EQ(s.min_score_norm, 0.45);
    EXPECT_EQ(s.max_hold_days, 5);
    EXPECT_EQ(s.min_history_bars, 60);
    EXPECT_EQ(s.EARLY_EXIT_PCT, 7.0);
    EXPECT_EQ(s.STOP_LOSS, 4.0);
    EXPECT_EQ(keys_of(s.weights), kKeys);
    EXPECT_NEAR(sum_of(s.weights), 8.6, 1e-12);
    EXPECT_EQ(get_weight(s.weights, "BB_Breakout"), 0.1);
    // Reading an unknown key is an error, while set_weight accepts a new key, as the Unknown_Key
    // case further down shows.
    EXPECT_THROW(get_weight(s.weights, "nope"), KeyError);
    EXPECT_FALSE(s.precompute_signals_ok());

    // Each instance owns its map.
    LegacyBotsMomentumStrategy a, b;
    set_weight(a.weights, "Gap_Up", 3.0);
    EXPECT_EQ(get_weight(b.weights, "Gap_Up"), 0.4);
}

TEST(LegacyBotsConstruction, FromNamedParameters) {
    // The threshold is given as the JSON integer 1 and must arrive as the real 1.0, so integers
    // are accepted where a real is expected.
    const LegacyBotsMomentumStrategy s(ParamMap(Json{{"symbol", "HBL"}, {"min_score_norm", 1}, {"max_hold_days", 3}}));
    EXPECT_EQ(s.symbol, "HBL");
    EXPECT_EQ(s.min_score_norm, 1.0);
    EXPECT_EQ(s.max_hold_days, 3);

    // A real hold cap is truncated toward zero, as int() does.
    struct Case {
        double given;
        std::int64_t stored;
    };
    // -2.7 tells truncation from rounding down: truncation gives -2, a floor would give -3.
    // Nothing lifts the result to a minimum, so 0.2 is stored as a cap of 0.
    for (const Case c : {Case{5.9, 5}, Case{-2.7, -2}, Case{0.2, 0}}) {
        const LegacyBotsMomentumStrategy t(ParamMap(Json{{"max_hold_days", c.given}}));
        EXPECT_EQ(t.max_hold_days, c.stored) << c.given;
    }
    // NaN and infinity have no integer value and are told apart by error type. Text is refused
    // even when it reads as a number, like "5", and weights must be a map.
    EXPECT_THROW(LegacyBotsMomentumStrategy(ParamMap(Json{{"max_hold_days", NaN}})), ValueError);
    EXPECT_THROW(LegacyBotsMomentumStrategy(ParamMap(Json{{"max_hold_days", INFINITY}})), OverflowError);
    EXPECT_THROW(LegacyBotsMomentumStrategy(ParamMap(Json{{"max_hold_days", "5"}})), TypeError);
    EXPECT_THROW(LegacyBotsMomentumStrategy(ParamMap(Json{{"min_score_norm", "x"}})), TypeError);
    EXPECT_THROW(LegacyBotsMomentumStrategy(ParamMap(Json{{"weights", 1}})), TypeError);
    // The two presets refuse the threshold and the hold cap by name. The values given here are
    // valid for the base class, so the error comes from the parameter and not from its value.
    EXPECT_THROW(BuyingOnUpStrategy(ParamMap(Json{{"min_score_norm", 0.3}})), TypeError);
    EXPECT_THROW(BuyingOnDownStrategy(ParamMap(Json{{"max_hold_days", 2}})), TypeError);
}

TEST(LegacyBotsConstruction, VariantPresets) {
    struct Case {
        // Held through a pointer to the base class, so class_name() has to report the derived
        // class and the object is not sliced when the Case is copied into the vector.
        std::shared_ptr<LegacyBotsMomentumStrategy> s;
        const char* name;
        double threshold;
        std::int64_t cap;
        double total;
        double early;
        double stop;
    };
    // BuyingOnDownStrategy is the one with its early band (5.0) narrower than its stop loss (5.5).
    // A loss of 5.2 % therefore exits during the holding period but not after it, which the walk
    // tests rely on.
    const std::vector<Case> cases{
        {std::make_shared<BuyingOnUpStrategy>("OGDC"), "BuyingOnUpStrategy", 0.55, 7, 8.6, 7.0, 4.0},
        {std::make_shared<BuyingOnDownStrategy>("OGDC"), "BuyingOnDownStrategy", 0.35, 4, 8.3, 5.0, 5.5},
        {std::make_shared<MLLayerMomentumStrategy>("OGDC"), "MLLayerMomentumStrategy", 0.5, 6, 8.6, 7.0, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.s->class_name(), c.name);
        EXPECT_EQ(c.s->symbol, "OGDC");
        EXPECT_DOUBLE_EQ(c.s->min_score_norm, c.threshold);
        EXPECT_EQ(c.s->max_hold_days, c.cap);
        EXPECT_NEAR(sum_of(c.s->weights), c.total, 1e-12);
        EXPECT_EQ(c.s->EARLY_EXIT_PCT, c.early);
        EXPECT_EQ(c.s->STOP_LOSS, c.stop);
        EXPECT_EQ(c.s->min_history_bars, 60);
        EXPECT_EQ(keys_of(c.s->weights), kKeys);  // changed weights keep their places
    }
    const BuyingOnDownStrategy down;
    const Weights base = default_weights();
    // Compares each weight by position, so a change to any weight other than the three named ones
    // fails. Gap_Up drops from 0.4 to 0.2, and the totals go from 8.6 to 8.3, so the other two
    // changes together take off 0.1.
    for (std::size_t i = 0; i < base.size(); ++i) {
        const std::string& key = base[i].first;
        const double expected = key == "Gap_Up"             ? 0.2
                                : key == "C_Ret5d_positive" ? 0.4
                                : key == "C_Price_in_range" ? 0.6
                                                            : base[i].second;
        EXPECT_EQ(down.weights[i].second, expected) << key;
    }
    EXPECT_EQ(MLLayerMomentumStrategy().learning_rate, 0.1);
    // A JSON null for the symbol means the same as leaving it out, and the integer 2 is widened to
    // a real as in the base class.
    const MLLayerMomentumStrategy ml(ParamMap(Json{{"learning_rate", 2}, {"symbol", nullptr}}));
    EXPECT_EQ(ml.learning_rate, 2.0);
    EXPECT_EQ(ml.symbol, std::nullopt);
}

TEST(LegacyBotsConstruction, ExportTableBuildsEveryClassByName) {
    const ExportTable& table = exports();
    EXPECT_EQ(table.module_path(), "norvik.trader_core.strategies.legacy_bots");
    // The names are compared as a vector, so the order of the export table is fixed too.
    EXPECT_EQ(table.names(), (std::vector<std::string>{"LegacyBotsMomentumStrategy", "BuyingOnUpStrategy",
                                                        "BuyingOnDownStrategy", "MLLayerMomentumStrategy"}));
    for (const StrategyClass& c : table.classes()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.derives_base_strategy);
        EXPECT_FALSE(c.takes_symbols);
        const std::shared_ptr<StrategyObject> obj = c.create(ParamMap(Json{{"symbol", "LUCK"}}));
        EXPECT_EQ(obj->class_name(), c.name);
        // The cast to a reference throws std::bad_cast if a class is exported that does not derive
        // from LegacyBotsMomentumStrategy, so a wrong entry cannot pass unnoticed.
        EXPECT_EQ(dynamic_cast<LegacyBotsMomentumStrategy&>(*obj).symbol, "LUCK");
        // These classes report takes_symbols as false, and passing a symbol list as well must fail
        // instead of being ignored.
        EXPECT_THROW(c.create(ParamMap(), std::vector<std::string>{"LUCK"}), TypeError);
    }
}

// ---- Minimum holding period ------------------------------------------------------------

TEST(LegacyBotsHoldDays, RuleTable) {
    struct Case {
        double rsi, atr_pct;
        bool short_above_long;
        std::int64_t cap;
        std::int64_t expected;
    };
    // A cap of 99 lies far above the longest period in the table, 6, so those rows show the bare
    // rule. RSI 45 and 55 still count as neutral and 44.9 does not; an ATR of 3.99 % counts and
    // 4.0 % does not. At RSI 50 and ATR 3.5 %, the short average above the long one lifts the
    // period from 3 to 5, and an ATR of 2 % lifts it further to 6.
    const std::vector<Case> cases{
        {50, 2.0, true, 99, 6},  {50, 3.5, true, 99, 5},  {50, 3.5, false, 99, 3}, {47, 2.0, true, 99, 5},
        {60, 2.0, true, 99, 6},  {60, 3.5, true, 99, 2},  {50, 4.0, false, 99, 2}, {45, 3.99, false, 99, 3},
        {55, 3.99, false, 99, 3}, {44.9, 2.0, false, 99, 2},
        // The cap wins when smaller, including caps below the base of 2.
        {50, 2.0, true, 4, 4},   {50, 2.0, true, 1, 1},   {60, 3.5, true, 0, 0},   {50, 2.0, true, -3, -3},
        // A missing value makes each test that reads it false.
        {NaN, 2.0, true, 99, 2}, {50, NaN, true, 99, 2},
    };
    for (const Case& c : cases) {
        // The "not above" rows use equal averages, 10 and 10, so they also show that the
        // comparison is strict.
        const double sma_short = c.short_above_long ? 11.0 : 10.0;
        EXPECT_EQ(LegacyBotsMomentumStrategy::_dynamic_hold_days(c.rsi, c.atr_pct, sma_short, 10.0, c.cap), c.expected)
            << "rsi " << c.rsi << " atr " << c.atr_pct << " up " << c.short_above_long << " cap " << c.cap;
    }
    // With a missing short average the trend test is false, but the RSI and ATR test still holds,
    // so the result is 3 as for a flat trend and not the base of 2.
    EXPECT_EQ(LegacyBotsMomentumStrategy::_dynamic_hold_days(50, 2.0, NaN, 10.0, 99), 3);
}

// ---- Indicators ---------------------------------------------------------------------------

void expect_series(const std::vector<double>& got, const std::vector<double>& want, double tol = 1e-9) {
    // The assertion stops this helper before the loop can index past the end of the shorter
    // vector. It leaves only the helper; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // NaN differs from itself and from every number, so a near-comparison could never accept
        // an expected gap. It needs its own branch.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "row " << i << " is " << got[i];
        } else {
            EXPECT_NEAR(got[i], want[i], tol) << "row " << i;
        }
    }
}

TEST(LegacyBotsIndicators, ExponentialMeanSeedsWithTheSimpleMean) {
    // With window 3 the first result is the mean of 1, 2, 3, which is 2 on row 2. The smoothing
    // factor is 2 / (3 + 1) = 0.5, so row 3 gives (4 + 2) / 2 = 3. In the second series the
    // missing row does not count towards the seed, so 1, 2, 3 seed the average on row 3 and the
    // last row gives (5 + 2) / 2 = 3.5.
    expect_series(ta::ema(std::vector<double>{1, 2, 3, 4, 5}, 3), {NaN, NaN, 2, 3, 4});
    // A missing value keeps the average and is missing itself.
    expect_series(ta::ema(std::vector<double>{1, NaN, 2, 3, 5}, 3), {NaN, NaN, NaN, 2, 3.5});
    EXPECT_THROW(ta::ema(std::vector<double>{1.0}, 0), ValueError);
}

TEST(LegacyBotsIndicators, MacdOfARampIsTheConstantLagDifference) {
    // An EMA of n rows lags a unit ramp by (n - 1) / 2 once seeded, so the
    // MACD line is 12.5 - 5.5 = 7 from row 25 and its signal 7 from row 33.
    std::vector<double> ramp(60);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
    // The lags 12.5 and 5.5 belong to windows of 26 and 12. The slow average needs 26 rows, so the
    // line starts on row 25, and a signal window of 9 needs rows 25 to 33. The histogram is the
    // line minus the signal, 7 - 7 = 0, and starts where the signal does.
    const ta::MacdLines m = ta::macd(ramp);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::isnan(m.line[i]), i < 25);
        EXPECT_EQ(std::isnan(m.signal[i]), i < 33);
        EXPECT_EQ(std::isnan(m.histogram[i]), i < 33);
        if (i >= 25) {
            EXPECT_NEAR(m.line[i], 7.0, 1e-9);
        }
        if (i >= 33) {
            EXPECT_NEAR(m.histogram[i], 0.0, 1e-9);
        }
    }
}

// A window of 2 needs two changes, hence three closes, before the first value, so rows 0 and 1 are
// missing. An average loss of zero must not be divided by: with gains it gives 100, and without
// gains there is no value. In the last series the changes around the gap are dropped, which moves
// the seed to row 4.
TEST(LegacyBotsIndicators, WilderRsi) {
    // Window 2: changes +1, -1, +2. Seed averages 0.5 / 0.5 -> 50; then gain
    // (0.5 + 2) / 2 = 1.25, loss 0.5 / 2 = 0.25 -> RS 5 -> 83.33.
    expect_series(ta::rsi(std::vector<double>{1, 2, 1, 3}, 2), {NaN, NaN, 50.0, 100.0 - 100.0 / 6.0});
    // Only gains: 100; no movement at all: undefined.
    expect_series(ta::rsi(std::vector<double>{1, 2, 3, 4}, 2), {NaN, NaN, 100, 100});
    expect_series(ta::rsi(std::vector<double>{5, 5, 5, 5}, 2), {NaN, NaN, NaN, NaN});
    // A missing close skips its two changes: the seed is +1 and -1.
    expect_series(ta::rsi(std::vector<double>{1, 2, NaN, 3, 2}, 2), {NaN, NaN, NaN, NaN, 50.0});
}

TEST(LegacyBotsIndicators, StochasticBollingerAtrObv) {
    const std::vector<double> high{10, 12, 11, 13, 13};
    const std::vector<double> low{8, 9, 9, 10, 13};
    const std::vector<double> close{9, 11, 10, 12, 13};
    // Window 3 for %K and 2 for %D. On row 2 the close of 10 sits at (10 - 8) / (12 - 8) = 50 %,
    // and row 3 gives (12 - 9) / (13 - 9) = 75 %. %D is their mean, 62.5, and so starts one row
    // later.
    const ta::StochasticLines st = ta::stochastic(high, low, close, 3, 2);
    // Row 2: range 12 - 8; row 3: 13 - 9; row 4: 13 - 9.
    expect_series(st.k, {NaN, NaN, 50.0, 75.0, 100.0});
    expect_series(st.d, {NaN, NaN, NaN, 62.5, 87.5});
    // High, low and close are equal, so the range is 0 and %K has no value. It is reported as
    // missing and not as 0 or 50.
    const std::vector<double> flat{5, 5, 5};
    expect_series(ta::stochastic(flat, flat, flat, 2).k, {NaN, NaN, NaN});

    const ta::BollingerBands bb = ta::bollinger(std::vector<double>{1, 2, 3, 3, 3, 3}, 3, 2.0);
    const double dev = std::sqrt(2.0 / 3.0);  // population deviation of 1, 2, 3
    // Row 3 covers 2, 3, 3: the mean is 8/3 and the population variance (4/9 + 1/9 + 1/9) / 3 =
    // 2/9. From row 4 the window holds equal closes, the deviation is 0 and the three lines meet
    // at 3.
    expect_series(bb.middle, {NaN, NaN, 2.0, 8.0 / 3.0, 3.0, 3.0});
    expect_series(bb.upper, {NaN, NaN, 2.0 + 2.0 * dev, 8.0 / 3.0 + 2.0 * std::sqrt(2.0 / 9.0), 3.0, 3.0});
    expect_series(bb.lower, {NaN, NaN, 2.0 - 2.0 * dev, 8.0 / 3.0 - 2.0 * std::sqrt(2.0 / 9.0), 3.0, 3.0});

    // True ranges: 2, max(3, 3, 0) = 3, max(2, 0, 2) = 2, max(3, 3, 0) = 3,
    // max(0, 1, 1) = 1. Window 2: 2.5, then (2.5 + 2) / 2, ...
    expect_series(ta::average_true_range(high, low, close, 2), {NaN, 2.5, 2.25, 2.625, 1.8125});

    // The total starts at 0, not at the first volume. A higher close adds its volume (+2), an
    // equal close adds nothing, a lower close subtracts (-4, giving -2) and the last rise adds 5.
    expect_series(ta::on_balance_volume(std::vector<double>{10, 11, 11, 10, 12}, std::vector<double>{1, 2, 3, 4, 5}),
                  {0, 2, 2, -2, 3});
    // The missing volume blanks its own row but not the running total: 2 is carried over the gap
    // and the last row gives 2 + 4 = 6.
    expect_series(ta::on_balance_volume(std::vector<double>{10, 11, 12, 13}, std::vector<double>{1, 2, NaN, 4}),
                  {0, 2, NaN, 6});
    EXPECT_THROW(ta::on_balance_volume(std::vector<double>{1, 2}, std::vector<double>{1}), ValueError);
}

// ---- Conditions and score ---------------------------------------------------------------------

// n rows with every series missing.
IndicatorSeries blank_series(std::size_t n) {
    // Missing series make each condition false, so a case has to set just the values its own
    // condition reads. A series added to IndicatorSeries must be listed here too, or it stays
    // empty while the others have n rows.
    IndicatorSeries s;
    for (std::vector<double>* v :
         {&s.close, &s.high, &s.low, &s.volume, &s.open_price, &s.sma3, &s.sma20, &s.sma50, &s.rsi, &s.stoch_rsi,
          &s.macd_line, &s.macd_signal, &s.macd_hist, &s.bb_upper, &s.atr, &s.atr_pct, &s.obv, &s.ret5d,
          &s.vol_avg_5d, &s.vol_avg_20d, &s.price_ma50, &s.price_dev, &s.gap_up}) {
        v->assign(n, NaN);
    }
    return s;
}

// Returns the names in series order, so the expected lists in the cases must follow the order of
// kKeys.
std::vector<std::string> holding(const ConditionSeries& c, std::size_t row) {
    std::vector<std::string> out;
    for (const auto& [name, values] : c) {
        if (values[row] == 1) out.push_back(name);
    }
    return out;
}

TEST(LegacyBotsConditions, BoundariesOfEachTest) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*set)(IndicatorSeries&);
        Names expected;
    };
    // The cases set values on and beside each limit, which shows that the limits are exclusive:
    // RSI must lie strictly between 55 and 70, price_dev strictly between -20 and 30, and ret5d
    // must be above 1 for one condition and above 2 for the other. Row 5 is used because OBV looks
    // back five rows.
    const std::vector<Case> cases{
        {"nothing present", [](IndicatorSeries&) {}, {}},
        {"ret5d 1.5", [](IndicatorSeries& s) { s.ret5d[5] = 1.5; }, {"C_Ret5d_positive"}},
        {"ret5d 2.0", [](IndicatorSeries& s) { s.ret5d[5] = 2.0; }, {"C_Ret5d_positive"}},
        {"ret5d 2.1", [](IndicatorSeries& s) { s.ret5d[5] = 2.1; }, {"C_Ret5d_positive", "C_5d_Positive_Momentum"}},
        {"ret5d 1.0", [](IndicatorSeries& s) { s.ret5d[5] = 1.0; }, {}},
        {"rsi 55", [](IndicatorSeries& s) { s.rsi[5] = 55; }, {}},
        {"rsi 70", [](IndicatorSeries& s) { s.rsi[5] = 70; }, {}},
        {"rsi 60", [](IndicatorSeries& s) { s.rsi[5] = 60; }, {"C_RSI_Bullish"}},
        {"price_dev -20", [](IndicatorSeries& s) { s.price_dev[5] = -20; }, {}},
        {"price_dev 30", [](IndicatorSeries& s) { s.price_dev[5] = 30; }, {}},
        {"price_dev 29.9", [](IndicatorSeries& s) { s.price_dev[5] = 29.9; }, {"C_Price_in_range"}},
        {"stoch 80", [](IndicatorSeries& s) { s.stoch_rsi[5] = 80; }, {}},
        {"stoch 80.5", [](IndicatorSeries& s) { s.stoch_rsi[5] = 80.5; }, {"StochRSI_Bull"}},
        {"20-row volume, not 5-row",
         [](IndicatorSeries& s) {
             // The 5-row mean is well above the limit and must not matter. The 20-row mean sits
             // exactly on 250000, which is not enough.
             s.vol_avg_5d[5] = 300000;
             s.vol_avg_20d[5] = 250000;
         },
         {}},
        {"volume spike",
         [](IndicatorSeries& s) {
             // 151 is far below the 20-row mean of 250001, so the spike can hold only if the
             // volume is measured against the 5-row mean of 100.
             s.volume[5] = 151;
             s.vol_avg_5d[5] = 100;
             s.vol_avg_20d[5] = 250001;
         },
         {"C_Volume_gt_250k", "C_Positive_Volume_Spike"}},
        {"obv against five rows earlier",
         [](IndicatorSeries& s) {
             s.obv[0] = 10;
             s.obv[5] = 11;
         },
         {"OBV_Positive"}},
        {"atr as a fraction of the close",
         [](IndicatorSeries& s) {
             // atr_pct stays missing here, so the condition has to divide atr by close itself: 3.9
             // / 100 = 0.039 passes, while 4.0 / 100 = 0.04 in the next case does not.
             s.close[5] = 100;
             s.atr[5] = 3.9;
         },
         {"C_ATR_not_too_high"}},
        {"atr at 4 %",
         [](IndicatorSeries& s) {
             s.close[5] = 100;
             s.atr[5] = 4.0;
         },
         {}},
        {"gap above 2 %", [](IndicatorSeries& s) { s.gap_up[5] = 0.021; }, {"Gap_Up"}},
        {"gap of 2 %", [](IndicatorSeries& s) { s.gap_up[5] = 0.02; }, {}},
        {"band breakout",
         [](IndicatorSeries& s) {
             s.close[5] = 10;
             s.bb_upper[5] = 9.9;
         },
         {"BB_Breakout"}},
        {"averages and macd",
         [](IndicatorSeries& s) {
             s.sma3[5] = 3;
             s.sma20[5] = 2;
             s.sma50[5] = 1;
             // macd_hist is left missing, so MACD_Bullish has to come from comparing the line with
             // its signal.
             s.macd_line[5] = 0.1;
             s.macd_signal[5] = 0.0;
         },
         {"C_SMA3_gt_SMA20", "C_SMA20_gt_SMA50", "MACD_Bullish"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndicatorSeries s = blank_series(6);
        c.set(s);
        const ConditionSeries cond = LegacyBotsMomentumStrategy::conditions(s);
        // Has to stop the test on a wrong count, because the loop below indexes cond with the
        // positions of kKeys.
        ASSERT_EQ(cond.size(), 14U);
        for (std::size_t k = 0; k < kKeys.size(); ++k) EXPECT_EQ(cond[k].first, kKeys[k]);
        EXPECT_EQ(holding(cond, 5), c.expected);
    }
}

// One row per entry of `rows`, each naming the conditions that hold there.
ConditionSeries conditions_holding(const std::vector<std::vector<std::string>>& rows) {
    // Lets the score tests state which conditions hold without building indicators. Names are
    // matched against kKeys, and one that is not in that list is dropped without a message, so a
    // misspelt name shows up only as a lower score.
    ConditionSeries c;
    for (const std::string& key : kKeys) {
        std::vector<std::int64_t> v(rows.size(), 0);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            for (const std::string& name : rows[r]) {
                if (name == key) v[r] = 1;
            }
        }
        c.emplace_back(key, std::move(v));
    }
    return c;
}

TEST(LegacyBotsScore, WorkedExamples) {
    const std::vector<std::string> five{"C_SMA3_gt_SMA20", "C_SMA20_gt_SMA50", "MACD_Bullish", "C_RSI_Bullish",
                                        "C_Ret5d_positive"};
    const LegacyBotsMomentumStrategy base;
    // Three rows: all conditions, five of them, none. The five weigh 4.2, and 4.2 / 8.6 is about
    // 0.488, which lies between the default threshold of 0.45 and the 0.55 of BuyingOnUpStrategy.
    const ScoreSeries s = base.score(conditions_holding({kKeys, five, {}}));
    EXPECT_NEAR(s.total_weight, 8.6, 1e-12);
    EXPECT_NEAR(s.score[0], 8.6, 1e-12);
    EXPECT_EQ(s.score_norm[0], 1.0);
    EXPECT_NEAR(s.score[1], 4.2, 1e-12);
    EXPECT_NEAR(s.score_norm[1], 4.2 / 8.6, 1e-12);
    EXPECT_GE(s.score_norm[1], base.min_score_norm);  // enters at the default 0.45
    EXPECT_EQ(s.score[2], 0.0);

    // The same row does not reach BuyingOnUpStrategy's 0.55 (4.73 in weight units).
    const BuyingOnUpStrategy up;
    EXPECT_LT(up.score(conditions_holding({five})).score_norm[0], up.min_score_norm);

    // BuyingOnDownStrategy: 2.9 / 8.3 stays below 0.35, with Gap_Up 3.1 / 8.3 enters.
    const BuyingOnDownStrategy down;
    // Gap_Up decides this pair. Without it the row reaches about 0.349, just short of 0.35; its
    // lowered weight of 0.2 brings the row to about 0.373.
    const std::vector<std::string> four{"C_SMA3_gt_SMA20", "C_SMA20_gt_SMA50", "C_Price_in_range",
                                        "C_ATR_not_too_high"};
    std::vector<std::string> with_gap = four;
    with_gap.push_back("Gap_Up");
    const ScoreSeries d = down.score(conditions_holding({four, with_gap}));
    EXPECT_NEAR(d.score[0], 2.9, 1e-12);
    EXPECT_NEAR(d.score_norm[0], 2.9 / 8.3, 1e-12);
    EXPECT_LT(d.score_norm[0], down.min_score_norm);
    EXPECT_NEAR(d.score[1], 3.1, 1e-12);
    EXPECT_GE(d.score_norm[1], down.min_score_norm);

    // A weight under a key that names no condition counts only in the total.
    LegacyBotsMomentumStrategy extra;
    // set_weight adds a key that is not there yet. The total grows to 8.6 + 1.4 = 10, so a row
    // with all conditions reaches 0.86 and no longer 1.
    set_weight(extra.weights, "Unknown_Key", 1.4);
    const ScoreSeries e = extra.score(conditions_holding({kKeys, five}));
    EXPECT_NEAR(e.score[0], 8.6, 1e-12);
    EXPECT_NEAR(e.score_norm[0], 8.6 / 10.0, 1e-12);
    EXPECT_NEAR(e.score_norm[1], 4.2 / 10.0, 1e-12);

    // The normalised score is limited to 0..1 (a negative weight, a score
    // above the total).
    LegacyBotsMomentumStrategy odd;
    // After this only two weights differ from zero and the total is -1 + 3 = 2. Row 0 would give
    // -1 / 2 = -0.5 and is raised to 0; row 1 would give 3 / 2 = 1.5 and is lowered to 1.
    for (auto& [k, w] : odd.weights) w = 0.0;
    set_weight(odd.weights, "Gap_Up", -1.0);
    set_weight(odd.weights, "C_RSI_Bullish", 3.0);
    const ScoreSeries o = odd.score(conditions_holding({{"Gap_Up"}, {"C_RSI_Bullish"}, {}}));
    EXPECT_EQ(o.total_weight, 2.0);
    EXPECT_EQ(o.score_norm, (std::vector<double>{0.0, 1.0, 0.0}));
}

// ---- The walk ------------------------------------------------------------------------------------

// A walk fixture: n rows where nothing exits after the minimum holding period
// unless a test sets it up (score high, RSI 50, MACD histogram positive, the
// 20-row mean far below the close).
struct WalkSeries {
    // score_norm starts at 0, below the threshold, so nothing is entered until enter() or a test
    // raises it.
    explicit WalkSeries(std::size_t n)
        : close(n, 100.0), score_norm(n, 0.0), rsi(n, 50.0), atr_pct(n, 1.0), sma3(n, 0.5), sma20(n, 1.0),
          macd_hist(n, 1.0) {}
    // An entry on `row` at `price`, with the score kept high afterwards.
    void enter(std::size_t row, double price) {
        // The score stays at 0.9 to the end, so a falling score cannot cause an exit. It also
        // means that a new entry follows on the row after an exit, which the expected signals
        // below contain.
        for (std::size_t i = row; i < score_norm.size(); ++i) score_norm[i] = 0.9;
        for (std::size_t i = row; i < close.size(); ++i) close[i] = price;
    }
    // The series are passed by position and have the same type, so swapping two of them would
    // still compile. Their order has to match the members of WalkInputs.
    WalkInputs inputs() const { return {close, score_norm, rsi, atr_pct, sma3, sma20, macd_hist}; }
    std::vector<double> close, score_norm, rsi, atr_pct, sma3, sma20, macd_hist;
};

TEST(LegacyBotsWalk, MinimumHoldingPeriodOnlyExitsOnTheEarlyBand) {
    // Entry at row 10 with RSI 50, ATR 3.5 % and sma3 not above sma20: 3 rows.
    LegacyBotsMomentumStrategy s;
    WalkSeries w(16);
    w.enter(10, 100.0);
    // Set on the entry row because the holding period is worked out from the values there. A
    // position opened on row 10 with a period of 3 meets the ladder first on row 13.
    w.atr_pct[10] = 3.5;
    // -4 % would already fire the stop loss, but row 11 lies inside the period, where only a move
    // of 7 % or more counts.
    w.close[11] = 96.0;
    w.close[12] = 95.0;  // -5 %: inside the period, kept
    w.close[13] = 95.0;  // -5 %: ladder, the stop loss at -4 % fires
    const std::vector<std::int64_t> sig = s.walk(w.inputs());
    const std::vector<std::int64_t> want{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 1, 0};
    EXPECT_EQ(sig, want);  // and a new entry on the very next row

    struct Case {
        double price;
        std::int64_t signal;
    };
    // The early band includes its limits: -7 % and +7 % exit on the first row after entry, -6.5 %
    // and +6.9 % do not.
    for (const Case c : {Case{93.0, -1}, Case{107.0, -1}, Case{93.5, 0}, Case{106.9, 0}}) {
        WalkSeries v(13);
        v.enter(10, 100.0);
        v.atr_pct[10] = 3.5;
        v.close[11] = c.price;
        v.close[12] = 100.0;
        EXPECT_EQ(s.walk(v.inputs())[11], c.signal) << c.price;
    }
}

TEST(LegacyBotsWalk, ExitLadderAfterThePeriod) {
    // max_hold_days 1: the ladder applies from the row after entry.
    const LegacyBotsMomentumStrategy s(std::nullopt, 0.45, 1);
    struct Case {
        const char* what;
        double entry;
        void (*set)(WalkSeries&);
        std::int64_t signal;
    };
    // Each case changes one input on row 1, and the signal there shows whether that rung fires.
    // The profit target is the larger of 2.5 % and 0.35 in price; they are equal at an entry of
    // 14. An entry at 10 therefore needs 10.35, since 2.5 % would be just 0.25. The default RSI of
    // 50 sits on its limit and does not exit.
    const std::vector<Case> cases{
        {"nothing holds", 100.0, [](WalkSeries&) {}, 0},
        {"take profit at 2.5 %", 100.0, [](WalkSeries& w) { w.close[1] = 102.5; }, -1},
        {"just below take profit", 100.0, [](WalkSeries& w) { w.close[1] = 102.49; }, 0},
        {"floor of 0.35 below 14", 10.0, [](WalkSeries& w) { w.close[1] = 10.0 + 0.35; }, -1},
        {"10.25 is not enough at 10", 10.0, [](WalkSeries& w) { w.close[1] = 10.25; }, 0},
        {"stop loss", 100.0, [](WalkSeries& w) { w.close[1] = 96.0; }, -1},
        {"above the stop", 100.0, [](WalkSeries& w) { w.close[1] = 96.1; }, 0},
        {"score fell", 100.0, [](WalkSeries& w) { w.score_norm[1] = 0.44; }, -1},
        {"score missing", 100.0, [](WalkSeries& w) { w.score_norm[1] = NaN; }, 0},
        {"rsi below 50", 100.0, [](WalkSeries& w) { w.rsi[1] = 49.9; }, -1},
        {"rsi missing", 100.0, [](WalkSeries& w) { w.rsi[1] = NaN; }, 0},
        {"macd turned", 100.0, [](WalkSeries& w) { w.macd_hist[1] = -0.01; }, -1},
        {"close below sma20", 100.0, [](WalkSeries& w) { w.sma20[1] = 100.5; }, -1},
        {"a close of 0 runs no test", 100.0,
         [](WalkSeries& w) {
             // Either value would otherwise force an exit: a close of 0 is a loss of 100 %, and an
             // RSI of 10 is far below 50. The walk skips the row before looking at them.
             w.close[1] = 0.0;
             w.rsi[1] = 10.0;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WalkSeries w(2);
        w.enter(0, c.entry);
        // Must come after enter(), which overwrites close and score_norm from the entry row on and
        // would undo the change.
        c.set(w);
        const std::vector<std::int64_t> sig = s.walk(w.inputs());
        EXPECT_EQ(sig[0], 1);
        EXPECT_EQ(sig[1], c.signal);
    }
}

TEST(LegacyBotsWalk, PositionStatesAcrossRows) {
    const LegacyBotsMomentumStrategy s(std::nullopt, 0.45, 1);
    {
        // A missing score never enters; a position that never meets a test
        // stays open to the end.
        WalkSeries w(5);
        // Row 2 enters with a score exactly on the threshold, so the limit is inclusive. 0.44
        // stays out, and so does NaN, because the comparison is false.
        w.score_norm = {NaN, 0.44, 0.45, 0.9, 0.9};
        const std::vector<std::int64_t> sig = s.walk(w.inputs());
        EXPECT_EQ(sig, (std::vector<std::int64_t>{0, 0, 1, 0, 0}));
    }
    {
        // A non-positive close keeps the position open; the next row exits.
        WalkSeries w(4);
        // With a close of -1 the RSI of 0 on row 1 is not looked at. Row 2 is back at 100 with the
        // same RSI and exits, and row 3 enters again on the high score.
        w.enter(0, 100.0);
        w.close[1] = -1.0;
        w.rsi[1] = 0.0;
        w.rsi[2] = 0.0;
        const std::vector<std::int64_t> sig = s.walk(w.inputs());
        EXPECT_EQ(sig, (std::vector<std::int64_t>{1, 0, -1, 1}));
    }
    {
        // An entry at a close of 0: every later positive close is an infinite
        // gain, which leaves through the early band.
        const LegacyBotsMomentumStrategy long_hold(std::nullopt, 0.45, 5);
        WalkSeries w(3);
        w.enter(0, 0.0);
        // A close of 0 is skipped as not positive, so the division by the entry price of 0 first
        // happens on row 2.
        w.close[1] = 0.0;
        w.close[2] = 1.0;
        EXPECT_EQ(long_hold.walk(w.inputs()), (std::vector<std::int64_t>{1, 0, -1}));
    }
    WalkSeries bad(3);
    // One series is a row shorter than the others. The walk must refuse the input and not stop at
    // the shortest series.
    bad.rsi.pop_back();
    EXPECT_THROW(s.walk(bad.inputs()), ValueError);
}

TEST(LegacyBotsWalk, BuyingOnDownCapsTheHoldAtFour) {
    // The rule gives 6 (sma3 above sma20, RSI 50, ATR 2 %); the cap makes it 4.
    const BuyingOnDownStrategy down;
    // Builds one position entered on row 0 at 100 and lets the caller choose the closes of rows 1
    // and 4: the first row inside the period and the first row on the ladder under a cap of 4.
    const auto series = [](double row1, double row4) {
        WalkSeries w(6);
        w.enter(0, 100.0);
        // Only the entry row gets the long-hold values; later rows keep sma3 below sma20. The
        // period is fixed on entry, so these later values do not shorten it.
        w.sma3[0] = 2.0;
        w.atr_pct[0] = 2.0;
        w.close[1] = row1;
        // At 94.8 the loss of 5.2 % is beyond the early band of 5 % and still must not exit,
        // because on row 4 the band no longer applies and the stop loss waits for 5.5 %.
        w.close[4] = row4;
        return w;
    };
    // Rows 1-3: only +-5 % exits (the score stays high, so a new entry
    // follows at once).
    EXPECT_EQ(down.walk(series(95.5, 100.0).inputs()), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(down.walk(series(95.0, 100.0).inputs()), (std::vector<std::int64_t>{1, -1, 1, 0, 0, 0}));
    EXPECT_EQ(down.walk(series(105.0, 100.0).inputs()), (std::vector<std::int64_t>{1, -1, 1, 0, 0, 0}));
    // Row 4: the ladder, where -5.2 % is above the -5.5 % stop ...
    EXPECT_EQ(down.walk(series(100.0, 94.8).inputs()), (std::vector<std::int64_t>{1, 0, 0, 0, 0, 0}));
    // ... and -5.6 % fires it.
    EXPECT_EQ(down.walk(series(100.0, 94.4).inputs()), (std::vector<std::int64_t>{1, 0, 0, 0, -1, 1}));
    // The base class would have held 5 rows: -5.2 % on row 4 is inside its
    // early band (+-7 %) and does not exit.
    const LegacyBotsMomentumStrategy base;
    EXPECT_EQ(base.walk(series(100.0, 94.8).inputs())[4], 0);
}

// ---- generate_signals on tables ------------------------------------------------------------------

// Deterministic bars: a rising wave with volume, enough to enter and leave.
Table wave_bars(std::size_t n) {
    // Closes follow a sine wave on a slope of 0.25 per bar, which gives repeated upswings and
    // downswings. High and low are set 0.6 outside open and close, so the bars stay consistent.
    // Volume cycles between 260000 and 620000, above the 250000 limit on each row. With n = 0 the
    // loop is skipped and the table has its columns but no rows.
    std::vector<double> open(n), high(n), low(n), close(n), volume(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        close[i] = 100.0 + 0.25 * t + 8.0 * std::sin(t / 7.0);
        open[i] = i == 0 ? close[0] : close[i - 1] * (1.0 + 0.004 * std::cos(t));
        high[i] = std::max(open[i], close[i]) + 0.6;
        low[i] = std::min(open[i], close[i]) - 0.6;
        volume[i] = 260000.0 + 90000.0 * static_cast<double>((i * 7) % 5);
    }
    // ts is 7 on each row, so the sequence comes from the row order and not from the timestamps.
    return Table{{"ts", Column::ints(std::vector<std::int64_t>(n, 7))},
                 {"open", Column::reals(open)},
                 {"high", Column::reals(high)},
                 {"low", Column::reals(low)},
                 {"close", Column::reals(close)},
                 {"volume", Column::reals(volume)}};
}

TEST(LegacyBotsSignals, RequiredColumnsInOrder) {
    LegacyBotsMomentumStrategy s;
    const Table full = wave_bars(5);
    struct Case {
        std::vector<std::string> drop;
        const char* message;
    };
    // The second case lacks two columns and must name high, the first one missing in the order
    // open, high, low, close, volume.
    const std::vector<Case> cases{
        {{"open"}, "DataFrame must include 'open' column"},
        {{"high", "volume"}, "DataFrame must include 'high' column"},
        {{"low"}, "DataFrame must include 'low' column"},
        {{"close"}, "DataFrame must include 'close' column"},
        {{"volume"}, "DataFrame must include 'volume' column"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, since drop_column changes the table it is called on.
        Table t = full;
        for (const std::string& name : c.drop) t.drop_column(name);
        EXPECT_ERROR(s.generate_signals(t), ValueError, c.message) << c.message;
    }
    // The engine's trade table has no `open`.
    const Table trades{{"ts", Column::ints({1, 2})}, {"price", Column::reals({1, 2})}, {"volume", Column::reals({1, 2})}};
    EXPECT_THROW(s.generate_signal("X", trades), ValueError);
    // Text that is no number fails the conversion.
    Table text = full;
    text.set_column("volume", Column::texts({"1", "2", "x", "4", "5"}));
    EXPECT_THROW(s.generate_signals(text), ValueError);
}

TEST(LegacyBotsSignals, OutputColumnsAndInputUntouched) {
    LegacyBotsMomentumStrategy s;
    Table input = wave_bars(150);
    // An old signal column of text must not leak into the result: the output has to hold integers
    // under that name.
    input.set_column("signal", Column::texts(std::vector<std::string>(150, "old")));
    const Table before = input;
    const Table out = s.generate_signals(input);
    EXPECT_TRUE(input.equals(before));
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"ts", "open", "high", "low", "close", "volume", "signal",
                                                            "score", "score_norm", "gain_pct"}));
    EXPECT_EQ(out.column("signal").kind(), core::ColumnKind::int64);
    EXPECT_TRUE(out.equals(s.generate_signals(input)));  // no state between calls

    const auto sig = out.column("signal").ints();
    const auto score = out.column("score").reals();
    const auto norm = out.column("score_norm").reals();
    const auto gain = out.column("gain_pct").reals();
    const auto close = out.column("close").reals();
    int entries = 0, exits = 0, open = 0;
    for (std::size_t i = 0; i < out.num_rows(); ++i) {
        EXPECT_NEAR(norm[i], score[i] / 8.6, 1e-12);
        // gain_pct is the change from the previous close and not the gain of the open position, so
        // the first row has no value.
        if (i == 0) {
            EXPECT_TRUE(std::isnan(gain[i]));
        } else {
            EXPECT_NEAR(gain[i], (close[i] / close[i - 1] - 1.0) * 100.0, 1e-9);
        }
        // Entries and exits alternate, starting with an entry.
        if (sig[i] == 1) {
            EXPECT_EQ(open, 0) << i;
            open = 1;
            ++entries;
        } else if (sig[i] == -1) {
            EXPECT_EQ(open, 1) << i;
            open = 0;
            ++exits;
        }
    }
    // Makes sure the wave does trade; without a signal the alternation checks in the loop would
    // pass without testing anything.
    EXPECT_GE(entries, 2);
    EXPECT_GE(exits, 1);

    // Tables shorter than the windows are not refused: their indicators are
    // missing, so they score low and never enter.
    for (const std::size_t rows : {0U, 1U, 12U}) {
        const Table short_out = s.generate_signals(wave_bars(rows));
        EXPECT_EQ(short_out.num_rows(), rows);
        EXPECT_EQ(short_out.column_names().back(), "gain_pct");
        for (const std::int64_t v : short_out.column("signal").ints()) EXPECT_EQ(v, 0);
    }
}

TEST(LegacyBotsSignals, PriceServesAsClose) {
    LegacyBotsMomentumStrategy s;
    Table bars = wave_bars(80);
    const Table with_close = s.generate_signals(bars);
    // With price in place of close, the strategy adds a close column to its result, after the
    // input columns and before its own. The caller's table must not gain that column.
    bars.rename_column("close", "price");
    const Table out = s.generate_signals(bars);
    EXPECT_FALSE(bars.has_column("close"));
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"ts", "open", "high", "low", "price", "volume", "close",
                                                            "signal", "score", "score_norm", "gain_pct"}));
    EXPECT_TRUE(out.column("close").equals(out.column("price")));
    for (const char* col : {"signal", "score", "score_norm", "gain_pct"}) {
        EXPECT_TRUE(out.column(col).equals(with_close.column(col))) << col;
    }
}

TEST(LegacyBotsSignals, PerBarAnswerFollowsTheWalkOnEveryPrefix) {
    // The indicators and the walk only look back, so the answer for a table
    // cut after row k is the full result's signal on row k.
    BuyingOnDownStrategy s;
    const Table bars = wave_bars(130);
    const Table full = s.generate_signals(bars);
    const auto sig = full.column("signal").ints();
    int trades = 0;
    // Calls generate_signal on each prefix, so an indicator that read a later row would give a
    // different answer here than in the full run. The last row of the prefix decides the answer.
    for (std::size_t k = 0; k < bars.num_rows(); ++k) {
        const char* want = sig[k] == 1 ? "BUY" : sig[k] == -1 ? "SELL" : "HOLD";
        if (sig[k] != 0) ++trades;
        EXPECT_EQ(s.generate_signal("X", bars.head(k + 1)), want) << "row " << k;
    }
    // Guards against a wave that gives HOLD on each row, where the comparison would show little.
    EXPECT_GE(trades, 2);
}

// ---- adapt_weights ----------------------------------------------------------------------------------

TEST(LegacyBotsAdaptWeights, WorkedExamples) {
    {
        MLLayerMomentumStrategy ml;
        // The last five returns average 0.03, and with the learning rate of 0.1 each weight is
        // multiplied by 1 + 0.1 * 0.03 = 1.003. Had the 9.0 been counted, the factor would be far
        // larger.
        ml.adapt_weights(std::vector<double>{9.0, 0.01, 0.02, 0.03, 0.04, 0.05});  // the 9.0 is too old
        EXPECT_NEAR(get_weight(ml.weights, "C_SMA3_gt_SMA20"), 1.003, 1e-12);
        EXPECT_NEAR(get_weight(ml.weights, "BB_Breakout"), 0.1003, 1e-12);
        EXPECT_EQ(keys_of(ml.weights), kKeys);
        ml.adapt_weights(std::vector<double>{0.01, 0.02, 0.03, 0.04, 0.05});  // compounds
        EXPECT_NEAR(get_weight(ml.weights, "C_SMA3_gt_SMA20"), 1.003 * 1.003, 1e-12);
    }
    {
        MLLayerMomentumStrategy ml;
        // The mean is taken over the values present, so it is -0.05 and not half of that. The
        // factor is 1 - 0.1 * 0.05 = 0.995, which takes 0.9 to 0.8955, while 0.1 is held at the
        // floor of 0.1.
        ml.adapt_weights(std::vector<double>{-0.05, NaN});  // missing entries are dropped
        EXPECT_EQ(get_weight(ml.weights, "BB_Breakout"), 0.1);  // 0.0995 is below the floor
        EXPECT_NEAR(get_weight(ml.weights, "C_SMA20_gt_SMA50"), 0.9 * 0.995, 1e-12);
    }
    {
        MLLayerMomentumStrategy ml;
        // The factor is 1 + 0.1 * -20 = -1, which would turn each weight negative. The floor of
        // 0.1 catches them, whatever they were before.
        ml.adapt_weights(std::vector<double>{-20.0});  // adjustment -1
        for (const auto& [k, w] : ml.weights) EXPECT_EQ(w, 0.1) << k;
        // Every condition now weighs the same: score_norm = conditions held / 14.
        const ScoreSeries s = ml.score(conditions_holding({{"Gap_Up", "BB_Breakout", "C_RSI_Bullish"}}));
        EXPECT_NEAR(s.score_norm[0], 3.0 / 14.0, 1e-12);
    }
    {
        MLLayerMomentumStrategy ml;
        const Weights before = ml.weights;
        // No returns means no change; the mean of an empty list is not formed.
        ml.adapt_weights(std::vector<double>{});
        EXPECT_EQ(ml.weights, before);
        // The window of five is cut before missing values are dropped. It holds only NaN here, so
        // the two returns of 0.5 in front of it must not be pulled in and the weights stay as they
        // are.
        ml.adapt_weights(std::vector<double>{0.5, 0.5, NaN, NaN, NaN, NaN, NaN});
        EXPECT_EQ(ml.weights, before);
    }
}

}  // namespace
}  // namespace norvik::trader_core::strategies::legacy_bots
