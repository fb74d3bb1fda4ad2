#include "norvik/trader_core/portfolio/service_store_wal_detail.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_wal_locks.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

namespace norvik::trader_core::portfolio::service::detail {
namespace {

constexpr char kVfsName[] = "norvik-wal-batch";
// A log frame's header (its "database size after commit" is zero in every
// frame but a commit's) and the log's header, written at offset 0 when a
// log generation starts: service_store_log_detail.hpp.
constexpr int kFrameHeaderBytes = static_cast<int>(log_layout::kFrameHeaderBytes);
constexpr int kLogHeaderBytes = static_cast<int>(log_layout::kHeaderBytes);
// Above this the gathered bytes go out before more are taken. The default
// VFS takes less than 128 KiB in one write (it keeps the low 17 bits of the
// length), so one write stays well below that.
constexpr std::size_t kGatherLimit = std::size_t{64} << 10;

sqlite3_vfs* base_vfs() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr)); }

// The log file as SQLite sees it; the default VFS's file object follows it in
// the same allocation, at kInnerOffset (as it does DbFile's).
struct LogFile {
    sqlite3_file base;
    std::vector<unsigned char>* gathered;
    sqlite3_int64 gathered_at;  // file offset of gathered[0]
    // Where the commit frame's page goes, or -1. A flush leaves it: the page
    // still has to come, and its write is the one that must not return
    // before everything is in the file.
    sqlite3_int64 commit_page_at;
    // End of what this file object wrote since the log's header (offset 0)
    // was last written, gathered bytes included.
    sqlite3_int64 written_end;
    // The log's name as SQLite opened it, and the database file it is the
    // log of (SQLite keeps both for the log's life): a new log generation's
    // record is taken from that file (record_log_start).
    const char* name;
    sqlite3_file* database;

    sqlite3_file* inner();
    const sqlite3_io_methods& io() { return *inner()->pMethods; }
};

// The database file as SQLite sees it. Only its shared-memory locks differ
// from the default VFS's file (lock_shm below), and its open and close are
// counted in the claims' registry (count_connection, db_close). Built in place at open and
// destroyed at close.
struct DbFile {
    sqlite3_file base;
    // Serializes every touch of `locks` and `seen` and the default VFS's
    // xShmLock calls for this file: SQLite's thread and the idle releaser's.
    std::mutex mutex;
    shm_locks::State locks;
    // The activity count at the idle releaser's last look.
    std::uint64_t seen = 0;
    // This connection in the claims' registry's count (service_detail.hpp).
    CountedConnection counted;

    sqlite3_file* inner();
    const sqlite3_io_methods& io() { return *inner()->pMethods; }
};

constexpr std::size_t kInnerOffset = (std::max(sizeof(LogFile), sizeof(DbFile)) + 15) / 16 * 16;

sqlite3_file* inner_of(void* outer) {
    return reinterpret_cast<sqlite3_file*>(static_cast<char*>(outer) + kInnerOffset);
}
sqlite3_file* LogFile::inner() { return inner_of(this); }
sqlite3_file* DbFile::inner() { return inner_of(this); }

