// A class derived from a strategy template is backtested on its own answers:
// the backtest trades at every bar what the class's answer() says over the
// bars paper trading would hand it there (the live feed's window), which is
// what paper trading on the same bars acts on.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "live_answers.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::backtesting::engine {
namespace {

using core::json::Json;
using strategies::base::BaseStrategy;
using strategies::intraday::GapStrategy;
using strategies::intraday::OpeningRangeBreakoutStrategy;
using strategies::intraday::TimeOfDayMomentumStrategy;
using strategies::intraday::VWAPIntradayStrategy;
using strategies::momentum::MACDCrossoverStrategy;
using strategies::momentum::OBVMomentumStrategy;
using strategies::momentum::RSIMomentumStrategy;
using strategies::momentum::SMAMomentumStrategy;
using testing_support::answers_at_every_bar;
using testing_support::fills_of;
using testing_support::kLiveWindow;
using testing_support::whole_range_answers;

// ---- The bars --------------------------------------------------------------------------

// Four sessions (Monday to Thursday) of 200 one-minute bars from 04:30 UTC
// (09:30 in Karachi). 800 bars run past the live window, so from bar 500 on
// the history paper trading hands a strategy is not every bar so far. The
// close is a deterministic noise about a level that climbs through the first
// three sessions (80 to 88, then from 85 to 100 after a gap down, then from
// 106 to 114 after a gap up) and stays at 97 through the fourth, which opens
// with a gap down: so in the fourth session the mean close of every bar so far
// (about 96) is below the close and the mean of the last 500 (98 and up) is
// above it, and a rule that reads the mean of the table it is handed answers
// there by how many bars it is handed. Each session also rises over the five
// bars to 11:00.
static_assert(kLiveWindow == 500, "the walk's levels are set for a window of 500 bars");
struct Bars : testing_support::BarRows {
    static Bars walk() {
        Bars b;
        std::uint64_t state = 20240611;
        long price = 0;       // paisa
        long deviation = 0;   // from the level, paisa
        for (int k = 0; k < 800; ++k) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const int session = k / 200;
            const long m = k % 200;
            const long level = session == 0   ? 8'000 + 4 * m
                               : session == 1 ? 8'500 + 15 * m / 2
                               : session == 2 ? 10'600 + 4 * m
                                              : 9'700;
            if (m == 0) {
                deviation = 0;
                price = level;  // the session's open
            }
            const long open = price;
            const long step = m >= 86 && m <= 90 ? 20 : static_cast<long>((state >> 33) % 81) - 40;
            deviation = deviation * 97 / 100 + step;
            price = level + deviation;
            const core::DateTime t =
                core::DateTime::utc(2025, 1, 27 + session, 4, 30) + std::chrono::minutes(m);
            b.micros.push_back(t.unix_micros());
            b.open.push_back(open / 100.0);
            b.high.push_back(std::max(open, price) / 100.0);
            b.low.push_back(std::min(open, price) / 100.0);
            b.close.push_back(price / 100.0);
            b.volume.push_back(static_cast<double>(100 + (state >> 40) % 900));
        }
        return b;
    }
};

// ---- Classes derived from the templates ----------------------------------------------

// Whether the last bar's volume rose over the one before: a confirmation no
// template asks for, so holding a BUY back on it parts from the template.
bool volume_rose(std::span<const double> volume, std::size_t row) {
    return row >= 1 && volume[row] > volume[row - 1];
}

bool volume_rose(const core::Table& bars) {
    const auto volume = bars.column("volume").reals();
    return !volume.empty() && volume_rose(volume, volume.size() - 1);
}

// `signals` with every buy on a row that `keep` refuses turned into a hold.
template <class Keep>
void hold_back_buys(core::Table& signals, Keep keep) {
    const auto signal = signals.column("signal").ints();
    std::vector<std::int64_t> kept(signal.begin(), signal.end());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == 1 && !keep(i)) kept[i] = 0;
    }
    signals.set_column("signal", core::Column::ints(std::move(kept)));
}

// A plugin's own per-bar answer: the template's, but a BUY held back unless
// the volume rose over the bar before.
template <class Template>
class OwnAnswer : public Template {
public:
    using Template::Template;
    std::string generate_signal(const std::string& symbol, const core::Table& bars) override {
        const std::string word = Template::generate_signal(symbol, bars);
        return word == "BUY" && !volume_rose(bars) ? "HOLD" : word;
    }
};

// A plugin's own whole-range signals: the template's, but buys held back
// where the close is below the mean close of the history it is handed (so a
// row's signal depends on how much history there is).
template <class Template>
class OwnSignals : public Template {
public:
    using Template::Template;
    core::Table generate_signals(const core::Table& bars) override {
        core::Table out = Template::generate_signals(bars);
        const auto close = out.column("close").reals();
        double mean = 0.0;
        for (const double c : close) mean += c / static_cast<double>(close.size());
        hold_back_buys(out, [&](std::size_t row) { return close[row] > mean; });
        return out;
    }
};

