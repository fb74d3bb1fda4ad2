#pragma once
// norvik.trader_core.execution (engine): the writes a run's start cannot go
// without, while another process holds the portfolio store's write lock
// (internal to the engine and its tests; not installed).
//
// A start writes to its store only what it must: opening a store writes
// only for a new store or one whose tables must be brought up to date;
// restoring the account writes only what the store does not already hold;
// the paper account's reset writes its cash only when the store holds
// another. The run cannot trade before such a write, so a refusal busy (see
// norvik::refused_busy) is waited out: one line says what waits and why, and the
// write is tried again until it goes through or the wait's bound is spent;
// the start then ends with one line that says what to do, having written
// nothing more. The start's other writes (the first sync's revaluation, the
// account save's record) are housekeeping writes (housekeeping_writes.hpp),
// written at their next occasion.
//
// The wait blocks the calling thread (each attempt itself waits for the
// lock, at most kStartAttemptWait of core/run_bounds.hpp where the engine
// caps it: a write occasion of its own, or the open's own wait); a stop
// asked for meanwhile (StartWriteWait::stop, the run's stop request, which
// the stop watch's signal sets without this thread) ends it after the
// attempt under way, as a cancellation: the run then stops as after any
// signal, within its bound, having written nothing more.

#include <functional>
#include <stop_token>
#include <string>

#include "norvik/core/clock.hpp"
#include "norvik/core/run_bounds.hpp"

namespace norvik::trader_core::execution::cycle_engine {

struct StartWriteWait {
    // How long refusals are waited out, from the first attempt. Another
    // attempt is begun only when one as long as the last still ends within it.
    core::Duration bound = core::run_bounds::kStartWaitBound;
    // The pause between attempts (a store may refuse at once).
    core::Duration pause = core::run_bounds::kBusyRetryPause;
    // Read after each refusal: a stop requested (from any thread) ends the
    // wait with a cancellation. A token with no stop state: the wait runs to
    // its bound.
    std::stop_token stop{};
};

// Runs `write`, a write of the start described by `what` ("Restoring the
// account file's cash into the portfolio store"). When the store refuses it
// busy, logs one line at the first refusal and tries again after `wait.pause`
// on `clock` until it goes through (one more line then) or `wait.bound` is
// spent: then throws RuntimeError with the line that ends the start. A stop
// requested meanwhile throws boost::system::system_error with
// operation_aborted (core::is_cancellation) after the refusal that saw it.
// Every other failure propagates unchanged, at once.
void wait_out_busy_store(const std::string& what, core::Clock& clock, const std::function<void()>& write,
                         StartWriteWait wait = {});

// The lines, exactly as logged or thrown.
std::string start_write_waits_line(const std::string& what, core::Duration bound);
std::string start_write_done_line(const std::string& what);
std::string start_write_refused_line(const std::string& what, core::Duration bound);

}  // namespace norvik::trader_core::execution::cycle_engine
