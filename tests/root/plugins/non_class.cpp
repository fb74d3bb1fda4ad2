// One strategy class beside a name that is not a class and a class deriving
// from neither base.
#include <string>
#include <utility>

#include "norvik/strategy_plugin.hpp"

namespace {

class RealStrategy : public norvik::strategy::Strategy {
public:
    RealStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
        : Strategy(params, std::move(symbols)) {}
    std::string class_name() const override { return "RealStrategy"; }
};

// Takes no symbols, so offering it any fails; `label` (text) is its one
// parameter.
class PlainThing : public norvik::StrategyObject {
public:
    explicit PlainThing(const norvik::core::ParamMap& params) : label_(params.text_or("label", "plain")) {
        params.reject_unknown();
    }
    std::string class_name() const override { return "PlainThing:" + label_; }

private:
    std::string label_;
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    exports.add_class<RealStrategy>("RealStrategy");
    exports.add_class<PlainThing>("PlainThing");
    exports.add_object("make_strategy");
}
