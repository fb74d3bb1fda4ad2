// A store file moved, renamed or deleted while a store held it.
//
// SQLite names a database's log after the database ("<file>-wal") and keeps
// writing the log it opened, under the old name, when the file moves: the
// fills since the last checkpoint are then in a log beside no database. At
// the close SQLite sees that the file moved and leaves the log where it is
// (it never folds a log into a file other than the one the name holds), so
// moving the file back beside it brings them back. But SQLite deletes a log
// that sits beside a missing or empty database file when it opens one: the
// next open by the old name, which would make the file, would throw every
// one of them away. So the store refuses that open (refuse_orphaned_log),
// and says at its close that its file moved (MovedFileWatch), while the way
// back is still open.

#include <sys/stat.h>

#include <cerrno>

#include "norvik/trader_core/portfolio/service.hpp"
#include "norvik/trader_core/portfolio/service_detail.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::portfolio::service {

namespace {

namespace fs = std::filesystem;

fs::path log_of(const fs::path& database) { return database.string() + "-wal"; }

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

std::string orphaned_text(const std::string& path, const std::string& log_path, bool file_missing) {
    return "portfolio store " + path + (file_missing ? " is missing" : " is empty") + " but its log " + log_path +
           " is not empty: the store file was moved or deleted while a run held it; move it back beside its log "
           "to recover the fills, or move the log away to start afresh";
}

}  // namespace

OrphanedStoreLogError::OrphanedStoreLogError(const std::string& path, const std::string& log_path, bool file_missing)
    : RuntimeError(orphaned_text(path, log_path, file_missing)), path_(path), log_path_(log_path) {}
OrphanedStoreLogError::~OrphanedStoreLogError() = default;

namespace detail {

void refuse_orphaned_log(const fs::path& database, const fs::path& store_file) {
    struct stat log {};
    if (::stat(log_of(database).c_str(), &log) != 0 || !S_ISREG(log.st_mode) || log.st_size == 0) return;
    struct stat file {};
    const bool missing = ::stat(database.c_str(), &file) != 0 && errno == ENOENT;
    if (!missing && (!S_ISREG(file.st_mode) || file.st_size != 0)) return;
    throw OrphanedStoreLogError(store_file.string(), shown_log(database, store_file), missing);
}

MovedFileWatch::MovedFileWatch(fs::path database, fs::path store_file)
    : database_(std::move(database)), store_file_(std::move(store_file)) {
    struct stat file {};
    if (::stat(database_.c_str(), &file) == 0) identity_.emplace(file.st_dev, file.st_ino);
}

MovedFileWatch::~MovedFileWatch() {
    if (!identity_) return;
    struct stat file {};
    if (::stat(database_.c_str(), &file) == 0) {
        if (std::pair<std::uint64_t, std::uint64_t>(file.st_dev, file.st_ino) == *identity_) return;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return;  // the name cannot be read: nothing to tell
    }
    try {
        const fs::path name = shown_name(database_, store_file_);
        utils::logger::get_logger("norvik.trader_core.portfolio.service")
            ->warn("portfolio store {} was moved or deleted while this run held it: its fills since the last "
                   "checkpoint stay in its log {}; move the store file back to {}, beside that log, before "
                   "anything else opens it",
                   store_file_.string(), log_of(name).string(), name.string());
    } catch (...) {
        // A store closing during the process's exit may outlive the logger.
    }
}

}  // namespace detail
}  // namespace norvik::trader_core::portfolio::service
