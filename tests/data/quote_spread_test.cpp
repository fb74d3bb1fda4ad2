/*
 * Checks the bid and ask rules for a quote: a synthetic book lying 0.05 percent either side of the
 * last price, rounded to hundredths, and the prices read from it. synthetic_bid_ask_from_last
 * computes the pair, ensure_bid_ask_on_quote writes it into a quote that lacks a side, and the
 * execution and mark-to-market functions then pick one side. Quotes are changed in place, so a
 * test that needs the input as it was keeps a copy. A value of the wrong kind raises TypeError,
 * unreadable text raises ValueError.
 */
#include "norvik/data/quote_spread.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"

namespace norvik::data::quote_spread {
namespace {

using Pair = std::pair<double, double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(QuoteSpread, SyntheticBookIsRoundedHalfEvenOnTheExactProduct) {
    struct Case {
        double last;
        // Bid first, ask second.
        Pair expected;
    };
    // For 10.01 the bid product is 10.01 * 0.9995 = 10.004995, which rounds to 10.0, and the ask
    // product is 10.01 * 1.0005 = 10.015005, which rounds to 10.02. A tiny price loses its spread:
    // 0.01 gives 0.009995 and 0.010005, both 0.01. Zero, negative and NaN prices give a zero book
    // instead of an error, while infinity passes through to both sides.
    const Case cases[] = {
        {100.0, {99.95, 100.05}},
        {101.5, {101.45, 101.55}},
        {123.45, {123.39, 123.51}},
        {250.37, {250.24, 250.5}},
        {10.0, {10.0, 10.0}},     // half the spread rounds away up to 10.00
        {10.01, {10.0, 10.02}},
        {0.01, {0.01, 0.01}},
        {0.004, {0.0, 0.0}},
        // 89.955 and 290.145 are stored just below the half: rounding the
        // scaled value half-up would give 89.96 and 290.15.
        {90.0, {89.95, 90.05}},
        {290.0, {289.86, 290.14}},
        // 2988.505 is stored above the half and 2991.495 below it:
        // round(x * 100) / 100 would give 2988.5 and 2991.5.
        {2990.0, {2988.51, 2991.49}},
        // Products that are exact binary halves go to the even hundredth.
        {0.12493753123438281, {0.12, 0.12}},     // ask product 0.125
        {1.1255627813906952, {1.12, 1.13}},      // bid product 1.125
        {0.3751875937968984, {0.38, 0.38}},      // bid product 0.375
        {0.0, {0.0, 0.0}},
        {-5.0, {0.0, 0.0}},
        {kNaN, {0.0, 0.0}},
        {kInf, {kInf, kInf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        // Compared without a tolerance, so the result must be the very double that the decimal
        // literal denotes.
        EXPECT_EQ(synthetic_bid_ask_from_last(c.last), c.expected);
    }
}

TEST(QuoteSpread, SyntheticBookReadsQuoteValues) {
    EXPECT_EQ(synthetic_bid_ask_from_last(Quote("100")), Pair(99.95, 100.05));
    EXPECT_EQ(synthetic_bid_ask_from_last(Quote(" 100.0\t")), Pair(99.95, 100.05));
    EXPECT_EQ(synthetic_bid_ask_from_last(Quote(100)), Pair(99.95, 100.05));
    EXPECT_EQ(synthetic_bid_ask_from_last(Quote(100u)), Pair(99.95, 100.05));
    EXPECT_EQ(synthetic_bid_ask_from_last(Quote(false)), Pair(0.0, 0.0));
    // The text reads as a NaN, which is a number here, so it ends in the zero book and not in an
    // error.
    EXPECT_EQ(synthetic_bid_ask_from_last(Quote("nan")), Pair(0.0, 0.0));
    EXPECT_THROW(synthetic_bid_ask_from_last(Quote()), TypeError);          // absent is not 0 here
    EXPECT_THROW(synthetic_bid_ask_from_last(Quote::array()), TypeError);
    EXPECT_THROW(synthetic_bid_ask_from_last(Quote("")), ValueError);
    EXPECT_THROW(synthetic_bid_ask_from_last(Quote("abc")), ValueError);
}

TEST(QuoteSpread, DecimalTextForms) {
    struct Case {
        const char* text;
        double last;  // what the text must read as
    };
    // In the last row the digits stand for 1e-33, and 1e-33 * 1e340 = 1e307 fits a double although
    // 1e340 does not. Digits and exponent must therefore be combined before the range is judged.
    // Real overflow reads as infinity and underflow as zero, neither as an error.
    const Case accepted[] = {
        {"100", 100.0},   {"+100", 100.0},   {"100.", 100.0},  {".5e3", 500.0},    {"1E2", 100.0},
        {"1.5e+2", 150.0}, {"15000e-2", 150.0}, {"\n 12.5 ", 12.5}, {"-3", -3.0},
        {"Infinity", kInf}, {"+inf", kInf}, {"-INF", -kInf}, {"1e999", kInf}, {"1e-999", 0.0},
        {"0.000000000000000000000000000000001e340", 1e307},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(synthetic_bid_ask_from_last(Quote(c.text)), synthetic_bid_ask_from_last(c.last));
    }
    // The whole text has to be one plain decimal number. The C function strtod would take 0x10 and
    // nan(1), and would stop after the first part of "1 2" or "infinite", so its rules alone are
    // not enough.
    for (const char* text : {"", "   ", ".", "1..2", "1e", "e5", "0x10", "1,5", "nan(1)", "inf inity", "--1",
                             "1 2", "infinite", "1_000"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(synthetic_bid_ask_from_last(Quote(text)), ValueError);
    }
}

TEST(QuoteSpread, EnsureFillsBothSidesWhenOneIsMissing) {
    Quote only_price = {{"symbol", "OGDC"}, {"price", 100.0}};
    // The same object comes back, not a copy, so a call can be chained.
    EXPECT_EQ(&ensure_bid_ask_on_quote(only_price), &only_price);
    EXPECT_EQ(only_price, Quote({{"symbol", "OGDC"}, {"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}));

    // One missing side replaces both, a positive bid included; keys keep
    // their places.
    Quote with_bid = {{"bid", 99.0}, {"price", 100.0}};
    ensure_bid_ask_on_quote(with_bid);
    EXPECT_EQ(with_bid, Quote({{"bid", 99.95}, {"price", 100.0}, {"ask", 100.05}}));

    // All of these count as a missing side. Null and the empty text are accepted here, although
    // synthetic_bid_ask_from_last throws for both when they stand as the price.
    for (Quote empty_side : {Quote(0), Quote(false), Quote(""), Quote(), Quote(-1.0), Quote("0")}) {
        SCOPED_TRACE(empty_side.dump());
        Quote quote = {{"price", 100.0}, {"bid", 99.0}, {"ask", empty_side}};
        ensure_bid_ask_on_quote(quote);
        EXPECT_EQ(quote["bid"], 99.95);
        EXPECT_EQ(quote["ask"], 100.05);
    }
}

// Nothing is written when both sides are there, when the price is absent or reads as 0 or below,
// or when the value is no object at all. The last case passes silently here but throws in the mark
// functions.
TEST(QuoteSpread, EnsureLeavesCompleteOrPricelessQuotesAlone) {
    const Quote untouched[] = {
        {{"price", 100.0}, {"bid", 99.0}, {"ask", 101.0}},
        {{"price", "100"}, {"bid", "99.5"}, {"ask", "100.5"}},  // text stays text
        {{"price", 0}},
        {{"price", ""}},
        {{"price", -3.0}},
        {{"symbol", "HBL"}},
        {{"price", 100.0}, {"bid", kNaN}, {"ask", 101.0}},  // NaN is not "0 or below"
        Quote::array({1, 2}),
        Quote(),
        Quote("text"),
    };
    for (const Quote& original : untouched) {
        SCOPED_TRACE(original.dump());
        Quote quote = original;
        ensure_bid_ask_on_quote(quote);
        // Compared as text because NaN is unequal to itself: the row with a NaN bid would fail an
        // equality check even when unchanged.
        EXPECT_EQ(quote.dump(), original.dump());
    }
}

// A NaN price does not count as 0 or below, so the quote is not left alone as a priceless one is.
// The missing bid triggers the synthetic book, and its zeros replace the ask of 101 too.
TEST(QuoteSpread, EnsureWithNanPriceWritesZeroBook) {
    Quote quote = {{"price", kNaN}, {"ask", 101.0}};
    ensure_bid_ask_on_quote(quote);
    EXPECT_EQ(quote["bid"], 0.0);
    EXPECT_EQ(quote["ask"], 0.0);
}

TEST(QuoteSpread, EnsureReadsEverythingBeforeWriting) {
    const Quote bad_price = {{"price", "abc"}};
    Quote quote = bad_price;
    EXPECT_THROW(ensure_bid_ask_on_quote(quote), ValueError);
    EXPECT_EQ(quote, bad_price);

    // The bid of 0 already settles that both sides will be replaced, yet the ask is still read and
    // its kind still raises the error.
    const Quote bad_ask = {{"price", 100.0}, {"bid", 0}, {"ask", Quote::object()}};
    quote = bad_ask;
    EXPECT_THROW(ensure_bid_ask_on_quote(quote), TypeError);
    EXPECT_EQ(quote, bad_ask);

    const Quote bad_bid = {{"price", 100.0}, {"bid", "x"}};
    quote = bad_bid;
    EXPECT_THROW(ensure_bid_ask_on_quote(quote), ValueError);
    EXPECT_EQ(quote, bad_bid);
}

TEST(QuoteSpread, ExecutionPriceBuysAtTheAskAndSellsAtTheBid) {
    for (const char* side : {"BUY", "buy", "Buy", "bUy"}) {
        SCOPED_TRACE(side);
        Quote quote = {{"price", 100.0}};
        EXPECT_EQ(mark_execution_price(quote, side), 100.05);
        // Asking for a price also fills the caller's quote with the synthetic book.
        EXPECT_EQ(quote, Quote({{"price", 100.0}, {"bid", 99.95}, {"ask", 100.05}}));
    }
    // Everything except the word buy, in whatever case, is priced as a sale. The side is not
    // trimmed, so a caller passing " buy" gets the bid without any error.
    for (const char* side : {"SELL", "sell", "", "HOLD", " buy", "buy ", "BUYS"}) {
        SCOPED_TRACE(side);
        Quote quote = {{"price", 100.0}};
        EXPECT_EQ(mark_execution_price(quote, side), 99.95);
    }
}

TEST(QuoteSpread, ExecutionPriceTakesTheQuotedBookAsItReads) {
    Quote book = {{"price", 100.0}, {"bid", 99.0}, {"ask", 101.0}};
    EXPECT_EQ(mark_execution_price(book, "BUY"), 101.0);
    EXPECT_EQ(mark_execution_price(book, "SELL"), 99.0);

    Quote no_price = {{"bid", 99.0}, {"ask", 101.0}};
    // A complete book needs no price.
    EXPECT_EQ(mark_execution_price(no_price, "BUY"), 101.0);

    // Quoted prices are not rounded; text is read as a number.
    Quote fine = {{"price", 100.0}, {"bid", "99.123"}, {"ask", 100.987}};
    EXPECT_EQ(mark_execution_price(fine, "SELL"), 99.123);
    EXPECT_EQ(mark_execution_price(fine, "BUY"), 100.987);

    // With no usable price and no positive side, the mark is 0.0 and not an error, so callers must
    // be ready for a zero price.
    for (Quote zero : {Quote{{"price", 0}}, Quote::object(), Quote{{"price", -1.0}, {"bid", -2.0}}}) {
        SCOPED_TRACE(zero.dump());
        EXPECT_EQ(mark_execution_price(zero, "BUY"), 0.0);
        EXPECT_EQ(mark_execution_price(zero, "SELL"), 0.0);
    }

    // A NaN bid is passed over in favour of the synthetic one.
    Quote nan_bid = {{"price", 100.0}, {"bid", kNaN}, {"ask", 101.0}};
    EXPECT_EQ(mark_execution_price(nan_bid, "SELL"), 99.95);
    // The replacement is used for the answer only; the quote keeps its NaN, since
    // ensure_bid_ask_on_quote does not see it as missing.
    EXPECT_TRUE(std::isnan(nan_bid["bid"].get<double>()));
}

TEST(QuoteSpread, MarkToMarketValuesShortsAtTheAsk) {
    struct Case {
        double qty;
        double expected;
    };
    // The sign alone decides, with no tolerance around zero: a short of -1e-9 is valued at the
    // ask, a flat position at the bid.
    for (const Case& c : {Case{-5.0, 100.05}, Case{-1e-9, 100.05}, Case{0.0, 99.95}, Case{5.0, 99.95}}) {
        SCOPED_TRACE(c.qty);
        Quote quote = {{"price", 100.0}};
        EXPECT_EQ(mark_to_market_price(quote, c.qty), c.expected);
        EXPECT_EQ(quote["bid"], 99.95);
    }
    Quote book = {{"price", 100.0}, {"bid", 99.0}, {"ask", 101.0}};
    EXPECT_EQ(mark_to_market_price(book, -1.0), 101.0);
    EXPECT_EQ(mark_to_market_price(book, 1.0), 99.0);
    // A null price reads like an absent one.
    Quote none = {{"price", nullptr}};
    EXPECT_EQ(mark_to_market_price(none, 1.0), 0.0);
}

TEST(QuoteSpread, MarksNeedAnObject) {
    Quote list = Quote::array({100.0});
    EXPECT_THROW(mark_execution_price(list, "BUY"), TypeError);
    Quote null;
    EXPECT_THROW(mark_to_market_price(null, 1.0), TypeError);
}

TEST(QuoteSpread, QuoteValueKinds) {
    // true reads as 1.0; an array is a type error; text that is not a number a
    // value error.
    Quote truthy = {{"price", true}};
    // The ask for a price of 1.0 is 1.0005, which rounds back to 1.0.
    EXPECT_EQ(mark_execution_price(truthy, "BUY"), 1.0);
    Quote listed = {{"price", 100.0}, {"bid", Quote::array()}, {"ask", 101.0}};
    EXPECT_THROW(mark_execution_price(listed, "SELL"), TypeError);
    Quote worded = {{"price", "a hundred"}};
    EXPECT_THROW(mark_execution_price(worded, "SELL"), ValueError);
    // Without a price the book is left alone, but the marks still read it.
    Quote priceless = {{"price", 0}, {"bid", "x"}};
    // The price of 0 ends the work before the text in the bid can raise an error.
    EXPECT_NO_THROW(ensure_bid_ask_on_quote(priceless));
    EXPECT_THROW(mark_to_market_price(priceless, 1.0), ValueError);
}

}  // namespace
}  // namespace norvik::data::quote_spread
