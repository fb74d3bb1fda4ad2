/*
 * Checks the momentum strategies by feeding them small tables of prices, and of volumes where
 * needed, then comparing the indicator columns and the signal column they add with known values.
 * In the signal column 1 buys, -1 sells and 0 does neither. A heavier group asks two
 * moving-average strategies for one answer per window of rows and holds it against the answer read
 * from the whole table's signals, so the quick path and the full computation must agree. The tests
 * share helper functions but no mutable state, so they can run in any order. The closing tests
 * cover building by name, text form, equality and the export table.
 */
#include "norvik/trader_core/strategies/momentum.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/series.hpp"
#include "norvik/utils/exceptions.hpp"
#include "template_support.hpp"

namespace norvik::trader_core::strategies::momentum {
namespace {

using base::BaseStrategy;
using core::Column;
using core::ParamMap;
using core::Table;
using core::json::Json;
using norvik::testing::closes;
using norvik::testing::expect_reals;
using norvik::testing::expect_signal;
using norvik::testing::ints_of;
using norvik::testing::message_of;
using norvik::testing::NaN;
using norvik::testing::reals_of;

// Lets expected means be written as sums over three, such as 7 * third for (2 + 3 + 2) / 3. The
// rounding can differ in the last bits from the strategy's own division, hence the 1e-12 tolerance
// where it is used.
constexpr double third = 1.0 / 3.0;

// ---- SMA momentum ---------------------------------------------------------------------

TEST(SMAMomentum, CrossingStateSignalsOnlyOnChanges) {
    struct Case {
        std::int64_t period;
        std::vector<double> close, ma;
        std::vector<std::int64_t> signal;
    };
    // In the first case the close is above its mean on row 2 (3 against 2), which buys, and below
    // it on row 3 (2 against 7/3), which sells. Row 4 stays below and so gives 0. The mean needs a
    // full window, so the first period - 1 rows are NaN and count as neither above nor below.
    const std::vector<Case> cases{
        {3, {1, 2, 3, 2, 1, 2, 3, 3}, {NaN, NaN, 2, 7 * third, 2, 5 * third, 2, 8 * third}, {0, 0, 1, -1, 0, 1, 0, 0}},
        // A close equal to its mean resets the state; the next row above buys.
        {2, {1, 3, 3, 4}, {NaN, 2, 3, 3.5}, {0, 1, 0, 1}},
        // A missing close blanks the mean on its row and the next period - 1.
        {2, {1, 2, NaN, 4, 5, 6}, {NaN, 1.5, NaN, NaN, 4.5, 5.5}, {0, 1, 0, 0, 1, 0}},
        {5, {1, 2, 3}, {NaN, NaN, NaN}, {0, 0, 0}},
        {3, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SMAMomentumStrategy s({.ma_period = c.period});
        const Table out = s.generate_signals(closes(c.close));
        EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "ma", "signal"}));
        expect_reals(reals_of(out, "ma"), c.ma, 1e-12);
        expect_signal(out, c.signal);
    }
}

// The close column is added after the columns already there, as a copy of price, and ts is carried
// through. With period 2 the means are NaN, 1.5 and 2.5, so the price first stands above its mean
// on row 1 and the signal is not repeated on row 2.
TEST(SMAMomentum, PriceStandsInForCloseAndInputIsUntouched) {
    const Table trades{{"ts", Column::ints({1, 2, 3})}, {"price", Column::reals({1, 2, 3})}};
    // Taken before the call, so that a write through to the caller's table would show up in the
    // comparison below.
    const Table before = trades;
    const Table out = SMAMomentumStrategy({.ma_period = 2}).generate_signals(trades);
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"ts", "price", "close", "ma", "signal"}));
    EXPECT_TRUE(out.column("close").equals(trades.column("price")));
    EXPECT_TRUE(trades.equals(before));
    expect_signal(out, {0, 1, 0});
}

TEST(SMAMomentum, ScratchAndOwnColumnsOfTheInput) {
    // The input already uses the names the strategy writes. Its ma is even text, which shows that
    // the old column is replaced whole and not read.
    const Table input{{"ma", Column::texts({"x", "y"})},
                      {"close", Column::reals({1, 2})},
                      {"signal_change", Column::reals({7, 7})},
                      {"signal", Column::reals({9, 9})}};
    const Table out = SMAMomentumStrategy({.ma_period = 1}).generate_signals(input);
    // An existing ma keeps its place in front and only its contents change, while signal_change is
    // dropped from the result even though the caller supplied it.
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"ma", "close", "signal"}));
    expect_reals(reals_of(out, "ma"), {1, 2});
    // With period 1 each mean is the close itself, so the state is never above or below and the 9s
    // of the old signal column give way to zeros.
    expect_signal(out, {0, 0});
}

TEST(SMAMomentum, DefaultsAndWindowChecks) {
    const SMAMomentumStrategy s;
    EXPECT_EQ(s.ma_period, 20);
    EXPECT_EQ(s.symbol, std::nullopt);
    // The history need is the period plus two: 20 + 2.
    EXPECT_EQ(s.min_history_bars, 22);
    // A bad period is accepted at construction and refused only when signals are asked for. Until
    // then it counts as zero in the history need, which gives 0 + 2 and not -5 + 2.
    SMAMomentumStrategy negative({.ma_period = -5});
    EXPECT_EQ(negative.min_history_bars, 2);
    EXPECT_EQ(message_of<ValueError>([&] { negative.generate_signals(closes({1, 2})); }),
              "ma_period must be at least 1, got -5");
    EXPECT_EQ(message_of<ValueError>([] { SMAMomentumStrategy().generate_signals(Table{{"open", Column::reals({1})}}); }),
              "DataFrame must have 'close' or 'price' column");
}

// ---- Dual SMA and MACD -------------------------------------------------------------------

