/*
 * Checks a market status service that asks a backend over HTTP, caches the answer, and falls back
 * to a local exchange calendar when the backend can't be used. The fixture ties together a
 * loopback server, a log capture and a manual clock, so a test scripts the reply, moves time by
 * hand, then reads the record, the fallback flag and the number of requests received. Later tests
 * leave the fixture and exercise the response type alone: its defaults, raw value keeping,
 * truthiness and date parsing.
 */
#include "norvik/utils/session_clock_service.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/config.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/http_server.hpp"

namespace norvik::utils::session_clock_service {
namespace {

using core::DateTime;
using core::ManualClock;
using norvik::testing::HttpServer;
using norvik::testing::Reply;
using ::testing::HasSubstr;

// Distinctive text, so that searching the captured log for it shows whether the token was written
// there.
constexpr const char* kToken = "tok-SECRET-123";

// A complete, well-formed answer. Its "OPN" and "Market Open" differ from what the local calendar
// produces ("open", "weekend", "Local Calculation"), so a test can tell which source filled the
// record.
Json backend_status() {
    return Json{{"is_open", true},
                {"status", "OPN"},
                {"status_text", "Market Open"},
                {"timestamp", "2025-01-06T10:00:00+05:00"},
                {"is_weekend", false},
                {"can_trade", true},
                {"can_paper_trade", true},
                {"is_pre_market", false},
                {"is_post_market", false},
                {"next_market_open", "2025-01-07T09:30:00+05:00"},
                {"session_start", "2025-01-06T09:30:00+05:00"},
                {"session_end", "2025-01-06T15:30:00+05:00"}};
}

// A service against the loopback server, on a manual clock at Sunday
// 2025-01-12 12:00 exchange time (so the local answer is "weekend" and tells
// itself apart from the backend's "OPN"). No settings object.
class Service : public ::testing::Test {
protected:
    Service() { server.on("GET", "/market/status", Reply::json(backend_status())); }

    // Fills in the URL and token only when they are unset. An explicit empty string counts as set
    // and reaches the service as it is, which is how a test asks for "no token". The clock is
    // always replaced by the fixture's.
    SessionClockService make(SessionClockServiceOptions options = {}) {
        if (!options.backend_url) options.backend_url = server.url();
        if (!options.api_token) options.api_token = kToken;
        options.clock = clock;
        return SessionClockService(std::move(options));
    }

