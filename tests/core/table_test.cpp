/*
 * Exercises Table and Column through their public calls: building, reshaping, sharing, converting,
 * sorting and joining. Most tests make a small table, run one operation and compare values, kinds,
 * labels or thrown error types. Two ideas recur. Copies and slices share column buffers until a
 * write gives the writer its own, which the tests check with shares_buffer_with and by rereading
 * the source. Rows also carry labels, which sorting, filtering and slicing keep from the source
 * table. The last test uses a column of millions of rows to look at how the kernel maps large
 * buffers.
 */
#include "norvik/core/table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <limits>
#include <thread>
#include <vector>

#include "norvik/utils/exceptions.hpp"
#include "support/error_assert.hpp"
#include "support/huge_pages.hpp"

namespace norvik::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Copies the values into a vector, so the result stays valid and unchanged whatever is later done
// to the table, and can be passed to ElementsAre.
std::vector<double> reals_of(const Table& t, std::string_view name) {
    auto v = t.column(name).reals();
    return {v.begin(), v.end()};
}

std::vector<std::int64_t> ints_of(const Table& t, std::string_view name) {
    auto v = t.column(name).ints();
    return {v.begin(), v.end()};
}

// Shared fixture with three rows and three kinds: text, real and int64. Many expectations rely on
// these exact values and on the default labels 0, 1, 2. The timestamps are plain text, not
// datetimes.
Table bars() {
    return Table{{"timestamp", Column::texts({"a", "b", "c"})},
                 {"close", Column::reals({10.0, 11.0, 12.0})},
                 {"volume", Column::ints({100, 200, 300})}};
}

// ---- Shape and columns ---------------------------------------------------------

TEST(Table, KeepsColumnOrderNamesAndRowCount) {
    Table t = bars();
    EXPECT_EQ(t.num_rows(), 3u);
    EXPECT_EQ(t.num_columns(), 3u);
    EXPECT_THAT(t.column_names(), ElementsAre("timestamp", "close", "volume"));
    EXPECT_TRUE(t.has_column("close"));
    // Name lookup is case sensitive.
    EXPECT_FALSE(t.has_column("Close"));
    EXPECT_EQ(t.column("volume").kind(), ColumnKind::int64);
    EXPECT_EQ(std::get<double>(t.at(2, "close")), 12.0);
    // A table built from columns alone gets labels that count up from 0.
    EXPECT_THAT(t.labels(), ElementsAre(0, 1, 2));
}

TEST(Table, EmptyTableStillListsItsColumns) {
    Table t{{"timestamp", Column::datetimes(std::vector<DateTime>{})},
            {"open", Column::reals({})},
            {"volume", Column::ints({})}};
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.num_rows(), 0u);
    EXPECT_THAT(t.column_names(), ElementsAre("timestamp", "open", "volume"));
    // Asking for more rows than exist yields what there is, here nothing, rather than an error.
    EXPECT_EQ(t.tail(5).num_rows(), 0u);
}

TEST(Table, RefusesColumnsOfDifferentLengthsAndRepeatedNames) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro argument at the commas.
    EXPECT_THROW((Table{{"a", Column::reals({1})}, {"b", Column::reals({1, 2})}}), ValueError);
    EXPECT_THROW((Table{{"a", Column::reals({1})}, {"a", Column::reals({2})}}), ValueError);
    Table t = bars();
    // Once a table has rows, a new column must match their number. The message gives both lengths,
    // 1 against 3.
    EXPECT_ERROR(t.set_column("x", Column::reals({1.0})), ValueError,
                 "Length of values (1) does not match length of index (3)");
}

TEST(Table, MissingColumnIsAKeyErrorNamingIt) {
    Table t = bars();
    EXPECT_ERROR((void)t.column("high"), KeyError, "'high'");
    EXPECT_THROW(t.drop_column("high"), KeyError);
    EXPECT_THROW(t.rename_column("high", "h"), KeyError);
}

