/*
 * Checks lookups of stock symbols, sectors and indices that are answered from one JSON reference
 * file. A query loads the reference through a cache; the loader walks a list of candidate paths,
 * led by an environment variable, and takes the first file it can read and accept. The cached copy
 * is served until its file changes or vanishes, or a reload is forced, so a test that wants a
 * fresh search must reset the cache. Much of the loader's behaviour is visible only in its log
 * lines, which is why many tests capture them next to the results.
 */
#include "norvik/universe.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/module_root.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/temp_dir.hpp"

namespace norvik::universe {
namespace {

namespace fs = std::filesystem;
using norvik::testing::ScopedCwd;
using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using utils::logger::Level;
using utils::logger::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kLogger = "norvik.universe";
// The path is a macro supplied by the build, so the fixture is found from any working directory.
const fs::path kFixture = NORVIK_UNIVERSE_FIXTURE;
const std::string kNotFound = "universe: reference JSON not found in any candidate path; returning empty universe";

// Builds the whole expected log line, with the counts in the order symbols, sectors, indices, so
// tests can compare it exactly.
std::string loaded(const fs::path& path, int symbols, int sectors, int indices) {
    return "universe: loaded " + path.string() + " (" + std::to_string(symbols) + " symbols, " +
           std::to_string(sectors) + " sectors, " + std::to_string(indices) + " indices)";
}

std::vector<std::string> lines_at(const LogCapture& capture, Level level) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        // Lines from other loggers are dropped, so unrelated output cannot upset an exact
        // comparison. The order of logging is kept.
        if (line.logger == kLogger && line.level == level) out.push_back(line.text);
    }
    return out;
}

// Every test starts with an empty cache, a module root inside its own temp
// folder (so the ancestor candidates are private) and no environment path.
class Universe : public ::testing::Test {
protected:
    void SetUp() override {
        // This path is the last candidate in every search and cannot be moved into the temp
        // folder, so with a file there the "not found" tests could not hold.
        if (fs::exists(fs::path("/app/data") / detail::kRefFilename)) {
            GTEST_SKIP() << "a reference file in /app/data would be found by every search";
        }
        // Two levels deep on purpose: the search looks under the module root and under its parent,
        // and both must lie inside the temp folder.
        root_ = tmp.path() / "outer" / "root";
        fs::create_directories(root_);
        core::set_module_root_override(root_);
        // The cache outlives a single test, so an entry from the one before could otherwise answer
        // the first query.
        detail::reset_cache_for_tests();
    }
    void TearDown() override {
        core::set_module_root_override(std::nullopt);
        detail::reset_cache_for_tests();
    }

    // emplace ends an earlier override before it starts the new one, so a test may call this more
    // than once.
    void use_env(const fs::path& path) { env_.emplace("ARDENT_UNIVERSE_JSON_PATH", path.c_str()); }
    fs::path root_candidate() const { return root_ / "ardent-backend" / "data" / std::string(detail::kRefFilename); }
    fs::path write_root_candidate(const std::string& content) const {
        fs::create_directories(root_candidate().parent_path());
        // tmp.write is given a path relative to the temp folder, so the full candidate path is
        // turned back into one.
        return tmp.write(fs::relative(root_candidate(), tmp.path()).string(), content);
    }
    static void bump_mtime(const fs::path& file) {
        // Two writes in quick succession can get the same time stamp, which would make a rewritten
        // file look unchanged. Moving the time by five seconds makes the change certain.
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    }

    TempDir tmp;
    fs::path root_;
    // Declared before env_, so it is undone after it: first the test's own path goes, then the
    // variable gets back the value it had before the test.
    ScopedEnv no_env_{"ARDENT_UNIVERSE_JSON_PATH", nullptr};
    std::optional<ScopedEnv> env_;
};

// Queries against the shipped fixture file.
class UniverseFixture : public Universe {
protected:
    void SetUp() override {
        Universe::SetUp();
        use_env(kFixture);
    }
};

// ---- Names -------------------------------------------------------------------------

