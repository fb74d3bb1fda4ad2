// The simulator server over TLS: https for every HTTP route, wss for both
// WebSocket endpoints, with the project's own clients trusting the test
// certificate; a plain-text client, a dropped connection and bad key files.
#include "norvik_sim/sim_server.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/client.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/websocket.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/blocking_websocket.hpp"
#include "support/error_assert.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/test_cert.hpp"

namespace norvik::sim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvik::testing::BlockingWebSocket;
using norvik::testing::TestCertificate;
using norvik::testing::wait_until;
using ::testing::HasSubstr;
using Kind = core::WebSocketEvent::Kind;

constexpr const char* kToken = "sim-token-tls";
constexpr const char* kAdmin = "admin-token-tls";

// Each test gets a fresh fixture, and members are built in the order they are declared, which
// matters here: the certificate is written into temp, options() reads clock and files, and https
// reads files.cert. Moving server or https above any of these would make it read a member that is
// not built yet. Destruction runs the other way, so the server is gone before the directory
// holding its key files.
class SimTlsTest : public ::testing::Test {
protected:
    norvik::testing::TempDir temp;
    TestCertificate certificate;
    TestCertificate::Files files = certificate.write(temp.path());
    // Time stands at 05:15 UTC, fifteen minutes after the market start set in options(). It is a
    // manual clock, so a slow test run does not move the backend's time.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(core::DateTime::utc(2025, 10, 20, 5, 15, 0));
    SimServer server{options()};
    // Trusts the test certificate; the host name is still checked.
    core::http::Client https{core::http::ClientOptions{.ca_file = files.cert}};

    SimServerOptions options() {
        SimServerOptions o;
        o.backend = {.token = kToken, .clock = clock};
        o.market = MarketOptions{.symbols = {"OGDC"}, .start = core::DateTime::utc(2025, 10, 20, 5, 0)};
        o.terminal.history_days = 1;
        // Port 0 asks the system for a free port, so the tests read the real address back through
        // terminal_url().
        o.terminal_port = 0;
        o.admin_token = kAdmin;
        o.tls = TlsFiles{files.cert, files.key};
        return o;
    }

    core::http::Headers auth() const { return {{"X-Ardent-Token", kToken}}; }

    // `url`: a whole wss:// URL, or a path on the server. With a ping
    // interval, keep-alive pings go out that often and one unanswered for
    // 300 ms ends the connection.
    std::unique_ptr<BlockingWebSocket> connect(const std::string& url, core::Duration ping_interval = 0s) {
        core::WebSocketOptions o;
        // The WebSocket client takes the certificate as PEM text, while the https client above
        // takes the path of the written file.
        o.extra_ca_pem = certificate.cert_pem();
        o.ping_interval = ping_interval;
        o.ping_timeout = 300ms;
        // A path such as /ws/market gets server.ws_url() in front; the account stream hands in a
        // whole URL instead.
        return std::make_unique<BlockingWebSocket>(url.starts_with("wss://") ? url : server.ws_url() + url, o);
    }

    core::WebSocketEvent receive(BlockingWebSocket& ws, core::Duration timeout = 2s) { return ws.receive(timeout); }

    // Takes the pointer by reference and leaves it null, so ws must not be used after this call.
    // The close comes before the reset so that the server sees the connection end in an orderly
    // way.
    void close_client(std::unique_ptr<BlockingWebSocket>& ws) {
        ws->close(1s);
        ws.reset();
    }
};

TEST_F(SimTlsTest, EveryHttpRouteIsServedOverHttpsOnBothPorts) {
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(server.url(), "https://127.0.0.1:" + port);
    EXPECT_EQ(server.ws_url(), "wss://127.0.0.1:" + port);
    ASSERT_TRUE(server.terminal_url().starts_with("https://127.0.0.1:")) << server.terminal_url();
    // The Terminal has an address of its own; were it the same as /psx on the main port, the loop
    // below would check one route twice.
    EXPECT_NE(server.terminal_url(), server.url() + "/psx");

    EXPECT_EQ(https.get(server.url() + "/health").status, 200);
    const auto validated = https.get(server.url() + "/auth/validate", {}, auth());
    EXPECT_EQ(validated.status, 200);
    EXPECT_EQ(validated.json()["account_id"], "SIM-PAPER-1");
    // The same route without the token header gives 401, so an accepted TLS connection does not
    // stand in for the token.
    EXPECT_EQ(https.get(server.url() + "/auth/validate").status, 401);
    // The Terminal on the main port and on its own.
    for (const std::string& base : {server.url() + "/psx", server.terminal_url()}) {
        const auto symbols = https.get(base + "/symbols");
        EXPECT_EQ(symbols.status, 200) << base;
        EXPECT_EQ(symbols.json()["success"], true) << base;
    }
    // The control route is asked with the admin header, not with the account token that auth()
    // sends.
    const auto state = https.get(server.url() + "/_sim/state", {}, {{"X-Sim-Admin", kAdmin}});
    EXPECT_EQ(state.status, 200);
    EXPECT_TRUE(state.json().contains("connections"));

    // Without the certificate trusted, nothing is answered.
    EXPECT_THROW(core::http::Client().get(server.url() + "/health"), ConnectionError);
}

