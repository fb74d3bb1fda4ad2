/*
 * Simulates filling one market order: execute_market_order picks a base price from the quote,
 * calculate_execution_price shifts it against the trader and rounds it, and the order value and
 * total follow from that rounded price. The latency is drawn last, so a call that fails earlier
 * takes nothing from the random source. Bad input ends in a ValueError or TypeError, with the
 * missing-price check coming before the side check.
 */
#include "norvik/utils/execution.hpp"

#include <optional>
#include <string>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/currency.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::utils::execution {
namespace {

using core::json::Json;

// Classifies a side by its ASCII lower-case form: true for "buy", false for
// "sell", none for anything else.
std::optional<bool> side_is_buy(std::string_view side) {
    const std::string lower = core::ascii_lower(side);
    if (lower == "buy") {
        return true;
    }
    if (lower == "sell") {
        return false;
    }
    return std::nullopt;
}

bool require_side_is_buy(std::string_view side) {
    const auto buy = side_is_buy(side);
    if (!buy) {
        throw ValueError("Invalid side: " + std::string(side) + ". Must be 'buy' or 'sell'");
    }
    return *buy;
}

// Absent, null, zero, false and empty text: the quote side has no price.
bool has_no_price(const Json* value) {
    if (value == nullptr || value->is_null()) {
        return true;
    }
    if (value->is_boolean()) {
        return !value->get<bool>();
    }
    if (value->is_number()) {
        return value->get<double>() == 0.0;
    }
    if (value->is_string()) {
        return value->get_ref<const std::string&>().empty();
    }
    // Arrays and objects count as a price here, so they block the fallback to last_price and end
    // in number_from's TypeError.
    return false;
}

// The pointer aims into quote, so it is valid only while that object lives unchanged. Null means
// the key is absent; a JSON null comes back as a non-null pointer.
const Json* find_value(const Json& quote, const char* key) {
    const auto it = quote.find(key);
    return it == quote.end() ? nullptr : &*it;
}

double number_from(const Json& base_price) {
    if (base_price.is_boolean()) {
        return base_price.get<bool>() ? 1.0 : 0.0;
    }
    if (!base_price.is_number()) {
        throw TypeError(std::string("base price must be a number, not ") + base_price.type_name());
    }
    return base_price.get<double>();
}

}  // namespace

double calculate_execution_price(double base_price, std::string_view side, double slippage_pct,
                                 double spread_pct) {
    // With 0.001 for each fraction the adjustment is 0.002: a base of 100 gives 100.2 for a buy
    // and 99.8 for a sell.
    const double total_adjustment = slippage_pct + spread_pct;
    const double price = require_side_is_buy(side) ? base_price * (1 + total_adjustment)
                                                   : base_price * (1 - total_adjustment);
    return currency::format_price(price);
}

double simulate_execution_delay(std::int64_t min_ms, std::int64_t max_ms, uid_mint::RandomSource& random) {
    if (min_ms > max_ms) {
        throw ValueError("empty delay range: min_ms " + std::to_string(min_ms) + " is above max_ms " +
                         std::to_string(max_ms));
    }
    return static_cast<double>(random.uniform_int(min_ms, max_ms)) / 1000.0;
}

double calculate_commission(double /*order_value*/, double commission_per_trade) {
    return currency::format_pkr(commission_per_trade);
}

SimulatedFill execute_market_order(const Json& quote, std::string_view side, std::int64_t qty, double slippage_pct,
                                   double commission_per_trade,
                                   std::pair<std::int64_t, std::int64_t> execution_delay_ms, uid_mint::RandomSource& random) {
    if (!quote.is_object()) {
        throw TypeError(std::string("a quote must be a key/value map, not ") + quote.type_name());
    }
    // An unknown side is read as a sell for now, so a quote with no price fails first;
    // require_side_is_buy rejects the side below.
    const bool buy_side = side_is_buy(side).value_or(false);
    const Json* base = find_value(quote, buy_side ? "ask" : "bid");
    if (has_no_price(base)) {
        base = find_value(quote, "last_price");
    }
    // Only null and absence are refused for last_price: false goes on as 0.0, and empty text
    // passes here to fail in number_from.
    if (base == nullptr || base->is_null()) {
        throw ValueError("Quote must contain 'last_price', 'bid', or 'ask'");
    }
    // The side is checked before the base price is used as a number.
    require_side_is_buy(side);

    const double execution_price = calculate_execution_price(number_from(*base), side, slippage_pct);
    const double order_value = execution_price * static_cast<double>(qty);
    const double commission = calculate_commission(order_value, commission_per_trade);
    // Ten shares bought at 100.2 with a commission of 5 cost 1007; ten sold at 99.8 bring 993.
    // Rounding waits until the result is built.
    const double total_cost = buy_side ? order_value + commission : order_value - commission;
    const double delay = simulate_execution_delay(execution_delay_ms.first, execution_delay_ms.second, random);
    return SimulatedFill{
        .execution_price = execution_price,
        .slippage_applied = slippage_pct,
        .commission = commission,
        .total_cost = currency::format_pkr(total_cost),
        .execution_delay = delay,
        .base_price = *base,
        .order_value = currency::format_pkr(order_value),
    };
}

}  // namespace norvik::utils::execution
