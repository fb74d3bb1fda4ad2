/*
 * Drives a strategy through its data, order, context and engine calls, then through descriptors
 * that say how a class can be built. make_strategy_class<T>() yields a descriptor with T's bases,
 * whether it takes symbols, and a create() factory returning a shared StrategyObject, which the
 * tests cast back to the concrete type to look inside. The small local classes cover deriving from
 * Strategy, from BaseStrategy and from both. Parameters travel as a ParamMap, and a name the class
 * does not know must fail construction rather than leave a default silently in force.
 */
#include "norvik/strategy.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::strategy {
namespace {

using core::Column;
using core::ParamMap;
using core::Table;
using core::json::Json;
using trader_core::strategies::base::BaseStrategy;

// The row count equals the number of values given, which lets a test tell one table from another
// by num_rows() alone.
Table closes(std::vector<double> values) { return Table{{"close", Column::reals(std::move(values))}}; }

// A user strategy with one parameter of its own, built by name.
class Threshold : public Strategy {
public:
    // The initializer list reads "level" before the body calls reject_unknown(). That call is
    // given no list of accepted names, so a new parameter has to be read before it or it would be
    // refused.
    Threshold(const ParamMap& params, StrategySymbols symbols)
        : Strategy(std::move(symbols)), level(params.real_or("level", 1.5)) {
        params.reject_unknown();
    }
    std::string class_name() const override { return "Threshold"; }
    double level;
};

// A class deriving from both bases.
class Hybrid : public Strategy, public BaseStrategy {
public:
    // The parameters go to Strategy, which refuses names it does not have; BaseStrategy is
    // default-constructed.
    Hybrid(const ParamMap& params, StrategySymbols symbols) : Strategy(params, std::move(symbols)) {}
    std::string class_name() const override { return "Hybrid"; }
    // Adds the number of symbols in each delivery, so two deliveries of one table leave seen at 2.
    void on_data(const SymbolTables& data) override { seen += static_cast<int>(data.size()); }
    std::vector<StrategyOrder> get_orders() override { return {}; }
    void clear_orders() override {}
    int seen = 0;
};

// A template-like class: built from parameters only.
class ParamsOnly : public BaseStrategy {
public:
    // With no symbols argument in this constructor, the descriptor reports takes_symbols as false
    // and create() refuses symbols.
    explicit ParamsOnly(const ParamMap& params) : period(params.integer_or("period", 3)) { params.reject_unknown(); }
    std::string class_name() const override { return "ParamsOnly"; }
    std::int64_t period;
};

class RecordingEngine : public ImmediateExecutor {
public:
    // Echoes the request back as the result and executes nothing. The override declares no default
    // for price, so the three-argument call further down gets its default from ImmediateExecutor.
    ExecutionResult execute_immediate(const std::string& symbol, const std::string& side, std::int64_t quantity,
                                      std::optional<double> price) override {
        return Json{{"symbol", symbol}, {"side", side}, {"quantity", quantity},
                    {"price", price ? Json(*price) : Json(nullptr)}};
    }
};

TEST(Strategy, DefaultsHaveNoSymbolsNoNameAndNoHistoryNeed) {
    Strategy s;
    EXPECT_FALSE(s.symbols.has_value());
    EXPECT_FALSE(s.name.has_value());
    EXPECT_EQ(s.min_history_bars, 0);
    EXPECT_EQ(s.class_name(), "Strategy");
    EXPECT_TRUE(s.context().is_object());
    EXPECT_TRUE(s.context().empty());
    EXPECT_EQ(s.engine(), nullptr);

    // An empty list is a different state from no list: symbols then holds a value that happens to
    // be empty.
    Strategy empty(std::vector<std::string>{});
    ASSERT_TRUE(empty.symbols.has_value());
    EXPECT_TRUE(empty.symbols->empty());
}

TEST(Strategy, OrdersAccumulateInPlacingOrderUntilCleared) {
    Strategy s(std::vector<std::string>{"HBL"});
    s.on_data(SymbolTables{{"HBL", closes({1.0, 2.0})}});
    EXPECT_TRUE(s.get_orders().empty());  // the base places nothing

    s.place_order("HBL", "BUY", 10);
    // The lower-case symbol must come back as placed, since orders are not normalized.
    s.place_order("ogdc", "SELL", 5);
    const std::vector<StrategyOrder> expected{{"HBL", "BUY", 10}, {"ogdc", "SELL", 5}};
    EXPECT_EQ(s.get_orders(), expected);
    EXPECT_EQ(s.get_orders(), expected);  // reading does not consume
    s.clear_orders();
    EXPECT_TRUE(s.get_orders().empty());
}

TEST(Strategy, KeepsTheContextAndTheEngineItIsHanded) {
    Strategy s;
    s.set_context(Json{{"current_prices", {{"HBL", 101.5}}}});
    EXPECT_EQ(s.context()["current_prices"]["HBL"], 101.5);

    RecordingEngine engine;
    s.set_engine(&engine);
    ASSERT_EQ(s.engine(), &engine);
    const ExecutionResult r = s.engine()->execute_immediate("HBL", "BUY", 3);
    EXPECT_EQ(r["quantity"], 3);
    EXPECT_TRUE(r["price"].is_null());
    // Locals are destroyed in reverse order, so engine goes before s; clearing the pointer first
    // leaves s with nothing dangling.
    s.set_engine(nullptr);
    EXPECT_EQ(s.engine(), nullptr);
}

TEST(Strategy, RefusesParametersItDoesNotHave) {
    EXPECT_NO_THROW(Strategy(ParamMap(), std::nullopt));
    EXPECT_ERROR(Strategy(ParamMap(Json{{"ma_period", 5}}), std::nullopt), TypeError,
                 "unexpected keyword argument 'ma_period'");
}

TEST(SymbolTables, KeepsInsertionOrderAndReplacesInPlace) {
    SymbolTables t;
    t.set("OGDC", closes({1.0}));
    t.set("HBL", closes({2.0}));
    // Setting OGDC again swaps in the two-row table but keeps its first place, so the walk below
    // gives OGDC:2 before HBL:1.
    t.set("OGDC", closes({3.0, 4.0}));
    EXPECT_EQ(t.symbols(), (std::vector<std::string>{"OGDC", "HBL"}));
    EXPECT_EQ(t.at("OGDC").num_rows(), 2U);
    EXPECT_EQ(t.find("hbl"), nullptr);  // exact comparison
    EXPECT_TRUE(t.contains("HBL"));
    EXPECT_THROW(t.at("PSO"), KeyError);
    std::vector<std::string> walked;
    for (const auto& [symbol, table] : t) walked.push_back(symbol + ":" + std::to_string(table.num_rows()));
    EXPECT_EQ(walked, (std::vector<std::string>{"OGDC:2", "HBL:1"}));
}

TEST(StrategyClass, RecordsBasesAndWhetherSymbolsAreTaken) {
    struct Case {
        StrategyClass cls;
        bool strategy, base, symbols;
    };
    // The three flags are the expected derives_strategy, derives_base_strategy and takes_symbols.
    // Here symbols are taken exactly where Strategy is a base.
    const std::vector<Case> cases{
        {make_strategy_class<Strategy>("Strategy"), true, false, true},
        {make_strategy_class<BaseStrategy>("BaseStrategy"), false, true, false},
        {make_strategy_class<Threshold>("Threshold"), true, false, true},
        {make_strategy_class<Hybrid>("Hybrid"), true, true, true},
        {make_strategy_class<ParamsOnly>("ParamsOnly"), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls.name);
        EXPECT_EQ(c.cls.derives_strategy, c.strategy);
        EXPECT_EQ(c.cls.derives_base_strategy, c.base);
        EXPECT_EQ(c.cls.takes_symbols, c.symbols);
        const std::shared_ptr<StrategyObject> obj = c.cls.create();
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->class_name(), c.cls.name);
        // Checks the recorded flags against the built object itself, so a descriptor cannot claim
        // a base that the object lacks.
        EXPECT_EQ(dynamic_cast<Strategy*>(obj.get()) != nullptr, c.strategy);
        EXPECT_EQ(dynamic_cast<BaseStrategy*>(obj.get()) != nullptr, c.base);
    }
}

