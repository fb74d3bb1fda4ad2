// No strategy class: only the bases, a class deriving from neither base, and
// a name that is not a class.
#include <string>

#include "norvik/strategy_plugin.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace {

class Helper : public norvik::StrategyObject {
public:
    explicit Helper(const norvik::core::ParamMap& params) { params.reject_unknown(); }
    std::string class_name() const override { return "Helper"; }
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    exports.add_import(norvik::strategy::exports(), "Strategy");
    exports.add_import(norvik::trader_core::strategies::base::exports(), "BaseStrategy");
    exports.add_class<Helper>("Helper");
    exports.add_object("VERSION");
}
