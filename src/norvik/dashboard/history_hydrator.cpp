/*
 * Rebuilds a bot's dashboard state by reading JSON, JSON-lines and CSV files below its log
 * directory. load_latest_session tries the pointer's session, then the files lying directly in the
 * bot directory, then the empty state, while load_all_sessions works from the registry. Both
 * session routes meet in load_session_data, which gathers the parts and hands them to
 * build_latest_snapshot. The reading helpers report a missing file as nullopt, so each loader
 * picks its own empty value. Whatever the route, a state carries the same top-level keys, so a
 * consumer need not ask where it came from.
 */
#include "norvik/dashboard/history_hydrator.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "norvik/core/csv.hpp"
#include "norvik/core/files.hpp"
#include "norvik/core/json.hpp"
#include "norvik/core/text_lines.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::dashboard::history_hydrator {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The error_code overload keeps a failed lookup from throwing: it returns false, and callers treat
// the path as missing.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}


// Turns the ValueError that rejects an id into false, because load_session_data answers a bad id
// with the empty state. Other exception types still pass through.
bool safe_id(const std::string& id) {
    try {
        core::safe_path_component(id);
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

// Hands back the same reference, so the check can wrap an argument in place. It matters before
// `member`: find() on a non-object gives end(), so without the check an array would pass as an
// object whose members are all absent.
const Json& require_object(const Json& value, const char* what) {
    if (!value.is_object()) throw TypeError(std::string(what) + " must be a JSON object, not " + value.type_name());
    return value;
}

// The member `key`, or `fallback` when absent (a null member stays null).
Json member(const Json& object, const char* key, Json fallback) {
    const auto it = object.find(key);
    return it == object.end() ? std::move(fallback) : *it;
}

// The parsed lines of a JSON-lines file; none when the file is missing.
std::optional<std::vector<Json>> read_json_lines(const fs::path& path) {
    if (!path_exists(path)) return std::nullopt;
    const std::optional<std::string> text = core::read_utf8_file(path);
    if (!text) return std::nullopt;
    std::vector<Json> values;
    for (const std::string_view raw : core::split_lines(*text)) {
        const std::string_view line = core::trim_ascii(raw);
        if (line.empty()) continue;
        // A bad line costs only itself: lines {"a":1}, {"a": and {"a":3} give two values and one
        // warning.
        if (std::optional<Json> value = json::try_parse(line)) {
            values.push_back(std::move(*value));
        } else {
            // A line torn by a killed append; the lines after it are whole.
            utils::logger::get_logger("norvik.dashboard.history_hydrator")
                ->warn("Skipped an unreadable line of {}", path.string());
        }
    }
    // A file that exists but holds no usable line gives an empty vector, not nullopt, so callers
    // that need a value must test for both.
    return values;
}

// Keeps the rows and the fault side by side because the callers differ: load_trades drops the rows
// when `malformed` is set, load_file_telemetry_data uses them regardless.
struct CsvRows {
    std::vector<Json> rows;
    bool malformed = false;
};

// The records of a CSV file as objects keyed by its header; none when the
// file is missing. Reading stops at a malformed field, keeping the rows
// before it.
std::optional<CsvRows> read_csv_rows(const fs::path& path) {
    if (!path_exists(path)) return std::nullopt;
    const std::optional<std::string> text = core::read_utf8_file(path);
    if (!text) return std::nullopt;
    CsvRows out;
    core::csv::Reader reader(*text, {.field_size_limit = kCsvFieldLimit});
    std::vector<std::string_view> fields;
    try {
        // A file without a single record counts as present, with no rows and not malformed.
        if (!reader.next(fields)) return out;
        // The header is copied into owned strings because `fields` holds only views and is
        // refilled by each later call of next().
        const std::vector<std::string> header(fields.begin(), fields.end());
        while (reader.next(fields)) {
            if (fields.empty()) continue;
            Json row = Json::object();
            for (std::size_t i = 0; i < header.size(); ++i) {
                // With header a,b,c the record 1,2 becomes {"a":"1","b":"2","c":null}. If the
                // header repeats a name, the later column overwrites the earlier one.
                row[header[i]] = i < fields.size() ? Json(std::string(fields[i])) : Json(nullptr);
            }
            // With header a,b the record 1,2,3,4 gets "_extra": ["3","4"].
            if (fields.size() > header.size()) {
                Json extra = Json::array();
                for (std::size_t i = header.size(); i < fields.size(); ++i) extra.push_back(std::string(fields[i]));
                row["_extra"] = std::move(extra);
            }
            out.rows.push_back(std::move(row));
        }
    } catch (const ValueError&) {
        // A row is pushed only once it is complete, so a fault in the middle of a record leaves no
        // partial row in `out.rows`.
        out.malformed = true;
    }
    return out;
}

// Stored history gives only a time for the last cycle; the empty lists and zeros keep the object's
// shape complete.
Json last_cycle(Json timestamp) {
    Json cycle = Json::object();
    cycle["timestamp"] = std::move(timestamp);
    cycle["trades"] = Json::array();
    cycle["batches"] = Json::array();
    cycle["total_fees"] = 0.0;
    cycle["avg_slippage_bps"] = 0.0;
    return cycle;
}

// Orders two registry values as Python orders them: equal values compare
// equal whatever their kind; otherwise only text with text and numbers with
// numbers compare, anything else is a TypeError.
int compare_values(const Json& a, const Json& b) {
    // Testing equality first lets two nulls compare as 0, although null against text ends in the
    // TypeError below. Integers and reals mix: 2 against 2.5 gives -1.
    if (a == b) return 0;
    if (a.is_string() && b.is_string()) {
        return a.get_ref<const std::string&>() < b.get_ref<const std::string&>() ? -1 : 1;
    }
    if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>() ? -1 : 1;
    throw TypeError(std::string("'<' not supported between ") + a.type_name() + " and " + b.type_name());
}

}  // namespace

// bot_id_ is initialised first, so an unsafe id throws before it is joined to a path.
SessionHistoryHydrator::SessionHistoryHydrator(const std::string& bot_id, const fs::path& log_dir)
    : bot_id_(core::safe_path_component(bot_id)), log_dir_(log_dir / bot_id) {}

Json SessionHistoryHydrator::load_latest_session() const {
    const fs::path pointer_file = log_dir_ / "active_session.json";
    if (path_exists(pointer_file)) {
        if (const std::optional<std::string> text = core::read_utf8_file(pointer_file)) {
            if (const std::optional<Json> pointer = json::try_parse(*text)) {
                // An unparsable pointer or a false-like id drops out of these nested tests to the
                // fallback below, whereas a pointer that parses to something other than an object
                // throws.
                const Json session_id = member(require_object(*pointer, "the active-session pointer"), "session_id",
                                               nullptr);
                if (core::json::truthy(session_id)) {
                    if (!session_id.is_string()) {
                        throw TypeError(std::string("session_id must be text, not ") + session_id.type_name());
                    }
                    return load_session_data(session_id.get<std::string>());
                }
            }
        }
    }
    if (path_exists(log_dir_)) return load_file_telemetry_data();
    return empty_state();
}

Json SessionHistoryHydrator::load_all_sessions(std::int64_t limit) const {
    const std::optional<std::vector<Json>> records = read_json_lines(log_dir_ / "sessions.jsonl");
    if (!records) return Json::array();

    std::vector<std::pair<Json, Json>> pairs;  // (start_time, session id)
    std::vector<Json> seen;
    for (const Json& record : *records) {
        const Json session_id = member(require_object(record, "a registry line"), "session_id", nullptr);
        if (!core::json::truthy(session_id)) continue;
        // Ids of other non-text kinds, such as the number 7, are still ranked. They throw only in
        // the loading loop, so one that `limit` cuts off raises no error.
        if (session_id.is_array() || session_id.is_object()) {
            throw TypeError(std::string("unhashable session_id: ") + session_id.type_name());
        }
        // The first line of an id decides its start_time; later lines with the same id are
        // ignored. The search is linear over the ids seen so far.
        if (std::find(seen.begin(), seen.end(), session_id) != seen.end()) continue;
        seen.push_back(session_id);
        pairs.emplace_back(member(record, "start_time", ""), session_id);
    }
    // A positive comparison puts `a` first, hence newest first. A missing start_time became "",
    // which sorts after any other text; between equal times the greater id leads, so "s2" comes
    // before "s1". Start times of mixed kinds throw out of the sort.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        const int by_time = compare_values(a.first, b.first);
        return by_time != 0 ? by_time > 0 : compare_values(a.second, b.second) > 0;
    });
    const auto count = static_cast<std::int64_t>(pairs.size());
    // With 3 sessions, a limit of 2 keeps 2, 10 keeps 3, -1 keeps 2 and -5 keeps 0.
    const std::int64_t keep = limit >= 0 ? std::min(limit, count) : std::max<std::int64_t>(count + limit, 0);
    pairs.resize(static_cast<std::size_t>(keep));

    Json result = Json::array();
    for (const auto& [start, session_id] : pairs) {
        if (!session_id.is_string()) {
            throw TypeError(std::string("session_id must be text, not ") + session_id.type_name());
        }
        Json state = load_session_data(session_id.get<std::string>());
        // This filter runs after the cut, so the result can be shorter than `limit` even when
        // older sessions have equity records.
        if (!state["equity_history"].empty()) result.push_back(std::move(state));
    }
    return result;
}

