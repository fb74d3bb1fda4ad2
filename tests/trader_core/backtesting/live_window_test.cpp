// The templates themselves are backtested on what paper trading would answer:
// at every bar the backtest trades the template's answer over the live feed's
// window on the same bars, also where its whole-range signals part from those
// answers (bars after the session end, a Friday session, sessions longer than
// the window, seconds in time stamps or clock times, a zero threshold, an
// opening range past the session end, values that carry the whole history,
// a close of 0, a session's first VWAP bar, an exchange offset that moves),
// and so are the classes that preset a template's parameters and say what
// the template says: they inherit the template's statement of its partings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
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
#include "norvik/strategy_finder.hpp"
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
using testing_support::road_answers;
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

// Two PSX weeks, Monday to Thursday.
std::vector<Session> two_psx_weeks() {
    std::vector<Session> out = psx_week();
    for (int d = 3; d <= 6; ++d) out.push_back(Session{core::Date::from_ymd(2025, 2, d)});
    return out;
}

// The third session opens with a bar without volume, then a print at 0,
// then another bar without volume: the session VWAP is 0 there while the
// close is not, which the whole range reads as far in a zone and paper
// trading as no VWAP at all.
BarRows zero_close_print() {
    BarRows b = bars_of(psx_week());
    const std::size_t first = 2 * 360;
    b.volume[first] = 0.0;
    b.close[first + 1] = 0.0;
    b.low[first + 1] = 0.0;
    b.volume[first + 1] = 100.0;
    b.volume[first + 2] = 0.0;
    return b;
}

// Each session's first bar traded in a volume whose price times volume,
// divided by the volume again, is not the price: its VWAP is its close only
// up to rounding, so a tiny threshold puts the first bar in a zone.
BarRows rounded_first_vwaps() {
    const std::vector<Session> sessions = two_psx_weeks();
    BarRows b = bars_of(sessions);
    std::size_t first = 0;
    for (const Session& s : sessions) {
        const double c = b.close[first];
        double v = 100.0;
        while (c * v / v == c) v += 1.0;
        b.volume[first] = v;
        first += static_cast<std::size_t>(s.bars);
    }
    return b;
}

