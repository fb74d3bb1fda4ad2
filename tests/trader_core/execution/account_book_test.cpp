/*
 * Checks how a paper account is saved to, loaded from and reset in one JSON file whose name joins
 * the user and bot ids. The fixture supplies a temporary folder, a clock moved by hand and a log
 * capture; tests then compare file bytes, loaded state and log lines. An unreadable file loads as
 * none and a failed save only logs, so the log is often the only sign of trouble. A save may first
 * consult the existing file for its owner and starting capital, which makes the order of saves and
 * outside edits within a test significant.
 */
#include "norvik/trader_core/execution/account_book.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/fake_file_ops.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::execution::account_book {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using core::DateTime;
using norvik::testing::ScopedCwd;
using norvik::testing::ScopedEnv;
using norvik::testing::TempDir;
using norvik::testing::TempDirTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A manual clock at 04:30 UTC, read in the default exchange zone.
class AccountBookTest : public TempDirTest {
protected:
    config::ScopedSettings no_settings{std::shared_ptr<const config::Settings>()};
    // With the variable unset the default zone applies, at +05:00, which is why the clock's 04:30
    // UTC appears as 09:30 in the expected files.
    ScopedEnv tz{"ARDENT_TZ", nullptr};
    // The clock is shared with the managers, so advancing it also affects those already built.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2024, 1, 2, 4, 30));
    utils::logger::LogCapture log;

    // Managers made with the same ids point at the same file, but each has its own memory of what
    // it last wrote.
    AccountBookManager manager(const std::string& user = "u1", const std::string& bot = "b1", bool durable = true) {
        return AccountBookManager(
            {.user_id = user, .bot_id = bot, .data_dir = tmp / "accounts", .durable = durable, .clock = clock});
    }
    // The lines of this logger include [INFO] ones, as the reset test relies on, so an empty
    // result means that nothing at all was logged there.
    std::vector<std::string> warnings() const { return log.texts_of(utils::logger::kLogLineName); }
    std::string file_text(const AccountBookManager& m) const { return TempDir::read(m.account_file()); }
};

TEST_F(AccountBookTest, SaveWritesTheIndentedFileWithNaNAndTheExchangeOffset) {
    AccountBookManager m = manager();
    EXPECT_EQ(m.account_file(), tmp / "accounts" / "u1-b1.json");
    // The values probe the number and text formats: a whole double must keep its ".0", NaN is
    // written as a bare word, and letters outside ASCII are escaped. Position keys stay in the
    // order given, qty before avg_cost.
    m.save_account(1000000.0, Json{{"OGDC", {{"qty", 10}, {"avg_cost", 101.5}}}, {"Ünï", {{"qty", 1}}}}, std::nan(""));
    EXPECT_EQ(file_text(m),
              "{\n"
              "  \"user_id\": \"u1\",\n"
              "  \"bot_id\": \"b1\",\n"
              "  \"cash\": 1000000.0,\n"
              "  \"positions\": {\n"
              "    \"OGDC\": {\n"
              "      \"qty\": 10,\n"
              "      \"avg_cost\": 101.5\n"
              "    },\n"
              "    \"\\u00dcn\\u00ef\": {\n"
              "      \"qty\": 1\n"
              "    }\n"
              "  },\n"
              "  \"equity\": NaN,\n"
              "  \"last_update\": \"2024-01-02T09:30:00+05:00\",\n"
              "  \"account_id\": null,\n"
              "  \"initial_capital\": null\n"
              "}");
    const auto loaded = m.load_account();
    ASSERT_TRUE(loaded.has_value());
    // NaN never equals itself, so the round trip has to be checked with isnan.
    EXPECT_TRUE(std::isnan(*loaded->equity));
    EXPECT_EQ(loaded->positions["OGDC"]["qty"], 10);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AccountBookTest, PollingCycleFormKeepsQuantitiesAndNoneCash) {
    AccountBookManager m = manager();
    // Positions may also be bare quantities instead of objects, and are stored as given: 10 stays
    // an integer and 2.5 a fraction. Absent cash is written as null and must load as no value, not
    // as zero.
    m.save_account(std::nullopt, Json{{"OGDC", 10}, {"PPL", 2.5}}, 5.0, "acct-1");
    const auto loaded = m.load_account();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->cash.has_value());
    EXPECT_EQ(loaded->positions.dump(), R"({"OGDC":10,"PPL":2.5})");
    EXPECT_EQ(loaded->account_id, "acct-1");
    EXPECT_THAT(file_text(m), HasSubstr("\"cash\": null,"));
}

