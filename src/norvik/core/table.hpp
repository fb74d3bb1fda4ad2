#pragma once
// Table: the one table type that strategies, feeds, sources, the engine and
// the backtest helpers exchange. Ordered, uniquely named columns of equal
// length, each a typed vector, plus one int64 row label per row.
//
// Column kinds and their missing value:
//   real            double, NaN is missing
//   int64           int64_t, never missing
//   nullable_int64  int64_t with a presence flag per value
//   datetime        DateTime with a presence flag, plus a column-level zone
//                   hint (naive, one zone, or mixed); conversions always go
//                   value by value, the hint only describes the column
//   text            std::string with a presence flag
//   json            pass-through JSON values (null is missing) for fields a
//                   module hands on unconverted
//
// Sharing: a column is a handle on a shared, reference-counted buffer (plus an
// offset and a length, so head/tail/slice share too). Copying a Column or a
// Table copies handles, never values: a table copy costs one handle per
// column. Writing through a handle whose buffer is shared (mutable_reals(),
// set(), Table::set_column() over a shared column...) first copies that one
// column's values; other columns and other tables are never touched.
//
// Threads: a Table or Column object is not safe for concurrent mutation, as
// any value type. Distinct objects that share buffers may be read and written
// from different threads freely (the count is atomic and a write never
// changes a buffer another handle can see).
//
// Row labels: every table has one int64 label per row. Built tables start with
// the default labels 0, 1, 2, ...; filter, take, sort and slice carry the
// labels of the rows they keep; append keeps both tables' labels (they may
// repeat); reset_labels() renumbers from 0.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/core/datetime.hpp"
#include "norvik/core/json.hpp"

namespace norvik::core {

enum class ColumnKind : std::uint8_t { real, int64, nullable_int64, datetime, text, json };

// "real", "int64", "nullable int64", "datetime", "text", "json".
const char* kind_name(ColumnKind kind) noexcept;

// What the values of a datetime column carry. Derived from the present values
// when the column is built or written: all naive -> naive; all aware in one
// zone (TimeZone equality: one named zone, or one fixed offset) -> that zone;
// anything else -> mixed. A column without present values keeps the hint it
// was built with (naive unless given).
struct ZoneHint {
    enum class Kind : std::uint8_t { naive, zone, mixed };
    Kind kind = Kind::naive;
    TimeZone zone;  // meaningful only when kind == Kind::zone

    static ZoneHint naive() noexcept { return {}; }
    static ZoneHint of(TimeZone zone) noexcept { return {Kind::zone, zone}; }
    static ZoneHint mixed() noexcept { return {Kind::mixed, TimeZone()}; }

    // "naive", the zone's name ("UTC", "Asia/Karachi", "UTC+05:00"), or "mixed".
    std::string to_string() const;

    friend bool operator==(const ZoneHint& a, const ZoneHint& b) noexcept {
        return a.kind == b.kind && (a.kind != Kind::zone || a.zone == b.zone);
    }
};

// One value of any kind; std::monostate is the missing value.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, DateTime, json::Json>;

// A row keyed by column name, in the order the source gave the fields.
using Record = std::vector<std::pair<std::string, Cell>>;

// Row selection for Table::filter: one byte per row, non-zero keeps the row.
using Mask = std::vector<std::uint8_t>;

namespace detail {
struct ColumnBuffer;
}

class Column {
public:
    // An empty real column.
    Column() noexcept;
    Column(const Column& other) noexcept;
    Column(Column&& other) noexcept;
    Column& operator=(const Column& other) noexcept;
    Column& operator=(Column&& other) noexcept;
    ~Column();

    // ---- Building ----------------------------------------------------------
    // `valid` (when not empty) has one flag per value, 0 marking a missing one;
    // the value stored under a missing flag is ignored. ValueError when its
    // length differs from the values'.

    static Column reals(std::vector<double> values);
    static Column ints(std::vector<std::int64_t> values);
    static Column nullable_ints(std::vector<std::int64_t> values, std::vector<std::uint8_t> valid = {});
    static Column optional_ints(const std::vector<std::optional<std::int64_t>>& values);
    static Column datetimes(std::vector<DateTime> values, std::vector<std::uint8_t> valid = {},
                            ZoneHint hint_without_values = ZoneHint::naive());
    static Column optional_datetimes(const std::vector<std::optional<DateTime>>& values,
                                     ZoneHint hint_without_values = ZoneHint::naive());
    static Column texts(std::vector<std::string> values, std::vector<std::uint8_t> valid = {});
    static Column json_values(std::vector<json::Json> values);

    // `n` copies of one value.
    static Column filled_real(std::size_t n, double value);
    static Column filled_int(std::size_t n, std::int64_t value);

