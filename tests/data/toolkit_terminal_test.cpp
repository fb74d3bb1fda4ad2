// Our toolkit over the PSX Terminal API (the loopback fake), alone and
// behind a ToolkitGateway.

#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/stepping_clock.hpp"
#include "support/terminal_fake.hpp"
#include "toolkit_support.hpp"

namespace norvik::data::toolkit_gateway::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = utils::logger::Level;
using norvik::testing::TerminalFake;
using toolkit::TerminalToolkit;
using Fault = TerminalFake::Fault;

Json parse(const char* text) { return core::json::parse(text); }

// 2024-01-01T00:00:00Z in milliseconds.
constexpr std::int64_t kMidnight = 1'704'067'200'000;
// Both steps are in milliseconds, like kMidnight, so bar times and query bounds are built by plain
// addition: kMidnight + kMinute is 00:01 UTC, which the intraday test reads back as 05:01 local
// time.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 86'400'000;

class TerminalToolkitTest : public ToolkitGatewayTest {
protected:
    // POSIX counts TZ offsets westward, so "PKT-5" means five hours ahead of UTC, the +05:00 that
    // the intraday rows carry.
    norvik::testing::ScopedEnv tz{"TZ", "PKT-5"};
    TerminalFake api;
    std::shared_ptr<norvik::testing::SteppingClock> stepping = std::make_shared<norvik::testing::SteppingClock>();
    std::shared_ptr<TerminalToolkit> ours;

    // Members are initialised before this body runs, so tzset() already finds the zone that tz has
    // set. Without the call the C library could go on using the zone it loaded earlier.
    TerminalToolkitTest() { tzset(); }
    ~TerminalToolkitTest() override { tzset(); }

    void SetUp() override {
        // The toolkit talks to the loopback fake and keeps its entries in its own terminal.db,
        // apart from the cache handed to the ToolkitGateway. Its options and its cache share one
        // clock, so both see the same time.
        ours = std::make_shared<TerminalToolkit>(toolkit::TerminalToolkitOptions{
            .gateway = {.base_url = api.base_url(),
                        .cache = std::make_shared<TtlCache>((tmp / "terminal.db").string(), stepping),
                        .clock = stepping}});
        gateway = std::make_unique<ToolkitGateway>(GatewayOptions{.cache = cache, .toolkit = ours});
    }
    void TearDown() override {
        // gateway is inherited, so left alone it would be destroyed only after this class's own
        // members, api among them. Dropping it first, then ours, releases both while the fake
        // still exists.
        gateway.reset();
        ours.reset();
    }
};

TEST_F(TerminalToolkitTest, MarketWatchCoversOnlyTheWatchedSymbols) {
    // With no watched symbols the answer is an empty array, reached without a single request to
    // the terminal.
    EXPECT_EQ(ours->get_market_watch().json()->dump(), "[]");
    EXPECT_THAT(api.requests(), IsEmpty());

    // Watched symbols are trimmed and upper-cased before repeats are dropped, and the first
    // occurrence sets the order: "ogdc" and " OGDC " become one entry ahead of HBL.
    ours->set_market_watch_symbols({"ogdc", "HBL", " OGDC ", ""});
    EXPECT_THAT(ours->market_watch_symbols(), ElementsAre("OGDC", "HBL"));
    api.set_tick("REG", "OGDC",
                 parse(R"({"symbol": "OGDC", "price": 101.5, "change": 1.25, "changePercent": 0.0125, "volume": 900,
                           "high": 102, "low": 99, "bid": 101.4, "ask": 101.6})"));
    LogCapture capture;
    // A tick gives changePercent as a fraction while the row holds a percentage, so 0.0125 becomes
    // 1.25. HBL has no tick, and its failure costs only its own row and one warning, not the whole
    // call.
    EXPECT_EQ(*ours->get_market_watch().json(),
              parse(R"([{"symbol": "OGDC", "current": 101.5, "price": 101.5, "change": 1.25, "change_percent": 1.25,
                         "volume": 900, "high": 102, "low": 99, "bid": 101.4, "ask": 101.6}])"));
    EXPECT_THAT(lines_at(capture, toolkit::kLoggerName, Level::warn),
                ElementsAre("Market watch: tick of HBL failed: Data not found: /ticks/REG/HBL"));
}

