// The market watch's synthesis from two PSX Terminal requests, against the
// loopback fake of the API.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/terminal_fake.hpp"
#include "toolkit_support.hpp"

namespace norvik::data::toolkit_gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Level = utils::logger::Level;
using norvik::testing::TerminalFake;
using Fault = TerminalFake::Fault;

Json parse(const char* text) { return core::json::parse(text); }

// Gives each test its own API fake, the environment variable pointing at it, and a gateway whose
// toolkit call throws, so that a market watch request has to fall back to synthesis. `api` must
// stay declared before `base`, whose initializer reads the fake's address.
class ToolkitSynthesisTest : public ToolkitGatewayTest {
protected:
    TerminalFake api;
    norvik::testing::ScopedEnv base{"PSX_TERMINAL_BASE_URL", api.base_url().c_str()};

    void SetUp() override {
        gateway = make_synthesising_gateway(2s);
        fake->market_watch = []() -> Result { throw norvik::ConnectionError("toolkit down"); };
    }
    // The gateway is an inherited member and would outlive `api` and `base`, so it is dropped here
    // while both still exist.
    void TearDown() override { gateway.reset(); }

    // The gateway gets the fixture's own `cache` and `fake`, so a test can swap
    // `fake->market_watch` or inspect the cache after the gateway is built.
    std::unique_ptr<ToolkitGateway> make_synthesising_gateway(core::Duration timeout) {
        return std::make_unique<ToolkitGateway>(
            GatewayOptions{.cache = cache, .toolkit = fake, .synthesis_timeout = timeout});
    }

    std::vector<std::string> warnings(const LogCapture& capture) const {
        return lines_at(capture, kLoggerName, Level::warn);
    }
};

TEST_F(ToolkitSynthesisTest, AZeroPriceGivesWayToTheCandleClose) {
    // A price of 0 counts as no price: both `current` and `price` become the candle's 101.2, while
    // the two change values still come from the fundamentals.
    api.set_fundamentals("OGDC", parse(R"({"price": 0, "change": -1.5, "changePercent": -0.8})"));
    api.set_klines("OGDC", "1d", parse(R"([{"close": 101.2, "volume": 5000}])"));
    LogCapture capture;
    const Json expected = parse(R"([{"symbol": "OGDC", "current": 101.2, "price": 101.2, "change": -1.5,
                                     "change_percent": -0.8, "volume": 5000}])");
    EXPECT_EQ(gateway->get_market_watch("ogdc"), expected);
    EXPECT_THAT(warnings(capture),
                ElementsAre("Norvik market watch failed: toolkit down. Attempting synthesis fallback..."));
    // The lower-case argument is requested in upper case, yet the cache key below keeps it in
    // lower case.
    EXPECT_THAT(api.paths(), ElementsAre("/fundamentals/OGDC", "/klines/OGDC/1d"));
    EXPECT_EQ(api.requests_to("/klines/OGDC/1d")[0].raw_query, "limit=1");
    EXPECT_EQ(cached("market_watch::ogdc"), expected);
    EXPECT_EQ(gateway->get_market_watch_quote("OGDC"), expected[0]);
    // Still the two requests of the first call: the quote was answered without asking the API
    // again.
    EXPECT_EQ(api.requests().size(), 2u);
}

TEST_F(ToolkitSynthesisTest, AMissingPartLeavesItsValuesEmpty) {
    // No fundamentals are set and the candle has no volume, so only the price fields can be
    // filled; the rest are null rather than left out or zero.
    api.set_klines("HBL", "1d", parse(R"([{"close": 98.0}])"));
    EXPECT_EQ(gateway->get_market_watch("HBL"),
              parse(R"([{"symbol": "HBL", "current": 98.0, "price": 98.0, "change": null, "change_percent": null,
                         "volume": null}])"));
}

TEST_F(ToolkitSynthesisTest, TwoUnusableAnswersGiveACachedEmptyList) {
    api.fail("/fundamentals/OGDC", Fault::ServerError);
    api.set_klines("OGDC", "1d", Json::array());
    LogCapture capture;
    EXPECT_EQ(gateway->get_market_watch("OGDC"), Json::array());
    // The repeat adds neither a request nor a warning, because the empty list is cached like any
    // other answer.
    EXPECT_EQ(gateway->get_market_watch("OGDC"), Json::array());
    EXPECT_EQ(api.requests().size(), 2u);
    EXPECT_EQ(cached("market_watch::ogdc"), Json::array());
    EXPECT_THAT(warnings(capture), ElementsAre(StartsWith("Norvik market watch failed")));
}

