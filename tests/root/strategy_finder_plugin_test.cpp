// Loading strategy plugins: from a file, through load_strategy's text
// forms, and by dotted module path under the working directory. The plugins
// are built by tests/root/plugins/CMakeLists.txt.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/strategy_finder.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "strategy_finder_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace norvik::strategy_finder {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using norvik::testing::as;
using norvik::testing::expect_error;
using norvik::testing::params;
using strategy::Strategy;
using trader_core::strategies::base::BaseStrategy;
using trader_core::strategies::momentum::SMAMomentumStrategy;

// The tests here drive load_strategy_from_file, load_strategy and load_strategy_from_module
// against compiled plugin libraries, then compare the object built, or the error kind and message,
// with what is expected. plugin() points at a library in the build folder, install() copies one to
// a chosen place under the temp folder, and ScopedCwd makes a folder the base for relative and
// dotted paths. A load from a file enters its module under the shared name strategy_module,
// replacing the one before, so tests that read that name load a file of their own first.
const std::vector<std::string> kSymbols = {"OGDC", "HBL"};

// Callers pass the bare name, since ".so" is added here. NORVIK_TEST_PLUGIN_DIR must be defined by
// the build, and nothing checks that the file exists.
fs::path plugin(const std::string& name) { return fs::path(NORVIK_TEST_PLUGIN_DIR) / (name + ".so"); }

// The path as the finder shows it: absolute, links resolved.
std::string shown(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)).string(); }

// Installing a plugin lets a test choose its path and therefore its module name: with tmp as the
// working directory, pkg/mod_one.so is module pkg.mod_one.
class PluginTest : public norvik::testing::TempDirTest {
protected:
    // Copies the plugin `name` to `relative` under the temp folder.
    fs::path install(const std::string& name, const std::string& relative) {
        // `relative` must not start with "/": joining an absolute path would discard tmp.path()
        // and copy outside the temp folder.
        fs::path target = tmp.path() / relative;
        // copy_file does not create missing folders, so the parents come first; folders that
        // already exist are no error.
        fs::create_directories(target.parent_path());
        // Without overwrite_existing, installing twice to the same target would throw.
        fs::copy_file(plugin(name), target, fs::copy_options::overwrite_existing);
        return target;
    }
};

// The nested cause of the error `e`, described; empty when there is none.
std::string cause_of(const std::exception& e) {
    // rethrow_if_nested does nothing when `e` carries no nested exception, and control then falls
    // through to the empty string.
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        // The description holds kind and message, as in "RuntimeError: plugin ABI tag 2 differs
        // from 1", so comparing it checks both.
        return describe_error(cause);
    }
    return "";
}

// The same library also exposes BaseStrategy, which the dotted path test builds from it, yet a
// scan without a class name must settle on OneClassStrategy.
TEST_F(PluginTest, OneClassBesideImportedBasesLoadsThatClassWithSymbolsAndParameters) {
    auto s = load_strategy_from_file(plugin("one_class"), kSymbols, std::nullopt, params(Json{{"lookback", 7}}));
    EXPECT_EQ(s->class_name(), "OneClassStrategy");
    EXPECT_EQ(as<Strategy>(s).symbols, kSymbols);
    // This plugin's lookback parameter shows up as min_history_bars, which gives the tests a value
    // to read through the Strategy base: 7 here, 3 when it is not given.
    EXPECT_EQ(as<Strategy>(s).min_history_bars, 7);

    // Symbols left out must arrive as an empty list, not as an absent one, hence has_value()
    // before empty().
    auto defaults = load_strategy_from_file(plugin("one_class").string());
    ASSERT_TRUE(as<Strategy>(defaults).symbols.has_value());
    EXPECT_TRUE(as<Strategy>(defaults).symbols->empty());
    EXPECT_EQ(as<Strategy>(defaults).min_history_bars, 3);

    // The plugin's own code works: it places orders.
    as<Strategy>(s).on_data(SymbolTables{{"OGDC", core::Table()}});
    EXPECT_EQ(as<Strategy>(s).get_orders(), (std::vector<StrategyOrder>{{"OGDC", "BUY", 1}}));

    // The constructor's refusal must come through as a plain TypeError, not wrapped in the
    // ValueError used for libraries that cannot be loaded.
    expect_error<TypeError>(
        [] { load_strategy_from_file(plugin("one_class"), std::nullopt, std::nullopt, params(Json{{"speed", 1}})); },
        "unexpected keyword argument 'speed'");
}

