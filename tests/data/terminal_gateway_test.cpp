// TerminalGateway: settings, cache keys, the request layer and the
// read-through cache, against the loopback fake of the API.

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "data/terminal_gateway_fixture.hpp"
#include "norvik/core/http.hpp"
#include "support/http_server.hpp"

namespace norvik::data::terminal_gateway::test {
namespace {

using norvik::testing::HttpServer;
using norvik::testing::Reply;
using norvik::testing::ScopedEnv;

// Restores the module settings from the (restored) environment on exit.
struct SettingsReload {
    // Runs when the test's scope ends, so it has to be declared before the ScopedEnv objects
    // there: locals are destroyed in reverse order, and the reload must see their variables
    // already put back.
    ~SettingsReload() { reload_module_ttl_settings(); }
};

// ---------------------------------------------------------------- settings

TEST(TtlSettingTest, WholeNumbersWithBlanksAreAcceptedAndAnythingElseIsNamed) {
    // An empty expected value means that the text must be refused with a ValueError.
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // Blanks around the number and one leading sign are accepted, blanks inside it are not. The
    // last entry has twenty digits, beyond the nineteen of the largest 64-bit value, so overflow
    // is refused as well and not clamped.
    const Case cases[] = {
        {"45", 45}, {" 45 ", 45}, {"\t45\n", 45}, {"+7", 7}, {"-5", -5}, {"0", 0},
        {"45a", std::nullopt}, {"2.5", std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt},
        {"+-5", std::nullopt}, {"0x10", std::nullopt}, {"4 5", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected) {
            EXPECT_EQ(parse_ttl_setting("PSX_TERMINAL_PRICE_TTL", c.text), *c.expected);
        } else {
            // The message quotes the text untrimmed, so three blanks appear as three blanks
            // between the quotes.
            EXPECT_EQ(message_of<norvik::ValueError>([&] { parse_ttl_setting("PSX_TERMINAL_PRICE_TTL", c.text); }),
                      std::string("Invalid value for PSX_TERMINAL_PRICE_TTL: '") + c.text +
                          "' (expected a whole number of seconds)");
        }
    }
}

// A null pointer stands for an unset variable, which keeps its default. Here intraday stays 60 and
// metadata 86400, while price and historical come from the environment. A negative lifetime is
// read without complaint.
TEST(TtlSettingTest, EnvironmentSetsEachLifetimeAndUnsetOnesKeepTheirDefaults) {
    ScopedEnv price("PSX_TERMINAL_PRICE_TTL", " 45 ");
    ScopedEnv intraday("PSX_TERMINAL_INTRADAY_TTL", nullptr);
    ScopedEnv historical("PSX_TERMINAL_HISTORICAL_TTL", "-1");
    ScopedEnv metadata("PSX_TERMINAL_METADATA_TTL", nullptr);
    EXPECT_EQ(read_ttl_settings(), (TtlSettings{.price = 45, .intraday = 60, .historical = -1, .metadata = 86400}));

    // This nests over the unset metadata variable above. An empty string counts as set, so it is
    // refused and does not fall back to the default.
    ScopedEnv bad("PSX_TERMINAL_METADATA_TTL", "");
    EXPECT_EQ(message_of<norvik::ValueError>([] { read_ttl_settings(); }),
              "Invalid value for PSX_TERMINAL_METADATA_TTL: '' (expected a whole number of seconds)");
}

TEST_F(GatewayTest, BadLifetimeSettingFailsConstructionNotTheProcess) {
    // Must stay the first local: the settings are shared by the whole process, and without this
    // last reload later tests would build their gateways with the values set here.
    SettingsReload restore;
    {
        ScopedEnv bad("PSX_TERMINAL_INTRADAY_TTL", "60s");
        reload_module_ttl_settings();  // never throws
        // Two rounds show that the stored failure is reported to each construction and is not used
        // up by the first.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(message_of<norvik::ValueError>([&] { make_gateway(); }),
                      "Invalid value for PSX_TERMINAL_INTRADAY_TTL: '60s' (expected a whole number of seconds)");
        }
    }
    // The bad variable is gone with its scope, but the stored failure lasts until the settings are
    // loaded again.
    reload_module_ttl_settings();
    ScopedEnv price("PSX_TERMINAL_PRICE_TTL", "7");
    reload_module_ttl_settings();
    EXPECT_EQ(make_gateway()->ttl().price, 7);
    {
        // Read once: a later change of the environment alone changes nothing.
        ScopedEnv later("PSX_TERMINAL_PRICE_TTL", "8");
        // The module still holds 7 although the environment now says 8, and a gateway built now
        // takes the module's value.
        EXPECT_EQ(module_ttl_settings().price, 7);
        EXPECT_EQ(make_gateway()->ttl().price, 7);
    }
}

