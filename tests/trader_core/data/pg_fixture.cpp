/*
 * Connects tests to a PostgreSQL server through libpq and gives a test a database of its own. The
 * scratch database is created over an administrative session; then DB_NAME is pointed at it and
 * the source's pool is reset, so that the next pool picks up the new name. A second session
 * creates the empty candle tables. The destructor undoes these steps in reverse and drops the
 * database last, because the administrative session must outlive it.
 */
#include "pg_fixture.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <unistd.h>

#include "norvik/trader_core/data/sources.hpp"

namespace norvik::testing {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return v != nullptr ? v : "";
}

void quiet(void*, const char*) {}

}  // namespace

bool postgres_configured() { return std::getenv("DB_HOST") != nullptr; }

bool running_in_ci() { return env_or_empty("CI") == "true"; }

PgSession::PgSession(const std::string& dbname) {
    const std::string host = env_or_empty("DB_HOST"), port = env_or_empty("DB_PORT"),
                      user = env_or_empty("DB_USER"), password = env_or_empty("DB_PASSWORD");
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    // Pairs with keys by position, and the null entry ends both arrays. libpq treats an empty
    // value as not given.
    const char* values[] = {host.c_str(), port.c_str(), dbname.c_str(), user.c_str(), password.c_str(), "10", nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
        // Copied first, because the message belongs to the connection that PQfinish frees. The
        // destructor does not run when a constructor throws.
        std::string message = PQerrorMessage(conn_);
        PQfinish(conn_);
        throw std::runtime_error("test session: " + message);
    }
    PQsetNoticeProcessor(conn_, quiet, nullptr);
}

PgSession::~PgSession() { PQfinish(conn_); }

void PgSession::exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::string message = PQerrorMessage(conn_);
        PQclear(r);
        throw std::runtime_error("test statement failed: " + message + " in: " + sql);
    }
    PQclear(r);
}

std::string PgSession::scalar(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    // A query without rows also throws, so cell (0, 0) exists below.
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) < 1) {
        std::string message = PQerrorMessage(conn_);
        PQclear(r);
        throw std::runtime_error("test query failed: " + message + " in: " + sql);
    }
    std::string value = PQgetvalue(r, 0, 0);
    PQclear(r);
    return value;
}

ScratchDatabase::ScratchDatabase(const std::string& timezone) {
    static std::atomic<int> counter{0};
    // The process id separates parallel test programs and the counter separates databases within
    // one: process 4321 gets norvik_src_4321_0, then norvik_src_4321_1.
    name_ = "norvik_src_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    admin_ = std::make_unique<PgSession>(env_or_empty("DB_NAME"));
    admin_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    // Sent alone because CREATE DATABASE cannot run in a transaction, which PQexec forms around
    // several statements.
    admin_->exec("CREATE DATABASE " + name_);
    admin_->exec("ALTER DATABASE " + name_ + " SET timezone TO '" + timezone + "'");
    env_ = std::make_unique<ScopedEnv>("DB_NAME", name_.c_str());
    trader_core::data::sources::detail::reset_pool_for_tests();
    session_ = std::make_unique<PgSession>(name_);
    session_->exec(
        "CREATE TABLE public.candles_1m (ts timestamptz NOT NULL, symbol text NOT NULL, open double precision, "
        "high double precision, low double precision, close double precision, volume bigint);"
        "CREATE TABLE public.historical_ohlcv (symbol text NOT NULL, date date NOT NULL, open numeric, "
        "high numeric, low numeric, close numeric, volume bigint);");
}

ScratchDatabase::~ScratchDatabase() {
    session_.reset();
    trader_core::data::sources::detail::reset_pool_for_tests();
    env_.reset();
    try {
        admin_->exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // Left behind in a throwaway cluster; the test's own result stands.
    }
}

}  // namespace norvik::testing
