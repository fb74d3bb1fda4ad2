// Frames of the market stream handed to handle_message directly.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pulse_client_support.hpp"

namespace norvik::data::pulse_client::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using utils::logger::LogCapture;

// A tick as the handler builds it from a payload with only a price.
TickData plain_tick(std::string symbol, double price, double bid, double ask) {
    // Shows the defaults for absent fields: high and low take the price, the counts are 0 and the
    // time is that of receipt. Bid and ask are passed in because they are rounded to two decimals
    // after moving 0.05% from the price: 150.25 gives 150.174875 and 150.325125, so 150.17 and
    // 150.33.
    return TickData{
        .symbol = std::move(symbol),
        .price = price,
        .change = 0.0,
        .change_percent = 0.0,
        .volume = 0,
        .trades = 0,
        .high = price,
        .low = price,
        .bid = bid,
        .ask = ask,
        .bid_volume = 0,
        .ask_volume = 0,
        .timestamp = local_at(5, 0, 0),
        .market_state = "UNKNOWN",
    };
}

// The same message on both roads: simdjson's tree, and the project reader
// (taken for a duplicate top-level name, whose last value counts).
std::vector<std::string> both_roads(const std::string& type, const std::string& members) {
    // `members` is pasted in as raw JSON without outer braces. Callers run both frames through the
    // same expectations, so a difference between the two readers shows up as a failure.
    return {R"({"type": ")" + type + "\", " + members + "}",
            R"({"type": "other", "type": ")" + type + "\", " + members + "}"};
}

using MessageTest = DirectClientTest;

// Entries are taken one by one: store, deliver, then go on to the next. The extra callback looks
// into the cache while OGDC is being delivered; finding HBL there would mean the whole frame had
// been stored ahead of the first delivery.
TEST_F(MessageTest, TicksAreStoredThenDeliveredOneAtATimeInOrder) {
    std::vector<bool> hbl_cached_during_ogdc;
    client->register_tick_callback([&](const TickData& tick) {
        if (tick.symbol == "OGDC") hbl_cached_during_ogdc.push_back(client->get_cached_prices().contains("HBL"));
    });
    // OGDC fills in every field the handler reads here, while HBL has just a price, in text and
    // under the second name, so one frame covers both explicit values and defaults.
    handle(R"({"type": "market_ticks", "ticks": {
        "OGDC": {"last": 101.5, "bid": 101.4, "ask": 101.6, "change": 1.5, "change_percent": 1.2,
                 "volume": 1200, "trades": 40, "high": 102, "low": 99, "bid_volume": 500, "ask_volume": 700,
                 "market_state": "OPEN", "timestamp_ms": 1000},
        "HBL": {"price": "150.25"}}})");
    const TickData ogdc{
        .symbol = "OGDC",
        .price = 101.5,
        .change = 1.5,
        .change_percent = 1.2,
        .volume = 1200,
        .trades = 40,
        .high = 102.0,
        .low = 99.0,
        .bid = 101.4,
        .ask = 101.6,
        .bid_volume = 500,
        .ask_volume = 700,
        .timestamp = local_at(5, 0, 0),  // receipt time, not timestamp_ms
        .market_state = "OPEN",
    };
    EXPECT_THAT(recorder.ticks(), ElementsAre(ogdc, plain_tick("HBL", 150.25, 150.17, 150.33)));
    EXPECT_THAT(hbl_cached_during_ogdc, ElementsAre(false));
    // The cache keeps the whole tick, not just its price.
    EXPECT_EQ(cached("OGDC"), ogdc);
}

