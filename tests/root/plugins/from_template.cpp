// A class derived from a strategy template, with the template imported to
// derive from it: two qualifying names.
#include <string>

#include "norvik/strategy_plugin.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"

namespace {

using norvik::trader_core::strategies::momentum::SMAMomentumStrategy;

// The SMA template with a default period of 5 instead of 20.
class FastSMAStrategy : public SMAMomentumStrategy {
public:
    explicit FastSMAStrategy(const norvik::core::ParamMap& params) : SMAMomentumStrategy(with_default(params)) {}
    std::string class_name() const override { return "FastSMAStrategy"; }

private:
    static norvik::core::ParamMap with_default(const norvik::core::ParamMap& params) {
        norvik::core::json::Json object = params.object();
        if (!object.contains("ma_period")) object["ma_period"] = 5;
        return norvik::core::ParamMap(object);
    }
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    exports.add_import(norvik::trader_core::strategies::momentum::exports(), "SMAMomentumStrategy");
    exports.add_class<FastSMAStrategy>("FastSMAStrategy");
}
