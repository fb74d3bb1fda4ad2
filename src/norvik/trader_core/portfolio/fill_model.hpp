#pragma once
// norvik.trader_core.portfolio.fill_model: the arithmetic of a paper fill,
// written once for every road that fills (the trading engine's orders and
// signals, the backtest engine) and every book that checks a fill (the
// portfolio store, the backtest's in-memory book).
//
//   fill_price          the reference price moved by slippage against the
//                       trader: a buy at ref * (1 + bps / 10^4), a sale at
//                       ref * (1 - bps / 10^4)
//   commission          quantity * per_share + |price * quantity| * pct
//   position_size       floor(amount / price) shares (the price floored at
//                       10^-6), rounded down to whole lots, at least one lot;
//                       a count beyond 9.2e18 is clamped to it before it is
//                       converted, one that is not finite counts as 0
//   whole_lots          a share count rounded down to whole lots, at least
//                       one lot
//   affordable_quantity the whole shares `available_cash` pays for at the
//                       slipped price with fees (per-share and % of
//                       notional); 0 when the inputs are not finite and
//                       above 0
//   validate_trade      a trade request's own checks ("Invalid side",
//                       "Invalid symbol", "Invalid quantity", "Invalid
//                       price", "Invalid fees", "Invalid slippage")
//   check_funds         "Insufficient cash" for a buy the cash does not pay
//                       for, "Insufficient position" for a sale of more than
//                       is held long (unless shorts are allowed)
// Failures are norvik::ValueError with exactly those texts. Every function
// is pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::trader_core::portfolio::fill_model {

enum class Side { buy, sell };

// "BUY" or "SELL" (exact upper-case text); none for anything else.
std::optional<Side> side_from_text(std::string_view text);
// "BUY" or "SELL".
const char* side_text(Side side);

// A cash shortfall this small is rounding, not a shortfall.
inline constexpr double kCashTolerance = 1e-9;
// Holdings and remainders this close to zero count as zero.
inline constexpr double kQuantityEpsilon = 1e-9;

// The slippage a fill of `side` applies, in basis points: + for a buy, - for a sale.
double signed_slippage_bps(Side side, double slippage_bps);

// `reference` moved by `slippage_bps` against the trader.
double fill_price(Side side, double reference, double slippage_bps);

double commission(double quantity, double price, double per_share, double pct_notional);

std::int64_t position_size(double amount, double price, std::int64_t min_lot);

// `shares` rounded down to whole lots of `min_lot` (1 when below 1), at least one lot.
std::int64_t whole_lots(std::int64_t shares, std::int64_t min_lot);

struct Affordability {
    double price = 0.0;
    double fees_per_share = 0.0;
    double fees_pct_notional = 0.0;  // a fraction of the notional (0.001 = 0.1 %)
    double slippage_bps = 0.0;       // only a positive slippage raises the price
    double available_cash = 0.0;
};
std::int64_t affordable_quantity(const Affordability& query);

struct TradeFields {
    std::string_view side;  // ASCII case ignored
    std::string_view symbol;
    double quantity = 0.0;
    double price = 0.0;
    double fees = 0.0;
    double slippage_bps = 0.0;
};
// The request's side, once every field passed its check.
Side validate_trade(const TradeFields& trade);

struct Funds {
    double cash = 0.0;
    double held = 0.0;  // signed: below 0 is short
    bool allow_short = false;
};
void check_funds(Side side, double quantity, double price, double fees, const Funds& funds);

}  // namespace norvik::trader_core::portfolio::fill_model
