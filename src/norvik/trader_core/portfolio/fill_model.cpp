#include "norvik/trader_core/portfolio/fill_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "norvik/core/ascii.hpp"
#include "norvik/core/errors.hpp"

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
    return quantity * per_share + std::fabs(price * quantity) * pct_notional;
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

void check_funds(Side side, double quantity, double price, double fees, const Funds& funds) {
    if (side == Side::buy && quantity * price + fees > funds.cash + kCashTolerance) {
        throw ValueError("Insufficient cash");
    }
    if (side == Side::sell && !funds.allow_short && quantity > std::max(funds.held, 0.0) + kQuantityEpsilon) {
        throw ValueError("Insufficient position");
    }
}

}  // namespace norvik::trader_core::portfolio::fill_model
