/*
 * Log folders are written as a bot leaves them, partly by the real SessionKeeper and partly by
 * hand, and the state rebuilt from them is compared. The hydrator follows the active-session
 * pointer to a session folder, falls back to files in the bot folder when the pointer names none,
 * and gives an empty state when the folder is missing. Damaged lines are skipped, while JSON of
 * the wrong type, invalid UTF-8 and unreadable files reach the caller as exceptions. Each call to
 * hydrator() makes a new object, so what it returns comes from the files as they are then.
 */
#include "norvik/dashboard/history_hydrator.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/temp_dir.hpp"

namespace norvik::dashboard::history_hydrator {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using norvik::testing::TempDirTest;
using trader_core::execution::session_keeper::SessionKeeper;

// The members that follow the totals in a snapshot without data, in the order in which they are
// written out.
const Json kEmptySnapshotTail = Json::parse(R"({
    "positions": [], "prices": {}, "metrics": {}, "recent_trades": [],
    "last_cycle": {"timestamp": "", "trades": [], "batches": [], "total_fees": 0.0, "avg_slippage_bps": 0.0},
    "equity_history": [], "updated_at": ""})");

class HydratorTest : public TempDirTest {
protected:
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2024, 1, 2, 9, 30));
    std::ostringstream out;
    std::ostringstream err;
    // Takes references to both streams, so they are declared before it and destroyed after it.
    utils::logger::ScopedConsole console{out, err, false};
    int uuid_counter = 0;

    fs::path logs() const { return tmp / "logs"; }
    fs::path bot() const { return logs() / "bot-1"; }
    SessionHistoryHydrator hydrator() const { return SessionHistoryHydrator("bot-1", logs()); }

    // The manual clock and the counter make sessions repeatable: the first id is
    // 00000001-0000-4000-8000-000000000000. The keeper calls back into the fixture and so must not
    // outlive it.
    SessionKeeper keeper() {
        return SessionKeeper("bot-1", logs(), {.clock = clock, .uuid4 = [this] {
                                                   // A formatted id has 36 characters and a terminator,
                                                   // which fits in 40.
                                                   char buf[40];
                                                   std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000",
                                                                 ++uuid_counter);
                                                   return std::string(buf);
                                               }});
    }

    // A session started by the keeper itself, with `equity_lines` equity
    // records in its folder.
    std::string session(SessionKeeper& k, int equity_lines) {
        const std::string id = k.start_session("paper-live", 1000000.0, {"OGDC", "PPL"}).session_id;
        std::string text;
        for (int i = 0; i < equity_lines; ++i) {
            text += Json{{"timestamp", "t" + std::to_string(i)}, {"equity", 100 + i}, {"cash", 50.5}}.dump() + "\n";
        }
        // With zero lines no file is written at all, which is not the same as an empty one; the
        // test then writes its own.
        if (equity_lines > 0) tmp.write("logs/bot-1/" + id + "/equity_history.jsonl", text);
        // Gives the next session a later start, on which the newest-first order depends.
        clock->advance(std::chrono::minutes(1));
        return id;
    }
};

TEST_F(HydratorTest, WithoutTheBotFolderEverythingIsEmpty) {
    const Json state = hydrator().load_latest_session();
    Json expected = Json::parse(R"({"session_id": null, "session_info": {}, "equity_history": [], "trades": [],
        "snapshot": {"bot": {"id": "bot-1", "symbols": []}, "status": "no_data", "equity": 0.0, "cash": 0.0,
                     "positions_value": 0.0}})");
    // Appended after the totals, because the comparison below is sensitive to the order of the
    // members.
    expected["snapshot"].update(kEmptySnapshotTail);
    // Compared as text, so that the order of the members and the form of the numbers count: 0.0
    // and 0 would differ.
    EXPECT_EQ(state.dump(), expected.dump());
    EXPECT_EQ(hydrator().load_all_sessions(), Json::array());
    // Reading must not create the folder it looked for.
    EXPECT_FALSE(fs::exists(bot()));
}

