// The stream client against the loopback WebSocket server: stream URL and
// credentials, connection callbacks, the run loop, time-outs, reconnection
// and stopping.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/utils/exceptions.hpp"
#include "pulse_client_support.hpp"
#include "support/deaf_websocket.hpp"

namespace norvik::data::pulse_client::test {
namespace {

using norvik::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---------------------------------------------------------------- stream URL

TEST(PulseClientUrl, DerivedFromTheSettingsUnlessGiven) {
    // Both bases are set, one with a trailing slash and one without, so each row shows which base
    // was picked and that the path is simply appended to it.
    config::Settings settings;
    settings.backend_ws_base_paper = "wss://paper.example";
    settings.backend_ws_base_live = "wss://live.example/";
    config::ScopedSettings scoped(settings);
    struct Case {
        std::optional<std::string> ws_url;
        bool paper;
        const char* expected;
    };
    // An absent and an empty ws_url both fall back to the base that the paper flag selects, so the
    // first and third rows expect the same URL. A given URL is kept whole, query included, and the
    // flag then changes nothing.
    const Case cases[] = {
        {std::nullopt, true, "wss://paper.example/ws/market"},
        {std::nullopt, false, "wss://live.example//ws/market"},  // no separator handling
        {"", true, "wss://paper.example/ws/market"},
        {"ws://127.0.0.1:1/custom?x=1", false, "ws://127.0.0.1:1/custom?x=1"},
    };
    for (const Case& c : cases) {
        PSXPulseClient client(PulseClientOptions{.ws_url = c.ws_url, .paper = c.paper});
        EXPECT_EQ(client.ws_url(), c.expected);
        // These hold for every row because construction only stores values: no connection is
        // opened and no receive task exists until the client is started.
        EXPECT_FALSE(client.is_connected());
        EXPECT_FALSE(client.is_running());
        EXPECT_TRUE(client.subscribed_symbols().empty());
        EXPECT_EQ(client.reconnect_delay(), 1s);
        EXPECT_EQ(client.max_reconnect_delay(), 60s);
        EXPECT_EQ(client.market_type(), "REG");
        EXPECT_EQ(client.heartbeat_interval(), 30s);
        EXPECT_TRUE(client.auto_reconnect());
        EXPECT_EQ(client.receive_task(), nullptr);
    }
}

TEST(PulseClientUrl, AGivenUrlNeverConsultsTheSettingsAndAMissingBaseFails) {
    // With a null settings pointer in scope there is nothing to derive a URL from. The first
    // client can be built only because its URL is given; the second has neither URL nor base, so
    // its constructor throws.
    config::ScopedSettings none(std::shared_ptr<const config::Settings>{});
    PSXPulseClient given(PulseClientOptions{.ws_url = "ws://127.0.0.1:1/ws/market"});
    EXPECT_EQ(given.ws_url(), "ws://127.0.0.1:1/ws/market");
    EXPECT_THROW(PSXPulseClient(PulseClientOptions{}), norvik::ValueError);
}

// ---------------------------------------------------------------- connection

using ConnectionTest = StreamTest;

TEST_F(ConnectionTest, CredentialsGoEncodedIntoTheQueryAndNeverIntoTheLog) {
    struct Case {
        std::optional<std::string> api_key, secret_key, token;
        std::string target;
        std::string expected;
    };
    // The key pair wins over the token, but only when both halves are non-empty; a lone half is
    // dropped and the token is used. The token is trimmed, and one of blanks only counts as none.
    // A target that already has a query is extended with & instead of ?. Values are
    // percent-encoded byte by byte, so é, two bytes in UTF-8, becomes %C3%A9.
    const Case cases[] = {
        {"key-7731", "secret-9917", "tok-5521", "/ws/market", "/ws/market?api_key=key-7731&secret_key=secret-9917"},
        {"key-7731", std::nullopt, "tok-5521", "/ws/market", "/ws/market?token=tok-5521"},
        {"", "secret-9917", "tok-5521", "/ws/market", "/ws/market?token=tok-5521"},
        {std::nullopt, std::nullopt, "  tok-5521\t", "/ws/market", "/ws/market?token=tok-5521"},
        {std::nullopt, std::nullopt, "   ", "/ws/market", "/ws/market"},
        {std::nullopt, std::nullopt, std::nullopt, "/ws/market", "/ws/market"},
        {std::nullopt, std::nullopt, "tok-5521", "/ws/market?v=2", "/ws/market?v=2&token=tok-5521"},
        {"key 7731", "secret/9917&é=", std::nullopt, "/ws/market",
         "/ws/market?api_key=key%207731&secret_key=secret%2F9917%26%C3%A9%3D"},
    };
    std::size_t connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        PulseClientOptions o = options(c.target);
        o.api_key = c.api_key;
        o.secret_key = c.secret_key;
        o.token = c.token;
        make(std::move(o));
        ASSERT_TRUE(connect());
        // The server's count runs on across the cases, so each case waits for one connection more
        // than the last. Without that wait, last_target could still be the previous case's.
        ASSERT_TRUE(server.wait_for_connections(++connections));
        EXPECT_EQ(server.last_target(), c.expected);
        EXPECT_TRUE(client->is_connected());
        disconnect();
        EXPECT_FALSE(client->is_connected());
    }
    // All eight cases log this same line, even the one whose target has ?v=2: the log drops the
    // entire query, not just the credentials in it.
    EXPECT_EQ(lines_with("Connecting to " + server.url("/ws/market") + "..."), std::size(cases));
    EXPECT_EQ(lines_with("✅ WebSocket connected"), std::size(cases));
    // Each value whole, as given or encoded: its digits alone may stand in
    // the server's port.
    for (const char* secret : {"key-7731", "key 7731", "key%207731", "secret-9917", "secret/9917", "secret%2F9917",
                               "tok-5521", "%C3%A9"}) {
        EXPECT_FALSE(capture.contains(secret)) << secret;
    }
    EXPECT_EQ(lines_with("unencrypted"), 0u);  // loopback
}

TEST_F(ConnectionTest, ARefusedHandshakeFailsQuietlyForTheCallbacks) {
    server.refuse_upgrade(403);
    // Credentials are given both inside the URL and as options, so the check at the end covers
    // both ways a secret could reach a log line.
    PulseClientOptions o = options("/ws/market?token=tok-5521");
    o.api_key = "key-7731";
    o.secret_key = "secret-9917";
    make(std::move(o));
    client->register_connection_callback(connections.callback());
    EXPECT_FALSE(connect());
    EXPECT_FALSE(client->is_connected());
    // Callbacks hear about changes of state only, and a handshake that fails never made the client
    // connected, so not even a false is reported.
    EXPECT_TRUE(connections.changes().empty());
    EXPECT_EQ(lines_with("WebSocket connection failed: "), 1u);
    // The exact list proves that a refusal adds one line and no more, and that the line logged at
    // construction leaves out the query as well.
    EXPECT_THAT(lines(), ElementsAre("PSXPulseClient initialized: " + server.url("/ws/market"),
                                     "Connecting to " + server.url("/ws/market") + "...", StartsWith("WebSocket connection failed: ")));
    for (const char* secret : {"key-7731", "secret-9917", "tok-5521"}) EXPECT_FALSE(capture.contains(secret)) << secret;
}

TEST_F(ConnectionTest, CredentialsOverPlainWsToAnotherHostWarnOnce) {
    struct Case {
        const char* url;
        bool warns;
    };
    // 0.0.0.0 is no loopback name, yet a connection to it fails at once.
    const Case cases[] = {{"ws://0.0.0.0:1/ws/market", true},
                          {"ws://user@0.0.0.0:1/ws/market", true},
                          {"wss://0.0.0.0:1/ws/market", false},
                          {"ws://localhost:1/ws/market", false},
                          {"ws://127.0.0.2:1/ws/market", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        capture.clear();
        make(PulseClientOptions{.ws_url = c.url, .token = "tok-5521", .clock = clock});
        // Two attempts on one client: each logs its own failure, but the warning comes once per
        // client and not once per attempt.
        EXPECT_FALSE(connect());
        EXPECT_FALSE(connect());
        // The same text is expected for the URL with user@ in it, so the warning names the bare
        // host and leaves the user part out.
        EXPECT_EQ(lines_with("Credentials are sent unencrypted over ws:// to 0.0.0.0; use wss:// to protect them"),
                  c.warns ? 1u : 0u);
        EXPECT_EQ(lines_with("WebSocket connection failed: "), 2u);
        // The digits alone can be searched for here, since every URL in the table has port 1 and
        // no server port can contain them by chance.
        EXPECT_FALSE(capture.contains("5521"));
    }
    // Without credentials there is nothing to warn about.
    capture.clear();
    make(PulseClientOptions{.ws_url = "ws://0.0.0.0:1/ws/market", .clock = clock});
    EXPECT_FALSE(connect());
    EXPECT_EQ(lines_with("unencrypted"), 0u);
}

TEST_F(ConnectionTest, AFailingConnectionCallbackDoesNotStopTheOthers) {
    make(options());
    client->register_connection_callback(connections.callback());
    // The throwing callback sits between the two recorders, so the second one sees a change only
    // if the exception is caught for each callback and the loop over them carries on.
    client->register_connection_callback([](bool) { throw std::runtime_error("nope"); });
    client->register_connection_callback(second.callback());
    EXPECT_TRUE(connect());
    disconnect();
    EXPECT_THAT(connections.changes(), ElementsAre(true, false));
    EXPECT_THAT(second.changes(), ElementsAre(true, false));
    // One line for the true of the connect and one for the false of the disconnect: a callback
    // that throws stays registered and is called again.
    EXPECT_EQ(lines_with("Connection callback error: nope"), 2u);
    // 1000 is the WebSocket code for a normal closure, so the disconnect went through the closing
    // handshake and did not just drop the socket.
    EXPECT_EQ(server.wait_for_client_close(), 1000);
}

TEST_F(ConnectionTest, DisconnectWithoutAConnectionStillTellsTheCallbacks) {
    make(options());
    client->register_connection_callback(connections.callback());
    // No connect came before this, so a callback can receive false without ever having received
    // true and must not rely on the two being paired.
    disconnect();
    EXPECT_THAT(connections.changes(), ElementsAre(false));
    EXPECT_EQ(lines().back(), "WebSocket disconnected");
}

// ---------------------------------------------------------------- run loop

using RunLoopTest = StreamTest;

TEST_F(RunLoopTest, StartReplacesTheSymbolsAndRefusesWhileRunning) {
    make(options());
    // Symbols are upper-cased before they go into the set, so "ogdc" and "OGDC" collapse into one
    // entry and two remain of the three given.
    EXPECT_TRUE(start({"ogdc", "Hbl", "OGDC"}));
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"OGDC", "HBL"}));
    EXPECT_TRUE(client->is_running());
    EXPECT_TRUE(client->is_connected());
    ASSERT_NE(client->receive_task(), nullptr);
    EXPECT_EQ(lines().back(), "WebSocket client started");

    // The refusal has to come before the symbols are replaced; otherwise the running stream would
    // silently switch to UBL.
    EXPECT_FALSE(start({"UBL"}));
    EXPECT_EQ(lines().back(), "WebSocket client already running");
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"OGDC", "HBL"}));

    stop();
    EXPECT_TRUE(start({"UBL"}));
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"UBL"}));
    stop();
    // An empty list means "keep what is there", not "subscribe to nothing", so UBL from the start
    // before is still in place.
    EXPECT_TRUE(start({}));
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"UBL"}));
}

