// The order desk: market orders, position sizing and signal fills within a
// cycle (the polling road's deferred signals are in polling_road_queue.cpp).
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "norvik/core/cancellation.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/quote_spread.hpp"
#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/execution/engine/order_desk.hpp"
#include "norvik/trader_core/execution/engine/engine_state.hpp"
#include "norvik/trader_core/execution/engine/engine_steps.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/reporters/console_report.hpp"
#include "norvik/trader_core/execution/signal_store.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using norvik::utils::logger::log_line;
using data::data_service::DataOp;

namespace {

ExecutionResult failure(const std::string& error, double price, double slippage) {
    ExecutionResult out = Json::object();
    out["success"] = false;
    out["error"] = error;
    out["execution_price"] = price;
    out["quantity"] = 0;
    out["commission"] = 0.0;
    out["slippage_bps"] = slippage;
    return out;
}

std::optional<double> snapshot_price(const Json& snap) {
    if (!snap.is_object()) return std::nullopt;
    auto truthy = [](const Json& v) { return v.is_number() ? v.get<double>() != 0.0 : false; };
    if (snap.contains("current") && truthy(snap["current"])) return snap["current"].get<double>();
    if (snap.contains("ldcp") && truthy(snap["ldcp"])) return snap["ldcp"].get<double>();
    if (snap.contains("current_price") && snap["current_price"].is_number()) return snap["current_price"].get<double>();
    return std::nullopt;
}

}  // namespace

std::int64_t OrderDesk::position_size_for(double price) {
    const EngineConfig& cfg = *state_.config;
    const double amount = cfg.capital_allocation ? services_.portfolio->get_summary().equity * *cfg.capital_allocation
                                                 : cfg.position_notional;
    return portfolio::fill_model::position_size(amount, price, cfg.min_lot);
}

namespace {

// A fill's price terms: the reference price moved by the slippage for the side.
struct FillTerms {
    portfolio::fill_model::Side kind = portfolio::fill_model::Side::buy;
    double reference = 0.0;
    double price = 0.0;         // the fill price
    double slippage_bps = 0.0;  // signed: negative for a sale
    double slippage_value = 0.0;
};

FillTerms fill_terms(const std::string& side, double reference, double slippage_bps) {
    namespace fill_model = portfolio::fill_model;
    FillTerms terms;
    terms.kind = side == "BUY" ? fill_model::Side::buy : fill_model::Side::sell;
    terms.reference = reference;
    terms.slippage_bps = fill_model::signed_slippage_bps(terms.kind, slippage_bps);
    terms.price = fill_model::fill_price(terms.kind, reference, slippage_bps);
    terms.slippage_value = std::fabs(terms.price - reference);
    return terms;
}

// The price of a market order given none: the service's latest price on the
// bar-close road, else the last seen one, else the company snapshot's; then
// moved to the quote's edge (the synthetic ask for a buy, the bid for a
// sell). None when no price above 0 is found.
std::optional<double> discover_market_price(data::data_service::DataService& service, bool bar_close,
                                            const PriceMap& last_seen, const std::string& symbol,
                                            const std::string& side) {
    std::optional<double> price;
    if (bar_close && service.offers(DataOp::GetLatestPrice)) price = service.get_latest_price(symbol);
    if (!price) price = last_seen.get(symbol);
    if (!price) {
        try {
            if (service.offers(DataOp::GetCompanySnapshot)) price = snapshot_price(service.get_company_snapshot(symbol));
        } catch (const std::exception&) {
            price.reset();
        }
    }
    if (!price || !(*price > 0)) return std::nullopt;
    try {
        Json quote = Json::object();
        quote["price"] = *price;
        if (service.offers(DataOp::GetPrice)) {
            try {
                Json answer = service.get_price(symbol);
                if (answer.is_object()) quote = answer;
            } catch (const std::exception&) {
            }
        }
        const double edge = data::quote_spread::mark_execution_price(quote, side);
        if (edge > 0) price = edge;
    } catch (const std::exception&) {
    }
    return price;
}

// Sizes a market order against the holding and the cash before it: a sale
// beyond the holding is refused (or, shorting, capped by a positive
// holding); a purchase beyond the cash shrinks to the whole lots within
// reach. Gives the refusal, or none with `quantity` sized.
std::optional<ExecutionResult> size_market_order(const EngineConfig& cfg, PortfolioService& portfolio,
                                                 const portfolio::service::PortfolioSummary& before,
                                                 const std::string& side, const FillTerms& terms,
                                                 double position_before, double& quantity) {
    namespace fill_model = portfolio::fill_model;
    const double fees_per_share = cfg.commission_per_share;
    const double fees_pct = cfg.commission_pct_notional;
    if (side == "SELL" && position_before < quantity) {
        if (!cfg.allow_short)
            return failure("Insufficient position: have " + plain_number(position_before) + ", need " +
                               plain_number(quantity),
                           terms.price, terms.slippage_bps);
        // Shorting: a positive holding caps the sale; flat or short sells as asked.
        if (position_before > 0) quantity = std::min(position_before, quantity);
    }
    if (side == "BUY") {
        const double total_cost =
            terms.price * quantity + fill_model::commission(quantity, terms.price, fees_per_share, fees_pct);
        if (total_cost > before.cash) {
            const std::int64_t affordable = portfolio.calculate_affordable_quantity(
                {terms.price, fees_per_share, fees_pct, terms.slippage_bps, before.cash});
            if (affordable <= 0)
                return failure("Insufficient cash: need " + core::format_fixed(total_cost, 2) + ", have " +
                                   core::format_fixed(before.cash, 2),
                               terms.price, terms.slippage_bps);
            // Whole shares within reach; 9.2e18 keeps the conversion defined.
            const double within = std::floor(std::min({quantity, static_cast<double>(affordable), 9.2e18}));
            quantity = static_cast<double>(fill_model::whole_lots(static_cast<std::int64_t>(within), cfg.min_lot));
        }
    }
    return std::nullopt;
}

// A fill as the store took it: the trade, or why it was refused (the
// store's refusal of a figure, or kStoreBusyRefusal when another process's
// write lock kept the store from recording it: the order is not placed, and
// a fill is never tried again later).
struct RecordedFill {
    std::optional<portfolio::service::Trade> trade;
    std::string refusal;
    bool busy = false;
};

RecordedFill record_fill(PortfolioService& store, const portfolio::service::TradeRequest& request) {
    RecordedFill out;
    try {
        out.trade = store.record_trade(request);
    } catch (const ValueError& e) {
        out.refusal = e.what();
    } catch (const std::exception& e) {
        if (!refused_busy(e)) throw;
        out.refusal = std::string(kStoreBusyRefusal);
        out.busy = true;
    }
    return out;
}

// The answer of a market order: `trade` set for a fill, else `error`.
ExecutionResult order_result(bool success, const Json& detail, const FillTerms& terms, double quantity,
                             double commission) {
    ExecutionResult out = Json::object();
    out["success"] = success;
    out[success ? "trade" : "error"] = detail;
    out["execution_price"] = terms.price;
    out["quantity"] = quantity;
    out["commission"] = commission;
    out["slippage_bps"] = terms.slippage_bps;
    return out;
}

}  // namespace

