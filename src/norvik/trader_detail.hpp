#pragma once
// Internal to norvik.trader: the dashboard calls of a run, kept in one source
// (trader_dashboard.cpp) so that the run's source needs no dashboard header.

#include <memory>
#include <string>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/trader.hpp"

namespace norvik::trader::detail {

std::shared_ptr<DashboardHandle> make_dashboard(const DashboardActivation& activation, const std::string& bot_id,
                                                const std::vector<std::string>& symbols);
void mark_dashboard_owned(DashboardHandle& handle, bool owned);
void start_dashboard(DashboardHandle& handle, bool auto_open);
void close_dashboard(DashboardHandle& handle);
std::function<void(const core::json::Json&)> dashboard_publisher(const std::shared_ptr<DashboardHandle>& handle);

}  // namespace norvik::trader::detail
