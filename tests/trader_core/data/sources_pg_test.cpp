// The candle source against a real PostgreSQL server (scripts/with-postgres.sh).
// Each test gets a scratch database whose TimeZone is UTC or Asia/Karachi, so
// that bucket starts, day windows, gap bounds and offsets are checked in both.

#include "norvik/trader_core/data/sources.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "pg_fixture.hpp"
#include "support/error_assert.hpp"

namespace norvik::trader_core::data::sources {
namespace {

using core::ColumnKind;
using core::Date;
using core::DateTime;
using core::Table;
using norvik::testing::PgSession;
using norvik::testing::ScopedEnv;
using norvik::testing::ScratchDatabase;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Log checks pass this name to the capture, so that they compare the messages of this logger.
constexpr const char* kLogger = "norvik.trader_core.data.sources";

Date d(int y, int m, int day) { return Date::from_ymd(y, m, day); }
DateTime midnight(int y, int m, int day) { return DateTime::naive(y, m, day); }

// One row for candles_1m; an empty optional is stored as NULL. A ts without an offset is read in
// the scratch database's zone, so the same text means a different instant in the UTC run than in
// the Karachi run.
struct Candle {
    std::string symbol;
    std::string ts;  // wall time in the server's zone, or with an explicit offset
    std::optional<double> open, high, low, close;
    std::optional<std::int64_t> volume;
};

// One row for historical_ohlcv. Its date has no time or zone, so these rows read the same in both
// server zones.
struct Daily {
    std::string symbol;
    std::string date;
    std::optional<double> open, high, low, close;
    std::optional<std::int64_t> volume;
};

// fmt prints the shortest text that reads back as the same double, so 100.25 reaches the server as
// exactly 100.25.
std::string literal(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "NULL"; }
std::string literal(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

// Test-controlled values only.
void insert(PgSession& s, const std::vector<Candle>& rows) {
    // Builds one statement with a value group per row, where the first group gets no leading
    // comma. At least one row is needed, since VALUES with nothing after it is a syntax error.
    std::string sql = "INSERT INTO public.candles_1m (ts, symbol, open, high, low, close, volume) VALUES ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Candle& c = rows[i];
        // The $q$ quoting lets a symbol contain apostrophes and backslashes unescaped, which
        // SymbolsAreBoundNeverSpliced relies on. The symbol must not contain $q$ itself.
        sql += fmt::format("{}('{}', $q${}$q$, {}, {}, {}, {}, {})", i ? ", " : "", c.ts, c.symbol, literal(c.open),
                           literal(c.high), literal(c.low), literal(c.close), literal(c.volume));
    }
    s.exec(sql);
}

// Same scheme for daily history, but symbols sit in ordinary quotes and so must not contain an
// apostrophe. Callers spell out the vector's element type to choose between the two overloads.
void insert(PgSession& s, const std::vector<Daily>& rows) {
    std::string sql = "INSERT INTO public.historical_ohlcv (symbol, date, open, high, low, close, volume) VALUES ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Daily& r = rows[i];
        sql += fmt::format("{}('{}', '{}', {}, {}, {}, {}, {})", i ? ", " : "", r.symbol, r.date, literal(r.open),
                           literal(r.high), literal(r.low), literal(r.close), literal(r.volume));
    }
    s.exec(sql);
}

// A candle with no missing value. Tests that need a NULL fill in a Candle directly.
Candle minute(std::string symbol, std::string ts, double o, double h, double l, double c, std::int64_t v) {
    return Candle{std::move(symbol), std::move(ts), o, h, l, c, v};
}

// Each row as "[symbol|]datetime|open|high|low|close|volume" ("NA" for a
// missing volume).
std::vector<std::string> rows_of(const Table& t) {
    std::vector<std::string> out;
    // Tables from the detail functions carry a symbol column, while the tables that
    // get_historical_data returns per symbol do not. One helper serves both by adding the prefix
    // when the column is there.
    const bool with_symbol = t.has_column("symbol");
    const auto& volume = t.column("volume");
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
        std::string row;
        if (with_symbol) row += t.column("symbol").texts()[i] + "|";
        row += t.column("datetime").texts()[i];
        // A missing price shows up as "nan", because the real columns hold NaN for it. Volume is
        // an integer column with its own missing mark, so it is asked about before the number is
        // read.
        for (const char* c : {"open", "high", "low", "close"}) row += fmt::format("|{}", t.column(c).reals()[i]);
        row += volume.is_missing(i) ? "|NA" : fmt::format("|{}", volume.ints()[i]);
        out.push_back(row);
    }
    return out;
}

std::vector<std::string> datetimes(const Table& t) {
    // The texts are copied into a vector, so the result does not depend on the table staying
    // alive.
    auto span = t.column("datetime").texts();
    return {span.begin(), span.end()};
}

const std::vector<std::string> kSymbolBarColumns = {"symbol", "datetime", "open", "high", "low", "close", "volume"};
const std::vector<std::string> kBarColumns = {"datetime", "open", "high", "low", "close", "volume"};

// Runs each of its tests once per server zone, the parameter being the zone's name. Every run gets
// a fresh scratch database, so rows inserted by one test cannot reach another.
class CandleDb : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Both FAIL and GTEST_SKIP return from this function, which leaves db_ null. GoogleTest
        // then leaves out the test body but still calls TearDown, where resetting a null pointer
        // does nothing.
        NORVIK_REQUIRE_POSTGRES();
        db_ = std::make_unique<ScratchDatabase>(GetParam());
    }
    void TearDown() override { db_.reset(); }

    PgSession& sql() { return db_->session(); }
    // The server's offset for these dates, as the result texts carry it.
    std::string off() const { return GetParam() == "UTC" ? "+00:00" : "+05:00"; }
    // "2025-10-20 09:30" -> "2025-10-20T09:30:00+05:00" in the server zone.
    std::string at(const std::string& wall) const {
        // Needs the form "YYYY-MM-DD HH:MM": index 10 is the blank after the date. Seconds are
        // fixed at 00, so a timestamp with seconds is written out in the test and completed with
        // off().
        std::string text = wall;
        text[10] = 'T';
        return text + ":00" + off();
    }

    std::unique_ptr<ScratchDatabase> db_;
};

