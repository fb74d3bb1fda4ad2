#pragma once
// Internal helpers shared by the sources of norvik.data.toolkit_gateway.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "norvik/core/json.hpp"
#include "norvik/data/toolkit.hpp"

namespace norvik::data::toolkit_gateway::detail {

using Json = core::json::Json;

// The module's logger.
std::shared_ptr<spdlog::logger> logger();

// An answer as plain JSON for "other answers as they are": a JSON value
// unchanged, a frame as row maps, a series as its label map.
Json plain(const toolkit::Result& result);

// The member `key` of an object, or null when absent (or not an object).
inline Json member(const Json& object, std::string_view key) {
    if (!object.is_object()) return Json();
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// A row value as text for matching: none as "", a text as it is, anything
// else as compact JSON.
inline std::string text_of(const Json& value) {
    if (value.is_null()) return std::string();
    return value.is_string() ? value.get<std::string>() : core::json::dump_compact(value);
}

}  // namespace norvik::data::toolkit_gateway::detail
