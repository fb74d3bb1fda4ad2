// TerminalGateway: candle request rules, intraday and historical candles.

#include <cmath>
#include <limits>

#include "data/terminal_gateway_fixture.hpp"

namespace norvik::data::terminal_gateway::test {
namespace {

using core::DateTime;
using core::TimeZone;

// 2024-01-15T10:00:00Z in milliseconds.
constexpr std::int64_t kMorning = 1'705'312'800'000;

// Timestamps travel in the query as decimal text, so expected numbers are converted before the
// comparison.
std::string ms(std::int64_t value) { return std::to_string(value); }

// Text is trimmed and lower-cased, then has to equal one of the six tokens; everything else
// becomes "1d". Nothing is converted by meaning: "60m" does not become "1h", and the number 15
// does not become "15m".
TEST(CandleRuleTest, IntervalsNormaliseToOneOfSixTokens) {
    const std::pair<Arg, const char*> cases[] = {
        {Arg(), "1d"},      {Arg(""), "1d"},      {Arg(false), "1d"},   {Arg(0), "1d"},
        {Arg(" 4H "), "4h"}, {Arg("1D"), "1d"},    {Arg("1w"), "1d"},    {Arg("60m"), "1d"},
        {Arg(15), "1d"},    {Arg("15m"), "15m"},  {Arg("weekly"), "1d"}, {Arg("d"), "1d"},
        {Arg("1hr"), "1d"}, {Arg("\t5M\n"), "5m"}, {Arg(DateTime::utc(2024, 1, 1)), "1d"},
    };
    for (const auto& [interval, token] : cases) EXPECT_EQ(normalize_psx_kline_interval(interval), token) << interval.text();
    EXPECT_EQ(psx_kline_tokens(), (std::vector<std::string>{"1m", "5m", "15m", "1h", "4h", "1d"}));
}

// The interval is normalised before the decision, so "weekly" counts as "1d" and asks for the
// latest candles, while " 1m " is trimmed and keeps its start.
TEST(CandleRuleTest, OneHourAndAboveAskForTheLatestCandlesOnly) {
    const std::pair<Arg, bool> cases[] = {
        {Arg("1H"), true},  {Arg("1d"), true},  {Arg("4h"), true},     {Arg("weekly"), true},
        {Arg("15m"), false}, {Arg("5M"), false}, {Arg(" 1m "), false},
    };
    for (const auto& [interval, latest] : cases)
        EXPECT_EQ(psx_kline_omit_start_use_latest_only(interval), latest) << interval.text();
}

TEST(CandleRuleTest, DefaultStartLiesTheIntervalsLookbackBeforeNow) {
    SteppingClock clock;  // 2024-01-01T00:00:00Z
    const std::int64_t now = kStartMillis;
    // Lookbacks in seconds: 432000 is 5 days, then 20, 60, 150 and 540 days, and 8640000 is 100
    // days for "1d". They do not grow steadily with the interval, and an unknown interval takes
    // the one for "1d".
    const std::pair<const char*, std::int64_t> cases[] = {
        {"1m", 432000}, {"5m", 1728000}, {"15m", 5184000}, {"1h", 12960000},
        {"4h", 46656000}, {"1d", 8640000}, {"bogus", 8640000},
    };
    for (const auto& [interval, lookback] : cases)
        EXPECT_EQ(default_psx_kline_start_ms(interval, clock), ms(now - lookback * 1000)) << interval;

    // Without a clock: the process clock.
    auto stepping = std::make_shared<SteppingClock>();
    // The extra 1234 ms show that the time comes from this clock and that milliseconds are not cut
    // off: the start must be now + 1234 - 432000000.
    stepping->advance(std::chrono::milliseconds(1234));
    core::ScopedDefaultClock scope(stepping);
    EXPECT_EQ(default_psx_kline_start_ms("1m"), ms(now + 1234 - 432000000));
}

// Numbers below 1000000000000 are read as seconds and multiplied by 1000, larger ones are already
// milliseconds: 999999999999 gains three zeros, 1000000000000 stays as it is. The fraction is
// dropped before scaling, so 1.9 gives 1000, not 1900, and 0.4 becomes 0, which like a negative
// number means no value. The 1e20 row needs more digits than a 64-bit integer holds.
TEST(CandleRuleTest, QueryTimeOfNumbersTextsAndDateTimes) {
    // Text made of digits follows the same seconds rule, with one difference: "0" stays "0", while
    // the number 0 gives nothing. Interval tokens such as "1d" are not times and give nothing. A
    // time without an offset is taken as UTC, and a date alone means midnight, hence kMorning less
    // 36000000 ms, or ten hours.
    const std::pair<Arg, std::optional<std::string>> cases[] = {
        // none and numbers
        {Arg(), std::nullopt},
        {Arg(42), "42000"},
        {Arg(999999999999LL), "999999999999000"},
        {Arg(1000000000000LL), "1000000000000"},
        {Arg(kMorning + 123), ms(kMorning + 123)},
        {Arg(1.9), "1000"},
        {Arg(1705312800.7), ms(kMorning)},
        {Arg(1e20), "100000000000000000000"},
        {Arg(0), std::nullopt},
        {Arg(-5), std::nullopt},
        {Arg(0.4), std::nullopt},
        {Arg(true), "1000"},
        {Arg(false), std::nullopt},
        {Arg(Json::array({1})), std::nullopt},
        {Arg(Json::object()), std::nullopt},
        // texts
        {Arg(" 42 "), "42000"},
        {Arg("0"), "0"},
        {Arg("000"), "0"},
        {Arg("00001705312800123"), "1705312800123"},
        {Arg("1d"), std::nullopt},
        {Arg("4h"), std::nullopt},
        {Arg(" 15M "), std::nullopt},
        {Arg(""), std::nullopt},
        {Arg("   "), std::nullopt},
        {Arg("yesterday"), std::nullopt},
        {Arg("1e3"), std::nullopt},
        {Arg("2024-01-15"), ms(kMorning - 36000000)},
        {Arg("2024-01-15T10:00:00Z"), ms(kMorning)},
        {Arg("2024-01-15T15:00:00+05:00"), ms(kMorning)},
        {Arg("2024-01-15 10:00"), ms(kMorning)},
        {Arg("2024-01-15T10"), ms(kMorning)},
        {Arg("2024-01-15T15+05:00"), ms(kMorning)},
        {Arg("2024-01-15T10:00:00.5"), ms(kMorning + 500)},
        {Arg("2024-13-15"), std::nullopt},
        // date-times
        {Arg(DateTime::naive(2024, 1, 15, 10)), ms(kMorning)},
        {Arg(DateTime::utc(2024, 1, 15, 10)), ms(kMorning)},
        {Arg(DateTime::in_zone(TimeZone::fixed(std::chrono::hours(5)), 2024, 1, 15, 15)), ms(kMorning)},
        {Arg(DateTime::naive(1969, 12, 31, 23, 59, 59, 999000)), "-1"},
        {Arg(DateTime::naive(1970, 1, 1)), "0"},
    };
    // Date-times are exempt from the rule that drops zero and negative numbers: one millisecond
    // before 1970 gives "-1" and the epoch itself "0".
    for (const auto& [value, expected] : cases) EXPECT_EQ(to_psx_kline_query_ts(value), expected) << value.text();
}

// Bad numbers and date-times throw, whereas bad text only gives no value. The date-time below is
// 19:00 UTC on the day before year 1 begins, an instant that the calendar cannot express.
TEST(CandleRuleTest, QueryTimeOfValuesWithoutAnyInstantFails) {
    EXPECT_THROW(to_psx_kline_query_ts(std::nan("")), norvik::ValueError);
    EXPECT_THROW(to_psx_kline_query_ts(std::numeric_limits<double>::infinity()), norvik::OverflowError);
    // 0001-01-01T00:00+05:00 lies before the first instant of the calendar.
    EXPECT_THROW(to_psx_kline_query_ts(DateTime::in_zone(TimeZone::fixed(std::chrono::hours(5)), 1, 1, 1)),
                 norvik::OverflowError);
    // The same in text is only no value.
    EXPECT_EQ(to_psx_kline_query_ts("0001-01-01T00:00:00+05:00"), std::nullopt);
}

TEST(CandleRuleTest, StartIsTheCallersWhenItConvertsElseTheDefault) {
    SteppingClock clock;
    EXPECT_EQ(resolve_psx_kline_start_ms(Arg(), "1h", clock), ms(kStartMillis - 12960000000));
    // Text that does not convert is not an error here; the 20-day default for "5m" takes its
    // place.
    EXPECT_EQ(resolve_psx_kline_start_ms("yesterday", "5m", clock), ms(kStartMillis - 1728000000));
    // The text "0" converts, so it is kept as the start and does not fall back to the default.
    EXPECT_EQ(resolve_psx_kline_start_ms("0", "5m", clock), "0");
    EXPECT_EQ(resolve_psx_kline_start_ms(42, "5m", clock), "42000");
}

// ---------------------------------------------------------------- intraday

TEST_F(GatewayTest, IntradayAsksForFiveDaysOfMinutesAndMapsEachCandle) {
    // One full candle and one empty one. The close becomes the price and trades are not carried
    // over; the empty candle still yields a row, with every field null, so rows and candles stay
    // one to one.
    fake.set_klines("OGDC", "1m",
                    Json::array({{{"timestamp", kMorning}, {"open", 2}, {"high", 3}, {"low", 0.5}, {"close", 2.5},
                                  {"volume", 10}, {"trades", 4}},
                                 Json::object()}));
    std::vector<Record> bars = gateway->get_intraday("ogdc");
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0], (Json{{"timestamp", kMorning}, {"price", 2.5}, {"volume", 10}, {"open", 2}, {"high", 3},
                             {"low", 0.5}}));
    EXPECT_EQ(bars[1], (Json{{"timestamp", nullptr}, {"price", nullptr}, {"volume", nullptr}, {"open", nullptr},
                             {"high", nullptr}, {"low", nullptr}}));
    auto requests = fake.requests_to("/klines/OGDC/1m");
    ASSERT_EQ(requests.size(), 1u);
    // The start is 432000 seconds, or 5 days, before the clock's time, and the symbol goes out in
    // upper case.
    EXPECT_EQ(requests[0].raw_query, "limit=100&start=" + ms(kStartMillis - 432000000));

