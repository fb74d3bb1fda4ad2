// TimeZone: the zone registry, the tz database, the application's own zones
// and the host's local zone.
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <date/tz.h>
#include <date/tz_private.h>  // completes date::time_zone's members, to own one

#include "norvik/core/datetime.hpp"
#include "norvik/core/datetime_detail.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace dd = datetime_detail;

namespace {

// A zone other than a plain fixed offset. Entries are created once and never
// change or die, so a TimeZone handle (its id) stays valid for the process.
struct ZoneEntry {
    TimeZone::Kind kind = TimeZone::Kind::database;
    std::string name;
    std::unique_ptr<const date::time_zone> tz;  // database zones
    std::int32_t offset_s = 0;            // the application's own zones
    std::string abbrev;                   // the application's own zones
};

// The tz database holds about 600 zone names; this bounds what a process can
// ever register (only found zones are registered).
constexpr std::size_t kMaxZones = 4096;

struct Registry {
    // Readers index `entries` without the lock: a slot is published (release)
    // before its id is handed out.
    std::array<std::atomic<const ZoneEntry*>, kMaxZones> entries{};
    std::mutex mutex;  // guards everything below
    std::vector<std::unique_ptr<ZoneEntry>> owned;
    std::unordered_map<std::string, std::uint16_t> database_ids;
    std::uint16_t karachi_id = 0;
    std::uint16_t local_id = 0;
};

// Never destroyed: handles may be used while static objects are torn down.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

std::atomic<int> g_database_missing{0};

// Whether the tz database lists `name` (already a safe name): it lists every
// file below its zone folder except hidden ones, the posix and right copies
// and its tables; a name with an empty part never comes out of that listing.
bool listed_in_database(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kNotZones = {
        "Factory",     "iso3166.tab", "right",     "+VERSION",    "version",          "zone.tab",
        "zone1970.tab", "zonenow.tab", "tzdata.zi", "leapseconds", "leap-seconds.list"};
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part.front() == '.' || part.starts_with("posix")) return false;
        if (std::find(kNotZones.begin(), kNotZones.end(), part) != kNotZones.end()) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Caller holds the registry lock.
std::uint16_t register_entry(Registry& r, std::unique_ptr<ZoneEntry> entry) {
    const std::size_t id = r.owned.size() + 1;  // 0 means "fixed offset"
    if (id >= kMaxZones) throw RuntimeError("too many time zones registered");
    r.entries[id].store(entry.get(), std::memory_order_release);
    r.owned.push_back(std::move(entry));
    return static_cast<std::uint16_t>(id);
}

const ZoneEntry& entry_of(std::uint16_t id) {
    return *registry().entries[id].load(std::memory_order_acquire);
}

std::string fixed_name(std::int32_t offset_s) {
    if (offset_s == 0) return "UTC";
    std::string out = "UTC";
    dd::append_offset(out, offset_s, true);
    return out;
}

std::int64_t unix_seconds_floor(std::int64_t micros) {
    return dd::floor_div(micros, dd::kMicrosPerSecond);
}

struct tm local_tm(std::int64_t unix_micros) {
    const time_t t = static_cast<time_t>(unix_seconds_floor(unix_micros));
    struct tm out {};
    if (localtime_r(&t, &out) == nullptr) throw OSError("localtime_r failed");
    return out;
}

std::int32_t local_offset_at(std::int64_t unix_micros) {
    return static_cast<std::int32_t>(local_tm(unix_micros).tm_gmtoff);
}

// The host zone gives offsets per instant only; a wall time is resolved by
// trying the offsets in force a day before and a day after it.
std::int32_t local_resolve_wall(std::int64_t wall_micros) {
    const std::int32_t before = local_offset_at(wall_micros - dd::kMicrosPerDay);
    const std::int32_t after = local_offset_at(wall_micros + dd::kMicrosPerDay);
    const std::int32_t candidates[] = {
        before, after,
        local_offset_at(wall_micros - std::int64_t{before} * dd::kMicrosPerSecond),
        local_offset_at(wall_micros - std::int64_t{after} * dd::kMicrosPerSecond)};
    bool found = false;
    std::int32_t best = 0;
    for (const std::int32_t o : candidates) {
        const bool valid =
            local_offset_at(wall_micros - std::int64_t{o} * dd::kMicrosPerSecond) == o;
        // The larger offset gives the earlier instant.
        if (valid && (!found || o > best)) {
            best = o;
            found = true;
        }
    }
    // No offset fits: the wall time lies in a gap; read it with the offset in
    // force before the gap, which moves it forward.
    return found ? best : before;
}

}  // namespace

TimeZone TimeZone::fixed(std::chrono::seconds offset) {
    if (offset <= -std::chrono::hours{24} || offset >= std::chrono::hours{24}) {
        throw ValueError("UTC offset must be strictly between -24 and +24 hours");
    }
    return TimeZone(static_cast<std::int32_t>(offset.count()), 0);
}

TimeZone TimeZone::local() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.local_id == 0) {
        auto entry = std::make_unique<ZoneEntry>();
        entry->kind = Kind::host_local;
        entry->name = "localtime";
        r.local_id = register_entry(r, std::move(entry));
    }
    return TimeZone(0, r.local_id);
}

