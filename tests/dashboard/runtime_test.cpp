// The dashboard handle over plain HTTP on 127.0.0.1: the state restored from
// disk, kept current by pushes, the routes, and the server's life.

#include "norvik/dashboard/runtime.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/session_keeper.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::dashboard::runtime {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using trader_core::execution::session_keeper::SessionKeeper;
using ::testing::HasSubstr;
using ::testing::Not;

// The full push of a polling cycle. positions_value is derived, so equity 1000500 and cash 899000
// give 101500, and the one recent trade carries the cycle's own timestamp.
Json cycle_report(const std::string& timestamp, double equity, double cash, Json positions) {
    return Json{{"bot_id", "bot-1"},
                {"timestamp", timestamp},
                {"status", "ok"},
                {"equity", equity},
                {"cash", cash},
                {"positions_value", equity - cash},
                {"metrics", {{"total_return_pct", 0.05}}},
                {"positions", std::move(positions)},
                {"trades", Json::array({{{"id", 1}, {"symbol", "OGDC"}}})},
                {"prices", {{"OGDC", 101.5}}},
                {"batches", Json::array({{{"symbol", "OGDC"}}, {{"symbol", "HBL"}}})},
                {"total_fees", 12.5},
                {"avg_slippage_bps", 3.0},
                {"recent_trades", Json::array({{{"timestamp", timestamp}, {"symbol", "OGDC"}, {"side", "BUY"},
                                                {"quantity", 100}, {"price", 101.0}, {"pnl_realized", 0.0}}})},
                {"initial_cash", 1000000.0}};
}

// Value and profit follow from the arguments: 1000 shares bought at 100 and marked at 101.5 are
// worth 101500 with 1500 unrealized.
Json position(const std::string& symbol, double qty, double avg, double mark) {
    return Json{{"symbol", symbol},           {"qty", qty},
                {"avg_cost", avg},            {"current_price", mark},
                {"market_value", qty * mark}, {"unrealized_pnl", (mark - avg) * qty}};
}

// Keeper and handle share one bot id and one log directory inside the test's temporary directory,
// so a dashboard started here restores what the keeper and the helpers wrote there.
class DashboardTest : public norvik::testing::TempDirTest {
protected:
    // Moves only when a test advances it. The keeper gets it; the dashboard options do not.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(DateTime::utc(2024, 1, 2, 9, 30));
    utils::logger::LogCapture capture;

    fs::path logs() const { return tmp / "logs"; }

    // Port 0 lets the system choose a free port, so tests do not collide. The real port is known
    // only after start(), through bound_port().
    DashboardOptions options() const {
        return DashboardOptions{.bot_id = "bot-1", .symbols = {"OGDC", "HBL"}, .port = 0, .log_dir = logs()};
    }

    SessionKeeper keeper() { return SessionKeeper("bot-1", logs(), {.clock = clock}); }

    // A session left by an earlier run: `points` equity records and one
    // positions snapshot.
    std::string earlier_session(SessionKeeper& k, int points) {
        // The session must be opened first, because its id names the directory that the two files
        // go into.
        const std::string id = k.start_session("paper-live", 1000000.0, {"OGDC"}).session_id;
        std::string lines;
        for (int i = 0; i < points; ++i) {
            // The loop index is the last digit of the minute, so `points` can be at most 10 for
            // the timestamps to stay well formed.
            lines += core::json::dump_line(Json{{"timestamp", "2024-01-02T09:3" + std::to_string(i) + ":00+05:00"},
                                                {"equity", 1000000.0 + i},
                                                {"cash", 900000.0},
                                                {"positions_value", 100000.0 + i},
                                                {"status", "ok"}}) +
                     "\n";
        }
        // Written straight into the session's directory, so the tests know each record exactly:
        // the last of three points has equity 1000002.
        tmp.write("logs/bot-1/" + id + "/equity_history.jsonl", lines);
        tmp.write("logs/bot-1/" + id + "/positions_snapshot.jsonl",
                  core::json::dump_line(Json{{"timestamp", "t"},
                                             {"positions", Json::array({position("OGDC", 1000, 100.0, 100.0)})},
                                             {"prices", {{"OGDC", 100.0}}}}) +
                      "\n");
        // Gives the next session from the same keeper a later start, which the newest-first order
        // of the session list needs.
        clock->advance(std::chrono::minutes(1));
        return id;
    }

    // Uses a fresh client for each call. The result is empty when no answer came, so callers check
    // it before they read it.
    static httplib::Result get(const DashboardHandle& handle, const std::string& path,
                               const httplib::Headers& headers = {}) {
        httplib::Client client("127.0.0.1", handle.bound_port());
        // Short timeouts turn a server that does not answer into a failed test instead of a
        // hanging one.
        client.set_connection_timeout(1);
        client.set_read_timeout(1);
        return client.Get(path, headers);
    }

