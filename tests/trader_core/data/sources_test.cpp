// Parts of the candle source that need no database: connection settings,
// the coverage calendar, date reading, statement building, argument checks and
// calendar resampling.

#include "norvik/trader_core/data/sources.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/ascii.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::data::sources {
namespace {

using core::Column;
using core::ColumnKind;
using core::Date;
using core::DateTime;
using core::Table;
using norvik::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

Date d(int y, int m, int day) { return Date::from_ymd(y, m, day); }

// Every connection variable unset for the scope, then the given ones set.
class ConnectionEnv {
public:
    // The inner loop does not stop at a match, so the last pair wins when a name is given twice,
    // and a pair whose name is not among the eight is ignored. A name without a pair keeps the
    // null value, which leaves it unset for the scope.
    explicit ConnectionEnv(std::vector<std::pair<std::string, const char*>> values = {}) {
        for (const char* name : {"DB_HOST", "DB_PORT", "DB_NAME", "POSTGRES_DB", "DB_USER", "POSTGRES_USER",
                                 "DB_PASSWORD", "POSTGRES_PASSWORD"}) {
            const char* value = nullptr;
            for (const auto& [k, v] : values) {
                if (k == name) value = v;
            }
            scopes_.push_back(std::make_unique<ScopedEnv>(name, value));
        }
    }

private:
    // The guards live as long as this object, so the environment stays changed until it goes out
    // of scope. Holding them by pointer lets the vector grow without moving a guard.
    std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

// ---- Connection settings -------------------------------------------------------------

TEST(ConnectionSettings, ConnectionStringFollowsTheEnvironment) {
    struct Case {
        std::vector<std::pair<std::string, const char*>> env;
        std::string dsn;
    };
    // This suffix is the same for every case. The options value is quoted because it contains a
    // blank.
    const std::string tail = " connect_timeout=10 options='-c statement_timeout=30000'";
    // DB_* names win over their POSTGRES_* partners, and being set is what counts: an empty
    // DB_NAME gives dbname='' and does not fall back to pgdb. Values are passed on untrimmed, as
    // the port ' 6543' shows. Empty values and those with a blank, a quote or a backslash are put
    // in single quotes, with quote and backslash escaped, so it's a\b becomes 'it\'s a\\b'. A tab
    // alone brings no quotes.
    const std::vector<Case> cases = {
        {{}, "host=localhost port=5432 dbname=norvik user=norvik password=''" + tail},
        {{{"POSTGRES_DB", "pgdb"}}, "host=localhost port=5432 dbname=pgdb user=norvik password=''" + tail},
        {{{"POSTGRES_DB", "pgdb"}, {"DB_NAME", "candles"}},
         "host=localhost port=5432 dbname=candles user=norvik password=''" + tail},
        {{{"POSTGRES_DB", "pgdb"}, {"DB_NAME", ""}}, "host=localhost port=5432 dbname='' user=norvik password=''" + tail},
        {{{"POSTGRES_USER", "pguser"}, {"POSTGRES_PASSWORD", "pgpw"}},
         "host=localhost port=5432 dbname=norvik user=pguser password=pgpw" + tail},
        {{{"POSTGRES_USER", "pguser"}, {"DB_USER", "reader"}, {"POSTGRES_PASSWORD", "pgpw"}, {"DB_PASSWORD", "pw"}},
         "host=localhost port=5432 dbname=norvik user=reader password=pw" + tail},
        {{{"DB_HOST", "db.example"}, {"DB_PORT", " 6543"}},
         "host=db.example port=' 6543' dbname=norvik user=norvik password=''" + tail},
        {{{"DB_PASSWORD", "two words"}}, "host=localhost port=5432 dbname=norvik user=norvik password='two words'" + tail},
        {{{"DB_PASSWORD", R"(it's a\b)"}},
         R"(host=localhost port=5432 dbname=norvik user=norvik password='it\'s a\\b')" + tail},
        {{{"DB_PASSWORD", "tab\there"}}, "host=localhost port=5432 dbname=norvik user=norvik password=tab\there" + tail},
    };
    for (const auto& c : cases) {
        // The environment is rebuilt for each case and must still be in place when build_dsn reads
        // it. It ends with the iteration, so no variable leaks into the next case.
        ConnectionEnv env(c.env);
        EXPECT_EQ(detail::build_dsn(), c.dsn);
    }
}

TEST(ConnectionSettings, ValuesReachTheClientOneByOne) {
    // The password looks like a second dbname setting. As a separate value it needs no quoting and
    // must arrive unchanged, while the empty DB_NAME again stays empty instead of taking the
    // default.
    ConnectionEnv env({{"DB_PASSWORD", "pw with blank dbname=other"}, {"DB_NAME", ""}});
    EXPECT_THAT(detail::connection_keywords(),
                ElementsAre(Pair("host", "localhost"), Pair("port", "5432"), Pair("dbname", ""),
                            Pair("user", "norvik"), Pair("password", "pw with blank dbname=other"),
                            Pair("connect_timeout", "10"), Pair("options", "-c statement_timeout=30000")));
}

// ---- Coverage calendar ---------------------------------------------------------------

TEST(CoverageCalendar, GapListIsACopy) {
    EXPECT_EQ(INTRADAY_COVERAGE_START, d(2025, 10, 20));
    // The caller gets its own vector: clearing it must leave the calendar as it was, so the second
    // call still returns the single gap.
    auto gaps = get_gap_ranges();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0], GapRange(d(2026, 6, 22), d(2026, 6, 29)));
    gaps.clear();
    EXPECT_EQ(get_gap_ranges(), std::vector<GapRange>({{d(2026, 6, 22), d(2026, 6, 29)}}));
}

