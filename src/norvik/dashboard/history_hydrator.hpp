#pragma once
// norvik.dashboard.history_hydrator: SessionHistoryHydrator rebuilds, from
// what trading runs leave on disk, the state a dashboard shows for one bot.
// It only reads: it creates, changes and deletes no file and keeps nothing
// between calls.
//
// Files, relative to the bot directory <log_dir>/<bot_id>:
//   active_session.json, sessions.jsonl, <session>/session_info.json  (the
//     session keeper's files)
//   <session>/equity_history.jsonl, <session>/positions_snapshot.jsonl,
//   <session>/trades.csv  (the session telemetry sink's)
//   trades.csv, metrics.jsonl  (the file telemetry sink's fallback files)
//
// Results are JSON (ordered_json) with numbers as read (integer or real),
// CSV fields as text, times as text: nothing is converted or validated.
//
// HydratedSessionState: {"session_id", "session_info", "equity_history",
// "trades", "snapshot"}. DashboardSnapshot: {"bot": {"id", "symbols"},
// "status", "equity", "cash", "positions_value", "positions", "prices",
// "metrics", "recent_trades", "last_cycle": {"timestamp", "trades",
// "batches", "total_fees", "avg_slippage_bps"}, "equity_history",
// "updated_at"}.
//
// Reading rules:
//   - JSON lines end at "\n", "\r" or "\r\n"; each line is trimmed, blank
//     lines are skipped and so, silently, are lines that are not JSON.
//   - CSV goes through norvik/core/csv.hpp's RFC 4180 reader: the first
//     record is the header, blank records are skipped, a short record gives
//     null for each missing column, surplus fields go to "_extra" (a list of
//     text). A field longer than 131,072 characters makes the file
//     malformed: a session's trades become an empty list, the fallback keeps
//     the rows before it. The end of the file inside quotes keeps what was
//     read.
//   - A file missing, or vanished between its existence check and its
//     opening, reads as missing.
//   - Session ids from the pointer or the registry that are unsafe as a
//     folder name (norvik::core::safe_path_component) count as sessions whose
//     folder is missing.
// Errors that reach the caller: bytes that are not UTF-8 (ValueError); a
// file or folder that may not be read (OSError); a JSON value that is not an
// object where members are read from it, a true-like session id that is not
// text, and registry start times of kinds that cannot be compared
// (TypeError).
//
// Thread safety: a hydrator is immutable; calls may run on any threads.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace norvik::dashboard::history_hydrator {

using Json = nlohmann::ordered_json;

// A field longer than this (in characters) makes a CSV file malformed.
inline constexpr std::size_t kCsvFieldLimit = 131072;

class SessionHistoryHydrator {
public:
    // ValueError for an unsafe bot id. Touches no file.
    SessionHistoryHydrator(const std::string& bot_id, const std::filesystem::path& log_dir);

    const std::string& bot_id() const noexcept { return bot_id_; }
    // The bot directory.
    const std::filesystem::path& log_dir() const noexcept { return log_dir_; }

    // The pointer's session when the pointer is valid JSON with a true-like
    // "session_id" (the empty state when that session's folder is missing);
    // else the fallback files when the bot directory exists; else the empty
    // state.
    Json load_latest_session() const;

    // The newest sessions of the registry (first line of each id; sorted by
    // start_time text, then id, descending; records without start_time
    // last), cut to `limit` (a negative limit drops that many from the end),
    // then loaded, keeping those with equity records.
    Json load_all_sessions(std::int64_t limit = 10) const;

    // The building blocks, public for tests and tools.
    Json load_session_data(const std::string& session_id) const;
    Json load_equity_history(const std::filesystem::path& session_dir) const;
    Json load_trades(const std::filesystem::path& session_dir) const;
    Json load_latest_positions(const std::filesystem::path& session_dir) const;
    Json build_latest_snapshot(const Json& equity_history, const Json& positions_snapshot,
                               const Json& session_info) const;
    Json load_file_telemetry_data() const;
    Json empty_state() const;

private:
    std::string bot_id_;
    std::filesystem::path log_dir_;
};

}  // namespace norvik::dashboard::history_hydrator