    // `n` missing values of `kind` (int64 has no missing value: ValueError
    // unless n is 0).
    static Column missing(ColumnKind kind, std::size_t n);

    // Infers the kind from the cells: only integers -> int64; integers, reals
    // and missing values (with at least one real or missing) -> real; text and
    // missing -> text; date-times and missing -> datetime; all missing -> real;
    // anything else (JSON values, mixtures) -> json, where a date-time becomes
    // its ISO text and a missing cell null.
    static Column from_cells(std::span<const Cell> cells);

    // ---- Reading -----------------------------------------------------------

    ColumnKind kind() const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    bool is_missing(std::size_t i) const;
    std::size_t count_missing() const;
    bool has_missing() const { return count_missing() != 0; }

    // The values as a plain array. TypeError naming the kinds when the
    // column is of another kind. ints() serves int64 and nullable_int64 (a
    // missing slot holds 0). The span lives as long as the buffer: while this
    // handle (or another sharing it) lives and is not written.
    std::span<const double> reals() const;
    std::span<const std::int64_t> ints() const;
    std::span<const DateTime> datetimes() const;
    std::span<const std::string> texts() const;
    std::span<const json::Json> json_values() const;

    // Presence flags of a nullable column; empty when every value is present
    // (also for kinds with no flags).
    std::span<const std::uint8_t> validity() const;

    // Zone hint of a datetime column (TypeError for other kinds).
    ZoneHint zone_hint() const;

    // One value (monostate when missing). std::out_of_range past the end.
    Cell at(std::size_t i) const;

    // ---- Writing (copy-on-write) ---------------------------------------------

    // Writable arrays; the column's values are copied first when the buffer is
    // shared with another handle or this handle views part of it.
    std::span<double> mutable_reals();
    std::span<std::int64_t> mutable_ints();  // int64 and nullable_int64

    // Writes one value: real takes integers and reals (missing -> NaN); int64
    // takes integers; nullable_int64 integers and missing; datetime date-times
    // and missing; text strings and missing; json any value (a date-time as
    // its ISO text). TypeError otherwise.
    void set(std::size_t i, const Cell& value);

    // ---- Conversions (a column of the target kind comes back as is) ---------

    // int64 and nullable (missing -> NaN), text (decimal text, blanks around
    // allowed, "nan"/"inf" accepted; missing -> NaN), json numbers and null.
    // ValueError for text that is no number, TypeError for datetime and other
    // JSON values; with `coerce` those become NaN instead.
    Column to_real(bool coerce = false) const;
    // Reals must be finite (ValueError "Cannot convert non-finite values (NA
    // or inf) to integer") and are truncated; a missing value of any kind is
    // that ValueError; text must be a decimal integer.
    Column to_int64() const;
    // Like to_int64, but missing values stay missing; a real with a fraction
    // is a TypeError.
    Column to_nullable_int64() const;
    // Decimal integers, reals in repr_double form, date-times as isoformat(),
    // JSON strings as themselves and other JSON as compact text; missing
    // stays missing.
    Column to_text() const;

    // ---- Row selection (values copied only by take) --------------------------

    // The values at `positions`, in that order (positions may repeat).
    // std::out_of_range for a position past the end.
    Column take(std::span<const std::size_t> positions) const;
    // Rows [begin, end) sharing this column's buffer (clamped to the size).
    Column slice(std::size_t begin, std::size_t end) const;
    // The parts' values one after the other. TypeError unless all parts have
    // the same kind; an empty list gives an empty real column.
    static Column concat(std::span<const Column> parts);

    // Same kind and values (NaN equals NaN, missing equals missing; the zone
    // hints and the date-times' zones must match too).
    bool equals(const Column& other) const;
    // True when both handles view the same buffer (a copy not yet written).
    bool shares_buffer_with(const Column& other) const noexcept { return buf_ == other.buf_; }

private:
    explicit Column(detail::ColumnBuffer* buf) noexcept;
    void make_writable();

    friend class Table;
    friend struct detail::ColumnBuffer;

    detail::ColumnBuffer* buf_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

struct SortKey {
    std::string column;
    bool ascending = true;
};

class Table {
public:
    // No columns, no rows.
    Table() = default;

    // Columns in the given order, default labels. ValueError when the
    // lengths differ or a name repeats.
    Table(std::initializer_list<std::pair<std::string, Column>> columns);
    explicit Table(std::vector<std::pair<std::string, Column>> columns);