TEST(CoverageCalendar, GapClauseAddsExclusiveUpperBounds) {
    // A gap names its last missing day, while the clause compares time stamps with a strict upper
    // bound. The end therefore moves on by one day, from 29 to 30 June, so that a bar at 15:00 on
    // the 29th still falls inside the gap.
    detail::SqlParams params;
    EXPECT_EQ(detail::gap_sql_clause(params), "AND NOT (ts >= %(gap_start_0)s AND ts < %(gap_end_0)s)");
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(std::get<Date>(*params.find("gap_start_0")), d(2026, 6, 22));
    EXPECT_EQ(std::get<Date>(*params.find("gap_end_0")), d(2026, 6, 30));

    // Existing entries of those names are overwritten in place.
    detail::SqlParams taken;
    // gap_end_0 is put in first with a wrong date. After the call it must still be entry 0 but
    // hold the new date, and the size is 3: gap_end_0, symbols and the added gap_start_0.
    taken.set("gap_end_0", d(2000, 1, 1));
    taken.set("symbols", std::vector<std::string>{"A"});
    detail::gap_sql_clause(taken);
    EXPECT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken.entries()[0].first, "gap_end_0");
    EXPECT_EQ(std::get<Date>(*taken.find("gap_end_0")), d(2026, 6, 30));
}

TEST(CoverageCalendar, GapClauseForOtherGapTables) {
    detail::SqlParams none;
    // With no gaps the clause is empty text and no parameter is added, so a statement can append
    // the result without a special case.
    EXPECT_EQ(detail::gap_sql_clause(none, {}), "");
    EXPECT_EQ(none.size(), 0u);

    // The first gap is a single day, so its bounds become 1 and 2 January; without the added day
    // the range would be empty. The second ends on 28 February 2026, no leap year, so its upper
    // bound must roll over to 1 March. The number in each parameter name is the gap's position in
    // the list.
    const std::vector<GapRange> two = {{d(2026, 1, 1), d(2026, 1, 1)}, {d(2026, 2, 27), d(2026, 2, 28)}};
    detail::SqlParams params;
    EXPECT_EQ(detail::gap_sql_clause(params, two),
              "AND NOT (ts >= %(gap_start_0)s AND ts < %(gap_end_0)s) AND "
              "NOT (ts >= %(gap_start_1)s AND ts < %(gap_end_1)s)");
    EXPECT_EQ(std::get<Date>(*params.find("gap_end_0")), d(2026, 1, 2));
    EXPECT_EQ(std::get<Date>(*params.find("gap_end_1")), d(2026, 3, 1));
}

