#pragma once
// norvik.strategy: the base of user strategies, `Strategy`, and the types
// every strategy shares.
//
// Shared types (namespace norvik):
//   StrategyObject     the polymorphic root of both strategy bases. Loaders
//                      and the engine hold any strategy as
//                      std::shared_ptr<StrategyObject> and find out what it is
//                      with dynamic_cast (to strategy::Strategy, or to the
//                      internal base trader_core::strategies::base::
//                      BaseStrategy). Both bases derive from it virtually, so
//                      a class deriving from both has one root (and both
//                      bases' fields: it sets min_history_bars of each, and
//                      one override of on_data/get_orders/clear_orders serves
//                      both, as their signatures are the same).
//   StrategyOrder      one order a strategy hands out: symbol, side, quantity.
//   SymbolTables       symbol -> table in insertion order (what on_data gets).
//   StrategyContext    the key/value map a user strategy receives through
//                      set_context (keys "current_prices", "positions",
//                      "portfolio_summary", "trades"; see the strategy
//                      bridge).
//   ImmediateExecutor  what set_engine hands over: an engine (the trading
//                      engine or a backtest engine) that fills an order at
//                      once.
//   StrategyClass      a strategy class as a value: its name, which bases it
//                      derives from, and a factory (make_strategy_class<T>
//                      builds one for any strategy class).
//   ExportTable        the name -> class table of one module, in export order.
//
// Threads: none of these types is safe for concurrent mutation; a strategy is
// driven by one thread at a time (the engine's event loop).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/core/param_map.hpp"
#include "norvik/core/table.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik {

// The root of every strategy object.
class StrategyObject {
public:
    virtual ~StrategyObject();
    // The name of the object's most derived strategy class
    // ("SMAMomentumStrategy", "StrategyBridge", a user class's own name).
    virtual std::string class_name() const = 0;

protected:
    StrategyObject() = default;
    StrategyObject(const StrategyObject&) = default;
    StrategyObject& operator=(const StrategyObject&) = default;
};

// One order of get_orders(). The defaults are the ones the engine applies to
// an order that leaves a key out: no symbol, "BUY", 0 shares. `side` is
// handed on as spelled ("BUY" or "SELL" is expected); `quantity` is whole
// shares.
struct StrategyOrder {
    std::string symbol;
    std::string side = "BUY";
    std::int64_t quantity = 0;

    bool operator==(const StrategyOrder&) const = default;
};

// Symbol -> table, kept in the order the symbols were first set. Setting a
// symbol that is already present replaces its table in place. Lookups compare
// the symbol text exactly.
class SymbolTables {
public:
    using Entry = std::pair<std::string, core::Table>;

    SymbolTables() = default;
    SymbolTables(std::initializer_list<Entry> entries);

    void set(std::string symbol, core::Table table);
    // Null when absent.
    const core::Table* find(std::string_view symbol) const noexcept;
    // The same, writable: a caller that hands the map out bar after bar may
    // move a table's rows in place (Table::assign_slice).
    core::Table* find(std::string_view symbol) noexcept;
    // KeyError "'symbol'" when absent.
    const core::Table& at(std::string_view symbol) const;
    bool contains(std::string_view symbol) const noexcept { return find(symbol) != nullptr; }
    // The symbols in order.
    std::vector<std::string> symbols() const;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept { entries_.clear(); }

    std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// A JSON object; see the header comment and the strategy bridge.
using StrategyContext = core::json::Json;

// The result map of an immediate fill, handed back unchanged from the engine's
// order execution.
using ExecutionResult = core::json::Json;

// An engine that fills a market order at once, without waiting for a bar
// close. Implemented by the trading engine and by backtest engines; a
// strategy receives one through set_engine and must not use it after the
// engine is gone (the engine outlives the strategies it drives).
class ImmediateExecutor {
public:
    virtual ~ImmediateExecutor();
    // Fills `quantity` shares of `symbol` on `side` now, at `price` when given
    // (none lets the engine find the price), and returns the engine's result
    // map. Fails as the engine's order execution fails. Implementations keep
    // the default of `price`.
    virtual ExecutionResult execute_immediate(const std::string& symbol, const std::string& side,
                                              std::int64_t quantity,
                                              std::optional<double> price = std::nullopt) = 0;

protected:
    ImmediateExecutor() = default;
    ImmediateExecutor(const ImmediateExecutor&) = default;
    ImmediateExecutor& operator=(const ImmediateExecutor&) = default;
};

// The symbols a user strategy is built with: absent and empty differ.
using StrategySymbols = std::optional<std::vector<std::string>>;

// A strategy class as a value. `create` builds an instance from named
// parameters and, for classes that take it, a symbol list:
//   - a class that takes symbols receives `symbols` as given;
//   - a class that does not refuses a present `symbols` with TypeError
//     "unexpected keyword argument 'symbols'" (as it refuses any parameter
//     name it does not have), so a loader that constructs "without symbols"
//     passes none.
// Parameter errors are the class's own (TypeError naming the parameter,
// ValueError from its checks).
struct StrategyClass {
    using Factory = std::function<std::shared_ptr<StrategyObject>(const core::ParamMap&, const StrategySymbols&)>;

