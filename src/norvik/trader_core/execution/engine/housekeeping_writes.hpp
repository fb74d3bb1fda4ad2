#pragma once
// norvik.trader_core.execution (engine): the run's own housekeeping writes
// to the portfolio store while another process holds the store's write lock
// (internal to the engine and its tests; not installed).
//
// A database browser with unsaved changes or an sqlite3 shell left inside a
// transaction holds the store's write lock for as long as it likes; every
// write of the run then waits the store's busy timeout and is refused
// "database is locked". A fill refused so is refused like any other failed
// order. The run's housekeeping (the account save's record in the store,
// the revaluations' marks and equity points) is written again at its next
// occasion instead: the account stays dirty until its save is recorded, and
// the next revaluation stores the marks and a point of its own. Such a
// refusal never ends a run; HousekeepingNotices keeps the console readable
// while it lasts: one line when a kind of write is first refused, one when
// it is written again.
//
// Threads: HousekeepingNotices may be used from any thread.

#include <array>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>

namespace norvik::trader_core::execution::cycle_engine {

// Whether `e` (or a failure nested in it as its cause) is the store's
// refusal of a write because another connection holds the lock: a
// DatabaseError whose SQLite result code is SQLITE_BUSY or SQLITE_LOCKED
// (extended codes included). Any other failure is not.
bool is_store_busy(const std::exception& e);

enum class Housekeeping {
    account_save,  // the account save's record (the store's saved mark)
    revaluation,   // a revaluation's marks and equity point
};

class HousekeepingNotices {
public:
    // A write of `kind` refused busy with `e`. The first refusal since the
    // kind was last written logs one line naming what was not written;
    // later ones log nothing.
    void refused(Housekeeping kind, const std::exception& e);
    // A write of `kind` went through. After refusals it logs one line
    // saying so (with how many there were); otherwise nothing.
    void written(Housekeeping kind);
    // The refusals since `kind` was last written.
    std::size_t outstanding(Housekeeping kind) const;

    // The lines, exactly as logged.
    static std::string refusal_line(Housekeeping kind, const std::string& reason);
    static std::string written_line(Housekeeping kind, std::size_t refusals);

private:
    mutable std::mutex mutex_;
    std::array<std::size_t, 2> refusals_{};
};

// Runs `write`, a housekeeping write of `kind`: true when it went through;
// false, after telling `notices`, when the store refused it busy. Every other
// failure propagates unchanged.
template <class Write>
bool housekeeping_write(HousekeepingNotices& notices, Housekeeping kind, Write&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        if (!is_store_busy(e)) throw;
        notices.refused(kind, e);
        return false;
    }
    notices.written(kind);
    return true;
}

}  // namespace norvik::trader_core::execution::cycle_engine
