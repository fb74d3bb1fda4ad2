#pragma once
// The synthetic order book of paper trading. Market data here carries a last
// traded price and often no usable bid or ask, so every paper fill and every
// valuation goes through these helpers:
//   - a synthetic bid 0.05 % below and ask 0.05 % above the last price, each
//     rounded to hundredths (half-even on the exact binary value);
//   - the fill price of a market order: "BUY" at the ask, any other side at
//     the bid;
//   - the valuation price of a position: long or flat at the bid, short at the
//     ask.
//
// Quotes are the market-data layer's ordered_json records (a PriceQuote of the
// REST gateway, a record holding only "price", ...). The helpers read "price",
// "bid" and "ask"; only ensure_bid_ask_on_quote writes, and only "bid" and
// "ask". Reading a quote value:
//   1. an absent key, null, zero, false and empty text count as 0;
//   2. otherwise a number is taken as a real (true as 1.0), text is parsed as a
//      decimal number (ASCII blanks around it allowed; "inf", "infinity" and
//      "nan" in any case, with a sign, accepted) or is a ValueError, and an
//      array or object is a TypeError.
// Errors propagate unchanged; nothing is caught. Values read from the quote
// are returned as read (not rounded); only synthetic prices are rounded.
//
// No shared state: any thread may call. The functions that take a Quote& may
// write into it, so a quote shared between threads needs the caller's guard.

#include <string_view>
#include <utility>

#include "norvik/core/json.hpp"

namespace norvik::data::quote_spread {

using Quote = core::json::Json;

// (bid, ask) = (last * 0.9995, last * 1.0005), each rounded to 2 places;
// (0.0, 0.0) when last is 0 or below or NaN. 100.0 gives (99.95, 100.05); any
// whole number of hundredths up to 10.00 gives bid = ask = last.
std::pair<double, double> synthetic_bid_ask_from_last(double last);

// The same for a value as a quote holds it, converted by rule 2 alone: null is
// a TypeError (not 0), false is 0.0, empty or non-numeric text a ValueError.
std::pair<double, double> synthetic_bid_ask_from_last(const Quote& last);

// When `quote` is an object whose "price" reads above 0 (or is NaN) and whose
// "bid" or "ask" reads 0 or below, writes the synthetic pair of the price into
// "bid" and then "ask", replacing both. Anything else is left exactly as it
// was (text values stay text). A value that is not an object is returned
// unchanged. All three values are read before anything is written, so a
// failing read leaves the quote untouched. Returns `quote`.
Quote& ensure_bid_ask_on_quote(Quote& quote);

// The fill price of a market order. Completes the quote's book in place
// (ensure_bid_ask_on_quote), then: for a side that upper-cases to "BUY" the
// ask if above 0, else the synthetic ask of "price" if that is above 0, else
// 0.0; for any other side (empty text included) the bid by the same rule.
// The side is upper-cased as ASCII and not trimmed, so "buy" fills at the ask
// and " BUY" at the bid. A quote that is not an object is a TypeError.
double mark_execution_price(Quote& quote, std::string_view side);

// The valuation price of a position of `qty` shares (signed). Completes the
// book in place, then: qty < 0 (short) the ask, otherwise the bid, each by the
// rule of mark_execution_price. A quote that is not an object is a TypeError.
double mark_to_market_price(Quote& quote, double qty);

}  // namespace norvik::data::quote_spread
