// Column: typed shared buffers with copy-on-write, kind inference and
// conversions.
#include "norvik/core/table_detail.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <sys/mman.h>

#include "norvik/core/ascii.hpp"
#include "norvik/core/number_text.hpp"
#include "norvik/core/table.hpp"
#include "norvik/core/errors.hpp"

namespace norvik::core {

// Column is a handle made of a reference-counted buffer, an offset and a size, so copies and
// slices share one block of values until somebody writes. Factories normalise their input, then
// wrap it in a buffer whose kind decides which vector it holds. Missing rows are NaN in real
// columns, null in json ones and validity flags in the rest; plain int64 has none. Readers go
// through typed spans already cut to the handle's window, while writers must first call
// make_writable to get a private, full-width buffer. Conversions, selections and joins leave their
// inputs alone and return a column. Datetime columns also carry a zone hint, recomputed when the
// covered rows change.
const char* kind_name(ColumnKind kind) noexcept {
    switch (kind) {
        case ColumnKind::real: return "real";
        case ColumnKind::int64: return "int64";
        case ColumnKind::nullable_int64: return "nullable int64";
        case ColumnKind::datetime: return "datetime";
        case ColumnKind::text: return "text";
        case ColumnKind::json: return "json";
    }
    return "unknown";
}

// The zone name is read just in the zone case, since the other two kinds describe a column that
// has no single zone to name.
std::string ZoneHint::to_string() const {
    switch (kind) {
        case Kind::naive: return "naive";
        case Kind::zone: return zone.name();
        case Kind::mixed: return "mixed";
    }
    return "mixed";
}

namespace detail {

// Returns a raw pointer that carries one reference, which the caller must hand to a Column or
// release. Nothing is checked here: `values` must hold the vector type that belongs to `kind`, or
// later std::get calls throw, and `valid` must be empty or as long as the values.
ColumnBuffer* ColumnBuffer::make(ColumnKind kind, Values values, std::vector<std::uint8_t> valid,
                                 ZoneHint hint) {
    auto* buf = new ColumnBuffer;
    buf->kind = kind;
    buf->values = std::move(values);
    buf->valid = std::move(valid);
    buf->hint = hint;
    return buf;
}

// Runs while the vector is still alive, so keep_block gets it with its storage intact. Vectors
// whose element type is not a kCachedType are simply destroyed with the other members.
ColumnBuffer::~ColumnBuffer() {
    std::visit(
        [](auto& v) {
            if constexpr (kCachedType<typename std::decay_t<decltype(v)>::value_type>) keep_block(v);
        },
        values);
}

// Only whole blocks inside the range can be advised, so the start is rounded up and the end down.
// With a block of 16 bytes, a range from 5 to 50 would shrink to 16..48. The masks work only if
// the block size is a power of two. False means that no whole block fits, the pointer is null or
// the kernel refused; the memory is usable either way.
bool advise_huge_pages(const void* p, std::size_t bytes) noexcept {
    constexpr std::uintptr_t huge = kLargeBlockBytes;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge - 1);
    if (p == nullptr || last <= first) return false;
    return ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
}

// Copies rows offset to offset + n, which must lie inside the buffer, into a new buffer with one
// reference. The hint is carried over unchanged, so a caller that copies fewer rows than the
// buffer holds has to derive it again, as make_writable does.
ColumnBuffer* ColumnBuffer::copy_range(std::size_t offset, std::size_t n) const {
    Values copy = std::visit(
        [&](const auto& v) -> Values {
            std::decay_t<decltype(v)> out;
            reserve_for_fill(out, n);
            out.assign(v.begin() + static_cast<std::ptrdiff_t>(offset),
                       v.begin() + static_cast<std::ptrdiff_t>(offset + n));
            return out;
        },
        values);
    std::vector<std::uint8_t> flags;
    // Empty flags mean that every row is present, so they stay empty in the copy rather than being
    // expanded to ones.
    if (!valid.empty()) {
        flags.assign(valid.begin() + static_cast<std::ptrdiff_t>(offset),
                     valid.begin() + static_cast<std::ptrdiff_t>(offset + n));
    }
    return make(kind, std::move(copy), std::move(flags), hint);
}

// Folds the present values into one hint: the shared zone if they agree, naive if none has a zone,
// mixed at the first disagreement. Missing rows are skipped, because their placeholder DateTime
// would otherwise count as a value. With no present value at all there is nothing to judge by, and
// the caller's `without_values` is returned.
ZoneHint derive_hint(std::span<const DateTime> values, std::span<const std::uint8_t> valid,
                     ZoneHint without_values) {
    bool any = false;
    ZoneHint hint;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!valid.empty() && !valid[i]) continue;
        const DateTime& t = values[i];
        ZoneHint one = t.is_aware() ? ZoneHint::of(*t.zone()) : ZoneHint::naive();
        if (!any) {
            hint = one;
            any = true;
        } else if (!(hint == one)) {
            return ZoneHint::mixed();
        }
    }
    return any ? hint : without_values;
}

