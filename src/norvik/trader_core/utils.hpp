#pragma once
// norvik::trader_core::utils: the clock and console functions the trading
// engine and the account book use, re-exposed unchanged from the modules
// that own them:
//   now_tz, is_market_open  (norvik::utils::clock_tools)
//   log_line                (norvik::utils::logger)
// The folder trader_core/utils/ beside this header holds the risk metrics
// and the metrics ledger, which are separate modules.

#include "norvik/utils/clock_tools.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::utils {

using norvik::utils::clock_tools::is_market_open;
using norvik::utils::clock_tools::now_tz;
using norvik::utils::logger::log_line;

}  // namespace norvik::trader_core::utils