Json SessionHistoryHydrator::load_session_data(const std::string& session_id) const {
    // An id that could leave the bot directory names no session folder.
    if (!safe_id(session_id)) return empty_state();
    const fs::path session_dir = log_dir_ / session_id;
    // The empty state carries a null session_id, by which a caller can tell a missing folder from
    // a session without records.
    if (!path_exists(session_dir)) return empty_state();

    // A missing or unparsable info file leaves this empty object. One that parses to another kind
    // is kept here and makes build_latest_snapshot throw.
    Json session_info = Json::object();
    const fs::path info_file = session_dir / "session_info.json";
    if (path_exists(info_file)) {
        if (const std::optional<std::string> text = core::read_utf8_file(info_file)) {
            if (std::optional<Json> info = json::try_parse(*text)) session_info = std::move(*info);
        }
    }
    Json equity_history = load_equity_history(session_dir);
    Json trades = load_trades(session_dir);
    const Json positions = load_latest_positions(session_dir);
    // Must come before the moves below: it reads the equity history and session info that they
    // empty.
    Json snapshot = build_latest_snapshot(equity_history, positions, session_info);

    Json state = Json::object();
    state["session_id"] = session_id;
    state["session_info"] = std::move(session_info);
    state["equity_history"] = std::move(equity_history);
    state["trades"] = std::move(trades);
    state["snapshot"] = std::move(snapshot);
    return state;
}

