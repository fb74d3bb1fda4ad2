/*
 * Turns a name, file, dotted path, class or existing object into a strategy object, and keeps the
 * process-wide registry of named classes. load_strategy dispatches on the kind of its argument
 * and, for text, tries the registry, then a file, then a dotted module path. File and module
 * loading share the plugin steps: open_plugin maps the library and compares ABI tags, run_plugin
 * collects what it lists, and publish_module enters the result in the module table. Whichever way
 * a class is found, it is built by construct_with_symbols or construct_without_symbols. Registry
 * and module table each have their own mutex, and classes are copied out so that constructors run
 * with neither lock held.
 */
#include "norvik/strategy_finder.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include "norvik/core/ascii.hpp"
#include "norvik/strategy_plugin.hpp"
#include "norvik/trader_core/strategies.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/legacy_bots.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::strategy_finder {

namespace {

namespace fs = std::filesystem;
using InternalBaseStrategy = trader_core::strategies::base::BaseStrategy;
using strategy::Strategy;
using Entry = std::pair<std::string, StrategyClass>;

// ---- Classes as values ---------------------------------------------------------

bool is_class(const StrategyClass& c) { return static_cast<bool>(c.factory); }

// The flags are consulted only when a factory is present, so a plugin name bound to a non-class
// fails here whatever its flags say.
bool derives_either_base(const StrategyClass& c) {
    return is_class(c) && (c.derives_strategy || c.derives_base_strategy);
}

// Compares the exact type, not derivation. File loading uses this to pass over a plugin that lists
// a base class beside its own strategy.
bool is_a_base_itself(const StrategyClass& c) {
    return c.type == std::type_index(typeid(Strategy)) || c.type == std::type_index(typeid(InternalBaseStrategy));
}

// Every construction gets a fresh copy: a ParamMap records the names read, and
// the caller's map must neither collect those marks nor carry old ones in.
core::ParamMap fresh(const core::ParamMap& params) { return core::ParamMap(params.object()); }

// The constructor receives an engaged optional even when the caller gave no symbols: nullopt and
// an empty list both become an empty vector. That keeps "no symbols chosen" distinct from the
// nullopt which construct_without_symbols passes.
std::shared_ptr<StrategyObject> construct_with_symbols(const StrategyClass& c, const StrategySymbols& symbols,
                                                       const core::ParamMap& params) {
    std::vector<std::string> list;
    if (symbols && !symbols->empty()) list = *symbols;
    return c.create(fresh(params), StrategySymbols(std::move(list)));
}

// A caller that drops non-empty symbols by coming here gets no error; the choice between the two
// helpers is made from derives_strategy or, for registry names, fixed in load_strategy.
std::shared_ptr<StrategyObject> construct_without_symbols(const StrategyClass& c, const core::ParamMap& params) {
    return c.create(fresh(params), std::nullopt);
}

// The derivation test a chosen name must pass before it is called.
void require_class(const StrategyClass& c, const std::string& where) {
    // `where` is spliced in directly after the quoted name, so it has to begin with a space: name
    // "X" and where " in /p/a.so" give "'X' in /p/a.so is not a class".
    if (!is_class(c)) throw TypeError("'" + c.name + "'" + where + " is not a class");
}

// ---- The registry ----------------------------------------------------------------

struct BuiltinEntry {
    // Must be written in lower case: load_strategy lower-cases the user's text and find_entry then
    // compares exactly, so a key with a capital letter could not be reached by name.
    std::string_view key;
    std::string_view class_name;
};

// The built-in keys and their order are fixed here.
constexpr std::array<BuiltinEntry, 15> kBuiltins{{
    {"sma_momentum", "SMAMomentumStrategy"},
    {"dual_sma_momentum", "DualSMAMomentumStrategy"},
    {"rsi_momentum", "RSIMomentumStrategy"},
    {"macd_crossover", "MACDCrossoverStrategy"},
    {"bollinger_reversal", "BollingerReversalStrategy"},
    {"vwap_reversion", "VWAPReversionStrategy"},
    {"stochastic", "StochasticStrategy"},
    {"williams_r", "WilliamsRStrategy"},
    {"cci", "CCIStrategy"},
    {"atr_breakout", "ATRBreakoutStrategy"},
    {"obv_momentum", "OBVMomentumStrategy"},
    {"opening_range_breakout", "OpeningRangeBreakoutStrategy"},
    {"gap_strategy", "GapStrategy"},
    {"vwap_reversion_trend", "VWAPIntradayStrategy"},
    {"time_of_day_momentum", "TimeOfDayMomentumStrategy"},
}};

// The mutex guards `entries`. A vector rather than a map is used because position carries meaning:
// it is the order that keys() and items() report.
struct RegistryState {
    std::mutex mutex;
    std::vector<Entry> entries;
};

// Looks up each built-in class by name in the package's export table. One missing class throws and
// discards the whole list, so a partly filled registry is never seen.
std::vector<Entry> builtin_entries() {
    const ExportTable& package = trader_core::strategies::exports();
    std::vector<Entry> entries;
    entries.reserve(kBuiltins.size());
    for (const BuiltinEntry& b : kBuiltins) {
        const StrategyClass* c = package.find(b.class_name);
        if (c == nullptr) {
            throw ImportError("cannot import name '" + std::string(b.class_name) + "' from '" +
                              package.module_path() + "'");
        }
        // Stores a copy of the class value, so a later register_strategy on this key changes the
        // registry and leaves the package's export table as it was.
        entries.emplace_back(std::string(b.key), *c);
    }
    return entries;
}

// Built on first use and never destroyed, so that no reader (a static
// destructor elsewhere included) can see it gone. A failed build is retried on
// the next use.
RegistryState& registry() {
    // Initialisation of a function-local static is thread-safe, and one that exits by an exception
    // counts as not done, which is what makes the retry work. The unique_ptr frees the half-built
    // state in that case; release() hands it over only after builtin_entries() has succeeded.
    static RegistryState* const state = [] {
        auto s = std::make_unique<RegistryState>();
        s->entries = builtin_entries();
        return s.release();
    }();
    return *state;
}

// Returns a pointer into `entries`, or null when the key is absent. For the registry it is valid
// only while the lock is held, since a registration may reallocate the vector; callers copy the
// class before unlocking.
const StrategyClass* find_entry(const std::vector<Entry>& entries, std::string_view key) {
    for (const Entry& e : entries) {
        if (e.first == key) return &e.second;
    }
    return nullptr;
}

// ---- Loaded modules and plugins ---------------------------------------------------

struct LoadedModule {
    // One loaded plugin and the names it listed. The table holds these through pointers to const,
    // so an update publishes a new object instead of altering one that another thread may be
    // reading.
    std::string name;
    fs::path file;
    std::vector<Entry> entries;
};

struct ModuleTable {
    std::mutex mutex;
    // The transparent comparator std::less<> lets loaded_module search with a string_view without
    // building a std::string.
    std::map<std::string, std::shared_ptr<const LoadedModule>, std::less<>> modules;
};

ModuleTable& module_table() {
    // Left allocated on purpose, like the registry, so that code running during static destruction
    // can still use the table.
    static ModuleTable* const table = new ModuleTable();
    return *table;
}

void publish_module(std::shared_ptr<const LoadedModule> module) {
    ModuleTable& table = module_table();
    std::lock_guard lock(table.mutex);
    // std::move is only a cast here; the pointer is emptied inside the assignment, after
    // module->name has been read for the key. An entry of the same name is replaced, while threads
    // holding the old module keep it alive through their own shared_ptr.
    table.modules[module->name] = std::move(module);
}

// Hands out shared ownership, so the result stays usable after the lock is released and even if
// the table entry is replaced meanwhile.
std::shared_ptr<const LoadedModule> loaded_module(std::string_view name) {
    ModuleTable& table = module_table();
    std::lock_guard lock(table.mutex);
    auto it = table.modules.find(name);
    return it == table.modules.end() ? nullptr : it->second;
}

// Throws `error` with `reason` attached as its cause.
template <class E>
[[noreturn]] void fail_with_reason(E error, const std::string& reason) {
    // The reason is thrown and caught at once so that it is the exception being handled when
    // raise_with_cause runs; calling that function outside the handler would leave no current
    // exception to attach.
    try {
        throw RuntimeError(reason);
    } catch (const RuntimeError&) {
        raise_with_cause(std::move(error));
    }
}

// Maps the library at the absolute, resolved path `path` (never unloaded) and
// returns its entry point once its ABI tag matches ours; on failure returns
// null and says why in `why`. None of the plugin's own listing code runs here.
plugin::EntryPoint open_plugin(const fs::path& path, std::string& why) {
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, instead of at a
    // later call into the plugin. RTLD_LOCAL keeps its symbols from resolving references in
    // libraries loaded afterwards. RTLD_NODELETE keeps the code mapped, which the factories held
    // in class values rely on. Static initialisers of a newly mapped library run during this call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* err = ::dlerror();
        why = err != nullptr ? err : "dlopen failed";
        return nullptr;
    }
    ::dlerror();
    // The dlerror() call just before clears any older message, so the text read below belongs to
    // this lookup.
    void* symbol = ::dlsym(handle, plugin::entry_point_name);
    if (symbol == nullptr) {
        const char* err = ::dlerror();
        why = std::string("no entry point ") + plugin::entry_point_name + (err != nullptr ? ": " + std::string(err) : "");
        return nullptr;
    }
    auto entry = reinterpret_cast<plugin::EntryPoint>(symbol);
    // This first call passes a null export table and is made for the tag alone. The tag is
    // compared before run_plugin passes a real ModuleExports, because a plugin built for another
    // ABI could disagree about that object's layout.
    const int abi = entry(NORVIK_STRATEGY_ABI, nullptr);
    if (abi != NORVIK_STRATEGY_ABI) {
        why = "plugin ABI tag " + std::to_string(abi) + " differs from " + std::to_string(NORVIK_STRATEGY_ABI);
        return nullptr;
    }
    return entry;
}

