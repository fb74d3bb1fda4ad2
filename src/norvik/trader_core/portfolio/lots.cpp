/*
 * Keeps a symbol's purchases as a plain vector and matches sells against it. Buys and sells treat
 * that vector differently: apply_buy appends to the caller's list in place, while apply_sell reads
 * it as const and builds the surviving lots afresh, so its result must replace the list before the
 * next fill is applied. Append order is the only record of age that the sell walk uses.
 * weighted_avg_cost and open_quantity recompute from the lots on each call, so no running total
 * can drift from them.
 */
#include "norvik/trader_core/portfolio/lots.hpp"

#include <algorithm>
#include <utility>

#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/uid_mint.hpp"

namespace norvik::trader_core::portfolio::lots {

std::string default_id_factory() { return utils::uid_mint::generate_order_id(); }

Lot& apply_buy(std::vector<Lot>& lots, const BuyFill& fill) {
    if (fill.quantity <= 0.0) {
        throw ValueError("Invalid lot quantity: " + core::repr_double(fill.quantity));
    }
    // The id is made before the list is touched, so a factory that throws leaves the list as it
    // was.
    std::string id = fill.id_factory ? fill.id_factory() : default_id_factory();
    return lots.emplace_back(Lot{
        .id = std::move(id),
        .quantity_original = fill.quantity,
        .quantity_remaining = fill.quantity,
        .cost_per_share = fill.price,
        .acquired_at = fill.acquired_at,
        .linked_buy_order_id = fill.order_id,
        .entry_fee_per_share = fill.entry_fee_per_share,
    });
}

SellResult apply_sell(const std::vector<Lot>& lots, const SellFill& fill) {
    double total_available = 0.0;
    for (const Lot& lot : lots) {
        total_available += lot.quantity_remaining;
    }
    // The tolerance absorbs rounding in the sum: lots of 0.1 and 0.7 add up to 0.7999999999999999,
    // yet a sell of 0.8 must pass.
    if (fill.quantity > total_available + LOT_TOLERANCE) {
        // The open total of an empty list prints as the integer sum it is.
        throw ValueError("Insufficient lot quantity to sell: requested=" + core::repr_double(fill.quantity) +
                         ", available=" + (lots.empty() ? std::string("0") : core::repr_double(total_available)));
    }

    SellResult result;
    result.lots.reserve(lots.size());
    double remaining_to_sell = fill.quantity;
    bool walking = true;
    for (const Lot& lot : lots) {
        // The loop runs on after the sell is filled, because the later lots still have to be
        // copied into the result.
        if (walking && remaining_to_sell <= LOT_TOLERANCE) {
            walking = false;
        }
        if (!walking || lot.quantity_remaining <= 0.0) {
            if (lot.quantity_remaining > LOT_TOLERANCE) {
                result.lots.push_back(lot);
            }
            continue;
        }
        // Selling 120 at 15 from lots of 100 at 10 and 50 at 12 matches 100 (gain 500), then 20
        // (gain 60), and leaves 30 in the second lot.
        const double consume_qty = std::min(lot.quantity_remaining, remaining_to_sell);
        result.matches.push_back(MatchedSale{
            .lot_id = lot.id,
            .buy_price = lot.cost_per_share,
            .sell_price = fill.price,
            .quantity = consume_qty,
            .realized_pnl = (fill.price - lot.cost_per_share) * consume_qty,
            .acquired_at = lot.acquired_at,
            .entry_fee_paid = lot.entry_fee_per_share * consume_qty,
        });
        const double left = lot.quantity_remaining - consume_qty;
        remaining_to_sell -= consume_qty;
        if (left > LOT_TOLERANCE) {
            Lot& copy = result.lots.emplace_back(lot);
            copy.quantity_remaining = left;
        }
    }
    return result;
}

double weighted_avg_cost(const std::vector<Lot>& lots) {
    double total_qty = 0.0;
    double total_cost = 0.0;
    for (const Lot& lot : lots) {
        total_qty += lot.quantity_remaining;
        total_cost += lot.quantity_remaining * lot.cost_per_share;
    }
    // Also keeps an empty list from dividing by zero.
    if (total_qty <= LOT_TOLERANCE) {
        return 0.0;
    }
    return total_cost / total_qty;
}

double open_quantity(const std::vector<Lot>& lots) {
    double total = 0.0;
    for (const Lot& lot : lots) {
        total += lot.quantity_remaining;
    }
    return total;
}

}  // namespace norvik::trader_core::portfolio::lots