// ---- Reading dates -------------------------------------------------------------------

TEST(ParseDate, ReadsTheDateAsWritten) {
    // DateArg takes text, a DateTime or a Date, and the cases below cover all three.
    struct Case {
        DateArg value;
        Date expected;
    };
    // Text is trimmed and then only its date part counts, so hour 25, offset +99:00 or trailing
    // words do no harm. No zone conversion takes place: 01:00+05:00 on the 20th is 20:00 UTC on
    // the 19th, yet the result is the 20th. The zoned DateTime of 21 October 01:00 keeps its own
    // date in the same way.
    const std::vector<Case> cases = {
        {"2025-10-20", d(2025, 10, 20)},
        {"  2025-10-20 \t", d(2025, 10, 20)},
        {"2025-10-20T23:30:00Z", d(2025, 10, 20)},
        {"2025-10-20T01:00:00+05:00", d(2025, 10, 20)},
        {"2025-10-20 09:30", d(2025, 10, 20)},
        {"2025-10-20T09:30:00.123456-03:00", d(2025, 10, 20)},
        {"2025-10-20T25:00:00", d(2025, 10, 20)},
        {"2025-10-20 and some words", d(2025, 10, 20)},
        {"2025-10-20T09:30:00+99:00", d(2025, 10, 20)},
        {DateTime::naive(2025, 10, 20, 23, 59), d(2025, 10, 20)},
        {DateTime::in_zone(core::TimeZone::fixed(std::chrono::hours(5)), 2025, 10, 21, 1, 0), d(2025, 10, 21)},
        {d(2024, 2, 29), d(2024, 2, 29)},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::parse_date(c.value), c.expected);
}

TEST(ParseDate, UnreadableTextIsAValueError) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The message quotes just the first ten characters, the part that was tried as a date:
    // "yesterday's close" is reported as "yesterday'". That piece holds a single quote, so it is
    // shown in double quotes.
    const std::vector<Case> cases = {
        {"20/10/2025", "Invalid isoformat string: '20/10/2025'"},
        {"", "Invalid isoformat string: ''"},
        {"2025-13-01T00:00", "Invalid isoformat string: '2025-13-01'"},
        {"yesterday's close", "Invalid isoformat string: \"yesterday'\""},
    };
    for (const auto& c : cases) {
        EXPECT_ERROR(detail::parse_date(c.text), ValueError, c.message) << c.text;
    }
}

// ---- Statements ------------------------------------------------------------------------

TEST(Statements, BucketExpressionsComeFromTheFixedTable) {
    // Hour and day are plain truncations. The other widths truncate to the next larger unit and
    // add whole steps by integer division: at 5m, 14:37 gives 37 / 5 = 7 steps and so 14:35; at
    // 4h, hour 14 gives 14 / 4 = 3 steps and so 12:00.
    EXPECT_EQ(detail::bucket_expr("1h"), "date_trunc('hour', ts)");
    EXPECT_EQ(detail::bucket_expr("1d"), "date_trunc('day', ts)");
    EXPECT_EQ(detail::bucket_expr("4h"),
              "date_trunc('day', ts) + (date_part('hour', ts)::int / 4) * interval '4 hour'");
    EXPECT_EQ(detail::bucket_expr("5m"),
              "date_trunc('hour', ts) + (date_part('minute', ts)::int / 5) * interval '5 min'");
    EXPECT_EQ(detail::bucket_expr("15m"),
              "date_trunc('hour', ts) + (date_part('minute', ts)::int / 15) * interval '15 min'");
    EXPECT_EQ(detail::bucket_expr("30m"),
              "date_trunc('hour', ts) + (date_part('minute', ts)::int / 30) * interval '30 min'");
    // Codes are matched exactly, so a trailing blank, another case or added text is an unknown key
    // and never becomes part of a statement. "1m" has no bucket expression either. The error text
    // is the quoted code.
    for (std::string code : {"1m", "1w", "1m ", "5M", "1d; DROP TABLE x"}) {
        EXPECT_ERROR(detail::bucket_expr(code), KeyError, core::repr_text(code)) << code;
    }
}

