// Two strategy classes: loading it needs a class name.
#include <string>
#include <utility>

#include "norvik/strategy_plugin.hpp"

namespace {

class AlphaStrategy : public norvik::strategy::Strategy {
public:
    AlphaStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
        : Strategy(params, std::move(symbols)) {}
    std::string class_name() const override { return "AlphaStrategy"; }
};

class BetaStrategy : public norvik::strategy::Strategy {
public:
    BetaStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
        : Strategy(params, std::move(symbols)) {}
    std::string class_name() const override { return "BetaStrategy"; }
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    // BetaStrategy goes in before AlphaStrategy, the reverse of both their declaration and their
    // alphabetical order, so a listing that follows registration can be told from one that sorts
    // its names.
    exports.add_class<BetaStrategy>("BetaStrategy");
    exports.add_class<AlphaStrategy>("AlphaStrategy");
}