TEST(DualSMAMomentum, FastOverSlowCrossingState) {
    const Table out = DualSMAMomentumStrategy({.fast_period = 2, .slow_period = 3})
                          .generate_signals(closes({1, 2, 3, 2, 1, 2, 3}));
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "fast_ma", "slow_ma", "signal"}));
    expect_reals(reals_of(out, "fast_ma"), {NaN, 1.5, 2.5, 2.5, 1.5, 1.5, 2.5});
    expect_reals(reals_of(out, "slow_ma"), {NaN, NaN, 2, 7 * third, 2, 5 * third, 2}, 1e-12);
    // Row 2 is the first with both means, 2.5 over 2, and buys at once without needing an earlier
    // row below. Row 3 still has 2.5 over 7/3, so nothing changes; row 4 has 1.5 under 2 and
    // sells.
    expect_signal(out, {0, 0, 1, 0, -1, 0, 1});

    const Table flat = DualSMAMomentumStrategy({.fast_period = 2, .slow_period = 3}).generate_signals(closes({4, 4, 4, 4}));
    // Equal means are neither above nor below, so a flat price never trades.
    expect_signal(flat, {0, 0, 0, 0});
    // A missing close blanks both means for their windows; the first row with
    // both means back signals again.
    const Table gap = DualSMAMomentumStrategy({.fast_period = 1, .slow_period = 2})
                          .generate_signals(closes({1, 2, 3, NaN, 5, 6, 7}));
    // The slow means are NaN, 1.5, 2.5, NaN, NaN, 5.5, 6.5. Row 3 drops from above to undefined
    // without selling, and row 5, with 6 over 5.5, buys a second time although no sell came
    // between.
    expect_signal(gap, {0, 1, 0, 0, 0, 1, 0});
}