// An empty argument counts as not given and falls through to the variables. An empty variable
// counts as set and wins: with PSX_TERMINAL_BASE_URL empty the result is empty, even though
// PSX_TERMINAL_BASE has a value. A trailing slash is kept.
TEST_F(GatewayTest, BaseUrlComesFromTheArgumentThenEitherVariableThenTheDefault) {
    struct Case {
        std::optional<std::string> argument;
        const char* base_url_var;
        const char* base_var;
        std::string expected;
    };
    const Case cases[] = {
        {"http://given", "http://env-url", "http://env-base", "http://given"},
        {"", "http://env-url", "http://env-base", "http://env-url"},
        {std::nullopt, "", "http://env-base", ""},
        {std::nullopt, nullptr, "http://env-base", "http://env-base"},
        {std::nullopt, nullptr, "", ""},
        {std::nullopt, nullptr, nullptr, std::string(kDefaultBaseUrl)},
        {"http://with/slash/", nullptr, nullptr, "http://with/slash/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv url("PSX_TERMINAL_BASE_URL", c.base_url_var);
        ScopedEnv base("PSX_TERMINAL_BASE", c.base_var);
        // Passing the cache keeps this test off the default cache database, which a gateway opens
        // when it is given none.
        TerminalGateway built(GatewayOptions{.base_url = c.argument, .cache = cache, .clock = clock});
        EXPECT_EQ(built.base_url(), c.expected);
    }
}

// With no cache in the options, the constructor opens one at the path in ARDENT_CACHE_DB. The file
// must exist as soon as construction ends, before any request is made.
TEST_F(GatewayTest, DefaultCacheIsOpenedOnTheCacheDatabaseSetting) {
    auto path = tmp / "own" / "default.db";
    ScopedEnv db("ARDENT_CACHE_DB", path.string().c_str());
    TerminalGateway built(GatewayOptions{.base_url = fake.base_url(), .clock = clock});
    EXPECT_EQ(built.cache()->db_path(), path.string());
    EXPECT_TRUE(std::filesystem::exists(path));

    // A cache that cannot be opened fails the constructor with its own error.
    tmp.write("blocker", "a file where a folder should be");
    // The parent of this path is a regular file, so no database can be created below it.
    ScopedEnv blocked("ARDENT_CACHE_DB", (tmp / "blocker" / "x.db").string().c_str());
    EXPECT_THROW(TerminalGateway(GatewayOptions{.base_url = fake.base_url(), .clock = clock}), std::exception);
}

// ---------------------------------------------------------------- cache keys

TEST(CacheKeyTest, KindKeepsItsCaseAndPartsAreLowerCased) {
    // A time with a zone, to pin how its text, offset included, ends up in a key.
    const core::DateTime when = core::DateTime::utc(2024, 1, 15, 10);
    struct Case {
        std::string key;
        std::string expected;
    };
    // Parts are joined by a double colon, and an absent part becomes "none", so it still holds its
    // place: HBL, nothing, 2 gives historical::hbl::none::2. A kind without parts gets no trailing
    // separator. A separator inside a part is not escaped. Changing any of these forms would make
    // rows already cached unreachable.
    const Case cases[] = {
        {build_cache_key("price", {"OGDC"}), "price::ogdc"},
        {build_cache_key("price", {"ogdc"}), "price::ogdc"},
        {build_cache_key("Price", {"OGDC"}), "Price::ogdc"},
        {build_cache_key("historical", {"HBL", std::nullopt, 2}), "historical::hbl::none::2"},
        {build_cache_key("symbols"), "symbols"},
        {build_cache_key("x", {"A::B"}), "x::a::b"},
        {build_cache_key("h", {Arg(), Arg(1.5), Arg(true), Arg(when), Arg("1H")}),
         "h::none::1.5::true::2024-01-15 10:00:00+00:00::1h"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key, c.expected);
}

// ---------------------------------------------------------------- spacing

TEST_F(GatewayTest, FirstRequestGoesAtOnceAndLaterOnesWaitForTheRestOfTheGap) {
    // The gap is 0.6 seconds. The first call has nothing to wait for; the second comes 200 ms
    // later and sleeps the remaining 400 ms; the third comes a full second later and adds no
    // sleep, so the count stays at one.
    fake.set_symbols(Json::array({"OGDC"}));
    gateway->make_request("/symbols");
    EXPECT_TRUE(clock->sleeps().empty());

    clock->advance(std::chrono::milliseconds(200));
    gateway->make_request("/symbols");
    EXPECT_EQ(clock->sleeps(), std::vector<core::Duration>{std::chrono::milliseconds(400)});

    clock->advance(std::chrono::seconds(1));
    gateway->make_request("/symbols");
    EXPECT_EQ(clock->sleeps().size(), 1u);
    EXPECT_EQ(fake.count("/symbols"), 3u);
}

// The time of the last request belongs to each gateway, not to the process, so a second gateway's
// first call goes out without a wait.
TEST_F(GatewayTest, TwoGatewaysDoNotDelayEachOther) {
    fake.set_symbols(Json::array());
    auto other = make_gateway();
    gateway->make_request("/symbols");
    other->make_request("/symbols");
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(GatewayTest, ConcurrentCallersQueueBehindTheSpacingLock) {
    fake.set_symbols(Json::array());
    std::vector<std::thread> threads;
    // Atomic because four threads may add to it at once.
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // An exception that leaves a thread's function ends the whole process, so failures are
            // counted here and checked after the join.
            try {
                gateway->make_request("/symbols");
            } catch (...) {
                ++failures;
            }
        });
    }
    // All threads must be done before the counter, the sleeps and the request count are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // No time passes between the calls but the waits themselves: each later
    // caller waits a whole gap.
    EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{0.6, 0.6, 0.6}));
    EXPECT_EQ(fake.count("/symbols"), 4u);
}

