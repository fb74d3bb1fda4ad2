#pragma once
// Private to the column-operation sources (series*.cpp): what they share.

#include <limits>

namespace norvik::core::detail {

// A missing value in a double column.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace norvik::core::detail