// Runs the plugin's listing code and returns what it listed; when that code
// fails, `partial` holds the names listed so far and the failure propagates.
std::vector<Entry> run_plugin(plugin::EntryPoint entry, std::vector<Entry>& partial) {
    plugin::ModuleExports exports;
    try {
        entry(NORVIK_STRATEGY_ABI, &exports);
    } catch (...) {
        // The exports object is local and dies as the exception leaves, so its names are copied
        // out first. `partial` is left untouched on success.
        partial = exports.entries();
        throw;
    }
    return exports.entries();
}

// The absolute path with symbolic links followed as far as the path exists.
fs::path resolve_path(const fs::path& path) {
    // Neither step throws: if the path cannot be made absolute it is used as given, and if it
    // cannot be resolved the absolute form is returned. A missing file still gets a readable path:
    // with working directory /work, "./mine.so" becomes "/work/mine.so".
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute : resolved;
}

// Whether something exists at `path`. Errors other than "no such entry" are
// OSErrors.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    // status() follows symbolic links, so a dangling link counts as absent. A directory counts as
    // present, since the kind of entry is not tested. A failure such as denied permission throws
    // rather than passing for a missing file.
    fs::file_status st = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::too_many_symbolic_link_levels) {
            return false;
        }
        throw OSError(path.string() + ": " + ec.message());
    }
    return fs::exists(st);
}

