/*
 * Rounds prices and amounts to two decimals through one shared half-even helper, keeping no state.
 */
#include "norvik/utils/currency.hpp"

#include "norvik/core/number_text.hpp"

namespace norvik::utils::currency {

double format_price(double price) {
    return core::round_half_even(price, 2);
}

double format_pkr(double amount) {
    return core::round_half_even(amount, 2);
}

}  // namespace norvik::utils::currency
