/*
 * Keeps a bot's trading sessions on disk and finds them again after a restart. Each session has a
 * folder with its own info file, while a registry of one JSON record per line collects the start
 * and end of the sessions and a pointer file names the one started last. Starting a session writes
 * all three and then holds the session in memory; ending it rewrites the info file and appends a
 * second registry line. Ending works only on the session in memory, so after a restart the active
 * session must be looked up first. Ids read back from files are checked before they can become
 * part of a path.
 */
#include "norvik/trader_core/execution/session_keeper.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "norvik/core/clock.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/text_lines.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/uid_mint.hpp"

namespace norvik::trader_core::execution::session_keeper {

namespace fs = std::filesystem;
namespace json = core::json;
using core::DateTime;

namespace {

// Serves both ways in from_dict: a key outside this list is refused and a key missing from the
// record is too. It must therefore match what to_dict writes, or the keeper could not read its own
// records.
constexpr const char* kFields[] = {"session_id", "bot_id",       "start_time", "end_time",
                                   "mode",       "initial_cash", "symbols",    "config"};

// The path as it reads once "." components and doubled or trailing
// separators are gone; ".." stays, since dropping it could change where the
// path leads.
fs::path tidy_path(const fs::path& path) {
    // For example "/logs//a/./b/" becomes "/logs/a/b", "a/../b" stays as it is, and an empty path
    // or "./" becomes ".".
    const std::string text = path.string();
    const bool absolute = !text.empty() && text.front() == '/';
    std::string out = absolute ? "/" : "";
    std::size_t start = 0;
    // The bound is inclusive so that an empty text or a trailing slash yields one last empty part,
    // which is skipped. After the final part, start is size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view part(text.data() + start, end - start);
        if (!part.empty() && part != ".") {
            // The check on the last character keeps the leading slash of an absolute path from
            // being doubled.
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(part);
        }
        start = end + 1;
    }
    return out.empty() ? fs::path(".") : fs::path(out);
}


// The field's name goes into the type error, since start_time and end_time share this reader.
DateTime parse_time(const Json& value, const char* field) {
    if (!value.is_string()) {
        throw TypeError(std::string(field) + ": fromisoformat: argument must be str, not " + std::string(core::json::type_name(value)));
    }
    return DateTime::from_iso(value.get_ref<const std::string&>());
}

// Returns a reference into `data`, so the record must outlive its use. Presence is not handled
// here: from_dict has checked for all fields before calling.
const std::string& text_field(const Json& data, const char* field) {
    const Json& value = data.at(field);
    if (!value.is_string()) throw TypeError(std::string(field) + " must be text, not " + std::string(core::json::type_name(value)));
    return value.get_ref<const std::string&>();
}


// Turns the throwing path check into a yes or no, for ids read from files, where a bad one means
// "skip" and not an error.
bool safe_id(const std::string& id) {
    try {
        core::safe_path_component(id);
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

}  // namespace

// ---- TradingSession ----------------------------------------------------------

Json TradingSession::to_dict() const {
    Json out = Json::object();
    out["session_id"] = session_id;
    out["bot_id"] = bot_id;
    out["start_time"] = start_time.isoformat();
    // The key is written even for an open session, as null, because from_dict demands that all
    // fields be present.
    out["end_time"] = end_time ? Json(end_time->isoformat()) : Json(nullptr);
    out["mode"] = mode;
    out["initial_cash"] = initial_cash;
    out["symbols"] = symbols;
    out["config"] = config;
    return out;
}

// The kind of exception matters to the callers. A missing start_time is a KeyError, tested first,
// and other missing, unknown or mistyped fields are TypeErrors. get_active_session turns only the
// KeyError into "no session", while get_all_sessions skips the record for either.
TradingSession TradingSession::from_dict(const Json& data) {
    if (!data.is_object()) throw TypeError("a session record must be an object, not " + std::string(core::json::type_name(data)));
    const auto start = data.find("start_time");
    if (start == data.end()) throw KeyError("'start_time'");
    TradingSession session;
    session.start_time = parse_time(*start, "start_time");
    // An absent end_time is let through here but caught by the check for missing fields below; a
    // null one means the session is still open.
    if (const auto end = data.find("end_time"); end != data.end() && core::json::truthy(*end)) {
        session.end_time = parse_time(*end, "end_time");
    }
    for (const auto& [key, value] : data.items()) {
        if (std::find(std::begin(kFields), std::end(kFields), key) == std::end(kFields)) {
            throw TypeError("TradingSession got an unexpected field '" + key + "'");
        }
    }
    for (const char* field : kFields) {
        if (!data.contains(field)) throw TypeError(std::string("TradingSession is missing the field '") + field + "'");
    }
    session.session_id = text_field(data, "session_id");
    session.bot_id = text_field(data, "bot_id");
    session.mode = text_field(data, "mode");
    const Json& cash = data.at("initial_cash");
    if (!cash.is_number()) throw TypeError("initial_cash must be a number, not " + std::string(core::json::type_name(cash)));
    session.initial_cash = cash.get<double>();
    const Json& symbols = data.at("symbols");
    if (!symbols.is_array()) throw TypeError("symbols must be a list, not " + std::string(core::json::type_name(symbols)));
    for (const Json& symbol : symbols) {
        if (!symbol.is_string()) throw TypeError("symbols must hold text, not " + std::string(core::json::type_name(symbol)));
        session.symbols.push_back(symbol.get<std::string>());
    }
    const Json& config = data.at("config");
    if (!config.is_object()) throw TypeError("config must be an object, not " + std::string(core::json::type_name(config)));
    session.config = config;
    return session;
}

// ---- SessionKeeper -----------------------------------------------------------

SessionKeeper::SessionKeeper(const std::string& bot_id, const fs::path& log_dir, SessionKeeperSeams seams)
    : bot_id_(core::safe_path_component(bot_id)),
      log_dir_(tidy_path(log_dir / bot_id)),
      sessions_file_(log_dir_ / "sessions.jsonl"),
      active_pointer_(log_dir_ / "active_session.json"),
      seams_(std::move(seams)) {
    // Filled in once here so that now_utc can use the clock without a check. The uuid4 seam stays
    // optional and is tested where it is used.
    if (!seams_.clock) seams_.clock = core::default_clock();
    std::error_code ec;
    // A folder that already exists is no error, so a restarted bot carries on in its old one.
    // Other failures are raised as OSError with the path.
    fs::create_directories(log_dir_, ec);
    if (ec) throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + log_dir_.string() + "'");
}

DateTime SessionKeeper::now_utc() const {
    return seams_.clock->now().to_utc();
}

// Throws for an id that cannot be a single path component; callers holding an id from a file test
// it with safe_id first.
fs::path SessionKeeper::get_session_dir(const std::string& session_id) const {
    return log_dir_ / core::safe_path_component(session_id);
}

TradingSession SessionKeeper::start_session(const std::string& mode, double initial_cash,
                                            std::vector<std::string> symbols, std::optional<Json> config) {
    // A null config counts as none given. Any other non-object is refused before an id is made or
    // a file touched.
    if (config && !config->is_null() && !config->is_object()) {
        throw TypeError("config must be an object, not " + std::string(core::json::type_name(*config)));
    }
    const DateTime now = now_utc();
    const std::string uuid = seams_.uuid4 ? seams_.uuid4() : utils::uid_mint::generate_order_id();
    TradingSession session;
    // The UTC start to the second, then eight characters of the generated id to tell apart
    // sessions begun within the same second: 24 characters in all when that id has at least eight.
    session.session_id = now.strftime("%Y%m%d_%H%M%S") + "_" + uuid.substr(0, 8);
    session.bot_id = bot_id_;
    session.start_time = now;
    session.mode = mode;
    session.initial_cash = initial_cash;
    session.symbols = std::move(symbols);
    // Absent, null and empty configs all become an empty object, which is the only form of
    // "nothing" that from_dict accepts.
    session.config = config && config->is_object() && !config->empty() ? *config : Json::object();

    // Written before any file, so a value the writer refuses leaves nothing
    // behind but the folder.
    const Json record = session.to_dict();
    const std::string info_text = json::dump_indented(record);
    // The registry is read back line by line, so its record has to fit on one line; the info file
    // and the pointer are read whole and may be indented.
    const std::string registry_line = json::dump_line(record);
    Json pointer = Json::object();
    pointer["session_id"] = session.session_id;
    pointer["updated_at"] = now.isoformat();
    const std::string pointer_text = json::dump_indented(pointer);

    // The files are written in the order folder, info file, registry, pointer. With the pointer
    // last, a failure on the way leaves it naming the earlier session instead of one whose info
    // file was not written.
    const fs::path session_dir = get_session_dir(session.session_id);
    std::error_code ec;
    fs::create_directories(session_dir, ec);
    if (ec) {
        throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + session_dir.string() + "'");
    }
    utils::logger::print_line("[SessionKeeper] Created session directory: " + session_dir.string());