TEST_F(PluginTest, LoadStrategyTakesExistingSoPathsAbsoluteOrRelative) {
    install("one_class", "plugins/mine.so");
    norvik::testing::ScopedCwd cwd(tmp.path());
    // The absolute path works from any folder, while the two relative ones find the installed copy
    // only through the working directory set above. The last one also has "." and ".." pieces to
    // resolve.
    for (const std::string& wanted : {plugin("one_class").string(), std::string("plugins/mine.so"),
                                   std::string("./plugins/../plugins/mine.so")}) {
        SCOPED_TRACE(wanted);
        auto s = load_strategy(wanted, kSymbols, params(Json{{"lookback", 2}}));
        EXPECT_EQ(s->class_name(), "OneClassStrategy");
        EXPECT_EQ(as<Strategy>(s).symbols, kSymbols);  // handed on unchanged
        EXPECT_EQ(as<Strategy>(s).min_history_bars, 2);
    }
}

// Covers how a text is sorted into file or dotted path: an existing file ending in lower-case
// ".so" or a "/" makes it a file, otherwise a "." makes it a module path.
TEST_F(PluginTest, SoTextThatNamesNoFileOrAnotherCaseIsADottedPath) {
    // This file does exist in the working directory, so the ImportError below shows that existence
    // is not enough when the suffix is in capitals.
    install("one_class", "upper.SO");
    norvik::testing::ScopedCwd cwd(tmp.path());
    // "absent.so" is module "absent", attribute "so": the import fails, not
    // the file lookup.
    expect_error<ImportError>([] { load_strategy("absent.so"); }, "No module named 'absent'");
    // Split at the dot, the text asks for attribute "SO" of module "upper", and the message names
    // only the module part.
    expect_error<ImportError>([] { load_strategy("upper.SO"); }, "No module named 'upper'");
    // With a "/" it can only be a file, and the file is missing.
    expect_error<FileNotFoundError>([] { load_strategy("plugins/absent.so"); },
                                    "Strategy file not found: " + fs::canonical(tmp.path()).string() +
                                        "/plugins/absent.so");
}

// A plugin path run from a folder that does not hold the file, or one that
// names no file at all, says so instead of taking the path's pieces for names
// of a module path.
TEST_F(PluginTest, MissingPluginPathsSayTheFileIsNotThere) {
    // The library sits in a sibling of the working directory, so "plugins/mine.so" is a real file
    // seen from tmp but not from elsewhere.
    install("one_class", "plugins/mine.so");
    fs::create_directories(tmp.path() / "elsewhere");
    norvik::testing::ScopedCwd cwd(tmp.path() / "elsewhere");
    // The message shows a path with links resolved, so the expected prefix is made canonical too;
    // a temp folder reached through a link would otherwise not match.
    const std::string here = fs::canonical(tmp.path() / "elsewhere").string();
    struct Case {
        std::string text;
        std::string path;  // as the message shows it
    };
    // A leading "./" disappears from the message and an absolute path is shown as it is. The last
    // case has no ".so" suffix, so its "/" alone must make it a file path.
    for (const Case& c : {Case{"./mine.so", here + "/mine.so"}, Case{"plugins/mine.so", here + "/plugins/mine.so"},
                          Case{"/nonexistent/my_strategy.so", "/nonexistent/my_strategy.so"},
                          Case{"./strategies/mine", here + "/strategies/mine"}}) {
        SCOPED_TRACE(c.text);
        expect_error<FileNotFoundError>([&] { load_strategy(c.text, kSymbols); },
                                        "Strategy file not found: " + c.path);
    }
    // The same relative path from the folder that holds the file loads it.
    norvik::testing::ScopedCwd home(tmp.path());
    EXPECT_EQ(load_strategy("./plugins/mine.so", kSymbols, params(Json{{"lookback", 2}}))->class_name(),
              "OneClassStrategy");
}

