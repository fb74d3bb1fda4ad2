#pragma once
// The run's own books as the dashboard reads them (part of
// norvik.dashboard.runtime): a state source (DashboardHandle::
// set_state_source) over the run's portfolio service, so that each page
// refresh shows the account and positions as the service holds them at that
// moment and the equity curve of the points the service stored during the
// run.
//
// books_source(portfolio) notes the service's latest stored equity point
// when it is made: the run's curve is the points stored after it. Each call
// then gives
//   {"equity", "cash", "positions_value", "positions", "equity_curve"}
// with the figures and position rows of get_summary() (positions_value =
// equity - cash, the positions at their marks) and the curve thinned to at
// most `max_points` points {"timestamp", "equity", "cash",
// "positions_value"}, the run's first and latest stored points among them
// (see runtime_curve.hpp). Only the points stored since the previous call are
// read, in pages, so no call holds the store for long. A service that offers
// no stored points gives no "equity_curve" key (the handle keeps the one the
// engine pushed). Errors of the service propagate (the handle logs them).
//
// It writes nothing. Safe to call from several threads (calls are serialised).

#include <cstddef>
#include <memory>

#include "norvik/dashboard/runtime.hpp"
#include "norvik/dashboard/runtime_curve.hpp"

namespace norvik::trader_core::portfolio::service {
class PortfolioService;
}

namespace norvik::dashboard::runtime {

StateSource books_source(std::shared_ptr<trader_core::portfolio::service::PortfolioService> portfolio,
                         std::size_t max_points = kCurvePointsShown);

}  // namespace norvik::dashboard::runtime