    const fs::path info_file = session_dir / "session_info.json";
    core::atomic_write_file(info_file, info_text);
    utils::logger::print_line("[SessionKeeper] Wrote session info: " + info_file.string());

    core::append_line(sessions_file_, registry_line);
    utils::logger::print_line("[SessionKeeper] Appended to sessions registry: " + sessions_file_.string());

    core::atomic_write_file(active_pointer_, pointer_text);
    utils::logger::print_line("[SessionKeeper] Updated active session pointer: " + active_pointer_.string());

    // Set only after all writes have succeeded; if one throws, the keeper still holds whatever
    // session it held before.
    current_session_ = session;
    return session;
}

// Does nothing without a session in memory, even if the pointer file names one. The ended session
// stays in current_session_ with its end time, and the pointer file is left alone.
void SessionKeeper::end_session() {
    if (!current_session_) return;
    current_session_->end_time = now_utc();
    const Json record = current_session_->to_dict();
    core::atomic_write_file(get_session_dir(current_session_->session_id) / "session_info.json",
                            json::dump_indented(record));
    // The start line is not edited; this second line has the same id and replaces it when
    // get_all_sessions reads the registry.
    core::append_line(sessions_file_, json::dump_line(record));
}

// The session in memory wins, and the files are read only when there is none. A missing or
// unparsable file gives nullopt, but a pointer that parses to something other than an object
// throws a TypeError.
std::optional<TradingSession> SessionKeeper::get_active_session() {
    if (current_session_) return current_session_;
    std::error_code ec;
    if (!fs::exists(active_pointer_, ec)) return std::nullopt;

    const std::optional<std::string> pointer_text = core::read_utf8_file(active_pointer_);
    if (!pointer_text) return std::nullopt;
    const std::optional<Json> pointer = json::try_parse(*pointer_text);
    if (!pointer) return std::nullopt;
    if (!pointer->is_object()) throw TypeError("the active-session pointer must be an object, not " + std::string(core::json::type_name(*pointer)));
    const auto id = pointer->find("session_id");
    if (id == pointer->end() || !core::json::truthy(*id)) return std::nullopt;
    if (!id->is_string()) throw TypeError("session_id must be text, not " + std::string(core::json::type_name(*id)));
    const std::string& session_id = id->get_ref<const std::string&>();
    // A tampered pointer must not lead end_session() outside the bot folder.
    if (!safe_id(session_id)) return std::nullopt;

    // The error code makes exists return false where it would otherwise throw, so a path that
    // cannot be examined counts as no session.
    const fs::path info_file = get_session_dir(session_id) / "session_info.json";
    if (!fs::exists(info_file, ec)) return std::nullopt;
    const std::optional<std::string> info_text = core::read_utf8_file(info_file);
    if (!info_text) return std::nullopt;
    const std::optional<Json> info = json::try_parse(*info_text);
    if (!info) return std::nullopt;
    TradingSession session;
    try {
        session = TradingSession::from_dict(*info);
    } catch (const KeyError&) {
        return std::nullopt;  // no "start_time"
    }
    // The record's own id is tested as well as the pointer's, because end_session builds its path
    // from the record.
    if (!safe_id(session.session_id)) return std::nullopt;
    // Taking the session over is what lets a later end_session close it after a restart.
    current_session_ = session;
    return session;
}

