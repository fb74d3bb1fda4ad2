/*
 * A WebSocket client is driven against a real loopback server, once in plain text and once over
 * TLS, and its events, errors and close codes are checked. A test spawns client coroutines on the
 * loop thread, waits until they sleep on the manual clock, advances that clock and then reads the
 * outcome. Advancing before the sleeper is registered would measure its deadline from the later
 * time, so the wait comes first. Failures are compared by their text as well, which must name the
 * URL without its query.
 */
#include "norvik/core/websocket.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/spawn.hpp"
#include "support/ws_server.hpp"

namespace norvik::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvik::testing::LoopThread;
using norvik::testing::Spawned;
using norvik::testing::wait_until;
using norvik::testing::WsTestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = WebSocketEvent::Kind;

// The client runs on its own loop thread against the server's thread; time
// moves only through the manual clock, so every time-out below is exact and
// costs no real time.
class WebSocketTest : public ::testing::TestWithParam<WsTestServer::Mode> {
protected:
    // Passed to every connection of the fixture, so open, receive, ping and close time-outs all
    // run on this one clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared before the loop and the client, so it is destroyed after both and the client has a
    // peer until its own end.
    WsTestServer server{GetParam()};
    LoopThread loop;
    std::unique_ptr<WebSocket> ws;  // destroyed before the loop

    WebSocketOptions options() const {
        WebSocketOptions o;
        // With keep-alive on, its sleeper would be counted together with the time-out under test
        // and the sleeper counts would not match.
        o.ping_interval = 0s;  // keep-alive tests turn it on
        // The TLS runs verify the server against its own certificate; without it their connects
        // would end in a verification error.
        o.extra_ca_pem = server.certificate_pem();
        return o;
    }

    // Runs a coroutine on the client loop and waits for its outcome.
    template <class T, class F>
    T run(F make) {
        // The wait ends in an exception when the coroutine does not finish, so a hang shows as a
        // failed test. An exception from the coroutine itself comes out of get() on the test's
        // thread, which lets a test expect it around a plain call.
        Spawned<T> task(loop.executor(), std::move(make));
        if (!task.wait()) throw std::runtime_error("the client coroutine did not finish in time");
        return task.get();
    }

    Spawned<std::unique_ptr<WebSocket>> start_connect(std::string url, WebSocketOptions o) {
        // The coroutine runs on the loop thread and can outlast this call, so the lambda owns the
        // URL and the options. A reference to a parameter would dangle once the function has
        // returned.
        return Spawned<std::unique_ptr<WebSocket>>(
            loop.executor(), [this, url = std::move(url), o = std::move(o)]() -> asio::awaitable<std::unique_ptr<WebSocket>> {
                co_return co_await WebSocket::connect(url, o, clock);
            });
    }

    // Connects and waits until the server has the connection too.
    void connect(std::string target, WebSocketOptions o) {
        // Read before the attempt, so the wait below is for one connection more than there were:
        // with none so far it waits for 1. A test that connects in a loop thus does not take an
        // earlier connection for the new one.
        const std::size_t before = server.connection_count();
        auto task = start_connect(server.url(target), std::move(o));
        ASSERT_TRUE(task.wait());
        // Replaces the previous client, if there is one, which is destroyed here. The result goes
        // into the member because the ASSERT macros need a function that returns void.
        ws = task.get();
        ASSERT_TRUE(server.wait_for_connections(before + 1));
    }
    void connect(std::string target = "/") { connect(std::move(target), options()); }

    WebSocketOptions keep_alive_options() const {
        WebSocketOptions o = options();
        // With no pong, a connection made at 0 s pings at 30 s and fails at 40 s; the keep-alive
        // tests step the clock by these two values.
        o.ping_interval = 30s;
        o.ping_timeout = 10s;
        return o;
    }

    // Returns while the receive is still pending, so the test can move the clock, stop or cancel
    // it. Without a time-out the overload that waits for as long as it takes is used.
    Spawned<WebSocketEvent> start_receive(std::optional<Duration> timeout = std::nullopt) {
        return Spawned<WebSocketEvent>(loop.executor(), [this, timeout]() -> asio::awaitable<WebSocketEvent> {
            if (timeout) co_return co_await ws->receive(*timeout);
            co_return co_await ws->receive();
        });
    }