LogFile* log_of(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

// Writes the gathered bytes; they are dropped either way (after a failure
// SQLite abandons the frames, and the caller reports the error).
int flush(LogFile* log) {
    if (log->gathered->empty()) return SQLITE_OK;
    const int rc = log->io().xWrite(log->inner(), log->gathered->data(), static_cast<int>(log->gathered->size()),
                                    log->gathered_at);
    log->gathered->clear();
    return rc;
}

bool is_commit_header(const void* data, int amount) {
    if (amount != kFrameHeaderBytes) return false;
    return log_layout::be32(static_cast<const unsigned char*>(data) + log_layout::kSizeAfterAt) != 0;
}

// Gathers writes that extend the log and sends them when the commit frame's
// page arrives, so that COMMIT never returns with a frame of its
// transaction still in memory. A write inside what was already written (a
// transaction that spilled to the log before its commit overwrites a frame
// of its own in place, then rewrites the headers after it, the commit
// frame's last with no page following) goes to the file at once.
int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile* log = log_of(file);
    std::vector<unsigned char>& gathered = *log->gathered;
    if (offset == 0 && amount == kLogHeaderBytes) {
        // A new log generation: its record reaches the lock file, synced,
        // before its header (and so any of its frames) reaches the log.
        if (const int rc = flush(log); rc != SQLITE_OK) return rc;
        const int rc = record_log_start(log->name, log->database, log->inner(), static_cast<const unsigned char*>(data));
        if (rc != SQLITE_OK) return rc;
    }
    if (offset == 0) log->written_end = 0;  // the log's header: the log starts over
    const bool rewrite = offset < log->written_end;
    log->written_end = std::max(log->written_end, offset + amount);
    const sqlite3_int64 end = log->gathered_at + static_cast<sqlite3_int64>(gathered.size());
    const bool continues = !gathered.empty() && offset == end;
    if ((!gathered.empty() && !continues) || rewrite ||
        gathered.size() + static_cast<std::size_t>(amount) > kGatherLimit) {
        if (const int rc = flush(log); rc != SQLITE_OK) return rc;
    }
    if (rewrite || static_cast<std::size_t>(amount) > kGatherLimit) {
        return log->io().xWrite(log->inner(), data, amount, offset);
    }
    if (gathered.empty()) log->gathered_at = offset;
    const auto* bytes = static_cast<const unsigned char*>(data);
    gathered.insert(gathered.end(), bytes, bytes + amount);
    if (is_commit_header(data, amount)) {
        log->commit_page_at = offset + kFrameHeaderBytes;
    } else if (offset == log->commit_page_at) {
        log->commit_page_at = -1;
        return flush(log);
    }
    return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
    LogFile* log = log_of(file);
    const int flushed = flush(log);
    const int rc = log->io().xClose(log->inner());
    delete log->gathered;
    log->gathered = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

// A method of a wrapped file that passes the call on to the default VFS's
// file: for the log, after sending what is gathered (reads, syncs,
// truncation, locks and size queries must see every byte written) or, for
// the questions that do not touch the file, at once.
template <class File, auto Method, bool kFlushFirst>
struct Passed;

template <class File, class R, class... Args, R (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...),
          bool kFlushFirst>
struct Passed<File, Method, kFlushFirst> {
    static R call(sqlite3_file* file, Args... args) {
        File* outer = reinterpret_cast<File*>(file);
        if constexpr (kFlushFirst) {
            if (const int rc = flush(outer); rc != SQLITE_OK) return rc;
        }
        return (outer->io().*Method)(outer->inner(), args...);
    }
};

template <auto Method>
constexpr auto flushed_then = Passed<LogFile, Method, true>::call;
template <auto Method>
constexpr auto passed_on = Passed<LogFile, Method, false>::call;
template <auto Method>
constexpr auto db_passed = Passed<DbFile, Method, false>::call;

// Version 1: SQLite maps and locks only the database file, never its log.
const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    flushed_then<&sqlite3_io_methods::xRead>,
    log_write,
    flushed_then<&sqlite3_io_methods::xTruncate>,
    flushed_then<&sqlite3_io_methods::xSync>,
    flushed_then<&sqlite3_io_methods::xFileSize>,
    flushed_then<&sqlite3_io_methods::xLock>,
    flushed_then<&sqlite3_io_methods::xUnlock>,
    flushed_then<&sqlite3_io_methods::xCheckReservedLock>,
    flushed_then<&sqlite3_io_methods::xFileControl>,
    passed_on<&sqlite3_io_methods::xSectorSize>,
    passed_on<&sqlite3_io_methods::xDeviceCharacteristics>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

DbFile* db_of(sqlite3_file* file) { return reinterpret_cast<DbFile*>(file); }

// Lets the kept slot's shared lock go at the default VFS; the file's mutex
// is held.
int release_slot(DbFile* db, int slot) {
    if (slot < 0) return SQLITE_OK;
    return db->io().xShmLock(db->inner(), slot, 1, shm_locks::kUnlockShared);
}

// One thread for the process's store files, that lets a kept slot go once
// the store is idle: a slot kept with no transaction begun through it for
// a look or two (1-2 ms) is released, so that an idle store holds no read
// slot, as with SQLite's own VFS, and a checkpointer that does not wait
// (busy timeout 0) finds every slot free. Back-to-back fills never go idle
// that long and keep their slot. The thread starts at the first store file's
// open and runs for the rest of the process; it and the releaser are never
// destroyed, so no open or close ever waits for it to stop or start, and a
// store closed during the process's exit (a static object's) still finds
// it. A file is looked at only while it keeps a slot (armed), and leaves the
// list under the releaser's mutex before it closes, so that no look reaches
// a closed file. Lock order: the releaser's mutex, then a file's.
//
// fork() copies the releaser but not its thread: in a child forked without
// exec, start() answers false (the thread runs in another process), so a
// store the child opens keeps no slot that nothing would let go. The
// releaser's mutex is held across the fork (fork handlers), so the child
// never inherits it locked, nor a look half done.
class SlotReleaser {
public:
    static SlotReleaser& instance() {
        static SlotReleaser* const releaser = [] {
            auto* made = new SlotReleaser;
            if (::pthread_atfork(before_fork, after_fork, after_fork) != 0) {
                throw std::runtime_error("cannot register the slot releaser's fork handlers");
            }
            return made;
        }();
        return *releaser;
    }

    // Starts the thread on the first call. False when it cannot run in this
    // process: the caller keeps no slot then.
    bool start() {
        std::lock_guard lock(mutex_);
        if (started_in_ == 0) {
            try {
                thread_ = std::thread([this] { run(); });
                started_in_ = ::getpid();
            } catch (const std::system_error&) {
                return false;
            }
        }
        return started_in_ == ::getpid();
    }

    // Called by SQLite's thread after the file's mutex is let go. The
    // thread waits without a deadline only while no file is armed.
    void arm(DbFile* db) {
        std::lock_guard lock(mutex_);
        armed_.push_back(db);
        if (armed_.size() == 1) wake_.notify_one();
    }

    void closing(DbFile* db) {
        std::lock_guard lock(mutex_);
        std::erase(armed_, db);
    }

private:
    static constexpr auto kLookEvery = std::chrono::milliseconds(1);

    static void before_fork() { instance().mutex_.lock(); }
    static void after_fork() { instance().mutex_.unlock(); }

    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (armed_.empty()) {
                wake_.wait(lock, [&] { return !armed_.empty(); });
            } else {
                wake_.wait_for(lock, kLookEvery);
                look();
            }
        }
    }

    // Holds mutex_.
    void look() {
        std::erase_if(armed_, [](DbFile* db) {
            std::lock_guard file_lock(db->mutex);
            const shm_locks::IdleStep idle = shm_locks::idle_release(db->locks, db->seen);
            db->locks = idle.state;
            db->seen = idle.state.activity;
            // The result is dropped, as SQLite drops those of its own
            // unlocks: the default VFS refuses one only when fcntl() fails.
            release_slot(db, idle.release_slot);
            return idle.disarm;
        });
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<DbFile*> armed_;
    // The process the thread runs in; 0 before it started.
    pid_t started_in_ = 0;
    // Never joined: the releaser is never destroyed.
    std::thread thread_;
};