// One row of the table below: a plugin, the class name asked for, and the end of the expected
// message.
struct ChoiceFailure {
    std::string plugin;
    // nullopt and an empty string both mean that no class was named; the table has one row of each
    // for two_classes.
    std::optional<std::string> class_name;
    // Text that follows the path directly. It is empty for the named class, whose message ends
    // with the path.
    std::string message_after_path;
};

TEST_F(PluginTest, ClassChoiceFailures) {
    // Starts with the full stop because it is joined straight onto the path.
    const std::string multiple = ". Specify class_name parameter.";
    // from_template exposes both FastSMAStrategy and the imported SMAMomentumStrategy, as the next
    // test shows by loading each by name, so a scan cannot choose. A template therefore counts as
    // a candidate where the plain bases do not.
    const std::vector<ChoiceFailure> cases = {
        {"two_classes", std::nullopt, multiple},
        {"two_classes", std::string(), multiple},  // an empty name scans too
        {"two_names", std::nullopt, multiple},
        {"from_template", std::nullopt, multiple},
        {"no_class", std::nullopt, ". Define a class that inherits from Strategy or BaseStrategy."},
        {"two_classes", std::string("GammaStrategy"), ""},
    };
    for (const ChoiceFailure& c : cases) {
        SCOPED_TRACE(c.plugin + " " + c.class_name.value_or("<none>"));
        const std::string path = shown(plugin(c.plugin));
        std::string message;
        // A non-empty name is tested first because it decides the message by itself. The row with
        // an empty name goes on to the next branch and expects "Multiple strategy classes found in
        // <path>. Specify class_name parameter."
        if (c.class_name && !c.class_name->empty()) {
            message = "Class '" + *c.class_name + "' not found in " + path;
        } else if (c.message_after_path == multiple) {
            message = "Multiple strategy classes found in " + path + multiple;
        } else {
            message = "No strategy class found in " + path + c.message_after_path;
        }
        expect_error<ValueError>([&] { load_strategy_from_file(plugin(c.plugin), kSymbols, c.class_name); }, message);
    }
}

// Naming a class settles the plugins that a scan refuses as ambiguous, and the class found then
// decides whether symbols are passed to its constructor.
TEST_F(PluginTest, ClassNameSelectsAndDecidesHowTheClassIsBuilt) {
    auto beta = load_strategy_from_file(plugin("two_classes"), kSymbols, "BetaStrategy");
    EXPECT_EQ(beta->class_name(), "BetaStrategy");
    EXPECT_EQ(as<Strategy>(beta).symbols, kSymbols);

    // The lookup goes by the name the plugin exposes, while the object reports its own class name,
    // so the two may differ.
    auto alias = load_strategy_from_file(plugin("two_names"), std::nullopt, "Alias");
    EXPECT_EQ(alias->class_name(), "AliasedStrategy");

    // A class derived from a template is built without symbols.
    auto fast = load_strategy_from_file(plugin("from_template"), kSymbols, "FastSMAStrategy");
    EXPECT_EQ(fast->class_name(), "FastSMAStrategy");
    // The derived class has its own default of 5, against 20 for the template it comes from. The
    // cast also needs plugin and test program to agree on the type, since the object was made
    // inside the library.
    EXPECT_EQ(as<SMAMomentumStrategy>(fast).ma_period, 5);
    auto fast7 = load_strategy_from_file(plugin("from_template"), kSymbols, "FastSMAStrategy",
                                         params(Json{{"ma_period", 7}}));
    EXPECT_EQ(as<SMAMomentumStrategy>(fast7).ma_period, 7);
    auto imported = load_strategy_from_file(plugin("from_template"), kSymbols, "SMAMomentumStrategy");
    EXPECT_EQ(imported->class_name(), "SMAMomentumStrategy");
    EXPECT_EQ(as<SMAMomentumStrategy>(imported).ma_period, 20);

    // A class of neither base is called with the parameters alone (it takes
    // no symbols, so offering them would fail).
    auto plain = load_strategy_from_file(plugin("non_class"), kSymbols, "PlainThing", params(Json{{"label", "z"}}));
    // The label is part of the reported name, so "PlainThing:z" proves that the parameter reached
    // the constructor.
    EXPECT_EQ(plain->class_name(), "PlainThing:z");
    // The plugin does expose this name, so the error says that it is not a class rather than that
    // it was not found.
    expect_error<TypeError>([] { load_strategy_from_file(plugin("non_class"), kSymbols, "make_strategy"); },
                            "'make_strategy' in " + shown(plugin("non_class")) + " is not a class");
    // Without a name the scan skips both and finds the one strategy class.
    EXPECT_EQ(load_strategy_from_file(plugin("non_class"))->class_name(), "RealStrategy");
}