// Lines are taken as they are, of whatever JSON kind; build_latest_snapshot checks only the last
// one.
Json SessionHistoryHydrator::load_equity_history(const fs::path& session_dir) const {
    Json history = Json::array();
    if (std::optional<std::vector<Json>> lines = read_json_lines(session_dir / "equity_history.jsonl")) {
        for (Json& line : *lines) history.push_back(std::move(line));
    }
    return history;
}

Json SessionHistoryHydrator::load_trades(const fs::path& session_dir) const {
    Json trades = Json::array();
    std::optional<CsvRows> read = read_csv_rows(session_dir / "trades.csv");
    if (!read || read->malformed) return trades;  // a malformed file gives no rows at all
    for (Json& row : read->rows) trades.push_back(std::move(row));
    return trades;
}

// The last readable line counts as the latest, so when the final line is torn the one before it is
// used.
Json SessionHistoryHydrator::load_latest_positions(const fs::path& session_dir) const {
    std::optional<std::vector<Json>> lines = read_json_lines(session_dir / "positions_snapshot.jsonl");
    if (!lines || lines->empty()) return Json::object();
    return std::move(lines->back());
}

Json SessionHistoryHydrator::build_latest_snapshot(const Json& equity_history, const Json& positions_snapshot,
                                                   const Json& session_info) const {
    const Json empty = Json::object();
    // `latest` is a reference, either into `equity_history` or to the named `empty`, which
    // therefore has to live as long as the function. With no equity record every figure below
    // takes its fallback.
    const Json& latest =
        equity_history.empty() ? empty : require_object(equity_history.back(), "the last equity record");
    require_object(positions_snapshot, "the positions snapshot record");
    require_object(session_info, "the session info");

    Json bot = Json::object();
    bot["id"] = bot_id_;
    bot["symbols"] = member(session_info, "symbols", Json::array());
    Json snapshot = Json::object();
    snapshot["bot"] = std::move(bot);
    snapshot["status"] = "restored";
    snapshot["equity"] = member(latest, "equity", 0.0);
    snapshot["cash"] = member(latest, "cash", 0.0);
    snapshot["positions_value"] = member(latest, "positions_value", 0.0);
    // Positions and prices come from a different record than the equity figures, and nothing here
    // aligns the times of the two.
    snapshot["positions"] = member(positions_snapshot, "positions", Json::array());
    snapshot["prices"] = member(positions_snapshot, "prices", Json::object());
    snapshot["metrics"] = Json::object();
    snapshot["recent_trades"] = Json::array();
    snapshot["last_cycle"] = last_cycle(member(latest, "timestamp", ""));
    snapshot["equity_history"] = equity_history;
    snapshot["updated_at"] = member(latest, "timestamp", "");
    return snapshot;
}

