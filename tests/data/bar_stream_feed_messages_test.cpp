// BarStreamFeed: stream message handling and the per-tick pipeline, called
// directly on a manual clock.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/bar_stream_feed.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::bar_stream_feed {
namespace {

using core::DateTime;
using core::json::parse;
using data_service::PriceMap;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using utils::logger::LogCapture;

// Passes parsed JSON straight to the feed's message handler, and single ticks to _push_tick, then
// checks the resulting ticks, bars, prices, marks and log lines. The feed is not started and no
// thread is involved, so callbacks have finished when the call returns and the vectors need no
// lock. A message is worked through entry by entry: a usable entry becomes a tick that updates
// price, mark and bar before the callbacks run, and an unusable one is dropped alone.
// Cancellation, interrupts and errors that no entry caused leave the handler and end the message.
// Receipt times come from the manual clock, which moves only when a test advances it.
constexpr const char* kFeedLog = "norvik.data.bar_stream_feed";

class StreamMessages : public ::testing::Test {
protected:
    // 2025-10-20 05:15:00 UTC.
    std::shared_ptr<core::ManualClock> clock =
        std::make_shared<core::ManualClock>(DateTime::utc(2025, 10, 20, 5, 15));
    // Needs clock, which is therefore declared above. The callbacks only store this at that point;
    // ticks and bars are constructed later and are first touched when a message is handled.
    std::unique_ptr<BarStreamFeed> feed = make_feed();
    std::vector<RawTick> ticks;
    std::vector<AggregatedBar> bars;
    int error_callbacks = 0;
    LogCapture capture;  // after construction: only the handling is captured

    std::unique_ptr<BarStreamFeed> make_feed(std::vector<std::string> symbols = {}) {
        BarStreamFeedOptions o;
        o.symbols = std::move(symbols);
        o.websocket_url = "ws://127.0.0.1:9/ws/market";
        // Each variable reads as unset, so the feed runs on its defaults whatever the machine's
        // environment holds.
        o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        o.clock = clock;
        auto made = std::make_unique<BarStreamFeed>(o);
        // The callbacks write to the fixture's vectors, so a test that replaces feed through
        // make_feed still sees old entries until it clears them.
        made->on_raw_tick([this](const RawTick& t) { ticks.push_back(t); });
        made->on_bar_close([this](const AggregatedBar& b) { bars.push_back(b); });
        made->on_error([this](std::exception_ptr) { ++error_callbacks; });
        return made;
    }

    // Runs the handler synchronously, and exceptions it lets through reach the test. The parser
    // takes NaN and Infinity as bare words, which several tests rely on.
    void handle(const char* json) { feed->_handle_shard_message(parse(json)); }

