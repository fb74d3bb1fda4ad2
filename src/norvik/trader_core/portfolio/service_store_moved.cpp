// A store file moved, replaced or deleted while a store held it.
//
// SQLite names a database's log and shared memory after the database
// ("<file>-wal", "<file>-shm") and keeps writing the log it opened, under
// the old name, when the file moves. Its checkpoints (automatic, every few
// thousand pages) go into the file the connection holds, wherever that is
// now, and then restart the log: from then on the log fits that one file
// and no other. At the close SQLite sees that the name no longer holds the
// file and leaves the log where it is, unfolded. Left so:
// - a file renamed, or moved within its file system, is whole only with
//   that log beside it again;
// - a file replaced (a copy renamed over it, as sync, backup and restore
//   tools do), deleted, or moved to another file system (a copy and a
//   delete) has no name left: the file the connection held goes with the
//   process, and its log beside a copy, or beside whatever the name holds
//   next, is a malformed store (SQLite applies it to any file by that name).
// So a store whose file moved settles it at its close (MovedFileWatch),
// through its own connection, while it still holds the name's lock:
// - the file it holds still has a name: a full checkpoint makes that file
//   whole where it is, the log at the old name (now empty) and the shared
//   memory beside it are removed, and the line names where the file is;
// - the file it holds has no name left (or the checkpoint could not take in
//   the whole log, another connection still reading it; or where the file
//   is cannot be told): its whole book is saved into a new file beside the
//   old name (SQLite's backup API into a fresh temporary file, synced, then
//   renamed to a free name without replacing anything, the folder synced),
//   then the log and the shared memory at the old name are removed, and the
//   line names the saved file and says that the file now at the name, if
//   any, is not this run's book (and that a file the checkpoint could not
//   make whole is not a store by itself). Before the log goes, a second
//   full checkpoint empties it: another program that opened the name (a
//   reader of the copy put there shares this run's log, which SQLite names
//   after the name) would otherwise fold it into that copy when it closes.
//   Where a reader inside a transaction keeps the log from being emptied,
//   the line says that reader may still change the file at the name.
// When the book cannot be saved (the folder is gone, the disk full),
// nothing is removed and the line says so, and where the fills since the
// last checkpoint are: while the file the run held still has a name, in the
// log beside the old name, which that file takes in once moved back there;
// the line names the file and never advises moving the log away.
// Only a log and a shared memory that are the store's own (the files it
// opened, by device and inode) are removed; another one is left alone.
//
// A kill at any step of that leaves the old situation or the new one. The
// log goes only once the book is whole elsewhere and that is on the disk (a
// checkpoint syncs the file; the saved file and its name are synced before
// the log is touched), so a kill before the log's removal leaves the log,
// and everything at the name, as they were (and at most a half-written
// "<file>.saving-XXXXXX" beside it, which nothing opens); a kill after it
// leaves the whole book in the file the line would have named. Nothing
// writes to the file at the name, which is never made malformed by the
// close. CloseStep numbers the steps, for the tests that kill a process at
// each one.
//
// A run that ends without its close (killed, the machine down) leaves the
// log at the old name: SQLite deletes a log that sits beside a missing or
// empty database file when it opens one, so the next open by the old name,
// which would make the file, would throw every fill in it away; and it
// applies the log to any other file it finds there (a copy put over the
// held file, an older backup put back after a crash), which makes a
// malformed store or a mix of two books. The store refuses such opens
// (refuse_orphaned_log, refuse_unfitting_log), saying what each way out
// does, creating, deleting and changing nothing: the name's lock file
// records, by content, which file each log generation is written on
// (service_store_log_record.cpp), so the very file the run held, or a copy
// of it taken after the run's last checkpoint, opens with every fill, and a
// file the record shows is another is refused. Where the lock file holds
// records but none of the log's generation (a generation another program
// started, a record lost or damaged, a lock file older than the log), the
// open cannot tell, and refuses, naming the way out where the file is the
// run's own: the lock file moved aside. Where it holds no record at all,
// the log is never taken in blind: the rule, and why, at integrity_with_log
// below.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <sqlite3.h>

#include "norvik/core/clock.hpp"
#include "norvik/core/run_bounds.hpp"
#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/trader_core/portfolio/service_store_log_detail.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::portfolio::service {

