// Candle source against a local PostgreSQL server: one symbol-year of
// 1-minute candles fetched raw ("1m") and as monthly bars ("1M").
// Run under scripts/with-postgres.sh (it needs DB_HOST, DB_PORT, ...); the
// program makes and drops a database of its own.

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include "norvik/trader_core/data/sources.hpp"

namespace {

namespace sources = norvik::trader_core::data::sources;

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Returns an open connection that the caller must close with PQfinish. A failed attempt is closed
// here and thrown as an exception.
PGconn* connect(const std::string& dbname) {
    // These strings must outlive the connect call, since `values` holds only pointers into them.
    const std::string host = env("DB_HOST"), port = env("DB_PORT"), user = env("DB_USER"),
                      password = env("DB_PASSWORD");
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {host.c_str(), port.c_str(), dbname.c_str(), user.c_str(), password.c_str(), nullptr};
    // Both arrays end with a null entry, which is how libpq finds their length. The final 0 has
    // the database name taken literally, not parsed as a connection string.
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message is copied first because PQfinish frees the buffer it lives in.
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error(message);
    }
    // Drops server notices, such as the one for DROP DATABASE IF EXISTS when there is nothing to
    // drop.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return conn;
}

// Accepts commands and queries alike and discards any rows. The status is read before PQclear
// frees the result, while the error text belongs to the connection and is still there afterwards.
void exec(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn));
}

// A database with one symbol's candles from 2025-10-20 to 2026-10-19: every
// weekday, 09:30 to 15:09 in the server's zone (about 88,000 minutes, of
// which the known gap removes six days).
class BenchDatabase {
public:
    // The original name is saved before DB_NAME is changed below, as the destructor needs a
    // database other than its own to connect to when dropping it.
    BenchDatabase() : name_("norvik_bench_" + std::to_string(::getpid())), original_(env("DB_NAME")) {
        PGconn* admin = connect(original_);
        exec(admin, "DROP DATABASE IF EXISTS " + name_);
        exec(admin, "CREATE DATABASE " + name_);
        PQfinish(admin);
        // A PostgreSQL connection is tied to one database, so filling the new one takes a second
        // connection.
        PGconn* conn = connect(name_);
        exec(conn,
             "CREATE TABLE public.candles_1m (ts timestamptz NOT NULL, symbol text NOT NULL, open double precision, "
             "high double precision, low double precision, close double precision, volume bigint)");
        exec(conn,
             "CREATE TABLE public.historical_ohlcv (symbol text NOT NULL, date date NOT NULL, open numeric, "
             "high numeric, low numeric, close numeric, volume bigint)");
        // Each weekday gives 340 minutes and the range holds 261 weekdays, so 88,740 rows go in.
        // The four prices share one sine term, which keeps low < open < close < high in every row.
        // Volume cycles from 1000 to 1996.
        exec(conn,
             "INSERT INTO public.candles_1m "
             "SELECT ts, 'OGDC', 100 + 5 * sin(n / 500.0), 100.5 + 5 * sin(n / 500.0), 99.5 + 5 * sin(n / 500.0), "
             "100.25 + 5 * sin(n / 500.0), 1000 + n % 997 "
             "FROM (SELECT ts, row_number() OVER (ORDER BY ts) AS n FROM generate_series("
             "timestamp '2025-10-20 09:30', timestamp '2026-10-19 15:09', interval '1 minute') AS ts "
             "WHERE extract(isodow FROM ts) < 6 AND ts::time >= '09:30' AND ts::time < '15:10') AS minutes");
        // The index is built after the bulk insert, which is cheaper than updating it row by row.
        // ANALYZE then gives the planner statistics for the filled table.
        exec(conn, "CREATE INDEX ON public.candles_1m (symbol, ts)");
        exec(conn, "ANALYZE public.candles_1m");
        PQfinish(conn);
        // The new name is set before the pool is reset, so that connections opened from then on
        // can pick it up.
        setenv("DB_NAME", name_.c_str(), 1);
        sources::detail::reset_pool_for_tests();
    }
    ~BenchDatabase() {
        sources::detail::reset_pool_for_tests();
        try {
            PGconn* admin = connect(original_);
            // FORCE ends sessions still open on the database, which would otherwise make the drop
            // fail. An exception leaving the destructor would terminate the program, hence the
            // catch.
            exec(admin, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
            PQfinish(admin);
        } catch (const std::exception&) {
            // The throwaway server goes away with its folder anyway.
        }
    }

private:
    std::string name_;
    std::string original_;
};

bool ready(benchmark::State& state) {
    if (env("DB_HOST").empty()) {
        state.SkipWithError("DB_HOST is not set: run under scripts/with-postgres.sh");
        return false;
    }
    // Built on the first call that gets this far, shared by both benchmarks and destroyed at
    // program exit. Its setup therefore happens once, outside the timed loops.
    static BenchDatabase database;
    return true;
}

void run(benchmark::State& state, const char* interval) {
    if (!ready(state)) return;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto bars = sources::get_historical_data("OGDC", "2025-10-20", "2026-10-19", interval);
        // Holds the bar count of the latest fetch, not a sum. at() throws if the symbol is absent
        // from the result.
        rows = bars.at("OGDC").num_rows();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["bars"] = static_cast<double>(rows);
    // Counts bars returned, so the monthly figure says nothing of how many minute rows lie beneath
    // them.
    state.counters["bars_per_second"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

// The two intervals differ only in case: "1m" is a minute, "1M" a month.
void BM_OneMinuteYear(benchmark::State& state) { run(state, "1m"); }
void BM_MonthlyYear(benchmark::State& state) { run(state, "1M"); }

// Most of the time is the server's: rates are per wall-clock second.
BENCHMARK(BM_OneMinuteYear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MonthlyYear)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
