/*
 * Checks the RunSettings record (defaults, equality, later changes), the text forms of ClientMode,
 * and the store path derived from a bot id. The path tests share a fixture that moves the module
 * root to a temporary folder, because get_store_path creates data/store on disk. The id is taken
 * from the argument, then from the bot_id field, then from the word default.
 */
#include "norvik/run_settings.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "norvik/core/module_root.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace norvik::run_settings {
namespace {

namespace fs = std::filesystem;
using norvik::testing::TempDir;

// Points module_root() at a private folder for the test.
class StorePath : public ::testing::Test {
protected:
    StorePath() { core::set_module_root_override(tmp.path()); }
    // The override is global to the process, so it is lifted here to keep later tests off a folder
    // that is about to be removed.
    ~StorePath() override { core::set_module_root_override(std::nullopt); }
    std::string store_file(const std::string& name) const {
        return (tmp.path() / "data" / "store" / name).string();
    }
    TempDir tmp;
};

TEST(RunSettings, DefaultsFollowTheTable) {
    RunSettings s;
    EXPECT_FALSE(s.queue_orders);
    EXPECT_TRUE(s.check_session_clock);
    EXPECT_EQ(s.bot_id, std::nullopt);
    EXPECT_EQ(s.user_id, "default");
    EXPECT_EQ(s.mode, ClientMode::PAPER);
    EXPECT_FALSE(s.allow_short);
}

TEST(RunSettings, EqualityComparesEveryField) {
    EXPECT_EQ(RunSettings{}, RunSettings{});
    EXPECT_EQ((RunSettings{.bot_id = "a", .allow_short = true}), (RunSettings{.bot_id = "a", .allow_short = true}));
    // Each entry changes one field from its default, so an equality that skipped a field would
    // fail on that entry. user_id appears twice: once unset, once with another text.
    const RunSettings different[] = {
        {.queue_orders = true},     {.check_session_clock = false}, {.bot_id = "x"},
        {.user_id = std::nullopt},  {.user_id = "u"},              {.mode = ClientMode::BACKTEST},
        {.allow_short = true},
    };
    for (const auto& d : different) EXPECT_NE(d, RunSettings{});
}

TEST(RunSettings, FieldsCanBeChangedAfterConstruction) {
    RunSettings s;
    s.bot_id = "alpha";
    s.mode = ClientMode::BACKTEST;
    EXPECT_EQ(s, (RunSettings{.bot_id = "alpha", .mode = ClientMode::BACKTEST}));
}

TEST(ClientMode, MembersEqualTheirValueTexts) {
    EXPECT_TRUE(ClientMode::PAPER == "PAPER");
    EXPECT_TRUE("PAPER" == ClientMode::PAPER);
    EXPECT_TRUE(ClientMode::BACKTEST == "BACKTEST");
    // The match is case-sensitive.
    EXPECT_FALSE(ClientMode::PAPER == "paper");
    EXPECT_FALSE(ClientMode::PAPER == "BACKTEST");
    EXPECT_NE(ClientMode::PAPER, ClientMode::BACKTEST);
    EXPECT_EQ(fmt::format("{}", ClientMode::BACKTEST), "BACKTEST");
    EXPECT_EQ(to_string(ClientMode::PAPER), "PAPER");
    EXPECT_EQ(parse_client_mode("PAPER"), ClientMode::PAPER);
    // An unknown text gives an empty optional, not an exception.
    EXPECT_EQ(parse_client_mode("LIVE"), std::nullopt);
}

TEST_F(StorePath, DefaultRecordNamesDefaultDb) {
    EXPECT_EQ(RunSettings{}.get_store_path(), store_file("default.db"));
}

TEST_F(StorePath, ArgumentThenFieldThenDefault) {
    RunSettings s{.bot_id = "alpha"};
    EXPECT_EQ(s.get_store_path(), store_file("alpha.db"));
    EXPECT_EQ(s.get_store_path("bot7"), store_file("bot7.db"));
    // An empty argument counts as not given, so the field decides; an empty field is passed over
    // in the same way and leaves default.db.
    EXPECT_EQ(s.get_store_path(""), store_file("alpha.db"));
    RunSettings empty_field{.bot_id = ""};
    EXPECT_EQ(empty_field.get_store_path(""), store_file("default.db"));
}

TEST_F(StorePath, IdIsUsedUnchanged) {
    // Spaces and capitals survive: the id is neither trimmed nor lower-cased.
    EXPECT_EQ(RunSettings{}.get_store_path(" Bot-X "), store_file(" Bot-X .db"));
}

TEST_F(StorePath, CreatesTheStoreFolderButNotTheFile) {
    std::string path = RunSettings{}.get_store_path("b1");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "store"));
    EXPECT_FALSE(fs::exists(path));
    // A second call finds the folder already there and must still succeed with the same path.
    EXPECT_EQ(RunSettings{}.get_store_path("b1"), path);
}

TEST_F(StorePath, UserIdPlaysNoPart) {
    EXPECT_EQ((RunSettings{.bot_id = "b", .user_id = "u1"}.get_store_path()),
              (RunSettings{.bot_id = "b", .user_id = "u2"}.get_store_path()));
}

// Each bad id is tried as argument and as field, since both end up in the file name.
TEST_F(StorePath, AnUnsafeIdIsAValueErrorBeforeAnyFolderIsMade) {
    for (const char* bad : {"..", ".", "a/b", "a\\b", "../../etc/passwd"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RunSettings{}.get_store_path(bad), ValueError);
        RunSettings field{.bot_id = bad};
        EXPECT_THROW(field.get_store_path(), ValueError);
    }
    // Shows that the id is checked first: even the data folder is absent after ten rejected calls.
    EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

TEST_F(StorePath, AFileInTheWayIsAnOsError) {
    // A plain file takes the name the store folder needs, so creating the folder has to fail.
    tmp.write("data/store", "not a folder");
    try {
        RunSettings{}.get_store_path();
        FAIL() << "no error";
    } catch (const OSError& e) {
        // The message must name the blocked path.
        EXPECT_NE(std::string(e.what()).find((tmp.path() / "data" / "store").string()), std::string::npos);
    }
}

}  // namespace
}  // namespace norvik::run_settings