namespace {

namespace fs = std::filesystem;
using detail::CloseStep;
using detail::CloseStepHook;
using detail::FileKey;

constexpr const char* kLogger = "norvik.trader_core.portfolio.service";
// How long the check of a log beside a file with no record waits for
// another connection's lock (as long as the store's own busy timeout).
constexpr auto kCheckBusyTimeout =
    std::chrono::duration_cast<std::chrono::milliseconds>(core::run_bounds::kStoreBusyTimeout);
// Saved files tried with a counter after the first name is taken.
constexpr int kSaveNames = 100;

fs::path log_of(const fs::path& database) { return detail::log_file_of(database.string()); }
fs::path shm_of(const fs::path& database) { return detail::shared_index_of(database.string()); }

// The database's name as a user would type it: the store's path as given
// when that names the database without a symlink, else the real one.
fs::path shown_name(const fs::path& database, const fs::path& store_file) {
    std::error_code ignored;
    const fs::path given = fs::absolute(store_file, ignored).lexically_normal();
    return given == database ? store_file : database;
}

std::string shown_log(const fs::path& database, const fs::path& store_file) {
    return log_of(shown_name(database, store_file)).string();
}

// The lock file beside the log `log_path`, as the message names it.
std::string lock_beside(const std::string& log_path) { return detail::lock_file_of(detail::database_of_log(log_path)); }

std::string orphaned_text(const std::string& path, const std::string& log_path, OrphanedStoreLogError::FileState state,
                          const std::string& finding) {
    using FileState = OrphanedStoreLogError::FileState;
    const std::string lock = lock_beside(log_path);
    const std::string how =
        " (the store file was moved, replaced or deleted while a run held it, and that run ended before its close)";
    const std::string putting_back =
        "Moving back to " + path +
        " the very file that run held (renamed, or moved within its file system), or putting there a copy of it "
        "taken after the run's last checkpoint (a backup, a sync, a move to another file system), recovers every "
        "fill: the next open finds that the file fits the log and takes the log in, and refuses any other file "
        "like this, changing nothing; ";
    const std::string log_away = "moving the log away opens the file now at " + path +
                                 " as it is, without the log's fills, and the log alone holds no store that can be "
                                 "opened";
    switch (state) {
    case FileState::kAnotherFile:
        return "portfolio store " + path + " is not the file its log " + log_path +
               " was written for, and the log is not empty: the lock file " + lock +
               " records, by content, the file the log was written on, and this file is neither that file nor a copy "
               "of it taken after the run's last checkpoint (a backup older than the log put back after a crash, a "
               "file changed elsewhere, or a copy the store file was replaced with while a run held it); SQLite "
               "would apply the log to it, which makes a malformed store or a mix of two books. Nothing was "
               "changed. " +
               putting_back + log_away;
    case FileState::kUnrecordedLog:
        return "portfolio store " + path + " is beside a log " + log_path +
               " that is not empty and that its lock file " + lock +
               " holds no record of: the lock file records, by content, the file each log of the store is written "
               "on, and holds none of this log (another program writing the store started it, its record was lost "
               "or damaged, or the lock file is older than the log), so the open cannot tell whether the log was "
               "written on this file; SQLite would apply it to any file, which makes a malformed store or a mix of "
               "two books where it is another. Nothing was changed. Where the file at " +
               path + " is the very file the run that wrote the log held (not replaced or put back since), moving " +
               lock +
               " aside recovers every fill: the next open checks the file with the log taken in (SQLite's "
               "integrity_check, before anything is folded into the file), takes the log in where that passes and "
               "refuses the file otherwise, changing nothing; " +
               log_away;
    case FileState::kFailsCheck:
        return "portfolio store " + path + " with its log " + log_path + " taken in fails SQLite's integrity_check (" +
               finding + "), and its lock file " + lock +
               " holds no record of the file the log was written on (the lock file was missing, cut short, or its "
               "records were dropped when one could not be written), so the log is not taken in: the file at " +
               path +
               " is not the one the log was written on (a backup older than the log put back after a crash), or it "
               "is damaged. Nothing was changed. Putting at " +
               path +
               " the very file the run that wrote the log held, or a copy of it taken after the run's last "
               "checkpoint, recovers every fill: the next open checks the file with the log taken in likewise, and "
               "takes the log in where that passes; " +
               log_away;
    case FileState::kAnotherFileBesideOpenStore:
        return "portfolio store " + path + " is not the file its log " + log_path +
               " was written for, and the log is not empty: another program still has the store open (its shared "
               "memory " +
               detail::shared_index_of(detail::database_of_log(log_path)) +
               " is in use), and beside that program SQLite reads from the file every page that the shared memory "
               "marks as already copied there from the log by a checkpoint; this file does not hold those pages as "
               "they were copied (a backup put back after a crash, a file changed elsewhere, or a copy the store file "
               "was replaced with while a run held it), so SQLite would read a malformed store or a mix of two books. "
               "Nothing was changed. Putting back at " +
               path +
               " the very file the run that wrote the log held, or a copy of it taken after the store's last "
               "checkpoint, recovers every fill, beside that program as without it. Do that before that program "
               "closes: when the last program that has the store open closes it (unless it only reads), SQLite "
               "folds the log into the file at " +
               path +
               "; and move the log away only once no program has the store open. Where that file is gone (a backup "
               "was copied over it, as cp does), close that program first, then put the backup back at " +
               path +
               " again and start: that close folds the log into the file at " + path +
               ", which then holds neither book";
    case FileState::kKeptChanging:
        return "portfolio store " + path + " and its log " + log_path +
               " kept changing while the start judged whether the log was written for this file: another program "
               "checkpointing or writing the store changed them under each of its tries, so the start cannot tell "
               "which file the log was written on (nothing shows that this file is another). Nothing was changed, "
               "and the log still holds its fills: do not move it away. Start again once that program has closed "
               "the store (or has stopped changing it: the start then judges the files as they are)";
    case FileState::kMissing:
    case FileState::kEmpty:
        break;
    }
    return "portfolio store " + path + (state == FileState::kMissing ? " is missing" : " is empty") +
           " but its log " + log_path + " is not empty: the log holds fills that are in no file by that name" + how +
           ". " + putting_back + "moving the log away starts a new store here, and the log alone holds no store "
                                 "that can be opened";
}

void warn(const std::string& line) {
    try {
        utils::logger::get_logger(kLogger)->warn("{}", line);
    } catch (...) {
        // A store closing during the process's exit may outlive the logger.
    }
}

// The log beside a lock file that holds no record at all. This is the one
// place the rule is explained; the other comments on it point here.
//
// The lock file's records tell, by content, which file each log generation
// was written on (service_store_log_record.cpp). Without any (the lock file
// deleted after a crash, as stale lock files are; cut to its text lines;
// from before the records; its records dropped when one could not be
// written, the disk full) the open cannot tell whether the file at the name
// is the one the log was written on, and SQLite would apply the log to any
// file. So the log is never taken in blind: refuse_unfitting_log runs
// SQLite's integrity_check over the file with the log taken in, through a
// connection that folds nothing into the file and leaves the log as it is
// at its close, and takes the log in only where that passes. It is
// integrity_check, not quick_check: a backup's table beside the log's index
// of another book is a mix only the full check finds (though not every mix:
// a backup whose pages the log does not reach passes it, which only the
// records can refuse). The check reads every page of the file, some seconds
// on a large store, so:
// - it says so in one line before it starts, naming what it checks and why;
// - it reads the file once: a passed check is remembered for the file and
//   the log as they are (passed_integrity_check), so that the store's own
//   open needs no quick_check after it, and a program's claim followed by
//   its store's open (norvik-paper's start) checks once;
// - a stop asked for during it (the claim's stop token)
//   interrupts it at once (sqlite3_interrupt, which SQLite's walk of the
//   pages looks at between pages), with a line, changing nothing: the next
//   start checks again.

// The file and its log as the check found them.
struct CheckedFiles {
    detail::FileStamp file;
    detail::FileStamp log;