// Each case is sent over both roads to a new client, so neither cached prices nor callbacks carry
// over from one frame to the next.
TEST_F(MessageTest, TickEntriesOnBothRoads) {
    struct Case {
        const char* name;
        const char* ticks;  // the members of "ticks"
        // None means that the entry is skipped: no delivery, no cached price and no error line.
        std::optional<TickData> expected;
    };
    // Takes the tick by value, so a case can alter its copy and leave the base tick as it was.
    auto with = [](TickData t, auto change) {
        change(t);
        return t;
    };
    // The price is the first of last, price and current that is not null, 0 or empty text. The
    // choice is made before the value is checked: the number 0 falls through to price, but the
    // text "0" is chosen, found unusable, and the entry is dropped although price holds 101.5. The
    // bound of 10,000,000 is inclusive, and 10000000.000000002 reads as the next double above it.
    // A book needs a usable bid and a usable ask; if one is absent, infinite or above the bound,
    // both are derived from the price.
    const Case cases[] = {
        {"key gives the symbol when the payload's is empty", R"("ogdc": {"symbol": "", "last": 101.5})",
         plain_tick("OGDC", 101.5, 101.45, 101.55)},
        {"payload symbol wins over the key", R"("OGDC": {"symbol": "hbl", "last": 101.5})",
         plain_tick("HBL", 101.5, 101.45, 101.55)},
        {"a numeric symbol is its text", R"("": {"symbol": 123, "last": 10})", plain_tick("123", 10.0, 10.0, 10.0)},
        {"no symbol at all", R"("": {"last": 101.5})", std::nullopt},
        {"last 0 falls through to price", R"("OGDC": {"last": 0, "price": 101.5})",
         plain_tick("OGDC", 101.5, 101.45, 101.55)},
        {"current is the last fallback", R"("OGDC": {"last": null, "price": "", "current": 7})",
         plain_tick("OGDC", 7.0, 7.0, 7.0)},
        {"text 0 under last is chosen and skipped", R"("OGDC": {"last": "0", "price": 101.5})", std::nullopt},
        {"unusable last is chosen and skipped", R"("OGDC": {"last": "abc", "price": 101.5})", std::nullopt},
        {"no price", R"("OGDC": {"volume": 5})", std::nullopt},
        {"negative price", R"("OGDC": {"last": -1})", std::nullopt},
        {"price text nan", R"("OGDC": {"last": "nan"})", std::nullopt},
        {"price text infinity", R"("OGDC": {"last": " Infinity "})", std::nullopt},
        {"price beyond a double", R"("OGDC": {"last": 1e400})", std::nullopt},
        // Above 10,000,000 a share a price is as unusable as one of 0.
        {"price at the share bound", R"("OGDC": {"last": 10000000})",
         plain_tick("OGDC", 10'000'000.0, 9'995'000.0, 10'005'000.0)},
        {"price just above the share bound", R"("OGDC": {"last": 10000000.000000002})", std::nullopt},
        {"price far above the share bound", R"("OGDC": {"price": "1e308"})", std::nullopt},
        {"a book at the share bound kept", R"("OGDC": {"last": 10000000, "bid": 10000000, "ask": 10000000})",
         plain_tick("OGDC", 10'000'000.0, 10'000'000.0, 10'000'000.0)},
        {"a bid above the share bound is no book", R"("OGDC": {"last": 100.0, "bid": 1e303, "ask": 100.1})",
         plain_tick("OGDC", 100.0, 99.95, 100.05)},
        {"an ask just above the share bound is no book",
         R"("OGDC": {"last": 100.0, "bid": 99.9, "ask": 10000000.000000002})", plain_tick("OGDC", 100.0, 99.95, 100.05)},
        {"payload not an object", R"("OGDC": 101.5)", std::nullopt},
        {"explicit bid without ask: both synthetic", R"("OGDC": {"last": 100.0, "bid": 100.0})",
         plain_tick("OGDC", 100.0, 99.95, 100.05)},
        {"explicit book kept", R"("OGDC": {"last": 100.0, "bid": 99.9, "ask": 100.1})",
         plain_tick("OGDC", 100.0, 99.9, 100.1)},
        {"a book in text", R"("OGDC": {"last": 100.0, "bid": "99.9", "ask": " 100.1"})",
         plain_tick("OGDC", 100.0, 99.9, 100.1)},
        {"an infinite ask is no book", R"("OGDC": {"last": 100.0, "bid": 99.9, "ask": "inf"})",
         plain_tick("OGDC", 100.0, 99.95, 100.05)},
        {"high missing and low 0 take the price", R"("OGDC": {"last": 100.0, "bid": 99.9, "ask": 100.1, "low": 0})",
         plain_tick("OGDC", 100.0, 99.9, 100.1)},
        {"volume truncated, trades from text", R"("OGDC": {"last": 100.0, "volume": 1200.9, "trades": " 12 "})",
         with(plain_tick("OGDC", 100.0, 99.95, 100.05),
              [](TickData& t) {
                  // A JSON number loses its fraction, 1200.9 becoming 1200, and text may have
                  // spaces around it. Text with a fraction is a different matter: "12.5" as a
                  // volume makes the entry malformed.
                  t.volume = 1200;
                  t.trades = 12;
              })},
        {"st when market_state is empty", R"("OGDC": {"last": 100.0, "market_state": "", "st": "OPEN"})",
         with(plain_tick("OGDC", 100.0, 99.95, 100.05), [](TickData& t) { t.market_state = "OPEN"; })},
    };
    for (const Case& c : cases) {
        for (const std::string& frame : both_roads("market_ticks", std::string(R"("ticks": {)") + c.ticks + "}")) {
            SCOPED_TRACE(std::string(c.name) + ": " + frame);
            auto fresh = make_client();
            TickRecorder seen;
            fresh->register_tick_callback(seen.callback());
            // Opened for each frame, so the count below covers this frame's lines alone.
            LogCapture capture;
            run_here(fresh->handle_message(frame));
            if (c.expected) {
                EXPECT_THAT(seen.ticks(), ElementsAre(*c.expected));
                // Looked up by the expected symbol, which also proves that the cache key is the
                // upper-case form and not the key as sent.
                EXPECT_EQ(fresh->get_cached_prices().get(c.expected->symbol), c.expected->price);
            } else {
                EXPECT_TRUE(seen.ticks().empty());
                EXPECT_TRUE(fresh->get_cached_prices().empty());
            }
            EXPECT_EQ(count_lines(capture, "Error"), 0u);  // skips are silent
        }
    }
}