TEST(UniverseNames, Normalize) {
    // Outer white space is trimmed, and spaces, hyphens and underscores are removed everywhere, so
    // " kmi-30 " becomes KMI30. A tab inside the name stays, and upper-casing touches ASCII
    // letters only, so é is left alone.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, ""},      {"", ""},           {" kmi-30 ", "KMI30"},        {"KMI 30", "KMI30"},
        {"oil & gas", "OIL&GAS"}, {"a\tb", "A\tB"},  {"\t_x-y z_\n", "XYZ"},       {"Kse_100", "KSE100"},
        {"   ", ""},              {"é-a", "éA"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(detail::normalize(name ? std::optional<std::string_view>(*name) : std::nullopt), expected);
    }
}

// ---- Candidate paths ---------------------------------------------------------------

TEST(UniverseCandidates, AncestorsOfTheModuleFile) {
    const std::string f(detail::kRefFilename);
    struct Case {
        fs::path module_file;
        const char* env;
        std::vector<fs::path> expected;
    };
    // Counting up from the module file, the third and fourth parent folders get an ardent-backend
    // candidate and the third also gets app/data. For /w/src/pkg/norvik/universe these are /w/src
    // and /w. For /app/norvik/universe the third is already the root, which lists /app/data twice,
    // and /norvik/universe is too shallow for any of them.
    const std::vector<Case> cases = {
        {"/w/src/pkg/norvik/universe", "/etc/ref.json",
         {"/etc/ref.json", "/w/src/ardent-backend/data/" + f, "/w/ardent-backend/data/" + f, "/w/src/app/data/" + f,
          "/app/data/" + f}},
        {"/w/src/pkg/norvik/universe", "",
         {"/w/src/ardent-backend/data/" + f, "/w/ardent-backend/data/" + f, "/w/src/app/data/" + f,
          "/app/data/" + f}},
        {"/app/norvik/universe", "rel/ref.json",
         {"rel/ref.json", "/ardent-backend/data/" + f, "/app/data/" + f, "/app/data/" + f}},
        {"/norvik/universe", nullptr, {"/app/data/" + f}},
        {"/norvik/universe", "x.json", {"x.json", "/app/data/" + f}},
    };
    for (const auto& c : cases) {
        // A null and an empty environment value both add no candidate; any other value goes first,
        // exactly as written.
        EXPECT_EQ(detail::candidate_paths_for(c.module_file, c.env), c.expected) << c.module_file;
    }
}

TEST_F(Universe, CandidatesStartFromTheResolvedModuleFile) {
    const fs::path link = tmp.path() / "link";
    fs::create_directory_symlink(root_, link);
    core::set_module_root_override(link);
    // The link is resolved before the parents are counted; otherwise the search would look beside
    // the link and not beside the real folder.
    EXPECT_EQ(detail::module_file(), fs::canonical(root_) / "src" / "norvik" / "universe");
    // The temp folder may itself lie behind a link, so the expected paths must start from the
    // resolved root as well.
    const fs::path real = fs::canonical(root_);
    const std::string f(detail::kRefFilename);
    EXPECT_THAT(detail::candidate_paths(),
                ElementsAre(real / "ardent-backend" / "data" / f, real.parent_path() / "ardent-backend" / "data" / f,
                            real / "app" / "data" / f, fs::path("/app/data") / f));
    use_env("/some/where.json");
    // The variable is read on each call, so a path set later takes effect without a restart.
    EXPECT_EQ(detail::candidate_paths().front(), fs::path("/some/where.json"));
}

// ---- Queries -----------------------------------------------------------------------

TEST_F(UniverseFixture, ListsAreSortedByByteValue) {
    EXPECT_THAT(list_symbols(), ElementsAre("DGKC", "HBL", "INDU", "LUCK", "MCB", "OGDC", "PPL"));
    EXPECT_THAT(list_sectors(), ElementsAre("Automobile Assembler", "Cement", "Commercial Banks", "Fertilizer",
                                            "Investment Banks", "Oil & Gas Exploration Companies"));
    // By byte value a space sorts before a hyphen, which puts "KSE All" ahead of "KSE-100".
    EXPECT_THAT(list_indices(), ElementsAre("KMI-30", "KSE All", "KSE-100"));
}