TEST_F(RunLoopTest, AStartThatCannotConnectLeavesTheClientStopped) {
    server.refuse_upgrade(503);
    make(options());
    EXPECT_FALSE(start({"OGDC"}));
    EXPECT_FALSE(client->is_running());
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(client->receive_task(), nullptr);
    // The symbols are stored before the connection is tried, so they stay set although the start
    // failed.
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"OGDC"}));
    // No receive loop was ever created, and waiting for the stop must still return instead of
    // waiting for a loop that will never end.
    run<void>([this]() -> asio::awaitable<void> { co_await client->wait_stopped(); });
}

TEST_F(RunLoopTest, StopOnAClientThatNeverRanDoesNothing) {
    make(options());
    client->register_connection_callback(connections.callback());
    // Clears the line logged at construction, so the empty log below speaks for the stops alone.
    // Unlike a bare disconnect, a stop on a client that is not running tells the callbacks nothing
    // either.
    capture.clear();
    stop();
    run<void>([this]() -> asio::awaitable<void> { co_await client->stop(); });
    EXPECT_TRUE(connections.changes().empty());
    EXPECT_TRUE(lines().empty());
}

TEST_F(RunLoopTest, StopEndsTheLoopAndDisconnectsTwice) {
    make(options());
    client->register_connection_callback(connections.callback());
    start_streaming();
    // Taken before the stop, so the task can still be examined whatever the client does with its
    // own pointer to it.
    const auto task = client->receive_task();
    server.send_text(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 101.5}}})");
    // The delivered tick proves that the loop is up and receiving, which gives the stop a live
    // task to cancel.
    ASSERT_TRUE(wait_until([&] { return recorder.size() == 1; }));
    stop();
    EXPECT_FALSE(client->is_running());
    EXPECT_FALSE(client->is_connected());
    // A stop of a live stream reports false twice, matching the two disconnect lines below, so
    // callbacks have to tolerate a repeated false.
    EXPECT_THAT(connections.changes(), ElementsAre(true, false, false));
    EXPECT_EQ(lines_with("WebSocket disconnected"), 2u);
    EXPECT_EQ(lines().back(), "WebSocket client stopped");
    EXPECT_TRUE(task->done());
    EXPECT_TRUE(task->cancelled());
    EXPECT_EQ(server.wait_for_client_close(), 1000);
    run<void>([this]() -> asio::awaitable<void> { co_await client->wait_stopped(); });
    // The cache survives the stop.
    EXPECT_EQ(client->get_cached_prices().get("OGDC"), 101.5);
}

