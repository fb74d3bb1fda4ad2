// Symbols, the tick cache and its REST fallback.

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "pulse_client_support.hpp"
#include "support/terminal_fake.hpp"

namespace norvik::data::pulse_client::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using utils::logger::LogCapture;

using CacheTest = DirectClientTest;

// A gateway quote with the keys the gateway always sets.
Json quote(const char* symbol, double price) {
    // repr_double writes digits that read back as the same double, so tests can compare prices
    // exactly. Both stamps name one instant: 1714645200 is 10:20 UTC on 2 May 2024, which is
    // 15:20+05:00.
    return core::json::parse(std::string(R"({"symbol": ")") + symbol + R"(", "price": )" + core::repr_double(price) +
                             R"(, "change": 1.5, "change_percent": 0.8, "volume": 1200, "high": 102.0, "low": 99.0,
        "bid": 101.45, "ask": 101.55, "market_state": "OPEN", "st": "OPEN", "timestamp": 1714645200,
        "last_updated": "2024-05-02T15:20:00+05:00"})");
}

TEST_F(CacheTest, SymbolsAreUpperCasedAndTheLogShowsThemAsGiven) {
    LogCapture capture;
    client->add_symbol("ogdc");
    client->add_symbol("OGDC");
    client->add_symbol(" hbl");
    // The set folds case but does not trim, so ogdc and OGDC are one entry and the leading blank
    // of hbl stays. A repeated add and the removal of an unknown symbol change nothing, yet each
    // is logged.
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{"OGDC", " HBL"}));
    client->remove_symbol("never");
    client->remove_symbol("Ogdc");
    EXPECT_EQ(client->subscribed_symbols(), (std::set<std::string>{" HBL"}));
    EXPECT_THAT(capture.texts_of(kLoggerName), ElementsAre("Added symbol: ogdc", "Added symbol: OGDC",
                                                          "Added symbol:  hbl", "Removed symbol: never",
                                                          "Removed symbol: Ogdc"));
    EXPECT_EQ(capture.lines()[0].level, utils::logger::Level::debug);
}

TEST_F(CacheTest, RemovingASymbolDropsItsTickUntilTheNextOne) {
    handle(R"({"type": "market_prices", "prices": {"OGDC": 101.5, "HBL": 150}})");
    client->remove_symbol("ogdc");
    EXPECT_EQ(client->get_cached_prices(), (data_service::PriceMap{{"HBL", 150.0}}));
    handle(R"({"type": "market_prices", "prices": {"OGDC": 102}})");
    // Two ticks from the first message and one from the second. The removal itself does not call
    // back.
    EXPECT_EQ(recorder.size(), 3u);
    // Insertion order: a re-added symbol comes last.
    const auto prices = client->get_cached_prices();
    ASSERT_EQ(prices.size(), 2u);
    EXPECT_EQ(prices.entries()[0].first, "HBL");
    EXPECT_EQ(prices.entries()[1], (std::pair<std::string, double>{"OGDC", 102.0}));
    EXPECT_TRUE(client->get_cached_prices().contains("OGDC"));
}

// Ticks that arrive by message fill the cache, and lookups fold case before they search it. The
// gateway is not even constructed as long as lookups hit.
TEST_F(CacheTest, AHitNeedsNeitherTheGatewayNorAConnection) {
    handle(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 101.5}}})");
    const auto tick = client->get_tick("ogdc");
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->price, 101.5);
    EXPECT_EQ(client->get_price("Ogdc"), 101.5);
    EXPECT_TRUE(gateway_calls().empty());
    EXPECT_EQ(gateways_made, 0);
}

TEST_F(CacheTest, AMissAsksTheGatewayOnceAndCachesWithoutCallingBack) {
    // The client asks for OGDC and caches under that key, while the tick keeps the symbol as the
    // quote spells it. A lower-case answer makes it possible to tell the two apart.
    gateway->answer = [](const std::string&) { return quote("ogdc", 101.5); };
    const auto tick = client->get_tick("ogdc");
    const TickData expected{
        .symbol = "ogdc",  // the quote's own case
        .price = 101.5,
        .change = 1.5,
        .change_percent = 0.8,
        .volume = 1200,
        .trades = 0,
        .high = 102.0,
        .low = 99.0,
        .bid = 101.45,
        .ask = 101.55,
        .bid_volume = 0,
        .ask_volume = 0,
        .timestamp = core::DateTime::naive(2024, 5, 2, 15, 20, 0),  // offset dropped, not converted
        .market_state = "OPEN",
    };
    EXPECT_EQ(tick, expected);
    EXPECT_THAT(gateway_calls(), ElementsAre("OGDC"));
    EXPECT_EQ(client->get_cached_prices(), (data_service::PriceMap{{"OGDC", 101.5}}));
    // A tick fetched on demand goes to the caller and the cache, but not to the recorder, which
    // received the ticks that came by message in the tests above.
    EXPECT_TRUE(recorder.ticks().empty());
    EXPECT_EQ(client->get_tick("OGDC"), expected);
    EXPECT_EQ(client->get_price("ogdc"), 101.5);
    EXPECT_EQ(gateway_calls().size(), 1u);
    EXPECT_EQ(gateways_made, 1);
}

