// TerminalGateway: quotes, the one-second memory, price maps, market watch
// and active prices.

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "data/terminal_gateway_fixture.hpp"
#include "norvik/data/quote_spread.hpp"

namespace norvik::data::terminal_gateway::test {
namespace {

// Checks the gateway's quote paths against canned answers of the fake API, counting requests and
// moving a stepping clock instead of waiting. A bill or bond symbol is answered from one tick
// record, while a regular symbol joins fundamentals with the latest daily candle. Cached calls
// look in a one-second memory first, then in the TTL cache, then ask the API. Price maps and
// market watch rows are built from such quotes; active prices come from the market statistics
// instead. Request counts depend on what earlier calls left in the caches, so the order of calls
// and clock steps inside a test matters.
const std::vector<std::string> kQuoteKeys = {"symbol", "price", "change", "change_percent", "volume",
                                             "high", "low", "bid", "ask", "market_state", "st",
                                             "timestamp", "last_updated"};

// The ordered JSON type iterates in insertion order, so comparing this result with a list checks
// the order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
}

// The two canned answers for OGDC differ on purpose-relevant fields: price and change come from
// fundamentals, while volume, high, low and timestamp come from the candle. Price 150.5 against
// close 150.0 shows which answer supplied a quote's price.
class QuoteTest : public GatewayTest {
protected:
    // The base set-up has to run, since it creates the gateway. Answers are registered afterwards,
    // which works because the tests request nothing until they call the gateway themselves.
    void SetUp() override {
        GatewayTest::SetUp();
        fake.set_fundamentals("OGDC", {{"price", 150.5}, {"change", 1.5}, {"changePercent", 1.2345}});
        fake.set_klines("OGDC", "1d",
                        Json::array({{{"timestamp", 1705312800000}, {"close", 150.0}, {"volume", 12345},
                                      {"high", 152.0}, {"low", 149.0}}}));
    }
};

// The symbol is matched ignoring case and surrounding blanks. The digit must directly follow the
// P, so P01GIS maps to BNB while PA1, PPL and a lone P stay in REG, as does an empty symbol.
TEST(SegmentTest, BillAndBondCodesArePFollowedByADigit) {
    const std::pair<const char*, const char*> cases[] = {
        {"P01GIS", "BNB"}, {"p5", "BNB"}, {" P01GIS ", "BNB"}, {"PPL", "REG"},
        {"P", "REG"},      {"PA1", "REG"}, {"", "REG"},        {"OGDC", "REG"},
    };
    for (const auto& [symbol, market] : cases) EXPECT_EQ(psx_ticks_market(symbol), market) << symbol;
}

TEST_F(QuoteTest, BillAndBondQuoteComesFromTheTickWithASyntheticBook) {
    // The zero bid makes the book unusable, so both sides are replaced, even the ask of 101.0 that
    // was supplied. The unknown field must not reach the quote.
    fake.set_tick("BNB", "P01GIS",
                  {{"symbol", "P01GIS"}, {"price", 100.0}, {"change", 0.5}, {"changePercent", 0.0123},
                   {"volume", 1000}, {"high", 101}, {"low", 99}, {"bid", 0}, {"ask", 101.0}, {"st", "OPN"},
                   {"timestamp", 1705312800}, {"extra", "ignored"}});
    PriceQuote quote = gateway->get_price("p01gis", false);
    EXPECT_EQ(keys_of(quote), kQuoteKeys);
    EXPECT_EQ(quote["symbol"], "P01GIS");
    EXPECT_EQ(quote["price"], 100.0);
    EXPECT_EQ(quote["change"], 0.5);
    // A tick carries the change as a fraction, so 0.0123 becomes 1.23 percent by multiplying, with
    // no rounding expected. Writing the same product here avoids a floating-point mismatch.
    EXPECT_EQ(quote["change_percent"], 0.0123 * 100);
    EXPECT_EQ(quote["volume"], 1000);
    EXPECT_EQ(quote["high"], 101);
    EXPECT_EQ(quote["low"], 99);
    // The expected sides lie 0.05 percent from the price: 100 - 0.05 = 99.95 and 100 + 0.05 =
    // 100.05.
    EXPECT_EQ(quote["bid"], 99.95);
    EXPECT_EQ(quote["ask"], 100.05);
    EXPECT_EQ(quote["market_state"], "OPN");
    EXPECT_EQ(quote["st"], "OPN");
    EXPECT_EQ(quote["timestamp"], 1705312800);
    EXPECT_EQ(quote["last_updated"], "2024-01-15T10:00:00+00:00");
    EXPECT_EQ(fake.paths(), std::vector<std::string>{"/ticks/BNB/P01GIS"});
}

TEST_F(QuoteTest, TickFieldsAreReadAsTheTableSays) {
    struct Case {
        const char* name;
        Json tick;
        Json price, bid, ask, timestamp;
        std::string last_updated;
    };
    // The first case has to stay first: without a timestamp, last_updated comes from the clock,
    // which still stands at its start. Missing bids read as 0.0, and without a price no book is
    // synthesised. A timestamp is passed on unchanged, but its size decides the unit for
    // last_updated: 1705312800 is read as seconds and 1705312800123 as milliseconds. Text "100"
    // stays text in the price yet serves as a number for the book.
    const Case cases[] = {
        {"no price: book as read", {{"ask", 101.0}, {"symbol", "P02"}},
         nullptr, 0.0, 101.0, nullptr, "2024-01-01T00:00:00+00:00"},
        {"usable book kept", {{"price", 100}, {"bid", 99.9}, {"ask", 100.1}, {"timestamp", 1705312800}},
         100, 99.9, 100.1, 1705312800, "2024-01-15T10:00:00+00:00"},
        {"milliseconds", {{"price", 100}, {"bid", 99.9}, {"ask", 100.1}, {"timestamp", 1705312800123}},
         100, 99.9, 100.1, 1705312800123, "2024-01-15T10:00:00.123000+00:00"},
        {"text price", {{"price", "100"}, {"timestamp", 0.5}},
         "100", 99.95, 100.05, 0.5, "1970-01-01T00:00:00.500000+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.set_tick("BNB", "P02", c.tick);
        PriceQuote quote = gateway->get_price("P02", false);
        clock->advance(std::chrono::seconds(1));
        EXPECT_EQ(quote["price"], c.price);
        EXPECT_EQ(quote["bid"], c.bid);
        EXPECT_EQ(quote["ask"], c.ask);
        EXPECT_EQ(quote["timestamp"], c.timestamp);
        EXPECT_EQ(quote["last_updated"].get<std::string>(), c.last_updated);
    }
}

TEST_F(QuoteTest, MalformedOrEmptyTicksFail) {
    // The same failure has two shapes. An uncached call lets the specific exception through, while
    // a cached call reports it as a provider error with a prefix. The message keeps the caller's
    // own spelling, here lower case.
    fake.set_tick("BNB", "P03", Json::object());
    EXPECT_EQ(message_of<norvik::SymbolNotFoundError>([&] { gateway->get_price("p03", false); }),
              "Symbol p03 not found");
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_price("p03"); }),
              "PSX Terminal API call failed: Symbol p03 not found");

    // An explicit null is not the same as an absent field: a missing changePercent or timestamp is
    // tolerated, as the table test shows, but null raises a type error. Text that is no number
    // raises a value error instead.
    fake.set_tick("BNB", "P04", {{"price", 1}, {"changePercent", nullptr}});
    EXPECT_THROW(gateway->get_price("P04", false), norvik::TypeError);
    fake.set_tick("BNB", "P05", {{"price", "abc"}});
    EXPECT_THROW(gateway->get_price("P05", false), norvik::ValueError);
    fake.set_tick("BNB", "P06", {{"price", 1}, {"timestamp", nullptr}});
    EXPECT_THROW(gateway->get_price("P06", false), norvik::TypeError);
    // The API's 404 reaches the caller as the request layer reports it.
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_price("P07", false); }),
              "Data not found: /ticks/BNB/P07");
}

