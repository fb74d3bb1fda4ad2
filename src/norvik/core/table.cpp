// Table: named columns, labels, row selection, sorting and appending.
#include "norvik/core/table.hpp"

#include <algorithm>
#include <compare>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "norvik/core/ascii.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

namespace {

[[noreturn]] void no_column(std::string_view name) { throw KeyError(repr_text(name)); }

[[noreturn]] void length_mismatch(std::size_t values, std::size_t rows) {
    throw ValueError("Length of values (" + std::to_string(values) + ") does not match length of index (" +
                     std::to_string(rows) + ")");
}

bool is_integer_kind(ColumnKind k) { return k == ColumnKind::int64 || k == ColumnKind::nullable_int64; }

// The resulting kind does not depend on the argument order, so concat() can fold it over any
// number of parts: int64, then nullable_int64, then real ends as real. The order shows only in the
// error text, where b is the column being added.
ColumnKind combined_kind(ColumnKind a, ColumnKind b) {
    if (a == b) return a;
    if (is_integer_kind(a) && is_integer_kind(b)) return ColumnKind::nullable_int64;
    if ((a == ColumnKind::real && is_integer_kind(b)) || (b == ColumnKind::real && is_integer_kind(a))) {
        return ColumnKind::real;
    }
    throw TypeError(std::string("cannot append a column of kind ") + kind_name(b) + " to one of kind " +
                    kind_name(a));
}

// Handles the two kinds a column can be widened to when parts are joined. For any other target the
// column already has that kind, so its handle is returned unchanged.
Column converted(const Column& c, ColumnKind kind) {
    switch (kind) {
        case ColumnKind::real: return c.to_real();
        case ColumnKind::nullable_int64: return c.to_nullable_int64();
        default: return c;
    }
}

// Three-way comparison of two present values of one column.
int compare_values(const Column& c, std::size_t a, std::size_t b) {
    switch (c.kind()) {
        case ColumnKind::real: {
            // A NaN would compare as equal to everything here and spoil the sort order, so callers
            // must sort out missing values first, as sort_positions() does.
            double x = c.reals()[a], y = c.reals()[b];
            return x < y ? -1 : (y < x ? 1 : 0);
        }
        case ColumnKind::int64:
        case ColumnKind::nullable_int64: {
            auto x = c.ints()[a], y = c.ints()[b];
            return x < y ? -1 : (y < x ? 1 : 0);
        }
        case ColumnKind::datetime: {
            auto order = c.datetimes()[a] <=> c.datetimes()[b];
            return order < 0 ? -1 : (order > 0 ? 1 : 0);
        }
        case ColumnKind::text: {
            int r = c.texts()[a].compare(c.texts()[b]);
            return r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
        case ColumnKind::json: break;
    }
    // sort_positions() turns json keys away before sorting; this throw covers any other caller and
    // leaves no path without a result.
    throw TypeError("cannot sort by a json column");
}

}  // namespace

// ---- Building ------------------------------------------------------------------

Table::Table(std::initializer_list<std::pair<std::string, Column>> columns)
    : Table(std::vector<std::pair<std::string, Column>>(columns)) {}

Table::Table(std::vector<std::pair<std::string, Column>> columns) {
    for (auto& [name, column] : columns) {
        // The check runs against the columns already taken over, and before the name is moved
        // from.
        if (has_column(name)) throw ValueError("duplicate column name " + repr_text(name));
        // The first column fixes the row count, even when it is empty: lengths 0 and 3 are
        // rejected just as 2 and 3 are.
        if (columns_.empty()) rows_ = column.size();
        else if (column.size() != rows_) throw ValueError("All arrays must be of the same length");
        columns_.push_back({std::move(name), std::move(column)});
    }
}

// Turns rows into columns: one full-length cell vector per distinct key, filled record by record,
// then typed by Column::from_cells(). The records {a: 1} and {b: 2.5} give a = [1, missing] and b
// = [missing, 2.5]; a becomes real, not int64, because of its gap.
Table Table::from_records(std::span<const Record> records) {
    const std::size_t n = records.size();
    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::vector<Cell>> cells;
    for (std::size_t r = 0; r < n; ++r) {
        for (const auto& [name, value] : records[r]) {
            // names.size() is the position a new name is about to take, so the stored index
            // matches both names and cells once the two are extended below.
            auto [it, added] = index.try_emplace(name, names.size());
            if (added) {
                names.push_back(name);
                // A default Cell holds std::monostate, so each row starts out missing, including
                // the earlier records that lacked this key.
                cells.emplace_back(n);
            }
            // When a record repeats a key, its last value wins.
            cells[it->second][r] = value;
        }
    }
    Table t;
    for (std::size_t c = 0; c < names.size(); ++c) {
        t.columns_.push_back({std::move(names[c]), Column::from_cells(cells[c])});
    }
    // Set from the record count, not from a column, so that three records without any keys still
    // make a table of three rows and no columns.
    t.rows_ = n;
    return t;
}

Table Table::from_json_records(std::span<const json::Json> records) {
    std::vector<Record> rows;
    rows.reserve(records.size());
    for (const json::Json& rec : records) {
        if (!rec.is_object()) throw TypeError("a record must be a JSON object, not " + std::string(rec.type_name()));
        Record row;
        row.reserve(rec.size());
        for (auto it = rec.begin(); it != rec.end(); ++it) {
            const json::Json& v = it.value();
            Cell cell;
            // The order of these tests matters. The unsigned range test must come before the
            // integer one, which also accepts unsigned numbers: 9223372036854775807 stays an
            // int64, while 9223372036854775808 becomes a double and may lose precision for larger
            // values. Booleans, arrays and objects fall through to the last branch and stay JSON.
            if (v.is_null()) cell = std::monostate{};
            else if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) cell = v.get<double>();
            else if (v.is_number_integer()) cell = v.get<std::int64_t>();
            else if (v.is_number_float()) cell = v.get<double>();
            else if (v.is_string()) cell = v.get<std::string>();
            else cell = v;
            row.emplace_back(it.key(), std::move(cell));
        }
        rows.push_back(std::move(row));
    }
    return from_records(rows);
}

