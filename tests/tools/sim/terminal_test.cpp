// The simulator's PSX Terminal API, read through the project's own
// TerminalGateway (the conformance check), plus its candle rules and error
// answers read raw.
#include "norvik_sim/terminal.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/http.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/terminal_gateway.hpp"
#include "norvik/data/ttl_cache.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik_sim/sim_server.hpp"
#include "support/stepping_clock.hpp"
#include "support/temp_dir.hpp"

namespace norvik::sim {
namespace {

using namespace std::chrono_literals;
using core::DateTime;
using core::json::Json;
using data::terminal_gateway::GatewayOptions;
using data::terminal_gateway::HistoricalOptions;
using data::terminal_gateway::TerminalGateway;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Monday 2025-10-20 09:30 PKT.
const DateTime kMondayOpen = DateTime::utc(2025, 10, 20, 4, 30);

// Each result is worked out by hand from the input. The cases differ in what they can prove: PKT
// is UTC+5, so hour buckets fall on the same instants in either zone, while the 4 h and day
// buckets move if the alignment is done in UTC.
TEST(TerminalCandles, LongerIntervalsAreAlignedInTheExchangeZone) {
    // 09:30 to 10:29 PKT in one-minute candles, then 14:00 PKT.
    std::vector<Candle> minutes;
    const std::int64_t open = kMondayOpen.unix_millis();
    // Every field depends on i, so each expected value names the minute it came from: open 100 is
    // minute 0, close 129.5 is minute 29 (100.5 + 29), high 160 is minute 59.
    for (int i = 0; i < 60; ++i) minutes.push_back(Candle{open + i * 60'000, 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, 10});
    // Minute 270 after 09:30 is 14:00. The gap before it shows that hours without minutes yield no
    // candle: the result has 3 hours, not 6.
    minutes.push_back(Candle{open + 270 * 60'000, 50.0, 51.0, 49.0, 50.5, 7});

    const auto hours = aggregate_candles(minutes, 60);
    ASSERT_EQ(hours.size(), 3u);  // 09:00, 10:00 and 14:00 PKT
    // The bucket carries its aligned start, 09:00, although its first minute is 09:30. It holds 30
    // minutes of volume 10, hence 300.
    EXPECT_EQ(hours[0].time_ms, open - 30 * 60'000);
    EXPECT_EQ(hours[0].volume, 300);
    EXPECT_EQ(hours[0].open, 100.0);
    EXPECT_EQ(hours[0].close, 129.5);
    EXPECT_EQ(hours[1].high, 160.0);
    EXPECT_EQ(hours[1].low, 129.0);

    // 4 h buckets start at 08:00 and 12:00 PKT; the day at 00:00 PKT.
    const auto four = aggregate_candles(minutes, 240);
    // Aligned in UTC, the first 4 h bucket would start at 04:00 UTC, which is 09:00 PKT, and this
    // check would fail.
    ASSERT_EQ(four.size(), 2u);
    EXPECT_EQ(four[0].time_ms, open - 90 * 60'000);
    EXPECT_EQ(four[1].time_ms, open + 150 * 60'000);
    const auto days = aggregate_candles(minutes, 1440);
    ASSERT_EQ(days.size(), 1u);
    // Midnight PKT on the 20th is 19:00 UTC on the 19th. The day's volume is 60 * 10 + 7 = 607,
    // and its low and close both come from the lone 14:00 minute.
    EXPECT_EQ(days[0].time_ms, DateTime::utc(2025, 10, 19, 19, 0).unix_millis());
    EXPECT_EQ(days[0].volume, 607);
    EXPECT_EQ(days[0].low, 49.0);
    EXPECT_EQ(days[0].close, 50.5);
}

// Runs the simulator and a real gateway client against it over HTTP. Tests compare what the
// gateway returns with server->market(), which serves as the oracle. The fixed seed and start time
// keep the market reproducible, and nothing here steps it after the constructor, so both sides
// describe the same moment.
class TerminalTest : public ::testing::Test {
protected:
    TerminalTest() {
        MarketOptions market{.symbols = {"OGDC", "HBL", "MEBL", "P01TB260425"}, .seed = 7, .start = kMondayOpen};
        server = std::make_unique<SimServer>(SimServerOptions{.market = market, .terminal = {.history_days = 10}});
        server->step_market(300);  // five minutes of live prints
        // The gateway needs the server's url, so the server is created first. The base url
        // includes the /psx mount, while raw() takes paths that spell it out.
        gateway = std::make_unique<TerminalGateway>(GatewayOptions{
            .base_url = server->url() + "/psx",
            .timeout = 5s,
            .cache = std::make_shared<data::ttl_cache::TtlCache>((dir.path() / "cache.db").string(), clock),
            .clock = clock});
    }

    // Goes around the gateway, so that a test can see the status code and body as they were sent.
    core::http::Response raw(const std::string& path) { return http.get(server->url() + path); }

    // Members are destroyed in reverse order: the gateway goes before the server it calls and
    // before the directory that holds its cache file. Keep dir first and gateway after server.
    testing::TempDir dir;
    // Set five minutes after the open, to match the 300 steps the market has taken.
    std::shared_ptr<testing::SteppingClock> clock =
        std::make_shared<testing::SteppingClock>(kMondayOpen + std::chrono::minutes(5));
    std::unique_ptr<SimServer> server;
    std::unique_ptr<TerminalGateway> gateway;
    core::http::Client http;
};

TEST_F(TerminalTest, GatewayQuotesAgreeWithTheStreamedDay) {
    const SymbolDay ogdc = server->market()->day("OGDC");
    const Json quote = gateway->get_price("OGDC", false);
    EXPECT_EQ(quote["symbol"], "OGDC");
    // Exact equality of doubles is intended: the price must survive the trip through JSON without
    // loss.
    EXPECT_EQ(quote["price"].get<double>(), ogdc.last);
    EXPECT_EQ(quote["high"].get<double>(), ogdc.high);
    EXPECT_EQ(quote["low"].get<double>(), ogdc.low);
    EXPECT_EQ(quote["volume"].get<std::int64_t>(), ogdc.volume);  // today's daily candle
    // The 0.006 tolerance leaves room for a percentage rounded to two decimals, which is off by at
    // most 0.005. The bill below is held to 1e-9, which leaves no such room.
    EXPECT_NEAR(quote["change_percent"].get<double>(), ogdc.change_percent(), 0.006);

    const SymbolDay bill = server->market()->day("P01TB260425");
    const Json bnb = gateway->get_price("P01TB260425", false);
    EXPECT_EQ(bnb["price"].get<double>(), bill.last);
    EXPECT_NEAR(bnb["change_percent"].get<double>(), bill.change_percent(), 1e-9);

    const Json snapshot = gateway->get_company_snapshot("HBL");
    EXPECT_EQ(snapshot["current"].get<double>(), server->market()->day("HBL").last);
    EXPECT_GT(snapshot["market_cap"].get<double>(), 0.0);
    EXPECT_THAT(snapshot["business_description"].get<std::string>(), HasSubstr("COMMERCIAL BANKS"));
    EXPECT_EQ(snapshot["key_people"].size(), 2u);

    EXPECT_THROW(gateway->get_price("NOPE", false), SymbolNotFoundError);
}

TEST_F(TerminalTest, CandlesContinueTheHistoryWithTheStreamedMinutes) {
    const std::vector<Json> intraday = gateway->get_intraday("OGDC", 2, false);
    // Five minutes of prints can't fill 100 candles, so most of these come from the generated
    // history.
    ASSERT_EQ(intraday.size(), 100u);
    // The last candles are the oracle's one-minute bars, the forming one last.
    const auto live = server->market()->minute_bars("OGDC");
    // Stops the test here if there are too few bars, since back() on an empty vector is undefined.
    ASSERT_GE(live.size(), 5u);
    const Json& last = intraday.back();
    EXPECT_EQ(last["timestamp"].get<std::int64_t>(), live.back().timestamp.unix_millis());
    EXPECT_EQ(last["price"].get<double>(), live.back().close);
    EXPECT_EQ(last["volume"].get<std::int64_t>(), live.back().volume);
    // Strictly increasing times rule out a duplicate or a step back where history meets the live
    // minutes.
    for (std::size_t i = 1; i < intraday.size(); ++i) {
        EXPECT_LT(intraday[i - 1]["timestamp"].get<std::int64_t>(), intraday[i]["timestamp"].get<std::int64_t>());
    }

    // Daily candles: ten history days and today, the latest `limit` kept.
    const Json daily = gateway->get_historical("OGDC", HistoricalOptions{.interval = "1d", .use_cache = false});
    ASSERT_EQ(daily["data"].size(), 11u);
    EXPECT_EQ(daily["data"].back()["Close"].get<double>(), server->market()->day("OGDC").last);

    // A window: 15-minute candles from 09:30 today only.
    const Json window = gateway->get_historical(
        "OGDC", HistoricalOptions{.start_date = kMondayOpen.unix_millis(), .interval = "15m", .use_cache = false});
    // Five minutes after the open, only the 09:30 bucket has begun, so one candle is expected.
    ASSERT_EQ(window["data"].size(), 1u);
    EXPECT_EQ(window["data"][0]["timestamp"].get<std::int64_t>(), kMondayOpen.unix_millis());
}

TEST_F(TerminalTest, StatisticsIndicesSectorsAndListsComeFromTheSameMarket) {
    const Json stats = gateway->get_market_stats("REG");
    std::int64_t volume = 0;
    // The bill is left out of the sum: REG statistics cover the three shares only, which is also
    // why the counts below add up to 3.
    for (const char* s : {"OGDC", "HBL", "MEBL"}) volume += server->market()->day(s).volume;
    EXPECT_EQ(stats["totalVolume"].get<std::int64_t>(), volume);
    EXPECT_EQ(stats["gainers"].get<int>() + stats["losers"].get<int>() + stats["unchanged"].get<int>(), 3);
    EXPECT_EQ(stats["topVolume"].size(), 3u);

    const Json indices = gateway->get_indices();
    ASSERT_EQ(indices.size(), 5u);
    EXPECT_EQ(indices[0]["symbol"], "KSE100");
    EXPECT_GT(indices[0]["value"].get<double>(), 50'000.0);

    const Json sectors = gateway->get_sectors();
    std::vector<std::string> names;
    for (const Json& row : sectors) names.push_back(row["name"].get<std::string>());
    // Four symbols give two rows, so shares of one sector are merged and the bill adds no sector.
    // ElementsAre also fixes the order.
    EXPECT_THAT(names, ElementsAre("COMMERCIAL BANKS", "OIL & GAS EXPLORATION COMPANIES"));

    EXPECT_EQ(gateway->get_symbols(), Json::array({"OGDC", "HBL", "MEBL", "P01TB260425"}));
    EXPECT_EQ(gateway->get_dividends("OGDC").size(), 2u);
}

// Covers both kinds of refusal: an unknown path segment answers 404, a bad query value 400. The
// last check shows that the mount matches a whole segment, since /psxx isn't handled as part of
// /psx.
TEST_F(TerminalTest, ErrorsCarryTheEnvelopeAndTheDocumentedStatus) {
    struct Case {
        const char* path;
        int status;
    };
    const std::int64_t old_start = (kMondayOpen - std::chrono::hours(24 * 40)).unix_millis();
    // Kept in a named string because Case stores only a pointer; c_str() of a temporary would
    // dangle by the time the loop runs.
    const std::string too_old = "/psx/klines/OGDC/1h?start=" + std::to_string(old_start);
    // OGDC exists, yet /psx/ticks/BNB/OGDC is 404: a symbol is looked up within the market named
    // in the path.
    const Case cases[] = {
        {"/psx/ticks/REG/NOPE", 404},   {"/psx/fundamentals/NOPE", 404}, {"/psx/klines/OGDC/2m", 404},
        {too_old.c_str(), 400},         {"/psx/klines/OGDC/1m?limit=x", 400}, {"/psx/stats/XYZ", 404},
        {"/psx/nothing", 404},          {"/psx/ticks/IDX/NOPE", 404},    {"/psx/ticks/BNB/OGDC", 404},
    };
    for (const Case& c : cases) {
        const auto response = raw(c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        const Json body = core::json::parse(response.body);
        EXPECT_EQ(body["success"], false) << c.path;
        EXPECT_TRUE(body["error"].is_string()) << c.path;
    }
    // A start inside 30 days is fine for the long timeframes.
    const std::int64_t recent = (kMondayOpen - std::chrono::hours(24 * 3)).unix_millis();
    EXPECT_EQ(raw("/psx/klines/OGDC/1h?start=" + std::to_string(recent)).status, 200);
    // The backend keeps its own routes beside the mount.
    EXPECT_EQ(raw("/psxx").status, 401);
}

TEST(TerminalRateLimit, AnswersTooManyRequestsWithRetryAfterBeyondTheLimit) {
    MarketOptions market{.symbols = {"OGDC"}, .start = kMondayOpen};
    // A limit of 3 is low enough for a handful of quick requests to exceed it.
    SimServer server({.market = market, .terminal = {.history_days = 1, .rate_limit_per_minute = 3}});
    core::http::Client http;
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) statuses.push_back(http.get(server.url() + "/psx/symbols").status);
    // Five requests within one minute (a minute boundary in between lets at most one more through).
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 429), 1);
    EXPECT_LE(std::count(statuses.begin(), statuses.end(), 200), 4);
    const auto limited = http.get(server.url() + "/psx/symbols");
    ASSERT_EQ(limited.status, 429);
    // A missing header becomes an empty string, so the check fails with a message instead of
    // reading an empty optional.
    EXPECT_EQ(limited.headers.get("Retry-After").value_or(""), "60");
}

}  // namespace
}  // namespace norvik::sim