// The files a save and a reset write, byte for byte: the eight members in
// field order, each on its own line.
struct WrittenFileCase {
    // Shown through SCOPED_TRACE, so that a failure names its case.
    const char* name;
    // The file before the operation; empty: none.
    std::string before;
    // Runs against a newly built manager, after the earlier file has been put in place.
    std::function<void(AccountBookManager&)> operation;
    // These are pieces of JSON text pasted into the expected file as they stand, hence strings
    // such as "250000.0" and "null".
    std::string cash, positions, equity, initial_capital;
};

// The figures fit together: 569 at 175.5 is 99859.5, which with 250000 in cash makes the equity of
// 349859.5 used below.
Json hbl() { return Json{{"HBL", {{"qty", 569}, {"avg_cost", 175.5}}}}; }

TEST_F(AccountBookTest, SavesAndResetsWriteTheEightMembersInFieldOrder) {
    // The closing brace has two blanks because this text is nested one level deep in the file.
    const std::string held = "{\n    \"HBL\": {\n      \"qty\": 569,\n      \"avg_cost\": 175.5\n    }\n  }";
    // No save here passes a starting capital. Without a file it becomes null; over a file that
    // holds 1000000.0 it is carried along. A reset writes its amount as cash, equity and starting
    // capital alike, and uses 1000000.0 when no amount is given.
    const std::vector<WrittenFileCase> cases = {
        {"FirstSave", "",
         [](AccountBookManager& m) { m.save_account(250000.0, hbl(), 349859.5); },
         "250000.0", held, "349859.5", "null"},
        {"SaveOverAFileWithACapital",
         R"({"user_id": "u1", "bot_id": "b1", "cash": 1.0, "positions": {}, "equity": 1.0,
             "last_update": "2024-01-01T10:00:00+05:00", "account_id": null, "initial_capital": 1000000.0})",
         [](AccountBookManager& m) { m.save_account(250000.0, hbl(), 349859.5); },
         "250000.0", held, "349859.5", "1000000.0"},
        {"ResetWithCash", "", [](AccountBookManager& m) { m.reset_account(500000.0); }, "500000.0", "{}", "500000.0",
         "500000.0"},
        {"ResetWithoutCash", "", [](AccountBookManager& m) { m.reset_account(); }, "1000000.0", "{}", "1000000.0",
         "1000000.0"},
    };
    for (const WrittenFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case has no memory of the file written in the one before.
        AccountBookManager m = manager();
        // Clears the previous case's file; removing one that does not exist is no error. The
        // constructor has already made the folder that the write below needs.
        fs::remove(m.account_file());
        if (!c.before.empty()) tmp.write("accounts/u1-b1.json", c.before);
        c.operation(m);
        EXPECT_EQ(file_text(m), "{\n"
                                "  \"user_id\": \"u1\",\n"
                                "  \"bot_id\": \"b1\",\n"
                                "  \"cash\": " + c.cash + ",\n"
                                "  \"positions\": " + c.positions + ",\n"
                                "  \"equity\": " + c.equity + ",\n"
                                "  \"last_update\": \"2024-01-02T09:30:00+05:00\",\n"
                                "  \"account_id\": null,\n"
                                "  \"initial_capital\": " + c.initial_capital + "\n"
                                "}");
        // Reading the file into a state and turning it back must lose nothing and add nothing.
        EXPECT_EQ(AccountBookState::from_dict(json::parse(file_text(m))).to_dict(), json::parse(file_text(m)));
    }
}

