#pragma once
// The instruments of a universe file (--universe): a JSON list of objects,
//   {"symbol": "OGDC", "segment": "REG", "name": "...", "sector": "...",
//    "seed_price": 230.5, "tick_size": 0.01, "annual_volatility": 0.35,
//    "half_life_days": 60, "average_daily_volume": 1e6,
//    "print_probability": 0.6, "spread_bps": 5, "shares_outstanding": 1e9,
//    "free_float_pct": 25}
// Only "symbol" and "seed_price" are needed; the rest default as in
// Instrument ("segment" to "BNB" for "P" + digit codes, "name" to the
// symbol). Symbols are upper-cased and must be unique. Anything else is a
// ValueError naming the entry.

#include <vector>

#include "norvik/core/json.hpp"
#include "norvik_sim/market_model.hpp"

namespace norvik::sim {

std::vector<Instrument> parse_universe(const core::json::Json& list);

}  // namespace norvik::sim