TEST(Statements, NamedPlaceholdersBecomePositionalParameters) {
    detail::SqlParams params;
    // The list becomes one array literal. Every element is put in double quotes with quote and
    // backslash escaped, which keeps "A,B}" a single element; the single quote in "it's" needs no
    // escape there.
    params.set("symbols", std::vector<std::string>{"OGDC", R"(O"B\C)", "A,B}", "it's"});
    params.set("start", DateTime::naive(2025, 10, 20));
    params.set("end", DateTime::naive(2025, 10, 21, 9, 30, 0, 500000));
    params.set("day", d(2026, 6, 22));
    params.set("unused", d(2000, 1, 1));
    // Numbers are given out in order of first use in the text, not in the order the parameters
    // were set. The second %(start)s reuses $2, "unused" is never sent, and a doubled percent sign
    // comes out as one.
    const auto bound = detail::bind_named(
        "WHERE symbol = ANY(%(symbols)s) AND ts >= %(start)s AND ts < %(end)s AND d = %(day)s "
        "AND e >= %(start)s AND t LIKE 'x%%'",
        params);
    EXPECT_EQ(bound.sql, "WHERE symbol = ANY($1) AND ts >= $2 AND ts < $3 AND d = $4 AND e >= $2 AND t LIKE 'x%'");
    EXPECT_THAT(bound.values, ElementsAre(R"({"OGDC","O\"B\\C","A,B}","it's"})", "2025-10-20 00:00:00",
                                          "2025-10-21 09:30:00.500000", "2026-06-22"));
    // The type number follows the kind of value: both times without a zone share one and the date
    // has its own. Entries line up with the values above, position by position.
    EXPECT_THAT(bound.type_oids, ElementsAre(1009u, 1114u, 1114u, 1082u));

    detail::SqlParams aware;
    // A time with a zone is written with its offset and gets 1184 instead of 1114, so the two
    // kinds stay apart. An empty list is still a typed array, "{}", with the same number as a
    // filled one.
    aware.set("t", DateTime::utc(2025, 10, 20, 4, 30));
    aware.set("none", std::vector<std::string>{});
    const auto b2 = detail::bind_named("%(t)s %(none)s", aware);
    EXPECT_THAT(b2.values, ElementsAre("2025-10-20 04:30:00+00:00", "{}"));
    EXPECT_THAT(b2.type_oids, ElementsAre(1184u, 1009u));
}

TEST(Statements, BindingRefusesMissingNamesAndNulCharacters) {
    detail::SqlParams params;
    params.set("a", d(2025, 1, 1));
    // An unknown name is a KeyError, whereas a malformed placeholder, unclosed or without a name,
    // is a ValueError.
    EXPECT_THROW(detail::bind_named("x = %(b)s", params), KeyError);
    EXPECT_THROW(detail::bind_named("x = %(a", params), ValueError);
    EXPECT_THROW(detail::bind_named("x = %s", params), ValueError);
    // The explicit length of 4 matters: built from the bare literal, the string would stop at the
    // NUL and hold only "AB".
    params.set("s", std::vector<std::string>{std::string("AB\0C", 4)});
    EXPECT_ERROR(detail::bind_named("%(s)s", params), ValueError,
                 "A string literal cannot contain NUL (0x00) characters.");
}

