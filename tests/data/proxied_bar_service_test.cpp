/*
 * Checks a service that fetches price bars through a client and picks one of two client calls by
 * the interval. For 1d the client's answer is wrapped with the symbol and otherwise left alone;
 * for other intervals missing dates are filled in from a clock and candle arrays become named
 * rows. A fake client returns scripted answers and records its calls, so both the arguments sent
 * and the result can be compared. The closing tests cover ownership: a client passed in stays
 * open, while one the service makes itself is closed by close and on leaving use.
 */
#include "norvik/data/proxied_bar_service.hpp"

#include <gtest/gtest.h>

#include "norvik/core/clock.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::proxied_bar_service {
namespace {

using client::TradingClient;
using client::TradingClientOptions;
using core::DateTime;

// The defaulted comparison takes in all fields, so an absent date and an empty one count as
// different calls.
struct Call {
    std::string op;
    std::string symbol;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::string interval;
    bool operator==(const Call&) const = default;
};

// A client that answers from the test's scripts and records every call.
class FakeClient : public TradingClient {
public:
    Json daily_answer = Json::array();
    Json intraday_answer = Json::array();
    std::vector<Call> calls;
    int closes = 0;

    Json get_historical(const std::string& symbol, const std::optional<std::string>& start,
                        const std::optional<std::string>& end, const std::string& interval) override {
        calls.push_back({"daily", symbol, start, end, interval});
        return daily_answer;
    }
    Json get_historical_intraday(const std::string& symbol, const std::optional<std::string>& start,
                                 const std::optional<std::string>& end, const std::string& interval) override {
        calls.push_back({"intraday", symbol, start, end, interval});
        return intraday_answer;
    }
    void close() override { ++closes; }
};

class ProxiedBarServiceTest : public ::testing::Test {
protected:
    // The expected default range ends on 2025-11-03 and starts 14 days earlier, on 2025-10-20. At
    // 23:30 UTC, zones half an hour or more ahead are already on the 4th, so a date taken in such
    // a zone would show.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(DateTime::utc(2025, 11, 3, 23, 30));
    std::shared_ptr<FakeClient> fake = std::make_shared<FakeClient>();
};

TEST_F(ProxiedBarServiceTest, DailyRoadHandsTheAnswerThroughUnchanged) {
    // An object where a list of bars might be expected, with a null in it, shows that this road
    // does not inspect the answer.
    fake->daily_answer = {{"date", "2025-10-20"}, {"close", 101}, {"odd", nullptr}};
    ProxiedBarService service(fake);
    const Json result = service.get_historical("OGDC");
    EXPECT_EQ(fake->calls, (std::vector<Call>{{"daily", "OGDC", std::nullopt, std::nullopt, "1d"}}));
    // Comparing the dumped text also pins the order of the keys, which comparing JSON values need
    // not do.
    EXPECT_EQ(result.dump(), R"({"symbol":"OGDC","data":{"date":"2025-10-20","close":101,"odd":null}})");

    // No dates are filled in on this road; an empty text goes on unchanged.
    service.get_historical("OGDC", "", "2025-11-01", "1d");
    EXPECT_EQ(fake->calls.back(), (Call{"daily", "OGDC", "", "2025-11-01", "1d"}));
}

TEST_F(ProxiedBarServiceTest, AnyOtherIntervalTakesTheIntradayRoadWithDefaultDates) {
    ProxiedBarService service(fake, {}, nullptr, clock);
    // 1D differs from 1d only in case, yet it takes the intraday road: the interval is compared as
    // written. The symbol's blanks and lower case also reach the client untouched.
    for (const std::string interval : {"1D", "1w", "5m"}) {
        service.get_historical(" ogdc ", std::nullopt, std::nullopt, interval);
        EXPECT_EQ(fake->calls.back(), (Call{"intraday", " ogdc ", "2025-10-20", "2025-11-03", interval}));
    }
    service.get_historical("OGDC", "", "", "5m");
    EXPECT_EQ(fake->calls.back(), (Call{"intraday", "OGDC", "2025-10-20", "2025-11-03", "5m"}));
    service.get_historical("OGDC", "2025-01-01", "2025-01-31", "5m");
    EXPECT_EQ(fake->calls.back(), (Call{"intraday", "OGDC", "2025-01-01", "2025-01-31", "5m"}));
}

TEST_F(ProxiedBarServiceTest, WithoutAClockTheEndDateComesFromTheProcessClock) {
    // Swaps the clock that the service falls back on, so the dates do not depend on the day the
    // test runs.
    core::ScopedDefaultClock scope(clock);
    ProxiedBarService service(fake);
    service.get_historical("OGDC", std::nullopt, std::nullopt, "5m");
    EXPECT_EQ(fake->calls.back(), (Call{"intraday", "OGDC", "2025-10-20", "2025-11-03", "5m"}));
}

TEST_F(ProxiedBarServiceTest, IntradayCandlesBecomeRowsWithValuesUnchanged) {
    // Six positions become datetime, open, high, low, close and volume, with types kept: the text
    // 1, the null and 4.0 come out as they went in. Only the first group is read, so the row of
    // zeros in the second must not appear.
    fake->intraday_answer = Json::parse(R"([{"candles": [
        [1730000000000, 10.5, 11, 10, 10.75, 1200],
        ["2025-10-20T09:30:00+05:00", "1", null, 2.5, 3, 4.0]
    ], "other": 1}, {"candles": [[0, 0, 0, 0, 0, 0]]}])");
    ProxiedBarService service(fake);
    const Json result = service.get_historical(" ogdc ", std::nullopt, std::nullopt, "5m");
    EXPECT_EQ(result["symbol"], " ogdc ");
    EXPECT_EQ(result["data"].dump(),
              R"([{"datetime":1730000000000,"open":10.5,"high":11,"low":10,"close":10.75,"volume":1200},)"
              R"({"datetime":"2025-10-20T09:30:00+05:00","open":"1","high":null,"low":2.5,"close":3,"volume":4.0}])");
}

