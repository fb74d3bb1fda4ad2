// Which strategy objects a backtest may ask for whole-range signals in place
// of asking their answer at every bar: a template itself, and a class derived
// from one only when it says its whole-range signals are its own. Likewise
// which it may hand every bar so far in place of the live feed's window.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"

namespace norvik::trader_core::strategies {
namespace {

// A plugin class on a template that changes nothing and says nothing.
template <class Template>
class Derived : public Template {
public:
    using Template::Template;
};

// The same, saying its whole-range signals are its own.
template <class Template>
class SaysSo : public Template {
public:
    using Template::Template;

protected:
    bool whole_range_signals_are_own() const override { return true; }
};

// The same, saying its per-bar path bounds its own history window.
template <class Template>
class SaysItsWindowIsItsOwn : public Template {
public:
    using Template::Template;

protected:
    bool history_window_is_own() const override { return true; }
};

template <class Template>
void expect_whole_range_only_where_own() {
    const Template itself;
    SCOPED_TRACE(itself.class_name());
    EXPECT_TRUE(Template::_precompute_signals_ok);
    EXPECT_TRUE(itself.precompute_signals_ok());
    EXPECT_FALSE(Derived<Template>().precompute_signals_ok());
    EXPECT_TRUE(SaysSo<Template>().precompute_signals_ok());
    // Held through the base, as a backtest holds it.
    const std::unique_ptr<base::BaseStrategy> held = std::make_unique<Derived<Template>>();
    EXPECT_FALSE(held->precompute_signals_ok());
}

TEST(WholeRangeFlag, EveryTemplateSpeaksForItselfAloneUnlessADerivedClassSaysSo) {
    expect_whole_range_only_where_own<momentum::SMAMomentumStrategy>();
    expect_whole_range_only_where_own<momentum::DualSMAMomentumStrategy>();
    expect_whole_range_only_where_own<momentum::RSIMomentumStrategy>();
    expect_whole_range_only_where_own<momentum::MACDCrossoverStrategy>();
    expect_whole_range_only_where_own<momentum::StochasticStrategy>();
    expect_whole_range_only_where_own<momentum::WilliamsRStrategy>();
    expect_whole_range_only_where_own<momentum::CCIStrategy>();
    expect_whole_range_only_where_own<momentum::ATRBreakoutStrategy>();
    expect_whole_range_only_where_own<momentum::OBVMomentumStrategy>();
    expect_whole_range_only_where_own<reversal::BollingerReversalStrategy>();
    expect_whole_range_only_where_own<reversal::VWAPReversionStrategy>();
    expect_whole_range_only_where_own<intraday::OpeningRangeBreakoutStrategy>();
    expect_whole_range_only_where_own<intraday::GapStrategy>();
    expect_whole_range_only_where_own<intraday::VWAPIntradayStrategy>();
    expect_whole_range_only_where_own<intraday::TimeOfDayMomentumStrategy>();
}

// A class built on the session frame itself, with signals of its own.
class OnTheSessionFrame : public intraday::SessionAnchoredMixin {
public:
    std::string class_name() const override { return "OnTheSessionFrame"; }
};

TEST(WholeRangeFlag, AClassOnTheSessionFrameItselfIsAskedBarByBarUnlessItSaysSo) {
    EXPECT_FALSE(OnTheSessionFrame().precompute_signals_ok());
    EXPECT_TRUE(SaysSo<OnTheSessionFrame>().precompute_signals_ok());
}

template <class Template>
void expect_own_window_only_where_own() {
    const Template itself;
    SCOPED_TRACE(itself.class_name());
    EXPECT_TRUE(Template::_bounds_own_history_window);
    EXPECT_TRUE(itself.bounds_own_history_window());
    EXPECT_FALSE(Derived<Template>().bounds_own_history_window());
    // Saying its whole-range signals are its own says nothing of its window.
    EXPECT_FALSE(SaysSo<Template>().bounds_own_history_window());
    EXPECT_TRUE(SaysItsWindowIsItsOwn<Template>().bounds_own_history_window());
    // Held through the base, as a backtest holds it.
    const std::unique_ptr<base::BaseStrategy> held = std::make_unique<Derived<Template>>();
    EXPECT_FALSE(held->bounds_own_history_window());
}

TEST(WindowFlag, EveryIntradayTemplateBoundsItsOwnWindowAloneUnlessADerivedClassSaysSo) {
    expect_own_window_only_where_own<intraday::OpeningRangeBreakoutStrategy>();
    expect_own_window_only_where_own<intraday::GapStrategy>();
    expect_own_window_only_where_own<intraday::VWAPIntradayStrategy>();
    expect_own_window_only_where_own<intraday::TimeOfDayMomentumStrategy>();
    // On the session frame itself (whose default per-bar path reads two
    // sessions, up to 1000 rows) no class bounds its window unless it says so.
    EXPECT_FALSE(OnTheSessionFrame().bounds_own_history_window());
    EXPECT_TRUE(SaysItsWindowIsItsOwn<OnTheSessionFrame>().bounds_own_history_window());
}

// The other templates never bound their own window: a class derived from
// one is handed the live feed's window whatever it says.
TEST(WindowFlag, NoOtherTemplateBoundsItsOwnWindow) {
    EXPECT_FALSE(momentum::SMAMomentumStrategy().bounds_own_history_window());
    EXPECT_FALSE(SaysItsWindowIsItsOwn<momentum::SMAMomentumStrategy>().bounds_own_history_window());
    EXPECT_FALSE(reversal::BollingerReversalStrategy().bounds_own_history_window());
    EXPECT_FALSE(SaysItsWindowIsItsOwn<reversal::BollingerReversalStrategy>().bounds_own_history_window());
}

}  // namespace
}  // namespace norvik::trader_core::strategies