ExecutionResult OrderDesk::execute_order(std::string symbol, std::string side, double quantity,
                                         ExecuteOptions options) {
    const EngineConfig& cfg = *state_.config;
    symbol = core::ascii_upper(std::move(symbol));
    side = core::ascii_upper(std::move(side));
    if (side != "BUY" && side != "SELL") return failure("Invalid side: " + side + ". Must be 'BUY' or 'SELL'", 0.0, 0.0);
    if (!(quantity > 0)) return failure("Invalid quantity: " + plain_number(quantity) + ". Must be > 0", 0.0, 0.0);

    const portfolio::service::PortfolioSummary before = services_.portfolio->get_summary();
    const core::DateTime ts = options.execution_timestamp ? *options.execution_timestamp : state_.now_tz();
    const std::string no_price = "Unable to determine execution price for " + symbol;

    // An explicit price must be a real price; one that is not is refused
    // instead of reaching the portfolio at 0 or below.
    if (options.price && !(std::isfinite(*options.price) && *options.price > 0)) return failure(no_price, 0.0, 0.0);
    std::optional<double> price = options.price;
    if (!price) price = discover_market_price(*services_.data, state_.bar_close, state_.last_seen_price, symbol, side);
    if (!price) return failure(no_price, 0.0, 0.0);

    const FillTerms terms = fill_terms(side, *price, cfg.slippage_bps);
    const double position_before = portfolio::fill_model::held_quantity(before.positions, symbol);
    if (auto refused = size_market_order(cfg, *services_.portfolio, before, side, terms, position_before, quantity))
        return *refused;
    const double commission =
        portfolio::fill_model::commission(quantity, terms.price, cfg.commission_per_share, cfg.commission_pct_notional);

    const RecordedFill fill =
        record_fill(*services_.portfolio, {ts, symbol, side, quantity, terms.price, commission, terms.slippage_bps});
    // A store that was busy gives a refusal like any other, whose reason says
    // why nothing was placed.
    if (!fill.trade) return order_result(false, fill.refusal, terms, quantity, commission);
    const portfolio::service::Trade& trade = *fill.trade;
    state_.last_seen_price.set(symbol, terms.price);
    if (services_.after_fill_commit) services_.after_fill_commit();
    // The file follows off the step (timer, cycle, stop); a killed run
    // restarts from the store, which holds the fill.
    services_.account_dirty = true;

    services_.reports.bus.publish(OrderFilled{.origin = OrderFilled::Origin::market_order,
                             .source = options.source,
                             .timestamp = ts,
                             .symbol = symbol,
                             .side = side,
                             .quantity = quantity,
                             .price = terms.price,
                             .cost = terms.price * quantity,
                             .commission = commission,
                             .slippage_bps = terms.slippage_bps,
                             .slippage_value = terms.slippage_value,
                             .cash_before = before.cash,
                             .position_before = position_before,
                             .realized_pnl = trade.pnl_realized,
                             .trade_id = trade.id > 0 ? std::optional<std::int64_t>(trade.id) : std::nullopt,
                             .store_id = trade.store_id});

    Json payload = serialize_trade(state_, trade);
    payload["source"] = options.source;
    payload["execution_price"] = terms.price;
    payload["price_raw"] = terms.reference;
    payload["slippage_bps"] = terms.slippage_bps;
    payload["slippage_value"] = terms.slippage_value;
    payload["commission"] = commission;
    return order_result(true, payload, terms, quantity, commission);
}


