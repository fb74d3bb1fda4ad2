#pragma once
// norvik.trader_core.execution.signal_store: the persistent queue of trading
// signals produced while the market is closed, so that they can be executed at
// the next open, even after a restart. Rows live in the table `signal_store`
// of an SQLite file; by default one file per user and bot,
// user_data/signals/<user>_<bot>_signals.db under the working directory.
//
// Every operation reads and changes only the rows of the store's own bot and
// user, so several stores may share one file.
//
// Thread safety: every member may be called from any thread. Each store
// serialises its operations on its own mutex, held from before a connection is
// opened until after it is closed (one connection per operation, 5-second
// busy time-out). Stores and processes sharing a file meet only in SQLite's
// file locking. Console lines ("[SignalStore] ...", through
// utils::logger::log_line) are written after the commit and outside the
// mutex, so lines of concurrent calls may appear in another order than their
// writes.
//
// Failures are not caught: a database failure (norvik::DatabaseError with
// SQLite's message and codes, the SQLiteCpp exception nested as its cause)
// reaches the caller after the open transaction has been rolled
// back and the connection closed, with no console line written.
//
// Times: generated_at and a caller-given executed_at are stored as ISO 8601
// text with their own offset (none when naive), never converted; times the
// store takes itself (created_at, the default executed_at, the stamp of
// mark_failed, the clean-up cutoff) are UTC texts ending in "+00:00". Text
// order is time order only among texts of one offset.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/core/clock.hpp"
#include "norvik/core/datetime.hpp"

namespace norvik::trader_core::execution::signal_store {

// One signal to store.
struct SignalEntry {
    std::string symbol;
    std::optional<std::string> side;  // none when nothing is to be traded
    std::string strategy_signal;
    std::string bias;
    core::DateTime generated_at;  // naive or aware; its text becomes part of the key
    double signal_price = 0.0;
    double vwap = 0.0;
    std::int64_t target_qty = 0;
    std::string note = "";
    double delta_pct = 0.0;
    std::optional<std::string> batch_label = std::nullopt;
};

// One listed row.
struct QueuedSignal {
    std::string signal_id;
    std::string symbol;
    std::optional<std::string> side;
    std::string strategy_signal;
    std::string bias;
    core::DateTime generated_at;  // as stored: same fields and offset (naive when none)
    double signal_price = 0.0;
    double vwap = 0.0;
    std::int64_t target_qty = 0;
    std::optional<std::string> note;
    std::optional<double> delta_pct;
    std::optional<std::string> batch_label;
    std::string status;
    std::optional<core::DateTime> executed_at;  // none for NULL or empty text
};

struct SignalStoreOptions {
    // The database file; none selects user_data/signals/<user>_<bot>_signals.db
    // (the folder is created; both ids must be safe path components). A given
    // path is used unchanged: its folder must exist.
    std::optional<std::filesystem::path> db_path = std::nullopt;
    std::string bot_id = "default";
    std::string user_id = "default";
    // The clock of the store's own stamps; null means core::default_clock().
    std::shared_ptr<core::Clock> clock = nullptr;
};

class SignalStore {
public:
    // Creates the table and its three indexes when missing; existing rows are
    // kept. Throws norvik::ValueError when the default path is chosen and the
    // bot or user id is not a safe path component.
    explicit SignalStore(SignalStoreOptions options = {});

    SignalStore(const SignalStore&) = delete;
    SignalStore& operator=(const SignalStore&) = delete;

    const std::string& bot_id() const noexcept { return bot_id_; }
    const std::string& user_id() const noexcept { return user_id_; }
    const std::filesystem::path& db_path() const noexcept { return db_path_; }

    // Stores the signal as "queued" under the key
    // <bot_id>_<symbol>_<generated_at ISO text> and returns that key. A row of
    // this bot and user with the same key is replaced whatever its status
    // (queued again, executed_at cleared, created_at renewed). A key held by a
    // row of another bot or user is left untouched and the call throws a
    // norvik::ValueError naming the key. Logs
    // "[SignalStore] Queued signal: <symbol> <side|None> @ <price .2f> (ID: <key>)".
    std::string enqueue_signal(const SignalEntry& signal);

    // The rows of this bot and user whose status is exactly `status`, ordered
    // by the stored generated_at text, oldest first. A row whose time text
    // cannot be read is skipped with a "[SignalStore]" console line naming its
    // key; the rest are listed.
    std::vector<QueuedSignal> get_queued_signals(std::string_view status = "queued");

    // Sets the row's status to "executed" with `executed_at` (as given, not
    // converted) or, when none, the current UTC time. A key without a row of
    // this bot and user changes nothing. Logs
    // "[SignalStore] Marked signal <key> as executed" in every case.
    void mark_executed(std::string_view signal_id,
                       std::optional<core::DateTime> executed_at = std::nullopt);

    // Sets the row's status to "failed" with the current UTC time, appending
    // " | Failed: <reason>" to its note (a NULL note counts as empty). Logs
    // "[SignalStore] Marked signal <key> as failed: <reason>" in every case.
    void mark_failed(std::string_view signal_id, std::string_view reason = "");

    // Deletes the row of this bot and user with the key, whatever its status.
    void remove_signal(std::string_view signal_id);

    // Deletes the executed and failed rows whose executed_at text sorts
    // before the UTC text of now minus `days` days; returns how many. Logs
    // "[SignalStore] Cleared <n> old signal(s) older than <days> days" when
    // any were removed. Waiting rows are never removed.
    std::int64_t clear_old_signals(std::int64_t days = 7);

    // The number of "queued" rows of this bot and user.
    std::int64_t count_queued();

private:
    std::string bot_id_;
    std::string user_id_;
    std::filesystem::path db_path_;
    std::shared_ptr<core::Clock> clock_;
    std::mutex lock_;
};

}  // namespace norvik::trader_core::execution::signal_store
