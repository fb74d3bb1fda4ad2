#pragma once
// The rows the store's log durability tests write in one process and check
// in another. Table `pages` holds kRows rows whose payload is over half a
// page, so that no two rows share a leaf page and a transaction that updates
// rows 1..n in place changes exactly n pages: n frames in the log.

#include <cstddef>
#include <vector>

namespace norvik::testing::store_peer {

inline constexpr int kRows = 200;

inline std::size_t payload_bytes(int page_size) { return static_cast<std::size_t>(page_size) * 3 / 5; }

// The payload of row `id` in generation `generation`; generation 0 is the
// one the file is created with. Every byte depends on both numbers.
inline std::vector<unsigned char> payload(int id, int generation, int page_size) {
    std::vector<unsigned char> bytes(payload_bytes(page_size));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(static_cast<std::size_t>(id) * 131 +
                                              static_cast<std::size_t>(generation) * 29 + i * 7);
    }
    return bytes;
}

}  // namespace norvik::testing::store_peer
