// The status table of a symbol's signal in a polling cycle.
#include <gtest/gtest.h>

#include "norvik/trader_core/execution/polling/signal_book.hpp"

namespace {

namespace sb = norvik::trader_core::execution::polling::signal_book;
using sb::ActiveSignal;
using sb::ActOn;
using sb::BookChange;
using sb::SignalStatus;

// A pending signal outranks the snapshot: its status stays execute_pending, and a different
// snapshot merely replaces what is acted on. Once the signal is done, the snapshot decides: the
// same one changes nothing, a different one is stored and acted on, and none drops the entry.
TEST(SignalBook, StatusTable) {
    struct Case {
        const char* label;
        // The first flag says the signal still waits to be executed, the second that the snapshot
        // equals it. No value means the book holds nothing for the symbol.
        std::optional<ActiveSignal> active;
        bool has_snapshot;
        SignalStatus status;
        BookChange change;
        ActOn act_on;
        const char* text;
    } cases[] = {
        {"pending, a different snapshot", ActiveSignal{true, false}, true, SignalStatus::execute_pending,
         BookChange::replace, ActOn::replaced, "execute_pending"},
        {"pending, the same snapshot", ActiveSignal{true, true}, true, SignalStatus::execute_pending, BookChange::keep,
         ActOn::active, "execute_pending"},
        {"pending, no snapshot", ActiveSignal{true, false}, false, SignalStatus::execute_pending, BookChange::keep,
         ActOn::active, "execute_pending"},
        {"done, the same snapshot", ActiveSignal{false, true}, true, SignalStatus::unchanged, BookChange::keep,
         ActOn::nothing, "unchanged"},
        {"done, a different snapshot", ActiveSignal{false, false}, true, SignalStatus::refreshed, BookChange::store,
         ActOn::active, "refreshed"},
        {"none, a snapshot", std::nullopt, true, SignalStatus::refreshed, BookChange::store, ActOn::active,
         "refreshed"},
        {"done, no snapshot", ActiveSignal{false, false}, false, SignalStatus::no_signal, BookChange::drop,
         ActOn::nothing, "no_signal"},
        // "The same" means nothing without a snapshot.
        {"done and 'same', no snapshot", ActiveSignal{false, true}, false, SignalStatus::no_signal, BookChange::drop,
         ActOn::nothing, "no_signal"},
        {"none, no snapshot", std::nullopt, false, SignalStatus::no_signal, BookChange::drop, ActOn::nothing,
         "no_signal"},
    };
    for (const Case& c : cases) {
        const sb::StatusStep step = sb::next_status(c.active, c.has_snapshot);
        // The whole step is compared, so a right status with a wrong book change still fails. The
        // extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(step, (sb::StatusStep{c.status, c.change, c.act_on})) << c.label;
        // Compares the characters, since equal texts may have different addresses.
        EXPECT_STREQ(sb::status_text(step.status), c.text) << c.label;
    }
}

}  // namespace