    // Keeps settings from supplying a URL or token behind a test's back. Declared first, it is
    // destroyed last, after the server and the log capture.
    config::ScopedSettings no_settings{std::shared_ptr<const config::Settings>()};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(DateTime::utc(2025, 1, 12, 7, 0));
    logger::LogCapture log;
    HttpServer server;
};

TEST_F(Service, FetchesFromTheBackendWithTheTokenInItsHeaderOnly) {
    auto service = make();
    EXPECT_FALSE(service.is_using_fallback());
    auto status = service.get_status();
    EXPECT_EQ(status->status, "OPN");
    EXPECT_TRUE(truthy(status->is_open));
    EXPECT_FALSE(service.is_using_fallback());
    // ASSERT rather than EXPECT, because indexing the first request is invalid when the list is
    // empty.
    ASSERT_EQ(server.request_count(), 1u);
    auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/market/status");
    EXPECT_EQ(request.header("X-Ardent-Token"), kToken);
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(log.contains(kToken));
}

// The default lifetime is 300 seconds: at age 299 the cached record is returned, at 299 + 1 = 300
// a new one is fetched. The backend sends the same data both times, so the inequality after the
// refetch shows that the results compare by identity, not by content.
TEST_F(Service, CacheServesTheSameRecordUntilTheTtlAndAnAgeEqualToItRefetches) {
    auto service = make();
    auto first = service.get_status();
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(service.get_status(), first);
    // The three yes/no queries read the same cached record, so the request count stays at 1.
    EXPECT_TRUE(service.is_market_open());
    EXPECT_TRUE(service.can_trade_now());
    EXPECT_TRUE(service.can_paper_trade_now());
    EXPECT_EQ(server.request_count(), 1u);
    clock->advance(std::chrono::seconds(1));
    EXPECT_NE(service.get_status(), first);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Service, ForceRefreshAndZeroTtlAlwaysFetch) {
    auto service = make();
    auto first = service.get_status();
    auto forced = service.get_status(/*force_refresh=*/true);
    EXPECT_NE(forced, first);
    // A forced fetch also replaces the cached record, so the next plain call returns the forced
    // one without a third request.
    EXPECT_EQ(service.get_status(), forced);
    EXPECT_EQ(server.request_count(), 2u);

    // With a lifetime of zero, an age of 0 already equals the limit, so both calls fetch even
    // though the clock stands still: 2 + 2 = 4 requests.
    auto no_cache = make({.cache_ttl = core::Duration::zero()});
    no_cache.get_status();
    no_cache.get_status();
    EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(Service, BadAnswersFallBackToTheLocalCalendar) {
    struct Case {
        const char* name;
        Reply reply;
    };
    // The 500 and 404 replies carry a valid body, so only the status code can cause the fallback
    // there.
    const Case cases[] = {
        {"error status", Reply::json(backend_status(), 500)},
        {"not found", Reply::json(backend_status(), 404)},
        {"not JSON", Reply::text("<html>oops</html>")},
        {"JSON array", Reply::json(Json::array({1, 2}))},
        {"JSON text", Reply::json(Json("open"))},
        {"empty body", Reply::text("")},
        {"redirect", Reply::redirect("/elsewhere")},
    };
    // The redirect target would give a good answer, so following it would show up as "OPN" and as
    // a second request.
    server.on("GET", "/elsewhere", Reply::json(backend_status()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", "/market/status", c.reply);
        server.clear_requests();
        // Each case needs its own service: a fallback is cached too, and with the clock stopped a
        // shared one would answer later cases without a request.
        auto service = make();
        auto status = service.get_status();
        EXPECT_EQ(status->status_text, "Local Calculation");
        EXPECT_EQ(status->status, "weekend");
        EXPECT_TRUE(service.is_using_fallback());
        EXPECT_EQ(server.request_count(), 1u);  // the redirect is not followed
    }
    EXPECT_FALSE(log.contains(kToken));
}

TEST_F(Service, ATimeOutFallsBack) {
    Reply slow = Reply::json(backend_status());
    // The 800 ms stall is well beyond the 150 ms limit set below, leaving a wide margin on a slow
    // machine.
    slow.stall = std::chrono::milliseconds(800);
    server.on("GET", "/market/status", slow);
    auto service = make({.request_timeout = std::chrono::milliseconds(150)});
    EXPECT_EQ(service.get_status()->status_text, "Local Calculation");
    EXPECT_TRUE(service.is_using_fallback());
}

TEST_F(Service, AFallbackIsCachedAndALaterSuccessClearsTheFlag) {
    server.on("GET", "/market/status", Reply::json(backend_status(), 503));
    auto service = make();
    auto fallback = service.get_status();
    EXPECT_TRUE(service.is_using_fallback());
    // The backend has recovered, but the service doesn't notice until the cached fallback reaches
    // 300 seconds.
    server.on("GET", "/market/status", Reply::json(backend_status()));
    clock->advance(std::chrono::seconds(299));
    EXPECT_EQ(service.get_status(), fallback);
    EXPECT_EQ(server.request_count(), 1u);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(service.get_status()->status, "OPN");
    EXPECT_FALSE(service.is_using_fallback());
}

TEST_F(Service, WithoutUrlOrTokenNoRequestIsMade) {
    auto no_token = make({.api_token = ""});
    EXPECT_EQ(no_token.get_status()->status_text, "Local Calculation");
    EXPECT_TRUE(no_token.is_using_fallback());
    // Built directly, since make() would fill in the server's URL.
    SessionClockService no_url({.api_token = kToken, .clock = clock});
    EXPECT_EQ(no_url.get_status()->status_text, "Local Calculation");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Service, EmptyArgumentsTakeTheSettingsObjectsValues) {
    config::Settings settings;
    settings.backend_url = server.url();
    settings.api_token = kToken;
    // Overrides the fixture's empty settings for this test. The empty URL and the unset token
    // below are then both taken from here.
    config::ScopedSettings scope(settings);
    SessionClockService service({.backend_url = "", .clock = clock});
    EXPECT_EQ(service.backend_url(), server.url());
    EXPECT_TRUE(service.has_api_token());
    EXPECT_EQ(service.get_status()->status, "OPN");
    EXPECT_EQ(server.requests()[0].header("X-Ardent-Token"), kToken);
}

TEST_F(Service, EmptyObjectGivesTheDefaults) {
    // An empty object is a valid answer, unlike an empty body: missing fields take closed-market
    // defaults and the fallback flag stays off.
    server.on("GET", "/market/status", Reply::json(Json::object()));
    auto service = make();
    auto s = service.get_status();
    EXPECT_EQ(s->is_open, false);
    EXPECT_EQ(s->status, "CLS");
    EXPECT_EQ(s->status_text, "Market Closed");
    EXPECT_EQ(s->timestamp, "");
    EXPECT_EQ(s->next_market_open, std::nullopt);
    EXPECT_EQ(s->session_start, std::nullopt);
    EXPECT_EQ(s->session_end, std::nullopt);
    EXPECT_FALSE(service.is_using_fallback());
}

TEST_F(Service, LocalAnswerDescribesTheExchangeCalendarAtTheClocksNow) {
    clock->set(DateTime::utc(2025, 1, 6, 5, 0));  // Monday 10:00 exchange time
    // No URL or token, so the answer is computed locally.
    SessionClockService service({.clock = clock});
    auto s = service.get_status();
    EXPECT_EQ(s->is_open, true);
    EXPECT_EQ(s->status, "open");
    EXPECT_EQ(s->status_text, "Local Calculation");
    EXPECT_EQ(s->timestamp, "2025-01-06T10:00:00+05:00");
    EXPECT_EQ(s->is_weekend, false);
    EXPECT_EQ(s->can_trade, true);
    EXPECT_EQ(s->can_paper_trade, true);
    EXPECT_EQ(s->is_pre_market, false);
    EXPECT_EQ(s->is_post_market, false);
    ASSERT_TRUE(s->next_market_open.has_value());
    // Today's 09:30 opening has already passed at 10:00, so the next one is Tuesday's.
    EXPECT_EQ(s->next_market_open->isoformat(), "2025-01-07T09:30:00+05:00");
    EXPECT_EQ(s->session_start, std::nullopt);
    EXPECT_EQ(s->session_end, std::nullopt);
}

TEST_F(Service, LocalAnswerUsesTheBuiltInZoneWithoutTheTzDatabase) {
    core::ScopedTzDatabaseMissing missing;
    // 04:29 UTC plus five hours is 09:29, one minute before the opening, hence "pre_market".
    clock->set(DateTime::utc(2025, 1, 6, 4, 29));  // Monday 09:29 exchange time
    SessionClockService service({.clock = clock});
    auto s = service.get_status();
    EXPECT_EQ(s->status, "pre_market");
    EXPECT_EQ(s->timestamp, "2025-01-06T09:29:00+05:00");
}

TEST_F(Service, TokenOverPlainHttpToARemoteHostIsWarnedAboutWithoutTheToken) {
    // The port is invalid, so the request fails before anything is sent.
    auto service = make({.backend_url = "http://backend.example:99999/api?k=v"});
    EXPECT_EQ(service.get_status()->status_text, "Local Calculation");
    // A second forced attempt, to show that the warning is logged once per service and not once
    // per request.
    service.get_status(true);
    auto warnings = log.texts_of("norvik.utils.session_clock_service");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("plain http"));
    EXPECT_THAT(warnings[0], HasSubstr("http://backend.example:99999/api"));
    EXPECT_FALSE(log.contains(kToken));
    // The loopback server gets no warning.
    make().get_status();
    EXPECT_EQ(log.texts_of("norvik.utils.session_clock_service").size(), 1u);
}

TEST(SessionClockResponse, KeepsRawValuesAsReceived) {
    // A key that is present keeps its value whatever its type, even null; only the absent
    // status_text gets its default. The unknown key is accepted.
    SessionClockResponse r(Json{{"is_open", nullptr}, {"can_trade", "false"}, {"status", 5}, {"extra", 1}});
    EXPECT_TRUE(r.is_open.is_null());
    EXPECT_FALSE(truthy(r.is_open));
    EXPECT_EQ(r.can_trade, "false");
    EXPECT_TRUE(truthy(r.can_trade));
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.status_text, "Market Closed");
}

TEST(SessionClockResponse, ANonObjectIsATypeError) {
    // Braces matter in the throw check: with parentheses the statement would declare a variable
    // named bad instead of constructing from it.
    for (const Json& bad : {Json::array(), Json("x"), Json()})
        EXPECT_THROW(SessionClockResponse{bad}, TypeError) << bad;
}

// Emptiness and zero decide, not meaning: the text "false" and an array holding a single 0 are
// both true.
TEST(SessionClockResponse, Truthiness) {
    for (const Json& v : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_FALSE(truthy(v)) << v;
    for (const Json& v : {Json(true), Json(1), Json(-0.5), Json("false"), Json::array({0}), Json{{"a", 0}}})
        EXPECT_TRUE(truthy(v)) << v;
}

// The offset is kept as written, Z becomes +00:00, and the fraction .25 is printed as six digits,
// 250000. A bare date becomes midnight with no offset. Unusable input, such as month 13 or a
// number, gives nullopt instead of throwing.
TEST(SessionClockResponse, ParseDatetime) {
    auto with_offset = SessionClockResponse::parse_datetime("2025-01-07T09:30:00+05:00");
    ASSERT_TRUE(with_offset.has_value());
    EXPECT_EQ(with_offset->utc_offset(), std::chrono::hours(5));
    EXPECT_EQ(with_offset->isoformat(), "2025-01-07T09:30:00+05:00");
    auto zulu = SessionClockResponse::parse_datetime("2025-01-07T04:30:00.25Z");
    ASSERT_TRUE(zulu.has_value());
    EXPECT_EQ(zulu->isoformat(), "2025-01-07T04:30:00.250000+00:00");
    auto date_only = SessionClockResponse::parse_datetime("2025-01-07");
    ASSERT_TRUE(date_only.has_value());
    EXPECT_TRUE(date_only->is_naive());
    EXPECT_EQ(date_only->isoformat(), "2025-01-07T00:00:00");
    for (const Json& bad : {Json(""), Json(), Json(20250107), Json("tomorrow"), Json("2025-13-01"), Json(true)})
        EXPECT_EQ(SessionClockResponse::parse_datetime(bad), std::nullopt) << bad;
}

// Compares addresses only and asks for no status, so the shared instance fetches nothing here.
TEST(GetSessionClockService, ReturnsOneProcessWideInstance) {
    EXPECT_EQ(&get_session_clock_service(), &get_session_clock_service());
}

}  // namespace
}  // namespace norvik::utils::session_clock_service
