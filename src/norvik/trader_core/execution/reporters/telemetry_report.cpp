// The telemetry reporter.
#include "norvik/trader_core/execution/reporters/telemetry_report.hpp"

#include <algorithm>

#include "norvik/client.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"
#include "norvik/trader_core/execution/engine/engine_detail.hpp"
#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using core::json::Json;
using norvik::utils::logger::log_line;

// All required figures are checked before anything leaves, so an incomplete payload throws with
// neither the sink nor the backend having received a part of it.
void TelemetryReport::publish_cycle(const core::DateTime& ts, const portfolio::metrics::PortfolioMetricsPayload& payload,
                                    const data::data_service::PriceMap& prices, const Json& trades,
                                    const Json& batches, double total_fees, double avg_slippage_bps,
                                    const Json& recent_trades) const {
    auto required = [](const std::optional<double>& value, const char* key) {
        if (!value) throw KeyError(std::string("'") + key + "'");
        return *value;
    };
    const double equity = required(payload.equity, "equity");
    const double cash = required(payload.cash, "cash");
    const double positions_value = required(payload.positions_value, "positions_value");
    // Both are dereferenced further down, in the report and again in the backend update, and rely
    // on these checks.
    if (!payload.metrics) throw KeyError("'metrics'");
    if (!payload.positions) throw KeyError("'positions'");
    // Anything but a filled array becomes an empty array, so the report and the backend update
    // both carry a list.
    const Json recent = recent_trades.is_array() && !recent_trades.empty() ? recent_trades : Json::array();
    const std::string& bot = sources_.bot_id;
    telemetry::CycleReport report;
    report.bot_id = bot;
    report.timestamp = ts;
    report.status = "ok";
    report.equity = equity;
    report.cash = cash;
    report.positions_value = positions_value;
    report.metrics = *payload.metrics;
    report.positions = *payload.positions;
    report.trades = trades;
    report.prices = prices;
    report.batches = batches;
    report.total_fees = total_fees;
    report.avg_slippage_bps = avg_slippage_bps;
    report.recent_trades = recent;
    report.initial_cash = sources_.portfolio->initial_cash();
    log_line("[" + bot + "] Publishing cycle report: equity=" + format_figure(equity, ".2f") +
             ", positions=" + std::to_string(payload.positions->size()));
    // The shared_ptr is copied out of the engine's slot, which picks up a sink set later and keeps
    // it alive for the call even if the slot is changed meanwhile. This publish stands outside the
    // try below: an exception from the sink reaches the caller and the backend post is not
    // attempted.
    if (const std::shared_ptr<telemetry::TelemetrySink> sink = *sources_.sink) sink->publish(report);
    const std::shared_ptr<client::BackendClient> backend = *sources_.backend_client;
    if (!backend) return;
    // Only the backend post is guarded. By this point the sink has had its report, so a failed
    // post costs a log line and not the cycle.
    try {
        client::PortfolioUpdate update;
        update.equity = equity;
        update.cash = cash;
        update.positions = *payload.positions;
        update.positions_value = positions_value;
        update.timestamp = ts;
        update.status = "ok";
        update.recent_trades = recent;
        update.initial_cash = sources_.portfolio->initial_cash();
        backend->update_portfolio(update);
        log_line("[" + bot + "] ✓ Portfolio state sent to backend (equity=" + format_figure(equity, ".2f") + ")");
    } catch (const std::exception& e) {
        // Must come before the log line, since it gets the chance to pass the exception on instead
        // of letting it end here as a warning.
        detail::rethrow_if_stop(e);
        log_line("[" + bot + "] ⚠ Warning: Failed to send portfolio update to backend: " + e.what());
    }
}

// Works from the portfolio's summary alone, without prices or a metrics payload, and goes to the
// sink but not to the backend.
void TelemetryReport::publish_snapshot(const core::DateTime& ts, const std::string& status) const {
    const portfolio::service::PortfolioSummary summary = sources_.portfolio->get_summary();
    const Json recent = sources_.todays_trades();
    telemetry::CycleReport report;
    report.bot_id = sources_.bot_id;
    report.timestamp = ts;
    report.status = status;
    report.equity = summary.equity;
    report.cash = summary.cash;
    // Derived as equity less cash and held at zero or above: equity 1050 with cash 1000 gives 50,
    // equity 950 with cash 1000 gives 0.
    report.positions_value = std::max(summary.equity - summary.cash, 0.0);
    // Starts from default metrics and fills in just the cumulative PnL, the one figure the summary
    // can supply by adding its realised and unrealised parts.
    report.metrics = portfolio::metrics::TradeMetrics{};
    report.metrics.cumulative_pnl = summary.realized_pnl + summary.unrealized_pnl;
    report.positions = summary.positions;
    report.recent_trades = recent.empty() ? Json::array() : recent;
    if (const std::shared_ptr<telemetry::TelemetrySink> sink = *sources_.sink) sink->publish(report);
}