std::string zone_name(const ::testing::TestParamInfo<std::string>& info) {
    // GoogleTest accepts only letters, digits and underscores in a parameter name, so
    // "Asia/Karachi" becomes "Asia_Karachi".
    std::string name = info.param;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(ServerZones, CandleDb, ::testing::Values("UTC", "Asia/Karachi"), zone_name);

// ---- Session -------------------------------------------------------------------------

TEST_P(CandleDb, SessionKeepsTheServerZoneAndSetsOnlyIsoDates) {
    std::optional<std::string> tz, datestyle, timeout;
    detail::with_connection([&](detail::Connection& conn) {
        // The fixture sets nothing but the time zone on the database, so the zone must come
        // through unchanged while the ISO date format and the timeout are read as the source's
        // connection has them. The values are copied out because the connection goes back when the
        // body ends.
        auto rows = conn.execute(
            "SELECT current_setting('TimeZone') AS tz, current_setting('DateStyle') AS ds, "
            "current_setting('statement_timeout') AS st");
        tz = rows.get(0, "tz");
        datestyle = rows.get(0, "ds");
        timeout = rows.get(0, "st");
    });
    EXPECT_EQ(tz, GetParam());
    EXPECT_EQ(datestyle, "ISO, MDY");
    EXPECT_EQ(timeout, "30s");
}

// ---- Candle query --------------------------------------------------------------------

TEST_P(CandleDb, RawMinutesOfTheHalfOpenWindow) {
    // The first and last rows sit just outside the window: 23:59 of the day before, and exactly
    // the end, which is excluded. A row exactly at the start is included. The row at 09:31:30.5
    // shows that "1m" returns stored rows as they are, without rounding to the minute, and that a
    // fraction is written with six digits.
    insert(sql(), std::vector<Candle>{
                      minute("OGDC", "2025-10-19 23:59", 1, 1, 1, 1, 1),
                      minute("OGDC", "2025-10-20 00:00", 100.25, 101, 99.5, 100.75, 10),
                      minute("OGDC", "2025-10-20 09:30", 101, 102, 100, 101.5, 20),
                      minute("OGDC", "2025-10-20 09:31:30.5", 101.5, 102, 101, 101.75, 30),
                      minute("OGDC", "2025-10-21 00:00", 2, 2, 2, 2, 2),
                  });
    const Table t = detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m");
    EXPECT_EQ(t.column_names(), kSymbolBarColumns);
    EXPECT_THAT(rows_of(t), ElementsAre("OGDC|" + at("2025-10-20 00:00") + "|100.25|101|99.5|100.75|10",
                                        "OGDC|" + at("2025-10-20 09:30") + "|101|102|100|101.5|20",
                                        "OGDC|2025-10-20T09:31:30.500000" + off() + "|101.5|102|101|101.75|30"));
    EXPECT_EQ(t.column("volume").kind(), ColumnKind::int64);
    EXPECT_TRUE(t.has_default_labels());
}

TEST_P(CandleDb, DatabaseBucketsEveryInterval) {
    // The 09:30 to 09:34 minutes fill one 5m bar: open 10 from the first, high 12 from 09:31, low
    // 8.5 from 09:32, close 11.5 from the last, volume 100+200+300+400+500 = 1500. The 09:35
    // minute starts the next one.
    insert(sql(), std::vector<Candle>{
                      minute("OGDC", "2025-10-20 09:30", 10, 11, 9, 10.5, 100),
                      minute("OGDC", "2025-10-20 09:31", 10.5, 12, 10, 11, 200),
                      minute("OGDC", "2025-10-20 09:32", 11, 11.5, 8.5, 11.25, 300),
                      minute("OGDC", "2025-10-20 09:33", 11.25, 11.5, 11, 11.25, 400),
                      minute("OGDC", "2025-10-20 09:34", 11.25, 11.75, 11, 11.5, 500),
                      minute("OGDC", "2025-10-20 09:35", 11.5, 11.75, 11.25, 11.625, 600),
                      minute("OGDC", "2025-10-20 13:59", 12, 12.5, 11.875, 12.25, 700),
                      minute("OGDC", "2025-10-20 16:00", 13, 13.5, 12.875, 13.25, 800),
                  });
    struct Case {
        std::string interval;
        std::vector<std::string> rows;
    };
    // From 15m upward the 09:35 minute joins the first bar, so the close becomes 11.625 and the
    // volume 1500+600 = 2100.
    const std::string early_bar = "|10|12|8.5|11.625|2100";
    // These minutes stay alone in their bars up to 4h, so only the bar start changes: 13:59 falls
    // to 13:55, 13:45, 13:30, 13:00 and 12:00, while 16:00 is a boundary for each interval. The
    // day bar merges everything: 2100+700+800 = 3600.
    const std::string late1 = "|12|12.5|11.875|12.25|700", late2 = "|13|13.5|12.875|13.25|800";
    const std::vector<Case> cases = {
        {"5m",
         {at("2025-10-20 09:30") + "|10|12|8.5|11.5|1500", at("2025-10-20 09:35") + "|11.5|11.75|11.25|11.625|600",
          at("2025-10-20 13:55") + late1, at("2025-10-20 16:00") + late2}},
        {"15m", {at("2025-10-20 09:30") + early_bar, at("2025-10-20 13:45") + late1, at("2025-10-20 16:00") + late2}},
        {"30m", {at("2025-10-20 09:30") + early_bar, at("2025-10-20 13:30") + late1, at("2025-10-20 16:00") + late2}},
        {"1h", {at("2025-10-20 09:00") + early_bar, at("2025-10-20 13:00") + late1, at("2025-10-20 16:00") + late2}},
        {"4h", {at("2025-10-20 08:00") + early_bar, at("2025-10-20 12:00") + late1, at("2025-10-20 16:00") + late2}},
        {"1d", {at("2025-10-20 00:00") + "|10|13.5|8.5|13.25|3600"}},
    };
    for (const auto& c : cases) {
        const Table t = detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 21), c.interval);
        std::vector<std::string> expected;
        for (const auto& r : c.rows) expected.push_back("OGDC|" + r);
        // The interval is added to the message because one loop covers all cases, and the rows
        // alone would not tell which one failed.
        EXPECT_EQ(rows_of(t), expected) << c.interval;
        EXPECT_EQ(t.column_names(), kSymbolBarColumns);
        EXPECT_EQ(t.column("volume").kind(), ColumnKind::int64);
    }
}