    std::vector<std::string> lines() const { return capture.texts_of(kFeedLog); }
};

TEST_F(StreamMessages, KindsWithoutPricesChangeNothingAndLogNothing) {
    // The list covers a missing type, a type that is not text, kinds that are not handled here
    // even with usable prices, and known kinds whose ticks or prices are missing, empty, null or
    // an array.
    for (const char* message : {R"({})", R"({"type": "ping", "timestamp": 1})", R"({"type": "kline", "prices": {"A": 1}})",
                                R"({"type": "subscribeResponse"})", R"({"type": 7})", R"({"type": "hb", "prices": {"A": 1}})",
                                R"({"type": "market_ticks", "ticks": [{"last": 1}]})", R"({"type": "market_ticks"})",
                                R"({"type": "market_ticks", "ticks": {}})", R"({"type": "market_prices", "prices": [1]})",
                                R"({"type": "market_prices", "prices": null})"}) {
        handle(message);
    }
    EXPECT_THAT(ticks, IsEmpty());
    // texts() is not limited to the feed's logger, so this demands silence from the others as
    // well.
    EXPECT_THAT(capture.texts(), IsEmpty());
    EXPECT_EQ(feed->latest_price_count(), 0u);
}

TEST_F(StreamMessages, ErrorMessagesAreLoggedAndCallNoErrorCallback) {
    handle(R"({"type": "error"})");
    // A message that is not text is logged in its printed form, while a missing one becomes
    // "Unknown error".
    handle(R"({"type": "error", "message": 42})");
    handle(R"({"type": "error", "message": "rate limited"})");
    EXPECT_THAT(lines(), ElementsAre("WebSocket error from shard: Unknown error", "WebSocket error from shard: 42",
                                     "WebSocket error from shard: rate limited"));
    EXPECT_EQ(error_callbacks, 0);
}

TEST_F(StreamMessages, ServerTextIsLoggedWithoutTheTokenOrControlCharacters) {
    BarStreamFeedOptions o;
    o.websocket_url = "ws://127.0.0.1:9/ws/market";
    o.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.clock = clock;
    o.token = "tok&en";
    BarStreamFeed with_token(o);
    // This feed is built after the capture began, so its construction lines have to be dropped
    // first.
    capture.clear();
    // The token tok&en appears once URL-encoded as tok%26en and once plain, and both must turn
    // into ***. The \n is a JSON escape that the raw literal leaves for the parser, so the handler
    // gets a real newline; removing it keeps the server's text from faking a second log line.
    with_token._handle_shard_message(parse(R"({"type": "error", "message": "bad token=tok%26en or tok&en\n[fake] line"})"));
    EXPECT_THAT(lines(), ElementsAre("WebSocket error from shard: bad token=*** or ***[fake] line"));
}

TEST_F(StreamMessages, TickEntriesBecomeRawTicks) {
    // For OGDC, last is 0 and counts as missing, so price 101.5 is taken; volume 1500.9 is cut to
    // 1500, and the stamp of 60000 ms is 00:01:00 on 1 January 1970. For hbl, last is empty text
    // and current supplies 99.5. The symbol comes from the key, trimmed and upper-cased, not from
    // the symbol field.
    handle(R"({"type": "market_ticks", "ticks": {
        "OGDC": {"last": 0, "price": 101.5, "volume": 1500.9, "high": "102", "low": 100, "bid": "", "ask": null,
                 "timestamp_ms": 60000, "symbol": "IGNORED", "market_state": "OPEN"},
        " hbl ": {"last": "", "current": "99.5", "volume": "", "bid": 99.25, "ask": "99.75", "timestamp_ms": 0},
        "PSO": {"price": 10, "timestamp_ms": "soon"},
        "NONE": {"volume": 5},
        "BAD1": 5,
        "BAD2": [1, 2],
        "   ": {"last": 3}
    }})");
    // Of seven entries two survive. PSO is refused over its time with a log line; NONE has no
    // price, BAD1 and BAD2 are not objects and the last key is blank, and these four vanish
    // without a line.
    ASSERT_EQ(ticks.size(), 2u);
    const RawTick& ogdc = ticks[0];
    EXPECT_EQ(ogdc.symbol, "OGDC");
    EXPECT_EQ(ogdc.price, 101.5);
    EXPECT_EQ(ogdc.volume, 1500);
    EXPECT_EQ(ogdc.timestamp, DateTime::utc(1970, 1, 1, 0, 1));
    EXPECT_EQ(ogdc.high, 102.0);
    EXPECT_EQ(ogdc.low, 100.0);
    EXPECT_EQ(ogdc.bid, std::nullopt);
    EXPECT_EQ(ogdc.ask, std::nullopt);
    EXPECT_EQ(ogdc.open_price, std::nullopt);

    const RawTick& hbl = ticks[1];
    EXPECT_EQ(hbl.symbol, "HBL");
    EXPECT_EQ(hbl.price, 99.5);
    EXPECT_EQ(hbl.volume, 0);
    EXPECT_EQ(hbl.timestamp, DateTime::utc(1970, 1, 1));  // 0 is the epoch, not "now"
    EXPECT_EQ(hbl.bid, 99.25);
    EXPECT_EQ(hbl.ask, 99.75);

    // The empty bid gives the synthetic mark; a set bid is the mark.
    EXPECT_EQ(feed->get_mtm_prices().entries(),
              (std::vector<PriceMap::value_type>{{"OGDC", 101.45}, {"HBL", 99.25}}));
    // A kept map is refilled to the same marks, whatever it held before.
    for (PriceMap kept : {PriceMap{}, PriceMap{{"OGDC", 1.0}, {"HBL", 2.0}}, PriceMap{{"HBL", 2.0}, {"OGDC", 1.0}},
                          PriceMap{{"OGDC", 1.0}, {"PSO", 2.0}}, PriceMap{{"OGDC", 1.0}, {"HBL", 2.0}, {"PSO", 3.0}}}) {
        // The maps start out empty, with the same keys, in swapped order, with a wrong key and
        // with one key too many. Comparing entries() checks the order as well as the values, and
        // the PSO check shows that a stale key does not survive the refill.
        feed->fill_mtm_prices(kept);
        EXPECT_EQ(kept.entries(), feed->get_mtm_prices().entries());
        EXPECT_EQ(kept.get("PSO"), std::nullopt);
    }
    // An unreadable stamp is no stamp, and the receipt time is decades from
    // the stream's time (its stamps so far): no time to place the entry at.
    EXPECT_THAT(capture.texts_of(kFeedLog),
                ElementsAre("Skipped bad entry for PSO: no time stamp, and its receipt time 2025-10-20 05:15:00+00:00 "
                            "is more than one bar interval from the stream's time 1970-01-01 00:01:00+00:00"));
}