// A plugin that answers each bar from its own whole-range signals: those of
// OwnSignals (a buy held back unless the close is above the mean close of the
// table handed in), its per-bar answer being BaseStrategy's, the last row's
// signal of generate_signals over the bars handed in. So its answer at a bar
// depends on how many bars it is handed.
template <class Template>
class AnswersFromOwnSignals : public OwnSignals<Template> {
public:
    using OwnSignals<Template>::OwnSignals;
    std::string generate_signal(const std::string& symbol, const core::Table& bars) override {
        return BaseStrategy::generate_signal(symbol, bars);
    }
};

// Both of the above.
template <class Template>
class OwnBoth : public OwnSignals<Template> {
public:
    using OwnSignals<Template>::OwnSignals;
    std::string generate_signal(const std::string& symbol, const core::Table& bars) override {
        const std::string word = OwnSignals<Template>::generate_signal(symbol, bars);
        return word == "BUY" && !volume_rose(bars) ? "HOLD" : word;
    }
};

// A derived class whose two roads agree row by row, and which says so: the
// template's signals, a buy held back on both roads unless the volume rose
// over the bar before (a rule of its own that reads its row alone).
template <class Template>
class SaysItsSignalsAreItsOwn : public Template {
public:
    using Template::Template;
    core::Table generate_signals(const core::Table& bars) override {
        core::Table out = Template::generate_signals(bars);
        const auto volume = out.column("volume").reals();
        hold_back_buys(out, [&](std::size_t row) { return volume_rose(volume, row); });
        return out;
    }
    std::string generate_signal(const std::string& symbol, const core::Table& bars) override {
        const std::string word = Template::generate_signal(symbol, bars);
        return word == "BUY" && !volume_rose(bars) ? "HOLD" : word;
    }

protected:
    bool whole_range_signals_are_own() const override { return true; }
};

class DerivedStrategyBacktestTest : public testing::TempDirTest {};