TEST_P(CandleDb, DaysAndHoursFollowTheServerZone) {
    // One instant: 22:00 UTC is 03:00 of the next day in Karachi.
    insert(sql(), std::vector<Candle>{minute("OGDC", "2025-10-20 22:00:00+00", 5, 6, 4, 5.5, 9)});
    const bool utc = GetParam() == "UTC";
    // The window also starts at midnight in the server's zone. Two days are asked for so that the
    // instant lies inside it in both runs, on the 20th in UTC and on the 21st in Karachi.
    const Table day = detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 22), "1d");
    EXPECT_THAT(datetimes(day),
                ElementsAre(utc ? "2025-10-20T00:00:00+00:00" : "2025-10-21T00:00:00+05:00"));
    // Four-hour buckets count from local midnight: 22:00 lies in the bucket from 20:00, and 03:00
    // in the one from 00:00.
    const Table four = detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 22), "4h");
    EXPECT_THAT(datetimes(four),
                ElementsAre(utc ? "2025-10-20T20:00:00+00:00" : "2025-10-21T00:00:00+05:00"));

    // fetch_intraday takes whole days with the last one included, so the same date twice means one
    // local day. The instant belongs to that day in Karachi but not in UTC.
    const Table next_day = detail::fetch_intraday({"OGDC"}, d(2025, 10, 21), d(2025, 10, 21), "1m");
    if (utc) {
        EXPECT_EQ(next_day.num_rows(), 0u);
    } else {
        EXPECT_THAT(datetimes(next_day), ElementsAre("2025-10-21T03:00:00+05:00"));
    }
}

TEST_P(CandleDb, GapDaysAreNeverReturnedOrCounted) {
    // The rows at 2026-06-22 00:00 and 2026-06-29 23:59 sit at the two edges of the gap and must
    // vanish, while the minute before and the minute after stay. Each volume is a different power
    // of two, so a sum would show which gap row had been counted by mistake.
    insert(sql(), std::vector<Candle>{
                      minute("OGDC", "2026-06-21 23:59", 1, 1, 1, 1, 1),
                      minute("OGDC", "2026-06-22 00:00", 2, 2, 2, 2, 2),
                      minute("OGDC", "2026-06-25 12:00", 4, 4, 4, 4, 4),
                      minute("OGDC", "2026-06-29 23:59", 8, 8, 8, 8, 8),
                      minute("OGDC", "2026-06-30 00:00", 16, 16, 16, 16, 16),
                  });
    const Table raw = detail::fetch_intraday({"OGDC"}, d(2026, 6, 21), d(2026, 6, 30), "1m");
    EXPECT_THAT(datetimes(raw), ElementsAre(at("2026-06-21 23:59"), at("2026-06-30 00:00")));
    const Table days = detail::fetch_daily({"OGDC"}, d(2026, 6, 21), d(2026, 6, 30));
    EXPECT_THAT(rows_of(days), ElementsAre("OGDC|" + at("2026-06-21 00:00") + "|1|1|1|1|1",
                                           "OGDC|" + at("2026-06-30 00:00") + "|16|16|16|16|16"));
    // The surviving 23:59 minute falls into the bucket from 20:00. No bar appears for the gap, not
    // even an empty one.
    const Table hours = detail::fetch_intraday({"OGDC"}, d(2026, 6, 21), d(2026, 6, 30), "4h");
    EXPECT_THAT(datetimes(hours), ElementsAre(at("2026-06-21 20:00"), at("2026-06-30 00:00")));
}

TEST_P(CandleDb, MissingValuesInCandles) {
    // The first two minutes share a 5m bar and have gaps in different columns; the third is
    // complete and forms a bar of its own, which must stay unaffected.
    insert(sql(), std::vector<Candle>{
                      Candle{"OGDC", "2025-10-20 09:30", std::nullopt, 11, std::nullopt, 10, std::nullopt},
                      Candle{"OGDC", "2025-10-20 09:31", 10.5, std::nullopt, 9, std::nullopt, std::nullopt},
                      Candle{"OGDC", "2025-10-20 09:35", 12, 13, 11, 12.5, 50},
                  });
    utils::logger::LogCapture capture;
    const Table raw = detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m");
    // In raw rows a NULL price stays missing as nan, but a NULL volume becomes 0 and is logged
    // once per row.
    EXPECT_THAT(rows_of(raw), ElementsAre("OGDC|" + at("2025-10-20 09:30") + "|nan|11|nan|10|0",
                                          "OGDC|" + at("2025-10-20 09:31") + "|10.5|nan|9|nan|0",
                                          "OGDC|" + at("2025-10-20 09:35") + "|12|13|11|12.5|50"));
    EXPECT_THAT(capture.texts_of(kLogger),
                ElementsAre("Missing volume for OGDC at " + at("2025-10-20 09:30") + "; counted as 0",
                            "Missing volume for OGDC at " + at("2025-10-20 09:31") + "; counted as 0"));

    // A bar takes its first minute's open and last minute's close even when
    // missing; highs and lows skip missing values; no volume at all sums to 0.
    capture.clear();
    const Table bars = detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "5m");
    // Open is nan from 09:30 and close is nan from 09:31, although the other minute has a value
    // for each. High 11 and low 9 come from the one minute that has them.
    EXPECT_THAT(rows_of(bars), ElementsAre("OGDC|" + at("2025-10-20 09:30") + "|nan|11|9|nan|0",
                                           "OGDC|" + at("2025-10-20 09:35") + "|12|13|11|12.5|50"));
    // One message for the bar, stamped with the bar's start, and not one for each of its two
    // minutes.
    EXPECT_THAT(capture.texts_of(kLogger),
                ElementsAre("Missing volume for OGDC at " + at("2025-10-20 09:30") + "; counted as 0"));
}

