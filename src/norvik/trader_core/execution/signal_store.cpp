/*
 * Keeps trading signals in an SQLite table as rows that move from queued to executed or failed
 * until they are deleted. The constructor settles the file path and creates the table, so every
 * later operation can assume that it exists. Each operation then takes the mutex, opens its own
 * connection, runs one statement filtered by bot and user, and closes the connection before the
 * mutex is released. The key returned by enqueue_signal() is the handle that the marking and
 * removing calls expect. Both marking calls stamp executed_at, and clear_old_signals() later
 * judges a row's age by that stamp.
 */
#include "norvik/trader_core/execution/signal_store.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "norvik/core/sqlite_errors.hpp"
#include "norvik/core/files.hpp"
#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"

namespace norvik::trader_core::execution::signal_store {
namespace {

namespace fs = std::filesystem;

// Milliseconds that a connection waits for a lock held by another connection to the same file. The
// store's own mutex cannot prevent that wait when another store or process uses the file.
constexpr int kBusyTimeoutMs = 5'000;
constexpr std::int64_t kMicrosPerDay = 86'400LL * 1'000'000LL;

// An absent value is bound as SQL NULL, not as empty text, so optional_text() gives back none for
// it and an empty string stays distinguishable.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value) statement.bind(index, *value);
    else statement.bind(index);
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// The flags let SQLite create a missing database file, but not a missing folder. The connection
// belongs to the caller and closes when it leaves scope, so statements must be declared after it
// to be destroyed first.
SQLite::Database open_db(const fs::path& path) {
    return SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
}

// Converts to UTC before formatting, so that all stamps the store takes itself share one offset
// and can be compared as text.
std::string now_text(const core::Clock& clock) { return clock.now().to_utc().isoformat(); }

// A listed row, or the reason it could not be read.
struct ReadRow {
    std::optional<QueuedSignal> signal;
    std::string problem;
};

// Reads the current row by position, so the column numbers must match the SELECT list in
// get_queued_signals(); a change to one needs the same change in the other. Unreadable time text
// is returned as a problem instead of thrown, which lets the caller go on with the next row.
ReadRow read_row(SQLite::Statement& row) {
    QueuedSignal signal;
    signal.signal_id = row.getColumn(0).getString();
    signal.symbol = row.getColumn(1).getString();
    signal.side = optional_text(row.getColumn(2));
    signal.strategy_signal = row.getColumn(3).getString();
    signal.bias = row.getColumn(4).getString();
    const std::string generated = row.getColumn(5).getString();
    auto generated_at = core::DateTime::parse_iso(generated);
    if (!generated_at) return {std::nullopt, "stored generated_at '" + generated + "' is not an ISO 8601 date-time"};
    signal.generated_at = *generated_at;
    signal.signal_price = row.getColumn(6).getDouble();
    signal.vwap = row.getColumn(7).getDouble();
    signal.target_qty = row.getColumn(8).getInt64();
    signal.note = optional_text(row.getColumn(9));
    // SQLite would turn NULL into 0.0 in getDouble(), so the null test is what keeps "no value"
    // apart from a real zero.
    if (!row.getColumn(10).isNull()) signal.delta_pct = row.getColumn(10).getDouble();
    signal.batch_label = optional_text(row.getColumn(11));
    signal.status = row.getColumn(12).getString();
    const std::optional<std::string> executed = optional_text(row.getColumn(13));
    // NULL and empty text both leave executed_at unset; only other text has to parse.
    if (executed && !executed->empty()) {
        auto executed_at = core::DateTime::parse_iso(*executed);
        if (!executed_at) return {std::nullopt, "stored executed_at '" + *executed + "' is not an ISO 8601 date-time"};
        signal.executed_at = *executed_at;
    }
    return {std::move(signal), {}};
}

}  // namespace

// The function-try-block also covers the member initialisers. Only SQLite exceptions are
// translated; a ValueError from the id checks passes through unchanged.
SignalStore::SignalStore(SignalStoreOptions options) try
    : bot_id_(std::move(options.bot_id)),
      user_id_(std::move(options.user_id)),
      clock_(options.clock ? std::move(options.clock) : core::default_clock()) {
    if (options.db_path) {
        db_path_ = std::move(*options.db_path);
    } else {
        // Both ids are checked before the folder is created, so a refused id leaves nothing on
        // disk. User "u1" and bot "b1" give "u1_b1_signals.db".
        const std::string file_name =
            core::safe_path_component(user_id_) + "_" + core::safe_path_component(bot_id_) + "_signals.db";
        const fs::path folder = fs::path("user_data") / "signals";
        fs::create_directories(folder);
        db_path_ = folder / file_name;
    }

    SQLite::Database db = open_db(db_path_);
    // signal_id is unique across the whole file, not per bot or user, which is why
    // enqueue_signal() has to check who owns a conflicting row. An existing table is left as it
    // is, so a column added to this text would not appear in files created earlier.
    db.exec(
        "CREATE TABLE IF NOT EXISTS signal_store (\n"
        "    signal_id TEXT PRIMARY KEY,\n"
        "    bot_id TEXT NOT NULL,\n"
        "    user_id TEXT NOT NULL,\n"
        "    symbol TEXT NOT NULL,\n"
        "    side TEXT,\n"
        "    strategy_signal TEXT NOT NULL,\n"
        "    bias TEXT NOT NULL,\n"
        "    generated_at TEXT NOT NULL,\n"
        "    signal_price REAL NOT NULL,\n"
        "    vwap REAL NOT NULL,\n"
        "    target_qty INTEGER NOT NULL,\n"
        "    note TEXT DEFAULT '',\n"
        "    delta_pct REAL DEFAULT 0.0,\n"
        "    batch_label TEXT,\n"
        "    status TEXT DEFAULT 'queued',\n"
        "    executed_at TEXT,\n"
        "    created_at TEXT NOT NULL,\n"
        "    UNIQUE(signal_id)\n"
        ")");
    db.exec("CREATE INDEX IF NOT EXISTS idx_signal_status ON signal_store(status, bot_id, user_id)");
    db.exec("CREATE INDEX IF NOT EXISTS idx_signal_generated ON signal_store(generated_at)");
    // Matches the three equality filters of get_queued_signals() and count_queued().
    db.exec("CREATE INDEX IF NOT EXISTS idx_signal_bot_user ON signal_store(bot_id, user_id, status)");
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

// The key joins its parts with "_" and leaves out the user id, so different owners can arrive at
// the same key. Bot "a" with symbol "b_X" and bot "a_b" with symbol "X" both give "a_b_X_<time>"
// for the same time. The upsert's WHERE clause settles such a clash.
std::string SignalStore::enqueue_signal(const SignalEntry& signal) try {
    const std::string generated = signal.generated_at.isoformat();
    const std::string key = bot_id_ + "_" + signal.symbol + "_" + generated;
    {
        // The inner block ends the statement, the connection and the lock, in that order, before
        // the console line is written.
        std::lock_guard guard(lock_);
        SQLite::Database db = open_db(db_path_);
        // The key check and the write are one statement: a row of another bot
        // or user under the same key is never overwritten.
        SQLite::Statement upsert(
            db,
            "INSERT INTO signal_store (signal_id, bot_id, user_id, symbol, side, strategy_signal, bias, "
            "generated_at, signal_price, vwap, target_qty, note, delta_pct, batch_label, status, created_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
            "ON CONFLICT(signal_id) DO UPDATE SET symbol = excluded.symbol, side = excluded.side, "
            "strategy_signal = excluded.strategy_signal, bias = excluded.bias, "
            "generated_at = excluded.generated_at, signal_price = excluded.signal_price, "
            "vwap = excluded.vwap, target_qty = excluded.target_qty, note = excluded.note, "
            "delta_pct = excluded.delta_pct, batch_label = excluded.batch_label, status = excluded.status, "
            "executed_at = NULL, created_at = excluded.created_at\n"
            "WHERE signal_store.bot_id = excluded.bot_id AND signal_store.user_id = excluded.user_id");
        upsert.bind(1, key);
        upsert.bind(2, bot_id_);
        upsert.bind(3, user_id_);
        upsert.bind(4, signal.symbol);
        bind_optional(upsert, 5, signal.side);
        upsert.bind(6, signal.strategy_signal);
        upsert.bind(7, signal.bias);
        upsert.bind(8, generated);
        upsert.bind(9, signal.signal_price);
        upsert.bind(10, signal.vwap);
        upsert.bind(11, signal.target_qty);
        upsert.bind(12, signal.note);
        upsert.bind(13, signal.delta_pct);
        bind_optional(upsert, 14, signal.batch_label);
        upsert.bind(15, "queued");
        upsert.bind(16, now_text(*clock_));
        // No changed row means that the key existed but the WHERE clause refused the update, since
        // a fresh insert or a permitted replacement changes one row.
        if (upsert.exec() == 0) {
            throw ValueError("Signal key '" + key + "' already belongs to a signal of another bot or user");
        }
    }
    utils::logger::log_line(fmt::format("[SignalStore] Queued signal: {} {} @ {:.2f} (ID: {})", signal.symbol,
                                        signal.side ? *signal.side : std::string("None"), signal.signal_price,
                                        key));
    return key;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

// Lines about skipped rows are collected under the lock and logged after it is released, so
// console output never holds up other operations on this store.
std::vector<QueuedSignal> SignalStore::get_queued_signals(std::string_view status) try {
    std::vector<QueuedSignal> signals;
    std::vector<std::string> skipped;
    {
        std::lock_guard guard(lock_);
        SQLite::Database db = open_db(db_path_);
        SQLite::Statement query(db,
                                "SELECT signal_id, symbol, side, strategy_signal, bias, generated_at, "
                                "signal_price, vwap, target_qty, note, delta_pct, batch_label, status, "
                                "executed_at\n"
                                "FROM signal_store\n"
                                "WHERE bot_id = ? AND user_id = ? AND status = ?\n"
                                "ORDER BY generated_at ASC");
        query.bind(1, bot_id_);
        query.bind(2, user_id_);
        query.bind(3, std::string(status));
        while (query.executeStep()) {
            ReadRow row = read_row(query);
            // The statement has not stepped on yet, so column 0 still holds the key of the row
            // that failed to parse.
            if (row.signal) signals.push_back(std::move(*row.signal));
            else skipped.push_back("[SignalStore] Skipped signal " + query.getColumn(0).getString() + ": " + row.problem);
        }
    }
    for (const auto& line : skipped) utils::logger::log_line(line);
    return signals;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

// The filter does not look at the present status, so a row that is already executed or failed is
// marked again and gets the new stamp.
void SignalStore::mark_executed(std::string_view signal_id, std::optional<core::DateTime> executed_at) try {
    const std::string stamp = executed_at ? executed_at->isoformat() : now_text(*clock_);
    {
        std::lock_guard guard(lock_);
        SQLite::Database db = open_db(db_path_);
        SQLite::Statement update(db,
                                 "UPDATE signal_store\n"
                                 "SET status = 'executed', executed_at = ?\n"
                                 "WHERE signal_id = ? AND bot_id = ? AND user_id = ?");
        update.bind(1, stamp);
        update.bind(2, std::string(signal_id));
        update.bind(3, bot_id_);
        update.bind(4, user_id_);
        update.exec();
    }
    utils::logger::log_line("[SignalStore] Marked signal " + std::string(signal_id) + " as executed");
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

// The reason is appended to the note, so repeated failures accumulate: the note "gap" with the
// reason "timeout" becomes "gap | Failed: timeout", and a second call adds another part. The time
// goes into executed_at because clear_old_signals() reads that column for failed rows too.
void SignalStore::mark_failed(std::string_view signal_id, std::string_view reason) try {
    const std::string stamp = now_text(*clock_);
    {
        std::lock_guard guard(lock_);
        SQLite::Database db = open_db(db_path_);
        // A NULL note counts as empty, so the reason is never lost.
        SQLite::Statement update(db,
                                 "UPDATE signal_store\n"
                                 "SET status = 'failed', note = COALESCE(note, '') || ' | Failed: ' || ?, "
                                 "executed_at = ?\n"
                                 "WHERE signal_id = ? AND bot_id = ? AND user_id = ?");
        update.bind(1, std::string(reason));
        update.bind(2, stamp);
        update.bind(3, std::string(signal_id));
        update.bind(4, bot_id_);
        update.bind(5, user_id_);
        update.exec();
    }
    utils::logger::log_line("[SignalStore] Marked signal " + std::string(signal_id) + " as failed: " +
                            std::string(reason));
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

// Nothing is logged here, so the lock can simply last until the function returns. A key with no
// matching row deletes nothing and is no error.
void SignalStore::remove_signal(std::string_view signal_id) try {
    std::lock_guard guard(lock_);
    SQLite::Database db = open_db(db_path_);
    SQLite::Statement remove(db, "DELETE FROM signal_store\nWHERE signal_id = ? AND bot_id = ? AND user_id = ?");
    remove.bind(1, std::string(signal_id));
    remove.bind(2, bot_id_);
    remove.bind(3, user_id_);
    remove.exec();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::int64_t SignalStore::clear_old_signals(std::int64_t days) try {
    std::int64_t span = 0;
    // One day is 86,400,000,000 microseconds, so 7 days give 604,800,000,000. Above 106,751,991
    // days the product no longer fits in 64 bits; the check reports this before the signed
    // multiplication could overflow, which would be undefined behaviour.
    if (__builtin_mul_overflow(days, kMicrosPerDay, &span)) throw OverflowError("date value out of range");
    // The cutoff is compared as text. Among UTC texts this follows time even when only one has a
    // fraction: "09:30:00+00:00" sorts before "09:30:00.500000+00:00" because "+" precedes ".".
    const std::string cutoff = (clock_->now().to_utc() - core::Duration(span)).isoformat();
    std::int64_t removed = 0;
    {
        std::lock_guard guard(lock_);
        SQLite::Database db = open_db(db_path_);
        // The comparison is strict, so a row stamped exactly at the cutoff stays. A NULL
        // executed_at never satisfies it, so such a row stays as well.
        SQLite::Statement remove(db,
                                 "DELETE FROM signal_store\n"
                                 "WHERE bot_id = ? AND user_id = ?\n"
                                 "AND (status = 'executed' OR status = 'failed')\n"
                                 "AND executed_at < ?");
        remove.bind(1, bot_id_);
        remove.bind(2, user_id_);
        remove.bind(3, cutoff);
        removed = remove.exec();
    }
    if (removed > 0) {
        utils::logger::log_line(fmt::format("[SignalStore] Cleared {} old signal(s) older than {} days", removed, days));
    }
    return removed;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::int64_t SignalStore::count_queued() try {
    std::lock_guard guard(lock_);
    SQLite::Database db = open_db(db_path_);
    SQLite::Statement query(db,
                            "SELECT COUNT(*) FROM signal_store\n"
                            "WHERE bot_id = ? AND user_id = ? AND status = 'queued'");
    query.bind(1, bot_id_);
    query.bind(2, user_id_);
    // COUNT(*) without grouping yields exactly one row, even for an empty table, so the step
    // result needs no test.
    query.executeStep();
    return query.getColumn(0).getInt64();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

}  // namespace norvik::trader_core::execution::signal_store