// Brings flags to the form the rest of the code expects: 0 or 1, and empty when nothing is
// missing. For three values, {2, 0, 1} becomes {1, 0, 1}, while {5, 1, 1} becomes empty. An empty
// input is accepted for any n and means all present; any other length mismatch throws.
std::vector<std::uint8_t> normalised_validity(std::vector<std::uint8_t> valid, std::size_t n) {
    if (valid.empty()) return valid;
    if (valid.size() != n) {
        throw ValueError("validity has " + std::to_string(valid.size()) + " flags for " +
                         std::to_string(n) + " values");
    }
    bool all = true;
    for (auto& f : valid) {
        // count_missing counts bytes equal to 0 and other code copies flags as they are, so one
        // form for "present" keeps them comparable.
        f = f ? 1 : 0;
        all = all && f;
    }
    if (all) valid.clear();
    return valid;
}

namespace {
ColumnBuffer* empty_real_buffer() {
    // Never freed: its own reference keeps the count above zero.
    static ColumnBuffer* const buf = ColumnBuffer::make(ColumnKind::real, std::vector<double>{}, {}, {});
    return buf;
}
}  // namespace

}  // namespace detail

using detail::ColumnBuffer;
using detail::Values;

namespace {

// Relaxed order is enough here, because the caller already reaches the buffer through a live
// reference and the count cannot drop to zero meanwhile.
void retain(ColumnBuffer* buf) noexcept { buf->refs.fetch_add(1, std::memory_order_relaxed); }

// The release half publishes this owner's accesses, and the acquire half lets the thread that
// drops the last reference see them all before it deletes the buffer.
void release(ColumnBuffer* buf) noexcept {
    if (buf->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete buf;
}

// Turns a wrong accessor call into a readable TypeError such as "column of kind text is not real",
// before std::get could throw its own exception.
[[noreturn]] void wrong_kind(ColumnKind have, const char* wanted) {
    throw TypeError(std::string("column of kind ") + kind_name(have) + " is not " + wanted);
}

// The real value of a JSON scalar, none for null; `ok` false when it has none.
double json_to_real(const json::Json& v, bool& ok) {
    ok = true;
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (auto r = parse_decimal(v.get_ref<const std::string&>(), kLenientDecimal)) return *r;
    }
    // Booleans, arrays, objects and strings that do not parse end up here. The NaN returned is
    // what a coercing caller stores; a strict one looks at `ok` and throws.
    ok = false;
    return std::numeric_limits<double>::quiet_NaN();
}

// Lets cells of unlike types share a json column: a missing cell becomes null, and a date-time
// becomes its ISO text because JSON has no type for it. A json cell passes through as it is.
json::Json cell_to_json(const Cell& c) {
    return std::visit(
        [](const auto& v) -> json::Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, DateTime>) {
                return v.isoformat();
            } else {
                return json::Json(v);
            }
        },
        c);
}

// Drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. NaN and infinities raise
// ValueError, and finite values outside int64 raise OverflowError.
std::int64_t checked_truncate(double x) {
    if (!std::isfinite(x)) throw ValueError("Cannot convert non-finite values (NA or inf) to integer");
    double t = std::trunc(x);
    // The bounds are -2^63, which int64 can hold, and 2^63, which it cannot; hence `<` on one side
    // and `>=` on the other. The largest int64 has no exact double, so it could not serve as the
    // upper bound. The test has to come before the cast, which is undefined for values out of
    // range.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        throw OverflowError("value " + repr_double(x) + " is out of the int64 range");
    }
    return static_cast<std::int64_t>(t);
}

}  // namespace

// ---- Handle --------------------------------------------------------------------

Column::Column() noexcept : buf_(detail::empty_real_buffer()) { retain(buf_); }

// Takes over the reference that ColumnBuffer::make returned, which is why there is no retain here.
// Passing a buffer that another handle already owns would release it once too often.
Column::Column(ColumnBuffer* buf) noexcept : buf_(buf), offset_(0), size_(buf->size()) {}

// Copies the window and shares the values, so the cost does not depend on the number of rows.
// Elements are duplicated later, when one of the sharers writes.
Column::Column(const Column& other) noexcept : buf_(other.buf_), offset_(other.offset_), size_(other.size_) {
    retain(buf_);
}

// Leaves `other` as a valid empty real column rather than with a null pointer, because the methods
// and the destructor use buf_ without a check.
Column::Column(Column&& other) noexcept : buf_(other.buf_), offset_(other.offset_), size_(other.size_) {
    other.buf_ = detail::empty_real_buffer();
    retain(other.buf_);
    other.offset_ = 0;
    other.size_ = 0;
}