TEST_F(StreamMessages, UnreadableTimeStampsGiveTheReceiptTime) {
    // The stamps are spliced into the JSON as they are, so the text case brings its own quotes.
    // They cover text, values that are not finite or far out of range, an array and an object.
    for (const char* stamp : {"\"abc\"", "NaN", "Infinity", "1e300", "[1]", "{}", "-1e20"}) {
        ticks.clear();
        handle((std::string(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 5, "timestamp_ms": )") + stamp + "}}}")
                   .c_str());
        ASSERT_EQ(ticks.size(), 1u) << stamp;
        // No readable stamp has put the stream's time far from the clock, so the receipt time is
        // usable here, unlike for PSO in TickEntriesBecomeRawTicks.
        EXPECT_EQ(ticks[0].timestamp, clock->now()) << stamp;
    }
}

TEST_F(StreamMessages, ABadEntryIsSkippedWithOneLineAndTheRestIsHandled) {
    struct Case {
        const char* entry;
        const char* line;
    };
    // The conversion messages use the wording of Python's float() and int(). A fractional volume
    // given as text is refused, although the number 1500.9 is truncated elsewhere. The third case
    // has price 0, which alone would be dropped silently, yet its volume is still read and
    // reported. 18446744073709551615 is 2^64 - 1, beyond the signed maximum of
    // 9223372036854775807.
    const Case cases[] = {
        {R"({"price": "abc"})", "Skipped bad entry for BAD: could not convert string to float: 'abc'"},
        {R"({"price": 10, "volume": "1500.5"})", "Skipped bad entry for BAD: invalid literal for int() with base 10: '1500.5'"},
        {R"({"price": 0, "volume": "x"})", "Skipped bad entry for BAD: invalid literal for int() with base 10: 'x'"},
        {R"({"price": 10, "high": ""})", "Skipped bad entry for BAD: could not convert string to float: ''"},
        {R"({"price": 10, "low": "n/a"})", "Skipped bad entry for BAD: could not convert string to float: 'n/a'"},
        {R"({"price": 10, "bid": "x"})", "Skipped bad entry for BAD: could not convert string to float: 'x'"},
        {R"({"price": 10, "ask": [1]})", "Skipped bad entry for BAD: float() argument must be a string or a real number, not 'list'"},
        {R"({"last": NaN})", "Skipped bad entry for BAD: not a finite number: nan"},
        {R"({"last": "inf"})", "Skipped bad entry for BAD: not a finite number: 'inf'"},
        {R"({"price": 10, "high": Infinity})", "Skipped bad entry for BAD: not a finite number: inf"},
        {R"({"price": 10, "volume": 1e30})",
         "Skipped bad entry for BAD: int too large to convert to a 64-bit integer: 1e+30"},
        {R"({"price": 10, "volume": 18446744073709551615})",
         "Skipped bad entry for BAD: int too large to convert to a 64-bit integer: 18446744073709551615"},
        {R"({"price": 10, "volume": -5})", "Skipped bad entry for BAD: negative volume: -5"},
        {R"({"price": 10, "volume": "-1"})", "Skipped bad entry for BAD: negative volume: -1"},
    };
    for (const Case& c : cases) {
        // Each case a minute later: a minute of the console's bound on these
        // lines to itself.
        clock->advance(std::chrono::minutes(1));
        ticks.clear();
        capture.clear();
        // The bad entry sits between two good ones, so the test would notice both a handler that
        // stops at the error and one that loses earlier work. Its key " bad" is logged as BAD,
        // which shows that the symbol is normalised before the line is written.
        handle((std::string(R"({"type": "market_ticks", "ticks": {"FIRST": {"last": 1}, " bad": )") + c.entry +
                R"(, "LAST": {"last": 2}}})")
                   .c_str());
        ASSERT_EQ(ticks.size(), 2u) << c.entry;
        EXPECT_EQ(ticks[0].symbol, "FIRST");
        EXPECT_EQ(ticks[1].symbol, "LAST");
        EXPECT_THAT(lines(), ElementsAre(c.line)) << c.entry;
        // The same feed serves all the cases, so a price left behind by any of them would show up
        // here.
        EXPECT_FALSE(feed->get_latest_price("BAD")) << c.entry;
    }
}

