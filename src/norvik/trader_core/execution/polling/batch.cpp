/*
 * Measures a symbol's trades into one summary, decides from a bias and the strategy's signal what
 * to execute, and renders the summary as JSON. summarize() fills the measured figures and the
 * bias, and leaves the strategy signal and the execution fields at their defaults.
 * decide_execution() takes the bias and volume as plain arguments and touches no summary, so its
 * result shows in to_json() only once the caller has copied it in.
 */
#include "norvik/trader_core/execution/polling/batch.hpp"

namespace norvik::trader_core::execution::polling::batch {

using core::json::Json;
using portfolio::fill_model::side_from_text;
using portfolio::fill_model::side_text;

namespace {

// An empty figure becomes a JSON null, so its key stays in the record.
Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(); }

}  // namespace

const char* status_text(BatchStatus status) {
    switch (status) {
        case BatchStatus::ok: return "ok";
        case BatchStatus::no_trades: return "no_trades";
        case BatchStatus::no_data: return "no_data";
        case BatchStatus::error: return "error";
    }
    // Reached only by a value outside the enumerators.
    return "ok";
}

const char* bias_text(std::optional<Side> bias) { return bias ? side_text(*bias) : "NEUTRAL"; }

Json to_json(const BatchSummary& summary) {
    const bool error = summary.status == BatchStatus::error;
    Json s = Json::object();
    s["symbol"] = summary.symbol;
    s["window_start"] = summary.window_start.isoformat();
    s["window_end"] = summary.window_end.isoformat();
    s["status"] = status_text(summary.status);
    // The note is written at one of two places, here or after the execution price, never at both.
    if (error) s["note"] = summary.note;
    s["bias"] = bias_text(summary.bias);
    s["delta_pct"] = summary.delta_pct;
    s["total_volume"] = summary.total_volume;
    s["trades"] = summary.trades;
    s["vwap"] = number_or_null(summary.vwap);
    s["strategy_signal"] = summary.strategy_signal;
    s["execution_side"] = summary.execution_side ? side_text(*summary.execution_side) : "HOLD";
    s["executed_qty"] = summary.executed_qty;
    s["execution_price"] = number_or_null(summary.execution_price);
    if (!error) s["note"] = summary.note;
    s["last_price"] = number_or_null(summary.last_price);
    if (summary.first_price) s["first_price"] = *summary.first_price;
    return s;
}

BatchSummary empty_batch(const std::string& symbol, const core::DateTime& start, const core::DateTime& end) {
    return {.symbol = symbol, .window_start = start, .window_end = end, .status = BatchStatus::no_data,
            .note = "no trades in window"};
}

BatchSummary error_batch(const std::string& symbol, const core::DateTime& start, const core::DateTime& end,
                         const std::string& error) {
    return {.symbol = symbol, .window_start = start, .window_end = end, .status = BatchStatus::error, .note = error};
}

BatchSummary summarize(const std::string& symbol, const Trades& trades, const core::DateTime& start,
                       const core::DateTime& end, std::optional<double> previous_vwap, double bias_threshold_pct) {
    BatchSummary summary{.symbol = symbol, .window_start = start, .window_end = end};
    if (trades.prices.empty()) {
        summary.status = BatchStatus::no_trades;
        return summary;
    }
    double total_volume = 0.0, notional = 0.0;
    // Volumes are read at the index of each price, so a shorter volumes span would be read past
    // its end.
    for (std::size_t i = 0; i < trades.prices.size(); ++i) {
        total_volume += trades.volumes[i];
        notional += trades.prices[i] * trades.volumes[i];
    }
    const double first_price = trades.prices.front(), last_price = trades.prices.back();
    // 10 shares at 100 and 30 at 104 give 4120 / 40 = 103; the fallback avoids dividing by a zero
    // volume.
    const double vwap = total_volume > 0 ? notional / total_volume : last_price;
    double delta_pct = 0.0;
    // A zero base is passed over as a divisor; with neither base usable the change stays 0. A VWAP
    // of 103 after 100 gives 3 percent.
    if (previous_vwap && *previous_vwap != 0.0)
        delta_pct = (vwap - *previous_vwap) / *previous_vwap * 100.0;
    else if (first_price != 0.0)
        delta_pct = (last_price - first_price) / first_price * 100.0;
    if (delta_pct > bias_threshold_pct) summary.bias = Side::buy;
    else if (delta_pct < -bias_threshold_pct) summary.bias = Side::sell;
    summary.delta_pct = delta_pct;
    summary.total_volume = total_volume;
    summary.trades = static_cast<std::int64_t>(trades.prices.size());
    summary.vwap = vwap;
    summary.first_price = first_price;
    summary.last_price = last_price;
    return summary;
}

Decision decide_execution(std::optional<Side> bias, double total_volume, std::string_view signal) {
    // Written as a negation so that a NaN volume is refused too.
    if (!(total_volume > 0)) return {std::nullopt, "zero volume"};
    const std::optional<Side> signal_side = side_from_text(signal);
    if (!bias) {
        if (signal_side) return {signal_side, "strategy-driven trade"};
        return {std::nullopt, "neutral bias"};
    }
    // The bias is set from here on, so a signal that is no side, being empty, cannot match it.
    if (signal_side == bias) return {bias, "bias aligned with strategy"};
    if (signal == "HOLD") return {bias, "bias-driven trade"};
    return {bias, "bias overrode strategy (" + std::string(signal) + ")"};
}

}  // namespace norvik::trader_core::execution::polling::batch