// ---------------------------------------------------------------- the wire

TEST_F(GatewayTest, RequestCarriesHeadersQueryAndBaseUrlVerbatim) {
    fake.set_data("/klines/OGDC/1m", Json::array());
    // The pairs keep their order. The blank becomes %20 and not a plus sign, and the ampersand is
    // escaped because it would otherwise start a new parameter.
    gateway->make_request("/klines/OGDC/1m", {{"limit", "100"}, {"start", "a b&c"}});
    auto request = fake.requests().at(0);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/120.0.0.0 Safari/537.36");
    EXPECT_EQ(request.raw_query, "limit=100&start=a%20b%26c");

    // Nothing is inserted between the base URL and the endpoint.
    TerminalGateway slashed(GatewayOptions{.base_url = fake.base_url() + "/", .cache = cache, .clock = clock});
    // The base ends in a slash and the endpoint begins with one, so the target has two, for which
    // the fake holds no data. Callers must therefore give a base URL without a trailing slash.
    EXPECT_THROW(slashed.make_request("/symbols"), norvik::DataProviderError);
    EXPECT_EQ(fake.requests().back().target, "//symbols");
}

TEST_F(GatewayTest, CallerTextIsOneEncodedPathSegmentWhileMessagesKeepItRaw) {
    fake.set_fundamentals("OGDC", {{"price", 1}});
    // An ApiPath carries two forms of the same path: the raw endpoint, used in messages, and the
    // encoded one, which is sent. For a plain symbol the two are equal.
    TerminalGateway::ApiPath plain = TerminalGateway::ApiPath::fixed("/fundamentals/");
    plain.add_segment("OGDC");
    gateway->make_request(plain);
    EXPECT_EQ(fake.requests().back().target, "/fundamentals/OGDC");

    TerminalGateway::ApiPath odd = TerminalGateway::ApiPath::fixed("/fundamentals/");
    // Each of these characters would change the target if sent raw: the slash would add a segment,
    // the question mark would start a query and the hash would start a fragment.
    odd.add_segment(" A/B?x#");
    EXPECT_EQ(odd.endpoint, "/fundamentals/ A/B?x#");
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->make_request(odd); }),
              "Data not found: /fundamentals/ A/B?x#");
    EXPECT_EQ(fake.requests().back().target, "/fundamentals/%20A%2FB%3Fx%23");
}

// ---------------------------------------------------------------- envelope

TEST_F(GatewayTest, EnvelopeDataIsReturnedAndAMissingDataMemberIsAnEmptyObject) {
    struct Case {
        Json envelope;
        Json expected;
    };
    // A missing data member gives an empty object, whereas an explicit null is returned as null,
    // so callers can tell the two apart. The success member is judged by truth and not by type,
    // which is why 1 passes.
    const Case cases[] = {
        {{{"success", true}}, Json::object()},
        {{{"success", true}, {"data", Json::array()}}, Json::array()},
        {{{"success", true}, {"data", {{"a", 1}}}}, {{"a", 1}}},
        {{{"success", 1}, {"data", "text"}}, "text"},
        {{{"success", true}, {"data", nullptr}}, nullptr},
    };
    for (const auto& c : cases) {
        fake.set_envelope("/x", c.envelope);
        EXPECT_EQ(gateway->make_request("/x"), c.expected) << c.envelope.dump();
    }
}

