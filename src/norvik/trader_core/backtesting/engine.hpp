#pragma once
// norvik.trader_core.backtesting.engine: BacktestEngine, which runs a strategy
// over historical bars and reports what it would have earned. Re-exports
// BacktestConfig (norvik.trader_core.backtesting.config).
//
// Bars. From the CSV file of config.csv_path (CSVDataProvider with the
// config's column mapping, delimiter and encoding; one reading of the file
// for every symbol), else from the backend's history (ProxiedBarService over
// a TradingClient built from the BackendAccess the caller hands in, with
// config.interval). The backend road never falls back on the settings'
// URL or token: without BackendAccess it is refused. Each symbol's bars are
// sorted by time; a symbol's table for the strategy has the columns
// timestamp (aware, UTC), open, high, low, close, volume, like the live
// feed's bar history.
//
// Range. run(start, end): dates "YYYY-MM-DD" (or ISO-8601 date-times) in
// UTC; a date as `end` includes its whole day. Either may be absent (no
// bound); on the backend road the history client's defaults apply then.
//
// Walk. Bar times in order across the symbols (ties in the order of the
// symbols). At each bar the backtest trades what paper trading would answer
// there on the same bars: the strategy's answer over the symbol's last
// data::live_bar_window::kMaxBarHistory bars up to the bar (the live feed's
// window; fewer at the start), acted on as BaseStrategy's on_data acts (1
// buys position-sized, -1 sells the whole shares held). Two roads to it:
//   - bar by bar: at each bar, on_data with that window, then get_orders and
//     clear_orders. The map and its table are the symbol's own for the whole
//     run, moved to each bar in place: a copy of the table (a handle per
//     column) keeps its rows, a pointer to the one handed over shows the
//     later bars;
//   - whole range, when strategy->precompute_signals_ok(): one
//     generate_signals per symbol over its whole table, each bar's signal
//     read in place of the answer, except at the bars where the two may
//     differ, where the strategy is asked as on the first road. The strategy
//     states those bars itself (BaseStrategy::mark_window_partings, called
//     once per symbol after generate_signals): each template beside its own
//     signal code (the intraday templates' listed partings, where they can
//     arise on the bars; a momentum or reversal template's every bar past
//     the first window when its signal reads more rows than the window
//     holds, none otherwise); a class derived from a template inherits the
//     template's statement; any other class that says its whole-range
//     signals are its own (BaseStrategy::whole_range_signals_are_own) is
//     asked at every bar past the first window unless it also says its
//     answers are bounded (BaseStrategy::history_window_is_own). The
//     templates' flags are true for themselves only: any other derived class
//     that says nothing takes the first road. The backtest knows strategies
//     only through BaseStrategy.
// Both roads give the same fills (tests hold them to it).
//
// Fills. Market orders at the bar's close (the latest close of the order's
// symbol) moved by slippage: a buy at close * (1 + slippage_bps / 10^4), a
// sale at close * (1 - slippage_bps / 10^4). A buy is sized
// floor(position_notional / close) shares rounded down to whole board lots,
// at least one lot (as the trading engine sizes), and cut to the lots the
// cash pays for, fees included; none affordable rejects it. A sale of more
// than is held is rejected (no shorts). Fees per fill: the commission and
// the CDC transaction fee of the hold benchmark's fee helpers (simple model,
// or the detailed PSX model with enable_detailed_fees), plus with detailed
// fees and enable_cgt the capital gains tax on a sale's realised gain. With
// detailed fees and enable_cdc_custody_fee, custody accrues each calendar day
// on the held value and is paid on the first day of the next month and at the
// end. With liquidate_at_end every holding is sold at its last close when the
// walk ends. The portfolio is an in-memory PortfolioService (accounting of
// the store: average cost with buy fees in the basis).
//
// Result of run(), a JSON object, keys in this order:
//   "strategy", "bot_id", "symbols", "start", "end" (dates of the first and
//   last bar, null without bars), "signal_mode" (how the traded signals were
//   obtained: "whole_range" when every bar's signal was read from the whole
//   range and the strategy was asked at no bar, "bar_by_bar" when it was
//   asked at every bar (on the first road, or on the second where it states
//   that every bar may part), "mixed" when both), "bars_asked" (the bars at
//   which the strategy was asked over the window: 0 for "whole_range",
//   "bars_processed" for "bar_by_bar"), "bars_processed", "initial_cash",
//   "final_equity", "total_return_pct", "sharpe_ratio" (null when undefined),
//   "max_drawdown_pct", "ratio_points" (which equity points each figure is
//   taken over, below), "trades_count", "winning_trades", "losing_trades",
//   "realized_pnl", "fee_summary" (as the benchmark's), "equity_curve" (one
//   point per calendar day from the first to the last bar date: "ts"
//   "YYYY-MM-DDT00:00:00+00:00", "equity", "cash", "positions_value", the
//   close of that day), "trades" (the portfolio's trade rows, source
//   "backtest"), "rejected_orders" ({"ts", "symbol", "side", "quantity",
//   "error"}), "benchmark" (compute_hold_benchmark over the same bars,
//   range, cash and config). Money and percentages are rounded to 2 places
//   (ties to even), the Sharpe ratio to 4.
//
// Ratio points. The Sharpe ratio is taken over the daily curve's returns
// with the risk module's defaults (252 periods a year), as the benchmark's
// figures are, so the two compare directly; a run within one day has no
// Sharpe ratio. The maximum drawdown is taken over the run's own equity
// points: the initial cash, the equity after every bar time (each held symbol
// at its latest close) and the final equity, so a fall and recovery within a
// day counts. "ratio_points" says so: {"sharpe_ratio": "daily",
// "max_drawdown_pct": "bar", "benchmark": "daily"} ("daily": the points of
// "equity_curve"; "bar": the equity at every bar time).
//
// Progress: the callback gets a rising percentage and a short text: 0
// "Loading bars", 5 "Loaded <n> bars", up to 94 "Simulating" along the walk,
// 95 "Computing benchmark", 100 "Backtest complete". It runs on the caller's
// thread inside run(), and its failures end the run.
//
// Failures: errors of the data source (DataProviderError and the client's
// errors), of the strategy and of the progress callback propagate; a bad date
// is a ValueError. A failed run leaves the portfolio as the failure found it.
//
// Threads: run() and execute_immediate() are for one thread at a time (the
// strategy calls execute_immediate from inside run). portfolio() may be read
// from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/json.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/backtesting/config.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::trader_core::backtesting::engine {