// The last suffix of a path text the way users write paths: "." components
// and trailing separators do not count, and a name that starts with its only
// dot (".so") or ends with a dot has none.
std::string last_suffix(std::string_view text) {
    // Walks the pieces from the end until one is neither empty nor ".". For "dir/mine.so/./" the
    // pieces seen are "", "." and "mine.so", which gives ".so". For "/" or "" no piece qualifies,
    // `name` stays empty and so does the result.
    std::string_view name;
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t slash = text.rfind('/', end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view piece = text.substr(begin, end - begin);
        if (!piece.empty() && piece != ".") {
            name = piece;
            break;
        }
        if (slash == std::string_view::npos) break;
        end = slash;
    }
    std::size_t dot = name.rfind('.');
    // Covers no dot, a dot in first place (".so") and a dot in last place ("mine."). Otherwise the
    // suffix runs from the last dot, so "a.tar.so" gives ".so".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot));
}

// ---- Dotted module paths ----------------------------------------------------------

bool is_identifier(std::string_view piece) {
    if (piece.empty()) return false;
    // Explicit ASCII ranges keep the result independent of the locale, which std::isalpha would
    // not.
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(piece.front())) return false;
    return std::all_of(piece.begin() + 1, piece.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Empty pieces are kept: "a..B" gives "a", "" and "B", and "" gives a single empty piece. The
// caller depends on this, as is_identifier then refuses the empty piece instead of the path being
// silently shortened.
std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        pieces.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces;
}

// The package's own modules that expose strategy classes.
const ExportTable* package_module(std::string_view module) {
    namespace ts = trader_core::strategies;
    const std::array<const ExportTable*, 7> tables{
        &strategy::exports(),     &ts::exports(),         &ts::base::exports(),        &ts::momentum::exports(),
        &ts::reversal::exports(), &ts::intraday::exports(), &ts::legacy_bots::exports(),
    };
    for (const ExportTable* t : tables) {
        if (t->module_path() == module) return t;
    }
    return nullptr;
}

