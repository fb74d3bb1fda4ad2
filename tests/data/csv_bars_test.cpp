/*
 * Writes small CSV files into a temporary folder, reads them through CSVDataProvider and compares
 * bars, messages, nested causes and log lines. Construction and reading are tested apart: without
 * a given mapping the constructor opens the file and detects the columns, while with one the file
 * is first opened by get_historical. The fixture's helpers follow that split, two for detection
 * and two for reads, and failures are turned into text so that whole messages can be compared. The
 * last test checks parse_number alone.
 */
#include "norvik/data/csv_bars.hpp"

#include <cmath>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvik/utils/exceptions.hpp"
#include "norvik/utils/logger.hpp"
#include "support/error_assert.hpp"
#include "support/temp_dir.hpp"

namespace norvik::data::csv_bars {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using norvik::testing::TempDirTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Opt = std::optional<std::string>;

// The message of the DataProviderError `body` raises, or a marker.
std::string provider_error(const std::function<void()>& body) {
    try {
        body();
    } catch (const DataProviderError& e) {
        return e.what();
    } catch (const std::exception& e) {
        // An exception of another type is returned as marked text, so the comparison fails and
        // shows what was thrown instead of ending the test.
        return std::string("(other error) ") + e.what();
    }
    return "(no error)";
}

// The kind of the cause nested in the DataProviderError `body` raises.
std::string nested_cause(const std::function<void()>& body) {
    try {
        body();
    } catch (const DataProviderError& e) {
        try {
            // Throws only if the exception carries a nested one. Otherwise control goes on to the
            // "(no cause)" return below.
            std::rethrow_if_nested(e);
        } catch (const std::exception& cause) {
            // Gives the cause's kind as text, such as "ValueError" or "FileNotFoundError", so a
            // test can tell a bad byte from a file that has gone.
            return error_kind(cause);
        }
        return "(no cause)";
    }
    return "(no error)";
}

class CsvBarsTest : public TempDirTest {
protected:
    // Content goes under bars.csv unless a name is given, so a test that needs two files side by
    // side has to name one of them.
    fs::path file(const std::string& content, const std::string& name = "bars.csv") { return tmp.write(name, content); }

    CSVColumnMapping detect(const std::string& content, CSVDataProviderOptions options = {}) {
        // No mapping is passed by default, which makes the constructor read the header and, where
        // no name gives a price, probe the first data row.
        return CSVDataProvider(file(content), std::move(options)).column_mapping();
    }

    std::string detect_error(const std::string& content, CSVDataProviderOptions options = {}) {
        // The constructor runs inside the lambda because detection fails there and not in a later
        // read.
        return provider_error([&] { CSVDataProvider(file(content), std::move(options)); });
    }

    std::vector<CsvBar> read(const std::string& content, const std::string& symbol = "OGDC",
                             CSVDataProviderOptions options = {}, std::optional<DateTime> start = std::nullopt,
                             std::optional<DateTime> end = std::nullopt) {
        return CSVDataProvider(file(content), std::move(options)).get_historical(symbol, start, end);
    }

