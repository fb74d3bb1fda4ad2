/*
 * Joins the template classes of the momentum, reversal and intraday modules into one package
 * table, built on first use, and finds a table by exact module path.
 */
#include "norvik/trader_core/strategies.hpp"

#include <vector>

namespace norvik::trader_core::strategies {

const ExportTable& exports() {
    // Never destroyed, as every process-wide object of the library's.
    static const auto* const table = [] {
        std::vector<StrategyClass> classes;
        // This order is the export order; entries are appended without a check for duplicate
        // names.
        for (const ExportTable* module : {&momentum::exports(), &reversal::exports(), &intraday::exports()}) {
            classes.insert(classes.end(), module->classes().begin(), module->classes().end());
        }
        return new ExportTable("norvik.trader_core.strategies", std::move(classes));
    }();
    return *table;
}

const ExportTable* module_exports(std::string_view module_path) {
    // Building this list calls all six exports functions before the first comparison, even for an
    // unknown path.
    for (const ExportTable* table : {&exports(), &base::exports(), &momentum::exports(), &reversal::exports(),
                                       &intraday::exports(), &legacy_bots::exports()}) {
        if (table->module_path() == module_path) return table;
    }
    return nullptr;
}

}  // namespace norvik::trader_core::strategies