// A save is known by its last_update, which save_account returns.
TEST_F(AccountBookTest, ASaveReturnsItsLastUpdate) {
    AccountBookManager m = manager();
    EXPECT_EQ(m.save_account(1.0, Json::object(), 1.0), "2024-01-02T09:30:00+05:00");
    // 1500 microseconds show up as .001500, always six digits, while a time on the full second
    // above has no fraction. Two saves at different clock times can thus be told apart.
    clock->advance(std::chrono::microseconds(1500));
    EXPECT_EQ(m.save_account(1.0, Json::object(), 1.0), "2024-01-02T09:30:00.001500+05:00");
    EXPECT_EQ(m.load_account()->last_update, "2024-01-02T09:30:00.001500+05:00");
}

// A file with a key outside the eight, such as the "save_id" an earlier
// build wrote, is no account file: none, with the load warning.
TEST_F(AccountBookTest, AFileWithANinthKeyIsUnreadable) {
    AccountBookManager m = manager();
    const std::string earlier = R"({"user_id": "u1", "bot_id": "b1", "cash": 1.0, "positions": {}, "equity": 1.0,
        "last_update": "2024-01-02T09:30:00+05:00", "account_id": null, "initial_capital": null,
        "save_id": "0123456789abcdef"})";
    tmp.write("accounts/u1-b1.json", earlier);
    EXPECT_FALSE(m.load_account().has_value());
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], "[WARN] Failed to load account state from " + m.account_file().string() +
                                 ": AccountBookState got an unexpected field 'save_id'");
    // from_dict raises the error itself; load_account turns the same failure into a warning and
    // none.
    EXPECT_THROW(AccountBookState::from_dict(json::parse(earlier)), TypeError);
    // Loading never repairs or removes a file it cannot read.
    EXPECT_EQ(file_text(m), earlier);
}

TEST_F(AccountBookTest, StartingCapitalIsKeptFromTheFileOnlyWhenNoneIsGiven) {
    AccountBookManager m = manager();
    // Two saves in a row without a capital: the second finds null in the file and must keep it
    // null rather than make up a value.
    m.save_account(1.0, Json::object(), 1.0);
    EXPECT_FALSE(m.load_account()->initial_capital.has_value());
    m.save_account(2.0, Json::object(), 2.0);
    EXPECT_FALSE(m.load_account()->initial_capital.has_value());
    m.save_account(3.0, Json::object(), 3.0, std::nullopt, 250000.0);
    EXPECT_EQ(m.load_account()->initial_capital, 250000.0);
    // With no capital given, the 250000.0 of the save before survives, although cash and equity
    // are replaced.
    m.save_account(4.0, Json::object(), 4.0);
    EXPECT_EQ(m.load_account()->initial_capital, 250000.0);
    // A given zero stores null without consulting the file.
    m.save_account(5.0, Json::object(), 5.0, std::nullopt, 0.0);
    EXPECT_FALSE(m.load_account()->initial_capital.has_value());

    // A given capital over a corrupt file: no load warning.
    tmp.write("accounts/u1-b1.json", "{corrupt");
    log.clear();
    // With a capital given, the old one is not needed and the file is not loaded for it. The owner
    // is still checked, as AnotherBotsAccountIsNeverOverwritten shows, but text that does not
    // parse names no owner and is replaced.
    m.save_account(6.0, Json::object(), 6.0, std::nullopt, 7.0);
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(m.load_account()->initial_capital, 7.0);
}