TEST_F(QuoteTest, RegularQuoteIsSynthesisedFromFundamentalsAndTheLatestDailyCandle) {
    PriceQuote quote = gateway->get_price("OGDC");
    auto [bid, ask] = quote_spread::synthetic_bid_ask_from_last(150.5);
    // Fundamentals already give the change in percent, so 1.2345 is rounded to 1.23 and not
    // multiplied by 100 as for ticks. The candle's 1705312800000 milliseconds become 1705312800.0
    // seconds. Neither source names a market state, hence UNKNOWN in both state fields.
    Json expected = {{"symbol", "OGDC"}, {"price", 150.5}, {"change", 1.5}, {"change_percent", 1.23},
                     {"volume", 12345}, {"high", 152.0}, {"low", 149.0}, {"bid", bid}, {"ask", ask},
                     {"market_state", "UNKNOWN"}, {"st", "UNKNOWN"}, {"timestamp", 1705312800.0},
                     {"last_updated", "2024-01-15T10:00:00+00:00"}};
    EXPECT_TRUE(core::json::identical(quote, expected)) << quote.dump();
    // At 0.05 percent the offset is 0.07525, giving 150.42475 and 150.57525, which match these
    // values at two decimals.
    EXPECT_EQ(bid, 150.42);
    EXPECT_EQ(ask, 150.58);

    ASSERT_EQ(fake.count("/fundamentals/OGDC"), 1u);
    EXPECT_TRUE(fake.requests_to("/fundamentals/OGDC")[0].raw_query.empty());
    ASSERT_EQ(fake.count("/klines/OGDC/1d"), 1u);
    EXPECT_EQ(fake.requests_to("/klines/OGDC/1d")[0].raw_query, "limit=1");
    // Both legs passed the spacing: one of them waited.
    EXPECT_EQ(clock->sleep_seconds(), std::vector<double>{0.6});
}

