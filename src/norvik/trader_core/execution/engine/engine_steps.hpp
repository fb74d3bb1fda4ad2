#pragma once
// norvik.trader_core.execution.engine_steps: the steps every part of the
// engine may run over the shared records (internal; not installed). The
// engine's `_` operations of the same names forward here and keep their
// contracts (cycle_engine.hpp). Loop thread, like the engine's steps.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/table.hpp"
#include "norvik/trader_core/execution/engine_events.hpp"
#include "norvik/trader_core/execution/engine/engine_state.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// The account file from the portfolio's summary (`equity` in place of the
// summary's when given); the store is marked when the file was written and
// the account is clean after it. True when the store recorded the save. A
// mark the store refuses busy (another process holds its write lock) is
// reported (HousekeepingNotices), leaves the account dirty for the next save
// and gives false; other failures propagate.
bool save_account(EngineState& state, EngineServices& services, std::optional<double> equity = std::nullopt);
// The stop's save: the file, then the store's record of it, which a store
// that refuses it busy is asked for again within the stop's save bound
// (core/run_bounds.hpp) of the run's stop signal, in a write occasion of its
// own; the last failure propagates. `marks` gets the file's write and the
// store's record as each is done (a file the book could not write leaves
// both unset: the book logs that and raises nothing).
void save_account_at_stop(EngineState& state, EngineServices& services, StopMarks& marks);

// A store trade as its published record.
Json serialize_trade(const EngineState& state, const portfolio::service::Trade& trade);
PositionsSnapshot positions_snapshot(const EngineState& state, const Json& positions, const PriceMap& prices);
// The store's trade count; 0 when the store cannot tell.
std::int64_t current_trade_count(EngineServices& services);
// Today's trades, oldest first; the last `limit` when given (0: all).
Json recent_trades(EngineState& state, EngineServices& services, std::optional<std::int64_t> limit = std::nullopt);

// Console reports and baselines.
void print_hourly_summary(EngineState& state, EngineServices& services, const core::DateTime& now);
void refresh_session_baseline(EngineState& state, EngineServices& services);
void reset_metrics_snapshot(EngineState& state, const portfolio::service::PortfolioSummary& summary);

// The initial portfolio post of a start: holdings valued from `cache` (the
// polling road's history; may be null), the last-seen prices or their cost.
void sync_initial_portfolio(EngineState& state, EngineServices& services,
                            const std::map<std::string, core::Table>* cache);

}  // namespace norvik::trader_core::execution::cycle_engine