TEST(Table, SetColumnOverwritesInPlaceOrAppends) {
    Table t = bars();
    // Replacing an existing name keeps its position, while a new name goes to the end, so "close"
    // stays second and "signal" becomes fourth.
    t.set_column("close", Column::reals({1, 2, 3}));
    t.set_column("signal", Column::filled_int(3, 0));
    EXPECT_THAT(t.column_names(), ElementsAre("timestamp", "close", "volume", "signal"));
    EXPECT_THAT(reals_of(t, "close"), ElementsAre(1, 2, 3));
    t.insert_column(1, "open", Column::reals({9, 9, 9}));
    EXPECT_THAT(t.column_names(), ElementsAre("timestamp", "open", "close", "volume", "signal"));
    // Unlike set_column, insert_column refuses a name that is already present, even when the
    // length fits.
    EXPECT_THROW(t.insert_column(0, "open", Column::reals({9, 9, 9})), ValueError);
}

TEST(Table, FirstColumnOfAnEmptyTableSetsTheRows) {
    Table t;
    // With no columns yet there is no row count to match, so the first column fixes it at 2 and
    // default labels are made for those rows.
    t.set_column("x", Column::reals({1, 2}));
    EXPECT_EQ(t.num_rows(), 2u);
    EXPECT_THAT(t.labels(), ElementsAre(0, 1));
}

TEST(Table, DropRenameAndSelect) {
    Table t = bars();
    t.rename_column("timestamp", "ts");
    // Renaming onto another column's name would leave two columns called "close", which the table
    // does not allow.
    EXPECT_THROW(t.rename_column("ts", "close"), ValueError);
    // Absent names are skipped instead of raising KeyError as drop_column does. The result counts
    // what was really removed: "volume" only, so 1.
    EXPECT_EQ(t.drop_columns_if_present({"signal_change", "volume"}), 1u);
    EXPECT_THAT(t.column_names(), ElementsAre("ts", "close"));
    // The result follows the order of the requested names, not the order in the source table, and
    // it shares the source's buffers instead of copying values.
    Table s = t.select({"close", "ts"});
    EXPECT_THAT(s.column_names(), ElementsAre("close", "ts"));
    EXPECT_TRUE(s.column("close").shares_buffer_with(t.column("close")));
}

// ---- Sharing -------------------------------------------------------------------

TEST(Table, CopySharesEveryColumnUntilOneIsWritten) {
    Table original = bars();
    Table copy = original;
    for (std::size_t c = 0; c < original.num_columns(); ++c) {
        EXPECT_TRUE(copy.column_at(c).shares_buffer_with(original.column_at(c)));
    }
    // This write must detach only the "close" column of the copy. The original keeps 10 in row 0,
    // and "volume" is still shared afterwards because nothing wrote to it.
    copy.mutable_column("close").mutable_reals()[0] = 99.0;
    EXPECT_THAT(reals_of(original, "close"), ElementsAre(10, 11, 12));
    EXPECT_THAT(reals_of(copy, "close"), ElementsAre(99, 11, 12));
    EXPECT_FALSE(copy.column("close").shares_buffer_with(original.column("close")));
    EXPECT_TRUE(copy.column("volume").shares_buffer_with(original.column("volume")));
    copy.set_column("volume", Column::ints({1, 2, 3}));
    EXPECT_THAT(ints_of(original, "volume"), ElementsAre(100, 200, 300));
}

TEST(Table, UnsharedColumnIsWrittenWithoutACopy) {
    Table t = bars();
    // The buffer address is compared before and after the write. The table is the sole owner here,
    // so an unchanged address shows that the write happened in place.
    const double* before = t.column("close").reals().data();
    t.mutable_column("close").mutable_reals()[1] = 5.0;
    EXPECT_EQ(t.column("close").reals().data(), before);
}

