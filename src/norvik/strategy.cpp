/*
 * Implements the symbol-to-table map handed to strategies, the lookup and construction of strategy
 * classes by name, and the default behaviour of a user strategy. ExportTable::find turns a name
 * into a StrategyClass, whose create calls the stored factory. During a run, place_order appends
 * to a pending list that get_orders copies out and clear_orders empties, so a caller that skips
 * clear_orders is handed the same orders again.
 */
#include "norvik/strategy.hpp"

namespace norvik {

// Out-of-line destructors anchor the vtables and type information in this
// library, so dynamic_cast across the package's shared libraries sees one
// type.
StrategyObject::~StrategyObject() = default;
ImmediateExecutor::~ImmediateExecutor() = default;

SymbolTables::SymbolTables(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) set(e.first, e.second);
}

// Setting A, B, then A again leaves the order A, B with A's newer table. Appending may reallocate
// entries_, which invalidates pointers obtained earlier from find.
void SymbolTables::set(std::string symbol, core::Table table) {
    for (Entry& e : entries_) {
        if (e.first == symbol) {
            e.second = std::move(table);
            return;
        }
    }
    entries_.emplace_back(std::move(symbol), std::move(table));
}

const core::Table* SymbolTables::find(std::string_view symbol) const noexcept {
    for (const Entry& e : entries_) {
        if (e.first == symbol) return &e.second;
    }
    return nullptr;
}

core::Table* SymbolTables::find(std::string_view symbol) noexcept {
    for (Entry& e : entries_) {
        if (e.first == symbol) return &e.second;
    }
    return nullptr;
}

const core::Table& SymbolTables::at(std::string_view symbol) const {
    const core::Table* t = find(symbol);
    if (t == nullptr) throw KeyError("'" + std::string(symbol) + "'");
    return *t;
}

std::vector<std::string> SymbolTables::symbols() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.first);
    return out;
}

std::shared_ptr<StrategyObject> StrategyClass::create(const core::ParamMap& params,
                                                      const StrategySymbols& symbols) const {
    if (!factory) throw TypeError("strategy class '" + name + "' has no factory");
    return factory(params, symbols);
}

ExportTable::ExportTable(std::string module_path, std::vector<StrategyClass> classes)
    : module_path_(std::move(module_path)), classes_(std::move(classes)) {}

// If two classes share a name, the earlier one wins. The pointer refers into classes_, so it lasts
// no longer than the table.
const StrategyClass* ExportTable::find(std::string_view name) const noexcept {
    for (const StrategyClass& c : classes_) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::vector<std::string> ExportTable::names() const {
    std::vector<std::string> out;
    out.reserve(classes_.size());
    for (const StrategyClass& c : classes_) out.push_back(c.name);
    return out;
}

}  // namespace norvik

namespace norvik::strategy {

Strategy::Strategy(StrategySymbols symbols) : symbols(std::move(symbols)) {}

Strategy::Strategy(const core::ParamMap& params, StrategySymbols symbols) : symbols(std::move(symbols)) {
    // The base is built before a derived constructor reads its parameters, so a class with
    // parameters of its own passes only symbols to the base.
    params.reject_unknown();
}

Strategy::~Strategy() = default;

std::string Strategy::class_name() const { return "Strategy"; }

void Strategy::on_start() {}
void Strategy::on_end() {}
void Strategy::on_data(const SymbolTables&) {}

void Strategy::set_context(StrategyContext context) { context_ = std::move(context); }

void Strategy::set_engine(ImmediateExecutor* engine) { engine_ = engine; }

std::vector<StrategyOrder> Strategy::get_orders() { return orders_; }

void Strategy::clear_orders() { orders_.clear(); }

void Strategy::place_order(std::string symbol, std::string side, std::int64_t quantity) {
    orders_.push_back(StrategyOrder{std::move(symbol), std::move(side), quantity});
}

// Built on the first call; the language runs the initialiser once even if several threads arrive
// together.
const ExportTable& exports() {
    // Never destroyed, as every process-wide object of the library's.
    static const auto* const table = new ExportTable(
        "norvik.strategy",
        {
            make_strategy_class<Strategy>("Strategy"),
        });
    return *table;
}

}  // namespace norvik::strategy
