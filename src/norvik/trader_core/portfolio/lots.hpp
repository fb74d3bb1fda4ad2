#pragma once
// First-in-first-out lot accounting for one symbol's holding. Every buy fill
// opens a lot; every sell fill consumes the open lots oldest first and yields
// one MatchedSale per lot it touches, with the realised gain and that lot's
// share of the entry fee. The caller keeps one list per symbol (in memory or
// in its own store) and keeps the matches as the record of which sell matched
// which lot; lots carry no history of their own.
//
// Quantities are reals (fractional shares pass through unchanged), prices and
// fees PKR reals; nothing rounds. The lot tolerance is 1e-9 shares.
//
// Free functions without shared state: safe from any thread as long as no two
// threads use the same list at once.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvik/core/datetime.hpp"

namespace norvik::trader_core::portfolio::lots {

// The tolerance of the sell walk and of weighted_avg_cost.
inline constexpr double LOT_TOLERANCE = 1e-9;

// One open purchase. A sell never changes a lot: it produces a copy with a new
// quantity_remaining, quantity_original included unchanged.
struct Lot {
    std::string id{};
    double quantity_original = 0.0;
    double quantity_remaining = 0.0;
    double cost_per_share = 0.0;
    // Time of the buy fill; a list is ordered by it, oldest first.
    core::DateTime acquired_at{};
    std::optional<std::string> linked_buy_order_id{};
    // Buy-side fees of the fill, per share.
    double entry_fee_per_share = 0.0;
};

// The part of one sell fill that consumed one lot.
struct MatchedSale {
    std::string lot_id{};
    double buy_price = 0.0;   // the lot's cost_per_share
    double sell_price = 0.0;
    double quantity = 0.0;
    // (sell_price - buy_price) * quantity; no fee is subtracted.
    double realized_pnl = 0.0;
    // The lot's acquired_at (the buy time; the sell time is not recorded).
    core::DateTime acquired_at{};
    // The lot's entry_fee_per_share * quantity.
    double entry_fee_paid = 0.0;
};

// A fresh random (version 4) UUID in its canonical 36-character lowercase form;
// the id factory apply_buy uses unless told otherwise. Safe from any thread.
std::string default_id_factory();

struct BuyFill {
    double quantity = 0.0;
    double price = 0.0;
    core::DateTime acquired_at{};
    std::optional<std::string> order_id{};
    // Called once per buy for the new lot's id; empty means default_id_factory.
    // Ids must be distinct within a list for the matches to be traceable.
    std::function<std::string()> id_factory{};
    double entry_fee_per_share = 0.0;
};

// Opens a lot for a buy fill and appends it to `lots`. Fails with ValueError
// "Invalid lot quantity: {quantity}" when quantity <= 0; nothing else is
// validated. Returns a reference to the appended element itself, valid until
// `lots` is next modified (a later append may move it).
Lot& apply_buy(std::vector<Lot>& lots, const BuyFill& fill);

struct SellFill {
    double quantity = 0.0;
    double price = 0.0;
};

struct SellResult {
    // The open lots after the sell, in input order; lots left with 1e-9 shares
    // or less (or already at or below it) are dropped.
    std::vector<Lot> lots;
    std::vector<MatchedSale> matches;
};

// Consumes `lots` oldest first (the list must already be in acquisition order:
// it is never sorted) for a sell of fill.quantity at fill.price. Fails with
// ValueError "Insufficient lot quantity to sell: requested={q},
// available={total}" when the quantity exceeds the open total by more than
// 1e-9; nothing is consumed then. Lots with no shares left are skipped; the
// walk stops once 1e-9 shares or less remain to sell, so the matched
// quantities add up to the request (or to the open total when the request
// exceeds it within the tolerance). A sell of 0 or less matches nothing.
// `lots` is left untouched: reassign your list from the result.
// Each lot is tracked by its position, so a list that repeats an id is handled
// as if the ids were distinct (the matches then cannot tell those lots apart).
// Linear in the number of lots.
SellResult apply_sell(const std::vector<Lot>& lots, const SellFill& fill);

// The open quantities' weighted mean of cost_per_share (entry fees excluded);
// 0.0 when the open total is 1e-9 or less.
double weighted_avg_cost(const std::vector<Lot>& lots);

// The sum of quantity_remaining, no tolerance and no filter; 0 when empty.
double open_quantity(const std::vector<Lot>& lots);

}  // namespace norvik::trader_core::portfolio::lots
