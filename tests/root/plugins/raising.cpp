// Lists one class, then fails.
#include <string>
#include <utility>

#include "norvik/strategy_plugin.hpp"

namespace {

class PartialStrategy : public norvik::strategy::Strategy {
public:
    PartialStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
        : Strategy(params, std::move(symbols)) {}
    std::string class_name() const override { return "PartialStrategy"; }
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    exports.add_class<PartialStrategy>("PartialStrategy");
    // The class above is already registered when this throws, so whoever loads the plugin meets
    // the failure with a partly filled export list, not an empty one.
    throw norvik::KeyError("'missing_setting'");
}