// A price above 10,000,000 a share is as unusable as one that is not finite,
// in each price field of an entry.
TEST_F(StreamMessages, APriceFieldAboveTheShareBoundSkipsItsEntryWithOneLine) {
    struct Case {
        const char* entry;
        const char* line;  // null: taken
        double price = 0.0;
        std::optional<double> bid = std::nullopt;
    };
    // The bound itself is allowed. Doubles near 10,000,000 lie about 0.0000000019 apart, so
    // 10000000.000000002 is the very next value above it and the smallest one refused. The line
    // names the field the price was read from: last, price or current, and a number given as text
    // is printed as the parsed number, "2e7" as 20000000.0.
    const Case cases[] = {
        {R"({"last": 10000000})", nullptr, 10'000'000.0},
        {R"({"last": 5, "bid": 10000000, "ask": 10000000})", nullptr, 5.0, 10'000'000.0},
        {R"({"last": 10000000.000000002})",
         "Skipped bad entry for BAD: last 10000000.000000002 is above the bound of 10,000,000 a share"},
        {R"({"price": 1e308})", "Skipped bad entry for BAD: price 1e+308 is above the bound of 10,000,000 a share"},
        {R"({"current": "2e7"})",
         "Skipped bad entry for BAD: current 20000000.0 is above the bound of 10,000,000 a share"},
        {R"({"last": 5, "bid": 1e303})", "Skipped bad entry for BAD: bid 1e+303 is above the bound of 10,000,000 a share"},
        {R"({"last": 5, "ask": "10000000.000000002"})",
         "Skipped bad entry for BAD: ask 10000000.000000002 is above the bound of 10,000,000 a share"},
    };
    for (const Case& c : cases) {
        // A fresh feed for each case: the accepted ones store a price for BAD, which would break
        // the later checks that BAD has none.
        feed = make_feed();
        ticks.clear();
        // Cleared after make_feed, so lines written during construction do not count.
        capture.clear();
        handle((std::string(R"({"type": "market_ticks", "ticks": {"FIRST": {"last": 1}, " bad": )") + c.entry +
                R"(, "LAST": {"last": 2}}})")
                   .c_str());
        if (c.line) {
            ASSERT_EQ(ticks.size(), 2u) << c.entry;
            EXPECT_THAT(lines(), ElementsAre(c.line)) << c.entry;
            // Never reached the pipeline: no price, no mark, no bar.
            EXPECT_FALSE(feed->get_latest_price("BAD")) << c.entry;
            EXPECT_FALSE(feed->get_mtm_prices().contains("BAD")) << c.entry;
        } else {
            // An accepted entry sits between FIRST and LAST, so it is ticks[1].
            ASSERT_EQ(ticks.size(), 3u) << c.entry;
            EXPECT_THAT(lines(), IsEmpty()) << c.entry;
            EXPECT_EQ(ticks[1].price, c.price) << c.entry;
            EXPECT_EQ(ticks[1].bid, c.bid) << c.entry;
        }
    }

    // Price maps: the price and each side of the book.
    feed = make_feed();
    ticks.clear();
    capture.clear();
    // AT is at the bound or below it in each field and passes. ABOVE and FAR fail on the price,
    // BIDS and ASKS on one side of the book. BIDS has no ask and ASKS no bid, so their books would
    // become synthetic anyway; the side that is present is still checked.
    handle(R"({"type": "market_prices",
        "prices": {"AT": 10000000, "ABOVE": 10000000.000000002, "FAR": 1e308, "BIDS": 10, "ASKS": 10},
        "bid": {"AT": 9999999, "BIDS": 1e303}, "ask": {"AT": 10000000, "ASKS": 10000000.000000002}})");
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].symbol, "AT");
    EXPECT_EQ(ticks[0].price, 10'000'000.0);
    EXPECT_EQ(ticks[0].ask, 10'000'000.0);
    EXPECT_THAT(lines(),
                ElementsAre("Skipped bad entry for ABOVE: price 10000000.000000002 is above the bound of 10,000,000 a share",
                            "Skipped bad entry for FAR: price 1e+308 is above the bound of 10,000,000 a share",
                            "Skipped bad entry for BIDS: bid 1e+303 is above the bound of 10,000,000 a share",
                            "Skipped bad entry for ASKS: ask 10000000.000000002 is above the bound of 10,000,000 a share"));
    // Only AT left a price; the refused entries stored nothing, though BIDS and ASKS had a usable
    // price of 10.
    EXPECT_EQ(feed->latest_price_count(), 1u);
}

