// The open of a store whose log sits beside a lock file with no record at
// all (deleted after a crash): the file with its log is checked by SQLite's
// integrity_check before the log is taken in, which reads the whole file. So:
// - one line says what is checked and why before the check starts;
// - the file is read once: the store's own quick_check does not follow a
//   check that passed, nor does a second check when a program's claim came
//   first (as norvik-paper's start claims the store before its engine opens
//   it);
// - a stop asked for during the check ends the open with a line and a
//   cancellation, the check unfinished, the file, its log and its lock file
//   as they were.
// Reads are counted by a VFS of this program that wraps SQLite's default one
// and is made the default before any store opens (the store's own VFS wraps
// whatever is the default), so every read of the database file in this
// process, by any connection, goes through it. The killed run is the peer
// program, killed with -9.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "norvik/core/cancellation.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/utils/logger.hpp"
#include "store_files.hpp"
#include "store_peer_process.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::portfolio::service {
namespace {

namespace fs = std::filesystem;

// ---- A VFS that counts what this process reads of database files -----------

std::atomic<std::uint64_t> database_bytes_read{0};
// Called on the reading thread after each read of a database file, with the
// bytes read so far.
std::function<void(std::uint64_t)> after_database_read;

struct CountingFile {
    sqlite3_file base;
    bool database;
};

// The wrapped VFS's file object follows ours in the same allocation.
constexpr std::size_t kInnerOffset = (sizeof(CountingFile) + 15) / 16 * 16;

sqlite3_file* inner(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kInnerOffset);
}

int counted_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    const int rc = inner(file)->pMethods->xRead(inner(file), out, amount, offset);
    if (reinterpret_cast<CountingFile*>(file)->database) {
        const std::uint64_t total = database_bytes_read.fetch_add(static_cast<std::uint64_t>(amount)) + amount;
        if (after_database_read) after_database_read(total);
    }
    return rc;
}

int close_file(sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); }
int write_file(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    return inner(f)->pMethods->xWrite(inner(f), data, amount, offset);
}
int truncate_file(sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); }
int sync_file(sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); }
int lock_file(sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); }
int unlock_file(sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); }
int check_lock(sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); }
int control(sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }
int sector_size(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int device_traits(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int shm_unmap(sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); }
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return inner(f)->pMethods->xFetch(inner(f), offset, amount, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return inner(f)->pMethods->xUnfetch(inner(f), offset, page);
}

const sqlite3_io_methods counting_methods = {
    3,         close_file,  counted_read, write_file, truncate_file, sync_file,  file_size,
    lock_file, unlock_file, check_lock,   control,    sector_size,   device_traits, shm_map,
    shm_lock,  shm_barrier, shm_unmap,    fetch,      unfetch,
};

sqlite3_vfs counting_vfs{};

int open_counted(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    auto* counted = reinterpret_cast<CountingFile*>(file);
    counted->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = base->xOpen(base, name, inner(file), flags, out_flags);
    // SQLite calls xClose only on a file whose methods are set.
    file->pMethods = rc == SQLITE_OK && inner(file)->pMethods ? &counting_methods : nullptr;
    return rc;
}

// Made the default before main() runs, so before any store opens.
const bool counting_vfs_registered = [] {
    sqlite3_vfs* const base = sqlite3_vfs_find(nullptr);
    counting_vfs = *base;
    counting_vfs.zName = "norvik-test-counting";
    counting_vfs.szOsFile = static_cast<int>(kInnerOffset) + base->szOsFile;
    counting_vfs.pAppData = base;
    counting_vfs.xOpen = open_counted;
    counting_vfs.pNext = nullptr;
    return sqlite3_vfs_register(&counting_vfs, 1) == SQLITE_OK;
}();

// ---- The store ----------------------------------------------------------------

// A store of about 20 MB in `dir`/p.db: an earlier run's 30 fills, and a
// table of the user's own that the store never reads (the bulk of the file,
// which only a check of the whole file reads); then a run of the peer
// program that records 300 fills and is killed with -9, its log left
// beside the file, and the lock file deleted, as stale lock files are.
void killed_run_without_lock_file(const fs::path& dir) {
    const fs::path file = dir / "p.db";
    record_fills(*open_store(file), "A", 30);
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT)");
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                "INSERT INTO notes SELECT i, hex(randomblob(90)) FROM n");
    }
    Peer writer({"fill", file.string()});
    ASSERT_EQ(writer.line(), "open");
    writer.say("fill A 300");
    ASSERT_EQ(writer.line(), "filled 330");
    writer.kill9();
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    fs::remove(dir / "p.db.lock");
}

std::string check_line(const fs::path& file) {
    return "Checking portfolio store " + file.string() + " with its log " + file.string() +
           "-wal before taking the log in (SQLite's integrity_check): its lock file " + file.string() +
           ".lock holds no record of the file the log was written on, so the whole store is read once; this takes "
           "some seconds on a large store";
}

std::string stopped_line(const fs::path& file) {
    return "Start stopped during the check of portfolio store " + file.string() + " with its log " + file.string() +
           "-wal: nothing was changed and the log was not taken in; the next start checks the store again";
}

