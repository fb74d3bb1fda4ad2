// The dashboard calls of a paper-trading run.
#include "norvik/dashboard/runtime.hpp"
#include "norvik/dashboard/runtime_books.hpp"
#include "norvik/trader_detail.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader::detail {

// Trader::_activate_dashboard keeps the returned handle as its own, then calls
// mark_dashboard_owned and start_dashboard in that order. A later run of the same Trader finds
// that handle and does not come here again.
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

// Ownership is not tested here: the callers do that first, so a run that was only lent a handle
// leaves it open.
void close_dashboard(DashboardHandle& handle) { handle.close(); }

std::function<void(const core::json::Json&)> dashboard_publisher(const std::shared_ptr<DashboardHandle>& handle) {
    return handle->publisher();
}

void show_run_books(DashboardHandle& handle,
                    std::shared_ptr<trader_core::portfolio::service::PortfolioService> portfolio) {
    // Declared outside the try so that a failed read leaves it default-constructed.
    dashboard::runtime::StateSource source;
    try {
        source = dashboard::runtime::books_source(std::move(portfolio));
    } catch (const std::exception& e) {
        // The page then shows what the engine pushes; the run goes on.
        utils::logger::get_logger(std::string(dashboard::runtime::kLoggerName))
            ->warn("Dashboard cannot read the run's books, showing the pushed figures: {}", e.what());
    }
    // Reached after a failure too, so a source set earlier on this handle never stays in place
    // beside the warning.
    handle.set_state_source(std::move(source));
}

}  // namespace norvik::trader::detail