TEST_F(GatewayTest, SuccessFalseFailsAtOnceWithoutRetryOrLog) {
    // Every kind of empty or zero JSON value counts as false. The envelope also carries good data,
    // which must be ignored.
    const Json falsy[] = {false, nullptr, 0, "", Json::array(), Json::object()};
    for (const auto& value : falsy) {
        SCOPED_TRACE(value.dump());
        fake.clear_requests();
        fake.set_envelope("/x", {{"success", value}, {"data", {{"a", 1}}}});
        LogCapture capture;
        try {
            gateway->make_request("/x");
            ADD_FAILURE() << "no error";
        } catch (const norvik::DataProviderError& e) {
            EXPECT_STREQ(e.what(), "API returned success=false for /x");
            // The gateway raises this error itself from a well-formed answer, so there is no
            // underlying exception to attach.
            EXPECT_FALSE(cause_of(e));
        }
        EXPECT_EQ(fake.count("/x"), 1u);
        EXPECT_TRUE(lines_at(capture, spdlog::level::warn).empty());
    }
    // An envelope without a success member is treated like one where it is false.
    fake.set_envelope("/x", {{"data", 1}});
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->make_request("/x"); }),
              "API returned success=false for /x");
}

TEST_F(GatewayTest, BodiesThatAreNotJsonObjectsAreNeverRetried) {
    fake.fail("/x", Fault::NotJson);
    try {
        gateway->make_request("/x");
        ADD_FAILURE() << "no error";
    } catch (const norvik::DataProviderError& e) {
        EXPECT_STREQ(e.what(), "Invalid JSON response from /x");
        // The parser's error is kept as the cause, while the message names only the endpoint.
        EXPECT_TRUE(cause_is<norvik::ValueError>(e));
    }
    // This body parses but is not an object, and that gives a TypeError instead of a
    // DataProviderError. Code that catches only the latter will not see it.
    fake.fail("/x", Fault::NotObject);
    LogCapture capture;
    EXPECT_EQ(message_of<norvik::TypeError>([&] { gateway->make_request("/x"); }), "Invalid response shape from /x");
    EXPECT_TRUE(lines_at(capture, spdlog::level::warn).empty());
    EXPECT_EQ(fake.count("/x"), 2u);
    // A retry would have recorded a back-off sleep besides this one.
    EXPECT_EQ(clock->sleeps().size(), 1u);  // the spacing of the second call only
}

// ---------------------------------------------------------------- retries

TEST_F(GatewayTest, FiveUnavailableAnswersWaitOneTwoFourEightSecondsThenFail) {
    // The fake has a good answer behind the five failures, so a sixth request would succeed and
    // the test would notice it.
    fake.set_symbols(Json::array());
    fake.fail("/symbols", Fault::Unavailable, 5);
    LogCapture capture;
    try {
        gateway->make_request("/symbols");
        ADD_FAILURE() << "no error";
    } catch (const norvik::DataProviderError& e) {
        EXPECT_STREQ(e.what(), "Service unavailable (503) for /symbols after 5 retries");
        EXPECT_TRUE(cause_is<core::http::HttpStatusError>(e));
    }
    // The wait doubles from one second with each attempt. There are four waits for five attempts,
    // because the last failure is raised at once; it logs the "Max retries" line in place of a
    // "retrying" line.
    EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{1.0, 2.0, 4.0, 8.0}));
    EXPECT_EQ(lines_at(capture, spdlog::level::warn),
              (std::vector<std::string>{
                  "Service unavailable (503) for /symbols, retrying in 1.0s (attempt 1/5)",
                  "Service unavailable (503) for /symbols, retrying in 2.0s (attempt 2/5)",
                  "Service unavailable (503) for /symbols, retrying in 4.0s (attempt 3/5)",
                  "Service unavailable (503) for /symbols, retrying in 8.0s (attempt 4/5)",
                  "Max retries exceeded for /symbols after 5 attempts",
              }));
    EXPECT_EQ(fake.count("/symbols"), 5u);
}

TEST_F(GatewayTest, RetryWaitsDependOnTheAttemptNumberAndRetriesSkipTheSpacing) {
    fake.set_symbols(Json::array({"OGDC"}));
    // The faults are served in the order they are queued: first 429, then 503, then the real data.
    fake.fail("/symbols", Fault::RateLimited);
    fake.fail("/symbols", Fault::Unavailable);
    LogCapture capture;
    EXPECT_EQ(gateway->make_request("/symbols"), Json::array({"OGDC"}));
    // Both kinds of failure share one attempt counter. The 429 on attempt 1 waits 3 s; the 503 on
    // attempt 2 waits 2 s, not the 1 s of a first 503. No 0.6 appears, since the spacing step runs
    // once per call and not before each retry.
    EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{3.0, 2.0}));
    EXPECT_EQ(lines_at(capture, spdlog::level::warn),
              (std::vector<std::string>{
                  "Rate limit exceeded (429) for /symbols, waiting 3s",
                  "Service unavailable (503) for /symbols, retrying in 2.0s (attempt 2/5)",
              }));
}

