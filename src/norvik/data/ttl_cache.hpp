#pragma once
// norvik.data.ttl_cache: a small persistent key/value cache with a time to
// live per entry, kept in the table `cache_entries` of one SQLite file.
//
// The market-data gateways put it in front of their remote calls as a
// read-through cache: on a miss they fetch and `set`, on a hit they hand back
// `value`. Expiry is reported, not enforced: `get` returns an expired entry
// flagged as expired and leaves the row in place; rows go only through
// `prune`, `invalidate` or being overwritten by `set` on the same key.
//
// Also reachable as norvik::data::cache::ttl_cache through
// "norvik/data/cache/ttl_cache.hpp": one class under two paths.
//
// Thread safety: every member may be called from any thread. One instance
// serialises its operations on its own mutex, held from before a connection is
// opened until after it is closed. Several instances (every gateway builds its
// own) and other processes on one file meet only in SQLite's file locking,
// each statement waiting up to 10 seconds for a lock.
//
// Failures: database failures surface as std::runtime_error (SQLiteCpp's
// exception) after the connection has been closed without committing;
// folder creation failures as std::filesystem::filesystem_error.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::data::ttl_cache {

using Json = core::json::Json;

// One entry read back from the cache.
struct CacheResult {
    // The stored value, decoded from its JSON text (key order kept).
    Json value;
    // The instant at which the entry expires: aware UTC, whole seconds.
    core::DateTime expires_at;
    // The clock `expired()` reads; null means core::default_clock(). `get`
    // sets it to its cache's clock.
    std::shared_ptr<core::Clock> clock = nullptr;

    // True when the current UTC time is at or after `expires_at`. Evaluated
    // anew at each call, so a held result can turn expired.
    bool expired() const;
};

class TtlCache {
public:
    // Opens (creating when missing) the cache at `db_path`, or, when it is
    // absent or empty, at default_cache_db_path(). `clock` gives the current
    // time of expiries (null: core::default_clock()). Creates the file's folder
    // with every missing parent, then the table and its index; an existing
    // file keeps its entries. The default fallback folder in the system temp
    // directory is created private (mode 0700); an existing one that is a
    // symbolic link, not a folder, or owned by another user is refused with a
    // norvik::RuntimeError naming it, and an own one open to others is
    // narrowed to 0700.
    explicit TtlCache(std::optional<std::string> db_path = std::nullopt,
                      std::shared_ptr<core::Clock> clock = nullptr);

    TtlCache(const TtlCache&) = delete;
    TtlCache& operator=(const TtlCache&) = delete;

    // The database file path as given or as chosen by the default rule, not
    // made absolute: a relative path is resolved against the working
    // directory each time the file is opened.
    const std::string& db_path() const noexcept { return db_path_; }

    // The entry stored under exactly `key`, expired or not; none when no row
    // has the key. A row whose text is not valid JSON reads as none (a
    // warning naming the key is logged) and stays until overwritten or
    // invalidated.
    std::optional<CacheResult> get(std::string_view key);

    // Stores `value` under `key`, expiring `ttl_seconds` from now (UTC),
    // replacing any entry of that key. The expiry is kept as whole Unix
    // seconds, the fraction dropped, so a ttl of 0 or less stores an entry
    // that is already expired. Non-finite reals survive as NaN/Infinity; an
    // element JSON cannot hold (a binary value) is stored as its text form and
    // reads back as a string. An expiry outside the DateTime range is an
    // error raised before anything is written.
    void set(std::string_view key, const Json& value, std::int64_t ttl_seconds);

    // Removes the entries whose key matches SQLite's LIKE pattern
    // `key_prefix` + "%" (not escaped: "%" and "_" in the prefix are
    // wildcards; ASCII letters match regardless of case), or every entry when
    // the prefix is absent or empty. Returns the number removed.
    std::int64_t invalidate(std::optional<std::string_view> key_prefix = std::nullopt);

    // Removes every entry whose expiry is at or before the current second.
    // Returns the number removed.
    std::int64_t prune();

private:
    std::string db_path_;
    std::shared_ptr<core::Clock> clock_;
    std::mutex connection_lock_;
};

// The default database path, evaluated anew at each call:
//   1. ARDENT_CACHE_DB with surrounding whitespace trimmed, when anything
//      remains (it names the database file itself);
//   2. else "ardent_cache.db" in the module's own code folder
//      (core::module_dir("data")) when the process may write there;
//   3. else <system temp dir>/ardent-norvik-cache/ardent_cache.db (nothing is
//      created here; construction creates the folder).
std::string default_cache_db_path();

// The fallback folder of step 3: <system temp dir>/ardent-norvik-cache.
std::filesystem::path fallback_cache_folder();

// Seam for the default-location rule and the fallback folder's checks: CI
// runs as root, so neither an unwritable folder nor a foreign owner can be
// produced for real. The defaults ask the system.
class CacheLocationOps {
public:
    virtual ~CacheLocationOps();
    // Whether the process may write into `folder` (access(2) with W_OK). An
    // exception of kind std::system_error or norvik::OSError counts as "no".
    virtual bool can_write(const std::filesystem::path& folder);
    // The user the fallback folder must belong to (geteuid(2)).
    virtual unsigned effective_uid();
};

// Installs `ops` for the scope (process-wide), restoring the previous ops on
// destruction. `ops` must outlive the scope. For tests.
class ScopedCacheLocationOps {
public:
    explicit ScopedCacheLocationOps(CacheLocationOps& ops);
    ~ScopedCacheLocationOps();
    ScopedCacheLocationOps(const ScopedCacheLocationOps&) = delete;
    ScopedCacheLocationOps& operator=(const ScopedCacheLocationOps&) = delete;

private:
    CacheLocationOps* previous_;
};

}  // namespace norvik::data::ttl_cache