    // Throws instead of reading a missing or failed answer, which ends the calling test as a
    // failure. The state has passed through JSON text here, unlike the one from handle->state().
    static Json state_over_http(const DashboardHandle& handle) {
        auto answer = get(handle, "/api/state");
        if (!answer || answer->status != 200) throw std::runtime_error("no state");
        return core::json::parse(answer->body);
    }
};

// The earlier session has to be on disk before start(), which is when the handle restores it. The
// pushes afterwards change the state in memory, and each read must show the latest one.
TEST_F(DashboardTest, StartRestoresTheLatestSessionAndPushesKeepItCurrent) {
    SessionKeeper k = keeper();
    earlier_session(k, 3);
    auto handle = DashboardHandle::create(options());
    // The argument says whether to open a browser, so the tests pass false.
    handle->start(false);
    ASSERT_GT(handle->bound_port(), 0);

    Json state = state_over_http(*handle);
    EXPECT_EQ(state["bot"], (Json{{"id", "bot-1"}, {"symbols", {"OGDC", "HBL"}}}));
    EXPECT_EQ(state["status"], "restored");
    ASSERT_EQ(state["equity_history"].size(), 3u);
    // The restored equity is that of the last history record: points 0, 1 and 2 end at 1000000 +
    // 2.
    EXPECT_EQ(state["equity"], 1000002.0);
    EXPECT_EQ(state["positions"][0]["symbol"], "OGDC");
    // The restored history does not fill the curve; that arrives only with a revaluation.
    EXPECT_EQ(state["equity_curve"], Json::array());

    handle->publish(cycle_report("2024-01-02T10:00:00+05:00", 1000500.0, 899000.0,
                                 Json::array({position("OGDC", 1000, 100.0, 101.5)})));
    state = state_over_http(*handle);
    // The report's own status replaces "restored".
    EXPECT_EQ(state["status"], "ok");
    EXPECT_EQ(state["equity"], 1000500.0);
    EXPECT_EQ(state["cash"], 899000.0);
    EXPECT_EQ(state["positions"][0]["current_price"], 101.5);
    EXPECT_EQ(state["prices"], (Json{{"OGDC", 101.5}}));
    EXPECT_EQ(state["metrics"], (Json{{"total_return_pct", 0.05}}));
    EXPECT_EQ(state["recent_trades"].size(), 1u);
    EXPECT_EQ(state["updated_at"], "2024-01-02T10:00:00+05:00");
    // What belongs to the cycle itself is grouped under last_cycle, next to the account figures,
    // which stay at the top level.
    EXPECT_EQ(state["last_cycle"], (Json{{"timestamp", "2024-01-02T10:00:00+05:00"},
                                         {"trades", Json::array({{{"id", 1}, {"symbol", "OGDC"}}})},
                                         {"batches", Json::array({{{"symbol", "OGDC"}}, {{"symbol", "HBL"}}})},
                                         {"total_fees", 12.5},
                                         {"avg_slippage_bps", 3.0}}));
    ASSERT_EQ(state["equity_history"].size(), 4u);
    // The cycle is added after the three restored points, cut down to seven keys; trades, prices
    // and positions are left out. Its positions_value is 1000500 - 899000 = 101500.
    EXPECT_EQ(state["equity_history"][3], (Json{{"timestamp", "2024-01-02T10:00:00+05:00"},
                                                {"equity", 1000500.0},
                                                {"cash", 899000.0},
                                                {"positions_value", 101500.0},
                                                {"status", "ok"},
                                                {"total_fees", 12.5},
                                                {"avg_slippage_bps", 3.0}}));

    // A revaluation moves the figures and the curve, never the history.
    const Json curve = Json::array({{{"timestamp", "2024-01-02T10:01:00+05:00"}, {"equity", 1000700.0}}});
    // The type key tells this message from a cycle report. Its later timestamp shows in updated_at
    // below, while the status stays "ok".
    handle->publish(Json{{"timestamp", "2024-01-02T10:01:00+05:00"},
                         {"type", "revaluation"},
                         {"bot_id", "bot-1"},
                         {"equity", 1000700.0},
                         {"cash", 899000.0},
                         {"positions_value", 101700.0},
                         {"positions", Json::array({position("OGDC", 1000, 100.0, 101.7)})},
                         {"equity_curve", curve},
                         {"metrics", Json::object()}});
    // Kinds the page does not show, and what is no message at all, change nothing.
    handle->publish(Json{{"type", "intraday"}, {"symbol", "OGDC"}, {"points", Json::array()}});
    // A message must be a JSON object; an array or a bare string has to be ignored without
    // throwing.
    handle->publish(Json::array({1, 2}));
    handle->publish(Json("text"));
    state = state_over_http(*handle);
    EXPECT_EQ(state["equity"], 1000700.0);
    EXPECT_EQ(state["positions_value"], 101700.0);
    EXPECT_EQ(state["positions"][0]["current_price"], 101.7);
    EXPECT_EQ(state["equity_curve"], curve);
    // Still the revaluation's time, so the three ignored messages did not count as updates.
    EXPECT_EQ(state["updated_at"], "2024-01-02T10:01:00+05:00");
    EXPECT_EQ(state["status"], "ok");
    EXPECT_EQ(state["equity_history"].size(), 4u);
    // Reading in the process and reading over HTTP must give the same state.
    EXPECT_EQ(state, handle->state());
    handle->close();
}