    // Any lookback and either case of the symbol share the one entry.
    EXPECT_EQ(gateway->get_intraday("OGDC", 30), bars);
    EXPECT_EQ(fake.count("/klines/OGDC/1m"), 1u);
    // The key holds the lower-cased symbol and no lookback, so a call with another lookback gets
    // what the first call stored.
    EXPECT_TRUE(cache->get("intraday::ogdc"));
}

TEST_F(GatewayTest, IntradayAnswerThatIsNoListIsAnEmptyListAndIsCached) {
    fake.set_envelope("/klines/OGDC/1m", {{"success", true}});
    EXPECT_TRUE(gateway->get_intraday("OGDC").empty());
    fake.set_data("/klines/HBL/1m", Json::array());
    EXPECT_TRUE(gateway->get_intraday("HBL").empty());
    // The empty list counts as a real answer, whether the data was missing or truly empty.
    EXPECT_EQ(cache->get("intraday::ogdc")->value, Json::array());
    EXPECT_EQ(cache->get("intraday::hbl")->value, Json::array());
}

TEST_F(GatewayTest, IntradayFailuresAreWrappedOnlyThroughTheCache) {
    // A single element that is not an object fails the whole call; it is not skipped.
    fake.set_klines("OGDC", "1m", Json::array({1}));
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_intraday("OGDC"); }),
              "PSX Terminal API call failed: Invalid candle element from /klines/OGDC/1m");
    // The last argument turns the cache off, and the error then arrives without the "PSX Terminal
    // API call failed" lead that the cached path adds.
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_intraday("ZZZ", 2, false); }),
              "Data not found: /klines/ZZZ/1m");

    fake.set_klines("HBL", "1m", Json::array({{{"close", 1}}}));
    EXPECT_EQ(gateway->get_intraday("HBL", 2, false).size(), 1u);
    // Going round the cache skips the writing as well as the reading.
    EXPECT_FALSE(cache->get("intraday::hbl"));
}