bool TimeZone::is_safe_name(std::string_view name) noexcept {
    return name.find("..") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && !(name.starts_with('/'));
}

void TimeZone::check_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        throw ValueError("time zone name contains a NUL character");
    }
    if (name.find("..") != std::string_view::npos) {
        throw ValueError("time zone name must not contain '..': " + std::string(name));
    }
    if (name.starts_with('/')) {
        throw ValueError("time zone name must not be an absolute path: " + std::string(name));
    }
}

std::optional<TimeZone> TimeZone::find_in_database(std::string_view name) {
    if (!is_safe_name(name) || g_database_missing.load() > 0) return std::nullopt;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const std::string key(name);
    if (auto it = r.database_ids.find(key); it != r.database_ids.end()) {
        return TimeZone(0, it->second);
    }
    if (!listed_in_database(name)) return std::nullopt;
    // The zone is opened by its name alone: the library's own lookup first
    // lists the whole zone folder (hundreds of files, tens of milliseconds at
    // start-up) to answer for one name.
    auto tz = std::make_unique<const date::time_zone>(key, date::detail::undocumented{});
    try {
        // Zone files are read lazily; read it now so that a missing or
        // unreadable file counts as "not found" here rather than failing a
        // later conversion.
        (void)tz->get_info(date::sys_seconds{});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto entry = std::make_unique<ZoneEntry>();
    entry->kind = Kind::database;
    entry->name = key;
    entry->tz = std::move(tz);
    const std::uint16_t id = register_entry(r, std::move(entry));
    r.database_ids.emplace(key, id);
    return TimeZone(0, id);
}

std::optional<TimeZone> TimeZone::find_builtin(std::string_view name) {
    if (name == "UTC") return utc();
    if (name != "Asia/Karachi") return std::nullopt;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.karachi_id == 0) {
        auto entry = std::make_unique<ZoneEntry>();
        entry->kind = Kind::builtin;
        entry->name = "Asia/Karachi";
        entry->offset_s = 5 * 3600;
        entry->abbrev = "PKT";
        r.karachi_id = register_entry(r, std::move(entry));
    }
    return TimeZone(0, r.karachi_id);
}

std::optional<TimeZone> TimeZone::find(std::string_view name) {
    if (!is_safe_name(name)) return std::nullopt;
    if (auto zone = find_in_database(name)) return zone;
    return find_builtin(name);
}

TimeZone TimeZone::get(std::string_view name) {
    check_name(name);
    if (auto zone = find(name)) return *zone;
    throw KeyError("No time zone found with key " + std::string(name));
}

TimeZone::Kind TimeZone::kind() const noexcept {
    return id_ == 0 ? Kind::fixed_offset : entry_of(id_).kind;
}

std::string TimeZone::name() const {
    return id_ == 0 ? fixed_name(offset_s_) : entry_of(id_).name;
}

bool TimeZone::is_fixed() const noexcept {
    const Kind k = kind();
    return k == Kind::fixed_offset || k == Kind::builtin;
}

std::chrono::seconds TimeZone::offset_at(std::int64_t unix_micros) const {
    if (id_ == 0) return std::chrono::seconds{offset_s_};
    const ZoneEntry& e = entry_of(id_);
    switch (e.kind) {
        case Kind::database:
            return e.tz->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds_floor(unix_micros)}})
                .offset;
        case Kind::host_local:
            return std::chrono::seconds{local_offset_at(unix_micros)};
        case Kind::builtin:
        case Kind::fixed_offset:
            break;
    }
    return std::chrono::seconds{e.offset_s};
}

std::string TimeZone::abbreviation_at(std::int64_t unix_micros) const {
    if (id_ == 0) return fixed_name(offset_s_);
    const ZoneEntry& e = entry_of(id_);
    switch (e.kind) {
        case Kind::database:
            return e.tz->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds_floor(unix_micros)}})
                .abbrev;
        case Kind::host_local: {
            const struct tm t = local_tm(unix_micros);
            return t.tm_zone != nullptr ? std::string(t.tm_zone) : std::string();
        }
        case Kind::builtin:
        case Kind::fixed_offset:
            break;
    }
    return e.abbrev;
}

std::int32_t TimeZone::resolve_wall(std::int64_t wall_micros) const {
    if (id_ == 0) return offset_s_;
    const ZoneEntry& e = entry_of(id_);
    switch (e.kind) {
        case Kind::database: {
            // first is the earlier period of an overlap, and the period
            // before a gap.
            const date::local_info info = e.tz->get_info(
                date::local_seconds{std::chrono::seconds{unix_seconds_floor(wall_micros)}});
            return static_cast<std::int32_t>(info.first.offset.count());
        }
        case Kind::host_local:
            return local_resolve_wall(wall_micros);
        case Kind::builtin:
        case Kind::fixed_offset:
            break;
    }
    return e.offset_s;
}

ScopedTzDatabaseMissing::ScopedTzDatabaseMissing() { g_database_missing.fetch_add(1); }
ScopedTzDatabaseMissing::~ScopedTzDatabaseMissing() { g_database_missing.fetch_sub(1); }

}  // namespace norvik::core
