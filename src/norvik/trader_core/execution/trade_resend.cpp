/*
 * Finds the backend relay among the engine's sinks, reads the unacknowledged trades from the
 * portfolio store and passes each to the relay's report_trade() as a message and a JSON context.
 * Nothing is marked as reported here: that is left to the relay's acknowledgement callback, so it
 * has to be set before this runs. No state is kept between calls.
 */
#include "norvik/trader_core/execution/trade_resend.hpp"

#include <string>

#include "norvik/core/number_text.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::trade_resend {

namespace {

using telemetry::BackendRelayTelemetry;
using telemetry::Json;

// Looks one level deep and takes the first match; a composite inside a composite is not searched.
// A null sink fails both casts and gives null.
std::shared_ptr<BackendRelayTelemetry> relay_in(const std::shared_ptr<telemetry::TelemetrySink>& sink) {
    if (auto relay = std::dynamic_pointer_cast<BackendRelayTelemetry>(sink)) return relay;
    if (auto composite = std::dynamic_pointer_cast<telemetry::CompositeTelemetry>(sink)) {
        for (const auto& each : composite->sinks())
            if (auto relay = std::dynamic_pointer_cast<BackendRelayTelemetry>(each)) return relay;
    }
    return nullptr;
}

// The trade log line's context and message of a stored trade.
Json context_of(const portfolio::service::Trade& trade) {
    Json context = Json::object();
    context["trade_id"] = trade.id;
    // As the first report carried it (or not), or the backend would take the
    // trade for another one.
    if (trade.store_id) context["store_id"] = *trade.store_id;
    context["timestamp"] = trade.ts.isoformat();
    context["symbol"] = trade.symbol;
    context["side"] = trade.side;
    context["quantity"] = trade.quantity;
    context["price"] = trade.price;
    context["cost"] = trade.cost;
    context["commission"] = trade.fees;
    context["resent"] = true;
    return context;
}

}  // namespace

std::size_t resend_unreported_trades(const std::shared_ptr<portfolio::service::PortfolioService>& store,
                                     const std::shared_ptr<telemetry::TelemetrySink>& telemetry) {
    const std::shared_ptr<BackendRelayTelemetry> relay = relay_in(telemetry);
    if (!relay || !store) return 0;
    std::vector<portfolio::service::Trade> trades;
    try {
        // The limit equals the relay's queue capacity, so one batch fits an empty queue.
        trades = store->unreported_trades(BackendRelayTelemetry::kTradeQueueLimit);
    } catch (const std::exception& e) {
        norvik::utils::logger::log_line(std::string("Could not list the trades to report again: ") + e.what());
        return 0;
    }
    for (const portfolio::service::Trade& trade : trades) {
        // The message is for reading, such as "buy 10.0 ABC @ 12.50"; the context keeps the price
        // unrounded.
        relay->report_trade("info",
                            trade.side + " " + core::repr_double(trade.quantity) + " " + trade.symbol + " @ " +
                                core::format_fixed(trade.price, 2),
                            context_of(trade));
    }
    if (!trades.empty()) {
        norvik::utils::logger::log_line("Reporting " + std::to_string(trades.size()) +
                                        " trade(s) the backend has not acknowledged");
    }
    // Counts trades handed over, not trades the backend has accepted.
    return trades.size();
}

}  // namespace norvik::trader_core::execution::trade_resend