TEST_F(QuoteTest, OneFailingLegIsLoggedAndCountsAsEmpty) {
    fake.remove("/klines/OGDC/1d");
    LogCapture capture;
    PriceQuote quote = gateway->get_price("OGDC");
    EXPECT_TRUE(capture.contains("Fallback synthesis fetch failed for /klines/OGDC/1d: Data not found: /klines/OGDC/1d"));
    // Without a candle the volume falls back to zero, and high and low both take the price from
    // fundamentals.
    EXPECT_EQ(quote["volume"], 0);
    EXPECT_EQ(quote["high"], 150.5);
    EXPECT_EQ(quote["low"], 150.5);
    EXPECT_EQ(quote["market_state"], "UNKNOWN");
    // No candle: the current time (after the spacing wait).
    EXPECT_EQ(quote["timestamp"], 1704067200.6);
    EXPECT_EQ(quote["last_updated"], "2024-01-01T00:00:00.600000+00:00");

    // Now the other leg is missing, so the candle's close becomes the price and the changes become
    // zero. The text volume "7" must come out as a number. The call is uncached because the quote
    // fetched above would otherwise be returned.
    fake.remove("/fundamentals/OGDC");
    fake.set_klines("OGDC", "1d", Json::array({{{"close", 150.0}, {"volume", "7"}}}));
    quote = gateway->get_price("OGDC", false);
    EXPECT_EQ(quote["price"], 150.0);
    EXPECT_EQ(quote["change"], 0.0);
    EXPECT_EQ(quote["change_percent"], 0.0);
    EXPECT_EQ(quote["volume"], 7);
}

TEST_F(QuoteTest, CandleAnswerThatIsNoListOrAnEmptyListLeavesTheCandleEmpty) {
    // An object with a close looks like a candle but is not a list, so it is treated like the
    // empty list. The price still comes from fundamentals.
    for (const Json& answer : {Json{{"close", 1.0}}, Json::array()}) {
        fake.set_klines("OGDC", "1d", answer);
        clock->advance(std::chrono::seconds(5));
        PriceQuote quote = gateway->get_price("OGDC", false);
        EXPECT_EQ(quote["price"], 150.5) << answer.dump();
        EXPECT_EQ(quote["volume"], 0) << answer.dump();
    }
}

TEST_F(QuoteTest, BothLegsEmptyIsSymbolNotFoundAndNothingIsCached) {
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_price("XYZ"); }),
              "PSX Terminal API call failed: Symbol XYZ not found (synthesis failed)");
    // Cache keys use the lower-case symbol, so looking up the upper-case form would prove nothing.
    EXPECT_FALSE(cache->get("price::xyz"));
    EXPECT_EQ(message_of<norvik::SymbolNotFoundError>([&] { gateway->get_price("XYZ", false); }),
              "Symbol XYZ not found (synthesis failed)");
    // Still nothing in memory: the next call asks again.
    fake.clear_requests();
    EXPECT_THROW(gateway->get_price("XYZ"), norvik::DataProviderError);
    // Two requests mean that both legs, fundamentals and candle, were tried again.
    EXPECT_EQ(fake.requests().size(), 2u);
}

// The first quote's age counts from after the 0.6 second spacing wait; counted from the start of
// the call it would be 1.1 seconds at the first check, and the memory would already have lapsed.
// At the second check the age is exactly one second, which no longer counts as fresh.
TEST_F(QuoteTest, MemoryAnswersWithinOneSecondThenTheTtlCacheAnswers) {
    PriceQuote first = gateway->get_price("OGDC");
    fake.clear_requests();

    clock->advance(std::chrono::milliseconds(500));
    {
        LogCapture capture;
        EXPECT_EQ(gateway->get_price("ogdc"), first);
        EXPECT_TRUE(fake.requests().empty());
        EXPECT_FALSE(capture.contains("Cache HIT"));  // the TTL cache was not read
    }
    clock->advance(std::chrono::milliseconds(500));
    {
        LogCapture capture;
        EXPECT_EQ(gateway->get_price("OGDC"), first);
        EXPECT_TRUE(fake.requests().empty());
        EXPECT_TRUE(capture.contains("Cache HIT: price::ogdc"));
    }
    // Past the price lifetime the API is asked again.
    clock->advance(std::chrono::seconds(gateway->ttl().price));
    gateway->get_price("OGDC");
    EXPECT_EQ(fake.requests().size(), 2u);
}