Column& Column::operator=(const Column& other) noexcept {
    if (this != &other) {
        retain(other.buf_);
        release(buf_);
        buf_ = other.buf_;
        offset_ = other.offset_;
        size_ = other.size_;
    }
    return *this;
}

// Swaps instead of releasing, so the old buffer of this column lives on in `other` until that one
// is destroyed or reassigned. No reference count changes.
Column& Column::operator=(Column&& other) noexcept {
    if (this != &other) {
        std::swap(buf_, other.buf_);
        std::swap(offset_, other.offset_);
        std::swap(size_, other.size_);
    }
    return *this;
}

Column::~Column() { release(buf_); }

// Every write goes through here first. Afterwards this handle is the sole owner of a buffer that
// starts at its first row and ends at its last, so writers may index it with plain row numbers.
// Spans taken earlier may point into the buffer that was given up.
void Column::make_writable() {
    // Being the sole owner is not enough: a slice of rows 2 to 4 from a ten-row buffer still has
    // offset 2 and size 3, and gets its own three-row copy. The acquire load pairs with the
    // decrement in release, so former sharers have finished with the buffer before it is written.
    if (buf_->refs.load(std::memory_order_acquire) == 1 && offset_ == 0 && size_ == buf_->size()) return;
    ColumnBuffer* copy = buf_->copy_range(offset_, size_);
    // The copied hint describes the whole old buffer. A window on it may be more uniform, for
    // example all naive where the buffer was mixed, so the hint is derived from the copied rows.
    // This needs the old size and must therefore precede the release, which may delete that
    // buffer.
    if (offset_ != 0 || size_ != buf_->size()) {
        if (copy->kind == ColumnKind::datetime) {
            copy->hint = detail::derive_hint(std::get<std::vector<DateTime>>(copy->values), copy->valid,
                                             copy->hint);
        }
    }
    release(buf_);
    buf_ = copy;
    offset_ = 0;
}

// ---- Building ------------------------------------------------------------------

Column Column::reals(std::vector<double> values) {
    return Column(ColumnBuffer::make(ColumnKind::real, std::move(values), {}, {}));
}

Column Column::ints(std::vector<std::int64_t> values) {
    return Column(ColumnBuffer::make(ColumnKind::int64, std::move(values), {}, {}));
}

// Takes parallel values and flags; leaving the flags empty marks all rows present. The column
// stays nullable even if nothing is missing, so a missing value can be set later.
Column Column::nullable_ints(std::vector<std::int64_t> values, std::vector<std::uint8_t> valid) {
    valid = detail::normalised_validity(std::move(valid), values.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        // The number behind a missing row is replaced by 0, so whatever the caller left there does
        // not travel on with the buffer.
        if (!valid[i]) values[i] = 0;
    }
    return Column(ColumnBuffer::make(ColumnKind::nullable_int64, std::move(values), std::move(valid), {}));
}

// Splits the optionals into values and flags. If all of them are set, the flags are dropped again
// by the normalisation in nullable_ints.
Column Column::optional_ints(const std::vector<std::optional<std::int64_t>>& values) {
    std::vector<std::int64_t> v(values.size());
    std::vector<std::uint8_t> valid(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        valid[i] = values[i].has_value();
        v[i] = values[i].value_or(0);
    }
    return nullable_ints(std::move(v), std::move(valid));
}

// The hint comes from the present values, and `hint_without_values` matters only when there are
// none. Flags are normalised first, since both the blanking loop and derive_hint rely on their
// length matching the values.
Column Column::datetimes(std::vector<DateTime> values, std::vector<std::uint8_t> valid,
                         ZoneHint hint_without_values) {
    valid = detail::normalised_validity(std::move(valid), values.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (!valid[i]) values[i] = DateTime();
    }
    ZoneHint hint = detail::derive_hint(values, valid, hint_without_values);
    return Column(ColumnBuffer::make(ColumnKind::datetime, std::move(values), std::move(valid), hint));
}

Column Column::optional_datetimes(const std::vector<std::optional<DateTime>>& values, ZoneHint hint_without_values) {
    std::vector<DateTime> v(values.size());
    std::vector<std::uint8_t> valid(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        valid[i] = values[i].has_value();
        if (values[i]) v[i] = *values[i];
    }
    return datetimes(std::move(v), std::move(valid), hint_without_values);
}

Column Column::texts(std::vector<std::string> values, std::vector<std::uint8_t> valid) {
    valid = detail::normalised_validity(std::move(valid), values.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (!valid[i]) values[i].clear();
    }
    return Column(ColumnBuffer::make(ColumnKind::text, std::move(values), std::move(valid), {}));
}

