// ToolkitGateway: lifetimes, cache keys, construction, the cached call and
// the reference and snapshot reads.

#include "norvik/data/toolkit_gateway.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "norvik/core/ascii.hpp"
#include "norvik/core/http.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/data/toolkit_gateway_detail.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::data::toolkit_gateway {

namespace detail {

std::shared_ptr<spdlog::logger> logger() { return utils::logger::get_logger(std::string(kLoggerName)); }

// Turns an answer into JSON by trying its alternatives in turn. An empty Result holds a null Json,
// so it leaves at the first test as null. A Result has just three alternatives, so the series
// pointer dereferenced last cannot be null.
Json plain(const toolkit::Result& result) {
    if (const Json* value = result.json()) return *value;
    if (const toolkit::Frame* frame = result.frame()) return toolkit::to_records(*frame);
    return toolkit::to_default_map(*result.series());
}

}  // namespace detail

using detail::logger;
using detail::plain;

// ---------------------------------------------------------------------------
// Lifetimes

namespace {

// The fallback stands in only for an unset variable. One that is set but empty is parsed as it is,
// so it does not quietly give the default. The sign is not checked here, so a negative lifetime
// passes through.
std::int64_t parse_ttl(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    const std::string text = set ? set : fallback;
    if (const auto value = core::parse_integer(text)) return *value;
    throw norvik::ValueError(std::string("Invalid ") + variable + ": '" + text + "'");
}

// What module_ttl_settings() remembers between calls; the mutex guards the other three fields. The
// failure is kept as text so that each later call can throw a fresh ValueError from it.
struct ModuleTtl {
    std::mutex mutex;
    bool read = false;
    TtlSettings settings;
    std::optional<std::string> error;
};

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
ModuleTtl& module_ttl() {
    static ModuleTtl* const instance = new ModuleTtl;
    return *instance;
}

}  // namespace

TtlSettings read_ttl_settings() {
    TtlSettings s;
    // The fallback texts repeat the initialisers of TtlSettings, so a changed default has to be
    // changed in both places.
    s.intraday = parse_ttl("ARDENT_INTRADAY_TTL", "600");
    s.historical = parse_ttl("ARDENT_HISTORICAL_TTL", "21600");
    s.metadata = parse_ttl("ARDENT_METADATA_TTL", "86400");
    s.prices = parse_ttl("ARDENT_PRICES_TTL", "60");
    s.market_watch = parse_ttl("ARDENT_MARKET_WATCH_TTL", "30");
    return s;
}

TtlSettings module_ttl_settings() {
    ModuleTtl& m = module_ttl();
    std::lock_guard lock(m.mutex);
    if (!m.read) {
        // Set before the parse, so a failed reading also counts as done and its error is repeated
        // instead of the environment being read again.
        m.read = true;
        // Clears the error of an earlier reading; without this, a good reading after a reload
        // would still throw the old one.
        m.error.reset();
        try {
            m.settings = read_ttl_settings();
        } catch (const norvik::ValueError& e) {
            m.error = e.what();
        }
    }
    if (m.error) throw norvik::ValueError(*m.error);
    return m.settings;
}

void reload_module_ttl_settings() {
    ModuleTtl& m = module_ttl();
    std::lock_guard lock(m.mutex);
    // Only the flag changes here. The old settings and error stay until the next
    // module_ttl_settings() call replaces them under the same lock.
    m.read = false;
}

// Without parts the key is the bare kind, such as "indices"; build_cache_key("snapshot", {"OGDC"})
// gives "snapshot::ogdc". An empty text part adds only the separator, so its key differs from that
// of an absent part.
std::string build_cache_key(std::string_view kind, const std::vector<std::optional<std::string>>& parts) {
    std::string key(kind);
    for (const auto& part : parts) {
        key += "::";
        key += part ? core::ascii_lower(*part) : std::string("none");
    }
    return key;
}

// ---------------------------------------------------------------------------

ToolkitGateway::ToolkitGateway(GatewayOptions options)
    : ttl_(module_ttl_settings()), synthesis_timeout_(options.synthesis_timeout) {
    logger()->warn("{}", kDeprecationMessage);
    // The clock option matters only when the gateway makes its own cache; a cache passed in is
    // used as it is.
    cache_ = options.cache ? std::move(options.cache)
                           : std::make_shared<TtlCache>(std::nullopt, options.clock ? options.clock
                                                                                    : core::default_clock());
    toolkit_ = options.toolkit ? std::move(options.toolkit) : toolkit::current_toolkit();
    // The cast drops any fraction of a millisecond. The default of 10 seconds becomes 10000 ms,
    // given to each of the client's three time-outs.
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(synthesis_timeout_);
    http_ = std::make_unique<core::http::Client>(
        core::http::ClientOptions{.timeouts = core::http::Timeouts{bound, bound, bound}});
    // Construction still succeeds without a toolkit, because cached entries and get_metadata()
    // work without one.
    if (!toolkit_) logger()->error("Norvik library not available. Service will fail.");
}

