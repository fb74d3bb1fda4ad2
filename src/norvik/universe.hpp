#pragma once
// norvik.universe: sector and index names of the Pakistan Stock Exchange
// turned into ticker symbols, from the reference file
// "indices_sectors_constituents.json":
//   {"symbols": {"OGDC": ..., ...},             known tickers (values unread)
//    "sectors": {"Cement": ["LUCK", ...], ...},  sector -> tickers
//    "indices": {"KMI-30": ["OGDC", ...], ...}}  index -> constituents
// Every member is optional (missing counts as empty); member order is kept,
// so lookups return the first match in file order.
//
// Finding the file, in order (searched afresh whenever the cache does not
// hold): the path in ARDENT_UNIVERSE_JSON_PATH when set and not empty (the
// file itself, relative paths against the working directory); then, counting
// ancestors from this module's own file <module root>/src/norvik/universe
// (symbolic links resolved; the first ancestor is the folder holding it),
// <3rd>/ardent-backend/data/<file>, <4th>/ardent-backend/data/<file>,
// <3rd>/app/data/<file>; then /app/data/<file>. A missing candidate is
// skipped silently; one that cannot be read, is not UTF-8 JSON (a leading
// byte-order mark included), is not an object, or has `symbols`, `sectors`
// or `indices` as null, a number or a boolean is skipped with a DEBUG line
// "universe: failed reading <path>: <error>". The first good one is logged at
// INFO "universe: loaded <path> (<n> symbols, <n> sectors, <n> indices)"; with
// none, a WARNING "universe: reference JSON not found in any candidate path;
// returning empty universe" and the empty reference (which is never cached,
// so the next call searches again).
//
// Cache: the reference read last is kept with its file's modification time
// (taken from the opened file) and handed out while the file's time is
// exactly unchanged; a changed time, a vanished file, or a forced load
// searches again from the first candidate.
//
// Names: comparisons use normalised names (trimmed, upper-cased, every "-",
// "_" and plain blank removed). Upper-casing and trimming are ASCII only
// (tickers, sector and index names are ASCII); other characters are left as
// they are.
//
// Failures: a name that matches nothing never raises. A reference member
// that is present but not an object (an array or a text) makes every call
// that reads it fail with norvik::TypeError.
//
// Threads: every function may be called from any thread. The cache is
// guarded by a mutex and handed out as a shared pointer to a constant value,
// so a reference in use stays valid when another call replaces the cache.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/json.hpp"

namespace norvik::universe {

// The parsed reference file (an ordered JSON object).
using UniverseReference = core::json::Json;

// Member names of `symbols`, `sectors` and `indices`, as written in the file,
// sorted by byte value (case-sensitive: "Banks" before "cement").
std::vector<std::string> list_symbols();
std::vector<std::string> list_sectors();
std::vector<std::string> list_indices();

// The tickers of the sector whose normalised name equals that of `name`, else
// of the first sector (file order) whose normalised name contains the
// normalised `name` or is contained in it (not for an empty name); empty when
// none. Entries that are null, false, a zero number, empty text, or an empty
// array or object are left out; the others are turned into text (numbers in
// their shortest form, true as "TRUE", arrays and objects as compact JSON) and
// upper-cased, not trimmed; duplicates stay. A sector whose value is not an
// array has no tickers.
std::vector<std::string> get_sector_symbols(std::string_view name);

// As get_sector_symbols over `indices`, by equal normalised names only.
std::vector<std::string> get_index_symbols(std::string_view name);

// Whether the normalised `name` equals the normalised name of a known ticker.
bool is_known_symbol(std::string_view name);

// "symbol", "sector" or "index" for the first kind whose normalised names
// include the normalised `name` (equality only), tested in that order; none
// for an empty name or no match.
std::optional<std::string> classify(std::string_view name);

// Tickers behind a mixed list of tickers, sector names and index names:
// absent and blank entries are skipped; a sector or index (by classify) adds
// its tickers in order, anything else adds the entry itself; each added value
// is upper-cased and trimmed and kept only the first time it occurs.
// An absent list is an empty one.
std::vector<std::string> resolve_universe(const std::vector<std::optional<std::string>>& symbols);
std::vector<std::string> resolve_universe(std::span<const std::string> symbols);

// ---- Building blocks (exposed for tests; not a stable API) ---------------------------

namespace detail {

inline constexpr std::string_view kRefFilename = "indices_sectors_constituents.json";

// This module's own file: <module root>/src/norvik/universe, symbolic links
// resolved.
std::filesystem::path module_file();

// The candidate paths for the current environment and module file.
std::vector<std::filesystem::path> candidate_paths();
// The same for a given module file and value of ARDENT_UNIVERSE_JSON_PATH
// (null when unset).
std::vector<std::filesystem::path> candidate_paths_for(const std::filesystem::path& module_file,
                                                       const char* env_value);

// The current reference (see the file comment); `force` skips the cache
// check. Never fails because of a missing or broken file.
std::shared_ptr<const UniverseReference> load_reference(bool force = false);

// Empty for an absent or empty name; else trimmed, upper-cased, and every
// "-", "_" and " " removed (a tab inside stays).
std::string normalize(std::optional<std::string_view> name);

// Forgets the cached reference. For tests.
void reset_cache_for_tests();

}  // namespace detail

}  // namespace norvik::universe
