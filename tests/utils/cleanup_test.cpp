/*
 * Exercises glob expansion and deletion on real files, each test inside its own temporary working
 * directory. Patterns are expanded and their matches deleted one pattern after another, and the
 * returned list names what was deleted, in that order. The tests pin what must survive as much as
 * what must go: hidden names, directories, link targets and anything reached through a directory
 * link. A replaceable remove operation stands in for a file that cannot be deleted.
 */
#include "norvik/utils/cleanup.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace norvik::utils::cleanup {
namespace {

namespace fs = std::filesystem;
using norvik::testing::ScopedCwd;
using norvik::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A working directory of its own for each test.
class Cleanup : public ::testing::Test {
protected:
    void touch(const std::string& name) { tmp.write(name, "x"); }
    // Looks at the entry itself without following a link, so a dangling link still counts as
    // existing. The error code overload keeps a failed lookup from throwing.
    bool exists(const std::string& name) const {
        std::error_code ec;
        return fs::symlink_status(tmp / name, ec).type() != fs::file_type::not_found;
    }

    TempDir tmp;
    // Declared after tmp because it needs its path; being destroyed first, it is gone before the
    // folder object.
    ScopedCwd cwd{tmp.path()};
};

TEST_F(Cleanup, EmptyPatternListDeletesNothing) {
    touch("a.tmp");
    EXPECT_THAT(remove_globs({}), IsEmpty());
    EXPECT_TRUE(exists("a.tmp"));
}

TEST_F(Cleanup, TreeWithoutMatchesIsLeftInPlace) {
    touch("x/y/keep.txt");
    touch("data/sub/a.csv");
    EXPECT_THAT(remove_globs({"**/*.tmp", "data/*.csv"}), IsEmpty());
    EXPECT_TRUE(exists("x/y/keep.txt"));
    EXPECT_TRUE(exists("data/sub/a.csv"));
}

TEST_F(Cleanup, DoubleStarMatchesAnyDepthButNeverHiddenNames) {
    touch("a.tmp");
    touch("x/y/b.tmp");
    touch(".hidden.tmp");
    touch("x/.git/c.tmp");
    touch("x/keep.txt");
    // Double star also matches no folder at all, which is how a.tmp at the top is found.
    EXPECT_THAT(remove_globs({"**/*.tmp"}), ElementsAre("a.tmp", "x/y/b.tmp"));
    EXPECT_FALSE(exists("a.tmp"));
    EXPECT_FALSE(exists("x/y/b.tmp"));
    EXPECT_TRUE(exists(".hidden.tmp"));
    EXPECT_TRUE(exists("x/.git/c.tmp"));
    EXPECT_TRUE(exists("x/keep.txt"));
}

TEST_F(Cleanup, ADotComponentMatchesHiddenNames) {
    touch(".hidden.tmp");
    EXPECT_THAT(remove_globs({".*.tmp"}), ElementsAre(".hidden.tmp"));
}

TEST_F(Cleanup, AFileMatchedByTwoPatternsIsReportedOnce) {
    touch("logs/run/a.csv");
    // The first pattern has already deleted the file when the second is expanded, so it cannot be
    // found twice.
    EXPECT_THAT(remove_globs({"logs/**/*.csv", "**/*.csv"}), ElementsAre("logs/run/a.csv"));
}

TEST_F(Cleanup, SingleStarStaysInOneFolder) {
    touch("data/prices.csv");
    touch("data/2024/prices.csv");
    EXPECT_THAT(remove_globs({"data/*.csv"}), ElementsAre("data/prices.csv"));
    EXPECT_TRUE(exists("data/2024/prices.csv"));
}

TEST_F(Cleanup, DirectoriesAreNeverDeleted) {
    fs::create_directories(tmp / "d.tmp");
    touch("logs/a/b.csv");
    // Both patterns also match a folder, d.tmp and logs/a, and these are left out of the result as
    // well as left on disk.
    EXPECT_THAT(remove_globs({"*.tmp", "logs/**"}), ElementsAre("logs/a/b.csv"));
    EXPECT_TRUE(fs::is_directory(tmp / "d.tmp"));
    EXPECT_TRUE(fs::is_directory(tmp / "logs/a"));
}

TEST_F(Cleanup, QuestionMarkAndBracketClassesMatchOneComponent) {
    touch("a1.tmp");
    touch("b2.tmp");
    touch("ab.tmp");
    // ab.tmp fails because b is not a digit. The next pattern takes it, since its a is a character
    // other than x.
    EXPECT_THAT(remove_globs({"?[0-9].tmp"}), ElementsAre("a1.tmp", "b2.tmp"));
    EXPECT_TRUE(exists("ab.tmp"));
    EXPECT_THAT(remove_globs({"[!x]b.tmp"}), ElementsAre("ab.tmp"));
}

TEST_F(Cleanup, AbsolutePatternsAreSpelledAbsolute) {
    touch("sub/a.tmp");
    std::string pattern = (tmp.path() / "sub" / "*.tmp").string();
    // A result is spelled the way its pattern was, so a relative pattern would have given a
    // relative path.
    EXPECT_THAT(remove_globs({pattern}), ElementsAre((tmp.path() / "sub" / "a.tmp").string()));
}

TEST_F(Cleanup, LinkToAFileIsDeletedButNotItsTarget) {
    touch("target.txt");
    fs::create_symlink(tmp / "target.txt", tmp / "link.tmp");
    EXPECT_THAT(remove_globs({"*.tmp"}), ElementsAre("link.tmp"));
    EXPECT_FALSE(exists("link.tmp"));
    EXPECT_TRUE(exists("target.txt"));
}

// A link is removed only if it leads to a file; here one leads to a folder and the other to
// nothing.
TEST_F(Cleanup, LinkToADirectoryAndADanglingLinkAreLeft) {
    fs::create_directories(tmp / "realdir");
    fs::create_directory_symlink(tmp / "realdir", tmp / "dirlink.tmp");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling.tmp");
    EXPECT_THAT(remove_globs({"*.tmp"}), IsEmpty());
    EXPECT_TRUE(exists("dirlink.tmp"));
    EXPECT_TRUE(exists("dangling.tmp"));
}

// One link leads out of the tree and the other back to its top, so following them would delete a
// foreign file or walk in circles. The bare double star also meets the links themselves, which
// stay because they point to folders.
TEST_F(Cleanup, DoubleStarNeverFollowsADirectoryLink) {
    TempDir outside;
    outside.write("victim.tmp", "keep me");
    fs::create_directory_symlink(outside.path(), tmp / "escape");
    fs::create_directory_symlink(tmp.path(), tmp / "loop");
    touch("a.tmp");
    EXPECT_THAT(remove_globs({"**/*.tmp", "**"}), ElementsAre("a.tmp"));
    EXPECT_TRUE(fs::exists(outside / "victim.tmp"));
}

TEST_F(Cleanup, DefaultCleanupTargetsItsSixPatterns) {
    EXPECT_THAT(default_patterns(),
                ElementsAre("logs/**/*.csv", "**/*.tmp", "**/*.cache", "**/norvik_compiled_cache/**",
                            "data/*.csv", "data/*.json"));
    touch("logs/metrics.csv");
    touch("logs/bot/trades.csv");
    touch("logs/bot/keep.log");
    touch("x/a.tmp");
    touch("y/b.cache");
    touch("pkg/norvik_compiled_cache/m.o");
    touch("pkg/norvik_compiled_cache/sub/n.o");
    touch("data/prices.csv");
    touch("data/state.json");
    touch("data/store/bot.db");
    touch("cache/keep.bin");
    touch("build/keep.o");
    // The result follows the order of the patterns, not of the names, so the data files come last.
    // Within logs, the file at the top comes before the one in the subfolder.
    auto removed = run_default_cleanup();
    EXPECT_THAT(removed, ElementsAre("logs/metrics.csv", "logs/bot/trades.csv", "x/a.tmp", "y/b.cache",
                                     "pkg/norvik_compiled_cache/m.o", "pkg/norvik_compiled_cache/sub/n.o",
                                     "data/prices.csv", "data/state.json"));
    EXPECT_TRUE(fs::is_directory(tmp / "pkg/norvik_compiled_cache/sub"));
    // Only files are deleted, so a cache folder stays behind empty.
    EXPECT_TRUE(fs::is_empty(tmp / "pkg/norvik_compiled_cache/sub"));
    EXPECT_TRUE(exists("logs/bot/keep.log"));
    EXPECT_TRUE(exists("data/store/bot.db"));
    // The cache pattern asks for a name ending in .cache, so a folder called cache does not
    // qualify.
    EXPECT_TRUE(exists("cache/keep.bin"));
    EXPECT_TRUE(exists("build/keep.o"));
}

// Refuses to delete one named path, as a permission error would.
class RefusingRemove : public RemoveOps {
public:
    explicit RefusingRemove(std::string refused) : refused_(std::move(refused)) {}
    int remove(const char* path) override {
        // Compared as spelled, so the refused name must match the path that the glob yields. The
        // failure is reported as POSIX does it, with -1 and errno; other paths are really deleted.
        if (refused_ == path) {
            errno = EACCES;
            return -1;
        }
        return RemoveOps::remove(path);
    }

private:
    std::string refused_;
};

TEST_F(Cleanup, AFileThatCannotBeDeletedIsSkippedAndTheRestGoOn) {
    touch("a.tmp");
    touch("b.tmp");
    touch("c.tmp");
    RefusingRemove refusing("b.tmp");
    // Declared after the object it installs, so the replacement ends before that object is
    // destroyed.
    ScopedRemoveOps scope(refusing);
    EXPECT_THAT(remove_globs({"*.tmp"}), ElementsAre("a.tmp", "c.tmp"));
    EXPECT_TRUE(exists("b.tmp"));
}

TEST_F(Cleanup, UnreadableFoldersArePassedOver) {
    // A folder that does not exist yields no matches and no exception.
    EXPECT_THAT(expand_glob("no/such/**/*.tmp"), IsEmpty());
    EXPECT_THAT(expand_glob("none/*.tmp"), IsEmpty());
}

TEST_F(Cleanup, APatternWithANulCharacterEndsTheCallAfterEarlierDeletions) {
    touch("a.tmp");
    // The explicit length 3 keeps the NUL inside the string; without it the pattern would end
    // after x. The first pattern has been carried out by then, and its deletion is not undone.
    EXPECT_THROW(remove_globs({"*.tmp", std::string("x\0y", 3)}), ValueError);
    EXPECT_FALSE(exists("a.tmp"));
}

TEST_F(Cleanup, EachPatternSeesTheDeletionsBeforeIt) {
    touch("a.tmp");
    EXPECT_THAT(remove_globs({"a.tmp", "a.tmp"}), ElementsAre("a.tmp"));
}

TEST_F(Cleanup, DoubleStarAloneYieldsEveryEntryInPreOrder) {
    touch("a/b.txt");
    touch("c.txt");
    // A folder comes before its contents. Expansion yields folders too, so leaving them alone is
    // the task of remove_globs.
    EXPECT_THAT(expand_glob("**"), ElementsAre("a", "a/b.txt", "c.txt"));
}

}  // namespace
}  // namespace norvik::utils::cleanup
