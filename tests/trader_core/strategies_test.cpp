/*
 * Checks two ways to reach the strategy classes from outside: the package's own export table, and
 * module_exports, which turns a dotted module path into a table. The first test ties the
 * package-level names to the classes in the submodules; the second goes from path to table to
 * class to a built object.
 */
#include "norvik/trader_core/strategies.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace norvik::trader_core::strategies {
namespace {

TEST(StrategiesPackage, ExposesTheTemplateClassesUnderTheirNames) {
    static_assert(std::is_same_v<SMAMomentumStrategy, momentum::SMAMomentumStrategy>);
    static_assert(std::is_same_v<VWAPReversionStrategy, reversal::VWAPReversionStrategy>);
    static_assert(std::is_base_of_v<BaseStrategy, OBVMomentumStrategy>);
    // The name list is compared as a vector, so a changed order fails just like a missing or extra
    // name.
    EXPECT_EQ(exports().module_path(), "norvik.trader_core.strategies");
    EXPECT_EQ(exports().names(),
              (std::vector<std::string>{"SMAMomentumStrategy", "DualSMAMomentumStrategy", "RSIMomentumStrategy",
                                        "MACDCrossoverStrategy", "StochasticStrategy", "WilliamsRStrategy",
                                        "CCIStrategy", "ATRBreakoutStrategy", "OBVMomentumStrategy",
                                        "BollingerReversalStrategy", "VWAPReversionStrategy",
                                        "OpeningRangeBreakoutStrategy", "GapStrategy", "VWAPIntradayStrategy",
                                        "TimeOfDayMomentumStrategy"}));
    const StrategyClass* cls = exports().find("BollingerReversalStrategy");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->type, std::type_index(typeid(BollingerReversalStrategy)));
}

TEST(StrategiesPackage, ResolvesTheExportTableOfEachModule) {
    struct Case {
        const char* path;
        const ExportTable* table;
    };
    // The last two paths must give null: the lookup needs the full "norvik." prefix and the exact
    // letter case.
    const std::vector<Case> cases{
        {"norvik.trader_core.strategies", &exports()},
        {"norvik.trader_core.strategies.base", &base::exports()},
        {"norvik.trader_core.strategies.momentum", &momentum::exports()},
        {"norvik.trader_core.strategies.reversal", &reversal::exports()},
        {"norvik.trader_core.strategies.intraday", &intraday::exports()},
        {"norvik.trader_core.strategies.legacy_bots", &legacy_bots::exports()},
        {"trader_core.strategies.momentum", nullptr},
        {"norvik.trader_core.strategies.Momentum", nullptr},
    };
    // Pointers are compared, so a path must yield the very table its module returns, not an equal
    // copy.
    for (const Case& c : cases) EXPECT_EQ(module_exports(c.path), c.table) << c.path;

    const StrategyClass* sma = module_exports("norvik.trader_core.strategies.momentum")->find("SMAMomentumStrategy");
    ASSERT_NE(sma, nullptr);
    // The reference dynamic_cast throws on a wrong class; the omitted symbol prints as None.
    const auto obj = sma->create(core::ParamMap(core::json::Json{{"ma_period", 10}}));
    EXPECT_EQ(dynamic_cast<SMAMomentumStrategy&>(*obj).repr(), "SMAMomentumStrategy(ma_period=10, symbol=None)");
}

}  // namespace
}  // namespace norvik::trader_core::strategies