TEST_F(ProxiedBarServiceTest, EmptyIntradayAnswersGiveNoRows) {
    ProxiedBarService service(fake);
    for (const char* answer : {"[]", "null", R"([{"candles": []}])"}) {
        fake->intraday_answer = Json::parse(answer);
        const Json result = service.get_historical("OGDC", std::nullopt, std::nullopt, "5m");
        EXPECT_EQ(result["data"], Json::array()) << answer;
    }
}

TEST_F(ProxiedBarServiceTest, MalformedIntradayAnswersRaiseTheLookupErrors) {
    ProxiedBarService service(fake);
    const auto fetch = [&](const char* answer) {
        fake->intraday_answer = Json::parse(answer);
        service.get_historical("OGDC", std::nullopt, std::nullopt, "5m");
    };
    try {
        fetch(R"([{"bars": []}])");
        FAIL() << "no error";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "'candles'");
    }
    // The outer answer must be a list and its first element an object; this line and the next each
    // break one of the two.
    EXPECT_THROW(fetch(R"({"candles": []})"), TypeError);
    EXPECT_THROW(fetch(R"(["x"])"), TypeError);
    try {
        // The first candle is well formed, so the error comes from the second, and the good row is
        // not returned on its own.
        fetch(R"([{"candles": [[1, 2, 3, 4, 5, 6], [1, 2, 3, 4, 5, 6, 7]]}])");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "too many values to unpack (expected 6)");
    }
    try {
        fetch(R"([{"candles": [[1, 2, 3, 4, 5]]}])");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "not enough values to unpack (expected 6, got 5)");
    }
}

TEST_F(ProxiedBarServiceTest, ClientFailuresReachTheCallerUnchanged) {
    struct Failing : FakeClient {
        Json get_historical(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                            const std::string&) override {
            throw ConnectionError("backend down");
        }
    };
    ProxiedBarService service(std::make_shared<Failing>());
    EXPECT_THROW(service.get_historical("OGDC"), ConnectionError);
}

TEST_F(ProxiedBarServiceTest, APassedClientIsNeverClosed) {
    // The factory reports a failure if it runs at all: a passed client leaves both it and the
    // options without effect.
    ProxiedBarService service(fake, {.base_url = "ignored"}, [](const TradingClientOptions&) -> std::shared_ptr<TradingClient> {
        ADD_FAILURE() << "factory called";
        return nullptr;
    });
    EXPECT_FALSE(service.owns_client());
    service.close();
    service.use([](ProxiedBarService& s) { s.get_historical("OGDC"); });
    EXPECT_THROW(service.use([](ProxiedBarService&) { throw ValueError("inside"); }), ValueError);
    EXPECT_EQ(fake->closes, 0);
}

TEST_F(ProxiedBarServiceTest, AnOwnClientIsBuiltFromTheOptionsAndClosedOnEveryClose) {
    TradingClientOptions seen;
    ProxiedBarService service(nullptr, {.base_url = "http://127.0.0.1:1", .api_token = "t"},
                              [&](const TradingClientOptions& options) -> std::shared_ptr<TradingClient> {
                                  seen = options;
                                  return fake;
                              });
    EXPECT_TRUE(service.owns_client());
    EXPECT_EQ(seen.base_url, "http://127.0.0.1:1");
    EXPECT_EQ(seen.api_token, "t");
    service.close();
    // Closing is not remembered: a second close reaches the client again, so an owned client has
    // to cope with repeats.
    service.close();
    EXPECT_EQ(fake->closes, 2);

    // Leaving a scope closes it, normally or by an exception that still
    // propagates; the service stays usable afterwards.
    const Json result = service.use([](ProxiedBarService& s) { return s.get_historical("OGDC"); });
    EXPECT_EQ(result["symbol"], "OGDC");
    EXPECT_EQ(fake->closes, 3);
    // A lambda that only throws would have a void result, so the int return type covers the road
    // on which use hands back a value.
    EXPECT_THROW(service.use([](ProxiedBarService&) -> int { throw ValueError("inside"); }), ValueError);
    EXPECT_EQ(fake->closes, 4);
    service.get_historical("OGDC");
    EXPECT_EQ(fake->calls.size(), 2u);
}

TEST_F(ProxiedBarServiceTest, AFailingFactoryEndsTheConstruction) {
    EXPECT_THROW(ProxiedBarService(nullptr, {},
                                   [](const TradingClientOptions&) -> std::shared_ptr<TradingClient> {
                                       throw ValueError("backend_url is not set");
                                   }),
                 ValueError);
}

TEST_F(ProxiedBarServiceTest, WithoutAFactoryTheClientComesFromTheSettings) {
    // No request is sent in this test, so nothing needs to listen at the address.
    ProxiedBarService service(nullptr, {.base_url = "http://127.0.0.1:9", .api_token = "secret"});
    EXPECT_TRUE(service.owns_client());
    EXPECT_EQ(service.client()->base_url(), "http://127.0.0.1:9");
    service.close();
    EXPECT_TRUE(service.client()->is_closed());
}

}  // namespace
}  // namespace norvik::data::proxied_bar_service
