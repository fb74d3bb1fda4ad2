/*
 * Answers questions about symbols, sectors and indices from one JSON reference file, and turns a
 * mixed list of such names into a flat list of tickers without duplicates. A query takes a shared
 * read-only snapshot from load_reference(), which compares the cached file's modification time
 * with the one on disk and searches the candidate paths again when they differ. Names are matched
 * in the form normalize() gives them, so ASCII case, spaces, hyphens and underscores make no
 * difference. A candidate that cannot be read or parsed is passed over, and when none is left the
 * queries work on an empty reference. The cache is shared between threads and guarded by its
 * mutex.
 */
#include "norvik/universe.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/module_root.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::universe {

using core::json::Json;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> module_logger() {
    // Never destroyed (see get_logger()).
    static const auto* const logger = new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.universe"));
    return *logger;
}

// Stands in when no candidate could be loaded: the three members are present but empty, so lists
// come back empty and lookups find nothing instead of throwing.
Json empty_reference() {
    Json ref = Json::object();
    ref["symbols"] = Json::object();
    ref["sectors"] = Json::object();
    ref["indices"] = Json::object();
    return ref;
}

// ---- Reading a candidate -----------------------------------------------------------

struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    // Both parts must match. The cache tests for equality, not for a newer time, so a file
    // replaced by one with an older time is loaded again too.
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

FileTime file_time(const struct stat& st) {
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Takes the error number by value, so the string building and strerror() here cannot change it
// before it is used.
[[noreturn]] void throw_os_error(int err, const fs::path& path) {
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'");
}

// Owns one descriptor and closes it on every way out of read_candidate(), exceptions included. A
// negative value from a failed open is allowed and is not closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor number twice, by which time it could belong to
    // another open file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The element count: members of an object, items of an array, characters
// (code points) of a text; anything else has no count.
std::optional<std::size_t> element_count(const Json& value) {
    if (value.is_object() || value.is_array()) return value.size();
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", bytes C3 A9,
        // C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, which gives 1.
        return static_cast<std::size_t>(
            std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    }
    return std::nullopt;
}

constexpr const char* kMembers[] = {"symbols", "sectors", "indices"};

struct Loaded {
    std::shared_ptr<const Json> reference;
    FileTime mtime;
};

// Reads and checks one file, reporting every failure by an exception; load_reference() catches it
// and goes on to the next candidate.
Loaded read_candidate(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path);
    // Opening a directory read-only succeeds, so it has to be refused explicitly.
    if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);

    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; the read is simply repeated.
            if (errno == EINTR) continue;
            throw_os_error(errno, path);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    // Tested before parsing, so a file that starts with a byte order mark is refused whatever the
    // parser would make of it.
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) {
        throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
    }
    auto reference = std::make_shared<Json>(core::json::parse(content));
    if (!reference->is_object()) throw TypeError("the reference file's top-level value is not an object");
    for (const char* member : kMembers) {
        auto it = reference->find(member);
        // This test is wider than the one at query time: an array or a text passes here and is
        // counted for the log line, but member_object() throws a TypeError for it when a query
        // needs that member. A missing member is accepted and reads as empty.
        if (it != reference->end() && !element_count(*it)) {
            throw TypeError(std::string("member '") + member + "' is " + it->type_name() + ", not a collection");
        }
    }
    // The time of the file that was read, even if the path has been replaced
    // since it was opened.
    if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, path);
    // From here on the document is const, so snapshots can be read by several threads without the
    // cache's lock.
    return Loaded{std::move(reference), file_time(st)};
}

// ---- The cache ---------------------------------------------------------------------

struct Cache {
    // Guards the three fields below, which are replaced together. load_reference() holds it
    // through the search and the reading, so concurrent callers wait for one load instead of each
    // doing their own.
    std::mutex mutex;
    std::shared_ptr<const Json> reference;
    // Unset together with the path while the empty reference is cached.
    std::optional<FileTime> mtime;
    std::optional<fs::path> path;
};

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
Cache& the_cache() {
    static Cache* const cache = new Cache;
    return *cache;
}

std::size_t member_count(const Json& reference, const char* member) {
    auto it = reference.find(member);
    return it == reference.end() ? 0 : element_count(*it).value_or(0);
}

// ---- Queries -----------------------------------------------------------------------

const Json& member_object(const Json& reference, const char* member) {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const Json* const empty = new Json(Json::object());
    // The result points into the document, so the caller must keep its shared_ptr for as long as
    // it uses the member.
    auto it = reference.find(member);
    if (it == reference.end()) return *empty;
    if (!it->is_object()) {
        throw TypeError(std::string("universe reference member '") + member + "' is " + it->type_name() +
                        ", not an object");
    }
    return *it;
}

