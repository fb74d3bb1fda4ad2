// The database access layer of norvik.trader_core.data.sources: connection
// settings, the process-wide pool, the commit/rollback scope and result sets,
// over libpq.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "norvik/core/ascii.hpp"
#include "norvik/trader_core/data/sources.hpp"

namespace norvik::trader_core::data::sources::detail {

namespace {

// Runs statements over libpq on connections that are kept and reused between calls.
// with_connection borrows a handle, passes it to the caller's body through a Connection, then
// commits or rolls back, and a guard returns the handle. Execution starts the transaction lazily,
// so a scope that runs no statement sends neither BEGIN nor COMMIT. Rows come back in a ResultSet
// that owns the libpq result and can outlive the scope. The pool's counters, idle list and
// settings are shared between threads under one mutex, and a generation number separates handles
// opened before a reset from later ones.
constexpr std::size_t kMaxConnections = 5;
constexpr const char* kConnectTimeoutSeconds = "10";
constexpr const char* kServerOptions = "-c statement_timeout=30000";

// A set variable counts even when empty; only an unset one falls through.
std::string env_setting(const char* first, const char* second, const char* fallback) {
    // The first name wins whenever it is set: with DB_NAME unset and POSTGRES_DB set to "", the
    // result is "" and not the fallback. The text is copied into the returned string, so later
    // changes to the environment do not affect it.
    if (const char* v = std::getenv(first)) return v;
    if (second != nullptr) {
        if (const char* v = std::getenv(second)) return v;
    }
    return fallback;
}

struct Settings {
    std::string host, port, dbname, user, password;
};

Settings read_settings() {
    return Settings{
        .host = env_setting("DB_HOST", nullptr, "localhost"),
        .port = env_setting("DB_PORT", nullptr, "5432"),
        .dbname = env_setting("DB_NAME", "POSTGRES_DB", "norvik"),
        .user = env_setting("DB_USER", "POSTGRES_USER", "norvik"),
        .password = env_setting("DB_PASSWORD", "POSTGRES_PASSWORD", ""),
    };
}

std::string dsn_value(std::string_view value) {
    // An empty value must be quoted, or the keyword would have nothing after its equals sign. A
    // plain word such as localhost passes through bare, while a'b becomes 'a\'b'.
    const bool quote = value.empty() || value.find_first_of(" '\\") != std::string_view::npos;
    if (!quote) return std::string(value);
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string trim_message(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// Only the two-character class decides, so 57014 (a cancelled statement) is operational while
// 42P01 (an unknown table) is not. An empty code, as left by a failure without a server report,
// gives false and leaves the decision to the connection status.
bool is_operational_state(std::string_view sqlstate) {
    // Connection exceptions, resource shortages, limits, server state,
    // operator intervention (cancellation, shutdown) and system errors.
    static constexpr std::string_view kClasses[] = {"08", "53", "54", "55", "57", "58"};
    if (sqlstate.size() < 2) return false;
    for (auto cls : kClasses) {
        if (sqlstate.substr(0, 2) == cls) return true;
    }
    return false;
}

// Takes ownership of the result, which may be null, and ends by throwing. Callers must not touch
// or clear the result afterwards.
[[noreturn]] void throw_failure(PGconn* conn, PGresult* result) {
    std::string message;
    std::string sqlstate;
    if (result != nullptr) {
        // Message and code are copied into strings before PQclear, because the pointers libpq
        // returns point into the result.
        message = PQresultErrorMessage(result);
        if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = state;
        PQclear(result);
    }
    // Without a result, or with one that carries no text, the connection's own last error is used
    // instead.
    if (message.empty()) message = PQerrorMessage(conn);
    message = trim_message(std::move(message));
    if (message.empty()) message = "database operation failed";
    // A lost connection often has no SQLSTATE, so the connection status is tested as well as the
    // code.
    if (PQstatus(conn) == CONNECTION_BAD || is_operational_state(sqlstate)) {
        throw OperationalError(message, sqlstate);
    }
    throw DatabaseError(message, sqlstate);
}

// Runs a statement without parameters whose result carries no rows.
void run_command(PGconn* conn, const char* sql) {
    PGresult* result = PQexec(conn, sql);
    // A null result means libpq could not produce one at all; throw_failure accepts it and reads
    // the error from the connection.
    if (result == nullptr || PQresultStatus(result) != PGRES_COMMAND_OK) throw_failure(conn, result);
    PQclear(result);
}

// Server notices (a ROLLBACK outside a transaction, a FATAL message read while
// idle) would otherwise go to standard error.
void drop_notice(void*, const char*) {}

}  // namespace

// Sole owner of one libpq connection: destroying the handle closes it. The generation records
// which life of the pool opened it, so that give_back can recognise a handle that predates a
// reset.
struct Connection::Handle {
    PGconn* conn = nullptr;
    std::uint64_t generation = 0;

    Handle(PGconn* c, std::uint64_t gen) noexcept : conn(c), generation(gen) {}
    ~Handle() {
        if (conn != nullptr) PQfinish(conn);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

namespace {

using HandlePtr = std::unique_ptr<Connection::Handle>;

HandlePtr open_handle(const std::vector<std::pair<std::string, std::string>>& keywords, std::uint64_t generation) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : keywords) {
        // These pointers refer to the strings in the caller's list, which has to stay alive and
        // unchanged until the connect call returns.
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    // libpq finds the end of both arrays by the null keyword.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 0 turns off expansion of dbname, so a database name that looks like a connection
    // string is still taken as a plain name.
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn == nullptr) throw OperationalError("out of memory while connecting to the database");
    // Ownership is taken before the status check because libpq returns an object for a failed
    // attempt too, and that object must also be finished.
    auto handle = std::make_unique<Connection::Handle>(conn, generation);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = trim_message(PQerrorMessage(conn));
        throw OperationalError(message.empty() ? "could not connect to the database" : message);
    }
    PQsetNoticeProcessor(conn, drop_notice, nullptr);
    // Runs before any BEGIN and therefore takes effect on its own. Set inside a transaction, it
    // would be undone by that transaction's rollback, and the reused connection would lose the
    // date format.
    run_command(conn, "SET DateStyle TO ISO");
    return handle;
}

// An idle pooled connection is usable when the server has not closed it
// meanwhile (a restart, an administrator's termination): reading what is
// pending finds the end of the stream. Two reads, because the first may
// return the server's farewell message before the end is seen.
bool usable(PGconn* conn) {
    for (int i = 0; i < 2; ++i) {
        if (PQstatus(conn) != CONNECTION_OK) return false;
        if (PQconsumeInput(conn) == 0) return false;
    }
    // The transaction state must be idle too, since execute sends BEGIN only from that state; a
    // leftover transaction would otherwise absorb the next borrower's statements.
    return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

class Pool {
public:
    // Prefers an idle connection, taking the most recently returned first, and opens a new one
    // only when none is usable. The caller must hand the handle to give_back, which lowers the
    // count raised here.
    HandlePtr borrow() {
        std::unique_lock lock(mutex_);
        if (!created_) {
            // Opening the minimum connection under the lock keeps concurrent
            // first calls from each creating a pool.
            auto keywords = detail::connection_keywords();
            // If this throws, no member has been changed yet, so the pool still counts as not
            // created and the next call reads the settings afresh.
            auto handle = open_handle(keywords, generation_);
            keywords_ = std::move(keywords);
            idle_.push_back(std::move(handle));
            created_ = true;
            opened_total_ = 1;
        }
        while (!idle_.empty()) {
            HandlePtr handle = std::move(idle_.back());
            idle_.pop_back();
            if (usable(handle->conn)) {
                ++borrowed_;
                return handle;
            }
            // Discarded: a fresh connection replaces it below.
        }
        // The idle list is empty at this point, so the borrowed count alone measures the pool's
        // size. With five borrowed, a sixth caller gets the error at once instead of waiting.
        if (borrowed_ >= kMaxConnections) throw PoolError("connection pool exhausted");
        // The slot is reserved before the lock is released. Otherwise two threads that both saw
        // four borrowed could each open a connection and reach six.
        ++borrowed_;
        // Settings and generation are copied under the lock because a reset may clear or change
        // them while the connection is being opened.
        auto keywords = keywords_;
        const auto generation = generation_;
        // Connecting can take seconds, so other threads may borrow and return connections
        // meanwhile.
        lock.unlock();
        try {
            HandlePtr handle = open_handle(keywords, generation);
            lock.lock();
            if (generation == generation_) ++opened_total_;
            return handle;
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            // Releases the reserved slot, but only in the same generation: a reset has already
            // zeroed the counter, and lowering it again would wrap the unsigned value around.
            if (generation == generation_) --borrowed_;
            throw;
        }
    }

    void give_back(HandlePtr handle) noexcept {
        bool keep = PQstatus(handle->conn) == CONNECTION_OK;
        if (keep && PQtransactionStatus(handle->conn) != PQTRANS_IDLE) {
            // Last attempt to end a transaction that the scope left open. It happens before the
            // lock is taken, so the round trip to the server does not hold up other threads; the
            // states are then read again to decide whether the connection is kept.
            PGresult* result = PQexec(handle->conn, "ROLLBACK");
            if (result != nullptr) PQclear(result);
            keep = PQstatus(handle->conn) == CONNECTION_OK && PQtransactionStatus(handle->conn) == PQTRANS_IDLE;
        }
        HandlePtr discard;  // closed after the lock is released
        {
            std::lock_guard lock(mutex_);
            // A connection of a pool reset meanwhile is not counted any more.
            const bool current = handle->generation == generation_;
            if (current) --borrowed_;
            if (keep && current && created_) {
                idle_.push_back(std::move(handle));
            } else {
                discard = std::move(handle);
            }
        }
    }

    detail::PoolStats stats() {
        std::lock_guard lock(mutex_);
        return detail::PoolStats{.created = created_, .idle = idle_.size(), .borrowed = borrowed_,
                                 .opened_total = opened_total_};
    }

    void reset() {
        // Declared outside the locked block so that the old connections are closed after the mutex
        // is released.
        std::vector<HandlePtr> closing;
        {
            std::lock_guard lock(mutex_);
            closing.swap(idle_);
            created_ = false;
            borrowed_ = 0;
            opened_total_ = 0;
            keywords_.clear();
            // Handles still out now carry an older number, so give_back closes them and leaves the
            // new counters alone.
            ++generation_;
        }
    }

private:
    std::mutex mutex_;
    bool created_ = false;
    std::vector<HandlePtr> idle_;
    // Includes slots reserved for connections that are still being opened.
    std::size_t borrowed_ = 0;
    std::size_t opened_total_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<std::pair<std::string, std::string>> keywords_;
};

// Never destroyed: the library's threads may use it while another thread's exit() destroys static objects.
Pool& the_pool() {
    static Pool* const pool = new Pool;
    return *pool;
}

}  // namespace

// ---- ResultSet ---------------------------------------------------------------------

struct ResultSet::Impl {
    PGresult* result = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    ~Impl() {
        if (result != nullptr) PQclear(result);
    }
};

// These members are defined here because Impl is incomplete in the header. A default-constructed
// or moved-from object has no Impl and reports zero rows and columns.
ResultSet::ResultSet() = default;
ResultSet::ResultSet(ResultSet&&) noexcept = default;
ResultSet& ResultSet::operator=(ResultSet&&) noexcept = default;
ResultSet::~ResultSet() = default;

std::size_t ResultSet::num_rows() const noexcept { return impl_ ? impl_->rows : 0; }

std::size_t ResultSet::num_columns() const noexcept { return impl_ ? impl_->columns : 0; }

std::string ResultSet::column_name(std::size_t column) const {
    // The bounds check also covers an object without an Impl: its column count is 0, so it throws
    // before the pointer is used.
    if (column >= num_columns()) throw std::out_of_range("result column out of range");
    return PQfname(impl_->result, static_cast<int>(column));
}

std::optional<std::size_t> ResultSet::column_index(std::string_view name) const {
    const std::size_t n = num_columns();
    for (std::size_t i = 0; i < n; ++i) {
        // Names are compared exactly, including case, and the first match wins when two columns
        // share a name.
        if (name == PQfname(impl_->result, static_cast<int>(i))) return i;
    }
    return std::nullopt;
}

bool ResultSet::is_null(std::size_t row, std::size_t column) const {
    if (row >= num_rows() || column >= num_columns()) throw std::out_of_range("result cell out of range");
    return PQgetisnull(impl_->result, static_cast<int>(row), static_cast<int>(column)) != 0;
}

std::string_view ResultSet::text(std::size_t row, std::size_t column) const {
    if (row >= num_rows() || column >= num_columns()) throw std::out_of_range("result cell out of range");
    const int r = static_cast<int>(row), c = static_cast<int>(column);
    return {PQgetvalue(impl_->result, r, c), static_cast<std::size_t>(PQgetlength(impl_->result, r, c))};
}

std::optional<std::string> ResultSet::get(std::size_t row, std::string_view column) const {
    auto index = column_index(column);
    if (!index) throw KeyError(core::repr_text(column));
    // NULL has to be tested separately, because text() gives "" both for NULL and for a stored
    // empty string.
    if (is_null(row, *index)) return std::nullopt;
    return std::string(text(row, *index));
}

// ---- Connection --------------------------------------------------------------------

ResultSet Connection::execute(std::string_view sql, const detail::SqlParams& params) {
    // Binding comes first, so a missing parameter or a NUL in a text throws before anything is
    // sent to the server.
    detail::BoundStatement bound = detail::bind_named(sql, params);
    PGconn* conn = handle_->conn;
    // Only the first statement of a scope finds the connection idle; later ones join the
    // transaction already open.
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) run_command(conn, "BEGIN");
    std::vector<const char*> values;
    values.reserve(bound.values.size());
    // The array borrows from bound.values, which stays alive until the call has returned.
    for (const auto& v : bound.values) values.push_back(v.c_str());
    std::vector<Oid> types(bound.type_oids.begin(), bound.type_oids.end());
    // The null length and format arrays mean that parameters are sent as null-terminated text, and
    // the final 0 asks for text results.
    PGresult* result = PQexecParams(conn, bound.sql.c_str(), static_cast<int>(values.size()),
                                    types.empty() ? nullptr : types.data(),
                                    values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw_failure(conn, result);
    ResultSet rows;
    rows.impl_ = std::make_unique<ResultSet::Impl>();
    // From here the ResultSet owns the result and clears it.
    rows.impl_->result = result;
    rows.impl_->rows = static_cast<std::size_t>(PQntuples(result));
    rows.impl_->columns = static_cast<std::size_t>(PQnfields(result));
    return rows;
}

void Connection::commit() {
    PGconn* conn = handle_->conn;
    // Nothing was executed, or the transaction has already ended, so there is nothing to commit.
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) return;
    run_command(conn, "COMMIT");
}

void Connection::rollback() {
    PGconn* conn = handle_->conn;
    // A connection the server has dropped has no transaction left to end;
    // the failure that dropped it is the one to report.
    if (PQstatus(conn) != CONNECTION_OK) return;
    if (PQtransactionStatus(conn) == PQTRANS_IDLE) return;
    run_command(conn, "ROLLBACK");
}

std::vector<std::pair<std::string, std::string>> connection_keywords() {
    Settings s = read_settings();
    return {
        {"host", std::move(s.host)},
        {"port", std::move(s.port)},
        {"dbname", std::move(s.dbname)},
        {"user", std::move(s.user)},
        {"password", std::move(s.password)},
        {"connect_timeout", kConnectTimeoutSeconds},
        {"options", kServerOptions},
    };
}

std::string build_dsn() {
    const Settings s = read_settings();
    // The options value contains a blank and is quoted by hand; the other settings go through
    // dsn_value.
    return "host=" + dsn_value(s.host) + " port=" + dsn_value(s.port) + " dbname=" + dsn_value(s.dbname) +
           " user=" + dsn_value(s.user) + " password=" + dsn_value(s.password) + " connect_timeout=" +
           kConnectTimeoutSeconds + " options='" + kServerOptions + "'";
}

void with_connection(const std::function<void(Connection&)>& body) {
    Pool& pool = the_pool();
    HandlePtr handle = pool.borrow();
    // Returns the handle on every way out, including when rollback itself throws inside the catch
    // block. It is declared after handle, so it is destroyed first, while the handle it refers to
    // still exists.
    struct GiveBack {
        Pool& pool;
        HandlePtr& handle;
        ~GiveBack() { pool.give_back(std::move(handle)); }
    } give_back{pool, handle};
    Connection conn(handle.get());
    try {
        body(conn);
        // Commit stands inside the try block so that its failure also leads to a rollback before
        // the error reaches the caller.
        conn.commit();
    } catch (...) {
        conn.rollback();
        throw;
    }
}

PoolStats pool_stats() { return the_pool().stats(); }

void reset_pool_for_tests() { the_pool().reset(); }

}  // namespace norvik::trader_core::data::sources::detail
