#pragma once
// Private to the engine's reporters and cycle sources: reading a record's
// fields.

#include "norvik/core/json.hpp"

namespace norvik::trader_core::execution::cycle_engine::detail {

// The number at `key` of `object`, or `fallback` when `object` is no object
// or holds no number there.
inline double number_or(const core::json::Json& object, const char* key, double fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace norvik::trader_core::execution::cycle_engine::detail