TEST_F(ToolkitSynthesisTest, ATimedOutFirstRequestSendsNoSecond) {
    // The 250 ms limit has to stay below the 800 ms stall, or the first request would not time
    // out.
    gateway = make_synthesising_gateway(250ms);
    api.set_stall(800ms);
    api.fail("/fundamentals/OGDC", Fault::Stall);
    api.set_klines("OGDC", "1d", parse(R"([{"close": 1}])"));
    LogCapture capture;
    EXPECT_EQ(gateway->get_market_watch("OGDC"), Json::array());
    const auto lines = warnings(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], StartsWith("Norvik synthesis fallback failed: "));
    // A usable candle was set, so the zero count comes from the gateway stopping after the
    // timeout, not from missing data.
    EXPECT_EQ(api.count("/klines/OGDC/1d"), 0u);
}

TEST_F(ToolkitSynthesisTest, UnexpectedShapesAreCaught) {
    for (const char* body : {R"([1, 2])", R"({"data": [1]})", R"({"data": null})"}) {
        // Without this, an answer cached for the previous body could hide the current one.
        cache->invalidate();
        api.set_envelope("/fundamentals/OGDC", parse(body));
        LogCapture capture;
        EXPECT_EQ(gateway->get_market_watch("OGDC"), Json::array()) << body;
        EXPECT_THAT(warnings(capture).back(), StartsWith("Norvik synthesis fallback failed: ")) << body;
    }
}

TEST_F(ToolkitSynthesisTest, HostileSymbolsStayInOnePathSegmentOrAreRefused) {
    api.set_fundamentals("A/../B", parse(R"({"price": 5})"));
    EXPECT_EQ(gateway->get_market_watch("a/../b")[0]["price"], 5);
    // The slashes are escaped as %2F, so the dots between them cannot act as a path step.
    EXPECT_EQ(api.requests()[0].target, "/fundamentals/A%2F..%2FB");
    EXPECT_EQ(api.requests()[1].target, "/klines/A%2F..%2FB/1d?limit=1");

    api.clear_requests();
    LogCapture capture;
    // A symbol with a line break is refused before anything is sent; clearing the requests above
    // makes the empty check cover this call alone.
    EXPECT_EQ(gateway->get_market_watch("OGDC\r\nX-Evil: 1"), Json::array());
    EXPECT_THAT(warnings(capture).back(), "Norvik synthesis fallback failed: invalid symbol");
    EXPECT_THAT(api.requests(), IsEmpty());
}

TEST_F(ToolkitSynthesisTest, TheBaseIsUsedAsItStands) {
    // The gateway already exists when the variable changes, so this also shows that the base is
    // read at call time. The trailing slash is kept, which gives the double slash in the target.
    norvik::testing::ScopedEnv slash("PSX_TERMINAL_BASE_URL", (api.base_url() + "/").c_str());
    gateway->get_market_watch("OGDC");
    ASSERT_FALSE(api.requests().empty());
    EXPECT_EQ(api.requests()[0].target, "//fundamentals/OGDC");
}

TEST_F(ToolkitSynthesisTest, AnEmptyToolkitAnswerFallsBackSilently) {
    // An empty frame is an answer, not an exception, so synthesis starts without the failure
    // warning.
    fake->market_watch = [] { return Result(Frame{}); };
    api.set_fundamentals("HUBC", parse(R"({"price": 80.5})"));
    LogCapture capture;
    EXPECT_EQ(gateway->get_market_watch("HUBC")[0]["current"], 80.5);
    EXPECT_THAT(warnings(capture), IsEmpty());
}

TEST_F(ToolkitSynthesisTest, WithoutASymbolNothingIsSynthesised) {
    LogCapture capture;
    // With no symbol there is nothing to request, and the empty list is cached under the `all`
    // key.
    EXPECT_EQ(gateway->get_market_watch(), Json::array());
    EXPECT_EQ(gateway->get_market_watch_bulk({"OGDC"}), Json::object());
    EXPECT_THAT(api.requests(), IsEmpty());
    EXPECT_EQ(cached("market_watch::all"), Json::array());
}

}  // namespace
}  // namespace norvik::data::toolkit_gateway::test