TEST_F(GatewayTest, RateLimitWaitsThreeSixTwelveTwentyFourSecondsThenFailsWithoutErrorLog) {
    fake.fail("/symbols", Fault::RateLimited, 5);
    LogCapture capture;
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->make_request("/symbols"); }),
              "Rate limit exceeded (429) for /symbols");
    // The wait is three seconds doubled for each earlier attempt: 3, 6, 12, 24. The fifth 429
    // fails without waiting and without a warning, so the last line logged is still the one for 24
    // s.
    EXPECT_EQ(clock->sleep_seconds(), (std::vector<double>{3.0, 6.0, 12.0, 24.0}));
    EXPECT_TRUE(lines_at(capture, spdlog::level::err).empty());
    EXPECT_EQ(lines_at(capture, spdlog::level::warn).back(), "Rate limit exceeded (429) for /symbols, waiting 24s");
}

TEST_F(GatewayTest, OtherStatusesFailAtOnceNamingStatusAndReason) {
    struct Case {
        Fault fault;
        std::string message;
        std::vector<std::string> warnings;
    };
    // Of these four only 404 has its own message and a warning. The other 5xx codes are final at
    // the first answer, unlike 503.
    const Case cases[] = {
        {Fault::NotFound, "Data not found: /x", {"Data not found for /x (404)"}},
        {Fault::BadGateway, "Request failed for /x: 502 Bad Gateway", {}},
        {Fault::GatewayTimeout, "Request failed for /x: 504 Gateway Timeout", {}},
        {Fault::ServerError, "Request failed for /x: 500 Internal Server Error", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake.clear_requests();
        // Moves past the 0.6 s gap left by the previous round. Otherwise the spacing step would
        // record a sleep and the check for no sleeps below would fail.
        clock->advance(std::chrono::seconds(1));
        clock->clear_sleeps();
        // Good data waits behind the single fault, so a wrongful retry would succeed and reach the
        // "no error" failure.
        fake.set_data("/x", Json::object());
        fake.fail("/x", c.fault);
        LogCapture capture;
        try {
            gateway->make_request("/x");
            ADD_FAILURE() << "no error";
        } catch (const norvik::DataProviderError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_TRUE(cause_is<core::http::HttpStatusError>(e));
        }
        EXPECT_EQ(fake.count("/x"), 1u);
        EXPECT_TRUE(clock->sleeps().empty());
        EXPECT_EQ(lines_at(capture, spdlog::level::warn), c.warnings);
    }
}

// The third argument of make_request is the total number of requests allowed, the first one
// included, so 1 means no retry at all.
TEST_F(GatewayTest, OneAttemptFailsAtOnceAndNoAttemptSendsNothing) {
    fake.fail("/x", Fault::Unavailable);
    {
        LogCapture capture;
        EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->make_request("/x", {}, 1); }),
                  "Service unavailable (503) for /x after 1 retries");
        EXPECT_EQ(lines_at(capture, spdlog::level::warn),
                  std::vector<std::string>{"Max retries exceeded for /x after 1 attempts"});
    }
    // Lets the spacing gap pass, so that a sleep recorded below could only come from a back-off.
    clock->advance(std::chrono::seconds(1));
    fake.fail("/x", Fault::RateLimited);
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->make_request("/x", {}, 1); }),
              "Rate limit exceeded (429) for /x");
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(fake.count("/x"), 2u);

    clock->advance(std::chrono::seconds(1));
    // With no attempts allowed nothing is sent. The final error quotes the number as given, -1
    // included, and has no cause because nothing failed underneath.
    for (int attempts : {0, -1}) {
        try {
            gateway->make_request("/x", {}, attempts);
            ADD_FAILURE() << "no error";
        } catch (const norvik::DataProviderError& e) {
            EXPECT_EQ(e.what(), "Failed to fetch /x after " + std::to_string(attempts) + " attempts");
            EXPECT_FALSE(cause_of(e));
        }
    }
    EXPECT_EQ(fake.count("/x"), 2u);
    // The spacing step still ran for both calls.
    EXPECT_EQ(clock->sleep_seconds(), std::vector<double>{0.6});
}

// ---------------------------------------------------------------- transport