TEST_F(HydratorTest, ABareBotFolderGivesTheRestoredFallback) {
    // The existing folder alone changes the status from "no_data" to "restored", though there is
    // nothing in it to read.
    fs::create_directories(bot());
    const Json state = hydrator().load_latest_session();
    EXPECT_EQ(state["session_id"], "file_telemetry");
    EXPECT_EQ(state["snapshot"]["status"], "restored");
    EXPECT_EQ(state["snapshot"]["equity"].dump(), "0.0");
    EXPECT_EQ(state["snapshot"]["last_cycle"]["timestamp"], "");
    EXPECT_EQ(state["trades"], Json::array());
    EXPECT_EQ(state["equity_history"], Json::array());
}

TEST_F(HydratorTest, TheActiveSessionIsRebuiltFromItsFiles) {
    SessionKeeper k = keeper();
    const std::string id = session(k, 0);
    const std::string dir = "logs/bot-1/" + id + "/";
    // Two good records among blank and broken lines, with CRLF ends and outer spaces. Both must
    // survive, with unknown members such as "extra" kept.
    tmp.write(dir + "equity_history.jsonl",
              "{\"timestamp\": \"t1\", \"equity\": 100, \"cash\": 40.5, \"extra\": [1]}\r\n"
              "\n   \r"
              "{broken\n"
              "  {\"timestamp\": \"t2\", \"equity\": 101.25, \"cash\": 41, \"positions_value\": 60}  \r\n");
    // The last readable line counts. The third was cut off in writing, so positions and prices
    // come from the second and the first is superseded.
    tmp.write(dir + "positions_snapshot.jsonl",
              "{\"positions\": [{\"symbol\": \"OGDC\"}], \"prices\": {\"OGDC\": 1}}\n"
              "{\"positions\": [{\"symbol\": \"PPL\", \"qty\": 3}], \"prices\": {\"PPL\": 2.5}}\n"
              "{\"positions\": [tru");
    // One row for each CSV case: a quoted field with a line break and doubled quotes, an empty row
    // that is skipped, a row with too few fields, and one with too many.
    tmp.write(dir + "trades.csv",
              "timestamp,symbol,quantity,note\r\n"
              "t1,OGDC,10,\"multi\nline, \"\"quoted\"\"\"\r\n"
              "\r\n"
              "t2,PPL\r\n"
              "t3,HUBC,5,x,surplus1,surplus2\r\n");
    k.end_session();  // the pointer keeps naming an ended session

    const Json state = hydrator().load_latest_session();
    EXPECT_EQ(state["session_id"], id);
    EXPECT_EQ(state["session_info"]["symbols"], Json::array({"OGDC", "PPL"}));
    EXPECT_EQ(state["equity_history"].dump(),
              R"([{"timestamp":"t1","equity":100,"cash":40.5,"extra":[1]},)"
              R"({"timestamp":"t2","equity":101.25,"cash":41,"positions_value":60}])");
    // Fields stay strings, as "10" shows. Missing ones become null and surplus ones are collected
    // under "_extra", so no row is lost for its length.
    EXPECT_EQ(state["trades"].dump(),
              R"([{"timestamp":"t1","symbol":"OGDC","quantity":"10","note":"multi\nline, \"quoted\""},)"
              R"({"timestamp":"t2","symbol":"PPL","quantity":null,"note":null},)"
              R"({"timestamp":"t3","symbol":"HUBC","quantity":"5","note":"x","_extra":["surplus1","surplus2"]}])");
    const Json& snap = state["snapshot"];
    EXPECT_EQ(snap["bot"].dump(), R"({"id":"bot-1","symbols":["OGDC","PPL"]})");
    EXPECT_EQ(snap["status"], "restored");
    // The totals are those of the last equity record, with numbers as they were written: 41 does
    // not become 41.0.
    EXPECT_EQ(snap["equity"].dump(), "101.25");
    EXPECT_EQ(snap["cash"].dump(), "41");
    EXPECT_EQ(snap["positions_value"].dump(), "60");
    EXPECT_EQ(snap["positions"].dump(), R"([{"symbol":"PPL","qty":3}])");
    EXPECT_EQ(snap["prices"].dump(), R"({"PPL":2.5})");
    EXPECT_EQ(snap["metrics"], Json::object());
    EXPECT_EQ(snap["recent_trades"], Json::array());
    // The last equity record also supplies the time of the snapshot.
    EXPECT_EQ(snap["last_cycle"]["timestamp"], "t2");
    EXPECT_EQ(snap["updated_at"], "t2");
    EXPECT_EQ(snap["equity_history"], state["equity_history"]);
}