// Five-minute bars through Karachi's last clock change (2008-11-01 00:00
// PKST: clocks went back to 23:00 of 2008-10-31), from 00:00 of that date
// to 06:00 of the next: the date's 23:00-23:55 come twice, an hour apart.
// Quiet trading about 100, but for the repeated hour: 102 until 23:15, 103
// from 23:20.
BarRows clock_going_back() {
    BarRows b;
    const std::int64_t begin = core::DateTime::utc(2008, 10, 30, 18, 0).unix_micros();
    const std::int64_t change = core::DateTime::utc(2008, 10, 31, 18, 0).unix_micros();
    constexpr std::int64_t kStep = 5 * 60'000'000LL;
    std::uint64_t state = 20081031;
    double previous = 100.0;
    for (std::int64_t t = begin; t < change + 12 * 3'600'000'000LL; t += kStep) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const double noise = static_cast<double>((state >> 33) % 401) / 1000.0 - 0.2;
        double close = core::round_half_even(100.0 + noise, 2);
        if (t >= change && t < change + 20 * 60'000'000LL) close = 102.0;
        if (t >= change + 20 * 60'000'000LL && t < change + 3'600'000'000LL) close = 103.0;
        b.micros.push_back(t);
        b.open.push_back(previous);
        b.high.push_back(core::round_half_even(std::max(previous, close) + 0.01, 2));
        b.low.push_back(core::round_half_even(std::min(previous, close) - 0.01, 2));
        b.close.push_back(close);
        b.volume.push_back(static_cast<double>(100 + (state >> 40) % 900));
        previous = close;
    }
    return b;
}

// A plugin class that presets a template's parameters and says what the
// template says of its two roads: its whole-range signals are its own, and
// so is its window.
template <class Template>
class Preset : public Template {
public:
    explicit Preset(typename Template::Params params = {}) : Template(params) {}
    std::string class_name() const override { return "Preset"; }

protected:
    bool whole_range_signals_are_own() const override { return true; }
    bool history_window_is_own() const override { return true; }
};

using Make = std::function<std::shared_ptr<BaseStrategy>()>;

struct Case {
    std::string name;
    BarRows bars;
    Make make;
    // Whether the whole-range signals part from the answers there in a way
    // that changes the fills (a backtest that trades them shows it); none
    // where the row does not say.
    std::optional<bool> parts;
};

// The rows whose whole-range signal the class's statement of its partings
// replaces by a proven answer over the live window.
std::size_t stated_answers(BaseStrategy& strategy, const core::Table& all, std::span<const std::int64_t> micros) {
    std::vector<std::int8_t> signals;
    // The table outlives the loop: a range-for keeps only its last temporary.
    const core::Table with_signals = strategy.generate_signals(all);
    for (const std::int64_t s : with_signals.column("signal").ints()) {
        signals.push_back(s == 1 ? 1 : s == -1 ? -1 : 0);
    }
    const std::vector<std::int8_t> whole_range = signals;
    std::vector<std::uint8_t> ask(signals.size(), 0);
    strategies::base::WindowRoad road{all, micros, kLiveWindow, signals, ask};
    strategy.mark_window_partings(road);
    std::size_t out = 0;
    for (std::size_t k = 0; k < signals.size(); ++k) out += signals[k] != whole_range[k];
    return out;
}

// Each case backtested: its fills are those of the class's answers at every
// bar over the live window, and the result says truthfully how its signals
// were obtained.
void expect_backtests_trade_the_answers(const std::vector<Case>& cases, const testing::TempDir& tmp) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::Table all = c.bars.table();
        const std::shared_ptr<BaseStrategy> probe = c.make();
        const auto expected = fills_of(answers_at_every_bar(*probe, all), c.bars.micros);
        const auto whole_range = fills_of(whole_range_answers(*probe, all), c.bars.micros);
        if (c.parts) {
            ASSERT_FALSE(expected.empty() && whole_range.empty());  // the case trades on some road
            EXPECT_EQ(whole_range != expected, *c.parts);
        }

        const auto csv = tmp.write("hbl.csv", c.bars.csv());
        BacktestEngine engine({"HBL"}, c.make(),
                              BacktestConfig{.initial_cash = 1e12, .position_notional = 1'000.0,
                                             .commission_pct_notional = 0.0, .liquidate_at_end = false,
                                             .csv_path = csv},
                              "bot");
        const Json result = engine.run();
        const auto asked = result["bars_asked"].get<std::size_t>();
        EXPECT_EQ(result["bars_processed"], c.bars.size());
        EXPECT_EQ(result["signal_mode"], asked == 0 ? "whole_range" : asked == c.bars.size() ? "bar_by_bar" : "mixed");
        if (c.parts && *c.parts) {
            // It cannot trade the answers on its whole-range signals alone:
            // it asks, or its statement proves other answers at some bars.
            EXPECT_GT(asked + stated_answers(*probe, all, c.bars.micros), 0u);
        }
        EXPECT_TRUE(result["rejected_orders"].empty());
        EXPECT_EQ(fills_of(result), expected);
    }
}

// ---- The table --------------------------------------------------------------------------

class TemplateBacktestTest : public testing::TempDirTest {};