TEST(StrategyClass, FactoryPassesParametersAndSymbols) {
    const StrategyClass cls = make_strategy_class<Threshold>("Threshold");
    auto obj = cls.create(ParamMap(Json{{"level", 2}}), std::vector<std::string>{"HBL"});
    auto* t = dynamic_cast<Threshold*>(obj.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->level, 2.0);  // an integer widens to a real
    EXPECT_EQ(t->symbols, (std::vector<std::string>{"HBL"}));
    // The temporary shared_ptr lives until the end of the full expression, so the reference may be
    // used here but must not be kept.
    EXPECT_FALSE(dynamic_cast<Threshold&>(*cls.create()).symbols.has_value());

    EXPECT_ERROR(cls.create(ParamMap(Json{{"levle", 2}})), TypeError, "unexpected keyword argument 'levle'");
}

TEST(StrategyClass, AClassWithoutSymbolsRefusesThem) {
    const StrategyClass cls = make_strategy_class<ParamsOnly>("ParamsOnly");
    auto obj = cls.create(ParamMap(Json{{"period", 7}}));
    EXPECT_EQ(dynamic_cast<ParamsOnly&>(*obj).period, 7);
    // Even an empty list counts as passing symbols; leaving the argument out, as above, is what
    // this class accepts.
    EXPECT_ERROR(cls.create(ParamMap(), std::vector<std::string>{}), TypeError,
                 "unexpected keyword argument 'symbols'");
}

TEST(StrategyClass, HybridHasOneRootAndOneOverrideForBothBases) {
    std::shared_ptr<StrategyObject> obj = make_strategy_class<Hybrid>("Hybrid").create();
    auto* as_user = dynamic_cast<Strategy*>(obj.get());
    auto* as_base = dynamic_cast<BaseStrategy*>(obj.get());
    ASSERT_NE(as_user, nullptr);
    ASSERT_NE(as_base, nullptr);
    const SymbolTables data{{"HBL", closes({1.0})}};
    // One call through each base reaches the same override on the same object: 1 + 1 = 2. A
    // separate override or a second subobject would leave seen lower.
    as_user->on_data(data);
    as_base->on_data(data);
    EXPECT_EQ(dynamic_cast<Hybrid&>(*obj).seen, 2);
}

TEST(ExportTable, FindsClassesByExactNameInOrder) {
    const ExportTable& t = exports();
    EXPECT_EQ(t.module_path(), "norvik.strategy");
    EXPECT_EQ(t.names(), std::vector<std::string>{"Strategy"});
    ASSERT_NE(t.find("Strategy"), nullptr);
    EXPECT_EQ(t.find("Strategy")->type, std::type_index(typeid(Strategy)));
    EXPECT_EQ(t.find("strategy"), nullptr);
}

}  // namespace
}  // namespace norvik::strategy
