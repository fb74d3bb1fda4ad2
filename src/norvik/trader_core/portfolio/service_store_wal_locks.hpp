#pragma once

// Internal to the portfolio store library: the rules by which the store's VFS
// (service_store_wal.cpp) answers SQLite's shared-memory lock requests on the
// database file, as pure functions of a small state, so that each rule can be
// checked on request sequences without a database (the table in
// tests/trader_core/portfolio/store_lock_rules_test.cpp). The file's
// lock_shm asks step() under the file's mutex and carries out its decision;
// the process's idle releaser asks idle_release(). The kept read slot is one
// of the five locks that guard a store file, listed together at the head of
// service_store_lock.cpp.
//
// What the rules rely on is SQLite 3.40.1's WAL code (Debian 12's
// libsqlite3; wal.c and btree.c of that version):
// - walTryBeginRead looks for the read slot whose mark is the highest at
//   most the end of the log; when that mark is below the end it first asks
//   for the exclusive lock of slots 1, 2, 3, 4 in turn to move a mark there,
//   and when each is refused busy it begins through the slot it found, with a
//   shared lock on it. A search that found no usable slot is retried from
//   slot 1 (the "second pass", let through here).
// - walCheckpoint copies frames only up to the lowest mark of a read slot it
//   cannot lock; FULL, RESTART and TRUNCATE checkpoints hold the write lock
//   and wait for such a slot through their busy handler, and RESTART and
//   TRUNCATE then want every slot from 1 on.
// - sqlite3BtreeBeginTrans, when the write lock of BEGIN IMMEDIATE is
//   refused busy, ends the read transaction (the read slot's shared unlock)
//   before its busy handler sleeps and retries.
// And on the library being built thread-safe (sqlite3_threadsafe() not 0):
// the idle releaser unlocks a kept slot through the default VFS's xShmLock
// from its own thread while SQLite's thread may be using the same file,
// which the default VFS serializes with mutexes only in a thread-safe
// build. A file opened where sqlite3_threadsafe() is 0 (or where the
// releaser's thread could not start) keeps no slot: its state starts at
// Keeping::kNever and every request passes through, as with SQLite's own VFS.
// The tests that guard those behaviours beside another process are
// StoreCheckpointTest (store_checkpoint_test.cpp: a python3 sqlite3
// checkpointer of every mode and busy timeout beside the store's fills,
// against the same on SQLite's own VFS), StoreLogReaderTest
// (store_durability_test.cpp) and, for a whole trading run,
// PaperBesideCheckpointer (tests/e2e/checkpoint_beside_run_test.cpp).

#include <cstdint>

#include <sqlite3.h>

