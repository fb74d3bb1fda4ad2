#pragma once
// norvik.trader_core.data.sources: historical bars from the PostgreSQL candle
// database.
//
// Two tables are read, never written:
//   public.candles_1m        one row per symbol and minute (ts, symbol, open,
//                            high, low, close, volume), from
//                            INTRADAY_COVERAGE_START on, with known outages
//                            (get_gap_ranges()) that every read leaves out;
//   public.historical_ohlcv  daily bars (symbol, date, open, high, low,
//                            close, volume) of the days before it.
// Intraday intervals ("1m", "5m", "15m", "30m", "1h", "4h") come from the
// candles, bucketed by the database; "1d" from the daily table before the
// coverage start and from day buckets of the candles from it on; "1w", "1M"
// and "1Y" are built in memory from the daily bars.
//
// Time zones: nothing here sets the session's TimeZone. The database server's
// own zone setting governs how the candle queries read the day windows and the
// gap dates and where hour and day buckets start, and the offsets written into
// the returned `datetime` texts are the ones the server answers with. Each new
// connection sets only DateStyle to ISO (so dates and time stamps arrive in
// ISO form).
//
// Connection: settings come from the environment when the pool is created
// (DB_HOST, DB_PORT, DB_NAME or POSTGRES_DB, DB_USER or POSTGRES_USER,
// DB_PASSWORD or POSTGRES_PASSWORD; a variable set to empty text counts),
// with a 10-second connect time-out and a 30-second statement time-out. The
// pool is created on the first query (1 connection), grows to at most 5, and
// lives until the process ends; a connection failure leaves no pool behind,
// so the next query tries again with the environment as it is then. Values
// are handed to the client library one by one, never as one connection
// string, and neither the password nor a connection string is ever logged or
// put into an error text.
//
// Safety: every caller-supplied value is bound as a statement parameter (the
// symbol list as one text array); the interval code reaches the SQL text only
// through a fixed lookup table.
//
// Failures: bad arguments raise norvik::ValueError with the messages below
// before the database is touched. Database failures raise DatabaseError (or
// its kinds below) after the open transaction has been rolled back and the
// connection given back to the pool.
//
// Threads: every function may be called from any thread; the pool is guarded
// by a mutex and each query holds one connection of it while its statement
// runs. Results are new tables that the caller owns.
//
// Symbols are upper-cased (ASCII only: tickers are ASCII) and never trimmed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/table.hpp"
#include "norvik/utils/exceptions.hpp"

namespace norvik::trader_core::data::sources {

// ---- Errors ----------------------------------------------------------------------

// A failure reported by the database or its client library. The message is
// the server's (or the client library's) text; `sqlstate()` is the five-
// character SQLSTATE code when the server sent one, else empty.
class DatabaseError : public norvik::Error {
public:
    explicit DatabaseError(const std::string& message, std::string sqlstate = {});
    ~DatabaseError() override;
    const char* kind() const noexcept override;
    const std::string& sqlstate() const noexcept { return sqlstate_; }

private:
    std::string sqlstate_;
};

// The database could not be reached or the connection was lost (no server,
// refused, authentication rejected, connect time-out, connection closed, the
// statement time-out's cancellation).
class OperationalError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
    ~OperationalError() override;
    const char* kind() const noexcept override;
};

// A sixth connection was asked for while five are borrowed:
// "connection pool exhausted".
class PoolError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
    ~PoolError() override;
    const char* kind() const noexcept override;
};

// ---- Coverage calendar -------------------------------------------------------------

// The first date with 1-minute candles: 2025-10-20.
extern const core::Date INTRADAY_COVERAGE_START;

// A known outage of 1-minute data: first and last date, both included.
using GapRange = std::pair<core::Date, core::Date>;

// A new list of the known outages, in order (today one: 2026-06-22 to
// 2026-06-29).
std::vector<GapRange> get_gap_ranges();

// ---- Tables --------------------------------------------------------------------------

// Bars of one or more symbols: `symbol` (text) then the BarTable columns; rows
// by symbol, then time.
using SymbolBarTable = core::Table;

// One symbol's bars, oldest first, labels 0, 1, 2, ...: `datetime` (text),
// `open`, `high`, `low`, `close` (real, NaN where the source holds none) and
// `volume` (int64; nullable int64 whenever the fetched rows include daily
// bars of historical_ohlcv, where a volume may be missing).
//
// `datetime` forms: daily bars before 2025-10-20 "YYYY-MM-DD"; intraday bars
// and daily bars from 2025-10-20 on the ISO text of the minute or bucket start
// with the offset the server gave ("2025-10-20T09:30:00+05:00"); weekly,
// monthly and yearly bars the period label "YYYY-MM-DD 00:00:00+00:00".
using BarTable = core::Table;

// The BarTable columns, in order.
inline constexpr std::string_view kOutputColumns[] = {"datetime", "open", "high", "low", "close", "volume"};

// ---- Entry points --------------------------------------------------------------------

