// Text from the stream that a terminal would act on (escape sequences,
// control characters, bytes that are no UTF-8) through every line of the
// feed and its shard that quotes it: the console gets none of it raw, and
// the line shows the rest readably.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bar_stream_feed_support.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/data/bar_stream_feed_shard.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/hostile_text.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using norvik::testing::HostileText;
using norvik::testing::hostile_texts;
using norvik::testing::raw_control_in;
using ::testing::Contains;
using ::testing::StartsWith;
using utils::logger::LogCapture;
using utils::logger::ScopedConsole;
using namespace test;

// Logger name that both the feed's and the shard's lines are filtered by.
constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";

// The console (standard error, where module loggers write) and every line
// the channels emit, for one scope.
struct CapturedConsole {
    // The streams are declared before the console that takes them: members are built in this order
    // and destroyed in reverse, so both streams outlive the redirection.
    std::ostringstream out;
    std::ostringstream err;
    ScopedConsole console{out, err, false};
    LogCapture capture;

    std::vector<std::string> lines() const { return capture.texts_of(kFeedLog); }
    // Looks at what is captured so far, without waiting. That suits the feed tests, which call the
    // feed on the test's own thread. rfind with position 0 can match only at the start of the
    // line.
    bool has_line_starting(const std::string& prefix) const {
        for (const std::string& line : lines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Nothing raw on the console or in any captured line.
    void expect_clean(const HostileText& text) const {
        EXPECT_EQ(raw_control_in(err.str()), std::nullopt) << text.name << ": " << err.str();
        EXPECT_EQ(raw_control_in(out.str()), std::nullopt) << text.name;
        // Goes through the lines of every logger, not just those under kFeedLog, so text quoted by
        // another module would be caught too.
        for (const std::string& line : capture.texts()) EXPECT_EQ(raw_control_in(line), std::nullopt) << text.name;
        EXPECT_FALSE(capture.contains(kToken)) << text.name;
    }
};

class FeedPeerText : public ::testing::Test {
protected:
    const DateTime t0 = DateTime::utc(2025, 10, 20, 10, 0);
    // Starts at t0, so t0 has to be declared first.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>(t0);

    // Builds a feed that the tests drive by handing it messages directly; they never start it, so
    // the URL is not dialled. The getenv stub answers every name with nothing, which keeps the
    // environment of the test machine from changing the options.
    std::unique_ptr<BarStreamFeed> make_feed() {
        return std::make_unique<BarStreamFeed>(BarStreamFeedOptions{
            .symbols = std::vector<std::string>{"OGDC"},
            .websocket_url = "ws://127.0.0.1:9/ws/market",
            .token = kToken,
            .getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
            .clock = clock,
        });
    }

    // Delivers one entry in the form a shard would pass on, with the symbol as the key of "ticks".
    // Hostile text given as the symbol therefore arrives as a JSON key.
    static void ticks(BarStreamFeed& feed, const std::string& symbol, Json entry) {
        feed._handle_shard_message(Json{{"type", "market_ticks"}, {"ticks", Json{{symbol, std::move(entry)}}}});
    }
    // Adds the stream's time in Unix milliseconds to its own copy of the entry and returns it.
    static Json stamped(const DateTime& at, Json entry) {
        entry["timestamp_ms"] = at.unix_millis();
        return entry;
    }
};

// Each round sends one hostile text through the feed's skip and error paths in turn, then looks
// for the line of each path. The order matters, because the later steps are judged against the
// stream time that the earlier ones set.
TEST_F(FeedPeerText, EverySkipAndErrorLineShowsStreamTextEscaped) {
    for (const HostileText& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        // The previous round left the clock at t0 + 24h, so it goes back before a new feed is
        // built.
        clock->set(t0);
        // Declared before the feed, so it is destroyed after it and also captures what the feed
        // logs while shutting down.
        CapturedConsole console;
        std::unique_ptr<BarStreamFeed> feed = make_feed();
        const std::string skipped = "Skipped bad entry for " + text.shown + ": ";

        ticks(*feed, "OGDC", stamped(t0, {{"last", 100.0}}));  // the stream's time
        // An entry that cannot be converted, named by the text.
        ticks(*feed, text.raw, stamped(t0, {{"last", "x"}}));
        // The text as a value quoted in the error.
        ticks(*feed, "OGDC", stamped(t0, {{"last", text.raw}}));
        // A price map whose book cannot be read.
        feed->_handle_shard_message(Json{{"type", "market_prices"},
                                         {"prices", Json{{text.raw, 10.0}}},
                                         {"bid", Json{{text.raw, "y"}}}});
        // A volume that would overflow the open bar.
        for (int i = 0; i < 2; ++i) {
            // The first pass fills the bar's volume to the largest 64-bit value; the second would
            // add the same again, which no longer fits, and is skipped with the "bar volume of"
            // line.
            ticks(*feed, text.raw, stamped(t0, {{"last", 10.0}, {"volume", std::numeric_limits<std::int64_t>::max()}}));
        }
        // A time stamp far ahead that nothing confirms, then the stream goes on.
        ticks(*feed, text.raw, stamped(t0 + 6h, {{"last", 10.0}}));
        // OGDC moves on by one minute while the other symbol's stamp claimed six hours, so the far
        // stamp stays unconfirmed and is reported.
        ticks(*feed, "OGDC", stamped(t0 + 1min, {{"last", 100.0}}));
        // A price map received far from the stream's time.
        clock->set(t0 + 24h);
        // Price maps carry no time stamp, so the receipt time counts. It is now 23 h 59 min past
        // the last OGDC tick, too far from the stream's time to be accepted.
        feed->_handle_shard_message(Json{{"type", "market_prices"}, {"prices", Json{{text.raw, 10.0}}}});
        // The stream's own error message.
        feed->_handle_shard_message(Json{{"type", "error"}, {"message", text.raw}});

        const std::vector<std::string> lines = console.lines();
        // 'x' comes from the tick and 'y' from the bid map, so the two values tell which path
        // logged the line.
        EXPECT_THAT(lines, Contains(skipped + "could not convert string to float: 'x'"));
        EXPECT_THAT(lines, Contains(skipped + "could not convert string to float: 'y'"));
        // Only the start is compared, as the rest quotes the hostile value; expect_clean checks
        // that part.
        EXPECT_TRUE(console.has_line_starting("Skipped bad entry for OGDC: could not convert string to float: "));
        // Here the text has gone through an exception message, which what() returns as a C string,
        // so the expected form is the one for that route. The error line below quotes the message
        // field directly and expects the plain shown form.
        EXPECT_TRUE(console.has_line_starting(skipped + "bar volume of " + text.shown_through_c_string()));
        EXPECT_TRUE(console.has_line_starting(skipped + "time stamp "));
        EXPECT_TRUE(console.has_line_starting(skipped + "no time stamp, and its receipt time "));
        EXPECT_THAT(lines, Contains("WebSocket error from shard: " + text.shown));
        console.expect_clean(text);
    }
}

// The warning quotes the first symbol beyond the limit, so the feed has to be full before the
// hostile one arrives.
TEST_F(FeedPeerText, TheSymbolLimitWarningShowsTheSymbolEscaped) {
    for (const HostileText& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        CapturedConsole console;
        std::unique_ptr<BarStreamFeed> feed = make_feed();
        // Fills the feed with distinct names, J0 to J9999 for the limit of 10000. Pushing ticks
        // directly skips building a message for each.
        for (std::size_t i = 0; i < BarStreamFeed::MAX_SYMBOLS; ++i) {
            feed->_push_tick(RawTick{.symbol = "J" + std::to_string(i), .price = 1.0, .timestamp = t0});
        }
        ticks(*feed, text.raw, stamped(t0, {{"last", 10.0}}));
        EXPECT_THAT(console.lines(),
                    Contains("Symbol limit (10000) reached: ignoring entries of further symbols such as " + text.shown));
        console.expect_clean(text);
    }
}

// ---------------------------------------------------------------- the shard's lines

class ShardPeerText : public ::testing::Test {
protected:
    // The clock, server and loop are declared before the shard and so outlive it.
    std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
    WsTestServer server;
    LoopThread loop;
    std::unique_ptr<MarketStreamShard> shard;

    void SetUp() override {
        shard = std::make_unique<MarketStreamShard>(MarketStreamShardOptions{
            .shard_id = 0,
            .symbols = {"OGDC"},
            .websocket_url = server.url("/ws/market"),
            // A handler whose error quotes what the stream sent, with a cause
            // that quotes it too.
            .message_handler =
                [](const Json& m) {
                    // The message carries an index into hostile_texts() rather than the text, so
                    // even bytes that JSON cannot hold reach the error. Messages without "quote"
                    // pass quietly.
                    const auto quoted = m.find("quote");
                    if (quoted == m.end()) return;
                    const std::string& raw = hostile_texts().at(quoted->get<std::size_t>()).raw;
                    try {
                        throw ValueError("cause " + raw);
                    } catch (const ValueError&) {
                        // Raised inside the catch block, while the ValueError is still being
                        // handled, so that it can be attached as the cause shown in the trace.
                        raise_with_cause(RuntimeError("handler refused " + raw));
                    }
                },
            .token = kToken,
            .clock = clock,
            .connector = recording_connector(server, std::make_shared<ConnectLog>()),
        });
        run_on(loop, [this]() -> asio::awaitable<void> { co_await shard->start(); });
        // The client may finish its handshake before the server has registered the connection, and
        // the tests send from the server at once.
        ASSERT_TRUE(server.wait_for_connections(1));
    }

    void TearDown() override {
        // Stopping may wait on the manual clock, so it runs on the loop while this thread moves
        // time on: up to ten rounds of 200 ms real time, each followed by 5 s on the clock.
        Spawned<void> stopping(loop.executor(), [this]() -> asio::awaitable<void> { co_await shard->stop(); });
        for (int i = 0; i < 10 && !stopping.wait(std::chrono::milliseconds(200)); ++i) clock->advance(5s);
        EXPECT_TRUE(stopping.done());
        // The shard goes while the loop it ran on still exists.
        shard.reset();
    }

    // The first line starting with `prefix`, once one is logged.
    static std::optional<std::string> line_starting(const CapturedConsole& console, const std::string& prefix) {
        std::optional<std::string> found;
        // Lines arrive from the loop's thread, so the search is repeated until one matches. If the
        // wait gives up, the result stays empty and the caller's ASSERT_TRUE stops the test before
        // it is read.
        wait_until([&] {
            for (const std::string& line : console.lines()) {
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
};

// A failing handler yields two log lines, the message error and its trace, and both quote the
// stream's text. The trace adds the cause, which quotes it again.
TEST_F(ShardPeerText, MessageErrorsAndTheirTracesShowStreamTextEscaped) {
    for (std::size_t i = 0; i < hostile_texts().size(); ++i) {
        const HostileText& text = hostile_texts()[i];
        SCOPED_TRACE(text.name);
        // A new capture each round keeps line_starting from finding the line of the previous text.
        CapturedConsole console;
        server.send_binary(R"({"type": "x", "quote": )" + std::to_string(i) + "}");
        const auto error = line_starting(console, "Shard 0: Message error: ");
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "Shard 0: Message error: handler refused " + text.shown_through_c_string());
        const auto trace = line_starting(console, "Traceback: ");
        ASSERT_TRUE(trace);
        // The line break before "Caused by" belongs to the trace's own layout, not to the quoted
        // text.
        EXPECT_EQ(*trace, "Traceback: RuntimeError: handler refused " + text.shown_through_c_string() +
                              "\n  Caused by: ValueError: cause " + text.shown_through_c_string());
        console.expect_clean(text);
    }
}

TEST_F(ShardPeerText, ACloseReasonShowsEscapedInTheLoopErrorLine) {
    // Counts connections over all rounds; SetUp made the first.
    std::size_t connections = 1;
    for (const HostileText& text : hostile_texts()) {
        SCOPED_TRACE(text.name);
        CapturedConsole console;
        // Code 4000 is not a normal end, so the shard reports a loop error that quotes the reason.
        server.close(4000, text.raw);
        const auto ended = line_starting(console, "Shard 0: Loop error: ");
        ASSERT_TRUE(ended);
        // A close reason that is no UTF-8 breaks the protocol: the line names
        // that failure, not the reason.
        if (text.is_utf8()) {
            EXPECT_EQ(*ended, "Shard 0: Loop error: WebSocket connection to " + server.url("/ws/market") +
                                  " ended abnormally: close frame with code 4000 (" + text.shown_through_c_string() +
                                  ")");
        }
        ASSERT_TRUE(line_starting(console, "Shard 0: Reconnecting in 1.0s"));
        console.expect_clean(text);
        // The clock may move only once the shard sleeps on it. A sleep begun after the advance
        // would count from the later time and not end.
        ASSERT_TRUE(wait_for_deadline(*clock, 1s));
        clock->advance(1s);
        ASSERT_TRUE(server.wait_for_connections(++connections));
        // Waits for the shard to be connected again, so the next round closes a live connection
        // and this line lands in the present capture.
        ASSERT_TRUE(line_starting(console, "Shard 0: \u2705 Connected (backend market WS)"));
    }
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