    WebSocketEvent receive() {
        auto task = start_receive();
        // This wait is not on the manual clock: a message that fails to arrive ends the test and
        // does not block it.
        if (!task.wait()) throw std::runtime_error("nothing was received in time");
        return task.get();
    }

    void send_text(std::string text) {
        run<void>([this, text = std::move(text)]() -> asio::awaitable<void> { co_await ws->send_text(text); });
    }

    // The error a connect() attempt ends with.
    std::string connect_error(const std::string& url, WebSocketOptions o) {
        // Turns each outcome into one string of the form "kind: message", so a test can check the
        // error type and its text together. The results in brackets stand for the two outcomes
        // without an error, a hang and a success, and show up readably in a failed comparison.
        auto task = start_connect(url, std::move(o));
        if (!task.wait()) return "(connect did not end)";
        try {
            task.get();
        } catch (const std::exception& e) {
            return std::string(norvik::error_kind(e)) + ": " + e.what();
        }
        return "(connected)";
    }
};

TEST_P(WebSocketTest, SendsTheQueryAndReceivesFramesInOrder) {
    // The server must see the full target, token included, while url() gives the address without
    // the query.
    connect("/ws/market?token=secret-token");
    EXPECT_EQ(server.last_target(), "/ws/market?token=secret-token");
    EXPECT_EQ(ws->url(), server.url("/ws/market"));
    EXPECT_TRUE(ws->is_open());

    // All three messages are sent before the first receive, so they have to be kept and handed out
    // one per call, in the order sent.
    server.send_text("{\"type\": \"hb\"}");
    // The length is given because the data begins with a zero byte; a string built from the bare
    // literal would be empty.
    server.send_binary(std::string("\x00\x01\x02", 3));
    server.send_text("second");
    const WebSocketEvent first = receive();
    EXPECT_EQ(first.kind, Kind::text);
    EXPECT_EQ(first.data, "{\"type\": \"hb\"}");
    const WebSocketEvent binary = receive();
    EXPECT_EQ(binary.kind, Kind::binary);
    EXPECT_EQ(binary.data, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(receive().data, "second");
}

TEST_P(WebSocketTest, SentTextReachesThePeer) {
    connect();
    send_text("{\"type\": \"pong\", \"timestamp\": 1}");
    EXPECT_EQ(server.wait_for_message(), "{\"type\": \"pong\", \"timestamp\": 1}");
}

TEST_P(WebSocketTest, ReceiveTimesOutOnTheClockAndTheConnectionStays) {
    connect();
    auto waiting = start_receive(60s);
    // The receive starts on the other thread; once it sleeps, its deadline is fixed at 60 s.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(59s);
    // At 59 s the sleeper is still there, so the time-out has not fired early; the next second
    // reaches the deadline exactly.
    EXPECT_EQ(clock->sleeper_count(), 1u);
    clock->advance(1s);
    ASSERT_TRUE(waiting.wait());
    EXPECT_EQ(waiting.get().kind, Kind::timeout);
    // A time-out is an event like the others and not an end: the same connection delivers the next
    // message.
    EXPECT_TRUE(ws->is_open());

    server.send_text("after the time-out");
    EXPECT_EQ(receive().data, "after the time-out");
}

TEST_P(WebSocketTest, SilentPeerThatAnswersPingsOnlyGivesTimeOuts) {
    connect("/", keep_alive_options());
    // Settled: the receive waits, the keep-alive sleeps until the next ping
    // 30 s from now (so the pong of the last ping has come back).
    const auto settled = [&] {
        // Two sleepers are the receive and the keep-alive. The deadline tells the keep-alive's two
        // states apart: after the ping at 30 s it is 40 s while the pong is awaited, and 60 s once
        // the pong is back. Advancing in the first state could turn an answered ping into a
        // failure.
        return wait_until([&] {
            return clock->sleeper_count() == 2 && clock->next_deadline() == clock->monotonic() + 30s;
        });
    };
    // In round 1 the receive expires at 60 s, just when the second ping is due. Round 2 then
    // starts from 60 s with deadlines 90 s and 120 s, which shows that an expired receive leaves
    // the keep-alive running.
    for (int round = 1; round <= 2; ++round) {
        auto waiting = start_receive(60s);
        ASSERT_TRUE(settled()) << "round " << round;
        clock->advance(30s);  // a ping goes out
        ASSERT_TRUE(settled()) << "round " << round << ": the pong was not seen";
        clock->advance(30s);
        ASSERT_TRUE(waiting.wait());
        EXPECT_EQ(waiting.get().kind, Kind::timeout) << "round " << round;
        EXPECT_TRUE(ws->is_open());
    }
}

TEST_P(WebSocketTest, UnansweredPingEndsTheConnectionAbnormally) {
    server.ignore_pings();
    connect("/ws/market?token=secret-token", keep_alive_options());
    auto waiting = start_receive();
    // The receive has no time-out, so the sleeper waited for is the keep-alive's.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(30s);
    // A deadline at 40 s is the ping's 30 s plus the 10 s allowed for the pong. Seeing it proves
    // the ping was sent before the clock moves on.
    ASSERT_TRUE(wait_until([&] { return clock->next_deadline() == 40s; })) << "no ping went out";
    clock->advance(10s);
    ASSERT_TRUE(waiting.wait());
    const WebSocketEvent end = waiting.get();
    EXPECT_EQ(end.kind, Kind::failed);
    // No close frame arrived, so there is no code to report.
    EXPECT_EQ(end.close_code, 0);
    EXPECT_EQ(end.data, "WebSocket connection to " + server.url("/ws/market") +
                            " ended abnormally: keepalive ping timeout");
    EXPECT_FALSE(ws->is_open());
}

TEST_P(WebSocketTest, PeerCloseIsCleanOnlyWithANormalCode) {
    struct Case {
        int code;  // 0: a close frame without a status code
        Kind kind;
        int seen_code;
        const char* text;
    };
    // 1000 and 1001 count as a clean end, 1011 does not. A close frame without a status has no
    // room for a reason either, so it is reported as 1005, the code the WebSocket protocol
    // reserves for this, and without "(bye)".
    for (const Case c : {Case{1000, Kind::closed, 1000, " closed: code 1000 (bye)"},
                         Case{1001, Kind::closed, 1001, " closed: code 1001 (bye)"},
                         Case{0, Kind::closed, 1005, " closed: code 1005"},
                         Case{1011, Kind::failed, 1011, " ended abnormally: close frame with code 1011 (bye)"}}) {
        // Each case needs a new connection, because the end of the former one is final.
        connect("/stream?token=t");
        server.close(c.code, "bye");
        const WebSocketEvent end = receive();
        EXPECT_EQ(end.kind, c.kind) << c.code;
        EXPECT_EQ(end.close_code, c.seen_code);
        EXPECT_EQ(end.data, "WebSocket connection to " + server.url("/stream") + c.text);
        // The end stays: every later receive gives it again.
        EXPECT_EQ(receive().data, end.data);
        EXPECT_FALSE(ws->is_open());
    }
}

TEST_P(WebSocketTest, APeersCloseReasonReachesTheEventWithoutTheUrlsCredentials) {
    connect("/stream?token=s%26cret&user=u1");
    // The token stands in the reason twice, once as written in the URL and once decoded, and both
    // forms must be masked. The second query value is masked too, short as it is, and the line
    // break is dropped, so ")" is followed directly by "from".
    server.close(1011, "bad token s%26cret (s&cret)\r\nfrom u1");
    const WebSocketEvent end = receive();
    EXPECT_EQ(end.data, "WebSocket connection to " + server.url("/stream") +
                            " ended abnormally: close frame with code 1011 (bad token *** (***)from ***)");
}

TEST_P(WebSocketTest, SendAfterTheEndFailsWithTheEndDescription) {
    connect("/stream?token=t");
    server.close(1000, "");
    // Receiving the close first makes the end known to the client before the send; otherwise the
    // send could still be accepted. The empty reason leaves no brackets in the text.
    ASSERT_EQ(receive().kind, Kind::closed);
    EXPECT_ERROR(send_text("late"), ConnectionError,
                 "WebSocket connection to " + server.url("/stream") + " closed: code 1000");
}

TEST_P(WebSocketTest, ConnectionDroppedMidMessageEndsAbnormallyAfterEarlierMessages) {
    connect();
    server.send_text("complete");
    server.drop_mid_message();
    // The whole message that came before the break is still delivered; the half one is not, and
    // the end takes its place.
    EXPECT_EQ(receive().data, "complete");
    const WebSocketEvent end = receive();
    EXPECT_EQ(end.kind, Kind::failed);
    EXPECT_EQ(end.close_code, 0);
    // The match stops at the opening bracket because the detail behind it is not checked here.
    EXPECT_THAT(end.data, HasSubstr(" ended abnormally: connection dropped without a closing handshake ("));
}

TEST_P(WebSocketTest, MessagesLargerThanTheLimitEndTheConnection) {
    connect();
    const std::size_t limit = WebSocketOptions{}.max_message_size;
    // Pins the default limit, on which the number in the expected error text depends.
    ASSERT_EQ(limit, std::size_t{1} << 20);
    // Exactly 1048576 bytes must pass; the second message is one byte longer and ends the
    // connection.
    server.send_text(std::string(limit, 'a'));
    const WebSocketEvent fits = receive();
    EXPECT_EQ(fits.kind, Kind::text);
    EXPECT_EQ(fits.data.size(), limit);

    server.send_text(std::string(limit + 1, 'b'));
    const WebSocketEvent end = receive();
    EXPECT_EQ(end.kind, Kind::failed);
    EXPECT_THAT(end.data, HasSubstr("ended abnormally: message larger than 1048576 bytes"));
}

TEST_P(WebSocketTest, RefusedUpgradeNamesTheStatusAndNotTheQuery) {
    server.refuse_upgrade(403);
    const std::string error = connect_error(server.url("/ws/market?token=secret-token"), options());
    EXPECT_EQ(error, "ConnectionError: WebSocket connection to " + server.url("/ws/market") +
                         " failed: server rejected WebSocket connection: HTTP 403");
    // The token did reach the server, so its absence from the error is due to the error text and
    // not to a request without it.
    EXPECT_EQ(server.last_target(), "/ws/market?token=secret-token");
}

TEST_P(WebSocketTest, OpeningIsBoundedByTheClock) {
    server.stall_handshake();
    WebSocketOptions o = options();
    o.open_timeout = 10s;
    auto opening = start_connect(server.url("/ws?token=secret-token"), o);
    // The opening time-out must be sleeping at 0 s; only then do 9 s leave it pending and 10 s end
    // it.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(9s);
    EXPECT_FALSE(opening.done());
    clock->advance(1s);
    ASSERT_TRUE(opening.wait());
    try {
        opening.get();
        ADD_FAILURE() << "connect succeeded";
    } catch (const TimeoutError& e) {
        // Another exception type would leave the test through the missing handler and fail it, so
        // the type is checked along with the exact text.
        EXPECT_EQ(std::string(e.what()), "WebSocket connection to " + server.url("/ws") +
                                             " timed out during opening handshake");
    }
}

TEST_P(WebSocketTest, UnreachablePeerIsAConnectionError) {
    // A port that was free a moment ago: nothing listens there.
    std::uint16_t port = 0;
    {
        asio::io_context ctx;
        // Port 0 lets the system choose a free port; the acceptor closes it again at the end of
        // the block.
        asio::ip::tcp::acceptor probe(ctx, {asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    const std::string scheme = GetParam() == WsTestServer::Mode::tls ? "wss" : "ws";
    const std::string base = scheme + "://127.0.0.1:" + std::to_string(port) + "/x";
    const std::string error = connect_error(base + "?token=secret-token", options());
    // Just the beginning is compared, since the reason after it is left to the system.
    EXPECT_THAT(error, HasSubstr("ConnectionError: WebSocket connection to " + base + " failed: "));
    EXPECT_THAT(error, Not(HasSubstr("secret")));
}

TEST_P(WebSocketTest, CloseIsACleanHandshake) {
    connect();
    run<void>([this]() -> asio::awaitable<void> { co_await ws->close(5s); });
    // The server must have received a close frame with code 1000, so the connection was not simply
    // dropped.
    EXPECT_EQ(server.wait_for_client_close(), 1000);
    // A close from this side is seen by receive() as the same kind of event as a close by the
    // peer.
    const WebSocketEvent end = receive();
    EXPECT_EQ(end.kind, Kind::closed) << end.data;
    EXPECT_EQ(end.close_code, 1000);
    // Closing again does nothing.
    run<void>([this]() -> asio::awaitable<void> { co_await ws->close(5s); });
}

TEST_P(WebSocketTest, CloseGivesUpWhenThePeerNeverAnswers) {
    server.ignore_pings();  // the server never reads, so it never answers the close frame
    connect("/q?token=t");
    // Spawned and not run to its end, because close() stays pending until the test moves the
    // clock.
    Spawned<> closing(loop.executor(), [this]() -> asio::awaitable<void> { co_await ws->close(5s); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The connection counts as closed as soon as the closing begins, not when the handshake or its
    // time-out ends.
    EXPECT_FALSE(ws->is_open());
    clock->advance(5s);
    ASSERT_TRUE(closing.wait());
    // The missing answer is not an error of close(); it shows in the event that receive() gives
    // afterwards.
    EXPECT_NO_THROW(closing.get());
    const WebSocketEvent end = receive();
    EXPECT_EQ(end.kind, Kind::failed);
    EXPECT_EQ(end.data, "WebSocket connection to " + server.url("/q") +
                            " ended abnormally: no closing handshake within the time-out");
}

TEST_P(WebSocketTest, StopRequestFromAnotherThreadEndsAPendingReceive) {
    connect();
    auto waiting = start_receive();
    // Called on the test's thread while the client runs on the loop. Nothing waits for the receive
    // to have begun, so the request may come before or after it, and the outcome must be the same.
    ws->request_stop();
    ASSERT_TRUE(waiting.wait());
    const WebSocketEvent end = waiting.get();
    EXPECT_EQ(end.kind, Kind::closed);
    EXPECT_EQ(server.wait_for_client_close(), 1000);
}

TEST_P(WebSocketTest, CancelledReceiveLosesNoMessage) {
    connect();
    auto cancelled = start_receive();
    // Cancel on the loop thread, once the receive is waiting.
    run<void>([&]() -> asio::awaitable<void> {
        // An Asio cancellation signal may not be emitted while its operation runs on another
        // thread, so the cancel itself goes through the loop.
        cancelled.cancel();
        co_return;
    });
    ASSERT_TRUE(cancelled.wait());
    try {
        cancelled.get();
        ADD_FAILURE() << "the receive was not cancelled";
    } catch (const boost::system::system_error& e) {
        // Cancelling throws, unlike a time-out, which returns an event.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The cancelled receive must not take this message with it; the next one gets it on the same
    // connection.
    server.send_text("kept");
    EXPECT_EQ(receive().data, "kept");
}

TEST_P(WebSocketTest, OnlyOneReceiveAtATime) {
    connect();
    auto first = start_receive();
    auto second = start_receive();
    // The second receive fails at once, while the first is still pending; the message sent
    // afterwards shows that the first was not disturbed.
    ASSERT_TRUE(second.wait());
    EXPECT_THROW(second.get(), RuntimeError);
    server.send_text("for the first");
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.get().data, "for the first");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest,
                         ::testing::Values(WsTestServer::Mode::plain, WsTestServer::Mode::tls),
                         [](const auto& info) { return info.param == WsTestServer::Mode::tls ? "Tls" : "Plain"; });

// ---------------------------------------------------------------- TLS only

class WebSocketTlsTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    WsTestServer server{WsTestServer::Mode::tls};
    LoopThread loop;

    // Takes the extra CA from the test, so that a certificate can be withheld, fit or be unusable,
    // with the other options at their defaults.
    std::string connect_error(const std::string& url, const std::string& extra_ca) {
        WebSocketOptions o;
        o.extra_ca_pem = extra_ca;
        Spawned<std::unique_ptr<WebSocket>> task(
            loop.executor(), [this, url, o]() -> asio::awaitable<std::unique_ptr<WebSocket>> {
                co_return co_await WebSocket::connect(url, o, clock);
            });
        if (!task.wait()) return "(connect did not end)";
        try {
            task.get();
        } catch (const std::exception& e) {
            return std::string(norvik::error_kind(e)) + ": " + e.what();
        }
        return "(connected)";
    }
};

TEST_F(WebSocketTlsTest, UntrustedCertificateIsRejected) {
    // Without the server's own certificate as an extra CA, nothing vouches for it and the
    // handshake fails.
    const std::string error = connect_error(server.url("/x?token=secret"), "");
    EXPECT_THAT(error, HasSubstr("ConnectionError: WebSocket connection to " + server.url("/x") + " failed: "));
    EXPECT_THAT(error, HasSubstr("certificate verify failed"));
    EXPECT_THAT(error, Not(HasSubstr("secret")));
}

TEST_F(WebSocketTlsTest, CertificateForAnotherHostNameIsRejected) {
    // The certificate names "localhost" only; 127.0.0.1 is the same server.
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/x";
    // The certificate is accepted as a CA here, so what fails is the match of the host name alone.
    const std::string error = connect_error(url, server.certificate_pem());
    EXPECT_THAT(error, HasSubstr("ConnectionError: WebSocket connection to " + url + " failed: "));
    EXPECT_THAT(error, HasSubstr("certificate verify failed"));
}

TEST_F(WebSocketTlsTest, UnusableExtraCaIsAValueError) {
    // A bad option is reported as a ValueError and not as a failed connection.
    EXPECT_THAT(connect_error(server.url("/x"), "not a certificate"), HasSubstr("ValueError: "));
}

// ---------------------------------------------------------------- URLs

TEST(WebSocketUrl, OnlyWsAndWssWithAHostAreAccepted) {
    LoopThread loop;
    // A ValueError gives its bare message and other errors get a prefix, so the comparisons below
    // check the type too.
    const auto error_of = [&](std::string url) {
        Spawned<std::unique_ptr<WebSocket>> task(
            loop.executor(), [url]() -> asio::awaitable<std::unique_ptr<WebSocket>> {
                // Arguments named first: g++ 12 destroys temporaries of a
                // co_await expression twice.
                const WebSocketOptions options;
                const std::shared_ptr<Clock> clock = std::make_shared<ManualClock>();
                co_return co_await WebSocket::connect(url, options, clock);
            });
        if (!task.wait()) return std::string("(connect did not end)");
        try {
            task.get();
        } catch (const ValueError& e) {
            return std::string(e.what());
        } catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
        }
        return std::string("(connected)");
    };
    EXPECT_EQ(error_of("http://example.test/ws?token=s"),
              "invalid WebSocket URL http://example.test/ws: the scheme must be ws or wss");
    EXPECT_EQ(error_of("ws:///path?token=s"), "invalid WebSocket URL ws:///path: no host");
    // The user name and password are left out along with the query, and the port is above 65535,
    // the highest there is.
    EXPECT_EQ(error_of("ws://user:pw@example.test:99999/x?token=s"),
              "invalid WebSocket URL ws://example.test:99999/x: bad port");
    EXPECT_EQ(error_of("example.test/ws"), "invalid WebSocket URL example.test/ws: no scheme");
    // Without brackets the colons of the address cannot be told from the one before a port.
    EXPECT_EQ(error_of("ws://::1/x"), "invalid WebSocket URL ws://::1/x: an IPv6 address needs brackets");
}

}  // namespace
}  // namespace norvik::core
