#pragma once
// norvik.trader_core.utils.metrics_ledger: MetricsLedgerWriter, three
// append-only CSV files of a trading run for analysis in a spreadsheet: the
// metrics file (one record per polling cycle), the trades file (one per
// executed trade) and the positions file (one per held position per cycle),
// the last named after the metrics file: "<dir>/<metrics stem>_positions.csv".
//
// CSV form (norvik/core/csv.hpp's writer): UTF-8, comma-separated, a field
// quoted only when it holds a comma, a double quote, CR or LF (quotes
// doubled), every record ending in CR LF and written with one write(2). Field
// text: text unchanged; none (JSON null) empty; integers in decimal; reals in
// shortest round-trip form (repr_double: "0.0", "12.5", "1e-05", "nan",
// "inf"); true/false as "True"/"False"; date-times as DateTime::isoformat().
//
// Headers are never lost: every write puts the file's header first, in the
// same write, when the file is missing or empty. The constructor writes the
// metrics and trades headers only when nothing exists at their paths (an
// existing file, even an empty one or one with another header, is left
// alone). No folder is ever created.
//
// Failures: file-system errors are norvik::OSError naming the path; the file
// is never left open.
//
// Thread safety: no lock and no state beyond the two paths; two writers (or
// threads) on the same paths are not coordinated, though each record lands
// whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::trader_core::utils::metrics_ledger {

using Json = nlohmann::ordered_json;

class MetricsLedgerWriter {
public:
    // None: "ardent_metrics.csv" and "ardent_trades.csv". A relative path is
    // joined onto the working directory now, so both paths are absolute from
    // here on.
    explicit MetricsLedgerWriter(std::optional<std::filesystem::path> metrics_path = std::nullopt,
                                 std::optional<std::filesystem::path> trades_path = std::nullopt);

    const std::filesystem::path& metrics_path() const noexcept { return metrics_path_; }
    const std::filesystem::path& trades_path() const noexcept { return trades_path_; }
    // metrics_path's folder joined with its file name without the last
    // extension and "_positions.csv" (run.metrics.csv ->
    // run.metrics_positions.csv).
    std::filesystem::path positions_path() const;

    // Appends one record of 22 fields. `metrics` is an object; a key that is
    // present (null, "" and 0 included) is written as it stands, defaults
    // apply only to absent keys: total_return_pct, daily_return_pct,
    // unrealized_pnl, realized_pnl, max_drawdown_pct (columns 14 and 15),
    // exposure_pct, turnover_pct default to 0.0; session_return_pct to the
    // daily column's value, cumulative_return_pct to the total column's.
    // sharpe_ratio is empty when absent or null; session_sharpe_ratio also
    // for ""; sortino_ratio, volatility_pct and win_loss_ratio for any
    // false-like value (null, false, 0, 0.0, -0.0, "", empty list or map).
    // The last field is the one-line JSON of `positions_snapshot` when it is
    // a non-empty list (empty when the JSON writer refuses a value).
    // TypeError when `metrics` is not an object.
    void write_metrics(const core::DateTime& timestamp, double equity, double cash, double positions_value,
                       const Json& metrics, double total_fees = 0.0, double avg_slippage_bps = 0.0,
                       const std::optional<Json>& positions_snapshot = std::nullopt);

    // Appends one record of 9 fields; a none slippage_value is an empty field.
    void write_trade(const core::DateTime& timestamp, const std::string& symbol, const std::string& side,
                     std::int64_t quantity, double price, double realized_pnl = 0.0, double cash_after = 0.0,
                     double equity_after = 0.0, std::optional<double> slippage_value = std::nullopt);

    // Creates the positions file with its header when nothing is at its path
    // (also for an empty list), then appends one record per position record,
    // each with its own write: symbol (default ""), qty (default integer 0),
    // avg_price = avg_cost (default 0.0), market_price = prices[symbol] when
    // present else avg_cost, unrealized_pnl = (market_price - avg_cost) * qty,
    // market_value = market_price * qty. Integers stay integers until a real
    // takes part, as in ordinary arithmetic; an integer result beyond 64 bits
    // is an OverflowError. `positions` is a list of objects and `prices` an
    // object (TypeError otherwise, and for values that are not numbers where
    // arithmetic needs them).
    void write_positions(const core::DateTime& timestamp, const Json& positions, const Json& prices);

private:
    std::filesystem::path metrics_path_;
    std::filesystem::path trades_path_;
};

}  // namespace norvik::trader_core::utils::metrics_ledger