Column Column::json_values(std::vector<json::Json> values) {
    return Column(ColumnBuffer::make(ColumnKind::json, std::move(values), {}, {}));
}

Column Column::filled_real(std::size_t n, double value) {
    std::vector<double> v;
    detail::reserve_for_fill(v, n);
    v.assign(n, value);
    return reals(std::move(v));
}

Column Column::filled_int(std::size_t n, std::int64_t value) {
    std::vector<std::int64_t> v;
    detail::reserve_for_fill(v, n);
    v.assign(n, value);
    return ints(std::move(v));
}

// Builds n missing rows in the form each kind uses: NaN for real, null for json, cleared flags for
// nullable_int64, datetime and text. Plain int64 cannot express a missing row, so only n = 0 works
// for it.
Column Column::missing(ColumnKind kind, std::size_t n) {
    std::vector<std::uint8_t> none(n, 0);
    switch (kind) {
        case ColumnKind::real: return filled_real(n, std::numeric_limits<double>::quiet_NaN());
        case ColumnKind::int64:
            if (n != 0) throw ValueError("an int64 column has no missing value");
            return ints({});
        case ColumnKind::nullable_int64: return nullable_ints(std::vector<std::int64_t>(n), std::move(none));
        case ColumnKind::datetime: return datetimes(std::vector<DateTime>(n), std::move(none));
        case ColumnKind::text: return texts(std::vector<std::string>(n), std::move(none));
        case ColumnKind::json: return json_values(std::vector<json::Json>(n));
    }
    throw ValueError("unknown column kind");
}

// Picks the narrowest kind that fits all cells, in one pass to see which types occur and a second
// to fill. Integers and reals count as one family; two different families, or any JSON cell, lead
// to a json column. So {1, 2} gives int64, {1, 2.5} gives real and {1, "a"} gives json.
Column Column::from_cells(std::span<const Cell> cells) {
    bool has_int = false, has_real = false, has_missing = false, has_text = false, has_time = false,
         has_json = false;
    for (const Cell& c : cells) {
        // The numbers are positions of the alternatives in Cell, so reordering that variant means
        // changing this switch and the name table in set.
        switch (c.index()) {
            case 0: has_missing = true; break;
            case 1: has_int = true; break;
            case 2: has_real = true; break;
            case 3: has_text = true; break;
            case 4: has_time = true; break;
            default: has_json = true; break;
        }
    }
    const std::size_t n = cells.size();
    const bool numeric = has_int || has_real;
    const int families = int(numeric) + int(has_text) + int(has_time) + int(has_json);
    if (families == 0 || (families == 1 && numeric)) {
        // Integers stay int64 only without gaps. {1, missing} becomes the real column {1.0, NaN}
        // and not a nullable_int64 one. Input that is empty or entirely missing also falls through
        // to real.
        if (has_int && !has_real && !has_missing) {
            std::vector<std::int64_t> v(n);
            for (std::size_t i = 0; i < n; ++i) v[i] = std::get<std::int64_t>(cells[i]);
            return ints(std::move(v));
        }
        std::vector<double> v(n, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t i = 0; i < n; ++i) {
            if (auto p = std::get_if<std::int64_t>(&cells[i])) v[i] = static_cast<double>(*p);
            if (auto p = std::get_if<double>(&cells[i])) v[i] = *p;
        }
        return reals(std::move(v));
    }
    if (families == 1 && has_text) {
        std::vector<std::string> v(n);
        std::vector<std::uint8_t> valid(n, 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto p = std::get_if<std::string>(&cells[i])) v[i] = *p;
            else valid[i] = 0;
        }
        return texts(std::move(v), std::move(valid));
    }
    if (families == 1 && has_time) {
        std::vector<DateTime> v(n);
        std::vector<std::uint8_t> valid(n, 1);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto p = std::get_if<DateTime>(&cells[i])) v[i] = *p;
            else valid[i] = 0;
        }
        return datetimes(std::move(v), std::move(valid));
    }
    std::vector<json::Json> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = cell_to_json(cells[i]);
    return json_values(std::move(v));
}

// ---- Reading -------------------------------------------------------------------

ColumnKind Column::kind() const noexcept { return buf_->kind; }

// Takes a row relative to this handle's window and throws when it is past the end. In a real
// column any NaN counts as missing, wherever it came from. The default branch serves the flagged
// kinds, where empty flags mean that nothing is missing.
bool Column::is_missing(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("row " + std::to_string(i) + " is past the column's end");
    switch (buf_->kind) {
        case ColumnKind::real: return std::isnan(std::get<std::vector<double>>(buf_->values)[offset_ + i]);
        case ColumnKind::int64: return false;
        case ColumnKind::json: return std::get<std::vector<json::Json>>(buf_->values)[offset_ + i].is_null();
        default: return !buf_->valid.empty() && !buf_->valid[offset_ + i];
    }
}

