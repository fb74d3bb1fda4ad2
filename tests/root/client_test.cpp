/*
 * Drives TradingClient against a test HTTP server that answers from registered routes and records
 * every request it receives. Most tests register a reply, make one call, then compare the returned
 * JSON or the raised error with the recorded request line and headers. The fixture starts with no
 * settings installed, so the URL and token come from the options unless a test installs settings
 * of its own. The remaining tests cover construction from options and settings, closing, and the
 * log warning about tokens on plain HTTP.
 */
#include "norvik/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/http.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/http_server.hpp"

namespace norvik::client {
namespace {

using norvik::testing::HttpServer;
using norvik::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "tok-SECRET-123";

class TradingClientTest : public ::testing::Test {
protected:
    HttpServer server;
    // Holds "no settings" for the length of a test, so from_env cannot fill a gap from whatever
    // the process had loaded.
    config::ScopedSettings no_settings{std::shared_ptr<const config::Settings>()};

    std::shared_ptr<TradingClient> client() {
        // The extra slash makes the client join a base URL ending in "/" with a path; the exact
        // target checked in TheSymbolStaysOnePathSegment would show a doubled slash.
        return TradingClient::from_env({.base_url = server.url() + "/", .api_token = kToken});
    }
};

TEST_F(TradingClientTest, DailyBarsAreOneAuthenticatedGetWithTheRangeInTheQuery) {
    // An integer, a real and a null together show that the answer reaches the caller unconverted:
    // 1 must not come back as 1.0.
    server.on("GET", "/market/historical/OGDC", Reply::json({{"bars", {1, 2.5, nullptr}}}));
    const Json answer = client()->get_historical("OGDC", "2025-01-01", "2025-01-31", "1d");
    EXPECT_EQ(answer.dump(), R"({"bars":[1,2.5,null]})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("X-Ardent-Token"), kToken);
    EXPECT_EQ(requests[0].raw_query, "start=2025-01-01&end=2025-01-31&interval=1d");
}

TEST_F(TradingClientTest, IntradayCandlesUseTheirOwnPathAndLeaveAbsentBoundsOut) {
    server.on("GET", "/market/historical/OGDC/intraday", Reply::json(Json::parse(R"([{"candles": [[1, 2, 3, 4, 5, 6]]}])")));
    const Json answer = client()->get_historical_intraday("OGDC", std::nullopt, std::nullopt, "5m");
    EXPECT_EQ(answer[0]["candles"][0].size(), 6u);
    EXPECT_EQ(server.requests().at(0).raw_query, "interval=5m");
}

TEST_F(TradingClientTest, TheSymbolStaysOnePathSegment) {
    server.on("GET", ".*", Reply::json(Json::object()));
    // Unescaped, the slash would add a path segment and the question mark would start the query
    // early. Here "/" becomes %2F, the space %20 and "?" %3F.
    client()->get_historical("A/B C?x", std::nullopt, std::nullopt, "1d");
    EXPECT_EQ(server.requests().at(0).target, "/market/historical/A%2FB%20C%3Fx?interval=1d");
}

TEST_F(TradingClientTest, ErrorAnswersRaiseWithoutShowingTheToken) {
    server.on("GET", "/market/historical/MISSING", Reply::json({{"detail", "not found"}}, 404));
    // This body is not JSON, which must surface as a ValueError and not as an empty answer.
    server.on("GET", "/market/historical/TEXT", Reply::text("<html>oops</html>"));
    auto c = client();
    try {
        c->get_historical("MISSING");
        FAIL() << "no error";
    } catch (const core::http::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
    }
    try {
        c->get_historical("TEXT");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
    }
}

TEST_F(TradingClientTest, RedirectsAreNotFollowed) {
    server.on("GET", "/market/historical/MOVED", Reply::redirect(server.url() + "/elsewhere"));
    // The target has a valid reply on purpose: a client that followed the redirect would succeed,
    // and the count of one request rules that out.
    server.on("GET", "/elsewhere", Reply::json(Json::object()));
    EXPECT_THROW(client()->get_historical("MOVED"), Error);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TradingClientTest, FromEnvTakesWhatTheOptionsLeaveOutFromTheSettings) {
    server.on("GET", ".*", Reply::json(Json::object()));
    config::Settings settings;
    settings.backend_url = server.url();
    settings.api_token = "from-settings";
    // Nests inside the fixture's no_settings and ends first, so the two scopes unwind in the right
    // order.
    config::ScopedSettings scope(settings);

    TradingClient::from_env()->get_historical("X");
    EXPECT_EQ(server.requests().back().header("X-Ardent-Token"), "from-settings");
    TradingClient::from_env({.api_token = "explicit"})->get_historical("X");
    EXPECT_EQ(server.requests().back().header("X-Ardent-Token"), "explicit");
    // Mixes the sources: the URL is explicit and the token comes from the settings. Only
    // base_url() is read and no call is made.
    EXPECT_EQ(TradingClient::from_env({.base_url = "http://127.0.0.1:1"})->base_url(), "http://127.0.0.1:1");
}

TEST_F(TradingClientTest, FromEnvNeedsAUrlAndAToken) {
    try {
        // Both values are absent here, and the URL is the one reported.
        TradingClient::from_env();
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("backend_url is not set"));
    }
    try {
        // An empty token counts as unset and does not become an empty header.
        TradingClient::from_env({.base_url = server.url(), .api_token = ""});
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("api_token is not set"));
    }
}

TEST_F(TradingClientTest, AClosedClientRefusesCalls) {
    server.on("GET", ".*", Reply::json(Json::object()));
    auto c = client();
    c->get_historical("X");
    c->close();
    // Closing twice must be harmless.
    c->close();
    EXPECT_TRUE(c->is_closed());
    EXPECT_ERROR(c->get_historical("X"), RuntimeError, "TradingClient is closed");
    // Still only the request made before close(), so the refusal comes before anything is sent.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(TradingClientTest, WarnsOnceWhenTheTokenWouldCrossPlainHttpToAnotherHost) {
    utils::logger::LogCapture log;
    // The test server's own plain HTTP address draws no warning.
    TradingClient local(server.url(), kToken);
    EXPECT_TRUE(log.texts_of("norvik.client").empty());
    TradingClient remote("http://backend.example:8080/api?key=q", kToken);
    const auto warnings = log.texts_of("norvik.client");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("http://backend.example:8080/api"));
    EXPECT_THAT(warnings[0], Not(HasSubstr("key=q")));
    EXPECT_FALSE(log.contains(kToken));
    TradingClient tls("https://backend.example", kToken);
    // The log keeps accumulating, so a total that stays at one means the https client added
    // nothing.
    EXPECT_EQ(log.texts_of("norvik.client").size(), 1u);
}

}  // namespace
}  // namespace norvik::client
