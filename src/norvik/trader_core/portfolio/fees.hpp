#pragma once
// Costs of a trade on the Pakistan Stock Exchange: the broker's commission,
// the depository's (CDC) transaction and custody fees and capital gains tax on
// a realised gain. Every settlement path (paper trading, backtests, user code)
// uses these formulas so that they all charge the same amounts.
//
// Amounts are PKR held as doubles; rates are fractions unless the name ends
// in _PCT (then percent). No function rounds, validates or fails: a negative
// or zero value is multiplied like any other, and the caller rounds when it
// prints or stores. Pure functions over constants: safe from any thread.

#include <utility>

namespace norvik::trader_core::portfolio::fees {

// Fraction of the trade value (0.0036 %).
inline constexpr double CDC_TRANSACTION_FEE_RATE = 3.6e-05;
// PKR: the least transaction fee charged on one order.
inline constexpr double CDC_TRANSACTION_FEE_FLOOR = 5.0;
// Fraction of the invested value per year (0.005625 %).
inline constexpr double CDC_CUSTODY_ANNUAL_RATE = 5.625e-05;
// Fraction of the invested value per calendar day: the annual rate over 365 in
// every year, leap years included (1.5410958904109588e-07).
inline constexpr double CDC_CUSTODY_DAILY_RATE = CDC_CUSTODY_ANNUAL_RATE / 365.0;
// Fraction of a realised gain taken from a seller who files tax returns, and
// from one who does not (the two rates are currently equal).
inline constexpr double CGT_FILER_RATE = 0.15;
inline constexpr double CGT_NON_FILER_RATE = 0.15;
// Percent (0.15 % = the fraction 0.0015): a default for callers. calc_commission
// takes a fraction, so divide this by 100 before passing it.
inline constexpr double COMMISSION_RATE_DEFAULT_PCT = 0.15;

// trade_value * rate, rate a fraction (0.0015 = 0.15 %). No minimum, no
// absolute value, no per-share part, no percent conversion.
double calc_commission(double trade_value, double rate);

// The transaction fee of one fill, as the pair (fee, floor_applied). raw =
// trade_value * CDC_TRANSACTION_FEE_RATE. With cdc_floor_already_applied the
// fee is raw; otherwise it is CDC_TRANSACTION_FEE_FLOOR when the floor is
// strictly above raw (a zero or negative value included), else raw. The raw
// fee reaches the floor at about 138,888.89 PKR. floor_applied is true in every
// case: the caller keeps it per order and passes it back with the next partial
// fill of the same order, so the floor is charged at most once per order.
std::pair<double, bool> calc_cdc_transaction_fee(double trade_value, bool cdc_floor_already_applied);

// 0.0 for a profit of 0 or less; otherwise profit times the filer or non-filer
// rate.
double calc_cgt(double profit, bool is_filer);

// One calendar day of custody: invested_value * CDC_CUSTODY_DAILY_RATE (the
// product with the precomputed daily rate). The caller decides which days
// accrue and when the total is paid.
double calc_daily_custody_fee(double invested_value);

}  // namespace norvik::trader_core::portfolio::fees
