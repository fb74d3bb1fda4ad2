/*
 * Runs a write of the start through retry_while_busy and turns busy refusals into log lines or one
 * final error. A write that goes through at once logs nothing; a refused one logs the waiting
 * line, then either the done line or, with the bound spent, throws the refused line. The line
 * builders are separate so that logged and thrown text come from one place.
 */
#include "norvik/trader_core/execution/engine/start_writes.hpp"

#include <cmath>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/core/datetime.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/trader_core/execution/engine/housekeeping_writes.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::cycle_engine {

namespace {

constexpr const char* kWhy = "store busy: another process holds its write lock";

// A whole number of seconds loses its fraction: 30.0 gives "30 s", 2.5 gives "2.5 s".
std::string seconds_text(core::Duration span) {
    const double seconds = core::total_seconds(span);
    const std::string figure = seconds == std::trunc(seconds) ? std::to_string(static_cast<long long>(seconds))
                                                              : core::repr_double(seconds);
    return figure + " s";
}

}  // namespace

std::string start_write_waits_line(const std::string& what, core::Duration bound) {
    return "⏳ " + what + " waits: " + kWhy + " (a database browser with unsaved changes, an sqlite3 shell inside a " +
           "transaction); trying again for up to " + seconds_text(bound);
}

std::string start_write_done_line(const std::string& what) { return "✅ " + what + ": done once the lock was free"; }

std::string start_write_refused_line(const std::string& what, core::Duration bound) {
    return what + " not done: " + kWhy + " (still after " + seconds_text(bound) +
           "); commit or roll back that process's transaction, or close it, and start the run again";
}

void wait_out_busy_store(const std::string& what, core::Clock& clock, const std::function<void()>& write,
                         StartWriteWait wait) {
    bool refused = false;
    const auto on_refusal = [&] {
        if (!refused) norvik::utils::logger::log_line(start_write_waits_line(what, wait.bound));
        refused = true;
        // Thrown out of the retry, this is no busy refusal, so the catch below passes it on
        // unchanged as a cancellation.
        if (wait.stop.stop_requested()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    };
    try {
        // The deadline is fixed before the first attempt, so time blocked inside attempts counts
        // against the bound too.
        retry_while_busy(clock, clock.monotonic() + wait.bound, write, on_refusal, wait.pause);
    } catch (const std::exception& e) {
        // The last refusal, with the bound spent.
        if (!refused_busy(e)) throw;
        throw RuntimeError(start_write_refused_line(what, wait.bound));
    }
    if (refused) norvik::utils::logger::log_line(start_write_done_line(what));
}

}  // namespace norvik::trader_core::execution::cycle_engine
