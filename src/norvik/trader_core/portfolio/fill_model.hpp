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
//   order_fees          an order's commission and depository (CDC)
//                       transaction fee under a fee schedule: simple (per
//                       share plus a share of the notional) or detailed
//                       (per share plus a commission rate, and the CDC fee
//                       with its floor per order), through the formulas of
//                       norvik.trader_core.portfolio.fees
//   position_size       floor(amount / price) shares (the price floored at
//                       10^-6), rounded down to whole lots, at least one lot;
//                       a count beyond 9.2e18 is clamped to it before it is
//                       converted, one that is not finite counts as 0
//   whole_lots          a share count rounded down to whole lots, at least
//                       one lot
//   largest_affordable_lots
//                       the shares of a buy the cash pays for with its fees
//                       under a schedule: the quantity asked for, else the
//                       most whole lots below it, else none
//   affordable_quantity the whole shares `available_cash` pays for at the
//                       slipped price with fees (per-share and % of
//                       notional, in closed form: the portfolio store's
//                       answer, no CDC fee); 0 when the inputs are not
//                       finite and above 0
//   validate_trade      a trade request's own checks ("Invalid side",
//                       "Invalid symbol", "Invalid quantity", "Invalid
//                       price", "Invalid fees", "Invalid slippage")
//   held_quantity       the signed holding of a symbol in a portfolio
//                       summary's position rows
//   check_funds         "Insufficient cash" for a buy the cash does not pay
//                       for, "Insufficient position" for a sale of more than
//                       is held long (unless shorts are allowed)
// Failures are norvik::ValueError with exactly those texts (and, from the
// commission of a detailed schedule without a rate, the text given at
// order_commission). Every function is pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

// How an order is charged. Rates are fractions (0.0015 = 0.15 %).
//   simple    quantity * per_share + |value| * pct_notional
//   detailed  quantity * per_share + |value| * commission_rate, plus the CDC
//             transaction fee of the whole order when cdc_transaction_fee is
//             on: |value| * CDC_TRANSACTION_FEE_RATE raised to
//             CDC_TRANSACTION_FEE_FLOOR (5.0 PKR), a sale's as a buy's
// Each field is read only by the schedule it belongs to.
struct FeeSchedule {
    double per_share = 0.0;                   // both schedules
    double pct_notional = 0.0;                // simple
    bool detailed = false;
    std::optional<double> commission_rate{};  // detailed; none fails at the first commission
    bool cdc_transaction_fee = false;         // detailed
};

// The commission of one order of `quantity` shares worth `value` (the value
// counts by its size). No minimum, no rounding. ValueError "commission_rate
// must be set when enable_detailed_fees is true" for a detailed schedule
// without a rate.
double order_commission(const FeeSchedule& schedule, double quantity, double value);

// The CDC transaction fee of one whole order worth `value`: 0.0 unless the
// schedule is detailed with the fee on.
double order_cdc_fee(const FeeSchedule& schedule, double value);

struct OrderFees {
    double commission = 0.0;
    double cdc = 0.0;

    double total() const { return commission + cdc; }
};
OrderFees order_fees(const FeeSchedule& schedule, double quantity, double value);

// A buy of `wanted` shares at `price` (slippage already in), paid from
// `cash`: an order of q shares worth v = q * price costs v + commission +
// CDC fee (order_fees(q, v), added in that order), which must not be above
// the cash as computed (no tolerance).
struct LotQuery {
    double price = 0.0;
    double cash = 0.0;
    std::int64_t wanted = 0;
    std::int64_t lot = 1;  // board lot; below 1 counts as 1
    FeeSchedule fees{};
};
// `wanted` when the cash pays for it; else the largest multiple of the lot
// below `wanted` that it pays for; else 0 (a price or cash that is not
// finite pays for nothing). The fixed part of the fees (the CDC floor) is
// taken into account, not only the share of the notional. The answer is
// exact for costs that grow with the quantity (fees that are not
// negative); it takes a few cost evaluations, not one per lot. Errors of
// order_commission reach the caller.
std::int64_t largest_affordable_lots(const LotQuery& query);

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

// The signed quantity of `symbol` held in `positions` (a portfolio summary's
// rows: objects with "symbol" and "qty"): the "qty" of the first row whose
// "symbol" is text equal to `symbol` ignoring ASCII case, 0 when that "qty"
// is not a number, and 0 without such a row (or when `positions` is not an
// array).
double held_quantity(const nlohmann::ordered_json& positions, std::string_view symbol);

struct Funds {
    double cash = 0.0;
    double held = 0.0;  // signed: below 0 is short
    bool allow_short = false;
};
void check_funds(Side side, double quantity, double price, double fees, const Funds& funds);

}  // namespace norvik::trader_core::portfolio::fill_model