TEST_F(TemplateBacktestTest, TradesTheAnswersOverTheLiveWindowAtEveryBar) {
    static_assert(kLiveWindow < 1440, "a session around the clock runs past the live window");
    constexpr auto window = static_cast<std::int64_t>(kLiveWindow);
    const auto orb = [](OpeningRangeBreakoutStrategy::Params p) -> Make {
        return [p] { return std::make_shared<OpeningRangeBreakoutStrategy>(p); };
    };
    std::vector<Case> cases = {
        {"opening range, late breakout on PSX days", bars_of(psx_week()), orb({}), true},
        {"opening range, Friday session", bars_of(with_friday()), orb({}), true},
        {"opening range, sessions longer than the window", bars_of(around_the_clock()), orb({}), true},
        {"opening range, session end with seconds", bars_of(psx_week()),
         orb({.direction = "short", .session_end_time = "15:25:30"}), true},
        {"opening range, time stamps with seconds", bars_of(stamped_with_seconds()), orb({}), true},
        {"opening range past the session end", bars_of(psx_week()), orb({.range_minutes = 360, .direction = "short"}), true},
        {"session VWAP, sessions longer than the window", bars_of(around_the_clock()),
         [] { return std::make_shared<VWAPIntradayStrategy>(); }, true},
        {"session VWAP, zero threshold", bars_of(psx_week()),
         [] { return std::make_shared<VWAPIntradayStrategy>(VWAPIntradayStrategy::Params{.threshold_pct = 0.0}); },
         true},
        {"time of day, entry time with seconds", bars_of(psx_week()),
         [] {
             return std::make_shared<TimeOfDayMomentumStrategy>(
                 TimeOfDayMomentumStrategy::Params{.entry_time = "14:30:30"});
         },
         true},
        {"time of day, lookback past the window", bars_of(around_the_clock()),
         [] {
             return std::make_shared<TimeOfDayMomentumStrategy>(
                 TimeOfDayMomentumStrategy::Params{.lookback_bars = 600});
         },
         true},
        {"gap, PSX days", bars_of(psx_week()), [] { return std::make_shared<GapStrategy>(); }, false},
        {"moving average longer than the window", bars_of(around_the_clock()),
         [] { return std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Params{.ma_period = 600}); }, true},
        {"MACD, exponential means past the window", bars_of(around_the_clock()),
         [] {
             return std::make_shared<MACDCrossoverStrategy>(
                 MACDCrossoverStrategy::Params{.fast_period = 50, .slow_period = 200, .signal_period = 50});
         },
         true},
        {"RSI, exponential means past the window", bars_of(around_the_clock()),
         [] {
             return std::make_shared<RSIMomentumStrategy>(
                 RSIMomentumStrategy::Params{.period = 200, .lower_threshold = 49.0, .upper_threshold = 51.0});
         },
         true},
        {"moving average within the window", bars_of(around_the_clock()),
         [] { return std::make_shared<SMAMomentumStrategy>(); }, false},
        {"session VWAP, a close of 0", zero_close_print(),
         [] {
             return std::make_shared<VWAPIntradayStrategy>(
                 VWAPIntradayStrategy::Params{.threshold_pct = 0.5, .direction = "trend"});
         },
         true},
        {"session VWAP, signals on sessions' first bars", rounded_first_vwaps(),
         [] { return std::make_shared<VWAPIntradayStrategy>(VWAPIntradayStrategy::Params{.threshold_pct = 1e-15}); },
         true},
        // Classes that preset a template and say what it says: they inherit
        // its partings.
        {"opening-range preset, late breakout on PSX days", bars_of(psx_week()),
         [] { return std::make_shared<Preset<OpeningRangeBreakoutStrategy>>(); }, true},
        {"opening-range preset, Friday session", bars_of(with_friday()),
         [] { return std::make_shared<Preset<OpeningRangeBreakoutStrategy>>(); }, true},
        {"session-VWAP preset, sessions longer than the window", bars_of(around_the_clock()),
         [] {
             return std::make_shared<Preset<VWAPIntradayStrategy>>(
                 VWAPIntradayStrategy::Params{.threshold_pct = 0.3, .direction = "trend"});
         },
         true},
        {"moving-average preset", bars_of(around_the_clock()),
         [] { return std::make_shared<Preset<SMAMomentumStrategy>>(SMAMomentumStrategy::Params{.ma_period = 10}); },
         false},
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
        cases.push_back({std::string(e.name) + " filling the window", bars_of(around_the_clock()),
                         [e] { return e.make(e.fitting); }, false});
        cases.push_back({std::string(e.name) + " one bar past the window", bars_of(around_the_clock()),
                         [e] { return e.make(e.fitting + 1); }, true});
    }
    expect_backtests_trade_the_answers(cases, tmp);
}

