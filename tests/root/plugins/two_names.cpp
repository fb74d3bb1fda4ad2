// One strategy class bound under two names.
#include <string>
#include <utility>

#include "norvik/strategy_plugin.hpp"

namespace {

class AliasedStrategy : public norvik::strategy::Strategy {
public:
    AliasedStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
        : Strategy(params, std::move(symbols)) {}
    std::string class_name() const override { return "AliasedStrategy"; }
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    exports.add_class<AliasedStrategy>("AliasedStrategy");
    // This makes a second class entry from the same C++ type and with the same class name, so only
    // the bound name, Alias, differs from the entry above.
    exports.add("Alias", norvik::make_strategy_class<AliasedStrategy>("AliasedStrategy"));
}