TEST_F(AccountBookTest, ACorruptFileIsReplacedAfterTheLoadWarning) {
    AccountBookManager m = manager();
    tmp.write("accounts/u1-b1.json", "{\"half\": ");
    m.save_account(1.0, Json::object(), 1.0);
    // The single warning comes from looking for the old starting capital. The save itself goes
    // through, so there is no second line, and the capital ends as null because nothing could be
    // recovered.
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_THAT(warnings()[0], ::testing::StartsWith("[WARN] Failed to load account state from " +
                                                     m.account_file().string() + ": "));
    const auto loaded = m.load_account();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->cash, 1.0);
    EXPECT_FALSE(loaded->initial_capital.has_value());
}

TEST_F(AccountBookTest, UnreadableFilesLoadAsNoneWithTheWarning) {
    AccountBookManager m = manager();
    // A valid account from which the bad ones are derived by changing one key each, so that every
    // rejection has a single cause.
    const Json good = Json::parse(R"({"user_id": "u1", "bot_id": "b1", "cash": 1.0, "positions": {},
        "equity": 1.0, "last_update": "t", "account_id": null, "initial_capital": null})");
    // Failures of the file as a whole: empty, not an object, most keys absent, not valid text.
    std::vector<std::string> bad = {"", "[]", "null", "{\"user_id\": \"u1\"}", "\xFF\xFE"};
    // Types are not converted: the text "1.0" is no cash amount and true is no equity. Only the
    // keys with an optional value accept null, so a null user_id is refused.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"ninth", 1}, {"cash", "1.0"}, {"positions", Json::array()}, {"equity", true},
             {"account_id", 5}, {"initial_capital", "x"}, {"user_id", nullptr}, {"last_update", 3}}) {
        Json changed = good;
        changed[key] = value;
        bad.push_back(changed.dump());
    }
    Json no_update = good;
    // last_update must be present, unlike account_id and initial_capital, which may be left out.
    no_update.erase("last_update");
    bad.push_back(no_update.dump());
    for (const std::string& text : bad) {
        tmp.write("accounts/u1-b1.json", text);
        // Cleared for each text, so that the count below means exactly one warning per load.
        log.clear();
        EXPECT_FALSE(m.load_account().has_value()) << text;
        ASSERT_EQ(warnings().size(), 1u) << text;
        EXPECT_THAT(warnings()[0], HasSubstr("[WARN] Failed to load account state from ")) << text;
    }
    // A folder where the file should be.
    fs::remove(m.account_file());
    // The path exists but cannot be read as a file; this has to end in the same warning and not in
    // an exception.
    fs::create_directory(m.account_file());
    log.clear();
    EXPECT_FALSE(m.load_account().has_value());
    EXPECT_EQ(warnings().size(), 1u);
    // Both optional keys may be left out; an integer cash widens.
    fs::remove(m.account_file());
    tmp.write("accounts/u1-b1.json",
              R"({"user_id": "u1", "bot_id": "b1", "cash": 5, "positions": {}, "equity": null, "last_update": "t"})");
    const auto loaded = m.load_account();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->cash, 5.0);
    // Feeds the loaded values straight back into a save. The integer 5 was read as a double, so it
    // is now written as 5.0.
    m.save_account(loaded->cash, loaded->positions, loaded->equity);
    EXPECT_THAT(file_text(m), HasSubstr("\"cash\": 5.0,"));
}