TEST_F(RunLoopTest, ASilentServerOnlyProducesReceiveTimeouts) {
    make(options());
    start_streaming();
    // Keep-alive pings run on the same clock: step to each deadline and let
    // the pong come back before moving on.
    const auto settle = [&] {
        // Settled means two sleepers on the fake clock and the nearer deadline at least 20 s away.
        // Advancing sooner could skip past a wait that is not registered yet, which would then
        // start late and shift every later deadline.
        return wait_until([&] {
            const auto next = clock->next_deadline();
            return clock->sleeper_count() == 2 && next && *next >= clock->monotonic() + 20s;
        });
    };
    ASSERT_TRUE(settle());
    for (int step = 0; step < 5; ++step) {  // 30 s each: 150 s
        clock->advance(30s);
        ASSERT_TRUE(settle()) << "step " << step;
    }
    // The receive timeout is 60 s, so 150 s of silence hold two of them, at 60 s and 120 s; the
    // third would fall at 180 s.
    EXPECT_EQ(lines_with("WebSocket receive timeout (60s)"), 2u);
    EXPECT_EQ(lines_with("Attempting reconnection"), 0u);
    // A receive timeout is only logged. The loop goes on with the same connection and the same
    // task, since the pongs show that the server is still there.
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_FALSE(client->receive_task()->done());
}

