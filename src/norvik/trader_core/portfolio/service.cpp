/*
 * Supplies the default behaviour of a portfolio service, the scope guard for write occasions, and
 * the arithmetic that turns a fill into cash, realised gain and a new holding. Most defaults
 * throw, so a service that overrides little fails loudly when asked for more; a few answer none or
 * do nothing. The fill arithmetic keeps no state: apply_fill takes the old holding and returns the
 * effect, and open_or_add serves it both for plain additions and for the remainder of a fill that
 * crosses zero. Valuation works row by row, adding to totals that the caller owns.
 */
#include "norvik/trader_core/portfolio/service.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::portfolio::service {

using core::json::Json;

namespace {

// Being noreturn, this lets defaults with a return type consist of this call alone, with no dummy
// value to return. The operation name ends up in the error text, so it must match the method that
// calls it.
[[noreturn]] void not_offered(const char* operation) {
    throw AttributeError(std::string("'PortfolioService' object has no attribute '") + operation + "'");
}

}  // namespace

InvalidFigureError::InvalidFigureError(const std::string& message) : ValueError(message) {}
InvalidFigureError::~InvalidFigureError() = default;

// Anchors the interface's vtable and type information in this library.
PortfolioService::~PortfolioService() = default;

std::shared_ptr<PortfolioService> PortfolioService::open(PortfolioServiceOptions options) {
    return detail::open_sqlite_store(std::move(options));
}

PortfolioSummary PortfolioService::get_summary(const PriceMap&) { not_offered("get_summary"); }
Trade PortfolioService::record_trade(const TradeRequest&) { not_offered("record_trade"); }
std::int64_t PortfolioService::calculate_affordable_quantity(const AffordabilityQuery&) {
    not_offered("calculate_affordable_quantity");
}
void PortfolioService::revalue_and_snapshot(const core::DateTime&, const PriceMap&) {
    not_offered("revalue_and_snapshot");
}
bool PortfolioService::buy(const std::string&, double, double, const BackendExecution&) { not_offered("buy"); }
bool PortfolioService::sell(const std::string&, double, double, const BackendExecution&) { not_offered("sell"); }
std::optional<core::DateTime> PortfolioService::last_execution_time() { not_offered("last_execution_time"); }
void PortfolioService::overwrite_cash(double) { not_offered("overwrite_cash"); }
void PortfolioService::apply_cash_adjustment(double) { not_offered("apply_cash_adjustment"); }
// The call is virtual, so a service that overrides only overwrite_cash also gets a working
// settle_cash; without that override this throws and names overwrite_cash. The time is dropped,
// which is why cash_as_of answers none by default.
void PortfolioService::settle_cash(double new_cash, const core::DateTime&) { overwrite_cash(new_cash); }
std::optional<core::DateTime> PortfolioService::cash_as_of() { return std::nullopt; }
double PortfolioService::initial_cash() { not_offered("initial_cash"); }
void PortfolioService::reset_cash(double) { not_offered("reset_cash"); }
void PortfolioService::restate_capital(double, double) { not_offered("restate_capital"); }
std::optional<std::string> PortfolioService::log_taken_in_at_open() { return std::nullopt; }
std::int64_t PortfolioService::trade_count() { not_offered("trade_count"); }
std::optional<Position> PortfolioService::get_position(const std::string&) { not_offered("get_position"); }
void PortfolioService::upsert_positions(const std::vector<Position>&) { not_offered("upsert_positions"); }
MetricsSnapshot PortfolioService::metrics_snapshot(const PriceMap&, std::size_t) { not_offered("metrics_snapshot"); }
std::vector<StoredEquityPoint> PortfolioService::stored_equity_points(std::int64_t, std::size_t) {
    not_offered("stored_equity_points");
}
std::int64_t PortfolioService::last_stored_equity_point_id() { not_offered("last_stored_equity_point_id"); }
void PortfolioService::mark_account_saved(std::int64_t, const std::string&) { not_offered("mark_account_saved"); }
bool PortfolioService::has_trades_after_account_save() { not_offered("has_trades_after_account_save"); }
std::optional<std::string> PortfolioService::account_save_mark() { return std::nullopt; }
std::int64_t PortfolioService::last_trade_id() { not_offered("last_trade_id"); }
void PortfolioService::mark_trade_reported(std::int64_t) { not_offered("mark_trade_reported"); }
std::vector<Trade> PortfolioService::unreported_trades(std::size_t) { not_offered("unreported_trades"); }
std::string PortfolioService::store_id() { not_offered("store_id"); }
std::shared_ptr<client::PortfolioSyncSession> PortfolioService::api_client() { not_offered("api_client"); }
std::optional<std::string> PortfolioService::bot_id() { not_offered("bot_id"); }
// The 0 returned here is what WriteOccasion later hands to end_write_occasion, so the pair stays
// harmless for a service without occasions.
std::uint64_t PortfolioService::begin_write_occasion(std::optional<core::Duration>) { return 0; }
void PortfolioService::end_write_occasion(std::uint64_t) noexcept {}