// Imports the plugin module `module` ("a.b" is the library "<cwd>/a/b.so"),
// once per module path.
std::shared_ptr<const LoadedModule> import_plugin_module(const std::vector<std::string>& module_pieces,
                                                         const std::string& module) {
    // Needs at least one piece, which load_strategy_from_module ensures by demanding two before it
    // takes off the class name. For {"a", "b", "c"} the result is a/b/c.so. The pieces have passed
    // is_identifier, so none can be ".." or contain a slash.
    fs::path relative;
    for (std::size_t i = 0; i + 1 < module_pieces.size(); ++i) relative /= module_pieces[i];
    relative /= module_pieces.back() + std::string(STRATEGY_FILE_SUFFIX);
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) throw ImportError("No module named '" + module + "'");  // no working directory to look in
    const fs::path path = resolve_path(cwd / relative);
    if (!entry_exists(path)) throw ImportError("No module named '" + module + "'");

    std::string why;
    plugin::EntryPoint entry = open_plugin(path, why);
    if (entry == nullptr) {
        fail_with_reason(ImportError("Could not load module '" + module + "' from " + path.string()), why);
    }
    // A module whose code fails is not entered in the table.
    std::vector<Entry> partial;
    // run_plugin is evaluated while the module object is being built, so an exception leaves
    // before publish_module is reached and a later import runs the plugin again. `partial` is
    // there only to satisfy the signature; its names are dropped.
    auto loaded = std::make_shared<LoadedModule>(LoadedModule{module, path, run_plugin(entry, partial)});
    publish_module(loaded);
    return loaded;
}

}  // namespace

// ---- Public operations ------------------------------------------------------------

std::shared_ptr<StrategyObject> load_strategy(const StrategySpec& strategy_spec, const StrategySymbols& symbols,
                                              const core::ParamMap& params) {
    switch (strategy_spec.kind()) {
        case StrategySpec::Kind::object: {
            const std::shared_ptr<StrategyObject>& object = strategy_spec.object();
            if (!object) throw ValueError("Invalid strategy specification: None");
            // Returns the caller's own pointer, not a copy, so the object is shared between caller
            // and result.
            if (dynamic_cast<Strategy*>(object.get()) != nullptr ||
                dynamic_cast<InternalBaseStrategy*>(object.get()) != nullptr) {
                return object;
            }
            throw ValueError("Invalid strategy specification: <" + object->class_name() + " object>");
        }
        case StrategySpec::Kind::cls: {
            const StrategyClass& c = strategy_spec.cls();
            if (!is_class(c)) throw ValueError("Invalid strategy specification: " + c.name);
            // Tested before derives_base_strategy, so a class with both flags set is given
            // symbols.
            if (c.derives_strategy) return construct_with_symbols(c, symbols, params);
            if (c.derives_base_strategy) return construct_without_symbols(c, params);
            throw ValueError("Strategy class must inherit from Strategy or BaseStrategy");
        }
        case StrategySpec::Kind::text:
            break;
    }

    const std::string& text = strategy_spec.text();
    // Only this lookup uses the lower-cased text; the path and module steps below see the original
    // spelling. "CCI" therefore finds "cci", and a registry key wins over a file of the same name.
    // find() returns a copy, so the constructor runs outside the registry lock.
    if (std::optional<StrategyClass> c = BUILTIN_STRATEGIES.find(core::ascii_lower(text))) {
        return construct_without_symbols(*c, params);
    }
    // The suffix is compared first, so the file system is not touched for text without ".so". A
    // std::nullopt class name leaves room for a "class_name" entry in `params`.
    if (last_suffix(text) == STRATEGY_FILE_SUFFIX && entry_exists(fs::path(text))) {
        return load_strategy_from_file(fs::path(text), symbols, std::nullopt, params);
    }
    // A text with a "/" is never a module path (a "/" is no part of a name):
    // it names a file, and when nothing is there ("./mine.so" run from
    // another folder) that is what the user must hear, not that its pieces
    // are no names.
    if (text.find('/') != std::string::npos && !entry_exists(fs::path(text))) {
        throw FileNotFoundError("Strategy file not found: " + resolve_path(fs::path(text)).string());
    }
    // Text such as "mine.so" with no such file also arrives here: it splits into module "mine" and
    // class "so" and, unless a module "mine" is already loaded, ends as an ImportError for 'mine'.
    if (text.find('.') != std::string::npos) return load_strategy_from_module(text, symbols, params);

    std::string keys;
    for (const std::string& key : list_strategies()) {
        if (!keys.empty()) keys += ", ";
        keys += "'" + key + "'";
    }
    throw ValueError("Strategy '" + text + "' not found. Available built-in strategies: [" + keys + "]");
}