// NaN and Infinity are not valid JSON, so these frames depend on the project reader accepting
// them. What follows depends on the field: a price that is not finite drops the entry, as for A
// and B, while any of the other fields tested here falls back to its default and C is still
// delivered.
TEST_F(MessageTest, NonFiniteTokensGoThroughTheProjectReaderAndAreNeverStored) {
    handle(R"({"type": "market_ticks", "ticks": {"A": {"last": NaN}, "B": {"last": Infinity},
                                                 "C": {"last": 5, "change": -Infinity, "change_percent": NaN,
                                                       "high": 1e400, "low": NaN}}})");
    const auto ticks = recorder.ticks();
    // Stops the test before the indexing below if the entry was not delivered.
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].symbol, "C");
    // Values that are not finite count as absent: their defaults apply.
    EXPECT_EQ(ticks[0].change, 0.0);
    EXPECT_EQ(ticks[0].change_percent, 0.0);
    // 1e400 overflows a double, so it counts as absent just like a literal NaN, and the price of 5
    // is used.
    EXPECT_EQ(ticks[0].high, 5.0);
    EXPECT_EQ(ticks[0].low, 5.0);
}

// The token is configured with spaces around it but is recognised without them. It is masked both
// as written and percent-encoded, tok%26en, and in three places where server text reaches the log:
// an error message, a request id and a frame that could not be parsed. The line break in the
// message is removed, so one message stays one log line.
TEST_F(MessageTest, ServerTextIsLoggedWithoutTheClientsCredentials) {
    // No connection is opened: the frames go straight to handle_message, so the address does not
    // matter here.
    PSXPulseClient with_token(PulseClientOptions{.ws_url = "ws://127.0.0.1:9/ws/market", .token = " tok&en ", .clock = clock});
    LogCapture capture;
    run_here(with_token.handle_message(R"({"type": "error", "message": "bad token tok%26en (tok&en)\n[x]"})"));
    run_here(with_token.handle_message(R"({"type": "subscribeResponse", "requestId": "tok&en", "status": "failed"})"));
    run_here(with_token.handle_message("not json tok&en"));
    EXPECT_THAT(capture.texts_of(kLoggerName),
                ElementsAre("WebSocket error message: bad token *** (***)[x]", "❌ Subscription failed: ***",
                            "Invalid JSON message: not json ***"));
}

