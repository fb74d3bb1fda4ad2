/*
 * Computes trading costs as an amount times a rate and keeps no state, so the caller carries the
 * floor flag from one transaction fee to the next.
 */
#include "norvik/trader_core/portfolio/fees.hpp"

namespace norvik::trader_core::portfolio::fees {

double calc_commission(double trade_value, double rate) {
    return trade_value * rate;
}

std::pair<double, bool> calc_cdc_transaction_fee(double trade_value, bool cdc_floor_already_applied) {
    const double raw_fee = trade_value * CDC_TRANSACTION_FEE_RATE;
    // With the flag set there is no minimum: a zero trade value costs zero.
    if (cdc_floor_already_applied) {
        return {raw_fee, true};
    }
    if (CDC_TRANSACTION_FEE_FLOOR > raw_fee) {
        return {CDC_TRANSACTION_FEE_FLOOR, true};
    }
    return {raw_fee, true};
}

double calc_cgt(double profit, bool is_filer) {
    // A loss gives zero, not a negative tax.
    if (profit <= 0.0) {
        return 0.0;
    }
    return profit * (is_filer ? CGT_FILER_RATE : CGT_NON_FILER_RATE);
}

double calc_daily_custody_fee(double invested_value) {
    return invested_value * CDC_CUSTODY_DAILY_RATE;
}

}  // namespace norvik::trader_core::portfolio::fees