using config::BacktestConfig;

// (percent done, what the run is doing).
using ProgressCallback = std::function<void(int, const std::string&)>;

// The backend the history comes from: the URL and token the caller has
// validated. The token is a secret: it is sent only in its header and never
// logged, shown or stored.
struct BackendAccess {
    std::string base_url{};
    std::string api_token{};
    // Bound on connecting and on each wait for data.
    core::Duration timeout = std::chrono::seconds(30);
};

struct BacktestEngineOptions {
    // Needed when the config names no CSV file.
    std::optional<BackendAccess> backend{};
    // The "today" of the backend's intraday road when no end is given;
    // null: core::default_clock().
    std::shared_ptr<core::Clock> clock{};
};

class BacktestEngine : public ImmediateExecutor {
public:
    // `symbols` are upper-cased (ASCII) and kept in order, repeats dropped;
    // ValueError "symbols must not be empty" when none is left, and
    // "strategy is required" for a null strategy. Nothing is read yet.
    BacktestEngine(std::vector<std::string> symbols, std::shared_ptr<strategies::base::BaseStrategy> strategy,
                   BacktestConfig config, std::string bot_id, BacktestEngineOptions options = {});
    ~BacktestEngine() override;
    BacktestEngine(const BacktestEngine&) = delete;
    BacktestEngine& operator=(const BacktestEngine&) = delete;

    const std::vector<std::string>& symbols() const noexcept;
    const BacktestConfig& config() const noexcept;
    const std::string& bot_id() const noexcept;

    // The run's portfolio: the same object for the engine's whole life,
    // reset to the initial cash when a run starts.
    std::shared_ptr<portfolio::service::PortfolioService> portfolio() const noexcept;

    // Inside a run: fills a market order now, at the current bar's time, at
    // `price` or else the symbol's latest close, moved by slippage, with the
    // run's fees. Returns {"success": true, "trade", "execution_price",
    // "quantity", "commission", "slippage_bps"} or {"success": false,
    // "error", ...}; outside a run the error is "No backtest is running".
    ExecutionResult execute_immediate(const std::string& symbol, const std::string& side, std::int64_t quantity,
                                      std::optional<double> price = std::nullopt) override;

    // Runs the backtest (see the header comment) and returns its result.
    core::json::Json run(const std::optional<std::string>& start = std::nullopt,
                         const std::optional<std::string>& end = std::nullopt,
                         const ProgressCallback& progress = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvik::trader_core::backtesting::engine