TEST_F(GatewayTest, TimeOutBoundsEachWaitForDataAndIsRetriedAfterOneSecond) {
    // This bound runs in real time, so it is short to keep the test quick; the waits between
    // attempts go through the fake clock and cost nothing.
    auto quick = make_gateway(std::chrono::milliseconds(200));
    // One stall for each of the two attempts allowed below.
    fake.fail("/x", Fault::Stall, 2);
    LogCapture capture;
    try {
        quick->make_request("/x", {}, 2);
        ADD_FAILURE() << "no error";
    } catch (const norvik::DataProviderError& e) {
        EXPECT_STREQ(e.what(), "Request timeout for /x");
        EXPECT_TRUE(cause_is<norvik::TimeoutError>(e));
    }
    // One wait for two attempts: the second time-out is raised straight away, with the transport's
    // TimeoutError as its cause.
    EXPECT_EQ(clock->sleep_seconds(), std::vector<double>{1.0});
    EXPECT_EQ(lines_at(capture, spdlog::level::warn),
              std::vector<std::string>{"Timeout for /x, retrying (attempt 1/2)"});
    EXPECT_EQ(fake.count("/x"), 2u);

    // A slow but steady answer, longer in all than the bound, is no time-out.
    auto steady = make_gateway(std::chrono::milliseconds(500));
    Reply slow = Reply::json({{"success", true}, {"data", 7}});
    // Not a JSON content type: the test server would compress it and send
    // nothing before the end.
    slow.content_type = "application/octet-stream";
    std::string body = slow.body;
    // Three pieces of five bytes and the rest. Each pause of 150 ms is well under the 500 ms
    // bound, which starts afresh whenever data arrives.
    slow.chunks = {body.substr(0, 5), body.substr(5, 5), body.substr(10, 5), body.substr(15)};
    slow.chunk_pause = std::chrono::milliseconds(150);
    fake.fail_with("/slow", slow);
    // A single attempt, so that a time-out would surface as an error and not be hidden by a retry.
    EXPECT_EQ(steady->make_request("/slow", {}, 1), 7);
}

TEST_F(GatewayTest, TransportFailuresAreNotRetriedAndNeverShowTheUrl) {
    // The server picks a port and is destroyed at the end of the inner scope, which leaves a
    // well-formed URL with nothing listening behind it.
    std::string closed_url;
    {
        HttpServer gone;
        closed_url = gone.url();
    }
    struct Case {
        std::string base_url;
        std::string lead;
    };
    // Only the unsupported scheme has its whole message fixed. For the others the text after the
    // lead depends on the failure, so only the beginning is compared.
    const Case cases[] = {
        {closed_url, "Request failed for /x: "},
        {"ftp://127.0.0.1:21", "Request failed for /x: Unsupported URL scheme \"ftp\" in /x"},
        {"", "Request failed for /x: "},
        {"http://exa mple.invalid", "Request failed for /x: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url);
        // A new gateway for each case has no earlier request, so its spacing step adds no sleep.
        TerminalGateway broken(GatewayOptions{.base_url = c.base_url, .cache = cache, .clock = clock});
        clock->clear_sleeps();
        std::string message = message_of<norvik::DataProviderError>([&] { broken.make_request("/x"); });
        // A reverse search limited to position 0 is a test for "starts with".
        EXPECT_EQ(message.rfind(c.lead, 0), 0u) << message;
        // The endpoint may appear in the message, but the host with its port and any scheme prefix
        // must not, whatever text the transport supplies.
        EXPECT_EQ(message.find("127.0.0.1:"), std::string::npos) << message;
        EXPECT_EQ(message.find("://"), std::string::npos) << message;
        EXPECT_TRUE(clock->sleeps().empty());
    }
}

TEST_F(GatewayTest, TlsPeersAreVerified) {
    TerminalFake secure(HttpServer::Scheme::Https);
    secure.set_symbols(Json::array());
    // The options say nothing about trusting the fake's certificate, so the client must reject it
    // during the handshake.
    TerminalGateway client(GatewayOptions{.base_url = secure.base_url(), .cache = cache, .clock = clock});
    try {
        client.make_request("/symbols");
        ADD_FAILURE() << "an unverified peer was accepted";
    } catch (const norvik::DataProviderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Request failed for /symbols: ", 0), 0u) << e.what();
        EXPECT_TRUE(cause_is<norvik::ConnectionError>(e));
    }
    // The handshake fails before any HTTP is sent, so the fake never sees a request.
    EXPECT_EQ(secure.count("/symbols"), 0u);
}

TEST_F(GatewayTest, RedirectsAreFollowedBoundedAndOnlyToHttp) {
    fake.set_symbols(Json::array({"OGDC"}));
    // The answer is returned as if /symbols had been asked for directly.
    fake.fail_with("/moved", Reply::redirect(fake.base_url() + "/symbols"));
    EXPECT_EQ(gateway->make_request("/moved"), Json::array({"OGDC"}));

    // Only HTTP targets may be followed; otherwise a server's answer could make the client read a
    // local file.
    fake.fail_with("/file", Reply::redirect("file:///etc/passwd"));
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->make_request("/file"); }).rfind(
                  "Request failed for /file: ", 0),
              0u);

    // The 100 queued answers must outnumber the requests the client will make, so that the
    // client's own bound ends the loop and not the fake running out.
    fake.fail_with("/loop", Reply::redirect(fake.base_url() + "/loop"), 100);
    fake.clear_requests();
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->make_request("/loop"); }).rfind(
                  "Request failed for /loop: ", 0),
              0u);
    // The first request plus one for each redirect followed.
    EXPECT_EQ(fake.count("/loop"), static_cast<std::size_t>(kMaxRedirects) + 1);
}