    std::string name;
    std::type_index type = typeid(void);
    bool derives_strategy = false;       // from norvik::strategy::Strategy (or is it)
    bool derives_base_strategy = false;  // from BaseStrategy (or is it)
    bool takes_symbols = false;
    Factory factory;

    std::shared_ptr<StrategyObject> create(const core::ParamMap& params = core::ParamMap(),
                                           const StrategySymbols& symbols = std::nullopt) const;
};

// The classes one module exports, by name, in export order.
class ExportTable {
public:
    ExportTable(std::string module_path, std::vector<StrategyClass> classes);

    // The module's dotted path ("norvik.trader_core.strategies.momentum").
    const std::string& module_path() const noexcept { return module_path_; }
    const std::vector<StrategyClass>& classes() const noexcept { return classes_; }
    // The class exported under `name` (exact), or null.
    const StrategyClass* find(std::string_view name) const noexcept;
    // The exported names in order.
    std::vector<std::string> names() const;

private:
    std::string module_path_;
    std::vector<StrategyClass> classes_;
};

}  // namespace norvik

namespace norvik::strategy {

// The base of user strategies. A user strategy looks at all its symbols at
// once: the caller hands it a map from symbol to table in on_data, it places
// orders with place_order, and the caller collects them with get_orders and
// drops them with clear_orders. On the engine's bar-close road the map has
// one entry (the symbol whose bar closed, with its whole bar history), and
// the engine executes each order under the order's own symbol when that
// symbol is one of the engine's (others are skipped).
//
// The base is usable as it is (it places no orders). Derived classes override
// on_data, and optionally on_start/on_end (called once before and after a
// run; their failures are ignored by the caller). A derived class built by
// name takes (const core::ParamMap&, StrategySymbols) and reads its own
// parameters from the map, ending with reject_unknown().
//
// Not thread-safe: one thread drives a strategy at a time.
class Strategy : public virtual StrategyObject {
public:
    explicit Strategy(StrategySymbols symbols = std::nullopt);
    // The base has no parameters of its own: any given name is a TypeError
    // "unexpected keyword argument '<name>'".
    Strategy(const core::ParamMap& params, StrategySymbols symbols);
    ~Strategy() override;

    std::string class_name() const override;

    // Declared symbols; may be absent or empty.
    StrategySymbols symbols;
    // A display name; callers fall back on class_name() when absent.
    std::optional<std::string> name;
    // Bars needed before the strategy's decisions mean anything.
    std::int64_t min_history_bars = 0;

    virtual void on_start();
    virtual void on_end();
    // Places orders for the tables it is given. The base places none.
    virtual void on_data(const SymbolTables& data);
    // Keeps the context for on_data to read through context().
    virtual void set_context(StrategyContext context);
    // Keeps the engine for immediate fills through engine(); null detaches.
    virtual void set_engine(ImmediateExecutor* engine);
    // The orders placed since the last clear_orders, in placing order.
    virtual std::vector<StrategyOrder> get_orders();
    virtual void clear_orders();

    // Adds one pending order.
    void place_order(std::string symbol, std::string side, std::int64_t quantity);

    // The latest context (an empty object before the first set_context).
    const StrategyContext& context() const noexcept { return context_; }
    // The engine handed over by set_engine, or null.
    ImmediateExecutor* engine() const noexcept { return engine_; }

protected:
    std::vector<StrategyOrder> orders_;

private:
    StrategyContext context_ = StrategyContext::object();
    ImmediateExecutor* engine_ = nullptr;
};

// This module's export table: {Strategy}.
const ExportTable& exports();

}  // namespace norvik::strategy

namespace norvik::trader_core::strategies::base {
class BaseStrategy;
}

namespace norvik {

// The StrategyClass of T, which derives from StrategyObject and is built by
// name in one of two ways:
//   T(const core::ParamMap&, StrategySymbols)   takes symbols
//   T(const core::ParamMap&)                    does not (the templates)
template <class T>
StrategyClass make_strategy_class(std::string name) {
    static_assert(std::is_base_of_v<StrategyObject, T>, "a strategy class derives from StrategyObject");
    StrategyClass c;
    c.name = std::move(name);
    c.type = typeid(T);
    c.derives_strategy = std::is_base_of_v<strategy::Strategy, T>;
    c.derives_base_strategy = std::is_base_of_v<trader_core::strategies::base::BaseStrategy, T>;
    if constexpr (std::is_constructible_v<T, const core::ParamMap&, StrategySymbols>) {
        c.takes_symbols = true;
        c.factory = [](const core::ParamMap& params, const StrategySymbols& symbols) -> std::shared_ptr<StrategyObject> {
            return std::make_shared<T>(params, symbols);
        };
    } else {
        static_assert(std::is_constructible_v<T, const core::ParamMap&>,
                      "a strategy class is constructible from a ParamMap (and possibly symbols)");
        c.factory = [](const core::ParamMap& params, const StrategySymbols& symbols) -> std::shared_ptr<StrategyObject> {
            if (symbols) throw TypeError("unexpected keyword argument 'symbols'");
            return std::make_shared<T>(params);
        };
    }
    return c;
}

}  // namespace norvik