TEST_F(UniverseFixture, Lookups) {
    struct Case {
        std::string name;
        std::vector<std::string> sector;
        std::vector<std::string> index;
    };
    // Sector names may match in part, in either direction: "banks" finds a longer name, and
    // "Automobile Assembler Sector" finds a shorter one. "banks" fits two sectors, but only one
    // sector's members come back. An index needs the full normalized name, so "KMI" finds nothing.
    // Sector members keep their text from the file, as the space in " LUCK" shows.
    const std::vector<Case> cases = {
        {"kmi 30", {}, {"OGDC", "LUCK", "MCB"}},
        {" KMI-30 ", {}, {"OGDC", "LUCK", "MCB"}},
        {"KMI", {}, {}},
        {"kse_100", {}, {"HBL", "OGDC", "INDU", "LUCK"}},
        {"cement", {" LUCK", "DGKC"}, {}},
        {"banks", {"MCB", "HBL"}, {}},
        {"investment-banks", {"JSCL"}, {}},
        {"Automobile Assembler Sector", {"INDU"}, {}},
        {"oil & gas", {"OGDC", "PPL"}, {}},
        {"", {}, {}},
        {"Textiles", {}, {}},
    };
    for (const auto& c : cases) {
        // Each name goes to both queries, so a sector name that wrongly matched an index, or the
        // reverse, would fail here.
        EXPECT_EQ(get_sector_symbols(c.name), c.sector) << c.name;
        EXPECT_EQ(get_index_symbols(c.name), c.index) << c.name;
    }
}

TEST_F(UniverseFixture, KnownSymbolsAndClassification) {
    // Classification needs the full normalized name. "banks" is therefore nothing at all here,
    // although the sector lookup above accepts it.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"ogdc", "symbol"},
        {" og-dc ", "symbol"},
        {"Cement", "sector"},
        {"oil & gas exploration companies", "sector"},
        {"banks", std::nullopt},
        {"kse 100", "index"},
        {"KMI", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"XYZ", std::nullopt},
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(classify(name), kind) << name;
        // An empty optional never equals a string, so names without a kind are expected to be
        // unknown symbols.
        EXPECT_EQ(is_known_symbol(name), kind == "symbol") << name;
    }
}

TEST_F(UniverseFixture, ResolveExpandsSectorsAndIndicesOnce) {
    using List = std::vector<std::optional<std::string>>;
    // Cement gives LUCK and DGKC, so a later "luck" adds nothing, and the unknown "newco" passes
    // through in upper case. Duplicates are found by trimmed upper-case text, not by the
    // normalized name, so OG-DC and OGDC both stay. A known group with no members adds nothing,
    // while "banks" is no exact group name and is kept as if it were a symbol.
    const std::vector<std::pair<List, std::vector<std::string>>> cases = {
        {{"Cement", "luck", "newco"}, {"LUCK", "DGKC", "NEWCO"}},
        {{"ogdc", "OGDC ", "Ogdc"}, {"OGDC"}},
        {{"og-dc", "OGDC"}, {"OG-DC", "OGDC"}},
        {{std::nullopt, "", " \t "}, {}},
        {{}, {}},
        {{"hbl", "KMI-30", "Commercial Banks"}, {"HBL", "OGDC", "LUCK", "MCB"}},
        {{"Fertilizer", "KSE All"}, {}},
        {{"a,b", " banks "}, {"A,B", "BANKS"}},
    };
    for (const auto& [entries, expected] : cases) EXPECT_EQ(resolve_universe(entries), expected);
    const std::vector<std::string> plain = {"kmi 30", "ppl"};
    EXPECT_THAT(resolve_universe(plain), ElementsAre("OGDC", "LUCK", "MCB", "PPL"));
}