// SQLite begins every transaction on a WAL database by locking a read slot
// whose mark is the end of the log. After each commit moved the end, that is
// an exclusive lock on a slot to move its mark, its release and a shared
// lock; then the write lock; and the end releases both: six fcntl() calls a
// fill. Here the shared lock is kept when SQLite releases it, and at the next
// begin the exclusive locks SQLite's search for a slot to move asks for are
// refused busy, so that it takes the slot with the highest mark at most the
// end of the log: the kept one (no one moved its mark: that needs the
// exclusive lock), whose shared lock is then answered at once, or one another
// reader moved further, for which the kept slot is released. The locks other
// connections see hold at least what SQLite holds at every moment. So that
// the kept slot never holds another connection up: a refused write lock (a
// writer or checkpointer of another connection is at it, and may wait for
// the slot) stops the keeping until a transaction commits without waiting,
// and the idle releaser lets a slot go when the store is idle. The rules are
// in service_store_wal_locks.hpp.
int lock_shm(sqlite3_file* file, int offset, int n, int flags) {
    DbFile* db = db_of(file);
    const shm_locks::Request request{.offset = offset, .n = n, .flags = flags};
    int rc = SQLITE_OK;
    bool arm = false;
    {
        std::lock_guard lock(db->mutex);
        const shm_locks::Step step = shm_locks::step(db->locks, request);
        db->locks = step.state;
        arm = step.decision.arm;
        switch (step.decision.action) {
        case shm_locks::Action::kAnswerOk:
            break;
        case shm_locks::Action::kAnswerBusy:
            rc = SQLITE_BUSY;
            break;
        case shm_locks::Action::kPass:
            rc = release_slot(db, step.decision.release_slot);
            if (rc != SQLITE_OK) break;
            rc = db->io().xShmLock(db->inner(), offset, n, flags);
            db->locks = shm_locks::passed(db->locks, request, rc);
            break;
        }
    }
    if (arm) SlotReleaser::instance().arm(db);
    return rc;
}