TEST_F(PluginTest, ClassNameParameterIsConsumedAndNeverReachesTheConstructor) {
    // AlphaStrategy refuses unknown parameters, so a leaked class_name fails.
    auto via_text = load_strategy(plugin("two_classes").string(), kSymbols, params(Json{{"class_name", "AlphaStrategy"}}));
    // two_classes cannot be scanned, so getting AlphaStrategy at all shows that the class_name
    // parameter was used for the choice.
    EXPECT_EQ(via_text->class_name(), "AlphaStrategy");
    auto via_file = load_strategy_from_file(plugin("two_classes"), std::nullopt, std::nullopt,
                                            params(Json{{"class_name", "BetaStrategy"}}));
    EXPECT_EQ(via_file->class_name(), "BetaStrategy");
    // A null class_name is no name.
    EXPECT_EQ(load_strategy_from_file(plugin("one_class"), std::nullopt, std::nullopt,
                                      params(Json{{"class_name", nullptr}}))
                  ->class_name(),
              "OneClassStrategy");

    // Two names conflict even though both classes exist; the call must fail instead of letting one
    // of them win.
    expect_error<TypeError>(
        [] {
            load_strategy_from_file(plugin("two_classes"), std::nullopt, "AlphaStrategy",
                                    params(Json{{"class_name", "BetaStrategy"}}));
        },
        "load_strategy_from_file() got multiple values for argument 'class_name'");
    // A class_name that is neither text nor null is refused. Only the error kind is checked here,
    // not its message.
    EXPECT_THROW(load_strategy_from_file(plugin("two_classes"), std::nullopt, std::nullopt,
                                         params(Json{{"class_name", 3}})),
                 TypeError);
}

// The file is missing but its folders exist, so links and dot pieces in front of it can still be
// resolved for the message.
TEST_F(PluginTest, MissingFileIsReportedWithTheResolvedPath) {
    fs::create_directories(tmp.path() / "real");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    norvik::testing::ScopedCwd cwd(tmp.path());
    const std::string real = fs::canonical(tmp.path()).string() + "/real/missing.so";
    expect_error<FileNotFoundError>([] { load_strategy_from_file("link/missing.so"); },
                                    "Strategy file not found: " + real);
    // "link" leads to real, ".." goes back to the temp folder, and "real/." enters real again, so
    // the result is the same real/missing.so.
    expect_error<FileNotFoundError>([] { load_strategy_from_file("link/../real/./missing.so"); },
                                    "Strategy file not found: " + real);
}

// Four files that exist but cannot be used must fail alike: plain text, a folder, a library
// without the entry point, and one with another ABI tag.
TEST_F(PluginTest, UnloadableFilesAreValueErrorsWithTheLoaderReasonAsCause) {
    const fs::path garbage = tmp.write("garbage.so", "this is not a shared library\n");
    // A folder whose name ends in ".so" passes an existence check, so it has to fail as unloadable
    // and not as missing.
    const fs::path folder = tmp.path() / "folder.so";
    fs::create_directories(folder);
    for (const fs::path& path : {garbage, folder, plugin("no_entry"), plugin("abi_mismatch")}) {
        SCOPED_TRACE(path.string());
        try {
            load_strategy_from_file(path);
            ADD_FAILURE() << "loaded";
        } catch (const ValueError& e) {
            // The outer message gives only the path; the reason is carried by the nested
            // exception, which must be there.
            EXPECT_EQ(std::string(e.what()), "Could not load strategy from " + shown(path));
            EXPECT_FALSE(cause_of(e).empty());
        }
    }
    // The loop above already requires this load to throw, so the second attempt serves only to
    // compare the text of the cause.
    try {
        load_strategy_from_file(plugin("abi_mismatch"));
    } catch (const ValueError& e) {
        EXPECT_EQ(cause_of(e), "RuntimeError: plugin ABI tag 2 differs from 1");
    }
}