TEST_F(Universe, OverlappingNamesAndEntryForms) {
    // The Mixed sector holds one entry of each JSON kind. Null, false, zeros and empty text, lists
    // or objects are dropped; what remains is turned into text and upper-cased, so true becomes
    // TRUE and ["x"] becomes ["X"].
    use_env(tmp.write("ref.json", R"({
        "symbols": {"CEMENT": 1, "Banks": null},
        "sectors": {"cement": ["A"], "Banks": ["B"], "Mixed": ["luck", 0, false, 1, 2.5, true, [], {}, ["x"], 0.0, "", null],
                    "Odd": "LUCK", "Both": ["C"]},
        "indices": {"Both": ["D"], "Odd": {"x": 1}}
    })"));
    EXPECT_EQ(classify("cement"), "symbol");
    // The name is both a sector and an index. Kinds are tried in the order symbol, sector, index,
    // so the sector wins.
    EXPECT_EQ(classify("both"), "sector");
    EXPECT_THAT(list_sectors(), ElementsAre("Banks", "Both", "Mixed", "Odd", "cement"));
    EXPECT_THAT(get_sector_symbols("mixed"), ElementsAre("LUCK", "1", "2.5", "TRUE", "[\"X\"]"));
    // A group whose value is not a list still counts as a name, as the list above shows, but has
    // no members.
    EXPECT_THAT(get_sector_symbols("odd"), IsEmpty());
    EXPECT_THAT(get_index_symbols("odd"), IsEmpty());
    // "cement" is a symbol first, so it stays as it is and does not expand to A; "both" expands as
    // a sector to C and not as an index to D.
    EXPECT_THAT(resolve_universe({"cement", "both"}), ElementsAre("CEMENT", "C"));
}

TEST_F(Universe, MembersThatAreNotObjectsFailTheirQueries) {
    // The file loads, since the top level is an object. The wrong kinds come to light only when a
    // query uses that part.
    use_env(tmp.write("ref.json", R"({"symbols": ["OGDC"], "sectors": "text", "indices": {"KMI-30": ["OGDC"]}})"));
    EXPECT_THROW(list_symbols(), TypeError);
    EXPECT_THROW(is_known_symbol("OGDC"), TypeError);
    EXPECT_THROW(list_sectors(), TypeError);
    EXPECT_THROW(get_sector_symbols("x"), TypeError);
    EXPECT_THROW(classify("x"), TypeError);
    // Index queries read nothing but the indices part, so the two broken parts do not disturb
    // them.
    EXPECT_THAT(get_index_symbols("kmi30"), ElementsAre("OGDC"));
    EXPECT_THAT(list_indices(), ElementsAre("KMI-30"));
}

// ---- Loading and the cache -----------------------------------------------------------

TEST_F(Universe, CachedReferenceServedWhileTheFileIsUnchanged) {
    // Works on a copy, because the test changes the file's time stamp.
    const fs::path file = tmp.write("ref.json", TempDir::read(kFixture));
    use_env(file);
    LogCapture capture;
    auto first = detail::load_reference();
    EXPECT_THAT(capture.texts_of(kLogger), ElementsAre(loaded(file, 7, 6, 3)));
    capture.clear();
    auto second = detail::load_reference();
    // Equal pointers prove that the cache answered; equal content would not, as a reload gives the
    // same content.
    EXPECT_EQ(first.get(), second.get());
    EXPECT_THAT(capture.texts_of(kLogger), IsEmpty());

    bump_mtime(file);
    auto third = detail::load_reference();
    // The content is unchanged, so the time stamp alone caused the reload. first is still held, so
    // its address cannot have been reused and the comparison is sound.
    EXPECT_NE(third.get(), first.get());
    EXPECT_THAT(capture.texts_of(kLogger), ElementsAre(loaded(file, 7, 6, 3)));

    capture.clear();
    // A forced load reads the file again although nothing about it has changed.
    auto forced = detail::load_reference(true);
    EXPECT_NE(forced.get(), third.get());
    EXPECT_THAT(capture.texts_of(kLogger), ElementsAre(loaded(file, 7, 6, 3)));
    // The replaced reference stays valid for whoever still holds it.
    EXPECT_EQ(first->at("symbols").size(), 7u);
}