TEST_F(TerminalToolkitTest, AOneSymbolMarketWatchIsSynthesisedWhenNothingIsWatched) {
    norvik::testing::ScopedEnv base("PSX_TERMINAL_BASE_URL", api.base_url().c_str());
    api.set_fundamentals("OGDC", parse(R"({"price": 101.5, "change": 1, "changePercent": 0.5})"));
    api.set_klines("OGDC", "1d", parse(R"([{"close": 101.0, "volume": 700}])"));
    // Price and change come from the fundamentals (101.5, not the candle's close of 101.0), and
    // the volume of 700 from the daily candle. Here changePercent is already a percentage: 0.5
    // stays 0.5, unlike a tick's fraction.
    EXPECT_EQ(gateway->get_market_watch_quote("OGDC"),
              parse(R"({"symbol": "OGDC", "current": 101.5, "price": 101.5, "change": 1, "change_percent": 0.5,
                        "volume": 700})"));
}

TEST_F(TerminalToolkitTest, IntradayRowsCarryAnAwareTimePriceCloseAndVolume) {
    api.set_klines("OGDC", "1m",
                   Json::array({Json{{"timestamp", kMidnight}, {"close", 101.5}, {"volume", 10}},
                                Json{{"close", 1.0}},
                                Json{{"timestamp", kMidnight + kMinute}, {"close", 102}, {"volume", 20}}}));
    // The bar without a timestamp is left out, since it cannot be placed in time. The others are
    // shown in local time, so midnight UTC reads 05:00+05:00, and the close fills both price and
    // close.
    EXPECT_EQ(gateway->get_intraday("ogdc"),
              (std::vector<Record>{
                  parse(R"({"ts": "2024-01-01T05:00:00+05:00", "price": 101.5, "close": 101.5, "volume": 10})"),
                  parse(R"({"ts": "2024-01-01T05:01:00+05:00", "price": 102.0, "close": 102.0, "volume": 20})")}));
    const auto requests = api.requests_to("/klines/OGDC/1m");
    ASSERT_EQ(requests.size(), 1u);
    // With no period given, the request starts five days before kMidnight, at
    // 2023-12-27T00:00:00Z, and asks for at most 100 bars.
    EXPECT_EQ(requests[0].raw_query, "limit=100&start=" + std::to_string(kMidnight - 5 * kDay));

    api.set_klines("HBL", "1m", Json::array());
    EXPECT_THAT(gateway->get_intraday("HBL"), IsEmpty());
}

