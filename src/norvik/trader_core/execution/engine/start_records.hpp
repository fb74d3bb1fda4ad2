#pragma once
// norvik.trader_core.execution (engine): the start's record rule: which of
// the two records of a bot's book, the account file or the portfolio store,
// a start takes, and the lines it says about them (internal to the engine
// and its tests; not installed).
//
// A bot keeps its book in two records: the account file (its user id's and
// bot id's) and the portfolio store (its bot id's). Each account save writes
// the file and then records the save's mark (the file's last_update) in
// the store: saves are told apart by their time, so a clock that does not
// move between two saves makes them one. The start reads the file,
// opens the store and takes one record's book whole, never the cash of one
// beside the positions of the other; the account file then matches the
// store. Before the start decides it says only what it read (the account
// book's own warnings about a file it cannot read); then one line names the
// record it took. Four cases, in this order (each a function of its own in
// start_records.cpp):
//   - the file is the store's last save (the marks agree): the file is taken
//     ("📂 Restored account state from …"), unless the store holds trades
//     after that save (kept: the store is newer, and says so) or the file's
//     restore would leave a holding of the store beside the file's cash
//     (kept, the mixed line);
//   - the file is another save (the marks differ: an older one put back, a
//     store backup or a saved book put back) and the store is kept (the
//     other-save line), unless both state the same book: the file's mark is
//     then recorded in the store and the file taken;
//   - no account file of this bot (none at its name, one that cannot be
//     read or is another bot's, which is first kept aside as
//     "<file>.kept-<UTC time>[-<n>]"): a store holding a book is kept (the
//     no-file line); one holding none starts afresh from the default cash
//     (the reset line), which becomes its starting capital too. A file kept
//     aside is followed by one written from the store at its name, and the
//     line says to make the kept file's edit again there, with the bot
//     stopped: moved back, the kept file is an older save than the store's
//     last, which the next start does not take;
//   - the store keeps no mark (a new store, one from before the marks, a
//     handed store): the file is taken as where the marks agree, and its save
//     recorded in the store, unless the store holds trades after its last
//     recorded save (kept: neither record shows which is newer, and the line
//     says that).
// Where the store's open took in a log a run left beside it (PortfolioService::
// log_taken_in_at_open()), the start says so in one line, whichever record
// it took, naming that log and saying to move it away too when going back to
// a backup: a backup put back beside it would take it in again. Where a
// line tells how to go back to an older book (the other-save and no-mark
// lines) that line says it; else a line of its own follows the record's
// lines.
//
// The bot's starting capital is the store's initial cash; every save writes
// it into the account file's initial_capital. A file's initial_capital of
// none or 0 gives no starting capital; one it gives is taken only where it
// can be one: above 0 and within the money range the store keeps its
// figures in (core::within_money_range()). Any other (below 0, as a sign
// typo or a withdrawal past the capital gives; not finite; past the range)
// is taken nowhere, neither into the store nor as the reports' capital: one
// line after the record's names the file and initial_capital and says that
// the store keeps its own starting capital (a store the start builds takes
// the file's book at cost, or the default cash, instead), the start goes on,
// and the next save writes the store's capital over the file's.
// Where the marks agree and the file is taken, a file's initial_capital
// that can be one, other than the store's, is a hand edit, taken into the
// store with the file's cash in one write
// (PortfolioService::restate_capital()), so the next save keeps it: a
// deposit or a withdrawal made in both figures is no return; a cash edit
// alone stays one, as does a cash edit beside a capital the start refuses.
// A start that sets the cash of a store holding no book afresh (no account
// file of this bot, or one without cash) sets its starting capital to that
// cash with it: the new cash is no return, unless a file read gives an
// initial_capital of its own (below), which the reports then count from.
// The reports' initial capital (TradingEngine::initial_capital()) is the
// file's initial_capital when it gives one that can be one, else none: the
// metrics then count from the store's initial cash. A store the start
// builds from the account file (none at the store's name: moved away,
// deleted, a new folder) takes the file's initial_capital; where the file
// records none (a file from before it was recorded) the new store takes the
// file's book at cost (its cash and its whole shares at their average
// cost), so returns count from this start, and one line says so.

#include <memory>

#include "norvik/core/json.hpp"
#include "norvik/trader_core/execution/engine/engine_state.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// Reads the account file, opens the run's store (`handed`, else the bot's
// own, created when new), takes one record's book as above and sets the
// reports' baselines from it. A write the start cannot go without waits
// out another process's write lock (start_writes.hpp).
void restore_start_records(EngineState& state, EngineServices& services,
                           const std::shared_ptr<PortfolioService>& handed);

// Writes the account file's `positions` into the store, each row that the
// store does not already hold as the file says (TradingEngine::
// _restore_positions_from_account).
void restore_positions(const EngineState& state, EngineServices& services, const Json& positions);

}  // namespace norvik::trader_core::execution::cycle_engine
