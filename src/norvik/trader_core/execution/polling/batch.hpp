#pragma once
// norvik.trader_core.execution.polling: one symbol's batch summary in a
// polling cycle, and the execution decision taken from it.
//
// The summary measures the session's trades so far: total volume, the
// volume-weighted average price (the last price when no volume traded) and
// its change in percent against the previous cycle's VWAP (without a usable
// one: from the first to the last price). A change above the bias threshold
// gives a BUY bias, one below its negative a SELL bias, anything else
// (the threshold itself included) is neutral.
//
// The execution decision follows the bias unless it is neutral; a neutral
// bias executes the strategy's BUY or SELL. Nothing executes without volume.
//
// to_json() gives the published record: its keys always in the same order,
// the bias and sides as "BUY"/"SELL" (a neutral bias "NEUTRAL", no side
// "HOLD"). Every function is pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/trader_core/portfolio/fill_model.hpp"

namespace norvik::trader_core::execution::polling::batch {

using portfolio::fill_model::Side;

enum class BatchStatus { ok, no_trades, no_data, error };

// "ok", "no_trades", "no_data", "error".
const char* status_text(BatchStatus status);
// "BUY"/"SELL"; "NEUTRAL" for none.
const char* bias_text(std::optional<Side> bias);

struct BatchSummary {
    std::string symbol;
    core::DateTime window_start;
    core::DateTime window_end;
    BatchStatus status = BatchStatus::ok;
    std::optional<Side> bias = std::nullopt;  // none: neutral
    double delta_pct = 0.0;
    double total_volume = 0.0;
    std::int64_t trades = 0;
    std::optional<double> vwap = std::nullopt;
    std::string strategy_signal = "HOLD";  // the strategy's own text
    std::optional<Side> execution_side = std::nullopt;  // none: hold
    std::int64_t executed_qty = 0;
    std::optional<double> execution_price = std::nullopt;
    std::string note = "";
    std::optional<double> last_price = std::nullopt;
    std::optional<double> first_price = std::nullopt;  // published only when set
};

// Keys: symbol, window_start, window_end, status, bias, delta_pct,
// total_volume, trades, vwap, strategy_signal, execution_side, executed_qty,
// execution_price, note, last_price, then first_price when set. An error
// summary carries its note right after the status. Window times in ISO 8601.
core::json::Json to_json(const BatchSummary& summary);

// The summary of a window without data: "no_data", "no trades in window".
BatchSummary empty_batch(const std::string& symbol, const core::DateTime& start, const core::DateTime& end);
// The summary of a symbol whose step failed: "error", the error as its note.
BatchSummary error_batch(const std::string& symbol, const core::DateTime& start, const core::DateTime& end,
                         const std::string& error);

struct Trades {
    std::span<const double> prices;
    std::span<const double> volumes;  // as many as prices
};

// The summary of the session's trades ("no_trades" and nothing measured
// when there are none). `previous_vwap`: the last cycle's VWAP, if any.
BatchSummary summarize(const std::string& symbol, const Trades& trades, const core::DateTime& start,
                       const core::DateTime& end, std::optional<double> previous_vwap, double bias_threshold_pct);

struct Decision {
    std::optional<Side> side;  // none: nothing executes
    std::string note = "";
};

// `signal` is the strategy's text: only exact "BUY" and "SELL" are sides,
// "HOLD" holds, any other text counts as a disagreeing signal.
//   no volume                     -> none, "zero volume"
//   neutral bias, signal a side   -> signal, "strategy-driven trade"
//   neutral bias, otherwise       -> none, "neutral bias"
//   bias, the same signal         -> bias, "bias aligned with strategy"
//   bias, "HOLD"                  -> bias, "bias-driven trade"
//   bias, any other signal        -> bias, "bias overrode strategy (<signal>)"
Decision decide_execution(std::optional<Side> bias, double total_volume, std::string_view signal);

}  // namespace norvik::trader_core::execution::polling::batch