TEST_F(AccountBookTest, AnotherBotsAccountIsNeverOverwritten) {
    // User a-b with bot c and user a with bot b-c share "a-b-c.json".
    AccountBookManager first = manager("a-b", "c");
    AccountBookManager second = manager("a", "b-c");
    // The rest of the test rests on this: both pairs of ids join to the same file name, so only
    // the bot_id inside the file can tell the accounts apart.
    ASSERT_EQ(first.account_file(), second.account_file());
    first.save_account(100.0, Json{{"OGDC", 1}}, 100.0, std::nullopt, 100.0);
    const std::string before = file_text(first);

    log.clear();
    EXPECT_FALSE(second.load_account().has_value());
    EXPECT_THAT(warnings(), ElementsAre("[WARN] Loaded account state has bot_id=c, expected b-c. State mismatch - "
                                        "returning None."));
    log.clear();
    // Without a capital the save first loads the file to find one, which logs the mismatch, and
    // then refuses to write: two warnings.
    second.save_account(5.0, Json::object(), 5.0);
    EXPECT_THAT(warnings(),
                ElementsAre("[WARN] Loaded account state has bot_id=c, expected b-c. State mismatch - returning None.",
                            "[WARN] Failed to save account state to " + second.account_file().string() +
                                ": file holds the account of bot_id=c"));
    log.clear();
    // With a capital given that load is skipped, so only the refusal is logged. The owner check
    // must not depend on which way the capital is supplied.
    second.save_account(5.0, Json::object(), 5.0, std::nullopt, 5.0);
    EXPECT_THAT(warnings(), ElementsAre("[WARN] Failed to save account state to " + second.account_file().string() +
                                        ": file holds the account of bot_id=c"));
    EXPECT_EQ(file_text(first), before);
    EXPECT_EQ(first.load_account()->cash, 100.0);
}

TEST_F(AccountBookTest, AFileThisManagerWroteIsReadBackOnlyOnceItChanged) {
    AccountBookManager m = manager();
    // This save is what the manager remembers: a starting capital of 500.0 and the identity of the
    // file it left behind.
    m.save_account(1.0, Json::object(), 1.0, std::nullopt, 500.0);
    // Rewrites the file in place (same inode, same size) with another
    // starting capital, then sets its modification time to `when`.
    auto edit_in_place = [&](fs::file_time_type when) {
        std::string text = file_text(m);
        // The replacement has the same length, so the file size does not change. Cash and equity
        // are 1.0, so the first "500.0" found is the starting capital.
        text.replace(text.find("500.0"), 5, "600.0");
        {
            // Opening for both reading and writing neither truncates nor recreates the file, which
            // keeps the inode. The inner scope closes the stream before the time is set; a later
            // flush would change the time again.
            std::fstream file(m.account_file(), std::ios::in | std::ios::out | std::ios::binary);
            file << text;
        }
        fs::last_write_time(m.account_file(), when);
    };
    // Device, inode, size and time as this manager left them: the file is
    // taken for its own, not read, and the remembered capital is kept.
    edit_in_place(fs::last_write_time(m.account_file()));
    m.save_account(2.0, Json::object(), 2.0);
    // The file said 600.0 just before the save, so getting 500.0 back proves that the remembered
    // value was used and the file was not read.
    EXPECT_EQ(m.load_account()->initial_capital, 500.0);
    EXPECT_EQ(m.load_account()->cash, 2.0);

    // A different time: the save reads the file again.
    edit_in_place(fs::last_write_time(m.account_file()) + std::chrono::seconds(5));
    m.save_account(3.0, Json::object(), 3.0);
    // Five seconds' difference in the modification time is enough to drop the remembered value,
    // and the edited 600.0 is taken over.
    EXPECT_EQ(m.load_account()->initial_capital, 600.0);

    // Another bot's account renamed into place (a new inode) is still refused.
    const std::string theirs = R"({"user_id": "u1", "bot_id": "zz", "cash": 9.0, "positions": {},
        "equity": 9.0, "last_update": "t", "account_id": null, "initial_capital": null})";
    tmp.write("accounts/other.json", theirs);
    // The rename swaps in a different file under the same name, which is how another process would
    // replace it. What this manager remembers of its own file no longer matches, so the owner is
    // read again.
    fs::rename(tmp / "accounts/other.json", m.account_file());
    log.clear();
    // The given capital keeps the load warning out, leaving just the refusal to be compared.
    m.save_account(4.0, Json::object(), 4.0, std::nullopt, 4.0);
    EXPECT_THAT(warnings(), ElementsAre("[WARN] Failed to save account state to " + m.account_file().string() +
                                        ": file holds the account of bot_id=zz"));
    EXPECT_EQ(file_text(m), theirs);
}

