/*
 * Keeps orders, positions and one account row in an SQLite file and turns rows into plain structs
 * and back. An operation opens a connection, prepares its SQL, fills the placeholders with the
 * bind helpers and maps result rows by column position; times come back through parse_ts.
 * Connection, transaction and statements are locals, so leaving by return or exception releases
 * them, and a transaction not yet committed rolls back. The constructor creates the tables that
 * the other methods rely on. Between calls the object carries just the path and the clock.
 */
#include "norvik/data/ledger_store.hpp"

#include <cmath>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/sqlite_errors.hpp"
#include "norvik/utils/currency.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::data::ledger_store {
namespace {

// The wait for a lock belongs to a connection, not to the file, so open() has to pass it each
// time.
constexpr int kBusyTimeoutMs = 5'000;

// The order of these names is a contract: order_from_row reads them by index from 0 and save_order
// binds them from 1. For example, price is read at 7 and bound at 8. Adding or moving a name means
// changing both, and the count of placeholders in save_order.
constexpr const char* kOrderColumns =
    "id, symbol, qty, side, order_type, status, time_in_force, price, filled_avg_price, "
    "filled_qty, commission, slippage_applied, total_cost, created_at, submitted_at, filled_at, "
    "cancelled_at";

// position_from_row reads by this order and the INSERT in update_position binds by it, so the
// three must change together.
constexpr const char* kPositionColumns =
    "symbol, qty, avg_price, market_value, unrealized_pnl, unrealized_pnl_pct, updated_at";

SQLite::Database open(const std::string& path) {
    return SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
}

// The overloads pick the SQLite type from the optional's type. Calling bind with an index alone
// stores NULL, which keeps "absent" distinct from a real zero.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<double>& value) {
    if (value) statement.bind(index, *value);
    else statement.bind(index);
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value) {
    if (value) statement.bind(index, *value);
    else statement.bind(index);
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<core::DateTime>& value) {
    if (value) statement.bind(index, value->isoformat());
    else statement.bind(index);
}

// A string_view need not end in a NUL, so it is copied into a std::string; SQLiteCpp copies that
// text in turn, so the temporary may die before the statement runs.
void bind_text(SQLite::Statement& statement, int index, std::string_view text) {
    statement.bind(index, std::string(text));
}

std::optional<double> optional_real(const SQLite::Column& column) {
    // SQLite converts NULL to 0.0 when asked for a real, so without this test an absent price
    // would read as a price of zero.
    if (column.isNull()) return std::nullopt;
    return column.getDouble();
}

std::optional<std::int64_t> optional_integer(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getInt64();
}

std::optional<core::DateTime> optional_time(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    // Empty text also comes back as none, because parse_ts treats it like a missing value.
    return parse_ts(column.getString());
}

core::DateTime required_time(const SQLite::Column& column) {
    auto parsed = optional_time(column);
    // A NOT NULL column holding empty text: nothing to read back.
    if (!parsed) throw ValueError("Invalid isoformat string: ''");
    return *parsed;
}

// Expects a statement already stepped onto a row of kOrderColumns, and does not step it itself;
// the caller's loop or single step moves the cursor.
Order order_from_row(SQLite::Statement& row) {
    Order order;
    order.id = row.getColumn(0).getString();
    order.symbol = row.getColumn(1).getString();
    order.qty = row.getColumn(2).getInt64();
    order.side = row.getColumn(3).getString();
    order.order_type = row.getColumn(4).getString();
    order.status = row.getColumn(5).getString();
    order.time_in_force = row.getColumn(6).getString();
    order.price = optional_real(row.getColumn(7));
    order.filled_avg_price = optional_real(row.getColumn(8));
    order.filled_qty = optional_integer(row.getColumn(9));
    // save_order writes NULL when no commission was given, and the column's default does not
    // replace an explicit NULL, so the fallback to 0.0 happens here.
    order.commission = optional_real(row.getColumn(10)).value_or(0.0);
    order.slippage_applied = optional_real(row.getColumn(11)).value_or(0.0);
    order.total_cost = optional_real(row.getColumn(12));
    order.created_at = required_time(row.getColumn(13));
    order.submitted_at = optional_time(row.getColumn(14));
    order.filled_at = optional_time(row.getColumn(15));
    order.cancelled_at = optional_time(row.getColumn(16));
    return order;
}