std::size_t Column::count_missing() const {
    switch (buf_->kind) {
        case ColumnKind::real: {
            auto v = reals();
            return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }));
        }
        case ColumnKind::int64: return 0;
        case ColumnKind::json: {
            auto v = json_values();
            return static_cast<std::size_t>(
                std::count_if(v.begin(), v.end(), [](const json::Json& x) { return x.is_null(); }));
        }
        // With no flags stored, validity() is an empty span and the count comes out as 0, which is
        // right because every row is then present.
        default: {
            auto f = validity();
            return static_cast<std::size_t>(std::count(f.begin(), f.end(), std::uint8_t{0}));
        }
    }
}

// The span does not own the values: it is usable only while the buffer lives and no write has
// moved this column to another one.
std::span<const double> Column::reals() const {
    if (buf_->kind != ColumnKind::real) wrong_kind(buf_->kind, "real");
    return std::span<const double>(std::get<std::vector<double>>(buf_->values)).subspan(offset_, size_);
}

// Serves both integer kinds because they store the same vector type. For nullable_int64 the number
// in a missing row has no meaning, so check validity() alongside.
std::span<const std::int64_t> Column::ints() const {
    if (buf_->kind != ColumnKind::int64 && buf_->kind != ColumnKind::nullable_int64) {
        wrong_kind(buf_->kind, "int64");
    }
    return std::span<const std::int64_t>(std::get<std::vector<std::int64_t>>(buf_->values)).subspan(offset_, size_);
}

std::span<const DateTime> Column::datetimes() const {
    if (buf_->kind != ColumnKind::datetime) wrong_kind(buf_->kind, "datetime");
    return std::span<const DateTime>(std::get<std::vector<DateTime>>(buf_->values)).subspan(offset_, size_);
}

std::span<const std::string> Column::texts() const {
    if (buf_->kind != ColumnKind::text) wrong_kind(buf_->kind, "text");
    return std::span<const std::string>(std::get<std::vector<std::string>>(buf_->values)).subspan(offset_, size_);
}

std::span<const json::Json> Column::json_values() const {
    if (buf_->kind != ColumnKind::json) wrong_kind(buf_->kind, "json");
    return std::span<const json::Json>(std::get<std::vector<json::Json>>(buf_->values)).subspan(offset_, size_);
}

// An empty result means that all rows are present, so callers must test for that before indexing.
// It is also what kinds without flags return.
std::span<const std::uint8_t> Column::validity() const {
    if (buf_->valid.empty()) return {};
    return std::span<const std::uint8_t>(buf_->valid).subspan(offset_, size_);
}

// A handle covering the whole buffer can use the stored hint. A slice scans its own rows each
// time, and falls back on the buffer's hint if none of them is present.
ZoneHint Column::zone_hint() const {
    if (buf_->kind != ColumnKind::datetime) wrong_kind(buf_->kind, "datetime");
    if (offset_ == 0 && size_ == buf_->size()) return buf_->hint;
    return detail::derive_hint(datetimes(), validity(), buf_->hint);
}

Cell Column::at(std::size_t i) const {
    // This call also does the bounds check for the unchecked span indexing below, so it has to
    // stay first.
    if (is_missing(i)) return std::monostate{};
    switch (buf_->kind) {
        case ColumnKind::real: return reals()[i];
        case ColumnKind::int64:
        case ColumnKind::nullable_int64: return ints()[i];
        case ColumnKind::datetime: return datetimes()[i];
        case ColumnKind::text: return texts()[i];
        case ColumnKind::json: return json_values()[i];
    }
    return std::monostate{};
}

// ---- Writing -------------------------------------------------------------------

std::span<double> Column::mutable_reals() {
    if (buf_->kind != ColumnKind::real) wrong_kind(buf_->kind, "real");
    make_writable();
    return std::get<std::vector<double>>(buf_->values);
}

// Gives access to the numbers but not to the flags: in a nullable_int64 column, a number written
// to a missing row leaves that row missing. Use set to make it present.
std::span<std::int64_t> Column::mutable_ints() {
    if (buf_->kind != ColumnKind::int64 && buf_->kind != ColumnKind::nullable_int64) {
        wrong_kind(buf_->kind, "int64");
    }
    make_writable();
    return std::get<std::vector<std::int64_t>>(buf_->values);
}

