#include "norvik/trader_core/portfolio/service_store_wal_detail.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <sqlite3.h>

namespace norvik::trader_core::portfolio::service::detail {
namespace {

constexpr char kVfsName[] = "norvik-wal-batch";
// A log frame's header; bytes 4-7 hold the database size in pages after a
// commit, zero in every other frame (the SQLite file format's WAL section).
constexpr int kFrameHeaderBytes = 24;
// Above this the gathered bytes go out before more are taken. The default
// VFS takes less than 128 KiB in one write (it keeps the low 17 bits of the
// length), so one write stays well below that.
constexpr std::size_t kGatherLimit = std::size_t{64} << 10;

sqlite3_vfs* base_vfs() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr)); }

// The log file as SQLite sees it; the default VFS's file object follows it in
// the same allocation.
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

    static constexpr std::size_t kInnerOffset =
        (sizeof(sqlite3_file) + sizeof(void*) + 3 * sizeof(sqlite3_int64) + 15) / 16 * 16;
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kInnerOffset); }
    const sqlite3_io_methods& io() { return *inner()->pMethods; }
};
static_assert(sizeof(LogFile) <= LogFile::kInnerOffset);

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
    const auto* bytes = static_cast<const unsigned char*>(data);
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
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

// A method of the log file that passes the call on to the default VFS's
// file: after sending what is gathered (reads, syncs, truncation, locks and
// size queries must see every byte written) or, for the questions that do
// not touch the file, at once.
template <auto Method, bool kFlushFirst>
struct Passed;

template <class... Args, int (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...), bool kFlushFirst>
struct Passed<Method, kFlushFirst> {
    static int call(sqlite3_file* file, Args... args) {
        LogFile* log = log_of(file);
        if constexpr (kFlushFirst) {
            if (const int rc = flush(log); rc != SQLITE_OK) return rc;
        }
        return (log->io().*Method)(log->inner(), args...);
    }
};

template <auto Method>
constexpr auto flushed_then = Passed<Method, true>::call;
template <auto Method>
constexpr auto passed_on = Passed<Method, false>::call;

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

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
    LogFile* log = log_of(file);
    log->base.pMethods = nullptr;
    std::memset(log->inner(), 0, static_cast<std::size_t>(base->szOsFile));
    const int rc = base->xOpen(base, name, log->inner(), flags, out_flags);
    if (rc != SQLITE_OK) {
        if (log->inner()->pMethods != nullptr) log->io().xClose(log->inner());
        return rc;
    }
    log->gathered = new (std::nothrow) std::vector<unsigned char>();
    if (log->gathered == nullptr) {
        log->io().xClose(log->inner());
        return SQLITE_NOMEM;
    }
    log->gathered_at = 0;
    log->commit_page_at = -1;
    log->written_end = 0;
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
    vfs.szOsFile = std::max(base->szOsFile, static_cast<int>(LogFile::kInnerOffset) + base->szOsFile);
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
