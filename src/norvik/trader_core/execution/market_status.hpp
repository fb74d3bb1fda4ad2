#pragma once
// The market status the trading engine asks before it fills, stages or
// revalues: whether the market is open, whether paper trading and trading
// may happen now. The engine holds one MarketStatus; EngineOptions may hand
// one in (a test's fixed answer, a service shared between engines), else the
// engine builds a SessionClockMarketStatus over a SessionClockService of its
// own.
//
// Threads: the engine calls it from its loop thread and from its
// revaluation worker; an implementation handed to several engines must be
// safe from any thread.

#include <memory>

#include "norvik/utils/session_clock_service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

using MarketStatusAnswer = ::norvik::utils::session_clock_service::SessionClockResponse;

class MarketStatus {
public:
    virtual ~MarketStatus() = default;

    // The current status (flags read with truthy()); never null. May block
    // for a backend request; errors propagate to the engine's step that
    // asked.
    virtual std::shared_ptr<const MarketStatusAnswer> get_status() = 0;

    // truthy() of get_status()'s can_trade.
    bool can_trade_now();
};

// The engine's default: a SessionClockService of its own (its cache, its
// backend request, its local calendar answer).
class SessionClockMarketStatus final : public MarketStatus {
public:
    explicit SessionClockMarketStatus(::norvik::utils::session_clock_service::SessionClockServiceOptions options);
    ~SessionClockMarketStatus() override;

    std::shared_ptr<const MarketStatusAnswer> get_status() override;

private:
    std::unique_ptr< ::norvik::utils::session_clock_service::SessionClockService> service_;
};

}  // namespace norvik::trader_core::execution::cycle_engine
