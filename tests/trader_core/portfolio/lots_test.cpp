/*
 * Checks how share lots are bought, sold and averaged. A buy appends to the caller's vector in
 * place, while a sell leaves its input alone and returns the matches along with a new list, so the
 * sell takes hold only once the caller keeps that list. Sells walk the lots in list order, and
 * amounts up to 1e-9 count as nothing left. Realized profit and average cost leave entry fees out;
 * fees show up only in their own field. Doubles are compared exactly, so a change in the order of
 * the arithmetic can break a test.
 */
#include "norvik/trader_core/portfolio/lots.hpp"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"

namespace norvik::trader_core::portfolio::lots {
namespace {

core::DateTime at(int minute) {
    // The LL suffix makes the product 64-bit: 60'000'000 times a minute above 35 would overflow a
    // 32-bit int.
    return core::DateTime::from_unix_micros(1'700'000'000'000'000LL + minute * 60'000'000LL);
}

// Original and remaining quantity start equal, so the lot counts as unsold. The linked order id is
// left at its default.
Lot make_lot(std::string id, double quantity, double cost, int minute, double fee_per_share = 0.0) {
    return Lot{
        .id = std::move(id),
        .quantity_original = quantity,
        .quantity_remaining = quantity,
        .cost_per_share = cost,
        .acquired_at = at(minute),
        .entry_fee_per_share = fee_per_share,
    };
}

// Only ValueError is turned into text; an exception of another type escapes and fails the calling
// test. A sell that goes through gives "no error", which can't match an expected message.
std::string error_of(const std::vector<Lot>& lots, double quantity) {
    try {
        apply_sell(lots, {.quantity = quantity, .price = 1.0});
    } catch (const ValueError& e) {
        return e.what();
    }
    return "no error";
}

// Exact comparison is right here because an untouched lot must keep its very values, not close
// ones. A field added to Lot needs a line here, or changes to it go unnoticed.
void expect_same_lot(const Lot& actual, const Lot& expected) {
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.quantity_original, expected.quantity_original);
    EXPECT_EQ(actual.quantity_remaining, expected.quantity_remaining);
    EXPECT_EQ(actual.cost_per_share, expected.cost_per_share);
    EXPECT_EQ(actual.acquired_at.unix_micros(), expected.acquired_at.unix_micros());
    EXPECT_EQ(actual.linked_buy_order_id, expected.linked_buy_order_id);
    EXPECT_EQ(actual.entry_fee_per_share, expected.entry_fee_per_share);
}

class TwoLots : public ::testing::Test {
protected:
    // A: 100 shares at 10.0 (entry fee 0.05 a share), B: 50 at 12.0.
    std::vector<Lot> lots{make_lot("A", 100.0, 10.0, 0, 0.05), make_lot("B", 50.0, 12.0, 5)};
};

TEST_F(TwoLots, SellConsumesOldestFirstAndLeavesInputUntouched) {
    // A deep copy taken before the sell, as the reference for the check at the end.
    const std::vector<Lot> before = lots;
    // 120 shares take all 100 of A and then 20 of the 50 in B.
    const SellResult result = apply_sell(lots, {.quantity = 120.0, .price = 15.0});

    ASSERT_EQ(result.matches.size(), 2u);
    const MatchedSale& a = result.matches[0];
    EXPECT_EQ(a.lot_id, "A");
    EXPECT_EQ(a.buy_price, 10.0);
    EXPECT_EQ(a.sell_price, 15.0);
    EXPECT_EQ(a.quantity, 100.0);
    // 100 * (15 - 10) = 500; the 100 * 0.05 = 5 entry fee is reported apart.
    EXPECT_EQ(a.realized_pnl, 500.0);  // fees are not subtracted
    EXPECT_EQ(a.entry_fee_paid, 5.0);
    EXPECT_EQ(a.acquired_at.unix_micros(), at(0).unix_micros());
    const MatchedSale& b = result.matches[1];
    EXPECT_EQ(b.lot_id, "B");
    EXPECT_EQ(b.quantity, 20.0);
    // 20 * (15 - 12) = 60.
    EXPECT_EQ(b.realized_pnl, 60.0);
    EXPECT_EQ(b.entry_fee_paid, 0.0);
    EXPECT_EQ(b.acquired_at.unix_micros(), at(5).unix_micros());

    // A is used up and drops out of the list. B stays with 50 - 20 = 30, while its original
    // quantity keeps the size of the buy.
    ASSERT_EQ(result.lots.size(), 1u);
    EXPECT_EQ(result.lots[0].id, "B");
    EXPECT_EQ(result.lots[0].quantity_remaining, 30.0);
    EXPECT_EQ(result.lots[0].quantity_original, 50.0);

    ASSERT_EQ(lots.size(), before.size());
    for (std::size_t i = 0; i < lots.size(); ++i) {
        expect_same_lot(lots[i], before[i]);
    }
}

TEST_F(TwoLots, AverageCostAndOpenQuantityIgnoreFees) {
    // (100 * 10 + 50 * 12) / 150 = 1600 / 150. With A's fee of 5 counted in, it would be 10.7.
    EXPECT_EQ(weighted_avg_cost(lots), 10.666666666666666);
    EXPECT_EQ(open_quantity(lots), 150.0);
}

TEST_F(TwoLots, SellingTheOpenTotalEmptiesTheList) {
    // The second quantity is over the open total by no more than the tolerance, so it is accepted,
    // yet the matches still add up to the 150 shares that exist.
    for (double quantity : {150.0, 150.0 + 1e-9}) {
        SCOPED_TRACE(quantity);
        const SellResult result = apply_sell(lots, {.quantity = quantity, .price = 11.0});
        EXPECT_TRUE(result.lots.empty());
        ASSERT_EQ(result.matches.size(), 2u);
        EXPECT_EQ(result.matches[0].quantity + result.matches[1].quantity, 150.0);
    }
}

TEST_F(TwoLots, SellingMoreThanOpenFailsBeforeConsumingAnything) {
    EXPECT_EQ(error_of(lots, 150.5), "Insufficient lot quantity to sell: requested=150.5, available=150.0");
    // An excess of 1e-8 is ten times the tolerance and is refused. The message prints enough
    // digits to show it.
    EXPECT_EQ(error_of(lots, 150.0 + 1e-8),
              "Insufficient lot quantity to sell: requested=150.00000001, available=150.0");
}

TEST_F(TwoLots, ZeroOrNegativeSellMatchesNothing) {
    // Neither value is an error: the sell returns both lots as they were.
    for (double quantity : {0.0, -3.0}) {
        SCOPED_TRACE(quantity);
        const SellResult result = apply_sell(lots, {.quantity = quantity, .price = 11.0});
        EXPECT_TRUE(result.matches.empty());
        ASSERT_EQ(result.lots.size(), 2u);
        expect_same_lot(result.lots[0], lots[0]);
        expect_same_lot(result.lots[1], lots[1]);
    }
}

TEST(Lots, EmptyListSellsNothingAndReportsAnIntegerTotal) {
    const std::vector<Lot> none;
    const SellResult result = apply_sell(none, {.quantity = 0.0, .price = 10.0});
    EXPECT_TRUE(result.lots.empty());
    EXPECT_TRUE(result.matches.empty());
    // With no lots the total prints as "0", while a total summed from lots prints with a decimal,
    // as in "150.0". The message text depends on this difference.
    EXPECT_EQ(error_of(none, 5.0), "Insufficient lot quantity to sell: requested=5.0, available=0");
}

TEST(Lots, ExhaustedAndDustLots) {
    // Z is already empty, N is negative, D holds dust below the tolerance.
    const std::vector<Lot> lots{make_lot("Z", 0.0, 9.0, 0), make_lot("N", -1.0, 9.0, 1),
                                make_lot("D", 5e-10, 9.5, 2), make_lot("C", 10.0, 10.0, 3)};
    const SellResult result = apply_sell(lots, {.quantity = 4.0, .price = 12.0});

    // Z and N are skipped; the dust is matched while more than 1e-9 is left.
    ASSERT_EQ(result.matches.size(), 2u);
    EXPECT_EQ(result.matches[0].lot_id, "D");
    EXPECT_EQ(result.matches[0].quantity, 5e-10);
    EXPECT_EQ(result.matches[1].lot_id, "C");
    // D gave 5e-10 first, so C supplies only the rest of the 4 shares.
    EXPECT_EQ(result.matches[1].quantity, 4.0 - 5e-10);
    ASSERT_EQ(result.lots.size(), 1u);
    EXPECT_EQ(result.lots[0].id, "C");
    EXPECT_EQ(result.lots[0].quantity_remaining, 10.0 - (4.0 - 5e-10));

    // Lots the walk never reached are still dropped when they hold no shares.
    const SellResult untouched = apply_sell(lots, {.quantity = 0.0, .price = 12.0});
    // D goes as well, although its 5e-10 was not sold: a remainder below the tolerance is not kept
    // as a lot.
    ASSERT_EQ(untouched.lots.size(), 1u);
    EXPECT_EQ(untouched.lots[0].id, "C");
}

TEST(Lots, WalkStopsOnceNoMoreThanTheToleranceIsLeft) {
    const std::vector<Lot> lots{make_lot("A", 2.0, 10.0, 0), make_lot("B", 3.0, 11.0, 1)};
    // After A gives its 2 shares about 5e-10 is left to sell, so the walk ends and B gets no tiny
    // match.
    const SellResult result = apply_sell(lots, {.quantity = 2.0 + 5e-10, .price = 12.0});
    ASSERT_EQ(result.matches.size(), 1u);
    EXPECT_EQ(result.matches[0].lot_id, "A");
    ASSERT_EQ(result.lots.size(), 1u);
    EXPECT_EQ(result.lots[0].quantity_remaining, 3.0);
}

TEST(Lots, WalkKeepsTheGivenOrder) {
    // Not sorted by acquisition time: the caller's order is what counts.
    const std::vector<Lot> lots{make_lot("late", 5.0, 20.0, 10), make_lot("early", 5.0, 10.0, 0)};
    const SellResult result = apply_sell(lots, {.quantity = 5.0, .price = 15.0});
    ASSERT_EQ(result.matches.size(), 1u);
    EXPECT_EQ(result.matches[0].lot_id, "late");
    // 5 * (15 - 20) = -25; taking "early" first would have given a gain of 25.
    EXPECT_EQ(result.matches[0].realized_pnl, -25.0);
}

TEST(Lots, RepeatedIdsAreTrackedByPosition) {
    // Both lots share an id, so remaining amounts looked up by id would get mixed up. Selling 7
    // takes 5 from the first and 2 from the second, which leaves 3 at a cost of 12.
    const std::vector<Lot> lots{make_lot("X", 5.0, 10.0, 0), make_lot("X", 5.0, 12.0, 1)};
    const SellResult result = apply_sell(lots, {.quantity = 7.0, .price = 15.0});
    ASSERT_EQ(result.matches.size(), 2u);
    EXPECT_EQ(result.matches[0].quantity, 5.0);
    EXPECT_EQ(result.matches[1].quantity, 2.0);
    ASSERT_EQ(result.lots.size(), 1u);
    EXPECT_EQ(result.lots[0].cost_per_share, 12.0);
    EXPECT_EQ(result.lots[0].quantity_remaining, 3.0);
}

TEST(Lots, BuyAppendsAndReturnsTheAppendedLot) {
    std::vector<Lot> lots{make_lot("old", 1.0, 9.0, 0)};
    int calls = 0;
    // The result refers to an element inside the vector, so it must not be used after a later buy,
    // which may reallocate the storage.
    Lot& lot = apply_buy(lots, {.quantity = 0.5,
                                .price = 101.25,
                                .acquired_at = at(7),
                                .order_id = "ord-1",
                                .id_factory = [&] { return "lot-" + std::to_string(++calls); },
                                .entry_fee_per_share = 0.02});
    // One buy asks the factory for one id; a second call would skip a number.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(lots.size(), 2u);
    EXPECT_EQ(&lot, &lots.back());
    EXPECT_EQ(lot.id, "lot-1");
    EXPECT_EQ(lot.quantity_original, 0.5);
    EXPECT_EQ(lot.quantity_remaining, 0.5);
    EXPECT_EQ(lot.cost_per_share, 101.25);
    EXPECT_EQ(lot.acquired_at.unix_micros(), at(7).unix_micros());
    EXPECT_EQ(lot.linked_buy_order_id, "ord-1");
    EXPECT_EQ(lot.entry_fee_per_share, 0.02);
}

TEST(Lots, BuyRefusesNonPositiveQuantity) {
    std::vector<Lot> lots;
    for (double quantity : {0.0, -2.5}) {
        EXPECT_ERROR(apply_buy(lots, {.quantity = quantity, .price = 10.0, .acquired_at = at(0)}), ValueError,
                     "Invalid lot quantity: " + std::string(quantity == 0.0 ? "0.0" : "-2.5")) << quantity;
    }
    // A refused buy must not leave a half-made lot behind.
    EXPECT_TRUE(lots.empty());
}

TEST(Lots, DefaultIdsAreFreshVersion4Uuids) {
    std::vector<Lot> lots;
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        // The id is copied into the set at once, before the next buy can move the lots. A repeated
        // id would leave the set with fewer than 50 entries.
        ids.insert(apply_buy(lots, {.quantity = 1.0, .price = 10.0, .acquired_at = at(i)}).id);
    }
    EXPECT_EQ(ids.size(), 50u);
    // The fixed 4 is the UUID version digit, and [89ab] holds the variant bits.
    EXPECT_THAT(*ids.begin(),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(lots.front().linked_buy_order_id, std::nullopt);
}

TEST(Lots, AverageCostOfNothingOpenIsZero) {
    EXPECT_EQ(weighted_avg_cost({}), 0.0);
    // A total of exactly 1e-9 still counts as nothing open, so the average is 0 and not 50.
    EXPECT_EQ(weighted_avg_cost({make_lot("dust", 1e-9, 50.0, 0)}), 0.0);
    EXPECT_EQ(open_quantity({}), 0.0);
}

TEST(Lots, ListBuiltByBuysReplaysSellsLikeABacktest) {
    std::vector<Lot> lots;
    apply_buy(lots, {.quantity = 10.0, .price = 100.0, .acquired_at = at(0)});
    apply_buy(lots, {.quantity = 10.0, .price = 110.0, .acquired_at = at(1)});
    SellResult first = apply_sell(lots, {.quantity = 15.0, .price = 120.0});
    // Only the list is moved out; first.matches stays intact for the sum at the end.
    lots = std::move(first.lots);
    EXPECT_EQ(open_quantity(lots), 5.0);
    // The first sell used up the lot at 100 and half of the one at 110, so 5 shares at 110 remain.
    EXPECT_EQ(weighted_avg_cost(lots), 110.0);
    apply_buy(lots, {.quantity = 5.0, .price = 90.0, .acquired_at = at(2)});
    // (5 * 110 + 5 * 90) / 10 = 100.
    EXPECT_EQ(weighted_avg_cost(lots), 100.0);
    const SellResult second = apply_sell(lots, {.quantity = 10.0, .price = 95.0});
    EXPECT_TRUE(second.lots.empty());
    double realized = 0.0;
    for (const MatchedSale& m : first.matches) realized += m.realized_pnl;
    for (const MatchedSale& m : second.matches) realized += m.realized_pnl;
    // The first sell earns 10 * 20 and 5 * 10, the second 5 * -15 and 5 * 5, so the total is 200.
    EXPECT_EQ(realized, 200.0 + 50.0 - 75.0 + 25.0);
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::lots