// An uncached call skips both caches when reading but still writes the memory, and leaves the TTL
// entry alone. A cached call right after it therefore sees 151.0, though the TTL cache holds
// 150.5.
TEST_F(QuoteTest, UncachedCallAlwaysFetchesAndRefreshesTheMemory) {
    gateway->get_price("OGDC");
    fake.set_fundamentals("OGDC", {{"price", 151.0}});
    fake.clear_requests();
    PriceQuote fresh = gateway->get_price("OGDC", false);
    EXPECT_EQ(fresh["price"], 151.0);
    EXPECT_EQ(fake.requests().size(), 2u);
    // The TTL entry still holds the older quote, the memory the fresh one.
    EXPECT_EQ(cache->get("price::ogdc")->value["price"], 150.5);
    EXPECT_EQ(gateway->get_price("OGDC"), fresh);
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(QuoteTest, SymbolCaseSharesEntriesButABlankMakesItsOwn) {
    gateway->get_price("ogdc");
    EXPECT_TRUE(cache->get("price::ogdc"));
    fake.clear_requests();
    gateway->get_price("OGDC");
    EXPECT_TRUE(fake.requests().empty());

    // The blank is kept for regular symbols: it appears in the request paths, and the message
    // shows two spaces, one from its wording and one from the symbol.
    EXPECT_EQ(message_of<norvik::SymbolNotFoundError>([&] { gateway->get_price(" OGDC", false); }),
              "Symbol  OGDC not found (synthesis failed)");
    EXPECT_EQ(fake.count("/fundamentals/ OGDC"), 1u);
    EXPECT_EQ(fake.count("/klines/ OGDC/1d"), 1u);
}

// No time passes between the calls, so the second is answered from memory. If the caller shared
// that stored object, the edits would show up here.
TEST_F(QuoteTest, ReturnedQuoteIsACopy) {
    PriceQuote quote = gateway->get_price("OGDC");
    quote["price"] = -1;
    quote.erase("bid");
    PriceQuote again = gateway->get_price("OGDC");
    EXPECT_EQ(again["price"], 150.5);
    EXPECT_TRUE(again.contains("bid"));
}

TEST_F(QuoteTest, ManyThreadsGetTheSameQuote) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                // An exception leaving a thread function would end the whole process. Swallowing
                // it lowers the count instead, so the final check of 8 x 20 = 160 reports the
                // failure.
                try {
                    if (gateway->get_price(k % 2 ? "OGDC" : "ogdc")["price"] == 150.5) ++good;
                } catch (...) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 160);
}

// ---------------------------------------------------------------- price maps

TEST_F(QuoteTest, LatestPricesSkipSymbolsWithoutAUsablePrice) {
    const double inf = std::numeric_limits<double>::infinity();
    fake.set_tick("BNB", "P01", {{"price", 0}});
    fake.set_tick("BNB", "P02", {{"change", 1}});
    fake.set_tick("BNB", "P03", {{"price", "12.5"}});
    fake.set_tick("BNB", "P04", {{"price", inf}});
    fake.set_tick("BNB", "P05", {{"price", std::nan("")}});
    fake.set_tick("BNB", "P06", {{"price", -inf}, {"bid", 1}, {"ask", 2}});
    PriceMap prices = gateway->get_latest_prices(
        std::vector<std::string>{"ogdc", "XYZ", "P01", "P02", "P03", "P04", "P05", "P06"});
    // Zero counts as a usable price and the text "12.5" is converted, while missing, infinite and
    // NaN prices are dropped, even when bid and ask are present. The unknown XYZ does not stop the
    // symbols after it. Keys are upper case and follow the order of the request.
    EXPECT_EQ(prices.entries(), (std::vector<PriceMap::value_type>{{"OGDC", 150.5}, {"P01", 0.0}, {"P03", 12.5}}));

    EXPECT_TRUE(gateway->get_latest_prices(std::vector<std::string>{}).empty());
    // No list at all is an error, unlike the empty list, which gives an empty map.
    EXPECT_EQ(message_of<norvik::TypeError>([&] { gateway->get_latest_prices(std::nullopt); }),
              "'NoneType' object is not iterable");
}

