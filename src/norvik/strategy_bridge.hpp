#pragma once
// norvik.strategy_bridge: StrategyBridge runs a user strategy (a
// norvik::strategy::Strategy, which looks at all its symbols at once) where
// the engine expects an internal strategy (a BaseStrategy, asked one symbol
// at a time).
//
// Polling road: generate_signal(symbol, table). The bridge buffers a
// normalised copy of each table of one engine cycle and calls the user
// strategy's on_data once per cycle with all of them, then answers each
// symbol from the orders the strategy placed (the side of the last order for
// that symbol, spelled as the strategy spelled it; "HOLD" when none). Before
// that on_data call it hands the strategy a context (build_context) with the
// current prices, positions, a portfolio summary and recent trades.
//
//   Normalising a table: when it has no `close` but a `price` column, `close`
//   is appended as a copy of `price`; else, with no `close` but a `CLOSE`,
//   `close` becomes a copy of `CLOSE`. When it has no `volume`, `volume` is a
//   copy of `VOLUME` when present, else 0 in every row. Names are compared
//   exactly. The caller's table is never changed.
//
//   Symbols are upper-cased (ASCII letters only) wherever the bridge keys
//   them.
//
//   Cycles. With declared symbols (the user strategy's non-empty `symbols`,
//   upper-cased: the expected set), a cycle collects tables until every
//   expected symbol has one and then runs on_data during the call that
//   completes the set. A call for the first expected symbol after a
//   processed cycle starts a new cycle (buffered tables, prices and answers
//   are emptied). A call for a symbol outside the last processed cycle's set
//   empties them too and reloads the expected set. Without declared symbols
//   every call after a processed one starts a new cycle, so each call runs
//   on_data with its own table alone.
//
//   Answers one cycle late. Calls that come before the call that completes a
//   cycle are answered before on_data has seen their tables. The answers a
//   processed cycle gives such symbols (and any other symbol but the one
//   whose call completed it) are kept in a carry-over map, apart from the
//   per-cycle answers that a new cycle empties. A symbol's carried answer is
//   returned, and consumed, on that symbol's next generate_signal when the
//   current cycle has no answer for it. By then it is one cycle old: with
//   declared symbols A and B asked in that order, the order on_data places
//   for A in cycle n is A's answer in cycle n + 1. An answer is handed out at
//   most once; a change of the symbol set discards the carry-over map.
//   Without declared symbols nothing is carried: each call is answered from
//   the orders its own cycle produced (an order for another symbol answers
//   no later call).
//
//   A failure of the user strategy's on_data is logged ("[StrategyBridge]
//   Error in <Class>.on_data: <text>", with the failure's kind and text on
//   standard error) and the cycle is completed from get_orders(); failures
//   of set_context, clear_orders and get_orders leave generate_signal with
//   that failure and the cycle unprocessed.
//
// Bar-close road (live mode): the engine calls on_data, get_orders and
// clear_orders on the bridge; they are forwarded to the user strategy. on_data
// first records each table's last close (`close`, else `price`, else `CLOSE`)
// as the symbol's current price and hands the user strategy a fresh context.
// The engine executes each forwarded order under the order's own symbol when
// that symbol is one of the engine's, and skips the others.
//
// Threads: none. The engine calls the bridge from its event loop, one call at
// a time; the bridge must not be called from two threads at once.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/core/table.hpp"
#include "norvik/strategy.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/strategies/base.hpp"

namespace norvik::strategy_bridge {

class StrategyBridge : public trader_core::strategies::base::BaseStrategy {
public:
    using PortfolioServicePtr = std::shared_ptr<trader_core::portfolio::service::PortfolioService>;

    // `user_strategy` must not be null (ValueError). min_history_bars is read
    // from it once, here.
    explicit StrategyBridge(std::shared_ptr<strategy::Strategy> user_strategy,
                            PortfolioServicePtr portfolio_service = nullptr);

    std::string class_name() const override;

    const std::shared_ptr<strategy::Strategy>& user_strategy() const noexcept { return user_strategy_; }
    const PortfolioServicePtr& portfolio_service() const noexcept { return portfolio_service_; }

