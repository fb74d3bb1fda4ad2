/*
 * Keeps JSON values with an expiry time in one SQLite table, so that they outlast the process. The
 * constructor settles the database path, prepares its folder and creates the table; after that
 * each operation opens its own connection under the instance's mutex and closes it again. Writing
 * turns a lifetime into an absolute expiry in whole seconds, and reading hands that expiry back
 * with the value. Reading does not filter out stale entries: the caller asks the result whether it
 * has expired, and stale rows stay until they are overwritten, invalidated or pruned.
 */
#include "norvik/data/ttl_cache.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/sqlite_errors.hpp"
#include "norvik/core/module_root.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::ttl_cache {
namespace fs = std::filesystem;

namespace {

// How long SQLite waits for another connection's lock before it reports the database as busy. The
// mutex covers one instance; this covers other instances and processes.
constexpr int kBusyTimeoutMs = 10'000;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr const char* kFallbackFolderName = "ardent-norvik-cache";
constexpr const char* kDbFileName = "ardent_cache.db";

CacheLocationOps& system_location_ops() {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static CacheLocationOps* const ops = new CacheLocationOps;
    return *ops;
}

// The pointer does not own its target. It is atomic because ScopedCacheLocationOps may swap it
// while another thread reads it.
std::atomic<CacheLocationOps*>& current_location_ops() {
    static std::atomic<CacheLocationOps*> ops{&system_location_ops()};
    return ops;
}

// The default rule, also telling whether it fell back to the temp folder.
struct Location {
    std::string path;
    // Set just for the temp folder, the one location that must pass ensure_private_folder.
    bool fallback = false;
};

// The choices are tried in order: the environment variable, the module's own data folder if it can
// be written, then the temp folder.
Location default_location() {
    if (const char* env = std::getenv("ARDENT_CACHE_DB")) {
        std::string trimmed(core::trim_ascii(env));
        // A variable that is empty or holds only blanks counts as not set.
        if (!trimmed.empty()) return {std::move(trimmed), false};
    }
    try {
        const fs::path own_folder = fs::absolute(core::module_dir("data"));
        if (current_location_ops().load()->can_write(own_folder)) {
            return {(own_folder / kDbFileName).string(), false};
        }
    } catch (const std::system_error&) {
        // An operating-system failure of the permission test means "not
        // writable here": fall through to the temp folder.
    } catch (const norvik::OSError&) {
    }
    return {(fallback_cache_folder() / kDbFileName).string(), true};
}

[[noreturn]] void refuse_folder(const fs::path& folder, std::string_view why) {
    throw norvik::RuntimeError("Cache folder '" + folder.string() + "' " + std::string(why) +
                               "; refusing to use it. Set ARDENT_CACHE_DB to the path of the cache "
                               "database file to use instead.");
}

// The fallback folder lives in a directory every user can write to, so it
// must be ours and private before a database is put in it: otherwise another
// user could read the cached answers or plant a file (or a link) for us.
void ensure_private_folder(const fs::path& folder) {
    // An existing entry is accepted at this point, whatever it is; the checks below decide whether
    // it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create cache folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    struct stat link_info {};
    // lstat describes a link itself, where stat would follow it and report the target's type and
    // owner.
    if (::lstat(folder.c_str(), &link_info) != 0) {
        throw fs::filesystem_error("cannot inspect cache folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    if (S_ISLNK(link_info.st_mode)) refuse_folder(folder, "is a symbolic link");
    if (!S_ISDIR(link_info.st_mode)) refuse_folder(folder, "is not a folder");

    // Checked and narrowed through one descriptor, so a swap of the folder
    // between the checks cannot redirect the chmod.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) refuse_folder(folder, "is a symbolic link");
        throw fs::filesystem_error("cannot open cache folder", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    struct stat info {};
    // Errors are stored, not thrown, until the descriptor is closed: throwing earlier would leak
    // it, and close may overwrite errno.
    int failure = 0;
    if (::fstat(fd, &info) != 0) failure = errno;
    const bool foreign = failure == 0 && info.st_uid != current_location_ops().load()->effective_uid();
    // Permissions are narrowed when group or others have any: 0755 becomes 0700, while 0500 is
    // left as it is. A folder of another user is not touched, only refused below.
    if (failure == 0 && !foreign && (info.st_mode & 07777) != 0700 && (info.st_mode & 0077) != 0) {
        if (::fchmod(fd, 0700) != 0) failure = errno;
    }
    ::close(fd);
    if (failure != 0) {
        throw fs::filesystem_error("cannot secure cache folder", folder,
                                   std::error_code(failure, std::generic_category()));
    }
    if (foreign) refuse_folder(folder, "is owned by another user");
}

// Printable ASCII stays readable, backslash and single quote get a backslash, and other bytes
// become two hex digits: the bytes 41 27 00 give b'A\'\x00'.
std::string text_form_of_binary(const Json::binary_t& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "b'";
    for (std::uint8_t byte : bytes) {
        if (byte == '\\' || byte == '\'') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    out += '\'';
    return out;
}

bool holds_binary(const Json& value) {
    if (value.is_binary()) return true;
    // Iterating over an object visits its values, so one loop serves lists and objects at any
    // depth.
    if (value.is_structured()) {
        for (const Json& item : value) {
            if (holds_binary(item)) return true;
        }
    }
    return false;
}

// The JSON writer cannot represent a binary value: such elements are stored as
// their text form instead.
Json with_text_for_binary(const Json& value) {
    if (value.is_binary()) return text_form_of_binary(value.get_binary());
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = with_text_for_binary(it.value());
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(with_text_for_binary(item));
        return out;
    }
    return value;
}

std::string encode(const Json& value) {
    // The check comes first so that ordinary values are written directly, without a rebuilt copy.
    if (holds_binary(value)) return core::json::dump_compact(with_text_for_binary(value));
    return core::json::dump_compact(value);
}

std::int64_t whole_seconds(std::int64_t unix_micros) {
    return unix_micros / kMicrosPerSecond;  // truncates toward zero
}

// Runs `body` on a fresh connection while holding the instance's mutex. A
// lone statement commits itself; a body with several statements commits its
// own transaction last. Leaving by an error closes the connection, which
// abandons any open transaction, so nothing of a failed use is committed.
template <class Body>
auto with_connection(std::mutex& lock, const std::string& path, Body&& body) {
    try {
        // The lock is declared before the connection, so the connection is closed before the mutex
        // is released. Both are gone by the time the handler below translates an SQLite error into
        // the program's own kind.
        std::lock_guard guard(lock);
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
        return body(db);
    } catch (const SQLite::Exception& e) {
        core::raise_database_error(e);
    }
}

std::shared_ptr<spdlog::logger> module_logger() {
    // Never destroyed (see get_logger()).
    static const auto* const logger =
        new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.data.ttl_cache"));
    return *logger;
}

}  // namespace

bool CacheResult::expired() const {
    const auto& reader = clock ? clock : core::default_clock();
    // The expiry instant itself already counts as expired. A result without a clock falls back to
    // the default one.
    return reader->now().unix_micros() >= expires_at.unix_micros();
}

TtlCache::TtlCache(std::optional<std::string> db_path, std::shared_ptr<core::Clock> clock)
    : clock_(clock ? std::move(clock) : core::default_clock()) {
    bool fallback = false;
    // An empty path is treated like none and leads to the default location.
    if (db_path && !db_path->empty()) {
        db_path_ = std::move(*db_path);
    } else {
        Location location = default_location();
        db_path_ = std::move(location.path);
        fallback = location.fallback;
    }
    const fs::path folder = fs::absolute(fs::path(db_path_)).parent_path();
    // The shared temp folder gets the strict checks. For other locations missing parent folders
    // are simply created, with no test of owner or permissions.
    if (fallback) {
        ensure_private_folder(folder);
    } else if (!folder.empty()) {
        fs::create_directories(folder);
    }
    // Both statements do nothing when their object exists, so opening an existing database keeps
    // its entries. The index serves the expiry comparison in prune.
    with_connection(connection_lock_, db_path_, [](SQLite::Database& db) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS cache_entries (\n"
            "    cache_key TEXT PRIMARY KEY,\n"
            "    value TEXT NOT NULL,\n"
            "    expires_at INTEGER NOT NULL\n"
            ")");
        db.exec("CREATE INDEX IF NOT EXISTS idx_cache_expires ON cache_entries (expires_at)");
    });
}

std::optional<CacheResult> TtlCache::get(std::string_view key) {
    return with_connection(connection_lock_, db_path_, [&](SQLite::Database& db) -> std::optional<CacheResult> {
        SQLite::Statement query(db, "SELECT value, expires_at FROM cache_entries WHERE cache_key = ?");
        query.bind(1, std::string(key));
        // No row means the key was not found. An entry past its expiry is still returned.
        if (!query.executeStep()) return std::nullopt;
        const std::string text = query.getColumn(0).getString();
        const std::int64_t seconds = query.getColumn(1).getInt64();
        std::optional<Json> value = core::json::try_parse(text);
        // A damaged value is reported and treated as absent; its row stays until something
        // overwrites or deletes it.
        if (!value) {
            module_logger()->warn("Ignoring cache entry '{}' whose stored value is not valid JSON",
                                     std::string(key));
            return std::nullopt;
        }
        std::int64_t micros = 0;
        // The stored seconds may be any 64-bit number, and multiplying without the check would be
        // undefined behaviour on overflow.
        if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) {
            throw norvik::OverflowError("cache expiry out of range");
        }
        // The cache's clock travels with the result, so expired() judges by the same clock that
        // set the expiry.
        return CacheResult{.value = std::move(*value),
                           .expires_at = core::DateTime::from_unix_micros(micros),
                           .clock = clock_};
    });
}

void TtlCache::set(std::string_view key, const Json& value, std::int64_t ttl_seconds) {
    std::int64_t ttl_micros = 0;
    std::int64_t expiry_micros = 0;
    // Both the multiplication and the addition are checked, so a huge lifetime raises
    // OverflowError before the database is touched. A zero or negative lifetime is accepted and
    // gives an entry that has already expired.
    if (__builtin_mul_overflow(ttl_seconds, kMicrosPerSecond, &ttl_micros) ||
        __builtin_add_overflow(clock_->now().unix_micros(), ttl_micros, &expiry_micros)) {
        throw norvik::OverflowError("cache expiry out of range");
    }
    // Validates the expiry against the DateTime range, as reading it back will.
    const core::DateTime expires_at = core::DateTime::from_unix_micros(expiry_micros);
    // The fraction is dropped, so an entry can expire up to a second early: at 100.9 s a lifetime
    // of 60 s gives 160, not 160.9.
    const std::int64_t expires_seconds = whole_seconds(expires_at.unix_micros());
    const std::string payload = encode(value);

    with_connection(connection_lock_, db_path_, [&](SQLite::Database& db) {
        // An existing key gets the new value and expiry in a single statement, so readers do not
        // see one without the other.
        SQLite::Statement upsert(db,
                                 "INSERT INTO cache_entries (cache_key, value, expires_at)\n"
                                 "VALUES (?, ?, ?)\n"
                                 "ON CONFLICT(cache_key)\n"
                                 "DO UPDATE SET value = excluded.value, expires_at = excluded.expires_at");
        upsert.bind(1, std::string(key));
        upsert.bind(2, payload);
        upsert.bind(3, expires_seconds);
        upsert.exec();
    });
}

std::int64_t TtlCache::invalidate(std::optional<std::string_view> key_prefix) {
    return with_connection(connection_lock_, db_path_, [&](SQLite::Database& db) {
        // One write transaction, so the count is exactly what the delete removes.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        std::int64_t count = 0;
        // A missing or empty prefix clears the whole table.
        if (key_prefix && !key_prefix->empty()) {
            const std::string pattern = std::string(*key_prefix) + "%";
            SQLite::Statement counter(db, "SELECT COUNT(*) FROM cache_entries WHERE cache_key LIKE ?");
            counter.bind(1, pattern);
            counter.executeStep();
            count = counter.getColumn(0).getInt64();
            SQLite::Statement remover(db, "DELETE FROM cache_entries WHERE cache_key LIKE ?");
            remover.bind(1, pattern);
            remover.exec();
        } else {
            SQLite::Statement counter(db, "SELECT COUNT(*) FROM cache_entries");
            counter.executeStep();
            count = counter.getColumn(0).getInt64();
            db.exec("DELETE FROM cache_entries");
        }
        // Without this commit the transaction would be rolled back when it goes out of scope, and
        // the rows would remain.
        transaction.commit();
        return count;
    });
}

std::int64_t TtlCache::prune() {
    // Now is cut to whole seconds like the stored expiries, and <= matches the >= in expired(): at
    // 160.3 s an entry with expiry 160 is removed.
    const std::int64_t now_seconds = whole_seconds(clock_->now().unix_micros());
    return with_connection(connection_lock_, db_path_, [&](SQLite::Database& db) {
        SQLite::Statement remover(db, "DELETE FROM cache_entries WHERE expires_at <= ?");
        remover.bind(1, now_seconds);
        // For a DELETE, exec returns the number of rows it removed.
        return static_cast<std::int64_t>(remover.exec());
    });
}

std::string default_cache_db_path() { return default_location().path; }

fs::path fallback_cache_folder() { return fs::temp_directory_path() / kFallbackFolderName; }

CacheLocationOps::~CacheLocationOps() = default;

bool CacheLocationOps::can_write(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

unsigned CacheLocationOps::effective_uid() { return static_cast<unsigned>(::geteuid()); }

// exchange stores the new operations and fetches the old ones in one step. The object passed in
// must outlive this scope, as only its address is kept.
ScopedCacheLocationOps::ScopedCacheLocationOps(CacheLocationOps& ops)
    : previous_(current_location_ops().exchange(&ops)) {}

// Restores what was in force at construction, so nested scopes must end in reverse order.
ScopedCacheLocationOps::~ScopedCacheLocationOps() { current_location_ops().store(previous_); }

}  // namespace norvik::data::ttl_cache