TEST_F(RunLoopTest, AClosedConnectionIsReplacedAfterTheDelayAndTheStreamGoesOn) {
    make(options());
    client->register_connection_callback(connections.callback());
    start_streaming({"OGDC"});
    const auto first = client->receive_task();
    server.close(1000);
    ASSERT_TRUE(wait_lines("Attempting reconnection in 1.0s...", 1));
    // The log line alone does not prove that the wait is registered. Advancing the clock before it
    // is would put the deadline a second further off, and the reconnection would never come due.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(clock->next_deadline(), clock->monotonic() + 1s);
    // The loop ended by itself when the server closed, so its task is done but not cancelled. The
    // client still counts as running during the gap, which is what lets it reconnect.
    EXPECT_TRUE(first->done());
    EXPECT_FALSE(first->cancelled());
    EXPECT_FALSE(client->is_connected());
    EXPECT_TRUE(client->is_running());

    clock->advance(1s);
    ASSERT_TRUE(server.wait_for_connections(2));
    // The server sees the connection before the client has finished setting it up; a new receive
    // task marks the point from which the client's state can be checked.
    ASSERT_TRUE(wait_until([&] { return client->receive_task() != first; }));
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->reconnect_delay(), 1s);
    EXPECT_THAT(connections.changes(), ElementsAre(true, false, true));
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"OGDC"}));
    const auto order = lines();
    const auto at = [&](std::string_view text) {
        return std::find_if(order.begin(), order.end(), [&](const std::string& l) { return l.starts_with(text); }) -
               order.begin();
    };
    // The order matters: the close is noticed, then the old connection is torn down and the
    // callbacks told, and only then does the wait begin.
    EXPECT_LT(at("WebSocket connection closed"), at("WebSocket disconnected"));
    EXPECT_LT(at("WebSocket disconnected"), at("Attempting reconnection in 1.0s..."));

    // The new connection streams, and the client's first frame is the pong.
    server.send_text(R"({"type": "ping", "timestamp": 1704067200123})");
    // The ping's timestamp is echoed as it came, and a ping without one is answered with null
    // instead of being ignored.
    EXPECT_EQ(server.wait_for_message(), R"({"type": "pong", "timestamp": 1704067200123})");
    server.send_text(R"({"type": "ping"})");
    EXPECT_EQ(server.wait_for_message(), R"({"type": "pong", "timestamp": null})");
    // A binary frame is parsed like a text one, and this one's prices are delivered although its
    // type is "hb" and HBL is not among the subscribed symbols.
    server.send_binary(R"({"type": "hb", "prices": {"HBL": 150}})");
    ASSERT_TRUE(wait_until([&] { return recorder.size() == 1; }));
    EXPECT_EQ(recorder.ticks()[0].symbol, "HBL");
}