TEST_F(StreamMessages, PriceMapsBuildTicksWithOneReceiptTimeAndACompleteBook) {
    handle(R"({"type": "market_prices",
        "prices": {"bad": "abc", "ogdc": 100.0, "HBL": "50", "ZERO": 0, "NEG": -1, "NAN": NaN, "NONE": null, "PSO": 10,
                   "UBL": 200, "MCB": 300},
        "bid": {"ogdc": 99.9, "OGDC": 1.0, "HBL": 49.5, "PSO": 9.9, "UBL": 199},
        "ask": {"HBL": 50.5, "PSO": 0, "UBL": "", "MCB": 301}})");
    // Five of the ten prices are usable and keep their order in the message. Unreadable text,
    // zero, a negative number, NaN and null give no tick.
    ASSERT_EQ(ticks.size(), 5u);
    const DateTime now = clock->now();
    struct Expected {
        const char* symbol;
        double price;
        double bid;
        double ask;
    };
    // A real book is used only when both sides are usable; otherwise both are replaced, even if
    // one was good. The synthetic sides lie 0.05 % from the price: 0.10 at 200 and 0.15 at 300. At
    // 10 that would be 0.005, which rounding removes, so bid and ask both equal the price.
    const Expected expected[] = {
        {"OGDC", 100.0, 99.95, 100.05},  // lower-case bid found first, no ask: both synthetic
        {"HBL", 50.0, 49.5, 50.5},
        {"PSO", 10.0, 10.0, 10.0},       // ask 0: both synthetic
        {"UBL", 200.0, 199.9, 200.1},    // ask empty text: both synthetic
        {"MCB", 300.0, 299.85, 300.15},  // no bid: both synthetic
    };
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const RawTick& t = ticks[i];
        EXPECT_EQ(t.symbol, expected[i].symbol);
        EXPECT_EQ(t.price, expected[i].price) << t.symbol;
        EXPECT_EQ(t.bid, expected[i].bid) << t.symbol;
        EXPECT_EQ(t.ask, expected[i].ask) << t.symbol;
        // A price map carries no volume and no range, so volume is 0 and high and low are the
        // price itself.
        EXPECT_EQ(t.volume, 0);
        EXPECT_EQ(t.high, t.price);
        EXPECT_EQ(t.low, t.price);
        EXPECT_EQ(t.open_price, std::nullopt);
        // The clock stands still during the message, and each tick bears the same receipt time.
        EXPECT_EQ(t.timestamp, now);
    }
    // This differs from market_ticks, where a price of "abc" or NaN costs a log line.
    EXPECT_THAT(capture.texts(), IsEmpty());  // bad prices are skipped silently

    // A bid under the upper-case symbol only is found through the normalised symbol.
    ticks.clear();
    handle(R"({"type": "market_prices", "prices": {" ogdc": 100.0}, "bid": {"OGDC": 99.0}, "ask": {"OGDC": 101.0}})");
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].bid, 99.0);
    EXPECT_EQ(ticks[0].ask, 101.0);
}