    std::string read_error(const std::string& content, const std::string& symbol = "OGDC",
                           CSVDataProviderOptions options = {}, std::optional<DateTime> start = std::nullopt,
                           std::optional<DateTime> end = std::nullopt) {
        // Built outside the lambda, so a failure of construction escapes and fails the test
        // instead of passing for an error of the read.
        const CSVDataProvider provider(file(content), std::move(options));
        return provider_error([&] { provider.get_historical(symbol, start, end); });
    }
};

// Names the short columns ts, o, h, l, c and v that the test files use. Of `extra` only the symbol
// column is taken over.
CSVColumnMapping ohlcv(CSVColumnMappingFields extra = {}) {
    CSVColumnMappingFields fields{.timestamp = "ts", .open = "o", .high = "h", .low = "l", .close = "c", .volume = "v"};
    if (extra.symbol) fields.symbol = extra.symbol;
    return CSVColumnMapping(fields);
}

// Compares bars by their UTC text, which shows both the conversion and the order in one list.
std::vector<std::string> times(const std::vector<CsvBar>& bars) {
    std::vector<std::string> out;
    for (const CsvBar& bar : bars) out.push_back(bar.datetime());
    return out;
}

// ---------------------------------------------------------------------------
// CSVColumnMapping

TEST(CSVColumnMapping, ValidatesOnlyAtConstruction) {
    EXPECT_ERROR(CSVColumnMapping({.timestamp = "", .close = "c"}), ValueError, "timestamp column is required");
    // Volume and symbol do not count as prices, so a mapping with just these and a timestamp is
    // refused.
    EXPECT_ERROR(CSVColumnMapping({.timestamp = "ts", .volume = "v", .symbol = "s"}), ValueError,
                 "At least one price column (price, open, high, low, or close) is required");
    // An empty name counts as not set.
    EXPECT_THROW(CSVColumnMapping({.timestamp = "ts", .price = "", .close = ""}), ValueError);
    // Each of the five price roles is enough alone. A close is not required here, as a read can
    // fall back to another price column.
    for (auto fields : {CSVColumnMappingFields{.timestamp = "t", .price = "p"}, {.timestamp = "t", .open = "o"},
                        {.timestamp = "t", .high = "h"}, {.timestamp = "t", .low = "l"},
                        {.timestamp = "t", .close = "c"}}) {
        EXPECT_NO_THROW(CSVColumnMapping{fields});
    }
    CSVColumnMapping mapping({.timestamp = "t", .close = "c"});
    // The fields are plain and can be changed freely, so code that edits a mapping afterwards has
    // to keep it usable itself.
    mapping.close.reset();  // no check after construction
    mapping.timestamp.clear();
    EXPECT_FALSE(mapping.close.has_value());
    EXPECT_EQ(CSVColumnMapping({.timestamp = "t", .close = "c"}), CSVColumnMapping({.timestamp = "t", .close = "c"}));
    // Equality goes by role as well as by name: column "c" as close is not the same mapping as
    // column "c" as open.
    EXPECT_NE(CSVColumnMapping({.timestamp = "t", .close = "c"}), CSVColumnMapping({.timestamp = "t", .open = "c"}));
}

// ---------------------------------------------------------------------------
// Construction and detection

TEST_F(CsvBarsTest, DetectsTheMappingFromTheHeader) {
    // Expected fields are given in full. A role left out must stay unset, so a surplus match fails
    // the case too.
    struct Case {
        const char* content;
        CSVColumnMappingFields expected;
    };
    // Names are tried first, and the data row is probed only when they give no price. With
    // date,volume,open,high,low no name gives one, so the probe goes along the row: 2024-01-01 is
    // no number, 100 is, and volume becomes the price while keeping its own role. In the first
    // case Close fills both price and close, and no probe is needed.
    const std::vector<Case> cases = {
        {"Date,Open,High,Low,Close,Volume\n",
         {.timestamp = "Date", .price = "Close", .open = "Open", .high = "High", .low = "Low", .close = "Close",
          .volume = "Volume"}},
        {"symbol,timestamp,price,volume\n",
         {.timestamp = "timestamp", .price = "price", .volume = "volume", .symbol = "symbol"}},
        // "ts" is tried before "time"; "units" contains "ts", tried before "date".
        {"time,ts,close\n", {.timestamp = "ts", .price = "close", .close = "close"}},
        {"Date,Units,Close\n", {.timestamp = "Units", .price = "Close", .close = "Close"}},
        // Names are compared trimmed and stored as spelled.
        {"date, Close \n", {.timestamp = "date", .price = " Close ", .close = " Close "}},
        // The later match of a role wins.
        {"date,price,last\n", {.timestamp = "date", .price = "last"}},
        {"Datetime,P,o,h,l,c,Vol,Ticker\n",
         {.timestamp = "Datetime", .price = "P", .open = "o", .high = "h", .low = "l", .close = "c", .volume = "Vol",
          .symbol = "Ticker"}},
        // The probe takes the first numeric column, whatever its role.
        {"date,volume,open,high,low\n2024-01-01,100,1,2,0.5\n",
         {.timestamp = "date", .price = "volume", .open = "open", .high = "high", .low = "low", .volume = "volume"}},
        {"date,value\n2024-01-01, 12.5 \n", {.timestamp = "date", .price = "value"}},
        // "stock" is not skipped by the probe; blank lines before the data row are.
        {"Date,Stock,Amount\n\n2024-01-01,7,8\n", {.timestamp = "Date", .price = "Stock", .symbol = "Stock"}},
        {"date,open,high,low\n2024-01-01,a,b,c\n", {.timestamp = "date", .open = "open", .high = "high", .low = "low"}},
        // A byte-order mark is not part of the first name.
        {"\xEF\xBB\xBF" "Date,Close\n", {.timestamp = "Date", .price = "Close", .close = "Close"}},
        // A quoted header name may hold a line break.
        {"\"Trade\nDate\",Close\n", {.timestamp = "Trade\nDate", .price = "Close", .close = "Close"}},
    };
    for (const Case& c : cases) {
        // The content is printed on failure, since the cases have no names.
        EXPECT_EQ(detect(c.content), CSVColumnMapping(c.expected)) << c.content;
    }
}

TEST_F(CsvBarsTest, DetectionFailuresNameWhatIsMissing) {
    // A message in parentheses is a marker for the loop below, which then checks only parts of the
    // text. Any other message must match as a whole.
    struct Case {
        std::string content;
        std::string message;
    };
    // An empty file fails while the header is read. A file whose first line is blank does have a
    // header, one without columns, so it fails later, in the search for a timestamp, with an empty
    // list of names.
    const std::vector<Case> cases = {
        {"", "Failed to read CSV header: "},
        {"open,close\n",
         "Could not auto-detect timestamp column. Found columns: ['open', 'close']. Please specify column_mapping "
         "manually."},
        {"\nDate,Close\n",
         "Could not auto-detect timestamp column. Found columns: []. Please specify column_mapping manually."},
        {"date,value\n2024-01-01,abc\n",
         "Could not auto-detect price column. Found columns: ['date', 'value']. Please specify column_mapping "
         "manually."},
        {"date\n2024-01-01\n",
         "Could not auto-detect price column. Found columns: ['date']. Please specify column_mapping manually."},
        {"date,symbol,it's\\x\n", "(probe)"},
        {"date,value\n", "(no data row)"},
        {"date,value\n\n\n", "(no data row)"},
        {"date,a,value\n2024-01-01,x\n", "(short row)"},
    };
    for (const Case& c : cases) {
        const std::string message = detect_error(c.content);
        if (c.message == "(no data row)") {
            // Checked in two parts: the reason added for a file without data, and the usual
            // opening that names the missing role.
            EXPECT_THAT(message, HasSubstr("has no data row after its header")) << c.content;
            EXPECT_THAT(message, StartsWith("Could not auto-detect price column")) << c.content;
        } else if (c.message == "(short row)") {
            // The row 2024-01-01,x ends before the third column, and neither of its two fields is
            // a number, so the message explains that the probe ran out of fields.
            EXPECT_THAT(message, HasSubstr("has 2 fields, fewer than the 3 columns of its header")) << c.content;
        } else if (c.message == "(probe)") {
            // The apostrophe and the backslash in the last name must not disturb the explanation
            // that there was no row to probe.
            EXPECT_THAT(message, HasSubstr("has no data row after its header")) << c.content;
        } else {
            EXPECT_EQ(message, c.message) << c.content;
        }
    }
    // A short first row still serves a probe that finds a number first.
    EXPECT_EQ(detect("date,value,extra\n2024-01-01,5\n"), CSVColumnMapping({.timestamp = "date", .price = "value"}));
}

TEST_F(CsvBarsTest, HeaderNamesAreQuotedAndEscapedInMessages) {
    // Names are listed in single quotes with a quote, a backslash and a line break escaped, so the
    // message stays on one line. The third name is a quoted field that holds a real line break.
    EXPECT_EQ(detect_error("a'b,c\\d,\"e\nf\"\n"),
              "Could not auto-detect timestamp column. Found columns: ['a\\'b', 'c\\\\d', 'e\\nf']. Please specify "
              "column_mapping manually.");
}

TEST_F(CsvBarsTest, AnEmptyColumnNameInTheHeaderIsAProviderError) {
    // The nameless column holds a 5, which the probe would otherwise take as the price. It is
    // passed over and still listed, as ''.
    EXPECT_EQ(detect_error("ts,\n2024-01-01,5\n"),
              "Could not auto-detect price column. Found columns: ['ts', '']. Please specify column_mapping "
              "manually.");
    // A nameless column beside a named price column is simply not used.
    EXPECT_EQ(detect("ts,,close\n2024-01-01,5,6\n"), CSVColumnMapping({.timestamp = "ts", .price = "close", .close = "close"}));
}

TEST_F(CsvBarsTest, HeaderReadFailuresCarryTheirCause) {
    const auto path = file("date,close\n");
    // A delimiter of two characters, an empty one and an unknown encoding. All three fail at
    // construction here, because no mapping is given and the header has to be read.
    for (const auto& options : {CSVDataProviderOptions{.delimiter = ";;"}, CSVDataProviderOptions{.delimiter = ""},
                                CSVDataProviderOptions{.encoding = "no-such-codec"}}) {
        // Run twice for each set of options, once for the message and once for the nested cause.
        const auto construct = [&] { CSVDataProvider(path, options); };
        EXPECT_THAT(provider_error(construct), StartsWith("Failed to read CSV header: ")) << options.delimiter;
        // The exact kind is left open. That an error was raised at all is settled by the line
        // before.
        EXPECT_NE(nested_cause(construct), "(no cause)");
    }
    // The byte 0xFF follows "da", hence position 2 in the message. The file has its own name so
    // that it does not replace the one above.
    const auto bad_bytes = file("da\xFFte,close\n", "bad.csv");
    EXPECT_EQ(provider_error([&] { CSVDataProvider{bad_bytes}; }),
              "Failed to read CSV header: 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte");
    EXPECT_EQ(nested_cause([&] { CSVDataProvider{bad_bytes}; }), "ValueError");
    // A folder exists, but cannot be read.
    EXPECT_EQ(provider_error([&] { CSVDataProvider{tmp.path()}; }),
              "Failed to read CSV header: [Errno 21] Is a directory: '" + tmp.path().string() + "'");
}

TEST_F(CsvBarsTest, ConstructionChecksThePathAndStoresItsSettings) {
    // The path is checked before the header is read, so the message lacks the "Failed to read CSV
    // header" opening.
    const auto missing = tmp / "missing.csv";
    EXPECT_EQ(provider_error([&] { CSVDataProvider{missing}; }), "CSV file not found: " + missing.string());

    const CSVDataProvider provider(file("date;close\n"), {.symbol = " ogdc", .delimiter = ";", .encoding = "UTF-8"});
    // The configured symbol is upper-cased but not trimmed: the leading blank stays.
    EXPECT_EQ(provider.symbol(), " OGDC");
    EXPECT_EQ(provider.delimiter(), ";");
    // The encoding is kept as spelled, without being brought to one form.
    EXPECT_EQ(provider.encoding(), "UTF-8");
    EXPECT_EQ(provider.column_mapping(), CSVColumnMapping({.timestamp = "date", .price = "close", .close = "close"}));
    // An empty symbol counts as none, so such a provider is not tied to any symbol.
    EXPECT_FALSE(CSVDataProvider(file("date,close\n"), {.symbol = ""}).symbol().has_value());
}

TEST_F(CsvBarsTest, AGivenMappingIsStoredWithoutOpeningTheFile) {
    const CSVColumnMapping mapping({.timestamp = "nope", .close = "absent"});
    // These bytes are not valid UTF-8 and the mapped columns do not exist. Neither matters until a
    // read, so a wrong mapping shows up only then.
    const CSVDataProvider provider(file("\xFF\xFE garbage"), {.column_mapping = mapping});
    EXPECT_EQ(provider.column_mapping(), mapping);
    // Even a folder passes, since the path exists and nothing is opened.
    const CSVDataProvider on_folder(tmp.path(), {.column_mapping = mapping});
    EXPECT_EQ(on_folder.column_mapping(), mapping);
}

TEST_F(CsvBarsTest, DetectionReadsOtherEncodingsAndLongLeadingRecords) {
    // The byte 0xF4 is one character in latin-1 and two bytes in the UTF-8 of the mapping. The
    // name matches no price role, so the column is found by the probe, from the 5, and close stays
    // unset.
    EXPECT_EQ(detect("Date,Cl\xF4ture\n2024-01-01,5\n", {.encoding = "latin-1"}),
              CSVColumnMapping({.timestamp = "Date", .price = "Cl\xC3\xB4ture"}));
    // The length is given because the text is full of zero bytes, at the first of which a plain
    // literal would end. Two bytes of mark and seven characters of two bytes make 16.
    EXPECT_EQ(detect(std::string("\xFF\xFE" "D\0a\0t\0e\0,\0c\0\n\0", 16), {.encoding = "utf-16"}),
              CSVColumnMapping({.timestamp = "Date", .price = "c", .close = "c"}));
    // A header longer than the first chunk read.
    const std::string long_name(200000, 'x');
    // The quoted name is 200,000 characters, a line break and then "Date", which is what marks it
    // as the timestamp. A reader that judged only the start of the name would miss it.
    EXPECT_EQ(detect("\"" + long_name + "\nDate\",value\n2024-01-01,1\n"),
              CSVColumnMapping({.timestamp = long_name + "\nDate", .price = "value"}));
    // Bad bytes past the records detection reads do not matter to it.
    EXPECT_EQ(detect("date,close\n" + std::string(100000, 'z') + "\xFF\n"),
              CSVColumnMapping({.timestamp = "date", .price = "close", .close = "close"}));
}

// ---------------------------------------------------------------------------
// Reading bars

TEST_F(CsvBarsTest, TimesBecomeUtcTextsAndDates) {
    // Six spellings of a time in one column. 02:00 at +05:00 is 21:00 UTC of the day before, so
    // the second row comes out first. The ten-digit number counts seconds and the thirteen-digit
    // one milliseconds, both 09:40 UTC on 2 January, the latter with half a second more. The eight
    // digits are read as a date and not as seconds.
    const auto bars = read(
        "ts,o,h,l,c,v\n"
        "2024-01-02 09:30:00,1,2,0.5,1.5,100\n"
        "2024-01-02 02:00:00+05:00,1,2,0.5,1.5,100\n"
        "2024-01-02T09:30:00.123456789Z,1,2,0.5,1.5,100\n"
        "1704188400,1,2,0.5,1.5,100\n"
        "1704188400500,1,2,0.5,1.5,100\n"
        "20240103,1,2,0.5,1.5,100\n",
        "OGDC", {.column_mapping = ohlcv()});
    ASSERT_EQ(bars.size(), 6u);
    // Fractions are written with six digits, or nine when the stamp has nanoseconds, and left out
    // when they are zero.
    EXPECT_EQ(times(bars), (std::vector<std::string>{
                               "2024-01-01T21:00:00+00:00", "2024-01-02T09:30:00+00:00",
                               "2024-01-02T09:30:00.123456789+00:00", "2024-01-02T09:40:00+00:00",
                               "2024-01-02T09:40:00.500000+00:00", "2024-01-03T00:00:00+00:00"}));
    // The date is taken from the UTC time, so it can differ from the day written in the file,
    // which was 2 January here.
    EXPECT_EQ(bars[0].date(), "2024-01-01");
    EXPECT_EQ(bars[0].ts(), bars[0].datetime());
    // Compares the text itself, which fixes the order of the keys and the form of the numbers.
    EXPECT_EQ(bars[1].to_json().dump(),
              R"({"datetime":"2024-01-02T09:30:00+00:00","date":"2024-01-02","ts":"2024-01-02T09:30:00+00:00",)"
              R"("open":1.0,"high":2.0,"low":0.5,"close":1.5,"volume":100.0})");
}

// Stamps of the common fixed form, valid or not, give what the lenient
// parser gives for them (naive as UTC; a row whose stamp it refuses is
// dropped), at the edges of the calendar and the clock, and after a stamp
// of the same date, valid or not.
TEST_F(CsvBarsTest, FixedFormStampsReadAsTheLenientParserReadsThem) {
    // Pairs such as 23:59:59 and 24:00:00 on one date put a valid and an invalid clock time side
    // by side, and 29 February appears in leap years and in others. The characters '/' and ':'
    // stand directly before '0' and after '9' in ASCII, so a digit test that is off by one would
    // take them.
    const std::vector<std::string> stamps = {
        "2024-01-02 09:30:00", "2024-01-02T09:30:00", "2024-01-02 09:30:01", "2024-02-29 12:00:00",
        "2024-02-29 23:59:59", "2024-02-29 24:00:00", "2024-02-28 23:59:59", "2023-02-29 12:00:00",
        "2023-02-29 13:00:00",
        "2000-02-29 00:00:00", "1900-02-29 00:00:00", "0001-01-01 00:00:00", "9999-12-31 23:59:59",
        "0000-01-01 00:00:00", "1969-12-31 23:59:59", "2024-01-01 24:00:00", "2024-01-01 23:60:00",
        "2024-01-01 23:59:60", "2024-13-01 00:00:00", "2024-00-10 00:00:00", "2024-01-00 00:00:00",
        "2024-04-31 00:00:00", "2024-01-01x05:06:07", "2024-1a-01 00:00:00", "2024-01-01 05:06:0 ",
        "2024/01/01 05:06:07", "2024-01-01 05-06-07", "2024-01-01 5:06:07",  "20240101 05:06:07 ",
        "2024-01-02 0/:30:00", "2024-01-02 :9:30:00", "2024-01-02 09:3::00", "2024-01-02 09:30:0/",
        "2024-01-02 \xC3\xA9:30:00", "2024-01-02 1::30:00", "2024-01-02 09:30:1:",
    };
    std::string content = "ts,c\n";
    // The close is the row's index, which still identifies a bar after rows have been dropped and
    // the rest sorted by time.
    for (std::size_t i = 0; i < stamps.size(); ++i) content += stamps[i] + "," + std::to_string(i) + "\n";
    const auto bars = read(content, "X", {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"})});
    std::map<std::size_t, std::int64_t> got;
    for (const CsvBar& bar : bars) got[static_cast<std::size_t>(bar.close)] = bar.time.value.unix_micros();
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        // The expected result comes from the lenient parser itself, so the two readers are
        // compared with each other and not with a written list.
        const auto expected = core::parse_lenient(stamps[i], {.numeric = true});
        if (!expected) {
            // A stamp that parser refuses must have left no bar at all.
            EXPECT_EQ(got.count(i), 0u) << stamps[i];
            continue;
        }
        ASSERT_EQ(got.count(i), 1u) << stamps[i];
        // A naive value has no UTC count of its own, so its distance from a default DateTime is
        // used. That matches the bar, which took the naive stamp as UTC.
        const std::int64_t micros = expected->value.is_aware() ? expected->value.unix_micros()
                                                               : (expected->value - DateTime()).count();
        EXPECT_EQ(got[i], micros) << stamps[i];
    }
    // Comparing the two parsers would also succeed if both refused everything. The fixed count
    // rules that out.
    EXPECT_EQ(got.size(), 12u);  // the valid ones above
}

TEST_F(CsvBarsTest, BoundsAreInclusiveAndGetNoEndOfDay) {
    const std::string content =
        "ts,c\n2024-01-01 00:00:00,1\n2024-01-15 12:00:00,2\n2024-01-31 00:00:00,3\n2024-01-31 09:30:00,4\n";
    const CSVDataProviderOptions options{.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"})};
    // The end is midnight at the start of 31 January. The row at that instant is kept and the one
    // at 09:30 is not, since a bound without a clock time is not stretched over its day.
    const auto bars = read(content, "X", options, DateTime::naive(2024, 1, 1), DateTime::naive(2024, 1, 31));
    EXPECT_EQ(times(bars), (std::vector<std::string>{"2024-01-01T00:00:00+00:00", "2024-01-15T12:00:00+00:00",
                                                     "2024-01-31T00:00:00+00:00"}));
    // Bounds are printed as they were given: a naive one without an offset and an absent one as
    // None.
    EXPECT_EQ(read_error(content, "X", options, DateTime::naive(2024, 2, 1)),
              "No data found in date range 2024-02-01 00:00:00 to None");
    // Half a second before the first row. The fraction has to survive in both the comparison and
    // the message.
    EXPECT_EQ(read_error(content, "X", options, std::nullopt, DateTime::utc(2023, 12, 31, 23, 59, 59, 500000)),
              "No data found in date range None to 2023-12-31 23:59:59.500000+00:00");
    // A naive stamp meets an aware bound as UTC: 05:00 at +05:00 is midnight UTC.
    const auto aware_bound = read(content, "X", options,
                                  DateTime::in_zone(core::TimeZone::fixed(std::chrono::hours(5)), 2024, 1, 31, 5));
    // The lower bound falls exactly on the midnight row, which is therefore kept.
    EXPECT_EQ(times(aware_bound), (std::vector<std::string>{"2024-01-31T00:00:00+00:00", "2024-01-31T09:30:00+00:00"}));
}

TEST_F(CsvBarsTest, NaiveAndAwareStampsMixAsUtc) {
    const CSVDataProviderOptions options{.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"})};
    // 14:00 at +05:00 is 09:00 UTC, equal to the naive start, and stays. 08:00Z is before it and
    // goes. The plain 10:00 is taken as UTC and comes last.
    const auto bars = read("ts,c\n2024-01-02 10:00:00,1\n2024-01-02 14:00:00+05:00,2\n2024-01-02 08:00:00Z,3\n", "X",
                           options, DateTime::naive(2024, 1, 2, 9));
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].close, 2.0);
    EXPECT_EQ(bars[1].close, 1.0);
}

TEST_F(CsvBarsTest, UnusablePriceCellsSkipTheRowOrFallBack) {
    // The close decides whether a row lives. The other prices fall back to it and the volume falls
    // back to zero, so a bad cell there costs only its own value.
    const auto bars = read(
        "ts,o,h,l,c,v\n"
        "2024-01-01,1,2,0.5,abc,100\n"     // close no number: skipped
        "2024-01-02,1,2,0.5,,100\n"        // close missing: skipped
        "2024-01-03,1,2,0.5,nan,100\n"     // close not finite: skipped
        "2024-01-04,1,2,0.5,inf,100\n"     // likewise
        "2024-01-05,x,NA,,7.5,\"1,000\"\n"  // o/h/l fall back to close, volume to 0
        "2024-01-06,-inf,2,0.5,8,nan\n"
        "2024-01-07,1,2,0.5, 9 ,1_000\n"
        "2024-01-08,1,2\n",                // short row: close missing
        "OGDC", {.column_mapping = ohlcv()});
    ASSERT_EQ(bars.size(), 3u);
    // The open is text, the high a missing-value text and the low empty, so all three become 7.5.
    // A volume with a thousands comma is no number and becomes 0.
    EXPECT_EQ(bars[0], (CsvBar{bars[0].time, 7.5, 7.5, 7.5, 7.5, 0.0}));
    // Only the infinite open is replaced by the close of 8; high and low keep their own values.
    EXPECT_EQ(bars[1], (CsvBar{bars[1].time, 8.0, 2.0, 0.5, 8.0, 0.0}));
    // Blanks around 9 are trimmed, and the underscore in 1_000 is accepted as a digit separator.
    EXPECT_EQ(bars[2], (CsvBar{bars[2].time, 1.0, 2.0, 0.5, 9.0, 1000.0}));
    for (const CsvBar& bar : bars) {
        // Callers may count on finite numbers in every field, even where the file holds nan or
        // inf.
        for (double v : {bar.open, bar.high, bar.low, bar.close, bar.volume}) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST_F(CsvBarsTest, EveryRowSkippedGivesAnEmptyList) {
    // The symbol and the range did match rows, so losing them all to bad prices gives an empty
    // list and not an error.
    EXPECT_TRUE(read("ts,o,h,l,c,v\n2024-01-01,1,2,0.5,abc,100\n", "X", {.column_mapping = ohlcv()}).empty());
    // A close column the file lacks skips every row.
    EXPECT_TRUE(
        read("ts,c\n2024-01-01,1\n", "X", {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "nope"})})
            .empty());
}

// A file whose symbol column holds other names (or whose columns are not the
// expected ones) says which column it searched and what the header holds.
TEST_F(CsvBarsTest, NoRowsForTheSymbolNameTheColumnSearchedAndTheColumnsFound) {
    const std::string content = "Date,Ticker,Close\n2025-01-06,OGDC,231.4\n";
    // The provider was built without a mapping, so Ticker in the message is the column that
    // detection chose.
    EXPECT_EQ(read_error(content, "HBL"),
              "No data found for symbol HBL in CSV (symbol column 'Ticker'; columns found: ['Date', 'Ticker', "
              "'Close'])");
}

// Rows dropped for their price are counted in one warning per read, which
// names the first of them; the rows stay dropped.
TEST_F(CsvBarsTest, RowsSkippedForTheirPriceGiveOneWarningPerRead) {
    const std::string kLogger = "norvik.data.csv_bars";
    std::string content = "timestamp,symbol,close\n";
    for (int minute = 0; minute < 10; ++minute) {
        const std::string stamp = "2025-01-06T04:" + std::to_string(30 + minute) + ":00Z";
        // OGDC has two bad prices, a text at minute 3 and an empty cell at minute 7.
        content += stamp + ",OGDC," + (minute == 3 ? "abc" : minute == 7 ? "" : "231.5") + "\n";
        content += stamp + ",HBL," + (minute == 5 ? "n/a?" : "170") + "\n";  // not asked for below
    }
    const fs::path path = file(content);
    const CSVDataProvider provider(path);
    {
        norvik::utils::logger::LogCapture capture;
        // Ten rows less the two bad ones. The warning quotes the first bad cell, and the second
        // only adds to the count.
        EXPECT_EQ(provider.get_historical("OGDC").size(), 8u);
        EXPECT_EQ(capture.texts_of(kLogger),
                  std::vector<std::string>{"CSV file " + path.string() +
                                           ": 2 row(s) skipped, their price is no number; the first at line 8, "
                                           "column 'close': 'abc'"});
    }
    {
        // One read of many symbols: one warning for all their rows.
        norvik::utils::logger::LogCapture capture;
        const auto lists = provider.get_historical_many({"OGDC", "HBL"});
        // Eight OGDC bars and nine HBL bars; the third skipped row is HBL's at minute 5.
        EXPECT_EQ(lists[0].size() + lists[1].size(), 17u);
        EXPECT_THAT(capture.texts_of(kLogger),
                    ::testing::ElementsAre(HasSubstr(": 3 row(s) skipped, their price is no number; the first at "
                                                     "line 8, column 'close': 'abc'")));
    }
    {
        // Rows outside the range, or of symbols not asked for, are not counted.
        norvik::utils::logger::LogCapture capture;
        // From 04:38 on only minutes 8 and 9 remain, and both bad OGDC rows are earlier. In the
        // next line the range ends at 04:34, one minute before HBL's bad row.
        EXPECT_EQ(provider.get_historical("OGDC", DateTime::utc(2025, 1, 6, 4, 38)).size(), 2u);
        EXPECT_EQ(provider.get_historical("HBL", std::nullopt, DateTime::utc(2025, 1, 6, 4, 34)).size(), 5u);
        EXPECT_TRUE(capture.texts_of(kLogger).empty());
    }
    {
        // A price column the header lacks drops every row: said once.
        norvik::utils::logger::LogCapture capture;
        // The mapping names "last" as the close, which this header does not have. Building the
        // provider succeeds, since a given mapping is not compared with the file.
        const CSVDataProvider misnamed(
            path, {.column_mapping = CSVColumnMapping({.timestamp = "timestamp", .close = "last", .symbol = "symbol"})});
        EXPECT_TRUE(misnamed.get_historical("OGDC").empty());
        // The cause is the column and not a cell, so the text gives the count and the column name
        // without a line or a value.
        EXPECT_EQ(capture.texts_of(kLogger),
                  std::vector<std::string>{"CSV file " + path.string() +
                                           ": 10 row(s) skipped, the price column 'last' is not in its header"});
    }
}

TEST_F(CsvBarsTest, ThePriceColumnStandsInForEveryMissingField) {
    // The mapping has no open, high, low or close, so 12.5 serves for all four, and the volume is
    // 0 without a volume column.
    const auto bars = read("timestamp,price\n2024-01-01,12.5\n", "X",
                           {.column_mapping = CSVColumnMapping({.timestamp = "timestamp", .price = "price"})});
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0], (CsvBar{bars[0].time, 12.5, 12.5, 12.5, 12.5, 0.0}));
    // Without close and price, the first of open, high, low the file has.
    const auto from_high =
        read("ts,h,l\n2024-01-01,3,2\n", "X",
             {.column_mapping = CSVColumnMapping({.timestamp = "ts", .open = "absent", .high = "h", .low = "l"})});
    ASSERT_EQ(from_high.size(), 1u);
    EXPECT_EQ(from_high[0].close, 3.0);
    EXPECT_EQ(from_high[0].low, 2.0);
    // The one price column named is missing and there is nothing to fall back on, which is an
    // error. A missing close column, by contrast, only skips the rows.
    EXPECT_EQ(read_error("ts,h\n2024-01-01,3\n", "X",
                         {.column_mapping = CSVColumnMapping({.timestamp = "ts", .open = "absent"})}),
              "No price column available");
}

