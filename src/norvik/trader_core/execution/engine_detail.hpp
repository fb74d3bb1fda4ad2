#pragma once
// Small helpers shared by the engine's source files (not installed API).

#include <optional>
#include <string>
#include <vector>

namespace norvik::trader_core::execution::cycle_engine::detail {

// A setting counts as given when present and not empty.
inline bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The items joined by ", ".
inline std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

}  // namespace norvik::trader_core::execution::cycle_engine::detail