std::shared_ptr<StrategyObject> load_strategy_from_file(const std::filesystem::path& file_path,
                                                        const StrategySymbols& symbols,
                                                        const std::optional<std::string>& class_name,
                                                        const core::ParamMap& params) {
    // A "class_name" parameter selects the class and never reaches a
    // constructor.
    std::optional<std::string> wanted = class_name;
    core::json::Json rest = params.object();
    if (rest.contains("class_name")) {
        // Tests whether the argument was given, not whether it is non-empty, so an empty
        // class_name argument together with the parameter is refused as well.
        if (class_name) throw TypeError("load_strategy_from_file() got multiple values for argument 'class_name'");
        // The value goes through a ParamMap of its own so that optional_text does the type check
        // under the parameter's name, without involving the other parameters.
        core::json::Json only = core::json::Json::object();
        only["class_name"] = rest["class_name"];
        wanted = core::ParamMap(std::move(only)).optional_text("class_name");
        // Must happen before ctor_params is built, since a constructor refuses names it does not
        // know.
        rest.erase("class_name");
    }
    const core::ParamMap ctor_params(std::move(rest));

    const fs::path path = resolve_path(file_path);
    const std::string shown = path.string();
    if (!entry_exists(path)) throw FileNotFoundError("Strategy file not found: " + shown);

    std::string why;
    plugin::EntryPoint entry = open_plugin(path, why);
    if (entry == nullptr) fail_with_reason(ValueError("Could not load strategy from " + shown), why);

    // The module is entered before its code runs, and stays entered (with
    // what it listed so far) when that code fails.
    publish_module(std::make_shared<LoadedModule>(LoadedModule{std::string(STRATEGY_MODULE_NAME), path, {}}));
    // Kept as a local list because `chosen` below points into it; the list must not be changed
    // once a class has been picked.
    std::vector<Entry> entries;
    std::vector<Entry> partial;
    try {
        // Runs without the module table's lock, so the plugin's code may itself call functions of
        // this namespace.
        entries = run_plugin(entry, partial);
    } catch (...) {
        publish_module(std::make_shared<LoadedModule>(
            LoadedModule{std::string(STRATEGY_MODULE_NAME), path, std::move(partial)}));
        throw;
    }
    // Replaces the empty entry published before the run with the full list. `entries` is copied,
    // not moved, because the selection below still reads it.
    publish_module(std::make_shared<LoadedModule>(LoadedModule{std::string(STRATEGY_MODULE_NAME), path, entries}));

    const Entry* chosen = nullptr;
    if (wanted && !wanted->empty()) {
        // There is no early exit, so for a name listed twice the last binding is taken.
        for (const Entry& e : entries) {
            if (e.first == *wanted) chosen = &e;
        }
        if (chosen == nullptr) throw ValueError("Class '" + *wanted + "' not found in " + shown);
    } else {
        // Sorts pointers, leaving the published order of `entries` alone. Visiting by name makes
        // the outcome independent of the order in which the plugin lists its classes.
        std::vector<const Entry*> sorted;
        sorted.reserve(entries.size());
        for (const Entry& e : entries) sorted.push_back(&e);
        std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
        for (const Entry* e : sorted) {
            if (!derives_either_base(e->second) || is_a_base_itself(e->second)) continue;
            // A second qualifying class ends the search with an error rather than a guess. With
            // Strategy, A and B listed, the base is skipped, A is chosen, and B triggers this
            // throw.
            if (chosen != nullptr) {
                throw ValueError("Multiple strategy classes found in " + shown + ". Specify class_name parameter.");
            }
            chosen = e;
        }
        if (chosen == nullptr) {
            throw ValueError("No strategy class found in " + shown +
                             ". Define a class that inherits from Strategy or BaseStrategy.");
        }
    }

    const StrategyClass& c = chosen->second;
    // Matters for a class picked by name, which may be bound to a non-class; the automatic search
    // has already required a factory through derives_either_base.
    require_class(c, " in " + shown);
    if (c.derives_strategy) return construct_with_symbols(c, symbols, ctor_params);
    return construct_without_symbols(c, ctor_params);
}