std::vector<std::string> sorted_names(const char* member) {
    auto reference = detail::load_reference();
    std::vector<std::string> names;
    // Names are returned as the file spells them, not normalised; the sort below compares bytes,
    // so "Z" comes before "a".
    for (const auto& [name, value] : member_object(*reference, member).items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string entry_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        // Unsigned values have their own case because those above the signed 64-bit maximum would
        // not fit the case before.
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return core::repr_double(value.get<double>());
        default: return core::json::dump_compact(value, {.ensure_ascii = false});
    }
}

// A group's value that is not an array counts as having no constituents. Order and duplicates are
// kept here; resolve_universe() removes the duplicates.
std::vector<std::string> constituents(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& entry : value) {
        if (!core::json::truthy(entry)) continue;
        out.push_back(core::ascii_upper(entry_text(entry)));
    }
    return out;
}

std::vector<std::string> lookup(const char* member, std::string_view name, bool allow_containment) {
    auto reference = detail::load_reference();
    const Json& groups = member_object(*reference, member);
    const std::string key = detail::normalize(name);
    for (const auto& [group, value] : groups.items()) {
        // Exact matches are tried over all groups first, so a partial match earlier in the object
        // cannot win over an exact one.
        if (detail::normalize(group) == key) return constituents(value);
    }
    // An empty key is kept out because an empty text is found in every name, and the first group
    // would match.
    if (allow_containment && !key.empty()) {
        for (const auto& [group, value] : groups.items()) {
            const std::string norm = detail::normalize(group);
            // Containment works both ways: for a group "Technology", both "tech" and "technology
            // sector" match. The first matching group in iteration order is taken.
            if (norm.find(key) != std::string::npos || key.find(norm) != std::string::npos) {
                return constituents(value);
            }
        }
    }
    return {};
}

// The key must already be normalised; only the names in the reference are normalised here.
bool has_normalised(const Json& groups, const std::string& key) {
    for (const auto& [name, value] : groups.items()) {
        if (detail::normalize(name) == key) return true;
    }
    return false;
}

}  // namespace

// ---- Public functions ----------------------------------------------------------------

std::vector<std::string> list_symbols() { return sorted_names("symbols"); }
std::vector<std::string> list_sectors() { return sorted_names("sectors"); }
std::vector<std::string> list_indices() { return sorted_names("indices"); }

std::vector<std::string> get_sector_symbols(std::string_view name) { return lookup("sectors", name, true); }
std::vector<std::string> get_index_symbols(std::string_view name) { return lookup("indices", name, false); }

bool is_known_symbol(std::string_view name) {
    auto reference = detail::load_reference();
    return has_normalised(member_object(*reference, "symbols"), detail::normalize(name));
}

// Matches exactly after normalising and tests in a fixed order, so a name that is both a symbol
// and a sector is a symbol. Partial sector names, which get_sector_symbols() accepts, give nullopt
// here.
std::optional<std::string> classify(std::string_view name) {
    auto reference = detail::load_reference();
    const std::string key = detail::normalize(name);
    if (key.empty()) return std::nullopt;
    if (has_normalised(member_object(*reference, "symbols"), key)) return "symbol";
    if (has_normalised(member_object(*reference, "sectors"), key)) return "sector";
    if (has_normalised(member_object(*reference, "indices"), key)) return "index";
    return std::nullopt;
}

std::vector<std::string> resolve_universe(const std::vector<std::optional<std::string>>& symbols) {
    std::vector<std::string> result;
    std::unordered_set<std::string> taken;
    auto add = [&](std::string_view value) {
        // Duplicates are judged on trimmed upper-case text, not on the normalised form: "brk-b"
        // and "BRK-B " become one entry, while "BRK-B" and "BRK B" stay two.
        std::string text(core::trim_ascii(core::ascii_upper(value)));
        if (text.empty() || taken.count(text) != 0) return;
        // The set takes its copy before the text is moved into the result.
        taken.insert(text);
        result.push_back(std::move(text));
    };
    for (const auto& entry : symbols) {
        if (!entry || core::trim_ascii(*entry).empty()) continue;
        const auto kind = classify(*entry);
        if (kind == "sector") {
            for (const auto& ticker : get_sector_symbols(*entry)) add(ticker);
        } else if (kind == "index") {
            for (const auto& ticker : get_index_symbols(*entry)) add(ticker);
        } else {
            // Known symbols and unknown names both end here and keep the caller's spelling: "brk
            // b" gives "BRK B" even where the reference has "BRK-B". Unknown names are not
            // dropped.
            add(*entry);
        }
    }
    return result;
}

std::vector<std::string> resolve_universe(std::span<const std::string> symbols) {
    return resolve_universe(std::vector<std::optional<std::string>>(symbols.begin(), symbols.end()));
}

