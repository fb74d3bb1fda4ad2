#pragma once
// Private to the table sources: the shared buffer behind Column handles.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "norvik/core/block_cache.hpp"
#include "norvik/core/table.hpp"

namespace norvik::core::detail {

using Values = std::variant<std::vector<double>, std::vector<std::int64_t>, std::vector<DateTime>,
                            std::vector<std::string>, std::vector<json::Json>>;

// Values of one column, shared by every Column handle that views it. Never
// written while more than one handle holds it (Column::make_writable copies
// first), so a reader never sees a change.
struct ColumnBuffer {
    // A large block of reals, integers or date-times goes to the block cache.
    ~ColumnBuffer();

    std::atomic<std::size_t> refs{1};
    ColumnKind kind = ColumnKind::real;
    Values values;
    // One flag per value for the nullable kinds; empty when all are present.
    std::vector<std::uint8_t> valid;
    ZoneHint hint;

    std::size_t size() const noexcept {
        return std::visit([](const auto& v) { return v.size(); }, values);
    }

    // A new buffer with one reference.
    static ColumnBuffer* make(ColumnKind kind, Values values, std::vector<std::uint8_t> valid, ZoneHint hint);
    // A new buffer holding values [offset, offset + n).
    ColumnBuffer* copy_range(std::size_t offset, std::size_t n) const;
};

// Reserves room for `n` values in an empty vector the table is about to fill.
// A block of kLargeBlockBytes or more comes from the block cache when it
// holds one that fits (its pages are already mapped); any large block is
// asked for huge pages before its first write (madvise(MADV_HUGEPAGE) over
// its whole 2 MiB-aligned pages; a cached block may have come from a vector a
// caller built), so that filling a fresh one costs a few faults instead of
// one per 4 KiB page. Only the memory's backing changes, never the
// allocator's settings.
template <class V>
void reserve_for_fill(V& v, std::size_t n);

// The zone hint of the present values; `without_values` when none is present.
ZoneHint derive_hint(std::span<const DateTime> values, std::span<const std::uint8_t> valid,
                     ZoneHint without_values);

// Flags reduced to 0/1, and emptied when every value is present. ValueError
// when not one flag per value.
std::vector<std::uint8_t> normalised_validity(std::vector<std::uint8_t> valid, std::size_t n);

// madvise(MADV_HUGEPAGE) over the 2 MiB-aligned pages inside [p, p + bytes);
// false when the block has none or the kernel refuses (no huge page support).
bool advise_huge_pages(const void* p, std::size_t bytes) noexcept;

template <class V>
void reserve_for_fill(V& v, std::size_t n) {
    if constexpr (kCachedType<typename V::value_type>) {
        if (v.capacity() == 0) v = take_cached_block<typename V::value_type>(n);
    }
    v.reserve(n);
    if constexpr (std::is_trivially_copyable_v<typename V::value_type>) {
        const std::size_t bytes = n * sizeof(typename V::value_type);
        if (bytes >= kLargeBlockBytes) advise_huge_pages(v.data(), bytes);
    }
}

}  // namespace norvik::core::detail