TEST_F(Universe, BrokenOrVanishedFileFallsToLaterCandidates) {
    const fs::path file = tmp.write("ref.json", R"({"symbols": {"A": 1, "B": 2}})");
    const fs::path later = write_root_candidate(R"({"symbols": {"C": 1}})");
    use_env(file);
    // Puts the first file in the cache, so the next step tests an entry that has gone stale, not
    // an empty cache.
    EXPECT_THAT(list_symbols(), ElementsAre("A", "B"));

    LogCapture capture;
    tmp.write("ref.json", "{not json");
    bump_mtime(file);
    EXPECT_THAT(list_symbols(), ElementsAre("C"));
    const auto debug = lines_at(capture, Level::debug);
    ASSERT_EQ(debug.size(), 1u);
    // Only the start is compared, because the rest is the parser's own text.
    EXPECT_THAT(debug[0], StartsWith("universe: failed reading " + file.string() + ": "));
    EXPECT_THAT(lines_at(capture, Level::info), ElementsAre(loaded(later, 1, 0, 0)));

    capture.clear();
    // The cached reference now comes from this file, so removing it ends the entry. The search
    // then meets the broken file again and finds nothing after it.
    fs::remove(later);
    EXPECT_THAT(list_symbols(), IsEmpty());
    EXPECT_THAT(lines_at(capture, Level::warn), ElementsAre(kNotFound));
}

TEST_F(Universe, NewEarlierCandidateIsIgnoredUntilTheCacheLapses) {
    const fs::path later = write_root_candidate(R"({"symbols": {"C": 1}})");
    EXPECT_THAT(list_symbols(), ElementsAre("C"));
    use_env(tmp.write("ref.json", R"({"symbols": {"A": 1}})"));
    // As long as the cached file is unchanged the candidates are not searched again, so a better
    // one goes unseen.
    EXPECT_THAT(list_symbols(), ElementsAre("C"));
    detail::load_reference(true);
    EXPECT_THAT(list_symbols(), ElementsAre("A"));
    (void)later;
}

TEST_F(Universe, EnvironmentPathRules) {
    // The fallback for each block below: seeing ROOT means that the environment path was passed
    // over.
    write_root_candidate(R"({"symbols": {"ROOT": 1}})");
    {
        // Empty: ignored without a message.
        ScopedEnv empty("ARDENT_UNIVERSE_JSON_PATH", "");
        LogCapture capture;
        EXPECT_THAT(list_symbols(), ElementsAre("ROOT"));
        EXPECT_THAT(lines_at(capture, Level::debug), IsEmpty());
    }
    {
        // Nothing there: skipped without a message.
        detail::reset_cache_for_tests();
        // The reset comes before this because a cached ROOT would answer the query without ever
        // looking at the new path.
        ScopedEnv missing("ARDENT_UNIVERSE_JSON_PATH", (tmp.path() / "missing.json").c_str());
        LogCapture capture;
        EXPECT_THAT(list_symbols(), ElementsAre("ROOT"));
        EXPECT_THAT(lines_at(capture, Level::debug), IsEmpty());
    }
    {
        // A folder: a debug line, then the search goes on.
        detail::reset_cache_for_tests();
        ScopedEnv folder("ARDENT_UNIVERSE_JSON_PATH", tmp.path().c_str());
        LogCapture capture;
        EXPECT_THAT(list_symbols(), ElementsAre("ROOT"));
        // Unlike a missing file, something that exists but cannot be read as a file leaves a trace
        // in the log.
        EXPECT_THAT(lines_at(capture, Level::debug),
                    ElementsAre("universe: failed reading " + tmp.path().string() + ": [Errno 21] Is a directory: '" +
                                tmp.path().string() + "'"));
    }
    {
        // A relative path is read against the working directory.
        detail::reset_cache_for_tests();
        tmp.write("cwd/rel.json", R"({"symbols": {"REL": 1}})");
        // The path is resolved when the file is loaded, so the working directory must still be in
        // place during the query below.
        ScopedCwd cwd(tmp.path() / "cwd");
        ScopedEnv relative("ARDENT_UNIVERSE_JSON_PATH", "rel.json");
        EXPECT_THAT(list_symbols(), ElementsAre("REL"));
    }
}

