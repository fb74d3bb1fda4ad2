// register_strategy and the registry it changes. Registrations last for the
// process, so every test here uses keys of its own and checks the registry
// relative to what it found.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/strategy_finder.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "strategy_finder_fixtures.hpp"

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

// The tests register fixture classes through register_strategy and then look at the registry
// through list_strategies, BUILTIN_STRATEGIES and load_strategy. They share one registry that is
// never reset, so a test takes a snapshot of the keys or their number first and states its
// expectation as a change to it. New keys go to the end and replaced keys keep their place, which
// is why this list must match the first fifteen keys whatever ran before.
const std::vector<std::string> kBuiltinKeys = {
    "sma_momentum", "dual_sma_momentum", "rsi_momentum",  "macd_crossover",         "bollinger_reversal",
    "vwap_reversion", "stochastic",      "williams_r",    "cci",                    "atr_breakout",
    "obv_momentum",   "opening_range_breakout", "gap_strategy", "vwap_reversion_trend", "time_of_day_momentum",
};

// The min keeps resize from padding a list that is too short with empty strings, so a missing key
// shows up as a plain difference.
std::vector<std::string> first_fifteen() {
    std::vector<std::string> keys = list_strategies();
    keys.resize(std::min<std::size_t>(keys.size(), 15));
    return keys;
}

// Shows that the way a class is reached decides about symbols: by registry name it gets none,
// given directly it gets a list.
TEST(RegisterStrategy, NewNameIsAppendedLowerCasedAndBuiltWithoutSymbolsByName) {
    std::vector<std::string> before = list_strategies();
    register_strategy("MyMomentum", make_strategy_class<UserStrategy>("UserStrategy"));

    std::vector<std::string> expected = before;
    // Holds only while the key is new; a key already present would be replaced in place and the
    // list would not grow.
    expected.push_back("mymomentum");
    EXPECT_EQ(list_strategies(), expected);
    EXPECT_EQ(first_fifteen(), kBuiltinKeys);

    // By name: without symbols, whatever the caller gives.
    auto by_name = load_strategy("MYMOMENTUM", std::vector<std::string>{"OGDC"}, params(Json{{"size", 2}}));
    EXPECT_FALSE(as<UserStrategy>(by_name).symbols.has_value());
    EXPECT_EQ(as<UserStrategy>(by_name).size, 2);
    // The same class given as a class: with symbols, an empty list for none.
    auto by_class = load_strategy(make_strategy_class<UserStrategy>("UserStrategy"));
    ASSERT_TRUE(as<UserStrategy>(by_class).symbols.has_value());
    EXPECT_TRUE(as<UserStrategy>(by_class).symbols->empty());
}

// The spaces are part of the key, and a lookup lower-cases its text in the same way, so " SPACED
// NAME " finds the entry and the trimmed form does not.
TEST(RegisterStrategy, NameIsLowerCasedOnlyNotTrimmed) {
    register_strategy(" Spaced Name ", make_strategy_class<InternalStrategy>("InternalStrategy"));
    EXPECT_TRUE(BUILTIN_STRATEGIES.contains(" spaced name "));
    EXPECT_FALSE(BUILTIN_STRATEGIES.contains("spaced name"));
    auto s = load_strategy(" SPACED NAME ", std::nullopt, params(Json{{"period", 6}}));
    EXPECT_EQ(as<InternalStrategy>(s).period, 6);
}

TEST(RegisterStrategy, RefusalsLeaveTheRegistryUnchanged) {
    const std::vector<std::string> before = list_strategies();
    // not_a_class gives a StrategyClass without a factory, so this is refused for not being a
    // class, before any question of its bases.
    expect_error<ValueError>([] { register_strategy("helper", not_a_class("helper")); },
                             "strategy_class must be a class");
    expect_error<ValueError>([] { register_strategy("unrelated", make_strategy_class<Unrelated>("Unrelated")); },
                             "strategy_class must inherit from Strategy or BaseStrategy");
    // Both refusals must come before anything is inserted, or "helper" or "unrelated" would appear
    // here.
    EXPECT_EQ(list_strategies(), before);
}