TEST_F(HydratorTest, PointerProblemsChooseBetweenTheEmptyStateAndTheFallback) {
    fs::create_directories(bot());
    // Gives the fallback a record of its own, so its result can be told from the empty state.
    tmp.write("logs/bot-1/metrics.jsonl", "{\"timestamp\": \"m1\", \"equity\": 5, \"other\": 1}\n");
    struct Case {
        std::string pointer;
        std::optional<std::string> session_id;  // none: the empty state
    };
    // A pointer that names a session which cannot be found gives the empty state. One that names
    // none, because the id is empty, null or absent or the text is not JSON, gives the fallback.
    const std::vector<Case> cases = {
        {"{\"session_id\": \"20240101_000000_deadbeef\"}", std::nullopt},  // folder missing
        {"{\"session_id\": \"../bot-2\"}", std::nullopt},                  // unsafe: a missing folder
        {"{\"session_id\": \"\"}", "file_telemetry"},
        {"{\"session_id\": null}", "file_telemetry"},
        {"{}", "file_telemetry"},
        {"{not json", "file_telemetry"},
        {"", "file_telemetry"},
    };
    // The folder the unsafe id points to does exist and has a record, so the empty state shows
    // that the path was not followed.
    fs::create_directories(logs() / "bot-2");
    tmp.write("logs/bot-2/equity_history.jsonl", "{\"equity\": 1}\n");
    for (const Case& c : cases) {
        tmp.write("logs/bot-1/active_session.json", c.pointer);
        const Json state = hydrator().load_latest_session();
        if (c.session_id) {
            EXPECT_EQ(state["session_id"], *c.session_id) << c.pointer;
            // The fallback keeps four members of a metrics record: "other" is dropped and the two
            // missing amounts become 0.0.
            EXPECT_EQ(state["equity_history"].dump(),
                      R"([{"timestamp":"m1","equity":5,"cash":0.0,"positions_value":0.0}])");
        } else {
            EXPECT_TRUE(state["session_id"].is_null()) << c.pointer;
            EXPECT_EQ(state["snapshot"]["status"], "no_data") << c.pointer;
        }
    }
}

TEST_F(HydratorTest, TheFallbackReadsTheBotFolderFiles) {
    fs::create_directories(bot());
    tmp.write("logs/bot-1/trades.csv",
              "timestamp,symbol,side,quantity,price\n"
              "t1,OGDC,buy,10,101.5\n"
              "t2,PPL\n");
    tmp.write("logs/bot-1/metrics.jsonl",
              "{\"timestamp\": \"m1\", \"equity\": 5, \"cash\": 1.5, \"positions_value\": 3.5, \"sharpe\": 2}\n"
              "oops\n"
              "{\"equity\": 6.5}\n");
    const Json state = hydrator().load_latest_session();
    EXPECT_EQ(state["session_id"], "file_telemetry");
    // Here the last three members get defaults when the header lacks their columns. A column that
    // the header has but the row does not is null, as in a session.
    EXPECT_EQ(state["trades"].dump(),
              R"([{"timestamp":"t1","symbol":"OGDC","side":"buy","quantity":"10","price":"101.5","pnl_realized":0,)"
              R"("commission":0,"note":""},)"
              R"({"timestamp":"t2","symbol":"PPL","side":null,"quantity":null,"price":null,"pnl_realized":0,)"
              R"("commission":0,"note":""}])");
    EXPECT_EQ(state["equity_history"].dump(),
              R"([{"timestamp":"m1","equity":5,"cash":1.5,"positions_value":3.5},)"
              R"({"timestamp":"","equity":6.5,"cash":0.0,"positions_value":0.0}])");
    // The last record decides even when it is incomplete: it has equity 6.5 but no timestamp, so
    // "updated_at" is empty.
    EXPECT_EQ(state["snapshot"]["equity"].dump(), "6.5");
    EXPECT_EQ(state["snapshot"]["updated_at"], "");
    EXPECT_EQ(state["snapshot"]["bot"]["symbols"], Json::array());
}