Position position_from_row(SQLite::Statement& row) {
    Position position;
    position.symbol = row.getColumn(0).getString();
    position.qty = row.getColumn(1).getInt64();
    position.avg_price = row.getColumn(2).getDouble();
    position.market_value = optional_real(row.getColumn(3));
    position.unrealized_pnl = optional_real(row.getColumn(4));
    position.unrealized_pnl_pct = optional_real(row.getColumn(5));
    position.updated_at = required_time(row.getColumn(6));
    return position;
}

// Works on the caller's connection, so that update_balance sees the row inside its own write
// transaction; get_account uses it without one.
std::optional<Account> read_account(SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT balance, equity, buying_power, updated_at FROM account WHERE id = 1");
    if (!query.executeStep()) return std::nullopt;
    Account account;
    account.balance = query.getColumn(0).getDouble();
    account.equity = query.getColumn(1).getDouble();
    account.buying_power = query.getColumn(2).getDouble();
    account.updated_at = required_time(query.getColumn(3));
    return account;
}

// Writes the account row inside the caller's transaction.
void write_account(SQLite::Database& db, double balance, double equity, double buying_power,
                   const std::string& stamp) {
    const double stored_balance = utils::currency::format_pkr(balance);
    const double stored_equity = utils::currency::format_pkr(equity);
    const double stored_buying_power = utils::currency::format_pkr(buying_power);
    SQLite::Statement exists(db, "SELECT id FROM account WHERE id = 1");
    const bool found = exists.executeStep();
    // Both texts list their placeholders in the same order and write the id as a literal, so one
    // set of four binds serves either. The lookup before it is reliable only while the caller
    // holds the write lock.
    SQLite::Statement write(db, found ? "UPDATE account SET balance = ?, equity = ?, buying_power = ?, "
                                        "updated_at = ? WHERE id = 1"
                                      : "INSERT INTO account (id, balance, equity, buying_power, updated_at"
                                        ") VALUES (1, ?, ?, ?, ?)");
    write.bind(1, stored_balance);
    write.bind(2, stored_equity);
    write.bind(3, stored_buying_power);
    write.bind(4, stamp);
    write.exec();
}

}  // namespace

std::optional<core::DateTime> parse_ts(std::optional<std::string_view> value) {
    if (!value || value->empty()) return std::nullopt;
    const core::DateTime parsed = core::DateTime::from_iso(*value);
    // Attaching the zone keeps the clock reading, while to_utc shifts it: "2024-01-02T10:00:00"
    // becomes 10:00 UTC, but "2024-01-02T10:00:00+05:00" becomes 05:00 UTC.
    if (parsed.is_naive()) return parsed.with_zone(core::TimeZone::utc());
    return parsed.to_utc();
}