// One symbol or a list of symbols.
class SymbolsArg {
public:
    SymbolsArg(const char* symbol) : symbols_{std::string(symbol)} {}
    SymbolsArg(std::string symbol) : symbols_{std::move(symbol)} {}
    SymbolsArg(std::string_view symbol) : symbols_{std::string(symbol)} {}
    SymbolsArg(std::vector<std::string> symbols) : symbols_(std::move(symbols)) {}
    SymbolsArg(std::initializer_list<std::string> symbols) : symbols_(symbols) {}

    const std::vector<std::string>& symbols() const noexcept { return symbols_; }

private:
    std::vector<std::string> symbols_;
};

// A date as callers give it: ISO date or date-time text, a Date, or a
// DateTime (see detail::parse_date for how each is read).
class DateArg {
public:
    using Value = std::variant<std::string, core::Date, core::DateTime>;

    DateArg(const char* text) : value_(std::string(text)) {}
    DateArg(std::string text) : value_(std::move(text)) {}
    DateArg(std::string_view text) : value_(std::string(text)) {}
    DateArg(core::Date date) : value_(date) {}
    DateArg(core::DateTime datetime) : value_(datetime) {}

    const Value& value() const noexcept { return value_; }

private:
    Value value_;
};

// The result of get_historical_data: one BarTable per distinct requested
// symbol (upper-cased), in the order of first request.
class BarTables {
public:
    using Entry = std::pair<std::string, BarTable>;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    bool contains(std::string_view symbol) const noexcept;
    // norvik::KeyError "'SYMBOL'" when absent.
    const BarTable& at(std::string_view symbol) const;
    // The symbols, in order.
    std::vector<std::string> symbols() const;

    std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

    // Adds `table` under `symbol` unless the symbol is present (then the
    // first entry stays in its place).
    void add(std::string symbol, BarTable table);

private:
    std::vector<Entry> entries_;
};

// Bars of every symbol from `start_date` to `end_date` (both days included)
// at `interval`, one of "1m", "5m", "15m", "30m", "1h", "4h", "1d", "1w"
// (weeks ending on Sunday), "1M" (calendar months), "1Y" (calendar years);
// the codes are case-sensitive.
//
// Order of checks, all before any database access: the symbols are
// upper-cased; both dates are read (ValueError from the ISO parser); an end
// before the start raises ValueError "end_date (YYYY-MM-DD) must not be before
// start_date (YYYY-MM-DD)"; an unknown code raises ValueError "Unsupported
// interval: '2d'" (the code quoted). Then one fetch serves all symbols (two
// queries for daily bars that straddle the coverage start). A symbol without
// bars gets an empty BarTable.
//
// Intraday requests that start before INTRADAY_COVERAGE_START are moved to it
// with one WARNING on the module logger; a range wholly before it returns
// empty tables without a query. A candle row without volume counts as volume
// 0 and logs one WARNING naming its symbol and time.
BarTables get_historical_data(const SymbolsArg& symbols, const DateArg& start_date, const DateArg& end_date,
                              std::string_view interval = "1d");

// get_historical_data for one symbol; its entry (symbol upper-cased).
BarTable get_historical_data_single(std::string_view symbol, const DateArg& start_date, const DateArg& end_date,
                                    std::string_view interval = "1d");

// ---- Building blocks (exposed for tests and tools; not a stable API) -------------------