namespace norvik::trader_core::portfolio::service::detail::shm_locks {

// The shared-memory lock indexes of a WAL database (SQLite's file format,
// "WAL-index format"): the write lock, the checkpoint and recovery locks,
// then the five read slots. Slot 0 is read without the log; slots 1-4 each
// carry a read mark, the last log frame a reader that locks it may use.
constexpr int kWriteLock = 0;
constexpr int kFirstMarkSlot = 4;
constexpr int kEndOfSlots = 8;
constexpr int kLockShared = SQLITE_SHM_LOCK | SQLITE_SHM_SHARED;
constexpr int kLockExclusive = SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE;
constexpr int kUnlockShared = SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED;
constexpr int kUnlockExclusive = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
// Transactions in a row that may read through a kept slot's mark before
// SQLite is let move a mark up to the end of the log again.
constexpr int kMaxReuses = 64;

// Whether slots may be kept, as far as other connections' writers and
// checkpointers go. A refused write lock means another connection holds it:
// a writer, or a FULL, RESTART or TRUNCATE checkpoint that may be waiting
// for the kept slot. From then on nothing is kept until a transaction got
// the write lock at its first request (no one else was at it) and released
// it again.
enum class Keeping : std::uint8_t {
    kOn,
    kRefused,   // the last write lock request was refused
    kOff,       // a transaction got the write lock after waiting for it
    kCleared,   // the write lock came at the first request; on at its release
    kNever,     // nothing is ever kept (see the file comment)
};

struct State {
    // The locks SQLite holds through this file, one bit per lock index.
    std::uint32_t shared_held = 0;
    std::uint32_t exclusive_held = 0;
    // A read slot whose shared lock stays taken after SQLite released it,
    // or -1; how many transactions in a row read through its mark; the same
    // count for the read slot SQLite holds now.
    int kept_slot = -1;
    int kept_reuses = 0;
    int held_reuses = 0;
    // The last read slot whose exclusive lock was refused since SQLite last
    // took a lock, or -1: a request for it or one before it again is a
    // second pass of SQLite's search, which is then let through.
    int refused_slot = -1;
    Keeping keeping = Keeping::kOn;
    // Counts each keeping and each answer of the kept slot: the idle
    // releaser lets a slot go when this did not move between two looks.
    std::uint64_t activity = 0;
    // Whether the idle releaser looks at this file.
    bool armed = false;
};

// A file's state at open: slots may be kept only when `may_keep` (a
// thread-safe SQLite and a running idle releaser).
constexpr State initial_state(bool may_keep) {
    State s;
    if (!may_keep) s.keeping = Keeping::kNever;
    return s;
}

struct Request {
    int offset = 0;
    int n = 1;
    int flags = 0;
};

enum class Action : std::uint8_t {
    kAnswerOk,    // answered here; the default VFS is not asked
    kAnswerBusy,  // refused here
    kPass,        // passed on to the default VFS (after release_slot)
};

struct Decision {
    Action action = Action::kPass;
    // A kept slot whose shared lock goes back to the default VFS first, or -1.
    int release_slot = -1;
    // The file was not armed and now keeps a slot: hand it to the releaser.
    bool arm = false;
};

struct Step {
    State state;
    Decision decision;
};

constexpr std::uint32_t mask_of(const Request& r) { return ((std::uint32_t{1} << r.n) - 1) << r.offset; }

constexpr bool is_mark_slot(const Request& r) {
    return r.n == 1 && r.offset >= kFirstMarkSlot && r.offset < kEndOfSlots;
}

constexpr bool is_write_lock(const Request& r) {
    return r.offset == kWriteLock && r.n == 1 && r.flags == kLockExclusive;
}

// The kept slot's shared lock, asked for again: answered at once.
constexpr bool answers_kept_slot(const State& s, const Request& r) {
    return is_mark_slot(r) && r.flags == kLockShared && r.offset == s.kept_slot;
}

// An exclusive request of a begin's search for a slot to move: refused, so
// that SQLite begins through the kept slot's mark; unless it is the search's
// second pass (a slot at or before the last refused one), or the kept mark
// served kMaxReuses transactions in a row.
constexpr bool refuses_search(const State& s, const Request& r) {
    const bool holds_none = s.shared_held == 0 && s.exclusive_held == 0;
    return is_mark_slot(r) && r.flags == kLockExclusive && s.kept_slot >= 0 && holds_none &&
           s.kept_reuses < kMaxReuses && r.offset > s.refused_slot;
}

// SQLite's release of the only lock it holds, a read slot's: kept, unless
// another connection's writer or checkpointer was seen waiting.
constexpr bool keeps_released_slot(const State& s, const Request& r) {
    return is_mark_slot(r) && r.flags == kUnlockShared && s.kept_slot < 0 && s.shared_held == mask_of(r) &&
           s.exclusive_held == 0 && s.keeping == Keeping::kOn;
}

// One request of SQLite's: the decision and the state before the default
// VFS answers (a passed request then goes through passed()).
constexpr Step step(State s, const Request& r) {
    Decision d;
    if (answers_kept_slot(s, r)) {
        s.kept_slot = -1;
        s.shared_held |= mask_of(r);
        s.held_reuses = s.kept_reuses + 1;
        s.refused_slot = -1;
        ++s.activity;
        d.action = Action::kAnswerOk;
        return {s, d};
    }
    if (refuses_search(s, r)) {
        s.refused_slot = r.offset;
        d.action = Action::kAnswerBusy;
        return {s, d};
    }
    if (keeps_released_slot(s, r)) {
        s.shared_held = 0;
        s.kept_slot = r.offset;
        s.kept_reuses = s.held_reuses;
        ++s.activity;
        d.arm = !s.armed;
        s.armed = true;
        d.action = Action::kAnswerOk;
        return {s, d};
    }
    s.refused_slot = -1;
    d.release_slot = s.kept_slot;
    s.kept_slot = -1;
    d.action = Action::kPass;
    return {s, d};
}

// The write lock's keeping rule, on the default VFS's answer to a write lock
// request or release.
constexpr Keeping keeping_after(Keeping k, const Request& r, int rc) {
    if (k == Keeping::kNever) return k;
    if (is_write_lock(r)) {
        if (rc == SQLITE_BUSY) return Keeping::kRefused;
        if (rc != SQLITE_OK) return k;
        if (k == Keeping::kRefused) return Keeping::kOff;
        if (k == Keeping::kOff) return Keeping::kCleared;
        return k;
    }
    const bool write_released = r.offset == kWriteLock && r.flags == kUnlockExclusive && rc == SQLITE_OK;
    if (write_released && k == Keeping::kCleared) return Keeping::kOn;
    return k;
}

// The state after the default VFS answered `rc` to a passed request.
constexpr State passed(State s, const Request& r, int rc) {
    s.keeping = keeping_after(s.keeping, r, rc);
    if (rc != SQLITE_OK) return s;
    const std::uint32_t mask = mask_of(r);
    if (r.flags & SQLITE_SHM_UNLOCK) {
        s.shared_held &= ~mask;
        s.exclusive_held &= ~mask;
    } else if (r.flags & SQLITE_SHM_SHARED) {
        s.shared_held |= mask;
        if (is_mark_slot(r)) s.held_reuses = 0;
    } else {
        s.exclusive_held |= mask;
    }
    return s;
}

struct IdleStep {
    State state;
    int release_slot = -1;  // to unlock at the default VFS, or -1
    bool disarm = false;    // nothing kept any more: the releaser drops the file
};

// The idle releaser's look at a file, `seen` being the activity count of its
// last look: a slot kept with no transaction begun or ended through it since
// is released (an idle store then holds no slot, as with SQLite's own VFS).
// A file whose read slot SQLite holds (a transaction under way) stays
// armed: back-to-back transactions then never hand it to the releaser again.
constexpr IdleStep idle_release(State s, std::uint64_t seen) {
    IdleStep out;
    if (s.kept_slot >= 0 && s.activity == seen) {
        out.release_slot = s.kept_slot;
        s.kept_slot = -1;
    }
    constexpr std::uint32_t kMarkSlots = ((std::uint32_t{1} << (kEndOfSlots - kFirstMarkSlot)) - 1) << kFirstMarkSlot;
    if (s.kept_slot < 0 && (s.shared_held & kMarkSlots) == 0) {
        s.armed = false;
        out.disarm = true;
    }
    out.state = s;
    return out;
}

}  // namespace norvik::trader_core::portfolio::service::detail::shm_locks