    bool operator==(const CheckedFiles&) const = default;
};

std::optional<CheckedFiles> checked_files_of(const fs::path& database) {
    const std::optional<detail::FileStamp> file = detail::file_stamp_of(database.string()),
                                           log = detail::file_stamp_of(log_of(database).string());
    if (!file || !log) return std::nullopt;
    return CheckedFiles{*file, *log};
}

// The files whose check passed, by the database file's identity. Never
// destroyed: a store may open during the process's exit.
struct PassedChecks {
    std::mutex mutex;
    std::map<FileKey, CheckedFiles> files;

    static PassedChecks& get() {
        static PassedChecks* const passed = new PassedChecks;
        return *passed;
    }
};

int stop_when_asked(void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0; }

// Interrupts the check's connection from the thread that asks for the stop:
// SQLite's walk of a table's pages looks at that between pages, where the
// progress handler is not called.
struct InterruptCheck {
    sqlite3* db;
    void operator()() const noexcept { sqlite3_interrupt(db); }
};

// SQLite's progress handler runs every this many steps of the check's
// program.
constexpr int kProgressSteps = 1'000;

// The first finding of SQLite's integrity_check of `database` with its log
// taken in ("ok" when none; the corruption error the check met), through a
// connection of SQLite's own VFS that writes nothing: no checkpoint at its
// close, which leaves the log as it is (a read rebuilds only the shared
// memory's index of the log). DatabaseError when the check cannot run (the
// file locked longer than the store's busy timeout); a cancellation
// (boost::system::system_error, operation_aborted) when the claim's `stop`
// ended it. `store_file`: the store's name as given, for the lines. See the
// rule above.
std::string integrity_with_log(const fs::path& database, const fs::path& store_file, const std::stop_token& stop) {
    if (detail::passed_integrity_check(database)) return "ok";
    const std::string log_path = shown_log(database, store_file);
    const std::optional<CheckedFiles> before = checked_files_of(database);
    try {
        utils::logger::get_logger(kLogger)->info(
            "Checking portfolio store {} with its log {} before taking the log in (SQLite's integrity_check): its "
            "lock file {} holds no record of the file the log was written on, so the whole store is read once; "
            "this takes some seconds on a large store",
            store_file.string(), log_path, lock_beside(log_path));
    } catch (...) {
        // A line that cannot be written does not stop the check.
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, static_cast<int>(kCheckBusyTimeout.count()));
    // Gone before the connection closes (its end waits for a call running
    // on the stopping thread).
    std::optional<std::stop_callback<InterruptCheck>> interrupting;
    if (rc == SQLITE_OK && stop.stop_possible()) {
        // The handler catches a stop that came before the statement began,
        // whose interrupt SQLite then forgets.
        sqlite3_progress_handler(db, kProgressSteps, stop_when_asked, const_cast<std::stop_token*>(&stop));
        interrupting.emplace(stop, InterruptCheck{db});
        if (stop.stop_requested()) rc = SQLITE_INTERRUPT;
    }
    std::string finding;
    sqlite3_stmt* check = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &check, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(check)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
        finding = text ? text : "";
        rc = SQLITE_OK;
    }
    const int extended = db ? sqlite3_extended_errcode(db) : rc;
    const std::string error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_finalize(check);
    interrupting.reset();
    sqlite3_close(db);
    if (rc == SQLITE_INTERRUPT && stop.stop_requested()) {
        warn("Start stopped during the check of portfolio store " + store_file.string() + " with its log " +
             log_path + ": nothing was changed and the log was not taken in; the next start checks the store "
             "again");
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (rc != SQLITE_OK) {
        if ((rc & 0xff) != SQLITE_CORRUPT && (rc & 0xff) != SQLITE_NOTADB) {
            throw DatabaseError("cannot check portfolio store " + database.string() + " with its log: " + error,
                                rc & 0xff, extended);
        }
        finding = error;
    }
    // One line: SQLite heads some findings with a line of their own.
    std::replace(finding.begin(), finding.end(), '\n', ' ');
    // Remembered only where nothing changed the files while the check read
    // them.
    if (finding == "ok" && before && checked_files_of(database) == before) {
        PassedChecks& passed = PassedChecks::get();
        const std::lock_guard guard(passed.mutex);
        passed.files.insert_or_assign(FileKey{before->file.device, before->file.inode}, *before);
    }
    return finding;
}

std::optional<FileKey> key_of_name(const fs::path& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return std::nullopt;
    return FileKey{file.st_dev, file.st_ino};
}

std::atomic<CloseStepHook> close_step_hook{nullptr};
// unsaved_moved_store_closes().
std::atomic<std::uint64_t> unsaved_closes{0};

void reached(CloseStep step) {
    if (const CloseStepHook hook = close_step_hook.load()) hook(step);
}

std::string error_text(int error) { return std::strerror(error); }

// fsync(2) of a file or folder by name; the failure's text, or empty.
std::string sync_path(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return "cannot open " + path.string() + ": " + error_text(errno);
    std::string failure;
    if (::fsync(fd) != 0) failure = "cannot sync " + path.string() + ": " + error_text(errno);
    ::close(fd);
    return failure;
}

// Gives `from` the name `to` unless that name is taken (false then, `from`
// kept). Where the file system has no RENAME_NOREPLACE, a hard link and the
// removal of the old name do it.
bool rename_without_replacing(const fs::path& from, const fs::path& to, std::string& failure) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) {
        failure = "cannot name " + to.string() + ": " + error_text(errno);
        return false;
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno != EEXIST) failure = "cannot name " + to.string() + ": " + error_text(errno);
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Copies the store's whole book (the database as its connection reads it,
// log included) into the empty file `to` through SQLite's backup API.
std::string copy_book(sqlite3* db, const fs::path& to) {
    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2(to.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr);
    std::string failure;
    if (rc == SQLITE_OK) {
        // The copy is a temporary file until it is whole and synced: no
        // journal of its own is needed.
        rc = sqlite3_exec(copy, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db, "main");
        if (backup == nullptr) {
            rc = sqlite3_errcode(copy);
        } else {
            const int stepped = sqlite3_backup_step(backup, -1);
            rc = sqlite3_backup_finish(backup);
            if (stepped != SQLITE_DONE) rc = stepped;
        }
    }
    if (rc != SQLITE_OK) {
        failure = std::string("cannot copy the book into ") + to.string() + ": " +
                  (copy ? sqlite3_errmsg(copy) : sqlite3_errstr(rc));
    }
    if (sqlite3_close(copy) != SQLITE_OK && failure.empty()) failure = "cannot close " + to.string();
    return failure;
}

}  // namespace