// Neither start() nor a server is needed for pushes to be kept and read back.
TEST_F(DashboardTest, TheEquityHistoryKeepsTheNewestPoints) {
    auto handle = DashboardHandle::create(options());
    const auto push = handle->publisher();
    // Three pushes more than the limit, numbered from 0: the points 0, 1 and 2 fall out, so "3" is
    // the oldest left and limit + 2 the newest. A push without a type adds a history point.
    for (std::size_t i = 0; i < kEquityHistoryLimit + 3; ++i) {
        push(Json{{"timestamp", std::to_string(i)}, {"equity", static_cast<double>(i)}});
    }
    const Json history = handle->state()["equity_history"];
    ASSERT_EQ(history.size(), kEquityHistoryLimit);
    EXPECT_EQ(history.front()["timestamp"], "3");
    EXPECT_EQ(history.back()["timestamp"], std::to_string(kEquityHistoryLimit + 2));
}

TEST_F(DashboardTest, SessionsListTheRegistrysNewestWithTheirEquity) {
    SessionKeeper k = keeper();
    // Created in this order, with the clock moved on in between, so `second` is the newer one and
    // must be listed first.
    const std::string first = earlier_session(k, 2);
    const std::string second = earlier_session(k, 1);
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    auto answer = get(*handle, "/api/sessions");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    const Json sessions = core::json::parse(answer->body);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["session_id"], second);
    EXPECT_EQ(sessions[1]["session_id"], first);
    // Each entry brings its own session's history: two points here, not the one of the newer
    // session.
    EXPECT_EQ(sessions[1]["equity_history"].size(), 2u);
}