// ---- Shape ---------------------------------------------------------------------

std::vector<std::string> Table::column_names() const {
    std::vector<std::string> names;
    names.reserve(columns_.size());
    for (const Entry& e : columns_) names.push_back(e.name);
    return names;
}

const std::string& Table::column_name(std::size_t position) const { return columns_.at(position).name; }

bool Table::has_column(std::string_view name) const noexcept { return find_column(name).has_value(); }

std::optional<std::size_t> Table::find_column(std::string_view name) const noexcept {
    // A linear scan; names are unique within a table, so the first match is the only one.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].name == name) return i;
    }
    return std::nullopt;
}

Table::Entry& Table::entry(std::string_view name) {
    auto pos = find_column(name);
    if (!pos) no_column(name);
    // The reference points into columns_, so adding or removing a column can invalidate it.
    return columns_[*pos];
}

// entry() modifies nothing itself; the cast merely shares its lookup and KeyError, and the result
// goes out as const again.
const Column& Table::column(std::string_view name) const { return const_cast<Table*>(this)->entry(name).column; }

const Column& Table::column_at(std::size_t position) const { return columns_.at(position).column; }

// Callers may change values but must keep the length: assigning a column of another size through
// this reference would leave rows_ and the labels out of step.
Column& Table::mutable_column(std::string_view name) { return entry(name).column; }

Cell Table::at(std::size_t row, std::string_view name) const { return column(name).at(row); }

// ---- Columns -------------------------------------------------------------------

void Table::set_column(std::string name, Column column) {
    auto pos = find_column(name);
    // Both conditions are needed. A table can have rows but no columns, for example after its last
    // column was dropped, and a new column must then still match the old row count.
    if (columns_.empty() && rows_ == 0) {
        rows_ = column.size();
        // An empty table may still carry a stored label column of length 0 or a non-zero label
        // start from an earlier selection. Keeping either would give the new rows wrong labels or
        // none at all.
        reset_labels();
    } else if (column.size() != rows_) {
        length_mismatch(column.size(), rows_);
    }
    if (pos) columns_[*pos].column = std::move(column);
    else columns_.push_back({std::move(name), std::move(column)});
}

