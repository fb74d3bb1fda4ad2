#pragma once
// Private to the momentum sources: loops the templates share.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "norvik/core/series.hpp"

namespace norvik::trader_core::strategies::momentum::detail {

// A missing value in an indicator column.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Threshold crossings of an oscillator: 1 where the previous value is at or
// below `lower` and the value is above it, then -1 where the previous value
// is at or above `upper` and the value is below it (the sell decides a row
// that meets both). The first row has no previous value and gets 0.
inline std::vector<std::int64_t> threshold_crossings(std::span<const double> x, double lower, double upper) {
    const std::size_t n = x.size();
    std::vector<std::int64_t> out = norvik::core::series::result_ints(n, 0);
    for (std::size_t i = 1; i < n; ++i) {
        const double prev = x[i - 1], cur = x[i];
        // Without branches: crossings come at random on real prices.
        const std::int64_t buy = static_cast<std::int64_t>(prev <= lower) & static_cast<std::int64_t>(cur > lower);
        const std::int64_t sell = static_cast<std::int64_t>(prev >= upper) & static_cast<std::int64_t>(cur < upper);
        out[i] = buy - sell * (buy + 1);  // -1 when sell, else buy
    }
    return out;
}

// Crossings of one series over another: 1 where the previous a was at or
// below the previous b and a is now above b; then -1 where the previous a was
// at or above the previous b and a is now below b.
inline std::vector<std::int64_t> line_crossings(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = a.size();
    std::vector<std::int64_t> out = norvik::core::series::result_ints(n, 0);
    for (std::size_t i = 1; i < n; ++i) {
        const double pa = a[i - 1], pb = b[i - 1], ca = a[i], cb = b[i];
        const std::int64_t buy = static_cast<std::int64_t>(pa <= pb) & static_cast<std::int64_t>(ca > cb);
        const std::int64_t sell = static_cast<std::int64_t>(pa >= pb) & static_cast<std::int64_t>(ca < cb);
        out[i] = buy - sell * (buy + 1);  // -1 when sell, else buy
    }
    return out;
}

}  // namespace norvik::trader_core::strategies::momentum::detail
