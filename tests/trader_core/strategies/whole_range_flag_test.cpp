// Which strategy objects a backtest may ask for whole-range signals in place
// of asking their answer at every bar: a template itself, and a class derived
// from one only when it says its whole-range signals are its own. Likewise
// which it may hand every bar so far in place of the live feed's window.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>

#include <gtest/gtest.h>

#include "norvik/strategy_finder.hpp"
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

// The templates as types, so that classes can be derived from them here.
template <class... T>
struct TemplateList {};
using Templates =
    TemplateList<momentum::SMAMomentumStrategy, momentum::DualSMAMomentumStrategy, momentum::RSIMomentumStrategy,
                 momentum::MACDCrossoverStrategy, momentum::StochasticStrategy, momentum::WilliamsRStrategy,
                 momentum::CCIStrategy, momentum::ATRBreakoutStrategy, momentum::OBVMomentumStrategy,
                 reversal::BollingerReversalStrategy, reversal::VWAPReversionStrategy,
                 intraday::OpeningRangeBreakoutStrategy, intraday::GapStrategy, intraday::VWAPIntradayStrategy,
                 intraday::TimeOfDayMomentumStrategy>;

// `check` instantiated for each template of the list, by its type.
template <template <class> class Check, class... T>
std::map<std::type_index, std::function<void()>> checks_by_type(TemplateList<T...>) {
    return {{std::type_index(typeid(T)), [] { Check<T>::run(); }}...};
}

// Runs `Check` on every class of the registry of templates: a template
// registered without a type here fails, so no template escapes the check.
template <template <class> class Check>
void for_every_registered_template() {
    const auto checks = checks_by_type<Check>(Templates{});
    std::size_t seen = 0;
    for (const auto& [key, cls] : strategy_finder::BUILTIN_STRATEGIES.items()) {
        SCOPED_TRACE(key);
        const auto check = checks.find(cls.type);
        if (check == checks.end()) {
            ADD_FAILURE() << "a registered template without a type in Templates";
            continue;
        }
        check->second();
        ++seen;
    }
    EXPECT_EQ(seen, checks.size());
}

template <class Template>
struct WholeRangeOnlyWhereOwn {
    static void run() { expect_whole_range_only_where_own<Template>(); }
};

TEST(WholeRangeFlag, EveryTemplateSpeaksForItselfAloneUnlessADerivedClassSaysSo) {
    for_every_registered_template<WholeRangeOnlyWhereOwn>();
}

// A template must state where its two roads part: one that states nothing
// cannot be built (it stays abstract), and every registered one does.
class StatesNothing : public base::StrategyTemplate<StatesNothing> {
public:
    std::string class_name() const override { return "StatesNothing"; }
};
class StatesNothingOnTheSessionFrame
    : public base::StrategyTemplate<StatesNothingOnTheSessionFrame, intraday::SessionAnchoredMixin> {
public:
    std::string class_name() const override { return "StatesNothingOnTheSessionFrame"; }
};
static_assert(std::is_abstract_v<StatesNothing>);
static_assert(std::is_abstract_v<StatesNothingOnTheSessionFrame>);

template <class Template>
struct StatesItsPartings {
    static void run() {
        EXPECT_FALSE(std::is_abstract_v<Template>);
        EXPECT_TRUE((std::is_base_of_v<base::StrategyTemplate<Template>, Template> ||
                     std::is_base_of_v<base::StrategyTemplate<Template, intraday::SessionAnchoredMixin>, Template>));
    }
};

TEST(WholeRangeFlag, EveryRegisteredTemplateIsBuiltOnTheTemplateFrame) {
    for_every_registered_template<StatesItsPartings>();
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

template <class Template>
constexpr bool kOnTheSessionFrame = std::is_base_of_v<intraday::SessionAnchoredMixin, Template>;

template <class Template>
struct OwnWindowOnlyWhereOwn {
    static void run() {
        if constexpr (kOnTheSessionFrame<Template>) expect_own_window_only_where_own<Template>();
    }
};

TEST(WindowFlag, EveryIntradayTemplateBoundsItsOwnWindowAloneUnlessADerivedClassSaysSo) {
    for_every_registered_template<OwnWindowOnlyWhereOwn>();
    // On the session frame itself (whose default per-bar path reads two
    // sessions, up to 1000 rows) no class bounds its window unless it says so.
    EXPECT_FALSE(OnTheSessionFrame().bounds_own_history_window());
    EXPECT_TRUE(SaysItsWindowIsItsOwn<OnTheSessionFrame>().bounds_own_history_window());
}

template <class Template>
struct NeverOwnWindow {
    static void run() {
        if constexpr (!kOnTheSessionFrame<Template>) {
            EXPECT_FALSE(Template().bounds_own_history_window());
            EXPECT_FALSE(SaysItsWindowIsItsOwn<Template>().bounds_own_history_window());
        }
    }
};

// The other templates never bound their own window: a class derived from
// one is handed the live feed's window whatever it says.
TEST(WindowFlag, NoOtherTemplateBoundsItsOwnWindow) { for_every_registered_template<NeverOwnWindow>(); }

}  // namespace
}  // namespace norvik::trader_core::strategies