TEST_F(TerminalToolkitTest, HistoricalCandlesKeepTheRequestedRange) {
    api.set_klines("OGDC", "1d",
                   Json::array({Json{{"timestamp", kMidnight - kDay}, {"open", 1}, {"close", 2}},
                                Json{{"timestamp", kMidnight}, {"open", 3.5}, {"high", 4}, {"low", 3}, {"close", 3.75},
                                     {"volume", 1000}},
                                Json{{"timestamp", kMidnight + 2 * kDay}, {"open", 5}, {"close", 6}}}));
    // Only the date part of the start counts: 09:00+05:00 would be 04:00 UTC, yet the candle at
    // 00:00 UTC is kept. Those a day earlier and on 3 January fall outside, and index is numbered
    // after that filtering.
    const Json result = gateway->get_historical("OGDC", "2024-01-01T09:00:00+05:00", "2024-01-02");
    EXPECT_EQ(result, Json({{"symbol", "OGDC"},
                            {"data", Json::array({parse(R"({"index": 0, "date": "2024-01-01T00:00:00+00:00",
                                                            "open": 3.5, "high": 4, "low": 3, "close": 3.75,
                                                            "volume": 1000})")})}}));
    // The end date is inclusive, so the upper bound is the last millisecond of 2 January, one
    // before kMidnight + 2 * kDay, the time of the candle that is dropped.
    EXPECT_EQ(api.requests_to("/klines/OGDC/1d")[0].raw_query,
              "limit=1000&start=" + std::to_string(kMidnight) + "&end=" + std::to_string(kMidnight + 2 * kDay - 1));

    // Dates in another layout are refused rather than guessed at, and the toolkit's message
    // reaches the caller behind the gateway's "Library call failed: " prefix.
    expect_error<norvik::DataProviderError>([&] { gateway->get_historical("OGDC", "01/02/2024"); },
                                            "Library call failed: Invalid start date: '01/02/2024' (expected YYYY-MM-DD)");
}

TEST_F(TerminalToolkitTest, CompanyReads) {
    api.set_tick("REG", "OGDC",
                 parse(R"({"symbol": "OGDC", "price": 101.5, "change": 1.0, "changePercent": 0.01, "volume": 900,
                           "value": 90000, "high": 102, "low": 99, "bid": 101.4, "ask": 101.6, "bidVol": 5,
                           "askVol": 6, "st": "OPEN"})"));
    // The snapshot renames the tick's short keys (bidVol, askVol, st) and turns the fraction 0.01
    // into 1.0 percent. Unlike a market watch row it has no separate price key beside current.
    EXPECT_EQ(gateway->get_company_snapshot("OGDC"),
              parse(R"({"symbol": "OGDC", "current": 101.5, "change": 1.0, "change_percent": 1.0, "volume": 900,
                        "high": 102, "low": 99, "bid": 101.4, "ask": 101.6, "value": 90000, "bid_volume": 5,
                        "ask_volume": 6, "market_state": "OPEN"})"));
    // An empty tick object is a successful reply without data, and it has to surface as an unknown
    // symbol instead of an empty snapshot.
    api.set_tick("REG", "NONE", Json::object());
    expect_error<norvik::DataProviderError>([&] { gateway->get_company_snapshot("NONE"); },
                                            "Library call failed: Symbol NONE not found");

    api.set_fundamentals("OGDC", parse(R"({"eps": 12.5, "marketCap": 1000})"));
    EXPECT_EQ(gateway->get_company_fundamentals("ogdc"), parse(R"({"eps": 12.5, "marketCap": 1000})"));
    api.set_company("OGDC", parse(R"({"businessDescription": "Oil and gas exploration"})"));
    EXPECT_EQ(gateway->get_business_description("OGDC"), "Oil and gas exploration");
    // The entry 5 is not a string and is skipped without failing the list; each remaining name is
    // wrapped in an object of its own.
    api.set_symbols(parse(R"(["OGDC", 5, "HBL"])"));
    EXPECT_EQ(gateway->get_symbols(), parse(R"([{"symbol": "OGDC"}, {"symbol": "HBL"}])"));
}

TEST_F(TerminalToolkitTest, IndicesAndSectors) {
    api.set_tick("IDX", "KSE100", parse(R"({"symbol": "KSE100", "price": 70000.5, "change": 100, "changePercent": 0.001,
                                            "high": 70100, "low": 69900})"));
    api.set_tick("IDX", "KMI30", parse(R"({"symbol": "KMI30", "price": 100000, "change": -5, "changePercent": -0.0005,
                                           "high": 100100, "low": 99000})"));
    const Json indices = gateway->get_indices();
    ASSERT_EQ(indices.size(), 2u);
    // Index ticks follow the same fraction rule, 0.001 becoming 0.1 percent, and the symbol is
    // repeated under NAME.
    EXPECT_EQ(indices[0], parse(R"({"symbol": "KSE100", "NAME": "KSE100", "current": 70000.5, "change": 100,
                                    "change_percent": 0.1, "high": 70100, "low": 69900})"));
    EXPECT_EQ(gateway->get_index_overview("kse 30")["symbol"], "KMI30");

    api.set_sectors(parse(R"({"Commercial Banks": {"symbols": ["HBL", "MCB"]}, "Cement": {"symbols": ["LUCK"]}})"));
    // Sector names match regardless of case, and an unknown sector gives an empty array rather
    // than an error.
    EXPECT_EQ(*ours->get_sector_constituents("commercial banks").json(), parse(R"(["HBL", "MCB"])"));
    EXPECT_EQ(*ours->get_sector_constituents("Steel").json(), Json::array());
}

TEST(ToolkitRegistration, OursUnlessAnotherIsRegistered) {
    const auto fake = std::make_shared<FakeToolkit>();
    // The registered toolkit is shared by the whole process, so the reset also keeps the fake from
    // leaking into later tests. The last check shows that the default is built once and then
    // handed out again.
    toolkit::set_toolkit(fake);
    EXPECT_EQ(toolkit::current_toolkit(), fake);
    toolkit::reset_toolkit();
    const auto ours = toolkit::current_toolkit();
    EXPECT_NE(std::dynamic_pointer_cast<TerminalToolkit>(ours), nullptr);
    EXPECT_EQ(toolkit::current_toolkit(), ours);
}

}  // namespace
}  // namespace norvik::data::toolkit_gateway::test
