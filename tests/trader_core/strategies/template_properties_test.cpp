// Properties every momentum and reversal template keeps: causality (a
// whole-range computation equals the bar-by-bar one), an untouched input, and
// both engine roads (bar history and trade table) served.
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"
#include "template_support.hpp"

namespace norvik::trader_core::strategies {
namespace {

using base::BaseStrategy;
using core::Column;
using core::Table;
using norvik::testing::NaN;

// Holds a factory rather than a strategy, so each test works on fresh objects. The name labels
// failures and also decides which templates are compared exactly across the two roads.
struct Maker {
    const char* name;
    std::function<std::unique_ptr<BaseStrategy>()> make;
};

// Short windows and narrow zones, so that every template signals often.
std::vector<Maker> templates() {
    using namespace momentum;
    using namespace reversal;
    // Most parameter structs are filled by position, so reordering their fields would change these
    // settings without a compile error wherever the types still fit.
    return {
        {"sma", [] { return std::make_unique<SMAMomentumStrategy>(SMAMomentumParams{.ma_period = 5}); }},
        {"dual", [] { return std::make_unique<DualSMAMomentumStrategy>(DualSMAMomentumParams{3, 7}); }},
        {"rsi", [] { return std::make_unique<RSIMomentumStrategy>(RSIMomentumParams{5, 45.0, 55.0}); }},
        {"macd", [] { return std::make_unique<MACDCrossoverStrategy>(MACDCrossoverParams{3, 7, 4}); }},
        {"stochastic", [] { return std::make_unique<StochasticStrategy>(StochasticParams{5, 3, 30.0, 70.0}); }},
        {"williams", [] { return std::make_unique<WilliamsRStrategy>(WilliamsRParams{5, -70.0, -30.0}); }},
        {"cci", [] { return std::make_unique<CCIStrategy>(CCIParams{5, -50.0, 50.0}); }},
        {"atr", [] { return std::make_unique<ATRBreakoutStrategy>(ATRBreakoutParams{3}); }},
        {"obv", [] { return std::make_unique<OBVMomentumStrategy>(OBVMomentumParams{4}); }},
        {"bollinger", [] { return std::make_unique<BollingerReversalStrategy>(BollingerReversalParams{5, 1.0}); }},
        {"vwap", [] { return std::make_unique<VWAPReversionStrategy>(VWAPReversionParams{5, 0.3}); }},
    };
}

// A random walk of bars on a half-rupee grid (so equal values occur) with a
// jump now and then, and a few missing cells when `gaps` is set.
Table bar_history(std::size_t n, bool gaps) {
    // The fixed seed makes runs repeatable with one standard library; the distributions may yield
    // other numbers with another, so no test relies on particular prices.
    std::mt19937 rng(20251020);
    std::uniform_int_distribution<int> step(-3, 3), spread(0, 4), vol(0, 900);
    std::vector<std::int64_t> ts(n), volume(n);
    std::vector<double> open(n), high(n), low(n), close(n);
    double price = 100.0;
    for (std::size_t i = 0; i < n; ++i) {
        open[i] = price;
        // Steps run from -1.5 to 1.5, and rows 11, 34, 57 and so on get 6 more. The floor of 1.0
        // keeps closes positive.
        price = std::max(1.0, price + 0.5 * step(rng) + (i % 23 == 11 ? 6.0 : 0.0));  // a breakout now and then
        close[i] = price;
        // Measuring from the larger and smaller of open and close keeps low <= open, close <= high
        // in each bar; a spread of 0 lets the extremes coincide with them.
        high[i] = std::max(open[i], close[i]) + 0.5 * spread(rng);
        low[i] = std::min(open[i], close[i]) - 0.5 * spread(rng);
        ts[i] = 1'700'000'000 + static_cast<std::int64_t>(60 * i);
        // Rows 5, 22, 39 and so on have no volume, which exercises zero weights in the
        // volume-based templates.
        volume[i] = i % 17 == 5 ? 0 : vol(rng);
    }
    // Gaps are cut after the walk is finished, so NaN does not spread into later prices. For n =
    // 120 the closes of rows 40, 41 and 90, the high of row 60 and the low of row 75 go missing,
    // each far enough in for windows to have filled before.
    if (gaps) {
        for (std::size_t i : {n / 3, n / 3 + 1, 3 * n / 4}) close[i] = NaN;
        high[n / 2] = NaN;
        low[5 * n / 8] = NaN;
    }
    return Table{{"timestamp", Column::ints(ts)},     {"open", Column::reals(open)},
                 {"high", Column::reals(high)},       {"low", Column::reals(low)},
                 {"close", Column::reals(close)},     {"volume", Column::ints(volume)}};
}

// Cells equal, NaN matching NaN.
bool same_cell(const core::Cell& a, const core::Cell& b) {
    const auto* x = std::get_if<double>(&a);
    const auto* y = std::get_if<double>(&b);
    // NaN never equals itself, so without this branch the warm-up rows would count as differences.
    // get_if gives null for cells of another type, which go to the plain comparison.
    if (x && y && std::isnan(*x) && std::isnan(*y)) return true;
    return a == b;
}

TEST(TemplateProperties, WholeRangeEqualsBarByBar) {
    for (const bool gaps : {false, true}) {
        const Table bars = bar_history(120, gaps);
        for (const Maker& m : templates()) {
            SCOPED_TRACE(std::string(m.name) + (gaps ? " with gaps" : ""));
            // One object serves all the prefixes and the full range, so state carried over from
            // one call to the next would show up as a mismatch.
            auto strategy = m.make();
            const Table full = strategy->generate_signals(bars);
            const auto signal = full.column("signal").ints();
            std::size_t trades = 0;
            for (std::size_t k = 0; k < bars.num_rows(); ++k) {
                // The prefix ends at row k, so its last row is computed without any later bar. A
                // template that looked ahead would give another value there than in the full run.
                // Earlier rows need no second look, as each was the last row of its own prefix.
                const Table cut = strategy->generate_signals(bars.head(k + 1));
                ASSERT_EQ(cut.column_names(), full.column_names());
                for (const std::string& name : full.column_names()) {
                    // The match is exact, with no tolerance: a rolling value must not depend on
                    // how many rows follow it, not even in its last digit.
                    ASSERT_TRUE(same_cell(cut.at(k, name), full.at(k, name))) << "column " << name << ", row " << k;
                }
                const std::string answer = strategy->generate_signal("HBL", bars.head(k + 1));
                EXPECT_EQ(answer, signal[k] == 1 ? "BUY" : signal[k] == -1 ? "SELL" : "HOLD") << "row " << k;
                trades += signal[k] != 0;
            }
            // Guards against an empty success: if the signals were all 0, the comparisons above
            // would hold without showing anything about buys and sells.
            EXPECT_GT(trades, 0U) << "the data should make every template trade";
        }
    }
}

TEST(TemplateProperties, InputTableIsNeverModified) {
    const Table bars = bar_history(80, true);
    // The same prices and volumes in trade form, under the names ts and price and without open,
    // high or low.
    const Table trades{{"ts", bars.column("timestamp")}, {"price", bars.column("close")}, {"volume", bars.column("volume")}};
    for (const Table& input : {bars, trades}) {
        for (const Maker& m : templates()) {
            SCOPED_TRACE(m.name);
            const Table before = input;
            const Table out = m.make()->generate_signals(input);
            EXPECT_TRUE(input.equals(before));
            EXPECT_EQ(input.column_names(), before.column_names());
            // Input columns must also reappear unchanged in the result, under their own names,
            // including the missing cells and any zero volumes.
            for (const std::string& name : input.column_names()) {
                EXPECT_TRUE(out.column(name).equals(input.column(name))) << name;
            }
            EXPECT_EQ(out.labels(), input.labels());
        }
    }
}

TEST(TemplateProperties, EveryTemplateServesBothEngineRoads) {
    const Table bars = bar_history(60, false);
    const Table trades{{"ts", bars.column("timestamp")}, {"price", bars.column("close")}, {"volume", bars.column("volume")}};
    for (const Maker& m : templates()) {
        SCOPED_TRACE(m.name);
        auto strategy = m.make();
        const Table from_bars = strategy->generate_signals(bars);
        const Table from_trades = strategy->generate_signals(trades);
        // On a trade table `close` is the price; templates reading high and low
        // see the close there, so only the close-based ones must agree exactly.
        EXPECT_TRUE(from_trades.column("close").equals(trades.column("price")));
        // The names have to match those given in templates(). A new template that reads high or
        // low belongs in this list, or it will be held to equal signals on tables where its inputs
        // differ.
        const bool close_only = std::string(m.name) != "stochastic" && std::string(m.name) != "williams" &&
                                std::string(m.name) != "cci" && std::string(m.name) != "atr";
        if (close_only) {
            EXPECT_TRUE(from_trades.column("signal").equals(from_bars.column("signal")));
        }
        EXPECT_NO_THROW(strategy->generate_signal("HBL", trades));
        // head(0) keeps the columns but no rows, so there is no last bar to answer for, and the
        // answer must be HOLD rather than an error.
        EXPECT_EQ(strategy->generate_signal("HBL", trades.head(0)), "HOLD");
    }
}

}  // namespace
}  // namespace norvik::trader_core::strategies
