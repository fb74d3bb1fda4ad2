// One strategy class, plus the two bases imported by name: the bases never
// count as the module's strategy class.
#include <string>
#include <utility>

#include "norvik/strategy_plugin.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace {

class OneClassStrategy : public norvik::strategy::Strategy {
public:
    // `lookback` (integer, 3) becomes min_history_bars.
    OneClassStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
        : Strategy(std::move(symbols)) {
        min_history_bars = params.integer_or("lookback", 3);
        params.reject_unknown();
    }
    std::string class_name() const override { return "OneClassStrategy"; }
    // Buys one share of every symbol it is shown.
    void on_data(const norvik::SymbolTables& data) override {
        for (const auto& [symbol, table] : data) place_order(symbol, "BUY", 1);
    }
};

}  // namespace

NORVIK_STRATEGY_PLUGIN(exports) {
    exports.add_import(norvik::strategy::exports(), "Strategy");
    exports.add_import(norvik::trader_core::strategies::base::exports(), "BaseStrategy");
    exports.add_class<OneClassStrategy>("OneClassStrategy");
}