// Every registered template with its defaults, on every kind of bars above:
// a template added to the registry is held to its answers here without a
// row of its own.
TEST_F(TemplateBacktestTest, EveryRegisteredTemplateTradesItsAnswersOverTheLiveWindow) {
    const std::pair<const char*, std::vector<Session>> kinds[] = {
        {"PSX days", psx_week()},
        {"Friday session", with_friday()},
        {"around the clock", around_the_clock()},
        {"time stamps with seconds", stamped_with_seconds()},
    };
    std::vector<Case> cases;
    for (const auto& [key, cls] : strategy_finder::BUILTIN_STRATEGIES.items()) {
        ASSERT_TRUE(cls.derives_base_strategy) << key;
        for (const auto& [kind, sessions] : kinds) {
            cases.push_back({key + ", " + kind, bars_of(sessions),
                             [cls] { return std::dynamic_pointer_cast<BaseStrategy>(cls.create()); }, std::nullopt});
        }
    }
    ASSERT_EQ(cases.size(), 15u * std::size(kinds));
    expect_backtests_trade_the_answers(cases, tmp);
}

// The bars of an exchange date whose clock went back an hour: the whole
// range measures the opening range in time, the per-bar path in minutes of
// the clock, so the two part over the repeated hour, where no rule of the
// template's own marks a bar.
TEST_F(TemplateBacktestTest, AnExchangeOffsetThatMovesWithinTheBarsIsAskedAtEveryBar) {
    const std::optional<core::TimeZone> karachi = core::TimeZone::find("Asia/Karachi");
    if (!karachi || karachi->is_fixed()) GTEST_SKIP() << "no tz database: the exchange offset never moves";
    expect_backtests_trade_the_answers(
        {{"opening range over the clock going back", clock_going_back(),
          [] {
              return std::make_shared<OpeningRangeBreakoutStrategy>(
                  OpeningRangeBreakoutStrategy::Params{.range_minutes = 1400, .session_end_time = "23:59"});
          },
          true}},
        tmp);
}

// Missing values never reach a strategy from the backtest's own bar sources
// (their readers skip a bar without a close and fill the other values in),
// but a template handed them by another driver states where they part its
// roads too: read where it says nothing, asked where it says so, its
// signals are its answers over the window at every bar.
TEST(StatedPartings, MissingValuesAreAskedWhereTheRoadsPart) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr std::size_t kSecond = 360;  // the second session's first bar
    struct Row {
        const char* name;
        std::function<void(BarRows&)> edit;
        Make make;
    };
    const auto orb = [](const char* direction) -> Make {
        return [direction] {
            return std::make_shared<OpeningRangeBreakoutStrategy>(
                OpeningRangeBreakoutStrategy::Params{.direction = direction});
        };
    };
    const Make vwap = [] { return std::make_shared<VWAPIntradayStrategy>(); };
    const Make gap = [] { return std::make_shared<GapStrategy>(); };
    const Row rows[] = {
        {"opening range, a missing high in the range", [](BarRows& b) { b.high[kSecond + 10] = kNaN; }, orb("long")},
        {"opening range, a missing low in the range", [](BarRows& b) { b.low[kSecond + 10] = kNaN; }, orb("short")},
        {"session VWAP, a missing volume", [](BarRows& b) { b.volume[kSecond + 60] = kNaN; }, vwap},
        {"session VWAP, a missing close", [](BarRows& b) { b.close[kSecond + 60] = kNaN; }, vwap},
        {"gap, a missing close before the session", [](BarRows& b) { b.close[kSecond - 1] = kNaN; }, gap},
        {"gap, a missing open at the session's first bar", [](BarRows& b) { b.open[kSecond] = kNaN; }, gap},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BarRows bars = bars_of(psx_week());
        row.edit(bars);
        const core::Table all = bars.table();
        const std::shared_ptr<BaseStrategy> strategy = row.make();
        const std::vector<Answer> expected = answers_at_every_bar(*strategy, all);
        // The missing value parts the roads: reading the whole range there
        // would trade otherwise.
        ASSERT_NE(whole_range_answers(*strategy, all), expected);
        std::size_t asked = 0;
        EXPECT_EQ(road_answers(*strategy, all, bars.micros, kLiveWindow, &asked), expected);
        EXPECT_LT(asked, bars.size());  // the other sessions keep the whole range
    }
}

}  // namespace
}  // namespace norvik::trader_core::backtesting::engine