TEST_P(CandleDb, SymbolsInOneStatementSortedBySymbol) {
    // PPL is inserted with its later minute first and is also requested before HBL, so the
    // expected order by symbol and then time can come from neither. The "hbl" row must stay out:
    // this query matches case exactly, and upper-casing takes place in get_historical_data.
    insert(sql(), std::vector<Candle>{
                      minute("PPL", "2025-10-20 09:31", 3, 3, 3, 3, 3),
                      minute("PPL", "2025-10-20 09:30", 2, 2, 2, 2, 2),
                      minute("HBL", "2025-10-20 09:32", 1, 1, 1, 1, 1),
                      minute("hbl", "2025-10-20 09:32", 9, 9, 9, 9, 9),
                  });
    const Table t = detail::run_candles_query({"PPL", "HBL"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m");
    EXPECT_THAT(rows_of(t), ElementsAre("HBL|" + at("2025-10-20 09:32") + "|1|1|1|1|1",
                                        "PPL|" + at("2025-10-20 09:30") + "|2|2|2|2|2",
                                        "PPL|" + at("2025-10-20 09:31") + "|3|3|3|3|3"));

    struct Empty {
        std::vector<std::string> symbols;
        DateTime start, end;
        std::string interval;
    };
    // An unknown symbol, an empty symbol list and a window without rows. Each gives a table with
    // no rows but the full set of columns, so a caller can read a column without first checking
    // for emptiness.
    const std::vector<Empty> empties = {
        {{"NONE"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m"},
        {{}, midnight(2025, 10, 20), midnight(2025, 10, 21), "5m"},
        {{"PPL"}, midnight(2025, 10, 21), midnight(2025, 10, 22), "1d"},
    };
    for (const auto& e : empties) {
        const Table none = detail::run_candles_query(e.symbols, e.start, e.end, e.interval);
        EXPECT_EQ(none.num_rows(), 0u);
        EXPECT_EQ(none.column_names(), kSymbolBarColumns);
    }
}

TEST_P(CandleDb, SymbolsAreBoundNeverSpliced) {
    // Holds an apostrophe, a comma, double quotes, braces and a backslash, which have a meaning in
    // SQL strings or PostgreSQL array texts. The symbol must match its own row and come back
    // unchanged.
    const std::string odd = R"(O'B,"{x}\)";
    insert(sql(), std::vector<Candle>{minute(odd, "2025-10-20 09:30", 1, 1, 1, 1, 1),
                                      minute("OGDC", "2025-10-20 09:30", 2, 2, 2, 2, 2)});
    const Table exact = detail::run_candles_query({odd}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m");
    EXPECT_THAT(rows_of(exact), ElementsAre(odd + "|" + at("2025-10-20 09:30") + "|1|1|1|1|1"));

    // Pasted into a statement, the first would end the string and add a command. In an array text,
    // the second would turn one symbol into two and find the OGDC row, and the third would close
    // the array early. As plain values they match nothing.
    for (const std::string hostile : {"X'); DROP TABLE public.candles_1m; --", "OGDC\",\"OGDC", "OGDC}"}) {
        const Table none = detail::run_candles_query({hostile}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m");
        EXPECT_EQ(none.num_rows(), 0u) << hostile;
        const auto bars = get_historical_data(hostile, "2025-10-20", "2025-10-20", "1h");
        // Fatal on purpose, since begin() is dereferenced next and needs an entry. An unknown
        // symbol still gets one, with an empty table.
        ASSERT_EQ(bars.size(), 1u);
        EXPECT_EQ(bars.begin()->second.num_rows(), 0u);
    }
    // The count shows both that the table still exists and that its two rows are untouched.
    EXPECT_EQ(sql().scalar("SELECT count(*) FROM public.candles_1m"), "2");
}

// ---- Intraday and daily fetch --------------------------------------------------------

TEST_P(CandleDb, IntradayStartMovesToTheCoverageStart) {
    // The row of 2025-10-19 is stored but lies before the coverage start, so it must not be
    // returned even though the request begins on 2025-10-01. The last row is at midnight just
    // after the requested end day, which is itself included in full.
    insert(sql(), std::vector<Candle>{
                      minute("OGDC", "2025-10-19 15:00", 1, 1, 1, 1, 1),
                      minute("OGDC", "2025-10-20 09:30", 2, 2, 2, 2, 2),
                      minute("OGDC", "2025-10-31 15:00", 3, 3, 3, 3, 3),
                      minute("OGDC", "2025-11-01 00:00", 4, 4, 4, 4, 4),
                  });
    utils::logger::LogCapture capture;
    const Table moved = detail::fetch_intraday({"OGDC"}, d(2025, 10, 1), d(2025, 10, 31), "1m");
    EXPECT_THAT(datetimes(moved), ElementsAre(at("2025-10-20 09:30"), at("2025-10-31 15:00")));
    EXPECT_THAT(capture.texts_of(kLogger),
                ElementsAre("Intraday data only available from 2025-10-20. Requested start date 2025-10-01 has "
                            "been adjusted to 2025-10-20."));

    capture.clear();
    // A request that starts exactly on the coverage day needs no adjustment and must log nothing.
    const Table first_day = detail::fetch_intraday({"OGDC"}, d(2025, 10, 20), d(2025, 10, 20), "1m");
    EXPECT_THAT(datetimes(first_day), ElementsAre(at("2025-10-20 09:30")));
    EXPECT_THAT(capture.texts_of(kLogger), IsEmpty());

    capture.clear();
    // Here the moved start, 2025-10-20, lies after the requested end. The result is an empty table
    // with its columns and not an error, and the adjustment is still logged.
    const Table before = detail::fetch_intraday({"OGDC"}, d(2025, 9, 1), d(2025, 9, 30), "1m");
    EXPECT_EQ(before.num_rows(), 0u);
    EXPECT_EQ(before.column_names(), kSymbolBarColumns);
    EXPECT_THAT(capture.texts_of(kLogger),
                ElementsAre("Intraday data only available from 2025-10-20. Requested start date 2025-09-01 has "
                            "been adjusted to 2025-10-20."));
}

// Adds rows on both sides of 2025-10-20, the day on which daily bars change from the history table
// to bars built from candles.
class DailyDb : public CandleDb {
protected:
    void SetUp() override {
        CandleDb::SetUp();
        // The requirement macro returns from CandleDb::SetUp only, so the outcome has to be
        // checked again here. Without this line sql() would go through a null db_ when no server
        // is configured.
        if (IsSkipped() || HasFatalFailure()) return;
        // The OGDC row of 2025-10-20 carries 900 throughout as a marker: it would stand out in a
        // result if history were read past the day before. The row of 2025-10-17 has no open and
        // no volume, for the missing-value checks.
        insert(sql(), std::vector<Daily>{
                          {"OGDC", "2025-10-01", 100.5, 101, 99, 100, 1000},
                          {"OGDC", "2025-10-17", std::nullopt, 102, 100, 101, std::nullopt},
                          {"OGDC", "2025-10-19", 101, 103, 100.5, 102, 3000},
                          {"OGDC", "2025-10-20", 900, 900, 900, 900, 900},
                          {"HBL", "2025-10-18", 50, 51, 49, 50.5, 50},
                          {"PPL", "2025-10-18", 70, 71, 69, 70.5, 70},
                      });
        insert(sql(), std::vector<Candle>{
                          minute("OGDC", "2025-10-20 09:30", 104, 105, 103, 104.5, 10),
                          minute("OGDC", "2025-10-20 10:00", 104.5, 106, 104, 105, 20),
                          minute("HBL", "2025-10-21 10:00", 52, 53, 51, 52.5, 5),
                      });
    }
};

// A derived fixture does not inherit the instantiation of CandleDb; without its own, the DailyDb
// tests would not run.
INSTANTIATE_TEST_SUITE_P(ServerZones, DailyDb, ::testing::Values("UTC", "Asia/Karachi"), zone_name);

TEST_P(DailyDb, HistoryBeforeTheCoverageStart) {
    const Table t = detail::fetch_daily({"OGDC"}, d(2025, 10, 1), d(2025, 10, 19));
    EXPECT_EQ(t.column_names(), kSymbolBarColumns);
    // History rows are stamped with the bare date, without time or offset. A missing volume stays
    // missing here, unlike in candle rows, where it counts as 0, and so the column has the
    // nullable kind.
    EXPECT_THAT(rows_of(t), ElementsAre("OGDC|2025-10-01|100.5|101|99|100|1000", "OGDC|2025-10-17|nan|102|100|101|NA",
                                        "OGDC|2025-10-19|101|103|100.5|102|3000"));
    EXPECT_EQ(t.column("volume").kind(), ColumnKind::nullable_int64);

    const Table none = detail::fetch_daily({"NONE"}, d(2025, 10, 1), d(2025, 10, 19));
    EXPECT_EQ(none.num_rows(), 0u);
    EXPECT_EQ(none.column_names(), kSymbolBarColumns);
}

TEST_P(DailyDb, CandleDaysFromTheCoverageStart) {
    // The history row of 2025-10-20 is not read.
    const Table t = detail::fetch_daily({"OGDC"}, d(2025, 10, 20), d(2025, 10, 21));
    // Built from the two minutes of 2025-10-20: open 104, high max(105, 106) = 106, low min(103,
    // 104) = 103, close 105, volume 10+20 = 30.
    EXPECT_THAT(rows_of(t), ElementsAre("OGDC|" + at("2025-10-20 00:00") + "|104|106|103|105|30"));
    EXPECT_EQ(t.column("volume").kind(), ColumnKind::int64);
}

TEST_P(DailyDb, StraddlingRangeJoinsHistoryThenCandles) {
    // The range is split at the coverage start: the 18th and 19th come from history, the 20th and
    // 21st from candles. Each part is sorted by symbol and then the two are joined, so HBL appears
    // twice and the whole is not in symbol order.
    const Table both = detail::fetch_daily({"OGDC", "HBL"}, d(2025, 10, 18), d(2025, 10, 21));
    EXPECT_THAT(rows_of(both), ElementsAre("HBL|2025-10-18|50|51|49|50.5|50", "OGDC|2025-10-19|101|103|100.5|102|3000",
                                           "HBL|" + at("2025-10-21 00:00") + "|52|53|51|52.5|5",
                                           "OGDC|" + at("2025-10-20 00:00") + "|104|106|103|105|30"));
    // One part from history is enough to make the joined volume column nullable, even if no value
    // is missing.
    EXPECT_EQ(both.column("volume").kind(), ColumnKind::nullable_int64);
    EXPECT_TRUE(both.has_default_labels());

    // The only HBL history row is from the 18th, before this start, so the history part is empty.
    // An empty part must not change the column kind, which stays int64.
    const Table candles_only = detail::fetch_daily({"HBL"}, d(2025, 10, 19), d(2025, 10, 21));
    EXPECT_THAT(rows_of(candles_only), ElementsAre("HBL|" + at("2025-10-21 00:00") + "|52|53|51|52.5|5"));
    EXPECT_EQ(candles_only.column("volume").kind(), ColumnKind::int64);

    // The opposite case: PPL has no candles, so the history part alone decides the kind, although
    // the range reaches past the coverage start.
    const Table history_only = detail::fetch_daily({"PPL"}, d(2025, 10, 17), d(2025, 10, 22));
    EXPECT_THAT(rows_of(history_only), ElementsAre("PPL|2025-10-18|70|71|69|70.5|70"));
    EXPECT_EQ(history_only.column("volume").kind(), ColumnKind::nullable_int64);
}

// ---- Entry points --------------------------------------------------------------------

TEST_P(DailyDb, OneTablePerRequestedSymbol) {
    // Symbols are upper-cased and then repeated ones dropped, keeping the order of first
    // appearance. Blanks are not trimmed, so " ogdc " becomes a separate symbol " OGDC " that
    // matches no row. Without an interval argument the bars are daily.
    const auto result = get_historical_data({"ogdc", "OGDC", " ogdc ", "hbl", "NONE"}, "2025-10-20", "2025-10-21");
    EXPECT_THAT(result.symbols(), ElementsAre("OGDC", " OGDC ", "HBL", "NONE"));
    const Table& ogdc = result.at("OGDC");
    EXPECT_EQ(ogdc.column_names(), kBarColumns);
    EXPECT_THAT(rows_of(ogdc), ElementsAre(at("2025-10-20 00:00") + "|104|106|103|105|30"));
    EXPECT_THAT(rows_of(result.at("HBL")), ElementsAre(at("2025-10-21 00:00") + "|52|53|51|52.5|5"));
    // HBL's rows are cut out of a table shared by several symbols, yet they must have default row
    // labels again, not their positions in that table.
    EXPECT_TRUE(result.at("HBL").has_default_labels());
    for (const char* empty : {" OGDC ", "NONE"}) {
        EXPECT_EQ(result.at(empty).num_rows(), 0u);
        EXPECT_EQ(result.at(empty).column_names(), kBarColumns);
    }
    // The single-symbol call must give the same table as the entry in the map, with the same
    // treatment of lower case.
    EXPECT_TRUE(get_historical_data_single("ogdc", "2025-10-20", "2025-10-21").equals(ogdc));
}

TEST_P(DailyDb, StraddlingDailyBarsMixBothTextForms) {
    // A Date, a DateTime with a time of day and the strings used elsewhere are all accepted as
    // bounds.
    const auto result = get_historical_data("ogdc", d(2025, 10, 18), DateTime::naive(2025, 10, 21, 23, 0));
    const Table& t = result.at("OGDC");
    // One datetime column can hold a bare date from history next to a midnight with an offset from
    // candles. Code that parses this column has to accept both.
    EXPECT_THAT(rows_of(t), ElementsAre("2025-10-19|101|103|100.5|102|3000", at("2025-10-20 00:00") + "|104|106|103|105|30"));
    EXPECT_EQ(t.column("volume").kind(), ColumnKind::nullable_int64);
}

TEST_P(CandleDb, ReplayAsksForOneMinuteBarsWithIsoDates) {
    // The end date is included as a whole day: the PPL minute of the 21st is returned, the one of
    // the 22nd is not.
    insert(sql(), std::vector<Candle>{
                      minute("OGDC", "2025-10-20 09:30", 1, 2, 0.5, 1.5, 10),
                      minute("OGDC", "2025-10-20 09:31", 1.5, 2, 1, 1.75, 20),
                      minute("PPL", "2025-10-21 09:30", 3, 3, 3, 3, 30),
                      minute("PPL", "2025-10-22 09:30", 4, 4, 4, 4, 40),
                  });
    const auto result = get_historical_data({"OGDC", "PPL"}, "2025-10-20", "2025-10-21", "1m");
    EXPECT_THAT(rows_of(result.at("OGDC")), ElementsAre(at("2025-10-20 09:30") + "|1|2|0.5|1.5|10",
                                                         at("2025-10-20 09:31") + "|1.5|2|1|1.75|20"));
    EXPECT_THAT(rows_of(result.at("PPL")), ElementsAre(at("2025-10-21 09:30") + "|3|3|3|3|30"));
    EXPECT_TRUE(result.at("PPL").has_default_labels());
    EXPECT_EQ(result.at("PPL").column("volume").kind(), ColumnKind::int64);
}

TEST_P(CandleDb, CalendarBarsAroundTheGap) {
    // The row of 2026-06-24 lies in the gap and has extreme values, high 99 and low 1, which would
    // show in the bars if it were counted. The June bar must add up to 1+2+8 = 11 and the year to
    // 1+2+8+16 = 27.
    insert(sql(), std::vector<Candle>{
                      minute("OGDC", "2026-06-01 10:00", 10, 11, 9, 10.5, 1),
                      minute("OGDC", "2026-06-19 10:00", 11, 14, 10, 12, 2),
                      minute("OGDC", "2026-06-24 10:00", 99, 99, 1, 99, 4),
                      minute("OGDC", "2026-06-30 10:00", 12, 13, 8, 12.5, 8),
                      minute("OGDC", "2026-07-02 10:00", 13, 15, 12, 14, 16),
                  });
    // Weekly bars are stamped with the Sunday that ends the week. The rows of Tuesday 2026-06-30
    // and Thursday 2026-07-02 share the bar of 2026-07-05: open 12, high 15, low 8, close 14,
    // volume 8+16 = 24. Weeks without rows get no bar. Monthly and yearly bars carry the first day
    // of their period.
    struct Case {
        std::string interval;
        std::vector<std::string> rows;
    };
    // Day buckets are stamped at local midnight; each belongs to the date
    // written on it (2026-06-01 is June also in Karachi).
    const std::vector<Case> cases = {
        {"1M", {"2026-06-01 00:00:00+00:00|10|14|8|12.5|11", "2026-07-01 00:00:00+00:00|13|15|12|14|16"}},
        {"1w",
         {"2026-06-07 00:00:00+00:00|10|11|9|10.5|1", "2026-06-21 00:00:00+00:00|11|14|10|12|2",
          "2026-07-05 00:00:00+00:00|12|15|8|14|24"}},
        {"1Y", {"2026-01-01 00:00:00+00:00|10|15|8|14|27"}},
    };
    for (const auto& c : cases) {
        // The expected texts are the same in both zones: calendar bars have a blank between date
        // and time and the offset +00:00, even when the server runs in Karachi.
        const auto result = get_historical_data("OGDC", "2026-06-01", "2026-07-31", c.interval);
        EXPECT_EQ(rows_of(result.at("OGDC")), c.rows) << c.interval;
        EXPECT_EQ(result.at("OGDC").column_names(), kBarColumns);
    }
}

// ---- Pool and connection scope -------------------------------------------------------

class PoolDb : public ::testing::Test {
protected:
    void SetUp() override {
        NORVIK_REQUIRE_POSTGRES();
        // Constructing the scratch database also resets the pool, so the counters checked below
        // start afresh in each test.
        db_ = std::make_unique<ScratchDatabase>("UTC");
    }
    void TearDown() override { db_.reset(); }

    // The statement must name its column "v" and return a value that is not NULL, or value()
    // throws. The text is copied out before the connection goes back.
    static std::string query_text(const std::string& statement) {
        std::string value;
        detail::with_connection([&](detail::Connection& conn) { value = conn.execute(statement).get(0, "v").value(); });
        return value;
    }
    // The table is empty in most of these tests; what counts is that the call borrows a connection
    // and gives it back.
    static void candle_query() {
        detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m");
    }

    std::unique_ptr<ScratchDatabase> db_;
};

TEST_F(PoolDb, DatabaseDownAtFirstQueryThenUp) {
    {
        // Nothing is expected to listen on this port, so the first connection attempt fails. That
        // failure must not leave a pool behind: the next call reads the restored port and
        // succeeds.
        ScopedEnv down("DB_PORT", "1");
        EXPECT_THROW(candle_query(), OperationalError);
        EXPECT_FALSE(detail::pool_stats().created);
    }
    EXPECT_NO_THROW(candle_query());
    const auto stats = detail::pool_stats();
    EXPECT_TRUE(stats.created);
    // The failed attempt is not counted as an opened connection.
    EXPECT_EQ(stats.opened_total, 1u);
    EXPECT_EQ(stats.idle, 1u);
    EXPECT_EQ(stats.borrowed, 0u);
}

TEST_F(PoolDb, EnvironmentChangesAfterThePoolExistsAreIgnored) {
    // Creates the pool first, since the settings are read at that point. The changes below would
    // break any connection made from them, so the query can succeed only with what the pool
    // already has.
    candle_query();
    ScopedEnv host("DB_HOST", "192.0.2.1");
    ScopedEnv name("DB_NAME", "no_such_database");
    EXPECT_EQ(query_text("SELECT current_database() AS v"), db_->name());
    EXPECT_EQ(detail::pool_stats().opened_total, 1u);
}

TEST_F(PoolDb, ValuesWithBlanksCannotChangeOtherSettings) {
    // If the settings were joined into one connection string without quoting, the text after the
    // blank would be read as further settings and select another database. The pool does not exist
    // yet, so the first query below does use this value.
    ScopedEnv password("DB_PASSWORD", "pw dbname=postgres host=192.0.2.1");
    EXPECT_EQ(query_text("SELECT current_database() AS v"), db_->name());
}

TEST_F(PoolDb, FailureInTheBodyRollsBackAndGivesTheConnectionBack) {
    try {
        detail::with_connection([](detail::Connection& conn) {
            // CREATE TABLE is transactional in PostgreSQL, so a rollback removes the table again.
            // The check below uses a separate session, which would see the table only if it had
            // been committed.
            conn.execute("CREATE TABLE scope_probe (x int)");
            throw RuntimeError("body failed");
        });
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        // The caller gets the error thrown by the body itself, not one from the clean-up.
        EXPECT_EQ(std::string(e.what()), "body failed");
    }
    EXPECT_EQ(db_->session().scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'scope_probe'"), "0");
    auto stats = detail::pool_stats();
    EXPECT_EQ(stats.idle, 1u);
    EXPECT_EQ(stats.borrowed, 0u);

    // A failed statement leaves the connection usable once rolled back.
    try {
        detail::with_connection([](detail::Connection& conn) { conn.execute("SELECT * FROM no_such_table"); });
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        // 42P01 is PostgreSQL's code for an undefined table.
        EXPECT_EQ(e.sqlstate(), "42P01");
        EXPECT_THAT(std::string(e.what()), HasSubstr("no_such_table"));
    }
    // After an error PostgreSQL refuses further statements until the transaction is rolled back.
    // This query works on the same connection, as opened_total stays at 1, so the rollback has
    // taken place.
    EXPECT_EQ(query_text("SELECT 'fine' AS v"), "fine");
    stats = detail::pool_stats();
    EXPECT_EQ(stats.opened_total, 1u);
    EXPECT_EQ(stats.idle, 1u);
}

TEST_F(PoolDb, BodyResultsAreCommitted) {
    detail::with_connection([](detail::Connection& conn) {
        conn.execute("CREATE TABLE committed_probe (x int)");
        conn.execute("INSERT INTO committed_probe VALUES (7)");
    });
    // Read through a different session, which sees the row only once it is committed.
    EXPECT_EQ(db_->session().scalar("SELECT sum(x) FROM committed_probe"), "7");
}

TEST_F(PoolDb, FailedCommitRollsBackAndReportsTheCommitError) {
    // A deferred unique constraint is checked at commit, not at the insert. Both inserts in the
    // body therefore succeed, and the duplicate is reported by the commit itself with 23505, a
    // unique violation.
    db_->session().exec("CREATE TABLE deferred_probe (id int UNIQUE DEFERRABLE INITIALLY DEFERRED)");
    try {
        detail::with_connection([](detail::Connection& conn) {
            conn.execute("INSERT INTO deferred_probe VALUES (1)");
            conn.execute("INSERT INTO deferred_probe VALUES (1)");
        });
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.sqlstate(), "23505");
    }
    // Neither row is kept, and the checks below show that the connection went back to the pool in
    // a usable state.
    EXPECT_EQ(db_->session().scalar("SELECT count(*) FROM deferred_probe"), "0");
    const auto stats = detail::pool_stats();
    EXPECT_EQ(stats.idle, 1u);
    EXPECT_EQ(stats.borrowed, 0u);
    EXPECT_EQ(query_text("SELECT 'fine' AS v"), "fine");
}

TEST_F(PoolDb, ConnectionClosedByTheServerIsReplacedOnTheNextBorrow) {
    const std::string pid = query_text("SELECT pg_backend_pid()::text AS v");
    // With a timeout, here 5000 ms, the function waits until the process has ended before it
    // returns true. The next borrow therefore meets a connection that is already dead.
    EXPECT_EQ(db_->admin().scalar("SELECT pg_terminate_backend(" + pid + ", 5000)::text"), "true");
    // The dead idle connection is replaced before the body runs, so the caller sees no error. A
    // new backend process and a total of two opened connections confirm it.
    EXPECT_EQ(query_text("SELECT 'after restart' AS v"), "after restart");
    EXPECT_NE(query_text("SELECT pg_backend_pid()::text AS v"), pid);
    EXPECT_EQ(detail::pool_stats().opened_total, 2u);
}

TEST_F(PoolDb, ConnectionLostInsideTheScopeIsDiscarded) {
    PgSession& admin = db_->admin();
    EXPECT_THROW(detail::with_connection([&](detail::Connection& conn) {
                     const std::string pid = conn.execute("SELECT pg_backend_pid()::text AS v").get(0, "v").value();
                     // Ends the backend of the very connection this body is using, through the
                     // administrative session, so that the next statement fails in the middle of
                     // the scope.
                     admin.exec("SELECT pg_terminate_backend(" + pid + ", 5000)");
                     conn.execute("SELECT 1");
                 }),
                 OperationalError);
    auto stats = detail::pool_stats();
    // A broken connection is closed instead of going back to the idle ones, so both counts are
    // zero and the next query opens a second one.
    EXPECT_EQ(stats.idle, 0u);
    EXPECT_EQ(stats.borrowed, 0u);
    EXPECT_NO_THROW(candle_query());
    stats = detail::pool_stats();
    EXPECT_EQ(stats.opened_total, 2u);
    EXPECT_EQ(stats.idle, 1u);
}

TEST_F(PoolDb, SixthConnectionIsRefused) {
    // Each level keeps its connection while the next one borrows, so the depth equals the number
    // in use. Levels 1 to 5 succeed, and the sixth is refused before its body runs. A
    // std::function is used because the lambda has to call itself by name.
    std::function<void(int)> nest = [&](int depth) {
        detail::with_connection([&](detail::Connection& conn) {
            conn.execute("SELECT 1");
            if (depth < 6) nest(depth + 1);
        });
    };
    try {
        nest(1);
        ADD_FAILURE() << "no error";
    } catch (const PoolError& e) {
        EXPECT_EQ(std::string(e.what()), "connection pool exhausted");
    }
    auto stats = detail::pool_stats();
    EXPECT_EQ(stats.borrowed, 0u);
    // The error passes through the five open scopes, and each gives its connection back. All five
    // stay idle, and the query below reuses one instead of opening a sixth.
    EXPECT_EQ(stats.idle, 5u);
    EXPECT_EQ(stats.opened_total, 5u);
    candle_query();
    EXPECT_EQ(detail::pool_stats().opened_total, 5u);
}

TEST_F(PoolDb, ThreadsShareThePool) {
    insert(db_->session(), std::vector<Candle>{minute("OGDC", "2025-10-20 09:30", 1, 1, 1, 1, 1)});
    std::atomic<int> rows{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads hold at most one connection each, which stays below the limit of five, so no
    // call should be refused. Four threads with ten calls and one row per call make 40.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // An exception that leaves a thread's function would end the whole program, so
                // errors are counted here and checked after the join.
                try {
                    rows += static_cast<int>(
                        get_historical_data("OGDC", "2025-10-20", "2025-10-20", "1m").at("OGDC").num_rows());
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rows.load(), 40);
    const auto stats = detail::pool_stats();
    EXPECT_EQ(stats.borrowed, 0u);
    EXPECT_LE(stats.opened_total, 5u);
}

// Volumes kept as numeric: whole values are read, fractions refused.
using ConversionDb = PoolDb;

TEST_F(ConversionDb, NumericVolumesMustBeWhole) {
    // With three decimals the server sends the volume as 12.000, which must be read as the whole
    // number 12.
    db_->session().exec("ALTER TABLE public.candles_1m ALTER COLUMN volume TYPE numeric(20, 3)");
    insert(db_->session(), std::vector<Candle>{minute("OGDC", "2025-10-20 09:30", 1, 1, 1, 1, 12)});
    const Table whole = detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m");
    EXPECT_THAT(rows_of(whole), ElementsAre("OGDC|2025-10-20T09:30:00+00:00|1|1|1|1|12"));

    // The message quotes the server's text, so 12.5 appears as 12.500. A fraction is an error and
    // is not rounded.
    db_->session().exec("UPDATE public.candles_1m SET volume = 12.5");
    EXPECT_ERROR(detail::run_candles_query({"OGDC"}, midnight(2025, 10, 20), midnight(2025, 10, 21), "1m"), ValueError,
                 "volume is not a whole number: '12.500'");
    // The conversion error must not leave the connection marked as borrowed.
    EXPECT_EQ(detail::pool_stats().borrowed, 0u);
}

}  // namespace
}  // namespace norvik::trader_core::data::sources
