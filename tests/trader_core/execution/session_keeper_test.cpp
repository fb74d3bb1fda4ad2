/*
 * Checks the keeper of trading-session records against real files in a temporary folder, with a
 * hand-set clock and a fixed uuid so that ids, times and file contents can be compared exactly.
 * Starting a session writes its info file, appends a line to the registry and sets the pointer to
 * the active session; ending it rewrites the info file and appends a second line, but leaves the
 * pointer alone. Reading goes two ways: the registry gives one record per id, the last line
 * winning, and the pointer leads through the info file to the active session. Further tests fix
 * which damaged input is skipped and which raises, and that ids cannot lead out of the folder.
 */
#include "norvik/trader_core/execution/session_keeper.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::execution::session_keeper {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::ManualClock;
using norvik::testing::ScopedCwd;
using norvik::testing::TempDir;
using norvik::testing::TempDirTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kUuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// The session's start in UTC, to the second, followed by the first eight characters of kUuid.
constexpr const char* kId = "20240102_093000_1b4e28ba";

// Counts line ends, so a last line without one is not counted. A registry record ends with a
// newline, which makes this the number of records appended.
std::size_t line_count(const fs::path& file) {
    const std::string text = TempDir::read(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The console is built from the two streams, so they must be declared before it: members are
// initialised in the order of declaration and destroyed in reverse.
class SessionKeeperTest : public TempDirTest {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(DateTime::utc(2024, 1, 2, 9, 30));
    std::ostringstream out;
    std::ostringstream err;
    utils::logger::ScopedConsole console{out, err, false};
    utils::logger::LogCapture log;

    // Keepers made here share the clock and the uuid, so sessions started without moving the clock
    // get the same id. Calling it twice with the default folder imitates a restart of the bot on
    // the same files.
    SessionKeeper keeper(const std::string& bot = "bot-1", std::optional<fs::path> dir = std::nullopt) {
        return SessionKeeper(bot, dir.value_or(tmp / "logs"), {.clock = clock, .uuid4 = [] { return std::string(kUuid); }});
    }

    TradingSession start(SessionKeeper& k) {
        return k.start_session("paper-live", 1000000.0, {"OGDC", "PPL"},
                               Json{{"cycle_minutes", 5}, {"position_notional", 100000.0}, {"warm_start", false}});
    }

    fs::path bot_dir() const { return tmp / "logs" / "bot-1"; }
};

// The constructor creates the bot's folder with its missing parents, but no registry: that file
// appears with the first session. Reading without it gives empty answers, not errors.
TEST_F(SessionKeeperTest, ANewKeeperMakesTheBotFolderAndFindsNothing) {
    SessionKeeper k = keeper("bot-1", tmp / "deep" / "logs");
    EXPECT_TRUE(fs::is_directory(tmp / "deep" / "logs" / "bot-1"));
    EXPECT_EQ(k.log_dir(), tmp / "deep" / "logs" / "bot-1");
    EXPECT_TRUE(k.get_all_sessions().empty());
    EXPECT_FALSE(fs::exists(k.sessions_file()));
    EXPECT_FALSE(k.get_latest_session().has_value());
    EXPECT_FALSE(k.get_active_session().has_value());
    EXPECT_FALSE(k.current_session().has_value());
}

TEST_F(SessionKeeperTest, StartSessionWritesTheThreeFilesAndPrintsEachStep) {
    SessionKeeper k = keeper();
    const TradingSession session = start(k);
    EXPECT_EQ(session.session_id, kId);
    EXPECT_EQ(k.current_session(), session);

    const fs::path dir = bot_dir() / kId;
    // Compared byte for byte: keys in a fixed order, two spaces of indent, no newline at the end,
    // and 1000000.0 keeping its decimal point.
    EXPECT_EQ(TempDir::read(dir / "session_info.json"),
              "{\n"
              "  \"session_id\": \"20240102_093000_1b4e28ba\",\n"
              "  \"bot_id\": \"bot-1\",\n"
              "  \"start_time\": \"2024-01-02T09:30:00+00:00\",\n"
              "  \"end_time\": null,\n"
              "  \"mode\": \"paper-live\",\n"
              "  \"initial_cash\": 1000000.0,\n"
              "  \"symbols\": [\n"
              "    \"OGDC\",\n"
              "    \"PPL\"\n"
              "  ],\n"
              "  \"config\": {\n"
              "    \"cycle_minutes\": 5,\n"
              "    \"position_notional\": 100000.0,\n"
              "    \"warm_start\": false\n"
              "  }\n"
              "}");
    // The same record on a single line, closed by a newline so that the next append starts a line
    // of its own.
    EXPECT_EQ(TempDir::read(bot_dir() / "sessions.jsonl"),
              "{\"session_id\": \"20240102_093000_1b4e28ba\", \"bot_id\": \"bot-1\", \"start_time\": "
              "\"2024-01-02T09:30:00+00:00\", \"end_time\": null, \"mode\": \"paper-live\", \"initial_cash\": "
              "1000000.0, \"symbols\": [\"OGDC\", \"PPL\"], \"config\": {\"cycle_minutes\": 5, "
              "\"position_notional\": 100000.0, \"warm_start\": false}}\n");
    EXPECT_EQ(TempDir::read(bot_dir() / "active_session.json"),
              "{\n  \"session_id\": \"20240102_093000_1b4e28ba\",\n  \"updated_at\": \"2024-01-02T09:30:00+00:00\"\n}");

    const std::string b = bot_dir().string();
    const std::vector<std::string> expected = {
        "[SessionKeeper] Created session directory: " + b + "/" + kId,
        "[SessionKeeper] Wrote session info: " + b + "/" + kId + "/session_info.json",
        "[SessionKeeper] Appended to sessions registry: " + b + "/sessions.jsonl",
        "[SessionKeeper] Updated active session pointer: " + b + "/active_session.json",
    };
    // The order of the messages is the order of the steps: folder, info file, registry, pointer.
    // The pointer comes last, so it names a session whose info file has already been written.
    EXPECT_EQ(log.texts_of(utils::logger::kStdoutName), expected);
    EXPECT_EQ(out.str(), expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n" + expected[3] + "\n");
}

TEST_F(SessionKeeperTest, PrintedPathsAreTidiedRelativeOnes) {
    // The relative folder below is resolved against the working directory, so without this the
    // test would write outside its temporary folder.
    ScopedCwd cwd(tmp.path());
    SessionKeeper k("bot", "./logs//", {.clock = clock, .uuid4 = [] { return std::string(kUuid); }});
    // The leading dot and the doubled slash are gone, but the path stays relative and is not
    // turned into an absolute one.
    EXPECT_EQ(k.log_dir(), fs::path("logs/bot"));
    k.start_session("paper-live", 1.0, {});
    EXPECT_EQ(log.texts_of(utils::logger::kStdoutName).at(0),
              std::string("[SessionKeeper] Created session directory: logs/bot/") + kId);
    EXPECT_TRUE(fs::exists(tmp / "logs" / "bot" / kId / "session_info.json"));
}

TEST_F(SessionKeeperTest, IdsAndTimesFollowTheUtcClock) {
    // 14:30:15.25 at +05:00 is 09:30:15.25 UTC.
    clock->set(DateTime::in_zone(core::TimeZone::fixed(std::chrono::hours(5)), 2024, 1, 2, 14, 30, 15, 250000));
    SessionKeeper k(
        "bot-1", tmp / "logs",
        {.clock = clock, .uuid4 = [] { return std::string("abcdef01-2345-4678-9abc-def012345678"); }});
    const TradingSession session = k.start_session("live-warm", 5.0, {});
    EXPECT_EQ(session.session_id, "20240102_093015_abcdef01");
    // Fifteen characters of date and time, an underscore and eight of the uuid. The quarter second
    // is dropped from the id but kept in start_time.
    EXPECT_EQ(session.session_id.size(), 24u);
    EXPECT_EQ(session.to_dict()["start_time"], "2024-01-02T09:30:15.250000+00:00");
    EXPECT_EQ(session.config, Json::object());
}

// A missing config, an empty object and a JSON null are stored alike, as an empty object, so a
// reader of the config finds an object in each of these cases.
TEST_F(SessionKeeperTest, ConfigNoneOrEmptyStoresAnEmptyObjectAndOtherKindsAreRefused) {
    SessionKeeper k = keeper();
    EXPECT_EQ(k.start_session("m", 1.0, {}, std::nullopt).config, Json::object());
    EXPECT_EQ(k.start_session("m", 1.0, {}, Json::object()).config, Json::object());
    EXPECT_EQ(k.start_session("m", 1.0, {}, Json(nullptr)).config, Json::object());
    const std::size_t lines = line_count(k.sessions_file());
    EXPECT_THROW(k.start_session("m", 1.0, {}, Json::array({1})), TypeError);
    // The refused config leaves no line behind: its kind is checked before the registry is
    // touched.
    EXPECT_EQ(line_count(k.sessions_file()), lines);
}

TEST_F(SessionKeeperTest, EndSessionStampsRewritesAndAppends) {
    SessionKeeper k = keeper();
    k.end_session();  // nothing current: nothing written
    EXPECT_FALSE(fs::exists(k.sessions_file()));

    start(k);
    const std::string pointer = TempDir::read(k.active_pointer());
    // Clears the messages of the start, so that the check further down shows that ending a session
    // prints nothing.
    log.clear();
    clock->advance(std::chrono::minutes(90));
    k.end_session();
    // One line from the start and one from the end: the registry is appended to, and the earlier
    // line is not changed.
    EXPECT_EQ(line_count(k.sessions_file()), 2u);
    EXPECT_THAT(TempDir::read(bot_dir() / kId / "session_info.json"),
                HasSubstr("\"end_time\": \"2024-01-02T11:00:00+00:00\""));
    // The pointer still names the ended session and keeps its old updated_at, which is why a later
    // keeper can find that session again.
    EXPECT_EQ(TempDir::read(k.active_pointer()), pointer);
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(k.current_session().has_value());
    // The session stays current after its end, now stamped with 09:30 plus 90 minutes, which is
    // 11:00.
    EXPECT_EQ(k.current_session()->end_time, DateTime::utc(2024, 1, 2, 11));

    const auto all = k.get_all_sessions();
    // Both registry lines carry the same id, so they count as one session, and the later line
    // brings the end time.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].end_time, DateTime::utc(2024, 1, 2, 11));

    clock->advance(std::chrono::minutes(1));
    // Ending a session twice is allowed: the end time moves to 11:01 and a third line is added,
    // which then wins.
    k.end_session();
    EXPECT_EQ(line_count(k.sessions_file()), 3u);
    EXPECT_EQ(k.get_latest_session()->end_time, DateTime::utc(2024, 1, 2, 11, 1));
}

// Shows the order inside end_session: the record in memory is stamped first, then the info file is
// written, which fails here, so the registry line is not reached and the count stays at one.
TEST_F(SessionKeeperTest, EndSessionWithoutItsFolderFailsAfterStampingTheRecord) {
    SessionKeeper k = keeper();
    start(k);
    fs::remove_all(bot_dir() / kId);
    EXPECT_THROW(k.end_session(), OSError);
    EXPECT_TRUE(k.current_session()->end_time.has_value());
    EXPECT_EQ(line_count(k.sessions_file()), 1u);
}

TEST_F(SessionKeeperTest, ANewKeeperFindsThePointedSessionAndCanEndItAgain) {
    {
        SessionKeeper first = keeper();
        start(first);
        first.end_session();
    }
    SessionKeeper second = keeper();
    const auto active = second.get_active_session();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->session_id, kId);
    EXPECT_TRUE(active->end_time.has_value());
    // Looking up the active session also makes it the current one. Without that, end_session on
    // this new keeper would have nothing to end and would write nothing.
    EXPECT_EQ(second.current_session(), active);
    second.end_session();
    EXPECT_EQ(line_count(second.sessions_file()), 3u);
}

TEST_F(SessionKeeperTest, BrokenPointersGiveNone) {
    SessionKeeper k = keeper();
    start(k);
    const std::string info = TempDir::read(bot_dir() / kId / "session_info.json");
    // The info file is valid, so the id "../bot-1/evil" gives no session because of the check on
    // the id, not because a file is missing.
    tmp.write("logs/bot-1/evil/session_info.json", info);  // reachable only through an unsafe id
    const std::vector<std::string> pointers = {
        "{not json",
        "",
        "{}",
        "{\"session_id\": \"\"}",
        "{\"session_id\": null}",
        "{\"session_id\": false}",
        "{\"session_id\": \"no-such-session\"}",
        "{\"session_id\": \"../bot-1/evil\"}",
        "{\"session_id\": \"..\"}",
        "{\"session_id\": \"a/b\"}",
    };
    for (const std::string& pointer : pointers) {
        // A new keeper has no current session, so the second check below proves that a failed
        // lookup does not set one.
        SessionKeeper fresh = keeper();
        tmp.write("logs/bot-1/active_session.json", pointer);
        EXPECT_FALSE(fresh.get_active_session().has_value()) << pointer;
        EXPECT_FALSE(fresh.current_session().has_value()) << pointer;
    }
    // An info file without start_time, or not JSON.
    tmp.write("logs/bot-1/active_session.json", std::string("{\"session_id\": \"") + kId + "\"}");
    for (const std::string& broken : {std::string("{\"session_id\": \"x\"}"), std::string("{oops")}) {
        tmp.write(std::string("logs/bot-1/") + kId + "/session_info.json", broken);
        EXPECT_FALSE(keeper().get_active_session().has_value()) << broken;
    }
}

// The counterpart to the pointers that give none: JSON that parses but has the wrong shape, such
// as a list or a number as the id, raises TypeError, and bytes or times that cannot be decoded
// raise ValueError.
TEST_F(SessionKeeperTest, PointerAndInfoFaultsThatRaise) {
    SessionKeeper k = keeper();
    start(k);
    const fs::path info_file = bot_dir() / kId / "session_info.json";
    const std::string info = TempDir::read(info_file);
    const std::string good_pointer = TempDir::read(k.active_pointer());

    tmp.write("logs/bot-1/active_session.json", "[1, 2]");
    EXPECT_THROW(keeper().get_active_session(), TypeError);
    tmp.write("logs/bot-1/active_session.json", "{\"session_id\": 5}");
    EXPECT_THROW(keeper().get_active_session(), TypeError);
    // The byte FF cannot occur in UTF-8, so this text fails at decoding, unlike the malformed but
    // readable JSON that merely gives none.
    tmp.write("logs/bot-1/active_session.json", "{\"session_id\": \"\xFF\"}");
    EXPECT_THROW(keeper().get_active_session(), ValueError);

    // The pointer is made good again, so the errors from here on come from the info file.
    tmp.write("logs/bot-1/active_session.json", good_pointer);
    Json extra = Json::parse(info);
    // An unknown key is refused here with TypeError, while a registry line with the same fault is
    // skipped.
    extra["extra"] = 1;
    tmp.write(info_file.lexically_relative(tmp.path()).string(), extra.dump());
    EXPECT_THROW(keeper().get_active_session(), TypeError);
    Json bad_time = Json::parse(info);
    bad_time["start_time"] = "yesterday";
    tmp.write(info_file.lexically_relative(tmp.path()).string(), bad_time.dump());
    EXPECT_THROW(keeper().get_active_session(), ValueError);
}

// A registry line is skipped when it is blank, is not JSON, has an extra or missing field or a
// value of the wrong kind, or carries an id that leads out of the folder. Text that is a date
// field but cannot be read as a date, and bytes that are not UTF-8, raise instead.
TEST_F(SessionKeeperTest, RegistryReadingSkipsWhatCannotBeASession) {
    SessionKeeper k = keeper();
    const auto record = [](const std::string& id, const std::string& start) {
        Json r = Json::object();
        r["session_id"] = id;
        r["bot_id"] = "bot-1";
        r["start_time"] = start;
        r["end_time"] = nullptr;
        r["mode"] = "paper-live";
        r["initial_cash"] = 5;  // an integer widens
        r["symbols"] = Json::array({"OGDC"});
        r["config"] = Json::object();
        return r;
    };
    Json extra_key = record("x1", "2024-01-05T00:00:00+00:00");
    extra_key["extra"] = true;
    Json missing_field = record("x2", "2024-01-05T00:00:00+00:00");
    missing_field.erase("mode");
    Json number_start = record("x3", "");
    number_start["start_time"] = 17;
    Json wrong_kind = record("x4", "2024-01-05T00:00:00+00:00");
    wrong_kind["config"] = "none";
    Json no_start = record("x5", "");
    no_start.erase("start_time");
    // Sessions a, b, c and d are good, c twice. Records x1, x2, x4 and the escaping id are dated 5
    // or 9 January, later than b, so one that slipped through would come first in the list. Spaces
    // around a record, blank lines and mixed line ends are allowed.
    const std::string text = "  " + record("a", "2024-01-01T09:00:00+00:00").dump() + "  \r\n" +  //
                             "\n   \n" + "{broken\n" + extra_key.dump() + "\n" + missing_field.dump() + "\r" +
                             number_start.dump() + "\n" + wrong_kind.dump() + "\n" + no_start.dump() + "\n" +
                             record("../escape", "2024-01-09T00:00:00+00:00").dump() + "\n" +
                             record("b", "2024-01-03T09:00:00+00:00").dump() + "\n" +
                             record("c", "2024-01-02T09:00:00+00:00").dump() + "\n" +
                             record("d", "2024-01-02T09:00:00+00:00").dump() + "\n" +
                             // A later line of c wins and moves c after d.
                             record("c", "2024-01-02T09:00:00+00:00").dump() + "\n";
    tmp.write("logs/bot-1/sessions.jsonl", text);
    std::vector<std::string> ids;
    for (const auto& s : k.get_all_sessions()) ids.push_back(s.session_id);
    // Newest start first. The sessions c and d start at the same moment, and their tie follows the
    // registry: the second line of c stands after d, so d comes first.
    EXPECT_THAT(ids, ElementsAre("b", "d", "c", "a"));
    EXPECT_EQ(k.get_all_sessions().back().initial_cash, 5.0);
    EXPECT_EQ(k.get_latest_session()->session_id, "b");

    // This start is text, so the record has the right kinds and is not skipped; reading it as a
    // date then fails. The number 17 as a start, by contrast, merely drops its line.
    tmp.write("logs/bot-1/sessions.jsonl", text + record("e", "not a date").dump() + "\n");
    EXPECT_THROW(k.get_all_sessions(), ValueError);
    tmp.write("logs/bot-1/sessions.jsonl", text + record("f", "2024-01-02T09:00:00").dump() + "\n");
    // A time without an offset cannot be put in order with times that have one, so the sort fails
    // and no list is returned.
    EXPECT_THROW(k.get_all_sessions(), TypeError);  // naive beside aware
    tmp.write("logs/bot-1/sessions.jsonl", text + "\xFF\n");
    EXPECT_THROW(k.get_all_sessions(), ValueError);
}

// The registry then holds a whole line, half a line and the whole line again. The half is dropped
// with a warning, and reading goes on to what follows.
TEST_F(SessionKeeperTest, ATornRegistryLineIsSkippedWithAWarningAndLaterSessionsStay) {
    SessionKeeper k = keeper();
    const std::string first = start(k).session_id;
    const std::string whole = TempDir::read(k.sessions_file());
    // What a killed append leaves once the next append has closed its line.
    tmp.write("logs/bot-1/sessions.jsonl", whole + whole.substr(0, whole.size() / 2) + "\n" + whole);
    log.clear();
    const std::vector<TradingSession> sessions = k.get_all_sessions();
    // The two whole lines have the same id, so one session is left.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_id, first);
    // Exactly one warning, naming the file. The messages of the start went to another logger and
    // were cleared as well.
    EXPECT_EQ(log.texts_of("norvik.trader_core.execution.session_keeper"),
              std::vector<std::string>{"Skipped an unreadable line of " + k.sessions_file().string()});
}

TEST(TradingSession, RoundTripsThroughItsMapAndChecksKinds) {
    TradingSession s{"20240102_093000_1b4e28ba", "bot", DateTime::utc(2024, 1, 2, 9, 30),
                     DateTime::utc(2024, 1, 2, 10, 0, 0, 1), "paper-live", 10.5, {"A"}, Json{{"k", {1, 2}}}};
    EXPECT_EQ(TradingSession::from_dict(s.to_dict()), s);
    // One microsecond is written with all six digits, so the time survives the round trip exactly.
    EXPECT_EQ(s.to_dict()["end_time"], "2024-01-02T10:00:00.000001+00:00");

    Json no_end = s.to_dict();
    // An empty text for the end is read as no end, just like null.
    no_end["end_time"] = "";
    EXPECT_FALSE(TradingSession::from_dict(no_end).end_time.has_value());
    EXPECT_THROW(TradingSession::from_dict(Json::array()), TypeError);
    Json missing_start = s.to_dict();
    missing_start.erase("start_time");
    // Called directly, from_dict reports the missing start as KeyError. The lookup of the active
    // session turns the same fault into no session.
    EXPECT_THROW(TradingSession::from_dict(missing_start), KeyError);
    for (const char* field : {"session_id", "mode", "initial_cash", "symbols", "config"}) {
        Json bad = s.to_dict();
        // One value is wrong for all five fields: a list holding an object is no text, number or
        // object, and as a list of symbols it fails because its element is not text.
        bad[field] = Json::array({Json::object()});
        EXPECT_THROW(TradingSession::from_dict(bad), TypeError) << field;
    }
}

TEST_F(SessionKeeperTest, IdsThatCouldLeaveTheFolderAreRefused) {
    // The bot id becomes a folder name, so the constructor already refuses one with a separator or
    // a step upwards.
    EXPECT_THROW(keeper("../up"), ValueError);
    EXPECT_THROW(keeper("a/b"), ValueError);
    SessionKeeper k = keeper();
    // The session s1 was never started: the path is worked out from the id alone, without asking
    // whether the folder exists.
    EXPECT_EQ(k.get_session_dir("s1"), bot_dir() / "s1");
    EXPECT_THROW(k.get_session_dir(".."), ValueError);
    EXPECT_THROW(k.get_session_dir("x/../../y"), ValueError);
}

}  // namespace
}  // namespace norvik::trader_core::execution::session_keeper