TEST_F(QuoteTest, LatestPricesForwardTheCacheFlag) {
    gateway->get_latest_prices(std::vector<std::string>{"OGDC"});
    fake.clear_requests();
    gateway->get_latest_prices(std::vector<std::string>{"OGDC"});
    EXPECT_TRUE(fake.requests().empty());
    gateway->get_latest_prices(std::vector<std::string>{"OGDC"}, false);
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(QuoteTest, MarketWatchBulkBuildsOneRowPerQuotedSymbol) {
    fake.set_tick("BNB", "P02", {{"change", 1}});
    Record rows = gateway->get_market_watch_bulk({"p02", "ogdc", "XYZ"});
    // Unlike the price map, a row is kept when the quote exists but has no price, so P02 appears
    // with nulls. XYZ has no quote and gets no row.
    EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"P02", "OGDC"}));
    EXPECT_EQ(rows["P02"]["current_price"], nullptr);
    EXPECT_EQ(rows["P02"]["current"], nullptr);
    auto [bid, ask] = quote_spread::synthetic_bid_ask_from_last(150.5);
    Json expected = {{"symbol", "OGDC"}, {"current_price", 150.5}, {"current", 150.5}, {"change", 1.5},
                     {"change_percent", 1.23}, {"volume", 12345}, {"bid", bid}, {"ask", ask}};
    EXPECT_EQ(rows["OGDC"], expected);

    fake.clear_requests();
    EXPECT_EQ(gateway->get_market_watch_bulk({}), Json::object());
    EXPECT_TRUE(fake.requests().empty());
}

// ---------------------------------------------------------------- active prices

TEST_F(GatewayTest, AllPricesListEachActiveSymbolOnceInFirstSeenOrder) {
    // A and B recur in the volume list with a different or missing price, which shows that the
    // first record wins and is not merged with later ones. The entry with a null symbol and the
    // plain number under gainers must be skipped.
    fake.set_stats("REG", {{"topGainers", Json::array({{{"symbol", "A"}, {"price", 10}, {"change", 1},
                                                        {"changePercent", 0.015}, {"volume", 100}},
                                                       {{"symbol", "B"}, {"price", 20}}})},
                           {"topLosers", Json::array({{{"symbol", "C"}, {"price", 5}, {"change", -1}}})},
                           {"topVolume", Json::array({{{"symbol", "A"}, {"price", 99}},
                                                      {{"symbol", nullptr}},
                                                      {{"symbol", "B"}},
                                                      {{"symbol", "D"}, {"volume", 7}}})},
                           {"gainers", 3}});
    // A missing price, change or volume becomes null, but a missing percentage becomes 0.
    // Percentages arrive as fractions: 0.015 turns into 1.5.
    Json expected = {{"symbols", Json::array({
                                     {{"symbol", "A"}, {"price", 10}, {"change", 1}, {"change_pct", 0.015 * 100},
                                      {"volume", 100}},
                                     {{"symbol", "B"}, {"price", 20}, {"change", nullptr}, {"change_pct", 0},
                                      {"volume", nullptr}},
                                     {{"symbol", "C"}, {"price", 5}, {"change", -1}, {"change_pct", 0},
                                      {"volume", nullptr}},
                                     {{"symbol", "D"}, {"price", nullptr}, {"change", nullptr}, {"change_pct", 0},
                                      {"volume", 7}},
                                 })}};
    EXPECT_EQ(gateway->get_all_prices(), expected);
    EXPECT_EQ(cache->get("all_prices")->value, expected);
    EXPECT_EQ(expected["symbols"][0]["change_pct"], 1.5);
}

TEST_F(GatewayTest, AllPricesCacheAnEmptyAnswerButNotAFailure) {
    fake.fail("/stats/REG", Fault::NotFound);
    EXPECT_EQ(message_of<norvik::DataProviderError>([&] { gateway->get_all_prices(); }),
              "PSX Terminal API call failed: Data not found: /stats/REG");
    EXPECT_FALSE(cache->get("all_prices"));

    fake.set_stats("REG", Json::object());
    EXPECT_EQ(gateway->get_all_prices(), (Json{{"symbols", Json::array()}}));
    EXPECT_EQ(gateway->get_all_prices(), (Json{{"symbols", Json::array()}}));
    // One request is the failed call and one the first successful call. The repeated call adds
    // none, so an empty list is cached like any other answer.
    EXPECT_EQ(fake.count("/stats/REG"), 2u);
}

}  // namespace
}  // namespace norvik::data::terminal_gateway::test