// The per-bar answer of the two crossing templates is computed from the last
// rows' windows only; it must equal the answer read from the whole table's
// signals (BaseStrategy::generate_signal) for every window of rows a caller
// may hand in: cut anywhere, shorter than the period or just long enough, on
// and off the paisa grid, with missing and infinite cells, and with values
// far apart in magnitude.
std::string answer_or_error(const std::function<std::string()>& ask) {
    // Turning a failure into text lets two calls be compared even when both throw: they must then
    // fail with the same message, not merely both fail.
    try {
        return ask();
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

std::vector<std::vector<double>> crossing_series() {
    // The fixed seed makes a failure repeatable with the same standard library. The distributions
    // may give other numbers in another library, so the tests rely on the two paths agreeing and
    // not on particular prices.
    std::mt19937_64 rng(41);
    std::uniform_int_distribution<int> step(-4, 4), pick(0, 19);
    std::vector<std::vector<double>> out(5, std::vector<double>(160));
    long paisa = 10'000;
    for (std::size_t i = 0; i < 160; ++i) {
        // The walk is kept in whole paisa so that rounding does not build up. In 160 steps of at
        // most 4 it can move 640 from its start of 10,000, so the prices stay between 93.60 and
        // 106.40 and the floor of 100 is not reached at this length.
        paisa = std::max(100L, paisa + step(rng));
        const double grid = static_cast<double>(paisa) / 100.0;
        out[0][i] = grid;                                   // two-decimal prices
        out[1][i] = grid / 3.0;                             // off the grid
        out[2][i] = i % 9 < 4 ? 50.0 : 50.0 + 0.01 * (i % 3);  // long equal runs: means equal to the close
        // One draw serves both series below, so their odd cells fall on related rows. It is taken
        // for each row whatever the outcome, which keeps the walk in step with the generator.
        const int r = pick(rng);
        // About one row in twenty is missing and one in twenty infinite. The sign of the infinity
        // follows the row's parity, so a window can hold both signs, whose sum is NaN.
        out[3][i] = r == 0 ? NaN : r == 1 ? (i % 2 ? INFINITY : -INFINITY) : grid / 7.0;
        // Draws 0 to 2 scale a price near 100 up to about 1e292 and draws 3 to 5 shrink it to
        // about 1e-288. A running sum that adds a huge cell and later subtracts it would lose the
        // ordinary prices beside it.
        out[4][i] = r < 3 ? grid * 1e290 : r < 6 ? grid * 1e-290 : grid;  // beyond one 128-bit sum
    }
    return out;
}

TEST(MovingAverageTemplates, PerBarAnswerFromTheLastWindowsEqualsTheWholeTable) {
    std::vector<std::unique_ptr<BaseStrategy>> strategies;
    for (std::int64_t p : {1, 2, 5, 20}) strategies.push_back(std::make_unique<SMAMomentumStrategy>(SMAMomentumParams{p}));
    strategies.push_back(std::make_unique<DualSMAMomentumStrategy>(DualSMAMomentumParams{1, 2}));
    strategies.push_back(std::make_unique<DualSMAMomentumStrategy>(DualSMAMomentumParams{3, 7}));
    // Starts from valid periods because the constructor refuses a fast period that is not below
    // the slow one. Once changed to 9 against 7 the fast window is the longer, so a quick path
    // that took only as many rows as the slow period needs would answer wrongly.
    auto swapped = std::make_unique<DualSMAMomentumStrategy>(DualSMAMomentumParams{3, 7});
    swapped->fast_period = 9;  // fields changed after construction are not rechecked
    strategies.push_back(std::move(swapped));

    std::size_t compared = 0, trades = 0;
    const std::vector<std::vector<double>> all = crossing_series();
    for (std::size_t kind = 0; kind < all.size(); ++kind) {
        const Table history = closes(all[kind]);
        for (const auto& strategy : strategies) {
            SCOPED_TRACE(strategy->repr() + ", series " + std::to_string(kind));
            for (std::size_t begin : {0UL, 1UL, 7UL, 58UL}) {
                // The end moves one row at a time, so windows of a single row, shorter than the
                // period, exactly long enough and longer all occur. The four starts give 160 + 159
                // + 153 + 102 = 574 windows for each pairing of series and strategy.
                for (std::size_t end = begin + 1; end <= history.num_rows(); ++end) {
                    const Table window = history.slice(begin, end);
                    const std::string fast = strategy->generate_signal("HBL", window);
                    // Naming the base class in the call skips the virtual override and runs the
                    // whole-table version on the same object. An ASSERT stops at the first
                    // mismatch, as one fault would otherwise be reported thousands of times.
                    ASSERT_EQ(fast, strategy->BaseStrategy::generate_signal("HBL", window))
                        << "rows " << begin << " to " << end;
                    // on_data's answer, without the text, is the same.
                    ASSERT_EQ(BaseStrategy::answer_text(strategy->answer("HBL", window)), fast)
                        << "rows " << begin << " to " << end;
                    ++compared;
                    trades += fast != "HOLD";
                }
            }
        }
    }
    // Agreement would prove little if nearly all answers were HOLD. Five series, seven strategies
    // and 574 windows make 20,090 comparisons, so more than 401 of them must be trades.
    EXPECT_GT(trades, compared / 50) << "the series should cross often";

    // Other inputs: the price column, closes not held as reals (the whole
    // table's conversion, with its failure), no column, bad periods.
    const std::vector<double> walk(all[0].begin(), all[0].begin() + 40);
    std::vector<std::int64_t> whole;
    std::vector<std::string> text;
    // The first 40 prices lie between 98.40 and 101.60, so cutting off the decimals leaves whole
    // numbers from 98 to 101 with many equal neighbours.
    for (double v : walk) {
        whole.push_back(static_cast<std::int64_t>(v));
        text.push_back(std::to_string(v));
    }
    // One unreadable cell near the start is outside the last window of a short period. The quick
    // path must still fail as the whole-table conversion does, and not answer from the readable
    // rows at the end.
    text[3] = "n/a";
    const std::vector<Table> inputs{
        Table{{"price", Column::reals(walk)}},
        Table{{"close", Column::ints(whole)}},
        Table{{"close", Column::texts(text)}},
        Table{{"open", Column::reals(walk)}},
        Table{{"close", Column::reals({})}},
    };
    // Added only now because these two throw whenever they are asked, which would have ended the
    // loops above. Both pass construction: -1 is below 3, and the lower limit is checked later.
    strategies.push_back(std::make_unique<SMAMomentumStrategy>(SMAMomentumParams{0}));
    strategies.push_back(std::make_unique<DualSMAMomentumStrategy>(DualSMAMomentumParams{-1, 3}));
    for (const Table& input : inputs) {
        for (const auto& strategy : strategies) {
            SCOPED_TRACE(strategy->repr() + " on " + input.column_names().front());
            // Both sides run on the same object and input, so answers and failures alike must
            // match. The second check repeats this for the answer that carries no text.
            EXPECT_EQ(answer_or_error([&] { return strategy->generate_signal("HBL", input); }),
                      answer_or_error([&] { return strategy->BaseStrategy::generate_signal("HBL", input); }));
            EXPECT_EQ(answer_or_error(
                          [&] { return std::string(BaseStrategy::answer_text(strategy->answer("HBL", input))); }),
                      answer_or_error([&] { return strategy->BaseStrategy::generate_signal("HBL", input); }));
        }
    }
    // The strategy at the back has a bad fast period and this input has no usable column, yet the
    // column is what gets reported. The column check therefore comes before the period check; the
    // next case, with a price column, reaches the period.
    EXPECT_EQ(answer_or_error([&] { return strategies.back()->generate_signal("HBL", inputs[3]); }),
              "error: DataFrame must have 'close' or 'price' column");
    EXPECT_EQ(answer_or_error([&] { return strategies.back()->generate_signal("HBL", inputs[0]); }),
              "error: fast_period must be at least 1, got -1");
}

// A class derived from a template that brings signals of its own is asked bar
// by bar through them, not through the template's last-window shortcut.
template <class Template>
class InvertedSignals : public Template {
public:
    using Template::Template;
    Table generate_signals(const Table& historical_data) override {
        Table df = Template::generate_signals(historical_data);
        const auto ints = df.column("signal").ints();
        // The signals are copied out because the column is replaced afterwards. Negating swaps
        // buys and sells and leaves 0 as it is, so the derived class disagrees with its template
        // on exactly the rows that trade.
        std::vector<std::int64_t> signal(ints.begin(), ints.end());
        for (std::int64_t& s : signal) s = -s;
        df.set_column("signal", Column::ints(std::move(signal)));
        return df;
    }
};

TEST(MovingAverageTemplates, ADerivedClassWithItsOwnSignalsIsAskedThroughThem) {
    InvertedSignals<SMAMomentumStrategy> sma(SMAMomentumParams{3});
    InvertedSignals<DualSMAMomentumStrategy> dual(DualSMAMomentumParams{2, 4});
    const SMAMomentumStrategy plain_sma(SMAMomentumParams{3});
    const Table history = closes(crossing_series()[0]);
    std::size_t opposite = 0;
    for (std::size_t end = 1; end <= history.num_rows(); ++end) {
        const Table window = history.slice(0, end);
        // The two objects have different types, so the list is spelled out as base pointers to let
        // one loop body test both through virtual calls.
        for (BaseStrategy* strategy : std::initializer_list<BaseStrategy*>{&sma, &dual}) {
            // The base version reads the overridden signals, so a shortcut that still used the
            // template's own means would return BUY where SELL is expected.
            ASSERT_EQ(strategy->generate_signal("HBL", window), strategy->BaseStrategy::generate_signal("HBL", window))
                << strategy->repr() << ", rows 0 to " << end;
            ASSERT_EQ(BaseStrategy::answer_text(strategy->answer("HBL", window)),
                      strategy->BaseStrategy::generate_signal("HBL", window))
                << strategy->repr() << ", rows 0 to " << end;
        }
        const std::string mine = sma.generate_signal("HBL", window);
        // A new copy answers each window, so the const original stays as it was constructed.
        // Slices start at row 0 and grow, which lets the last row visit each bar of the series
        // once.
        const std::string template_answer = SMAMomentumStrategy(plain_sma).generate_signal("HBL", window);
        opposite += (mine == "BUY" && template_answer == "SELL") || (mine == "SELL" && template_answer == "BUY");
    }
    // Guards the loop against passing for nothing: with only HOLD answers, the inverted and the
    // plain signals could not be told apart.
    EXPECT_GT(opposite, 0u) << "the inverted class should answer against the template somewhere";
}

TEST(MovingAverageTemplates, ConstructionChecksAndHistoryNeeds) {
    // Equal periods are refused too, since both means would be the same and could never cross. In
    // the next check 30 is compared with the default slow period of 26.
    EXPECT_EQ(message_of<ValueError>([] { DualSMAMomentumStrategy({.fast_period = 26, .slow_period = 26}); }),
              "fast_period must be < slow_period");
    EXPECT_EQ(message_of<ValueError>([] { MACDCrossoverStrategy({.fast_period = 30}); }),
              "fast_period must be < slow_period");
    // The dual average needs its slow period plus two, 26 + 2, while the MACD needs the slow and
    // signal periods together, 26 + 9.
    EXPECT_EQ(DualSMAMomentumStrategy().min_history_bars, 28);
    EXPECT_EQ(MACDCrossoverStrategy().min_history_bars, 35);
    // The constructor compares only fast with slow, so a signal period of 0 gets through, adds
    // nothing to the history need and is refused when signals are asked for.
    MACDCrossoverStrategy zero({.signal_period = 0});
    EXPECT_EQ(zero.min_history_bars, 26);
    EXPECT_EQ(message_of<ValueError>([&] { zero.generate_signals(closes({1, 2})); }),
              "signal_period must be at least 1, got 0");
    EXPECT_EQ(message_of<ValueError>(
                  [] { MACDCrossoverStrategy().generate_signals(Table{{"open", Column::reals({1})}}); }),
              "DataFrame must include 'close' column for MACD strategy");
}

TEST(MACDCrossover, CrossingOfTheSignalLine) {
    struct Case {
        MACDCrossoverParams params;
        std::vector<double> close;
        std::vector<std::int64_t> signal;
    };
    // The means start at the first close, so row 0 has a MACD and signal line of 0 and gives no
    // signal. One step up lifts the MACD at once while its signal line lags, which buys on row 1.
    // With a signal period of 1 the line equals the MACD and never crosses it.
    const std::vector<Case> cases{
        {{}, {10, 11}, {0, 1}},
        {{}, {10, 9}, {0, -1}},
        {{}, {10}, {0}},
        {{.signal_period = 1}, {10, 12, 9, 15, 3}, {0, 0, 0, 0, 0}},
        {{}, {5, 5, 5, 5}, {0, 0, 0, 0}},
        {{.fast_period = 2, .slow_period = 4, .signal_period = 2}, {10, 11, 12, 11, 10, 10, 11}, {0, 1, 0, -1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const Table out = MACDCrossoverStrategy(c.params).generate_signals(closes(c.close));
        expect_signal(out, c.signal);
    }
    const Table out = MACDCrossoverStrategy({.fast_period = 2, .slow_period = 4, .signal_period = 2})
                          .generate_signals(closes({10, 11, 12, 11, 10, 10, 11}));
    EXPECT_EQ(out.column_names(),
              (std::vector<std::string>{"close", "ema_fast", "ema_slow", "macd", "macd_signal", "signal"}));
    // With periods 2 and 4 the weights are 2/3 and 2/5. On row 1 the fast mean is 10 + 2/3 and the
    // slow 10 + 2/5, a MACD of 0.2667; the signal line takes 2/3 of that, 0.1778. The expected
    // values are rounded to four decimals, hence the wide tolerance.
    expect_reals(reals_of(out, "macd"), {0, 0.2667, 0.5156, 0.1612, -0.2193, -0.2370, 0.0894}, 1e-4);
    expect_reals(reals_of(out, "macd_signal"), {0, 0.1778, 0.4030, 0.2418, -0.0656, -0.1798, -0.0004}, 1e-4);
}

TEST(MACDCrossover, MissingCloseRepeatsTheMeans) {
    const Table out = MACDCrossoverStrategy({.fast_period = 2, .slow_period = 4, .signal_period = 2})
                          .generate_signals(closes({10, 11, NaN, 12}));
    const auto macd = reals_of(out, "macd");
    // A missing close leaves both means where they were, so their difference repeats exactly. This
    // is unlike the simple averages, which go blank until the gap has left their window.
    EXPECT_EQ(macd[2], macd[1]);
    EXPECT_EQ(reals_of(out, "ema_fast")[2], reals_of(out, "ema_fast")[1]);
    // The signal line sees the repeated MACD as an ordinary value and keeps closing in on it, from
    // 0.1778 to about 0.2370, so no gap appears there.
    EXPECT_FALSE(std::isnan(reals_of(out, "macd_signal")[2]));
}

// ---- RSI -----------------------------------------------------------------------------------

TEST(RSIMomentum, SmoothedRsiAndThresholdCrossings) {
    struct Case {
        RSIMomentumParams params;
        std::vector<double> close, rsi;
        std::vector<std::int64_t> signal;
    };
    // In the first case each new change weighs one half. After two falls the average gain is 0 and
    // the loss 1; the rise on row 3 makes both 0.5, an RSI of 50, which climbs out past 30 and
    // buys. Going above 70 on row 4 gives nothing; dropping back from 87.5 to 43.75 sells. With no
    // losses at all the ratio is undefined and the value is 50.
    const std::vector<Case> cases{
        {{.period = 2}, {10, 9, 8, 9, 10, 11, 10}, {50, 0, 0, 50, 75, 87.5, 43.75}, {0, 0, 0, 1, 0, 0, -1}},
        {{}, {1, 2, 3, 4, 5}, {50, 50, 50, 50, 50}, {0, 0, 0, 0, 0}},
        {{}, {5, 4, 3, 2, 1}, {50, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {{}, {7, 7, 7}, {50, 50, 50}, {0, 0, 0}},
        // 50 on the second row (not 100), so the third row's rise buys.
        {{.period = 2, .lower_threshold = 55, .upper_threshold = 80}, {10, 12, 11}, {50, 50, 200.0 / 3}, {0, 0, 1}},
        // Two missing changes: the means repeat, then the gap rule weights the
        // next change by alpha against 0.5^3 (gain 0.8, loss 0.2).
        {{.period = 2}, {10, 9, NaN, 11, 12}, {50, 0, 0, 0, 80}, {0, 0, 0, 0, 1}},
        {{}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const Table out = RSIMomentumStrategy(c.params).generate_signals(closes(c.close));
        EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "rsi", "signal"}));
        expect_reals(reals_of(out, "rsi"), c.rsi, 1e-12);
        expect_signal(out, c.signal);
    }
}

// Rebuilds the RSI from the general exponential mean and demands identical doubles, so the
// strategy must do its arithmetic in an equivalent order and not merely come close.
TEST(RSIMomentum, AgreesWithTheSeriesExponentialMeans) {
    // A walk with repeats, gaps and a leading missing close.
    std::vector<double> close{NaN, 10, 10.5, 10.5, 10, NaN, NaN, 11, 12, 12, 11.5, NaN, 11, 13, 12.5, 12.5, 12.5};
    // Adds 0 to 3 in quarters and takes away 0 to 3 in halves, giving prices from 9 to 15. These
    // are exact in binary, so their differences carry no rounding, and the pattern is the same on
    // each run.
    for (int i = 0; i < 200; ++i) close.push_back(12 + ((i * 7919) % 13) * 0.25 - ((i * 104729) % 7) * 0.5);
    for (std::int64_t period : {1, 3, 14}) {
        // Row 0 has no change and stays NaN. A missing close spoils two changes, the one into it
        // and the one out of it, and both must stay NaN for the mean to treat them as gaps and not
        // as zeros.
        std::vector<double> gain(close.size(), NaN), loss(close.size(), NaN);
        for (std::size_t i = 1; i < close.size(); ++i) {
            const double change = close[i] - close[i - 1];
            if (std::isnan(change)) continue;
            gain[i] = change > 0 ? change : 0.0;
            loss[i] = change < 0 ? -change : 0.0;
        }
        const auto avg_gain = core::series::ewm_mean(gain, 1.0 / static_cast<double>(period));
        const auto avg_loss = core::series::ewm_mean(loss, 1.0 / static_cast<double>(period));
        std::vector<double> want(close.size());
        for (std::size_t i = 0; i < close.size(); ++i) {
            // A zero average loss is turned into NaN before dividing, which then falls through to
            // 50 below. A plain division would give infinity and an RSI of 100.
            const double ratio = avg_loss[i] == 0.0 ? NaN : avg_gain[i] / avg_loss[i];
            const double rsi = 100.0 - 100.0 / (1.0 + ratio);
            want[i] = std::isnan(rsi) ? 50.0 : rsi;
        }
        const Table out = RSIMomentumStrategy({.period = period}).generate_signals(closes(close));
        // Missing values were replaced by 50 on both sides, so comparing whole vectors works; a
        // NaN left in either would make equal results look different.
        EXPECT_EQ(reals_of(out, "rsi"), want) << "period " << period;
    }
}

TEST(RSIMomentum, ThresholdOrderIsCheckedAtConstruction) {
    // Raising the lower threshold to the default upper one of 70 makes them equal, which is
    // refused just as a reversed pair is.
    EXPECT_EQ(message_of<ValueError>([] { RSIMomentumStrategy({.lower_threshold = 70.0}); }),
              "lower_threshold must be < upper_threshold");
    const RSIMomentumStrategy ok({.lower_threshold = 20.0, .upper_threshold = 80.0});
    EXPECT_EQ(ok.min_history_bars, 16);
    EXPECT_EQ(message_of<ValueError>([] { RSIMomentumStrategy().generate_signals(Table{{"x", Column::reals({1})}}); }),
              "DataFrame must include 'close' column for RSI strategy");
    EXPECT_EQ(message_of<ValueError>([] { RSIMomentumStrategy({.period = 0}).generate_signals(closes({1})); }),
              "period must be at least 1, got 0");
}

// ---- OBV -----------------------------------------------------------------------------------

TEST(OBVMomentum, OnBalanceVolumeCrossesItsMean) {
    struct Case {
        std::vector<double> close, volume, obv, obv_sma;
        std::vector<std::int64_t> signal;
    };
    // Volume is added on a rise, subtracted on a fall and ignored on an unchanged close: 0, 200,
    // 200 - 300 = -100, -100, 400. Row 1 stands above its mean but gives no signal, because a
    // crossing needs the row before to have a mean as well. Row 4 buys because row 3 was level
    // with its mean.
    const std::vector<Case> cases{
        {{10, 11, 10, 10, 12}, {100, 200, 300, 400, 500}, {0, 200, -100, -100, 400}, {NaN, 100, 50, -100, 150},
         {0, 0, -1, 0, 1}},
        {{10, 11, 12, 11, 12}, {100, -50, 300, NaN, 100}, {0, 0, 300, NaN, 400}, {NaN, 0, 150, NaN, NaN},
         {0, 0, 1, 0, 0}},
        {{10, NaN, 12, 13}, {5, 5, 5, 5}, {0, 0, 0, 5}, {NaN, 0, 0, 2.5}, {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const Table input{{"close", Column::reals(c.close)}, {"volume", Column::reals(c.volume)}};
        const Table out = OBVMomentumStrategy({.period = 2}).generate_signals(input);
        EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "volume", "obv", "obv_sma", "signal"}));
        // A negative volume counts as 0. A missing one blanks its own row but not the running
        // total, which goes on from 300 to 400. A missing close gives no direction, so neither it
        // nor the row after it moves the total.
        expect_reals(reals_of(out, "obv"), c.obv);
        expect_reals(reals_of(out, "obv_sma"), c.obv_sma);
        expect_signal(out, c.signal);
        expect_reals(reals_of(out, "volume"), c.volume);  // the input's volume as given
    }
}

TEST(OBVMomentum, WorksOnTheTradeTableAndNamesMissingColumns) {
    const Table trades{{"ts", Column::ints({1, 2})}, {"price", Column::reals({5, 6})}, {"volume", Column::ints({3, 4})}};
    const Table out = OBVMomentumStrategy({.period = 1}).generate_signals(trades);
    EXPECT_TRUE(out.column("close").equals(trades.column("price")));
    // Whole-number volumes are accepted. The first row has nothing to compare with and starts at
    // 0, whatever its volume; the rise to 6 then adds the 4.
    expect_reals(reals_of(out, "obv"), {0, 4});
    // This table lacks both columns and the message names close, so close is looked for first.
    // Volume is reported only once a close is present.
    EXPECT_EQ(message_of<ValueError>([] { OBVMomentumStrategy().generate_signals(Table{{"x", Column::reals({1})}}); }),
              "DataFrame must include 'close' column");
    EXPECT_EQ(message_of<ValueError>([] { OBVMomentumStrategy().generate_signals(closes({1})); }),
              "OBV strategy requires a 'volume' column");
    EXPECT_EQ(OBVMomentumStrategy().min_history_bars, 22);
    EXPECT_EQ(OBVMomentumStrategy({.period = 5}).min_history_bars, 7);
}

// ---- Range oscillators -----------------------------------------------------------------------

// Bars whose window range is always 0..100 (high 100, low 0), so %K equals the
// close and %R equals close - 100.
Table ranged(std::vector<double> close) {
    // The size is read before the closes are moved into their column, as the vector's length
    // cannot be relied on afterwards.
    const std::size_t n = close.size();
    return Table{{"high", Column::filled_real(n, 100.0)},
                 {"low", Column::filled_real(n, 0.0)},
                 {"close", Column::reals(std::move(close))}};
}

TEST(Stochastic, LeavingTheZonesMarksTheRow) {
    struct Case {
        std::vector<double> close;
        std::vector<std::int64_t> signal;
    };
    // The thresholds are 20 and 80, and a value exactly on one still belongs to the zone. So 20 to
    // 20.5 leaves the low zone and buys, while 19 to 20 has not left it. The last case buys once,
    // on the step from 15 to 25, and not again at 30.
    const std::vector<Case> cases{
        {{20.0, 20.5}, {0, 1}},
        {{19.0, 20.0}, {0, 0}},
        {{80.0, 79.0}, {0, -1}},
        {{85.0, 80.0}, {0, 0}},
        {{10, 12, 15, 25, 30}, {0, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        const Table out = StochasticStrategy({.k_period = 1}).generate_signals(ranged(c.close));
        expect_reals(reals_of(out, "stoch_k"), c.close);
        // Two rows are too few for the three-row %D, yet signals appear on row 1, so they depend
        // on %K alone.
        expect_signal(out, c.signal);
    }
}

TEST(Stochastic, WindowValuesAndFlatRange) {
    const Table input{{"high", Column::reals({10, 12, 11, 11})},
                      {"low", Column::reals({8, 9, 9, 11})},
                      {"close", Column::reals({9, 11, 10, 11})}};
    const Table out = StochasticStrategy({.k_period = 2, .d_period = 2}).generate_signals(input);
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"high", "low", "close", "stoch_k", "stoch_d", "signal"}));
    // Row 1: (11 - 8) / (12 - 8); row 2: (10 - 9) / (12 - 9); row 3: 11 - 9 of 2.
    expect_reals(reals_of(out, "stoch_k"), {NaN, 75, 100.0 / 3, 100}, 1e-12);
    expect_reals(reals_of(out, "stoch_d"), {NaN, NaN, (75 + 100.0 / 3) / 2, (100.0 / 3 + 100) / 2}, 1e-12);

    // With only a close, high and low are both taken from it. A one-row window then has no range,
    // and %K is left missing instead of dividing by zero.
    const Table zero_range = StochasticStrategy({.k_period = 1}).generate_signals(closes({10, 30, 10}));
    expect_reals(reals_of(zero_range, "stoch_k"), {NaN, NaN, NaN});
    expect_signal(zero_range, {0, 0, 0});
}

TEST(Stochastic, MissingLowBlanksEveryWindowHoldingIt) {
    const Table input{{"high", Column::reals({10, 10, 10, 10})},
                      {"low", Column::reals({0, NaN, 0, 0})},
                      {"close", Column::reals({5, 5, 5, 5})}};
    const Table out = StochasticStrategy({.k_period = 2}).generate_signals(input);
    // The gap on row 1 lies in the windows ending on rows 1 and 2. Row 3 is the first with two
    // complete rows: (5 - 0) / (10 - 0) is 50.
    expect_reals(reals_of(out, "stoch_k"), {NaN, NaN, NaN, 50});
}

TEST(WilliamsR, DistanceBelowTheHighAndItsZones) {
    // With a high of 0 and a low of -100 the result equals the close, so the closes below can be
    // read directly as indicator values.
    const auto bars = [](std::vector<double> close) {
        const std::size_t n = close.size();
        return Table{{"high", Column::filled_real(n, 0.0)},
                     {"low", Column::filled_real(n, -100.0)},
                     {"close", Column::reals(std::move(close))}};
    };
    const Table out = WilliamsRStrategy({.period = 1}).generate_signals(bars({-85, -79, -50, -15, -25, -20, -19}));
    expect_reals(reals_of(out, "willr"), {-85, -79, -50, -15, -25, -20, -19});
    // Rising from -85 to -79 leaves the zone below -80 and buys; falling from -15 to -25 leaves
    // the zone above -20 and sells. The rise through -20 at the end enters a zone and so gives
    // nothing.
    expect_signal(out, {0, 1, 0, 0, -1, 0, 0});
    // At the window's high 0, at its low -100; a flat window is undefined.
    const Table edges = WilliamsRStrategy({.period = 2}).generate_signals(Table{{"high", Column::reals({10, 12, 12, 12})},
                                                                                {"low", Column::reals({8, 8, 12, 12})},
                                                                                {"close", Column::reals({9, 12, 12, 12})}});
    expect_reals(reals_of(edges, "willr"), {NaN, 0, 0, NaN});
    const Table low = WilliamsRStrategy({.period = 1}).generate_signals(
        Table{{"high", Column::reals({12})}, {"low", Column::reals({8})}, {"close", Column::reals({8})}});
    expect_reals(reals_of(low, "willr"), {-100});
}

TEST(CCI, TypicalPriceAgainstItsMeanDeviation) {
    struct Case {
        std::vector<double> close, cci;
        std::vector<std::int64_t> signal;
    };
    // The second case mirrors the first around 5. Row 3 has four equal values and no deviation, so
    // it is NaN and row 4 has nothing to cross from. Row 5 then falls from 133.3 to 66.7, back
    // through 100, and sells; its mirror rises through -100 and buys.
    const std::vector<Case> cases{
        // [5 5 5 11]: M 6.5, D 2.25 -> 133.3; [5 5 11 11]: M 8, D 3 -> 66.7.
        {{5, 5, 5, 5, 11, 11}, {NaN, NaN, NaN, NaN, 4.5 / (0.015 * 2.25), 3 / (0.015 * 3)}, {0, 0, 0, 0, 0, -1}},
        {{5, 5, 5, 5, -1, -1}, {NaN, NaN, NaN, NaN, -4.5 / (0.015 * 2.25), -3 / (0.015 * 3)}, {0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const Table out = CCIStrategy({.period = 4}).generate_signals(closes(c.close));
        EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "high", "low", "cci", "signal"}));
        expect_reals(reals_of(out, "cci"), c.cci, 1e-9);
        expect_signal(out, c.signal);
    }
    const Table hl = CCIStrategy({.period = 1}).generate_signals(
        Table{{"high", Column::reals({12})}, {"low", Column::reals({6})}, {"close", Column::reals({9})}});
    expect_reals(reals_of(hl, "cci"), {NaN});  // a window of one has no deviation
}

TEST(RangeOscillators, EmptyShortAndPriceOnlyTables) {
    std::vector<std::unique_ptr<BaseStrategy>> templates;
    templates.push_back(std::make_unique<StochasticStrategy>());
    templates.push_back(std::make_unique<WilliamsRStrategy>());
    templates.push_back(std::make_unique<CCIStrategy>());
    templates.push_back(std::make_unique<ATRBreakoutStrategy>());
    for (const auto& t : templates) {
        SCOPED_TRACE(t->class_name());
        const Table empty = t->generate_signals(Table{{"price", Column::reals({})}});
        // An empty table must still come back with its added columns, so later code can look them
        // up by name without a special case.
        EXPECT_EQ(empty.num_rows(), 0U);
        for (const char* name : {"price", "close", "high", "low", "signal"}) EXPECT_TRUE(empty.has_column(name));
        // Three rows are fewer than any of the default periods here, so no indicator is defined
        // and the signals must be plain zeros, not missing cells.
        const Table short_table = t->generate_signals(Table{{"price", Column::reals({1, 2, 3})}});
        EXPECT_EQ(ints_of(short_table, "signal"), (std::vector<std::int64_t>{0, 0, 0}));
        EXPECT_TRUE(short_table.column("high").equals(short_table.column("price")));
        EXPECT_EQ(message_of<ValueError>([&] { t->generate_signals(Table{{"open", Column::reals({1})}}); }),
                  "DataFrame must include 'close' column");
    }
    // The stochastic needs both of its windows and two rows more, 14 + 3 + 2; the other three need
    // their single period plus two.
    EXPECT_EQ(StochasticStrategy().min_history_bars, 19);
    EXPECT_EQ(WilliamsRStrategy().min_history_bars, 16);
    EXPECT_EQ(CCIStrategy().min_history_bars, 22);
    EXPECT_EQ(ATRBreakoutStrategy().min_history_bars, 16);
    EXPECT_EQ(message_of<ValueError>([] { StochasticStrategy({.d_period = 0}).generate_signals(closes({1})); }),
              "d_period must be at least 1, got 0");
}

// ---- ATR breakout ---------------------------------------------------------------------------

TEST(ATRBreakout, BreakoutAboveTheBandAndFallBack) {
    struct Case {
        const char* name;
        std::int64_t period;
        std::vector<double> close;
        std::vector<std::int64_t> signal;
    };
    // A buy repeats on each row that closes above the band, unlike the crossing averages, which
    // signal only the change. Closing back inside after a breakout sells. The close must be
    // strictly above: with period 1 the last band is 10 + 10 = 20, and a close of 20 is no
    // breakout.
    const std::vector<Case> cases{
        {"one breakout", 3, {10, 10, 10, 10, 20}, {0, 0, 0, 0, 1}},
        {"falls back into the band", 3, {10, 10, 10, 10, 20, 15}, {0, 0, 0, 0, 1, -1}},
        {"two breakouts in a row", 3, {10, 10, 10, 10, 20, 40}, {0, 0, 0, 0, 1, 1}},
        {"period 1: the band is the close", 1, {10, 10, 20}, {0, 0, 0}},
        {"missing close blanks the band", 2, {10, NaN, 10, 10, 30}, {0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Table out = ATRBreakoutStrategy({.period = c.period}).generate_signals(closes(c.close));
        expect_signal(out, c.signal);
    }
    const Table out = ATRBreakoutStrategy({.period = 3}).generate_signals(closes({10, 10, 10, 10, 20}));
    EXPECT_EQ(out.column_names(), (std::vector<std::string>{"close", "high", "low", "atr", "atr_upper", "signal"}));
    expect_reals(reals_of(out, "atr"), {NaN, NaN, 0, 0, 10.0 / 3}, 1e-12);
    // The band rests on closes before the current row, so it starts one row later than the ATR. On
    // row 4 it is 10 + 10/3, about 13.33; were the close of 20 counted in its own level, the
    // breakout would raise the bar it has to clear.
    expect_reals(reals_of(out, "atr_upper"), {NaN, NaN, NaN, 10, 10 + 10.0 / 3}, 1e-12);
    const Table gap = ATRBreakoutStrategy({.period = 2}).generate_signals(closes({10, NaN, 10, 10, 30}));
    // The gap on row 1 keeps the band blank through row 3, whose earlier closes still include it.
    // Row 4 looks back on rows 2 and 3 only and gets 10 plus an ATR of 10.
    expect_reals(reals_of(gap, "atr_upper"), {NaN, NaN, NaN, NaN, 10 + 10}, 1e-12);
}

TEST(ATRBreakout, TrueRangeUsesHighLowAndThePreviousClose) {
    const Table input{{"high", Column::reals({11, 12, 15})},
                      {"low", Column::reals({9, 10, 13})},
                      {"close", Column::reals({10, 11, 14})}};
    const Table out = ATRBreakoutStrategy({.period = 1}).generate_signals(input);
    // TR: 11 - 9 on the first row; max(2, |12 - 10|, |10 - 10|) = 2; max(2, 4, 2) = 4.
    expect_reals(reals_of(out, "atr"), {2, 2, 4});
    // Each band is the previous close plus the current ATR: 10 + 2 and 11 + 4. The closes 11 and
    // 14 stay below them.
    expect_reals(reals_of(out, "atr_upper"), {NaN, 12, 15});
    expect_signal(out, {0, 0, 0});
}

// ---- Construction by name, text form, equality ------------------------------------------------

TEST(MomentumTemplates, BuiltFromNamedParameters) {
    // A null symbol means the same as leaving it out, so the result equals one built from the
    // struct with only the period set.
    const SMAMomentumStrategy s(ParamMap(Json{{"ma_period", 10}, {"symbol", nullptr}}));
    EXPECT_EQ(s, SMAMomentumStrategy({.ma_period = 10}));
    EXPECT_EQ(s.min_history_bars, 12);
    // A whole number is accepted for a real parameter and stored as 25.0. The reverse is refused,
    // as the period of 2.5 below shows, so nothing is silently rounded.
    EXPECT_EQ(RSIMomentumStrategy(ParamMap(Json{{"lower_threshold", 25}})).lower_threshold, 25.0);
    EXPECT_EQ(message_of<TypeError>([] { SMAMomentumStrategy(ParamMap(Json{{"period", 10}})); }),
              "unexpected keyword argument 'period'");
    EXPECT_EQ(message_of<TypeError>([] { CCIStrategy(ParamMap(Json{{"period", 2.5}})); }),
              "parameter 'period' must be an integer, not float");
    // Only the names a strategy has are accepted: symbol is known to the two moving-average
    // classes but not to this one.
    EXPECT_EQ(message_of<TypeError>([] { OBVMomentumStrategy(ParamMap(Json{{"symbol", "HBL"}})); }),
              "unexpected keyword argument 'symbol'");
    // Building by name runs the same order check as the struct, here 30 against the default slow
    // period of 26.
    EXPECT_EQ(message_of<ValueError>([] { DualSMAMomentumStrategy(ParamMap(Json{{"fast_period", 30}})); }),
              "fast_period must be < slow_period");
}

TEST(MomentumTemplates, TextFormAndEquality) {
    // An unset symbol prints as None and a set one in quotes, while real parameters keep a
    // decimal, as in 30.0, to tell them from whole ones.
    EXPECT_EQ(SMAMomentumStrategy().repr(), "SMAMomentumStrategy(ma_period=20, symbol=None)");
    EXPECT_EQ(DualSMAMomentumStrategy({.symbol = "HBL"}).repr(),
              "DualSMAMomentumStrategy(fast_period=12, slow_period=26, symbol='HBL')");
    EXPECT_EQ(RSIMomentumStrategy().repr(), "RSIMomentumStrategy(period=14, lower_threshold=30.0, upper_threshold=70.0)");
    EXPECT_EQ(MACDCrossoverStrategy().repr(), "MACDCrossoverStrategy(fast_period=12, slow_period=26, signal_period=9)");
    EXPECT_EQ(StochasticStrategy().repr(),
              "StochasticStrategy(k_period=14, d_period=3, lower_threshold=20.0, upper_threshold=80.0)");
    EXPECT_EQ(WilliamsRStrategy().repr(), "WilliamsRStrategy(period=14, lower_threshold=-80.0, upper_threshold=-20.0)");
    EXPECT_EQ(CCIStrategy().repr(), "CCIStrategy(period=20, lower_threshold=-100.0, upper_threshold=100.0)");
    EXPECT_EQ(ATRBreakoutStrategy().repr(), "ATRBreakoutStrategy(period=14)");
    EXPECT_EQ(OBVMomentumStrategy().repr(), "OBVMomentumStrategy(period=20)");

    EXPECT_EQ(CCIStrategy({.period = 5}), CCIStrategy({.period = 5}));
    EXPECT_NE(CCIStrategy({.period = 5}), CCIStrategy({.period = 6}));
    // The symbol takes part in equality even though the periods are the same.
    EXPECT_NE(SMAMomentumStrategy({.symbol = "A"}), SMAMomentumStrategy({.symbol = "B"}));
}

TEST(MomentumTemplates, FieldsChangeWithoutRecheckOrRecompute) {
    SMAMomentumStrategy s({.ma_period = 3});
    s.ma_period = 2;
    // The history need was fixed at construction as 3 + 2 and does not follow the field, whereas
    // the signals below already use the new period of 2. Code that changes a period must not
    // expect the two to agree.
    EXPECT_EQ(s.min_history_bars, 5);
    expect_signal(s.generate_signals(closes({1, 3, 3, 4})), {0, 1, 0, 1});
    DualSMAMomentumStrategy d;
    d.fast_period = 40;  // not checked again
    // A fast period of 40 over a slow one of 26 would be refused by the constructor. Three rows
    // fill neither window, so the call simply yields no signals.
    EXPECT_NO_THROW(d.generate_signals(closes({1, 2, 3})));
}

TEST(MomentumExports, NineClassesInOrder) {
    const ExportTable& t = exports();
    EXPECT_EQ(t.module_path(), "norvik.trader_core.strategies.momentum");
    // The order is compared as well as the names, so adding or moving a class in the export table
    // means changing this list.
    EXPECT_EQ(t.names(), (std::vector<std::string>{"SMAMomentumStrategy", "DualSMAMomentumStrategy",
                                                   "RSIMomentumStrategy", "MACDCrossoverStrategy",
                                                   "StochasticStrategy", "WilliamsRStrategy", "CCIStrategy",
                                                   "ATRBreakoutStrategy", "OBVMomentumStrategy"}));
    for (const StrategyClass& cls : t.classes()) {
        SCOPED_TRACE(cls.name);
        EXPECT_TRUE(cls.derives_base_strategy);
        EXPECT_FALSE(cls.derives_strategy);
        // False for the two moving-average classes too: their optional single symbol does not
        // count as taking symbols.
        EXPECT_FALSE(cls.takes_symbols);
        // Creating without arguments relies on each class having defaults for all its parameters.
        const auto obj = cls.create();
        EXPECT_EQ(obj->class_name(), cls.name);
        const auto* base = dynamic_cast<const BaseStrategy*>(obj.get());
        // Must stop here on a failed cast, because the lines below use the pointer.
        ASSERT_NE(base, nullptr);
        EXPECT_TRUE(base->precompute_signals_ok());
        EXPECT_FALSE(base->bounds_own_history_window());
    }
    const auto cci = t.find("CCIStrategy")->create(ParamMap(Json{{"period", 10}}));
    // The cast to a reference throws if another class was created, so the test fails instead of
    // reading a wrong object.
    EXPECT_EQ(dynamic_cast<CCIStrategy&>(*cci).period, 10);
    EXPECT_TRUE(SMAMomentumStrategy::_precompute_signals_ok);
}

}  // namespace
}  // namespace norvik::trader_core::strategies::momentum