// Defined here because the header only forward-declares the HTTP client, and the unique_ptr needs
// the complete type to destroy it.
ToolkitGateway::~ToolkitGateway() = default;

bool ToolkitGateway::offers(data_service::DataOp op) const {
    return op == data_service::DataOp::GetIntraday || op == data_service::DataOp::GetCompanySnapshot;
}

// Called from inside fetch steps, so get_cached_or_call() catches and wraps it. The caller sees
// "Library call failed: norvik_toolkit library is not available. Cannot fetch indices. ..."
void ToolkitGateway::raise_unavailable(const std::string& what) const {
    throw norvik::DataProviderError("norvik_toolkit library is not available. Cannot fetch " + what +
                                    ". Please ensure norvik_toolkit is installed: " + std::string(kInstallHint));
}

Json ToolkitGateway::get_cached_or_call(const std::string& cache_key, std::int64_t ttl_seconds,
                                        std::string_view fetch_name, const Fetch& fetch) {
    // The lookup stands outside the try block, so its errors are not reported as failed library
    // calls. An expired entry counts as a miss and is never served, even when the fetch then
    // fails.
    if (auto entry = cache_->get(cache_key); entry && !entry->expired()) return entry->value;
    try {
        Json result = fetch();
        // Null is not stored, so the next call asks again. An empty list or map is not null and is
        // kept for the full lifetime. The store is inside the try block, so if it fails the caller
        // gets the error and not the fetched result.
        if (!result.is_null()) cache_->set(cache_key, result, ttl_seconds);
        return result;
    } catch (const std::exception& e) {
        logger()->error("Error calling {}: {}", fetch_name, e.what());
        norvik::raise_with_cause(norvik::DataProviderError(std::string("Library call failed: ") + e.what()));
    }
}

// ---------------------------------------------------------------------------
// Reference and snapshot reads

Json ToolkitGateway::get_indices() {
    return get_cached_or_call(build_cache_key("indices"), ttl_.market_watch, "fetch_indices", [this]() -> Json {
        if (!toolkit_) raise_unavailable("indices");
        toolkit::Result result = toolkit_->get_indices();
        const toolkit::Frame* frame = result.frame();
        if (!frame) return plain(result);
        toolkit::Frame shaped = toolkit::reset_index(*frame);
        // The rename is skipped when a "symbol" column exists, since it would give two columns one
        // name. An unnamed index holding "KSE100" thus yields rows with "symbol": "KSE100".
        if (shaped.table.num_columns() > 0 && shaped.table.column_name(0) == "index" &&
            !shaped.table.has_column("symbol"))
            shaped.table.rename_column("index", "symbol");
        return toolkit::to_records(shaped);
    });
}

namespace {

struct AliasGroup {
    const char* name;
    std::vector<const char*> aliases;
};

const std::vector<AliasGroup>& index_aliases() {
    // Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
    static const auto* const groups = new std::vector<AliasGroup>{
        {"KSE100", {"KSE100", "KSE 100", "KSE-100", "KSE100INDEX"}},
        {"KSE30", {"KSE30", "KSE 30", "KSE-30", "KMI30"}},
        {"ALLSHR", {"ALLSHR", "ALL SHARE", "KMIALLSHR", "KMI ALLSHR", "KMI ALLSHARE"}},
        {"OGTI", {"OGTI", "OGT", "OGTI INDEX"}},
    };
    return *groups;
}

// A row value as upper-cased, trimmed text ("" for none).
std::string match_text(const Json& value) {
    return std::string(core::trim_ascii(core::ascii_upper(detail::text_of(value))));
}

// The check on the needle is needed because find() reports an empty needle at position 0, which
// would make a row without a symbol match every query.
bool contains(const std::string& haystack, const std::string& needle) {
    return !needle.empty() && haystack.find(needle) != std::string::npos;
}

}  // namespace

Record ToolkitGateway::get_index_overview(const std::string& index_symbol) {
    const Json indices = get_indices();
    const std::string search = std::string(core::trim_ascii(core::ascii_upper(index_symbol)));
    // The query itself is the first candidate, so an index outside the alias groups can still be
    // found. " kse-100 " becomes "KSE-100", hits the first group and also gains "KSE100", which
    // matches a row with that symbol.
    std::vector<std::string> candidates{search};
    for (const auto& group : index_aliases()) {
        bool hit = false;
        for (const char* alias : group.aliases) hit = hit || core::ascii_upper(alias) == search;
        if (!hit) continue;
        for (const char* alias : group.aliases) candidates.push_back(core::ascii_upper(alias));
        break;
    }
    if (!indices.is_array()) return Json::object();
    for (const auto& row : indices) {
        const std::string symbol = match_text(detail::member(row, "symbol"));
        Json name_value;
        // The first key present decides, even if its value is null; later spellings are then not
        // tried.
        for (const char* key : {"NAME", "Name", "name"}) {
            if (row.is_object() && row.contains(key)) {
                name_value = row.at(key);
                break;
            }
        }
        const std::string name = match_text(name_value);
        // Rows form the outer loop, so an earlier row matching a late candidate beats a later row
        // that equals the query itself.
        for (const auto& candidate : candidates) {
            // A blank query leaves one empty candidate, which would otherwise equal the empty
            // symbol of a row that has none.
            if (candidate.empty()) continue;
            if (symbol == candidate || contains(name, candidate) || contains(candidate, symbol)) return row;
        }
    }
    return Json::object();
}

