// The store's schema, written down once: the objects and meta keys a current
// store holds, which both the open's check and the making of a new (or
// older) store read, so that an object added to one is in the other.
//
// A store whose schema is current opens without a write, so that it opens
// while another process holds the file's write lock. Any other store is
// brought up to date in one write transaction that makes only what it
// lacks: a table or index that is missing, a meta key that is missing (with
// its first value); nothing already there is rewritten. The stored
// schema_version says which layout made the file (1 so far) and is not what
// decides: stores of version 1 were made before some tables and keys
// existed.

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "norvik/trader_core/portfolio/service_detail.hpp"

namespace norvik::trader_core::portfolio::service::detail {

namespace {

constexpr std::int64_t kSchemaVersion = 1;

// In the order a new store makes them (an index after its table).
constexpr SchemaObject kObjects[] = {
    {"table", "meta", "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value)"},
    {"table", "positions",
     "CREATE TABLE IF NOT EXISTS positions (symbol TEXT PRIMARY KEY, quantity REAL NOT NULL, "
     "avg_cost REAL NOT NULL, last_price REAL, updated_at TEXT)"},
    {"table", "trades",
     "CREATE TABLE IF NOT EXISTS trades (id INTEGER PRIMARY KEY, ts TEXT NOT NULL, symbol TEXT NOT NULL, "
     "side TEXT NOT NULL, quantity REAL NOT NULL, price REAL NOT NULL, cost REAL NOT NULL, "
     "fees REAL NOT NULL, slippage_bps REAL NOT NULL, pnl_realized REAL NOT NULL, source TEXT NOT NULL)"},
    {"table", "cash_events",
     "CREATE TABLE IF NOT EXISTS cash_events (id INTEGER PRIMARY KEY, ts TEXT NOT NULL, kind TEXT NOT NULL, "
     "amount REAL NOT NULL, cash_after REAL NOT NULL)"},
    {"table", "equity_points",
     "CREATE TABLE IF NOT EXISTS equity_points (id INTEGER PRIMARY KEY, ts TEXT NOT NULL, day TEXT NOT NULL, "
     "equity REAL NOT NULL, cash REAL NOT NULL, positions_value REAL NOT NULL)"},
    {"index", "equity_points_day", "CREATE INDEX IF NOT EXISTS equity_points_day ON equity_points(day, id)"},
    {"table", "applied_executions",
     "CREATE TABLE IF NOT EXISTS applied_executions (execution_id TEXT PRIMARY KEY, executed_at TEXT, "
     "executed_at_us INTEGER, trade_id INTEGER NOT NULL)"},
    {"table", "reported_trades",
     "CREATE TABLE IF NOT EXISTS reported_trades (trade_id INTEGER PRIMARY KEY, reported_at TEXT NOT NULL)"},
};

// The first value of a seeded meta key.
enum class Seed {
    initial_cash,    // the options' initial cash
    zero,            // 0.0
    schema_version,  // kSchemaVersion
    // A fresh random id: two stores of one bot must never draw the same one,
    // and Boost's generator draws from the operating system's source.
    store_id,
    // The last trade recorded before the store had an id (0 for a new
    // store): those trades' reports went out without one (Trade::store_id).
    // A store that has its id already and lacks this key is read as 0, and
    // keeps being read so.
    last_trade_id,
};

struct SeededKey {
    const char* key;
    Seed seed;
};

// In this order: the id is drawn before the trades it leaves out are counted,
// in one transaction.
constexpr SeededKey kSeededKeys[] = {
    {"initial_cash", Seed::initial_cash},
    {"cash", Seed::initial_cash},
    {"realized_pnl", Seed::zero},
    {"schema_version", Seed::schema_version},
    {"store_id", Seed::store_id},
    {"store_id_after_trade", Seed::last_trade_id},
};

// `drew_id`: the store's id was drawn in this transaction.
void bind_seed(SQLite::Database& db, SQLite::Statement& put, Seed seed, double initial_cash, bool drew_id) {
    switch (seed) {
        case Seed::initial_cash:
            put.bind(2, initial_cash);
            return;
        case Seed::zero:
            put.bind(2, 0.0);
            return;
        case Seed::schema_version:
            put.bind(2, kSchemaVersion);
            return;
        case Seed::store_id:
            put.bind(2, boost::uuids::to_string(boost::uuids::random_generator()()));
            return;
        case Seed::last_trade_id:
            put.bind(2, drew_id ? db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM trades").getInt64()
                                : std::int64_t{0});
            return;
    }
}

std::set<std::string> meta_keys(SQLite::Database& db) {
    std::set<std::string> keys;
    SQLite::Statement query(db, "SELECT key FROM meta");
    while (query.executeStep()) keys.insert(query.getColumn(0).getString());
    return keys;
}

}  // namespace

std::span<const SchemaObject> schema_objects() { return kObjects; }

std::vector<std::string> seeded_meta_keys() {
    std::vector<std::string> keys;
    for (const SeededKey& seeded : kSeededKeys) keys.emplace_back(seeded.key);
    return keys;
}

bool schema_current(SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::DEFERRED);
    std::set<std::pair<std::string, std::string>> present;
    SQLite::Statement objects(db, "SELECT type, name FROM sqlite_master");
    while (objects.executeStep()) present.emplace(objects.getColumn(0).getString(), objects.getColumn(1).getString());
    for (const SchemaObject& object : kObjects) {
        if (!present.contains({object.type, object.name})) return false;
    }
    const std::set<std::string> keys = meta_keys(db);
    for (const SeededKey& seeded : kSeededKeys) {
        if (!keys.contains(seeded.key)) return false;
    }
    return true;
}

void create_schema(SQLite::Database& db, double initial_cash) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const SchemaObject& object : kObjects) db.exec(object.create);
    const std::set<std::string> keys = meta_keys(db);
    SQLite::Statement put(db, "INSERT INTO meta (key, value) VALUES (?, ?)");
    bool drew_id = false;
    for (const SeededKey& seeded : kSeededKeys) {
        if (keys.contains(seeded.key)) continue;
        put.reset();
        put.bind(1, seeded.key);
        bind_seed(db, put, seeded.seed, initial_cash, drew_id);
        put.exec();
        drew_id = drew_id || seeded.seed == Seed::store_id;
    }
    tx.commit();
}

}  // namespace norvik::trader_core::portfolio::service::detail
