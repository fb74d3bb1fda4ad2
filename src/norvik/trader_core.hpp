#pragma once
// norvik::trader_core: the engine core package. Re-exposes, unchanged from
// the modules that own them, the two engines the trader facade builds:
//   TradingEngine   (norvik::trader_core::execution::cycle_engine)
//   BacktestEngine, BacktestConfig (norvik::trader_core::backtesting::engine)
// The folder trader_core/ beside this header holds the package's modules.

#include "norvik/trader_core/backtesting/engine.hpp"
#include "norvik/trader_core/execution/cycle_engine.hpp"

namespace norvik::trader_core {

using backtesting::engine::BacktestConfig;
using backtesting::engine::BacktestEngine;
using execution::cycle_engine::TradingEngine;

}  // namespace norvik::trader_core
