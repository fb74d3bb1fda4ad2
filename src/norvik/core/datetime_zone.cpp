// TimeZone: the zone registry, the tz database, the application's own zones
// and the host's local zone.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <date/tz.h>

#include "norvik/core/datetime.hpp"
#include "norvik/core/datetime_detail.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace dd = datetime_detail;

namespace {

// A database zone's periods as the date library reads them from the zone's
// file (see read_zone_file()), so that answers stay the library's own.
struct ZoneRules {
    struct Type {
        std::int32_t offset_s = 0;
        std::string abbrev;
        bool is_dst = false;
        bool operator==(const Type&) const = default;
    };
    struct Period {
        std::int64_t begin;  // unix seconds
        std::int64_t end;
        const Type* type;
    };
    std::vector<Type> types;
    std::vector<std::int64_t> starts;   // ascending; starts[0] is kMinSeconds
    std::vector<std::uint32_t> type_of;  // the type in force from starts[i]

    // The period of transition position `i` (0..starts.size()), as the
    // library's sys_info for the transition found by an upper bound search.
    Period period(std::size_t i) const;
    // The period in force at `unix_s`.
    Period at(std::int64_t unix_s) const;
    // The offset for a wall time `local_s` (seconds, as if UTC): in an
    // overlap the earlier period, in a gap the period before it.
    std::int32_t resolve_local(std::int64_t local_s) const;
};

// A zone other than a plain fixed offset. Entries are created once and never
// change or die, so a TimeZone handle (its id) stays valid for the process.
struct ZoneEntry {
    TimeZone::Kind kind = TimeZone::Kind::database;
    std::string name;
    std::unique_ptr<const ZoneRules> rules;  // database zones read here
    const date::time_zone* tz = nullptr;     // database zones the library reads
    std::int32_t offset_s = 0;               // the application's own zones
    std::string abbrev;                      // the application's own zones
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

// The library's bounds of time: 1 January of its first and 31 December of
// its last year.
const std::int64_t kMinSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(
        date::sys_days{date::year::min() / date::January / 1}.time_since_epoch())
        .count();
const std::int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(
        date::sys_days{date::year::max() / date::December / 31}.time_since_epoch())
        .count();

// The folder the library reads zone files from.
const std::string* zone_folder() {
    static const std::string* folder = []() -> const std::string* {
        struct stat st {};
        for (const char* candidate : {"/usr/share/zoneinfo/uclibc", "/usr/share/zoneinfo"}) {
            if (::stat(candidate, &st) == 0 && S_ISDIR(st.st_mode)) return new std::string(candidate);
        }
        return nullptr;
    }();
    return folder;
}

// Big-endian fields of a zone file, read in order; any read past the end
// marks the reader failed.
class ZoneFileReader {
public:
    explicit ZoneFileReader(std::string bytes) : bytes_(std::move(bytes)) {}
    bool failed() const noexcept { return failed_; }
    std::size_t remaining() const noexcept { return failed_ ? 0 : bytes_.size() - at_; }
    std::string_view take(std::size_t n) {
        if (failed_ || n > bytes_.size() - at_) {
            failed_ = true;
            return {};
        }
        const std::string_view out = std::string_view(bytes_).substr(at_, n);
        at_ += n;
        return out;
    }
    std::uint64_t unsigned_field(std::size_t n) {
        std::uint64_t v = 0;
        for (const char c : take(n)) v = (v << 8) | static_cast<unsigned char>(c);
        return v;
    }
    // A signed field of 1 to 8 bytes.
    std::int64_t be(std::size_t n) {
        std::uint64_t v = unsigned_field(n);
        const unsigned bits = static_cast<unsigned>(8 * n);
        if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~std::uint64_t{0} << bits;
        return static_cast<std::int64_t>(v);
    }
    void skip(std::int64_t n) {
        if (n < 0) failed_ = true;
        else (void)take(static_cast<std::size_t>(n));
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

struct ZoneCounts {
    std::int64_t isgmt = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

ZoneCounts read_counts(ZoneFileReader& in) {
    ZoneCounts c;
    c.isgmt = in.be(4);
    c.isstd = in.be(4);
    c.leap = in.be(4);
    c.time = in.be(4);
    c.type = in.be(4);
    c.chars = in.be(4);
    return c;
}

// One data block (4- or 8-byte times) into `rules`; false when malformed.
bool read_zone_block(ZoneFileReader& in, const ZoneCounts& c, std::size_t time_size, ZoneRules& rules) {
    if (c.time < 0 || c.type <= 0 || c.chars < 0) return false;
    // Counts the file cannot hold (checked before anything is sized by them).
    const std::int64_t needed = c.time * static_cast<std::int64_t>(time_size + 1) + 6 * c.type + c.chars;
    if (needed > static_cast<std::int64_t>(in.remaining())) return false;
    std::vector<std::int64_t> starts;
    for (std::int64_t i = 0; i < c.time; ++i) starts.push_back(in.be(time_size));
    std::vector<std::uint32_t> indices;
    for (std::int64_t i = 0; i < c.time; ++i) indices.push_back(static_cast<std::uint32_t>(in.unsigned_field(1)));
    struct Raw {
        std::int32_t offset_s;
        bool is_dst;
        std::size_t abbrev_at;
    };
    std::vector<Raw> raw;
    for (std::int64_t i = 0; i < c.type; ++i) {
        const auto offset = static_cast<std::int32_t>(in.be(4));
        const bool is_dst = in.unsigned_field(1) != 0;
        raw.push_back({offset, is_dst, static_cast<std::size_t>(in.unsigned_field(1))});
    }
    const std::string_view chars = in.take(static_cast<std::size_t>(c.chars));
    if (in.failed()) return false;
    for (const Raw& r : raw) {
        if (r.abbrev_at > chars.size()) return false;
        const std::string_view rest = chars.substr(r.abbrev_at);
        rules.types.push_back({r.offset_s, std::string(rest.substr(0, rest.find('\0'))), r.is_dst});
    }
    for (const std::uint32_t index : indices) {
        if (index >= rules.types.size()) return false;
    }
    // Before the first transition: the first standard-time type (else the
    // first type), from the beginning of time.
    if (starts.empty() || starts.front() != kMinSeconds) {
        const auto standard = std::find_if(rules.types.begin(), rules.types.end(),
                                           [](const ZoneRules::Type& t) { return !t.is_dst; });
        const auto first = standard != rules.types.end() ? standard : rules.types.begin();
        starts.insert(starts.begin(), kMinSeconds);
        indices.insert(indices.begin(), static_cast<std::uint32_t>(first - rules.types.begin()));
    }
    // A transition to the same offset, abbreviation and daylight flag as the
    // one before it changes nothing: dropped.
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (i > 0 && rules.types[indices[i]] == rules.types[indices[i - 1]]) continue;
        rules.starts.push_back(starts[i]);
        rules.type_of.push_back(indices[i]);
    }
    return true;
}

enum class ZoneFile { read, unreadable, needs_library };

// Reads a zone file (TZif) the way the library does: the 64-bit block when
// the file has one. A file with leap-second records is left to the library
// (its times are shifted by the database's leap seconds).
ZoneFile read_zone_file(const std::string& path, ZoneRules& rules) {
    std::string bytes;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open()) return ZoneFile::unreadable;
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad()) return ZoneFile::unreadable;
    } catch (const std::exception&) {  // a folder, or a read error
        return ZoneFile::unreadable;
    }
    ZoneFileReader in(std::move(bytes));
    if (in.take(4) != "TZif") return ZoneFile::unreadable;
    const std::string_view version = in.take(1);
    in.skip(15);
    ZoneCounts counts = read_counts(in);
    std::size_t time_size = 4;
    if (!version.empty() && version[0] != '\0') {
        in.skip(5 * counts.time + 6 * counts.type + counts.chars + 8 * counts.leap + counts.isstd +
                counts.isgmt + 20);
        counts = read_counts(in);
        time_size = 8;
    }
    if (in.failed()) return ZoneFile::unreadable;
    if (counts.leap > 0) return ZoneFile::needs_library;
    return read_zone_block(in, counts, time_size, rules) ? ZoneFile::read : ZoneFile::unreadable;
}

ZoneRules::Period ZoneRules::period(std::size_t i) const {
    const std::size_t n = starts.size();
    if (i != 0) return {starts[i - 1], i != n ? starts[i] : kMaxSeconds, &types[type_of[i - 1]]};
    return {kMinSeconds, i + 1 != n ? starts[1] : kMaxSeconds, &types[type_of[0]]};
}

ZoneRules::Period ZoneRules::at(std::int64_t unix_s) const {
    return period(static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), unix_s) - starts.begin()));
}