TEST_F(HydratorTest, AMalformedCsvDropsASessionsTradesButTheFallbackKeepsItsRows) {
    const std::string huge(kCsvFieldLimit + 1, 'x');
    const std::string at_limit(kCsvFieldLimit, 'y');
    // A field of exactly the limit is accepted in row t2; one character more in row t3 is the
    // fault.
    const std::string csv = "timestamp,symbol\nt1,OGDC\nt2," + at_limit + "\nt3," + huge + "\nt4,PPL\n";
    SessionKeeper k = keeper();
    const std::string id = session(k, 1);
    tmp.write("logs/bot-1/" + id + "/trades.csv", csv);
    tmp.write("logs/bot-1/trades.csv", csv);
    // In a session one faulty row discards all trades, those before it included.
    EXPECT_EQ(hydrator().load_latest_session()["trades"], Json::array());
    // The fallback keeps t1 and t2, read before the fault, and does not go on to t4. It is called
    // directly because load_latest_session() would follow the pointer to the session.
    EXPECT_EQ(hydrator().load_file_telemetry_data()["trades"].size(), 2u);

    // The end of the file inside quotes keeps what was read.
    tmp.write("logs/bot-1/" + id + "/trades.csv", "timestamp,symbol\nt1,\"OG\nDC");
    EXPECT_EQ(hydrator().load_latest_session()["trades"].dump(), R"([{"timestamp":"t1","symbol":"OG\nDC"}])");
}

TEST_F(HydratorTest, AllSessionsAreTheNewestWithEquityRecords) {
    SessionKeeper k = keeper();
    const std::string oldest = session(k, 2);
    const std::string middle = session(k, 1);
    // Both lines must count as one session, or the limits below would cut at the wrong place.
    k.end_session();  // a second registry line for `middle`
    const std::string newest = session(k, 3);
    const auto ids = [](const Json& states) {
        std::vector<std::string> out;
        for (const Json& s : states) out.push_back(s["session_id"]);
        return out;
    };
    const SessionHistoryHydrator h = hydrator();
    EXPECT_EQ(ids(h.load_all_sessions()), (std::vector<std::string>{newest, middle, oldest}));
    // The limit works like the end of a slice over the three sessions: 2 takes the first two, -1
    // leaves out the last, and 0 or -5 leaves nothing.
    EXPECT_EQ(ids(h.load_all_sessions(2)), (std::vector<std::string>{newest, middle}));
    EXPECT_EQ(ids(h.load_all_sessions(0)), std::vector<std::string>{});
    EXPECT_EQ(ids(h.load_all_sessions(-1)), (std::vector<std::string>{newest, middle}));
    EXPECT_EQ(ids(h.load_all_sessions(-5)), std::vector<std::string>{});
    EXPECT_EQ(h.load_all_sessions()[0]["equity_history"].size(), 3u);

    // The newest without equity records: the cut comes first.
    fs::remove(bot() / newest / "equity_history.jsonl");
    // The limit of 2 first selects the newest and the middle one; the newest then drops out for
    // lack of records, and the oldest does not move up.
    EXPECT_EQ(ids(h.load_all_sessions(2)), (std::vector<std::string>{middle}));
    // A listed session whose folder is gone is left out; junk lines are skipped.
    fs::remove_all(bot() / middle);
    // The stream is a temporary, so it is flushed and closed before the next read. The start "9"
    // would sort before the real dates, so a junk entry that was accepted would come first.
    std::ofstream(k.sessions_file(), std::ios::app) << "\n{broken\n{\"start_time\": \"9\"}\n{\"session_id\": \"\"}\n"
                                                    << "{\"session_id\": \"../x\", \"start_time\": \"9\"}\n";
    EXPECT_EQ(ids(h.load_all_sessions()), (std::vector<std::string>{oldest}));
}

