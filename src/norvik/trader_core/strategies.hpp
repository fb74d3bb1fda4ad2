#pragma once
// norvik.trader_core.strategies: the package of strategy templates. Exposes
// the template classes of its modules under their class names, and each
// module's export table (name -> class, in export order), which loaders use to
// resolve dotted paths such as
// "norvik.trader_core.strategies.momentum.SMAMomentumStrategy".
//
// Modules: base (BaseStrategy), momentum (nine templates), reversal (two),
// intraday (four); legacy_bots (four legacy strategies, resolved by module
// path only: they are not among the package's exports).

#include <string_view>

#include "norvik/strategy.hpp"
#include "norvik/trader_core/strategies/base.hpp"
#include "norvik/trader_core/strategies/intraday.hpp"
#include "norvik/trader_core/strategies/legacy_bots.hpp"
#include "norvik/trader_core/strategies/momentum.hpp"
#include "norvik/trader_core/strategies/reversal.hpp"

namespace norvik::trader_core::strategies {

using base::BaseStrategy;

using momentum::ATRBreakoutStrategy;
using momentum::CCIStrategy;
using momentum::DualSMAMomentumStrategy;
using momentum::MACDCrossoverStrategy;
using momentum::OBVMomentumStrategy;
using momentum::RSIMomentumStrategy;
using momentum::SMAMomentumStrategy;
using momentum::StochasticStrategy;
using momentum::WilliamsRStrategy;

using reversal::BollingerReversalStrategy;
using reversal::VWAPReversionStrategy;

using intraday::GapStrategy;
using intraday::OpeningRangeBreakoutStrategy;
using intraday::TimeOfDayMomentumStrategy;
using intraday::VWAPIntradayStrategy;

// The package's own exports: the template classes of its modules, the
// momentum module's first, then the reversal module's, then the intraday
// module's, each in its module's order.
const ExportTable& exports();

// The export table of the module at `module_path`: this package
// ("norvik.trader_core.strategies") or one of its modules
// ("norvik.trader_core.strategies.base", ".momentum", ".reversal",
// ".intraday", ".legacy_bots"); null for any other path.
const ExportTable* module_exports(std::string_view module_path);

}  // namespace norvik::trader_core::strategies