Record ToolkitGateway::get_live_summary() {
    Json rows = get_cached_or_call(build_cache_key("live_summary"), ttl_.market_watch, "fetch_summary", [this]() {
        if (!toolkit_) raise_unavailable("market summary");
        return plain(toolkit_->get_market_watch());
    });
    // The wrapper is added after the cache, so the entry holds the bare rows; a toolkit that
    // answers nothing gives {"summary": null}.
    return Json{{"summary", std::move(rows)}};
}

Record ToolkitGateway::get_company_snapshot(const std::string& symbol) {
    return get_cached_or_call(build_cache_key("snapshot", {symbol}), ttl_.prices, "fetch_snapshot",
                              [this, &symbol]() -> Json {
                                  if (!toolkit_) raise_unavailable("snapshot for " + symbol);
                                  toolkit::Result result = toolkit_->get_snapshot(symbol);
                                  if (const toolkit::Frame* frame = result.frame()) {
                                      Json rows = toolkit::to_records(*frame);
                                      // front() needs at least one row, hence the test. The empty
                                      // map is cached like a real snapshot.
                                      return rows.empty() ? Json::object() : rows.front();
                                  }
                                  return plain(result);
                              });
}

Record ToolkitGateway::get_all_prices() {
    // Makes the same toolkit call as get_live_summary() but under its own key and lifetime.
    // Neither read fills the other's entry, so the two can show different rows at the same moment.
    Json rows = get_cached_or_call(build_cache_key("all_prices"), ttl_.prices, "fetch_prices", [this]() {
        if (!toolkit_) raise_unavailable("prices");
        return plain(toolkit_->get_market_watch());
    });
    return Json{{"symbols", std::move(rows)}};
}

Json ToolkitGateway::get_company_fundamentals(const std::string& symbol) {
    return get_cached_or_call(build_cache_key("fundamentals", {symbol}), ttl_.metadata, "fetch_funds",
                              [this, &symbol]() -> Json {
                                  if (!toolkit_) raise_unavailable("fundamentals for " + symbol);
                                  toolkit::Result result = toolkit_->get_company_fundamentals(symbol);
                                  // Frames are handled before plain(), which would turn them into
                                  // row maps and lose the row labels. A series can go through
                                  // plain(), which keeps its labels.
                                  if (const toolkit::Frame* frame = result.frame())
                                      return toolkit::to_default_map(*frame);
                                  return plain(result);
                              });
}

Json ToolkitGateway::get_business_description(const std::string& symbol) {
    return get_cached_or_call(build_cache_key("bus_desc", {symbol}), ttl_.metadata, "fetch_business_desc",
                              [this, &symbol]() -> Json {
                                  if (!toolkit_) raise_unavailable("business description for " + symbol);
                                  // A null description is not cached, so each call for such a
                                  // symbol asks the toolkit again.
                                  return plain(toolkit_->get_business_description(symbol));
                              });
}

Record ToolkitGateway::get_metadata(const std::string& symbol) {
    // The cached value keeps the spelling of the first caller: after a call with "OGDC", a call
    // with "ogdc" gets {"symbol": "OGDC"} until the entry expires.
    return get_cached_or_call(build_cache_key("metadata", {symbol}), ttl_.metadata, "fetch_metadata",
                              [&symbol]() -> Json { return Json{{"symbol", symbol}}; });
}

Json ToolkitGateway::get_symbols() {
    return get_cached_or_call(build_cache_key("symbols"), ttl_.metadata, "fetch_syms", [this]() -> Json {
        if (!toolkit_) raise_unavailable("symbols");
        toolkit::Result result = toolkit_->get_symbols();
        const Json* list = result.json();
        if (!list || !list->is_array()) return Json::array();
        // Only the first element is examined, and the empty test must precede front(). ["OGDC",
        // "PPL"] becomes [{"symbol": "OGDC"}, {"symbol": "PPL"}], while a list starting with a map
        // is returned untouched.
        if (list->empty() || !list->front().is_string()) return *list;
        Json entries = Json::array();
        for (const auto& element : *list) entries.push_back(Json{{"symbol", element}});
        return entries;
    });
}

}  // namespace norvik::data::toolkit_gateway