OrphanedStoreLogError::OrphanedStoreLogError(const std::string& path, const std::string& log_path, FileState state,
                                             const std::string& finding)
    : RuntimeError(orphaned_text(path, log_path, state, finding)),
      path_(path),
      log_path_(log_path),
      state_(state),
      finding_(finding) {}
OrphanedStoreLogError::OrphanedStoreLogError(const std::string& path, const std::string& log_path, bool file_missing)
    : OrphanedStoreLogError(path, log_path, file_missing ? FileState::kMissing : FileState::kEmpty) {}
OrphanedStoreLogError::~OrphanedStoreLogError() = default;

std::uint64_t unsaved_moved_store_closes() noexcept { return unsaved_closes.load(); }

namespace detail {

void set_close_step_hook(CloseStepHook hook) noexcept { close_step_hook.store(hook); }

bool passed_integrity_check(const fs::path& database) {
    const std::optional<CheckedFiles> now = checked_files_of(database);
    if (!now) return false;
    PassedChecks& passed = PassedChecks::get();
    const std::lock_guard guard(passed.mutex);
    const auto it = passed.files.find(FileKey{now->file.device, now->file.inode});
    if (it == passed.files.end()) return false;
    if (it->second == *now) return true;
    passed.files.erase(it);  // changed since: checked again where asked
    return false;
}

void refuse_orphaned_log(const fs::path& database, const fs::path& store_file) {
    using FileState = OrphanedStoreLogError::FileState;
    struct stat log {};
    if (::stat(log_of(database).c_str(), &log) != 0 || !S_ISREG(log.st_mode) || log.st_size == 0) return;
    struct stat file {};
    FileState state = FileState::kMissing;
    if (::stat(database.c_str(), &file) != 0) {
        if (errno != ENOENT) return;
    } else if (!S_ISREG(file.st_mode) || file.st_size != 0) {
        return;
    } else {
        state = FileState::kEmpty;
    }
    throw OrphanedStoreLogError(store_file.string(), shown_log(database, store_file), state);
}

void refuse_unfitting_log(const fs::path& database, const fs::path& store_file, int lock_fd, int file_fd,
                          const std::stop_token& stop) {
    using FileState = OrphanedStoreLogError::FileState;
    struct stat log {};
    if (::stat(log_of(database).c_str(), &log) != 0 || !S_ISREG(log.st_mode) || log.st_size == 0) return;
    struct stat file {};
    if (::fstat(file_fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size == 0) return;
    FileState refusal = FileState::kAnotherFile;
    std::string finding;
    switch (fit_of_log(lock_fd, file_fd, log_of(database))) {
    case LogFit::kFits:
        return;
    case LogFit::kNoRecord:
        finding = integrity_with_log(database, store_file, stop);
        if (finding == "ok") return;
        refusal = FileState::kFailsCheck;
        break;
    case LogFit::kUnrecordedLog:
        refusal = FileState::kUnrecordedLog;
        break;
    case LogFit::kAnotherFile:
        break;
    case LogFit::kAnotherFileBesideOpenStore:
        refusal = FileState::kAnotherFileBesideOpenStore;
        break;
    case LogFit::kKeptChanging:
        refusal = FileState::kKeptChanging;
        break;
    }
    throw OrphanedStoreLogError(store_file.string(), shown_log(database, store_file), refusal, finding);
}

std::optional<std::string> shown_nonempty_log(const fs::path& database, const fs::path& store_file) {
    struct stat log {};
    if (::stat(log_of(database).c_str(), &log) != 0 || !S_ISREG(log.st_mode) || log.st_size == 0) return std::nullopt;
    return shown_log(database, store_file);
}

MovedFileWatch::MovedFileWatch(sqlite3* db, fs::path database, fs::path store_file,
                               std::shared_ptr<core::Clock> clock)
    : db_(db), database_(std::move(database)), store_file_(std::move(store_file)), clock_(std::move(clock)) {
    file_ = key_of_name(database_);
    log_ = key_of_name(log_of(database_));
    shm_ = key_of_name(shm_of(database_));
}

MovedFileWatch::~MovedFileWatch() {
    if (!file_) return;
    struct stat file {};
    if (::stat(database_.c_str(), &file) == 0) {
        if (FileKey{file.st_dev, file.st_ino} == *file_) return;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return;  // the name cannot be read: nothing to tell
    }
    try {
        settle();
    } catch (...) {
        // A close never throws; what could not be settled stays as SQLite
        // leaves it.
        unsaved_closes.fetch_add(1);
    }
}

void MovedFileWatch::settle() {
    const std::optional<HeldFilePlace> place = held_file_place(file_->first, file_->second);
    if (!place) return;  // not this process's file (a forked child's copy of a store)
    const fs::path name = shown_name(database_, store_file_);
    const std::string opening =
        "portfolio store " + store_file_.string() + " was moved or deleted while this run held it: ";
    // Where the file it held is now, when it has a name this run can tell.
    const std::optional<fs::path> now_at = place->links > 0 ? place->path : std::nullopt;
    std::string why = "the file it held has no name left (it was replaced, deleted or moved to another file system)";
    if (place->links > 0) {
        const Folded folded = checkpoint();
        reached(CloseStep::kCheckpointed);
        if (folded.whole && now_at) {
            remove_side_files();
            warn(opening + "the file is now " + now_at->string() +
                 " and holds its whole book, every fill (its log was folded into it at this close); open it by "
                 "that name, or move it back to " + name.string());
            return;
        }
        why = now_at ? "the file it held, now " + now_at->string() + ", could not take in its whole log (" +
                           folded.failure + ")"
                     : "the file it held has a name this run could not find";
    }
    std::string failure;
    const std::optional<fs::path> saved = save_book(place->mode, failure);
    if (!saved) {
        unsaved_closes.fetch_add(1);
        // Nothing is removed then: the log is all that is left of the fills
        // since the last checkpoint.
        warn(opening + why + ", and its book could not be saved beside " + name.string() + " (" + failure + ")" +
             unsaved_advice(name, place->links > 0, now_at));
        return;
    }
    // The log emptied before it goes: a program that opened the name's log
    // (a reader of the file now at the name) folds into that file, when it
    // closes, whatever the log still holds.
    const Folded emptied = checkpoint();
    reached(CloseStep::kLogEmptied);
    remove_side_files();
    std::string line = opening + why + ", so this run saved its whole book, every fill, in " +
                       (name.parent_path() / saved->filename()).string() + "; the file now at " + name.string() +
                       ", if any, is not this run's book";
    if (now_at) {
        line += emptied.whole ? "; the file now at " + now_at->string() + " holds it too (its log was folded into it "
                                                                          "at this close)"
                              : "; the file now at " + now_at->string() +
                                    " lacks part of its log and is not a store by itself (it may read as malformed)";
    } else if (!emptied.whole && key_of_name(database_)) {
        line += "; its log could not be emptied (" + emptied.failure + "), so a program that opened " +
                name.string() +
                " while this run held it may still fold that log into the file there when it closes: check that "
                "file (PRAGMA integrity_check) once every such program has closed";
    }
    warn(line);
}

std::string MovedFileWatch::unsaved_advice(const fs::path& name, bool has_name,
                                           const std::optional<fs::path>& now_at) const {
    const std::string log = log_of(name).string();
    if (!log_ || key_of_name(log_of(database_)) != log_) {
        return has_name ? ", and no log of it is left there: the file it held lacks its fills since the last checkpoint "
                          "and is not a store by itself (it may read as malformed)"
                        : ", and no log of it is left there: its fills since the last checkpoint went with the file "
                          "it held";
    }
    const std::string only_in = ": its fills since the last checkpoint are only in its log " + log;
    if (!has_name) {
        return only_in + ", which fits only the file this run held; move that log away before anything opens " +
               name.string();
    }
    const std::string held = now_at ? "the file now at " + now_at->string()
                                    : "the file this run held, which has a name this run could not find";
    return only_in + ", which fits only " + held + ": move that file back to " + name.string() +
           ", beside the log, and the next open there takes the log in; the file alone lacks those fills, so do not "
           "move the log away";
}

MovedFileWatch::Folded MovedFileWatch::checkpoint() {
    // The close does not wait for another connection reading the log: the
    // book is then saved instead, and the stop keeps its bound.
    sqlite3_busy_timeout(db_, 0);
    Folded folded;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &statement, nullptr);
    // One row: busy, the log's frames, the frames copied into the file. A
    // truncated log gives 0 and 0; a log no reader let restart, every frame
    // copied: the file is whole either way.
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        const bool busy = sqlite3_column_int(statement, 0) != 0;
        const sqlite3_int64 frames = sqlite3_column_int64(statement, 1);
        folded.whole = frames >= 0 && sqlite3_column_int64(statement, 2) == frames;
        if (!folded.whole) {
            folded.failure = busy ? "another connection was reading it" : "the checkpoint stopped short of its end";
        }
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
        folded.whole = false;
        folded.failure = std::string("the checkpoint failed: ") + sqlite3_errmsg(db_);
    }
    sqlite3_finalize(statement);
    return folded;
}

