#pragma once
// The bounds of the figures the paper book accepts from the network and
// keeps, shared by every layer that takes a price or writes an amount (the
// stream feed, the pulse client, the execution sync, the portfolio store and
// the programs' options).
//
//   share price  a price above kMaxSharePrice (10,000,000 PKR a share) is
//                unusable, like one that is not finite: far above any share
//                ever listed on the exchange and above the index's level,
//                so only a broken or hostile source sends one.
//   amount       cash, equity, a positions value or a trade's notional must
//                lie where a double still holds every whole paisa:
//                |x| < 2^53 paisa (about 9.0e13 PKR). Beyond it a figure can
//                no longer be told from its neighbour paisa, and sums built
//                from it are noise.
// CSV files, PostgreSQL candles and backtests are not held to these bounds.
// Everything here is constant or pure: safe from any thread.

#include <cmath>
#include <string>
#include <string_view>

namespace norvik::core {

// The highest usable price of one share, in PKR; the bound itself is usable.
inline constexpr double kMaxSharePrice = 10'000'000.0;

// 2^53 paisa in PKR, rounded up to the nearest double: no double lies
// between the exact bound (90,071,992,547,409.92) and this constant, so
// `|x| < kMaxMoney` holds for a double x exactly when |x| < 2^53 paisa.
inline constexpr double kMaxMoney = 9007199254740992.0 / 100.0;

// Whether `price` is a usable share price: finite and not above
// kMaxSharePrice (the lower bound, > 0, is each caller's own rule).
inline bool within_share_price_bound(double price) { return std::isfinite(price) && price <= kMaxSharePrice; }

// Whether `amount` is finite and within the paisa range (|x| < 2^53 paisa).
inline bool within_money_range(double amount) { return std::fabs(amount) < kMaxMoney; }

// The reason a price field is refused for the bound, as the skip lines give
// it: "{field} {price} is above the bound of 10,000,000 a share".
std::string above_share_price_bound(std::string_view field, double price);

}  // namespace norvik::core
