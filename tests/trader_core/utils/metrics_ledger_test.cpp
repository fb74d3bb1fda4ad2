/*
 * Drives the ledger writer against real files in a temporary directory and compares the CSV text
 * it leaves there, mostly byte for byte. Constructing a writer fixes its paths and creates missing
 * metrics and trades files; the write calls then append records and put the header in again when
 * the file is empty or gone. The rest covers how columns are filled and numbers printed, how
 * positions are valued, and which errors bad input and a failing file system raise.
 */
#include "norvik/trader_core/utils/metrics_ledger.hpp"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/core/csv.hpp"
#include "norvik/core/files.hpp"
#include "norvik/utils/exceptions.hpp"
#include "support/fake_file_ops.hpp"
#include "support/temp_dir.hpp"

namespace norvik::trader_core::utils::metrics_ledger {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using norvik::testing::ScopedCwd;
using norvik::testing::TempDir;
using norvik::testing::TempDirTest;
using ::testing::HasSubstr;

// There are 22 columns, with positions_snapshot last at index 21. Expected records below are
// written in this order, so a column moved here moves the fields in each expected metrics line
// too.
const std::string kMetricsHeader =
    "timestamp,equity,cash,positions_value,total_return_pct,daily_return_pct,session_return_pct,"
    "cumulative_return_pct,unrealized_pnl,realized_pnl,sharpe_ratio,session_sharpe_ratio,sortino_ratio,"
    "max_drawdown_pct,drawdown,volatility_pct,win_loss_ratio,exposure_pct,turnover_pct,total_fees,"
    "avg_slippage_bps,positions_snapshot\r\n";
const std::string kTradesHeader =
    "timestamp,symbol,side,quantity,price,realized_pnl,cash_after,equity_after,slippage_value\r\n";
const std::string kPositionsHeader = "timestamp,symbol,qty,avg_price,market_price,unrealized_pnl,market_value\r\n";

const DateTime kTime = DateTime::utc(2024, 1, 2, 9, 30);

// The data lines of a file (after its header).
std::vector<std::string> rows(const fs::path& file) {
    // Each line, the last one included, must end in CRLF, since the loop moves on by finding the
    // next one. A file with just its header gives an empty list, because start already equals the
    // text's size. Quotes are not interpreted, so a line break inside a quoted field would split
    // the record.
    const std::string text = TempDir::read(file);
    std::vector<std::string> out;
    std::size_t start = text.find("\r\n") + 2;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

class MetricsLedgerTest : public TempDirTest {
protected:
    MetricsLedgerWriter writer() { return MetricsLedgerWriter(tmp / "m.csv", tmp / "t.csv"); }
};

TEST_F(MetricsLedgerTest, DefaultFilesAreCreatedInTheWorkingDirectoryWithTheirHeaders) {
    fs::path metrics;
    {
        // The default names resolve against the working directory, so it is switched before
        // construction. No record is written: the headers read further down come from the
        // constructor alone. The metrics path is copied out to be checked once the writer is gone.
        ScopedCwd cwd(tmp.path());
        MetricsLedgerWriter w;
        metrics = w.metrics_path();
        EXPECT_EQ(w.trades_path(), fs::current_path() / "ardent_trades.csv");
    }
    EXPECT_TRUE(metrics.is_absolute());
    EXPECT_EQ(TempDir::read(tmp / "ardent_metrics.csv"), kMetricsHeader);
    EXPECT_EQ(TempDir::read(tmp / "ardent_trades.csv"), kTradesHeader);
}

TEST_F(MetricsLedgerTest, RelativePathsAreFixedAtConstruction) {
    fs::create_directory(tmp / "run");
    ScopedCwd cwd(tmp.path());
    MetricsLedgerWriter w("run/m.csv", "run/t.csv");
    // Moves the working directory after construction. If the writer resolved "run/t.csv" only now,
    // it would look for run/run/t.csv; the record must still land in the first run directory. The
    // two scopes unwind in reverse order.
    ScopedCwd elsewhere(tmp / "run");
    w.write_trade(kTime, "OGDC", "buy", 1, 1.0);
    EXPECT_EQ(w.metrics_path(), tmp.path() / "run/m.csv");
    EXPECT_EQ(rows(tmp / "run" / "t.csv").size(), 1u);
}

TEST_F(MetricsLedgerTest, ExistingFilesAreLeftAloneButHeadersAreNeverLost) {
    // An empty file and one with a foreign header take different paths. The constructor touches
    // neither. The first write puts the header into the empty file, while the non-empty one is
    // appended to as it stands, without a check that its header matches.
    tmp.write("m.csv", "");
    tmp.write("t.csv", "old,header\r\n");
    MetricsLedgerWriter w = writer();
    EXPECT_EQ(TempDir::read(tmp / "m.csv"), "");
    EXPECT_EQ(TempDir::read(tmp / "t.csv"), "old,header\r\n");
    w.write_metrics(kTime, 1.0, 1.0, 0.0, Json::object());
    EXPECT_THAT(TempDir::read(tmp / "m.csv"), ::testing::StartsWith(kMetricsHeader + "2024-01-02T09:30:00+00:00,"));
    w.write_trade(kTime, "OGDC", "buy", 1, 1.0);
    EXPECT_THAT(TempDir::read(tmp / "t.csv"), ::testing::StartsWith("old,header\r\n2024-01-02"));
    // A file removed while the writer lives comes back with its header.
    fs::remove(tmp / "m.csv");
    w.write_metrics(kTime, 2.0, 2.0, 0.0, Json::object());
    EXPECT_THAT(TempDir::read(tmp / "m.csv"), ::testing::StartsWith(kMetricsHeader + "2024-01-02T09:30:00+00:00,2.0,"));
    // One row, not two: the earlier record went away with the removed file, and only the header is
    // restored.
    EXPECT_EQ(rows(tmp / "m.csv").size(), 1u);
}

TEST_F(MetricsLedgerTest, MetricsRecordAppliesEachColumnsRule) {
    MetricsLedgerWriter w = writer();
    // With no session or cumulative value given, session_return_pct takes the daily 1.5 and
    // cumulative_return_pct the total 3.0. Absent ratios and volatility stay empty, while the
    // other absent figures become 0.0.
    w.write_metrics(kTime, 1000000.0, 250000.5, 750000.0, Json{{"daily_return_pct", 1.5}, {"total_return_pct", 3.0}});
    // A key that is present but null does not fall back: session_return_pct stays empty instead of
    // copying the daily value. Zero is kept for sharpe_ratio but leaves sortino_ratio,
    // volatility_pct and win_loss_ratio empty, also as -0.0 or integer 0. The drawdown column
    // repeats max_drawdown_pct, so 1e-05 appears twice. The integer 7, nan and plain text pass
    // through as they are.
    w.write_metrics(kTime, 1.0, 2.0, 3.0,
                    Json{{"sharpe_ratio", 0.0},
                         {"session_sharpe_ratio", ""},
                         {"sortino_ratio", 0.0},
                         {"volatility_pct", -0.0},
                         {"win_loss_ratio", 0},
                         {"session_return_pct", nullptr},
                         {"cumulative_return_pct", 7},
                         {"max_drawdown_pct", 1e-05},
                         {"unrealized_pnl", std::nan("")},
                         {"exposure_pct", "text"}},
                    12.25, 3.5);
    // The counterpart cases: a null sharpe_ratio is empty, a zero session_sharpe_ratio is written
    // as 0.0, and nan in volatility_pct is not taken for zero. 2e16 prints in exponent form, as
    // 2e+16.
    w.write_metrics(kTime, 1.0, 2.0, 3.0,
                    Json{{"sharpe_ratio", nullptr},
                         {"session_sharpe_ratio", 0.0},
                         {"sortino_ratio", 1.25},
                         {"volatility_pct", std::nan("")},
                         {"win_loss_ratio", 2e16}});
    EXPECT_EQ(rows(tmp / "m.csv"),
              (std::vector<std::string>{
                  "2024-01-02T09:30:00+00:00,1000000.0,250000.5,750000.0,3.0,1.5,1.5,3.0,0.0,0.0,,,,0.0,0.0,,,0.0,"
                  "0.0,0.0,0.0,",
                  "2024-01-02T09:30:00+00:00,1.0,2.0,3.0,0.0,0.0,,7,nan,0.0,0.0,,,1e-05,1e-05,,,text,0.0,12.25,3.5,",
                  "2024-01-02T09:30:00+00:00,1.0,2.0,3.0,0.0,0.0,0.0,0.0,0.0,0.0,,0.0,1.25,0.0,0.0,nan,2e+16,0.0,0.0,"
                  "0.0,0.0,",
              }));
    EXPECT_THROW(w.write_metrics(kTime, 1.0, 1.0, 1.0, Json::array()), TypeError);
}

TEST_F(MetricsLedgerTest, TheSnapshotIsOneLineOfJsonQuotedForCsv) {
    MetricsLedgerWriter w = writer();
    // No snapshot and an empty array must look the same in the file: an empty last field, not
    // "[]".
    w.write_metrics(kTime, 1.0, 1.0, 1.0, Json::object(), 0.0, 0.0, std::nullopt);
    w.write_metrics(kTime, 1.0, 1.0, 1.0, Json::object(), 0.0, 0.0, Json::array());
    w.write_metrics(kTime, 1.0, 1.0, 1.0, Json::object(), 0.0, 0.0,
                    Json::array({Json{{"symbol", "ÖGDC"}, {"qty", 10}, {"avg_cost", 101.5}, {"x", nullptr}}}));
    const auto lines = rows(tmp / "m.csv");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(",0.0,0.0,"));
    EXPECT_TRUE(lines[1].ends_with(",0.0,0.0,"));
    EXPECT_TRUE(lines[2].ends_with(
        R"(,0.0,0.0,"[{""symbol"": ""\u00d6GDC"", ""qty"": 10, ""avg_cost"": 101.5, ""x"": null}]")"))
        << lines[2];
    // The RFC 4180 reader gets the JSON text back.
    const auto records = core::csv::read_all(TempDir::read(tmp / "m.csv"));
    // Record 0 is the header, so the third write is record 3. The commas inside the JSON must not
    // add fields, hence the count of 22.
    EXPECT_EQ(records.at(3).at(21), R"([{"symbol": "\u00d6GDC", "qty": 10, "avg_cost": 101.5, "x": null}])");
    EXPECT_EQ(records.at(3).size(), 22u);
}

TEST_F(MetricsLedgerTest, TimesKeepTheirFractionAndOffset) {
    MetricsLedgerWriter w = writer();
    // Three forms of time: a fraction is printed with six digits and only when it is not zero, an
    // offset of five hours stays +05:00 instead of being converted to UTC, and a naive time gets
    // no offset at all.
    w.write_trade(DateTime::utc(2024, 1, 2, 9, 30, 1, 250000), "A", "buy", 1, 1.0);
    w.write_trade(DateTime::in_zone(core::TimeZone::fixed(std::chrono::hours(5)), 2024, 1, 2, 14, 30), "A", "buy", 1,
                  1.0);
    w.write_trade(DateTime::naive(2024, 1, 2, 9, 30), "A", "buy", 1, 1.0);
    const auto lines = rows(tmp / "t.csv");
    EXPECT_THAT(lines[0], ::testing::StartsWith("2024-01-02T09:30:01.250000+00:00,"));
    EXPECT_THAT(lines[1], ::testing::StartsWith("2024-01-02T14:30:00+05:00,"));
    EXPECT_THAT(lines[2], ::testing::StartsWith("2024-01-02T09:30:00,"));
}

TEST_F(MetricsLedgerTest, TradeRecordsFillTheirDefaults) {
    MetricsLedgerWriter w = writer();
    // Left-out amounts become 0.0, but a left-out slippage is an empty field, which keeps "not
    // known" apart from a slippage of zero. The second record gives every argument and has a comma
    // in its symbol, which forces quotes.
    w.write_trade(kTime, "OGDC", "buy", 100, 101.5);
    w.write_trade(kTime, "A,B", "sell", -5, 0.1, 12.5, 1000.0, 2000.0, 0.25);
    EXPECT_EQ(rows(tmp / "t.csv"), (std::vector<std::string>{
                                       "2024-01-02T09:30:00+00:00,OGDC,buy,100,101.5,0.0,0.0,0.0,",
                                       "2024-01-02T09:30:00+00:00,\"A,B\",sell,-5,0.1,12.5,1000.0,2000.0,0.25",
                                   }));
}

TEST_F(MetricsLedgerTest, PositionsAreRecomputedFromCostAndPrice) {
    MetricsLedgerWriter w = writer();
    EXPECT_EQ(w.positions_path(), tmp / "m_positions.csv");
    // Writing no positions still yields a file with its header, and doing it twice must not repeat
    // the header.
    w.write_positions(kTime, Json::array(), Json::object());
    EXPECT_EQ(TempDir::read(w.positions_path()), kPositionsHeader);
    w.write_positions(kTime, Json::array(), Json::object());
    EXPECT_EQ(TempDir::read(w.positions_path()), kPositionsHeader);

    // Profit is qty * (price - avg_cost) and value is qty * price. Integers stay integers: 10 *
    // (101 - 100) prints as 10, while PPL's real cost gives 10 * 1.5 = 15.0. HUBC has no price, so
    // its cost 50.5 stands in: profit 0.0, value 3 * 50.5 = 151.5. A missing qty counts as 0, a
    // missing symbol is left empty, and unknown keys such as x are ignored.
    w.write_positions(kTime,
                      Json::array({
                          Json{{"symbol", "OGDC"}, {"qty", 10}, {"avg_cost", 100}},           // all integers
                          Json{{"symbol", "PPL"}, {"qty", 10}, {"avg_cost", 100.0}},          // a real
                          Json{{"symbol", "HUBC"}, {"qty", 3}, {"avg_cost", 50.5}},           // no price
                          Json{{"symbol", "LUCK"}, {"avg_cost", 7.5}},                        // no qty
                          Json{{"qty", 2}},                                                   // nothing else
                          Json{{"symbol", "ENGRO"}, {"qty", 1.5}, {"avg_cost", 2}, {"x", 1}}  // a real qty
                      }),
                      Json{{"OGDC", 101}, {"PPL", 101.5}, {"LUCK", 8.0}, {"ENGRO", 3}});
    EXPECT_EQ(rows(w.positions_path()), (std::vector<std::string>{
                                            "2024-01-02T09:30:00+00:00,OGDC,10,100,101,10,1010",
                                            "2024-01-02T09:30:00+00:00,PPL,10,100.0,101.5,15.0,1015.0",
                                            "2024-01-02T09:30:00+00:00,HUBC,3,50.5,50.5,0.0,151.5",
                                            "2024-01-02T09:30:00+00:00,LUCK,0,7.5,8.0,0.0,0.0",
                                            "2024-01-02T09:30:00+00:00,,2,0.0,0.0,0.0,0.0",
                                            "2024-01-02T09:30:00+00:00,ENGRO,1.5,2,3,1.5,4.5",
                                        }));
}

TEST_F(MetricsLedgerTest, PositionsFileIsNamedAfterTheMetricsFile) {
    // Only the last extension is replaced, so the dot in "run.metrics" survives; a name without an
    // extension still gets ".csv".
    EXPECT_EQ(MetricsLedgerWriter(tmp / "run.metrics.csv", tmp / "t.csv").positions_path(),
              tmp / "run.metrics_positions.csv");
    EXPECT_EQ(MetricsLedgerWriter(tmp / "metrics", tmp / "t.csv").positions_path(), tmp / "metrics_positions.csv");
}

TEST_F(MetricsLedgerTest, BadPositionInputIsRefused) {
    MetricsLedgerWriter w = writer();
    // The containers are checked first: positions must be an array, prices an object, and each
    // position an object. After that the values themselves must be numbers.
    EXPECT_THROW(w.write_positions(kTime, Json::object(), Json::object()), TypeError);
    EXPECT_THROW(w.write_positions(kTime, Json::array(), Json::array()), TypeError);
    EXPECT_THROW(w.write_positions(kTime, Json::array({1}), Json::object()), TypeError);
    EXPECT_THROW(w.write_positions(kTime, Json::array({Json{{"symbol", "A"}, {"qty", "ten"}}}), Json::object()),
                 TypeError);
    // A null price is an error, unlike a price that is absent, which falls back to the cost.
    EXPECT_THROW(w.write_positions(kTime, Json::array({Json{{"symbol", "A"}, {"qty", 10}, {"avg_cost", 1}}}),
                                   Json{{"A", nullptr}}),
                 TypeError);
    // All three numbers are integers, so the sums are done in integers, and INT64_MAX * 3 does not
    // fit in 64 bits. It must be reported, not wrapped round.
    EXPECT_THROW(w.write_positions(kTime,
                                   Json::array({Json{{"symbol", "A"}, {"qty", INT64_MAX}, {"avg_cost", 1}}}),
                                   Json{{"A", 3}}),
                 OverflowError);
}

TEST_F(MetricsLedgerTest, EachRecordIsOneWriteHeaderIncluded) {
    MetricsLedgerWriter w = writer();
    // The constructor has already written the header, so the file is removed to make the next
    // write produce header and record together. Exactly one counted write means that a file with a
    // header but half a record cannot arise between two calls.
    fs::remove(tmp / "t.csv");
    testing::FakeFileOps counting;
    {
        core::ScopedFileOps scope(counting);
        w.write_trade(kTime, "A", "buy", 1, 1.0);
    }
    EXPECT_EQ(counting.writes, 1);
    EXPECT_THAT(TempDir::read(tmp / "t.csv"), ::testing::StartsWith(kTradesHeader + "2024"));
}

TEST_F(MetricsLedgerTest, FileSystemFailuresNameThePath) {
    const fs::path missing = tmp / "no-dir" / "m.csv";
    // EXPECT_THROW checks only the type, and here the message matters too: it must contain the
    // path that failed. The parent directory is missing, and the constructor must not create it.
    try {
        MetricsLedgerWriter(missing, tmp / "t.csv");
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_THAT(e.what(), HasSubstr(missing.string()));
    }
    MetricsLedgerWriter w = writer();
    // Pulls the directory away under a live writer, so the failure comes from the write and not
    // from construction.
    fs::remove_all(tmp.path());
    EXPECT_THROW(w.write_trade(kTime, "A", "buy", 1, 1.0), OSError);
    // Puts the directory back so that the fixture ends with it in place.
    fs::create_directories(tmp.path());
}

}  // namespace
}  // namespace norvik::trader_core::utils::metrics_ledger
