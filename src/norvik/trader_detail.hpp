#pragma once
// Internal to norvik.trader: the dashboard calls of a run, kept in one source
// (trader_dashboard.cpp) so that the run's source needs no dashboard header,
// and the helpers the facade's sources share.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvik/core/json.hpp"
#include "norvik/trader.hpp"

namespace norvik::trader_core::portfolio::service {
class PortfolioService;
}
namespace norvik::trader_core::execution::cycle_engine {
struct StopProgress;
}

namespace norvik::trader::detail {

std::shared_ptr<DashboardHandle> make_dashboard(const DashboardActivation& activation, const std::string& bot_id,
                                                const std::vector<std::string>& symbols);
void mark_dashboard_owned(DashboardHandle& handle, bool owned);
void start_dashboard(DashboardHandle& handle, bool auto_open);
void close_dashboard(DashboardHandle& handle);
std::function<void(const core::json::Json&)> dashboard_publisher(const std::shared_ptr<DashboardHandle>& handle);
// The page reads the run's account, positions and stored equity curve from
// `portfolio` at each refresh, until show_run_books(handle, nullptr) (the
// run's end: the handle then holds nothing of the run). A store that cannot
// be read logs a warning and leaves the page on the engine's pushes.
void show_run_books(DashboardHandle& handle,
                    std::shared_ptr<trader_core::portfolio::service::PortfolioService> portfolio);

// Calls the user strategy's on_end at a run's end, if there is one: an
// interrupt goes on, any other failure of it is dropped.
void run_end_hook(const std::shared_ptr<strategy::Strategy>& user);

// The forced quit's line for a stop that got as far as `progress`, the
// session's end having failed with `session_failure` (empty: it did not).
// An account file not saved is named as holding the last save before the
// stop where it exists, and as none yet where it does not (a bot's first
// run), read when the line is made.
std::string forced_quit_text(const trader_core::execution::cycle_engine::StopProgress& progress,
                             const std::string& session_failure);

// What a blocking run's stop waits for at one moment, as its stop watch sees
// it from its own thread.
struct StopWaitSeen {
    // The stop signal's arrival.
    std::chrono::steady_clock::time_point signal_at = {};
    // A write of the run's loop thread to the store `store_file`, held up by
    // another program's write lock, which gives up at `store_gives_up`;
    // empty: none now.
    std::string store_file = {};
    std::chrono::steady_clock::time_point store_gives_up = {};
    // How far the run's engine's stop got; null before the engine was built.
    const trader_core::execution::cycle_engine::StopProgress* progress = nullptr;
    // The run's task has ended: its loop winds its tasks down.
    bool run_ended = false;
    // A blocking run's stop, which a second stop signal forces; an awaited
    // run's signals are its program's.
    bool blocking = true;
};

// The line of a stop that has shown nothing for a while, made at `now`:
// "⏳ Stop under way: waiting for <what>; a second Ctrl-C forces the quit"
// (a blocking run's; an awaited run's ends at <what>), <what> with how long
// it may take at most where that has a bound. `wait` names that wait
// without its time left, so that a watch says it once.
struct StopWaitLine {
    std::string wait = {};
    std::string line = {};
};
StopWaitLine stop_wait_line(const StopWaitSeen& seen, std::chrono::steady_clock::time_point now);

// The environment variable `name`, or nothing when it is not set.
inline std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace norvik::trader::detail