TEST(Statements, ServerTimeStampsBecomeIsoText) {
    // The blank becomes a T, a fraction is padded to six digits (.5 to .500000) and an offset of
    // hours alone gets its minutes. An offset with seconds is kept whole, and none is invented
    // where the server sent none. Text of another shape, such as infinity or a BC date, comes back
    // unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-10-20 09:30:00+05", "2025-10-20T09:30:00+05:00"},
        {"2025-10-20 09:30:00.5+05", "2025-10-20T09:30:00.500000+05:00"},
        {"2025-10-20 04:30:00.123456+00", "2025-10-20T04:30:00.123456+00:00"},
        {"2025-10-20 09:30:00+05:30", "2025-10-20T09:30:00+05:30"},
        {"1890-01-01 00:00:00+04:28:12", "1890-01-01T00:00:00+04:28:12"},
        {"2025-10-20 09:30:00-03", "2025-10-20T09:30:00-03:00"},
        {"2025-10-20 09:30:00", "2025-10-20T09:30:00"},
        {"infinity", "infinity"},
        {"0044-03-15 12:00:00+00 BC", "0044-03-15 12:00:00+00 BC"},
    };
    for (const auto& [server, iso] : cases) EXPECT_EQ(detail::iso_from_server_text(server), iso) << server;
}

TEST(Statements, QuotedTextForMessages) {
    // Single quotes are the default. Text with a single quote and no double quote switches to
    // double quotes; with both present, single quotes stay and the inner one is escaped.
    // Backslashes and control characters are always shown escaped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2d", "'2d'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b", "'a\\\\b'"},
        {"tab\tnew\nline\x01", "'tab\\tnew\\nline\\x01'"},
    };
    for (const auto& [text, repr] : cases) EXPECT_EQ(core::repr_text(text), repr);
}

// ---- Arguments -------------------------------------------------------------------------

// A server that cannot be reached: any query would fail with OperationalError,
// so an argument error proves that nothing was asked of the database.
class NoDatabase : public ::testing::Test {
protected:
    // The pool outlives a single test, so it is dropped before and after each one; otherwise
    // pool_stats could report a pool that another test had opened.
    void SetUp() override { detail::reset_pool_for_tests(); }
    void TearDown() override { detail::reset_pool_for_tests(); }
    // As a fixture member this is built before SetUp and destroyed after TearDown, so both resets
    // and the test body see the unreachable address.
    ConnectionEnv env{{{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}}};
};

TEST_F(NoDatabase, ArgumentErrorsComeBeforeAnyQuery) {
    struct Case {
        DateArg start;
        DateArg end;
        std::string interval;
        std::string message;
    };
    // The cases with two errors fix the order of the checks: dates are read first, then compared,
    // and the interval is looked at last. An end before the start therefore hides the bad "1D",
    // and the unreadable 20/10/2025 hides "2d". The comparison uses dates only, so 23:00 on the
    // 20th is reported as 2025-10-20.
    const std::vector<Case> cases = {
        {"2025-10-20", "2025-10-19", "1d", "end_date (2025-10-19) must not be before start_date (2025-10-20)"},
        {"2025-10-20", "2025-10-21", "1D", "Unsupported interval: '1D'"},
        {"2025-10-20", "2025-10-21", "1H", "Unsupported interval: '1H'"},
        {"2025-10-20", "2025-10-21", "1m ", "Unsupported interval: '1m '"},
        {"2025-10-20", "2025-10-21", "", "Unsupported interval: ''"},
        {"2025-10-20", "2025-10-19", "1D", "end_date (2025-10-19) must not be before start_date (2025-10-20)"},
        {"2025-10-20T23:00:00Z", d(2025, 10, 19), "2d",
         "end_date (2025-10-19) must not be before start_date (2025-10-20)"},
        {"20/10/2025", "2025-10-19", "2d", "Invalid isoformat string: '20/10/2025'"},
        {"2025-10-20", "soon", "1d", "Invalid isoformat string: 'soon'"},
    };
    for (const auto& c : cases) {
        EXPECT_ERROR(get_historical_data({"OGDC", "HBL"}, c.start, c.end, c.interval), ValueError,
                     c.message) << c.message;
    }
    EXPECT_FALSE(detail::pool_stats().created);
}

