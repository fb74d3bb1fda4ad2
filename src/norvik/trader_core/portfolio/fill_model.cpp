#include "norvik/trader_core/portfolio/fill_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "norvik/core/ascii.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/fees.hpp"

namespace norvik::trader_core::portfolio::fill_model {

namespace {

// The largest share count that converts to int64 exactly enough.
constexpr double kShareCeiling = 9.2e18;

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

void require_finite(double value, const char* message) {
    if (!std::isfinite(value)) throw ValueError(message);
}

void require_positive(double value, const char* message) {
    if (!finite_positive(value)) throw ValueError(message);
}

// A non-negative share count as int64: NaN is 0, beyond the range is clamped.
std::int64_t whole_shares(double shares) {
    if (!(shares > 0.0)) return 0;
    if (shares >= kShareCeiling) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(shares);
}

// Whole lots a buy can hold, from the closed form of the cost: the share of
// the notional and the per-share part make a price per share; the CDC fee
// adds its floor (while the floor binds) or its rate (beyond it). Only a
// starting point: rounding may leave it a lot off either way, and the
// search checks it against the cost itself.
double estimated_lots(const LotQuery& q, double lot) {
    const FeeSchedule& f = q.fees;
    const double rate = f.detailed ? f.commission_rate.value_or(0.0) : f.pct_notional;
    const double per_share = q.price * (1.0 + rate) + f.per_share;
    double shares = q.cash / per_share;
    if (f.detailed && f.cdc_transaction_fee) {
        shares = std::min((q.cash - fees::CDC_TRANSACTION_FEE_FLOOR) / per_share,
                          q.cash / (per_share + q.price * fees::CDC_TRANSACTION_FEE_RATE));
    }
    return std::floor(shares / lot);
}

// The largest i in [0, n] with fits(i), for fits true up to some i and false
// beyond (fits(0) is taken as true and never asked), from a guess: steps of
// 1, 2, 4, ... away from the guess until the answer is bracketed, then
// halving. A guess one off costs two or three calls.
template <class Fits>
std::int64_t last_fitting(std::int64_t n, std::int64_t guess, const Fits& fits) {
    std::int64_t lo = std::clamp<std::int64_t>(guess, 0, n);
    std::int64_t hi = n + 1;  // the first index known not to fit (n + 1: none known)
    std::int64_t step = 1;
    if (lo == 0 || fits(lo)) {
        while (lo < n) {
            const std::int64_t next = lo + std::min(step, n - lo);
            if (!fits(next)) {
                hi = next;
                break;
            }
            lo = next;
            step = step > n / 2 ? n : step * 2;
        }
        if (lo == n) return n;
    } else {
        hi = lo;
        for (;;) {
            const std::int64_t next = hi - std::min(step, hi);
            if (next == 0 || fits(next)) {
                lo = next;
                break;
            }
            hi = next;
            step = step > n / 2 ? n : step * 2;
        }
    }
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (fits(mid) ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

std::optional<Side> side_from_text(std::string_view text) {
    if (text == "BUY") return Side::buy;
    if (text == "SELL") return Side::sell;
    return std::nullopt;
}

const char* side_text(Side side) { return side == Side::buy ? "BUY" : "SELL"; }

double signed_slippage_bps(Side side, double slippage_bps) {
    return side == Side::buy ? slippage_bps : -slippage_bps;
}

double fill_price(Side side, double reference, double slippage_bps) {
    return reference * (1 + signed_slippage_bps(side, slippage_bps) / 10000.0);
}

double commission(double quantity, double price, double per_share, double pct_notional) {
    return order_commission(FeeSchedule{.per_share = per_share, .pct_notional = pct_notional}, quantity,
                            price * quantity);
}

double order_commission(const FeeSchedule& schedule, double quantity, double value) {
    double rate = schedule.pct_notional;
    if (schedule.detailed) {
        if (!schedule.commission_rate) {
            throw ValueError("commission_rate must be set when enable_detailed_fees is true");
        }
        rate = *schedule.commission_rate;
    }
    return quantity * schedule.per_share + fees::calc_commission(std::fabs(value), rate);
}

double order_cdc_fee(const FeeSchedule& schedule, double value) {
    if (!schedule.detailed || !schedule.cdc_transaction_fee) return 0.0;
    return fees::calc_cdc_transaction_fee(std::fabs(value), false).first;
}

OrderFees order_fees(const FeeSchedule& schedule, double quantity, double value) {
    return {order_commission(schedule, quantity, value), order_cdc_fee(schedule, value)};
}

std::int64_t largest_affordable_lots(const LotQuery& q) {
    const auto fits = [&](std::int64_t shares) {
        const double quantity = static_cast<double>(shares);
        const double value = quantity * q.price;
        const OrderFees fees = order_fees(q.fees, quantity, value);
        return value + fees.commission + fees.cdc <= q.cash;
    };
    if (q.wanted <= 0) return 0;
    if (fits(q.wanted)) return q.wanted;
    const std::int64_t lot = std::max<std::int64_t>(1, q.lot);
    const std::int64_t most = (q.wanted - 1) / lot;  // whole lots below `wanted`
    if (most == 0) return 0;
    const double guess = estimated_lots(q, static_cast<double>(lot));
    const std::int64_t start = guess > 0.0 ? whole_shares(std::min(guess, static_cast<double>(most))) : 0;
    return last_fitting(most, start, [&](std::int64_t lots) { return fits(lots * lot); }) * lot;
}

std::int64_t whole_lots(std::int64_t shares, std::int64_t min_lot) {
    const std::int64_t lot = std::max<std::int64_t>(1, min_lot);
    return std::max(lot, (shares / lot) * lot);
}

std::int64_t position_size(double amount, double price, std::int64_t min_lot) {
    const double q = std::floor(amount / std::max(price, 1e-6));
    return whole_lots(std::isfinite(q) ? static_cast<std::int64_t>(std::clamp(q, 0.0, kShareCeiling)) : 0, min_lot);
}

std::int64_t affordable_quantity(const Affordability& q) {
    const double per_share =
        q.price * (1.0 + std::max(q.slippage_bps, 0.0) / 10'000.0) * (1.0 + q.fees_pct_notional) + q.fees_per_share;
    if (!finite_positive(q.price) || !finite_positive(per_share) || !finite_positive(q.available_cash)) return 0;
    return whole_shares(std::floor((q.available_cash - kCashTolerance) / per_share));
}

Side validate_trade(const TradeFields& trade) {
    const std::optional<Side> side = side_from_text(core::ascii_upper(trade.side));
    if (!side) throw ValueError("Invalid side");
    if (trade.symbol.empty()) throw ValueError("Invalid symbol");
    require_positive(trade.quantity, "Invalid quantity");
    require_positive(trade.price, "Invalid price");
    if (!std::isfinite(trade.fees) || trade.fees < 0.0) throw ValueError("Invalid fees");
    require_finite(trade.slippage_bps, "Invalid slippage");
    return *side;
}

double held_quantity(const nlohmann::ordered_json& positions, std::string_view symbol) {
    if (!positions.is_array()) return 0.0;
    for (const nlohmann::ordered_json& row : positions) {
        if (!row.is_object()) continue;
        const auto name = row.find("symbol");
        if (name == row.end() || !name->is_string()) continue;
        if (!core::iequals_ascii(name->get_ref<const std::string&>(), symbol)) continue;
        const auto qty = row.find("qty");
        return qty != row.end() && qty->is_number() ? qty->get<double>() : 0.0;
    }
    return 0.0;
}

void check_funds(Side side, double quantity, double price, double fees, const Funds& funds) {
    if (side == Side::buy && quantity * price + fees > funds.cash + kCashTolerance) {
        throw ValueError("Insufficient cash");
    }
    if (side == Side::sell && !funds.allow_short && quantity > std::max(funds.held, 0.0) + kQuantityEpsilon) {
        throw ValueError("Insufficient position");
    }
}

}  // namespace norvik::trader_core::portfolio::fill_model
