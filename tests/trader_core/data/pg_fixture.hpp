#pragma once
// Test access to the PostgreSQL server that scripts/with-postgres.sh starts
// (DB_HOST, DB_PORT, DB_NAME, DB_USER, DB_PASSWORD): a plain libpq session
// for seeding and administration, and a scratch database per test with its
// own time-zone setting.

#include <memory>
#include <string>

#include "support/temp_dir.hpp"

struct pg_conn;

namespace norvik::testing {

// Whether DB_HOST is set. Tests that need the server call
// NORVIK_REQUIRE_POSTGRES() first: without a server they fail under CI=true
// and are skipped otherwise.
bool postgres_configured();
bool running_in_ci();

#define NORVIK_REQUIRE_POSTGRES()                                                          \
    do {                                                                                   \
        if (!::norvik::testing::postgres_configured()) {                                   \
            if (::norvik::testing::running_in_ci()) FAIL() << "DB_HOST is not set in CI";  \
            GTEST_SKIP() << "DB_HOST is not set: run under scripts/with-postgres.sh";      \
        }                                                                                  \
    } while (false)

// One autocommit connection to database `dbname` of the configured server.
class PgSession {
public:
    explicit PgSession(const std::string& dbname);
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    // Runs one or more statements; std::runtime_error with the server's
    // message on failure.
    void exec(const std::string& sql);
    // The first column of the first row, as text ("" for NULL).
    std::string scalar(const std::string& sql);

private:
    pg_conn* conn_;
};

// A new database with `timezone` as its TimeZone setting and the candle
// tables created empty. While it lives, DB_NAME names it and the source's
// pool starts afresh (so its connections use that database); it is dropped
// at the end.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const std::string& timezone);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& name() const { return name_; }
    // A session on the scratch database.
    PgSession& session() { return *session_; }
    // A session on the server's original database (for administration).
    PgSession& admin() { return *admin_; }

private:
    std::string name_;
    std::unique_ptr<PgSession> admin_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<PgSession> session_;
};

}  // namespace norvik::testing