namespace detail {

fs::path module_file() {
    const fs::path file = core::module_root() / "src" / "norvik" / "universe";
    std::error_code ec;
    // The path need not exist, since it serves only as the starting point for finding ancestor
    // folders; weakly_canonical() resolves the part that does exist.
    fs::path resolved = fs::weakly_canonical(file, ec);
    return ec ? fs::absolute(file) : resolved;
}

// Lists the paths in order of preference, with a non-empty environment value first. For
// /work/proj/src/norvik/universe, ancestors[2] is /work/proj and ancestors[3] is /work, so the
// file is sought in /work/proj/ardent-backend/data, /work/ardent-backend/data, /work/proj/app/data
// and last /app/data. Too few ancestors drop the entries that need them.
std::vector<fs::path> candidate_paths_for(const fs::path& module_file, const char* env_value) {
    std::vector<fs::path> out;
    if (env_value != nullptr && *env_value != '\0') out.emplace_back(env_value);
    std::vector<fs::path> ancestors;  // ancestors[0] is the folder holding the file
    for (fs::path p = module_file.parent_path(); !p.empty(); p = p.parent_path()) {
        ancestors.push_back(p);
        // The root folder is its own parent, so without this the loop would never end for an
        // absolute path.
        if (p == p.parent_path()) break;
    }
    const fs::path name(kRefFilename);
    if (ancestors.size() >= 3) out.push_back(ancestors[2] / "ardent-backend" / "data" / name);
    if (ancestors.size() >= 4) out.push_back(ancestors[3] / "ardent-backend" / "data" / name);
    if (ancestors.size() >= 3) out.push_back(ancestors[2] / "app" / "data" / name);
    out.push_back(fs::path("/app/data") / name);
    return out;
}

std::vector<fs::path> candidate_paths() {
    return candidate_paths_for(module_file(), std::getenv("ARDENT_UNIVERSE_JSON_PATH"));
}

std::shared_ptr<const UniverseReference> load_reference(bool force) {
    Cache& cache = the_cache();
    std::lock_guard lock(cache.mutex);
    // After a failed search the path is unset, so the next call searches again and finds a file
    // put in place since, without needing force.
    if (!force && cache.reference && cache.path) {
        struct stat st {};
        // A file that cannot be looked at any more falls through to a search.
        if (::stat(cache.path->c_str(), &st) == 0 && cache.mtime && file_time(st) == *cache.mtime) {
            // While the cached file is unchanged, no other candidate is looked at, not even one
            // earlier in the order.
            return cache.reference;
        }
    }
    for (const fs::path& candidate : candidate_paths()) {
        try {
            std::error_code ec;
            const bool exists = fs::exists(candidate, ec);
            // A path that merely does not exist leaves no error; one whose status cannot be
            // determined does, and is logged and skipped by the handler below.
            if (ec) throw std::system_error(ec);
            if (!exists) continue;
            Loaded loaded = read_candidate(candidate);
            // The cache is assigned only after a complete read, so a candidate that fails leaves
            // it untouched.
            cache.reference = loaded.reference;
            cache.mtime = loaded.mtime;
            cache.path = candidate;
            module_logger()->info("universe: loaded {} ({} symbols, {} sectors, {} indices)", candidate.string(),
                                  member_count(*loaded.reference, "symbols"),
                                  member_count(*loaded.reference, "sectors"),
                                  member_count(*loaded.reference, "indices"));
            return loaded.reference;
        } catch (const std::exception& e) {
            module_logger()->debug("universe: failed reading {}: {}", candidate.string(), e.what());
        }
    }
    module_logger()->warn("universe: reference JSON not found in any candidate path; returning empty universe");
    // Replaces whatever was cached before, so data from a file that has vanished or become
    // unreadable is not served any longer. Callers still holding the old snapshot keep it.
    cache.reference = std::make_shared<const Json>(empty_reference());
    cache.mtime.reset();
    cache.path.reset();
    return cache.reference;
}

// Gives the form used for comparing names, not for output: " s&p_500 " becomes "S&P500". A missing
// name, or one made only of separators such as "--", gives an empty text, which classify() treats
// as unknown.
std::string normalize(std::optional<std::string_view> name) {
    if (!name || name->empty()) return {};
    std::string out;
    for (char c : core::ascii_upper(core::trim_ascii(*name))) {
        if (c == '-' || c == '_' || c == ' ') continue;
        out += c;
    }
    return out;
}

void reset_cache_for_tests() {
    Cache& cache = the_cache();
    std::lock_guard lock(cache.mutex);
    cache.reference.reset();
    cache.mtime.reset();
    cache.path.reset();
}

}  // namespace detail

}  // namespace norvik::universe