TEST_F(SimTlsTest, APlainTextClientFailsAndTheServerKeepsServing) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_THROW(https.get(plain + "/health"), Error);
    EXPECT_THROW(connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/market"), Error);
    // Checked before the https request below, so the zero speaks for the failed attempts alone.
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(server.connection_count(Socket::market), 0u);
    // The same port still answers a proper client, over https here and over wss next.
    EXPECT_EQ(https.get(server.url() + "/health").status, 200);
    auto ws = connect("/ws/market");
    EXPECT_TRUE(ws->is_open());
    close_client(ws);
}

TEST_F(SimTlsTest, MarketStreamOverWssCarriesTheSteppedTicks) {
    auto ws = connect("/ws/market");
    // The client can be connected before the server has registered it. Stepping the market before
    // that could send the ticks to nobody, and the loop below would time out.
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
    ASSERT_EQ(server.step_market(2), 2);
    // One pass for each of the two steps. The inner loop skips text messages of other types but
    // stops at a timeout or failure, so missing ticks fail the assertion instead of looping
    // forever.
    for (int i = 0; i < 2; ++i) {
        core::WebSocketEvent event = receive(*ws);
        while (event.kind == Kind::text && Json::parse(event.data)["type"] != "market_ticks") event = receive(*ws);
        ASSERT_EQ(event.kind, Kind::text) << event.data;
        EXPECT_TRUE(Json::parse(event.data)["ticks"].contains("OGDC")) << event.data;
    }
    // The application ping answer comes back the same way.
    core::WebSocketEvent pong;
    ws->send_text(R"({"type":"ping","timestamp":7})");
    // Other messages may arrive ahead of the answer, so they are skipped in the same way; the
    // timestamp 7 coming back ties the answer to this ping.
    do {
        pong = receive(*ws);
    } while (pong.kind == Kind::text && Json::parse(pong.data)["type"] != "pong");
    ASSERT_EQ(pong.kind, Kind::text);
    EXPECT_EQ(Json::parse(pong.data)["timestamp"], 7);
    close_client(ws);
    // The server notices the close in its own time, so the count is polled rather than read once.
    EXPECT_TRUE(wait_until([&] { return server.open_connections(Socket::market) == 0; }));
}

TEST_F(SimTlsTest, AccountStreamOverWssCarriesCashChangesAndFills) {
    auto ws = connect(client::account_updates_url(server.url(), kToken, "SIM-PAPER-1"));
    ASSERT_TRUE(server.wait_for_connections(Socket::account, 1));
    server.backend().set_cash(2'000'000.0);
    // No message is skipped on this stream: the first one must be the cash change, and the one
    // after the order must be the fill.
    const core::WebSocketEvent update = receive(*ws);
    ASSERT_EQ(update.kind, Kind::text);
    EXPECT_EQ(Json::parse(update.data)["event"], "ACCOUNT_UPDATE");
    EXPECT_EQ(Json::parse(update.data)["new_cash"], 2'000'000.0);

    server.step_market();  // a price for OGDC, market open
    const auto placed = https.post_json(server.url() + "/orders",
                                        Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 10}}, auth());
    EXPECT_LT(placed.status, 300) << placed.body;
    const core::WebSocketEvent fill = receive(*ws);
    ASSERT_EQ(fill.kind, Kind::text);
    EXPECT_EQ(Json::parse(fill.data)["reason"], "order_filled");
    // Only a bound is checked, because the price comes from the stepped market; a buy has to leave
    // less than the 2,000,000 set above.
    EXPECT_LT(Json::parse(fill.data)["new_cash"].get<double>(), 2'000'000.0);

    // A refused upgrade is answered over TLS too.
    EXPECT_THROW(connect(client::account_updates_url(server.url(), "wrong", "SIM-PAPER-1")), ConnectionError);
    close_client(ws);
}