TEST_F(DashboardTest, RoutesMethodsAndHosts) {
    DashboardOptions o = options();
    // Set before create(), because the log lines checked at the end include plain successful
    // requests.
    o.log_level = "DEBUG";
    auto handle = DashboardHandle::create(o);
    handle->start(false);
    httplib::Client client("127.0.0.1", handle->bound_port());
    client.set_connection_timeout(1);
    client.set_read_timeout(1);

    // The query must neither change the route nor reach the log, where the token is looked for
    // after close().
    auto page = client.Get("/?token=tok-5521");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(page->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_THAT(page->body, HasSubstr("/api/state"));
    // Served from memory: nothing to fetch from anywhere else (the one
    // absolute URL is the SVG namespace name), and the page never reads its
    // own address (where a query would be).
    for (const char* outside : {"src=", "href=", "url(", "@import", "https://", "location"}) {
        // Each piece of text here would let the page load something from elsewhere or read its own
        // address, so none may occur in the markup or the script.
        EXPECT_THAT(page->body, Not(HasSubstr(outside))) << outside;
    }
    std::string rest = page->body;
    // The namespace name is 26 characters long. Each pass removes one occurrence and searches
    // again, so whatever plain HTTP address is left must be a real one.
    for (std::size_t at; (at = rest.find("http://www.w3.org/2000/svg")) != std::string::npos;) rest.erase(at, 26);
    EXPECT_THAT(rest, Not(HasSubstr("http://")));

    auto head = client.Head("/api/state");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // A HEAD answer has no body but still states the length a GET would have, so zero would be
    // wrong.
    EXPECT_NE(head->get_header_value("Content-Length"), "0");

    auto post = client.Post("/api/state", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    // The path exists and only the method is refused, so the answer is 405 with the permitted
    // methods and not the 404 of an unknown path.
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");

    auto missing = client.Get("/api/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // A page of another site reaching us through its own name for 127.0.0.1.
    auto rebound = client.Get("/api/state", {{"Host", "evil.example:80"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 400);
    // Only the name is judged, not the port: a Host of localhost with port 1 passes although the
    // server listens on another one.
    for (const char* host : {"localhost:1", "127.0.0.1", "[::1]:8787"}) {
        auto ok = client.Get("/api/state", {{"Host", host}});
        ASSERT_TRUE(ok) << host;
        EXPECT_EQ(ok->status, 200) << host;
    }

    // Closed before the log is read, because a client can have its answer before the server has
    // written the line for that request.
    handle->close();
    const auto lines = capture.texts_of(std::string(kLoggerName));
    // The logged path ends before the query: the request was made with a token, and the line shows
    // only "/".
    EXPECT_THAT(lines, ::testing::Contains("GET / 200"));
    EXPECT_THAT(lines, ::testing::Contains("POST /api/state 405"));
    EXPECT_THAT(lines, ::testing::Contains("GET /api/state 400"));
    // Looks through all captured lines, not just those of the dashboard's logger.
    EXPECT_FALSE(capture.contains("tok-5521"));
}

// Goes through the handle's whole life: created, started twice, closed twice, pushed to while
// closed, and started again.
TEST_F(DashboardTest, StartIsIdempotentAndAClosedHandleStartsAgain) {
    auto handle = DashboardHandle::create(options());
    handle->mark_owned(true);
    EXPECT_TRUE(handle->owned());
    // Before the first start there is no port and no address to report; close() brings the port
    // back to 0 as well.
    EXPECT_EQ(handle->bound_port(), 0);
    EXPECT_EQ(handle->url(), "");
    handle->start(false);
    // Kept in a local because close() resets bound_port(), and the old port is tried again below.
    const int port = handle->bound_port();
    handle->start(true);  // already running: nothing happens, no browser either
    EXPECT_EQ(handle->bound_port(), port);
    EXPECT_EQ(handle->url(), "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_TRUE(handle->running());

    handle->close();
    // A second close must do nothing, so callers need not track whether the handle is already
    // closed.
    handle->close();
    EXPECT_FALSE(handle->running());
    EXPECT_EQ(handle->bound_port(), 0);
    httplib::Client gone("127.0.0.1", port);
    gone.set_connection_timeout(1);
    // The listening socket has to be gone, not just the running flag: a connection to the old port
    // gets no answer.
    EXPECT_FALSE(gone.Get("/api/state"));

    // Publishing after close still updates the state; a new start serves it
    // again, restored afresh from disk (nothing there) and then pushed.
    handle->publish(cycle_report("2024-01-02T10:00:00+05:00", 1000500.0, 899000.0, Json::array()));
    // Reading the state does not need a running server.
    EXPECT_EQ(handle->state()["equity"], 1000500.0);
    handle->mark_owned(false);
    EXPECT_FALSE(handle->owned());
    handle->start(false);
    handle->publish(cycle_report("2024-01-02T10:15:00+05:00", 1000600.0, 899000.0, Json::array()));
    const Json state = state_over_http(*handle);
    EXPECT_EQ(state["equity"], 1000600.0);
    // One point and not two: the start dropped the 10:00 report pushed while closed, and only the
    // 10:15 report came after it.
    EXPECT_EQ(state["equity_history"].size(), 1u);
}

TEST_F(DashboardTest, ABusyPortIsAnOSErrorAndTheHandleStaysUsable) {
    auto first = DashboardHandle::create(options());
    first->start(false);
    DashboardOptions o = options();
    // Unlike port 0, a fixed port can be taken, and here the first handle holds it.
    o.port = first->bound_port();
    auto second = DashboardHandle::create(o);
    try {
        second->start(false);
        // Reached only when start() did not throw. FAIL() also returns from the test, so nothing
        // below runs on a wrongly bound port.
        FAIL() << "a busy port was bound twice";
    } catch (const OSError& e) {
        // Only the part before the system's own words is compared here.
        EXPECT_THAT(e.what(), ::testing::StartsWith("Cannot serve the dashboard on 127.0.0.1:" +
                                                    std::to_string(o.port) + ": "));
    }
    // The failed start leaves the handle stopped but whole: once the first handle lets go of the
    // port, the same object starts on it.
    EXPECT_FALSE(second->running());
    first->close();
    second->start(false);
    EXPECT_EQ(second->bound_port(), o.port);
}

// Bad options are refused in create(), before anything is started or bound. Each case changes one
// option of a valid set, so the error can come only from that one.
TEST_F(DashboardTest, CreateRefusesBadOptions) {
    DashboardOptions unsafe = options();
    // The bot id becomes a directory name under the log directory, so one that climbs out of it
    // with ".." is refused.
    unsafe.bot_id = "../bot";
    EXPECT_THROW(DashboardHandle::create(unsafe), ValueError);
    DashboardOptions port = options();
    port.port = 70000;
    EXPECT_ERROR(DashboardHandle::create(port), ValueError, "Dashboard port must be within 0..65535, got 70000");
    DashboardOptions host = options();
    // A host made only of blanks counts as empty.
    host.host = " ";
    EXPECT_ERROR(DashboardHandle::create(host), ValueError, "Dashboard host must not be empty");
    DashboardOptions level = options();
    level.log_level = "loud";
    EXPECT_ERROR(DashboardHandle::create(level), ValueError, "Unknown dashboard log level: loud");
    // A refused create() must leave nothing on disk, not even the log directory.
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(DashboardTest, AnUnreadableHistoryStartsEmptyWithAWarning) {
    SessionKeeper k = keeper();
    const std::string id = earlier_session(k, 1);
    // Replaces the good record. The byte 0xff occurs nowhere in valid UTF-8, so the file cannot be
    // read as text.
    tmp.write("logs/bot-1/" + id + "/equity_history.jsonl", std::string("\xff\xfe not utf-8\n"));
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    const Json state = state_over_http(*handle);
    // The start goes through in spite of the bad file, and the state looks as if no session had
    // been found.
    EXPECT_EQ(state["status"], "no_data");
    EXPECT_EQ(state["equity_history"], Json::array());
    // The symbols come from the options, so they are there even when nothing could be restored.
    EXPECT_EQ(state["bot"]["symbols"], (Json{"OGDC", "HBL"}));
    EXPECT_TRUE(capture.contains("Dashboard history could not be read, starting empty: "));
}

// Four threads push while this one reads over HTTP, so the state is changed and read at the same
// time.
TEST_F(DashboardTest, PushesFromManyThreadsWhileThePageReads) {
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t) {
        // Each thread owns its publisher and its number by value, since the loop variable moves on
        // while the threads run.
        pushers.emplace_back([push = handle->publisher(), t] {
            for (int i = 0; i < 50; ++i) {
                push(Json{{"timestamp", std::to_string(t) + "-" + std::to_string(i)}, {"equity", 1.0 * i}});
            }
        });
    }
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(state_over_http(*handle)["equity_history"].is_array());
    // Joined before the last count, so every push has returned by then.
    for (std::thread& p : pushers) p.join();
    // 4 threads times 50 pushes: none may be lost. This needs an equity history limit of at least
    // 200, or the oldest points would be cut.
    EXPECT_EQ(state_over_http(*handle)["equity_history"].size(), 200u);
}

// ---- A bar-close run: no cycle reports -------------------------------------------

// One line of the trading logger's trades stream.
std::string trade_line(const std::string& timestamp, const std::string& side, double quantity, double price) {
    // The stream names the profit realized_pnl while the dashboard's state calls it pnl_realized,
    // so these lines also test the renaming. The line break at the end matters: without it the
    // reader takes the line as unfinished.
    return core::json::dump_line(Json{{"timestamp", timestamp},
                                      {"symbol", "OGDC"},
                                      {"side", side},
                                      {"quantity", quantity},
                                      {"price", price},
                                      {"cost", quantity * price},
                                      {"commission", 1.5},
                                      {"realized_pnl", side == "SELL" ? 12.5 : 0.0},
                                      {"equity_after", 1000000.0}}) +
           "\n";
}

// Carries no status, and its curve is a single point at its own time. Calling it again with the
// same arguments rebuilds the expected curve.
Json revaluation(const std::string& timestamp, double equity) {
    return Json{{"timestamp", timestamp}, {"type", "revaluation"}, {"bot_id", "bot-1"},
                {"equity", equity},       {"cash", 900000.0},      {"positions_value", equity - 900000.0},
                {"positions", Json::array()}, {"equity_curve", Json::array({{{"timestamp", timestamp}, {"equity", equity}}})},
                {"metrics", Json::object()}};
}

// Adds the trades stream, which a test extends while the dashboard runs. Nothing is pushed for
// these fills; the handle finds them when its state is read.
class DashboardLiveTest : public DashboardTest {
protected:
    fs::path stream() const { return logs() / "streams" / "bot-1" / "trades.jsonl"; }
    void append(const std::string& text) const {
        fs::create_directories(stream().parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next read. Binary mode keeps the line ends as written.
        std::ofstream(stream(), std::ios::app | std::ios::binary) << text;
    }
    // Turns each recent trade into "timestamp side", so one comparison checks which fills are
    // listed and in what order.
    static Json sides(const Json& state) {
        Json out = Json::array();
        for (const Json& t : state["recent_trades"]) out.push_back(t["timestamp"].get<std::string>() + " " + t["side"].get<std::string>());
        return out;
    }
};

TEST_F(DashboardLiveTest, TheRunsFillsComeFromTheTradesStreamAsTheyAreAppended) {
    // Written before start(), so it is not a fill of this run: it must neither be listed nor
    // change the status.
    append(trade_line("2024-01-01T10:00:00+05:00", "BUY", 5, 99.0));  // an earlier run's
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    EXPECT_EQ(state_over_http(*handle)["status"], "no_data");

    append(trade_line("2024-01-02T10:00:00+05:00", "BUY", 100, 101.0));
    Json state = state_over_http(*handle);
    // The fill alone turns "no_data" into "live", although nothing has been published.
    EXPECT_EQ(state["status"], "live");
    EXPECT_EQ(state["run_trades"], 1);
    // Six keys are taken over from the stream's line; cost, commission and equity_after are
    // dropped.
    EXPECT_EQ(state["recent_trades"], (Json::array({{{"timestamp", "2024-01-02T10:00:00+05:00"},
                                                     {"symbol", "OGDC"},
                                                     {"side", "BUY"},
                                                     {"quantity", 100.0},
                                                     {"price", 101.0},
                                                     {"pnl_realized", 0.0}}})));

    // A line still being written waits for its end; what is no JSON object is skipped.
    const std::string sell = trade_line("2024-01-02T10:15:00+05:00", "SELL", 100, 102.0);
    // Two whole lines that are no objects, then the first 20 characters of a fill without its line
    // end. Only the earlier fill may show.
    append("not json\n[1]\n" + sell.substr(0, 20));
    EXPECT_EQ(sides(handle->state()), (Json{"2024-01-02T10:00:00+05:00 BUY"}));
    // Completes the line begun above. The reader has to join both pieces and add the fill exactly
    // once.
    append(sell.substr(20));
    state = handle->state();
    EXPECT_EQ(sides(state), (Json{"2024-01-02T10:00:00+05:00 BUY", "2024-01-02T10:15:00+05:00 SELL"}));
    EXPECT_EQ(state["recent_trades"][1]["pnl_realized"], 12.5);
    // The skipped lines are not counted: two fills, not four.
    EXPECT_EQ(state["run_trades"], 2);

    // A file started afresh is read from its start.
    fs::remove(stream());
    append(trade_line("2024-01-02T10:30:00+05:00", "BUY", 10, 103.0));
    // The new file is read from its first line, but the run's count goes on from 2 instead of
    // starting again.
    EXPECT_EQ(handle->state()["run_trades"], 3);

    // A new start follows only what comes after it.
    handle->close();
    handle->start(false);
    state = handle->state();
    // The fill already in the file belongs to the time before this start, so the count is 0 and
    // the list is built anew.
    EXPECT_EQ(state["run_trades"], 0);
    EXPECT_EQ(state["status"], "no_data");
    append(trade_line("2024-01-02T10:45:00+05:00", "SELL", 10, 104.0));
    EXPECT_EQ(sides(handle->state()), (Json{"2024-01-02T10:45:00+05:00 SELL"}));
}

// Follows the status through both kinds of run: "running" from the first sync, "live" from a
// revaluation, and then the cycle's own status, which later revaluations and fills leave alone.
TEST_F(DashboardLiveTest, RevaluationsAndFillsSayLiveUntilAPollingCycleIsReported) {
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    // The initial portfolio sync comes on either road.
    handle->publish(Json{{"timestamp", "2024-01-02T09:30:00+05:00"}, {"status", "running"}, {"equity", 1000000.0}});
    EXPECT_EQ(handle->state()["status"], "running");
    handle->publish(revaluation("2024-01-02T09:31:00+05:00", 1000100.0));
    EXPECT_EQ(handle->state()["status"], "live");

    // A polling cycle's report holds the fills it made: they are not added twice.
    append(trade_line("2024-01-02T09:45:00+05:00", "BUY", 100, 101.0));
    // The fill is on the stream before the report that also lists it is published, so the handle
    // meets the same trade twice.
    Json report = cycle_report("2024-01-02T09:45:00+05:00", 1000200.0, 889900.0, Json::array());
    report["recent_trades"] = Json::array({{{"timestamp", "2024-01-02T09:45:00+05:00"}, {"symbol", "OGDC"},
                                            {"side", "BUY"}, {"quantity", 100}, {"price", 101.0},
                                            {"pnl_realized", 0.0}}});
    handle->publish(report);
    Json state = handle->state();
    EXPECT_EQ(state["status"], "ok");
    // The list equals the report's, with no second copy from the stream, while the run's count
    // still includes the fill once.
    EXPECT_EQ(state["recent_trades"], report["recent_trades"]);
    EXPECT_EQ(state["run_trades"], 1);
    handle->publish(revaluation("2024-01-02T09:46:00+05:00", 1000300.0));
    append(trade_line("2024-01-02T10:00:00+05:00", "SELL", 100, 102.0));
    state = handle->state();
    // The same kind of message that gave "live" above does not replace the status of a reported
    // cycle.
    EXPECT_EQ(state["status"], "ok");
    // A fill that comes after the report is added behind the report's own trades.
    EXPECT_EQ(sides(state), (Json{"2024-01-02T09:45:00+05:00 BUY", "2024-01-02T10:00:00+05:00 SELL"}));
}

TEST_F(DashboardLiveTest, AStateSourceIsReadAgainAtEveryReadAndThePushesStandInWhenItFails) {
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    handle->publish(revaluation("2024-01-02T09:31:00+05:00", 1000100.0));

    // Counts only the reads that succeed, and the figures are built from it, so each expected
    // value tells which read it came from.
    int reads = 0;
    bool failing = false;
    const Json run_curve = Json::array({{{"timestamp", "2024-01-02T09:30:00+05:00"}, {"equity", 1000000.0}},
                                        {{"timestamp", "2024-01-02T12:30:00+05:00"}, {"equity", 1000400.0}}});
    // The function refers to locals that are destroyed before the handle, so it is taken out again
    // before the test ends.
    handle->set_state_source([&] {
        // Thrown before the counter moves, so failed reads leave no mark in later figures.
        if (failing) throw RuntimeError("database is locked");
        ++reads;
        return Json{{"equity", 1000000.0 + reads},
                    {"cash", 899000.0},
                    {"positions_value", 101000.0 + reads},
                    {"positions", Json::array({position("OGDC", 1000, 100.0, 101.0)})},
                    {"equity_curve", run_curve},
                    {"status", "ignored"}};
    });
    Json state = handle->state();
    // The source wins over the push: 1000000 + 1 from the first read, not the published 1000100.
    EXPECT_EQ(state["equity"], 1000001.0);
    EXPECT_EQ(state["cash"], 899000.0);
    EXPECT_EQ(state["positions"][0]["qty"], 1000);
    EXPECT_EQ(state["equity_curve"], run_curve);
    EXPECT_EQ(state["status"], "live") << "only the books' keys are taken from the source";
    // Read again for each read, over HTTP too: never a figure of an earlier read.
    EXPECT_EQ(state_over_http(*handle)["equity"], 1000002.0);
    // The third read, so 101000 + 3; the one over HTTP was the second.
    EXPECT_EQ(handle->state()["positions_value"], 101003.0);

    // A failing source: the pushed figures, one warning however many reads.
    failing = true;
    for (int i = 0; i < 3; ++i) {
        state = handle->state();
        EXPECT_EQ(state["equity"], 1000100.0);
        // The curve falls back together with the figures, so the two never come from different
        // origins.
        EXPECT_EQ(state["equity_curve"], revaluation("2024-01-02T09:31:00+05:00", 1000100.0)["equity_curve"]);
    }
    int warnings = 0;
    for (const std::string& line : capture.texts()) {
        if (line.find("database is locked") != std::string::npos) ++warnings;
    }
    // Three failed reads, one line: the page reads the state again and again, and a warning each
    // time would flood the log.
    EXPECT_EQ(warnings, 1);
    failing = false;
    // The source is asked again after a failure without being set anew. This is the fourth
    // successful read, hence 1000004.
    EXPECT_EQ(handle->state()["equity"], 1000004.0);

    // Removed: the pushes alone again.
    handle->set_state_source({});
    EXPECT_EQ(handle->state()["equity"], 1000100.0);
    // Still 4: once removed, the source is not called for the last read.
    EXPECT_EQ(reads, 4);
}

// The state carries a map from each raw time text to its display text, so a reader looks a time up
// exactly as it stands in the other fields.
TEST_F(DashboardLiveTest, EveryTimeTextIsMappedToTheExchangesWallClockToTheSecond) {
    // Fills from before the start are not listed, so this time must be absent from the map.
    append(trade_line("2024-01-02T05:00:00.123456+00:00", "BUY", 100, 101.0));  // the stream writes UTC
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    append(trade_line("2024-01-02T05:07:09.999999+00:00", "SELL", 100, 102.0));
    handle->publish(revaluation("2024-01-02T10:08:00+05:00", 1000100.0));
    // Compared as a whole, so an extra entry fails too. 05:07:09 UTC becomes 10:07:09, with the
    // fraction cut off and not rounded up.
    EXPECT_EQ(handle->state()["time_text"], (Json{{"2024-01-02T05:07:09.999999+00:00", "2024-01-02 10:07:09"},
                                                  {"2024-01-02T10:08:00+05:00", "2024-01-02 10:08:00"}}))
        << "the streamed fill and the revaluation's time (updated)";
    Json report = cycle_report("2024-01-02T10:15:00.5+05:00", 1000200.0, 889900.0, Json::array());
    report["recent_trades"].push_back(Json{{"timestamp", "not a time"}, {"symbol", "OGDC"}});
    // The report's trades replace the listed ones, so the streamed fill's time leaves the map with
    // it.
    handle->publish(report);

    const Json state = state_over_http(*handle);
    // The offset is given in minutes: 5 hours are 300.
    EXPECT_EQ(state["time_zone"],
              (Json{{"name", "Asia/Karachi"}, {"utc_offset_minutes", 300}, {"label", "Asia/Karachi (UTC+05:00)"}}));
    EXPECT_EQ(state["time_text"], (Json{{"2024-01-02T10:15:00.5+05:00", "2024-01-02 10:15:00"}}))
        << "the cycle's time (updated, last cycle, trade, history point) once; no text for what is no time, "
           "none for the curve's points (drawn, never listed)";

    // The fill taken from the stream after the cycle report is mapped too.
    append(trade_line("2024-01-02T05:20:00.000001Z", "BUY", 5, 103.0));
    // Looked up by the raw text with its "Z" ending: 05:20 UTC is 10:20 on the exchange's clock.
    EXPECT_EQ(handle->state()["time_text"]["2024-01-02T05:20:00.000001Z"], "2024-01-02 10:20:00");
}

TEST_F(DashboardLiveTest, TheOpenSessionIsListedFirstAndMarkedCurrent) {
    SessionKeeper k = keeper();
    const std::string earlier = earlier_session(k, 2);
    // Ended before the dashboard looks, so a session exists on disk but none is open.
    k.end_session();
    auto handle = DashboardHandle::create(options());
    handle->start(false);
    EXPECT_EQ(handle->state()["current_session"], nullptr);  // the pointer's session has ended

    // A bar-close run's session: no equity record, so the registry's list lacks it.
    const std::string open = k.start_session("paper-live", 1000000.0, {"OGDC"}).session_id;
    // Opened after start(), so the current session must be looked up at the read and not
    // remembered from the start.
    EXPECT_EQ(state_over_http(*handle)["current_session"], open);
    auto answer = get(*handle, "/api/sessions");
    ASSERT_TRUE(answer);
    Json sessions = core::json::parse(answer->body);
    // The open session is put in front of the registry's one entry, which makes two.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["session_id"], open);
    EXPECT_EQ(sessions[0]["current"], true);
    EXPECT_EQ(sessions[1]["session_id"], earlier);
    // Other sessions lack the key altogether instead of holding false.
    EXPECT_FALSE(sessions[1].contains("current"));

    // Once it has equity records it keeps its place in the list, still marked.
    tmp.write("logs/bot-1/" + open + "/equity_history.jsonl",
              core::json::dump_line(Json{{"timestamp", "2024-01-02T11:00:00+05:00"}, {"equity", 1.0}}) + "\n");
    sessions = core::json::parse(get(*handle, "/api/sessions")->body);
    // Now the registry lists the open session too, and it must not appear a second time.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["session_id"], open);
    EXPECT_EQ(sessions[0]["current"], true);
    k.end_session();
    sessions = core::json::parse(get(*handle, "/api/sessions")->body);
    // After the end the session stays in the list because of its record, but loses the mark.
    EXPECT_FALSE(sessions[0].contains("current"));
    EXPECT_EQ(handle->state()["current_session"], nullptr);
}

TEST_F(DashboardTest, TheAddressIsPrintedOnceEachTimeItBinds) {
    auto handle = DashboardHandle::create(options());  // level "warning"
    handle->start(false);
    handle->start(false);
    const std::string line = "Dashboard running at " + handle->url();
    // Two start() calls, one line: only the first one bound a port.
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName), (std::vector<std::string>{line}));
    handle->close();
    handle->start(false);
    // The new start may get another port, so the address is read again for the second line.
    EXPECT_EQ(capture.texts_of(utils::logger::kLogLineName),
              (std::vector<std::string>{line, "Dashboard running at " + handle->url()}));
}

TEST_F(DashboardTest, ABindFailureNamesHostAndPortInTheSystemsWords) {
    auto first = DashboardHandle::create(options());
    // Stays open through the whole loop, or the first case would find the port free.
    first->start(false);
    const int port = first->bound_port();
    struct Case {
        std::string host;
        std::string message;  // empty: only the start is known
        std::string start;
    };
    // Three ways to fail: a port in use, a name that cannot be resolved, and an address this
    // machine does not have. The wording of a failed name lookup varies between systems, so only
    // its start is compared.
    const std::vector<Case> cases = {
        {"127.0.0.1", "Cannot serve the dashboard on 127.0.0.1:" + std::to_string(port) + ": Address already in use", ""},
        {"name.that-does-not-resolve.invalid", "",
         "Cannot serve the dashboard on name.that-does-not-resolve.invalid:" + std::to_string(port) + ": "},
        {"192.0.2.1", "Cannot serve the dashboard on 192.0.2.1:" + std::to_string(port) + ": Cannot assign requested address", ""},
    };
    for (const Case& c : cases) {
        DashboardOptions o = options();
        o.host = c.host;
        o.port = port;
        auto second = DashboardHandle::create(o);
        try {
            second->start(false);
            // Unlike FAIL(), this does not return, so the remaining hosts are still tried.
            ADD_FAILURE() << c.host << " was bound";
        } catch (const OSError& e) {
            const std::string what = e.what();
            if (!c.message.empty()) {
                EXPECT_EQ(what, c.message);
            }
            EXPECT_THAT(what, ::testing::StartsWith(c.start));
            // Error texts of libraries can carry source paths, function names and error
            // categories. The message may hold only the host, the port and the system's words.
            for (const char* library : {"/usr/include", ".hpp", " in function ", "[system:"}) {
                EXPECT_THAT(what, Not(HasSubstr(library))) << c.host;
            }
        }
    }
}

}  // namespace
}  // namespace norvik::dashboard::runtime