namespace detail {

// The connection string for the current environment in PostgreSQL keyword/
// value form, e.g. with nothing set:
//   host=localhost port=5432 dbname=norvik user=norvik password=''
//   connect_timeout=10 options='-c statement_timeout=30000'
// (one line). It holds the password: never log it. Connections are not made
// from it (see connection_keywords()).
std::string build_dsn();

// The keyword/value pairs a new connection is opened with, in order: host,
// port, dbname, user, password, connect_timeout ("10"), options
// ("-c statement_timeout=30000"). Values are passed one by one, so blanks or
// quotes in them cannot change another setting. Holds the password.
std::vector<std::pair<std::string, std::string>> connection_keywords();

// A statement parameter: a text array, a date, or a date-time (naive values
// are read by the server in its session zone).
using SqlValue = std::variant<std::vector<std::string>, core::Date, core::DateTime>;

// Named statement parameters, in insertion order. A statement names them as
// "%(name)s".
class SqlParams {
public:
    // Sets (or overwrites in place) the value of `name`.
    void set(std::string name, SqlValue value);
    const SqlValue* find(std::string_view name) const noexcept;
    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<std::pair<std::string, SqlValue>>& entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<std::string, SqlValue>> entries_;
};

// A statement with its named placeholders turned into positional ones ($1,
// $2, ...; a name used twice gets one number), and the parameters in that
// order as text with their type codes (text[], date, timestamp, timestamptz).
struct BoundStatement {
    std::string sql;
    std::vector<std::string> values;
    std::vector<unsigned int> type_oids;
};

// KeyError "'name'" for a placeholder without a value; ValueError "A string
// literal cannot contain NUL (0x00) characters." for a NUL in a text.
// "%%" stands for one "%".
BoundStatement bind_named(std::string_view sql, const SqlParams& params);

// Adds the parameters "gap_start_<i>" (the gap's first date) and
// "gap_end_<i>" (the day after its last date) for each gap and returns
// "AND NOT (ts >= %(gap_start_0)s AND ts < %(gap_end_0)s) AND ...", or empty
// text (the map unchanged) when there are no gaps.
std::string gap_sql_clause(SqlParams& params);
std::string gap_sql_clause(SqlParams& params, std::span<const GapRange> gaps);

// The calendar date of a value: a DateTime's own date (no zone conversion), a
// Date unchanged, a text trimmed, with every "Z" read as "+00:00", parsed as
// an ISO date or date-time (the date as written; an offset is checked but not
// applied), else its first 10 characters as an ISO date; else ValueError
// "Invalid isoformat string: '<first 10 characters>'".
core::Date parse_date(const DateArg& value);

// The SQL expression over `ts` that assigns a minute to its bar, from a fixed
// table: "5m", "15m", "30m", "1h", "4h", "1d". KeyError "'<code>'" for any other
// code ("1m" included).
std::string bucket_expr(std::string_view interval);

// A time stamp as the server writes it ("2025-10-20 09:30:00.5+05") in ISO
// form ("2025-10-20T09:30:00.500000+05:00"); text that is no date-time comes
// back unchanged.
std::string iso_from_server_text(std::string_view text);

// The candles of `symbols` with start <= ts < end (naive bounds, read in the
// server's zone), outside the gaps, raw ("1m") or bucketed by the database
// (bucket_expr codes). KeyError for another code, before any connection.
// Volume: int64 (a missing one is 0, with a WARNING).
SymbolBarTable run_candles_query(const std::vector<std::string>& symbols, const core::DateTime& start,
                                 const core::DateTime& end, std::string_view interval);

// Intraday bars for the days start..end (start moved to the coverage start
// with a WARNING when earlier; no query when nothing is left).
SymbolBarTable fetch_intraday(const std::vector<std::string>& symbols, core::Date start, core::Date end,
                              std::string_view interval);

// Daily bars of historical_ohlcv with start <= date <= end: `datetime`
// "YYYY-MM-DD", nullable int64 volume.
SymbolBarTable query_historical_ohlcv(const std::vector<std::string>& symbols, core::Date start, core::Date end);

// Daily bars: historical_ohlcv before the coverage start, candle day buckets
// from it on, the two halves joined (history first) for a straddling range.
SymbolBarTable fetch_daily(const std::vector<std::string>& symbols, core::Date start, core::Date end);

// Weekly ("1w"), monthly ("1M") or yearly ("1Y") bars of each symbol (symbols
// ascending) from a daily table, binned by the calendar date written on each
// bar (core::series::resample_ohlcv). A table without rows comes back as it
// is. KeyError for another code.
SymbolBarTable resample_calendar(const SymbolBarTable& table, std::string_view interval);

// ---- Connection scope ---------------------------------------------------------------

// The rows of one statement, every value in the server's text form.
class ResultSet {
public:
    ResultSet();
    ResultSet(ResultSet&&) noexcept;
    ResultSet& operator=(ResultSet&&) noexcept;
    ~ResultSet();

    std::size_t num_rows() const noexcept;
    std::size_t num_columns() const noexcept;
    std::string column_name(std::size_t column) const;
    // The position of the column called `name`; none when absent.
    std::optional<std::size_t> column_index(std::string_view name) const;
    bool is_null(std::size_t row, std::size_t column) const;
    // The value's text ("" for NULL); valid while this object lives.
    std::string_view text(std::size_t row, std::size_t column) const;
    // The value of the named column in `row`; none for NULL. KeyError for an
    // absent column.
    std::optional<std::string> get(std::size_t row, std::string_view column) const;

private:
    friend class Connection;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A connection borrowed for one with_connection() scope. The first statement
// opens a transaction that the scope ends.
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement with its named parameters and fetches every row.
    ResultSet execute(std::string_view sql, const SqlParams& params = {});

    struct Handle;  // the pooled connection; defined in the source

private:
    friend void with_connection(const std::function<void(Connection&)>& body);
    explicit Connection(Handle* handle) noexcept : handle_(handle) {}
    void commit();
    void rollback();

    Handle* handle_;
};

// Borrows one connection (creating the pool first when there is none), runs
// `body`, commits when it returns, rolls back and rethrows when it (or the
// commit) throws (a failing rollback's error is thrown instead), and gives the
// connection back in every case. A connection given back broken, or still
// inside a transaction that cannot be rolled back, is closed; a pooled
// connection found closed by the server when borrowed is replaced by a new
// one. PoolError when five connections are already borrowed.
void with_connection(const std::function<void(Connection&)>& body);

struct PoolStats {
    bool created = false;
    std::size_t idle = 0;
    std::size_t borrowed = 0;
    std::size_t opened_total = 0;  // connections opened since the pool was created
};
PoolStats pool_stats();

// Closes every idle connection and forgets the pool, so that the next query
// reads the environment again. For tests; no connection may be borrowed.
void reset_pool_for_tests();

}  // namespace detail

}  // namespace norvik::trader_core::data::sources