// ---- Signal fills ---------------------------------------------------------------

namespace {

// A rejection's text as a note: lower case, blanks as "_".
std::string rejection_note(std::string_view text) {
    std::string note = core::ascii_lower(text);
    std::replace(note.begin(), note.end(), ' ', '_');
    return note;
}

// A signal's quantity within one cycle: a purchase of at most the requested
// shares the cycle's cash affords (never below one lot), a sale of at most
// the holding (shorting: as requested when flat or short). None, with the
// summary's note, when the signal cannot fill.
std::optional<double> signal_quantity(const EngineConfig& cfg, PortfolioService& portfolio, const FillTerms& terms,
                                      const std::string& symbol, std::int64_t requested,
                                      const std::map<std::string, double>& positions_snapshot, double cash_bucket,
                                      Json& summary) {
    if (terms.kind == portfolio::fill_model::Side::buy) {
        const std::int64_t affordable = portfolio.calculate_affordable_quantity(
            {terms.reference, cfg.commission_per_share, cfg.commission_pct_notional, terms.slippage_bps, cash_bucket});
        if (affordable <= 0) {
            summary["note"] = "insufficient_cash";
            return std::nullopt;
        }
        // Never below one lot: the store's own cash check guards the rest.
        return static_cast<double>(portfolio::fill_model::whole_lots(std::min(affordable, requested), cfg.min_lot));
    }
    const auto held_at = positions_snapshot.find(symbol);
    const double held = held_at == positions_snapshot.end() ? 0.0 : held_at->second;
    if (held <= 0 && !cfg.allow_short) {
        summary["note"] = "no_position_to_sell";
        return std::nullopt;
    }
    return held > 0 ? std::min(held, static_cast<double>(requested)) : static_cast<double>(requested);
}

// The fill's figures in the signal's batch summary.
void record_fill_in_summary(Json& summary, double quantity, const FillTerms& terms, double commission,
                            double realized_pnl) {
    summary["executed_qty"] = detail::quantity_json(quantity);
    summary["execution_price"] = terms.price;
    summary["execution_price_raw"] = terms.reference;
    summary["slippage_bps"] = terms.slippage_bps;
    summary["slippage_value"] = terms.slippage_value;
    summary["commission"] = commission;
    summary["realized_pnl"] = realized_pnl;
}

// The signal fill's trade record: the store's trade with the signal, its
// batch and the fill's price terms.
Json signal_trade_record(Json record, const SignalSnapshot& snapshot, const Json& summary, const FillTerms& terms,
                         double commission) {
    record["bias"] = snapshot.bias;
    record["strategy_signal"] = snapshot.strategy_signal;
    record["vwap"] = snapshot.vwap;
    const auto volume = summary.find("total_volume");
    record["volume"] = volume == summary.end() ? Json(0.0) : *volume;
    const auto window_end = summary.find("window_end");
    record["window_end"] = window_end == summary.end() ? Json() : *window_end;
    record["commission"] = commission;
    record["slippage_bps"] = terms.slippage_bps;
    record["slippage_value"] = terms.slippage_value;
    record["price_raw"] = terms.reference;
    record["price_executed"] = terms.price;
    return record;
}

// Moves the cycle's own books (the symbol's holding, the cash bucket) by the
// signal fill `request` the store recorded as `trade`; gives the fill's
// event, with the books before and after it.
OrderFilled book_signal_fill(std::map<std::string, double>& positions, double& cash_bucket,
                             const portfolio::service::TradeRequest& request, const portfolio::service::Trade& trade,
                             const FillTerms& terms) {
    const std::string& symbol = request.symbol;
    const double cost = request.quantity * request.price;
    const double position_before = positions.count(symbol) ? positions[symbol] : 0.0;
    const double cash_before = cash_bucket;
    if (request.side == "BUY") {
        positions[symbol] = position_before + request.quantity;
        cash_bucket = std::max(0.0, cash_before - cost - request.fees);
    } else {
        positions[symbol] = position_before - request.quantity;
        cash_bucket = cash_before + cost - request.fees;
    }
    return OrderFilled{.origin = OrderFilled::Origin::signal,
                       .timestamp = request.ts,
                       .symbol = symbol,
                       .side = request.side,
                       .quantity = request.quantity,
                       .price = request.price,
                       .cost = cost,
                       .commission = request.fees,
                       .slippage_bps = terms.slippage_bps,
                       .slippage_value = terms.slippage_value,
                       .cash_before = cash_before,
                       .position_before = position_before,
                       .cash_after = cash_bucket,
                       .position_after = positions[symbol],
                       .realized_pnl = trade.pnl_realized,
                       .trade_id = trade.id > 0 ? std::optional<std::int64_t>(trade.id) : std::nullopt,
                       .store_id = trade.store_id};
}

}  // namespace