TEST(Table, SliceSharesAndCopiesOnlyWhenWritten) {
    Table t = bars();
    Table last = t.tail(2);
    EXPECT_THAT(last.labels(), ElementsAre(1, 2));
    EXPECT_TRUE(last.column("close").shares_buffer_with(t.column("close")));
    EXPECT_THAT(reals_of(last, "close"), ElementsAre(11, 12));
    // Row numbers count from the start of the slice: row 0 of the slice is row 1 of the source.
    // The write has to land in a private buffer, or the 11 in the source would turn into 7.
    last.mutable_column("close").set(0, 7.0);
    EXPECT_THAT(reals_of(last, "close"), ElementsAre(7, 12));
    EXPECT_THAT(reals_of(t, "close"), ElementsAre(10, 11, 12));
    EXPECT_EQ(t.head(1).num_rows(), 1u);
    // An end past the last row is clamped, so 2..10 on three rows leaves one row.
    EXPECT_EQ(t.slice(2, 10).num_rows(), 1u);
}

// A window moved along a table in place is the slice at every step, for
// default and explicit labels, clamped ranges included; a copy taken of the
// window keeps its rows, a write to the window leaves the source alone, and a
// table with other columns takes the source's.
TEST(Table, AssignSliceIsTheSliceAndMovesInPlace) {
    Table wide{{"x", Column::reals({1, 2, 3, 4, 5, 6})},
               {"t", Column::texts({"a", "b", "c", "d", "e", "f"})},
               {"n", Column::ints({10, 20, 30, 40, 50, 60})}};
    Table labelled = wide.filter(Mask{1, 1, 0, 1, 1, 1});  // labels 0 1 3 4 5
    for (const Table* source : {&wide, &labelled}) {
        SCOPED_TRACE(source == &wide ? "default labels" : "explicit labels");
        Table window = bars();  // other columns at first
        Table kept;
        // The order matters, since one window is reused throughout: it grows, slides, is clamped
        // at {3, 9}, gets an end before its begin at {5, 2}, and finishes on an empty range and
        // one that starts past the last row. With the explicit labels, {1, 4} covers labels 1, 3,
        // 4.
        for (const auto& [begin, end] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 1}, {0, 3}, {1, 4}, {2, 5}, {3, 9}, {5, 2}, {0, 0}, {7, 8}}) {
            SCOPED_TRACE(std::to_string(begin) + ".." + std::to_string(end));
            // Must run before assign_slice, while the window still shows the previous step's rows.
            // Only one range starts at 2, so the copy is taken once; the later moves must not
            // change it.
            if (begin == 2) kept = window;  // the window at {1, 4}
            window.assign_slice(*source, begin, end);
            const Table expected = source->slice(begin, end);
            EXPECT_TRUE(window.equals(expected));
            EXPECT_EQ(window.labels(), expected.labels());
            EXPECT_EQ(window.has_default_labels(), expected.has_default_labels());
            for (std::size_t c = 0; c < window.num_columns(); ++c) {
                EXPECT_TRUE(window.column_at(c).shares_buffer_with(source->column_at(c)));
            }
        }
        EXPECT_TRUE(kept.equals(source->slice(1, 4)));
        // Moves the window back to real rows after the last, out-of-range step. Its row 0 is now
        // row 1 of the source, which holds 2.0 in both tables because the filter dropped only the
        // third row.
        window.assign_slice(*source, 1, 3);
        window.mutable_column("x").set(0, 99.0);
        EXPECT_EQ(window.column("x").reals()[0], 99.0);
        EXPECT_EQ(source->column("x").reals()[1], 2.0);
        EXPECT_TRUE(kept.equals(source->slice(1, 4)));
    }
    Table self = wide;
    // Source and destination are the same object here, so the assignment must not lose the
    // source's rows while it is still reading them. The untouched wide table supplies the expected
    // result.
    self.assign_slice(self, 2, 4);
    EXPECT_TRUE(self.equals(wide.slice(2, 4)));
}

