// Loading strategies by registry name, by class, as objects and by dotted
// paths into the package. This program never registers anything, so the
// registry holds exactly the built-in entries in every test.
#include "norvik/strategy_finder.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "strategy_finder_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace norvik::strategy_finder {
namespace {

using core::json::Json;
using norvik::testing::as;
using norvik::testing::expect_error;
using norvik::testing::HybridStrategy;
using norvik::testing::InternalStrategy;
using norvik::testing::not_a_class;
using norvik::testing::params;
using norvik::testing::Unrelated;
using norvik::testing::UserStrategy;
using strategy::Strategy;
using trader_core::strategies::base::BaseStrategy;
using trader_core::strategies::momentum::CCIStrategy;
using trader_core::strategies::momentum::SMAMomentumStrategy;

// The tests hand load_strategy each kind of specification it takes (a name, an object, a class or
// a dotted path) and check which object comes back, whether it received symbols and parameters, or
// which error is thrown. This table pairs registry keys with class names and drives the registry
// tests as well as the expected "not found" message, so its order must be that of the registry. A
// key need not resemble its class: vwap_reversion_trend builds VWAPIntradayStrategy.
const std::vector<std::pair<std::string, std::string>> kBuiltins = {
    {"sma_momentum", "SMAMomentumStrategy"},
    {"dual_sma_momentum", "DualSMAMomentumStrategy"},
    {"rsi_momentum", "RSIMomentumStrategy"},
    {"macd_crossover", "MACDCrossoverStrategy"},
    {"bollinger_reversal", "BollingerReversalStrategy"},
    {"vwap_reversion", "VWAPReversionStrategy"},
    {"stochastic", "StochasticStrategy"},
    {"williams_r", "WilliamsRStrategy"},
    {"cci", "CCIStrategy"},
    {"atr_breakout", "ATRBreakoutStrategy"},
    {"obv_momentum", "OBVMomentumStrategy"},
    {"opening_range_breakout", "OpeningRangeBreakoutStrategy"},
    {"gap_strategy", "GapStrategy"},
    {"vwap_reversion_trend", "VWAPIntradayStrategy"},
    {"time_of_day_momentum", "TimeOfDayMomentumStrategy"},
};

const std::vector<std::string> kSymbols = {"OGDC", "HBL"};

// Builds the whole expected message from the table, so adding a built-in strategy means changing
// kBuiltins and not the text.
std::string all_keys_message(const std::string& wanted) {
    std::string keys;
    // The first key gets only a quote and later ones a comma in front, giving 'sma_momentum',
    // 'dual_sma_momentum' and so on without a trailing comma.
    for (const auto& [key, cls] : kBuiltins) keys += (keys.empty() ? "'" : ", '") + key + "'";
    return "Strategy '" + wanted + "' not found. Available built-in strategies: [" + keys + "]";
}

// Checks keys, order and entries together, and depends on nothing in this program having
// registered a strategy before.
TEST(Registry, FreshProcessHoldsTheFifteenTemplatesInTableOrder) {
    std::vector<std::string> keys;
    for (const auto& [key, cls] : kBuiltins) keys.push_back(key);
    EXPECT_EQ(list_strategies(), keys);
    EXPECT_EQ(BUILTIN_STRATEGIES.keys(), keys);
    // An ASSERT, because the loop below indexes items by position and must not run when the sizes
    // differ.
    ASSERT_EQ(BUILTIN_STRATEGIES.size(), 15u);

    const auto items = BUILTIN_STRATEGIES.items();
    for (std::size_t i = 0; i < kBuiltins.size(); ++i) {
        SCOPED_TRACE(kBuiltins[i].first);
        EXPECT_EQ(items[i].first, kBuiltins[i].first);
        EXPECT_EQ(items[i].second.name, kBuiltins[i].second);
        // These two flags tell a template from a user strategy; entries with only the first one
        // set are built without symbols.
        EXPECT_TRUE(items[i].second.derives_base_strategy);
        EXPECT_FALSE(items[i].second.derives_strategy);
    }
    EXPECT_FALSE(BUILTIN_STRATEGIES.find("SMA_MOMENTUM").has_value());  // the registry itself matches exactly
    // The legacy bot classes can be reached by module path, as the package path test shows, but
    // have no key in the registry.
    EXPECT_FALSE(BUILTIN_STRATEGIES.contains("legacy_bots_momentum"));
}

TEST(LoadStrategyByName, EveryKeyBuildsItsTemplateWithDefaultsAndWithoutSymbols) {
    for (const auto& [key, cls] : kBuiltins) {
        SCOPED_TRACE(key);
        // Symbols are given and dropped: a template offered symbols would
        // refuse them.
        std::shared_ptr<StrategyObject> s = load_strategy(key, kSymbols);
        // Stops before the pointer is used, since a null result would crash the next line.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->class_name(), cls);
        EXPECT_NE(dynamic_cast<BaseStrategy*>(s.get()), nullptr);
    }
}

TEST(LoadStrategyByName, NameIsLowerCasedButNeverTrimmed) {
    for (const std::string wanted : {"sma_momentum", "SMA_MOMENTUM", "Sma_Momentum", "sMa_MoMeNtUm"}) {
        SCOPED_TRACE(wanted);
        auto s = load_strategy(wanted);
        // 20 is the default of the template, so each spelling reached the same class and no
        // parameter was made up on the way.
        EXPECT_EQ(as<SMAMomentumStrategy>(s).ma_period, 20);
        EXPECT_FALSE(as<SMAMomentumStrategy>(s).symbol.has_value());
    }
    // No key, no existing file, no "." : not found, listing every key.
    for (const std::string wanted : {" sma_momentum", "sma_momentum ", "nothing", "", "smamomentum"}) {
        SCOPED_TRACE(wanted);
        // The message quotes the text as it was given, spaces included; the empty text gives
        // "Strategy '' not found."
        expect_error<ValueError>([&] { load_strategy(wanted); }, all_keys_message(wanted));
    }
}

TEST(LoadStrategyByName, ParametersReachTheTemplateConstructor) {
    auto cci = load_strategy("cci", kSymbols, params(Json{{"period", 10}}));
    EXPECT_EQ(as<CCIStrategy>(cci).period, 10);
    // A threshold that was not given keeps its default next to the period that was.
    EXPECT_EQ(as<CCIStrategy>(cci).lower_threshold, -100.0);

    auto sma = load_strategy("SMA_momentum", std::nullopt, params(Json{{"ma_period", 30}, {"symbol", "OGDC"}}));
    EXPECT_EQ(as<SMAMomentumStrategy>(sma).ma_period, 30);
    EXPECT_EQ(as<SMAMomentumStrategy>(sma).symbol, "OGDC");

    // The template's own refusals propagate unchanged; "class_name" is an
    // ordinary parameter here.
    expect_error<TypeError>([] { load_strategy("cci", std::nullopt, params(Json{{"window", 5}})); },
                            "unexpected keyword argument 'window'");
    // A registry name already decides the class, so class_name is not taken out as it is for
    // plugin files, and the template refuses it.
    expect_error<TypeError>([] { load_strategy("cci", std::nullopt, params(Json{{"class_name", "CCIStrategy"}})); },
                            "unexpected keyword argument 'class_name'");
    // Both values are valid alone, but 30 is not below 10, so the constructor's own check on the
    // pair must come through.
    expect_error<ValueError>(
        [] { load_strategy("dual_sma_momentum", std::nullopt, params(Json{{"fast_period", 30}, {"slow_period", 10}})); },
        "fast_period must be < slow_period");
}

// Constructors read their parameters from the map and refuse what they did not read. Building one
// strategy must leave the caller's map as it was, so that a second one can still read period from
// it.
TEST(LoadStrategyByName, CallerParameterMapIsReusable) {
    const core::ParamMap p = params(Json{{"period", 12}});
    auto first = load_strategy("cci", std::nullopt, p);
    auto second = load_strategy("atr_breakout", std::nullopt, p);
    EXPECT_EQ(as<CCIStrategy>(first).period, 12);
    EXPECT_EQ(second->class_name(), "ATRBreakoutStrategy");
    // Compares the pointers: two calls give two separate objects.
    EXPECT_NE(first, second);
}

TEST(LoadStrategyObject, StrategyObjectsAreReturnedUnchanged) {
    std::shared_ptr<StrategyObject> user = std::make_shared<UserStrategy>(core::ParamMap(), kSymbols);
    std::shared_ptr<StrategyObject> internal = std::make_shared<CCIStrategy>();
    for (const auto& object : {user, internal}) {
        // Equality of shared pointers means the very same object. The unknown parameter "junk"
        // raises no error because no constructor runs, and the symbols are ignored for the same
        // reason.
        EXPECT_EQ(load_strategy(object, std::vector<std::string>{"X"}, params(Json{{"junk", 1}})), object);
    }
    // A derived pointer type converts too.
    auto sma = std::make_shared<SMAMomentumStrategy>();
    // The argument is a pointer to the concrete class, so this also checks that the call compiles
    // without a cast.
    EXPECT_EQ(load_strategy(sma), sma);
}

TEST(LoadStrategyObject, NoneAndForeignObjectsAreInvalidSpecifications) {
    // A literal nullptr and an empty shared pointer are different argument types, and both must
    // give the same message.
    expect_error<ValueError>([] { load_strategy(nullptr); }, "Invalid strategy specification: None");
    expect_error<ValueError>([] { load_strategy(std::shared_ptr<StrategyObject>()); },
                             "Invalid strategy specification: None");
    auto foreign = std::make_shared<Unrelated>(core::ParamMap());
    // Unrelated is a StrategyObject but has neither strategy base, so having the right pointer
    // type is not enough. The message takes the name from class_name().
    expect_error<ValueError>([&] { load_strategy(foreign); }, "Invalid strategy specification: <Unrelated object>");
}

// Given as a class, the bases decide: anything derived from Strategy is built with symbols, and a
// class with only BaseStrategy without them.
TEST(LoadStrategyClass, UserClassesGetSymbolsAndInternalClassesDoNot) {
    const StrategyClass user = make_strategy_class<UserStrategy>("UserStrategy");

    auto given = load_strategy(user, kSymbols, params(Json{{"size", 4}}));
    EXPECT_EQ(as<UserStrategy>(given).symbols, kSymbols);
    EXPECT_EQ(as<UserStrategy>(given).size, 4);

    // None and empty both become a new empty list.
    for (const StrategySymbols& symbols : {StrategySymbols(), StrategySymbols(std::vector<std::string>{})}) {
        auto s = load_strategy(user, symbols);
        ASSERT_TRUE(as<UserStrategy>(s).symbols.has_value());
        EXPECT_TRUE(as<UserStrategy>(s).symbols->empty());
    }

    // Strategy itself takes symbols; BaseStrategy itself is built without.
    auto base_user = load_strategy(strategy::exports().classes().front(), kSymbols);
    EXPECT_EQ(base_user->class_name(), "Strategy");
    EXPECT_EQ(as<Strategy>(base_user).symbols, kSymbols);
    auto base_internal = load_strategy(trader_core::strategies::base::exports().classes().front(), kSymbols);
    EXPECT_EQ(base_internal->class_name(), "BaseStrategy");

    // The InternalStrategy constructor takes parameters only, so the symbols given here have to be
    // dropped before the call.
    auto internal = load_strategy(make_strategy_class<InternalStrategy>("InternalStrategy"), kSymbols,
                                  params(Json{{"period", 9}}));
    EXPECT_EQ(as<InternalStrategy>(internal).period, 9);

    // A class deriving from both bases is built with symbols.
    auto hybrid = load_strategy(make_strategy_class<HybridStrategy>("HybridStrategy"), kSymbols);
    // Where both bases apply, Strategy wins; treated as a template, this object would have been
    // built without symbols.
    EXPECT_EQ(as<Strategy>(hybrid).symbols, kSymbols);

    expect_error<TypeError>([&] { load_strategy(user, std::nullopt, params(Json{{"sizes", 4}})); },
                            "unexpected keyword argument 'sizes'");
}

TEST(LoadStrategyClass, ClassesOfNeitherBaseAndNonClassesAreRefused) {
    // The class has a factory and could be built, but it is refused for its bases before that
    // happens.
    expect_error<ValueError>([] { load_strategy(make_strategy_class<Unrelated>("Unrelated")); },
                             "Strategy class must inherit from Strategy or BaseStrategy");
    // Without a factory it is not treated as a class at all, so the general message appears with
    // the bare name.
    expect_error<ValueError>([] { load_strategy(not_a_class("make_strategy")); },
                             "Invalid strategy specification: make_strategy");
}

// One dotted path into the package and what loading it must give.
struct PackagePathCase {
    std::string module_path;
    std::string class_name;
    // Only true leads to a check. For false the loop does not look at symbols, because these
    // templates are not Strategy objects and the cast would fail the test.
    bool gets_symbols;
};

TEST(LoadStrategyFromModule, PackageModulesResolveWithoutTouchingTheDisk) {
    // An empty working directory: nothing here could satisfy these paths.
    norvik::testing::TempDir tmp;
    norvik::testing::ScopedCwd cwd(tmp.path());
    // CCIStrategy is listed twice on purpose: it must be found through its own module and through
    // the enclosing strategies module.
    const std::vector<PackagePathCase> cases = {
        {"norvik.trader_core.strategies.momentum.CCIStrategy", "CCIStrategy", false},
        {"norvik.trader_core.strategies.CCIStrategy", "CCIStrategy", false},
        {"norvik.trader_core.strategies.reversal.VWAPReversionStrategy", "VWAPReversionStrategy", false},
        {"norvik.trader_core.strategies.intraday.GapStrategy", "GapStrategy", false},
        {"norvik.trader_core.strategies.VWAPIntradayStrategy", "VWAPIntradayStrategy", false},
        {"norvik.trader_core.strategies.legacy_bots.BuyingOnUpStrategy", "BuyingOnUpStrategy", false},
        {"norvik.trader_core.strategies.base.BaseStrategy", "BaseStrategy", false},
        {"norvik.strategy.Strategy", "Strategy", true},
    };
    for (const PackagePathCase& c : cases) {
        SCOPED_TRACE(c.module_path);
        auto direct = load_strategy_from_module(c.module_path, kSymbols);
        EXPECT_EQ(direct->class_name(), c.class_name);
        // A text with a "." that is no key and no file takes the same road.
        auto via_text = load_strategy(c.module_path, kSymbols);
        EXPECT_EQ(via_text->class_name(), c.class_name);
        if (c.gets_symbols) {
            EXPECT_EQ(as<Strategy>(direct).symbols, kSymbols);
        }
    }
    auto s = load_strategy_from_module("norvik.strategy.Strategy");
    // As with a class given directly, leaving the symbols out gives an empty list and not an
    // absent one.
    ASSERT_TRUE(as<Strategy>(s).symbols.has_value());
    EXPECT_TRUE(as<Strategy>(s).symbols->empty());

    auto cci = load_strategy_from_module("norvik.trader_core.strategies.momentum.CCIStrategy", std::nullopt,
                                         params(Json{{"period", 7}}));
    EXPECT_EQ(as<CCIStrategy>(cci).period, 7);
}

// Separates four failures: a path without a dot, a piece that is not an identifier, a module that
// does not exist, and a class missing from a module that does.
TEST(LoadStrategyFromModule, MalformedAndUnknownPathsFail) {
    norvik::testing::TempDir tmp;
    norvik::testing::ScopedCwd cwd(tmp.path());
    // Without a dot there is no way to split module from class, which is a ValueError and not a
    // failed import. For the empty text the message ends right after the colon and space.
    for (const std::string path : {"strategy", "", "CCIStrategy"}) {
        SCOPED_TRACE(path);
        expect_error<ValueError>([&] { load_strategy_from_module(path); }, "Invalid module path: " + path);
    }
    // Pieces must be plain identifiers: no empty pieces, separators, dashes
    // or leading digits. This also keeps every path inside the working
    // directory.
    for (const std::string path : {"a..B", ".a.B", "a.b.", "a-b.C", "a/b.C", "x.1C", "pkg.my mod.C", "a.\xc3\xa9.C"}) {
        // The class piece is checked like the module pieces: "x.1C" fails for its digit and "a.b."
        // for its empty end. The last path holds a letter outside ASCII, which does not count as
        // an identifier here.
        SCOPED_TRACE(path);
        EXPECT_THROW(load_strategy_from_module(path), ImportError);
    }
    // This path is well formed, so it gets past the piece check and fails only because no such
    // module is found.
    expect_error<ImportError>([] { load_strategy_from_module("no_such_module.SomeStrategy"); },
                              "No module named 'no_such_module'");
    // A known package prefix does not help an unknown module, and the message names the full
    // module path without the class.
    expect_error<ImportError>([] { load_strategy_from_module("norvik.trader_core.strategies.nothing.X"); },
                              "No module named 'norvik.trader_core.strategies.nothing'");
    // Here the module is found and only the class is missing, so the kind changes from ImportError
    // to AttributeError.
    expect_error<AttributeError>(
        [] { load_strategy_from_module("norvik.trader_core.strategies.momentum.NoSuchStrategy"); },
        "module 'norvik.trader_core.strategies.momentum' has no attribute 'NoSuchStrategy'");
    // Through load_strategy the failures are the same.
    expect_error<AttributeError>([] { load_strategy("norvik.strategy.Missing"); },
                                 "module 'norvik.strategy' has no attribute 'Missing'");
}

}  // namespace
}  // namespace norvik::strategy_finder
