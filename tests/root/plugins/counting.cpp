// Counts the runs of its entry point; each object records the count at its
// construction in min_history_bars.
#include <string>
#include <utility>

#include "norvik/strategy_plugin.hpp"

namespace {

int entry_runs = 0;

class CountingStrategy : public norvik::strategy::Strategy {
public:
    CountingStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
        : Strategy(params, std::move(symbols)) {
        min_history_bars = entry_runs;
    }
    std::string class_name() const override { return "CountingStrategy"; }
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    ++entry_runs;
    exports.add_class<CountingStrategy>("CountingStrategy");
}