// A failure is confined to its entry: D comes after two bad ones and is still applied. Unlike an
// unusable price, which is skipped in silence, a volume or bid that cannot be converted is
// reported with the symbol and the field.
TEST_F(MessageTest, AMalformedEntryIsSkippedWithOneLineAndTheOthersApply) {
    for (const std::string& frame : both_roads("market_ticks", R"("ticks": {
            "A": {"last": 10},
            "B": {"last": 20, "volume": "12.5"},
            "C": {"last": 30, "bid": "abc"},
            "D": {"last": 40}})")) {
        SCOPED_TRACE(frame);
        auto fresh = make_client();
        TickRecorder seen;
        fresh->register_tick_callback(seen.callback());
        LogCapture capture;
        run_here(fresh->handle_message(frame));
        EXPECT_THAT(seen.symbols(), ElementsAre("A", "D"));
        EXPECT_EQ(fresh->get_cached_prices().size(), 2u);
        const auto lines = capture.texts_of(kLoggerName);
        // The total is checked as well as the two texts, so an additional line for A or D would
        // fail the test.
        ASSERT_EQ(count_lines(capture, "Error handling message: "), 2u);
        EXPECT_EQ(count_lines(capture, "Error handling message: B: volume: invalid literal for int() with base 10: '12.5'"),
                  1u);
        EXPECT_EQ(count_lines(capture, "Error handling message: C: bid: could not convert string to float: 'abc'"), 1u);
    }
}