TEST_F(NoDatabase, IntradayRangeBeforeCoverageAsksNothing) {
    // The whole range ends before INTRADAY_COVERAGE_START, 20 October 2025, so the answer is known
    // without a query. The symbol still gets an entry, under its upper-case name, holding an empty
    // table with the usual columns.
    auto result = get_historical_data("ogdc", "2025-09-01", "2025-09-30", "5m");
    ASSERT_EQ(result.size(), 1u);
    const Table& bars = result.at("OGDC");
    EXPECT_EQ(bars.num_rows(), 0u);
    EXPECT_THAT(bars.column_names(), ElementsAre("datetime", "open", "high", "low", "close", "volume"));
    // A failed connection leaves no pool either, as UnreachableServerRaisesAndLeavesNoPool
    // expects. It is this check together with the normal return above that shows nothing was
    // tried.
    EXPECT_FALSE(detail::pool_stats().created);
}

TEST_F(NoDatabase, UnknownBucketCodeFailsBeforeAnyQuery) {
    // The KeyError, in place of an OperationalError, shows that the code is looked up before a
    // connection is opened. "1M" is a calendar period for resample_calendar but no bucket code for
    // the candle query.
    for (std::string code : {"1w", "1m ", "1M"}) {
        EXPECT_THROW(detail::run_candles_query({"OGDC"}, DateTime::naive(2025, 10, 20), DateTime::naive(2025, 10, 21),
                                               code),
                     KeyError);
    }
    // The reverse also holds: "1h" is a bucket code but no calendar period.
    EXPECT_THROW(detail::resample_calendar(Table({{"symbol", Column::texts({"A"})}}), "1h"), KeyError);
    EXPECT_FALSE(detail::pool_stats().created);
}

TEST_F(NoDatabase, UnreachableServerRaisesAndLeavesNoPool) {
    // The first covered day is asked for, so unlike the September range this call does go to the
    // server. The block is written out because the message has to be inspected; ADD_FAILURE
    // catches a call that returns normally.
    try {
        get_historical_data("OGDC", "2025-10-20", "2025-10-20", "1m");
        ADD_FAILURE() << "no error";
    } catch (const OperationalError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("127.0.0.1"));
    }
    EXPECT_FALSE(detail::pool_stats().created);
}

TEST_F(NoDatabase, SecretsStayOutOfErrorTexts) {
    // This guard sits on top of the fixture's environment, where the password is unset. It is
    // destroyed first, which restores that state before the fixture puts back its own variables.
    ScopedEnv password("DB_PASSWORD", "hunter2 secret");
    try {
        // The callback does nothing, since the error is expected while the connection is being
        // made.
        detail::with_connection([](detail::Connection&) {});
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_THAT(std::string(e.what()), Not(HasSubstr("hunter2")));
        // Looking for the keyword as well catches a message that repeats the connection text with
        // the password altered or cut.
        EXPECT_THAT(std::string(e.what()), Not(HasSubstr("password=")));
    }
}

// ---- Calendar resampling ---------------------------------------------------------------

Table daily(std::vector<std::string> symbols, std::vector<std::string> times, std::vector<double> open,
            std::vector<double> high, std::vector<double> low, std::vector<double> close, Column volume) {
    // Volume arrives as a finished column so that a test can choose between plain and nullable
    // integers; the other columns have a fixed kind.
    return Table({{"symbol", Column::texts(std::move(symbols))},
                  {"datetime", Column::texts(std::move(times))},
                  {"open", Column::reals(std::move(open))},
                  {"high", Column::reals(std::move(high))},
                  {"low", Column::reals(std::move(low))},
                  {"close", Column::reals(std::move(close))},
                  {"volume", std::move(volume)}});
}

std::vector<std::string> texts(const Table& t, const char* column) {
    auto span = t.column(column).texts();
    return {span.begin(), span.end()};
}

std::vector<double> reals(const Table& t, const char* column) {
    auto span = t.column(column).reals();
    return {span.begin(), span.end()};
}

std::vector<std::int64_t> ints(const Table& t, const char* column) {
    auto span = t.column(column).ints();
    return {span.begin(), span.end()};
}

