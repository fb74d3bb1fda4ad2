#pragma once
// norvik.trader_core.execution.session_keeper: a bot's trading sessions on
// disk. start_session() creates a session (id, directory, info file, registry
// line, active-session pointer); end_session() stamps its end; the readers
// give the active session, every session, or the newest one.
//
// Layout of the bot directory (<log_dir>/<bot_id>):
//   sessions.jsonl       registry: one record per line (one-line JSON,
//                        ", " and ": "), only ever appended to, each line
//                        with one write; a session has a line for its start
//                        and one more per end_session(); readers take the
//                        last line of each id
//   active_session.json  pointer: {"session_id", "updated_at"}, naming the
//                        session started last
//   <session_id>/        one folder per session, holding
//                        "session_info.json" and the telemetry files
// The info file and the pointer are indented JSON (two spaces, no final line
// break) replaced whole and atomically (a temp file renamed over them), so
// a reader never meets half a file. All times are UTC ISO-8601 text
// ("2024-01-02T09:30:00+00:00", six fraction digits only when not zero).
//
// Session ids: "%Y%m%d_%H%M%S" of the UTC start time, "_", and the first 8
// characters of a random version-4 UUID (24 characters).
//
// Ids never escape the bot directory: the bot id and every session id that
// becomes a folder name pass norvik::core::safe_path_component().
//
// Console: start_session() prints four "[SessionKeeper] ..." lines on
// standard output (norvik::utils::logger::print_line), with the paths as
// built from the given log directory ("." components and doubled or
// trailing separators dropped).
//
// Failures: file-system errors are norvik::OSError and reach the caller (what
// earlier steps wrote stays); the readers' rules are given on each.
//
// Thread safety: none of its own; one keeper is used by one thread at a time.
// Keepers of one bot in several processes share the directory without
// coordination (appends land whole, replaced files are whole).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvik/core/datetime.hpp"

namespace norvik::core {
class Clock;
}

namespace norvik::trader_core::execution::session_keeper {

using Json = nlohmann::ordered_json;

// One session. All fields are set by whoever builds it.
struct TradingSession {
    std::string session_id;
    std::string bot_id;
    core::DateTime start_time;
    std::optional<core::DateTime> end_time;  // none while the session runs
    std::string mode;
    double initial_cash = 0.0;
    std::vector<std::string> symbols;
    Json config = Json::object();  // always an object

    // {"session_id", "bot_id", "start_time", "end_time", "mode",
    //  "initial_cash", "symbols", "config"}: times as ISO text (end_time
    // null while unset), initial_cash a real.
    Json to_dict() const;

    // The record of a map of exactly the eight keys. In this order:
    //  - `data` not an object: norvik::TypeError;
    //  - "start_time" missing: norvik::KeyError "'start_time'";
    //  - "start_time" (and "end_time" unless null or "") read by the strict
    //    ISO-8601 parser: text that is not ISO 8601 is a norvik::ValueError,
    //    a value that is not text a norvik::TypeError;
    //  - a field missing or a key that is no field: norvik::TypeError;
    //  - a value of the wrong kind: norvik::TypeError (session_id, bot_id and
    //    mode text; initial_cash a number, an integer widening to a real;
    //    symbols a list of text; config an object).
    static TradingSession from_dict(const Json& data);

    bool operator==(const TradingSession&) const = default;
};

struct SessionKeeperSeams {
    // "Now"; null: norvik::core::default_clock(), taken at construction.
    std::shared_ptr<core::Clock> clock = nullptr;
    // A fresh random version-4 UUID in text form; null: the project's
    // random source (norvik::utils::uid_mint::generate_order_id).
    std::function<std::string()> uuid4 = nullptr;
};

class SessionKeeper {
public:
    // ValueError for an unsafe bot id. Creates the bot directory with its
    // parents (an existing one is fine); OSError when it cannot.
    SessionKeeper(const std::string& bot_id, const std::filesystem::path& log_dir, SessionKeeperSeams seams = {});

    const std::string& bot_id() const noexcept { return bot_id_; }
    // The bot directory: the given log directory joined with the bot id.
    const std::filesystem::path& log_dir() const noexcept { return log_dir_; }
    const std::filesystem::path& sessions_file() const noexcept { return sessions_file_; }
    const std::filesystem::path& active_pointer() const noexcept { return active_pointer_; }

    // The session started (or found by get_active_session()) last; none
    // before. Stays set after end_session().
    const std::optional<TradingSession>& current_session() const noexcept { return current_session_; }

    // Creates a session started now: its directory (printed), its info file
    // (printed), its registry line (printed), the pointer (printed), then
    // makes it current. `config` none or empty stores {}; a config that is
    // not an object is a TypeError before anything is written. A session
    // current before is neither ended nor written again.
    TradingSession start_session(const std::string& mode, double initial_cash, std::vector<std::string> symbols,
                                 std::optional<Json> config = std::nullopt);

    // Without a current session: nothing. Otherwise stamps its end_time with
    // now (in memory first), rewrites its info file (the folder must exist)
    // and appends one registry line. The pointer is left alone; nothing is
    // printed.
    void end_session();

    // The current session when there is one (no file read). Otherwise the
    // session the pointer names, which becomes current; none when the
    // pointer is missing, not JSON, has no true-like "session_id", names an
    // unsafe id, or its info file is missing, not JSON or has no
    // "start_time". Raises: a pointer that is not a JSON object or a
    // "session_id" that is not text (TypeError); an info file that
    // from_dict() refuses otherwise; bytes that are not UTF-8 (ValueError);
    // files it may not read (OSError).
    std::optional<TradingSession> get_active_session();

    // Every session of the registry, newest start first (a stable sort; equal
    // start times keep the order of their ids' last lines), the last line of
    // each id winning. Missing registry: empty (nothing created). Skipped:
    // blank lines, lines that are not JSON or not objects, records without
    // "start_time" or that from_dict() refuses with a TypeError, records
    // with an unsafe session id. Raises: a time text that is not ISO 8601
    // (ValueError), bytes that are not UTF-8 (ValueError), naive and aware
    // start times in one registry (TypeError, from the sort), a registry it
    // may not read (OSError).
    std::vector<TradingSession> get_all_sessions() const;

    // The first of get_all_sessions(), or none.
    std::optional<TradingSession> get_latest_session() const;

    // The bot directory joined with `session_id`; creates and checks nothing
    // on disk. ValueError for an unsafe id.
    std::filesystem::path get_session_dir(const std::string& session_id) const;

private:
    core::DateTime now_utc() const;

    std::string bot_id_;
    std::filesystem::path log_dir_;
    std::filesystem::path sessions_file_;
    std::filesystem::path active_pointer_;
    SessionKeeperSeams seams_;
    std::optional<TradingSession> current_session_;
};

}  // namespace norvik::trader_core::execution::session_keeper
