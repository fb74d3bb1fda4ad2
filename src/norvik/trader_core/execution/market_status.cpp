/*
 * Answers whether trading may happen now by asking the virtual get_status() and reading can_trade
 * through truthy(); the default implementation forwards that query to a SessionClockService it
 * builds from the given options and owns.
 */
#include "norvik/trader_core/execution/market_status.hpp"

#include <utility>

namespace norvik::trader_core::execution::cycle_engine {

namespace clock_service = ::norvik::utils::session_clock_service;

bool MarketStatus::can_trade_now() { return core::json::truthy(get_status()->can_trade); }

SessionClockMarketStatus::SessionClockMarketStatus(clock_service::SessionClockServiceOptions options)
    : service_(std::make_unique<clock_service::SessionClockService>(std::move(options))) {}

SessionClockMarketStatus::~SessionClockMarketStatus() = default;

std::shared_ptr<const MarketStatusAnswer> SessionClockMarketStatus::get_status() { return service_->get_status(); }

}  // namespace norvik::trader_core::execution::cycle_engine
