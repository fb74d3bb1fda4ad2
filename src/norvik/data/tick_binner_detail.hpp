#pragma once
// Private to the tick binner's sources: time arithmetic they share.

#include <cstdint>

namespace norvik::data::tick_binner::detail {

inline constexpr std::int64_t kMicrosPerMinute = 60'000'000;
inline constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;

// a mod b with the sign of b (b > 0).
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

}  // namespace norvik::data::tick_binner::detail
