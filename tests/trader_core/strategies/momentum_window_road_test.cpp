// The MACD and RSI templates' answers over a moving window, from the whole
// range (momentum_window_road.hpp), against asking the template itself over
// the window's rows at every bar.
#include "norvik/trader_core/strategies/momentum_window_road.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/utils/exceptions.hpp"
#include "template_support.hpp"
#include "window_road_bars.hpp"

namespace norvik::trader_core::strategies::momentum {
namespace {

using base::BaseStrategy;
using core::Table;
using norvik::testing::closes;
using norvik::testing::NaN;
using namespace norvik::testing::window_road;

constexpr std::int8_t kUntouched = 5;  // no signal: a row the road must leave alone
const double kInf = std::numeric_limits<double>::infinity();

std::int8_t signal_of(BaseStrategy::Answer a) {
    return a == BaseStrategy::Answer::buy ? 1 : a == BaseStrategy::Answer::sell ? -1 : 0;
}

// The template's answer at every row k over rows [max(0, k - window + 1), k],
// as paper trading asks it, read from the last row of its generate_signals
// over those rows (the table the template's answer stands for).
std::vector<std::int8_t> asked_answers(BaseStrategy& strategy, const std::vector<double>& close, std::size_t window) {
    const Table all = closes(close);
    std::vector<std::int8_t> out(close.size(), 0);
    for (std::size_t k = 0; k < close.size(); ++k) {
        const Table signals = strategy.generate_signals(all.slice(k + 1 > window ? k + 1 - window : 0, k + 1));
        out[k] = static_cast<std::int8_t>(signals.column("signal").ints().back());
    }
    return out;
}

// The template's answer() at every row over the same rows.
std::vector<std::int8_t> answers(BaseStrategy& strategy, const std::vector<double>& close, std::size_t window) {
    const Table all = closes(close);
    std::vector<std::int8_t> out(close.size(), 0);
    for (std::size_t k = 0; k < close.size(); ++k) {
        out[k] = signal_of(strategy.answer("OGDC", all.slice(k + 1 > window ? k + 1 - window : 0, k + 1)));
    }
    return out;
}

// The template's whole-range signals.
std::vector<std::int8_t> whole_range(BaseStrategy& strategy, const std::vector<double>& close) {
    std::vector<std::int8_t> out;
    const Table signals = strategy.generate_signals(closes(close));
    for (const std::int64_t s : signals.column("signal").ints()) out.push_back(static_cast<std::int8_t>(s));
    return out;
}

// What the backtest trades at every row: the template's whole-range signal
// as its statement of partings leaves it, or its answer over the window
// where the statement marks the row. `asked` receives the rows marked.
std::vector<std::int8_t> backtest_road(BaseStrategy& strategy, const std::vector<double>& close, std::size_t window,
                                       std::size_t& asked) {
    const Table all = closes(close);
    std::vector<std::int8_t> signals;
    // The table outlives the loop: a range-for keeps only its last temporary.
    const core::Table with_signals = strategy.generate_signals(all);
    for (const std::int64_t s : with_signals.column("signal").ints()) {
        signals.push_back(static_cast<std::int8_t>(s));
    }
    std::vector<std::uint8_t> ask(close.size(), 0);
    std::vector<std::int64_t> micros(close.size());
    std::iota(micros.begin(), micros.end(), std::int64_t{1'700'000'000'000'000});
    base::WindowRoad road{all, micros, window, signals, ask};
    strategy.mark_window_partings(road);
    asked = static_cast<std::size_t>(std::count(ask.begin(), ask.end(), 1));
    const std::vector<std::int8_t> asked_there = asked_answers(strategy, close, window);
    for (std::size_t k = 0; k < close.size(); ++k) {
        if (ask[k] == 1) signals[k] = asked_there[k];
    }
    return signals;
}

struct Road {
    std::vector<std::int8_t> signals;
    std::vector<std::uint8_t> ask;

    std::size_t asked() const { return static_cast<std::size_t>(std::count(ask.begin(), ask.end(), 1)); }
};

Road macd_road(const std::vector<double>& close, const MACDCrossoverParams& p, std::size_t window,
               double scale = 1.0) {
    Road r{std::vector<std::int8_t>(close.size(), kUntouched), std::vector<std::uint8_t>(close.size(), 0)};
    detail::macd_window_answers(close, p, window, r.signals, r.ask, scale);
    return r;
}

Road rsi_road(const std::vector<double>& close, const RSIMomentumParams& p, std::size_t window, double scale = 1.0) {
    Road r{std::vector<std::int8_t>(close.size(), kUntouched), std::vector<std::uint8_t>(close.size(), 0)};
    detail::rsi_window_answers(close, p, window, r.signals, r.ask, scale);
    return r;
}

// The rows k >= window where the trade the road leads to (its signal where
// proven, the template's answer where it asks) is not the template's answer.
// Also checks the contract's other half: rows below the window untouched, an
// asked row's signal untouched, a proven row's signal written.
std::vector<std::size_t> mismatches(const Road& road, const std::vector<std::int8_t>& asked, std::size_t window) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < asked.size(); ++k) {
        if (k < window) {
            EXPECT_EQ(road.signals[k], kUntouched) << "row " << k;
            EXPECT_EQ(road.ask[k], 0) << "row " << k;
            continue;
        }
        if (road.ask[k] == 1) {
            EXPECT_EQ(road.signals[k], kUntouched) << "row " << k;
        } else if (road.signals[k] != asked[k]) {
            out.push_back(k);
        }
    }
    return out;
}

// ---- Bars ------------------------------------------------------------------------------

struct Bars {
    const char* name;
    std::vector<double> close;
    bool sparse_asks;  // bars on which the road should prove nearly every row
};

std::vector<Bars> bar_sets(std::size_t n) {
    return {{"random walk", random_walk(n, 11), true},
            {"returns around zero", returns_around_zero(n, 12), true},
            {"flat stretches", flat_stretches(n, 13), false},
            {"a thin name", thin_name(n, 14), false}};
}

// ---- Both roads over the same bars ---------------------------------------------------

TEST(MacdWindowRoad, TradesEqualAskingTheTemplateAtEveryBar) {
    const std::vector<MACDCrossoverParams> spans{{.fast_period = 1, .slow_period = 2, .signal_period = 1},
                                                 {.fast_period = 1, .slow_period = 2, .signal_period = 2},
                                                 {.fast_period = 12, .slow_period = 26, .signal_period = 9},
                                                 {.fast_period = 50, .slow_period = 200, .signal_period = 50},
                                                 {.fast_period = 12, .slow_period = 500, .signal_period = 9}};
    for (const Bars& bars : bar_sets(1800)) {
        for (const MACDCrossoverParams& p : spans) {
            SCOPED_TRACE(std::string(bars.name) + ", " + MACDCrossoverStrategy(p).repr());
            MACDCrossoverStrategy strategy(p);
            const std::vector<std::int8_t> asked = asked_answers(strategy, bars.close, kWindow);
            const Road road = macd_road(bars.close, p, kWindow);
            EXPECT_TRUE(mismatches(road, asked, kWindow).empty());
            // The template's statement settles the rows the road leaves: it
            // marks none.
            std::size_t marked = 0;
            EXPECT_EQ(backtest_road(strategy, bars.close, kWindow, marked), asked);
            EXPECT_EQ(marked, 0u);
            // The road stands in nearly everywhere (a whole-window flat
            // stretch is proven too); the trades are not all holds (a signal
            // line of span 1 is the MACD itself: it never crosses).
            if (bars.sparse_asks) {
                EXPECT_LT(road.asked(), bars.close.size() / 100);
            }
            if (p.signal_period > 1) {
                EXPECT_GT(std::count_if(asked.begin(), asked.end(), [](std::int8_t s) { return s != 0; }), 5);
            }
        }
    }
}

TEST(RsiWindowRoad, TradesEqualAskingTheTemplateAtEveryBar) {
    const std::vector<RSIMomentumParams> rules{{.period = 1},
                                               {.period = 2},
                                               {.period = 14},
                                               {.period = 200, .lower_threshold = 48, .upper_threshold = 52},
                                               {.period = 500, .lower_threshold = 49, .upper_threshold = 51}};
    for (const Bars& bars : bar_sets(1800)) {
        for (const RSIMomentumParams& p : rules) {
            SCOPED_TRACE(std::string(bars.name) + ", " + RSIMomentumStrategy(p).repr());
            RSIMomentumStrategy strategy(p);
            const std::vector<std::int8_t> asked = asked_answers(strategy, bars.close, kWindow);
            const Road road = rsi_road(bars.close, p, kWindow);
            EXPECT_TRUE(mismatches(road, asked, kWindow).empty());
            std::size_t marked = 0;
            EXPECT_EQ(backtest_road(strategy, bars.close, kWindow, marked), asked);
            EXPECT_EQ(marked, 0u);
            // A period of 1 leaves a loss of exactly 0 after every rise,
            // which the road does not try to prove.
            if (bars.sparse_asks && p.period > 1) {
                EXPECT_LT(road.asked(), bars.close.size() / 100);
            }
        }
    }
}

TEST(WindowRoads, ShortWindowsAndMissingClosesInsideTheWindow) {
    std::vector<double> close = random_walk(900, 21);
    close[300] = NaN;
    close[520] = kInf;
    close[521] = NaN;
    const MACDCrossoverParams macd{.fast_period = 12, .slow_period = 26, .signal_period = 9};
    const RSIMomentumParams rsi{.period = 14, .lower_threshold = 40, .upper_threshold = 60};
    for (const std::size_t window : {1u, 2u, 3u, 60u, 500u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        MACDCrossoverStrategy macd_template(macd);
        RSIMomentumStrategy rsi_template(rsi);
        const Road m = macd_road(close, macd, window);
        const Road r = rsi_road(close, rsi, window);
        EXPECT_TRUE(mismatches(m, asked_answers(macd_template, close, window), window).empty());
        EXPECT_TRUE(mismatches(r, asked_answers(rsi_template, close, window), window).empty());
        // Every window that holds a missing or infinite close is asked; a
        // window of one row never signals.
        for (std::size_t k = window; k < close.size(); ++k) {
            const std::size_t s = k + 1 - window;
            const bool holds = (s <= 300 && 300 <= k) || (s <= 521 && 520 <= k);
            if (window == 1) {
                EXPECT_EQ(m.ask[k] + r.ask[k], 0) << "row " << k;
            } else if (holds) {
                EXPECT_EQ(m.ask[k] + r.ask[k], 2) << "row " << k;
            }
        }
        // Past the missing closes the road stands in again.
        // (Rows whose window holds one: 2 * window + 1.)
        if (window >= 3) {
            EXPECT_LE(m.asked(), 2 * window + 6);
            EXPECT_LE(r.asked(), 2 * window + 6);
        }
    }
}

TEST(WindowRoads, FieldsThatFailOrBoundsThatMeanNothingAskEveryRow) {
    const std::vector<double> close = random_walk(40, 5);
    const std::vector<std::uint8_t> every = [&] {
        std::vector<std::uint8_t> v(close.size(), 1);
        std::fill(v.begin(), v.begin() + 10, 0);
        return v;
    }();
    EXPECT_EQ(macd_road(close, {.fast_period = 0}, 10).ask, every);
    EXPECT_EQ(macd_road(close, {.signal_period = -3}, 10).ask, every);
    EXPECT_EQ(macd_road(close, {.slow_period = std::int64_t{1} << 40}, 10).ask, every);
    EXPECT_EQ(rsi_road(close, {.period = 0}, 10).ask, every);
    EXPECT_EQ(rsi_road(close, {.period = std::int64_t{1} << 40}, 10).ask, every);
    EXPECT_EQ(rsi_road(close, {.lower_threshold = NaN}, 10).ask, every);
    EXPECT_EQ(rsi_road(close, {.upper_threshold = kInf}, 10).ask, every);
    std::vector<double> huge = close;
    huge[3] = 1e300;
    EXPECT_EQ(macd_road(huge, {}, 10).ask, every);
    EXPECT_EQ(rsi_road(huge, {}, 10).ask, every);

    std::vector<std::int8_t> signals(close.size());
    std::vector<std::uint8_t> ask(close.size() - 1);
    EXPECT_THROW(detail::macd_window_answers(close, {}, 10, signals, ask), ValueError);
    ask.resize(close.size());
    EXPECT_THROW(detail::rsi_window_answers(close, {}, 0, signals, ask), ValueError);
}

// ---- On and next to the margin -------------------------------------------------------

TEST(MacdWindowRoad, DifferencesOnAndNextToTheMarginAreAskedAndAZeroMarginFails) {
    for (const MACDCrossoverParams& p :
         {MACDCrossoverParams{.fast_period = 12, .slow_period = 500, .signal_period = 9},
          MACDCrossoverParams{.fast_period = 50, .slow_period = 200, .signal_period = 50}}) {
        SCOPED_TRACE(MACDCrossoverStrategy(p).repr());
        const double bound = detail::macd_difference_bound(200.0, p, kWindow);
        const Forced f = macd_forced(p, 3000, bound);
        ASSERT_GT(f.rows.size(), 30u);
        MACDCrossoverStrategy strategy(p);
        const std::vector<std::int8_t> asked = asked_answers(strategy, f.close, kWindow);

        const Road road = macd_road(f.close, p, kWindow);
        EXPECT_TRUE(mismatches(road, asked, kWindow).empty());
        for (std::size_t i = 0; i < f.rows.size(); ++i) {
            const std::size_t k = f.rows[i];
            const std::vector<double> window(f.close.begin() + static_cast<std::ptrdiff_t>(k + 1 - kWindow),
                                             f.close.begin() + static_cast<std::ptrdiff_t>(k + 1));
            const double d = macd_difference(p, window);
            ASSERT_NEAR(d, f.targets[i] * bound, bound / 16) << "row " << k;
            // Within a quarter of the bound the road cannot know the sign; at
            // four bounds it does (the row before is far from the margin).
            if (std::fabs(d) <= bound / 4) {
                EXPECT_EQ(road.ask[k], 1) << "row " << k << ", difference " << d;
            }
            if (std::fabs(f.targets[i]) == 4.0) {
                EXPECT_EQ(road.ask[k], 0) << "row " << k << ", difference " << d;
            }
        }

        // The same road without its margin trades otherwise than the template.
        const Road bare = macd_road(f.close, p, kWindow, 0.0);
        EXPECT_FALSE(mismatches(bare, asked, kWindow).empty());
    }
}

TEST(RsiWindowRoad, ThresholdsOnAndNextToTheRsiAreAskedAndAZeroMarginFails) {
    for (const RSIMomentumParams& p :
         {RSIMomentumParams{.period = 200, .lower_threshold = 47, .upper_threshold = 53},
          RSIMomentumParams{.period = 500, .lower_threshold = 48, .upper_threshold = 52}}) {
        SCOPED_TRACE(RSIMomentumStrategy(p).repr());
        const Forced f = rsi_forced(p, 2600);
        ASSERT_GT(f.rows.size(), 60u);
        RSIMomentumStrategy strategy(p);
        const std::vector<std::int8_t> asked = asked_answers(strategy, f.close, kWindow);

        const Road road = rsi_road(f.close, p, kWindow);
        EXPECT_TRUE(mismatches(road, asked, kWindow).empty());
        std::size_t ties = 0;
        for (std::size_t i = 0; i < f.rows.size(); ++i) {
            const std::size_t k = f.rows[i];
            const std::vector<double> window(f.close.begin() + static_cast<std::ptrdiff_t>(k + 1 - kWindow),
                                             f.close.begin() + static_cast<std::ptrdiff_t>(k + 1));
            const auto [before, at] = last_rsi(p, window);
            const double threshold = before < p.lower_threshold ? p.lower_threshold : p.upper_threshold;
            ASSERT_NEAR(at - threshold, f.targets[i], 1e-12) << "row " << k;
            // The answer turns on the comparison with a threshold the RSI
            // lies on or next to (a few of its last bits): the road asks. A
            // millionth away it knows the side.
            if (f.targets[i] == 0.0) {
                ties += at == threshold;
                EXPECT_EQ(road.ask[k], 1) << "row " << k << ", RSI " << at;
            }
            if (std::fabs(f.targets[i]) == 1e-6) {
                EXPECT_EQ(road.ask[k], 0) << "row " << k << ", RSI " << at;
            }
        }
        EXPECT_GT(ties, 0u);

        const Road bare = rsi_road(f.close, p, kWindow, 0.0);
        EXPECT_FALSE(mismatches(bare, asked, kWindow).empty());
    }
}

// ---- Rows settled by the template's own steps -------------------------------------------

// Bars whose windows the settling meets in every form: runs of equal closes
// at a window's start (shorter and longer than the window), windows that
// meet the whole range's means, and missing and infinite closes.
std::vector<Bars> settling_sets() {
    std::vector<double> gaps = thin_name(1500, 23);
    gaps[640] = NaN;
    gaps[641] = NaN;
    gaps[900] = kInf;
    for (std::size_t k = 1100; k < 1130; ++k) gaps[k] = NaN;
    return {{"random walk", random_walk(1500, 21), true},
            {"flat stretches", flat_stretches(1500, 22), false},
            {"a thin name", thin_name(1500, 24), false},
            {"a thin name with missing and infinite closes", std::move(gaps), false}};
}

// Every row from the window on marked, settled: each gets the template's
// answer over its window, bit for bit what the table gives (and what the
// template's answer() gives), and no row stays marked. Where the whole
// range's signal is not that answer, settling must have computed it.
TEST(WindowRoads, SettledRowsAreTheTemplatesAnswersOverTheirWindows) {
    const std::vector<MACDCrossoverParams> spans{{.fast_period = 12, .slow_period = 26, .signal_period = 9},
                                                 {.fast_period = 3, .slow_period = 6, .signal_period = 2},
                                                 {.fast_period = 1, .slow_period = 2, .signal_period = 2},
                                                 {.fast_period = 12, .slow_period = 500, .signal_period = 9}};
    const std::vector<RSIMomentumParams> rules{{.period = 14},
                                               {.period = 1},
                                               {.period = 2, .lower_threshold = 40, .upper_threshold = 60},
                                               {.period = 200, .lower_threshold = 48, .upper_threshold = 52}};
    std::size_t parted = 0;
    for (const Bars& bars : settling_sets()) {
        for (const std::size_t window : {std::size_t{3}, std::size_t{60}, kWindow}) {
            const auto check = [&](BaseStrategy& strategy, auto settle) {
                SCOPED_TRACE(std::string(bars.name) + ", window " + std::to_string(window) + ", " + strategy.repr());
                const std::vector<std::int8_t> asked = asked_answers(strategy, bars.close, window);
                EXPECT_EQ(answers(strategy, bars.close, window), asked);
                Road road{std::vector<std::int8_t>(bars.close.size(), kUntouched),
                          std::vector<std::uint8_t>(bars.close.size(), 0)};
                std::fill(road.ask.begin() + static_cast<std::ptrdiff_t>(window), road.ask.end(), 1);
                settle(road);
                EXPECT_EQ(road.asked(), 0u);
                EXPECT_TRUE(mismatches(road, asked, window).empty());
                const std::vector<std::int8_t> whole = whole_range(strategy, bars.close);
                for (std::size_t k = window; k < bars.close.size(); ++k) parted += whole[k] != asked[k];
            };
            for (const MACDCrossoverParams& p : spans) {
                MACDCrossoverStrategy strategy(p);
                check(strategy, [&](Road& r) { detail::settle_macd_rows(bars.close, p, window, r.signals, r.ask); });
            }
            for (const RSIMomentumParams& p : rules) {
                RSIMomentumStrategy strategy(p);
                check(strategy, [&](Road& r) { detail::settle_rsi_rows(bars.close, p, window, r.signals, r.ask); });
            }
        }
    }
    EXPECT_GT(parted, 1000u);
}

// Fields that make generate_signals fail leave the rows marked (asking the
// template fails as it would); rows not marked are left alone.
TEST(WindowRoads, SettlingLeavesFailingFieldsAndUnmarkedRowsAlone) {
    const std::vector<double> close = thin_name(80, 3);
    Road road{std::vector<std::int8_t>(close.size(), kUntouched), std::vector<std::uint8_t>(close.size(), 0)};
    for (std::size_t k = 10; k < close.size(); k += 2) road.ask[k] = 1;
    const Road before = road;
    detail::settle_macd_rows(close, {.fast_period = 0}, 10, road.signals, road.ask);
    detail::settle_rsi_rows(close, {.period = -1}, 10, road.signals, road.ask);
    EXPECT_EQ(road.ask, before.ask);
    EXPECT_EQ(road.signals, before.signals);
    detail::settle_rsi_rows(close, {.period = 3}, 10, road.signals, road.ask);
    EXPECT_EQ(road.asked(), 0u);
    for (std::size_t k = 0; k < close.size(); ++k) {
        EXPECT_EQ(road.signals[k] == kUntouched, before.ask[k] == 0) << "row " << k;
    }
}

}  // namespace
}  // namespace norvik::trader_core::strategies::momentum