std::shared_ptr<StrategyObject> load_strategy_from_module(std::string_view module_path, const StrategySymbols& symbols,
                                                          const core::ParamMap& params) {
    // Example: "a.b.C" splits into "a", "b" and "C", giving module "a.b" and class "C"; "C" alone
    // is refused by the size test.
    const std::vector<std::string> pieces = split_dots(module_path);
    if (pieces.size() < 2) throw ValueError("Invalid module path: " + std::string(module_path));
    for (const std::string& piece : pieces) {
        if (!is_identifier(piece)) {
            throw ImportError("'" + piece + "' is not a valid name in the module path '" + std::string(module_path) +
                              "'");
        }
    }
    const std::string class_name = pieces.back();
    const std::vector<std::string> module_pieces(pieces.begin(), pieces.end() - 1);
    std::string module = module_pieces.front();
    for (std::size_t i = 1; i < module_pieces.size(); ++i) module += "." + module_pieces[i];

    std::optional<StrategyClass> found;
    // A match with one of the package's modules is final: if the class is missing there, the
    // result is the AttributeError below, and no plugin of the same dotted name is tried.
    if (const ExportTable* table = package_module(module)) {
        if (const StrategyClass* c = table->find(class_name)) found = *c;
    } else {
        // "strategy_module.X" finds class X of the last strategy file here, without running its
        // plugin again. `loaded` keeps the entries alive only inside this branch, hence the copy
        // into `found`.
        std::shared_ptr<const LoadedModule> loaded = loaded_module(module);
        if (!loaded) loaded = import_plugin_module(module_pieces, module);
        if (const StrategyClass* c = find_entry(loaded->entries, class_name)) found = *c;
    }
    if (!found) throw AttributeError("module '" + module + "' has no attribute '" + class_name + "'");

    require_class(*found, " in module '" + module + "'");
    if (found->derives_strategy) return construct_with_symbols(*found, symbols, params);
    return construct_without_symbols(*found, params);
}

void register_strategy(std::string_view name, const StrategyClass& strategy_class) {
    // Both checks come before registry() is touched, so a refused class neither builds nor changes
    // it. They are separate because derives_either_base is false for a non-class too and could not
    // tell the two errors apart.
    if (!is_class(strategy_class)) throw ValueError("strategy_class must be a class");
    if (!derives_either_base(strategy_class)) {
        throw ValueError("strategy_class must inherit from Strategy or BaseStrategy");
    }
    // Lower-cased to match the lookup in load_strategy: a class registered as "MyBot" is stored,
    // listed and found as "mybot".
    std::string key = core::ascii_lower(name);
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    for (Entry& e : state.entries) {
        if (e.first == key) {
            // Overwrites in place so the key keeps its position. Objects already built from the
            // earlier class are not affected.
            e.second = strategy_class;
            return;
        }
    }
    state.entries.emplace_back(std::move(key), strategy_class);
}

std::vector<std::string> list_strategies() { return BUILTIN_STRATEGIES.keys(); }

// ---- StrategyRegistry -------------------------------------------------------------

std::vector<std::string> StrategyRegistry::keys() const {
    // registry() runs before the lock is taken, here and in the methods below, because the mutex
    // lives inside the state that the first call builds.
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    std::vector<std::string> out;
    out.reserve(state.entries.size());
    for (const Entry& e : state.entries) out.push_back(e.first);
    return out;
}

// Does not lower-case `key`, unlike load_strategy and register_strategy, so find("CCI") gives none
// while find("cci") gives the class.
std::optional<StrategyClass> StrategyRegistry::find(std::string_view key) const {
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    const StrategyClass* c = find_entry(state.entries, key);
    return c == nullptr ? std::nullopt : std::optional<StrategyClass>(*c);
}

// The answer holds for the moment of the call. To use the class, call find() once instead of
// contains() followed by find(), as another thread may rebind the key in between.
bool StrategyRegistry::contains(std::string_view key) const {
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    return find_entry(state.entries, key) != nullptr;
}

std::size_t StrategyRegistry::size() const {
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    return state.entries.size();
}

std::vector<std::pair<std::string, StrategyClass>> StrategyRegistry::items() const {
    RegistryState& state = registry();
    std::lock_guard lock(state.mutex);
    // The returned copy is made before the lock_guard is destroyed, so it is a consistent snapshot
    // that later registrations do not alter.
    return state.entries;
}

}  // namespace norvik::strategy_finder
