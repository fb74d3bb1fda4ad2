// The MACD and RSI templates' answers over a moving window, from the whole
// range (momentum_window_road.hpp), against asking the template itself over
// the window's rows at every bar.
#include "norvik/trader_core/strategies/momentum_window_road.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/utils/exceptions.hpp"
#include "template_support.hpp"

namespace norvik::trader_core::strategies::momentum {
namespace {

using base::BaseStrategy;
using core::Table;
using norvik::testing::closes;
using norvik::testing::NaN;

constexpr std::size_t kWindow = 500;  // the live feed's
constexpr std::int8_t kUntouched = 5;  // no signal: a row the road must leave alone
const double kInf = std::numeric_limits<double>::infinity();

std::int8_t signal_of(BaseStrategy::Answer a) {
    return a == BaseStrategy::Answer::buy ? 1 : a == BaseStrategy::Answer::sell ? -1 : 0;
}

// The template's answer at every row k >= window, asked over rows
// [k - window + 1, k] as paper trading asks it; 0 below.
std::vector<std::int8_t> asked_answers(BaseStrategy& strategy, const std::vector<double>& close, std::size_t window) {
    const Table all = closes(close);
    std::vector<std::int8_t> out(close.size(), 0);
    for (std::size_t k = window; k < close.size(); ++k) {
        out[k] = signal_of(strategy.answer("OGDC", all.slice(k + 1 - window, k + 1)));
    }
    return out;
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

// A walk off the paisa grid.
std::vector<double> random_walk(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 0.3);
    std::vector<double> x(n);
    double v = 100.0;
    for (double& c : x) c = v = std::max(5.0, v + step(rng));
    return x;
}

// Returns: values around 0 of both signs, some exactly 0.
std::vector<double> returns_around_zero(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> r(0.0, 0.01);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = i % 53 == 0 ? 0.0 : r(rng);
    return x;
}

// On the paisa grid: stretches of one close (up to longer than the window),
// stretches that go up and down by the same amount (gains equal to losses),
// and short walks between them.
std::vector<double> flat_stretches(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> kind(0, 2), length(5, 700), paisa(-4, 4);
    std::vector<double> x;
    long price = 10'000;
    while (x.size() < n) {
        const int k = kind(rng), len = length(rng);
        for (int i = 0; i < len && x.size() < n; ++i) {
            if (k == 1) price += i % 2 == 0 ? 3 : -3;
            if (k == 2) price = std::max(100L, price + paisa(rng));
            x.push_back(static_cast<double>(price) / 100.0);
        }
    }
    return x;
}

struct Bars {
    const char* name;
    std::vector<double> close;
    bool sparse_asks;  // bars on which the road should prove nearly every row
};

std::vector<Bars> bar_sets(std::size_t n) {
    return {{"random walk", random_walk(n, 11), true},
            {"returns around zero", returns_around_zero(n, 12), true},
            {"flat stretches", flat_stretches(n, 13), false}};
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
            // The road stands in nearly everywhere (a whole-window flat
            // stretch is proven too); the trades are not all holds (a signal
            // line of span 1 is the MACD itself: it never crosses).
            if (bars.sparse_asks) {
                EXPECT_LT(road.asked(), bars.close.size() / 100);
            }
            if (p.signal_period > 1) {
                EXPECT_GT(std::count_if(asked.begin(), asked.end(), [](std::int8_t s) { return s != 0; }), 10);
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

// The template's MACD minus signal line on the last row of `window`.
double macd_difference(const MACDCrossoverParams& p, const std::vector<double>& window) {
    const Table out = MACDCrossoverStrategy(p).generate_signals(closes(window));
    const std::size_t last = window.size() - 1;
    return out.column("macd").reals()[last] - out.column("macd_signal").reals()[last];
}

struct Forced {
    std::vector<double> close;
    std::vector<std::size_t> rows;  // the forced rows
    std::vector<double> targets;    // each one's aim, in bounds
};

// A walk in which every 37th bar's close is set so that the template's MACD
// minus signal line there, over the window ending at it, lands at a multiple
// of the road's bound (0: on the tie; 1/4 inside the margin; 1 on it; 4
// outside), solved on the line the difference is in the last close.
Forced macd_forced(const MACDCrossoverParams& p, std::size_t n, double bound) {
    const std::vector<double> aims{0.0, 0.25, -0.25, 1.0, -1.0, 4.0, -4.0, 0.0};
    std::mt19937_64 rng(31);
    std::normal_distribution<double> step(0.0, 0.3);
    Forced f;
    f.close.push_back(200.0);  // the largest close, whatever the forcing does
    double v = 100.0;
    std::vector<double> window;
    for (std::size_t k = 1; k < n; ++k) {
        v = std::clamp(v + step(rng), 60.0, 140.0);
        f.close.push_back(v);
        if (k < kWindow + 5 || k % 37 != 0) continue;
        window.assign(f.close.end() - static_cast<std::ptrdiff_t>(kWindow), f.close.end());
        const double aim = aims[f.rows.size() % aims.size()];
        const double x0 = f.close[k - 1], x1 = x0 + 1.0;
        window.back() = x0;
        const double d0 = macd_difference(p, window);
        window.back() = x1;
        const double slope = macd_difference(p, window) - d0;
        double x = x0 + (aim * bound - d0) / slope;
        window.back() = x;
        x += (aim * bound - macd_difference(p, window)) / slope;  // one more step against rounding
        if (!(std::fabs(x - x0) < 40.0)) continue;
        f.close[k] = v = x;
        f.rows.push_back(k);
        f.targets.push_back(aim);
    }
    return f;
}

TEST(MacdWindowRoad, DifferencesOnAndNextToTheMarginAreAskedAndAZeroMarginFails) {
    for (const MACDCrossoverParams& p : {MACDCrossoverParams{.fast_period = 12, .slow_period = 500, .signal_period = 9},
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

// The template's RSI on the last two rows of `window`.
std::pair<double, double> last_rsi(const RSIMomentumParams& p, const std::vector<double>& window) {
    const Table out = RSIMomentumStrategy(p).generate_signals(closes(window));
    const auto rsi = out.column("rsi").reals();
    return {rsi[rsi.size() - 2], rsi[rsi.size() - 1]};
}

// A walk in which, where the template's RSI on the row before lies below the
// lower threshold (above the upper), the bar's close is set so that the RSI
// over the window ending at it lands on that threshold: the largest close
// that keeps it at or below (on alternate rows the next double up, just
// above), found by bisection, the RSI rising with the last close.
Forced rsi_forced(const RSIMomentumParams& p, std::size_t n) {
    std::mt19937_64 rng(41);
    std::normal_distribution<double> step(0.0, 0.3);
    Forced f;
    double v = 100.0;
    std::vector<double> window;
    std::size_t last_forced = 0;
    for (std::size_t k = 0; k < n; ++k) {
        v = std::max(5.0, v + step(rng));
        f.close.push_back(v);
        if (k < kWindow + 5 || k < last_forced + 9) continue;
        window.assign(f.close.end() - static_cast<std::ptrdiff_t>(kWindow), f.close.end());
        const double before = last_rsi(p, window).first;
        const bool lower = before < p.lower_threshold;
        if (!lower && !(before > p.upper_threshold)) continue;
        const double threshold = lower ? p.lower_threshold : p.upper_threshold;
        double lo = f.close[k - 1] - 30.0, hi = f.close[k - 1] + 30.0;  // RSI(lo) <= threshold < RSI(hi)
        window.back() = lo;
        const bool below = last_rsi(p, window).second <= threshold;
        window.back() = hi;
        if (!below || !(last_rsi(p, window).second > threshold)) continue;
        for (int i = 0; i < 200; ++i) {
            const double mid = lo + (hi - lo) / 2;
            if (mid == lo || mid == hi) break;
            window.back() = mid;
            (last_rsi(p, window).second <= threshold ? lo : hi) = mid;
        }
        const bool just_above = f.rows.size() % 2 == 1;
        f.close[k] = v = just_above ? hi : lo;
        f.rows.push_back(k);
        last_forced = k;
    }
    return f;
}

TEST(RsiWindowRoad, ThresholdsOnAndNextToTheRsiAreAskedAndAZeroMarginFails) {
    for (const RSIMomentumParams& p : {RSIMomentumParams{.period = 200, .lower_threshold = 47, .upper_threshold = 53},
                                       RSIMomentumParams{.period = 500, .lower_threshold = 48, .upper_threshold = 52}}) {
        SCOPED_TRACE(RSIMomentumStrategy(p).repr());
        const Forced f = rsi_forced(p, 2600);
        ASSERT_GT(f.rows.size(), 40u);
        RSIMomentumStrategy strategy(p);
        const std::vector<std::int8_t> asked = asked_answers(strategy, f.close, kWindow);

        const Road road = rsi_road(f.close, p, kWindow);
        EXPECT_TRUE(mismatches(road, asked, kWindow).empty());
        std::size_t ties = 0;
        for (const std::size_t k : f.rows) {
            const std::vector<double> window(f.close.begin() + static_cast<std::ptrdiff_t>(k + 1 - kWindow),
                                             f.close.begin() + static_cast<std::ptrdiff_t>(k + 1));
            const auto [before, at] = last_rsi(p, window);
            const double threshold = before < p.lower_threshold ? p.lower_threshold : p.upper_threshold;
            // The answer turns on the comparison with a threshold the RSI
            // lies on or next to (a few of its last bits): the road asks.
            ASSERT_LT(std::fabs(at - threshold), 1e-12) << "row " << k;
            ties += at == threshold;
            EXPECT_EQ(road.ask[k], 1) << "row " << k << ", RSI " << at;
        }
        EXPECT_GT(ties, 0u);

        const Road bare = rsi_road(f.close, p, kWindow, 0.0);
        EXPECT_FALSE(mismatches(bare, asked, kWindow).empty());
    }
}

}  // namespace
}  // namespace norvik::trader_core::strategies::momentum
