#pragma once
// Block cache: large value blocks of table columns kept for reuse.
//
// A column of a million rows holds 8-16 MB. Handed back to the allocator when
// its last handle goes, a block that size goes back to the kernel, and the
// next column of that size pays a page fault for every 4 KiB it writes (on a
// virtual machine that is most of the cost of copying a table or computing an
// indicator over it). So a column block of kLargeBlockBytes or more that is
// freed is kept here instead, up to a bound in bytes, and the next column
// filled with values of the same type and a similar length reuses it: table
// copies made private, row selections, concatenations and the series
// functions' fresh result columns all draw from it.
//
// Only the memory is reused, never values: a block is refilled before anyone
// reads it. The allocator's own settings are never changed.
//
// Bound: at most block_cache_limit() bytes are held (default
// kDefaultBlockCacheLimit, a few copies of a 6-column table of a million
// rows); when a freed block would go past it, the blocks held longest are
// freed first, and a block larger than the whole bound is freed at once.
//
// Threads: every function here is safe to call from any thread; blocks are
// given out to one taker each.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "norvik/core/datetime.hpp"

namespace norvik::core {

// Blocks of at least this many bytes are worth keeping (and worth huge pages).
inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

inline constexpr std::size_t kDefaultBlockCacheLimit = std::size_t{256} << 20;

// Bytes of the blocks held now.
std::size_t cached_block_bytes() noexcept;

// Frees every block held now (the memory goes back to the allocator, and
// from there to the kernel). Columns alive are not touched.
void release_cached_blocks() noexcept;

// The bound in bytes, and a new one (0 keeps nothing); lowering it frees the
// blocks held longest until the rest fits. Returns the previous bound.
std::size_t block_cache_limit() noexcept;
std::size_t set_block_cache_limit(std::size_t bytes) noexcept;

namespace detail {

// An empty vector whose capacity holds at least `n` values, taken from the
// cache when it holds a block of this type between n and 2n values; else an
// empty vector without capacity. Only double, int64 and DateTime blocks are
// kept.
template <class T>
std::vector<T> take_cached_block(std::size_t n) noexcept;

// Keeps `values`' block for reuse when it is large enough and fits the
// bound; frees it otherwise. `values` is left empty either way.
template <class T>
void keep_block(std::vector<T>& values) noexcept;

// Whether blocks of T are kept at all.
template <class T>
inline constexpr bool kCachedType = std::is_same_v<T, double> || std::is_same_v<T, std::int64_t> ||
                                    std::is_same_v<T, DateTime>;

}  // namespace detail

}  // namespace norvik::core