TEST(ResampleCalendar, WeekOfHistoryDaysEndsOnSunday) {
    // Monday 13 to Friday 17 October 2025. The extremes lie on inner days, high 15 on Tuesday and
    // low 8 on Wednesday, so taking them from the first or last row would fail.
    const Table week = daily({"OGDC", "OGDC", "OGDC", "OGDC", "OGDC"},
                             {"2025-10-13", "2025-10-14", "2025-10-15", "2025-10-16", "2025-10-17"},
                             {10, 11, 12, 13, 14}, {10.5, 15, 12.5, 13.5, 14.5}, {9.5, 10.5, 8, 12.5, 13.5},
                             {10.2, 11.2, 12.2, 13.2, 14.2},
                             Column::optional_ints({100, std::nullopt, 300, 400, 500}));
    const Table bars = detail::resample_calendar(week, "1w");
    EXPECT_THAT(bars.column_names(), ElementsAre("symbol", "datetime", "open", "high", "low", "close", "volume"));
    // The label is the Sunday that closes the week, 19 October, although the last row is from
    // Friday.
    EXPECT_THAT(texts(bars, "datetime"), ElementsAre("2025-10-19 00:00:00+00:00"));
    EXPECT_THAT(reals(bars, "open"), ElementsAre(10));
    EXPECT_THAT(reals(bars, "high"), ElementsAre(15));
    EXPECT_THAT(reals(bars, "low"), ElementsAre(8));
    EXPECT_THAT(reals(bars, "close"), ElementsAre(14.2));
    // The missing volume is skipped, not spread to the sum: 100 + 300 + 400 + 500 = 1300. The
    // column stays nullable because the input was.
    EXPECT_EQ(bars.column("volume").kind(), ColumnKind::nullable_int64);
    EXPECT_THAT(ints(bars, "volume"), ElementsAre(1300));
}