// The kept slot, released under the file's mutex (the file's unmap and
// close).
int release_kept_slot(DbFile* db) {
    std::lock_guard lock(db->mutex);
    const int slot = db->locks.kept_slot;
    db->locks.kept_slot = -1;
    return release_slot(db, slot);
}

int unmap_shm(sqlite3_file* file, int delete_flag) {
    DbFile* db = db_of(file);
    std::lock_guard lock(db->mutex);
    const int released = release_slot(db, db->locks.kept_slot);
    db->locks.kept_slot = -1;
    const int rc = db->io().xShmUnmap(db->inner(), delete_flag);
    return released != SQLITE_OK ? released : rc;
}

void shm_barrier(sqlite3_file* file) {
    DbFile* db = db_of(file);
    db->io().xShmBarrier(db->inner());
}

// Leaves the idle releaser's list first, so that no look of it reaches the
// file once it is gone; leaves the registry's count last, once SQLite's file
// holds no lock.
int db_close(sqlite3_file* file) {
    DbFile* db = db_of(file);
    SlotReleaser::instance().closing(db);
    const int released = release_kept_slot(db);
    const int rc = db->io().xClose(db->inner());
    const CountedConnection counted = db->counted;
    db->~DbFile();
    note_store_connection_closed(counted);
    return released != SQLITE_OK ? released : rc;
}

// The database file's methods at one version of the default VFS file's
// (the shared-memory methods from 2, the memory-mapped reads from 3).
sqlite3_io_methods db_methods_at(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = db_close;
    m.xRead = db_passed<&sqlite3_io_methods::xRead>;
    m.xWrite = db_passed<&sqlite3_io_methods::xWrite>;
    m.xTruncate = db_passed<&sqlite3_io_methods::xTruncate>;
    m.xSync = db_passed<&sqlite3_io_methods::xSync>;
    m.xFileSize = db_passed<&sqlite3_io_methods::xFileSize>;
    m.xLock = db_passed<&sqlite3_io_methods::xLock>;
    m.xUnlock = db_passed<&sqlite3_io_methods::xUnlock>;
    m.xCheckReservedLock = db_passed<&sqlite3_io_methods::xCheckReservedLock>;
    m.xFileControl = db_passed<&sqlite3_io_methods::xFileControl>;
    m.xSectorSize = db_passed<&sqlite3_io_methods::xSectorSize>;
    m.xDeviceCharacteristics = db_passed<&sqlite3_io_methods::xDeviceCharacteristics>;
    if (version >= 2) {
        m.xShmMap = db_passed<&sqlite3_io_methods::xShmMap>;
        m.xShmLock = lock_shm;
        m.xShmBarrier = shm_barrier;
        m.xShmUnmap = unmap_shm;
    }
    if (version >= 3) {
        m.xFetch = db_passed<&sqlite3_io_methods::xFetch>;
        m.xUnfetch = db_passed<&sqlite3_io_methods::xUnfetch>;
    }
    return m;
}

const sqlite3_io_methods* db_methods(int version) {
    static const sqlite3_io_methods methods[] = {db_methods_at(1), db_methods_at(2), db_methods_at(3)};
    return &methods[std::clamp(version, 1, 3) - 1];
}