Json SessionHistoryHydrator::load_file_telemetry_data() const {
    Json trades = Json::array();
    if (std::optional<CsvRows> read = read_csv_rows(log_dir_ / "trades.csv")) {
        // A malformed file keeps the rows read before the fault.
        for (const Json& row : read->rows) {
            Json trade = Json::object();
            trade["timestamp"] = member(row, "timestamp", "");
            trade["symbol"] = member(row, "symbol", "");
            trade["side"] = member(row, "side", "");
            // The fallback applies only when the column is missing from the header. A present
            // column gives text, and a record too short to reach it gives null.
            trade["quantity"] = member(row, "quantity", 0);
            trade["price"] = member(row, "price", 0);
            // The column is named realized_pnl in the file but pnl_realized in the state.
            trade["pnl_realized"] = member(row, "realized_pnl", 0);
            trade["commission"] = 0;
            trade["note"] = "";
            trades.push_back(std::move(trade));
        }
    }
    Json equity_history = Json::array();
    if (const std::optional<std::vector<Json>> lines = read_json_lines(log_dir_ / "metrics.jsonl")) {
        for (const Json& line : *lines) {
            require_object(line, "a metrics.jsonl line");
            Json record = Json::object();
            record["timestamp"] = member(line, "timestamp", "");
            record["equity"] = member(line, "equity", 0.0);
            record["cash"] = member(line, "cash", 0.0);
            record["positions_value"] = member(line, "positions_value", 0.0);
            equity_history.push_back(std::move(record));
        }
    }
    // No positions or session info exist on this route; the empty objects pass the kind checks and
    // yield empty positions, prices and symbols. The status is "restored" even when neither file
    // was found.
    Json snapshot = build_latest_snapshot(equity_history, Json::object(), Json::object());

    Json state = Json::object();
    state["session_id"] = "file_telemetry";
    state["session_info"] = Json::object();
    state["equity_history"] = std::move(equity_history);
    state["trades"] = std::move(trades);
    state["snapshot"] = std::move(snapshot);
    return state;
}

// Has the same keys as a loaded state, but status "no_data" and a null session_id.
Json SessionHistoryHydrator::empty_state() const {
    Json bot = Json::object();
    bot["id"] = bot_id_;
    bot["symbols"] = Json::array();
    Json snapshot = Json::object();
    snapshot["bot"] = std::move(bot);
    snapshot["status"] = "no_data";
    snapshot["equity"] = 0.0;
    snapshot["cash"] = 0.0;
    snapshot["positions_value"] = 0.0;
    snapshot["positions"] = Json::array();
    snapshot["prices"] = Json::object();
    snapshot["metrics"] = Json::object();
    snapshot["recent_trades"] = Json::array();
    snapshot["last_cycle"] = last_cycle("");
    snapshot["equity_history"] = Json::array();
    snapshot["updated_at"] = "";

    Json state = Json::object();
    state["session_id"] = nullptr;
    state["session_info"] = Json::object();
    state["equity_history"] = Json::array();
    state["trades"] = Json::array();
    state["snapshot"] = std::move(snapshot);
    return state;
}

}  // namespace norvik::dashboard::history_hydrator
