#pragma once
// norvik.strategy_finder: turns a strategy name, file, module path, class or object into a ready
// strategy object, and owns BUILTIN_STRATEGIES, the process-wide registry from
// template names to template classes.
//
// Public names, in order: load_strategy, load_strategy_from_file,
// load_strategy_from_module, register_strategy, list_strategies,
// BUILTIN_STRATEGIES.
//
// Classes are values (StrategyClass, norvik/strategy.hpp). A "strategy class"
// derives from norvik::strategy::Strategy or from BaseStrategy
// (norvik::trader_core::strategies::base), a class counting as deriving from
// itself. A StrategyClass without a factory is not a class (a plugin's
// non-class name). Two ways of constructing a class with named parameters:
//   - with symbols: `symbols` is the caller's list when it is non-empty, else
//     a new empty list;
//   - without symbols: no symbols at all (a class that does not take them is
//     never offered any).
// Parameters are handed on unchanged to the constructor of the class finally
// chosen, which refuses a name it does not have with a TypeError. The caller's
// ParamMap is never marked as read: each construction works on a copy.
//
// Names are lower-cased in the ASCII range only (A-Z); nothing is trimmed.
//
// Strategy source files are plugin libraries (norvik/strategy_plugin.hpp)
// whose file suffix is ".so" (compared case-sensitively). They are loaded with
// dlopen from the exact, fully resolved path and never unloaded. Dotted
// module paths resolve, in order, against the package's own modules
// ("norvik.strategy", "norvik.trader_core.strategies" and its modules
// ".base", ".momentum", ".reversal", ".intraday", ".legacy_bots"), the table
// of loaded modules (holding "strategy_module", the last strategy file
// loaded, and the plugins imported before by dotted path), and finally the
// plugin library "<cwd>/a/b.so" for the module path "a.b"; no other folder is
// searched.
//
// Threads: every operation may be called from any thread. The registry and
// the table of loaded modules are guarded by locks of their own; no lock is
// held while a plugin's code or a constructor runs.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvik/core/param_map.hpp"
#include "norvik/strategy.hpp"

namespace norvik::strategy_finder {

// The suffix of strategy source files.
inline constexpr std::string_view STRATEGY_FILE_SUFFIX = ".so";

// The module name under which the last strategy file loaded is entered in the
// table of loaded modules.
inline constexpr std::string_view STRATEGY_MODULE_NAME = "strategy_module";

// What load_strategy accepts: a strategy object, a strategy class or text.
// A null object stands for "none" and is refused by load_strategy. Any other
// kind of value (a number, a filesystem path) does not convert and is refused
// at compile time.
class StrategySpec {
public:
    enum class Kind { object, cls, text };

    StrategySpec(std::shared_ptr<StrategyObject> object) : kind_(Kind::object), object_(std::move(object)) {}
    template <class T>
        requires(std::is_base_of_v<StrategyObject, T> && !std::is_same_v<T, StrategyObject>)
    StrategySpec(std::shared_ptr<T> object) : StrategySpec(std::shared_ptr<StrategyObject>(std::move(object))) {}
    StrategySpec(std::nullptr_t) : kind_(Kind::object) {}
    StrategySpec(StrategyClass cls) : kind_(Kind::cls), class_(std::move(cls)) {}
    StrategySpec(std::string text) : kind_(Kind::text), text_(std::move(text)) {}
    StrategySpec(std::string_view text) : kind_(Kind::text), text_(text) {}
    StrategySpec(const char* text) : kind_(Kind::text), text_(text == nullptr ? std::string() : std::string(text)) {
        if (text == nullptr) kind_ = Kind::object;
    }
    // A path value is not accepted here; pass its text to load a file.
    StrategySpec(const std::filesystem::path&) = delete;

