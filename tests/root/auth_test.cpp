/*
 * Checks require_token against a local test server and resolve_account_context against scoped
 * settings. The token tests script answers for /auth/validate, call require_token, and compare the
 * returned token or the message of the exception type that the case expects. Their fixture
 * captures the log during the whole test and refuses any line that holds the token. The account
 * tests need no server: they install settings for a scope and compare the whole resolved context.
 */
#include "norvik/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/http_server.hpp"

namespace norvik::auth {
namespace {

using norvik::testing::HttpServer;
using norvik::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "tok-SECRET-123";

// Runs the call and returns the message of the Error it throws. An exception of an unrelated type
// is not caught here and so fails the test; a call that returns normally gives "no error", which
// matches none of the expected messages.
template <class Error, class Call>
std::string error_text(Call call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

class RequireTokenTest : public ::testing::Test {
protected:
    HttpServer server;
    utils::logger::LogCapture log;

    // Runs after each test body, so neither a success nor a failure may leave the token in the
    // captured log.
    void TearDown() override { EXPECT_FALSE(log.contains(kToken)); }
};

TEST_F(RequireTokenTest, AValidTokenIsCheckedOnceAndReturned) {
    server.on("GET", "/auth/validate", Reply::json({{"valid", true}, {"user_id", "u"}}));
    // The blanks and newline around the token and the slash after the URL must all be gone: the
    // target is /auth/validate, not //auth/validate, and the header carries the bare token.
    EXPECT_EQ(require_token(std::string("  ") + kToken + "\n", server.url() + "/"), kToken);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/auth/validate");
    EXPECT_EQ(requests[0].header("X-Ardent-Token"), kToken);

    // The backend's answer names the token to use when it gives one.
    server.on("GET", "/auth/validate", Reply::json({{"valid", true}, {"token", "session-token"}}));
    EXPECT_EQ(require_token(kToken, server.url()), "session-token");
}

TEST_F(RequireTokenTest, MissingInputsAndRefusalsAreValueErrors) {
    server.on("GET", "/auth/validate", Reply::json({{"detail", "invalid token"}}, 401));
    EXPECT_EQ(error_text<ValueError>([&] { require_token(std::nullopt, server.url()); }),
              "API token is required. Set ARDENT_TOKEN or pass api_token.");
    EXPECT_EQ(error_text<ValueError>([&] { require_token(" ", server.url()); }),
              "API token is required. Set ARDENT_TOKEN or pass api_token.");
    EXPECT_EQ(error_text<ValueError>([&] { require_token(kToken, std::nullopt); }),
              "backend_url is required to validate the API token");
    EXPECT_EQ(error_text<ValueError>([&] { require_token(kToken, "  "); }),
              "backend_url is required to validate the API token");
    // The four calls above failed on their arguments alone, a blank one counting as missing, so
    // nothing reached the server.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(error_text<ValueError>([&] { require_token(kToken, server.url()); }),
              "API token was rejected by the backend");
    // 403 is treated like 401: the backend answered and said no, which is a ValueError and not a
    // ConnectionError.
    server.on("GET", "/auth/validate", Reply::json({{"detail", "forbidden"}}, 403));
    EXPECT_EQ(error_text<ValueError>([&] { require_token(kToken, server.url()); }),
              "API token was rejected by the backend");
}

TEST_F(RequireTokenTest, OtherFailuresAreConnectionErrorsWithoutSecrets) {
    server.on("GET", "/auth/validate", Reply::text("down", 503));
    const std::string unavailable = error_text<ConnectionError>([&] { require_token(kToken, server.url()); });
    EXPECT_EQ(unavailable, "Could not validate API token: 503 Service Unavailable from " + server.url() + "/auth/validate");
    EXPECT_THAT(unavailable, Not(HasSubstr(kToken)));

    // The redirect must be reported, not followed. Following it would end in a failed connection
    // to port 1, and the message would not show the 302.
    server.on("GET", "/auth/validate", Reply::redirect("http://127.0.0.1:1/elsewhere"));
    EXPECT_THAT(error_text<ConnectionError>([&] { require_token(kToken, server.url()); }),
                HasSubstr("Could not validate API token: 302"));

    // The answer stalls for 1000 ms while the call allows 300 ms, so the timeout ends it first.
    server.on("GET", "/auth/validate", Reply{.body = "{}", .stall = std::chrono::milliseconds(1000)});
    const std::string slow =
        error_text<ConnectionError>([&] { require_token(kToken, server.url(), std::chrono::milliseconds(300)); });
    EXPECT_THAT(slow, HasSubstr("Could not validate API token: "));
    EXPECT_THAT(slow, HasSubstr("timed out"));

    EXPECT_THAT(error_text<ConnectionError>([&] { require_token(kToken, "http://127.0.0.1:1"); }),
                HasSubstr("Could not validate API token: "));
}

TEST_F(RequireTokenTest, ASuccessAnswerMustBeAnObjectThatDoesNotSayNo) {
    struct Case {
        const char* body;
        const char* error;  // "" passes
    };
    // Common start of the messages for a success status with an unusable body; each such case adds
    // its own ending.
    const std::string unexpected = "Could not validate API token: unexpected answer from " + server.url() +
                                   "/auth/validate: ";
    const std::vector<Case> cases = {
        {R"({"success": false, "error": "invalid token"})", "API token was rejected by the backend"},
        {R"({"valid": false})", "API token was rejected by the backend"},
        {R"({"valid": true, "success": false})", "API token was rejected by the backend"},
        {"", "an empty body"},
        {" \n", "an empty body"},
        {"[]", "a JSON array, not an object"},
        {R"(["tok-SECRET-123"])", "a JSON array, not an object"},
        {"null", "a JSON null, not an object"},
        {"<html>OK</html>", "a body that is not JSON"},
        {"{}", ""},
        {R"({"success": true})", ""},
        {R"({"valid": "false", "success": 0})", ""},  // only a JSON false says no
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.on("GET", "/auth/validate", Reply{.body = c.body});
        const std::string error(c.error);
        // The expected text also picks the exception type: empty means success, a text starting
        // with "API token" is a refusal and so a ValueError, and the rest are ConnectionErrors.
        if (error.empty()) {
            EXPECT_EQ(require_token(kToken, server.url()), kToken);
        } else if (error.starts_with("API token")) {
            EXPECT_EQ(error_text<ValueError>([&] { require_token(kToken, server.url()); }), error);
        } else {
            const std::string text = error_text<ConnectionError>([&] { require_token(kToken, server.url()); });
            EXPECT_EQ(text, unexpected + error);
            // One case sends the token back inside an array. The message names just the JSON type,
            // so the body's content stays out of it.
            EXPECT_THAT(text, Not(HasSubstr(kToken)));
        }
    }
}

TEST_F(RequireTokenTest, WarnsWhenTheTokenWouldCrossPlainHttpToAnotherHost) {
    // An unroutable documentation address: the request fails, the warning
    // was given before it.
    EXPECT_THROW(require_token(kToken, "http://192.0.2.1:9/api?x=QUERYSECRET", std::chrono::milliseconds(200)),
                 ConnectionError);
    const auto warnings = log.texts_of("norvik.auth");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("http://192.0.2.1:9/api"));
    EXPECT_FALSE(log.contains("QUERYSECRET"));
    server.on("GET", "/auth/validate", Reply::json({{"valid", true}}));
    require_token(kToken, server.url());
    // Still 1: the local server is also reached over plain HTTP, but adds no warning.
    EXPECT_EQ(log.texts_of("norvik.auth").size(), 1u);
}

TEST(ResolveAccountContext, LiveBrokerageIsTheOneLiveAccount) {
    // Supplies the account used when the caller gives none, for as long as this object is in
    // scope.
    config::ScopedSettings settings(config::Settings{.paper_account_id = "PAPER-1"});
    struct Case {
        std::optional<std::string> account_id;
        std::string mode;
        AccountContext expected;
    };
    // A given account decides the mode: "live-brokerage" turns PAPER into LIVE, and "ACC-7" turns
    // LIVE into PAPER. With no account, or an empty one, PAPER-1 is filled in and the requested
    // mode stands, so LIVE stays LIVE with a false flag.
    const std::vector<Case> cases = {
        {"live-brokerage", "PAPER", {"live-brokerage", "bot-1", "LIVE", false}},
        {"ACC-7", "PAPER", {"ACC-7", "bot-1", "PAPER", true}},
        {"ACC-7", "LIVE", {"ACC-7", "bot-1", "PAPER", true}},
        {std::nullopt, "PAPER", {"PAPER-1", "bot-1", "PAPER", true}},
        {"", "LIVE", {"PAPER-1", "bot-1", "LIVE", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account_id.value_or("<none>") + " " + c.mode);
        EXPECT_EQ(resolve_account_context(c.account_id, "bot-1", c.mode), c.expected);
    }
}

TEST(ResolveAccountContext, NoConfiguredPaperAccountGivesNone) {
    {
        // A null pointer means that no settings exist at all, which must not crash the lookup. The
        // call also leaves out the mode, which then is "PAPER".
        config::ScopedSettings none{std::shared_ptr<const config::Settings>()};
        EXPECT_EQ(resolve_account_context(std::nullopt, "b"), (AccountContext{std::nullopt, "b", "PAPER", true}));
    }
    config::ScopedSettings empty(config::Settings{.paper_account_id = ""});
    // An empty configured account resolves to nullopt, not to an empty string. The mode text
    // passes through unchanged, so lower-case "paper" comes back as given, here with a false flag.
    EXPECT_EQ(resolve_account_context(std::nullopt, "b", "paper"), (AccountContext{std::nullopt, "b", "paper", false}));
}

}  // namespace
}  // namespace norvik::auth