TEST_F(StreamMessages, ABadBookValueSkipsItsEntryWithOneLine) {
    handle(R"({"type": "market_prices", "prices": {"A": 10, "b": 20, "C": 30},
               "bid": {"b": "x", "C": 29}, "ask": {"A": NaN, "C": 31}})");
    // Unlike an unreadable price, an unreadable side of the book is reported. A fails on its ask
    // although it has no bid at all, and the key b is logged under its normalised name B.
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].symbol, "C");
    EXPECT_THAT(lines(), ElementsAre("Skipped bad entry for A: not a finite number: nan",
                                     "Skipped bad entry for B: could not convert string to float: 'x'"));
}

TEST_F(StreamMessages, PipelineOrderAndCallbackGuards) {
    std::vector<std::string> calls;
    // make_feed registers the fixture's callbacks first, so those added below run after them.
    feed = make_feed();
    ticks.clear();
    // Checks from inside the callback what a bar handler may rely on: history, latest price and
    // mark are already updated when it runs. The mark 199.9 is the synthetic bid for 200, the
    // price of the tick that closed the bar, not one of the bar's own prices.
    feed->on_bar_close([&](const AggregatedBar& bar) {
        // The history already ends with the bar; the price and mark are the closing tick's.
        const core::Table history = feed->get_bar_history(bar.symbol);
        EXPECT_EQ(history.column("timestamp").datetimes().back(), bar.timestamp);
        EXPECT_EQ(feed->get_latest_price(bar.symbol), 200.0);
        EXPECT_EQ(feed->get_mtm_prices().get(bar.symbol), 199.9);
        calls.push_back("bar 1");
        // The feed catches this and logs it, and the callbacks registered later must still run.
        throw ValueError("boom");
    });
    const auto second = [&](const AggregatedBar&) { calls.push_back("bar 2"); };
    feed->on_bar_close(second);
    feed->on_bar_close(second);  // registered twice, called twice
    feed->on_raw_tick([&](const RawTick&) {
        calls.push_back("tick 1");
        throw std::runtime_error("tick boom");
    });
    feed->on_raw_tick([&](const RawTick& t) { calls.push_back("tick 2 " + core::repr_double(t.price)); });

    handle(R"({"type": "market_prices", "prices": {"OGDC": 100}})");
    // The first price only opens a bar, so no bar callback runs yet.
    EXPECT_EQ(calls, (std::vector<std::string>{"tick 1", "tick 2 100.0"}));
    calls.clear();
    capture.clear();
    // Moves from 05:15 to 05:30, the start of the next bar, so the coming tick closes the one that
    // began at 05:15.
    clock->advance(std::chrono::minutes(15));
    handle(R"({"type": "market_prices", "prices": {"OGDC": 200}})");
    // Bar callbacks come before tick callbacks, each group in the order of registration, and a
    // throwing callback stops neither its own group nor the next.
    EXPECT_EQ(calls, (std::vector<std::string>{"bar 1", "bar 2", "bar 2", "tick 1", "tick 2 200.0"}));
    // The bar line is written before its callbacks run, hence ahead of their errors.
    EXPECT_THAT(lines(), ElementsAre("\U0001F4CA Bar closed: OGDC @ 2025-10-20 05:15:00+00:00", "Callback error: boom",
                                     "Raw tick callback error: tick boom"));
    ASSERT_EQ(bars.size(), 1u);  // the fixture's own callback, registered first, saw it too
}

