// The MACD and RSI templates backtested past the live window: the backtest
// reads the answers their statement of partings proves from the whole range,
// or computes by the template's own steps where it cannot prove them; either
// way it trades, bar for bar, the template's answers over the live window
// (asked through the table), also on bars built so that the compared values
// land on and next to the proofs' margin, on a thin name's bars (long
// stretches of one close) and with short spans.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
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
using testing_support::table_answers_at_every_bar;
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

using MacdParams = MACDCrossoverStrategy::Params;
using RsiParams = RSIMomentumStrategy::Params;

struct Case {
    std::string name;
    std::vector<double> close;
    std::variant<MacdParams, RsiParams> params;

    std::shared_ptr<BaseStrategy> make() const {
        if (const auto* p = std::get_if<MacdParams>(&params)) return std::make_shared<MACDCrossoverStrategy>(*p);
        return std::make_shared<RSIMomentumStrategy>(std::get<RsiParams>(params));
    }
    // The bars past the window that the rounding bound leaves unproven.
    std::vector<std::uint8_t> unproven() const {
        std::vector<std::int8_t> signals(close.size(), 0);
        std::vector<std::uint8_t> ask(close.size(), 0);
        if (const auto* p = std::get_if<MacdParams>(&params)) {
            strategies::momentum::detail::macd_window_answers(close, *p, kLiveWindow, signals, ask);
        } else {
            strategies::momentum::detail::rsi_window_answers(close, std::get<RsiParams>(params), kLiveWindow, signals,
                                                             ask);
        }
        return ask;
    }
};

class WindowRoadBacktestTest : public testing::TempDirTest {};

TEST_F(WindowRoadBacktestTest, MacdAndRsiTradeTheirAnswersOverTheLiveWindowAtEveryBar) {
    const MacdParams macd{.fast_period = 12, .slow_period = 26, .signal_period = 9};
    const MacdParams short_macd{.fast_period = 3, .slow_period = 6, .signal_period = 2};
    const MacdParams long_macd{.fast_period = 12, .slow_period = 500, .signal_period = 9};
    const MacdParams slow_macd{.fast_period = 50, .slow_period = 200, .signal_period = 50};
    const RsiParams rsi{.period = 14};
    const RsiParams short_rsi{.period = 1};
    const RsiParams long_rsi{.period = 200, .lower_threshold = 47, .upper_threshold = 53};
    const RsiParams longest_rsi{.period = 500, .lower_threshold = 48, .upper_threshold = 52};
    const auto macd_bound = [](const MacdParams& p) {
        return strategies::momentum::detail::macd_difference_bound(200.0, p, kLiveWindow);
    };
    // Each row but the first two of each template holds bars the bound
    // leaves whose answer trades (a buy or a sell): answering them otherwise
    // than the template does changes the fills.
    struct Row {
        Case c;
        bool traded_unproven;
    };
    const std::vector<Row> rows{
        {{"MACD, a walk", bars::random_walk(2000, 3), macd}, false},
        {{"MACD, flat stretches", bars::flat_stretches(2000, 4), macd}, false},
        {{"MACD, a thin name", bars::thin_name(6000, 3), macd}, true},
        {{"MACD 3/6/2, a thin name", bars::thin_name(3000, 8), short_macd}, true},
        {{"MACD 3/6/2, flat stretches", bars::flat_stretches(2000, 9), short_macd}, true},
        {{"MACD 12/500/9 on and next to the margin", bars::macd_forced(long_macd, 2600, macd_bound(long_macd)).close,
          long_macd},
         true},
        {{"MACD 50/200/50 on and next to the margin", bars::macd_forced(slow_macd, 2600, macd_bound(slow_macd)).close,
          slow_macd},
         true},
        {{"RSI, a walk", bars::random_walk(2000, 5), rsi}, false},
        {{"RSI, flat stretches", bars::flat_stretches(2000, 6),
          RsiParams{.period = 14, .lower_threshold = 40, .upper_threshold = 60}},
         false},
        {{"RSI, a thin name", bars::thin_name(6000, 3), rsi}, true},
        {{"RSI 1, a thin name", bars::thin_name(3000, 11), short_rsi}, true},
        {{"RSI 1, a walk", bars::random_walk(2000, 12), short_rsi}, true},
        {{"RSI 200 on and next to its thresholds", bars::rsi_forced(long_rsi, 2600).close, long_rsi}, true},
        {{"RSI 500 on and next to its thresholds", bars::rsi_forced(longest_rsi, 2600).close, longest_rsi}, true},
    };
    for (const auto& [c, traded_unproven] : rows) {
        SCOPED_TRACE(c.name);
        const BarRows bars_of_case = rows_of(c.close);
        const core::Table all = bars_of_case.table();
        const std::shared_ptr<BaseStrategy> probe = c.make();
        const auto answers = table_answers_at_every_bar(*probe, all);
        const auto expected = fills_of(answers, bars_of_case.micros);
        ASSERT_GE(expected.size(), 10u);
        if (traded_unproven) {
            const std::vector<std::uint8_t> unproven = c.unproven();
            std::size_t trading = 0;
            for (std::size_t k = 0; k < answers.size(); ++k) {
                trading += unproven[k] != 0 && answers[k] != testing_support::Answer::hold;
            }
            EXPECT_GT(trading, 0u);
        }

        const auto csv = tmp.write("hbl.csv", bars_of_case.csv());
        BacktestEngine engine({"HBL"}, c.make(),
                              BacktestConfig{.initial_cash = 1e12, .position_notional = 1'000.0,
                                             .commission_pct_notional = 0.0, .liquidate_at_end = false,
                                             .csv_path = csv},
                              "bot");
        const Json result = engine.run();
        EXPECT_EQ(fills_of(result), expected);
        // Every bar is proven or computed from the template's own steps:
        // none is asked.
        EXPECT_EQ(result["bars_asked"], 0);
        EXPECT_EQ(result["signal_mode"], "whole_range");
    }
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