TEST_F(MessageTest, KeysThatUpperCaseAlikeBothDeliverAndRepeatedKeysKeepTheLast) {
    // To the JSON reader these are two different names, so both are delivered, in order, and the
    // second overwrites the first in the cache.
    handle(R"({"type": "market_ticks", "ticks": {"ogdc": {"last": 1}, "OGDC": {"last": 2}}})");
    EXPECT_THAT(recorder.symbols(), ElementsAre("OGDC", "OGDC"));
    EXPECT_EQ(client->get_cached_prices().get("OGDC"), 2.0);

    // A name repeated in a map or a payload: the last value counts, as the
    // project reader keeps it.
    auto fresh = make_client();
    TickRecorder seen;
    fresh->register_tick_callback(seen.callback());
    // Here the names are identical, so there is one entry and one delivery. The last HBL payload
    // replaces the earlier one as a whole, and within it the last volume, 8, counts.
    run_here(fresh->handle_message(
        R"({"type": "market_ticks", "ticks": {"HBL": {"last": 1, "last": 3}, "HBL": {"last": 4, "volume": 9, "volume": 8}}})"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.ticks()[0].price, 4.0);
    EXPECT_EQ(seen.ticks()[0].volume, 8);
}

// The expected books differ from what would be derived from the prices: 200 would give 199.90 and
// 200.10, and 100 would give 99.95 and 100.05. A match therefore shows that the last values in the
// bid and ask maps were used, not ignored.
TEST_F(MessageTest, RepeatedKeysInPriceMapsKeepTheLast) {
    // A symbol repeated in the prices, or only in the bid map: each is read
    // whole by the project reader, the last value of a name counting.
    handle(R"({"type": "market_prices", "prices": {"UBL": 1, "UBL": 200}, "bid": {"UBL": 199, "UBL": 199.5},)"
           R"( "ask": {"UBL": 201, "UBL": 200.5}})");
    // The type hb may carry price maps too and is handled like market_prices. Here the repeated
    // name is in the bid map alone.
    handle(R"({"type": "hb", "prices": {"MCB": 100}, "bid": {"MCB": 99, "MCB": 99.9}, "ask": {"MCB": 100.1}})");
    ASSERT_EQ(recorder.size(), 2u);
    const TickData ubl = recorder.ticks()[0];
    const TickData mcb = recorder.ticks()[1];
    EXPECT_EQ(ubl.symbol, "UBL");
    EXPECT_EQ(ubl.price, 200.0);
    EXPECT_EQ(ubl.bid, 199.5);
    EXPECT_EQ(ubl.ask, 200.5);
    EXPECT_EQ(mcb.symbol, "MCB");
    EXPECT_EQ(mcb.price, 100.0);
    EXPECT_EQ(mcb.bid, 99.9);
    EXPECT_EQ(mcb.ask, 100.1);
}

// A list, an absent member and an empty map are all treated as having no entries, which is not an
// error and leaves no log line.
TEST_F(MessageTest, TicksThatAreNotAMapChangeNothing) {
    LogCapture capture;
    for (const char* frame : {R"({"type": "market_ticks", "ticks": [{"last": 1}]})", R"({"type": "market_ticks"})",
                              R"({"type": "market_ticks", "ticks": {}})"}) {
        handle(frame);
    }
    EXPECT_TRUE(recorder.ticks().empty());
    EXPECT_TRUE(capture.texts_of(kLoggerName).empty());
}

// Each set of members is sent as both message types and over both roads, four frames a case, and
// they must all give the same ticks.
TEST_F(MessageTest, PriceMapsWithBidAndAskMaps) {
    struct Case {
        const char* members;
        std::vector<TickData> expected;
    };
    // Bid and ask are looked up by the price's key as sent and by its upper-case form. With prices
    // under "ogdc", a bid under "ogdc" and an ask under "OGDC" are both found; with prices under
    // "OGDC", a bid under "ogdc" is not, so the book is derived. A bid or ask member that is no
    // map counts as absent, and unusable prices are passed over without affecting their
    // neighbours.
    const Case cases[] = {
        {R"("prices": {"ogdc": 100.0}, "bid": {"ogdc": 99.9})", {plain_tick("OGDC", 100.0, 99.95, 100.05)}},
        {R"("prices": {"ogdc": 100.0}, "bid": {"ogdc": 99.9}, "ask": {"OGDC": 100.2})",
         {plain_tick("OGDC", 100.0, 99.9, 100.2)}},
        {R"("prices": {"OGDC": 100.0}, "bid": {"ogdc": 99.9}, "ask": {"OGDC": 100.2})",
         {plain_tick("OGDC", 100.0, 99.95, 100.05)}},
        {R"("prices": {"A": "5", "B": 0, "C": "x", "": 3, "D": -Infinity, "E": 2}, "bid": [1], "ask": null)",
         {plain_tick("A", 5.0, 5.0, 5.0), plain_tick("E", 2.0, 2.0, 2.0)}},
        {R"("prices": {"A": 10000000, "B": 10000000.000000002, "C": 1e308, "D": 100, "E": 100},
             "bid": {"D": 1e303, "E": 99.9}, "ask": {"D": 100.1, "E": 10000000.000000002})",
         {plain_tick("A", 10'000'000.0, 9'995'000.0, 10'005'000.0), plain_tick("D", 100.0, 99.95, 100.05),
          plain_tick("E", 100.0, 99.95, 100.05)}},
        {R"("prices": [1, 2])", {}},
        {R"("bid": {"A": 1})", {}},
    };
    for (const Case& c : cases) {
        for (const char* type : {"market_prices", "hb"}) {
            for (const std::string& frame : both_roads(type, c.members)) {
                SCOPED_TRACE(frame);
                auto fresh = make_client();
                TickRecorder seen;
                fresh->register_tick_callback(seen.callback());
                run_here(fresh->handle_message(frame));
                // Compares the whole list, so order, additional ticks and every field count; for
                // the cases without usable prices it must be empty.
                EXPECT_EQ(seen.ticks(), c.expected);
            }
        }
    }
}

// A has no bid at all and C has a bid without an ask, and both are delivered. B fails because its
// bid is present but is not a number.
TEST_F(MessageTest, APriceMapEntryWithABadBidIsSkippedWithOneLine) {
    for (const std::string& frame :
         both_roads("market_prices", R"("prices": {"A": 10, "B": 20, "C": 30}, "bid": {"B": "abc", "C": 29.9})")) {
        SCOPED_TRACE(frame);
        auto fresh = make_client();
        TickRecorder seen;
        fresh->register_tick_callback(seen.callback());
        LogCapture capture;
        run_here(fresh->handle_message(frame));
        EXPECT_THAT(seen.symbols(), ElementsAre("A", "C"));
        EXPECT_EQ(count_lines(capture, "Error handling message: B: bid: could not convert string to float: 'abc'"), 1u);
    }
}

