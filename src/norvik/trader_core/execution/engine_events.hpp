#pragma once
// What the trading engine decided, as typed events. The engine's steps
// (execute_order, the signal fills, the polling cycle and its close, the
// revaluation) decide and publish one of these; the reporters that subscribe
// to the engine's bus (engine_bus.hpp) do the effects: console lines, the
// trading logger's streams, the metrics/trades CSV files, the telemetry sinks.
//
// Events are plain values. A field holds what the engine knew at the moment
// of the decision; a reporter that needs more (the store's state after a
// fill, say) reads it itself, so that no work is done for a reporter that is
// not there.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/data/data_service.hpp"
#include "norvik/trader_core/portfolio/metrics.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using EventJson = core::json::Json;

// Held positions marked at a set of prices (see build_positions_snapshot).
struct PositionsSnapshot {
    EventJson positions = EventJson::array();
    double positions_value = 0.0;
    double unrealized = 0.0;
};

// The store's position rows (symbol, qty, avg_cost) marked at `prices`, the
// average cost standing in for a missing price. Long rows always count; a
// short counts (with a negative value) only when `allow_short`. Each entry
// holds symbol, qty, avg_cost, current_price, market_value, unrealized_pnl.
PositionsSnapshot build_positions_snapshot(const EventJson& positions, const data::data_service::PriceMap& prices,
                                           bool allow_short);

// A fill recorded in the portfolio store.
struct OrderFilled {
    enum class Origin {
        market_order,  // execute_order: announced on the console
        signal,        // a polling signal or a queued one: its cycle reports it
    };
    Origin origin = Origin::market_order;
    std::string source = {};  // a market order's source ("manual", "strategy_immediate", ...)
    core::DateTime timestamp = {};
    std::string symbol = {};
    std::string side = {};  // "BUY" or "SELL"
    double quantity = 0.0;
    double price = 0.0;  // the fill price, slippage included
    double cost = 0.0;   // quantity x price
    double commission = 0.0;
    double slippage_bps = 0.0;  // signed: negative for a sale
    double slippage_value = 0.0;
    double cash_before = 0.0;
    double position_before = 0.0;
    // A signal fill carries its cycle's cash and holding after the fill;
    // none: the store's, read after the fill.
    std::optional<double> cash_after = std::nullopt;
    std::optional<double> position_after = std::nullopt;
    double realized_pnl = 0.0;
    std::optional<std::int64_t> trade_id = std::nullopt;  // the store's id (from 1)
    std::optional<std::string> store_id = std::nullopt;   // the trade's Trade::store_id
};

// A signal the portfolio refused to fill.
struct OrderRejected {
    std::string symbol = {};
    std::string side = {};
    std::string reason = {};  // the store's message
};

// A signal handed to the backend as a market order while trading was closed.
struct OrderStaged {
    std::string symbol = {};
    std::string side = {};
    std::int64_t quantity = 0;
    double signal_price = 0.0;
};

// A symbol without trades in a polling cycle's window (outside warm start).
struct MarketDataMissing {
    std::string symbol = {};
    std::string cycle_label = {};  // the cycle end's exchange time ("10:15 PKT")
    bool traded_today = false;  // its first trade of the day was seen
};

// The strategy failed on a symbol in a polling cycle.
struct StrategyFailed {
    std::string symbol = {};
    std::string message = {};  // "Strategy error for <symbol>: <reason>"
};

// A polling cycle closed without a single price: the store's figures only.
struct CycleWithoutPrices {
    core::DateTime cycle_end = {};
    bool telemetry = false;
    double cash = 0.0;
    double positions_value = 0.0;
    double equity = 0.0;
    double realized_pnl = 0.0;
    double unrealized_pnl = 0.0;
};

// A polling cycle closed with prices: the store revalued, the metrics record
// computed. The fields after `reporting` are filled only with `telemetry`.
struct CycleClosed {
    core::DateTime cycle_end = {};
    bool telemetry = false;
    bool warm_start = false;
    data::data_service::PriceMap prices = {};                         // the cycle's marks
    std::map<std::string, std::optional<double>> previous_prices = {};  // last seen before the cycle
    portfolio::service::PortfolioSummary summary = {};                // the store's, at the marks
    portfolio::service::PortfolioSummary reporting = {};              // with the session baselines applied
    PositionsSnapshot marks = {};
    double equity = 0.0;

    portfolio::metrics::PortfolioMetricsPayload metrics = {};  // the published record
    portfolio::metrics::TradeMetrics trade_metrics = {};
    EventJson prices_object = EventJson::object();
    EventJson trades = EventJson::array();   // the cycle's trade records
    EventJson batches = EventJson::array();  // the batch summaries
    double total_fees = 0.0;
    double avg_slippage_bps = 0.0;
    EventJson console_payload = EventJson::object();
    EventJson recent_trades = EventJson::array();
};

// A revaluation pass between polling cycles or on a stream tick. The marks
// are the pass's own, referred to for the publish only (a tick's pass is hot).
struct RevaluationDone {
    core::DateTime timestamp = {};
    const data::data_service::PriceMap& prices;
};

// A record of the system stream of the trading logger.
struct SystemEvent {
    std::string event = {};
    std::string message = {};
    std::string level = "info";
    std::optional<EventJson> context = std::nullopt;
};

}  // namespace norvik::trader_core::execution::cycle_engine