void Table::insert_column(std::size_t position, std::string name, Column column) {
    // A position equal to the column count is allowed and appends. This check and the name check
    // come before any change to the table.
    if (position > columns_.size()) throw std::out_of_range("column position past the end");
    if (has_column(name)) throw ValueError("cannot insert " + name + ", already exists");
    if (columns_.empty() && rows_ == 0) {
        rows_ = column.size();
        reset_labels();
    } else if (column.size() != rows_) {
        length_mismatch(column.size(), rows_);
    }
    columns_.insert(columns_.begin() + static_cast<std::ptrdiff_t>(position), {std::move(name), std::move(column)});
}

void Table::drop_column(std::string_view name) {
    auto pos = find_column(name);
    if (!pos) no_column(name);
    // The row count and labels stay, even when this was the last column.
    columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(*pos));
}

std::size_t Table::drop_columns_if_present(std::initializer_list<std::string_view> names) {
    std::size_t dropped = 0;
    for (std::string_view name : names) {
        // Looked up afresh for each name, because every erase shifts the positions behind it. A
        // name listed twice is counted once.
        if (auto pos = find_column(name)) {
            columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(*pos));
            ++dropped;
        }
    }
    return dropped;
}

void Table::rename_column(std::string_view from, std::string to) {
    Entry& e = entry(from);
    // Must come before the has_column() test, which would find this very column and reject
    // renaming it to itself.
    if (e.name == to) return;
    if (has_column(to)) {
        throw ValueError("cannot rename " + repr_text(from) + " to " + repr_text(to) + ", which already exists");
    }
    e.name = std::move(to);
}

Table Table::select(std::span<const std::string> names) const {
    Table t;
    t.rows_ = rows_;
    // The stored labels and the start value belong together, so both are copied. With an empty
    // list of names the result still has this table's rows and labels.
    t.labels_ = labels_;
    t.label_start_ = label_start_;
    for (const std::string& name : names) {
        if (t.has_column(name)) throw ValueError("duplicate column name " + repr_text(name));
        t.columns_.push_back({name, column(name)});
    }
    return t;
}

Table Table::select(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> v(names.begin(), names.end());
    return select(v);
}

// ---- Labels --------------------------------------------------------------------

std::int64_t Table::label(std::size_t row) const {
    if (row >= rows_) throw std::out_of_range("row " + std::to_string(row) + " is past the table's end");
    // Without stored labels the label is computed: with label_start_ 5, row 2 has label 7.
    return labels_ ? labels_->ints()[row] : label_start_ + static_cast<std::int64_t>(row);
}

std::vector<std::int64_t> Table::labels() const {
    if (labels_) return {labels_->ints().begin(), labels_->ints().end()};
    std::vector<std::int64_t> v(rows_);
    std::iota(v.begin(), v.end(), label_start_);
    return v;
}

void Table::set_labels(std::vector<std::int64_t> labels) {
    if (labels.size() != rows_) length_mismatch(labels.size(), rows_);
    // label_start_ can stay as it is, since it is ignored while labels_ is set.
    labels_ = Column::ints(std::move(labels));
}

void Table::reset_labels() noexcept {
    labels_.reset();
    label_start_ = 0;
}

bool Table::has_default_labels() const noexcept {
    if (!labels_) return label_start_ == 0;
    auto v = labels_->ints();
    // Stored labels count as default when their values happen to be 0, 1, 2, ..., which lets
    // concat() drop them again.
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != static_cast<std::int64_t>(i)) return false;
    }
    return true;
}

// ---- Rows ----------------------------------------------------------------------