// Two kinds of refusal are kept apart. A candle with no symbol, or with a close that is absent, 0,
// NaN or above the bound, is dropped in silence; a null or a wrongly typed member is reported with
// one error line. In both kinds the price cached earlier must survive.
TEST_F(MessageTest, KlineMessages) {
    // An earlier tick whose change fields a candle inherits.
    const auto seed = [this](PSXPulseClient& c) {
        // Caches 90 first, which serves two ends: the candle has change fields to inherit, and a
        // refused frame can be recognised by the price still being 90.
        run_here(c.handle_message(
            R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 90, "change": 1.5, "change_percent": 0.8}}})"));
    };
    struct Case {
        const char* name;
        const char* frame;
        std::optional<TickData> expected;  // none: nothing stored or delivered
        bool error_line;
    };
    // A candle has no book, and unlike a tick it gets no derived one: bid and ask stay 0. Its own
    // time stamp is used, in milliseconds: 1704085200500 is 05:00:00.5 UTC, which is 10:00:00.5 in
    // the test's local time, five hours ahead.
    const TickData candle{
        .symbol = "OGDC",
        .price = 101.5,
        .change = 1.5,
        .change_percent = 0.8,
        .volume = 1200,
        .trades = 0,
        .high = 102.0,
        .low = 99.0,
        .bid = 0.0,
        .ask = 0.0,
        .bid_volume = 0,
        .ask_volume = 0,
        .timestamp = local_at(10, 0, 0, 500'000),
        .market_state = "UNKNOWN",
    };
    auto with = [](TickData t, auto change) {
        change(t);
        return t;
    };
    // The members are read from "kline" whenever that name is present, and from the top level
    // otherwise. That is why an empty candle is dropped even though a close of 5 stands beside it,
    // and why a null one is an error and not a fallback. The symbol may stand in either place.
    const Case cases[] = {
        {"candle object", R"({"type": "kline", "symbol": "ogdc", "kline": {"close": 101.5, "volume": 1200.7,
             "high": 102, "low": 99, "open": 1, "timestamp": 1704085200500}})",
         candle, false},
        {"members at the top level", R"({"type": "kline", "symbol": "OGDC", "close": "101.5", "volume": "1200",
             "high": 102, "low": 99, "timestamp": 1704085200500})",
         candle, false},
        {"candle's own symbol", R"({"type": "kline", "kline": {"symbol": "ogdc", "close": 101.5, "volume": 1200,
             "high": 102, "low": 99, "timestamp": 1704085200500}})",
         candle, false},
        {"no time stamp: receipt time", R"({"type": "kline", "symbol": "OGDC", "kline": {"close": 101.5,
             "volume": 1200, "high": 102, "low": 99}})",
         with(candle, [](TickData& t) { t.timestamp = local_at(5, 0, 0); }), false},
        {"absent high and low are 0", R"({"type": "kline", "symbol": "OGDC", "kline": {"close": 101.5,
             "timestamp": 1704085200500}})",
         with(candle,
              [](TickData& t) {
                  t.volume = 0;
                  // Absent high and low do not take the price here, as they would in a tick.
                  t.high = 0.0;
                  t.low = 0.0;
              }),
         false},
        {"no close: dropped", R"({"type": "kline", "symbol": "OGDC", "kline": {"volume": 5}})", std::nullopt, false},
        {"empty candle: dropped", R"({"type": "kline", "symbol": "OGDC", "close": 5, "kline": {}})", std::nullopt,
         false},
        {"close 0: dropped", R"({"type": "kline", "symbol": "OGDC", "kline": {"close": 0}})", std::nullopt, false},
        {"close NaN: dropped", R"({"type": "kline", "symbol": "OGDC", "kline": {"close": NaN}})", std::nullopt, false},
        {"close above the share bound: dropped",
         R"({"type": "kline", "symbol": "OGDC", "kline": {"close": 10000000.000000002}})", std::nullopt, false},
        {"no symbol: dropped", R"({"type": "kline", "kline": {"close": 5}})", std::nullopt, false},
        {"kline null", R"({"type": "kline", "symbol": "OGDC", "kline": null})", std::nullopt, true},
        {"symbol not text", R"({"type": "kline", "symbol": 5, "kline": {"close": 5}})", std::nullopt, true},
        {"null close", R"({"type": "kline", "symbol": "OGDC", "kline": {"close": null}})", std::nullopt, true},
        {"null volume", R"({"type": "kline", "symbol": "OGDC", "kline": {"close": 5, "volume": null}})",
         std::nullopt, true},
        {"time stamp as text", R"({"type": "kline", "symbol": "OGDC", "kline": {"close": 5, "timestamp": "1"}})",
         std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = make_client();
        // Done before the recorder and the log capture exist, so neither sees the earlier tick.
        seed(*fresh);
        TickRecorder seen;
        fresh->register_tick_callback(seen.callback());
        LogCapture capture;
        run_here(fresh->handle_message(c.frame));
        if (c.expected) {
            EXPECT_THAT(seen.ticks(), ElementsAre(*c.expected));
            EXPECT_EQ(fresh->get_cached_prices().get("OGDC"), c.expected->price);
        } else {
            EXPECT_TRUE(seen.ticks().empty());
            EXPECT_EQ(fresh->get_cached_prices().get("OGDC"), 90.0);  // the good price stays
        }
        // Compared in the silent cases too, where the count must be 0.
        EXPECT_EQ(count_lines(capture, "Error handling message: "), c.error_line ? 1u : 0u);
    }
}

