#pragma once
// norvik.trader_core.execution.polling: the status table of a symbol's
// signal in one polling cycle.
//
// Each symbol holds at most one active signal. A cycle's new snapshot (if
// the batch decided to execute) meets the active one:
//
//   active signal          new snapshot      status           active becomes   to act on
//   pending, different     yes               execute_pending  the snapshot     the old one
//   pending                none or the same  execute_pending  kept             the active one
//   done, the same         yes               unchanged        kept             nothing
//   done (different)/none  yes               refreshed        the snapshot     the active one
//   done/none              none              no_signal        dropped          nothing
//
// "Pending" is neither executed nor staged: an order staged at the backend
// is the backend's and counts as done. Pure; safe from any thread.

#include <optional>

namespace norvik::trader_core::execution::polling::signal_book {

enum class SignalStatus { no_signal, execute_pending, unchanged, refreshed };

// "no_signal", "execute_pending", "unchanged", "refreshed".
const char* status_text(SignalStatus status);

// The symbol's active signal as the table sees it.
struct ActiveSignal {
    bool pending = false;      // neither executed nor staged
    bool same_as_new = false;  // equal to the new snapshot (false without one)
};

// What becomes of the active entry.
enum class BookChange { keep, replace, store, drop };
// Which signal the cycle acts on.
enum class ActOn { nothing, replaced, active };

struct StatusStep {
    SignalStatus status = SignalStatus::no_signal;
    BookChange change = BookChange::keep;
    ActOn act_on = ActOn::nothing;

    bool operator==(const StatusStep&) const = default;
};

StatusStep next_status(const std::optional<ActiveSignal>& active, bool has_snapshot);

}  // namespace norvik::trader_core::execution::polling::signal_book