// ---------------------------------------------------------------- read-through

TEST_F(GatewayTest, ReadThroughStoresResultsButNotNoneAndServesUntilExpiry) {
    int calls = 0;
    // The return type is spelled out because get_cached_or_call works on Fetched, which pairs the
    // JSON with whether to store it; a bare Json converts to one that may be stored.
    auto fetch_list = [&]() -> detail::Fetched {
        ++calls;
        return Json::array();
    };
    LogCapture capture;
    // An empty list is a real result and is stored, so the second call is served from the cache
    // and the counter stays at 1.
    EXPECT_EQ(detail::request_layer(*gateway).get_cached_or_call("k", 30, "fetch_list", fetch_list), Json::array());
    EXPECT_EQ(detail::request_layer(*gateway).get_cached_or_call("k", 30, "fetch_list", fetch_list), Json::array());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(capture.contains("Cache MISS: k, calling function..."));
    EXPECT_TRUE(capture.contains("Cache HIT: k"));

    // Exactly the lifetime, which shows that the end is exclusive: an entry stored for 30 s no
    // longer serves at second 30.
    clock->advance(std::chrono::seconds(30));
    capture.clear();
    detail::request_layer(*gateway).get_cached_or_call("k", 30, "fetch_list", fetch_list);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(capture.contains("Cache MISS: k, calling function..."));

    int none_calls = 0;
    // A null result is handed back but not stored, so each call fetches again.
    auto fetch_none = [&]() -> detail::Fetched {
        ++none_calls;
        return Json();
    };
    EXPECT_TRUE(detail::request_layer(*gateway).get_cached_or_call("n", 30, "fetch_none", fetch_none).is_null());
    EXPECT_TRUE(detail::request_layer(*gateway).get_cached_or_call("n", 30, "fetch_none", fetch_none).is_null());
    EXPECT_EQ(none_calls, 2);
    EXPECT_FALSE(cache->get("n"));

    int zero_calls = 0;
    auto fetch_zero_ttl = [&]() -> detail::Fetched { return Json(++zero_calls); };
    // A lifetime of 0 is still written but does not serve the next call, which therefore fetches
    // again and gets 2. The row written with -5 can still be read directly from the cache.
    EXPECT_EQ(detail::request_layer(*gateway).get_cached_or_call("z", 0, "f", fetch_zero_ttl), 1);
    EXPECT_EQ(detail::request_layer(*gateway).get_cached_or_call("z", -5, "f", fetch_zero_ttl), 2);
    EXPECT_EQ(cache->get("z")->value, 2);

    // The false flag lets a fetch return a value to its caller while keeping it out of the cache.
    auto fetch_unstored = []() -> detail::Fetched { return {Json::object(), false}; };
    EXPECT_EQ(detail::request_layer(*gateway).get_cached_or_call("u", 30, "f", fetch_unstored), Json::object());
    EXPECT_FALSE(cache->get("u"));
}

