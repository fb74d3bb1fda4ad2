// The dashboard calls of a paper-trading run.
#include "norvik/dashboard/runtime.hpp"
#include "norvik/trader_detail.hpp"

namespace norvik::trader::detail {

std::shared_ptr<DashboardHandle> make_dashboard(const DashboardActivation& activation, const std::string& bot_id,
                                                const std::vector<std::string>& symbols) {
    return DashboardHandle::create({.bot_id = bot_id,
                                    .symbols = symbols,
                                    .host = activation.host,
                                    .port = activation.port,
                                    .log_level = activation.log_level,
                                    .log_dir = activation.log_dir});
}

void mark_dashboard_owned(DashboardHandle& handle, bool owned) { handle.mark_owned(owned); }

void start_dashboard(DashboardHandle& handle, bool auto_open) { handle.start(auto_open); }

void close_dashboard(DashboardHandle& handle) { handle.close(); }

std::function<void(const core::json::Json&)> dashboard_publisher(const std::shared_ptr<DashboardHandle>& handle) {
    return handle->publisher();
}

}  // namespace norvik::trader::detail