    Kind kind() const noexcept { return kind_; }
    const std::shared_ptr<StrategyObject>& object() const noexcept { return object_; }
    const StrategyClass& cls() const noexcept { return class_; }
    const std::string& text() const noexcept { return text_; }

private:
    Kind kind_;
    std::shared_ptr<StrategyObject> object_;
    StrategyClass class_;
    std::string text_;
};

// Resolves `strategy_spec`; the first rule that applies decides:
//  1. an object that is a Strategy or a BaseStrategy: returned unchanged
//     (`symbols` and `params` ignored);
//  2. a class: deriving from Strategy, constructed with symbols; else deriving
//     from BaseStrategy, constructed without symbols; else ValueError
//     "Strategy class must inherit from Strategy or BaseStrategy";
//  3. text:
//     a. its lower-cased form is a registry key: that class, constructed
//        without symbols whatever `symbols` holds;
//     b. else, when something exists at the text taken as a path (relative to
//        the working directory) and its last suffix is exactly ".so":
//        load_strategy_from_file(text, symbols, none, params) (a parameter
//        "class_name" selects the class there);
//     c. else, when the text holds a "/" and nothing exists there:
//        FileNotFoundError "Strategy file not found: <path>" (the path made
//        absolute and resolved, as load_strategy_from_file shows it);
//     d. else, when the text holds a ".": load_strategy_from_module(text,
//        symbols, params);
//     e. else ValueError "Strategy '<text>' not found. Available built-in
//        strategies: ['sma_momentum', ...]" listing every registry key in
//        registry order;
//  4. anything else (a null object, an object of neither base, a value that
//     is not a class): ValueError "Invalid strategy specification: <text
//     form>" ("None" for a null object).
std::shared_ptr<StrategyObject> load_strategy(const StrategySpec& strategy_spec,
                                              const StrategySymbols& symbols = std::nullopt,
                                              const core::ParamMap& params = core::ParamMap());

// Loads the strategy file at `file_path` and builds one of its classes.
//  1. The path is made absolute (from the working directory) and resolved,
//     symbolic links followed; messages show this resolved path.
//  2. Nothing there: FileNotFoundError "Strategy file not found: <path>".
//  3. dlopen fails, the library has no entry point, or its ABI tag differs:
//     ValueError "Could not load strategy from <path>" (the loader's own
//     message attached as the cause). Nothing has changed then.
//  4. The library is entered under "strategy_module" in the table of loaded
//     modules, replacing the previous entry, and only then is its entry point
//     run; it runs on every call, also for a path loaded before. A failure it
//     raises propagates unchanged; the entry stays (with the names listed
//     before the failure).
//  5. The class: `class_name` given and not empty: the name must be exposed,
//     else ValueError "Class '<class_name>' not found in <path>"; the class
//     bound to it is taken without further tests. Otherwise the exposed names
//     are visited in ascending byte order; a name qualifies when it is bound
//     to a class that derives from Strategy or BaseStrategy and is neither
//     base itself. Exactly one must qualify: a second one is ValueError
//     "Multiple strategy classes found in <path>. Specify class_name
//     parameter."; none is ValueError "No strategy class found in <path>.
//     Define a class that inherits from Strategy or BaseStrategy.".
//  6. A class deriving from Strategy is constructed with symbols, any other
//     class without; a name bound to a non-class is a TypeError.
// `class_name` may also arrive as the parameter "class_name" (text or null);
// it is then consumed here and never reaches a constructor. Giving it both
// ways is a TypeError.
std::shared_ptr<StrategyObject> load_strategy_from_file(const std::filesystem::path& file_path,
                                                        const StrategySymbols& symbols = std::nullopt,
                                                        const std::optional<std::string>& class_name = std::nullopt,
                                                        const core::ParamMap& params = core::ParamMap());

// Builds the class named by `module_path` ("package.module.ClassName").
//  1. Split at every "."; fewer than two pieces: ValueError "Invalid module
//     path: <module_path>".
//  2. Every piece must be a plain identifier ([A-Za-z_][A-Za-z0-9_]*), else
//     ImportError. The pieces but the last name the module, which resolves as
//     the header comment says; a module that cannot be found or loaded is an
//     ImportError (a plugin library is loaded once per module path; a failure
//     raised by its entry point propagates unchanged).
//  3. The last piece names the class: AttributeError "module '<module>' has
//     no attribute '<name>'" when the module does not expose it.
//  4. A class deriving from Strategy is constructed with symbols; any other
//     class (no base test here) without; a non-class is a TypeError.
std::shared_ptr<StrategyObject> load_strategy_from_module(std::string_view module_path,
                                                          const StrategySymbols& symbols = std::nullopt,
                                                          const core::ParamMap& params = core::ParamMap());

// Sets the registry entry under the lower-cased `name` to `strategy_class`: a
// new key goes after all others, an existing key (a built-in one included)
// keeps its place. ValueError "strategy_class must be a class" for a
// non-class; ValueError "strategy_class must inherit from Strategy or
// BaseStrategy" for a class deriving from neither base (the bases themselves
// are accepted).
void register_strategy(std::string_view name, const StrategyClass& strategy_class);

// A new list of the registry's keys in registry order: the 15 built-in keys
// in their fixed order, then registered keys in order of first registration.
std::vector<std::string> list_strategies();

// The registry: text key -> strategy class, in insertion order, one per
// process. It starts with these 15 entries, in this order, bound to the
// classes of the same names exported by norvik.trader_core.strategies:
//   sma_momentum SMAMomentumStrategy, dual_sma_momentum
//   DualSMAMomentumStrategy, rsi_momentum RSIMomentumStrategy, macd_crossover
//   MACDCrossoverStrategy, bollinger_reversal BollingerReversalStrategy,
//   vwap_reversion VWAPReversionStrategy, stochastic StochasticStrategy,
//   williams_r WilliamsRStrategy, cci CCIStrategy, atr_breakout
//   ATRBreakoutStrategy, obv_momentum OBVMomentumStrategy,
//   opening_range_breakout OpeningRangeBreakoutStrategy, gap_strategy
//   GapStrategy, vwap_reversion_trend VWAPIntradayStrategy,
//   time_of_day_momentum TimeOfDayMomentumStrategy.
// The order is fixed here, never by registration or initialisation order. The
// entries are built on first use (ImportError if the package lacks a class);
// register_strategy changes them, nothing removes one. Readers see every
// registration at once. This handle holds no state of its own, so it may be
// used at any time, static initialisation included.
class StrategyRegistry {
public:
    constexpr StrategyRegistry() = default;

    // The keys in registry order.
    std::vector<std::string> keys() const;
    // The class under `key` (exact match), or none.
    std::optional<StrategyClass> find(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::size_t size() const;
    // The entries in registry order.
    std::vector<std::pair<std::string, StrategyClass>> items() const;
};

inline constexpr StrategyRegistry BUILTIN_STRATEGIES{};

}  // namespace norvik::strategy_finder