    // Replaces the portfolio service (null removes it).
    void set_portfolio_service(PortfolioServicePtr portfolio_service);

    // Hands the engine to the user strategy's set_engine at once; the bridge
    // keeps no reference to it. The strategy's failures reach the caller.
    void set_engine(ImmediateExecutor* engine);

    // The user strategy's context, a JSON object with, in this order:
    //   "current_prices"     `prices` when it is a non-empty object, else the
    //                        bridge's current prices (symbol -> last close)
    //   "positions"          one object per position of the summary:
    //                        "symbol", "qty", "avg_cost" as the service
    //                        carries them (qty 0 and avg_cost 0.0 when
    //                        missing), "market_value" (current_price * qty)
    //                        and "current_price" (the price of the symbol as
    //                        spelled, else avg_cost); positions without a
    //                        symbol are left out, and a `positions` that is no
    //                        array gives none
    //   "portfolio_summary"  "cash", "equity", "unrealized_pnl",
    //                        "realized_pnl" (reals) and "last_updated" (ISO
    //                        text or null)
    //   "trades"             get_trades(100), unchanged
    // Without a portfolio service the last three are empty. A failure of the
    // service (or of a position's values) is logged as "[StrategyBridge]
    // Warning: Could not build context: <text>" and the context keeps what
    // was stored before it; build_context itself never fails because of the
    // service.
    StrategyContext build_context(const std::optional<core::json::Json>& prices = std::nullopt);

    // See the header comment. `historical_data` is a table of bars (`close`)
    // or of trades (`price`).
    std::string generate_signal(const std::string& symbol, const core::Table& historical_data) override;

    // When two or more tables are buffered, first runs the user strategy's
    // on_data over them (context, clear_orders, on_data; a failure is logged
    // as "[StrategyBridge] Error in multi-symbol on_data: <text>") and then
    // empties the buffered tables and prices (the orders are not read). Then
    // answers generate_signal for the symbol of the latest call ("UNKNOWN"
    // when there was none) and returns a copy of `historical_data` with
    // `signal` set on every row to 1 for exactly "BUY", -1 for exactly "SELL"
    // and 0 for anything else.
    core::Table generate_signals(const core::Table& historical_data) override;

    // The user strategy's class name.
    std::string get_name() const;

    // Bar-close road: forwarded to the user strategy (see the header comment).
    void on_data(const SymbolTables& data) override;
    std::vector<StrategyOrder> get_orders() override;
    void clear_orders() override;

    // ---- Cycle state, for inspection ---------------------------------------------
    // The symbol of the latest generate_signal call, as given.
    const std::optional<std::string>& current_symbol() const noexcept { return current_symbol_; }
    // Normalised tables of the current cycle by upper-case symbol.
    const SymbolTables& buffered_tables() const noexcept { return all_symbols_data_; }
    // Upper-case symbol -> last close (a JSON object).
    const core::json::Json& current_prices() const noexcept { return current_prices_; }
    const std::vector<std::string>& expected_symbols() const noexcept { return expected_symbols_; }
    // Upper-case symbol -> side, from the latest processed cycle.
    const std::map<std::string, std::string>& signals_cache() const noexcept { return signals_cache_; }
    // Upper-case symbol -> side not yet handed out (see the header comment).
    const std::map<std::string, std::string>& carried_answers() const noexcept { return carry_over_; }
    bool cycle_processed() const noexcept { return cycle_processed_; }

private:
    void process_cycle(const std::string& upper_symbol);
    void reset_buffers();

    std::shared_ptr<strategy::Strategy> user_strategy_;
    PortfolioServicePtr portfolio_service_;
    std::optional<std::string> current_symbol_;
    SymbolTables all_symbols_data_;
    core::json::Json current_prices_ = core::json::Json::object();
    std::vector<std::string> expected_symbols_;
    std::map<std::string, std::string> signals_cache_;
    std::map<std::string, std::string> carry_over_;
    bool cycle_processed_ = false;
    std::set<std::string> last_cycle_symbols_;
};

}  // namespace norvik::strategy_bridge