// What one integrity_check of a copy of `file` and its log reads of the
// copy's file (SQLite's check reads a table's pages more than once where
// they outgrow its page cache).
std::uint64_t read_by_one_check(const fs::path& file) {
    testing::TempDir copy;
    fs::copy_file(file, copy / "c.db");
    fs::copy_file(file.string() + "-wal", copy / "c.db-wal");
    database_bytes_read = 0;
    SQLite::Database db((copy / "c.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check(1)").getString(), "ok");
    return database_bytes_read.load();
}

std::vector<std::string> store_lines(const utils::logger::LogCapture& capture) {
    return capture.texts_of("norvik.trader_core.portfolio.service");
}

// How the store is opened: by itself, or after a program's claim of it (the
// claim held until the store is gone), as norvik-paper's start does.
struct Opening {
    const char* name;
    bool claim_first;
};
const Opening kOpenings[] = {{"the store's open alone", false}, {"a program's claim, then the store's open", true}};

std::shared_ptr<PortfolioService> open_as(const Opening& opening, const fs::path& file, std::stop_token stop,
                                          std::optional<StoreWriterClaim>& claim) {
    if (opening.claim_first) claim.emplace(StoreWriterClaim::acquire(file, stop));
    return PortfolioService::open({.initial_cash = kInitialCash, .db_url = url_of(file), .stop = stop});
}

TEST(StoreOpenCheckTest, AStoreWithNoRecordIsCheckedOnceAfterALineSayingWhatAndWhy) {
    ASSERT_TRUE(counting_vfs_registered);
    for (const Opening& opening : kOpenings) {
        SCOPED_TRACE(opening.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db";
        ASSERT_NO_FATAL_FAILURE(killed_run_without_lock_file(tmp.path()));
        const std::uint64_t one_check = read_by_one_check(file);
        ASSERT_GE(one_check, fs::file_size(file) / 2) << "the counting VFS saw no check";

        utils::logger::LogCapture capture;
        database_bytes_read = 0;
        std::optional<StoreWriterClaim> claim;
        std::shared_ptr<PortfolioService> store = open_as(opening, file, {}, claim);
        const std::uint64_t read = database_bytes_read.load();

        EXPECT_EQ(store->trade_count(), 330);
        EXPECT_EQ(store_lines(capture), std::vector<std::string>{check_line(file)});
        // A second check, or a quick_check after it, would read every page
        // of the file again.
        EXPECT_LT(read, one_check + one_check / 4)
            << "the file was read more than once: " << read << " bytes, where one check reads " << one_check;
    }
}

// The check is stopped once it has read a quarter of the file (the stop
// requested from the read itself, as a signal would come while it runs):
// the open ends with the check's line, the stopped line and a cancellation,
// having read little more of the file, and the file, its log and its
// (missing) lock file are as they were.
TEST(StoreOpenCheckTest, AStopDuringTheCheckEndsTheOpenWithALineAndNothingChanged) {
    ASSERT_TRUE(counting_vfs_registered);
    for (const Opening& opening : kOpenings) {
        SCOPED_TRACE(opening.name);
        testing::TempDir tmp;
        const fs::path file = tmp / "p.db", log = tmp / "p.db-wal", lock = tmp / "p.db.lock";
        ASSERT_NO_FATAL_FAILURE(killed_run_without_lock_file(tmp.path()));
        const std::uint64_t size = fs::file_size(file);
        const std::string file_before = testing::TempDir::read(file), log_before = testing::TempDir::read(log);

        utils::logger::LogCapture capture;
        std::stop_source stop;
        std::atomic<std::uint64_t> read_at_stop{0};
        database_bytes_read = 0;
        after_database_read = [&](std::uint64_t total) {
            if (total >= size / 4 && !stop.stop_requested()) {
                read_at_stop = total;
                stop.request_stop();
            }
        };
        std::optional<StoreWriterClaim> claim;
        std::optional<std::string> failure;
        bool cancelled = false;
        try {
            open_as(opening, file, stop.get_token(), claim);
            failure = "opened";
        } catch (const std::exception& e) {
            cancelled = core::is_cancellation(e);
            if (!cancelled) failure = e.what();
        }
        after_database_read = nullptr;
        claim.reset();

        EXPECT_TRUE(cancelled) << failure.value_or("");
        EXPECT_EQ(store_lines(capture), (std::vector<std::string>{check_line(file), stopped_line(file)}));
        ASSERT_GT(read_at_stop.load(), 0u) << "the check never read a quarter of the file";
        EXPECT_LT(database_bytes_read.load() - read_at_stop.load(), size / 4)
            << "the check read on after the stop";
        EXPECT_TRUE(testing::TempDir::read(file) == file_before) << "the file changed";
        EXPECT_TRUE(testing::TempDir::read(log) == log_before) << "the log changed";
        EXPECT_EQ(fs::exists(lock) ? testing::TempDir::read(lock) : "", "") << "the lock file holds something";
        // Nothing was taken in: the next start checks again and opens with
        // every fill.
        EXPECT_EQ(open_store(file)->trade_count(), 330);
    }
}

}  // namespace
}  // namespace norvik::trader_core::portfolio::service
