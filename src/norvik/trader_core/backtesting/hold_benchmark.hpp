#pragma once
// norvik.trader_core.backtesting.hold_benchmark: the buy-and-hold comparison
// of a backtest.
//
// compute_hold_benchmark() answers "what would the same cash have earned had
// it been split equally over the same symbols, bought once at the first open
// of the range in whole board lots, and held?". It charges the fees and taxes
// of the run's settings by the same rule as the strategy's own fills (the
// fill model's fee schedule and its largest-affordable-lots step, over
// norvik.trader_core.portfolio.fees) and reports the same return and risk
// figures (norvik.trader_core.utils.risk), so both results can be set side by
// side.
//
// Money is PKR in doubles. A value called "rounded" is rounded to 2 places,
// an exact tie on the binary value going to the even multiple
// (core::round_half_even).
//
// Symbols are upper-cased (ASCII) for lookups and never trimmed.
//
// Pure functions: no state, no logging, no locks; the inputs are never
// modified. Safe from any thread on distinct or shared (read-only) inputs.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/backtesting/config.hpp"

namespace norvik::trader_core::backtesting::hold_benchmark {

using config::BacktestConfig;

// Upper-case symbol -> that symbol's bars: `datetime` (text; its first 10
// characters are the date), `open` and `close` (numbers); other columns are
// ignored.
using DataMap = std::map<std::string, core::Table, std::less<>>;

// One calendar day of the held portfolio.
struct EquityPoint {
    // The day at 00:00:00 UTC: "YYYY-MM-DDT00:00:00+00:00".
    std::string ts{};
    // cash + positions_value, rounded.
    double equity = 0.0;
    // Cash after the day's custody payment, if any, rounded.
    double cash = 0.0;
    // Sum over positions of quantity * last known close, rounded.
    double positions_value = 0.0;
    // positions_value - the summed entry trade values (fees excluded), rounded.
    double unrealized_pnl = 0.0;

    friend bool operator==(const EquityPoint&, const EquityPoint&) = default;
};

// Fee and tax totals of a run, each rounded.
struct FeeSummary {
    double total_commission = 0.0;
    double total_cdc_transaction_fees = 0.0;
    double total_cgt = 0.0;
    double total_cdc_custody_fees = 0.0;
    // The sum of the four unrounded totals, rounded: it may differ by 0.01
    // from the sum of the four rounded figures.
    double total_fees = 0.0;

    friend bool operator==(const FeeSummary&, const FeeSummary&) = default;
};

struct BenchmarkResult {
    // (final_equity / initial_cash - 1) * 100, rounded; 0.0 when the initial
    // cash is not above 0.
    double total_return_pct = 0.0;
    // Equity of the last curve point (the initial cash when nothing was bought).
    double final_equity = 0.0;
    // Annualised Sharpe ratio of the daily returns (4 places), or none.
    std::optional<double> sharpe_ratio{};
    // Largest fall from a running peak of the curve in percent (2 places).
    double max_drawdown_pct = 0.0;
    // Annualised volatility in percent, rounded (0.0 when it cannot be computed).
    double volatility_pct = 0.0;
    // Compound annual growth rate in percent (2 places), or none: none where
    // the risk module gives none, and where the growth raised to 365 / days
    // is beyond a double (about 7x in one day, 49x in two; a misprinted
    // close a thousand times too high is enough), which the risk module
    // reports as an OverflowError.
    std::optional<double> cagr_pct{};
    // One point per calendar day from the first to the last trading date.
    std::vector<EquityPoint> equity_curve{};
    // Upper-case symbols that were bought, in buying order.
    std::vector<std::string> symbols_used{};
    // Symbols not bought, in the order of skipping: in the caller's letter
    // case when they had no bars in range, upper-case when their first open
    // was unusable or not one board lot was affordable.
    std::vector<std::string> skipped_symbols{};
    FeeSummary fee_summary{};
    // One buy per position, plus one sale per position when sold at the end.
    std::int64_t trades_count = 0;
    // Mean over the days with equity above 0 of positions value / equity *
    // 100 (each day at most 100.0), rounded; 0.0 without such a day.
    double avg_exposure_pct = 0.0;
};

// The records as JSON objects, keys in the order of the fields above (an
// absent ratio is null).
core::json::Json to_json(const EquityPoint& point);
core::json::Json to_json(const FeeSummary& fees);
core::json::Json to_json(const BenchmarkResult& result);

// The buy-and-hold result over `symbols` (caller's order; each looked up
// upper-cased in `data_map`) for the rows whose date (first 10 characters of
// `datetime`) lies between the first 10 characters of `start_date` and of
// `end_date`, both included (a text comparison).
//
// In short: the cash is divided equally among the symbols that have rows in
// range; each is bought at the open of its first row in range, as many board
// lots as its share pays for including the entry fees (a symbol whose open is
// not a positive finite number, or whose share does not pay for one lot, is
// skipped and its share stays cash). Every calendar day from the first to the
// last trading date is valued at each symbol's last known finite close; CDC
// custody accrues daily on the market value (detailed fees with custody on)
// and is paid on the first day of the next month and after the last day. At
// the end the holding is sold at the last closes (liquidate_at_end) with exit
// commission, CDC fee and capital gains tax on the gross gain.
//
// Returns and risk use the daily curve (weekends included) with the risk
// module's defaults (252 periods a year). The CAGR's day count is the whole
// days from start_date to end_date read as ISO-8601 date-times (at least 1);
// when either text is not ISO-8601, the number of trading dates (at least 1).
// A growth too steep for a CAGR over that count leaves cagr_pct none (null in
// JSON) rather than failing the result.
//
// Errors reach the caller: TypeError when a `datetime` column is not text or
// when start_date and end_date mix a zone offset with none, ValueError for a
// row date that is not "YYYY-MM-DD" or for commission_rate none with detailed
// fees on, KeyError for a missing `open`/`close`/`datetime` column.
BenchmarkResult compute_hold_benchmark(const DataMap& data_map, std::span<const std::string> symbols,
                                       std::string_view start_date, std::string_view end_date,
                                       double initial_cash, const BacktestConfig& config);

// ---- Fee helpers (used by compute_hold_benchmark for every fill) -------------------

// Commission of one fill under config::fee_schedule(config):
// qty * commission_per_share (both fee models), plus with detailed fees
// calc_commission(|trade_value|, commission_rate / 100), else
// |trade_value| * commission_pct_notional. No minimum, no rounding.
// ValueError when detailed fees are on and commission_rate is none.
double _calc_commission(double trade_value, std::int64_t qty, const BacktestConfig& config);

// CDC transaction fee of one whole order under config::fee_schedule(config):
// with detailed fees and the CDC transaction fee on, |trade_value| * 0.000036 raised to the 5.0 PKR floor
// (every order, sale or buy); else 0.0.
double _calc_cdc_fee(double trade_value, const BacktestConfig& config);

// A fee summary of zeros.
FeeSummary _zero_fee_summary();

}  // namespace norvik::trader_core::backtesting::hold_benchmark
