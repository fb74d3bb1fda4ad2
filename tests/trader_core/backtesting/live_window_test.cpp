// The templates themselves are backtested on what paper trading would answer:
// at every bar the backtest trades the template's answer over the live feed's
// window on the same bars, also where its whole-range signals part from those
// answers (bars after the session end, a Friday session, sessions longer than
// the window, seconds in time stamps or clock times, a zero threshold, an
// opening range past the session end, values that carry the whole history).
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_answers.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::backtesting::engine {
namespace {

using core::json::Json;
using strategies::base::BaseStrategy;
using strategies::intraday::GapStrategy;
using strategies::intraday::OpeningRangeBreakoutStrategy;
using strategies::intraday::TimeOfDayMomentumStrategy;
using strategies::intraday::VWAPIntradayStrategy;
using strategies::momentum::ATRBreakoutStrategy;
using strategies::momentum::CCIStrategy;
using strategies::momentum::DualSMAMomentumStrategy;
using strategies::momentum::MACDCrossoverStrategy;
using strategies::momentum::RSIMomentumStrategy;
using strategies::momentum::SMAMomentumStrategy;
using strategies::momentum::StochasticStrategy;
using strategies::momentum::WilliamsRStrategy;
using strategies::reversal::BollingerReversalStrategy;
using strategies::reversal::VWAPReversionStrategy;
using testing_support::Answer;
using testing_support::answers_at_every_bar;
using testing_support::BarRows;
using testing_support::fills_of;
using testing_support::kLiveWindow;
using testing_support::whole_range_answers;

// ---- The bars --------------------------------------------------------------------------

// One session date's one-minute bars in Karachi time: `bars` bars from
// hh:mm of `first` (exchange clock), each `seconds` past its minute, the
// first bar `first_seconds` past its own.
struct Session {
    core::Date date;
    int first = 9 * 60 + 30;  // minute of day
    int bars = 360;
    int seconds = 0;
    int first_seconds = 0;
};

// Session levels: each session opens with a gap from the one before.
constexpr double kLevels[] = {100.0, 103.0, 99.0, 102.5, 98.0, 102.0};

// The close of a bar at `minute` of a session at `level`: noise within 0.4 %
// of the level, but for the moves every session makes (where its bars reach
// them): a high spike at 10:00 and a close just above the opening range at
// 10:01, a rise to 1.2 % above the level at 11:00-11:04 and a fall to 1.2 %
// below at 13:00-13:04, a steady climb from 14:24 to 14:31, and after the
// session end (15:25) a close inside the range at 15:26 and 1.2 % above the
// level at 15:27: a breakout that paper trading never takes. Bars before
// 06:00 (only a market open around the clock has them) trade 2 % lower.
struct Bar {
    double close;
    double high_extra = 0.01;
};

Bar bar_at(int minute, double level, double noise) {
    const auto at = [](int h, int m) { return h * 60 + m; };
    if (minute == at(10, 0)) return {level, level * 0.006};
    if (minute == at(10, 1)) return {level * 1.005};
    if (minute >= at(11, 0) && minute <= at(11, 4)) return {level * 1.012};
    if (minute >= at(13, 0) && minute <= at(13, 4)) return {level * 0.988};
    if (minute >= at(14, 24) && minute <= at(14, 31)) return {level * (1.0 + 0.002 * (minute - at(14, 24)))};
    if (minute == at(15, 26) || minute == at(15, 28)) return {level};
    if (minute == at(15, 27)) return {level * 1.012};
    // Around the clock, the night's bars trade 2 % lower.
    if (minute < at(6, 0)) return {level * (0.98 + 0.004 * noise)};
    return {level * (1.0 + 0.004 * noise)};
}

BarRows bars_of(const std::vector<Session>& sessions) {
    BarRows b;
    std::uint64_t state = 20250127;
    double previous = kLevels[0];
    for (std::size_t s = 0; s < sessions.size(); ++s) {
        const Session& session = sessions[s];
        const double level = kLevels[s % std::size(kLevels)];
        for (int j = 0; j < session.bars; ++j) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double noise = static_cast<double>((state >> 33) % 2001) / 1000.0 - 1.0;
            const int minute = session.first + j;
            const Bar bar = bar_at(minute, level, noise);
            const double close = core::round_half_even(bar.close, 2);
            const double open = j == 0 ? level : previous;
            // Karachi is 5 hours ahead of UTC.
            const core::Date& d = session.date;
            const core::DateTime t = core::DateTime::utc(d.year(), d.month(), d.day()) +
                                     std::chrono::minutes(minute - 5 * 60) +
                                     std::chrono::seconds(j == 0 ? session.first_seconds : session.seconds);
            b.micros.push_back(t.unix_micros());
            b.open.push_back(open);
            b.high.push_back(core::round_half_even(std::max(open, close) + bar.high_extra, 2));
            b.low.push_back(core::round_half_even(std::min(open, close) - 0.01, 2));
            b.close.push_back(close);
            b.volume.push_back(static_cast<double>(100 + (state >> 40) % 900));
            previous = close;
        }
    }
    return b;
}

core::Date day(int d) { return core::Date::from_ymd(2025, 1, d); }

// Monday to Thursday, 09:30-15:30 (360 bars each).
std::vector<Session> psx_week() {
    return {Session{day(27)}, Session{day(28)}, Session{day(29)}, Session{day(30)}};
}

// A Thursday, then the Friday's two sessions (09:17-12:00 and 14:15-16:30),
// one session date, whose afternoon runs an hour past the session end.
std::vector<Session> with_friday() {
    return {Session{day(30)}, Session{.date = day(31), .first = 9 * 60 + 17, .bars = 163},
            Session{.date = day(31), .first = 14 * 60 + 15, .bars = 135}};
}

// Two days of one-minute bars around the clock (1,440 a session date), as
// the simulator's open market gives them.
std::vector<Session> around_the_clock() {
    return {Session{.date = day(27), .first = 0, .bars = 1440}, Session{.date = day(28), .first = 0, .bars = 1440}};
}

// Bars stamped at 15 seconds past their minute, each session's first at 45.
std::vector<Session> stamped_with_seconds() {
    std::vector<Session> out = psx_week();
    for (Session& s : out) {
        s.seconds = 15;
        s.first_seconds = 45;
    }
    return out;
}

// ---- The table --------------------------------------------------------------------------

class TemplateBacktestTest : public testing::TempDirTest {};

TEST_F(TemplateBacktestTest, TradesTheAnswersOverTheLiveWindowAtEveryBar) {
    static_assert(kLiveWindow < 1440, "a session around the clock runs past the live window");
    constexpr auto window = static_cast<std::int64_t>(kLiveWindow);
    using Make = std::function<std::shared_ptr<BaseStrategy>()>;
    struct Case {
        std::string name;
        std::vector<Session> sessions;
        Make make;
        // Whether the whole-range signals part from the answers there in a
        // way that changes the fills: a backtest that trades them shows it.
        bool parts;
    };
    const auto orb = [](OpeningRangeBreakoutStrategy::Params p) -> Make {
        return [p] { return std::make_shared<OpeningRangeBreakoutStrategy>(p); };
    };
    std::vector<Case> cases = {
        {"opening range, late breakout on PSX days", psx_week(), orb({}), true},
        {"opening range, Friday session", with_friday(), orb({}), true},
        {"opening range, sessions longer than the window", around_the_clock(), orb({}), true},
        {"opening range, session end with seconds", psx_week(),
         orb({.direction = "short", .session_end_time = "15:25:30"}), true},
        {"opening range, time stamps with seconds", stamped_with_seconds(), orb({}), true},
        {"opening range past the session end", psx_week(), orb({.range_minutes = 360, .direction = "short"}), true},
        {"session VWAP, sessions longer than the window", around_the_clock(),
         [] { return std::make_shared<VWAPIntradayStrategy>(); }, true},
        {"session VWAP, zero threshold", psx_week(),
         [] { return std::make_shared<VWAPIntradayStrategy>(VWAPIntradayStrategy::Params{.threshold_pct = 0.0}); },
         true},
        {"time of day, entry time with seconds", psx_week(),
         [] {
             return std::make_shared<TimeOfDayMomentumStrategy>(
                 TimeOfDayMomentumStrategy::Params{.entry_time = "14:30:30"});
         },
         true},
        {"time of day, lookback past the window", around_the_clock(),
         [] {
             return std::make_shared<TimeOfDayMomentumStrategy>(
                 TimeOfDayMomentumStrategy::Params{.lookback_bars = 600});
         },
         true},
        {"gap, PSX days", psx_week(), [] { return std::make_shared<GapStrategy>(); }, false},
        {"moving average longer than the window", around_the_clock(),
         [] { return std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Params{.ma_period = 600}); }, true},
        {"MACD, exponential means past the window", around_the_clock(),
         [] {
             return std::make_shared<MACDCrossoverStrategy>(
                 MACDCrossoverStrategy::Params{.fast_period = 50, .slow_period = 200, .signal_period = 50});
         },
         true},
        {"RSI, exponential means past the window", around_the_clock(),
         [] {
             return std::make_shared<RSIMomentumStrategy>(
                 RSIMomentumStrategy::Params{.period = 200, .lower_threshold = 49.0, .upper_threshold = 51.0});
         },
         true},
        {"moving average within the window", around_the_clock(),
         [] { return std::make_shared<SMAMomentumStrategy>(); }, false},
    };
    // Momentum and reversal templates whose signal reads exactly as many
    // bars as the window holds keep the whole range; one bar more, and the
    // answers over the window are not the whole range's.
    struct Edge {
        const char* name;
        std::function<std::shared_ptr<BaseStrategy>(std::int64_t period)> make;
        std::int64_t fitting;  // the longest period whose signal fits the window (a crossing reads one bar
                               // more than its period, the ATR band two)
    };
    const Edge edges[] = {
        {"moving average",
         [](std::int64_t p) {
             return std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Params{.ma_period = p});
         },
         window - 1},
        {"two moving averages",
         [](std::int64_t p) {
             return std::make_shared<DualSMAMomentumStrategy>(
                 DualSMAMomentumStrategy::Params{.fast_period = 60, .slow_period = p});
         },
         window - 1},
        {"stochastic",
         [](std::int64_t p) {
             return std::make_shared<StochasticStrategy>(StochasticStrategy::Params{.k_period = p});
         },
         window - 1},
        {"Williams %R",
         [](std::int64_t p) { return std::make_shared<WilliamsRStrategy>(WilliamsRStrategy::Params{.period = p}); },
         window - 1},
        {"CCI", [](std::int64_t p) { return std::make_shared<CCIStrategy>(CCIStrategy::Params{.period = p}); },
         window - 1},
        {"ATR breakout",
         [](std::int64_t p) {
             return std::make_shared<ATRBreakoutStrategy>(ATRBreakoutStrategy::Params{.period = p});
         },
         window - 2},
        {"Bollinger bands",
         [](std::int64_t p) {
             return std::make_shared<BollingerReversalStrategy>(
                 BollingerReversalStrategy::Params{.period = p, .std_dev = 1.0});
         },
         window},
        {"rolling VWAP",
         [](std::int64_t p) {
             return std::make_shared<VWAPReversionStrategy>(VWAPReversionStrategy::Params{.lookback = p});
         },
         window},
    };
    for (const Edge& e : edges) {
        cases.push_back({std::string(e.name) + " filling the window", around_the_clock(),
                         [e] { return e.make(e.fitting); }, false});
        cases.push_back({std::string(e.name) + " one bar past the window", around_the_clock(),
                         [e] { return e.make(e.fitting + 1); }, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BarRows bars = bars_of(c.sessions);
        const core::Table all = bars.table();
        const std::shared_ptr<BaseStrategy> probe = c.make();
        const auto expected = fills_of(answers_at_every_bar(*probe, all), bars.micros);
        const auto whole_range = fills_of(whole_range_answers(*probe, all), bars.micros);
        ASSERT_FALSE(expected.empty() && whole_range.empty());  // the case trades on some road
        EXPECT_EQ(whole_range != expected, c.parts);

        const auto csv = tmp.write("hbl.csv", bars.csv());
        BacktestEngine engine({"HBL"}, c.make(),
                              BacktestConfig{.initial_cash = 1e12, .position_notional = 1'000.0,
                                             .commission_pct_notional = 0.0, .liquidate_at_end = false,
                                             .csv_path = csv},
                              "bot");
        const Json result = engine.run();
        EXPECT_EQ(result["signal_mode"], "whole_range");
        EXPECT_EQ(result["bars_processed"], bars.size());
        EXPECT_TRUE(result["rejected_orders"].empty());
        EXPECT_EQ(fills_of(result), expected);
    }
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