SignalExecutionResult OrderDesk::execute_signal(SignalSnapshot& snapshot, Json summary,
                                                 const core::DateTime& cycle_end,
                                                 std::map<std::string, double>& positions_snapshot,
                                                 double& cash_bucket) {
    const EngineConfig& cfg = *state_.config;
    const std::string symbol = snapshot.symbol;
    const std::string side = snapshot.side.value_or("");
    summary["execution_side"] = side.empty() ? "HOLD" : side;
    auto empty = [&summary]() {
        SignalExecutionResult out;
        out.summary = std::move(summary);
        return out;
    };
    if (side != "BUY" && side != "SELL") {
        summary["note"] = "no_signal";
        return empty();
    }

    const FillTerms terms = fill_terms(side, snapshot.signal_price, cfg.slippage_bps);
    const std::int64_t requested = snapshot.target_qty > 1 ? snapshot.target_qty : 1;
    summary["requested_qty"] = requested;
    const std::optional<double> sized =
        signal_quantity(cfg, *services_.portfolio, terms, symbol, requested, positions_snapshot, cash_bucket, summary);
    if (!sized) return empty();
    const double quantity = *sized;

    const double commission =
        portfolio::fill_model::commission(quantity, terms.price, cfg.commission_per_share, cfg.commission_pct_notional);
    const portfolio::service::TradeRequest request{
        cycle_end, symbol, side, quantity, terms.price, commission, terms.slippage_bps};
    const RecordedFill fill = record_fill(*services_.portfolio, request);
    if (!fill.trade) {
        summary["note"] = fill.busy ? std::string("store_busy") : rejection_note(fill.refusal);
        if (fill.busy) log_line("❌ " + side + " " + plain_number(quantity) + " " + symbol + ": " + fill.refusal);
        services_.reports.bus.publish(OrderRejected{symbol, side, fill.refusal});
        return empty();
    }
    const portfolio::service::Trade& trade = *fill.trade;

    services_.account_dirty = true;
    const OrderFilled filled = book_signal_fill(positions_snapshot, cash_bucket, request, trade, terms);
    record_fill_in_summary(summary, quantity, terms, commission, trade.pnl_realized);
    snapshot.executed_at = cycle_end;
    Json record = signal_trade_record(serialize_trade(state_, trade), snapshot, summary, terms, commission);
    services_.reports.bus.publish(filled);

    SignalExecutionResult out;
    out.summary = std::move(summary);
    out.trade = std::move(record);
    out.commission = commission;
    out.slippage_bps = terms.slippage_bps;
    return out;
}

}  // namespace norvik::trader_core::execution::cycle_engine