// With no earlier tick for HBL there is nothing to inherit, so both change fields are 0. The time
// still comes from the candle and not from receipt.
TEST_F(MessageTest, AKlineForAnUncachedSymbolHasNoChange) {
    handle(R"({"type": "kline", "symbol": "HBL", "kline": {"close": 150, "timestamp": 1704085200000}})");
    ASSERT_EQ(recorder.size(), 1u);
    EXPECT_EQ(recorder.ticks()[0].change, 0.0);
    EXPECT_EQ(recorder.ticks()[0].change_percent, 0.0);
    EXPECT_EQ(recorder.ticks()[0].timestamp, local_at(10, 0, 0));
}

TEST_F(MessageTest, ControlMessagesAreLogged) {
    LogCapture capture;
    // A success is logged with its subscription key, a failure with its request id.
    handle(R"({"type": "subscribeResponse", "requestId": 6, "status": "success", "subscriptionKey": "k1"})");
    handle(R"({"type": "subscribeResponse", "requestId": 7, "status": "failed", "subscriptionKey": "k2"})");
    handle(R"({"type": "subscribeResponse", "status": "success"})");
    handle(R"({"type": "error", "message": "rate limited"})");
    // Types are matched with regard to case: "PING" is unknown, whereas "ping" is handled without
    // a line.
    handle(R"({"type": "PING", "timestamp": 1})");
    handle(R"({"timestamp": 1})");
    // A type that is not text must not break the handler; it is logged as its JSON text.
    handle(R"({"type": ["a"]})");
    // The failed response adds no key. A success without a key still adds an entry, a JSON null,
    // which the log shows as None.
    EXPECT_THAT(client->subscription_keys(), ElementsAre(Json("k1"), Json(nullptr)));
    EXPECT_THAT(capture.texts_of(kLoggerName),
                ElementsAre("✅ Subscribed: k1", "❌ Subscription failed: 7", "✅ Subscribed: None",
                            "WebSocket error message: rate limited", "Unknown message type: PING",
                            "Unknown message type: None", "Unknown message type: [\"a\"]"));
    const auto lines = capture.lines();
    // The indexes follow the order of the texts above: 0 is a success, 1 a failure and 4 an
    // unknown type, which is logged at debug level.
    EXPECT_EQ(lines[0].level, utils::logger::Level::info);
    EXPECT_EQ(lines[1].level, utils::logger::Level::err);
    EXPECT_EQ(lines[4].level, utils::logger::Level::debug);
    EXPECT_TRUE(recorder.ticks().empty());
}