std::vector<std::size_t> Table::sort_positions(std::span<const SortKey> keys) const {
    std::vector<const Column*> cols;
    for (const SortKey& k : keys) {
        const Column& c = column(k.column);
        // Checked here and not left to the comparison, which would not run for a table of fewer
        // than two rows.
        if (c.kind() == ColumnKind::json) throw TypeError("cannot sort by the json column " + repr_text(k.column));
        cols.push_back(&c);
    }
    std::vector<std::size_t> order(rows_);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stability keeps tied rows in their present order; with no keys at all, the result is simply
    // 0, 1, 2, ...
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const Column& c = *cols[k];
            bool ma = c.is_missing(a), mb = c.is_missing(b);
            if (ma || mb) {
                // Two missing values tie, so the next key decides. Sorting [2, missing, 1] gives
                // positions 2, 0, 1 ascending and 0, 2, 1 descending.
                if (ma == mb) continue;
                return mb;  // missing values last, whatever the direction
            }
            int r = compare_values(c, a, b);
            // Descending order flips the comparison instead of reversing the finished result,
            // which would also reverse tied rows and put missing values first.
            if (r != 0) return keys[k].ascending ? r < 0 : r > 0;
        }
        return false;
    });
    return order;
}

Table Table::sorted_by(std::string_view column, bool ascending) const {
    SortKey key{std::string(column), ascending};
    return sorted_by(std::span<const SortKey>(&key, 1));
}

Table Table::sorted_by(std::span<const SortKey> keys) const {
    auto order = sort_positions(keys);
    return take(order);
}

Table Table::filter(std::span<const std::uint8_t> mask) const {
    if (mask.size() != rows_) {
        throw ValueError("Boolean index has wrong length: " + std::to_string(mask.size()) + " instead of " +
                         std::to_string(rows_));
    }
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < rows_; ++i) {
        if (mask[i]) kept.push_back(i);
    }
    return take(kept);
}

Table Table::take(std::span<const std::size_t> positions) const {
    // Checked for the whole list up front, since a table without columns would otherwise make up
    // labels for rows it does not have.
    for (std::size_t p : positions) {
        if (p >= rows_) throw std::out_of_range("row " + std::to_string(p) + " is past the table's end");
    }
    Table t;
    t.rows_ = positions.size();
    t.columns_.reserve(columns_.size());
    for (const Entry& e : columns_) t.columns_.push_back({e.name, e.column.take(positions)});
    if (labels_) {
        t.labels_ = labels_->take(positions);
    } else {
        // Picked rows need not be consecutive, so a start value cannot describe them and their
        // labels are written out: with label_start_ 10, positions 3 and 1 get labels 13 and 11.
        std::vector<std::int64_t> v(positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) v[k] = label_start_ + static_cast<std::int64_t>(positions[k]);
        t.labels_ = Column::ints(std::move(v));
    }
    return t;
}

Table Table::slice(std::size_t begin, std::size_t end) const {
    // end is clamped first and begin then to end, so end - begin cannot wrap around: slice(8, 4)
    // on ten rows gives an empty table.
    end = std::min(end, rows_);
    begin = std::min(begin, end);
    Table t;
    t.rows_ = end - begin;
    t.columns_.reserve(columns_.size());
    for (const Entry& e : columns_) t.columns_.push_back({e.name, e.column.slice(begin, end)});
    // Stored labels are sliced like a column. Otherwise moving the start is enough: slice(3, 6) of
    // a default-labelled table has label_start_ 3 and labels 3, 4, 5.
    if (labels_) t.labels_ = labels_->slice(begin, end);
    else t.label_start_ = label_start_ + static_cast<std::int64_t>(begin);
    return t;
}