TEST(ResampleCalendar, PeriodsOfEachRule) {
    struct Case {
        std::string interval;
        std::vector<std::string> days;
        std::vector<std::string> labels;
        std::vector<std::int64_t> volumes;
    };
    // Months and years are labelled with their first day, even if no row falls on it, but weeks
    // with their closing Sunday. In the weekly case 19 October is itself a Sunday and still
    // belongs to the week it closes, while Monday the 20th opens the next.
    const std::vector<Case> cases = {
        {"1M",
         {"2025-08-15", "2025-08-29", "2025-09-01", "2025-09-10"},
         {"2025-08-01 00:00:00+00:00", "2025-09-01 00:00:00+00:00"},
         {3, 12}},
        {"1Y", {"2025-01-01", "2025-06-30", "2025-10-10"}, {"2025-01-01 00:00:00+00:00"}, {7}},
        // Wednesday to Sunday make the first week; an empty week makes no bar.
        {"1w",
         {"2025-10-15", "2025-10-19", "2025-10-20", "2025-11-03"},
         {"2025-10-19 00:00:00+00:00", "2025-10-26 00:00:00+00:00", "2025-11-09 00:00:00+00:00"},
         {3, 4, 8}},
        // Bars of the candle table carry the server's offset; they belong to the
        // date written on them.
        {"1M",
         {"2025-11-30T00:00:00+05:00", "2025-12-01T00:00:00+05:00", "2025-12-31T00:00:00-03:00"},
         {"2025-11-01 00:00:00+00:00", "2025-12-01 00:00:00+00:00"},
         {1, 6}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> volumes;
        std::vector<double> prices;
        for (std::size_t i = 0; i < c.days.size(); ++i) {
            // Volumes are powers of two, so each sum tells exactly which days went into a bar: 12
            // is 4 + 8, the third and fourth day.
            volumes.push_back(std::int64_t{1} << i);
            prices.push_back(static_cast<double>(i + 1));
        }
        const Table in = daily(std::vector<std::string>(c.days.size(), "X"), c.days, prices, prices, prices, prices,
                               Column::ints(volumes));
        const Table bars = detail::resample_calendar(in, c.interval);
        EXPECT_EQ(texts(bars, "datetime"), c.labels) << c.interval;
        // The offset case depends on this sum. Midnight of 1 December at +05:00 is 19:00 UTC on 30
        // November; converted to UTC, that day would move to November and the volumes would be 3
        // and 4 instead of 1 and 6.
        EXPECT_EQ(ints(bars, "volume"), c.volumes) << c.interval;
        EXPECT_EQ(bars.column("volume").kind(), ColumnKind::int64);
    }
}

TEST(ResampleCalendar, SymbolsComeOutInAscendingOrderAndLabelsRenumbered) {
    // The joined halves of a straddling daily fetch: history rows of both
    // symbols, then candle rows of both.
    const Table in = daily({"PPL", "HBL", "PPL", "HBL"},
                           {"2025-10-17", "2025-10-17", "2025-10-20T00:00:00+05:00", "2025-10-20T00:00:00+05:00"},
                           {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4},
                           Column::optional_ints({10, std::nullopt, 30, 40}));
    // Each symbol's rows are apart and in two date formats, yet must join into one October bar.
    // HBL takes rows 2 and 4: open 2, close 4, volume 40 with the missing value skipped. PPL takes
    // rows 1 and 3: open 1, close 3, volume 10 + 30 = 40.
    const Table bars = detail::resample_calendar(in, "1M");
    EXPECT_THAT(texts(bars, "symbol"), ElementsAre("HBL", "PPL"));
    EXPECT_THAT(reals(bars, "open"), ElementsAre(2, 1));
    EXPECT_THAT(reals(bars, "close"), ElementsAre(4, 3));
    EXPECT_THAT(ints(bars, "volume"), ElementsAre(40, 40));
    // Grouping changes the number and order of rows, so the result must carry fresh row labels,
    // not those of the input.
    EXPECT_TRUE(bars.has_default_labels());
}

TEST(ResampleCalendar, EmptyInputsAndPeriodsWithoutOpen) {
    const Table none = daily({}, {}, {}, {}, {}, {}, Column::ints({}));
    // An empty table comes back equal to the input, columns and kinds included.
    EXPECT_TRUE(detail::resample_calendar(none, "1w").equals(none));

    const double nan = std::nan("");
    // A period in which no row has an open yields no bar, even though its high, low, close and
    // volume are present. The result keeps all seven columns with zero rows.
    const Table no_open = daily({"X", "X"}, {"2025-10-13", "2025-10-14"}, {nan, nan}, {1, 2}, {1, 2}, {1, 2},
                                Column::ints({5, 6}));
    const Table bars = detail::resample_calendar(no_open, "1w");
    EXPECT_EQ(bars.num_rows(), 0u);
    EXPECT_THAT(bars.column_names(), ElementsAre("symbol", "datetime", "open", "high", "low", "close", "volume"));

    // Daily bars are the input here, so "1d" is not a period this function knows.
    EXPECT_THROW(detail::resample_calendar(no_open, "1d"), KeyError);
}

// ---- Result map ------------------------------------------------------------------------

TEST(BarTablesMap, KeepsFirstEntryAndOrder) {
    BarTables tables;
    tables.add("B", Table({{"x", Column::ints({1})}}));
    tables.add("A", Table({{"x", Column::ints({2})}}));
    // Adding a symbol a second time changes nothing: "B" keeps its first table, value 1 and not 3,
    // and its place. Symbols come out in the order they were added, not sorted.
    tables.add("B", Table({{"x", Column::ints({3})}}));
    EXPECT_THAT(tables.symbols(), ElementsAre("B", "A"));
    EXPECT_EQ(tables.at("B").column("x").ints()[0], 1);
    EXPECT_TRUE(tables.contains("A"));
    // Looking up an absent symbol raises an error and does not create an empty entry.
    EXPECT_THROW(tables.at("C"), KeyError);
}

}  // namespace
}  // namespace norvik::trader_core::data::sources