// Neither an ABI mismatch nor a missing file gets as far as running plugin code, so
// strategy_module must still hold what the first load entered.
TEST_F(PluginTest, FailedLoadBeforeTheCodeRunsKeepsThePreviousModule) {
    load_strategy_from_file(plugin("one_class"));
    EXPECT_THROW(load_strategy_from_file(plugin("abi_mismatch")), ValueError);
    EXPECT_THROW(load_strategy_from_file(tmp.path() / "nothing.so"), FileNotFoundError);
    // There is no strategy_module library on disk here; the name resolves through the module that
    // the file load entered.
    EXPECT_EQ(load_strategy_from_module("strategy_module.OneClassStrategy")->class_name(), "OneClassStrategy");
}

TEST_F(PluginTest, PluginFailurePropagatesUnchangedAndItsModuleStaysEntered) {
    // Gives strategy_module known contents first, so that the last check can show they were
    // replaced.
    load_strategy_from_file(plugin("one_class"));
    // An exception from the plugin's own code keeps its kind and is not turned into the ValueError
    // of an unloadable file.
    expect_error<KeyError>([] { load_strategy_from_file(plugin("raising")); }, "'missing_setting'");
    // The module entered before the failure holds what it listed so far.
    EXPECT_EQ(load_strategy_from_module("strategy_module.PartialStrategy")->class_name(), "PartialStrategy");
    // The failed load has already replaced the earlier module, so its class can no longer be
    // found.
    EXPECT_THROW(load_strategy_from_module("strategy_module.OneClassStrategy"), AttributeError);
}

// The plugin's min_history_bars rises by one with each run of its entry point. The values are
// compared with each other because earlier loads in the same process may have raised the count.
TEST_F(PluginTest, EveryLoadRunsTheEntryPointAgain) {
    auto first = load_strategy_from_file(plugin("counting"));
    auto second = load_strategy_from_file(plugin("counting"));
    EXPECT_EQ(as<Strategy>(second).min_history_bars, as<Strategy>(first).min_history_bars + 1);
}

TEST_F(PluginTest, LaterFileReplacesStrategyModuleAndEarlierObjectsKeepWorking) {
    auto first = load_strategy_from_file(plugin("one_class"), kSymbols);
    auto second = load_strategy_from_file(plugin("two_classes"), std::nullopt, "AlphaStrategy");
    EXPECT_EQ(second->class_name(), "AlphaStrategy");

    // Only AlphaStrategy was asked for, but the whole module is entered, so BetaStrategy can be
    // reached as well.
    EXPECT_EQ(load_strategy_from_module("strategy_module.BetaStrategy")->class_name(), "BetaStrategy");
    expect_error<AttributeError>([] { load_strategy_from_module("strategy_module.OneClassStrategy"); },
                                 "module 'strategy_module' has no attribute 'OneClassStrategy'");

    // The first object, and its class from the first module, still work.
    as<Strategy>(first).on_data(SymbolTables{{"HBL", core::Table()}});
    // The methods of this object are code in the one_class library, so that library has to stay
    // loaded after its module has been replaced.
    EXPECT_EQ(as<Strategy>(first).get_orders(), (std::vector<StrategyOrder>{{"HBL", "BUY", 1}}));
    EXPECT_EQ(first->class_name(), "OneClassStrategy");
}

TEST_F(PluginTest, DottedPathLoadsThePluginUnderTheWorkingDirectory) {
    // The last piece of a dotted path is the class and the pieces before it are folders and file:
    // pkg.mod_one.OneClassStrategy means class OneClassStrategy in pkg/mod_one.so.
    install("one_class", "pkg/mod_one.so");
    install("two_classes", "flat_two.so");
    norvik::testing::ScopedCwd cwd(tmp.path());

    auto s = load_strategy_from_module("pkg.mod_one.OneClassStrategy", kSymbols, params(Json{{"lookback", 4}}));
    EXPECT_EQ(s->class_name(), "OneClassStrategy");
    EXPECT_EQ(as<Strategy>(s).symbols, kSymbols);
    EXPECT_EQ(as<Strategy>(s).min_history_bars, 4);

    // Any exposed class is built, bases included; a one-piece module works.
    EXPECT_EQ(load_strategy_from_module("pkg.mod_one.BaseStrategy", kSymbols)->class_name(), "BaseStrategy");
    EXPECT_EQ(load_strategy("flat_two.BetaStrategy")->class_name(), "BetaStrategy");

    // The library loads and only the class is absent, so the kind is AttributeError and the
    // message holds the full module path.
    expect_error<AttributeError>([] { load_strategy_from_module("pkg.mod_one.Missing"); },
                                 "module 'pkg.mod_one' has no attribute 'Missing'");
}

