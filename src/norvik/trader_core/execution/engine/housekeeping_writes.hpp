#pragma once
// norvik.trader_core.execution (engine): the run's own housekeeping writes
// to the portfolio store while another process holds the store's write lock
// (internal to the engine and its tests; not installed).
//
// A database browser with unsaved changes or an sqlite3 shell left inside a
// transaction holds the store's write lock for as long as it likes; a write
// of the run then waits for it and is refused "database is locked". A fill
// refused so is not placed (one line says so). The run bounds its waits
// with the store's write occasions (portfolio/service.hpp): each step of
// the run (a bar interval's closes, a polling cycle) is one occasion, held
// in EngineServices::step_occasion until the next step begins or the run
// stops, so the run waits for the lock at most once per step; a
// housekeeping write waits at most kHousekeepingWait (a short lock, such as
// another process's checkpoint, passes; a long one costs the loop at most
// that), and none once the step's occasion saw a refusal. The stop is an
// occasion of its own. The run's housekeeping (the account save's record in
// the store, the revaluations' marks and equity points) refused busy is
// written again at its next occasion instead: the account stays dirty until
// its save is recorded, and the next revaluation stores the marks and a
// point of its own. Such a refusal never ends a run; HousekeepingNotices
// keeps the console readable while it lasts: one line when a kind of write
// is first refused, one when it is written again. A refusal once the run
// stops (its stop signal came, or its stop began) has no next occasion in
// the run: its line says what the stop does instead (the stop's record of
// the account save keeps trying within the stop's bound; a revaluation is
// not stored again).
//
// Threads: HousekeepingNotices may be used from any thread.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "norvik/core/clock.hpp"
#include "norvik/core/errors.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/trader_core/portfolio/service.hpp"

namespace norvik::trader_core::execution::cycle_engine {

// A store's refusal of a write because another connection holds the lock is
// the one test norvik::refused_busy() (core/errors.hpp) makes.

// Runs `attempt` until it goes through without being refused busy. After
// each refusal it calls `on_refusal` (which may throw to end the retry) and,
// when one more attempt as long as the last, begun after `pause`, would still
// end by `deadline` (a monotonic time of `clock`), waits `pause` on `clock`
// and runs it again; otherwise the refusal propagates. Returns how many
// attempts were refused. Every other failure propagates at once. The one
// bounded retry of the run: the start's writes and the stop's account save.
std::size_t retry_while_busy(core::Clock& clock, core::Duration deadline, const std::function<void()>& attempt,
                             const std::function<void()>& on_refusal = {},
                             core::Duration pause = core::run_bounds::kBusyRetryPause);

// Each kind has its own count of refusals and its own lines (a switch over
// the kinds in the source: a kind added here without its lines fails to
// compile).
enum class Housekeeping {
    account_save,  // the account save's record (the store's saved mark)
    revaluation,   // a revaluation's marks and equity point
};

// The longest a housekeeping write waits for another connection's write
// lock (it is written again at its next occasion anyway).
using core::run_bounds::kHousekeepingWait;

class HousekeepingNotices {
public:
    // How the run tells that it stops now (its stop signal came while it
    // runs): a refusal then is one at a stop (see refused()). Set once,
    // before the run (the engine's construction); called from any thread
    // that refuses.
    void follow_stop(std::function<bool()> stopping);
    // The run's stop began, with or without a stop signal (a program's
    // stop() from another thread): every refusal from now on is one at a stop.
    void stop_began();
    // A write of `kind` refused busy with `e`. The first refusal since the
    // kind was last written logs one line naming what was not written and
    // when it is written again (at a stop: what the stop does instead);
    // later ones log nothing.
    void refused(Housekeeping kind, const std::exception& e);
    // A write of `kind` went through. After refusals it logs one line
    // saying so (with how many there were); otherwise nothing.
    void written(Housekeeping kind);
    // The refusals since `kind` was last written.
    std::size_t outstanding(Housekeeping kind) const;

    // The lines, exactly as logged; `at_stop`: the refusal came once the run
    // stops.
    static std::string refusal_line(Housekeeping kind, const std::string& reason, bool at_stop = false);
    static std::string written_line(Housekeeping kind, std::size_t refusals);

private:
    bool at_stop() const;

    mutable std::mutex mutex_;
    std::function<bool()> stopping_;
    bool stop_began_ = false;
    // By kind; a kind never refused has no entry.
    std::map<Housekeeping, std::size_t> refusals_;
};

// Runs `write`, a housekeeping write of `kind`: true when it went through;
// false, after telling `notices`, when the store refused it busy. Every other
// failure propagates unchanged.
template <class Write>
bool housekeeping_write(HousekeepingNotices& notices, Housekeeping kind, Write&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        if (!refused_busy(e)) throw;
        notices.refused(kind, e);
        return false;
    }
    notices.written(kind);
    return true;
}

// The same, as a write occasion of `store` within whatever occasion is open:
// the write waits at most kHousekeepingWait for another connection's lock.
template <class Write>
bool housekeeping_write(HousekeepingNotices& notices, Housekeeping kind,
                        const std::shared_ptr<trader_core::portfolio::service::PortfolioService>& store,
                        Write&& write) {
    const trader_core::portfolio::service::WriteOccasion occasion(store, kHousekeepingWait);
    return housekeeping_write(notices, kind, std::forward<Write>(write));
}

}  // namespace norvik::trader_core::execution::cycle_engine
