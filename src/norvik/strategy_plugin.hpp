#pragma once
// The interface between the strategy finder and a user strategy plugin: a
// shared library (file suffix ".so") that exposes strategy classes by name.
//
// A plugin defines its classes and writes its entry point with one macro:
//
//     #include "norvik/strategy_plugin.hpp"
//
//     class MyStrategy : public norvik::strategy::Strategy {
//     public:
//         MyStrategy(const norvik::core::ParamMap& params, norvik::StrategySymbols symbols)
//             : Strategy(std::move(symbols)), size(params.integer_or("size", 10)) {
//             params.reject_unknown();
//         }
//         std::string class_name() const override { return "MyStrategy"; }
//         std::int64_t size;
//     };
//
//     NORVIK_STRATEGY_PLUGIN(exports) {
//         exports.add_class<MyStrategy>("MyStrategy");
//     }
//
// The body after the macro runs on every load of the library (the finder
// calls the entry point each time it loads the file, even when the library is
// already mapped) and lists the names the module exposes: its own classes and
// the names it imports from other modules. An exception thrown by the body
// reaches the caller of the loader unchanged. Work done by static
// initialisers runs only once, when the library is first mapped, and must not
// throw; keep such work in the body.
//
// Binary compatibility: C++ objects (StrategyClass, std::string, std::vector,
// std::function) cross the boundary, so a plugin must be built by the same
// compiler with the same flags as the library it is loaded into (the
// sanitizer build included) and link the strategy modules it uses as shared
// libraries. The ABI tag below changes whenever the layout of these types
// changes; a plugin whose tag differs is refused before any of its code runs.
// The entry point's own signature, int(int, ModuleExports*), is the same for
// every tag.
//
// A library is never unloaded while the process runs, so objects and classes
// from an earlier load stay usable.
//
// Threads: a ModuleExports is filled by one thread.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "norvik/strategy.hpp"
#include "norvik/utils/exceptions.hpp"

// The version of the plugin interface.
#define NORVIK_STRATEGY_ABI 1

namespace norvik::plugin {

inline constexpr int strategy_abi = NORVIK_STRATEGY_ABI;

// The name of the entry point a plugin exports.
inline constexpr const char* entry_point_name = "norvik_strategy_exports";

// The names one plugin module exposes, each bound to a StrategyClass.
//
// A StrategyClass without a factory stands for a name bound to something that
// is not a class (a function, a constant): add_object() binds one. Loaders
// never construct such a name; choosing it explicitly is a TypeError.
class ModuleExports {
public:
    using Entry = std::pair<std::string, StrategyClass>;

    // Binds `name` to `cls`. Binding a name again replaces its class in place
    // (a module has one binding per name).
    void add(std::string name, StrategyClass cls) {
        for (Entry& e : entries_) {
            if (e.first == name) {
                e.second = std::move(cls);
                return;
            }
        }
        entries_.emplace_back(std::move(name), std::move(cls));
    }

    // Binds `class_name` to the class T (see make_strategy_class for the
    // constructors T needs).
    template <class T>
    void add_class(const std::string& class_name) {
        add(class_name, make_strategy_class<T>(class_name));
    }

    // Binds `name` to the class `module` exports under that name, as an
    // import does (`add_import(norvik::strategy::exports(), "Strategy")`).
    // ImportError "cannot import name '<name>' from '<module path>'" when the
    // module has no such name.
    void add_import(const ExportTable& module, std::string_view name) {
        const StrategyClass* cls = module.find(name);
        if (cls == nullptr) {
            throw ImportError("cannot import name '" + std::string(name) + "' from '" + module.module_path() + "'");
        }
        add(std::string(name), *cls);
    }

    // Binds `name` to an object that is not a class.
    void add_object(std::string name) {
        StrategyClass object;
        object.name = name;
        add(std::move(name), std::move(object));
    }

    // The bindings in the order they were first made.
    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
};

// The entry point. Called with the host's ABI tag and a list to fill; fills
// the list only when `host_abi` equals the plugin's own tag and `exports` is
// not null, and always returns the plugin's tag. So the host asks for the tag
// with a null list first, and runs the plugin's code only when they agree.
using EntryPoint = int (*)(int host_abi, ModuleExports* exports);

}  // namespace norvik::plugin

// Writes the plugin's entry point; the block that follows is its body, with
// `exports_var` naming the ModuleExports to fill. Use once per library.
#define NORVIK_STRATEGY_PLUGIN(exports_var)                                                            \
    static void norvik_strategy_plugin_body_(::norvik::plugin::ModuleExports& exports_var);             \
    extern "C" __attribute__((visibility("default"))) int norvik_strategy_exports(                      \
        int host_abi, ::norvik::plugin::ModuleExports* exports);                                        \
    static_assert(std::is_same_v<decltype(&norvik_strategy_exports), ::norvik::plugin::EntryPoint>);    \
    extern "C" __attribute__((visibility("default"))) int norvik_strategy_exports(                      \
        int host_abi, ::norvik::plugin::ModuleExports* exports) {                                       \
        if (host_abi == NORVIK_STRATEGY_ABI && exports != nullptr) norvik_strategy_plugin_body_(*exports); \
        return NORVIK_STRATEGY_ABI;                                                                     \
    }                                                                                                   \
    static void norvik_strategy_plugin_body_(::norvik::plugin::ModuleExports& exports_var)