TEST_F(StreamMessages, CancellationAndInterruptFromACallbackPassThrough) {
    feed->on_raw_tick([](const RawTick& t) {
        // Asio reports a cancelled operation with operation_aborted. Swallowing it as an ordinary
        // callback error would let a cancelled stream carry on.
        if (t.symbol == "CANCEL") throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (t.symbol == "INTERRUPT") throw core::Interrupt();
    });
    // Both message kinds are tried, one with each exception. AFTER follows the throwing entry and
    // must not be handled, so the exception ends the whole message and not just its entry.
    EXPECT_THROW(handle(R"({"type": "market_ticks", "ticks": {"CANCEL": {"last": 1}, "AFTER": {"last": 1}}})"),
                 boost::system::system_error);
    EXPECT_THROW(handle(R"({"type": "market_prices", "prices": {"INTERRUPT": 1, "AFTER": 1}})"), core::Interrupt);
    EXPECT_FALSE(feed->get_latest_price("AFTER"));
    EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(StreamMessages, MarksPreferAPositiveBid) {
    struct Case {
        std::optional<double> bid;
        double price;
        std::optional<double> mark;
    };
    // A bid of 0 or below counts as no bid, and the mark falls back to the synthetic one, 99.95
    // for a price of 100. With no bid and a price of -5 there is no mark at all, yet the price is
    // still stored.
    const Case cases[] = {{101.2, 101.5, 101.2}, {0.0, 100.0, 99.95}, {-3.0, 100.0, 99.95},
                          {std::nullopt, 100.0, 99.95}, {std::nullopt, -5.0, std::nullopt}};
    for (const Case& c : cases) {
        feed = make_feed();
        RawTick t{"OGDC", c.price, 0, clock->now()};
        t.bid = c.bid;
        feed->_push_tick(t);
        EXPECT_EQ(feed->get_mtm_prices().get("OGDC"), c.mark) << c.price;
        EXPECT_EQ(feed->get_latest_price("OGDC"), c.price);
    }
    // A price of 0 or below keeps the previous mark; an older tick still overwrites the price.
    feed = make_feed();
    feed->_push_tick(RawTick{"OGDC", 100.0, 0, clock->now()});
    // This tick is a minute older and has price 0. The mark stays at 99.95 from the tick before,
    // while the latest price follows the order of arrival and becomes 0.
    feed->_push_tick(RawTick{"OGDC", 0.0, 0, clock->now() - std::chrono::minutes(1)});
    EXPECT_EQ(feed->get_mtm_prices().get("OGDC"), 99.95);
    EXPECT_EQ(feed->get_latest_price("OGDC"), 0.0);
    // An empty symbol has no effect.
    feed->_push_tick(RawTick{"", 5.0, 0, clock->now()});
    EXPECT_EQ(feed->latest_price_count(), 1u);
}

TEST_F(StreamMessages, VirtualTicksAreTicksLikeAnyOther) {
    handle(R"({"type": "market_ticks", "ticks": {"OGDC": {"symbol": "OGDC", "price": 101.5, "last": 101.5,
               "timestamp_ms": 1760937300123, "source": "virtual"}}})");
    ASSERT_EQ(ticks.size(), 1u);
    // The stamp ends in 123 ms, and the last argument of utc() is in microseconds, hence 123000.
    EXPECT_EQ(ticks[0].timestamp, DateTime::utc(2025, 10, 20, 5, 15, 0, 123000));
    EXPECT_EQ(feed->get_latest_price("OGDC"), 101.5);
    EXPECT_EQ(feed->get_mtm_prices().get("OGDC"), 101.45);
    // The tick counts as a trade of the open bar; the source field makes no difference.
    EXPECT_EQ(feed->_aggregator().get_current_bar("OGDC")->trades, 1);
}

TEST_F(StreamMessages, BarsOfEverySymbolArriveWhateverTheSymbolList) {
    // The symbol list holds OGDC only, yet NOTLISTED gets ticks, bars, prices and history in the
    // same way.
    feed = make_feed({"OGDC"});
    handle(R"({"type": "market_prices", "prices": {"OGDC": 100, "NOTLISTED": 5}})");
    clock->advance(std::chrono::minutes(15));
    handle(R"({"type": "market_prices", "prices": {"OGDC": 101, "NOTLISTED": 6}})");
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].symbol, "OGDC");
    EXPECT_EQ(bars[1].symbol, "NOTLISTED");
    EXPECT_EQ(feed->get_latest_price("NOTLISTED"), 6.0);
    // History holds closed bars only; the one opened by the price of 6 is not in it yet.
    EXPECT_EQ(feed->get_bar_history("NOTLISTED").num_rows(), 1u);
}