    // One row per record; columns are the records' keys in order of first
    // appearance, a record without a key has a missing value there, and each
    // column's kind is inferred as Column::from_cells says.
    static Table from_records(std::span<const Record> records);
    // The same from JSON objects: integers -> int64 cells (unsigned ones above
    // the int64 range -> real), reals -> real, null -> missing, strings ->
    // text, anything else stays JSON. TypeError for an element that is not an
    // object.
    static Table from_json_records(std::span<const json::Json> records);

    // ---- Shape ---------------------------------------------------------------

    std::size_t num_rows() const noexcept { return rows_; }
    std::size_t num_columns() const noexcept { return columns_.size(); }
    bool empty() const noexcept { return rows_ == 0; }

    std::vector<std::string> column_names() const;
    const std::string& column_name(std::size_t position) const;
    bool has_column(std::string_view name) const noexcept;
    std::optional<std::size_t> find_column(std::string_view name) const noexcept;

    // KeyError "'name'" when absent.
    const Column& column(std::string_view name) const;
    const Column& column_at(std::size_t position) const;
    // The table's own handle, for in-place writes (copy-on-write applies).
    Column& mutable_column(std::string_view name);

    // One cell.
    Cell at(std::size_t row, std::string_view column) const;

    // ---- Columns ---------------------------------------------------------------

    // Overwrites the column of that name in its place, or appends it as the
    // last column. ValueError "Length of values (n) does not match length of
    // index (m)" unless the length is the row count; a table without columns
    // and rows takes the column's length (labels 0..n-1).
    void set_column(std::string name, Column column);
    // Inserts at `position` (0..num_columns()); ValueError when the name exists.
    void insert_column(std::size_t position, std::string name, Column column);
    // KeyError when absent.
    void drop_column(std::string_view name);
    // Drops the columns present among `names`; returns how many it dropped.
    std::size_t drop_columns_if_present(std::initializer_list<std::string_view> names);
    // KeyError when `from` is absent, ValueError when `to` names another column.
    void rename_column(std::string_view from, std::string to);
    // The named columns in that order (KeyError for an absent one).
    Table select(std::span<const std::string> names) const;
    Table select(std::initializer_list<std::string_view> names) const;

    // ---- Labels ------------------------------------------------------------------

    std::int64_t label(std::size_t row) const;
    std::vector<std::int64_t> labels() const;
    // ValueError unless one label per row.
    void set_labels(std::vector<std::int64_t> labels);
    // Labels 0, 1, 2, ...
    void reset_labels() noexcept;
    bool has_default_labels() const noexcept;

    // ---- Rows ----------------------------------------------------------------------

    // Rows in stable order by the keys (first key first). Missing values sort
    // last in either direction. Reals, integers and nullable integers compare
    // numerically, text by bytes, date-times as DateTime does (TypeError when
    // naive meets aware); a json key is a TypeError.
    Table sorted_by(std::string_view column, bool ascending = true) const;
    Table sorted_by(std::span<const SortKey> keys) const;
    // Positions that sort the rows as sorted_by would.
    std::vector<std::size_t> sort_positions(std::span<const SortKey> keys) const;

    // Rows whose mask byte is non-zero, in order. ValueError unless one byte
    // per row.
    Table filter(std::span<const std::uint8_t> mask) const;
    // Rows at `positions`, in that order.
    Table take(std::span<const std::size_t> positions) const;
    // Rows [begin, end), sharing every buffer (clamped to the row count).
    Table slice(std::size_t begin, std::size_t end) const;
    // Makes this table source.slice(begin, end) in place. A window moved
    // along one table this way allocates nothing and leaves the buffers'
    // counts alone once this table views source's columns (the first call,
    // or one after source's column names changed, takes source's handles).
    // Copies taken of this table earlier keep the rows they had.
    void assign_slice(const Table& source, std::size_t begin, std::size_t end);
    Table head(std::size_t n) const { return slice(0, n); }
    Table tail(std::size_t n) const { return slice(rows_ > n ? rows_ - n : 0, rows_); }

    // Appends `other`'s rows and labels. Columns are matched by name; a column
    // only one side has is filled with missing values on the other (an int64
    // column then becomes nullable_int64), new columns come last. Kinds
    // combine as: equal kinds stay; int64 with nullable_int64 -> nullable_int64;
    // real with either integer kind -> real; anything else -> TypeError.
    void append(const Table& other);
    static Table concat(std::span<const Table> parts);

    // Same column names in order, kinds, values and labels.
    bool equals(const Table& other) const;

private:
    struct Entry {
        std::string name;
        Column column;
    };
    Entry& entry(std::string_view name);

    std::vector<Entry> columns_;
    std::size_t rows_ = 0;
    // Labels: explicit (an int64 column) or, when absent, label_start_ + i.
    std::optional<Column> labels_;
    std::int64_t label_start_ = 0;
};

}  // namespace norvik::core