// ---------------------------------------------------------------- historical

TEST_F(GatewayTest, HistoricalQueryCarriesARangeOnlyBelowOneHour) {
    // From one hour upwards the request carries only the limit, whatever dates the caller gave.
    // Below that it has a start, the caller's or the default one, and an end only when the given
    // end converts to a time.
    struct Case {
        HistoricalOptions options;
        std::string path;
        std::string query;
        // The normalised interval: candles are registered under it, and the answer must report it.
        std::string token;
    };
    // The end "1d" is an interval token and no time, so that request has no end. In the last row
    // 1705316400 is in seconds and becomes 1705316400000, which is kMorning plus 3600000 ms, and "
    // 1M " means one minute.
    const Case cases[] = {
        {{.start_date = "2024-01-01", .end_date = "2024-01-10", .interval = "1H"},
         "/klines/OGDC/1h", "limit=100", "1h"},
        {{}, "/klines/OGDC/1d", "limit=100", "1d"},
        {{.interval = "5m"}, "/klines/OGDC/5m", "limit=100&start=" + ms(kStartMillis - 1728000000), "5m"},
        {{.end_date = "1d", .interval = "15m"},
         "/klines/OGDC/15m", "limit=100&start=" + ms(kStartMillis - 5184000000), "15m"},
        {{.start_date = "2024-01-15T15:00:00+05:00", .end_date = 1705316400, .interval = " 1M "},
         "/klines/OGDC/1m", "limit=100&start=" + ms(kMorning) + "&end=" + ms(kMorning + 3600000), "1m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + "?" + c.query);
        fake.set_klines("OGDC", c.token, Json::array());
        fake.clear_requests();
        HistoricalOptions options = c.options;
        // Every row has to reach the fake server, so no cached answer may step in.
        options.use_cache = false;
        // A gateway of its own never waits for spacing, so "now" stays put.
        Record result = make_gateway()->get_historical("OGDC", options);
        EXPECT_EQ(result, (Json{{"symbol", "OGDC"}, {"interval", c.token}, {"data", Json::array()}}));
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].path, c.path);
        EXPECT_EQ(fake.requests()[0].raw_query, c.query);
    }
    // Confirms that the clock was not moved by waiting, on which the exact start values above
    // depend.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(GatewayTest, HistoricalRowsCarryAUtcDateForEachCandle) {
    struct Case {
        Json stamp;  // null: no member
        bool present;
        std::string date;
    };
    // Numbers here are milliseconds at any size, unlike in the query rule: true is 1 ms after the
    // epoch and -1000 is one second before it. Fractions of a millisecond are cut off, so
    // 1705312800123.9 ends in .123. A stamp that is absent, null or unreadable falls back to the
    // epoch, and the row is kept.
    const Case cases[] = {
        {nullptr, false, "1970-01-01T00:00:00+00:00"},
        {nullptr, true, "1970-01-01T00:00:00+00:00"},
        {kMorning, true, "2024-01-15T10:00:00+00:00"},
        {kMorning + 123, true, "2024-01-15T10:00:00.123000+00:00"},
        {1705312800123.9, true, "2024-01-15T10:00:00.123000+00:00"},
        {" 1705312800000 ", true, "2024-01-15T10:00:00+00:00"},
        {"1705312800000.9", true, "2024-01-15T10:00:00+00:00"},
        {"2024-01-15T15:00:00+05:00", true, "2024-01-15T10:00:00+00:00"},
        {"2024-01-15T10:00:00Z", true, "2024-01-15T10:00:00+00:00"},
        {"2024-01-15", true, "2024-01-15T00:00:00+00:00"},
        {"garbage", true, "1970-01-01T00:00:00+00:00"},
        {"inf", true, "1970-01-01T00:00:00+00:00"},
        {Json::array({1}), true, "1970-01-01T00:00:00+00:00"},
        {true, true, "1970-01-01T00:00:00.001000+00:00"},
        {-1000, true, "1969-12-31T23:59:59+00:00"},
    };
    Json elements = Json::array();
    for (const auto& c : cases) {
        Json element = {{"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}, {"volume", 9}};
        // Leaving the member out is a case of its own: the row then reports a timestamp of 0,
        // while an explicit null stays null.
        if (c.present) element["timestamp"] = c.stamp;
        elements.push_back(element);
    }
    fake.set_klines("OGDC", "1d", elements);
    Record result = gateway->get_historical("ogdc");
    // The answer repeats the symbol as the caller wrote it, although the request used upper case.
    EXPECT_EQ(result["symbol"], "ogdc");
    EXPECT_EQ(result["interval"], "1d");
    ASSERT_EQ(result["data"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Json& row = result["data"][i];
        SCOPED_TRACE(cases[i].stamp.dump());
        EXPECT_EQ(row["Date"], cases[i].date);
        // The original stamp is passed on unchanged, even if no date could be made of it.
        EXPECT_EQ(row["timestamp"], cases[i].present ? cases[i].stamp : Json(0));
    }
    EXPECT_EQ(result["data"][0], (Json{{"Date", "1970-01-01T00:00:00+00:00"}, {"Open", 1}, {"High", 2},
                                       {"Low", 0.5}, {"Close", 1.5}, {"Volume", 9}, {"timestamp", 0}}));
    EXPECT_EQ(fake.requests().back().path, "/klines/OGDC/1d");
    // An absent start or end appears in the key as "none", and the interval by its default, "1d".
    EXPECT_TRUE(cache->get("historical::ogdc::none::none::1d"));
}

TEST_F(GatewayTest, HistoricalKeyKeepsTheRangeEvenWhenTheRequestDropsIt) {
    fake.set_klines("OGDC", "1h", Json::array({{{"timestamp", kMorning}}}));
    Record first = gateway->get_historical("OGDC", {.start_date = "2024-01-01", .interval = "1H"});
    Record second = gateway->get_historical("OGDC", {.start_date = "2024-01-02", .interval = "1h"});
    EXPECT_EQ(first, second);
    // Both calls sent the same request, because "1h" drops the dates, but their keys differ, so
    // the second could not use the first answer.
    EXPECT_EQ(fake.count("/klines/OGDC/1h"), 2u);
    EXPECT_TRUE(cache->get("historical::ogdc::2024-01-01::none::1h"));
    EXPECT_TRUE(cache->get("historical::ogdc::2024-01-02::none::1h"));
    gateway->get_historical("ogdc", {.start_date = "2024-01-01", .interval = "1h"});
    // Case differences in symbol and interval do not make a new key, so no third request is sent.
    EXPECT_EQ(fake.count("/klines/OGDC/1h"), 2u);
}

TEST_F(GatewayTest, HistoricalStampBeyondTheCalendarFailsTheCall) {
    fake.set_klines("OGDC", "1d", Json::array({{{"timestamp", 1e20}}}));
    // Searching from position 0 and expecting 0 is a prefix test; the detail after the lead is
    // left open.
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_historical("OGDC"); })
                  .rfind("PSX Terminal API call failed: ", 0),
              0u);
    // Were the failure stored, the next call with this key could not see the new answer.
    EXPECT_FALSE(cache->get("historical::ogdc::none::none::1d"));
    fake.set_klines("OGDC", "1d", Json{{"not", "a list"}});
    // Data that is not a list gives no candles, in contrast to a list with a bad stamp, which
    // fails the call.
    EXPECT_EQ(gateway->get_historical("OGDC")["data"], Json::array());
}

}  // namespace
}  // namespace norvik::data::terminal_gateway::test
