/*
 * Keeps orders in an SQLite table until a later market open and hands them out once they are due.
 * enqueue_order asks the exchange clock for the next open and stores it beside the order's JSON
 * text; dequeue_orders first asks whether the market is open, then selects and marks the due rows.
 * Operations on the table open their own Connection, so instances on one path share only the file,
 * while the mutex orders the threads of one instance. Function-level handlers turn SQLite failures
 * into the project's database error.
 */
#include "norvik/data/deferred_orders.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "norvik/core/sqlite_errors.hpp"
#include "norvik/utils/logger.hpp"
#include "norvik/utils/session_clock.hpp"
#include "norvik/utils/session_clock_service.hpp"

namespace norvik::data::deferred_orders {
namespace {

// How long one statement waits for a lock another connection holds. Longer
// than SQLite's usual 5 s: on a busy disk one commit's fsync can stall for
// seconds, and every waiter behind it must outlast that.
constexpr std::chrono::milliseconds kBusyBound{30'000};
// Pause between two tries for a held lock, drawn anew each time.
constexpr std::chrono::microseconds kBusyPauseMin{200};
constexpr std::chrono::microseconds kBusyPauseMax{2'000};
// Ids per "IN (...)" list: well below SQLite's bound-parameter limit.
constexpr std::size_t kIdsPerStatement = 500;

// The connection of one call. A statement that finds the file locked tries
// again after a short random pause until the bound has passed. SQLite's own
// busy time-out backs off to 100 ms pauses: under steady contention its
// waiters lose every race to connections that try more often, and one can
// starve past the bound while the others progress. Equal short pauses give
// every waiter the same chance at each free moment of the lock.
class Connection {
public:
    explicit Connection(const std::string& path)
        : jitter_(std::random_device{}()), db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        // SQLite keeps the raw `this` pointer for as long as db_ is open and passes it back to
        // on_busy.
        sqlite3_busy_handler(db_.getHandle(), &Connection::on_busy, this);
    }
    // A copy would leave SQLite calling on_busy with the address of another object, so a
    // Connection has to stay where it was built.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SQLite::Database& db() noexcept { return db_; }

private:
    // SQLite passes in `tries` the number of earlier calls for the same wait. Returning 0 gives up
    // and lets the statement fail as busy; any other value makes it try again.
    static int on_busy(void* self, int tries) {
        auto& conn = *static_cast<Connection*>(self);
        const auto now = std::chrono::steady_clock::now();
        // A count of zero marks a new wait, so the bound runs afresh for it instead of from an
        // earlier wait on this connection.
        if (tries == 0) conn.wait_start_ = now;
        // Checked before sleeping, so a wait that stands at 29.999 s still gets one more pause and
        // one more try.
        if (now - conn.wait_start_ >= kBusyBound) return 0;
        std::uniform_int_distribution<std::int64_t> pause(kBusyPauseMin.count(), kBusyPauseMax.count());
        std::this_thread::sleep_for(std::chrono::microseconds(pause(conn.jitter_)));
        return 1;
    }

    std::chrono::steady_clock::time_point wait_start_{};
    std::minstd_rand jitter_;
    SQLite::Database db_;  // last: closed while the wait state still exists
};

// An empty bot id selects all bots, as an absent one does. The queries ask this twice, once to add
// the placeholder and once to bind it, and the two answers must agree.
bool selects_one_bot(const std::optional<std::string>& bot_id) { return bot_id && !bot_id->empty(); }

// NULL stays JSON null instead of turning into empty text, so an order stored without a bot
// remains distinct from one stored with an empty bot id.
core::json::Json text_or_null(const SQLite::Column& column) {
    if (column.isNull()) return nullptr;
    return column.getString();
}

// The stored order text read back; none when it is not a JSON object.
std::optional<core::json::Json> read_order_text(const std::string& text) {
    auto parsed = core::json::try_parse(text);
    // Valid JSON such as an array or a number is refused too, because the callers go on to assign
    // named keys to the result.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

// Sets `status` on the rows of `ids`, one "IN (?,?,...)" statement per batch.
void set_status(SQLite::Database& db, const std::vector<std::string>& ids, std::string_view status) {
    // With 1200 ids the batches hold 500, 500 and 200. An empty list runs no statement, so an
    // empty "IN ()" is not built. Several batches take effect as one only inside the caller's
    // transaction.
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const std::size_t count = std::min(kIdsPerStatement, ids.size() - start);
        // `status` becomes part of the statement text, so it must be a plain word such as
        // "processing"; the ids go through bound parameters.
        std::string sql = "UPDATE deferred_orders\nSET status = '" + std::string(status) + "'\nWHERE order_id IN (";
        for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
        SQLite::Statement update(db, sql);
        // SQLite numbers parameters from 1 within each statement, while `start` shifts into the
        // whole list: in the second batch parameter 1 takes ids[500].
        for (std::size_t i = 0; i < count; ++i) update.bind(static_cast<int>(i + 1), ids[start + i]);
        update.exec();
    }
}

std::shared_ptr<spdlog::logger> module_logger() {
    // Never destroyed (see get_logger()).
    static const auto* const logger =
        new std::shared_ptr<spdlog::logger>(utils::logger::get_logger("norvik.data.deferred_orders"));
    return *logger;
}

}  // namespace

ExchangeClock::~ExchangeClock() = default;

core::DateTime PsxExchangeClock::next_market_open(const core::DateTime& now) {
    return utils::session_clock::PSXSessionClock::get_next_market_open(now);
}

bool PsxExchangeClock::service_market_open() {
    return utils::session_clock_service::get_session_clock_service().is_market_open();
}

bool PsxExchangeClock::trading_hours_open(const core::DateTime& now) {
    return utils::session_clock::PSXSessionClock::is_market_open(now);
}

// The try also covers the member initialisers. Its handler runs after the body's locals are gone,
// so an unfinished transaction has been rolled back before the error is converted.
DeferredOrders::DeferredOrders(std::string db_path, std::shared_ptr<ExchangeClock> exchange,
                               std::shared_ptr<core::Clock> clock) try
    : db_path_(std::move(db_path)),
      exchange_(exchange ? std::move(exchange) : std::make_shared<PsxExchangeClock>()),
      clock_(clock ? std::move(clock) : core::default_clock()) {
    Connection conn(db_path_);
    SQLite::Database& db = conn.db();
    // Takes the write lock before the schema is examined, so two processes starting on a new file
    // set it up one after the other.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // A table that already exists is left exactly as it is, so a column added to this text would
    // not reach existing files.
    db.exec(
        "CREATE TABLE IF NOT EXISTS deferred_orders (\n"
        "    order_id TEXT PRIMARY KEY,\n"
        "    order_data TEXT NOT NULL,\n"
        "    queued_at TEXT NOT NULL,\n"
        "    execute_at TEXT,\n"
        "    status TEXT DEFAULT 'queued',\n"
        "    bot_id TEXT,\n"
        "    FOREIGN KEY (order_id) REFERENCES orders(id)\n"
        ")");
    db.exec("CREATE INDEX IF NOT EXISTS idx_queue_status ON deferred_orders(status)");
    db.exec("CREATE INDEX IF NOT EXISTS idx_queue_execute_at ON deferred_orders(execute_at)");
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void DeferredOrders::enqueue_order(const DeferredOrder& order, const std::optional<std::string>& bot_id) try {
    std::lock_guard guard(lock_);
    // The exchange clock is asked while the non-recursive mutex is held, so an implementation must
    // not call back into this queue.
    const core::DateTime open = exchange_->next_market_open(clock_->now());

    core::json::Json text = core::json::Json::object();
    text["id"] = order.id;
    text["symbol"] = order.symbol;
    text["qty"] = order.qty;
    text["side"] = utils::enums::value(order.side);
    text["order_type"] = utils::enums::value(order.order_type);
    text["price"] = order.price ? core::json::Json(*order.price) : core::json::Json(nullptr);
    text["time_in_force"] = utils::enums::value(order.time_in_force);

    // The order text is complete before the connection opens, which keeps the time under the write
    // lock short.
    Connection conn(db_path_);
    SQLite::Database& db = conn.db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(db,
                             "INSERT OR REPLACE INTO deferred_orders\n"
                             "(order_id, order_data, queued_at, execute_at, status, bot_id)\n"
                             "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, order.id);
    insert.bind(2, core::json::dump_line(text));
    insert.bind(3, clock_->now().to_utc().isoformat());
    // Both times are written as UTC text in one format because the queries sort and compare them
    // as strings; a local offset here would break that order.
    insert.bind(4, open.to_utc().isoformat());
    insert.bind(5, "queued");
    // A bot id that is present but empty is stored as empty text; only an absent one becomes NULL.
    if (bot_id) insert.bind(6, *bot_id);
    else insert.bind(6);
    insert.exec();
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

// Takes no lock itself: the overload it calls locks the same non-recursive mutex, and holding it
// here as well would deadlock.
void DeferredOrders::enqueue_order(const ledger_store::OrderInput& order, const std::optional<std::string>& bot_id) {
    enqueue_order(DeferredOrder{.id = order.id,
                                .symbol = order.symbol,
                                .qty = order.qty,
                                .side = order.side,
                                .order_type = order.order_type,
                                .price = order.price,
                                .time_in_force = order.time_in_force},
                  bot_id);
}

std::vector<QueuedOrder> DeferredOrders::get_queued_orders(const std::optional<std::string>& bot_id) try {
    std::vector<QueuedOrder> orders;
    // Ids are gathered here and logged after the inner block, when the mutex and connection have
    // been released, so logging holds up no other caller.
    std::vector<std::string> unreadable;
    {
        std::lock_guard guard(lock_);
        Connection conn(db_path_);
        SQLite::Database& db = conn.db();
        std::string sql =
            "SELECT order_id, order_data, queued_at, execute_at, bot_id\n"
            "FROM deferred_orders\n"
            "WHERE status = 'queued'";
        if (selects_one_bot(bot_id)) sql += " AND bot_id = ?";
        sql += " ORDER BY execute_at ASC";
        SQLite::Statement query(db, sql);
        if (selects_one_bot(bot_id)) query.bind(1, *bot_id);
        while (query.executeStep()) {
            auto order = read_order_text(query.getColumn(1).getString());
            if (!order) {
                unreadable.push_back(query.getColumn(0).getString());
                continue;
            }
            (*order)["queued_at"] = text_or_null(query.getColumn(2));
            (*order)["execute_at"] = text_or_null(query.getColumn(3));
            (*order)["bot_id"] = text_or_null(query.getColumn(4));
            orders.push_back(std::move(*order));
        }
    }
    for (const auto& id : unreadable) {
        module_logger()->error("Deferred order '{}' has a stored order text that is not a JSON object; left out", id);
    }
    return orders;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void DeferredOrders::remove_queued_order(std::string_view order_id) try {
    std::lock_guard guard(lock_);
    Connection conn(db_path_);
    SQLite::Database& db = conn.db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // An id without a row matches nothing and the call still succeeds.
    SQLite::Statement remove(db, "DELETE FROM deferred_orders\nWHERE order_id = ?");
    remove.bind(1, std::string(order_id));
    remove.exec();
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

void DeferredOrders::mark_executed(std::string_view order_id) try {
    std::lock_guard guard(lock_);
    Connection conn(db_path_);
    SQLite::Database& db = conn.db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // The previous status is not checked: a row that is still "queued" will no longer be released
    // after this, and an unknown id changes nothing.
    SQLite::Statement update(db, "UPDATE deferred_orders\nSET status = 'executed'\nWHERE order_id = ?");
    update.bind(1, std::string(order_id));
    update.exec();
    transaction.commit();
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

std::vector<QueuedOrder> DeferredOrders::dequeue_orders(const std::optional<std::string>& bot_id) try {
    // The market is asked before the mutex is taken, so a slow answer does not block other threads
    // using this queue.
    bool open = false;
    try {
        open = exchange_->service_market_open();
    } catch (const std::exception&) {
        // The service is only the first opinion: its failure is dropped and
        // the trading-hours rule decides (whose own failure propagates).
        open = exchange_->trading_hours_open(clock_->now());
    }
    if (!open) return {};

    std::vector<QueuedOrder> released;
    std::vector<std::string> failed;
    {
        std::lock_guard guard(lock_);
        // Read once, after any wait for the mutex, so that one instant decides for all rows.
        const std::string now = clock_->now().to_utc().isoformat();
        Connection conn(db_path_);
        SQLite::Database& db = conn.db();
        // Selecting and marking form one write transaction, so no other
        // connection can release the same rows in between.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // A row whose execute_at is NULL fails this comparison and stays "queued".
        std::string sql =
            "SELECT order_id, order_data, queued_at, bot_id\n"
            "FROM deferred_orders\n"
            "WHERE status = 'queued' AND execute_at <= ?";
        if (selects_one_bot(bot_id)) sql += " AND bot_id = ?";
        sql += " ORDER BY queued_at ASC";
        SQLite::Statement query(db, sql);
        // The comparison is between strings: a release time ending in "04:30:00+00:00" is due at
        // exactly that text, and also at "04:30:00.5+00:00", since "+" sorts before ".".
        query.bind(1, now);
        if (selects_one_bot(bot_id)) query.bind(2, *bot_id);
        std::vector<std::string> released_ids;
        while (query.executeStep()) {
            std::string id = query.getColumn(0).getString();
            auto order = read_order_text(query.getColumn(1).getString());
            if (!order) {
                failed.push_back(std::move(id));
                continue;
            }
            (*order)["queued_at"] = text_or_null(query.getColumn(2));
            (*order)["bot_id"] = text_or_null(query.getColumn(3));
            released.push_back(std::move(*order));
            released_ids.push_back(std::move(id));
        }
        // Ends the read before the same connection updates the rows it selected.
        query.reset();
        set_status(db, released_ids, "processing");
        set_status(db, failed, "failed");
        // If the commit fails, the exception discards the collected orders and the rows stay
        // "queued" for a later call. Once it succeeds, this method does not select them again,
        // even if the caller stops before handling them.
        transaction.commit();
    }
    for (const auto& id : failed) {
        module_logger()->error("Deferred order '{}' has a stored order text that is not a JSON object; marked failed",
                               id);
    }
    return released;
} catch (const SQLite::Exception& e) {
    core::raise_database_error(e);
}

}  // namespace norvik::data::deferred_orders
