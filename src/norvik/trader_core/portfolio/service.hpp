#pragma once
// norvik.trader_core.portfolio.service: the portfolio service as its readers
// see it. The engine keeps its paper cash, positions and trades in a
// PortfolioService; the strategy bridge reads a summary and the recent trades
// from it to build a user strategy's context.
//
// PortfolioService is an interface: the engine's store-backed service
// implements it, and tests and user code may hand in their own.
//
// Threads: implementations must tolerate calls from several threads at once
// (the engine's revaluation worker reads while the event loop trades).

#include <cstdint>
#include <optional>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::trader_core::portfolio::service {

// One summary of the portfolio. Built with designated initialisers; the
// fields are in the order the engine builds summaries.
struct PortfolioSummary {
    double cash = 0.0;
    // Position rows: JSON objects with at least "symbol", "qty" (negative when
    // short) and "avg_cost" (a reader supplies 0.0 when it is missing). The
    // values are kept as the service carries them.
    core::json::Json positions = core::json::Json::array();
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;
    // Cash plus the positions at their latest marks.
    double equity = 0.0;
    // When the figures were last brought up to date; none when never.
    std::optional<core::DateTime> last_updated;
};

class PortfolioService {
public:
    virtual ~PortfolioService();

    // The current summary; reflects every fill, adjustment and revaluation
    // made before.
    virtual PortfolioSummary get_summary() = 0;

    // The latest trades, at most `limit` of them: a JSON array of trade
    // objects, whose form and order the service chooses (readers hand them on
    // unchanged).
    virtual core::json::Json get_trades(std::int64_t limit = 100) = 0;

protected:
    PortfolioService() = default;
    PortfolioService(const PortfolioService&) = default;
    PortfolioService& operator=(const PortfolioService&) = default;
};

}  // namespace norvik::trader_core::portfolio::service