WriteOccasion::WriteOccasion(std::shared_ptr<PortfolioService> service, std::optional<core::Duration> max_wait)
    : service_(std::move(service)) {
    // If this throws, the destructor does not run, so no end is sent for an occasion that never
    // began.
    if (service_) id_ = service_->begin_write_occasion(max_wait);
}

// Members are destroyed after this body, so the service is still alive during the call even when
// this object holds its last reference.
WriteOccasion::~WriteOccasion() {
    if (service_) service_->end_write_occasion(id_);
}

// store_id is not part of the row; code that must tell trades of two stores apart has to read it
// from the Trade itself.
Json Trade::to_json() const {
    Json row = Json::object();
    row["id"] = id;
    row["ts"] = ts.isoformat();
    row["symbol"] = symbol;
    row["side"] = side;
    row["quantity"] = detail::quantity_json(quantity);
    row["price"] = price;
    row["cost"] = cost;
    row["fees"] = fees;
    row["slippage_bps"] = slippage_bps;
    row["pnl_realized"] = pnl_realized;
    row["source"] = source;
    return row;
}

namespace detail {

namespace {

// Adds to (or opens) a holding in the direction of the fill.
FillEffect open_or_add(const Holding& holding, bool is_buy, double quantity, double price, double fees) {
    FillEffect effect;
    const double held = std::fabs(holding.qty);
    const double total = held + quantity;
    if (is_buy) {
        effect.cash_delta = -(quantity * price + fees);
        effect.after = {total, (held * holding.avg + quantity * price + fees) / total};
    } else {
        effect.cash_delta = quantity * price - fees;
        effect.after = {-total, (held * holding.avg + quantity * price - fees) / total};
    }
    return effect;
}

}  // namespace

Json quantity_json(double quantity) {
    // The bound is 2^53, below which whole doubles are held exactly and fit the 64-bit integer;
    // casting a value too large for it would be undefined. NaN and infinities fall through to the
    // real form. So 10.0 becomes 10 and 0.5 stays 0.5.
    if (std::isfinite(quantity) && std::trunc(quantity) == quantity && std::fabs(quantity) < 9007199254740992.0) {
        return Json(static_cast<std::int64_t>(quantity));
    }
    return Json(quantity);
}

// Missing, non-finite, zero and negative prices all come back as none, so a caller needs only one
// fallback path.
std::optional<double> usable_price(const PriceMap& prices, const std::string& symbol) {
    const std::optional<double> price = prices.get(symbol);
    if (price && std::isfinite(*price) && *price > 0.0) return price;
    return std::nullopt;
}

// Adds to positions_value and unrealized without resetting them, so the caller starts both at 0
// and calls this once per holding. Signs follow qty: a short of -10 at 100 marked 90 has market
// value -900 and a gain of (90 - 100) * -10 = 100.
void append_position_row(PortfolioSummary& summary, const std::string& symbol, double qty, double avg,
                         const std::optional<double>& mark, double& positions_value, double& unrealized) {
    // Without a mark the row is valued at cost, so its unrealised gain is 0; the null last_price
    // is what tells this apart from a mark equal to the average.
    const double valued_at = mark.value_or(avg);
    const double market_value = qty * valued_at;
    const double pnl = (valued_at - avg) * qty;
    Json row = Json::object();
    row["symbol"] = symbol;
    row["qty"] = quantity_json(qty);
    row["avg_cost"] = avg;
    row["last_price"] = mark ? Json(*mark) : Json(nullptr);
    row["market_value"] = market_value;
    row["unrealized_pnl"] = pnl;
    summary.positions.push_back(std::move(row));
    positions_value += market_value;
    unrealized += pnl;
}

// Example of a crossing fill: long 10 at 100, sell 15 at 110, fee 3. The closing 10 carry fee 2,
// bring cash 1098 and realise 98; the other 5 carry fee 1, bring cash 549 and open a short of -5
// at 549 / 5 = 109.8. Total cash is 1647, the same as 15 * 110 - 3.
FillEffect apply_fill(const Holding& holding, bool is_buy, double quantity, double price, double fees) {
    // Flat is tested separately because a quantity of 0 is not above 0: a buy from flat would
    // otherwise be treated as covering a short.
    const bool flat = holding.qty == 0.0;
    const bool same_direction = (holding.qty > 0.0) == is_buy;
    if (flat || same_direction) return open_or_add(holding, is_buy, quantity, price, fees);

    // Closing first; what is left over opens the other side.
    const double held = std::fabs(holding.qty);
    const double closing = std::min(quantity, held);
    double rest = quantity - closing;
    // A remainder this small is rounding noise; dropping it avoids opening a dust position on the
    // other side, and the closing part then bears the whole fee.
    if (rest <= fill_model::kQuantityEpsilon) rest = 0.0;
    const double closing_fees = rest == 0.0 ? fees : fees * (closing / quantity);
    // Taken by subtraction so that the two shares add up to the fee charged.
    const double opening_fees = fees - closing_fees;

    FillEffect effect;
    if (is_buy) {  // covering a short
        effect.cash_delta = -(closing * price + closing_fees);
        // The average of a short is its net proceeds per share, so the gain is those proceeds less
        // the cost of buying back. Covering 4 of a short at 100 for 90 with fee 2 realises 400 -
        // 360 - 2 = 38.
        effect.realized = closing * holding.avg - closing * price - closing_fees;
        effect.after = {holding.qty + closing, holding.avg};
    } else {  // selling a long
        effect.cash_delta = closing * price - closing_fees;
        effect.realized = closing * price - closing_fees - closing * holding.avg;
        effect.after = {holding.qty - closing, holding.avg};
    }
    // std::min returns one of its inputs unchanged, so a full close compares exactly equal; the
    // tolerance catches a partial close that leaves only rounding residue. Resetting the whole
    // holding also discards the old average, so it cannot leak into a later position.
    if (closing == held || std::fabs(effect.after.qty) <= fill_model::kQuantityEpsilon) effect.after = {};
    if (rest > 0.0) {
        const FillEffect opened = open_or_add(Holding{}, is_buy, rest, price, opening_fees);
        // Cash adds up over both parts, while the holding is replaced by the newly opened one; the
        // realised figure stays that of the closing part.
        effect.cash_delta += opened.cash_delta;
        effect.after = opened.after;
    }
    return effect;
}

StoreLocation parse_db_url(const std::string& db_url) {
    static constexpr std::string_view kPrefix = "sqlite:///";
    if (db_url == ":memory:") return {true, ":memory:"};
    if (db_url.size() > kPrefix.size() && db_url.compare(0, kPrefix.size(), kPrefix) == 0) {
        std::string path = db_url.substr(kPrefix.size());
        if (path == ":memory:") return {true, ":memory:"};
        // SQLite reads a name starting with "file:" as a URI when URI names
        // are on (Debian builds them on); a "./" in front keeps it a path.
        if (path.rfind("file:", 0) == 0) path = "./" + path;
        return {false, std::move(path)};
    }
    throw ValueError("Unsupported db_url: " + db_url);
}

}  // namespace detail

}  // namespace norvik::trader_core::portfolio::service
