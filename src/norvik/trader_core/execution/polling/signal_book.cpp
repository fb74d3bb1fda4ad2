/*
 * Decides what one polling cycle does with a symbol's active signal, and names the resulting
 * status. It keeps no state: the caller describes the active signal and applies the returned step.
 */
#include "norvik/trader_core/execution/polling/signal_book.hpp"

namespace norvik::trader_core::execution::polling::signal_book {

const char* status_text(SignalStatus status) {
    switch (status) {
        case SignalStatus::no_signal: return "no_signal";
        case SignalStatus::execute_pending: return "execute_pending";
        case SignalStatus::unchanged: return "unchanged";
        case SignalStatus::refreshed: return "refreshed";
    }
    // Reached only by a value outside the enumerators.
    return "no_signal";
}

// The order of the tests matters: a pending signal is settled first, so `same` below means one
// already done.
StatusStep next_status(const std::optional<ActiveSignal>& active, bool has_snapshot) {
    const bool pending = active && active->pending;
    const bool same = has_snapshot && active && active->same_as_new;
    if (pending && has_snapshot && !same) return {SignalStatus::execute_pending, BookChange::replace, ActOn::replaced};
    if (pending) return {SignalStatus::execute_pending, BookChange::keep, ActOn::active};
    if (same) return {SignalStatus::unchanged, BookChange::keep, ActOn::nothing};
    if (has_snapshot) return {SignalStatus::refreshed, BookChange::store, ActOn::active};
    return {SignalStatus::no_signal, BookChange::drop, ActOn::nothing};
}

}  // namespace norvik::trader_core::execution::polling::signal_book
