// The MACD and RSI templates backtested past the live window: the backtest
// reads the answers their statement of partings proves from the whole range
// and asks the template where it cannot prove them; either way it trades, bar
// for bar, the template's answers over the live window, also on bars built so
// that the compared values land on and next to the proofs' margin.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_answers.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/momentum_window_road.hpp"
#include "support/temp_dir.hpp"
#include "trader_core/strategies/window_road_bars.hpp"

namespace norvik::trader_core::backtesting::engine {
namespace {

using core::json::Json;
using strategies::base::BaseStrategy;
using strategies::momentum::MACDCrossoverStrategy;
using strategies::momentum::RSIMomentumStrategy;
using testing_support::answers_at_every_bar;
using testing_support::BarRows;
using testing_support::fills_of;
using testing_support::kLiveWindow;
namespace bars = norvik::testing::window_road;

static_assert(bars::kWindow == kLiveWindow);

// One-minute bars around the clock with these closes, each opening at the
// close before.
BarRows rows_of(const std::vector<double>& close) {
    BarRows b;
    const std::int64_t start = core::DateTime::utc(2025, 1, 27).unix_micros();
    for (std::size_t k = 0; k < close.size(); ++k) {
        const double open = k == 0 ? close[0] : close[k - 1];
        b.micros.push_back(start + static_cast<std::int64_t>(k) * 60'000'000);
        b.open.push_back(open);
        b.high.push_back(std::max(open, close[k]));
        b.low.push_back(std::min(open, close[k]));
        b.close.push_back(close[k]);
        b.volume.push_back(100.0);
    }
    return b;
}

struct Case {
    std::string name;
    std::vector<double> close;
    std::function<std::shared_ptr<BaseStrategy>()> make;
    std::size_t most_asked;  // bars asked at most; forced bars: at least one
    bool forced;
};

class WindowRoadBacktestTest : public testing::TempDirTest {};

TEST_F(WindowRoadBacktestTest, MacdAndRsiTradeTheirAnswersOverTheLiveWindowAtEveryBar) {
    const MACDCrossoverStrategy::Params macd{.fast_period = 12, .slow_period = 26, .signal_period = 9};
    const MACDCrossoverStrategy::Params long_macd{.fast_period = 12, .slow_period = 500, .signal_period = 9};
    const MACDCrossoverStrategy::Params slow_macd{.fast_period = 50, .slow_period = 200, .signal_period = 50};
    const RSIMomentumStrategy::Params rsi{.period = 14};
    const RSIMomentumStrategy::Params long_rsi{.period = 200, .lower_threshold = 47, .upper_threshold = 53};
    const RSIMomentumStrategy::Params longest_rsi{.period = 500, .lower_threshold = 48, .upper_threshold = 52};
    const auto make_macd = [](MACDCrossoverStrategy::Params p) {
        return [p] { return std::make_shared<MACDCrossoverStrategy>(p); };
    };
    const auto make_rsi = [](RSIMomentumStrategy::Params p) {
        return [p] { return std::make_shared<RSIMomentumStrategy>(p); };
    };
    const auto macd_bound = [](const MACDCrossoverStrategy::Params& p) {
        return strategies::momentum::detail::macd_difference_bound(200.0, p, kLiveWindow);
    };
    const std::vector<Case> cases{
        {"MACD, a walk", bars::random_walk(2000, 3), make_macd(macd), 0, false},
        {"MACD, flat stretches", bars::flat_stretches(2000, 4), make_macd(macd), 500, false},
        {"MACD 12/500/9 on and next to the margin", bars::macd_forced(long_macd, 2600, macd_bound(long_macd)).close,
         make_macd(long_macd), 200, true},
        {"MACD 50/200/50 on and next to the margin", bars::macd_forced(slow_macd, 2600, macd_bound(slow_macd)).close,
         make_macd(slow_macd), 200, true},
        {"RSI, a walk", bars::random_walk(2000, 5), make_rsi(rsi), 0, false},
        {"RSI, flat stretches", bars::flat_stretches(2000, 6),
         make_rsi({.period = 14, .lower_threshold = 40, .upper_threshold = 60}), 300, false},
        {"RSI 200 on and next to its thresholds", bars::rsi_forced(long_rsi, 2600).close, make_rsi(long_rsi), 400,
         true},
        {"RSI 500 on and next to its thresholds", bars::rsi_forced(longest_rsi, 2600).close, make_rsi(longest_rsi),
         400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BarRows rows = rows_of(c.close);
        const std::shared_ptr<BaseStrategy> probe = c.make();
        const auto expected = fills_of(answers_at_every_bar(*probe, rows.table()), rows.micros);
        ASSERT_GE(expected.size(), 10u);

        const auto csv = tmp.write("hbl.csv", rows.csv());
        BacktestEngine engine({"HBL"}, c.make(),
                              BacktestConfig{.initial_cash = 1e12, .position_notional = 1'000.0,
                                             .commission_pct_notional = 0.0, .liquidate_at_end = false,
                                             .csv_path = csv},
                              "bot");
        const Json result = engine.run();
        EXPECT_EQ(fills_of(result), expected);
        const auto asked = result["bars_asked"].get<std::size_t>();
        EXPECT_LE(asked, c.most_asked);
        if (c.forced) {
            EXPECT_GT(asked, 0u);  // the fallback is taken where the margin is met
        }
    }
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