TEST(RegisterStrategy, BothBasesAndClassesOfBothBasesAreAccepted) {
    // Relies on the base class being the first one its module exports; the class_name checks below
    // would show a change in that order.
    register_strategy("Plain_User", strategy::exports().classes().front());
    register_strategy("plain_internal", trader_core::strategies::base::exports().classes().front());
    register_strategy("hybrid", make_strategy_class<HybridStrategy>("HybridStrategy"));

    auto user = load_strategy("plain_user", std::vector<std::string>{"X"});
    EXPECT_EQ(user->class_name(), "Strategy");
    // Even Strategy itself, which takes symbols when it is given as a class, gets none when it is
    // loaded by name.
    EXPECT_FALSE(as<Strategy>(user).symbols.has_value());
    EXPECT_EQ(load_strategy("PLAIN_INTERNAL")->class_name(), "BaseStrategy");
    EXPECT_EQ(load_strategy("hybrid")->class_name(), "HybridStrategy");
}

TEST(RegisterStrategy, ReplacingAKeyKeepsItsPlace) {
    register_strategy("replace_me", make_strategy_class<InternalStrategy>("InternalStrategy"));
    // A second key behind replace_me makes the place visible: removing and appending the entry
    // again would swap the two.
    register_strategy("after_it", make_strategy_class<InternalStrategy>("InternalStrategy"));
    const std::vector<std::string> before = list_strategies();

    register_strategy("REPLACE_ME", make_strategy_class<UserStrategy>("UserStrategy"));
    EXPECT_EQ(list_strategies(), before);
    EXPECT_EQ(load_strategy("replace_me")->class_name(), "UserStrategy");
    // The stored entry itself has changed, not only what load_strategy builds from it.
    EXPECT_EQ(BUILTIN_STRATEGIES.find("replace_me")->name, "UserStrategy");
}

TEST(RegisterStrategy, CapitalisedBuiltinNameReplacesTheBuiltinInPlace) {
    const std::vector<std::string> before = list_strategies();
    // "Cci" becomes the key "cci", so the built-in entry stays replaced for the rest of the
    // process. Tests that compare only keys are not affected.
    register_strategy("Cci", make_strategy_class<InternalStrategy>("InternalStrategy"));

    EXPECT_EQ(list_strategies(), before);
    EXPECT_EQ(first_fifteen(), kBuiltinKeys);
    auto s = load_strategy("cci", std::nullopt, params(Json{{"period", 10}}));
    EXPECT_EQ(s->class_name(), "InternalStrategy");
    EXPECT_EQ(as<InternalStrategy>(s).period, 10);
    // The template class itself is still reachable by its module path.
    EXPECT_EQ(load_strategy("norvik.trader_core.strategies.momentum.CCIStrategy")->class_name(), "CCIStrategy");
}

// Four threads add fifty keys each while reading the list. The thread number is part of the key,
// so no two registrations meet on the same one.
TEST(RegisterStrategy, ConcurrentRegistrationsAndReadsAreConsistent) {
    constexpr int kThreads = 4;
    constexpr int kNames = 50;
    const std::size_t before = BUILTIN_STRATEGIES.size();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < kNames; ++i) {
                register_strategy("concurrent_" + std::to_string(t) + "_" + std::to_string(i),
                                  make_strategy_class<InternalStrategy>("InternalStrategy"));
                // Readers see a consistent registry at every moment.
                std::vector<std::string> keys = list_strategies();
                // A failed ASSERT returns from the lambda only, so it ends this thread's work and
                // leaves the others running.
                ASSERT_GE(keys.size(), 15u);
                ASSERT_EQ(keys.front(), "sma_momentum");
            }
        });
    }
    // Joining has to come before the count, which is final only once the threads are done, and
    // before the vector is destroyed, since destroying a joinable thread ends the program.
    for (std::thread& th : threads) th.join();
    // 4 * 50 = 200 new entries; a lost update would leave fewer.
    EXPECT_EQ(BUILTIN_STRATEGIES.size(), before + kThreads * kNames);
    // The last key of the last thread, written in capitals to go through the lower-casing as well.
    EXPECT_EQ(load_strategy("CONCURRENT_3_49")->class_name(), "InternalStrategy");
}

}  // namespace
}  // namespace norvik::strategy_finder