// Writes one row without ever changing the column's kind. Integers are widened for a real column,
// but a real is refused by the integer kinds, and a json column takes any cell. Type checks come
// before make_writable, so a refused value leaves the column untouched and still shared.
void Column::set(std::size_t i, const Cell& value) {
    if (i >= size_) throw std::out_of_range("row " + std::to_string(i) + " is past the column's end");
    const bool missing = std::holds_alternative<std::monostate>(value);
    auto cannot = [&] {
        static constexpr const char* names[] = {"a missing value", "an integer", "a real", "text",
                                                "a date-time", "a JSON value"};
        throw TypeError(std::string("cannot store ") + names[value.index()] + " in a column of kind " +
                        kind_name(buf_->kind));
    };
    // Must run after make_writable, because it indexes with the bare row number. Flags are
    // created, all 1, at the first missing value; storing a present value in a column without
    // flags needs no work.
    auto set_flag = [&](bool present) {
        if (present && buf_->valid.empty()) return;
        if (buf_->valid.empty()) buf_->valid.assign(buf_->size(), 1);
        buf_->valid[i] = present ? 1 : 0;
    };
    switch (buf_->kind) {
        case ColumnKind::real: {
            double x = std::numeric_limits<double>::quiet_NaN();  // a missing value stays so
            if (auto p = std::get_if<std::int64_t>(&value)) x = static_cast<double>(*p);
            else if (auto q = std::get_if<double>(&value)) x = *q;
            else if (!missing) cannot();
            make_writable();
            std::get<std::vector<double>>(buf_->values)[i] = x;
            return;
        }
        case ColumnKind::int64:
        case ColumnKind::nullable_int64: {
            auto p = std::get_if<std::int64_t>(&value);
            if (!p && !(missing && buf_->kind == ColumnKind::nullable_int64)) cannot();
            make_writable();
            std::get<std::vector<std::int64_t>>(buf_->values)[i] = p ? *p : 0;
            if (buf_->kind == ColumnKind::nullable_int64) set_flag(p != nullptr);
            return;
        }
        case ColumnKind::datetime: {
            auto p = std::get_if<DateTime>(&value);
            if (!p && !missing) cannot();
            make_writable();
            auto& v = std::get<std::vector<DateTime>>(buf_->values);
            v[i] = p ? *p : DateTime();
            set_flag(p != nullptr);
            if (p) {
                ZoneHint one = p->is_aware() ? ZoneHint::of(*p->zone()) : ZoneHint::naive();
                // If the new value matches the hint, the hint still holds and the scan is saved.
                // Otherwise all rows are examined, since overwriting can also remove a
                // disagreement: with one naive and one UTC row the hint is mixed, and replacing
                // the naive one by a UTC value makes it UTC.
                if (!(one == buf_->hint)) buf_->hint = detail::derive_hint(v, buf_->valid, one);
            }
            return;
        }
        case ColumnKind::text: {
            auto p = std::get_if<std::string>(&value);
            if (!p && !missing) cannot();
            make_writable();
            std::get<std::vector<std::string>>(buf_->values)[i] = p ? *p : std::string();
            set_flag(p != nullptr);
            return;
        }
        case ColumnKind::json:
            make_writable();
            std::get<std::vector<json::Json>>(buf_->values)[i] = cell_to_json(value);
            return;
    }
}

// ---- Conversions ---------------------------------------------------------------

Column Column::to_real(bool coerce) const {
    const std::size_t n = size_;
    // Starting from NaN lets the branches below simply skip a missing or unconvertible row.
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    switch (buf_->kind) {
        case ColumnKind::real: return *this;
        case ColumnKind::int64:
        case ColumnKind::nullable_int64: {
            auto v = ints();
            auto f = validity();
            for (std::size_t i = 0; i < n; ++i) {
                // Integers beyond 2^53 in magnitude may be rounded here, because a double cannot
                // hold each of them exactly.
                if (f.empty() || f[i]) out[i] = static_cast<double>(v[i]);
            }
            break;
        }
        case ColumnKind::text: {
            auto v = texts();
            auto f = validity();
            for (std::size_t i = 0; i < n; ++i) {
                if (!f.empty() && !f[i]) continue;
                if (auto r = parse_decimal(v[i], kLenientDecimal)) out[i] = *r;
                else if (!coerce) throw ValueError("could not convert string to float: " + repr_text(v[i]));
            }
            break;
        }
        case ColumnKind::json: {
            auto v = json_values();
            for (std::size_t i = 0; i < n; ++i) {
                bool ok = true;
                double x = json_to_real(v[i], ok);
                if (!ok && !coerce) {
                    throw TypeError("cannot convert the JSON value " + json::dump_compact(v[i]) + " to a real");
                }
                out[i] = x;
            }
            break;
        }
        case ColumnKind::datetime:
            if (!coerce) throw TypeError("cannot convert a datetime column to real");
            break;
    }
    return reals(std::move(out));
}