TEST_F(RunLoopTest, ReconnectionKeepsTryingWithADoublingDelayUntilTheServerIsBack) {
    make(options());
    start_streaming();
    // The refusal is set before the drop, so that no reconnection attempt can slip through to a
    // server that still accepts.
    server.refuse_upgrade(503);
    server.drop();
    // Each failure doubles the wait: 1, 2, 4 and so on to 32, then 64 is cut to the maximum of 60
    // and stays there.
    const std::vector<double> delays{1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        ASSERT_TRUE(wait_until([&] { return lines_with("Attempting reconnection") == i + 1; }));
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        ASSERT_EQ(clock->next_deadline(), clock->monotonic() + core::duration_from_seconds(delays[i]));
        EXPECT_TRUE(client->is_running());
        EXPECT_FALSE(client->is_connected());
        // This must come before the clock moves, because the advance is what sets off the attempt
        // that should succeed.
        if (i + 1 == delays.size()) server.refuse_upgrade(0);  // the server is back
        clock->advance(core::duration_from_seconds(delays[i]));
        if (i + 1 < delays.size()) {
            // Waits until the attempt has failed before the next round looks at the clock. The
            // last round is left out because its attempt succeeds and logs no failure.
            ASSERT_TRUE(wait_until([&] { return lines_with("WebSocket connection failed: ") == i + 1; }));
        }
    }
    ASSERT_TRUE(wait_until([&] { return client->is_connected(); }));
    // The first connection, seven refused attempts and the one that succeeded.
    ASSERT_TRUE(server.wait_for_connections(1 + delays.size()));
    EXPECT_EQ(client->reconnect_delay(), 1s);
    std::vector<std::string> attempts;
    for (const std::string& line : lines()) {
        if (line.starts_with("Attempting reconnection")) attempts.push_back(line);
    }
    EXPECT_THAT(attempts, ElementsAre("Attempting reconnection in 1.0s...", "Attempting reconnection in 2.0s...",
                                      "Attempting reconnection in 4.0s...", "Attempting reconnection in 8.0s...",
                                      "Attempting reconnection in 16.0s...", "Attempting reconnection in 32.0s...",
                                      "Attempting reconnection in 60.0s...", "Attempting reconnection in 60.0s..."));
    server.send_text(R"({"type": "market_prices", "prices": {"UBL": 200}})");
    ASSERT_TRUE(wait_until([&] { return recorder.size() == 1; }));
}