// The whole body sits in one try, so a revaluation that fails, in computing or in building the
// message, ends as a log line and does not disturb the caller.
void TelemetryReport::publish_revaluation(const core::DateTime& now, const data::data_service::PriceMap& prices) const {
    try {
        // Held in a local shared_ptr because raw pointers to the sink, or to its members, are used
        // until the end of the function. Without a sink the metrics are not even computed.
        const std::shared_ptr<telemetry::TelemetrySink> current = *sources_.sink;
        if (!current) return;
        portfolio::metrics::MetricsRequest request;
        request.timestamp = now;
        request.latest_prices = prices;
        request.initial_capital = *sources_.initial_capital;
        const portfolio::metrics::PortfolioMetricsPayload payload =
            portfolio::metrics::compute_portfolio_metrics(*sources_.portfolio, request);
        // Missing metrics abandon the message through the catch below. The optional figures are
        // milder: each keeps its key and is sent as null.
        if (!payload.metrics) throw KeyError("'metrics'");
        auto optional_number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
        Json message = Json::object();
        message["timestamp"] = now.isoformat();
        message["type"] = "revaluation";
        message["bot_id"] = sources_.bot_id;
        message["equity"] = optional_number(payload.equity);
        message["cash"] = optional_number(payload.cash);
        message["positions_value"] = optional_number(payload.positions_value);
        message["positions"] = payload.positions ? *payload.positions : Json::array();
        message["equity_curve"] = payload.equity_curve.is_array() ? payload.equity_curve : Json::array();
        Json metrics = Json::object();
        metrics["total_return_pct"] = payload.metrics->total_return_pct;
        metrics["session_return_pct"] = payload.metrics->session_return_pct;
        metrics["cumulative_return_pct"] = payload.metrics->cumulative_return_pct;
        metrics["unrealized_pnl"] = optional_number(payload.unrealized_pnl);
        metrics["realized_pnl"] = optional_number(payload.realized_pnl);
        metrics["exposure_pct"] = payload.metrics->exposure_pct;
        message["metrics"] = metrics;
        // Sinks of another kind, and callback sinks with no callback set, are passed over. An
        // exception from one callback is dropped here so that the sinks after it still get the
        // message.
        auto deliver = [&message](telemetry::TelemetrySink* sink) {
            auto* callback = dynamic_cast<telemetry::CallbackTelemetry*>(sink);
            if (!callback || !callback->has_callback()) return;
            try {
                callback->invoke(message);
            } catch (const std::exception&) {
            }
        };
        // A composite is opened one level deep and its members are offered the message in their
        // order; a single sink is offered it directly.
        if (auto* composite = dynamic_cast<telemetry::CompositeTelemetry*>(current.get())) {
            for (const auto& sink : composite->sinks()) deliver(sink.get());
        } else {
            deliver(current.get());
        }
    } catch (const std::exception& e) {
        log_line(std::string("Error publishing revaluation: ") + e.what());
    }
}

void TelemetryReport::on(const CycleWithoutPrices& cycle) {
    if (cycle.telemetry) publish_snapshot(cycle.cycle_end, "no_prices");
}

// Nothing is caught here, so a KeyError for an incomplete payload goes on to whoever raised the
// event.
void TelemetryReport::on(const CycleClosed& cycle) {
    if (!cycle.telemetry) return;
    publish_cycle(cycle.cycle_end, cycle.metrics, cycle.prices, cycle.trades, cycle.batches, cycle.total_fees,
                  cycle.avg_slippage_bps, cycle.recent_trades);
}

// No telemetry flag is consulted, unlike for the two cycle events.
void TelemetryReport::on(const RevaluationDone& revaluation) {
    publish_revaluation(revaluation.timestamp, revaluation.prices);
}

}  // namespace norvik::trader_core::execution::cycle_engine
