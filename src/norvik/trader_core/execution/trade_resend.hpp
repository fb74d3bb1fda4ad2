#pragma once
// The start-up half of the trade reports: what a run that ended before the
// backend acknowledged its trade reports (a kill, a backend outage) left
// unsent is sent again when the engine starts. Internal to the trading
// engine (its start and its tests).

#include <cstddef>
#include <memory>

#include "norvik/trader_core/execution/telemetry.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::execution::trade_resend {

// Hands the trades of `store` that the backend has not acknowledged
// (PortfolioService::unreported_trades, at most
// BackendRelayTelemetry::kTradeQueueLimit, oldest first) to the
// BackendRelayTelemetry in `telemetry` (itself, or one of a
// CompositeTelemetry's sinks) as trade reports, each with the context
// {"trade_id", "store_id" (only for a trade that has one, see
// portfolio::service::Trade::store_id), "timestamp", "symbol", "side",
// "quantity", "price", "cost", "commission", "resent": true}: the keys of the
// report first sent. The backend applies each (store id, trade id) once, so
// a report that did arrive before is harmless. Returns how many were handed
// over: 0 without such a relay or store; a store that cannot list them is
// logged, not raised.
std::size_t resend_unreported_trades(const std::shared_ptr<portfolio::service::PortfolioService>& store,
                                     const std::shared_ptr<telemetry::TelemetrySink>& telemetry);

}  // namespace norvik::trader_core::execution::trade_resend