TEST_F(CacheTest, QuotesWithMissingOrOddKeys) {
    struct Case {
        const char* name;
        const char* quote;
        TickData expected;
    };
    // What a quote with no usable keys turns into. The symbol falls back to the upper-cased
    // request and the time to local_at(5, 0, 0).
    const TickData base{
        .symbol = "OGDC",
        .price = 0.0,
        .change = 0.0,
        .change_percent = 0.0,
        .volume = 0,
        .trades = 0,
        .high = 0.0,
        .low = 0.0,
        .bid = 0.0,
        .ask = 0.0,
        .bid_volume = 0,
        .ask_volume = 0,
        .timestamp = local_at(5, 0, 0),
        .market_state = "UNKNOWN",
    };
    auto with = [&](auto change) {
        TickData t = base;
        change(t);
        return t;
    };
    // A missing price counts as 0.0, and nulls in the keys shown take the defaults. A stamp that
    // is not ISO text is replaced without failing the quote. In the last case a volume of 12.9 is
    // cut to 12, and the Z is dropped while 10:20:00.25 stays as it stands.
    const Case cases[] = {
        {"empty quote", "{}", base},
        {"nulls take the defaults", R"({"symbol": null, "change": null, "volume": null, "market_state": null})",
         base},
        {"not ISO text", R"({"price": 5, "last_updated": "02/05/2024 15:20"})", with([](TickData& t) { t.price = 5; })},
        {"not text", R"({"price": 5, "last_updated": 1714645200})", with([](TickData& t) { t.price = 5; })},
        {"UTC stamp", R"({"price": 5, "last_updated": "2024-05-02T10:20:00.250000Z", "volume": 12.9})",
         with([](TickData& t) {
             t.price = 5;
             t.volume = 12;
             t.timestamp = core::DateTime::naive(2024, 5, 2, 10, 20, 0, 250'000);
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client per case, because a tick cached by one case would answer the next without
        // asking the gateway.
        auto fresh = make_client();
        const std::string text = c.quote;
        gateway->answer = [text](const std::string&) { return core::json::parse(text); };
        EXPECT_EQ(fresh->get_tick("ogdc"), c.expected);
    }
}

TEST_F(CacheTest, AFailedFallbackIsLoggedCachesNothingAndIsTriedAgain) {
    struct Case {
        const char* name;
        std::function<data_service::PriceQuote(const std::string&)> answer;
        const char* message;
    };
    // One bad value refuses the whole quote, even where the price is good. 10000000.000000002 is
    // the next double above 10,000,000, so the bound is tested at its very edge. The 20-digit
    // volume exceeds the largest signed 64-bit value, which has 19 digits; with an x after it the
    // text is no number at all, and that complaint wins over the one about size.
    const Case cases[] = {
        {"gateway error",
         [](const std::string& s) -> data_service::PriceQuote {
             throw norvik::DataProviderError("PSX Terminal API call failed: Data not found: /ticks/REG/" + s);
         },
         "PSX Terminal API call failed: Data not found: /ticks/REG/OGDC"},
        {"null price", [](const std::string&) { return core::json::parse(R"({"price": null})"); },
         "quote price is not a number: None"},
        {"text price", [](const std::string&) { return core::json::parse(R"({"price": "101.5"})"); },
         "quote price is not a number: 101.5"},
        {"NaN price", [](const std::string&) { return core::json::parse(R"({"price": NaN})"); },
         "quote price is not a finite number: nan"},
        {"infinite bid", [](const std::string&) { return core::json::parse(R"({"price": 1, "bid": Infinity})"); },
         "quote 'bid' is not a finite number: inf"},
        {"price above the share bound",
         [](const std::string&) { return core::json::parse(R"({"price": 10000000.000000002})"); },
         "quote price 10000000.000000002 is above the bound of 10,000,000 a share"},
        {"ask far above the share bound",
         [](const std::string&) { return core::json::parse(R"({"price": 1, "ask": 1e308})"); },
         "quote ask 1e+308 is above the bound of 10,000,000 a share"},
        {"bad volume", [](const std::string&) { return core::json::parse(R"({"price": 1, "volume": "lots"})"); },
         "volume: invalid literal for int() with base 10: 'lots'"},
        {"volume beyond 64 bits",
         [](const std::string&) { return core::json::parse(R"({"price": 1, "volume": " 99999999999999999999 "})"); },
         "volume: integer too large: ' 99999999999999999999 '"},
        // A stray byte makes the text no number, however many digits come first.
        {"long volume with a stray byte",
         [](const std::string&) { return core::json::parse(R"({"price": 1, "volume": "99999999999999999999x"})"); },
         "volume: invalid literal for int() with base 10: '99999999999999999999x'"},
        {"not a record", [](const std::string&) { return core::json::parse("[1]"); }, "the quote is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = make_client();
        gateway->answer = c.answer;
        LogCapture capture;
        EXPECT_EQ(fresh->get_tick("ogdc"), std::nullopt);
        // A failure is not cached, so this second lookup asks again and leaves a second line in
        // the log.
        EXPECT_EQ(fresh->get_price("ogdc"), std::nullopt);
        EXPECT_TRUE(fresh->get_cached_prices().empty());
        const auto lines = capture.texts_of(kLoggerName);
        ASSERT_EQ(lines.size(), 2u);
        // The prefix shows the symbol as the caller wrote it, whereas the gateway was asked for
        // OGDC, as the first case's message shows.
        EXPECT_EQ(lines[0], std::string("Fallback get_tick failed for ogdc: ") + c.message);
        EXPECT_EQ(capture.lines()[0].level, utils::logger::Level::err);
    }
}

TEST_F(CacheTest, TheGatewayIsMadeOnceEvenWhenTheFirstAttemptFailsOrManyThreadsMiss) {
    std::atomic<int> made{0};
    std::atomic<bool> fail_first{true};
    gateway->answer = [](const std::string& s) { return quote(s.c_str(), 10.0); };
    PSXPulseClient fresh(PulseClientOptions{
        .ws_url = "ws://127.0.0.1:9/ws/market",
        .clock = clock,
        .gateway_factory =
            [&]() -> std::unique_ptr<data_service::DataService> {
            // exchange hands back the old value, so just the first call sees true and throws.
            if (fail_first.exchange(false)) throw std::runtime_error("no gateway today");
            ++made;
            return std::make_unique<FakeGateway>(gateway);
        },
    });
    LogCapture capture;
    EXPECT_EQ(fresh.get_tick("A"), std::nullopt);
    EXPECT_EQ(capture.texts_of(kLoggerName), std::vector<std::string>{"Fallback get_tick failed for A: no gateway today"});

    std::vector<std::thread> threads;
    // Eight different symbols, so each thread misses and needs the gateway at about the same time.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&fresh, i] { (void)fresh.get_tick("S" + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    // The failed attempt must not be kept, and the eight racing misses must share one gateway.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(fresh.get_cached_prices().size(), 8u);
}

TEST_F(CacheTest, EmptyCacheAndZeroPrices) {
    EXPECT_TRUE(client->get_cached_prices().empty());
    gateway->answer = [](const std::string&) { return core::json::parse(R"({"symbol": "X"})"); };
    EXPECT_EQ(client->get_price("x"), 0.0);  // a quote without a price gives 0.0
    // A zero price is cached like another, so finding a symbol in the cache does not prove that
    // its quote carried a price.
    EXPECT_EQ(client->get_cached_prices(), (data_service::PriceMap{{"X", 0.0}}));
}

TEST_F(CacheTest, CacheReadsFromOtherThreadsWhileTicksArrive) {
    // Seeds S0 so that the reader's get_tick finds it in the cache and does not turn to the
    // gateway.
    handle(R"({"type": "market_prices", "prices": {"S0": 1}})");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // The messages send S0 from 1 upwards and S1 as 2, so a zero seen here would be a
            // price that was not sent.
            for (const auto& [symbol, price] : client->get_cached_prices()) EXPECT_GT(price, 0.0) << symbol;
            (void)client->get_tick("S0");
            client->add_symbol("S1");
        }
    });
    for (int i = 0; i < 200; ++i) {
        handle(R"({"type": "market_prices", "prices": {"S0": )" + std::to_string(i + 1) + R"(, "S1": 2}})");
    }
    // Set after the last message; without it the reader would loop for good and join would not
    // return.
    done = true;
    reader.join();
    EXPECT_EQ(client->get_cached_prices().get("S0"), 200.0);
}

// The default gateway, built from the environment, against the loopback API.
TEST(PulseClientRestFallback, TheDefaultGatewayQuotesAMissOverRest) {
    // The guards set the time zone, the API address and the cache file before the client exists,
    // as the default gateway is configured from the environment. The cache file lies in the test's
    // own directory, so no quote from an earlier run can answer.
    ScopedTz tz{kHostZone};
    norvik::testing::TempDir dir;
    norvik::testing::TerminalFake api;
    norvik::testing::ScopedEnv base("PSX_TERMINAL_BASE_URL", api.base_url().c_str());
    norvik::testing::ScopedEnv db("ARDENT_CACHE_DB", (dir.path() / "cache.db").string().c_str());
    api.set_tick("BNB", "P01GIS120525",
                 core::json::parse(R"({"symbol": "P01GIS120525", "price": 99.5, "change": 0.1,
                     "changePercent": 0.001, "volume": 500, "high": 99.9, "low": 99.1, "bid": 99.4,
                     "ask": 99.6, "st": "OPN", "timestamp": 1714645200})"));
    PSXPulseClient client(PulseClientOptions{.ws_url = "ws://127.0.0.1:9/ws/market"});
    const auto tick = client.get_tick("p01gis120525");
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->symbol, "P01GIS120525");
    EXPECT_EQ(tick->price, 99.5);
    // The API gives a fraction and the tick a percentage: 0.001 becomes 0.1. Scaling may be off in
    // the last digit, hence the tolerant comparison.
    EXPECT_DOUBLE_EQ(tick->change_percent, 0.1);
    EXPECT_EQ(tick->volume, 500);
    EXPECT_EQ(tick->bid, 99.4);
    EXPECT_EQ(tick->market_state, "OPN");
    // The gateway writes "last_updated" in UTC: 2024-05-02T10:20:00+00:00.
    EXPECT_EQ(tick->timestamp, core::DateTime::naive(2024, 5, 2, 10, 20, 0));
    EXPECT_EQ(api.count("/ticks/BNB/P01GIS120525"), 1u);
    EXPECT_EQ(client.get_price("P01GIS120525"), 99.5);
    EXPECT_EQ(api.count("/ticks/BNB/P01GIS120525"), 1u);
}

TEST_F(CacheTest, TicksOfSymbolsBeyondTheBoundAreNeitherKeptNorDeliveredWithOneWarning) {
    LogCapture capture;
    handle(R"({"type": "market_prices", "prices": {"OGDC": 101.5}})");
    // OGDC holds one of the 10,000 places, so P0 to P9998 fill the other 9,999 and P9999 is the
    // first one turned away. The remaining P symbols, the T symbols and K1 then meet a full cache.
    const std::size_t junk = kMaxSymbols + 50;
    std::string prices = R"({"type": "market_prices", "prices": {)";
    std::string ticks = R"({"type": "market_ticks", "ticks": {)";
    for (std::size_t i = 0; i < junk; ++i) {
        // A comma goes before every entry but the first, which keeps the built text valid JSON.
        prices += (i ? ",\"P" : "\"P") + std::to_string(i) + "\": 2";
        ticks += (i ? ",\"T" : "\"T") + std::to_string(i) + R"(": {"last": 3})";
    }
    handle(prices + "}}");
    handle(ticks + "}}");
    handle(R"({"type": "kline", "symbol": "K1", "kline": {"close": 4, "volume": 1}})");
    EXPECT_EQ(client->get_cached_prices().size(), kMaxSymbols);
    // The callback count matches the cache size: a tick that is not kept is not delivered.
    EXPECT_EQ(recorder.size(), kMaxSymbols);
    EXPECT_FALSE(client->get_cached_prices().get("T0"));

    // Known symbols go on, on every road.
    handle(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 102}, "P0": {"last": 5}}})");
    handle(R"({"type": "kline", "symbol": "P1", "kline": {"close": 6, "volume": 1}})");
    EXPECT_EQ(client->get_cached_prices().get("OGDC"), 102.0);
    EXPECT_EQ(client->get_cached_prices().get("P0"), 5.0);
    EXPECT_EQ(client->get_cached_prices().get("P1"), 6.0);
    // The bound is on new names, not on ticks, so the three updates of known symbols were each
    // delivered.
    EXPECT_EQ(recorder.size(), kMaxSymbols + 3);

    std::vector<std::string> warnings;
    for (const auto& line : capture.lines())
        if (line.level == utils::logger::Level::warn) warnings.push_back(line.text);
    // 51 P symbols, 10,050 T symbols and K1 were turned away over three messages, with one warning
    // that names the first.
    EXPECT_THAT(warnings, ElementsAre("Symbol limit (10000) reached: ignoring ticks of further symbols such as P9999"));
}

}  // namespace
}  // namespace norvik::data::pulse_client::test