TEST_F(Universe, FilesThatAreRejectedOrAccepted) {
    struct Case {
        std::string content;
        std::optional<std::string> loaded_counts;  // none: rejected
    };
    // The counts for the log line are taken while loading, so a part that has no length (null, a
    // number, a boolean) rejects the whole file. A list or a string has one and passes: "Cément"
    // counts as 6 characters, not 7 bytes. A missing part counts as 0. A byte order mark, invalid
    // UTF-8 and a top level that is not an object are refused as well.
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF{\"symbols\": {}}", std::nullopt},
        {R"([{"symbols": {}}])", std::nullopt},
        {R"({"symbols": null})", std::nullopt},
        {R"({"symbols": {}, "sectors": 3})", std::nullopt},
        {R"({"indices": true})", std::nullopt},
        {"{\"symbols\": {\"\xff\": 1}}", std::nullopt},
        {"", std::nullopt},
        {R"({"sectors": {"Cement": ["LUCK"]}, "extra": null})", "(0 symbols, 1 sectors, 0 indices)"},
        {R"({"symbols": ["A", "B"], "sectors": "Cément"})", "(2 symbols, 6 sectors, 0 indices)"},
    };
    for (const auto& c : cases) {
        // Each case writes to the same path, possibly within one tick of the file clock, so the
        // cache could take the new content for the old.
        detail::reset_cache_for_tests();
        const fs::path file = tmp.write("ref.json", c.content);
        use_env(file);
        LogCapture capture;
        auto reference = detail::load_reference();
        if (c.loaded_counts) {
            EXPECT_THAT(lines_at(capture, Level::info),
                        ElementsAre("universe: loaded " + file.string() + " " + *c.loaded_counts));
            EXPECT_TRUE(reference->is_object());
        } else {
            const auto debug = lines_at(capture, Level::debug);
            ASSERT_EQ(debug.size(), 1u) << c.content;
            EXPECT_THAT(debug[0], StartsWith("universe: failed reading " + file.string() + ": "));
            // No other candidate exists in this test, so a rejected file ends in the empty
            // universe with one warning.
            EXPECT_THAT(lines_at(capture, Level::warn), ElementsAre(kNotFound));
        }
    }
}

TEST_F(Universe, WithoutAnyFileEveryCallSearchesAgain) {
    LogCapture capture;
    auto first = detail::load_reference();
    auto second = detail::load_reference();
    // The empty result is not cached: each call builds a new one and logs its own warning. Both
    // are held, so the addresses can be compared.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(core::json::dump_compact(*first), R"({"symbols":{},"sectors":{},"indices":{}})");
    EXPECT_THAT(lines_at(capture, Level::warn), ElementsAre(kNotFound, kNotFound));

    EXPECT_THAT(list_symbols(), IsEmpty());
    EXPECT_THAT(get_sector_symbols("Cement"), IsEmpty());
    EXPECT_FALSE(is_known_symbol("OGDC"));
    EXPECT_EQ(classify("OGDC"), std::nullopt);
    // With no reference, nothing is known as a group, so "kmi-30" stays as a name. Trimming,
    // upper-casing and dropping duplicates work all the same.
    EXPECT_THAT(resolve_universe({" luck ", "LUCK", "kmi-30", "  "}), ElementsAre("LUCK", "KMI-30"));

    // A file that appears later is found by the next call.
    write_root_candidate(R"({"symbols": {"LATE": 1}})");
    EXPECT_THAT(list_symbols(), ElementsAre("LATE"));
}

TEST_F(UniverseFixture, CallsFromSeveralThreads) {
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Thread t forces a reload at i = t, t + 10 and so on, five times in fifty rounds.
                // Cached references are thus replaced while other threads are in the middle of a
                // query.
                if (i % 10 == t) detail::load_reference(true);
                if (resolve_universe({"KMI-30", "ppl"}) != std::vector<std::string>{"OGDC", "LUCK", "MCB", "PPL"}) {
                    ++wrong[t];
                }
            }
        });
    }
    // All threads must be finished before wrong is read.
    for (auto& th : threads) th.join();
    EXPECT_THAT(wrong, ElementsAre(0, 0, 0, 0));
}

}  // namespace
}  // namespace norvik::universe