TEST_F(StreamMessages, AVolumeThatWouldOverflowItsBarSkipsOnlyThatEntry) {
    // "OGDC" and "OGDC " are different JSON keys but the same symbol once trimmed, so one message
    // adds to the same bar twice. Each volume fits on its own, but their sum exceeds the 64-bit
    // maximum of 9223372036854775807.
    handle(R"({"type": "market_ticks", "ticks": {
        "OGDC": {"last": 1, "volume": 9223372036854775000},
        "OGDC ": {"last": 2, "volume": 9223372036854775000},
        "HBL": {"last": 3}}})");
    EXPECT_THAT(lines(), ElementsAre("Skipped bad entry for OGDC: bar volume of OGDC exceeds the 64-bit range"));
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1].symbol, "HBL");
    // The refused entry had price 2. Its volume is turned down before the price is stored or a
    // tick callback runs, so the first entry's 1 remains.
    EXPECT_EQ(feed->get_latest_price("OGDC"), 1.0);
    EXPECT_EQ(feed->get_latest_price("HBL"), 3.0);

    // The open bar stays valid and takes later ticks of the symbol.
    handle(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 4, "volume": 7}}})");
    // 9223372036854775000 plus 7 still fits. The two trades are the first and this one, so the
    // refused tick left no trace in the bar.
    EXPECT_EQ(feed->_aggregator().get_current_bar("OGDC")->volume, 9223372036854775007);
    EXPECT_EQ(feed->_aggregator().get_current_bar("OGDC")->trades, 2);
    clock->advance(std::chrono::minutes(15));
    handle(R"({"type": "market_ticks", "ticks": {"OGDC": {"last": 5, "volume": 1}}})");
    ASSERT_EQ(bars.size(), 1u);
    // The tick at 5 closes the bar without entering it, so the close stays at 4 and its volume of
    // 1 is not added.
    EXPECT_EQ(bars[0].close, 4.0);
    EXPECT_EQ(bars[0].volume, 9223372036854775007);
}

TEST_F(StreamMessages, AnErrorOfTheBinnerThatNoEntryCausedEndsTheMessage) {
    BarStreamFeedOptions zero;
    zero.websocket_url = "ws://127.0.0.1:9/ws/market";
    // An interval of 0 makes the binner divide by zero. No entry is to blame, so the error leaves
    // the handler instead of becoming a "Skipped bad entry" line.
    zero.interval_minutes = 0;
    zero.clock = clock;
    BarStreamFeed no_interval(zero);
    EXPECT_THROW(no_interval._handle_shard_message(parse(R"({"type": "market_prices", "prices": {"A": 1, "B": 2}})")),
                 ZeroDivisionError);
    // B comes after the entry that hit the error, so it was never reached.
    EXPECT_FALSE(no_interval.get_latest_price("B"));
    EXPECT_EQ(no_interval._aggregator().symbol_count(), 0u);  // refused before the symbol was taken in
}

TEST(TickFromBackendTick, FiltersNothingAndTakesTheGivenTime) {
    auto clock = std::make_shared<core::ManualClock>(DateTime::utc(2025, 1, 2, 3, 4, 5));
    // With no price field the result is a tick at price 0 rather than a refusal; entries without a
    // price are dropped by the message handler, as NONE is in TickEntriesBecomeRawTicks. Without a
    // given time the clock supplies it.
    const RawTick none = _tick_from_backend_tick(" ogdc", parse(R"({"volume": 0})"), std::nullopt, clock);
    EXPECT_EQ(none, (RawTick{"OGDC", 0.0, 0, clock->now()}));
    const DateTime given = DateTime::utc(2020, 5, 5);
    // A price of false counts as missing, so current is used. A high or ask of 0 is kept as 0.0
    // and stays distinct from an absent field, which gives nullopt.
    const RawTick full =
        _tick_from_backend_tick("x", parse(R"({"current": 5, "price": false, "high": 0, "low": "1", "ask": 0})"), given,
                                clock);
    EXPECT_EQ(full, (RawTick{"X", 5.0, 0, given, 0.0, 1.0, std::nullopt, std::nullopt, 0.0}));
}

}  // namespace
}  // namespace norvik::data::bar_stream_feed