// Opens the default VFS's file for `name` behind the wrapper at `file`;
// the wrapper's methods are set only once the inner file is open.
int open_inner(sqlite3_vfs* base, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    file->pMethods = nullptr;
    sqlite3_file* inner = inner_of(file);
    std::memset(inner, 0, static_cast<std::size_t>(base->szOsFile));
    const int rc = base->xOpen(base, name, inner, flags, out_flags);
    if (rc != SQLITE_OK && inner->pMethods != nullptr) inner->pMethods->xClose(inner);
    return rc;
}

// Sets `identity` to the device and inode of the database file SQLite
// opened as `name`: those of the file by that name, when the name showed the
// same file before and after SQLite's file said it has not moved (it
// compares the inode it opened with the name's). False when that could not
// be told (the name moved meanwhile).
bool identify_opened(const char* name, sqlite3_file* inner, struct stat& identity) {
    struct stat after {};
    int moved = 1;
    return ::stat(name, &identity) == 0 &&
           inner->pMethods->xFileControl(inner, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved == 0 &&
           ::stat(name, &after) == 0 && after.st_dev == identity.st_dev && after.st_ino == identity.st_ino;
}

// Counts a database file's connection in the claims' registry before SQLite
// can take a lock through it (a temporary database, with no name, is no
// store file).
int count_connection(const char* name, sqlite3_file* inner, CountedConnection& counted) {
    if (name == nullptr) return SQLITE_OK;
    struct stat identity {};
    try {
        counted = note_store_connection_opened(identify_opened(name, inner, identity) ? &identity : nullptr);
    } catch (const std::exception&) {
        return SQLITE_CANTOPEN;
    }
    return SQLITE_OK;
}

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    if (flags & SQLITE_OPEN_MAIN_DB) {
        if (const int rc = open_inner(base, name, file, flags, out_flags); rc != SQLITE_OK) return rc;
        CountedConnection counted;
        if (const int rc = count_connection(name, inner_of(file), counted); rc != SQLITE_OK) {
            inner_of(file)->pMethods->xClose(inner_of(file));
            return rc;
        }
        const sqlite3_io_methods* methods = db_methods(inner_of(file)->pMethods->iVersion);
        DbFile* db = new (file) DbFile;
        db->base.pMethods = methods;
        db->counted = counted;
        // The releaser calls the default VFS from its own thread: only a
        // thread-safe SQLite allows that. Without it nothing is kept, and
        // every lock request passes through as with SQLite's own VFS.
        db->locks = shm_locks::initial_state(sqlite3_threadsafe() != 0 && SlotReleaser::instance().start());
        return SQLITE_OK;
    }
    if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
    if (const int rc = open_inner(base, name, file, flags, out_flags); rc != SQLITE_OK) return rc;
    LogFile* log = log_of(file);
    log->gathered = new (std::nothrow) std::vector<unsigned char>();
    if (log->gathered == nullptr) {
        log->io().xClose(log->inner());
        return SQLITE_NOMEM;
    }
    log->gathered_at = 0;
    log->commit_page_at = -1;
    log->written_end = 0;
    log->name = name;
    log->database = name ? sqlite3_database_file_object(name) : nullptr;
    log->base.pMethods = &kLogMethods;
    return SQLITE_OK;
}

sqlite3_vfs* make_vfs() {
    sqlite3_vfs* base = base_vfs();
    if (base == nullptr) throw std::runtime_error("SQLite has no default VFS");
    static sqlite3_vfs vfs = *base;
    vfs.pNext = nullptr;
    vfs.zName = kVfsName;
    vfs.pAppData = base;
    vfs.szOsFile = static_cast<int>(kInnerOffset) + base->szOsFile;
    vfs.xOpen = open_file;
    const int rc = sqlite3_vfs_register(&vfs, 0);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
    return &vfs;
}

}  // namespace

const char* wal_batching_vfs() {
    static const sqlite3_vfs* const vfs = make_vfs();
    return vfs->zName;
}

}  // namespace norvik::trader_core::portfolio::service::detail