std::optional<fs::path> MovedFileWatch::save_book(mode_t mode, std::string& failure) {
    const fs::path folder = database_.parent_path();
    std::string temporary = (folder / (database_.filename().string() + ".saving-XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        failure = "cannot create a file in " + folder.string() + ": " + error_text(errno);
        return std::nullopt;
    }
    // The store file's permissions rather than mkstemp's owner-only ones;
    // closed before SQLite opens the file, as closing a descriptor of a file
    // drops every lock the process holds on it.
    const bool permitted = ::fchmod(fd, mode) == 0;
    const int chmod_error = errno;
    ::close(fd);
    if (!permitted) {
        failure = "cannot set the permissions of " + temporary + ": " + error_text(chmod_error);
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    failure = copy_book(db_, temporary);
    if (failure.empty()) reached(CloseStep::kBookCopied);
    if (failure.empty()) failure = sync_path(temporary, false);
    if (failure.empty()) reached(CloseStep::kCopySynced);
    std::optional<fs::path> saved;
    if (failure.empty()) {
        const std::string time = clock_->now().to_utc().strftime(kSavedBookTimeFormat);
        const std::string stem = database_.stem().string(), extension = database_.extension().string();
        for (int n = 1; n <= kSaveNames && !saved && failure.empty(); ++n) {
            const fs::path candidate = folder / saved_book_name(stem, time, n, extension);
            if (rename_without_replacing(temporary, candidate, failure)) saved = candidate;
        }
        if (!saved && failure.empty()) failure = "every name for the saved book in " + folder.string() + " is taken";
    }
    if (!saved) {
        ::unlink(temporary.c_str());
        return std::nullopt;
    }
    reached(CloseStep::kCopyNamed);
    // A folder that cannot be synced (some file systems refuse fsync(2) on
    // one) still holds the name, which a kill does not take back.
    (void)sync_path(folder, true);
    reached(CloseStep::kCopyNameSynced);
    return saved;
}

void MovedFileWatch::remove_side_files() {
    if (log_ && key_of_name(log_of(database_)) == log_) ::unlink(log_of(database_).c_str());
    reached(CloseStep::kLogRemoved);
    if (shm_ && key_of_name(shm_of(database_)) == shm_) ::unlink(shm_of(database_).c_str());
    reached(CloseStep::kShmRemoved);
    (void)sync_path(database_.parent_path(), true);
    reached(CloseStep::kRemovalsSynced);
}

}  // namespace detail
}  // namespace norvik::trader_core::portfolio::service