TEST_F(AccountBookTest, AFileOfAnotherUserButTheSameBotLoadsAndIsRewritten) {
    AccountBookManager m = manager("u1", "b1");
    tmp.write("accounts/u1-b1.json", R"({"user_id": "someone", "bot_id": "b1", "cash": 9.0, "positions": {},
        "equity": 9.0, "last_update": "t", "account_id": null, "initial_capital": 50.0})");
    // Loading compares only the bot_id, so a foreign user_id passes and also appears in the
    // summary.
    EXPECT_EQ(m.load_account()->user_id, "someone");
    EXPECT_EQ(m.get_account_summary()["user_id"], "someone");
    // The save writes this manager's own user_id but takes over the starting capital of 50.0,
    // since the file counted as its account.
    m.save_account(1.0, Json::object(), 1.0);
    EXPECT_EQ(m.load_account()->user_id, "u1");
    EXPECT_EQ(m.load_account()->initial_capital, 50.0);
}

TEST_F(AccountBookTest, AFailedSaveLeavesTheOldFileWholeAndWarns) {
    AccountBookManager m = manager();
    m.save_account(1.0, Json{{"OGDC", 3}}, 1.0);
    const std::string before = file_text(m);
    // Two points of failure: the rename, when the new content has already been written to a
    // temporary file, and the write itself. In both the target must not have been touched.
    for (const bool rename_fails : {true, false}) {
        testing::FakeFileOps ops;
        if (rename_fails) ops.fail(testing::FakeFileOps::Op::rename, EIO);
        else ops.fail(testing::FakeFileOps::Op::write, ENOSPC);
        log.clear();
        {
            // The failing operations apply only inside this block, so the checks after it read the
            // real file.
            core::ScopedFileOps scope(ops);
            m.save_account(2.0, Json::object(), 2.0);
        }
        ASSERT_EQ(warnings().size(), 1u);
        EXPECT_THAT(warnings()[0], ::testing::StartsWith("[WARN] Failed to save account state to " +
                                                         m.account_file().string() + ": "));
        // Saves go to a temporary file that is renamed over the target, so a reader finds either
        // the old content or the new, never a part of it.
        EXPECT_EQ(file_text(m), before);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp / "accounts")) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ElementsAre("u1-b1.json"));  // no temp file left behind

    // A folder that vanished: the save warning, nothing raised.
    fs::remove_all(tmp / "accounts");
    log.clear();
    // The constructor made the folder and a save does not make it again. A missing file brings no
    // load warning, which leaves the one from the save.
    m.save_account(2.0, Json::object(), 2.0);
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(AccountBookTest, DurableSavesSyncAndOthersDoNot) {
    for (const bool durable : {true, false}) {
        // Each setting has its own bot id and so its own file; the second run does not start from
        // what the first one wrote.
        AccountBookManager m = manager("u1", durable ? "durable" : "fast", durable);
        testing::FakeFileOps ops;
        {
            core::ScopedFileOps scope(ops);
            m.save_account(1.0, Json::object(), 1.0);
        }
        // Any sync counts for the durable manager, whereas the other must make none; both still
        // leave a file that loads.
        EXPECT_EQ(ops.fsyncs > 0, durable);
        EXPECT_TRUE(m.load_account().has_value());
    }
}

