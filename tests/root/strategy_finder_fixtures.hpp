#pragma once
// Strategy classes and checks shared by the strategy finder tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/core/param_map.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::testing {

// A user strategy with one parameter of its own, `size` (integer, 10).
class UserStrategy : public strategy::Strategy {
public:
    UserStrategy(const core::ParamMap& params, StrategySymbols symbols)
        : Strategy(std::move(symbols)), size(params.integer_or("size", 10)) {
        params.reject_unknown();
    }
    std::string class_name() const override { return "UserStrategy"; }
    std::int64_t size;
};

// Derives from both bases.
class HybridStrategy : public strategy::Strategy, public trader_core::strategies::base::BaseStrategy {
public:
    HybridStrategy(const core::ParamMap& params, StrategySymbols symbols) : Strategy(params, std::move(symbols)) {}
    std::string class_name() const override { return "HybridStrategy"; }
    void on_data(const SymbolTables&) override {}
    std::vector<StrategyOrder> get_orders() override { return {}; }
    void clear_orders() override {}
};

// A template-like class: parameters only, no symbols.
class InternalStrategy : public trader_core::strategies::base::BaseStrategy {
public:
    explicit InternalStrategy(const core::ParamMap& params) : period(params.integer_or("period", 3)) {
        params.reject_unknown();
    }
    std::string class_name() const override { return "InternalStrategy"; }
    std::int64_t period;
};

// Derives from neither base.
class Unrelated : public StrategyObject {
public:
    explicit Unrelated(const core::ParamMap& params) { params.reject_unknown(); }
    std::string class_name() const override { return "Unrelated"; }
};

// A name that is not a class (no factory).
inline StrategyClass not_a_class(std::string name) {
    StrategyClass c;
    c.name = std::move(name);
    return c;
}

inline core::ParamMap params(core::json::Json object) { return core::ParamMap(std::move(object)); }

// Runs `call` and checks that it throws exactly the kind E with `message`.
template <class E>
void expect_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const E& e) {
        EXPECT_TRUE(typeid(e) == typeid(E)) << "a narrower kind: " << describe_error(e);
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << describe_error(e) << "; expected: " << message;
    }
}

// The strategy object `object` as T; fails the test when it is not one.
template <class T>
T& as(const std::shared_ptr<StrategyObject>& object) {
    T* p = dynamic_cast<T*>(object.get());
    if (p == nullptr) {
        ADD_FAILURE() << "not a " << typeid(T).name() << ": " << (object ? object->class_name() : "null");
        throw std::runtime_error("wrong strategy type");
    }
    return *p;
}

}  // namespace norvik::testing