// Converts only what keeps its exact value: 2.0 becomes 2, but 2.5 throws. NaN, null and cleared
// flags become missing rows. There is no coercing mode, so one bad value fails the whole
// conversion.
Column Column::to_nullable_int64() const {
    const std::size_t n = size_;
    std::vector<std::int64_t> out(n, 0);
    std::vector<std::uint8_t> valid(n, 1);
    switch (buf_->kind) {
        case ColumnKind::nullable_int64: return *this;
        case ColumnKind::int64: return nullable_ints(std::vector<std::int64_t>(ints().begin(), ints().end()));
        case ColumnKind::real: {
            auto v = reals();
            for (std::size_t i = 0; i < n; ++i) {
                if (std::isnan(v[i])) {
                    valid[i] = 0;
                    continue;
                }
                std::int64_t k = checked_truncate(v[i]);
                // Converting back reveals a lost fraction: 2.5 truncates to 2, and 2.0 differs
                // from 2.5. Infinities and values out of range have already thrown in
                // checked_truncate.
                if (static_cast<double>(k) != v[i]) {
                    throw TypeError("cannot safely cast non-equivalent real " + repr_double(v[i]) + " to int64");
                }
                out[i] = k;
            }
            break;
        }
        case ColumnKind::text: {
            auto v = texts();
            auto f = validity();
            for (std::size_t i = 0; i < n; ++i) {
                if (!f.empty() && !f[i]) {
                    valid[i] = 0;
                    continue;
                }
                auto k = parse_integer(v[i]);
                if (!k) throw ValueError("invalid literal for int() with base 10: " + repr_text(v[i]));
                out[i] = *k;
            }
            break;
        }
        case ColumnKind::json: {
            auto v = json_values();
            for (std::size_t i = 0; i < n; ++i) {
                if (v[i].is_null()) valid[i] = 0;
                else if (v[i].is_number_integer()) out[i] = v[i].get<std::int64_t>();
                else throw TypeError("cannot convert the JSON value " + json::dump_compact(v[i]) + " to int64");
            }
            break;
        }
        case ColumnKind::datetime: throw TypeError("cannot convert a datetime column to int64");
    }
    return nullable_ints(std::move(out), std::move(valid));
}

// Real columns are truncated here, unlike in to_nullable_int64: 2.5 gives 2 instead of an error,
// while NaN throws. The remaining kinds go through the nullable form, which also rejects datetime
// columns, and any missing row is then an error because int64 cannot represent it.
Column Column::to_int64() const {
    if (buf_->kind == ColumnKind::int64) return *this;
    if (buf_->kind == ColumnKind::real) {
        auto v = reals();
        std::vector<std::int64_t> out(size_);
        for (std::size_t i = 0; i < size_; ++i) out[i] = checked_truncate(v[i]);
        return ints(std::move(out));
    }
    Column nullable = to_nullable_int64();
    if (nullable.has_missing()) throw ValueError("Cannot convert non-finite values (NA or inf) to integer");
    auto v = nullable.ints();
    return ints(std::vector<std::int64_t>(v.begin(), v.end()));
}

// Missing rows of any kind, including NaN and JSON null, become missing text rather than words
// like "nan" or "null".
Column Column::to_text() const {
    if (buf_->kind == ColumnKind::text) return *this;
    const std::size_t n = size_;
    std::vector<std::string> out(n);
    std::vector<std::uint8_t> valid(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (is_missing(i)) {
            valid[i] = 0;
            continue;
        }
        switch (buf_->kind) {
            case ColumnKind::real: out[i] = repr_double(reals()[i]); break;
            case ColumnKind::int64:
            case ColumnKind::nullable_int64: out[i] = std::to_string(ints()[i]); break;
            case ColumnKind::datetime: out[i] = datetimes()[i].isoformat(); break;
            case ColumnKind::json: {
                const json::Json& j = json_values()[i];
                // A JSON string gives its content without quotes, so "a" becomes the single letter
                // a; other values give their compact JSON form.
                out[i] = j.is_string() ? j.get<std::string>() : json::dump_compact(j);
                break;
            }
            case ColumnKind::text: break;
        }
    }
    return texts(std::move(out), std::move(valid));
}

// ---- Row selection -------------------------------------------------------------

Column Column::take(std::span<const std::size_t> positions) const {
    for (std::size_t p : positions) {
        if (p >= size_) throw std::out_of_range("row " + std::to_string(p) + " is past the column's end");
    }
    Values out = std::visit(
        [&](const auto& v) -> Values {
            std::decay_t<decltype(v)> picked;
            detail::reserve_for_fill(picked, positions.size());
            for (std::size_t p : positions) picked.push_back(v[offset_ + p]);
            return picked;
        },
        buf_->values);
    std::vector<std::uint8_t> valid;
    if (!buf_->valid.empty()) {
        valid.resize(positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) valid[k] = buf_->valid[offset_ + positions[k]];
        // The rows picked may all be present even if the source had gaps, in which case the flags
        // are dropped.
        valid = detail::normalised_validity(std::move(valid), positions.size());
    }
    ZoneHint hint = buf_->hint;
    // A selection can be more uniform than its source, so the source's hint is used only if no
    // picked row has a value.
    if (buf_->kind == ColumnKind::datetime) {
        hint = detail::derive_hint(std::get<std::vector<DateTime>>(out), valid, buf_->hint);
    }
    return Column(ColumnBuffer::make(buf_->kind, std::move(out), std::move(valid), hint));
}