TEST_F(CsvBarsTest, RowsComeBackInTimeOrderStably) {
    // Three rows share 2 January and have to keep their order in the file, 21, 22, 23, while the
    // days around them are sorted.
    const auto bars = read("ts,c\n2024-01-03,3\n2024-01-02,21\n2024-01-01,1\n2024-01-02,22\n2024-01-02,23\n", "X",
                           {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"})});
    std::vector<double> closes;
    for (const CsvBar& bar : bars) closes.push_back(bar.close);
    EXPECT_EQ(closes, (std::vector<double>{1, 21, 22, 23, 3}));
}

TEST_F(CsvBarsTest, SymbolColumnSelectsRowsUpperCasedAndTrimmed) {
    const std::string content = "symbol,ts,c\n ogdc ,2024-01-01,1\nPPL,2024-01-01,2\nNA,2024-01-02,3\nOGDC,2024-01-03,4\n";
    // PPL is configured on purpose: with a symbol column in the file, the configured symbol does
    // not restrict what may be asked for.
    const CSVDataProviderOptions options{
        .column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c", .symbol = "symbol"}), .symbol = "PPL"};
    for (const std::string request : {"OGDC", "ogdc"}) {
        // The cell " ogdc " matches because cells are trimmed and upper-cased, and the request
        // "ogdc" because it is upper-cased too.
        const auto bars = read(content, request, options);
        ASSERT_EQ(bars.size(), 2u) << request;
        EXPECT_EQ(bars[0].close, 1.0);
        EXPECT_EQ(bars[1].close, 4.0);
    }
    const std::string looked_in = " in CSV (symbol column 'symbol'; columns found: ['symbol', 'ts', 'c'])";
    // A request is not trimmed, so " OGDC" finds nothing, and the message shows the two blanks
    // that result.
    EXPECT_EQ(read_error(content, " OGDC", options), "No data found for symbol  OGDC" + looked_in);
    // A missing cell ("NA" is a missing-value text) never matches.
    EXPECT_EQ(read_error(content, "NA", options), "No data found for symbol NA" + looked_in);
}

TEST_F(CsvBarsTest, AConfiguredSymbolRefusesOtherRequestsWithoutASymbolColumn) {
    const std::string content = "ts,c\n2024-01-01,1\n";
    // A symbol column that is mapped but absent from the file has to act like one that is not
    // mapped: the configured symbol decides.
    for (const Opt& symbol_column : {Opt{}, Opt{"symbol"}}) {
        const CSVDataProviderOptions options{
            .column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c", .symbol = symbol_column}),
            .symbol = "OGDC"};
        // The comparison ignores letter case, so "ogdc" is accepted for OGDC.
        EXPECT_EQ(read(content, "ogdc", options).size(), 1u);
        // The message repeats the request as it was made, in lower case.
        EXPECT_EQ(read_error(content, "ppl", options),
                  "CSV file is configured for symbol OGDC, but ppl was requested. Either provide a CSV with symbol "
                  "column, or use separate CSV files per symbol.");
    }
}

TEST_F(CsvBarsTest, FailuresFollowTheStatedOrder) {
    const CSVDataProviderOptions options{.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"})};
    // Header only (and blank lines): empty, whatever else is wrong.
    const auto header_only = file("ts,c\n\n", "header_only.csv");
    EXPECT_EQ(provider_error([&] { CSVDataProvider(header_only, options).get_historical("X"); }),
              "CSV file is empty: " + header_only.string());
    // The timestamp column is looked up by its exact name. The message lists what the header has,
    // so that a wrong mapping can be corrected from it.
    EXPECT_EQ(read_error("when,c\n2024-01-01,1\n", "X", options),
              "Timestamp column 'ts' not found in CSV. Available columns: ['when', 'c']");
    // A word, an empty cell and a missing-value text: with no stamp left, the read fails instead
    // of returning an empty list.
    EXPECT_EQ(read_error("ts,c\nyesterday,1\n,2\nnan,3\n", "X", options),
              "No valid timestamps found in CSV after parsing");
    // Unparseable stamps drop only their own rows.
    EXPECT_EQ(read("ts,c\nyesterday,1\n2024-01-01,2\n", "X", options).size(), 1u);
    // Both `interval` values give the same list.
    const CSVDataProvider provider(file("ts,c\n2024-01-01,1\n2024-01-02,2\n"), options);
    // The interval argument neither filters nor regroups rows; the bars come back as the file
    // holds them.
    EXPECT_EQ(provider.get_historical("X", std::nullopt, std::nullopt, "1d"),
              provider.get_historical("X", std::nullopt, std::nullopt, "5m"));
}

TEST_F(CsvBarsTest, OneReadForManySymbolsGivesWhatEachReadGives) {
    // Enough symbols for the hashed lookup too, rows out of order, a symbol
    // asked twice in another letter case.
    std::string content = "symbol,ts,c\n";
    std::vector<std::string> symbols;
    for (int s = 0; s < 12; ++s) symbols.push_back("S" + std::to_string(s));
    // Days run backwards, so each list has to be put in time order after the rows are divided
    // among the symbols.
    for (int day = 28; day >= 1; --day) {
        // The step is 1, 2 or 3 depending on the day, which gives the symbols different sets of
        // rows. On day 4 only the even ones get a row, and on day 6 all of them do.
        for (int s = 0; s < 12; s += 1 + day % 3) {
            content += " s" + std::to_string(s) + " ,2024-01-" + (day < 10 ? "0" : "") + std::to_string(day) + "," +
                       std::to_string(day * 100 + s) + "\n";
        }
    }
    const CSVDataProvider provider(file(content), {.column_mapping = CSVColumnMapping(
                                                       {.timestamp = "ts", .close = "c", .symbol = "symbol"})});
    // Both sizes have to give the same results, since the way a row's symbol is looked up may
    // depend on how many are asked for.
    for (const std::size_t count : {std::size_t{3}, std::size_t{12}}) {
        std::vector<std::string> asked(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(count));
        // The same symbol as S1 in another letter case. It gets a list of its own in its own
        // place, so results match requests by index.
        asked.push_back("s1");
        const DateTime start = DateTime::utc(2024, 1, 3), end = DateTime::utc(2024, 1, 20);
        const auto lists = provider.get_historical_many(asked, start, end);
        ASSERT_EQ(lists.size(), asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            // Reading each symbol separately gives the expected list, order and range included.
            EXPECT_EQ(lists[i], provider.get_historical(asked[i], start, end)) << asked[i];
            // Guards against two empty lists being taken as agreement. Days divisible by three
            // give every symbol rows within the range.
            EXPECT_FALSE(lists[i].empty());
        }
    }
    // Asking for nothing is no error, even though a single read without matching rows is one.
    EXPECT_TRUE(provider.get_historical_many({}).empty());

    // Without a symbol column every accepted symbol gets every row.
    const CSVDataProvider plain(file("ts,c\n2024-01-02,2\n2024-01-01,1\n", "plain.csv"),
                                {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"})});
    const auto both = plain.get_historical_many({"A", "B"});
    // Without a column to divide them by, both symbols get all rows, each list complete and
    // sorted.
    EXPECT_EQ(both[0], both[1]);
    EXPECT_EQ(times(both[0]), (std::vector<std::string>{"2024-01-01T00:00:00+00:00", "2024-01-02T00:00:00+00:00"}));
}

TEST_F(CsvBarsTest, OneReadForManySymbolsFailsAsTheFirstFailingSymbolWould) {
    // Each symbol fails in its own way or not at all: OGDC has a January row, PPL a February one,
    // HBL only a bad stamp, and MARI no row.
    const std::string content = "symbol,ts,c\nOGDC,2024-01-01,1\nPPL,2024-02-01,2\nHBL,bad,3\n";
    const CSVDataProvider provider(file(content), {.column_mapping = CSVColumnMapping(
                                                       {.timestamp = "ts", .close = "c", .symbol = "symbol"})});
    // MARI stands before HBL in the request, so its error is reported. The call below swaps the
    // two and gets HBL's error instead.
    EXPECT_EQ(provider_error([&] { provider.get_historical_many({"OGDC", "MARI", "HBL"}); }),
              "No data found for symbol MARI in CSV (symbol column 'symbol'; columns found: ['symbol', 'ts', 'c'])");
    EXPECT_EQ(provider_error([&] { provider.get_historical_many({"OGDC", "HBL", "MARI"}); }),
              "No valid timestamps found in CSV after parsing");
    // PPL does have a row after 15 January, but OGDC has none and comes first. One failing symbol
    // fails the whole call, without partial results.
    EXPECT_EQ(provider_error([&] { provider.get_historical_many({"OGDC", "PPL"}, DateTime::utc(2024, 1, 15)); }),
              "No data found in date range 2024-01-15 00:00:00+00:00 to None");
    const CSVDataProvider configured(file("ts,c\n2024-01-01,1\n", "one.csv"),
                                     {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"}),
                                      .symbol = "OGDC"});
    // The first request fits the configured symbol and the second does not, so the call is refused
    // although half of it could be served.
    EXPECT_EQ(provider_error([&] { configured.get_historical_many({"ogdc", "ppl"}); }),
              "CSV file is configured for symbol OGDC, but ppl was requested. Either provide a CSV with symbol "
              "column, or use separate CSV files per symbol.");
}

TEST_F(CsvBarsTest, ReadFailuresAreWrappedWithTheirCause) {
    const CSVDataProviderOptions options{.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"})};
    const CSVDataProvider wide(file("ts,c\n2024-01-01,1\n2024-01-02,2,3\n", "wide.csv"), options);
    EXPECT_EQ(provider_error([&] { wide.get_historical("X"); }),
              "Failed to read CSV file: Error tokenizing data. Expected 2 fields in line 3, saw 3");
    EXPECT_EQ(nested_cause([&] { wide.get_historical("X"); }), "ValueError");

    // A wide row wins over every later check, as the read comes first.
    const CSVDataProvider wide_no_ts(file("when,c\n2024-01-01,1,9\n", "wide2.csv"), options);
    // This header also lacks the mapped ts column, yet the surplus field is what gets reported.
    EXPECT_THAT(provider_error([&] { wide_no_ts.get_historical("X"); }), StartsWith("Failed to read CSV file: "));

    const CSVDataProvider bad_bytes(file("ts,c\n2024-01-01,\xC3(\n", "bytes.csv"), options);
    // The header takes bytes 0 to 4 and the date with its comma 5 to 15, so 0xC3 is at position
    // 16. It starts a two-byte character, which "(" cannot continue.
    EXPECT_EQ(provider_error([&] { bad_bytes.get_historical("X"); }),
              "Failed to read CSV file: 'utf-8' codec can't decode byte 0xc3 in position 16: invalid continuation byte");

    const auto gone = file("ts,c\n2024-01-01,1\n", "gone.csv");
    // The mapping is given, so construction only needs the file to exist. It is then removed,
    // which leaves the failure to the read.
    const CSVDataProvider removed(gone, options);
    fs::remove(gone);
    EXPECT_EQ(provider_error([&] { removed.get_historical("X"); }),
              "Failed to read CSV file: [Errno 2] No such file or directory: '" + gone.string() + "'");
    // The cause keeps its own kind, so a caller can tell a vanished file from bad content.
    EXPECT_EQ(nested_cause([&] { removed.get_historical("X"); }), "FileNotFoundError");

    const CSVDataProvider empty(file("", "zero.csv"), options);
    // A file of no bytes has not even a header and fails as a read. One with a header alone is
    // reported as empty instead.
    EXPECT_EQ(provider_error([&] { empty.get_historical("X"); }),
              "Failed to read CSV file: No columns to parse from file");

    // With a mapping given, the delimiter is not used before the read, so these values get through
    // construction and fail here. The quote character is among them because it cannot separate
    // fields and enclose them too.
    for (const std::string delimiter : {"", ";;", "\""}) {
        CSVDataProviderOptions odd = options;
        odd.delimiter = delimiter;
        const CSVDataProvider provider(file("ts,c\n2024-01-01,1\n", "odd.csv"), odd);
        EXPECT_THAT(provider_error([&] { provider.get_historical("X"); }), StartsWith("Failed to read CSV file: "))
            << delimiter;
    }
}

TEST_F(CsvBarsTest, ReadsQuotedFieldsOtherDelimitersAndEncodings) {
    // The note in the first row holds both a delimiter and a line break. Inside quotes neither
    // ends the field, so the row still has three fields and its close is the third.
    const auto quoted = read("\"ts\";\"note\";\"c\"\r\n\"2024-01-01\";\"a;b\r\nc\";\"1,5\"\r\n2024-01-02;x;2\r\n", "X",
                             {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"}), .delimiter = ";"});
    ASSERT_EQ(quoted.size(), 1u);  // "1,5" is no number
    EXPECT_EQ(quoted[0].close, 2.0);

    // The mapping spells the name in UTF-8 while the file has it in latin-1. They meet because the
    // file is decoded before names are compared.
    const auto latin = read("ts,pr\xE9x\n2024-01-01,3\n", "X",
                            {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "pr\xC3\xA9x"}),
                             .encoding = "latin-1"});
    ASSERT_EQ(latin.size(), 1u);
    // The mark has to be removed from the first name, or the column "ts" would not be found.
    const auto bom = read("\xEF\xBB\xBFts,c\n2024-01-01,3\n", "X",
                          {.column_mapping = CSVColumnMapping({.timestamp = "ts", .close = "c"}), .encoding = "utf-8"});
    ASSERT_EQ(bom.size(), 1u);
    EXPECT_EQ(bom[0].close, 3.0);
}

TEST_F(CsvBarsTest, DetectedMappingReadsTheCommonLayouts) {
    const auto path = file(
        "Date,Open,High,Low,Close,Volume\n2024-01-02,10,11,9,10.5,1000\n2024-01-01,9,10,8,9.5,900\n", "ohlcv.csv");
    // There is neither a symbol column nor a configured symbol, so any name is accepted and gets
    // all rows.
    const auto bars = CSVDataProvider(path).get_historical("ANY");
    ASSERT_EQ(bars.size(), 2u);
    // The file lists the later day first, and the first bar is the row of 1 January.
    EXPECT_EQ(bars[0], (CsvBar{bars[0].time, 9, 10, 8, 9.5, 900}));
    EXPECT_EQ(bars[0].datetime(), "2024-01-01T00:00:00+00:00");

    const auto simple = file("symbol,timestamp,price,volume\nOGDC,1704188400000,101.5,10\nPPL,1704188400000,50,5\n",
                             "simple.csv");
    // The symbol column is detected from the header, so one file serves several symbols, and the
    // PPL row is left out here.
    const auto ogdc = CSVDataProvider(simple).get_historical("ogdc");
    ASSERT_EQ(ogdc.size(), 1u);
    // There is only a price column, so the four prices are equal, while the volume comes from its
    // own column.
    EXPECT_EQ(ogdc[0], (CsvBar{ogdc[0].time, 101.5, 101.5, 101.5, 101.5, 10}));
    EXPECT_EQ(ogdc[0].datetime(), "2024-01-02T09:40:00+00:00");
}

// ---------------------------------------------------------------------------
// Numbers

TEST(ParseNumber, FollowsTheCommonTextToNumberRules) {
    // An empty value means that the text is refused, which is a different result from zero.
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // Blanks around the number are fine but not inside it. An underscore is accepted only singly
    // and between digits, so 1_000.5 is 1000.5 while _1, 1_ and 1__0 are refused. Commas,
    // hexadecimal forms and double signs are refused as well.
    const std::vector<Case> cases = {
        {"12.5", 12.5}, {" 12.5\t", 12.5}, {"+3", 3.0},   {"-0.25", -0.25}, {"1e3", 1000.0}, {".5", 0.5},
        {"5.", 5.0},    {"1_000.5", 1000.5}, {"1E-2", 0.01}, {"abc", {}},   {"", {}},        {"1,000", {}},
        {"1__0", {}},   {"_1", {}},    {"1_", {}},        {"+-1", {}},      {"0x10", {}},    {"nan(1)", {}},
        {"1 2", {}},    {"--1", {}},   {"+", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_number(c.text), c.value) << c.text;
    }
    // Infinity is a valid result here and not a refusal. Leaving such values out of bars is up to
    // the code that reads the rows.
    EXPECT_TRUE(std::isinf(*parse_number("-Infinity")));
    // Too large for a double, the number becomes infinite instead of being refused, so callers
    // need the same finiteness check for it.
    EXPECT_TRUE(std::isinf(*parse_number("1e999")));
    // Kept out of the table because NaN is not equal to itself, so comparing it with an expected
    // value would fail.
    EXPECT_TRUE(std::isnan(*parse_number("NaN")));
    // Too small for a double, the number becomes zero and still counts as parsed.
    EXPECT_EQ(*parse_number("1e-999"), 0.0);
}

}  // namespace
}  // namespace norvik::data::csv_bars