TEST_F(RunLoopTest, SetDelaysGiveTheNextWaitAndCapTheDoubling) {
    make(options());
    start_streaming();
    // The delays are set while the stream is up and take effect at the next drop: it waits 500 ms
    // first, then the doubled 1000 ms is cut to 750 ms.
    client->set_reconnect_delay(500ms);
    client->set_max_reconnect_delay(750ms);
    EXPECT_EQ(client->reconnect_delay(), 500ms);
    EXPECT_EQ(client->max_reconnect_delay(), 750ms);
    server.refuse_upgrade(503);
    server.drop();
    const std::vector<core::Duration> waits{500ms, 750ms, 750ms};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        ASSERT_TRUE(wait_until([&] { return lines_with("Attempting reconnection") == i + 1; }));
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        ASSERT_EQ(clock->next_deadline(), clock->monotonic() + waits[i]);
        if (i + 1 == waits.size()) server.refuse_upgrade(0);  // the server is back
        clock->advance(waits[i]);
        if (i + 1 < waits.size()) {
            ASSERT_TRUE(wait_until([&] { return lines_with("WebSocket connection failed: ") == i + 1; }));
        }
    }
    ASSERT_TRUE(wait_until([&] { return client->is_connected(); }));
    // A successful connection puts the delay back to the default of 1 s, not to the 500 ms set
    // above.
    EXPECT_EQ(client->reconnect_delay(), 1s);
    std::vector<std::string> attempts;
    for (const std::string& line : lines()) {
        if (line.starts_with("Attempting reconnection")) attempts.push_back(line);
    }
    EXPECT_THAT(attempts, ElementsAre("Attempting reconnection in 0.5s...", "Attempting reconnection in 0.75s...",
                                      "Attempting reconnection in 0.75s..."));
}

