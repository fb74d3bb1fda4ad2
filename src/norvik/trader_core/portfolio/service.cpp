#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::portfolio::service {

// Anchors the interface's vtable and type information in this library.
PortfolioService::~PortfolioService() = default;

}  // namespace norvik::trader_core::portfolio::service
