#pragma once
// The time bounds of a trading run against its portfolio store, in one place
// with the sums docs/store-and-other-programs.md and docs/stop-and-console.md
// promise, checked when this header compiles.
//
// Another process may hold the store's write lock for as long as it likes (a
// database browser with unsaved changes). The run then bounds each wait for
// it, and the promises are sums of these waits:
//   - a bar close is handled within kBarCloseBound of the bar's close: one
//     write of the step waits the store's busy timeout, one housekeeping
//     write between steps waits at most kHousekeepingWait;
//   - a stop signal ends the run within kStopBound: the engine's stop keeps
//     its store waits within kStopSaveBound of the signal, the blocking run
//     stops waiting for the engine after kRunStopLimit, and the loop's last
//     clean-up takes at most kRunWindDown after that (a revaluation publish
//     still under way is waited for until kRunStopLimit + kRunWindDown after
//     the signal, its loop then kept with it). The 5 s for which the
//     engine's stop() waits when it hands its steps to the loop from another
//     thread are in no sum, as a signalled run never hands them over: it
//     calls stop() on the loop's own thread (the run's clean-up) or, given
//     up on, on that same thread once the loop has stopped. Only a stop()
//     called from another thread while the loop runs (Trader::stop() from a
//     thread of the caller's) waits for the hand-off, and no bound here
//     covers that caller;
//   - a start waits out another process's lock for at most kStartWaitBound,
//     each attempt (the store's open included) at most kStartAttemptWait, so
//     that a stop signal ends the wait within one attempt and one pause
//     ("about a second"), and the run then stops as after any signal.
// Change a bound here and the checks below say which promise it breaks; the
// pages of docs/ state the same figures (docs/store-and-other-programs.md,
// docs/stop-and-console.md).

#include <chrono>

#include "norvik/core/clock.hpp"

namespace norvik::core::run_bounds {

// How long a write of the store waits for another connection's lock when no
// write occasion narrows it (SQLite's busy timeout of the store's connection).
inline constexpr Duration kStoreBusyTimeout = std::chrono::seconds(5);
// How long a housekeeping write of a run (the account save's record, a
// revaluation) waits for that lock: it is written again at its next occasion.
inline constexpr Duration kHousekeepingWait = std::chrono::seconds(1);
// A bar close is handled at most this long after the bar closed (bars of at
// least this length; shorter bars add their waits up).
inline constexpr Duration kBarCloseBound = std::chrono::seconds(6);

// The pause between two attempts of a write refused busy (a store may refuse
// at once, and the attempts must not spin).
inline constexpr Duration kBusyRetryPause = std::chrono::milliseconds(100);

// How long a start waits out refusals of a write it cannot go without, and
// how long each attempt (the open included) waits for the lock.
inline constexpr Duration kStartWaitBound = std::chrono::seconds(60);
inline constexpr Duration kStartAttemptWait = std::chrono::seconds(1);

// The stop's account save keeps trying within this long of the stop signal.
inline constexpr Duration kStopSaveBound = std::chrono::seconds(6);
// How often the blocking run sends its cancellation again after a signal,
// and how long after the signal it stops waiting for the run to end.
inline constexpr Duration kRunStopResend = std::chrono::milliseconds(100);
inline constexpr Duration kRunStopLimit = std::chrono::seconds(8);
// The run's loop winds its cancelled tasks down for this long after a run
// stopped by a signal (twice as long after a run that ended by itself).
inline constexpr Duration kRunWindDown = std::chrono::seconds(1);
// After a stop signal, the program's last step writes the console lines
// kept meanwhile (a console that stopped reading) for at most this long, then
// leaves the rest behind.
inline constexpr Duration kConsoleDrain = std::chrono::seconds(1);
// A stop signal ends the whole run within this long, whatever another process
// holds.
inline constexpr Duration kStopBound = std::chrono::seconds(10);

// A second stop signal arriving less than this long after the first belongs
// to the stop the first began, whoever sent it: one action of the user's can
// reach the program as several signals at one moment (a Ctrl-C reaches the
// whole foreground group, where GNU timeout passes it on, to the program and
// then its group; a closed terminal window's shell passes its SIGHUP on while
// the kernel hangs up the job's group; a script may kill a process and its
// group). Half a second: such signals come microseconds apart (tens of
// milliseconds on a loaded machine), while a person's second Ctrl-C, once
// the stop's lines show it under way, comes later.
inline constexpr Duration kSameStopWindow = std::chrono::milliseconds(500);

static_assert(kStoreBusyTimeout + kHousekeepingWait <= kBarCloseBound,
              "a bar close waits the busy timeout once and one housekeeping write");
static_assert(kHousekeepingWait < kStoreBusyTimeout, "a housekeeping write waits less than a fill may");
static_assert(kStopSaveBound + kRunWindDown <= kRunStopLimit,
              "the engine's stop, its save and the loop's last clean-up end before the run gives up on them");
static_assert(kRunStopLimit + kRunWindDown <= kStopBound, "a run that ends just before it is given up on winds down within the stop's bound");
static_assert(kRunStopLimit + kRunWindDown + kConsoleDrain <= kStopBound,
              "the kept console lines are written, or left behind, within the stop's bound");
static_assert(kStartAttemptWait + kBusyRetryPause <= std::chrono::milliseconds(1500),
              "a stop signal ends a start's wait within about a second");
static_assert(kSameStopWindow < kStopSaveBound,
              "a user's second signal after the one-moment window can still force the quit of a stop that waits");
static_assert(kStartAttemptWait + kBusyRetryPause + kRunWindDown < kRunStopLimit,
              "a run signalled while its start waits ends before the run gives up on it");
static_assert(kStartAttemptWait + kBusyRetryPause < kStartWaitBound, "a start's wait holds more than one attempt");

}  // namespace norvik::core::run_bounds