TEST_F(SimTlsTest, FaultsWorkOverTls) {
    // drop: the TCP connection is reset under TLS; a new connection works.
    auto ws = connect("/ws/market");
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
    // With count=1 the rule is used up by this connection, so the one opened next is not dropped
    // as well.
    server.add_rule("ws.market drop count=1");
    EXPECT_EQ(receive(*ws).kind, Kind::failed);
    EXPECT_TRUE(wait_until([&] { return server.open_connections(Socket::market) == 0; }));
    auto again = connect("/ws/market");
    // The number counts connections made so far, not open ones: the first is already gone, yet the
    // second is awaited as 2 and the third as 3.
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 2));
    ASSERT_EQ(server.step_market(), 1);
    const core::WebSocketEvent ticks = receive(*again);
    ASSERT_EQ(ticks.kind, Kind::text);
    EXPECT_EQ(Json::parse(ticks.data)["type"], "market_ticks");

    // close: a clean close handshake with the code.
    server.add_rule("ws.market close code=1011 count=1");
    core::WebSocketEvent closed = receive(*again);
    // A close started by the server is reported as failed even when the handshake is clean; the
    // close code is what sets it apart from a drop.
    EXPECT_EQ(closed.kind, Kind::failed);
    EXPECT_EQ(closed.close_code, 1011);

    // drop_mid_message: half a frame, then the reset.
    auto third = connect("/ws/market");
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 3));
    server.add_rule("ws.market drop_mid_message count=1");
    EXPECT_EQ(receive(*third).kind, Kind::failed);

    // HTTP reset and status faults.
    server.add_rule("http /health reset count=1");
    EXPECT_THROW(https.get(server.url() + "/health"), ConnectionError);
    server.add_rule("http /health status code=503 count=1");
    EXPECT_EQ(https.get(server.url() + "/health").status, 503);
    // The rule covered a single request, so the first GET gets 503 and the second is served
    // normally.
    EXPECT_EQ(https.get(server.url() + "/health").status, 200);
    // All three connections have already been ended by a fault, so the clients are destroyed
    // without the closing step of close_client.
    ws.reset();
    again.reset();
    third.reset();
}

TEST_F(SimTlsTest, AHangLeavesTheClientsKeepAlivePingsUnanswered) {
    auto ws = connect("/ws/market", 100ms);
    ASSERT_TRUE(server.wait_for_connections(Socket::market, 1));
    // No market step has been made, so no message is due. The 400 ms wait spans several pings sent
    // 100 ms apart and outlasts the 300 ms allowed for an answer.
    EXPECT_EQ(receive(*ws, 400ms).kind, Kind::timeout);  // pings answered: still open
    const std::int64_t hang = server.add_rule("ws.market hang");
    // The hang must be in force before the market steps; otherwise the ticks could still go out
    // and receive would return text instead of the failure.
    ASSERT_TRUE(wait_until([&] { return server.rules().hits(hang) >= 1; }));
    server.step_market();  // held back while hung
    // The default wait of 2 s leaves ample room for the next ping, due within 100 ms, and its 300
    // ms limit.
    const core::WebSocketEvent ended = receive(*ws);
    EXPECT_EQ(ended.kind, Kind::failed);
    // The text must mention the ping, which tells a keep-alive failure from a reset or a close.
    EXPECT_THAT(ended.data, HasSubstr("ping"));
    ws.reset();
}

TEST(SimTlsFiles, AnUnreadableOrMismatchedFileStopsTheStartNamingIt) {
    norvik::testing::TempDir temp;
    const TestCertificate certificate;
    // A second pair supplies a key that is valid PEM but belongs to another certificate, so the
    // mismatch check is reached and not the parsing one.
    const TestCertificate other;
    const auto files = certificate.write(temp.path());
    const fs::path missing = temp.path() / "absent.pem";
    const fs::path junk = temp.write("junk.pem", "not a PEM file\n");
    const fs::path other_key = temp.write("other-key.pem", other.key_pem());
    // The server lives only inside the call: a bad pair throws from its constructor, and a good
    // pair is started and shut down at once.
    const auto start = [](fs::path cert, fs::path key) { SimServer server({.tls = TlsFiles{std::move(cert), std::move(key)}}); };

    // In each failing case just one of the two files is wrong, so the message has to name that one
    // and its role.
    EXPECT_ERROR(start(files.cert, missing), OSError,
                 "cannot read the TLS key file: [Errno 2] No such file or directory: '" + missing.string() + "'");
    EXPECT_ERROR(start(missing, files.key), OSError,
                 "cannot read the TLS certificate file: [Errno 2] No such file or directory: '" + missing.string() + "'");
    EXPECT_ERROR(start(junk, files.key), ValueError, "the TLS certificate file " + junk.string() + " holds no PEM certificate");
    EXPECT_ERROR(start(files.cert, junk), ValueError,
                 "the TLS key file " + junk.string() + " holds no unencrypted PEM private key");
    // The certificate given as the key: no key material in it.
    EXPECT_ERROR(start(files.cert, files.cert), ValueError,
                 "the TLS key file " + files.cert.string() + " holds no unencrypted PEM private key");
    EXPECT_ERROR(start(files.cert, other_key), ValueError,
                 "the TLS key file " + other_key.string() + " is not the key of the certificate file " + files.cert.string());
    // The right pair starts.
    EXPECT_NO_THROW(start(files.cert, files.key));
}

}  // namespace
}  // namespace norvik::sim