TEST_F(AccountBookTest, ResetWritesCashOnlyAndLogsTheAmount) {
    AccountBookManager m = manager();
    // The returned state holds the capital as passed, 0.0, and so differs here from what a later
    // load gives.
    const AccountBookState zero = m.reset_account(0.0);
    EXPECT_EQ(zero.cash, 0.0);
    EXPECT_EQ(zero.equity, 0.0);
    EXPECT_EQ(zero.initial_capital, 0.0);
    EXPECT_FALSE(m.load_account()->initial_capital.has_value());  // a zero stores null

    // One second is added so that the stamp of the next reset, 09:30:01, cannot be mistaken for
    // that of the first.
    clock->advance(std::chrono::seconds(1));
    log.clear();
    const AccountBookState reset = m.reset_account();
    EXPECT_EQ(reset.cash, 1000000.0);
    EXPECT_EQ(reset.positions, Json::object());
    EXPECT_EQ(reset.last_update, "2024-01-02T09:30:01+05:00");
    EXPECT_EQ(m.load_account()->initial_capital, 1000000.0);
    EXPECT_THAT(warnings(), ElementsAre("[INFO] Reset paper account for u1/b1: cash=1,000,000"));
    // The logged amount has no decimals: 2.5 is shown as 2, not 3, and 1000000 above with
    // thousands separators.
    m.reset_account(2.5);
    EXPECT_EQ(warnings().back(), "[INFO] Reset paper account for u1/b1: cash=2");
}

TEST_F(AccountBookTest, SummaryOfAMissingAndOfAPresentAccount) {
    AccountBookManager m = manager();
    // A missing account is reported with the default 1000000.0 as cash and equity. "exists" is
    // false and last_update is left out, so a caller has to look at "exists" before treating the
    // figures as saved ones.
    EXPECT_EQ(m.get_account_summary().dump(),
              R"({"user_id":"u1","cash":1000000.0,"positions":{},"equity":1000000.0,"exists":false})");
    // The account id and the starting capital are saved as well, but the summary does not show
    // them.
    m.save_account(5.0, Json{{"OGDC", 1}}, 6.0, "acct", 7.0);
    EXPECT_EQ(m.get_account_summary().dump(),
              R"({"user_id":"u1","cash":5.0,"positions":{"OGDC":1},"equity":6.0,)"
              R"("last_update":"2024-01-02T09:30:00+05:00","exists":true})");
}

TEST_F(AccountBookTest, ConstructionChecksIdsAndMakesTheFolder) {
    // The ids become part of a file name, so a path separator, ".." and an empty id are refused at
    // construction, before a file can be touched.
    EXPECT_THROW(manager("a/b", "c"), ValueError);
    EXPECT_THROW(manager("u", ".."), ValueError);
    EXPECT_THROW(manager("", "c"), ValueError);
    // The default folder is a relative path. Without this change of directory the test would
    // create user_data wherever it is run.
    ScopedCwd cwd(tmp.path());
    AccountBookManager defaults;
    EXPECT_EQ(defaults.account_file(), fs::path("user_data/accounts/default-default.json"));
    EXPECT_TRUE(fs::is_directory(tmp / "user_data" / "accounts"));
    // Construction makes the folder only; the file appears with the first save.
    EXPECT_FALSE(fs::exists(defaults.account_file()));
    // A plain file stands where a parent folder would have to be, so the folder cannot be made and
    // the constructor raises the error instead of logging it.
    tmp.write("blocker", "x");
    EXPECT_THROW(AccountBookManager({.data_dir = tmp / "blocker" / "sub"}), OSError);
}

TEST_F(AccountBookTest, TheInjectedClockStampsLastUpdate) {
    // Overrides the fixture's unset variable until the end of the test, so the stamp below carries
    // +00:00 instead of +05:00.
    ScopedEnv utc{"ARDENT_TZ", "UTC"};
    // This manager gets a clock of its own, set to another date than the fixture's, so a stamp
    // taken from anywhere else would show. Its 500 microseconds must come out as .000500, with the
    // leading zeros kept.
    AccountBookManager m({.user_id = "u",
                          .bot_id = "b",
                          .data_dir = tmp / "accounts",
                          .clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 6, 1, 12, 0, 0, 500))});
    m.save_account(1.0, Json::object(), 1.0);
    EXPECT_EQ(m.load_account()->last_update, "2025-06-01T12:00:00.000500+00:00");
}

}  // namespace
}  // namespace norvik::trader_core::execution::account_book