void Table::assign_slice(const Table& source, std::size_t begin, std::size_t end) {
    // Narrowing a table to part of itself gives up the other rows, so a later call on the same
    // table counts from its new first row.
    if (this == &source) {
        *this = source.slice(begin, end);
        return;
    }
    end = std::min(end, source.rows_);
    begin = std::min(begin, end);
    const bool same_names = std::equal(columns_.begin(), columns_.end(), source.columns_.begin(),
                                       source.columns_.end(),
                                       [](const Entry& a, const Entry& b) { return a.name == b.name; });
    // Taking over the whole list also brings the column count in line, which the loop below relies
    // on when it indexes both tables with i.
    if (!same_names) columns_ = source.columns_;
    const auto view = [begin, end](Column& column, const Column& from) {
        // A column written through this table since the last call has a buffer of its own, so it
        // returns to source's handle here and those writes are dropped.
        if (!column.shares_buffer_with(from)) column = from;
        // Computed from source's offset, not from this column's previous one, so windows do not
        // add up and may move backwards. If source is itself a view starting at 100, begin 5 gives
        // 105.
        column.offset_ = from.offset_ + begin;
        column.size_ = end - begin;
    };
    for (std::size_t i = 0; i < columns_.size(); ++i) view(columns_[i].column, source.columns_[i].column);
    if (source.labels_) {
        // A handle is copied only when this table had no stored labels; later windows just move
        // the existing one.
        if (!labels_) labels_ = *source.labels_;
        view(*labels_, *source.labels_);
        label_start_ = 0;
    } else {
        labels_.reset();
        // For a source with default labels, the window from 20 to 30 gets labels 20 to 29.
        label_start_ = source.label_start_ + static_cast<std::int64_t>(begin);
    }
    rows_ = end - begin;
}

Table Table::concat(std::span<const Table> parts) {
    // Column names in order of first appearance, with the kind they combine to.
    std::vector<std::string> names;
    std::vector<ColumnKind> kinds;
    std::size_t rows = 0;
    for (const Table& part : parts) {
        rows += part.rows_;
        for (const Entry& e : part.columns_) {
            auto it = std::find(names.begin(), names.end(), e.name);
            if (it == names.end()) {
                names.push_back(e.name);
                kinds.push_back(e.column.kind());
            } else {
                auto& k = kinds[static_cast<std::size_t>(it - names.begin())];
                // Parts without rows count too: an empty real column turns an int64 column into
                // real, and an empty text column beside it is a TypeError.
                k = combined_kind(k, e.column.kind());
            }
        }
    }
    Table t;
    t.rows_ = rows;
    for (std::size_t c = 0; c < names.size(); ++c) {
        ColumnKind kind = kinds[c];
        std::vector<Column> pieces;
        pieces.reserve(parts.size());
        for (const Table& part : parts) {
            auto pos = part.find_column(names[c]);
            // int64 has no missing value, so a part that has rows but lacks the column forces
            // nullable_int64. This needs a pass of its own: a later part can change the kind, and
            // Column::concat() accepts only pieces of one kind.
            if (!pos && part.rows_ != 0 && kind == ColumnKind::int64) kind = ColumnKind::nullable_int64;
        }
        for (const Table& part : parts) {
            auto pos = part.find_column(names[c]);
            // The filler keeps rows aligned across columns. With two rows holding the column and
            // three rows without it, the result is two values followed by three missing ones.
            if (pos) pieces.push_back(converted(part.columns_[*pos].column, kind));
            else pieces.push_back(Column::missing(kind, part.rows_));
        }
        t.columns_.push_back({names[c], Column::concat(pieces)});
    }
    std::vector<Column> label_parts;
    for (const Table& part : parts) label_parts.push_back(Column::ints(part.labels()));
    // Joining an empty list would give a real column, which cannot serve as labels, so labels_
    // stays unset when there are no parts.
    if (!label_parts.empty()) t.labels_ = Column::concat(label_parts);
    // Adjacent slices labelled 0 to 2 and 3 to 5 join to plain default labels and need no stored
    // column. Two separate tables of two rows keep 0, 1, 0, 1.
    if (t.has_default_labels()) t.reset_labels();
    return t;
}

void Table::append(const Table& other) {
    // The array holds copies of the handles, so appending a table to itself works, and this table
    // stays unchanged if concat() throws. Each call rebuilds the labels of both sides, so joining
    // many tables is cheaper with a single concat().
    Table parts[] = {*this, other};
    *this = concat(parts);
}

bool Table::equals(const Table& other) const {
    if (rows_ != other.rows_ || columns_.size() != other.columns_.size()) return false;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c].name != other.columns_[c].name) return false;
        if (!columns_[c].column.equals(other.columns_[c].column)) return false;
    }
    // Compared by value, so stored labels 0, 1, 2 equal computed ones.
    return labels() == other.labels();
}

}  // namespace norvik::core