TEST_F(HydratorTest, EqualStartTextsOrderByIdAndMissingStartsComeLast) {
    fs::create_directories(bot());
    std::string registry;
    for (const char* line : {R"({"session_id": "a", "start_time": "2024-01-01"})",
                             R"({"session_id": "c", "start_time": "2024-01-01"})", R"({"session_id": "z"})",
                             R"({"session_id": "b", "start_time": "2024-01-02"})"}) {
        registry += std::string(line) + "\n";
    }
    tmp.write("logs/bot-1/sessions.jsonl", registry);
    // An empty object is enough as an equity record to have the session listed.
    for (const char* id : {"a", "b", "c", "z"}) tmp.write(std::string("logs/bot-1/") + id + "/equity_history.jsonl", "{}\n");
    std::vector<std::string> ids;
    for (const Json& s : hydrator().load_all_sessions()) ids.push_back(s["session_id"]);
    // Later starts come first, and equal ones go by descending id, so "c" is before "a". "z" would
    // lead by id but has no start.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a", "z"}));
}

TEST_F(HydratorTest, FaultsThatReachTheCaller) {
    // Without this folder the result would be the empty state and the faulty files would not be
    // read.
    fs::create_directories(bot());
    tmp.write("logs/bot-1/active_session.json", "[1]");
    EXPECT_THROW(hydrator().load_latest_session(), TypeError);
    tmp.write("logs/bot-1/active_session.json", "{\"session_id\": 7}");
    EXPECT_THROW(hydrator().load_latest_session(), TypeError);
    // Text that is not JSON leads to the fallback, but a broken UTF-8 sequence inside it is an
    // error.
    tmp.write("logs/bot-1/active_session.json", "{\"session_id\": \"\xC3\"}");
    EXPECT_THROW(hydrator().load_latest_session(), ValueError);
    // Removed so that the next cases reach the fallback and its files; the pointer would fail
    // first.
    fs::remove(bot() / "active_session.json");

    tmp.write("logs/bot-1/metrics.jsonl", "[1, 2]\n");
    EXPECT_THROW(hydrator().load_latest_session(), TypeError);
    // The good first line does not help: the bad byte in the second fails the whole load.
    tmp.write("logs/bot-1/metrics.jsonl", "{}\n\xFF\n");
    EXPECT_THROW(hydrator().load_latest_session(), ValueError);
    fs::remove(bot() / "metrics.jsonl");
    // A directory under the file's name exists but cannot be read as a file, which is reported and
    // not taken for a missing one.
    fs::create_directory(bot() / "trades.csv");
    EXPECT_THROW(hydrator().load_latest_session(), OSError);
    fs::remove(bot() / "trades.csv");

    tmp.write("logs/bot-1/sessions.jsonl", "5\n");
    EXPECT_THROW(hydrator().load_all_sessions(), TypeError);
    tmp.write("logs/bot-1/sessions.jsonl", "{\"session_id\": [1]}\n");
    EXPECT_THROW(hydrator().load_all_sessions(), TypeError);
    // Each entry is acceptable by itself; the fault is that a text and a number cannot be ordered
    // against each other.
    tmp.write("logs/bot-1/sessions.jsonl",
              "{\"session_id\": \"a\", \"start_time\": \"x\"}\n{\"session_id\": \"b\", \"start_time\": 5}\n");
    EXPECT_THROW(hydrator().load_all_sessions(), TypeError);
    // A bot id that would lead out of the log folder is refused by the constructor, before any
    // load.
    EXPECT_THROW(SessionHistoryHydrator("../up", logs()), ValueError);
}

}  // namespace
}  // namespace norvik::dashboard::history_hydrator