TEST_F(DerivedStrategyBacktestTest, TradesFollowTheClassesOwnAnswerAtEveryBar) {
    const Bars bars = Bars::walk();
    const core::Table all = bars.table();
    const auto csv = tmp.write("hbl.csv", bars.csv());

    using Make = std::function<std::shared_ptr<BaseStrategy>()>;
    const SMAMomentumStrategy::Params sma{.ma_period = 5};
    const RSIMomentumStrategy::Params rsi{.period = 14, .lower_threshold = 45.0, .upper_threshold = 55.0};
    const MACDCrossoverStrategy::Params macd{};
    const MACDCrossoverStrategy::Params long_macd{.fast_period = 12, .slow_period = 500, .signal_period = 9};
    const RSIMomentumStrategy::Params long_rsi{.period = 200, .lower_threshold = 48.0, .upper_threshold = 52.0};
    const VWAPIntradayStrategy::Params vwap{.threshold_pct = 0.2, .direction = "trend"};
    const OpeningRangeBreakoutStrategy::Params orb{.range_minutes = 30, .direction = "both",
                                                   .session_end_time = "12:40"};
    const GapStrategy::Params gap{.gap_threshold_pct = 1.0, .trade_fade = true};
    const TimeOfDayMomentumStrategy::Params tod{.entry_time = "11:00", .exit_time = "12:30", .lookback_bars = 5};
    struct Case {
        const char* name;
        Make make;
        const char* mode;
        // Whether the class answers differently over every bar so far than
        // over the live window somewhere: a backtest that hands it every bar
        // shows it.
        bool window_matters;
    };
    const Case cases[] = {
        {"moving average, own answer", [&] { return std::make_shared<OwnAnswer<SMAMomentumStrategy>>(sma); },
         "bar_by_bar", false},
        {"moving average, own signals", [&] { return std::make_shared<OwnSignals<SMAMomentumStrategy>>(sma); },
         "bar_by_bar", false},
        {"moving average, both", [&] { return std::make_shared<OwnBoth<SMAMomentumStrategy>>(sma); }, "bar_by_bar",
         false},
        {"RSI, own answer", [&] { return std::make_shared<OwnAnswer<RSIMomentumStrategy>>(rsi); }, "bar_by_bar", false},
        {"RSI, own signals", [&] { return std::make_shared<OwnSignals<RSIMomentumStrategy>>(rsi); }, "bar_by_bar",
         false},
        {"RSI, both", [&] { return std::make_shared<OwnBoth<RSIMomentumStrategy>>(rsi); }, "bar_by_bar", false},
        {"session VWAP, own answer", [&] { return std::make_shared<OwnAnswer<VWAPIntradayStrategy>>(vwap); },
         "bar_by_bar", false},
        {"session VWAP, own signals", [&] { return std::make_shared<OwnSignals<VWAPIntradayStrategy>>(vwap); },
         "bar_by_bar", false},
        {"session VWAP, both", [&] { return std::make_shared<OwnBoth<VWAPIntradayStrategy>>(vwap); }, "bar_by_bar",
         false},
        {"session VWAP, answers from own signals",
         [&] { return std::make_shared<AnswersFromOwnSignals<VWAPIntradayStrategy>>(vwap); }, "bar_by_bar", true},
        {"opening range, answers from own signals",
         [&] { return std::make_shared<AnswersFromOwnSignals<OpeningRangeBreakoutStrategy>>(orb); }, "bar_by_bar",
         true},
        {"gap, answers from own signals", [&] { return std::make_shared<AnswersFromOwnSignals<GapStrategy>>(gap); },
         "bar_by_bar", true},
        {"time of day, answers from own signals",
         [&] { return std::make_shared<AnswersFromOwnSignals<TimeOfDayMomentumStrategy>>(tod); }, "bar_by_bar", true},
        {"says its whole-range signals are its own",
         [&] { return std::make_shared<SaysItsSignalsAreItsOwn<SMAMomentumStrategy>>(sma); }, "whole_range", false},
        // Past bar 500 the template's means are not the window's. With these
        // spans its answers over the window are its whole-range signals at
        // every bar: the class trades its own signals at every bar (the
        // template's proven answers must not replace them). With the longer
        // spans the template's two roads part at some bars: the class is
        // asked there, and trades its own signals everywhere else.
        {"MACD, says its whole-range signals are its own",
         [&] { return std::make_shared<SaysItsSignalsAreItsOwn<MACDCrossoverStrategy>>(macd); }, "whole_range",
         false},
        {"RSI, says its whole-range signals are its own",
         [&] { return std::make_shared<SaysItsSignalsAreItsOwn<RSIMomentumStrategy>>(rsi); }, "whole_range", false},
        {"MACD 12/500/9, says its whole-range signals are its own",
         [&] { return std::make_shared<SaysItsSignalsAreItsOwn<MACDCrossoverStrategy>>(long_macd); }, "mixed",
         false},
        {"RSI 200, says its whole-range signals are its own",
         [&] { return std::make_shared<SaysItsSignalsAreItsOwn<RSIMomentumStrategy>>(long_rsi); }, "mixed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<BaseStrategy> probe = c.make();
        const std::vector<BaseStrategy::Answer> answers = answers_at_every_bar(*probe, all);
        const auto expected = fills_of(answers, bars.micros);
        // The bars make the class buy and sell, and (but for the class that
        // vouches for its signals) its whole-range signals part from its own
        // answers somewhere: a backtest that trades those shows it.
        ASSERT_NE(std::count(answers.begin(), answers.end(), BaseStrategy::Answer::buy), 0);
        ASSERT_NE(std::count(answers.begin(), answers.end(), BaseStrategy::Answer::sell), 0);
        EXPECT_EQ(whole_range_answers(*probe, all) == answers, std::string(c.mode) == "whole_range");
        if (c.window_matters) {
            EXPECT_NE(answers_at_every_bar(*probe, all, all.num_rows()), answers);
        }

        BacktestEngine engine({"HBL"}, c.make(),
                              BacktestConfig{.initial_cash = 1e12, .position_notional = 1'000.0,
                                             .commission_pct_notional = 0.0, .liquidate_at_end = false,
                                             .csv_path = csv},
                              "bot");
        const Json result = engine.run();
        EXPECT_EQ(result["signal_mode"], c.mode);
        EXPECT_TRUE(result["rejected_orders"].empty());
        EXPECT_EQ(fills_of(result), expected);
    }
}

// The templates themselves take the whole-range road, and are asked only
// at the bars where they say their two roads part: the result says so.
TEST_F(DerivedStrategyBacktestTest, TheTemplatesThemselvesKeepTheWholeRangeRoad) {
    const Bars bars = Bars::walk();
    const auto csv = tmp.write("hbl.csv", bars.csv());
    struct Case {
        std::shared_ptr<BaseStrategy> strategy;
        const char* mode;
        std::size_t asked;
    };
    const Case cases[] = {
        // Its crossing reads 6 bars: no bar parts.
        {std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Params{.ma_period = 5}), "whole_range", 0},
        // Its means carry the whole history, but past the first 500 bars its
        // statement proves its answers over the window from the whole range.
        {std::make_shared<RSIMomentumStrategy>(), "whole_range", 0},
        // Its running sum carries the whole history: every bar past the first 500.
        {std::make_shared<OBVMomentumStrategy>(), "mixed", 800 - kLiveWindow},
        // Sessions of 200 bars, no first bar that signals on the whole range.
        {std::make_shared<VWAPIntradayStrategy>(), "whole_range", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strategy->class_name());
        BacktestEngine engine({"HBL"}, c.strategy, BacktestConfig{.csv_path = csv}, "bot");
        const Json result = engine.run();
        EXPECT_EQ(result["signal_mode"], c.mode);
        EXPECT_EQ(result["bars_asked"], c.asked);
    }
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