LedgerStore::LedgerStore(std::string db_path, std::shared_ptr<core::Clock> clock) try
    : db_path_(std::move(db_path)), clock_(clock ? std::move(clock) : core::default_clock()) {
    // Each table statement takes effect on its own, so a failure keeps the
    // tables made before it.
    SQLite::Database db = open(db_path_);
    // IF NOT EXISTS skips a table that is already there, whatever its columns, so a column added
    // to this text does not reach existing files.
    db.exec(
        "CREATE TABLE IF NOT EXISTS orders (\n"
        "    id TEXT PRIMARY KEY,\n"
        "    symbol TEXT NOT NULL,\n"
        "    qty INTEGER NOT NULL,\n"
        "    side TEXT NOT NULL,\n"
        "    order_type TEXT NOT NULL,\n"
        "    status TEXT NOT NULL,\n"
        "    time_in_force TEXT NOT NULL,\n"
        "    price REAL,\n"
        "    filled_avg_price REAL,\n"
        "    filled_qty INTEGER,\n"
        "    commission REAL DEFAULT 0.0,\n"
        "    slippage_applied REAL DEFAULT 0.0,\n"
        "    total_cost REAL,\n"
        "    created_at TEXT NOT NULL,\n"
        "    submitted_at TEXT,\n"
        "    filled_at TEXT,\n"
        "    cancelled_at TEXT\n"
        ")");
    // The text primary key leaves SQLite's hidden rowid in place, and get_positions sorts by it;
    // making this a WITHOUT ROWID table would break that query.
    db.exec(
        "CREATE TABLE IF NOT EXISTS positions (\n"
        "    symbol TEXT PRIMARY KEY,\n"
        "    qty INTEGER NOT NULL,\n"
        "    avg_price REAL NOT NULL,\n"
        "    market_value REAL,\n"
        "    unrealized_pnl REAL,\n"
        "    unrealized_pnl_pct REAL,\n"
        "    updated_at TEXT NOT NULL\n"
        ")");
    // The CHECK together with the primary key limits the table to a single row, which is why the
    // account queries can use the literal id 1.
    db.exec(
        "CREATE TABLE IF NOT EXISTS account (\n"
        "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
        "    balance REAL NOT NULL,\n"
        "    equity REAL NOT NULL,\n"
        "    buying_power REAL NOT NULL,\n"
        "    updated_at TEXT NOT NULL\n"
        ")");
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void LedgerStore::clear_all() try {
    SQLite::Database db = open(db_path_);
    // Both deletes commit together: if the second fails, the destructor rolls back the first, so
    // orders are not cleared while positions remain.
    SQLite::Transaction transaction(db);
    db.exec("DELETE FROM orders");
    db.exec("DELETE FROM positions");
    transaction.commit();
} catch (const SQLite::Exception& e) {
    // In a function try block the locals are destroyed before the handler runs, so the rollback
    // and the closing of the connection have already happened here. The methods that return a
    // value rely on this call throwing, since their handlers return nothing.
    core::raise_database_error(e);
}

void LedgerStore::save_order(const OrderInput& order) try {
    SQLite::Database db = open(db_path_);
    SQLite::Transaction transaction(db);
    // REPLACE removes the old row and inserts a new one rather than merging, so an optional left
    // empty in the input wipes the value stored earlier. Use update_order_status to change a few
    // columns.
    SQLite::Statement insert(db, std::string("INSERT OR REPLACE INTO orders (") + kOrderColumns +
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bind_text(insert, 1, order.id);
    bind_text(insert, 2, order.symbol);
    insert.bind(3, order.qty);
    bind_text(insert, 4, utils::enums::value(order.side));
    bind_text(insert, 5, utils::enums::value(order.order_type));
    bind_text(insert, 6, utils::enums::value(order.status));
    bind_text(insert, 7, utils::enums::value(order.time_in_force));
    bind_optional(insert, 8, order.price);
    bind_optional(insert, 9, order.filled_avg_price);
    bind_optional(insert, 10, order.filled_qty);
    bind_optional(insert, 11, order.commission);
    bind_optional(insert, 12, order.slippage_applied);
    bind_optional(insert, 13, order.total_cost);
    insert.bind(14, order.created_at.isoformat());
    bind_optional(insert, 15, order.submitted_at);
    bind_optional(insert, 16, order.filled_at);
    bind_optional(insert, 17, order.cancelled_at);
    insert.exec();
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::vector<Order> LedgerStore::get_orders(std::optional<utils::enums::OrderStatus> status,
                                           std::optional<std::string_view> symbol) try {
    // The always-true condition lets each filter be appended with AND, whether or not another came
    // before it.
    std::string sql = std::string("SELECT ") + kOrderColumns + " FROM orders WHERE 1=1";
    const bool by_symbol = symbol && !symbol->empty();
    if (status) sql += " AND status = ?";
    if (by_symbol) sql += " AND upper(symbol) = ?";  // SQLite's upper() is ASCII-only
    // This compares the stored text, not the instant. Rows written with one offset and format come
    // out in time order; with mixed offsets the written digits decide, so
    // "2024-01-02T09:00:00+05:00" ranks ahead of "2024-01-02T06:00:00+00:00".
    sql += " ORDER BY created_at DESC";

    SQLite::Database db = open(db_path_);
    SQLite::Statement query(db, sql);
    // Placeholders are numbered in the order the clauses were appended, so the binds must repeat
    // the same tests in the same order. The symbol is parameter 2 when a status is given and
    // parameter 1 when it is not.
    int index = 1;
    if (status) bind_text(query, index++, utils::enums::value(*status));
    if (by_symbol) query.bind(index++, core::ascii_upper(*symbol));
    std::vector<Order> orders;
    while (query.executeStep()) orders.push_back(order_from_row(query));
    return orders;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::optional<Order> LedgerStore::get_order_by_id(std::string_view order_id) try {
    SQLite::Database db = open(db_path_);
    SQLite::Statement query(db, std::string("SELECT ") + kOrderColumns + " FROM orders WHERE id = ?");
    bind_text(query, 1, order_id);
    // The id is the primary key, so at most one row can match and a single step is enough.
    if (!query.executeStep()) return std::nullopt;
    return order_from_row(query);
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void LedgerStore::update_order_status(std::string_view order_id, utils::enums::OrderStatus status,
                                      const StatusUpdate& update) try {
    // Checked before the database is opened, so a rejected call takes no lock. SQLite would turn a
    // bound NaN into NULL, silently erasing the stored price.
    if (update.filled_avg_price && !std::isfinite(*update.filled_avg_price)) {
        throw ValueError("filled_avg_price must be a finite number");
    }
    // Only the given columns enter the SET list. With just filled_qty given, the text is "SET
    // status = ?, filled_qty = ? WHERE id = ?" and the binds use 1, 2 and 3; the tests below must
    // keep the order used here.
    std::string sql = "UPDATE orders SET status = ?";
    if (update.filled_avg_price) sql += ", filled_avg_price = ?";
    if (update.filled_qty) sql += ", filled_qty = ?";
    if (update.filled_at) sql += ", filled_at = ?";
    if (update.cancelled_at) sql += ", cancelled_at = ?";
    sql += " WHERE id = ?";

    SQLite::Database db = open(db_path_);
    SQLite::Transaction transaction(db);
    SQLite::Statement statement(db, sql);
    int index = 1;
    bind_text(statement, index++, utils::enums::value(status));
    if (update.filled_avg_price) statement.bind(index++, *update.filled_avg_price);
    if (update.filled_qty) statement.bind(index++, *update.filled_qty);
    if (update.filled_at) statement.bind(index++, update.filled_at->isoformat());
    if (update.cancelled_at) statement.bind(index++, update.cancelled_at->isoformat());
    bind_text(statement, index, order_id);
    statement.exec();
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::vector<Position> LedgerStore::get_positions() try {
    SQLite::Database db = open(db_path_);
    // An UPDATE leaves the rowid alone, so a position keeps its place when it changes; one deleted
    // and added again gets a new rowid.
    SQLite::Statement query(db, std::string("SELECT ") + kPositionColumns + " FROM positions ORDER BY rowid");
    std::vector<Position> positions;
    while (query.executeStep()) positions.push_back(position_from_row(query));
    return positions;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::optional<Position> LedgerStore::get_position(std::string_view symbol) try {
    const std::string wanted = core::ascii_upper(symbol);
    for (auto& position : get_positions()) {
        // Both sides are upper-cased, so a row stored in another letter case is found too. The
        // list is a temporary owned by this loop, so the match can be moved out instead of copied.
        if (core::ascii_upper(position.symbol) == wanted) return std::move(position);
    }
    return std::nullopt;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void LedgerStore::update_position(std::string_view symbol, std::int64_t qty, double price,
                                  const PositionValuation& valuation) try {
    const std::string key = core::ascii_upper(symbol);
    SQLite::Database db = open(db_path_);
    // Takes the write lock before the lookup, so its answer still holds when the row is written.
    // With a deferred transaction two callers could both find no row and both try to insert.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement exists(db, "SELECT qty FROM positions WHERE symbol = ?");
    exists.bind(1, key);
    const bool found = exists.executeStep();
    // Read once the lock is held, so time spent waiting for another writer does not make the stamp
    // old.
    const std::string stamp = clock_->now().to_utc().isoformat();
    if (found) {
        // An UPDATE rather than a REPLACE, because replacing would give the row a new rowid. The
        // key is the last parameter here but the first in the INSERT below.
        SQLite::Statement update(db,
                                 "UPDATE positions SET qty = ?, avg_price = ?, market_value = ?, "
                                 "unrealized_pnl = ?, unrealized_pnl_pct = ?, updated_at = ? WHERE symbol = ?");
        update.bind(1, qty);
        update.bind(2, price);
        bind_optional(update, 3, valuation.market_value);
        bind_optional(update, 4, valuation.unrealized_pnl);
        bind_optional(update, 5, valuation.unrealized_pnl_pct);
        update.bind(6, stamp);
        update.bind(7, key);
        update.exec();
    } else {
        SQLite::Statement insert(db, std::string("INSERT INTO positions (") + kPositionColumns +
                                         ") VALUES (?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, key);
        insert.bind(2, qty);
        insert.bind(3, price);
        bind_optional(insert, 4, valuation.market_value);
        bind_optional(insert, 5, valuation.unrealized_pnl);
        bind_optional(insert, 6, valuation.unrealized_pnl_pct);
        insert.bind(7, stamp);
        insert.exec();
    }
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void LedgerStore::delete_position(std::string_view symbol) try {
    SQLite::Database db = open(db_path_);
    SQLite::Transaction transaction(db);
    SQLite::Statement remove(db, "DELETE FROM positions WHERE symbol = ?");
    // The column is compared exactly, so this relies on update_position having stored the symbol
    // upper-cased.
    remove.bind(1, core::ascii_upper(symbol));
    remove.exec();
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void LedgerStore::update_balance(double balance) try {
    SQLite::Database db = open(db_path_);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The read has to follow the IMMEDIATE begin; otherwise another caller's equity could be
    // stored in between and then overwritten with the older figure.
    const std::optional<Account> current = read_account(db);
    const std::string stamp = clock_->now().to_utc().isoformat();
    // With 1000, 1500 and 800 stored as balance, equity and buying power, a call with 900 passes
    // on 900, 1500 and 800; with no row it passes 900 three times.
    if (current) write_account(db, balance, current->equity, current->buying_power, stamp);
    else write_account(db, balance, balance, balance, stamp);
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void LedgerStore::update_account(double balance, double equity, double buying_power) try {
    SQLite::Database db = open(db_path_);
    // write_account looks for the row before choosing INSERT or UPDATE, so the write lock must
    // already be held.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    write_account(db, balance, equity, buying_power, clock_->now().to_utc().isoformat());
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::optional<Account> LedgerStore::get_account() try {
    SQLite::Database db = open(db_path_);
    // One SELECT sees a consistent state by itself, so no explicit transaction is opened; none
    // means the row has not been written yet.
    return read_account(db);
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

}  // namespace norvik::data::ledger_store
