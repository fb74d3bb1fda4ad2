// Block cache: a list of freed blocks, oldest first, under one mutex.
#include "norvik/core/block_cache.hpp"

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

namespace norvik::core {

namespace {

using Block = std::variant<std::vector<double>, std::vector<std::int64_t>, std::vector<DateTime>>;

// Counts capacity rather than size: kept blocks have been cleared, so their size is 0 while their
// memory is still held.
std::size_t block_bytes(const Block& block) noexcept {
    return std::visit([](const auto& v) { return v.capacity() * sizeof(typename std::decay_t<decltype(v)>::value_type); },
                      block);
}

class BlockCache {
public:
    static BlockCache& instance() noexcept {
        // Never destroyed: columns may be freed during static destruction.
        static BlockCache* const cache = new BlockCache;
        return *cache;
    }

    // Best fit by a scan of the whole list, as blocks are ordered by age and not by size. The
    // vector comes back empty, with capacity only.
    template <class T>
    std::vector<T> take(std::size_t n) noexcept {
        std::lock_guard lock(mutex_);
        auto best = blocks_.end();
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            const auto* v = std::get_if<std::vector<T>>(&*it);
            // Halving the capacity instead of doubling n cannot overflow. For n = 300,000 a block
            // of 500,000 values passes (250,000 is not above n), while one of 700,000 is left for
            // a longer column (350,000 is).
            if (v == nullptr || v->capacity() < n || v->capacity() / 2 > n) continue;
            if (best == blocks_.end() || v->capacity() < std::get<std::vector<T>>(*best).capacity()) best = it;
        }
        if (best == blocks_.end()) return {};
        std::vector<T> out = std::move(std::get<std::vector<T>>(*best));
        bytes_ -= out.capacity() * sizeof(T);
        blocks_.erase(best);
        return out;
    }

    // Freed blocks leave through `evicted`, to be freed outside the lock.
    void keep(Block block, std::deque<Block>& evicted) {
        std::lock_guard lock(mutex_);
        const std::size_t bytes = block_bytes(block);
        // Without this test an oversized block would join at the back, and trim() would throw out
        // every older block before reaching it.
        if (bytes > limit_) {
            evicted.push_back(std::move(block));
            return;
        }
        // Pushed before it is counted: if push_back throws, bytes_ still matches the list.
        blocks_.push_back(std::move(block));
        bytes_ += bytes;
        trim(evicted);
    }

    std::size_t bytes() noexcept {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

    std::size_t limit() noexcept {
        std::lock_guard lock(mutex_);
        return limit_;
    }

    std::size_t set_limit(std::size_t bytes, std::deque<Block>& evicted) noexcept {
        std::lock_guard lock(mutex_);
        const std::size_t previous = limit_;
        limit_ = bytes;
        trim(evicted);
        return previous;
    }

    void clear(std::deque<Block>& evicted) noexcept {
        std::lock_guard lock(mutex_);
        // `evicted` must arrive empty, since its contents become the cache's list.
        evicted.swap(blocks_);
        bytes_ = 0;
    }

private:
    // Call with the mutex held. Each block's bytes are subtracted before the move, which takes its
    // capacity away.
    void trim(std::deque<Block>& evicted) noexcept {
        while (bytes_ > limit_ && !blocks_.empty()) {
            bytes_ -= block_bytes(blocks_.front());
            evicted.push_back(std::move(blocks_.front()));
            blocks_.pop_front();
        }
    }

    std::mutex mutex_;
    std::deque<Block> blocks_;  // oldest first
    std::size_t bytes_ = 0;
    std::size_t limit_ = kDefaultBlockCacheLimit;
};

}  // namespace

std::size_t cached_block_bytes() noexcept { return BlockCache::instance().bytes(); }

void release_cached_blocks() noexcept {
    // Destroyed after clear() has given up the lock, so other threads do not wait while the memory
    // is freed.
    std::deque<Block> evicted;
    BlockCache::instance().clear(evicted);
}

std::size_t block_cache_limit() noexcept { return BlockCache::instance().limit(); }

std::size_t set_block_cache_limit(std::size_t bytes) noexcept {
    std::deque<Block> evicted;
    return BlockCache::instance().set_limit(bytes, evicted);
}

namespace detail {

template <class T>
std::vector<T> take_cached_block(std::size_t n) noexcept {
    static_assert(kCachedType<T>);
    // Small requests skip the lock and the list scan: 262,143 doubles are 8 bytes short of 2 MiB.
    if (n * sizeof(T) < kLargeBlockBytes) return {};
    return BlockCache::instance().take<T>(n);
}

template <class T>
void keep_block(std::vector<T>& values) noexcept {
    static_assert(kCachedType<T>);
    std::vector<T> block = std::move(values);
    values = std::vector<T>();
    if (block.capacity() * sizeof(T) < kLargeBlockBytes) return;
    block.clear();
    std::deque<Block> evicted;
    try {
        BlockCache::instance().keep(Block(std::move(block)), evicted);
    } catch (...) {
        // No room to note the block: it is freed like any other.
    }
}

// The header only declares both templates, so each type callers may use is instantiated here; a
// new one also needs a place in Block and kCachedType.
template std::vector<double> take_cached_block<double>(std::size_t) noexcept;
template std::vector<std::int64_t> take_cached_block<std::int64_t>(std::size_t) noexcept;
template std::vector<DateTime> take_cached_block<DateTime>(std::size_t) noexcept;
template void keep_block<double>(std::vector<double>&) noexcept;
template void keep_block<std::int64_t>(std::vector<std::int64_t>&) noexcept;
template void keep_block<DateTime>(std::vector<DateTime>&) noexcept;

}  // namespace detail

}  // namespace norvik::core
