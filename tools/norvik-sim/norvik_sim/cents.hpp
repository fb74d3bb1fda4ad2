#pragma once
// A price rounded to whole paisa (two decimals), as the simulator quotes it.

#include <cmath>

namespace norvik::sim {

inline double cents(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace norvik::sim