TEST(Table, CopiesInOtherThreadsNeverSeeAWrite) {
    Table base{{"x", Column::filled_real(1000, 1.0)}};
    std::vector<std::thread> threads;
    // Each thread stores only into its own element and the main thread reads after joining, so no
    // lock is needed.
    std::vector<double> sums(4);
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (int round = 0; round < 200; ++round) {
                Table mine = base;
                // The write goes to a private copy while other threads read the shared buffer. If
                // a 3 leaked into base, its sum would be 1002 instead of 1000.
                mine.mutable_column("x").mutable_reals()[0] = k;
                double s = 0;
                for (double v : base.column("x").reals()) s += v;
                sums[static_cast<std::size_t>(k)] = s;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (double s : sums) EXPECT_EQ(s, 1000.0);
}

// ---- Building from rows --------------------------------------------------------

TEST(Table, FromRecordsInfersEachColumnsKind) {
    const DateTime t0 = DateTime::utc(2025, 10, 20, 9, 30);
    // The rows differ on purpose: "price" is an integer then a real, "sym" has a gap, "misc" mixes
    // an array with an integer, and "late" exists only in the second row.
    std::vector<Record> rows = {
        {{"ts", t0}, {"price", std::int64_t{10}}, {"volume", std::int64_t{5}}, {"sym", std::string("ABC")},
         {"misc", json::Json::array({1})}},
        {{"ts", t0}, {"price", 10.5}, {"volume", std::int64_t{6}}, {"sym", std::monostate{}}, {"misc", std::int64_t{3}},
         {"late", 1.5}},
    };
    Table t = Table::from_records(rows);
    // Columns appear in the order their names are first met, so "late" comes last. A name absent
    // from a row counts as missing there.
    EXPECT_THAT(t.column_names(), ElementsAre("ts", "price", "volume", "sym", "misc", "late"));
    EXPECT_EQ(t.column("ts").kind(), ColumnKind::datetime);
    EXPECT_EQ(t.column("ts").zone_hint(), ZoneHint::of(TimeZone::utc()));
    EXPECT_EQ(t.column("price").kind(), ColumnKind::real);
    EXPECT_EQ(t.column("volume").kind(), ColumnKind::int64);
    EXPECT_EQ(t.column("sym").kind(), ColumnKind::text);
    EXPECT_TRUE(t.column("sym").is_missing(1));
    EXPECT_EQ(t.column("misc").kind(), ColumnKind::json);
    // Values with no common simple kind fall back to JSON, and the plain integer 3 is wrapped as a
    // JSON number.
    EXPECT_EQ(t.column("misc").json_values()[1], json::Json(3));
    EXPECT_EQ(t.column("late").kind(), ColumnKind::real);
    EXPECT_TRUE(t.column("late").is_missing(0));
}

TEST(Table, IntegersWithAMissingValueBecomeReals) {
    // A plain int64 column cannot hold a missing value, so inference from records widens to real
    // and marks the gap with NaN. Appending tables differs: there a gap among integers gives
    // nullable_int64.
    std::vector<Record> rows = {{{"v", std::int64_t{1}}}, {{"v", std::monostate{}}}};
    Table t = Table::from_records(rows);
    EXPECT_EQ(t.column("v").kind(), ColumnKind::real);
    EXPECT_TRUE(std::isnan(t.column("v").reals()[1]));
}

TEST(Table, FromJsonRecords) {
    std::vector<json::Json> rows = {
        {{"timestamp", "2025-10-20T09:30:00+05:00"}, {"price", 1}, {"volume", nullptr}, {"flag", true}},
        {{"timestamp", "2025-10-20T09:31:00+05:00"}, {"price", 2.5}, {"volume", 7}, {"flag", false}},
    };
    Table t = Table::from_json_records(rows);
    // Date strings are not parsed on the way in; they stay text. Booleans have no kind of their
    // own here and are kept as JSON.
    EXPECT_EQ(t.column("timestamp").kind(), ColumnKind::text);
    EXPECT_EQ(t.column("price").kind(), ColumnKind::real);
    EXPECT_EQ(t.column("volume").kind(), ColumnKind::real);
    EXPECT_EQ(t.column("flag").kind(), ColumnKind::json);
    // A row has to be a JSON object, so a bare number is refused.
    EXPECT_THROW(Table::from_json_records(std::vector<json::Json>{json::Json(1)}), TypeError);
}

// ---- Kinds, missing values and conversions -------------------------------------

TEST(Column, NullableIntegersKeepTheirGaps) {
    Column v = Column::optional_ints({5, std::nullopt, 7});
    EXPECT_EQ(v.kind(), ColumnKind::nullable_int64);
    EXPECT_TRUE(v.is_missing(1));
    EXPECT_EQ(v.count_missing(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(v.at(1)));
    Column r = v.to_real();
    EXPECT_TRUE(std::isnan(r.reals()[1]));
    EXPECT_EQ(r.reals()[2], 7.0);
    // Converting to plain int64 is refused while a gap remains. Filling row 1 below removes the
    // only gap, after which the same conversion succeeds.
    EXPECT_THROW(v.to_int64(), ValueError);
    v.set(1, std::int64_t{6});
    EXPECT_FALSE(v.has_missing());
    EXPECT_EQ(v.to_int64().kind(), ColumnKind::int64);
}

TEST(Column, DateTimeColumnsCarryAZoneHint) {
    const DateTime utc = DateTime::utc(2025, 1, 2, 3);
    const DateTime naive = DateTime::naive(2025, 1, 2, 3);
    const DateTime pkt = DateTime::from_iso("2025-01-02T08:00:00+05:00");
    EXPECT_EQ(Column::datetimes(std::vector<DateTime>{naive, naive}).zone_hint(), ZoneHint::naive());
    EXPECT_EQ(Column::datetimes(std::vector<DateTime>{utc, utc}).zone_hint(), ZoneHint::of(TimeZone::utc()));
    // 08:00 at +05:00 is the same instant as 03:00 UTC, yet the hint is mixed: it describes the
    // zones of the values, not the moments they stand for.
    EXPECT_EQ(Column::datetimes(std::vector<DateTime>{utc, pkt}).zone_hint(), ZoneHint::mixed());
    EXPECT_EQ(Column::datetimes(std::vector<DateTime>{utc, naive}).zone_hint(), ZoneHint::mixed());
    // With no values to infer a zone from, the hint has to be given by the caller.
    Column empty = Column::datetimes(std::vector<DateTime>{}, {}, ZoneHint::of(TimeZone::utc()));
    EXPECT_EQ(empty.zone_hint().to_string(), "UTC");
    Column gaps = Column::optional_datetimes({pkt, std::nullopt});
    EXPECT_TRUE(gaps.is_missing(1));
    EXPECT_EQ(gaps.zone_hint().to_string(), "UTC+05:00");
    // A write updates the hint too: a naive value beside one at +05:00 turns it into mixed. The
    // missing row had not counted towards the zone.
    gaps.set(1, naive);
    EXPECT_EQ(gaps.zone_hint(), ZoneHint::mixed());
    EXPECT_THROW(Column::reals({1}).zone_hint(), TypeError);
}

TEST(Column, WrongKindAccessIsATypeError) {
    EXPECT_THROW(Column::texts({"a"}).reals(), TypeError);
    EXPECT_THROW(Column::reals({1}).ints(), TypeError);
    // An integer column neither truncates a real nor takes a missing value on write; both raise
    // TypeError.
    EXPECT_THROW(Column::ints({1}).set(0, 1.5), TypeError);
    EXPECT_THROW(Column::ints({1}).set(0, std::monostate{}), TypeError);
}

TEST(Column, TextToRealParsesNumbersOrRefuses) {
    // Covers a leading space, a plus sign, the word nan and a string that is not a number.
    Column t = Column::texts({" 1.5", "+2", "nan", "abc"}, {1, 1, 1, 1});
    EXPECT_ERROR((void)t.to_real(), ValueError, "could not convert string to float: 'abc'");
    // Passing true turns unparsable text into NaN instead of throwing, so rows 2 and 3 look alike
    // afterwards although only "nan" was a valid input.
    Column r = t.to_real(true);
    EXPECT_EQ(r.reals()[0], 1.5);
    EXPECT_EQ(r.reals()[1], 2.0);
    EXPECT_TRUE(std::isnan(r.reals()[2]));
    EXPECT_TRUE(std::isnan(r.reals()[3]));
    EXPECT_THROW(Column::texts({"+-5"}).to_real(), ValueError);
    EXPECT_THROW(Column::texts({"+"}).to_real(), ValueError);
}

TEST(Column, RealToIntegerConversions) {
    // Conversion cuts towards zero, so -2.5 becomes -2 and not -3.
    Column truncated = Column::reals({1.9, -2.5}).to_int64();
    EXPECT_THAT(truncated.ints(), ElementsAre(1, -2));
    EXPECT_THROW(Column::reals({1, NaN}).to_int64(), ValueError);
    Column n = Column::reals({1, NaN}).to_nullable_int64();
    EXPECT_TRUE(n.is_missing(1));
    // The nullable conversion is stricter than to_int64: NaN becomes a gap, but a fractional value
    // is refused rather than truncated.
    EXPECT_THROW(Column::reals({1.5}).to_nullable_int64(), TypeError);
    EXPECT_THROW(Column::texts({"x"}).to_int64(), ValueError);
}

TEST(Column, ToTextWritesEachKindsTextForm) {
    // Whole reals keep their decimal part in text, and NaN becomes a missing text rather than the
    // word "nan".
    EXPECT_EQ(Column::reals({1.0, NaN}).to_text().texts()[0], "1.0");
    EXPECT_TRUE(Column::reals({1.0, NaN}).to_text().is_missing(1));
    EXPECT_EQ(Column::ints({42}).to_text().texts()[0], "42");
    EXPECT_EQ(Column::datetimes(std::vector<DateTime>{DateTime::utc(2025, 10, 20, 9, 30)}).to_text().texts()[0],
              "2025-10-20T09:30:00+00:00");
    EXPECT_EQ(Column::json_values({json::Json("s"), json::Json::array({1, 2})}).to_text().texts()[1], "[1,2]");
}

TEST(Column, EqualsTreatsMissingAsEqual) {
    // NaN never compares equal to itself under ==, so equals has to treat two missing rows as a
    // match. Kinds must match as well: a real 1 and an integer 1 differ.
    EXPECT_TRUE(Column::reals({1, NaN}).equals(Column::reals({1, NaN})));
    EXPECT_FALSE(Column::reals({1, NaN}).equals(Column::reals({1, 2})));
    EXPECT_FALSE(Column::reals({1}).equals(Column::ints({1})));
}

// ---- Rows -------------------------------------------------------------------------

TEST(Table, SortIsStableWithMissingLast) {
    // The id column records the original row, so the expected lists show directly where each row
    // went. Keys 1 sit in rows 2 and 4, keys 2 in rows 0 and 3, and the NaN in row 1.
    Table t{{"k", Column::reals({2, NaN, 1, 2, 1})}, {"id", Column::ints({0, 1, 2, 3, 4})}};
    Table up = t.sorted_by("k");
    EXPECT_THAT(ints_of(up, "id"), ElementsAre(2, 4, 0, 3, 1));
    EXPECT_THAT(up.labels(), ElementsAre(2, 4, 0, 3, 1));
    Table down = t.sorted_by("k", false);
    // Descending order is not the ascending result reversed: ties keep their original order, 0
    // before 3, and the missing key still comes last.
    EXPECT_THAT(ints_of(down, "id"), ElementsAre(0, 3, 2, 4, 1));
    std::vector<SortKey> keys = {{"k", true}, {"id", false}};
    // The second key decides only among equal first keys. With id descending, row 4 goes before 2
    // and row 3 before 0.
    EXPECT_THAT(ints_of(t.sorted_by(keys), "id"), ElementsAre(4, 2, 3, 0, 1));
}

TEST(Table, SortByTextAndDateTime) {
    Table t{{"s", Column::texts({"b", "a", "c"})},
            {"t", Column::datetimes(std::vector<DateTime>{DateTime::utc(2025, 1, 3), DateTime::utc(2025, 1, 1),
                                                          DateTime::utc(2025, 1, 2)})}};
    EXPECT_THAT(t.sorted_by("s").column("s").texts(), ElementsAre("a", "b", "c"));
    EXPECT_THAT(t.sorted_by("t").column("s").texts(), ElementsAre("a", "c", "b"));
    Table mixed{{"t", Column::datetimes(std::vector<DateTime>{DateTime::utc(2025, 1, 3), DateTime::naive(2025, 1, 1)})}};
    // A datetime with a zone and a naive one have no defined order between them, so sorting
    // throws. JSON values are refused as a sort key below.
    EXPECT_THROW(mixed.sorted_by("t"), TypeError);
    Table j{{"j", Column::json_values({1, 2})}};
    EXPECT_THROW(j.sorted_by("j"), TypeError);
}

TEST(Table, FilterKeepsLabelsUntilReset) {
    Table t = bars();
    Mask keep = {1, 0, 1};
    Table f = t.filter(keep);
    EXPECT_THAT(reals_of(f, "close"), ElementsAre(10, 12));
    EXPECT_THAT(f.labels(), ElementsAre(0, 2));
    EXPECT_FALSE(f.has_default_labels());
    f.reset_labels();
    EXPECT_THAT(f.labels(), ElementsAre(0, 1));
    // A mask needs one entry per row.
    EXPECT_THROW(t.filter(Mask{1}), ValueError);
    // Positions may repeat and come in any order, so take can duplicate rows as well as reorder
    // them.
    std::vector<std::size_t> positions = {2, 2, 0};
    EXPECT_THAT(reals_of(t.take(positions), "close"), ElementsAre(12, 12, 10));
}

TEST(Table, AppendMatchesColumnsByNameAndCombinesKinds) {
    Table history{{"datetime", Column::texts({"2025-10-17"})},
                  {"close", Column::reals({1.5})},
                  {"volume", Column::optional_ints({std::nullopt})}};
    Table candles{{"datetime", Column::texts({"2025-10-20T00:00:00+05:00", "2025-10-21T00:00:00+05:00"})},
                  {"close", Column::ints({2, 3})},
                  {"volume", Column::ints({10, 20})},
                  {"extra", Column::ints({1, 2})}};
    Table joined = history;
    joined.append(candles);
    EXPECT_THAT(joined.column_names(), ElementsAre("datetime", "close", "volume", "extra"));
    // Real with integer combines to real, while integer with nullable integer stays nullable, so
    // the 20 is still read as an integer.
    EXPECT_EQ(joined.column("close").kind(), ColumnKind::real);
    EXPECT_EQ(joined.column("volume").kind(), ColumnKind::nullable_int64);
    EXPECT_TRUE(joined.column("volume").is_missing(0));
    EXPECT_EQ(joined.column("volume").ints()[2], 20);
    // The history has no "extra" column, so its one row is filled with a missing value, and that
    // gap makes the integer column nullable.
    EXPECT_EQ(joined.column("extra").kind(), ColumnKind::nullable_int64);
    EXPECT_TRUE(joined.column("extra").is_missing(0));
    // Labels are carried over from both parts and not renumbered: 0 from the history, then 0 and 1
    // from the candles. Labels may therefore repeat.
    EXPECT_THAT(joined.labels(), ElementsAre(0, 0, 1));
    EXPECT_EQ(history.num_rows(), 1u);

    Table text{{"close", Column::texts({"x"})}};
    // Real and text have no common kind to combine into, so the append is refused.
    EXPECT_THROW(joined.append(text), TypeError);
}

TEST(Table, ConcatOfEmptyPartsKeepsTheColumns) {
    Table a{{"x", Column::reals({})}};
    Table b{{"x", Column::reals({})}};
    std::vector<Table> parts = {a, b};
    Table c = Table::concat(parts);
    EXPECT_THAT(c.column_names(), ElementsAre("x"));
    EXPECT_EQ(c.num_rows(), 0u);
}

TEST(Table, EqualsComparesNamesKindsValuesAndLabels) {
    EXPECT_TRUE(bars().equals(bars()));
    Table other = bars();
    other.set_labels({5, 6, 7});
    EXPECT_FALSE(bars().equals(other));
    // Labels must match the row count, as columns do.
    EXPECT_THROW(other.set_labels({1}), ValueError);
}

// Large copies made by the table (a private copy on write, take, concat, a
// filled column) keep their values and are offered to the kernel for huge
// pages over their whole 2 MiB pages; the source stays untouched.
TEST(TableLargeBuffer, CopiesKeepValuesAndAskForHugePages) {
    if (!testing::kernel_has_huge_pages()) GTEST_SKIP() << "kernel without transparent huge pages";
    // The buffers must be large enough to contain whole 2 MiB pages; the two-element column used
    // below is far too small by itself.
    constexpr std::size_t n = 3'000'000;  // 24 MB of doubles
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i) * 0.5;
    const Column source = Column::reals(values);
    const Column small = Column::reals({1.0, 2.0});

    Column written = source;
    written.mutable_reals()[7] = -1.0;
    // Positions run from n - 1 down to 0, so take must gather the values one by one in reverse and
    // cannot simply share or block-copy the source.
    std::vector<std::size_t> every(n);
    for (std::size_t i = 0; i < n; ++i) every[i] = n - 1 - i;
    const Column reversed = source.take(every);
    const Column parts[] = {source, small};
    const Column joined = Column::concat(parts);
    const Column filled = Column::filled_real(n, 2.5);

    // Copy on write: the source is unchanged and no longer shared.
    EXPECT_FALSE(written.shares_buffer_with(source));
    // Row 7 was built as 7 * 0.5 = 3.5; the write of -1.0 must show up only in the written column.
    EXPECT_EQ(source.reals()[7], 3.5);
    EXPECT_EQ(written.reals()[7], -1.0);
    EXPECT_EQ(written.reals()[n - 1], source.reals()[n - 1]);
    EXPECT_TRUE(std::equal(written.reals().begin() + 8, written.reals().end(), values.begin() + 8));
    EXPECT_EQ(reversed.reals()[0], values[n - 1]);
    EXPECT_EQ(reversed.reals()[n - 1], values[0]);
    ASSERT_EQ(joined.size(), n + 2);
    EXPECT_TRUE(std::equal(values.begin(), values.end(), joined.reals().begin()));
    EXPECT_EQ(joined.reals()[n + 1], 2.0);
    EXPECT_EQ(filled.reals()[n / 2], 2.5);

    // The joined column is checked at its first huge page like the others. On Linux, hg among a
    // mapping's flags means that huge pages were advised for it.
    for (const Column* c : std::initializer_list<const Column*>{&written, &reversed, &joined, &filled}) {
        EXPECT_THAT(testing::vm_flags_at(testing::first_huge_page(c->reals().data())), HasSubstr(" hg"));
    }
}

}  // namespace
}  // namespace norvik::core