// Returns a view on the same buffer in constant time. Out-of-range bounds are clamped, not
// refused: slice(2, 100) of five rows gives rows 2 to 4, and a begin past the end gives an empty
// column. Even a small slice keeps the whole buffer alive.
Column Column::slice(std::size_t begin, std::size_t end) const {
    end = std::min(end, size_);
    begin = std::min(begin, end);
    Column c(*this);
    // Positions are relative to this handle, so slicing a slice adds up the offsets.
    c.offset_ = offset_ + begin;
    c.size_ = end - begin;
    return c;
}

// Joins the parts in order into a fresh buffer, even if there is just one. No parts at all give an
// empty real column. Kinds must match exactly; int64 and nullable_int64 do not mix, although they
// store the same vector type.
Column Column::concat(std::span<const Column> parts) {
    if (parts.empty()) return Column();
    const ColumnKind kind = parts.front().kind();
    std::size_t total = 0;
    bool flags = false;
    for (const Column& c : parts) {
        if (c.kind() != kind) {
            throw TypeError(std::string("cannot join a column of kind ") + kind_name(c.kind()) +
                            " to one of kind " + kind_name(kind));
        }
        total += c.size_;
        flags = flags || !c.validity().empty();
    }
    // The first part only selects the vector type. The kind check above ensures that std::get
    // finds the same type in every other part.
    Values out = std::visit(
        [&](const auto& first) -> Values {
            using Vec = std::decay_t<decltype(first)>;
            Vec joined;
            detail::reserve_for_fill(joined, total);
            for (const Column& c : parts) {
                const Vec& v = std::get<Vec>(c.buf_->values);
                joined.insert(joined.end(), v.begin() + static_cast<std::ptrdiff_t>(c.offset_),
                              v.begin() + static_cast<std::ptrdiff_t>(c.offset_ + c.size_));
            }
            return joined;
        },
        parts.front().buf_->values);
    std::vector<std::uint8_t> valid;
    if (flags) {
        valid.reserve(total);
        for (const Column& c : parts) {
            auto f = c.validity();
            // One part with flags is enough to need them for all rows, so a part without them
            // contributes a 1 for each of its rows to keep flags and values aligned.
            if (f.empty()) valid.insert(valid.end(), c.size_, 1);
            else valid.insert(valid.end(), f.begin(), f.end());
        }
    }
    ZoneHint hint;
    if (kind == ColumnKind::datetime) {
        // With no present value anywhere, the first non-empty part's hint stands.
        ZoneHint without = parts.front().zone_hint();
        for (const Column& c : parts) {
            if (!c.empty()) {
                without = c.zone_hint();
                break;
            }
        }
        hint = detail::derive_hint(std::get<std::vector<DateTime>>(out), valid, without);
    }
    return Column(ColumnBuffer::make(kind, std::move(out), std::move(valid), hint));
}

// Compares contents as seen through each window, so sharing, offsets, stored flags and zone hints
// play no part. Rows missing on both sides match, which makes NaN equal to NaN here. The kind has
// to agree too: an int64 column never equals a nullable_int64 one with the same numbers.
bool Column::equals(const Column& other) const {
    if (kind() != other.kind() || size_ != other.size_) return false;
    for (std::size_t i = 0; i < size_; ++i) {
        bool ma = is_missing(i), mb = other.is_missing(i);
        if (ma != mb) return false;
        if (ma) continue;
        switch (kind()) {
            case ColumnKind::real:
                if (reals()[i] != other.reals()[i]) return false;
                break;
            case ColumnKind::int64:
            case ColumnKind::nullable_int64:
                if (ints()[i] != other.ints()[i]) return false;
                break;
            case ColumnKind::datetime: {
                const DateTime& a = datetimes()[i];
                const DateTime& b = other.datetimes()[i];
                // Comparing equal is not enough for date-times: the zone and the printed form must
                // agree as well, so two values that are == but print differently make the columns
                // differ.
                if (!(a == b) || a.zone() != b.zone() || a.isoformat() != b.isoformat()) return false;
                break;
            }
            case ColumnKind::text:
                if (texts()[i] != other.texts()[i]) return false;
                break;
            case ColumnKind::json:
                if (json_values()[i] != other.json_values()[i]) return false;
                break;
        }
    }
    return true;
}

}  // namespace norvik::core