std::vector<TradingSession> SessionKeeper::get_all_sessions() const {
    std::error_code ec;
    if (!fs::exists(sessions_file_, ec)) return {};
    const std::optional<std::string> text = core::read_utf8_file(sessions_file_);
    if (!text) return {};

    // Each id's last line wins and stands where that line stands: earlier
    // lines of the id are marked dropped, then the list is compacted.
    std::vector<std::optional<TradingSession>> read;
    // Maps each id to the slot of its latest record in `read`. Lines for A, B and A again fill
    // slots 0, 1 and 2; slot 0 is then emptied, which leaves B and the newer A.
    std::unordered_map<std::string, std::size_t> last_index;
    for (const std::string_view raw : core::split_lines(*text)) {
        const std::string_view line = core::trim_ascii(raw);
        if (line.empty()) continue;
        const std::optional<Json> data = json::try_parse(line);
        if (!data) {
            // A line torn by a killed append; the lines after it are whole.
            utils::logger::get_logger("norvik.trader_core.execution.session_keeper")
                ->warn("Skipped an unreadable line of {}", sessions_file_.string());
            continue;
        }
        TradingSession session;
        try {
            session = TradingSession::from_dict(*data);
        } catch (const KeyError&) {
            continue;
        } catch (const TypeError&) {
            continue;
        }
        if (!safe_id(session.session_id)) continue;
        // read.size() is the slot the record is about to take, so the emplace_back below must
        // follow without anything else being added in between.
        const auto [it, fresh] = last_index.try_emplace(session.session_id, read.size());
        if (!fresh) {
            read[it->second].reset();
            it->second = read.size();
        }
        read.emplace_back(std::move(session));
    }
    std::vector<TradingSession> sessions;
    // Exact, since each id has one slot still filled.
    sessions.reserve(last_index.size());
    for (auto& entry : read) {
        if (entry) sessions.push_back(std::move(*entry));
    }
    // Newest start first. Being stable, the sort leaves sessions with the same start in the order
    // of their last registry lines.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const TradingSession& a, const TradingSession& b) { return a.start_time > b.start_time; });
    return sessions;
}

// The one with the latest start, whether ended or still open. It reads the whole registry on each
// call and does not look at the session in memory or the pointer.
std::optional<TradingSession> SessionKeeper::get_latest_session() const {
    std::vector<TradingSession> sessions = get_all_sessions();
    if (sessions.empty()) return std::nullopt;
    return std::move(sessions.front());
}

}  // namespace norvik::trader_core::execution::session_keeper
