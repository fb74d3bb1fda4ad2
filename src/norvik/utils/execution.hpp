#pragma once
// A simulated fill of one market order against a quote: the side of the book
// the order meets, moved against the trader by slippage and spread, the order
// valued, a flat commission per order charged and an execution latency drawn
// at random (reported, never waited for). Public operations for user code;
// the trading engine fills its own orders by other rules.
//
// Prices go through currency::format_price and amounts through
// currency::format_pkr (2 places, half-even), and every figure after the fill
// price is computed from the rounded fill price.
//
// No state of its own: any thread may call. The latency comes from a
// uid_mint::RandomSource, by default the process's shared one.

#include <cstdint>
#include <string_view>
#include <utility>

#include "norvik/core/json.hpp"
#include "norvik/utils/uid_mint.hpp"

namespace norvik::utils::execution {

// base_price * (1 + slippage_pct + spread_pct) for a side that lower-cases to
// "buy", base_price * (1 - slippage_pct - spread_pct) for "sell", passed through
// format_price. The side is compared without regard to ASCII case and without
// trimming; any other side is a ValueError
// "Invalid side: {side}. Must be 'buy' or 'sell'" with the side as given.
// slippage_pct and spread_pct are fractions (0.001 = 0.1 %).
double calculate_execution_price(double base_price, std::string_view side, double slippage_pct = 0.001,
                                 double spread_pct = 0.001);

// A latency in seconds: a whole number of milliseconds drawn uniformly from
// min_ms to max_ms (both included) from `random` (uniform_int), divided by
// 1000.0. Tests and replays pass their own source to fix the latency.
// min_ms above max_ms is a ValueError.
double simulate_execution_delay(std::int64_t min_ms = 100, std::int64_t max_ms = 500,
                                uid_mint::RandomSource& random = *uid_mint::default_random_source());

// The flat fee per order, format_pkr(commission_per_trade); order_value does
// not change it.
double calculate_commission(double order_value, double commission_per_trade = 0.0);

// The result of execute_market_order.
struct SimulatedFill {
    // The fill price as calculate_execution_price returned it.
    double execution_price = 0.0;
    // The slippage_pct argument itself (a fraction, not an amount).
    double slippage_applied = 0.0;
    // calculate_commission's fee (PKR).
    double commission = 0.0;
    // format_pkr of the order value plus the commission for a buy, minus it
    // otherwise (the unrounded order value is used).
    double total_cost = 0.0;
    // Simulated latency in seconds.
    double execution_delay = 0.0;
    // The quote value the fill started from, exactly as it stood in the quote
    // (an integer stays an integer).
    core::json::Json base_price{};
    // format_pkr of the fill price times the quantity (PKR).
    double order_value = 0.0;
};

// Fills a market order of `qty` shares against `quote`, an object read
// through "ask", "bid" and "last_price" (nothing is written):
//   1. the base price is the quote's "ask" for a side that lower-cases to
//      "buy", else its "bid"; when that is absent, null, zero, false or empty
//      text, "last_price" is taken as it stands (0 included). A sell never
//      falls back to the ask, nor a buy to the bid.
//   2. no base price at all is a ValueError
//      "Quote must contain 'last_price', 'bid', or 'ask'" (whatever the side);
//   3. the fill price is calculate_execution_price(base, side, slippage_pct)
//      with the default spread 0.001; a side other than buy or sell fails
//      there; a base price that is not a number (true counts as 1) is a
//      TypeError;
//   4. the commission, total cost and latency as documented on SimulatedFill,
//      the latency drawn from execution_delay_ms (min, max).
// A quote that is not an object is a TypeError.
SimulatedFill execute_market_order(const core::json::Json& quote, std::string_view side, std::int64_t qty,
                                   double slippage_pct = 0.001, double commission_per_trade = 0.0,
                                   std::pair<std::int64_t, std::int64_t> execution_delay_ms = {100, 500},
                                   uid_mint::RandomSource& random = *uid_mint::default_random_source());

}  // namespace norvik::utils::execution