// Three ways for a frame to be bad: text that is no JSON, JSON that is not an object, and an empty
// frame. The first and last are logged with the text received; the second parses, so it is
// reported as a handling error.
TEST_F(MessageTest, BadFramesAreLoggedAndDropped) {
    LogCapture capture;
    // 120 characters, most of them two bytes long in UTF-8.
    std::string long_text = "not-json ";
    while (long_text.size() < 200) long_text += "é";
    handle(long_text);
    handle("[1, 2]");
    handle("");
    const auto lines = capture.texts_of(kLoggerName);
    ASSERT_EQ(lines.size(), 3u);
    std::string first_100 = "not-json ";
    // 9 letters and 91 of these make 100 characters but 191 bytes. The excerpt is therefore
    // measured in characters, which also keeps the cut from splitting a two-byte letter.
    for (int i = 0; i < 91; ++i) first_100 += "é";
    EXPECT_EQ(lines[0], "Invalid JSON message: " + first_100);
    EXPECT_THAT(lines[1], HasSubstr("Error handling message: "));
    EXPECT_EQ(lines[2], "Invalid JSON message: ");
}

// A ping calls for an answer, but this client has no connection to send it on. The frame must pass
// without an exception and without a log line.
TEST_F(MessageTest, APingWithoutAConnectionSendsNothingAndLogsNothing) {
    LogCapture capture;
    handle(R"({"type": "ping", "timestamp": 1704067200000})");
    EXPECT_TRUE(capture.texts_of(kLoggerName).empty());
}

// Two ticks are delivered to a list holding the same callback twice, one that throws and one that
// adds another. The counts show that duplicates are kept, 2 calls × 2 ticks = 4, and that an
// exception stops neither the later callbacks nor the next tick.
TEST_F(MessageTest, TickCallbacks) {
    int twice = 0;
    int late = 0;
    bool registered = false;
    const auto counted = [&twice](const TickData&) { ++twice; };
    client->register_tick_callback(counted);
    client->register_tick_callback([](const TickData&) { throw std::runtime_error("boom"); });
    client->register_tick_callback(counted);
    // Registered during a delivery: it runs for the tick being delivered.
    client->register_tick_callback([&](const TickData&) {
        // Without this flag every delivery would add one more callback and the count of late calls
        // would grow.
        if (!registered) {
            registered = true;
            client->register_tick_callback([&late](const TickData&) { ++late; });
        }
        // The cache lock is free while callbacks run.
        EXPECT_FALSE(client->get_cached_prices().empty());
    });
    LogCapture capture;
    handle(R"({"type": "market_prices", "prices": {"A": 1, "B": 2}})");
    EXPECT_EQ(recorder.size(), 2u);
    EXPECT_EQ(twice, 4);
    // Added while A was being delivered, it runs for A and again for B.
    EXPECT_EQ(late, 2);
    // One line for each tick, since the throwing callback stays registered after it fails.
    EXPECT_EQ(count_lines(capture, "Tick callback error: boom"), 2u);
}

// The offset has to be worked out for each tick: an offset remembered from the first would put the
// second at 02:00:00, a local time that does not exist on this day.
TEST_F(MessageTest, LocalTimeFollowsTheHostZoneAcrossAClockChange) {
    // The rule is spelled out in the zone string, with summer time from the second Sunday of March
    // to the first Sunday of November, so no zone database is needed.
    ScopedTz eastern{"EST5EDT,M3.2.0,M11.1.0"};
    // 2024-03-10T06:59:59Z is 01:59:59 EST; one second later it is 03:00:00 EDT.
    clock->set(core::DateTime::utc(2024, 3, 10, 6, 59, 59));
    handle(R"({"type": "hb", "prices": {"A": 1}})");
    clock->advance(1s);
    handle(R"({"type": "hb", "prices": {"A": 1}})");
    const auto ticks = recorder.ticks();
    ASSERT_EQ(ticks.size(), 2u);
    // The time stamps are naive local times: they carry no offset, and two ticks one second apart
    // differ by an hour and a second.
    EXPECT_EQ(ticks[0].timestamp, core::DateTime::naive(2024, 3, 10, 1, 59, 59));
    EXPECT_EQ(ticks[1].timestamp, core::DateTime::naive(2024, 3, 10, 3, 0, 0));
}

}  // namespace
}  // namespace norvik::data::pulse_client::test