std::int32_t ZoneRules::resolve_local(std::int64_t local_s) const {
    // The first transition after the wall time read with that transition's
    // own offset (an upper bound search, probe for probe).
    std::size_t lo = 0;
    std::size_t hi = starts.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (local_s - types[type_of[mid]].offset_s < starts[mid]) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const Period first = period(lo);
    if (local_s - first.type->offset_s < first.begin + 86'400 && lo != 0) {
        const Period before = period(lo - 1);
        // Both periods claim the wall time: the earlier one holds.
        if (local_s - before.type->offset_s < before.end && first.end != before.end) return before.type->offset_s;
    }
    return first.type->offset_s;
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
    const std::string* folder = zone_folder();
    if (folder == nullptr) return std::nullopt;
    // The zone's file is read here, by its name alone: the library's own
    // lookup first lists the whole zone folder (hundreds of files) to answer
    // for one name. Reading it now also makes a missing or unreadable file
    // "not found" rather than a failure in a later conversion.
    auto rules = std::make_unique<ZoneRules>();
    const date::time_zone* tz = nullptr;
    switch (read_zone_file(*folder + "/" + key, *rules)) {
        case ZoneFile::read:
            break;
        case ZoneFile::unreadable:
            return std::nullopt;
        case ZoneFile::needs_library:
            rules.reset();
            try {
                tz = date::locate_zone(name);
                (void)tz->get_info(date::sys_seconds{});
            } catch (const std::exception&) {
                return std::nullopt;
            }
            break;
    }
    auto entry = std::make_unique<ZoneEntry>();
    entry->kind = Kind::database;
    entry->name = key;
    entry->rules = std::move(rules);
    entry->tz = tz;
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
            if (e.rules) return std::chrono::seconds{e.rules->at(unix_seconds_floor(unix_micros)).type->offset_s};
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
            if (e.rules) return e.rules->at(unix_seconds_floor(unix_micros)).type->abbrev;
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
            if (e.rules) return e.rules->resolve_local(unix_seconds_floor(wall_micros));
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
