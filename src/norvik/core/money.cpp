/*
 * Builds the refusal text for an overlarge share price, without comparing the price itself.
 */
#include "norvik/core/money.hpp"

#include "norvik/core/number_text.hpp"

namespace norvik::core {

// Round-trip digits keep a price of 10000000.001 visibly above the bound; fewer decimals could
// hide the excess.
std::string above_share_price_bound(std::string_view field, double price) {
    return std::string(field) + " " + repr_double(price) + " is above the bound of " +
           format_thousands(kMaxSharePrice, 0) + " a share";
}

}  // namespace norvik::core