TEST_F(PluginTest, DottedPathSearchesNoOtherFolder) {
    // The library lies under the parent of the working directory, where a search going upwards
    // would find it.
    install("one_class", "pkg/mod_elsewhere.so");
    fs::create_directories(tmp.path() / "cwd");
    norvik::testing::ScopedCwd cwd(tmp.path() / "cwd");
    expect_error<ImportError>([] { load_strategy_from_module("pkg.mod_elsewhere.OneClassStrategy"); },
                              "No module named 'pkg.mod_elsewhere'");
    // Nor the folder the test plugins were built in.
    expect_error<ImportError>([] { load_strategy_from_module("one_class.OneClassStrategy"); },
                              "No module named 'one_class'");
}

TEST_F(PluginTest, PiecesThatAreNotIdentifiersNeverReachTheDisk) {
    install("one_class", "sub/sepmod.so");
    norvik::testing::ScopedCwd cwd(tmp.path());
    // The library exists at ./sub/sepmod.so, but a piece holding a path
    // separator is refused before any path is built from it.
    for (const std::string path : {"sub/sepmod.OneClassStrategy", "./sub/sepmod.OneClassStrategy"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(load_strategy_from_module(path), ImportError);
    }
    // Written with dots the same library loads, so the refusals above come from the form of the
    // path and not from a missing file.
    EXPECT_EQ(load_strategy_from_module("sub.sepmod.OneClassStrategy")->class_name(), "OneClassStrategy");
}

// Through a dotted path an unloadable library is an ImportError, where loading the same kind of
// file directly gives a ValueError.
TEST_F(PluginTest, DottedPathFailuresOfTheLibrary) {
    tmp.write("broken/lib.so", "not a library");
    install("abi_mismatch", "old/api.so");
    install("raising", "bad/init.so");
    norvik::testing::ScopedCwd cwd(tmp.path());

    for (const std::string module : {"broken.lib", "old.api"}) {
        SCOPED_TRACE(module);
        try {
            // The class name X is never looked up, because loading the library fails first.
            load_strategy_from_module(module + ".X");
            ADD_FAILURE() << "loaded";
        } catch (const ImportError& e) {
            // Rebuilds the file path from a module of exactly two pieces: "old.api" splits at its
            // dot into "old" and "api" and gives old/api.so.
            const std::string path = shown(tmp.path() / (module.substr(0, module.find('.')) + "/" +
                                                         module.substr(module.find('.') + 1) + ".so"));
            EXPECT_EQ(std::string(e.what()), "Could not load module '" + module + "' from " + path);
            EXPECT_FALSE(cause_of(e).empty());
        }
    }
    // The plugin's own failure propagates unchanged, and a failed import is
    // not remembered: the next attempt runs the plugin again.
    expect_error<KeyError>([] { load_strategy_from_module("bad.init.PartialStrategy"); }, "'missing_setting'");
    // The same call again is the actual check: had the half-run module been kept, this would build
    // PartialStrategy instead of throwing.
    expect_error<KeyError>([] { load_strategy_from_module("bad.init.PartialStrategy"); }, "'missing_setting'");
}

// The opposite of loading by file, where each call runs the entry point. The module path is used
// by no other test here, so the first call is the one that loads it.
TEST_F(PluginTest, ImportedModuleIsLoadedOncePerModulePath) {
    install("counting", "once/counter.so");
    norvik::testing::ScopedCwd cwd(tmp.path());
    auto first = load_strategy_from_module("once.counter.CountingStrategy");
    auto second = load_strategy_from_module("once.counter.CountingStrategy");
    // An equal count means that the second call ran no entry point and reused the loaded module.
    EXPECT_EQ(as<Strategy>(second).min_history_bars, as<Strategy>(first).min_history_bars);
}

}  // namespace
}  // namespace norvik::strategy_finder