TEST_F(RunLoopTest, StopEndsAReconnectionWaitAtOnce) {
    make(options());
    client->register_connection_callback(connections.callback());
    start_streaming();
    const auto task = client->receive_task();
    server.drop();
    ASSERT_TRUE(wait_lines("Attempting reconnection in 1.0s...", 1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The fake clock stands still from here on, so the one-second wait can end only by being
    // cancelled.
    stop();  // no clock advance needed
    EXPECT_FALSE(client->is_running());
    EXPECT_EQ(lines().back(), "WebSocket client stopped");
    EXPECT_EQ(server.connection_count(), 1u);
    // One false comes from the drop and one from the stop; the wait in between reports nothing.
    EXPECT_THAT(connections.changes(), ElementsAre(true, false, false));
    EXPECT_TRUE(task->done());
    EXPECT_FALSE(task->cancelled());  // it had ended at the drop
}

TEST_F(RunLoopTest, StopEndsAStalledReconnectionAttemptAtOnce) {
    make(options());
    start_streaming();
    server.stall_handshake();
    server.drop();
    ASSERT_TRUE(wait_lines("Attempting reconnection in 1.0s...", 1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1s);
    // The delay is doubled before the attempt finishes and goes back to 1 s only on success, so 2
    // s seen here means that the attempt is under way and still hanging.
    ASSERT_TRUE(wait_until([&] { return client->reconnect_delay() == 2s; }));
    // The first such line is from the initial start, the second from the stalled attempt.
    ASSERT_TRUE(wait_lines("Connecting to", 2));
    stop();
    EXPECT_FALSE(client->is_running());
    // An attempt ended by a stop is not a failed connection, so it leaves no failure line behind.
    EXPECT_EQ(lines_with("WebSocket connection failed"), 0u);
    EXPECT_EQ(lines().back(), "WebSocket client stopped");
}

TEST_F(RunLoopTest, AStopGivesUpOnAReceiveThatIgnoresItsCancellationAfterTwoSeconds) {
    PulseClientOptions o = options();
    // The connector makes a real connection to the loopback server and wraps it, so the handshake
    // and the stream work as usual and only the answer to a cancellation differs.
    o.connector = [](std::string url, core::WebSocketOptions ws_options,
                     std::shared_ptr<core::Clock> c) -> asio::awaitable<std::unique_ptr<core::WebSocket>> {
        std::unique_ptr<core::WebSocket> connection =
            co_await core::WebSocket::connect(std::move(url), std::move(ws_options), std::move(c));
        co_return std::make_unique<norvik::testing::DeafWebSocket>(std::move(connection));
    };
    make(std::move(o));
    start_streaming();
    // Every wait below is bounded, so a stop that waits for good fails here.
    auto stopping = client->request_stop();
    // The stop checks on the loop in steps of 100 ms. A next deadline exactly that far ahead shows
    // that it is asleep between two checks, so the clock can be moved without a race.
    const auto step_due = [this] {
        return wait_until([this] { return clock->next_deadline() == clock->monotonic() + 100ms; });
    };
    ASSERT_TRUE(step_due()) << "the stop does not wait on the clock";
    // 1900 ms leaves one step to go: the stop must still be pending now and finish after the last
    // 100 ms, which pins the limit at 2 s.
    clock->advance(1900ms);
    ASSERT_TRUE(step_due());
    EXPECT_NE(stopping.wait_for(0s), std::future_status::ready);
    clock->advance(100ms);
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
    stopping.get();
    EXPECT_EQ(lines_with("Gave up waiting for the receive loop to end after 2.0s; its connection was dropped"), 1u);
    EXPECT_EQ(lines().back(), "WebSocket client stopped");
    EXPECT_FALSE(client->is_running());
    EXPECT_FALSE(client->is_connected());
    // The dropped socket ended the receive, and the loop with it.
    EXPECT_TRUE(wait_until([&] { return client->receive_task() == nullptr || client->receive_task()->done(); }));
}

TEST_F(RunLoopTest, WithoutAutoReconnectTheClientStaysRunningAndDisconnected) {
    PulseClientOptions o = options();
    o.auto_reconnect = false;
    make(std::move(o));
    start_streaming();
    const auto task = client->receive_task();
    server.close(1001);
    ASSERT_TRUE(wait_until([&] { return task->done(); }));
    EXPECT_EQ(lines_with("WebSocket connection closed"), 1u);
    EXPECT_EQ(lines_with("Attempting reconnection"), 0u);
    // Nobody sleeps on the clock, so no reconnection is waiting silently either.
    EXPECT_EQ(clock->sleeper_count(), 0u);
    EXPECT_TRUE(client->is_running());
    EXPECT_FALSE(client->is_connected());
    // Running means "not stopped", not "connected": after the loss a new start is refused until
    // stop has been called.
    EXPECT_FALSE(start());
    stop();
    EXPECT_FALSE(client->is_running());
}

TEST_F(RunLoopTest, DestroyingARunningClientStopsItWithoutCallingBack) {
    make(options());
    // The callback holds its own share of the counter, so the counter outlives the client and a
    // late call would still be counted. It is atomic because the callback may run on another
    // thread than the test.
    auto calls = std::make_shared<std::atomic<int>>(0);
    client->register_connection_callback([calls](bool) { ++*calls; });
    start_streaming();
    EXPECT_EQ(*calls, 1);
    client.reset();
    EXPECT_EQ(server.wait_for_client_close(), 1000);
    // Still the single true from the connect: the destructor closes the connection properly, yet
    // unlike a stop it reports no false.
    EXPECT_EQ(*calls, 1);
    ASSERT_TRUE(wait_lines("WebSocket client stopped", 1));
}

TEST_F(RunLoopTest, SubscribeMarketDataSendsNothing) {
    make(options());
    start_streaming();
    run<void>([this]() -> asio::awaitable<void> { co_await client->subscribe_market_data(); });
    server.send_text(R"({"type": "ping", "timestamp": 5})");
    // The pong is the first frame the server receives; had the subscribe call sent anything, that
    // frame would have arrived here instead.
    EXPECT_EQ(server.wait_for_message(), R"({"type": "pong", "timestamp": 5})");
}

}  // namespace
}  // namespace norvik::data::pulse_client::test
