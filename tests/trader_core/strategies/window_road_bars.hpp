#pragma once
// Bars for the tests of the MACD and RSI templates' answers over a moving
// window (the strategies' own tests and the backtest's): walks of several
// kinds, and walks whose closes are set so that the templates' compared
// values land on and next to the margin of the proofs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "norvik/core/table.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"

namespace norvik::testing::window_road {

using trader_core::strategies::momentum::MACDCrossoverParams;
using trader_core::strategies::momentum::MACDCrossoverStrategy;
using trader_core::strategies::momentum::RSIMomentumParams;
using trader_core::strategies::momentum::RSIMomentumStrategy;

inline constexpr std::size_t kWindow = 500;  // the live feed's

inline core::Table close_table(const std::vector<double>& close) {
    return core::Table{{"close", core::Column::reals(close)}};
}

struct Forced {
    std::vector<double> close;
    std::vector<std::size_t> rows;  // the forced rows
    std::vector<double> targets;    // each one's aim: in bounds (MACD), from the threshold (RSI)
};

// A walk off the paisa grid.
inline std::vector<double> random_walk(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 0.3);
    std::vector<double> x(n);
    double v = 100.0;
    for (double& c : x) c = v = std::max(5.0, v + step(rng));
    return x;
}

// Returns: values around 0 of both signs, some exactly 0.
inline std::vector<double> returns_around_zero(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> r(0.0, 0.01);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = i % 53 == 0 ? 0.0 : r(rng);
    return x;
}

// On the paisa grid: stretches of one close (up to longer than the window),
// stretches that go up and down by the same amount (gains equal to losses),
// and short walks between them.
inline std::vector<double> flat_stretches(std::size_t n, std::uint64_t seed) {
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

// A thin name's closes on the paisa grid, 8 to 31 rupees: active spells of
// about 40 bars (a trade in about a third of them, each moving the close by
// 1 to 3 paisa) between dormant spells of about 400 bars (a trade in 0.3 %
// of them); a bar without a trade keeps the close before it.
inline std::vector<double> thin_name(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> step(1, 3), active_length(20, 60), dormant_length(200, 600);
    std::uniform_int_distribution<long> start(900, 3000);
    long price = start(rng);  // paisa
    bool active = false;
    int left = 0;
    std::vector<double> x;
    x.reserve(n);
    while (x.size() < n) {
        if (left == 0) {
            active = !active;
            left = active ? active_length(rng) : dormant_length(rng);
        }
        --left;
        if (u(rng) < (active ? 1.0 / 3.0 : 0.003)) {
            price = std::clamp(price + (u(rng) < 0.5 ? -1L : 1L) * step(rng), 800L, 3100L);
        }
        x.push_back(static_cast<double>(price) / 100.0);
    }
    return x;
}

// The template's MACD minus signal line on the last row of `window`.
inline double macd_difference(const MACDCrossoverParams& p, const std::vector<double>& window) {
    const core::Table out = MACDCrossoverStrategy(p).generate_signals(close_table(window));
    const std::size_t last = window.size() - 1;
    return out.column("macd").reals()[last] - out.column("macd_signal").reals()[last];
}

// A walk in which every 37th bar's close is set so that the template's MACD
// minus signal line there, over the window ending at it, lands at a multiple
// of the road's bound (0: on the tie; 1/4 inside the margin; 1 on it; 4
// outside), solved on the line the difference is in the last close.
inline Forced macd_forced(const MACDCrossoverParams& p, std::size_t n, double bound) {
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

// The template's RSI on the last two rows of `window`.
inline std::pair<double, double> last_rsi(const RSIMomentumParams& p, const std::vector<double>& window) {
    const core::Table out = RSIMomentumStrategy(p).generate_signals(close_table(window));
    const auto rsi = out.column("rsi").reals();
    return {rsi[rsi.size() - 2], rsi[rsi.size() - 1]};
}

// A walk in which, where the template's RSI on the row before lies below the
// lower threshold (above the upper), the bar's close is set so that the RSI
// over the window ending at it lands on that threshold or at a distance from
// it (targets: 0, twice, then 1e-10 to 1e-6 either side; the margin of the
// proofs lies within that range on these bars): the largest close that keeps
// the RSI at or below the aim (for the second 0, the next double up, just
// above), found by bisection, the RSI rising with the last close.
inline Forced rsi_forced(const RSIMomentumParams& p, std::size_t n) {
    const double offsets[] = {0.0, 0.0, 1e-10, -1e-10, 1e-9, -1e-9, 1e-8, -1e-8, 1e-6, -1e-6};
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
        const std::size_t which = f.rows.size() % std::size(offsets);
        const double aim = (lower ? p.lower_threshold : p.upper_threshold) + offsets[which];
        double lo = f.close[k - 1] - 30.0, hi = f.close[k - 1] + 30.0;  // RSI(lo) <= aim < RSI(hi)
        window.back() = lo;
        const bool below = last_rsi(p, window).second <= aim;
        window.back() = hi;
        if (!below || !(last_rsi(p, window).second > aim)) continue;
        for (int i = 0; i < 200; ++i) {
            const double mid = lo + (hi - lo) / 2;
            if (mid == lo || mid == hi) break;
            window.back() = mid;
            (last_rsi(p, window).second <= aim ? lo : hi) = mid;
        }
        f.close[k] = v = which == 1 ? hi : lo;
        f.rows.push_back(k);
        f.targets.push_back(offsets[which]);
        last_forced = k;
    }
    return f;
}

}  // namespace norvik::testing::window_road