TEST_F(GatewayTest, ReadThroughWrapsEveryFetchFailureAndLogsTheFetchName) {
    struct Case {
        std::function<void()> thrower;
        std::string message;
    };
    // Even the more specific SymbolNotFoundError and the unrelated TypeError come out as a
    // DataProviderError with a prefixed message. Callers that need the original type have to look
    // at the cause.
    const Case cases[] = {
        {[] { throw norvik::SymbolNotFoundError("Symbol X not found"); }, "Symbol X not found"},
        {[] { throw norvik::DataProviderError("Request timeout for /symbols"); }, "Request timeout for /symbols"},
        {[] { throw norvik::TypeError("bad shape"); }, "bad shape"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        try {
            detail::request_layer(*gateway).get_cached_or_call("k", 30, "fetch_symbols", [&]() -> detail::Fetched {
                c.thrower();
                return Json();
            });
            ADD_FAILURE() << "no error";
        } catch (const norvik::DataProviderError& e) {
            EXPECT_EQ(e.what(), "PSX Terminal API call failed: " + c.message);
            EXPECT_TRUE(cause_of(e));
        }
        // The log line carries the fetch name and the original message, without the prefix that
        // the thrown error gets.
        EXPECT_EQ(lines_at(capture, spdlog::level::err),
                  std::vector<std::string>{"Error calling fetch_symbols: " + c.message});
        // A failure stores nothing, which also lets each case reuse the same key and still reach
        // its thrower.
        EXPECT_FALSE(cache->get("k"));
    }
}

TEST_F(GatewayTest, AcceptRejectsACachedValueOfAnotherShape) {
    // The entry is fresh, so only the shape check can turn it down.
    cache->set("k", Json::object(), 30);
    auto is_list = [](const Json& v) { return v.is_array(); };
    EXPECT_EQ(detail::request_layer(*gateway).get_cached_or_call("k", 30, "f", [] { return detail::Fetched(Json::array({1})); },
                                          is_list),
              Json::array({1}));
    // The fetched list has replaced the rejected object, so the next call with the same check
    // would be a hit.
    EXPECT_EQ(cache->get("k")->value, Json::array({1}));
}

TEST_F(GatewayTest, CacheRowThatIsNotJsonIsAMissButADatabaseErrorPassesThrough) {
    {
        // Writes the row behind the cache's back, since the cache itself would store only valid
        // JSON. The expiry lies far ahead, so it is the text and not its age that makes this a
        // miss. The key is the one that get_symbols looks up.
        SQLite::Database db(cache->db_path(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO cache_entries (cache_key, value, expires_at) VALUES ('symbols', '{oops', 4102444800)");
    }
    fake.set_symbols(Json::array({"OGDC"}));
    EXPECT_EQ(gateway->get_symbols(), Json::array({"OGDC"}));
    EXPECT_EQ(cache->get("symbols")->value, Json::array({"OGDC"}));

    auto broken_path = tmp / "broken.db";
    // The cache has to be opened on a good path first and the file overwritten afterwards; in the
    // other order the constructor could fail and get_symbols would never run.
    auto broken = std::make_shared<TtlCache>(broken_path.string(), clock);
    std::ofstream(broken_path, std::ios::trunc) << "this is not a database file at all, just text......";
    TerminalGateway client(GatewayOptions{.base_url = fake.base_url(), .cache = broken, .clock = clock});
    try {
        client.get_symbols();
        ADD_FAILURE() << "no error";
    } catch (const norvik::DatabaseError& e) {
        // The fragment is from SQLite's own message. The error must arrive as a DatabaseError and
        // not be wrapped as a failed API call, because the fault lies with the local cache.
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
    } catch (const norvik::Error& e) {
        ADD_FAILURE() << "the cache's error was replaced: " << norvik::describe_error(e);
    }
}

// ---------------------------------------------------------------- data service

TEST_F(GatewayTest, ServesTheDataServiceOperationsItOffers) {
    using data_service::DataOp;
    // Calls go through the base reference, as users of the interface make them.
    data_service::DataService& service = *gateway;
    EXPECT_EQ(service.type_name(), "TerminalGateway");
    EXPECT_TRUE(service.offers(DataOp::GetIntraday));
    EXPECT_TRUE(service.offers(DataOp::GetPrice));
    EXPECT_TRUE(service.offers(DataOp::GetCompanySnapshot));
    EXPECT_TRUE(service.offers(DataOp::GetLatestPrices));
    // An operation that is not offered still exists on the interface, so calling it must fail with
    // an error that names it.
    EXPECT_FALSE(service.offers(DataOp::GetLatestPrice));
    EXPECT_EQ(message_of<norvik::AttributeError>([&] { service.get_latest_price("OGDC"); }),
              "'TerminalGateway' object has no attribute 'get_latest_price'");

    fake.set_klines("OGDC", "1m", Json::array({{{"timestamp", 1}, {"close", 2.5}, {"volume", 3}}}));
    auto bars = service.get_intraday("OGDC", 30, false);
    ASSERT_EQ(bars.size(), 1u);
    // The close of the kline comes back as the price of the bar.
    EXPECT_EQ(bars[0]["price"], 2.5);
    // Binding the reference and comparing addresses shows that both names reach the same object,
    // with no wrapper in between.
    AsyncTerminalGateway& same = *gateway;
    EXPECT_EQ(&same, gateway.get());
}

}  // namespace
}  // namespace norvik::data::terminal_gateway::test
