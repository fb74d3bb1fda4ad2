// The dashboard calls of a paper-trading run.
#include "norvik/trader_detail.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader::detail {

std::shared_ptr<DashboardHandle> make_dashboard(const DashboardActivation&, const std::string&,
                                                const std::vector<std::string>&) {
    throw ImportError("No module named 'norvik.dashboard.runtime'");
}
void mark_dashboard_owned(DashboardHandle&, bool) {}
void start_dashboard(DashboardHandle&, bool) {}
void close_dashboard(DashboardHandle&) {}
std::function<void(const core::json::Json&)> dashboard_publisher(const std::shared_ptr<DashboardHandle>&) {
    return nullptr;
}

}  // namespace norvik::trader::detail
